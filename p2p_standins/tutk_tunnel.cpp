// Stand-in for the tunnel agent of the TUTK SDK (P2PTunnelAPIs): numbered
// sessions taken from a free list, a parallel connect per session that a
// stop can cut short, and numbered port mappings from a local port on
// 127.0.0.1 to a device port, which the control file's map lines lead to a
// loopback port.
#include "standin_common.h"

// Open and close are called without the agent's mutex held, but the port hook runs under it, so
// its implementation must not call back into a function here that takes that mutex.
STANDIN_EXPORT void standin_iotc_session_open(std::int32_t session, const char* device_id);
STANDIN_EXPORT void standin_iotc_session_port(std::int32_t session, std::uint16_t device_port);
STANDIN_EXPORT void standin_iotc_session_close(std::int32_t session);

namespace {

using standin::control;

// Result codes of this library.
constexpr std::int32_t kOk = 0;
// Callers tell success from failure by the sign, since session and mapping numbers start at 0.
constexpr std::int32_t kNotInitialised = -1;
constexpr std::int32_t kNoFreeSession = -2;
constexpr std::int32_t kOffline = -20;
constexpr std::int32_t kInvalidSession = -21;
constexpr std::int32_t kCancelled = -22;
constexpr std::int32_t kAuthRefused = -23;
constexpr std::int32_t kNotConnected = -24;
constexpr std::int32_t kUnknownMapping = -30;
constexpr std::int32_t kNoSuchPort = -31;
constexpr std::int32_t kPortInUse = -32;
constexpr std::int32_t kTooManyMappings = -33;
constexpr std::int32_t kBadArgument = -100;
// What an abort of a session that is not in use answers.
constexpr std::int32_t kSessionNotInUse = -30021;

// Smallest credentials size a connect accepts; a larger block passes, but nothing beyond these 128
// bytes is read.
constexpr std::size_t kCredentialBlock = 128;
constexpr std::int32_t kMaxMappings = 256;

// Held by shared_ptr because a connect goes on using its session after an abort or deinit has
// taken it out of the map. The state and device_id are touched only under the agent's mutex.
struct session {
  // A connect moves reserved to connecting, then to connected, or back to reserved on failure.
  // Nothing leads out of connected except releasing the session.
  enum class state : std::uint8_t { reserved, connecting, connected } st = state::reserved;
  std::string device_id;
  // Atomic because a delayed connect hands its address to the waiter while the agent's mutex is
  // free.
  std::atomic<bool> cancelled{false};
};

struct mapping {
  std::int32_t session;
  std::unique_ptr<standin::port_forwarder> forwarder;
};

// One mutex guards both maps and max_sessions. It is not held during a delay, and forwarders are
// moved out of the map under it but destroyed after it is unlocked, since their closing joins.
class agent {
 public:
  ~agent() { deinit(); }

  std::mutex mutex;
  std::int32_t max_sessions = 0;  // 0: not initialised
  std::map<std::int32_t, std::shared_ptr<session>> sessions;
  std::map<std::int32_t, mapping> mappings;
  standin::waiter waits;

  // Swapping the maps out under the lock leaves no moment when another call sees a partly removed
  // session. The flags are set before shut_down, so a connect woken from its delay already finds
  // itself cancelled.
  void deinit() {
    std::map<std::int32_t, std::shared_ptr<session>> gone;
    std::map<std::int32_t, mapping> unmapped;
    {
      std::lock_guard lock(mutex);
      max_sessions = 0;
      gone.swap(sessions);
      unmapped.swap(mappings);
      for (auto& [id, s] : gone) s->cancelled = true;
    }
    waits.shut_down();
    // Each session taken out is reported, even one that was only reserved, so the hook can get a
    // close without an earlier open. The same holds for an abort.
    for (const auto& [id, s] : gone) standin_iotc_session_close(id);
    // The forwarders close and join here, outside the lock.
    unmapped.clear();
  }

  // Under the lock: releases a session and its mappings; the forwarders are
  // handed out to be closed after the lock.
  void release(std::int32_t id, std::vector<std::unique_ptr<standin::port_forwarder>>& out) {
    const auto it = sessions.find(id);
    if (it == sessions.end()) return;
    it->second->cancelled = true;
    sessions.erase(it);
    for (auto m = mappings.begin(); m != mappings.end();) {
      if (m->second.session == id) {
        // Moved out before the erase, which would otherwise destroy the forwarder, and wait for
        // its join, under the lock.
        out.push_back(std::move(m->second.forwarder));
        m = mappings.erase(m);
      } else {
        ++m;
      }
    }
  }
};

agent g_agent;

std::string text_or_null(const char* s) { return s == nullptr ? "(null)" : s; }

// First step of the exported functions: trace, then the configured delay, then the configured
// failure, so a call that is made to fail is still traced and delayed. An empty result means carry
// on; a value is what the caller must return. Call it without the agent's mutex, because it may
// sleep, and a stop needs that mutex to set the cancel flag.
std::optional<std::int32_t> begin(const control& c, const char* function, const std::string& args,
                                  const std::atomic<bool>* cancel = nullptr) {
  standin::trace(c, std::string(function) + (args.empty() ? "" : " ") + args);
  if (const auto ms = c.delay_ms(function); ms > 0 && !g_agent.waits.wait(ms, cancel)) return kCancelled;
  if (const auto code = c.fail_code(function)) return static_cast<std::int32_t>(*code);
  return std::nullopt;
}

// An online entry for the device outranks the plain known() check. Both of its first two values
// must be 0, and a missing or unreadable one counts as 0: an empty entry is reachable, while "0"
// followed by "-3" is not.
bool reachable(const control& c, const std::string& device) {
  if (const auto on = c.online(device)) {
    const auto ret = on->empty() ? 0 : standin::parse_int((*on)[0]).value_or(0);
    const auto result = on->size() > 1 ? standin::parse_int((*on)[1]).value_or(0) : 0;
    return ret == 0 && result == 0;
  }
  return c.known(device);
}

// Stops at the first NUL or after n bytes, so a name that fills all 64 bytes without a terminator
// is still read within its field.
std::string bounded(const std::uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
}

}  // namespace

STANDIN_EXPORT std::int32_t P2PTunnelAgentInitialize(std::int32_t max_sessions) {
  const auto c = control::load();
  if (const auto r = begin(c, "P2PTunnelAgentInitialize", std::to_string(max_sessions))) return *r;
  // Zero is refused as well, because it is the value that marks the agent as not initialised.
  if (max_sessions <= 0) return kBadArgument;
  g_agent.waits.reopen();
  std::lock_guard lock(g_agent.mutex);
  // A repeated call without a deinit only changes the limit; sessions already in the map stay.
  g_agent.max_sessions = max_sessions;
  return kOk;
}

STANDIN_EXPORT std::int32_t P2PTunnelAgentDeInitialize() {
  const auto c = control::load();
  if (const auto r = begin(c, "P2PTunnelAgentDeInitialize", "")) return *r;
  g_agent.deinit();
  return kOk;
}

STANDIN_EXPORT std::int32_t P2PTunnelAgent_GetFreeSession() {
  const auto c = control::load();
  if (const auto r = begin(c, "P2PTunnelAgent_GetFreeSession", "")) return *r;
  std::lock_guard lock(g_agent.mutex);
  if (g_agent.max_sessions == 0) return kNotInitialised;
  // The lowest unused number wins: with a limit of 3 and sessions 0 and 2 taken, this gives 1. The
  // number stays taken until an abort or deinit.
  for (std::int32_t id = 0; id < g_agent.max_sessions; ++id) {
    if (!g_agent.sessions.count(id)) {
      g_agent.sessions.emplace(id, std::make_shared<session>());
      return id;
    }
  }
  return kNoFreeSession;
}

// Credentials: a 128-byte block, user name (char[64]) then password
// (char[64]). A connect succeeds for a device the control file maps; it
// waits out a `delay` unless the connect is stopped or the session aborted.
STANDIN_EXPORT std::int32_t P2PTunnelAgent_Connect_Parallel(const char* device_id, std::int32_t session_id,
                                                            const void* credentials, std::int32_t credentials_size,
                                                            std::int32_t* error_out) {
  const auto c = control::load();
  std::shared_ptr<session> s;
  {
    // The session is claimed before the delay starts, so that a stop finds it connecting and can
    // match its device. An unknown number, a null device or a session already connecting or
    // connected leaves s null.
    std::lock_guard lock(g_agent.mutex);
    const auto it = g_agent.sessions.find(session_id);
    if (it != g_agent.sessions.end() && it->second->st == session::state::reserved && device_id != nullptr) {
      s = it->second;
      s->st = session::state::connecting;
      s->device_id = device_id;
    }
  }
  // A lambda, so that each early return still passes through the clean-up below. Its lock is also
  // gone by then, which lets the clean-up take the mutex again.
  auto result = [&]() -> std::int32_t {
    if (const auto r = begin(c, "P2PTunnelAgent_Connect_Parallel",
                             text_or_null(device_id) + " " + std::to_string(session_id) + " " +
                                 std::to_string(credentials_size),
                             s ? &s->cancelled : nullptr)) {
      return *r;
    }
    // Checked before s, so a null device id gives -100 rather than the -21 its unclaimed session
    // would lead to.
    if (device_id == nullptr || credentials == nullptr || credentials_size < static_cast<std::int32_t>(kCredentialBlock)) {
      return kBadArgument;
    }
    if (!s) return kInvalidSession;
    // Credentials are compared only when the control file sets some; otherwise their content is
    // ignored.
    if (const auto a = c.auth()) {
      const auto* p = static_cast<const std::uint8_t*>(credentials);
      if (bounded(p, 64) != a->first || bounded(p + 64, 64) != a->second) return kAuthRefused;
    }
    if (!reachable(c, device_id)) return kOffline;
    // The delay ran unlocked, so a deinit or abort may have come in between. Even if the number
    // has since been given out again, s is still the old session with its flag set, so the
    // newcomer is not marked connected.
    std::lock_guard lock(g_agent.mutex);
    if (g_agent.max_sessions == 0) return kNotInitialised;
    if (s->cancelled) return kCancelled;
    s->st = session::state::connected;
    return session_id;
  }();
  if (s) {
    std::lock_guard lock(g_agent.mutex);
    // Back to reserved, so the caller can retry with the same number.
    if (result < 0 && s->st == session::state::connecting) s->st = session::state::reserved;
    // A stop meant for this connect does not outlive it.
    s->cancelled = false;
  }
  if (result >= 0) standin_iotc_session_open(session_id, device_id);
  if (error_out != nullptr) *error_out = result < 0 ? result : 0;
  return result;
}

STANDIN_EXPORT std::int32_t P2PTunnelAgent_Connect_Stop_Parallel(const char* device_id, std::int32_t session_id) {
  const auto c = control::load();
  if (const auto r = begin(c, "P2PTunnelAgent_Connect_Stop_Parallel",
                           text_or_null(device_id) + " " + std::to_string(session_id))) {
    return *r;
  }
  {
    std::lock_guard lock(g_agent.mutex);
    const auto it = g_agent.sessions.find(session_id);
    if (it == g_agent.sessions.end()) return kInvalidSession;
    // The device id is only traced; the number alone selects the session. One that is not
    // connecting is left unflagged, as the flag would cut short its next connect, and the call
    // still answers 0.
    if (it->second->st == session::state::connecting) it->second->cancelled = true;
  }
  // Woken after the flag is set, so the sleeping connect finds it on waking.
  g_agent.waits.wake();
  return kOk;
}

// Takes a free session and connects it; the session or a negative code.
STANDIN_EXPORT std::int32_t P2PTunnelAgent_Connect(const char* device_id, const void* credentials,
                                                   std::int32_t credentials_size, std::int32_t* error_out) {
  // Has no begin() of its own: delays and failures apply under the names of the two functions
  // called here. When no session is free, error_out is not written.
  const auto id = P2PTunnelAgent_GetFreeSession();
  if (id < 0) return id;
  return P2PTunnelAgent_Connect_Parallel(device_id, id, credentials, credentials_size, error_out);
}

// Cuts short every connect still running for the device.
STANDIN_EXPORT std::int32_t P2PTunnelAgent_Connect_Stop(const char* device_id) {
  const auto c = control::load();
  if (const auto r = begin(c, "P2PTunnelAgent_Connect_Stop", text_or_null(device_id))) return *r;
  if (device_id == nullptr) return kBadArgument;
  {
    std::lock_guard lock(g_agent.mutex);
    for (auto& [id, s] : g_agent.sessions) {
      if (s->st == session::state::connecting && s->device_id == device_id) s->cancelled = true;
    }
  }
  g_agent.waits.wake();
  return kOk;
}

// Releases the session with its mappings: 0, or -30021 for a session that
// is not in use.
STANDIN_EXPORT std::int32_t P2PTunnelAgent_Abort(std::int32_t session_id) {
  const auto c = control::load();
  if (const auto r = begin(c, "P2PTunnelAgent_Abort", std::to_string(session_id))) return *r;
  // Declared outside the locked block, so the forwarders are destroyed on return, once the mutex
  // is free.
  std::vector<std::unique_ptr<standin::port_forwarder>> closed;
  {
    std::lock_guard lock(g_agent.mutex);
    if (!g_agent.sessions.count(session_id)) return kSessionNotInUse;
    g_agent.release(session_id, closed);
  }
  g_agent.waits.wake();
  standin_iotc_session_close(session_id);
  return kOk;
}

STANDIN_EXPORT std::int32_t P2PTunnelAgent_Disconnect(std::int32_t session_id) {
  return P2PTunnelAgent_Abort(session_id);
}

// The mapping index (0 and up), or a negative code. The local port listens
// on 127.0.0.1 before this returns.
STANDIN_EXPORT std::int32_t P2PTunnelAgent_PortMapping(std::int32_t session_id, std::uint16_t local_port,
                                                       std::uint16_t device_port) {
  const auto c = control::load();
  if (const auto r = begin(c, "P2PTunnelAgent_PortMapping",
                           std::to_string(session_id) + " " + std::to_string(local_port) + " " +
                               std::to_string(device_port))) {
    return *r;
  }
  // Held until the end, so neither the session nor the chosen index can change while the forwarder
  // starts.
  std::lock_guard lock(g_agent.mutex);
  if (g_agent.max_sessions == 0) return kNotInitialised;
  const auto it = g_agent.sessions.find(session_id);
  if (it == g_agent.sessions.end()) return kInvalidSession;
  if (it->second->st != session::state::connected) return kNotConnected;
  if (local_port == 0) return kBadArgument;
  const auto target = c.map_target(it->second->device_id, std::to_string(device_port));
  if (!target) return kNoSuchPort;
  // Lowest free index over all sessions: with 0, 1 and 3 in use it is 2. With 0 to 255 taken the
  // loop ends at 256, which is refused.
  std::int32_t index = 0;
  while (index < kMaxMappings && g_agent.mappings.count(index)) ++index;
  if (index == kMaxMappings) return kTooManyMappings;
  auto f = standin::port_forwarder::start(local_port, *target);
  if (!f) return kPortInUse;
  g_agent.mappings.emplace(index, mapping{session_id, std::move(f)});
  standin_iotc_session_port(session_id, device_port);
  return index;
}

STANDIN_EXPORT std::int32_t P2PTunnelAgent_StopPortMapping(std::int32_t index) {
  const auto c = control::load();
  if (const auto r = begin(c, "P2PTunnelAgent_StopPortMapping", std::to_string(index))) return *r;
  // Declared before the lock on purpose: locals go in reverse order, so the mutex is released
  // before the forwarder is destroyed.
  std::unique_ptr<standin::port_forwarder> closed;
  std::lock_guard lock(g_agent.mutex);
  const auto it = g_agent.mappings.find(index);
  if (it == g_agent.mappings.end()) return kUnknownMapping;
  closed = std::move(it->second.forwarder);
  g_agent.mappings.erase(it);
  return kOk;
}

STANDIN_EXPORT std::int32_t P2PTunnelAgent_Set_Log_Path(const char* path, std::int32_t max_size) {
  const auto c = control::load();
  if (const auto r = begin(c, "P2PTunnelAgent_Set_Log_Path", text_or_null(path) + " " + std::to_string(max_size))) {
    return *r;
  }
  return kOk;
}
