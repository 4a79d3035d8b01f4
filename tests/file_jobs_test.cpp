// Log query, parameter export and import through the exports against the
// private-protocol test device: results, what the callback got, and the
// messages on the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>

#include "kavro.h"
#include "protocol/protocol.h"
#include "support/test_support.h"
#include "testdevice/device.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// A record of what on_data received. Its address travels through the library as the integer user
// value, so the record has to outlive the job that was given it. The tests read the fields without
// taking the mutex once the export has returned, which relies on the callback having finished by
// then.
struct data_log {
  std::mutex m;
  int calls = 0;
  bool null_data = false;
  bytes data;
};

// Copies the bytes, so the log stays valid after the library's buffer is gone. With (null, 0) the
// range is empty and assign leaves data empty, so null_data is the only trace that the pointer was
// null.
void on_data(const std::uint8_t* data, std::uint32_t length, std::uintptr_t user) {
  auto* log = reinterpret_cast<data_log*>(user);
  std::lock_guard<std::mutex> g(log->m);
  ++log->calls;
  log->null_data = data == nullptr;
  log->data.assign(data, data + length);
}

// Seeded with the length: two calls with the same n give the same bytes, and different lengths
// give different streams. Only the low 8 bits of each random number are kept.
bytes pattern(std::size_t n) {
  bytes b(n);
  std::mt19937 r(static_cast<std::uint32_t>(n));
  for (auto& x : b) x = static_cast<std::uint8_t>(r());
  return b;
}

// How the device answers one message of a job.
struct answer {
  // ack and body count only for reply; the other two kinds ignore them.
  enum kind_t { reply, other_seq, drop } kind = reply;
  std::uint16_t ack = 0;
  bytes body{};
};

class FileJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    testdevice::config cfg;
    cfg.user = "admin";
    cfg.password = "pw";
    cfg.secure_mode = 4;
    dev_ = std::make_unique<testdevice::device>(cfg);
    // The handler takes scripted answers in order while the test refills them, hence mutex_. It
    // also captures this, so the device has to be stopped before the fixture goes away.
    dev_->on_message([this](testdevice::session& s, const testdevice::message& m) {
      answer a;
      {
        std::lock_guard<std::mutex> g(mutex_);
        // Only the three job messages use up an answer: 328 for the log query, 414 for the import,
        // 415 for the export. Anything else, or a job message after the script has run out, gets
        // ack 0 with no body, so login traffic cannot shift the script.
        if ((m.main != 328 && m.main != 414 && m.main != 415) || answers_.empty()) {
          s.reply(m, 0);
          return;
        }
        // Copied and removed under the lock, then sent after it is released.
        a = answers_.front();
        answers_.erase(answers_.begin());
      }
      switch (a.kind) {
        case answer::reply: s.reply(m, a.ack, a.body); break;
        case answer::other_seq: {
          testdevice::reply r;
          r.main = m.main;
          // The main code matches the request but seq is one higher: a request with seq 7 is
          // answered with 8.
          r.seq = m.seq + 1;
          s.send(r);
          break;
        }
        case answer::drop: s.close(); break;
      }
    });
    ASSERT_TRUE(dev_->start());
    KavroLoginParam p{};
    p.address = "127.0.0.1";
    p.port = dev_->tcp_port();
    p.user_name = "admin";
    p.password = "pw";
    p.status_callback = kavro::test::status_codes::on_status;
    p.user = reinterpret_cast<std::uintptr_t>(&status_);
    p.protocol = 1;
    p.has_real_protocol = 1;
    connection_ = KavroConnectionStartV1(&p);
    ASSERT_NE(connection_, nullptr);
    // The jobs need a logged-in connection, so no test body starts before status code 101 has
    // arrived.
    ASSERT_TRUE(status_.wait_for(101));
  }
  // gtest runs this even after a failed assertion in SetUp, when connection_ may still be null.
  // The connection is stopped while status_, whose address it holds, is still alive, and the
  // library is released last.
  void TearDown() override {
    if (connection_) KavroConnectionStop(&connection_);
    dev_->stop();
    EXPECT_EQ(KavroRelease(), 0);
  }

  // Replaces the list instead of adding to it, so answers left over from an earlier case are
  // dropped.
  void script(std::vector<answer> a) {
    std::lock_guard<std::mutex> g(mutex_);
    answers_ = std::move(a);
  }
  // Returns the matching messages of the whole test, not just of the latest script. A test with
  // several cases must remember how many there were before.
  std::vector<testdevice::message> sent(std::uint16_t main) const {
    std::vector<testdevice::message> out;
    for (auto& m : dev_->received())
      if (m.main == main) out.push_back(m);
    return out;
  }

  std::unique_ptr<testdevice::device> dev_;
  void* connection_ = nullptr;
  kavro::test::status_codes status_;
  std::mutex mutex_;
  std::vector<answer> answers_;
};

const std::uint8_t kQuery[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};

TEST_F(FileJobs, QueryAndExportHandTheAnswerToTheCallback) {
  struct Case {
    answer a;
    std::uint32_t query_result, export_result;
    bool called;
    const char* why;
  };
  // Ack 50 is the one answer on which the two jobs differ: the query gives 0, the export 2. The
  // row with ack 3 carries a body to show that a refused answer's bytes never reach the callback.
  const Case cases[] = {
      {{answer::reply, 0, pattern(300)}, 1, 1, true, "a small body"},
      {{answer::reply, 0, {}}, 1, 1, true, "no body: (null, 0)"},
      {{answer::reply, 0, pattern(300000)}, 1, 1, true, "a body larger than the inline buffer"},
      {{answer::reply, 50, {}}, 0, 2, false, "refused with 50"},
      {{answer::reply, 3, pattern(10)}, 0, 0, false, "another status"},
      {{answer::other_seq}, 0, 0, false, "an answer to another request"},
      {{answer::drop}, 0, 0, false, "connection dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    for (const bool is_export : {false, true}) {
      SCOPED_TRACE(is_export ? "export" : "query");
      script({c.a});
      data_log log;
      std::uint32_t result;
      if (is_export) {
        KavroExportBackupParam p{reinterpret_cast<std::uintptr_t>(&log), on_data};
        result = KavroExportBackupNew(connection_, &p);
      } else {
        KavroQueryLogParam p{kQuery, reinterpret_cast<std::uintptr_t>(&log), on_data};
        result = KavroQueryLog(connection_, &p);
      }
      EXPECT_EQ(result, is_export ? c.export_result : c.query_result);
      EXPECT_EQ(log.calls, c.called ? 1 : 0);
      if (c.called) {
        EXPECT_EQ(log.data, c.a.body);
        EXPECT_EQ(log.null_data, c.a.body.empty());
      }
    }
  }
  // What the device was asked: login id and 0, the query as given.
  const auto queries = sent(328);
  ASSERT_FALSE(queries.empty());
  // 4 bytes login id, 4 bytes zero and the 24 bytes of kQuery make 32.
  ASSERT_EQ(queries[0].payload.size(), 32u);
  EXPECT_EQ(kavro::load_le32(queries[0].payload.data()), 0x4B560001u);
  EXPECT_EQ(kavro::load_le32(queries[0].payload.data() + 4), 0u);
  EXPECT_EQ(bytes(queries[0].payload.begin() + 8, queries[0].payload.end()), bytes(kQuery, kQuery + 24));
  const auto exports = sent(415);
  ASSERT_FALSE(exports.empty());
  EXPECT_EQ(exports[0].payload, (bytes{0x01, 0x00, 0x56, 0x4B, 0, 0, 0, 0}));
  EXPECT_NE(queries[0].seq, queries[1].seq) << "each job takes its own seq";
}

// The scripted answers all succeed, so a result of 0 here comes from the missing callback and not
// from a refusal by the device.
TEST_F(FileJobs, ACallbackIsNeededForResultOne) {
  script({{answer::reply, 0, pattern(10)}, {answer::reply, 0, pattern(10)}});
  KavroQueryLogParam q{kQuery, 0, nullptr};
  EXPECT_EQ(KavroQueryLog(connection_, &q), 0u);
  KavroExportBackupParam e{0, nullptr};
  EXPECT_EQ(KavroExportBackupNew(connection_, &e), 0u);
  KavroQueryLogParam no_query{nullptr, 0, on_data};
  EXPECT_EQ(KavroQueryLog(connection_, &no_query), 0u);
  EXPECT_EQ(KavroQueryLog(connection_, nullptr), 0u);
  EXPECT_EQ(KavroQueryLog(nullptr, &q), 0u);
  EXPECT_EQ(KavroExportBackupNew(nullptr, &e), 0u);
  EXPECT_EQ(KavroRemoteParamImportNew(connection_, nullptr), 0u);
}

TEST_F(FileJobs, ImportSendsItsBlockUnderTheFirstSeq) {
  struct Case {
    std::vector<answer> answers;
    std::uint32_t data_length;
    std::uint32_t result;
    bool block_sent;
    const char* why;
  };
  // Ack 50 gives 2 only on the first message; on the block it gives 0. In the rows with one answer
  // a block sent anyway would be acknowledged with 0 by the handler, and the message count would
  // reveal it.
  const Case cases[] = {
      {{{answer::reply, 0, {}}, {answer::reply, 0, {}}}, 5000, 1, true, "taken"},
      {{{answer::reply, 0, {}}, {answer::reply, 0, {}}}, 0, 1, true, "no data: a 40-byte block"},
      {{{answer::reply, 0, {}}, {answer::reply, 0, {}}}, 200000, 1, true, "a block larger than the inline buffer"},
      {{{answer::reply, 50, {}}}, 100, 2, false, "first message refused with 50"},
      {{{answer::reply, 4, {}}}, 100, 0, false, "first message refused otherwise"},
      {{{answer::reply, 0, {}}, {answer::reply, 50, {}}}, 100, 0, true, "block refused"},
      {{{answer::reply, 0, {}}, {answer::other_seq}}, 100, 0, true, "block answered for another seq"},
      {{{answer::reply, 0, {}}, {answer::drop}}, 100, 0, true, "dropped after the block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::size_t before = sent(414).size();
    script(c.answers);
    // A 40-byte header with the data directly behind it: 5000 bytes of data make a block of 5040.
    // Header bytes 8 to 39 hold their own index, so a lost or shifted byte shows in the
    // comparison.
    bytes block(40 + c.data_length);
    const bytes data = pattern(c.data_length);
    std::copy(data.begin(), data.end(), block.begin() + 40);
    kavro::store_le32(block.data(), 0xDEADBEEF);  // the library sets it
    kavro::store_le32(block.data() + 4, c.data_length);
    for (int i = 8; i < 40; ++i) block[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(KavroRemoteParamImportNew(connection_, reinterpret_cast<const KavroParamImportBlock*>(block.data())),
              c.result);
    ASSERT_TRUE(dev_->wait_for_message([&](const testdevice::message& m) { return m.main == 414; }, 5000));
    const auto msgs = sent(414);
    ASSERT_EQ(msgs.size() - before, c.block_sent ? 2u : 1u);
    const auto& first = msgs[before];
    EXPECT_EQ(first.payload, (bytes{0x01, 0x00, 0x56, 0x4B, 0, 0, 0, 0}));
    if (!c.block_sent) continue;
    const auto& second = msgs[before + 1];
    EXPECT_EQ(second.seq, first.seq);
    EXPECT_EQ(second.sub, first.sub);
    // The block must arrive as given except for its first four bytes, which become the total size:
    // 5040 for 5000 bytes of data, 40 for none.
    bytes want = block;
    kavro::store_le32(want.data(), 40 + c.data_length);
    EXPECT_EQ(second.payload, want);
  }
}

TEST_F(FileJobs, ALoggedOutConnectionGivesZeroAtOnce) {
  KavroLoginParam p{};
  p.address = "127.0.0.1";
  p.port = 1;
  p.user_name = "admin";
  p.password = "pw";
  p.protocol = 1;
  p.has_real_protocol = 1;
  void* offline = KavroConnectionStartV1(&p);
  ASSERT_NE(offline, nullptr);
  data_log log;
  KavroQueryLogParam q{kQuery, reinterpret_cast<std::uintptr_t>(&log), on_data};
  KavroExportBackupParam e{reinterpret_cast<std::uintptr_t>(&log), on_data};
  KavroParamImportBlock block{};
  const std::size_t connections = dev_->connections();
  EXPECT_EQ(KavroQueryLog(offline, &q), 0u);
  EXPECT_EQ(KavroExportBackupNew(offline, &e), 0u);
  EXPECT_EQ(KavroRemoteParamImportNew(offline, &block), 0u);
  EXPECT_EQ(log.calls, 0);
  EXPECT_EQ(dev_->connections(), connections);
  // TearDown stops only connection_, so this second handle has to be stopped here.
  KavroConnectionStop(&offline);
}

}  // namespace
