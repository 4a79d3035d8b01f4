// MP4 writing of a 60 s 1080p libx264 stream (1,500 frames, about 30 MB):
// in-process through mp4_writer against the wall time of `ffmpeg -c copy` of
// the same Annex-B stream, best of several runs each; then the writer's heap
// growth beyond its fixed buffers while a file is open, at 1,500 and at
// 15,000 frames. Prints the figures and checks: ours at least 3 times faster
// than ffmpeg, and the heap growth below 200 bytes per sample. Exit status 1
// when a check fails, 2 when the stream cannot be made.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "record/mp4/mp4.h"
#include "support/media_fixture.h"

namespace {

using namespace kavro;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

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
  const auto es = test::read_whole_file(es_path);
  const auto units = test::split_annexb(es, false);
  std::vector<std::vector<std::uint8_t>> frames;
  std::uint64_t t = 1767225600000000ULL;
  for (const auto& u : units) {
    frames.push_back(test::media_frame(test::video_head(u.key ? 'I' : 'P', 1, t, 1920, 1080), u.bytes));
    t += 40000;
  }
  std::printf("stream: %zu frames, %.1f MB\n", frames.size(), es.size() / 1e6);

  const std::string ours = dir + "/ours.mp4", theirs = dir + "/theirs.mp4";
  double best_ours = 1e9, best_theirs = 1e9;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = clock_type::now();
    mp4_writer w;
    if (w.open(ours.c_str(), false) != 0) return 2;
    for (const auto& f : frames) w.write_frame(f.data(), static_cast<std::uint32_t>(f.size()));
    if (w.finish() != 0) return 2;
    best_ours = std::min(best_ours, seconds_since(t0));
  }
  for (int run = 0; run < 3; ++run) {
    const auto t0 = clock_type::now();
    if (test::run_command("ffmpeg -nostdin -v error -y -f h264 -i '" + es_path + "' -c copy '" + theirs + "'") != 0)
      return 2;
    best_theirs = std::min(best_theirs, seconds_since(t0));
  }
  const double ratio = best_theirs / best_ours;
  std::printf("write 1500 frames: mp4_writer %.1f ms (%.0f MB/s), ffmpeg -c copy %.1f ms: %.1fx faster (target 3x)\n",
              best_ours * 1e3, es.size() / 1e6 / best_ours, best_theirs * 1e3, ratio);

  bool ok = ratio >= 3.0;
  for (const int repeat : {1, 10}) {
    mp4_writer w;  // its 512 KiB file buffer is counted before the baseline
    if (w.open(ours.c_str(), false) != 0) return 2;
    const std::size_t base = heap_in_use();
    std::uint64_t at = 1767225600000000ULL;
    std::size_t n = 0;
    for (int r = 0; r < repeat; ++r)
      for (const auto& f : frames) {
        std::vector<std::uint8_t> copy = f;
        store_le64(copy.data() + 16, at);
        at += 40000;
        w.write_frame(copy.data(), static_cast<std::uint32_t>(copy.size()));
        ++n;
      }
    const std::size_t grown = heap_in_use() - base;
    w.finish();
    const double per = static_cast<double>(grown) / n;
    std::printf("heap growth at %zu frames: %zu bytes, %.1f bytes per sample (target about 100)\n", n, grown, per);
    ok = ok && per < 200;
  }
  std::printf(ok ? "mp4 bench: all targets met\n" : "mp4 bench: a target was missed\n");
  return ok ? 0 : 1;
}
