/*
 * Exercises a TCP service that takes an 8-byte query and returns 16 bytes with a port number
 * stored from byte 8, low byte first. ask plays the client for one connection and reports the
 * bytes and the close it saw; the tests compare that with the configured answer and with the
 * queries the service recorded.
 */
#include "testdevice/media_port_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using testdevice::media_port_answer;
using bytes = std::vector<std::uint8_t>;

const bytes kQuery = {1, 0, 0, 0, 0, 0, 0, 0};

// What a client got for the bytes it sent: everything that arrived, and
// whether the service closed the connection within `wait_ms`.
struct exchange {
  bytes reply;
  bool closed = false;
};

// `finish`: the client closes its sending side after the request.
exchange ask(std::uint16_t port, const bytes& request, int wait_ms = 2000, bool finish = false) {
  exchange out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect looks like a silent service: empty reply, closed false. The check on
  // queries() tells them apart.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Closes the sending half only, so a reply or a close can still be read.
  if (finish) ::shutdown(fd, SHUT_WR);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts again after each chunk, and running out leaves closed false.
    if (::poll(&p, 1, wait_ms) <= 0) break;
    std::uint8_t buf[64];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    // A reset counts as closed too, not just an orderly end.
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.reply.insert(out.reply.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

TEST(MediaPortService, AnswersTheQueryAsConfigured) {
  struct answer_case {
    media_port_answer answer;
    int wait_ms;
    bytes reply;
    bool closed;
    const char* why;
  };
  // 0x88 0x13 is 0x1388 with the low byte first, which is 5000.
  const bytes good = {1, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x13, 0, 0, 0, 0, 0, 0};
  bytes bad = good;
  bad[0] = 2;
  const answer_case cases[] = {
      {media_port_answer::good, 2000, good, true, "port 5000"},
      {media_port_answer::bad_first_byte, 2000, bad, true, "byte 0 is 2"},
      {media_port_answer::short_reply, 2000, bytes(good.begin(), good.begin() + 10), true, "10 of 16 bytes"},
      {media_port_answer::silence, 200, {}, false, "no answer, connection kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testdevice::media_port_service service({.media_port = 5000, .answer = c.answer});
    ASSERT_TRUE(service.ok());
    const auto got = ask(service.port(), kQuery, c.wait_ms);
    EXPECT_EQ(got.reply, c.reply);
    EXPECT_EQ(got.closed, c.closed);
    // The query is recorded in silence mode as well.
    EXPECT_EQ(service.queries(), std::vector<bytes>{kQuery});
  }
}

TEST(MediaPortService, AnswersOnlyAWholeQueryAndFollowsChangedKnobs) {
  testdevice::media_port_service service({.media_port = 9000});
  ASSERT_TRUE(service.ok());

  // The half-close tells the service that the other five bytes will not come.
  const auto partial = ask(service.port(), {1, 0, 0}, 2000, true);
  EXPECT_TRUE(partial.reply.empty()) << "three bytes are not a query";
  EXPECT_TRUE(partial.closed);
  EXPECT_EQ(service.queries(), std::vector<bytes>{bytes({1, 0, 0})});

  // The knobs change while the service runs and take effect on the next connection; 0x1234 then
  // arrives as 0x34 0x12.
  service.set_media_port(0x1234);
  service.set_answer(media_port_answer::bad_first_byte);
  const auto changed = ask(service.port(), kQuery);
  ASSERT_EQ(changed.reply.size(), 16u);
  EXPECT_EQ(changed.reply[0], 2);
  EXPECT_EQ(changed.reply[8], 0x34);
  EXPECT_EQ(changed.reply[9], 0x12);
  EXPECT_EQ(service.connections(), 2);
}

TEST(MediaPortService, StopEndsASilentConnection) {
  testdevice::media_port_service service({.media_port = 5000, .answer = media_port_answer::silence});
  ASSERT_TRUE(service.ok());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(service.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::send(fd, kQuery.data(), kQuery.size(), MSG_NOSIGNAL);
  // Makes sure the service has read the query and is holding the connection before stop() is
  // called.
  ASSERT_TRUE(service.wait_for_queries(1, 2000));
  service.stop();
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  char c;
  // Zero is an orderly close and a negative result a reset; either shows that the connection
  // ended.
  EXPECT_LE(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

}  // namespace
