// Remote playback through the exports against the test device: what the
// device reads (open body, play-mode control, pacing), what the host sees
// (events, frames, markers), refusals, time-outs, drops and stops; and the
// start texts and bodies of the stream-client road.
#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "features/download.h"
#include "features/record_play.h"
#include "kavro.h"
#include "runtime/time_source.h"
#include "stream/remote_playback.h"
#include "support/test_support.h"
#include "testdevice/device.h"
#include "testdevice/playback_service.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using kavro::load_le32;
using kavro::load_le64;

constexpr std::uint64_t kBaseUs = 1767607200000000ull;  // 2026-01-05 10:00:00 UTC

// Whole seconds only: the division drops the fraction, so the ranges in these tests are built from
// multiples of 1000000 us. kBaseUs + 2000000 gives 10:00:02.
KavroDateTime date_time_of(std::uint64_t us) {
  return kavro::EpochSecondsToDateTime(static_cast<std::int64_t>(us / 1000000));
}

// 150 frames (6 s, a key frame every second), a 10 s gap, 100 more frames.
std::vector<bytes> make_recording() {
  const auto& source = testdevice::h264_frames();
  std::vector<bytes> out;
  for (std::uint32_t i = 0; i < 250; ++i) {
    // The source frames are reused in a cycle, so the recording may be longer than the sample
    // stream. Only the head built below sets number, type and time.
    const bytes& src = source[i % source.size()];
    const char type = i % 25 == 0 ? 'I' : 'P';
    // Frames are 40 ms apart, so a frame's number is its offset divided by 40 ms, plus one: 1 s is
    // frame 26 and 2 s is frame 51. Index 149 lies at 5.96 s and index 150 at 16 s, which makes
    // the gap. The frame counts expected below rest on this step.
    const std::uint64_t t = kBaseUs + i * 40000ull + (i >= 150 ? 10000000ull : 0);
    // The first 40 bytes of the source frame are its old head. They are cut off because
    // make_media_frame puts a new one in front of the payload.
    out.push_back(testdevice::make_media_frame(type, i + 1, t, {src.data() + 40, src.size() - 40}));
  }
  return out;
}

// What the host saw.
struct host {
  // A copy of the head fields taken during the callback. Three kinds of call are told apart: null
  // data is the end-of-data probe, data with length 0 is a marker, and data with a length is a
  // real frame.
  struct frame {
    bool null = false;
    std::uint32_t length = 0;
    std::uint32_t no = 0;
    char type = 0;
    std::uint64_t time = 0;
  };
  // Guards the three lists and the copying of policy. The tests clear the lists without it only
  // where no playback is running, that is before a start or after a stop.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::uint32_t> events;
  std::vector<frame> frames;
  std::vector<std::string> statuses;
  std::function<int(const frame&)> policy;  // the frame callback's answer; default 0

  template <typename Pred>
  bool wait(Pred p, int ms = 15000) {
    // The predicate runs with m held, and m is not recursive. It may read the lists directly or
    // call real_count(), but all_events(), all_frames() and real_frames() would deadlock in it.
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return p(); });
  }
  // Counts what has arrived since the list was last cleared and consumes nothing. A second wait
  // for the same code therefore needs a higher n or a cleared list, or it returns at once on the
  // old event.
  bool wait_event(std::uint32_t code, std::size_t n = 1, int ms = 15000) {
    return wait([&] { return static_cast<std::size_t>(std::count(events.begin(), events.end(), code)) >= n; }, ms);
  }
  std::vector<std::uint32_t> all_events() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }
  // Returns a copy, so the caller can walk it while callbacks keep adding frames.
  std::vector<frame> all_frames() {
    std::lock_guard<std::mutex> g(m);
    return frames;
  }
  // Only inside wait(), which holds the lock.
  std::size_t real_count() const {
    return static_cast<std::size_t>(
        std::count_if(frames.begin(), frames.end(), [](const frame& f) { return !f.null && f.length > 0; }));
  }
  // Takes the lock itself through all_frames(), so it belongs outside wait(), where real_count()
  // is the counterpart. Probes and markers are left out, and the order of arrival is kept.
  std::vector<frame> real_frames() {
    std::vector<frame> out;
    for (auto& f : all_frames())
      if (!f.null && f.length > 0) out.push_back(f);
    return out;
  }
};

std::int32_t on_frame(const std::uint8_t* data, std::uint32_t length, std::uintptr_t user) {
  auto* h = reinterpret_cast<host*>(user);
  host::frame f;
  f.null = data == nullptr;
  f.length = length;
  // A marker has length 0 but still points at a readable head, so the fields are read whenever
  // data is not null. Type is at byte 4, the number at 8 and the time at 16.
  if (data != nullptr) {
    f.no = load_le32(data + 8);
    f.type = static_cast<char>(data[4]);
    f.time = load_le64(data + 16);
  }
  // The policy is copied under the lock and called after it is released. Some tests sleep or block
  // in their policy; with the lock held, that would also stop wait() and on_event().
  std::function<int(const host::frame&)> policy;
  {
    std::lock_guard<std::mutex> g(h->m);
    h->frames.push_back(f);
    policy = h->policy;
    h->cv.notify_all();
  }
  // The answer steers the stream: 0 says the frame was taken and more may come, 1 says the host is
  // busy and data should be held back.
  return policy ? policy(f) : 0;
}

void on_event(std::uint32_t code, std::uintptr_t user) {
  // The user value is the address of the host object given in the playback record, so that object
  // has to live until the playback is stopped.
  auto* h = reinterpret_cast<host*>(user);
  std::lock_guard<std::mutex> g(h->m);
  h->events.push_back(code);
  h->cv.notify_all();
}

void on_status_text(const char* text, std::uintptr_t user) {
  auto* h = reinterpret_cast<host*>(user);
  std::lock_guard<std::mutex> g(h->m);
  // Stores a copy of the text, so nothing depends on how long the caller's buffer lives.
  h->statuses.emplace_back(text);
  h->cv.notify_all();
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

TEST(RecordPlayModes, ControlMessageSpeedAndNames) {
  struct Case {
    std::uint8_t mode;
    bool control;
    bool times;
    std::int32_t speed;
    const char* name;
  };
  // Forward modes 1 to 9 have the mode itself as speed. Reverse modes 20 to 26 have 19 minus the
  // mode: 20 gives -1, 22 gives -3 and 26 gives -7. Modes 10, 12 and 19 stand for the band between
  // them, where no control is sent, and 27 lies past the end. Only the reverse modes carry times.
  const Case cases[] = {{0, false, false, 0, "normal"},
                        {1, true, false, 1, "I continuous"},
                        {2, true, false, 2, "I skip 1"},
                        {9, true, false, 9, "I skip 8"},
                        {10, false, false, 0, "empty"},
                        {12, false, false, 0, "empty"},
                        {19, false, false, 0, "empty"},
                        {20, true, true, -1, "reverse I continuous"},
                        {22, true, true, -3, "reverse I skip 2"},
                        {26, true, true, -7, "reverse I skip 6"},
                        {27, false, false, 0, "err msg"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    std::uint16_t sub = 0;
    bool times = false;
    EXPECT_EQ(kavro::play_mode_control(c.mode, sub, times), c.control);
    // The sub number is checked only where a control message is sent, since nothing is expected of
    // it otherwise.
    if (c.control) {
      EXPECT_EQ(sub, c.mode);
    }
    EXPECT_EQ(times, c.times);
    EXPECT_EQ(kavro::play_mode_speed(c.mode), c.speed);
    EXPECT_STREQ(kavro::play_mode_name(c.mode), c.name);
  }
  // This function takes a speed, not a mode, so -7 must give the text that mode 26 gives above.
  // The two differ at 10: mode 10 is "empty" while speed 10 is "unknown". Values outside -7 to 10
  // are "err msg".
  EXPECT_STREQ(qx::playback_speed_text(-7), "reverse I skip 6");
  EXPECT_STREQ(qx::playback_speed_text(-1), "reverse I continuous");
  EXPECT_STREQ(qx::playback_speed_text(9), "I skip 8");
  EXPECT_STREQ(qx::playback_speed_text(10), "unknown");
  EXPECT_STREQ(qx::playback_speed_text(11), "err msg");
  EXPECT_STREQ(qx::playback_speed_text(-8), "err msg");
}

// Sets distinct values so that a swapped field shows up in a body. The original range, 08:00 to
// 12:00, encloses the played 30 seconds, and entries 1 and 3 of record_type_ex stay zero to show
// that gaps keep their place.
KavroRecordPlayParam sample_record() {
  KavroRecordPlayParam r{};
  r.channel = 3;
  r.record_type = 0x1F;
  r.begin = {2026, 1, 5, 10, 0, 0, 0};
  r.end = {2026, 1, 5, 10, 0, 30, 0};
  r.stream_type = 1;
  r.carried = 0xC0FFEE;
  r.record_type_ex[0] = 5;
  r.record_type_ex[2] = 7;
  r.original_begin = {2026, 1, 5, 8, 0, 0, 0};
  r.original_end = {2026, 1, 5, 12, 0, 0, 0};
  r.dst_flag = 1;
  return r;
}

TEST(RecordPlayBodies, OpenBodyBytes) {
  KavroRecordPlayParam r = sample_record();
  // The trailing 9 sits in the reserved member and must not reach the body. Hour, minute and
  // second are all different and non-zero, so that the zeroing for reverse play can be seen in
  // each.
  r.begin = {2026, 1, 5, 10, 11, 12, 9};
  std::uint8_t body[84];
  for (std::uint8_t mode : {0, 21}) {
    SCOPED_TRACE(static_cast<int>(mode));
    r.play_mode = mode;
    // Filled with a pattern so that a byte the builder leaves alone shows as 0xAA instead of
    // passing for a zero.
    std::memset(body, 0xAA, sizeof body);
    kavro::build_playback_open_body(body, 0x4B560001, r);
    EXPECT_EQ(load_le32(body), 0x4B560001u);
    EXPECT_EQ(load_le32(body + 4), 3u);
    EXPECT_EQ(load_le32(body + 8), 0x1Fu);
    // The year is stored low byte first: 0x07EA is 2026. Month, day, hour, minute, second and the
    // reserved byte follow, eight bytes in all.
    const std::uint8_t begin[8] = {0xEA, 0x07, 1, 5, static_cast<std::uint8_t>(mode == 21 ? 0 : 10),
                                   static_cast<std::uint8_t>(mode == 21 ? 0 : 11),
                                   static_cast<std::uint8_t>(mode == 21 ? 0 : 12), 0};
    EXPECT_EQ(bytes(body + 12, body + 20), bytes(begin, begin + 8)) << "reserved byte 0; reverse play from 00:00:00";
    // The end keeps its time of day in both modes; only the begin is moved to midnight for reverse
    // play.
    const std::uint8_t end[8] = {0xEA, 0x07, 1, 5, 10, 0, 30, 0};
    EXPECT_EQ(bytes(body + 20, body + 28), bytes(end, end + 8));
    EXPECT_EQ(body[28], 1);
    // Bytes 29 to 63 are a zero area of 35 bytes. It puts the carried value at 64, and the four
    // record_type_ex words then fill 68 to 83, which ends the 84-byte body.
    EXPECT_EQ(bytes(body + 29, body + 64), bytes(35, 0));
    EXPECT_EQ(load_le32(body + 64), 0xC0FFEEu);
    EXPECT_EQ(load_le32(body + 68), 5u);
    EXPECT_EQ(load_le32(body + 72), 0u);
    EXPECT_EQ(load_le32(body + 76), 7u);
    EXPECT_EQ(load_le32(body + 80), 0u);
  }
}

Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  // newCharReader() hands over a raw pointer that the caller owns, hence the unique_ptr.
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  // A failed parse is recorded but does not end the test; the caller then goes on with whatever
  // value the reader left, so further mismatches may follow from this one.
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, nullptr)) << text;
  return v;
}

TEST(RecordPlayBodies, StartJsonOfTheStreamRoad) {
  kavro::playback_key key;
  key.id = "7";
  key.key = "00ff";
  key.enable_encryption = 0;
  key.login_type = 24;
  struct Case {
    std::uint8_t stream_type;
    std::uint8_t play_mode;
    const char* arr;
    const char* stream_text;
    int speed;
    bool has_arr;
  };
  // Stream type 3 has no text of its own and falls back to "sub stream". The speed comes from the
  // play mode, so mode 22 gives -3 and mode 12 gives 0. record_type_arr goes in only if its text
  // parses: null and "not json" leave the key out, while an array and an object both get through.
  const Case cases[] = {{0, 0, nullptr, "main stream", 0, false},
                        {1, 22, "[1,2]", "sub stream", -3, true},
                        {2, 12, "not json", "mobile stream", 0, false},
                        {3, 5, "{\"a\":1}", "sub stream", 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream_text);
    KavroRecordPlayParam r = sample_record();
    r.stream_type = c.stream_type;
    r.play_mode = c.play_mode;
    r.record_type_arr = c.arr;
    const Json::Value v = parse(kavro::playback_start_json(r, key, "127.0.0.1", 8080, "[127.0.0.1:8080]", 4));
    EXPECT_EQ(v["id"].asString(), "7");
    EXPECT_EQ(v["key"].asString(), "00ff");
    EXPECT_EQ(v["ip"].asString(), "127.0.0.1");
    EXPECT_EQ(v["media port"].asInt(), 8080);
    EXPECT_EQ(v["version"].asString(), "v1");
    EXPECT_EQ(v["channel"].asUInt(), 3u);
    EXPECT_EQ(v["stream type"].asString(), c.stream_text);
    // The times are the plain fields of the record written as text, so these values do not depend
    // on the machine's time zone.
    EXPECT_EQ(v["begin time"].asString(), "2026-01-05 10:00:00");
    EXPECT_EQ(v["end time"].asString(), "2026-01-05 10:00:30");
    EXPECT_EQ(v["original begin time"].asString(), "2026-01-05 08:00:00");
    EXPECT_EQ(v["speed control"].asInt(), c.speed);
    EXPECT_EQ(v["request frame count"].asInt(), 200);
    EXPECT_EQ(v["session_index"].asUInt(), 4u);
    EXPECT_TRUE(v["login_type_qx_p2p"].asBool());
    EXPECT_EQ(v["record_type_ex"].size(), 4u);
    EXPECT_EQ(v["dst_flag"].asInt(), 1);
    EXPECT_EQ(v.isMember("record_type_arr"), c.has_arr);
  }
  // 22 is "reverse I skip 2": -3 as the table of modes gives it.
  const Json::Value restart = parse(kavro::playback_restart_json(key, "h", 1, "l", 9));
  // The count is exact, so a key added to the restart text has to be reflected here.
  EXPECT_EQ(restart.getMemberNames().size(), 7u);
  EXPECT_EQ(restart["session_index"].asUInt(), 9u);
}

// The body a restarted or fresh playback client sends, read through its packer.
struct body_probe : qx::remote_playback_client {
  using remote_playback_client::remote_playback_client;
  using remote_playback_client::packer_json_body;
  using remote_playback_client::parse_start_keys;
};

// Runs the start text through parse_start_keys() and packer_json_body() without a network. In
// forward play the body takes its times from begin and end. In reverse play it ends at the begin's
// time of day and starts at that of the original begin, or at 00:00:00 when that is all zeros. A
// last key time replaces the begin altogether.
TEST(RemotePlaybackClient, BodyKeysTimesAndResume) {
  boost::asio::io_context io;
  struct Case {
    const char* begin;
    const char* original_begin;
    int speed;
    std::uint64_t last_key_time;
    std::vector<std::uint32_t> ex;
    const char* start_date;
    const char* start_time;
    const char* end_time;
    std::size_t ex_count;
  };
  // ex_count shows how trailing zeros are cut: {5,0,7,0} sends 3 entries, {0,0,0,9} sends 4, and
  // {0,0,0,0} still sends 1. In the last case 1700000000500000 us is 22:13:20.5 on 14 November
  // 2023; the half second is dropped and the begin of 2024 is not used.
  const Case cases[] = {
      {"0000-00-00 00:00:00", "0000-00-00 00:00:00", 0, 0, {0, 0, 0, 0}, "", "", "10:30:00", 1},
      {"2024-05-01 12:00:00", "2024-05-01 08:00:00", -1, 0, {5, 0, 7, 0}, "05/01/2024", "08:00:00", "12:00:00", 3},
      {"2024-05-01 12:00:00", "0000-00-00 00:00:00", -2, 0, {0, 0, 0, 9}, "05/01/2024", "00:00:00", "12:00:00", 4},
      {"2024-05-01 12:00:00", "0000-00-00 00:00:00", 0, 1700000000500000ull, {1, 0, 0, 0}, "11/14/2023", "22:13:20",
       "10:30:00", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.begin);
    // The client gets a pointer to the wrapper, so the wrapper is declared first and is destroyed
    // last.
    qx::qx_remote_playback_client_wrapper w;
    body_probe p(io, &w, false);
    Json::Value root(Json::objectValue);
    root["stream type"] = "sub stream";
    root["begin time"] = c.begin;
    root["end time"] = "2024-05-02 10:30:00";
    root["original begin time"] = c.original_begin;
    root["original end time"] = "0000-00-00 00:00:00";
    root["record type"] = 3;
    root["request frame count"] = 200;
    root["speed control"] = c.speed;
    for (auto x : c.ex) root["record_type_ex"].append(x);
    root["record_type_arr"] = "[1,2]";  // a text, not an array: left out
    ASSERT_EQ(p.parse_start_keys(root), 0);
    // Set after parsing and before packing, because the packer reads the resume point from the
    // wrapper while it builds the body.
    w.last_key_time = c.last_key_time;
    Json::Value body(Json::objectValue);
    p.packer_json_body(body);
    EXPECT_EQ(body["stream_mode"].asString(), "Substream");
    EXPECT_EQ(body["need_frame_num"].asInt(), 200);
    EXPECT_EQ(body["play_speed"].asInt(), c.speed);
    EXPECT_EQ(body["record_type"].asUInt(), 3u);
    EXPECT_EQ(body["start_date"].asString(), c.start_date);
    EXPECT_EQ(body["start_time"].asString(), c.start_time);
    EXPECT_EQ(body["end_time"].asString(), c.end_time);
    if (c.speed < 0) {
      // Only the time of day is exchanged for reverse play. The end date still comes from "end
      // time", 2 May, although the end time is now that of the begin on 1 May.
      EXPECT_EQ(body["end_date"].asString(), "05/02/2024") << "the dates stay";
    }
    EXPECT_EQ(body["record_type_ex"].size(), c.ex_count);
    EXPECT_FALSE(body.isMember("record_type_arry"));
    EXPECT_EQ(w.last_key_time, c.last_key_time) << "kept for the order check of a later session";
  }
  // An array is sent under the device's spelling.
  qx::qx_remote_playback_client_wrapper w;
  body_probe p(io, &w, false);
  Json::Value root(Json::objectValue);
  root["record_type_arr"].append(4);
  // Keys that are missing altogether are accepted, dates included. Only a date that is present and
  // malformed is refused, as the last check shows with -14.
  ASSERT_EQ(p.parse_start_keys(root), 0);
  Json::Value body(Json::objectValue);
  p.packer_json_body(body);
  EXPECT_EQ(body["record_type_arry"][0].asInt(), 4);
  // A date that does not parse.
  Json::Value bad(Json::objectValue);
  bad["begin time"] = "yesterday";
  EXPECT_EQ(p.parse_start_keys(bad), -14);
}

TEST(RemotePlaybackClient, StartRefusesADateThatDoesNotParse) {
  ASSERT_EQ(KavroInit(), 1);
  {
    // The inner scope destroys the wrapper before KavroRelease() is called.
    qx::qx_remote_playback_client_wrapper w;
    // "2024-05" is a date cut short, which must be refused like a text that is no date at all.
    const std::string text = R"({"id":"1","key":"00","ip":"127.0.0.1","media port":1,"begin time":"2024-05"})";
    qx::stream_start_args args;
    // args keeps only a pointer into text, so text has to stay alive and unchanged for the start
    // call.
    args.json = text.c_str();
    args.data_callback = [](const std::uint8_t*, std::uint32_t, void*) { return true; };
    // The parse error comes back as the result of the start, with the same -14 that
    // parse_start_keys() gives, and no client is left in the wrapper. The second try on the same
    // wrapper gets -3 for a text that is no JSON.
    EXPECT_EQ(w.start(&args), -14);
    EXPECT_EQ(w.client, nullptr);
    args.json = "not json";
    EXPECT_EQ(w.start(&args), -3);
  }
  EXPECT_EQ(KavroRelease(), 0);
}

TEST(RecordPlayStream, DataThunkSaysWhetherTheHostTookTheFrame) {
  ASSERT_EQ(KavroInit(), 1);
  {
    kavro::device_connection conn;
    // This handle is never started. Its thunks are called directly, so the callbacks run on this
    // thread and their results can be checked straight after each call.
    kavro::CRecordPlayHandle h(&conn, "[t]");
    host log;
    KavroRecordPlayParam p{};
    p.user = reinterpret_cast<std::uintptr_t>(&log);
    h.set_record_for_test(p);
    // With an empty payload the frame is the bare 40-byte head, which is the length passed below.
    const bytes f = testdevice::make_media_frame('I', 1, kBaseUs, {});
    // No frame callback: the frame is dropped and the stream goes on.
    EXPECT_TRUE(kavro::CRecordPlayHandle::RecordPlayDataThunk(f.data(), 40, &h));
    p.frame_callback = on_frame;
    // Each change to p is handed to the handle again before the next call that depends on it.
    h.set_record_for_test(p);
    log.policy = [](const host::frame&) { return 0; };
    EXPECT_TRUE(kavro::CRecordPlayHandle::RecordPlayDataThunk(f.data(), 40, &h)) << "taken: more may come";
    log.policy = [](const host::frame&) { return 1; };
    EXPECT_FALSE(kavro::CRecordPlayHandle::RecordPlayDataThunk(f.data(), 40, &h)) << "busy: hold back";
    // Two, not three: the first thunk call ran without a frame callback, so the host never saw
    // that frame.
    EXPECT_EQ(log.all_frames().size(), 2u);
    // Status texts reach the host; one that is no JSON does not.
    p.status_callback = on_status_text;
    h.set_record_for_test(p);
    h.OnStreamStatus(R"({"status":"network frame arrieved","session_index":1})");
    h.OnStreamStatus("not json");
    EXPECT_EQ(log.statuses.size(), 1u);
  }
  EXPECT_EQ(KavroRelease(), 0);
}

// ---------------------------------------------------------------------------
// Against the device
// ---------------------------------------------------------------------------

class RecordPlay : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(KavroInit(), 1); }
  // Also called in the middle of tests that need a fresh device for each case, followed by
  // SetUp(). The playback is stopped before its connection, and the connection before the device
  // goes. The poster and the time speed-up are put back so that one test's settings do not reach
  // the next.
  void TearDown() override {
    stop_handle();
    if (connection_) KavroConnectionStop(&connection_);
    service_.reset();
    if (dev_) dev_->stop();
    kavro::platform::set_window_poster(nullptr, nullptr);
    kavro::set_time_speedup(1);
    EXPECT_EQ(KavroRelease(), 0);
  }

  void connect(std::uint32_t secure_mode, testdevice::playback_config cfg = {}) {
    // A test that gives no frames gets the standard recording, which the frame numbers expected in
    // the tests are based on.
    if (cfg.frames.empty()) cfg.frames = make_recording();
    recording_ = cfg.frames;
    testdevice::config dc;
    dc.user = "admin";
    dc.password = "pw";
    dc.secure_mode = secure_mode;
    dev_ = std::make_unique<testdevice::device>(dc);
    // The service refers to the device and is attached before the device starts, so it is in place
    // for the first connection. When connect() is used again, TearDown() must have released the
    // old service first, because dev_ is replaced here.
    service_ = std::make_unique<testdevice::playback_service>(*dev_, std::move(cfg));
    ASSERT_TRUE(dev_->start());
    KavroLoginParam p{};
    p.address = "127.0.0.1";
    // Read after start(), once the device has its listening port.
    p.port = dev_->tcp_port();
    p.user_name = "admin";
    p.password = "pw";
    p.status_callback = kavro::test::status_codes::on_status;
    p.user = reinterpret_cast<std::uintptr_t>(&status_);
    p.protocol = 1;
    p.has_real_protocol = 1;
    connection_ = KavroConnectionStartV1(&p);
    ASSERT_NE(connection_, nullptr);
    // Goes on only when the connection has reported 101, then clears the list so that later checks
    // see only newer codes. A failed ASSERT here leaves this helper but not the calling test.
    ASSERT_TRUE(status_.wait_for(101));
    status_.clear();
    // A device that speaks mode 4 on its feature connections: their secure
    // login follows the connection's mode.
    if (secure_mode == 4) static_cast<kavro::device_connection*>(connection_)->set_secure_mode(4);
  }

  // The default 30 seconds span the gap and cover all 250 frames, the last of which lies at 19.96
  // s.
  KavroRecordPlayParam record(std::uint64_t begin_us = kBaseUs, std::uint64_t end_us = kBaseUs + 30000000ull) {
    KavroRecordPlayParam r{};
    r.channel = 2;
    r.record_type = 0xFF;
    r.begin = date_time_of(begin_us);
    r.end = date_time_of(end_us);
    r.frame_callback = on_frame;
    r.message_callback = on_event;
    r.status_callback = on_status_text;
    // All three callbacks turn this value back into a host, so a test that passes another user
    // value has to replace the callbacks too.
    r.user = reinterpret_cast<std::uintptr_t>(&host_);
    // This value and record_type_ex[1] are marks that the playback test looks for in the open body
    // the device received.
    r.carried = 0x55AA;
    r.record_type_ex[1] = 3;
    return r;
  }

  void start(const KavroRecordPlayParam& r) {
    handle_ = KavroStartRecordPlayV2(connection_, &r);
    ASSERT_NE(handle_, nullptr);
  }
  void stop_handle() {
    // The stop sets the pointer to null, which the check below confirms. That makes a second call
    // harmless, so a test may stop by itself and TearDown() still runs this again.
    if (handle_) KavroStopRecordPlay(&handle_);
    EXPECT_EQ(handle_, nullptr);
  }
  // Picks the pacing commands out of everything the device has read. Under main 122, sub 121 asks
  // for data and sub 122 is the continue sent for a taken frame.
  std::vector<testdevice::playback_command> data_commands() {
    std::vector<testdevice::playback_command> out;
    for (auto& c : service_->commands())
      if (c.main == 122) out.push_back(c);
    return out;
  }

  std::unique_ptr<testdevice::device> dev_;
  std::unique_ptr<testdevice::playback_service> service_;
  std::vector<bytes> recording_;
  void* connection_ = nullptr;
  void* handle_ = nullptr;
  kavro::test::status_codes status_;
  host host_;
};

TEST_F(RecordPlay, PlaysTheRangeWithMarkersOnPacksAndSecureFrames) {
  for (std::uint32_t mode : {2u, 4u}) {
    SCOPED_TRACE(mode == 4 ? "secure frames" : "packs");
    // Each mode gets its own device and connection within one test. host_ belongs to the fixture
    // and survives this, so its lists are emptied by hand.
    TearDown();
    SetUp();
    host_.events.clear();
    host_.frames.clear();
    connect(mode);
    // From 10:00:02 to 10:00:04: frames 51 to 101 (the key frames at 2 s and 4 s included).
    KavroRecordPlayParam r = record(kBaseUs + 2000000, kBaseUs + 4000000);
    r.start_marker1 = 1;
    start(r);
    ASSERT_TRUE(host_.wait_event(309));
    // The event and the null probe arrive separately, so both are waited for before the lists are
    // compared.
    ASSERT_TRUE(host_.wait([&] { return !host_.frames.empty() && host_.frames.back().null; }));
    const auto events = host_.all_events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(std::vector<std::uint32_t>(events.begin(), events.begin() + 4),
              (std::vector<std::uint32_t>{303, 304, 324, 309}));
    const auto frames = host_.all_frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].length, 0u) << "start marker first";
    EXPECT_EQ(frames[0].no, 1u);
    EXPECT_EQ(frames[0].type, 'I') << "the marker copies the first frame's type";
    const auto real = host_.real_frames();
    // Both ends of the range count: from 2 s to 4 s there are 50 steps of 40 ms, which makes 51
    // frames.
    ASSERT_EQ(real.size(), 51u);
    for (std::size_t i = 0; i < real.size(); ++i) EXPECT_EQ(real[i].no, 51 + i);
    EXPECT_TRUE(frames.back().null) << "the end-of-data probe comes last";
    // 53 is the start marker, the 51 frames and the probe.
    EXPECT_EQ(frames.size(), 53u) << "no end marker once frames came";

    const auto opens = service_->opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].size, 84u);
    EXPECT_EQ(opens[0].login_value, dev_->settings().login_value);
    EXPECT_EQ(opens[0].channel, 2u);
    EXPECT_EQ(opens[0].record_type, 0xFFu);
    EXPECT_EQ(opens[0].begin_us, kBaseUs + 2000000);
    EXPECT_EQ(opens[0].end_us, kBaseUs + 4000000);
    EXPECT_EQ(opens[0].carried, 0x55AAu);
    EXPECT_EQ(opens[0].record_type_ex[1], 3u);
    EXPECT_TRUE(opens[0].zero_area_ok);
    // One data request at the start, one continue for the first taken frame,
    // one more for the probe it took: nothing else.
    ASSERT_TRUE(service_->wait_for_commands(
        [](auto& c) { return std::count_if(c.begin(), c.end(), [](auto& x) { return x.main == 122; }) >= 2; },
        5000));
    // Indexing the first two commands is valid only because the wait above saw at least two of
    // them; commands reach the device after the host's callback has already returned.
    const auto cmds = data_commands();
    EXPECT_EQ(cmds[0].sub, 121);
    EXPECT_EQ(cmds[1].sub, 122);
    stop_handle();
    // stop_handle() returns only after the final 300 has been delivered, so it can be read at
    // once.
    EXPECT_EQ(host_.all_events().back(), 300u);
  }
}

TEST_F(RecordPlay, ShortFormsKeepTheRestOfTheRecordZero) {
  // No device: the worker waits for a login that never comes.
  kavro::device_connection conn;
  std::uint8_t buf[368];
  // Bytes past the short form hold a pattern. If a start function read beyond its size, the
  // pattern would show up in the kept record instead of zeros.
  std::memset(buf, 0xAA, sizeof buf);
  KavroRecordPlayParam r = record();
  r.frame_callback = nullptr;
  std::memcpy(buf, &r, 64);
  struct Form {
    void* (*start)(void*, const void*);
    std::size_t size;
  };
  const Form forms[] = {{KavroStartRecordPlay, 64}, {KavroStartRecordPlayEx, 80}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.size);
    // The forms run from 64 to 80 bytes, so what lies past the size in use is still untouched
    // pattern in both rounds.
    std::memcpy(buf, &r, f.size);
    void* h = f.start(&conn, buf);
    ASSERT_NE(h, nullptr);
    // Looks into the handle for its own copy of the record: the first part must equal what was
    // passed, and the rest up to 368 bytes must be zero.
    const auto& kept = static_cast<kavro::CRecordPlayHandle*>(h)->record();
    const auto* p = reinterpret_cast<const std::uint8_t*>(&kept);
    EXPECT_EQ(std::memcmp(p, &r, f.size), 0);
    EXPECT_EQ(bytes(p + f.size, p + 368), bytes(368 - f.size, 0));
    // The event reaches the host even with the 64-byte form, so the message callback and the user
    // value lie within its first 64 bytes.
    ASSERT_TRUE(host_.wait_event(302, 1, 5000));
    // The stop during the login wait is prompt and nothing is reported after it.
    const auto t0 = std::chrono::steady_clock::now();
    KavroStopRecordPlay(&h);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(h, nullptr);
    const std::size_t n = host_.all_events().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(host_.all_events().size(), n);
    host_.events.clear();
  }
  // A null connection or a null record gives no handle. Requests and stops must accept a null
  // argument, and a stop also a pointer to null.
  EXPECT_EQ(KavroStartRecordPlay(nullptr, buf), nullptr);
  EXPECT_EQ(KavroStartRecordPlayV2(&conn, nullptr), nullptr);
  KavroReqRecordData(nullptr);
  KavroStopRecordPlay(nullptr);
  void* none = nullptr;
  KavroStopRecordPlay(&none);
}

TEST_F(RecordPlay, PlayModesSendTheirControlAndTheDeviceObeys) {
  connect(2);
  struct Case {
    std::uint8_t mode;
    bool control;
    std::size_t body;
    // An empty list means that the whole range is expected. Mode 3 shows one key frame and skips
    // two, hence 1 and 76. Mode 21 starts at the last key frame and skips one each time: 126, 76,
    // 26.
    std::vector<std::uint32_t> numbers;  // frames the host gets
  };
  // Key frames of 10:00:00 to 10:00:05 are 1, 26, 51, 76, 101, 126.
  const Case cases[] = {
      {0, false, 0, {}},
      {1, true, 0, {1, 26, 51, 76, 101, 126}},
      {3, true, 0, {1, 76}},
      {15, false, 0, {}},
      {21, true, 16, {126, 76, 26}},
      {27, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    {
      // Cleared under the lock, in a scope of its own so that the lock is free again before the
      // next playback starts.
      std::lock_guard<std::mutex> g(host_.m);
      host_.frames.clear();
      host_.events.clear();
    }
    // All cases share one connection, so the device's lists keep growing. The counts taken here
    // mark where this case begins.
    const std::size_t before = service_->commands().size();
    const std::size_t opens_before = service_->opens().size();
    KavroRecordPlayParam r = record(kBaseUs, kBaseUs + 5000000);
    r.play_mode = c.mode;
    start(r);
    ASSERT_TRUE(host_.wait_event(309));
    ASSERT_TRUE(host_.wait([&] { return !host_.frames.empty() && host_.frames.back().null; }));
    stop_handle();
    std::vector<testdevice::playback_command> controls;
    const auto cmds = service_->commands();
    // Main 124 is the play-mode control, and its sub number is the mode itself. Modes without a
    // control must send none.
    for (std::size_t i = before; i < cmds.size(); ++i)
      if (cmds[i].main == 124) controls.push_back(cmds[i]);
    ASSERT_EQ(controls.size(), c.control ? 1u : 0u);
    if (c.control) {
      EXPECT_EQ(controls[0].sub, c.mode);
      EXPECT_EQ(controls[0].payload.size(), c.body);
      // The reverse control carries two date-times of 8 bytes, begin and end. Only 7 bytes of each
      // are compared, because the eighth is the reserved one.
      if (c.body == 16) {
        const KavroDateTime b = r.begin, e = r.end;
        EXPECT_EQ(std::memcmp(controls[0].payload.data(), &b, 7), 0) << "full begin with its time of day";
        EXPECT_EQ(std::memcmp(controls[0].payload.data() + 8, &e, 7), 0);
        const auto open = service_->opens().at(opens_before);
        // Bytes 4 to 6 are hour, minute and second. The requested begin is 10:00:00, so an
        // unchanged begin would leave 10 here. The true time of day travels in the control message
        // instead.
        EXPECT_EQ(open.begin[4] | open.begin[5] | open.begin[6], 0) << "the open begins at 00:00:00";
      }
    }
    const auto real = host_.real_frames();
    std::vector<std::uint32_t> got;
    for (auto& f : real) got.push_back(f.no);
    // 5 s at 40 ms per frame, both ends included, is 126 frames.
    if (c.numbers.empty()) EXPECT_EQ(got.size(), 126u);
    else EXPECT_EQ(got, c.numbers);
  }
}

TEST_F(RecordPlay, RefusalsReportTheirCodeAndEndOrRetry) {
  struct Case {
    std::uint16_t ack;
    std::uint32_t code;
    bool retries;
  };
  // Different answers can share a code, as 407 and 50 do. Only 69 is worth another try; the others
  // end the playback after their code and 305.
  const Case cases[] = {{322, 306, false}, {325, 307, false}, {68, 308, false}, {407, 310, false},
                        {50, 310, false},  {360, 311, false}, {409, 323, false}, {69, 325, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ack);
    TearDown();
    SetUp();
    host_.events.clear();
    testdevice::playback_config cfg;
    cfg.open_ack = c.ack;
    // Only the first open is refused, so the case that retries succeeds on its second open and
    // plays through to 309.
    cfg.refused_opens = 1;
    connect(2, cfg);
    start(record(kBaseUs, kBaseUs + 1000000));
    if (c.retries) {
      ASSERT_TRUE(host_.wait_event(309));
      const auto e = host_.all_events();
      ASSERT_GE(e.size(), 4u);
      // 303 is reported for each opening, so its return after 305 shows the retry.
      EXPECT_EQ(std::vector<std::uint32_t>(e.begin(), e.begin() + 4), (std::vector<std::uint32_t>{303, 325, 305, 303}));
      EXPECT_EQ(service_->opens().size(), 2u);
    } else {
      ASSERT_TRUE(host_.wait_event(305));
      // The worker has ended: nothing more is opened.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(host_.all_events(), (std::vector<std::uint32_t>{303, c.code, 305}));
      EXPECT_EQ(service_->opens().size(), 1u);
    }
    stop_handle();
  }
}

TEST_F(RecordPlay, ABusyHostHoldsTheDataBackUntilItAsks) {
  testdevice::playback_config cfg;
  // The device sends three frames for each request or continue and then waits, which makes the
  // frame counts below exact.
  cfg.burst = 3;
  connect(4, cfg);
  // Both are shared between the test and the policy while the stream is running, hence atomics.
  std::atomic<bool> busy{false};
  std::atomic<int> inside_requests{0};
  host_.policy = [&](const host::frame& f) {
    if (f.no == 2) {
      // From inside the callback: returns at once and sends nothing.
      KavroReqRecordData(handle_);
      ++inside_requests;
    }
    if (f.null) return 0;
    // Frames 1 and 2 are taken, 3 to 9 are refused, and later ones follow the busy flag. Frame 1
    // already acknowledged the opening request, so taking frame 2 sends no second continue.
    return (f.no >= 3 && f.no <= 9) || (busy.load() && f.no > 9) ? 1 : 0;
  };
  handle_ = nullptr;
  KavroRecordPlayParam r = record();
  // The handle is known to the policy only once started; frame 2 comes later.
  start(r);
  // 3 frames for the request, 3 more for the continue of frame 1: 6 in all.
  busy = true;
  ASSERT_TRUE(host_.wait([&] { return host_.real_count() >= 6; }));
  // Gives an unwanted seventh frame time to arrive, since its absence cannot be waited for.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host_.real_frames().size(), 6u) << "the device waits";
  auto cmds = data_commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].sub, 121);
  EXPECT_EQ(cmds[1].sub, 122);
  EXPECT_EQ(inside_requests.load(), 1);
  // The host asks: one request; the busy frames that follow send nothing.
  KavroReqRecordData(handle_);
  // The request brings frames 7 to 9, which are all refused, so no continue follows it.
  ASSERT_TRUE(host_.wait([&] { return host_.real_count() >= 9; }));
  ASSERT_TRUE(service_->wait_for_commands([](auto& c) { return c.size() >= 3; }, 5000));
  // Then it takes again: the next frame acknowledges the request once.
  busy = false;
  KavroReqRecordData(handle_);
  // The second request brings 10 to 12. Taking frame 10 sends one continue, which brings 13 to 15;
  // together that is the tail 121, 122 of the list below.
  ASSERT_TRUE(host_.wait([&] { return host_.real_count() >= 15; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cmds = data_commands();
  std::vector<std::uint16_t> subs;
  for (auto& c : cmds) subs.push_back(c.sub);
  EXPECT_EQ(subs, (std::vector<std::uint16_t>{121, 122, 121, 121, 122}));
}

TEST_F(RecordPlay, ARequestThatMeetsARunningCallbackIsSentWhenItReturns) {
  testdevice::playback_config cfg;
  // Two frames come for the opening request alone. Frame 1 is refused and sends nothing, so the
  // device is quiet while frame 2 is held in its callback.
  cfg.burst = 2;
  connect(2, cfg);
  std::mutex gate;
  std::condition_variable gate_cv;
  bool in_callback = false, release = false;
  host_.policy = [&](const host::frame& f) {
    if (f.no != 2) return 1;  // busy: no continue is sent for these
    std::unique_lock<std::mutex> g(gate);
    in_callback = true;
    gate_cv.notify_all();
    gate_cv.wait(g, [&] { return release; });
    return 1;
  };
  start(record());
  {
    std::unique_lock<std::mutex> g(gate);
    ASSERT_TRUE(gate_cv.wait_for(g, std::chrono::seconds(15), [&] { return in_callback; }));
  }
  // The call has to return although the callback is still blocked, because this same thread opens
  // the gate afterwards. The request is remembered and goes out when the callback ends.
  KavroReqRecordData(handle_);  // the frame lock is held by the callback
  {
    std::lock_guard<std::mutex> g(gate);
    release = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(service_->wait_for_commands(
      [](auto& c) { return std::count_if(c.begin(), c.end(), [](auto& x) { return x.sub == 121; }) >= 2; }, 5000));
}

TEST_F(RecordPlay, EndOfDataMarkersAndProbesInEveryOrder) {
  struct Case {
    std::uint32_t mode;
    std::uint8_t kind;
    int probe_answer;
    std::vector<int> want;  // 1 marker, 0 probe
    std::uint32_t code;
  };
  // Kind 2 ends with 301 and kind 4 with 309. On packs, kind 4 probes first and sends the marker
  // only if the probe was taken, so answer 1 leaves the probe alone. In the other cases the marker
  // comes before the probe.
  const Case cases[] = {{2, 2, 0, {1, 0}, 301}, {2, 4, 0, {0, 1}, 309}, {2, 4, 1, {0}, 309},
                        {4, 2, 0, {1, 0}, 301}, {4, 4, 0, {1, 0}, 309}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " kind " + std::to_string(c.kind) + " probe " +
                 std::to_string(c.probe_answer));
    TearDown();
    SetUp();
    host_.events.clear();
    host_.frames.clear();
    testdevice::playback_config cfg;
    cfg.end_kind = c.kind;
    connect(c.mode, cfg);
    host_.policy = [&](const host::frame& f) { return f.null ? c.probe_answer : 0; };
    // Inside the gap: no frames.
    start(record(kBaseUs + 8000000, kBaseUs + 12000000));
    ASSERT_TRUE(host_.wait_event(c.code));
    ASSERT_TRUE(host_.wait([&] { return std::any_of(host_.frames.begin(), host_.frames.end(), [](auto& f) { return f.null; }); }));
    // The wait above ends with the probe, but a marker may still follow it, as in the second case.
    // This pause lets it arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<int> got;
    for (auto& f : host_.all_frames()) {
      // Anything that is neither a probe nor a marker numbered 1 becomes a 9, which appears in
      // none of the wanted lists and so fails the comparison.
      if (f.null) got.push_back(0);
      else if (f.length == 0 && f.no == 1) got.push_back(1);
      else got.push_back(9);
    }
    EXPECT_EQ(got, c.want);
    const auto cmds = data_commands();
    const bool continued = std::any_of(cmds.begin(), cmds.end(), [](auto& x) { return x.sub == 122; });
    EXPECT_EQ(continued, c.probe_answer == 0) << "a taken probe acknowledges the request";
    // After the end a request sends nothing.
    const std::size_t n = cmds.size();
    KavroReqRecordData(handle_);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(data_commands().size(), n);
    stop_handle();
  }
}

TEST_F(RecordPlay, NoBandwidthAndRepositionPacks) {
  for (std::uint8_t kind : {68, 1}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TearDown();
    SetUp();
    host_.events.clear();
    host_.frames.clear();
    testdevice::playback_config cfg;
    // The device sends a pack of this kind ahead of the frames. Neither kind may end the stream.
    cfg.first_kind = kind;
    connect(2, cfg);
    start(record(kBaseUs, kBaseUs + 1000000));
    ASSERT_TRUE(host_.wait_event(309));
    if (kind == 68) {
      // This is the same code that an open refused with 68 reports. It comes before the end of
      // data, so a short wait is enough.
      EXPECT_TRUE(host_.wait_event(308, 1, 100));
    }
    // One second is 25 steps, thus 26 frames.
    EXPECT_EQ(host_.real_frames().size(), 26u) << "frames flow on after it";
  }
}

TEST_F(RecordPlay, DamagedSecureFramesAreDroppedAndTheStreamGoesOn) {
  testdevice::playback_config cfg;
  // The index counts from zero, so 3 and 5 are frames 4 and 6. An empty result leaves the frame as
  // it was.
  cfg.mangle = [](int, std::size_t index, const bytes& f) {
    if (index == 3) return bytes(f.begin(), f.begin() + 30);  // shorter than a frame head
    if (index == 5) {
      bytes out = f;
      kavro::store_le32(out.data() + 12, load_le32(out.data() + 12) + 100);  // announces more than it holds
      return out;
    }
    return bytes{};
  };
  connect(4, cfg);
  start(record(kBaseUs, kBaseUs + 1000000));
  // The end of data still arrives, which shows that reading went on past both bad frames.
  ASSERT_TRUE(host_.wait_event(309));
  std::vector<std::uint32_t> got;
  for (auto& f : host_.real_frames()) {
    got.push_back(f.no);
    EXPECT_GE(f.length, 40u);
  }
  std::vector<std::uint32_t> want;
  // The two damaged frames are missing and the other 24 come through in order.
  for (std::uint32_t n = 1; n <= 26; ++n)
    if (n != 4 && n != 6) want.push_back(n);
  EXPECT_EQ(got, want);
  EXPECT_EQ(service_->opens().size(), 1u) << "no reopen for a damaged frame";
}

TEST_F(RecordPlay, TwoTimeOutsWithARequestOutstandingEndThePassAndTheReopenResumes) {
  // Makes time run 100 times faster so that the time-outs pass quickly; TearDown() sets it back to
  // 1.
  kavro::set_time_speedup(100);
  testdevice::playback_config cfg;
  // Only the first open falls silent, after 40 frames. The reopened stream is left alone.
  cfg.silent = [](int open, std::size_t sent) { return open == 1 && sent == 40; };
  connect(2, cfg);
  host_.policy = [](const host::frame&) { return 1; };  // busy: the request stays outstanding
  start(record());
  ASSERT_TRUE(host_.wait_event(304, 2, 30000));
  const auto e = host_.all_events();
  // Only the first six are compared, since the second pass goes on. The 300 marks the end of the
  // first pass, and the new 303 and 304 belong to the reopen.
  EXPECT_EQ(std::vector<std::uint32_t>(e.begin(), e.begin() + 6),
            (std::vector<std::uint32_t>{303, 304, 324, 300, 303, 304}));
  const auto opens = service_->opens();
  ASSERT_GE(opens.size(), 2u);
  // The host refused each frame, yet the resume point moved on: being handed over counts, not
  // being taken. Among frames 1 to 40 the last key frame is 26, at 1 s.
  EXPECT_EQ(opens[1].begin_us, kBaseUs + 1000000) << "the second of the last key frame handed over (frame 26)";
  std::size_t requests = 0;
  for (auto& c : service_->commands())
    if (c.open == 1 && c.main == 122) {
      // A host that takes nothing never causes a continue, so all the data commands of this pass
      // are requests.
      EXPECT_EQ(c.sub, 121);
      ++requests;
    }
  EXPECT_EQ(requests, 3u) << "the opening request and one on each of the first two time-outs";
}

TEST_F(RecordPlay, TimeOutsWithoutARequestSendHeartbeats) {
  kavro::set_time_speedup(100);
  testdevice::playback_config cfg;
  // Here the host takes its frames, so the request has been acknowledged when the silence begins.
  // A time-out then sends a heartbeat, main 32, and does not count towards ending the pass.
  cfg.silent = [](int, std::size_t sent) { return sent == 10; };
  connect(2, cfg);
  start(record());
  // Three heartbeats are more than the two time-outs that end a pass with a request outstanding,
  // so the single open checked next is meaningful.
  ASSERT_TRUE(service_->wait_for_commands(
      [](auto& c) { return std::count_if(c.begin(), c.end(), [](auto& x) { return x.main == 32; }) >= 3; }, 30000));
  EXPECT_EQ(service_->opens().size(), 1u);
  EXPECT_FALSE(host_.wait_event(300, 1, 10));
}

TEST_F(RecordPlay, ADropResumesAtTheLastKeyFrameWithoutAGap) {
  testdevice::playback_config cfg;
  // Opens 1 and 2 each break off after 40 frames. The first delivers 1 to 40 and resumes at 26;
  // the second delivers 26 to 65 and resumes at 51, which is 2 s; the third runs to the end.
  cfg.drop = [](int open, std::size_t sent) { return open <= 2 && sent == 40; };
  connect(2, cfg);
  start(record(kBaseUs, kBaseUs + 5000000));
  ASSERT_TRUE(host_.wait_event(309, 1, 30000));
  const auto opens = service_->opens();
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[1].begin_us, kBaseUs + 1000000) << "frame 26 was the last key frame before the drop";
  EXPECT_EQ(opens[2].begin_us, kBaseUs + 2000000) << "the resumed begin governs the next reopen";
  // Indexed by frame number, so there is one entry more than the 126 frames, and entry 0 stays
  // unused.
  std::vector<bool> seen(127, false);
  std::uint32_t highest = 0;
  for (auto& f : host_.real_frames()) {
    // A lower number is fine, because frames from the last key frame onwards are sent again after
    // a reopen. Only a step of more than one past the highest number is a loss.
    EXPECT_LE(f.no, highest + 1) << "no gap";
    highest = std::max(highest, f.no);
    seen[f.no] = true;
  }
  EXPECT_EQ(highest, 126u);
  EXPECT_TRUE(std::all_of(seen.begin() + 1, seen.end(), [](bool b) { return b; }));
}

TEST_F(RecordPlay, StopMidStreamIsPromptAndSilent) {
  connect(4);
  // The pause slows the stream down, so that it is still running when the stop comes.
  host_.policy = [](const host::frame&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
  };
  start(record());
  ASSERT_TRUE(host_.wait([&] { return host_.real_count() >= 5; }));
  const auto t0 = std::chrono::steady_clock::now();
  stop_handle();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // Counted after the stop has returned, so its own last report is included and whatever comes
  // later would be a late callback.
  const std::size_t events = host_.all_events().size(), frames = host_.all_frames().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(host_.all_events().size(), events);
  EXPECT_EQ(host_.all_frames().size(), frames);
}

TEST_F(RecordPlay, AStopFromItsOwnCallbackIsRefused) {
  connect(2);
  std::atomic<int> refused{0};
  host_.policy = [&](const host::frame& f) {
    if (f.no == 3) {
      // Works on a copy of the handle. A refused stop leaves the pointer as it was, so a copy that
      // is still set shows the refusal, and handle_ stays usable for the real stop below.
      void* h = handle_;
      KavroStopRecordPlay(&h);
      if (h != nullptr) ++refused;
    }
    return 0;
  };
  start(record(kBaseUs, kBaseUs + 1000000));
  // The stream plays on to its end after the refused stop.
  ASSERT_TRUE(host_.wait_event(309));
  EXPECT_EQ(refused.load(), 1);
  stop_handle();
}

TEST_F(RecordPlay, StartStopStorm) {
  connect(2);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    // The frames are not cleared between rounds, so new ones are recognised by the list growing
    // past this size.
    const std::size_t before = host_.all_frames().size();
    start(record());
    // Even rounds stop a stream that has delivered something. Odd rounds stop straight after the
    // start, wherever the opening happens to be.
    if (i % 2 == 0) {
      EXPECT_TRUE(host_.wait([&] { return host_.frames.size() > before; }));
    }
    stop_handle();
  }
  // Nothing arrives after the last stop, and the connection still plays.
  const std::size_t events = host_.all_events().size(), frames = host_.all_frames().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host_.all_events().size(), events);
  EXPECT_EQ(host_.all_frames().size(), frames);
  start(record());
  EXPECT_TRUE(host_.wait([&] { return host_.frames.size() > frames; }));
  stop_handle();
}

// The window poster is a lambda without captures, so its results go to globals guarded by the
// mutex below.
std::vector<std::uint32_t> g_posted;
std::mutex g_posted_mutex;

TEST_F(RecordPlay, EventsGoToTheWindowWhileNotStoppingElseTheCallback) {
  connect(2);
  {
    std::lock_guard<std::mutex> g(g_posted_mutex);
    g_posted.clear();
  }
  kavro::platform::set_window_poster(
      [](void*, std::uint32_t, std::uintptr_t code, std::intptr_t, void*) -> std::int32_t {
        std::lock_guard<std::mutex> g(g_posted_mutex);
        g_posted.push_back(static_cast<std::uint32_t>(code));
        return 1;
      },
      nullptr);
  int window = 0;
  // Window and callback: the window only.
  KavroRecordPlayParam r = record(kBaseUs, kBaseUs + 1000000);
  r.window = &window;
  start(r);
  ASSERT_TRUE(host_.wait([&] { return host_.real_count() >= 26; }));
  // The predicate holds the host's lock and then takes g_posted_mutex. The poster takes only the
  // second, so the two cannot block each other. The count must be exactly one: the end is posted
  // once.
  ASSERT_TRUE(host_.wait([&] {
    std::lock_guard<std::mutex> g(g_posted_mutex);
    return std::count(g_posted.begin(), g_posted.end(), 309u) == 1;
  }));
  stop_handle();
  // Both results are accepted: no event at all, or only the 300 of the stop. Any other code would
  // mean that an event went to the callback although a window was set.
  EXPECT_TRUE(host_.all_events().empty() || host_.all_events() == std::vector<std::uint32_t>{300})
      << "the stop's last report goes to the callback";
}

// ---------------------------------------------------------------------------
// A host with neither window nor message callback
// ---------------------------------------------------------------------------

std::atomic<int> g_plain_frames{0};
// Counts without touching the user value, which does not point to a host in the test that uses it.
// Markers and the probe are not counted, and the 0 takes each frame.
std::int32_t count_plain_frame(const std::uint8_t* data, std::uint32_t length, std::uintptr_t) {
  if (data != nullptr && length > 0) ++g_plain_frames;
  return 0;
}

TEST_F(RecordPlay, WithoutWindowAndCallbackEventsGoToTheConnectionWhileNotStopping) {
  connect(2);
  g_plain_frames = 0;
  KavroRecordPlayParam r = record(kBaseUs, kBaseUs + 1000000);
  // The connection's callback is called with the playback's own user value.
  r.message_callback = nullptr;
  r.status_callback = nullptr;
  // user points to status_ here, while on_frame and on_status_text would read it as a host. That
  // is why the frame callback is replaced and the status callback is left out.
  r.frame_callback = count_plain_frame;
  r.user = reinterpret_cast<std::uintptr_t>(&status_);
  start(r);
  ASSERT_TRUE(status_.wait_for(309, 15000)) << ::testing::PrintToString(status_.all());
  std::vector<std::uint32_t> playback;
  // The connection reports its own codes to the same list, so only the playback range from 300 to
  // 325 is compared.
  for (std::uint32_t c : status_.all())
    if (c >= 300 && c <= 325) playback.push_back(c);
  EXPECT_EQ(playback, (std::vector<std::uint32_t>{303, 304, 324, 309}));
  EXPECT_EQ(g_plain_frames.load(), 26);
  stop_handle();
  // Read after the stop has returned, so a 300 sent to the connection would already be in the
  // list.
  const auto after = status_.all();
  EXPECT_EQ(std::count(after.begin(), after.end(), 300u), 0) << "the stop's 300 goes nowhere";
}

}  // namespace
