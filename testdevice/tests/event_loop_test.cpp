// The device's TCP reader in both of its modes: a thread per connection and
// connections served from event-loop threads. Driven by plain sockets written
// here from the wire layouts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testdevice/device.h"
#include "raw_client.h"

namespace {

using namespace testdevice_tests;


// Builds one framed message with a 16-byte head, all numbers little-endian: zeros at 0 to 3, main
// at 4, zero at 6, payload size at 8, seq at 12, then the payload. The tests patch and read at
// these offsets, so a change here must be carried into replies() and the oversized head in
// GarbageAndClosesEndTheirSessionOnly.
bytes message(std::uint16_t main, std::uint32_t seq, const bytes& payload = {}) {
  bytes m{0, 0};
  le16(m, 0);
  le16(m, main);
  le16(m, 0);
  le32(m, static_cast<std::uint32_t>(payload.size()));
  le32(m, seq);
  append(m, payload);
  return m;
}

// The 80 payload bytes start as zeros, so the name at 0 and the password at 36 are both followed
// by zero bytes. The password must equal the one in the device's config, "pw" throughout these
// tests, or the login ack would not carry status 0.
bytes login(std::uint32_t seq) {
  bytes fields(80, 0);
  std::memcpy(fields.data(), "admin", 5);
  std::memcpy(fields.data() + 36, "pw", 2);
  fields[76] = 0x05;
  return message(31, seq, fields);
}

// The length field counts the closing zero byte as well as the text: "evloop" is sent with length
// 7.
bytes debug_message(const std::string& text) {
  bytes m{'Q', 'X', 'P', '2', 'P', 'M', 'S', 'G'};
  le32(m, static_cast<std::uint32_t>(text.size() + 1));
  m.insert(m.end(), text.begin(), text.end());
  m.push_back(0);
  return m;
}

// Counts this process's threads, the test's own included, so callers compare it with a count taken
// before the device was built. Returns -1 if the status file has no such line.
long thread_count() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long n = -1;
  while (status >> key) {
    if (key == "Threads:") status >> n;
    // Drops the rest of the line, so the next word read is again the key at the start of a line.
    std::getline(status, key);
  }
  return n;
}

// A joined thread can stay listed for a moment while the kernel reaps it.
long settled_thread_count(long want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  long n = thread_count();
  while (n != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = thread_count();
  }
  // After two seconds the last count is returned even if it is not the wanted one, so the caller's
  // comparison fails with the real number.
  return n;
}

template <class Pred>
bool eventually(Pred pred, int ms = 10000) {
  // The predicate is tried before the clock is looked at, so it runs at least once even with a
  // wait of 0 ms.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The replies' (main, seq) pairs.
std::vector<std::pair<std::uint16_t, std::uint32_t>> replies(client& c, std::size_t n) {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto m = c.message();
    // A missing message ends the loop early; the caller then compares a shorter list and fails
    // instead of reading on.
    if (!m) break;
    out.emplace_back(rd16(*m, 4), rd32(*m, 12));
  }
  return out;
}

using pairs = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

// ---- both modes: one reader ---------------------------------------------------------

class TestDeviceReader : public ::testing::TestWithParam<std::size_t> {
 protected:
  // A parameter of 0 selects a thread per connection, any other value is the number of event-loop
  // threads. UDP is off because these tests use TCP alone.
  testdevice::config cfg() const {
    testdevice::config c;
    c.password = "pw";
    c.udp = false;
    c.event_threads = GetParam();
    return c;
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, TestDeviceReader, ::testing::Values(0, 2), [](const auto& info) {
  return info.param == 0 ? std::string("ThreadPerConnection") : "EventThreads" + std::to_string(info.param);
});

TEST_P(TestDeviceReader, ItemsParseHoweverTheBytesArrive) {
  constexpr std::uint16_t kTakeRaw = 0x200;  // the next 5 bytes are unframed
  testdevice::device dev(cfg());
  // receive_raw() is called while the message before the block is being handled, since the bytes
  // behind it may already be in the same read. The block then comes through this callback too,
  // marked raw, and gets no reply.
  dev.on_message([](testdevice::session& s, const testdevice::message& m) {
    if (m.main == kTakeRaw) s.receive_raw(5);
    if (!m.raw) s.reply(m, 0);
  });
  ASSERT_TRUE(dev.start());
  client c(dev.tcp_port());
  ASSERT_TRUE(c.ok());

  // The debug message and the login, one byte at a time.
  bytes first = debug_message("evloop");
  append(first, login(1));
  ASSERT_TRUE(c.send_bytewise(first));
  auto r = c.message();
  ASSERT_TRUE(r);
  EXPECT_EQ(rd16(*r, 2), 0) << "login ack";
  EXPECT_EQ(rd16(*r, 4), 31);

  // Several messages in one write, the last followed by part of a raw block.
  bytes burst = message(testdevice::kMainHeartbeat, 2);
  append(burst, message(testdevice::kMainHeartbeat, 3));
  append(burst, message(kTakeRaw, 4));
  append(burst, {'a', 'b'});
  ASSERT_TRUE(c.send(burst));
  // Three replies although part of a fourth item was sent: two of the five raw bytes are in, and
  // the block is not delivered until the other three follow.
  EXPECT_EQ(replies(c, 3), (pairs{{32, 2}, {32, 3}, {kTakeRaw, 4}}));

  // The rest of the raw block and a message, a byte at a time.
  bytes rest{'c', 'd', 'e'};
  append(rest, message(testdevice::kMainHeartbeat, 5));
  ASSERT_TRUE(c.send_bytewise(rest));
  EXPECT_EQ(replies(c, 1), (pairs{{32, 5}}));

  EXPECT_EQ(dev.debug_texts(), std::vector<std::string>{"evloop"});
  const auto got = dev.received();
  // The six are the login, two heartbeats, the message that asks for raw bytes, the raw block and
  // the last heartbeat. The debug message is kept apart in debug_texts().
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].main, 31);
  EXPECT_EQ(got[3].main, kTakeRaw);
  EXPECT_TRUE(got[4].raw);
  EXPECT_EQ(got[4].payload, (bytes{'a', 'b', 'c', 'd', 'e'})) << "the raw block is taken whole, across reads";
  EXPECT_EQ(got[5].seq, 5u);
  EXPECT_TRUE(dev.errors().empty());
  ASSERT_TRUE(dev.latest_session());
  EXPECT_TRUE(dev.latest_session()->logged_in());
}

TEST_P(TestDeviceReader, GarbageAndClosesEndTheirSessionOnly) {
  const long threads_before = thread_count();
  testdevice::device dev(cfg());
  ASSERT_TRUE(dev.start());
  client garbage(dev.tcp_port()), leaving(dev.tcp_port()), staying(dev.tcp_port());
  bytes huge = message(0x100, 2);
  // The size field at 8 to 11 becomes FF FF FF 7F, which is 0x7FFFFFFF or 2147483647 bytes. No
  // such payload follows, so the device has to give up on the head alone.
  huge[8] = huge[9] = huge[10] = 0xFF;
  huge[11] = 0x7F;
  // The valid message goes first, so its reply shows that the session worked until the bad head
  // ended it.
  ASSERT_TRUE(garbage.send(message(0x100, 1, bytes(4, 0))) && garbage.send(huge));
  EXPECT_EQ(replies(garbage, 1), (pairs{{0x100, 1}}));
  EXPECT_TRUE(dev.wait_for_errors(1, 10000)) << "a head of 2 GiB of payload";
  EXPECT_TRUE(garbage.closed_by_peer());

  ASSERT_TRUE(leaving.send(login(1)));
  EXPECT_EQ(replies(leaving, 1), (pairs{{31, 1}}));
  // A client's connect can succeed before the device has accepted it, so the list of sessions is
  // taken once all three are counted. Its order is that of connecting: garbage 0, leaving 1,
  // staying 2.
  ASSERT_TRUE(dev.wait_for_connections(3, 10000));
  const auto sessions = dev.sessions();
  ASSERT_EQ(sessions.size(), 3u);
  leaving.close();
  EXPECT_TRUE(eventually([&] { return sessions[1]->closed(); })) << "a peer that closes is finished";

  ASSERT_TRUE(staying.send(message(testdevice::kMainHeartbeat, 7)));
  EXPECT_EQ(replies(staying, 1), (pairs{{32, 7}})) << "the other connections go on";
  EXPECT_FALSE(sessions[2]->closed());

  const auto t0 = std::chrono::steady_clock::now();
  dev.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "stop with a connection open";
  EXPECT_TRUE(staying.closed_by_peer());
  EXPECT_EQ(settled_thread_count(threads_before), threads_before) << "no thread of the device outlives stop()";
}

// ---- event threads --------------------------------------------------------------

TEST(TestDeviceEventLoops, ManyConnectionsOnTwoThreads) {
  constexpr std::size_t kConnections = 200;
  const long threads_before = thread_count();
  testdevice::device dev({.password = "pw", .event_threads = 2});
  ASSERT_TRUE(dev.start());
  // Every connection is opened and sent its login before any reply is read, so all 200 are open at
  // once on the two loops.
  std::vector<std::unique_ptr<client>> clients;
  for (std::size_t i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<client>(dev.tcp_port()));
    ASSERT_TRUE(clients.back()->ok());
    ASSERT_TRUE(clients.back()->send(login(static_cast<std::uint32_t>(i))));
  }
  for (std::size_t i = 0; i < kConnections; ++i) {
    auto r = clients[i]->message();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(rd16(*r, 2), 0);
    // The seq is the connection's own index, so a reply sent to the wrong client would show.
    // Heartbeats add 1000: connection 7 uses 7 for its login and 1007 for its heartbeat.
    EXPECT_EQ(rd32(*r, 12), i);
    ASSERT_TRUE(clients[i]->send(message(testdevice::kMainHeartbeat, static_cast<std::uint32_t>(1000 + i))));
  }
  for (std::size_t i = 0; i < kConnections; ++i)
    ASSERT_EQ(replies(*clients[i], 1), (pairs{{32, static_cast<std::uint32_t>(1000 + i)}})) << i;
  const auto sessions = dev.sessions();
  EXPECT_EQ(std::count_if(sessions.begin(), sessions.end(), [](const auto& s) { return s->logged_in(); }),
            static_cast<long>(kConnections));
  // The accept thread, the UDP thread and the two loops.
  EXPECT_EQ(thread_count(), threads_before + 4);

  const auto t0 = std::chrono::steady_clock::now();
  dev.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(settled_thread_count(threads_before), threads_before);
  for (auto& c : clients) EXPECT_TRUE(c->closed_by_peer());
}

}  // namespace
