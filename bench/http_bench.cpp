// Keep-alive requests per second of qx::http_client on loopback, with one
// client (waiting in sync_post, or posting the next request from each
// completion) and with 64 at once, beside wrk with the same number of
// connections against the same server. Two servers: the test device's HTTP
// server, and lighttpd serving a small static body (started by the benchmark
// with a configuration of its own), which is fast enough that the ratio
// speaks of the client rather than of the server.
//
//   kavro_http_bench [--wrk_seconds=N] [google benchmark flags]
//
// The figures end in a ratio ours / wrk per server and connection count. wrk
// and lighttpd are optional: without them their rows are left out.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HttpAPI/http_client.h"
#include "kavro.h"
#include "testdevice/http_server.h"

namespace {

constexpr int kManyClients = 64;
// Long enough chains that the wait for the slowest client at the end of each
// iteration costs little beside the requests themselves.
constexpr int kRoundsPerClient = 500;
const char* kTarget = "/API/bench";

const char* kBody = "{\"result\":\"success\"}";

testdevice::http_server& server() {
  static testdevice::http_server srv({}, [](const testdevice::http_request_seen&) {
    return testdevice::http_response{.body = kBody};
  });
  return srv;
}

// lighttpd on a free loopback port, serving kBody at kTarget with keep-alive
// for as many requests as a run makes.
class lighttpd_server {
 public:
  bool start() {
    if (!std::filesystem::exists("/usr/sbin/lighttpd")) return false;
    char tmpl[] = "/tmp/kavro-http-bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "www/API");
    std::ofstream(dir_ / "www/API/bench") << kBody;
    port_ = free_port();
    std::ofstream(dir_ / "lighttpd.conf")
        << "server.document-root = \"" << (dir_ / "www").string() << "\"\n"
        << "server.bind = \"127.0.0.1\"\nserver.port = " << port_ << "\n"
        << "server.max-keep-alive-requests = 1000000\nserver.max-keep-alive-idle = 60\n"
        << "server.max-connections = 1024\nserver.errorlog = \"" << (dir_ / "error.log").string() << "\"\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string conf = (dir_ / "lighttpd.conf").string();
      ::execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (accepts()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ~lighttpd_server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  int port() const { return port_; }

 private:
  static int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
  }
  bool accepts() const {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

std::shared_ptr<qx::http_get_client> make_client(int port) {
  auto c = std::make_shared<qx::http_get_client>("bench");
  qx::http_client_params p;
  p.host = "127.0.0.1";
  p.port = port;
  c->set_params(p);
  return c;
}

qx::http_post_request request() {
  qx::http_post_request r;
  r.target = kTarget;
  return r;
}

// A caller thread waiting for each answer in turn.
void BM_OneClientSyncPost(benchmark::State& state, int port) {
  auto client = make_client(port);
  int failures = 0;
  auto completion = [&](const boost::system::error_code& e, const boost::system::error_code&,
                        const qx::http_response& r) { failures += (e || r.result_int() != 200) ? 1 : 0; };
  for (auto _ : state) {
    auto r = request();
    client->sync_post(r, completion);
  }
  client->stop("bench", false);
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = failures;
}

// Each client carries its own chain of requests: the next is posted from the
// completion of the previous, as the library's callers do.
struct chain {
  std::shared_ptr<qx::http_get_client> client;
  int left = 0;
};

void BM_ClientsKeepAlive(benchmark::State& state, int port) {
  const int clients = static_cast<int>(state.range(0));
  std::vector<chain> chains(static_cast<std::size_t>(clients));
  for (auto& c : chains) c.client = make_client(port);
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  std::atomic<int> failures{0};
  std::function<void(chain&)> next = [&](chain& c) {
    auto r = request();
    c.client->async_post(r, [&, pc = &c](const boost::system::error_code& e, const boost::system::error_code&,
                                          const qx::http_response& res) {
      if (e || res.result_int() != 200) ++failures;
      if (--pc->left > 0) return next(*pc);
      std::lock_guard<std::mutex> g(m);
      if (--running == 0) cv.notify_all();
    });
  };
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> g(m);
      running = clients;
    }
    for (auto& c : chains) {
      c.left = kRoundsPerClient;
      next(c);
    }
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return running == 0; });
  }
  for (auto& c : chains) c.client->stop("bench", false);
  state.SetItemsProcessed(state.iterations() * clients * kRoundsPerClient);
  state.counters["failures"] = failures.load();
}

// Keeps the console output and notes each run's requests per second.
class rate_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

// wrk's requests per second with `connections` connections, or 0 when wrk is
// missing or its output is not understood.
double wrk_rate(int port, int connections, int seconds) {
  const int threads = connections < 4 ? connections : 4;
  const std::string cmd = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                          std::to_string(seconds) + "s http://127.0.0.1:" + std::to_string(port) + kTarget +
                          " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char line[512];
  double rate = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::strncmp(line, "Requests/sec:", 13) == 0) rate = std::atof(line + 13);
  }
  ::pclose(p);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int wrk_seconds = 3;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--wrk_seconds=", 14) == 0)
      wrk_seconds = std::atoi(argv[i] + 14);
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (KavroInit() != 1 || !server().ok()) {
    std::fprintf(stderr, "library or test server did not start\n");
    return 1;
  }
  lighttpd_server lighttpd;
  struct target {
    const char* name;
    int port;
  };
  std::vector<target> targets = {{"testdevice", server().port()}};
  if (lighttpd.start())
    targets.push_back({"lighttpd", lighttpd.port()});
  else
    std::fprintf(stderr, "lighttpd did not start: its rows are left out\n");
  for (const auto& t : targets) {
    const int port = t.port;
    benchmark::RegisterBenchmark((std::string("BM_OneClientSyncPost/") + t.name).c_str(),
                                 [port](benchmark::State& s) { BM_OneClientSyncPost(s, port); })
        ->UseRealTime()
        ->MinTime(2.0);
    benchmark::RegisterBenchmark((std::string("BM_ClientsKeepAlive/") + t.name).c_str(),
                                 [port](benchmark::State& s) { BM_ClientsKeepAlive(s, port); })
        ->Arg(1)
        ->Arg(kManyClients)
        ->UseRealTime()
        ->MinTime(2.0);
  }
  rate_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-56s %12s %12s %9s\n", "ours (connections)", "ours req/s", "wrk req/s", "ours/wrk");
  for (const auto& t : targets) {
    const std::string base = t.name;
    const struct {
      std::string name;
      int connections;
    } rows[] = {{"BM_OneClientSyncPost/" + base + "/min_time:2.000/real_time", 1},
                {"BM_ClientsKeepAlive/" + base + "/1/min_time:2.000/real_time", 1},
                {"BM_ClientsKeepAlive/" + base + "/64/min_time:2.000/real_time", kManyClients}};
    for (const auto& row : rows) {
      const auto it = reporter.rates.find(row.name);
      if (it == reporter.rates.end()) continue;
      const double wrk = wrk_rate(t.port, row.connections, wrk_seconds);
      if (wrk > 0)
        std::printf("%-52s (%2d) %12.0f %12.0f %9.2f\n", row.name.c_str(), row.connections, it->second, wrk,
                    it->second / wrk);
      else
        std::printf("%-52s (%2d) %12.0f %12s %9s\n", row.name.c_str(), row.connections, it->second, "(no wrk)", "-");
    }
  }
  benchmark::Shutdown();
  server().stop();
  KavroRelease();
  return 0;
}
