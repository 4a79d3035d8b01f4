// The vendor tunnels and what they share: request tables, the local port
// check, the media-port query, the work items and the one object of each kind.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/p2p/p2p_tunnel.h"

namespace kavro {

// One live request in a tunnel's request table.
struct P2PTunnelEntry {
  std::uint8_t alone_p2p = 0;
  char device_id[32]{};  // cut to 31 characters: log lines and the TUTK stop call
  std::int32_t conn_id = 0;
  P2PPortCallback on_port = nullptr;
  P2PStatusCallback on_status = nullptr;
  void* context = nullptr;
  std::weak_ptr<void> owner;
  void* session = nullptr;      // agent session handle
  std::uint16_t local_port = 0;  // local port of the live mapping, 0 none
  std::uint8_t p2p_type = 0;
  std::int32_t free_session = -1, session_id = -1, mapping_index = -1;
};

// The heap copy of a request that travels to its worker.
struct P2PRequestCopy {
  char device_id[64]{};
  std::uint16_t device_port = 0;
  std::uint8_t p2p_type = 0;
  std::uint8_t alone_p2p = 0;
  void* context = nullptr;
  P2PPortCallback on_port = nullptr;
  std::uint32_t protocol_flags = 0;
  std::int32_t conn_id = 0;
};

// The process-wide connection ids, shared by every tunnel kind; the first is 1.
std::int32_t next_p2p_conn_id();

// Looks up a vendor function by name; null when the library lacks it.
template <class Fn>
void resolve_p2p_function(void* module, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(platform::get_proc_address(module, name));
}

// The worker's copy of `request` with the next connection id, and the table
// entry of that copy.
std::shared_ptr<P2PRequestCopy> copy_p2p_request(const P2PTunnelRequest& request);
P2PTunnelEntry p2p_entry_of(const P2PRequestCopy& copy);

// A tunnel log line: through log_write, only when gEnableP2PStatus is on.
void p2p_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The log tag that follows "qx", "tutk" or "vv".
inline const char* p2p_tag(std::uint8_t alone_p2p) { return alone_p2p ? " alone_p2p" : " "; }

// True when a listener could bind 127.0.0.1:`port` now: no other socket of
// this host holds it (a connection's local port, another program's listener).
bool local_port_free(std::uint16_t port);

// Asks the device's port-50000 service, through a local port mapped to it, for
// the device's media port; 0 on any failure.
std::uint16_t QueryMediaPort(std::uint16_t local_port);
// The 16-byte answer of that service: the media port, or 0 when it is short or
// its first byte is not 1.
std::uint16_t parse_media_port_reply(const std::uint8_t* reply, std::size_t length);

// The work items of one tunnel. A tunnel object may only go once none of its
// work items runs any more: its destructor waits for them.
class p2p_work_tracker {
 public:
  // Queues `item` as long-running work and counts it until it has run; false
  // when the pool refuses it.
  bool queue(std::function<void()> item);
  void wait_idle();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

// ---------------------------------------------------------------------------
// The maker's own agent library
// ---------------------------------------------------------------------------

struct qx_agent_api {
  using init_fn = std::int32_t (*)(const char*);
  using init_v1_fn = std::int32_t (*)(void* init_record);
  using uninit_fn = std::int32_t (*)();
  using error_text_fn = const char* (*)(std::int32_t code);
  using set_log_level_fn = std::int32_t (*)(std::int32_t level);
  using create_session_fn = void* (*)(const char* id_json);
  using create_session_v1_fn = void* (*)(void* session_record);
  using destroy_session_fn = std::int32_t (*)(void* session);
  using start_connect_fn = std::int32_t (*)(void* session, const char* id_json);
  using stop_connect_fn = std::int32_t (*)(void* session);
  using start_port_mapping_fn = std::int32_t (*)(void* session, const char* mapping_json);
  using stop_port_mapping_fn = std::int32_t (*)(void* session);
  using status_fn = std::int32_t (*)(void* session, void* status_record);
  using check_online_fn = std::int32_t (*)(const char* online_json);
  using enter_background_fn = std::int32_t (*)(void* reserved, std::int32_t state, std::int32_t value);
  using network_changed_fn = std::int32_t (*)(void* reserved);
  using set_plmn_fn = std::int32_t (*)(const char* text, std::int32_t value, std::int32_t a, std::int32_t b);

  init_fn init = nullptr;
  init_v1_fn init_v1 = nullptr;
  uninit_fn uninit = nullptr;
  error_text_fn error_code_message = nullptr;
  set_log_level_fn set_log_level = nullptr;
  create_session_fn create_session = nullptr;
  create_session_v1_fn create_session_v1 = nullptr;
  destroy_session_fn destroy_session = nullptr;
  start_connect_fn start_connect = nullptr;
  stop_connect_fn stop_connect = nullptr;
  start_port_mapping_fn start_port_mapping = nullptr;
  stop_port_mapping_fn stop_port_mapping = nullptr;
  status_fn status = nullptr;
  check_online_fn check_device_online = nullptr;
  enter_background_fn enter_background = nullptr;
  network_changed_fn network_status_changed = nullptr;
  set_plmn_fn set_operator_plmn = nullptr;
};

class CQXP2PTunnel final : public CP2PTunnel {
 public:
  CQXP2PTunnel();
  ~CQXP2PTunnel() override;
  static CQXP2PTunnel* Instance();

  std::int32_t Init(const char* module_file) override;
  std::int32_t Uninit() override;
  using CP2PTunnel::StartGetIPAndPort;
  std::int32_t StartGetIPAndPort(const P2PTunnelRequest* request) override;
  std::int32_t StopGetIPAndPort(std::int32_t conn_id) override;
  std::int32_t BackgroundDestroy(std::int32_t state) override;
  void SetAppState(std::int32_t state) override;
  void SetNetworkStatusChanged() override;
  void SetNetworkStatusChanged(const char* text, std::int32_t a, std::int32_t b) override;
  std::int32_t CheckDeviceOnline(const KavroP2POnlineParam* param, std::int32_t* status) override;

  bool initialised() const { return initialised_.load() != 0; }
  std::int32_t connected_agent_count() const { return connected_.load(); }

  // Log text of a protocol bit set: "auto, https, media" and so on.
  static std::string FlagWords(std::uint32_t flags);
  // The protocol word of a mapping: one of the http, https and media bits
  // gives its own word; several or none give "auto".
  static const char* ProtocolWord(std::uint32_t protocol_flags);
  // The agent's online answer as a status: 0 online, -15 offline, else -1.
  static std::int32_t OnlineStatus(std::int32_t result);
  // The texts handed to the agent library.
  static std::string IdJson(const char* device_id);
  static std::string OnlineJson(const char* device_id, std::uint32_t timeout);
  static std::string InitJson(const char* log_dir, const std::string& router, const std::string& cache_dir);

  // The agent library's status function: route-mode notices of live sessions.
  static void OnLibraryStatus(const void* notice);

 private:
  void GetPortFromIDQX(const P2PRequestCopy& req);
  const char* error_text(std::int32_t code) const;

  void* module_ = nullptr;
  qx_agent_api api_;
  std::atomic<std::int32_t> initialised_{0};
  std::atomic<std::int32_t> connected_{0};
  platform::critical_section table_lock_{1500};
  std::map<std::int32_t, P2PTunnelEntry> table_;
  p2p_work_tracker work_;
};

// ---------------------------------------------------------------------------
// TUTK
// ---------------------------------------------------------------------------

struct tutk_api {
  using session_check_fn = std::int32_t (*)(std::int32_t session, void* info);
  using initialize_fn = std::int32_t (*)(std::int32_t max_sessions);
  using deinitialize_fn = std::int32_t (*)();
  using connect_fn = std::int32_t (*)(const char* device_id, const void* credentials, std::int32_t size,
                                      std::int32_t* error);
  using disconnect_fn = std::int32_t (*)(std::int32_t session);
  using port_mapping_fn = std::int32_t (*)(std::int32_t session, std::uint16_t local_port,
                                           std::uint16_t device_port);
  using stop_port_mapping_fn = std::int32_t (*)(std::int32_t mapping_index);
  using connect_stop_fn = std::int32_t (*)(const char* device_id);
  using abort_fn = std::int32_t (*)(std::int32_t session);
  using get_free_session_fn = std::int32_t (*)();
  using connect_parallel_fn = std::int32_t (*)(const char* device_id, std::int32_t session, const void* credentials,
                                               std::int32_t size, std::int32_t* error);
  using connect_stop_parallel_fn = std::int32_t (*)(const char* device_id, std::int32_t session);
  using check_online_fn = std::int32_t (*)(const char* device_id, std::int32_t zero, std::int32_t* result,
                                           std::uint32_t timeout, std::int32_t* second);
  using set_region_fn = std::int32_t (*)(std::int32_t region);
  using set_connection_option_fn = std::int32_t (*)(const void* option);
  using setup_timeout_fn = std::int32_t (*)(std::int32_t value);
  using set_log_path_fn = std::int32_t (*)(const char* path, std::int32_t max_size);

  session_check_fn session_check_ex = nullptr;
  initialize_fn initialize = nullptr;
  deinitialize_fn deinitialize = nullptr;
  connect_fn connect = nullptr;
  disconnect_fn disconnect = nullptr;
  port_mapping_fn port_mapping = nullptr;
  stop_port_mapping_fn stop_port_mapping = nullptr;
  connect_stop_fn connect_stop = nullptr;
  abort_fn abort = nullptr;
  get_free_session_fn get_free_session = nullptr;
  connect_parallel_fn connect_parallel = nullptr;
  connect_stop_parallel_fn connect_stop_parallel = nullptr;
  check_online_fn check_device_online_ex = nullptr;
  set_region_fn set_region = nullptr;
  set_connection_option_fn set_connection_option = nullptr;
  setup_timeout_fn setup_p2p_connection_timeout = nullptr;
  set_log_path_fn agent_set_log_path = nullptr;
  set_log_path_fn iotc_set_log_path = nullptr;
  set_log_path_fn rdt_set_log_path = nullptr;
};

class CTutkP2PTunnel final : public CP2PTunnel {
 public:
  CTutkP2PTunnel();
  ~CTutkP2PTunnel() override;
  static CTutkP2PTunnel* Instance();

  // Fills the 128-byte credential block (two NUL-terminated 64-byte texts).
  void SetCredentials(const std::string& user, const std::string& password);

  std::int32_t Init(const char* module_file) override;
  std::int32_t Uninit() override;
  using CP2PTunnel::StartGetIPAndPort;
  std::int32_t StartGetIPAndPort(const P2PTunnelRequest* request) override;
  std::int32_t StopGetIPAndPort(std::int32_t conn_id) override;
  std::int32_t BackgroundDestroy(std::int32_t state) override;
  std::int32_t CheckDeviceOnline(const KavroP2POnlineParam* param, std::int32_t* status) override;

  bool initialised() const { return initialised_.load() != 0; }
  std::int32_t connected_agent_count() const { return connected_.load(); }

  // The online call's outcome: the status it gives and what the check returns.
  static std::int32_t OnlineStatus(std::int32_t call_result, std::int32_t online_result, std::int32_t* status);

 private:
  void GetPortFromIDTutk(const P2PRequestCopy& req);
  void StopMapping(const P2PTunnelEntry& entry);

  std::array<std::uint8_t, 128> credentials_{};
  void* tunnel_module_ = nullptr;
  void* iotc_module_ = nullptr;
  void* rdt_module_ = nullptr;
  tutk_api api_;
  std::atomic<std::int32_t> initialised_{0};
  std::atomic<std::int32_t> connected_{0};
  platform::critical_section table_lock_{1500};
  std::map<std::int32_t, P2PTunnelEntry> table_;
  p2p_work_tracker work_;
};

// ---------------------------------------------------------------------------
// t2u
// ---------------------------------------------------------------------------

struct t2u_set {
  using init_fn = std::int32_t (*)(const char* host, std::uint16_t port, const char* key);
  using exit_fn = void (*)();
  using status_fn = std::int32_t (*)();
  using query_fn = std::int32_t (*)(const char* device_id);
  using query_ex_fn = std::int32_t (*)(const char* device_id, char* info, std::int32_t info_size, char* extra,
                                       std::int32_t extra_size);
  using add_port_fn = std::int32_t (*)(const char* device_id, std::uint16_t device_port, std::uint16_t local_port);
  using del_port_fn = std::int32_t (*)(std::uint16_t local_port);
  using port_status_fn = std::int32_t (*)(std::uint16_t local_port, void* status_record);

  init_fn init = nullptr;
  exit_fn exit = nullptr;
  status_fn status = nullptr;
  query_fn query = nullptr;
  query_ex_fn query_ex = nullptr;
  add_port_fn add_port = nullptr;
  del_port_fn del_port = nullptr;
  port_status_fn port_status = nullptr;
};

class CVVSeeP2PTunnel final : public CP2PTunnel {
 public:
  CVVSeeP2PTunnel();
  ~CVVSeeP2PTunnel() override;
  // Both getters share one object; the type number (5 "vv", 7 "qxvv") only
  // names the caller.
  static CVVSeeP2PTunnel* Instance();
  static CVVSeeP2PTunnel* Instance(std::uint8_t p2p_type);

  // The default hosts of the two function sets, used with port 8000.
  void SetDefaultServers(const std::string& first, const std::string& second);

  std::int32_t Init(const char* module_file) override;
  std::int32_t Uninit() override;
  using CP2PTunnel::StartGetIPAndPort;
  std::int32_t StartGetIPAndPort(const P2PTunnelRequest* request) override;
  std::int32_t StopGetIPAndPort(std::int32_t conn_id) override;
  std::int32_t BackgroundDestroy(std::int32_t state) override;
  std::int32_t CheckDeviceOnline(const KavroP2POnlineParam* param, std::int32_t* status) override;

  bool initialised() const { return initialised_.load() != 0; }
  bool custom_servers() const { return custom_server_ != 0; }
  std::int32_t connected_agent_count() const { return connected_.load(); }

  // With custom servers the numbers 5 and 7 swap their sets.
  static std::uint8_t TurnType(std::uint8_t p2p_type, bool custom_servers);
  // Types 5 and 20 use the second function set.
  static bool UsesSecondSet(std::uint8_t p2p_type) { return p2p_type == 5 || p2p_type == 20; }
  static std::int32_t OnlineStatus(std::int32_t query_result);

 private:
  struct port_wait {
    bool ok = false;
    std::uint16_t local_port = 0;
    std::array<std::uint8_t, 88> status{};
  };
  const t2u_set& set_of(std::uint8_t p2p_type) const { return UsesSecondSet(p2p_type) ? second_ : first_; }
  bool entry_alive(std::int32_t conn_id);
  void GetPortFromIDVVSee(const P2PRequestCopy& req);
  port_wait AddPortAndWait(const P2PRequestCopy& req, std::uint16_t device_port);
  void DelPort(const P2PTunnelEntry& entry);

  void* module_ = nullptr;
  t2u_set first_, second_;
  std::atomic<std::int32_t> initialised_{0};
  std::atomic<std::int32_t> connected_{0};
  platform::critical_section table_lock_{1500};
  std::map<std::int32_t, P2PTunnelEntry> table_;
  std::uint8_t custom_server_ = 0;
  std::string default_first_, default_second_;
  p2p_work_tracker work_;
};

// ---------------------------------------------------------------------------
// Tunnels of P2P types whose libraries this build does not have: every request
// gets connection id 0 and never a port report.
// ---------------------------------------------------------------------------

class CDovexP2PTunnel final : public CP2PTunnel {
 public:
  static CDovexP2PTunnel* Instance();
  std::int32_t Init(const char*) override { return 0; }
  std::int32_t Uninit() override { return 0; }
  std::int32_t StartGetIPAndPort(const P2PTunnelRequestOld*) override { return 0; }
  std::int32_t StartGetIPAndPort(const P2PTunnelRequest*) override { return 0; }
  std::int32_t StopGetIPAndPort(std::int32_t) override { return 0; }
  std::int32_t BackgroundDestroy(std::int32_t) override { return 0; }
};

class CShangYunP2PTunnel_V2 final : public CP2PTunnel {
 public:
  static CShangYunP2PTunnel_V2* Instance();
  std::int32_t Init(const char*) override { return 0; }
  std::int32_t Uninit() override { return 0; }
  std::int32_t StartGetIPAndPort(const P2PTunnelRequestOld*) override { return 0; }
  std::int32_t StartGetIPAndPort(const P2PTunnelRequest*) override { return 0; }
  std::int32_t StopGetIPAndPort(std::int32_t) override { return 0; }
  std::int32_t BackgroundDestroy(std::int32_t) override { return 0; }

 private:
  platform::critical_section table_lock_{1500};
  std::map<std::int32_t, P2PTunnelEntry> table_;
};

// ---------------------------------------------------------------------------
// The one process-wide object of each tunnel kind
// ---------------------------------------------------------------------------

// Made on first use under the kind's own lock; `prepare` runs once on the new
// object before anyone else sees it. At process exit the object is destroyed
// (its destructor first waits for its work items) and the pointer cleared.
template <class T>
struct p2p_singleton {
  static inline std::atomic<T*> instance{nullptr};

  static platform::critical_section& lock() {
    static platform::critical_section cs{1500};
    return cs;
  }

  template <class Prepare>
  static T* get(Prepare&& prepare) {
    if (T* t = instance.load(std::memory_order_acquire)) return t;
    std::lock_guard<platform::critical_section> g(lock());
    if (T* t = instance.load(std::memory_order_acquire)) return t;
    T* t = new T();
    prepare(*t);
    instance.store(t, std::memory_order_release);
    std::atexit([] { delete instance.exchange(nullptr); });
    return t;
  }
};

}  // namespace kavro
