// Parameter lists and record arrays: parsing arbitrary bytes with every
// routine, and building a list from records made of the input and parsing it
// back. Callbacks read every byte of the records they are handed.
//
// Input: u16 wanted header size, u16 wanted element size, a flag byte, a
// capacity byte, then the bytes to parse; the build takes its records from
// the same bytes.
#include <cstring>
#include <vector>

#include "fuzz_common.h"

using namespace kavro;
using namespace kavro_fuzz;

namespace {

struct seen {
  seen(std::uint32_t w, std::uint32_t k) : wanted(w), kind(k) {}
  std::uint32_t wanted;
  std::uint32_t kind;
  unsigned calls = 0;
  std::vector<std::vector<std::uint8_t>> records;
};

void check_record(const std::uint8_t* record, const seen& s) {
  if (record == nullptr) fail("null record");
  const std::uint32_t v = load_le32(record);
  if (v != s.wanted && !(s.kind == 524 && v < s.wanted)) fail("record size field is not the wanted size");
  touch(record, s.wanted);
}

void record_cb(const std::uint8_t* record, void* context) {
  auto& s = *static_cast<seen*>(context);
  check_record(record, s);
  ++s.calls;
  s.records.emplace_back(record, record + s.wanted);
}

// Header and element callbacks of one parse, each with its own wanted size.
struct list_seen {
  seen header;
  seen element;
};
void header_cb(const std::uint8_t* record, void* context) { record_cb(record, &static_cast<list_seen*>(context)->header); }
void element_cb(const std::uint8_t* record, void* context) {
  record_cb(record, &static_cast<list_seen*>(context)->element);
}

// The walks end with a call without a record.
template <std::uint32_t S>
void walk_cb(const std::uint8_t* record, void* context) {
  auto& s = *static_cast<seen*>(context);
  ++s.calls;
  if (record == nullptr) return;
  if (load_le32(record) != S) fail("walked record size field");
  touch(record, S);
}

void walk_cb_76(const std::uint8_t* record, void* context, std::uint32_t stride) {
  walk_cb<76>(record, context);
  if (record != nullptr && stride < 4) fail("stride below a size field");
}

void parse_all(const std::uint8_t* data, std::uint32_t n, std::uint32_t wh, std::uint32_t we, std::uint8_t flags,
               std::uint8_t cap_byte) {
  const std::uint32_t kind = (flags & 1u) ? 524 : (flags & 2u) ? 0 : flags;
  for (int variant = 0; variant < 3; ++variant) {
    std::vector<std::uint8_t> in(data, data + n);
    list_seen ls{{wh, kind}, {we, kind}};
    get_param_list(in.data(), n, wh, variant == 2 ? nullptr : header_cb, we, variant == 1 ? nullptr : element_cb,
                   &ls, kind);
    if (ls.header.calls > 1) fail("more than one header");
  }
  {
    // A plain array: header and elements, then the elements alone.
    std::vector<std::uint8_t> in(data, data + n);
    list_seen ls{{wh, 0}, {we, 0}};
    get_param_array(in.data(), n, nullptr, wh, header_cb, we, element_cb, &ls);
    seen t{we, 0};
    get_param_array(in.data(), n, nullptr, we, nullptr, we, record_cb, &t);
  }
  {
    // With a header out: the caller's header, its capacity field and room.
    std::vector<std::uint8_t> in(data, data + n);
    const std::int32_t capacity = (cap_byte & 0x80u) ? -static_cast<std::int32_t>(cap_byte & 0x7Fu) : cap_byte;
    const std::size_t room = capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
    std::vector<std::uint8_t> out(wh + sizeof capacity + room, 0xCD);
    std::memcpy(out.data() + wh, &capacity, sizeof capacity);
    seen s{we, 0};
    get_param_array(in.data(), n, out.data(), wh, nullptr, we, (flags & 8u) ? nullptr : record_cb, &s);
    touch(out.data(), out.size());
  }
  {
    std::vector<std::uint8_t> a(data, data + n);
    seen s{56, 0};
    walk_param_records_56(a.data(), n, walk_cb<56>, &s);
    a.assign(data, data + n);
    seen t{76, 0};
    walk_param_records_76(a.data(), n, walk_cb_76, &t);
    a.assign(data, data + n);
    seen u{12, 0};
    walk_param_records_12(a.data(), n, walk_cb<12>, &u);
  }
}

// A header of 4 + (b0 % 64) bytes (none when b0 is 0xFF) and up to 15
// elements of 4 + (b1 % 64) bytes, filled from the input and given their size
// fields; with `fix_all`, every element gets one and the parse must give the
// records back unchanged.
void build_and_parse(const std::uint8_t* data, std::size_t n) {
  if (n < 3) return;
  const bool with_header = data[0] != 0xFF;
  const std::uint32_t hs = 4 + data[0] % 64;
  const std::uint32_t es = 4 + data[1] % 64;
  const std::uint32_t count = data[2] % 16;
  const bool fix_all = (data[2] & 0x10u) != 0;
  const std::uint8_t* src = data + 3;
  const std::size_t src_len = n - 3;
  std::size_t used = 0;
  auto take = [&](std::uint8_t* out, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) out[i] = used < src_len ? src[used++] : 0;
  };

  std::vector<std::uint8_t> header(hs);
  take(header.data(), hs);
  store_le32(header.data(), hs);
  std::vector<std::uint8_t> elements(static_cast<std::size_t>(es) * count);
  take(elements.data(), elements.size());
  for (std::uint32_t i = 0; i < count; ++i)
    if (i == 0 || fix_all) store_le32(elements.data() + static_cast<std::size_t>(i) * es, es);

  std::uint32_t total = 12345;
  const std::vector<std::uint8_t> list =
      build_param_list(with_header ? header.data() : nullptr, count ? elements.data() : nullptr, count, &total);
  if (!with_header && count == 0) {
    if (!list.empty() || total != 0) fail("a list built from nothing");
    return;
  }
  const std::uint32_t h = with_header ? hs : 4;
  const std::size_t expect = 4 + h + (count ? 4 + static_cast<std::size_t>(es + 4) * count : 0);
  if (list.size() != expect || total != expect) fail("built list length");
  if (load_le32(list.data()) != expect - 4) fail("built list body length");
  if (with_header && std::memcmp(list.data() + 4, header.data(), hs) != 0) fail("built list header");

  list_seen ls{{h, 0}, {es, 0}};
  const int ok = get_param_list(list.data(), static_cast<std::uint32_t>(list.size()), h, header_cb, es, element_cb, &ls, 0);
  if (!fix_all && count > 1) return;  // the other elements' size fields are arbitrary
  if (!ok) fail("a built list does not parse");
  if (ls.header.calls != 1 || ls.element.calls != count) fail("parsed record count");
  if (with_header && std::memcmp(ls.header.records[0].data(), header.data(), hs) != 0) fail("parsed header");
  for (std::uint32_t i = 0; i < count; ++i)
    if (std::memcmp(ls.element.records[i].data(), elements.data() + static_cast<std::size_t>(i) * es, es) != 0)
      fail("parsed element");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  if (size > kMaxInput) size = kMaxInput;
  const std::uint32_t wh = load_le16(data) % 1024;
  const std::uint32_t we = load_le16(data + 2) % 1024;
  const std::uint8_t flags = data[4];
  const std::uint8_t cap = data[5];
  const std::uint8_t* body = data + 6;
  const std::uint32_t n = static_cast<std::uint32_t>(size - 6);
  parse_all(body, n, wh, we, flags, cap);
  build_and_parse(body, n);
  return 0;
}
