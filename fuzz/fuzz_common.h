// Shared pieces of the fuzz targets: a wrapper over one end of a socket pair,
// a feeder that writes the input into the other end, fixed session keys and a
// byte toucher that makes the sanitizer look at every byte it is given.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "protocol/protocol.h"

namespace kavro_fuzz {

// Inputs are cut to this size; the feeder's socket buffer is made to hold them.
inline constexpr std::size_t kMaxInput = 64 * 1024;

// The session key and IV every fuzz connection and every seed use.
inline constexpr std::uint8_t kKey[32] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                          0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a,
                                          0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
inline constexpr std::uint8_t kIv[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                         0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// Reads every byte so that an out-of-bounds span shows up as a sanitizer
// report rather than going unnoticed; the sum keeps the reads alive.
inline void touch(const std::uint8_t* p, std::size_t n) {
  volatile std::uint8_t sink = 0;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum = static_cast<std::uint8_t>(sum + p[i]);
  sink = sum;
  (void)sink;
}

// The connection under test, on an already open descriptor. The base class
// closes the descriptor when it is destroyed (or earlier through KillSocket),
// exactly once.
class socket_wrapper : public kavro::QXSyncSocketWrapper {
 public:
  socket_wrapper(int fd, bool tcp) : QXSyncSocketWrapper(nullptr, "fuzz") {
    socket_ = fd;
    is_tcp_ = tcp ? 1 : 0;
  }
  // A connection that has already sent its first message: SendMsg then keeps
  // the security mode it is given instead of choosing one.
  void mark_sent() { nothing_sent_yet_ = 0; }
};

// Puts the connection into `mode` (0, 1, 2 or 4) with the fixed session key.
inline void enter_mode(kavro::QXSyncSocketWrapper& w, std::uint32_t mode) {
  if (mode == 2 || mode == 4) w.srp().adopt_session(kKey, sizeof kKey, kIv, sizeof kIv, mode);
  w.set_secure_mode(mode);
}

// One socket pair: `reader` goes to the connection, the feeder writes into
// `writer`. Stream inputs that do not fit the socket buffer at once are
// written by a thread; finish() shuts the writer so the reader sees the end.
class socket_pair {
 public:
  explicit socket_pair(int type) {
    int fds[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
    reader_ = fds[0];
    writer_ = fds[1];
    int big = 4 * 1024 * 1024;
    ::setsockopt(writer_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(reader_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~socket_pair() {
    if (thread_.joinable()) thread_.join();
    if (writer_ >= 0) ::close(writer_);
    if (reader_ >= 0) ::close(reader_);
  }
  socket_pair(const socket_pair&) = delete;
  socket_pair& operator=(const socket_pair&) = delete;

  // Hands the reading end over to its new owner.
  int take_reader() {
    const int fd = reader_;
    reader_ = -1;
    return fd;
  }

  // Stream: writes all bytes, then shuts the writing direction.
  void feed_stream(const std::uint8_t* data, std::size_t size) {
    const int fl = ::fcntl(writer_, F_GETFL);
    ::fcntl(writer_, F_SETFL, fl | O_NONBLOCK);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(writer_, data + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::fcntl(writer_, F_SETFL, fl);
    if (done == size) {
      ::shutdown(writer_, SHUT_WR);
      return;
    }
    // The rest goes from a thread; a reader that stops early kills its end,
    // which ends the thread's send with an error.
    thread_ = std::thread([this, data, size, done] {
      std::size_t at = done;
      while (at < size) {
        const ssize_t n = ::send(writer_, data + at, size - at, MSG_NOSIGNAL);
        if (n > 0) {
          at += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      ::shutdown(writer_, SHUT_WR);
    });
  }

  // Datagram: one datagram of exactly these bytes.
  bool feed_datagram(const std::uint8_t* data, std::size_t size) {
    ssize_t n;
    do n = ::send(writer_, data, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n >= 0 && static_cast<std::size_t>(n) == size;
  }

  // Waits for the writing thread, if there is one (after the reader is done).
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int reader_ = -1;
  int writer_ = -1;
  std::thread thread_;
};

inline std::uint32_t mode_from_byte(std::uint8_t b) {
  static constexpr std::uint32_t kModes[4] = {0, 1, 2, 4};
  return kModes[b & 3u];
}

}  // namespace kavro_fuzz
