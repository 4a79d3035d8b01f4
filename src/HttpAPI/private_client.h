// One TCP connection of a qx::http_client, plain or under TLS, and the
// exchanges on it: connect to the client's endpoints, the P2P debug message,
// the TLS handshake, the request, the answer, one Authorization retry after a
// 401, then either idle for the next request or closed. Reports only through
// its client's post_fail and post_done; everything runs on the client's io thread.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HttpAPI/http_client.h"

namespace qx {

// An answer's head may be at most 8 KiB and its body at most 8 MiB: device
// answers are small JSON texts, and a larger one is a broken or hostile peer.
inline constexpr std::uint32_t kResponseHeadLimit = 8 * 1024;
inline constexpr std::uint64_t kResponseBodyLimit = 8 * 1024 * 1024;

template <class Body>
class private_client : public std::enable_shared_from_this<private_client<Body>> {
 public:
  using owner_type = http_client<Body>;

  private_client(std::shared_ptr<owner_type> owner, http_post_request&& request, bool is_post);
  ~private_client();
  private_client(const private_client&) = delete;
  private_client& operator=(const private_client&) = delete;

  // Keeps the connection alive until close(), although the client refers to
  // it only weakly. Called once, right after construction.
  void hold_until_closed();
  // Connects to the client's endpoints; the exchange then runs by itself
  // until it is delivered or failed.
  void connect();
  // Sends another request on the open, idle connection. Its header set is
  // built afresh, so it gets its own 401 retry.
  void send_request(std::string target, std::string body);
  // Ends the connection; later steps deliver nothing. Idempotent.
  void close();

  bool https() const { return https_; }
  // A connect, handshake, write or read is outstanding.
  bool busy() const { return step_pending_ || write_pending_; }

 private:
  using tcp_stream = boost::beast::tcp_stream;
  using tls_stream = boost::beast::ssl_stream<tcp_stream>;
  using error_code = boost::system::error_code;

  tcp_stream& tcp() { return boost::beast::get_lowest_layer(*stream_); }
  void set_timeout(std::int32_t seconds);
  void on_connect(const error_code& ec);
  void on_dbg_msg_written(const error_code& ec);
  void after_connect();
  void on_handshake(const error_code& ec);
  void write_request();
  void on_write(const error_code& ec);
  void on_read(const error_code& ec);
  // True when the connection is to close after this answer.
  bool on_response(const error_code& read_result);
  bool build_auth_header(const std::string& challenge);
  void fail(http_err code, const error_code& detail);
  void shutdown();

  boost::asio::io_context& io_;
  std::shared_ptr<owner_type> owner_;
  std::string target_, body_;
  bool https_;
  bool is_post_;
  std::string dbg_msg_;
  std::vector<std::uint8_t> dbg_frame_;
  int connects_ = 0;
  std::unique_ptr<tls_stream> stream_;  // a fresh one for every connect: a TLS stream is good for one session
  boost::beast::flat_buffer buffer_;
  boost::beast::http::request<Body> request_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;
  std::string auth_value_;  // the Authorization of the current request's retry; empty until its 401
  bool step_pending_ = false;
  bool write_pending_ = false;
  bool closed_ = false;
  bool tls_up_ = false;
  boost::asio::steady_timer hold_;
  const error_code zero_error_{};
  std::int32_t connect_timeout_s_;
  std::int32_t request_timeout_s_;
};

}  // namespace qx
