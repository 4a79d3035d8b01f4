// Stand-in for the maker's P2P agent library (QXP2PLibrary). A session is
// made for a device id, connected, and then maps a local port on 127.0.0.1
// by protocol name; the control file says where each protocol of a device
// leads on loopback, which route mode the session reports, and which
// route-mode notices the library sends from its own thread.
//
// Built a second time with QX_STANDIN_WITHOUT_SESSION_V1: an older agent
// library that has no session record and so never sends notices.
#include <algorithm>
#include <chrono>
#include <deque>

#include "standin_common.h"

namespace {

using standin::control;

// Result codes of this library.
constexpr std::int32_t kOk = 0;
// A `fail` line in the control file can end a call with a number of its own, so callers may also
// get codes outside this list.
constexpr std::int32_t kBadArgument = -3;
constexpr std::int32_t kOffline = -22;
constexpr std::int32_t kNotConnected = -30;
constexpr std::int32_t kNoSuchProtocol = -31;
constexpr std::int32_t kPortInUse = -32;
constexpr std::int32_t kNotInitialised = -33;
constexpr std::int32_t kCancelled = -34;

// Smallest size a caller may announce in a status record: the last field, the app bits, starts at
// 16 and takes 4 bytes.
constexpr std::size_t kStatusRecordSize = 20;
constexpr std::size_t kNoticeSize = 48;

using status_function = void (*)(const void* notice);

// Gives each protocol word its own bit, so that several can be OR-ed into one set. The wildcard
// yields 1 + 2 + 8 + 64 = 75, which leaves out the two _only words and telnet. An unknown word
// yields 0 and so adds nothing to a set.
std::uint32_t protocol_bit(std::string_view word) {
  if (word == "auto") return 1;
  if (word == "http") return 2;
  if (word == "http_only") return 4;
  if (word == "https") return 8;
  if (word == "https_only") return 16;
  if (word == "telnet") return 32;
  if (word == "media") return 64;
  if (word == "*") return 1 | 2 | 8 | 64;
  return 0;
}

// State behind one handle; the handle is this object's address. The connected flag, app bits and
// mappings are guarded by agent::mutex, while the id, connection id, callback and context are set
// before the session enters the map and stay fixed. Calls hold it by shared_ptr, so a session
// destroyed during their delay stays valid until they return.
struct session {
  std::string device_id;
  std::int32_t conn_id = 0;
  status_function on_status = nullptr;
  void* context = nullptr;
  bool connected = false;
  // Bit of the protocol mapped last: a later mapping replaces the value rather than adding to it.
  std::uint32_t app_bits = 0;
  std::vector<std::unique_ptr<standin::port_forwarder>> mappings;
  // Atomic because a delayed call reads it under the waiter's own lock, not under agent::mutex.
  std::atomic<bool> cancelled{false};
};

// The session key is compared and looked up but not dereferenced, so a queued notice keeps no
// session alive.
struct pending_notice {
  std::chrono::steady_clock::time_point due;
  const void* session_key;
  std::uint8_t mode;
  std::uint16_t local_port;
};

// Owns the sessions and the thread that delivers notices. One mutex guards the session map, the
// notice queue and the notifier's state; it is released while a callback runs and while forwarders
// are torn down, since both can take long or lead back into this library.
class agent {
 public:
  // Destroying a std::thread that is still joinable ends the process, so the notifier has to be
  // gone before the members are.
  ~agent() { uninit(); }

  std::mutex mutex;
  bool initialised = false;
  std::map<const void*, std::shared_ptr<session>> sessions;
  standin::waiter waits;

  // Does nothing while a notifier exists, so repeated initialisation keeps the one thread. The
  // waiter is reopened because uninit leaves it shut, which would cut every later delay at once.
  void start_notifier() {
    std::lock_guard lock(mutex);
    if (notifier_.joinable()) return;
    stopping_ = false;
    waits.reopen();
    notifier_ = std::thread([this] { notify_loop(); });
  }

  void uninit() {
    // The thread and the sessions are moved into locals under the lock and finished off after it
    // is released. Joining with the lock held would deadlock, because notify_loop needs the same
    // mutex to leave.
    std::thread notifier;
    std::map<const void*, std::shared_ptr<session>> gone;
    {
      std::lock_guard lock(mutex);
      initialised = false;
      stopping_ = true;
      notices_.clear();
      notifier.swap(notifier_);
      gone.swap(sessions);
      // Set before the waiter is shut, so a call cut out of its delay finds its session cancelled.
      for (auto& [key, s] : gone) s->cancelled = true;
    }
    waits.shut_down();
    cv_.notify_all();
    // A callback may itself call uninit, and a thread cannot join itself; in that case it is
    // detached.
    if (notifier.joinable() && notifier.get_id() != std::this_thread::get_id()) notifier.join();
    else if (notifier.joinable()) notifier.detach();
    // The port forwarders close and join here, outside the lock.
    gone.clear();
  }

  // Handles are looked up by address and not dereferenced first, so a null or already destroyed
  // handle comes back as an empty pointer. The returned shared_ptr keeps the session alive after
  // the lock is gone.
  std::shared_ptr<session> find(const void* key) {
    std::lock_guard lock(mutex);
    const auto it = sessions.find(key);
    return it == sessions.end() ? nullptr : it->second;
  }

  // Takes the session out; once this returns no notice of it runs or will run.
  std::shared_ptr<session> remove(const void* key) {
    std::unique_lock lock(mutex);
    const auto it = sessions.find(key);
    if (it == sessions.end()) return nullptr;
    auto s = it->second;
    sessions.erase(it);
    s->cancelled = true;
    // Removes what is still queued; a notice already taken off the queue is covered by the wait on
    // in_flight_ below.
    std::erase_if(notices_, [&](const pending_notice& n) { return n.session_key == key; });
    // A callback may destroy its own session. Waiting there would block the notifier on itself, so
    // that thread skips the wait.
    if (std::this_thread::get_id() != notifier_id_) {
      cv_.wait(lock, [&] { return in_flight_ != key; });
    }
    lock.unlock();
    // A call delayed on this session re-checks its cancel flag only when woken, and otherwise
    // would sleep out its full delay.
    waits.wake();
    return s;
  }

  // Turns the `notice` lines of a function into queue entries: mode word, then optionally a port
  // and a delay in milliseconds. With local_port 8080, the words "relay - 200" give mode 1, port
  // 8080, due in 200 ms. Nothing is queued for a session that is gone or has no callback.
  void queue_notices(const control& c, std::string_view function, const void* key, std::uint16_t local_port) {
    const auto lines = c.notices(function);
    if (lines.empty() || key == nullptr) return;
    std::lock_guard lock(mutex);
    const auto it = sessions.find(key);
    if (!initialised || it == sessions.end() || it->second->on_status == nullptr) return;
    for (const auto& v : lines) {
      const auto mode = v.empty() ? std::nullopt : standin::parse_mode(v[0]);
      // A line whose mode is missing or unreadable is skipped and the remaining lines still count.
      if (!mode) continue;
      std::uint16_t port = local_port;
      // A dash, or no second word, keeps the caller's port; text that is not a number gives port
      // 0.
      if (v.size() > 1 && v[1] != "-") port = static_cast<std::uint16_t>(standin::parse_int(v[1]).value_or(0));
      const auto after = v.size() > 2 ? standin::parse_int(v[2]).value_or(0) : 0;
      // A negative delay counts as zero, so the notice is due at once.
      notices_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(after, 0)),
                          key, *mode, port});
    }
    // The notifier may be asleep until a later due time, or without one; waking it makes it choose
    // again from the enlarged queue.
    cv_.notify_all();
  }

 private:
  // Delivers notices one at a time in order of due time. Each wake-up goes back to the top of the
  // loop, so a stop, a removed session or an earlier notice that arrived during the sleep is taken
  // into account.
  void notify_loop() {
    std::unique_lock lock(mutex);
    // Written under the mutex, since remove compares it under the same mutex to tell whether it
    // runs inside a callback.
    notifier_id_ = std::this_thread::get_id();
    while (!stopping_) {
      if (notices_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // The queue is in order of arrival, not of time, hence the search. Among equal due times
      // min_element picks the first one queued.
      auto next = std::min_element(notices_.begin(), notices_.end(),
                                   [](const auto& a, const auto& b) { return a.due < b.due; });
      if (std::chrono::steady_clock::now() < next->due) {
        cv_.wait_until(lock, next->due);
        continue;
      }
      // Copied out because the erase invalidates the iterator, and the fields are still needed
      // while the callback runs.
      const pending_notice n = *next;
      notices_.erase(next);
      const auto it = sessions.find(n.session_key);
      if (it == sessions.end()) continue;
      // Bytes that are not filled in below stay zero. The record lives on this stack, so the
      // callback must copy what it wants to keep.
      std::uint8_t record[kNoticeSize] = {};
      standin::store_le32(record + 8, static_cast<std::uint32_t>(it->second->conn_id));
      standin::store_pointer(record + 16, it->second->context);
      record[24] = n.mode;
      standin::store_le16(record + 40, n.local_port);
      const auto fn = it->second->on_status;
      // Set before the unlock, so that remove cannot slip in between and return while the callback
      // is about to start.
      in_flight_ = n.session_key;
      // The callback runs without the lock and can therefore call back into the library, whose
      // functions take this mutex.
      lock.unlock();
      fn(record);
      lock.lock();
      in_flight_ = nullptr;
      // Wakes a remove that waits for this callback to end.
      cv_.notify_all();
    }
  }

  std::condition_variable cv_;
  std::deque<pending_notice> notices_;
  std::thread notifier_;
  std::thread::id notifier_id_;
  bool stopping_ = false;
  // Session key of the running callback, null between callbacks.
  const void* in_flight_ = nullptr;
};

agent g_agent;

std::string text_or_null(const char* s) { return s == nullptr ? "(null)" : s; }

// The device id of an id or online JSON text.
std::optional<std::string> id_of(const char* json) {
  // Nested containers are read as empty text, so an id given as an object or array is refused like
  // an empty one. A bare number is taken as its digits.
  if (json == nullptr) return std::nullopt;
  const auto members = standin::read_json_object(json);
  if (!members) return std::nullopt;
  const auto it = members->find("id");
  if (it == members->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// A device answers when the control file maps it and no `online` line says otherwise.
bool reachable(const control& c, const std::string& device) {
  // An `online` line decides alone: code 0 means reachable, while any other code, an unreadable
  // one or none at all means not.
  if (const auto on = c.online(device)) {
    return !on->empty() && standin::parse_int((*on)[0]) == 0;
  }
  return c.known(device);
}

// The steps every call begins with: trace, `delay`, `fail`. A set result ends the call.
std::optional<std::int32_t> begin(const control& c, const char* function, const std::string& args,
                                  const std::atomic<bool>* cancel = nullptr) {
  // Traced first, so that a call which is then cut or made to fail still leaves its line.
  standin::trace(c, std::string(function) + (args.empty() ? "" : " ") + args);
  if (const auto ms = c.delay_ms(function); ms > 0 && !g_agent.waits.wait(ms, cancel)) return kCancelled;
  // Callers test whether a result is set, not its value: a `fail` line with code 0 ends the call
  // early with success and its real work is skipped.
  if (const auto code = c.fail_code(function)) return static_cast<std::int32_t>(*code);
  return std::nullopt;
}

// Common part of both create functions. Any result from begin, even 0, yields a null handle, as do
// a missing id and an agent that is not initialised.
void* create(const control& c, const char* function, const std::string& args, const char* id_json,
             std::int32_t conn_id, status_function on_status, void* context) {
  if (begin(c, function, args)) return nullptr;
  const auto id = id_of(id_json);
  if (!id) return nullptr;
  auto s = std::make_shared<session>();
  s->device_id = *id;
  s->conn_id = conn_id;
  s->on_status = on_status;
  s->context = context;
  // Taken before the shared_ptr is moved into the map, which from then on is the lasting owner;
  // the caller's handle is a plain address.
  const void* key = s.get();
  {
    std::lock_guard lock(g_agent.mutex);
    if (!g_agent.initialised) return nullptr;
    g_agent.sessions.emplace(key, std::move(s));
  }
  // Called after the lock is released, because queue_notices takes the same non-recursive mutex.
  g_agent.queue_notices(c, function, key, 0);
  return const_cast<void*>(key);
}

// Accepts any well-formed JSON object and uses none of its members. Initialising again while
// already running changes nothing.
std::int32_t init_from_json(const control& c, const char* function, const std::string& args, const char* json) {
  if (const auto r = begin(c, function, args)) return *r;
  if (json == nullptr || !standin::read_json_object(json)) return kBadArgument;
  g_agent.start_notifier();
  // Locked only now because start_notifier takes the same mutex itself.
  std::lock_guard lock(g_agent.mutex);
  g_agent.initialised = true;
  return kOk;
}

}  // namespace

STANDIN_EXPORT std::int32_t qx_p2p_agent_init(const char* config_json) {
  const auto c = control::load();
  return init_from_json(c, "qx_p2p_agent_init", text_or_null(config_json), config_json);
}

// The record's first 8 bytes point to the initialisation JSON; the rest is reserved.
STANDIN_EXPORT std::int32_t qx_p2p_agent_init_v1(const void* record) {
  const auto c = control::load();
  const char* json = record == nullptr ? nullptr : standin::load_pointer<const char>(static_cast<const std::uint8_t*>(record));
  return init_from_json(c, "qx_p2p_agent_init_v1", text_or_null(json), json);
}

STANDIN_EXPORT std::int32_t qx_p2p_agent_uninit() {
  const auto c = control::load();
  if (const auto r = begin(c, "qx_p2p_agent_uninit", "")) return *r;
  g_agent.uninit();
  return kOk;
}

// Returns string literals, so the caller must not free them. This call is not traced and ignores
// the control file.
STANDIN_EXPORT const char* qx_p2p_agent_error_code_message(std::int32_t code) {
  switch (code) {
    case kOk: return "success";
    case kBadArgument: return "invalid argument";
    case kOffline: return "device offline";
    case kNotConnected: return "session not connected";
    case kNoSuchProtocol: return "protocol not mapped";
    case kPortInUse: return "local port in use";
    case kNotInitialised: return "not initialised";
    case kCancelled: return "cancelled";
    default: return "unknown error";
  }
}

// Changes no state: trace, `delay` and `fail` are its whole effect.
STANDIN_EXPORT std::int32_t qx_p2p_agent_set_log_level(std::int32_t level) {
  const auto c = control::load();
  if (const auto r = begin(c, "qx_p2p_agent_set_log_level", std::to_string(level))) return *r;
  return kOk;
}

STANDIN_EXPORT void* qx_p2p_agent_create_session(const char* id_json) {
  const auto c = control::load();
  return create(c, "qx_p2p_agent_create_session", text_or_null(id_json), id_json, 0, nullptr, nullptr);
}

#ifndef QX_STANDIN_WITHOUT_SESSION_V1
// Session record: id JSON pointer at 0, i32 connection id at 8, status
// function at 16, context at 24.
STANDIN_EXPORT void* qx_p2p_agent_create_session_v1(const void* record) {
  const auto c = control::load();
  if (record == nullptr) {
    // The result is dropped because the answer is null either way; the call is made for its trace
    // and delay.
    begin(c, "qx_p2p_agent_create_session_v1", "(null)");
    return nullptr;
  }
  const auto* r = static_cast<const std::uint8_t*>(record);
  const char* json = standin::load_pointer<const char>(r);
  const auto conn_id = static_cast<std::int32_t>(standin::load_le32(r + 8));
  const auto on_status = reinterpret_cast<status_function>(standin::load_pointer<void>(r + 16));
  void* context = standin::load_pointer<void>(r + 24);
  return create(c, "qx_p2p_agent_create_session_v1", text_or_null(json) + " " + std::to_string(conn_id), json,
                conn_id, on_status, context);
}
#endif

// Destroying a handle twice gives kBadArgument the second time, as its key has left the map.
STANDIN_EXPORT std::int32_t qx_p2p_agent_destroy_session(void* handle) {
  const auto c = control::load();
  if (const auto r = begin(c, "qx_p2p_agent_destroy_session", handle == nullptr ? "null" : "session")) return *r;
  const auto s = g_agent.remove(handle);
  if (!s) return kBadArgument;
  // Declared outside the locked block, so the forwarders are destroyed on return. Their
  // destructors join threads, which would hold up every other call if done under the lock.
  std::vector<std::unique_ptr<standin::port_forwarder>> mappings;
  {
    std::lock_guard lock(g_agent.mutex);
    mappings.swap(s->mappings);
  }
  return kOk;
}

// The session is looked up before begin so that its cancel flag can cut the delay. Without that,
// destroying the session would not end a connect that is still waiting.
STANDIN_EXPORT std::int32_t qx_p2p_agent_start_connect(void* handle, const char* id_json) {
  const auto c = control::load();
  const auto s = g_agent.find(handle);
  const auto r = begin(c, "qx_p2p_agent_start_connect", text_or_null(id_json), s ? &s->cancelled : nullptr);
  std::int32_t result = kOk;
  if (r) {
    result = *r;
  } else if (!s) {
    result = kBadArgument;
  } else {
    const auto id = id_of(id_json);
    std::lock_guard lock(g_agent.mutex);
    // Checked again under the lock, since uninit or destroy may have run during the delay.
    if (!g_agent.initialised) result = kNotInitialised;
    else if (!id) result = kBadArgument;
    else if (s->cancelled) result = kCancelled;
    else if (!reachable(c, *id)) result = kOffline;
    else s->connected = true;
  }
  // Notices go out for failed calls too; queue_notices drops them if the session has been removed
  // meanwhile.
  if (s) g_agent.queue_notices(c, "qx_p2p_agent_start_connect", handle, 0);
  return result;
}

STANDIN_EXPORT std::int32_t qx_p2p_agent_stop_connect(void* handle) {
  const auto c = control::load();
  if (const auto r = begin(c, "qx_p2p_agent_stop_connect", "")) return *r;
  const auto s = g_agent.find(handle);
  if (!s) return kBadArgument;
  std::vector<std::unique_ptr<standin::port_forwarder>> mappings;
  {
    std::lock_guard lock(g_agent.mutex);
    // Mappings go with the connection; a new one needs another start_connect first.
    s->connected = false;
    mappings.swap(s->mappings);
  }
  return kOk;
}

// Mapping JSON: {"protocol": word, "local_port": n}. The mapping listens on
// 127.0.0.1 at the local port before this returns.
STANDIN_EXPORT std::int32_t qx_p2p_agent_start_port_mapping(void* handle, const char* mapping_json) {
  const auto c = control::load();
  const auto s = g_agent.find(handle);
  const auto r = begin(c, "qx_p2p_agent_start_port_mapping", text_or_null(mapping_json), s ? &s->cancelled : nullptr);
  std::int32_t result = kOk;
  std::uint16_t local_port = 0;
  if (r) {
    result = *r;
  } else if (!s) {
    result = kBadArgument;
  } else {
    const auto members = mapping_json == nullptr ? std::nullopt : standin::read_json_object(mapping_json);
    std::optional<std::int64_t> port;
    std::string protocol;
    // The reader hands every value over as text, so a port written as 8080 or as "8080" is
    // accepted alike.
    if (members && members->count("protocol") && members->count("local_port")) {
      protocol = members->at("protocol");
      port = standin::parse_int(members->at("local_port"));
    }
    std::lock_guard lock(g_agent.mutex);
    const auto target = protocol.empty() ? std::nullopt : c.map_target(s->device_id, protocol);
    // The order of the checks decides which code a call with several faults gets: a bad port on an
    // unconnected session gives kBadArgument, not kNotConnected.
    if (!g_agent.initialised) {
      result = kNotInitialised;
    } else if (!port || *port <= 0 || *port > 65535 || protocol.empty()) {
      result = kBadArgument;
    } else if (!s->connected) {
      result = kNotConnected;
    } else if (!target) {
      result = kNoSuchProtocol;
    } else if (auto f = standin::port_forwarder::start(static_cast<std::uint16_t>(*port), *target)) {
      local_port = f->local_port();
      s->mappings.push_back(std::move(f));
      s->app_bits = protocol_bit(protocol);
    } else {
      result = kPortInUse;
    }
  }
  if (s) g_agent.queue_notices(c, "qx_p2p_agent_start_port_mapping", handle, local_port);
  return result;
}

// Closes all mappings of the session at once, and the session stays connected. With nothing mapped
// it still succeeds.
STANDIN_EXPORT std::int32_t qx_p2p_agent_stop_port_mapping(void* handle) {
  const auto c = control::load();
  if (const auto r = begin(c, "qx_p2p_agent_stop_port_mapping", "")) return *r;
  const auto s = g_agent.find(handle);
  if (!s) return kBadArgument;
  std::vector<std::unique_ptr<standin::port_forwarder>> mappings;
  {
    std::lock_guard lock(g_agent.mutex);
    mappings.swap(s->mappings);
  }
  return kOk;
}

// Status record: u32 size (at least 20) at 0, u8 path mode at 4, then the
// support, find and app bit sets at 8, 12 and 16.
STANDIN_EXPORT std::int32_t qx_p2p_agent_status(void* handle, void* record) {
  const auto c = control::load();
  if (const auto r = begin(c, "qx_p2p_agent_status", "")) return *r;
  const auto s = g_agent.find(handle);
  if (!s || record == nullptr) return kBadArgument;
  auto* p = static_cast<std::uint8_t*>(record);
  // The caller fills in the size before the call; nothing is written to a record that announces
  // less than 20 bytes.
  if (standin::load_le32(p) < kStatusRecordSize) return kBadArgument;
  std::uint32_t find_bits = 0, app_bits = 0;
  {
    std::lock_guard lock(g_agent.mutex);
    if (!s->connected) return kNotConnected;
    // Collects the words of the device's `map` lines: http and telnet together give 2 | 32 = 34.
    for (const auto& word : c.mapped_ports(s->device_id)) find_bits |= protocol_bit(word);
    app_bits = s->app_bits;
  }
  // Without a usable `mode` line the path mode is 0, the value that parse_mode gives for p2p.
  p[4] = c.mode(s->device_id).value_or(0);
  // The support set is the same for every device, 75, equal to what protocol_bit gives for the
  // wildcard.
  standin::store_le32(p + 8, 1 | 2 | 8 | 64);
  standin::store_le32(p + 12, find_bits);
  standin::store_le32(p + 16, app_bits);
  return kOk;
}

// Online JSON: {"id": text, "timeout": n}. 0 online, -22 offline, or the
// control file's code.
STANDIN_EXPORT std::int32_t qx_p2p_agent_check_device_online(const char* online_json) {
  const auto c = control::load();
  if (const auto r = begin(c, "qx_p2p_agent_check_device_online", text_or_null(online_json))) return *r;
  {
    std::lock_guard lock(g_agent.mutex);
    if (!g_agent.initialised) return kNotInitialised;
  }
  const auto id = id_of(online_json);
  if (!id) return kBadArgument;
  // An `online` line passes its own code through; a missing or unreadable code counts as offline.
  // Only without such a line does a `map` line decide.
  if (const auto on = c.online(*id)) {
    return static_cast<std::int32_t>(on->empty() ? kOffline : standin::parse_int((*on)[0]).value_or(kOffline));
  }
  return c.known(*id) ? kOk : kOffline;
}

// The arguments are written to the trace and otherwise unused; sessions and mappings carry on
// unchanged.
STANDIN_EXPORT std::int32_t qx_p2p_agent_enter_background(void* reserved, std::int32_t state, std::int32_t value) {
  const auto c = control::load();
  if (const auto r = begin(c, "qx_p2p_agent_enter_background",
                           std::string(reserved == nullptr ? "null" : "set") + " " + std::to_string(state) + " " +
                               std::to_string(value))) {
    return *r;
  }
  return kOk;
}

STANDIN_EXPORT std::int32_t qx_p2p_agent_network_status_changed(void* reserved) {
  const auto c = control::load();
  if (const auto r = begin(c, "qx_p2p_agent_network_status_changed", reserved == nullptr ? "null" : "set")) return *r;
  return kOk;
}

STANDIN_EXPORT std::int32_t qx_p2p_set_operator_plmn(const char* plmn, std::int32_t value, std::int32_t extra1,
                                                     std::int32_t extra2) {
  const auto c = control::load();
  if (const auto r = begin(c, "qx_p2p_set_operator_plmn",
                           text_or_null(plmn) + " " + std::to_string(value) + " " + std::to_string(extra1) + " " +
                               std::to_string(extra2))) {
    return *r;
  }
  return kOk;
}
