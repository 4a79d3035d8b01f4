// The blocking socket of the synchronous jobs, its address lookup and the free
// UDP port finder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "protocol/protocol.h"
#include "runtime/runtime.h"
#include "runtime/time_source.h"

namespace kavro {
namespace {

// Line numbers that the failure lines of these operations carry; log readers
// match on them, so they stay fixed whatever the layout of this file.
constexpr int kLineFindAddr = 169;
constexpr int kLineBind = 316;
constexpr int kLineSetNonblocking = 395;
constexpr int kLineSend = 486;
constexpr int kLineRecv = 507;
constexpr int kLineSendTo = 577;
constexpr int kLineRecvFrom = 599;

constexpr char kUnknownTag[] = "[unknown]";

// The handle is read and cleared atomically: an owner aborts a blocked receive
// by calling KillSocket from another thread while the receive still runs.
int load_handle(const int& handle) {
  return std::atomic_ref<int>(const_cast<int&>(handle)).load(std::memory_order_acquire);
}
void store_handle(int& handle, int value) { std::atomic_ref<int>(handle).store(value, std::memory_order_release); }
int take_handle(int& handle) { return std::atomic_ref<int>(handle).exchange(-1, std::memory_order_acq_rel); }

__attribute__((format(printf, 6, 0))) void write_net_line(const SyncSocket& s, int fd, int err, const char* fun,
                                                          int line, const char* extra_format, va_list ap) {
  if (gEnableNetErr.load(std::memory_order_relaxed) == 0) return;
  if (extra_format == nullptr) {
    log_write("%s %s sock:%d, err:%d, fun:%s, line:%d\n", s.address_tag(), s.name_tag(), fd, err, fun, line);
    return;
  }
  char extra[256];
  std::vsnprintf(extra, sizeof extra, extra_format, ap);
  log_write("%s %s sock:%d, err:%d, fun:%s, line:%d, %s\n", s.address_tag(), s.name_tag(), fd, err, fun, line, extra);
}

// One socket line for the handle `fd` an operation worked on; the error is
// read first, before anything else can overwrite it.
__attribute__((format(printf, 5, 6))) void net_line(const SyncSocket& s, int fd, const char* fun, int line,
                                                    const char* extra_format, ...) {
  const int err = platform::last_socket_error();
  va_list ap;
  va_start(ap, extra_format);
  write_net_line(s, fd, err, fun, line, extra_format, ap);
  va_end(ap);
}

void set_tag(char (&tag)[64], const char* text) { std::snprintf(tag, sizeof tag, "%s", text); }

timeval to_timeval(std::uint32_t ms) {
  const std::uint32_t real = scaled_ms(ms);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(real / 1000);
  tv.tv_usec = static_cast<suseconds_t>((real % 1000) * 1000);
  return tv;
}

}  // namespace

int SocketAddr::FindAddr(addrinfo** list, const char* host, std::uint16_t port, bool is_tcp) {
  if (list == nullptr) return 0;
  if (*list != nullptr) {
    ::freeaddrinfo(*list);
    *list = nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = is_tcp ? SOCK_STREAM : SOCK_DGRAM;
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  errno = 0;
  const int rc = ::getaddrinfo(host, service, &hints, list);
  if (rc != 0) {
    const int err = platform::last_socket_error();
    *list = nullptr;
    if (gEnableNetErr.load(std::memory_order_relaxed) != 0)
      log_write("%s err:%d, fun:%s, line:%d, getaddrinfo_ret:%d\n", kUnknownTag, err, "SocketAddr::FindAddr",
                kLineFindAddr, rc);
    return 0;
  }
  addrinfo* first = *list;
  if (first == nullptr || first->ai_addr == nullptr) return 0;
  if (first->ai_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(first->ai_addr);
    if (a->sin_port == 0) a->sin_port = htons(port);
    return 1;
  }
  if (first->ai_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(first->ai_addr);
    if (a->sin6_port == 0) a->sin6_port = htons(port);
    return 1;
  }
  return 0;
}

SyncSocket::SyncSocket(const char* name) {
  set_tag(address_tag_, kUnknownTag);
  std::snprintf(name_tag_, sizeof name_tag_, "[%s]", (name != nullptr && *name != '\0') ? name : "empty");
}

SyncSocket::~SyncSocket() {
  KillSocket(__LINE__);
  if (addresses_ != nullptr) ::freeaddrinfo(addresses_);
}

void SyncSocket::log_failure(const char* fun, int line, const char* extra_format, ...) const {
  const int err = platform::last_socket_error();
  va_list ap;
  va_start(ap, extra_format);
  write_net_line(*this, load_handle(socket_), err, fun, line, extra_format, ap);
  va_end(ap);
}

int SyncSocket::Socket(const char* host, std::uint16_t port, const char* address_tag, bool is_tcp) {
  set_tag(address_tag_, (address_tag != nullptr && *address_tag != '\0') ? address_tag : kUnknownTag);
  // Owners end the previous conversation first; a socket still open here would
  // otherwise be lost with its descriptor.
  if (load_handle(socket_) >= 0) KillSocket(__LINE__);
  ahead_begin_ = ahead_end_ = 0;
  if (!SocketAddr::FindAddr(&addresses_, host, port, is_tcp)) return 0;
  is_tcp_ = is_tcp ? 1 : 0;
  errno = 0;
  const int fd = ::socket(addresses_->ai_family, (is_tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    net_line(*this, fd, "SyncSocket::Socket", __LINE__, nullptr);
    return 0;
  }
  store_handle(socket_, fd);
  net_line(*this, fd, "SyncSocket::Socket", __LINE__, "create_sock");
  return 1;
}

int SyncSocket::Connect_(std::uint32_t timeout_ms) {
  nothing_sent_yet_ = 1;
  nothing_received_yet_ = 1;
  if (!SetNonblocking(true)) return 0;
  const int fd = load_handle(socket_);
  if (addresses_ == nullptr) return 0;
  errno = 0;
  if (::connect(fd, addresses_->ai_addr, addresses_->ai_addrlen) != 0 && errno != EINPROGRESS) {
    net_line(*this, fd, "SyncSocket::Connect_", __LINE__, nullptr);
    return 0;
  }

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(scaled_ms(timeout_ms));
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    pollfd p{fd, POLLOUT, 0};
    errno = 0;
    const int ready = ::poll(&p, 1, static_cast<int>(left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : left)));
    if (ready > 0) break;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      net_line(*this, fd, "SyncSocket::Select", __LINE__, "select_ret:%d", ready);
      return 0;
    }
    if (clock::now() >= deadline) return 0;  // the device neither accepted nor refused in time
  }

  // Writable also means the attempt ended badly (refused, unreachable): that is
  // a connect that did not happen, reported like a time-out, with its error
  // left as the last socket error for the owner's lines.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return 0;
  if (so_error != 0) {
    errno = so_error;
    return 0;
  }
  return SetNonblocking(false);
}

int SyncSocket::Send(const void* bytes, std::uint32_t length) {
  nothing_sent_yet_ = 0;
  const int fd = load_handle(socket_);
  ssize_t sent;
  do {
    errno = 0;
    sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0 && static_cast<std::uint64_t>(sent) == length) return 1;
  net_line(*this, fd, "SyncSocket::Send", kLineSend, "send_ret:%d, data_len:%d", static_cast<int>(sent),
           static_cast<int>(length));
  return 0;
}

int SyncSocket::Recv(void* buffer, std::uint32_t length) {
  // Nothing the device sends is longer than its largest message payload; a
  // longer request is the caller's miscount, refused before the socket is read.
  if (length > kMaxPayload) return 0;
  if (length == 0) return 1;
  nothing_received_yet_ = 0;
  const int fd = load_handle(socket_);
  auto* out = static_cast<std::uint8_t*>(buffer);
  // Bytes read ahead belong to the socket they came from: once it is closed
  // they are not handed out, and the read fails as it would have.
  std::uint32_t got = fd >= 0 ? take_ahead(out, length) : 0;
  while (got < length) {
    const std::uint32_t want = length - got;
    bool into_ahead = is_tcp_ && want < kReadAhead;
    if (into_ahead && !ahead_) {
      ahead_.reset(new (std::nothrow) std::uint8_t[kReadAhead]);
      into_ahead = ahead_ != nullptr;
    }
    errno = 0;
    const ssize_t n = into_ahead ? ::recv(fd, ahead_.get(), kReadAhead, 0) : ::recv(fd, out + got, want, 0);
    if (n > 0) {
      if (into_ahead) {
        ahead_begin_ = 0;
        ahead_end_ = static_cast<std::uint32_t>(n);
        got += take_ahead(out + got, want);
      } else {
        got += static_cast<std::uint32_t>(n);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    net_line(*this, fd, "SyncSocket::Recv", kLineRecv, "recv_ret:%d, req:%d, res:%d", static_cast<int>(n),
             static_cast<int>(length), static_cast<int>(got));
    return 0;
  }
  return 1;
}

std::uint32_t SyncSocket::take_ahead(std::uint8_t* out, std::uint32_t length) {
  const std::uint32_t n = std::min(length, ahead_end_ - ahead_begin_);
  if (n == 0) return 0;
  std::memcpy(out, ahead_.get() + ahead_begin_, n);
  ahead_begin_ += n;
  if (ahead_begin_ == ahead_end_) ahead_begin_ = ahead_end_ = 0;
  return n;
}

int SyncSocket::SendTo(const void* bytes, std::uint32_t length) {
  nothing_sent_yet_ = 0;
  const int fd = load_handle(socket_);
  ssize_t sent = -1;
  if (addresses_ == nullptr) {
    errno = EDESTADDRREQ;
  } else {
    do {
      errno = 0;
      sent = ::sendto(fd, bytes, length, MSG_NOSIGNAL, addresses_->ai_addr, addresses_->ai_addrlen);
    } while (sent < 0 && errno == EINTR);
  }
  if (sent >= 0 && static_cast<std::uint64_t>(sent) == length) return 1;
  net_line(*this, fd, "SyncSocket::SendTo", kLineSendTo, "send_to_ret:%d, data_len:%d", static_cast<int>(sent),
           static_cast<int>(length));
  return 0;
}

int SyncSocket::RecvFrom(void* buffer, std::uint32_t* length) {
  if (length == nullptr) return 0;
  if (*length == 0) return 1;
  nothing_received_yet_ = 0;
  const int fd = load_handle(socket_);
  // A datagram socket cuts a datagram longer than the buffer without telling;
  // MSG_TRUNC makes it report the datagram's real length. On a stream socket
  // the flag would throw the bytes away instead.
  const int flags = is_tcp_ ? 0 : MSG_TRUNC;
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  ssize_t n;
  do {
    errno = 0;
    n = ::recvfrom(fd, buffer, *length, flags, reinterpret_cast<sockaddr*>(&from), &from_len);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // A datagram too long for the buffer is consumed and dropped: success
    // with nothing received.
    *length = static_cast<std::uint64_t>(n) > *length ? 0 : static_cast<std::uint32_t>(n);
    return 1;
  }
  net_line(*this, fd, "SyncSocket::RecvFrom", kLineRecvFrom, "recv_from_ret:%d", static_cast<int>(n));
  return 0;
}

int SyncSocket::Bind(const char* host, std::uint16_t port) {
  addrinfo* local = nullptr;
  if (!SocketAddr::FindAddr(&local, host, port, false)) {
    if (local != nullptr) ::freeaddrinfo(local);
    return 0;
  }
  const int fd = load_handle(socket_);
  errno = 0;
  const int rc = ::bind(fd, local->ai_addr, local->ai_addrlen);
  if (rc != 0) net_line(*this, fd, "SyncSocket::Bind", kLineBind, "bind_ret:%d", rc);
  ::freeaddrinfo(local);
  return rc == 0 ? 1 : 0;
}

int SyncSocket::SetNonblocking(bool on) {
  const int fd = load_handle(socket_);
  int value = on ? 1 : 0;
  errno = 0;
  if (::ioctl(fd, FIONBIO, &value) != 0) {
    net_line(*this, fd, "SyncSocket::SetNonblocking", kLineSetNonblocking, nullptr);
    return 0;
  }
  return 1;
}

int SyncSocket::SetSendTimeout(std::uint32_t ms) {
  const int fd = load_handle(socket_);
  const timeval tv = to_timeval(ms);
  errno = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    net_line(*this, fd, "SyncSocket::SetSockOpt", __LINE__, nullptr);
    return 0;
  }
  return 1;
}

int SyncSocket::SetRecvTimeout(std::uint32_t ms) {
  const int fd = load_handle(socket_);
  const timeval tv = to_timeval(ms);
  errno = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    net_line(*this, fd, "SyncSocket::SetSockOpt", __LINE__, nullptr);
    return 0;
  }
  return 1;
}

int SyncSocket::SetRecvBufferSize(std::uint32_t bytes) {
  const int fd = load_handle(socket_);
  const int value = static_cast<int>(bytes);
  errno = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof value) != 0) {
    net_line(*this, fd, "SyncSocket::SetSockOpt", __LINE__, nullptr);
    return 0;
  }
  return 1;
}

void SyncSocket::KillSocket(int line) {
  // Forgotten first, so that a second KillSocket racing this one finds nothing
  // to close.
  const int fd = take_handle(socket_);
  if (fd < 0) return;
  net_line(*this, fd, "SyncSocket::KillSocket", line, "kill_sock");
  // The shutdown is what wakes a receive blocked on another thread; closing
  // alone leaves it waiting.
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

std::uint16_t GetFreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  std::uint16_t port = 0;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) {
    sockaddr_in chosen{};
    socklen_t len = sizeof chosen;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&chosen), &len) == 0 && chosen.sin_family == AF_INET)
      port = ntohs(chosen.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace kavro
