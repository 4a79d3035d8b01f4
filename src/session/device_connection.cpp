// The object behind a connection handle.
#include <json/json.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>

#include "runtime/runtime.h"
#include "session/conn_media.h"
#include "session/login_options.h"
#include "session/session.h"

namespace kavro {

namespace {

// Constructing a std::string from a null pointer is undefined, so a text the caller left out
// becomes an empty one here.
std::string text(const char* p) { return p ? std::string(p) : std::string(); }

// Copies a text without its NUL, cut to one character less than the field.
void put_text(char* field, std::size_t field_size, const std::string& value) {
  // Only the text's own bytes are written: for a 64-byte field a 70-character value is cut to 63
  // bytes and a 5-character one writes 5, leaving the rest of the field as the caller had it.
  std::memcpy(field, value.data(), std::min(value.size(), field_size - 1));
}

}  // namespace

// The io_context is picked once and kept, so the session is created, used and stopped on the same
// one.
device_connection::device_connection() : io_(&io_pool_instance().pick()) {}

device_connection::~device_connection() = default;

int device_connection::login(const KavroLoginParam& param_in, bool reset) {
  KavroLoginParam param = param_in;
  // The record holds bare pointers into the caller's memory, so the texts are copied for later
  // logins. A reset login leaves the copies alone and takes address, user and password from them.
  if (!reset) {
    param_ = param_in;
    kept_address_ = text(param.address);
    kept_user_ = text(param.user_name);
    kept_password_ = text(param.password);
    kept_second_ = text(param.second_address);
    kept_terminal_ = text(param.remote_terminal_info);
    kept_uid_ = text(param.register_uid);
    kept_json_ = text(param.extra_json);
  }
  label_ = log_label(kept_address_, param.port);
  // Both checks come before any session or login state changes, so a refused call returns 0 and
  // leaves a running session as it was; the kept texts and the label are already replaced by then.
  if (check_login_param(param) != login_refusal::none) return 0;
  const auto options = login_options_json(param, label_);
  if (!options) return 0;

  login_type_ = param.login_type;
  if (login_type_ == 0) {
    connect_host_ = kept_address_;
    device_id_.clear();
  } else {
    // For every type but 0 the address counts as a device id, so it is kept apart from the host to
    // connect to, which becomes the loopback address.
    device_id_ = kept_address_;
    connect_host_ = "127.0.0.1";
  }
  server_address_ = ddns_id_server_addr(param);
  user_name_ = kept_user_;
  password_ = kept_password_;
  auto_reconnect_ = param.auto_reconnect;

  log_print(log_info, mod_important,
            reset ? "[%s ch:%d this:%p] call login by reset\n" : "[%s ch:%d this:%p] user call login\n",
            label_.c_str(), 0, static_cast<void*>(this));
  {
    // The old login is wiped and the new record filled under one lock, so no other holder of
    // mutex_ sees the new record with the old login flag. The event is reset before the session
    // starts, or a waiter could take the previous login's signal for this one.
    std::lock_guard<std::mutex> g(mutex_);
    logged_in_ = 0;
    login_event_.reset();
    secure_mode_ = 0;
    fill_login_record(param, label_, record_);
  }
  // Must be set before create_session can run, which gives up when it finds 0.
  login_wanted_ = 1;
  auto run = [this, json = *options]() mutable { create_session(std::move(json)); };
  // On the io thread the session starts before login returns; from any other thread it is only
  // queued. A result of 1 therefore means accepted, not logged in.
  if (io_->get_executor().running_in_this_thread()) {
    run();
  } else {
    boost::asio::post(*io_, std::move(run));
  }
  return 1;
}

// The pointers stored in param_ came from the caller, so each text is pointed at its kept copy.
// The result is usable only while this object lives and until a login without reset replaces the
// copies.
KavroLoginParam device_connection::reset_param() {
  KavroLoginParam p = param_;
  p.address = kept_address_.c_str();
  p.user_name = kept_user_.c_str();
  p.password = kept_password_.c_str();
  p.second_address = kept_second_.empty() ? nullptr : kept_second_.c_str();
  p.remote_terminal_info = kept_terminal_.c_str();
  p.register_uid = kept_uid_.c_str();
  p.extra_json = kept_json_.c_str();
  return p;
}

void device_connection::create_session(std::string options_json) {
  // A logout can come between the queueing in login and this call; without the check a session
  // would start after it.
  if (!login_wanted_) return;
  if (session_) {
    session_->stop();
    session_.reset();
  }
  device_login_record copy;
  {
    // The session gets its own copy, taken under the lock, so it never reads record_ while another
    // thread changes it.
    std::lock_guard<std::mutex> g(mutex_);
    copy = record_;
  }
  session_ = std::make_shared<session_conn>(this, *io_, std::move(options_json), std::move(copy));
  session_->start();
}

void device_connection::stop_session() {
  if (session_) {
    session_->stop();
    session_.reset();
  }
}

void device_connection::logout(bool by_reset) {
  log_print(log_info, mod_important,
            by_reset ? "[%s ch:%d this:%p] call logout by reset\n" : "[%s ch:%d this:%p] user call logout\n",
            label_.c_str(), 0, static_cast<void*>(this));
  // Cleared before the session is stopped, so a create_session still in the queue does nothing
  // when its turn comes.
  login_wanted_ = 0;
  auto_reconnect_ = 0;
  {
    std::lock_guard<std::mutex> g(mutex_);
    logged_in_ = 0;
  }
  run_on_io_thread(*io_, [this] { stop_session(); });
  device_login_record record;
  {
    std::lock_guard<std::mutex> g(mutex_);
    record_.cookie.clear();
    record_.csrf_token.clear();
    record = record_;
  }
  // The callback runs from a local copy with mutex_ released, so it can call methods that take the
  // mutex without blocking on itself. The extended callback takes precedence; a logout by the user
  // reports nothing here.
  if (by_reset) {
    if (record.status_callback_ex) {
      record.status_callback_ex(4, nullptr, static_cast<std::uintptr_t>(record.user_value));
    } else if (record.status_callback) {
      record.status_callback(4, static_cast<std::uintptr_t>(record.user_value));
    }
  }
}

void device_connection::stop_deferred() {
  log_print(log_info, mod_important, "[%s ch:%d this:%p] user call logout from a callback\n", label_.c_str(), 0,
            static_cast<void*>(this));
  muted_ = true;
  login_wanted_ = 0;
  auto_reconnect_ = 0;
  {
    std::lock_guard<std::mutex> g(mutex_);
    logged_in_ = 0;
  }
  // Posting never runs the handler inside this call, so the callback that led here can return
  // before the object is deleted. The object must have been created with new, and the caller must
  // not use it afterwards.
  boost::asio::post(*io_, [this] {
    stop_session();
    delete this;
  });
}

int device_connection::get_dev_info(void* buffer, std::uint32_t length) {
  if (!logged_in_ || buffer == nullptr || length == 0) return 0;
  std::uint32_t copied = 0;
  // The lambda writes to a local and to the caller's buffer, so this depends on run_on_io_thread
  // returning only after it has run.
  run_on_io_thread(*io_, [&] {
    if (session_) copied = session_->copy_dev_info(buffer, length);
  });
  return copied > 0 ? 1 : 0;
}

int device_connection::get_http_dev_info(KavroHttpDevInfo* info) {
  std::lock_guard<std::mutex> g(mutex_);
  if (info == nullptr || record_.connect_address.empty() || record_.connect_port == 0) return 0;
  // device_id_ is empty after a login of type 0, and the host then serves as the id.
  put_text(info->device_id, sizeof info->device_id, device_id_.empty() ? connect_host_ : device_id_);
  put_text(info->connect_address, sizeof info->connect_address, record_.connect_address);
  info->connect_port = record_.connect_port;
  info->is_https = record_.protocol == "https" ? 1 : 0;
  info->password_enc = record_.password_enc;
  info->support_recover_password = record_.support_recover_password;
  info->use_recover_password = record_.use_recover_password;
  put_text(info->csrf_token, sizeof info->csrf_token, record_.csrf_token);
  put_text(info->cookie, sizeof info->cookie, record_.cookie);
  put_text(info->default_username, sizeof info->default_username, record_.default_username);
  info->port = record_.port;
  put_text(info->protocol, sizeof info->protocol, record_.protocol);
  info->channel_num = record_.channel_num;
  info->analog_channel_num = record_.analog_channel_num;
  info->activation_pwd = record_.activation_pwd;
  info->syn_activation_pwd_enable = record_.syn_activation_pwd_enable;
  info->bHas_default_connect_pwd = record_.bHas_default_connect_pwd;
  return 1;
}

bool device_connection::channel_list_json(const std::uint32_t mask[8], std::string& out) {
  std::lock_guard<std::mutex> g(mutex_);
  // Names come from the device: the JSON writer quotes and escapes them.
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  for (std::size_t ch = 0; ch < 256; ++ch) {
    // Eight words of 32 bits cover 256 channels: channel 37 is bit 5 of mask[1].
    if (!((mask[ch / 32] >> (ch % 32)) & 1u)) continue;
    // One selected channel without a name fails the whole call, and `out` then keeps the names
    // appended before it.
    if (channel_names_[ch].empty()) return false;
    if (!out.empty()) out += ',';
    out += Json::writeString(w, Json::Value(channel_names_[ch]));
  }
  return true;
}

void device_connection::set_login_state(std::uint32_t state, const device_login_record& record) {
  std::lock_guard<std::mutex> g(mutex_);
  // States 1 and 2 both store the session's record, but only state 1 counts as logged in; every
  // other state clears the flag and the event.
  if (state == 1 || state == 2) {
    record_ = record;
    secure_mode_ = record.secure_mode;
  }
  if (state == 1) {
    logged_in_ = 1;
    login_event_.set();
  } else {
    logged_in_ = 0;
    login_event_.reset();
  }
}

// Call this on the io thread only: session_ is replaced and released there, so the pointer must
// not be kept beyond the running handler.
conn_media* device_connection::media_on_io() const {
  if (!session_) return nullptr;
  session_conn_impl* impl = session_->impl();
  return impl != nullptr ? impl->media() : nullptr;
}

void device_connection::sync_request_on_io(std::shared_ptr<std::promise<std::uint32_t>> promise, const void* record,
                                           std::uint32_t main, std::uint32_t kind, std::uint32_t extra) {
  if (conn_media* media = media_on_io()) {
    // Only the low 16 bits of `extra` go on: 0x12345 arrives as 0x2345.
    media->send_request(std::move(promise), record, main, kind, static_cast<std::uint16_t>(extra));
    return;
  }
  // With no session or media the promise is answered here, or sync_request would wait forever.
  promise->set_value(0);
}

std::uint32_t device_connection::sync_request(const void* record, std::uint32_t main, std::uint32_t kind,
                                              std::uint32_t extra) {
  if (!logged_in_) return 0;
  auto promise = std::make_shared<std::promise<std::uint32_t>>();
  auto future = promise->get_future();
  run_on_io_thread(*io_, [this, promise, record, main, kind, extra]() mutable {
    sync_request_on_io(std::move(promise), record, main, kind, extra);
  });
  try {
    return future.get();
  } catch (const std::exception&) {
    // The promise was given up without a value.
    return 0;
  }
}

void device_connection::stop_async_query_on_io(std::uint32_t seq, const void* stop_block) {
  if (conn_media* media = media_on_io()) media->stop_query(seq, static_cast<const std::uint8_t*>(stop_block));
}

// stop_block travels as a bare pointer and must stay valid until the io thread has used it.
void device_connection::stop_async_query(std::uint32_t seq, const void* stop_block) {
  run_on_io_thread(*io_, [this, seq, stop_block] { stop_async_query_on_io(seq, stop_block); });
}

void device_connection::set_channel_names(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> g(mutex_);
  // Entries past the end of the list are emptied: after four names, channels 4 and up have none
  // and channel_list_json refuses them. Surplus names are dropped.
  for (std::size_t i = 0; i < channel_names_.size(); ++i) channel_names_[i] = i < names.size() ? names[i] : "";
}

}  // namespace kavro
