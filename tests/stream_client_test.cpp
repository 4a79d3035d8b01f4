// Stream clients against the test device's "MPTg" port: handshake and
// session resumption, frames and markers, the device's faults, flow control,
// the order check after a restart, the engine's time-outs on the time scale,
// and stops while every kind of operation is in flight.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <thread>

#include "kavro.h"
#include "support/stream_test_client.h"
#include "support/test_support.h"
#include "testdevice/mptg_device.h"

namespace {

using namespace kavro::test;
using testdevice::mptg_device;
using testdevice::mptg_device_config;
using testdevice::mptg_fault;
using testdevice::mptg_frame;
using testdevice::mptg_frame_seal;
using testdevice::mptg_json_layout;

// Protocol seconds per real second. A 16 s protocol time-out takes 0.8 s of real time.
constexpr double kSpeedup = 20;
// Real milliseconds, not scaled: 10000 here are 200 protocol seconds, far beyond the time-outs
// tested below.
constexpr int kWaitMs = 10000;

// Runs each test between KavroInit and KavroRelease with the engine's clock sped up. The helpers
// build start texts that match a test device, search the captured log and convert real time to
// protocol time.
class StreamClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    kavro::set_time_speedup(kSpeedup);
    // These switches and the speed are globals of the library. They are set before each test, so a
    // test does not depend on what an earlier one left.
    kavro::gEnablePreviewStatus = 1;
    kavro::gEnableRecordPlayStatus = 1;
    kavro::gEnableDownloadRecordStatus = 1;
    kavro::gEnableDualtalkStatus = 1;
  }
  void TearDown() override {
    // The speed outlives the test, so it goes back to 1 here, or later tests in the same process
    // would run with shortened time-outs.
    kavro::set_time_speedup(1);
    reset_log_flags();
    // A test that calls KavroRelease itself has to call KavroInit again before it ends, so that
    // this release has something to match.
    EXPECT_EQ(KavroRelease(), 0);
  }

  // Builds the start text from the device's own port, key and clear-text setting, so both ends
  // agree by default.
  static std::string start_json(const mptg_device& dev, const Json::Value& extra = Json::Value()) {
    Json::Value v;
    v["ip"] = "127.0.0.1";
    v["media port"] = dev.port();
    v["id"] = dev.config().key_id;
    v["key"] = dev.config().key_hex;
    v["channel"] = 1;
    v["version"] = dev.config().clear_text ? "v1" : "v0";
    if (extra.isObject())
      for (const auto& name : extra.getMemberNames()) v[name] = extra[name];
    Json::StreamWriterBuilder b;
    return Json::writeString(b, v);
  }

  // Log lines of the stream clients that contain `text`.
  static bool logged(const debug_capture& log, const std::string& text) {
    for (const auto& l : log.lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Log lines are written on other threads, so this looks again every 5 ms until the text appears
  // or the time runs out. The limit is in real milliseconds.
  static bool wait_logged(const debug_capture& log, const std::string& text, int ms = kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (logged(log, text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Protocol seconds since `t0`.
  static double protocol_seconds_since(std::chrono::steady_clock::time_point t0) {
    // For example, 0.25 s of real time counts as 5 protocol seconds.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * kSpeedup;
  }
};

// Parse errors are not reported here. They show up when the caller compares the members it
// expects.
Json::Value parsed(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string t = text;
  // rfind with position 0 is a prefix test. The three bytes are the UTF-8 byte-order mark, which
  // one of the layouts puts in front of the text.
  if (t.rfind("\xEF\xBB\xBF", 0) == 0) t.erase(0, 3);
  r->parse(t.data(), t.data() + t.size(), &v, nullptr);
  return v;
}

// ---------------------------------------------------------------------------
// Handshake, frames, layouts, sealing
// ---------------------------------------------------------------------------

TEST_F(StreamClient, HandshakeOpensAndFramesArriveInEveryLayoutAndSealing) {
  struct Case {
    mptg_json_layout layout;
    mptg_frame_seal seal;
    const char* why;
  };
  const Case cases[] = {
      {mptg_json_layout::jsoncpp, mptg_frame_seal::clear, "JsonCpp layout, clear frames"},
      {mptg_json_layout::compact, mptg_frame_seal::partly, "compact, partly sealed"},
      {mptg_json_layout::indented, mptg_frame_seal::whole, "indented, wholly sealed"},
      {mptg_json_layout::bom, mptg_frame_seal::partly, "byte-order mark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Thirty frames numbered from 1 with 300 bytes of data each, followed by an end message of
    // kind 7.
    mptg_device dev({.layout = c.layout, .frames = testdevice::mptg_frames(30, 1, 1700000000000000ull, 300),
                     .seal = c.seal, .end_kind = 7});
    ASSERT_TRUE(dev.ok());
    stream_recorder rec;
    test_stream_wrapper w(kavro::mod_live, 1);
    auto args = rec.args(start_json(dev));
    ASSERT_EQ(w.start(&args), 0);
    // Waiting for the end first means the timeline is complete when it is read below.
    ASSERT_TRUE(rec.wait_end());
    ASSERT_EQ(rec.frames().size(), 30u);
    for (const auto& f : rec.frames()) {
      // 40 bytes more than the 300 of data, the same difference as between 1000 and 1040 in
      // FramingThatStillFitsIsRead.
      EXPECT_EQ(f.length, 340u);
      EXPECT_TRUE(f.data_ok);
    }
    const auto tl = rec.timeline();
    // Guards the fixed indexes below, which would otherwise read past a short timeline.
    ASSERT_GE(tl.size(), 5u);
    EXPECT_EQ(tl[0], "status:start open stream");
    EXPECT_EQ(tl[1], "status:open stream success");
    EXPECT_EQ(tl[2], "status:network frame arrieved");
    // The marker comes before the first frame and after the status that announces it. Its number
    // is the value at offset 8 of the 40-byte block, which is otherwise zero in this case.
    EXPECT_EQ(tl[3], "marker:2");
    EXPECT_EQ(tl[4], "frame:1");
    EXPECT_EQ(tl[tl.size() - 2], "status:file net end");
    EXPECT_EQ(tl.back(), "end");
    EXPECT_EQ(rec.markers()[0], std::vector<std::uint8_t>({0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    const auto msgs = dev.received();
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].kind, 10);
    EXPECT_EQ(parsed(msgs[0].head)["key_id"].asString(), "1");
    // The first message can name just the key, as no session exists yet. The next one carries the
    // session and check ids that the device handed out in its answer.
    EXPECT_FALSE(parsed(msgs[0].head).isMember("session_id"));
    EXPECT_EQ(msgs[1].kind, 1);
    EXPECT_EQ(parsed(msgs[1].head)["session_id"].asString(), "sess-7");
    EXPECT_EQ(parsed(msgs[1].body)["check_id"].asString(), "chk-7");
    const auto seq = parsed(msgs[0].body)["seq"].asUInt();
    // The number goes up by one from message to message within a client.
    EXPECT_EQ(parsed(msgs[1].body)["seq"].asUInt(), seq + 1);
    // JsonCpp's default layout on the wire: tab indentation, " : ", no final newline.
    EXPECT_EQ(msgs[0].head, "{\n\t\"key_id\" : \"1\",\n\t\"msg_type\" : 10\n}");
    EXPECT_EQ(msgs[0].body, "{\n\t\"seq\" : " + std::to_string(seq) + "\n}");
    for (const auto& m : msgs) {
      EXPECT_TRUE(m.seal_ok) << m.problem;
      // Sealing adds 28 bytes to the text, as it does for the audio in the talk test, where 320
      // become 348.
      EXPECT_EQ(m.body_wire.size(), m.body.size() + 28) << "bodies are sealed";
    }
    EXPECT_EQ(w.stop("kavro_stop_preview"), 0);
    EXPECT_EQ(rec.statuses().back(), "network closed");
    // The first stop returned 0. A second one finds nothing left to stop and says so with -1.
    EXPECT_EQ(w.stop("again"), -1);
  }
}

TEST_F(StreamClient, SequenceNumbersCountTheClientsMadeBefore) {
  mptg_device dev({.frames = testdevice::mptg_frames(1)});
  ASSERT_TRUE(dev.ok());
  std::uint32_t last = 0;
  // Both rounds use one device, so the second client's opening number can be compared with the
  // first client's. It must be higher by one, however many messages the first client sent.
  for (int i = 0; i < 2; ++i) {
    stream_recorder rec;
    test_stream_wrapper w;
    auto args = rec.args(start_json(dev));
    ASSERT_EQ(w.start(&args), 0);
    ASSERT_TRUE(rec.wait_frames(1));
    w.stop("test");
    // The device keeps the messages of both rounds, so the last one of kind 10 belongs to the
    // current client.
    const auto first = dev.received_kind(10).back();
    const auto seq = parsed(first.body)["seq"].asUInt();
    // The first round has nothing to compare with, since the starting number depends on the
    // clients made earlier in the process.
    if (i == 1) { EXPECT_EQ(seq, last + 1) << "one more client made since, which sent nothing of its own"; }
    last = seq;
  }
}

TEST_F(StreamClient, NullStatusCallbackSilencesStatusesWhileFramesFlow) {
  mptg_device dev({.frames = testdevice::mptg_frames(4)});
  ASSERT_TRUE(dev.ok());
  stream_recorder rec;
  test_stream_wrapper w;
  auto args = rec.args(start_json(dev));
  // Cleared after args() filled it in, while the data callback stays set. The recorder therefore
  // sees frames but must see no status.
  args.status_callback = nullptr;
  ASSERT_EQ(w.start(&args), 0);
  ASSERT_TRUE(rec.wait_frames(4));
  w.stop("test");
  EXPECT_TRUE(rec.statuses().empty());
}

TEST_F(StreamClient, P2PRouteAndClearTextVersion) {
  mptg_device dev({.clear_text = true, .frames = testdevice::mptg_frames(3)});
  ASSERT_TRUE(dev.ok());
  stream_recorder rec;
  test_stream_wrapper w(kavro::mod_live, 1);
  Json::Value extra;
  // This member makes the client put a text with the channel number in front of its first message,
  // hence channel 5 instead of the default 1.
  extra["login_type_qx_p2p"] = true;
  extra["channel"] = 5;
  auto args = rec.args(start_json(dev, extra));
  ASSERT_EQ(w.start(&args), 0);
  ASSERT_TRUE(rec.wait_frames(3));
  const auto msgs = dev.received();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].prefix, "[stream] preview_ch_5");
  // The text has 21 characters and the prefix takes 22 bytes on the wire.
  EXPECT_EQ(msgs[0].prefix_len, std::string("[stream] preview_ch_5").size() + 1);
  EXPECT_EQ(msgs[1].prefix, "") << "only the first message of a connection";
  for (const auto& m : msgs) EXPECT_EQ(std::string(m.body_wire.begin(), m.body_wire.end()), m.body) << "clear bodies";
  w.stop("test");
}

TEST_F(StreamClient, ReconnectionResumesTheSessionAndStartResetOpensANewOne) {
  // The first connection drops in the middle of the third frame.
  mptg_device dev({.frames = testdevice::mptg_frames(5), .fault = mptg_fault::drop_after, .fault_connections = 1,
                   .drop_after = 700});
  ASSERT_TRUE(dev.ok());
  stream_recorder rec;
  test_stream_wrapper w(kavro::mod_live, 1);
  Json::Value extra;
  extra["auto connect"] = true;
  auto args = rec.args(start_json(dev, extra));
  ASSERT_EQ(w.start(&args), 0);
  ASSERT_TRUE(rec.wait_status("network closed"));
  // The status shows that the first connection ended; the second message of kind 10 shows that a
  // new one got as far as opening.
  ASSERT_TRUE(dev.wait_for_kind(10, 2, kWaitMs));
  // The second connection delivers all five frames after its own marker.
  ASSERT_TRUE(rec.wait_end_of_frames_after_marker(2, 5));
  auto first = dev.received_kind(10);
  // The opening messages differ: the first connection names the key, the second names the session
  // it was given and leaves the key out.
  EXPECT_EQ(parsed(first[0].head)["key_id"].asString(), "1");
  EXPECT_EQ(parsed(first[1].head)["session_id"].asString(), "sess-7");
  EXPECT_FALSE(parsed(first[1].head).isMember("key_id"));
  for (const auto& f : rec.frames()) EXPECT_TRUE(f.data_ok);
  const auto tl = rec.timeline();
  // Counts exact entries: each of the two connections must announce itself to the data callback
  // before its frames.
  EXPECT_EQ(std::count(tl.begin(), tl.end(), "marker:2"), 2) << "one marker per connection";
  EXPECT_EQ(tl.back(), "frame:5");

  // A refreshed session: the new client opens with "key_id" again.
  ASSERT_EQ(w.start_reset(start_json(dev, extra).c_str()), 0);
  ASSERT_TRUE(dev.wait_for_kind(10, 3, kWaitMs));
  EXPECT_EQ(parsed(dev.received_kind(10)[2].head)["key_id"].asString(), "1");
  w.stop("test");
}

TEST_F(StreamClient, WrongTypedStartTextChangesNothing) {
  mptg_device dev({.frames = testdevice::mptg_frames(2)});
  ASSERT_TRUE(dev.ok());
  stream_recorder rec;
  test_stream_wrapper w;
  auto args = rec.args("[1,2]");
  // The start gives -1 when the text is no object or the data callback is missing, and -3 when a
  // member has the wrong type.
  EXPECT_EQ(w.start(&args), -1) << "no JSON object";
  Json::Value extra;
  extra["channel"] = "one";
  args = rec.args(start_json(dev, extra));
  EXPECT_EQ(w.start(&args), -3);
  // The text is checked before a client is made, so a refused start leaves the wrapper free for
  // the valid start below.
  EXPECT_EQ(w.client, nullptr);
  args = rec.args(start_json(dev));
  ASSERT_EQ(w.start(&args), 0);
  ASSERT_TRUE(rec.wait_frames(2));
  // The same bad text during a running stream: the refusal must come before the old client is
  // touched, so the channel stays 1 and the device sees no second connection.
  EXPECT_EQ(w.start_reset(start_json(dev, extra).c_str()), -3);
  EXPECT_EQ(w.params.channel, 1);
  EXPECT_EQ(dev.connections(), 1) << "the running client was left alone";
  qx::stream_start_args none = rec.args(start_json(dev));
  none.data_callback = nullptr;
  EXPECT_EQ(w.start(&none), -1);
  w.stop("test");
}

// ---------------------------------------------------------------------------
// The device's faults
// ---------------------------------------------------------------------------

TEST_F(StreamClient, DeviceFaultsEndTheConnectionWithTheirCode) {
  struct Case {
    mptg_fault fault;
    // Set for the one fault that needs a clear-text stream: a sealed message arriving where none
    // is allowed.
    bool clear;
    const char* code;  // the "<unpacker> err, ..." text
  };
  const Case cases[] = {
      {mptg_fault::total_too_big, false, "head_size_too_big"},
      {mptg_fault::total_wraps, false, "head_size_too_big"},
      {mptg_fault::head_body_wrap, false, "frame_head_size_incorrect"},
      {mptg_fault::zero_head, false, "frame_head_size_incorrect"},
      {mptg_fault::zero_body, false, "frame_head_size_incorrect"},
      {mptg_fault::body_28, false, "decript_error"},
      {mptg_fault::flipped_tag, false, "decript_error"},
      {mptg_fault::changed_head, false, "decript_error"},
      {mptg_fault::not_object, false, "unknown"},
      {mptg_fault::no_members, false, "fail"},
      {mptg_fault::wrong_types, false, "fail"},
      {mptg_fault::el_above_payload, false, "decript_error"},
      {mptg_fault::el_small, false, "decript_error"},
      {mptg_fault::sealed_under_v1, true, "device version error"},
      {mptg_fault::frame_short, false, "frame_body_size_error"},
      {mptg_fault::frame_no_magic, false, "frame_tag_error_or_size_too_big"},
      {mptg_fault::frame_length_huge, false, "frame_tag_error_or_size_too_big"},
      {mptg_fault::frame_length_over, false, "frame_body_size_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    SCOPED_TRACE(c.code);
    // Created before the client starts, so that the unpacker's line cannot be written before
    // anyone captures it.
    debug_capture log;
    mptg_device dev({.clear_text = c.clear, .frames = testdevice::mptg_frames(3), .fault = c.fault});
    ASSERT_TRUE(dev.ok());
    stream_recorder rec;
    test_stream_wrapper w;
    auto args = rec.args(start_json(dev));
    ASSERT_EQ(w.start(&args), 0);
    ASSERT_TRUE(rec.wait_status("network closed"));
    // The newline ends the match: without it "fail" would also be found in a line that goes on
    // after that word.
    EXPECT_TRUE(wait_logged(log, std::string("<unpacker> err, ") + c.code + "\n"));
    EXPECT_TRUE(logged(log, "unpacker error"));
    // The open succeeds in all these cases, so the fault hits an established stream. The status
    // for a first frame is missing because no frame got through.
    EXPECT_EQ(rec.statuses(),
              (std::vector<std::string>{"start open stream", "open stream success", "network closed"}));
    EXPECT_EQ(rec.data_calls(), 0u) << "nothing reached the data callback";
    w.stop("test");
    EXPECT_EQ(dev.connections(), 1) << "no reconnection without auto connect";
  }
}

TEST_F(StreamClient, FramingThatStillFitsIsRead) {
  struct Case {
    mptg_fault fault;
    const char* why;
  };
  const Case cases[] = {
      {mptg_fault::wrong_magic, "a wrong magic with sound lengths"},
      {mptg_fault::split_writes, "every message in pieces of 1 to 7 bytes"},
      {mptg_fault::coalesced, "the open answer and all frames in one write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Frames of 1000 bytes, partly sealed, so that split or joined writes cut through heads,
    // sealed parts and clear parts.
    mptg_device dev({.frames = testdevice::mptg_frames(6, 1, 1700000000000000ull, 1000), .seal = mptg_frame_seal::partly,
                     .fault = c.fault});
    ASSERT_TRUE(dev.ok());
    stream_recorder rec;
    test_stream_wrapper w;
    auto args = rec.args(start_json(dev));
    ASSERT_EQ(w.start(&args), 0);
    ASSERT_TRUE(rec.wait_frames(6));
    for (const auto& f : rec.frames()) {
      // The length and the data check together show that no byte was lost or doubled where the
      // pieces were put together.
      EXPECT_EQ(f.length, 1040u);
      EXPECT_TRUE(f.data_ok);
    }
    w.stop("test");
  }
}

// ---------------------------------------------------------------------------
// Dispatch: results, markers, flow control
// ---------------------------------------------------------------------------

TEST_F(StreamClient, RefusedOpenReportsFailedThenItsTextThenClosed) {
  struct Case {
    // 409 and 408 add a status text of their own. 407 and 500 report just the failure before the
    // close.
    int result;
    std::vector<std::string> statuses;
  };
  const Case cases[] = {
      {409, {"start open stream", "open stream failed", "no resource", "network closed"}},
      {408, {"start open stream", "open stream failed", "no authority", "network closed"}},
      {407, {"start open stream", "open stream failed", "network closed"}},
      {500, {"start open stream", "open stream failed", "network closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    mptg_device dev({.open_result = c.result, .frames = testdevice::mptg_frames(2)});
    ASSERT_TRUE(dev.ok());
    stream_recorder rec;
    test_stream_wrapper w;
    Json::Value extra;
    // A session index in the start text comes back in the status JSON, which the raw text
    // comparison below checks together with the order of the members.
    extra["session_index"] = 4;
    auto args = rec.args(start_json(dev, extra));
    ASSERT_EQ(w.start(&args), 0);
    ASSERT_TRUE(rec.wait_status("network closed"));
    EXPECT_EQ(rec.statuses(), c.statuses);
    EXPECT_EQ(rec.status_json()[0], R"({"status":"start open stream","session_index":4})");
    EXPECT_EQ(rec.data_calls(), 0u);
    w.stop("test");
  }
}

TEST_F(StreamClient, EndOfRecordingBeforeAnyFrameGivesMarkerOneStatusThenEnd) {
  // Kind 6 and kind 7 differ in the status they cause, not in the order of the callbacks.
  for (int end_kind : {6, 7}) {
    SCOPED_TRACE(end_kind);
    mptg_device dev({.end_kind = end_kind});
    ASSERT_TRUE(dev.ok());
    stream_recorder rec;
    test_stream_wrapper w(kavro::mod_remote, 2);
    auto args = rec.args(start_json(dev));
    ASSERT_EQ(w.start(&args), 0);
    ASSERT_TRUE(rec.wait_end());
    const std::string text = end_kind == 6 ? "record no data" : "file net end";
    // The marker is 1 here, against 2 when frames follow, and there is no "network frame
    // arrieved", as no frame came.
    EXPECT_EQ(rec.timeline(), (std::vector<std::string>{"status:start open stream", "status:open stream success",
                                                         "marker:1", "status:" + text, "end"}));
    w.stop("test");
  }
}

TEST_F(StreamClient, MarkerFlagsCarryTheFirstFrameHead) {
  // Each round starts one wrapper twice: first with no flag set, then with marker_first (value 0)
  // or marker_second (value 1).
  for (int flag : {0, 1}) {
    SCOPED_TRACE(flag);
    auto frames = testdevice::mptg_frames(2);
    // All bits set, so that the clearing shows: 0xFF without bits 1 to 6 (0x7E) leaves 0x81.
    frames[0].flags = 0xFF;
    mptg_device dev({.frames = frames});
    ASSERT_TRUE(dev.ok());
    stream_recorder rec;
    test_stream_wrapper w(kavro::mod_remote, 2);
    auto args = rec.args(start_json(dev));
    ASSERT_EQ(w.start(&args), 0);
    ASSERT_TRUE(rec.wait_frames(1));
    w.stop("test");
    // The remote playback client sets the flags from its start arguments;
    // here they are set on the wrapper between two starts.
    if (flag == 0) w.marker_first = 1;
    else w.marker_second = 1;
    stream_recorder rec2;
    auto args2 = rec2.args(start_json(dev));
    ASSERT_EQ(w.start(&args2), 0);
    ASSERT_TRUE(rec2.wait_frames(1));
    const auto mk = rec2.markers().at(0);
    EXPECT_EQ(std::string(mk.begin(), mk.begin() + 4), "QXFm");
    // With a flag set, the marker is a copy of the first frame's head instead of a nearly empty
    // block, so it begins with the frame's tag and type.
    EXPECT_EQ(mk[4], 'I');
    EXPECT_EQ(mk[7], 0x81) << "flags bits 1 to 6 cleared";
    // The frame number's place at offset 8 holds 0 or 1, according to which flag was set, and the
    // four bytes after it are zero.
    EXPECT_EQ(kavro::load_le32(mk.data() + 8), static_cast<std::uint32_t>(flag));
    EXPECT_EQ(kavro::load_le32(mk.data() + 12), 0u);
    // The sum is 0 when both flags were cleared by the start that used them.
    EXPECT_EQ(w.marker_first + w.marker_second, 0) << "a flag is used once";
    w.stop("test");
  }
}

TEST_F(StreamClient, RefusedFrameHoldsTheNextRequestUntilTheCallerAsks) {
  mptg_device dev({.frames = testdevice::mptg_frames(6), .flow_control = true});
  ASSERT_TRUE(dev.ok());
  stream_recorder rec;
  // Refuses the frame with number 2 and accepts the others. The number is read from offset 8 of
  // the frame head.
  rec.accept = [](const stream_recorder::frame& f) { return kavro::load_le32(f.head.data() + 8) != 2; };
  test_stream_wrapper w(kavro::mod_remote, 2);
  auto args = rec.args(start_json(dev));
  ASSERT_EQ(w.start(&args), 0);
  // The recorder keeps a refused frame too, so the count reaches 2 although the second one was
  // turned down.
  ASSERT_TRUE(rec.wait_frames(2));
  ASSERT_TRUE(dev.wait_for_kind(5, 2, kWaitMs));
  // The device's next kind 4 goes unanswered while the caller has not asked,
  // also over heartbeat answers (6 s apart: wait for two of them).
  ASSERT_TRUE(dev.wait_for_kind(9, 2, kWaitMs));
  EXPECT_EQ(dev.received_kind(5).size(), 2u);
  EXPECT_EQ(rec.frames().size(), 2u);
  // Stands for the caller having room again. It releases the held request, and the remaining four
  // frames follow.
  w.client->request_more_async();
  ASSERT_TRUE(rec.wait_frames(6));
  // Six requests for six frames: the refusal delayed a request but neither lost nor doubled one.
  EXPECT_EQ(dev.received_kind(5).size(), 6u);
  // The order on the wire: refuse, ask, kind 5, then frame 3.
  std::vector<std::uint32_t> nos;
  for (const auto& f : rec.frames()) nos.push_back(kavro::load_le32(f.head.data() + 8));
  // Frame 2 appears once, so a refused frame is not sent again: the caller has to deal with it
  // when it refuses.
  EXPECT_EQ(nos, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
  w.stop("test");
}

TEST_F(StreamClient, TalkAnswerDecidesWhetherAudioIsSealed) {
  struct Case {
    // What the device's talk answer asks for: 0 means plain audio of 320 bytes, 1 means sealed
    // audio, where 320 grows to 348.
    std::uint32_t encrypt_length;
    bool clear;
    std::uint32_t want_el;
    std::size_t want_wire;
  };
  for (const Case c : {Case{0, false, 0, 320}, Case{1, false, 348, 348}, Case{1, true, 0, 0}}) {
    SCOPED_TRACE(c.encrypt_length);
    SCOPED_TRACE(c.clear);
    debug_capture log;
    mptg_device dev({.clear_text = c.clear, .talk_encrypt_length = c.encrypt_length});
    ASSERT_TRUE(dev.ok());
    stream_recorder rec;
    test_stream_wrapper w(kavro::mod_talk, 11);
    Json::Value extra;
    extra["half duplex"] = true;
    auto args = rec.args(start_json(dev, extra));
    ASSERT_EQ(w.start(&args), 0);
    ASSERT_TRUE(rec.wait_status("network frame arrieved")) << "half duplex reports it on the talk answer";
    std::vector<std::uint8_t> audio(320);
    // The values count up and start again at 0 after 255, so a shifted or cut payload would not
    // compare equal.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::uint8_t>(i);
    // Two packets, so that the clear-text case can tell one log line in total from one line per
    // packet.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(w.client->post_data(audio.data(), 320), 0);
    if (c.clear && c.encrypt_length) {
      // Sealed audio on a clear-text stream is dropped, with one log line.
      ASSERT_TRUE(wait_logged(log, "<send_small_msg> err, device version error"));
      // Gives the second packet time to be handled, as a stray message or a second log line would
      // come from it.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(dev.received_kind(8).empty());
      int lines = 0;
      for (const auto& l : log.lines()) lines += l.find("device version error") != std::string::npos;
      EXPECT_EQ(lines, 1);
    } else {
      ASSERT_TRUE(dev.wait_for_kind(8, 2, kWaitMs));
      const auto m = dev.received_kind(8)[0];
      EXPECT_EQ(m.encrypt_length, c.want_el);
      EXPECT_TRUE(m.seal_ok) << m.problem;
      // The payload is compared after the device has opened it, so the sealed and the plain case
      // expect the same 320 bytes.
      EXPECT_EQ(m.payload, audio);
    }
    w.stop("test");
  }
}

// ---------------------------------------------------------------------------
// The order check after a restart
// ---------------------------------------------------------------------------

TEST_F(StreamClient, OrderCheckAfterARestartDropsUntilTheStreamContinues) {
  // Times are in microseconds: T is the moment of the last delivered frame, and s is one second.
  constexpr std::uint64_t T = 1700000100000000ull;
  constexpr std::uint64_t s = 1000000;
  struct Case {
    std::int32_t module;
    int kind;
    std::int32_t speed;
    // Type, number and time of what the device sends after the restart. The next field lists the
    // numbers that must get through, in order.
    std::vector<mptg_frame> frames;
    std::vector<std::uint32_t> delivered;
    const char* why;
  };
  const Case cases[] = {
      {kavro::mod_remote, 2, 1,
       {{'P', 490, T - 5 * s}, {'I', 495, T - 2 * s}, {'P', 501, T + s}, {'I', 502, T + 2 * s}, {'P', 503, T + 3 * s}},
       {502, 503},
       "playback forwards: the first key frame after T"},
      {kavro::mod_remote, 2, -1,
       {{'I', 510, T + 5 * s}, {'P', 509, T - s}, {'V', 480, T - 2 * s}, {'P', 479, T - 3 * s}},
       {480, 479},
       "playback backwards: the first key frame before T"},
      {kavro::mod_download, 3, 1,
       {{'A', 501, T + s}, {'I', 499, T - s}, {'A', 600, T + 2 * s}, {'P', 501, T + 3 * s}, {'A', 2, T + 4 * s}},
       {501, 600, 501, 2},
       "download by number: the older picture dropped, audio past the last picture kept for the wrapper"},
      {kavro::mod_live, 1, 1, {{'P', 1, T - 9 * s}, {'I', 2, T - 8 * s}}, {1, 2}, "live never checks"},
  };
  // Forwards, 490 and 495 lie before T, and 501 lies after it but is no key frame, so delivery
  // starts at 502. Backwards, 510 lies after T and 509 is no key frame, so it starts at 480.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    debug_capture log;
    mptg_device dev({.frames = c.frames});
    ASSERT_TRUE(dev.ok());
    stream_recorder rec;
    test_stream_wrapper w(c.module, c.kind);
    // As left behind by a first client that delivered frame 500 at T.
    w.last_no = 500;
    w.last_time = T;
    w.last_key_time = T;
    w.last_type = 'I';
    // The sign gives the direction of playback, and with it the side of T on which the stream has
    // to continue.
    w.speed = c.speed;
    w.status_callback = &stream_recorder::on_status;
    w.data_callback = &stream_recorder::on_data;
    w.user = &rec;
    // No start() came before, so the callbacks and the last position were set by hand above.
    // start_reset() takes them over as it would from an earlier client.
    ASSERT_EQ(w.start_reset(start_json(dev).c_str()), 0);
    ASSERT_TRUE(rec.wait_frames(c.delivered.size()));
    // Waiting for a count would miss a frame too many, so this leaves time for one to arrive
    // before the numbers are compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::uint32_t> nos;
    for (const auto& f : rec.frames()) nos.push_back(kavro::load_le32(f.head.data() + 8));
    EXPECT_EQ(nos, c.delivered);
    if (c.module != kavro::mod_live) {
      // The log has to name the number of frames left out: 3 forwards, 2 backwards and 1 for the
      // download.
      const auto dropped = c.frames.size() - c.delivered.size();
      EXPECT_TRUE(logged(log, "receive right"));
      EXPECT_TRUE(logged(log, "drop:" + std::to_string(dropped) + "\n"));
    }
    w.stop("test");
  }
}

// ---------------------------------------------------------------------------
// The engine on the time scale
// ---------------------------------------------------------------------------

TEST_F(StreamClient, UnresolvableHostClosesAndRetriesAfterTheDelay) {
  debug_capture log;
  stream_recorder rec;
  test_stream_wrapper w;
  // Taken before the start, so the measured time includes the failed lookup as well as the delay.
  const auto t0 = std::chrono::steady_clock::now();
  auto args = rec.args(R"({"ip":"no-such-host.invalid","media port":9000,"id":"1","auto connect":true,
                           "key":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"})");
  ASSERT_EQ(w.start(&args), 0);
  // The second close proves a second attempt. The delay of 5 protocol seconds is 0.25 s of real
  // time, and the bound of 4.5 leaves some slack.
  ASSERT_TRUE(rec.wait_status("network closed", 2));
  EXPECT_GE(protocol_seconds_since(t0), 4.5) << "a new attempt 5 s after the stop";
  for (const auto& s : rec.statuses()) EXPECT_EQ(s, "network closed") << "no start open stream without an address";
  // The name did not resolve, so the log shows "null" in the place of the address, followed by the
  // port.
  EXPECT_TRUE(logged(log, "null_9000"));
  w.stop("test");
}

TEST_F(StreamClient, SilentDeviceEndsAtTheEighthTick) {
  debug_capture log;
  mptg_device dev({.fault = mptg_fault::silence});
  ASSERT_TRUE(dev.ok());
  stream_recorder rec;
  test_stream_wrapper w;
  auto args = rec.args(start_json(dev));
  ASSERT_EQ(w.start(&args), 0);
  ASSERT_TRUE(rec.wait_status("start open stream"));
  const auto t0 = std::chrono::steady_clock::now();
  // The limit of 30000 is in real milliseconds, so a missed time-out fails the wait itself, while
  // the bounds below judge the length.
  ASSERT_TRUE(rec.wait_status("network closed", 1, 30000));
  const double took = protocol_seconds_since(t0);
  // The bounds lie around 16 protocol seconds. The upper one is looser because at this speed a
  // real delay of 0.1 s already counts as 2 s.
  EXPECT_GE(took, 14.0);
  EXPECT_LE(took, 22.0);
  EXPECT_TRUE(logged(log, "read timer time out"));
  EXPECT_TRUE(dev.received_kind(9).empty()) << "no heartbeat before the stream is open";
  w.stop("test");
}

TEST_F(StreamClient, SilenceAfterTheOpenEndsAtTheSecondCheckAfterThreeHeartbeats) {
  debug_capture log;
  mptg_device dev({.fault = mptg_fault::silent_after_open});
  ASSERT_TRUE(dev.ok());
  stream_recorder rec;
  test_stream_wrapper w;
  auto args = rec.args(start_json(dev));
  ASSERT_EQ(w.start(&args), 0);
  ASSERT_TRUE(rec.wait_status("open stream success"));
  const auto t0 = std::chrono::steady_clock::now();
  // Heartbeats go out 6 s apart, so two (at 6 and 12 s) are unanswered at the 16 s check and bring
  // just a warning. By 32 s there are more than three, and the connection ends.
  ASSERT_TRUE(rec.wait_status("network closed", 1, 30000));
  const double took = protocol_seconds_since(t0);
  // 2 heartbeats by the first check (16 s): the warning, and on to 32 s.
  EXPECT_GE(took, 28.0);
  EXPECT_LE(took, 38.0);
  // The 2 is the number of heartbeats without an answer at the first check.
  EXPECT_TRUE(logged(log, "recevie timeout:2"));
  EXPECT_TRUE(logged(log, "read timer time out"));
  EXPECT_GE(dev.received_kind(9).size(), 3u);
  w.stop("test");
}

TEST_F(StreamClient, HeartbeatAnswersAloneKeepTheConnection) {
  mptg_device dev({.fault = mptg_fault::heartbeats_only});
  ASSERT_TRUE(dev.ok());
  stream_recorder rec;
  test_stream_wrapper w;
  auto args = rec.args(start_json(dev));
  ASSERT_EQ(w.start(&args), 0);
  ASSERT_TRUE(rec.wait_status("open stream success"));
  // 40 protocol seconds: two read checks would have fired without the answers.
  ASSERT_TRUE(dev.wait_for_kind(9, 6, 30000));
  const auto st = rec.statuses();
  EXPECT_EQ(std::count(st.begin(), st.end(), "network closed"), 0);
  // Together with the missing close this excludes a quiet reconnection: the device has seen the
  // one connection throughout.
  EXPECT_EQ(dev.connections(), 1);
  w.stop("test");
}

TEST_F(StreamClient, StalledWriteEndsAfterSixteenSeconds) {
  debug_capture log;
  mptg_device dev({.fault = mptg_fault::stall_reading, .endless = true, .frame_interval_us = 100000, .endless_size = 100});
  ASSERT_TRUE(dev.ok());
  stream_recorder rec;
  test_stream_wrapper w(kavro::mod_talk, 11);
  auto args = rec.args(start_json(dev));
  ASSERT_EQ(w.start(&args), 0);
  ASSERT_TRUE(rec.wait_status("open stream success"));
  // Four posts of 4 MiB make 16 MiB, meant to be more than the socket buffers hold while the
  // device does not read, so that a write stays unfinished.
  std::vector<std::uint8_t> big(4 << 20, 0x5a);
  // 0 means that the data was queued, not that it was sent, so all four posts succeed although the
  // device reads nothing.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(w.client->post_data(big.data(), static_cast<std::uint32_t>(big.size())), 0);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rec.wait_status("network closed", 1, 30000));
  const double took = protocol_seconds_since(t0);
  // The clock starts after the posts, when the first write may already be under way, so the lower
  // bound is well below 16.
  EXPECT_GE(took, 12.0);
  EXPECT_LE(took, 24.0);
  EXPECT_TRUE(logged(log, "write timer time out"));
  w.stop("test");
}

TEST_F(StreamClient, StopsDuringTheReconnectDelayAndOnAStoppedClient) {
  mptg_device dev({.fault = mptg_fault::refuse});
  ASSERT_TRUE(dev.ok());
  stream_recorder rec;
  test_stream_wrapper w;
  Json::Value extra;
  extra["auto connect"] = true;
  auto args = rec.args(start_json(dev, extra));
  ASSERT_EQ(w.start(&args), 0);
  ASSERT_TRUE(rec.wait_status("network closed"));
  // A reference of its own, so the client can be stopped and called directly, without going
  // through the wrapper.
  auto client = w.client;
  const auto t0 = std::chrono::steady_clock::now();
  client->stop_sync("test");
  // Less than the 5 s delay: a stop that sat out the timer would take longer than this.
  EXPECT_LT(protocol_seconds_since(t0), 4.0) << "the delay timer's cancellation ends the wait";
  // Callbacks from here on are counted separately, and the count must stay at zero.
  rec.mark_stopped();
  // 8000 / 20 gives 400 ms of real time or 8 protocol seconds, long enough for the 5 s delay to
  // run out if it were still active.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(8000 / kSpeedup)));
  EXPECT_EQ(dev.connections(), 1) << "no new attempt";
  const auto st = rec.statuses();
  EXPECT_EQ(std::count(st.begin(), st.end(), "network closed"), 1);
  EXPECT_EQ(rec.calls_after_stop(), 0);
  const auto t1 = std::chrono::steady_clock::now();
  client->stop_sync("again");
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(1));
  // A stopped client refuses data with -1 instead of queueing it for a connection that will not
  // come back.
  EXPECT_EQ(client->post_data(reinterpret_cast<const std::uint8_t*>("x"), 1), -1);
  w.stop("test");
}

TEST_F(StreamClient, StopAfterKavroReleaseDoesNotWaitForAGoneIoThread) {
  debug_capture log;
  mptg_device dev({.fault = mptg_fault::refuse});
  ASSERT_TRUE(dev.ok());
  stream_recorder rec;
  test_stream_wrapper w;
  auto args = rec.args(start_json(dev));
  ASSERT_EQ(w.start(&args), 0);
  ASSERT_TRUE(rec.wait_status("network closed"));
  // Idle client: nothing keeps its io thread, which ends with KavroRelease.
  ASSERT_EQ(KavroRelease(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  // With the io threads gone nobody would complete a stop that was handed over to them, so the
  // client has to notice this and finish on the calling thread.
  EXPECT_EQ(w.stop("late"), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(logged(log, "<stop_sync> no io thread runs the client"));
  // Balances the release above, so that TearDown's own KavroRelease returns 0.
  ASSERT_EQ(KavroInit(), 1);
}

TEST_F(StreamClient, PostDataAfterStopAsyncIsRefused) {
  mptg_device dev({.fault = mptg_fault::heartbeats_only});
  ASSERT_TRUE(dev.ok());
  stream_recorder rec;
  test_stream_wrapper w(kavro::mod_talk, 11);
  auto args = rec.args(start_json(dev));
  ASSERT_EQ(w.start(&args), 0);
  ASSERT_TRUE(rec.wait_status("open stream success"));
  // Returns without waiting for the close. The post on the next line must be refused at once, even
  // if "network closed" has not been reported yet.
  w.client->stop_async("test");
  EXPECT_EQ(w.client->post_data(reinterpret_cast<const std::uint8_t*>("abc"), 3), -1);
  ASSERT_TRUE(rec.wait_status("network closed"));
  EXPECT_TRUE(dev.received_kind(8).empty());
  w.stop("test");
}

TEST_F(StreamClient, StopSyncFromItsOwnCallbackDoesNotWaitForItself) {
  debug_capture log;
  mptg_device dev({.frames = testdevice::mptg_frames(20)});
  ASSERT_TRUE(dev.ok());
  stream_recorder rec;
  test_stream_wrapper w;
  std::shared_ptr<qx::stream_client> client;
  // Atomic because the callback changes them on the io thread while the test thread reads them.
  std::atomic<int> frames_after{0};
  std::atomic<bool> stopped{false};
  // The first frames may arrive before the test has stored the client; those are just accepted.
  // The first one after that stops the client from inside the callback, and any later frame is
  // counted as an error.
  rec.accept = [&](const stream_recorder::frame&) {
    if (stopped) ++frames_after;
    else if (client) {
      // Waiting here for the io thread would be a deadlock, as this code runs on that very thread.
      client->stop_sync("from the callback");
      stopped = true;
    }
    return true;
  };
  auto args = rec.args(start_json(dev));
  ASSERT_EQ(w.start(&args), 0);
  client = w.client;
  ASSERT_TRUE(rec.wait_status("network closed"));
  EXPECT_TRUE(logged(log, "<stop_sync> called on its own io thread"));
  EXPECT_EQ(frames_after.load(), 0) << "no frame after the stop inside the callback";
  // The device had 20 frames to send, so fewer than that shows that the stop took effect in
  // mid-stream.
  EXPECT_LT(rec.frames().size(), 20u);
  client.reset();
  // The callback refers to local variables of this test, so the stream has to be stopped before
  // they go out of scope.
  w.stop("test");
}

// ---------------------------------------------------------------------------
// Lifetimes
// ---------------------------------------------------------------------------

TEST_F(StreamClient, StopsWhileEveryKindOfOperationIsInFlight) {
  // The device sends without end, so a stop always meets a connection that still has data coming.
  mptg_device dev({.fault = mptg_fault::none, .endless = true, .frame_interval_us = 2000, .endless_size = 4000});
  ASSERT_TRUE(dev.ok());
  // The io contexts make their reactors and resolver threads on first use.
  for (int i = 0; i < 8; ++i) {
    stream_recorder rec;
    test_stream_wrapper w;
    Json::Value extra;
    // A host name instead of an address brings the resolver into use, so that its threads exist
    // before the baseline is taken.
    extra["ip"] = "localhost";
    auto args = rec.args(start_json(dev, extra));
    ASSERT_EQ(w.start(&args), 0);
    ASSERT_TRUE(rec.wait_frames(1));
  }
  // Counted after the warm-up, as threads made on first use would otherwise look like a leak.
  const int threads_before = thread_count();
  // The device's connections are taken off because the final count comes after dev.stop(), when
  // they are gone.
  const int fds_before = fd_count() - dev.connections();
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer slows every cycle down, so fewer of them are run.
  constexpr int kCycles = 300;
#else
  constexpr int kCycles = 2000;
#endif
  for (int i = 0; i < kCycles; ++i) {
    stream_recorder rec;
    // Odd cycles play back a recording and even ones are live. The steps 3, 4, 5 and 7 share no
    // factor, so module, reconnection, host name, timing and posting meet in changing combinations
    // that repeat after 420 cycles.
    test_stream_wrapper w(i % 2 ? kavro::mod_remote : kavro::mod_live, i % 2 ? 2 : 1);
    Json::Value extra;
    extra["auto connect"] = (i % 3) == 0;
    if (i % 7 == 0) extra["ip"] = "localhost";
    auto args = rec.args(start_json(dev, extra));
    ASSERT_EQ(w.start(&args), 0);
    // Stop while resolving, connecting, in the handshake, or among frames.
    if (i % 4 == 1) std::this_thread::yield();
    if (i % 4 == 2) std::this_thread::sleep_for(std::chrono::microseconds(300));
    // The result is ignored: whether or not a frame came within 2 s, the stop below has to work.
    if (i % 4 == 3) rec.wait_frames(1, 2000);
    // Its result is not checked either, since the client may be in any state from resolving to
    // streaming when the data is posted.
    if (i % 5 == 0) w.client->post_data(reinterpret_cast<const std::uint8_t*>("abcd"), 4);
    ASSERT_EQ(w.stop("kavro_stop_preview"), 0);
    rec.mark_stopped();
    std::this_thread::yield();
    // The recorder is destroyed at the end of the cycle, so a callback after the stop would use a
    // dead object. That is why stop() must not return while one can still come.
    ASSERT_EQ(rec.calls_after_stop(), 0) << "cycle " << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Two threads, and below two descriptors, are allowed for unrelated changes in the process. A
  // leak per cycle would exceed that many times over.
  EXPECT_LE(thread_count(), threads_before + 2);
  // Closes the device's side before the descriptors are counted, so what remains above the
  // baseline belongs to the clients.
  dev.stop();
  EXPECT_LE(fd_count(), fds_before + 2) << "every socket closed";
}

}  // namespace
