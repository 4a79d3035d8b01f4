// Debugger output, window messages, module folders, dynamic loading and socket
// start-up on Linux.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <shared_mutex>

#include "platform/platform.h"

namespace kavro::platform {

// ---------------------------------------------------------------------------
// Debugger output
// ---------------------------------------------------------------------------

namespace {
// Gives the library its process-wide system services. The debug sink and the window poster are
// each one global slot behind a shared mutex: callers share the lock while the installed function
// runs, and a setter takes it exclusively, so replacing a function waits for calls in progress.
// Paths and libraries go through the dynamic loader and /proc, and socket start-up is only a
// version check with a counter.
std::shared_mutex g_debug_mutex;
debug_sink g_debug_sink;
std::atomic<bool> g_debug_listening{false};
}  // namespace

void output_debug_string(const char* text) {
  // The flag spares callers the lock while nothing listens. The sink is tested again under the
  // lock because it may be removed in between.
  if (!g_debug_listening.load(std::memory_order_acquire) || text == nullptr) return;
  std::shared_lock<std::shared_mutex> g(g_debug_mutex);
  if (g_debug_sink) g_debug_sink(text);
}

// A sink must not call this itself, as it runs with the shared lock held and the exclusive lock
// would wait for it.
void set_debug_sink(debug_sink sink) {
  std::unique_lock<std::shared_mutex> g(g_debug_mutex);
  g_debug_sink = std::move(sink);
  g_debug_listening.store(static_cast<bool>(g_debug_sink), std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Window messages
// ---------------------------------------------------------------------------

namespace {
std::shared_mutex g_poster_mutex;
window_poster g_poster = nullptr;
void* g_poster_user = nullptr;
}  // namespace

void set_window_poster(window_poster poster, void* user) {
  std::unique_lock<std::shared_mutex> g(g_poster_mutex);
  g_poster = poster;
  g_poster_user = user;
}

// Any non-zero answer from the poster becomes 1. The poster runs under the shared lock, so it must
// not replace itself from inside the call.
std::int32_t post_message(void* window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  std::shared_lock<std::shared_mutex> g(g_poster_mutex);
  if (g_poster == nullptr) return 0;
  return g_poster(window, message, wparam, lparam, g_poster_user) != 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Files and modules
// ---------------------------------------------------------------------------

std::string host_executable_path() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string library_path() {
  // Looking up this function's own address finds whichever module contains it, be it a shared
  // library or the main program.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&library_path), &info) == 0 || info.dli_fname == nullptr) return {};
  // The main program's entry carries the path it was started by, which may be relative.
  char full[PATH_MAX];
  if (::realpath(info.dli_fname, full) != nullptr) return full;
  return info.dli_fname;
}

std::string folder_of(std::string_view path) {
  // The separator is kept, so "/opt/app/lib.so" gives "/opt/app/" and a file name can be appended
  // directly.
  const auto cut = path.rfind(kPathSeparator);
  if (cut == std::string_view::npos) return {};
  return std::string(path.substr(0, cut + 1));
}

// RTLD_NOW makes a library with unresolved functions fail here rather than at a later call;
// RTLD_LOCAL keeps its symbols from serving libraries loaded afterwards.
void* load_library(const std::string& path) { return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* get_proc_address(void* library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  return ::dlsym(library, name);
}

void free_library(void* library) {
  if (library != nullptr) ::dlclose(library);
}

std::string last_load_error() {
  // dlerror also clears the stored error, so a second call in a row gives an empty text.
  const char* e = ::dlerror();
  return e ? e : "";
}

void use_low_fragmentation_heap() {
  // glibc's allocator keeps per-thread arenas already; there is nothing to switch.
}

// ---------------------------------------------------------------------------
// Sockets
// ---------------------------------------------------------------------------

namespace {
std::mutex g_socket_mutex;
int g_socket_starts = 0;
constexpr std::int32_t kVersionNotSupported = 10092;
}  // namespace

std::int32_t socket_startup(std::uint16_t requested_version, std::uint16_t* granted_version) {
  // The major version is in the low byte: 0x0101 is granted unchanged, while 0x0302 means 2.3 and
  // is lowered to 0x0202. A refused request is not counted and leaves granted_version untouched.
  const unsigned major = requested_version & 0xFFu;
  const unsigned minor = (requested_version >> 8) & 0xFFu;
  // BSD sockets offer everything 2.2 does; older requests are granted as asked,
  // anything before 1.0 is refused.
  if (major == 0) return kVersionNotSupported;
  std::uint16_t granted = requested_version;
  if (major > 2 || (major == 2 && minor > 2)) granted = 0x0202;
  std::lock_guard<std::mutex> g(g_socket_mutex);
  ++g_socket_starts;
  if (granted_version) *granted_version = granted;
  return 0;
}

std::int32_t socket_cleanup() {
  std::lock_guard<std::mutex> g(g_socket_mutex);
  // Keeps the count from going below zero when there are more clean-ups than successful start-ups.
  if (g_socket_starts == 0) return -1;
  --g_socket_starts;
  return 0;
}

// Must be read right after the failed call, before another system call changes errno.
std::int32_t last_socket_error() { return errno; }

}  // namespace kavro::platform
