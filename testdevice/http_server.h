// An HTTP/1.1 server on loopback, plain or TLS, for the tests of the client's
// HTTP side: the device web server (CGI answers, the HTTP API) and the
// misbehaving servers behind the time-out and limit tests. Every request is
// answered by the test's handler; every byte that arrived is recorded.
//
//   testdevice::http_server web({.tls = true}, [](const testdevice::http_request_seen& r) {
//     if (r.target == "/API/Login/Range") return testdevice::http_response{.body = "{\"result\":\"success\"}"};
//     return testdevice::http_response{.status = 404};
//   });
//   ASSERT_TRUE(web.ok());
//
// Each connection has a reader thread, which records and parses every request
// as it arrives (also behind one whose answer is held), and a worker thread,
// which hands the requests to the handler in order and answers. Once the peer
// has closed, the remaining requests still reach the handler and their
// answers are dropped. Handlers run on the worker threads and must not
// destroy the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testdevice {

// One request as the server received it.
struct http_request_seen {
  std::string prefix;   // bytes before the request (or before the ClientHello): the framed debug message, if any
  std::string raw;      // the request's head and body exactly as received (after TLS, after the prefix)
  std::string method, target, version;                    // "POST", "/API/Web/Login", "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> fields;  // in the order sent, values without surrounding blanks
  std::string body;
  int connection = 0;   // 1-based number of the connection it came on, in accept order
  int index = 0;        // 1-based number of the request on its connection

  // The first field of that name (ASCII case ignored), or "".
  std::string field(std::string_view name) const;
  // How many fields of that name were sent.
  std::size_t count(std::string_view name) const;
};

// What the handler answers.
struct http_response {
  int status = 200;
  std::string reason{};   // empty: the usual reason phrase of `status`
  // Sent in this order after the server's own; a Content-Length or Connection
  // field here replaces the server's (to lie about the length, say).
  std::vector<std::pair<std::string, std::string>> fields{};
  std::string body{};
  bool close = false;     // "Connection: close", then the server closes the connection
  bool http10 = false;    // "HTTP/1.0" status line without Connection field; closed after the answer
  bool no_answer = false; // read the request and never answer; the connection stays open until the server stops
  bool drop = false;      // close the connection at once without answering
  std::size_t head_padding = 0;  // an extra "X-Padding" field of this many bytes (oversized head)
  std::string raw{};      // non-empty: sent exactly as it stands in place of the built answer
  int delay_ms = 0;       // wait this long (real time) before answering
};

struct http_server_options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;       // 0: ephemeral
  bool tls = false;
  // TLS certificate and key (PEM files); both empty: a fresh self-signed
  // certificate made in memory at start.
  std::filesystem::path cert{}, key{};
  // A framed "QXP2PMSG" debug message (magic, u32 little-endian length,
  // that many bytes) before the request or the ClientHello is taken off,
  // kept as the request's `prefix` and skipped.
  bool accept_dbg_prefix = true;
  enum class stall : std::uint8_t {
    none,
    after_accept,   // accept and never read nor write
    in_handshake,   // TLS: read the ClientHello and never answer it
  } stall_mode = stall::none;
  std::size_t max_head = 64 * 1024;  // a longer request head is answered 431 and closed
  // When set, a connection whose first four bytes are "MPTg" (a stream
  // client's, neither HTTP nor a TLS hello) is not served here: a duplicate
  // of its socket, nothing read from it yet, goes to this function, which
  // owns it from then on.
  std::function<void(int fd)> take_stream{};
};

class http_server {
 public:
  using handler = std::function<http_response(const http_request_seen&)>;

  http_server(http_server_options options, handler on_request);
  ~http_server();  // stops: closes the listener and every connection, joins every thread
  http_server(const http_server&) = delete;
  http_server& operator=(const http_server&) = delete;

  bool ok() const;             // listening
  std::uint16_t port() const;
  void set_handler(handler on_request);

  int connections() const;     // accepted so far
  int open_connections() const;
  std::vector<http_request_seen> requests() const;  // every complete request so far, in arrival order
  // Waits (real time) until at least `n` requests arrived; false after `timeout_ms`.
  bool wait_for_requests(std::size_t n, int timeout_ms) const;
  // Waits until at least `n` connections were accepted.
  bool wait_for_connections(int n, int timeout_ms) const;
  // Everything each connection received, raw (TLS records undecoded), by connection number - 1.
  std::vector<std::string> raw_received() const;
  // False once connection `connection` (1-based) is closed by either side;
  // a handler that holds its answer uses it to notice that the peer went.
  bool connection_open(int connection) const;

  void stop();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace testdevice
