// The tunnel over the maker's own P2P agent library. It maps by protocol name
// rather than by device port, reports the mapping's route mode with the port,
// and forwards the route-mode changes the agent announces later.
#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "protocol/protocol.h"
#include "runtime/runtime.h"
#include "session/p2p/p2p_vendors.h"

namespace kavro {
namespace {

// Opens one peer-to-peer session per request through a library loaded at run time, and reports a
// local port mapped to a protocol on the device. StartGetIPAndPort files an entry in table_ under
// its conn_id and queues GetPortFromIDQX, which connects, maps and calls back. The entry decides
// who owns the session: a worker that still finds it leaves session and port there for
// StopGetIPAndPort, and one that finds it gone cleans up itself. Later route notices reach
// OnLibraryStatus, which looks the entry up again by conn_id. Init has to succeed first, because
// the worker opens no session while initialised_ is zero.
constexpr std::size_t kInitRecord = 280, kSessionRecord = 288, kStatusRecord = 20;
// The one failure that OnlineStatus keeps apart from the rest; callers see it as -15.
constexpr std::int32_t kAgentOffline = -22;

// Gives a pointer the 64-bit integer form used in the library's records. The integer keeps nothing
// alive, so whatever it points to must stay in place as long as the library may use it.
std::uint64_t address_of(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

// Session values as the agent's log lines show them.
int low_bits(const void* p) { return static_cast<int>(reinterpret_cast<std::uintptr_t>(p)); }

// The agent library keeps calling the status function with the tunnel that
// made a session for as long as the session lives; a tunnel that is gone must
// not be touched then, so notices are taken only for tunnels listed here.
std::mutex& live_tunnels_mutex() {
  // Allocated once and not freed, so a library thread that reports while the process exits still
  // finds a valid mutex after static destructors have run. The set below is kept the same way.
  static auto* m = new std::mutex;
  return *m;
}
// Holds bare addresses without owning them. Take live_tunnels_mutex() before reading or changing
// the set.
std::set<const CQXP2PTunnel*>& live_tunnels() {
  static auto* s = new std::set<const CQXP2PTunnel*>;
  return *s;
}

std::string compact_json(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

}  // namespace

// Registration comes with construction, before any session can carry this address, so that no
// notice for a live tunnel is turned away.
CQXP2PTunnel::CQXP2PTunnel() {
  std::lock_guard<std::mutex> g(live_tunnels_mutex());
  live_tunnels().insert(this);
}

CQXP2PTunnel::~CQXP2PTunnel() {
  // Cleared before the wait so that a queued worker which has not yet tested the flag opens no new
  // session; wait_idle then lets the running ones finish while the members they use still exist.
  initialised_ = 0;
  work_.wait_idle();
  {
    // OnLibraryStatus holds this mutex for its whole run after the null checks, so taking it here
    // also waits for a notice in progress. Once the address is erased, later notices are dropped
    // without touching the object.
    std::lock_guard<std::mutex> g(live_tunnels_mutex());
    live_tunnels().erase(this);
  }
  p2p_log("qx: app call [~CQXP2PTunnel], connected agent count:%ld\n", static_cast<long>(connected_.load()));
}

CQXP2PTunnel* CQXP2PTunnel::Instance() {
  return p2p_singleton<CQXP2PTunnel>::get([](CQXP2PTunnel& t) { t.Init(nullptr); });
}

// The result goes straight into %s arguments, so it must not be null. That covers both a code the
// library has no text for and a call made before the functions are resolved.
const char* CQXP2PTunnel::error_text(std::int32_t code) const {
  const char* text = api_.error_code_message ? api_.error_code_message(code) : nullptr;
  return text ? text : "";
}

// Each word brings its own ", " and the last one is cut off at the end: the bits kP2PHttp and
// kP2PMedia give "http, media, " and then "http, media". The size test keeps the subtraction from
// wrapping around when no bit matched.
std::string CQXP2PTunnel::FlagWords(std::uint32_t flags) {
  static constexpr struct {
    std::uint32_t bit;
    const char* word;
  } kWords[] = {{kP2PAuto, "auto, "},   {kP2PHttp, "http, "},           {kP2PHttps, "https, "},
                {kP2PTelnet, "telnet, "}, {kP2PMedia, "media, "},       {kP2PHttpOnly, "http_only, "},
                {kP2PHttpsOnly, "https_only, "}};
  std::string text;
  for (const auto& w : kWords)
    if (flags & w.bit) text += w.word;
  if (text.size() > 2) text.resize(text.size() - 2);
  return text;
}

// One matching flag gives its own word; two or three give "auto", and so does none. For kP2PHttps
// with kP2PMedia, word is first "https", then the media line finds it filled and changes it to
// "auto".
const char* CQXP2PTunnel::ProtocolWord(std::uint32_t protocol_flags) {
  const char* word = "";
  if (protocol_flags & kP2PHttps) word = "https";
  if (protocol_flags & kP2PHttp) word = *word ? "auto" : "http";
  if (protocol_flags & kP2PMedia) word = *word ? "auto" : "media";
  return *word ? word : "auto";
}

// Maps the agent's result to the codes callers share with the t2u tunnel: 0 stays 0, -22 becomes
// -15 for an offline device, and anything else becomes -1.
std::int32_t CQXP2PTunnel::OnlineStatus(std::int32_t result) {
  if (result == 0) return 0;
  if (result == kAgentOffline) return -15;
  return -1;
}

// A null id still produces a document with an "id" member, so the library gets the same shape in
// either case.
std::string CQXP2PTunnel::IdJson(const char* device_id) {
  Json::Value v(Json::objectValue);
  v["id"] = device_id ? device_id : "";
  return compact_json(v);
}

std::string CQXP2PTunnel::OnlineJson(const char* device_id, std::uint32_t timeout) {
  Json::Value v(Json::objectValue);
  v["id"] = device_id ? device_id : "";
  // The unsigned JSON type keeps a timeout above 2147483647 from being written as a negative
  // number.
  v["timeout"] = Json::UInt{timeout};
  return compact_json(v);
}

// The file name is appended without a separator, so log_dir must already end in one: "C:\logs\"
// becomes "C:/logs/QXP2PLibrary.txt". A null or empty log_dir leaves log_name empty but present,
// whereas the router and cache members are left out when they have no value.
std::string CQXP2PTunnel::InitJson(const char* log_dir, const std::string& router, const std::string& cache_dir) {
  Json::Value v(Json::objectValue);
  std::string log_name;
  if (log_dir != nullptr && *log_dir != '\0') {
    log_name = log_dir;
    for (char& c : log_name)
      if (c == '\\') c = '/';
    log_name += "QXP2PLibrary.txt";
  }
  v["log_name"] = log_name;
  if (!router.empty()) v["qx iot router"] = router;
  if (!cache_dir.empty()) v["cache_directory"] = cache_dir;
  return Json::writeString(Json::StreamWriterBuilder(), v);
}

// Returns 1 when the library is ready, also on a repeated call, and 0 on failure. It may be called
// again after a failure.
std::int32_t CQXP2PTunnel::Init(const char* module_file) {
  if (initialised_) return 1;
  const std::string path =
      platform::folder_of(module_file ? std::string(module_file) : platform::library_path()) +
      "p2p/x64/QX/QXP2PLibrary.so";
  // The handle outlives a failed attempt, so a second Init reuses it instead of loading the
  // library again.
  if (module_ == nullptr) module_ = platform::load_library(path);
  if (module_ == nullptr) {
    p2p_log("qx: load QXP2PLibrary.dll failed, path:%s\n", path.c_str());
    return 0;
  }
  // The functions are collected in a local table, and api_ is replaced only once the required ones
  // are present. A failed Init therefore leaves api_ as it was. create_session_v1,
  // enter_background, network_status_changed and set_operator_plmn may stay null; their callers
  // test them.
  qx_agent_api a;
  resolve_p2p_function(module_, "qx_p2p_agent_init", a.init);
  resolve_p2p_function(module_, "qx_p2p_agent_init_v1", a.init_v1);
  resolve_p2p_function(module_, "qx_p2p_agent_uninit", a.uninit);
  resolve_p2p_function(module_, "qx_p2p_agent_error_code_message", a.error_code_message);
  resolve_p2p_function(module_, "qx_p2p_agent_set_log_level", a.set_log_level);
  resolve_p2p_function(module_, "qx_p2p_agent_create_session", a.create_session);
  resolve_p2p_function(module_, "qx_p2p_agent_create_session_v1", a.create_session_v1);
  resolve_p2p_function(module_, "qx_p2p_agent_destroy_session", a.destroy_session);
  resolve_p2p_function(module_, "qx_p2p_agent_start_connect", a.start_connect);
  resolve_p2p_function(module_, "qx_p2p_agent_stop_connect", a.stop_connect);
  resolve_p2p_function(module_, "qx_p2p_agent_start_port_mapping", a.start_port_mapping);
  resolve_p2p_function(module_, "qx_p2p_agent_stop_port_mapping", a.stop_port_mapping);
  resolve_p2p_function(module_, "qx_p2p_agent_status", a.status);
  resolve_p2p_function(module_, "qx_p2p_agent_check_device_online", a.check_device_online);
  resolve_p2p_function(module_, "qx_p2p_agent_enter_background", a.enter_background);
  resolve_p2p_function(module_, "qx_p2p_agent_network_status_changed", a.network_status_changed);
  resolve_p2p_function(module_, "qx_p2p_set_operator_plmn", a.set_operator_plmn);
  // Only the v1 initialisation has a known argument form: a library without
  // it cannot be started.
  if (!a.init_v1 || !a.uninit || !a.error_code_message || !a.set_log_level || !a.create_session ||
      !a.destroy_session || !a.start_connect || !a.stop_connect || !a.start_port_mapping || !a.stop_port_mapping ||
      !a.status || !a.check_device_online)
    return 0;
  api_ = a;

  const auto& cfg = sdk_config_instance();
  // log_dir is a fixed array that may be filled to its last byte, so its length is bounded by
  // strnlen and a terminated copy is passed on.
  const std::string json =
      InitJson(std::string(cfg.log_dir, strnlen(cfg.log_dir, sizeof cfg.log_dir)).c_str(), cfg.router_text,
               cfg.cache_dir);
  // The settings text goes in as an address at offset 0 and the rest of the record stays zero.
  // json is a named local so that its characters outlive the call.
  std::array<std::uint8_t, kInitRecord> record{};
  store_le64(record.data(), address_of(json.c_str()));
  const std::int32_t result = api_.init_v1(record.data());
  p2p_log("qx: call [qx_p2p_agent_init] result:%s\n", error_text(result));
  initialised_ = result == 0 ? 1 : 0;
  return initialised_;
}

// Clears the flag and leaves entries, open sessions and the loaded library alone. StopGetIPAndPort
// does not test the flag and can still take those sessions down; new requests are answered with
// port 0.
std::int32_t CQXP2PTunnel::Uninit() {
  initialised_ = 0;
  p2p_log("qx: app call [~CQXP2PTunnel], connected agent count:%ld\n", static_cast<long>(connected_.load()));
  return 1;
}

// Returns the conn_id once the work is queued, or 0 for a null request or a failed queue. The
// mapped port comes later through on_port, on the worker.
std::int32_t CQXP2PTunnel::StartGetIPAndPort(const P2PTunnelRequest* request) {
  if (request == nullptr) return 0;
  // The worker may run after the caller's request is gone, so it works on its own copy, which the
  // queued lambda holds.
  auto copy = copy_p2p_request(*request);
  P2PTunnelEntry entry = p2p_entry_of(*copy);
  entry.on_port = request->on_port;
  entry.on_status = request->on_status;
  entry.context = request->context;
  entry.owner = request->owner;
  {
    std::lock_guard<platform::critical_section> g(table_lock_);
    // The entry must be in the table before the work is queued: a worker that finds none takes the
    // request as stopped, makes no callback and throws its session away.
    table_[entry.conn_id] = entry;
  }
  if (!work_.queue([this, copy] { GetPortFromIDQX(*copy); })) {
    // Nothing will run for this request, so its entry is taken back out.
    std::lock_guard<platform::critical_section> g(table_lock_);
    table_.erase(entry.conn_id);
    return 0;
  }
  p2p_log("qx%s:: app call [StartGetIPAndPort], id:%s, conn:%ld\n", p2p_tag(copy->alone_p2p), copy->device_id,
          static_cast<long>(copy->conn_id));
  return copy->conn_id;
}

// Runs on a worker. Each step is tried only if the one before succeeded, and all outcomes meet at
// the table check near the end, so a failed request still gets its callback, with port 0.
void CQXP2PTunnel::GetPortFromIDQX(const P2PRequestCopy& req) {
  const char* tag = p2p_tag(req.alone_p2p);
  const char* id = req.device_id;
  const long conn = req.conn_id;
  p2p_log("qx%s:: start [GetPortFromIDQX] id:%s, init_success:%d, conn:%ld\n", tag, id, initialised_.load(), conn);
  // Counted from the start of the work. The matching decrement is at the end of this function, or
  // in StopGetIPAndPort when the mapping is kept.
  ++connected_;
  P2PPortResult result;
  result.context = req.context;
  result.conn_id = req.conn_id;

  void* session = nullptr;
  std::uint16_t local_port = 0;
  bool mapped = false;
  const std::string id_json = IdJson(id);
  if (initialised_) {
    if (api_.create_session_v1) {
      // Record layout: address of the id text at 0, conn_id at 8, status function at 16, this
      // tunnel at 24. OnLibraryStatus reads the conn_id and the tunnel back out of the notice. The
      // plain create_session below takes the id alone, so no status function is passed with it.
      std::array<std::uint8_t, kSessionRecord> record{};
      store_le64(record.data(), address_of(id_json.c_str()));
      store_le32(record.data() + 8, static_cast<std::uint32_t>(req.conn_id));
      store_le64(record.data() + 16, address_of(reinterpret_cast<const void*>(&CQXP2PTunnel::OnLibraryStatus)));
      store_le64(record.data() + 24, address_of(this));
      session = api_.create_session_v1(record.data());
    } else {
      session = api_.create_session(id_json.c_str());
    }
    p2p_log("qx%s:: call [qx_p2p_agent_create_session_v1] result:%p(0 means fail), id:%s, conn:%ld\n", tag,
            session, id, conn);
  }
  if (session != nullptr) {
    {
      std::lock_guard<platform::critical_section> g(table_lock_);
      // A request stopped in the meantime has no entry to fill. The work still goes on, and the
      // check at the end disposes of the session.
      const auto it = table_.find(req.conn_id);
      if (it != table_.end()) it->second.session = session;
    }
    std::int32_t r = api_.start_connect(session, id_json.c_str());
    p2p_log("qx%s:: call [qx_p2p_agent_start_connect] result:%d(<0 means fail), id:%s, session:%p, conn:%ld\n", tag,
            r, id, session, conn);
    if (r == 0) {
      local_port = PickLocalPort();
      char mapping[128];
      // Filled in, the text reads for example {"protocol" : "https", "local_port" : 20001}. With a
      // five-letter word and a five-digit port it is 44 characters long, well inside the buffer.
      std::snprintf(mapping, sizeof mapping, "{\"protocol\" : \"%s\", \"local_port\" : %d}",
                    ProtocolWord(req.protocol_flags), local_port);
      r = api_.start_port_mapping(session, mapping);
      p2p_log("qx%s:: call [qx_p2p_agent_start_port_mapping] result:%s, session:%p, id:%s, device port:%d, "
              "conn:%ld\n",
              tag, error_text(r), session, id, req.device_port, conn);
      if (r != 0) {
        // Setting the port to 0 after its release keeps the cleanup at the end from releasing it a
        // second time.
        ReleaseLocalPort(local_port);
        local_port = 0;
      } else {
        // The first four bytes tell the library the record's size, 20. The answers are the route
        // mode in byte 4 and three flag words at 8, 12 and 16, the last of which ends exactly at
        // 20.
        std::array<std::uint8_t, kStatusRecord> status{};
        store_le32(status.data(), kStatusRecord);
        r = api_.status(session, status.data());
        if (r == 0) {
          result.path_mode = status[4];
          result.support_flags = load_le32(status.data() + 8);
          result.find_flags = load_le32(status.data() + 12);
          result.app_flags = load_le32(status.data() + 16);
          p2p_log("qx%s: call [qx_p2p_agent_status] result:success, session:%d, id:%s, proxy:%d(0:p2p, 1:relay, "
                  "2:lan), support:%s, find:%s, app:%s, conn:%ld\n",
                  tag, low_bits(session), id, result.path_mode, FlagWords(result.support_flags).c_str(),
                  FlagWords(result.find_flags).c_str(), FlagWords(result.app_flags).c_str(), conn);
          mapped = true;
        } else {
          p2p_log("qx%s: call [qx_p2p_agent_status] result:%s, id:%s, session:%d, conn:%ld\n", tag, error_text(r),
                  id, low_bits(session), conn);
          ReleaseLocalPort(local_port);
          local_port = 0;
        }
      }
    }
  }

  bool kept = false;
  {
    // Finding the entry and making the callback happen under one lock. A StopGetIPAndPort on
    // another thread either removes the entry first, and no callback is made, or waits until the
    // callback has returned.
    std::lock_guard<platform::critical_section> g(table_lock_);
    const auto it = table_.find(req.conn_id);
    if (it != table_.end()) {
      P2PPortCallback on_port = it->second.on_port;
      if (mapped) {
        if (it->second.local_port != 0) ReleaseLocalPort(it->second.local_port);
        // From here the entry owns session and port. A non-zero local_port is the sign by which
        // StopGetIPAndPort knows that the worker is done and the session is its to destroy.
        it->second.session = session;
        it->second.local_port = local_port;
        kept = true;
      } else {
        table_.erase(it);
      }
      const std::uint16_t reported = kept ? local_port : 0;
      if (on_port) on_port(reported, &result);
      p2p_log("qx%s:: callback to sdk, session:%p, id:%s, mapping port:%d, conn:%ld\n", tag, session, id, reported,
              conn);
    }
  }
  if (kept) return;
  // Two cases get here: a step failed, or the mapping stands but the request was stopped
  // meanwhile. In the second, local_port is still set and is released with the session.
  if (local_port != 0) ReleaseLocalPort(local_port);
  if (session != nullptr) {
    api_.destroy_session(session);
    p2p_log("qx%s:: call [qx_p2p_agent_destroy_session] in [GetPortFromIDQX],session:%p, id:%s, conn:%ld\n", tag,
            session, id, conn);
  }
  --connected_;
}

// Called by the library with a raw notice: conn_id at offset 8, tunnel address at 16, route mode
// in byte 24 and a 16-bit local port at 40.
void CQXP2PTunnel::OnLibraryStatus(const void* notice) {
  if (notice == nullptr) return;
  const auto* n = static_cast<const std::uint8_t*>(notice);
  const auto* tunnel = reinterpret_cast<CQXP2PTunnel*>(static_cast<std::uintptr_t>(load_le64(n + 16)));
  if (tunnel == nullptr) return;
  // Held until on_status returns, so the tunnel cannot finish its destructor meanwhile. The
  // callback must not destroy the tunnel itself, since the destructor takes this same
  // non-recursive mutex. The order is this mutex first, then table_lock_.
  std::lock_guard<std::mutex> live(live_tunnels_mutex());
  // The address is compared as a plain value; the tunnel's members are touched only after it is
  // found in the set.
  if (live_tunnels().count(tunnel) == 0) return;
  auto* self = const_cast<CQXP2PTunnel*>(tunnel);
  const auto conn_id = static_cast<std::int32_t>(load_le32(n + 8));
  std::lock_guard<platform::critical_section> g(self->table_lock_);
  const auto it = self->table_.find(conn_id);
  if (it == self->table_.end() || it->second.on_status == nullptr) return;
  P2PStatusEvent event;
  event.path_mode = n[24];
  event.local_port = load_le16(n + 40);
  event.owner = it->second.owner;
  it->second.on_status(0, &event);
}

// Returns 1 for an unknown conn_id too, so stopping twice does no harm: the entry is copied and
// erased in one locked step, and the second call finds nothing.
std::int32_t CQXP2PTunnel::StopGetIPAndPort(std::int32_t conn_id) {
  P2PTunnelEntry entry;
  bool found = false;
  {
    std::lock_guard<platform::critical_section> g(table_lock_);
    const auto it = table_.find(conn_id);
    if (it != table_.end()) {
      entry = it->second;
      table_.erase(it);
      found = true;
    }
  }
  const char* tag = p2p_tag(entry.alone_p2p);
  if (found) {
    // The library is called after table_lock_ has been released, because OnLibraryStatus needs
    // that lock when the library calls in.
    if (entry.local_port != 0) {
      ReleaseLocalPort(entry.local_port);
      const std::int32_t r = api_.destroy_session(entry.session);
      p2p_log("qx%s:: call [qx_p2p_agent_destroy_session], session:%p, id:%s, ret:%s, conn:%ld\n", tag,
              entry.session, entry.device_id, error_text(r), static_cast<long>(conn_id));
      --connected_;
    } else {
      // The worker is still running: it finds its entry gone and destroys the
      // session itself, so the session goes exactly once.
      p2p_log("qx%s:: call [qx_p2p_agent_destroy_session], failed, not find sess, id:%s, conn:%ld\n", tag,
              entry.device_id, static_cast<long>(conn_id));
    }
  }
  p2p_log("qx%s:: app call [StopGetIPAndPort], session:%p, id:%s, conn:%ld\n", tag, entry.session, entry.device_id,
          static_cast<long>(found ? conn_id : 0));
  return 1;
}

// The return value says whether the check was made, and *status carries its outcome: for an
// offline device the function returns 0 and *status is -15. When it returns -1, *status is left
// untouched.
std::int32_t CQXP2PTunnel::CheckDeviceOnline(const KavroP2POnlineParam* param, std::int32_t* status) {
  if (!initialised_ || param == nullptr || status == nullptr) return -1;
  *status = -1;
  // device_id need not be terminated when it fills its array, so the copy is bounded by the
  // array's size.
  const std::string id(param->device_id, strnlen(param->device_id, sizeof param->device_id));
  const std::string json = OnlineJson(id.c_str(), param->timeout);
  *status = OnlineStatus(api_.check_device_online(json.c_str()));
  return 0;
}

void CQXP2PTunnel::SetAppState(std::int32_t state) {
  app_state_ = state;
  BackgroundDestroy(state);
}

// Passes the state on with a null session and leaves the tunnel's own sessions open. The library's
// answer is only logged, as -1 when it lacks the function, and the return value is 1 either way.
std::int32_t CQXP2PTunnel::BackgroundDestroy(std::int32_t state) {
  const std::int32_t r = api_.enter_background ? api_.enter_background(nullptr, state, -1) : -1;
  p2p_log("qx: app call [BackgroundDestroy], connected agent count:%ld, must be 0, do nothing here, ret:%d\n",
          static_cast<long>(connected_.load()), r);
  return 1;
}

void CQXP2PTunnel::SetNetworkStatusChanged() {
  const std::int32_t r = api_.network_status_changed ? api_.network_status_changed(nullptr) : -1;
  p2p_log("qx: app call [SetNetworkStatusChanged], ret:%d\n", r);
}

void CQXP2PTunnel::SetNetworkStatusChanged(const char* text, std::int32_t a, std::int32_t b) {
  // The library gets the caller's pointer unchanged, null included; only the log line replaces a
  // null, because %s needs a string.
  const std::int32_t r = api_.set_operator_plmn ? api_.set_operator_plmn(text, -1, a, b) : -1;
  p2p_log("qx: app call [SetNetworkStatusChanged], ret:%d, param:%s\n", r, text ? text : "empty");
}

}  // namespace kavro
