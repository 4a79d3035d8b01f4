// MP4 reading of a 60 s 1080p libx264 stream (1,500 frames, about 30 MB)
// written by our writer: every frame in-process through CQXMP4RecordFile
// against the wall time of `ffmpeg -i f.mp4 -c copy -f null -` on the same
// file, best of several runs each; then the open time and 100 random seeks,
// each followed by one read. Prints the figures and checks ours at least 2
// times faster than ffmpeg. Exit status 1 when the check fails, 2 when the
// stream cannot be made.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "record/mp4/mp4.h"
#include "record/mp4_record_file.h"
#include "support/media_fixture.h"

namespace {

using namespace kavro;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

}  // namespace

int main() {
  const std::string dir = test::media_temp_dir();
  std::printf("making the stream with libx264...\n");
  const std::string es_path = dir + "/bench.h264";
  if (test::run_command("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 60 "
                        "-c:v libx264 -preset ultrafast -b:v 4M -maxrate 4M -bufsize 8M -bf 0 -g 50 -f h264 '" +
                        es_path + "'") != 0) {
    std::fprintf(stderr, "ffmpeg with libx264 is needed\n");
    return 2;
  }
  const auto units = test::split_annexb(test::read_whole_file(es_path), false);
  const std::string mp4 = dir + "/bench.mp4";
  const std::uint64_t t0 = 1767225600000000ULL;
  {
    CQXMP4RecordFile w;
    if (w.Open(mp4.c_str(), false, nullptr, false, nullptr, false) != 0) return 2;
    std::uint64_t t = t0;
    for (const auto& u : units) {
      auto f = test::media_frame(test::video_head(u.key ? 'I' : 'P', 1, t, 1920, 1080), u.bytes);
      auto n = static_cast<std::uint32_t>(f.size());
      if (w.WriteFrame(f.data(), &n, nullptr) != 0 && !u.key) return 2;
      t += 40000;
    }
    if (w.Close() != 0) return 2;
  }
  const auto size = test::read_whole_file(mp4).size();
  std::printf("file: %zu frames, %.1f MB\n", units.size(), size / 1e6);

  std::vector<std::uint8_t> buf(kConversionBufferSize);
  constexpr int kRuns = 5;
  double ours = 1e9, open_s = 1e9;
  std::size_t frames = 0;
  for (int r = 0; r < kRuns; ++r) {
    const auto start = clock_type::now();
    CQXMP4RecordFile f;
    if (f.Open(mp4.c_str(), true, nullptr, false, nullptr, false) != 0) return 2;
    const double opened = seconds_since(start);
    frames = 0;
    for (;;) {
      int len = static_cast<int>(buf.size());
      if (f.ReadFrame(buf.data(), &len) != 0) break;
      ++frames;
    }
    const double s = seconds_since(start);
    if (s < ours) ours = s;
    if (opened < open_s) open_s = opened;
  }
  double ffmpeg = 1e9;
  for (int r = 0; r < kRuns; ++r) {
    const auto start = clock_type::now();
    if (test::run_command("ffmpeg -nostdin -v error -i '" + mp4 + "' -c copy -f null -") != 0) return 2;
    const double s = seconds_since(start);
    if (s < ffmpeg) ffmpeg = s;
  }

  // 100 random seeks, each followed by one read.
  CQXMP4RecordFile f;
  if (f.Open(mp4.c_str(), true, nullptr, false, nullptr, false) != 0) return 2;
  std::mt19937_64 rng(17);
  const std::uint64_t span = static_cast<std::uint64_t>(units.size()) * 40000;
  int seeks_ok = 0;
  const auto seek_start = clock_type::now();
  for (int i = 0; i < 100; ++i) {
    if (f.Seek(t0 + rng() % span) != 0) continue;
    int len = static_cast<int>(buf.size());
    if (f.ReadFrame(buf.data(), &len) == 0) ++seeks_ok;
  }
  const double seeks = seconds_since(seek_start);

  std::printf("read all frames: ours %.1f ms (%zu frames, %.1f MB/s), ffmpeg -c copy -f null %.1f ms: %.1fx\n",
              ours * 1e3, frames, size / 1e6 / ours, ffmpeg * 1e3, ffmpeg / ours);
  std::printf("open: %.2f ms; 100 random seeks + one read each: %.2f ms (%d landed on a key frame)\n", open_s * 1e3,
              seeks * 1e3, seeks_ok);
  const bool ok = frames == units.size() && ffmpeg / ours >= 2.0;
  std::printf("%s: ours at least 2x faster than ffmpeg, every frame read\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
