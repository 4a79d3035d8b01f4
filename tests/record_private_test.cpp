// Record files: the base frame format, the container choice and day check, and
// the private container with its password protection, driven through the C++
// classes and checked against files on disk and against an outside reference
// (python3 with the cryptography module) for the protection.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "record/private_record.h"
#include "record/record.h"
#include "support/frame_fixture.h"
#include "support/test_support.h"

using namespace kavro;
using kavro::test::fixture_frame;
using kavro::test::frame_table;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A record file with the base behaviour only.
class base_file final : public CBaseRecordFile {};

// The chars of the string become unsigned bytes by modulo conversion, so a byte such as 0xFF
// arrives as 255 and the load and compare helpers see exactly what is on disk.
Bytes file_bytes(const std::filesystem::path& p) {
  const std::string s = kavro::test::read_file(p);
  return Bytes(s.begin(), s.end());
}

// Writes only the first n bytes of b, which is how the tests cut a file short; n must not exceed
// b.size(). The truncation matters because several loops write the same path again, and a longer
// predecessor would otherwise leave its tail behind.
void put_bytes(const std::filesystem::path& p, const Bytes& b, std::size_t n) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(n));
}

// A protected writer refuses (-8) key and audio frames with nothing to
// encipher: fewer than 16 bytes, or a time of 0.
bool refused_when_protected(const Bytes& b) {
  // The payload size is what lies behind the head, so b must hold at least a head; a shorter
  // vector would wrap this unsigned difference to a huge number.
  const std::size_t n = b.size() - kFrameHeadSize;
  // Byte 4 is the type letter and bytes 16 to 23 hold the time, little-endian. An 'A' frame of 15
  // bytes is refused, one of 16 bytes with a nonzero time is not, and a 'P' frame passes whatever
  // its size.
  return (b[4] == 'I' || b[4] == 'A') && (n < 16 || load_le64(b.data() + 16) == 0);
}

// The frames a writer keeps: everything from the first 'I' frame on, less
// what the protection refuses.
std::vector<Bytes> after_drops(const std::vector<Bytes>& blocks, bool protect = false) {
  // The result is the yardstick for the files written by write_record, so it must follow the
  // writer's own order of decisions. Frames are copied whole, unpadded, and keep their order.
  std::vector<Bytes> out;
  bool started = false;
  for (const auto& b : blocks) {
    // This test comes before the start test on purpose: a refused 'I' frame must not count as the
    // start. With protection, the sequence I(12 bytes), P, I(300 bytes), P therefore yields only
    // the last two frames.
    if (protect && refused_when_protected(b)) continue;
    if (!started && b[4] != 'I') continue;
    started = true;
    out.push_back(b);
  }
  return out;
}

BackInfo sample_back_info() {
  BackInfo b{};
  // The value wraps modulo 256, and as 13 is odd no byte repeats within 256 positions: 5, 18, 31
  // and so on, with index 20 giving 265 - 256 = 9. A field copied from a wrong offset therefore
  // shows up in a comparison.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return b;
}

// Writes the blocks through WriteFrame; returns Close's result. The blocks
// are copied, since a protected write enciphers them in place.
int write_record(const std::filesystem::path& p, const std::vector<Bytes>& blocks, const char* password,
                 const BackInfo* back_info = nullptr, int* new_days = nullptr) {
  CQXPrivateRecordFile f;
  // The arguments are the path, true for reading, the password, whether to check it, the BackInfo
  // to store and whether a branded file is wanted. A null password and an empty one are passed on
  // as different things: only the first leaves the check flag false.
  EXPECT_EQ(f.Open(p.c_str(), false, password, password != nullptr, back_info, false), 0);
  Bytes frame;
  for (const auto& b : blocks) {
    frame = b;
    // WriteFrame takes the size through this variable and puts the padded size back into it, so it
    // has to be set again for each block.
    std::uint32_t len = static_cast<std::uint32_t>(frame.size());
    const int rc = f.WriteFrame(frame.data(), &len, nullptr);
    // An empty password gives no protection, so there even short frames and frames with time 0
    // must be accepted. The expectation uses the untouched block b, as the copy may already be
    // enciphered.
    if (password != nullptr && *password != 0 && refused_when_protected(b)) {
      EXPECT_EQ(rc, -8);
    }
    else
      EXPECT_TRUE(rc == 0 || rc == 2) << rc;
    // A result of 2 still means that the frame was taken; it also reports that the day has
    // changed, which the caller may want to count.
    if (rc == 2 && new_days != nullptr) ++*new_days;
  }
  // Close is where the index is put on disk, so a failure there shows only in this result and not
  // in those of the single writes.
  return f.Close();
}

// Holds what one pass over a file gave. If Open fails, end_rc keeps its 0 and frames stays empty;
// otherwise end_rc is the first nonzero result of ReadFrame, so -1 is the plain end and -8 or -9
// tells that a frame stopped the pass.
struct read_result {
  int open_rc = 0;
  int end_rc = 0;
  std::vector<Bytes> frames;  // head and Length payload bytes, as delivered
};

// Opens the file, then reads until the first nonzero result. It does not step over a bad frame, so
// tests that expect reading to go on after an error call ReadFrame themselves. A frame above the 1
// MiB default capacity would end the pass as well.
read_result read_all(const std::filesystem::path& p, const char* password, bool check_password = true,
                     int capacity = 1 << 20) {
  read_result r;
  CQXPrivateRecordFile f;
  r.open_rc = f.Open(p.c_str(), true, password, check_password, nullptr, false);
  if (r.open_rc != 0) return r;
  Bytes buf(static_cast<std::size_t>(capacity));
  for (;;) {
    // ReadFrame overwrites the length with the size it delivered or needs, so the full capacity is
    // offered anew for each frame.
    int len = capacity;
    r.end_rc = f.ReadFrame(buf.data(), &len);
    if (r.end_rc != 0) break;
    // Takes the head and the Length bytes that the head names, not len, because len counts the
    // padding. A 5-byte payload comes with len 48 but is kept as 45 bytes, the form in which the
    // blocks were built.
    r.frames.emplace_back(buf.begin(), buf.begin() + kFrameHeadSize + frame_data_length_at(buf.data()));
  }
  return r;
}

// Record offsets and ends (offset + 40 + Length) of a file's records, walked
// from the first record without the library.
struct record_span {
  // The end leaves out the padding but includes a protection trailer, since the stored Length
  // counts it. It may lie beyond the data when the last record is cut, because only the head has
  // to be there.
  std::size_t offset;
  std::size_t end;
};
// Takes 56 as the starting point for a private file, the size of its head. Working on raw bytes
// keeps the expected layout independent of the reader under test.
std::vector<record_span> record_spans(const Bytes& d, std::size_t from) {
  std::vector<record_span> out;
  std::size_t pos = from;
  // The walk ends at the first place without a record magic. In a finished file that is the
  // "ListIdx" tag of the index, so index and trailer are never taken for records.
  while (pos + 40 <= d.size() && (std::memcmp(d.data() + pos, "QXFm", 4) == 0 || std::memcmp(d.data() + pos, "QXFe", 4) == 0)) {
    const std::size_t len = load_le32(d.data() + pos + 12);
    out.push_back({pos, pos + 40 + len});
    // Records start on multiples of 8 from one another: Length 5 rounds to 8 and the next head is
    // 48 bytes on, while Length 16 stays 16 and gives 56.
    pos += 40 + ((len + 7) & ~std::size_t{7});
  }
  return out;
}

// Returns what the command printed on standard output. A failed start gives an empty string and
// the exit status is dropped, so callers have to check the text itself to notice that the command
// did not run properly.
std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Gives two lower-case digits per byte, high half first, which is the form of Python's
// bytes.hex(); the reference output is compared with it as text. The byte 0x4F becomes "4f".
std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Compares frame lists and names the first difference, not the bytes.
::testing::AssertionResult same_frames(const std::vector<Bytes>& got, const std::vector<Bytes>& want) {
  // The counts are compared first, so that the loops below can index both lists with the same i;
  // within a frame the sizes are compared before the bytes for the same reason.
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " frames, want " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].size() != want[i].size())
      return ::testing::AssertionFailure() << "frame " << i << ": " << got[i].size() << " bytes, want " << want[i].size();
    for (std::size_t k = 0; k < got[i].size(); ++k)
      if (got[i][k] != want[i][k])
        return ::testing::AssertionFailure() << "frame " << i << " byte " << k << ": " << int(got[i][k]) << ", want "
                                             << int(want[i][k]);
  }
  return ::testing::AssertionSuccess();
}

// GoogleTest builds a new fixture object for each test, so file names such as "cut.bin" may recur
// in different tests without meeting in one directory.
class RecordTest : public ::testing::Test {
 protected:
  kavro::test::scratch_dir dir_;
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
};

}  // namespace

// ---------------------------------------------------------------------------
// Base format, container choice, day check
// ---------------------------------------------------------------------------

TEST(RecordChoice, ExtensionSelectsTheContainer) {
  struct Case {
    const char* path;
    record_container want;
  };
  // The rows fix three rules: the last dot decides, so "a.mp4.dat" is private and "a.dat.mp4" is
  // MP4; case counts, so ".MP4" is private; and an extension that is not recognised, even an empty
  // one after a dot, gives the private container. Only a name with no dot gives none.
  const Case cases[] = {
      {"/d/out.avi", record_container::avi},          {"/d/out.mp4", record_container::mp4},
      {"/d/out.avix", record_container::avi},         {"/d/out.MP4", record_container::private_file},
      {"/d/out.AVI", record_container::private_file}, {"/d/out.rec", record_container::private_file},
      {"/d/out.mp", record_container::private_file},  {"/d/out.", record_container::private_file},
      {"/d/a.mp4.dat", record_container::private_file}, {"/d/a.dat.mp4", record_container::mp4},
      {"/d/noext", record_container::none},           {"", record_container::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(container_for_path(c.path), c.want);
    // The factory has to agree with container_for_path. Its object type is checked for the private
    // container, and for a path without extension it must return null, so callers have to test the
    // pointer.
    const auto file = CreateRecordFile(c.path);
    if (c.want == record_container::private_file) {
      // A dynamic_cast of a null pointer is null too, so this one check covers both a missing
      // object and one of another class.
      EXPECT_NE(dynamic_cast<CQXPrivateRecordFile*>(file.get()), nullptr);
    }
    if (c.want == record_container::none) {
      EXPECT_EQ(file, nullptr);
    }
  }
}

// Drives the call counter and the stored day through a fixed series of 35 calls. The position of a
// row is part of its meaning: adding or removing one row shifts which later calls are the
// evaluated fifth ones.
TEST(RecordChoice, DayChangeEveryFifthCall) {
  using kavro::test::utc_us;
  struct Step {
    std::uint64_t t;
    int want;
    const char* why;
  };
  // These times straddle the end of a year, so the day after December 31 has to be recognised
  // although month and day of the month fall back to 1.
  const std::uint64_t d1_2230 = utc_us(2026, 12, 31, 22, 30, 0);
  const std::uint64_t d1_2359 = utc_us(2026, 12, 31, 23, 59, 59);
  const std::uint64_t d2_0000 = utc_us(2027, 1, 1, 0, 0, 1);
  const std::uint64_t d2_1200 = utc_us(2027, 1, 1, 12, 0, 0);
  const std::uint64_t d3_1200 = utc_us(2027, 1, 2, 12, 0, 0);
  // February 29 is reached from another day and then left for March 1, which needs the leap day to
  // count as a day of its own.
  const std::uint64_t leap = utc_us(2028, 2, 29, 23, 0, 0);
  const std::uint64_t leap_next = utc_us(2028, 3, 1, 0, 10, 0);
  const Step steps[] = {
      // Calls 1-4 never evaluate, whatever the time; the fifth only stores the day.
      {d1_2230, 0, "1"}, {d2_1200, 0, "2"}, {d3_1200, 0, "3"}, {d1_2230, 0, "4"}, {d1_2230, 0, "5: first"},
      {d1_2359, 0, "6"}, {d1_2359, 0, "7"}, {d1_2359, 0, "8"}, {d2_0000, 0, "9"}, {d1_2359, 0, "10: 23:xx"},
      {d1_2359, 0, "11"}, {d1_2359, 0, "12"}, {d1_2359, 0, "13"}, {d1_2359, 0, "14"}, {d2_0000, 1, "15: 00:xx next day"},
      {d2_1200, 0, "16"}, {d2_1200, 0, "17"}, {d2_1200, 0, "18"}, {d2_1200, 0, "19"}, {d2_1200, 0, "20: same day"},
      {d2_1200, 0, "21"}, {d2_1200, 0, "22"}, {d2_1200, 0, "23"}, {d2_1200, 0, "24"}, {d3_1200, 1, "25: day differs"},
      {leap, 0, "26"}, {leap, 0, "27"}, {leap, 0, "28"}, {leap, 0, "29"}, {leap, 1, "30: Feb 29"},
      {leap, 0, "31"}, {leap, 0, "32"}, {leap, 0, "33"}, {leap, 0, "34"}, {leap_next, 1, "35: Mar 1 of a leap year"},
  };
  // One object serves all steps, as counter and stored day live in it. Call 5 stores December 31,
  // call 9 with January 1 goes unnoticed, call 10 sees December 31 again, and call 15 is the first
  // to find January 1 and return 1.
  base_file f;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    EXPECT_EQ(f.CheckDayChange(s.t), s.want);
  }
}

TEST_F(RecordTest, BaseFormatPadsAndChecksFrames) {
  const auto p = path("base.bin");
  base_file w;
  ASSERT_EQ(w.Open(p.c_str(), false, nullptr, false, nullptr, false), 0);
  // The head of 40 bytes and 5 payload bytes make 45, a size that is no multiple of 8, so that
  // padding is needed.
  fixture_frame spec;
  spec.type = 'I';
  spec.length = 5;
  Bytes frame = kavro::test::build_frame(spec);
  std::uint32_t len = static_cast<std::uint32_t>(frame.size());
  ASSERT_EQ(w.WriteFrame(frame.data(), &len, nullptr), 0);
  EXPECT_EQ(len, 48u);  // 45 bytes padded to 48
  // A head that claims more than the caller handed over is refused.
  store_le32(frame.data() + 12, 6);
  // Length 6 would need 46 bytes, but only 45 are offered. The refused frame must leave nothing in
  // the file, which the size check after Close confirms.
  len = static_cast<std::uint32_t>(frame.size());
  EXPECT_EQ(w.WriteFrame(frame.data(), &len, nullptr), -1);
  // With a trailer the length and the head's Length count it.
  store_le32(frame.data() + 12, 1 + 11);
  // The trailer is 11 bytes: the tag "QXFt", its own size as a 32-bit number, a 1, and a 16-bit
  // value stored low byte first, here 0x1234.
  std::uint8_t trailer[11] = {'Q', 'X', 'F', 't', 11, 0, 0, 0, 1, 0x34, 0x12};
  // The size covers the head, one payload byte and the trailer, 40 + 1 + 11 = 52, which is padded
  // to 56. The trailer is handed over separately, so the four further payload bytes in the frame
  // buffer are not part of this record.
  len = static_cast<std::uint32_t>(kFrameHeadSize + 1 + sizeof trailer);
  ASSERT_EQ(w.WriteFrame(frame.data(), &len, trailer), 0);
  EXPECT_EQ(len, 56u);
  ASSERT_EQ(w.Close(), 0);
  // Only the two accepted writes count: 104 bytes in all, with no file head, since the base format
  // is a bare row of records.
  ASSERT_EQ(std::filesystem::file_size(p), 48u + 56u);

  base_file r;
  ASSERT_EQ(r.Open(p.c_str(), true, nullptr, false, nullptr, false), 0);
  Bytes buf(64);
  // One byte less than the record takes with its padding; the 45 meaningful bytes would fit, but
  // the reader asks for room for the padding as well.
  int n = 47;
  EXPECT_EQ(r.ReadFrame(buf.data(), &n), -1);  // needs 48
  // The needed size comes back in n. As -1 is also the result at the end of the file, a size
  // larger than the one offered is what tells a small buffer from the end.
  EXPECT_EQ(n, 48);
  n = 48;
  ASSERT_EQ(r.ReadFrame(buf.data(), &n), 0);  // the retry reads the same frame
  EXPECT_EQ(n, 48);
  EXPECT_EQ(frame_data_length_at(buf.data()), 5u);
  n = 64;
  ASSERT_EQ(r.ReadFrame(buf.data(), &n), 0);
  EXPECT_EQ(n, 56);
  // The payload proper is one byte at offset 40, so the trailer follows at 41. The base reader
  // hands it over as part of the payload and does not strip it.
  EXPECT_EQ(std::memcmp(buf.data() + 41, trailer, sizeof trailer), 0);
  n = 64;
  EXPECT_EQ(r.ReadFrame(buf.data(), &n), -1);  // the end
}

TEST_F(RecordTest, BaseReaderMagicAndCutRecords) {
  // Each row changes one thing, the magic or the number of bytes kept, so a failure points at one
  // check of the reader.
  struct Case {
    const char* magic;
    std::size_t cut;  // bytes of the 45-byte frame (48 with padding) kept
    int want;
    const char* why;
  };
  // A record counts as whole once head and payload are there: 45 bytes suffice without the 3 of
  // padding, 44 lack the last payload byte, and 30 do not even complete the head.
  const Case cases[] = {
      {"QXFm", 48, 0, "whole"},         {"QXFe", 48, 0, "enciphered magic"}, {"QXFx", 48, -1, "other magic"},
      {"QXFm", 45, 0, "padding missing"}, {"QXFm", 44, -1, "payload cut"},   {"QXFm", 30, -1, "head cut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fixture_frame spec;
    spec.length = 5;
    Bytes b = kavro::test::build_frame(spec);
    // Only the magic is replaced. The payload stays plain even under "QXFe", and the comparison at
    // the end shows that the base reader accepts this magic but passes the bytes on as they are.
    std::memcpy(b.data(), c.magic, 4);
    b.resize(48, 0);
    const auto p = path("cut.bin");
    put_bytes(p, b, c.cut);
    base_file r;
    ASSERT_EQ(r.Open(p.c_str(), true, nullptr, false, nullptr, false), 0);
    Bytes buf(64);
    int n = 64;
    EXPECT_EQ(r.ReadFrame(buf.data(), &n), c.want);
    if (c.want == 0) {
      EXPECT_EQ(std::memcmp(buf.data() + 40, b.data() + 40, 5), 0);
    }
  }
}

TEST_F(RecordTest, OpenReportsMissingAndDenied) {
  // One object is used for three failing calls in a row, so a failed Open must leave it ready for
  // another. A missing file and a missing directory give the same -2, in reading and in writing.
  CQXPrivateRecordFile f;
  EXPECT_EQ(f.Open(path("nope/missing.rec").c_str(), true, nullptr, false, nullptr, false), -2);
  EXPECT_EQ(f.Open(path("missing.rec").c_str(), true, nullptr, false, nullptr, false), -2);
  EXPECT_EQ(f.Open(path("nope/new.rec").c_str(), false, nullptr, false, nullptr, false), -2);

  // Denied: as an unprivileged user, since root opens everything.
  const auto locked = path("locked");
  std::filesystem::create_directories(locked);
  // The file has to exist before access is taken away, so that a refused read reports -3 and not
  // the -2 of a missing file.
  ASSERT_EQ(write_record(locked / "a.rec", after_drops(kavro::test::mixed_stream().blocks()), nullptr), 0);
  ::chmod(locked.c_str(), 0700);
  // The user change happens in a child process, because a process that has given up root cannot
  // take it back and the later tests would run without it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group is changed first, since after setuid the process would no longer be allowed to
    // change it. Exit code 100 keeps a failed setup apart from the 1 of a wrong result.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    // Run as an ordinary user, the child owns the directory and closes it with mode 0. Coming from
    // root it is no longer the owner, so this call has no effect, but then mode 0700 already shuts
    // it out.
    if (::geteuid() != 0) ::chmod(locked.c_str(), 0);
    CQXPrivateRecordFile g;
    const int r = g.Open((locked / "a.rec").c_str(), true, nullptr, false, nullptr, false);
    CQXPrivateRecordFile h;
    // Creating a file in the closed directory must give the same -3 as reading one. The child
    // leaves through _exit, so it runs no destructors or test reporting that belong to the parent.
    const int w = h.Open((locked / "b.rec").c_str(), false, nullptr, false, nullptr, false);
    ::_exit(r == -3 && w == -3 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(locked.c_str(), 0700);
  // A child killed by a signal has no exit code, so this is checked before the code is read. The
  // mode was restored just before, whatever the outcome, so that the directory can be entered
  // again.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------
// Private container: round trip, layout, seeking
// ---------------------------------------------------------------------------

TEST_F(RecordTest, PrivateRoundTripByteForByte) {
  const auto table = kavro::test::mixed_stream();
  const auto blocks = table.blocks();
  const BackInfo back = sample_back_info();
  struct Case {
    const char* password;
    bool back_info;
    const char* why;
  };
  // The empty password is a case of its own between the others: such a file gets a salt like a
  // protected one, but its records stay plain and no trailer is added.
  const Case cases[] = {{nullptr, false, "plain"},        {nullptr, true, "plain with BackInfo"},
                        {"", false, "empty password"},    {"s3cret", false, "password"},
                        {"s3cret", true, "password with BackInfo"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto p = path("rt.rec");
    int new_days = 0;
    ASSERT_EQ(write_record(p, blocks, c.password, c.back_info ? &back : nullptr, &new_days), 0);
    EXPECT_EQ(new_days, 1);  // the stream crosses 00:00 UTC once

    const Bytes d = file_bytes(p);
    ASSERT_GE(d.size(), 56u);
    EXPECT_EQ(std::memcmp(d.data(), "ALQXFile", 8), 0);
    EXPECT_EQ(load_le32(d.data() + 8), 16u);
    EXPECT_EQ(std::memcmp(d.data() + 12, "Full", 4), 0);
    // Two separate conditions drive the expectations: protectd needs a password with at least one
    // character, while salted below needs only a pointer that is not null.
    const bool protectd = c.password != nullptr && *c.password != 0;
    const auto want = after_drops(blocks, protectd);
    const bool salted = c.password != nullptr;
    // Bytes 24 to 39 of the file head hold the salt. The comparison works in both directions: zero
    // without a password, and not entirely zero with one, even an empty one.
    EXPECT_EQ(std::all_of(d.begin() + 24, d.begin() + 40, [](std::uint8_t b) { return b == 0; }), !salted);
    const auto spans = record_spans(d, 56);
    // Equal counts make sure that the writer dropped just the expected frames, before the frames
    // are compared one by one.
    ASSERT_EQ(spans.size(), want.size());
    for (const auto& s : spans) EXPECT_EQ(std::memcmp(d.data() + s.offset, protectd ? "QXFe" : "QXFm", 4), 0);
    // Index, BackInfo and trailer behind the records.
    const std::uint64_t idx = load_le64(d.data() + 16);
    std::size_t entries = 0;
    // Key frames and 'V' frames get an index entry, while 'P' and 'A' frames do not; a reader can
    // therefore only seek to the first two kinds.
    for (const auto& w : want) entries += (w[4] == 'I' || w[4] == 'V') ? 1 : 0;
    // The tail is a 16-byte index head, 16 bytes per entry, 512 for BackInfo and 16 for the
    // protection trailer. With 3 entries and both extras it is 16 + 48 + 512 + 16 = 592 bytes.
    std::size_t tail = 16 + entries * 16 + (c.back_info ? 512 : 0) + (protectd ? 16 : 0);
    // Together with the offset from the file head this must give the exact file size, so no stray
    // bytes may follow the tail.
    EXPECT_EQ(idx + tail, d.size());
    EXPECT_EQ(std::memcmp(d.data() + idx, "ListIdx\0", 8), 0);
    if (c.back_info) {
      const std::uint8_t* b = d.data() + idx + 16 + entries * 16;
      EXPECT_EQ(std::memcmp(b, "BackInfo", 8), 0);
      EXPECT_EQ(load_le32(b + 8), 512u);
      EXPECT_EQ(load_le32(b + 12), want.front()[6]);  // the first key frame's Extra
      // BackInfo repeats the two 64-bit values of the file head at 40 and 48. The writer
      // overwrites the caller's bytes here, as it does with the tag, the size and the Extra value
      // in the first 16 bytes.
      EXPECT_EQ(load_le64(b + 112), load_le64(d.data() + 40));
      EXPECT_EQ(load_le64(b + 120), load_le64(d.data() + 48));
      // The 96 bytes from 16 to 111 belong to the caller and must come through unchanged. Bytes
      // 128 and above are not checked.
      EXPECT_EQ(std::memcmp(b + 16, back.data() + 16, 96), 0);
    }

    const auto r = read_all(p, c.password);
    ASSERT_EQ(r.open_rc, 0);
    // A pass that ended with a cipher or check error would also have returned some frames, so the
    // ending itself has to be the plain -1.
    EXPECT_EQ(r.end_rc, -1);
    ASSERT_EQ(r.frames.size(), want.size());
    EXPECT_TRUE(same_frames(r.frames, want));

    CQXPrivateRecordFile f;
    ASSERT_EQ(f.Open(p.c_str(), true, c.password, true, nullptr, false), 0);
    EXPECT_EQ(f.GetIndexCount(), static_cast<int>(entries));
    std::uint64_t b = 0, e = 0;
    ASSERT_EQ(f.GetTimeRange(&b, &e), 0);
    EXPECT_EQ(b, load_le64(want.front().data() + 16));
    // The end of the time range is the time of the last 'I' or 'V' frame, not of the last frame:
    // 'P' or audio frames behind it do not extend the range.
    std::uint64_t last_key_time = 0;
    for (const auto& w : want)
      if (w[4] == 'I' || w[4] == 'V') last_key_time = load_le64(w.data() + 16);
    EXPECT_EQ(e, last_key_time);
    EXPECT_EQ(f.has_back_info(), c.back_info);
  }
}

TEST_F(RecordTest, PrivateWriterEdges) {
  // No frame written: the file stays "Data" with no index.
  const auto empty = path("empty.rec");
  {
    CQXPrivateRecordFile f;
    ASSERT_EQ(f.Open(empty.c_str(), false, nullptr, false, nullptr, false), 0);
    fixture_frame pf;
    pf.type = 'P';
    pf.length = 10;
    Bytes b = kavro::test::build_frame(pf);
    std::uint32_t len = static_cast<std::uint32_t>(b.size());
    // The result 0 does not prove that a frame was stored: frames ahead of the first key frame are
    // dropped without an error.
    EXPECT_EQ(f.WriteFrame(b.data(), &len, nullptr), 0);  // dropped: no key frame yet
    EXPECT_EQ(f.Close(), 0);
  }
  Bytes d = file_bytes(empty);
  // Only the head is there. The state word stays "Data" and changes to "Full" just for files that
  // were completed with an index.
  ASSERT_EQ(d.size(), 56u);
  EXPECT_EQ(std::memcmp(d.data() + 12, "Data", 4), 0);
  EXPECT_EQ(read_all(empty, nullptr).open_rc, -1);
  {
    CQXPrivateRecordFile f;
    // Both seeks on an object that was never opened must fail cleanly, as there is no index to
    // look in.
    EXPECT_EQ(f.Seek(0), -1);
    EXPECT_EQ(f.SeekByIndex(0), -1);
  }

  // Refusals of WriteFrame: null frame, a head longer than the frame; the
  // branded writer.
  CQXPrivateRecordFile f;
  // The failed Open is followed by a successful one on the same object, so the refusal must not
  // leave it half open.
  EXPECT_EQ(f.Open(path("brand.rec").c_str(), false, "pw", true, nullptr, true), -1);
  ASSERT_EQ(f.Open(path("w.rec").c_str(), false, nullptr, false, nullptr, false), 0);
  std::uint32_t len = 40;
  EXPECT_EQ(f.WriteFrame(nullptr, &len, nullptr), -1);
  fixture_frame kf;
  kf.type = 'I';
  kf.length = 100;
  Bytes b = kavro::test::build_frame(kf);
  // Head and payload make 140 bytes, so 139 is one too few. The same buffer is then accepted with
  // 140, which shows that the refusal changed neither the frame nor the writer's state.
  len = 139;
  EXPECT_EQ(f.WriteFrame(b.data(), &len, nullptr), -1);
  len = 140;
  EXPECT_EQ(f.WriteFrame(b.data(), &len, nullptr), 0);
  EXPECT_EQ(len, 144u);
  EXPECT_EQ(f.Close(), 0);
}

namespace {

// What a reader should deliver after a seek to index entry `e` of the
// written frames: the key frame, then (for a 'V' entry) the 'V' frame, then
// what follows it. Holds the frame numbers and the expected flag bit.
struct delivered {
  std::uint32_t frame_no;
  bool discontinuity;
};
std::vector<delivered> after_seek(const std::vector<Bytes>& written, std::size_t entry) {
  // Index entries are numbered by their place among the 'I' and 'V' frames, so this list turns an
  // entry number into a position among the written frames.
  std::vector<std::size_t> entries;
  for (std::size_t i = 0; i < written.size(); ++i)
    if (written[i][4] == 'I' || written[i][4] == 'V') entries.push_back(i);
  const std::size_t at = entries[entry];
  std::vector<delivered> out;
  std::size_t from = at;
  if (written[at][4] == 'V') {
    // A 'V' frame needs the key frame before it, so the walk goes back to the nearest 'I'. It
    // cannot run off the front, because after_drops lets the list begin with an 'I' frame.
    std::size_t key = at;
    while (written[key][4] != 'I') --key;
    out.push_back({frame_no_at(written[key].data()), true});
    out.push_back({frame_no_at(written[at].data()), false});
    from = at + 1;
  }
  for (std::size_t i = from; i < written.size(); ++i) out.push_back({frame_no_at(written[i].data()), false});
  return out;
}

}  // namespace

TEST_F(RecordTest, PrivateSeekPlainAndProtectedAlike) {
  // No frame the protection refuses, so that both rows hold the same frames.
  auto blocks = kavro::test::mixed_stream().blocks();
  blocks.erase(std::remove_if(blocks.begin(), blocks.end(), refused_when_protected), blocks.end());
  const auto written = after_drops(blocks);
  std::vector<std::size_t> entries;
  for (std::size_t i = 0; i < written.size(); ++i)
    if (written[i][4] == 'I' || written[i][4] == 'V') entries.push_back(i);
  // Reads the time of a written frame by its position in the list, not by its entry number; the
  // two differ as soon as a 'P' or audio frame is present.
  auto time_of = [&](std::size_t i) { return load_le64(written[i].data() + 16); };
  // Entry of the time sought, by the table below.
  struct Case {
    const char* why;
    std::uint64_t time;
    std::size_t entry;
  };
  std::vector<Case> cases;
  // A time ahead of the recording is no error but leads to the first entry, just as a time past
  // the end leads to the last one.
  cases.push_back({"before the first frame", time_of(0) - 1, 0});
  for (std::size_t e = 0; e < entries.size(); ++e) {
    cases.push_back({written[entries[e]][4] == 'I' ? "an I time" : "a V time", time_of(entries[e]), e});
    // The frame two places on must exist and lie before the next entry, or its time would select
    // another one. With entries at 0 and 3 the case is added, with entries at 0 and 2 it is
    // skipped.
    if (entries[e] + 2 < written.size() && (e + 1 == entries.size() || entries[e + 1] > entries[e] + 2))
      cases.push_back({"into the P run after it", time_of(entries[e] + 2), e});
  }
  cases.push_back({"after the last frame", time_of(written.size() - 1) + 1, entries.size() - 1});

  for (const char* password : {static_cast<const char*>(nullptr), "pw"}) {
    SCOPED_TRACE(password ? "protected" : "plain");
    const auto p = path("seek.rec");
    ASSERT_EQ(write_record(p, blocks, password), 0);
    CQXPrivateRecordFile f;
    ASSERT_EQ(f.Open(p.c_str(), true, password, true, nullptr, false), 0);
    ASSERT_EQ(f.GetIndexCount(), static_cast<int>(entries.size()));
    Bytes buf(1 << 16);
    // Reads from the current position to the end and compares frame numbers and the flag in bit 0
    // of byte 7. As each call runs to the end of the file, the next seek also proves that a reader
    // can leave that state.
    auto check_from = [&](std::size_t entry) {
      const auto want = after_seek(written, entry);
      for (std::size_t k = 0; k < want.size(); ++k) {
        int len = static_cast<int>(buf.size());
        ASSERT_EQ(f.ReadFrame(buf.data(), &len), 0) << "frame " << k;
        // The frame number is enough to identify a frame here; the payload bytes are compared by
        // the round-trip test.
        EXPECT_EQ(frame_no_at(buf.data()), want[k].frame_no) << "frame " << k;
        EXPECT_EQ((buf[7] & 1) != 0, want[k].discontinuity) << "frame " << k;
      }
      int len = static_cast<int>(buf.size());
      EXPECT_EQ(f.ReadFrame(buf.data(), &len), -1);
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.why);
      SCOPED_TRACE(c.entry);
      ASSERT_EQ(f.Seek(c.time), 0);
      check_from(c.entry);
    }
    const int count = f.GetIndexCount();
    // First and last entry are sought by number, the limits of the valid range; the number just
    // past the last and -1 must then both be refused.
    for (int i : {0, count - 1}) {
      SCOPED_TRACE(i);
      ASSERT_EQ(f.SeekByIndex(i), 0);
      check_from(static_cast<std::size_t>(i));
    }
    EXPECT_EQ(f.SeekByIndex(count), -1);
    EXPECT_EQ(f.SeekByIndex(-1), -1);
  }
}

// The rule checked is: the last entry whose time is not later than the one sought, and entry 0
// when there is none. In {5, 9} the times 4 and 8 give 0 and 9 gives 1; in {7, 7, 7, 7} the time 7
// gives 3, the last of the equals.
TEST(RecordIndexSearch, AgreesWithUpperBound) {
  // Even steps, repeats, a burst and a long gap, and the smallest indexes.
  std::vector<std::vector<std::uint64_t>> tables = {{5}, {5, 9}, {7, 7, 7, 7}};
  std::vector<std::uint64_t> even, uneven;
  for (std::uint64_t i = 0; i < 2000; ++i) even.push_back(1000000 + i * 40000);
  // The fixed seed makes tables and probes the same in each run, so a failure can be repeated.
  std::mt19937_64 rng(3);
  std::uint64_t t = 10;
  for (int i = 0; i < 3000; ++i) {
    // Every 500th step jumps by a thousand million, about a third of the others repeat the time
    // before, and the rest move by less than 100. A search that guesses positions from even
    // spacing has the hardest time on such a table.
    t += (i % 500 == 0) ? 1000000000ull : (rng() % 3 == 0 ? 0 : rng() % 100);
    uneven.push_back(t);
  }
  tables.push_back(even);
  tables.push_back(uneven);
  for (const auto& v : tables) {
    SCOPED_TRACE(v.size());
    std::vector<std::uint64_t> probes = {0, v.front(), v.back(), v.back() + 1, ~std::uint64_t{0}};
    // The range runs from the first value to one past the last, both included, so random probes
    // also hit the place just behind the table.
    for (int i = 0; i < 5000; ++i) probes.push_back(v.front() + rng() % (v.back() - v.front() + 2));
    // Each value is tried with both neighbours, where an error of one entry would show. The
    // smallest value in the tables is 5, so x - 1 does not wrap.
    for (const auto& x : v) probes.insert(probes.end(), {x - 1, x, x + 1});
    for (const std::uint64_t p : probes) {
      const auto it = std::upper_bound(v.begin(), v.end(), p);
      // upper_bound finds the first later entry, and the one before it is wanted. The case at the
      // start is treated apart, since 0 - 1 would wrap to a huge index.
      const std::size_t want = it == v.begin() ? 0 : static_cast<std::size_t>(it - v.begin()) - 1;
      ASSERT_EQ(find_index_entry(v, p), want) << p;
    }
  }
}

TEST_F(RecordTest, PrivateSmallBufferLeavesTheRecord) {
  const auto blocks = kavro::test::mixed_stream().blocks();
  for (const char* password : {static_cast<const char*>(nullptr), "pw"}) {
    SCOPED_TRACE(password ? "protected" : "plain");
    const auto written = after_drops(blocks, password != nullptr);
    const auto p = path("small.rec");
    ASSERT_EQ(write_record(p, blocks, password), 0);
    CQXPrivateRecordFile f;
    ASSERT_EQ(f.Open(p.c_str(), true, password, true, nullptr, false), 0);
    for (const auto& w : written) {
      // 64 bytes hold a head and 24 payload bytes, so small frames pass at once and larger ones
      // take the retry; both paths occur within one reading pass.
      Bytes buf(64);
      int len = 64;
      int rc = f.ReadFrame(buf.data(), &len);
      // In this loop the end of the file cannot come, since there is one turn per written frame; a
      // -1 therefore has to mean the small buffer, and len must name a larger size.
      if (rc == -1) {
        ASSERT_GT(len, 64);
        buf.resize(static_cast<std::size_t>(len));
        // The retry uses the size just reported and no seek. In the protected file the running
        // check value must survive the refused call too, or this frame and the 'P' frames after it
        // would fail.
        rc = f.ReadFrame(buf.data(), &len);
      }
      ASSERT_EQ(rc, 0);
      // The comparison covers the original frame size only, leaving out whatever padding the
      // buffer holds behind it.
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(w.size())), w);
    }
  }
}

// ---------------------------------------------------------------------------
// Protection against an outside reference
// ---------------------------------------------------------------------------

namespace {

// Reads a protected file without the library: PBKDF2, AES-256-CBC and the CRC
// (zlib's, turned into the start-value, no-inversion form) from python3.
const char kReferenceReader[] = R"PY(
import sys, struct, zlib
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

def crc(data, start):
    return zlib.crc32(bytes(data), start ^ 0xFFFFFFFF) ^ 0xFFFFFFFF

def cbc_decrypt(key, iv, data):
    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    return d.update(bytes(data)) + d.finalize()

path, pw = sys.argv[1], sys.argv[2].encode()
d = open(path, 'rb').read()
salt = d[24:40]
key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=40, salt=salt, iterations=10015).derive(pw)
print('K', key.hex())
idx = struct.unpack_from('<Q', d, 16)[0]
pos, chain = 56, 0
while pos < idx:
    t = chr(d[pos + 4]); n = struct.unpack_from('<I', d, pos + 12)[0]; tm = struct.unpack_from('<Q', d, pos + 16)[0]
    payload = d[pos + 40:pos + 40 + n]
    body, tr = bytearray(payload[:-11]), payload[-11:]
    stored = bytes(body)
    L = len(body)
    if t in 'IA':
        a, b = (0, 256) if (t == 'I' and L >= 256) else (L % 16, L)
        body[a:b] = cbc_decrypt(key[:32], key[32:40] + struct.pack('<Q', tm), body[a:b])
    if t == 'I':
        c = crc(body, 0); chain = 0
    elif t in 'PV':
        c = crc(body, chain); chain = c & 0xFFFF
    else:
        c = crc(body, 0)
    ok = tr[:4] == b'QXFt' and struct.unpack_from('<I', tr, 4)[0] == 11 and tr[8] == 1 and struct.unpack_from('<H', tr, 9)[0] == (c & 0xFFFF)
    print('F', d[pos:pos + 4].decode(), t, stored.hex(), bytes(body).hex(), int(ok))
    pos += 40 + ((n + 7) & ~7)
plain = cbc_decrypt(key[:32], key[32:40] + salt[:8], d[-16:])
covered = d[0:56] + d[idx:len(d) - 16]
print('T', plain[:8].rstrip(b'\0').decode(), int(crc(covered, 0) == struct.unpack_from('<I', plain, 8)[0]), int(plain[12:16] == b'\0' * 4))
)PY";

}  // namespace

TEST_F(RecordTest, ProtectionMatchesReference) {
  // Pins the variant used: start value 0 and no inversion at the end. The reference script gets
  // the same from zlib by inverting both the start value and the result.
  EXPECT_EQ(record_crc32(0, reinterpret_cast<const std::uint8_t*>("abc"), 3), 0xCA6598D0u);

  // 300- and 40-byte key frames, a chain of 'P' and 'V' frames, a second
  // group, audio of 20 bytes (4 stay plain), with and without BackInfo.
  frame_table t;
  // The final 'P' frame of 256 bytes is there to show that the rule for large payloads depends on
  // the type and not on the size alone: it must stay plain.
  t.video('I', 300).video('P', 77).audio(20).video('V', 128).video('P', 33).video('I', 40).video('P', 19).video('P', 256);
  const auto blocks = t.blocks();
  const auto script = path("ref.py");
  kavro::test::write_file(script, kReferenceReader);
  const BackInfo back = sample_back_info();
  for (const bool with_back : {false, true}) {
    SCOPED_TRACE(with_back ? "Crypto2" : "Crypto1");
    const auto p = path("ref.rec");
    // The password contains characters outside ASCII, so both sides must derive the key from its
    // bytes and not from a character count.
    ASSERT_EQ(write_record(p, blocks, "pässwörd", with_back ? &back : nullptr), 0);
    std::istringstream out(run_capture("python3 " + script.string() + " " + p.string() + " 'pässwörd'"));
    std::string kind;
    std::size_t frame = 0;
    bool trailer = false;
    // The output is read as words, each line starting with its kind. If the script fails to run
    // there are no lines and the loop does nothing, which is why the frame count and the trailer
    // flag are checked behind it.
    while (out >> kind) {
      if (kind == "K") {
        std::string k;
        out >> k;
        // 80 digits are 40 bytes: the script uses the first 32 as the cipher key and the other 8
        // as the first half of each IV.
        EXPECT_EQ(k.size(), 80u);
      } else if (kind == "F") {
        std::string magic, type, stored, plain;
        int ok = 0;
        out >> magic >> type >> stored >> plain >> ok;
        // Guards the access below in case the script finds more records than were written.
        ASSERT_LT(frame, blocks.size());
        const Bytes& b = blocks[frame];
        const std::size_t n = b.size() - 40;
        SCOPED_TRACE(frame);
        EXPECT_EQ(magic, "QXFe");
        EXPECT_EQ(type[0], b[4]);
        EXPECT_EQ(plain, hex(b.data() + 40, n));  // the reference deciphers to the original payload
        EXPECT_EQ(ok, 1);                       // and agrees with the check value and its chain
        // Which bytes went through the cipher.
        std::size_t a = 0, e = 0;
        // A key frame of 300 bytes has the range 0 to 256, one of 40 bytes has 40 % 16 = 8 to 40,
        // and audio of 20 bytes has 4 to 20. Other types keep the empty range 0 to 0.
        if (b[4] == 'I' && n >= 256) e = 256;
        else if (b[4] == 'I' || b[4] == 'A') a = n % 16, e = n;
        for (std::size_t i = 0; i < n; ++i) {
          const bool same = stored.substr(2 * i, 2) == plain.substr(2 * i, 2);
          // Only bytes outside the range are judged singly. Inside it an enciphered byte may by
          // chance equal the plain one, so the range is compared as a whole further down.
          if (i < a || i >= e) {
            EXPECT_TRUE(same) << "byte " << i << " should stay plain";
          }
        }
        if (e > a) {
          EXPECT_NE(stored.substr(2 * a, 2 * (e - a)), plain.substr(2 * a, 2 * (e - a)));
        }
        ++frame;
      } else if (kind == "T") {
        std::string tag;
        int crc_ok = 0, zero = 0;
        out >> tag >> crc_ok >> zero;
        // The tag in the trailer depends on whether BackInfo is present, so a reader can tell the
        // two layouts apart.
        EXPECT_EQ(tag, with_back ? "Crypto2" : "Crypto1");
        // This check value covers the 56 bytes of the head and the part from the index up to the
        // trailer. The records are not in it; they have their own check values.
        EXPECT_EQ(crc_ok, 1);
        EXPECT_EQ(zero, 1);
        trailer = true;
      }
    }
    EXPECT_EQ(frame, blocks.size());
    EXPECT_TRUE(trailer);
    // Spot checks of the ranges: 300 bytes -> first 256 only; 40 bytes -> 8 plain + 32.
    const auto r = read_all(p, "pässwörd");
    ASSERT_EQ(r.open_rc, 0);
    ASSERT_EQ(r.frames.size(), blocks.size());
    EXPECT_TRUE(same_frames(r.frames, blocks));
  }
}

TEST_F(RecordTest, PasswordOutcomesBeforeAnyFrame) {
  const auto blocks = kavro::test::mixed_stream().blocks();
  const auto whole = path("whole.rec");
  ASSERT_EQ(write_record(whole, blocks, "right"), 0);
  // An unfinalised copy: what a killed download leaves.
  const auto unfinished = path("unfinished.rec");
  {
    CQXPrivateRecordFile f;
    ASSERT_EQ(f.Open(unfinished.c_str(), false, "right", true, nullptr, false), 0);
    // Each block is taken by value, as the write enciphers the buffer in place and the originals
    // are needed for the comparisons below. Results are not checked, because the stream may hold
    // frames that the protection refuses.
    for (auto b : blocks) {
      std::uint32_t len = static_cast<std::uint32_t>(b.size());
      f.WriteFrame(b.data(), &len, nullptr);
    }
    // The copy is made while the writer is still open, before anything is finalised. It relies on
    // written frames being visible in the file at this point, not held back in the process.
    std::filesystem::copy_file(unfinished, path("killed.rec"));
  }
  const auto killed = path("killed.rec");
  ASSERT_EQ(std::memcmp(file_bytes(killed).data() + 12, "Data", 4), 0);
  const auto empty_pw = path("emptypw.rec");
  ASSERT_EQ(write_record(empty_pw, blocks, ""), 0);
  const auto empty_bytes = file_bytes(empty_pw);
  EXPECT_FALSE(std::all_of(empty_bytes.begin() + 24, empty_bytes.begin() + 40, [](std::uint8_t b) { return b == 0; }));

  // The file is held as a pointer so that a row can also be recognised by it: the expected frames
  // depend on which file was read.
  struct Case {
    const std::filesystem::path* file;
    const char* password;
    int want;
    const char* why;
  };
  // A missing password and an empty one both give -4, a wrong one -7, and this holds for the
  // finalised and the unfinalised file alike. A file written with an empty password opens with
  // anything.
  const Case cases[] = {
      {&whole, "right", 0, "finalised, right"},         {&whole, "wrong", -7, "finalised, wrong"},
      {&whole, nullptr, -4, "finalised, missing"},      {&whole, "", -4, "finalised, empty"},
      {&killed, "right", 0, "unfinalised, right"},      {&killed, "wrong", -7, "unfinalised, wrong"},
      {&killed, nullptr, -4, "unfinalised, missing"},   {&killed, "", -4, "unfinalised, empty"},
      {&empty_pw, nullptr, 0, "empty password file, none"}, {&empty_pw, "any", 0, "empty password file, some"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto r = read_all(*c.file, c.password);
    EXPECT_EQ(r.open_rc, c.want);
    if (c.want == 0) {
      // The file with the empty password was written without protection, so nothing was refused
      // there and its list is the longer one whenever the stream has such frames.
      EXPECT_TRUE(same_frames(r.frames, after_drops(blocks, c.file != &empty_pw)));
    }
  }
}

TEST_F(RecordTest, ProtectionCipherRefusals) {
  // A key frame with time 0 cannot be enciphered (its IV would be all key).
  CQXPrivateRecordFile f;
  ASSERT_EQ(f.Open(path("t0.rec").c_str(), false, "pw", true, nullptr, false), 0);
  fixture_frame k;
  k.type = 'I';
  k.length = 300;
  // A length of 300 is well above the minimum, so the time alone is what causes this refusal; the
  // next frame turns it round with a valid time and too few bytes.
  k.time_us = 0;
  Bytes b = kavro::test::build_frame(k);
  std::uint32_t len = static_cast<std::uint32_t>(b.size());
  EXPECT_EQ(f.WriteFrame(b.data(), &len, nullptr), -8);
  // An 'I' frame of 12 bytes has nothing to encipher.
  k.time_us = 1000;
  k.length = 12;
  b = kavro::test::build_frame(k);
  len = static_cast<std::uint32_t>(b.size());
  EXPECT_EQ(f.WriteFrame(b.data(), &len, nullptr), -8);
  f.Close();

  // On reading, a frame whose time is 0 fails with -8: a file is written,
  // then a later key frame's time is set to 0 in place.
  frame_table t;
  // Two groups are needed: the first proves that reading works up to the damage, the second holds
  // the damaged key frame and a 'P' frame that depends on it.
  t.video('I', 300).video('P', 50).video('I', 300).video('P', 50);
  const auto p = path("zero.rec");
  ASSERT_EQ(write_record(p, t.blocks(), "pw"), 0);
  Bytes d = file_bytes(p);
  const auto spans = record_spans(d, 56);
  ASSERT_EQ(spans.size(), 4u);
  // Sets the time field of the third record, the second key frame. Open still succeeds, since the
  // trailer's check value covers head and index but not the records.
  store_le64(d.data() + spans[2].offset + 16, 0);
  put_bytes(p, d, d.size());
  CQXPrivateRecordFile r;
  ASSERT_EQ(r.Open(p.c_str(), true, "pw", true, nullptr, false), 0);
  Bytes buf(4096);
  int n = 4096;
  EXPECT_EQ(r.ReadFrame(buf.data(), &n), 0);
  n = 4096;
  EXPECT_EQ(r.ReadFrame(buf.data(), &n), 0);
  n = 4096;
  EXPECT_EQ(r.ReadFrame(buf.data(), &n), -8);
  // The 'P' frame behind it is chained to the key frame that could not be
  // read, so its check fails; reading goes on to the end.
  n = 4096;
  EXPECT_EQ(r.ReadFrame(buf.data(), &n), -9);
  n = 4096;
  EXPECT_EQ(r.ReadFrame(buf.data(), &n), -1);
}

TEST_F(RecordTest, TrailerTagInsideThePayload) {
  // Payloads that hold "QXFt" within their last 100 bytes, one of them with
  // a length field that reaches past the payload: the trailer is the one at
  // the end, and every frame reads back whole.
  frame_table t;
  t.video('I', 300).video('P', 200).video('P', 120).audio(64);
  auto blocks = t.blocks();
  const std::uint8_t tag[8] = {'Q', 'X', 'F', 't', 11, 0, 0, 0};
  // The tag starts at payload byte 150 of 200 and has a believable length of 11, so a search from
  // the front or one that trusts the first match would cut the frame short here.
  std::memcpy(blocks[1].data() + 40 + 150, tag, sizeof tag);
  std::memcpy(blocks[2].data() + 40 + 30, tag, 4);
  // The 32-bit number right behind the tag claims 5000 bytes, far more than the 120 of the
  // payload, so a reader that followed it would run past the record.
  store_le32(blocks[2].data() + 40 + 34, 5000);
  // Bytes 60 to 63 are the last of this 64-byte payload, so in the file the false tag is followed
  // directly by the tag of the real trailer.
  std::memcpy(blocks[3].data() + 40 + 60, tag, 4);  // the tag's last bytes, cut by the payload's end
  const auto p = path("tag.rec");
  ASSERT_EQ(write_record(p, blocks, "pw"), 0);
  const auto r = read_all(p, "pw");
  ASSERT_EQ(r.open_rc, 0);
  EXPECT_EQ(r.end_rc, -1);
  EXPECT_TRUE(same_frames(r.frames, blocks));
}

TEST_F(RecordTest, BrandedHeadChecksItsPasswordField) {
  // A "LUNVFile" head made outside the library: the password enciphered with
  // AES-128-OFB under the first 16 characters of the key and IV texts.
  const auto blocks = kavro::test::mixed_stream().blocks();
  const auto p = path("brand.rec");
  // The body comes from a plain write, because the writer does not make branded files. Only the
  // magic and the 16 bytes at 24 are exchanged afterwards.
  ASSERT_EQ(write_record(p, blocks, nullptr), 0);
  const std::string cmd = std::string("python3 -c \"") +
                          "import sys, warnings\n"
                          "warnings.simplefilter('ignore')\n"
                          "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
                          "e = Cipher(algorithms.AES(b'" + std::string(kLunvKeyText, 16) + "'), modes.OFB(b'" +
                          std::string(kLunvIvText, 16) + "')).encryptor()\n"
                          "sys.stdout.write((e.update(b'brand-pw'.ljust(16, b'\\\\0')) + e.finalize()).hex())\n\"";
  const std::string field = run_capture(cmd);
  // 16 bytes give 32 hex digits. Anything else means that the script did not run as expected, and
  // the text is printed to show what came instead.
  ASSERT_EQ(field.size(), 32u) << field;
  Bytes d = file_bytes(p);
  std::memcpy(d.data(), "LUNVFile", 8);
  for (std::size_t i = 0; i < 16; ++i) d[24 + i] = static_cast<std::uint8_t>(std::stoi(field.substr(2 * i, 2), nullptr, 16));
  put_bytes(p, d, d.size());
  struct Case {
    const char* password;
    bool check;
    int want;
  };
  // The whole padded field counts: a shorter beginning of the password and a longer one both fail
  // with -4, as do none and an empty one. With the check switched off a wrong password opens the
  // file, since its records are plain.
  const Case cases[] = {{"brand-pw", true, 0}, {"brand-p", true, -4}, {"brand-pw2", true, -4},
                        {nullptr, true, -4},   {"", true, -4},        {"wrong", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password ? c.password : "(none)");
    const auto r = read_all(p, c.password, c.check);
    EXPECT_EQ(r.open_rc, c.want);
    if (c.want == 0) {
      EXPECT_TRUE(same_frames(r.frames, after_drops(blocks)));
    }
  }
}

// ---------------------------------------------------------------------------
// Cut and damaged files
// ---------------------------------------------------------------------------

namespace {

// The frames a reader must give for a file cut at `cut`: every record whose
// head and payload lie before it; none when no whole key frame does.
std::vector<Bytes> whole_before(const std::vector<Bytes>& written, const std::vector<record_span>& spans,
                                std::size_t cut, bool* opens) {
  std::vector<Bytes> out;
  *opens = false;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    // A record that ends exactly at the cut is whole, because its end leaves out the padding. The
    // first incomplete record ends the search, as those behind it lie even further on.
    if (spans[i].end > cut) break;
    if (written[i][4] == 'I') *opens = true;
    out.push_back(written[i]);
  }
  // Without a whole key frame the reader refuses to open the file, so frames collected up to then
  // must not be expected.
  if (!*opens) out.clear();
  return out;
}

}  // namespace

TEST_F(RecordTest, CutFilesGiveEveryWholeFrame) {
  frame_table t;
  t.set_audio_format(8000, 1, 16, 160);
  // The leading 'P' frame has no key frame before it and is dropped by the writer, so after_drops
  // is needed even for the plain file. The sizes are mixed so that records end with differing
  // amounts of padding.
  t.video('P', 30).video('I', 300).video('P', 21).audio(160).video('V', 45).video('P', 64).video('P', 3);
  t.audio(17).video('I', 270).video('P', 9).video('V', 100).video('P', 88).audio(160).video('P', 5);
  t.video('I', 41).video('P', 50).video('P', 72).audio(160).video('V', 33).video('P', 16).video('P', 8);
  const auto blocks = t.blocks();
  const auto written = after_drops(blocks);
  const BackInfo back = sample_back_info();

  struct Case {
    const char* password;
    const char* why;
  };
  for (const Case c : {Case{nullptr, "plain"}, Case{"pw", "protected"}}) {
    SCOPED_TRACE(c.why);
    const auto full = path("full.rec");
    ASSERT_EQ(write_record(full, blocks, c.password, &back), 0);
    const Bytes d = file_bytes(full);
    const auto spans = record_spans(d, 56);
    ASSERT_EQ(spans.size(), written.size());
    std::vector<std::size_t> cuts;
    if (c.password == nullptr) {
      // Takes in both ends: an empty file and the whole one. The cuts also run through the index
      // and BackInfo, where the frames must still be found in full.
      for (std::size_t i = 0; i <= d.size(); ++i) cuts.push_back(i);
    } else {
      // Key derivation is slow by design: record boundaries +-1, the ends of
      // the payloads, and every 37th byte.
      for (const auto& s : spans)
        for (std::size_t x : {s.offset - 1, s.offset, s.offset + 1, s.end - 1, s.end, s.end + 1}) cuts.push_back(x);
      for (std::size_t i = 0; i <= d.size(); i += 37) cuts.push_back(i);
      cuts.push_back(d.size() - 1);
      cuts.push_back(d.size());
    }
    const auto cut_path = path("cut.rec");
    for (const std::size_t cut : cuts) {
      SCOPED_TRACE(cut);
      // The same full image is cut anew each time, so no cut builds on the one before.
      put_bytes(cut_path, d, cut);
      bool opens = false;
      const auto want = whole_before(written, spans, cut, &opens);
      const auto r = read_all(cut_path, c.password);
      // Open fails just when no whole key frame is left, and succeeds in the other cases with the
      // index missing or cut.
      ASSERT_EQ(r.open_rc, opens ? 0 : -1);
      if (opens) {
        ASSERT_TRUE(same_frames(r.frames, want));
      }
    }
    // A kill during Finish: "Data" put back, the times already written.
    Bytes data = d;
    // The index and the BackInfo are still in the file but the state word denies it, so the reader
    // must take the frames up to the index and not mistake the index for a record.
    std::memcpy(data.data() + 12, "Data", 4);
    put_bytes(cut_path, data, data.size());
    const auto r = read_all(cut_path, c.password);
    ASSERT_EQ(r.open_rc, 0);
    EXPECT_TRUE(same_frames(r.frames, written));
    if (c.password != nullptr) {
      // The wrong password has to be noticed in this state too, with -7 and not with an open file
      // that fails at each frame.
      EXPECT_EQ(read_all(cut_path, "wrong").open_rc, -7);
    }
  }
}

TEST_F(RecordTest, DamagedFilesOpenByScanning) {
  auto blocks = kavro::test::mixed_stream().blocks();
  blocks.erase(std::remove_if(blocks.begin(), blocks.end(), refused_when_protected), blocks.end());
  const auto written = after_drops(blocks);
  const BackInfo back = sample_back_info();
  // The function receives a copy of a good file, the offset of its index and the number of
  // entries. Lambdas without captures convert to this plain function pointer.
  struct Damage {
    const char* why;
    void (*apply)(Bytes& d, std::uint64_t idx, std::size_t entries);
    int want;  // with the right password, or none
  };
  // Rows with 0 damage the index or its description, which the frames can replace. Rows with -1
  // damage the magic or the extension length, without which the head cannot be read. The huge
  // count is picked so that times 16 it no longer fits into 32 bits.
  const Damage damages[] = {
      {"index past the end", [](Bytes& d, std::uint64_t, std::size_t) { store_le64(d.data() + 16, d.size() + 8); }, 0},
      {"index offset in the file head", [](Bytes& d, std::uint64_t, std::size_t) { store_le64(d.data() + 16, 8); }, 0},
      {"huge entry count", [](Bytes& d, std::uint64_t idx, std::size_t) { store_le32(d.data() + idx + 12, 0xFFFFFFF0u); }, 0},
      {"entry size below 16", [](Bytes& d, std::uint64_t idx, std::size_t) { store_le16(d.data() + idx + 10, 8); }, 0},
      {"extra past the end", [](Bytes& d, std::uint64_t idx, std::size_t) { store_le16(d.data() + idx + 8, 0xFFFF); store_le32(d.data() + idx + 12, 0xFFFFFFFFu); }, 0},
      {"entry past the index", [](Bytes& d, std::uint64_t idx, std::size_t) { store_le64(d.data() + idx + 16 + 8, idx); }, 0},
      {"entry on a P frame", [](Bytes& d, std::uint64_t idx, std::size_t) { store_le64(d.data() + idx + 16 + 8, 56 + 8 * 400); }, 0},
      {"BackInfo size 8", [](Bytes& d, std::uint64_t idx, std::size_t n) { store_le32(d.data() + idx + 16 + n * 16 + 8, 8); }, 0},
      {"BackInfo size 4096", [](Bytes& d, std::uint64_t idx, std::size_t n) { store_le32(d.data() + idx + 16 + n * 16 + 8, 4096); }, 0},
      {"extension length 1 GiB", [](Bytes& d, std::uint64_t, std::size_t) { store_le32(d.data() + 8, 1u << 30); }, -1},
      {"extension length 8", [](Bytes& d, std::uint64_t, std::size_t) { store_le32(d.data() + 8, 8); }, -1},
      {"file magic", [](Bytes& d, std::uint64_t, std::size_t) { d[0] = 'X'; }, -1},
  };
  std::size_t entries = 0;
  for (const auto& w : written) entries += (w[4] == 'I' || w[4] == 'V') ? 1 : 0;
  for (const char* password : {static_cast<const char*>(nullptr), "pw"}) {
    SCOPED_TRACE(password ? "protected" : "plain");
    const auto p = path("good.rec");
    ASSERT_EQ(write_record(p, blocks, password, &back), 0);
    const Bytes good = file_bytes(p);
    const std::uint64_t idx = load_le64(good.data() + 16);
    const auto q = path("bad.rec");
    std::vector<const Damage*> all;
    for (const auto& dmg : damages) all.push_back(&dmg);
    for (const auto* dmg : all) {
      SCOPED_TRACE(dmg->why);
      // Each damage starts from a fresh copy of the good image, so effects do not add up.
      Bytes d = good;
      dmg->apply(d, idx, entries);
      put_bytes(q, d, d.size());
      const auto r = read_all(q, password);
      ASSERT_EQ(r.open_rc, dmg->want);
      if (dmg->want == 0) {
        EXPECT_TRUE(same_frames(r.frames, written));
      }
      if (password != nullptr && dmg->want == 0) {
        // With index or trailer unusable, the password is still judged before frames are given
        // out, so a wrong one ends in -7 here as well.
        EXPECT_EQ(read_all(q, "wrong").open_rc, -7);
      }
    }
    if (password != nullptr) {
      // Each bit of the trailer flipped in turn: opened by its frames.
      for (int bit = 0; bit < 128; bit += 9) {
        // Steps of 9 take 15 bits, each in another byte and at a changing place: bit 63 is the top
        // bit of byte 7 and bit 72 the lowest of byte 9.
        SCOPED_TRACE(bit);
        Bytes d = good;
        d[d.size() - 16 + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        put_bytes(q, d, d.size());
        const auto r = read_all(q, password);
        ASSERT_EQ(r.open_rc, 0);
        EXPECT_TRUE(same_frames(r.frames, written));
      }
      // A damaged frame inside the data: -9 for it, the rest still read.
      Bytes d = good;
      const auto spans = record_spans(d, 56);
      // Flips one bit in the first payload byte of the sixth record. Head, index and trailer stay
      // as they were, so Open succeeds and the damage shows only when that frame is read.
      d[spans[5].offset + 40] ^= 0x40;
      put_bytes(q, d, d.size());
      CQXPrivateRecordFile f;
      ASSERT_EQ(f.Open(q.c_str(), true, password, true, nullptr, false), 0);
      Bytes buf(1 << 16);
      int bad = 0, good_frames = 0;
      for (;;) {
        int len = static_cast<int>(buf.size());
        const int rc = f.ReadFrame(buf.data(), &len);
        if (rc == -1) break;
        (rc == -9 ? bad : good_frames)++;
      }
      // More than one failure is allowed, because 'P' and 'V' frames are chained by their check
      // values and those behind the damage can fail too. The next bound limits this to ten lost
      // frames.
      EXPECT_GE(bad, 1);
      EXPECT_GE(good_frames, static_cast<int>(written.size()) - 10);
    }
  }
}

TEST_F(RecordTest, FailedWritesKeepTheFileInStep) {
  // A file-size limit makes the writes fail part-way: a large frame is cut
  // off by it, a later small one fits; the index fails to go on disk, Close
  // says so and the frames stay readable.
  frame_table t;
  t.video('I', 200).video('P', 3000).video('P', 50).video('I', 64);
  const auto blocks = t.blocks();
  const auto p = path("limited.rec");
  // With padding the records take 240, 96 and 104 bytes, so the limit is 496. The large frame
  // starts at 296 and needs 3040 bytes, of which at most 200 fit.
  const std::size_t limit = 56 + 240 + 96 + 104;  // head, the 'I' frame, the small 'P' frame, the second 'I'
  // The limit holds for the whole process and the hard one cannot be raised again by an ordinary
  // user, so it is set in a child.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // By default this signal ends the process when a write goes over the limit. Ignored, it lets
    // the write fail with an error that the library can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(100);
    CQXPrivateRecordFile f;
    if (f.Open(p.c_str(), false, nullptr, false, nullptr, false) != 0) ::_exit(101);
    int results[4];
    for (int i = 0; i < 4; ++i) {
      Bytes b = blocks[static_cast<std::size_t>(i)];
      std::uint32_t len = static_cast<std::uint32_t>(b.size());
      results[i] = f.WriteFrame(b.data(), &len, nullptr);
    }
    // The results pin the recovery: after the failed frame the next record must begin at 296
    // again, over the partial bytes. If it were put behind them it would not fit either, and the
    // file would be out of step.
    if (results[0] != 0 || results[1] != -1 || results[2] != 0 || results[3] != 0) ::_exit(102);
    ::_exit(f.Close() == -1 ? 0 : 103);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const auto r = read_all(p, nullptr);
  ASSERT_EQ(r.open_rc, 0);
  // The index is not on disk, so these three frames are found by going through the records, with
  // the cut-off one leaving no trace between them.
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.frames[0], blocks[0]);
  EXPECT_EQ(r.frames[1], blocks[2]);
  EXPECT_EQ(r.frames[2], blocks[3]);
}

TEST_F(RecordTest, PlainFrameFilesAndVLeadIn) {
  // A plain sequence of frame records (the base format) with a 'V' frame
  // right after the first key frame: the first frame read carries the
  // discontinuity bit and the time range starts at the 'V' frame.
  frame_table t;
  t.video('I', 100).video('V', 60).video('P', 30).video('I', 100).video('P', 30);
  const auto blocks = t.blocks();
  const auto p = path("plain.bin");
  {
    base_file w;
    ASSERT_EQ(w.Open(p.c_str(), false, nullptr, false, nullptr, false), 0);
    // The copy keeps blocks unchanged for the byte comparison below.
    for (auto b : blocks) {
      std::uint32_t len = static_cast<std::uint32_t>(b.size());
      ASSERT_EQ(w.WriteFrame(b.data(), &len, nullptr), 0);
    }
  }
  CQXPrivateRecordFile f;
  // A file without the private head is opened by the same class, which builds its index from the
  // records themselves: two key frames and one 'V' frame make the 3 entries.
  ASSERT_EQ(f.Open(p.c_str(), true, nullptr, false, nullptr, false), 0);
  EXPECT_EQ(f.GetIndexCount(), 3);
  std::uint64_t b = 0, e = 0;
  ASSERT_EQ(f.GetTimeRange(&b, &e), 0);
  EXPECT_EQ(b, load_le64(blocks[1].data() + 16));
  // The end of the range is the last key frame, blocks[3]; the 'P' frame behind it does not count.
  EXPECT_EQ(e, load_le64(blocks[3].data() + 16));
  Bytes buf(4096);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    int len = 4096;
    ASSERT_EQ(f.ReadFrame(buf.data(), &len), 0);
    EXPECT_EQ((buf[7] & 1) != 0, i == 0);
    // The flag is set by the reader and is not in the written block, so it is cleared before the
    // bytes are compared.
    buf[7] &= static_cast<std::uint8_t>(~1u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(blocks[i].size())), blocks[i]);
  }
}
