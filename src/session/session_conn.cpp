// The supervisor of one login: route finding, connecting, the one-second tick
// with its time-outs, reconnects, and every status code the caller sees.
#include <cstring>

#include "platform/platform.h"
#include "protocol/protocol.h"
#include "runtime/runtime.h"
#include "session/conn_http.h"
#include "session/conn_media.h"
#include "session/session.h"

namespace kavro {

namespace {
// Runs a login as a small state machine of three flags, probing_, connecting_ and lost_, each with
// its own seconds counter that on_tick raises. start() begins route finding, on_success() copies
// the found route into record_ and connects through session_conn_impl, and a login report clears
// connecting_. Failures go through on_fail() and LoginStatusFunc() into on_closed(), which starts
// the loss wait that leads on_tick() to a reconnect or a new route search. stop() sets stopped_,
// and the handlers test it first, so late reports end quietly.
constexpr std::uint32_t kNoMode = 0x7FFFFFFF;
constexpr std::uint32_t kRouteTimeoutTicks = 15;    // the 16th tick ends route finding
constexpr std::uint32_t kConnectTimeoutTicks = 15;  // and connecting with its login
constexpr std::uint32_t kLossWaitTicks = 5;
constexpr std::uint32_t kReconnectsPerRoute = 5;
}  // namespace

// Layout, little-endian: the block's own size 136 at offset 0, the port at 4, the three vpg values
// at 8, 10 and 12, and zeros up to the end. The other mode reports in this class fill in just the
// size, so a reader finds port 0 there.
std::array<std::uint8_t, 136> make_route_mode_info(std::uint32_t port, const std::array<std::uint16_t, 3>& vpg) {
  std::array<std::uint8_t, 136> b{};
  store_le32(b.data(), 136);
  store_le32(b.data() + 4, port);
  for (int i = 0; i < 3; ++i) store_le16(b.data() + 8 + 2 * i, vpg[static_cast<std::size_t>(i)]);
  return b;
}

// The window message and the callback are independent, so a record with both set gets both. The
// message carries the code and user value but not `data`; a caller that needs the data must use
// status_callback_ex, which takes precedence over the plain callback.
void deliver_status(const device_login_record& record, std::uint32_t code, const void* data) {
  if (record.hwnd != 0)
    platform::post_message(reinterpret_cast<void*>(static_cast<std::uintptr_t>(record.hwnd)), record.window_message,
                           code, static_cast<std::intptr_t>(record.user_value));
  if (record.status_callback_ex) {
    record.status_callback_ex(code, data, static_cast<std::uintptr_t>(record.user_value));
  } else if (record.status_callback) {
    record.status_callback(code, static_cast<std::uintptr_t>(record.user_value));
  }
}

// ---------------------------------------------------------------------------
// Holder of the control connection
// ---------------------------------------------------------------------------

session_conn_impl::session_conn_impl(session_conn* session, boost::asio::io_context& io) : session_(session), io_(io) {
  if (gEnableHttpStatus) log_print(log_info, mod_http_cli, "===[ip:null, this:%p]: create session_conn_impl\n", this);
}

session_conn_impl::~session_conn_impl() {
  if (gEnableHttpStatus) log_print(log_info, mod_http_cli, "===[ip:null, this:%p]: destroy session_conn_impl\n", this);
}

void session_conn_impl::connect() {
  if (record.protocol == "https" || record.protocol == "http") {
    // A connection left running would still report to this supervisor.
    if (http_) http_->stop();
    http_ = std::make_shared<conn_http_or_https>(session_, io_, record.protocol == "https");
    http_->start(record);
    return;
  }
  // Any other protocol name starts nothing; connecting_ is already set by then, so such an attempt
  // ends with the connect time-out in on_tick().
  if (record.protocol == "media") {
    media_ = std::make_shared<conn_media>(session_, io_);
    media_->start(record);
  }
}

// Each connection is stopped before its pointer is dropped, because resetting a shared_ptr ends
// the object only when nobody else holds it. The record stays, so connect() can be called again
// with the same route.
void session_conn_impl::close() {
  if (media_) {
    media_->stop();
    media_.reset();
  }
  if (http_) {
    http_->stop();
    http_.reset();
  }
}

// ---------------------------------------------------------------------------
// Supervisor
// ---------------------------------------------------------------------------

session_conn::session_conn(device_connection* owner, boost::asio::io_context& io, std::string options_json,
                           device_login_record record)
    : owner_(owner), io_(io), options_json_(std::move(options_json)), record_(std::move(record)), tick_timer_(io) {
  if (gEnableHttpStatus) log_print(log_info, mod_http_cli, "===[ip:null, this:%p]: create session_conn\n", this);
}

session_conn::~session_conn() {
  if (gEnableHttpStatus) log_print(log_info, mod_http_cli, "===[ip:null, this:%p]: destroy session_conn\n", this);
}

void session_conn::arm_tick() {
  // The handler owns a reference, so the supervisor lives until its pending tick has run or been
  // dropped. This also means arm_tick() needs an object already held by a shared_ptr.
  auto handler = [self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->stopped_) return;
    self->on_tick();
  };
  // While nothing is being found, connected or waited for, every tick only
  // counts nothing and arms the next: such ticks are not woken at all (a site
  // of thousands of logged-in devices would wake one for each every second).
  // The tick keeps its phase, and whatever starts one of the three wakes it.
  if (!probing_ && !connecting_ && !lost_ && probe_seconds_ <= kRouteTimeoutTicks &&
      connect_seconds_ <= kConnectTimeoutTicks)
    tick_timer_.park(std::move(handler));
  else
    tick_timer_.async_wait_tick(std::move(handler));
}

void session_conn::wake_tick() { tick_timer_.unpark(); }

void session_conn::start() {
  // After stop() the owner is null, so a stopped supervisor cannot be started again.
  if (owner_ == nullptr || !owner_->login_wanted()) return;
  // Set before arm_tick(), which would otherwise park the timer and leave the route search without
  // a time-out.
  probing_ = 1;
  probe_seconds_ = 0;
  arm_tick();
  impl_ = std::make_shared<session_conn_impl>(this, io_);
  // The route finder gets a weak pointer: it is owned here, and a strong one back would keep both
  // alive for good.
  p2p_ = std::make_shared<session_p2p>(weak_from_this(), options_json_, io_, owner_, record_.label);
  p2p_->start_check_protocol();
}

// stopped_ is set first, so anything the connection or the route finder reports while being closed
// below returns at once and neither reaches the caller nor starts a loss wait.
void session_conn::stop() {
  stopped_ = 1;
  owner_ = nullptr;
  route_found_ = 0;
  if (impl_) {
    impl_->close();
    impl_.reset();
  }
  if (p2p_) {
    p2p_->stop();
    p2p_.reset();
  }
  // A failing cancel must not throw out of the io thread: the pending tick
  // sees `stopped_` and ends on its own.
  try {
    tick_timer_.cancel();
  } catch (const boost::system::system_error& e) {
    log_print(log_warn, mod_important, "%s session_conn: tick cancel failed: %s\n", record_.label.c_str(), e.what());
  }
}

void session_conn::on_fail(const std::string& text) {
  if (stopped_) return;
  if (gEnableLoginStatus)
    log_write("%s session_conn:on_fail, msg:%s\n", record_.label.c_str(), text.empty() ? "empty" : text.c_str());
  LoginStatusFunc(2, {}, text.c_str(), nullptr);
}

void session_conn::on_tick() {
  if (stopped_) return;
  if (probing_) ++probe_seconds_;
  if (connecting_) ++connect_seconds_;
  if (lost_) ++lost_seconds_;

  // The counter goes back to 0 before the failure is reported, otherwise the next tick would
  // report it again. on_fail() then starts the loss wait, so with auto_reconnect a new search
  // begins five ticks after the time-out.
  if (probe_seconds_ > kRouteTimeoutTicks) {
    probing_ = 0;
    probe_seconds_ = 0;
    route_found_ = 0;
    if (p2p_) p2p_->stop();
    if (!stopped_) on_fail("p2p_time_out");
  }
  if (connect_seconds_ > kConnectTimeoutTicks) {
    // connecting_ must be 0 before on_fail(), since on_closed() starts the loss wait only when no
    // attempt is running.
    connecting_ = 0;
    connect_seconds_ = 0;
    lost_ = 0;
    lost_seconds_ = 0;
    if (impl_) impl_->close();
    if (!stopped_) on_fail("conn_time_out");
  }
  if (lost_ && lost_seconds_ >= kLossWaitTicks) {
    connecting_ = 0;
    connect_seconds_ = 0;
    lost_ = 0;
    lost_seconds_ = 0;
    if (impl_) impl_->close();
    // Without auto_reconnect the login stays closed: the flags are cleared, and arm_tick() parks
    // the timer.
    if (record_.auto_reconnect) {
      // With the count at 0, on_success() makes it 1 for the first attempt. Retries then run at
      // counts 1 to 5 and leave it at 6, where this test fails and the route is given up.
      if (route_found_ && reconnect_count_ <= kReconnectsPerRoute) {
        login_state_ = 0;
        ++reconnect_count_;
        connecting_ = 1;
        connect_seconds_ = 0;
        if (impl_) impl_->connect();
      } else if (route_found_) {
        // Giving up the route clears route_found_ first, so the loss wait that on_fail() starts
        // ends in the last branch below, which searches for a new route.
        reconnect_count_ = 0;
        probing_ = 0;
        probe_seconds_ = 0;
        route_found_ = 0;
        if (p2p_) p2p_->stop();
        if (!stopped_) on_fail("connect 5 times failed, restart p2p");
      } else {
        if (p2p_) p2p_->stop();
        login_state_ = 0;
        probing_ = 1;
        probe_seconds_ = 0;
        if (p2p_) p2p_->start_check_protocol();
      }
    }
  }
  // The reports above run caller callbacks directly, and one of them may have stopped the
  // supervisor.
  if (!stopped_) arm_tick();
}

void session_conn::on_success(const std::string& text, const route_record& route, bool support) {
  if (stopped_) return;
  // A route has to name a concrete protocol, because session_conn_impl::connect() chooses the
  // connection class by it; "auto" would match none.
  if (route.address.empty() || route.port == 0 || route.protocol.empty() || route.protocol == "auto") {
    on_fail("on_success parameter error");
    return;
  }
  if (gEnableLoginStatus)
    log_write("%s session_conn:on_success, msg:%s, protocol:%s\n", record_.label.c_str(),
              text.empty() ? "empty" : text.c_str(), route.protocol.c_str());
  log_print(log_info, mod_important, "[%s ch:%d this:%p] check protocol success, protocol:%s\n",
            record_.label.c_str(), 0, static_cast<void*>(owner_), route.protocol.c_str());
  probing_ = 0;
  probe_seconds_ = 0;
  ++reconnect_count_;
  connecting_ = 1;
  connect_seconds_ = 0;
  wake_tick();
  route_found_ = 1;
  // A login made without a port keeps 0 even when the route brings a device port.
  if (record_.port != 0 && route.device_port != 0) record_.port = route.device_port;
  record_.connect_address = route.address;
  record_.connect_port = route.port;
  record_.protocol = route.protocol;
  if (owner_ == nullptr || !impl_) return;
  if (route.via_tunnel) {
    const auto info = make_route_mode_info(route.port, route.vpg);
    switch (route.mode) {
      case 0: deliver(121, info.data()); break;
      case 1: deliver(122, info.data()); break;
      case 2: deliver(127, info.data()); break;
      default: deliver(157, nullptr); break;
    }
    // Marks the mode as told, so that the login report does not repeat it.
    route_mode_reported_ = 1;
    route_mode_ = route.mode;
  } else {
    deliver(156, nullptr);
  }
  if (record_.stop_at_cgi && support) record_.stopped_at_cgi = 1;
  impl_->close();
  // The holder keeps its own copy, which on_tick() reuses for reconnects without coming back here.
  // A later change of record_ reaches a reconnect only if it is carried over, as the login value
  // is after a login.
  device_login_record copy = record_;
  impl_->record = std::move(copy);
  impl_->connect();
}

void session_conn::deliver(std::uint32_t code, const void* data) {
  if (host_stopped()) return;
  deliver_status(record_, code, data);
}

// A close during a connection attempt starts no loss wait; the running connect time-out takes care
// of it. Otherwise the wait begins at 0 and the timer is woken, since a logged-in session has it
// parked. Clearing route_mode_reported_ lets the next login tell its route mode again.
void session_conn::on_closed() {
  route_mode_reported_ = 0;
  login_state_ = 2;
  if (!connecting_) {
    if (!route_found_) {
      probing_ = 0;
      probe_seconds_ = 0;
      if (p2p_) p2p_->stop();
    }
    lost_ = 1;
    lost_seconds_ = 0;
    wake_tick();
  }
  record_.cookie.clear();
  record_.csrf_token.clear();
  device_info_json_.clear();
  if (owner_) owner_->set_login_state(0, record_);
}

void session_conn::LoginStatusFunc(std::uint32_t code, const boost::system::error_code& error, const char* text,
                                   const void* data) {
  if (stopped_) return;
  if (gEnableLoginStatus)
    log_write("%s session_conn:LoginStatusFunc, code:%d, ec:%s, msg:%s\n", record_.label.c_str(),
              static_cast<int>(code), error.message().c_str(), text && *text ? text : "empty");
  // The state is changed before the code is delivered, so a caller asking from within its callback
  // already sees the closed login; copy_dev_info() then returns 0.
  if (code == 2 || code == 3) {
    log_print(log_info, mod_important, "[%s ch:%d this:%p] conn close\n", record_.label.c_str(), 0,
              static_cast<void*>(owner_));
    on_closed();
  }
  deliver(code, data);
}

void session_conn::report_route_mode_at_login() {
  if (route_mode_reported_) return;
  if (route_mode_ <= 2) {
    std::array<std::uint8_t, 136> info{};
    store_le32(info.data(), 136);
    deliver(route_mode_ == 0 ? 121 : route_mode_ == 1 ? 122 : 127, info.data());
  } else {
    deliver(157, nullptr);
  }
  route_mode_reported_ = 1;
}

void session_conn::LoginStatusFunc(const std::uint8_t* device_info, std::uint32_t length, std::uint32_t encoding) {
  if (stopped_) return;
  if (gEnableLoginStatus) log_write("%s session_conn:LoginStatusFunc, code:%d\n", record_.label.c_str(), 101);
  log_print(log_info, mod_important, "[%s ch:%d this:%p] login success\n", record_.label.c_str(), 0,
            static_cast<void*>(owner_));
  // The route mode is delivered before 101, and the login state is set in between, so
  // copy_dev_info() works from within the 101 callback.
  report_route_mode_at_login();
  login_state_ = 1;
  connecting_ = 0;
  connect_seconds_ = 0;
  // A missing, empty or oversized block is ignored and the one stored before stays in place.
  if (device_info != nullptr && length >= 1 && length <= device_info_.size()) {
    std::memcpy(device_info_.data(), device_info, length);
    device_info_length_ = length;
  }
  // A block shorter than the field leaves the login value as it was.
  if (device_info_length_ >= 164) record_.login_value = load_le32(device_info_.data() + 160);
  record_.login_encoding = encoding;
  record_.secure_mode = encoding == 1 ? 2 : 0;
  if (owner_) owner_->set_login_state(1, record_);
  if (impl_) impl_->record.login_value = record_.login_value;
  deliver(101, nullptr);
}

// kNoMode differs from the modes 0 to 2, so the first of these for a new connection counts as a
// change. Adding the same connection again replaces its entry and so forgets its last mode.
void session_conn::add_p2p_port(const void* connection, std::uint16_t local_port) {
  // Control connections report from the io thread, where the map lives.
  p2p_ports_[connection] = {local_port, kNoMode, 1};
}

// Moves the message to the io context, where p2p_ports_ is used; the captured reference keeps the
// supervisor alive until then.
void session_conn::post_qx_p2p_msg(std::uint16_t local_port, std::uint32_t mode) {
  boost::asio::post(io_, [self = shared_from_this(), local_port, mode] { self->on_qx_p2p_msg(local_port, mode); });
}

void session_conn::on_qx_p2p_msg(std::uint16_t local_port, std::uint32_t mode) {
  if (stopped_) return;
  static constexpr const char* kModeText[] = {"p2p", "relay", "lan"};
  for (auto& [connection, entry] : p2p_ports_) {
    if (entry.local_port != local_port || entry.last_mode == mode) continue;
    // The mode is noted even when the report is withheld, so a repeat of the same mode is not
    // reported later. A change from 0 to 1 delivers 122, while a mode of 7 delivers 157 without
    // data.
    entry.last_mode = mode;
    if (!entry.report || login_state_ == 2) continue;
    const char* text = mode <= 2 ? kModeText[mode] : "unknown";
    if (mode <= 2) {
      std::array<std::uint8_t, 136> info{};
      store_le32(info.data(), 136);
      deliver(mode == 0 ? 121 : mode == 1 ? 122 : 127, info.data());
    } else {
      deliver(157, nullptr);
    }
    route_mode_ = mode;
    route_mode_reported_ = 1;
    if (gEnableLoginStatus) log_write("%s session_conn:on_qx_p2p_msg, mode:%s\n", record_.label.c_str(), text);
  }
}

// Returns the number of bytes copied, 0 when not logged in. A shorter buffer gets the beginning of
// the block: with `length` 100 and a larger block, 100 bytes are copied and 100 is returned.
std::uint32_t session_conn::copy_dev_info(void* buffer, std::uint32_t length) const {
  if (stopped_ || login_state_ != 1 || device_info_length_ == 0) return 0;
  const std::uint32_t n = std::min(length, device_info_length_);
  std::memcpy(buffer, device_info_.data(), n);
  return n;
}

}  // namespace kavro
