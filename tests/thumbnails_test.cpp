// Playback thumbnails through the exports against the test device: what the
// callback reports, which files appear in the caller's folder and what the
// device is asked; and the folder maker the thumbnail exports rely on.
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "features/picture_codec.h"
#include "picture_jobs_fixture.h"

namespace {

using namespace picture_test;
namespace fs = std::filesystem;

// Byte k of item i is i * 16 + k, so item 1 starts at 16 and item 2 at 32. Neighbouring items
// differ in each byte, and a request that mixes them up or shifts one fails the payload
// comparisons.
std::vector<KavroThumbnailItem> items_of(std::size_t n) {
  std::vector<KavroThumbnailItem> items(n);
  for (std::size_t i = 0; i < n; ++i) {
    items[i].size = sizeof(KavroThumbnailItem);
    for (std::size_t k = 0; k < sizeof items[i].data; ++k) items[i].data[k] = static_cast<std::uint8_t>(i * 16 + k);
  }
  return items;
}

// Takes the items as raw memory so that a test can pass records of another size than the struct.
// The param holds bare pointers to the folder text and the collector, so both must outlive the
// job; a temporary folder string is gone once the calling statement ends.
KavroPlaybackThumbnailParam param_for(const void* items, int count, const std::string& folder, collector& c) {
  KavroPlaybackThumbnailParam p{};
  p.items = static_cast<const KavroThumbnailItem*>(items);
  p.count = count;
  p.callback = collector::on_thumbnail;
  p.user = reinterpret_cast<std::uintptr_t>(&c);
  p.folder = folder.c_str();
  p.stored = 7;
  return p;
}

bytes file_bytes(const std::string& path) { return kavro::test::read_whole_file(path); }

// ---------------------------------------------------------------------------
// Folder maker
// ---------------------------------------------------------------------------

TEST(CreateDirectoryPath, MakesEveryMissingLevel) {
  kavro::test::scratch_dir dir;
  const fs::path old_cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is switched only for the relative path
  // and put back before the absolute paths are tried.
  fs::current_path(dir.path());
  EXPECT_TRUE(kavro::CreateDirectoryPath("a/b/c/")) << "relative, trailing slash";
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  fs::current_path(old_cwd);

  const std::string absolute = (dir / "x/y/z").string();
  EXPECT_TRUE(kavro::CreateDirectoryPath(absolute.c_str())) << "absolute with missing levels";
  EXPECT_TRUE(fs::is_directory(absolute));
  EXPECT_TRUE(kavro::CreateDirectoryPath(absolute.c_str())) << "already there";

  kavro::test::write_file(dir / "plain", "x");
  EXPECT_FALSE(kavro::CreateDirectoryPath((dir / "plain").string().c_str())) << "a file is in the way";
  EXPECT_FALSE(kavro::CreateDirectoryPath((dir / "plain/sub").string().c_str())) << "a file above it";
  EXPECT_FALSE(kavro::CreateDirectoryPath(""));
  EXPECT_FALSE(kavro::CreateDirectoryPath(nullptr));
  EXPECT_FALSE(kavro::CreateDirectoryPath(std::string(600, 'd').c_str())) << "longer than the system takes";
}

// ---------------------------------------------------------------------------
// Answer blocks
// ---------------------------------------------------------------------------

TEST(ThumbnailBlock, StatusComesFromTheInfoAndThePictureStaysInsideTheBlock) {
  const bytes picture(300, 0x5A);
  const bytes frame = testdevice::make_media_frame('I', 1, 0, picture);
  struct Case {
    bytes info;
    bool with_frame;
    std::uint32_t status;
    const char* why;
  };
  // Flag 0 gives 3 even with a valid format and a frame; with the flag set, format 0 gives 4 and
  // format 3 gives 1. Formats 1 and 2 reach 5 and 6 but need a frame as well: the last row has the
  // JPEG info without one and falls to 3.
  const Case cases[] = {
      {testdevice::playback_info(false, 1), true, 3, "flag 0"},
      {testdevice::playback_info(true, 0), true, 4, "format 0"},
      {testdevice::playback_info(true, 3), true, 1, "unknown format"},
      {testdevice::playback_info(true, 1), true, 5, "JPEG"},
      {testdevice::playback_info(true, 2), true, 6, "PNG"},
      {testdevice::playback_info(true, 1, 4), true, 3, "info cut before its flag reads as no picture"},
      {testdevice::playback_info(true, 1), false, 3, "a picture promised but none came"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Infos shorter than the kept part are zero-filled first, as the reader does.
    bytes info = c.info;
    info.resize(std::max<std::size_t>(info.size(), kavro::kThumbnailInfoKept), 0);
    const bytes block = kavro::make_thumbnail_block(info, c.with_frame ? std::span<const std::uint8_t>(frame)
                                                                       : std::span<const std::uint8_t>());
    const auto got = kavro::read_thumbnail_block(block);
    EXPECT_EQ(got.status, c.status);
    // From 5 up there is a picture, and the payload must be its 300 bytes alone, without the
    // frame's own head.
    if (c.status >= 5) {
      EXPECT_EQ(bytes(got.payload.begin(), got.payload.end()), picture);
    }
  }
  // A frame whose head claims more than the block holds is no picture.
  bytes block = kavro::make_thumbnail_block(testdevice::playback_info(true, 1), frame);
  // With its frame whole this block would read as 5. One byte less and the frame no longer fits,
  // so the answer is 3 and not a shortened picture.
  block.pop_back();
  EXPECT_EQ(kavro::read_thumbnail_block(block).status, 3u);
}

// ---------------------------------------------------------------------------
// End to end
// ---------------------------------------------------------------------------

using PlaybackThumbnails = PictureJobs;

// The device plays five answers, one per item: flag off, JPEG, PNG, format 0 and format 9. Only
// the second and third may leave files, though pictures follow the last two infos as well. The
// names 1.jpg and 2.png hold only in a process that has stored no thumbnail before.
TEST_F(PlaybackThumbnails, EachAnswerIsReportedWithItsStatusAndPicturesLandInNumberedFiles) {
  const bytes& jpg = real_picture("jpg");
  const bytes& png = real_picture("png");
  ASSERT_FALSE(jpg.empty());
  ASSERT_FALSE(png.empty());
  connect([&](testdevice::session& s, const testdevice::message& m, int) {
    s.reply(m, 0);
    testdevice::send_control_pack(s, 5, testdevice::playback_info(false, 1));
    testdevice::send_control_pack(s, 5, testdevice::playback_info(true, 1));
    testdevice::send_picture(s, jpg);
    testdevice::send_control_pack(s, 5, testdevice::playback_info(true, 2));
    testdevice::send_picture(s, png, 0, 0, 1);
    testdevice::send_control_pack(s, 5, testdevice::playback_info(true, 0));
    testdevice::send_picture(s, jpg);
    testdevice::send_control_pack(s, 5, testdevice::playback_info(true, 9));
    testdevice::send_picture(s, jpg);
    testdevice::send_control_pack(s, 3);
  });
  kavro::test::scratch_dir dir;
  const std::string folder = (dir / "shots/day 1").string();
  collector c;
  const auto items = items_of(5);
  const auto p = param_for(items.data(), 5, folder, c);
  void* job = KavroStartGetPlaybackThumbnails(connection_, &p);
  ASSERT_NE(job, nullptr);
  // Wait for the end of the job before stopping it, or the stop could come before the later
  // answers are reported.
  ASSERT_TRUE(c.wait_done());
  KavroStopGetPlaybackThumbnails(&job);
  EXPECT_EQ(job, nullptr);

  ASSERT_EQ(c.results.size(), 6u);
  const std::uint32_t want[] = {3, 5, 6, 4, 1};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.results[i].status, want[i]);
    EXPECT_EQ(c.results[i].path.empty(), want[i] < 5) << "a path only for a written file";
  }
  EXPECT_TRUE(c.results[5].null) << "the job ends with one null call";
  EXPECT_EQ(c.results[0].info, testdevice::playback_info(false, 1)) << "the device's info, unchanged";
  // The first thumbnail of the process is number 1, the next one 2.
  EXPECT_EQ(c.results[1].path, folder + "/1.jpg");
  // The first answer, which had no picture, took no number: the PNG is third in the results but
  // gets 2.
  EXPECT_EQ(c.results[2].path, folder + "/2.png");
  EXPECT_EQ(file_bytes(folder + "/1.jpg"), jpg);
  EXPECT_EQ(file_bytes(folder + "/2.png"), png);
  // cmp exits with 0 when the files are the same byte for byte. It reads the source picture from
  // disk itself, so this check does not lean on the helpers that loaded the bytes above.
  EXPECT_EQ(kavro::test::run_command("cmp -s '" + folder + "/2.png' '" + kavro::test::media_temp_dir() +
                                     "/pic_png160x120.png'"),
            0);
  EXPECT_EQ(std::memcmp(c.results[1].frame_head.data(), "QXFm", 4), 0);
  EXPECT_EQ(kavro::load_le32(c.results[1].frame_head.data() + 12), jpg.size());
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2) << "nothing else written";

  const auto reqs = requests(811);
  // The items already declare 76 bytes, so the request body is their memory unchanged, 5 * 76 =
  // 380 bytes. A single request shows that an item answered without a picture is not asked for
  // again.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].payload, bytes(reinterpret_cast<const std::uint8_t*>(items.data()),
                                   reinterpret_cast<const std::uint8_t*>(items.data() + 5)));
}

// The counter belongs to the process and not to the folder or the job. In the first folder number
// 1 is taken by a file, so the job moves on to 2; the second folder is empty, yet its file is 3.
// This too needs a process whose count has not started.
TEST_F(PlaybackThumbnails, NumbersRiseAcrossJobsAndNeverOverwriteAFile) {
  const bytes& jpg = real_picture("jpg");
  ASSERT_FALSE(jpg.empty());
  connect([&](testdevice::session& s, const testdevice::message& m, int) {
    s.reply(m, 0);
    testdevice::send_control_pack(s, 5, testdevice::playback_info(true, 1));
    testdevice::send_picture(s, jpg);
    testdevice::send_control_pack(s, 3);
  });
  kavro::test::scratch_dir dir;
  const std::string first = (dir / "a").string(), second = (dir / "b").string();
  fs::create_directories(first);
  kavro::test::write_file(first + "/1.jpg", "an earlier run");
  const auto items = items_of(1);
  for (const auto& [folder, name] : {std::pair{first, "/2.jpg"}, std::pair{second, "/3.jpg"}}) {
    SCOPED_TRACE(name);
    collector c;
    const auto p = param_for(items.data(), 1, folder, c);
    void* job = KavroStartGetPlaybackThumbnails(connection_, &p);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(c.wait_done());
    KavroStopGetPlaybackThumbnails(&job);
    ASSERT_EQ(c.results.size(), 2u);
    EXPECT_EQ(c.results[0].path, folder + name);
    EXPECT_EQ(file_bytes(folder + name), jpg);
  }
  EXPECT_EQ(kavro::test::read_file(first + "/1.jpg"), "an earlier run");
}

// Sizes on both sides of 76 show the conversion: a record of 60 is filled up with zeros, one of 76
// goes through as it is, one of 80 loses its last 4 bytes. The caller's own size is also the step
// to the next item.
TEST_F(PlaybackThumbnails, ItemsOfAnyDeclaredSizeAreSentAs76Bytes) {
  connect([](testdevice::session& s, const testdevice::message& m, int) {
    s.reply(m, 0);
    testdevice::send_control_pack(s, 3);
  });
  kavro::test::scratch_dir dir;
  const std::string folder = dir.path().string();  // the record points at it
  for (std::uint32_t stride : {60u, 76u, 80u}) {
    SCOPED_TRACE(stride);
    const std::size_t before = requests(811).size();
    bytes caller(2 * stride);
    // The bytes run from 1 to at most 160 and are never 0, so zeros in the request can only be
    // padding. The two stores below then put the size over the first 4 bytes of each item.
    for (std::size_t i = 0; i < caller.size(); ++i) caller[i] = static_cast<std::uint8_t>(i + 1);
    kavro::store_le32(caller.data(), stride);
    kavro::store_le32(caller.data() + stride, stride);
    collector c;
    const auto p = param_for(caller.data(), 2, folder, c);
    void* job = KavroStartGetPlaybackThumbnails(connection_, &p);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(c.wait_done());
    KavroStopGetPlaybackThumbnails(&job);
    // No item answered: each pass asks for both again.
    const auto reqs = requests(811);
    ASSERT_EQ(reqs.size(), before + 3);
    const bytes& body = reqs.back().payload;
    ASSERT_EQ(body.size(), 2u * 76);
    for (std::size_t i = 0; i < 2; ++i) {
      const std::uint8_t* item = body.data() + i * 76;
      EXPECT_EQ(kavro::load_le32(item), 76u);
      // For 60 this compares bytes 4 to 59 and expects 16 zeros; for 80 it compares 4 to 75 and
      // the zero part is empty. The first 4 bytes are left out because the size there is rewritten
      // to 76.
      const std::size_t kept = std::min<std::size_t>(stride, 76);
      EXPECT_EQ(bytes(item + 4, item + kept), bytes(caller.begin() + i * stride + 4, caller.begin() + i * stride + kept));
      EXPECT_EQ(bytes(item + kept, item + 76), bytes(76 - kept, 0));
    }
  }
}

// With items 0 and 1: the first pass is refused, so the second asks for both again (152 bytes). It
// answers item 0 and loses the connection, so the third asks for item 1 alone (76 bytes). Refusals
// and lost connections are not reported; the callback sees only answers and the closing null.
TEST_F(PlaybackThumbnails, FailedPassesAskAgainForWhatIsLeftThreeTimesAtMost) {
  const bytes& jpg = real_picture("jpg");
  ASSERT_FALSE(jpg.empty());
  std::atomic<bool> always_refuse{false};
  connect([&](testdevice::session& s, const testdevice::message& m, int pass) {
    if (always_refuse || pass == 1) {
      s.reply(m, 1);  // refused
    } else if (pass == 2) {
      s.reply(m, 0);
      testdevice::send_control_pack(s, 5, testdevice::playback_info(true, 1));
      testdevice::send_picture(s, jpg);
      s.close();  // lost after the first item
    } else {
      s.reply(m, 0);
      testdevice::send_control_pack(s, 5, testdevice::playback_info(false, 1));
      testdevice::send_control_pack(s, 3);
    }
  });
  kavro::test::scratch_dir dir;
  const std::string folder = dir.path().string();  // the records point at it
  const auto items = items_of(2);
  {
    collector c;
    const auto p = param_for(items.data(), 2, folder, c);
    void* job = KavroStartGetPlaybackThumbnails(connection_, &p);
    ASSERT_TRUE(c.wait_done());
    KavroStopGetPlaybackThumbnails(&job);
    ASSERT_EQ(c.results.size(), 3u);
    EXPECT_EQ(c.results[0].status, 5u);
    EXPECT_EQ(c.results[1].status, 3u);
    EXPECT_TRUE(c.results[2].null);
    const auto reqs = requests(811);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].payload.size(), 2u * 76);
    EXPECT_EQ(reqs[2].payload, bytes(reinterpret_cast<const std::uint8_t*>(&items[1]),
                                     reinterpret_cast<const std::uint8_t*>(&items[1]) + 76))
        << "the third pass asks from the item after the last answer";
  }
  always_refuse = true;
  {
    collector c;
    const auto p = param_for(items.data(), 2, folder, c);
    void* job = KavroStartGetPlaybackThumbnails(connection_, &p);
    ASSERT_TRUE(c.wait_done());
    KavroStopGetPlaybackThumbnails(&job);
    ASSERT_EQ(c.results.size(), 1u) << "nothing but the null call";
    EXPECT_TRUE(c.results[0].null);
    // The log still holds the three requests of the first job, hence 3 + 3.
    EXPECT_EQ(requests(811).size(), 6u) << "three passes";
  }
}

// A start that fails returns null and leaves no trace: no request goes out and, unlike a job that
// ran without answers, it makes no closing null call either.
TEST_F(PlaybackThumbnails, StartsWithoutAUsableRecordReturnNull) {
  connect(nullptr);
  kavro::test::scratch_dir dir;
  kavro::test::write_file(dir / "file", "x");
  const auto items = items_of(1);
  collector c;
  struct Case {
    const char* folder;
    int count;
    const char* why;
  };
  // One name of 256 bytes is over the limit by itself, whatever the scratch folder is called.
  const std::string long_folder = (dir / std::string(256, 'f')).string();
  const std::string blocked = (dir / "file/sub").string();
  const std::string good = dir.path().string();
  const Case cases[] = {{nullptr, 1, "no folder"},
                        {"", 1, "empty folder"},
                        {long_folder.c_str(), 1, "folder longer than 255 bytes"},
                        {blocked.c_str(), 1, "folder that cannot be made"},
                        {good.c_str(), 0, "no items"},
                        {good.c_str(), -3, "negative count"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    // A null folder cannot go through std::string, so the field is set by hand. This must come
    // before the start: until then it points into the temporary made from "", which is already
    // gone.
    auto p = param_for(items.data(), k.count, "", c);
    p.folder = k.folder;
    EXPECT_EQ(KavroStartGetPlaybackThumbnails(connection_, &p), nullptr);
  }
  EXPECT_EQ(KavroStartGetPlaybackThumbnails(connection_, nullptr), nullptr);
  const auto p = param_for(items.data(), 1, good, c);
  EXPECT_EQ(KavroStartGetPlaybackThumbnails(nullptr, &p), nullptr);
  EXPECT_TRUE(c.results.empty());
  EXPECT_TRUE(requests(811).empty());
  void* none = nullptr;
  KavroStopGetPlaybackThumbnails(&none);
  KavroStopGetPlaybackThumbnails(nullptr);
}

}  // namespace
