// Record download through the exports against the private-protocol test
// device: the events a host sees, the request the device gets, and the files
// on disk read back by our readers and by ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>

#include "features/download.h"
#include "kavro.h"
#include "record/record.h"
#include "runtime/time_source.h"
#include "support/feature_fixture.h"
#include "support/media_fixture.h"
#include "support/test_support.h"
#include "testdevice/device.h"
#include "testdevice/download_service.h"
#include "testdevice/recordings.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using kavro::load_le32;
using kavro::load_le64;

// ---------------------------------------------------------------------------
// Pure helpers
// ---------------------------------------------------------------------------

TEST(DownloadTimes, DateTimeToEpochSecondsIsTheUtcCalendar) {
  // Pairs a calendar time with the reason it was picked, and the reason becomes the trace text
  // when a case fails.
  struct Case {
    KavroDateTime t;
    const char* why;
  };
  const Case cases[] = {{{1970, 1, 1, 0, 0, 0, 0}, "epoch"},
                        {{2000, 3, 1, 0, 0, 0, 0}, "after a 400-year leap February"},
                        {{2024, 3, 1, 0, 0, 0, 0}, "after a leap February"},
                        {{2100, 3, 1, 12, 30, 15, 0}, "after a century without a leap day"},
                        {{2026, 12, 31, 23, 59, 59, 0}, "end of a year"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // timegm takes years counted from 1900 and months from 0, while KavroDateTime holds both as
    // written on a calendar, hence the two subtractions.
    std::tm tm{};
    tm.tm_year = c.t.year - 1900;
    tm.tm_mon = c.t.month - 1;
    tm.tm_mday = c.t.day;
    tm.tm_hour = c.t.hour;
    tm.tm_min = c.t.minute;
    tm.tm_sec = c.t.second;
    EXPECT_EQ(kavro::DateTimeToEpochSeconds(c.t), static_cast<std::uint32_t>(timegm(&tm)));
    // The way back must restore the record byte for byte. memcmp also covers the last field, which
    // the conversion has to leave at 0 as the cases do.
    const KavroDateTime back = kavro::EpochSecondsToDateTime(timegm(&tm));
    EXPECT_EQ(std::memcmp(&back, &c.t, sizeof back), 0);
  }
  // Before 1970 only the year's own months and days count.
  EXPECT_EQ(kavro::DateTimeToEpochSeconds({1969, 2, 2, 0, 0, 1, 0}), 32u * 86400 + 1);
}

TEST(DownloadNames, ExtensionIsTakenFromTheFileNamePart) {
  struct Case {
    const char* name;
    kavro::record_container container;
  };
  // The table pins four rules. Matching is case-sensitive (.MP4 falls to the private file), .mp4x
  // still counts as mp4, the last dot decides (.avi.bak is private), and a dot in a folder name
  // such as v1.2 does not give the file an extension.
  const Case cases[] = {{"a.avi", kavro::record_container::avi},
                        {"a.mp4", kavro::record_container::mp4},
                        {"a.MP4", kavro::record_container::private_file},
                        {"a.mp3", kavro::record_container::private_file},
                        {"a.avi.bak", kavro::record_container::private_file},
                        {"a.mp4x", kavro::record_container::mp4},
                        {"recording", kavro::record_container::none},
                        {"/data/v1.2/recording", kavro::record_container::none}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A name with no extension has to be caught here, before container_for_path is asked, because
    // an unknown extension and an absent one lead to different results: private_file and none.
    const std::string_view ext = kavro::output_extension(c.name);
    const auto got = ext.empty() ? kavro::record_container::none : kavro::container_for_path(c.name);
    EXPECT_EQ(got, c.container);
  }
  // 2026-01-05 10:00:00.6 UTC rounds to the next second.
  EXPECT_EQ(kavro::part_name("/d/v.1/cam.avi", 1767607200600000ull), "/d/v.1/cam_2026-01-05-10-00-01.avi");
}

using kavro::test::read_frames;

// Builds frame number 1 at time 1000 with a 40-byte head in front of the payload. The tests here
// rely on this head: type at byte 4, codec at 5, frame number at 8, payload length at 12 and time
// in microseconds at 16, the numbers little-endian.
bytes frame_with(const bytes& payload, char type = 'P', std::uint8_t codec = 1) {
  bytes f = testdevice::make_media_frame(type, 1, 1000, payload);
  f[5] = codec;
  return f;
}

TEST(DownloadStartCodes, VideoIsRewrittenToFourByteStartCodes) {
  struct Case {
    bytes in;
    bytes out;
    std::uint8_t codec;
    char type;
    const char* why;
  };
  // In the mixed case the first and third codes each gain a zero and the middle one already has
  // four bytes, so 14 bytes become 16. The codec byte decides whether a payload is touched at all:
  // 1 and 7 are rewritten, 3 is left alone.
  const Case cases[] = {
      {{0, 0, 1, 0x65, 1, 2}, {0, 0, 0, 1, 0x65, 1, 2}, 1, 'I', "three-byte code grows by one"},
      {{0, 0, 0, 1, 0x65, 0, 0, 0, 1, 0x41}, {0, 0, 0, 1, 0x65, 0, 0, 0, 1, 0x41}, 1, 'I', "four-byte codes only: unchanged"},
      {{0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x65}, {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65}, 1, 'I',
       "a leading four-byte code before three-byte ones is rewritten"},
      {{0x65, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0x65, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 1, 'I', "no start code: unchanged"},
      {{0, 0, 1, 0x67, 9, 0, 0, 0, 1, 0x68, 0, 0, 1, 0x65},
       {0, 0, 0, 1, 0x67, 9, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65}, 1, 'I', "mixed codes"},
      {{0, 0, 1, 0x40, 1}, {0, 0, 0, 1, 0x40, 1}, 7, 'I', "H.265"},
      {{0, 0, 1, 0x40, 1}, {0, 0, 1, 0x40, 1}, 3, 'I', "other video codec: unchanged"},
  };
  kavro::test::scratch_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // With the .rec name the frame comes back from the file with its head still in front, which is
    // what lets the length word be checked as well as the payload.
    const std::string path = (dir / "f.rec").string();
    auto file = kavro::CreateRecordFile(path);
    ASSERT_EQ(file->Open(path.c_str(), false, nullptr, false, nullptr, false), 0);
    bytes f = frame_with(c.in, c.type, c.codec);
    // The length covers head and payload and is passed by address, together with a spill buffer
    // that the caller owns.
    std::uint32_t len = static_cast<std::uint32_t>(f.size());
    std::vector<std::uint8_t> spill;
    ASSERT_GE(kavro::NormaliseFrameStartCodes(*file, f.data(), &len, spill), 0);
    // The writer is closed before a second object opens the same path, so the reader sees a
    // finished file.
    file->Close();
    auto reader = kavro::CreateRecordFile(path);
    ASSERT_EQ(reader->Open(path.c_str(), true, nullptr, false, nullptr, false), 0);
    bytes back(4096);
    // n goes in as the room in the buffer. After the call it must be at least 40, or the head
    // fields read below would not be there.
    int n = static_cast<int>(back.size());
    ASSERT_EQ(reader->ReadFrame(back.data(), &n), 0);
    ASSERT_GE(n, 40);
    // The length word in the head has to follow the rewrite: {0, 0, 1, 0x65, 1, 2} is sent with
    // length 6 and must be stored with 7. The next check then uses that stored length to cut out
    // the payload.
    EXPECT_EQ(load_le32(back.data() + 12), c.out.size());
    EXPECT_EQ(bytes(back.begin() + 40, back.begin() + 40 + load_le32(back.data() + 12)), c.out);
  }
}

TEST(DownloadStartCodes, AFrameWhoseRewriteOutgrowsTheConversionBufferIsWrittenWhole) {
  // 2 MiB of payload in 3-byte-coded units of 1000 bytes: the rewrite needs
  // some 2 KiB more than the conversion buffer holds.
  bytes payload;
  // The loop stops at the first multiple of 1000 at or above 2097152, which is 2098 units or
  // 2098000 bytes. One extra zero per unit makes the rewritten payload 2100098 bytes.
  while (payload.size() < 0x200000) {
    payload.insert(payload.end(), {0, 0, 1, 0x41});
    // The filler is not zero, so no start code can arise inside a unit or across the border to the
    // next one.
    payload.insert(payload.end(), 996, 0x5A);
  }
  kavro::test::scratch_dir dir;
  const std::string path = (dir / "big.rec").string();
  auto file = kavro::CreateRecordFile(path);
  ASSERT_EQ(file->Open(path.c_str(), false, nullptr, false, nullptr, false), 0);
  bytes f = frame_with(payload, 'I');
  std::uint32_t len = static_cast<std::uint32_t>(f.size());
  std::vector<std::uint8_t> spill;
  ASSERT_EQ(kavro::NormaliseFrameStartCodes(*file, f.data(), &len, spill), 0);
  file->Close();
  const std::size_t units = (payload.size() + 999) / 1000;
  const auto got = read_frames(path);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(load_le32(got[0].data() + 12), payload.size() + units);
  // The index is the 40-byte head plus the rewritten length minus one. A payload cut off at the
  // buffer's size would fail here even if its length word were right.
  EXPECT_EQ(got[0][40 + payload.size() + units - 1], 0x5A) << "the last byte made it";
}

// ---------------------------------------------------------------------------
// End to end
// ---------------------------------------------------------------------------

bytes three_byte_codes(const bytes& in) {
  bytes out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Only the first zero of 0 0 0 1 is dropped. The next pass stands on the second zero, sees 0 0
    // 1 and keeps it, so 0 0 0 1 0x65 becomes 0 0 1 0x65 and codes already three bytes long pass
    // through.
    if (i + 3 < in.size() && in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 0 && in[i + 3] == 1) continue;
    out.push_back(in[i]);
  }
  return out;
}
bytes four_byte_codes(const bytes& in) {
  // Everything is brought to three-byte codes first. Without that step a code that already had
  // four bytes would receive a fifth.
  bytes three = three_byte_codes(in), out;
  for (std::size_t i = 0; i < three.size(); ++i) {
    if (i + 2 < three.size() && three[i] == 0 && three[i + 1] == 0 && three[i + 2] == 1) out.push_back(0);
    out.push_back(three[i]);
  }
  return out;
}

using event = kavro::test::download_event;

// The host's log, and how its frame callback answers.
struct host_log : kavro::test::download_log {
  std::atomic<int> declined_every{0};  // the frame callback declines each n-th frame
  // Counts frames over the life of the log. Clearing the events between cases does not reset it,
  // so the rhythm of declined frames would carry on from one download to the next.
  std::atomic<int> frames_seen{0};
};

void on_event(std::uint32_t code, std::uint32_t param, std::uint32_t index, std::uintptr_t user) {
  // user was made from a host_log pointer, so it is first turned back into that type and only then
  // converted to the base. Going from the integer straight to the base would be right only if both
  // had the same address.
  kavro::test::download_log* log = reinterpret_cast<host_log*>(user);
  kavro::test::download_log::on_event(code, param, index, reinterpret_cast<std::uintptr_t>(log));
}

std::int32_t on_frame(const std::uint8_t*, std::uint32_t, std::uintptr_t user) {
  auto* log = reinterpret_cast<host_log*>(user);
  // The incremented value is this frame's own number, counted from 1. With declined_every at 2,
  // frames 1, 3 and 5 get the answer 1 and are kept, while 2, 4 and 6 get 0 and are left out.
  const int n = ++log->frames_seen;
  return log->declined_every != 0 && n % log->declined_every == 0 ? 0 : 1;
}

constexpr std::uint64_t kBaseUs = 1767607200000000ull;  // 2026-01-05 10:00:00 UTC

// One recording: frames numbered 1..N, 40 ms apart, a key frame every 25.
struct recording {
  std::vector<bytes> frames;     // as the device sends them (three-byte codes)
  std::vector<bytes> payloads;   // as the file must hold them (four-byte codes)
};

// Recordings lie one hour apart by index, and frame n is stamped (n - 1) * 40 ms after its
// recording's start, so frame 51 sits exactly 2 s in. The same payload yields both what is sent
// and what is expected, in the two start-code forms.
recording make_recording(std::size_t index, std::size_t count, std::size_t pad = 0, std::uint64_t base = kBaseUs) {
  const auto& source = testdevice::h264_frames();
  recording r;
  for (std::size_t n = 1; n <= count; ++n) {
    // The source frames are used again from the start when count exceeds their number, so numbers
    // and times have to be made anew for each frame. The source's own head is cut off for that
    // reason.
    const bytes& src = source[(n - 1) % source.size()];
    bytes payload(src.begin() + 40, src.end());
    payload.insert(payload.end(), pad, 0x5A);
    const char type = static_cast<char>(src[4]);
    const std::uint64_t t = base + index * 3600000000ull + (n - 1) * 40000ull;
    r.frames.push_back(testdevice::make_media_frame(type, static_cast<std::uint32_t>(n), t, three_byte_codes(payload)));
    r.payloads.push_back(four_byte_codes(payload));
  }
  return r;
}

// Fractions of a second are dropped, not rounded. Callers that need an end time covering the last
// frame must add a second themselves.
KavroDateTime date_time_of(std::uint64_t us) { return kavro::EpochSecondsToDateTime(static_cast<std::int64_t>(us / 1000000)); }

// Holds one test device, one logged-in connection and one download. A test fills recordings_
// before it starts a download, because the device's handler reads them while serving. It then
// calls connect, fills the parameters, starts the download and waits on log_ for the closing
// event.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    // make_recording takes an index modulo the number of source frames, so an empty source has to
    // stop the test here.
    ASSERT_FALSE(testdevice::h264_frames().empty());
  }
  // Goes from the user to the used: the download first, then the connection it runs on, then the
  // device, and the library last. The null checks let it run after a test that gave up early, and
  // some tests call it themselves to start over.
  void TearDown() override {
    if (handle_) KavroStopDownloadFile(&handle_);
    if (connection_) KavroConnectionStop(&connection_);
    if (dev_) dev_->stop();
    // The speed-up is not part of the fixture object, so a test that raised it would otherwise
    // pass it on to the tests after it.
    kavro::set_time_speedup(1);
    EXPECT_EQ(KavroRelease(), 0);
  }

  void connect(std::uint32_t secure_mode) {
    testdevice::config cfg;
    cfg.user = "admin";
    cfg.password = "pw";
    cfg.secure_mode = secure_mode;
    dev_ = std::make_unique<testdevice::device>(cfg);
    // The handler is installed before the device starts, so the first message already finds it.
    // Messages other than 131 get a plain success ack, which is enough to keep the session going.
    dev_->on_message([this](testdevice::session& s, const testdevice::message& m) {
      if (m.main == 131) serve(s, m);
      else s.reply(m, 0);
    });
    ASSERT_TRUE(dev_->start());
    KavroLoginParam p = kavro::test::private_login_param(dev_->tcp_port(), status_);
    connection_ = KavroConnectionStartV1(&p);
    ASSERT_NE(connection_, nullptr);
    // The status must arrive before a test goes on, so that its download starts on a connection
    // that is up. It is then cleared from the list so later waits do not meet it again.
    ASSERT_TRUE(status_.wait_for(101));
    status_.clear();
  }

  // The device's side of command 131: ack, then each recording the request
  // names (by its record id) from its begin on, each followed by its end marker.
  void serve(testdevice::session& s, const testdevice::message& m) {
    const bytes& b = m.payload;
    // The request head takes 24 bytes and the descriptors follow it. A shorter message is dropped
    // without an ack.
    if (b.size() < 24) return;
    // By file the form flag tells 76-byte descriptors; by time (second head
    // byte 1) the descriptor's own size word does.
    const bool long_form = b[13] == 1 || (m.reserved == 1 && b.size() >= 28 && load_le32(b.data() + 24) == 76);
    const std::size_t size = long_form ? 76 : 56;
    // The number of descriptors follows from the length of the payload, not from the count in the
    // head: 252 bytes in the long form give (252 - 24) / 76 = 3.
    const std::size_t count = (b.size() - 24) / size;
    // Read once, so that the ack sent and the branch below agree even if the test changes the
    // value in between.
    const std::uint16_t ack = ack_.load();
    s.reply(m, ack);
    if (ack != 0) {
      ++refused_;
      return;
    }
    // Only accepted requests are numbered, starting at 1. cut_ gets this number and can so tell a
    // first connection from a resumed one.
    const int request = ++requests_;
    const bool secure = s.mode() == 4;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* d = b.data() + 24 + i * size;
      // The short form is served by position in the request. The long form carries the id, which
      // matters on a resume: its first descriptor may name recording 1, and position alone would
      // send recording 0 again.
      std::uint32_t id = long_form ? load_le32(d + 28) : static_cast<std::uint32_t>(i);
      if (id == 0xFFFFFFFFu) id = 0;  // by time: the range names recording 0
      if (id >= recordings_.size()) return;
      // The begin time starts at byte 4 of the descriptor: a two-byte year, then one byte each for
      // month, day, hour, minute and second. It has whole seconds only.
      std::tm tm{};
      tm.tm_year = kavro::load_le16(d + 4) - 1900;
      tm.tm_mon = d[6] - 1;
      tm.tm_mday = d[7];
      tm.tm_hour = d[8];
      tm.tm_min = d[9];
      tm.tm_sec = d[10];
      const std::uint64_t begin_us = static_cast<std::uint64_t>(timegm(&tm)) * 1000000ull;
      const auto& frames = recordings_[id].frames;
      for (std::size_t f = 0; f < frames.size(); ++f) {
        // A begin one second into a recording skips 25 frames of 40 ms, so sending starts with
        // frame 26. Frames the host already has can therefore come twice, and the host must sort
        // them out.
        if (load_le64(frames[f].data() + 16) < begin_us) continue;
        // Asked before the frame goes out, so the frame named by the index is not sent: a cut at
        // index 61 lets 61 frames through.
        if (cut_ && cut_(request, id, f)) {
          s.close();
          return;
        }
        // A failed send ends the whole list, not just this recording.
        if (!(secure ? s.send_secure_frame(frames[f]) : s.send_frame_packs(frames[f]))) return;
      }
      bool sent;
      // The end marker has to travel the same road as the frames: an empty secure frame whose
      // inner command is 3, or a bare pack of type 3.
      if (secure) {
        testdevice::secure_frame_options o;
        o.inner_main = 3;
        sent = s.send_secure_frame(testdevice::make_media_frame('P', 0, 0, {}), o);
      } else {
        testdevice::pack end;
        end.type = 3;
        sent = s.send_packs({end});
      }
      if (!sent) return;
    }
    if (close_after_list_) s.close();
  }

  std::vector<testdevice::message> requests() const {
    std::vector<testdevice::message> out;
    for (auto& m : dev_->received())
      if (m.main == 131) out.push_back(m);
    return out;
  }

  // Items of list kind 2 for the recordings, names in `dir`.
  void by_file(KavroDownloadByFileParam& p, std::vector<KavroRecordFileItemV1>& items, std::vector<char>& names,
               const std::vector<std::string>& files) {
    // p will hold bare pointers into these two vectors. They belong to the calling test, which
    // must not resize them once p is filled.
    items.assign(files.size(), KavroRecordFileItemV1{});
    // Each name has a slot of 512 bytes. The zero fill supplies the terminator, since only the
    // characters are copied below, so a path must be shorter than 512.
    names.assign(files.size() * 512, 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto& it = items[i];
      it.size = 76;
      const auto& frames = recordings_[i].frames;
      it.begin = date_time_of(load_le64(frames.front().data() + 16));
      // The added second makes up for the dropped fraction. With 60 frames the last one is at 2.36
      // s, which is cut to 2 and raised to 3, so the range still includes it.
      it.end = date_time_of(load_le64(frames.back().data() + 16) + 1000000);
      it.record_id = static_cast<std::uint32_t>(i);
      it.disk_event_id = 7;
      std::uint64_t total = 0;
      for (auto& f : frames) total += f.size();
      // The sum counts heads as well as payloads, in the three-byte form the device sends.
      it.file_size = static_cast<std::uint32_t>(total);
      std::memcpy(names.data() + i * 512, files[i].c_str(), files[i].size());
    }
    // Clears the whole record, so a test that wants a password or a part size must set it after
    // this call.
    p = KavroDownloadByFileParam{};
    p.channel = 3;
    p.list_kind = 2;
    p.items = items.data();
    p.names = names.data();
    p.count = static_cast<std::int32_t>(files.size());
    p.event_callback = on_event;
    p.frame_callback = on_frame;
    p.user = reinterpret_cast<std::uintptr_t>(&log_);
    // A value easy to recognise, which one test looks for at byte 20 of the request head.
    p.pass_through = 0xA5A5;
  }

  std::unique_ptr<testdevice::device> dev_;
  void* connection_ = nullptr;
  void* handle_ = nullptr;
  kavro::test::status_codes status_;
  host_log log_;
  std::vector<recording> recordings_;
  // The counters and the ack are atomic because a test reads or changes them while the device's
  // handler may be at work.
  std::atomic<std::uint16_t> ack_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> refused_{0};
  // Returning true makes the device close the connection. The request number counts from 1, the
  // frame index from 0. Left empty, nothing is cut.
  std::function<bool(int request, std::uint32_t id, std::size_t frame)> cut_;
  bool close_after_list_ = false;
};

// Checks number, time and payload of each stored frame against what was sent. The numbers must run
// 1, 2, 3 without gaps, so a frame lost or stored twice around a reconnect shows up at once.
void expect_recording(const std::vector<bytes>& got, const recording& want) {
  ASSERT_EQ(got.size(), want.frames.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_GE(got[i].size(), 40u);
    EXPECT_EQ(load_le32(got[i].data() + 8), i + 1) << "frame numbers once each, in order";
    EXPECT_EQ(load_le64(got[i].data() + 16), load_le64(want.frames[i].data() + 16));
    EXPECT_EQ(bytes(got[i].begin() + 40, got[i].begin() + 40 + load_le32(got[i].data() + 12)), want.payloads[i]);
  }
}

TEST_F(Download, ThreeFilesAcrossALossInTheSecondArriveWholeAndOnce) {
  for (std::uint32_t mode : {2u, 4u}) {
    SCOPED_TRACE(mode == 4 ? "secure frames" : "packs");
    // Each mode gets a newly started library and device. On the first pass this also undoes the
    // set-up the test framework has just run, which keeps init and release in pairs.
    TearDown();
    SetUp();
    log_.events.clear();
    // The cut below applies to request 1 only. If the count carried over from the first mode, the
    // second mode would never lose its connection.
    requests_ = 0;
    recordings_ = {make_recording(0, 60), make_recording(1, 80), make_recording(2, 40)};
    // The first connection drops at frame 62 of the second recording: ten
    // frames past its third key frame.
    cut_ = [](int request, std::uint32_t id, std::size_t frame) { return request == 1 && id == 1 && frame == 61; };
    connect(mode);
    kavro::test::scratch_dir dir;
    const std::vector<std::string> files = {(dir / "one.rec").string(), (dir / "two.rec").string(),
                                            (dir / "three.rec").string()};
    KavroDownloadByFileParam p;
    std::vector<KavroRecordFileItemV1> items;
    std::vector<char> names;
    by_file(p, items, names, files);
    handle_ = KavroStartDownloadByFile(connection_, &p);
    ASSERT_NE(handle_, nullptr);
    ASSERT_TRUE(log_.wait(290));
    // Each file reports 291 with its own index, and 290 closes the whole list once. The lost
    // connection adds no event of its own.
    EXPECT_EQ(log_.without_percent(), (std::vector<event>{{291, 0, 0}, {291, 0, 1}, {291, 0, 2}, {290, 0, 0}}));
    // 295 with 1 is each file's first event.
    for (std::uint32_t i = 0; i < 3; ++i) {
      const auto all = log_.all();
      const auto first = std::find_if(all.begin(), all.end(), [&](const event& e) { return e.index == i; });
      ASSERT_NE(first, all.end());
      EXPECT_EQ(*first, (event{295, 1, i}));
    }
    // Percents of a file never fall and reach 100 once, the loss and the
    // frames the resumed stream repeats notwithstanding.
    std::vector<std::uint32_t> last(3, 0), hundreds(3, 0);
    for (auto& e : log_.all()) {
      if (e.code != 295) continue;
      EXPECT_LE(e.param, 100u);
      // Equal values may repeat, but a fall would mean that progress was counted again from the
      // resume point.
      EXPECT_GE(e.param, last[e.index]);
      last[e.index] = e.param;
      hundreds[e.index] += e.param == 100;
    }
    EXPECT_EQ(hundreds, (std::vector<std::uint32_t>{1, 1, 1}));

    const auto reqs = requests();
    // One request for the start and one for the resume. The finished first file must not be asked
    // for again.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].payload.size(), 24u + 3 * 76);
    EXPECT_EQ(load_le32(reqs[0].payload.data() + 8), 3u);
    EXPECT_EQ(reqs[0].payload[13], 1) << "descriptor form flag of list kind 2";
    EXPECT_EQ(load_le32(reqs[0].payload.data() + 20), 0xA5A5u);
    // The second asks for files two and three, the second from one second
    // before its last key frame written (frame 51, 2 s into the recording).
    ASSERT_EQ(reqs[1].payload.size(), 24u + 2 * 76);
    const std::uint8_t* d = reqs[1].payload.data() + 24;
    // by_file numbers the records from 0, so id 1 is the second file.
    EXPECT_EQ(load_le32(d + 28), 1u);
    // The second recording starts at 11:00:00 and frame 51 is at 11:00:02, so the request must say
    // 11:00:01.
    const KavroDateTime want = date_time_of(kBaseUs + 3600000000ull + 2000000 - 1000000);
    // Seven bytes cover year to second. The record's last field is left out of the comparison.
    EXPECT_EQ(std::memcmp(d + 4, &want, 7), 0);

    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(files[i]);
      // The device sent frames 26 to 61 of the second recording twice, yet the file may hold each
      // of them once.
      expect_recording(read_frames(files[i]), recordings_[i]);
    }
  }
}

TEST_F(Download, AnAviOfRealH264PassesFfprobe) {
  if (!kavro::test::have_tool("ffprobe") || !kavro::test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg needed";
  recordings_ = {make_recording(0, 100)};
  connect(2);
  kavro::test::scratch_dir dir;
  const std::string file = (dir / "cam.avi").string();
  KavroDownloadByFileParam p;
  std::vector<KavroRecordFileItemV1> items;
  std::vector<char> names;
  by_file(p, items, names, {file});
  handle_ = KavroStartDownloadByFile(connection_, &p);
  ASSERT_NE(handle_, nullptr);
  ASSERT_TRUE(log_.wait(290));
  // The stop joins the worker, so nothing can still be writing to the file when the tools open it.
  // It also nulls the handle, which keeps TearDown from stopping it a second time.
  KavroStopDownloadFile(&handle_);
  EXPECT_EQ(handle_, nullptr);
  const std::string count = kavro::test::command_output(
      "ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 '" + file +
      "'");
  // ffprobe prints the bare count in this format, so atoi can read it. One packet is expected for
  // each of the 100 frames.
  EXPECT_EQ(std::atoi(count.c_str()), 100);
  EXPECT_EQ(kavro::test::decode_errors(file), "");
}

TEST_F(Download, ADeviceRefusalPostsItsEventAndEndsTheDownload) {
  struct Case {
    std::uint16_t ack;
    std::uint32_t code;
  };
  // Each ack that ends a download is paired with the event it must cause. 407 and 50 share event
  // 310.
  const Case cases[] = {{325, 307}, {322, 306}, {68, 308}, {407, 310}, {50, 310}, {360, 311}};
  recordings_ = {make_recording(0, 10), make_recording(1, 10)};
  connect(2);
  kavro::test::scratch_dir dir;
  // The cases run on one connection, so a refusal may end the download but must leave the
  // connection fit for the next start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ack);
    log_.events.clear();
    ack_ = c.ack;
    KavroDownloadByFileParam p;
    std::vector<KavroRecordFileItemV1> items;
    std::vector<char> names;
    by_file(p, items, names, {(dir / "a.rec").string(), (dir / "b.rec").string()});
    handle_ = KavroStartDownloadByFile(connection_, &p);
    ASSERT_NE(handle_, nullptr);
    ASSERT_TRUE(log_.wait(c.code));
    // The worker has ended by itself; the stop joins it all the same.
    KavroStopDownloadFile(&handle_);
    // Compared after the stop, when no more events can come. Two files were asked for, yet a
    // single event with index 0 is expected, with no 295, 291 or 290 beside it.
    EXPECT_EQ(log_.all(), (std::vector<event>{{c.code, 0, 0}}));
  }
}

TEST_F(Download, AnOtherRefusalIsAskedAgain) {
  kavro::set_time_speedup(10);
  recordings_ = {make_recording(0, 10)};
  // This value is not among the acks that end a download. It is set before connecting, so the very
  // first request already meets it.
  ack_ = 12;
  connect(2);
  kavro::test::scratch_dir dir;
  KavroDownloadByFileParam p;
  std::vector<KavroRecordFileItemV1> items;
  std::vector<char> names;
  by_file(p, items, names, {(dir / "a.rec").string()});
  handle_ = KavroStartDownloadByFile(connection_, &p);
  ASSERT_NE(handle_, nullptr);
  // Gives up after 400 naps of 20 ms, about 8 s. Accepted requests stay at 0 while the ack is 12,
  // so the loop in effect waits for three refusals.
  for (int i = 0; i < 400 && requests_.load() + refused_.load() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(refused_.load(), 3) << "about once a second, here ten times faster";
  // From here on the next repeat is accepted, and the same download must finish without being
  // started again.
  ack_ = 0;
  ASSERT_TRUE(log_.wait(290));
  expect_recording(read_frames((dir / "a.rec").string()), recordings_[0]);
}

TEST_F(Download, FileFailuresAndSpentAttemptsEndWith294) {
  kavro::set_time_speedup(10);
  struct Case {
    const char* name;
    bool drop_every_connection;
    const char* why;
  };
  // The first two cases fail on the host's side, the third on the device's, yet all must end in
  // the same event.
  const Case cases[] = {{"recording", false, "a name without an extension"},
                        {"no/such/folder/a.rec", false, "a file that cannot be opened"},
                        {"a.rec", true, "the device drops every connection"}};
  recordings_ = {make_recording(0, 30)};
  connect(2);
  kavro::test::scratch_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    log_.events.clear();
    requests_ = 0;
    // The lambda refers to this pass's case, so it is replaced on each pass and removed after the
    // loop, before the case goes out of scope.
    cut_ = [&](int, std::uint32_t, std::size_t frame) { return c.drop_every_connection && frame == 5; };
    KavroDownloadByFileParam p;
    std::vector<KavroRecordFileItemV1> items;
    std::vector<char> names;
    by_file(p, items, names, {(dir / c.name).string()});
    handle_ = KavroStartDownloadByFile(connection_, &p);
    ASSERT_NE(handle_, nullptr);
    ASSERT_TRUE(log_.wait(294));
    KavroStopDownloadFile(&handle_);
    // No 291 may appear, because the file was not completed.
    EXPECT_EQ(log_.without_percent(), (std::vector<event>{{294, 0, 0}}));
    if (c.drop_every_connection) {
      // The first request counts as one of the six, so five repeats follow it.
      EXPECT_EQ(requests_.load(), 6) << "six attempts";
      // What arrived before the losses is kept, each frame once.
      const auto got = read_frames((dir / c.name).string());
      // Each attempt is cut at index 5 and delivers frames 1 to 5 again. Five stored frames mean
      // that the repeats were dropped.
      ASSERT_EQ(got.size(), 5u);
    }
  }
  cut_ = nullptr;
}

TEST_F(Download, ASplitStartsANamedPartAtTheFirstKeyFramePastTheLimit) {
  for (const auto& c : kavro::test::kSplitCases) {
    SCOPED_TRACE(c.key_every);
    TearDown();
    SetUp();
    log_.events.clear();
    // payloads stays empty because the split check below works from the frames as sent.
    recordings_ = {recording{kavro::test::padded_frames(c.frames, c.pad, c.key_every, kBaseUs), {}}};
    connect(2);
    kavro::test::scratch_dir dir;
    const std::string file = (dir / "cam.rec").string();
    KavroDownloadByFileParam p;
    std::vector<KavroRecordFileItemV1> items;
    std::vector<char> names;
    by_file(p, items, names, {file});
    // The smallest whole limit, so that a split is reached with little data.
    p.max_part_mib = 1;
    handle_ = KavroStartDownloadByFile(connection_, &p);
    ASSERT_NE(handle_, nullptr);
    ASSERT_TRUE(log_.wait(290));
    KavroStopDownloadFile(&handle_);
    kavro::test::expect_split_parts(dir.path(), file, recordings_[0].frames, c.key_every, c.same_second);
    int opens = 0;
    // The comparison adds 0 or 1 per event. A count above 1 would mean that later parts announce
    // themselves as new files.
    for (auto& e : log_.all()) opens += e.code == 295 && e.param == 1;
    EXPECT_EQ(opens, 1) << "295 with 1 for the first part only";
  }
}

TEST_F(Download, APasswordProtectsThePrivateFile) {
  recordings_ = {make_recording(0, 30)};
  connect(2);
  kavro::test::scratch_dir dir;
  const std::string file = (dir / "secret.rec").string();
  KavroDownloadByFileParam p;
  std::vector<KavroRecordFileItemV1> items;
  std::vector<char> names;
  by_file(p, items, names, {file});
  p.password = "s3cret";
  handle_ = KavroStartDownloadByFile(connection_, &p);
  ASSERT_NE(handle_, nullptr);
  ASSERT_TRUE(log_.wait(290));
  int r = 0;
  // Without the password the reader must give no frames and say why through r. The second read
  // then shows that the data itself is complete.
  EXPECT_TRUE(read_frames(file, nullptr, &r).empty());
  EXPECT_EQ(r, kavro::kRecordPasswordError);
  expect_recording(read_frames(file, "s3cret"), recordings_[0]);
}

TEST_F(Download, ByTimeAsksForTheRangeAndEndsAfterItsSegments) {
  recordings_ = {make_recording(0, 50)};
  connect(4);
  kavro::test::scratch_dir dir;
  KavroDownloadByTimeParam p{};
  p.channel = 1;
  p.record_type = 9;
  p.begin = date_time_of(kBaseUs);
  // The range covers 10 s but the recording lasts only 2 s, so the download has to end on the
  // device's end marker and not on reaching this time.
  p.end = date_time_of(kBaseUs + 10000000);
  const std::string file = (dir / "range.rec").string();
  // The zeroed record supplies the terminator after the copied characters.
  std::memcpy(p.file_name, file.c_str(), file.size());
  // One segment means that a single end marker completes the download.
  p.segment_count = 1;
  // No frame callback is set here, and all 50 frames must be kept all the same.
  p.event_callback = on_event;
  p.user = reinterpret_cast<std::uintptr_t>(&log_);
  p.record_type_ex[0] = 5;
  handle_ = KavroStartDownloadByTime(connection_, &p);
  ASSERT_NE(handle_, nullptr);
  ASSERT_TRUE(log_.wait(290));
  // Unlike a download by file, this one posts no 291 before the closing 290.
  EXPECT_EQ(log_.without_percent(), (std::vector<event>{{290, 0, 0}}));
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].reserved, 1) << "second head byte marks a download by time";
  const std::uint8_t* d = reqs[0].payload.data() + 24;
  EXPECT_EQ(load_le32(d + 20), 9u);
  // No single record is named. The device's side reads this value as recording 0.
  EXPECT_EQ(load_le32(d + 28), 0xFFFFFFFFu) << "record id";
  EXPECT_EQ(load_le32(d + 48), 5u) << "record_type_ex";
  expect_recording(read_frames(file), recordings_[0]);
}

TEST_F(Download, AMidnightInTheRecordingStaysInOneFile) {
  // Six seconds before 2026-01-06 00:00:00 UTC to six after: the record file
  // looks at the day every fifth key frame, once a second here.
  recordings_ = {make_recording(0, 300, 0, 1767657594000000ull)};
  connect(2);
  kavro::test::scratch_dir dir;
  const std::string file = (dir / "night.rec").string();
  KavroDownloadByFileParam p;
  std::vector<KavroRecordFileItemV1> items;
  std::vector<char> names;
  by_file(p, items, names, {file});
  handle_ = KavroStartDownloadByFile(connection_, &p);
  ASSERT_NE(handle_, nullptr);
  ASSERT_TRUE(log_.wait(290));
  // Midnight falls on frame 151 of 300. A file divided there would not hold all the frames checked
  // below.
  EXPECT_EQ(log_.without_percent(), (std::vector<event>{{291, 0, 0}, {290, 0, 0}}));
  expect_recording(read_frames(file), recordings_[0]);
}

TEST_F(Download, TheHostsFrameCallbackCanKeepFramesOut) {
  recordings_ = {make_recording(0, 20)};
  connect(2);
  kavro::test::scratch_dir dir;
  const std::string file = (dir / "kept.rec").string();
  KavroDownloadByFileParam p;
  std::vector<KavroRecordFileItemV1> items;
  std::vector<char> names;
  by_file(p, items, names, {file});
  // Set before the start, so the count begins with the first frame.
  log_.declined_every = 2;
  handle_ = KavroStartDownloadByFile(connection_, &p);
  ASSERT_NE(handle_, nullptr);
  ASSERT_TRUE(log_.wait(290));
  const auto got = read_frames(file);
  ASSERT_EQ(got.size(), 10u);
  // The even numbers are gone and the rest keep the numbers the device gave them: 1, 3, 5 up to
  // 19.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(load_le32(got[i].data() + 8), 2 * i + 1);
}

// The test device's own command-131 service with recordings made by ffmpeg:
// an MP4 and an AVI of one list, over packs and over secure frames.
TEST(DownloadRealMedia, Mp4AndAviPassFfprobeOnBothFrameRoads) {
  if (!kavro::test::have_tool("ffprobe") || !kavro::test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg needed";
  std::vector<testdevice::recording> recs;
  for (std::uint32_t i = 0; i < 2; ++i) {
    testdevice::recording_options o;
    o.seconds = 6;
    // The ids start at 5, so they differ from the places in the list, and serving by place instead
    // of id would not work.
    o.record_id = 5 + i;
    o.first_time_us += i * 3600000000ull;
    // The second recording, which goes into the AVI, comes with three-byte start codes and the
    // first, for the MP4, without them.
    o.three_byte_codes = i == 1;
    recs.push_back(testdevice::make_recording(o));
    ASSERT_FALSE(recs.back().frames.empty()) << "ffmpeg failed";
  }
  for (std::uint32_t mode : {2u, 4u}) {
    SCOPED_TRACE(mode == 4 ? "secure frames" : "packs");
    ASSERT_EQ(KavroInit(), 1);
    {
      testdevice::download_service service({.recordings = recs});
      testdevice::config cfg;
      cfg.password = "pw";
      cfg.secure_mode = mode;
      testdevice::device dev(cfg);
      dev.on_message([&](testdevice::session& s, const testdevice::message& m) {
        // serve returns false for messages it does not handle, and those get the plain success
        // ack.
        if (!service.serve(s, m)) s.reply(m, 0);
      });
      ASSERT_TRUE(dev.start());
      kavro::test::status_codes status;
      KavroLoginParam lp = kavro::test::private_login_param(dev.tcp_port(), status);
      void* connection = KavroConnectionStartV1(&lp);
      ASSERT_NE(connection, nullptr);
      ASSERT_TRUE(status.wait_for(101));

      kavro::test::scratch_dir dir;
      const std::vector<std::string> files = {(dir / "cam.mp4").string(), (dir / "cam.avi").string()};
      std::vector<KavroRecordFileItemV1> items(2);
      std::vector<char> names(2 * 512, 0);
      for (std::size_t i = 0; i < 2; ++i) {
        items[i].size = 76;
        items[i].begin = date_time_of(recs[i].first_time_us());
        items[i].end = date_time_of(recs[i].last_time_us() + 1000000);
        items[i].record_id = recs[i].record_id;
        items[i].file_size = static_cast<std::uint32_t>(recs[i].bytes);
        std::memcpy(names.data() + i * 512, files[i].c_str(), files[i].size());
      }
      // Lives in the same block as the download, which is stopped before the block ends, so the
      // callback never meets a dead log.
      host_log log;
      KavroDownloadByFileParam p{};
      p.list_kind = 2;
      p.items = items.data();
      p.names = names.data();
      p.count = 2;
      p.event_callback = on_event;
      p.user = reinterpret_cast<std::uintptr_t>(&log);
      void* handle = KavroStartDownloadByFile(connection, &p);
      ASSERT_NE(handle, nullptr);
      ASSERT_TRUE(log.wait(290));
      KavroStopDownloadFile(&handle);
      EXPECT_EQ(log.without_percent(), (std::vector<event>{{291, 0, 0}, {291, 0, 1}, {290, 0, 0}}));
      for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(files[i]);
        const std::string count = kavro::test::command_output(
            "ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 '" +
            files[i] + "'");
        EXPECT_EQ(std::atoi(count.c_str()), static_cast<int>(recs[i].video_frames));
        const std::string duration = kavro::test::command_output(
            "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + files[i] + "'");
        // The frame count alone would not show wrong time stamps; the duration does. The 0.2 s
        // leave room for how a container counts its last frame.
        EXPECT_NEAR(std::atof(duration.c_str()), 6.0, 0.2);
        EXPECT_EQ(kavro::test::decode_errors(files[i]), "");
      }
      // The connection goes before the device, and both go before the block closes, so that the
      // release below finds nothing in use.
      KavroConnectionStop(&connection);
      dev.stop();
    }
    EXPECT_EQ(KavroRelease(), 0);
  }
}

TEST(DownloadExports, RecordsThatNameNothingAreRefused) {
  ASSERT_EQ(KavroInit(), 1);
  {
    // A connection that was never started is enough, since the refusals must not depend on a
    // login. The block ends its life before the library is released.
    kavro::device_connection connection;
    KavroRecordFileItemV1 item{};
    char name[512] = "a.rec";
    struct Case {
      std::int32_t count;
      std::uint32_t kind;
      bool items, names;
      const char* why;
    };
    // Each case spoils one field and leaves the others valid, so a null result can be put down to
    // that field alone.
    const Case cases[] = {{0, 2, true, true, "count 0"},
                          {-1, 2, true, true, "negative count"},
                          {1, 4, true, true, "list kind 4"},
                          {1, 0, true, true, "list kind 0"},
                          {1, 2, false, true, "no items"},
                          {1, 2, true, false, "no names"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.why);
      KavroDownloadByFileParam p{};
      p.count = c.count;
      p.list_kind = c.kind;
      p.items = c.items ? &item : nullptr;
      p.names = c.names ? name : nullptr;
      EXPECT_EQ(KavroStartDownloadByFile(&connection, &p), nullptr);
    }
    KavroDownloadByFileParam p{};
    EXPECT_EQ(KavroStartDownloadByFile(nullptr, &p), nullptr);
    EXPECT_EQ(KavroStartDownloadByFile(&connection, nullptr), nullptr);
    EXPECT_EQ(KavroStartDownloadByTime(&connection, nullptr), nullptr);
    // Both a null address and the address of a null handle must be accepted without effect.
    KavroStopDownloadFile(nullptr);
    void* none = nullptr;
    KavroStopDownloadFile(&none);
    // A download on a connection that never logs in waits; its stop ends it.
    KavroDownloadByTimeParam t{};
    std::strcpy(t.file_name, "never.rec");
    void* waiting = KavroStartDownloadByTime(&connection, &t);
    ASSERT_NE(waiting, nullptr);
    // Measures the stop alone. The bound of one second means that the waiting worker has to be
    // woken and not left to sleep out a longer pause.
    const auto before = std::chrono::steady_clock::now();
    KavroStopDownloadFile(&waiting);
    EXPECT_EQ(waiting, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  }
  EXPECT_EQ(KavroRelease(), 0);
}

}  // namespace
