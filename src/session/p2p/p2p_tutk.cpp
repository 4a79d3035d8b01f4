// The tunnel over the TUTK libraries: a free tunnel session per request,
// connected to the device id with the tunnel credentials, then one port
// mapping (after learning the media port through a temporary mapping to the
// device's port-50000 service when the request names no port).
#include <cstring>

#include "protocol/protocol.h"
#include "runtime/runtime.h"
#include "session/p2p/p2p_vendors.h"

namespace kavro {
namespace {

// Serves each request on a pool thread that takes a session, connects it, maps a port and reports
// the result, while the starting call returns with the id at once. The request table, under its
// lock, decides who cleans up: if the entry is still there when the worker finishes, session,
// mapping and port pass to it and StopMapping frees them later; if a stop has removed it, the
// worker frees them itself. Init must succeed before sessions are taken, and teardown clears the
// initialised flag before waiting for workers. The connected count rises when a worker starts and
// falls once its session is released.
constexpr std::int32_t kMaxTunnelSessions = 1024;
constexpr std::uint16_t kMediaPortService = 50000;
// Size of the session record in bytes; it is also written into the record's first four bytes
// before the library fills it.
constexpr std::size_t kSessionInfo = 156;
// P2PTunnelAgent_Abort: the session was already released.
constexpr std::int32_t kAbortAlreadyReleased = -30021;
// Byte positions in the configuration's p2p_server block, each read as an on/off switch by Init.
constexpr std::size_t kRegionOption = 265, kConnectTimeoutOption = 266;

// Both results mean the session is gone, so the connected count may drop. With any other result
// the count stays up.
bool abort_released(std::int32_t r) { return r == 0 || r == kAbortAlreadyReleased; }

}  // namespace

CTutkP2PTunnel::CTutkP2PTunnel() = default;

// Clearing the flag first makes workers that have not started yet skip the library and report port
// 0, which shortens the wait. The libraries are shut down here only when an app state was set;
// otherwise they stay loaded.
CTutkP2PTunnel::~CTutkP2PTunnel() {
  initialised_ = 0;
  work_.wait_idle();
  if (app_state_ != 0) {
    BackgroundDestroy(app_state_);
  } else {
    p2p_log("tutk: app call [~CTutkP2PTunnel], connected agent count:%ld\n", static_cast<long>(connected_.load()));
  }
}

// Credentials are set before Init and before the object is published, so no worker can connect
// with an empty block. A failed Init still yields the object; its requests then end with a report
// of port 0.
CTutkP2PTunnel* CTutkP2PTunnel::Instance() {
  return p2p_singleton<CTutkP2PTunnel>::get([](CTutkP2PTunnel& t) {
    const p2p_ini_settings s = read_p2p_ini_settings(ini_path());
    t.SetCredentials(s.tutk_user, s.tutk_password);
    t.Init(nullptr);
  });
}

void CTutkP2PTunnel::SetCredentials(const std::string& user, const std::string& password) {
  // The zero fill and the cap of 63 bytes leave a NUL at byte 63 and at byte 127, also for texts
  // that are too long. A shorter new text leaves nothing of the old one behind.
  credentials_.fill(0);
  std::memcpy(credentials_.data(), user.data(), std::min<std::size_t>(user.size(), 63));
  std::memcpy(credentials_.data() + 64, password.data(), std::min<std::size_t>(password.size(), 63));
}

// Only a call result of 0 counts as an answer, and then the device is either online (0) or offline
// (-15). A failed call returns -1 and translates its code: -18 gives status -4, while a code not
// in the table, such as -99, gives -1.
std::int32_t CTutkP2PTunnel::OnlineStatus(std::int32_t call_result, std::int32_t online_result,
                                          std::int32_t* status) {
  static constexpr struct {
    std::int32_t call, status;
  } kFailures[] = {{-58, -8}, {-18, -4}, {-12, -2}, {-10, -3}, {-8, -7}, {-7, -6}, {-6, -5}};
  if (call_result == 0) {
    *status = online_result == 0 ? 0 : -15;
    return 0;
  }
  *status = -1;
  for (const auto& f : kFailures)
    if (f.call == call_result) *status = f.status;
  return -1;
}

// May be called again after a failure: modules that did load are kept in their members and not
// loaded twice. Each failure returns 0 with the flag still clear, so workers stay out of the
// library.
std::int32_t CTutkP2PTunnel::Init(const char* module_file) {
  if (initialised_) return 1;
  const std::string folder =
      platform::folder_of(module_file ? std::string(module_file) : platform::library_path()) + "p2p/x64/TK/";
  const struct {
    void** module;
    const char* file;
    const char* failure;
  } kLibraries[] = {
      {&tunnel_module_, "P2PTunnelAPIs.so", "tutk: load P2PTunnelAPIs.dll failed, path:%s\n"},
      {&iotc_module_, "IOTCAPIs.so", "tutk: load IOTCAPIs.dll failed, path:%s\n"},
      {&rdt_module_, "RDTAPIs.so", "tutk: load RDTAPIs.dll failed, path:%s\n"},
  };
  for (const auto& lib : kLibraries) {
    const std::string path = folder + lib.file;
    // A module left from an earlier attempt is reused, which keeps one load per handle.
    if (*lib.module == nullptr) *lib.module = platform::load_library(path);
    if (*lib.module == nullptr) {
      if (gEnableP2PStatus) log_write(lib.failure, path.c_str());
      return 0;
    }
  }
  // Functions are gathered in a local set and copied to api_ only when the whole set was found, so
  // a library that lacks one name cannot leave api_ half filled.
  tutk_api a;
  resolve_p2p_function(iotc_module_, "IOTC_Session_Check_Ex", a.session_check_ex);
  resolve_p2p_function(tunnel_module_, "P2PTunnelAgentInitialize", a.initialize);
  resolve_p2p_function(tunnel_module_, "P2PTunnelAgentDeInitialize", a.deinitialize);
  resolve_p2p_function(tunnel_module_, "P2PTunnelAgent_Connect", a.connect);
  resolve_p2p_function(tunnel_module_, "P2PTunnelAgent_Disconnect", a.disconnect);
  resolve_p2p_function(tunnel_module_, "P2PTunnelAgent_PortMapping", a.port_mapping);
  resolve_p2p_function(tunnel_module_, "P2PTunnelAgent_StopPortMapping", a.stop_port_mapping);
  resolve_p2p_function(tunnel_module_, "P2PTunnelAgent_Connect_Stop", a.connect_stop);
  resolve_p2p_function(tunnel_module_, "P2PTunnelAgent_Abort", a.abort);
  resolve_p2p_function(tunnel_module_, "P2PTunnelAgent_GetFreeSession", a.get_free_session);
  resolve_p2p_function(tunnel_module_, "P2PTunnelAgent_Connect_Parallel", a.connect_parallel);
  resolve_p2p_function(tunnel_module_, "P2PTunnelAgent_Connect_Stop_Parallel", a.connect_stop_parallel);
  resolve_p2p_function(iotc_module_, "IOTC_Check_Device_OnlineEx", a.check_device_online_ex);
  resolve_p2p_function(iotc_module_, "TUTK_SDK_Set_Region", a.set_region);
  resolve_p2p_function(iotc_module_, "IOTC_Set_Connection_Option", a.set_connection_option);
  resolve_p2p_function(iotc_module_, "IOTC_Setup_P2PConnection_Timeout", a.setup_p2p_connection_timeout);
  resolve_p2p_function(tunnel_module_, "P2PTunnelAgent_Set_Log_Path", a.agent_set_log_path);
  resolve_p2p_function(iotc_module_, "IOTC_Set_Log_Path", a.iotc_set_log_path);
  resolve_p2p_function(rdt_module_, "RDT_Set_Log_Path", a.rdt_set_log_path);
  if (!a.session_check_ex || !a.initialize || !a.deinitialize || !a.connect || !a.disconnect || !a.port_mapping ||
      !a.stop_port_mapping || !a.connect_stop || !a.abort || !a.get_free_session || !a.connect_parallel ||
      !a.connect_stop_parallel || !a.check_device_online_ex || !a.set_region || !a.set_connection_option ||
      !a.setup_p2p_connection_timeout || !a.agent_set_log_path || !a.iotc_set_log_path || !a.rdt_set_log_path)
    return 0;
  api_ = a;

  const auto& cfg = sdk_config_instance();
  if (cfg.p2p_server[kRegionOption] != 0) api_.set_region(3);
  const std::int32_t r = api_.initialize(kMaxTunnelSessions);
  p2p_log("tutk: call [P2PTunnelAgentInitialize] result:%d(<0 means fail)\n", r);
  if (r < 0) {
    initialised_ = 0;
    return 0;
  }
  if (cfg.tutk_many_connection != 0) {
    const std::uint8_t option[4] = {1, 1, 0, 0};
    // A refusal of this option is only logged; the tunnel works on without it and Init still
    // succeeds.
    const std::int32_t o = api_.set_connection_option(option);
    p2p_log("tutk: call [IOTC_Set_Connection_Option] result:%d\n", o);
  }
  if (cfg.p2p_server[kConnectTimeoutOption] != 0) api_.setup_p2p_connection_timeout(0);
  // Set last, because workers test this flag before they call through api_.
  initialised_ = 1;
  return 1;
}

// Only closes the tunnel to new sessions. Live mappings, the loaded libraries and api_ stay as
// they are, so StopGetIPAndPort can still release what is open.
std::int32_t CTutkP2PTunnel::Uninit() {
  initialised_ = 0;
  p2p_log("tutk: app call [~CTutkP2PTunnel], connected agent count:%ld\n", static_cast<long>(connected_.load()));
  return 1;
}

// Does not test whether Init succeeded: the request is registered all the same, and its worker
// reports port 0. A return of 0 means that no report will follow.
std::int32_t CTutkP2PTunnel::StartGetIPAndPort(const P2PTunnelRequest* request) {
  if (request == nullptr) return 0;
  auto copy = copy_p2p_request(*request);
  const P2PTunnelEntry entry = p2p_entry_of(*copy);
  {
    std::lock_guard<platform::critical_section> g(table_lock_);
    // The entry must be in the table before the work is queued. A worker that ran first would find
    // no entry, take the request for a stopped one and send no report.
    table_[entry.conn_id] = entry;
  }
  // The lambda shares ownership of the copy, so the caller's request need not outlive this call.
  if (!work_.queue([this, copy] { GetPortFromIDTutk(*copy); })) {
    std::lock_guard<platform::critical_section> g(table_lock_);
    table_.erase(entry.conn_id);
    return 0;
  }
  p2p_log("tutk%s: app call [StartGetIPAndPort], id:%s, conn:%ld\n", p2p_tag(copy->alone_p2p), copy->device_id,
          static_cast<long>(copy->conn_id));
  return copy->conn_id;
}

// Runs on a pool thread in three stages: take a session and connect it, map a local port to the
// device port, then settle ownership under the table lock. Failures are not returned early; they
// leave session, mapping and local_port at their unset values, and the last stage works from
// those.
void CTutkP2PTunnel::GetPortFromIDTutk(const P2PRequestCopy& req) {
  const char* tag = p2p_tag(req.alone_p2p);
  const char* id = req.device_id;
  const long conn = req.conn_id;
  p2p_log("tutk%s: start [GetPortFromIDTutk] id:%s, init_success:%d, conn:%ld\n", tag, id, initialised_.load(),
          conn);
  // Counted even if no session is obtained. The matching decrement is at the end of this method
  // or, once the entry owns the session, in StopMapping.
  ++connected_;
  P2PPortResult result;
  result.context = req.context;
  result.conn_id = req.conn_id;
  // What the worker has taken, to hand to the entry or to give back.
  std::int32_t session = -1, mapping = -1;
  std::uint16_t local_port = 0;
  bool mapped = false;

  if (initialised_) {
    p2p_log("tutk%s: start call [P2PTunnelAgent_GetFreeSession] id:%s, conn:%ld\n", tag, id, conn);
    session = api_.get_free_session();
    p2p_log("tutk%s: end   call [P2PTunnelAgent_GetFreeSession] result:%d(<0 means fail), id:%s, conn:%ld\n", tag,
            session, id, conn);
    if (session < 0) session = -1;
  }
  if (session >= 0) {
    {
      std::lock_guard<platform::critical_section> g(table_lock_);
      const auto it = table_.find(req.conn_id);
      // Published before the connect starts, so that a stop arriving meanwhile knows which
      // session's connect to cut short.
      if (it != table_.end()) it->second.free_session = session;
    }
    std::int32_t error = 0;
    const std::int32_t r = api_.connect_parallel(id, session, credentials_.data(),
                                                 static_cast<std::int32_t>(credentials_.size()), &error);
    p2p_log("tutk%s: call [P2PTunnelAgent_Connect_Parallel] result:%d(<0 means fail), id:%s, session:%d, "
            "conn:%ld\n",
            tag, r, id, session, conn);
    if (r >= 0) {
      std::uint16_t device_port = req.device_port;
      if (device_port == 0) {
        // Without a mapping to the port-50000 service there is no media port:
        // going on with port 50000 would hand the session a port that leads to
        // the wrong service.
        const std::uint16_t query_port = PickLocalPort();
        const std::int32_t index = api_.port_mapping(session, query_port, kMediaPortService);
        p2p_log("tutk%s: call [P2PTunnelAgent_PortMapping] result:%d(<0 means fail), session:%d, id:%s, device "
                "port:%d, conn:%ld\n",
                tag, index, session, id, kMediaPortService, conn);
        // If the mapping or the query fails, device_port stays 0 and the block below is skipped,
        // so the request ends as failed.
        if (index >= 0) {
          device_port = QueryMediaPort(query_port);
          p2p_log("tutk%s: get media port from 50000, session:%d, id:%s, media port:%d, conn:%ld\n", tag, session,
                  id, device_port, conn);
          // Stopped while the port is still held, so that no other request
          // can pick the port and map it while this mapping still listens.
          api_.stop_port_mapping(index);
        }
        ReleaseLocalPort(query_port);
      }
      if (device_port != 0) {
        // A fresh port, separate from the one used for the query, and this one stays held for as
        // long as the mapping lives.
        local_port = PickLocalPort();
        const std::int32_t index = api_.port_mapping(session, local_port, device_port);
        p2p_log("tutk%s: call [P2PTunnelAgent_PortMapping] result:%d(<0 means fail), session:%d, id:%s, device "
                "port:%d, conn:%ld\n",
                tag, index, session, id, device_port, conn);
        if (index < 0) {
          ReleaseLocalPort(local_port);
          local_port = 0;
        } else {
          mapping = index;
          mapped = true;
          std::array<std::uint8_t, kSessionInfo> info{};
          store_le32(info.data(), kSessionInfo);
          // This check only supplies details for the report. If it fails, the mapping still counts
          // and the port is reported, with path mode and vpg left at zero.
          const std::int32_t c = api_.session_check_ex(session, info.data());
          if (c != 0) {
            p2p_log("tutk%s: call [IOTC_Session_Check_Ex] result:%d(<0 means fail), id:%s, session:%d, conn:%ld\n",
                    tag, c, id, session, conn);
          } else {
            result.path_mode = info[4];
            result.vpg = {load_le16(info.data() + 88), load_le16(info.data() + 90), load_le16(info.data() + 92)};
            char remote[48] = {};
            // Copies the 47 bytes from 27 to 73, just short of the remote port at 74. The array
            // has 48 zeroed bytes, so the text ends in a NUL even when the field has none.
            std::memcpy(remote, info.data() + 27, std::min<std::size_t>(sizeof remote - 1, 74 - 27));
            p2p_log("tutk%s: result:%d, session:%d, id:%s, remote ip:%s, remote port:%d, proxy:%d(0:p2p, 1:relay, "
                    "2:lan), remote nat:%d, local nat:%d, iotc version:%d, VPG:%d-%d-%d, conn:%ld\n",
                    tag, c, session, id, remote, load_le16(info.data() + 74), info[4], info[96], info[95],
                    static_cast<int>(load_le32(info.data() + 84)), result.vpg[0], result.vpg[1], result.vpg[2],
                    conn);
          }
        }
      }
    }
  }

  bool kept = false;
  {
    // A stop removes the entry under this same lock. It therefore sees either an unfinished entry,
    // and the worker cleans up, or a finished one with session, mapping and port filled in, and
    // the stop cleans up.
    std::lock_guard<platform::critical_section> g(table_lock_);
    const auto it = table_.find(req.conn_id);
    if (it != table_.end()) {
      if (mapped) {
        if (it->second.local_port != 0) ReleaseLocalPort(it->second.local_port);
        it->second.free_session = session;
        it->second.session_id = session;
        it->second.mapping_index = mapping;
        it->second.local_port = local_port;
        kept = true;
      } else {
        // A failed request leaves the table before its report, so a later stop for its id finds
        // nothing to do.
        table_.erase(it);
      }
      const std::uint16_t reported = kept ? local_port : 0;
      // Called only while the entry exists and the lock is held, so no report arrives after
      // StopGetIPAndPort has returned for this id. The result lives on this stack and is valid
      // only during the call.
      if (req.on_port) req.on_port(reported, &result);
      p2p_log("tutk%s: callback to sdk, session:%d, id:%s, mapping port:%d, conn:%ld\n", tag, session, id, reported,
              conn);
    }
  }
  // From here on the entry owns session, mapping and port; StopMapping gives them back.
  if (kept) return;
  // Reached when the request failed or was stopped meanwhile. The mapping is ended before its port
  // is released, so another request cannot pick a port that is still listening.
  if (mapping >= 0) {
    api_.stop_port_mapping(mapping);
    p2p_log("tutk%s: call [P2PTunnelAgent_StopPortMapping] in [GetPortFromIDTutk],session:%d, id:%s, conn:%ld\n",
            tag, session, id, conn);
  }
  if (local_port != 0) ReleaseLocalPort(local_port);
  if (session >= 0) {
    const std::int32_t r = api_.abort(session);
    p2p_log("tutk%s: call [P2PTunnelAgent_Abort] in [GetPortFromIDTutk], session:%d, id:%s, conn:%ld\n", tag,
            session, id, conn);
    if (abort_released(r)) --connected_;
  } else {
    // No session was obtained, so there is nothing to abort and the count drops at once.
    --connected_;
  }
}

// Removes the entry at once and leaves the library calls to a pool thread, so the caller does not
// wait for them. An unknown id, or one already stopped, also returns 1.
std::int32_t CTutkP2PTunnel::StopGetIPAndPort(std::int32_t conn_id) {
  std::shared_ptr<P2PTunnelEntry> entry;
  {
    std::lock_guard<platform::critical_section> g(table_lock_);
    const auto it = table_.find(conn_id);
    if (it != table_.end()) {
      // The work item gets its own copy, because the table's entry is erased on the next line.
      entry = std::make_shared<P2PTunnelEntry>(it->second);
      table_.erase(it);
    }
  }
  if (entry && !work_.queue([this, entry] { StopMapping(*entry); })) return 0;
  p2p_log("tutk%s: app call [StopGetIPAndPort], session:%d, id:%s, conn:%ld\n",
          p2p_tag(entry ? entry->alone_p2p : 0), entry ? entry->session_id : -1, entry ? entry->device_id : "",
          static_cast<long>(conn_id));
  return 1;
}

// Works from the removed entry alone. A session_id of -1 means the worker had not finished when
// the stop came; otherwise the entry owns the session, and it is aborted here.
void CTutkP2PTunnel::StopMapping(const P2PTunnelEntry& entry) {
  const char* tag = p2p_tag(entry.alone_p2p);
  const long conn = entry.conn_id;
  if (entry.local_port != 0) ReleaseLocalPort(entry.local_port);
  // The index is still -1 when no mapping was handed over, and the function pointer is null after
  // BackgroundDestroy has cleared api_.
  if (entry.mapping_index >= 0 && api_.stop_port_mapping) {
    api_.stop_port_mapping(entry.mapping_index);
    p2p_log("tutk%s: call [P2PTunnelAgent_StopPortMapping], session:%d, id:%s, conn:%ld\n", tag, entry.session_id,
            entry.device_id, conn);
  }
  if (entry.session_id < 0) {
    // The worker is still connecting: cut its connect short; it aborts the
    // session itself when it finds its entry gone.
    if (entry.free_session >= 0 && api_.connect_stop_parallel) {
      api_.connect_stop_parallel(entry.device_id, entry.free_session);
      p2p_log("tutk%s: call [P2PTunnelAgent_Connect_Stop_Parallel], session:%d, id:%s, conn:%ld\n", tag,
              entry.free_session, entry.device_id, conn);
    }
    // The connected count is left alone, since the worker lowers it in its own cleanup; doing it
    // here too would count one request twice.
    return;
  }
  if (!api_.abort) return;
  const std::int32_t r = api_.abort(entry.session_id);
  p2p_log("tutk%s: call [P2PTunnelAgent_Abort], session:%d, id:%s, conn:%ld\n", tag, entry.session_id,
          entry.device_id, conn);
  if (abort_released(r)) --connected_;
}

// When the tunnel is not initialised or a pointer is null, this returns -1 without touching
// *status.
std::int32_t CTutkP2PTunnel::CheckDeviceOnline(const KavroP2POnlineParam* param, std::int32_t* status) {
  if (!initialised_ || param == nullptr || status == nullptr) return -1;
  *status = -1;
  // strnlen bounds the read, because an id that fills the whole array has no NUL at its end.
  const std::string id(param->device_id, strnlen(param->device_id, sizeof param->device_id));
  std::int32_t online = 0, second = 0;
  const std::int32_t r = api_.check_device_online_ex(id.c_str(), 0, &online, param->timeout, &second);
  return OnlineStatus(r, online, status);
}

// Ignores its argument. The wait is skipped on a pool thread, because the caller may itself be one
// of the counted items and would then wait for its own end. A later Init can bring the tunnel up
// again.
std::int32_t CTutkP2PTunnel::BackgroundDestroy(std::int32_t) {
  initialised_ = 0;
  // The libraries go away below: no worker of this tunnel may still be in them.
  if (!platform::on_work_item_thread()) work_.wait_idle();
  p2p_log("tutk: app call [BackgroundDestroy], connected agent count:%ld, must be 0\n",
          static_cast<long>(connected_.load()));
  // Has to run while the library is still loaded; the pointer is null if Init never got as far as
  // filling api_.
  if (api_.deinitialize) api_.deinitialize();
  // Drops the function pointers before the modules they point into are freed, so the null checks
  // in StopMapping hold for late stops.
  api_ = tutk_api{};
  platform::free_library(iotc_module_);
  iotc_module_ = nullptr;
  platform::free_library(tunnel_module_);
  tunnel_module_ = nullptr;
  return 1;
}

}  // namespace kavro
