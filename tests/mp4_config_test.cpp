// Decoder configurations: avcC, hvcC and esds as the writer makes them, field
// by field against what ffmpeg's own MP4 muxer writes for the same input, and
// the edge cases of the parameter-set scans and of the ADTS and "esds" reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "record/mp4/mp4.h"
#include "support/media_fixture.h"

namespace kavro {
namespace {

using bytes = std::vector<std::uint8_t>;

bool have_ffmpeg() { return test::have_tool("ffmpeg") && test::have_tool("python3"); }

// Puts a start code before each unit: 00 00 00 01, or 00 00 01 with short_codes.
bytes annexb(std::initializer_list<bytes> nals, bool short_codes = false) {
  bytes out;
  for (const auto& n : nals) {
    if (!short_codes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// Our file and ffmpeg's from the same elementary stream; the configuration
// box payloads of both.
struct muxed {
  bytes ours, theirs;
};

// ffmpeg remuxes the stream file, while mp4_writer gets the same stream cut into frames with
// made-up heads. After both files are complete the payload at one box path is taken from each, so
// a difference comes from the writers and not from the input.
muxed mux_both(const bytes& es, bool hevc, const char* ffmpeg_in, const char* box, std::uint8_t codec,
               bool audio = false) {
  const std::string dir = test::media_temp_dir();
  const std::string in = dir + "/config_in", ref = dir + "/config_ref.mp4", ours = dir + "/config_ours.mp4";
  test::write_whole_file(in, es);
  // By default ffmpeg names HEVC entries "hev1"; the tag makes it "hvc1", the name that the box
  // path asks for.
  EXPECT_EQ(test::run_command(std::string("ffmpeg -nostdin -v error -y -f ") + ffmpeg_in + " -i '" + in +
                              "' -c copy " + (hevc ? "-tag:v hvc1 " : "") + "'" + ref + "'"),
            0);
  mp4_writer w;
  EXPECT_EQ(w.open(ours.c_str(), false), 0);
  // A start time in microseconds. Audio advances by 23220, one AAC frame of 1024 samples at 44100
  // Hz, and video by 40000, which is 25 frames per second.
  std::uint64_t t = 1767225600000000ULL;
  if (audio) {
    for (const auto& u : test::split_adts(es)) {
      const auto f = test::media_frame(test::audio_head(codec, t += 23220, 44100, 2, 0), u.bytes);
      EXPECT_EQ(w.write_frame(f.data(), static_cast<std::uint32_t>(f.size())), 0);
    }
  } else {
    for (const auto& u : test::split_annexb(es, hevc)) {
      const auto f = test::media_frame(test::video_head(u.key ? 'I' : 'P', codec, t += 40000, 320, 240), u.bytes);
      EXPECT_EQ(w.write_frame(f.data(), static_cast<std::uint32_t>(f.size())), 0);
    }
  }
  EXPECT_EQ(w.finish(), 0);
  const std::string entry = std::string("moov/trak/mdia/minf/stbl/stsd/") + box;
  muxed m;
  m.ours = test::box_payload(ours, test::walk_boxes(ours), entry);
  m.theirs = test::box_payload(ref, test::walk_boxes(ref), entry);
  return m;
}

// The units of an hvcC array of one NAL type.
std::vector<bytes> hvcc_units(const bytes& rec, int type) {
  std::vector<bytes> out;
  if (rec.size() < 23) return out;
  // Byte 22 holds the number of arrays, and the first array starts right behind it.
  std::size_t p = 23;
  for (int a = 0; a < rec[22] && p + 3 <= rec.size(); ++a) {
    // An array head is 3 bytes: the type in the low six bits of the first, then a 16-bit unit
    // count. A 16-bit length precedes each unit.
    const int t = rec[p] & 0x3F;
    const int n = load_be16(&rec[p + 1]);
    p += 3;
    for (int i = 0; i < n && p + 2 <= rec.size(); ++i) {
      const std::size_t len = load_be16(&rec[p]);
      if (t == type) out.emplace_back(rec.begin() + static_cast<std::ptrdiff_t>(p + 2),
                                      rec.begin() + static_cast<std::ptrdiff_t>(p + 2 + len));
      p += 2 + len;
    }
  }
  return out;
}

TEST(Mp4Config, AvcCMatchesFfmpeg) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg and python3 are needed";
  for (const char* profile : {"high", "main"}) {
    SCOPED_TRACE(profile);
    test::video_options o;
    o.frames = 10;
    o.profile = profile;
    const auto m = mux_both(test::make_h264(o), false, "h264", "avc1/avcC", 1);
    // Eleven bytes is what the record takes without its parameter sets, so more than that means
    // that they are there.
    ASSERT_GT(m.ours.size(), 11u);
    ASSERT_GE(m.theirs.size(), m.ours.size());
    // Every field we write; ffmpeg adds the High-profile extension (chroma
    // format and bit depths) after the PPS, which we do not write.
    EXPECT_EQ(bytes(m.theirs.begin(), m.theirs.begin() + static_cast<std::ptrdiff_t>(m.ours.size())), m.ours);
    // Main profile has no such extension, so here the two records must agree to the last byte.
    if (std::string(profile) == "main") {
      EXPECT_EQ(m.ours, m.theirs);
    }
  }
}

TEST(Mp4Config, HvcCMatchesFfmpeg) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg and python3 are needed";
  test::video_options o;
  o.frames = 10;
  const auto m = mux_both(test::make_h265(o), true, "hevc", "hvc1/hvcC", 7);
  ASSERT_GE(m.ours.size(), 23u);
  ASSERT_GE(m.theirs.size(), 23u);
  // The 22 bytes of record fields before the arrays.
  EXPECT_EQ(bytes(m.ours.begin(), m.ours.begin() + 22), bytes(m.theirs.begin(), m.theirs.begin() + 22));
  // The field holds the length size minus one.
  EXPECT_EQ(m.ours[21] & 3, 3);  // four-byte lengths
  for (int type : {32, 33, 34}) {
    SCOPED_TRACE("NAL type " + std::to_string(type));
    EXPECT_EQ(hvcc_units(m.ours, type).size(), 1u);
    EXPECT_EQ(hvcc_units(m.ours, type), hvcc_units(m.theirs, type));
  }
  // Arrays in the order their types first occur: VPS, SPS, PPS first.
  EXPECT_EQ(m.ours[23] & 0x3F, 32);
  // The top bit of an array head says that all units of this type are in the record and none are
  // left to the stream.
  EXPECT_EQ(m.ours[23] & 0x80, 0x80);
}

TEST(Mp4Config, EsdsMatchesFfmpeg) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg and python3 are needed";
  const auto m = mux_both(test::make_aac_adts(44100, 2, 0.5), false, "aac", "mp4a/esds", kAudioCodecAac, true);
  ASSERT_EQ(m.ours.size(), 43u);  // 51-byte box
  // Both boxes are read back into blank tracks and compared by field, since the two writers need
  // not lay out their descriptors alike.
  atom_trak ours(nullptr, -1, 0, 0, 0, 0, nullptr), theirs(nullptr, -1, 0, 0, 0, 0, nullptr);
  atom_esds a(nullptr, &ours), b(nullptr, &theirs);
  ASSERT_EQ(a.parse_payload(m.ours, &ours), 0);
  ASSERT_EQ(b.parse_payload(m.theirs, &theirs), 0);
  EXPECT_EQ(ours.codec_kind, 3);
  EXPECT_EQ(ours.entry.aac_object_type_minus1, theirs.entry.aac_object_type_minus1);
  EXPECT_EQ(ours.entry.sampling_index, theirs.entry.sampling_index);
  EXPECT_EQ(ours.entry.sample_rate, 44100u);
  EXPECT_EQ(ours.entry.channels, 2u);
  EXPECT_EQ(ours.entry.channel_config, theirs.entry.channel_config);
  // The AudioSpecificConfig bytes themselves.
  EXPECT_EQ(bytes(m.ours.begin() + 35, m.ours.begin() + 37), (bytes{0x12, 0x10}));
  // The position in ffmpeg's box is not assumed; the two bytes are searched for.
  const auto at = std::search(m.theirs.begin(), m.theirs.end(), m.ours.begin() + 35, m.ours.begin() + 37);
  EXPECT_NE(at, m.theirs.end());
}

TEST(Mp4Config, AvccScanEdges) {
  const bytes sps = {0x67, 0x64, 0x00, 0x1F, 0xAC}, pps = {0x68, 0xEE, 0x3C};
  const bytes sps2 = {0x67, 0x4D, 0x40, 0x28, 0x99}, pps2 = {0x68, 0xCE};
  // An empty expected SPS means that no record may be made. Four SPS bytes are the minimum because
  // the record copies bytes 1 to 3 of it.
  struct { bytes in; bytes sps, pps; const char* why; } cases[] = {
      {annexb({sps, pps, sps2, pps2}), sps2, pps2, "the last SPS and PPS win"},
      {annexb({sps, pps}, true), {}, {}, "three-byte start codes are not start codes"},
      {annexb({sps}), {}, {}, "no PPS"},
      {annexb({{0x67, 0x64, 0x00}, pps}), {}, {}, "an SPS under 4 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto rec = build_avcc_record(c.in);
    if (c.sps.empty()) {
      EXPECT_TRUE(rec.empty());
      continue;
    }
    ASSERT_EQ(rec.size(), 11 + c.sps.size() + c.pps.size());
    // Version 1, the three profile and level bytes of the SPS, then 0xFF for four-byte lengths and
    // 0xE1 for one SPS; the upper bits of the last two are reserved ones.
    EXPECT_EQ(bytes(rec.begin(), rec.begin() + 6), (bytes{1, c.sps[1], c.sps[2], c.sps[3], 0xFF, 0xE1}));
    EXPECT_EQ(bytes(rec.begin() + 8, rec.begin() + 8 + static_cast<std::ptrdiff_t>(c.sps.size())), c.sps);
    // The PPS ends the record, with nothing behind it.
    EXPECT_EQ(rec.back(), c.pps.back());
  }
}

TEST(Mp4Config, HvccFromRealParameterSets) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is needed";
  test::video_options o;
  o.frames = 1;
  const auto units = test::split_annexb(test::make_h265(o), true);
  ASSERT_FALSE(units.empty());
  bytes vps, sps, pps;
  for (const auto nal : test::nal_units(units[0].bytes)) {
    // HEVC keeps the NAL type in bits 1 to 6 of the first byte; 32, 33 and 34 are VPS, SPS and
    // PPS.
    const int t = (nal[0] >> 1) & 0x3F;
    if (t == 32) vps.assign(nal.begin(), nal.end());
    if (t == 33) sps.assign(nal.begin(), nal.end());
    if (t == 34) pps.assign(nal.begin(), nal.end());
  }
  ASSERT_FALSE(vps.empty() || sps.empty() || pps.empty());
  {
    const auto rec = build_hvcc_record(annexb({vps, sps, sps, pps}));
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec[22], 3);
    EXPECT_EQ(hvcc_units(rec, 33).size(), 2u);  // both SPS kept in one array
    EXPECT_EQ((rec[23] & 0x3F), 32);
    // The second array starts after the 23 record bytes, the 3-byte head of the first array, a
    // 2-byte length and the VPS.
    EXPECT_EQ((rec[23 + 3 + 2 + vps.size()] & 0x3F), 33);
  }
  EXPECT_TRUE(build_hvcc_record(annexb({sps, pps})).empty()) << "no VPS, no record";
  {
    // An SPS whose VUI gives no segmentation value: 0, and parallelism 0.
    const auto rec = build_hvcc_record(annexb({vps, sps, pps}));
    ASSERT_FALSE(rec.empty());
    // The low 12 bits of bytes 13 and 14 are the minimum spatial segmentation; the low two bits of
    // byte 15 are the parallelism type, which has no meaning when the former is 0.
    const std::uint32_t mss = load_be16(&rec[13]) & 0x0FFF;
    if (mss == 0) {
      EXPECT_EQ(rec[15] & 3, 0);
    }
  }
}

TEST(Mp4Config, AdtsToAscAndEsdsSizes) {
  // Byte 2 holds the profile, the sampling index and the top channel bit. 0x50 gives LC and index
  // 4, 0x4C index 3, 0x40 index 0 and 0x74 index 13, beyond the rates in the standard's table.
  struct { bytes adts; int result; bytes asc; const char* why; } cases[] = {
      {{0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, 2, {0x12, 0x10}, "LC, 44100, two channels"},
      {{0xFF, 0xF1, 0x4C, 0x80, 0x2E, 0x7F, 0xFC}, 2, {0x11, 0x90}, "LC, 48000"},
      {{0xFF, 0xF1, 0x40, 0x80, 0x2E, 0x7F, 0xFC}, 2, {0x10, 0x10}, "96000"},
      {{0xFF, 0xF1, 0x74, 0x80, 0x2E, 0x7F, 0xFC}, 0, {}, "sampling index 13"},
      {{0xFF, 0xE1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, 0, {}, "no sync word"},
      {{0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC}, 0, {}, "frame length under 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::uint8_t asc[2] = {};
    EXPECT_EQ(adts_to_asc(c.adts, asc), c.result);
    if (c.result) {
      EXPECT_EQ(bytes(asc, asc + 2), c.asc);
    }
  }
  atom_trak t(nullptr, 1, kAudioCodecAac, 96000, 2, 16, nullptr);
  t.config_len = kConfigLen;
  atom_esds plain(nullptr, &t);
  plain.build();
  // Without a stored configuration the box is 44 bytes. The header of the 96000 row adds a 5-byte
  // descriptor head and the 2 configuration bytes, which makes 51.
  EXPECT_EQ(plain.own_size, 44u);
  t.store_config(cases[2].adts.data(), cases[2].adts.size(), false);
  atom_esds with(nullptr, &t);
  with.build();
  EXPECT_EQ(with.own_size, 51u);
  atom_audio entry(nullptr, &t);
  entry.build();
  ASSERT_EQ(entry.own_size, 36u);
  EXPECT_EQ(load_be16(entry.bytes + 32), 0u);  // 96000 does not fit the 16-bit rate
}

TEST(Mp4Config, AudioEntryCodes) {
  // Two codecs share the code with 0x61 and use version 1, yet keep the 36-byte size. The unknown
  // codec 99 gets four zero bytes and no failure.
  struct { std::uint32_t codec; bytes code; int version; } cases[] = {
      {0, {'m', 's', 0, 1}, 0}, {3, {'m', 's', 0, 0x61}, 1}, {35, {'m', 's', 0, 0x61}, 1},
      {10, {'m', 'p', '4', 'a'}, 0}, {200, {'f', 'L', 'a', 'C'}, 0}, {99, {0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    atom_trak t(nullptr, 1, c.codec, 8000, 1, 16, nullptr);
    atom_audio a(nullptr, &t);
    a.build();
    ASSERT_EQ(a.own_size, 36u);
    EXPECT_EQ(bytes(a.bytes + 4, a.bytes + 8), c.code);
    EXPECT_EQ(load_be16(a.bytes + 16), c.version);
  }
}

TEST(Mp4Config, StsdParseReadsEntries) {
  // An "fLaC" entry and an "mp4a" entry with an esds, as our builds make them.
  atom_trak src(nullptr, 1, kAudioCodecAac, 44100, 2, 16, nullptr);
  src.config_len = kConfigLen;
  const bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC};
  src.store_config(adts.data(), adts.size(), false);
  atom_stsd stsd(nullptr, &src);
  auto* entry = stsd.append(std::make_unique<atom_audio>(nullptr, &src));
  entry->append(std::make_unique<atom_esds>(nullptr, &src));
  stsd.build();
  stsd.update_size();
  // own_size leaves out the children, so the three boxes are joined by hand in file order.
  // update_size has to run before the copy, because the sizes in the headers must cover the nested
  // boxes.
  bytes all(stsd.bytes, stsd.bytes + stsd.own_size);
  all.insert(all.end(), entry->bytes, entry->bytes + entry->own_size);
  all.insert(all.end(), entry->children[0]->bytes, entry->children[0]->bytes + entry->children[0]->own_size);
  atom_trak back(nullptr, -1, 0, 0, 0, 0, nullptr);
  atom_stsd parsed(nullptr, &back);
  ASSERT_EQ(parsed.parse_payload(bytes(all.begin() + 8, all.end()), &back), 0);
  EXPECT_EQ(back.codec_kind, 3);
  EXPECT_EQ(back.entry.sample_rate, 44100u);
  EXPECT_EQ(back.entry.channels, 2u);
  EXPECT_EQ(parsed.children.size(), 1u);

  for (const char* type : {"FLAC", "fLaC"}) {
    bytes p = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 36};
    p.insert(p.end(), type, type + 4);
    p.resize(p.size() + 28, 0);
    // Skips the 8 payload bytes before the entry, then 8 header bytes and 16 more, to the low byte
    // of the channel count. The 36-byte entry has no child box, so the kind must follow from
    // either spelling of the type alone.
    p[8 + 8 + 16 + 1] = 1;  // one channel
    atom_trak f(nullptr, -1, 0, 0, 0, 0, nullptr);
    atom_stsd s(nullptr, &f);
    EXPECT_EQ(s.parse_payload(p, &f), 0);
    EXPECT_EQ(f.codec_kind, 4) << type;
  }
  // An entry under 8 bytes ends the parse; a cut payload is no crash.
  bytes tiny = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 4, 'a', 'v', 'c', '1'};
  atom_trak f(nullptr, -1, 0, 0, 0, 0, nullptr);
  atom_stsd s(nullptr, &f);
  EXPECT_EQ(s.parse_payload(tiny, &f), 0);
  // The entry was not taken: the kind is still the -1 the track was made with.
  EXPECT_EQ(f.codec_kind, -1);
}

}  // namespace
}  // namespace kavro
