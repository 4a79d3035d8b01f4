// Route finding against recording loopback servers: what the probes send, how
// their answers are read, and every road through the exports to a logged-in
// test device.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "api/api.h"
#include "kavro.h"
#include "runtime/runtime.h"
#include "runtime/time_source.h"
#include "session/route/route_checks.h"
#include "session/session.h"
#include "support/test_support.h"
#include "testdevice/device.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A loopback server that records what each connection sent and answers with
// what `reply` makes of it: nullopt reads on, an empty text answers nothing
// and keeps the connection open, kCut closes it without a byte, anything else
// is written and the connection closed.
const std::string kCut = "<cut>";
class recording_server {
 public:
  using reply_fn = std::function<std::optional<std::string>(const std::string& got)>;

  recording_server(reply_fn reply, const char* address = "127.0.0.1", std::uint16_t port = 0)
      : reply_(std::move(reply)), acceptor_(io_) {
    boost::system::error_code ec;
    const tcp::endpoint ep(asio::ip::make_address(address), port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(16, ec);
    bound_ = !ec;
    if (!bound_) return;
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~recording_server() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    for (auto& c : conns_) out.push_back(c->got);
    return out;
  }

 private:
  struct conn {
    explicit conn(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::string got;
    std::array<char, 4096> buf{};
    std::string out;
  };
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto c = std::make_shared<conn>(io_);
      c->socket = std::move(s);
      {
        std::lock_guard<std::mutex> g(m_);
        conns_.push_back(c);
      }
      read(c);
      accept();
    });
  }
  void read(std::shared_ptr<conn> c) {
    c->socket.async_read_some(asio::buffer(c->buf), [this, c](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      std::optional<std::string> r;
      {
        std::lock_guard<std::mutex> g(m_);
        c->got.append(c->buf.data(), n);
        r = reply_(c->got);
      }
      if (!r) return read(c);
      if (r->empty()) return read(c);
      if (*r == kCut) {
        boost::system::error_code ignored;
        c->socket.close(ignored);
        return;
      }
      c->out = std::move(*r);
      asio::async_write(c->socket, asio::buffer(c->out), [c](boost::system::error_code, std::size_t) {
        boost::system::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        c->socket.close(ignored);
      });
    });
  }

  reply_fn reply_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  bool bound_ = false;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::shared_ptr<conn>> conns_;
};

bool is_http_request(const std::string& got) { return got.rfind("GET ", 0) == 0 || got.rfind("POST ", 0) == 0; }
bool is_tls(const std::string& got) { return !got.empty() && static_cast<unsigned char>(got[0]) == 0x16; }

std::string http_answer(int status, const std::string& body, const std::string& extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body;
}

// A web server in front of a private-protocol device: the CGI answer names
// the device's port, anything that is not HTTP gets "400 Bad Request".
recording_server::reply_fn cgi_front(std::uint16_t media_port) {
  return [media_port](const std::string& got) -> std::optional<std::string> {
    if (is_tls(got)) return std::string("\x15\x03\x01\x00\x02\x02\x28", 7);
    if (is_http_request(got)) {
      if (got.find("\r\n\r\n") == std::string::npos) return std::nullopt;
      if (got.rfind("GET /cgi-bin/mediaport.cgi ", 0) != 0) return http_answer(404, "");
      return http_answer(200, "<xml><port>" + std::to_string(media_port) + "</port></xml>");
    }
    if (got.size() < 16) return std::nullopt;
    return std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  };
}

using host_log = kavro::test::status_codes;
constexpr auto on_status = &kavro::test::status_codes::on_status;

// How a search through the exports ended, as the caller's status codes show it:
// logged in over the private protocol (101), taken for an HTTP-API device (156
// first, then that login's own codes but no private-protocol connect), or
// nothing found (2 first).
enum route_outcome { logged_in, http_api, not_found };

void expect_outcome(host_log& log, route_outcome want) {
  const std::uint32_t awaited = want == logged_in ? 101 : want == http_api ? 156 : 2;
  ASSERT_TRUE(log.wait_for(awaited)) << "code " << awaited << " never came";
  if (want == logged_in) return;
  if (want == http_api) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto codes = log.all();
  EXPECT_EQ(codes.front(), awaited);
  if (want != http_api) return;
  for (const std::uint32_t c : {0u, 1u, 101u})
    EXPECT_EQ(std::count(codes.begin(), codes.end(), c), 0) << "no private-protocol connect follows: " << c;
}

class RouteRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    kavro::set_time_speedup(20);
    testdevice::config cfg;
    cfg.user = "admin";
    cfg.password = "pw";
    dev_ = std::make_unique<testdevice::device>(cfg);
    ASSERT_TRUE(dev_->start());
  }
  void TearDown() override {
    if (handle_) KavroConnectionStop(&handle_);
    if (dev_) dev_->stop();
    kavro::set_time_speedup(1);
    EXPECT_EQ(KavroRelease(), 0);
  }
  KavroLoginParam record(const char* address, std::uint32_t port, std::uint32_t login_type = 0) {
    KavroLoginParam p{};
    p.address = address;
    p.port = port;
    p.login_type = login_type;
    p.user_name = "admin";
    p.password = "pw";
    p.user = reinterpret_cast<std::uintptr_t>(&log_);
    p.status_callback = on_status;
    p.protocol = 0;
    p.has_real_protocol = 0;
    p.auto_protocol = 1;
    p.auto_reconnect = 0;
    return p;
  }
  void expect_logged_in() {
    ASSERT_TRUE(log_.wait_for(101)) << "codes so far: " << log_.all().size();
    EXPECT_EQ(log_.all(), (std::vector<std::uint32_t>{156, 0, 1, 157, 101}));
  }

  std::unique_ptr<testdevice::device> dev_;
  host_log log_;
  void* handle_ = nullptr;
};

}  // namespace

// A web server in front of the device: whichever of its answers comes first,
// its "HTTP/1.1 400" to the binary knock is never taken for the private
// protocol, and the port named by the CGI answer is where the login goes.
TEST_F(RouteRoads, AutoFollowsTheCgiAnswerOfAWebServerInFront) {
  recording_server web(cgi_front(dev_->tcp_port()));
  ASSERT_TRUE(web.bound());
  const auto p = record("127.0.0.1", web.port());
  handle_ = KavroConnectionStartV1(&p);
  ASSERT_NE(handle_, nullptr);
  expect_logged_in();
  bool saw_cgi = false;
  for (const auto& got : web.received())
    saw_cgi |= got == "GET /cgi-bin/mediaport.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Boost.Beast/266\r\n\r\n";
  EXPECT_TRUE(saw_cgi) << "the CGI request carries exactly Host and User-Agent";
}

TEST_F(RouteRoads, AutoAgainstThePrivateDeviceItself) {
  const auto p = record("127.0.0.1", dev_->tcp_port());
  handle_ = KavroConnectionStartV1(&p);
  expect_logged_in();
}

// Every probe refused or cut: nothing decided, the route fails once.
TEST_F(RouteRoads, NothingAnswersIsOneFailure) {
  recording_server closer([](const std::string&) { return kCut; });
  ASSERT_TRUE(closer.bound());
  const auto p = record("127.0.0.1", closer.port());
  handle_ = KavroConnectionStartV1(&p);
  ASSERT_TRUE(log_.wait_for(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log_.all(), (std::vector<std::uint32_t>{2}));
}

// The ID server over HTTP names the device; its port 80 is fixed, so it binds
// a spare loopback address.
TEST_F(RouteRoads, ByIdOverHttp) {
  const std::string body = "<LocalIP>127.0.0.1</LocalIP><HttpPort>" + std::to_string(dev_->tcp_port()) +
                           "</HttpPort><MediaPort>" + std::to_string(dev_->tcp_port()) + "</MediaPort>";
  recording_server id(
      [&](const std::string& got) -> std::optional<std::string> {
        if (got.find("\r\n\r\n") == std::string::npos) return std::nullopt;
        return http_answer(200, body);
      },
      "127.0.0.2", 80);
  if (!id.bound()) GTEST_SKIP() << "cannot bind 127.0.0.2:80 for the fake ID server";
  auto p = record("DEV123", 0, 1);
  p.second_address = "127.0.0.2";
  handle_ = KavroConnectionStartV1(&p);
  expect_logged_in();
  ASSERT_FALSE(id.received().empty());
  EXPECT_EQ(id.received()[0].rfind("GET /queryinfo.php?DevID=DEV123 HTTP/1.1\r\nHost: 127.0.0.2\r\n", 0), 0u);
}

// The DDNS name answers with a redirect; the CGI probe then uses the
// connection's own port, not the one in the redirect.
TEST_F(RouteRoads, ByDdnsRedirect) {
  recording_server ddns(
      [](const std::string& got) -> std::optional<std::string> {
        if (got.find("\r\n\r\n") == std::string::npos) return std::nullopt;
        return http_answer(302, "", "Location: http://127.0.0.1:8080/index.html\r\n");
      },
      "127.0.0.3", 80);
  if (!ddns.bound()) GTEST_SKIP() << "cannot bind 127.0.0.3:80 for the fake DDNS server";
  const auto p = record("127.0.0.3", dev_->tcp_port(), 23);
  handle_ = KavroConnectionStartV1(&p);
  expect_logged_in();
}

TEST(RouteAnswers, PortTextsAreReadAsPortsOrMissing) {
  struct Case { const char* text; std::uint32_t port; };
  const Case cases[] = {{"9000", 9000}, {"  80x", 80}, {"65535", 65535}, {"65536", 0}, {"70000", 0},
                        {"4294967376", 0}, {"99999999999999999999", 0}, {"", 0}, {"abc", 0}, {"0", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kavro::read_port_text(c.text), c.port);
  }
}

TEST(RouteAnswers, IdServerAndDdnsAnswers) {
  struct Case {
    const char* why;
    bool tags;
    std::string text;
    const char* local;
    const char* remote;
    std::uint32_t http, media;
  };
  const Case cases[] = {
      {"three lines", false, "IP: 10.0.0.5\r\nWEB_PORT: 80\r\nSTREAM_PORT: 9000\r\n\r\n", "10.0.0.5", "", 80, 9000},
      {"last line without CR LF", false, "IP: 10.0.0.5\r\nWEB_PORT: 80\r\nSTREAM_PORT: 9000", "10.0.0.5", "", 80, 0},
      {"port past 65535", false, "IP: 10.0.0.5\r\nWEB_PORT: 65616\r\n", "10.0.0.5", "", 0, 0},
      {"local only", true, "x<LocalIP>192.168.1.9</LocalIP><HttpPort>80</HttpPort><MediaPort>9000</MediaPort>",
       "192.168.1.9", "", 80, 9000},
      {"both", true, "<RemoteIP>1.2.3.4</RemoteIP><LocalIP>10.1.1.1</LocalIP><HttpPort>81</HttpPort>", "10.1.1.1",
       "1.2.3.4", 81, 0},
      {"open tag without close", true, "<LocalIP>10.1.1.1<HttpPort>81</HttpPort>", "", "", 81, 0},
      {"media without http", true, "<LocalIP>10.1.1.1</LocalIP><MediaPort>9000</MediaPort>", "10.1.1.1", "", 0,
       9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto a = c.tags ? kavro::parse_id_tags(c.text) : kavro::parse_id_lines(c.text);
    EXPECT_EQ(a.local_address, c.local);
    EXPECT_EQ(a.remote_address, c.remote);
    EXPECT_EQ(a.http_port, c.http);
    EXPECT_EQ(a.media_port, c.media);
  }
  struct Redirect { const char* text; const char* host; };
  const Redirect redirects[] = {
      {"location: http://203.0.113.7:8080/index.html\r\n\r\n", "203.0.113.7"},
      {"Location: http://cam.example/x\r\n", "cam.example"},
      {"location: http://[2001:db8::1]:8080/\r\n\r\n", "2001:db8::1"},
      {"location: https://203.0.113.7/\r\n\r\n", ""},
      {"no redirect here", ""},
      {"location: http://host", "host"},
      {"location: http://cam[1]/\r\n", ""},
      {"location: http://[2001:db8::1/\r\n", ""},
      {"location: http://203.0.113.7/a:b\r\n", "203.0.113.7"},
  };
  for (const auto& r : redirects) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(kavro::ddns_redirect_host(r.text), r.host);
  }
}

namespace {

// A route finder driven on the test's own io context, without a supervisor:
// where it goes shows in which loopback server its CGI probe reaches.
class RouteIdServer : public ::testing::Test {
 protected:
  static constexpr const char* kOptions = R"({"ip or id":"127.0.0.1","port":1,"p2p type":"ip","protocol":"auto"})";
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    kavro::set_time_speedup(20);
  }
  void TearDown() override {
    kavro::set_time_speedup(1);
    EXPECT_EQ(KavroRelease(), 0);
  }
  // Runs an ID-server search and returns what the web server on 127.0.0.1 got.
  std::vector<std::string> search(bool over_tcp, const std::string& server, recording_server& web, int ms = 400,
                                  const char* options = kOptions) {
    asio::io_context io;
    auto p2p = std::make_shared<kavro::session_p2p>(std::weak_ptr<kavro::session_conn>(), options, io, nullptr, "t");
    EXPECT_TRUE(p2p->parsed());
    asio::post(io, [&] { p2p->start_check_id(over_tcp, over_tcp ? "DIRGETSVRINFO BMSP/0.3\r\nID:X\r\n\r\n\r\n" : "/q", server); });
    io.run_for(std::chrono::milliseconds(ms));
    asio::post(io, [&] { p2p->stop(); });
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    p2p.reset();
    io.run_for(std::chrono::milliseconds(20));
    return web.received();
  }
};

recording_server::reply_fn fixed_answer(std::string answer) {
  return [answer](const std::string& got) -> std::optional<std::string> {
    if (got.find("\r\n\r\n") == std::string::npos) return std::nullopt;
    return answer;
  };
}

}  // namespace

TEST_F(RouteIdServer, TcpAnswersAndTheirLimits) {
  recording_server web([](const std::string&) { return std::string(); });
  ASSERT_TRUE(web.bound());
  const std::string port = std::to_string(web.port());
  const std::string wrapped = std::to_string(web.port() + 65536);
  struct Case {
    const char* why;
    std::string answer;
    bool reaches_web;
  };
  const Case cases[] = {
      {"three lines", "IP: 127.0.0.1\r\nWEB_PORT: " + port + "\r\nSTREAM_PORT: 9000\r\n\r\n", true},
      {"bytes after the blank line", "IP: 127.0.0.1\r\nWEB_PORT: " + port + "\r\n\r\nabc", true},
      {"web port without CR LF", "IP: 127.0.0.1\r\nSTREAM_PORT: 9000\r\n\r\nWEB_PORT: " + port, false},
      {"web port that would wrap to the web server's", "IP: 127.0.0.1\r\nWEB_PORT: " + wrapped + "\r\n\r\n", false},
      {"answer past 64 KiB", "IP: 127.0.0.1\r\nWEB_PORT: " + port + "\r\n" + std::string(70000, 'x') + "\r\n\r\n",
       false},
      {"answer just under 64 KiB", "IP: 127.0.0.1\r\nWEB_PORT: " + port + "\r\n" + std::string(60000, 'x') +
       "\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    recording_server id(fixed_answer(c.answer), "127.0.0.2", 7026);
    if (!id.bound()) GTEST_SKIP() << "cannot bind 127.0.0.2:7026 for the fake ID server";
    const std::size_t before = web.received().size();
    const auto got = search(true, "127.0.0.2", web);
    ASSERT_EQ(id.received().size(), 1u);
    EXPECT_EQ(id.received()[0], "DIRGETSVRINFO BMSP/0.3\r\nID:X\r\n\r\n\r\n");
    EXPECT_EQ(got.size() > before, c.reaches_web);
  }
}

// Both addresses given: the local one refuses, the remote one is tried a
// second later and wins.
TEST_F(RouteIdServer, RefusedLocalCandidateFallsBackToTheRemoteOne) {
  recording_server web([](const std::string&) { return std::string(); });
  ASSERT_TRUE(web.bound());
  recording_server id(fixed_answer(http_answer(200, "<LocalIP>127.0.0.5</LocalIP><RemoteIP>127.0.0.1</RemoteIP>"
                                                    "<HttpPort>" + std::to_string(web.port()) + "</HttpPort>")),
                      "127.0.0.4", 80);
  if (!id.bound()) GTEST_SKIP() << "cannot bind 127.0.0.4:80 for the fake ID server";
  // The remote test starts one protocol second (50 ms here) after the local one.
  EXPECT_TRUE(search(false, "127.0.0.4", web, 30).empty()) << "the remote candidate waits for its second";
  const auto got = search(false, "127.0.0.4", web, 400);
  EXPECT_FALSE(got.empty());
}

// A stop while a probe waits on a silent peer reports nothing, for the probe
// of each road.
TEST_F(RouteRoads, StopDuringEachProbeReportsNothing) {
  struct Case {
    const char* why;
    const char* server;
    std::uint16_t port;  // 0: the caller's port names the silent server
    std::uint32_t login_type;
    const char* address;
  };
  const Case cases[] = {
      {"CGI probe", "127.0.0.1", 0, 0, "127.0.0.1"},
      {"ID server over HTTP", "127.0.0.6", 80, 1, "DEV123"},
      {"DDNS name", "127.0.0.7", 80, 23, "127.0.0.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    recording_server silent([](const std::string&) { return std::string(); }, c.server, c.port);
    if (!silent.bound()) {
      std::cout << "skipped " << c.why << ": cannot bind " << c.server << ":" << c.port << "\n";
      continue;
    }
    host_log log;
    auto p = record(c.address, c.port ? 9000 : silent.port(), c.login_type);
    p.second_address = c.server;
    p.user = reinterpret_cast<std::uintptr_t>(&log);
    void* h = KavroConnectionStartV1(&p);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 200 && silent.received().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(silent.received().empty());
    KavroConnectionStop(&h);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(log.all().empty());
  }
}

// With the debug frame on, every probe's first bytes are "QXP2PMSG", the
// label's length plus 1, the label and its NUL; then the request: the plain
// HTTP request, a TLS ClientHello without a server name, or the 368-byte
// scrambled login.
TEST_F(RouteIdServer, DebugFrameGoesFirstOnEveryProbe) {
  recording_server peer([](const std::string&) { return std::string(); });
  ASSERT_TRUE(peer.bound());
  asio::io_context io;
  auto cgi = std::make_shared<kavro::check_cgi>(nullptr, io);
  asio::post(io, [&] { cgi->start(true, false, false, "localhost", peer.port(), peer.port(), 0, false); });
  io.run_for(std::chrono::milliseconds(300));
  asio::post(io, [&] { cgi->stop(); });
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  cgi.reset();

  auto frame = [](const std::string& label) {
    std::string f = "QXP2PMSG";
    const std::uint32_t n = static_cast<std::uint32_t>(label.size() + 1);
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return f + label + std::string(1, '\0');
  };
  const std::string cgi_frame = frame("target_cgi"), media_frame = frame("target_media");
  int http = 0, tls = 0, media = 0;
  for (const auto& got : peer.received()) {
    if (got.rfind(cgi_frame + "GET /cgi-bin/mediaport.cgi HTTP/1.1\r\nHost: localhost\r\n", 0) == 0) {
      ++http;
    } else if (got.rfind(cgi_frame + "\x16\x03", 0) == 0) {
      ++tls;
      EXPECT_EQ(got.find("localhost"), std::string::npos) << "no server name in the ClientHello";
    } else if (got.rfind(media_frame, 0) == 0) {
      ++media;
      EXPECT_EQ(got.size(), media_frame.size() + 368);
    }
  }
  EXPECT_EQ(http, 1);
  EXPECT_EQ(tls, 1);
  EXPECT_EQ(media, 1);
}

// The CGI rules as a user sees them: the web server's answers to the CGI
// request and to the knock at its port decide whether the device is logged in
// over the private protocol, taken for an HTTP-API device (156, then its own
// login), or not found at all (2).
TEST_F(RouteRoads, CgiAnswersDecideTheProtocol) {
  const std::string dev = std::to_string(dev_->tcp_port());
  const std::string wrapped = std::to_string(dev_->tcp_port() + 65536);
  struct Case {
    const char* why;
    std::string cgi;    // answer to "GET /cgi-bin/mediaport.cgi", or kCut
    std::string knock;  // answer to the binary login, or kCut
    route_outcome want;
  };
  const Case cases[] = {
      {"port element names the device", http_answer(200, "<port>" + dev + "</port>"), kCut, logged_in},
      {"port element with blanks", http_answer(200, "a<port>  " + dev + "</port>b"), kCut, logged_in},
      {"404 over HTTP", http_answer(404, "nope"), kCut, http_api},
      {"200 without the element", http_answer(200, "<html></html>"), kCut, not_found},
      {"element without a number", http_answer(200, "<port>abcdefg</port>"), kCut, not_found},
      {"port that would wrap to the device's", http_answer(200, "<port>" + wrapped + "</port>"), kCut, not_found},
      {"redirect", http_answer(302, "", "Location: /elsewhere\r\n"), kCut, not_found},
      {"web server's 400 to the knock", kCut, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", not_found},
      {"nothing anywhere", kCut, kCut, not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    recording_server web([&c](const std::string& got) -> std::optional<std::string> {
      if (is_tls(got)) return kCut;
      if (is_http_request(got)) {
        if (got.find("\r\n\r\n") == std::string::npos) return std::nullopt;
        return c.cgi;
      }
      if (got.size() < 368) return std::nullopt;
      return c.knock;
    });
    ASSERT_TRUE(web.bound());
    host_log log;
    auto p = record("127.0.0.1", web.port());
    p.user = reinterpret_cast<std::uintptr_t>(&log);
    void* h = KavroConnectionStartV1(&p);
    ASSERT_NE(h, nullptr);
    expect_outcome(log, c.want);
    KavroConnectionStop(&h);
  }
}

namespace {

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool port_open(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

}  // namespace

// A real web server on loopback: its 404, a static CGI answer, a redirect and
// its TLS module against the CGI probe.
TEST_F(RouteRoads, AgainstLighttpd) {
  if (!std::filesystem::exists("/usr/sbin/lighttpd")) GTEST_SKIP() << "lighttpd is not installed (scripts/setup.sh)";
  kavro::test::scratch_dir dir;
  kavro::test::self_signed_cert cert(dir.path());
  if (!cert.ok) GTEST_SKIP() << "no certificate: the openssl tool failed";
  const std::string pem = (dir / "server.pem").string();
  kavro::test::write_file(pem, kavro::test::read_file(cert.cert) + kavro::test::read_file(cert.key));
  struct Case {
    const char* why;
    bool tls;
    bool with_file;
    bool redirect;
    route_outcome want;
  };
  const Case cases[] = {
      {"real 404 over HTTP", false, false, false, http_api},
      {"static CGI answer over HTTP", false, true, false, logged_in},
      {"redirect over HTTP", false, false, true, not_found},
      {"real 404 over HTTPS", true, false, false, http_api},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto root = dir / (std::string("www") + (c.with_file ? "1" : "0"));
    std::filesystem::create_directories(root / "cgi-bin");
    if (c.with_file)
      kavro::test::write_file(root / "cgi-bin" / "mediaport.cgi",
                              "<xml><port>" + std::to_string(dev_->tcp_port()) + "</port></xml>");
    const std::uint16_t port = free_port();
    std::string conf = "server.document-root = \"" + root.string() + "\"\n" +
                       "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port) + "\n" +
                       "server.modules = (\"mod_redirect\", \"mod_openssl\")\n";
    if (c.redirect) conf += "url.redirect = (\"^/cgi-bin/(.*)\" => \"http://127.0.0.1/moved/$1\")\n";
    if (c.tls) conf += "ssl.engine = \"enable\"\nssl.pemfile = \"" + pem + "\"\n";
    const auto conf_path = dir / "lighttpd.conf";
    kavro::test::write_file(conf_path, conf);
    kavro::test::child_process server({"/usr/sbin/lighttpd", "-D", "-f", conf_path.string()});
    bool up = false;
    for (int i = 0; i < 200 && !(up = port_open(port)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!server.started() || !up) GTEST_SKIP() << "lighttpd did not start on 127.0.0.1:" << port;
    host_log log;
    auto p = record("127.0.0.1", port);
    p.user = reinterpret_cast<std::uintptr_t>(&log);
    void* h = KavroConnectionStartV1(&p);
    ASSERT_NE(h, nullptr);
    expect_outcome(log, c.want);
    KavroConnectionStop(&h);
  }
}

// A real TLS server tracing the handshake: the HTTPS probe of a host given by
// name sends no server name.
TEST_F(RouteRoads, HttpsProbeSendsNoServerName) {
  kavro::test::scratch_dir dir;
  kavro::test::self_signed_cert cert(dir.path());
  if (!cert.ok) GTEST_SKIP() << "no certificate: the openssl tool failed";
  const std::uint16_t port = free_port();
  kavro::test::child_process server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                     cert.cert.string(), "-key", cert.key.string(), "-trace", "-www"});
  bool up = false;
  for (int i = 0; i < 300 && !(up = port_open(port)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!server.started() || !up) GTEST_SKIP() << "openssl s_server did not start on 127.0.0.1:" << port;
  const auto p = record("localhost", port);
  handle_ = KavroConnectionStartV1(&p);
  ASSERT_NE(handle_, nullptr);
  std::string line;
  bool hello = false, extensions_seen = false, server_name = false;
  while (server.read_line(line, 3000)) {
    if (line.find("ClientHello") != std::string::npos) hello = true;
    if (!hello) continue;
    if (line.find("extension_type=server_name") != std::string::npos) server_name = true;
    if (line.find("extension_type=") != std::string::npos) extensions_seen = true;
    if (line.find("ServerHello") != std::string::npos) break;
  }
  ASSERT_TRUE(hello) << "the HTTPS probe reached the TLS server";
  EXPECT_TRUE(extensions_seen);
  EXPECT_FALSE(server_name);
}

// An address from the ID server whose CGI answer is 404 is confirmed through
// "/API/Login/Range": POST over HTTP, with exactly Host and User-Agent.
TEST_F(RouteIdServer, NotFoundFromAnIdAddressAsksTheLoginRange) {
  recording_server web([](const std::string& got) -> std::optional<std::string> {
    if (is_tls(got)) return kCut;
    if (!is_http_request(got)) return kCut;
    if (got.find("\r\n\r\n") == std::string::npos) return std::nullopt;
    if (got.rfind("POST ", 0) == 0) return std::string();
    return http_answer(404, "");
  });
  ASSERT_TRUE(web.bound());
  recording_server id(fixed_answer("IP: 127.0.0.1\r\nWEB_PORT: " + std::to_string(web.port()) + "\r\n\r\n"),
                      "127.0.0.8", 7026);
  if (!id.bound()) GTEST_SKIP() << "cannot bind 127.0.0.8:7026 for the fake ID server";
  const auto got = search(true, "127.0.0.8", web, 400,
                          R"({"ip or id":"127.0.0.1","port":1,"p2p type":"ip","protocol":"auto",)"
                          R"("enable_http_api_version_check":true})");
  int range = 0;
  for (const auto& g : got)
    range += g == "POST /API/Login/Range HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Boost.Beast/266\r\n\r\n";
  EXPECT_EQ(range, 1);
}

// ---------------------------------------------------------------------------
// Probe sessions at their limits. No owner keeps an outcome's text, so these
// read every outcome through the probe outcome hook, with sessions whose owner
// is of no owner kind.
// ---------------------------------------------------------------------------

namespace {

using namespace std::chrono_literals;

struct outcome {
  std::uint32_t status = 0;
  std::string text;
};

std::mutex g_outcome_mutex;
std::vector<outcome> g_outcomes;

void keep_outcome(std::uint32_t, const boost::system::error_code&, std::uint32_t status, std::string_view text) {
  std::lock_guard<std::mutex> g(g_outcome_mutex);
  g_outcomes.push_back({status, std::string(text)});
}

// A name that fails at once without asking any name server: its first label
// is longer than DNS allows.
const std::string kUnresolvable = std::string(70, 'a') + ".invalid";

// A listener whose accept queue is full and which never accepts: the kernel
// drops further SYNs, so a connect to it neither succeeds nor fails.
class stuck_listener {
 public:
  stuck_listener() : acceptor_(io_) {
    boost::system::error_code ec;
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(0, ec);
    if (ec) return;
    for (int i = 0; i < 8 && !stuck_; ++i) {
      auto& s = fillers_.emplace_back(io_);
      bool done = false;
      s.async_connect(acceptor_.local_endpoint(), [&done](boost::system::error_code) { done = true; });
      io_.restart();
      io_.run_for(100ms);
      stuck_ = !done;
    }
  }
  ~stuck_listener() {
    for (auto& s : fillers_) {
      boost::system::error_code ignored;
      s.close(ignored);
    }
    io_.restart();
    io_.poll();
  }
  bool stuck() const { return stuck_; }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::list<tcp::socket> fillers_;
  bool stuck_ = false;
};

// Answers once the request is in: a text request or HTTP head at its CR LF
// CR LF, the media knock ("KNOCK") and a TLS hello at once.
recording_server::reply_fn once_in(std::string answer) {
  return [answer](const std::string& got) -> std::optional<std::string> {
    if (is_tls(got) || got.rfind("KNOCK", 0) == 0 || got.find("\r\n\r\n") != std::string::npos) return answer;
    return std::nullopt;
  };
}

enum class probe_kind { text, media, http, https };

class ProbeOutcomes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    kavro::set_time_speedup(50);
    kavro::set_probe_outcome_hook(keep_outcome);
  }
  void TearDown() override {
    kavro::set_probe_outcome_hook(nullptr);
    kavro::set_time_speedup(1);
    EXPECT_EQ(KavroRelease(), 0);
  }

  // Runs one probe session on the test's own io context until it reports or
  // `limit` of real time passes; `elapsed` is the time to its report.
  std::optional<outcome> probe(probe_kind kind, const std::string& host, std::uint16_t port,
                               std::chrono::milliseconds limit = 3000ms,
                               std::chrono::steady_clock::duration* elapsed = nullptr) {
    {
      std::lock_guard<std::mutex> g(g_outcome_mutex);
      g_outcomes.clear();
    }
    asio::io_context io;
    const auto owner = std::make_shared<int>(0);
    const std::weak_ptr<void> weak = owner;
    std::function<void()> close;
    asio::post(io, [&] {
      switch (kind) {
        case probe_kind::text:
        case probe_kind::media: {
          const std::string request = kind == probe_kind::text ? "Q\r\n\r\n" : "KNOCK";
          auto s = std::make_shared<kavro::session_simple_tcp>(
              weak, io, 0, kind == probe_kind::text ? kavro::kTargetTalmora : kavro::kTargetMedia);
          s->start(host, port, std::vector<std::uint8_t>(request.begin(), request.end()));
          close = [s] { s->close(); };
          break;
        }
        case probe_kind::http: {
          auto s = std::make_shared<kavro::session_simple_http>(weak, io, 0, kavro::kTargetCgi);
          s->start(host, port, "/cgi-bin/mediaport.cgi");
          close = [s] { s->close(); };
          break;
        }
        case probe_kind::https: {
          auto s = std::make_shared<kavro::session_simple_https>(weak, io, 0, kavro::kTargetCgi, false);
          s->start(host, port, "/cgi-bin/mediaport.cgi");
          close = [s] { s->close(); };
          break;
        }
      }
    });
    const auto start = std::chrono::steady_clock::now();
    std::optional<outcome> got;
    while (!got && std::chrono::steady_clock::now() < start + limit) {
      io.restart();
      io.run_for(2ms);
      std::lock_guard<std::mutex> g(g_outcome_mutex);
      if (!g_outcomes.empty()) got = g_outcomes.front();
    }
    if (elapsed) *elapsed = std::chrono::steady_clock::now() - start;
    asio::post(io, [&] {
      if (close) close();
    });
    io.restart();
    io.run_for(50ms);
    std::lock_guard<std::mutex> g(g_outcome_mutex);
    EXPECT_LE(g_outcomes.size(), 1u) << "a probe reports at most once";
    return got;
  }
};

std::string http_head(int status, std::size_t body_size, const std::string& extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body_size) + "\r\n" +
         extra + "\r\n";
}

}  // namespace

// What each probe session hands over for each way its peer answers, and the
// bounds of what it reads: the text probe's 64 KiB, the media probe's
// 2048-byte buffer, the HTTP probe's 8 KiB head and 8 MiB body.
TEST_F(ProbeOutcomes, AnswersFailuresAndReadLimits) {
  enum peer_kind { served, refused, unresolvable };
  const std::size_t kBodyLimit = 8 * 1024 * 1024;
  const std::string big_body(kBodyLimit, 'b');
  std::string media_short = "0123456789abcdef";
  std::string media_long(3000, 'm');
  for (std::size_t i = 0; i < media_long.size(); ++i) media_long[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* why;
    probe_kind kind;
    peer_kind peer;
    std::string answer;  // the peer's whole answer, or kCut
    std::uint32_t status;
    std::string text;
  };
  const Case cases[] = {
      {"text: unresolvable host", probe_kind::text, unresolvable, "", 0, "resolve err"},
      {"HTTP: unresolvable host", probe_kind::http, unresolvable, "", 0, "resolve err"},
      {"HTTPS: unresolvable host", probe_kind::https, unresolvable, "", 0, "resolve err"},
      {"text: refused", probe_kind::text, refused, "", 0, "connect err"},
      {"HTTP: refused", probe_kind::http, refused, "", 0, "connect err"},
      {"HTTPS: refused", probe_kind::https, refused, "", 0, "connect err"},
      {"text: cut before the blank line", probe_kind::text, served, "IP: 1.2.3.4\r\n", 0, "read err"},
      {"text: closed without a byte", probe_kind::text, served, kCut, 0, "read err"},
      {"text: bytes after the blank line stay in", probe_kind::text, served, "A\r\n\r\nabc", 200, "A\r\n\r\nabc"},
      {"text: 64 KiB with its blank line", probe_kind::text, served, std::string(65532, 'x') + "\r\n\r\n", 200,
       std::string(65532, 'x') + "\r\n\r\n"},
      {"text: one byte past 64 KiB", probe_kind::text, served, std::string(65533, 'x') + "\r\n\r\n", 0, "read err"},
      {"media: 16 bytes fill the front of 2048", probe_kind::media, served, media_short, 200,
       media_short + std::string(2048 - media_short.size(), '\0')},
      {"media: 3000 bytes are cut at 2048", probe_kind::media, served, media_long, 200, media_long.substr(0, 2048)},
      {"media: closed without a byte", probe_kind::media, served, kCut, 0, "read err"},
      {"HTTP: redirect", probe_kind::http, served, http_head(302, 3, "Location: /new\r\n") + "abc", 302,
       "location: /new\r\n\r\nabc"},
      {"HTTP: empty Location is no redirect", probe_kind::http, served, http_head(302, 3, "Location:\r\n") + "abc",
       302, "abc"},
      {"HTTP: 404 with its body", probe_kind::http, served, http_head(404, 4) + "nope", 404, "nope"},
      {"HTTP: body of 8 MiB", probe_kind::http, served, http_head(200, kBodyLimit) + big_body, 200, big_body},
      {"HTTP: body past 8 MiB", probe_kind::http, served, http_head(200, kBodyLimit + 1) + big_body + "b", 0,
       "read err"},
      {"HTTP: head past 8 KiB", probe_kind::http, served, http_head(200, 0, "X-Pad: " + std::string(9000, 'p') + "\r\n"),
       0, "read err"},
      {"HTTP: cut head", probe_kind::http, served, "HTTP/1.1 200 OK\r\nContent-Le", 0, "read err"},
      {"HTTP: cut body", probe_kind::http, served, http_head(200, 10) + "abc", 0, "read err"},
      {"HTTPS: plain HTTP answer to the hello", probe_kind::https, served, http_head(400, 0), 0, "handshake err"},
      {"HTTPS: closed at the hello", probe_kind::https, served, kCut, 0, "handshake err"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::optional<recording_server> server;
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    switch (c.peer) {
      case served:
        server.emplace(once_in(c.answer));
        ASSERT_TRUE(server->bound());
        port = server->port();
        break;
      case refused:
        port = free_port();
        break;
      case unresolvable:
        host = kUnresolvable;
        port = 80;
        break;
    }
    const auto got = probe(c.kind, host, port);
    ASSERT_TRUE(got.has_value()) << "no outcome";
    EXPECT_EQ(got->status, c.status);
    ASSERT_EQ(got->text.size(), c.text.size());
    EXPECT_TRUE(got->text == c.text);
  }
}

// A peer that accepts and never answers, and one that never accepts: each
// probe gives up at its own step limit of 15 protocol seconds, with the text
// of the step it was in, and not at the 5-second limit of the resolve.
TEST_F(ProbeOutcomes, SilentPeersEndAtTheStepLimit) {
  recording_server silent([](const std::string&) { return std::string(); });
  ASSERT_TRUE(silent.bound());
  stuck_listener stuck;
  if (!stuck.stuck()) GTEST_SKIP() << "the kernel kept accepting into a full queue: no stuck listener";
  struct Case {
    const char* why;
    probe_kind kind;
    bool accepts;
    const char* text;
  };
  const Case cases[] = {
      {"text probe, silent", probe_kind::text, true, "timeout"},
      {"media probe, silent", probe_kind::media, true, "timeout"},
      {"HTTP probe, silent", probe_kind::http, true, "read err"},
      {"HTTPS probe, silent", probe_kind::https, true, "handshake err"},
      {"text probe, never accepted", probe_kind::text, false, "timeout"},
      {"HTTP probe, never accepted", probe_kind::http, false, "connect err"},
      {"HTTPS probe, never accepted", probe_kind::https, false, "connect err"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::chrono::steady_clock::duration elapsed{};
    const auto got = probe(c.kind, "127.0.0.1", c.accepts ? silent.port() : stuck.port(), 3000ms, &elapsed);
    ASSERT_TRUE(got.has_value()) << "no outcome";
    EXPECT_EQ(got->status, 0u);
    EXPECT_EQ(got->text, c.text);
    EXPECT_GE(elapsed, kavro::scaled(14s));
  }
}

namespace {

// A route finder's search through the exports that ends in a failure, and the
// text the supervisor logged for it.
class RouteTimeouts : public RouteRoads {
 protected:
  void SetUp() override {
    RouteRoads::SetUp();
    kavro::set_time_speedup(8);
  }
  void TearDown() override {
    RouteRoads::TearDown();
    kavro::test::reset_log_flags();
    kavro::sdk_config_instance().talmora_ddns_hosts.clear();
  }
  // Loads a "Kavro.ini" that turns the login log on and names `talmora_hosts`.
  void load_settings(const std::string& talmora_hosts) {
    const auto ini = dir_ / "Kavro.ini";
    kavro::test::write_file(ini, "[KavroLogConig]\nlog_path=" + (dir_ / "kavro.log").string() +
                                     "\ngEnableLoginStatus=1\n[customer]\ntalmora_ddns_hosts=" + talmora_hosts +
                                     "\n");
    ASSERT_TRUE(kavro::load_ini_settings(ini.string()));
  }
  // The failure texts logged for the connection labelled `label`.
  std::vector<std::string> failures(const std::string& label) {
    std::vector<std::string> out;
    const std::string tag = label + " session_conn:on_fail, msg:";
    for (const auto& line : kavro::test::split_lines(kavro::test::read_file(dir_ / "kavro.log"))) {
      const auto at = line.find(tag);
      if (at == std::string::npos) continue;
      std::string text = line.substr(at + tag.size());
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      out.push_back(text);
    }
    return out;
  }
  kavro::test::scratch_dir dir_;
};

}  // namespace

// Peers that never answer, on every road: the probes' own 15-second limits end
// the search first (code 2, with the text of the check that gave up), except
// where nothing of the route finder has a limit of its own (the ID server's
// candidate connects), where the supervisor's 16-second route-finding limit
// does. Either way the caller hears code 2 once. The cases run side by side.
TEST_F(RouteTimeouts, WhichTimeOutEndsTheSearch) {
  load_settings("127.0.0.13");
  recording_server silent([](const std::string&) { return std::string(); });
  ASSERT_TRUE(silent.bound());
  stuck_listener stuck;
  if (!stuck.stuck()) GTEST_SKIP() << "the kernel kept accepting into a full queue: no stuck listener";
  const std::string stuck_port = std::to_string(stuck.port());
  const std::string candidates = "<LocalIP>127.0.0.1</LocalIP><RemoteIP>127.0.0.1</RemoteIP><HttpPort>" +
                                 stuck_port + "</HttpPort>";
  struct Case {
    const char* why;
    const char* address;
    std::uint32_t port;  // 0 with login type 0: the silent server's
    std::uint32_t login_type;
    const char* server;  // the fake name service's address, or null
    std::uint16_t server_port;
    std::string server_answer;  // empty: silent
    const char* reported;
  };
  const Case cases[] = {
      {"direct address, silent device", "127.0.0.1", silent.port(), 0, nullptr, 0, "",
       "handle_cgi_callback failed"},
      {"direct address, device never accepts", "127.0.0.1", stuck.port(), 0, nullptr, 0, "",
       "handle_cgi_callback failed"},
      {"DDNS service silent", "127.0.0.12", 9000, 23, "127.0.0.12", 80, "", "handle_ip_callback fail"},
      {"ID server over TCP silent", "DEVSILENT", 0, 10, "127.0.0.13", 7026, "", "handle_ip_callback fail"},
      {"ID server names two candidates that never accept", "DEVSTUCK", 0, 1, "127.0.0.14", 80,
       http_answer(200, candidates), "p2p_time_out"},
  };
  struct running {
    const Case* c = nullptr;
    std::unique_ptr<recording_server> server;
    std::unique_ptr<host_log> log = std::make_unique<host_log>();
    void* handle = nullptr;
  };
  std::vector<running> runs;
  for (const auto& c : cases) {
    running r;
    r.c = &c;
    if (c.server) {
      const std::string answer = c.server_answer;
      r.server = std::make_unique<recording_server>(
          [answer](const std::string& got) -> std::optional<std::string> {
            if (answer.empty() || got.find("\r\n\r\n") == std::string::npos) return std::string();
            return answer;
          },
          c.server, c.server_port);
      if (!r.server->bound()) {
        std::cout << "skipped " << c.why << ": cannot bind " << c.server << ":" << c.server_port << "\n";
        continue;
      }
    }
    auto p = record(c.address, c.port, c.login_type);
    p.second_address = c.server;
    p.user = reinterpret_cast<std::uintptr_t>(r.log.get());
    r.handle = KavroConnectionStartV1(&p);
    ASSERT_NE(r.handle, nullptr) << c.why;
    runs.push_back(std::move(r));
  }
  for (auto& r : runs) {
    SCOPED_TRACE(r.c->why);
    EXPECT_TRUE(r.log->wait_for(2, 8000));
  }
  // Long enough for a second limit to come due after the first one.
  std::this_thread::sleep_for(kavro::scaled(3s));
  for (auto& r : runs) {
    SCOPED_TRACE(r.c->why);
    EXPECT_EQ(r.log->all(), (std::vector<std::uint32_t>{2}));
    const std::string label = "[" + std::string(r.c->address) + ":" + std::to_string(r.c->port) + "]";
    EXPECT_EQ(failures(label), (std::vector<std::string>{r.c->reported}));
    KavroConnectionStop(&r.handle);
  }
}

// The TCP ID server is asked only when its host is one of the customer
// editions' DDNS hosts, read from "Kavro.ini" as a comma-separated list.
TEST(RouteSettings, TalmoraHostsComeFromKavroIni) {
  kavro::test::scratch_dir dir;
  struct IniCase {
    const char* why;
    std::string text;
    std::vector<std::string> hosts;
  };
  const IniCase files[] = {
      {"a list with blanks and empty names", "[customer]\ntalmora_ddns_hosts = a.example , 127.0.0.9,,\t\n",
       {"a.example", "127.0.0.9"}},
      {"one name", "[Customer]\nTALMORA_DDNS_HOSTS=b.example\n", {"b.example"}},
      {"no key", "[customer]\nother=a.example\n", {}},
      {"the key in another section", "[KavroLogConig]\ntalmora_ddns_hosts=a.example\n", {}},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.why);
    kavro::sdk_config_instance().talmora_ddns_hosts = {"left.over"};
    kavro::test::write_file(dir / "Kavro.ini", f.text);
    ASSERT_TRUE(kavro::load_ini_settings((dir / "Kavro.ini").string()));
    EXPECT_EQ(kavro::sdk_config_instance().talmora_ddns_hosts, f.hosts);
  }
  kavro::sdk_config_instance().talmora_ddns_hosts = {"b.example"};
  kavro::test::write_file(dir / "Kavro.ini", "[customer]\ntalmora_ddns_hosts=x.example\nnot a line\n");
  EXPECT_FALSE(kavro::load_ini_settings((dir / "Kavro.ini").string()));
  EXPECT_EQ(kavro::sdk_config_instance().talmora_ddns_hosts, (std::vector<std::string>{"b.example"}))
      << "a malformed file changes nothing";

  kavro::sdk_config_instance().talmora_ddns_hosts = {"a.example", "127.0.0.9"};
  struct HostCase {
    const char* server;
    bool accepted;
  };
  const HostCase servers[] = {{"a.example", true}, {"127.0.0.9", true}, {"A.EXAMPLE", false},
                              {"a.example ", false}, {"example", false}, {"", false}};
  for (const auto& h : servers) {
    SCOPED_TRACE(h.server);
    for (const char* type : {"talmora", "custom10"}) {
      asio::io_context io;
      const std::string options = std::string(R"({"ip or id":"DEV","port":0,"p2p type":")") + type +
                                  R"(","protocol":"auto","ddns id server addr":")" + h.server + R"("})";
      kavro::session_p2p p2p(std::weak_ptr<kavro::session_conn>(), options, io, nullptr, "t");
      EXPECT_EQ(p2p.parsed(), h.accepted) << type;
    }
  }
  kavro::sdk_config_instance().talmora_ddns_hosts.clear();
  kavro::test::reset_log_flags();
}

// By ID over TCP through the exports: refused while the ID server's host is
// not a configured one, then found and logged in once it is.
TEST_F(RouteRoads, ByIdOverTcp) {
  const std::string dev = std::to_string(dev_->tcp_port());
  recording_server id(fixed_answer("IP: 127.0.0.1\r\nWEB_PORT: " + dev + "\r\nSTREAM_PORT: " + dev + "\r\n\r\n"),
                      "127.0.0.9", 7026);
  if (!id.bound()) GTEST_SKIP() << "cannot bind 127.0.0.9:7026 for the fake ID server";
  auto p = record("DEV7026", 0, 10);
  p.second_address = "127.0.0.9";

  host_log refused;
  p.user = reinterpret_cast<std::uintptr_t>(&refused);
  void* h = KavroConnectionStartV1(&p);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(refused.wait_for(2));
  KavroConnectionStop(&h);
  EXPECT_TRUE(id.received().empty()) << "an unlisted host is never asked";

  kavro::sdk_config_instance().talmora_ddns_hosts = {"127.0.0.9"};
  p.user = reinterpret_cast<std::uintptr_t>(&log_);
  handle_ = KavroConnectionStartV1(&p);
  expect_logged_in();
  kavro::sdk_config_instance().talmora_ddns_hosts.clear();
  ASSERT_EQ(id.received().size(), 1u);
  EXPECT_EQ(id.received()[0], "DIRGETSVRINFO BMSP/0.3\r\nID:DEV7026\r\n\r\n\r\n");
}


// With the new CGI check the new path is asked first and the old one a second
// later; a 404 then decides only when both paths gave it over the same scheme.
TEST_F(RouteRoads, NewCgiPathGoesFirst) {
  kavro::set_time_speedup(5);
  const std::string port_answer = http_answer(200, "<port>" + std::to_string(dev_->tcp_port()) + "</port>");
  const std::string not_there = http_answer(404, "");
  struct Case {
    const char* why;
    std::string new_cgi;  // answer to "/new-cgi-bin/mediaport.cgi", or kCut
    std::string cgi;      // answer to "/cgi-bin/mediaport.cgi", or kCut
    route_outcome want;
    bool cgi_asked;
  };
  const Case cases[] = {
      {"404 for both paths", not_there, not_there, http_api, true},
      {"404 for the new path alone", not_there, kCut, not_found, true},
      {"404 for the old path alone", kCut, not_there, not_found, true},
      {"the new path names the port", port_answer, not_there, logged_in, false},
      {"the old path names the port", not_there, port_answer, logged_in, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    recording_server web([&c](const std::string& got) -> std::optional<std::string> {
      if (!is_http_request(got)) return kCut;
      if (got.find("\r\n\r\n") == std::string::npos) return std::nullopt;
      if (got.rfind("GET /new-cgi-bin/mediaport.cgi ", 0) == 0) return c.new_cgi;
      if (got.rfind("GET /cgi-bin/mediaport.cgi ", 0) == 0) return c.cgi;
      return kCut;
    });
    ASSERT_TRUE(web.bound());
    host_log log;
    auto p = record("127.0.0.1", web.port());
    p.new_cgi_check = 1;
    p.user = reinterpret_cast<std::uintptr_t>(&log);
    void* h = KavroConnectionStartV1(&p);
    ASSERT_NE(h, nullptr);
    expect_outcome(log, c.want);
    KavroConnectionStop(&h);
    std::vector<std::string> paths;
    for (const auto& got : web.received())
      if (is_http_request(got)) paths.push_back(got.substr(0, got.find(' ', 4)));
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), "GET /new-cgi-bin/mediaport.cgi");
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "GET /cgi-bin/mediaport.cgi"), c.cgi_asked ? 1 : 0);
  }
}

// An ID server's address whose CGI answer is 404 is confirmed through
// "/API/Login/Range": "http_api_version" in "data" keeps the HTTP API, a
// "data" without it means the private protocol on the media port when the ID
// server named one, and anything else finds nothing.
TEST_F(RouteRoads, LoginRangeConfirmsAnIdServerAddress) {
  kavro::set_time_speedup(5);
  struct Case {
    const char* why;
    std::string range;  // the answer to the POST
    bool media_port;    // the ID server names the device's port as the media port
    route_outcome want;
  };
  const Case cases[] = {
      {"version named", http_answer(200, R"({"data":{"http_api_version":"1.2"}})"), true, http_api},
      {"data without the version", http_answer(200, R"({"data":{}})"), true, logged_in},
      {"version null", http_answer(200, R"({"data":{"http_api_version":null}})"), true, logged_in},
      {"data without the version, no media port", http_answer(200, R"({"data":{}})"), false, not_found},
      {"data null", http_answer(200, R"({"data":null})"), true, not_found},
      {"no data", http_answer(200, R"({"code":0})"), true, not_found},
      {"not an object", http_answer(200, "[1,2]"), true, not_found},
      {"not JSON", http_answer(200, "<html>"), true, not_found},
      {"404", http_answer(404, R"({"data":{"http_api_version":"1.2"}})"), true, not_found},
      {"no answer", kCut, true, not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    recording_server web([&c](const std::string& got) -> std::optional<std::string> {
      if (!is_http_request(got)) return kCut;
      if (got.find("\r\n\r\n") == std::string::npos) return std::nullopt;
      if (got.rfind("POST /API/Login/Range ", 0) == 0) return c.range;
      return http_answer(404, "");
    });
    ASSERT_TRUE(web.bound());
    std::string tags = "<LocalIP>127.0.0.1</LocalIP><HttpPort>" + std::to_string(web.port()) + "</HttpPort>";
    if (c.media_port) tags += "<MediaPort>" + std::to_string(dev_->tcp_port()) + "</MediaPort>";
    recording_server id(fixed_answer(http_answer(200, tags)), "127.0.0.11", 80);
    if (!id.bound()) GTEST_SKIP() << "cannot bind 127.0.0.11:80 for the fake ID server";
    host_log log;
    auto p = record("DEVRANGE", 0, 1);
    p.second_address = "127.0.0.11";
    p.http_api_version_check = 1;
    p.user = reinterpret_cast<std::uintptr_t>(&log);
    void* h = KavroConnectionStartV1(&p);
    ASSERT_NE(h, nullptr);
    expect_outcome(log, c.want);
    KavroConnectionStop(&h);
    int range = 0;
    for (const auto& got : web.received())
      range += got == "POST /API/Login/Range HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Boost.Beast/266\r\n\r\n";
    EXPECT_EQ(range, 1) << "the probe asks once; an HTTP-API login may ask again in its own form";
  }
}
