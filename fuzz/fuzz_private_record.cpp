// Reading a private record file of arbitrary bytes. The first input byte
// chooses the open: low nibble 0 (one input in sixteen, since the key
// derivation is slow by design) opens with the password "fuzz", bit 4 sets the
// password check of a branded head. The rest is written to a file, which is
// read to the end with a small and with a 2 MiB + 40 buffer, and sought by
// time and by index entry.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "record/private_record.h"

using namespace kavro;
using namespace kavro_fuzz;

namespace {

const std::string& temp_path() {
  static const std::string path = [] {
    char name[] = "/tmp/kavro-fuzz-record.XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) fail("mkstemp");
    ::close(fd);
    return std::string(name);
  }();
  return path;
}

void write_input(const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(temp_path().c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) fail("open temp file");
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) fail("write temp file");
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Reads until the end; every frame must lie inside the buffer, and every read
// must move on (records are at least 40 bytes), so the loop ends.
void read_to_end(CQXPrivateRecordFile& f, std::uint8_t* buf, int capacity, std::size_t file_size) {
  const std::size_t limit = file_size / 8 + 8;
  for (std::size_t i = 0;; ++i) {
    if (i > limit) fail("ReadFrame does not move on");
    int len = capacity;
    const int rc = f.ReadFrame(buf, &len);
    if (rc == kRecordFail) {
      if (len != capacity && len <= capacity) fail("a needed length that fits the buffer");
      return;
    }
    if (rc != kRecordOk) {
      if (rc != kRecordCipherFailed && rc != kRecordFrameCheckFailed) fail("unexpected ReadFrame result");
      continue;
    }
    if (len < static_cast<int>(kFrameHeadSize) || len > capacity) fail("frame length outside the buffer");
    if (std::uint64_t{kFrameHeadSize} + frame_data_length_at(buf) > static_cast<std::uint64_t>(len))
      fail("frame longer than its record");
    touch(buf, static_cast<std::size_t>(len));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (size > kMaxInput) size = kMaxInput;
  const bool with_password = (data[0] & 0x0Fu) == 0;
  const bool check_password = (data[0] & 0x10u) != 0;
  write_input(data + 1, size - 1);

  static std::vector<std::uint8_t> big(kCheckBufferSize);
  std::uint8_t small[256];
  CQXPrivateRecordFile f;
  if (f.Open(temp_path().c_str(), true, with_password ? "fuzz" : nullptr, check_password, nullptr, false) != 0)
    return 0;
  const std::size_t file_size = size - 1;
  read_to_end(f, small, sizeof small, file_size);
  const int count = f.GetIndexCount();
  if (count < 1) fail("an open file without index entries");
  if (f.SeekByIndex(0) != kRecordOk) fail("SeekByIndex(0) refused");
  read_to_end(f, big.data(), static_cast<int>(big.size()), file_size);

  std::uint64_t begin = 0, end = 0;
  if (f.GetTimeRange(&begin, &end) != kRecordOk) fail("GetTimeRange refused");
  for (const std::uint64_t t : {begin, end, (begin >> 1) + (end >> 1), std::uint64_t{0}, ~std::uint64_t{0}}) {
    if (f.Seek(t) != kRecordOk) fail("Seek refused with an index");
    int len = static_cast<int>(big.size());
    f.ReadFrame(big.data(), &len);
    len = static_cast<int>(big.size());
    f.ReadFrame(big.data(), &len);
  }
  if (f.SeekByIndex(count - 1) != kRecordOk) fail("SeekByIndex(count - 1) refused");
  read_to_end(f, big.data(), static_cast<int>(big.size()), file_size);
  if (f.SeekByIndex(count) != kRecordFail) fail("SeekByIndex(count) accepted");
  f.Close();
  return 0;
}
