/*
 * Translates between raw bytes and the message head, and wraps OpenSSL for the hashes and ciphers
 * of the test device. Each cipher call makes its own context and frees it on return, so calls
 * share no state and need no order. The cipher functions return false or an empty optional when a
 * step fails, so a caller never receives half-made output from gcm_seal or gcm_open. Those two
 * agree on one layout, and srp_digest_text builds its text from sha1 and hex_upper.
 */
#include "testdevice/wire.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace testdevice::wire {

// Fields are put together byte by byte at fixed offsets, so p needs no alignment and the host's
// byte order does not matter.
head read_head(const std::uint8_t* p) {
  head h;
  h.coding = p[0];
  h.reserved = p[1];
  h.ack = load_le16(p + 2);
  h.main = load_le16(p + 4);
  h.sub = load_le16(p + 6);
  h.size = load_le32(p + 8);
  h.seq = load_le32(p + 12);
  return h;
}

void write_head(std::uint8_t* p, const head& h) {
  p[0] = h.coding;
  p[1] = h.reserved;
  store_le16(p + 2, h.ack);
  store_le16(p + 4, h.main);
  store_le16(p + 6, h.sub);
  store_le32(p + 8, h.size);
  store_le32(p + 12, h.seq);
}

std::string hex_upper(cspan in) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size() * 2);
  for (std::uint8_t b : in) {
    // High digit first: 0x3F gives "3F".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The parts are hashed as one run, so "ab" followed by "c" gives the digest of "abc".
std::array<std::uint8_t, 20> sha1(std::initializer_list<cspan> parts) {
  std::array<std::uint8_t, 20> out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
  for (cspan part : parts) EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

std::array<std::uint8_t, 32> sha256(cspan in) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

namespace {
using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
cipher_ctx new_ctx() { return cipher_ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free); }
}  // namespace

bool aes128_ofb(const std::uint8_t* key16, const std::uint8_t* iv16, std::span<std::uint8_t> data) {
  // No data counts as success, without touching the cipher.
  if (data.empty()) return true;
  auto ctx = new_ctx();
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ofb(), nullptr, key16, iv16) != 1) return false;
  if (EVP_EncryptUpdate(ctx.get(), data.data(), &len, data.data(), static_cast<int>(data.size())) != 1) return false;
  return static_cast<std::size_t>(len) == data.size();
}

std::optional<bytes> gcm_seal(const std::uint8_t* key32, cspan plain, std::initializer_list<cspan> aad) {
  if (plain.empty()) return std::nullopt;
  // Five plain bytes give 33: ciphertext at 0 to 4, the IV at 5 to 16, the tag at 17 to 32.
  bytes out(plain.size() + kGcmOverhead);
  std::uint8_t* iv = out.data() + plain.size();
  if (RAND_bytes(iv, 12) != 1) return std::nullopt;
  auto ctx = new_ctx();
  int len = 0;
  // The cipher is chosen first without key or IV, so that the IV length is set before an IV is
  // loaded.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key32, iv) != 1)
    return std::nullopt;
  // A null output marks the input as authenticated only. The parts run together, so gcm_open must
  // get them in the same order.
  for (cspan a : aad)
    if (!a.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, a.data(), static_cast<int>(a.size())) != 1)
      return std::nullopt;
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      static_cast<std::size_t>(len) != plain.size())
    return std::nullopt;
  // GCM has no padding, so the final step writes nothing over the IV that lies at this position.
  // The tag can be read only after it.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plain.size(), &len) != 1 || len != 0) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size() + 12) != 1)
    return std::nullopt;
  return out;
}

std::optional<bytes> gcm_open(const std::uint8_t* key32, cspan sealed, std::initializer_list<cspan> aad) {
  // A sealed message without ciphertext is refused too, as gcm_seal does not make one.
  if (sealed.size() <= kGcmOverhead) return std::nullopt;
  const std::size_t n = sealed.size() - kGcmOverhead;
  bytes out(n);
  bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(n + 12), sealed.end());
  auto ctx = new_ctx();
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key32, sealed.data() + n) != 1)
    return std::nullopt;
  for (cspan a : aad)
    if (!a.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, a.data(), static_cast<int>(a.size())) != 1)
      return std::nullopt;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
      static_cast<std::size_t>(len) != n)
    return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) return std::nullopt;
  std::uint8_t scratch[16];
  // The tag is checked here. Until this succeeds the bytes in out are unproven, and a mismatch
  // drops them.
  if (EVP_DecryptFinal_ex(ctx.get(), scratch, &len) != 1 || len != 0) return std::nullopt;
  return out;
}

std::string srp_digest_text(cspan block, cspan inner) {
  const cspan head8 = block.subspan(0, 8);
  // Bytes 8 to 143 stay out because they are the digest field itself. A block of 144 bytes or
  // fewer adds nothing here, but it must have at least 8 for the head above.
  const cspan covered = block.size() > kSrpCoveredFrom ? block.subspan(kSrpCoveredFrom) : cspan{};
  const auto d = sha1({head8, covered, inner});
  return hex_upper(d);
}

}  // namespace testdevice::wire
