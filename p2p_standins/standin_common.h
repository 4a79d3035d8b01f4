// What the stand-in P2P libraries share: the test's control file, the call
// trace, a reader for the flat JSON texts the agent library receives, the
// byte-order helpers for the records passed by pointer, interruptible waits,
// and the port forwarder that makes a local port on 127.0.0.1 stand for a
// device.
//
// Each library links its own copy (all of it hidden), so nothing here is
// shared between two loaded libraries.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace standin {

// ---------------------------------------------------------------------------
// Records passed by pointer are read and written byte by byte.
// ---------------------------------------------------------------------------

inline std::uint16_t load_le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_le32(p)) | (static_cast<std::uint64_t>(load_le32(p + 4)) << 32);
}
inline void store_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Pointers inside records are 64-bit little-endian values.
template <typename T>
T* load_pointer(const std::uint8_t* p) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(load_le64(p)));
}
inline void store_pointer(std::uint8_t* p, const void* v) {
  store_le64(p, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(v)));
}

// A whole decimal number (optional sign) or nothing.
std::optional<std::int64_t> parse_int(std::string_view text);

// Route modes as the libraries number them: "p2p" or 0, "relay" or 1, "lan" or 2.
std::optional<std::uint8_t> parse_mode(std::string_view text);

// ---------------------------------------------------------------------------
// The control file
// ---------------------------------------------------------------------------

// The file named by KAVRO_P2P_STANDIN, read afresh at every call that needs
// it so that a test can change it between steps. One directive per line,
// words separated by blanks, '#' starts a comment; unknown lines are ignored.
class control {
 public:
  static control load();
  static control from_text(std::string_view text);

  // `fail <function> <code>`: the function returns the code and does nothing.
  std::optional<std::int64_t> fail_code(std::string_view function) const;
  // `delay <function> <ms>`: the function waits this long before it acts.
  std::uint32_t delay_ms(std::string_view function) const;
  // `pending <function> <n>`: the first n answers of a status poll say "not yet".
  std::uint32_t pending(std::string_view function) const;
  // `notice <function> <values...>`: the values of every such line, in file order.
  std::vector<std::vector<std::string>> notices(std::string_view function) const;
  // `map <device> <device-port|protocol|*> <loopback-port>`: the loopback port
  // that a mapping of that device port forwards to. Device `*` matches any id.
  std::optional<std::uint16_t> map_target(std::string_view device, std::string_view device_port) const;
  // Every device-port word of the map lines of a device.
  std::vector<std::string> mapped_ports(std::string_view device) const;
  // A device the control file maps at all.
  bool known(std::string_view device) const;
  // `online <device> <values...>`: the values of the first line for the device.
  std::optional<std::vector<std::string>> online(std::string_view device) const;
  // `mode <device> <p2p|relay|lan>`.
  std::optional<std::uint8_t> mode(std::string_view device) const;
  // `vpg <device> <v1> <v2> <v3>`.
  std::optional<std::vector<std::uint16_t>> vpg(std::string_view device) const;
  // `media_port <device> <port>`: what a direct media-port lookup answers.
  std::optional<std::uint16_t> media_port(std::string_view device) const;
  // `auth <user> <password>`: the only credentials a connect accepts.
  std::optional<std::pair<std::string, std::string>> auth() const;
  // `trace <file>`: every call is appended to this file as one line.
  const std::string& trace_path() const { return trace_; }

 private:
  const std::vector<std::string>* first(std::string_view keyword, std::string_view key) const;
  std::vector<std::vector<std::string>> lines_;
  std::string trace_;
};

// Appends "<line>\n" to the control file's trace file, if it names one.
// Line breaks inside the text are written as blanks so one call stays one line.
void trace(const control& c, std::string_view line);

// ---------------------------------------------------------------------------
// Flat JSON objects
// ---------------------------------------------------------------------------

// The members of one JSON object, values as text: strings unescaped, numbers,
// true/false/null as written; nested objects and arrays are skipped whole.
// Nothing when the text is not one well-formed object.
std::optional<std::map<std::string, std::string>> read_json_object(std::string_view text);

// ---------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------

// One library's waits: a `delay` sleeps here and ends early when the library
// shuts down or the waiter's own cancel flag is raised.
class waiter {
 public:
  // True when the whole time passed; false when cut short.
  bool wait(std::uint32_t ms, const std::atomic<bool>* cancel = nullptr);
  void shut_down();  // ends every wait, now and later, until reopen()
  void reopen();
  void wake();       // re-checks every wait's cancel flag

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool down_ = false;
};

// ---------------------------------------------------------------------------
// Port forwarding
// ---------------------------------------------------------------------------

// Listens on 127.0.0.1:local_port and relays every accepted connection both
// ways to 127.0.0.1:target_port, one thread per connection. Destroying it
// closes the listener and every relayed connection and joins every thread.
class port_forwarder {
 public:
  // Nothing when the local port cannot be bound.
  static std::unique_ptr<port_forwarder> start(std::uint16_t local_port, std::uint16_t target_port);
  ~port_forwarder();
  port_forwarder(const port_forwarder&) = delete;
  port_forwarder& operator=(const port_forwarder&) = delete;

  std::uint16_t local_port() const { return local_port_; }
  std::uint16_t target_port() const { return target_port_; }

 private:
  struct relay;
  port_forwarder(int listener, int wake_read, int wake_write, std::uint16_t local_port, std::uint16_t target_port);
  void accept_loop();
  void reap(bool all);

  int listener_;
  int wake_read_, wake_write_;
  std::uint16_t local_port_, target_port_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<relay>> relays_;
  std::thread acceptor_;
};

}  // namespace standin
