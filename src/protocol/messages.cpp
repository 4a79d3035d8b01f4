// Heads, login request, debug message, media packs and frame heads.
#include <algorithm>
#include <cstring>

#include "protocol/protocol.h"

namespace kavro {

// Converts heads, login requests, debug messages and media packs between structures and fixed
// little-endian byte layouts. Readers check that the whole head is there and return nullopt if
// not; writers take a bare pointer and rely on the caller for enough room. A reader and its writer
// use the same offsets, so a layout change has to be made in both. Field values are passed on as
// they are, except in parse_pack, which also checks the sizes against the bytes received.
std::atomic<std::uint32_t> gMsgSeq{0};

// The magic is copied but not compared, so a result means only that enough bytes were present.
std::optional<MediaFrameHead> read_frame_head(std::span<const std::uint8_t> in) {
  if (in.size() < kFrameHeadSize) return std::nullopt;
  const std::uint8_t* p = in.data();
  MediaFrameHead h;
  std::memcpy(h.Magic.data(), p, 4);
  h.FrameType = p[4];
  h.Codec = p[5];
  h.Extra = p[6];
  h.Flags = p[7];
  h.FrameNo = load_le32(p + 8);
  h.Length = load_le32(p + 12);
  h.TimeUs = load_le64(p + 16);
  h.Value = load_le64(p + 24);
  std::memcpy(h.Format.data(), p + 32, 8);
  return h;
}

void write_frame_head(const MediaFrameHead& h, std::uint8_t* p) {
  std::memcpy(p, h.Magic.data(), 4);
  p[4] = h.FrameType;
  p[5] = h.Codec;
  p[6] = h.Extra;
  p[7] = h.Flags;
  store_le32(p + 8, h.FrameNo);
  store_le32(p + 12, h.Length);
  store_le64(p + 16, h.TimeUs);
  store_le64(p + 24, h.Value);
  std::memcpy(p + 32, h.Format.data(), 8);
}

std::optional<msghead> read_msghead(std::span<const std::uint8_t> in) {
  if (in.size() < kMsgHeadSize) return std::nullopt;
  const std::uint8_t* p = in.data();
  msghead h;
  h.coding = p[0];
  h.reserved = p[1];
  h.ack = load_le16(p + 2);
  h.main = load_le16(p + 4);
  h.sub = load_le16(p + 6);
  h.size = load_le32(p + 8);
  h.seq = load_le32(p + 12);
  return h;
}

void write_msghead(const msghead& h, std::uint8_t* p) {
  p[0] = h.coding;
  p[1] = h.reserved;
  store_le16(p + 2, h.ack);
  store_le16(p + 4, h.main);
  store_le16(p + 6, h.sub);
  store_le32(p + 8, h.size);
  store_le32(p + 12, h.seq);
}

// The first two bytes, coding and reserved, stay unscrambled, so coding can be read before
// decoding. unscramble_message must be given the same two lengths, or its runs will not line up.
void scramble_message(std::uint8_t* msg, std::size_t ext_len, std::size_t payload_len) {
  scramble_encode(msg + 2, kMsgHeadSize - 2 + ext_len);
  scramble_encode(msg + kMsgHeadSize + ext_len, payload_len);
}

void unscramble_message(std::uint8_t* msg, std::size_t ext_len, std::size_t payload_len) {
  scramble_decode(msg + 2, kMsgHeadSize - 2 + ext_len);
  scramble_decode(msg + kMsgHeadSize + ext_len, payload_len);
}

std::uint16_t login_main_for_oem(std::uint32_t oem_type) {
  switch (oem_type) {
    case 1: return 617;
    case 3: return 619;
    case 4: return 622;
    case 6: return 624;
    case 7: return 627;
    case 8: return 629;
    case 11: return 637;
    case 12: return 638;
    case 13: return 641;
    case 14: return 642;
    // Type 2 also lands here; build_login_request marks it with a flag bit instead.
    default: return 31;
  }
}

bool is_login_family(std::uint16_t main) {
  // Must hold every value login_main_for_oem can return, including the default 31.
  static constexpr std::uint16_t kMains[] = {31, 617, 619, 622, 624, 627, 629, 637, 638, 641, 642};
  return std::find(std::begin(kMains), std::end(kMains), main) != std::end(kMains);
}

void write_login_probe_trailer(std::uint8_t* out) {
  std::memset(out, 0, kLoginTrailerSize);
  store_le32(out, static_cast<std::uint32_t>(kLoginTrailerSize));
  std::memcpy(out + 4, "TEDD", 4);
  store_le32(out + 8, 7);
}

std::vector<std::uint8_t> build_login_request(std::uint32_t login_value, std::uint32_t oem_type,
                                              std::uint8_t login_byte, std::string_view user,
                                              std::string_view password, bool with_trailer) {
  std::vector<std::uint8_t> out(kLoginRequestSize + (with_trailer ? kLoginTrailerSize : 0), 0);
  msghead h;
  h.main = login_main_for_oem(oem_type);
  // The size field counts what follows the head, trailer included.
  h.size = static_cast<std::uint32_t>(out.size() - kMsgHeadSize);
  write_msghead(h, out.data());
  // An empty view may carry a null pointer; copy only what is there.
  if (!user.empty()) std::memcpy(out.data() + 16, user.data(), std::min<std::size_t>(user.size(), 35));
  if (!password.empty()) std::memcpy(out.data() + 52, password.data(), std::min<std::size_t>(password.size(), 35));
  store_le32(out.data() + 88, login_value);
  // login_byte takes the top eight bits: oem_type 2 with login_byte 3 gives 0x03000007.
  std::uint32_t flags = 0x5u | (oem_type == 2 ? 0x2u : 0u) | (static_cast<std::uint32_t>(login_byte) << 24);
  store_le32(out.data() + 92, flags);
  if (with_trailer) write_login_probe_trailer(out.data() + kLoginRequestSize);
  return out;
}

// Needs text.size() + 13 bytes at out. The length counts the closing zero: "abc" stores 4 and
// fills 16 bytes.
void write_dbg_msg(std::string_view text, std::uint8_t* out) {
  std::memcpy(out, "QXP2PMSG", 8);
  store_le32(out + 8, static_cast<std::uint32_t>(text.size() + 1));
  if (!text.empty()) std::memcpy(out + 12, text.data(), text.size());
  out[12 + text.size()] = 0;
}

std::optional<packhead> read_packhead(std::span<const std::uint8_t> in) {
  if (in.size() < kPackHeadSize) return std::nullopt;
  const std::uint8_t* p = in.data();
  packhead h;
  h.coding = p[0];
  h.PackType = p[1];
  h.PackNum = load_le16(p + 2);
  h.frame_no = load_le32(p + 4);
  h.PackNo = load_le16(p + 8);
  h.PackSize = load_le16(p + 10);
  return h;
}

void write_packhead(const packhead& h, std::uint8_t* p) {
  p[0] = h.coding;
  p[1] = h.PackType;
  store_le16(p + 2, h.PackNum);
  store_le32(p + 4, h.frame_no);
  store_le16(p + 8, h.PackNo);
  store_le16(p + 10, h.PackSize);
}

std::optional<pack_view> parse_pack(std::span<const std::uint8_t> in) {
  const auto h = read_packhead(in);
  if (!h) return std::nullopt;
  const std::size_t ext = ext_length(h->coding);
  // The size must match exactly, so both truncated packs and packs with extra bytes are refused.
  if (h->PackSize > kMaxPackData || in.size() != kPackHeadSize + ext + h->PackSize) return std::nullopt;
  // The view points into in and copies no data, so the received bytes must outlive it.
  return pack_view{*h, in.subspan(kPackHeadSize + ext, h->PackSize)};
}

}  // namespace kavro
