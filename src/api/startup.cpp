/*
 * Starts and stops the library and takes its log settings from an ini file or from the caller.
 * KavroInit reads the ini settings, starts the sockets, opens the work items and starts the io
 * pool; KavroRelease takes these down again, and a mutex with a started flag keeps the two apart.
 * Log settings have two sources that share the log file and the directory field: once the ini file
 * has opened a log, KavroInitLog changes nothing, and the first directory stored stays.
 */
#include <INIReader.h>

#include <cstring>

#include "api/api.h"
#include "kavro.h"
#include "platform/platform.h"
#include "runtime/runtime.h"

namespace kavro {
namespace {

// The lookup uses this exact text, so with another spelling existing ini files would lose their
// log path and flags.
constexpr const char* kIniSection = "KavroLogConig";
constexpr std::uint16_t kSocketVersion = 0x0202;

// Serialises start-up and shut-down; the host calls them from one thread, but
// a second call must not race the first.
std::mutex g_lifecycle_mutex;
bool g_started = false;

// The first directory wins: a later call finds the field filled and returns. An empty one is not
// stored, so it does not block a later one.
void store_log_dir_once(const std::string& dir) {
  auto& cfg = sdk_config_instance();
  if (cfg.log_dir[0] != '\0' || dir.empty()) return;
  const std::size_t n = std::min(dir.size(), sizeof cfg.log_dir - 1);
  std::memcpy(cfg.log_dir, dir.data(), n);
  cfg.log_dir[n] = '\0';
}

}  // namespace

std::string derive_log_dir(const char* log_path) {
  // The path is taken as far as a 512-byte buffer holds it.
  const std::string_view path(log_path, strnlen(log_path, 511));
  std::string dir = platform::folder_of(path);
  // The directory field keeps 255 characters and its NUL.
  if (dir.size() > 255) dir.resize(255);
  return dir;
}

bool load_ini_settings(const std::string& path) {
  INIReader reader(path);
  if (reader.ParseError() != 0) return false;  // not opened (-1) or the number of the first bad line

  const std::string log_path = reader.Get(kIniSection, "log_path", "");
  // A key that is absent counts as false, so a readable ini file sets each flag of the table, to 0
  // if need be. An unreadable file leaves them as they were.
  for (const auto& f : kLogFlags) f.flag->store(reader.GetBoolean(kIniSection, f.key, false) ? 1 : 0);
  sdk_config_instance().talmora_ddns_hosts = split_host_list(reader.Get("customer", "talmora_ddns_hosts", ""));
  if (!log_path.empty()) {
    log_file_open(log_path.c_str());
    store_log_dir_once(derive_log_dir(log_path.c_str()));
  }
  return true;
}

}  // namespace kavro

using namespace kavro;

extern "C" KAVRO_API int32_t KavroInit(void) {
  std::lock_guard<std::mutex> g(g_lifecycle_mutex);
  if (g_started) {
    log_print(log_warn, mod_important, "KavroInit: the library is already started\n");
    return 1;
  }
  platform::use_low_fragmentation_heap();
  // The result is not looked at: start-up goes on without an ini file.
  load_ini_settings(ini_path());

  int32_t result = 0;
  std::uint16_t granted = 0;
  if (platform::socket_startup(kSocketVersion, &granted) == 0) {
    if (granted == kSocketVersion) {
      result = 1;
    } else {
      if (gEnableNetErr) log_write("WSAStartup request version %04x, actual version %04x\n", kSocketVersion, granted);
      platform::socket_cleanup();
    }
  }
  platform::open_work_items();
  io_pool_instance().start();
  // Set even when the sockets failed and the result is 0, since the work items and the io pool are
  // running by then.
  g_started = true;
  return result;
}

extern "C" KAVRO_API int32_t KavroRelease(void) {
  std::lock_guard<std::mutex> g(g_lifecycle_mutex);
  if (!g_started) {
    log_print(log_warn, mod_important, "KavroRelease: the library is not started\n");
    return -1;
  }
  if (io_pool::on_io_thread() || platform::on_work_item_thread()) {
    // A library thread cannot wait for itself to end.
    log_print(log_err, mod_important, "KavroRelease: called on a library thread, nothing released\n");
    return -1;
  }
  log_file_close();
  // Work items end before the io pool stops, because an alarm worker posts its last step to an io
  // context.
  platform::shut_down_work_items();
  io_pool_instance().stop();
  g_started = false;
  return platform::socket_cleanup();
}

extern "C" KAVRO_API uint32_t KavroGetLastError(void) {
  const std::uint32_t e = platform::get_last_error();
  // Passes only codes that have a bit of the mask set: 10054 (0x2746) has none and gives 0, while
  // 0x00010005 is returned unchanged.
  return (e & 0xE1010000u) != 0 ? e : 0;
}

extern "C" KAVRO_API void KavroInitLog(const KavroLogParam* param) {
  if (param == nullptr || log_file_is_open()) return;
  gEnableNetErr = param->gEnableNetErr != 0;
  gEnableBroadcastStatus = param->gEnableBroadcastStatus != 0;
  gEnableLoginStatus = param->gEnableLoginStatus != 0;
  gEnablePreviewStatus = param->gEnablePreviewStatus != 0;
  gEnableFrameData = param->gEnableFrameData != 0;
  gEnableRecordPlayStatus = param->gEnableRecordPlayStatus != 0;
  gEnableDualtalkStatus = param->gEnableDualtalkStatus != 0;
  gEnableDownloadRecordStatus = param->gEnableDownloadRecordStatus != 0;
  gEnableRemoteUpgradeStatus = param->gEnableRemoteUpgradeStatus != 0;
  gEnableP2PStatus = param->gEnableP2PStatus != 0;
  gEnableHttpStatus = param->gEnableHttpStatus != 0;
  gEnableHttpStreamHeartBeatStatus = param->gEnableHttpStreamHeartBeatStatus != 0;

  const std::size_t path_len = strnlen(param->log_path, sizeof param->log_path);
  // Copied into a string first, as a completely filled field has no NUL.
  if (path_len > 0) log_file_open(std::string(param->log_path, path_len).c_str());

  if (param->log_dir != nullptr) {
    // The directory, a slash and the NUL must fit the 256-byte field.
    std::string dir(param->log_dir, strnlen(param->log_dir, 254));
    dir += '/';
    store_log_dir_once(dir);
  }
}

extern "C" KAVRO_API void KavroSetWindowPoster(KavroWindowPoster poster, void* user) {
  platform::set_window_poster(poster, user);
}
