// Arbitrary bytes as an MP4 record file: open for reading, every frame with
// a small and with a 2 MiB + 40 buffer, seeks by time and by index, the
// index count and the time range. Each frame given back must lie inside the
// buffer and carry the length its head declares.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "fuzz_common.h"
#include "record/mp4_record_file.h"

namespace {

std::uint8_t* big_buffer() {
  static std::unique_ptr<std::uint8_t[]> big(new std::uint8_t[kavro::kConversionBufferSize]);
  return big.get();
}

int read_all(kavro::CQXMP4RecordFile& f, std::uint8_t* buf, int size, int limit) {
  int frames = 0;
  for (; frames < limit; ++frames) {
    int len = size;
    if (f.ReadFrame(buf, &len) != 0) {
      if (len < 0) kavro_fuzz::fail("negative length after a failed read");
      if (len <= size || len > static_cast<int>(kavro::kConversionBufferSize)) break;
      // Too large for this buffer: the file stays at the frame, which a
      // buffer of the size reported takes.
      const int need = len;
      buf = big_buffer();
      size = static_cast<int>(kavro::kConversionBufferSize);
      len = size;
      // The frame's bytes may still be damaged, which ends the reading.
      if (f.ReadFrame(buf, &len) != 0) break;
      if (len > need) kavro_fuzz::fail("the frame took more than the size reported");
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
  static const std::string path = "/tmp/kavro_fuzz_mp4_read_" + std::to_string(::getpid()) + ".mp4";
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) kavro_fuzz::fail("temporary file");
  if (size != 0 && std::fwrite(data, 1, size, out) != size) kavro_fuzz::fail("temporary file write");
  std::fclose(out);

  std::uint8_t* big = big_buffer();
  std::uint8_t small[256];
  {
    kavro::CQXMP4RecordFile f;
    if (f.Open(path.c_str(), true, nullptr, false, nullptr, false) == 0) {
      read_all(f, small, sizeof small, 1 << 12);
      std::uint64_t begin = 0, end = 0;
      const int range = f.GetTimeRange(&begin, &end);
      const int keys = f.GetIndexCount();
      if (keys < 0) kavro_fuzz::fail("negative index count");
      if (f.SeekByIndex(0) == 0) read_all(f, big, static_cast<int>(kavro::kConversionBufferSize), 1 << 16);
      if (keys > 0 && f.SeekByIndex(keys - 1) == 0) read_all(f, small, sizeof small, 4);
      if (f.SeekByIndex(keys) == 0) kavro_fuzz::fail("a seek past the last key frame");
      if (range == 0) {
        f.Seek(begin + (end - begin) / 2);
        read_all(f, big, static_cast<int>(kavro::kConversionBufferSize), 4);
        if (f.Seek(end + 1) == 0) read_all(f, small, sizeof small, 4);
      }
      std::uint64_t b2 = 0, e2 = 0;
      if (f.GetTimeRange(&b2, &e2) != range || (range == 0 && (b2 != begin || e2 != end)))
        kavro_fuzz::fail("the time range changed while reading");
    }
  }
  std::remove(path.c_str());
  return 0;
}
