// The library's view of the operating system. The rest of the library is written
// against these few Windows-shaped services (events, critical sections, work
// items, last error, debugger output, window messages, module folders, dynamic
// loading, socket start-up); this folder is the only place that knows they run
// on Linux.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::platform {

// Waits without a time limit.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
// Results of the waits, as the library's callers compare them.
inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitTimeout = 258;

// ---------------------------------------------------------------------------
// Synchronisation objects
// ---------------------------------------------------------------------------

// Something a thread can wait for: an event or a semaphore. A successful wait
// takes what the object offers (an auto-reset event's signal, one semaphore
// unit); a manual-reset event stays signalled.
class waitable {
 public:
  waitable() = default;
  waitable(const waitable&) = delete;
  waitable& operator=(const waitable&) = delete;
  virtual ~waitable();

 protected:
  friend struct wait_engine;
  virtual bool ready() const = 0;  // under the wait lock
  virtual void take() = 0;         // under the wait lock, only when ready()
  void wake_waiters();             // under the wait lock
  struct waiter_link* waiters_ = nullptr;
};

class event final : public waitable {
 public:
  // A manual-reset event stays signalled until reset; an auto-reset event
  // releases one waiter and resets itself.
  event(bool manual_reset, bool initially_set);
  void set();
  void reset();
  bool is_set() const;

 private:
  bool ready() const override { return set_; }
  void take() override {
    if (!manual_) set_ = false;
  }
  bool manual_;
  bool set_;
};

class semaphore final : public waitable {
 public:
  semaphore(std::int32_t initial, std::int32_t maximum);
  // Adds `count` units; false (and no change) when that would pass the maximum.
  bool release(std::int32_t count = 1, std::int32_t* previous = nullptr);

 private:
  bool ready() const override { return count_ > 0; }
  void take() override { --count_; }
  std::int32_t count_;
  std::int32_t max_;
};

// Waits until `object` is signalled or `timeout_ms` of protocol time has passed.
// kWaitObject0 or kWaitTimeout.
std::uint32_t wait_for(waitable& object, std::uint32_t timeout_ms);

// Waits for any (wait_all false: result kWaitObject0 + index of the first
// signalled object) or all of the objects at once (result kWaitObject0), or
// kWaitTimeout. At most 64 objects.
std::uint32_t wait_for_many(std::initializer_list<waitable*> objects, bool wait_all, std::uint32_t timeout_ms);

// A re-entrant lock that spins `spin_count` times before it sleeps.
class critical_section {
 public:
  explicit critical_section(std::uint32_t spin_count = 1500) : spin_count_(spin_count) {}
  critical_section(const critical_section&) = delete;
  critical_section& operator=(const critical_section&) = delete;
  void lock();
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
  std::uint32_t spin_count_;
};

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

// Queues a long-running work item on the process's worker pool. The pool adds a
// thread whenever every thread is busy, since items block for seconds. False
// when the pool is shut down.
bool queue_work_item(std::function<void()> item);

// Waits until every queued item has finished and joins the pool's threads; the
// pool then refuses new items until it is opened again.
void shut_down_work_items();
void open_work_items();

// True on one of the pool's threads.
bool on_work_item_thread();

// Sleeps `ms` protocol milliseconds.
void sleep_ms(std::uint32_t ms);

// The calling thread's last-error value.
void set_last_error(std::uint32_t value);
std::uint32_t get_last_error();

// ---------------------------------------------------------------------------
// Debugger output
// ---------------------------------------------------------------------------

// Text for an attached debugger. Nothing is written when no sink listens.
void output_debug_string(const char* text);
using debug_sink = std::function<void(std::string_view)>;
// Installs (or, with an empty function, removes) the one debugger-output sink.
void set_debug_sink(debug_sink sink);

// ---------------------------------------------------------------------------
// Window messages
// ---------------------------------------------------------------------------

using window_poster = std::int32_t (*)(void* window, std::uint32_t message, std::uintptr_t wparam,
                                       std::intptr_t lparam, void* user);
void set_window_poster(window_poster poster, void* user);
// Hands the message to the registered poster; 0 (dropped) when none is set.
std::int32_t post_message(void* window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);

// ---------------------------------------------------------------------------
// Files and modules
// ---------------------------------------------------------------------------

inline constexpr char kPathSeparator = '/';

// Full path of the host process's executable; empty when it cannot be read.
std::string host_executable_path();
// Full path of the file this library was loaded from.
std::string library_path();
// The folder of a full path including its final separator, or empty when the
// path has no separator.
std::string folder_of(std::string_view path);

// A file opened by its UTF-8 path (Linux paths are bytes, so the path is used
// as given), with 64-bit positions. Share modes of the Windows original are
// not kept. Results of open: 0, -1 any other failure, -2 missing, -3 denied.
enum class file_mode {
  read,        // existing file, read only
  write,       // created or truncated, write only
  read_write,  // existing file, read and write
  read_write_create,  // read and write, created when missing, never truncated
  create_new,  // write only, created; fails with -4 when the name is taken
};

class file {
 public:
  file() = default;
  file(const file&) = delete;
  file& operator=(const file&) = delete;
  file(file&& other) noexcept;
  file& operator=(file&& other) noexcept;
  ~file();

  std::int32_t open(std::string_view utf8_path, file_mode mode);
  bool is_open() const { return fd_ >= 0; }
  // Bytes read, fewer only at the end of the file; -1 on an error.
  std::int64_t read(void* out, std::size_t n);
  // Writes all n bytes: n, or -1 when the system refused any of them.
  std::int64_t write(const void* in, std::size_t n);
  // whence is SEEK_SET, SEEK_CUR or SEEK_END; false on failure.
  bool seek(std::int64_t offset, int whence);
  // The position, -1 when closed or failed.
  std::int64_t tell() const;
  // The size of the file, -1 when closed or failed.
  std::int64_t size() const;
  bool truncate(std::int64_t length);
  // 0, or -1 when the system reported a failure on close.
  std::int32_t close();

 private:
  int fd_ = -1;
};

// Maps an errno value of a failed open to the record-file codes: -2 missing,
// -3 denied, -4 the name is taken (create_new only), -1 anything else.
std::int32_t file_open_result(int error);

// Dynamic loading: null on failure.
void* load_library(const std::string& path);
void* get_proc_address(void* library, const char* name);
void free_library(void* library);
std::string last_load_error();

// Switches the heap to its low-fragmentation mode where the system has one.
void use_low_fragmentation_heap();

// ---------------------------------------------------------------------------
// Memory below 4 GiB
// ---------------------------------------------------------------------------

// A zeroed block of at least `size` bytes whose every address fits in 32 bits,
// for data whose address a callback carries in a u32 parameter; null when the
// system has none. Freed with free_low_memory and the same size.
void* alloc_low_memory(std::size_t size);
void free_low_memory(void* block, std::size_t size);

// ---------------------------------------------------------------------------
// Sockets
// ---------------------------------------------------------------------------

// Socket start-up with reference counting: 0 on success with the version
// granted (2.2 at most), an error code otherwise.
std::int32_t socket_startup(std::uint16_t requested_version, std::uint16_t* granted_version);
// 0 when a matching start-up was released, -1 when there was none.
std::int32_t socket_cleanup();
// The calling thread's last socket error (errno).
std::int32_t last_socket_error();

// The IPv4 addresses of the interfaces that are up and running, as dotted
// texts in interface order, 127.0.0.1 left out; nothing when the system's list
// cannot be read.
std::optional<std::vector<std::string>> local_ipv4_addresses();
// Lets a datagram socket send to broadcast addresses.
bool set_broadcast(int fd, bool on);
// Sends a datagram socket's traffic out of the interface that holds the local
// address `local` (dotted IPv4), so that a limited broadcast leaves on that
// address's own link rather than on the default route's. False when no
// interface holds it or the system refuses.
bool bind_to_interface_of(int fd, const std::string& local);

// A datagram's sender: IPv4 address and port in host order (0 for other families).
struct datagram_source {
  std::uint32_t ipv4 = 0;
  std::uint16_t port = 0;
};
inline constexpr std::int64_t kRecvTimedOut = -1;
inline constexpr std::int64_t kRecvFailed = -2;
// Waits for one datagram until `deadline` at the latest: the datagram's full
// length (only the first `capacity` bytes are stored when it was longer),
// kRecvTimedOut when none came in time, kRecvFailed on a socket error.
std::int64_t recv_datagram(int fd, void* buffer, std::size_t capacity, datagram_source* from,
                           std::chrono::steady_clock::time_point deadline);

}  // namespace kavro::platform
