// Recordings made with ffmpeg for the download services.
#include "testdevice/recordings.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <tuple>

#include "testdevice/wire.h"

namespace testdevice {
namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kVideoStepUs = 40000;  // 25 fps
constexpr std::size_t kAudioBytes = 320;       // 40 ms of 8000 Hz A-law

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Finds the next 00 00 01 at or after from and steps back over one zero before it, so a four-byte
// code is found at its own start: 00 00 00 01 from 0 matches at 1 and returns 0. Without a match
// the result is s.size().
std::size_t next_code(const bytes& s, std::size_t from) {
  for (std::size_t i = from; i + 3 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return (i > from && s[i - 1] == 0) ? i - 1 : i;
  return s.size();
}

// Access units, each opened by its delimiter (NAL type 9); the second value
// tells an IDR picture.
std::vector<std::pair<bytes, bool>> access_units(const bytes& s, bool three_byte) {
  std::vector<std::pair<bytes, bool>> out;
  std::size_t at = next_code(s, 0);
  while (at < s.size()) {
    std::size_t nal = at;
    while (nal < s.size() && s[nal] == 0) ++nal;
    // Past the 01, nal is on the NAL header byte, whose low five bits hold the type.
    ++nal;
    const std::size_t next = next_code(s, nal);
    if (nal < s.size()) {
      const int type = s[nal] & 0x1F;
      // NAL units before the first delimiter still get an entry, so out.back() below has something
      // to refer to.
      if (type == 9 || out.empty()) out.push_back({{}, false});
      if (type == 5) out.back().second = true;
      bytes& au = out.back().first;
      if (three_byte) au.insert(au.end(), {0, 0, 1});
      else au.insert(au.end(), s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(nal));
      au.insert(au.end(), s.begin() + static_cast<std::ptrdiff_t>(nal), s.begin() + static_cast<std::ptrdiff_t>(next));
    }
    at = next;
  }
  return out;
}

// Lays the 40-byte head over zeroed memory, then the payload. Audio and video use bytes 32 to 39
// differently; width and height are ignored for audio.
bytes frame(char type, std::uint8_t codec, std::uint32_t no, std::uint64_t time, const std::uint8_t* data,
            std::size_t n, int width, int height) {
  bytes f(40 + n, 0);
  std::memcpy(f.data(), "QXFm", 4);
  f[4] = static_cast<std::uint8_t>(type);
  f[5] = codec;
  wire::store_le32(f.data() + 8, no);
  wire::store_le32(f.data() + 12, static_cast<std::uint32_t>(n));
  wire::store_le64(f.data() + 16, time);
  if (type == 'A') {
    wire::store_le32(f.data() + 32, 8000);
    f[36] = 1;
    f[37] = 16;
    wire::store_le16(f.data() + 38, static_cast<std::uint16_t>(n));
  } else {
    wire::store_le16(f.data() + 32, static_cast<std::uint16_t>(width));
    wire::store_le16(f.data() + 34, static_cast<std::uint16_t>(height));
    f[36] = 25;
  }
  if (n != 0) std::memcpy(f.data() + 40, data, n);
  return f;
}

recording build(const recording_options& o) {
  recording r;
  r.record_id = o.record_id;
  char dir_template[] = "/tmp/kavro-recording-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return r;
  const std::string dir = dir_template;
  const std::string video = dir + "/v.h264", audio = dir + "/a.alaw";
  char cmd[1024];
  // The later steps lean on these options: aud=1 writes the delimiters access_units() splits at,
  // -bf 0 leaves out B-frames so stream order is display order and the times can simply count up,
  // and -g 25 puts key frames no more than a second apart.
  std::snprintf(cmd, sizeof cmd,
                "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=%dx%d:rate=25 -t %d -c:v libx264 "
                "-preset ultrafast -g 25 -bf 0 -pix_fmt yuv420p -x264-params aud=1 -f h264 '%s'",
                o.width, o.height, o.seconds, video.c_str());
  bool ok = std::system(cmd) == 0;
  if (ok && o.audio) {
    std::snprintf(cmd, sizeof cmd,
                  "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t %d -ac 1 "
                  "-c:a pcm_alaw -f alaw '%s'",
                  o.seconds, audio.c_str());
    ok = std::system(cmd) == 0;
  }
  // A failed audio run clears ok, so the video is dropped too and the recording comes out empty.
  const bytes v = ok ? read_file(video) : bytes{};
  const bytes a = ok && o.audio ? read_file(audio) : bytes{};
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (v.empty()) return r;
  const auto units = access_units(v, o.three_byte_codes);
  std::uint32_t no = 1;
  std::size_t audio_at = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Picture 25 is stamped 25 x 40000 us = 1 s after the first.
    const std::uint64_t t = o.first_time_us + i * kVideoStepUs;
    const auto& [au, idr] = units[i];
    r.frames.push_back(frame(idr ? 'I' : 'P', 1, no++, t, au.data(), au.size(), o.width, o.height));
    ++r.video_frames;
    // The audio of the same 40 ms follows its picture.
    if (audio_at + kAudioBytes <= a.size()) {
      // Shares the picture's time but takes the next number: while the audio lasts, picture i is
      // number 2i+1 and its audio 2i+2. A tail shorter than 320 bytes is left out.
      r.frames.push_back(frame('A', 1, no++, t, a.data() + audio_at, kAudioBytes, o.width, o.height));
      audio_at += kAudioBytes;
    }
  }
  for (const auto& f : r.frames) r.bytes += f.size();
  return r;
}

}  // namespace

std::uint64_t recording::first_time_us() const { return frames.empty() ? 0 : frame_time_us(frames.front()); }
// This is the start of the last frame, not its end: 25 pictures give a span of 960000 us.
std::uint64_t recording::last_time_us() const { return frames.empty() ? 0 : frame_time_us(frames.back()); }

recording make_recording(const recording_options& o) {
  static std::mutex m;
  static std::map<std::tuple<int, int, int, bool, std::uint64_t, std::uint32_t, bool>, recording> made;
  // Each option build() reads must be in the key; otherwise two different requests would share one
  // recording.
  const auto key = std::make_tuple(o.seconds, o.width, o.height, o.audio, o.first_time_us, o.record_id,
                                   o.three_byte_codes);
  // Held while ffmpeg runs, so callers with the same options wait and then get a copy instead of
  // making it twice.
  std::lock_guard<std::mutex> g(m);
  auto it = made.find(key);
  if (it == made.end()) it = made.emplace(key, build(o)).first;
  return it->second;
}

// A vector shorter than the head gives 0 here and in the two readers below.
char frame_type(const std::vector<std::uint8_t>& f) { return f.size() >= 40 ? static_cast<char>(f[4]) : 0; }
std::uint32_t frame_number(const std::vector<std::uint8_t>& f) { return f.size() >= 40 ? wire::load_le32(f.data() + 8) : 0; }
std::uint64_t frame_time_us(const std::vector<std::uint8_t>& f) {
  return f.size() >= 40 ? wire::load_le32(f.data() + 16) | std::uint64_t{wire::load_le32(f.data() + 20)} << 32 : 0;
}

}  // namespace testdevice
