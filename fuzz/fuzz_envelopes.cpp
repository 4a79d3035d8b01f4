// The two secure envelopes: opening arbitrary bytes, and sealing a message
// made from the input, opening it again and comparing. A single flipped bit
// of a sealed envelope must make the open fail.
#include <cstring>
#include <vector>

#include "fuzz_common.h"

using namespace kavro;
using namespace kavro_fuzz;

namespace {

// Both open functions end here after a successful open. The inner message is given as an offset
// and length into the payload, which the open has decrypted in place, so the spans are checked
// against that same buffer.
void check_opened(const opened_inner& inner, std::span<const std::uint8_t> payload) {
  // The offset is tested first so that the subtraction cannot wrap. With a payload of 100 bytes
  // and an offset of 60, a length of 50 fails because only 40 bytes remain.
  if (inner.offset > payload.size() || inner.length > payload.size() - inner.offset)
    fail("opened inner message outside the payload");
  if (inner.length < kMsgHeadSize) fail("opened inner message shorter than a head");
  const std::uint8_t* p = payload.data() + inner.offset;
  const auto h = read_msghead({p, inner.length});
  // The size field is widened to 64 bits, so a value near 2^32 cannot wrap the sum round to a
  // small length that happens to match.
  if (!h || kMsgHeadSize + ext_length(h->coding) + static_cast<std::uint64_t>(h->size) != inner.length)
    fail("opened inner length disagrees with its head");
  touch(p, inner.length);
}

void open_srp(const std::uint8_t* data, std::size_t size) {
  // Opening writes into its buffer, so it gets a copy; the fuzzer's input must stay unchanged for
  // the calls that follow.
  std::vector<std::uint8_t> payload(data, data + size);
  opened_inner inner{};
  if (open_srp_envelope(payload, kKey, kIv, inner) == envelope_error::none) check_opened(inner, payload);
}

void open_gcm(const std::uint8_t* data, std::size_t size) {
  if (size < kMsgHeadSize) return;
  // The first byte declares the extension length. If that reaches past the input, the outer head
  // takes everything and the payload is empty.
  const std::size_t outer_len = std::min(size, kMsgHeadSize + ext_length(data[0]));
  const std::vector<std::uint8_t> outer(data, data + outer_len);
  for (const bool with_key : {true, false}) {
    // Rebuilt for each pass, since the open with the key may already have changed the bytes.
    std::vector<std::uint8_t> payload(data + outer_len, data + size);
    opened_inner inner{};
    const envelope_error e = open_gcm_envelope(outer, payload, with_key ? kKey : nullptr, inner);
    if (e == envelope_error::none) {
      if (!with_key) fail("opened without a key");
      check_opened(inner, payload);
    }
  }
}

// The input as one inner message: its head's extension cut to what is there
// and its size set to the rest.
std::vector<std::uint8_t> inner_message(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> m(data, data + size);
  if (m.size() < kMsgHeadSize) m.resize(kMsgHeadSize, 0);
  std::size_t ext = ext_length(m[0]);
  // Rounded down to a multiple of 4, because the low two bits of byte 0 are kept for something
  // else. If 10 bytes follow the head and 20 are declared, the extension becomes 8 and the size 2.
  // An input padded up to a bare head gets 0 for both.
  if (ext > m.size() - kMsgHeadSize) ext = (m.size() - kMsgHeadSize) & ~std::size_t{3};
  m[0] = static_cast<std::uint8_t>(ext | (m[0] & 3u));
  store_le32(m.data() + 8, static_cast<std::uint32_t>(m.size() - kMsgHeadSize - ext));
  return m;
}

void round_trip_gcm(const std::vector<std::uint8_t>& inner, std::uint32_t seq, std::size_t flip) {
  const std::size_t n = inner.size();
  std::uint8_t outer[kMsgHeadSize];
  msghead oh;
  oh.main = kMainEnvelope;
  oh.size = static_cast<std::uint32_t>(kGcmBlockSize + n + kGcmOverhead);
  oh.seq = seq;
  write_msghead(oh, outer);

  // The 0xEE fill makes a block field that sealing leaves unwritten show up in the comparison
  // below.
  std::vector<std::uint8_t> region(kGcmBlockSize + n + kGcmOverhead, 0xEE);
  std::memcpy(region.data() + kGcmBlockSize, inner.data(), n);
  if (!seal_gcm_envelope(outer, region, n, seq, 4, kKey)) fail("gcm seal failed");
  if (load_le32(region.data()) != kGcmBlockSize || load_le32(region.data() + 4) != seq ||
      load_le32(region.data() + 8) != n + kGcmOverhead || load_le32(region.data() + 24) != 4)
    fail("gcm block fields");

  // A copy with one bit flipped, in the outer head or anywhere in the region.
  std::vector<std::uint8_t> bad_outer(outer, outer + kMsgHeadSize);
  // Must be copied before the open below, which turns the region back into plain text.
  std::vector<std::uint8_t> bad = region;
  // Bits are numbered through the outer head first and then the region, so exactly one of the two
  // copies differs from the sealed envelope.
  const std::size_t bit = flip % ((kMsgHeadSize + bad.size()) * 8);
  if (bit / 8 < kMsgHeadSize)
    bad_outer[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  else
    bad[bit / 8 - kMsgHeadSize] ^= static_cast<std::uint8_t>(1u << (bit % 8));

  opened_inner got{};
  if (open_gcm_envelope({outer, kMsgHeadSize}, region, kKey, got) != envelope_error::none) fail("gcm open failed");
  if (got.offset != kGcmBlockSize || got.length != n || got.seal_frames)
    fail("gcm open found the inner message elsewhere");
  if (std::memcmp(region.data() + kGcmBlockSize, inner.data(), n) != 0) fail("gcm round trip changed the message");

  opened_inner ignored{};
  if (open_gcm_envelope(bad_outer, bad, kKey, ignored) == envelope_error::none) fail("gcm opened a flipped bit");
}

void round_trip_srp(const std::vector<std::uint8_t>& inner, std::uint32_t seq, std::size_t flip) {
  const std::size_t n = inner.size();
  std::vector<std::uint8_t> region(kSrpBlockSize + n, 0xEE);
  std::memcpy(region.data() + kSrpBlockSize, inner.data(), n);
  if (!seal_srp_envelope(region, seq, kKey, kIv)) fail("srp seal failed");

  // The digest text's zero tail (block bytes 49-143) is the one part of the
  // envelope that the digest does not cover.
  std::vector<std::uint8_t> bad = region;
  std::size_t bit = flip % (bad.size() * 8);
  // A flip in that tail moves to byte 4, inside the sequence number: byte 100, bit 3 becomes bit
  // 35, which is byte 4, bit 3.
  if (bit / 8 >= 49 && bit / 8 < 144) bit = 4 * 8 + (bit % 8);
  bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));

  opened_inner got{};
  if (open_srp_envelope(region, kKey, kIv, got) != envelope_error::none) fail("srp open failed");
  if (got.offset != kSrpBlockSize || got.length != n) fail("srp open found the inner message elsewhere");
  if (std::memcmp(region.data() + kSrpBlockSize, inner.data(), n) != 0) fail("srp round trip changed the message");
  // Checked after the open, so this also shows that opening leaves these two fields intact.
  if (load_le32(region.data()) != kSrpBlockSize || load_le32(region.data() + 4) != seq) fail("srp block fields");

  opened_inner ignored{};
  if (open_srp_envelope(bad, kKey, kIv, ignored) == envelope_error::none) fail("srp opened a flipped bit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  open_srp(data, size);
  open_gcm(data, size);

  const std::vector<std::uint8_t> inner = inner_message(data, size);
  const std::uint32_t seq = size >= kMsgHeadSize ? load_le32(data + 12) : 1;
  // Mixing in the length lets inputs with the same first four bytes flip different bits. Under 4
  // bytes the size itself is the bit index, so 3 bytes flip bit 3 of the first byte.
  const std::size_t flip = size >= 4 ? load_le32(data) ^ static_cast<std::uint32_t>(size * 2654435761u) : size;
  round_trip_gcm(inner, seq, flip);
  round_trip_srp(inner, seq, flip);
  return 0;
}
