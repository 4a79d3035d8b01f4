// Record download of a device logged in over the HTTP API, through the
// exports: the stream key from the HTTP API, the "MPTg" download open on the
// same port, recordings made with ffmpeg, the events and status texts a host
// sees and the files on disk, read back by our reader and by ffprobe.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "kavro.h"
#include "record/record.h"
#include "runtime/time_source.h"
#include "support/media_fixture.h"
#include "support/test_support.h"
#include "testdevice/http_api_device.h"
#include "testdevice/mptg_device.h"
#include "testdevice/port_mux.h"
#include "testdevice/recordings.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using kavro::load_le32;
using kavro::load_le64;

struct event {
  std::uint32_t code, param, index;
  bool operator==(const event&) const = default;
};

struct host_log {
  std::mutex m;
  std::condition_variable cv;
  std::vector<event> events;
  std::vector<std::string> texts;

  bool wait(std::uint32_t code, int ms = 20000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
      return std::any_of(events.begin(), events.end(), [&](const event& e) { return e.code == code; });
    });
  }
  std::vector<event> all() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }
  std::vector<event> without_percent() {
    std::vector<event> out;
    for (auto& e : all())
      if (e.code != 295) out.push_back(e);
    return out;
  }
  std::vector<std::string> statuses() {
    std::lock_guard<std::mutex> g(m);
    std::vector<std::string> out;
    for (auto& t : texts) {
      Json::Value v;
      Json::CharReaderBuilder b;
      std::unique_ptr<Json::CharReader> r(b.newCharReader());
      if (r->parse(t.data(), t.data() + t.size(), &v, nullptr) && v.isObject()) out.push_back(v["status"].asString());
    }
    return out;
  }
};

void on_event(std::uint32_t code, std::uint32_t param, std::uint32_t index, std::uintptr_t user) {
  auto* log = reinterpret_cast<host_log*>(user);
  std::lock_guard<std::mutex> g(log->m);
  log->events.push_back({code, param, index});
  log->cv.notify_all();
}

std::atomic<int> g_frames_seen{0};
std::int32_t decline_every_second(const std::uint8_t*, std::uint32_t, std::uintptr_t) {
  return ++g_frames_seen % 2 == 0 ? 0 : 1;
}

void on_status(const char* json, std::uintptr_t user) {
  auto* log = reinterpret_cast<host_log*>(user);
  std::lock_guard<std::mutex> g(log->m);
  log->texts.push_back(json);
  log->cv.notify_all();
}

KavroDateTime date_time_of(std::uint64_t us) {
  const std::time_t s = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return {static_cast<std::uint16_t>(tm.tm_year + 1900), static_cast<std::uint8_t>(tm.tm_mon + 1),
          static_cast<std::uint8_t>(tm.tm_mday), static_cast<std::uint8_t>(tm.tm_hour),
          static_cast<std::uint8_t>(tm.tm_min), static_cast<std::uint8_t>(tm.tm_sec), 0};
}

// Frames of a record file in file order.
std::vector<bytes> read_frames(const std::string& path, const char* password = nullptr) {
  std::vector<bytes> out;
  auto file = kavro::CreateRecordFile(path);
  if (!file || file->Open(path.c_str(), true, password, password != nullptr, nullptr, false) != 0) return out;
  bytes buffer(1 << 20);
  for (;;) {
    int n = static_cast<int>(buffer.size());
    if (file->ReadFrame(buffer.data(), &n) != 0) break;
    out.emplace_back(buffer.begin(), buffer.begin() + n);
  }
  return out;
}

// The payload with every start code four bytes long.
bytes four_byte_codes(const bytes& in) {
  bytes out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i + 2 < in.size() && in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1 && (i == 0 || in[i - 1] != 0))
      out.push_back(0);
    out.push_back(in[i]);
  }
  return out;
}

class DownloadStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    if (!kavro::test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg needed";
  }
  void TearDown() override {
    if (handle_) KavroStopDownloadFile(&handle_);
    if (connection_) KavroConnectionStop(&connection_);
    if (mux_) mux_->stop();
    if (stream_) stream_->stop();
    if (api_) api_->stop();
    kavro::set_time_speedup(1);
    EXPECT_EQ(KavroRelease(), 0);
  }

  // The recordings, ids 0, 1, ... an hour apart.
  void make(std::vector<int> seconds, bool audio = true) {
    for (std::size_t i = 0; i < seconds.size(); ++i) {
      testdevice::recording_options o;
      o.seconds = seconds[i];
      o.audio = audio;
      o.record_id = static_cast<std::uint32_t>(i);
      o.first_time_us += i * 3600000000ull;
      recordings_.push_back(testdevice::make_recording(o));
      ASSERT_FALSE(recordings_.back().frames.empty()) << "ffmpeg failed";
    }
  }

  void connect(testdevice::mptg_device_config cfg = {}) {
    for (const auto& r : recordings_) cfg.recordings.push_back({r.record_id, r.frames});
    cfg.seal = testdevice::mptg_frame_seal::partly;
    stream_ = std::make_unique<testdevice::mptg_device>(cfg);
    ASSERT_TRUE(stream_->ok());
    testdevice::http_api_device_config api;
    api.auth = testdevice::http_auth::none;
    api.key_text = cfg.key_hex;
    api.key_id = cfg.key_id;
    api_ = std::make_unique<testdevice::http_api_device>(api);
    ASSERT_TRUE(api_->ok());
    mux_ = std::make_unique<testdevice::port_mux>(api_->port(), stream_->port());
    ASSERT_TRUE(mux_->ok());
    KavroLoginParam p{};
    p.address = "127.0.0.1";
    p.port = mux_->port();
    p.user_name = api.user.c_str();
    p.password = api.password.c_str();
    p.status_callback = kavro::test::status_codes::on_status;
    p.user = reinterpret_cast<std::uintptr_t>(&status_);
    p.protocol = 2;
    p.has_real_protocol = 1;
    p.auto_reconnect = 0;
    connection_ = KavroConnectionStartV1(&p);
    ASSERT_NE(connection_, nullptr);
    // An HTTP-API login reports its route (156, 157) and then sits in the
    // device's event check.
    ASSERT_TRUE(api_->wait_for_event_checks(1, 10000)) << ::testing::PrintToString(status_.all());
  }

  void by_file(const std::vector<std::string>& files) {
    items_.assign(files.size(), KavroRecordFileItemV1{});
    names_.assign(files.size() * 512, 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto& it = items_[i];
      it.size = 76;
      it.begin = date_time_of(recordings_[i].first_time_us());
      it.end = date_time_of(recordings_[i].last_time_us() + 1000000);
      it.record_type = 1;
      it.record_id = recordings_[i].record_id;
      it.disk_event_id = 40 + static_cast<std::uint32_t>(i);
      it.file_size = static_cast<std::uint32_t>(recordings_[i].bytes);
      std::memcpy(names_.data() + i * 512, files[i].c_str(), files[i].size());
    }
    param_ = KavroDownloadByFileParam{};
    param_.channel = 2;
    param_.list_kind = 2;
    param_.items = items_.data();
    param_.names = names_.data();
    param_.count = static_cast<std::int32_t>(files.size());
    param_.event_callback = on_event;
    param_.status_callback = on_status;
    param_.user = reinterpret_cast<std::uintptr_t>(&log_);
  }

  std::vector<Json::Value> open_bodies() {
    std::vector<Json::Value> out;
    for (auto& m : stream_->received_kind(3)) {
      Json::Value v;
      Json::CharReaderBuilder b;
      std::unique_ptr<Json::CharReader> r(b.newCharReader());
      if (r->parse(m.body.data(), m.body.data() + m.body.size(), &v, nullptr)) out.push_back(v);
    }
    return out;
  }

  void expect_whole(const std::vector<bytes>& got, const testdevice::recording& want) {
    ASSERT_EQ(got.size(), want.frames.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(load_le32(got[i].data() + 8), i + 1) << "frame numbers once each, in order";
      ASSERT_GE(got[i].size(), 40u);
      const bytes& w = want.frames[i];
      EXPECT_EQ(got[i][4], w[4]);
      EXPECT_EQ(load_le64(got[i].data() + 16), load_le64(w.data() + 16));
      const bytes payload(w.begin() + 40, w.end());
      ASSERT_LE(40u + load_le32(got[i].data() + 12), got[i].size());
      EXPECT_EQ(bytes(got[i].begin() + 40, got[i].begin() + 40 + load_le32(got[i].data() + 12)),
                w[4] == 'A' ? payload : four_byte_codes(payload))
          << "video with four-byte start codes";
    }
  }

  std::vector<testdevice::recording> recordings_;
  std::unique_ptr<testdevice::mptg_device> stream_;
  std::unique_ptr<testdevice::http_api_device> api_;
  std::unique_ptr<testdevice::port_mux> mux_;
  void* connection_ = nullptr;
  void* handle_ = nullptr;
  kavro::test::status_codes status_;
  host_log log_;
  std::vector<KavroRecordFileItemV1> items_;
  std::vector<char> names_;
  KavroDownloadByFileParam param_{};
};

TEST_F(DownloadStream, Mp4AndAviOfARealRecordingPassFfprobe) {
  if (!kavro::test::have_tool("ffprobe")) GTEST_SKIP() << "ffprobe needed";
  make({10});
  connect();
  kavro::test::scratch_dir dir;
  for (const char* name : {"cam.mp4", "cam.avi"}) {
    SCOPED_TRACE(name);
    {
      std::lock_guard<std::mutex> g(log_.m);
      log_.events.clear();
      log_.texts.clear();
    }
    const std::string file = (dir / name).string();
    by_file({file});
    handle_ = KavroStartDownloadByFile(connection_, &param_);
    ASSERT_NE(handle_, nullptr);
    ASSERT_TRUE(log_.wait(290));
    KavroStopDownloadFile(&handle_);
    EXPECT_EQ(log_.without_percent(), (std::vector<event>{{291, 0, 0}, {290, 0, 0}}));
    const auto all = log_.all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), (event{295, 1, 0})) << "the opening 1 first";
    std::uint32_t last = 0;
    int hundreds = 0;
    for (auto& e : all) {
      if (e.code != 295) continue;
      EXPECT_GE(e.param, last);
      last = e.param;
      hundreds += e.param == 100;
    }
    EXPECT_EQ(hundreds, 1) << "100 once";
    const auto texts = log_.statuses();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "file net end"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "download percent"), texts.end());

    const std::string count = kavro::test::command_output(
        "ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 '" +
        file + "'");
    EXPECT_EQ(std::atoi(count.c_str()), static_cast<int>(recordings_[0].video_frames));
    const std::string duration = kavro::test::command_output(
        "ffprobe -v error -select_streams v:0 -show_entries format=duration -of csv=p=0 '" + file + "'");
    EXPECT_NEAR(std::atof(duration.c_str()), 10.0, 0.2);
    EXPECT_EQ(kavro::test::decode_errors(file), "");
  }
  // The open names the recording by its ids and times.
  const auto bodies = open_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const Json::Value& b = bodies[0];
  EXPECT_EQ(b["channel"].asInt(), 2);
  EXPECT_EQ(b["record_id"].asUInt(), 0u);
  EXPECT_EQ(b["disk_event_id"].asUInt(), 40u);
  EXPECT_EQ(b["start_date"].asString(), "01/05/2026");
  EXPECT_EQ(b["start_time"].asString(), "10:00:00");
  EXPECT_EQ(b["need_frame_num"].asInt(), 200);
  EXPECT_EQ(b["stream_mode"].asString(), "Mainstream");
}

TEST_F(DownloadStream, ThreeFilesAcrossALossInTheSecondArriveWholeAndOnce) {
  make({4, 6, 3});
  testdevice::mptg_device_config cfg;
  // The second file's stream is cut 30 frames past the last key frame (frame
  // numbers count the audio too): the resumed stream starts a second before it.
  cfg.drop_download = 2;
  cfg.drop_after_frames = 2 * 50 + 37;
  connect(cfg);
  kavro::test::scratch_dir dir;
  const std::vector<std::string> files = {(dir / "one.rec").string(), (dir / "two.rec").string(),
                                          (dir / "three.rec").string()};
  by_file(files);
  handle_ = KavroStartDownloadByFile(connection_, &param_);
  ASSERT_NE(handle_, nullptr);
  ASSERT_TRUE(log_.wait(290));
  EXPECT_EQ(log_.without_percent(), (std::vector<event>{{291, 0, 0}, {291, 0, 1}, {291, 0, 2}, {290, 0, 0}}));
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(files[i]);
    expect_whole(read_frames(files[i]), recordings_[i]);
  }
  const auto bodies = open_bodies();
  ASSERT_EQ(bodies.size(), 4u) << "one open per file and one to resume";
  EXPECT_EQ(bodies[2]["record_id"].asUInt(), 1u);
  // The last key frame written was at 2 s: the resume asks from 1 s.
  EXPECT_EQ(bodies[2]["start_time"].asString(), "11:00:01");
  EXPECT_EQ(bodies[3]["record_id"].asUInt(), 2u);
}

TEST_F(DownloadStream, APasswordProtectsThePrivateFile) {
  make({3}, false);
  connect();
  kavro::test::scratch_dir dir;
  const std::string file = (dir / "secret.rec").string();
  by_file({file});
  param_.password = "s3cret";
  handle_ = KavroStartDownloadByFile(connection_, &param_);
  ASSERT_NE(handle_, nullptr);
  ASSERT_TRUE(log_.wait(290));
  KavroStopDownloadFile(&handle_);
  EXPECT_TRUE(read_frames(file).empty());
  expect_whole(read_frames(file, "s3cret"), recordings_[0]);
}

TEST_F(DownloadStream, FileFailuresAndSpentAttemptsEndWith294) {
  kavro::set_time_speedup(10);
  make({3}, false);
  testdevice::mptg_device_config cfg;
  cfg.fault = testdevice::mptg_fault::refuse;  // only applied to the third case's device
  struct Case {
    const char* name;
    bool refuse;
    const char* why;
  };
  const Case cases[] = {{"recording", false, "a name without an extension"},
                        {"no/such/folder/a.rec", false, "a file that cannot be opened"},
                        {"a.rec", true, "the device drops every stream"}};
  kavro::test::scratch_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TearDown();
    SetUp();
    {
      std::lock_guard<std::mutex> g(log_.m);
      log_.events.clear();
    }
    connect(c.refuse ? cfg : testdevice::mptg_device_config{});
    by_file({(dir / c.name).string()});
    handle_ = KavroStartDownloadByFile(connection_, &param_);
    ASSERT_NE(handle_, nullptr);
    ASSERT_TRUE(log_.wait(294));
    KavroStopDownloadFile(&handle_);
    EXPECT_EQ(log_.without_percent(), (std::vector<event>{{294, 0, 0}}));
    if (c.refuse) {
      EXPECT_EQ(mux_->stream_connections(), 6) << "six attempts";
    }
  }
}

TEST_F(DownloadStream, DeclinedFramesAreLeftOutSilently) {
  make({3}, false);
  connect();
  kavro::test::scratch_dir dir;
  const std::string file = (dir / "kept.rec").string();
  by_file({file});
  g_frames_seen = 0;
  param_.frame_callback = decline_every_second;
  handle_ = KavroStartDownloadByFile(connection_, &param_);
  ASSERT_NE(handle_, nullptr);
  ASSERT_TRUE(log_.wait(290));
  KavroStopDownloadFile(&handle_);
  EXPECT_EQ(log_.without_percent(), (std::vector<event>{{291, 0, 0}, {290, 0, 0}}));
  const auto texts = log_.statuses();
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "write frame failed"), texts.end());
  const auto got = read_frames(file);
  ASSERT_EQ(got.size(), (recordings_[0].frames.size() + 1) / 2);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(load_le32(got[i].data() + 8), 2 * i + 1);
}

TEST_F(DownloadStream, AStreamThatCannotStartEndsWith294) {
  make({3}, false);
  connect();
  kavro::test::scratch_dir dir;
  by_file({(dir / "a.rec").string()});
  items_[0].file_size = 0;  // a download by file needs its size
  handle_ = KavroStartDownloadByFile(connection_, &param_);
  ASSERT_NE(handle_, nullptr);
  ASSERT_TRUE(log_.wait(294));
  KavroStopDownloadFile(&handle_);
  EXPECT_EQ(log_.all(), (std::vector<event>{{294, 0, 0}}));
  EXPECT_EQ(mux_->stream_connections(), 0);
}

TEST_F(DownloadStream, ByTimeAsksForTheRangeAndEndsWith290) {
  make({3}, false);
  connect();
  kavro::test::scratch_dir dir;
  KavroDownloadByTimeParam p{};
  p.channel = 1;
  p.record_type = 9;
  p.begin = date_time_of(recordings_[0].first_time_us());
  p.end = date_time_of(recordings_[0].last_time_us() + 1000000);
  const std::string file = (dir / "range.rec").string();
  std::memcpy(p.file_name, file.c_str(), file.size());
  p.segment_count = 1;
  p.event_callback = on_event;
  p.status_callback = on_status;
  p.user = reinterpret_cast<std::uintptr_t>(&log_);
  p.record_type_ex[1] = 5;
  p.max_part_mib = 0;
  handle_ = KavroStartDownloadByTime(connection_, &p);
  ASSERT_NE(handle_, nullptr);
  ASSERT_TRUE(log_.wait(290));
  EXPECT_EQ(log_.without_percent(), (std::vector<event>{{290, 0, 0}}));
  expect_whole(read_frames(file), recordings_[0]);
  const auto bodies = open_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_FALSE(bodies[0].isMember("record_id"));
  EXPECT_EQ(bodies[0]["record_type"].asUInt(), 9u);
  Json::Value ex(Json::arrayValue);
  ex.append(0);
  ex.append(5);
  EXPECT_EQ(bodies[0]["record_type_ex"], ex) << "up to the last non-zero word";
}

}  // namespace
