// A small blocking HTTP client for the tests of the test device's HTTP side:
// plain or TLS (any version), raw bytes, one answer at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace testdevice::test {

// A plain blocking client socket with a receive time-out.
class client {
 public:
  explicit client(std::uint16_t port, int recv_timeout_ms = 2000) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{recv_timeout_ms / 1000, (recv_timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~client() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Client-side TLS limited to `version` (0: any).
  bool handshake(int version = 0) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_cipher_list(ctx_, "ALL:@SECLEVEL=0");
    if (version) {
      SSL_CTX_set_min_proto_version(ctx_, version);
      SSL_CTX_set_max_proto_version(ctx_, version);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }
  int tls_version() const { return SSL_version(ssl_); }

  bool send(const std::string& s) {
    if (ssl_) return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }

  // One answer: its head and a body of its Content-Length; empty when the
  // connection ended or nothing came in time.
  std::string answer() {
    for (;;) {
      auto end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t len = 0;
        auto cl = in_.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) len = std::stoul(in_.substr(cl + 16));
        if (in_.size() >= end + 4 + len) {
          std::string a = in_.substr(0, end + 4 + len);
          in_.erase(0, a.size());
          return a;
        }
      }
      if (!read_more()) return {};
    }
  }
  // Everything until the peer closes (or the time-out).
  std::string rest() {
    while (read_more()) {}
    return std::exchange(in_, {});
  }
  // True when the peer closed the connection (and sent nothing more).
  bool closed_by_peer() { return !read_more() && eof_; }

 private:
  bool read_more() {
    char buf[4096];
    int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    if (n > 0) {
      in_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    eof_ = ssl_ ? SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ||
                      (SSL_get_error(ssl_, n) == SSL_ERROR_SYSCALL && errno == 0)
                : n == 0;
    return false;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string in_;
};

// A request with a Content-Length; `extra` holds further field lines.
inline std::string post(const std::string& target, const std::string& body, const std::string& extra = "",
                        const std::string& method = "POST") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body;
}

// The framed debug message: magic, u32 little-endian length, text, NUL.
inline std::string dbg_frame(const std::string& text) {
  std::string f = "QXP2PMSG";
  std::uint32_t len = static_cast<std::uint32_t>(text.size() + 1);
  for (int i = 0; i < 4; ++i) f += static_cast<char>((len >> (8 * i)) & 0xFF);
  f += text;
  f += '\0';
  return f;
}

}  // namespace testdevice::test
