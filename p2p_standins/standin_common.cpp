#include "standin_common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace standin {

// The whole text has to be one decimal number: "12a", an empty text and a value beyond 64 bits all
// give nothing. The plus sign is removed by hand because from_chars does not accept one.
std::optional<std::int64_t> parse_int(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// Takes a name or a number that fits a byte: "lan" gives 2, "7" gives 7, "256" gives nothing.
std::optional<std::uint8_t> parse_mode(std::string_view text) {
  if (text == "p2p") return 0;
  if (text == "relay") return 1;
  if (text == "lan") return 2;
  const auto n = parse_int(text);
  if (n && *n >= 0 && *n <= 255) return static_cast<std::uint8_t>(*n);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Control file
// ---------------------------------------------------------------------------

control control::load() {
  const char* path = std::getenv("KAVRO_P2P_STANDIN");
  if (path == nullptr || *path == '\0') return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return from_text(text.str());
}

// Splits each line into words at blanks. A carriage return counts as a blank, so Windows line ends
// leave no trace in the last word. A # starts a comment only where a word would begin: "map cam
// http 9000 # x" gives four words, while "a#b" stays one.
control control::from_text(std::string_view text) {
  control c;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    // The last line may lack its newline.
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string> words;
    std::size_t i = pos;
    while (i < end) {
      while (i < end && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
      if (i >= end || text[i] == '#') break;
      const auto start = i;
      while (i < end && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') ++i;
      words.emplace_back(text.substr(start, i - start));
    }
    // The first `trace` line wins and later ones do not change the path.
    if (words.size() >= 2 && words[0] == "trace" && c.trace_.empty()) c.trace_ = words[1];
    if (!words.empty()) c.lines_.push_back(std::move(words));
    pos = end + 1;
  }
  return c;
}

// Returns the earliest line that fits, and a * fits every key. A general line placed above a
// specific one therefore hides it: with "mode * relay" before "mode cam lan", cam gets relay. The
// pointer leads into lines_ and is valid as long as this control.
const std::vector<std::string>* control::first(std::string_view keyword, std::string_view key) const {
  for (const auto& w : lines_) {
    if (w.size() >= 2 && w[0] == keyword && (w[1] == key || w[1] == "*")) return &w;
  }
  return nullptr;
}

// A line with an unreadable code is passed over in favour of a later one. Zero is a valid code and
// differs from having no line.
std::optional<std::int64_t> control::fail_code(std::string_view function) const {
  for (const auto& w : lines_) {
    if (w.size() >= 3 && w[0] == "fail" && w[1] == function) {
      if (auto n = parse_int(w[2])) return n;
    }
  }
  return std::nullopt;
}

std::uint32_t control::delay_ms(std::string_view function) const {
  for (const auto& w : lines_) {
    if (w.size() >= 3 && w[0] == "delay" && w[1] == function) {
      const auto n = parse_int(w[2]);
      // Capped at 3,600,000 ms, one hour, which also keeps the cast to 32 bits from overflowing.
      // Zero and negative values are skipped like unreadable ones.
      if (n && *n > 0) return static_cast<std::uint32_t>(std::min<std::int64_t>(*n, 3'600'000));
    }
  }
  return 0;
}

std::uint32_t control::pending(std::string_view function) const {
  for (const auto& w : lines_) {
    if (w.size() >= 3 && w[0] == "pending" && w[1] == function) {
      const auto n = parse_int(w[2]);
      // Capped at one million before the narrowing cast.
      if (n && *n > 0) return static_cast<std::uint32_t>(std::min<std::int64_t>(*n, 1'000'000));
    }
  }
  return 0;
}

// Collects every matching line in file order, where the other function lookups stop at one. The
// keyword and function name are cut off, so a line with nothing after them gives an empty entry.
std::vector<std::vector<std::string>> control::notices(std::string_view function) const {
  std::vector<std::vector<std::string>> out;
  for (const auto& w : lines_) {
    if (w.size() >= 2 && w[0] == "notice" && w[1] == function) out.emplace_back(w.begin() + 2, w.end());
  }
  return out;
}

namespace {
// Device ports compare as numbers when both are numbers ("09000" is 9000),
// protocol words as text.
bool same_port(std::string_view a, std::string_view b) {
  // Only the first argument, the word from the file, acts as a wildcard.
  if (a == "*" || a == b) return true;
  const auto x = parse_int(a), y = parse_int(b);
  return x && y && *x == *y;
}
}  // namespace

std::optional<std::uint16_t> control::map_target(std::string_view device, std::string_view device_port) const {
  for (const auto& w : lines_) {
    if (w.size() >= 4 && w[0] == "map" && (w[1] == device || w[1] == "*") && same_port(w[2], device_port)) {
      const auto n = parse_int(w[3]);
      // A target outside 1 to 65535 does not end the search; a later matching line may still
      // supply one.
      if (n && *n > 0 && *n <= 65535) return static_cast<std::uint16_t>(*n);
    }
  }
  return std::nullopt;
}

// Returns the port words as written, with duplicates and wildcards, and does not check whether
// their targets are usable.
std::vector<std::string> control::mapped_ports(std::string_view device) const {
  std::vector<std::string> out;
  for (const auto& w : lines_) {
    if (w.size() >= 4 && w[0] == "map" && (w[1] == device || w[1] == "*")) out.push_back(w[2]);
  }
  return out;
}

bool control::known(std::string_view device) const { return first("map", device) != nullptr; }

// Nothing means there is no line, while an empty list means a line without a code; callers tell
// the two apart.
std::optional<std::vector<std::string>> control::online(std::string_view device) const {
  const auto* w = first("online", device);
  if (w == nullptr) return std::nullopt;
  return std::vector<std::string>(w->begin() + 2, w->end());
}

std::optional<std::uint8_t> control::mode(std::string_view device) const {
  const auto* w = first("mode", device);
  // The first matching line is final: if it is short or unreadable, later ones are not tried.
  if (w == nullptr || w->size() < 3) return std::nullopt;
  return parse_mode((*w)[2]);
}

// Gives three entries whenever a line exists: "80 x" becomes 80, 0, 0, and words after the third
// are ignored.
std::optional<std::vector<std::uint16_t>> control::vpg(std::string_view device) const {
  const auto* w = first("vpg", device);
  if (w == nullptr) return std::nullopt;
  std::vector<std::uint16_t> v;
  for (std::size_t i = 2; i < w->size() && v.size() < 3; ++i) {
    v.push_back(static_cast<std::uint16_t>(parse_int((*w)[i]).value_or(0)));
  }
  v.resize(3, 0);
  return v;
}

std::optional<std::uint16_t> control::media_port(std::string_view device) const {
  const auto* w = first("media_port", device);
  if (w == nullptr || w->size() < 3) return std::nullopt;
  const auto n = parse_int((*w)[2]);
  // Zero is accepted here, unlike in map_target.
  if (!n || *n < 0 || *n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

// Words missing from the line become empty strings, so a bare `auth` line still counts as present.
std::optional<std::pair<std::string, std::string>> control::auth() const {
  for (const auto& w : lines_) {
    if (!w.empty() && w[0] == "auth") return std::pair{w.size() > 1 ? w[1] : "", w.size() > 2 ? w[2] : ""};
  }
  return std::nullopt;
}

// Line breaks inside an argument become spaces, so one call stays one line. Failure to open or
// write the file is ignored, and the traced call goes on.
void trace(const control& c, std::string_view line) {
  if (c.trace_path().empty()) return;
  std::string text(line);
  for (auto& ch : text) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  text += '\n';
  // O_APPEND moves each write to the current end of the file, so writers with their own
  // descriptors do not overwrite each other.
  const int fd = ::open(c.trace_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line: the libraries of one process append to the same file.
  [[maybe_unused]] const auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// ---------------------------------------------------------------------------
// JSON
// ---------------------------------------------------------------------------

namespace {

// Recursive-descent reader with a single position that moves forward. A method that fails does not
// put the position back, so any failure has to reject the whole text.
class json_reader {
 public:
  explicit json_reader(std::string_view t) : t_(t) {}

  // Keeps the top level as text: strings unescaped, numbers and literals as written, containers as
  // an empty string. A repeated key keeps its last value. A comma must be followed by another
  // member, so {"a":1,} is refused.
  std::optional<std::map<std::string, std::string>> object() {
    std::map<std::string, std::string> out;
    blanks();
    if (!take('{')) return std::nullopt;
    blanks();
    if (take('}')) return end_ok() ? std::optional(out) : std::nullopt;
    for (;;) {
      blanks();
      std::string key, value;
      if (!string(key)) return std::nullopt;
      blanks();
      if (!take(':')) return std::nullopt;
      blanks();
      if (!any(value, 0)) return std::nullopt;
      out[key] = value;
      blanks();
      if (take(',')) continue;
      if (take('}')) break;
      return std::nullopt;
    }
    return end_ok() ? std::optional(out) : std::nullopt;
  }

 private:
  // Bounds the recursion of any(), so deeply nested input cannot exhaust the stack.
  static constexpr int kMaxDepth = 32;

  // Anything but blanks after the closing brace makes the text invalid.
  bool end_ok() {
    blanks();
    return i_ == t_.size();
  }
  void blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Writes one code point as one to four UTF-8 bytes: 0x20AC becomes E2 82 AC. The caller has
  // already excluded lone surrogates.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool hex4(std::uint32_t& v) {
    // The position does not pass the end of the text, so this subtraction cannot wrap.
    if (t_.size() - i_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  bool string(std::string& out) {
    if (!take('"')) return false;
    while (i_ < t_.size()) {
      const char c = t_[i_++];
      if (c == '"') return true;
      // Raw control characters must be escaped in JSON. The cast matters where char is signed:
      // UTF-8 bytes from 0x80 up would be negative and be refused as well.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= t_.size()) return false;
      const char e = t_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // Characters above 0xFFFF are written as two escapes, and the high half needs its low
          // half right after it. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp < 0xDC00) {
            std::uint32_t low = 0;
            if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return false;
          }
          put_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // Any value; containers are checked and skipped, their text is not kept.
  bool any(std::string& out, int depth) {
    // Top-level values have depth 0, so 33 nested containers pass if the innermost is empty, and
    // one level more fails.
    if (depth > kMaxDepth || i_ >= t_.size()) return false;
    const char c = t_[i_];
    if (c == '"') return string(out);
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i_;
      blanks();
      if (take(close)) return true;
      for (;;) {
        blanks();
        // Inner text is parsed into this throwaway string, which leaves out empty for a container.
        std::string ignored;
        if (close == '}') {
          if (!string(ignored)) return false;
          blanks();
          if (!take(':')) return false;
          blanks();
        }
        if (!any(ignored, depth + 1)) return false;
        blanks();
        if (take(',')) continue;
        return take(close);
      }
    }
    const auto start = i_;
    while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']' && t_[i_] != ' ' &&
           t_[i_] != '\t' && t_[i_] != '\n' && t_[i_] != '\r') {
      ++i_;
    }
    out.assign(t_.substr(start, i_ - start));
    if (out == "true" || out == "false" || out == "null") return true;
    // A number as JSON writes it.
    std::size_t k = 0;
    if (k < out.size() && out[k] == '-') ++k;
    // Moves k over a run of digits and fails on an empty run, which refuses "-", "1." and "1e".
    const auto digits = [&] {
      const auto s = k;
      while (k < out.size() && out[k] >= '0' && out[k] <= '9') ++k;
      return k > s;
    };
    if (!digits()) return false;
    if (k < out.size() && out[k] == '.') {
      ++k;
      if (!digits()) return false;
    }
    if (k < out.size() && (out[k] == 'e' || out[k] == 'E')) {
      ++k;
      if (k < out.size() && (out[k] == '+' || out[k] == '-')) ++k;
      if (!digits()) return false;
    }
    // Leftover characters, as in "12abc", make the token invalid.
    return k == out.size();
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::map<std::string, std::string>> read_json_object(std::string_view text) {
  return json_reader(text).object();
}

// ---------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------

bool waiter::wait(std::uint32_t ms, const std::atomic<bool>* cancel) {
  std::unique_lock lock(mutex_);
  const auto cut = [&] { return down_ || (cancel != nullptr && cancel->load()); };
  if (cut()) return false;
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), cut);
}

void waiter::shut_down() {
  {
    std::lock_guard lock(mutex_);
    // Stays set, so waits that begin later also return at once until reopen is called.
    down_ = true;
  }
  cv_.notify_all();
}

void waiter::reopen() {
  std::lock_guard lock(mutex_);
  down_ = false;
}

void waiter::wake() {
  // Taking the lock orders the cancel flag's store before the waiters' re-check.
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Port forwarding
// ---------------------------------------------------------------------------

namespace {

// Port and address are in network byte order. Listener and target both use this, so forwarding
// stays on 127.0.0.1.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// send may take only part of the data, so this repeats until all is gone. MSG_NOSIGNAL turns a
// closed peer into an error; without it SIGPIPE could end the process.
bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const auto k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

}  // namespace

// One forwarded connection and its thread. The mutex covers the closing of both sockets against
// the destructor's shutdown of them from another thread.
struct port_forwarder::relay {
  std::mutex mutex;
  int a = -1;  // the accepted connection
  int b = -1;  // the connection to the target
  std::atomic<bool> done{false};
  std::thread thread;

  // Copies both ways until both sides have finished sending, an error occurs or the wake pipe
  // becomes readable. A direction that has ended is passed to poll as -1, which poll ignores;
  // otherwise its end of stream would be reported again and again.
  void run(int wake) {
    bool a_reads = true, b_reads = true;
    char buf[16384];
    while (a_reads || b_reads) {
      pollfd fds[3] = {{a_reads ? a : -1, POLLIN, 0}, {b_reads ? b : -1, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The byte is not read, since the other threads of the forwarder have to see it too.
      if (fds[2].revents != 0) break;
      bool broken = false;
      for (int side = 0; side < 2 && !broken; ++side) {
        // Any event counts, not just POLLIN: poll also reports hang-ups and errors, and recv then
        // tells which it is.
        if (fds[side].revents == 0) continue;
        const int from = side == 0 ? a : b, to = side == 0 ? b : a;
        const auto n = ::recv(from, buf, sizeof buf, 0);
        if (n > 0) {
          broken = !send_all(to, buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
          ::shutdown(to, SHUT_WR);
          (side == 0 ? a_reads : b_reads) = false;
        } else if (errno != EINTR && errno != EAGAIN) {
          broken = true;
        }
      }
      if (broken) break;
    }
    std::lock_guard lock(mutex);
    ::close(a);
    ::close(b);
    // Marks the sockets as closed, so the destructor does not shut down a descriptor number that
    // has been given out again.
    a = b = -1;
    done = true;
  }
};

// Listens before the thread starts, so a client can connect as soon as this returns; the kernel
// queues it until it is accepted. Any failure gives null with nothing left open.
std::unique_ptr<port_forwarder> port_forwarder::start(std::uint16_t local_port, std::uint16_t target_port) {
  // With port 0 the kernel would pick a port, while the forwarder would go on reporting 0.
  if (local_port == 0) return nullptr;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const auto addr = loopback(local_port);
  int pipe_fds[2];
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<port_forwarder> f(new port_forwarder(fd, pipe_fds[0], pipe_fds[1], local_port, target_port));
  // The thread keeps the object's address, which stays the same when the unique_ptr is moved; the
  // destructor joins it before the object goes.
  f->acceptor_ = std::thread([p = f.get()] { p->accept_loop(); });
  return f;
}

port_forwarder::port_forwarder(int listener, int wake_read, int wake_write, std::uint16_t local_port,
                               std::uint16_t target_port)
    : listener_(listener), wake_read_(wake_read), wake_write_(wake_write), local_port_(local_port),
      target_port_(target_port) {}

port_forwarder::~port_forwarder() {
  // The byte stays in the pipe, so every poll of this forwarder sees it.
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(wake_write_, &byte, 1);
  // Once the acceptor has ended no relay can be added, so the list below is complete.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // A relay thread blocked in send() is woken by the shutdown, not by the pipe.
    for (auto& r : relays_) {
      std::lock_guard rl(r->mutex);
      if (r->a >= 0) ::shutdown(r->a, SHUT_RDWR);
      if (r->b >= 0) ::shutdown(r->b, SHUT_RDWR);
    }
  }
  // Joins the relays before the pipe is closed, since they still poll its read end.
  reap(true);
  ::close(listener_);
  ::close(wake_read_);
  ::close(wake_write_);
}

// Takes finished relays off the list, or all of them, and joins outside the lock so that a slow
// thread does not block the list. A relay is freed only after its thread has ended, because run()
// uses its members up to the last moment.
void port_forwarder::reap(bool all) {
  std::vector<std::unique_ptr<relay>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = relays_.begin(); it != relays_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = relays_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : finished) {
    if (r->thread.joinable()) r->thread.join();
  }
}

// Accepts clients until the wake byte arrives, opening one connection to the target for each. The
// target is tried per client, so it may come up after the mapping was made.
void port_forwarder::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // The client may have gone between poll and accept; the loop simply goes on.
    if (client < 0) continue;
    // Finished relays are collected when the next client arrives, which keeps their threads from
    // piling up without a cleaning thread.
    reap(false);
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto target = loopback(target_port_);
    if (up < 0 || ::connect(up, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      // Nothing behind the mapping: the caller sees the connection closed.
      if (up >= 0) ::close(up);
      ::close(client);
      continue;
    }
    auto r = std::make_unique<relay>();
    r->a = client;
    r->b = up;
    std::lock_guard lock(mutex_);
    // The relay's address is stable because the list holds pointers, so moving the unique_ptr into
    // it leaves the thread's pointer valid.
    r->thread = std::thread([p = r.get(), wake = wake_read_] { p->run(wake); });
    relays_.push_back(std::move(r));
  }
}

}  // namespace standin
