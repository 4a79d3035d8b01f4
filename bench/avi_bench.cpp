// AVI record files against their floor, on a 60 s 1080p stream of 1,500
// frames (about 30 MB; an 'I' frame every 25, sizes spread like an encoder's):
//   WriteFrame throughput (Close included)  >= 0.8 x buffered fwrite of the same bytes to the same disk.
// Also printed: the time to read every frame back, and to open the file.
// Each figure is the median of 5 runs, in the same process. The exit status
// is 1 when the target is missed.
//
// Usage: kavro_avi_bench [folder for the files, default the temp folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "record/avi_record_file.h"

namespace {

using namespace kavro;
using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t kFrames = 1500;
constexpr std::uint32_t kGop = 25;
constexpr std::uint32_t kFps = 25;
constexpr std::uint64_t kStart = 1788000000ull * 1000000ull;
constexpr int kRuns = 5;

// 'I' frames about 95 KB, 'P' frames about 17 KB, each spread by up to +-25 %.
std::vector<std::vector<std::uint8_t>> make_stream(std::uint64_t* bytes) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::mt19937 rng(8);
  std::uniform_real_distribution<double> spread(0.75, 1.25);
  *bytes = 0;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    const bool key = i % kGop == 0;
    const auto len = static_cast<std::uint32_t>((key ? 95000.0 : 17000.0) * spread(rng));
    std::vector<std::uint8_t> f(kFrameHeadSize + len);
    MediaFrameHead h;
    h.FrameType = key ? 'I' : 'P';
    h.Codec = kVideoCodecH264;
    h.FrameNo = i + 1;
    h.Length = len;
    h.TimeUs = kStart + std::uint64_t{i} * (1000000 / kFps);
    h.SetWidth(1920);
    h.SetHeight(1080);
    h.SetFrameRate(kFps);
    write_frame_head(h, f.data());
    for (std::uint32_t k = 0; k < len; ++k) f[kFrameHeadSize + k] = static_cast<std::uint8_t>(k * 131 + i);
    *bytes += f.size();
    frames.push_back(std::move(f));
  }
  return frames;
}

double seconds_of(const std::function<void()>& fn) {
  const auto t0 = clock_type::now();
  fn();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double median_of(const std::function<double()>& run) {
  std::vector<double> t;
  for (int i = 0; i < kRuns; ++i) t.push_back(run());
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "avi_bench: %s\n", what);
  std::exit(2);
}

// Open is outside the timing, as for the floor's fopen; the frames and Close
// (the index and the final header) are inside.
double write_ours(const std::vector<std::vector<std::uint8_t>>& frames, const std::string& path) {
  std::filesystem::remove(path);
  CQXAVIRecordFile f;
  if (f.Open(path.c_str(), false, nullptr, false, nullptr, false) != 0) die("open for writing");
  return seconds_of([&] {
    for (const auto& fr : frames) {
      std::uint32_t len = static_cast<std::uint32_t>(fr.size());
      const int rc = f.WriteFrame(const_cast<std::uint8_t*>(fr.data()), &len, nullptr);
      if (rc != 0 && rc != 2) die("WriteFrame");
    }
    if (f.Close() != 0) die("Close");
  });
}

// The same bytes as our file holds (header, chunk heads, frames, heads after
// them, index), in the same order, through stdio's buffer.
double write_fwrite(const std::vector<std::vector<std::uint8_t>>& frames, const std::string& path) {
  static const std::uint8_t header[2048] = {};
  return seconds_of([&] {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) die("fopen");
    std::fwrite(header, 1, sizeof header, out);
    std::uint8_t chunk_head[8] = {'0', '0', 'd', 'c', 0, 0, 0, 0};
    static const std::uint8_t zero = 0;
    for (const auto& f : frames) {
      const std::size_t payload = f.size() - kFrameHeadSize;
      store_le32(chunk_head + 4, static_cast<std::uint32_t>(payload));
      std::fwrite(chunk_head, 1, 8, out);
      std::fwrite(f.data() + kFrameHeadSize, 1, payload, out);
      std::fwrite(f.data(), 1, kFrameHeadSize, out);
      if (payload & 1) std::fwrite(&zero, 1, 1, out);
    }
    std::vector<std::uint8_t> index(8 + 16 * frames.size() + 8 + 8 * frames.size());
    std::fwrite(index.data(), 1, index.size(), out);
    if (std::fclose(out) != 0) die("fclose");
  });
}

double open_ours(const std::string& path) {
  return seconds_of([&] {
    CQXAVIRecordFile f;
    if (f.Open(path.c_str(), true, nullptr, false, nullptr, false) != 0) die("open for reading");
  });
}

double read_ours(const std::string& path, std::uint64_t* bytes, std::uint32_t* count) {
  CQXAVIRecordFile f;
  if (f.Open(path.c_str(), true, nullptr, false, nullptr, false) != 0) die("open for reading");
  static std::vector<std::uint8_t> buf(kConversionBufferSize);
  std::uint64_t total = 0;
  std::uint32_t n = 0;
  const double t = seconds_of([&] {
    for (;;) {
      int len = static_cast<int>(buf.size());
      if (f.ReadFrame(buf.data(), &len) != 0) break;
      total += static_cast<std::uint64_t>(len);
      ++n;
    }
  });
  *bytes = total;
  *count = n;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  const std::string avi_path = (dir / "kavro-bench.avi").string();
  const std::string fwrite_path = (dir / "kavro-bench-avi-fwrite.bin").string();

  std::uint64_t bytes = 0;
  const auto frames = make_stream(&bytes);
  const double mb = static_cast<double>(bytes) / 1e6;

  // Alternating runs, so both see the same state of the disk and its cache.
  std::vector<double> ours, floor;
  for (int i = 0; i < kRuns; ++i) {
    ours.push_back(write_ours(frames, avi_path));
    floor.push_back(write_fwrite(frames, fwrite_path));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(floor.begin(), floor.end());
  const double t_ours = ours[kRuns / 2], t_floor = floor[kRuns / 2];
  const double ratio = t_floor / t_ours;

  std::uint64_t read_bytes = 0;
  std::uint32_t read_count = 0;
  const double t_read = median_of([&] { return read_ours(avi_path, &read_bytes, &read_count); });
  if (read_count != kFrames || read_bytes != bytes) die("the frames read back differ from those written");
  const double t_open = median_of([&] { return open_ours(avi_path); });

  std::printf("stream: %u frames, %.1f MB\n", kFrames, mb);
  std::printf("write through CQXAVIRecordFile: %7.1f MB/s (%.1f ms)\n", mb / t_ours, t_ours * 1e3);
  std::printf("buffered fwrite, same bytes:    %7.1f MB/s (%.1f ms)\n", mb / t_floor, t_floor * 1e3);
  std::printf("ratio %.2f x (target >= 0.80)   %s\n", ratio, ratio >= 0.8 ? "ok" : "MISSED");
  std::printf("read every frame back:          %7.1f MB/s (%.1f ms, %u frames)\n", mb / t_read, t_read * 1e3,
              read_count);
  std::printf("open for reading:               %.2f ms\n", t_open * 1e3);
  std::filesystem::remove(avi_path);
  std::filesystem::remove(fwrite_path);
  return ratio >= 0.8 ? 0 : 1;
}
