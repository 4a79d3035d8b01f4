// Many logged-in connections in one process, served by test devices in other
// processes: the time until all are logged in, memory per connection, idle CPU
// of the heartbeats, spurious closes, whether logging in many at once delays
// the heartbeats of connections already logged in, and the time of single
// logins. What the test-device processes use is reported apart.
//
//   kavro_connection_bench <path to kavro-testdevice> [connections] [idle seconds]
//                          [--idle-seconds N] [--per-device N] [--probes N]
//                          [--event-threads N]
//
// The connections are spread over kavro-testdevice processes of at most
// --per-device each. Each device serves all of its connections from
// --event-threads event-loop threads (1 unless given; --per-device is then
// 5,000 unless given), or with --event-threads 0 each connection with a thread
// of its own (--per-device 1,000): on loopback the wake-up of the device's
// reader is paid inside the library's send, and a burst of heartbeats wakes
// each event thread once rather than one reader thread per heartbeat, so the
// default shows what the library itself costs. --probes of them go to a device in a child of the bench that
// notes when each heartbeat arrives; they log in first and have sent heartbeats
// before the others log in all at once. Each process raises its open-file limit to its
// hard limit; when that hard limit is too low the run is capped and says so.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"
#include "testdevice/device.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kReservedFiles = 64;  // log file, pipes, the SRP device's connection, io internals

struct conn_state {
  std::atomic<int> logins{0};
  std::atomic<int> closes{0};
  clock_type::time_point started;
  std::atomic<long long> login_us{0};
};

void on_status(std::uint32_t code, const void*, std::uintptr_t user) {
  auto* s = reinterpret_cast<conn_state*>(user);
  if (code == 101 && s->logins.fetch_add(1) == 0)
    s->login_us = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - s->started).count();
  if (code == 3 || code == 2) ++s->closes;
}

// Soft open-file limit raised to the hard one; returns the limit now in force.
rlim_t raise_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

struct device_process {
  pid_t pid = -1;
  unsigned port = 0;
  FILE* out = nullptr;  // the child's standard output
};

// The parent's side of a started device: its pid, and its port from the
// "tcp-port N" line on the pipe `out` the child writes to.
device_process read_port(pid_t pid, int out[2]) {
  device_process d;
  close(out[1]);
  d.pid = pid;
  d.out = fdopen(out[0], "r");
  char line[128];
  while (d.out && std::fgets(line, sizeof line, d.out))
    if (std::sscanf(line, "tcp-port %u", &d.port) == 1) break;
  return d;
}

device_process start_device(const std::string& program, const char* security, int event_threads = 0) {
  const std::string threads = std::to_string(event_threads);
  std::vector<const char*> args{program.c_str(), "--password", "pw", "--security", security};
  if (event_threads > 0) {
    args.push_back("--event-threads");
    args.push_back(threads.c_str());
  }
  args.push_back(nullptr);
  device_process d;
  int out[2];
  if (pipe(out) != 0) return d;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    raise_file_limit();
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execv(program.c_str(), const_cast<char* const*>(args.data()));
    _exit(127);
  }
  return read_port(pid, out);
}

// The probe device: an in-process test device in a child of the bench that
// answers heartbeats and notes when each arrives. On SIGTERM it writes one line
// per connection: "hb <arrival ns> <arrival ns> ...", on the steady clock that
// all processes of the machine share.
device_process start_probe_device() {
  device_process d;
  int out[2];
  if (pipe(out) != 0) return d;
  const pid_t pid = fork();  // before the library starts a thread
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    raise_file_limit();
    close(out[0]);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::mutex mu;
    std::map<std::uint64_t, std::vector<long long>> arrivals;
    testdevice::config cfg;
    cfg.password = "pw";
    cfg.udp = false;
    cfg.record_messages = false;
    testdevice::device dev(cfg);
    dev.on_message([&](testdevice::session& s, const testdevice::message& m) {
      if (m.main == testdevice::kMainHeartbeat) {
        std::lock_guard g(mu);
        arrivals[s.id()].push_back(now_ns());
      }
      s.reply(m, 0);
    });
    if (!dev.start()) _exit(1);
    FILE* o = fdopen(out[1], "w");
    std::fprintf(o, "tcp-port %u\n", dev.tcp_port());
    std::fflush(o);
    int sig = 0;
    sigwait(&stop, &sig);
    {
      std::lock_guard g(mu);
      for (const auto& [id, times] : arrivals) {
        std::fprintf(o, "hb");
        for (long long t : times) std::fprintf(o, " %lld", t);
        std::fprintf(o, "\n");
      }
      std::fprintf(o, "end\n");
      std::fflush(o);
    }
    _exit(0);  // the device's threads go with the process
  }
  return read_port(pid, out);
}

struct process_usage {
  double cpu_s = 0;  // user + system
  long rss_kib = 0;
  long threads = 0;
};

process_usage usage_of(const std::string& pid) {
  process_usage u;
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren != std::string::npos) {
    std::istringstream in(text.substr(paren + 2));
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    // Fields after the name, from 3 (state): utime is 14, stime 15.
    if (f.size() > 13)
      u.cpu_s = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + pid + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> u.rss_kib;
    else if (key == "Threads:") status >> u.threads;
    std::getline(status, key);
  }
  return u;
}

process_usage usage_of(const std::vector<device_process>& devices) {
  process_usage sum;
  for (const auto& d : devices) {
    const auto u = usage_of(std::to_string(d.pid));
    sum.cpu_s += u.cpu_s;
    sum.rss_kib += u.rss_kib;
    sum.threads += u.threads;
  }
  return sum;
}

double self_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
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
    const auto limit = clock_type::now() + std::chrono::seconds(30);
    while (!s.logins && clock_type::now() < limit) std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (s.logins) ms.push_back(static_cast<double>(s.login_us) / 1000.0);
    KavroConnectionStop(&h);
  }
  if (ms.empty()) return -1;  // no login succeeded
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Waits until `states` are all logged in or `limit` has passed; the count logged in.
int wait_logged_in(std::vector<conn_state>& states, std::size_t from, std::size_t to, std::chrono::seconds limit) {
  const auto t0 = clock_type::now();
  int done = 0;
  for (;;) {
    done = 0;
    for (std::size_t i = from; i < to; ++i) done += states[i].logins > 0;
    if (done == static_cast<int>(to - from) || clock_type::now() - t0 >= limit) return done;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

long self_rss_kib() { return usage_of("self").rss_kib; }

// Seconds the threads of this process ran and waited on a run queue for a CPU
// (schedstat), so that a delay the machine causes is told apart from one the
// library causes.
std::pair<double, double> self_run_and_wait_seconds() {
  double run = 0, wait = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "schedstat");
    double r = 0, w = 0;
    if (in >> r >> w) {
      run += r / 1e9;
      wait += w / 1e9;
    }
  }
  return {run, wait};
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s <kavro-testdevice> [connections] [idle seconds] [--idle-seconds N] [--per-device N] "
                 "[--probes N] [--event-threads N]\n",
                 argv[0]);
    return 2;
  }
  int count = 1000, idle = 60, per_device = 1000, probes = 100;
  int event_threads = 1;
  bool per_device_given = false;
  int positional = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      const int v = std::atoi(argv[++i]);
      if (a == "--idle-seconds") {
        idle = v;
      } else if (a == "--per-device") {
        per_device = std::max(1, v);
        per_device_given = true;
      } else if (a == "--event-threads") {
        event_threads = std::max(0, v);
      } else if (a == "--probes") {
        probes = std::max(0, v);
      } else if (a == "--connections") {
        count = v;
      } else {
        std::fprintf(stderr, "unknown option %s\n", a.c_str());
        return 2;
      }
    } else if (positional++ == 0) {
      count = std::atoi(argv[i]);
    } else {
      idle = std::atoi(argv[i]);
    }
  }
  count = std::max(count, 1);
  probes = std::min(probes, count);
  if (event_threads > 0 && !per_device_given) per_device = 5000;

  // The library process needs one descriptor per connection, each device
  // process one per connection it serves (and a thread, unless it serves them
  // from event threads).
  const rlim_t files = raise_file_limit();
  std::printf("open-file limit of the library process: %llu\n", static_cast<unsigned long long>(files));
  if (files != RLIM_INFINITY && static_cast<long long>(files) < count + kReservedFiles) {
    const int capped = std::max(1, static_cast<int>(files) - kReservedFiles);
    std::printf("the hard open-file limit %llu caps the run at %d connections (of %d asked)\n",
                static_cast<unsigned long long>(files), capped, count);
    count = capped;
    probes = std::min(probes, count);
  }
  if (files != RLIM_INFINITY && static_cast<long long>(files) < per_device + kReservedFiles) {
    per_device = std::max(1, static_cast<int>(files) - kReservedFiles);
    std::printf("the hard open-file limit %llu caps each device process at %d connections\n",
                static_cast<unsigned long long>(files), per_device);
  }
  const int bulk = count - probes;

  device_process probe_dev;
  if (probes > 0) {
    probe_dev = start_probe_device();
    if (probe_dev.port == 0) return 1;
  }
  const device_process srp = start_device(argv[1], "4");
  std::vector<device_process> devices;
  for (int left = bulk; left > 0; left -= per_device) devices.push_back(start_device(argv[1], "0", event_threads));
  if (devices.empty()) devices.push_back(start_device(argv[1], "0", event_threads));
  for (const auto& d : devices)
    if (d.port == 0) return 1;
  if (srp.port == 0) return 1;
  const std::string serving =
      event_threads > 0 ? std::to_string(event_threads) + " event thread" + (event_threads == 1 ? "" : "s") + " each"
                        : std::string("a thread per connection");
  std::printf("%d connections: %d to %zu kavro-testdevice processes (at most %d each, %s), %d probes to the probe "
              "device\n",
              count, bulk, devices.size(), per_device, serving.c_str(), probes);
  std::fflush(stdout);

  KavroInit();
  std::printf("single plain login, median of 51: %.3f ms\n", median_login_ms(devices[0].port, 51));
  std::printf("single SRP mode-4 login, median of 51: %.3f ms\n", median_login_ms(srp.port, 51));
  std::fflush(stdout);

  std::vector<conn_state> states(static_cast<std::size_t>(count));
  std::vector<void*> handles;
  handles.reserve(states.size());
  const auto start_range = [&](std::size_t from, std::size_t to, auto port_of) {
    for (std::size_t i = from; i < to; ++i) {
      states[i].started = clock_type::now();
      auto p = record(port_of(i), &states[i]);
      handles.push_back(KavroConnectionStartV1(&p));
    }
  };
  const auto probes_n = static_cast<std::size_t>(probes);

  // The probes log in and send their first heartbeats (every 6th tick) first.
  if (probes > 0) {
    start_range(0, probes_n, [&](std::size_t) { return probe_dev.port; });
    const int in = wait_logged_in(states, 0, probes_n, std::chrono::seconds(30));
    std::printf("%d of %d probes logged in\n", in, probes);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(7));
  }

  const long rss_before = self_rss_kib();
  const auto dev_before = usage_of(devices);
  const double cpu_login0 = self_cpu_seconds();
  const auto sched0 = self_run_and_wait_seconds();
  const auto t0 = clock_type::now();
  const long long burst_start_ns = now_ns();
  start_range(probes_n, states.size(), [&](std::size_t i) {
    return devices[(i - probes_n) / static_cast<std::size_t>(per_device)].port;
  });
  const double start_ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
  const int done = wait_logged_in(states, probes_n, states.size(), std::chrono::seconds(120));
  const double all_ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
  const long long burst_end_ns = now_ns();
  const double cpu_login = self_cpu_seconds() - cpu_login0;
  const auto sched1 = self_run_and_wait_seconds();
  const long rss_after = self_rss_kib();
  const auto dev_login = usage_of(devices);

  std::vector<double> login_ms;
  for (std::size_t i = probes_n; i < states.size(); ++i)
    if (states[i].logins > 0) login_ms.push_back(static_cast<double>(states[i].login_us) / 1000.0);
  std::printf("%d of %d connections logged in at once: all after %.1f ms (starting them took %.1f ms); "
              "single login p50 %.1f ms, p99 %.1f ms; library CPU %.2f s\n",
              done, bulk, all_ms, start_ms, percentile(login_ms, 0.5), percentile(login_ms, 0.99), cpu_login);
  std::printf("library threads while logging in: ran %.2f s, waited %.2f s on run queues for a CPU\n",
              sched1.first - sched0.first, sched1.second - sched0.second);
  std::printf("memory per connection: %.1f KiB (library RSS delta %ld KiB / %d)\n",
              bulk > 0 ? static_cast<double>(rss_after - rss_before) / bulk : 0.0, rss_after - rss_before, bulk);
  std::fflush(stdout);

  const auto dev_idle0 = usage_of(devices);
  const double cpu0 = self_cpu_seconds();
  const auto idle0 = clock_type::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  const double idle_s = std::chrono::duration<double>(clock_type::now() - idle0).count();
  const double cpu = self_cpu_seconds() - cpu0;
  const auto dev_idle1 = usage_of(devices);
  const long rss_idle = self_rss_kib();

  int closes = 0, relogins = 0, never = 0;
  for (auto& s : states) {
    closes += s.closes;
    relogins += std::max(0, s.logins.load() - 1);
    never += s.logins == 0;
  }
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("idle CPU of the library over %.0f s of heartbeats: %.2f%% of one core (%d connections; machine load "
              "average %.1f on %ld CPUs)\n",
              idle_s, 100.0 * cpu / idle_s, count, load[0], sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("spurious closes (status 2 or 3) over the whole run: %d; logins after the first: %d; never logged in: %d\n",
              closes, relogins, never);
  std::printf("library RSS after the idle time: %ld KiB (%.1f KiB per connection over the start)\n", rss_idle,
              bulk > 0 ? static_cast<double>(rss_idle - rss_before) / bulk : 0.0);
  std::printf("test devices (%zu processes, apart from the library): %.2f s CPU while logging in, %.2f%% of one core "
              "idle, %ld KiB RSS, %ld threads\n",
              devices.size(), dev_login.cpu_s - dev_before.cpu_s, 100.0 * (dev_idle1.cpu_s - dev_idle0.cpu_s) / idle_s,
              dev_idle1.rss_kib, dev_idle1.threads);
  std::fflush(stdout);

  for (auto& h : handles) KavroConnectionStop(&h);
  KavroRelease();

  // Heartbeat gaps of the probes: every 6th tick, so about 6 s apart; a gap of
  // 12 s or more is a missed heartbeat.
  if (probes > 0) {
    kill(probe_dev.pid, SIGTERM);
    std::vector<double> gaps, burst_gaps;
    int sessions = 0, missed = 0;
    char* line = nullptr;
    std::size_t cap = 0;
    while (probe_dev.out && getline(&line, &cap, probe_dev.out) > 0) {
      if (std::strncmp(line, "end", 3) == 0) break;
      if (std::strncmp(line, "hb", 2) != 0) continue;
      ++sessions;
      std::istringstream in(line + 2);
      long long prev = 0;
      for (long long t; in >> t; prev = t) {
        if (prev == 0) continue;
        const double gap = static_cast<double>(t - prev) / 1e9;
        gaps.push_back(gap);
        if (t >= burst_start_ns && prev <= burst_end_ns) burst_gaps.push_back(gap);
        if (gap >= 11.0) ++missed;
      }
    }
    std::free(line);
    waitpid(probe_dev.pid, nullptr, 0);
    std::printf("probe heartbeats (%d connections logged in before the others): %zu gaps, max %.3f s; while the others "
                "logged in: %zu gaps, max %.3f s; missed heartbeats: %d\n",
                sessions, gaps.size(), gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end()),
                burst_gaps.size(), burst_gaps.empty() ? 0.0 : *std::max_element(burst_gaps.begin(), burst_gaps.end()),
                missed);
  }

  for (const auto& d : devices) kill(d.pid, SIGTERM);
  kill(srp.pid, SIGTERM);
  for (const auto& d : devices) waitpid(d.pid, nullptr, 0);
  waitpid(srp.pid, nullptr, 0);
  return done == bulk && closes == 0 ? 0 : 1;
}
