// Record download on loopback: a 60 s 1080p recording (libx264, 25 fps, with
// G.711 audio) downloaded over the private protocol into an MP4, an AVI and a
// private record file, against a plain TCP copy of the same frames to the
// same disk. Prints MB/s of each and the ratio MP4 / copy (target >= 0.5).
//
//   kavro_download_bench [--benchmark_* options]
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "kavro.h"
#include "testdevice/device.h"
#include "testdevice/download_service.h"
#include "testdevice/recordings.h"

namespace {

// Library callbacks and benchmark code meet in these globals: a callback sets a flag under g_m and
// notifies g_cv, and the waiting thread rechecks its flag. No per-download context is used, so
// only one login and one download can be waited for at a time.
std::mutex g_m;
std::condition_variable g_cv;
bool g_logged_in = false;
bool g_done = false;

// Codes other than 101 only wake the waiter, whose predicate sends it back to sleep. A login that
// never reaches 101 therefore shows up as the fixture's 10 s timeout.
void on_status(std::uint32_t code, std::uintptr_t) {
  std::lock_guard<std::mutex> g(g_m);
  if (code == 101) g_logged_in = true;
  g_cv.notify_all();
}

// Either of the two codes ends the wait in download(); the rest return before taking the lock.
void on_event(std::uint32_t code, std::uint32_t, std::uint32_t, std::uintptr_t) {
  if (code != 290 && code != 294) return;
  std::lock_guard<std::mutex> g(g_m);
  g_done = true;
  g_cv.notify_all();
}

// Converts microseconds since the Unix epoch to UTC and drops the fraction of a second. For
// 1767607200000000, tm_year is 126 and tm_mon is 0, giving 2026 and month 1.
KavroDateTime date_time_of(std::uint64_t us) {
  const std::time_t s = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return {static_cast<std::uint16_t>(tm.tm_year + 1900), static_cast<std::uint8_t>(tm.tm_mon + 1),
          static_cast<std::uint8_t>(tm.tm_mday), static_cast<std::uint8_t>(tm.tm_hour),
          static_cast<std::uint8_t>(tm.tm_min), static_cast<std::uint8_t>(tm.tm_sec), 0};
}

// The constructor returns early on failure and leaves ok false, so the destructor tests what was
// actually set up. The device handler captures this and uses service, so the fixture must stay in
// place while dev runs.
struct fixture {
  testdevice::recording rec;
  std::unique_ptr<testdevice::download_service> service;
  std::unique_ptr<testdevice::device> dev;
  void* connection = nullptr;
  std::filesystem::path dir;
  bool ok = false;

  fixture() {
    testdevice::recording_options o;
    o.seconds = 60;
    o.width = 1920;
    o.height = 1080;
    rec = testdevice::make_recording(o);
    if (rec.frames.empty()) return;
    KavroInit();
    service = std::make_unique<testdevice::download_service>(testdevice::download_service_config{.recordings = {rec}});
    testdevice::config cfg;
    cfg.password = "pw";
    cfg.secure_mode = 2;
    dev = std::make_unique<testdevice::device>(cfg);
    // Installed before start() so that no message arrives without a handler. What the service
    // doesn't serve gets a reply of 0.
    dev->on_message([this](testdevice::session& s, const testdevice::message& m) {
      if (!service->serve(s, m)) s.reply(m, 0);
    });
    if (!dev->start()) return;
    KavroLoginParam p{};
    p.address = "127.0.0.1";
    p.port = dev->tcp_port();
    p.user_name = "admin";
    p.password = "pw";
    p.status_callback = on_status;
    p.protocol = 1;
    p.has_real_protocol = 1;
    connection = KavroConnectionStartV1(&p);
    std::unique_lock<std::mutex> g(g_m);
    // The predicate is tested before sleeping, so a login that finished before the lock was taken
    // isn't missed.
    if (!g_cv.wait_for(g, std::chrono::seconds(10), [] { return g_logged_in; })) return;
    dir = std::filesystem::temp_directory_path() / ("kavro-download-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ok = true;
  }
  ~fixture() {
    // The client disconnects while the device is still running. The error_code overload below
    // keeps a failed cleanup from throwing out of the destructor.
    if (connection) KavroConnectionStop(&connection);
    if (dev) dev->stop();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// Built once, on the first call, and shared by all benchmarks. They call it before their timing
// loops, so encoding and login stay out of the figures.
fixture& get() {
  static fixture f;
  return f;
}


void download(benchmark::State& state, const char* name) {
  fixture& f = get();
  if (!f.ok) {
    state.SkipWithError("no recording or no device");
    return;
  }
  const std::string file = (f.dir / name).string();
  for (auto _ : state) {
    KavroRecordFileItemV1 item{};
    item.size = 76;
    item.begin = date_time_of(f.rec.first_time_us());
    // date_time_of cuts fractions, so a last frame at second 59.96 would give an end of 59, before
    // the frame. With a second added, 60.96 is cut to 60.
    item.end = date_time_of(f.rec.last_time_us() + 1000000);
    item.record_id = f.rec.record_id;
    item.file_size = static_cast<std::uint32_t>(f.rec.bytes);
    // The zero fill supplies the terminator that memcpy leaves out, so the path must be shorter
    // than 512 bytes.
    char names[512] = {};
    std::memcpy(names, file.c_str(), file.size());
    KavroDownloadByFileParam p{};
    p.list_kind = 2;
    p.items = &item;
    p.names = names;
    p.count = 1;
    p.event_callback = on_event;
    {
      std::lock_guard<std::mutex> g(g_m);
      // Cleared before the start: a flag left from the previous iteration would end the wait at
      // once, and clearing it later could erase a quick completion.
      g_done = false;
    }
    const auto t0 = std::chrono::steady_clock::now();
    void* handle = KavroStartDownloadByFile(f.connection, &p);
    {
      std::unique_lock<std::mutex> g(g_m);
      g_cv.wait_for(g, std::chrono::seconds(120), [] { return g_done; });
    }
    KavroStopDownloadFile(&handle);
    // Read after the stop call, so the time spent stopping the download counts too.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.rec.bytes));
}

// The floor: the same frames over one loopback TCP connection into a file.
void copy(benchmark::State& state) {
  fixture& f = get();
  if (!f.ok) {
    state.SkipWithError("no recording");
    return;
  }
  const std::string file = (f.dir / "copy.bin").string();
  for (auto _ : state) {
    int sv[2];
    // A connected pair of Unix-domain stream sockets, so the bytes cross the kernel without
    // passing through TCP/IP.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
      state.SkipWithError("socketpair");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    // Sending needs its own thread: the socket buffer holds far less than the recording, and send
    // would block with nobody reading.
    std::thread sender([&] {
      for (const auto& fr : f.rec.frames)
        for (std::size_t at = 0; at < fr.size();) {
          const ssize_t n = ::send(sv[0], fr.data() + at, fr.size() - at, MSG_NOSIGNAL);
          if (n <= 0) return;
          // send may take only part of a frame. If 65,536 of 100,000 bytes go out, the next call
          // sends the remaining 34,464.
          at += static_cast<std::size_t>(n);
        }
      ::shutdown(sv[0], SHUT_WR);
    });
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::recv(sv[1], buf.data(), buf.size(), 0);
      // The sender's shutdown makes recv return 0 once the queued bytes are drained, which ends
      // the loop.
      if (n <= 0) break;
      std::fwrite(buf.data(), 1, static_cast<std::size_t>(n), out);
    }
    std::fclose(out);
    // The thread uses sv by reference, so it must finish before the sockets are closed.
    sender.join();
    ::close(sv[0]);
    ::close(sv[1]);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // The same byte count as in download(), which makes the rates comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.rec.bytes));
}

}  // namespace

// Manual time makes the library use SetIterationTime, leaving per-iteration setup out of the
// result.
BENCHMARK(copy)->Name("plain_tcp_copy")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(download, mp4, "d.mp4")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(download, avi, "d.avi")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(download, private_file, "d.rec")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // If a filter kept every benchmark from running, this call is the one that builds the fixture.
  if (get().ok) std::printf("recording: %zu frames, %.1f MB\n", get().rec.frames.size(), get().rec.bytes / 1e6);
  return 0;
}
