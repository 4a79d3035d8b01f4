// Playback thumbnails on loopback: 1,000 thumbnails of 20 KiB asked in one
// request of an in-process test device, timed from the start export to the
// result callback's null call (target: under 1 s), with the pictures written
// into a fresh folder each time.
//
//   kavro_thumbnail_bench [google benchmark flags]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"
#include "testdevice/device.h"
#include "testdevice/picture_device.h"

namespace {

// Runs the same thumbnail job several times over one connection and checks how many pictures were
// written as well as how long it took. The device's handler answers each item of the request with
// an information pack and the same prepared picture, then sends one closing pack. On the host side
// on_result counts the written files, and its null call wakes the benchmark loop. Each round has
// its own done_wait on the stack, so the job must be stopped before that round ends.
constexpr int kThumbnails = 1000;
constexpr std::size_t kPictureSize = 20 * 1024;

struct done_wait {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int written = 0;
};

// Wakes the waiter while the lock is still held, so the waiting thread cannot go on before this
// call is done with the shared state. A result with a status other than 5 is not counted, and the
// round then fails the check on written.
void on_result(const KavroThumbnailResult* r, std::uintptr_t user) {
  auto* d = reinterpret_cast<done_wait*>(user);
  std::lock_guard<std::mutex> g(d->m);
  if (r == nullptr) {
    d->done = true;
    d->cv.notify_all();
  } else if (r->status == 5) {
    ++d->written;
  }
}

std::vector<std::uint8_t> picture() {
  std::vector<std::uint8_t> p(kPictureSize);
  // The product is cut to one byte, so the values go round: index 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7);
  p[0] = 0xFF;
  p[1] = 0xD8;
  return p;
}

void BM_PlaybackThumbnails(benchmark::State& state) {
  if (KavroInit() != 1) {
    state.SkipWithError("KavroInit failed");
    return;
  }
  const auto pic = picture();
  testdevice::config cfg;
  cfg.password = "pw";
  cfg.secure_mode = 2;
  testdevice::device dev(cfg);
  dev.on_message([&](testdevice::session& s, const testdevice::message& m) {
    s.reply(m, 0);
    if (m.main != testdevice::kMainPlaybackThumbnails) return;
    const auto info = testdevice::playback_info(true, 1);
    // One picture for each 76 bytes of the request: 76,000 bytes give 1,000 pictures. Other
    // messages have already returned with the plain reply.
    for (std::size_t i = 0; i < m.payload.size() / 76; ++i) {
      testdevice::send_control_pack(s, 5, info);
      testdevice::send_picture(s, pic, 0, 0, 1);
    }
    testdevice::send_control_pack(s, 3);
  });
  std::atomic<int> logged_in{0};
  KavroLoginParam p{};
  void* conn = nullptr;
  if (dev.start()) {
    p.address = "127.0.0.1";
    p.port = dev.tcp_port();
    p.user_name = "admin";
    p.password = "pw";
    p.protocol = 1;
    p.has_real_protocol = 1;
    // A lambda without captures converts to the plain function pointer needed here, so the flag's
    // address travels through user.
    p.status_callback = [](std::uint32_t code, std::uintptr_t user) {
      if (code == 101) reinterpret_cast<std::atomic<int>*>(user)->store(1);
    };
    p.user = reinterpret_cast<std::uintptr_t>(&logged_in);
    conn = KavroConnectionStartV1(&p);
  }
  // Up to 2,000 pauses of 5 ms, about 10 s in all.
  for (int i = 0; i < 2000 && logged_in == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (conn == nullptr || logged_in == 0) {
    state.SkipWithError("no login");
  } else {
    std::vector<KavroThumbnailItem> items(kThumbnails, KavroThumbnailItem{76, {}});
    // The process number keeps two runs at the same time out of each other's folders.
    const std::filesystem::path root = std::filesystem::temp_directory_path() / ("kavro-thumb-bench-" + std::to_string(::getpid()));
    int round = 0;
    for (auto _ : state) {
      const std::string folder = (root / std::to_string(round++)).string();
      done_wait d;
      KavroPlaybackThumbnailParam tp{};
      tp.items = items.data();
      tp.count = kThumbnails;
      tp.callback = on_result;
      tp.user = reinterpret_cast<std::uintptr_t>(&d);
      tp.folder = folder.c_str();
      const auto t0 = std::chrono::steady_clock::now();
      void* job = KavroStartGetPlaybackThumbnails(conn, &tp);
      {
        // The lock ends with this block. Held any longer, it would block a callback that comes
        // while the job is being stopped.
        std::unique_lock<std::mutex> g(d.m);
        d.cv.wait_for(g, std::chrono::seconds(60), [&] { return d.done; });
      }
      const auto t1 = std::chrono::steady_clock::now();
      state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
      // Comes after t1, so stopping is not part of the measured time. It also comes before written
      // is read without the lock.
      KavroStopGetPlaybackThumbnails(&job);
      if (d.written != kThumbnails) state.SkipWithError("not every thumbnail was written");
      state.PauseTiming();
      // With an error code remove_all does not throw, so a folder that cannot be deleted does not
      // end the benchmark.
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
      state.ResumeTiming();
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    // Each round counts as 1,000 times 20,480 bytes, which is 20,480,000.
    state.SetBytesProcessed(state.iterations() * kThumbnails * static_cast<std::int64_t>(kPictureSize));
    state.counters["target_s"] = 1.0;
  }
  if (conn != nullptr) KavroConnectionStop(&conn);
  dev.stop();
  KavroRelease();
}
BENCHMARK(BM_PlaybackThumbnails)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
