// The record search's answer readers on arbitrary bodies: the month's day
// items and the day's record items of every search type.
#include <string_view>

#include "features/record_search.h"
#include "fuzz_common.h"

using namespace kavro;
using namespace kavro_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (const auto days = month_items(body, KavroDateTime{2026, 2, 1, 0, 0, 0, 0})) {
    for (const auto& d : *days)
      if (d.size != 12 || d.day == 0) fail("day item out of shape");
  }
  for (std::uint32_t type = 0; type <= 6; ++type) {
    const auto r = day_items(body, type);
    if (!r) continue;
    if (type < 1 || type > 5) fail("items for an unknown search type");
    if (r->count == 0 || r->items.size() % r->count != 0) fail("items out of shape");
    touch(r->items.data(), r->items.size());
  }
  return 0;
}
