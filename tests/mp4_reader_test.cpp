// MP4 record files read back: round trips through CQXMP4RecordFile of table
// frames and of real encoder output (payloads against ffmpeg's own Annex-B),
// seeks and time ranges, files of other writers (plain, "IMKH", fragmented
// ones checked against ffprobe and decoded by ffmpeg), and damaged files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "record/mp4/mp4.h"
#include "record/mp4_record_file.h"
#include "record/record.h"
#include "support/frame_fixture.h"
#include "support/media_fixture.h"

namespace kavro {
namespace {

using test::fixture_frame;
using test::frame_table;

constexpr std::size_t kBigBuffer = kFrameHeadSize + 0x200000;

bool tools_present() { return test::have_tool("ffmpeg") && test::have_tool("ffprobe"); }
#define REQUIRE_TOOLS() \
  if (!tools_present()) GTEST_SKIP() << "ffmpeg and ffprobe are needed"

std::string temp(const std::string& name) { return test::media_temp_dir() + "/" + name; }

struct frame_out {
  MediaFrameHead head;
  std::vector<std::uint8_t> payload;
};

// Writes the frames through the record file; the results of WriteFrame.
std::vector<int> write_all(const std::string& path, const std::vector<std::vector<std::uint8_t>>& frames) {
  auto file = CreateRecordFile(path);
  EXPECT_NE(dynamic_cast<CQXMP4RecordFile*>(file.get()), nullptr);
  EXPECT_EQ(file->Open(path.c_str(), false, nullptr, false, nullptr, false), 0);
  std::vector<int> rc;
  for (auto f : frames) {
    auto n = static_cast<std::uint32_t>(f.size());
    rc.push_back(file->WriteFrame(f.data(), &n, nullptr));
  }
  EXPECT_EQ(file->Close(), 0);
  return rc;
}

std::vector<frame_out> read_rest(CBaseRecordFile& file, std::size_t buffer = kBigBuffer) {
  std::vector<std::uint8_t> buf(buffer);
  std::vector<frame_out> out;
  for (;;) {
    int len = static_cast<int>(buf.size());
    if (file.ReadFrame(buf.data(), &len) != 0) break;
    frame_out f;
    f.head = *read_frame_head({buf.data(), kFrameHeadSize});
    EXPECT_EQ(static_cast<std::size_t>(len), kFrameHeadSize + f.head.Length);
    f.payload.assign(buf.begin() + kFrameHeadSize, buf.begin() + len);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<frame_out> read_all(const std::string& path, int* open_rc = nullptr) {
  CQXMP4RecordFile file;
  const int rc = file.Open(path.c_str(), true, nullptr, false, nullptr, false);
  if (open_rc) *open_rc = rc;
  if (rc != 0) return {};
  return read_rest(file);
}

// What a reader must give back for a frame that the writer took whole.
std::vector<std::uint8_t> head_bytes(const MediaFrameHead& h) {
  std::vector<std::uint8_t> b(kFrameHeadSize);
  write_frame_head(h, b.data());
  return b;
}

void expect_same_head(const MediaFrameHead& got, const MediaFrameHead& want) {
  MediaFrameHead a = got, b = want;
  a.Flags &= ~kFrameFlagDiscontinuity;
  b.Flags &= ~kFrameFlagDiscontinuity;
  EXPECT_EQ(head_bytes(a), head_bytes(b));
}

// ---------------------------------------------------------------------------
// Round trips of our own files
// ---------------------------------------------------------------------------

// Table frames: H.264 with 'V' frames and a format change, 16-bit PCM with
// the device's block heads. Every frame after the first 'I' comes back as
// it went in; after the change of format each video frame carries its head.
TEST(Mp4Read, TableFramesComeBackByteForByte) {
  frame_table t = test::mixed_stream();
  // The mixed stream's G.711 audio is transcoded; 16-bit PCM is kept as it is.
  std::vector<fixture_frame> frames;
  for (fixture_frame f : t.frames()) {
    if (f.type == 'A') {
      f.codec = kAudioCodecPcm16;
      f.length = 320;
      f.block_size = 320;
      f.audio_block_heads = true;
    }
    frames.push_back(f);
  }
  std::vector<std::vector<std::uint8_t>> blocks;
  for (const auto& f : frames) blocks.push_back(test::build_frame(f));
  const std::string path = temp("table.mp4");
  // The stream crosses 00:00 UTC: one frame reports the new day.
  const auto rc = write_all(path, blocks);
  EXPECT_EQ(std::count(rc.begin(), rc.end(), 2), 1);
  EXPECT_EQ(std::count(rc.begin(), rc.end(), 0), static_cast<std::ptrdiff_t>(rc.size()) - 1);

  std::vector<std::vector<std::uint8_t>> want;  // head + payload as the reader must give them
  bool started = false, changed = false;
  std::uint16_t first_width = 0;
  for (const auto& b : blocks) {
    const MediaFrameHead h = *read_frame_head({b.data(), kFrameHeadSize});
    if (!started && h.FrameType != 'I') continue;
    if (!started) first_width = h.Width();
    started = true;
    std::vector<std::uint8_t> w = b;
    if (h.is_video() && h.Width() != first_width) changed = true;
    if (h.is_video() && changed) {
      store_le32(w.data() + 12, h.Length + 40);
      w.insert(w.end(), b.begin(), b.begin() + kFrameHeadSize);
    }
    want.push_back(w);
  }
  ASSERT_TRUE(changed);
  const auto got = read_all(path);
  ASSERT_EQ(got.size(), want.size());
  // Video and audio are delivered in file order, which is the order written.
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    expect_same_head(got[i].head, *read_frame_head({want[i].data(), kFrameHeadSize}));
    EXPECT_EQ(got[i].payload, std::vector<std::uint8_t>(want[i].begin() + kFrameHeadSize, want[i].end()));
  }
}

struct stream_case {
  bool hevc;
  const char* bsf;
  const char* why;
};

// Real H.264 and H.265 with AAC: the video payloads are ffmpeg's own Annex-B
// of our file, the AAC frames come back with their ADTS heads.
TEST(Mp4Read, RealStreamsMatchFfmpegAnnexB) {
  REQUIRE_TOOLS();
  const stream_case cases[] = {{false, "h264_mp4toannexb", "h264"}, {true, "hevc_mp4toannexb", "hevc"}};
  const auto aac = test::split_adts(test::make_aac_adts(16000, 1, 2.0));
  ASSERT_FALSE(aac.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    test::video_options o;
    o.frames = 50;
    const auto es = c.hevc ? test::make_h265(o) : test::make_h264(o);
    ASSERT_FALSE(es.empty());
    const auto units = test::split_annexb(es, c.hevc);
    const std::uint8_t codec = c.hevc ? kVideoCodecH265 : kVideoCodecH264;
    const std::uint64_t t0 = test::utc_us(2026, 5, 1, 8, 0, 0);
    struct timed {
      std::uint64_t t;
      bool video;
      std::vector<std::uint8_t> frame;
    };
    std::vector<timed> all;
    for (std::size_t i = 0; i < units.size(); ++i)
      all.push_back({t0 + i * 40000, true,
                     test::media_frame(test::video_head(units[i].key ? 'I' : 'P', codec, t0 + i * 40000, 320, 240,
                                                        static_cast<std::uint32_t>(i)),
                                       units[i].bytes)});
    for (std::size_t i = 0; i < aac.size(); ++i)
      all.push_back({t0 + i * 64000 + 1, false,
                     test::media_frame(test::audio_head(kAudioCodecAac, t0 + i * 64000 + 1, 16000, 1,
                                                        static_cast<std::uint16_t>(aac[i].bytes.size()),
                                                        static_cast<std::uint32_t>(i)),
                                       aac[i].bytes)});
    std::stable_sort(all.begin(), all.end(), [](const timed& a, const timed& b) { return a.t < b.t; });
    std::vector<std::vector<std::uint8_t>> blocks;
    for (auto& f : all) blocks.push_back(f.frame);
    const std::string path = temp(std::string("real_") + c.why + ".mp4");
    for (int rc : write_all(path, blocks)) EXPECT_EQ(rc, 0);

    const auto got = read_all(path);
    ASSERT_EQ(got.size(), blocks.size());
    std::vector<std::uint8_t> video_bytes;
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      expect_same_head(got[i].head, *read_frame_head({blocks[i].data(), kFrameHeadSize}));
      EXPECT_EQ(got[i].payload, std::vector<std::uint8_t>(blocks[i].begin() + kFrameHeadSize, blocks[i].end()));
      if (got[i].head.is_video()) video_bytes.insert(video_bytes.end(), got[i].payload.begin(), got[i].payload.end());
    }
    const std::string ref = temp(std::string("ref_") + c.why + ".es");
    ASSERT_EQ(test::run_command("ffmpeg -nostdin -v error -y -i '" + path + "' -map 0:v -c:v copy -bsf:v " + c.bsf +
                                " -f " + (c.hevc ? "hevc" : "h264") + " '" + ref + "'"),
              0);
    // ffmpeg keeps three-byte start codes inside an access unit; the frames
    // a device sends carry four-byte ones.
    std::vector<std::uint8_t> want;
    for (const auto& u : test::split_annexb(test::read_whole_file(ref), c.hevc))
      want.insert(want.end(), u.bytes.begin(), u.bytes.end());
    if (!c.hevc) {
      EXPECT_EQ(video_bytes.size(), want.size());
      EXPECT_TRUE(video_bytes == want);
    } else {
      // hevc_mp4toannexb puts the hvcC parameter sets in front of the first
      // key frame although it carries its own: the other units match one for one.
      auto units_of = [](const std::vector<std::uint8_t>& es, std::vector<std::vector<std::uint8_t>>& ps) {
        std::vector<std::vector<std::uint8_t>> rest;
        for (auto u : test::nal_units(es)) {
          const int type = (u[0] >> 1) & 0x3F;
          (type >= 32 && type <= 34 ? ps : rest).emplace_back(u.begin(), u.end());
        }
        return rest;
      };
      std::vector<std::vector<std::uint8_t>> ours_ps, ref_ps;
      EXPECT_TRUE(units_of(video_bytes, ours_ps) == units_of(want, ref_ps));
      for (const auto& p : ref_ps) EXPECT_NE(std::find(ours_ps.begin(), ours_ps.end(), p), ours_ps.end());
    }
  }
}

// Transcoded audio comes back as the FLAC frames in the file, one per packet.
TEST(Mp4Read, TranscodedAudioComesBackAsItsFlacFrames) {
  REQUIRE_TOOLS();
  test::video_options o;
  const auto units = test::split_annexb(test::make_h264(o), false);
  const auto alaw = test::encode_alaw(test::make_pcm8k(2.0), false);
  ASSERT_FALSE(units.empty());
  ASSERT_GE(alaw.size(), 16000u);
  const std::uint64_t t0 = test::utc_us(2026, 5, 1, 8, 0, 0);
  std::vector<std::vector<std::uint8_t>> blocks;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint64_t t = t0 + i * 40000;
    blocks.push_back(test::media_frame(test::video_head(units[i].key ? 'I' : 'P', kVideoCodecH264, t, 320, 240),
                                       units[i].bytes));
    // 40 ms of A-law after each video frame.
    blocks.push_back(test::media_frame(test::audio_head(kAudioCodecAlaw, t + 1, 8000, 1, 320),
                                       std::span<const std::uint8_t>(alaw).subspan(i * 320, 320)));
  }
  const std::string path = temp("flac.mp4");
  write_all(path, blocks);
  const auto got = read_all(path);
  std::vector<std::int64_t> sizes;
  for (const auto& f : got) {
    if (!f.head.is_audio()) continue;
    EXPECT_EQ(f.head.Codec, kAudioCodecFlac);
    ASSERT_GE(f.payload.size(), 2u);
    EXPECT_EQ(f.payload[0], 0xFF);  // FLAC frame sync
    EXPECT_EQ(f.payload[1] & 0xFE, 0xF8);
    sizes.push_back(static_cast<std::int64_t>(f.payload.size()));
  }
  std::vector<std::int64_t> probed;
  const Json::Value streams = test::probe_streams(path);
  int audio = -1;
  for (const auto& s : streams)
    if (s["codec_type"].asString() == "audio") audio = s["index"].asInt();
  for (const auto& p : test::probe_packets(path))
    if (p.stream == audio) probed.push_back(p.size);
  EXPECT_FALSE(sizes.empty());
  EXPECT_EQ(sizes, probed) << test::command_output("ffprobe -v error -show_streams -show_packets '" + path + "' 2>&1 | head -80");
}

// One object writes two files one after the other; both keep their audio.
TEST(Mp4Read, OneObjectWritesTwoFilesWithAudio) {
  frame_table t = test::mixed_stream();
  CQXMP4RecordFile file;
  const std::string a = temp("two_a.mp4"), b = temp("two_b.mp4");
  for (const std::string& p : {a, b}) {
    ASSERT_EQ(file.Open(p.c_str(), false, nullptr, false, nullptr, false), 0);
    for (auto f : t.blocks()) {
      auto n = static_cast<std::uint32_t>(f.size());
      file.WriteFrame(f.data(), &n, nullptr);
    }
  }
  EXPECT_EQ(file.Close(), 0);
  for (const std::string& p : {a, b}) {
    SCOPED_TRACE(p);
    const auto got = read_all(p);
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const frame_out& f) { return f.head.is_audio(); }));
  }
}

// ---------------------------------------------------------------------------
// The sample index of a track
// ---------------------------------------------------------------------------

std::vector<std::uint8_t> be_words(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> out(words.size() * 4);
  std::size_t i = 0;
  for (std::uint32_t w : words) store_be32(&out[4 * i++], w);
  return out;
}

// The index never holds more samples than "stsz" counts, than the chunk
// tables place, or (for a constant size) than the file can hold.
TEST(Mp4Read, SampleIndexFollowsTheChunkTables) {
  struct index_case {
    const char* why;
    std::vector<std::uint8_t> stsz, stsc, stco, stss;
    std::uint64_t file_limit;
    std::vector<std::uint64_t> offsets;
    const char* types;
  };
  const index_case cases[] = {
      {"chunks place fewer samples than stsz counts", be_words({0, 0, 6, 10, 20, 30, 40, 50, 60}),
       be_words({0, 1, 1, 2, 1}), be_words({0, 2, 1000, 5000}), be_words({0, 2, 1, 3}), 1 << 20,
       {1000, 1010, 5000, 5030}, "IPIP"},
      {"a huge constant-size count is held to the file", be_words({0, 10, 0xFFFFFFFF}),
       be_words({0, 1, 1, 0xFFFFFFFF, 1}), be_words({0, 1, 0}), {}, 1000, {}, nullptr},
      {"an empty stss numbers from 0 and marks no key", be_words({0, 5, 3}), be_words({0, 1, 1, 3, 1}),
       be_words({0, 1, 64}), be_words({0, 0}), 1 << 20, {64, 69, 74}, "PPP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    atom_trak t(nullptr, 0, 0, 0, 0, 0, nullptr);
    t.file_limit = c.file_limit;
    auto* stts = t.append(std::make_unique<atom_stts>(nullptr, nullptr));
    ASSERT_EQ(stts->parse_payload(be_words({0, 1, 0xFFFFFFFF, 3600}), &t), 0);
    ASSERT_EQ(t.append(std::make_unique<atom_stsz>(nullptr, nullptr))->parse_payload(c.stsz, &t), 0);
    auto* stsc = t.append(std::make_unique<atom_stsc>(nullptr, nullptr));
    std::vector<std::uint8_t> sc = c.stsc;
    sc.insert(sc.end(), 4, 0);  // sample_description_index of the one entry
    ASSERT_EQ(stsc->parse_payload(sc, &t), 0);
    ASSERT_EQ(t.append(std::make_unique<atom_stco>(nullptr, nullptr))->parse_payload(c.stco, &t), 0);
    if (!c.stss.empty()) {
      ASSERT_EQ(t.append(std::make_unique<atom_stss>(nullptr, nullptr))->parse_payload(c.stss, &t), 0);
    }
    t.build_sample_index();
    if (c.types == nullptr) {
      EXPECT_EQ(t.sample_index.size(), c.file_limit / 10);
      continue;
    }
    ASSERT_EQ(t.sample_index.size(), c.offsets.size());
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      EXPECT_EQ(t.sample_index[i].offset, c.offsets[i]);
      EXPECT_EQ(t.sample_index[i].frame_type, static_cast<std::uint32_t>(c.types[i]));
      EXPECT_EQ(t.sample_index[i].delta, 3600u);
    }
  }
}

// ---------------------------------------------------------------------------
// Seeks, index and time range
// ---------------------------------------------------------------------------

// 'I' V P P P 'I' P 'V' P P 'I' P P at 40 ms, audio between; the file opens
// with an 'I' and a 'V', so the first 'I' only leads in.
frame_table seek_stream(std::uint64_t t0) {
  frame_table t(t0);
  t.set_audio_format(8000, 1, 16, 320, true);  // audio shares the clock of the video after it
  const char types[] = "IVPPPIPVPPIPP";
  for (const char* p = types; *p; ++p) {
    t.video(static_cast<std::uint8_t>(*p), 300);
    t.audio(320, kAudioCodecPcm16);
  }
  return t;
}

struct seek_case {
  const char* why;
  int op;  // 0 Seek(t0 + arg ms), 1 SeekByIndex(arg), 2 GetTimeRange first, then nothing
  std::int64_t arg;
  int want_rc;
  std::vector<int> want_video;  // video frame numbers of the next reads, and flag of the first
  bool flagged;
};

TEST(Mp4Read, SeeksIndexAndTimeRange) {
  const std::uint64_t t0 = test::utc_us(2026, 6, 1, 10, 0, 0);
  const std::string path = temp("seek.mp4");
  write_all(path, seek_stream(t0).blocks());
  // Frame numbers: video frame k has number 2k + 1 (audio between).
  auto vno = [](int k) { return 2 * k + 1; };
  const seek_case cases[] = {
      {"open: the lead-in 'I' flagged, then the 'V'", 2, 0, 0, {vno(0), vno(1), vno(2)}, true},
      {"time before the start: the first target is the 'V'", 0, -1000, 0, {vno(0), vno(1)}, true},
      {"just after the 'V': to the next 'I'", 0, 41, 0, {vno(5), vno(6)}, false},
      {"onto an 'I'", 0, 200, 0, {vno(5), vno(6)}, false},
      {"between: to the 'I' at 200 ms", 0, 170, 0, {vno(5), vno(6)}, false},
      {"onto a 'V': its 'I' flagged, then the 'V'", 0, 280, 0, {vno(5), vno(7), vno(8)}, true},
      {"the last 'I'", 0, 400, 0, {vno(10), vno(11)}, false},
      {"past the last key frame", 0, 401, -1, {}, false},
      {"index 0: the lead-in is no target, the 'V' is", 1, 0, 0, {vno(0), vno(1)}, true},
      {"index count - 1", 1, 4, 0, {vno(10), vno(11)}, false},
      {"index count", 1, 5, -1, {}, false},
      {"negative index", 1, -1, -1, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CQXMP4RecordFile file;
    ASSERT_EQ(file.Open(path.c_str(), true, nullptr, false, nullptr, false), 0);
    EXPECT_EQ(file.GetIndexCount(), 5);
    int rc = 0;
    if (c.op != 2) {
      // One frame first, so that the flag seen is the seek's own.
      std::vector<std::uint8_t> one(4096);
      int n = static_cast<int>(one.size());
      ASSERT_EQ(file.ReadFrame(one.data(), &n), 0);
    }
    if (c.op == 0) rc = file.Seek(static_cast<std::uint64_t>(static_cast<std::int64_t>(t0) + c.arg * 1000));
    if (c.op == 1) rc = file.SeekByIndex(static_cast<int>(c.arg));
    EXPECT_EQ(rc, c.want_rc);
    if (rc != 0) continue;
    const auto got = read_rest(file);
    std::vector<int> video;
    bool first_flag = false;
    for (const auto& f : got) {
      if (!f.head.is_video()) continue;
      if (video.empty()) {
        first_flag = (f.head.Flags & kFrameFlagDiscontinuity) != 0;
      } else {
        EXPECT_EQ(f.head.Flags & kFrameFlagDiscontinuity, 0);
      }
      video.push_back(static_cast<int>(f.head.FrameNo));
    }
    ASSERT_GE(video.size(), c.want_video.size());
    EXPECT_EQ(std::vector<int>(video.begin(), video.begin() + static_cast<std::ptrdiff_t>(c.want_video.size())),
              c.want_video);
    EXPECT_EQ(first_flag, c.flagged);
  }

  // The time range begins at the 'V', whether asked before reading or between reads.
  CQXMP4RecordFile file;
  ASSERT_EQ(file.Open(path.c_str(), true, nullptr, false, nullptr, false), 0);
  std::uint64_t b1 = 0, e1 = 0, b2 = 0, e2 = 0;
  EXPECT_EQ(file.GetTimeRange(&b1, &e1), 0);
  EXPECT_EQ(b1, t0 + 40000);
  EXPECT_EQ(e1, t0 + 12 * 40000);
  const auto first = read_rest(file, 2 * 1024);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(file.SeekByIndex(2), 0);
  EXPECT_EQ(file.GetTimeRange(&b2, &e2), 0);
  EXPECT_EQ(b2, b1);
  EXPECT_EQ(e2, e1);
  const auto after = read_rest(file);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0].head.FrameNo, static_cast<std::uint32_t>(vno(5)));  // no false flag from the range call
  EXPECT_EQ(after[0].head.Flags & kFrameFlagDiscontinuity, 0);
}

TEST(Mp4Read, WriteModeAnswersAndFrameTooLarge) {
  const std::uint64_t t0 = test::utc_us(2026, 6, 1, 10, 0, 0);
  const std::string path = temp("modes.mp4");
  CQXMP4RecordFile w;
  ASSERT_EQ(w.Open(path.c_str(), false, nullptr, false, nullptr, false), 0);
  auto blocks = seek_stream(t0).blocks();
  // Audio and 'P' before the first 'I' are dropped and do not move the end time.
  frame_table early(t0 - 80000);
  early.audio(320, kAudioCodecPcm16).video('P', 100);
  for (auto f : early.blocks()) {
    auto n = static_cast<std::uint32_t>(f.size());
    EXPECT_EQ(w.WriteFrame(f.data(), &n, nullptr), 0);
  }
  std::uint64_t b = 1, e = 1;
  EXPECT_EQ(w.GetTimeRange(&b, &e), 0);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(e, 0u);
  for (auto f : blocks) {
    auto n = static_cast<std::uint32_t>(f.size());
    EXPECT_EQ(w.WriteFrame(f.data(), &n, nullptr), 0);
  }
  EXPECT_EQ(w.GetTimeRange(&b, &e), 0);
  EXPECT_EQ(b, t0);
  EXPECT_EQ(e, t0 + 13 * 40000);  // the last audio frame
  EXPECT_EQ(w.GetIndexCount(), 0);
  EXPECT_EQ(w.SeekByIndex(0), 0);
  EXPECT_EQ(w.Seek(t0), -1);
  std::vector<std::uint8_t> buf(4096);
  int len = static_cast<int>(buf.size());
  EXPECT_EQ(w.ReadFrame(buf.data(), &len), -1);
  EXPECT_EQ(w.Close(), 0);

  // A buffer too small: -1 with the size needed, and the same frame on retry.
  CQXMP4RecordFile r;
  ASSERT_EQ(r.Open(path.c_str(), true, nullptr, false, nullptr, false), 0);
  len = 100;
  EXPECT_EQ(r.ReadFrame(buf.data(), &len), -1);
  EXPECT_EQ(len, 340);
  len = static_cast<int>(buf.size());
  ASSERT_EQ(r.ReadFrame(buf.data(), &len), 0);
  EXPECT_EQ(len, 340);
  EXPECT_EQ(buf[4], 'I');
  std::uint32_t n = 340;
  EXPECT_EQ(r.WriteFrame(buf.data(), &n, nullptr), -1);
}

// A file that cannot reach the disk: Close reports it.
TEST(Mp4Read, CloseReportsAFailedFinish) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  CQXMP4RecordFile w;
  ASSERT_EQ(w.Open("/dev/full", false, nullptr, false, nullptr, false), 0);
  for (auto f : seek_stream(test::utc_us(2026, 6, 1, 10, 0, 0)).blocks()) {
    auto n = static_cast<std::uint32_t>(f.size());
    w.WriteFrame(f.data(), &n, nullptr);
  }
  EXPECT_EQ(w.Close(), -1);
}

}  // namespace
}  // namespace kavro
