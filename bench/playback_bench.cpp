// Remote playback on loopback through the exports, on both roads: the private
// protocol against an in-process test device with its playback service, and
// the HTTP API against the HTTP-API device whose port also carries the
// "MPTg" playback streams (with the stream-key fetch before every start).
//
// 1. Start-to-first-frame latency: KavroStartRecordPlayV2 to the first whole
//    frame in the frame callback, then KavroStopRecordPlay; median and 99th
//    percentile over --starts starts (target: median under 20 ms on the
//    private road, under 50 ms on the HTTP road).
// 2. Frames per second at full speed: a host that takes every frame and a
//    device that sends as fast as its flow control lets it (the private
//    road's data request and continue, the HTTP road's kind 4 and 5 with
//    "need_frame_num" frames a batch); frames/s and MB/s from the first frame
//    to the last (target: at least 1,000 frames/s).
// 3. The same with a busy host: every 100th frame is answered busy and
//    another thread then asks for more with KavroReqRecordData, against a
//    device that lets out 100 frames per data request or continue.
//
//   kavro_playback_bench [--starts 100] [--frames 3000] [--frame-bytes 20000] [--road private|http|both]
//
// Exit 1 when a run stalls or loses a frame; the targets are only printed.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"
#include "protocol/protocol.h"
#include "testdevice/device.h"
#include "testdevice/http_api_device.h"
#include "testdevice/mptg_device.h"
#include "testdevice/playback_service.h"

namespace {

using clock_type = std::chrono::steady_clock;
using bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kBaseUs = 1767607200000000ull;  // 2026-01-05 10:00:00 UTC
constexpr std::uint64_t kStepUs = 40000;                // 25 frames/s

KavroDateTime date_time_of(std::uint64_t us) {
  const std::time_t s = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return {static_cast<std::uint16_t>(tm.tm_year + 1900), static_cast<std::uint8_t>(tm.tm_mon + 1),
          static_cast<std::uint8_t>(tm.tm_mday), static_cast<std::uint8_t>(tm.tm_hour),
          static_cast<std::uint8_t>(tm.tm_min), static_cast<std::uint8_t>(tm.tm_sec), 0};
}

// What the host sees of one playback. The frame callback runs on a library
// thread; it only counts and notes times.
struct host {
  std::mutex m;
  std::condition_variable cv;
  clock_type::time_point first_at{}, last_at{};
  std::uint64_t frames = 0, bytes_in = 0, gaps = 0;
  std::uint32_t last_no = 0;
  bool end = false;       // the end-of-data call (NULL, 0)
  int busy_every = 0;     // non-zero: every n-th frame is answered busy
  std::uint64_t busy_answers = 0;

  void reset(int busy) {
    std::lock_guard<std::mutex> g(m);
    first_at = last_at = {};
    frames = bytes_in = gaps = busy_answers = 0;
    last_no = 0;
    end = false;
    busy_every = busy;
  }
};

std::int32_t on_frame(const std::uint8_t* data, std::uint32_t length, std::uintptr_t user) {
  auto* h = reinterpret_cast<host*>(user);
  const auto now = clock_type::now();
  std::lock_guard<std::mutex> g(h->m);
  if (data == nullptr) {
    h->end = true;
    h->cv.notify_all();
    return 0;
  }
  if (length == 0) return 0;  // a marker head
  const std::uint32_t no = kavro::frame_no_at(data);
  if (h->last_no != 0 && no != h->last_no + 1) ++h->gaps;
  h->last_no = no;
  if (h->frames == 0) h->first_at = now;
  h->last_at = now;
  ++h->frames;
  h->bytes_in += length;
  int r = 0;
  if (h->busy_every != 0 && h->frames % static_cast<std::uint64_t>(h->busy_every) == 0) {
    ++h->busy_answers;
    r = 1;
  }
  h->cv.notify_all();
  return r;
}

void on_event(std::uint32_t, std::uintptr_t) {}

std::mutex g_login_m;
std::condition_variable g_login_cv;
bool g_logged_in = false;
void on_login_status(std::uint32_t code, std::uintptr_t) {
  std::lock_guard<std::mutex> g(g_login_m);
  if (code == 101) g_logged_in = true;
  g_login_cv.notify_all();
}

// One road: a connection to its device and the range it plays.
struct road {
  const char* name = "";
  void* connection = nullptr;
  std::uint64_t begin_us = kBaseUs, end_us = kBaseUs;
  std::size_t frames = 0;
  std::unique_ptr<testdevice::device> dev;
  std::unique_ptr<testdevice::playback_service> service;
  std::unique_ptr<testdevice::http_api_device> api;
  std::string user, password;

  ~road() {
    if (connection) KavroConnectionStop(&connection);
    if (service) service->stop();
    if (dev) dev->stop();
    if (api) api->stop();
  }
};

std::vector<bytes> private_recording(std::size_t n, std::uint32_t frame_bytes) {
  std::vector<bytes> out;
  out.reserve(n);
  bytes payload(frame_bytes);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < payload.size(); k += 97) payload[k] = static_cast<std::uint8_t>(i + k);
    out.push_back(testdevice::make_media_frame(i % 25 == 0 ? 'I' : 'P', static_cast<std::uint32_t>(i + 1),
                                               kBaseUs + i * kStepUs, payload));
  }
  return out;
}

bool open_private(road& r, std::size_t frames, std::uint32_t frame_bytes, std::size_t burst) {
  r.name = "private";
  r.frames = frames;
  r.end_us = kBaseUs + frames * kStepUs + 1000000;
  testdevice::config dc;
  dc.user = "admin";
  dc.password = "pw";
  dc.secure_mode = 2;
  dc.record_messages = false;
  r.dev = std::make_unique<testdevice::device>(dc);
  testdevice::playback_config pc;
  pc.frames = private_recording(frames, frame_bytes);
  pc.burst = burst;
  r.service = std::make_unique<testdevice::playback_service>(*r.dev, std::move(pc));
  if (!r.dev->start()) return false;
  {
    std::lock_guard<std::mutex> g(g_login_m);
    g_logged_in = false;
  }
  KavroLoginParam p{};
  p.address = "127.0.0.1";
  p.port = r.dev->tcp_port();
  p.user_name = "admin";
  p.password = "pw";
  p.status_callback = on_login_status;
  p.protocol = 1;
  p.has_real_protocol = 1;
  r.connection = KavroConnectionStartV1(&p);
  std::unique_lock<std::mutex> g(g_login_m);
  return r.connection != nullptr && g_login_cv.wait_for(g, std::chrono::seconds(20), [] { return g_logged_in; });
}

bool open_http(road& r, std::size_t frames, std::uint32_t frame_bytes) {
  r.name = "http";
  r.frames = frames;
  r.end_us = kBaseUs + frames * kStepUs + 1000000;
  testdevice::http_api_device_config cfg;
  cfg.server.tls = false;
  testdevice::mptg_device_config stream;
  stream.playback = testdevice::mptg_frames(frames, 1, kBaseUs, frame_bytes);
  stream.flow_control = true;
  stream.seal = testdevice::mptg_frame_seal::partly;
  cfg.stream = std::move(stream);
  r.api = std::make_unique<testdevice::http_api_device>(cfg);
  if (!r.api->ok()) return false;
  r.user = cfg.user;
  r.password = cfg.password;
  KavroLoginParam p{};
  p.address = "127.0.0.1";
  p.port = r.api->port();
  p.user_name = r.user.c_str();
  p.password = r.password.c_str();
  p.protocol = 2;
  p.has_real_protocol = 1;
  r.connection = KavroConnectionStartV1(&p);
  // A login over the HTTP API ends in the device's held event check.
  return r.connection != nullptr && r.api->wait_for_event_checks(1, 20000);
}

KavroRecordPlayParam record_of(const road& r, host& h) {
  KavroRecordPlayParam p{};
  p.channel = 0;
  p.record_type = 0xFF;
  p.begin = date_time_of(r.begin_us);
  p.end = date_time_of(r.end_us);
  p.frame_callback = on_frame;
  p.message_callback = on_event;
  p.user = reinterpret_cast<std::uintptr_t>(&h);
  return p;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}

// Start to first whole frame, `starts` times. False when a start gave no frame.
bool latency(road& r, int starts, double target_ms) {
  host h;
  std::vector<double> ms, stop_ms;
  for (int i = 0; i < starts; ++i) {
    h.reset(0);
    const KavroRecordPlayParam p = record_of(r, h);
    const auto t0 = clock_type::now();
    void* handle = KavroStartRecordPlayV2(r.connection, &p);
    if (handle == nullptr) {
      std::fprintf(stderr, "%s: start %d refused\n", r.name, i);
      return false;
    }
    bool got;
    clock_type::time_point first;
    {
      std::unique_lock<std::mutex> g(h.m);
      got = h.cv.wait_for(g, std::chrono::seconds(20), [&] { return h.frames > 0; });
      first = h.first_at;
    }
    const auto t1 = clock_type::now();
    KavroStopRecordPlay(&handle);
    stop_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t1).count());
    if (!got) {
      std::fprintf(stderr, "%s: start %d gave no frame in 20 s\n", r.name, i);
      return false;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(first - t0).count());
  }
  std::printf("%-7s start to first frame, %d starts: median %.2f ms, p99 %.2f ms, max %.2f ms (target median < %.0f ms)"
              "; stop median %.2f ms\n",
              r.name, starts, percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0), target_ms,
              percentile(stop_ms, 0.5));
  return true;
}

// The whole range once. `busy_every` non-zero: that host answers busy and a
// second thread asks for more each time. False on a stall or a lost frame.
bool throughput(road& r, int busy_every) {
  host h;
  h.reset(busy_every);
  const KavroRecordPlayParam p = record_of(r, h);
  void* handle = KavroStartRecordPlayV2(r.connection, &p);
  if (handle == nullptr) return false;
  std::atomic<bool> done{false};
  std::thread asker;
  if (busy_every != 0) {
    asker = std::thread([&] {
      std::uint64_t answered = 0;
      while (!done.load()) {
        {
          std::unique_lock<std::mutex> g(h.m);
          h.cv.wait_for(g, std::chrono::milliseconds(50), [&] { return h.busy_answers > answered || h.end; });
          if (h.busy_answers == answered) continue;
          answered = h.busy_answers;
        }
        KavroReqRecordData(handle);
      }
    });
  }
  bool stalled = false;
  {
    std::unique_lock<std::mutex> g(h.m);
    std::uint64_t seen = 0;
    while (!(h.end && h.frames >= r.frames)) {
      if (!h.cv.wait_for(g, std::chrono::seconds(20), [&] { return h.frames != seen || h.end; })) {
        stalled = true;
        break;
      }
      seen = h.frames;
      if (h.end && h.frames < r.frames) break;
    }
  }
  done = true;
  if (asker.joinable()) asker.join();
  KavroStopRecordPlay(&handle);
  std::lock_guard<std::mutex> g(h.m);
  const double s = std::chrono::duration<double>(h.last_at - h.first_at).count();
  const double fps = s > 0 ? static_cast<double>(h.frames - 1) / s : 0;
  std::printf("%-7s %-34s %llu of %zu frames in %.3f s: %.0f frames/s, %.1f MB/s (target >= 1000 frames/s)%s\n",
              r.name, busy_every ? "busy host, KavroReqRecordData:" : "full speed:",
              static_cast<unsigned long long>(h.frames), r.frames, s, fps,
              s > 0 ? static_cast<double>(h.bytes_in) / s / 1e6 : 0.0, stalled ? " STALLED" : "");
  if (busy_every != 0)
    std::printf("%-7s   %llu busy answers, each followed by KavroReqRecordData\n", r.name,
                static_cast<unsigned long long>(h.busy_answers));
  if (h.gaps != 0) std::printf("%-7s   %llu gaps in the frame numbers\n", r.name, static_cast<unsigned long long>(h.gaps));
  return !stalled && h.frames == r.frames && h.gaps == 0;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 100;
  std::size_t frames = 3000;
  std::uint32_t frame_bytes = 20000;
  std::string which = "both";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--starts") starts = std::max(1, std::atoi(v));
    else if (a == "--frames") frames = static_cast<std::size_t>(std::max(50, std::atoi(v)));
    else if (a == "--frame-bytes") frame_bytes = static_cast<std::uint32_t>(std::max(1, std::atoi(v)));
    else if (a == "--road") which = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if ((argc - 1) % 2 != 0 || (which != "both" && which != "private" && which != "http")) {
    std::fprintf(stderr, "usage: %s [--starts N] [--frames N] [--frame-bytes N] [--road private|http|both]\n", argv[0]);
    return 2;
  }
  if (KavroInit() != 1) return 2;
  std::printf("recording: %zu frames of %u data bytes (%.1f MB), 25 frames/s, a key frame every 25\n", frames,
              frame_bytes, static_cast<double>(frames) * (frame_bytes + 40) / 1e6);
  bool ok = true;
  const double cpu0 = cpu_seconds();
  const auto t0 = clock_type::now();
  if (which != "http") {
    {
      road r;
      if (!open_private(r, frames, frame_bytes, static_cast<std::size_t>(-1))) {
        std::fprintf(stderr, "private: no login to the test device\n");
        return 2;
      }
      ok = latency(r, starts, 20) && ok;
      ok = throughput(r, 0) && ok;
    }
    {
      road r;
      if (!open_private(r, frames, frame_bytes, 100)) {
        std::fprintf(stderr, "private: no login to the test device\n");
        return 2;
      }
      ok = throughput(r, 100) && ok;
    }
  }
  if (which != "private") {
    road r;
    if (!open_http(r, frames, frame_bytes)) {
      std::fprintf(stderr, "http: no login to the HTTP-API device\n");
      return 2;
    }
    ok = latency(r, starts, 50) && ok;
    ok = throughput(r, 0) && ok;
    ok = throughput(r, 100) && ok;
  }
  const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
  std::printf("process cpu %.2f s in %.2f s (library and in-process devices together)\n", cpu_seconds() - cpu0, wall);
  KavroRelease();
  return ok ? 0 : 1;
}
