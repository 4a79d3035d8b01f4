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
#include "support/feature_fixture.h"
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

using event = kavro::test::download_event;
using host_log = kavro::test::download_log;

// Shared by both frame callbacks below, so a test that uses one sets it to 0 before the download
// starts. It is atomic because the callback may run on another thread than the test that reads it.
std::atomic<int> g_frames_seen{0};
// The count goes up before the test for even, so the first call sees 1 and keeps its frame, the
// second sees 2 and declines. Frames 1, 3, 5 and so on stay.
std::int32_t decline_every_second(const std::uint8_t*, std::uint32_t, std::uintptr_t) {
  return ++g_frames_seen % 2 == 0 ? 0 : 1;
}

// Takes microseconds since 1970 and gives UTC, cut down to the whole second: 1767607200000000
// becomes 2026-01-05 10:00:00. tm counts years from 1900 and months from 0, hence the two offsets.
// Because the fraction is lost, callers that need an end time covering the last frame add a second
// first.
KavroDateTime date_time_of(std::uint64_t us) {
  const std::time_t s = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return {static_cast<std::uint16_t>(tm.tm_year + 1900), static_cast<std::uint8_t>(tm.tm_mon + 1),
          static_cast<std::uint8_t>(tm.tm_mday), static_cast<std::uint8_t>(tm.tm_hour),
          static_cast<std::uint8_t>(tm.tm_min), static_cast<std::uint8_t>(tm.tm_sec), 0};
}

using kavro::test::read_frames;

// The payload with every start code four bytes long.
bytes four_byte_codes(const bytes& in) {
  bytes out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A zero goes in only before a three-byte code: 65 00 00 01 becomes 65 00 00 00 01. In 00 00
    // 00 01 the match is at the second byte, whose predecessor is zero, so a code that is already
    // four bytes long stays as it is. Writing the bound as i + 2 < size avoids an unsigned
    // underflow on inputs shorter than two bytes.
    if (i + 2 < in.size() && in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1 && (i == 0 || in[i - 1] != 0))
      out.push_back(0);
    out.push_back(in[i]);
  }
  return out;
}

// Fixture for one login and one download at a time. A test calls make, then connect, then by_file,
// in that order: connect hands the made recordings to the device, and by_file describes those same
// recordings to the library. Tests that run several cases call TearDown and SetUp themselves
// between them.
class DownloadStream : public ::testing::Test {
 protected:
  // GoogleTest calls TearDown even after a skip here, so KavroInit is paired with KavroRelease on
  // machines without ffmpeg too.
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    if (!kavro::test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg needed";
  }
  // Goes from the user to the used: the download before its connection, the connection before the
  // devices it talks to, the library last. It must cope with a test that has already stopped some
  // of these, so stop can reach the same device object twice.
  void TearDown() override {
    if (handle_) KavroStopDownloadFile(&handle_);
    if (connection_) KavroConnectionStop(&connection_);
    if (mux_) mux_->stop();
    if (stream_) stream_->stop();
    if (api_) api_->stop();
    // The speedup outlives a single test, so it goes back to 1 here. A test that calls TearDown
    // between its cases has to set its own speedup again afterwards.
    kavro::set_time_speedup(1);
    EXPECT_EQ(KavroRelease(), 0);
  }

  // The recordings, ids 0, 1, ... an hour apart.
  void make(std::vector<int> seconds, bool audio = true) {
    // The index serves as record id and as the hour offset: 3600000000 microseconds is one hour,
    // so with the first recording at 10:00:00 the second starts at 11:00:00. The distinct hours
    // let a test tell from an open's start time which recording it asked for.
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

  // cfg is taken by value, so the recordings added here do not pile up in a caller's config that
  // is used for several cases.
  void connect(testdevice::mptg_device_config cfg = {}) {
    for (const auto& r : recordings_) cfg.recordings.push_back({r.record_id, r.frames});
    cfg.seal = testdevice::mptg_frame_seal::partly;
    ASSERT_NO_FATAL_FAILURE(kavro::test::start_http_api_login(cfg, status_, stream_, api_, mux_, connection_));
    // An HTTP-API login reports its route (156, 157) and then sits in the
    // device's event check.
    ASSERT_TRUE(api_->wait_for_event_checks(1, 10000)) << ::testing::PrintToString(status_.all());
  }

  // Item i describes recordings_[i], so there must be at least as many recordings as files. param_
  // is built anew on each call; a test sets a password, a frame callback or a part limit after
  // this call, or it would be lost.
  void by_file(const std::vector<std::string>& files) {
    items_.assign(files.size(), KavroRecordFileItemV1{});
    // Each path has a slot of 512 zeroed bytes, the path for file i starting at i * 512. A path
    // must be shorter than 512 bytes to keep its terminating zero and stay out of the next slot.
    names_.assign(files.size() * 512, 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto& it = items_[i];
      it.size = 76;
      it.begin = date_time_of(recordings_[i].first_time_us());
      // date_time_of drops the fraction of a second, so one second is added to keep the last frame
      // inside the range.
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
    // These point into the fixture's own vectors, not at copies. A test can therefore still change
    // items_[0] after by_file, and must not resize either vector while param_ is in use.
    param_.items = items_.data();
    param_.names = names_.data();
    param_.count = static_cast<std::int32_t>(files.size());
    param_.event_callback = host_log::on_event;
    param_.status_callback = host_log::on_status;
    param_.user = reinterpret_cast<std::uintptr_t>(&log_);
  }

  // The bodies of the open requests the device has received since it was started, in the order the
  // device lists them. They add up over several downloads on one device. A body that is not valid
  // JSON is left out, so it shows up as a count that is too low.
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

  // Compares frame by frame, each with a 40-byte header: the type at byte 4, the frame number at
  // 8, the payload length at 12 and an eight-byte value at 16 that must come through unchanged.
  // Audio payloads must match byte for byte; for the others the expected start codes are
  // lengthened first.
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
      // The payload length comes from the file, so it is checked against the frame's real size
      // before it is used to build an iterator. Bytes after the payload are allowed and not
      // compared.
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
  // Null means there is nothing to stop; TearDown relies on that for both handles.
  void* connection_ = nullptr;
  void* handle_ = nullptr;
  kavro::test::status_codes status_;
  host_log log_;
  std::vector<KavroRecordFileItemV1> items_;
  std::vector<char> names_;
  KavroDownloadByFileParam param_{};
};

// Both containers are downloaded over one login, so the log is cleared for each round while the
// device's list of opens grows to two.
TEST_F(DownloadStream, Mp4AndAviOfARealRecordingPassFfprobe) {
  if (!kavro::test::have_tool("ffprobe")) GTEST_SKIP() << "ffprobe needed";
  make({10});
  connect();
  kavro::test::scratch_dir dir;
  for (const char* name : {"cam.mp4", "cam.avi"}) {
    SCOPED_TRACE(name);
    {
      // The library's callbacks write to the same log, so it is cleared under its mutex.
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
    // The third value of a 291 event is the index of the finished file, counted from 0. One file
    // gives one 291, then the 290 that ends the whole download.
    EXPECT_EQ(log_.without_percent(), (std::vector<event>{{291, 0, 0}, {290, 0, 0}}));
    const auto all = log_.all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), (event{295, 1, 0})) << "the opening 1 first";
    // Progress comes as 295 events whose parameter may repeat but not fall. The 100 is counted
    // apart, since a repeated 100 would pass the check for falling values.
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
    // atoi gives 0 when ffprobe prints no number, so a file it cannot read fails here as well.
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
  // That is 137 frames. The resumed stream starts before the cut and sends some frames a second
  // time, and the numbers checked by expect_whole show that these are not written twice.
  cfg.drop_after_frames = 2 * 50 + 37;
  connect(cfg);
  kavro::test::scratch_dir dir;
  const std::vector<std::string> files = {(dir / "one.rec").string(), (dir / "two.rec").string(),
                                          (dir / "three.rec").string()};
  by_file(files);
  handle_ = KavroStartDownloadByFile(connection_, &param_);
  ASSERT_NE(handle_, nullptr);
  ASSERT_TRUE(log_.wait(290));
  // The loss leaves no trace in the events: they are those of three files that arrived without a
  // break.
  EXPECT_EQ(log_.without_percent(), (std::vector<event>{{291, 0, 0}, {291, 0, 1}, {291, 0, 2}, {290, 0, 0}}));
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(files[i]);
    expect_whole(read_frames(files[i]), recordings_[i]);
  }
  const auto bodies = open_bodies();
  ASSERT_EQ(bodies.size(), 4u) << "one open per file and one to resume";
  // The opens are file 0, file 1, file 1 again after the loss, then file 2, so index 2 is the
  // resume.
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
  // Without the password the reader must return no frame at all; the next line shows that the
  // frames are there once it is given.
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
    // The first pass undoes the fixture's own SetUp, and the last SetUp is undone by the fixture's
    // TearDown, so the calls stay paired. recordings_ is kept across the cases, so ffmpeg runs
    // just once.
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
    // A failed download reports neither a 291 for its file nor a 290: the 294 stands in their
    // place.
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
  // The first frame is kept, so an odd count rounds up: of 75 frames, 38 stay.
  ASSERT_EQ(got.size(), (recordings_[0].frames.size() + 1) / 2);
  // Kept frames hold on to their original numbers, 1, 3, 5 and so on; they are not renumbered to
  // close the gaps.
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
  // Uses all() and not without_percent(), so that even the opening 295 would fail the test.
  // Together with the zero stream connections this shows that the download gives up before it
  // reaches the device.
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
  // The name is a fixed array inside the struct. p was zeroed, so the path is terminated as long
  // as it is shorter than the array.
  std::memcpy(p.file_name, file.c_str(), file.size());
  p.segment_count = 1;
  p.event_callback = host_log::on_event;
  p.status_callback = host_log::on_status;
  p.user = reinterpret_cast<std::uintptr_t>(&log_);
  p.record_type_ex[1] = 5;
  p.max_part_mib = 0;
  handle_ = KavroStartDownloadByTime(connection_, &p);
  ASSERT_NE(handle_, nullptr);
  ASSERT_TRUE(log_.wait(290));
  // A download by time has no list of files to finish one by one, so there is no 291, only the
  // final 290.
  EXPECT_EQ(log_.without_percent(), (std::vector<event>{{290, 0, 0}}));
  expect_whole(read_frames(file), recordings_[0]);
  const auto bodies = open_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_FALSE(bodies[0].isMember("record_id"));
  EXPECT_EQ(bodies[0]["record_type"].asUInt(), 9u);
  // Word 0 was left at zero and word 1 set to 5, which gives [0, 5]: a zero before the last used
  // word must be sent, or the 5 would move to another position.
  Json::Value ex(Json::arrayValue);
  ex.append(0);
  ex.append(5);
  EXPECT_EQ(bodies[0]["record_type_ex"], ex) << "up to the last non-zero word";
}

TEST_F(DownloadStream, ASplitStartsANamedPartAtTheFirstKeyFramePastTheLimit) {
  for (const auto& c : kavro::test::kSplitCases) {
    SCOPED_TRACE(c.key_every);
    TearDown();
    SetUp();
    log_.clear();
    testdevice::recording r;
    r.frames = kavro::test::padded_frames(c.frames, c.pad, c.key_every, 1767607200000000ull);
    ASSERT_FALSE(r.frames.empty());
    // by_file passes this sum as the file size, and a download by file does not start with a size
    // of 0, so it must be filled in for frames made by hand.
    for (const auto& f : r.frames) r.bytes += f.size();
    r.video_frames = r.frames.size();
    recordings_ = {r};
    connect();
    kavro::test::scratch_dir dir;
    const std::string file = (dir / "cam.rec").string();
    by_file({file});
    param_.max_part_mib = 1;
    handle_ = KavroStartDownloadByFile(connection_, &param_);
    ASSERT_NE(handle_, nullptr);
    ASSERT_TRUE(log_.wait(290));
    KavroStopDownloadFile(&handle_);
    EXPECT_EQ(log_.without_percent(), (std::vector<event>{{291, 0, 0}, {290, 0, 0}}));
    kavro::test::expect_split_parts(dir.path(), file, recordings_[0].frames, c.key_every, c.same_second);
    int opens = 0;
    for (auto& e : log_.all()) opens += e.code == 295 && e.param == 1;
    EXPECT_EQ(opens, 1) << "295 with 1 for the first part only";
    // The parts are cut on the host's side from one stream; a new part does not ask the device
    // again.
    EXPECT_EQ(open_bodies().size(), 1u);
  }
}

TEST_F(DownloadStream, AMidnightInTheRecordingStaysInOneFile) {
  // 2026-01-05 23:59:55 to 2026-01-06 00:00:05 UTC.
  testdevice::recording_options o;
  o.seconds = 10;
  // Five seconds before midnight UTC, so the day changes in the middle of the ten seconds.
  o.first_time_us = 1767657595000000ull;
  recordings_ = {testdevice::make_recording(o)};
  ASSERT_FALSE(recordings_[0].frames.empty()) << "ffmpeg failed";
  connect();
  for (const char* name : {"night.rec", "night.mp4"}) {
    SCOPED_TRACE(name);
    log_.clear();
    kavro::test::scratch_dir dir;
    const std::string file = (dir / name).string();
    by_file({file});
    handle_ = KavroStartDownloadByFile(connection_, &param_);
    ASSERT_NE(handle_, nullptr);
    ASSERT_TRUE(log_.wait(290));
    KavroStopDownloadFile(&handle_);
    EXPECT_EQ(log_.without_percent(), (std::vector<event>{{291, 0, 0}, {290, 0, 0}}));
    const auto texts = log_.statuses();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "write frame unknown error"), 0) << "a new day is no failure";
    // Counts the entries in the directory: a second file started at midnight would make it 2,
    // whatever its name. The directory is made anew for each name, so the first download does not
    // count in the second round.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
              1);
    if (std::string(name).ends_with(".rec")) {
      expect_whole(read_frames(file), recordings_[0]);
    } else if (kavro::test::have_tool("ffprobe")) {
      const std::string count = kavro::test::command_output(
          "ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 '" +
          file + "'");
      EXPECT_EQ(std::atoi(count.c_str()), static_cast<int>(recordings_[0].video_frames));
      EXPECT_EQ(kavro::test::decode_errors(file), "");
    }
  }
}

// Each case gives the device's answer and the full list of events it must lead to. An ended or
// missing recording still gets its 291 and the download moves on to the next file; a refusal with
// an event of its own ends everything after one open, with the second file never asked for.
TEST_F(DownloadStream, TheEndOfARecordingEndsItsFileAndARefusalItsEvent) {
  kavro::set_time_speedup(10);
  struct Case {
    const char* status;  // the stream's text for it
    int open_result;
    bool first_missing;  // the device has no recording for the first file
    std::vector<event> events;
    std::size_t opens;
  };
  const Case cases[] = {
      {"file net end", 200, false, {{291, 0, 0}, {291, 0, 1}, {290, 0, 0}}, 2},
      {"record no data", 200, true, {{291, 0, 0}, {291, 0, 1}, {290, 0, 0}}, 2},
      {"device playback", 414, false, {{306, 0, 0}}, 1},
      {"not enough bandwidth", 413, false, {{308, 0, 0}}, 1},
      {"no authority", 408, false, {{310, 0, 0}}, 1},
      // Any other refusal is asked again, each time spending an attempt.
      {"no resource", 409, false, {{294, 0, 0}}, 6},
  };
  make({3, 3}, false);
  kavro::test::scratch_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TearDown();
    SetUp();
    // TearDown has just put the speed back to 1, so each case sets it again; the case that spends
    // six attempts would otherwise wait for them in real time.
    kavro::set_time_speedup(10);
    log_.clear();
    testdevice::mptg_device_config cfg;
    cfg.open_result = c.open_result;
    connect(cfg);
    // One directory serves all the cases, so the status text goes into the name. Otherwise a file
    // left by an earlier case would upset the check that a refused download leaves none.
    const std::string first = (dir / (std::string(c.status) + "-1.rec")).string();
    by_file({first, (dir / (std::string(c.status) + "-2.rec")).string()});
    // The recordings have ids 0 and 1, so the device finds nothing under 99. The change reaches
    // the library because param_ points at items_.
    if (c.first_missing) items_[0].record_id = 99;
    handle_ = KavroStartDownloadByFile(connection_, &param_);
    ASSERT_NE(handle_, nullptr);
    // The last expected event is the one that ends the download, so waiting for it means that the
    // earlier ones are in the log too.
    ASSERT_TRUE(log_.wait(c.events.back().code));
    // The worker may have ended by itself; the stop joins it all the same.
    KavroStopDownloadFile(&handle_);
    EXPECT_EQ(log_.without_percent(), c.events);
    const auto texts = log_.statuses();
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.status), texts.end());
    EXPECT_EQ(open_bodies().size(), c.opens) << "an ended recording is not asked for again";
    if (c.open_result != 200 || c.first_missing) {
      EXPECT_FALSE(std::filesystem::exists(first));
    }
  }
}

// The callback's user value already carries the log, so the connection to log out reaches the
// callback through this global. It is set before the download starts and cleared after it has
// stopped, before the connection is destroyed.
kavro::device_connection* g_logout = nullptr;
std::atomic<int> g_logout_at{0};
std::atomic<bool> g_logged_out{false};
// The comparison is for equality, so the logout happens once per download, at the chosen frame.
// The flag is set only after set_login_state has returned, so a test that sees it true finds the
// connection logged out. Returning 1 keeps the frame, so the file has no gap there.
std::int32_t log_out_at_frame(const std::uint8_t*, std::uint32_t, std::uintptr_t) {
  if (++g_frames_seen == g_logout_at.load() && g_logout != nullptr) {
    g_logout->set_login_state(0, {});
    g_logged_out = true;
  }
  return 1;
}

// The stop must not hang on a worker that has no login to go on with. In the first case the stream
// is still running at the stop, in the second it is gone and cannot be opened again.
TEST_F(DownloadStream, AStopWhileLoggedOutEndsTheDownloadAtOnce) {
  struct Case {
    const char* why;
    bool drop;  // the device drops the stream after 30 frames
  };
  const Case cases[] = {{"logged out while the stream runs", false},
                        {"logged out, the stream lost, the worker waits for the login", true}};
  make({10}, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TearDown();
    SetUp();
    log_.clear();
    testdevice::mptg_device_config cfg;
    // This test starts the devices without connect, so it has to hand over the recordings itself.
    for (const auto& r : recordings_) cfg.recordings.push_back({r.record_id, r.frames});
    if (c.drop) {
      cfg.drop_download = 1;
      cfg.drop_after_frames = 30;
    }
    ASSERT_NO_FATAL_FAILURE(kavro::test::start_http_api_devices(cfg, stream_, api_, mux_));
    // A connection whose login the test makes and takes back itself.
    auto connection = std::make_unique<kavro::device_connection>();
    const auto a = api_->config();
    kavro::device_login_record record;
    record.connect_address = "127.0.0.1";
    record.connect_port = mux_->port();
    record.protocol = "http";
    record.cookie = a.cookie;
    record.csrf_token = a.csrf_token;
    record.enable_encryption = 1;
    connection->set_login_state(1, record);
    g_logout = connection.get();
    // Frame 10 comes before the cut after 30 frames, so in the second case the login is already
    // gone when the stream is lost.
    g_logout_at = 10;
    g_frames_seen = 0;
    g_logged_out = false;
    kavro::test::scratch_dir dir;
    const std::string file = (dir / "cut.rec").string();
    by_file({file});
    param_.frame_callback = log_out_at_frame;
    handle_ = KavroStartDownloadByFile(connection.get(), &param_);
    ASSERT_NE(handle_, nullptr);
    // A failed check leaves the test here: the handle goes before its connection.
    struct stop_first {
      // Locals are destroyed in reverse order, so this guard runs before the connection declared
      // above it goes. On the normal path the stop has already set the handle to null and the
      // guard does nothing.
      void** handle;
      ~stop_first() {
        if (*handle != nullptr) KavroStopDownloadFile(handle);
      }
    } stop_guard{&handle_};
    // Each case waits until its own state is reached: the lost stream has been reported, or the
    // callback has done the logout. Stopping earlier would test an ordinary stop.
    if (c.drop) {
      ASSERT_TRUE(log_.wait_status("network closed"))
          << testing::PrintToString(log_.statuses()) << testing::PrintToString(log_.all()) << " frames "
          << g_frames_seen.load();
    } else {
      ASSERT_TRUE(kavro::test::eventually([] { return g_logged_out.load(); }));
    }
    EXPECT_FALSE(connection->logged_in());
    const auto before = std::chrono::steady_clock::now();
    KavroStopDownloadFile(&handle_);
    EXPECT_EQ(handle_, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4)) << "no wait for a login";
    // Counted right after the stop and compared once the devices and the connection are gone, so a
    // late callback from any of that teardown would show.
    const std::size_t events = log_.all().size(), texts = log_.statuses().size();
    mux_->stop();
    stream_->stop();
    api_->stop();
    g_logout = nullptr;
    connection.reset();
    EXPECT_EQ(log_.all().size(), events) << "nothing after the stop";
    EXPECT_EQ(log_.statuses().size(), texts);
    // What arrived is in the file, each frame once, in order.
    const auto got = read_frames(file);
    // Without the drop the number of frames depends on when the stop came, so an exact count is
    // checked only here: all 30 frames sent before the cut, including the 20 after the logout.
    if (c.drop) {
      EXPECT_EQ(got.size(), 30u);
      EXPECT_EQ(open_bodies().size(), 1u) << "no new pass while logged out";
    }
    ASSERT_FALSE(got.empty());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(load_le32(got[i].data() + 8), i + 1);
  }
}

}  // namespace
