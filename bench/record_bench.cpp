// Private record files against their floor, on a 60 s 1080p stream of 1,500
// frames (about 30 MB; an 'I' frame every 25, sizes spread like an encoder's):
//   plain WriteFrame throughput          >= 0.8 x buffered fwrite of the same bytes to the same disk;
//   protected WriteFrame throughput      >= 0.7 x a bare EVP AES-256-CBC loop over the same bytes in frame-sized calls;
//   protected ReadFrame (with password)  >= 0.7 x the same EVP loop;
//   Seek by time on a 1 GB file          <= 2 x the time per Seek on the 30 MB file.
// Each figure is the median of 5 runs, in the same process. The open time of
// the 1 GB file is printed too. The exit status is 1 when a figure is missed.
//
// Usage: kavro_record_bench [folder for the files, default the temp folder]
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "record/private_record.h"

namespace {

using namespace kavro;
using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t kFrames = 1500;
constexpr std::uint32_t kGop = 25;
constexpr std::uint32_t kFps = 25;
constexpr std::uint64_t kStart = 1788000000ull * 1000000ull;
constexpr int kRuns = 5;
const char* const kPassword = "bench-password";

struct stream {
  std::vector<std::vector<std::uint8_t>> frames;  // head and payload
  std::uint64_t bytes = 0;                         // as written (padded)
  std::uint64_t payload_bytes = 0;
};

// Sizes like an encoder's: 'I' frames about 95 KB, 'P' frames about 17 KB,
// each spread by up to +-25 %.
stream make_stream(std::uint32_t count, std::uint64_t start_us, std::uint32_t first_no) {
  stream s;
  std::mt19937 rng(first_no + 7);
  std::uniform_real_distribution<double> spread(0.75, 1.25);
  for (std::uint32_t i = 0; i < count; ++i) {
    const bool key = i % kGop == 0;
    const auto len = static_cast<std::uint32_t>((key ? 95000.0 : 17000.0) * spread(rng));
    std::vector<std::uint8_t> f(kFrameHeadSize + len);
    MediaFrameHead h;
    h.FrameType = key ? 'I' : 'P';
    h.Codec = kVideoCodecH264;
    h.FrameNo = first_no + i;
    h.Length = len;
    h.TimeUs = start_us + std::uint64_t{i} * (1000000 / kFps);
    h.SetWidth(1920);
    h.SetHeight(1080);
    h.SetFrameRate(kFps);
    write_frame_head(h, f.data());
    for (std::uint32_t k = 0; k < len; ++k) f[kFrameHeadSize + k] = static_cast<std::uint8_t>(k * 131 + i);
    s.bytes += (f.size() + 7) & ~std::size_t{7};
    s.payload_bytes += len;
    s.frames.push_back(std::move(f));
  }
  return s;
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
  std::fprintf(stderr, "record_bench: %s\n", what);
  std::exit(2);
}

// Writes the stream through WriteFrame; heads are put back before each write,
// since a protected write changes them in place. The file of the last run is
// removed first, untimed, so that no run pays for freeing the last one's
// pages. A plain Open is timed like fopen; a protected one is not (its key
// derivation is slow by design); the frames and Close always are.
double write_ours(const stream& s, const std::string& path, const char* password) {
  std::vector<std::vector<std::uint8_t>> frames = s.frames;
  std::filesystem::remove(path);
  CQXPrivateRecordFile f;
  auto open = [&] {
    if (f.Open(path.c_str(), false, password, password != nullptr, nullptr, false) != 0) die("open for writing");
  };
  if (password != nullptr) open();
  return seconds_of([&] {
    if (password == nullptr) open();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      std::memcpy(frames[i].data(), s.frames[i].data(), kFrameHeadSize);
      std::uint32_t len = static_cast<std::uint32_t>(frames[i].size());
      const int rc = f.WriteFrame(frames[i].data(), &len, nullptr);
      if (rc != 0 && rc != 2) die("WriteFrame");
    }
    if (f.Close() != 0) die("Close");
  });
}

double write_fwrite(const stream& s, const std::string& path) {
  static const std::uint8_t zeros[8] = {};
  std::filesystem::remove(path);
  return seconds_of([&] {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) die("fopen");
    std::uint8_t head[56] = {};
    std::fwrite(head, 1, sizeof head, out);
    for (const auto& f : s.frames) {
      std::fwrite(f.data(), 1, f.size(), out);
      const std::size_t pad = ((f.size() + 7) & ~std::size_t{7}) - f.size();
      if (pad != 0) std::fwrite(zeros, 1, pad, out);
    }
    if (std::fclose(out) != 0) die("fclose");
  });
}

// The bare floor: AES-256-CBC over every frame's bytes, one call per frame.
double evp_loop(const stream& s, bool encrypt) {
  static std::vector<std::uint8_t> out(4 << 20);
  const std::uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  const double t = seconds_of([&] {
    std::uint8_t iv[16] = {};
    for (const auto& f : s.frames) {
      const int n = static_cast<int>(f.size() & ~std::size_t{15});
      store_le64(iv + 8, load_le64(f.data() + 16));
      int got = 0, last = 0;
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
      EVP_CipherUpdate(ctx, out.data(), &got, f.data(), n);
      EVP_CipherFinal_ex(ctx, out.data() + got, &last);
    }
  });
  EVP_CIPHER_CTX_free(ctx);
  return t;
}

double read_ours(const std::string& path, const char* password, std::uint64_t* bytes) {
  CQXPrivateRecordFile f;
  if (f.Open(path.c_str(), true, password, true, nullptr, false) != 0) die("open for reading");
  static std::vector<std::uint8_t> buf(kCheckBufferSize);
  std::uint64_t total = 0;
  const double t = seconds_of([&] {
    for (;;) {
      int len = static_cast<int>(buf.size());
      const int rc = f.ReadFrame(buf.data(), &len);
      if (rc == kRecordFail) break;
      if (rc != 0) die("ReadFrame");
      total += static_cast<std::uint64_t>(len);
    }
  });
  *bytes = total;
  return t;
}

// Seconds per Seek over many random times inside the file's range.
double seek_time(const std::string& path) {
  CQXPrivateRecordFile f;
  if (f.Open(path.c_str(), true, nullptr, false, nullptr, false) != 0) die("open for seeking");
  std::uint64_t b = 0, e = 0;
  f.GetTimeRange(&b, &e);
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::uint64_t> when(b, e);
  constexpr int kSeeks = 200000;
  std::vector<std::uint64_t> times(kSeeks);
  for (auto& t : times) t = when(rng);
  const double t = seconds_of([&] {
    for (const auto t : times)
      if (f.Seek(t) != 0) die("Seek");
  });
  return t / kSeeks;
}

struct figure {
  const char* name;
  double value;
  double need;
  bool at_most;  // the figure must not exceed need
  std::string detail;
};

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  const std::string plain_path = (dir / "kavro-bench-plain.rec").string();
  const std::string fwrite_path = (dir / "kavro-bench-fwrite.bin").string();
  const std::string protected_path = (dir / "kavro-bench-protected.rec").string();
  const std::string big_path = (dir / "kavro-bench-1g.rec").string();

  const stream s = make_stream(kFrames, kStart, 1);
  const double mb = static_cast<double>(s.bytes) / 1e6;
  std::printf("stream: %u frames, %.1f MB\n", kFrames, mb);

  std::vector<figure> figures;
  {
    const double ours = median_of([&] { return write_ours(s, plain_path, nullptr); });
    const double floor = median_of([&] { return write_fwrite(s, fwrite_path); });
    char d[160];
    std::snprintf(d, sizeof d, "WriteFrame %.0f MB/s, fwrite %.0f MB/s", mb / ours, mb / floor);
    figures.push_back({"plain write / fwrite", floor / ours, 0.8, false, d});
  }
  {
    const double ours = median_of([&] { return write_ours(s, protected_path, kPassword); });
    const double floor = median_of([&] { return evp_loop(s, true); });
    char d[160];
    std::snprintf(d, sizeof d, "WriteFrame %.0f MB/s, EVP CBC encrypt loop %.0f MB/s", mb / ours, mb / floor);
    figures.push_back({"protected write / EVP loop", floor / ours, 0.7, false, d});
  }
  {
    std::uint64_t bytes = 0;
    const double ours = median_of([&] { return read_ours(protected_path, kPassword, &bytes); });
    const double floor = median_of([&] { return evp_loop(s, true); });
    const double decrypt = median_of([&] { return evp_loop(s, false); });
    char d[200];
    std::snprintf(d, sizeof d, "ReadFrame %.0f MB/s, EVP CBC encrypt loop %.0f MB/s (decrypt loop %.0f MB/s)",
                  mb / ours, mb / floor, mb / decrypt);
    figures.push_back({"protected read / EVP loop", floor / ours, 0.7, false, d});
  }
  {
    // 1 GB: the stream again and again, its times running on.
    CQXPrivateRecordFile f;
    if (f.Open(big_path.c_str(), false, nullptr, false, nullptr, false) != 0) die("open 1 GB file");
    std::uint64_t written = 0;
    std::uint32_t no = 1;
    std::vector<std::uint8_t> frame;
    for (std::uint64_t round = 0; written < 1000000000ull; ++round) {
      for (const auto& src : s.frames) {
        frame = src;
        store_le64(frame.data() + 16, load_le64(src.data() + 16) + round * (kFrames * (1000000ull / kFps)));
        store_le32(frame.data() + 8, no++);
        std::uint32_t len = static_cast<std::uint32_t>(frame.size());
        const int rc = f.WriteFrame(frame.data(), &len, nullptr);
        if (rc != 0 && rc != 2) die("WriteFrame 1 GB");
        written += len;
      }
    }
    if (f.Close() != 0) die("Close 1 GB");
    const double open_s = median_of([&] {
      CQXPrivateRecordFile g;
      const double t = seconds_of([&] {
        if (g.Open(big_path.c_str(), true, nullptr, false, nullptr, false) != 0) die("open 1 GB for reading");
      });
      return t;
    });
    CQXPrivateRecordFile g;
    g.Open(big_path.c_str(), true, nullptr, false, nullptr, false);
    const int big_entries = g.GetIndexCount();
    g.Close();
    const double small_seek = median_of([&] { return seek_time(plain_path); });
    const double big_seek = median_of([&] { return seek_time(big_path); });
    char d[200];
    std::snprintf(d, sizeof d, "%.0f ns per Seek on 30 MB, %.0f ns on %.2f GB (%d entries); 1 GB open %.1f ms",
                  small_seek * 1e9, big_seek * 1e9, static_cast<double>(written) / 1e9, big_entries, open_s * 1e3);
    figures.push_back({"1 GB seek / 30 MB seek", big_seek / small_seek, 2.0, true, d});
  }

  bool ok = true;
  for (const auto& f : figures) {
    const bool met = f.at_most ? f.value <= f.need : f.value >= f.need;
    ok = ok && met;
    std::printf("%-28s %.2f (need %s %.1f)%s   [%s]\n", f.name, f.value, f.at_most ? "<=" : ">=", f.need,
                met ? "" : "  MISSED", f.detail.c_str());
  }
  for (const auto& p : {plain_path, fwrite_path, protected_path, big_path}) std::filesystem::remove(p);
  return ok ? 0 : 1;
}
