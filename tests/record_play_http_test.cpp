// Remote playback of a device logged in over the HTTP API, through the
// exports: the stream key from the HTTP API, the playback open on the same
// port as the device reads it, pacing by "need_frame_num", the end of the
// recording, resumption after a drop, failed key fetches and stream starts,
// and stops that leave nothing behind.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "features/download.h"
#include "features/record_play.h"
#include "kavro.h"
#include "runtime/time_source.h"
#include "session/session.h"
#include "testdevice/http_api_device.h"
#include "testdevice/mptg_device.h"

namespace {

using kavro::load_le32;
using kavro::load_le64;
using clock_type = std::chrono::steady_clock;

// 2026-01-05 10:00:00.5 UTC: the key frames lie half a second into their
// seconds, so a restart at a key frame's whole second gets older frames too.
constexpr std::uint64_t kBaseUs = 1767607200500000ull;
constexpr std::uint64_t kSecond = 1000000ull;
constexpr const char* kKeyPath = "/API/Web/Get_Private_Key";

KavroDateTime date_time_of(std::uint64_t us) {
  return kavro::EpochSecondsToDateTime(static_cast<std::int64_t>(us / kSecond));
}

// 250 frames, 40 ms apart (10 s), a key frame every 25th (every second).
std::vector<testdevice::mptg_frame> recording() { return testdevice::mptg_frames(250, 1, kBaseUs, 300); }

struct host {
  struct frame {
    bool null = false;
    std::uint32_t length = 0;
    std::uint32_t no = 0;
    char type = 0;
    std::uint64_t time = 0;
  };
  struct event {
    std::uint32_t code;
    clock_type::time_point at;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<event> events;
  std::vector<frame> frames;
  std::vector<std::string> statuses;  // the "status" member of each text
  std::function<int(const frame&)> policy;  // the frame callback's answer; default 0 (taken)

  template <typename Pred>
  bool wait(Pred p, int ms = 20000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return p(); });
  }
  // Only inside wait(), which holds the lock.
  std::size_t count_code(std::uint32_t code) const {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const event& e) { return e.code == code; }));
  }
  std::size_t real_count() const {
    return static_cast<std::size_t>(
        std::count_if(frames.begin(), frames.end(), [](const frame& f) { return !f.null && f.length > 0; }));
  }
  bool has_status(const std::string& s) const { return std::find(statuses.begin(), statuses.end(), s) != statuses.end(); }
  std::vector<std::uint32_t> codes() {
    std::lock_guard<std::mutex> g(m);
    std::vector<std::uint32_t> out;
    for (auto& e : events) out.push_back(e.code);
    return out;
  }
  std::vector<event> all_events() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }
  std::vector<frame> all_frames() {
    std::lock_guard<std::mutex> g(m);
    return frames;
  }
  std::vector<frame> real_frames() {
    std::vector<frame> out;
    for (auto& f : all_frames())
      if (!f.null && f.length > 0) out.push_back(f);
    return out;
  }
  std::vector<std::string> all_statuses() {
    std::lock_guard<std::mutex> g(m);
    return statuses;
  }
};

std::int32_t on_frame(const std::uint8_t* data, std::uint32_t length, std::uintptr_t user) {
  auto* h = reinterpret_cast<host*>(user);
  host::frame f;
  f.null = data == nullptr;
  f.length = length;
  if (data != nullptr) {
    f.no = load_le32(data + 8);
    f.type = static_cast<char>(data[4]);
    f.time = load_le64(data + 16);
    // A frame never claims more bytes than it has.
    if (length > 0) {
      EXPECT_EQ(std::uint64_t{length}, 40ull + load_le32(data + 12));
    }
  }
  std::function<int(const host::frame&)> policy;
  {
    std::lock_guard<std::mutex> g(h->m);
    h->frames.push_back(f);
    policy = h->policy;
    h->cv.notify_all();
  }
  return policy ? policy(f) : 0;
}

void on_event(std::uint32_t code, std::uintptr_t user) {
  auto* h = reinterpret_cast<host*>(user);
  std::lock_guard<std::mutex> g(h->m);
  h->events.push_back({code, clock_type::now()});
  h->cv.notify_all();
}

void on_status_text(const char* text, std::uintptr_t user) {
  auto* h = reinterpret_cast<host*>(user);
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  const bool ok = r->parse(text, text + std::strlen(text), &v, nullptr) && v.isObject() && v["status"].isString();
  std::lock_guard<std::mutex> g(h->m);
  h->statuses.push_back(ok ? v["status"].asString() : std::string("not JSON: ") + text);
  h->cv.notify_all();
}

void ignore_connection_status(std::uint32_t, const void*, std::uintptr_t) {}

class RecordPlayHttp : public ::testing::Test {
 protected:
  static constexpr double kSpeed = 10;
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    kavro::set_time_speedup(kSpeed);
  }
  void TearDown() override {
    stop_handle();
    if (connection_) KavroConnectionStop(&connection_);
    dev_.reset();
    kavro::CRecordPlayHandle::fail_stream_starts_for_test(false);
    kavro::set_time_speedup(1);
    EXPECT_EQ(KavroRelease(), 0);
  }

  void connect(testdevice::mptg_device_config stream,
               const std::function<void(testdevice::http_api_device_config&)>& tweak = {}) {
    testdevice::http_api_device_config cfg;
    cfg.server.tls = false;
    if (stream.playback.empty()) stream.playback = recording();
    cfg.stream = std::move(stream);
    if (tweak) tweak(cfg);
    dev_ = std::make_unique<testdevice::http_api_device>(cfg);
    ASSERT_TRUE(dev_->ok());
    ASSERT_NE(dev_->stream(), nullptr);
    user_ = cfg.user;
    password_ = cfg.password;
    KavroLoginParam p{};
    p.address = "127.0.0.1";
    p.port = dev_->port();
    p.user_name = user_.c_str();
    p.password = password_.c_str();
    p.status_callback_ex = ignore_connection_status;
    p.protocol = 2;
    p.has_real_protocol = 1;
    connection_ = KavroConnectionStartV1(&p);
    ASSERT_NE(connection_, nullptr);
    // A login over the HTTP API reports no 101: wait for the logged-in state.
    auto* conn = static_cast<kavro::device_connection*>(connection_);
    ASSERT_TRUE(wait_until([&] { return conn->logged_in(); }, 10000));
  }

  template <typename Pred>
  static bool wait_until(Pred p, int ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    while (!p()) {
      if (clock_type::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  KavroRecordPlayParam record(std::uint64_t begin_us, std::uint64_t end_us) {
    KavroRecordPlayParam r{};
    r.channel = 2;
    r.record_type = 0xFF;
    r.begin = date_time_of(begin_us);
    r.end = date_time_of(end_us);
    r.frame_callback = on_frame;
    r.message_callback = on_event;
    r.status_callback = on_status_text;
    r.user = reinterpret_cast<std::uintptr_t>(&host_);
    r.record_type_ex[1] = 3;
    return r;
  }
  void start(const KavroRecordPlayParam& r) {
    handle_ = KavroStartRecordPlayV2(connection_, &r);
    ASSERT_NE(handle_, nullptr);
  }
  void stop_handle() {
    if (handle_) KavroStopRecordPlay(&handle_);
    EXPECT_EQ(handle_, nullptr);
  }
  // A fresh library, device and host for the next case of a table.
  void restart() {
    TearDown();
    SetUp();
    std::lock_guard<std::mutex> g(host_.m);
    host_.events.clear();
    host_.frames.clear();
    host_.statuses.clear();
  }
  testdevice::mptg_device& stream() { return *dev_->stream(); }
  std::size_t requests_for_more() { return stream().received_kind(5).size(); }

  // Nothing reaches the host once a stop has returned.
  void expect_silence_after_stop() {
    const std::size_t events = host_.all_events().size(), frames = host_.all_frames().size(),
                      statuses = host_.all_statuses().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(host_.all_events().size(), events);
    EXPECT_EQ(host_.all_frames().size(), frames);
    EXPECT_EQ(host_.all_statuses().size(), statuses);
  }

  std::unique_ptr<testdevice::http_api_device> dev_;
  void* connection_ = nullptr;
  void* handle_ = nullptr;
  std::string user_, password_;
  host host_;
};

}  // namespace

// The open as the device reads it, the frames of the range in order, the
// first-frame marker, the end of the recording and the status texts.
TEST_F(RecordPlayHttp, TheOpenCarriesThePlaybackKeysAndTheRangeEndsTheRecording) {
  struct Case {
    const char* why;
    std::uint64_t begin_us, end_us;  // 0, 0: an all-zero record (no texts)
    std::uint8_t stream_type, play_mode, marker0, marker1;
    const char* record_type_arr;
    const char* stream_mode;
    int play_speed;
    const char* start_date;
    const char* start_time;
    const char* end_time;
    const char* arry;  // record_type_arry as the device read it
    std::uint32_t first_no, last_no;  // 0, 0: no frame in the range
    std::uint32_t marker_no;          // frame number of the marker block
    const char* end_status;
    std::size_t requests;  // kind-5 requests for more: one per 200 frames, none without frames
  };
  const Case kCases[] = {
      {"10:00:02 to 10:00:04, main stream, marker 1", kBaseUs + 2 * kSecond, kBaseUs + 4 * kSecond, 0, 0, 0, 1,
       "[1,2]", "Mainstream", 0, "01/05/2026", "10:00:02", "10:00:04", "[1,2]", 39, 113, 1, "file net end", 1},
      {"all of it, stream type 3, I skip 2, marker 0", 0, 0, 3, 3, 1, 0, "not json", "Substream", 3, "", "", "", "",
       1, 250, 0, "file net end", 2},
      {"in the empty minute after it", kBaseUs + 60 * kSecond, kBaseUs + 70 * kSecond, 1, 12, 0, 0, nullptr,
       "Substream", 0, "01/05/2026", "10:01:00", "10:01:10", "", 0, 0, 1, "record no data", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    restart();
    ASSERT_NO_FATAL_FAILURE(connect({.flow_control = true}));
    KavroRecordPlayParam r = record(c.begin_us, c.end_us);
    if (c.begin_us == 0) r.begin = r.end = KavroDateTime{};
    r.stream_type = c.stream_type;
    r.play_mode = c.play_mode;
    r.start_marker0 = c.marker0;
    r.start_marker1 = c.marker1;
    r.record_type_arr = c.record_type_arr;
    r.dst_flag = 1;
    start(r);
    ASSERT_TRUE(host_.wait([&] { return !host_.frames.empty() && host_.frames.back().null; }));

    const auto opens = stream().playback_opens();
    ASSERT_EQ(opens.size(), 1u);
    const auto& o = opens[0];
    EXPECT_EQ(o.problem, "");
    EXPECT_EQ(o.channel, 2);
    EXPECT_EQ(o.stream_mode, c.stream_mode);
    EXPECT_EQ(o.need_frame_num, 200);
    EXPECT_EQ(o.play_speed, c.play_speed);
    EXPECT_EQ(o.record_type, 0xFFu);
    EXPECT_EQ(o.start_date, c.start_date);
    EXPECT_EQ(o.start_time, c.start_time);
    EXPECT_EQ(o.end_date, c.start_date);
    EXPECT_EQ(o.end_time, c.end_time);
    EXPECT_EQ(o.record_type_ex, (std::vector<std::uint32_t>{0, 3})) << "up to the last non-zero entry";
    EXPECT_EQ(o.dst_flag, 1);
    EXPECT_EQ(o.record_type_arry, c.arry);

    const auto frames = host_.all_frames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames.front().length, 0u) << "the marker block comes first";
    EXPECT_EQ(frames.front().no, c.marker_no);
    if (c.marker_no == 0) {
      EXPECT_EQ(frames.front().type, 'I') << "the marker copies the first frame's type";
    }
    const auto real = host_.real_frames();
    const std::size_t expected = c.first_no == 0 ? 0 : c.last_no - c.first_no + 1;
    ASSERT_EQ(real.size(), expected);
    for (std::size_t i = 0; i < real.size(); ++i) ASSERT_EQ(real[i].no, c.first_no + i);
    EXPECT_EQ(frames.size(), real.size() + 2) << "marker, frames, end signal";

    ASSERT_TRUE(host_.wait([&] { return host_.has_status(c.end_status); }));
    std::vector<std::string> expected_statuses{"start open stream", "open stream success"};
    if (expected != 0) expected_statuses.push_back("network frame arrieved");
    expected_statuses.push_back(c.end_status);
    EXPECT_EQ(host_.all_statuses(), expected_statuses);
    EXPECT_EQ(requests_for_more(), c.requests);
    EXPECT_TRUE(host_.codes().empty()) << "the stream stays open after its end";
    stop_handle();
    EXPECT_EQ(host_.codes(), std::vector<std::uint32_t>{300}) << "the stop ends the pass with 300";
    expect_silence_after_stop();
  }
}

// A host that says busy gets no more frames until it asks; then exactly one
// request goes out, and a host that takes every frame is asked for more by
// itself.
TEST_F(RecordPlayHttp, ABusyHostHoldsTheRequestBackUntilItAsks) {
  ASSERT_NO_FATAL_FAILURE(
      connect({.flow_control = true, .playback = testdevice::mptg_frames(500, 1, kBaseUs, 300)}));
  host_.policy = [](const host::frame& f) { return f.no == 150 ? 1 : 0; };
  start(record(kBaseUs - kSecond, kBaseUs + 60 * kSecond));
  // Frames 151 to 200 were already on their way and are taken; then the
  // device asks for a request (kind 4), which the client holds back.
  ASSERT_TRUE(host_.wait([&] { return host_.real_count() >= 200; }));
  ASSERT_TRUE(wait_until([&] { return stream().frames_sent() >= 200; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(requests_for_more(), 1u) << "a busy host sends no request for more";
  EXPECT_EQ(host_.all_frames().size(), 201u) << "marker and 200 frames, nothing more";

  KavroReqRecordData(handle_);
  ASSERT_TRUE(host_.wait([&] { return !host_.frames.empty() && host_.frames.back().null; }));
  EXPECT_EQ(requests_for_more(), 3u) << "the asked one for 201 to 400, then one for the rest";
  const auto real = host_.real_frames();
  ASSERT_EQ(real.size(), 500u);
  for (std::size_t i = 0; i < real.size(); ++i) ASSERT_EQ(real[i].no, i + 1);
}

// The device closes the stream after frame 100, the last frame before the
// key frame 101. The next pass fetches a new key, opens a new session at the
// second of key frame 76 (10:00:03), where the device sends frames 64 on
// again; the host gets every frame exactly once. A second drop while the
// client still skips what the host has (after frames 64 to 73) changes
// nothing: the third session starts at the same second and skips them too.
TEST_F(RecordPlayHttp, ADropResumesAtTheSecondOfTheLastKeyFrameWithoutRepeats) {
  struct Case {
    const char* why;
    std::vector<std::size_t> drops;
  };
  const Case kCases[] = {{"one drop", {100}}, {"a second drop inside the skipped frames", {100, 10}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    restart();
    ASSERT_NO_FATAL_FAILURE(connect({.flow_control = true, .playback_drops = c.drops}));
    start(record(kBaseUs - kSecond, kBaseUs + 60 * kSecond));
    // A host thread that keeps asking for data while the client is replaced:
    // it asks only when a request is due, so the pacing stays as it is.
    std::atomic<bool> asking{true};
    std::thread asker([&] {
      while (asking.load()) {
        KavroReqRecordData(handle_);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    const bool ended =
        host_.wait([&] { return !host_.frames.empty() && host_.frames.back().null; }, 30000);
    asking = false;
    asker.join();
    ASSERT_TRUE(ended);

    const std::size_t passes = c.drops.size() + 1;
    const auto opens = stream().playback_opens();
    ASSERT_EQ(opens.size(), passes);
    EXPECT_EQ(opens[0].start_time, "09:59:59");
    for (std::size_t i = 1; i < passes; ++i) {
      EXPECT_EQ(opens[i].problem, "") << "the device checks the resumed start";
      EXPECT_EQ(opens[i].start_us, kBaseUs - kBaseUs % kSecond + 3 * kSecond);
      EXPECT_EQ(opens[i].end_time, opens[0].end_time);
    }
    EXPECT_EQ(dev_->count(kKeyPath), passes) << "one key fetch per pass";
    const auto handshakes = stream().received_kind(10);
    ASSERT_EQ(handshakes.size(), passes);
    EXPECT_NE(handshakes.back().head.find("key_id"), std::string::npos) << "each client opens a new session";

    const auto real = host_.real_frames();
    ASSERT_EQ(real.size(), 250u);
    for (std::size_t i = 0; i < real.size(); ++i) ASSERT_EQ(real[i].no, i + 1) << "no repeat, none missing";
    EXPECT_EQ(host_.all_frames().size(), 250 + passes + 1) << "one marker per connection, one end signal";
    const auto statuses = host_.all_statuses();
    EXPECT_GE(static_cast<std::size_t>(std::count(statuses.begin(), statuses.end(), "network closed")),
              c.drops.size());
    EXPECT_EQ(host_.codes(), std::vector<std::uint32_t>(c.drops.size(), 300)) << "each dropped pass ended";
  }
}

// Backward play from 10:00:08 down to the original begin 10:00:00: the
// device sends the key frames of that range, newest first. After a drop
// behind key frame 126 (10:00:05.5) the next pass ends its range at that
// second, so the device sends key frame 126 again: the client drops it and
// the host gets every key frame once, falling.
TEST_F(RecordPlayHttp, BackwardPlayGivesEachKeyFrameOnceFallingAcrossADrop) {
  struct Case {
    const char* why;
    std::vector<std::size_t> drops;
  };
  const Case kCases[] = {{"no drop", {}}, {"a drop after four key frames", {4}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    restart();
    ASSERT_NO_FATAL_FAILURE(connect({.flow_control = true, .playback_drops = c.drops}));
    KavroRecordPlayParam r = record(kBaseUs + 8 * kSecond, kBaseUs + 9 * kSecond);
    r.original_begin = date_time_of(kBaseUs);
    r.play_mode = 20;
    start(r);
    ASSERT_TRUE(host_.wait([&] { return !host_.frames.empty() && host_.frames.back().null; }, 30000));

    const auto opens = stream().playback_opens();
    ASSERT_EQ(opens.size(), c.drops.size() + 1);
    EXPECT_EQ(opens[0].play_speed, -1);
    EXPECT_EQ(opens[0].start_time, "10:00:00") << "the original begin is the lower end";
    EXPECT_EQ(opens[0].end_time, "10:00:08");
    for (const auto& o : opens) EXPECT_EQ(o.problem, "") << "the device checks the resumed end";
    if (opens.size() > 1) {
      EXPECT_EQ(opens[1].start_time, "10:00:00");
      EXPECT_EQ(opens[1].end_time, "10:00:05") << "the second of the last key frame delivered";
    }

    std::vector<std::uint32_t> got, want;
    for (const auto& f : host_.real_frames()) {
      got.push_back(f.no);
      EXPECT_EQ(f.type, 'I');
    }
    for (std::uint32_t no = 201; no >= 1 && no <= 201; no -= 25) want.push_back(no);
    EXPECT_EQ(got, want) << "every key frame once, newest first";
    EXPECT_EQ(host_.codes(), std::vector<std::uint32_t>(c.drops.size(), 300)) << "each dropped pass ended";
    stop_handle();
  }
}

// A device that refuses the stream key: each pass reports 300 and the next
// one comes after the pause, not at once.
TEST_F(RecordPlayHttp, AFailedKeyFetchPausesBeforeTheNextPass) {
  ASSERT_NO_FATAL_FAILURE(
      connect({}, [](testdevice::http_api_device_config& c) { c.key = testdevice::key_answer::empty_list; }));
  start(record(kBaseUs, kBaseUs + 5 * kSecond));
  ASSERT_TRUE(host_.wait([&] { return host_.count_code(300) >= 4; }));
  stop_handle();
  const auto events = host_.all_events();
  const auto pause = std::chrono::milliseconds(kavro::scaled_ms(1000)) * 9 / 10;
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].code, 300u);
    EXPECT_GE(events[i].at - events[i - 1].at, pause) << "pass " << i;
  }
  EXPECT_EQ(stream().connections(), 0) << "no stream without a key";
  expect_silence_after_stop();
}

// A stream client that cannot start: the pass ends with 300 at once instead of
// waiting for a close that never comes, and the next pass follows the pause.
TEST_F(RecordPlayHttp, AStreamThatCannotStartEndsThePassAndTheNextFollows) {
  ASSERT_NO_FATAL_FAILURE(connect({}));
  kavro::CRecordPlayHandle::fail_stream_starts_for_test(true);
  start(record(kBaseUs, kBaseUs + 5 * kSecond));
  ASSERT_TRUE(host_.wait([&] { return host_.count_code(300) >= 3; }));
  EXPECT_GE(dev_->count(kKeyPath), 3u) << "each pass fetched its key";
  const auto events = host_.all_events();
  const auto pause = std::chrono::milliseconds(kavro::scaled_ms(1000)) * 9 / 10;
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i].at - events[i - 1].at, pause);
  // Once the client can start again, the playback gets its frames.
  kavro::CRecordPlayHandle::fail_stream_starts_for_test(false);
  ASSERT_TRUE(host_.wait([&] { return host_.real_count() >= 25; }));
  EXPECT_EQ(stream().playback_opens().size(), 1u);
}

// A stop while the key fetch hangs returns without waiting for its time-out
// (real time here), and a stop mid-stream is as prompt; neither leaves an event
// or a frame behind.
TEST_F(RecordPlayHttp, StopsDuringAKeyFetchAndMidStreamArePromptAndSilent) {
  struct Case {
    const char* why;
    bool hang_key;
  };
  for (const Case c : {Case{"key fetch", true}, Case{"mid-stream", false}}) {
    SCOPED_TRACE(c.why);
    restart();
    kavro::set_time_speedup(1);
    {
      std::lock_guard<std::mutex> g(host_.m);
      host_.policy = [](const host::frame&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return 0;
      };
    }
    ASSERT_NO_FATAL_FAILURE(connect({}, [&](testdevice::http_api_device_config& cfg) {
      if (c.hang_key) cfg.faults[kKeyPath] = testdevice::http_api_fault{.no_answer = true};
    }));
    start(record(kBaseUs - kSecond, kBaseUs + 60 * kSecond));
    if (c.hang_key) ASSERT_TRUE(dev_->wait_for(kKeyPath, 1, 10000));
    else ASSERT_TRUE(host_.wait([&] { return host_.real_count() >= 5; }));
    const auto t0 = clock_type::now();
    stop_handle();
    EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(2));
    expect_silence_after_stop();
    if (c.hang_key) {
      EXPECT_TRUE(host_.all_frames().empty());
    }
    EXPECT_LE(host_.codes().size(), 1u);
  }
}

// Starts and stops in a row, some before the first frame and some while the
// frames flow: every stop leaves nothing running, and the connection plays on.
TEST_F(RecordPlayHttp, StartStopStorm) {
  ASSERT_NO_FATAL_FAILURE(connect({.flow_control = true}));
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const std::size_t before = host_.all_frames().size();
    start(record(kBaseUs - kSecond, kBaseUs + 60 * kSecond));
    if (i % 2 == 0) {
      EXPECT_TRUE(host_.wait([&] { return host_.frames.size() > before + 1; }));
    }
    stop_handle();
  }
  expect_silence_after_stop();
  const std::size_t frames = host_.all_frames().size();
  start(record(kBaseUs - kSecond, kBaseUs + 60 * kSecond));
  EXPECT_TRUE(host_.wait([&] { return host_.frames.size() > frames + 1; }));
  stop_handle();
}
