// Many concurrent "MPTg" streams in one process: starts several
// kavro-testdevice processes that serve endless streams at a bit rate, opens
// the streams through the stream client machinery, and after a warm-up
// measures for a while the process's CPU time (user + system), its memory
// (RSS growth over the streams) and whether any frame number was missed.
//
//   kavro_stream_bench [--streams 500] [--devices 5] [--seconds 60] [--bitrate 4000000] [--fps 25]
//
// Targets: total CPU under 2 cores, no frame missed. Exit 1 when missed.
#include <json/json.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"
#include "stream/stream.h"

namespace {

// Runs many streams in this process against device processes and judges the CPU time used and the
// frame numbers missed. The devices are forked first, before the library is initialised, and each
// reports its port through a pipe. Each stream is a bench_wrapper that starts one bench_client on
// an io context from the pool; on_data then adds to the statistics inside the wrapper. The main
// function reads those counters before and after the measured time and works with the differences.
// A wrapper must stay in place until its stream is stopped, because the callback holds a pointer
// into it.
class bench_client : public qx::stream_client {
 public:
  using stream_client::stream_client;

 protected:
  void packer_json_head(Json::Value& head) override { head["msg_type"] = 1; }
  void packer_json_body(Json::Value& body) override { body["channel"] = channel(); }
};

// The counters are atomic because main reads them while an io thread writes; last_no is used in
// on_data alone and needs no such care.
struct stream_stats {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> missed{0};
  std::uint32_t last_no = 0;  // io thread only
};

class bench_wrapper : public qx::base_client_wrapper {
 public:
  // The client is given this wrapper's address, so the object must not move afterwards. The result
  // is passed on, and main takes 0 as started.
  int start(const qx::stream_start_args* a) {
    return start_client(std::make_shared<bench_client>(kavro::io_pool_instance().pick(), this, kavro::mod_live), a);
  }
  int start_reset(const char*) override { return -1; }
  stream_stats stats;
};

bool on_data(const std::uint8_t* data, std::uint32_t length, void* user) {
  auto* s = static_cast<stream_stats*>(user);
  if (data == nullptr || length == 0) return true;
  const std::uint32_t no = kavro::load_le32(data + 8);
  // From 10 to 14 adds 3, for 11, 12 and 13. A number that repeats or goes back adds 1, as the
  // subtraction would wrap round to a huge value. While last_no is 0 there is nothing to compare
  // with.
  if (s->last_no != 0 && no != s->last_no + 1) s->missed.fetch_add(no > s->last_no ? no - s->last_no - 1 : 1);
  s->last_no = no;
  s->frames.fetch_add(1, std::memory_order_relaxed);
  s->bytes.fetch_add(length, std::memory_order_relaxed);
  return true;
}

// One count for all streams together. It is read after every wrapper has been stopped and
// destroyed, and the report takes off one closing for each stream.
std::atomic<int> g_closed{0};
void on_status(const char* json, void*) {
  if (std::strstr(json, "network closed")) g_closed.fetch_add(1);
}

// A port of 0 tells main that the start failed. The read end in out stays open while the device
// runs, because a write to a pipe without a reader would raise SIGPIPE in the device.
struct device_process {
  pid_t pid = -1;
  int out = -1;
  std::uint16_t port = 0;
};

device_process spawn_device(std::uint64_t bitrate, std::uint32_t fps) {
  device_process d;
  int fds[2];
  if (::pipe(fds) != 0) return d;
  // Built before the fork, so that the child has only system calls to make before exec.
  const std::string rate = std::to_string(bitrate), f = std::to_string(fps);
  d.pid = ::fork();
  if (d.pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(KAVRO_TESTDEVICE, KAVRO_TESTDEVICE, "--mptg-bitrate", rate.c_str(), "--mptg-fps", f.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has just closed its write end, so a child that exits early ends the loop below with
  // end of file and port 0, instead of leaving it blocked.
  d.out = fds[0];
  std::string text;
  char c;
  while (::read(d.out, &c, 1) == 1) {
    text += c;
    const auto at = text.find("mptg-port ");
    // Waiting for the newline makes sure that all digits are there; after "mptg-port 40" more may
    // follow. The marker is 10 characters long, hence the offset.
    if (at != std::string::npos && text.back() == '\n') {
      d.port = static_cast<std::uint16_t>(std::atoi(text.c_str() + at + 10));
      break;
    }
  }
  return d;
}

// Resident memory in KiB, as Linux reports it in the VmRSS line, or 0 if there is no such line.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// User and system time of all threads of this process. The device processes are not included, so
// their work does not count against the target.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int streams = 500, devices = 5, seconds = 60;
  std::uint64_t bitrate = 4000000;
  std::uint32_t fps = 25;
  // Options come in pairs, and a last one without a value is not looked at. Exit status 2 stands
  // for a failed setup, 1 for a missed target.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--streams") streams = std::atoi(v);
    else if (a == "--devices") devices = std::atoi(v);
    else if (a == "--seconds") seconds = std::atoi(v);
    else if (a == "--bitrate") bitrate = std::strtoull(v, nullptr, 10);
    else if (a == "--fps") fps = static_cast<std::uint32_t>(std::atoi(v));
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  // Two descriptors a stream here, and the devices' share of the limit.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Raised before the devices are forked, so that they inherit the higher limit.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  std::vector<device_process> devs;
  for (int i = 0; i < devices; ++i) {
    devs.push_back(spawn_device(bitrate, fps));
    if (devs.back().port == 0) {
      std::fprintf(stderr, "device %d did not start (%s)\n", i, KAVRO_TESTDEVICE);
      return 2;
    }
  }
  if (KavroInit() != 1) return 2;

  const long rss_before = rss_kib();
  std::vector<std::unique_ptr<bench_wrapper>> ws;
  const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  // The start arguments point into these strings, so all are built before the first stream starts
  // and are kept until main returns.
  std::vector<std::string> texts;
  for (int i = 0; i < streams; ++i) {
    Json::Value v;
    v["ip"] = "127.0.0.1";
    // Streams go round the devices in turn: with 5 devices, stream 71 uses device 1 and channel 7.
    v["media port"] = devs[static_cast<std::size_t>(i % devices)].port;
    v["id"] = "1";
    v["key"] = key;
    v["channel"] = i % 64;
    v["version"] = "v0";
    texts.push_back(Json::writeString(Json::StreamWriterBuilder(), v));
  }
  for (int i = 0; i < streams; ++i) {
    auto w = std::make_unique<bench_wrapper>();
    qx::stream_start_args a;
    a.json = texts[static_cast<std::size_t>(i)].c_str();
    a.status_callback = &on_status;
    a.data_callback = &on_data;
    // This address stays valid when w moves into the vector, because only the pointer moves and
    // not the wrapper.
    a.user = &w->stats;
    if (w->start(&a) != 0) {
      std::fprintf(stderr, "stream %d did not start\n", i);
      return 2;
    }
    ws.push_back(std::move(w));
  }
  // Warm-up: every stream delivers frames.
  const auto warm_end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    int flowing = 0;
    for (auto& w : ws) flowing += w->stats.frames.load() >= 3;
    if (flowing == streams) break;
    // A time-out is only reported; the measurement goes on with the streams that do flow.
    if (std::chrono::steady_clock::now() > warm_end) {
      std::fprintf(stderr, "only %d of %d streams deliver frames\n", flowing, streams);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const long rss_after = rss_kib();
  // Totals at the start of the measured time. They are later taken off frames and bytes, but
  // missed stays a total, so a gap during the warm-up also fails the run.
  std::uint64_t frames0 = 0, bytes0 = 0, missed0 = 0;
  for (auto& w : ws) {
    frames0 += w->stats.frames.load();
    bytes0 += w->stats.bytes.load();
    missed0 += w->stats.missed.load();
  }
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::uint64_t frames = 0, bytes = 0, missed = 0;
  for (auto& w : ws) {
    frames += w->stats.frames.load();
    bytes += w->stats.bytes.load();
    missed += w->stats.missed.load();
  }
  frames -= frames0;
  bytes -= bytes0;
  const long rss_peak = rss_kib();
  // Every stream is stopped before the wrappers are destroyed and the library released. The
  // devices are ended last, so their exit cannot be what closes a stream.
  for (auto& w : ws) w->stop("kavro_stop_preview");
  ws.clear();
  KavroRelease();
  for (auto& d : devs) {
    ::kill(d.pid, SIGTERM);
    ::waitpid(d.pid, nullptr, 0);
    ::close(d.out);
  }

  // For example, 90 s of CPU time in 60 s of wall time is 1.5 cores.
  const double cores = cpu / wall;
  std::printf("streams %d from %d devices, %.1f Mbit/s each at %u frames/s, measured %.1f s\n", streams, devices,
              bitrate / 1e6, fps, wall);
  std::printf("frames %llu (%.0f/s, expected %.0f/s), %.1f MB/s\n", static_cast<unsigned long long>(frames),
              frames / wall, static_cast<double>(streams) * fps, bytes / wall / 1e6);
  std::printf("cpu %.2f cores in total (need < 2.00), %.3f%% of a core per stream\n", cores, cores * 100 / streams);
  std::printf("rss %ld KiB before, %ld after warm-up, %ld at the end: %.1f KiB per stream\n", rss_before, rss_after,
              rss_peak, static_cast<double>(rss_after - rss_before) / streams);
  std::printf("missed frame numbers %llu (warm-up %llu), connections closed %d\n",
              static_cast<unsigned long long>(missed - missed0), static_cast<unsigned long long>(missed0),
              g_closed.load() - streams);
  return (missed == 0 && cores < 2.0) ? 0 : 1;
}
