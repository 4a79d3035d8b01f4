// Many logged-in connections in one process against a test device in another:
// time until all are logged in, memory per connection, idle CPU of the
// heartbeats, and the time of single logins.
//
//   kavro_connection_bench <path to kavro-testdevice> [connections] [idle seconds]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct conn_state {
  std::atomic<int> logged_in{0};
  std::atomic<int> closes{0};
  clock_type::time_point started;
  std::atomic<long long> login_us{0};
};

void on_status(std::uint32_t code, const void*, std::uintptr_t user) {
  auto* s = reinterpret_cast<conn_state*>(user);
  if (code == 101 && s->logged_in.exchange(1) == 0)
    s->login_us = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - s->started).count();
  if (code == 3 || code == 2) ++s->closes;
}

pid_t start_device(const std::string& program, const char* security, unsigned& port) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(program.c_str(), program.c_str(), "--password", "pw", "--security", security, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  char line[128];
  port = 0;
  while (in && std::fgets(line, sizeof line, in))
    if (std::sscanf(line, "tcp-port %u", &port) == 1) break;
  return pid;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v;
      in >> v;
      return v;
    }
    std::getline(in, key);
  }
  return 0;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

KavroLoginParam record(unsigned port, conn_state* s) {
  KavroLoginParam p;
  std::memset(&p, 0, sizeof p);
  p.address = "127.0.0.1";
  p.port = port;
  p.user_name = "admin";
  p.password = "pw";
  p.status_callback_ex = on_status;
  p.user = reinterpret_cast<std::uintptr_t>(s);
  p.protocol = 1;
  p.has_real_protocol = 1;
  p.auto_reconnect = 1;
  return p;
}

// Median time to 101 of `n` single logins, one after another.
double median_login_ms(unsigned port, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    conn_state s;
    s.started = clock_type::now();
    auto p = record(port, &s);
    void* h = KavroConnectionStartV1(&p);
    while (!s.logged_in) std::this_thread::sleep_for(std::chrono::microseconds(50));
    ms.push_back(s.login_us / 1000.0);
    KavroConnectionStop(&h);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <kavro-testdevice> [connections] [idle seconds]\n", argv[0]);
    return 2;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 60;
  rlimit lim{8192, 8192};
  setrlimit(RLIMIT_NOFILE, &lim);  // the device process inherits it

  unsigned plain_port = 0, srp_port = 0;
  const pid_t plain = start_device(argv[1], "0", plain_port);
  const pid_t srp = start_device(argv[1], "4", srp_port);
  if (plain_port == 0 || srp_port == 0) return 1;
  KavroInit();

  std::printf("single plain login, median of 51: %.3f ms\n", median_login_ms(plain_port, 51));
  std::printf("single SRP mode-4 login, median of 51: %.3f ms\n", median_login_ms(srp_port, 51));

  std::vector<conn_state> states(static_cast<std::size_t>(count));
  std::vector<void*> handles;
  const long rss_before = rss_kib();
  const auto t0 = clock_type::now();
  for (auto& s : states) {
    s.started = clock_type::now();
    auto p = record(plain_port, &s);
    handles.push_back(KavroConnectionStartV1(&p));
  }
  int done = 0;
  while (done < count && clock_type::now() - t0 < std::chrono::seconds(120)) {
    done = 0;
    for (auto& s : states) done += s.logged_in;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double all_ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
  const long rss_after = rss_kib();
  std::printf("%d of %d connections logged in after %.1f ms\n", done, count, all_ms);
  std::printf("memory per connection: %.1f KiB (RSS delta / %d)\n", double(rss_after - rss_before) / count, count);

  const double cpu0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  const double cpu = cpu_seconds() - cpu0;
  int closes = 0;
  for (auto& s : states) closes += s.closes;
  std::printf("idle CPU over %d s of heartbeats: %.2f%% of one core; spurious closes: %d\n", idle, 100.0 * cpu / idle,
              closes);

  for (auto& h : handles) KavroConnectionStop(&h);
  KavroRelease();
  kill(plain, SIGTERM);
  kill(srp, SIGTERM);
  waitpid(plain, nullptr, 0);
  waitpid(srp, nullptr, 0);
  return done == count ? 0 : 1;
}
