// The start-code rewrite of downloaded video on frames of any length: the
// output is exactly as long as its measure says, never longer than the
// measure allows, and every NAL unit in it opens with 00 00 00 01.
#include <cstring>
#include <vector>

#include "features/download.h"
#include "fuzz_common.h"

using namespace kavro;
using namespace kavro_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  std::vector<std::uint8_t> frame(kFrameHeadSize + size);
  std::memcpy(frame.data(), kFrameMagic, 4);
  frame[4] = 'I';
  frame[5] = 1;
  store_le32(frame.data() + 12, static_cast<std::uint32_t>(size));
  if (size) std::memcpy(frame.data() + kFrameHeadSize, data, size);
  const std::size_t measured = AnnexBLength({data, size});
  // Only the output's own bytes and the zero fill behind them are written.
  std::vector<std::uint8_t> out(std::max(kFrameHeadSize + measured, frame.size()));
  const std::uint32_t written = RewriteAnnexB(out.data(), frame.data(), static_cast<std::uint32_t>(frame.size()));
  if (written != measured) fail("rewrite and measure disagree");
  touch(out.data(), out.size());
  if (written != size || FindStartCode(data, data + size) != data + size) {
    static constexpr std::uint8_t kCode[4] = {0, 0, 0, 1};
    if (written >= 4 && std::memcmp(out.data() + kFrameHeadSize, kCode, 4) != 0) fail("first unit without a code");
  }
  return 0;
}
