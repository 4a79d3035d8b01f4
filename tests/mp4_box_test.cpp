// The MP4 box model below the writer: the buffered file, box tree operations,
// header versions, sample tables (build and parse), the "mdat" size patch
// and the rescaling of durations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "record/mp4/mp4.h"
#include "support/media_fixture.h"

namespace kavro {
namespace {

std::string temp_path(const char* name) { return test::media_temp_dir() + "/" + name; }

// Counts what has reached the file system, so bytes still held in the buffer of an open mp4_file
// do not show. A path that cannot be examined gives -1, which keeps a missing file apart from an
// empty one of size 0.
std::int64_t disk_size(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Runs a box through the order it needs: build first, update_size second. The result is a copy of
// own_size bytes, that is, the box without its children. A box whose build leaves bytes null gives
// an empty vector.
std::vector<std::uint8_t> box_bytes(atom_basic& box) {
  box.build();
  box.update_size();
  if (box.bytes == nullptr) return {};
  return {box.bytes, box.bytes + box.own_size};
}

// ---------------------------------------------------------------------------
// Buffered file
// ---------------------------------------------------------------------------

struct BufferCase {
  std::int32_t first;   // bytes written before
  std::int32_t second;  // the write under test
  // Taken before close, so it shows what was passed on and not what is still pending.
  std::int64_t on_disk;  // file size right after it
  const char* why;
};
// The limit is 0x80000 bytes. In the fourth row 100 pending bytes plus 0x80000 - 100 new ones make
// exactly 0x80000, so the 100 go out first; the new write, itself under 0x80000, then stays in the
// emptied buffer and the file holds 100 bytes.
const BufferCase kBufferCases[] = {
    {0, 0x7FFFF, 0, "0x7FFFF bytes into an empty buffer stay in it"},
    {0, 0x80000, 0x80000, "0x80000 bytes go straight to the stream"},
    {100, 0x80000, 100 + 0x80000, "pending bytes go first, then the large write"},
    {100, 0x80000 - 100, 100, "exactly filling the room passes the pending bytes on, then buffers"},
    {0, 100, 0, "100 bytes stay pending"},
};

TEST(Mp4File, BufferWritesAndTell) {
  for (const auto& c : kBufferCases) {
    SCOPED_TRACE(c.why);
    // The rows share one file name. The third leaves 100 + 0x80000 bytes behind and the fourth
    // expects 100, so this open has to start from an empty file.
    const std::string path = temp_path("buffer.bin");
    mp4_file f;
    ASSERT_EQ(f.open(path.c_str(), false), 0);
    std::vector<std::uint8_t> data(0x80000, 0x5A);
    if (c.first) {
      ASSERT_EQ(f.write(data.data(), c.first), c.first);
    }
    ASSERT_EQ(f.write(data.data(), c.second), c.second);
    EXPECT_EQ(disk_size(path), c.on_disk);
    // The position includes pending bytes: in the first row tell gives 0x7FFFF while the file on
    // disk is still empty.
    EXPECT_EQ(f.tell(), c.first + c.second);
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(disk_size(path), c.first + c.second);
  }
}

// The order of the calls matters: the first two opens fail, so write, tell and seek run on an
// object without a file and answer -2. The same object must still be able to open a file
// afterwards.
TEST(Mp4File, OpenResultsAndFileless) {
  mp4_file f;
  EXPECT_EQ(f.open(nullptr, true), -1);
  EXPECT_EQ(f.open(temp_path("missing/x.mp4").c_str(), true), -2);
  EXPECT_EQ(f.write("x", 1), -2);
  EXPECT_EQ(f.tell(), -2);
  EXPECT_EQ(f.seek(0, SEEK_SET), -2);
  // Root may write into a directory whatever its mode bits say, so the refused create can be
  // provoked only as another user. Mode 0500 leaves out the write permission that creating a file
  // needs.
  if (geteuid() != 0) {
    const std::string dir = temp_path("locked");
    ::mkdir(dir.c_str(), 0500);
    EXPECT_EQ(f.open((dir + "/x.mp4").c_str(), false), -3);
  }
  ASSERT_EQ(f.open(temp_path("a.mp4").c_str(), false), 0);
  // The result is 0 although nothing new is opened; the missing b.mp4 on the next line proves that
  // the call had no effect.
  EXPECT_EQ(f.open(temp_path("b.mp4").c_str(), false), 0);  // the first one stays open
  EXPECT_EQ(disk_size(temp_path("b.mp4")), -1);
}

TEST(Mp4File, RefusedBytesAreReported) {
  // /dev/full takes the open and refuses every write, as a full disk does.
  mp4_file f;
  ASSERT_EQ(f.open("/dev/full", false), 0);
  std::vector<std::uint8_t> data(1000, 1);
  EXPECT_EQ(f.write(data.data(), 1000), 1000);  // buffered
  EXPECT_FALSE(f.io_failed());
  EXPECT_EQ(f.write(data.data(), mp4_file::kBufferSize), -1);  // the pending bytes are refused on the way
  // The failure is remembered: close reports it again with -1, so a caller that checks only the
  // close still learns of the lost bytes.
  EXPECT_TRUE(f.io_failed());
  EXPECT_EQ(f.close(), -1);
}

// ---------------------------------------------------------------------------
// Tree
// ---------------------------------------------------------------------------

TEST(Mp4Tree, FindWriteOnceAndSizes) {
  const std::string path = temp_path("tree.bin");
  mp4_file f;
  ASSERT_EQ(f.open(path.c_str(), false), 0);
  // The root has an empty type and adds no bytes of its own: the output below begins directly with
  // the "moov" header.
  atom_basic root(&f, "");
  // append takes over the box and hands back a plain pointer, valid as long as the parent keeps
  // the child.
  auto* moov = root.append(std::make_unique<atom_moov>(&f));
  auto* first = moov->append(std::make_unique<atom_trak>(&f, 0, 1, 90000, 1, 1, nullptr));
  moov->append(std::make_unique<atom_trak>(&f, 1, 0, 8000, 1, 16, nullptr));
  auto* dref_parent = first->append(std::make_unique<atom_dinf>(&f));
  dref_parent->append(std::make_unique<atom_dref>(&f));
  // With two "trak" boxes in the tree find_box returns the first in order, while find_boxes below
  // collects both.
  EXPECT_EQ(root.find_box("trak"), first);
  EXPECT_EQ(root.find_box("dref"), dref_parent->children[0].get());
  EXPECT_EQ(moov->find_box("moov"), nullptr);  // the box itself is not tested
  std::vector<atom_basic*> traks;
  root.find_boxes("trak", traks);
  EXPECT_EQ(traks.size(), 2u);

  root.build();
  // The 28 bytes belong to "dref", which has fields of its own; the other four boxes are bare
  // 8-byte headers, 60 bytes together.
  EXPECT_EQ(root.update_size(), 8u + 8 + 8 + 28 + 8);  // moov, two traks, dinf, dref
  root.write_out();
  const std::int64_t once = f.tell();
  // A second write_out of the same tree must add nothing, otherwise the file would hold 120 bytes
  // instead of 60.
  root.write_out();
  EXPECT_EQ(f.tell(), once);
  ASSERT_EQ(f.close(), 0);
  const auto bytes = test::read_whole_file(path);
  ASSERT_EQ(bytes.size(), 60u);
  // The size field of "moov" covers its whole subtree, here everything in the file.
  EXPECT_EQ(load_be32(bytes.data()), 60u);
  EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "moov");
  root.delete_children();
  EXPECT_TRUE(root.children.empty());
}

struct PatchCase {
  // Media bytes without any header. Only the number is handed to patch_size, so the 4 GiB cases
  // need no such amount of data.
  std::uint64_t payload;
  std::uint8_t expect[16];
  const char* why;
};
// With the 8-byte header 0xFFFFFFF7 becomes 0xFFFFFFFF and still fits. One byte more does not, so
// the "mdat" header grows to 16 bytes by taking the place of the free box, and its 64-bit size is
// 0xFFFFFFF8 + 16 = 0x100000008.
const PatchCase kPatchCases[] = {
    {0xFFFFFFF7, {0, 0, 0, 8, 'f', 'r', 'e', 'e', 0xFF, 0xFF, 0xFF, 0xFF, 'm', 'd', 'a', 't'}, "largest 32-bit size"},
    {0xFFFFFFF8, {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 8}, "64-bit size over the free box"},
    {0, {0, 0, 0, 8, 'f', 'r', 'e', 'e', 0, 0, 0, 8, 'm', 'd', 'a', 't'}, "no samples: size 8"},
};

TEST(Mp4Tree, MdatSizePatch) {
  for (const auto& c : kPatchCases) {
    SCOPED_TRACE(c.why);
    const std::string path = temp_path("mdat.bin");
    mp4_file f;
    ASSERT_EQ(f.open(path.c_str(), false), 0);
    // Four bytes in front make the box start at offset 4, so a patch that wrote at the start of
    // the file would be noticed.
    f.write("head", 4);
    atom_mdat mdat(&f);
    mdat.write_out();
    f.write("data", 4);
    ASSERT_EQ(mdat.patch_size(c.payload), 0);
    // 4 + 16 + 4 bytes: after patching, the position is back at the end, so that later writes
    // append and do not overwrite media.
    EXPECT_EQ(f.tell(), 24);
    ASSERT_EQ(f.close(), 0);
    const auto bytes = test::read_whole_file(path);
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 4, bytes.begin() + 20),
              std::vector<std::uint8_t>(c.expect, c.expect + 16));
  }
}

// ---------------------------------------------------------------------------
// Headers and rescaling
// ---------------------------------------------------------------------------

struct RescaleCase {
  std::int64_t a, c;
  // As the rows show, for 1000/3 = 333.33: mode 3 rounds towards plus infinity (334, and -333 for
  // the negative), mode 2 towards minus infinity (333 and -334). Mode 5 takes 0.5 to 1, mode 0
  // takes it to 0, and mode 4 is refused. kRescalePassMinMax lets INT64_MAX through unscaled.
  std::uint32_t mode;
  bool us;
  std::int64_t expect;
};
// Expected values are exact fractions: a x B / c rounded by the mode.
const RescaleCase kRescale[] = {
    {1, 3, 3, false, 334},
    {-1, 3, 3, false, -333},
    {3, 2, 5, true, 1500000},
    {-3, 2, 5, true, -1500000},
    {1, 3, 2, false, 333},
    {-1, 3, 2, false, -334},
    {5, 1000, 0, false, 5},
    {1, 2000, 5, false, 1},
    {1, 2000, 0, false, 0},
    {1, 0, 3, false, kRescaleInvalid},
    {1, 3, 4, false, kRescaleInvalid},
    {INT64_MAX, 1, 3 | kRescalePassMinMax, false, INT64_MAX},
    {9000000000000000LL, 90000, 3, true, 100000000000000000LL},
    {0x7FFFFFFFFFFLL, 0x1FFFFFFFFLL, 1, false, 1024001},
};

TEST(Mp4Headers, RescaleIsExact) {
  for (const auto& c : kRescale) {
    SCOPED_TRACE(std::to_string(c.a) + "/" + std::to_string(c.c) + " mode " + std::to_string(c.mode));
    EXPECT_EQ(c.us ? rescale_to_us(c.a, c.c, c.mode) : rescale_to_ms(c.a, c.c, c.mode), c.expect);
  }
  // Against python3's exact fractions over a spread of values.
  std::string args;
  // Two results for each pair, microseconds rounded up and then milliseconds rounded to nearest.
  // The script prints in the same order, so both lists can be compared by position.
  std::vector<std::int64_t> ours;
  for (std::int64_t a : {1LL, 7LL, 999LL, 123456789LL, 0x7FFFFFFFLL, 0x123456789ABLL, 0x7FFFFFFFFFFFFFFLL})
    for (std::int64_t c : {1LL, 3LL, 90000LL, 44100LL, 0x80000000LL, 0x7FFFFFFFFFFFLL}) {
      args += ' ';
      args += std::to_string(a);
      args += ':';
      args += std::to_string(c);
      ours.push_back(rescale_to_us(a, c, 3));
      ours.push_back(rescale_to_ms(a, c, 5));
    }
  // The skip comes after the table above, which is therefore checked even without python3.
  if (!test::have_tool("python3")) GTEST_SKIP();
  const std::string script = test::media_temp_dir() + "/rescale.py";
  // ceil stands for mode 3, floor(x + 1/2) for mode 5. The second formula rounds halves upwards,
  // which is enough here because the values of a are positive.
  const std::string py =
      "import sys, math\nfrom fractions import Fraction as F\nfor x in sys.argv[1:]:\n"
      "    a, c = map(int, x.split(':'))\n    print(math.ceil(F(a * 1000000, c)))\n"
      "    print(math.floor(F(a * 1000, c) + F(1, 2)))\n";
  test::write_whole_file(script, std::span(reinterpret_cast<const std::uint8_t*>(py.data()), py.size()));
  const std::string out = test::command_output("python3 " + script + args);
  std::vector<std::int64_t> theirs;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const std::size_t nl = out.find('\n', pos);
    // Results beyond 64 bits are left out of the comparison.
    errno = 0;
    const long long v = std::strtoll(out.substr(pos, nl - pos).c_str(), nullptr, 10);
    // No true result is negative, so -1 can mark the ones to leave out. An example is the largest
    // a with c = 1, which times 1000000 exceeds 64 bits.
    theirs.push_back(errno == ERANGE ? -1 : v);
    pos = nl + 1;
  }
  // Must hold before the loop, which indexes both lists with one counter.
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i)
    if (theirs[i] >= 0) {
      EXPECT_EQ(ours[i], theirs[i]) << i;
    }
}

struct VersionCase {
  std::uint32_t timescale;
  std::int64_t duration;
  // Version 1 adds 12 bytes to each header (92 to 104, 32 to 44, 108 to 120), because creation
  // time, modification time and duration grow from 4 to 8 bytes.
  std::size_t tkhd, mdhd, mvhd;
  const char* why;
};
// "mdhd" counts in the media timescale, "tkhd" and "mvhd" in milliseconds. At 90000 a duration of
// 0x7FFFFFFF is about 23.9 million ms, far below the "tkhd" limit; at 1000 both numbers are the
// same.
const VersionCase kVersions[] = {
    {90000, 0x7FFFFFFE, 92, 32, 108, "just below the 31-bit limit"},
    {90000, 0x7FFFFFFF, 92, 44, 108, "mdhd switches, tkhd in ms stays"},
    {1000, 0x7FFFFFFF, 104, 44, 108, "tkhd switches at 0x7FFFFFFF ms, mvhd does not"},
    {1000, 0xFFFFFFFFLL, 104, 44, 120, "mvhd switches at 0xFFFFFFFF ms"},
};

TEST(Mp4Headers, VersionOneSwitches) {
  for (const auto& c : kVersions) {
    SCOPED_TRACE(c.why);
    mp4_file movie;
    atom_trak t(nullptr, 0, 1, c.timescale, 640, 480, &movie);
    // A single sample carries the whole duration, so the track's total equals the number in the
    // row.
    t.add_sample(0, 10, c.duration, true);
    movie.video_track = &t;
    atom_tkhd tkhd(nullptr, &t, &movie);
    atom_mdhd mdhd(nullptr, &t, &movie);
    atom_mvhd mvhd(nullptr, &movie);
    EXPECT_EQ(box_bytes(tkhd).size(), c.tkhd);
    EXPECT_EQ(box_bytes(mdhd).size(), c.mdhd);
    EXPECT_EQ(box_bytes(mvhd).size(), c.mvhd);
    // The track is a local that the movie does not own, so the pointer is taken back before both
    // go out of scope.
    movie.video_track = nullptr;
  }
  // No samples: duration 0, version 0; the parses take id and timescale back.
  mp4_file movie;
  atom_trak t(nullptr, 1, 10, 48000, 2, 16, &movie);
  atom_tkhd tkhd(nullptr, &t, &movie);
  atom_mdhd mdhd(nullptr, &t, &movie);
  atom_hdlr hdlr(nullptr, &t);
  const auto tk = box_bytes(tkhd), md = box_bytes(mdhd), hd = box_bytes(hdlr);
  ASSERT_EQ(tk.size(), 92u);
  // Offset 28 is the version 0 duration: 8 header bytes, 4 of version and flags, two 4-byte times,
  // the track id and a reserved word.
  EXPECT_EQ(load_be32(tk.data() + 28), 0u);
  EXPECT_EQ(load_be16(tk.data() + 44), 0x0100);  // audio volume
  EXPECT_EQ(hd.size(), 45u);
  // A blank track of type -1, so that whatever the checks below find must have come from the
  // parses.
  atom_trak back(nullptr, -1, 0, 0, 0, 0, nullptr);
  // parse_payload wants the bytes after the 8-byte box header.
  EXPECT_EQ(atom_tkhd::parse_payload(std::span(tk).subspan(8), &back), 0);
  EXPECT_EQ(atom_mdhd::parse_payload(std::span(md).subspan(8), &back), 0);
  EXPECT_EQ(atom_hdlr::parse_payload(std::span(hd).subspan(8), &back), 0);
  EXPECT_EQ(back.track_id, 1u);
  EXPECT_EQ(back.media_timescale, 48000u);
  EXPECT_EQ(back.track_type, 1);
  // Ten bytes end inside the fixed fields and must be refused, not read past.
  EXPECT_EQ(atom_tkhd::parse_payload(std::span(tk).subspan(8, 10), &back), -1);
}

// ---------------------------------------------------------------------------
// Track record and sample tables
// ---------------------------------------------------------------------------

TEST(Mp4Track, NegativeDurationRepeatsThePrevious) {
  atom_trak t(nullptr, 0, 1, 90000, 1, 1, nullptr);
  // There is no earlier duration to repeat, so the first sample gets 0. Samples 2 and 3 both take
  // the 3000 of sample 1, giving 0 + 3 x 3000 = 9000.
  t.add_sample(0, 1, -1, true);
  t.add_sample(1, 1, 3000, false);
  t.add_sample(2, 1, -1, false);
  t.add_sample(3, 1, -1, false);
  EXPECT_EQ(t.samples[0].duration, 0);
  EXPECT_EQ(t.samples[3].duration, 3000);
  EXPECT_EQ(t.duration, 9000);
  EXPECT_EQ(t.key_count, 1u);
  // A negative size is an error, whereas a negative duration is a request to repeat.
  EXPECT_EQ(t.add_sample(4, -1, 0, false), -1);
}

// A track with samples of these durations and sizes, chunked as listed
// (chunk sizes in samples; 0 means one chunk per sample).
struct table_track {
  atom_trak trak{nullptr, 0, 1, 90000, 1, 1, nullptr};
  // Samples lie back to back from offset 0. Sizes are used in turn and start over when there are
  // fewer sizes than samples; without a key list the first sample is the key.
  table_track(std::vector<std::int64_t> durations, std::vector<std::uint32_t> sizes, std::vector<std::uint32_t> chunks,
              std::vector<bool> keys = {}) {
    std::uint64_t off = 0;
    for (std::size_t i = 0; i < durations.size(); ++i) {
      trak.add_sample(off, static_cast<std::int32_t>(sizes[i % sizes.size()]), durations[i],
                      keys.empty() ? i == 0 : static_cast<bool>(keys[i]));
      off += sizes[i % sizes.size()];
    }
    std::size_t i = 0;
    std::uint32_t n = 0;
    // The first sample of a chunk carries its number and length. Chunks {5, 5, 3, 5} mark samples
    // 0, 5, 10 and 13 with the numbers 1 to 4. The counts may not add up to more than the samples
    // present.
    for (std::uint32_t c : chunks) {
      trak.samples[i].chunk_number = ++n;
      trak.samples[i].samples_in_chunk = c;
      i += c;
    }
    trak.chunk_count = n;
  }
};

TEST(Mp4Tables, RunsBuildAndParseBack) {
  table_track t({3600, 3600, 3000, 3600}, {100}, {1, 1, 1, 1});
  atom_stts stts(nullptr, &t.trak);
  const auto b = box_bytes(stts);
  // Entry count, then pairs of sample count and delta. The last 3600 is a run of its own, since
  // only neighbours are merged.
  const std::vector<std::uint32_t> want = {3, 2, 3600, 1, 3000, 1, 3600};
  ASSERT_EQ(b.size(), 16u + 8 * 3);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(load_be32(b.data() + 12 + 4 * i), want[i]) << i;
  atom_trak back(nullptr, -1, 0, 0, 0, 0, nullptr);
  atom_stts parsed(nullptr, nullptr);
  ASSERT_EQ(parsed.parse_payload(std::span(b).subspan(8), &back), 0);
  EXPECT_EQ(back.sample_count, 4u);
  EXPECT_EQ(back.duration, 13800);

  table_track c(std::vector<std::int64_t>(18, 3600), {10}, {5, 5, 3, 5});
  atom_stsc stsc(nullptr, &c.trak);
  const auto s = box_bytes(stsc);
  // An entry is first chunk, samples per chunk, description index. Chunk 2 has 5 samples like
  // chunk 1 and needs no entry; chunks 3 and 4 each change the length and start one.
  const std::vector<std::uint32_t> runs = {3, 1, 5, 1, 3, 3, 1, 4, 5, 1};
  ASSERT_EQ(s.size(), 16u + 12 * 3);
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(load_be32(s.data() + 12 + 4 * i), runs[i]) << i;
}

TEST(Mp4Tables, SizesKeysAndOffsets) {
  {
    // Eight samples of one size need no table: the constant size 1 and the count 8 end the box at
    // 20 bytes.
    table_track t(std::vector<std::int64_t>(8, 1), {1}, {8});
    atom_stsz stsz(nullptr, &t.trak);
    const auto b = box_bytes(stsz);
    ASSERT_EQ(b.size(), 20u);
    EXPECT_EQ(load_be32(b.data() + 12), 1u);
    EXPECT_EQ(load_be32(b.data() + 16), 8u);
  }
  {
    table_track t({1, 1}, {100, 200}, {1, 1});
    atom_stsz stsz(nullptr, &t.trak);
    const auto b = box_bytes(stsz);
    ASSERT_EQ(b.size(), 28u);
    EXPECT_EQ(load_be32(b.data() + 12), 0u);
    EXPECT_EQ(load_be32(b.data() + 24), 200u);
  }
  {
    // Offsets passing 4 GiB switch the whole table to co64.
    table_track t({1, 1, 1}, {16}, {1, 1, 1});
    // base_offset is added to the sample offsets 0, 16 and 32, which gives 0xFFFFFFE0, 0xFFFFFFF0
    // and 0x100000000. Only the third needs more than 32 bits.
    t.trak.base_offset = 0x100000000ULL - 32;
    atom_stco stco(nullptr, &t.trak);
    const auto b = box_bytes(stco);
    EXPECT_EQ(std::string(stco.type, 4), "co64");
    ASSERT_EQ(b.size(), 16u + 8 * 3);
    EXPECT_EQ(load_be64(b.data() + 16), 0xFFFFFFE0ULL);
    EXPECT_EQ(load_be64(b.data() + 32), 0x100000000ULL);
    atom_stco back(nullptr, nullptr, true);
    ASSERT_EQ(back.parse_payload(std::span(b).subspan(8), nullptr), 0);
    EXPECT_EQ(back.offsets, (std::vector<std::uint64_t>{0xFFFFFFE0ULL, 0xFFFFFFF0ULL, 0x100000000ULL}));
    t.trak.base_offset = 0;
    // The same box is built a second time: the type chosen by the first build must not stick once
    // the offsets fit into 32 bits again.
    EXPECT_EQ(box_bytes(stco).size(), 16u + 4 * 3);
    EXPECT_EQ(std::string(stco.type, 4), "stco");
  }
  {
    table_track t({1, 1, 1, 1}, {5}, {4}, {true, false, true, false});
    atom_stss stss(nullptr, &t.trak);
    const auto b = box_bytes(stss);
    ASSERT_EQ(b.size(), 24u);
    // Sample numbers count from 1, so the keys at indexes 0 and 2 are listed as 1 and 3.
    EXPECT_EQ(load_be32(b.data() + 16), 1u);
    EXPECT_EQ(load_be32(b.data() + 20), 3u);
  }
}

TEST(Mp4Tables, StssOnlyForMixedVideo) {
  // The format takes a missing "stss" to mean that every sample is a key, so the list is worth
  // writing only when both kinds occur.
  struct { std::vector<bool> keys; std::int32_t type; bool stss; const char* why; } cases[] = {
      {{true, false}, 0, true, "video with key and other samples"},
      {{true, true}, 0, false, "all key samples"},
      {{false, false}, 0, false, "no key sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    atom_trak t(nullptr, c.type, 1, 90000, 1, 1, nullptr);
    for (bool k : c.keys) t.add_sample(0, 1, 1, k);
    t.build_children();
    EXPECT_EQ(t.find_box("stss") != nullptr, c.stss);
  }
  atom_trak empty(nullptr, 0, 1, 90000, 1, 1, nullptr);
  // A track without samples gets no children and remains a bare 8-byte header.
  empty.build_children();
  empty.build();
  EXPECT_EQ(empty.update_size(), 8u);
}

TEST(Mp4Tables, ParsesRefuseCountsPastThePayload) {
  // Each count has to be checked against the bytes present before it is used. For the "stss" row
  // the sum must be done in more than 32 bits: 8 + 4 x 0xFFFFFFFF would wrap to 4 and seem to fit.
  struct { const char* type; std::vector<std::uint8_t> payload; const char* why; } cases[] = {
      {"stts", {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1}, "two stts entries, one present"},
      {"stss", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, "a huge stss count"},
      {"stsc", {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}, "an stsc entry cut short"},
      {"stsz", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1}, "three sizes, one present"},
      {"stco", {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1}, "two offsets, one present"},
      {"co64", {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}, "a co64 offset cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    atom_trak t(nullptr, -1, 0, 0, 0, 0, nullptr);
    // Starting at 0 makes a row whose type matches none of the lines below fail the check.
    int r = 0;
    const std::string ty = c.type;
    if (ty == "stts") r = atom_stts(nullptr, nullptr).parse_payload(c.payload, &t);
    if (ty == "stss") r = atom_stss(nullptr, nullptr).parse_payload(c.payload, &t);
    if (ty == "stsc") r = atom_stsc(nullptr, nullptr).parse_payload(c.payload, &t);
    if (ty == "stsz") r = atom_stsz(nullptr, nullptr).parse_payload(c.payload, &t);
    if (ty == "stco") r = atom_stco(nullptr, nullptr).parse_payload(c.payload, &t);
    if (ty == "co64") r = atom_stco(nullptr, nullptr, true).parse_payload(c.payload, &t);
    EXPECT_EQ(r, -1);
  }
}

TEST(Mp4Tables, LastLongDeltaCountsWithTheMean) {
  std::vector<std::uint8_t> p = {0, 0, 0, 0, 0, 0, 0, 2};
  auto put = [&](std::uint32_t v) {
    for (int i = 3; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(101);
  put(3600);
  put(1);
  put(40000);
  atom_trak t(nullptr, -1, 0, 0, 0, 0, nullptr);
  atom_stts stts(nullptr, nullptr);
  ASSERT_EQ(stts.parse_payload(p, &t), 0);
  EXPECT_EQ(t.sample_count, 102u);
  // The entries are 101 samples of 3600 and one of 40000. The mean of the others, 3600, replaces
  // the long last delta in the total, which is 367200 and not 403600; the parsed entry itself
  // keeps 40000.
  EXPECT_EQ(t.duration, 102 * 3600);
  EXPECT_EQ(stts.entries.back().delta, 40000u);
}

TEST(Mp4Index, FreeBoxParseIsBounded) {
  std::vector<std::uint8_t> p(80, 0);
  store_be32(p.data(), 1);        // one track
  store_be32(p.data() + 8, 2);    // track id
  // The records start at byte 32, so 48 of them end exactly at byte 80 and the 49 tried below is
  // one too many.
  store_be32(p.data() + 16, 48);  // 48 record bytes
  atom_free ok(nullptr);
  ASSERT_EQ(ok.parse_payload(std::span(p).first(80)), 0);
  ASSERT_EQ(ok.blocks.size(), 1u);
  EXPECT_EQ(ok.blocks[0].track_id, 2u);
  EXPECT_EQ(ok.blocks[0].records.size(), 48u);
  store_be32(p.data() + 16, 49);
  atom_free cut(nullptr);
  EXPECT_EQ(cut.parse_payload(p), -1);
  // The first block is whole again, but the payload ends behind it, so the claimed further tracks
  // must be refused.
  store_be32(p.data(), 0xFFFFFFFF);
  store_be32(p.data() + 16, 48);
  EXPECT_EQ(cut.parse_payload(p), -1);
  atom_free empty(nullptr);
  EXPECT_EQ(empty.parse_payload({}), 0);  // the 8-byte box before "mdat"
  EXPECT_TRUE(empty.blocks.empty());
}

}  // namespace
}  // namespace kavro
