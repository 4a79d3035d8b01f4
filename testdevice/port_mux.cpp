// The relay in front of the HTTP API and the stream port.
#include "testdevice/port_mux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace testdevice {

namespace {

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The descriptors stay open until stop() has joined the thread. run() just shuts them down, so
// their numbers cannot be reused while a thread still polls them.
struct relay {
  int client = -1;
  int backend = -1;
  std::thread thread;
};

}  // namespace

struct port_mux::impl {
  std::uint16_t http_port = 0, stream_port = 0;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};
  std::atomic<int> streams{0};
  std::thread acceptor;
  std::mutex m;
  std::vector<std::unique_ptr<relay>> relays;

  // Waits until four bytes can be peeked (or the peer stops sending).
  bool is_stream(int fd) {
    char first[4] = {};
    // With no data at hand this gives up after about 500 x 20 ms = 10 s, or earlier once stopped
    // is set.
    for (int i = 0; i < 500 && !stopped.load(); ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      // Peeking leaves the bytes in the socket, so the relay loop reads them again and the backend
      // sees the connection from its first byte.
      const ssize_t n = ::recv(fd, first, sizeof first, MSG_PEEK);
      if (n <= 0) return false;
      if (n == 4) break;
    }
    // The array starts zeroed, so a peek of fewer than four bytes matches neither tag and the
    // connection goes to the HTTP port.
    return std::memcmp(first, "MPTg", 4) == 0 || std::memcmp(first, "QXP2", 4) == 0;
  }

  void run(relay* r) {
    const bool stream = is_stream(r->client);
    if (stream) ++streams;
    {
      std::lock_guard<std::mutex> g(m);
      // Once stopped is set no backend is opened; backend stays -1 and the branch below ends the
      // relay.
      if (!stopped.load()) r->backend = connect_loopback(stream ? stream_port : http_port);
    }
    if (r->backend < 0) {
      ::shutdown(r->client, SHUT_RDWR);
      return;
    }
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
      pollfd p[2] = {{r->client, POLLIN, 0}, {r->backend, POLLIN, 0}};
      if (::poll(p, 2, 50) < 0) break;
      if (stopped.load()) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // Hang-ups and errors count too: recv() then reports them as n <= 0, which ends the relay
        // in both directions.
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const int from = i == 0 ? r->client : r->backend;
        const int to = i == 0 ? r->backend : r->client;
        const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        if (n <= 0) {
          done = true;
          break;
        }
        // send() may take part of the block: if 1000 bytes were read and 600 went out, the next
        // turn sends the 400 from offset 600.
        for (ssize_t at = 0; at < n;) {
          const ssize_t w = ::send(to, buf.data() + at, static_cast<std::size_t>(n - at), MSG_NOSIGNAL);
          if (w <= 0) {
            done = true;
            break;
          }
          at += w;
        }
      }
      if (done) break;
    }
    ::shutdown(r->client, SHUT_RDWR);
    ::shutdown(r->backend, SHUT_RDWR);
  }

  void accept_loop() {
    while (!stopped.load()) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto r = std::make_unique<relay>();
      r->client = fd;
      // The vector may move its unique_ptrs as it grows, but the relay itself stays in place, so
      // the thread can keep this pointer.
      relay* raw = r.get();
      std::lock_guard<std::mutex> g(m);
      relays.push_back(std::move(r));
      raw->thread = std::thread([this, raw] { run(raw); });
    }
  }
};

port_mux::port_mux(std::uint16_t http_port, std::uint16_t stream_port) : impl_(std::make_unique<impl>()) {
  impl_->http_port = http_port;
  impl_->stream_port = stream_port;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port was left 0, so bind() picks a free one and getsockname() writes it back into a.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 256) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return;
  }
  // Set before the thread starts, which reads it without a lock. After an earlier return it stays
  // -1 and ok() is false.
  impl_->listener = fd;
  impl_->port = ntohs(a.sin_port);
  impl_->acceptor = std::thread([p = impl_.get()] { p->accept_loop(); });
}

port_mux::~port_mux() { stop(); }

bool port_mux::ok() const { return impl_->listener >= 0; }
std::uint16_t port_mux::port() const { return impl_->port; }
int port_mux::stream_connections() const { return impl_->streams.load(); }

void port_mux::stop() {
  if (impl_->stopped.exchange(true)) return;
  // The acceptor goes first, so no relay can be added after the swap below.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::unique_ptr<relay>> relays;
  {
    std::lock_guard<std::mutex> g(impl_->m);
    // The joins happen outside the lock, because run() takes m before it connects and a join under
    // m could wait forever.
    relays.swap(impl_->relays);
  }
  for (auto& r : relays) {
    if (r->thread.joinable()) r->thread.join();
    ::close(r->client);
    if (r->backend >= 0) ::close(r->backend);
  }
  if (impl_->listener >= 0) ::close(impl_->listener);
}

}  // namespace testdevice
