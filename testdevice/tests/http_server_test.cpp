/*
 * Runs a real http_server on loopback and compares both ends of the exchange: the bytes a client
 * reads back, and what the server recorded. A test starts a server around a handler, connects a
 * client to its port, sends text made by post, and reads the answers before looking at requests()
 * or raw_received(). The client's receive time-out turns silence into an empty answer, so the
 * stall tests end instead of hanging.
 */
#include "testdevice/http_server.h"
#include "testdevice/tests/http_test_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using testdevice::http_response;
using testdevice::http_server;
using testdevice::http_server_options;
using clock_type = std::chrono::steady_clock;
using testdevice::test::client;
using testdevice::test::dbg_frame;
using testdevice::test::post;

// Joins with single spaces, so an empty body still leaves a space after the target; the expected
// texts below include it.
http_server::handler echo = [](const testdevice::http_request_seen& r) {
  return http_response{.body = r.method + " " + r.target + " " + r.body};
};

TEST(HttpServer, KeepsTheConnectionForSeveralRequestsUntilTheRequestSaysClose) {
  http_server web({}, echo);
  ASSERT_TRUE(web.ok());
  client c(web.port());
  ASSERT_TRUE(c.connected());
  const std::string first = post("/API/Login/Range", "");
  const std::string second = post("/API/Web/Login", "{\"data\":null}", "X-csrftoken: t1\r\n");
  // Both requests in one segment: the second must not be lost behind the first.
  ASSERT_TRUE(c.send(first + second));
  // The length 22 is POST (4), a space, the 16-character target and the space before the empty
  // body.
  EXPECT_EQ(c.answer(),
            "HTTP/1.1 200 OK\r\nContent-Length: 22\r\nConnection: keep-alive\r\n\r\nPOST /API/Login/Range ");
  EXPECT_NE(c.answer().find("POST /API/Web/Login {\"data\":null}"), std::string::npos);
  ASSERT_TRUE(c.send(post("/API/Web/Logout", "", "Connection: close\r\n")));
  EXPECT_NE(c.answer().find("Connection: close"), std::string::npos);
  EXPECT_TRUE(c.closed_by_peer());

  auto seen = web.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].raw, first);
  EXPECT_EQ(seen[1].raw, second);
  // The request spelled the field X-csrftoken, so this passes only if the lookup ignores case.
  EXPECT_EQ(seen[1].field("x-CSRFtoken"), "t1");
  EXPECT_EQ(seen[1].count("Host"), 1u);
  // Connections and requests are both numbered from 1, while raw_received() below is indexed from
  // 0.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[static_cast<std::size_t>(i)].connection, 1);
    EXPECT_EQ(seen[static_cast<std::size_t>(i)].index, i + 1);
  }
  EXPECT_EQ(web.connections(), 1);
  EXPECT_EQ(web.raw_received().at(0), first + second + post("/API/Web/Logout", "", "Connection: close\r\n"));
}

struct AnswerCase {
  http_response response;
  std::string head;  // the whole answer
  // With Content-Length 9 and a body of abc, answer() would wait for six more bytes and return
  // nothing, so rest() is used.
  bool until_close;   // read it to the close: its length is a lie
  bool closes;
  const char* why;
};

TEST(HttpServer, BuildsAnswersAsTheHandlerAsks) {
  // The HTTP/1.0 row expects a close although .close is not set. A Content-Length from the handler
  // replaces the server's own and comes after Connection.
  const AnswerCase cases[] = {
      {{.status = 401, .fields = {{"WWW-Authenticate", "Basic realm=\"x\""}}},
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: keep-alive\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n",
       false, false, "reason phrase, handler field after the server's"},
      {{.status = 400, .reason = "Nope", .body = "{}", .close = true},
       "HTTP/1.1 400 Nope\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", false, true, "close"},
      {{.body = "abc", .http10 = true}, "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, true, "http10"},
      {{.fields = {{"Content-Length", "9"}}, .body = "abc", .close = true},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 9\r\n\r\nabc", true, true, "the handler's length"},
      {{.head_padding = 10}, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\nX-Padding: pppppppppp\r\n\r\n",
       false, false, "padding"},
      {{.raw = "HTTP/1.1 204 No Content\r\n\r\n"}, "HTTP/1.1 204 No Content\r\n\r\n", false, false, "raw"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    http_server web({}, [&](const auto&) { return k.response; });
    ASSERT_TRUE(web.ok());
    // The time-out is short because closed_by_peer() has to wait it out on connections that stay
    // open.
    client c(web.port(), 150);
    ASSERT_TRUE(c.send(post("/x", "")));
    EXPECT_EQ(k.until_close ? c.rest() : c.answer(), k.head);
    EXPECT_EQ(c.closed_by_peer(), k.closes);
  }
}

TEST(HttpServer, TakesTheDebugMessageOffBeforeTheRequestAndBeforeTheClientHello) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    http_server web({.tls = tls}, echo);
    ASSERT_TRUE(web.ok());
    client c(web.port());
    const std::string frame = dbg_frame("[conn] login_range");
    // Goes straight to the socket, so the frame travels in clear even when TLS follows; c.send()
    // would encrypt once the handshake has created the session.
    ASSERT_EQ(::send(c.fd(), frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    if (tls) {
      ASSERT_TRUE(c.handshake());
    }
    ASSERT_TRUE(c.send(post("/API/Login/Range", "")));
    ASSERT_TRUE(c.send(post("/API/Web/Login", "")));
    EXPECT_NE(c.answer().find("/API/Login/Range"), std::string::npos);
    EXPECT_NE(c.answer().find("/API/Web/Login"), std::string::npos);
    auto seen = web.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].prefix, frame);
    EXPECT_EQ(seen[0].raw, post("/API/Login/Range", ""));
    EXPECT_EQ(seen[1].prefix, "");
    const std::string raw = web.raw_received().at(0);
    // The raw record keeps the bytes as they came off the socket, still encrypted under TLS, while
    // seen[0].raw holds the decrypted request without the frame.
    EXPECT_EQ(raw.substr(0, frame.size()), frame);
    if (tls) {
      EXPECT_EQ(raw[frame.size()], '\x16');  // a handshake record follows
    }
  }
}

TEST(HttpServer, AcceptsEveryTlsVersionTheClientOffers) {
  http_server web({.tls = true}, echo);
  ASSERT_TRUE(web.ok());
  // handshake() sets this version as both minimum and maximum, so a server without it fails the
  // handshake instead of settling on another.
  for (int version : {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    client c(web.port());
    ASSERT_TRUE(c.handshake(version));
    EXPECT_EQ(c.tls_version(), version);
    ASSERT_TRUE(c.send(post("/API/Web/Get_Private_Key", "{\"number\":1}")));
    EXPECT_NE(c.answer().find("{\"number\":1}"), std::string::npos);
  }
}

TEST(HttpServer, StallsAndFaultsAnswerNothingAndStopStillReturnsAtOnce) {
  struct StallCase {
    http_server_options options;
    http_response response;
    bool handshake;    // the client tries TLS first
    bool recorded;     // the request reaches the record
    bool closes;       // the server closes at once
    const char* why;
  };
  const StallCase cases[] = {
      {{.stall_mode = http_server_options::stall::after_accept}, {}, false, false, false, "after accept"},
      {{.tls = true, .stall_mode = http_server_options::stall::in_handshake}, {}, true, false, false, "in handshake"},
      {{}, {.no_answer = true}, false, true, false, "no answer"},
      {{}, {.drop = true}, false, true, true, "drop"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    http_server web(k.options, [&](const auto&) { return k.response; });
    ASSERT_TRUE(web.ok());
    client c(web.port(), 150);
    if (k.handshake) {
      // The client gives up when its 150 ms receive time-out expires inside SSL_connect.
      EXPECT_FALSE(c.handshake());
      EXPECT_FALSE(web.raw_received().at(0).empty());  // the ClientHello was read
    } else {
      // The send succeeds even if the server never reads, because the kernel buffers the bytes.
      ASSERT_TRUE(c.send(post("/API/Event/Check", "{}")));
      EXPECT_EQ(c.answer(), "");
      EXPECT_EQ(c.closed_by_peer(), k.closes);
      // An expected request may take up to 2 s; an expected absence has to wait its whole time, so
      // it gets 50 ms.
      EXPECT_EQ(web.wait_for_requests(1, k.recorded ? 2000 : 50), k.recorded);
    }
    EXPECT_EQ(web.open_connections(), k.closes ? 0 : 1);
    auto t0 = clock_type::now();
    web.stop();
    // The client still holds its end open here, so stop() has to end the stalled connection by
    // itself.
    EXPECT_LT(clock_type::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(web.open_connections(), 0);
  }
}

TEST(HttpServer, DelaysTheAnswerInRealTime) {
  http_server web({}, [](const auto&) { return http_response{.delay_ms = 200}; });
  client c(web.port());
  // Taken before the send, so a slow machine can only lengthen the measured time and the lower
  // bound still holds.
  auto t0 = clock_type::now();
  ASSERT_TRUE(c.send(post("/x", "")));
  EXPECT_NE(c.answer(), "");
  EXPECT_GE(clock_type::now() - t0, std::chrono::milliseconds(200));
}

TEST(HttpServer, RefusesAnOversizedHeadWith431AndCloses) {
  http_server web({.max_head = 1024}, echo);
  // The rest of the head takes 65 bytes, so these pads give 965, 1165 and 5065 bytes against a
  // limit of 1024.
  for (std::size_t pad : {900u, 1100u, 5000u}) {
    SCOPED_TRACE(pad);
    client c(web.port());
    c.send(post("/x", "", "X-Big: " + std::string(pad, 'a') + "\r\n"));
    std::string a = c.answer();
    if (pad < 1000) {  // within the limit
      EXPECT_EQ(a.substr(0, 15), "HTTP/1.1 200 OK");
    } else {
      EXPECT_EQ(a.substr(0, 13), "HTTP/1.1 431 ");
      EXPECT_NE(a.find("Connection: close"), std::string::npos);
      EXPECT_TRUE(c.closed_by_peer());
    }
  }
  // Three clients connected, but the two refused heads leave no entry in the record.
  EXPECT_EQ(web.requests().size(), 1u);
}

TEST(HttpServer, TellsWhetherAConnectionIsStillOpen) {
  http_server web({}, echo);
  {
    client c(web.port());
    // connect() can succeed before the server has accepted, so the test waits for the server's own
    // count.
    ASSERT_TRUE(web.wait_for_connections(1, 2000));
    EXPECT_TRUE(web.connection_open(1));
  }
  // The server notices the client's close a little later, so this polls for up to about one
  // second.
  for (int i = 0; i < 100 && web.connection_open(1); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(web.connection_open(1));
  // A connection number that was not handed out counts as not open.
  EXPECT_FALSE(web.connection_open(2));
}

}  // namespace
