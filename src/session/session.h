// The connection handle and the sessions behind it: the supervisor of one
// login, the holder of its control connection and the route finder.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <chrono>
#include <vector>

#include "kavro.h"
#include "platform/platform.h"
#include "session/login_record.h"
#include "session/status_receiver.h"

namespace kavro {

class session_conn;
class conn_media;
struct P2PPortResult;
struct P2PStatusEvent;
class conn_http_or_https;
class session_p2p;

// ---------------------------------------------------------------------------
// The connection handle
// ---------------------------------------------------------------------------

class device_connection {
 public:
  device_connection();
  ~device_connection();
  device_connection(const device_connection&) = delete;
  device_connection& operator=(const device_connection&) = delete;

  // Takes the caller's connect record (already widened to 384 bytes) and starts
  // a login on the io thread. 0 when the record cannot start one.
  int login(const KavroLoginParam& param, bool reset);
  // Ends the login: the session is stopped on the io thread before this returns.
  void logout(bool by_reset);
  // The connect record kept for a reset login, its texts pointed at the kept strings.
  KavroLoginParam reset_param();

  int get_dev_info(void* buffer, std::uint32_t length);
  int get_http_dev_info(KavroHttpDevInfo* info);
  // Channel names as a JSON list of texts for a 256-bit channel mask; false when
  // a selected channel has no name.
  bool channel_list_json(const std::uint32_t mask[8], std::string& out);

  // A device request of `kind` with the caller's record, from any host thread:
  // blocks until the control connection settles it. 0 when not logged in over
  // the private protocol.
  std::uint32_t sync_request(const void* record, std::uint32_t main, std::uint32_t kind, std::uint32_t extra);
  // Drops the asynchronous query of `seq` without a last delivery and, with a
  // stop block, sends its stop message; waits for the io thread.
  void stop_async_query(std::uint32_t seq, const void* stop_block);

  // Called by the supervisor on the io thread.
  void set_login_state(std::uint32_t state, const device_login_record& record);
  void set_channel_names(const std::vector<std::string>& names);

  // HTTP-API logins: the session values a stream-key fetch needs, copied in
  // one step under the mutex.
  void get_http_session(std::string& cookie, std::string& csrf_token, std::string& address, std::uint32_t& port,
                        std::uint8_t& https, std::uint8_t& enable_encryption, std::uint32_t& login_type) const;
  // Hands an event-check text to the live HTTP-API connection, on the io
  // thread: -1 without a session, 0 otherwise (also when nothing was stored).
  int set_event_check(const char* text);

  // Read by the feature jobs' protocol connections.
  std::uint8_t get_secure_mode() const {
    std::lock_guard<std::mutex> g(mutex_);
    return secure_mode_;
  }
  void set_secure_mode(std::uint8_t mode) {
    std::lock_guard<std::mutex> g(mutex_);
    secure_mode_ = mode;
  }
  const std::string& user_name() const { return user_name_; }
  const std::string& password() const { return password_; }
  void set_credentials(std::string user, std::string password) {
    user_name_ = std::move(user);
    password_ = std::move(password);
  }

  bool logged_in() const { return logged_in_.load(); }
  platform::event& login_event() { return login_event_; }
  bool login_wanted() const { return login_wanted_.load(); }
  boost::asio::io_context& io() { return *io_; }
  const std::string& label() const { return label_; }
  // The supervisor of the current login, or null; read it on the io thread.
  std::shared_ptr<session_conn> session_on_io() const { return session_; }
  device_login_record record_copy() const {
    std::lock_guard<std::mutex> g(mutex_);
    return record_;
  }
  std::uint32_t auto_reconnect_value() const { return auto_reconnect_; }
  void set_auto_reconnect_value(std::uint32_t v) { auto_reconnect_ = v; }

 private:
  void create_session(std::string options_json);
  void stop_session();
  conn_media* media_on_io() const;
  void sync_request_on_io(std::shared_ptr<std::promise<std::uint32_t>> promise, const void* record,
                          std::uint32_t main, std::uint32_t kind, std::uint32_t extra);
  void stop_async_query_on_io(std::uint32_t seq, const void* stop_block);

  mutable std::mutex mutex_;
  std::uint8_t secure_mode_ = 0;
  std::atomic<std::uint8_t> logged_in_{0};
  platform::event login_event_{true, false};
  device_login_record record_;
  std::atomic<std::uint8_t> login_wanted_{0};
  boost::asio::io_context* io_;
  std::shared_ptr<session_conn> session_;

  std::string connect_host_, device_id_, user_name_, password_, server_address_;
  std::uint32_t login_type_ = 0;
  std::uint32_t auto_reconnect_ = 0;
  KavroLoginParam param_{};
  // Copies of the connect record's texts, for a reset login.
  std::string kept_address_, kept_user_, kept_password_, kept_second_, kept_terminal_, kept_uid_, kept_json_;
  std::string label_;
  std::array<std::string, 256> channel_names_;
};

// ---------------------------------------------------------------------------
// What route finding hands the supervisor
// ---------------------------------------------------------------------------

struct route_record {
  std::uint16_t mode = 0;  // 0 p2p, 1 relay, 2 lan
  std::array<std::uint16_t, 3> vpg{};
  std::string address;
  std::uint32_t port = 0;
  std::string protocol;
  std::uint32_t device_port = 0;
  std::uint8_t via_tunnel = 0;
};

// The names of the probe targets in the probe sessions' log lines.
const char* check_target_name(std::uint32_t target);

// The 136-byte block handed with the route-mode codes 121, 122 and 127.
std::array<std::uint8_t, 136> make_route_mode_info(std::uint32_t port, const std::array<std::uint16_t, 3>& vpg);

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
  boost::asio::io_context& io_;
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
  boost::asio::io_context& io_;
  std::uint32_t log_module_ = 11;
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
  boost::asio::io_context& io_;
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

// ---------------------------------------------------------------------------
// Route finder
// ---------------------------------------------------------------------------

class session_p2p : public std::enable_shared_from_this<session_p2p> {
 public:
  session_p2p(std::weak_ptr<session_conn> owner, std::string options_json, boost::asio::io_context& io,
              device_connection* handle, std::string label);
  ~session_p2p();

  int parse_conn_params();
  void start_check_protocol();
  void stop();
  void start_check_cgi(const std::string& address, std::uint32_t port, std::uint32_t media_port);
  void handle_cgi_callback(const std::string& address, std::uint32_t port, std::uint8_t port_from_answer,
                           std::uint32_t result, std::string protocol, std::uint8_t probed);
  void notify_fail(const std::string& text);
  void notify_success(const std::string& text, const std::string& address, std::uint32_t port, bool support);

  void start_check_id(bool over_tcp, const std::string& request, const std::string& server);
  void start_p2p_tunnel();
  void stop_p2p_tunnel();
  // An address found by a tunnel (result set) or by a check (result null).
  void handle_ip_callback(const std::string& address, std::uint32_t port, std::uint32_t media_port,
                          const P2PPortResult* result);
  // The tunnel's callbacks, on the tunnel's threads: they only post to the io thread.
  static void on_tunnel_port(std::uint16_t local_port, const P2PPortResult* result);
  static void on_tunnel_status(std::int32_t zero, const P2PStatusEvent* event);
  void set_event_for_p2p_callback(std::uint16_t local_port, const P2PPortResult& result);
  std::int32_t tunnel_conn_id() const { return conn_id_; }
  bool is_stopped() const { return stopped_ != 0; }
  bool parsed() const { return parsed_ != 0; }
  bool tunnel_started() const { return tunnel_started_ != 0; }
  bool id_checked() const { return id_checked_ != 0; }

 private:
  std::weak_ptr<session_conn> owner_;
  std::string options_json_;
  boost::asio::io_context& io_;
  // Read by the tunnel callbacks on their own threads.
  std::atomic<std::uint8_t> stopped_{0};
  device_connection* handle_;
  std::string label_;
  std::string address_;
  std::uint32_t port_ = 0;
  std::string p2p_type_, protocol_;
  std::uint8_t has_real_protocol_ = 0;
  std::uint32_t oem_type_ = 0, login_type_ = 0;
  std::string server_address_;
  std::uint8_t alone_ = 0, parsed_ = 0, version_check_ = 0, new_cgi_check_ = 0;
  std::string log_dev_;
  std::uint8_t id_checked_ = 0, tunnel_started_ = 0, qx_agent_ = 0;
  std::uint32_t protocol_kind_ = 2;
  std::int32_t conn_id_ = 0;
  // The context of the live tunnel request. A stopped request never calls
  // back, so the finder keeps it and frees it once the request is stopped.
  std::unique_ptr<std::weak_ptr<session_p2p>> tunnel_context_;
  std::shared_ptr<check_id> id_check_;
  std::shared_ptr<check_ddns> ddns_check_;
  std::shared_ptr<check_cgi> cgi_check_;
  route_record route_;
};

// ---------------------------------------------------------------------------
// Supervisor
// ---------------------------------------------------------------------------

class session_conn_impl : public std::enable_shared_from_this<session_conn_impl> {
 public:
  session_conn_impl(session_conn* session, boost::asio::io_context& io);
  ~session_conn_impl();
  void connect();
  void close();
  // The private-protocol control connection, or null.
  conn_media* media() const { return media_.get(); }
  // The HTTP-API control connection, or null.
  conn_http_or_https* http() const { return http_.get(); }
  device_login_record record;

 private:
  session_conn* session_;
  boost::asio::io_context& io_;
  std::shared_ptr<conn_media> media_;
  std::shared_ptr<conn_http_or_https> http_;
};

class session_conn : public std::enable_shared_from_this<session_conn>, public http_status_receiver {
 public:
  session_conn(device_connection* owner, boost::asio::io_context& io, std::string options_json,
               device_login_record record);
  ~session_conn() override;

  void start();
  void stop();
  void on_fail(const std::string& text);
  void on_success(const std::string& text, const route_record& route, bool support);

  // login_status_receiver
  void LoginStatusFunc(std::uint32_t code, const boost::system::error_code& error, const char* text,
                       const void* data) override;
  void LoginStatusFunc(const std::uint8_t* device_info, std::uint32_t length, std::uint32_t encoding) override;
  // http_status_receiver: one answer of an HTTP-API login stage, event check or heartbeat.
  bool LoginStatusFunc(std::uint32_t http_status, const char* body, std::size_t length, std::uint32_t stage,
                       const std::string& cookie, const std::string& csrf_token, bool& use_switch_path) override;
  void add_p2p_port(const void* connection, std::uint16_t local_port) override;
  // A route-mode change announced by the P2P agent for the mapping behind
  // `local_port`; any thread (posts to the io thread).
  void post_qx_p2p_msg(std::uint16_t local_port, std::uint32_t mode);
  void on_qx_p2p_msg(std::uint16_t local_port, std::uint32_t mode);
  bool is_stopped() const override { return stopped_ != 0; }
  std::uint32_t login_state() const override { return login_state_; }

  // The device-information block of the last login; 0 when not logged in.
  std::uint32_t copy_dev_info(void* buffer, std::uint32_t length) const;
  const device_login_record& record() const { return record_; }
  // The holder of the live control connection, or null.
  session_conn_impl* impl() const { return impl_.get(); }

 private:
  void arm_tick();
  void on_tick();
  void deliver(std::uint32_t code, const void* data);
  void report_route_mode_at_login();
  void on_closed();
  // HTTP-API answers that refuse the login, and the stages that succeed.
  void report_http_refusal(std::uint32_t code, const char* body, std::size_t length);
  bool on_login_range(const char* body, std::size_t length);
  bool on_device_info(const char* body, std::size_t length, bool& use_switch_path);
  bool on_channel_info(const char* body, std::size_t length);

  device_connection* owner_;
  std::uint8_t stopped_ = 0;
  boost::asio::io_context& io_;
  std::string options_json_;
  device_login_record record_;
  std::shared_ptr<session_p2p> p2p_;
  std::shared_ptr<session_conn_impl> impl_;
  std::uint32_t reconnect_count_ = 0;
  boost::asio::steady_timer tick_timer_;
  std::uint8_t probing_ = 0;
  std::uint32_t probe_seconds_ = 0;
  std::uint8_t connecting_ = 0;
  std::uint32_t connect_seconds_ = 0;
  std::uint8_t lost_ = 0;
  std::uint32_t lost_seconds_ = 0;
  std::uint8_t route_found_ = 0;
  std::uint32_t login_state_ = 0;
  std::array<std::uint8_t, 2048> device_info_{};
  std::uint32_t device_info_length_ = 0;
  // The HTTP-API device-information answer, until the channel-information stage has used it.
  std::string device_info_json_;
  struct p2p_port_entry {
    std::uint16_t local_port;
    std::uint32_t last_mode;
    std::uint8_t report;
  };
  std::map<const void*, p2p_port_entry> p2p_ports_;
  std::uint32_t route_mode_ = 0x7FFFFFFF;
  std::uint8_t route_mode_reported_ = 0;
};

// Delivers a status code to the caller as the login record names: window
// message first, then the extended or the simple status callback.
void deliver_status(const device_login_record& record, std::uint32_t code, const void* data);

}  // namespace kavro
