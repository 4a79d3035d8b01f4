// The bytes of our AVI files: the 2048-byte header area field by field, the
// chunks and extras as a RIFF walker of its own sees them, the file limit.
#include "avi_test_util.h"

namespace kavro::test {
namespace {

// Reads little-endian through a raw pointer with no bounds check, so the size of the buffer has to
// be asserted before a read at a computed offset.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) { return load_le32(b.data() + at); }
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) { return load_le16(b.data() + at); }
// The explicit length keeps zero bytes in the string, so a zeroed field compares as four bytes and
// not as an empty string.
std::string cc_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

// The fields the header table fixes, for the state a recording is in.
struct header_state {
  std::uint32_t frames;  // video frame count
  bool audio;            // the audio stream header is present
  bool closed;           // index written
  // Offset just past the last chunk the header counts. It equals file_size until Close adds the
  // index and the time chunk behind it.
  std::uint32_t movi_end;
  std::uint32_t file_size;
  std::uint32_t seconds;  // last - first time
  std::uint32_t width = 640;
  std::uint32_t height = 480;
};

// Has to return void because the ASSERT macros return from the function they stand in. All offsets
// up to 212 are the same with and without audio; what follows is addressed through e.
void expect_header(const std::vector<std::uint8_t>& b, const header_state& s) {
  ASSERT_GE(b.size(), 2048u);
  EXPECT_EQ(cc_at(b, 0), "RIFF");
  EXPECT_EQ(u32_at(b, 4), s.file_size - 8);
  EXPECT_EQ(cc_at(b, 8), "AVI ");
  EXPECT_EQ(cc_at(b, 12), "LIST");
  // A RIFF size counts from the byte after the size field, here 20: 20 + 192 = 212 ends the video
  // stream list, 20 + 300 = 320 the audio one. These are the two values e can take below.
  EXPECT_EQ(u32_at(b, 16), s.audio ? 300u : 192u);
  EXPECT_EQ(cc_at(b, 20), "hdrl");
  EXPECT_EQ(cc_at(b, 24), "avih");
  EXPECT_EQ(u32_at(b, 28), 56u);
  EXPECT_EQ(u32_at(b, 32), 40000u);
  EXPECT_EQ(u32_at(b, 36), 10000000u);
  // The two values differ in bit 0x10, the AVI flag for a file with an index. It may be set only
  // once "idx1" is written, or a player would look for an index that is not there.
  EXPECT_EQ(u32_at(b, 44), s.closed ? 0x00010030u : 0x00010020u);
  EXPECT_EQ(u32_at(b, 48), s.frames);
  EXPECT_EQ(u32_at(b, 56), s.audio ? 2u : 1u);
  EXPECT_EQ(u32_at(b, 64), s.width);
  EXPECT_EQ(u32_at(b, 68), s.height);
  EXPECT_EQ(cc_at(b, 88), "LIST");
  EXPECT_EQ(u32_at(b, 92), 116u);
  EXPECT_EQ(cc_at(b, 96), "strl");
  EXPECT_EQ(cc_at(b, 100), "strh");
  EXPECT_EQ(u32_at(b, 104), 56u);
  EXPECT_EQ(cc_at(b, 108), "vids");
  EXPECT_EQ(cc_at(b, 112), "H264");
  EXPECT_EQ(u32_at(b, 116), 1u);
  // Scale and rate give the frame rate as rate / scale: 1000000 / 40000 = 25 fps. The scale is the
  // same microsecond value as the one at offset 32.
  EXPECT_EQ(u32_at(b, 128), 40000u);
  EXPECT_EQ(u32_at(b, 132), 1000000u);
  EXPECT_EQ(u32_at(b, 140), s.frames);
  EXPECT_EQ(u32_at(b, 152), 0xFFFFFFFFu);
  EXPECT_EQ(cc_at(b, 164), "strf");
  EXPECT_EQ(u32_at(b, 168), 40u);
  EXPECT_EQ(u32_at(b, 172), 40u);
  EXPECT_EQ(u32_at(b, 176), s.width);
  EXPECT_EQ(u32_at(b, 180), s.height);
  EXPECT_EQ(u16_at(b, 184), 1u);
  EXPECT_EQ(u16_at(b, 186), 12u);
  EXPECT_EQ(cc_at(b, 188), "H264");
  EXPECT_EQ(u32_at(b, 192), s.width * s.height * 4u);
  std::size_t e = 212;
  if (s.audio) {
    EXPECT_EQ(cc_at(b, 212), "LIST");
    EXPECT_EQ(u32_at(b, 216), 100u);
    EXPECT_EQ(cc_at(b, 220), "strl");
    EXPECT_EQ(cc_at(b, 224), "strh");
    EXPECT_EQ(u32_at(b, 228), 64u);
    EXPECT_EQ(cc_at(b, 232), "auds");
    // Here scale is the bytes of one chunk and rate the bytes per second, so 8000 / 160 = 50
    // chunks a second, 20 ms each.
    EXPECT_EQ(u32_at(b, 252), 160u);   // block data size
    EXPECT_EQ(u32_at(b, 256), 8000u);  // A-law at 8 kHz: 64 kbit/s
    EXPECT_EQ(u32_at(b, 272), 0xFFFFFFFFu);
    EXPECT_EQ(u32_at(b, 276), 160u);
    EXPECT_EQ(cc_at(b, 296), "strf");
    EXPECT_EQ(u32_at(b, 300), 16u);
    EXPECT_EQ(u16_at(b, 304), 6u);
    EXPECT_EQ(u16_at(b, 306), 1u);
    EXPECT_EQ(u32_at(b, 308), 8000u);
    EXPECT_EQ(u32_at(b, 312), 8000u);
    EXPECT_EQ(u16_at(b, 316), 160u);
    EXPECT_EQ(u16_at(b, 318), 8u);
    e = 320;
  }
  EXPECT_EQ(cc_at(b, e), "JUNK");
  // The filler takes up whatever the stream headers leave, so that "movi" stays in place: 212 + 8
  // + 1816 = 2036 without audio, 320 + 8 + 1708 = 2036 with it. A header can thus gain the audio
  // stream without moving any chunk.
  EXPECT_EQ(u32_at(b, e + 4), 2028u - e);
  EXPECT_EQ(u32_at(b, e + 12), s.seconds);
  // ASSERT stops at the first stray byte; EXPECT could report well over a thousand.
  for (std::size_t i = e + 16; i < 2036; ++i) ASSERT_EQ(b[i], 0) << "at " << i;
  EXPECT_EQ(cc_at(b, 2036), "LIST");
  // The size counts from the "movi" code at 2044, so a list without chunks, ending at 2048, has
  // size 4.
  EXPECT_EQ(u32_at(b, 2040), s.movi_end - 2044);
  EXPECT_EQ(cc_at(b, 2044), "movi");
}

// Video 640x480 at 25 fps; with audio, one A-law frame of two 164-byte blocks
// after the second video frame.
frame_table layout_stream(bool audio) {
  frame_table t(utc_us(2026, 6, 1, 8, 0, 0));
  t.set_video_format(640, 480, 25).set_audio_format(8000, 1, 16, 164, true);
  // The odd sizes, 1001 here and 301 below, need a pad byte; 300 and 800 do not. Both branches of
  // the padding are covered.
  t.video('I', 1001).video('P', 300);
  if (audio) t.audio(328);
  // The step puts the last two frames a second later, so the final header holds 1 second where the
  // earlier ones hold 0.
  t.step(1000000).video('P', 301).video('I', 800);
  return t;
}

// Reads the file back between writes while the recorder still has it open. The header trails the
// data by one write: each check expects the counts and the end position from before the latest
// block.
TEST(AviLayout, HeaderAfterOneTwoAndAllFrames) {
  for (const bool audio : {false, true}) {
    SCOPED_TRACE(audio ? "with audio" : "video only");
    scratch_dir dir;
    const auto path = dir / "layout.avi";
    const auto blocks = layout_stream(audio).blocks();
    CQXAVIRecordFile f;
    ASSERT_EQ(f.Open(path.c_str(), false, nullptr, false, nullptr, false), 0);
    // WriteFrame takes a mutable buffer and a length by pointer, so it gets a copy and blocks
    // stays fit for the comparisons below. A failed ASSERT in here leaves the lambda, not the
    // test.
    auto write = [&](std::size_t i) {
      std::vector<std::uint8_t> copy = blocks[i];
      auto len = static_cast<std::uint32_t>(copy.size());
      ASSERT_EQ(f.WriteFrame(copy.data(), &len, nullptr), 0);
    };
    // One video frame: the header area is still zero (the first header write
    // went with the emptied file), the chunk sits at 2048 with its head and pad.
    write(0);
    auto b = file_bytes(path);
    // Chunk head 8, payload 1001, copy of the frame head 40, pad 1: the chunk ends at 3098. The
    // size field says 1001 and leaves out the 40 extra bytes, and the pad comes after them, not
    // after the payload.
    const std::uint32_t first_end = 2048 + 8 + 1001 + 40 + 1;
    ASSERT_EQ(b.size(), first_end);
    EXPECT_TRUE(std::all_of(b.begin(), b.begin() + 2048, [](std::uint8_t c) { return c == 0; }));
    EXPECT_EQ(cc_at(b, 2048), "00db");
    EXPECT_EQ(u32_at(b, 2052), 1001u);
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 2056 + 1001, b.begin() + 2056 + 1041),
              std::vector<std::uint8_t>(blocks[0].begin(), blocks[0].begin() + 40));
    EXPECT_EQ(b[first_end - 1], 0);
    // Two: the header describes the first frame.
    write(1);
    b = file_bytes(path);
    const std::uint32_t second_end = first_end + 8 + 300 + 40;
    ASSERT_EQ(b.size(), second_end);
    // One frame and an end at 3098, although the file already reaches 3446.
    expect_header(b, {1, false, false, first_end, first_end, 0});
    EXPECT_EQ(cc_at(b, first_end), "00dc");
    std::uint32_t end = second_end;
    if (audio) {
      // The first audio chunk brings the audio stream header.
      write(2);
      b = file_bytes(path);
      // The frame count and the end are those before the audio block, but the audio stream is
      // already declared.
      expect_header(b, {2, true, false, second_end, second_end, 0});
      EXPECT_EQ(cc_at(b, second_end), "01wb");
      EXPECT_EQ(u32_at(b, second_end + 4), 160u);
      // The 328-byte frame holds two blocks, each written as a chunk of its own without its 4-byte
      // block head. 160 + 48 is even, so there is no pad.
      end = second_end + 2 * (8 + 160 + 48);
      ASSERT_EQ(b.size(), end);
    }
    // With audio, block 2 is the audio frame already written above; without it, block 2 is the
    // third video frame.
    for (std::size_t i = audio ? 3 : 2; i < blocks.size(); ++i) write(i);
    ASSERT_EQ(f.Close(), 0);
    // All: the final header, "idx1" and the time chunk.
    b = file_bytes(path);
    end += (8 + 301 + 40 + 1) + (8 + 800 + 40);
    // One index entry per chunk, not per frame: four video chunks, plus two for the single audio
    // frame.
    const std::uint32_t entries = audio ? 6 : 4;
    // The index has an 8-byte head and 16 bytes an entry, the time chunk an 8-byte head and 8
    // bytes for each video frame. With audio that is 5076 + 104 + 40 = 5220.
    const std::uint32_t size = end + 8 + 16 * entries + 8 + 8 * 4;
    ASSERT_EQ(b.size(), size);
    expect_header(b, {4, audio, true, end, size, 1});
    EXPECT_EQ(cc_at(b, end), "idx1");
    EXPECT_EQ(u32_at(b, end + 4), 16 * entries);
    EXPECT_EQ(cc_at(b, end + 8), "00db");
    // 0x10 is the key frame flag of an "idx1" entry. The offset that follows counts from the start
    // of the file to the chunk head, and the size is again the bare payload.
    EXPECT_EQ(u32_at(b, end + 12), 16u);
    EXPECT_EQ(u32_at(b, end + 16), 2048u);
    EXPECT_EQ(u32_at(b, end + 20), 1001u);
    EXPECT_EQ(u32_at(b, end + 24 + 4), 0u);  // "00dc" is no key
    const std::size_t junk = end + 8 + 16 * entries;
    EXPECT_EQ(cc_at(b, junk), "JUNK");
    EXPECT_EQ(u32_at(b, junk + 4), 32u);
    // The time chunk starts with the 64-bit time that the frame head carries at offset 16.
    EXPECT_EQ(load_le64(b.data() + junk + 8), load_le64(blocks[0].data() + 16));

    const Json::Value v = parse_json(walk_riff(path));
    ASSERT_TRUE(v["ok"].asBool());
    EXPECT_EQ(v["index_form"].asString(), "absolute");
    EXPECT_EQ(v["video"].asInt(), 4);
    EXPECT_EQ(v["audio"].asInt(), audio ? 2 : 0);
  }
}

TEST(AviLayout, WalkerAcceptsMixedStreamAndRelativeIndexReadsTheSame) {
  scratch_dir dir;
  const auto path = dir / "mixed.avi";
  const auto blocks = mixed_stream().blocks();
  write_avi(path, blocks);
  // The option makes the walker also write a second file, which is read and walked again at the
  // end of the test.
  const Json::Value v = parse_json(walk_riff(path, "--relative " + quoted(dir / "relative.avi")));
  ASSERT_TRUE(v["ok"].asBool());
  const auto expected = expected_frames(blocks);
  std::size_t video = 0;
  // Once set it stays set, so a later chunk that is 1920 wide again must still hold a copy of its
  // head.
  bool changed = false;
  for (const auto& c : v["chunks"]) {
    if (c["id"].asString() == "01wb") {
      EXPECT_EQ(c["extra"].asInt(), 48);
      continue;
    }
    EXPECT_EQ(c["extra"].asInt(), 40);
    // From the 1280-wide 'I' on, every chunk holds a copy of its head.
    if (c["width"].asInt() != 1920) changed = true;
    EXPECT_EQ(c["head_copy"].asBool(), changed) << "video chunk " << video;
    ++video;
  }
  // Without a width change in the stream the loop would have checked only the case without copies.
  EXPECT_TRUE(changed);
  std::vector<std::uint64_t> times;
  // Byte 4 of a frame head is its type, and 'A' marks audio. The time chunk lists video frames
  // only, so audio has to be left out here.
  for (const auto& f : expected)
    if (f[4] != 'A') times.push_back(load_le64(f.data() + 16));
  ASSERT_EQ(v["times"].size(), times.size());
  for (Json::ArrayIndex i = 0; i < v["times"].size(); ++i) EXPECT_EQ(v["times"][i].asUInt64(), times[i]);

  EXPECT_EQ(read_avi(path), expected);
  EXPECT_EQ(read_avi(dir / "relative.avi"), expected);
  // Proves that the second file really has the other index form; otherwise the equal frames above
  // would say nothing about it.
  EXPECT_EQ(parse_json(walk_riff(dir / "relative.avi"))["index_form"].asString(), "relative");
}

TEST(AviLayout, EmptyCloseWritesAWholeFile) {
  KAVRO_NEED_FFMPEG();
  scratch_dir dir;
  const auto path = dir / "empty.avi";
  // A file that was there before is replaced, not left with an old tail.
  put_bytes(path, std::vector<std::uint8_t>(5000, 0xAB).data(), 5000);
  write_avi(path, {});
  const auto b = file_bytes(path);
  // Header area, an index without entries and a time chunk without times. Any of the 5000 old
  // bytes left over would make the file longer than 2064.
  ASSERT_EQ(b.size(), 2048u + 8 + 8);
  // With no frame to take a format from, width, height and the image size derived from them are 0,
  // while the frame duration is still the 40000 that expect_header demands.
  expect_header(b, {0, false, true, 2048, 2064, 0, 0, 0});
  EXPECT_EQ(cc_at(b, 2048), "idx1");
  EXPECT_EQ(u32_at(b, 2052), 0u);
  EXPECT_EQ(cc_at(b, 2056), "JUNK");
  EXPECT_EQ(u32_at(b, 2060), 0u);
  EXPECT_EQ(run_command("ffprobe -v error " + quoted(path) + " >/dev/null 2>&1"), 0);
  // The order of the redirections matters: stderr goes to the captured output first, then stdout
  // is dropped. Any text is therefore an error message.
  EXPECT_EQ(command_output("ffprobe -v error " + quoted(path) + " 2>&1 >/dev/null"), "");
  // Our reader refuses a file without frames.
  CQXAVIRecordFile r;
  EXPECT_EQ(r.Open(path.c_str(), true, nullptr, false, nullptr, false), -1);
}

// A rate of 0 means that the frame head names none. There is one gap fewer than frames, so an
// empty list stands for a single frame.
struct RateCase {
  std::uint8_t rate;
  std::vector<std::uint64_t> gaps_us;  // between the frames written
  std::uint32_t us_per_frame;
  const char* why;
};

// A rate in the head decides the duration: 1000000 / 30 gives 33333. Without one it is the mean
// gap, (33000 + 34000 + 33000) / 3 = 33333, and 40000 if there is no gap or the mean is 0.
TEST(AviLayout, MicrosecondsPerFrame) {
  const RateCase kCases[] = {
      {25, {40000, 40000}, 40000, "25 fps"},
      {30, {33333}, 33333, "30 fps, rounded"},
      {0, {33000, 34000, 33000}, 33333, "no rate: mean gap of the frame times"},
      {0, {}, 40000, "no rate, one frame"},
      {0, {0, 0}, 40000, "no rate, equal times"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    scratch_dir dir;
    frame_table t;
    t.set_video_format(320, 240, c.rate).video('I', 100);
    for (std::size_t i = 0; i < c.gaps_us.size(); ++i) t.video('P', 100);
    // The fixture advances after each frame: re-time them from the gaps.
    auto frames = t.frames();
    std::uint64_t now = frames[0].time_us;
    // The assignment groups from the right: now moves on by the gap first, then the frame takes
    // the new value.
    for (std::size_t i = 1; i < frames.size(); ++i) frames[i].time_us = now += c.gaps_us[i - 1];
    std::vector<frame_block> blocks;
    for (const auto& f : frames) blocks.push_back(build_frame(f));
    write_avi(dir / "r.avi", blocks);
    const auto b = file_bytes(dir / "r.avi");
    EXPECT_EQ(u32_at(b, 32), c.us_per_frame);
    EXPECT_EQ(u32_at(b, 128), c.us_per_frame);
  }
}

// block_size includes the 4-byte block head, which does not reach the file, so the header fields
// are checked against block_size - 4.
struct AudioHeaderCase {
  std::uint8_t codec;
  std::uint32_t sample_rate;
  std::uint16_t block_size;
  std::uint16_t tag;
  std::uint16_t bits;
  std::uint32_t bytes_per_second;
};

// Bits per sample: G.711 8, 16-bit PCM 16, G.726 its code size, IMA ADPCM 4.
const AudioHeaderCase kAudioHeaders[] = {
    {kAudioCodecPcm16, 8000, 644, 1, 16, 16000},
    {kAudioCodecAlaw, 8000, 324, 6, 8, 8000},
    {kAudioCodecUlaw, 16000, 644, 7, 8, 16000},
    {kAudioCodecImaAdpcm, 8000, 248, 17, 4, 244 * 8000 / 60 / 8},
    {kAudioCodecImaAdpcmAlt, 8000, 168, 17, 4, 164 * 8000 / 40 / 8},
    {4, 8000, 84, 100, 2, 2000},
    {5, 8000, 124, 100, 3, 3000},
    {6, 8000, 164, 100, 4, 4000},
    {7, 8000, 204, 100, 5, 5000},
    {36, 8000, 84, 100, 2, 2000},
    {37, 8000, 124, 100, 3, 3000},
    {38, 8000, 164, 100, 4, 4000},
    {39, 8000, 204, 100, 5, 5000},
    {kAudioCodecAac, 8000, 100, 0, 4, 96 * 8000 / 40 / 8},
    {kAudioCodecFlac, 8000, 100, 6, 4, 96 * 8000 / 40 / 8},
};

// Each codec gets two blocks in one audio frame between two video frames. The byte rate has to
// agree in the stream header and the wave format; for 2-bit G.726 it is 8000 * 2 / 8 = 2000.
TEST(AviLayout, AudioStreamHeaderFollowsTheCodec) {
  for (const auto& c : kAudioHeaders) {
    // Braces turn the 8-bit codec into an int, which prints as a number and not as a character.
    SCOPED_TRACE(testing::Message() << "codec " << int{c.codec});
    scratch_dir dir;
    frame_table t;
    t.set_audio_format(c.sample_rate, 1, 16, c.block_size, true);
    t.video('I', 500).audio(2u * c.block_size, c.codec).video('P', 200);
    const auto blocks = t.blocks();
    write_avi(dir / "a.avi", blocks);
    const auto b = file_bytes(dir / "a.avi");
    const std::uint16_t data = c.block_size - 4;
    EXPECT_EQ(u32_at(b, 16), 300u);
    EXPECT_EQ(u32_at(b, 252), data);
    EXPECT_EQ(u32_at(b, 256), c.bytes_per_second);
    EXPECT_EQ(u32_at(b, 264), 2u);  // chunks
    EXPECT_EQ(u32_at(b, 276), data);
    EXPECT_EQ(u16_at(b, 304), c.tag);
    EXPECT_EQ(u16_at(b, 306), 1u);
    EXPECT_EQ(u32_at(b, 308), c.sample_rate);
    EXPECT_EQ(u32_at(b, 312), c.bytes_per_second);
    EXPECT_EQ(u16_at(b, 316), data);
    EXPECT_EQ(u16_at(b, 318), c.bits);
    EXPECT_EQ(read_avi(dir / "a.avi"), expected_frames(blocks));
  }
}

// Moves the write position by hand to get near the limit without writing a file of that size.
TEST(AviLayout, FileLimitRefusesChunksAndKeepsTheFile) {
  scratch_dir dir;
  const auto path = dir / "limit.avi";
  auto f = avi_open_write(path.string());
  ASSERT_TRUE(f);
  const auto frame = build_frame(frame_table().video('I', 64).frames()[0]);
  // A view into frame behind its 40-byte head; frame has to outlive every write below.
  const std::span<const std::uint8_t> payload(frame.data() + 40, 64);
  ASSERT_EQ(avi_write_video(*f, payload, true, frame.data()), 0);
  ASSERT_EQ(avi_write_video(*f, payload, false, frame.data()), 0);
  // Both the position and the bytes have to be saved before pos is overwritten: one to resume
  // writing, the other to show that a refused chunk touched neither header nor data.
  const std::uint32_t pos = f->pos;
  const auto before = file_bytes(path);
  // Just below the limit: a chunk that would cross it is refused; nothing moves.
  f->pos = static_cast<std::uint32_t>(kAviFileLimit - 16 * 2 - 72 - 64 + 1);
  // The position plus 32, 72 and the 64 payload bytes comes to one byte past the limit, the
  // smallest excess that must be refused.
  EXPECT_EQ(avi_write_video(*f, payload, false, frame.data()), -1);
  EXPECT_EQ(f->index.size(), 2u);
  EXPECT_EQ(f->video_frames, 2u);
  std::uint8_t extra[48] = {};
  // The same single byte too many for an audio chunk with its 48 extra bytes.
  f->pos = static_cast<std::uint32_t>(kAviFileLimit - 16 * 4 - 64 - 48 + 1);
  EXPECT_EQ(avi_write_audio(*f, payload, extra), -1);
  EXPECT_EQ(f->index.size(), 2u);
  EXPECT_EQ(file_bytes(path), before);
  // Back at its real position the next chunk goes in.
  f->pos = pos;
  EXPECT_EQ(avi_write_video(*f, payload, false, frame.data()), 0);
  // avi_close takes over the handle, so f must not be used after this. The refused chunks leave no
  // trace: the two early ones and the last one are read back.
  EXPECT_EQ(avi_close(std::move(f)), 0);
  EXPECT_EQ(read_avi(path).size(), 3u);
}

}  // namespace
}  // namespace kavro::test
