/*
 * Carries out the client half of an SRP-6 login on top of OpenSSL and turns the shared secret S
 * into a session key and IV. A start picks the private number a and derives A; compute takes the
 * peer's B and salt, works out S and both proofs, and hands back M1 while keeping the expected M2;
 * verify compares the peer's M2 and only on a match fills the key and IV. Each stage needs members
 * set by the one before, so that order is required. clear wipes the state and allows a new start.
 */
#include "protocol/srp6/srp6.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace kavro {
namespace {

struct bn_clear_free {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_clear_free>;

constexpr char kHexDigits[] = "0123456789ABCDEF";

void free_clear(BIGNUM*& b) {
  BN_clear_free(b);
  b = nullptr;
}

// v as big-endian bytes left-filled to len; false when it does not fit.
bool pad(const BIGNUM* v, int len, std::uint8_t* out) { return BN_bn2binpad(v, out, len) == len; }

// A hex text read whole into a number; null when empty or not all hex.
BIGNUM* read_hex(const std::string& text) {
  if (text.empty() || text.size() > 2048) return nullptr;
  BIGNUM* n = nullptr;
  const int used = BN_hex2bn(&n, text.c_str());
  // BN_hex2bn stops at the first character that is no hex digit and returns how many it used:
  // "12G4" gives 2 against a size of 4, so the half-read number is freed and refused.
  if (used != static_cast<int>(text.size())) {
    BN_clear_free(n);
    return nullptr;
  }
  return n;
}

void wipe(std::string& s) {
  // clear() alone only resets the length and leaves the characters in memory.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

std::string srp6_identity(std::string_view user) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(user.data()), user.size(), d);
  std::string out(2 * SHA256_DIGEST_LENGTH, '0');
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHexDigits[d[i] >> 4];
    out[2 * i + 1] = kHexDigits[d[i] & 15];
  }
  return out;
}

std::string bn_hex(const BIGNUM* n) {
  char* t = BN_bn2hex(n);
  if (t == nullptr) return {};
  std::string out(t);
  OPENSSL_free(t);
  return out;
}

void hex_decode(const char* text, std::size_t length, std::uint8_t* out) {
  if (text == nullptr || out == nullptr || length % 2 != 0 || length < 2 || length > 2048) return;
  auto digit = [](char c) -> std::uint8_t {
    if (c <= '9') return static_cast<std::uint8_t>(c - '0');
    return static_cast<std::uint8_t>((c | 0x20) - 'a' + 10);
  };
  for (std::size_t i = 0; i < length / 2; ++i)
    out[i] = static_cast<std::uint8_t>((digit(text[2 * i]) << 4) | (digit(text[2 * i + 1]) & 15));
}

BIGNUM* srp6_calc_m1(const BIGNUM* N, const BIGNUM* g, const std::string& I, const BIGNUM* s, const BIGNUM* A,
                     const BIGNUM* B, const BIGNUM* S) {
  if (!N || !g || !s || !A || !B || !S) return nullptr;
  // Being below N is what guarantees that each value fits the L bytes pad() fills.
  for (const BIGNUM* v : {s, A, B, S})
    if (BN_ucmp(v, N) >= 0) return nullptr;
  const int L = BN_num_bytes(N);
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(L));

  unsigned char hN[SHA_DIGEST_LENGTH], hg[SHA_DIGEST_LENGTH], hI[SHA_DIGEST_LENGTH];
  if (!pad(N, L, buf.data())) return nullptr;
  SHA1(buf.data(), buf.size(), hN);
  // Unlike N, g is hashed at its shortest length, so g = 2 goes in as the single byte 02. Padding
  // it would give a different M1.
  std::vector<std::uint8_t> gbytes(static_cast<std::size_t>(BN_num_bytes(g)));
  BN_bn2bin(g, gbytes.data());
  SHA1(gbytes.data(), gbytes.size(), hg);
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) hN[i] ^= hg[i];
  SHA1(reinterpret_cast<const unsigned char*>(I.data()), I.size(), hI);

  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, hN, sizeof hN);
  SHA1_Update(&ctx, hI, sizeof hI);
  for (const BIGNUM* v : {s, A, B, S}) {
    if (!pad(v, L, buf.data())) return nullptr;
    SHA1_Update(&ctx, buf.data(), buf.size());
  }
  unsigned char m1[SHA_DIGEST_LENGTH];
  SHA1_Final(m1, &ctx);
  OPENSSL_cleanse(buf.data(), buf.size());
  // Turning the digest into a number drops its leading zero bytes: a digest starting with one 00
  // byte later prints as 38 hex digits, not 40.
  return BN_bin2bn(m1, sizeof m1, nullptr);
}

BIGNUM* srp6_calc_m2(const BIGNUM* N, const BIGNUM* A, const BIGNUM* M1, const BIGNUM* S) {
  if (!N || !A || !M1 || !S) return nullptr;
  for (const BIGNUM* v : {A, M1, S})
    if (BN_ucmp(v, N) >= 0) return nullptr;
  const int L = BN_num_bytes(N);
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(L));
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  // M1 is padded like the rest: with a 128-byte N its 20 digest bytes follow 108 zero bytes.
  for (const BIGNUM* v : {A, M1, S}) {
    if (!pad(v, L, buf.data())) return nullptr;
    SHA1_Update(&ctx, buf.data(), buf.size());
  }
  unsigned char m2[SHA_DIGEST_LENGTH];
  SHA1_Final(m2, &ctx);
  OPENSSL_cleanse(buf.data(), buf.size());
  return BN_bin2bn(m2, sizeof m2, nullptr);
}

bool qx_srp6_client::start(const std::string& identity, const std::string& password, const char* group_id) {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bn_ptr a(BN_bin2bn(bytes, sizeof bytes, nullptr));
  OPENSSL_cleanse(bytes, sizeof bytes);
  if (!a) return false;
  return start_with_a(identity, password, group_id, a.get());
}

bool qx_srp6_client::start_with_a(const std::string& identity, const std::string& password, const char* group_id,
                                  const BIGNUM* fixed_a) {
  if (identity.empty() || group_id == nullptr || fixed_a == nullptr) return false;
  // The group belongs to OpenSSL's built-in table, so clear() only forgets the pointer.
  group_ = SRP_get_default_gN(group_id);
  if (group_ == nullptr) return false;
  I_ = identity;
  wipe(P_);
  P_ = password;
  free_clear(a_);
  free_clear(A_);
  A_text_.clear();
  // No key of an earlier login survives a new start; verify() has to fill both again.
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(iv_, sizeof iv_);
  a_ = BN_dup(fixed_a);
  if (a_ == nullptr) return false;
  A_ = SRP_Calc_A(a_, group_->N, group_->g);
  if (A_ == nullptr) return false;
  A_text_ = bn_hex(A_);
  return !A_text_.empty();
}

bool qx_srp6_client::compute(const std::string& B_text, const std::string& salt_text, std::string& M1_text) {
  if (group_ == nullptr || a_ == nullptr || A_ == nullptr || B_text.empty() || salt_text.empty()) return false;
  // Dropped before any later step can fail, so that verify() refuses after a failed calculation.
  free_clear(S_);
  wipe(M1_text_);
  wipe(M2_text_);
  bn_ptr B(read_hex(B_text));
  bn_ptr s(read_hex(salt_text));
  if (!B || !s) return false;
  // A device value B that is 0 modulo N would force the shared secret to a
  // value anyone can compute.
  if (SRP_Verify_B_mod_N(B.get(), group_->N) != 1) return false;
  bn_ptr u(SRP_Calc_u(A_, B.get(), group_->N));
  if (!u) return false;
  bn_ptr x(SRP_Calc_x(s.get(), I_.c_str(), P_.c_str()));
  if (!x) return false;
  S_ = SRP_Calc_client_key(group_->N, B.get(), group_->g, x.get(), a_, u.get());
  if (S_ == nullptr) return false;
  bn_ptr m1(srp6_calc_m1(group_->N, group_->g, I_, s.get(), A_, B.get(), S_));
  if (!m1) return false;
  bn_ptr m2(srp6_calc_m2(group_->N, A_, m1.get(), S_));
  if (!m2) return false;
  M1_text_ = bn_hex(m1.get());
  M2_text_ = bn_hex(m2.get());
  M1_text = M1_text_;
  return !M1_text_.empty() && !M2_text_.empty();
}

bool qx_srp6_client::verify(const char* M2_text, std::size_t length) {
  // The length test comes first so that the comparison never reads past the expected text.
  // CRYPTO_memcmp takes the same time wherever the texts differ; the match is on text, so
  // lower-case hex fails.
  if (M2_text == nullptr || S_ == nullptr || M2_text_.empty() || length != M2_text_.size() ||
      CRYPTO_memcmp(M2_text, M2_text_.data(), length) != 0)
    return false;
  std::string t = bn_hex(S_);
  hex_decode(t.data(), t.size(), key_);
  // The IV is the same secret with its hex digits, not its bytes, reversed: S = 12AB gives the key
  // bytes 12 AB and the IV bytes BA 21. Bytes beyond the length of S stay zero from
  // start_with_a().
  std::reverse(t.begin(), t.end());
  hex_decode(t.data(), t.size(), iv_);
  wipe(t);
  return true;
}

void qx_srp6_client::adopt_session(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* iv,
                                   std::size_t iv_len, std::uint32_t mode) {
  // Cleared first so that a short key or IV is followed by zeros; longer ones are cut at 1024
  // bytes. The pointers must therefore not point into this object's own buffers.
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(iv_, sizeof iv_);
  if (key) std::memcpy(key_, key, std::min(key_len, sizeof key_));
  if (iv) std::memcpy(iv_, iv, std::min(iv_len, sizeof iv_));
  key_mode = mode;
}

void qx_srp6_client::clear() {
  free_clear(a_);
  free_clear(A_);
  free_clear(S_);
  A_text_.clear();
  wipe(M1_text_);
  wipe(M2_text_);
  I_.clear();
  wipe(P_);
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(iv_, sizeof iv_);
  key_mode = 0;
  group_ = nullptr;
}

}  // namespace kavro
