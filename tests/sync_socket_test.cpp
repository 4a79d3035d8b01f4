// The blocking socket against small peers on the loopback interface. Nothing
// here sends a packet to any address outside 127.0.0.0/8 and ::1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

using namespace kavro;
using namespace std::chrono_literals;

namespace {

// The socket with its first-use flags in view, as the protocol connection
// built on it reads them.
struct probe_socket : SyncSocket {
  using SyncSocket::SyncSocket;
  // Both flags are nonzero until the first transfer in their direction.
  bool first_send() const { return nothing_sent_yet_ != 0; }
  bool first_receive() const { return nothing_received_yet_ != 0; }
};

// A plain socket of the test's own, closed at the end.
struct fd_guard {
  int fd = -1;
  fd_guard() = default;
  explicit fd_guard(int f) : fd(f) {}
  // The source is left at -1 so that one guard alone closes the descriptor.
  fd_guard(fd_guard&& o) noexcept : fd(o.fd) { o.fd = -1; }
  fd_guard& operator=(fd_guard&& o) noexcept {
    // The old descriptor moves into the other guard. With a temporary, as in peer = fd_guard(), it
    // is closed at the end of that statement, which is how the tests close a peer.
    std::swap(fd, o.fd);
    return *this;
  }
  ~fd_guard() {
    if (fd >= 0) ::close(fd);
  }
};

// The port is in host byte order, and 0 lets the system choose at bind. The caller must pass len
// on to bind, connect or sendto, as the two address types differ in size.
sockaddr_storage loopback(int family, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

// Reads back the port the system chose for a bind to port 0, in host byte order.
std::uint16_t port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// A loopback socket bound to a port the system picks; listening when backlog >= 0.
fd_guard bound_peer(int family, int type, int backlog = -1) {
  fd_guard s(::socket(family, type | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return s;
  socklen_t len = 0;
  const sockaddr_storage a = loopback(family, 0, len);
  // The empty guard (fd -1) reports the failure, while s closes the socket on the way out.
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&a), len) != 0) return fd_guard();
  if (backlog >= 0 && ::listen(s.fd, backlog) != 0) return fd_guard();
  return s;
}

bool ipv6_loopback_available() { return bound_peer(AF_INET6, SOCK_DGRAM).fd >= 0; }

fd_guard accept_one(int listener) {
  pollfd p{listener, POLLIN, 0};
  // Bounds the wait to 5 s, so a connection that does not come fails the test instead of blocking
  // in accept4.
  if (::poll(&p, 1, 5000) != 1) return fd_guard();
  return fd_guard(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

bool read_exactly(int fd, void* out, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (n > 0) {
    pollfd w{fd, POLLIN, 0};
    // The 5 s apply to each piece, not to the whole read. A peer that closes early makes recv
    // return 0, and the result is false.
    if (::poll(&w, 1, 5000) != 1) return false;
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::string tag_for(const char* host, std::uint16_t port) {
  char tag[64];
  std::snprintf(tag, sizeof tag, "[%s:%u]", host, static_cast<unsigned>(port));
  return tag;
}

// Opens a log file for the test, turns the socket lines on and sets the time
// scale back afterwards.
class SyncSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Flags left on by an earlier test would add lines and break the exact counts below, so they
    // are cleared before the socket flag goes on.
    kavro::test::reset_log_flags();
    ASSERT_TRUE(log_file_open((dir_ / "kavro.log").c_str()));
    gEnableNetErr = 1;
  }
  void TearDown() override {
    log_file_close();
    kavro::test::reset_log_flags();
    // The time scale is not tied to one socket, so a value of 100 left behind would shorten later
    // tests' time-outs.
    set_time_speedup(1);
  }
  // The log lines without their 26-character time stamps.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // split_lines keeps the newline, which is why the expected texts below end in one.
    for (auto& l : kavro::test::split_lines(kavro::test::read_file(dir_ / "kavro.log"))) out.push_back(l.substr(26));
    return out;
  }
  // The lines of one operation.
  std::vector<std::string> lines_of(const std::string& fun) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find("fun:" + fun + ",") != std::string::npos) out.push_back(l);
    return out;
  }
  // A stream socket connected to a fresh loopback listener, and the peer's end.
  void connect_tcp(probe_socket& s, fd_guard& peer, const char* host = "127.0.0.1", int family = AF_INET) {
    // Kept in the fixture so that tests can ask for its port later. A second call closes the
    // earlier listener. The assertions here leave just this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    listener_ = bound_peer(family, SOCK_STREAM, 4);
    ASSERT_GE(listener_.fd, 0);
    const std::uint16_t port = port_of(listener_.fd);
    ASSERT_EQ(s.Socket(host, port, tag_for(host, port).c_str(), true), 1);
    // The kernel completes the handshake from the listen queue, so connecting before accepting
    // works on one thread.
    ASSERT_EQ(s.Connect_(3000), 1);
    peer = accept_one(listener_.fd);
    ASSERT_GE(peer.fd, 0);
  }

  kavro::test::scratch_dir dir_;
  fd_guard listener_;
};

// The family must match the address text, since the listener is made from one and the client from
// the other.
void tcp_round_trip(const char* host, int family) {
  fd_guard listener = bound_peer(family, SOCK_STREAM, 4);
  ASSERT_GE(listener.fd, 0);
  const std::uint16_t port = port_of(listener.fd);
  probe_socket s("trip");
  ASSERT_EQ(s.Socket(host, port, tag_for(host, port).c_str(), true), 1);
  EXPECT_TRUE(s.is_tcp());
  ASSERT_EQ(s.Connect_(3000), 1);
  // Connecting alone clears neither flag; they change with the first data sent and the first
  // received.
  EXPECT_TRUE(s.first_send());
  EXPECT_TRUE(s.first_receive());
  fd_guard peer = accept_one(listener.fd);
  ASSERT_GE(peer.fd, 0);

  const char hello[] = "hello";
  // Success is 1, not the number of bytes.
  ASSERT_EQ(s.Send(hello, 5), 1);
  EXPECT_FALSE(s.first_send());
  char got[5];
  ASSERT_TRUE(read_exactly(peer.fd, got, 5));
  EXPECT_EQ(std::string(got, 5), "hello");

  // The answer comes in two pieces; one Recv collects both.
  ASSERT_EQ(::send(peer.fd, "abc", 3, 0), 3);
  std::thread later([&] {
    // The pause makes it likely that Recv has taken "abc" and is waiting for the other five bytes
    // when they come.
    std::this_thread::sleep_for(20ms);
    ::send(peer.fd, "defgh", 5, 0);
  });
  char answer[8];
  EXPECT_EQ(s.Recv(answer, 8), 1);
  later.join();
  EXPECT_EQ(std::string(answer, 8), "abcdefgh");
  EXPECT_FALSE(s.first_receive());

  // A new conversation starts with both flags set again.
  s.KillSocket(__LINE__);
  // This second connection is not accepted by anyone; it completes in the listener's queue, which
  // has room for it.
  ASSERT_EQ(s.Socket(host, port, nullptr, true), 1);
  ASSERT_EQ(s.Connect_(3000), 1);
  EXPECT_TRUE(s.first_send());
  EXPECT_TRUE(s.first_receive());
}

void udp_round_trip(const char* host, int family) {
  fd_guard peer = bound_peer(family, SOCK_DGRAM);
  ASSERT_GE(peer.fd, 0);
  const std::uint16_t port = port_of(peer.fd);
  probe_socket s("udp");
  ASSERT_EQ(s.Socket(host, port, tag_for(host, port).c_str(), false), 1);
  EXPECT_FALSE(s.is_tcp());
  // No connect comes first: the destination is the address given to Socket.
  ASSERT_EQ(s.SendTo("ping", 4), 1);
  EXPECT_FALSE(s.first_send());

  char got[16];
  // The client has not bound a port itself, so the answer goes to the source address of its
  // datagram.
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  ASSERT_EQ(::recvfrom(peer.fd, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &from_len), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  ASSERT_EQ(::sendto(peer.fd, "pong!", 5, 0, reinterpret_cast<sockaddr*>(&from), from_len), 5);
  char answer[100];
  // Holds the buffer's capacity on the way in and the datagram's size on the way out: 100 becomes
  // 5.
  std::uint32_t len = sizeof answer;
  ASSERT_EQ(s.RecvFrom(answer, &len), 1);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(std::string(answer, 5), "pong!");
  EXPECT_FALSE(s.first_receive());
}

}  // namespace

TEST_F(SyncSocketTest, RoundTripsOverIpv4) {
  // Taken with the log file already open, so it counts on both sides. The helpers' sockets are
  // gone when they return, and the two numbers must match.
  const int fds = kavro::test::fd_count();
  tcp_round_trip("127.0.0.1", AF_INET);
  udp_round_trip("127.0.0.1", AF_INET);
  EXPECT_EQ(kavro::test::fd_count(), fds) << "a socket outlived its object";
  // The answer that came in two pieces is not an error and leaves no line.
  EXPECT_TRUE(lines_of("SyncSocket::Recv").empty());
}

TEST_F(SyncSocketTest, RoundTripsOverIpv6) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  tcp_round_trip("::1", AF_INET6);
  udp_round_trip("::1", AF_INET6);
}

TEST_F(SyncSocketTest, EmptyAndOversizedReceivesLeaveTheSocketAlone) {
  // Socket was not called on this one, so a request for zero bytes has to succeed before any
  // descriptor is needed.
  probe_socket idle("idle");
  char b[4];
  EXPECT_EQ(idle.Recv(b, 0), 1) << "no socket, and none needed";
  std::uint32_t zero = 0;
  EXPECT_EQ(idle.RecvFrom(b, &zero), 1);
  EXPECT_TRUE(idle.first_receive());

  probe_socket s("sized");
  fd_guard peer;
  ASSERT_NO_FATAL_FAILURE(connect_tcp(s, peer));
  // Sent first, so that the zero-length and oversized reads have something they could wrongly
  // consume.
  ASSERT_EQ(::send(peer.fd, "data", 4, 0), 4);
  EXPECT_EQ(s.Recv(b, 0), 1);
  EXPECT_TRUE(s.first_receive());
  // One byte more than 16 MiB (16,777,216 + 1). The buffer really has that size, so a Recv that
  // did not refuse the request would still write within bounds.
  std::vector<std::uint8_t> big(0x1000001);
  EXPECT_EQ(s.Recv(big.data(), 0x1000001), 0);
  EXPECT_TRUE(s.first_receive());
  EXPECT_EQ(s.Recv(b, 4), 1) << "the pending bytes are still there";
  EXPECT_EQ(std::string(b, 4), "data");
  EXPECT_TRUE(lines_of("SyncSocket::Recv").empty());
}

TEST_F(SyncSocketTest, ConnectThatNeverCompletesFailsQuietly) {
  // Two ways a loopback connect does not happen: a listener whose queue is
  // full drops the handshake, so the attempt hangs until the time-out; a port
  // that is bound but not listening refuses it at once.
  std::vector<fd_guard> fillers;
  fd_guard full = bound_peer(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(full.fd, 0);
  const std::uint16_t full_port = port_of(full.fd);
  bool queue_full = false;
  // A connect that completes makes its socket writable within the 300 ms. The first one that stays
  // pending shows the queue is full, and the loop ends.
  for (int i = 0; i < 16 && !queue_full; ++i) {
    fd_guard c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    socklen_t len = 0;
    const sockaddr_storage a = loopback(AF_INET, full_port, len);
    ::connect(c.fd, reinterpret_cast<const sockaddr*>(&a), len);
    pollfd p{c.fd, POLLOUT, 0};
    queue_full = ::poll(&p, 1, 300) == 0;
    // The fillers must stay open, or their places in the queue might come free and the timed
    // connect could succeed.
    fillers.push_back(std::move(c));
  }
  if (!queue_full) GTEST_SKIP() << "this kernel never left a connect to a full listener pending";

  // Holding the port bound keeps another program from listening on it during the test.
  fd_guard deaf = bound_peer(AF_INET, SOCK_STREAM);
  ASSERT_GE(deaf.fd, 0);

  struct Case {
    const char* why;
    std::uint16_t port;
    bool waits;  // for the whole time-out
  };
  set_time_speedup(100);  // the 30-second time-out runs in 0.3 s
  for (const Case c : {Case{"full listen queue", full_port, true}, Case{"bound, not listening", port_of(deaf.fd), false}}) {
    SCOPED_TRACE(c.why);
    probe_socket s("connect");
    ASSERT_EQ(s.Socket("127.0.0.1", c.port, nullptr, true), 1);
    const auto t0 = std::chrono::steady_clock::now();
    // At scale 100 the time-out lasts 300 ms. The 250 ms limit below tells a wait from a refusal
    // with some room for timing, and 5 s catches a time-out that ignored the scale.
    EXPECT_EQ(s.Connect_(30000), 0);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (c.waits)
      EXPECT_GE(took, 250ms);
    else
      EXPECT_LT(took, 250ms);
    EXPECT_LT(took, 5s);
  }
  // Neither the time-out nor the refusal may write a line, even with the flag on.
  EXPECT_TRUE(lines_of("SyncSocket::Connect_").empty());
  EXPECT_TRUE(lines_of("SyncSocket::Select").empty());
}

TEST_F(SyncSocketTest, PeerCloseFailsRecvWithItsLine) {
  probe_socket s("closing");
  fd_guard peer;
  ASSERT_NO_FATAL_FAILURE(connect_tcp(s, peer));
  ASSERT_EQ(::send(peer.fd, "abc", 3, 0), 3);
  // Closes the peer after three of the eight bytes. Recv collects those, then meets the end of the
  // stream and fails as a whole.
  peer = fd_guard();
  char b[8];
  EXPECT_EQ(s.Recv(b, 8), 0);
  const std::string tag = tag_for("127.0.0.1", port_of(listener_.fd));
  // An orderly close sets no error number, hence err:0 with recv_ret:0, and res:3 tells how much
  // had arrived of the 8 requested.
  EXPECT_EQ(lines_of("SyncSocket::Recv"),
            (std::vector<std::string>{tag + " [closing] sock:" + std::to_string(s.handle()) +
                                      ", err:0, fun:SyncSocket::Recv, line:507, recv_ret:0, req:8, res:3\n"}));

  // With the flag off the same failure writes nothing.
  gEnableNetErr = 0;
  EXPECT_EQ(s.Recv(b, 8), 0);
  EXPECT_EQ(lines_of("SyncSocket::Recv").size(), 1u);
}

// Short reads come from one read ahead of the caller: heads and bodies of many
// messages sent at once arrive whole and in order across reads of every size,
// and what was read ahead is never handed out from a socket that was closed or
// replaced.
TEST_F(SyncSocketTest, ReadAheadKeepsTheStreamWholeAcrossReadsOfEverySize) {
  probe_socket s("ahead");
  fd_guard peer;
  ASSERT_NO_FATAL_FAILURE(connect_tcp(s, peer));
  std::vector<std::uint8_t> sent(200000);
  // The i / 256 term shifts the pattern in each block, so data displaced by exactly 256 bytes is
  // noticed: byte 0 is 0, byte 256 is 1.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 131 + i / 256);
  // Sending needs its own thread: 200000 bytes may not fit in the socket buffers, and a blocked
  // send here would leave nobody to read.
  std::thread writer([&] {
    for (std::size_t off = 0; off < sent.size();) {
      const ssize_t n = ::send(peer.fd, sent.data() + off, std::min<std::size_t>(7000, sent.size() - off), 0);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  });
  // Reads of 1, 12 and 8192 bytes (heads and pack bodies), one larger than the
  // read-ahead, and one that ends exactly at the end.
  const std::uint32_t sizes[] = {1, 12, 8192, 3, 40000, 12, 16383, 16384, 5};
  std::vector<std::uint8_t> got;
  std::size_t k = 0;
  while (got.size() < sent.size()) {
    // The sizes add up to 80992, so two rounds give 161984 bytes. The next four reads reach
    // 170192, and the 40000 is cut to the remaining 29808, because asking for more would wait for
    // bytes that do not come.
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(sizes[k++ % std::size(sizes)], sent.size() - got.size()));
    std::vector<std::uint8_t> part(n);
    ASSERT_EQ(s.Recv(part.data(), n), 1) << "at byte " << got.size();
    got.insert(got.end(), part.begin(), part.end());
  }
  writer.join();
  // Compared as a bool so that a failure does not print both buffers.
  EXPECT_TRUE(got == sent);

  // Bytes read ahead of a socket die with it.
  ASSERT_EQ(::send(peer.fd, "0123456789", 10, 0), 10);
  char b[4];
  ASSERT_EQ(s.Recv(b, 2), 1);  // the other eight wait in the read-ahead
  s.KillSocket(__LINE__);
  // Must fail, not hand out the "23" left over from the killed socket.
  EXPECT_EQ(s.Recv(b, 2), 0);
  fd_guard peer2;
  ASSERT_NO_FATAL_FAILURE(connect_tcp(s, peer2));
  ASSERT_EQ(::send(peer2.fd, "ab", 2, 0), 2);
  // The same object is now connected to peer2; stale read-ahead would show up as "23" in place of
  // "ab".
  ASSERT_EQ(s.Recv(b, 2), 1);
  EXPECT_EQ(std::string(b, 2), "ab");
}

TEST_F(SyncSocketTest, SendToAResetPeerFailsWithoutASignal) {
  probe_socket s("reset");
  fd_guard peer;
  ASSERT_NO_FATAL_FAILURE(connect_tcp(s, peer));
  // Lingering for zero seconds makes close send a reset instead of an orderly end.
  const linger abort_close{1, 0};
  ASSERT_EQ(::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close), 0);
  peer = fd_guard();
  // The first send learns of the reset; the next one would raise SIGPIPE and
  // end the process if the socket let it.
  const char data[16] = {};
  EXPECT_EQ(s.Send(data, 16), 0);
  EXPECT_EQ(s.Send(data, 16), 0);
  const auto sent = lines_of("SyncSocket::Send");
  ASSERT_EQ(sent.size(), 2u);
  // 104 is ECONNRESET and 32 is EPIPE on Linux. Either is accepted for both sends, and each failed
  // call must write its own line.
  const std::regex line(R"(^\[127\.0\.0\.1:\d+\] \[reset\] sock:\d+, err:(104|32), fun:SyncSocket::Send, line:486, send_ret:-1, data_len:16\n$)");
  for (const auto& l : sent) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

TEST_F(SyncSocketTest, ReceiveTimeOutRunsOnTheTimeScale) {
  probe_socket s("slow");
  fd_guard peer;
  ASSERT_NO_FATAL_FAILURE(connect_tcp(s, peer));
  // Set after connect_tcp, so the connect keeps its full 3 s. From here 20000 ms last 200 ms, and
  // the lower bound of 150 ms leaves room for timing.
  set_time_speedup(100);
  ASSERT_EQ(s.SetRecvTimeout(20000), 1);
  ASSERT_EQ(s.SetSendTimeout(20000), 1);
  ASSERT_EQ(s.SetRecvBufferSize(65536), 1);
  const auto t0 = std::chrono::steady_clock::now();
  char b[4];
  EXPECT_EQ(s.Recv(b, 4), 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
  const auto recv = lines_of("SyncSocket::Recv");
  ASSERT_EQ(recv.size(), 1u);
  // A blocking receive that runs into its time-out reports EAGAIN; res:0 because nothing had
  // arrived.
  EXPECT_NE(recv[0].find("err:" + std::to_string(EAGAIN) + ", fun:SyncSocket::Recv, line:507, recv_ret:-1, req:4, res:0\n"),
            std::string::npos)
      << recv[0];
}

TEST_F(SyncSocketTest, KillSocketFromAnotherThreadAbortsABlockedRecv) {
  probe_socket s("blocked");
  fd_guard peer;
  ASSERT_NO_FATAL_FAILURE(connect_tcp(s, peer));
  // Only a safety net: a Recv the kill does not reach fails here instead of
  // holding the test forever.
  ASSERT_EQ(s.SetRecvTimeout(20000), 1);

  // Hands over the kernel's thread id, which names the thread's folder under /proc, before the
  // thread blocks.
  std::promise<pid_t> tid;
  auto receiving = std::async(std::launch::async, [&] {
    tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    char b[4];
    return s.Recv(b, 4);
  });
  // Wait until that thread sleeps inside the receive call.
  const std::string where = "/proc/self/task/" + std::to_string(tid.get_future().get()) + "/syscall";
  if (std::ifstream(where).is_open()) {
    bool inside = false;
    for (int i = 0; i < 500 && !inside; ++i) {
      // Opened anew on each try to get the current state. The file starts with the system call's
      // number while the thread is blocked; for a running thread it holds a word, so the read
      // fails and the loop goes on, for about a second at most.
      std::ifstream f(where);
      long nr = -1;
      inside = (f >> nr) && nr == SYS_recvfrom;
      if (!inside) std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(inside) << "the receive never blocked";
  } else {
    std::this_thread::sleep_for(100ms);  // no view of the thread's system call: give it time to block
  }

  const auto t0 = std::chrono::steady_clock::now();
  s.KillSocket(__LINE__);
  // Five seconds is well below the 20 s receive time-out, so a result in time comes from the kill
  // and not from the time-out.
  ASSERT_EQ(receiving.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(receiving.get(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(s.handle(), -1);
  EXPECT_EQ(lines_of("SyncSocket::KillSocket").size(), 1u);
  EXPECT_EQ(lines_of("SyncSocket::Recv").size(), 1u);
  // A second kill finds no descriptor and must add no line.
  s.KillSocket(__LINE__);
  EXPECT_EQ(lines_of("SyncSocket::KillSocket").size(), 1u) << "nothing left to kill";
}

TEST_F(SyncSocketTest, OversizedDatagramIsConsumedWithLengthZero) {
  fd_guard sender = bound_peer(AF_INET, SOCK_DGRAM);
  ASSERT_GE(sender.fd, 0);
  probe_socket s("dgram");
  ASSERT_EQ(s.Socket("127.0.0.1", port_of(sender.fd), nullptr, false), 1);
  // The test has to know the receiving port before it can send there, so the socket is bound
  // explicitly and not left to the system.
  const std::uint16_t mine = GetFreeUdpPort();
  ASSERT_NE(mine, 0);
  ASSERT_EQ(s.Bind("127.0.0.1", mine), 1);

  socklen_t len = 0;
  const sockaddr_storage to = loopback(AF_INET, mine, len);
  const std::vector<char> big(200, 'B'), small(50, 's');
  ASSERT_EQ(::sendto(sender.fd, big.data(), big.size(), 0, reinterpret_cast<const sockaddr*>(&to), len), 200);
  ASSERT_EQ(::sendto(sender.fd, small.data(), small.size(), 0, reinterpret_cast<const sockaddr*>(&to), len), 50);

  char buffer[100];
  std::uint32_t got = sizeof buffer;
  // 200 bytes do not fit in 100, yet the call succeeds and reports length 0, so callers must look
  // at the length as well as the result.
  EXPECT_EQ(s.RecvFrom(buffer, &got), 1);
  EXPECT_EQ(got, 0u);
  // Needs resetting, as the last call left 0 here and a capacity of 0 returns 1 without receiving
  // anything.
  got = sizeof buffer;
  EXPECT_EQ(s.RecvFrom(buffer, &got), 1);
  EXPECT_EQ(got, 50u) << "the long datagram was dropped whole, the next one arrives intact";
  EXPECT_EQ(std::string(buffer, got), std::string(50, 's'));
  // The one line is from creating the socket; dropping the long datagram is not logged.
  EXPECT_TRUE(lines().size() == 1 && lines()[0].find("create_sock") != std::string::npos);
}

TEST_F(SyncSocketTest, FreeUdpPortCanBeBoundAndABusyOneCannot) {
  const std::uint16_t port = GetFreeUdpPort();
  ASSERT_NE(port, 0);
  // The system picks from its ephemeral range; a port handed back in network
  // byte order would mostly land outside it.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0, high = 0;
  if (range >> low >> high) {
    for (int i = 0; i < 8; ++i) {
      // Swapped bytes would turn 40000 (0x9C40) into 16540 (0x409C), below the usual Linux range
      // that starts at 32768. Eight samples make a lucky hit unlikely.
      const std::uint16_t p = i == 0 ? port : GetFreeUdpPort();
      EXPECT_GE(p, low);
      EXPECT_LE(p, high);
    }
  }
  probe_socket first("first"), second("second");
  ASSERT_EQ(first.Socket("127.0.0.1", port, "[first]", false), 1);
  // The first socket stays open and holds the port, which is what makes the second bind fail.
  EXPECT_EQ(first.Bind("127.0.0.1", port), 1);
  ASSERT_EQ(second.Socket("127.0.0.1", port, "[second]", false), 1);
  EXPECT_EQ(second.Bind("127.0.0.1", port), 0);
  // The whole list is compared, so the successful bind must have written nothing.
  EXPECT_EQ(lines_of("SyncSocket::Bind"),
            (std::vector<std::string>{"[second] [second] sock:" + std::to_string(second.handle()) + ", err:" +
                                      std::to_string(EADDRINUSE) +
                                      ", fun:SyncSocket::Bind, line:316, bind_ret:-1\n"}));
}

TEST_F(SyncSocketTest, LinesCarryTheTagsCutTo63Characters) {
  const std::string long_tag(100, 't');
  const std::string long_name(100, 'n');
  probe_socket unnamed(nullptr), named(long_name.c_str());
  EXPECT_STREQ(unnamed.name_tag(), "[empty]");
  EXPECT_STREQ(unnamed.address_tag(), "[unknown]");
  // The bracket is put in front before the cut: "[" and 62 of the 100 letters remain, and the
  // closing bracket is lost.
  std::string cut_name(63, 'n');
  cut_name[0] = '[';
  EXPECT_EQ(named.name_tag(), cut_name);

  fd_guard peer = bound_peer(AF_INET, SOCK_DGRAM);
  ASSERT_EQ(unnamed.Socket("127.0.0.1", port_of(peer.fd), long_tag.c_str(), false), 1);
  // The address tag is taken as given, without added brackets, so all 63 characters come from the
  // caller's text.
  EXPECT_EQ(unnamed.address_tag(), std::string(63, 't'));
  // Read before the kill, which sets the handle to -1, because both log lines must name this
  // number.
  const int fd = unnamed.handle();
  // The argument appears as the line number in the log, so an arbitrary 4242 shows that it is
  // passed through.
  unnamed.KillSocket(4242);
  const std::string prefix = std::string(63, 't') + " [empty] sock:" + std::to_string(fd) + ", err:";
  const auto created = lines_of("SyncSocket::Socket");
  const auto killed = lines_of("SyncSocket::KillSocket");
  ASSERT_EQ(created.size(), 1u);
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(created[0].substr(0, prefix.size()), prefix);
  // The prefix ends after "err:", so this pattern starts with the error number: 0 for the
  // creation, any number for the kill below.
  EXPECT_TRUE(std::regex_match(created[0].substr(prefix.size()),
                               std::regex(R"(^0, fun:SyncSocket::Socket, line:\d+, create_sock\n$)")))
      << created[0];
  EXPECT_EQ(killed[0].substr(0, prefix.size()), prefix);
  EXPECT_TRUE(std::regex_match(killed[0].substr(prefix.size()),
                               std::regex(R"(^\d+, fun:SyncSocket::KillSocket, line:4242, kill_sock\n$)")))
      << killed[0];
}

TEST_F(SyncSocketTest, FailedResolutionCreatesNoSocket) {
  // An empty host text is refused by the resolver itself, before any lookup.
  probe_socket s("nowhere");
  EXPECT_EQ(s.Socket("", 80, "[nowhere]", true), 0);
  EXPECT_EQ(s.handle(), -1);
  const auto all = lines();
  // A single line means that no create_sock was written. It carries [unknown] and not the
  // [nowhere] passed in.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(std::regex_match(all[0], std::regex(R"(^\[unknown\] err:\d+, fun:SocketAddr::FindAddr, line:169, getaddrinfo_ret:)" +
                                                  std::to_string(EAI_NONAME) + "\n$")))
      << all[0];
}

TEST_F(SyncSocketTest, FindAddrKeepsTheFirstAnswerAndItsPort) {
  struct Case {
    const char* host;
    int family;
  };
  // Starts as null because FindAddr frees the list it is given; the second round passes in the
  // first round's result.
  addrinfo* list = nullptr;
  for (const Case c : {Case{"127.0.0.1", AF_INET}, Case{"::1", AF_INET6}}) {
    SCOPED_TRACE(c.host);
    // The last argument chooses datagram (false) or stream, which ai_socktype confirms below.
    ASSERT_EQ(SocketAddr::FindAddr(&list, c.host, 50000, false), 1);  // the earlier list is freed
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->ai_family, c.family);
    EXPECT_EQ(list->ai_socktype, SOCK_DGRAM);
    const std::uint16_t port = c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_port
                                                   : reinterpret_cast<sockaddr_in6*>(list->ai_addr)->sin6_port;
    // The resolver stores the port in network byte order, so it is converted before the
    // comparison.
    EXPECT_EQ(ntohs(port), 50000);
  }
  ::freeaddrinfo(list);
}
