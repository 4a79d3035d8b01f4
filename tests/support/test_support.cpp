/*
 * Gives tests controlled surroundings and lets them read back what the library did. Resources
 * follow object lifetime: constructors install the debug sink, make the folder or start the child,
 * and destructors undo that. Text and status codes that arrive through callbacks go into
 * mutex-guarded lists, which the getters copy out. A child or certificate that could not be made
 * throws nothing, so callers check started() or ok first. Thread and descriptor counts come from
 * /proc, which ties them to Linux.
 */
#include "support/test_support.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "runtime/runtime.h"

namespace kavro::test {

debug_capture::debug_capture() {
  // The sink holds this, so the destructor has to clear it before lines_ goes away. It sets an
  // empty sink and does not restore an earlier one.
  platform::set_debug_sink([this](std::string_view text) {
    std::lock_guard<std::mutex> g(mutex_);
    lines_.emplace_back(text);
  });
}

debug_capture::~debug_capture() { platform::set_debug_sink({}); }

std::vector<std::string> debug_capture::lines() const {
  std::lock_guard<std::mutex> g(mutex_);
  return lines_;
}

scratch_dir::scratch_dir() {
  std::random_device rd;
  // The process id keeps test programs running side by side apart; the random number separates
  // folders within one process.
  path_ = std::filesystem::temp_directory_path() /
          ("kavro-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

scratch_dir::~scratch_dir() {
  // With the error_code form a failed removal does not throw, which in a destructor would end the
  // process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    // Lines keep their newline: "a\nb" gives "a\n" and "b", while "a\n" gives one line and no
    // empty one after it.
    const auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start + 1));
    start = nl + 1;
  }
  return out;
}

void reset_log_flags() {
  for (const auto& f : kLogFlags) f.flag->store(0);
}

int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

int settled_thread_count(int want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int n = thread_count();
  while (n != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = thread_count();
  }
  return n;
}

int fd_count() {
  int n = 0;
  // Includes the descriptor the iterator itself has open, so compare two counts instead of relying
  // on one.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace kavro::test

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

namespace kavro::test {

child_process::child_process(const std::vector<std::string>& argv) {
  int fds[2], in[2];
  // Close-on-exec keeps these ends out of other programs the tests start. The dup2 copies below
  // lose the flag and so survive the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // Its standard input stays open (and silent) while it runs: servers such as
  // s_server end at the end of their input.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {fds[0], fds[1], in[0], in[1]}) ::close(fd);
    return;
  }
  // Output and errors share one pipe. If the program cannot be run the child exits with 127, so
  // started() is still true and read_line then meets the end of the output.
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::dup2(in[0], 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(in[0]);
  // The parent has closed its copy of the write end; otherwise read_line would not see the end
  // when the child exits.
  pid_ = pid;
  out_ = fds[0];
  in_ = in[1];
}

child_process::~child_process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (in_ >= 0) ::close(in_);
}

bool child_process::read_line(std::string& line, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Buffered text is searched before the clock is checked, so a line already read is returned
    // even with a time-out of 0. Bytes after the newline stay for the next call.
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    // The deadline covers the whole call, however many pieces the line comes in.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[512];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

self_signed_cert::self_signed_cert(const std::filesystem::path& dir) : cert(dir / "cert.pem"), key(dir / "key.pem") {
  // -nodes leaves the key without a passphrase, and the quotes let the folder's path contain
  // spaces.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=device -days 1 -keyout '" +
                          key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  ok = std::system(cmd.c_str()) == 0 && std::filesystem::exists(cert);
}

void status_codes::on_status(std::uint32_t code, std::uintptr_t user) {
  auto* log = reinterpret_cast<status_codes*>(user);
  {
    std::lock_guard<std::mutex> g(log->m_);
    log->codes_.push_back(code);
  }
  log->cv_.notify_all();
}

bool status_codes::wait_for(std::uint32_t code, int ms) {
  // Codes that arrived earlier count too; call clear() first to wait for a new one.
  std::unique_lock<std::mutex> g(m_);
  return cv_.wait_for(g, std::chrono::milliseconds(ms),
                      [&] { return std::find(codes_.begin(), codes_.end(), code) != codes_.end(); });
}

std::vector<std::uint32_t> status_codes::all() {
  std::lock_guard<std::mutex> g(m_);
  return codes_;
}

void status_codes::clear() {
  std::lock_guard<std::mutex> g(m_);
  codes_.clear();
}

}  // namespace kavro::test
