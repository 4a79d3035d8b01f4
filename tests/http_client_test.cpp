// The HTTP API client against the test device's HTTP server: what goes on the
// wire, when connections are kept or replaced, the 401 retry, every time-out
// and stop, and the exported HTTP client's URL reading and result text.
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "HttpAPI/http_client.h"
#include "kavro.h"
#include "runtime/runtime.h"
#include "runtime/time_source.h"
#include "support/test_support.h"
#include "testdevice/http_server.h"

namespace {

using testdevice::http_request_seen;
using testdevice::http_response;
using testdevice::http_server;
using qx::http_err;

// Upper bound in real milliseconds for waits on another thread. A wait returns as soon as its
// condition holds, so only a failing test spends the full five seconds.
constexpr int kWaitMs = 5000;

// Every completion a client delivered.
struct outcome {
  // The defaults describe a completion that did not arrive: error 1 and status 0. A check such as
  // EXPECT_EQ(error, 0) on a missing entry therefore fails instead of passing on zeroed memory.
  int error = 1;
  int detail = 1;
  unsigned status = 0;
  std::string body;
};

// Completions are appended by whichever thread runs the callback and read by the test thread, so
// got_ is touched only under m_. The object has to outlive each post it was handed to, which is
// why the tests stop the client or wait for the answer before it leaves scope.
class completions {
 public:
  // The returned function holds a plain pointer to this object and no copy of it. It may be called
  // for several posts, and their results then line up in delivery order, which is what the index
  // in at() refers to.
  qx::http_post_callback callback() {
    return [this](const boost::system::error_code& e, const boost::system::error_code& d, const qx::http_response& r) {
      std::lock_guard<std::mutex> g(m_);
      // The response arrives by const reference, so its status and body are copied into an outcome
      // here and the test can read them after the callback has returned.
      got_.push_back({e.value(), d.value(), r.result_int(), r.body()});
      cv_.notify_all();
    };
  }
  // Succeeds once at least n completions have arrived, including those delivered before the call.
  // A false return means the time ran out. To prove that there were exactly n, a test also checks
  // the size of all().
  bool wait(std::size_t n, int ms = kWaitMs) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return got_.size() >= n; });
  }
  // Hands out a copy made under the lock, so a test can walk the list while a late completion is
  // still being appended.
  std::vector<outcome> all() {
    std::lock_guard<std::mutex> g(m_);
    return got_;
  }
  // An index past the end yields the default outcome instead of reading outside the vector, so a
  // missing completion shows up as a failed expectation and not as a crash.
  outcome at(std::size_t i) {
    std::lock_guard<std::mutex> g(m_);
    return i < got_.size() ? got_[i] : outcome{};
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<outcome> got_;
};

qx::http_post_request make_request(std::string target, bool https = false, std::string body = "{}") {
  qx::http_post_request r;
  r.target = std::move(target);
  r.body = std::move(body);
  r.https = https;
  return r;
}

// The client type is a parameter so that the GET client gets the same set-up as the POST client.
// Configuration happens before the pointer is returned: a client without set_params answers posts
// with app_stopped, as PostWhileNotRunningFailsAtOnce checks.
template <class Client = qx::http_post_client>
std::shared_ptr<Client> make_client(std::uint16_t port, const std::string& host = "127.0.0.1",
                                    const std::string& user = "", const std::string& password = "",
                                    std::uint8_t dbg = 0) {
  auto c = std::make_shared<Client>("test");
  qx::http_client_params p;
  p.host = host;
  p.port = port;
  p.user = user;
  p.password = password;
  p.send_p2p_dbg_msg = dbg;
  c->set_params(p);
  return c;
}

// The default body is eight bytes long. PollingTargetsWriteNoInfoLines relies on that length when
// it looks for "<8>" in the log, so changing the text here means changing it there too.
http_response ok(std::string body = "{\"ok\":1}") { return http_response{.body = std::move(body)}; }

// Polls for effects that have no completion to wait on, such as a log line or a closed socket seen
// by the server. The condition is tested before the clock, so one that already holds succeeds
// whatever the limit. The steady clock keeps the limit in real time when a test speeds up the
// library's clock.
bool eventually(const std::function<bool()>& f, int ms = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Looks for a part of a line, so whatever the logger puts before or after the text does not
// matter.
bool has_line(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// A listener whose accept queue is full: further SYNs are dropped and a
// connect hangs until its deadline.
class full_backlog {
 public:
  // On any failure the constructor returns with port_ still 0, which is how a test recognises that
  // the set-up did not work. The destructor copes with each partial state, because fd_ starts at
  // -1 and fillers_ starts empty.
  full_backlog() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address asks for port 0, so the kernel picks a free one. getsockname writes the chosen
    // port back into the same structure, and the filler connects below reuse it.
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // With a backlog of 0 a few connections are enough to fill the queue, since nobody calls
    // accept. The sockets are non-blocking because a connect to the full queue would otherwise
    // hang this constructor in the very way the tests want the client to hang.
    for (int i = 0; i < 4; ++i) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(s);
    }
    // The non-blocking connects return before their handshakes are done. The pause lets the
    // loopback handshakes settle, so the queue is full before a client tries its luck.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~full_backlog() {
    // The filler sockets have to stay open for the lifetime of the object, because they are what
    // occupies the queue.
    for (int s : fillers_) ::close(s);
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

class HttpClient : public ::testing::Test {
 protected:
  // The library is started and released around each test. A fatal failure here keeps the test body
  // from running, while TearDown still runs.
  void SetUp() override { ASSERT_EQ(KavroInit(), 1); }
  // The time scale and the log flags belong to the process and not to a client, so a test that
  // changed them would otherwise affect the next one. By the time this runs the locals of the test
  // body, clients and servers included, have been destroyed.
  void TearDown() override {
    kavro::set_time_speedup(1);
    kavro::test::reset_log_flags();
    EXPECT_EQ(KavroRelease(), 0);
  }
};

// ---------------------------------------------------------------------------
// Connections: kept, replaced, reopened
// ---------------------------------------------------------------------------

TEST_F(HttpClient, KeepAliveAnswersReuseOneConnection) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    http_server srv({.tls = tls}, [](const http_request_seen& r) { return ok("echo:" + r.body); });
    ASSERT_TRUE(srv.ok());
    auto client = make_client(srv.port());
    completions done;
    // sync_post returns only after its completion has run, so the results can be counted straight
    // after the loop without a wait. The number in each body ties an answer to its own request,
    // which would reveal answers mixed up on the shared connection.
    for (int i = 0; i < 3; ++i) {
      auto req = make_request("/API/x", tls, "{\"n\":" + std::to_string(i) + "}");
      client->sync_post(req, done.callback());
    }
    ASSERT_EQ(done.all().size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(done.at(i).error, 0);
      EXPECT_EQ(done.at(i).status, 200u);
      EXPECT_EQ(done.at(i).body, "echo:{\"n\":" + std::to_string(i) + "}");
    }
    // Three posts over one accepted connection prove the reuse. The count is taken before stop,
    // and each round of the outer loop has a server of its own, so the two schemes do not add up.
    EXPECT_EQ(srv.connections(), 1);
    client->stop("test", false);
  }
}

TEST_F(HttpClient, AnswersThatEndTheConnectionMakeTheNextPostReconnect) {
  struct Case {
    http_response answer;
    const char* why;
  };
  // The rows cover two kinds of ending: the server closes the connection or does not offer to keep
  // it, or it keeps it but the status is 404 or 500. In the second kind it is the client that does
  // not reuse the connection, although the protocol would allow it.
  const Case cases[] = {
      {{.body = "x", .close = true}, "Connection: close"},
      {{.body = "x", .http10 = true}, "HTTP/1.0 without keep-alive"},
      {{.status = 404, .body = "nope"}, "404 keep-alive"},
      {{.status = 500, .body = "boom"}, "500 keep-alive"},
      {{.close = true, .raw = "HTTP/1.1 200 OK\r\n\r\nuntil-eof"}, "body up to the end of the stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    http_server srv({}, [&](const http_request_seen&) { return c.answer; });
    ASSERT_TRUE(srv.ok());
    auto client = make_client(srv.port());
    completions done;
    // Two posts are needed, since the effect of the first answer shows only in how the second one
    // connects.
    for (int i = 0; i < 2; ++i) {
      auto req = make_request("/API/x");
      client->sync_post(req, done.callback());
    }
    ASSERT_EQ(done.all().size(), 2u);
    // Other statuses are answers too, with their body.
    EXPECT_EQ(done.at(1).error, 0);
    EXPECT_EQ(done.at(1).status, static_cast<unsigned>(c.answer.status));
    // The raw row carries its text inside the raw bytes and leaves the body member empty, so there
    // is nothing in the table to compare the delivered body with.
    if (c.answer.raw.empty()) {
      EXPECT_EQ(done.at(1).body, c.answer.body);
    }
    // One connection for each post. Compare the single connection for three 200 answers in
    // KeepAliveAnswersReuseOneConnection.
    EXPECT_EQ(srv.connections(), 2);
    client->stop("test", false);
  }
}

TEST_F(HttpClient, HttpsChangeReconnectsToTheCachedEndpoints) {
  kavro::set_time_speedup(50);  // the plain server leaves the ClientHello unanswered until the connect deadline
  // The "start post" and "stop post" lines are what this test reads back, so the status log is
  // switched on before the first post. TearDown resets the flag.
  kavro::gEnableHttpStatus = 1;
  kavro::test::debug_capture log;
  http_server srv({}, [](const http_request_seen&) { return ok(); });
  ASSERT_TRUE(srv.ok());
  // A name instead of an address gives the first post something to resolve, so the log can show
  // the resolve step being left out the second time.
  auto client = make_client(srv.port(), "localhost");
  completions done;
  auto plain = make_request("/API/plain", false);
  client->sync_post(plain, done.callback());
  ASSERT_EQ(done.at(0).error, 0);
  // The plain server cannot speak TLS: what matters is where the second post went.
  auto tls = make_request("/API/tls", true);
  client->sync_post(tls, done.callback());
  // The server takes the TCP connection but answers no ClientHello, so the post ends as a
  // handshake error. The five-second limit shrinks to 5 / 50 = 0.1 s on this time scale.
  EXPECT_EQ(done.at(1).error, static_cast<int>(http_err::handshake_err));
  EXPECT_TRUE(srv.wait_for_connections(2, kWaitMs));
  // The end of each line names the first step taken. The first post begins with async_resolve, and
  // the second goes directly to connect_socket because the host and port are unchanged and only
  // the scheme differs.
  EXPECT_TRUE(has_line(log.lines(), "start post(0):/API/plain, dbg_msg:empty, async_resolve"));
  EXPECT_TRUE(has_line(log.lines(), "start post(1):/API/tls, dbg_msg:empty, connect_socket"));
  EXPECT_TRUE(eventually([&] { return !srv.connection_open(1); }));  // the kept plain connection was closed
  client->stop("test", false);
}

TEST_F(HttpClient, NewHostOrPortForgetsTheResolvedEndpoints) {
  http_server a({}, [](const http_request_seen&) { return ok("a"); });
  ASSERT_TRUE(a.ok());
  http_server other_port({}, [](const http_request_seen&) { return ok("port"); });
  // This server shares the port of the first and differs only in its address, while other_port
  // differs only in its port. Each row below thus changes one half of the endpoint, and the body
  // tells which server answered.
  http_server other_host({.address = "127.0.0.2", .port = a.port()}, [](const http_request_seen&) { return ok("host"); });
  ASSERT_TRUE(other_port.ok());
  struct Case {
    const char* host;
    std::uint16_t port;
    const char* body;
  };
  const Case cases[] = {{"127.0.0.1", other_port.port(), "port"}, {"127.0.0.2", a.port(), "host"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (std::string(c.host) == "127.0.0.2" && !other_host.ok()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
    auto client = make_client(a.port());
    completions done;
    auto first = make_request("/API/x");
    client->sync_post(first, done.callback());
    ASSERT_EQ(done.at(0).body, "a");
    qx::http_client_params p;
    p.host = c.host;
    p.port = c.port;
    // The new parameters go to a client that has already resolved its old host and connected to
    // it. If either the old endpoints or the old connection were used again, the body would be
    // "a".
    client->set_params(p);
    auto second = make_request("/API/x");
    client->sync_post(second, done.callback());
    EXPECT_EQ(done.at(1).error, 0);
    EXPECT_EQ(done.at(1).body, c.body);
    client->stop("test", false);
  }
}

// ---------------------------------------------------------------------------
// Request bytes
// ---------------------------------------------------------------------------

std::vector<std::string> field_names(const http_request_seen& r) {
  std::vector<std::string> out;
  // A name is added for each occurrence, so comparing the result with an expected list checks
  // order, missing fields and duplicates in one step.
  for (const auto& [n, v] : r.fields) out.push_back(n);
  return out;
}

TEST_F(HttpClient, PostCarriesItsFieldsInOrderOnceEach) {
  http_server srv({}, [](const http_request_seen&) { return ok(); });
  ASSERT_TRUE(srv.ok());
  auto client = make_client(srv.port(), "127.0.0.1");
  client->cookie = "session=abc";
  client->csrf_token = "tok";
  client->burn_token = "burn";
  client->order_device_id = -7;
  completions done;
  // The second post goes through the same client, so a field that was added to the previous
  // request instead of being set afresh would show up twice in its list.
  for (int i = 0; i < 2; ++i) {
    auto req = make_request("/API/Web/x", false, "{\"a\":1}");
    client->sync_post(req, done.callback());
  }
  ASSERT_TRUE(srv.wait_for_requests(2, kWaitMs));
  // The order matters as well as the set of names, because the comparison below is between
  // vectors.
  const std::vector<std::string> expected = {"Host",   "User-Agent",  "Content-Length", "Content-Type",
                                             "Cookie", "X-csrftoken", "x-burn-token",  "x_order_device_id"};
  for (const auto& r : srv.requests()) {
    SCOPED_TRACE(r.index);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(field_names(r), expected);
    EXPECT_EQ(r.field("Host"), "127.0.0.1");  // no port, whatever the port
    EXPECT_EQ(r.field("User-Agent"), "Boost.Beast/266");
    // The body {"a":1} is seven characters long.
    EXPECT_EQ(r.field("Content-Length"), "7");
    EXPECT_EQ(r.field("Content-Type"), "application/json");
    EXPECT_EQ(r.field("Cookie"), "session=abc");
    EXPECT_EQ(r.field("x_order_device_id"), "-7");
    EXPECT_EQ(r.body, "{\"a\":1}");
  }
  client->stop("test", false);
}

TEST_F(HttpClient, GetSendsNoBodyAndNoLength) {
  http_server srv({}, [](const http_request_seen&) { return ok(); });
  ASSERT_TRUE(srv.ok());
  auto client = make_client<qx::http_get_client>(srv.port());
  completions done;
  // The request is given a body on purpose, so that the checks below can show the GET client
  // leaving it out.
  auto req = make_request("/API/get?x=1", false, "not sent");
  client->sync_post(req, done.callback());
  ASSERT_TRUE(srv.wait_for_requests(1, kWaitMs));
  const auto r = srv.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/API/get?x=1");
  EXPECT_EQ(r.count("Content-Length"), 0u);
  EXPECT_EQ(r.count("Transfer-Encoding"), 0u);
  EXPECT_EQ(r.field("Content-Type"), "application/json");
  EXPECT_TRUE(r.body.empty());
  // The last four bytes received are the blank line that ends the head, so nothing of the body
  // text follows it.
  EXPECT_EQ(r.raw.substr(r.raw.size() - 4), "\r\n\r\n");
  client->stop("test", false);
}

TEST_F(HttpClient, DebugMessageComesFirstOnEveryNewConnection) {
  const std::string text = "/API/x, dgb_msg:preview_ch_3";
  std::string frame = "QXP2PMSG";
  // The length includes the terminating zero. The text has 28 characters, so the value is 29.
  const std::uint32_t len = static_cast<std::uint32_t>(text.size() + 1);
  // The length is written least significant byte first, whatever the byte order of the machine.
  // For 29 the bytes are 1d 00 00 00, and the whole frame is 8 + 4 + 29 = 41 bytes.
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((len >> (8 * i)) & 0xff);
  frame += text;
  frame += '\0';
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    // A 401 with "close" makes the retry connect again: the message goes out again.
    http_server srv({.tls = tls}, [](const http_request_seen& r) {
      if (r.field("Authorization").empty())
        return http_response{.status = 401, .fields = {{"WWW-Authenticate", "Basic realm=\"x\""}}, .close = true};
      return ok();
    });
    ASSERT_TRUE(srv.ok());
    auto client = make_client(srv.port(), "127.0.0.1", "admin", "pw", 1);
    completions done;
    auto req = make_request("/API/x", tls);
    // Only this short name goes into the request. The client puts the target and ", dgb_msg:" in
    // front of it, as the expected frame shows. The message goes out because make_client was given
    // 1 as its last argument.
    std::strcpy(req.dbg_msg, "preview_ch_3");
    client->sync_post(req, done.callback());
    EXPECT_EQ(done.at(0).error, 0);
    EXPECT_EQ(done.at(0).status, 200u);
    ASSERT_TRUE(srv.wait_for_requests(2, kWaitMs));
    // Both the refused request and its retry must be preceded by the full frame. The two
    // connections counted below confirm that each of them was the first request on its own
    // connection.
    for (const auto& r : srv.requests()) EXPECT_EQ(r.prefix, frame);
    EXPECT_EQ(srv.connections(), 2);
    client->stop("test", false);
  }
}

// ---------------------------------------------------------------------------
// 401
// ---------------------------------------------------------------------------

TEST_F(HttpClient, UnauthorizedIsAnsweredOnceWithCredentials) {
  struct Case {
    std::string challenge;
    bool close;
    const char* scheme;
    const char* why;
  };
  // The scheme column is what the retry must begin with. A 401 without a challenge is answered
  // with Basic, and a Digest challenge is answered with Digest whether or not it offers qop, names
  // SHA-256 or says stale=true.
  const Case cases[] = {
      {"Basic realm=\"dev\"", false, "Basic ", "Basic"},
      {"", false, "Basic ", "no challenge"},
      {"Digest realm=\"dev\", nonce=\"n1\", qop=\"auth\"", false, "Digest ", "Digest MD5 qop"},
      {"Digest realm=\"dev\", nonce=\"n1\", qop=\"auth\", algorithm=SHA-256", false, "Digest ", "Digest SHA-256"},
      {"Digest realm=\"dev\", nonce=\"n1\"", false, "Digest ", "Digest without qop"},
      {"Digest realm=\"dev\", nonce=\"n1\", qop=\"auth\", stale=true", false, "Digest ", "stale=true"},
      {"Digest realm=\"dev\", nonce=\"n1\", qop=\"auth\"", true, "Digest ", "401 with close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    http_server srv({}, [&](const http_request_seen& r) {
      if (r.field("Authorization").empty()) {
        http_response a{.status = 401, .body = "denied", .close = c.close};
        // An empty challenge leaves the field out altogether, which is different from sending it
        // with an empty value.
        if (!c.challenge.empty()) a.fields.push_back({"WWW-Authenticate", c.challenge});
        return a;
      }
      return ok("in");
    });
    ASSERT_TRUE(srv.ok());
    auto client = make_client(srv.port(), "127.0.0.1", "admin", "pw");
    completions done;
    auto req = make_request("/API/secret");
    client->sync_post(req, done.callback());
    ASSERT_EQ(done.all().size(), 1u);  // the 401 itself is never delivered
    EXPECT_EQ(done.at(0).error, 0);
    EXPECT_EQ(done.at(0).body, "in");
    const auto seen = srv.requests();
    ASSERT_EQ(seen.size(), 2u);
    const std::string auth = seen[1].field("Authorization");
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(auth.rfind(c.scheme, 0), 0u) << auth;
    // A Basic value depends on nothing but the user and password, so it can be compared whole. A
    // Digest value contains a computed response, and with qop also a nonce chosen by the client,
    // so only the parts known beforehand are looked for.
    if (std::string(c.scheme) == "Basic ") {
      EXPECT_EQ(auth, "Basic YWRtaW46cHc=");
    }
    if (std::string(c.scheme) == "Digest ") {
      EXPECT_NE(auth.find("username=\"admin\""), std::string::npos);
      EXPECT_NE(auth.find("nonce=\"n1\""), std::string::npos);
      EXPECT_NE(auth.find("uri=\"/API/secret\""), std::string::npos);
    }
    EXPECT_EQ(seen[1].count("Content-Length"), 1u);
    // The retry stays on the connection that brought the 401 unless that answer closed it, in
    // which case it needs a second one.
    EXPECT_EQ(srv.connections(), c.close ? 2 : 1);
    client->stop("test", false);
  }
}

TEST_F(HttpClient, UnanswerableUnauthorizedFailsWithAuthError) {
  struct Case {
    const char* user;
    const char* password;
    std::string challenge;
    // Number of requests the server should see. It is 2 where the credentials were sent once and
    // refused again, and 1 where the client can tell from the first 401 that no retry is possible.
    std::size_t requests;
    const char* why;
  };
  const Case cases[] = {
      {"admin", "wrong", "Basic realm=\"dev\"", 2, "second 401"},
      {"", "pw", "Basic realm=\"dev\"", 1, "no user"},
      {"admin", "", "Basic realm=\"dev\"", 1, "no password"},
      {"admin", "pw", "Digest realm=\"dev\", nonce=\"n\", stale=\"false\"", 1, "stale=false"},
      {"admin", "pw", "Digest realm=\"dev\", nonce=\"n\", qop=\"auth-int\"", 1, "no qop we can answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The server refuses whatever it receives, so a client that kept retrying would show up in the
    // request count.
    http_server srv({}, [&](const http_request_seen&) {
      return http_response{.status = 401, .fields = {{"WWW-Authenticate", c.challenge}}, .body = "denied"};
    });
    ASSERT_TRUE(srv.ok());
    auto client = make_client(srv.port(), "127.0.0.1", c.user, c.password);
    completions done;
    auto req = make_request("/API/secret");
    client->sync_post(req, done.callback());
    ASSERT_EQ(done.all().size(), 1u);
    EXPECT_EQ(done.at(0).error, static_cast<int>(http_err::generate_auth_err));
    // No system or network error lies behind this failure, so the detail stays 0, unlike the
    // time-outs and connect errors tested below.
    EXPECT_EQ(done.at(0).detail, 0);
    EXPECT_EQ(done.at(0).status, 200u);  // the client's empty response, not the 401
    EXPECT_TRUE(done.at(0).body.empty());
    EXPECT_EQ(srv.requests().size(), c.requests);
    client->stop("test", false);
  }
}

TEST_F(HttpClient, LaterUnauthorizedOnAKeptConnectionGetsItsOwnRetry) {
  // The device forgets the first login: the second request meets a new nonce.
  http_server srv({}, [](const http_request_seen& r) {
    // Requests are numbered from 1. The first post uses numbers 1 and 2, a refusal and its retry,
    // and the second uses 3 and 4. From number 3 on only the new nonce is accepted, as if the
    // device had dropped the login.
    const std::string nonce = r.index <= 2 ? "first" : "second";
    if (r.field("Authorization").find("nonce=\"" + nonce + "\"") == std::string::npos)
      return http_response{.status = 401,
                           .fields = {{"WWW-Authenticate", "Digest realm=\"dev\", nonce=\"" + nonce + "\", qop=\"auth\""}}};
    return ok("in:" + nonce);
  });
  ASSERT_TRUE(srv.ok());
  auto client = make_client(srv.port(), "127.0.0.1", "admin", "pw");
  completions done;
  for (int i = 0; i < 2; ++i) {
    auto req = make_request("/API/x");
    client->sync_post(req, done.callback());
  }
  EXPECT_EQ(done.at(0).body, "in:first");
  EXPECT_EQ(done.at(1).error, 0);
  EXPECT_EQ(done.at(1).body, "in:second");
  const auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].count("Authorization"), 0u);  // a new request starts without the old value
  EXPECT_NE(seen[3].field("Authorization").find("nonce=\"second\""), std::string::npos);
  // Four requests on one connection. The limit of one retry therefore counts for each post and not
  // for the connection, or the second post would have failed.
  EXPECT_EQ(srv.connections(), 1);
  client->stop("test", false);
}

// ---------------------------------------------------------------------------
// Time-outs and limits
// ---------------------------------------------------------------------------

TEST_F(HttpClient, EachStepFailsWithItsOwnTimeoutCode) {
  constexpr double kSpeedup = 50;
  // The limits of 5 s and 15 s run out after 0.1 s and 0.3 s of real time, which keeps four
  // time-outs short enough for a test.
  kavro::set_time_speedup(kSpeedup);
  full_backlog backlog;
  // Port 0 means that full_backlog could not be set up, and the connect row would then fail for a
  // different reason.
  ASSERT_NE(backlog.port(), 0);
  http_server handshake_stall({.tls = true, .stall_mode = testdevice::http_server_options::stall::in_handshake},
                              [](const http_request_seen&) { return ok(); });
  http_server read_stall({}, [](const http_request_seen&) { return http_response{.no_answer = true}; });
  http_server write_stall({.stall_mode = testdevice::http_server_options::stall::after_accept},
                          [](const http_request_seen&) { return ok(); });
  ASSERT_TRUE(handshake_stall.ok() && read_stall.ok() && write_stall.ok());
  struct Case {
    std::uint16_t port;
    bool https;
    std::size_t body_size;
    http_err expected;
    int timeout_s;  // the one that runs out
    const char* why;
  };
  // Each row lets the steps before the tested one succeed and then leaves that step without an
  // answer, so the error code names the step and not merely the fact that time ran out.
  const Case cases[] = {
      {backlog.port(), false, 2, http_err::connect_timeout, 5, "connect"},
      {handshake_stall.port(), true, 2, http_err::handshake_err, 5, "handshake"},
      // Far more than the loopback socket buffers hold, to a peer that never reads.
      {write_stall.port(), false, 32u << 20, http_err::write_timeout, 15, "write"},
      {read_stall.port(), false, 2, http_err::read_timeout, 15, "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto client = make_client(c.port);
    completions done;
    auto req = make_request("/API/x", c.https, std::string(c.body_size, 'b'));
    const auto t0 = std::chrono::steady_clock::now();
    client->async_post(req, done.callback());
    ASSERT_TRUE(done.wait(1, 10000));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(done.at(0).error, static_cast<int>(c.expected));
    EXPECT_NE(done.at(0).detail, 0);
    // The lower bound proves that the limit ran out and that the step did not simply fail at once:
    // 0.8 * 5 / 50 = 0.08 s for the short limit and 0.8 * 15 / 50 = 0.24 s for the long one. The
    // factor 0.8 leaves room for inexact timing.
    EXPECT_GE(elapsed, 0.8 * c.timeout_s / kSpeedup);
    // Well above the scaled limits, yet below the unscaled five seconds, so a timer that ignored
    // the time scale would be noticed.
    EXPECT_LT(elapsed, 3.0);
    client->stop("test", false);
    // Stopping after the time-out has been delivered must not add an app_stopped completion for
    // the same post.
    EXPECT_EQ(done.all().size(), 1u);
  }
}

TEST_F(HttpClient, OversizedOrBrokenAnswersAreReadErrors) {
  struct Case {
    http_response answer;
    const char* why;
  };
  // Both size limits are crossed on purpose: 9 * 1024 = 9216 bytes of padding against a head limit
  // of 8192, and a body of 8388609 bytes against 8388608. The other rows break off early or cannot
  // be parsed, and all of them end in the same error code.
  const Case cases[] = {
      {{.head_padding = 9 * 1024}, "head over 8 KiB"},
      {{.body = std::string(8 * 1024 * 1024 + 1, 'x')}, "body over 8 MiB"},
      {{.close = true, .raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort"}, "cut short"},
      {{.close = true, .raw = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"}, "two lengths"},
      {{.close = true, .raw = "NOT HTTP AT ALL\r\n\r\n"}, "garbage status line"},
      {{.drop = true}, "closed without an answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    http_server srv({}, [&](const http_request_seen&) { return c.answer; });
    ASSERT_TRUE(srv.ok());
    auto client = make_client(srv.port());
    completions done;
    auto req = make_request("/API/x");
    client->sync_post(req, done.callback());
    ASSERT_EQ(done.all().size(), 1u);
    EXPECT_EQ(done.at(0).error, static_cast<int>(http_err::read_err));
    // Exactly 8 MiB is still an answer.
    client->stop("test", false);
  }
  // The counterpart of the row that is one byte too long: 8388608 bytes pass. Together the two pin
  // down the limit exactly.
  http_server at_limit({}, [](const http_request_seen&) { return ok(std::string(8 * 1024 * 1024, 'y')); });
  auto client = make_client(at_limit.port());
  completions done;
  auto req = make_request("/API/x");
  client->sync_post(req, done.callback());
  EXPECT_EQ(done.at(0).error, 0);
  EXPECT_EQ(done.at(0).body.size(), 8u * 1024 * 1024);
  client->stop("test", false);
}

TEST_F(HttpClient, FailuresOfTheClientsOwnSteps) {
  struct Case {
    std::string host;
    std::uint16_t port;
    http_err expected;
    const char* why;
  };
  // A port that nobody listens on: bound, then closed again.
  http_server gone({}, [](const http_request_seen&) { return ok(); });
  const std::uint16_t closed_port = gone.port();
  // The port number was read before the stop. Once the listener is gone, a connect to that port on
  // the loopback is refused at once instead of timing out.
  gone.stop();
  // Names under .invalid are reserved and do not resolve, so the first row fails before its port
  // matters.
  const Case cases[] = {
      {"no-such-host.invalid", 80, http_err::resolve_err, "resolution"},
      {"127.0.0.1", closed_port, http_err::connect_err, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto client = make_client(c.port, c.host);
    completions done;
    auto req = make_request("/API/x");
    client->sync_post(req, done.callback());
    ASSERT_EQ(done.all().size(), 1u);
    EXPECT_EQ(done.at(0).error, static_cast<int>(c.expected));
    // The detail carries the underlying resolver or socket error, while the error itself names the
    // step that failed.
    EXPECT_NE(done.at(0).detail, 0);
    client->stop("test", false);
  }
}

// ---------------------------------------------------------------------------
// Stop, replaced posts and waiting threads
// ---------------------------------------------------------------------------

TEST_F(HttpClient, StopAtEachStageGivesOneAppStopped) {
  kavro::gEnableHttpStatus = 1;
  full_backlog backlog;
  http_server handshake_stall({.tls = true, .stall_mode = testdevice::http_server_options::stall::in_handshake},
                              [](const http_request_seen&) { return ok(); });
  http_server read_stall({}, [](const http_request_seen&) { return http_response{.no_answer = true}; });
  ASSERT_TRUE(handshake_stall.ok() && read_stall.ok());
  struct Case {
    std::string host;
    std::uint16_t port;
    bool https;
    // Called after the post has started, to hold the test back until the client has got as far as
    // the step that is to be interrupted.
    std::function<bool()> reached;
    const char* why;
  };
  const Case cases[] = {
      // Should the name resolve before the stop, the post meets the full backlog instead.
      {"localhost", backlog.port(), false, [] { return true; }, "resolving"},
      {"127.0.0.1", backlog.port(), false, [] {
         // A connect to a full queue gives the listener's side nothing to observe, so a short
         // pause stands in for a signal. The time scale is left alone in this test, so the connect
         // limit of five seconds is far away.
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         return true;
       }, "connecting"},
      {"127.0.0.1", handshake_stall.port(), true, [&] { return handshake_stall.wait_for_connections(1, kWaitMs); },
       "handshake"},
      {"127.0.0.1", read_stall.port(), false, [&] { return read_stall.wait_for_requests(1, kWaitMs); }, "reading"},
  };
  // The second argument of stop decides whether the pending post still gets its completion. With
  // true the callback is not called at all.
  for (bool drop : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (drop ? ", dropped" : ""));
      kavro::test::debug_capture log;
      auto client = make_client(c.port, c.host);
      completions done;
      auto req = make_request("/API/x", c.https);
      client->async_post(req, done.callback());
      ASSERT_TRUE(c.reached());
      client->stop("test", drop);
      // The stop has run on the io thread when it returns.
      const auto got = done.all();
      ASSERT_EQ(got.size(), drop ? 0u : 1u);
      if (!drop) {
        EXPECT_EQ(got[0].error, static_cast<int>(http_err::app_stopped));
        EXPECT_EQ(got[0].detail, 0);
        EXPECT_EQ(got[0].status, 200u);
        EXPECT_TRUE(got[0].body.empty());
      }
      // The line is written in both modes. Only the digit at the end tells whether the completion
      // went to the application.
      EXPECT_TRUE(has_line(log.lines(), std::string("stop post:null, callback fail:app_stopped===<0-Success>, send_to_app:") +
                                            (drop ? "0" : "1")));
      // Whatever the cancelled step does afterwards, it delivers nothing more.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Handlers of the cancelled step may still run after the stop. The count must not move,
      // neither to a second completion nor, in the dropped case, to a first one.
      EXPECT_EQ(done.all().size(), drop ? 0u : 1u);
    }
  }
}

TEST_F(HttpClient, PostWhileNotRunningFailsAtOnce) {
  kavro::gEnableHttpStatus = 1;
  kavro::test::debug_capture log;
  // No parameters are set, so the client has neither a host nor a running state. The post must be
  // answered without any attempt to connect.
  auto client = std::make_shared<qx::http_post_client>("never configured");
  completions done;
  auto req = make_request("/API/x");
  client->sync_post(req, done.callback());
  ASSERT_EQ(done.all().size(), 1u);
  EXPECT_EQ(done.at(0).error, static_cast<int>(http_err::app_stopped));
  EXPECT_EQ(done.at(0).status, 200u);
  EXPECT_TRUE(has_line(log.lines(), "start post(0):/API/x, dbg_msg:empty, result:closed because app stopped"));
  // A stopped client answers a post the same way; stop after the answer calls nothing.
  http_server srv({}, [](const http_request_seen&) { return ok(); });
  auto second = make_client(srv.port());
  second->stop("test", false);
  auto again = make_request("/API/x");
  second->sync_post(again, done.callback());
  ASSERT_EQ(done.all().size(), 2u);
  EXPECT_EQ(done.at(1).error, static_cast<int>(http_err::app_stopped));
  // The post has been answered already, so a second stop finds nothing pending, and the count
  // stays at two.
  second->stop("test", false);
  EXPECT_EQ(done.all().size(), 2u);
  client->stop("test", false);
}

TEST_F(HttpClient, WaitingThreadIsAlwaysReleased) {
  http_server srv({}, [](const http_request_seen& r) {
    if (r.body == "hang") return http_response{.no_answer = true};
    return ok("second");
  });
  ASSERT_TRUE(srv.ok());
  struct Case {
    bool replace;  // else: stop dropping the completion
    const char* why;
  };
  for (const auto& c : {Case{true, "replaced by another post"}, Case{false, "stop drops the completion"}}) {
    SCOPED_TRACE(c.why);
    auto client = make_client(srv.port());
    completions first, second;
    // sync_post blocks until its post is finished, and the server does not answer "hang", so the
    // call needs a thread of its own while this one replaces or stops the post.
    auto waiting = std::async(std::launch::async, [&] {
      auto req = make_request("/API/x", false, "hang");
      client->sync_post(req, first.callback());
    });
    const std::size_t before = srv.requests().size();
    ASSERT_TRUE(srv.wait_for_requests(before + 1, kWaitMs));
    if (c.replace) {
      auto req = make_request("/API/x", false, "go");
      // Starting a post while another is pending ends the pending one with operation_fail, which
      // also releases the thread that waits for it.
      client->async_post(req, second.callback());
    } else {
      // The callback is not called in this case, so the release of the waiting thread cannot
      // depend on it.
      client->stop("test", true);
    }
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    if (c.replace) {
      ASSERT_EQ(first.all().size(), 1u);
      EXPECT_EQ(first.at(0).error, static_cast<int>(http_err::operation_fail));
      // The busy connection is not reused: the new post gets its own.
      ASSERT_TRUE(second.wait(1));
      EXPECT_EQ(second.at(0).error, 0);
      EXPECT_EQ(second.at(0).body, "second");
    } else {
      EXPECT_TRUE(first.all().empty());
    }
    client->stop("test", false);
  }
}

TEST_F(HttpClient, PostedWorkKeepsTheClientAlive) {
  // The owner lets go right after posting; the answer closes the connection,
  // so nothing holds the client once the completion has run.
  http_server srv({}, [](const http_request_seen&) { return http_response{.body = "late", .close = true}; });
  ASSERT_TRUE(srv.ok());
  // Declared outside the inner block because the callback points at it and runs after the client
  // pointer there has gone.
  completions done;
  {
    auto client = make_client(srv.port());
    auto req = make_request("/API/x");
    // The local pointer disappears right after this call. The pending operation has to hold its
    // own reference, or the client would be destroyed before the answer came in.
    client->async_post(req, done.callback());
  }
  ASSERT_TRUE(done.wait(1));
  EXPECT_EQ(done.at(0).error, 0);
  EXPECT_EQ(done.at(0).body, "late");
}

TEST_F(HttpClient, PollingTargetsWriteNoInfoLines) {
  kavro::gEnableHttpStatus = 1;
  http_server srv({}, [](const http_request_seen&) { return ok(); });
  ASSERT_TRUE(srv.ok());
  auto client = make_client(srv.port());
  // The capture begins after the client has been set up, so only lines written from the posts
  // onward are examined.
  kavro::test::debug_capture log;
  completions done;
  for (const char* target : {"/API/Event/Check", "/API/AI/processAlarm/Get"}) {
    auto req = make_request(target);
    client->sync_post(req, done.callback());
  }
  EXPECT_EQ(done.all().size(), 2u);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("[info]"), std::string::npos) << line;
  // A target outside the two polling ones shows that the log is really on. Without this check, the
  // absence of info lines above could also mean that logging was off.
  auto other = make_request("/API/Other");
  client->sync_post(other, done.callback());
  // The line follows the completion that released the waiter.
  EXPECT_TRUE(eventually([&] { return has_line(log.lines(), "stop post:/API/Other, callback data:200===<8>, send_to_app:1"); }));
  client->stop("test", false);
}

// ---------------------------------------------------------------------------
// The exported HTTP client
// ---------------------------------------------------------------------------

// The oracle's account of each URL, with the request rules applied to it: the
// scheme decides TLS and the default port, an empty path is sent as "/", and
// a non-empty query follows a "?".
TEST(HttpClientUrl, DerivationMatchesTheOracle) {
  // A row holds seven cells separated by tabs: the URL, the verdict, then scheme, host, port, path
  // and query. The last five are used only when the verdict is not "refused".
  std::ifstream in(std::string(KAVRO_SOURCE_DIR) + "/tests/data/url_cases.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    // Empty cells at the end of a row may be missing after the split, so the row is filled up to
    // seven cells below. Otherwise f[6] could read past the end for a URL without a query.
    std::string cell;
    while (std::getline(ss, cell, '\t')) f.push_back(cell);
    while (f.size() < 7) f.emplace_back();
    SCOPED_TRACE(f[0]);
    ++rows;
    const auto got = qx::derive_url_request(f[0]);
    if (f[1] == "refused") {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    std::string scheme = f[2];
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool https = scheme == "https";
    EXPECT_EQ(got->https, https);
    EXPECT_EQ(got->host, f[3]);
    EXPECT_EQ(got->port, f[4].empty() ? (https ? 443 : 80) : std::stoi(f[4]));
    // An empty path with the query a=1 becomes "/?a=1", and an empty query adds no question mark.
    EXPECT_EQ(got->target, (f[5].empty() ? "/" : f[5]) + (f[6].empty() ? "" : "?" + f[6]));
  }
  // A file without rows would otherwise pass, since none of the checks in the loop would have run.
  EXPECT_GT(rows, 0);
}

// What the exported client's callback saw, filled in under m and announced through cv. The calls
// counter lets a test tell one delivery from none or two. Its address travels through the record
// as user, so it must stay alive until the handle has been stopped.
struct host_result {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  std::string json;
  void* user = nullptr;
  void* handle = nullptr;
  bool zero_tail = false;
};

void on_http_result(const KavroHttpClientResult* r, void* handle) {
  auto* h = static_cast<host_result*>(r->user);
  std::lock_guard<std::mutex> g(h->m);
  ++h->calls;
  // Copies the text, so the test does not depend on the result record after the callback has
  // returned.
  h->json = r->json;
  h->user = r->user;
  h->handle = handle;
  // The reserved bytes must reach the host as zeros, so each of them is looked at here while the
  // record is still at hand.
  h->zero_tail = std::all_of(std::begin(r->reserved), std::end(r->reserved), [](std::uint8_t b) { return b == 0; });
  h->cv.notify_all();
}

bool wait_result(host_result& h, int ms = kWaitMs) {
  std::unique_lock<std::mutex> lock(h.m);
  return h.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return h.calls > 0; });
}

Json::Value parse(const std::string& text) {
  Json::Value v;
  std::string errs;
  std::istringstream in(text);
  Json::CharReaderBuilder b;
  // A non-fatal check, because the fatal kind cannot be used in a function that returns a value.
  // On broken text the failure is recorded with the text itself, and the test goes on with
  // whatever was parsed.
  EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errs)) << text;
  return v;
}

// The record points at the caller's text, as a host's would.
KavroHttpClientParam record(const char* url, host_result& h, std::uint8_t method = 0) {
  // The braces set all members to zero, so credentials, cookie, body and the rest count as not
  // given until a test fills them in.
  KavroHttpClientParam p{};
  p.url = url;
  p.method = method;
  p.callback = on_http_result;
  p.user = &h;
  return p;
}

TEST_F(HttpClient, ExportedResultTextMemberByMember) {
  struct Case {
    http_response answer;
    const char* status;
    unsigned code;
    const char* body;
    const char* token;  // nullptr: neither "token" nor "cookie"
    const char* why;
  };
  // Only a 200 with a body is "success", and an empty 200 gives "unknown error". The 204 and 404
  // rows give "fail", and their body is left out. The token and the cookie appear together or not
  // at all, and the row "x-CSRFtoken" shows that the field name is matched without regard to case.
  const Case cases[] = {
      {{.body = "{\"a\":1}"}, "success", 200, "{\"a\":1}", nullptr, "200 with body"},
      {{.body = ""}, "unknown error", 200, "", nullptr, "200 empty"},
      {{.status = 204}, "fail", 204, "", nullptr, "204"},
      {{.status = 404, .body = "not here"}, "fail", 404, "", nullptr, "404 body not passed on"},
      {{.fields = {{"x-CSRFtoken", "t1"}, {"Set-Cookie", "sid=9"}}, .body = "b"}, "success", 200, "b", "t1",
       "token and cookie"},
      {{.fields = {{"X-csrftoken", "t1"}}, .body = "b"}, "success", 200, "b", nullptr, "token without cookie"},
      {{.fields = {{"Set-Cookie", "sid=9"}}, .body = "b"}, "success", 200, "b", nullptr, "cookie without token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    http_server srv({}, [&](const http_request_seen&) { return c.answer; });
    ASSERT_TRUE(srv.ok());
    host_result h;
    const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/API/x";
    auto p = record(url.c_str(), h);
    void* handle = KavroStartHttpClient(&p);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(wait_result(h));
    EXPECT_EQ(h.handle, handle);
    EXPECT_EQ(h.user, &h);
    EXPECT_TRUE(h.zero_tail);
    const auto v = parse(h.json);
    EXPECT_EQ(v["status"].asString(), c.status);
    EXPECT_TRUE(v["http_code"].isUInt());
    EXPECT_EQ(v["http_code"].asUInt(), c.code);
    EXPECT_EQ(v["http_body"].asString(), c.body);
    EXPECT_EQ(v.isMember("token"), c.token != nullptr);
    EXPECT_EQ(v.isMember("cookie"), c.token != nullptr);
    if (c.token) {
      EXPECT_EQ(v["token"].asString(), c.token);
      EXPECT_EQ(v["cookie"].asString(), "sid=9");
    }
    // Status, http_code and http_body make three members, and token and cookie raise the count to
    // five. The count also catches a member that nobody asked for.
    EXPECT_EQ(v.size(), c.token ? 5u : 3u);
    KavroStopHttpClient(&handle);
    EXPECT_EQ(handle, nullptr);
    // Stopping after the result has been delivered must not call the callback again.
    EXPECT_EQ(h.calls, 1);
  }
}

TEST_F(HttpClient, ExportedFailureCarriesTheStepText) {
  kavro::set_time_speedup(50);
  http_server srv({}, [](const http_request_seen&) { return http_response{.no_answer = true}; });
  ASSERT_TRUE(srv.ok());
  host_result h;
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/API/x";
  auto p = record(url.c_str(), h);
  p.request_timeout_s = 0;  // 15 s, a fraction of a second on this time scale
  const auto t0 = std::chrono::steady_clock::now();
  void* handle = KavroStartHttpClient(&p);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(wait_result(h));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The lower bound is 0.8 * 15 / 50 = 0.24 s, which shows that a time-out of 0 in the record
  // selects the default and does not expire at once.
  EXPECT_GE(elapsed, 0.8 * 15 / 50);
  const auto v = parse(h.json);
  EXPECT_EQ(v["status"].asString(), "read_timeout");
  // The code is 0 here because no answer came in, whereas the internal client's completion carries
  // a placeholder response with status 200.
  EXPECT_EQ(v["http_code"].asUInt(), 0u);
  EXPECT_EQ(v["http_body"].asString(), "");
  EXPECT_EQ(v.size(), 3u);
  KavroStopHttpClient(&handle);
}

TEST_F(HttpClient, ExportedStartRefusesBadRecords) {
  host_result h;
  EXPECT_EQ(KavroStartHttpClient(nullptr), nullptr);
  // The refusals cover another scheme, a missing scheme, a missing authority and a port above
  // 65535. Each must be found before a request starts, because the return value is the only
  // report.
  for (const char* url : {"ftp://127.0.0.1/x", "/relative", "not a url", "http:/no-authority", "http://h:70000/"}) {
    SCOPED_TRACE(url);
    auto p = record(url, h);
    EXPECT_EQ(KavroStartHttpClient(&p), nullptr);
  }
  // The record is complete first and then loses one pointer, so that the missing pointer is the
  // only possible reason for the refusal.
  auto no_url = record("http://127.0.0.1/", h);
  no_url.url = nullptr;
  EXPECT_EQ(KavroStartHttpClient(&no_url), nullptr);
  auto no_callback = record("http://127.0.0.1/", h);
  no_callback.callback = nullptr;
  EXPECT_EQ(KavroStartHttpClient(&no_callback), nullptr);
  void* null_handle = nullptr;
  // Stopping a null handle, or passing no handle at all, must simply return.
  KavroStopHttpClient(&null_handle);
  KavroStopHttpClient(nullptr);
  EXPECT_EQ(h.calls, 0);
}

TEST_F(HttpClient, ExportedRequestFollowsTheRecord) {
  // Without an Authorization field the server answers 401, so a row succeeds only if the client
  // used the credentials from its record.
  http_server srv({}, [](const http_request_seen& r) {
    if (!r.field("Authorization").empty()) return ok("in");
    return http_response{.status = 401, .fields = {{"WWW-Authenticate", "Basic realm=\"x\""}}};
  });
  ASSERT_TRUE(srv.ok());
  const std::string port = std::to_string(srv.port());
  struct Case {
    std::string url;
    std::uint8_t method;
    bool credentials, cookie_pair;
    const char* verb;
    const char* target;
    const char* sent_body;
    const char* status;
    const char* why;
  };
  // Method 1 is sent as POST, while 0 and 2 are both sent as GET. In the first row the fragment
  // "#frag" is not part of the target. In the third the missing path becomes "/".
  const Case cases[] = {
      {"HTTP://127.0.0.1:" + port + "/a?b=1#frag", 1, true, false, "POST", "/a?b=1", "{\"p\":1}", "success",
       "POST, scheme in capitals, credentials answer the 401"},
      {"http://127.0.0.1:" + port + "/g", 0, true, false, "GET", "/g", "", "success", "GET drops the body"},
      {"http://127.0.0.1:" + port, 2, false, true, "GET", "/", "", "generate_auth_err", "cookie pair, no path"},
      // With the cookie pair the credentials are not used.
      {"http://127.0.0.1:" + port + "/c", 1, true, true, "POST", "/c", "{\"p\":1}", "generate_auth_err", "both given"},
      {"http://127.0.0.1:" + port + "/n", 1, false, false, "POST", "/n", "{\"p\":1}", "generate_auth_err",
       "no credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // All rows share one server, so its request list keeps growing. The earlier size shows whether
    // this row added anything.
    const std::size_t before = srv.requests().size();
    host_result h;
    auto p = record(c.url.c_str(), h, c.method);
    p.body = "{\"p\":1}";
    if (c.credentials) {
      p.user_name = "admin";
      p.password = "pw";
    }
    if (c.cookie_pair) {
      p.cookie = "sid=1";
      p.csrf_token = "tok";
    }
    p.burn_token = "burn";
    p.order_device_id = 42;
    void* handle = KavroStartHttpClient(&p);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(wait_result(h));
    EXPECT_EQ(parse(h.json)["status"].asString(), c.status);
    const auto seen = srv.requests();
    ASSERT_GT(seen.size(), before);
    // The last request is the one of interest. Where credentials are used that is the retry, and
    // otherwise it is the single request that was refused.
    const auto& r = seen.back();
    EXPECT_EQ(r.method, c.verb);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.sent_body);
    EXPECT_EQ(r.field("Host"), "127.0.0.1");
    EXPECT_EQ(r.field("x-burn-token"), "burn");
    EXPECT_EQ(r.field("x_order_device_id"), "42");
    // In the row that gives both, the cookie pair is sent and the credentials are not tried, so
    // the 401 ends in generate_auth_err.
    EXPECT_EQ(r.field("Cookie"), c.cookie_pair ? "sid=1" : "");
    EXPECT_EQ(r.field("X-csrftoken"), c.cookie_pair ? "tok" : "");
    KavroStopHttpClient(&handle);
  }
}

TEST_F(HttpClient, ExportedSchemeDecidesTlsAndDefaultPort) {
  // The default ports need a privileged bind; an address of its own keeps clear of other tests.
  http_server plain({.address = "127.0.0.77", .port = 80}, [](const http_request_seen&) { return ok("plain"); });
  http_server tls({.address = "127.0.0.77", .port = 443, .tls = true},
                  [](const http_request_seen&) { return ok("tls"); });
  // Without both servers a wrong default port could not be told from a server that is missing, so
  // the test is skipped as a whole.
  if (!plain.ok() || !tls.ok()) GTEST_SKIP() << "ports 80 and 443 cannot be bound on 127.0.0.77 here";
  struct Case {
    const char* url;
    const char* body;
  };
  // The URLs carry no port number, and the last one has a colon with nothing after it, which still
  // means port 80. The body tells which of the two servers was reached.
  for (const auto& c : {Case{"http://127.0.0.77/x", "plain"}, Case{"HTTPS://127.0.0.77/x", "tls"},
                        Case{"hTtP://127.0.0.77:/x", "plain"}}) {
    SCOPED_TRACE(c.url);
    host_result h;
    auto p = record(c.url, h);
    void* handle = KavroStartHttpClient(&p);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(wait_result(h));
    EXPECT_EQ(parse(h.json)["http_body"].asString(), c.body);
    KavroStopHttpClient(&handle);
  }
}

TEST_F(HttpClient, ExportedStopBeforeTheAnswerCallsNothing) {
  http_server srv({}, [](const http_request_seen&) { return http_response{.no_answer = true}; });
  ASSERT_TRUE(srv.ok());
  host_result h;
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/API/x";
  auto p = record(url.c_str(), h);
  void* handle = KavroStartHttpClient(&p);
  ASSERT_NE(handle, nullptr);
  // Waiting for the request to arrive makes sure that the stop meets a client in the middle of its
  // work and not one that has yet to connect.
  ASSERT_TRUE(srv.wait_for_requests(1, kWaitMs));
  KavroStopHttpClient(&handle);
  EXPECT_EQ(handle, nullptr);
  // Allows a wrongly delivered callback time to show up before the count is read. Unlike stop with
  // false on the internal client, the exported stop reports nothing for the pending request.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(h.calls, 0);
}

}  // namespace
