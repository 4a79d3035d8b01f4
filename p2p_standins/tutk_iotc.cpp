// Stand-in for the connection layer of the TUTK SDK (IOTCAPIs): the device
// online check, the session information record and the process-wide options.
// The tunnel-agent stand-in (P2PTunnelAPIs) links this library and tells it
// which device each of its sessions is connected to, so that the session
// check answers for the right device.
#include "standin_common.h"

namespace {

using standin::control;

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kInvalidSession = -21;
constexpr std::int32_t kBadArgument = -100;

constexpr std::uint32_t kSessionInfoSize = 156;
// Written into the session information so a test can tell it was filled.
constexpr std::uint32_t kIotcVersion = 0x01020304;
constexpr std::uint8_t kNatType = 3;

struct session_info {
  std::string device_id;
  std::uint16_t device_port = 0;
};

std::mutex g_mutex;
std::map<std::int32_t, session_info> g_sessions;

std::string text_or_null(const char* s) { return s == nullptr ? "(null)" : s; }

std::optional<std::int32_t> begin(const control& c, const char* function, const std::string& args) {
  standin::trace(c, std::string(function) + (args.empty() ? "" : " ") + args);
  if (const auto ms = c.delay_ms(function); ms > 0) {
    static standin::waiter waits;
    waits.wait(ms);
  }
  if (const auto code = c.fail_code(function)) return static_cast<std::int32_t>(*code);
  return std::nullopt;
}

}  // namespace

// For P2PTunnelAPIs only.
STANDIN_EXPORT void standin_iotc_session_open(std::int32_t session, const char* device_id) {
  std::lock_guard lock(g_mutex);
  g_sessions[session] = {device_id == nullptr ? "" : device_id, 0};
}
STANDIN_EXPORT void standin_iotc_session_port(std::int32_t session, std::uint16_t device_port) {
  std::lock_guard lock(g_mutex);
  if (const auto it = g_sessions.find(session); it != g_sessions.end()) it->second.device_port = device_port;
}
STANDIN_EXPORT void standin_iotc_session_close(std::int32_t session) {
  std::lock_guard lock(g_mutex);
  g_sessions.erase(session);
}

// Session information record, at least 156 bytes, size at 0 set by the
// caller: u8 mode at 4, remote address at 27, u16 remote port at 74, u32 IOTC
// version at 84, three u16 VPG values at 88, NAT types at 95 (local) and 96
// (remote).
STANDIN_EXPORT std::int32_t IOTC_Session_Check_Ex(std::int32_t session, void* info) {
  const auto c = control::load();
  if (const auto r = begin(c, "IOTC_Session_Check_Ex", std::to_string(session))) return *r;
  if (info == nullptr) return kBadArgument;
  auto* p = static_cast<std::uint8_t*>(info);
  if (standin::load_le32(p) < kSessionInfoSize) return kBadArgument;
  session_info s;
  {
    std::lock_guard lock(g_mutex);
    const auto it = g_sessions.find(session);
    if (it == g_sessions.end()) return kInvalidSession;
    s = it->second;
  }
  p[4] = c.mode(s.device_id).value_or(0);
  static constexpr char kAddress[] = "127.0.0.1";
  std::memcpy(p + 27, kAddress, sizeof kAddress);
  standin::store_le16(p + 74, s.device_port);
  standin::store_le32(p + 84, kIotcVersion);
  const auto vpg = c.vpg(s.device_id).value_or(std::vector<std::uint16_t>{0, 0, 0});
  for (int i = 0; i < 3; ++i) standin::store_le16(p + 88 + 2 * i, vpg[static_cast<std::size_t>(i)]);
  p[95] = kNatType;
  p[96] = kNatType;
  return kOk;
}

// Returns 0 and sets *result to 0 (online) or 1 (offline); `online <id> <ret>
// [<result>]` gives both values.
STANDIN_EXPORT std::int32_t IOTC_Check_Device_OnlineEx(const char* device_id, std::int32_t reserved,
                                                       std::int32_t* result, std::int32_t timeout_ms,
                                                       std::int32_t* reserved_out) {
  const auto c = control::load();
  if (const auto r = begin(c, "IOTC_Check_Device_OnlineEx",
                           text_or_null(device_id) + " " + std::to_string(reserved) + " " + std::to_string(timeout_ms))) {
    return *r;
  }
  if (device_id == nullptr || result == nullptr) return kBadArgument;
  if (reserved_out != nullptr) *reserved_out = 0;
  if (const auto on = c.online(device_id)) {
    const auto ret = on->empty() ? 0 : standin::parse_int((*on)[0]).value_or(0);
    *result = static_cast<std::int32_t>(on->size() > 1 ? standin::parse_int((*on)[1]).value_or(0) : 0);
    return static_cast<std::int32_t>(ret);
  }
  *result = c.known(device_id) ? 0 : 1;
  return kOk;
}

STANDIN_EXPORT std::int32_t TUTK_SDK_Set_Region(std::int32_t region) {
  const auto c = control::load();
  if (const auto r = begin(c, "TUTK_SDK_Set_Region", std::to_string(region))) return *r;
  return kOk;
}

// Option record: four bytes.
STANDIN_EXPORT std::int32_t IOTC_Set_Connection_Option(const void* option) {
  const auto c = control::load();
  std::string args = "(null)";
  if (option != nullptr) {
    const auto* p = static_cast<const std::uint8_t*>(option);
    args = std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]) + " " + std::to_string(p[3]);
  }
  if (const auto r = begin(c, "IOTC_Set_Connection_Option", args)) return *r;
  return option == nullptr ? kBadArgument : kOk;
}

STANDIN_EXPORT std::int32_t IOTC_Setup_P2PConnection_Timeout(std::int32_t timeout) {
  const auto c = control::load();
  if (const auto r = begin(c, "IOTC_Setup_P2PConnection_Timeout", std::to_string(timeout))) return *r;
  return kOk;
}

STANDIN_EXPORT std::int32_t IOTC_Set_Log_Path(const char* path, std::int32_t max_size) {
  const auto c = control::load();
  if (const auto r = begin(c, "IOTC_Set_Log_Path", text_or_null(path) + " " + std::to_string(max_size))) return *r;
  return kOk;
}
