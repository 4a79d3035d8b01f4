// The library against a test device that serves its connections from event
// loops (the device of the connection benchmark): plain, SRP-envelope and GCM
// logins through the exports, and heartbeats after them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "kavro.h"
#include "runtime/time_source.h"
#include "support/test_support.h"
#include "testdevice/device.h"

namespace {

std::atomic<int> logins{0};
std::atomic<int> closes{0};

void on_status(std::uint32_t code, const void*, std::uintptr_t) {
  if (code == 101) ++logins;
  if (code == 2 || code == 3) ++closes;
}

using kavro::test::eventually;

TEST(TestDeviceEventLoopsLibrary, LoginsAndHeartbeatsInEveryMode) {
  constexpr int kConnections = 3;  // both loops serve some
  ASSERT_EQ(KavroInit(), 1);
  kavro::set_time_speedup(20);  // a heartbeat every 0.3 s
  for (std::uint32_t mode : {0u, 2u, 4u}) {
    SCOPED_TRACE(mode);
    logins = 0;
    closes = 0;
    testdevice::device dev({.user = "admin", .password = "pw", .secure_mode = mode, .event_threads = 2});
    ASSERT_TRUE(dev.start());
    std::vector<void*> handles;
    for (int i = 0; i < kConnections; ++i) {
      KavroLoginParam p;
      std::memset(&p, 0, sizeof p);
      p.address = "127.0.0.1";
      p.port = dev.tcp_port();
      p.user_name = "admin";
      p.password = "pw";
      p.status_callback_ex = on_status;
      p.protocol = 1;
      p.has_real_protocol = 1;
      handles.push_back(KavroConnectionStartV1(&p));
      ASSERT_NE(handles.back(), nullptr);
    }
    EXPECT_TRUE(eventually([] { return logins == kConnections; }));
    EXPECT_TRUE(eventually([&] {
      std::set<std::uint64_t> beating;
      for (const auto& m : dev.received())
        if (m.main == testdevice::kMainHeartbeat) beating.insert(m.session_id);
      return beating.size() == kConnections;
    })) << "every connection sends heartbeats and keeps its session";
    EXPECT_EQ(closes, 0);
    for (void*& h : handles) KavroConnectionStop(&h);
    dev.stop();
  }
  kavro::set_time_speedup(1);
  EXPECT_EQ(KavroRelease(), 0);
}

}  // namespace
