// Arbitrary bytes as an MP4 file: the reader's open (box tree, sample
// indexes, frame index, key table or fragment lists), then a read of every
// frame through the reader itself.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "fuzz_common.h"
#include "record/mp4/mp4.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kavro_fuzz::kMaxInput) size = kavro_fuzz::kMaxInput;
  static const std::string path = "/tmp/kavro_fuzz_mp4_open_" + std::to_string(::getpid()) + ".mp4";
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) kavro_fuzz::fail("temporary file");
  if (size != 0 && std::fwrite(data, 1, size, out) != size) kavro_fuzz::fail("temporary file write");
  std::fclose(out);

  static std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kavro::kFrameHeadSize + 0x200000]);
  {
    kavro::mp4_file f;
    const int rc = f.open_read(path.c_str());
    if (rc != 0 && rc != -1 && rc != -2 && rc != -5) kavro_fuzz::fail("open result outside 0, -1, -2, -5");
    if (rc == 0) {
      for (int i = 0; i < (1 << 16); ++i) {
        std::uint32_t len = 0;
        if (f.read_sample(buf.get(), kavro::kFrameHeadSize + 0x200000, &len) != 0) break;
        if (len < kavro::kFrameHeadSize || kavro::kFrameHeadSize + kavro::frame_data_length_at(buf.get()) != len)
          kavro_fuzz::fail("frame length differs from its head");
        kavro_fuzz::touch(buf.get(), len);
      }
      f.sample_count();
    }
    f.close_read();
  }
  std::remove(path.c_str());
  return 0;
}
