// 100 alarm pollers on the HTTP road and 100 alarm-parameter channels on the
// private road, held for a while (60 s by default) with one alarm per second
// each, against test devices in a child process: the CPU the library used
// (this process only: io threads, workers and the callbacks), and the median
// and 99th percentile time from the device's send to the callback. Each
// poll is answered one second after the previous answer on its connection.
//
//   kavro_alarm_bench [seconds] [pairs]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"
#include "session/session.h"
#include "testdevice/device.h"
#include "testdevice/http_server.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count());
}

std::mutex g_lock;
std::vector<double> g_http_ms, g_channel_ms;
std::atomic<std::uint64_t> g_measure_from{0};

// The device writes its steady-clock send time as "t":<ns> into every alarm;
// the clock is the system's monotonic one, shared by both processes.
void record(std::vector<double>& into, const char* text, std::uint32_t length) {
  const std::uint64_t at = now_ns();
  const char* t = static_cast<const char*>(memmem(text, length, "\"t\"", 3));
  if (t == nullptr) return;
  const std::uint64_t sent = std::strtoull(t + 4 + (t[3] == ' ' ? 1 : 0), nullptr, 10);
  if (sent < g_measure_from.load() || sent > at) return;
  std::lock_guard<std::mutex> g(g_lock);
  into.push_back(static_cast<double>(at - sent) / 1e6);
}

void on_alarm(const char* data, std::uint32_t length, const void*, std::uintptr_t) {
  record(g_http_ms, data, length);
}
void on_json(const char* text, std::uint32_t length, std::uintptr_t) { record(g_channel_ms, text, length); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The child: both devices; ports to `out`; one alarm per second to every
// held poll and every open channel until `in` closes.
[[noreturn]] void run_devices(int out, int in) {
  // Each poll is held until a second after the previous answer on its
  // connection, so every poller gets one alarm a second.
  std::mutex wm;
  std::map<int, clock_type::time_point> due;
  testdevice::http_server web({}, [&](const testdevice::http_request_seen& r) {
    clock_type::time_point at;
    {
      std::lock_guard<std::mutex> g(wm);
      auto& d = due[r.connection];
      if (d == clock_type::time_point{}) d = clock_type::now();
      d += std::chrono::seconds(1);
      at = d;
    }
    std::this_thread::sleep_until(at);
    return testdevice::http_response{.body = "{\"data\":{\"FaceInfo\":{\"id\":" + std::to_string(r.connection) +
                                             ",\"t\":" + std::to_string(now_ns()) + "}}}"};
  });
  testdevice::device dev({.user = "admin", .password = "pw"});
  std::mutex m;
  std::set<std::uint64_t> channels;
  dev.on_message([&](testdevice::session& s, const testdevice::message& msg) {
    if (msg.main == 282) {
      std::lock_guard<std::mutex> g(m);
      channels.insert(msg.session_id);
    }
    if (msg.main == 283) return;
    s.reply(msg, 0);
  });
  if (!web.ok() || !dev.start()) std::_Exit(2);
  std::uint16_t ports[2] = {web.port(), dev.tcp_port()};
  if (::write(out, ports, sizeof ports) != static_cast<ssize_t>(sizeof ports)) std::_Exit(2);
  ::fcntl(in, F_SETFL, O_NONBLOCK);
  auto next = clock_type::now();
  for (;;) {
    char c;
    const ssize_t r = ::read(in, &c, 1);
    if (r == 0) break;
    next += std::chrono::seconds(1);
    std::this_thread::sleep_until(next);
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard<std::mutex> g(m);
      ids.assign(channels.begin(), channels.end());
    }
    for (auto& s : dev.sessions()) {
      if (!std::binary_search(ids.begin(), ids.end(), s->id()) || s->closed()) continue;
      const std::string text = "{\"alarm\":1,\"t\":" + std::to_string(now_ns()) + "}";
      s->send({.main = 283, .payload = testdevice::bytes(text.begin(), text.end())});
    }
  }
  dev.stop();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 100;
  int to_parent[2], to_child[2];
  if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) return 1;
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    run_devices(to_parent[1], to_child[0]);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  std::uint16_t ports[2] = {0, 0};
  if (::read(to_parent[0], ports, sizeof ports) != static_cast<ssize_t>(sizeof ports)) return 1;

  if (KavroInit() != 1) return 1;
  std::vector<std::unique_ptr<kavro::device_connection>> connections;
  std::vector<void*> pollers, channels;
  for (int i = 0; i < pairs; ++i) {
    kavro::device_login_record web;
    web.connect_address = "127.0.0.1";
    web.connect_port = ports[0];
    web.protocol = "http";
    auto& a = connections.emplace_back(std::make_unique<kavro::device_connection>());
    a->set_login_state(1, web);
    KavroAlarmRequestParam rp{on_alarm, nullptr, 0};
    pollers.push_back(KavroStartAlarmRequestInfo(a.get(), &rp));

    kavro::device_login_record media;
    media.connect_address = "127.0.0.1";
    media.connect_port = ports[1];
    media.protocol = "media";
    auto& b = connections.emplace_back(std::make_unique<kavro::device_connection>());
    b->set_login_state(1, media);
    KavroAlarmParamInfoParam cp{on_json, nullptr, 0};
    channels.push_back(KavroStartAlarmParamInfo(b.get(), &cp));
  }
  // Everything is connected after a few ticks; measure from then on.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  g_measure_from = now_ns();
  const double cpu0 = cpu_seconds();
  const auto t0 = clock_type::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
  std::vector<double> http, chan;
  {
    std::lock_guard<std::mutex> g(g_lock);
    http = g_http_ms;
    chan = g_channel_ms;
  }
  for (auto& p : pollers) KavroStopAlarmRequestInfo(&p);
  for (auto& c : channels) KavroStopAlarmParamInfo(&c);
  ::close(to_child[1]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  connections.clear();
  KavroRelease();

  std::printf("alarm bench: %d pollers (HTTP road) + %d channels (private road), %.1f s\n", pairs, pairs, wall);
  std::printf("  library CPU: %.2f %% of one core (target < 2 %%)\n", 100.0 * cpu / wall);
  std::printf("  HTTP alarms:    %zu delivered (expected about %d), median %.3f ms, p99 %.3f ms\n", http.size(),
              pairs * seconds, percentile(http, 0.5), percentile(http, 0.99));
  std::printf("  channel alarms: %zu delivered (expected about %d), median %.3f ms, p99 %.3f ms (target median < 2 ms)\n",
              chan.size(), pairs * seconds, percentile(chan, 0.5), percentile(chan, 0.99));
  return 0;
}
