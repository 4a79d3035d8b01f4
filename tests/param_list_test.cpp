// Parameter lists and record arrays as devices send them, honest and lying.
// Every input lives in a heap block of exactly its length, and every callback
// reads the whole record it was promised, so under the sanitizers a read past
// either shows up.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "protocol/protocol.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

using namespace kavro;
using bytes = std::vector<std::uint8_t>;

namespace {

// Four bytes, lowest first: 40 becomes 28 00 00 00 in hex.
bytes le32(std::uint32_t v) {
  bytes b(4);
  store_le32(b.data(), v);
  return b;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A record of `size` bytes: its size field, then bytes counting up from `seed`.
bytes record(std::uint32_t size, std::uint8_t seed, std::uint32_t size_field) {
  // The size must be at least 4, since the size field is stored whatever the block holds. The
  // separate size_field lets a case lie about the length while the block keeps its real one.
  bytes r(size);
  for (std::uint32_t i = 4; i < size; ++i) r[i] = static_cast<std::uint8_t>(seed + i);
  store_le32(r.data(), size_field);
  return r;
}
bytes record(std::uint32_t size, std::uint8_t seed) { return record(size, seed, size); }

// What a caller expects to see of `r` as a `wanted`-byte record.
bytes as_wanted(bytes r, std::uint32_t wanted, std::uint32_t size_field) {
  // Cuts a longer record and pads a shorter one with zeros: a 40-byte record wanted at 56 gains 16
  // zero bytes. The size field is then rewritten, as the parser is expected to do.
  r.resize(wanted, 0);
  store_le32(r.data(), size_field);
  return r;
}
bytes as_wanted(const bytes& r, std::uint32_t wanted) { return as_wanted(r, wanted, wanted); }

// A parameter list: u32 length, header, and, when given, u32 L and the elements.
struct element {
  // The value written in front of the record. It may differ from the record's real size, to leave
  // padding behind it or to lie.
  std::uint32_t slot;
  bytes rec;
};
// Each element is its slot length followed by the slot. For the elements {40, kShort} and {60,
// kLong} the area is 4 + 40 + 4 + 60 = 108 bytes, the body 12 + 4 + 108 = 124, and the whole list
// 128 with its leading length.
bytes param_list(const bytes& header, const std::vector<element>& elements, bool with_area = true) {
  bytes area;
  for (const auto& e : elements) {
    bytes slot = e.rec;
    // A slot shorter than its record still keeps the whole record, which is how the "R > E" case
    // is made. The filler 0xA5 is not zero, so slot padding copied into a widened record would
    // differ from the expected zeros.
    slot.resize(std::max<std::size_t>(e.slot, slot.size()), 0xA5);
    area = cat({area, le32(e.slot), slot});
  }
  // Without the area even its length field is missing, which is a different input from an area of
  // length 0.
  const bytes body = with_area ? cat({header, le32(static_cast<std::uint32_t>(area.size())), area}) : header;
  return cat({le32(static_cast<std::uint32_t>(body.size())), body});
}

// The input in a block of exactly its size.
struct exact {
  // Empty input gets a block of one byte while size stays 0, and the copy is skipped.
  explicit exact(const bytes& b) : size(static_cast<std::uint32_t>(b.size())), data(new std::uint8_t[b.size() + !b.size()]) {
    if (!b.empty()) std::memcpy(data.get(), b.data(), b.size());
  }
  std::uint32_t size;
  std::unique_ptr<std::uint8_t[]> data;
};

// Collects what the callbacks received, reading each record at the size the
// caller asked for.
struct receiver {
  // Both sizes must equal those given to the parser in the same call, because the callbacks read
  // that many bytes from each pointer.
  receiver(std::uint32_t header, std::uint32_t element) : header_size(header), element_size(element) {}
  std::uint32_t header_size;
  std::uint32_t element_size;
  std::vector<bytes> headers, elements;

  // Copies the bytes at once, since the parser may hand over a temporary record of its own that
  // does not outlast the callback.
  static void on_header(const std::uint8_t* r, void* c) {
    auto* self = static_cast<receiver*>(c);
    self->headers.emplace_back(r, r + self->header_size);
  }
  static void on_element(const std::uint8_t* r, void* c) {
    auto* self = static_cast<receiver*>(c);
    self->elements.emplace_back(r, r + self->element_size);
  }
};

constexpr std::uint32_t kHead = 12;
// Lies between the 40 bytes of kShort and the 60 of kLong, so one pair of elements covers both
// widening and cutting.
constexpr std::uint32_t kElem = 56;

const bytes kHeader = record(kHead, 0x10);
const bytes kShort = record(40, 0x20);  // an older device's element
const bytes kLong = record(60, 0x40);   // a newer device's element

struct ListCase {
  const char* why;
  bytes list;
  int result;
  std::vector<bytes> headers;   // expected at the header callback
  std::vector<bytes> elements;  // expected at the element callback
  // Passed on as the parser's last argument. With 524 a widened record keeps its own size in the
  // size field; with 0 the field takes the wanted size.
  std::uint32_t kind = 0;
};

std::vector<ListCase> list_cases() {
  // Offsets used for the edits below: 0 the list length, 4 the header, 16 the area length, 20 the
  // first slot length and 24 the first record.
  const bytes honest = param_list(kHeader, {{40, kShort}, {60, kLong}});
  bytes len_minus_3 = honest;
  // The honest value is the size less 4, so this is one too many: 125 instead of 124.
  store_le32(len_minus_3.data(), static_cast<std::uint32_t>(honest.size() - 3));
  bytes zero_len = honest;
  store_le32(zero_len.data(), 0);
  bytes area_past_list = honest;
  store_le32(area_past_list.data() + 4 + kHead, 1000);
  const bytes header_only = param_list(kHeader, {}, false);
  bytes header_past_end = header_only;
  // The header claims 13 bytes where the list has 12 left.
  store_le32(header_past_end.data() + 4, kHead + 1);
  bytes header_zero = header_only;
  store_le32(header_zero.data() + 4, 0);
  // The list length of 14 is honest, but after the 12 header bytes just two remain for the
  // four-byte area length.
  const bytes cut_area_field = cat({le32(kHead + 2), kHeader, bytes{1, 0}});
  bytes slot_past_area = param_list(kHeader, {{40, kShort}, {60, kLong}});
  // Offset 64 is the second slot length: 4 for the list length, 12 for the header, 4 for the area
  // length and 44 for the first element. It claims 64 bytes where 60 are left.
  store_le32(slot_past_area.data() + 4 + kHead + 4 + 44, 64);
  const bytes odd_tail = [] {
    bytes l = param_list(kHeader, {{40, kShort}});
    const bytes extra{9, 9, 9};
    l.insert(l.end(), extra.begin(), extra.end());
    store_le32(l.data() + 4 + kHead, 44 + 3);  // area claims the three stray bytes
    // The outer length is made honest again (67 - 4 = 63), so the parser gets past it and meets
    // the stray bytes as the start of an element.
    store_le32(l.data(), static_cast<std::uint32_t>(l.size() - 4));
    return l;
  }();

  const auto h = as_wanted(kHeader, kHead);
  const auto s = as_wanted(kShort, kElem);
  const auto g = as_wanted(kLong, kElem);
  // A fault met halfway gives 0, yet the records before it have already been delivered: "element
  // slot past the area" still expects the header and the short element. A caller must therefore
  // look at the result before it trusts what the callbacks collected.
  return {
      {"honest list: 40 widened to 56, 60 cut to 56", honest, 1, {h}, {s, g}},
      {"kind 524 keeps a short record's own size", honest, 1, {h}, {as_wanted(kShort, kElem, 40), g}, 524},
      {"record smaller than its slot", param_list(kHeader, {{48, kShort}}), 1, {h}, {s}},
      {"header only", header_only, 1, {h}, {}},
      {"empty element area", param_list(kHeader, {}), 1, {h}, {}},
      {"first u32 is length - 3", len_minus_3, 0, {}, {}},
      {"first u32 is 0", zero_len, 0, {}, {}},
      {"too short for its length field", bytes{1, 0, 0}, 0, {}, {}},
      {"header size past the end", header_past_end, 0, {}, {}},
      {"header size 0", header_zero, 0, {}, {}},
      {"area length field cut off", cut_area_field, 0, {h}, {}},
      {"area past the list", area_past_list, 0, {h}, {}},
      {"element R > E", param_list(kHeader, {{40, kShort}, {56, kLong}}), 0, {h}, {s}},
      {"element slot past the area", slot_past_area, 0, {h}, {s}},
      {"element size 0", param_list(kHeader, {{40, record(40, 1, 0)}}), 0, {h}, {}},
      {"element size field cut by the area end", odd_tail, 0, {h}, {s}},
  };
}

}  // namespace

TEST(ParamList, ListCallbacksSeeExactlyTheHonestRecords) {
  for (const auto& c : list_cases()) {
    SCOPED_TRACE(c.why);
    const exact in(c.list);
    receiver got{kHead, kElem};
    EXPECT_EQ(get_param_list(in.data.get(), in.size, kHead, &receiver::on_header, kElem, &receiver::on_element, &got,
                             c.kind),
              c.result);
    EXPECT_EQ(got.headers, c.headers);
    EXPECT_EQ(got.elements, c.elements);
  }
}

TEST(ParamList, ListWithoutElementCallbackStopsAfterTheHeader) {
  // The element area is a lie, but nobody asked for the elements.
  bytes l = param_list(kHeader, {{40, kShort}});
  // 5000 is far more than the 44 bytes that follow. The same kind of lie gives 0 when an element
  // callback is passed.
  store_le32(l.data() + 4 + kHead, 5000);
  const exact in(l);
  receiver got{kHead, kElem};
  EXPECT_EQ(get_param_list(in.data.get(), in.size, kHead, &receiver::on_header, kElem, nullptr, &got, 0), 1);
  EXPECT_EQ(got.headers.size(), 1u);
  // A null list is refused even though a length is given, in contrast to the empty array further
  // down, which is accepted.
  EXPECT_EQ(get_param_list(nullptr, 10, kHead, nullptr, kElem, nullptr, nullptr, 0), 0);
}

TEST(ParamList, ListLeavesTheReceivedBytesAsTheyWere) {
  const bytes l = param_list(kHeader, {{40, kShort}, {60, kLong}});
  const exact in(l);
  // A wanted header of 8 against the device's 12, and an element cut from 60 to 56, both need a
  // new size field. The list parser must put it into a copy, unlike the record walks, which write
  // it into the received bytes.
  receiver got{8, kElem};
  ASSERT_EQ(get_param_list(in.data.get(), in.size, 8, &receiver::on_header, kElem, &receiver::on_element, &got, 0), 1);
  EXPECT_EQ(bytes(in.data.get(), in.data.get() + in.size), l);
  EXPECT_EQ(got.headers, (std::vector<bytes>{as_wanted(bytes(kHeader.begin(), kHeader.begin() + 8), 8)}));
}

TEST(ParamList, BuildWithoutHeaderWritesTheDefaultHeader) {
  const bytes elements = cat({record(8, 0x31), record(8, 0x51)});
  std::uint32_t total = 99;
  const bytes out = build_param_list(nullptr, elements.data(), 2, &total);
  // 4 for the list length, 4 for the default header, 4 for the area length and twice 4 + 8 for the
  // elements make 36. The default header is nothing but its own size field, holding 4.
  EXPECT_EQ(total, 36u);
  const bytes expected = cat({le32(32), le32(4), le32(24), le32(8), record(8, 0x31), le32(8), record(8, 0x51)});
  EXPECT_EQ(out, expected);
}

TEST(ParamList, BuildWhatTheParserReadsBack) {
  const bytes elements = cat({record(20, 1), record(20, 2), record(20, 3)});
  std::uint32_t total = 0;
  // The builder is given a count but no element size, so it has to take the 20 from the records'
  // own size fields.
  const bytes out = build_param_list(kHeader.data(), elements.data(), 3, &total);
  ASSERT_EQ(total, out.size());
  const exact in(out);
  receiver got{kHead, 20};
  EXPECT_EQ(get_param_list(in.data.get(), in.size, kHead, &receiver::on_header, 20, &receiver::on_element, &got, 0), 1);
  EXPECT_EQ(got.headers, (std::vector<bytes>{kHeader}));
  EXPECT_EQ(got.elements, (std::vector<bytes>{record(20, 1), record(20, 2), record(20, 3)}));

  const bytes header_only = build_param_list(kHeader.data(), nullptr, 0, &total);
  EXPECT_EQ(header_only, cat({le32(kHead), kHeader}));
  // With no elements the area length is left out as well: 4 + 12 bytes. The parser accepts this
  // form as "header only".
  EXPECT_EQ(total, 16u);
}

TEST(ParamList, BuildRefusesWhatCannotBeAList) {
  struct Case {
    const char* why;
    const std::uint8_t* header;
    const std::uint8_t* elements;
    std::uint32_t count;
  };
  const bytes zero_size = record(8, 0, 0);
  // Eight records of 0x40000000 bytes would need 2^33, beyond what the 32-bit lengths can say,
  // while the block itself holds just 8 bytes.
  const bytes huge = record(8, 0, 0x40000000);
  const Case cases[] = {
      {"nothing", nullptr, nullptr, 5},
      {"elements but count 0", nullptr, kShort.data(), 0},
      {"element size 0", nullptr, zero_size.data(), 2},
      {"header size 0", zero_size.data(), nullptr, 0},
      {"length beyond a u32", nullptr, huge.data(), 8},  // never read: refused on its size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Starts from a value other than 0, so the check below shows that a refusal clears the total
    // and does not just leave it alone.
    std::uint32_t total = 7;
    EXPECT_TRUE(build_param_list(c.header, c.elements, c.count, &total).empty());
    EXPECT_EQ(total, 0u);
  }
}

// ---------------------------------------------------------------------------
// Replies of a header with a trailing part, and arrays of equal records
// ---------------------------------------------------------------------------

namespace {

// Larger than the 16-byte header of the older device in the next test, so that header has to be
// widened.
constexpr std::uint32_t kWantedHead = 24;
constexpr std::uint8_t kUntouched = 0xEE;

// The caller's header out: the header, an i32 capacity, then room.
bytes header_out(std::int32_t capacity, std::size_t room) {
  // Filled with a marker, so each byte the routine writes, and each one it leaves alone, can be
  // told apart.
  bytes out(kWantedHead + 4 + room, kUntouched);
  std::memcpy(out.data() + kWantedHead, &capacity, 4);
  return out;
}

}  // namespace

TEST(ParamList, ArrayTrailingPartStartsWhereTheDevicesHeaderEnds) {
  const bytes device_header = record(16, 0x60);  // older device: shorter than the 24 the caller holds
  const bytes trailing{'t', 'r', 'a', 'i', 'l', 'i', 'n', 'g', '!', '!'};
  // The reply is 30 bytes: a length of 16, the header and ten trailing bytes. Looking for the
  // trailing part at the caller's 24 instead of the device's 16 would lose its first eight bytes.
  const bytes reply = cat({le32(16), device_header, trailing});

  struct Case {
    std::int32_t capacity;
    std::size_t copied;
  };
  // The copy is the smaller of the capacity and the ten bytes present, and a negative capacity
  // counts as 0. A cut copy still gives result 1, so the caller is not told that something was
  // left out.
  for (const Case c : {Case{32, 10}, Case{4, 4}, Case{0, 0}, Case{-5, 0}}) {
    SCOPED_TRACE(c.capacity);
    const exact in(reply);
    bytes out = header_out(c.capacity, 32);
    EXPECT_EQ(get_param_array(in.data.get(), in.size, out.data(), kWantedHead, nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(bytes(out.begin(), out.begin() + kWantedHead), as_wanted(device_header, kWantedHead));
    std::int32_t capacity_after = 0;
    std::memcpy(&capacity_after, out.data() + kWantedHead, 4);
    // The capacity field stays as the caller set it; the number of bytes copied is not written
    // back.
    EXPECT_EQ(capacity_after, c.capacity);
    bytes expected_room(32, kUntouched);
    std::copy(trailing.begin(), trailing.begin() + static_cast<std::ptrdiff_t>(c.copied), expected_room.begin());
    EXPECT_EQ(bytes(out.begin() + kWantedHead + 4, out.end()), expected_room);
  }
}

// A header longer than the caller's is refused here, whereas the list parser cuts one to size. The
// output must stay untouched on each refusal, so the checks have to come before the first write.
TEST(ParamList, ArrayHeaderLiesAreRefused) {
  struct Case {
    const char* why;
    bytes reply;
  };
  const Case cases[] = {
      {"first u32 0", cat({le32(0), record(16, 1)})},
      {"header longer than the caller's", cat({le32(28), record(28, 1)})},
      {"header size past the reply", cat({le32(16), record(16, 1, 40)})},
      {"header size 0", cat({le32(16), record(16, 1, 0)})},
      {"no room for the header's size field", cat({le32(16), bytes{1, 2}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const exact in(c.reply);
    bytes out = header_out(32, 32);
    const bytes before = out;
    EXPECT_EQ(get_param_array(in.data.get(), in.size, out.data(), kWantedHead, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(out, before);
  }
}

TEST(ParamList, ArrayOfEqualRecords) {
  const bytes r1 = record(12, 1), r2 = record(12, 2), r3 = record(12, 3);
  struct Case {
    const char* why;
    bytes reply;
    int result;
    std::size_t headers;   // the first record cut to 8, before any element
    std::size_t elements;  // how many of r1, r2, r3 arrive, widened to 16
  };
  // Offset 12 is the size field of the second record; the first is left whole and is delivered
  // before the fault is met.
  bytes zero_second = cat({r1, r2, r3});
  store_le32(zero_second.data() + 12, 0);
  bytes past_end = cat({r1, r2, r3});
  // The third record starts at 24 and now claims 16 bytes, reaching 40 in a reply of 36.
  store_le32(past_end.data() + 24, 16);
  // The first record's size divides the whole reply: 29 bytes are no multiple of 12 and are
  // refused before any callback. Faults in later records surface after the earlier ones have been
  // handed on.
  const Case cases[] = {
      {"three records", cat({r1, r2, r3}), 1, 1, 3},
      {"length not a multiple of the first size", cat({r1, r2, bytes{1, 2, 3, 4, 5}}), 0, 0, 0},
      {"a size field of 0", zero_second, 0, 1, 1},
      {"a record reaching past the end", past_end, 0, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const exact in(c.reply);
    receiver got{8, 16};
    EXPECT_EQ(get_param_array(in.data.get(), in.size, nullptr, 8, &receiver::on_header, 16, &receiver::on_element,
                              &got),
              c.result);
    const std::vector<bytes> all{as_wanted(r1, 16), as_wanted(r2, 16), as_wanted(r3, 16)};
    EXPECT_EQ(got.elements, std::vector<bytes>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.elements)));
    // The header callback receives the first record once more, cut to the wanted 8 bytes; the same
    // record also arrives as the first element.
    const std::vector<bytes> head{as_wanted(bytes(r1.begin(), r1.begin() + 8), 8)};
    EXPECT_EQ(got.headers, std::vector<bytes>(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(c.headers)));
  }
  receiver none{8, 16};
  // No bytes at all is a valid array of no records: result 1 and no callbacks.
  EXPECT_EQ(get_param_array(nullptr, 0, nullptr, 8, &receiver::on_header, 16, &receiver::on_element, &none), 1);
  EXPECT_TRUE(none.headers.empty() && none.elements.empty());
}

// ---------------------------------------------------------------------------
// Record walks and single records
// ---------------------------------------------------------------------------

namespace {

// Records are copied at the size set here, while the addresses are kept separately to show whether
// a record was passed where it lies or as a copy.
struct walk_seen {
  explicit walk_seen(std::uint32_t record_size) : size(record_size) {}
  std::uint32_t size;
  std::vector<bytes> records;
  std::vector<const std::uint8_t*> where;
  std::vector<std::uint32_t> strides;
  int end_marks = 0;
};

// A null record is the end mark, so it has to be handled before anything is read through the
// pointer.
void on_walk(const std::uint8_t* r, void* c) {
  auto* w = static_cast<walk_seen*>(c);
  if (r == nullptr) {
    ++w->end_marks;
    return;
  }
  w->records.emplace_back(r, r + w->size);
  w->where.push_back(r);
}
void on_walk_stride(const std::uint8_t* r, void* c, std::uint32_t stride) {
  // Stored before the null check, so the end mark adds a stride as well: two records leave three
  // entries.
  static_cast<walk_seen*>(c)->strides.push_back(stride);
  on_walk(r, c);
}

}  // namespace

TEST(ParamList, WalksHandOnEveryRecordAtTheirSizeAndEndWithAMark) {
  // 40-byte records widened to 56; the remainder of 10 bytes is not a record.
  bytes short_array = cat({record(40, 1), record(40, 2), record(40, 3), bytes(10, 7)});
  exact a(short_array);
  walk_seen w{56};
  // The first size field gives the stride. 130 bytes at 40 each make three records, and the
  // remaining 10 are passed over without turning the result into a failure.
  EXPECT_EQ(walk_param_records_56(a.data.get(), a.size, &on_walk, &w), 1);
  EXPECT_EQ(w.records, (std::vector<bytes>{as_wanted(record(40, 1), 56), as_wanted(record(40, 2), 56),
                                           as_wanted(record(40, 3), 56)}));
  EXPECT_EQ(w.end_marks, 1);

  // 80-byte records passed where they lie with 76 in their size field.
  exact b(cat({record(80, 1), record(80, 2)}));
  walk_seen v{76};
  EXPECT_EQ(walk_param_records_76(b.data.get(), b.size, &on_walk_stride, &v), 1);
  // The addresses lie inside the block, so no copy was made and the size fields of the received
  // bytes now say 76. Anyone who needs the original bytes must copy them before the walk.
  EXPECT_EQ(v.where, (std::vector<const std::uint8_t*>{b.data.get(), b.data.get() + 80}));
  EXPECT_EQ(v.records, (std::vector<bytes>{as_wanted(record(80, 1), 76), as_wanted(record(80, 2), 76)}));
  EXPECT_EQ(v.strides, (std::vector<std::uint32_t>{80, 80, 80}));
  EXPECT_EQ(v.end_marks, 1);

  walk_seen e{12};
  EXPECT_EQ(walk_param_records_12(nullptr, 0, &on_walk, &e), 1);
  EXPECT_TRUE(e.records.empty());
  // An empty array still gets its end mark, so a receiver that waits for the mark is served even
  // without records.
  EXPECT_EQ(e.end_marks, 1);
}

TEST(ParamList, WalksRefuseStridesThatCannotHoldARecord) {
  struct Case {
    const char* why;
    bytes array;
  };
  // A stride has to cover at least its own four-byte size field. With 0 the walk would not
  // advance.
  const Case cases[] = {
      {"stride 0", cat({le32(0), bytes(20, 1)})},
      {"stride 2", cat({le32(2), bytes(7, 1)})},
      {"shorter than a size field", bytes{40, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    exact a(c.array);
    walk_seen w{12};
    EXPECT_EQ(walk_param_records_12(a.data.get(), a.size, &on_walk, &w), 0);
    EXPECT_TRUE(w.records.empty());
    // A refused walk sends no end mark, so a receiver cannot rely on the mark alone and the caller
    // has to check the result.
    EXPECT_EQ(w.end_marks, 0);
    EXPECT_EQ(bytes(a.data.get(), a.data.get() + a.size), c.array);
  }
  exact a(record(40, 1));
  // The callback would dereference its context, so the walk must skip it altogether when there is
  // none.
  EXPECT_EQ(walk_param_records_56(a.data.get(), a.size, &on_walk, nullptr), 1) << "no context: nothing to call";
}

TEST(ParamList, ResizeNeverReadsPastTheRecord) {
  std::vector<std::uint8_t> storage;
  exact lying(record(16, 1, 200));
  // The record claims 200 bytes in a block of 16 and is refused with null.
  EXPECT_EQ(resize_param_record(lying.data.get(), lying.size, 56, 0, storage), nullptr);

  exact long_rec(record(60, 1));
  // Cutting needs no storage: the input pointer comes back and the new size is written into the
  // input itself.
  EXPECT_EQ(resize_param_record(long_rec.data.get(), long_rec.size, 56, 0, storage), long_rec.data.get());
  EXPECT_EQ(load_le32(long_rec.data.get()), 56u);

  struct Case {
    std::uint32_t kind;
    std::uint32_t size_field;
  };
  // 523 and 524 sit side by side to show that the special case belongs to 524 itself. Widening a
  // 40-byte block to 56 cannot be done in place, so the bytes read below lie outside the input.
  for (const Case c : {Case{0, 56}, Case{523, 56}, Case{524, 40}}) {
    SCOPED_TRACE(c.kind);
    exact short_rec(kShort);
    const std::uint8_t* out = resize_param_record(short_rec.data.get(), short_rec.size, 56, c.kind, storage);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(bytes(out, out + 56), as_wanted(kShort, 56, c.size_field));
  }
}

namespace {

// Where each handed-on record lies: inside the received bytes it must fit
// there whole at the size the caller asked for; anywhere else it is the
// routine's own copy. Counts what a release build would read past the input.
struct bounds_seen {
  // Addresses are held as integers because ordering pointers into unrelated blocks is not defined
  // by the language.
  std::uintptr_t begin = 0, end = 0;
  std::uint32_t header_size, element_size;
  int records = 0, strays = 0;

  void see(const std::uint8_t* r, std::uint32_t size) {
    ++records;
    const auto at = reinterpret_cast<std::uintptr_t>(r);
    // The subtraction cannot wrap, as the address was found to be below the end first. In a block
    // of 100 bytes, a 56-byte record at offset 60 has 40 bytes left and counts as a stray.
    if (at >= begin && at < end && size > end - at) ++strays;
  }
  static void on_header(const std::uint8_t* r, void* c) {
    auto* self = static_cast<bounds_seen*>(c);
    self->see(r, self->header_size);
  }
  static void on_element(const std::uint8_t* r, void* c) {
    auto* self = static_cast<bounds_seen*>(c);
    self->see(r, self->element_size);
  }
  static void on_walk(const std::uint8_t* r, void* c, std::uint32_t) {
    if (r != nullptr) static_cast<bounds_seen*>(c)->see(r, 76);
  }
};

}  // namespace

TEST(ParamList, ArbitraryBytesGetAResultNotAStrayRead) {
  // Honest replies with a few fields replaced by random values.
  const std::vector<bytes> seeds = {
      param_list(kHeader, {{40, kShort}, {60, kLong}}),
      cat({le32(16), record(16, 1), bytes(10, 'x')}),
      cat({record(12, 1), record(12, 2), record(12, 3)}),
  };
  // A fixed seed makes each run try the same inputs, so a failure can be repeated.
  std::mt19937 rng(2024);
  int odd_results = 0, accepted = 0, records = 0, strays = 0;
  const auto result = [&](int r) {
    if (r != 0 && r != 1) ++odd_results;
    accepted += r == 1;
  };
  for (int i = 0; i < 3000; ++i) {
    bytes b = seeds[static_cast<std::size_t>(i) % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; ++k) {
      // Leaves room for the four bytes written, at any alignment, so edits can also straddle two
      // fields.
      const std::size_t at = rng() % (b.size() - 3);
      // Half the values are below 80, close to the real sizes, so that some get past the first
      // checks; the others cover the full 32-bit range.
      const std::uint32_t v = (rng() & 1) ? rng() : rng() % 80;
      store_le32(b.data() + at, v);
    }
    // About one input in four is cut, possibly down to nothing, which leaves its length fields
    // claiming more than is there.
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    const exact in(b);
    const auto from = reinterpret_cast<std::uintptr_t>(in.data.get());
    bounds_seen got{from, from + in.size, kHead, kElem};
    result(get_param_list(in.data.get(), in.size, kHead, &bounds_seen::on_header, kElem, &bounds_seen::on_element,
                          &got, 524));
    bytes out = header_out(64, 64);
    // The array calls ask for a 24-byte header instead of 12, so the recorder must measure with
    // the new size from here on.
    got.header_size = kWantedHead;
    result(get_param_array(in.data.get(), in.size, out.data(), kWantedHead, nullptr, kElem,
                           &bounds_seen::on_element, &got));
    result(get_param_array(in.data.get(), in.size, nullptr, kWantedHead, &bounds_seen::on_header, kElem,
                           &bounds_seen::on_element, &got));
    // The walk writes size fields into its input, so it gets a block of its own with its own
    // bounds.
    exact walk(b);
    const auto walk_from = reinterpret_cast<std::uintptr_t>(walk.data.get());
    bounds_seen w{walk_from, walk_from + walk.size, 76, 76};
    result(walk_param_records_76(walk.data.get(), walk.size, &bounds_seen::on_walk, &w));
    records += got.records + w.records;
    strays += got.strays + w.strays;
  }
  EXPECT_EQ(odd_results, 0) << "a result other than 0 or 1";
  EXPECT_EQ(strays, 0) << "records handed on that run past the received bytes";
  // The edits leave enough replies whole that the callbacks are reached.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(records, 0);
}

// ---------------------------------------------------------------------------
// Traces
// ---------------------------------------------------------------------------

namespace {

class ParamListTrace : public ::testing::Test {
 protected:
  // Starts with the flags reset, so the first half of the test really runs without the frame data
  // flag, whatever ran before.
  void SetUp() override {
    kavro::test::reset_log_flags();
    ASSERT_TRUE(log_file_open((dir_ / "kavro.log").c_str()));
  }
  void TearDown() override {
    // Closed before the scratch directory member is destroyed, as that happens after TearDown.
    log_file_close();
    kavro::test::reset_log_flags();
  }
  // The lines without their 26-character time stamps.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& l : kavro::test::split_lines(kavro::test::read_file(dir_ / "kavro.log"))) out.push_back(l.substr(26));
    return out;
  }
  kavro::test::scratch_dir dir_;
};

}  // namespace

TEST_F(ParamListTrace, ListAndArrayTracesOnlyWithTheFrameDataFlag) {
  // A slot of 44 around a record of 40 keeps the two sizes apart in the trace. The list is 4 + 12
  // + 4 + 48 = 68 bytes, which is its posEnd.
  const exact list(param_list(kHeader, {{44, kShort}}));
  const exact array(cat({record(12, 1), record(12, 2)}));
  receiver got{kHead, kElem};
  ASSERT_EQ(get_param_list(list.data.get(), list.size, kHead, nullptr, kElem, &receiver::on_element, &got, 0), 1);
  ASSERT_EQ(get_param_array(array.data.get(), array.size, nullptr, kHead, nullptr, kElem, &receiver::on_element, &got),
            1);
  EXPECT_TRUE(lines().empty());

  // Stays set until TearDown resets the flags. As nothing was logged before, the lines compared
  // below come from the three calls that follow.
  gEnableFrameData = 1;
  ASSERT_EQ(get_param_list(list.data.get(), list.size, kHead, nullptr, kElem, &receiver::on_element, &got, 0), 1);
  ASSERT_EQ(get_param_array(array.data.get(), array.size, nullptr, kHead, nullptr, kElem, &receiver::on_element, &got),
            1);
  ASSERT_EQ(get_param_array(array.data.get(), array.size, nullptr, kHead, nullptr, kElem, nullptr, nullptr), 1);
  // The list starts at position 4, behind its length field, and the array at 0. The third call has
  // no element callback: it logs no count lines and closes with a line of its own, without the
  // asterisks.
  const std::vector<std::string> expected = {
      "---get paramters paramSize=12 listParamSize=56\n",
      "---get paramters pos=4 posEnd=" + std::to_string(list.size) + "\n",
      "---get paramters count=1 rspListElementSize=44 rspListParamSize=40\n",
      "*****get paramters true\n",
      "---get paramters paramSize=12 listParamSize=56\n",
      "---get paramters pos=0 posEnd=24\n",
      "---get paramters count=1  rspListParamSize=12\n",
      "---get paramters count=2  rspListParamSize=12\n",
      "*****get paramters true\n",
      "---get paramters paramSize=12 listParamSize=56\n",
      "---get paramters pos=0 posEnd=24\n",
      "---get paramters true\n",
  };
  EXPECT_EQ(lines(), expected);
}
