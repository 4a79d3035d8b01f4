// Device-request round trips over one logged-in connection on loopback, with
// 1, 8 and 64 host threads issuing requests at once. The device echoes each
// request's payload, so a reply handed to the wrong waiter shows up as another
// thread's tag in its buffer.
//
//   kavro_request_bench [seconds per run]
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kavro.h"
#include "testdevice/device.h"

namespace {

// Measures how many requests a second one shared connection carries, and checks that each reply
// comes back to the thread that asked for it. The main function sets the device's echo handler,
// logs in, and waits on this mutex and condition variable until the status callback has reported
// the login. Then it calls run for each thread count; the workers share the one handle and add to
// common atomic counters. A single failed or crossed request makes the exit status 1, whatever the
// rate.
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_logged_in = false;

void on_status(std::uint32_t code, std::uintptr_t) {
  if (code != 101) return;
  std::lock_guard<std::mutex> g(g_mutex);
  g_logged_in = true;
  g_cv.notify_all();
}

struct run_result {
  double per_second;
  long long failed;
  long long crossed;
};

run_result run(void* handle, int threads, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long long> done{0}, failed{0}, crossed{0};
  std::vector<std::thread> pool;
  const auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::uint32_t i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        std::uint8_t tag[8], buf[8] = {};
        // Thread number first, then the thread's own counter: the fifth request of thread 3
        // carries 3 and 4. A reply meant for another thread and a late reply to an earlier request
        // of the same thread both differ from it.
        const std::uint32_t who = static_cast<std::uint32_t>(t), n = i++;
        std::memcpy(tag, &who, 4);
        std::memcpy(tag + 4, &n, 4);
        KavroReqControlParam p{};
        p.main_cmd = 600;
        p.data = tag;
        p.data_length = sizeof tag;
        p.reply_buffer = buf;
        p.reply_size = sizeof buf;
        if (KavroReqControl(handle, &p) != 1) {
          ++failed;
        } else if (std::memcmp(tag, buf, sizeof tag) != 0) {
          ++crossed;
        }
        // Failed and crossed requests count here too, so per_second is the rate of finished calls,
        // not of good ones.
        ++done;
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  // Taken after the joins, so requests still under way when stop was set are in both the count and
  // the time.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {static_cast<double>(done.load()) / elapsed, failed.load(), crossed.load()};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (KavroInit() != 1) return 1;
  testdevice::config cfg;
  cfg.user = "admin";
  cfg.password = "pw";
  cfg.udp = false;
  testdevice::device dev(cfg);
  if (!dev.start()) return 1;
  dev.on_message([](testdevice::session& s, const testdevice::message& m) {
    testdevice::reply r;
    r.main = m.main;
    r.sub = m.sub;
    r.seq = m.seq;
    // A heartbeat gets an empty answer; other messages get their own bytes back.
    if (m.main != testdevice::kMainHeartbeat) r.payload = m.payload;
    s.send(r);
  });
  KavroLoginParam p{};
  p.address = "127.0.0.1";
  p.port = dev.tcp_port();
  p.user_name = "admin";
  p.password = "pw";
  p.status_callback = on_status;
  p.protocol = 1;
  p.has_real_protocol = 1;
  void* handle = KavroConnectionStartV1(&p);
  {
    std::unique_lock<std::mutex> g(g_mutex);
    // A null handle fails at once without the wait, and the predicate catches a login reported
    // before this thread got here.
    if (!handle || !g_cv.wait_for(g, std::chrono::seconds(5), [] { return g_logged_in; })) {
      std::fprintf(stderr, "no login\n");
      return 1;
    }
  }
  int status = 0;
  for (int threads : {1, 8, 64}) {
    const auto r = run(handle, threads, seconds);
    std::printf("threads %2d: %9.0f round trips/s, failed %lld, crossed %lld\n", threads, r.per_second, r.failed,
                r.crossed);
    if (r.crossed != 0 || r.failed != 0) status = 1;
  }
  KavroConnectionStop(&handle);
  dev.stop();
  KavroRelease();
  return status;
}
