// The remote upgrade's readers of device messages on arbitrary bytes: the
// answer to a device-package request, the end-check answer, the flash
// progress and the IP-camera progress entries. Input: one byte that picks the
// reader's request (main and seq of the 762 message), a 16-byte message head,
// then the body.
#include <vector>

#include "features/remote_upgrade.h"
#include "fuzz_common.h"

using namespace kavro;
using namespace kavro_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  if (size < 1 + kMsgHeadSize) return 0;
  const auto head = read_msghead({data + 1, kMsgHeadSize});
  if (!head) fail("a 16-byte head does not read");
  const std::span<const std::uint8_t> body(data + 1 + kMsgHeadSize, size - 1 - kMsgHeadSize);

  if (const auto wanted = read_wanted_sections(body); wanted && body.size() < 8) fail("wanted sections past the body");

  msghead check;
  check.main = (data[0] & 1) ? 5140 : 5139;
  check.sub = 762;
  check.seq = data[0] >> 1;
  const end_check_result end = read_end_check(check, *head, body);
  if (end == end_check_result::writing && (body.empty() || body[0] == 0)) fail("writing without its first byte");
  if (end == end_check_result::accepted && !body.empty()) fail("accepted with a body");

  const flash_progress flash = read_flash_progress(*head, body);
  if (flash.kind == flash_progress::percent && (body.empty() || flash.value != body[0])) fail("percent not the first byte");

  std::vector<camera_entry> entries;
  const std::uint32_t entry_size = read_camera_entries(body, entries);
  std::uint32_t mask = 0xFFFFFFFFu;
  std::uint32_t block[8];
  for (auto& w : block) w = 0xFFFFFFFFu;
  for (const camera_entry& e : entries) {
    if (entry_size < kCameraEntryMinSize || e.offset + entry_size > body.size()) fail("entry not inside the body");
    touch(body.data() + e.offset, entry_size);
    clear_camera(mask, block, e.channel);
  }
  (void)cameras_done(mask, block);
  return 0;
}
