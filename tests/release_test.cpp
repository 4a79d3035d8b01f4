// What KavroRelease leaves behind: nothing of the library runs after it, and
// repeated start-up and shut-down rounds neither gain threads, descriptors nor
// memory. Each case runs in a freshly started copy of this program, so that
// the counts start from a process the library has never touched.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "kavro.h"
#include "support/test_support.h"
#include "testdevice/device.h"

namespace {

using kavro::test::fd_count;
using kavro::test::settled_thread_count;
using kavro::test::thread_count;

std::atomic<int> g_logged_in{0};

void on_status(std::uint32_t code, std::uintptr_t) {
  if (code == 101) ++g_logged_in;
}

// Resident set size in bytes.
long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// One round as a host runs it: start-up, `count` connections that log in by
// host name (so the io contexts resolve names), stop them all, shut down.
// False, with the reason on stderr, when a connection did not log in.
bool connect_round(int count) {
  if (KavroInit() != 1) return false;
  testdevice::device dev({.user = "admin", .password = "pw"});
  if (!dev.start()) return false;
  g_logged_in = 0;
  std::vector<void*> handles;
  for (int i = 0; i < count; ++i) {
    KavroLoginParam p{};
    p.address = "localhost";
    p.port = dev.tcp_port();
    p.user_name = "admin";
    p.password = "pw";
    p.status_callback = on_status;
    p.protocol = 1;
    p.has_real_protocol = 1;
    handles.push_back(KavroConnectionStartV1(&p));
  }
  for (int i = 0; i < 1000 && g_logged_in < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool all = g_logged_in == count;
  if (!all) std::fprintf(stderr, "only %d of %d connections logged in\n", g_logged_in.load(), count);
  for (void*& h : handles) KavroConnectionStop(&h);
  dev.stop();
  if (KavroRelease() != 0) {
    std::fprintf(stderr, "KavroRelease failed\n");
    return false;
  }
  return all;
}

class Release : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

TEST_F(Release, LeavesExactlyTheThreadsItFound) {
  EXPECT_EXIT(
      {
        const int before = thread_count();
        if (!connect_round(40)) std::exit(2);
        // A joined thread may still be listed for a moment while the kernel reaps it.
        const int after = settled_thread_count(before);
        if (after != before) {
          std::fprintf(stderr, "threads before KavroInit %d, after KavroRelease %d\n", before, after);
          std::exit(1);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Memory may settle a little after the first round (allocator arenas and
// caches the first connections grew); 2 MiB of slack covers that without
// hiding a leak of the size of even one connection per round. Under
// AddressSanitizer freed memory sits in its quarantine and the resident size
// only grows, so there the memory is left to LeakSanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeMeansSomething = false;
#else
constexpr bool kResidentSizeMeansSomething = true;
#endif

TEST_F(Release, RoundsOfStartAndStopGainNothing) {
  EXPECT_EXIT(
      {
        constexpr long kMemorySlack = 2L << 20;
        if (!connect_round(10)) std::exit(2);
        const int threads = thread_count();
        const int fds = fd_count();
        const long rss = resident_bytes();
        for (int round = 2; round <= 10; ++round) {
          if (!connect_round(10)) std::exit(2);
          const bool grew = kResidentSizeMeansSomething && resident_bytes() > rss + kMemorySlack;
          if (settled_thread_count(threads) != threads || fd_count() != fds || grew) {
            std::fprintf(stderr, "round %d: threads %d (first %d), fds %d (first %d), rss %ld (first %ld)\n", round,
                         thread_count(), threads, fd_count(), fds, resident_bytes(), rss);
            std::exit(1);
          }
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
