// Channel thumbnails, timing, asynchronous capture and get picture through the
// exports against the test device; every job's stop; and pictures that do not
// reach the disk whole.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "features/get_picture.h"
#include "features/picture_codec.h"
#include "picture_jobs_fixture.h"

namespace {

using namespace picture_test;
namespace fs = std::filesystem;

// Makes n zeroed records, then gives each its declared size and, in the first data byte, its own
// index. That index is cut to one byte, so records stay distinguishable up to 256 of them.
std::vector<KavroChannelThumbnailItem> channel_items(std::size_t n) {
  std::vector<KavroChannelThumbnailItem> items(n);
  for (std::size_t i = 0; i < n; ++i) {
    items[i].size = sizeof(KavroChannelThumbnailItem);
    items[i].data[0] = static_cast<std::uint8_t>(i);
  }
  return items;
}

// The record holds bare pointers to the items, the folder's characters and the collector, so the
// caller keeps those three alive until the job is stopped; a temporary string as `folder` would
// leave a dangling pointer. `items` is untyped so that a test can pass a raw buffer whose records
// are shorter or longer than the struct.
KavroChannelThumbnailParam channel_param(const void* items, int count, const std::string& folder, collector& c) {
  KavroChannelThumbnailParam p{};
  p.items = static_cast<const KavroChannelThumbnailItem*>(items);
  p.count = count;
  p.callback = collector::on_channel_thumbnail;
  p.user = reinterpret_cast<std::uintptr_t>(&c);
  p.folder = folder.c_str();
  return p;
}

// `ext` includes its dot, as `extension()` returns it. The empty check is needed because
// `find_first_not_of` also gives npos for an empty stem, which would otherwise pass as a number.
bool is_number_name(const fs::path& p, const char* ext) {
  const std::string stem = p.stem().string();
  return p.extension() == ext && !stem.empty() && stem.find_first_not_of("0123456789") == std::string::npos;
}

// ---------------------------------------------------------------------------
// Channel thumbnails
// ---------------------------------------------------------------------------

using ChannelThumbnails = PictureJobs;

// Follows a whole job in one pass: the device sends seven infos, six of them followed by a
// picture, then the end pack. The collector must show the seven results in sending order and then
// the null call, and every reported path must lead to exactly the bytes that were sent.
TEST_F(ChannelThumbnails, InfosAndPicturesAreReportedInOrderAndFilesHoldTheDevicesBytes) {
  const bytes& jpg = real_picture("jpg");
  const bytes& png = real_picture("png");
  ASSERT_FALSE(jpg.empty());
  ASSERT_FALSE(png.empty());
  connect([&](testdevice::session& s, const testdevice::message& m, int) {
    s.reply(m, 0);
    // A pack 5 carries one info. The first argument of `channel_info` says whether a picture
    // follows, so this one stands alone while the later ones are each followed by `send_picture`.
    testdevice::send_control_pack(s, 5, testdevice::channel_info(false, false));
    testdevice::send_control_pack(s, 5, testdevice::channel_info(true, false));
    testdevice::send_picture(s, jpg);
    testdevice::send_control_pack(s, 5, testdevice::channel_info(true, true));
    testdevice::send_picture(s, png);
    // Back to back, most likely in one millisecond: each still gets its file.
    for (int i = 0; i < 4; ++i) {
      testdevice::send_control_pack(s, 5, testdevice::channel_info(true, false));
      testdevice::send_picture(s, jpg);
    }
    testdevice::send_control_pack(s, 3);
  });
  kavro::test::scratch_dir dir;
  const std::string folder = (dir / "ch").string();
  collector c;
  // Seven items to match the seven infos: one without a picture, one JPEG, one PNG and the four
  // sent in the loop.
  const auto items = channel_items(7);
  const auto p = channel_param(items.data(), 7, folder, c);
  void* job = KavroStartGetChannelThumbnails(connection_, &p);
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(c.wait_done());
  KavroStopGetChannelThumbnails(&job);
  EXPECT_EQ(job, nullptr);

  // Seven infos plus the closing null call make eight. An ASSERT, since the loop below indexes the
  // results.
  ASSERT_EQ(c.results.size(), 8u);
  // Expected status by position: 3 for an info without a picture, 5 for a stored JPEG, 6 for a
  // stored PNG. The value also selects the extension and the bytes checked below.
  const std::uint32_t want[] = {3, 5, 6, 5, 5, 5, 5};
  std::set<std::string> paths;
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.results[i].status, want[i]);
    if (want[i] == 3) {
      EXPECT_TRUE(c.results[i].path.empty());
      EXPECT_EQ(c.results[i].info, testdevice::channel_info(false, false)) << "the info as received";
      continue;
    }
    const fs::path path = c.results[i].path;
    EXPECT_EQ(path.parent_path(), fs::path(folder));
    EXPECT_TRUE(is_number_name(path, want[i] == 6 ? ".png" : ".jpg")) << path;
    EXPECT_EQ(kavro::test::read_whole_file(path.string()), want[i] == 6 ? png : jpg);
    // The set folds equal paths together, so two pictures reported under one name would leave
    // fewer than six entries.
    paths.insert(path.string());
  }
  EXPECT_EQ(paths.size(), 6u) << "six pictures, six files";
  EXPECT_TRUE(c.results[7].null);
  // A single 812 request shows that the job was settled in its first pass, without asking again.
  EXPECT_EQ(requests(812).size(), 1u);
}

// Calls the naming helper directly, because a clash of milliseconds cannot be forced through a
// real job. Both counters start at 1234: the first call takes 1234.jpg, the second is offered
// 1234, finds it taken, asks its generator again and gets 1235.
TEST(ChannelThumbnailNames, ATakenNumberGivesWayToTheNextOne) {
  kavro::test::scratch_dir dir;
  const bytes a(100, 1), b(200, 2);
  // Two pictures of the same millisecond.
  std::int64_t first = 1234, second = 1234;
  const std::string pa = kavro::write_numbered_picture(dir.path().string(), [&] { return first++; }, ".jpg", a);
  const std::string pb = kavro::write_numbered_picture(dir.path().string(), [&] { return second++; }, ".jpg", b);
  EXPECT_EQ(pa, (dir / "1234.jpg").string());
  EXPECT_EQ(pb, (dir / "1235.jpg").string());
  // Reading the first file after the second write shows that the clash did not overwrite it. The
  // two contents differ in both length and value, so a mix-up cannot go unnoticed.
  EXPECT_EQ(kavro::test::read_whole_file(pa), a);
  EXPECT_EQ(kavro::test::read_whole_file(pb), b);
}

// The declared size of a record is also the distance to the next one, while the request carries 56
// bytes per item. With 40, bytes 4 to 39 are copied and 40 to 55 are zero; with 56 the record fits
// exactly; with 80, bytes 4 to 55 are copied and the last 24 are dropped.
TEST_F(ChannelThumbnails, AnEndFirstGivesOnlyTheNullCallAndItemsKeepTheirDeclaredSize) {
  connect([](testdevice::session& s, const testdevice::message& m, int) {
    s.reply(m, 0);
    testdevice::send_control_pack(s, 3);
  });
  kavro::test::scratch_dir dir;
  const std::string folder = dir.path().string();  // the record points at it
  int job_no = 0;
  for (std::uint32_t stride : {40u, 56u, 80u}) {
    SCOPED_TRACE(stride);
    bytes caller(2 * stride);
    // At most 160 bytes are filled, so the values run from 1 to 160 without wrapping. None is
    // zero, which tells copied data from padding, and the two records differ, so reading the
    // second at a wrong distance shows.
    for (std::size_t i = 0; i < caller.size(); ++i) caller[i] = static_cast<std::uint8_t>(i + 1);
    // The sizes go in after the fill because they overwrite the first four bytes of each record.
    kavro::store_le32(caller.data(), stride);
    kavro::store_le32(caller.data() + stride, stride);
    collector c;
    const auto p = channel_param(caller.data(), 2, folder, c);
    void* job = KavroStartGetChannelThumbnails(connection_, &p);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(c.wait_done());
    KavroStopGetChannelThumbnails(&job);
    ASSERT_EQ(c.results.size(), 1u);
    EXPECT_TRUE(c.results[0].null);
    // The device keeps requests from earlier rounds, so the expected count is a running one (1, 2,
    // 3) and the newest request is the last.
    const auto reqs = requests(812);
    ASSERT_EQ(reqs.size(), static_cast<std::size_t>(++job_no)) << "the end settles the job: no second pass";
    const bytes& body = reqs.back().payload;
    ASSERT_EQ(body.size(), 2u * 56);
    for (std::size_t i = 0; i < 2; ++i) {
      const std::uint8_t* item = body.data() + i * 56;
      EXPECT_EQ(kavro::load_le32(item), stride) << "the declared size stays";
      const std::size_t kept = std::min<std::size_t>(stride, 56);
      EXPECT_EQ(bytes(item + 4, item + kept), bytes(caller.begin() + i * stride + 4, caller.begin() + i * stride + kept));
      // For 56 and 80 nothing is padded, and this compares two empty ranges; for 40 it checks 16
      // zero bytes.
      EXPECT_EQ(bytes(item + kept, item + 56), bytes(56 - kept, 0));
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---------------------------------------------------------------------------
// Timing
// ---------------------------------------------------------------------------

using Timing = PictureJobs;

// One handler is installed for the whole test and looks up the current case on every request. All
// three outcomes must produce exactly one callback: the answer itself when the device accepts, a
// null when it refuses or drops the connection.
TEST_F(Timing, AnAnswerReachesTheCallbackOnceAndAFailureGivesOneNull) {
  struct Case {
    std::uint16_t ack;
    bool drop;
    bool answered;
    const char* why;
  };
  const Case cases[] = {{0, false, true, "answered"}, {1, false, false, "refused"}, {0, true, false, "dropped"}};
  std::atomic<const Case*> current{nullptr};
  connect([&](testdevice::session& s, const testdevice::message& m, int) {
    const Case* c = current.load();
    if (c->drop) {
      s.close();
      return;
    }
    // The leading 12 counts the whole answer: 4 length bytes, 6 characters and 2 zeros.
    // `on_timing` copies as many bytes as this field says, so it must not exceed the real size.
    bytes answer = {12, 0, 0, 0, 't', 'i', 'm', 'e', 'd', '!', 0, 0};
    s.reply(m, c->ack, c->ack == 0 ? answer : bytes{});
  });
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    // Set before the job starts, since the handler reads it as soon as the request arrives.
    current = &k;
    const std::size_t before = requests(721).size();
    // The length field counts itself: 4 bytes of length and 6 of data make 10. The device must
    // receive the block unchanged.
    const bytes block = {10, 0, 0, 0, 1, 2, 3, 4, 5, 6};
    collector c;
    KavroTimingParam p{};
    p.callback = collector::on_timing;
    p.user = reinterpret_cast<std::uintptr_t>(&c);
    p.request = block.data();
    void* job = KavroStartTiming(connection_, &p);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(c.wait_done());
    KavroStopTiming(&job);
    ASSERT_EQ(c.answer_null.size(), 1u) << "one call, and none after the stop";
    EXPECT_EQ(!c.answer_null[0], k.answered);
    if (k.answered) {
      EXPECT_EQ(c.answers[0], (bytes{12, 0, 0, 0, 't', 'i', 'm', 'e', 'd', '!', 0, 0}));
    }
    const auto reqs = requests(721);
    // Compared with the count taken before this case, because the requests of earlier cases stay
    // recorded. Neither the refusal nor the dropped connection may lead to a second request.
    ASSERT_EQ(reqs.size(), before + 1) << "one attempt";
    EXPECT_EQ(reqs.back().payload, block);
  }
  // Blocks whose length field cannot be right are refused before any traffic.
  for (std::int32_t length : {-1, 0, 3, 0x1000001}) {
    SCOPED_TRACE(length);
    bytes block(8, 0);
    // The four values are a negative length, zero, one too small to hold the 4-byte field itself,
    // and 16 MiB plus one. The buffer really has 8 bytes, so the refusal has to come from the
    // field alone, before the block is read to its claimed end.
    kavro::store_le32(block.data(), static_cast<std::uint32_t>(length));
    KavroTimingParam p{};
    p.request = block.data();
    EXPECT_EQ(KavroStartTiming(connection_, &p), nullptr);
  }
}

// ---------------------------------------------------------------------------
// Asynchronous capture
// ---------------------------------------------------------------------------

using AsyncCapture = PictureJobs;

// Varies the announced length and the bytes really sent. A file may appear only when the announced
// length is acceptable and that many bytes arrive; the other four cases must leave nothing at the
// path.
TEST_F(AsyncCapture, OnlyAWholePictureOfAnAcceptableLengthMakesAFile) {
  const bytes& jpg = real_picture("jpg");
  ASSERT_FALSE(jpg.empty());
  struct Case {
    std::int32_t announced;
    std::size_t sent;  // picture bytes sent before the device closes
    bool file;
    const char* why;
  };
  const Case cases[] = {{static_cast<std::int32_t>(jpg.size()), jpg.size(), true, "whole"},
                        {0, 0, false, "length 0"},
                        {-5, 0, false, "negative"},
                        {0x1000001, 0, false, "above 16 MiB"},
                        {static_cast<std::int32_t>(jpg.size()), jpg.size() / 2, false, "cut short"}};
  std::atomic<const Case*> current{nullptr};
  connect([&](testdevice::session& s, const testdevice::message& m, int) {
    const Case* c = current.load();
    testdevice::send_capture_answer(s, m, c->announced, std::span<const std::uint8_t>(jpg).first(c->sent));
    // Closes in every case but the whole one. For the half picture the close is what shows the
    // receiver that the rest will not come.
    if (c->sent < jpg.size()) s.close();
  });
  kavro::test::scratch_dir dir;
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    current = &k;
    KavroCaptureParam p{};
    p.channel = 5;
    // Two distinct patterns, so that the body check below would notice the words being swapped or
    // lost.
    p.carried[0] = 0x11223344;
    p.carried[1] = 0x55667788;
    const std::string path = (dir / ("cap" + std::to_string(n++) + ".jpg")).string();
    // Copies the characters without their terminator; the zeroed record supplies it, provided the
    // path is shorter than the field.
    std::memcpy(p.path, path.c_str(), path.size());
    void* job = KavroAsyncCapture(connection_, &p);
    ASSERT_NE(job, nullptr);
    // `n` was already raised while the file name was built, so it equals the number of captures
    // started: 1 for cap0.jpg.
    const std::size_t want = static_cast<std::size_t>(n);
    ASSERT_TRUE(eventually([&] { return requests(306).size() == want; }));
    // Without a callback the end is not observable; a whole picture is waited
    // for on disk, the others end alike whether the stop cuts in or not. The
    // stop waits for the worker, so the file is settled once it returns.
    if (k.file) {
      ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        // While the file is missing, `file_size` sets the error code and returns the largest
        // value, so the comparison fails and the polling goes on. Comparing sizes also waits out a
        // file that exists but is still being written.
        return fs::file_size(path, ec) == jpg.size();
      }));
    }
    KavroStopCapture(&job);
    EXPECT_EQ(job, nullptr);
    EXPECT_EQ(fs::exists(path), k.file);
    if (k.file) {
      EXPECT_EQ(kavro::test::read_whole_file(path), jpg);
    }
    const bytes body = requests(306).back().payload;
    // Five little-endian 32-bit words: the body's own length, the login value, the channel and the
    // two carried words.
    ASSERT_EQ(body.size(), 20u);
    EXPECT_EQ(kavro::load_le32(body.data()), 20u);
    EXPECT_EQ(kavro::load_le32(body.data() + 4), dev_->settings().login_value);
    EXPECT_EQ(kavro::load_le32(body.data() + 8), 5u);
    EXPECT_EQ(kavro::load_le32(body.data() + 12), 0x11223344u);
    EXPECT_EQ(kavro::load_le32(body.data() + 16), 0x55667788u);
  }
  KavroCaptureParam empty{};
  EXPECT_EQ(KavroAsyncCapture(connection_, &empty), nullptr) << "no path";
}

// ---------------------------------------------------------------------------
// Get picture
// ---------------------------------------------------------------------------

using GetPicture = PictureJobs;

// `block` must begin with its own length and, like the collector, outlive the job, since the
// record merely points at both.
KavroGetPictureParam picture_param(const bytes& block, collector& c) {
  KavroGetPictureParam p{};
  p.request = block.data();
  p.picture_callback = collector::on_picture;
  p.status_callback = collector::on_code;
  p.user = reinterpret_cast<std::uintptr_t>(&c);
  return p;
}

// Runs two jobs that differ in their end pack alone: pack 2 must yield code 301 and pack 3 code
// 309, each followed by the final 300. Pictures received before the end must have reached the
// callback with their codec, time and bytes.
TEST_F(GetPicture, PicturesGoToTheCallbackAndTheEndPacksEndTheJob) {
  const bytes& jpg = real_picture("jpg");
  ASSERT_FALSE(jpg.empty());
  std::atomic<std::uint8_t> last_pack{3};
  connect([&](testdevice::session& s, const testdevice::message& m, int) {
    s.reply(m, 0);
    testdevice::send_picture(s, jpg, 5, 1767607200000000ull);
    // A different codec and a time one second later make the two pictures distinguishable although
    // their bytes are the same.
    testdevice::send_picture(s, jpg, 1, 1767607201000000ull);
    testdevice::send_control_pack(s, last_pack);
  });
  bytes block(80, 0xEE);
  kavro::store_le32(block.data(), 80);  // longer than the 64 bytes that are sent
  for (auto [pack, code] : {std::pair<std::uint8_t, std::uint32_t>{2, 301}, {3, 309}}) {
    SCOPED_TRACE(code);
    // Has to be in place before the job starts, since the handler reads it while answering that
    // job's request.
    last_pack = pack;
    collector c;
    const auto p = picture_param(block, c);
    void* job = KavroStartGetPicture(connection_, &p);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(c.wait_done());
    KavroStopGetPicture(&job);
    EXPECT_EQ(c.codes, (std::vector<std::uint32_t>{code, 300}));
    ASSERT_EQ(c.pictures.size(), 2u);
    EXPECT_EQ(c.pictures[0].format, 5u) << "codec 5";
    EXPECT_EQ(c.pictures[1].format, 1u);
    EXPECT_EQ(c.pictures[0].time_us, 1767607200000000ull);
    EXPECT_EQ(c.picture_bytes[0], jpg);
    EXPECT_EQ(c.picture_bytes[1], jpg);
  }
  const auto reqs = requests(277);
  ASSERT_EQ(reqs.size(), 2u) << "an end pack leaves no attempt";
  const bytes& body = reqs[0].payload;
  ASSERT_EQ(body.size(), 64u);
  // The caller filled these bytes with 0xEE, so finding the login value proves that it was written
  // over them. Byte 40, which lies beyond the id, must still hold the caller's 0xEE.
  EXPECT_EQ(kavro::load_le32(body.data() + 32), dev_->settings().login_value) << "login id in bytes 32-35";
  EXPECT_EQ(body[40], 0xEE);
}

// Checks the mapping from refusal to status code by itself, then one refusal through a real job.
// With 409 each time, three requests go out, but 323 is reported for the first two alone; the
// third ends the job with 300.
TEST_F(GetPicture, RefusalsAreReportedWhileTwoAttemptsAreLeft) {
  struct Case {
    std::uint16_t ack;
    std::uint32_t code;  // 0: none
  };
  // The mapping is not one to one: 407 and 50 share code 310. The last entry, 7, stands for a
  // refusal without a code of its own.
  const Case cases[] = {{409, 323}, {322, 306}, {325, 307}, {68, 308}, {407, 310}, {50, 310}, {360, 311}, {7, 0}};
  for (const auto& k : cases) EXPECT_EQ(kavro::picture_refusal_code(k.ack), k.code) << k.ack;

  connect([](testdevice::session& s, const testdevice::message& m, int) { s.reply(m, 409); });
  // 36 bytes is the shortest block that still contains the login id at bytes 32 to 35.
  bytes block(36, 0);
  kavro::store_le32(block.data(), 36);
  collector c;
  const auto p = picture_param(block, c);
  void* job = KavroStartGetPicture(connection_, &p);
  ASSERT_TRUE(c.wait_done());
  KavroStopGetPicture(&job);
  EXPECT_EQ(c.codes, (std::vector<std::uint32_t>{323, 323, 300}));
  EXPECT_EQ(requests(277).size(), 3u);
}

// ---------------------------------------------------------------------------
// Stops
// ---------------------------------------------------------------------------

// The five jobs, each started with a record that keeps it busy.
struct any_job {
  const char* name;
  // One signature for all jobs, so that the stop tests can loop over them; a job without use for
  // the folder or the collector ignores it. The collector's address goes into the record, so it
  // must live until `stop` has returned.
  void* (*start)(void* connection, const std::string& folder, collector& c);
  void (*stop)(void** handle);
};

// These inputs live at namespace scope because the start functions below put pointers to them into
// their records and then return. The first byte, 8, is the block's whole length.
const bytes kTimingBlock = {8, 0, 0, 0, 1, 2, 3, 4};
const bytes kPictureBlock = [] {
  bytes b(64, 0);
  // The remaining bytes are zero, so this single byte makes the little-endian length 64.
  b[0] = 64;
  return b;
}();
const std::vector<KavroThumbnailItem> kItems(2, KavroThumbnailItem{76, {}});
const std::vector<KavroChannelThumbnailItem> kChannelItems(2, KavroChannelThumbnailItem{56, {}});

// The order matters: the full-disk test picks the two thumbnail jobs by index 0 and 1 and the
// capture by index 3. Append new jobs at the end, or adjust those indices too.
const any_job kJobs[] = {
    {"playback thumbnails",
     [](void* conn, const std::string& folder, collector& c) -> void* {
       KavroPlaybackThumbnailParam p{};
       p.items = kItems.data();
       p.count = 2;
       p.callback = collector::on_thumbnail;
       p.user = reinterpret_cast<std::uintptr_t>(&c);
       p.folder = folder.c_str();
       return KavroStartGetPlaybackThumbnails(conn, &p);
     },
     KavroStopGetPlaybackThumbnails},
    {"channel thumbnails",
     [](void* conn, const std::string& folder, collector& c) -> void* {
       KavroChannelThumbnailParam p{};
       p.items = kChannelItems.data();
       p.count = 2;
       p.callback = collector::on_channel_thumbnail;
       p.user = reinterpret_cast<std::uintptr_t>(&c);
       p.folder = folder.c_str();
       return KavroStartGetChannelThumbnails(conn, &p);
     },
     KavroStopGetChannelThumbnails},
    {"timing",
     [](void* conn, const std::string&, collector& c) -> void* {
       KavroTimingParam p{};
       p.callback = collector::on_timing;
       p.user = reinterpret_cast<std::uintptr_t>(&c);
       p.request = kTimingBlock.data();
       return KavroStartTiming(conn, &p);
     },
     KavroStopTiming},
    {"async capture",
     [](void* conn, const std::string& folder, collector&) -> void* {
       KavroCaptureParam p{};
       const std::string path = folder + "/cap.jpg";
       std::memcpy(p.path, path.c_str(), path.size());
       return KavroAsyncCapture(conn, &p);
     },
     KavroStopCapture},
    {"get picture",
     [](void* conn, const std::string&, collector& c) -> void* {
       KavroGetPictureParam p{};
       p.request = kPictureBlock.data();
       p.picture_callback = collector::on_picture;
       p.status_callback = collector::on_code;
       p.user = reinterpret_cast<std::uintptr_t>(&c);
       return KavroStartGetPicture(conn, &p);
     },
     KavroStopGetPicture},
};

using JobStops = PictureJobs;

// Stops every job in the two places where its worker can wait longest: before the login, on a
// connection that never gets there, and in a receive, with a request the device holds back.
TEST_F(JobStops, EveryStopReturnsOnceItsWorkerEnded) {
  // The device takes each request and answers nothing until told: a worker
  // sits in its receive until the stop kills the socket.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> held{0};
  connect([&](testdevice::session&, const testdevice::message&, int) {
    ++held;
    std::unique_lock<std::mutex> g(m);
    // The wait gives up the mutex, so several requests can be held at once. The 30 seconds bound
    // it if a failed assertion leaves the test before `release` is set.
    cv.wait_for(g, std::chrono::seconds(30), [&] { return release; });
  });
  kavro::test::scratch_dir dir;

  // A connection that never logs in: the worker waits for the login.
  KavroLoginParam lp{};
  lp.address = "127.0.0.1";
  lp.port = 1;  // nothing listens
  lp.user_name = "admin";
  lp.password = "pw";
  lp.protocol = 1;
  lp.has_real_protocol = 1;
  // A handle comes back although the login cannot succeed, because connecting goes on in the
  // background. That is what allows a job to be started on it.
  void* offline = KavroConnectionStartV1(&lp);
  ASSERT_NE(offline, nullptr);

  for (const auto& job : kJobs) {
    SCOPED_TRACE(job.name);
    {
      collector c;
      void* h = job.start(offline, dir.path().string(), c);
      ASSERT_NE(h, nullptr);
      const auto t0 = std::chrono::steady_clock::now();
      job.stop(&h);
      EXPECT_EQ(h, nullptr);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "logged out";
    }
    {
      collector c;
      // Read before the start, because the request may reach the device before `start` returns.
      // Handlers of earlier jobs are still waiting, so the count never falls back.
      const int before = held;
      void* h = job.start(connection_, dir.path().string(), c);
      ASSERT_NE(h, nullptr);
      ASSERT_TRUE(eventually([&] { return held > before; })) << "the request is with the device";
      const auto t0 = std::chrono::steady_clock::now();
      job.stop(&h);
      EXPECT_EQ(h, nullptr);
      // Five seconds is well under the handler's 30, so a stop that merely waited for the device
      // to let go would fail here.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "in a receive";
    }
  }
  {
    // Changed under the mutex, so a handler cannot check the flag, miss the notification and then
    // go to sleep.
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  KavroConnectionStop(&offline);
}

// The opposite of the test above: here the worker may be finished before the stop is called. The
// handle must still be accepted and cleared.
TEST_F(JobStops, AStopAfterTheEndReturns) {
  connect([](testdevice::session& s, const testdevice::message& m, int) {
    s.reply(m, 0);
    testdevice::send_control_pack(s, 3);
  });
  kavro::test::scratch_dir dir;
  for (const auto& job : kJobs) {
    SCOPED_TRACE(job.name);
    collector c;
    // Taken before the start, so that the capture's request is recognised among the login traffic
    // and the earlier jobs' requests.
    const std::size_t before = dev_->received().size();
    void* h = job.start(connection_, dir.path().string(), c);
    ASSERT_NE(h, nullptr);
    // Async capture has no callback: its request being answered is its end.
    if (std::string(job.name) == "async capture")
      ASSERT_TRUE(eventually([&] { return dev_->received().size() > before; }));
    else
      ASSERT_TRUE(c.wait_done());
    job.stop(&h);
    EXPECT_EQ(h, nullptr);
  }
}

// ---------------------------------------------------------------------------
// A full disk
// ---------------------------------------------------------------------------

// Runs the three file-writing jobs in a child whose files may not grow past
// 4 KiB, and reports what the caller saw: the thumbnail statuses, whether the
// capture's write failed, and whether any picture file was left.
TEST(PictureFiles, APictureCutShortByTheDiskIsReportedAndRemoved) {
  // Made before the fork, since in the child the file limit would also apply to ffmpeg. At more
  // than 8192 bytes the picture is over twice the 4096 allowed, so its write is sure to fail
  // partway.
  const bytes& big = real_picture("png", 640, 480);
  ASSERT_GT(big.size(), 8192u);
  kavro::test::scratch_dir dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The file limit and the ignored signal apply to a whole process, so a child takes them and the
  // other tests keep their normal settings.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the process
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    // Lowers the soft limit alone and passes the hard one back as it was read.
    lim.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // Zero means that the step was not reached. The parent expects 2, 2 and 1, so a child whose
    // login failed cannot pass.
    std::uint32_t out[3] = {0, 0, 0};
    if (KavroInit() == 1) {
      testdevice::config cfg;
      cfg.password = "pw";
      cfg.secure_mode = 2;
      testdevice::device dev(cfg);
      dev.on_message([&](testdevice::session& s, const testdevice::message& m) {
        if (m.main == testdevice::kMainCapture) {
          // The picture is sent whole, which leaves the file limit as the reason for the capture
          // to fail.
          testdevice::send_capture_answer(s, m, static_cast<std::int32_t>(big.size()), big);
          return;
        }
        s.reply(m, 0);
        if (m.main == testdevice::kMainPlaybackThumbnails || m.main == testdevice::kMainChannelThumbnails) {
          testdevice::send_control_pack(s, 5, m.main == testdevice::kMainPlaybackThumbnails
                                                  ? testdevice::playback_info(true, 2)
                                                  : testdevice::channel_info(true, true));
          testdevice::send_picture(s, big);
          testdevice::send_control_pack(s, 3);
        }
      });
      kavro::test::status_codes status;
      void* conn = nullptr;
      if (dev.start()) {
        KavroLoginParam p{};
        p.address = "127.0.0.1";
        p.port = dev.tcp_port();
        p.user_name = "admin";
        p.password = "pw";
        p.protocol = 1;
        p.has_real_protocol = 1;
        p.status_callback = kavro::test::status_codes::on_status;
        p.user = reinterpret_cast<std::uintptr_t>(&status);
        conn = KavroConnectionStartV1(&p);
      }
      if (conn != nullptr && status.wait_for(101)) {
        // The first two entries of `kJobs` are the playback and the channel thumbnails.
        for (int k = 0; k < 2; ++k) {
          collector c;
          void* h = kJobs[k].start(conn, dir.path().string(), c);
          // Every picture of the job, the retries' included, must fail alike.
          if (h != nullptr && c.wait_done() && c.results.size() >= 2) {
            out[k] = c.results[0].status;
            // Stops one short of the end, because the last entry is the null call, whose status
            // stays 0. With 2, 2 and null, two entries are compared; any difference turns the
            // report into 99, which the parent rejects.
            for (std::size_t i = 0; i + 1 < c.results.size(); ++i)
              if (c.results[i].status != out[k]) out[k] = 99;
          }
          kJobs[k].stop(&h);
        }
        // The capture has no callback: its log line tells that the write
        // failed (and the file went).
        kavro::test::debug_capture debug;
        collector unused;
        void* h = kJobs[3].start(conn, dir.path().string(), unused);
        // Waits for the log line before the stop, which could otherwise end the job before it had
        // tried to write.
        const bool failed = eventually([&] {
          for (const auto& line : debug.lines())
            if (line.find("async capture:") != std::string::npos && line.find("not written") != std::string::npos)
              return true;
          return false;
        });
        kJobs[3].stop(&h);
        out[2] = failed ? 1 : 0;
      }
      if (conn != nullptr) KavroConnectionStop(&conn);
      dev.stop();
      KavroRelease();
    }
    (void)!::write(pipe_fds[1], out, sizeof out);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // Nines differ from anything the child reports on success and from its initial zeros, so a
  // report that never arrived is recognisable.
  std::uint32_t got[3] = {9, 9, 9};
  // Blocks until the child has written or ended. The parent closed its own write end first;
  // otherwise a child that died early would leave this read waiting for ever.
  EXPECT_EQ(::read(pipe_fds[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
  ::close(pipe_fds[0]);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  // False if a signal ended the child, as an unignored SIGXFSZ would.
  EXPECT_TRUE(WIFEXITED(wstatus));
  // Status 2 takes the place of 5 or 6: the picture arrived but could not be stored whole.
  EXPECT_EQ(got[0], 2u) << "playback thumbnail";
  EXPECT_EQ(got[1], 2u) << "channel thumbnail";
  EXPECT_EQ(got[2], 1u) << "the capture's write failed";
  EXPECT_TRUE(fs::is_empty(dir.path())) << "no picture file left behind";
}

}  // namespace
