// The synchronous protocol connection against the test device: logins in every
// security mode, messages, packs and secure frames over TCP and UDP, and the
// device's faults.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "kavro.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "runtime/runtime.h"
#include "session/session.h"
#include "support/test_support.h"
#include "testdevice/device.h"

using namespace kavro;

namespace {

// Limit for each of the device's wait_for_ calls; their results are asserted, so an arrival that
// stays out fails the test at that point.
constexpr int kWait = 5000;

// Drops the head that build_login_request puts in front, since SendMsg and Transact take head and
// payload apart. Sending the request whole would put a second head inside the payload. The
// sequence number therefore comes from the head the caller makes with head_of.
std::vector<std::uint8_t> login_payload(const std::string& user, const std::string& pw) {
  auto req = build_login_request(0x1234, 0, 0, user, pw, false);
  return {req.begin() + kMsgHeadSize, req.end()};
}

// The size must equal the number of payload bytes passed beside the head: the send calls get only
// a pointer and have no other length to go by. Fields not set here, such as ack, keep what a fresh
// msghead holds.
msghead head_of(std::uint16_t main, std::uint16_t sub, std::uint32_t size, std::uint32_t seq, std::uint8_t coding = 0) {
  msghead h;
  h.main = main;
  h.sub = sub;
  h.size = size;
  h.seq = seq;
  h.coding = coding;
  return h;
}

// Joins with no separator, so one find covers all captured output; the expected texts bring their
// own newlines.
std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l;
  return all;
}

// Holds one device, one connection and one wrapper at a time. Tests that loop over cases call
// TearDown and then start by hand, so each round gets a fresh device and socket, while conn_ and
// reply_ carry over from the round before.
class Wrapper : public ::testing::Test {
 protected:
  // Takes the configuration by value because it fills in the user and a default password. The
  // device has to be running before its ports are read. An ASSERT that fails in here leaves only
  // this helper and not the calling test, which goes on with whatever has been set up so far.
  void start(testdevice::config cfg, bool tcp = true) {
    cfg.user = "admin";
    if (cfg.password.empty()) cfg.password = "s3cret";
    dev_ = std::make_unique<testdevice::device>(cfg);
    ASSERT_TRUE(dev_->start());
    // conn_ outlives a round, so the credentials and the mode are both set again here; otherwise a
    // round in mode 4 would start with the mode 2 left by the round before.
    conn_.set_credentials("admin", cfg.password);
    conn_.set_secure_mode(static_cast<std::uint8_t>(cfg.secure_mode));
    wrap_ = std::make_unique<QXSyncSocketWrapper>(&conn_, "preview");
    const std::uint16_t port = tcp ? dev_->tcp_port() : dev_->udp_port();
    ASSERT_EQ(wrap_->Socket("127.0.0.1", port, "[127.0.0.1:9000]", tcp), 1);
    // Over UDP there is no connect step; the address given to Socket is enough.
    if (tcp) {
      ASSERT_EQ(wrap_->Connect_(3000), 1);
    }
    ASSERT_EQ(wrap_->SetRecvTimeout(3000), 1);
  }
  // A login with the caller's credentials, as a feature job sends it.
  int login(msgbuf& reply) {
    // Reads the password back from the running device, so a login matches the configuration even
    // where start supplied the default.
    const auto p = login_payload("admin", dev_->settings().password);
    return wrap_->Transact(head_of(31, 0, static_cast<std::uint32_t>(p.size()), 1), p.data(), reply);
  }
  // Runs by hand before each round as well as at the end of the test. In the first round neither
  // object exists yet, hence the null checks. The client socket goes first, then the device it
  // talks to.
  void TearDown() override {
    if (wrap_) wrap_->KillSocket(__LINE__);
    if (dev_) dev_->stop();
  }

  // Declared ahead of wrap_, which keeps its address: members are destroyed in reverse order, so
  // the connection outlives the wrapper.
  device_connection conn_;
  std::unique_ptr<testdevice::device> dev_;
  std::unique_ptr<QXSyncSocketWrapper> wrap_;
  // Shared by all rounds of a test. Payloads up to 102400 bytes stay inside the msgbuf; larger
  // ones hang off its heap pointer until msgbuf_release.
  std::unique_ptr<msgbuf> reply_ = std::make_unique<msgbuf>();
};

}  // namespace

// The caller hands over real credentials, yet on a plain device the wrapper sends a probe with
// both fields empty. After such a login secure_mode() is 0, whereas an ordinary message to the
// same kind of device leaves it at 1.
TEST_F(Wrapper, PlainLoginProbeCarriesNoCredentials) {
  start({});
  ASSERT_EQ(login(*reply_), 1);
  EXPECT_EQ(reply_->head.ack, 0);
  EXPECT_EQ(reply_->head.main, 31);
  EXPECT_EQ(reply_->head.seq, 1u);
  EXPECT_EQ(wrap_->secure_mode(), 0u);
  const auto got = dev_->received();
  ASSERT_EQ(got.size(), 1u);
  const auto req = testdevice::parse_login(got[0].payload);
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->probe);
  EXPECT_EQ(req->user, "");
  EXPECT_EQ(req->password, "");
  EXPECT_EQ(got[0].size, 80u + 272u);
  // Searches the raw bytes as well as the parsed fields, so a password left anywhere in the
  // message would be found.
  const std::string wire(got[0].wire.begin(), got[0].wire.end());
  EXPECT_EQ(wire.find("s3cret"), std::string::npos);
  msgbuf_release(*reply_);
}

TEST_F(Wrapper, ScrambledConversationBothWays) {
  start({});
  const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5, 6, 7};
  // The device echoes the payload, so one exchange tests scrambling on the way out and
  // unscrambling on the way back. The handler must be in place before Transact, which waits for
  // the reply.
  dev_->on_message([](testdevice::session& s, const testdevice::message& m) { s.reply(m, 0, m.payload); });
  ASSERT_EQ(wrap_->Transact(head_of(700, 3, 7, 42, 2), payload.data(), *reply_), 1);
  EXPECT_EQ(wrap_->secure_mode(), 1u);
  const auto got = dev_->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].scrambled);
  EXPECT_EQ(got[0].payload, payload);
  // The head takes the first 16 bytes on the wire and stays out of the comparison; the seven bytes
  // after it must differ from 1 to 7.
  EXPECT_NE(std::vector<std::uint8_t>(got[0].wire.begin() + 16, got[0].wire.end()), payload) << "payload left in clear";
  EXPECT_EQ(reply_->head.seq, 42u);
  EXPECT_EQ(std::vector<std::uint8_t>(reply_->payload(), reply_->payload() + reply_->head.size), payload);
}

TEST_F(Wrapper, SecureLoginInBothEnvelopeModes) {
  for (std::uint32_t mode : {2u, 4u}) {
    SCOPED_TRACE(mode);
    TearDown();
    start({.secure_mode = mode, .seal_frames = 1});
    // Filled in by Transact. The device asks for sealed frames in both rounds, but the flag comes
    // back true only in mode 4.
    bool seal = false;
    const auto p = login_payload("admin", "s3cret");
    ASSERT_EQ(wrap_->Transact(head_of(31, 0, static_cast<std::uint32_t>(p.size()), 7), p.data(), *reply_, false,
                              nullptr, &seal),
              1);
    EXPECT_EQ(reply_->head.ack, 0);
    EXPECT_EQ(reply_->head.seq, 7u);
    EXPECT_EQ(wrap_->secure_mode(), mode);
    EXPECT_EQ(seal, mode == 4);
    // The credentials travelled only inside the envelope.
    const auto got = dev_->received();
    // The secure login takes several messages, and only the last is the login itself. The loop
    // below checks every one of them for the password, not just the enveloped one.
    ASSERT_GE(got.size(), 4u);
    const auto& last = got.back();
    EXPECT_EQ(last.envelope, mode);
    EXPECT_EQ(testdevice::parse_login(last.payload)->password, "s3cret");
    for (const auto& m : got) {
      const std::string wire(m.wire.begin(), m.wire.end());
      EXPECT_EQ(wire.find("s3cret"), std::string::npos) << "main " << m.main;
    }
    // Later requests travel enveloped, each with the next envelope number.
    const std::uint32_t before = wrap_->envelope_seq();
    ASSERT_EQ(wrap_->Transact(head_of(800, 1, 0, 8), nullptr, *reply_), 1);
    EXPECT_EQ(reply_->head.main, 800);
    const auto again = dev_->received().back();
    EXPECT_EQ(again.envelope, mode);
    // The counter holds the last number used, and the outer head and the block both carry the
    // next. If envelope_seq() gave 5 before the call, both show 6, while the inner head still has
    // 8.
    EXPECT_EQ(again.outer_seq, before + 1);
    EXPECT_EQ(again.block_seq, before + 1);
    EXPECT_EQ(again.seq, 8u) << "the inner head keeps the caller's seq";
  }
}

// A result of 1 means that the exchange completed, even when the device refused; the refusal is in
// the reply's ack. Only the wrong device proof gives 0, and it still leaves 10002 in the ack.
TEST_F(Wrapper, SecureLoginRefusalsAndTheirCodes) {
  struct Case {
    const char* why;
    testdevice::config cfg;
    int result;
    std::uint16_t ack;
    std::uint32_t last_error;
  };
  // In the secure modes 11 becomes 10004 and 12 becomes 10005, while 50 and 51 pass through
  // unchanged. The handshake steps also set a last error for 50 and 51, but a 50 in answer to the
  // login itself sets none. On a plain device 12 stays 12.
  const Case cases[] = {
      {"step 1 refused with 50", {.secure_mode = 4, .step1_ack = 50}, 1, 50, 0xE1010052u},
      {"step 1 refused with 51", {.secure_mode = 2, .step1_ack = 51}, 1, 51, 0xE1010051u},
      {"step 2 refused with 51", {.secure_mode = 4, .step2_ack = 51}, 1, 51, 0xE1010051u},
      {"step 2 refused with 11", {.secure_mode = 4, .step2_ack = 11}, 1, 10004, 0},
      {"device proof differs", {.secure_mode = 4, .wrong_m2 = true}, 0, 10002, 0},
      {"login refused with 11 after the secure login", {.secure_mode = 2, .login_ack = 11}, 1, 10004, 0},
      {"login refused with 12 after the secure login", {.secure_mode = 4, .login_ack = 12}, 1, 10005, 0},
      {"login answered with 50 after the secure login", {.secure_mode = 4, .login_ack = 50}, 1, 50, 0},
      {"plain device refuses with 12: no mapping", {.login_ack = 12}, 1, 12, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TearDown();
    start(c.cfg);
    // The last error persists between rounds. Without this reset, "step 2 refused with 11", which
    // expects 0, would still see the 0xE1010051 of the case before it.
    platform::set_last_error(0);
    EXPECT_EQ(login(*reply_), c.result);
    EXPECT_EQ(reply_->head.ack, c.ack);
    EXPECT_EQ(KavroGetLastError(), c.last_error);
  }
}

TEST_F(Wrapper, EnvelopeFaultsFailCleanlyWithTheirLines) {
  struct Case {
    const char* why;
    std::uint32_t mode;
    testdevice::fault fault;
    const char* line;  // debug line, or "" for none
  };
  // The debug line shows which check refused the reply. In mode 4 a bad tag, bad ciphertext or
  // impossible size all end in the same decrypt line; in mode 2 the line names the refused block
  // size. An inner size that is too large gives the same line in both modes, since it is found
  // only after the envelope has been opened.
  const Case cases[] = {
      {"flipped tag", 4, {.flip_tag = true}, "======aes256 msg decrypt failed\n"},
      {"flipped ciphertext", 4, {.flip_ciphertext = true}, "======aes256 msg decrypt failed\n"},
      {"sealed size past the payload", 4, {.sealed_size = 100000}, "======aes256 msg decrypt failed\n"},
      {"block size past the payload", 4, {.block_size = 5000}, "======aes256 msg decrypt failed\n"},
      {"inner size past the envelope", 4, {.size_delta = 100}, "======srp receive device msghead error\n"},
      {"wrong digest", 2, {.bad_digest = true}, ""},
      {"srp block size past the payload", 2, {.block_size = 100000}, "===plome srp error:size:100000"},
      {"srp block size below its fields", 2, {.block_size = 10}, "===plome srp error:size:10"},
      {"srp inner size past the envelope", 2, {.size_delta = 100}, "======srp receive device msghead error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TearDown();
    start({.secure_mode = c.mode});
    // The login must succeed first, as it sets up the envelope keys; the faulty handler is
    // installed afterwards, so the fault falls on the reply to message 900 alone.
    ASSERT_EQ(login(*reply_), 1);
    dev_->on_message([&](testdevice::session& s, const testdevice::message& m) {
      testdevice::reply r{.main = m.main, .sub = m.sub, .seq = m.seq, .payload = {1, 2, 3}};
      r.faults = c.fault;
      s.send(r);
    });
    test::debug_capture debug;
    EXPECT_EQ(wrap_->Transact(head_of(900, 0, 0, 3), nullptr, *reply_), 0);
    // An empty text skips this check; it does not demand that nothing was printed.
    if (*c.line) {
      EXPECT_NE(joined(debug.lines()).find(c.line), std::string::npos) << joined(debug.lines());
    }
    msgbuf_release(*reply_);
  }
}

TEST_F(Wrapper, MessageSizesLiesAndCloses) {
  struct Case {
    const char* why;
    std::uint32_t payload;
    testdevice::fault fault;
    int result;
    bool heap;
  };
  // In the last case the head claims 10 + 50 = 60 payload bytes, but the stream closes after 26,
  // which is the 16-byte head and the 10 real bytes. The reader is left waiting for 50 more and
  // must return 0. The case before it closes after the head and 84 of 5000 bytes.
  const Case cases[] = {
      {"102400 bytes stay inline", 102400, {}, 1, false},
      {"one byte more goes to the heap", 102401, {}, 1, true},
      {"closed mid-message", 5000, {.close_after = 100}, 0, false},
      {"head promises more than arrives", 10, {.size_delta = 50, .close_after = 26}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TearDown();
    start({});
    dev_->on_message([&](testdevice::session& s, const testdevice::message& m) {
      testdevice::reply r{.main = m.main, .sub = m.sub, .seq = m.seq, .payload = testdevice::bytes(c.payload, 0x5A)};
      r.faults = c.fault;
      s.send(r);
    });
    ASSERT_EQ(wrap_->SendMsg(head_of(901, 0, 0, 4), nullptr), 1);
    EXPECT_EQ(wrap_->RecvMsg(*reply_), c.result);
    if (c.result) {
      EXPECT_EQ(reply_->head.size, c.payload);
      EXPECT_EQ(reply_->heap != nullptr, c.heap);
      // Looks at the last byte, so a payload cut short would show; payload() gives the right start
      // for both inline and heap storage.
      EXPECT_EQ(reply_->payload()[c.payload - 1], 0x5A);
    }
    msgbuf_release(*reply_);
  }
}

TEST_F(Wrapper, HeadAbove16MiBIsRefusedWithItsLine) {
  start({});
  // Sends a bare head with main 77 and size 0x1000001, one byte above 16 MiB, and no payload
  // behind it. The refusal therefore has to come from the head alone, and the debug line repeats
  // both numbers, the size as 16777217.
  dev_->on_message([](testdevice::session& s, const testdevice::message&) {
    std::uint8_t h[16] = {};
    store_le16(h + 4, 77);
    store_le32(h + 8, 0x1000001);
    s.send_raw(h);
  });
  test::debug_capture debug;
  ASSERT_EQ(wrap_->SendMsg(head_of(902, 0, 0, 5), nullptr), 1);
  EXPECT_EQ(wrap_->RecvMsg(*reply_), 0);
  EXPECT_NE(joined(debug.lines()).find("**************Msgbuf is not big enough, and data is too big(16777217), type:77"),
            std::string::npos);
}

TEST_F(Wrapper, DebugMessageGoesFirstWhenItFits) {
  // 67 characters are the most that fit. A text of 68 is dropped whole, not cut, and the message
  // it came with is still sent.
  for (std::size_t len : {67u, 68u}) {
    SCOPED_TRACE(len);
    TearDown();
    start({});
    const std::string text(len, 'd');
    ASSERT_EQ(wrap_->SendMsg(head_of(903, 0, 0, 6), nullptr, false, 0, 0, true, text.c_str()), 1);
    // SendMsg can return before the device has read anything. The text goes ahead of the message,
    // so once the message is in, the text has been handled too.
    ASSERT_TRUE(dev_->wait_for_messages(1, kWait));
    EXPECT_EQ(dev_->debug_texts(), len == 67 ? std::vector<std::string>{text} : std::vector<std::string>{});
    // Only the first message of a conversation carries it.
    ASSERT_EQ(wrap_->SendMsg(head_of(903, 0, 0, 7), nullptr, false, 0, 0, true, "again"), 1);
    ASSERT_TRUE(dev_->wait_for_messages(2, kWait));
    EXPECT_EQ(dev_->debug_texts().size(), len == 67 ? 1u : 0u);
  }
}

TEST_F(Wrapper, PacedSendArrivesWhole) {
  start({});
  // Shortens the pauses of the paced send. The setting lies outside the fixture, so it goes back
  // to 1 as soon as the send is done.
  set_time_speedup(1000);
  std::vector<std::uint8_t> payload(5000, 0x33);
  ASSERT_EQ(wrap_->SendMsg(head_of(904, 0, 5000, 8), payload.data(), false, 1000, 1000), 1);
  set_time_speedup(1);
  const auto m = dev_->wait_for_message([](const testdevice::message& m) { return m.main == 904; }, kWait);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, payload);
}

TEST_F(Wrapper, MediaPacksBothWaysOverTcp) {
  start({});
  const auto& frames = testdevice::h264_frames();
  ASSERT_GE(frames.size(), 10u) << "built-in stream missing";
  // Frame 3 is sent with its first pack doubled; the assembler must still deliver that frame once
  // and intact. Pack reception is switched on inside the handler, so it is set before the client,
  // which first reads ten frames, sends any pack.
  dev_->on_message([&](testdevice::session& s, const testdevice::message&) {
    for (std::size_t i = 0; i < 10; ++i)
      s.send_frame_packs(frames[i], {.duplicate = i == 3 ? std::vector<std::size_t>{0} : std::vector<std::size_t>{}});
    s.receive_packs(true);  // what the client sends next is packs
  });
  ASSERT_EQ(wrap_->SendMsg(head_of(905, 0, 0, 9), nullptr), 1);
  frame_assembler a;
  std::vector<std::uint8_t> pack(kMaxPackBytes + 4);
  std::size_t delivered = 0;
  // Counts frames, not packs: a frame can take several packs, and frame_assembler_add_pack returns
  // 1 only when one is complete. Comparing with frames[delivered] also checks the order.
  while (delivered < 10) {
    std::size_t len = 0;
    ASSERT_EQ(wrap_->RecvPack(pack.data(), pack.size(), &len), 1);
    const auto v = parse_pack({pack.data(), len});
    ASSERT_TRUE(v);
    if (frame_assembler_add_pack(a, *v) == 1) {
      ASSERT_EQ(std::vector<std::uint8_t>(a.frame().begin(), a.frame().end()), frames[delivered]) << delivered;
      ++delivered;
    }
  }
  // And the client's packs reach the device whole.
  ASSERT_EQ(wrap_->SendFramePacks(frames[0].data()), 1);
  // Rounds up to whole packs of 1400 data bytes: a frame of 2801 bytes gives 4200 / 1400 = 3. Each
  // pack's num holds this total, not its own position.
  const std::size_t n = (frames[0].size() + 1399) / 1400;
  ASSERT_TRUE(dev_->wait_for_packs(n, kWait));
  testdevice::bytes joined_frame;
  for (const auto& p : dev_->received_packs()) {
    EXPECT_EQ(p.head.num, n);
    joined_frame.insert(joined_frame.end(), p.head.data.begin(), p.head.data.end());
  }
  EXPECT_EQ(joined_frame, frames[0]);
}

TEST_F(Wrapper, DatagramsCarryMessagesAndPacks) {
  start({}, false);
  // The message's main picks the answer: 906 an ordinary reply, 907 a clean frame, 908 a frame
  // with an overlong pack, and otherwise one raw datagram of 9000 bytes, more than the 8460-byte
  // buffer used below.
  dev_->on_message([](testdevice::session& s, const testdevice::message& m) {
    if (m.main == 906) {
      s.reply(m, 0, {9, 8, 7});
    } else if (m.main == 907) {
      s.send_frame_packs(testdevice::h264_frames()[0]);
    } else if (m.main == 908) {
      s.send_frame_packs(testdevice::h264_frames()[1], {.trailing = {0}});
    } else {
      s.send_raw(testdevice::bytes(9000, 1));
    }
  });
  ASSERT_EQ(wrap_->Transact(head_of(906, 0, 0, 10), nullptr, *reply_), 1);
  EXPECT_EQ(reply_->head.size, 3u);
  EXPECT_EQ(reply_->payload()[0], 9);

  ASSERT_EQ(wrap_->SendMsg(head_of(907, 0, 0, 11), nullptr), 1);
  frame_assembler a;
  std::vector<std::uint8_t> pack(8460);
  int done = 0;
  while (!done) {
    std::size_t len = 0;
    ASSERT_EQ(wrap_->RecvPack(pack.data(), pack.size(), &len), 1);
    done = frame_assembler_add_pack(a, *parse_pack({pack.data(), len}));
  }
  EXPECT_EQ(std::vector<std::uint8_t>(a.frame().begin(), a.frame().end()), testdevice::h264_frames()[0]);

  ASSERT_EQ(wrap_->SendMsg(head_of(908, 0, 0, 12), nullptr), 1);
  EXPECT_EQ(wrap_->RecvPack(pack.data(), pack.size()), 0) << "a datagram one byte longer than its pack";

  ASSERT_EQ(wrap_->SendMsg(head_of(909, 0, 0, 13), nullptr), 1);
  EXPECT_EQ(wrap_->RecvPack(pack.data(), pack.size()), 0) << "a datagram larger than any pack";
}

TEST_F(Wrapper, SecureFramesSealedAndInClear) {
  start({.secure_mode = 4});
  ASSERT_EQ(login(*reply_), 1);
  const auto& frames = testdevice::h264_frames();
  // Client to device; the device answers none of the frames.
  dev_->on_message([](testdevice::session&, const testdevice::message&) {});
  ASSERT_EQ(wrap_->SendSecureFrame(frames[2].data(), true), 1);
  ASSERT_EQ(wrap_->SendSecureFrame(frames[3].data(), false), 1);
  const auto sealed = dev_->wait_for_message([](const testdevice::message& m) { return m.main == 0 && m.sealed; }, kWait);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->payload, frames[2]);
  EXPECT_EQ(sealed->block_mode, 4u);
  // A frame sent in clear still travels in a mode 4 envelope; only its data is left unsealed. The
  // payload is compared inside the condition, so the sealed frame sent before it cannot match.
  const auto clear = dev_->wait_for_message(
      [&](const testdevice::message& m) { return m.main == 0 && m.envelope == 4 && !m.sealed && m.payload == frames[3]; }, kWait);
  ASSERT_TRUE(clear);

  // Device to client, and its faults.
  struct Case {
    const char* why;
    testdevice::secure_frame_options opt;
    int result;
    const char* line;
  };
  const Case cases[] = {
      {"sealed", {.seal = true}, 1, ""},
      {"in clear", {.seal = false}, 1, ""},
      {"flipped tag", {.seal = true, .faults = {.flip_tag = true}}, 0, "======aes256 frame decrypt failed\n"},
      {"sealed size past the data", {.seal = true, .faults = {.sealed_size = 900000}}, 0, ""},
      {"block size past the data", {.seal = false, .faults = {.block_size = 900000}}, 0, ""},
      {"block size inside the block", {.seal = false, .faults = {.block_size = 8}}, 0, ""},
  };
  frame_assembler frames_in;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    test::debug_capture debug;
    ASSERT_TRUE(dev_->latest_session()->send_secure_frame(frames[5], c.opt));
    // Starts at a value that neither outcome gives, so the 0 expected for a clear frame must have
    // been written by the call.
    std::uint32_t sealed_size = 77;
    msghead inner;
    EXPECT_EQ(wrap_->RecvSecureFrame(frames_in, &inner, &sealed_size), c.result);
    if (c.result) {
      EXPECT_EQ(std::vector<std::uint8_t>(frames_in.frame().begin(), frames_in.frame().end()), frames[5]);
      // A sealed frame reports its own length plus 44, so 1000 bytes would give 1044. Every case
      // sets seal, which makes reading the optional valid.
      EXPECT_EQ(sealed_size, *c.opt.seal ? frames[5].size() + 16 + 28 : 0u);
    }
    if (*c.line) {
      EXPECT_NE(joined(debug.lines()).find(c.line), std::string::npos);
    }
    if (!c.result) break;  // the stream is out of step after a refused frame
  }
}

TEST_F(Wrapper, SecureFrameWithAnotherMainReadsOnlyItsHead) {
  start({});
  // Two replies to one request: the first is the message that RecvSecureFrame turns down, the
  // second shows whether the stream is still in step.
  dev_->on_message([](testdevice::session& s, const testdevice::message& m) {
    s.reply(m, 0, {1, 2, 3, 4});
    s.reply(m, 0, {5});
  });
  ASSERT_EQ(wrap_->SendMsg(head_of(910, 0, 0, 14), nullptr), 1);
  frame_assembler f;
  EXPECT_EQ(wrap_->RecvSecureFrame(f, nullptr, nullptr), 0);
  // The rest of that message is still on the stream: 4 payload bytes, then the next message.
  std::uint8_t rest[4];
  // Only the position matters, so the bytes are not compared. Had RecvSecureFrame taken the
  // payload too, these four bytes would come from the next head and the RecvMsg below would fail.
  ASSERT_EQ(wrap_->Recv(rest, 4), 1);
  ASSERT_EQ(wrap_->RecvMsg(*reply_), 1);
  EXPECT_EQ(reply_->payload()[0], 5);
}

// One enveloped message of each mode, as the client built it, opened by an
// independent implementation (Python's cryptography module).
TEST_F(Wrapper, EnvelopesOpenWithAnIndependentImplementation) {
  const std::string script = std::string(KAVRO_SOURCE_DIR) + "/tests/data/open_envelopes.py";
  for (std::uint32_t mode : {2u, 4u}) {
    SCOPED_TRACE(mode);
    TearDown();
    start({.secure_mode = mode});
    ASSERT_EQ(login(*reply_), 1);
    const std::vector<std::uint8_t> payload = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(wrap_->Transact(head_of(1002, 3, 5, 0x11223344), payload.data(), *reply_), 1);
    const auto m = dev_->received().back();
    test::scratch_dir dir;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the script opens it.
    std::ofstream(dir / "msg.bin", std::ios::binary).write(reinterpret_cast<const char*>(m.wire.data()),
                                                            static_cast<std::streamsize>(m.wire.size()));
    auto hex = [](const std::uint8_t* p, std::size_t n) {
      std::string s;
      char b[3];
      for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
      }
      return s;
    };
    // The key and IV come from the live wrapper and must belong to the session that built the
    // message. Error output goes into the same file, so that a skip or a failure can show it.
    const std::string cmd = "/usr/bin/python3 " + script + " --mode " + std::to_string(mode) + " --key " +
                            hex(wrap_->srp().key(), 32) + " --iv " + hex(wrap_->srp().iv(), 16) + " " +
                            (dir / "msg.bin").string() + " > " + (dir / "out.json").string() + " 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::string out = test::read_file(dir / "out.json");
    // Exit code 77 is the script's way to say that it cannot run here, so it is tested before any
    // other nonzero code counts as a failure. WEXITSTATUS means something only after a normal
    // exit. The skip leaves the whole test, including a round still to come.
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) GTEST_SKIP() << out;
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
    // The sequence number 0x11223344 is 287454020 in decimal, and the payload is "hello" in hex.
    EXPECT_NE(out.find("\"main\":1002,\"sub\":3,\"size\":5,\"seq\":287454020,\"payload\":\"68656C6C6F\""),
              std::string::npos)
        << out;
  }
}
