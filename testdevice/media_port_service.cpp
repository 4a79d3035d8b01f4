/*
 * Answers one 8-byte query per TCP connection with a 16-byte reply that carries a port number, or
 * with a wrong, cut or withheld reply as the options ask. The constructor binds and starts
 * accept_loop, which gives each connection a thread; that thread runs answer_one and closes the
 * socket. Options, recorded queries and the connection list are shared under the mutex of `impl`.
 * To stop, a byte in a pipe wakes the polling threads, then the acceptor is joined before the
 * connections.
 */
#include "testdevice/media_port_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace testdevice {

namespace {

constexpr std::size_t kQuerySize = 8;
constexpr std::size_t kAnswerSize = 16;

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process.
bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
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

struct media_port_service::impl {
  struct connection {
    // Guards `fd` between the close in serve and the shutdown in stop. Without it stop could shut
    // down a descriptor number that the system has already given to another socket.
    std::mutex mutex;
    int fd = -1;
    std::thread thread;
  };

  media_port_options options;
  int listener = -1;
  int wake_read = -1, wake_write = -1;
  std::uint16_t bound_port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool stopped = false;
  int accepted = 0;
  std::vector<std::vector<std::uint8_t>> queries;
  std::vector<std::unique_ptr<connection>> conns;

  // Poll on the connection and the stop pipe; false when the service stops or
  // the wait fails.
  bool readable(int fd) const {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // The stop pipe is tested first, so a stop wins over data that is waiting. A hang-up or
      // error on `fd` counts as readable, and the following recv or accept reports it.
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  void serve(connection* c) {
    answer_one(c->fd);
    std::lock_guard lock(c->mutex);
    ::close(c->fd);
    c->fd = -1;
  }

  void answer_one(int fd) {
    std::vector<std::uint8_t> query;
    bool whole = true;
    while (query.size() < kQuerySize) {
      std::uint8_t buf[kQuerySize];
      if (!readable(fd)) {
        whole = false;
        break;
      }
      // Asks only for the bytes still missing: after 3 of 8 it requests 5, so `query` cannot grow
      // past the query size.
      const auto n = ::recv(fd, buf, kQuerySize - query.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        whole = false;
        break;
      }
      query.insert(query.end(), buf, buf + n);
    }
    media_port_options o;
    {
      std::lock_guard lock(mutex);
      // A query cut short by the peer or by a stop is recorded too, possibly empty, but gets no
      // answer. The options are copied under the same lock, so sending needs no lock and a later
      // set_answer does not alter this reply.
      queries.push_back(query);
      o = options;
    }
    cv.notify_all();
    if (!whole) return;

    std::uint8_t answer[kAnswerSize] = {};
    answer[0] = o.answer == media_port_answer::bad_first_byte ? o.bad_first_byte : 1;
    // Low byte first: 8000 is 0x1F40, so byte 8 holds 0x40 and byte 9 holds 0x1F.
    answer[8] = static_cast<std::uint8_t>(o.media_port);
    answer[9] = static_cast<std::uint8_t>(o.media_port >> 8);
    switch (o.answer) {
      case media_port_answer::good:
      case media_port_answer::bad_first_byte:
        send_all(fd, answer, kAnswerSize);
        break;
      case media_port_answer::short_reply:
        send_all(fd, answer, std::min(o.short_length, kAnswerSize));
        break;
      case media_port_answer::silence:
        // Keep the connection until the client gives up or the service stops.
        while (readable(fd)) {
          std::uint8_t sink[256];
          const auto n = ::recv(fd, sink, sizeof sink, 0);
          if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
        break;
    }
  }

  void accept_loop() {
    for (;;) {
      if (!readable(listener)) return;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      ++accepted;
      auto c = std::make_unique<connection>();
      c->fd = fd;
      c->thread = std::thread([this, p = c.get()] { serve(p); });
      // The list holds pointers, so the address given to the thread stays valid when the vector
      // grows.
      conns.push_back(std::move(c));
    }
  }
};

// On a failure `listener` stays -1, which makes ok() false and stop() return at once. The thread
// starts last, since accept_loop reads the descriptors without a lock.
media_port_service::media_port_service(media_port_options options) : impl_(std::make_unique<impl>()) {
  impl_->options = std::move(options);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(impl_->options.port);
  int pipe_fds[2];
  if (::inet_pton(AF_INET, impl_->options.address.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  // With port 0 the system chose the number, so the bound one is read back for port().
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->listener = fd;
  impl_->bound_port = ntohs(a.sin_port);
  impl_->wake_read = pipe_fds[0];
  impl_->wake_write = pipe_fds[1];
  impl_->acceptor = std::thread([p = impl_.get()] { p->accept_loop(); });
}

media_port_service::~media_port_service() { stop(); }

bool media_port_service::ok() const { return impl_->listener >= 0; }
std::uint16_t media_port_service::port() const { return impl_->bound_port; }

void media_port_service::set_answer(media_port_answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.answer = answer;
}

void media_port_service::set_media_port(std::uint16_t media_port) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.media_port = media_port;
}

int media_port_service::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::vector<std::vector<std::uint8_t>> media_port_service::queries() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->queries;
}

bool media_port_service::wait_for_queries(std::size_t n, int timeout_ms) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return impl_->queries.size() >= n; });
}

void media_port_service::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped || impl_->listener < 0) return;
    impl_->stopped = true;
  }
  // The byte stays in the pipe, so every thread's poll sees it.
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(impl_->wake_write, &byte, 1);
  // Once the acceptor has ended no connection can be added, so the list taken next is complete.
  impl_->acceptor.join();
  std::vector<std::unique_ptr<impl::connection>> conns;
  {
    std::lock_guard lock(impl_->mutex);
    // Moved out so that the joins run without the mutex; answer_one needs it to record its query,
    // and holding it here would deadlock.
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) {
    // A thread blocked in send() is woken by the shutdown, not by the pipe.
    {
      std::lock_guard lock(c->mutex);
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    c->thread.join();
  }
  ::close(impl_->listener);
  ::close(impl_->wake_read);
  ::close(impl_->wake_write);
}

}  // namespace testdevice
