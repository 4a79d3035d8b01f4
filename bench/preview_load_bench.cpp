// Many concurrent live previews in one process, through the exports: starts
// several kavro-testdevice processes (--media, --http-api), logs in to each
// once per road, starts previews spread over them, each on a channel of its
// own so that no two share a device stream, and after a warm-up measures for
// a while the CPU time of this process (user + system), its memory (RSS
// growth over the previews), the devices' CPU (from /proc) and whether any
// whole frame was missed: per preview, the frame numbers from its first key
// frame on must run on without a gap.
//
//   kavro_preview_load_bench [--previews 200] [--devices 4] [--seconds 60] [--road private|http|both]
//                            [--security 0|2|4]  (the devices' secure login; 2 by default)
//
// Exit 1 when a frame was missed or a preview delivered nothing.
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"
#include "protocol/protocol.h"
#include "session/session.h"

namespace {

using clock_type = std::chrono::steady_clock;

const char kPassword[] = "pw";

// Gaps in a run of frame numbers.
struct number_run {
  std::uint32_t last = 0;
  std::uint64_t missed = 0;
  void add(std::uint32_t no) {
    if (last != 0 && no != last + 1) missed += no > last ? no - last - 1 : 1;
    last = no;
  }
};

// One preview's view. The frame callback of a preview is never entered twice
// at once; the main thread reads only the atomics.
struct preview_stats {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> missed{0};
  std::atomic<std::uint32_t> ends{0};  // events that end or fail a stream
  bool keyed = false;
  // A device numbers video and audio in one count or each apart. A lost frame
  // leaves a gap in both readings, the wrong reading one at nearly every
  // frame: the smaller count is the true one.
  number_run one, video, audio;
};

void on_frame(const std::uint8_t* frame, std::uint32_t length, std::uintptr_t user) {
  auto* s = reinterpret_cast<preview_stats*>(user);
  if (frame == nullptr || length < 40) return;
  const char type = static_cast<char>(frame[4]);
  const std::uint32_t no = kavro::frame_no_at(frame);
  if (!s->keyed) {
    if (type != 'I' && type != 'V') return;
    s->keyed = true;
  }
  s->one.add(no);
  (type == 'A' ? s->audio : s->video).add(no);
  s->missed.store(std::min(s->one.missed, s->video.missed + s->audio.missed), std::memory_order_relaxed);
  s->frames.fetch_add(1, std::memory_order_relaxed);
  s->bytes.fetch_add(length, std::memory_order_relaxed);
}

void on_message(std::uint32_t code, std::uintptr_t user) {
  // 203 and 204: the private road's open failed or its stream ended.
  if (code == 203 || code == 204) reinterpret_cast<preview_stats*>(user)->ends.fetch_add(1);
}

void on_status(const char* json, std::uintptr_t user) {
  if (json != nullptr && std::strstr(json, "network closed") != nullptr)
    reinterpret_cast<preview_stats*>(user)->ends.fetch_add(1);
}

struct device_process {
  pid_t pid = -1;
  int out = -1;
  std::uint16_t tcp_port = 0, http_port = 0;
};

// Reads the device's port lines; false when it does not print them in time.
bool read_ports(device_process& d) {
  std::string text;
  const auto deadline = clock_type::now() + std::chrono::seconds(60);
  while (clock_type::now() < deadline) {
    pollfd p{d.out, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(d.out, buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<std::size_t>(n));
    const auto tcp = text.find("tcp-port "), http = text.find("http-port ");
    if (tcp != std::string::npos && http != std::string::npos && text.find('\n', http) != std::string::npos) {
      d.tcp_port = static_cast<std::uint16_t>(std::atoi(text.c_str() + tcp + 9));
      d.http_port = static_cast<std::uint16_t>(std::atoi(text.c_str() + http + 10));
      return d.tcp_port != 0 && d.http_port != 0;
    }
  }
  return false;
}

device_process spawn_device(const std::string& security) {
  device_process d;
  int fds[2];
  if (::pipe(fds) != 0) return d;
  d.pid = ::fork();
  if (d.pid == 0) {
    // A bench that is killed takes its devices with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    if (security.empty())
      ::execl(KAVRO_TESTDEVICE, KAVRO_TESTDEVICE, "--media", "--http-api", "--password", kPassword,
              static_cast<char*>(nullptr));
    else
      ::execl(KAVRO_TESTDEVICE, KAVRO_TESTDEVICE, "--media", "--http-api", "--password", kPassword, "--security",
              security.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  d.out = fds[0];
  if (d.pid > 0 && !read_ports(d)) d.tcp_port = d.http_port = 0;
  return d;
}

long rss_kib(const std::string& status_path) {
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User + system time of a child from /proc (all its threads).
double child_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && (fields >> f); ++i) {
    if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double devices_cpu(const std::vector<device_process>& devs) {
  double s = 0;
  for (const auto& d : devs) s += child_cpu_seconds(d.pid);
  return s;
}

// Logins lost: the connection closed after an error (status 3).
std::atomic<int> g_logins_lost{0};
void on_login_status(std::uint32_t code, std::uintptr_t) {
  if (code == 3) g_logins_lost.fetch_add(1);
}

// One road's run over every device. False when a frame was missed or a
// preview delivered nothing.
bool run_road(bool http, const std::vector<device_process>& devs, int previews, int seconds) {
  const char* name = http ? "http" : "private";
  const int devices = static_cast<int>(devs.size());
  std::vector<void*> connections;
  g_logins_lost = 0;
  for (const auto& d : devs) {
    KavroLoginParam p{};
    p.address = "127.0.0.1";
    p.port = http ? d.http_port : d.tcp_port;
    p.user_name = "admin";
    p.password = kPassword;
    p.status_callback = on_login_status;
    p.protocol = http ? 2 : 1;
    p.has_real_protocol = 1;
    connections.push_back(KavroConnectionStartV1(&p));
    if (connections.back() == nullptr) {
      std::fprintf(stderr, "%s: no connection\n", name);
      connections.pop_back();
      for (void*& c : connections) KavroConnectionStop(&c);
      return false;
    }
  }
  // An HTTP-API login reports no 101: wait for the logged-in state.
  const auto login_deadline = clock_type::now() + std::chrono::seconds(30);
  for (;;) {
    int in = 0;
    for (void* c : connections) in += static_cast<kavro::device_connection*>(c)->logged_in();
    if (in == devices) break;
    if (clock_type::now() > login_deadline) {
      std::fprintf(stderr, "%s: only %d of %d devices logged in\n", name, in, devices);
      for (void*& c : connections) KavroConnectionStop(&c);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const long rss_before = rss_kib("/proc/self/status");
  std::vector<std::unique_ptr<preview_stats>> stats;
  std::vector<void*> handles;
  std::vector<int> owner;
  for (int i = 0; i < previews; ++i) {
    stats.push_back(std::make_unique<preview_stats>());
    KavroPreviewParam p{};
    p.channel = static_cast<std::uint32_t>(i / devices);  // a channel of its own on its device
    p.protocol = 0;
    p.auto_reconnect = 1;
    p.frame_callback = on_frame;
    p.message_callback = on_message;
    p.status_callback = on_status;
    p.user = reinterpret_cast<std::uintptr_t>(stats.back().get());
    const int dev = i % devices;
    handles.push_back(KavroStartPreviewV1(connections[static_cast<std::size_t>(dev)], &p));
    owner.push_back(dev);
    if (handles.back() == nullptr) {
      std::fprintf(stderr, "%s: preview %d did not start\n", name, i);
      for (std::size_t k = 0; k + 1 < handles.size(); ++k)
        KavroStopPreview(connections[static_cast<std::size_t>(owner[k])], &handles[k]);
      for (void*& c : connections) KavroConnectionStop(&c);
      return false;
    }
  }
  // Warm-up: every preview delivers frames.
  const auto warm_end = clock_type::now() + std::chrono::seconds(30);
  int flowing = 0;
  for (;;) {
    flowing = 0;
    for (auto& s : stats) flowing += s->frames.load() >= 3;
    if (flowing == previews || clock_type::now() > warm_end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (flowing != previews) std::fprintf(stderr, "%s: only %d of %d previews deliver frames\n", name, flowing, previews);
  const long rss_after = rss_kib("/proc/self/status");
  std::uint64_t frames0 = 0, bytes0 = 0, missed0 = 0;
  std::uint32_t ends0 = 0;
  for (auto& s : stats) {
    frames0 += s->frames.load();
    bytes0 += s->bytes.load();
    missed0 += s->missed.load();
    ends0 += s->ends.load();
  }
  const int lost0 = g_logins_lost.load();
  const double cpu0 = cpu_seconds(), dev0 = devices_cpu(devs);
  const auto t0 = clock_type::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = cpu_seconds() - cpu0, dev_cpu = devices_cpu(devs) - dev0;
  const int lost = g_logins_lost.load() - lost0;
  const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
  std::uint64_t frames = 0, bytes = 0, missed = 0, least = ~0ull;
  std::uint32_t ends = 0;
  for (auto& s : stats) {
    frames += s->frames.load();
    bytes += s->bytes.load();
    missed += s->missed.load();
    ends += s->ends.load();
  }
  for (auto& s : stats) least = std::min<std::uint64_t>(least, s->frames.load());
  frames -= frames0;
  bytes -= bytes0;
  const long rss_end = rss_kib("/proc/self/status");
  const auto s0 = clock_type::now();
  for (std::size_t i = 0; i < handles.size(); ++i) KavroStopPreview(connections[static_cast<std::size_t>(owner[i])], &handles[i]);
  const double stop_s = std::chrono::duration<double>(clock_type::now() - s0).count();
  for (void*& c : connections) KavroConnectionStop(&c);
  const long rss_stopped = rss_kib("/proc/self/status");

  const double cores = cpu / wall;
  std::printf("%s road: %d previews on %d devices (one device stream each), measured %.1f s\n", name, previews,
              devices, wall);
  std::printf("  frames %llu (%.0f/s, %.1f a preview a second), %.2f MB/s\n",
              static_cast<unsigned long long>(frames), frames / wall, frames / wall / previews, bytes / wall / 1e6);
  std::printf("  library process cpu %.3f cores in total, %.3f%% of a core per preview\n", cores,
              cores * 100 / previews);
  std::printf("  devices cpu %.3f cores in total (%d processes)\n", dev_cpu / wall, devices);
  std::printf("  rss %ld KiB before the previews, %ld after the warm-up, %ld at the end: %.1f KiB per preview\n",
              rss_before, rss_after, rss_end, static_cast<double>(rss_after - rss_before) / previews);
  std::printf("  missed whole frames %llu (warm-up %llu), least frames of a preview %llu\n",
              static_cast<unsigned long long>(missed - missed0), static_cast<unsigned long long>(missed0),
              static_cast<unsigned long long>(least));
  std::printf("  stream ends and failed opens %u (warm-up %u), logins lost %d (warm-up %d)\n", ends - ends0, ends0,
              lost, lost0);
  std::printf("  stopping the %d previews took %.3f s; rss %ld KiB once they and the logins were stopped\n", previews,
              stop_s, rss_stopped);
  std::fflush(stdout);
  return missed == 0 && flowing == previews;
}

}  // namespace

int main(int argc, char** argv) {
  int previews = 200, devices = 4, seconds = 60;
  std::string which = "both", security = "2";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--previews") previews = std::max(1, std::atoi(v));
    else if (a == "--devices") devices = std::max(1, std::atoi(v));
    else if (a == "--seconds") seconds = std::max(1, std::atoi(v));
    else if (a == "--road") which = v;
    else if (a == "--security") security = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if ((argc - 1) % 2 != 0 || (which != "both" && which != "private" && which != "http") ||
      !(security.empty() || security == "0" || security == "2" || security == "4")) {
    std::fprintf(stderr,
                 "usage: %s [--previews N] [--devices N] [--seconds N] [--road private|http|both] [--security 0|2|4]\n",
                 argv[0]);
    return 2;
  }
  devices = std::min(devices, previews);
  // Each preview holds a descriptor or two.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  std::vector<device_process> devs;
  bool started = true;
  for (int i = 0; i < devices && started; ++i) {
    devs.push_back(spawn_device(security));
    if (devs.back().tcp_port == 0) {
      std::fprintf(stderr, "device %d did not start (%s --media --http-api)\n", i, KAVRO_TESTDEVICE);
      started = false;
    }
  }
  bool ok = started;
  if (started) {
    if (KavroInit() != 1) return 2;
    long dev_rss = 0;
    for (const auto& d : devs) dev_rss += rss_kib("/proc/" + std::to_string(d.pid) + "/status");
    std::printf("%d previews from %d kavro-testdevice processes (%ld KiB RSS together), %d s a road\n", previews,
                devices, dev_rss, seconds);
    if (which != "http") ok = run_road(false, devs, previews, seconds) && ok;
    if (which != "private") ok = run_road(true, devs, previews, seconds) && ok;
    KavroRelease();
  }
  for (std::size_t i = 0; i < devs.size(); ++i) {
    device_process& d = devs[i];
    if (d.pid > 0) {
      ::kill(d.pid, SIGTERM);
      ::waitpid(d.pid, nullptr, 0);
    }
    if (d.out < 0) continue;
    // What the device says of itself when it stops.
    std::string rest;
    char buf[512];
    for (ssize_t n; (n = ::read(d.out, buf, sizeof buf)) > 0;) rest.append(buf, static_cast<std::size_t>(n));
    std::istringstream lines(rest);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("stopped:", 0) == 0 || line.rfind("preview streams:", 0) == 0)
        std::printf("device %zu %s\n", i, line.c_str());
    ::close(d.out);
  }
  return ok ? 0 : 1;
}
