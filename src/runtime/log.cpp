/*
 * Formats log lines into fixed stack buffers and sends them to a shared log file, the debugger
 * output or both. log_print first looks up its module's flag and gives up early when that is zero;
 * log_write has no such gate. Both put a time stamp in front, make sure the line ends with a
 * newline and hand it to write_to_file, which drops it while no file is open. One lock guards the
 * file pointer, so opening, closing and writing cannot overlap. debug_print bypasses file, lock
 * and flags.
 */
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "runtime/runtime.h"

namespace kavro {

log_flag gEnableNetErr{0};
log_flag gEnableBroadcastStatus{0};
log_flag gEnableLoginStatus{0};
log_flag gEnablePreviewStatus{0};
log_flag gEnableFrameData{0};
log_flag gEnableRecordPlayStatus{0};
log_flag gEnableDualtalkStatus{0};
log_flag gEnableDownloadRecordStatus{0};
log_flag gEnableRemoteUpgradeStatus{0};
log_flag gEnableP2PStatus{0};
log_flag gEnableHttpStatus{0};
log_flag gEnableHttpStreamHeartBeatStatus{0};

const std::array<log_flag_entry, 12> kLogFlags = {{
    {"gEnableNetErr", &gEnableNetErr},
    {"gEnableBroadcastStatus", &gEnableBroadcastStatus},
    {"gEnableLoginStatus", &gEnableLoginStatus},
    {"gEnablePreviewStatus", &gEnablePreviewStatus},
    {"gEnableFrameData", &gEnableFrameData},
    {"gEnableRecordPlayStatus", &gEnableRecordPlayStatus},
    {"gEnableDualtalkStatus", &gEnableDualtalkStatus},
    {"gEnableDownloadRecordStatus", &gEnableDownloadRecordStatus},
    {"gEnableRemoteUpgradeStatus", &gEnableRemoteUpgradeStatus},
    {"gEnableP2PStatus", &gEnableP2PStatus},
    {"gEnableHttpStatus", &gEnableHttpStatus},
    {"gEnableHttpStreamHeartBeatStatus", &gEnableHttpStreamHeartBeatStatus},
}};

namespace {

// Built on first use, so a logger called during another file's static initialisation still finds a
// constructed lock.
platform::critical_section& log_lock() {
  static platform::critical_section cs(1500);
  return cs;
}

std::FILE* g_log_file = nullptr;  // under log_lock

// "[YYYY-MM-DD hh:mm:ss.mmm] " in local time; returns its length (26).
int write_time_stamp(char* out, std::size_t size) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Ticks are 100 ns units: 12345678 ticks give 1 whole second below, and 12345678 / 10000 = 1234,
  // modulo 1000, gives 234 ms.
  const auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(now).count();
  const std::time_t secs = static_cast<std::time_t>(ticks / 10000000);
  const int millis = static_cast<int>((ticks / 10000) % 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return std::snprintf(out, size, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

void write_to_file(const char* line, std::size_t len) {
  std::lock_guard<platform::critical_section> g(log_lock());
  if (g_log_file == nullptr) return;
  std::fwrite(line, 1, len, g_log_file);
  // Flushing after every line hands it to the system at once, so lines already logged survive a
  // crash of the process.
  std::fflush(g_log_file);
}

struct module_entry {
  const char* tag;
  log_flag* flag;  // null: always written
};

// Several modules share a flag: mod_local and mod_play both follow gEnableLoginStatus, mod_devconn
// and mod_http_cli both follow gEnableHttpStatus. An unlisted number is tagged "unknown" and is
// always written.
module_entry module_of(std::int32_t module) {
  switch (module) {
    case mod_wrapper: return {"wrapper ", nullptr};
    case mod_live: return {"live    ", &gEnablePreviewStatus};
    case mod_remote: return {"remote  ", &gEnableRecordPlayStatus};
    case mod_local: return {"local   ", &gEnableLoginStatus};
    case mod_download: return {"download", &gEnableDownloadRecordStatus};
    case mod_talk: return {"talk    ", &gEnableDualtalkStatus};
    case mod_play: return {"play    ", &gEnableLoginStatus};
    case mod_lan: return {"lan     ", &gEnableBroadcastStatus};
    case mod_cert: return {"cert    ", nullptr};
    case mod_devconn: return {"devconn ", &gEnableHttpStatus};
    case mod_http_cli: return {"http cli", &gEnableHttpStatus};
    case mod_important: return {"important", nullptr};
    default: return {"unknown ", nullptr};
  }
}

const char* level_text(std::int32_t level) {
  switch (level) {
    case log_dbg: return "dbg ";
    case log_info: return "info";
    case log_warn: return "warn";
    case log_err: return "err ";
    default: return "unknown";
  }
}

}  // namespace

void log_write(const char* format, ...) {
  constexpr std::size_t kLine = 1024;  // 1023 characters and the NUL
  char line[kLine] = {};
  const int prefix = write_time_stamp(line, kLine);
  va_list ap;
  va_start(ap, format);
  // vsnprintf returns the length the full text would need, not what it stored, so the sum below
  // can exceed the buffer and must be checked before it is used as an index.
  const int wanted = std::vsnprintf(line + prefix, kLine - static_cast<std::size_t>(prefix), format, ap);
  va_end(ap);
  std::size_t len;
  if (wanted < 0) {
    len = static_cast<std::size_t>(prefix);
    line[len] = '\0';
  } else {
    len = static_cast<std::size_t>(prefix) + static_cast<std::size_t>(wanted);
  }
  // With the 26-character stamp, a message of 996 characters gives 1022 and still has room for an
  // added newline. From 997 on this branch runs, and the newline replaces the last character kept.
  if (len >= kLine - 1) {
    // Cut, or exactly full: the line ends with a newline at character 1023.
    len = kLine - 1;
    line[len - 1] = '\n';
    line[len] = '\0';
  } else if (len == 0 || line[len - 1] != '\n') {
    line[len++] = '\n';
    line[len] = '\0';
  }
  write_to_file(line, len);
}

void log_print(std::int32_t level, std::int32_t module, const char* format, ...) {
  const module_entry m = module_of(module);
  // Tested before any formatting, so a silenced module costs little. Relaxed order is enough
  // because the flag publishes no other data.
  if (m.flag != nullptr && m.flag->load(std::memory_order_relaxed) == 0) return;

  constexpr std::size_t kRoom = 510;  // prefix, message and the NUL; the newline may take the NUL's place
  char line[512] = {};
  const int stamp = write_time_stamp(line, kRoom);
  const int tags = std::snprintf(line + stamp, kRoom - static_cast<std::size_t>(stamp), "[%s] [%s] ",
                                 level_text(level), m.tag);
  // For a known level this is 26 + 18 = 44, since the level texts are padded to four characters
  // and the tags to eight.
  const std::size_t prefix = static_cast<std::size_t>(stamp) + static_cast<std::size_t>(tags);
  va_list ap;
  va_start(ap, format);
  const int wanted = std::vsnprintf(line + prefix, kRoom - prefix, format, ap);
  va_end(ap);
  // With a prefix of 44, messages up to 465 characters pass. That makes 509, and the newline and
  // NUL then land at 509 and 510, inside the 512 bytes.
  if (wanted <= 0 || static_cast<std::size_t>(wanted) >= kRoom - prefix) return;  // empty or too long
  std::size_t len = prefix + static_cast<std::size_t>(wanted);
  if (line[len - 1] != '\n') {
    line[len++] = '\n';
    line[len] = '\0';
  }
  write_to_file(line, len);
  // Runs after write_to_file has released the lock, so debugger output doesn't hold up other
  // threads' file writes.
  platform::output_debug_string(line);
}

void debug_print(const char* format, ...) {
  char text[259];
  va_list ap;
  va_start(ap, format);
  const int wanted = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (wanted < 0) return;
  platform::output_debug_string(text);  // a longer text is cut to 258 characters
}

bool log_file_open(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  std::lock_guard<platform::critical_section> g(log_lock());
  // Refusing a second open keeps the current handle from being overwritten and leaked; call
  // log_file_close first to switch files.
  if (g_log_file != nullptr) return false;
  // The "e" asks for close-on-exec, so a program started through exec does not inherit the log
  // file.
  g_log_file = std::fopen(path, "ae");
  return g_log_file != nullptr;
}

bool log_file_is_open() {
  std::lock_guard<platform::critical_section> g(log_lock());
  return g_log_file != nullptr;
}

void log_file_close() {
  std::lock_guard<platform::critical_section> g(log_lock());
  if (g_log_file != nullptr) {
    std::fclose(g_log_file);
    // Resetting the pointer under the lock makes later writes return quietly and lets
    // log_file_open succeed again.
    g_log_file = nullptr;
  }
}

}  // namespace kavro
