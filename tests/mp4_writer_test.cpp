// The MP4 writer on real encoder output: what ffprobe and ffmpeg make of the
// files (one packet per frame, times, key flags, clean decoding), the box
// tree and the trailing frame index, FLAC audio checked by flac itself, the
// decoder configurations against ffmpeg's own muxer, and the failure paths.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "record/mp4/mp4.h"
#include "support/media_fixture.h"

namespace kavro {
namespace {

using test::media_unit;

constexpr std::uint64_t kT0 = 1767225600000000ULL;  // 2026-01-01 00:00:00 UTC
constexpr std::uint64_t kGapUs = 5000000;

bool tools_present() {
  return test::have_tool("ffmpeg") && test::have_tool("ffprobe") && test::have_tool("flac") &&
         test::have_tool("python3");
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave the test itself running.
#define REQUIRE_TOOLS() \
  if (!tools_present()) GTEST_SKIP() << "ffmpeg, ffprobe, flac and python3 are needed"

// One frame the test hands the writer, with what it expects of it.
struct planned {
  std::vector<std::uint8_t> frame;
  bool video = false;
  bool key = false;
  std::uint64_t time_us = 0;
};

// Positions in track units of samples at these times: pauses over 3 s count
// as one 40 ms frame, positions are rounded to the unit.
std::vector<std::int64_t> expected_pts(const std::vector<std::uint64_t>& times, std::uint32_t timescale) {
  std::vector<std::int64_t> out;
  std::int64_t removed = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (i > 0) {
      // The unsigned difference is read as signed, so a step back in time is a negative gap and
      // cuts nothing.
      const std::int64_t gap = static_cast<std::int64_t>(times[i] - times[i - 1]);
      if (gap > 3000000) removed += gap - 40000;
    }
    // Each position is counted from the first sample and rounded once, so rounding errors do not
    // add up as they would with summed durations. Times 0, 40000 and 5080000 at 90000 units: the
    // second gap is 5040000, removed becomes 5000000, and the positions are 0, 3600 and 7200.
    const double at = static_cast<double>(static_cast<std::int64_t>(times[i] - times[0]) - removed);
    out.push_back(std::llround(at * timescale / 1e6));
  }
  return out;
}

// Runs the whole life of one writer. The checks are EXPECT because ASSERT returns without a value
// and does not compile in a function that returns a string. A refused frame is counted and the
// rest are still written.
std::string write_file(const std::string& name, const std::vector<planned>& frames, int* bad = nullptr) {
  const std::string path = test::media_temp_dir() + "/" + name;
  mp4_writer w;
  EXPECT_EQ(w.open(path.c_str(), false), 0);
  int failures = 0;
  for (const auto& f : frames)
    if (w.write_frame(f.frame.data(), static_cast<std::uint32_t>(f.frame.size())) != 0) ++failures;
  EXPECT_EQ(w.finish(), 0);
  if (bad) *bad = failures;
  EXPECT_EQ(failures, 0);
  return path;
}

// Video frames at 25 fps with a 5 s pause after frame `gap_after`.
void add_video(std::vector<planned>& out, const std::vector<media_unit>& units, std::uint8_t codec, int width,
               int height, std::size_t gap_after, std::uint64_t start = kT0, std::size_t first_no = 0) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::size_t n = first_no + i;
    // The pause shifts each later frame, not just the next. With gap_after 30, frame 30 is at 1.2
    // s and frame 31 at 6.24 s, a gap of 5.04 s that counts as 40 ms in the track.
    const std::uint64_t t = start + n * 40000 + (n > gap_after ? kGapUs : 0);
    planned p;
    p.video = true;
    p.key = units[i].key;
    p.time_us = t;
    p.frame = test::media_frame(test::video_head(units[i].key ? 'I' : 'P', codec, t, static_cast<std::uint16_t>(width),
                                                 static_cast<std::uint16_t>(height), static_cast<std::uint32_t>(n)),
                                units[i].bytes);
    out.push_back(std::move(p));
  }
}

// Orders the frames by time, video first at equal times, as a device interleaves them.
void interleave(std::vector<planned>& frames) {
  // The sort must be stable: two frames of the same kind and time compare equal and keep the order
  // they were added in.
  std::stable_sort(frames.begin(), frames.end(), [](const planned& a, const planned& b) {
    if (a.time_us != b.time_us) return a.time_us < b.time_us;
    return a.video && !b.video;
  });
}

std::vector<std::uint64_t> times_of(const std::vector<planned>& frames, bool video) {
  std::vector<std::uint64_t> t;
  for (const auto& f : frames)
    if (f.video == video) t.push_back(f.time_us);
  return t;
}

struct stream_view {
  int index = -1;
  std::uint32_t timescale = 0;
  std::vector<test::probe_packet> packets;
};

stream_view stream_of(const std::string& path, const char* type) {
  stream_view v;
  for (const auto& s : test::probe_streams(path)) {
    if (s["codec_type"].asString() != type) continue;
    v.index = s["index"].asInt();
    const std::string tb = s["time_base"].asString();
    v.timescale = static_cast<std::uint32_t>(std::stoul(tb.substr(tb.find('/') + 1)));
  }
  for (const auto& p : test::probe_packets(path))
    if (p.stream == v.index) v.packets.push_back(p);
  return v;
}

// pts, durations and key flags of one track against the frames written.
void check_track(const stream_view& s, const std::vector<std::uint64_t>& times, const std::vector<bool>& keys,
                 std::int64_t tolerance) {
  // An ASSERT here leaves check_track only; the caller goes on. It guards the indexing below,
  // which needs one packet per time.
  ASSERT_EQ(s.packets.size(), times.size());
  const auto pts = expected_pts(times, s.timescale);
  for (std::size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE("sample " + std::to_string(i));
    EXPECT_NEAR(s.packets[i].pts, pts[i], static_cast<double>(tolerance));
    EXPECT_EQ(s.packets[i].dts, s.packets[i].pts);
    // A duration is the distance between two positions that may each be off by the tolerance,
    // hence twice as much. The last sample has no successor and is left to the check after the
    // loop.
    if (i + 1 < times.size()) { EXPECT_NEAR(s.packets[i].duration, pts[i + 1] - pts[i], 2.0 * tolerance); }
    if (!keys.empty()) { EXPECT_EQ(s.packets[i].key, keys[i]); }
  }
  // The last sample repeats the one before it.
  if (times.size() >= 2) { EXPECT_EQ(s.packets.back().duration, s.packets[s.packets.size() - 2].duration); }
}

std::vector<std::string> top_level_and_track_boxes(const Json::Value& walk) {
  std::vector<std::string> out;
  for (const auto& b : walk["boxes"]) {
    const std::string p = b["path"].asString();
    // One slash at most keeps boxes such as moov and moov/mvhd; of the deeper ones only those
    // under stbl stay. moov/trak/mdia has two slashes and is dropped.
    if (std::count(p.begin(), p.end(), '/') <= 1 || p.rfind("moov/trak/mdia/minf/stbl/", 0) == 0) out.push_back(p);
  }
  return out;
}

// Cuts coded audio into frames of per_frame bytes and appends them to out. The codec only goes
// into the head, so this serves mu-law and G.726 as well. The returned vector is always empty; the
// frames are in out.
std::vector<std::uint8_t> pcm_bytes_to_alaw_frames(const std::vector<std::uint8_t>& coded, std::size_t per_frame,
                                                   std::uint8_t codec, std::uint64_t start, std::size_t gap_after,
                                                   std::uint32_t samples_per_frame, std::vector<planned>& out,
                                                   bool block_heads = false) {
  std::size_t n = 0;
  // A tail shorter than per_frame is dropped, so callers count samples from the frames made, not
  // from the bytes given.
  for (std::size_t off = 0; off + per_frame <= coded.size(); off += per_frame, ++n) {
    // One sample at 8000 Hz lasts 125 us, so 320 samples make 40 ms. Frame 32 with gap_after 31
    // starts at 1.28 s + 5 s.
    const std::uint64_t t = start + n * samples_per_frame * 125 + (n > gap_after ? kGapUs : 0);
    std::vector<std::uint8_t> payload;
    std::uint16_t block = static_cast<std::uint16_t>(per_frame);
    if (block_heads) {
      // The block size in the head covers the 4 head bytes too. For per_frame 120 the block is
      // 124, and the count in the block head is (124 - 4) / 2 = 60, low byte first: 00 01 3C 00.
      block = static_cast<std::uint16_t>(per_frame + 4);
      payload = {0x00, 0x01, static_cast<std::uint8_t>((block - 4) / 2), static_cast<std::uint8_t>(((block - 4) / 2) >> 8)};
    }
    payload.insert(payload.end(), coded.begin() + static_cast<std::ptrdiff_t>(off),
                   coded.begin() + static_cast<std::ptrdiff_t>(off + per_frame));
    planned p;
    p.time_us = t;
    p.frame = test::media_frame(test::audio_head(codec, t, 8000, 1, block, static_cast<std::uint32_t>(n)), payload);
    out.push_back(std::move(p));
  }
  return {};
}

// The FLAC frames of the audio track rebuilt into a .flac file: "fLaC", the
// metadata of "dfLa", then the samples in order.
std::string rebuild_flac(const std::string& mp4, const Json::Value& walk, int audio_stream) {
  const auto dfla = test::box_payload(mp4, walk, "moov/trak/mdia/minf/stbl/stsd/fLaC/dfLa");
  const auto bytes = test::read_whole_file(mp4);
  std::vector<std::uint8_t> out = {'f', 'L', 'a', 'C'};
  // The first 4 bytes are the version and flags of the box; the metadata blocks after them have
  // the form a .flac file uses. Without them flac has no stream information to decode by.
  if (dfla.size() > 4) out.insert(out.end(), dfla.begin() + 4, dfla.end());
  for (const auto& p : test::probe_packets(mp4)) {
    if (p.stream != audio_stream) continue;
    // The bytes are cut from the file at the packet's own position and size, so a wrong chunk
    // offset or sample size breaks the rebuilt stream.
    out.insert(out.end(), bytes.begin() + p.pos, bytes.begin() + p.pos + p.size);
  }
  const std::string path = mp4 + ".flac";
  test::write_whole_file(path, out);
  return path;
}

std::size_t flac_decoded_samples(const std::string& flac) {
  const std::string raw = flac + ".raw";
  // A failed decode counts as 0 samples, which no caller expects. The -f overwrites the output of
  // an earlier run, and the raw data is 16-bit mono, so two bytes are one sample.
  if (test::run_command("flac -s -d -f --force-raw-format --endian=little --sign=signed -o '" + raw + "' '" + flac +
                        "' 2>/dev/null") != 0)
    return 0;
  return test::read_whole_file(raw).size() / 2;
}

struct stream_case {
  const char* name;
  bool hevc;
  const char* profile;
  std::uint8_t video_codec;
  std::uint8_t audio_codec;  // 10 AAC, 1 A-law, 2 mu-law, 5 G.726-24
  bool width_change;
};

const stream_case kStreams[] = {
    {"h264 high, AAC, width change", false, "high", 1, kAudioCodecAac, true},
    {"h265, G.711 A-law as FLAC", true, "", 7, kAudioCodecAlaw, false},
    {"h264 main (codec 9), mu-law as FLAC", false, "main", 9, kAudioCodecUlaw, false},
    {"h265 (codec 8), G.726-24 with block heads as FLAC", true, "", 8, 5, false},
};

TEST(Mp4WriterStreams, PacketsFollowTheFrameTimes) {
  REQUIRE_TOOLS();
  for (const auto& c : kStreams) {
    SCOPED_TRACE(c.name);
    test::video_options vo;
    vo.frames = 50;
    vo.profile = c.profile;
    auto es = c.hevc ? test::make_h265(vo) : test::make_h264(vo);
    ASSERT_FALSE(es.empty());
    auto units = test::split_annexb(es, c.hevc);
    ASSERT_EQ(units.size(), 50u);
    std::vector<planned> frames;
    add_video(frames, units, c.video_codec, vo.width, vo.height, 30);
    if (c.width_change) {
      test::video_options wide = vo;
      wide.width = 352;
      wide.height = 288;
      wide.frames = 25;
      auto more = test::split_annexb(test::make_h264(wide), false);
      ASSERT_EQ(more.size(), 25u);
      add_video(frames, more, c.video_codec, wide.width, wide.height, 30, kT0, 50);
    }
    const std::size_t video_frames = frames.size();

    std::size_t pcm_samples = 0;
    std::vector<planned> audio;
    if (c.audio_codec == kAudioCodecAac) {
      auto adts = test::split_adts(test::make_aac_adts(44100, 2, 3.0));
      ASSERT_GT(adts.size(), 100u);
      for (std::size_t i = 0; i < adts.size(); ++i) {
        const std::uint64_t raw = static_cast<std::uint64_t>(std::llround(i * 1024 * 1e6 / 44100));
        // The AAC pause falls after 1240000 us of sound. A frame is about 23220 us long, so frame
        // 53 at about 1.231 s is the last before it and frame 54 the first after.
        const std::uint64_t t = kT0 + raw + (raw > 31 * 40000 ? kGapUs : 0);
        planned p;
        p.time_us = t;
        p.frame = test::media_frame(test::audio_head(kAudioCodecAac, t, 44100, 2, 0, static_cast<std::uint32_t>(i)),
                                    adts[i].bytes);
        audio.push_back(std::move(p));
      }
    } else {
      const auto pcm = test::make_pcm8k(3.0);
      ASSERT_EQ(pcm.size(), 48000u);
      std::vector<std::uint8_t> coded;
      std::size_t per = 320;
      if (c.audio_codec == 5) {
        coded = test::encode_g726(pcm, 3);
        per = 120;  // 320 codes of 3 bits
      } else {
        coded = test::encode_alaw(pcm, c.audio_codec == kAudioCodecUlaw);
      }
      ASSERT_FALSE(coded.empty());
      pcm_bytes_to_alaw_frames(coded, per, c.audio_codec, kT0, 31, 320, audio, c.audio_codec == 5);
      pcm_samples = audio.size() * 320;
    }
    const std::size_t audio_frames = audio.size();
    std::vector<std::uint64_t> audio_in_times = times_of(audio, false);
    frames.insert(frames.end(), audio.begin(), audio.end());
    interleave(frames);

    const std::string path = write_file(std::string("streams_") + std::to_string(&c - kStreams) + ".mp4", frames);
    EXPECT_EQ(test::decode_errors(path), "");

    // Video: one packet per frame, exact positions, keys on the 'I' frames.
    std::vector<planned> video(frames.begin(), frames.end());
    video.erase(std::remove_if(video.begin(), video.end(), [](const planned& p) { return !p.video; }), video.end());
    std::vector<bool> keys;
    for (const auto& v : video) keys.push_back(v.key);
    const auto vs = stream_of(path, "video");
    EXPECT_EQ(vs.timescale, 90000u);
    // One frame at 25 fps is 40000 us or exactly 3600 units, so no tolerance is needed.
    check_track(vs, times_of(video, true), keys, 0);
    EXPECT_EQ(vs.packets.size(), video_frames);

    const auto as = stream_of(path, "audio");
    const Json::Value walk = test::walk_boxes(path);
    EXPECT_EQ(walk["errors"].size(), 0u) << walk["errors"].toStyledString();
    if (c.audio_codec == kAudioCodecAac) {
      EXPECT_EQ(as.timescale, 44100u);
      check_track(as, audio_in_times, {}, 1);
    } else {
      // FLAC frames of 1152 samples, each at the time of its first sample.
      EXPECT_EQ(as.timescale, 8000u);
      // Rounded up, since the samples left at the end make a short last frame: 24000 / 1152 is 20
      // whole frames and 960 samples, so 21.
      const std::size_t flac_frames = (pcm_samples + 1151) / 1152;
      std::vector<std::uint64_t> flac_times;
      for (std::size_t k = 0; k < flac_frames; ++k) {
        // s is the first sample of FLAC frame k and j the input frame holding it. For k = 1, s is
        // 1152, j is 3 and 192 samples remain, so the time is that of input frame 3 plus 24000 us.
        const std::size_t s = k * 1152, j = s / 320;
        flac_times.push_back(audio_in_times[j] + (s - j * 320) * 125);
      }
      check_track(as, flac_times, {}, 1);
      const std::string flac = rebuild_flac(path, walk, as.index);
      EXPECT_EQ(test::run_command("flac -s -t '" + flac + "' 2>/dev/null"), 0);
      // The short last frame must not be padded, so the count has to match exactly.
      EXPECT_EQ(flac_decoded_samples(flac), pcm_samples);
    }

    // Tree order, and an index record per sample, video first.
    const auto order = top_level_and_track_boxes(walk);
    const std::vector<std::string> head = {"ftyp", "free", "mdat", "moov", "moov/mvhd", "moov/trak"};
    ASSERT_GE(order.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6), head);
    EXPECT_EQ(order.back(), "free");
    const Json::Value& index = walk["index"];
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0]["samples"].asUInt64(), vs.packets.size());
    EXPECT_EQ(index[1]["samples"].asUInt64(), as.packets.size());
    EXPECT_EQ(index[0]["records"][0]["type"].asString(), "I");
    // Audio turned into FLAC is recorded as 200 whatever codec it came in; AAC keeps its 10.
    EXPECT_EQ(index[1]["records"][0]["codec"].asInt(), c.audio_codec == kAudioCodecAac ? 10 : 200);
    (void)audio_frames;
  }
}

TEST(Mp4WriterChunks, ChunksStayBelowOneMebibyte) {
  if (!test::have_tool("python3")) GTEST_SKIP() << "python3 is needed";
  struct { bool interleaved; const char* why; } cases[] = {
      {false, "a 3 MiB run of video"}, {true, "audio between the video samples"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = test::media_temp_dir() + "/chunks.mp4";
    mp4_writer w;
    ASSERT_EQ(w.open(path.c_str(), false), 0);
    std::vector<std::uint8_t> payload(256 * 1024, 0x11);
    for (int i = 0; i < 12; ++i) {
      // Codec 3 is stored as it comes, without start-code rewriting.
      const auto f = test::media_frame(test::video_head(i == 0 ? 'I' : 'P', 3, kT0 + i * 40000, 64, 64), payload);
      ASSERT_EQ(w.write_frame(f.data(), static_cast<std::uint32_t>(f.size())), 0);
      if (c.interleaved) {
        const auto a = test::media_frame(test::audio_head(kAudioCodecPcm16, kT0 + i * 40000, 8000, 1, 640),
                                         std::vector<std::uint8_t>(640, 1));
        ASSERT_EQ(w.write_frame(a.data(), static_cast<std::uint32_t>(a.size())), 0);
      }
    }
    ASSERT_EQ(w.finish(), 0);
    const Json::Value walk = test::walk_boxes(path);
    ASSERT_EQ(walk["errors"].size(), 0u);
    const auto stco = test::box_payload(path, walk, "moov/trak/mdia/minf/stbl/stco");
    atom_stco offsets(nullptr, nullptr);
    ASSERT_EQ(offsets.parse_payload(stco, nullptr), 0);
    if (c.interleaved) {
      EXPECT_EQ(offsets.offsets.size(), 12u);
    } else {
      // A fourth 256 KiB sample would bring a chunk to 1 MiB, so at most three fit below the limit
      // and 12 samples need four chunks or more.
      EXPECT_GE(offsets.offsets.size(), 4u);
      // With nothing but video in the file, the distance between two offsets bounds the size of
      // the chunk between them. The last chunk has no offset after it and is not measured.
      for (std::size_t i = 1; i < offsets.offsets.size(); ++i)
        EXPECT_LT(offsets.offsets[i] - offsets.offsets[i - 1], 0x100000u);
    }
  }
}

// ---------------------------------------------------------------------------
// Faults and failure paths
// ---------------------------------------------------------------------------

std::vector<std::uint8_t> alaw_frame(std::uint64_t t, std::uint32_t n, std::uint16_t bytes = 320) {
  std::vector<std::uint8_t> payload(bytes);
  // The pattern depends on n, so neighbouring frames differ and a repeated one changes the audio.
  // The block size in the head equals the payload, which makes each frame one whole block.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(0xD5 ^ (i * 7 + n));
  return test::media_frame(test::audio_head(kAudioCodecAlaw, t, 8000, 1, bytes, n), payload);
}

std::vector<std::vector<std::uint8_t>> small_h264(int frames) {
  test::video_options o;
  o.frames = frames;
  std::vector<std::vector<std::uint8_t>> out;
  std::uint64_t t = kT0;
  for (const auto& u : test::split_annexb(test::make_h264(o), false))
    out.push_back(test::media_frame(test::video_head(u.key ? 'I' : 'P', 1, t += 40000, 320, 240), u.bytes));
  return out;
}

TEST(Mp4WriterFaults, RefusedFramesLeaveTheFileSound) {
  REQUIRE_TOOLS();
  const auto video = small_h264(10);
  ASSERT_EQ(video.size(), 10u);
  auto good_audio = alaw_frame(kT0, 1);
  struct bad_case {
    std::vector<std::uint8_t> frame;
    std::uint32_t length;
    const char* why;
  };
  // Each case is offered once, after the good video frame of the same index, so there may be no
  // more cases than the 10 video frames; there are 8.
  std::vector<bad_case> cases;
  {
    auto f = alaw_frame(kT0, 2);
    cases.push_back({f, static_cast<std::uint32_t>(f.size() - 1), "head Length beyond the bytes given"});
  }
  {
    auto f = alaw_frame(kT0, 3);
    store_le16(f.data() + 38, 0);
    cases.push_back({f, static_cast<std::uint32_t>(f.size()), "block size 0"});
  }
  {
    // The payload starts like a valid block head; what makes the frame wrong is the block size of
    // 3, less than the 4 bytes of that head.
    std::vector<std::uint8_t> p = {0x00, 0x01, 0x00, 0x00, 0xD5, 0xD5};
    auto f = test::media_frame(test::audio_head(kAudioCodecAlaw, kT0, 8000, 1, 3), p);
    cases.push_back({f, static_cast<std::uint32_t>(f.size()), "3-byte blocks cannot hold a block head"});
  }
  {
    auto f = test::media_frame(test::audio_head(kAudioCodecAlaw, kT0, 8000, 1, 400), std::vector<std::uint8_t>(320));
    cases.push_back({f, static_cast<std::uint32_t>(f.size()), "no whole block"});
  }
  {
    auto f = alaw_frame(kT0, 4);
    f[3] = 'e';
    cases.push_back({f, static_cast<std::uint32_t>(f.size()), "enciphered magic"});
  }
  {
    auto f = alaw_frame(kT0, 5);
    store_le32(f.data() + 32, 0);
    cases.push_back({f, static_cast<std::uint32_t>(f.size()), "sample rate 0"});
  }
  {
    auto f = alaw_frame(kT0, 6);
    f[4] = 'X';
    cases.push_back({f, static_cast<std::uint32_t>(f.size()), "unknown frame type"});
  }
  cases.push_back({good_audio, 39, "shorter than a head"});

  const std::string path = test::media_temp_dir() + "/refused.mp4";
  mp4_writer w;
  ASSERT_EQ(w.open(path.c_str(), false), 0);
  for (std::size_t i = 0; i < video.size(); ++i) {
    ASSERT_EQ(w.write_frame(video[i].data(), static_cast<std::uint32_t>(video[i].size())), 0);
    if (i < cases.size()) {
      SCOPED_TRACE(cases[i].why);
      EXPECT_EQ(w.write_frame(cases[i].frame.data(), cases[i].length), -1);
    }
  }
  EXPECT_EQ(w.finish(), 0);
  EXPECT_EQ(test::decode_errors(path), "");
  EXPECT_EQ(stream_of(path, "video").packets.size(), 10u);
  EXPECT_EQ(test::walk_boxes(path)["errors"].size(), 0u);
}

TEST(Mp4WriterFaults, SecondFileThroughTheSameWriterKeepsItsAudio) {
  REQUIRE_TOOLS();
  const auto video = small_h264(25);
  mp4_writer w;
  // One writer serves both files, so sample tables or buffered audio left from the first would
  // show in the second as a wrong packet or sample count.
  for (int file = 0; file < 2; ++file) {
    SCOPED_TRACE("file " + std::to_string(file));
    const std::string path = test::media_temp_dir() + "/again" + std::to_string(file) + ".mp4";
    ASSERT_EQ(w.open(path.c_str(), false), 0);
    for (std::size_t i = 0; i < video.size(); ++i) {
      ASSERT_EQ(w.write_frame(video[i].data(), static_cast<std::uint32_t>(video[i].size())), 0);
      const auto a = alaw_frame(kT0 + 40000 * (i + 1), static_cast<std::uint32_t>(i));
      ASSERT_EQ(w.write_frame(a.data(), static_cast<std::uint32_t>(a.size())), 0);
    }
    ASSERT_EQ(w.finish(), 0);
    // 25 x 320 samples: 6 whole FLAC frames and the tail.
    const auto as = stream_of(path, "audio");
    EXPECT_EQ(as.packets.size(), 7u);
    const Json::Value walk = test::walk_boxes(path);
    const std::string flac = rebuild_flac(path, walk, as.index);
    EXPECT_EQ(test::run_command("flac -s -t '" + flac + "' 2>/dev/null"), 0);
    EXPECT_EQ(flac_decoded_samples(flac), 25u * 320);
    EXPECT_EQ(test::decode_errors(path), "");
  }
}

TEST(Mp4WriterFaults, FullDiskIsReported) {
  REQUIRE_TOOLS();
  const auto video = small_h264(50);
  {
    // Every write refused.
    mp4_writer w;
    // /dev/full opens normally and fails each write with a no-space error, so open returns 0 and
    // the fault appears only later.
    ASSERT_EQ(w.open("/dev/full", false), 0);
    int refused = 0;
    for (int pass = 0; pass < 20; ++pass)
      for (const auto& f : video)
        if (w.write_frame(f.data(), static_cast<std::uint32_t>(f.size())) != 0) ++refused;
    // Frames may be accepted until data reaches the device, so the check asks for at least one
    // refusal among 1000, not for all. finish must report the failure in any case.
    EXPECT_GT(refused, 0);
    EXPECT_EQ(w.finish(), -1);
  }
  {
    // A disk that fills up part of the way through the file.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered: it can be raised again up to the hard one, whereas a process
    // without privileges cannot raise a lowered hard limit.
    small.rlim_cur = 600 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string path = test::media_temp_dir() + "/full.mp4";
    mp4_writer w;
    ASSERT_EQ(w.open(path.c_str(), false), 0);
    int first_refused = -1, n = 0;
    for (int pass = 0; pass < 40; ++pass)
      for (const auto& f : video) {
        // write_frame stands first in the condition so that it runs for every frame, also after
        // the first refusal. A first_refused above 0 then means the file began well before it
        // failed.
        if (w.write_frame(f.data(), static_cast<std::uint32_t>(f.size())) != 0 && first_refused < 0)
          first_refused = n;
        ++n;
      }
    EXPECT_GT(first_refused, 0);
    EXPECT_EQ(w.finish(), -1);
    // The limit holds for the whole process and must go back before the next file, or that one and
    // later tests would be cut short too.
    setrlimit(RLIMIT_FSIZE, &old);
    // The writer takes the next file as if nothing had happened.
    const std::string next = test::media_temp_dir() + "/after_full.mp4";
    ASSERT_EQ(w.open(next.c_str(), false), 0);
    for (const auto& f : video) EXPECT_EQ(w.write_frame(f.data(), static_cast<std::uint32_t>(f.size())), 0);
    EXPECT_EQ(w.finish(), 0);
    EXPECT_EQ(stream_of(next, "video").packets.size(), video.size());
  }
}

TEST(Mp4WriterFaults, LargeFrameAfterAFormatChange) {
  REQUIRE_TOOLS();
  const auto video = small_h264(5);
  // A 3 MiB key frame of another width: bigger than the 2 MiB frame buffers.
  std::vector<std::uint8_t> big(3 * 1024 * 1024);
  // Values run from 0x40 to 0x7C, never 0 or 1, so no start code can turn up inside the payload
  // and it counts as one unit.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(0x40 | (i * 13 % 61));
  big[0] = big[1] = big[2] = 0;
  big[3] = 1;
  // With the 4-byte start code before it, 0x65 marks an H.264 IDR slice. The rest is not a real
  // picture, so this test checks bytes and sizes and does not decode.
  big[4] = 0x65;
  const auto frame = test::media_frame(test::video_head('I', 1, kT0 + 400000, 640, 480), big);
  const std::string path = test::media_temp_dir() + "/big.mp4";
  mp4_writer w;
  ASSERT_EQ(w.open(path.c_str(), false), 0);
  for (const auto& f : video) ASSERT_EQ(w.write_frame(f.data(), static_cast<std::uint32_t>(f.size())), 0);
  ASSERT_EQ(w.write_frame(frame.data(), static_cast<std::uint32_t>(frame.size())), 0);
  ASSERT_EQ(w.finish(), 0);
  const auto vs = stream_of(path, "video");
  ASSERT_EQ(vs.packets.size(), 6u);
  // One length prefix over the unit and the 40-byte head copy after it.
  EXPECT_EQ(vs.packets.back().size, static_cast<std::int64_t>(big.size()) + 40);
  const auto bytes = test::read_whole_file(path);
  const std::int64_t at = vs.packets.back().pos;
  // The length leaves out its own 4 bytes: 3145764.
  EXPECT_EQ(load_be32(bytes.data() + at), big.size() - 4 + 40);
  EXPECT_EQ(std::memcmp(bytes.data() + at + 4 + big.size() - 4, frame.data(), 40), 0);
  const Json::Value walk = test::walk_boxes(path);
  EXPECT_EQ(walk["errors"].size(), 0u);
  EXPECT_EQ(walk["index"][0]["records"][5]["length"].asUInt64(), big.size() + 40);
}

TEST(Mp4WriterFaults, FrameTimesFromAcrossTheWholeRangeKeepTheFileSound) {
  REQUIRE_TOOLS();
  // A device's times are any 64-bit values: jumps across the whole range,
  // back and forth, must neither overflow the time line nor make a sample
  // last longer than the longest pause the gap rule lets through.
  const auto video = small_h264(8);
  // The first step, 2^63, is the most negative number when read as signed 64-bit; others step back
  // from the top of the range to near 0.
  const std::uint64_t times[] = {0, 0x8000000000000000ull, 40000, ~0ull, 0x7FFFFFFFFFFFFFFFull, 80000,
                                 0xC000000000000000ull, 120000};
  const std::string path = test::media_temp_dir() + "/time-jumps.mp4";
  mp4_writer w;
  ASSERT_EQ(w.open(path.c_str(), false), 0);
  for (std::size_t i = 0; i < video.size(); ++i) {
    auto f = video[i];
    store_le64(f.data() + 16, times[i]);
    ASSERT_EQ(w.write_frame(f.data(), static_cast<std::uint32_t>(f.size())), 0) << i;
  }
  ASSERT_EQ(w.finish(), 0);
  const auto vs = stream_of(path, "video");
  ASSERT_EQ(vs.packets.size(), video.size());
  for (const auto& p : vs.packets) {
    EXPECT_GT(p.duration, 0);
    // 3.04 s is the 3 s limit plus one 40 ms frame, 273600 units at 90000.
    EXPECT_LE(p.duration, static_cast<std::int64_t>(vs.timescale) * 304 / 100);
  }
  EXPECT_EQ(test::decode_errors(path), "");
}

TEST(Mp4WriterFaults, NothingWrittenGivesAnEmptyFile) {
  const std::string path = test::media_temp_dir() + "/nothing.mp4";
  mp4_writer w;
  ASSERT_EQ(w.open(path.c_str(), false), 0);
  // With no frame written there is nothing to index: finish succeeds, writes no boxes and may be
  // called again.
  EXPECT_EQ(w.finish(), 0);
  EXPECT_EQ(w.finish(), 0);
  EXPECT_TRUE(test::read_whole_file(path).empty());
}

}  // namespace
}  // namespace kavro
