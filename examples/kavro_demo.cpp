// kavro-demo: a host of libkavro.so. It starts the test device in a process of
// its own on loopback, connects to it as a host application would, prints each
// status code as it arrives, reads the device information, and shuts down.
//
//   kavro-demo [path to kavro-testdevice] [security 0|2|4]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kavro.h"

namespace {

std::atomic<bool> g_logged_in{false};
std::atomic<bool> g_failed{false};

const char* meaning(std::uint32_t code) {
  switch (code) {
    case 0: return "TCP connect started";
    case 1: return "TCP connect done";
    case 2: return "attempt failed";
    case 3: return "connection closed after an error";
    case 4: return "reset by the caller";
    case 100: return "plain login sent";
    case 101: return "logged in";
    case 102: case 103: case 104: case 105: case 106: case 107: case 108:
    case 110: case 111: case 112: case 150: return "login refused";
    case 121: return "route mode p2p";
    case 122: return "route mode relay";
    case 127: return "route mode lan";
    case 156: return "direct route found";
    case 157: return "route mode unknown (no tunnel)";
    case 160: return "login not attempted";
    default: return "";
  }
}

void on_status(std::uint32_t code, const void*, std::uintptr_t) {
  std::printf("  status %3u  %s\n", code, meaning(code));
  std::fflush(stdout);
  if (code == 101) g_logged_in = true;
  if (code == 2 || code == 3 || (code >= 102 && code <= 150)) g_failed = true;
}

// Starts the device program and reads the port it listens on.
pid_t start_device(const std::string& program, const std::string& security, unsigned& port) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // The device ends with the demo, however the demo ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(program.c_str(), program.c_str(), "--user", "admin", "--password", "demo", "--security", security.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  char line[128];
  port = 0;
  while (in && std::fgets(line, sizeof line, in)) {
    if (std::sscanf(line, "tcp-port %u", &port) == 1) break;
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : "kavro-testdevice";
  const std::string security = argc > 2 ? argv[2] : "4";
  unsigned port = 0;
  const pid_t device = start_device(program, security, port);
  if (device <= 0 || port == 0) {
    std::fprintf(stderr, "kavro-demo: the test device did not start (%s)\n", program.c_str());
    return 1;
  }
  std::printf("test device on 127.0.0.1:%u, security mode %s\n", port, security.c_str());

  if (KavroInit() != 1) std::fprintf(stderr, "kavro-demo: sockets are not available\n");
  KavroLoginParam p;
  std::memset(&p, 0, sizeof p);
  p.address = "127.0.0.1";
  p.port = port;
  p.user_name = "admin";
  p.password = "demo";
  p.status_callback_ex = on_status;
  p.protocol = 1;           // the device's own protocol
  p.has_real_protocol = 1;  // known: no probe needed
  std::printf("connecting with KavroConnectionStartV1\n");
  void* handle = KavroConnectionStartV1(&p);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (handle && !g_logged_in && !g_failed && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  int rc = 1;
  if (g_logged_in) {
    unsigned char info[2048];
    const int got = KavroGetDevInfo(handle, info, sizeof info);
    std::printf("device information: %s, first bytes", got ? "read" : "not available");
    for (int i = 0; got && i < 16; ++i) std::printf(" %02X", info[i]);
    std::printf("\n");
    rc = 0;
  } else {
    std::printf("not logged in\n");
  }
  KavroConnectionStop(&handle);
  std::printf("stopped; KavroRelease returns %d\n", KavroRelease());
  kill(device, SIGTERM);
  waitpid(device, nullptr, 0);
  return rc;
}
