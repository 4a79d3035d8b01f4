// Devices logged in over the HTTP API, through the connect exports: the login
// stages with their bodies and session fields, every refusal as its status
// code, heartbeats, keep-alive against new connections, logout on stop, and
// the event-check bodies. All periods run on the library's time scale.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "HttpAPI/http_api.h"
#include "kavro.h"
#include "protocol/protocol.h"
#include "runtime/runtime.h"
#include "runtime/time_source.h"
#include "session/conn_http.h"
#include "session/session.h"
#include "support/test_support.h"
#include "testdevice/http_api_device.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using codes = std::vector<std::uint32_t>;
using testdevice::http_api_device;
using testdevice::http_api_device_config;
using testdevice::http_auth;

// Trailing line breaks are cut because the expected texts are compared byte for byte and a file
// usually ends in a newline that the request body does not have.
std::string data_file(const std::string& name) {
  auto text = kavro::test::read_file(std::filesystem::path(KAVRO_SOURCE_DIR) / "tests" / "data" / name);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Picks out the codes whose data pointer on_status_ex reads as text: 104, 105, 153 to 155, 158,
// 159 and 161 to 163. For any other code the pointer is left alone, so a code belongs here only if
// its data is a terminated string or null.
bool is_http_refusal(std::uint32_t code) {
  return code == 104 || code == 105 || (code >= 153 && code <= 163 && code != 156 && code != 157 && code != 160);
}

// What a host sees of one connection.
struct host_log {
  // Guards every container below. The callbacks fill them while the test thread reads, so direct
  // access needs this lock as well.
  std::mutex m;
  std::condition_variable cv;
  codes status;
  std::map<std::uint32_t, std::string> refusal_data;  // "<null>" for a null data pointer
  std::vector<std::pair<std::uint32_t, std::string>> data;
  std::vector<std::pair<std::uint32_t, std::string>> devinfo;

  // The predicate runs with `m` held, and the mutex is not recursive: calling all(), events() or
  // wait() from inside it would deadlock. It is checked at the start, after each callback's
  // notification and once more at the time limit, so a condition on something other than this log
  // may be noticed late.
  template <class Pred>
  bool wait(Pred pred, int ms = 8000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(); });
  }
  // Looks through the whole history, so a code that arrived before the call counts too.
  bool wait_code(std::uint32_t code, int ms = 8000) {
    return wait([&] { return std::find(status.begin(), status.end(), code) != status.end(); }, ms);
  }
  codes all() {
    std::lock_guard<std::mutex> g(m);
    return status;
  }
  std::vector<std::pair<std::uint32_t, std::string>> events() {
    std::lock_guard<std::mutex> g(m);
    return events_held();
  }
  // With `m` held (inside a wait predicate).
  std::vector<std::pair<std::uint32_t, std::string>> events_held() const {
    // Keeps the two event codes and leaves out other data such as the 65504 login information, so
    // tests can count events without caring what else came in.
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (const auto& d : data)
      if (d.first == 65502 || d.first == 65503) out.push_back(d);
    return out;
  }
};

// The user value carries the address of the test's host_log, which must therefore outlive any
// callback of the connection.
void on_status_ex(std::uint32_t code, const void* data, std::uintptr_t user) {
  auto* log = reinterpret_cast<host_log*>(user);
  std::lock_guard<std::mutex> g(log->m);
  log->status.push_back(code);
  // Null is stored as a marker of its own, so a test can tell it from an empty string and from a
  // code that never came.
  if (is_http_refusal(code)) log->refusal_data[code] = data ? static_cast<const char*>(data) : "<null>";
  log->cv.notify_all();
}

void on_data(std::uint32_t code, const void* data, std::uint32_t length, std::uintptr_t user) {
  auto* log = reinterpret_cast<host_log*>(user);
  std::lock_guard<std::mutex> g(log->m);
  // The length comes with the data, so the text is copied by length and may hold zero bytes.
  log->data.emplace_back(code, std::string(static_cast<const char*>(data), length));
  log->cv.notify_all();
}

void on_devinfo(std::uint32_t code, const char* device_info, const char* channel_info, std::uintptr_t user) {
  auto* log = reinterpret_cast<host_log*>(user);
  std::lock_guard<std::mutex> g(log->m);
  // Both texts are joined into one string, so a test can search the device and the channel
  // information in a single find.
  log->devinfo.emplace_back(code, std::string(device_info) + "|" + channel_info);
  log->cv.notify_all();
}

class HttpConn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    // 10 s heartbeats every second; a held event check still has 3 s.
    kavro::set_time_speedup(10);
  }
  // The connection stops before the device is destroyed, so a logout still finds a listener. The
  // time scale is not tied to a connection, so it goes back to 1 here to keep later tests at
  // normal speed.
  void TearDown() override {
    if (handle_) KavroConnectionStop(&handle_);
    dev_.reset();
    kavro::set_time_speedup(1);
    EXPECT_EQ(KavroRelease(), 0);
  }
  // The old device goes away before the new one starts, which lets a loop call this once per case.
  // The assertion leaves just this helper, so after a failure the test body itself carries on.
  void start_device(http_api_device_config cfg) {
    dev_.reset();
    dev_ = std::make_unique<http_api_device>(std::move(cfg));
    ASSERT_TRUE(dev_->ok());
  }
  // Needs a running device, since the port and the account come from it. Port 0 means the device's
  // own port; a test with a relay in between passes another one.
  KavroLoginParam record(host_log& log, std::uint16_t port = 0) {
    const auto cfg = dev_->config();
    KavroLoginParam p{};
    p.address = "127.0.0.1";
    p.port = port ? port : dev_->port();
    // The record holds plain pointers and `cfg` ends with this function, so the texts are kept in
    // the fixture. A later call overwrites them.
    user_ = cfg.user;
    password_ = cfg.password;
    p.user_name = user_.c_str();
    p.password = password_.c_str();
    p.user = reinterpret_cast<std::uintptr_t>(&log);
    p.status_callback_ex = on_status_ex;
    p.data_callback = on_data;
    p.devinfo_callback = on_devinfo;
    // Protocol 4 is the HTTP API over TLS and 2 is the one without it. Reconnecting is switched
    // off below, so a refused login ends with status 3 instead of starting over.
    p.protocol = cfg.server.tls ? 4 : 2;
    p.has_real_protocol = 1;
    p.auto_reconnect = 0;
    return p;
  }
  void connect(host_log& log) {
    const auto p = record(log);
    handle_ = KavroConnectionStartV1(&p);
    ASSERT_NE(handle_, nullptr);
  }
  // The requests of the control connection (the route probes ask with GET).
  std::vector<testdevice::http_request_seen> posts() {
    std::vector<testdevice::http_request_seen> out;
    for (auto& r : dev_->server().requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  }
  std::vector<std::string> post_targets() {
    std::vector<std::string> out;
    for (auto& r : posts()) out.push_back(r.target);
    return out;
  }

  std::unique_ptr<http_api_device> dev_;
  void* handle_ = nullptr;
  std::string user_, password_;
};

// The expected body is compared as raw text, so the tabs, the line breaks and the spaces around
// the colon all count.
const std::string kNullLoginBody = "{\n\t\"data\" : null\n}";

}  // namespace

// The whole login: the stage order, the web login's one 401, the bodies, the
// Authorization field before the session and Cookie with "X-csrftoken" as a
// pair after it, what the host is told and what the handle reports.
TEST_F(HttpConn, LoginStagesCarryTheirBodiesAndSessionFields) {
  struct Case {
    const char* why;
    bool tls;
    http_auth auth;
    const char* algorithm;
  };
  const Case cases[] = {
      {"http, Digest", false, http_auth::digest, ""},
      {"https, Digest SHA-256", true, http_auth::digest, "SHA-256"},
      {"https, Basic", true, http_auth::basic, ""},
      {"http, no challenge", false, http_auth::none, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    start_device({.server = {.tls = c.tls}, .auth = c.auth, .algorithm = c.algorithm});
    host_log log;
    // The capture has to exist before connect(), or the first stage lines would be missed.
    kavro::test::debug_capture lines;
    connect(log);
    // The event check is the last login stage, so once the device has seen it, the earlier
    // requests are already recorded.
    ASSERT_TRUE(dev_->wait_for_event_checks(1, 5000));
    ASSERT_TRUE(log.wait([&] { return !log.devinfo.empty(); }));
    std::vector<std::string> web_login_lines;
    for (const auto& l : lines.lines())
      if (l.find("stage:[conn] login_first") != std::string::npos || l.find("stage:[conn] login_second") != std::string::npos)
        web_login_lines.push_back(l.substr(l.find("code:")));
    EXPECT_EQ(web_login_lines, std::vector<std::string>{c.auth != http_auth::none
                                                            ? "code:200, stage:[conn] login_second\n"
                                                            : "code:200, stage:[conn] login_first\n"})
        << "the answer to the retry with Authorization is the second web login";

    // A challenged web login appears twice, first bare and then with Authorization. The list is
    // six targets long with a challenge and five without.
    std::vector<std::string> want = {"/API/Login/Range", "/API/Web/Login"};
    if (c.auth != http_auth::none) want.push_back("/API/Web/Login");
    for (const char* t : {"/API/Login/DeviceInfo/Get", "/API/Login/ChannelInfo/Get", "/API/Event/Check"})
      want.push_back(t);
    auto login = posts();
    // Heartbeats run on their own timer and can fall between any two stages. They are taken out so
    // that the rest can be compared by position.
    login.erase(std::remove_if(login.begin(), login.end(),
                               [](const auto& r) {
                                 return r.target == "/API/Login/Heartbeat" ||
                                        r.target == "/API/SystemConfig/General/Get";
                               }),
                login.end());
    // The loop below indexes `login` by the length of `want`, so a shorter list has to end the
    // test here.
    ASSERT_GE(login.size(), want.size());
    const auto cfg = dev_->config();
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(login[i].target);
      EXPECT_EQ(login[i].target, want[i]);
      EXPECT_EQ(login[i].field("User-Agent"), "Boost.Beast/266");
      EXPECT_EQ(login[i].field("Content-Type"), "application/json");
      EXPECT_EQ(login[i].field("Content-Length"), std::to_string(login[i].body.size()));
      // The last three stages follow the web login and carry its session. With six targets these
      // are indexes 3 to 5, with five they are 2 to 4. Everything before them must have neither
      // session field.
      const bool after_login = i >= want.size() - 3;
      EXPECT_EQ(login[i].count("Cookie"), after_login ? 1u : 0u);
      EXPECT_EQ(login[i].count("X-csrftoken"), after_login ? 1u : 0u);
      if (after_login) {
        EXPECT_EQ(login[i].field("Cookie"), cfg.cookie) << "the whole Set-Cookie value, attributes included";
        EXPECT_EQ(login[i].field("X-csrftoken"), cfg.csrf_token);
        EXPECT_EQ(login[i].count("Authorization"), 0u);
      }
      if (login[i].target == "/API/Web/Login") {
        EXPECT_EQ(login[i].body, kNullLoginBody);
      } else if (login[i].target != "/API/Event/Check") {
        EXPECT_EQ(login[i].body, "");
      }
    }
    // With a challenge, index 1 is the bare web login that gets the 401 and index 2 is its repeat
    // with Authorization.
    if (c.auth != http_auth::none) {
      EXPECT_EQ(login[1].count("Authorization"), 0u);
      EXPECT_EQ(login[2].count("Authorization"), 1u);
      EXPECT_NE(login[1].connection, login[2].connection) << "the answered web login goes on a new connection";
      const auto auths = dev_->authorizations();
      ASSERT_FALSE(auths.empty());
      EXPECT_TRUE(auths.front().verified) << auths.front().why;
      // Digest carries the request target inside the Authorization field, so it must match the
      // request it is sent with. Basic has no such member.
      if (c.auth == http_auth::digest) {
        EXPECT_EQ(auths.front().uri, "/API/Web/Login");
      }
    }
    EXPECT_TRUE(dev_->session_problems().empty());
    // A 10 s heartbeat period at a speed of 10 takes one second, well inside the 3 s limit.
    EXPECT_TRUE(dev_->wait_for("/API/Login/Heartbeat", 1, 3000));
    EXPECT_EQ(dev_->bodies("/API/Login/Heartbeat").front(), "{\"data\":{\"keep_alive\":true}}");

    // Route without a tunnel, no mode known: 156 and 157; an HTTP-API login never reports 101.
    EXPECT_EQ(log.all(), (codes{156, 157}));
    {
      std::lock_guard<std::mutex> g(log.m);
      ASSERT_EQ(log.devinfo.size(), 1u);
      // The code tells the host which transport was used: 151 for plain HTTP and 152 for HTTPS.
      EXPECT_EQ(log.devinfo[0].first, c.tls ? 152u : 151u);
      EXPECT_NE(log.devinfo[0].second.find("\"dev_type\""), std::string::npos);
      EXPECT_NE(log.devinfo[0].second.find("channel_param"), std::string::npos);
    }
    KavroHttpDevInfo info{};
    ASSERT_EQ(KavroGetHttpDevInfo(handle_, &info, sizeof info), 1);
    EXPECT_STREQ(info.cookie, cfg.cookie.c_str());
    EXPECT_STREQ(info.csrf_token, cfg.csrf_token.c_str());
    EXPECT_EQ(info.is_https, c.tls ? 1 : 0);
    EXPECT_EQ(info.channel_num, static_cast<std::uint32_t>(cfg.channels));
    KavroConnectionStop(&handle_);
  }
}

// The device-information block an HTTP-API login stores, the 256-name limit
// of the channel list and a device of class 7 on the switch path.
TEST_F(HttpConn, DeviceFactsChannelNamesAndClassSeven) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("cam" + std::to_string(i));
  // The numbers differ from each other so that each offset below can be matched to one setting.
  // The MAC text has 40 characters, four more than its field holds, and the 300 channels exceed
  // both one byte and the name limit.
  start_device({.dev_type = testdevice::dev_type_of_class(7, 0x21),
                .mac_addr = "0123456789abcdef0123456789abcdef01234567",
                .channels = 300,
                .analog_channels = 2,
                .sys_channels = 9,
                .play_backcap = 3,
                .channel_names = names});
  host_log log;
  connect(log);
  ASSERT_TRUE(dev_->wait_for_event_checks(1, 5000));
  // Class 7 sends the event check to the switch path in place of the usual one, not in addition to
  // it.
  EXPECT_EQ(dev_->count("/API/switch/Event/Check"), 1u);
  EXPECT_EQ(dev_->count("/API/Event/Check"), 0u);

  std::uint8_t block[2048] = {};
  ASSERT_EQ(KavroGetDevInfo(handle_, block, sizeof block), 1);
  EXPECT_EQ(kavro::load_le64(block), testdevice::dev_type_of_class(7, 0x21));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block + 80), 36), "0123456789abcdef0123456789abcdef0123")
      << "the MAC text fills its 36 bytes without a terminator";
  // One byte keeps just the low eight bits of the channel count: 300 - 256 = 44.
  EXPECT_EQ(block[166], 300 & 0xFF);
  EXPECT_EQ(block[245], 2);
  EXPECT_EQ(block[282], 3);
  // The analog count is stored twice, as the byte at 245 and as this 32-bit little-endian value.
  EXPECT_EQ(kavro::load_le32(block + 500), 2u);
  EXPECT_EQ(kavro::load_le32(block + 724), 9u);

  auto* conn = static_cast<kavro::device_connection*>(handle_);
  std::uint32_t mask[8] = {};
  // Eight words of 32 bits cover channels 0 to 255. Channel 255 is in word 255 / 32 = 7 at bit 255
  // % 32 = 31, which is 0x80000000, and it is the last channel with a name.
  mask[7] = 0x80000000u;  // channel 255
  std::string list;
  ASSERT_TRUE(conn->channel_list_json(mask, list));
  EXPECT_EQ(list, "\"cam255\"");
  // Beyond 256 there are no channels to ask for; the names of 256..299 are not kept anywhere.

  dev_->push_event(R"({"data":{"reader_id":1}})");
  ASSERT_TRUE(log.wait([&] { return !log.events_held().empty(); }));
  // Events from the switch path reach the host as 65503, while the ordinary path reports 65502.
  EXPECT_EQ(log.events()[0].first, 65503u);
}

// Every HTTP status and "error_code" of a refusal, at any stage, as its own
// status code with the body as data; the connection then ends with 3.
TEST_F(HttpConn, RefusalsBecomeTheirStatusCodes) {
  struct Case {
    const char* target;
    testdevice::http_api_fault fault;
    std::uint32_t code;
  };
  // For status 400 the "error_code" text picks the code. An unknown text, a value that is no
  // string, an empty body and a body that is no JSON object all fall back to 155. A 404 gives 161,
  // and 403 or 500 give 105 whatever the body says. The targets vary to show that the stage does
  // not matter.
  const Case cases[] = {
      {"/API/Login/Range", {.status = 400, .error_code = "login_failed_or_block"}, 153},
      {"/API/Web/Login", {.status = 400, .error_code = "verify_failed"}, 104},
      {"/API/Login/DeviceInfo/Get", {.status = 400, .error_code = "have_login"}, 159},
      {"/API/Login/ChannelInfo/Get", {.status = 400, .error_code = "black_ip"}, 162},
      {"/API/Login/Range", {.status = 400, .error_code = "device_reboot"}, 163},
      {"/API/Login/Range", {.status = 400, .error_code = "illegal_param"}, 155},
      {"/API/Login/Range", {.status = 400, .error_code = "something_new"}, 155},
      {"/API/Login/Range", {.status = 400, .body = ""}, 155},
      {"/API/Login/Range", {.status = 400, .body = "<html>bad</html>"}, 155},
      {"/API/Login/Range", {.status = 400, .body = R"({"error_code":17})"}, 155},
      {"/API/Login/Range", {.status = 400, .body = R"({"error_code":null})"}, 155},
      {"/API/Login/Range", {.status = 400, .body = R"([1,2])"}, 155},
      {"/API/Login/DeviceInfo/Get", {.status = 404}, 161},
      {"/API/Login/Range", {.status = 500, .body = "oops"}, 105},
      {"/API/Login/ChannelInfo/Get", {.status = 403}, 105},
      {"/API/Event/Check", {.status = 400, .error_code = "black_ip"}, 162},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " -> " + std::to_string(c.code));
    start_device({.auth = http_auth::none});
    // The fault is in place before the client connects, so the very first request for that target
    // meets it.
    dev_->set_fault(c.target, c.fault);
    host_log log;
    connect(log);
    ASSERT_TRUE(log.wait_code(3));
    const auto all = log.all();
    // Guards the index below, since size() - 2 would wrap around on a list with fewer than two
    // codes. Later stages report further codes first, so the refusal is looked up from the end.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], c.code);
    EXPECT_EQ(all.back(), 3u);
    std::lock_guard<std::mutex> g(log.m);
    const std::string& got = log.refusal_data[c.code];
    // A fault with its own body must reach the host unchanged. One with just an error code gets
    // the small JSON object that the device builds around it. Faults with neither, such as the
    // plain 404, are checked by their code alone.
    if (c.fault.body) {
      // An empty body is handed on as null data.
      EXPECT_EQ(got, c.fault.body->empty() ? "<null>" : *c.fault.body);
    } else if (!c.fault.error_code.empty()) {
      EXPECT_EQ(got, "{\"error_code\":\"" + c.fault.error_code + "\"}");
    }
    KavroConnectionStop(&handle_);
  }
}

// What a login-range answer decides: activation first (154, state 2), a
// missing API version under the version check (158), a range without "data",
// and the 65504 information text.
TEST_F(HttpConn, LoginRangeAnswersDecide) {
  struct Case {
    const char* why;
    http_api_device_config cfg;
    std::uint8_t version_check;
    std::uint32_t refusal;  // 0: logs in
  };
  // The order of the checks matters: a first login ends with 154 even when the version is missing
  // and checked. The version check looks inside "data", so a range answer without that member logs
  // in although it has no version either.
  const Case cases[] = {
      {"first login", {.auth = http_auth::none, .first_login_flag = true}, 0, 154},
      {"first login beats the version", {.auth = http_auth::none, .range_api_version = false, .first_login_flag = true}, 1, 154},
      {"no version, checked", {.auth = http_auth::none, .range_api_version = false}, 1, 158},
      {"no version, not checked", {.auth = http_auth::none, .range_api_version = false}, 0, 0},
      {"no data, checked", {.auth = http_auth::none, .range_data = false}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    start_device(c.cfg);
    host_log log;
    auto p = record(log);
    p.http_api_version_check = c.version_check;
    handle_ = KavroConnectionStartV1(&p);
    ASSERT_NE(handle_, nullptr);
    if (c.refusal) {
      ASSERT_TRUE(log.wait_code(3));
      const auto all = log.all();
      // A range refusal comes before 157, so the list holds just 156, the refusal and 3. The
      // targets below confirm that no web login was tried.
      EXPECT_EQ(all, (codes{156, c.refusal, 3}));
      EXPECT_EQ(post_targets(), (std::vector<std::string>{"/API/Login/Range"}));
      std::lock_guard<std::mutex> g(log.m);
      Json::Value body;
      EXPECT_TRUE(kavro::json_read::parse(log.refusal_data[c.refusal], body)) << "the range answer is the data";
      EXPECT_TRUE(body["data"].isObject());
    } else {
      ASSERT_TRUE(log.wait([&] { return !log.devinfo.empty(); }));
      std::lock_guard<std::mutex> g(log.m);
      // The 65504 text is built from the "data" of the range answer, so it is expected exactly
      // when the device sends that member.
      const bool has_info = std::any_of(log.data.begin(), log.data.end(), [](auto& d) { return d.first == 65504; });
      EXPECT_EQ(has_info, c.cfg.range_data) << "no 65504 without \"data\"";
    }
    KavroConnectionStop(&handle_);
  }
}

TEST_F(HttpConn, LoginRangeInformationText) {
  start_device({.auth = http_auth::none});
  host_log log;
  connect(log);
  ASSERT_TRUE(log.wait([&] { return !log.devinfo.empty(); }));
  std::string info;
  {
    std::lock_guard<std::mutex> g(log.m);
    for (auto& d : log.data)
      if (d.first == 65504) info = d.second;
  }
  Json::Value v;
  ASSERT_TRUE(kavro::json_read::parse(info, v)) << info;
  // The text opens with a brace and a line break, which puts the tab before "info" at offset 2.
  EXPECT_EQ(info.find("\t\"info\" : "), 2u) << "tab-indented, default stream writer";
  const Json::Value& i = v["info"];
  EXPECT_EQ(i["real_ip_or_id"].asString(), "127.0.0.1");
  EXPECT_EQ(i["real_port"].asUInt(), dev_->port());
  EXPECT_EQ(i["port"].asUInt(), dev_->port());
  EXPECT_EQ(i["protocol"].asString(), "http");
  EXPECT_FALSE(i["is_https"].asBool());
  Json::Value range;
  // "login_range_info" is a string that holds the device's JSON answer as text, not a nested
  // object, so it takes a second parse.
  ASSERT_TRUE(kavro::json_read::parse(i["login_range_info"].asString(), range));
  EXPECT_TRUE(range["data"].isObject());
}

// A 401 that cannot be answered, and one after an answered 401, end the
// login with 104 and status 3.
TEST_F(HttpConn, UnansweredUnauthorizedIs104) {
  struct Case {
    const char* why;
    http_api_device_config cfg;
    int web_logins;
  };
  // In the first case the device rejects even a correct answer, so the web login goes out twice:
  // bare, then with Authorization. Without a user name there is nothing to answer the challenge
  // with, and the first 401 already ends the login.
  const Case cases[] = {
      {"401 twice", {.refuse_verified = true}, 2},
      {"no user name", {.user = ""}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    start_device(c.cfg);
    host_log log;
    connect(log);
    ASSERT_TRUE(log.wait_code(3));
    EXPECT_EQ(log.all(), (codes{156, 104, 3}));
    EXPECT_EQ(dev_->count("/API/Web/Login"), static_cast<std::size_t>(c.web_logins));
    KavroConnectionStop(&handle_);
  }
}

// "/API/Login/Heartbeat" answered 404 moves the heartbeats to
// "/API/SystemConfig/General/Get" on a new connection, without a status code.
TEST_F(HttpConn, HeartbeatNotFoundSwitchesPathSilently) {
  // At this speed a 10 s period takes 500 ms, so three heartbeats on the new path fit easily into
  // the 6 s limit.
  kavro::set_time_speedup(20);
  start_device({.auth = http_auth::none, .heartbeat_status = 404});
  host_log log;
  connect(log);
  ASSERT_TRUE(dev_->wait_for("/API/SystemConfig/General/Get", 3, 6000));
  // The old path is asked once and then dropped for good; later heartbeats do not try it again.
  EXPECT_EQ(dev_->count("/API/Login/Heartbeat"), 1u);
  for (const auto& b : dev_->bodies("/API/SystemConfig/General/Get")) EXPECT_EQ(b, "");
  // Zero stands for "not seen yet", so `new_conn` keeps the first connection that used the new
  // path.
  int old_conn = 0, new_conn = 0;
  for (auto& r : posts()) {
    if (r.target == "/API/Login/Heartbeat") old_conn = r.connection;
    if (r.target == "/API/SystemConfig/General/Get" && !new_conn) new_conn = r.connection;
  }
  EXPECT_NE(old_conn, new_conn);
  EXPECT_EQ(log.all(), (codes{156, 157}));
  EXPECT_TRUE(dev_->session_problems().empty());
}

// A device that keeps its connections alive gets the whole login on one
// connection; one that closes after each answer gets a new connection per
// request, and its heartbeats still come one per period.
TEST_F(HttpConn, KeepAliveOrANewConnectionPerAnswer) {
  struct Case {
    const char* why;
    bool close, http10;
  };
  const Case cases[] = {{"keep-alive", false, false}, {"Connection: close", true, false}, {"HTTP/1.0", false, true}};
  kavro::set_time_speedup(20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    start_device({.auth = http_auth::none, .http10 = c.http10, .close = c.close});
    host_log log;
    connect(log);
    ASSERT_TRUE(dev_->wait_for_event_checks(1, 5000));
    std::vector<int> login_conns;
    for (auto& r : posts())
      if (r.target != "/API/Login/Heartbeat") login_conns.push_back(r.connection);
    // Without a challenge the login is five requests: range, web login, device information,
    // channel information and event check.
    ASSERT_EQ(login_conns.size(), 5u);
    std::vector<int> distinct = login_conns;
    // std::unique removes neighbouring duplicates only, so the numbers are sorted first. What
    // remains is the number of different connections.
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(distinct.size(), c.close || c.http10 ? 5u : 1u);
    // 2.2 periods: the first heartbeat and two ticks, no storm.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const auto beats = dev_->count("/API/Login/Heartbeat");
    // Three heartbeats are expected; one either way is allowed for the timing of a loaded machine.
    // A heartbeat sent again after every reconnect would go well past four.
    EXPECT_GE(beats, 2u);
    EXPECT_LE(beats, 4u);
    EXPECT_EQ(log.all(), (codes{156, 157}));
    KavroConnectionStop(&handle_);
  }
}

// Stop while the login stream waits in the event check: "/API/Web/Logout"
// goes out with the session's Cookie and "X-csrftoken".
TEST_F(HttpConn, StopDuringEventCheckLogsOut) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    start_device({.server = {.tls = tls}});
    host_log log;
    connect(log);
    ASSERT_TRUE(dev_->wait_for_event_checks(1, 5000));
    // The device can read the event check before the connection's io thread
    // has run the write's completion; one round on that thread lets it run, so
    // the stop finds the login stream idle in its read.
    kavro::run_on_io_thread(static_cast<kavro::device_connection*>(handle_)->io(), [] {});
    KavroConnectionStop(&handle_);
    ASSERT_TRUE(dev_->wait_for("/API/Web/Logout", 1, 3000));
    for (auto& r : posts()) {
      if (r.target != "/API/Web/Logout") continue;
      EXPECT_EQ(r.field("Cookie"), dev_->config().cookie);
      EXPECT_EQ(r.field("X-csrftoken"), dev_->config().csrf_token);
      EXPECT_EQ(r.body, "");
    }
    EXPECT_EQ(dev_->logouts(), 1);
    EXPECT_EQ(log.all(), (codes{156, 157})) << "a stop reports nothing";
  }
}

namespace {

// A TCP relay in front of the device that forwards each connection until a
// condition holds at its accept; from then on it accepts and holds new
// connections without forwarding, recording what arrives on them.
class relay {
 public:
  // Port 0 lets the system choose a free port, which port() then reports. The first accept is
  // queued before the thread starts, because run() returns at once when there is no work. The
  // condition is called on the relay's thread, so it must be usable from there.
  relay(std::uint16_t target, std::function<bool()> hold_from_now)
      : target_(target), hold_(std::move(hold_from_now)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread has to be joined before the members go away, since its handlers use them. Stopping
  // the context makes run() return even with reads still pending.
  ~relay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int held() {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(held_.size());
  }
  // Bytes received on the first held connection, and whether it was closed.
  std::pair<std::string, bool> held_state() {
    // The state is copied out under the lock, because the relay's thread keeps appending to it.
    // Before anything is held the answer is an empty text and false.
    std::lock_guard<std::mutex> g(m_);
    if (held_.empty()) return {"", false};
    return {held_[0]->got, held_[0]->closed};
  }

 private:
  // One relayed connection: `a` faces the client and `b` the device, with `ab` and `ba` as the
  // buffers for the two directions. `got` and `closed` are used when the connection is held, in
  // which case `b` is never connected.
  struct conn {
    explicit conn(asio::io_context& io) : a(io), b(io) {}
    tcp::socket a, b;
    std::array<char, 4096> ab{}, ba{};
    std::string got;
    bool closed = false;
  };
  // Takes one connection and queues the next accept at the end of its handler, so the chain runs
  // until the acceptor fails.
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto c = std::make_shared<conn>(io_);
      c->a = std::move(s);
      // The condition is asked once per connection, at its accept. Connections that are already
      // forwarded keep running after it becomes true.
      if (hold_()) {
        {
          std::lock_guard<std::mutex> g(m_);
          held_.push_back(c);
        }
        hold_read(c);
      } else {
        c->b.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_));
        pump(c, c->a, c->b, c->ab);
        pump(c, c->b, c->a, c->ba);
        // Kept for the relay's lifetime, like the held ones, so a connection's sockets close when
        // the relay goes, unless the peers end it sooner.
        live_.push_back(c);
      }
      accept();
    });
  }
  // Reads until the client closes or the socket fails, and never answers. To the client this looks
  // like a server that accepted the connection and then went silent.
  void hold_read(std::shared_ptr<conn> c) {
    c->a.async_read_some(asio::buffer(c->ab), [this, c](boost::system::error_code ec, std::size_t n) {
      std::lock_guard<std::mutex> g(m_);
      if (ec) {
        c->closed = true;
        return;
      }
      c->got.append(c->ab.data(), n);
      // The next read is posted rather than started here, so it begins after this handler has
      // released the lock.
      asio::post(io_, [this, c] { hold_read(c); });
    });
  }
  // Copies one direction: read a piece, write all of it, then read again. The buffer is therefore
  // never refilled while it is being written. The handlers hold `c`, which keeps the sockets and
  // the buffer behind the references alive.
  void pump(std::shared_ptr<conn> c, tcp::socket& from, tcp::socket& to, std::array<char, 4096>& buf) {
    from.async_read_some(asio::buffer(buf), [this, c, &from, &to, &buf](boost::system::error_code ec, std::size_t n) {
      if (ec) {
        boost::system::error_code ignored;
        // The end of one direction is passed on by closing just the sending side, so the other
        // direction can still finish.
        to.shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      asio::async_write(to, asio::buffer(buf.data(), n), [this, c, &from, &to, &buf](boost::system::error_code e, std::size_t) {
        if (!e) pump(c, from, to, buf);
      });
    });
  }

  std::uint16_t target_;
  std::function<bool()> hold_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::shared_ptr<conn>> held_, live_;
};

}  // namespace

// Stop while the login stream is being set up again (a 401 after the login
// sends it back to the web login on a new connection, whose TLS handshake
// never ends): no logout is written, and the stream is closed at once.
TEST_F(HttpConn, StopWhileTheLoginStreamIsBusySendsNoLogout) {
  // The web login is answered at once, so the 401 is the connection's first.
  start_device({.server = {.tls = true}, .auth = http_auth::none});
  // The fault applies once. The login has its session by then, and the 401 on the device
  // information sends the client back to the web login.
  dev_->set_fault("/API/Login/DeviceInfo/Get", {.status = 401, .times = 1});
  // The device counts the failed request before the client can react to it. The route probes and
  // the first login therefore pass through, and the new connection made after the 401 is held.
  relay front(dev_->port(), [this] { return dev_->count("/API/Login/DeviceInfo/Get") >= 1; });
  host_log log;
  const auto p = record(log, front.port());
  handle_ = KavroConnectionStartV1(&p);
  ASSERT_NE(handle_, nullptr);
  ASSERT_TRUE(log.wait([&] { return front.held() >= 1; }, 5000)) << "the web login never went out again";
  // The client is in the handshake once its ClientHello arrived.
  ASSERT_TRUE(log.wait([&] { return !front.held_state().first.empty(); }, 3000));
  KavroConnectionStop(&handle_);
  ASSERT_TRUE(log.wait([&] { return front.held_state().second; }, 2000)) << "the busy stream was not closed";
  const auto [got, closed] = front.held_state();
  // A TLS record starts with its type, and 0x16 is a handshake record. Application data, which a
  // logout would need, has another type.
  EXPECT_EQ(static_cast<unsigned char>(got[0]), 0x16) << "only the ClientHello";
  EXPECT_EQ(dev_->count("/API/Web/Logout"), 0u);
  EXPECT_EQ(dev_->logouts(), 0);
}

// The event-check bodies: the first one from the event-check text, each later
// one from the device's last answer, compared with canonical JSON.
TEST_F(HttpConn, EventCheckBodiesFollowTheAnswers) {
  // A step either pushes an answer and checks the request after it, or changes the event-check
  // text and expects nothing to be sent.
  struct Step {
    const char* answer;    // pushed answer; nullptr: set the text below through the export
    const char* set_text;
    std::string want_next;  // the body of the request that follows
  };
  struct Case {
    const char* why;
    const char* extra_json;
    std::string want_first;
    std::vector<Step> steps;
  };
  // An answer that is no JSON still reaches the host, and the next request repeats the previous
  // body. One without "data" gives a body of its own. In the last case the new text shows in the
  // body after the next answer, and text that is not JSON is accepted with 0 but leads back to the
  // default body.
  const Case cases[] = {
      {"no text",
       nullptr,
       data_file("event_check_first_no_text.json"),
       {{R"({"data":{"reader_id":7,"sequence":3,"lap_number":1}})", nullptr, data_file("event_check_next_default.json")},
        {"not json at all", nullptr, data_file("event_check_next_default.json")},
        {R"({"result":"success"})", nullptr, data_file("event_check_next_no_data.json")}}},
      {"text with an empty ext_data",
       R"({"ext_data":{}})",
       R"({"data":"{\"ext_data\":{}}","version":"1.0"})",
       {{R"({"data":{"reader_id":7,"sequence":3,"lap_number":1}})", nullptr, data_file("event_check_next_ext_left_out.json")}}},
      {"text set through the export",
       nullptr,
       data_file("event_check_first_no_text.json"),
       {{nullptr, R"({"ext_data":[1]})", ""},
        {R"({"data":{"reader_id":7,"sequence":3,"lap_number":1}})", nullptr, data_file("event_check_next_ext_list.json")},
        {nullptr, "no json", ""},
        {R"({"data":{"reader_id":7,"sequence":3,"lap_number":1}})", nullptr, data_file("event_check_next_default.json")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    start_device({.auth = http_auth::none});
    host_log log;
    auto p = record(log);
    p.extra_json = c.extra_json;
    handle_ = KavroConnectionStartV1(&p);
    ASSERT_NE(handle_, nullptr);
    ASSERT_TRUE(dev_->wait_for_event_checks(1, 5000));
    // The device counts event checks from the start of the connection, and the first one is
    // already waiting, so the count begins at 1. A pushed answer releases the waiting check and
    // the client sends another, hence one more of each per answer.
    std::size_t checks = 1, events = 0;
    for (const auto& s : c.steps) {
      if (s.answer == nullptr) {
        EXPECT_EQ(KavroSetEvenCheck(handle_, s.set_text), 0);
        // Setting the text sends nothing by itself, since the check already waiting keeps its old
        // body. Neither counter moves.
        continue;
      }
      dev_->push_event(s.answer);
      ++checks;
      ++events;
      ASSERT_TRUE(dev_->wait_for_event_checks(checks, 3000));
      // The next request and the host's callback are not ordered against each other, so both are
      // waited for before their contents are compared.
      ASSERT_TRUE(log.wait([&] { return log.events_held().size() >= events; }));
      EXPECT_EQ(log.events().back(), (std::pair<std::uint32_t, std::string>{65502, s.answer}));
      EXPECT_EQ(dev_->bodies("/API/Event/Check").back(), s.want_next) << "after " << s.answer;
    }
    EXPECT_EQ(dev_->bodies("/API/Event/Check").front(), c.want_first);
    KavroConnectionStop(&handle_);
  }
}

// An empty event-check answer ends the connection; nothing reaches the host's
// data callback.
TEST_F(HttpConn, EmptyEventCheckAnswerEndsTheConnection) {
  start_device({.auth = http_auth::none});
  host_log log;
  connect(log);
  ASSERT_TRUE(dev_->wait_for_event_checks(1, 5000));
  // The empty answer completes the waiting check, so the client sees a finished response with no
  // body rather than a lost connection.
  dev_->push_event("");
  ASSERT_TRUE(log.wait_code(3));
  EXPECT_EQ(log.all(), (codes{156, 157, 3}));
  EXPECT_TRUE(log.events().empty());
}

TEST(HttpConnExports, SetEvenCheckNeedsAnHttpSession) {
  EXPECT_EQ(KavroSetEvenCheck(nullptr, "{}"), -1);
  // A connection that was never started has no session to take the text. The null text is refused
  // on the same object, so neither call needs a device.
  kavro::device_connection conn;
  EXPECT_EQ(KavroSetEvenCheck(&conn, nullptr), -1);
  EXPECT_EQ(KavroSetEvenCheck(&conn, "{}"), -1) << "no session";
}

// The next-body builder on answers of every shape: a value of another type
// reads as absent, an answer that is no JSON object builds nothing.
TEST(EventCheckBodies, AnswersOfAnyShape) {
  struct Case {
    const char* answer;
    const char* text;
    std::optional<std::string> want;
  };
  // An empty text gives the default body, while a text whose "ext_data" is missing, null or an
  // empty container gives the one with it left out. A lap number of 99999999999 is above the
  // 32-bit maximum of 4294967295 and reads as absent. Unlike the connection, which repeats its
  // last body, the builder returns nullopt when the answer is no object or the text does not
  // parse.
  const Case cases[] = {
      {R"({"data":{"reader_id":7,"sequence":3,"lap_number":1}})", "", data_file("event_check_next_default.json")},
      {R"({"data":{"reader_id":7,"sequence":3,"lap_number":1}})", R"({"ext_data":{}})", data_file("event_check_next_ext_left_out.json")},
      {R"({"data":{"reader_id":7,"sequence":3,"lap_number":1}})", R"({"ext_data":[]})", data_file("event_check_next_ext_left_out.json")},
      {R"({"data":{"reader_id":7,"sequence":3,"lap_number":1}})", R"({"ext_data":null})", data_file("event_check_next_ext_left_out.json")},
      {R"({"data":{"reader_id":7,"sequence":3,"lap_number":1}})", R"([1])", data_file("event_check_next_ext_left_out.json")},
      {R"({"data":{"reader_id":7,"sequence":3,"lap_number":1}})", R"({"ext_data":[1]})", data_file("event_check_next_ext_list.json")},
      {R"({"data":{"reader_id":-2,"sequence":"3","lap_number":5.0}})",
       R"({"ext_data":{"z":null,"subscribe_type":[{"event":["motion","é"]}]}})", data_file("event_check_next_ext_object.json")},
      {R"({"data":[7,3,1]})", "", data_file("event_check_next_no_data.json")},
      {R"({"data":{"reader_id":true,"sequence":{},"lap_number":99999999999}})", "", data_file("event_check_next_no_data.json")},
      {R"({})", "", data_file("event_check_next_no_data.json")},
      {R"([{"data":{}}])", "", std::nullopt},
      {R"("text")", "", std::nullopt},
      {"", "", std::nullopt},
      {R"({"data":{}})", "not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + " / " + c.text);
    EXPECT_EQ(kavro::next_event_check_body(c.answer, c.text), c.want);
  }
  EXPECT_EQ(kavro::first_event_check_body(""), data_file("event_check_first_no_text.json"));
  EXPECT_EQ(kavro::first_event_check_body(R"({"ext_data":[1]})"), data_file("event_check_first_with_text.json"));
}

// The web login body: the record's OEM code, terminal text and register hash.
TEST(WebLoginBody, MembersFromTheRecord) {
  struct Case {
    const char* oem_text;
    std::uint32_t oem_type;
    const char* terminal;
    const char* uid;
    const char* want;
  };
  // Empty texts are left out, and with no member to write "data" is null rather than an empty
  // object. The OEM type depends on the OEM text: type 3 is dropped beside "default" but written
  // beside "ABC".
  const Case cases[] = {
      {"default", 0, "", "", "{\n\t\"data\" : null\n}"},
      {"default", 3, "pc-7", "", "{\n\t\"data\" : \n\t{\n\t\t\"remote_terminal_info\" : \"pc-7\"\n\t}\n}"},
      {"ABC", 3, "", "ff00", "{\n\t\"data\" : \n\t{\n\t\t\"oem_type\" : 3,\n\t\t\"register_uid\" : \"ff00\"\n\t}\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    kavro::device_login_record r;
    r.oem_text = c.oem_text;
    r.oem_type = c.oem_type;
    r.remote_terminal_info = c.terminal;
    r.register_hash = c.uid;
    EXPECT_EQ(kavro::web_login_body(r), c.want);
  }
}

// A real web server's Digest check: lighttpd protects the web login (and in
// one case the login range too, so that the 401 comes for another target
// than the request that answers it). Its static files answer the other stages.
TEST_F(HttpConn, DigestAnswerPassesLighttpd) {
  if (!std::filesystem::exists("/usr/sbin/lighttpd")) GTEST_SKIP() << "lighttpd is not installed (scripts/setup.sh)";
  struct Case {
    const char* why;
    bool protect_range;
  };
  const Case cases[] = {{"401 on the web login", false}, {"401 on the login range", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    kavro::test::scratch_dir dir;
    const auto www = dir / "www";
    // The directories follow the API paths, so lighttpd can answer most stages by serving plain
    // files under the same names.
    std::filesystem::create_directories(www / "API" / "Web");
    std::filesystem::create_directories(www / "API" / "Login" / "DeviceInfo");
    std::filesystem::create_directories(www / "API" / "Login" / "ChannelInfo");
    std::filesystem::create_directories(www / "API" / "Event");
    kavro::test::write_file(www / "API" / "Login" / "Range", R"({"data":{"http_api_version":"1.0"}})");
    kavro::test::write_file(www / "API" / "Login" / "DeviceInfo" / "Get", R"({"data":{"dev_type":16,"channel_num":1}})");
    kavro::test::write_file(www / "API" / "Login" / "ChannelInfo" / "Get",
                            R"({"data":{"channel_param":{"items":[{"channel":"CH1"}]}}})");
    kavro::test::write_file(www / "API" / "Login" / "Heartbeat", "{}");
    // The web login answers with the session; the event check holds its answer for a while.
    kavro::test::write_file(www / "API" / "Web" / "Login",
                            "#!/bin/sh\nprintf 'Content-Type: application/json\\r\\nSet-Cookie: sid=lt1; path=/\\r\\n"
                            "X-csrftoken: ltok\\r\\n\\r\\n{}'\n");
    kavro::test::write_file(www / "API" / "Event" / "Check", "#!/bin/sh\nsleep 2\nprintf 'Content-Type: application/json\\r\\n\\r\\n{\"data\":{}}'\n");
    // The two scripts are started directly, without a named interpreter, so they need the execute
    // permission.
    std::filesystem::permissions(www / "API" / "Web" / "Login", std::filesystem::perms::owner_all);
    std::filesystem::permissions(www / "API" / "Event" / "Check", std::filesystem::perms::owner_all);
    // Digest stores the MD5 of "user:realm:password" instead of the password. The realm has to be
    // the same here, in the user file and in the auth.require entries, or no answer would verify.
    const std::string ha1 = qx::md5_hex("admin:kavro-lt:secret");
    kavro::test::write_file(dir / "htdigest", "admin:kavro-lt:" + ha1 + "\n");

    std::uint16_t port = 0;
    {
      // Binding to port 0 finds a free port, and the acceptor closes at the end of the block so
      // that lighttpd can bind it. If something else takes the port in between, the server fails
      // to start and the test is skipped below.
      asio::io_context io;
      tcp::acceptor spare(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = spare.local_endpoint().port();
    }
    std::string protect = "\"/API/Web/Login\" => (\"method\" => \"digest\", \"realm\" => \"kavro-lt\", \"require\" => \"valid-user\")";
    if (c.protect_range)
      protect += ", \"/API/Login/Range\" => (\"method\" => \"digest\", \"realm\" => \"kavro-lt\", \"require\" => \"valid-user\")";
    // Just the web login and the event check run as scripts; other paths are static files. The
    // empty mimetype key gives files without an extension the JSON type.
    const std::string conf =
        "server.document-root = \"" + www.string() + "\"\n" + "server.bind = \"127.0.0.1\"\nserver.port = " +
        std::to_string(port) + "\n" + "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_cgi\")\n" +
        "mimetype.assign = (\"\" => \"application/json\")\n" + "auth.backend = \"htdigest\"\n" +
        "auth.backend.htdigest.userfile = \"" + (dir / "htdigest").string() + "\"\n" + "auth.require = (" + protect +
        ")\n" + "$HTTP[\"url\"] =~ \"^/API/(Web/Login|Event/Check)$\" { cgi.assign = (\"\" => \"\") }\n";
    kavro::test::write_file(dir / "lighttpd.conf", conf);
    // With -D lighttpd stays in the foreground, so the child process is the server itself and not
    // a launcher that exits.
    kavro::test::child_process server({"/usr/sbin/lighttpd", "-D", "-f", (dir / "lighttpd.conf").string()});
    bool up = false;
    // Tries to connect up to 200 times with 10 ms between attempts, about two seconds in total,
    // because a started process is not yet a listening one.
    for (int i = 0; i < 200 && !up; ++i) {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      up = !ec;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!server.started() || !up) GTEST_SKIP() << "lighttpd did not start on 127.0.0.1:" << port;

    host_log log;
    // The record is filled in by hand because record() reads its values from the test device, and
    // there is none in this test.
    KavroLoginParam p{};
    p.address = "127.0.0.1";
    p.port = port;
    p.user_name = "admin";
    p.password = "secret";
    p.user = reinterpret_cast<std::uintptr_t>(&log);
    p.status_callback_ex = on_status_ex;
    p.devinfo_callback = on_devinfo;
    p.protocol = 2;
    p.has_real_protocol = 1;
    p.auto_reconnect = 0;
    handle_ = KavroConnectionStartV1(&p);
    ASSERT_NE(handle_, nullptr);
    // Also ends on status 3, so a refused login fails at the next check without waiting out the
    // time limit.
    EXPECT_TRUE(log.wait([&] { return !log.devinfo.empty() || (!log.status.empty() && log.status.back() == 3); }));
    EXPECT_EQ(log.all(), (codes{156, 157})) << "lighttpd refused the Digest answer";
    KavroHttpDevInfo info{};
    ASSERT_EQ(KavroGetHttpDevInfo(handle_, &info, sizeof info), 1);
    EXPECT_STREQ(info.cookie, "sid=lt1; path=/");
    EXPECT_STREQ(info.csrf_token, "ltok");
    // The client stops while lighttpd is still running; the server and its directory go away at
    // the end of this pass.
    KavroConnectionStop(&handle_);
  }
}
