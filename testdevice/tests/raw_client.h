// The hand-written client of the test device's own tests: little-endian bytes
// and a blocking loopback socket, written from the wire layouts (it shares no
// code with the device but the scramble).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/scramble.h"

namespace testdevice_tests {

using bytes = std::vector<std::uint8_t>;

// Appends the low byte first: 0x1234 becomes 0x34 0x12.
inline void le16(bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void le32(bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// at() throws when the buffer is too short, so a truncated message raises an exception instead of
// an out-of-range read.
inline std::uint16_t rd16(const bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
// Each byte is widened before its shift, because a byte promoted to int and shifted by 24 could
// reach the sign bit.
inline std::uint32_t rd32(const bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b.at(at)) | (static_cast<std::uint32_t>(b.at(at + 1)) << 8) |
         (static_cast<std::uint32_t>(b.at(at + 2)) << 16) | (static_cast<std::uint32_t>(b.at(at + 3)) << 24);
}
// b and more must be different vectors, since insert may not take its range from the vector it
// grows.
inline void append(bytes& b, const bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A blocking loopback client (TCP unless `udp`); reads give up after 10 s.
class client {
 public:
  explicit client(std::uint16_t port, bool udp = false) {
    fd_ = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!udp) {
      const int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // For UDP this only fixes the peer address, so success does not show that anything is
    // listening.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~client() { close(); }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  bool ok() const { return connected_; }
  // Resetting fd_ makes a second call, or the destructor after it, do nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(const bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
  // One send per byte.
  bool send_bytewise(const bytes& b) {
    for (std::uint8_t c : b)
      if (::send(fd_, &c, 1, MSG_NOSIGNAL) != 1) return false;
    return true;
  }
  // Exactly n bytes, or nothing when the stream ends first.
  std::optional<bytes> recv(std::size_t n) {
    bytes b(n);
    std::size_t got = 0;
    // TCP may deliver fewer bytes than asked for. A time-out or an error also returns nothing and
    // drops what was already read.
    while (got < n) {
      const ssize_t r = ::recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    return b;
  }
  std::optional<bytes> datagram() {
    // Larger than the biggest UDP payload, so a datagram is not cut short.
    bytes b(70000);
    const ssize_t r = ::recv(fd_, b.data(), b.size(), 0);
    // Zero is a valid empty datagram, so only a negative result counts as failure.
    if (r < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(r));
    return b;
  }
  // One whole message (head, extension, payload), unscrambled.
  std::optional<bytes> message() {
    auto h = recv(16);
    if (!h) return std::nullopt;
    bytes region(h->begin() + 2, h->end());
    // The first two bytes are never scrambled, so the flag can be read before decoding; the size
    // below can only be read after it.
    const bool scr = ((*h)[0] & 3) == 2;
    if (scr) kavro::scramble_decode(region.data(), region.size());
    const std::uint32_t size = rd32(region, 6);
    // The upper six bits, left in place, are the extension length: a first byte of 0x12 means
    // scrambled with 16 extension bytes.
    auto rest = recv(((*h)[0] & 0xFC) + size);
    if (!rest) return std::nullopt;
    if (scr) {
      std::copy(region.begin(), region.end(), h->begin() + 2);
      kavro::scramble_decode(rest->data(), rest->size());
    }
    append(*h, *rest);
    return h;
  }
  // Call it once everything expected has been read: a waiting byte is consumed and gives false, as
  // does a time-out.
  bool closed_by_peer() {
    std::uint8_t c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace testdevice_tests
