// MP4 files the record file did not write: plain ones of other writers,
// "IMKH" streams, fragmented files made by ffmpeg (frames against ffprobe,
// delivered frames decoded by ffmpeg), and our own files damaged on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "record/mp4/mp4.h"
#include "record/mp4_record_file.h"
#include "support/frame_fixture.h"
#include "support/media_fixture.h"

namespace kavro {
namespace {

constexpr std::size_t kBigBuffer = kFrameHeadSize + 0x200000;

bool tools_present() { return test::have_tool("ffmpeg") && test::have_tool("ffprobe"); }
// A macro and not a function, because GTEST_SKIP returns from the function it stands in and must
// leave the test itself.
#define REQUIRE_TOOLS() \
  if (!tools_present()) GTEST_SKIP() << "ffmpeg and ffprobe are needed"

std::string temp(const std::string& name) { return test::media_temp_dir() + "/" + name; }

// Uses EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
// failed run the path is still returned, and the test fails at the latest when it opens the file.
std::string ffmpeg(const std::string& args, const std::string& out) {
  const std::string path = temp(out);
  EXPECT_EQ(test::run_command("ffmpeg -nostdin -v error -y " + args + " '" + path + "'"), 0) << args;
  return path;
}

struct frame_out {
  MediaFrameHead head;
  std::vector<std::uint8_t> payload;
};

// Reads to the first nonzero result. last_rc receives that result, which lets a caller tell a
// regular end from an error.
std::vector<frame_out> read_frames(CQXMP4RecordFile& file, int* last_rc = nullptr) {
  std::vector<std::uint8_t> buf(kBigBuffer);
  std::vector<frame_out> out;
  for (;;) {
    // Goes in as the buffer's capacity and comes back as the bytes used, so it has to be set anew
    // for every frame.
    int len = static_cast<int>(buf.size());
    const int rc = file.ReadFrame(buf.data(), &len);
    if (last_rc) *last_rc = rc;
    if (rc != 0) break;
    frame_out f;
    f.head = *read_frame_head({buf.data(), kFrameHeadSize});
    EXPECT_EQ(static_cast<std::size_t>(len), kFrameHeadSize + f.head.Length);
    f.payload.assign(buf.begin() + kFrameHeadSize, buf.begin() + len);
    out.push_back(std::move(f));
  }
  return out;
}

std::string annexb_es() {
  test::video_options o;
  o.frames = 50;
  const auto es = test::make_h264(o);
  const std::string path = temp("src.h264");
  test::write_whole_file(path, es);
  return path;
}

std::string hevc_es() {
  test::video_options o;
  o.frames = 50;
  const auto es = test::make_h265(o);
  const std::string path = temp("src.hevc");
  test::write_whole_file(path, es);
  return path;
}

TEST(Mp4Foreign, PlainFileOfAnotherWriterAndImkh) {
  REQUIRE_TOOLS();
  const std::string plain = ffmpeg("-i '" + annexb_es() + "' -c copy", "plain.mp4");
  CQXMP4RecordFile file;
  // A plain file is refused with -2, and the object must then behave as one without a file: no
  // frames, no index, no time range.
  EXPECT_EQ(file.Open(plain.c_str(), true, nullptr, false, nullptr, false), -2);
  std::vector<std::uint8_t> buf(1024);
  int len = static_cast<int>(buf.size());
  EXPECT_EQ(file.ReadFrame(buf.data(), &len), -1);
  EXPECT_EQ(file.GetIndexCount(), 0);
  std::uint64_t b = 0, e = 0;
  EXPECT_EQ(file.GetTimeRange(&b, &e), -1);

  auto bytes = test::read_whole_file(plain);
  // Overwrites four bytes at offset 40, where Open looks for this mark. The rest of the file is
  // the same as before, so the change from -2 to -5 is due to the mark alone.
  std::memcpy(bytes.data() + 40, "IMKH", 4);
  const std::string imkh = temp("imkh.mp4");
  test::write_whole_file(imkh, bytes);
  CQXMP4RecordFile other;
  EXPECT_EQ(other.Open(imkh.c_str(), true, nullptr, false, nullptr, false), -5);
  EXPECT_EQ(other.Open(temp("missing.mp4").c_str(), true, nullptr, false, nullptr, false), -2);
}

struct frag_case {
  const char* why;
  std::string args;  // ffmpeg input and codec arguments
  bool hevc;
  bool audio;
  std::size_t min_frames;
};

// Every fragmented input: frames, sizes, times and key flags as ffprobe
// sees the packets; the Annex-B video decodes cleanly; ADTS lengths are the
// sample size + 7.
TEST(Mp4Foreign, FragmentedFilesReadFrameByFrame) {
  REQUIRE_TOOLS();
  const std::string h264 = annexb_es(), h265 = hevc_es();
  const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2";
  const std::string x264 = "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 50 -c:v libx264 -g 25";
  const frag_case cases[] = {
      {"h264 copy, empty moov", "-i '" + h264 + "' -c copy -movflags frag_keyframe+empty_moov", false, false, 50},
      {"h264 copy, base moof",
       "-i '" + h264 + "' -c copy -movflags frag_keyframe+empty_moov+default_base_moof", false, false, 50},
      {"hevc copy", "-i '" + h265 + "' -c copy -movflags frag_keyframe+empty_moov", true, false, 50},
      {"h264 with AAC", "-i '" + h264 + "' " + tone + " -c:v copy -c:a aac -shortest -movflags frag_keyframe+empty_moov",
       false, true, 50},
      {"libx264 straight in, parameter sets only in avcC", x264 + " -movflags frag_keyframe+empty_moov", false,
       false, 50},
      {"one sample", x264.substr(0, x264.find("-frames")) + "-frames:v 1 -c:v libx264 -movflags frag_keyframe+empty_moov",
       false, false, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = ffmpeg(c.args, "frag" + std::to_string(n++) + ".mp4");
    CQXMP4RecordFile file;
    ASSERT_EQ(file.Open(path.c_str(), true, nullptr, false, nullptr, false), 0);
    const auto frames = read_frames(file);

    int vindex = -1;
    // Seconds per tick for each stream, from ffprobe's "num/den" text: "1/12800" gives
    // 0.000078125.
    std::map<int, double> tb;
    for (const auto& s : test::probe_streams(path)) {
      const std::string t = s["codec_type"].asString();
      const std::string b = s["time_base"].asString();
      const double den = std::stod(b.substr(b.find('/') + 1)), num = std::stod(b.substr(0, b.find('/')));
      tb[s["index"].asInt()] = num / den;
      if (t == "video") vindex = s["index"].asInt();
    }
    std::vector<test::probe_packet> vp, ap;
    // Packets and frames are split into video and audio separately, so the comparison by position
    // does not depend on how the two are interleaved.
    for (const auto& p : test::probe_packets(path)) (p.stream == vindex ? vp : ap).push_back(p);
    std::vector<const frame_out*> vf, af;
    for (const auto& f : frames) (f.head.is_video() ? vf : af).push_back(&f);
    ASSERT_EQ(vf.size(), vp.size());
    ASSERT_GE(vf.size(), c.min_frames);
    EXPECT_EQ(c.audio, !af.empty());
    if (c.audio) { ASSERT_EQ(af.size(), ap.size()); }

    // Key frames may carry the sample entry's parameter sets in front: the
    // same number of bytes on every key frame.
    std::int64_t added = -1;
    std::vector<std::uint8_t> es;
    for (std::size_t i = 0; i < vf.size(); ++i) {
      SCOPED_TRACE("video " + std::to_string(i));
      const auto& h = vf[i]->head;
      EXPECT_EQ(h.FrameType == kFrameTypeI, vp[i].key);
      EXPECT_EQ(h.Codec, c.hevc ? kVideoCodecH265Alt : kVideoCodecH264Alt2);
      EXPECT_EQ(h.Width(), 320);
      EXPECT_EQ(h.Height(), 240);
      // Other frames must keep the exact size of the packet: a four-byte start code takes the
      // place of a four-byte NAL length.
      const std::int64_t extra = static_cast<std::int64_t>(h.Length) - vp[i].size;
      if (h.FrameType == kFrameTypeI) {
        if (added < 0) added = extra;
        EXPECT_EQ(extra, added);
      } else {
        EXPECT_EQ(extra, 0);
      }
      // Times are compared by decoding time and relative to the first frame, because the file's
      // own clock need not start where ours does. One microsecond is allowed for rounding.
      const double want_us = static_cast<double>(vp[i].dts - vp[0].dts) * tb[vindex] * 1e6;
      EXPECT_NEAR(static_cast<double>(h.TimeUs - vf[0]->head.TimeUs), want_us, 1.0);
      es.insert(es.end(), vf[i]->payload.begin(), vf[i]->payload.end());
    }
    const std::string es_path = temp("frag_es" + std::to_string(n));
    test::write_whole_file(es_path, es);
    // At this log level ffmpeg prints errors alone, so empty output means that the joined payloads
    // decode without complaint.
    EXPECT_EQ(test::command_output("ffmpeg -nostdin -v error -f " + std::string(c.hevc ? "hevc" : "h264") + " -i '" +
                                   es_path + "' -f null - 2>&1"),
              "");
    std::vector<std::uint8_t> adts;
    for (std::size_t i = 0; i < af.size(); ++i) {
      SCOPED_TRACE("audio " + std::to_string(i));
      EXPECT_EQ(af[i]->head.Codec, kAudioCodecAac);
      EXPECT_EQ(af[i]->head.Length, ap[i].size + 7);
      const auto& p = af[i]->payload;
      ASSERT_GE(p.size(), 7u);
      // The 13-bit ADTS frame length, header included: two bits from byte 3, all of byte 4 and the
      // top three bits of byte 5.
      EXPECT_EQ(((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5), static_cast<int>(ap[i].size + 7));
      adts.insert(adts.end(), p.begin(), p.end());
    }
    if (!adts.empty()) {
      const std::string a = temp("frag_adts" + std::to_string(n));
      test::write_whole_file(a, adts);
      EXPECT_EQ(test::command_output("ffmpeg -nostdin -v error -f aac -i '" + a + "' -f null - 2>&1"), "");
    }

    // The time range starts at the first frame; seeks land on key frames.
    std::uint64_t b = 0, e = 0;
    ASSERT_EQ(file.GetTimeRange(&b, &e), 0);
    EXPECT_EQ(b, vf.front()->head.TimeUs);
    EXPECT_EQ(e, vf.back()->head.TimeUs);
    // The index counts key frames, not frames; valid positions are 0 to keys - 1.
    const int keys = file.GetIndexCount();
    EXPECT_EQ(keys, static_cast<int>(std::count_if(vp.begin(), vp.end(), [](const auto& p) { return p.key; })));
    ASSERT_EQ(file.SeekByIndex(keys - 1), 0);
    EXPECT_EQ(file.SeekByIndex(keys), -1);
    // A buffer too small: -1 with the size needed, and the frame on retry.
    std::vector<std::uint8_t> buf(kBigBuffer);
    int len = 100;
    ASSERT_EQ(file.ReadFrame(buf.data(), &len), -1);
    EXPECT_GT(len, 100);
    // The failed read must not use up the frame: the second call, with enough room, still delivers
    // the key frame that was sought.
    len = static_cast<int>(buf.size());
    ASSERT_EQ(file.ReadFrame(buf.data(), &len), 0);
    EXPECT_EQ(buf[4], kFrameTypeI);
    EXPECT_EQ(file.Seek(e + 1), -1);
    // One sample: no measurable rate.
    if (vf.size() == 1) { EXPECT_EQ(vf[0]->head.FrameRate(), 0); }
  }
}

// ---------------------------------------------------------------------------
// Damaged files
// ---------------------------------------------------------------------------

// Offset of the first box of that type, searched through the containers.
std::int64_t find_box(const std::vector<std::uint8_t>& b, const char* type, std::size_t from = 0,
                      std::size_t to = SIZE_MAX) {
  // Turns the default limit into the end of the data and keeps the reads below inside the vector.
  if (to > b.size()) to = b.size();
  std::size_t pos = from;
  while (pos + 8 <= to) {
    std::uint64_t size = load_be32(&b[pos]);
    std::size_t header = 8;
    // Size 1 announces a 64-bit size after the type, which makes the header 16 bytes long.
    if (size == 1 && pos + 16 <= to) {
      size = load_be64(&b[pos + 8]);
      header = 16;
    }
    // A box that is shorter than its header or runs past its parent ends the search. This also
    // guarantees that pos moves forward with every round.
    if (size < 8 || size > to - pos) return -1;
    const std::string t(reinterpret_cast<const char*>(&b[pos + 4]), 4);
    if (t == type) return static_cast<std::int64_t>(pos);
    // Only these boxes are entered, because the bytes of the others are fields or media and could
    // be taken for headers.
    if (t == "moov" || t == "trak" || t == "mdia" || t == "minf" || t == "stbl" || t == "moof" || t == "traf") {
      const std::int64_t in = find_box(b, type, pos + header, pos + size);
      if (in >= 0) return in;
    }
    pos += size;
  }
  return -1;
}

// A file of ours with video only: 'I' and 'P' frames, so that "stss" lists
// exactly the key frames.
std::vector<std::uint8_t> our_file(const std::string& name) {
  test::frame_table t(test::utc_us(2026, 6, 1, 10, 0, 0));
  // Keys fall on frames 0, 10 and 20, so "stss" has three entries. The sizes grow by 7 per frame,
  // so no two samples are alike and "stsz" needs its full table.
  for (int i = 0; i < 30; ++i) t.video(i % 10 == 0 ? 'I' : 'P', 200 + static_cast<std::uint32_t>(i) * 7);
  const std::string path = temp(name);
  CQXMP4RecordFile w;
  EXPECT_EQ(w.Open(path.c_str(), false, nullptr, false, nullptr, false), 0);
  for (auto f : t.blocks()) {
    auto n = static_cast<std::uint32_t>(f.size());
    EXPECT_EQ(w.WriteFrame(f.data(), &n, nullptr), 0);
  }
  EXPECT_EQ(w.Close(), 0);
  return test::read_whole_file(path);
}

struct damage {
  const char* why;
  // Changes a fresh copy of the good file in place. The lambdas below capture nothing, which is
  // what lets them convert to a plain function pointer.
  void (*apply)(std::vector<std::uint8_t>&);
};

TEST(Mp4Foreign, DamagedFilesGiveMinusOne) {
  const auto good = our_file("good.mp4");
  // The cases write at fixed distances from a found box; with a result of -1 they would hit
  // unrelated bytes.
  ASSERT_GT(find_box(good, "stss"), 0);
  const damage cases[] = {
      {"stss number 0", [](std::vector<std::uint8_t>& b) { store_be32(&b[find_box(b, "stss") + 16], 0); }},
      {"stss number past the end", [](std::vector<std::uint8_t>& b) { store_be32(&b[find_box(b, "stss") + 20], 31); }},
      {"more samples than index records",
       [](std::vector<std::uint8_t>& b) {
         // The trailing index is the last "free": its one block loses a record.
         std::size_t pos = static_cast<std::size_t>(find_box(b, "moov"));
         // Adding the size of "moov" leads to the box behind it. Its payload starts at 8 and keeps
         // the length of the first block at payload offset 16, hence 16 + 8.
         pos += load_be32(&b[pos]);
         store_be32(&b[pos + 16 + 8], load_be32(&b[pos + 16 + 8]) - kIndexRecordSize);
       }},
      {"huge stsz count", [](std::vector<std::uint8_t>& b) { store_be32(&b[find_box(b, "stsz") + 16], 0x7FFFFFFF); }},
      {"huge stsz count of a constant size",
       [](std::vector<std::uint8_t>& b) {
         // With a constant size there is no table whose length would expose the count, so it has
         // to be bounded in some other way.
         const auto at = find_box(b, "stsz");
         store_be32(&b[at + 12], 1);
         store_be32(&b[at + 16], 0xFFFFFFFF);
       }},
      {"NAL length past the sample",
       [](std::vector<std::uint8_t>& b) { store_be32(&b[find_box(b, "mdat") + 8], 0x00FFFFFF); }},
      {"box past its parent", [](std::vector<std::uint8_t>& b) { store_be32(&b[find_box(b, "stbl")], 0x00FFFFFF); }},
      {"cut in the media", [](std::vector<std::uint8_t>& b) { b.resize(b.size() / 2); }},
      {"cut in the boxes", [](std::vector<std::uint8_t>& b) { b.resize(find_box(b, "stsz")); }},
      {"cut in the frame index", [](std::vector<std::uint8_t>& b) { b.resize(b.size() > 10 ? b.size() - 10 : 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto bytes = good;
    c.apply(bytes);
    const std::string path = temp("damaged.mp4");
    test::write_whole_file(path, bytes);
    CQXMP4RecordFile file;
    const int rc = file.Open(path.c_str(), true, nullptr, false, nullptr, false);
    if (rc == 0) {
      // Open may take it; the damage then ends reading with -1 before all 30 frames.
      int last = 0;
      const auto frames = read_frames(file, &last);
      // The result must be the error and not a regular end of file, or a shortened recording would
      // pass for a complete one.
      EXPECT_EQ(last, -1);
      EXPECT_LT(frames.size(), 30u);
      ASSERT_NE(file.reader().video_track, nullptr);
      // The false counts must not end up in the index either: it may hold no more entries than the
      // file has samples.
      EXPECT_LE(file.reader().video_track->sample_index.size(), 30u);
    } else {
      EXPECT_EQ(rc, -1);
    }
  }
}

// Boxes nested deeper than any real file: refused, without exhausting the stack.
TEST(Mp4Foreign, DeepNestingIsRefused) {
  std::vector<std::uint8_t> b;
  // Built from the inside out: each round wraps the bytes so far in a new header. After 100 rounds
  // the file is 800 bytes with correct sizes throughout, so the depth is the only thing to object
  // to.
  for (int depth = 0; depth < 100; ++depth) {
    std::vector<std::uint8_t> outer(8);
    store_be32(outer.data(), static_cast<std::uint32_t>(8 + b.size()));
    std::memcpy(outer.data() + 4, depth % 2 ? "trak" : "moov", 4);
    outer.insert(outer.end(), b.begin(), b.end());
    b.swap(outer);
  }
  const std::string path = temp("deep.mp4");
  test::write_whole_file(path, b);
  mp4_file f;
  EXPECT_EQ(f.open_read(path.c_str()), -1);
}

TEST(Mp4Foreign, DamagedFragmentsGiveMinusOne) {
  REQUIRE_TOOLS();
  const std::string path =
      ffmpeg("-i '" + annexb_es() + "' -c copy -movflags frag_keyframe+empty_moov", "frag_damage.mp4");
  const auto good = test::read_whole_file(path);
  const std::int64_t trun = find_box(good, "trun");
  ASSERT_GT(trun, 0);
  struct fcase {
    const char* why;
    // Where the value is written. 0 marks the one case whose position depends on the flags of the
    // run and is worked out in the loop.
    std::size_t at;
    std::uint32_t value;
  };
  const fcase cases[] = {
      {"trun count past the box", static_cast<std::size_t>(trun) + 12, 0x10000000},
      {"trun sample size of 2^30", 0, 0},
      {"tfhd of an unknown track", static_cast<std::size_t>(find_box(good, "tfhd")) + 12, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto b = good;
    if (c.at != 0) {
      store_be32(&b[c.at], c.value);
    } else {
      // The first per-sample size of the run: after flags, count, data offset
      // and, when present, first-sample flags.
      const std::uint32_t flags = load_be32(&b[trun + 8]) & 0xFFFFFF;
      // The fields before the first sample are optional: flag 1 adds the data offset and flag 4
      // the first sample's flags, 4 bytes each. With both set the samples start at 16 + 8 = 24.
      std::size_t at = static_cast<std::size_t>(trun) + 16 + ((flags & 1) ? 4 : 0) + ((flags & 4) ? 4 : 0);
      // Flag 0x100 puts a duration in front of each sample's size. The next check makes sure that
      // sizes are present at all (0x200); otherwise the value would land in another field.
      if (flags & 0x100) at += 4;
      ASSERT_TRUE(flags & 0x200);
      store_be32(&b[at], 1u << 30);
    }
    const std::string p = temp("frag_damaged.mp4");
    test::write_whole_file(p, b);
    CQXMP4RecordFile file;
    EXPECT_EQ(file.Open(p.c_str(), true, nullptr, false, nullptr, false), -1);
  }
  // A cut last fragment: every whole frame before the cut.
  auto cut = good;
  cut.resize(cut.size() - 3000);
  const std::string p = temp("frag_cut.mp4");
  test::write_whole_file(p, cut);
  CQXMP4RecordFile file;
  // Unlike the false fields above, a file that simply ends early must still open, and what lies
  // before the cut must be readable.
  ASSERT_EQ(file.Open(p.c_str(), true, nullptr, false, nullptr, false), 0);
  const auto frames = read_frames(file);
  EXPECT_GT(frames.size(), 10u);
  // Fewer than the 50 frames of the source shows that the cut really reached the media.
  EXPECT_LT(frames.size(), 50u);
}

}  // namespace
}  // namespace kavro
