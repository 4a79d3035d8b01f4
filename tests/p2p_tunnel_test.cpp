// The P2P tunnels against the stand-in vendor libraries: the life of a request
// (mapped, failed at each step, stopped before its report, stopped after the
// mapping), the local ports it holds, the media-port query and the tables that
// turn library answers into statuses.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "kavro.h"
#include "runtime/runtime.h"
#include "session/p2p/p2p_vendors.h"
#include "support/test_support.h"
#include "testdevice/media_port_service.h"

namespace {

using namespace kavro;

// Every port report a request made, as the route finder would see it.
struct port_reports {
  // The result is kept by value, so a test can still read it after the callback has returned. A
  // port of 0 is how a failed request shows up here.
  struct report {
    std::uint16_t port;
    P2PPortResult result;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<report> got;

  // A plain function pointer carries no object, so the recorder is found through the context that
  // request() stored. That is a raw pointer: the recorder has to be alive whenever a report can
  // still arrive.
  static void on_port(std::uint16_t port, const P2PPortResult* r) {
    auto* self = static_cast<port_reports*>(r->context);
    std::lock_guard<std::mutex> g(self->m);
    self->got.push_back({port, *r});
    self->cv.notify_all();
  }
  // The predicate is tested under the lock before the first sleep, so reports that came in before
  // the call count too. Returns false when fewer than n reports have arrived after ms
  // milliseconds.
  bool wait(std::size_t n = 1, int ms = 5000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return got.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard<std::mutex> g(m);
    return got.size();
  }
  // Returns a copy made under the lock. at(0) throws while nothing has been reported, so call it
  // after a successful wait().
  report first() {
    std::lock_guard<std::mutex> g(m);
    return got.at(0);
  }
};

// Polls a condition that has no notification of its own, such as a tunnel's live agent count. The
// condition is tested before the clock, so one that already holds succeeds even with a limit of 0,
// and the steady clock keeps the limit independent of wall-clock changes.
bool eventually(const std::function<bool()>& done, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class Tunnels : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    // This setting outlives the fixture object, so TearDown puts the factor back to 1 for the
    // tests that run afterwards in the same process.
    set_time_speedup(100);
    ::setenv("KAVRO_P2P_STANDIN", control_path_.c_str(), 1);
    // Starts from an empty control file, so a test that writes none runs without mapped devices
    // and without forced failures.
    control("");
    ASSERT_TRUE(log_file_open(log_path_.c_str()));
    gEnableP2PStatus = 1;
  }
  // KavroRelease pairs with the KavroInit of SetUp and answers 0 on success, where KavroInit
  // answers 1. The environment variable, log flags and time factor are process-wide and would
  // otherwise leak into the next test.
  void TearDown() override {
    EXPECT_EQ(KavroRelease(), 0);
    ::unsetenv("KAVRO_P2P_STANDIN");
    test::reset_log_flags();
    set_time_speedup(1);
  }
  // Tests pass everything they need in one string, the map lines first and the "fail", "delay" or
  // "notice" lines after them, because a later call is meant to stand in place of the earlier
  // text.
  void control(const std::string& text) { test::write_file(control_path_, text); }
  // The current log length in bytes. Taken after a tunnel is made and handed to log_count(), it
  // keeps the lines of the set-up and of earlier loop rounds out of the count.
  std::size_t log_mark() { return test::read_file(log_path_).size(); }
  // Counts occurrences of the needle rather than lines, from the mark to the end of the log. The
  // mark must come from the same log: one beyond its end makes substr throw.
  int log_count(std::size_t mark, const std::string& needle) {
    const std::string text = test::read_file(log_path_).substr(mark);
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  static P2PTunnelRequest request(const char* id, std::uint16_t port, port_reports& reports,
                                  std::uint32_t flags = kP2PAuto, std::uint8_t type = 0) {
    P2PTunnelRequest r;
    // Copies at most one byte less than the field holds, so a long id is cut and the last byte
    // keeps the value the request was initialised with.
    std::strncpy(r.device_id, id, sizeof r.device_id - 1);
    r.device_port = port;
    r.p2p_type = type;
    // The request refers to the recorder without owning it, so the caller's port_reports must
    // outlast the time in which a report may come.
    r.context = &reports;
    r.on_port = &port_reports::on_port;
    r.protocol_flags = flags;
    return r;
  }

  // Must stay ahead of the two paths: members are initialised in declaration order and both paths
  // are built from it. It is also destroyed after them.
  test::scratch_dir dir_;
  std::filesystem::path control_path_ = dir_ / "standin.txt";
  std::filesystem::path log_path_ = dir_ / "p2p.log";
};

// A device whose port-50000 service names `media` and whose "media port" is
// the service itself, so that a mapping to either proves its forwarding by
// answering the query.
struct fake_device {
  explicit fake_device(std::uint16_t media = 0) : service({.media_port = media}) {}
  testdevice::media_port_service service;
  // Gives for example "map dev1 * 40123" when the service listens on 40123. With the default "*"
  // one line serves requests for port 80 as well as those that go through the port-50000 service.
  std::string map_line(const char* id, const char* device_port = "*") const {
    return std::string("map ") + id + " " + device_port + " " + std::to_string(service.port()) + "\n";
  }
};

// How one tunnel kind shows the life of its requests.
struct kind {
  const char* name;
  // Makes a tunnel already initialised with the default module. The result of Init is not looked
  // at here, so a library that failed to load shows up later, as reports of port 0.
  std::function<std::unique_ptr<CP2PTunnel>()> make;
  // Casts down to the concrete class to reach its connected_agent_count(), so it may be handed a
  // tunnel from the same kind's make() and no other.
  std::function<std::int32_t(CP2PTunnel&)> live;  // connected agent count
  // Log lines of the calls that give a library session (or mapping) back.
  std::vector<std::string> release_lines;
};

// The two release lines part right after the closing bracket, one going on with " in [" and the
// other with ", session:". No log entry therefore matches both at once, and their counts can be
// added to get the total of releases.
const kind kQx{"qx",
               [] {
                 auto t = std::make_unique<CQXP2PTunnel>();
                 t->Init(nullptr);
                 return t;
               },
               [](CP2PTunnel& t) { return static_cast<CQXP2PTunnel&>(t).connected_agent_count(); },
               {"call [qx_p2p_agent_destroy_session] in [GetPortFromIDQX]",
                "call [qx_p2p_agent_destroy_session], session:"}};
const kind kTutk{"tutk",
                 [] {
                   auto t = std::make_unique<CTutkP2PTunnel>();
                   t->Init(nullptr);
                   return t;
                 },
                 [](CP2PTunnel& t) { return static_cast<CTutkP2PTunnel&>(t).connected_agent_count(); },
                 {"call [P2PTunnelAgent_Abort] in [GetPortFromIDTutk]", "call [P2PTunnelAgent_Abort], session:"}};
const kind kT2u{"t2u",
                [] {
                  auto t = std::make_unique<CVVSeeP2PTunnel>();
                  t->Init(nullptr);
                  return t;
                },
                [](CP2PTunnel& t) { return static_cast<CVVSeeP2PTunnel&>(t).connected_agent_count(); },
                {"call [t2u_del_port] in [GetPortFromIDVVSee]", "call [t2u_del_port], id:"}};

// One row of RequestLifecycle. The extra control text is appended to the device's map line, so
// each failure hits a device that could otherwise be mapped.
struct lifecycle_case {
  const kind* k;
  const char* why;
  std::string extra_control;
  std::uint16_t device_port;  // 0: through the port-50000 service
  // Picks the branch of the test: a mapped row is checked for forwarding and then stopped, a
  // failed one must have cleaned up after itself without any stop.
  bool mapped;
  int releases;  // library sessions given back by the worker, when it failed
};

}  // namespace

TEST(P2PTunnelBase, PickLocalPortAvoidsTheServicePortAndHeldPorts) {
  CDovexP2PTunnel t;
  std::set<std::uint16_t> held;
  // Nothing is released in the loop, so the held set grows to 3000 of the 50000 allowed ports
  // (10000 to 60000 without 50000). Even draws that ignored the held ports would give around 90
  // clashing pairs, so a missing check is all but sure to show.
  for (int i = 0; i < 3000; ++i) {
    const std::uint16_t p = t.PickLocalPort();
    ASSERT_GE(p, 10000);
    ASSERT_LE(p, 60000);
    ASSERT_NE(p, 50000);
    ASSERT_TRUE(held.insert(p).second) << "port " << p << " handed out twice";
  }
  const std::uint16_t some = *held.begin();
  t.ReleaseLocalPort(some);
  t.ReleaseLocalPort(some);  // a port no longer held is ignored
  // One less, not two: the second release of the same port must not disturb the ports that are
  // still held.
  EXPECT_EQ(t.held_local_ports().size(), held.size() - 1);
}

// Ports that other sockets of the host hold (listeners here; connections'
// local ports alike) would fail the vendor's mapping: they are passed over.
TEST(P2PTunnelBase, PickLocalPortPassesOverPortsOtherSocketsHold) {
  std::vector<int> fds;
  std::set<std::uint16_t> busy;
  // 200 busy ports among about 50000 candidates give each draw a chance near 1 in 250, hence some
  // 12 hits in 3000 draws if the check were missing.
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The address was zeroed, so the port is 0 and the kernel picks a free one. The getsockname
    // call below is what reveals which port that was.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    fds.push_back(fd);
    busy.insert(ntohs(a.sin_port));
  }
  EXPECT_FALSE(local_port_free(*busy.begin()));
  CDovexP2PTunnel t;
  // About a dozen of these draws would land on a busy port without the check.
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(busy.count(t.PickLocalPort()), 0u);
  for (int fd : fds) ::close(fd);
  // These listeners accepted no connection, so closing them leaves no connection state that would
  // keep the port busy.
  EXPECT_TRUE(local_port_free(*busy.begin()));
}

TEST(P2PTunnelBase, MediaPortReplyNeedsSixteenBytesAndAFirstByteOfOne) {
  // The port lies at offset 8 in little-endian order: 0x88, 0x13 reads as 0x1388, which is 5000.
  std::uint8_t reply[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x13};
  EXPECT_EQ(parse_media_port_reply(reply, 16), 5000);
  EXPECT_EQ(parse_media_port_reply(reply, 15), 0);
  reply[0] = 2;
  EXPECT_EQ(parse_media_port_reply(reply, 16), 0);
}

// A port of 0 stands for every way the query can fail: a wrong first byte, a short reply, silence,
// and no listener at all. A caller cannot tell these apart from the return value.
TEST_F(Tunnels, MediaPortQueryAnswers) {
  using testdevice::media_port_answer;
  const struct {
    media_port_answer answer;
    std::uint16_t expected;
  } kCases[] = {{media_port_answer::good, 9000},
                {media_port_answer::bad_first_byte, 0},
                {media_port_answer::short_reply, 0},
                {media_port_answer::silence, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    testdevice::media_port_service service({.media_port = 9000, .answer = c.answer});
    ASSERT_TRUE(service.ok());
    EXPECT_EQ(QueryMediaPort(service.port()), c.expected);
    // The service records queries on its own side, so wait for the record before at(0), which
    // would throw on an empty list.
    ASSERT_TRUE(service.wait_for_queries(1, 2000));
    // The query is eight bytes, a 1 followed by seven zeros.
    EXPECT_EQ(service.queries().at(0), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  }
  // Started just to obtain a port number and stopped again, so that the query below meets a port
  // where nobody listens.
  testdevice::media_port_service closed({});
  const std::uint16_t nobody = closed.port();
  closed.stop();
  EXPECT_EQ(QueryMediaPort(nobody), 0);
}

TEST_F(Tunnels, ConnectionIdsRiseAcrossKindsAndStubsGiveNone) {
  std::vector<std::unique_ptr<CP2PTunnel>> tunnels;
  for (const kind* k : {&kQx, &kTutk, &kT2u}) tunnels.push_back(k->make());
  port_reports reports;
  // Zero means that no id has been seen yet. The first id is not compared with a fixed value,
  // because other tests in the process may already have raised the counter.
  std::int32_t last = 0;
  for (int round = 0; round < 2; ++round) {
    for (auto& t : tunnels) {
      // This request goes out of scope at the end of the round while its report may still be
      // pending, so the tunnel must not depend on the caller's object once the start call has
      // returned.
      const auto r = request("nobody", 80, reports);
      const std::int32_t id = t->StartGetIPAndPort(&r);
      if (last != 0) {
        // The tunnels take turns, so a step of exactly one across kinds shows a common counter.
        // Were the first id 5, the two rounds would give 5, 6, 7 and then 8, 9, 10.
        EXPECT_EQ(id, last + 1);
      }
      EXPECT_GT(id, 0);
      last = id;
    }
  }
  // Three kinds times two rounds make six reports.
  ASSERT_TRUE(reports.wait(6));
  for (const auto& r : reports.got) EXPECT_EQ(r.port, 0) << "an unknown device is offline";

  const auto r = request("nobody", 80, reports);
  // The stub tunnels answer 0 where the other kinds give a positive id, so 0 is the sign that no
  // request was started.
  EXPECT_EQ(CDovexP2PTunnel::Instance()->StartGetIPAndPort(&r), 0);
  EXPECT_EQ(CShangYunP2PTunnel_V2::Instance()->StartGetIPAndPort(&r), 0);
  EXPECT_EQ(CDovexP2PTunnel::Instance()->CheckDeviceOnline(nullptr, nullptr), -1);
}

TEST_F(Tunnels, RequestLifecycle) {
  // The last number depends on how far the library got. Without a session there is nothing to give
  // back, so "no session" expects 0, while a refused connect or mapping already holds one and
  // expects 1. The T2u failure rows expect no t2u_del_port line, even where the port was added and
  // its status failed afterwards.
  const lifecycle_case kCases[] = {
      {&kQx, "mapped", "", 80, true, 0},
      {&kQx, "no session", "fail qx_p2p_agent_create_session_v1 0\n", 80, false, 0},
      {&kQx, "connect refused", "fail qx_p2p_agent_start_connect -3\n", 80, false, 1},
      {&kQx, "mapping refused", "fail qx_p2p_agent_start_port_mapping -4\n", 80, false, 1},
      {&kQx, "status refused", "fail qx_p2p_agent_status -5\n", 80, false, 1},
      {&kTutk, "mapped", "", 80, true, 0},
      {&kTutk, "mapped to the media port", "", 0, true, 0},
      {&kTutk, "no free session", "fail P2PTunnelAgent_GetFreeSession -1\n", 80, false, 0},
      {&kTutk, "connect refused", "fail P2PTunnelAgent_Connect_Parallel -10\n", 80, false, 1},
      {&kTutk, "mapping refused", "fail P2PTunnelAgent_PortMapping -1\n", 80, false, 1},
      {&kTutk, "no mapping to the media-port service", "fail P2PTunnelAgent_PortMapping -1\n", 0, false, 1},
      {&kTutk, "session check refused keeps the mapping", "fail IOTC_Session_Check_Ex -1\n", 80, true, 0},
      {&kT2u, "mapped", "", 80, true, 0},
      {&kT2u, "mapped to the media port", "", 0, true, 0},
      {&kT2u, "server not reached", "fail t2u_status 0\n", 80, false, 0},
      {&kT2u, "device offline", "fail t2u_query 0\n", 80, false, 0},
      {&kT2u, "port never added", "fail t2u_add_port -1\n", 80, false, 0},
      {&kT2u, "port never established", "fail t2u_port_status 0\n", 80, false, 0},
      {&kT2u, "port failed", "fail t2u_port_status -5\n", 80, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.k->name) + ": " + c.why);
    fake_device dev(0);
    ASSERT_TRUE(dev.service.ok());
    // The mapping to the media port leads to the same service.
    dev.service.set_media_port(dev.service.port());
    // The control text, including the forced failure, is in place before the tunnel initialises
    // its library.
    control(dev.map_line("dev1") + c.extra_control);
    auto tunnel = c.k->make();
    const std::size_t mark = log_mark();
    port_reports reports;
    // For T2u, type 7 without custom servers selects the first function set, the one that "fail
    // t2u_status 0" acts on. With type 5 the request would go to the second set and that failure
    // would not reach it.
    const auto r = request("dev1", c.device_port, reports, kP2PMedia, 7);
    const std::int32_t id = tunnel->StartGetIPAndPort(&r);
    ASSERT_NE(id, 0);
    ASSERT_TRUE(reports.wait());
    const auto got = reports.first();
    // Failed requests carry their connection id too, so the receiver can match a port of 0 to its
    // request.
    EXPECT_EQ(got.result.conn_id, id);
    if (!c.mapped) {
      EXPECT_EQ(got.port, 0);
      // The report may arrive before the worker has finished cleaning up, hence the polling. The
      // held ports are then checked once, without polling, so a port must be given up no later
      // than the count drops.
      ASSERT_TRUE(eventually([&] { return c.k->live(*tunnel) == 0; }));
      EXPECT_TRUE(tunnel->held_local_ports().empty());
      int releases = 0;
      for (const auto& line : c.k->release_lines) releases += log_count(mark, line);
      EXPECT_EQ(releases, c.releases);
      continue;
    }
    ASSERT_NE(got.port, 0);
    EXPECT_EQ(tunnel->held_local_ports(), std::vector<std::uint16_t>{got.port});
    // The service names its own port as the media port. Getting that number back through the local
    // port means the query travelled over the mapping and reached this very device.
    EXPECT_EQ(QueryMediaPort(got.port), dev.service.port()) << "the local port forwards to the device";
    EXPECT_EQ(c.k->live(*tunnel), 1);
    EXPECT_EQ(tunnel->StopGetIPAndPort(id), 1);
    ASSERT_TRUE(eventually([&] { return c.k->live(*tunnel) == 0; }));
    EXPECT_TRUE(tunnel->held_local_ports().empty());
    int releases = 0;
    for (const auto& line : c.k->release_lines) releases += log_count(mark, line);
    // Mapped rows carry 0 in their releases column, which speaks of the worker alone. The one
    // release expected here comes from the stop.
    EXPECT_EQ(releases, 1) << "the stop gives the session back once";
    EXPECT_EQ(reports.count(), 1u);
  }
}

// The delay holds the worker inside a library call for 150 ms and the stop comes after about 40,
// so both sides may see a session to clean up. Exactly one of them must give it back, and the
// request must stay silent.
TEST_F(Tunnels, StopBeforeTheReportGivesEverythingBackOnce) {
  const struct {
    const kind* k;
    std::string delay;
  } kCases[] = {
      {&kQx, "delay qx_p2p_agent_start_connect 150\n"},
      {&kTutk, "delay P2PTunnelAgent_PortMapping 150\n"},
      {&kT2u, "delay t2u_add_port 150\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.k->name);
    fake_device dev(0);
    control(dev.map_line("dev1") + c.delay);
    auto tunnel = c.k->make();
    const std::size_t mark = log_mark();
    port_reports reports;
    const auto r = request("dev1", 80, reports);
    const std::int32_t id = tunnel->StartGetIPAndPort(&r);
    ASSERT_NE(id, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(tunnel->StopGetIPAndPort(id), 1);
    ASSERT_TRUE(eventually([&] { return c.k->live(*tunnel) == 0; }));
    // Destroying the tunnel before counting matters: a live count of 0 does not prove that the
    // worker has ended, and a late report or second release would otherwise be missed.
    tunnel.reset();  // waits for the work items
    EXPECT_EQ(reports.count(), 0u) << "a stopped request reports nothing";
    int releases = 0;
    for (const auto& line : c.k->release_lines) releases += log_count(mark, line);
    EXPECT_EQ(releases, 1);
  }
}

TEST_F(Tunnels, StopOfAnUnknownIdChangesNothing) {
  for (const kind* k : {&kQx, &kTutk, &kT2u}) {
    SCOPED_TRACE(k->name);
    auto tunnel = k->make();
    // An unknown id is answered with 1, just like a live one, so the return value does not tell
    // whether anything was stopped.
    EXPECT_EQ(tunnel->StopGetIPAndPort(12345), 1);
    EXPECT_TRUE(tunnel->held_local_ports().empty());
  }
}

TEST_F(Tunnels, TwoLiveMappingsHoldDifferentPorts) {
  fake_device dev(0);
  control(dev.map_line("dev1") + dev.map_line("dev2"));
  auto tunnel = kTutk.make();
  port_reports a, b;
  const auto ra = request("dev1", 80, a), rb = request("dev2", 80, b);
  const std::int32_t ia = tunnel->StartGetIPAndPort(&ra), ib = tunnel->StartGetIPAndPort(&rb);
  // Both reports are awaited before either request is stopped, so the two mappings exist at the
  // same time and the ports could really clash.
  ASSERT_TRUE(a.wait());
  ASSERT_TRUE(b.wait());
  EXPECT_NE(a.first().port, 0);
  EXPECT_NE(a.first().port, b.first().port);
  tunnel->StopGetIPAndPort(ia);
  tunnel->StopGetIPAndPort(ib);
  ASSERT_TRUE(eventually([&] { return kTutk.live(*tunnel) == 0; }));
}

TEST_F(Tunnels, UninitialisedTunnelsReportPortZero) {
  CQXP2PTunnel qx;
  CTutkP2PTunnel tutk;
  CVVSeeP2PTunnel t2u;
  // A path inside the fresh scratch directory, where nothing of that name was created, so loading
  // the module must fail and Init answers 0.
  const std::string nowhere = (dir_ / "no-such-module").string();
  EXPECT_EQ(qx.Init(nowhere.c_str()), 0);
  EXPECT_EQ(tutk.Init(nowhere.c_str()), 0);
  EXPECT_EQ(t2u.Init(nowhere.c_str()), 0);
  for (CP2PTunnel* t : std::initializer_list<CP2PTunnel*>{&qx, &tutk, &t2u}) {
    port_reports reports;
    const auto r = request("dev1", 80, reports);
    // Even with no library loaded a start yields an id and one report with port 0. Callers can
    // thus wait for the report in the same way in every case.
    EXPECT_NE(t->StartGetIPAndPort(&r), 0);
    ASSERT_TRUE(reports.wait());
    EXPECT_EQ(reports.first().port, 0);
    KavroP2POnlineParam p{};
    // 7 is a marker: still finding it after the call shows that a failed check leaves the caller's
    // status alone.
    std::int32_t status = 7;
    EXPECT_EQ(t->CheckDeviceOnline(&p, &status), -1);
    EXPECT_EQ(status, 7);
  }
}

// A word is given for a lone flag. Combinations fall back to "auto", as 10 (8 + 2) and 66 (64 + 2)
// do, and so does 0.
TEST(P2PTunnelTables, QxProtocolWords) {
  const struct {
    std::uint32_t flags;
    const char* word;
  } kCases[] = {{8, "https"}, {2, "http"}, {64, "media"}, {1, "auto"}, {10, "auto"}, {0, "auto"}, {66, "auto"}};
  for (const auto& c : kCases) EXPECT_STREQ(CQXP2PTunnel::ProtocolWord(c.flags), c.word) << c.flags;
}

// Here each set bit adds its word: 73 is 64 + 8 + 1 and gives "auto, https, media". The order is
// that of the word table, not of the bits, since http_only (4) comes after media (64).
TEST(P2PTunnelTables, QxFlagWords) {
  const struct {
    std::uint32_t flags;
    const char* words;
  } kCases[] = {{0, ""},
                {73, "auto, https, media"},
                {4, "http_only"},
                {127, "auto, http, https, telnet, media, http_only, https_only"}};
  for (const auto& c : kCases) EXPECT_EQ(CQXP2PTunnel::FlagWords(c.flags), c.words) << c.flags;
}

// Ids are escaped for quotes and backslashes. The log folder is treated differently: its
// backslashes become slashes before the file name is added. An empty folder gives an empty log
// name, and an empty router name leaves its key out.
TEST(P2PTunnelTables, QxTextsAreJson) {
  EXPECT_EQ(CQXP2PTunnel::IdJson("a\"b\\c"), "{\"id\":\"a\\\"b\\\\c\"}");
  EXPECT_EQ(CQXP2PTunnel::OnlineJson("x\"", 3000), "{\"id\":\"x\\\"\",\"timeout\":3000}");
  EXPECT_NE(CQXP2PTunnel::InitJson("", "", "").find("\"log_name\" : \"\""), std::string::npos);
  const std::string full = CQXP2PTunnel::InitJson("C:\\logs\\", "router", "/cache");
  EXPECT_NE(full.find("\"log_name\" : \"C:/logs/QXP2PLibrary.txt\""), std::string::npos) << full;
  EXPECT_NE(full.find("\"qx iot router\" : \"router\""), std::string::npos);
  EXPECT_NE(full.find("\"cache_directory\" : \"/cache\""), std::string::npos);
  EXPECT_EQ(CQXP2PTunnel::InitJson("", "", "").find("router"), std::string::npos);
}

// The libraries' differing answers are brought to one scale, where 0 is online, -15 offline and
// other negative values are errors. Qx and T2u turn any other answer tested here into -1. T2u says
// 1 for online, whereas Qx says 0.
TEST(P2PTunnelTables, OnlineAnswers) {
  const struct {
    std::int32_t answer, status;
  } kQx[] = {{0, 0}, {-22, -15}, {-5, -1}, {1, -1}};
  for (const auto& c : kQx) EXPECT_EQ(CQXP2PTunnel::OnlineStatus(c.answer), c.status) << c.answer;

  const struct {
    std::int32_t call, online, status, result;
  } kTutk[] = {{0, 0, 0, 0},    {0, 1, -15, 0},   {-58, 0, -8, -1}, {-18, 0, -4, -1}, {-12, 0, -2, -1},
               {-10, 0, -3, -1}, {-8, 0, -7, -1}, {-7, 0, -6, -1},  {-6, 0, -5, -1},  {-1, 0, -1, -1}};
  for (const auto& c : kTutk) {
    // 99 is no status of the table, so a row whose status was not written would fail.
    std::int32_t status = 99;
    EXPECT_EQ(CTutkP2PTunnel::OnlineStatus(c.call, c.online, &status), c.result) << c.call;
    EXPECT_EQ(status, c.status) << c.call;
  }

  const struct {
    std::int32_t answer, status;
  } kT2u[] = {{1, 0}, {0, -15}, {-1, -1}, {2, -1}};
  for (const auto& c : kT2u) EXPECT_EQ(CVVSeeP2PTunnel::OnlineStatus(c.answer), c.status) << c.answer;
}

// Without custom servers types 5 and 20 use the second set and 7 the first. With them 5 and 7 swap
// sides and 20 stays. TurnType makes that swap and UsesSecondSet judges the turned type.
TEST(P2PTunnelTables, T2uFunctionSetOfAType) {
  const struct {
    std::uint8_t type;
    bool custom, second;
  } kCases[] = {{5, false, true}, {7, false, false}, {20, false, true}, {0, false, false},
                {5, true, false}, {7, true, true},   {20, true, true},  {12, true, false}};
  for (const auto& c : kCases)
    EXPECT_EQ(CVVSeeP2PTunnel::UsesSecondSet(CVVSeeP2PTunnel::TurnType(c.type, c.custom)), c.second)
        << int{c.type} << (c.custom ? " custom" : "");
}

TEST_F(Tunnels, T2uRequestsUseTheSetOfTheirType) {
  fake_device dev(0);
  // Only the second set reaches its server.
  control(dev.map_line("dev1") + "fail t2u_status 0\n");
  const struct {
    std::uint8_t type;
    bool custom, mapped;
  } kCases[] = {{5, false, true}, {7, false, false}, {20, false, true}, {5, true, false}, {7, true, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.custom ? " custom" : ""));
    KavroP2PServerParam servers{};
    if (c.custom) {
      std::strcpy(servers.server, "127.0.0.1");
      servers.server_port = 8000;
    }
    // Set before Init, as the tunnel is asked right after Init whether it has custom servers.
    KavroInitP2PServerInfo(&servers);
    CVVSeeP2PTunnel t;
    ASSERT_EQ(t.Init(nullptr), 1);
    EXPECT_EQ(t.custom_servers(), c.custom);
    port_reports reports;
    const auto r = request("dev1", 80, reports, kP2PAuto, c.type);
    const std::int32_t id = t.StartGetIPAndPort(&r);
    ASSERT_TRUE(reports.wait());
    // With the first set cut off from its server, a port other than 0 shows that the request went
    // through the second set.
    EXPECT_EQ(reports.first().port != 0, c.mapped);
    t.StopGetIPAndPort(id);
    ASSERT_TRUE(eventually([&] { return t.connected_agent_count() == 0; }));
  }
  // The port stays 0 from the value initialisation; the address alone is filled in.
  KavroP2PServerParam port_only{};
  std::strcpy(port_only.server, "127.0.0.1");
  KavroInitP2PServerInfo(&port_only);
  CVVSeeP2PTunnel t;
  ASSERT_EQ(t.Init(nullptr), 1);
  EXPECT_FALSE(t.custom_servers()) << "a server without a port is no custom server";
}

TEST_F(Tunnels, OnlineChecksAskTheLibrary) {
  control("online dev1 0\n");
  auto qx = kQx.make();
  KavroP2POnlineParam p{};
  std::strcpy(p.device_id, "dev1");
  p.timeout = 1000;
  p.p2p_type = 24;
  std::int32_t status = 7;
  EXPECT_EQ(qx->CheckDeviceOnline(&p, &status), 0);
  EXPECT_EQ(status, 0);
  std::strcpy(p.device_id, "dev2");
  // The call succeeds although the device is unknown: the result tells whether the library could
  // be asked, the status what it answered.
  EXPECT_EQ(qx->CheckDeviceOnline(&p, &status), 0);
  EXPECT_EQ(status, -15) << "an unknown device is offline";

  control("fail IOTC_Check_Device_OnlineEx -12\n");
  auto tutk = kTutk.make();
  EXPECT_EQ(tutk->CheckDeviceOnline(&p, &status), -1);
  // The status table turns the library's -12 into -2. Unlike a missing module, a failed library
  // call does write the status.
  EXPECT_EQ(status, -2);
}

TEST_F(Tunnels, DestroyWaitsForRunningWorkers) {
  fake_device dev(0);
  control(dev.map_line("dev1") + "fail t2u_port_status 0\n");
  auto tunnel = kT2u.make();
  port_reports reports;
  const auto r = request("dev1", 80, reports);
  ASSERT_NE(tunnel->StartGetIPAndPort(&r), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tunnel.reset();  // the worker is polling a pending port: it ends first
  // The worker may have reported before it ended or not at all. Either is accepted; what counts is
  // that the number stays the same afterwards.
  const std::size_t after = reports.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reports.count(), after) << "nothing runs after the tunnel is gone";
}

namespace {

// Route-mode notices of one request; the request's owner is this recorder.
struct status_events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::uint8_t, std::uint16_t>> got;
  // The event's owner is locked before use, so a notice that arrives after the recorder has gone
  // is dropped instead of reaching a dead object.
  static void on_status(std::int32_t zero, const P2PStatusEvent* e) {
    EXPECT_EQ(zero, 0);
    auto self = std::static_pointer_cast<status_events>(e->owner.lock());
    if (!self) return;
    std::lock_guard<std::mutex> g(self->m);
    self->got.emplace_back(e->path_mode, e->local_port);
    self->cv.notify_all();
  }
  bool wait(int ms) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return !got.empty(); });
  }
};

}  // namespace

TEST_F(Tunnels, AgentRouteModeNoticesReachTheStatusCallback) {
  // A library without the session record works too, but cannot tell the
  // tunnel about route-mode changes.
  const std::string without_v1 = platform::folder_of(platform::host_executable_path()) +
                                 "../p2p_variants/qx_without_session_v1/standin_anchor.so";
  const struct {
    const char* why;
    const char* module;
    bool notices;
  } kCases[] = {{"session record", nullptr, true}, {"id text only", without_v1.c_str(), false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    fake_device dev(0);
    control(dev.map_line("dev1") + "notice qx_p2p_agent_start_port_mapping lan - 20\n");
    CQXP2PTunnel t;
    ASSERT_EQ(t.Init(c.module), 1);
    auto events = std::make_shared<status_events>();
    port_reports reports;
    auto r = request("dev1", 80, reports);
    r.on_status = &status_events::on_status;
    // The recorder stays alive through the local shared pointer, so a notice can still find it
    // when it locks the owner.
    r.owner = events;
    const std::int32_t id = t.StartGetIPAndPort(&r);
    ASSERT_TRUE(reports.wait());
    const std::uint16_t port = reports.first().port;
    ASSERT_NE(port, 0);
    // Without the session record the wait has to run out in full to show that no notice came, so
    // that case gets 200 ms instead of 2000.
    EXPECT_EQ(events->wait(c.notices ? 2000 : 200), c.notices);
    if (c.notices) {
      std::lock_guard<std::mutex> g(events->m);
      // The notice scripted as "lan" arrives as path mode 2, together with the same local port
      // that the port report named.
      EXPECT_EQ(events->got.at(0), std::make_pair(std::uint8_t{2}, port));
    }
    t.StopGetIPAndPort(id);
  }
}
