// The LAN search's wire formats: the request, answers, address ranges, and the
// network-setting records and their answer.
#include <boost/asio/ip/address_v4.hpp>
#include <algorithm>
#include <cstring>

#include "search/search.h"

namespace kavro {
namespace {

// These offsets count from the start of the body; in the whole message the 16-byte head comes
// first, so the zone offset lies at byte 244.
constexpr std::size_t kTzOffset = 228;
constexpr std::size_t kTimeOffset = 232;

// Where each field of the older settings record lies in the newer one; the
// u16 pair are u32 there.
struct field_place {
  std::size_t old_offset, new_offset, width;
};
// One table serves both directions, so a changed row changes narrowing and widening alike. Byte
// 227 of the newer record, which set_new_dev_info tests to choose one device over broadcast, has
// no place in the older one.
constexpr field_place kPlainFields[] = {
    {0, 0, 16},      // key
    {40, 144, 24},   // six address words
    {68, 224, 3},    // three device bytes
    {72, 208, 8},    // u64
    {80, 168, 16},   // device fields
    {96, 184, 16},   // device fields
    {112, 200, 4},   // u32
};
constexpr field_place kWideFields[] = {{64, 216, 2}, {66, 220, 2}};  // u16 old, u32 new
// In the older record the texts lie back to back: the first in bytes 16..25, the second in 26..39,
// with the address words following at 40.
constexpr std::size_t kFirstText = 16, kFirstTextOld = 10;
constexpr std::size_t kSecondText = 80, kSecondTextOld = 14, kSecondTextOldAt = 26;
constexpr std::size_t kTextField = 64;

}  // namespace

// The readers compare an answer's main with the command sent, so a wrong entry here makes that
// type's devices look silent.
std::uint16_t search_command_by_oem(std::uint8_t oem_type) {
  switch (oem_type) {
    case 1: return 618;
    case 3: return 620;
    case 4: return 623;
    case 6: return 625;
    case 7: return 628;
    case 8: return 630;
    case 11: return 636;
    case 12: return 639;
    case 13: return 640;
    case 14: return 643;
    case 255: return 631;
    default: return 11;
  }
}

// Part hours round down: +5:30 gives 5, while -3:30 becomes 20:30 of the previous day, hour 20,
// and so -4. A zone of +13 gives -11.
std::int32_t timezone_hour(long gmtoff_seconds) {
  const long day = 86400;
  // The remainder of a negative number is negative in C++, hence the added day: -18000 becomes
  // 68400, which is hour 19 and then -5.
  const long local_midnight_utc = ((gmtoff_seconds % day) + day) % day;  // 00:00 UTC in local seconds of the day
  const auto hour = static_cast<std::int32_t>(local_midnight_utc / 3600);
  return hour > 12 ? hour - 24 : hour;
}

local_clock local_clock_at(std::time_t t) {
  std::tm tm{};
  local_clock c;
  // On failure the caller gets the defaults, 1970-01-01 00:00:00 with offset 0.
  if (::localtime_r(&t, &tm) == nullptr) return c;
  c.tz_hour = timezone_hour(tm.tm_gmtoff);
  c.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
  c.month = static_cast<std::uint8_t>(tm.tm_mon + 1);
  c.day = static_cast<std::uint8_t>(tm.tm_mday);
  c.hour = static_cast<std::uint8_t>(tm.tm_hour);
  c.minute = static_cast<std::uint8_t>(tm.tm_min);
  c.second = static_cast<std::uint8_t>(tm.tm_sec);
  return c;
}

void write_search_request_body(const local_clock& clock, std::uint8_t* out) {
  std::memset(out, 0, kSearchBodySize);
  // A negative offset goes out in two's complement: -5 is stored as 0xFFFFFFFB.
  store_le32(out + kTzOffset, static_cast<std::uint32_t>(clock.tz_hour));
  store_le16(out + kTimeOffset, clock.year);
  out[kTimeOffset + 2] = clock.month;
  out[kTimeOffset + 3] = clock.day;
  out[kTimeOffset + 4] = clock.hour;
  out[kTimeOffset + 5] = clock.minute;
  out[kTimeOffset + 6] = clock.second;
}

std::array<std::uint8_t, kSearchRequestSize> build_search_request(std::uint16_t main, std::uint32_t seq,
                                                                   const local_clock& clock) {
  std::array<std::uint8_t, kSearchRequestSize> out{};
  msghead h;
  h.main = main;
  h.size = static_cast<std::uint32_t>(kSearchBodySize);
  h.seq = seq;
  write_msghead(h, out.data());
  write_search_request_body(clock, out.data() + kMsgHeadSize);
  return out;
}

// Works on copies and leaves the datagram untouched. The first byte stays readable in a scrambled
// message and must be used first, as it gives both the extension's length and the scrambled flag.
std::optional<datagram_message> read_datagram_message(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kMsgHeadSize) return std::nullopt;
  const std::size_t ext = ext_length(datagram[0]);
  if (kMsgHeadSize + ext > datagram.size()) return std::nullopt;
  const bool scrambled = is_scrambled(datagram[0]);
  // The head's fields after byte 1 and the extension are one scrambled region.
  std::uint8_t region[kMsgHeadSize + 252];
  // The buffer has room for an extension of 252 bytes, so ext_length must not return more.
  std::memcpy(region, datagram.data(), kMsgHeadSize + ext);
  if (scrambled) scramble_decode(region + 2, kMsgHeadSize - 2 + ext);
  datagram_message m;
  m.head = *read_msghead({region, kMsgHeadSize});
  // Cannot wrap below zero, because the head and extension were found to fit above.
  const std::size_t available = datagram.size() - kMsgHeadSize - ext;
  // A scrambled payload is one region of `size` bytes: a cut one cannot be read.
  if (scrambled && m.head.size > available) return std::nullopt;
  // A plain message may claim more than arrived: with size 10000, no extension and a datagram cut
  // at 8192 bytes, 8176 are kept. Bytes behind the claimed size are ignored.
  const std::size_t n = std::min<std::size_t>(m.head.size, available);
  const std::uint8_t* p = datagram.data() + kMsgHeadSize + ext;
  m.payload.assign(p, p + n);
  if (scrambled) scramble_decode(m.payload.data(), m.payload.size());
  return m;
}

search_rsp search_rsp_from(std::span<const std::uint8_t> payload) {
  search_rsp r{};
  if (!payload.empty()) std::memcpy(r.data(), payload.data(), std::min(payload.size(), r.size()));
  return r;
}

// The view points into rsp and is valid only as long as it; search_address copies it into a string
// before its answer goes away.
std::string_view device_key(const search_rsp& rsp) {
  const char* p = reinterpret_cast<const char*>(rsp.data() + kDevKeyOffset);
  return {p, strnlen(p, kDevKeyMax)};
}

// The payload's length is not checked, so a matching head with a short or absent payload still
// counts as an answer. A job uses one seq for all its addresses.
std::optional<search_rsp> read_blocking_search_answer(std::span<const std::uint8_t> datagram, std::uint16_t main,
                                                      std::uint32_t seq) {
  const auto m = read_datagram_message(datagram);
  if (!m || m->head.main != main || m->head.sub != 0 || m->head.seq != seq) return std::nullopt;
  return search_rsp_from(m->payload);
}

std::optional<search_rsp> read_async_search_answer(std::span<const std::uint8_t> datagram, std::uint16_t main) {
  const auto m = read_datagram_message(datagram);
  if (!m || m->head.main != main || m->head.sub != 0) return std::nullopt;
  return search_rsp_from(m->payload);
}

std::vector<address_chunk> blocking_range_jobs(std::uint32_t first, std::uint32_t last) {
  std::vector<address_chunk> out;
  // Needs 64 bits: for last 0xFFFFFFFF the end is 2^32, which would wrap to 0 in 32 bits.
  const std::int64_t end = static_cast<std::int64_t>(last) + 1;
  // Rounds up: 25 addresses give (25 + 9) / 10 = 3 jobs of 10, 10 and 5. A reversed range gives
  // zero or less, and the loop does not run.
  const std::int64_t n = (end - static_cast<std::int64_t>(first) + 9) / 10;
  std::int64_t start = first;
  for (std::int64_t i = 0; i < n; ++i, start += 10)
    out.push_back({static_cast<std::uint32_t>(start),
                   static_cast<std::uint32_t>(std::min<std::int64_t>(10, end - start))});
  return out;
}

std::vector<address_chunk> async_range_chunks(std::uint32_t first, std::uint32_t last) {
  std::vector<address_chunk> out;
  const std::uint64_t l = last;
  // The counter is 64 bits wide so that it can pass 0xFFFFFFFF; a 32-bit one would wrap to 0 and
  // never end the loop.
  for (std::uint64_t s = first; s <= l;) {
    // Taking 11 at the end avoids a last chunk of one address: 21 addresses split into 10 and 11,
    // but 22 into 10, 10 and 2.
    const std::uint64_t count = s + 10 < l ? 10 : s + 10 == l ? 11 : l - s + 1;
    out.push_back({static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(count)});
    s += count;
  }
  return out;
}

// Values from 1 to 249 pass unchanged, so only 0 selects the default.
std::uint32_t blocking_timeout_ms(std::uint16_t value) {
  if (value == 0) return 250;
  return std::min<std::uint32_t>(value, 60000);
}

std::uint32_t async_timeout_ms(std::uint32_t value) { return std::clamp<std::uint32_t>(value, 1000, 60000); }

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return a.to_uint();
}

std::string ipv4_text(std::uint32_t address) { return boost::asio::ip::address_v4(address).to_string(); }

std::string_view new_dev_key(const std::uint8_t* record) {
  const char* p = reinterpret_cast<const char*>(record);
  return {p, strnlen(p, kNewDevKeyMax)};
}

// The comparison is strict to leave room for the NUL: at most 9 and 13 characters fit. A text
// without a NUL in its 64 bytes counts as 64 and is refused.
bool new_dev_info_fits_old(const std::uint8_t* ex744) {
  const char* first = reinterpret_cast<const char*>(ex744 + kFirstText);
  const char* second = reinterpret_cast<const char*>(ex744 + kSecondText);
  return strnlen(first, kTextField) < kFirstTextOld && strnlen(second, kTextField) < kSecondTextOld;
}

// Call it only after new_dev_info_fits_old has agreed; otherwise a longer text is cut and left
// without its NUL.
void narrow_new_dev_info(const std::uint8_t* ex744, std::uint8_t* old116) {
  std::memset(old116, 0, kNewDevInfoSize);
  for (const auto& f : kPlainFields) std::memcpy(old116 + f.old_offset, ex744 + f.new_offset, f.width);
  // Only the low 16 bits survive: 0x12345 becomes 0x2345.
  for (const auto& f : kWideFields)
    store_le16(old116 + f.old_offset, static_cast<std::uint16_t>(load_le32(ex744 + f.new_offset)));
  std::memcpy(old116 + kFirstText, ex744 + kFirstText, kFirstTextOld);
  std::memcpy(old116 + kSecondTextOldAt, ex744 + kSecondText, kSecondTextOld);
}

void widen_new_dev_info(const std::uint8_t* old116, std::uint8_t* ex744) {
  std::memset(ex744, 0, kNewDevInfoExSize);
  // Both texts are taken with whatever follows them in the older record.
  std::memcpy(ex744, old116, kSecondText);
  // This must follow the 80-byte copy and precede the field loops, which fill the record from 144
  // on. Since neighbouring fields come along behind each text, readers must stop at the NUL.
  std::memcpy(ex744 + kSecondText, old116 + kSecondTextOldAt, kTextField);
  for (const auto& f : kPlainFields) std::memcpy(ex744 + f.new_offset, old116 + f.old_offset, f.width);
  for (const auto& f : kWideFields) store_le32(ex744 + f.new_offset, load_le16(old116 + f.old_offset));
}

std::vector<std::uint8_t> build_modify_message(std::uint16_t main, std::uint32_t seq,
                                               std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out(kMsgHeadSize + body.size());
  msghead h;
  h.main = main;
  h.size = static_cast<std::uint32_t>(body.size());
  h.seq = seq;
  write_msghead(h, out.data());
  if (!body.empty()) std::memcpy(out.data() + kMsgHeadSize, body.data(), body.size());
  return out;
}

// The caller goes on waiting after `other`, while acked and refused both end its wait, so every
// doubt about whose answer it is must yield `other`.
modify_answer read_modify_answer(std::span<const std::uint8_t> datagram, std::uint16_t main, std::uint32_t seq,
                                 std::string_view key) {
  const auto m = read_datagram_message(datagram);
  if (!m || m->head.main != main || m->head.sub != 0 || m->head.seq != seq) return modify_answer::other;
  // Only the key's own length is compared, and the size test below keeps the comparison inside a
  // short payload.
  const std::size_t n = std::min(key.size(), kNewDevKeyMax);
  if (m->payload.size() < n) return modify_answer::other;
  if (n > 0 && std::memcmp(m->payload.data(), key.data(), n) != 0) return modify_answer::other;
  return m->head.ack == 0 ? modify_answer::acked : modify_answer::refused;
}

}  // namespace kavro
