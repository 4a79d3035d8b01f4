// The stream-key fetch against the HTTP-API test device: the request it
// sends, each answer it must refuse, the owner's stop before and during the
// wait, and the debug message of a P2P-agent login.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "kavro.h"
#include "runtime/time_source.h"
#include "session/private_key.h"
#include "session/session.h"
#include "testdevice/http_api_device.h"

namespace {

using testdevice::http_api_device;
using testdevice::key_answer;

class KeyFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    kavro::set_time_speedup(10);
  }
  void TearDown() override {
    conn_.reset();
    dev_.reset();
    kavro::set_time_speedup(1);
    EXPECT_EQ(KavroRelease(), 0);
  }
  // A device, and a connection handle that holds its session as an HTTP-API
  // login leaves it. With `login_type` the handle first goes through a login
  // of that type, which is stopped again at once: only the type stays.
  void start(testdevice::http_api_device_config cfg, std::uint32_t login_type = 0) {
    dev_ = std::make_unique<http_api_device>(std::move(cfg));
    ASSERT_TRUE(dev_->ok());
    conn_ = std::make_unique<kavro::device_connection>();
    if (login_type != 0) {
      KavroLoginParam p{};
      p.address = "ABC123";
      p.login_type = login_type;
      p.auto_reconnect = 0;
      ASSERT_EQ(conn_->login(p, false), 1);
      conn_->logout(false);
    }
    const auto c = dev_->config();
    kavro::device_login_record r;
    r.connect_address = "127.0.0.1";
    r.connect_port = dev_->port();
    r.protocol = c.server.tls ? "https" : "http";
    r.cookie = c.cookie;
    r.csrf_token = c.csrf_token;
    r.enable_encryption = 1;
    conn_->set_login_state(1, r);
    fetcher_.connection = conn_.get();
    fetcher_.channel = 3;
  }
  struct outcome {
    std::int32_t result = -1;
    std::string id = "untouched", key = "untouched";
    std::uint8_t encryption = 0xEE;
    std::uint32_t login_type = 0xEEEE;
  };
  outcome fetch() {
    outcome o;
    o.result = kavro::fetch_private_key(fetcher_, o.id, o.key, o.encryption, o.login_type);
    return o;
  }

  std::unique_ptr<http_api_device> dev_;
  std::unique_ptr<kavro::device_connection> conn_;
  kavro::private_key_fetcher fetcher_;
};

}  // namespace

TEST_F(KeyFetch, AnswersOverHttpAndHttps) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    start({.server = {.tls = tls}});
    const auto o = fetch();
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.id, dev_->config().key_id);
    EXPECT_EQ(o.key, dev_->config().key_text);
    EXPECT_EQ(o.encryption, 1);
    EXPECT_EQ(o.login_type, 0u);
    ASSERT_EQ(dev_->bodies("/API/Web/Get_Private_Key"), (std::vector<std::string>{"{\"number\":1}"}));
    const auto requests = dev_->server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].field("Cookie"), dev_->config().cookie);
    EXPECT_EQ(requests[0].field("X-csrftoken"), dev_->config().csrf_token);
    EXPECT_TRUE(dev_->dbg_texts().empty());
  }
}

// Every answer that gives no key: the result is 0, never a throw or a hang.
TEST_F(KeyFetch, BadAnswersGiveNoKey) {
  struct Case {
    const char* why;
    key_answer answer;
    const char* id;  // what the outputs hold afterwards
    const char* key;
  };
  const Case cases[] = {
      {"401: no credentials to answer it", key_answer::unauthorized, "untouched", "untouched"},
      {"empty list", key_answer::empty_list, "", ""},
      {"empty key", key_answer::empty_key, "1", ""},
      {"not JSON", key_answer::not_json, "untouched", "untouched"},
      {"empty body", key_answer::empty_body, "untouched", "untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    start({.key = c.answer});
    const auto o = fetch();
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.id, c.id);
    EXPECT_EQ(o.key, c.key);
    EXPECT_EQ(o.encryption, 1) << "the connection's values are written whatever the answer";
  }
}

TEST(KeyAnswer, ValuesOfAnyType) {
  struct Case {
    const char* body;
    bool parsed;
    const char* id;
    const char* key;
  };
  const Case cases[] = {
      {R"({"id_keys":[{"id":"4","key":"ab"},{"id":"5","key":"cd"}]})", true, "4", "ab"},
      {R"({"id_keys":{"id":"4","key":"ab"}})", true, "", ""},
      {R"({"id_keys":[["4","ab"]]})", true, "", ""},
      {R"({"id_keys":[{"id":4,"key":{"k":1}}]})", true, "", ""},
      {R"([{"id_keys":[]}])", true, "", ""},
      {R"({"id_keys":[{"id":"4","key":"ab")", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string id, key;
    EXPECT_EQ(kavro::read_private_key_answer(c.body, id, key), c.parsed);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(key, c.key);
  }
}

TEST_F(KeyFetch, OwnerStoppedBeforeTheFetchAsksNothing) {
  start({});
  fetcher_.stop();
  const auto o = fetch();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.encryption, 0xEE) << "nothing was read";
  EXPECT_EQ(dev_->count("/API/Web/Get_Private_Key"), 0u);
}

// The owner stops while the device holds its answer: the wait ends at once,
// and an answer arriving afterwards changes nothing.
TEST_F(KeyFetch, OwnerStoppedDuringTheWait) {
  start({});
  dev_->set_fault("/API/Web/Get_Private_Key", {.status = 200, .body = R"({"id_keys":[{"id":"9","key":"ff"}]})",
                                               .delay_ms = 400});
  auto pending = std::async(std::launch::async, [this] { return fetch(); });
  ASSERT_TRUE(dev_->wait_for("/API/Web/Get_Private_Key", 1, 3000));
  const auto stopped_at = std::chrono::steady_clock::now();
  fetcher_.stop();
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::ready)
      << "the stop did not end the wait";
  const auto o = pending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::milliseconds(300));
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.id, "untouched");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the held answer goes out now
  EXPECT_EQ(fetch().result, 0) << "a stopped owner stays stopped";
}

// An answer that comes before the fetching thread begins to wait is not lost:
// many fetches in a row against a fast device all end with the key.
TEST_F(KeyFetch, FastAnswersAreNeverLost) {
  start({});
  for (int i = 0; i < 50; ++i) ASSERT_EQ(fetch().result, 1) << "fetch " << i;
}

// A connection reached through the maker's P2P agent (login type 24): the new
// connection sends the debug message first, naming the channel.
TEST_F(KeyFetch, P2PAgentLoginSendsTheDebugMessageFirst) {
  start({}, 24);
  const auto o = fetch();
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.login_type, 24u);
  const auto texts = dev_->dbg_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("preview_ch_3"), std::string::npos) << texts[0];
  const auto requests = dev_->server().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_FALSE(requests.back().prefix.empty()) << "the debug message precedes the request";
}
