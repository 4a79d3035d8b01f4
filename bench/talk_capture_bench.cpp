// KavroCapture of a 2 MiB picture on both roads, and the host-to-device
// latency of one talk frame on the private road, against in-process test
// devices on loopback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "kavro.h"
#include "session/session.h"
#include "testdevice/device.h"
#include "testdevice/http_api_device.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Gives the same bytes on every run, because the generator's seed is fixed. Random bytes fill the
// whole 2,097,152, then the first two are overwritten with the JPEG start marker.
bytes picture_2mib() {
  bytes b(2u << 20);
  std::mt19937 rng(7);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  b[0] = 0xFF;
  b[1] = 0xD8;
  return b;
}

// Yields instead of sleeping, so a measured latency is not rounded up to a sleep interval; the
// price is a busy thread while it waits. The condition is tested before the deadline, so one that
// is already true succeeds even when time is up.
template <class Pred>
bool poll_until(Pred pred, int ms = 15000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The start call can return before the login is through, so this polls the connection object
// behind the handle.
void* private_login(testdevice::device& dev) {
  KavroLoginParam p{};
  p.address = "127.0.0.1";
  p.port = dev.tcp_port();
  p.user_name = "admin";
  p.password = "pw";
  p.protocol = 1;
  p.has_real_protocol = 1;
  void* c = KavroConnectionStartV1(&p);
  poll_until([&] { return static_cast<kavro::device_connection*>(c)->logged_in(); });
  return c;
}

// Only the characters of the path are copied; the zero after them comes from the cleared record.
// The path must therefore be shorter than the array.
KavroCaptureParam capture_record() {
  KavroCaptureParam p{};
  const std::string path = (std::filesystem::temp_directory_path() / "kavro_bench_capture.jpg").string();
  std::memcpy(p.path, path.c_str(), path.size());
  return p;
}

void BM_CapturePrivate2MiB(benchmark::State& state) {
  KavroInit();
  const bytes picture = picture_2mib();
  testdevice::config cfg;
  cfg.password = "pw";
  cfg.secure_mode = 2;
  cfg.record_messages = false;
  testdevice::device dev(cfg);
  dev.on_message([&](testdevice::session& s, const testdevice::message& m) {
    if (m.main != 306) return void(s.reply(m, 0));
    // The answer gives the picture's size in its first four bytes, low byte first: 2,097,152 is
    // sent as 00 00 20 00. The picture follows as raw bytes after the reply, so the order of the
    // two sends matters.
    bytes answer(20, 0);
    kavro::store_le32(answer.data(), static_cast<std::uint32_t>(picture.size()));
    s.reply(m, 0, answer);
    s.send_raw(picture);
  });
  dev.start();
  void* c = private_login(dev);
  const KavroCaptureParam p = capture_record();
  for (auto _ : state)
    if (KavroCapture(c, &p) != 1) state.SkipWithError("capture failed");
  KavroConnectionStop(&c);
  dev.stop();
  KavroRelease();
}
// Real time, because much of the work is done on other threads while the calling thread waits, and
// its own CPU time would leave that out.
BENCHMARK(BM_CapturePrivate2MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureHttpBase64_2MiB(benchmark::State& state) {
  KavroInit();
  testdevice::http_api_device_config api;
  api.auth = testdevice::http_auth::none;
  api.screenshot = picture_2mib();
  api.screenshot_line_end = "\r\n";
  testdevice::http_api_device dev(api);
  KavroLoginParam lp{};
  lp.address = "127.0.0.1";
  lp.port = dev.port();
  // Name and password come from the device's own configuration, so both sides agree. The pointers
  // stay valid because api outlives the connection.
  lp.user_name = api.user.c_str();
  lp.password = api.password.c_str();
  lp.protocol = 2;
  lp.has_real_protocol = 1;
  lp.auto_reconnect = 0;
  void* c = KavroConnectionStartV1(&lp);
  poll_until([&] { return static_cast<kavro::device_connection*>(c)->logged_in(); });
  const KavroCaptureParam p = capture_record();
  for (auto _ : state)
    if (KavroCapture(c, &p) != 1) state.SkipWithError("capture failed");
  KavroConnectionStop(&c);
  dev.stop();
  KavroRelease();
}
BENCHMARK(BM_CaptureHttpBase64_2MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 320-byte G.711 frame from KavroSendDualtalkData until the device has
// its last pack; frames go out 20 ms apart, as a 50 frames/s talk sends them.
void BM_TalkPrivateFrameLatency(benchmark::State& state) {
  KavroInit();
  testdevice::config cfg;
  cfg.password = "pw";
  cfg.secure_mode = 2;
  testdevice::device dev(cfg);
  std::atomic<bool> open{false};
  dev.on_message([&](testdevice::session& s, const testdevice::message& m) {
    if (m.main == 141) {
      // Switched on before the reply, since the host may send its first pack as soon as it has the
      // answer.
      s.receive_packs(true);
      s.reply(m, 0);
      open = true;
    } else if (m.main != 0) {
      s.reply(m, 0);
    }
  });
  dev.start();
  void* c = private_login(dev);
  KavroDualtalkParam tp{};
  void* talk = KavroStartDualtalk(c, &tp);
  poll_until([&] { return open.load(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the answer reaches the talk
  // A 40-byte header and 320 bytes of sound. The header has the frame number at offset 8 and the
  // sound's length at offset 12; bytes not set below stay 0x55.
  bytes frame(40 + 320, 0x55);
  std::memcpy(frame.data(), "QXFm", 4);
  frame[4] = 'A';
  kavro::store_le32(frame.data() + 12, 320);
  std::vector<double> latencies;
  std::uint32_t no = 0;
  for (auto _ : state) {
    kavro::store_le32(frame.data() + 8, ++no);
    // Read before the send, so a pack that arrives at once is still seen as growth. With one frame
    // under way at a time, the new pack belongs to this frame.
    const std::size_t before = dev.received_packs().size();
    const auto t0 = std::chrono::steady_clock::now();
    KavroSendDualtalkData(talk, reinterpret_cast<const KavroDualtalkData*>(frame.data()));
    if (!poll_until([&] { return dev.received_packs().size() > before; })) {
      state.SkipWithError("frame not received");
      break;
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    latencies.push_back(us);
    // Only the time up to the arrival is reported; the 20 ms pause below is left out.
    state.SetIterationTime(us / 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!latencies.empty()) {
    // Sorted so that positions give the percentiles: of 500 values, index 250 is the median and
    // index 495 the 99th percentile.
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  // The talk uses the connection, so it is stopped first, then the connection, the device and the
  // library.
  KavroStopDualtalk(&talk);
  KavroConnectionStop(&c);
  dev.stop();
  KavroRelease();
}
BENCHMARK(BM_TalkPrivateFrameLatency)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
