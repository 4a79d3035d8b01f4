/*
 * Plays a set of UDP devices that answer search and modify requests, with faults and delays
 * switched on per device. add() opens the sockets, start() launches one thread that polls them,
 * and stop() ends it through a pipe. For a datagram the thread works out the replies, puts them in
 * a time-ordered queue and records what it received, with a note of what was wrong; a request with
 * a problem can still be answered. Devices must be added before the start, since the thread reads
 * that list without a lock. The mutex guards the record that received() and wait_for_received()
 * read.
 */
#include "testdevice/search_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "protocol/scramble.h"
#include "testdevice/wire.h"

namespace testdevice {
namespace {

using clock = std::chrono::steady_clock;
using wire::bytes;

// A request is a 16-byte head and the 744-byte body, together 760. In a search answer the key
// field covers payload bytes 240 to 451.
constexpr std::size_t kRequestSize = 760;
constexpr std::size_t kBodySize = 744;
constexpr std::size_t kOldBodySize = 116;
constexpr std::size_t kKeyAt = 240;
constexpr std::size_t kKeyField = 212;
constexpr std::uint16_t kModifyNew = 13, kModifyOld = 12;

// Makes the calling thread's new sockets in a named namespace until it goes.
class netns_scope {
 public:
  explicit netns_scope(const std::string& name) {
    if (name.empty()) {
      ok_ = true;
      return;
    }
    // thread-self: the namespace of this thread, which is what setns changes.
    own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    // A socket keeps the namespace it was made in, so the thread can go back as soon as add() is
    // done.
    ok_ = own_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~netns_scope() {
    if (own_ >= 0) {
      ::setns(own_, CLONE_NEWNET);
      ::close(own_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int own_ = -1;
  bool ok_ = false;
};

int udp_socket(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string text_of(const sockaddr_in& a) {
  char t[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
  return t;
}

// Checks a search request body: zero but for the zone offset and the local time.
std::string body_problem(const std::uint8_t* b) {
  // Bytes 228 to 238 are the checked fields: four for the zone, two for the year, then month, day,
  // hour, minute and second. The caller must have made sure that 744 bytes are there.
  for (std::size_t i = 0; i < kBodySize; ++i)
    if ((i < 228 || i > 238) && b[i] != 0) return "body byte " + std::to_string(i) + " not zero";
  // Read as signed, so FB FF FF FF is -5.
  const auto tz = static_cast<std::int32_t>(wire::load_le32(b + 228));
  if (tz < -11 || tz > 12) return "zone offset " + std::to_string(tz);
  const std::uint16_t year = wire::load_le16(b + 232);
  if (year < 2000 || year > 2200) return "year " + std::to_string(year);
  if (b[234] < 1 || b[234] > 12 || b[235] < 1 || b[235] > 31) return "date out of range";
  if (b[236] > 23 || b[237] > 59 || b[238] > 60) return "time out of range";
  return {};
}

}  // namespace

bool search_devices::is_search_main(std::uint16_t main) {
  static const std::uint16_t kMains[] = {618, 620, 623, 625, 628, 630, 636, 639, 640, 643, 631, 11};
  return std::find(std::begin(kMains), std::end(kMains), main) != std::end(kMains);
}

struct search_devices::impl {
  struct device {
    search_device_config config;
    int fd = -1;
    int answer_fd = -1;  // modify.answer_from
  };
  struct pending {
    clock::time_point at;
    int fd;
    sockaddr_in to;
    bytes data;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<device> devices;
  std::vector<search_received> seen;
  // Entries with equal times keep the order they were inserted in, which puts an answer with
  // another seq ahead of the right one when both are due together.
  std::multimap<clock::time_point, pending> queue;  // touched by the thread only
  std::thread thread;
  int wake[2] = {-1, -1};
  bool started = false;
  bool stopping = false;

  bytes search_answer(std::size_t index, const wire::head& request) const {
    const auto& f = devices[index].config.search;
    bytes payload(f.payload_size, 0);
    // The bytes before the key follow a pattern that differs by device: device 0 starts 1, 8, 15
    // and device 1 starts 2, 9, 16.
    for (std::size_t i = 0; i < payload.size() && i < kKeyAt; ++i)
      payload[i] = static_cast<std::uint8_t>(i * 7 + index + 1);
    for (std::size_t i = kKeyAt + kKeyField; i < payload.size(); ++i) payload[i] = 0xEE;
    const std::string& key = devices[index].config.key;
    if (f.key_fills_field) {
      // The key repeats until the field or the payload is full, with no zero to end it: "abc"
      // gives abcabc and so on.
      for (std::size_t i = 0; i < kKeyField && kKeyAt + i < payload.size(); ++i)
        payload[kKeyAt + i] = static_cast<std::uint8_t>(key.empty() ? 'k' : key[i % key.size()]);
    } else {
      // Stops at 211 bytes, so the zero-filled field keeps an ending zero however long the key is.
      for (std::size_t i = 0; i < key.size() && i + 1 < kKeyField && kKeyAt + i < payload.size(); ++i)
        payload[kKeyAt + i] = static_cast<std::uint8_t>(key[i]);
    }
    wire::head h;
    // The extension's word count sits above the two low bits, capped at 63 so it fits in the byte;
    // three words with scrambling give 12 | 2 = 14.
    h.coding = static_cast<std::uint8_t>((std::min<std::size_t>(f.extension_words, 63) << 2) | (f.scrambled ? 2 : 0));
    h.main = static_cast<std::uint16_t>(request.main + (f.wrong_main ? 1 : 0));
    h.seq = request.seq + (f.wrong_seq ? 1 : 0);
    h.size = static_cast<std::uint32_t>(payload.size() + f.head_size_extra);
    bytes out(wire::kHeadSize + h.ext_len());
    wire::write_head(out.data(), h);
    for (std::size_t i = wire::kHeadSize; i < out.size(); ++i) out[i] = 0x5A;
    if (f.scrambled) {
      // Done after the extension is filled, so it is scrambled along with the head, whose first
      // two bytes stay as written. The payload is scrambled as a run of its own.
      kavro::scramble_encode(out.data() + 2, wire::kHeadSize - 2 + h.ext_len());
      kavro::scramble_encode(payload.data(), payload.size());
    }
    wire::put(out, payload);
    return out;
  }

  bytes modify_answer(std::size_t index, const wire::head& request, std::uint32_t seq_delta) const {
    const auto& f = devices[index].config.modify;
    bytes payload(20, 0);
    const std::string key = f.wrong_key ? "not-" + devices[index].config.key : devices[index].config.key;
    std::memcpy(payload.data(), key.data(), std::min<std::size_t>(key.size(), 16));
    wire::head h;
    h.ack = f.ack;
    h.main = request.main;
    h.seq = request.seq + seq_delta;
    h.size = static_cast<std::uint32_t>(payload.size());
    bytes out(wire::kHeadSize);
    wire::write_head(out.data(), h);
    wire::put(out, payload);
    return out;
  }

  void schedule(clock::time_point at, int fd, const sockaddr_in& to, bytes data) {
    queue.emplace(at, pending{at, fd, to, std::move(data)});
  }

  // Datagrams that answer nothing: another main, and the request's seq.
  void flood(std::size_t index, const wire::head& request, clock::time_point now, int ms, int interval,
             const sockaddr_in& to) {
    // Queues the whole flood at once: 100 ms at an interval of 20 gives five datagrams, due at 0,
    // 20, 40, 60 and 80. An interval of 0 counts as 1, or the loop would not end.
    for (int t = 0; t < ms; t += std::max(1, interval)) {
      bytes junk(40, static_cast<std::uint8_t>(t));
      wire::head jh;
      jh.main = static_cast<std::uint16_t>(request.main + 100);
      jh.seq = request.seq;
      jh.size = 24;
      wire::write_head(junk.data(), jh);
      schedule(now + std::chrono::milliseconds(t), devices[index].fd, to, std::move(junk));
    }
  }

  void on_datagram(std::size_t index, const std::uint8_t* d, std::size_t n, const sockaddr_in& from) {
    const auto& cfg = devices[index].config;
    search_received r;
    r.device = index;
    r.from = text_of(from);
    r.from_port = ntohs(from.sin_port);
    r.length = n;
    // Too short to read a head from, so it is recorded but not answered.
    if (n < wire::kHeadSize) {
      r.problem = "shorter than a head";
    } else {
      const wire::head h = wire::read_head(d);
      r.main = h.main;
      r.sub = h.sub;
      r.ack = h.ack;
      r.size = h.size;
      r.seq = h.seq;
      r.body.assign(d + wire::kHeadSize, d + n);
      if (h.coding != 0) r.problem = "not plain";
      else if (h.sub != 0 || h.ack != 0 || h.reserved != 0) r.problem = "sub, ack or byte 1 not zero";
      else if (wire::kHeadSize + h.size != n) r.problem = "size does not match the datagram";
      const auto now = clock::now();
      if (is_search_main(h.main)) {
        r.search = true;
        if (r.problem.empty() && n != kRequestSize) r.problem = "not 760 bytes";
        // Runs just when the earlier checks passed, so d is known to hold the 744 body bytes.
        if (r.problem.empty()) r.problem = body_problem(d + wire::kHeadSize);
        const auto& f = cfg.search;
        if (!f.silent) {
          flood(index, h, now, f.flood_ms, f.flood_interval_ms, from);
          // The answer waits for the flood: a delay of 100 with a flood of 300 gives 300.
          const auto at = now + std::chrono::milliseconds(std::max(f.delay_ms, f.flood_ms));
          const bytes answer = f.short_datagram ? bytes(10, 0x42) : search_answer(index, h);
          for (int c = 0; c < std::max(1, f.copies); ++c) schedule(at, devices[index].fd, from, answer);
        }
      } else if (h.main == kModifyNew || h.main == kModifyOld) {
        const std::size_t want = h.main == kModifyNew ? kBodySize : kOldBodySize;
        if (r.problem.empty() && n != wire::kHeadSize + want)
          r.problem = "body of " + std::to_string(n - wire::kHeadSize) + " bytes";
        const auto& f = cfg.modify;
        // Sent even when silent holds back the answer, unlike in a search.
        flood(index, h, now, f.flood_ms, 20, from);
        if (!f.silent) {
          const int fd = devices[index].answer_fd >= 0 ? devices[index].answer_fd : devices[index].fd;
          const auto at = now + std::chrono::milliseconds(std::max(f.delay_ms, f.flood_ms));
          if (f.other_message_first) schedule(at, fd, from, modify_answer(index, h, 1));
          schedule(at, fd, from, modify_answer(index, h, 0));
        }
      } else {
        r.problem = "unknown command " + std::to_string(h.main);
      }
    }
    // The replies are still queued at this point, so a caller woken here may look before they are
    // sent.
    std::lock_guard<std::mutex> g(mutex);
    seen.push_back(std::move(r));
    cv.notify_all();
  }

  void run() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      std::vector<pollfd> fds;
      // Slot 0 is the wake pipe, so device i sits at slot i + 1.
      fds.push_back({wake[0], POLLIN, 0});
      for (const auto& d : devices) fds.push_back({d.fd, POLLIN, 0});
      int timeout = 200;
      if (!queue.empty()) {
        // Rounded up: 0.4 ms left becomes 1 rather than 0, which would make poll() return at once
        // again and again until the reply is due.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(queue.begin()->first - clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 200));
      }
      ::poll(fds.data(), fds.size(), timeout);
      if (fds[0].revents & POLLIN) return;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        // Every waiting datagram of this socket, so a flood cannot starve the others.
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const ssize_t n = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &len);
          // A drained socket ends the loop here. An empty datagram returns 0 instead and is still
          // recorded.
          if (n < 0) break;
          on_datagram(i - 1, buffer.data(), static_cast<std::size_t>(n), from);
        }
      }
      // Taken after reading, so a reply with no delay leaves in the same pass.
      const auto now = clock::now();
      while (!queue.empty() && queue.begin()->first <= now) {
        const auto& p = queue.begin()->second;
        ::sendto(p.fd, p.data.data(), p.data.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
        queue.erase(queue.begin());
      }
    }
  }
};

search_devices::search_devices() : impl_(std::make_unique<impl>()) {}
search_devices::~search_devices() {
  // The thread polls these descriptors, so it must be gone before they are closed.
  stop();
  for (auto& d : impl_->devices) {
    if (d.fd >= 0) ::close(d.fd);
    if (d.answer_fd >= 0) ::close(d.answer_fd);
  }
}

bool search_devices::add(const search_device_config& config) {
  if (impl_->started) return false;
  netns_scope ns(config.netns);
  if (!ns.ok()) return false;
  impl::device d;
  d.config = config;
  d.fd = udp_socket(config.address, config.port);
  if (d.fd < 0) return false;
  if (!config.modify.answer_from.empty()) {
    d.answer_fd = udp_socket(config.modify.answer_from, 0);
    if (d.answer_fd < 0) {
      ::close(d.fd);
      return false;
    }
  }
  impl_->devices.push_back(std::move(d));
  return true;
}

bool search_devices::start() {
  if (impl_->started) return false;
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0) return false;
  // Stays set after stop(), so a stopped object takes no more devices and cannot be started again.
  impl_->started = true;
  impl_->thread = std::thread([this] { impl_->run(); });
  return true;
}

void search_devices::stop() {
  if (!impl_->started || impl_->stopping) return;
  impl_->stopping = true;
  const char c = 1;
  // One byte makes wake[0] readable, which ends run() without waiting out the poll. The pipe is
  // closed after the join, as the thread polls it until then.
  [[maybe_unused]] const auto w = ::write(impl_->wake[1], &c, 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

std::size_t search_devices::size() const { return impl_->devices.size(); }

std::vector<search_received> search_devices::received() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->seen;
}

bool search_devices::wait_for_received(std::size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> g(impl_->mutex);
  // Counts what was recorded since the start, so if n are already there it returns at once.
  return impl_->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return impl_->seen.size() >= n; });
}

}  // namespace testdevice
