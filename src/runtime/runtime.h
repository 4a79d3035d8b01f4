// Process-wide services every part of the library stands on: the log flags and
// the three loggers, the settings record, the io pool with run_on_io_thread and
// the two TLS client contexts.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/time_source.h"

namespace kavro {

// ---------------------------------------------------------------------------
// Log flags: on/off bytes named after their "Kavro.ini" keys, written only by
// start-up and KavroInitLog, read everywhere without a lock.
// ---------------------------------------------------------------------------

using log_flag = std::atomic<std::uint8_t>;
extern log_flag gEnableNetErr;
extern log_flag gEnableBroadcastStatus;
extern log_flag gEnableLoginStatus;
extern log_flag gEnablePreviewStatus;
extern log_flag gEnableFrameData;
extern log_flag gEnableRecordPlayStatus;
extern log_flag gEnableDualtalkStatus;
extern log_flag gEnableDownloadRecordStatus;
extern log_flag gEnableRemoteUpgradeStatus;
extern log_flag gEnableP2PStatus;
extern log_flag gEnableHttpStatus;
extern log_flag gEnableHttpStreamHeartBeatStatus;

struct log_flag_entry {
  const char* key;
  log_flag* flag;
};
// The twelve flags in the order start-up reads their keys.
extern const std::array<log_flag_entry, 12> kLogFlags;

// ---------------------------------------------------------------------------
// Loggers
// ---------------------------------------------------------------------------

enum log_level : std::int32_t { log_dbg = 0, log_info = 1, log_warn = 2, log_err = 3 };

enum log_module : std::int32_t {
  mod_wrapper = 1,
  mod_live = 2,
  mod_remote = 3,
  mod_local = 4,
  mod_download = 5,
  mod_talk = 6,
  mod_play = 7,
  mod_lan = 8,
  mod_cert = 9,
  mod_devconn = 10,
  mod_http_cli = 11,
  mod_important = 12,
};

// Time-stamped line to the log file only, at most 1023 characters with the newline.
void log_write(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Time-stamped line with level and module tag when the module's flag is on, at
// most 510 characters with the newline (longer lines are dropped), to the log
// file and the debugger output.
void log_print(std::int32_t level, std::int32_t module, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Plain text, at most 258 characters, to the debugger output only.
void debug_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The log file (opened for appending; never truncated). Both return false when
// a log file is already open or the path cannot be opened.
bool log_file_open(const char* path);
bool log_file_is_open();
void log_file_close();

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

struct sdk_config {
  char log_dir[256];
  std::uint8_t tutk_many_connection;
  std::uint8_t p2p_server[528];  // copy of the host's P2P server record, text pointers cleared
  std::string router_text;
  std::string cache_dir;
  // The DDNS hosts of the customer editions' ID services over TCP: key
  // "talmora_ddns_hosts" of section "customer" in "Kavro.ini". Empty in the
  // plain edition, which then refuses the TCP ID-server road.
  std::vector<std::string> talmora_ddns_hosts;
};

sdk_config& sdk_config_instance();

// The P2P tunnels' own settings, section "p2p" of "Kavro.ini": the TUTK tunnel
// user name and password ("tutk_user", "tutk_password"; never logged) and the
// default server hosts of the two t2u function sets ("t2u_server1",
// "t2u_server2"). Each is empty when the file or the key is missing. A tunnel
// reads them once, when it is created.
struct p2p_ini_settings {
  std::string tutk_user, tutk_password;
  std::string t2u_server1, t2u_server2;
};
p2p_ini_settings read_p2p_ini_settings(const std::string& ini_file);

// Where the library looks for "Kavro.ini": beside the host executable.
std::string ini_path();

// A comma-separated host list with the blanks around each name dropped, and
// empty names left out.
std::vector<std::string> split_host_list(std::string_view text);

// ---------------------------------------------------------------------------
// io pool
// ---------------------------------------------------------------------------

class io_pool {
 public:
  static constexpr std::size_t kContexts = 4;

  io_pool();
  ~io_pool();
  io_pool(const io_pool&) = delete;
  io_pool& operator=(const io_pool&) = delete;

  // The next context, round-robin over the whole process.
  boost::asio::io_context& pick();
  boost::asio::io_context& context(std::size_t index) { return contexts_[index]; }

  // Adds the unit of work that keeps each context running and starts its thread.
  // False when the pool is already running.
  bool start();
  // Removes that work and joins the threads in order 0 to 3. False when the pool
  // is not running or the caller is one of its threads.
  bool stop();
  bool running() const { return running_.load(); }
  // True when the calling thread is one of the pool's io threads.
  static bool on_io_thread();

 private:
  using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::array<boost::asio::io_context, kContexts> contexts_;
  std::array<std::optional<work_guard>, kContexts> work_;
  std::array<std::thread, kContexts> threads_;
  std::atomic<std::uint64_t> pick_{0};
  std::atomic<bool> running_{false};
};

io_pool& io_pool_instance();

// Runs `f` on the thread of `context` and returns once it has run: at once when
// already on that thread, otherwise posted while the caller waits. An exception
// from `f` is logged and goes no further. When the context has no running
// thread, `f` runs on the calling thread, so no caller is left waiting.
void run_on_io_thread(boost::asio::io_context& context, std::function<void()> f);

// ---------------------------------------------------------------------------
// TLS client contexts. Neither verifies the peer: devices present self-signed
// certificates.
// ---------------------------------------------------------------------------

// TLS 1.1 and later.
boost::asio::ssl::context& tls_client_context();
// TLS 1.2 only.
boost::asio::ssl::context& tls12_client_context();
boost::asio::ssl::context make_tls_client_context();

}  // namespace kavro
