// Wire codecs of the test device: little-endian fields, message heads, the two
// envelopes and the ciphers under them. Pure functions: bytes in, bytes out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace testdevice::wire {

using bytes = std::vector<std::uint8_t>;
using cspan = std::span<const std::uint8_t>;

inline std::uint16_t load_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void store_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_le32(bytes& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  store_le32(out.data() + at, v);
}
inline void put(bytes& out, cspan in) { out.insert(out.end(), in.begin(), in.end()); }

inline constexpr std::size_t kHeadSize = 16;
inline constexpr std::size_t kPackHeadSize = 12;
inline constexpr std::size_t kSrpBlockSize = 400;
inline constexpr std::size_t kSrpDigestOffset = 8;
inline constexpr std::size_t kSrpDigestField = 136;
inline constexpr std::size_t kSrpCoveredFrom = 144;
inline constexpr std::size_t kGcmBlockSize = 272;
inline constexpr std::size_t kGcmOverhead = 28;  // 12-byte IV + 16-byte tag after the ciphertext
inline constexpr std::uint32_t kMaxMessage = 0x1000000;
inline constexpr char kGcmTag[8] = {'T', 'E', 'D', 'D', 'V', '1', ' ', ' '};
inline constexpr char kDebugMagic[8] = {'Q', 'X', 'P', '2', 'P', 'M', 'S', 'G'};

struct head {
  std::uint8_t coding = 0;
  std::uint8_t reserved = 0;
  std::uint16_t ack = 0;
  std::uint16_t main = 0;
  std::uint16_t sub = 0;
  std::uint32_t size = 0;
  std::uint32_t seq = 0;

  std::size_t ext_len() const { return coding & 0xFC; }
  bool scrambled() const { return (coding & 0x03) == 2; }
};

head read_head(const std::uint8_t* p);  // 16 bytes
void write_head(std::uint8_t* p, const head& h);

// Upper-case hexadecimal, two digits per byte.
std::string hex_upper(cspan in);
std::array<std::uint8_t, 20> sha1(std::initializer_list<cspan> parts);
std::array<std::uint8_t, 32> sha256(cspan in);

// AES-128-OFB over data in place (encrypt and decrypt are the same).
bool aes128_ofb(const std::uint8_t* key16, const std::uint8_t* iv16, std::span<std::uint8_t> data);
// AES-256-GCM: ciphertext | 12-byte random IV | 16-byte tag.
std::optional<bytes> gcm_seal(const std::uint8_t* key32, cspan plain, std::initializer_list<cspan> aad);
std::optional<bytes> gcm_open(const std::uint8_t* key32, cspan sealed, std::initializer_list<cspan> aad);

// The session keys of a completed secure login.
struct session_keys {
  std::array<std::uint8_t, 1024> key{};
  std::array<std::uint8_t, 1024> iv{};
};

// Digest text of an SRP envelope: SHA-1 over block bytes 0-7, block bytes
// 144..block_len and the inner message.
std::string srp_digest_text(cspan block, cspan inner);

}  // namespace testdevice::wire
