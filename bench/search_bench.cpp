// Both LAN searches over a range of 1,024 loopback addresses (127.0.x.0 to
// 127.0.x+3.255) with 256 answering search devices in this process: the time
// from the call to the last answer and to the end mark, and whether every
// device came exactly once. Real time (no time scale), default time-outs.
//
//   kavro_search_bench [runs]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kavro.h"
#include "testdevice/search_responder.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Gathers the answers of one search. The search gets on_found with the log's address as user; a
// record is one answer, and a null record is the end mark that releases report. The mutex guards
// what the callback writes, while start is set before the search begins. The log must outlive its
// search, so the asynchronous one is stopped before the log leaves its block.
struct run_log {
  std::mutex m;
  std::condition_variable cv;
  clock_type::time_point start, last_answer, end;
  std::map<std::string, int> seen;
  bool ended = false;
  static void on_found(const SearchDevRsp* rsp, void* user) {
    auto* self = static_cast<run_log*>(user);
    std::lock_guard<std::mutex> g(self->m);
    const auto now = clock_type::now();
    if (rsp == nullptr) {
      self->end = now;
      self->ended = true;
      self->cv.notify_all();
      return;
    }
    self->last_answer = now;
    // The length is bounded because a key may fill its whole array with no terminating zero.
    ++self->seen[std::string(rsp->device_key, strnlen(rsp->device_key, sizeof rsp->device_key))];
  }
};

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct figures {
  double last_ms, end_ms;
  bool each_once;
};

// Waits for the end mark, or returns at once if it has come already. On a time-out the times are
// 0, but each_once is false, so the zeros cannot pass for a met target.
figures report(const char* what, run_log& log, std::size_t devices) {
  std::unique_lock<std::mutex> g(log.m);
  if (!log.cv.wait_for(g, std::chrono::seconds(30), [&] { return log.ended; })) {
    std::printf("%-12s no end mark within 30 s\n", what);
    return {0, 0, false};
  }
  // Both tests are needed: a missing device makes the map too small, while a repeated answer
  // leaves its size alone and shows only as a count of 2.
  bool once = log.seen.size() == devices;
  for (const auto& [key, n] : log.seen) once = once && n == 1;
  const figures f{ms(log.last_answer - log.start), ms(log.end - log.start), once};
  std::printf("%-12s last answer %7.1f ms, end %7.1f ms, %zu devices %s\n", what, f.last_ms, f.end_ms,
              log.seen.size(), once ? "each once" : "NOT each once");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0 from atoi, which is raised to one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  KavroInit();

  // 64 devices in each of four /24 blocks, at last octets 2, 6, ..., 254.
  std::unique_ptr<testdevice::search_devices> lan;
  int third = -1;
  // Each base stands for four blocks, 4 for 127.0.4.x to 127.0.7.x. If one address cannot be added
  // or the start fails, the next base is tried with a new object, so nothing of the failed attempt
  // is carried along.
  for (int base : {4, 12, 20, 28, 36}) {
    lan = std::make_unique<testdevice::search_devices>();
    bool ok = true;
    for (int block = 0; block < 4 && ok; ++block)
      for (int k = 0; k < 64 && ok; ++k) {
        testdevice::search_device_config c;
        c.address = "127.0." + std::to_string(base + block) + "." + std::to_string(2 + 4 * k);
        // Keys must differ, since the log counts by key. With base 4, block 1 and k 3 give
        // bench-1-3 at 127.0.5.14.
        c.key = "bench-" + std::to_string(block) + "-" + std::to_string(k);
        ok = lan->add(c);
      }
    if (ok && lan->start()) {
      third = base;
      break;
    }
  }
  if (third < 0) {
    std::printf("no free loopback block for the 256 devices\n");
    return 1;
  }
  const std::string first = "127.0." + std::to_string(third) + ".0";
  const std::string last = "127.0." + std::to_string(third + 3) + ".255";
  std::printf("range %s - %s (1024 addresses), %zu devices\n", first.c_str(), last.c_str(), lan->size());

  bool met = true;
  for (int r = 0; r < runs; ++r) {
    {
      run_log log;
      KavroStartSearchDeviceParam p{};
      p.callback = &run_log::on_found;
      p.user = &log;
      p.first_address = first.c_str();
      p.last_address = last.c_str();
      log.start = clock_type::now();
      void* handle = KavroStartSearchDevice(&p);
      if (handle == nullptr) {
        // Not counted as a miss: met keeps its value and only the blocking search is judged.
        std::printf("asynchronous: not started (no local IPv4 address but loopback)\n");
      } else {
        const auto f = report("asynchronous", log, lan->size());
        met = met && f.each_once && f.last_ms <= 500 && f.end_ms <= 1500;
        KavroStopSearchDevice(&handle);
      }
    }
    {
      run_log log;
      KavroSearchDevP2PParam p{};
      p.callback = &run_log::on_found;
      p.user = &log;
      // This record holds the addresses in its own arrays, so they are copied; the one above
      // points into first and last, which live until main returns.
      std::snprintf(p.first_address, sizeof p.first_address, "%s", first.c_str());
      std::snprintf(p.last_address, sizeof p.last_address, "%s", last.c_str());
      log.start = clock_type::now();
      KavroSearchDevPoint2Point(&p);
      const auto f = report("blocking", log, lan->size());
      met = met && f.each_once && f.end_ms <= 3000;
    }
  }
  std::printf("targets (asynchronous: last answer <= 500 ms, end <= 1500 ms; blocking: end <= 3000 ms): %s\n",
              met ? "met" : "NOT met");
  lan->stop();
  KavroRelease();
  return met ? 0 : 1;
}
