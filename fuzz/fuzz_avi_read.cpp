// Arbitrary bytes as an AVI file: open for reading, every frame with a small
// and with a 2 MiB + 40 buffer, seeks and the time range. Each frame given
// back must lie inside the buffer and carry the length its head declares.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "fuzz_common.h"
#include "record/avi_record_file.h"

namespace {

std::string input_path() {
  static const std::string path = "/tmp/kavro_fuzz_avi_read_" + std::to_string(::getpid()) + ".avi";
  return path;
}

// Reads until the first failure (at most `limit` frames); the frames read.
int read_all(kavro::CQXAVIRecordFile& f, std::uint8_t* buf, int size, int limit) {
  int frames = 0;
  for (; frames < limit; ++frames) {
    int len = size;
    if (f.ReadFrame(buf, &len) != 0) {
      if (len < 0) kavro_fuzz::fail("negative length after a failed read");
      break;
    }
    if (len < static_cast<int>(kavro::kFrameHeadSize) || len > size) kavro_fuzz::fail("frame outside the buffer");
    if (static_cast<std::uint64_t>(len) != kavro::kFrameHeadSize + kavro::frame_data_length_at(buf))
      kavro_fuzz::fail("frame length differs from its head");
    kavro_fuzz::touch(buf, static_cast<std::size_t>(len));
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kavro_fuzz::kMaxInput) size = kavro_fuzz::kMaxInput;
  const std::string& path = input_path();
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) kavro_fuzz::fail("temporary file");
  if (size != 0 && std::fwrite(data, 1, size, out) != size) kavro_fuzz::fail("temporary file write");
  std::fclose(out);

  static std::unique_ptr<std::uint8_t[]> big(new std::uint8_t[kavro::kConversionBufferSize]);
  std::uint8_t small[256];
  {
    kavro::CQXAVIRecordFile f;
    if (f.Open(path.c_str(), true, nullptr, false, nullptr, false) == 0) {
      read_all(f, small, sizeof small, 1 << 16);
      std::uint64_t begin = 0, end = 0;
      const int range = f.GetTimeRange(&begin, &end);
      f.Seek(0);
      read_all(f, big.get(), static_cast<int>(kavro::kConversionBufferSize), 1 << 16);
      if (range == 0) {
        f.Seek(begin + (end - begin) / 2);
        read_all(f, big.get(), static_cast<int>(kavro::kConversionBufferSize), 4);
        f.Seek(end + 1);
        read_all(f, small, sizeof small, 4);
      }
      if (f.GetIndexCount() != 0) kavro_fuzz::fail("an AVI file has no index");
    }
  }
  std::remove(path.c_str());
  return 0;
}
