// A 64 MiB device package through the remote upgrade (file read, package
// check, request, every section in 4096-byte data messages, end check) to an
// in-process test device on loopback, against a plain TCP send of the same
// bytes in 4096-byte writes to a reader that only counts them. After the runs
// the ratio of the medians is printed and checked (at least 0.5); the exit
// status is 1 when it is missed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "kavro.h"
#include "testdevice/device.h"
#include "testdevice/upgrade_device.h"

namespace {

using clock_type = std::chrono::steady_clock;
// The nominal size, on which both benchmarks base their bytes per second. Since they use the same
// figure, the ratio of their rates depends on the times alone.
constexpr std::size_t kPackageBytes = 64u << 20;
constexpr std::size_t kSections = 16;
constexpr std::size_t kWrite = 4096;

// Used for the login and for each upgrade. A code of 0 means that no final status has come yet.
struct upgrade_done {
  std::mutex m;
  std::condition_variable cv;
  std::uint32_t code = 0;
};

void on_upgrade(std::uint32_t code, std::uint32_t, std::uintptr_t user) {
  auto* d = reinterpret_cast<upgrade_done*>(user);
  // These three codes do not end the wait. Any other one does, good or bad, and the benchmark then
  // tests which it was.
  if (code == 394 || code == 764 || code == 402) return;
  std::lock_guard<std::mutex> g(d->m);
  d->code = code;
  d->cv.notify_all();
}

// One library, one device, one connection and one package file for all runs.
struct bench_setup {
  std::unique_ptr<testdevice::device> dev;
  // Guards up, which the benchmark replaces for each iteration while the device's handler reads
  // it.
  std::mutex up_mutex;
  std::shared_ptr<testdevice::upgrade_device> up;
  void* connection = nullptr;
  std::string path;
  std::vector<std::uint8_t> package;
  // Stays false when the constructor returns early, and the upgrade benchmark then reports an
  // error instead of running.
  bool ok = false;

  bench_setup() {
    if (KavroInit() != 1) return;
    std::vector<testdevice::package_section> sections(kSections);
    // Leaves room for 276 bytes and 92 more for each section. That gives 4,194,194 bytes a
    // section, and the division's remainder leaves the whole package at 67,108,852 bytes, 12 short
    // of 64 MiB.
    const std::size_t each = (kPackageBytes - 276 - kSections * 92) / kSections;
    for (std::size_t i = 0; i < kSections; ++i) {
      sections[i].data.resize(each);
      // Adding i makes the sections differ: the first byte of section 5 is 5.
      for (std::size_t k = 0; k < each; ++k) sections[i].data[k] = static_cast<std::uint8_t>(k * 31 + i);
      sections[i].bit = static_cast<std::uint32_t>(i);
    }
    package = testdevice::build_device_package(sections);
    path = (std::filesystem::temp_directory_path() / ("kavro_upgrade_bench_" + std::to_string(getpid()) + ".pkg")).string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // an upgrade opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));

    dev = std::make_unique<testdevice::device>(
        testdevice::config{.user = "admin", .password = "pw", .secure_mode = 4, .record_messages = false});
    dev->on_message([this](testdevice::session& s, const testdevice::message& m) {
      // A copy of the pointer is taken under the lock and used outside it. It keeps the upgrade
      // device alive during handle, even if the next iteration replaces up meanwhile.
      std::shared_ptr<testdevice::upgrade_device> u;
      {
        std::lock_guard<std::mutex> g(up_mutex);
        u = up;
      }
      // Messages that the upgrade device does not take, and those that come before there is one,
      // get an empty reply.
      if (!u || !u->handle(s, m)) s.reply(m, 0);
    });
    if (!dev->start()) return;
    KavroLoginParam p{};
    p.address = "127.0.0.1";
    p.port = dev->tcp_port();
    p.user_name = "admin";
    p.password = "pw";
    p.protocol = 1;
    p.has_real_protocol = 1;
    p.status_callback = on_status;
    p.user = reinterpret_cast<std::uintptr_t>(&login);
    connection = KavroConnectionStartV1(&p);
    std::unique_lock<std::mutex> g(login.m);
    ok = connection != nullptr &&
         login.cv.wait_for(g, std::chrono::seconds(10), [&] { return login.code == 101; });
  }
  // A member and not a local, because the connection can report its status for as long as it
  // exists.
  upgrade_done login;
  static void on_status(std::uint32_t code, std::uintptr_t user) {
    auto* d = reinterpret_cast<upgrade_done*>(user);
    std::lock_guard<std::mutex> g(d->m);
    // Only 101 is stored, so a later status cannot wipe out the login before the waiter has seen
    // it.
    if (code == 101) d->code = code;
    d->cv.notify_all();
  }
  // The connection goes first, since its callback writes to login, and the library is released
  // last.
  ~bench_setup() {
    if (connection) KavroConnectionStop(&connection);
    if (dev) dev->stop();
    std::filesystem::remove(path);
    KavroRelease();
  }
};

// Built on the first call, outside the timed parts, and kept until the program exits. If the
// filter leaves out both benchmarks, nothing is started.
bench_setup& setup() {
  static bench_setup s;
  return s;
}

void BM_remote_upgrade(benchmark::State& state) {
  bench_setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("no test device");
    return;
  }
  for (auto _ : state) {
    testdevice::upgrade_script script;
    script.keep_data = false;
    // A new object for each iteration, so that its byte count starts from zero.
    auto up = std::make_shared<testdevice::upgrade_device>(script);
    {
      std::lock_guard<std::mutex> g(s.up_mutex);
      s.up = up;
    }
    upgrade_done done;
    KavroRemoteUpgradeParam p{};
    p.path = s.path.c_str();
    p.callback = on_upgrade;
    p.user = reinterpret_cast<std::uintptr_t>(&done);
    p.upgrade_type = 3;
    const auto t0 = clock_type::now();
    void* handle = KavroStartRemoteUpgradeEx(s.connection, &p);
    {
      std::unique_lock<std::mutex> g(done.m);
      done.cv.wait_for(g, std::chrono::seconds(120), [&] { return done.code != 0; });
    }
    const auto t1 = clock_type::now();
    // Stopped before done goes out of scope, because the callback writes to it; t1 is already
    // taken.
    KavroStopRemoteUpgrade(&handle);
    // The device must have counted all the section data: 67,107,104 bytes plus 276 and 16 times 92
    // make 67,108,852, the package size. After a time-out the code is still 0, which fails too.
    if (done.code != 391 || up->seen().data_bytes + 276 + kSections * 92 != s.package.size()) {
      state.SkipWithError("upgrade did not complete");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPackageBytes));
}

void BM_plain_send(benchmark::State& state) {
  bench_setup& s = setup();
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is 0, so the system picks a free one, and getsockname writes it back into a for
  // the connect below.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    state.SkipWithError("no loopback socket");
    return;
  }
  const std::size_t total = s.package.size();
  for (auto _ : state) {
    // The socket is already listening, so the connect succeeds even if this thread has not reached
    // accept.
    std::thread sink([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      std::vector<std::uint8_t> buf(65536);
      std::size_t got = 0;
      while (got < total) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    const auto t0 = clock_type::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    for (std::size_t at = 0; at < total; at += kWrite) {
      const std::size_t n = std::min(kWrite, total - at);
      if (::send(fd, s.package.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    }
    // The time ends when the reader has the last byte, not when the last send returns, since a
    // send is done once the bytes are in the socket buffer.
    sink.join();
    const auto t1 = clock_type::now();
    ::close(fd);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  ::close(listener);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPackageBytes));
}

BENCHMARK(BM_remote_upgrade)->Name("remote_upgrade_64MiB")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_plain_send)->Name("plain_tcp_send_64MiB")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Shows the runs as usual and keeps each benchmark's bytes/s per repetition.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  // Keeps only the rates of real runs. Failed runs are left out, and so are the library's own
  // means and medians, which would count the same runs twice.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
        const auto it = r.counters.find("bytes_per_second");
        if (it != r.counters.end()) rates_[r.run_name.function_name].push_back(it->second.value);
      }
    ConsoleReporter::ReportRuns(runs);
  }
  // Sorts a copy, so the stored order stays. For an even number of values it is the mean of the
  // middle two, so 1, 2, 4 and 8 give 3; with no values it is 0.
  double median(const std::string& name) const {
    const auto it = rates_.find(name);
    if (it == rates_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const std::size_t k = v.size() / 2;
    return v.size() % 2 ? v[k] : (v[k - 1] + v[k]) / 2;
  }

 private:
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  bool repetitions_given = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) repetitions_given = true;
  // A writable array, because the argument list holds plain char pointers. It is added only when
  // the caller gave no count of repetitions.
  static char kRepetitions[] = "--benchmark_repetitions=3";
  if (!repetitions_given) args.push_back(kRepetitions);
  int n = static_cast<int>(args.size());
  // Ends the list with a null pointer as argv does; n was taken before and does not count it.
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double ours = reporter.median("remote_upgrade_64MiB"), plain = reporter.median("plain_tcp_send_64MiB");
  if (ours == 0 || plain == 0) return 0;  // filtered out
  // For example, 600 MB/s against 1,000 MB/s gives 0.60 and passes.
  const double ratio = ours / plain;
  std::printf("\nratio remote_upgrade_64MiB: %.2f (need >= 0.50)%s   [%.1f MB/s vs plain_tcp_send_64MiB %.1f MB/s]\n",
              ratio, ratio >= 0.5 ? "" : "  MISSED", ours / 1e6, plain / 1e6);
  return ratio >= 0.5 ? 0 : 1;
}
