// Helpers shared by the tests: a captured debugger output, scratch folders and
// file reading.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavro::test {

// Captures the library's debugger output while it lives.
class debug_capture {
 public:
  debug_capture();
  ~debug_capture();
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A fresh folder removed again at the end of the test.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);
std::vector<std::string> split_lines(const std::string& text);

// Turns every log flag off again.
void reset_log_flags();

// Counts of the process's threads and open file descriptors.
int thread_count();
// The thread count once it equals `want`, or after 2 s whatever it is then: a
// joined thread may stay listed for a moment after its join returned.
int settled_thread_count(int want);
int fd_count();

// Polls `pred` until it holds or `ms` (real time) have passed.
template <class Pred>
bool eventually(Pred pred, int ms = 15000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kavro::test

namespace kavro::test {

// A helper program run for one test (a real server such as openssl s_server),
// killed when the object goes. Its standard output is read line by line.
class child_process {
 public:
  explicit child_process(const std::vector<std::string>& argv);
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  bool started() const { return pid_ > 0; }
  // The next line of its output (without the newline); false at its end or
  // after `timeout_ms`.
  bool read_line(std::string& line, int timeout_ms);

 private:
  int pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string pending_;
};

// The codes a host's simple status callback received: pass `on_status` as the
// callback and the address of the log as its user value.
class status_codes {
 public:
  static void on_status(std::uint32_t code, std::uintptr_t user);
  // Waits until `code` has arrived; false after `ms`.
  bool wait_for(std::uint32_t code, int ms = 8000);
  std::vector<std::uint32_t> all();
  void clear();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::uint32_t> codes_;
};

// A throw-away self-signed certificate and key made with the openssl tool.
struct self_signed_cert {
  explicit self_signed_cert(const std::filesystem::path& dir);
  bool ok = false;
  std::filesystem::path cert, key;
};

}  // namespace kavro::test
