/*
 * Turns an H.264 test file into a list of framed pictures. The first call of h264_frames loads the
 * file and keeps the result for the whole process, even an empty list when the file cannot be
 * opened. On the way split_nals cuts the stream at its start codes, load_frames joins the units
 * from one delimiter to the next, and make_media_frame puts a 40-byte head before each group.
 */
#include <cstring>
#include <fstream>
#include <iterator>

#include "testdevice/device.h"
#include "testdevice/wire.h"

#ifndef TESTDEVICE_DATA_DIR
#error "TESTDEVICE_DATA_DIR must name the folder of the test data"
#endif

namespace testdevice {
namespace {

constexpr std::uint64_t kFirstFrameUs = 1'700'000'000'000'000;
constexpr std::uint64_t kFrameStepUs = 40'000;  // 25 fps

// Start of the next Annex-B start code at or after `from` (its first zero byte).
std::size_t next_start_code(const bytes& s, std::size_t from) {
  // Start codes have three or four bytes. In 00 00 00 01 the match comes at index 1, and the zero
  // before it moves the result back to 0, though not to before `from`. Without a match the result
  // is the stream's size.
  for (std::size_t i = from; i + 3 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return (i > from && s[i - 1] == 0) ? i - 1 : i;
  return s.size();
}

struct nal {
  std::size_t begin;  // start code included
  std::size_t end;
  int type;
};

std::vector<nal> split_nals(const bytes& s) {
  std::vector<nal> out;
  std::size_t at = next_start_code(s, 0);
  while (at < s.size()) {
    std::size_t payload = at;
    while (payload < s.size() && s[payload] == 0) ++payload;
    ++payload;  // the 0x01
    const std::size_t next = next_start_code(s, payload);
    // A start code at the very end has no type byte and is dropped. Otherwise the low five bits
    // give the type: 0x65 & 0x1F = 5.
    if (payload < s.size()) out.push_back({at, next, s[payload] & 0x1F});
    at = next;
  }
  return out;
}

std::vector<bytes> load_frames() {
  std::ifstream in(std::string(TESTDEVICE_DATA_DIR) + "/testsrc.h264", std::ios::binary);
  if (!in) return {};
  const bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The stream carries an access unit delimiter (type 9) in front of every
  // picture, so each delimiter opens a new frame.
  std::vector<bytes> frames;
  std::size_t unit_begin = 0;
  bool idr = false, have_unit = false;
  std::uint32_t frame_no = 1;
  auto flush = [&](std::size_t end) {
    if (!have_unit) return;
    const std::span<const std::uint8_t> data(stream.data() + unit_begin, end - unit_begin);
    frames.push_back(make_media_frame(idr ? 'I' : 'P', frame_no, kFirstFrameUs + (frame_no - 1) * kFrameStepUs, data));
    ++frame_no;
  };
  for (const nal& n : split_nals(stream)) {
    if (n.type == 9) {
      // The finished unit goes out first, because flush reads the `unit_begin` and `idr` that the
      // next lines overwrite.
      flush(n.begin);
      unit_begin = n.begin;
      idr = false;
      have_unit = true;
    }
    if (n.type == 5) idr = true;
  }
  flush(stream.size());
  return frames;
}

}  // namespace

// The length stored at offset 12 counts the data without the head; head bytes not set here stay
// zero.
bytes make_media_frame(char frame_type, std::uint32_t frame_no, std::uint64_t time_us, std::span<const std::uint8_t> data) {
  bytes f(40 + data.size(), 0);
  std::memcpy(f.data(), "QXFm", 4);
  f[4] = static_cast<std::uint8_t>(frame_type);
  f[5] = 1;  // H.264
  wire::store_le32(f.data() + 8, frame_no);
  wire::store_le32(f.data() + 12, static_cast<std::uint32_t>(data.size()));
  wire::store_le64(f.data() + 16, time_us);
  wire::store_le16(f.data() + 32, 320);
  wire::store_le16(f.data() + 34, 240);
  f[36] = 25;
  if (!data.empty()) std::memcpy(f.data() + 40, data.data(), data.size());
  return f;
}

const std::vector<bytes>& h264_frames() {
  static const std::vector<bytes> frames = load_frames();
  return frames;
}

}  // namespace testdevice
