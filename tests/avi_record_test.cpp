// CQXAVIRecordFile as a download and a reader see it: what it keeps of a
// stream, day changes, seeking with 'V' jumps and lead-in frames, refused
// frames, files of other writers, and damaged or unfinished files.
#include "avi_test_util.h"

namespace kavro::test {
namespace {

// The head is read by byte offset: the type is at 4, the flags at 7, the frame number at 8, the
// length at 12 and the time at 16. The block size is at 38, and the payload starts at 40.
std::uint8_t flags_of(const frame_block& f) { return f[7]; }
std::uint32_t frame_no_of(const frame_block& f) { return load_le32(f.data() + 8); }

// Takes its argument by value, so the caller's frame keeps its flag. Just this one bit is cleared,
// so that a frame the reader flagged can still be compared byte for byte with the block that was
// written.
frame_block without_discontinuity(frame_block f) {
  f[7] &= static_cast<std::uint8_t>(~kFrameFlagDiscontinuity);
  return f;
}

std::uint64_t size_of(const std::filesystem::path& p) { return std::filesystem::file_size(p); }

// ---------------------------------------------------------------------------
// The writer's behaviours, one row each
// ---------------------------------------------------------------------------

struct WriterCase {
  const char* why;
  frame_table frames;
  // Gets the path of the closed file, the blocks handed to the writer and the WriteFrame result of
  // each block, at the same index.
  std::function<void(const std::filesystem::path&, const std::vector<frame_block>&, const std::vector<int>&)> check;
};

std::vector<WriterCase> writer_cases() {
  std::vector<WriterCase> cases;
  {
    frame_table t;
    t.video('P', 300).audio(320).video('V', 200).video('I', 900).video('P', 100);
    cases.push_back({"drops before the first I", t, [](const auto& path, const auto& blocks, const auto& results) {
                       // A dropped frame returns 0 just like a stored one, so the results can't
                       // show the drop. Reading back does: of five frames, the 'I' and the last
                       // 'P' remain.
                       EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0}));
                       EXPECT_EQ(read_avi(path), expected_frames(blocks));
                       EXPECT_EQ(read_avi(path).size(), 2u);
                     }});
  }
  {
    frame_table t;
    t.set_video_format(1920, 1080, 25);
    // Lengths grow by one per frame (500 to 509, then 700 to 704), so a chunk that is out of place
    // shows up in its size.
    for (int i = 0; i < 10; ++i) t.video(i == 0 ? 'I' : 'P', 500 + i);
    t.set_video_format(1280, 720, 25);
    for (int i = 0; i < 5; ++i) t.video(i == 0 ? 'I' : 'P', 700 + i);
    cases.push_back({"1920 to 1280: head copies from the change on", t, [](const auto& path, const auto& blocks, const auto&) {
                       const Json::Value v = parse_json(walk_riff(path));
                       ASSERT_TRUE(v["ok"].asBool());
                       ASSERT_EQ(v["chunks"].size(), 15u);
                       for (Json::ArrayIndex i = 0; i < 15; ++i) {
                         const std::uint32_t length = load_le32(blocks[i].data() + 12);
                         // After the change, a chunk's declared size includes a 40-byte copy of
                         // the head: frame 10 has a length of 700 and a chunk size of 740. Frame
                         // 0, still in the first format, has 500 for both.
                         EXPECT_EQ(v["chunks"][i]["size"].asUInt(), i < 10 ? length : length + 40) << i;
                         EXPECT_EQ(v["chunks"][i]["head_copy"].asBool(), i >= 10) << i;
                       }
                       // The head copy must stay internal to the file: the reader strips it, and
                       // the blocks come back exactly as they were given.
                       EXPECT_EQ(read_avi(path), blocks);
                     }});
  }
  {
    frame_table t;
    t.set_audio_format(8000, 1, 16, 164, true);
    // 3 * 164 + 100 is 592 bytes. The writer cuts this into blocks at 0, 164 and 328, and the
    // remaining 100 bytes don't fill a block and are dropped.
    t.video('I', 400).audio(3 * 164 + 100).video('P', 90);
    cases.push_back({"3 x 164-byte blocks", t, [](const auto& path, const auto& blocks, const auto&) {
                       const Json::Value v = parse_json(walk_riff(path));
                       ASSERT_TRUE(v["ok"].asBool());
                       int audio = 0;
                       for (const auto& c : v["chunks"]) {
                         if (c["id"].asString() != "01wb") continue;
                         ++audio;
                         // 160 is the 164-byte block without its own 4-byte head. What the reader
                         // needs to rebuild the full frame is in the 48 extra bytes after the
                         // declared size.
                         EXPECT_EQ(c["size"].asUInt(), 160u);
                         EXPECT_EQ(c["extra"].asUInt(), 48u);
                       }
                       EXPECT_EQ(audio, 3);
                       const auto frames = read_avi(path);
                       // The 'I', three audio blocks and the 'P': one audio frame written comes
                       // back as three, so indexes into what was read no longer match indexes into
                       // the input.
                       ASSERT_EQ(frames.size(), 5u);
                       for (int i = 1; i <= 3; ++i) {
                         EXPECT_EQ(frames[i].size(), 40u + 164u);
                         EXPECT_EQ(load_le32(frames[i].data() + 12), 164u);
                         // The block keeps its own 4-byte head in front of its codes.
                         EXPECT_EQ(frames[i][40], 0x00);
                         EXPECT_EQ(frames[i][41], 0x01);
                         EXPECT_EQ(load_le16(frames[i].data() + 42), 80u);
                       }
                       EXPECT_EQ(frames, expected_frames(blocks));
                     }});
  }
  {
    // Key frames every 10 s across 00:00 UTC, P, V and audio in between.
    frame_table t(utc_us(2026, 12, 31, 23, 59, 0));
    t.step(5'000'000);
    for (int i = 0; i < 30; ++i) {
      // Even steps are 'I'. Odd ones are 'V' at 3, 9, 15, 21 and 27, and 'P' otherwise, so the
      // other video types also fall on both sides of midnight and must not report the new day.
      t.video(i % 2 == 0 ? 'I' : (i % 3 == 0 ? 'V' : 'P'), 100);
      t.audio(320);
    }
    cases.push_back({"day change on I frames only", t, [](const auto&, const auto& blocks, const auto& results) {
                       int evaluations = 0;
                       // Zero stands for "not seen yet". That can't clash with a real index,
                       // because block 0 is the first evaluation and the fifth is the earliest
                       // that may report.
                       std::size_t new_day_at = 0;
                       for (std::size_t i = 0; i < blocks.size(); ++i) {
                         if (blocks[i][4] != 'I') {
                           EXPECT_EQ(results[i], 0) << i;
                           continue;
                         }
                         // The day is checked on every fifth 'I'. With key frames 10 s apart, the
                         // fifth is at 23:59:40, still the old day, and the tenth at 00:00:30 is
                         // the one that returns 2. The 'I' at midnight itself is the seventh and
                         // must return 0.
                         if (++evaluations % 5 != 0) {
                           EXPECT_EQ(results[i], 0) << i;
                         } else if (results[i] == 2) {
                           // A second report would find the index already set, so this also proves
                           // that the new day is reported once, although the fifteenth 'I' is
                           // evaluated as well.
                           EXPECT_EQ(new_day_at, 0u);
                           new_day_at = i;
                         }
                       }
                       ASSERT_NE(new_day_at, 0u);
                       // The first evaluation on the new day reports it.
                       const std::uint64_t midnight = utc_us(2027, 1, 1, 0, 0, 0);
                       EXPECT_GE(load_le64(blocks[new_day_at].data() + 16), midnight);
                       EXPECT_LT(load_le64(blocks[new_day_at].data() + 16), midnight + 100'000'000);
                     }});
  }
  return cases;
}

TEST(AviRecord, WriterBehaviours) {
  for (auto& c : writer_cases()) {
    SCOPED_TRACE(c.why);
    scratch_dir dir;
    const auto path = dir / "w.avi";
    const auto blocks = c.frames.blocks();
    // write_avi closes the file before it returns, so the checks see a finished file with its
    // index.
    const auto results = write_avi(path, blocks);
    c.check(path, blocks, results);
  }
}

TEST(AviRecord, DropsBeforeTheFirstKeyFrameLeaveTheFileUntouched) {
  scratch_dir dir;
  const auto path = dir / "d.avi";
  frame_table t;
  t.video('P', 300).audio(320).video('V', 200);
  CQXAVIRecordFile f;
  // Passing the object with close set to false leaves the file open, so its size is taken before
  // Close could add anything. Size 0 means that not even a header is written until an 'I' arrives.
  write_avi(path, t.blocks(), false, &f);
  EXPECT_EQ(size_of(path), 0u);
  // Closing a file that never got a key frame is a success, not an error.
  EXPECT_EQ(f.Close(), 0);
}

// ---------------------------------------------------------------------------
// Round trips and seeking
// ---------------------------------------------------------------------------

TEST(AviRecord, MixedStreamRoundTripsByteForByte) {
  scratch_dir dir;
  const auto blocks = mixed_stream().blocks();
  write_avi(dir / "m.avi", blocks);
  CQXAVIRecordFile f;
  ASSERT_EQ(f.Open((dir / "m.avi").c_str(), true, nullptr, false, nullptr, false), 0);
  EXPECT_FALSE(f.foreign());
  // Reading runs to the end of the file first. The time range asked for below must not depend on
  // the read position.
  EXPECT_EQ(read_avi(f), expected_frames(blocks));
  std::uint64_t begin = 0, end = 0;
  ASSERT_EQ(f.GetTimeRange(&begin, &end), 0);
  const auto expected = expected_frames(blocks);
  EXPECT_EQ(begin, load_le64(expected.front().data() + 16));
  // The block after this one doesn't move the end of the range, since the range is taken from
  // video times.
  EXPECT_EQ(end, load_le64(blocks[blocks.size() - 2].data() + 16));  // the last video frame
  EXPECT_EQ(f.GetIndexCount(), 0);
  EXPECT_EQ(f.SeekByIndex(0), -1);
  // A reader is not a writer.
  auto copy = blocks[3];
  auto len = static_cast<std::uint32_t>(copy.size());
  EXPECT_EQ(f.WriteFrame(copy.data(), &len, nullptr), -1);
}

// I P P V P P | I P V P: frame numbers count every frame, times 40 ms apart.
frame_table seek_stream() {
  frame_table t(utc_us(2026, 7, 1, 9, 0, 0));
  const char types[] = "IPPVPPIPVP";
  // Each length is 100 plus the frame's index, so no two blocks are equal and a wrong frame can't
  // pass for the right one. The damage test also relies on the first two lengths being 100 and
  // 101.
  for (const char* c = types; *c != 0; ++c) t.video(static_cast<std::uint8_t>(*c), 100 + (c - types));
  return t;
}

struct SeekCase {
  double at_frame;               // time sought, in frames from the first
  std::vector<int> then;         // the frames ReadFrame gives next (indexes)
  bool discontinuity;            // on the first of them
  const char* why;
};

// Seek picks the last 'I' or 'V' whose time is less than the one sought, or the first frame if
// there is none. For a 'V' it gives the 'I' before it, then jumps straight to the 'V'. At 3.5 the
// 'V' is frame 3, so frames 0, 3, 4 follow and 1 and 2 are skipped; the flag on frame 0 announces
// that jump.
TEST(AviRecord, SeekGoesToTheLastKeyFrameStrictlyBefore) {
  const SeekCase kCases[] = {
      {0, {0, 1}, false, "before everything: the first frame"},
      {3, {0, 1}, false, "at the 'V' time: strictly before it is the first frame"},
      {3.5, {0, 3, 4}, true, "after a 'V': its 'I', flagged, then the 'V' and on"},
      {6, {0, 3}, true, "at the second 'I': the 'V' before it"},
      {6.5, {6, 7}, false, "after the second 'I'"},
      {9, {6, 8, 9}, true, "after the second 'V'"},
      {1e9, {6, 8, 9}, true, "after the end"},
  };
  scratch_dir dir;
  const auto blocks = seek_stream().blocks();
  write_avi(dir / "s.avi", blocks);
  CQXAVIRecordFile f;
  ASSERT_EQ(f.Open((dir / "s.avi").c_str(), true, nullptr, false, nullptr, false), 0);
  const std::uint64_t t0 = load_le64(blocks[0].data() + 16);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // Fractions land between two frames: 3.5 * 40000 is 140 ms after the start, past frame 3 at
    // 120 ms and before frame 4 at 160 ms.
    ASSERT_EQ(f.Seek(t0 + static_cast<std::uint64_t>(c.at_frame * 40000)), 0);
    std::vector<std::uint8_t> buf(kConversionBufferSize);
    for (std::size_t k = 0; k < c.then.size(); ++k) {
      int len = static_cast<int>(buf.size());
      ASSERT_EQ(f.ReadFrame(buf.data(), &len), 0);
      const frame_block got(buf.begin(), buf.begin() + len);
      EXPECT_EQ(without_discontinuity(got), blocks[static_cast<std::size_t>(c.then[k])]) << k;
      // The flag belongs on the frame the jump starts from, and not on the 'V' it lands on or on a
      // seek that starts at an 'I' and reads straight on.
      EXPECT_EQ((flags_of(got) & 1) != 0, k == 0 && c.discontinuity) << k;
    }
  }
  // Seeking in a file being written, or of another writer, is refused.
  CQXAVIRecordFile w;
  ASSERT_EQ(w.Open((dir / "w.avi").c_str(), false, nullptr, false, nullptr, false), 0);
  EXPECT_EQ(w.Seek(t0), -1);
}

TEST(AviRecord, LeadInFrameIsFlaggedAndOutsideTheRange) {
  // A resumed download: the 'I' it decodes from, then a 'V' several numbers on.
  scratch_dir dir;
  frame_table t(utc_us(2026, 7, 1, 9, 0, 0));
  t.video('I', 300);
  // Starts from a copy of the 'I', so the fields not set below, such as the picture format, stay
  // the same, and the gap in frame numbers is what marks the lead-in.
  fixture_frame v = t.frames()[0];
  v.type = 'V';
  v.frame_no = 7;
  v.time_us += 40000;
  v.length = 120;
  t.add(v);
  t.at(v.time_us + 40000).video('P', 90).video('I', 300).video('P', 80);
  const auto blocks = t.blocks();
  write_avi(dir / "l.avi", blocks);

  CQXAVIRecordFile f;
  ASSERT_EQ(f.Open((dir / "l.avi").c_str(), true, nullptr, false, nullptr, false), 0);
  std::uint64_t begin = 0, end = 0;
  ASSERT_EQ(f.GetTimeRange(&begin, &end), 0);
  // The 'I' is there just to decode from, so the range begins at the 'V', 40 ms later.
  EXPECT_EQ(begin, v.time_us);
  EXPECT_EQ(end, load_le64(blocks.back().data() + 16));
  auto frames = read_avi(f);
  ASSERT_EQ(frames.size(), blocks.size());
  EXPECT_EQ(flags_of(frames[0]) & 1, 1);
  // Compared without clearing the flag, so this also shows that no later frame is flagged.
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], blocks[i]) << i;
  // Before the 'V': the start again, flagged again.
  ASSERT_EQ(f.Seek(v.time_us), 0);
  frames = read_avi(f);
  ASSERT_EQ(frames.size(), blocks.size());
  EXPECT_EQ(flags_of(frames[0]) & 1, 1);

  // Consecutive numbers are no lead-in.
  frame_table plain(utc_us(2026, 7, 1, 9, 0, 0));
  plain.video('I', 300).video('V', 120).video('P', 90);
  write_avi(dir / "p.avi", plain.blocks());
  // An exact match means that no flag was set: an 'I' followed by a 'V' isn't enough, the numbers
  // must also have a gap.
  EXPECT_EQ(read_avi(dir / "p.avi"), plain.blocks());
  EXPECT_EQ(frame_no_of(plain.blocks()[1]) - frame_no_of(plain.blocks()[0]), 1u);
}

// ---------------------------------------------------------------------------
// Frames the writer refuses, and buffers too small
// ---------------------------------------------------------------------------

TEST(AviRecord, RefusedFramesLeaveTheFileUnchanged) {
  struct Refusal {
    const char* why;
    // Spoils the audio block itself, or the length passed to WriteFrame while the block stays
    // intact.
    std::function<void(frame_block&, std::uint32_t&)> spoil;
  };
  // Block sizes up to 4 leave no room for codes after the block's own 4-byte head. The block is 40
  // + 328 = 368 bytes, so a length of 367 contradicts the 328 in its head, and 39 can't even hold
  // the head.
  const Refusal kRefusals[] = {
      {"block size 0", [](frame_block& b, std::uint32_t&) { store_le16(b.data() + 38, 0); }},
      {"block size 4", [](frame_block& b, std::uint32_t&) { store_le16(b.data() + 38, 4); }},
      {"block size 1", [](frame_block& b, std::uint32_t&) { store_le16(b.data() + 38, 1); }},
      {"head length beyond the length given", [](frame_block&, std::uint32_t& len) { len -= 1; }},
      {"shorter than a head", [](frame_block&, std::uint32_t& len) { len = 39; }},
      {"magic QXFe", [](frame_block& b, std::uint32_t&) { b[3] = 'e'; }},
      {"unknown frame type", [](frame_block& b, std::uint32_t&) { b[4] = 'X'; }},
  };
  for (const auto& r : kRefusals) {
    SCOPED_TRACE(r.why);
    scratch_dir dir;
    const auto path = dir / "r.avi";
    frame_table t;
    t.set_audio_format(8000, 1, 16, 164, true);
    t.video('I', 500).video('P', 300).audio(328);
    auto blocks = t.blocks();
    CQXAVIRecordFile f;
    write_avi(path, {blocks[0], blocks[1]}, false, &f);
    // Taken while the file is still open, so the comparison below catches a refused frame that was
    // partly written before it was turned down.
    const auto before = file_bytes(path);
    auto len = static_cast<std::uint32_t>(blocks[2].size());
    r.spoil(blocks[2], len);
    EXPECT_EQ(f.WriteFrame(blocks[2].data(), &len, nullptr), -1);
    EXPECT_EQ(file_bytes(path), before);
    ASSERT_EQ(f.Close(), 0);
    EXPECT_EQ(read_avi(path).size(), 2u);
    // Byte 16 is the low byte of the size of the "hdrl" list. With one video stream that is 4 for
    // the list type, 64 for "avih" and 124 for the "strl" list, 192 in all. A refused audio frame
    // must not add a stream to the header.
    EXPECT_EQ(file_bytes(path)[16], 192);  // no audio stream header
  }
}

TEST(AviRecord, FramesBeyondTheScratchSizeAfterAFormatChange) {
  // Frames up to 16 MiB come from upstream; after a format change each one
  // also carries a head copy.
  scratch_dir dir;
  frame_table t;
  // The last length is 20 bytes under 2 MiB, so the payload alone stays below that limit, but with
  // a 40-byte head it is 20 bytes over.
  t.video('I', 1000).set_video_format(1280, 720, 25).video('I', 3 << 20).video('P', (2 << 20) - 20);
  const auto blocks = t.blocks();
  EXPECT_EQ(write_avi(dir / "big.avi", blocks), (std::vector<int>{0, 0, 0}));
  CQXAVIRecordFile f;
  ASSERT_EQ(f.Open((dir / "big.avi").c_str(), true, nullptr, false, nullptr, false), 0);
  std::vector<std::uint8_t> buf(kConversionBufferSize);
  int len = static_cast<int>(buf.size());
  ASSERT_EQ(f.ReadFrame(buf.data(), &len), 0);
  EXPECT_EQ(frame_block(buf.begin(), buf.begin() + len), blocks[0]);
  // Too small: -1 with the size it takes, and the file stays at that frame.
  len = static_cast<int>(buf.size());
  EXPECT_EQ(f.ReadFrame(buf.data(), &len), -1);
  // The size asked for covers the payload, the head and the head copy, 3145728 + 40 + 40, although
  // the frame returned is 40 bytes shorter. A buffer sized to the frame alone would be refused
  // again.
  EXPECT_EQ(len, (3 << 20) + 80);
  buf.resize(static_cast<std::size_t>(len));
  ASSERT_EQ(f.ReadFrame(buf.data(), &len), 0);
  EXPECT_EQ(frame_block(buf.begin(), buf.begin() + len), blocks[1]);
  len = static_cast<int>(buf.size());
  ASSERT_EQ(f.ReadFrame(buf.data(), &len), 0);
  EXPECT_EQ(frame_block(buf.begin(), buf.begin() + len), blocks[2]);
  len = static_cast<int>(buf.size());
  // The end of the file also gives -1. A caller tells it from a buffer that is too small by the
  // length, 0 here and the size needed there.
  EXPECT_EQ(f.ReadFrame(buf.data(), &len), -1);
  EXPECT_EQ(len, 0);  // the end
}

// A full disk: every write fails, and each failure is reported, Close's too.
TEST(AviRecord, WriteFailuresAreReported) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  frame_table t;
  t.video('I', 500).video('P', 300);
  auto blocks = t.blocks();
  CQXAVIRecordFile f;
  // Open succeeds because nothing is written yet; the device refuses the first write, which comes
  // with the 'I'.
  ASSERT_EQ(f.Open("/dev/full", false, nullptr, false, nullptr, false), 0);
  auto len = static_cast<std::uint32_t>(blocks[0].size());
  EXPECT_EQ(f.WriteFrame(blocks[0].data(), &len, nullptr), -1);
  // The key frame was not written, so the next 'P' waits for one again.
  len = static_cast<std::uint32_t>(blocks[1].size());
  EXPECT_EQ(f.WriteFrame(blocks[1].data(), &len, nullptr), 0);
  // The last WriteFrame returned 0 for a dropped frame, so Close is the caller's last chance to
  // learn that the recording is not good.
  EXPECT_EQ(f.Close(), -1);
}

TEST(AviRecord, FactoryBuildsItForAviNames) {
  // The ending is looked for in the file name, not in the folder, and ".avix" counts too. The
  // match is case-sensitive, as "x.AVI" below shows.
  for (const char* name : {"x.avi", "dir.mp4/x.avix"}) {
    SCOPED_TRACE(name);
    auto f = CreateRecordFile(name);
    EXPECT_NE(dynamic_cast<CQXAVIRecordFile*>(f.get()), nullptr);
  }
  EXPECT_EQ(dynamic_cast<CQXAVIRecordFile*>(CreateRecordFile("x.AVI").get()), nullptr);
}

TEST(AviRecord, OpenFailures) {
  scratch_dir dir;
  CQXAVIRecordFile f;
  EXPECT_EQ(f.Open((dir / "missing.avi").c_str(), true, nullptr, false, nullptr, false), -1);
  EXPECT_EQ(f.Open((dir / "no" / "folder.avi").c_str(), false, nullptr, false, nullptr, false), -1);
  EXPECT_EQ(f.Open(nullptr, false, nullptr, false, nullptr, false), -1);
  // The same object opens after three failed attempts, so a failed Open must leave it reusable.
  // While it is open, a second Open is refused.
  ASSERT_EQ(f.Open((dir / "a.avi").c_str(), false, nullptr, false, nullptr, false), 0);
  EXPECT_EQ(f.Open((dir / "b.avi").c_str(), false, nullptr, false, nullptr, false), -1);
  int len = 100;
  std::uint8_t buf[100];
  EXPECT_EQ(f.ReadFrame(buf, &len), -1);
}

// ---------------------------------------------------------------------------
// Files of other writers, damaged and unfinished files
// ---------------------------------------------------------------------------

TEST(AviRecord, ForeignFileOpensButGivesNoFrames) {
  KAVRO_NEED_FFMPEG();
  scratch_dir dir;
  const auto path = dir / "foreign.avi";
  ASSERT_EQ(run_command("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                        "sine=sample_rate=8000 -t 1 -c:v libx264 -c:a pcm_alaw " +
                        quoted(path)),
            0);
  CQXAVIRecordFile f;
  ASSERT_EQ(f.Open(path.c_str(), true, nullptr, false, nullptr, false), 0);
  EXPECT_TRUE(f.foreign());
  std::vector<std::uint8_t> buf(kConversionBufferSize);
  int len = static_cast<int>(buf.size());
  EXPECT_EQ(f.ReadFrame(buf.data(), &len), -1);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(f.Seek(0), -1);
  std::uint64_t b = 0, e = 0;
  EXPECT_EQ(f.GetTimeRange(&b, &e), -1);
}

// Cuts `bytes` at `cut` and reads the result back.
std::vector<frame_block> read_cut(const std::filesystem::path& dir, const std::vector<std::uint8_t>& bytes,
                                  std::size_t cut) {
  const auto p = dir / "cut.avi";
  // put_bytes truncates first, so each cut replaces the file of the previous one and nothing of a
  // longer cut is left behind.
  put_bytes(p, bytes.data(), cut);
  return read_avi(p);
}

// Chunk ends (after their extra bytes and pad) of a file of ours, from the walker.
std::vector<std::pair<std::size_t, std::size_t>> chunk_spans(const std::filesystem::path& path) {
  const Json::Value v = parse_json(walk_riff(path));
  EXPECT_TRUE(v["ok"].asBool());
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& c : v["chunks"]) {
    const std::size_t start = c["offset"].asUInt();
    const std::size_t body = 8 + c["size"].asUInt() + c["extra"].asUInt();
    // The pad makes the stored bytes even, counting the extra bytes as well. A video frame of 101
    // bytes with 40 extra has 141, so one pad byte follows and the span is 8 + 141 + 1 = 150.
    spans.push_back({start, start + body + ((body - 8) & 1)});
  }
  return spans;
}

TEST(AviRecord, CutFilesGiveEveryWholeFrameBeforeTheCut) {
  scratch_dir dir;
  const auto blocks = mixed_stream().blocks();
  const auto expected = expected_frames(blocks);
  const auto path = dir / "full.avi";
  write_avi(path, blocks);
  const auto finished = file_bytes(path);
  const auto spans = chunk_spans(path);
  ASSERT_EQ(spans.size(), expected.size());

  // The same frames while the file is still being written (no "idx1", the
  // header of the second frame): a download killed after any chunk.
  CQXAVIRecordFile w;
  write_avi(dir / "open.avi", blocks, false, &w);
  const auto unfinished = file_bytes(dir / "open.avi");
  // The unfinished file ends exactly with its last chunk, so the spans measured on the finished
  // file are valid for both.
  ASSERT_EQ(unfinished.size(), spans.back().second);
  // Closed after the bytes were read, since closing would complete the very file this test needs
  // unfinished.
  ASSERT_EQ(w.Close(), 0);

  for (const auto* bytes : {&finished, &unfinished}) {
    SCOPED_TRACE(bytes == &finished ? "finished, index cut away" : "unfinished");
    for (std::size_t k = 0; k < spans.size(); ++k) {
      const std::vector<frame_block> whole(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(k + 1));
      const std::vector<frame_block> before(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(k));
      EXPECT_EQ(read_cut(dir.path(), *bytes, spans[k].second), whole) << "after chunk " << k;
      // A cut inside the chunk, its head or its pad byte.
      EXPECT_EQ(read_cut(dir.path(), *bytes, spans[k].first + 8 + 1), before) << "in chunk " << k;
      // The head is stored after the payload, so this cut leaves the payload whole and the head
      // torn. Such a frame must be left out.
      EXPECT_EQ(read_cut(dir.path(), *bytes, spans[k].second - 20), before) << "in the head of chunk " << k;
    }
  }
  // After the last chunk the finished file is cut inside "idx1", then the time chunk.
  for (std::size_t cut = spans.back().second + 4; cut < finished.size(); cut += 97) {
    const auto got = read_cut(dir.path(), finished, cut);
    ASSERT_EQ(got.size(), expected.size()) << cut;
  }
}

TEST(AviRecord, UnfinishedFileAfterTwoFrames) {
  scratch_dir dir;
  frame_table t;
  // With 40 bytes of head, 501 and 301 give odd chunks and 300 an even one, so files end both with
  // and without a pad byte.
  t.video('I', 501).video('P', 300).video('P', 301);
  const auto blocks = t.blocks();
  for (std::size_t n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    CQXAVIRecordFile w;
    write_avi(dir / "u.avi", std::vector<frame_block>(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(n)),
              false, &w);
    const auto bytes = file_bytes(dir / "u.avi");
    // One frame leaves no header yet; from two frames on every frame is back.
    EXPECT_EQ(read_cut(dir.path(), bytes, bytes.size()),
              n == 1 ? std::vector<frame_block>{}
                     : std::vector<frame_block>(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(n)));
    ASSERT_EQ(w.Close(), 0);
  }
}

struct Damage {
  const char* why;
  std::function<void(std::vector<std::uint8_t>&, std::size_t idx1)> apply;
  bool opens;
  // Matters when the file opens: true means every frame comes back, false that at least one is
  // missing.
  bool all_frames;
};

TEST(AviRecord, DamagedFilesGiveTheirResults) {
  scratch_dir dir;
  const auto blocks = seek_stream().blocks();
  write_avi(dir / "good.avi", blocks);
  const auto good = file_bytes(dir / "good.avi");
  // "idx1" follows the last chunk; the time chunk follows it.
  const std::size_t idx1 = good.size() - (8 + 8 * blocks.size()) - (8 + 16 * blocks.size());
  ASSERT_EQ(std::string(good.begin() + static_cast<std::ptrdiff_t>(idx1), good.begin() + static_cast<std::ptrdiff_t>(idx1) + 4), "idx1");
  // The fixed offsets follow the header layout: the form type is at 8, the size of "hdrl" at 16,
  // of "strh" at 104 and of "movi" at 2040, and the frame count at 140. The last row hits the
  // length in the head stored behind the second payload, 2196 + 8 + 101 + 12.
  const Damage kDamages[] = {
      {"huge idx1 size: the chunks are walked", [](auto& b, std::size_t i) { store_le32(&b[i + 4], 0xFFFFFFF0u); }, true, true},
      {"every offset past the end", [](auto& b, std::size_t i) {
         // An index entry is 16 bytes with its chunk offset at byte 8, so the first of these
         // fields is 16 bytes after the start of "idx1" and the next 32.
         for (std::size_t e = 0; e < 10; ++e) store_le32(&b[i + 8 + 16 * e + 8], 0x7FFFFF00u);
       }, true, true},
      {"one offset past the end", [](auto& b, std::size_t i) { store_le32(&b[i + 8 + 16 * 4 + 8], 0xFFFFFFF0u); }, true, true},
      {"huge time chunk", [](auto& b, std::size_t i) { store_le32(&b[i + 8 + 16 * 10 + 4], 0xFFFFFFF8u); }, true, true},
      {"hdrl larger than the file", [](auto& b, std::size_t) { store_le32(&b[16], 0x7FFFFFFFu); }, false, false},
      {"strh shorter than its fields", [](auto& b, std::size_t) { store_le32(&b[104], 8); }, false, false},
      {"zero frame count", [](auto& b, std::size_t) { store_le32(&b[140], 0); }, false, false},
      {"no AVI form", [](auto& b, std::size_t) { b[8] = 'X'; }, false, false},
      {"movi larger than the file", [](auto& b, std::size_t) { store_le32(&b[2040], 0x7FFFFFF0u); }, true, true},
      // The second chunk starts at 2048 + 148 and declares 101 bytes.
      {"a head's length spoilt", [](auto& b, std::size_t) { store_le32(&b[2196 + 8 + 101 + 12], 5000); }, true, false},
  };
  for (const auto& d : kDamages) {
    SCOPED_TRACE(d.why);
    auto bytes = good;
    d.apply(bytes, idx1);
    const auto p = dir / "bad.avi";
    put_bytes(p, bytes.data(), bytes.size());
    CQXAVIRecordFile f;
    const int rc = f.Open(p.c_str(), true, nullptr, false, nullptr, false);
    EXPECT_EQ(rc, d.opens ? 0 : -1);
    if (rc != 0) continue;
    const auto frames = read_avi(f);
    if (d.all_frames) {
      EXPECT_EQ(frames, blocks);
      // Seeking must survive the damage too. Frame 7 is a 'P', and the last 'I' or 'V' before its
      // time is frame 6, so frames 6 to 9 remain.
      EXPECT_EQ(f.Seek(load_le64(blocks[7].data() + 16)), 0);
      EXPECT_EQ(read_avi(f).size(), 4u);
    } else {
      EXPECT_LT(frames.size(), blocks.size());
    }
  }
}

TEST(AviRecord, BitFlipsInTheHeaderNeverGiveWrongFrames) {
  scratch_dir dir;
  frame_table t;
  t.set_audio_format(8000, 1, 16, 164, true);
  t.video('I', 300).audio(164).video('P', 121).video('V', 90).audio(164).video('P', 50);
  const auto blocks = t.blocks();
  write_avi(dir / "good.avi", blocks);
  const auto good = file_bytes(dir / "good.avi");
  const auto expected = expected_frames(blocks);
  const auto p = dir / "flip.avi";
  int opened = 0;
  // Flips one bit at a time in the first 320 bytes, 2560 files in all; bit 11, for example, is bit
  // 3 of byte 1.
  for (std::size_t bit = 0; bit < 320 * 8; ++bit) {
    auto bytes = good;
    bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    put_bytes(p, bytes.data(), bytes.size());
    CQXAVIRecordFile f;
    if (f.Open(p.c_str(), true, nullptr, false, nullptr, false) != 0) continue;
    ++opened;
    // A damaged header may cost frames or set the flag on one, but whatever is returned has to
    // equal a frame that was written.
    for (const auto& got : read_avi(f))
      ASSERT_NE(std::find(expected.begin(), expected.end(), without_discontinuity(got)), expected.end())
          << "bit " << bit;
    std::uint64_t b = 0, e = 0;
    // The results are ignored on purpose: with a damaged header it is enough that both calls come
    // back.
    f.GetTimeRange(&b, &e);
    f.Seek(e);
  }
  // Without this the test would also pass if the reader refused every flipped file and no frame
  // were ever compared.
  EXPECT_GT(opened, 0);
}

// The fuzz seeds are laid out by a script of their own: our reader must take
// each of them as the file it stands for.
TEST(AviRecord, FuzzSeedsReadAsTheirKind) {
  struct Seed {
    const char* name;
    std::size_t frames;  // audio blocks included
    bool lead_in;
  };
  const Seed kSeeds[] = {{"video-only", 6, false}, {"relative-index", 6, false}, {"with-audio", 6, false},
                         {"format-change", 4, false}, {"unfinished", 4, false}, {"lead-in", 3, true}};
  const std::filesystem::path corpus = std::filesystem::path(KAVRO_SOURCE_DIR) / "fuzz/corpus/fuzz_avi_read";
  for (const auto& s : kSeeds) {
    SCOPED_TRACE(s.name);
    CQXAVIRecordFile f;
    ASSERT_EQ(f.Open((corpus / s.name).c_str(), true, nullptr, false, nullptr, false), 0);
    const auto frames = read_avi(f);
    ASSERT_EQ(frames.size(), s.frames);
    // The lead-in seed is recognised by the flag the reader sets on its first frame; the others
    // must come back without it.
    EXPECT_EQ((flags_of(frames[0]) & 1) != 0, s.lead_in);
  }
  CQXAVIRecordFile foreign;
  ASSERT_EQ(foreign.Open((corpus / "foreign-ffmpeg").c_str(), true, nullptr, false, nullptr, false), 0);
  EXPECT_TRUE(foreign.foreign());
}

}  // namespace
}  // namespace kavro::test
