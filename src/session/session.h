// The connection handle and the sessions behind it: the supervisor of one
// login and the holder of its control connection. Route finding lives in
// route/, the P2P tunnels in p2p/.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <chrono>
#include <vector>

#include "kavro.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "runtime/tick_timer.h"
#include "session/login_record.h"
#include "session/route/route.h"
#include "session/status_receiver.h"

namespace kavro {

class session_conn;
class conn_media;
struct P2PPortResult;
struct P2PStatusEvent;
class conn_http_or_https;
class session_p2p;
class CPreviewSession;

// The live-preview sessions of one connection. The lock is taken before any
// session's own locks and held by a stop while it waits for a worker, so no
// worker ever takes it.
struct preview_registry {
  platform::critical_section lock{1500};
  std::vector<CPreviewSession*> sessions;
  std::uint32_t handle_count = 0;  // preview handles handed out and not yet stopped
};

// ---------------------------------------------------------------------------
// The connection handle
// ---------------------------------------------------------------------------

class device_connection final : public login_credentials {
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
  // The stop of a host that stops the connection from inside one of its
  // callbacks, on an io thread, where it cannot wait: from now on nothing more
  // reaches the host, and once the running callback has returned the session
  // is stopped and the object deleted on the connection's io thread.
  void stop_deferred();
  bool muted() const { return muted_.load(); }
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
  std::uint8_t get_secure_mode() const override {
    std::lock_guard<std::mutex> g(mutex_);
    return secure_mode_;
  }
  void set_secure_mode(std::uint8_t mode) {
    std::lock_guard<std::mutex> g(mutex_);
    secure_mode_ = mode;
  }
  const std::string& user_name() const override { return user_name_; }
  const std::string& password() const override { return password_; }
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
  // The caller's status callbacks of the current login, read under the mutex.
  void status_callbacks(KavroStatusCallbackEx& extended, KavroStatusCallback& simple) const {
    std::lock_guard<std::mutex> g(mutex_);
    extended = record_.status_callback_ex;
    simple = record_.status_callback;
  }
  preview_registry& previews() { return previews_; }
  std::uint32_t auto_reconnect_value() const { return auto_reconnect_; }
  void set_auto_reconnect_value(std::uint32_t v) { auto_reconnect_ = v; }

  // A P2P login (a device id) whose login type names no second text (no ID
  // server): large messages over its tunnel go out in small pieces.
  bool p2p_without_second_text() const {
    std::lock_guard<std::mutex> g(mutex_);
    return !device_id_.empty() && server_address_.empty();
  }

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
  std::atomic<bool> muted_{false};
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
  preview_registry previews_;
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
  bool is_stopped() const override { return stopped_ != 0 || host_stopped(); }
  std::uint32_t login_state() const override { return login_state_; }

  // The device-information block of the last login; 0 when not logged in.
  std::uint32_t copy_dev_info(void* buffer, std::uint32_t length) const;
  const device_login_record& record() const { return record_; }
  // The holder of the live control connection, or null.
  session_conn_impl* impl() const { return impl_.get(); }

 private:
  void arm_tick();
  // Arms the parked tick again once something is to be counted.
  void wake_tick();
  void on_tick();
  // True once the host stopped the connection from one of its callbacks: the
  // session still runs until the stop arrives, but reports nothing more.
  bool host_stopped() const { return owner_ != nullptr && owner_->muted(); }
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
  // One of the many ticks of the context, woken together (runtime/tick_timer.h),
  // parked while it has nothing to count.
  tick_timer tick_timer_;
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
