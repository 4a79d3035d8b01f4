// Frame assembly from packs: the input is a run of packs, each a u16 length
// followed by that many bytes. Every pack that parses goes to the assembler;
// every frame it completes must lie in its buffer and be as long as its head says.
#include "fuzz_common.h"

using namespace kavro;
using namespace kavro_fuzz;

namespace {

void check_state(const frame_assembler& a) {
  if (a.buffer == nullptr) return;
  // While a frame is collected, every place a pack may take lies in the block.
  if (!a.completed && static_cast<std::uint64_t>(a.PackNum) * a.slot > a.capacity)
    fail("frame being collected does not fit its block");
  if (a.missing > a.PackNum) fail("more packs missing than the frame has");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  frame_assembler a;
  std::size_t at = 0;
  while (size - at >= 2) {
    const std::size_t n = std::min<std::size_t>(load_le16(data + at), size - at - 2);
    const std::uint8_t* p = data + at + 2;
    at += 2 + n;
    const auto pack = parse_pack({p, n});
    if (!pack) continue;
    const int r = frame_assembler_add_pack(a, *pack);
    check_state(a);
    if (r != 1) continue;
    if (a.buffer == nullptr) fail("a frame without a buffer");
    if (static_cast<std::uint64_t>(a.frame_offset) + a.frame_length > a.capacity) fail("frame outside the buffer");
    if (a.frame_length < kFrameHeadSize) fail("frame shorter than its head");
    const std::span<const std::uint8_t> f = a.frame();
    if (static_cast<std::uint64_t>(frame_data_length_at(f.data())) + kFrameHeadSize != a.frame_length)
      fail("frame length disagrees with its head");
    touch(f.data(), f.size());
  }
  return 0;
}
