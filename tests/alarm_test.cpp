// The AI alarm poller and the alarm-parameter channel through the exports:
// the long poll against the HTTP-API test device, the alarm stream and the
// channel against the private-protocol test device, and the stops.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "features/alarm_request.h"
#include "kavro.h"
#include "runtime/runtime.h"
#include "session/session.h"
#include "support/test_support.h"
#include "testdevice/device.h"
#include "testdevice/http_api_device.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using clock_type = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// What a host sees
// ---------------------------------------------------------------------------

struct call {
  // on_data leaves the default, on_state and on_json set their own kind. The field state has a
  // meaning only for state_change, and info is filled only for data.
  enum kind_t { data, state_change, json } what = data;
  std::uint32_t state = 0;
  std::string text;
  bytes info;
  clock_type::time_point at{};
};

// Collects what the callbacks deliver on the library's thread for the test's thread to examine.
// The mutex guards calls and handle. The library holds the plain address of this object as its
// user value, so a host must stay alive until its poller or channel has been stopped.
struct host {
  std::mutex m;
  std::condition_variable cv;
  std::vector<call> calls;
  std::atomic<bool> stopped{false};  // set once a stop returned: a call after it is a fault
  std::atomic<int> after_stop{0};
  void* handle = nullptr;
  // Runs inside the data (or JSON) callback, on the library's thread.
  std::function<void(host&)> inside;
  bool http_info = true;  // 4 bytes of info; else the 8 bytes of a frame head

  // A failed ASSERT leaves a test early. The poller is then stopped here, before the members its
  // callbacks write to are destroyed.
  ~host() {
    if (handle != nullptr) KavroStopAlarmRequestInfo(&handle);
  }
  void add(call c) {
    // A late call is counted and still recorded, so a test can look at both the number and the
    // content. The time is taken before the lock, so waiting for the mutex does not shift it.
    if (stopped) ++after_stop;
    c.at = clock_type::now();
    {
      std::lock_guard<std::mutex> g(m);
      calls.push_back(std::move(c));
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    cv.notify_all();
  }
  // The condition runs with m held, so it must look at the vector it is given. Calling all() or
  // count() from it would lock the same mutex twice. On time-out the result is the condition's
  // last value.
  bool wait(const std::function<bool(const std::vector<call>&)>& done, int ms = 15000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return done(calls); });
  }
  // Returns a copy, so a test can walk through it while callbacks go on adding.
  std::vector<call> all() {
    std::lock_guard<std::mutex> g(m);
    return calls;
  }
  std::size_t count(call::kind_t k) {
    const auto c = all();
    return static_cast<std::size_t>(std::count_if(c.begin(), c.end(), [&](const call& x) { return x.what == k; }));
  }
  bool wait_count(call::kind_t k, std::size_t n, int ms = 15000) {
    return wait([&](const std::vector<call>& c) {
      return static_cast<std::size_t>(std::count_if(c.begin(), c.end(), [&](const call& x) { return x.what == k; })) >= n;
    }, ms);
  }
  // Counts over the whole life of the host, not from the moment of the call: wait_state(1, 2)
  // returns at once if state 1 has already come twice, and otherwise waits for the missing ones.
  bool wait_state(std::uint32_t s, std::size_t n = 1, int ms = 15000) {
    return wait([&](const std::vector<call>& c) {
      return static_cast<std::size_t>(std::count_if(c.begin(), c.end(), [&](const call& x) {
               return x.what == call::state_change && x.state == s;
             })) >= n;
    }, ms);
  }
};

// The length of info is not passed, so the host says which road it is on. A test of the private
// road must clear http_info before it starts the poller, or only the first 4 of the 8 bytes are
// kept.
void on_data(const char* data, std::uint32_t length, const void* info, std::uintptr_t user) {
  auto* h = reinterpret_cast<host*>(user);
  const auto* i = static_cast<const std::uint8_t*>(info);
  call c;
  c.text.assign(data, length);
  c.info.assign(i, i + (h->http_info ? 4 : 8));
  h->add(std::move(c));
  // Runs after the call is recorded, so a stop made from here does not make this very call look
  // like one that came after the stop.
  if (h->inside) h->inside(*h);
}
void on_state(std::uint32_t state, std::uintptr_t user) {
  call c;
  c.what = call::state_change;
  c.state = state;
  reinterpret_cast<host*>(user)->add(std::move(c));
}
void on_json(const char* text, std::uint32_t length, std::uintptr_t user) {
  auto* h = reinterpret_cast<host*>(user);
  // The text is followed by a NUL that its length does not count.
  EXPECT_EQ(text[length], '\0');
  call c;
  c.what = call::json;
  c.text.assign(text, length);
  h->add(std::move(c));
  if (h->inside) h->inside(*h);
}

// The handle is stored under the mutex because stop_poller may read it from the library's thread,
// when a test stops from inside a callback.
void* start_poller(void* connection, host& h) {
  KavroAlarmRequestParam p{on_data, on_state, reinterpret_cast<std::uintptr_t>(&h)};
  void* handle = KavroStartAlarmRequestInfo(connection, &p);
  std::lock_guard<std::mutex> g(h.m);
  h.handle = handle;
  return handle;
}

// The handle is copied out and the mutex released before the stop. A stop that waits for a running
// callback would otherwise block for good, as that callback needs the same mutex in add().
void stop_poller(host& h) {
  void* handle = nullptr;
  {
    std::lock_guard<std::mutex> g(h.m);
    handle = h.handle;
  }
  KavroStopAlarmRequestInfo(&handle);
  // Set only after the stop has returned: callbacks that arrive while it is still at work are
  // allowed.
  h.stopped = true;
  std::lock_guard<std::mutex> g(h.m);
  h.handle = nullptr;
}

// A short look for calls that must not come: a few poller ticks.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// Parses and writes again on one line, so texts can be compared whatever their white space. Text
// that does not parse becomes "not json", which matches no expected value of the table below.
std::string compact(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  if (!r->parse(text.data(), text.data() + text.size(), &v, nullptr)) return "not json";
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v);
}

// ---------------------------------------------------------------------------
// Pure parts
// ---------------------------------------------------------------------------

TEST(AlarmAnswer, DataKindAndTextOfALongPollBody) {
  struct Case {
    const char* body;
    kavro::alarm_answer result;
    std::uint8_t kind;
    const char* data;  // "data" compacted
  };
  // A member that is null counts as missing: with FaceInfo null and SnapedObjInfo set, the kind is
  // 2. Data with none of the three known members, or a filled array, gives 255. An empty object or
  // array is empty, while null data, a missing member, an array at the root and broken JSON are
  // no_data. A null text here means that the text is not compared.
  const Case cases[] = {
      {R"({"data":{"FaceInfo":{"id":1}}})", kavro::alarm_answer::alarm, 1, R"({"FaceInfo":{"id":1}})"},
      {R"({"data":{"FaceInfo":null,"SnapedObjInfo":[1]}})", kavro::alarm_answer::alarm, 2, nullptr},
      {R"({"data":{"PlateInfo":{"plate":"AB 123"},"SnapedObjInfo":null}})", kavro::alarm_answer::alarm, 7, nullptr},
      {R"({"data":{"Other":1}})", kavro::alarm_answer::alarm, 255, R"({"Other":1})"},
      {R"({"data":[1,2]})", kavro::alarm_answer::alarm, 255, "[1,2]"},
      {R"({"data":{}})", kavro::alarm_answer::empty, 0, nullptr},
      {R"({"data":[]})", kavro::alarm_answer::empty, 0, nullptr},
      {R"({"data":null})", kavro::alarm_answer::no_data, 0, nullptr},
      {R"({"result":"success"})", kavro::alarm_answer::no_data, 0, nullptr},
      {R"([{"data":{"FaceInfo":1}}])", kavro::alarm_answer::no_data, 0, nullptr},
      {"not json", kavro::alarm_answer::no_data, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string text;
    std::uint8_t kind = 0;
    ASSERT_EQ(kavro::read_alarm_answer(c.body, text, kind), c.result);
    // For the other results neither text nor kind is compared, so the 0 and the null in those rows
    // are only fillers.
    if (c.result != kavro::alarm_answer::alarm) continue;
    EXPECT_EQ(kind, c.kind);
    if (c.data) {
      EXPECT_EQ(compact(text), c.data);
    }
    if (text.size() > 4) {
      EXPECT_NE(text.find('\t'), std::string::npos) << "the default writer indents with tabs";
    }
  }
}

// ---------------------------------------------------------------------------
// HTTP road
// ---------------------------------------------------------------------------

class AlarmHttp : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    // Shortens the library's waits by a factor of four. TearDown puts it back to 1 so that later
    // tests run at normal speed.
    kavro::set_time_speedup(4);
  }
  // The poller goes first, since it works on the connection and talks to the device. The release
  // comes after everything else is gone, and is expected to return 0.
  void TearDown() override {
    if (h_.handle) stop_poller(h_);
    if (dev_) dev_->stop();
    conn_.reset();
    EXPECT_EQ(KavroRelease(), 0);
    kavro::set_time_speedup(1);
  }
  void make_device(bool tls) {
    testdevice::http_api_device_config cfg;
    cfg.server.tls = tls;
    dev_ = std::make_unique<testdevice::http_api_device>(cfg);
    ASSERT_TRUE(dev_->ok());
  }
  // A connection logged in over the HTTP API with these session values.
  void login(const std::string& cookie, const std::string& csrf, bool https) {
    // Replaces the connection of an earlier login, so a poller started on that one must be stopped
    // before.
    conn_ = std::make_unique<kavro::device_connection>();
    kavro::device_login_record r;
    r.connect_address = "127.0.0.1";
    r.connect_port = dev_->port();
    r.protocol = https ? "https" : "http";
    r.cookie = cookie;
    r.csrf_token = csrf;
    // State 1 with a record stands for a finished login. The logout test passes 0 with an empty
    // record for the opposite.
    conn_->set_login_state(1, r);
  }
  std::vector<testdevice::http_request_seen> requests() { return dev_->alarm_requests(); }

  // Members are destroyed from the bottom up: the host, which may still have to stop a poller,
  // goes before the connection and the device.
  std::unique_ptr<testdevice::http_api_device> dev_;
  std::unique_ptr<kavro::device_connection> conn_;
  host h_;
};

testdevice::http_response json_200(std::string body) {
  return {.fields = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

TEST_F(AlarmHttp, EachAnswerGivesItsKindAndKeepsOrDropsTheConnection) {
  make_device(false);
  const std::string face = R"({"data":{"FaceInfo":{"id":7,"name":"x"}}})";
  const std::string plate = R"({"data":{"PlateInfo":{"plate":"AB 123"}}})";
  // The filler alone is 12 * 1048576 = 12582912 characters. The expected outcome is the one of a
  // broken connection, not of an empty answer.
  const std::string huge = R"({"data":{"FaceInfo":")" + std::string(12u << 20, 'a') + R"("}})";
  struct Case {
    const char* why;
    testdevice::http_response answer;
    int kind;     // -1: nobody is called
    bool kept;    // the next POST comes on the same connection, without a new state 1
  };
  // A body without a usable alarm does not cost the connection. What costs it is a bad status, an
  // answer that ends or breaks the connection, or a body that is too large. The "Connection:
  // close" row shows that the two are independent: its alarm is delivered and the connection is
  // still renewed.
  const Case cases[] = {
      {"face", json_200(face), 1, true},
      {"snapped object", json_200(R"({"data":{"SnapedObjInfo":{"type":"car"}}})"), 2, true},
      {"plate", json_200(plate), 7, true},
      {"none of the three", json_200(R"({"data":{"Count":3}})"), 255, true},
      {"empty data", json_200(R"({"data":{}})"), -1, true},
      {"no data", json_200(R"({"result":"success"})"), -1, true},
      {"not JSON", json_200("<html>busy</html>"), -1, true},
      {"status 500", {.status = 500, .body = face}, -1, false},
      {"Connection: close", {.body = plate, .close = true}, 7, false},
      {"HTTP/1.0 without keep-alive", {.body = plate, .http10 = true}, 7, false},
      {"HTTP/1.0 with keep-alive",
       {.raw = "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(face.size()) +
               "\r\n\r\n" + face},
       1, true},
      {"drop mid-answer", {.close = true, .raw = "HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n{\"data\":{\"Fa"}, -1,
       false},
      {"body far above the parser's limit", json_200(huge), -1, false},
  };
  login("session=1", "token", false);
  ASSERT_NE(start_poller(conn_.get(), h_), nullptr);
  // One poll must be open before the loop, because each row answers the pending request and
  // compares its connection with that of the next one.
  ASSERT_TRUE(dev_->wait_for_alarm_requests(1, 15000));
  ASSERT_TRUE(h_.wait_state(1));
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Both marks are taken before the answer is pushed, so whatever lies behind them belongs to
    // this row.
    const std::size_t n = requests().size();
    seen = h_.all().size();
    dev_->push_alarm(c.answer);
    // The next POST is the sign that the last answer is dealt with. The checks below rely on the
    // callbacks of an answer, and on states 2 and 1 if the connection was renewed, coming before
    // that POST.
    ASSERT_TRUE(dev_->wait_for_alarm_requests(n + 1, 15000));
    const auto reqs = requests();
    const auto calls = h_.all();
    std::vector<call> fresh(calls.begin() + static_cast<long>(seen), calls.end());
    std::vector<int> kinds;
    std::vector<std::uint32_t> states;
    for (const auto& x : fresh) {
      if (x.what == call::data) {
        kinds.push_back(x.info[0]);
        // The kind sits in the first of the 4 info bytes and the other three are 0, as in a
        // little-endian 32-bit number.
        EXPECT_EQ(x.info, (bytes{x.info[0], 0, 0, 0}));
      } else {
        states.push_back(x.state);
      }
    }
    EXPECT_EQ(kinds, (c.kind < 0 ? std::vector<int>{} : std::vector<int>{c.kind}));
    if (c.kind > 0) {
      // A raw answer holds status line and fields as well, so its JSON is taken from face, which
      // is what the raw row that expects a call carries.
      const std::string& body = c.answer.raw.empty() ? c.answer.body : face;
      Json::Value v;
      Json::CharReaderBuilder b;
      std::unique_ptr<Json::CharReader> r(b.newCharReader());
      ASSERT_TRUE(r->parse(body.data(), body.data() + body.size(), &v, nullptr));
      Json::StreamWriterBuilder w;
      // The callback gets the value of "data" alone, written with the default settings and not as
      // the device sent it. The alarm is the first new call, because state changes for a closed
      // connection come after it.
      EXPECT_EQ(fresh.front().text, Json::writeString(w, v["data"]));
    }
    // A renewed connection shows as 2, the end of the old one, and then 1 for the new one.
    EXPECT_EQ(states, (c.kept ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{2, 1}));
    // With n requests seen before the push, index n - 1 is the poll just answered and index n the
    // one that followed.
    EXPECT_EQ(reqs[n].connection == reqs[n - 1].connection, c.kept);
  }
  // Seven rows expect an alarm: the first four, the two whose answer ends the connection, and
  // HTTP/1.0 with keep-alive.
  EXPECT_EQ(h_.count(call::data), 7u);
}

TEST_F(AlarmHttp, TheRequestCarriesTheSessionOnlyWhenBothValuesAreKnown) {
  make_device(false);
  struct Case {
    const char* cookie;
    const char* csrf;
    bool sent;
  };
  // One value without the other is treated like none: neither header is sent, and the poll still
  // goes out.
  const Case cases[] = {{"session=3f", "c5b1", true}, {"session=3f", "", false}, {"", "c5b1", false}, {"", "", false}};
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cookie) + "|" + c.csrf);
    login(c.cookie, c.csrf, false);
    host h;
    ASSERT_NE(start_poller(conn_.get(), h), nullptr);
    // No answer is pushed in this test, so a poller sends its one POST and then waits in it until
    // stopped. The device's list keeps the requests of earlier rows, which is why n runs on.
    ASSERT_TRUE(dev_->wait_for_alarm_requests(++n, 15000));
    const auto r = requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/API/AI/processAlarm/Get");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.field("Host"), "127.0.0.1");
    EXPECT_EQ(r.field("User-Agent"), "Boost.Beast/266");
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.count("Cookie"), c.sent ? 1u : 0u);
    EXPECT_EQ(r.count("X-csrftoken"), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(r.field("Cookie"), c.cookie);
      EXPECT_EQ(r.field("X-csrftoken"), c.csrf);
    }
    stop_poller(h);
  }
}

TEST_F(AlarmHttp, HttpsAgainstASelfSignedDevice) {
  make_device(true);
  login("session=1", "token", true);
  ASSERT_NE(start_poller(conn_.get(), h_), nullptr);
  ASSERT_TRUE(dev_->wait_for_alarm_requests(1, 15000));
  dev_->push_alarm(json_200(R"({"data":{"SnapedObjInfo":{"id":2}}})"));
  ASSERT_TRUE(h_.wait_count(call::data, 1));
  EXPECT_EQ(h_.all().back().info[0], 2);
  const auto raw = dev_->server().raw_received();
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(raw.empty());
  // The raw bytes are those on the wire. The request path in them would mean that the request had
  // gone out without TLS.
  for (const auto& r : raw) EXPECT_EQ(r.find("processAlarm"), std::string::npos) << "nothing in clear";
}

TEST_F(AlarmHttp, AlarmsKeepFlowingAcrossALogoutAndANewLogin) {
  make_device(false);
  login("session=1", "token", false);
  ASSERT_NE(start_poller(conn_.get(), h_), nullptr);
  ASSERT_TRUE(dev_->wait_for_alarm_requests(1, 15000));
  // The logout comes before the drop. The other way round, the poller could open a new request
  // while it still saw the login, and the count below would be 2.
  conn_->set_login_state(0, {});
  dev_->push_alarm({.drop = true});
  ASSERT_TRUE(h_.wait_state(2));
  settle();
  EXPECT_EQ(requests().size(), 1u) << "no request while logged out";
  kavro::device_login_record r;
  r.connect_address = "127.0.0.1";
  r.connect_port = dev_->port();
  r.protocol = "http";
  r.cookie = "session=2";
  r.csrf_token = "token2";
  conn_->set_login_state(1, r);
  // The poller was not restarted: it picks up the new login by itself, and the new cookie shows
  // that it reads the record again.
  ASSERT_TRUE(dev_->wait_for_alarm_requests(2, 15000));
  EXPECT_EQ(requests().back().field("Cookie"), "session=2");
  dev_->push_alarm(json_200(R"({"data":{"FaceInfo":{}}})"));
  ASSERT_TRUE(h_.wait_count(call::data, 1));
}

TEST_F(AlarmHttp, StopsNeitherHangNorLetACallbackFollow) {
  make_device(false);
  login("session=1", "token", false);
  struct Case {
    const char* why;
    std::function<void(AlarmHttp&, host&)> before_stop;  // empty: the stop comes from inside the data callback
  };
  const Case cases[] = {
      {"while waiting for the tick", [](AlarmHttp&, host&) {}},
      {"during a long poll",
       [](AlarmHttp& t, host& h) {
         ASSERT_TRUE(t.dev_->wait_for_alarm_requests(t.requests().size() + 1, 15000));
         ASSERT_TRUE(h.wait_state(1));
       }},
      {"from inside the data callback", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    host h;
    const std::size_t before = requests().size();
    // Set before the start, so no callback can run while the function is being assigned.
    if (!c.before_stop) h.inside = [](host& self) { stop_poller(self); };
    ASSERT_NE(start_poller(conn_.get(), h), nullptr);
    if (c.before_stop) {
      c.before_stop(*this, h);
      stop_poller(h);
    } else {
      ASSERT_TRUE(dev_->wait_for_alarm_requests(before + 1, 15000));
      dev_->push_alarm(json_200(R"({"data":{"FaceInfo":{}}})"));
      // A second alarm lies ready. A poller that went on after the stop would fetch it and show up
      // as a second data call and one more request.
      dev_->push_alarm(json_200(R"({"data":{"FaceInfo":{}}})"));
      ASSERT_TRUE(h.wait_count(call::data, 1));
      // wait_count returns as soon as the call is recorded, which is before the stop inside the
      // callback has finished. This gives the stop up to 400 * 5 ms = 2 s.
      for (int i = 0; i < 400 && !h.stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(h.stopped);
    }
    settle();
    EXPECT_EQ(h.after_stop.load(), 0);
    // State 2 reports a connection that was lost. A stop asked for by the host must not look like
    // one.
    for (const auto& x : h.all()) EXPECT_FALSE(x.what == call::state_change && x.state == 2) << "no state 2 from a stop";
    // The row is picked by its text, so a new wording in the table must be made here too. Stopped
    // before its first tick, the poller has sent nothing.
    if (std::string(c.why) == "while waiting for the tick") {
      EXPECT_EQ(requests().size(), before);
    }
    if (!c.before_stop) {
      EXPECT_EQ(h.count(call::data), 1u);
      EXPECT_EQ(requests().size(), before + 1) << "no further poll after the stop";
    }
  }
}

// ---------------------------------------------------------------------------
// Private road
// ---------------------------------------------------------------------------

// A private-protocol device, logged in for real, whose alarm stream (71 with
// stream type 5) and alarm-parameter channel (282, 283, 32) the test drives.
class AlarmPrivate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    // Ten times faster: 30 s of protocol time take 3 s and 5 s take 500 ms. The time limits in the
    // tests below are worked out from this factor.
    kavro::set_time_speedup(10);
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& l : debug_.lines()) std::fprintf(stderr, "%s", l.c_str());
    // Ends the send loop of a stream_ that may still be running in the device's message handler,
    // before the device is stopped.
    stop_all_ = true;
    // Poller and channel both run on connection_, so they are stopped before it, and the device
    // goes last.
    if (h_.handle) stop_poller(h_);
    if (channel_) KavroStopAlarmParamInfo(&channel_);
    if (connection_) KavroConnectionStop(&connection_);
    if (dev_) dev_->stop();
    EXPECT_EQ(KavroRelease(), 0);
    kavro::set_time_speedup(1);
  }

  void start_device(std::uint32_t secure_mode, std::uint32_t login_type = 0, const char* p2p_id = nullptr) {
    testdevice::config cfg;
    cfg.user = "admin";
    cfg.password = "pw";
    cfg.secure_mode = secure_mode;
    dev_ = std::make_unique<testdevice::device>(cfg);
    dev_->on_message([this](testdevice::session& s, const testdevice::message& m) { handle(s, m); });
    ASSERT_TRUE(dev_->start());
    if (p2p_id != nullptr) {
      ::setenv("KAVRO_P2P_STANDIN", control_.c_str(), 1);
      // Written after the device has started, because its port is known only then, and before the
      // login below. For "tk1" on port 5000 the line reads "map tk1 * 5000".
      kavro::test::write_file(control_, std::string("map ") + p2p_id + " * " + std::to_string(dev_->tcp_port()) + "\n");
    }
    // Some tests log in more than once. Codes left from an earlier login must not satisfy the wait
    // for 101 below.
    status_.clear();
    KavroLoginParam p{};
    p.address = p2p_id != nullptr ? p2p_id : "127.0.0.1";
    p.port = dev_->tcp_port();
    p.login_type = login_type;
    p.user_name = "admin";
    p.password = "pw";
    p.protocol = 1;
    p.has_real_protocol = 1;
    p.status_callback = kavro::test::status_codes::on_status;
    p.user = reinterpret_cast<std::uintptr_t>(&status_);
    connection_ = KavroConnectionStartV1(&p);
    ASSERT_NE(connection_, nullptr);
    ASSERT_TRUE(status_.wait_for(101, 15000));
    // The exported handle is used here as the device_connection behind it, to set the mode after
    // the login has succeeded.
    if (secure_mode == 4) static_cast<kavro::device_connection*>(connection_)->set_secure_mode(4);
  }

  // Called by the device for its messages. Heartbeats and 283 messages are recorded only if they
  // come on a session that opened the channel. Other sessions fall through to the plain answer at
  // the end, so they do not disturb the counts.
  void handle(testdevice::session& s, const testdevice::message& m) {
    if (m.main == 71) {
      ASSERT_EQ(m.payload.size(), 12u);
      EXPECT_EQ(m.payload[4], 5) << "alarm stream type";
      ++opens71_;
      s.reply(m, 0);
      // Runs after the answer and inside the handler, with the number of opens so far, starting at
      // 1. A test uses that number to treat a second open differently from the first.
      if (stream_) stream_(s, opens71_.load());
      return;
    }
    if (m.main == 282) {
      {
        std::lock_guard<std::mutex> g(dm_);
        // Noted before the answer goes out, so the first message that follows on this session is
        // already known as one of the channel.
        channel_sessions_.push_back(m.session_id);
        opens282_.push_back(m);
      }
      dcv_.notify_all();
      // The first open is answered at once and only later ones are held. The sleep is outside the
      // mutex, so a test can see the open in the list while its answer is still being held.
      if (hold_282_ms_ > 0 && opens282_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(hold_282_ms_));
      s.reply(m, 0);
      return;
    }
    if (is_channel(m.session_id) && (m.main == 283 || m.main == 32)) {
      {
        std::lock_guard<std::mutex> g(dm_);
        (m.main == 283 ? got283_ : got32_).push_back({m, clock_type::now()});
      }
      dcv_.notify_all();
      // A 283 message gets no answer. Heartbeats get one unless the test plays a silent device.
      if (m.main == 32 && answer_heartbeats_) s.reply(m, 0);
      return;
    }
    s.reply(m, 0);
  }
  bool is_channel(std::uint64_t id) {
    std::lock_guard<std::mutex> g(dm_);
    return std::find(channel_sessions_.begin(), channel_sessions_.end(), id) != channel_sessions_.end();
  }
  std::size_t opens282_count() {
    std::lock_guard<std::mutex> g(dm_);
    return opens282_.size();
  }
  // The condition runs with dm_ held: it must read the lists directly, since opens282_count() and
  // is_channel() lock the same mutex.
  bool wait_device(const std::function<bool()>& done, int ms = 15000) {
    std::unique_lock<std::mutex> g(dm_);
    return dcv_.wait_for(g, std::chrono::milliseconds(ms), done);
  }
  // Looks up the session of the newest 282 message. The result is null if there was none or if the
  // device no longer lists that session. The id is copied out first, so dm_ is not held while the
  // device is asked.
  std::shared_ptr<testdevice::session> channel_session() {
    std::uint64_t id = 0;
    {
      std::lock_guard<std::mutex> g(dm_);
      if (channel_sessions_.empty()) return nullptr;
      id = channel_sessions_.back();
    }
    for (auto& s : dev_->sessions())
      if (s->id() == id) return s;
    return nullptr;
  }
  // The channel is stopped only in TearDown when a test does not do it, and by then a local host
  // would be gone. The tests therefore pass the fixture's h_.
  void start_channel(host& h) {
    KavroAlarmParamInfoParam p{on_json, on_state, reinterpret_cast<std::uintptr_t>(&h)};
    channel_ = KavroStartAlarmParamInfo(connection_, &p);
    ASSERT_NE(channel_, nullptr);
  }
  void send_json(const std::string& text) {
    // The length is passed along with the text, so a NUL inside does not shorten the message.
    KavroAlarmParamJson j{text.data(), static_cast<std::uint32_t>(text.size()), 0};
    KavroSendAlarmParamJson(channel_, &j);
  }

  struct timed {
    testdevice::message m;
    clock_type::time_point at;
  };

  kavro::test::debug_capture debug_;
  kavro::test::scratch_dir dir_;
  std::string control_ = (dir_ / "standin.txt").string();
  std::unique_ptr<testdevice::device> dev_;
  kavro::test::status_codes status_;
  void* connection_ = nullptr;
  void* channel_ = nullptr;
  host h_;
  std::atomic<bool> stop_all_{false};
  std::atomic<int> opens71_{0};
  std::function<void(testdevice::session&, int)> stream_;
  std::atomic<bool> answer_heartbeats_{true};
  // Real milliseconds: the speed-up does not shorten this sleep.
  std::atomic<int> hold_282_ms_{0};

  // Guards the four lists below, which the device's handler fills and the tests read.
  std::mutex dm_;
  std::condition_variable dcv_;
  std::vector<std::uint64_t> channel_sessions_;
  std::vector<testdevice::message> opens282_;
  std::vector<timed> got283_, got32_;
};

bytes payload_of(std::uint8_t fill, std::size_t n) { return bytes(n, fill); }

// An 'I' frame whose head announces `announce` payload bytes but carries `data`.
bytes frame_announcing(char type, std::uint32_t no, const bytes& data, std::uint32_t announce) {
  bytes f = testdevice::make_media_frame(type, no, 1000 + no, data);
  // Overwrites the payload length in the frame head. With 100 bytes of data and 5000 announced,
  // 4900 bytes are missing.
  kavro::store_le32(f.data() + 12, announce);
  return f;
}

TEST_F(AlarmPrivate, OnlyWholeKeyFramesReachTheDataCallbackWithTheirInfo) {
  for (std::uint32_t mode : {2u, 4u}) {
    SCOPED_TRACE(mode == 4 ? "secure frames" : "packs");
    host h;
    h.http_info = false;
    const bytes first = testdevice::make_media_frame('I', 1, 111, payload_of(0xA1, 3000));
    const bytes last = testdevice::make_media_frame('I', 5, 555, payload_of(0xA5, 20));
    stream_ = [&, mode](testdevice::session& s, int open) {
      // Mode 4 makes the poller open a second stream. If that one got the frames again, the count
      // of 2 below would no longer hold.
      if (open != 1) return;  // later opens get nothing
      const bool secure = mode == 4;
      auto send = [&](const bytes& f) { return secure ? s.send_secure_frame(f) : s.send_frame_packs(f); };
      send(first);
      send(testdevice::make_media_frame('P', 2, 222, payload_of(0xA2, 500)));
      send(testdevice::make_media_frame('I', 3, 333, {}));  // a head and nothing else
      // As packs, the unfinished frame sits before the last one, to show that it is dropped and
      // the next frame still gets through. In a secure frame it ends the request, so there it is
      // sent at the very end, after everything that must arrive.
      if (!secure) send(frame_announcing('I', 4, payload_of(0xA4, 100), 5000));  // never whole
      send(last);
      // The device cuts the envelope short of what the frame head announces.
      if (secure) send(frame_announcing('I', 6, payload_of(0xA6, 100), 5000));
    };
    start_device(mode);
    ASSERT_NE(start_poller(connection_, h), nullptr);
    // Of the frames sent, only the first and the last count: the others are no key frame, have no
    // payload or are never complete.
    ASSERT_TRUE(h.wait_count(call::data, 2));
    if (mode == 4) {
      ASSERT_TRUE(h.wait_state(2)) << "an inconsistent frame ends the request";
      ASSERT_TRUE(h.wait_state(1, 2)) << "and the next tick makes a new one";
    }
    stop_poller(h);
    const auto calls = h.all();
    std::vector<std::string> frames;
    for (const auto& c : calls)
      if (c.what == call::data) frames.push_back(c.text);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], std::string(first.begin(), first.end()));
    EXPECT_EQ(frames[1], std::string(last.begin(), last.end()));
    const auto d = std::find_if(calls.begin(), calls.end(), [](const call& c) { return c.what == call::data; });
    EXPECT_EQ(d->info, bytes(first.begin() + 32, first.begin() + 40)) << "the last 8 bytes of the head";
    // State 1 is reported before the first frame.
    EXPECT_EQ(calls.front().what, call::state_change);
    EXPECT_EQ(calls.front().state, 1u);
    EXPECT_EQ(h.after_stop.load(), 0);
    KavroConnectionStop(&connection_);
    dev_->stop();
    // The next mode starts from a fresh device and connection, and its first open must again be
    // number 1 for stream_ to send.
    opens71_ = 0;
  }
}

TEST_F(AlarmPrivate, SilenceOrADropEndsTheRequestAndTheNextTickOpensAgain) {
  struct Case {
    const char* why;
    bool drop;
  };
  const Case cases[] = {{"silence past the 30 s receive time-out", false}, {"the device drops the stream", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    host h;
    h.http_info = false;
    const bool drop = c.drop;
    // One frame and then either silence or a closed session. The flag is captured by value,
    // because stream_ stays set after this pass of the loop has ended.
    stream_ = [drop](testdevice::session& s, int) {
      s.send_frame_packs(testdevice::make_media_frame('I', 1, 1, bytes(64, 1)));
      if (drop) s.close();
    };
    start_device(2);
    ASSERT_NE(start_poller(connection_, h), nullptr);
    ASSERT_TRUE(h.wait_state(1, 2, 20000));
    stop_poller(h);
    const auto calls = h.all();
    std::vector<std::string> seq;
    clock_type::time_point ended{}, reopened{}, first_open{};
    int ones = 0;
    for (const auto& x : calls) {
      if (x.what == call::data) seq.push_back("data");
      else seq.push_back("state " + std::to_string(x.state));
      // Counts the opens as a side effect, and only for state 1. The test for the second open two
      // lines down relies on this line having counted the same call first.
      if (x.what == call::state_change && x.state == 1 && ++ones == 1) first_open = x.at;
      if (x.what == call::state_change && x.state == 2 && ended == clock_type::time_point{}) ended = x.at;
      if (x.what == call::state_change && x.state == 1 && ones == 2) reopened = x.at;
    }
    ASSERT_GE(seq.size(), 4u);
    // Only the first four are compared, as the poller may have gone through more rounds before it
    // was stopped.
    EXPECT_EQ(std::vector<std::string>(seq.begin(), seq.begin() + 4),
              (std::vector<std::string>{"state 1", "data", "state 2", "state 1"}));
    EXPECT_GE(opens71_.load(), 2);
    if (!c.drop) {
      // 30 s of protocol time is 3 s here; the new request comes with the
      // next 1 s tick, long before another time-out could pass.
      EXPECT_GE(ended - first_open, std::chrono::milliseconds(2500));
    }
    // Below the 3 s that a receive time-out takes here, so the new open cannot have waited for
    // another one.
    EXPECT_LT(reopened - ended, std::chrono::milliseconds(2500));
    KavroConnectionStop(&connection_);
    dev_->stop();
    opens71_ = 0;
  }
}

TEST_F(AlarmPrivate, TheRoadFollowsTheProtocolText) {
  // A "media" login opens the alarm stream: nothing reaches the HTTP device.
  testdevice::http_api_device web({.server = {.tls = false}});
  ASSERT_TRUE(web.ok());
  start_device(2);
  ASSERT_NE(start_poller(connection_, h_), nullptr);
  ASSERT_TRUE(h_.wait_state(1));
  EXPECT_EQ(opens71_.load(), 1);
  stop_poller(h_);
  // A connection with an HTTP-API login polls instead.
  host h;
  kavro::device_connection http_conn;
  kavro::device_login_record r;
  r.connect_address = "127.0.0.1";
  r.connect_port = web.port();
  r.protocol = "http";
  http_conn.set_login_state(1, r);
  ASSERT_NE(start_poller(&http_conn, h), nullptr);
  ASSERT_TRUE(web.wait_for_alarm_requests(1, 15000));
  stop_poller(h);
  // Still the one open from before: the poller on the HTTP login did not open a stream on the
  // private-protocol device.
  EXPECT_EQ(opens71_.load(), 1);
  web.stop();
}

TEST_F(AlarmPrivate, AStopFromInsideAnAlarmStreamCallbackEndsItWithoutWaitingForItself) {
  h_.http_info = false;
  h_.inside = [](host& self) { stop_poller(self); };
  stream_ = [this](testdevice::session& s, int) {
    // Up to 199 frames, 2 ms apart, so more are on their way when the first one triggers the stop.
    // The loop also ends with the test, with the session or with a failed send.
    for (std::uint32_t i = 1; i < 200 && !stop_all_ && !s.closed(); ++i) {
      if (!s.send_frame_packs(testdevice::make_media_frame('I', i, i, bytes(100, 7)))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  start_device(2);
  ASSERT_NE(start_poller(connection_, h_), nullptr);
  ASSERT_TRUE(h_.wait_count(call::data, 1));
  for (int i = 0; i < 400 && !h_.stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(h_.stopped);
  settle();
  // Exactly one, though the device went on sending: nothing is delivered once the callback has
  // stopped the poller.
  EXPECT_EQ(h_.count(call::data), 1u);
  EXPECT_EQ(h_.after_stop.load(), 0);
}

// ---------------------------------------------------------------------------
// Alarm-parameter channel
// ---------------------------------------------------------------------------

TEST_F(AlarmPrivate, ChannelCarriesMessagesBothWaysAndBeatsEveryFiveSeconds) {
  start_device(2);
  host& h = h_;  // outlives the channel
  start_channel(h);
  ASSERT_TRUE(h.wait_state(1));
  {
    std::lock_guard<std::mutex> g(dm_);
    // The body of the open is 264 bytes: its own size, the login value at 4, and zeros from 8 on.
    // start_device leaves the login value at its default, so a fresh config gives the number to
    // compare with.
    ASSERT_EQ(opens282_.size(), 1u);
    const auto& open = opens282_[0].payload;
    ASSERT_EQ(open.size(), 264u);
    EXPECT_EQ(kavro::load_le32(open.data()), 264u);
    EXPECT_EQ(kavro::load_le32(open.data() + 4), testdevice::config{}.login_value);
    EXPECT_TRUE(std::all_of(open.begin() + 8, open.end(), [](std::uint8_t b) { return b == 0; }));
  }
  auto s = channel_session();
  ASSERT_NE(s, nullptr);
  // The second text is not JSON and the third is very short: the channel hands over what it gets
  // without parsing it, and long and short messages keep their order.
  const std::vector<std::string> from_device = {R"({"alarm":1})", std::string(150000, 'x'), "{}"};
  for (const auto& t : from_device) ASSERT_TRUE(s->send({.main = 283, .payload = bytes(t.begin(), t.end())}));
  ASSERT_TRUE(h.wait_count(call::json, from_device.size()));
  std::vector<std::string> got;
  for (const auto& c : h.all())
    if (c.what == call::json) got.push_back(c.text);
  EXPECT_EQ(got, from_device);

  // Of the 12 bytes, 11 are the text with a NUL in the middle, and the last is the literal's
  // closing NUL. They arrive whole only if the given length decides what is sent.
  const std::vector<std::string> from_caller = {R"({"set":{"Motion":true}})", std::string("{\"t\":\"a\0b\"}", 12)};
  for (const auto& t : from_caller) send_json(t);
  ASSERT_TRUE(wait_device([&] { return got283_.size() >= from_caller.size(); }));
  ASSERT_TRUE(wait_device([&] { return got32_.size() >= 3; }));
  // Taken after the waits, which lock the same mutex themselves, and kept to the end because the
  // device may still be adding heartbeats.
  std::lock_guard<std::mutex> g(dm_);
  for (std::size_t i = 0; i < from_caller.size(); ++i)
    EXPECT_EQ(std::string(got283_[i].m.payload.begin(), got283_[i].m.payload.end()), from_caller[i]);
  for (std::size_t i = 1; i < got32_.size(); ++i) {
    EXPECT_EQ(got32_[i].m.size, 0u);
    // 5 s of protocol time is 500 ms here; a heartbeat never comes early.
    EXPECT_GE(got32_[i].at - got32_[i - 1].at, std::chrono::milliseconds(450));
  }
}

TEST_F(AlarmPrivate, ASilentDeviceIsLostAfterFourHeartbeatsAndMessagesWhileReopeningAreDropped) {
  start_device(2);
  answer_heartbeats_ = false;
  // Held for less than the 5 s (here 500 ms) receive time-out of the open.
  hold_282_ms_ = 300;
  host& h = h_;  // outlives the channel
  start_channel(h);
  ASSERT_TRUE(h.wait_state(1));
  // The newest call is the state 1 just waited for, since the device has sent no message. Its time
  // starts the measurement.
  const auto opened = h.all().back().at;
  ASSERT_TRUE(h.wait_state(2, 1, 20000));
  const auto lost = h.all().back().at;
  // Four heartbeats of 5 s are 2 s here.
  EXPECT_GE(lost - opened, std::chrono::milliseconds(1500));
  {
    std::lock_guard<std::mutex> g(dm_);
    EXPECT_GE(got32_.size(), 3u);
  }
  // The device holds its second 282 answer: the channel is reopening.
  ASSERT_TRUE(wait_device([&] { return opens282_.size() >= 2; }));
  // The device notes the second open before it starts to hold the answer for 300 ms, so this
  // message falls into the time in which the channel is not open.
  send_json(R"({"while":"reopening"})");
  ASSERT_TRUE(h.wait_state(1, 2));
  send_json(R"({"after":"reopen"})");
  ASSERT_TRUE(wait_device([&] { return !got283_.empty(); }));
  // Gives the first message time to show up, should it have been kept and sent late instead of
  // dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard<std::mutex> g(dm_);
  ASSERT_EQ(got283_.size(), 1u);
  EXPECT_EQ(std::string(got283_[0].m.payload.begin(), got283_[0].m.payload.end()), R"({"after":"reopen"})");
}

TEST_F(AlarmPrivate, ALargeMessageOverAP2PTunnelGoesInPiecesAndArrivesWhole) {
  // Real time: the pauses between the pieces are then 5 ms each.
  kavro::set_time_speedup(1);
  start_device(2, 2, "tk1");
  host& h = h_;  // outlives the channel
  start_channel(h);
  ASSERT_TRUE(h.wait_state(1));
  std::string big(200000, ' ');
  // A piece of 1024 bytes is 39 alphabets and 10 letters long, so neighbouring pieces start at
  // different letters, and a swapped or missing one shows in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  big.front() = '"';
  big.back() = '"';
  // The clock starts before the send, so all pauses fall into the measured time. 200000 / 1024
  // rounds up to 196 pieces with 195 pauses, or 975 ms, and the limit of 950 ms below leaves a
  // margin of five pauses.
  const auto sent = clock_type::now();
  send_json(big);
  ASSERT_TRUE(wait_device([&] { return !got283_.empty(); }, 30000));
  const auto arrived = got283_.empty() ? sent : got283_[0].at;
  std::lock_guard<std::mutex> g(dm_);
  EXPECT_EQ(std::string(got283_[0].m.payload.begin(), got283_[0].m.payload.end()), big);
  // 196 pieces of 1024 bytes, each but the last followed by a 5 ms pause.
  EXPECT_GE(arrived - sent, std::chrono::milliseconds(190 * 5));
  ::unsetenv("KAVRO_P2P_STANDIN");
}

TEST_F(AlarmPrivate, ChannelStopsDuringAReopenAndFromItsCallbackNeverHang) {
  start_device(2);
  // Longer than the 500 ms receive time-out of the open, so a reopen does not succeed and the stop
  // below meets a channel that is still trying. The first open is not held.
  hold_282_ms_ = 1000;
  answer_heartbeats_ = false;
  host& h = h_;  // outlives the channel
  h.inside = [this](host& self) {
    // Refused: the handle stays and the channel goes on.
    void* handle = channel_;
    // A copy is passed, so channel_ keeps its value for the rest of the test whatever the call
    // does to its argument.
    KavroStopAlarmParamInfo(&handle);
    EXPECT_EQ(handle, channel_);
    self.inside = nullptr;
  };
  start_channel(h);
  ASSERT_TRUE(h.wait_state(1));
  auto s = channel_session();
  ASSERT_NE(s, nullptr);
  // This message is what triggers the function set above, on the channel's own thread.
  ASSERT_TRUE(s->send({.main = 283, .payload = {'{', '}'}}));
  ASSERT_TRUE(h.wait_count(call::json, 1));
  // Lost after four heartbeats; the second open is held by the device.
  ASSERT_TRUE(h.wait_state(2, 1, 20000));
  ASSERT_TRUE(wait_device([&] { return opens282_.size() >= 2; }));
  const auto before = clock_type::now();
  KavroStopAlarmParamInfo(&channel_);
  // Set by hand, as stop_poller is not used for a channel. From here on a callback counts as a
  // fault.
  h.stopped = true;
  EXPECT_EQ(channel_, nullptr);
  EXPECT_LT(clock_type::now() - before, std::chrono::seconds(10));
  settle();
  EXPECT_EQ(h.after_stop.load(), 0);
}

TEST_F(AlarmPrivate, ChannelRefusesAMissingCallback) {
  start_device(2);
  // The state callback alone is not enough: without the JSON callback no channel is made. Missing
  // parameters and a missing connection are refused in the same way.
  KavroAlarmParamInfoParam p{nullptr, on_state, 0};
  EXPECT_EQ(KavroStartAlarmParamInfo(connection_, &p), nullptr);
  EXPECT_EQ(KavroStartAlarmParamInfo(connection_, nullptr), nullptr);
  KavroAlarmRequestParam r{on_data, on_state, 0};
  EXPECT_EQ(KavroStartAlarmRequestInfo(nullptr, &r), nullptr);
  void* none = nullptr;
  // A null handle and a null pointer to the handle must both be accepted. These calls give no
  // result to compare, so the test passes if they return.
  KavroStopAlarmParamInfo(&none);
  KavroStopAlarmRequestInfo(&none);
  KavroStopAlarmParamInfo(nullptr);
  KavroSendAlarmParamJson(nullptr, nullptr);
}

}  // namespace
