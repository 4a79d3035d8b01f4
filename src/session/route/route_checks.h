// The probes and checks of route finding: short-lived probe sessions that each
// report one outcome to their owner, the CGI port probe, the ID-server and DDNS
// checks, and the parsers of what they read.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/route/route.h"

namespace kavro {

// The names of the probe targets in the probe sessions' log lines.
const char* check_target_name(std::uint32_t target);

// ---------------------------------------------------------------------------
// Probe sessions: one question, one answer, one report to the owner
// ---------------------------------------------------------------------------

// Owner kinds of probe sessions.
inline constexpr std::uint32_t kProbeOwnerCgi = 1, kProbeOwnerDdns = 2, kProbeOwnerId = 3;
// Probe targets (names by check_target_name).
inline constexpr std::uint32_t kTargetCgi = 5, kTargetDdns = 6, kTargetId = 7, kTargetMedia = 8,
                               kTargetTalmora = 9, kTargetLoginRange = 10;
// A text answer of the TCP probe longer than this is no answer from the
// services it talks to, and is reported as a read failure.
inline constexpr std::size_t kProbeTextLimit = 64 * 1024;
inline constexpr std::size_t kMediaProbeAnswer = 2048;

// Sees every probe outcome as it is handed over, before (and whether or not)
// an owner takes it. The owners keep no outcome texts, so this is where tests
// read them. Null: none.
using probe_outcome_hook = void (*)(std::uint32_t target, const boost::system::error_code& error,
                                    std::uint32_t status, std::string_view text);
void set_probe_outcome_hook(probe_outcome_hook hook);

// Hands one probe outcome to its owner by owner kind; nothing when the owner is gone.
void dispatch_probe_result(const std::weak_ptr<void>& owner, std::uint32_t owner_kind, std::uint32_t target,
                           const void* session, const boost::asio::ip::tcp::endpoint& peer,
                           const boost::system::error_code& error, std::uint32_t status, const char* text,
                           std::size_t length);

// The framed P2P debug message for a probe target, or empty.
std::vector<std::uint8_t> make_p2p_dbg_msg(bool send, std::uint32_t target);

class session_simple_tcp : public std::enable_shared_from_this<session_simple_tcp> {
 public:
  session_simple_tcp(std::weak_ptr<void> owner, boost::asio::io_context& io, std::uint32_t owner_kind,
                     std::uint32_t target, bool send_dbg_msg = false);
  ~session_simple_tcp();
  void start(const std::string& host, std::uint32_t port, std::vector<std::uint8_t> request);
  void close();

 private:
  void set_deadline(std::chrono::nanoseconds d);
  void on_deadline();
  void on_resolved(const boost::system::error_code& ec, boost::asio::ip::tcp::resolver::results_type results);
  void on_connected(const boost::system::error_code& ec, const boost::asio::ip::tcp::endpoint& ep);
  void write_request();
  void on_request_written(const boost::system::error_code& ec);
  void on_read(const boost::system::error_code& ec);
  void report(const boost::system::error_code& ec, std::uint32_t status, const char* text, std::size_t length);

  std::weak_ptr<void> owner_;
  [[maybe_unused]] boost::asio::io_context& io_;
  std::uint32_t log_module_ = 11;
  std::uint32_t owner_kind_, target_;
  std::uint8_t send_dbg_msg_, stopped_ = 0, reported_ = 0;
  std::vector<std::uint8_t> dbg_msg_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer deadline_;
  std::uint8_t deadline_armed_ = 0;
  std::vector<std::uint8_t> request_;
  std::string answer_;
  boost::asio::ip::tcp::endpoint peer_;
};

class session_simple_http : public std::enable_shared_from_this<session_simple_http> {
 public:
  session_simple_http(std::weak_ptr<void> owner, boost::asio::io_context& io, std::uint32_t owner_kind,
                      std::uint32_t target, bool send_dbg_msg = false);
  void start(const std::string& host, std::uint32_t port, const char* path);
  void close();

 private:
  void on_resolved(const boost::system::error_code& ec, boost::asio::ip::tcp::resolver::results_type results);
  void on_connected(const boost::system::error_code& ec, const boost::asio::ip::tcp::endpoint& ep);
  void write_request();
  void on_read(const boost::system::error_code& ec);
  void report(const boost::system::error_code& ec, std::uint32_t status, const char* text, std::size_t length);

  std::weak_ptr<void> owner_;
  [[maybe_unused]] boost::asio::io_context& io_;
  [[maybe_unused]] std::uint32_t log_module_ = 11;
  std::uint32_t owner_kind_, target_;
  std::uint8_t send_dbg_msg_, stopped_ = 0, reported_ = 0;
  std::vector<std::uint8_t> dbg_msg_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::beast::tcp_stream conn_;
  boost::beast::flat_buffer read_buffer_;
  boost::beast::http::request<boost::beast::http::string_body> request_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  boost::asio::ip::tcp::endpoint peer_;
};

class session_simple_https : public std::enable_shared_from_this<session_simple_https> {
 public:
  session_simple_https(std::weak_ptr<void> owner, boost::asio::io_context& io, std::uint32_t owner_kind,
                       std::uint32_t target, bool send_dbg_msg);
  ~session_simple_https();
  void start(const std::string& host, std::uint32_t port, const char* path);
  void close();

 private:
  void on_resolved(const boost::system::error_code& ec, boost::asio::ip::tcp::resolver::results_type results);
  void on_connected(const boost::system::error_code& ec, const boost::asio::ip::tcp::endpoint& ep);
  void handshake();
  void report(const boost::system::error_code& ec, std::uint32_t status, const char* text, std::size_t length);

  std::weak_ptr<void> owner_;
  [[maybe_unused]] boost::asio::io_context& io_;
  std::uint32_t log_module_ = 11;
  std::uint32_t owner_kind_, target_;
  std::uint8_t send_dbg_msg_, stopped_ = 0, reported_ = 0;
  std::vector<std::uint8_t> dbg_msg_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::beast::ssl_stream<boost::beast::tcp_stream> conn_;
  boost::beast::flat_buffer read_buffer_;
  boost::beast::http::request<boost::beast::http::empty_body> request_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  boost::asio::ip::tcp::endpoint peer_;
};

// Reads a port value the way devices and name services write it: leading
// blanks, then decimal digits up to the first other byte. 0 when there is no
// digit or the number is not a port (above 65535), so a wrapped or overflowed
// value never becomes a port.
std::uint32_t read_port_text(std::string_view text);

// The "<port>NNNN</port>" element of a CGI answer: nullopt without the
// element, 0 when it holds no usable port.
std::optional<std::uint32_t> cgi_port_element(std::string_view text);
// Whether an "/API/Login/Range" answer names "http_api_version" in its "data"
// member; `decided` is false when the answer is no JSON object or "data" is
// missing or null, which decides nothing.
bool has_http_api_version(std::string_view text, bool& decided);

// ---------------------------------------------------------------------------
// CGI port probe: which protocol the device speaks at an address
// ---------------------------------------------------------------------------

class check_cgi : public std::enable_shared_from_this<check_cgi> {
 public:
  check_cgi(session_p2p* owner, boost::asio::io_context& io);
  ~check_cgi();
  void start(bool send_dbg_msg, bool from_id_server, bool check_api_version, const std::string& host,
             std::uint32_t http_port, std::uint32_t media_port, std::uint32_t oem_type, bool new_cgi_first);
  void on_cgi_answer(const void* session, std::uint32_t target, const boost::system::error_code& error,
                     std::uint32_t status, std::string_view text);
  void stop();

 private:
  void start_media_probe();
  void start_cgi(std::shared_ptr<session_simple_http>& http, std::shared_ptr<session_simple_https>& https,
                 const char* path);
  void arm_delay(void (check_cgi::*then)());
  void after_new_cgi_delay();
  void report(std::uint32_t port, std::uint8_t port_from_answer, std::uint32_t result, const std::string& protocol);
  void close_probes();

  session_p2p* owner_;
  boost::asio::io_context& io_;
  std::uint32_t log_module_ = 11;
  std::uint8_t stopped_ = 0;
  std::string host_;
  std::uint32_t http_port_ = 0, media_port_ = 0, oem_type_ = 0;
  std::uint8_t send_dbg_msg_ = 0, from_id_server_ = 0, check_api_version_ = 0, new_cgi_first_ = 0;
  boost::asio::steady_timer delay_timer_;
  std::uint8_t delay_armed_ = 0;
  std::shared_ptr<session_simple_http> cgi_http_;
  std::shared_ptr<session_simple_https> cgi_https_;
  std::shared_ptr<session_simple_http> new_cgi_http_;
  std::shared_ptr<session_simple_https> new_cgi_https_;
  std::shared_ptr<session_simple_tcp> media_probe_;
  std::array<std::uint32_t, 4> not_found_marks_{};
  std::shared_ptr<session_simple_http> range_http_;
  std::shared_ptr<session_simple_https> range_https_;
};

// ---------------------------------------------------------------------------
// ID-server and DDNS checks: a device name turned into an address
// ---------------------------------------------------------------------------

// What an ID server said about a device; empty texts and 0 ports are missing.
struct id_server_answer {
  std::string local_address, remote_address;
  std::uint32_t http_port = 0, media_port = 0;
};
// The text lines of the TCP form ("IP: ", "WEB_PORT: ", "STREAM_PORT: ").
id_server_answer parse_id_lines(std::string_view text);
// The tagged values of the HTTP form ("<LocalIP>", "<HttpPort>", ...).
id_server_answer parse_id_tags(std::string_view text);
// The host of an "http://" redirect in a DDNS answer, or empty.
std::string ddns_redirect_host(std::string_view text);

class check_id : public std::enable_shared_from_this<check_id> {
 public:
  check_id(session_p2p* owner, boost::asio::io_context& io);
  ~check_id();
  void start(const std::string& server, std::uint32_t port, const std::string& request);
  void on_answer(const void* session, std::string_view text);
  void on_candidate_result(int candidate, const boost::system::error_code& error);
  void test_candidates();
  void stop();

 private:
  void test(int candidate);
  void hand_over(const std::string& address);
  void drop_probes();

  session_p2p* owner_;
  boost::asio::io_context& io_;
  std::uint32_t log_module_ = 11;
  std::uint8_t stopped_ = 0;
  std::string local_address_, remote_address_;
  std::uint16_t http_port_ = 0, media_port_ = 0;
  std::shared_ptr<session_simple_http> http_probe_;
  std::shared_ptr<session_simple_tcp> tcp_probe_;
  boost::asio::steady_timer candidate_timer_;
  std::uint8_t candidate_armed_ = 0;
  boost::asio::ip::tcp::socket local_socket_, remote_socket_;
};

class check_ddns : public std::enable_shared_from_this<check_ddns> {
 public:
  check_ddns(session_p2p* owner, boost::asio::io_context& io);
  ~check_ddns();
  void start(const std::string& name, const char* path, std::uint32_t port);
  void on_answer(const boost::asio::ip::tcp::endpoint& peer, std::uint32_t status, std::string_view text);
  void stop();

 private:
  session_p2p* owner_;
  boost::asio::io_context& io_;
  std::uint32_t log_module_ = 11;
  std::uint8_t stopped_ = 0;
  std::uint32_t port_ = 0;
  std::shared_ptr<session_simple_http> http_probe_;
};

}  // namespace kavro
