#include "testdevice/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace testdevice {

namespace {

constexpr char kDbgMagic[] = "QXP2PMSG";
constexpr std::size_t kDbgMagicSize = 8;
// A debug message carries a short text; anything this long is not one.
constexpr std::uint32_t kMaxDbgText = 64 * 1024;
// The clients under test send small JSON bodies; a huge Content-Length is a fault.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list `value` holds `token` (case ignored).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = trim(value.substr(0, comma));
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::uint32_t load_le32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

const char* reason_of(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

bool has_field(const http_response& r, std::string_view name) {
  return std::any_of(r.fields.begin(), r.fields.end(), [&](const auto& f) { return iequals(f.first, name); });
}

std::string build_answer(const http_response& r) {
  std::string out = r.http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += r.reason.empty() ? reason_of(r.status) : r.reason;
  out += "\r\n";
  // A handler that sets its own Content-Length or Connection (a lying length,
  // an odd token) replaces the server's.
  if (!has_field(r, "Content-Length")) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (!r.http10 && !has_field(r, "Connection")) out += r.close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
  for (const auto& [name, value] : r.fields) out += name + ": " + value + "\r\n";
  if (r.head_padding > 0) out += "X-Padding: " + std::string(r.head_padding, 'p') + "\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

// One key for every server of the process: RSA key generation is slow under
// the sanitizers, and the tests never look at the key itself.
EVP_PKEY* shared_key() {
  static EVP_PKEY* key = [] { return EVP_RSA_gen(2048); }();
  return key;
}

X509* make_self_signed(EVP_PKEY* key) {
  X509* cert = X509_new();
  if (!cert) return nullptr;
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kavro-testdevice"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  if (X509_sign(cert, key, EVP_sha256()) <= 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

SSL_CTX* make_server_context(const http_server_options& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return nullptr;
  // Every protocol version and cipher the library might offer: what the
  // client accepts is the client's policy under test, not ours.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
  bool ok = false;
  if (!o.cert.empty() || !o.key.empty()) {
    ok = SSL_CTX_use_certificate_chain_file(ctx, o.cert.c_str()) == 1 &&
         SSL_CTX_use_PrivateKey_file(ctx, o.key.c_str(), SSL_FILETYPE_PEM) == 1;
  } else if (EVP_PKEY* key = shared_key()) {
    if (X509* cert = make_self_signed(key)) {
      ok = SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
      X509_free(cert);
    }
  }
  if (!ok || SSL_CTX_check_private_key(ctx) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::string http_request_seen::field(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (iequals(n, name)) return v;
  return {};
}

std::size_t http_request_seen::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return iequals(f.first, name); }));
}

struct http_server::impl {
  struct conn {
    struct item {
      http_request_seen request;
      int refusal = 0;  // non-zero: answer this status and close instead
    };
    int number = 0;
    // Guarded by the server's mutex:
    int fd = -1;              // -1 once closed
    bool reader_done = false; // nothing more is read: the peer closed, or the connection is ending
    bool peer_gone = false;   // the peer closed (or the connection broke)
    bool counted_closed = false;  // open_count no longer counts it
    std::deque<item> queue;   // requests read and not yet handed to the handler
    std::thread thread;
  };

  http_server_options opt;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  handler on_request;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // written once by stop: every poll wakes up
  std::atomic<bool> stopping{false};
  bool listening = false;
  std::uint16_t bound_port = 0;
  std::thread accept_thread;
  std::vector<std::unique_ptr<conn>> conns;
  std::vector<std::string> raw;  // by connection number - 1
  std::vector<http_request_seen> seen;
  int open_count = 0;

  impl(http_server_options o, handler h) : opt(std::move(o)), on_request(std::move(h)) {}

  // ---- transport of one connection (its own thread) -----------------------

  // Reads what the peer has sent, or returns false at its end, on an error or
  // once the server stops.
  struct link {
    impl& server;
    conn& c;
    SSL* ssl = nullptr;
    BIO* rbio = nullptr;  // owned by ssl
    BIO* wbio = nullptr;
    std::string pending;  // bytes received and not yet consumed (plain, or before TLS); the reader's
    // The reader and the worker share the TLS object; every call on it (and
    // the flush of what it wrote) is made under this lock. Memory BIOs never
    // block, so the lock is never held across a wait for the peer.
    std::mutex tls;

    link(impl& s, conn& cn) : server(s), c(cn) {}
    link(const link&) = delete;
    link& operator=(const link&) = delete;

    ~link() {
      if (ssl) SSL_free(ssl);
    }

    // Waits for bytes and appends them to `pending`.
    bool fill() {
      for (;;) {
        if (server.stopping) return false;
        pollfd fds[2] = {{c.fd, POLLIN, 0}, {server.wake[0], POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        if (fds[1].revents) return false;
        if (!fds[0].revents) continue;
        char buf[16384];
        ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        {
          std::lock_guard lock(server.mutex);
          server.raw[c.number - 1].append(buf, static_cast<std::size_t>(got));
        }
        pending.append(buf, static_cast<std::size_t>(got));
        return true;
      }
    }

    bool send_all(std::string_view data) {
      while (!data.empty()) {
        if (server.stopping) return false;
        ssize_t n = ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }

    bool flush_tls() {
      char buf[16384];
      for (;;) {
        int n = BIO_read(wbio, buf, sizeof buf);
        if (n <= 0) return true;
        if (!send_all(std::string_view(buf, static_cast<std::size_t>(n)))) return false;
      }
    }

    // Moves received bytes into the TLS layer.
    bool feed_tls() {
      if (pending.empty() && !fill()) return false;
      std::lock_guard lock(tls);
      BIO_write(rbio, pending.data(), static_cast<int>(pending.size()));
      pending.clear();
      return true;
    }

    // Takes a framed debug message off the front of the stream, when one is
    // there. nullopt: the connection ended inside it.
    std::optional<std::string> take_prefix() {
      while (pending.size() < kDbgMagicSize) {
        if (pending.compare(0, pending.size(), kDbgMagic, pending.size()) != 0) return std::string{};
        if (!fill()) return std::nullopt;
      }
      if (pending.compare(0, kDbgMagicSize, kDbgMagic) != 0) return std::string{};
      while (pending.size() < kDbgMagicSize + 4)
        if (!fill()) return std::nullopt;
      std::uint32_t len = load_le32(pending.data() + kDbgMagicSize);
      if (len > kMaxDbgText) return std::nullopt;
      std::size_t whole = kDbgMagicSize + 4 + len;
      while (pending.size() < whole)
        if (!fill()) return std::nullopt;
      std::string prefix = pending.substr(0, whole);
      pending.erase(0, whole);
      return prefix;
    }

    bool handshake() {
      ssl = SSL_new(server.ctx);
      if (!ssl) return false;
      rbio = BIO_new(BIO_s_mem());
      wbio = BIO_new(BIO_s_mem());
      SSL_set_bio(ssl, rbio, wbio);
      SSL_set_accept_state(ssl);
      for (;;) {
        int err;
        {
          std::lock_guard lock(tls);
          int r = SSL_do_handshake(ssl);
          if (!flush_tls()) return false;
          if (r == 1) return true;
          err = SSL_get_error(ssl, r);
        }
        if (err != SSL_ERROR_WANT_READ) return false;
        if (!feed_tls()) return false;
      }
    }

    // Appends decoded bytes to `out`.
    bool read_some(std::string& out) {
      if (!ssl) {
        if (pending.empty() && !fill()) return false;
        out += pending;
        pending.clear();
        return true;
      }
      for (;;) {
        int err;
        {
          std::lock_guard lock(tls);
          char buf[16384];
          int n = SSL_read(ssl, buf, sizeof buf);
          if (!flush_tls()) return false;
          if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            return true;
          }
          err = SSL_get_error(ssl, n);
        }
        if (err != SSL_ERROR_WANT_READ) return false;
        if (!feed_tls()) return false;
      }
    }

    bool write(std::string_view data) {
      if (!ssl) return send_all(data);
      std::lock_guard lock(tls);
      while (!data.empty()) {
        int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (n <= 0) return false;
        if (!flush_tls()) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }

    void close_notify() {
      std::lock_guard lock(tls);
      if (ssl && SSL_is_init_finished(ssl)) {
        SSL_shutdown(ssl);
        flush_tls();
      }
    }

    // Reads and records until the peer goes or the server stops.
    void drain() {
      while (fill()) pending.clear();
    }
  };

  // Waits (real time) or until the server stops.
  void pause(int ms) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping.load(); });
  }

  // Looks at the first bytes without taking them: true for "MPTg".
  bool is_stream(int fd) {
    char head[4];
    for (;;) {
      if (stopping) return false;
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents) return false;
      const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (std::memcmp(head, "MPTg", static_cast<std::size_t>(n)) != 0) return false;
      if (n == 4) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // One connection runs on two threads: this one reads, records and parses
  // without pause, the worker calls the handler and answers. So a request
  // that comes behind a held one (the logout behind a held event check) is
  // still seen, and the peer's close is noticed while a handler holds.
  void serve(conn& c) {
    if (opt.take_stream && is_stream(c.fd)) {
      const int fd = ::dup(c.fd);
      if (fd >= 0) opt.take_stream(fd);
      return;
    }
    link l(*this, c);
    std::string prefix;
    if (opt.stall_mode == http_server_options::stall::after_accept) {
      pollfd fds[1] = {{wake[0], POLLIN, 0}};
      while (!stopping && ::poll(fds, 1, -1) < 0) {}
      return;
    }
    if (opt.accept_dbg_prefix) {
      auto p = l.take_prefix();
      if (!p) return;
      prefix = std::move(*p);
    }
    if (opt.stall_mode == http_server_options::stall::in_handshake) {
      l.drain();
      return;
    }
    if (opt.tls && !l.handshake()) return;

    std::thread worker([this, &c, &l] { work(c, l); });
    const bool gone = !read_requests(c, l, prefix);
    {
      std::lock_guard lock(mutex);
      c.reader_done = true;
      c.peer_gone = gone;
    }
    changed.notify_all();
    worker.join();
  }

  // Returns false when the peer went (or the server stops), true after a refusal.
  bool read_requests(conn& c, link& l, const std::string& prefix) {
    std::string in;
    for (int index = 1;; ++index) {
      std::size_t end;
      for (;;) {
        end = in.find("\r\n\r\n");
        if (end != std::string::npos || in.size() > opt.max_head) break;
        if (!l.read_some(in)) return false;
      }
      if (end == std::string::npos || end + 4 > opt.max_head) return refuse(c, 431);
      http_request_seen r;
      r.connection = c.number;
      r.index = index;
      if (index == 1) r.prefix = prefix;
      if (!parse_head(std::string_view(in).substr(0, end), r)) return refuse(c, 400);
      std::size_t length = 0;
      std::string cl;
      for (const auto& [n, v] : r.fields) {
        if (!iequals(n, "Content-Length")) continue;
        if (!cl.empty() && v != cl) return refuse(c, 400);
        cl = v;
      }
      if (!cl.empty()) {
        if (cl.size() > 9 || !std::all_of(cl.begin(), cl.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
          return refuse(c, 400);
        length = std::stoul(cl);
        if (length > kMaxBody) return refuse(c, 413);
      }
      if (r.count("Transfer-Encoding") != 0) return refuse(c, 501);
      std::size_t whole = end + 4 + length;
      while (in.size() < whole)
        if (!l.read_some(in)) return false;
      r.raw = in.substr(0, whole);
      r.body = in.substr(end + 4, length);
      in.erase(0, whole);
      {
        std::lock_guard lock(mutex);
        seen.push_back(r);
        c.queue.push_back({std::move(r), 0});
      }
      changed.notify_all();
    }
  }

  // The worker answers `status` when it gets there and closes; nothing after
  // it is read.
  bool refuse(conn& c, int status) {
    {
      std::lock_guard lock(mutex);
      c.queue.push_back({{}, status});
    }
    changed.notify_all();
    return true;
  }

  // Ends the connection from the worker's side: the reader wakes up and stops.
  void hang_up(conn& c) {
    {
      std::lock_guard lock(mutex);
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      // Closed as far as the peer can tell, so closed for the count too.
      if (!c.counted_closed) --open_count;
      c.counted_closed = true;
    }
    changed.notify_all();
  }

  void work(conn& c, link& l) {
    for (;;) {
      conn::item it;
      handler h;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping || !c.queue.empty() || c.reader_done; });
        if (stopping || c.queue.empty()) return;
        it = std::move(c.queue.front());
        c.queue.pop_front();
        h = on_request;
      }
      if (it.refusal) {
        l.write(build_answer({.status = it.refusal, .close = true}));
        l.close_notify();
        return hang_up(c);
      }
      const http_request_seen& r = it.request;
      http_response a = h ? h(r) : http_response{.status = 404};
      if (stopping) return;
      // Once the peer has gone, answers go nowhere, but every request it sent
      // still reaches the handler, in order.
      if (gone(c)) continue;
      if (a.drop) return hang_up(c);
      if (a.no_answer) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping || c.reader_done; });
        continue;
      }
      const bool keep = !has_token(r.field("Connection"), "close") &&
                        (r.version != "HTTP/1.0" || has_token(r.field("Connection"), "keep-alive"));
      // A request that asked for the close hears that it is coming.
      if (!keep && !a.http10) a.close = true;
      if (a.delay_ms > 0) pause(a.delay_ms);
      if (stopping) return;
      if (!l.write(a.raw.empty() ? build_answer(a) : a.raw)) continue;
      if (a.close || a.http10 || !keep) {
        l.close_notify();
        return hang_up(c);
      }
    }
  }

  bool gone(conn& c) {
    std::lock_guard lock(mutex);
    return c.peer_gone;
  }

  static bool parse_head(std::string_view head, http_request_seen& r) {
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return false;
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
    r.method = std::string(line.substr(0, sp1));
    r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    r.version = std::string(line.substr(sp2 + 1));
    if (r.version.rfind("HTTP/", 0) != 0) return false;
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      std::string_view f = head.substr(0, eol);
      if (f.empty()) continue;
      auto colon = f.find(':');
      if (colon == std::string_view::npos || colon == 0) return false;
      r.fields.emplace_back(std::string(f.substr(0, colon)), std::string(trim(f.substr(colon + 1))));
    }
    return true;
  }

  // ---- listener -----------------------------------------------------------

  bool start() {
    if (::pipe2(wake, O_CLOEXEC) != 0) return false;
    if (opt.tls) {
      ctx = make_server_context(opt);
      if (!ctx) return false;
    }
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) return false;
    int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(opt.port);
    if (::inet_pton(AF_INET, opt.address.c_str(), &a.sin_addr) != 1) return false;
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    if (::listen(listen_fd, 64) != 0) return false;
    socklen_t len = sizeof a;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    bound_port = ntohs(a.sin_port);
    listening = true;
    accept_thread = std::thread([this] { run_accept(); });
    return true;
  }

  void run_accept() {
    while (!stopping) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (stopping || fds[1].revents) break;
      if (!fds[0].revents) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(fd);
        break;
      }
      auto c = std::make_unique<conn>();
      c->number = static_cast<int>(conns.size()) + 1;
      c->fd = fd;
      raw.emplace_back();
      ++open_count;
      conn* p = c.get();
      c->thread = std::thread([this, p] {
        serve(*p);
        {
          std::lock_guard inner(mutex);
          ::close(p->fd);
          p->fd = -1;
          if (!p->counted_closed) --open_count;
          p->counted_closed = true;
        }
        changed.notify_all();
      });
      conns.push_back(std::move(c));
      changed.notify_all();
    }
  }

  void stop() {
    if (stopping.exchange(true)) return;
    if (wake[1] >= 0) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(wake[1], &b, 1);
    }
    {
      std::lock_guard lock(mutex);
      for (auto& c : conns)
        if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    changed.notify_all();
    if (accept_thread.joinable()) accept_thread.join();
    // No new connection can appear now that the accept thread is gone.
    for (auto& c : conns)
      if (c->thread.joinable()) c->thread.join();
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
    listening = false;
  }

  ~impl() {
    stop();
    if (ctx) SSL_CTX_free(ctx);
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }
};

http_server::http_server(http_server_options options, handler on_request)
    : impl_(std::make_unique<impl>(std::move(options), std::move(on_request))) {
  if (!impl_->start()) impl_->stop();
}

http_server::~http_server() { impl_->stop(); }

bool http_server::ok() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->listening;
}

std::uint16_t http_server::port() const { return impl_->bound_port; }

void http_server::set_handler(handler on_request) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_request = std::move(on_request);
}

int http_server::connections() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->conns.size());
}

int http_server::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open_count;
}

std::vector<http_request_seen> http_server::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

bool http_server::wait_for_requests(std::size_t n, int timeout_ms) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return impl_->seen.size() >= n; });
}

bool http_server::wait_for_connections(int n, int timeout_ms) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return static_cast<int>(impl_->conns.size()) >= n; });
}

std::vector<std::string> http_server::raw_received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->raw;
}

bool http_server::connection_open(int connection) const {
  std::lock_guard lock(impl_->mutex);
  if (connection < 1 || connection > static_cast<int>(impl_->conns.size())) return false;
  const auto& c = *impl_->conns[static_cast<std::size_t>(connection - 1)];
  return c.fd >= 0 && !c.reader_done;
}

void http_server::stop() { impl_->stop(); }

}  // namespace testdevice
