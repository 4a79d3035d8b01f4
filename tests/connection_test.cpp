// Connections through the exports against the test device: the status codes a
// host sees, in order, by window message and by callback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "kavro.h"
#include "protocol/protocol.h"
#include "runtime/runtime.h"
#include "support/test_support.h"
#include "session/session.h"
#include "testdevice/device.h"

namespace {

// What a host receives: every status code of its callback and of its window.
struct host_log {
  // Guards the three vectors below. Status codes can arrive on the library's io thread while the
  // test thread reads them, so access while a connection runs goes through the methods that lock
  // it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::uint32_t> callback_codes;
  std::vector<std::uint32_t> window_codes;
  std::vector<bool> had_data;

  // The caller chooses the list, but it must be one of this object's own vectors, because only
  // those are covered by m.
  void add(std::vector<std::uint32_t>& v, std::uint32_t code) {
    std::lock_guard<std::mutex> g(m);
    v.push_back(code);
    cv.notify_all();
  }
  // Returns a copy made under the lock, so a test can compare a stable list while further codes
  // are still arriving.
  std::vector<std::uint32_t> codes() {
    std::lock_guard<std::mutex> g(m);
    return callback_codes;
  }
  std::vector<std::uint32_t> window() {
    std::lock_guard<std::mutex> g(m);
    return window_codes;
  }
  // Waits until `code` has arrived `times` times.
  bool wait_for(std::uint32_t code, int times = 1, int ms = 5000) {
    // Counts over the whole history, not from the moment of the call: to wait for a second login a
    // test asks for 101 with times = 2, since times = 1 is already met by the first. Window codes
    // are not looked at. On time-out the result is false.
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
      return std::count(callback_codes.begin(), callback_codes.end(), code) >= times;
    });
  }
};

void on_status_ex(std::uint32_t code, const void* data, std::uintptr_t user) {
  auto* log = reinterpret_cast<host_log*>(user);
  {
    // The flag goes in before the code, so whoever wakes on the code finds its flag already
    // stored. The inner scope has to end before add(), which locks the same non-recursive mutex
    // and would otherwise block forever.
    std::lock_guard<std::mutex> g(log->m);
    log->had_data.push_back(data != nullptr);
  }
  log->add(log->callback_codes, code);
}

void on_status(std::uint32_t code, std::uintptr_t user) { on_status_ex(code, nullptr, user); }

// Stands in for the window system: the status code comes in wparam and the record's user value in
// lparam, which must therefore be the address of a host_log. The window handle is ignored.
std::int32_t poster(void*, std::uint32_t, std::uintptr_t wparam, std::intptr_t lparam, void*) {
  reinterpret_cast<host_log*>(lparam)->add(reinterpret_cast<host_log*>(lparam)->window_codes,
                                           static_cast<std::uint32_t>(wparam));
  return 1;
}

class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    KavroSetWindowPoster(poster, nullptr);
  }
  // Also runs when an ASSERT has left the test body early, so a connection may still be live here.
  // It is stopped first, while the device, the poster and log_ still exist. The time speed-up is
  // not tied to a connection and would carry over into the next test if it were not put back to 1.
  void TearDown() override {
    if (handle_) KavroConnectionStop(&handle_);
    if (dev_) dev_->stop();
    KavroSetWindowPoster(nullptr, nullptr);
    kavro::set_time_speedup(1);
    EXPECT_EQ(KavroRelease(), 0);
  }
  // Overwrites the credentials in its own copy of cfg so that they match those in direct_record().
  // Tests that call it in a loop stop the old device before it is replaced.
  void start_device(testdevice::config cfg) {
    cfg.user = "admin";
    cfg.password = "pw";
    dev_ = std::make_unique<testdevice::device>(cfg);
    ASSERT_TRUE(dev_->start());
  }
  // Needs start_device() first, because the port is read from the running device.
  KavroLoginParam direct_record(std::uint8_t protocol = 1, std::uint8_t real = 1) {
    KavroLoginParam p{};
    p.address = "127.0.0.1";
    p.port = dev_->tcp_port();
    p.user_name = "admin";
    p.password = "pw";
    // Only a non-null marker; the test's poster never uses it as a window.
    p.window = reinterpret_cast<void*>(0x1234);
    p.window_message = 0x401;
    p.user = reinterpret_cast<std::uintptr_t>(&log_);
    p.status_callback = on_status;
    // Both callbacks feed the same list, yet the tests expect each code once: when both are set,
    // only the extended one is called. A test that wants the plain one must clear this field.
    p.status_callback_ex = on_status_ex;
    p.protocol = protocol;
    p.has_real_protocol = real;
    return p;
  }

  std::unique_ptr<testdevice::device> dev_;
  host_log log_;
  // KavroConnectionStop sets it back to null, so TearDown does not stop a connection twice.
  void* handle_ = nullptr;
};

using codes = std::vector<std::uint32_t>;

}  // namespace

TEST_F(Connection, DirectPrivateRouteInEveryMode) {
  for (std::uint32_t mode : {0u, 2u, 4u}) {
    SCOPED_TRACE(mode);
    start_device({.secure_mode = mode});
    host_log fresh;
    // The log outlives each pass, and the exact comparison below needs it empty: the codes of the
    // previous mode move into fresh and go away with it.
    std::swap(log_.callback_codes, fresh.callback_codes);
    log_.window_codes.clear();
    const auto p = direct_record();
    handle_ = KavroConnectionStartV1(&p);
    ASSERT_NE(handle_, nullptr);
    // 101 is the last code of a login, so once it is in the callback list the four before it are
    // there too.
    ASSERT_TRUE(log_.wait_for(101));
    EXPECT_EQ(log_.codes(), (codes{156, 0, 1, 157, 101}));
    EXPECT_EQ(log_.window(), (codes{156, 0, 1, 157, 101})) << "every code also goes to the window";
    std::vector<std::uint8_t> info(100);
    EXPECT_EQ(KavroGetDevInfo(handle_, info.data(), 100), 1);
    EXPECT_EQ(kavro::load_le16(info.data() + 6), 0x5158);
    KavroConnectionStop(&handle_);
    EXPECT_EQ(handle_, nullptr);
    EXPECT_EQ(log_.codes().size(), 5u) << "stop reports nothing";
    dev_->stop();
  }
}

TEST_F(Connection, RefusalIsReportedThenTheClose) {
  start_device({.login_ack = 10});
  auto p = direct_record();
  // Without a reconnect the sequence ends at 3, which makes the exact comparison stable.
  p.auto_reconnect = 0;
  handle_ = KavroConnectionStartV1(&p);
  ASSERT_TRUE(log_.wait_for(3));
  EXPECT_EQ(log_.codes(), (codes{156, 0, 1, 102, 3}));
}

TEST_F(Connection, ResetReportsFourToTheCallbackOnlyAndLogsInAgain) {
  start_device({});
  const auto p = direct_record();
  handle_ = KavroConnectionStartV1(&p);
  ASSERT_TRUE(log_.wait_for(101));
  KavroResetConnection(handle_);
  ASSERT_TRUE(log_.wait_for(101, 2));
  EXPECT_EQ(log_.codes(), (codes{156, 0, 1, 157, 101, 4, 156, 0, 1, 157, 101}));
  // One snapshot is kept because window() returns a new copy on each call; begin() and end() must
  // come from the same vector.
  const auto window = log_.window();
  EXPECT_EQ(std::count(window.begin(), window.end(), 4u), 0) << "code 4 never goes to the window";
  EXPECT_EQ(window, (codes{156, 0, 1, 157, 101, 156, 0, 1, 157, 101}));
}

TEST_F(Connection, LostConnectionIsReconnectedOnTheSameRoute) {
  kavro::set_time_speedup(50);
  start_device({});
  auto p = direct_record();
  p.auto_reconnect = 1;
  handle_ = KavroConnectionStartV1(&p);
  ASSERT_TRUE(log_.wait_for(101));
  dev_->latest_session()->close();
  ASSERT_TRUE(log_.wait_for(101, 2));
  // A reconnect after a loss resumes at 0 without a new 156, unlike the reset, which reports 4 and
  // then starts again from 156.
  EXPECT_EQ(log_.codes(), (codes{156, 0, 1, 157, 101, 3, 0, 1, 157, 101}));
  EXPECT_EQ(dev_->connections(), 2u);
}

// The device answers neither CGI path (it speaks only the private protocol on
// its port), so the knock at the port with the probe login decides "media".
TEST_F(Connection, UnknownProtocolIsFoundByTheCgiProbe) {
  kavro::set_time_speedup(100);
  start_device({});
  auto p = direct_record(0, 0);
  p.auto_protocol = 1;
  p.auto_reconnect = 0;
  handle_ = KavroConnectionStartV1(&p);
  ASSERT_TRUE(log_.wait_for(101));
  EXPECT_EQ(log_.codes(), (codes{156, 0, 1, 157, 101}));
}

TEST_F(Connection, ExportsRefuseBadArguments) {
  EXPECT_EQ(KavroConnectionStart(nullptr), nullptr);
  KavroLoginParam p{};
  p.address = "dev1";
  p.port = 80;
  p.login_type = 1;  // needs the ID server's address
  EXPECT_EQ(KavroConnectionStartV1(&p), nullptr);
  p.login_type = 0;
  p.port = 70000;
  // The record has no callback and no window, so only the returned handle is checked here.
  void* wide_port = KavroConnectionStartV1(&p);
  EXPECT_NE(wide_port, nullptr) << "a port above 65535 is refused by status 2, with a handle to hear it on";
  KavroConnectionStop(&wide_port);

  void* none = nullptr;
  KavroConnectionStop(&none);
  KavroConnectionStop(nullptr);
  // One non-zero byte, even the last of the eight, is enough for the call to accept the buffer.
  const std::uint8_t zeros[8] = {}, some[8] = {0, 0, 0, 1};
  EXPECT_EQ(KavroSetIPAndPort(zeros), 0);
  EXPECT_EQ(KavroSetIPAndPort(some), 1);
  EXPECT_EQ(KavroSetIPAndPort(nullptr), 0);

  void* saver = KavroStartSavePasword(&p);
  ASSERT_NE(saver, nullptr);
  std::uint8_t buf[16];
  EXPECT_EQ(KavroGetDevInfo(saver, buf, sizeof buf), 0) << "never logged in";
  KavroHttpDevInfo info{};
  EXPECT_EQ(KavroGetHttpDevInfo(saver, &info, sizeof info), 0);
  EXPECT_EQ(KavroSetAutoReconect(saver, 1), 1);
  EXPECT_EQ(KavroSetAutoReconect(nullptr, 1), 0);
  // This handle is not in handle_, so TearDown would not stop it.
  KavroStopSavePasword(&saver);
  EXPECT_EQ(saver, nullptr);
  EXPECT_EQ(KavroStartSendPushParam(nullptr), nullptr);
}

TEST_F(Connection, HttpDevInfoNeedsTheWholeRecord) {
  start_device({});
  const auto p = direct_record();
  handle_ = KavroConnectionStartV1(&p);
  ASSERT_TRUE(log_.wait_for(101));
  KavroHttpDevInfo info{};
  EXPECT_EQ(KavroGetHttpDevInfo(handle_, &info, 0), 0);
  // One byte short is refused just like size 0; the record is filled completely or not at all.
  EXPECT_EQ(KavroGetHttpDevInfo(handle_, &info, sizeof info - 1), 0);
  ASSERT_EQ(KavroGetHttpDevInfo(handle_, &info, sizeof info), 1);
  EXPECT_STREQ(info.connect_address, "127.0.0.1");
  EXPECT_EQ(info.connect_port, dev_->tcp_port());
  EXPECT_STREQ(info.protocol, "media");
  EXPECT_STREQ(info.device_id, "127.0.0.1") << "login type 0: the connect host";
}

TEST_F(Connection, SynchronousExportFromACallbackDoesNotDeadlock) {
  start_device({});
  // Static because the callback is a plain function pointer, so its lambda can't capture anything.
  static void* handle_seen = nullptr;
  static std::atomic<int> result{-1};
  auto p = direct_record();
  p.status_callback_ex = [](std::uint32_t code, const void*, std::uintptr_t) {
    if (code == 101) {
      std::uint8_t b[8];
      result = KavroGetDevInfo(handle_seen, b, sizeof b);
    }
  };
  handle_ = KavroConnectionStartV1(&p);
  handle_seen = handle_;
  // The replaced callback writes to no host_log, so the result is polled instead, for up to 500 x
  // 10 ms = 5 s. It starts at -1, so a 0 proves that the callback ran and the call returned.
  for (int i = 0; i < 500 && result.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(result.load(), 0) << "refused on the io thread instead of waiting for itself";
}

TEST_F(Connection, FiveReconnectsOnARouteThenANewSearch) {
  kavro::set_time_speedup(100);
  start_device({});
  auto p = direct_record();
  p.auto_reconnect = 1;
  handle_ = KavroConnectionStartV1(&p);
  // Every login is followed by a loss: the first route carries five reconnects.
  for (int login = 1; login <= 6; ++login) {
    // Waiting for the login with this number ensures that the close below hits the new session and
    // not the one already lost.
    ASSERT_TRUE(log_.wait_for(101, login)) << login;
    dev_->latest_session()->close();
  }
  ASSERT_TRUE(log_.wait_for(101, 7));
  codes want = {156, 0, 1, 157, 101, 3};
  for (int i = 0; i < 5; ++i) want.insert(want.end(), {0, 1, 157, 101, 3});
  // After the sixth loss the route is given up: 2 is reported and 156 opens a new search. In total
  // 6 + 5 x 5 + 6 = 37 codes.
  want.insert(want.end(), {2, 156, 0, 1, 157, 101});
  EXPECT_EQ(log_.codes(), want);
}

// Roads that reach nothing end in status 2: the tunnel roads (no tunnel is
// loaded) through the route-finding time-out, the ID-server and DDNS roads
// because their servers refuse, and a device id too long for a tunnel request
// or a port above 65535 at once.
TEST_F(Connection, RoadsThatReachNothingEndInStatusTwo) {
  struct Case {
    const char* why;
    std::uint32_t login_type;
    const char* address;
    const char* second;
    std::uint32_t port = 9000;
  };
  // Must outlive the table, which keeps only its c_str() pointer.
  const std::string long_id(64, 'D');
  const Case cases[] = {
      {"tunnel type vv", 5, "ABC123", nullptr},
      {"tunnel type tutk", 2, "ABC123", nullptr},
      {"customer type of login type 4", 4, "ABC123", nullptr},
      {"ID server over HTTP", 1, "ABC123", "127.0.0.9"},
      {"DDNS name", 23, "127.0.0.9", nullptr},
      {"device id of 64 characters", 5, long_id.c_str(), nullptr},
      {"port above 65535", 0, "127.0.0.1", nullptr, 70000},
  };
  kavro::set_time_speedup(200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    host_log log;
    KavroLoginParam p{};
    p.address = c.address;
    p.port = c.port;
    p.login_type = c.login_type;
    p.second_address = c.second;
    p.user = reinterpret_cast<std::uintptr_t>(&log);
    p.status_callback = on_status;
    p.protocol = 1;
    p.has_real_protocol = 1;
    void* h = KavroConnectionStartV1(&p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(log.wait_for(2));
    EXPECT_EQ(log.codes(), (codes{2}));
    // Stopped before the pass ends, because the connection holds the address of the local log.
    KavroConnectionStop(&h);
  }
}

TEST(ConnectionHandle, ChannelListIsWrittenByTheJsonWriter) {
  kavro::device_connection conn;
  std::vector<std::string> names(256);
  names[0] = "CH1";
  names[2] = "Yard \"east\"\\";
  conn.set_channel_names(names);
  // Bit n of the mask selects channel n: 0b101 takes channels 0 and 2. Eight 32-bit words give 256
  // bits, one for each name.
  std::uint32_t mask[8] = {0b101};
  std::string out;
  ASSERT_TRUE(conn.channel_list_json(mask, out));
  EXPECT_EQ(out, R"("CH1","Yard \"east\"\\")") << "device names are escaped, never pasted";
  // Adds channel 1, whose name is empty. The writer has already put out channel 0 when it fails
  // there, so "CH1" remains.
  mask[0] = 0b111;
  out.clear();
  EXPECT_FALSE(conn.channel_list_json(mask, out)) << "channel 1 has no name";
  EXPECT_EQ(out, "\"CH1\"") << "what was written before stays";
}

// A host that stops the connection from inside its own status callback: the
// stop does not wait for the io thread it runs on, yet it ends the connection,
// zeroes the host's variable and nothing is reported after that callback.
namespace {

struct stopping_host {
  host_log log;
  std::uint32_t stop_on = 0;
  void* handle = nullptr;
  std::atomic<bool> stopped{false};
};

void stop_on_status(std::uint32_t code, std::uintptr_t user) {
  auto* host = reinterpret_cast<stopping_host*>(user);
  // The exchange runs only for the matching code and returns false just the first time, so the
  // stop is made once.
  if (code == host->stop_on && !host->stopped.exchange(true)) {
    KavroConnectionStop(&host->handle);
    EXPECT_EQ(host->handle, nullptr);
  }
  // Logged after the stop, so a test woken by this code knows that the stop has already returned.
  host->log.add(host->log.callback_codes, code);
}

}  // namespace

TEST_F(Connection, StopFromItsOwnStatusCallbackEndsIt) {
  struct Case {
    const char* why;
    std::uint32_t stop_on;
    std::uint16_t login_ack;
    codes want;
  };
  const Case cases[] = {
      {"stop on login success", 101, 0, {156, 0, 1, 157, 101}},
      {"stop on the close of a refused login, with auto-reconnect on", 3, 10, {156, 0, 1, 102, 3}},
  };
  kavro::set_time_speedup(20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    start_device({.login_ack = c.login_ack});
    stopping_host host;
    host.stop_on = c.stop_on;
    auto p = direct_record();
    // The poster would read the user value as a host_log, but here it points to a stopping_host,
    // so no window is given.
    p.window = nullptr;
    p.status_callback_ex = nullptr;
    p.status_callback = stop_on_status;
    p.user = reinterpret_cast<std::uintptr_t>(&host);
    p.auto_reconnect = 1;
    host.handle = KavroConnectionStartV1(&p);
    ASSERT_NE(host.handle, nullptr);
    ASSERT_TRUE(host.log.wait_for(c.stop_on));
    // Five protocol seconds: long enough for a reconnect or a heartbeat.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(host.log.codes(), c.want);
    EXPECT_EQ(host.handle, nullptr);
    EXPECT_EQ(dev_->connections(), 1u) << "no reconnect after the stop";
    // In the refused case the connection had already closed, as code 3 reports; only a successful
    // login leaves a session for the stop to end. The device may notice the close a little later,
    // hence the polling for up to 200 x 5 ms = 1 s.
    if (c.login_ack == 0) {
      const auto s = dev_->latest_session();
      ASSERT_NE(s, nullptr);
      for (int i = 0; i < 200 && !s->closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_TRUE(s->closed()) << "the logged-in connection is closed";
    }
    dev_->stop();
  }
}
