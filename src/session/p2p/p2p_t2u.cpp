// The tunnel over the t2u library. The library has two parallel function sets,
// each bound to its own P2P server; a request uses one of them by its type
// number. A request waits for the server, asks whether the device is online,
// learns the device port when it has none, then adds a port mapping with
// retries and polls it until it stands.
#include <bit>
#include <cstring>

#include "protocol/protocol.h"
#include "runtime/runtime.h"
#include "session/p2p/p2p_vendors.h"

namespace kavro {
namespace {

// Maps a local port to a device port through one of two function sets, first_ and second_, taken
// from the same library. StartGetIPAndPort files an entry in table_ and queues GetPortFromIDVVSee,
// which maps with AddPortAndWait and reports through the request's callback. Removing the entry is
// the stop signal: a worker that misses it deletes its own mapping, while a finished mapping is
// deleted by a queued DelPort. Init must come before requests. BackgroundDestroy ends the work and
// unloads the library, so Init has to load it again afterwards.
constexpr std::uint16_t kMediaPortService = 50000;
constexpr std::uint16_t kDefaultServerPort = 8000;
constexpr std::uint32_t kPollPauseMs = 200;
// Nine pauses of 200 ms give the server about 1.8 seconds to become ready.
constexpr int kServerWaits = 9;
// Fifty polls of 200 ms give a mapping about 10 seconds to stand. The add tries follow one another
// without a pause.
constexpr int kAddTries = 50, kStatusPolls = 50;
constexpr std::size_t kQueryInfo = 1024, kQueryExtra = 128;

// A fixed-width field may be full and lack a terminator, so the read stops at width.
std::string text_field(const std::uint8_t* p, std::size_t width) {
  const char* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, width));
}

}  // namespace

CVVSeeP2PTunnel::CVVSeeP2PTunnel() = default;

CVVSeeP2PTunnel::~CVVSeeP2PTunnel() {
  initialised_ = 0;
  // With the flag already cleared, polling workers give up early, and the wait ends before the
  // members they use go away.
  work_.wait_idle();
  // A non-zero app_state_ also shuts down and unloads the library; otherwise it stays loaded and
  // only the count is logged.
  if (app_state_ != 0) {
    BackgroundDestroy(app_state_);
  } else {
    p2p_log("vv: app call [~CVVSeeP2PTunnel], connected agent count:%ld\n", static_cast<long>(connected_.load()));
  }
}

CVVSeeP2PTunnel* CVVSeeP2PTunnel::Instance() {
  return p2p_singleton<CVVSeeP2PTunnel>::get([](CVVSeeP2PTunnel& t) {
    const p2p_ini_settings s = read_p2p_ini_settings(ini_path());
    // The default servers must be set before Init, which hands them to the library's init
    // functions.
    t.SetDefaultServers(s.t2u_server1, s.t2u_server2);
    t.Init(nullptr);
  });
}

CVVSeeP2PTunnel* CVVSeeP2PTunnel::Instance(std::uint8_t) { return Instance(); }

void CVVSeeP2PTunnel::SetDefaultServers(const std::string& first, const std::string& second) {
  default_first_ = first;
  default_second_ = second;
}

// With a custom server in use, types 5 and 7 change places and other types pass through: 5 gives
// 7, and 7 gives 5. Init also moves default_first_ from first_ to second_ in that case.
std::uint8_t CVVSeeP2PTunnel::TurnType(std::uint8_t p2p_type, bool custom_servers) {
  if (!custom_servers) return p2p_type;
  if (p2p_type == 5) return 7;
  if (p2p_type == 7) return 5;
  return p2p_type;
}

// The library answers 1 for online and 0 for offline, while callers expect 0 for online and -15
// for offline. Any other answer becomes -1.
std::int32_t CVVSeeP2PTunnel::OnlineStatus(std::int32_t query_result) {
  if (query_result == 1) return 0;
  if (query_result == 0) return -15;
  return -1;
}

std::int32_t CVVSeeP2PTunnel::Init(const char* module_file) {
  if (initialised_) return 1;
  const std::string path =
      platform::folder_of(module_file ? std::string(module_file) : platform::library_path()) +
      "p2p/x64/VV/libt2u.so";
  if (module_ == nullptr) module_ = platform::load_library(path);
  if (module_ == nullptr) {
    p2p_log("vv: load libt2u.dll failed, path:%s\n", path.c_str());
    return 0;
  }
  // Both sets must be complete, and they are built in locals so that a failed Init leaves first_
  // and second_ unchanged. Each name is prefix plus function: "add_port" is looked up as
  // "t2u_add_port" and as "t2u2_add_port".
  t2u_set sets[2];
  const char* const prefixes[2] = {"t2u_", "t2u2_"};
  for (int i = 0; i < 2; ++i) {
    const std::string p = prefixes[i];
    resolve_p2p_function(module_, (p + "init").c_str(), sets[i].init);
    resolve_p2p_function(module_, (p + "exit").c_str(), sets[i].exit);
    resolve_p2p_function(module_, (p + "status").c_str(), sets[i].status);
    resolve_p2p_function(module_, (p + "query").c_str(), sets[i].query);
    resolve_p2p_function(module_, (p + "query_ex").c_str(), sets[i].query_ex);
    resolve_p2p_function(module_, (p + "add_port").c_str(), sets[i].add_port);
    resolve_p2p_function(module_, (p + "del_port").c_str(), sets[i].del_port);
    resolve_p2p_function(module_, (p + "port_status").c_str(), sets[i].port_status);
    const t2u_set& s = sets[i];
    if (!s.init || !s.exit || !s.status || !s.query || !s.query_ex || !s.add_port || !s.del_port || !s.port_status)
      return 0;
  }
  first_ = sets[0];
  second_ = sets[1];

  // The block holds two records of 132 bytes, each a 128-byte host and a 32-bit port. The second
  // host therefore starts at 132 and its port at 132 + 128 = 260.
  const std::uint8_t* server = sdk_config_instance().p2p_server;
  const std::string host = text_field(server, 128), second_host = text_field(server + 132, 128);
  const std::uint32_t port = load_le32(server + 128), second_port = load_le32(server + 260);
  // A custom server counts only with both host and port. It goes to first_, and second_ takes the
  // second custom server or, without one, default_first_.
  if (!host.empty() && port != 0) {
    custom_server_ = 1;
    first_.init(host.c_str(), static_cast<std::uint16_t>(port), "");
    if (!second_host.empty() && second_port != 0) {
      second_.init(second_host.c_str(), static_cast<std::uint16_t>(second_port), "");
    } else {
      second_.init(default_first_.c_str(), kDefaultServerPort, "");
    }
  } else {
    second_.init(default_second_.c_str(), kDefaultServerPort, "");
    first_.init(default_first_.c_str(), kDefaultServerPort, "");
  }
  p2p_log("vv: call [t2u_init && t2u2_init] result:%d(<0 means fail)\n", 0);
  // This says that the functions are in place, not that a server answers; each worker polls
  // status() to learn that.
  initialised_ = 1;
  return 1;
}

// Clears the flag without unloading anything. A worker in its polling loops sees this and gives
// up; BackgroundDestroy is what shuts the library down.
std::int32_t CVVSeeP2PTunnel::Uninit() {
  initialised_ = 0;
  p2p_log("vv: app call [~CVVSeeP2PTunnel], connected agent count:%ld\n", static_cast<long>(connected_.load()));
  return 1;
}

std::int32_t CVVSeeP2PTunnel::StartGetIPAndPort(const P2PTunnelRequest* request) {
  if (request == nullptr) return 0;
  auto copy = copy_p2p_request(*request);
  // The type is turned before the entry is made from the copy, so the worker and a later DelPort
  // pick the same function set.
  copy->p2p_type = TurnType(request->p2p_type, custom_server_ != 0);
  const P2PTunnelEntry entry = p2p_entry_of(*copy);
  {
    std::lock_guard<platform::critical_section> g(table_lock_);
    // Filed before queueing, because the worker reads a missing entry as a stopped request. If
    // queueing fails, the entry is taken out again.
    table_[entry.conn_id] = entry;
  }
  if (!work_.queue([this, copy] { GetPortFromIDVVSee(*copy); })) {
    std::lock_guard<platform::critical_section> g(table_lock_);
    table_.erase(entry.conn_id);
    return 0;
  }
  p2p_log("vv%s: app call [StartGetIPAndPort], id:%s, conn:%ld\n", p2p_tag(copy->alone_p2p), copy->device_id,
          static_cast<long>(copy->conn_id));
  return copy->conn_id;
}

// Lets a worker notice a stop between its steps. The answer may be out of date as soon as the lock
// is released, so the worker looks again under the lock before it hands over a mapping.
bool CVVSeeP2PTunnel::entry_alive(std::int32_t conn_id) {
  std::lock_guard<platform::critical_section> g(table_lock_);
  return table_.count(conn_id) != 0;
}

// On success the caller owns the returned local port and its mapping and must delete both. When ok
// is false there is nothing to clean up.
CVVSeeP2PTunnel::port_wait CVVSeeP2PTunnel::AddPortAndWait(const P2PRequestCopy& req, std::uint16_t device_port) {
  const t2u_set& set = set_of(req.p2p_type);
  port_wait out;
  std::uint16_t local_port = PickLocalPort();

  bool last_try = false;
  for (int i = 0; i < kAddTries; ++i) {
    if (set.add_port(req.device_id, device_port, local_port) > 0) break;
    // The refused port is given back and another picked, so local_port is held exactly once
    // whenever the loop ends.
    ReleaseLocalPort(local_port);
    local_port = PickLocalPort();
    if (last_try) break;
    // A stop is noticed only after a failed add, and one more try follows: if the entry is gone
    // after the third failure, the fourth try is the last.
    if (!entry_alive(req.conn_id)) last_try = true;
  }

  // Also after every add failed: the status of a port that was never added
  // ends the wait.
  for (int i = 0; i < kStatusPolls; ++i) {
    std::array<std::uint8_t, 88> status{};
    // 1 means that the mapping stands, 0 that it is still pending, and any other value ends the
    // wait. The loop pauses before leaving unless the value is -1 or -5.
    const std::int32_t r = set.port_status(local_port, status.data());
    if (r == 1) {
      out.status = status;
      platform::sleep_ms(kPollPauseMs);
      out.ok = true;
      out.local_port = local_port;
      return out;
    }
    if (r != 0) {
      if (r != -1 && r != -5) platform::sleep_ms(kPollPauseMs);
      break;
    }
    platform::sleep_ms(kPollPauseMs);
    // A stop or a shutdown is seen after at most one pause, instead of after all fifty polls.
    if (!entry_alive(req.conn_id) || !initialised_) break;
  }
  // The mapping is deleted here, by the one who holds its local port, so the
  // caller holds nothing to delete.
  set.del_port(local_port);
  ReleaseLocalPort(local_port);
  return out;
}

void CVVSeeP2PTunnel::GetPortFromIDVVSee(const P2PRequestCopy& req) {
  const char* tag = p2p_tag(req.alone_p2p);
  const char* id = req.device_id;
  const long conn = req.conn_id;
  p2p_log("vv%s: start [GetPortFromIDVVSee] id:%s, init_success:%d, conn:%ld\n", tag, id, initialised_.load(), conn);
  ++connected_;
  P2PPortResult result;
  result.context = req.context;
  result.conn_id = req.conn_id;
  const t2u_set& set = set_of(req.p2p_type);
  std::uint16_t local_port = 0;
  bool mapped = false;

  // The steps sit in a lambda so that each early return still reaches the common end below, where
  // the table is settled, the callback made and the count corrected.
  [&] {
    if (!initialised_) return;
    // Waits for the server until it is ready, the tunnel is shut down or the tries run out; the
    // status is then read once more to decide.
    for (int i = 0; i < kServerWaits; ++i) {
      if (set.status() == 1 || !initialised_) break;
      platform::sleep_ms(kPollPauseMs);
    }
    std::int32_t r = set.status();
    p2p_log("vv%s: call [t2u_status] result:%d(==1 means success), id:%s, conn:%ld\n", tag, r, id, conn);
    if (r != 1) return;
    r = set.query(id);
    p2p_log("vv%s: call [t2u_query] result:%d(==1 online,==0 offline, ==-1 fail), id:%s, conn:%ld\n", tag, r, id,
            conn);
    if (r != 1) return;

    std::uint16_t device_port = req.device_port;
    if (device_port == 0) {
      // The vector starts out as zeros, so a query that writes nothing reads as port 0. The port
      // is the first two bytes, low byte first: 40 1F in hex is 0x1F40, or 8000.
      std::vector<char> info(kQueryInfo), extra(kQueryExtra);
      r = set.query_ex(id, info.data(), static_cast<std::int32_t>(info.size()), extra.data(),
                       static_cast<std::int32_t>(extra.size()));
      const std::uint16_t named = load_le16(reinterpret_cast<const std::uint8_t*>(info.data()));
      if (r == 1 && named != 0) {
        device_port = named;
        p2p_log("vv%s: call [t2u_query_ex] success, id:%s, device port:%d, conn:%ld\n", tag, id, device_port, conn);
      } else {
        // When the query names no port, a temporary mapping to device port 50000 is made and the
        // device is asked through it for its media port.
        const port_wait query = AddPortAndWait(req, kMediaPortService);
        p2p_log("vv%s: call [t2u_port_status] result:%d(>0 means success), id:%s, device port:%d, conn:%ld\n", tag,
                query.ok ? 1 : 0, id, kMediaPortService, conn);
        if (!query.ok) return;
        device_port = QueryMediaPort(query.local_port);
        p2p_log("vv%s: get media port from 50000, id:%s, media port:%d, conn:%ld\n", tag, id, device_port, conn);
        // The temporary mapping has done its work whatever the answer was, so it is removed before
        // a port of 0 ends the request.
        set.del_port(query.local_port);
        ReleaseLocalPort(query.local_port);
        if (device_port == 0) return;
      }
    }

    const port_wait w = AddPortAndWait(req, device_port);
    p2p_log("vv%s: call [t2u_port_status] result:%d(>0 means success), id:%s, device port:%d, conn:%ld\n", tag,
            w.ok ? 1 : 0, id, device_port, conn);
    if (!w.ok) return;
    const std::uint8_t* s = w.status.data();
    // Reads the 88-byte status by offset: the address text fills the first 20 bytes and the
    // numbers follow. The loss rate at 28 is a float's bit pattern, hence the bit_cast instead of
    // a numeric conversion.
    p2p_log("vv%s: id:%s, remote ip:%s, remote port:%d, proxy:%d(1:relay), lost_rate:%f, band width:%d(KB/s), "
            "remote nat:%d, local nat:%d, remote version:%d, conn:%ld\n",
            tag, id, text_field(s, 20).c_str(), static_cast<int>(load_le32(s + 20)),
            static_cast<int>(load_le32(s + 24)), static_cast<double>(std::bit_cast<float>(load_le32(s + 28))),
            static_cast<int>(load_le32(s + 32)), static_cast<int>(load_le32(s + 36)),
            static_cast<int>(load_le32(s + 40)), static_cast<int>(load_le32(s + 84)), conn);
    // Any non-zero relay value is reported as 1, so the caller sees 0 or 1.
    result.path_mode = load_le32(s + 24) != 0 ? 1 : 0;
    local_port = w.local_port;
    mapped = true;
  }();

  bool kept = false;
  {
    // The lock covers both the look at the entry and the callback. A stop on another thread either
    // comes first and prevents the callback or waits until it has returned.
    std::lock_guard<platform::critical_section> g(table_lock_);
    const auto it = table_.find(req.conn_id);
    if (it != table_.end()) {
      if (mapped) {
        if (it->second.local_port != 0) ReleaseLocalPort(it->second.local_port);
        // The entry now owns the port, and the non-zero value tells DelPort that there is a
        // mapping to delete.
        it->second.local_port = local_port;
        kept = true;
      } else {
        table_.erase(it);
      }
      const std::uint16_t reported = kept ? local_port : 0;
      if (req.on_port) req.on_port(reported, &result);
      p2p_log("vv%s: callback to sdk, id:%s, mapping port:%d, conn:%ld\n", tag, id, reported, conn);
    }
  }
  if (kept) return;
  // Reached with a standing mapping only when the request was stopped during the work. DelPort saw
  // local port 0 in its copy and did nothing, so the mapping is deleted here.
  if (mapped) {
    set.del_port(local_port);
    p2p_log("vv%s: call [t2u_del_port] in [GetPortFromIDVVSee], id:%s, conn:%ld\n", tag, id, conn);
    ReleaseLocalPort(local_port);
  }
  --connected_;
}

// Returns before the mapping is gone, since the deletion is queued. An unknown conn_id gives 1,
// and 0 means that the deletion could not be queued.
std::int32_t CVVSeeP2PTunnel::StopGetIPAndPort(std::int32_t conn_id) {
  std::shared_ptr<P2PTunnelEntry> entry;
  {
    std::lock_guard<platform::critical_section> g(table_lock_);
    const auto it = table_.find(conn_id);
    if (it != table_.end()) {
      // The entry leaves the table at once, which is what a running worker looks for, and the
      // queued work keeps its own copy.
      entry = std::make_shared<P2PTunnelEntry>(it->second);
      table_.erase(it);
    }
  }
  if (entry && !work_.queue([this, entry] { DelPort(*entry); })) return 0;
  p2p_log("vv%s: app call [StopGetIPAndPort], id:%s, conn:%ld\n", p2p_tag(entry ? entry->alone_p2p : 0),
          entry ? entry->device_id : "", static_cast<long>(conn_id));
  return 1;
}

void CVVSeeP2PTunnel::DelPort(const P2PTunnelEntry& entry) {
  // Without a local port the worker still runs (or failed) and deletes what it made.
  if (entry.local_port == 0) return;
  ReleaseLocalPort(entry.local_port);
  const t2u_set& set = set_of(entry.p2p_type);
  // BackgroundDestroy empties both sets, so a deletion that runs after it finds a null function
  // here and skips the call.
  if (set.del_port) set.del_port(entry.local_port);
  p2p_log("vv%s: call [t2u_del_port], id:%s, conn:%ld\n", p2p_tag(entry.alone_p2p), entry.device_id,
          static_cast<long>(entry.conn_id));
  // Balances the increment made by the worker that kept this mapping.
  --connected_;
}

// Returns 0 when the query was made, with its outcome in *status, and -1 when the tunnel is not
// initialised or an argument is null.
std::int32_t CVVSeeP2PTunnel::CheckDeviceOnline(const KavroP2POnlineParam* param, std::int32_t* status) {
  if (!initialised_ || param == nullptr || status == nullptr) return -1;
  *status = -1;
  const std::string id(param->device_id, strnlen(param->device_id, sizeof param->device_id));
  // The set is chosen by the low byte of p2p_type alone.
  const t2u_set& set = set_of(static_cast<std::uint8_t>(param->p2p_type & 0xFF));
  *status = OnlineStatus(set.query(id.c_str()));
  return 0;
}

std::int32_t CVVSeeP2PTunnel::BackgroundDestroy(std::int32_t) {
  // Cleared first so that polling workers leave their loops and the wait below is short. On a work
  // item thread the wait is skipped, as that thread would be waiting for itself.
  initialised_ = 0;
  // The library goes away below: no worker of this tunnel may still be in it.
  if (!platform::on_work_item_thread()) work_.wait_idle();
  p2p_log("vv: app call [BackgroundDestroy], connected agent count:%ld, must be 0\n",
          static_cast<long>(connected_.load()));
  // The null tests allow a call before Init or a second call in a row. Both exits must run while
  // the library is still loaded.
  if (first_.exit) first_.exit();
  if (second_.exit) second_.exit();
  // The pointers lead into the library's code, so they are dropped before it is unloaded. With
  // module_ null, the next Init loads the library afresh.
  first_ = t2u_set{};
  second_ = t2u_set{};
  platform::free_library(module_);
  module_ = nullptr;
  return 1;
}

}  // namespace kavro
