// Connections through each tunnel kind, by the exports, to the test device
// behind a stand-in vendor library; and the P2P set-up exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "kavro.h"
#include "runtime/runtime.h"
#include "session/p2p/p2p_vendors.h"
#include "session/session.h"
#include "support/test_support.h"
#include "testdevice/device.h"
#include "testdevice/media_port_service.h"

namespace {

using codes = std::vector<std::uint32_t>;

using host_log = kavro::test::status_codes;
// The login record takes a plain function pointer; a static member fits, and the log it writes to
// travels in the record's user field.
constexpr auto on_status = &kavro::test::status_codes::on_status;

class P2PConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    kavro::set_time_speedup(10);
    ::setenv("KAVRO_P2P_STANDIN", control_.c_str(), 1);
    dev_ = std::make_unique<testdevice::device>(testdevice::config{.user = "admin", .password = "pw"});
    ASSERT_TRUE(dev_->start());
  }
  void TearDown() override {
    if (handle_) KavroConnectionStop(&handle_);
    dev_->stop();
    EXPECT_EQ(KavroRelease(), 0);
    ::unsetenv("KAVRO_P2P_STANDIN");
    kavro::set_time_speedup(1);
  }
  KavroLoginParam record(std::uint32_t login_type, const char* id, std::uint32_t port) {
    KavroLoginParam p{};
    p.address = id;
    p.port = port;
    p.login_type = login_type;
    p.user_name = "admin";
    p.password = "pw";
    // The host value is the address of log_, so the connection must be stopped before the fixture
    // is destroyed; TearDown does so for a handle still open.
    p.user = reinterpret_cast<std::uintptr_t>(&log_);
    p.status_callback = on_status;
    p.protocol = 1;
    p.has_real_protocol = 1;
    return p;
  }
  // The agent maps by protocol word, the others by device port.
  std::string map_to_device(const char* id, const char* port = "*") {
    // Makes one control line, such as "map tk1 * 5000" for a device listening on 5000: the ID, the
    // port or word to match, the real port.
    return std::string("map ") + id + " " + port + " " + std::to_string(dev_->tcp_port()) + "\n";
  }

  kavro::test::scratch_dir dir_;
  // Built from dir_, which must therefore be declared first.
  std::string control_ = (dir_ / "standin.txt").string();
  std::unique_ptr<testdevice::device> dev_;
  host_log log_;
  void* handle_ = nullptr;
};

}  // namespace

TEST_F(P2PConnection, EachTunnelKindReachesTheDeviceAndLogsIn) {
  const struct {
    const char* why;
    std::uint32_t login_type;
    const char* id;
    std::string extra;
    std::uint32_t route_code;
    const char* mapped = "*";
  } kCases[] = {
      {"tutk", 2, "tk1", "", 121},
      {"t2u", 5, "vv1", "", 121},
      {"t2u second type", 7, "vv2", "", 121},
      {"tutk, relayed", 2, "tk2", "mode tk2 relay\n", 122},
      {"agent, relayed", 24, "qx1", "mode qx1 relay\n", 122, "media"},
      {"agent, lan", 24, "qx2", "mode qx2 lan\n", 127, "media"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // The control file is rewritten and the log cleared before each start, so neither a mapping
    // nor a code of the last case can pass for this one.
    kavro::test::write_file(control_, map_to_device(c.id, c.mapped) + c.extra);
    log_.clear();
    const auto p = record(c.login_type, c.id, dev_->tcp_port());
    handle_ = KavroConnectionStartV1(&p);
    ASSERT_NE(handle_, nullptr);
    ASSERT_TRUE(log_.wait_for(101)) << ::testing::PrintToString(log_.all());
    // The route code comes first, before the login codes: 121 without a mode line, 122 for relay,
    // 127 for lan.
    EXPECT_EQ(log_.all(), (codes{c.route_code, 0, 1, 101}));
    KavroConnectionStop(&handle_);
  }
}

// Route-mode changes the agent announces for a live mapping reach the host
// once per change, for the control connection whose port they name.
TEST_F(P2PConnection, AgentRouteModeChangesAreReportedOncePerChange) {
  kavro::test::write_file(control_, map_to_device("qx1", "media") + "mode qx1 relay\n");
  const auto p = record(24, "qx1", dev_->tcp_port());
  handle_ = KavroConnectionStartV1(&p);
  ASSERT_NE(handle_, nullptr);
  ASSERT_TRUE(log_.wait_for(101));
  auto* connection = static_cast<kavro::device_connection*>(handle_);
  // Only the address of marker is used, as the key under which port 40001 is registered.
  const int marker = 0;
  std::shared_ptr<kavro::session_conn> session;
  // The lambda stores into session by reference, and the test reads it right after, so this relies
  // on the call returning only once the lambda has run.
  kavro::run_on_io_thread(connection->io(), [&] {
    session = connection->session_on_io();
    if (session) session->add_p2p_port(&marker, 40001);
  });
  ASSERT_TRUE(session);
  const struct {
    std::uint16_t port;
    std::uint32_t mode;
  } kNotices[] = {{40001, 2}, {40001, 2}, {40002, 0}, {40001, 9}, {40001, 0}};
  // Of the five notices, 2 gives 127, its repeat nothing, port 40002 nothing, 9 gives 157 and 0
  // gives 121. The last has a code not seen before, so waiting for 121 covers the earlier ones.
  for (const auto& n : kNotices) session->post_qx_p2p_msg(n.port, n.mode);
  ASSERT_TRUE(log_.wait_for(121));
  EXPECT_EQ(log_.all(), (codes{122, 0, 1, 101, 127, 157, 121}))
      << "a repeated mode and another connection's port report nothing";
  session.reset();
}

TEST_F(P2PConnection, TutkWithoutAPortAsksTheMediaPortService) {
  testdevice::media_port_service service({.media_port = dev_->tcp_port()});
  ASSERT_TRUE(service.ok());
  // Port 50000 leads to the service, other ports to the device. The login record has port 0; the
  // real one comes from the service, asked exactly once.
  kavro::test::write_file(control_, "map tk1 50000 " + std::to_string(service.port()) + "\n" + map_to_device("tk1"));
  const auto p = record(2, "tk1", 0);
  handle_ = KavroConnectionStartV1(&p);
  ASSERT_TRUE(log_.wait_for(101)) << ::testing::PrintToString(log_.all());
  EXPECT_EQ(service.connections(), 1);
}

TEST_F(P2PConnection, AnOfflineDeviceEndsInStatusTwo) {
  kavro::test::write_file(control_, "");
  for (std::uint32_t type : {2u, 5u, 24u}) {
    SCOPED_TRACE(type);
    log_.clear();
    const auto p = record(type, "nobody", dev_->tcp_port());
    handle_ = KavroConnectionStartV1(&p);
    ASSERT_TRUE(log_.wait_for(2));
    // No route code comes before the 2, since no mapping was made.
    EXPECT_EQ(log_.all(), (codes{2}));
    KavroConnectionStop(&handle_);
  }
}

TEST_F(P2PConnection, ReleaseWaitsForTunnelWorkers) {
  // A mapping that never gets established keeps its worker polling.
  kavro::test::write_file(control_, map_to_device("vv1") + "fail t2u_port_status 0\n");
  kavro::CVVSeeP2PTunnel* t2u = kavro::CVVSeeP2PTunnel::Instance();
  const auto p = record(5, "vv1", dev_->tcp_port());
  handle_ = KavroConnectionStartV1(&p);
  // The worker starts on its own, so the test polls for it, for 5 s at most.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (t2u->connected_agent_count() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_EQ(t2u->connected_agent_count(), 1);
  KavroConnectionStop(&handle_);
  EXPECT_EQ(KavroRelease(), 0);
  EXPECT_EQ(t2u->connected_agent_count(), 0) << "no worker runs after KavroRelease";
  // TearDown calls KavroRelease and expects 0, so the library is started again to pair with it.
  ASSERT_EQ(KavroInit(), 1);
}

TEST(P2PSetup, InitP2PMakesTheTunnelOfATypeNumber) {
  EXPECT_EQ(KavroInitP2P(3), -1);
  EXPECT_EQ(KavroInitP2P(7), 0);
  EXPECT_NE(kavro::p2p_singleton<kavro::CVVSeeP2PTunnel>::instance.load(), nullptr);
  EXPECT_EQ(kavro::CVVSeeP2PTunnel::Instance(5), kavro::CVVSeeP2PTunnel::Instance(7));
  EXPECT_EQ(kavro::CVVSeeP2PTunnel::Instance(5), kavro::CVVSeeP2PTunnel::Instance());
  EXPECT_TRUE(kavro::CVVSeeP2PTunnel::Instance()->initialised());
  EXPECT_EQ(KavroEnableTutkManyConnection(1), 0);
  EXPECT_EQ(kavro::sdk_config_instance().tutk_many_connection, 1);
}

TEST(P2PSetup, OnlineCheckCreatesTheAgentTunnel) {
  ::setenv("KAVRO_P2P_STANDIN", "/nonexistent/standin.txt", 1);
  KavroP2POnlineParam p{};
  std::strcpy(p.device_id, "qx1");
  p.p2p_type = 24;
  // A marker and not a real answer: the refused calls must leave it at 5.
  std::int32_t status = 5;
  EXPECT_EQ(KavroCheckP2POnlineStatus(nullptr, &status), -1);
  EXPECT_EQ(KavroCheckP2POnlineStatus(&p, nullptr), -1);
  p.p2p_type = 3;
  EXPECT_EQ(KavroCheckP2POnlineStatus(&p, &status), -1);
  EXPECT_EQ(status, 5);
  p.p2p_type = 24;
  // The call itself succeeds for an offline device; only status carries the answer.
  EXPECT_EQ(KavroCheckP2POnlineStatus(&p, &status), 0);
  EXPECT_EQ(status, -15) << "without a control file every device is offline";
  EXPECT_TRUE(kavro::CQXP2PTunnel::Instance()->initialised());
  ::unsetenv("KAVRO_P2P_STANDIN");
}

TEST(P2PSetup, ServerInfoKeepsEarlierTextsForNullPointers) {
  KavroP2PServerParam a{};
  std::strcpy(a.server, "first.example");
  a.server_port = 8000;
  a.router_text = "router-1";
  a.cache_directory = "/cache-1";
  KavroInitP2PServerInfo(&a);
  KavroP2PServerParam b{};
  std::strcpy(b.server, "second.example");
  b.platform_option = 9;
  b.cache_directory = "/cache-2";
  KavroInitP2PServerInfo(&b);
  KavroInitP2PServerInfo(nullptr);
  const auto& cfg = kavro::sdk_config_instance();
  EXPECT_STREQ(reinterpret_cast<const char*>(cfg.p2p_server), "second.example");
  // Past the server text b holds zeros here, so a byte left from a would show.
  EXPECT_EQ(cfg.p2p_server[128], 0) << "every other field is replaced";
  EXPECT_EQ(cfg.p2p_server[264], 9);
  EXPECT_EQ(cfg.router_text, "router-1");
  EXPECT_EQ(cfg.cache_dir, "/cache-2");
  // These 16 bytes are the place of the two text pointers, which the config replaces by strings of
  // its own.
  for (std::size_t i = 296; i < 312; ++i) EXPECT_EQ(cfg.p2p_server[i], 0) << "no host pointer is kept";
}
