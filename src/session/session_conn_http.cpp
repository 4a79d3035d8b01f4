// The supervisor's side of an HTTP-API login: every answer of the login
// stages, event checks and heartbeats becomes status codes, stored session
// facts and caller callbacks.
#include <cstring>

#include "protocol/protocol.h"
#include "runtime/runtime.h"
#include "session/conn_http.h"
#include "session/session.h"

namespace kavro {

namespace {

// Turns each HTTP answer into a decision whether the connection goes on. LoginStatusFunc() is the
// entry: a status other than 200 becomes a refusal code, and a 200 is handed to the handler of its
// stage. The free functions parse the JSON bodies and fill the login record, while the members
// store the results and call back. The stages build on each other: the device information is kept
// as text until the channel answer completes the login, and its binary block later decides how
// event answers are labelled.
constexpr std::size_t kChannelNames = 256;
constexpr std::size_t kMacField = 36;

// A one-byte flag or number, sent by devices as either a boolean or an integer.
std::uint8_t byte_of(const Json::Value& d, const char* key) {
  // A boolean gives 0 or 1; a number keeps its low byte, so 257 would become 1.
  const Json::Value* m = json_read::member(d, key);
  if (m != nullptr && m->isBool()) return m->asBool() ? 1 : 0;
  return static_cast<std::uint8_t>(json_read::uint64(d, key));
}

}  // namespace

const char* login_stage_name(std::uint32_t stage, bool second) {
  switch (stage) {
    case 0: return "unknown";
    case 1: return "[conn] login_range";
    case 2: return second ? "[conn] login_second" : "[conn] login_first";
    case 3: return "[conn] device_info";
    case 4: return "[conn] channel_info";
    case 5: return "[conn] event_check";
    case 6: return "[conn] heart_beat";
    case 7: return "private_key";
    default: return "stage_unknown";
  }
}

// Only a 400 has its body examined: "black_ip" gives 162, while an unreadable body or an unlisted
// error_code gives 155. The status alone decides the others, for example 500 gives 105.
std::uint32_t http_refusal_code(std::uint32_t status, std::string_view body) {
  if (status == 401) return 104;
  if (status == 404) return 161;
  if (status != 400) return 105;
  Json::Value v;
  if (!json_read::parse(body, v)) return 155;
  struct row {
    const char* error_code;
    std::uint32_t code;
  };
  static constexpr row kErrors[] = {{"login_failed_or_block", 153}, {"verify_failed", 104}, {"have_login", 159},
                                    {"black_ip", 162},              {"device_reboot", 163}};
  const std::string e = json_read::text(v, "error_code");
  for (const auto& r : kErrors)
    if (e == r.error_code) return r.code;
  return 155;
}

// Three outcomes must be kept apart: not JSON (parsed false), JSON without a usable "data" object
// (has_data false), and full data. The record is changed only in the last case.
login_range_result read_login_range(std::string_view body, device_login_record& record) {
  login_range_result out;
  Json::Value v;
  if (!json_read::parse(body, v)) return out;
  out.parsed = true;
  const Json::Value* d = json_read::member(v, "data");
  // A "data" that is no object says as little as a missing one.
  if (d == nullptr || !d->isObject()) return out;
  out.has_data = true;
  record.password_enc = byte_of(*d, "password_enc");
  record.default_username = json_read::text(*d, "default_username");
  record.support_recover_password = byte_of(*d, "support_recover_password");
  record.use_recover_password = byte_of(*d, "use_recover_password");
  record.activation_pwd = byte_of(*d, "activation_pwd");
  record.syn_activation_pwd_enable = byte_of(*d, "syn_activation_pwd_enable");
  record.bHas_default_connect_pwd = byte_of(*d, "bHas_default_connect_pwd");
  const Json::Value* version = json_read::member(*d, "http_api_version");
  // An explicit null counts as a missing version.
  out.version_missing = version == nullptr || version->isNull();
  out.first_login = json_read::truthy(*d, "first_login_flag");
  return out;
}

// The answer is embedded as a string, not as nested JSON, so a reader has to parse
// login_range_info a second time. The "real_" values name the device as the caller gave it, and
// "ip" and "port" name the endpoint the route led to.
std::string login_range_info_json(const device_login_record& record, std::string_view body) {
  Json::Value info(Json::objectValue);
  info["real_ip_or_id"] = record.address;
  info["real_port"] = Json::UInt(record.port);
  info["protocol"] = record.protocol;
  info["ip"] = record.connect_address;
  info["port"] = Json::UInt(record.connect_port);
  info["is_https"] = record.protocol == "https";
  info["login_range_info"] = std::string(body);
  Json::Value root(Json::objectValue);
  root["info"] = info;
  return Json::writeString(Json::StreamWriterBuilder(), root);
}

// Lays the answer out at fixed offsets of a binary block, so that code reading device_info_ needs
// no JSON. False means the body was not JSON, and then neither the block nor the record is
// touched.
bool read_device_info(std::string_view body, std::array<std::uint8_t, kHttpDeviceInfoSize>& block,
                      device_login_record& record) {
  Json::Value v;
  if (!json_read::parse(body, v)) return false;
  block.fill(0);
  const Json::Value* d = json_read::member(v, "data");
  // Stands in for a missing "data", so the reads below need no null checks.
  const Json::Value none;
  const Json::Value& data = d ? *d : none;
  store_le64(block.data(), json_read::uint64(data, "dev_type"));
  const std::string mac = json_read::text(data, "mac_addr");
  // At most 36 bytes are copied. A 17-character text leaves 19 zero bytes behind it, but one of 36
  // or more fills the field without a terminator.
  std::memcpy(block.data() + 80, mac.data(), std::min(mac.size(), kMacField));
  // The block has one byte for each of these counts, so 300 channels would be stored as 44; the
  // record below keeps the full 32-bit number.
  block[166] = static_cast<std::uint8_t>(json_read::uint64(data, "channel_num"));
  block[245] = static_cast<std::uint8_t>(json_read::uint64(data, "analog_channel_num"));
  block[282] = static_cast<std::uint8_t>(json_read::uint64(data, "dev_play_backcap"));
  const Json::Value* backward = json_read::member(data, "support_backward_play");
  store_le32(block.data() + 500, backward && backward->isBool() && backward->asBool() ? 2u : 0u);
  store_le32(block.data() + 724, static_cast<std::uint32_t>(json_read::uint64(data, "sys_channel_num")));
  record.enable_encryption = byte_of(data, "enable_encryption");
  record.channel_num = static_cast<std::uint32_t>(json_read::uint64(data, "channel_num"));
  record.analog_channel_num = static_cast<std::uint32_t>(json_read::uint64(data, "analog_channel_num"));
  return true;
}

// nullopt means the body was not JSON and fails the stage; an empty list means there were no
// items, and the login still succeeds. At most 256 names are taken, in the order of the answer.
std::optional<std::vector<std::string>> read_channel_names(std::string_view body) {
  Json::Value v;
  if (!json_read::parse(body, v)) return std::nullopt;
  std::vector<std::string> names;
  const Json::Value* d = json_read::member(v, "data");
  const Json::Value* p = d ? json_read::member(*d, "channel_param") : nullptr;
  const Json::Value* items = p ? json_read::member(*p, "items") : nullptr;
  if (items == nullptr || !items->isArray()) return names;
  for (Json::ArrayIndex i = 0; i < items->size() && names.size() < kChannelNames; ++i)
    names.push_back(json_read::text((*items)[i], "channel"));
  return names;
}

// ---------------------------------------------------------------------------
// The supervisor's HTTP form
// ---------------------------------------------------------------------------

void session_conn::report_http_refusal(std::uint32_t code, const char* body, std::size_t length) {
  // The copy gives the body a terminating zero, which the callback needs because it gets a pointer
  // without a length. The pointer is valid only during the call, and an empty body is passed as
  // null.
  const std::string text(body ? body : "", body ? length : 0);
  LoginStatusFunc(code, {}, "http_msg", text.empty() ? nullptr : text.c_str());
}

bool session_conn::on_login_range(const char* body, std::size_t length) {
  const std::string_view b(body, length);
  const login_range_result r = read_login_range(b, record_);
  if (!r.parsed) return false;
  // An answer without data does not hold up the login; the following stages go on with the record
  // as it was.
  if (!r.has_data) return true;
  bool go_on = true;
  std::uint32_t code = 0;
  if (record_.http_api_version_check && r.version_missing) {
    code = 158;
    go_on = false;
  }
  // A device awaiting its first login overrides a missing version: when both apply, the caller
  // gets 154 and not 158. The data callback below is reached only when neither applies.
  if (r.first_login) {
    go_on = false;
    if (owner_) owner_->set_login_state(2, record_);
    code = 154;
  } else if (code == 0 && record_.data_callback && !b.empty() && !host_stopped()) {
    const std::string info = login_range_info_json(record_, b);
    record_.data_callback(65504, info.data(), static_cast<std::uint32_t>(info.size()),
                          static_cast<std::uintptr_t>(record_.user_value));
  }
  if (code != 0) report_http_refusal(code, body, length);
  return go_on;
}

// The answer is parsed into a local block first, so an unreadable one leaves the stored block
// alone. The text is kept for on_channel_info(), which hands both answers to the caller together.
bool session_conn::on_device_info(const char* body, std::size_t length, bool& use_switch_path) {
  std::array<std::uint8_t, kHttpDeviceInfoSize> block{};
  if (!read_device_info(std::string_view(body, length), block, record_)) return false;
  device_info_json_.assign(body, length);
  // device_info_ also serves private-protocol logins; clearing it removes whatever an earlier
  // block left beyond the HTTP size.
  device_info_.fill(0);
  std::memcpy(device_info_.data(), block.data(), block.size());
  device_info_length_ = kHttpDeviceInfoSize;
  use_switch_path = is_device_class7(load_le64(block.data()));
  return true;
}

// This stage completes the login. An unreadable answer returns before anything is changed, so
// connecting_ stays set and the connect time-out keeps counting.
bool session_conn::on_channel_info(const char* body, std::size_t length) {
  const std::string answer(body, length);
  const auto names = read_channel_names(answer);
  if (!names) return false;
  login_state_ = 1;
  connecting_ = 0;
  connect_seconds_ = 0;
  // The owner gets its state and channel names before the caller is called, so they are in place
  // during the callbacks below.
  if (owner_) {
    owner_->set_login_state(1, record_);
    owner_->set_channel_names(*names);
  }
  report_route_mode_at_login();
  if (record_.devinfo_callback && !host_stopped())
    record_.devinfo_callback(record_.protocol == "https" ? 152 : 151, device_info_json_.c_str(), answer.c_str(),
                             static_cast<std::uintptr_t>(record_.user_value));
  device_info_json_.clear();
  return true;
}

// True lets the connection go on, false ends it. The cookie and token matter only in stage 2, and
// use_switch_path is written only in stage 3.
bool session_conn::LoginStatusFunc(std::uint32_t http_status, const char* body, std::size_t length,
                                   std::uint32_t stage, const std::string& cookie, const std::string& csrf_token,
                                   bool& use_switch_path) {
  if (stopped_) return false;
  if (body == nullptr) length = 0;
  const bool second = stage == 2 && impl_ && impl_->http() && impl_->http()->auth_tried();
  const char* name = login_stage_name(stage, second);
  if (gEnableLoginStatus) {
    if (http_status == 200) {
      log_write("%s session_conn:LoginStatusFunc, http_code:%d, stage:%s\n", record_.label.c_str(), 200, name);
    } else {
      const std::string text(body ? body : "", length);
      log_write("%s session_conn:LoginStatusFunc, http_code:%d, stage:%s, body:%s\n", record_.label.c_str(),
                static_cast<int>(http_status), name, text.empty() ? "empty" : text.c_str());
    }
  }
  if (stage >= 1 && stage <= 4)
    log_print(log_info, mod_important, "[%s ch:%d this:%p] login http code:%d, stage:%s\n", record_.label.c_str(), 0,
              static_cast<void*>(owner_), static_cast<int>(http_status), name);

  // Other success statuses such as 204 count as refusals too.
  if (http_status != 200) {
    report_http_refusal(http_refusal_code(http_status, std::string_view(body ? body : "", length)), body, length);
    return false;
  }
  const char* b = body ? body : "";
  switch (stage) {
    case 1:
      return on_login_range(b, length);
    case 2:
      // Both are needed; a 200 with one of them missing does not count as a login, and nothing is
      // stored.
      if (cookie.empty() || csrf_token.empty()) return false;
      record_.cookie = cookie;
      record_.csrf_token = csrf_token;
      return true;
    case 3:
      return on_device_info(b, length, use_switch_path);
    case 4:
      return on_channel_info(b, length);
    case 5:
      if (record_.data_callback && !host_stopped()) {
        // The device type fills the first 8 bytes of the block, so a shorter block cannot be
        // classified and the event goes out as 65502.
        const bool class7 = device_info_length_ >= 8 && is_device_class7(load_le64(device_info_.data()));
        record_.data_callback(class7 ? 65503 : 65502, b, static_cast<std::uint32_t>(length),
                              static_cast<std::uintptr_t>(record_.user_value));
      }
      return true;
    default:
      return true;
  }
}

}  // namespace kavro
