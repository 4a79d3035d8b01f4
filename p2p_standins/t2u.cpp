// Stand-in for the t2u P2P library (libt2u). It offers two independent sets
// of the same functions, t2u_ and t2u2_, each bound to its own server by its
// init call; a port added through one set is known only to that set. A
// mapping forwards a local port on 127.0.0.1 to the loopback port that the
// control file's map lines give for the device port.
#include <bit>

#include "standin_common.h"

namespace {

using standin::control;

constexpr std::int32_t kAdded = 1;
constexpr std::int32_t kFailed = -1;
constexpr std::int32_t kEstablished = 1;
constexpr std::int32_t kPending = 0;

constexpr std::size_t kPortStatusSize = 88;
// Values written into the port status so a test can tell it was filled.
constexpr std::uint32_t kBandWidth = 1024;
constexpr std::uint32_t kNatType = 3;
constexpr std::uint32_t kRemoteVersion = 0x00020001;

// Texts in trace lines; an empty one shows as "" so that the words stay countable.
std::string text_or_null(const char* s) {
  if (s == nullptr) return "(null)";
  return *s == '\0' ? "\"\"" : s;
}

class server_set {
 public:
  explicit server_set(const char* prefix) : prefix_(prefix) {}
  ~server_set() { shut(); }

  // The steps every call begins with: trace, `delay`, `fail`.
  std::optional<std::int32_t> begin(const control& c, const char* function, const std::string& args) {
    const auto name = prefix_ + function;
    standin::trace(c, name + (args.empty() ? "" : " ") + args);
    if (const auto ms = c.delay_ms(name); ms > 0 && !waits_.wait(ms)) return kFailed;
    if (const auto code = c.fail_code(name)) return static_cast<std::int32_t>(*code);
    return std::nullopt;
  }

  std::int32_t init(const char* host, std::uint16_t port, const char* key) {
    const auto c = control::load();
    if (const auto r = begin(c, "init", text_or_null(host) + " " + std::to_string(port) + " " + text_or_null(key))) {
      return *r;
    }
    waits_.reopen();
    std::lock_guard lock(mutex_);
    bound_ = host != nullptr;
    status_calls_ = 0;
    return bound_ ? 0 : kFailed;
  }

  void exit() {
    const auto c = control::load();
    if (begin(c, "exit", "")) return;
    shut();
  }

  // Unbinds the server and closes every mapping.
  void shut() {
    std::map<std::uint16_t, mapping> gone;
    {
      std::lock_guard lock(mutex_);
      bound_ = false;
      gone.swap(mappings_);
    }
    waits_.shut_down();
    // The forwarders close and join here, outside the lock.
  }

  // 1 connected to its server, 0 not (yet).
  std::int32_t status() {
    const auto c = control::load();
    if (const auto r = begin(c, "status", "")) return *r;
    std::lock_guard lock(mutex_);
    if (!bound_) return 0;
    if (status_calls_ < c.pending(prefix_ + "status")) {
      ++status_calls_;
      return 0;
    }
    return 1;
  }

  // 1 online, 0 offline, -1 failure; `online <id> <code>` gives the code.
  std::int32_t query(const char* device_id) {
    const auto c = control::load();
    if (const auto r = begin(c, "query", text_or_null(device_id))) return *r;
    if (device_id == nullptr || !bound()) return kFailed;
    if (const auto on = c.online(device_id)) {
      return static_cast<std::int32_t>(on->empty() ? 0 : standin::parse_int((*on)[0]).value_or(kFailed));
    }
    return c.known(device_id) ? 1 : 0;
  }

  // 1 and the device port as the first two bytes of `info`, when the control
  // file names the device's media port; 0 otherwise.
  std::int32_t query_ex(const char* device_id, char* info, std::int32_t info_size, char* extra,
                        std::int32_t extra_size) {
    const auto c = control::load();
    if (const auto r = begin(c, "query_ex",
                             text_or_null(device_id) + " " + std::to_string(info_size) + " " +
                                 std::to_string(extra_size))) {
      return *r;
    }
    (void)extra;
    if (device_id == nullptr || info == nullptr || info_size < 2 || !bound()) return kFailed;
    const auto port = c.media_port(device_id);
    if (!port) return 0;
    standin::store_le16(reinterpret_cast<std::uint8_t*>(info), *port);
    return 1;
  }

  // Greater than 0 when added: the local port then listens on 127.0.0.1.
  std::int32_t add_port(const char* device_id, std::uint16_t device_port, std::uint16_t local_port) {
    const auto c = control::load();
    if (const auto r = begin(c, "add_port",
                             text_or_null(device_id) + " " + std::to_string(device_port) + " " +
                                 std::to_string(local_port))) {
      return *r;
    }
    if (device_id == nullptr || local_port == 0) return kFailed;
    const auto target = c.map_target(device_id, std::to_string(device_port));
    std::lock_guard lock(mutex_);
    if (!bound_ || !target || mappings_.count(local_port)) return kFailed;
    auto f = standin::port_forwarder::start(local_port, *target);
    if (!f) return kFailed;
    mappings_.emplace(local_port, mapping{device_id, device_port, std::move(f), 0});
    return kAdded;
  }

  // Port status record, 88 bytes: remote address at 0 (20 bytes), u32 remote
  // port at 20, u32 proxy at 24, float lost rate at 28, u32 band width at
  // 32, u32 remote and local NAT types at 36 and 40, u32 remote version at 84.
  std::int32_t port_status(std::uint16_t local_port, void* record) {
    const auto c = control::load();
    if (const auto r = begin(c, "port_status", std::to_string(local_port))) return *r;
    if (record == nullptr) return kFailed;
    std::string device;
    std::uint16_t device_port = 0;
    {
      std::lock_guard lock(mutex_);
      const auto it = mappings_.find(local_port);
      if (it == mappings_.end()) return kFailed;
      if (it->second.polls < c.pending(prefix_ + "port_status")) {
        ++it->second.polls;
        return kPending;
      }
      device = it->second.device_id;
      device_port = it->second.device_port;
    }
    auto* p = static_cast<std::uint8_t*>(record);
    std::memset(p, 0, kPortStatusSize);
    static constexpr char kAddress[] = "127.0.0.1";
    std::memcpy(p, kAddress, sizeof kAddress);
    standin::store_le32(p + 20, device_port);
    standin::store_le32(p + 24, c.mode(device).value_or(0) == 1 ? 1 : 0);
    standin::store_le32(p + 28, std::bit_cast<std::uint32_t>(0.0f));
    standin::store_le32(p + 32, kBandWidth);
    standin::store_le32(p + 36, kNatType);
    standin::store_le32(p + 40, kNatType);
    standin::store_le32(p + 84, kRemoteVersion);
    return kEstablished;
  }

  std::int32_t del_port(std::uint16_t local_port) {
    const auto c = control::load();
    if (const auto r = begin(c, "del_port", std::to_string(local_port))) return *r;
    std::unique_ptr<standin::port_forwarder> closed;
    std::lock_guard lock(mutex_);
    const auto it = mappings_.find(local_port);
    if (it == mappings_.end()) return kFailed;
    closed = std::move(it->second.forwarder);
    mappings_.erase(it);
    return 0;
  }

 private:
  struct mapping {
    std::string device_id;
    std::uint16_t device_port;
    std::unique_ptr<standin::port_forwarder> forwarder;
    std::uint32_t polls;
  };

  bool bound() {
    std::lock_guard lock(mutex_);
    return bound_;
  }

  std::string prefix_;
  std::mutex mutex_;
  bool bound_ = false;
  std::uint32_t status_calls_ = 0;
  std::map<std::uint16_t, mapping> mappings_;
  standin::waiter waits_;
};

server_set g_first("t2u_");
server_set g_second("t2u2_");

}  // namespace

#define T2U_SET(prefix, set)                                                                                   \
  STANDIN_EXPORT std::int32_t prefix##init(const char* host, std::uint16_t port, const char* key) {            \
    return set.init(host, port, key);                                                                          \
  }                                                                                                            \
  STANDIN_EXPORT std::int32_t prefix##exit() {                                                                 \
    set.exit();                                                                                                \
    return 0;                                                                                                  \
  }                                                                                                            \
  STANDIN_EXPORT std::int32_t prefix##status() { return set.status(); }                                        \
  STANDIN_EXPORT std::int32_t prefix##query(const char* device_id) { return set.query(device_id); }            \
  STANDIN_EXPORT std::int32_t prefix##query_ex(const char* device_id, char* info, std::int32_t info_size,      \
                                               char* extra, std::int32_t extra_size) {                         \
    return set.query_ex(device_id, info, info_size, extra, extra_size);                                        \
  }                                                                                                            \
  STANDIN_EXPORT std::int32_t prefix##add_port(const char* device_id, std::uint16_t device_port,               \
                                               std::uint16_t local_port) {                                     \
    return set.add_port(device_id, device_port, local_port);                                                   \
  }                                                                                                            \
  STANDIN_EXPORT std::int32_t prefix##del_port(std::uint16_t local_port) { return set.del_port(local_port); }  \
  STANDIN_EXPORT std::int32_t prefix##port_status(std::uint16_t local_port, void* record) {                    \
    return set.port_status(local_port, record);                                                                \
  }

T2U_SET(t2u_, g_first)
T2U_SET(t2u2_, g_second)
