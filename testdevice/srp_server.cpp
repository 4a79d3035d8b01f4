/*
 * Server half of an SRP exchange, worked out with OpenSSL big numbers. start() turns the client's
 * A, the identity and the password into a salt, a verifier and B, and keeps them in n_. check_m1()
 * needs those same numbers to reach the shared S, and takes the expected M1, the M2 text and the
 * session keys from it. A new start() throws the earlier numbers away, so check_m1() judges the
 * latest start() alone.
 */
#include "testdevice/srp_server.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/srp.h>

#include <algorithm>
#include <cstring>

namespace testdevice::srp {
namespace {

struct bn_free {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using bn = std::unique_ptr<BIGNUM, bn_free>;

constexpr int kGroupBytes = 128;

// BN_bn2hex writes upper-case digits in whole bytes and drops leading zero bytes, so 10 becomes
// "0A". The M1 comparison and the key derivation both rest on that exact text.
std::string to_hex(const BIGNUM* v) {
  char* t = BN_bn2hex(v);
  if (!t) return {};
  std::string out(t);
  OPENSSL_free(t);
  return out;
}

bn from_hex(const std::string& text) {
  if (text.empty()) return nullptr;
  BIGNUM* v = nullptr;
  // BN_hex2bn returns how many characters it took, so text with a tail that is not hex is refused:
  // "12G4" gives 2 against a length of 4.
  if (BN_hex2bn(&v, text.c_str()) != static_cast<int>(text.size())) {
    BN_clear_free(v);
    return nullptr;
  }
  return bn(v);
}

bool padded(const BIGNUM* v, std::uint8_t (&out)[kGroupBytes]) {
  return BN_bn2binpad(v, out, kGroupBytes) == kGroupBytes;
}

// Writes one byte per two digits, at most 1024, and leaves out untouched when the text is odd,
// empty or longer.
void hex_decode(const std::string& text, std::uint8_t* out) {
  if (text.size() % 2 != 0 || text.size() < 2 || text.size() > 2048) return;
  auto digit = [](char c) -> std::uint8_t {
    if (c <= '9') return static_cast<std::uint8_t>(c - '0');
    return static_cast<std::uint8_t>((c | 0x20) - 'a' + 10);
  };
  for (std::size_t i = 0; i < text.size(); i += 2)
    out[i / 2] = static_cast<std::uint8_t>((digit(text[i]) << 4) | digit(text[i + 1]));
}

}  // namespace

std::string identity_for(const std::string& user) {
  const auto d = wire::sha256({reinterpret_cast<const std::uint8_t*>(user.data()), user.size()});
  return wire::hex_upper(d);
}

wire::session_keys derive_keys(const std::string& s_hex) {
  wire::session_keys k;
  hex_decode(s_hex, k.key.data());
  // Reversing characters also swaps the digits within a byte: "1A2B" gives key bytes 1A 2B but IV
  // bytes B2 A1.
  std::string reversed(s_hex.rbegin(), s_hex.rend());
  hex_decode(reversed, k.iv.data());
  return k;
}

// N and g point into OpenSSL's built-in group and are not freed here; the bn members are owned and
// wiped on release.
struct server::numbers {
  const BIGNUM* N = nullptr;
  const BIGNUM* g = nullptr;
  bn A, b, B, v, s;
};

server::server() : n_(std::make_unique<numbers>()) {}
server::~server() = default;

bool server::started() const { return n_->B != nullptr; }

bool server::start(const std::string& a_text, const std::string& identity, const std::string& password) {
  n_ = std::make_unique<numbers>();
  b_text_.clear();
  salt_text_.clear();
  m2_text_.clear();
  keys_ = {};
  SRP_gN* group = SRP_get_default_gN("1024");
  if (!group) return false;
  n_->N = group->N;
  n_->g = group->g;
  n_->A = from_hex(a_text);
  // An A that is a multiple of N would make S zero whatever the password is.
  if (!n_->A || SRP_Verify_A_mod_N(n_->A.get(), n_->N) != 1) return false;
  identity_ = identity;

  // A null salt on entry makes OpenSSL draw a random one.
  BIGNUM* salt = nullptr;
  BIGNUM* verifier = nullptr;
  if (SRP_create_verifier_BN(identity.c_str(), password.c_str(), &salt, &verifier, n_->N, n_->g) != 1) {
    BN_clear_free(salt);
    BN_clear_free(verifier);
    return false;
  }
  n_->s.reset(salt);
  n_->v.reset(verifier);

  std::uint8_t secret[32];
  if (RAND_bytes(secret, sizeof secret) != 1) return false;
  n_->b.reset(BN_bin2bn(secret, sizeof secret, nullptr));
  OPENSSL_cleanse(secret, sizeof secret);
  if (!n_->b) return false;
  n_->B.reset(SRP_Calc_B(n_->b.get(), n_->N, n_->g, n_->v.get()));
  if (!n_->B) return false;
  b_text_ = to_hex(n_->B.get());
  salt_text_ = to_hex(n_->s.get());
  return !b_text_.empty() && !salt_text_.empty();
}

bool server::check_m1(const std::string& m1_text) {
  if (!started()) return false;
  numbers& n = *n_;
  bn u(SRP_Calc_u(n.A.get(), n.B.get(), n.N));
  if (!u) return false;
  bn S(SRP_Calc_server_key(n.A.get(), n.v.get(), u.get(), n.b.get(), n.N));
  if (!S) return false;
  for (const BIGNUM* x : {n.s.get(), n.A.get(), n.B.get(), S.get()})
    if (BN_cmp(x, n.N) >= 0) return false;

  // M1 = H((H(N) xor H(g)) | H(I) | PAD(s) | PAD(A) | PAD(B) | PAD(S)); the
  // salt and S go in padded to the group length, S itself rather than H(S).
  std::uint8_t pn[kGroupBytes], ps[kGroupBytes], pa[kGroupBytes], pb[kGroupBytes], pS[kGroupBytes];
  if (!padded(n.N, pn) || !padded(n.s.get(), ps) || !padded(n.A.get(), pa) || !padded(n.B.get(), pb) ||
      !padded(S.get(), pS))
    return false;
  std::uint8_t g_min[kGroupBytes];
  const int g_len = BN_bn2bin(n.g, g_min);
  auto hn = wire::sha1({wire::cspan(pn, kGroupBytes)});
  const auto hg = wire::sha1({wire::cspan(g_min, static_cast<std::size_t>(g_len))});
  for (std::size_t i = 0; i < hn.size(); ++i) hn[i] ^= hg[i];
  const auto hi = wire::sha1({wire::cspan(reinterpret_cast<const std::uint8_t*>(identity_.data()), identity_.size())});
  const auto m1 = wire::sha1({hn, hi, wire::cspan(ps, kGroupBytes), wire::cspan(pa, kGroupBytes),
                              wire::cspan(pb, kGroupBytes), wire::cspan(pS, kGroupBytes)});
  // Going through a number drops leading zero bytes, so a digest starting 00 3C yields 38 digits,
  // not 40.
  bn m1_num(BN_bin2bn(m1.data(), static_cast<int>(m1.size()), nullptr));
  if (!m1_num) return false;
  const std::string expected = to_hex(m1_num.get());

  // M2 = H(PAD(A) | PAD(M1) | PAD(S)).
  std::uint8_t pm1[kGroupBytes];
  if (!padded(m1_num.get(), pm1)) return false;
  const auto m2 = wire::sha1({wire::cspan(pa, kGroupBytes), wire::cspan(pm1, kGroupBytes), wire::cspan(pS, kGroupBytes)});
  bn m2_num(BN_bin2bn(m2.data(), static_cast<int>(m2.size()), nullptr));
  if (!m2_num) return false;
  m2_text_ = to_hex(m2_num.get());
  keys_ = derive_keys(to_hex(S.get()));
  OPENSSL_cleanse(pS, sizeof pS);
  // to_hex() gives empty text on failure, so an empty M1 must not be allowed to match it.
  return !m1_text.empty() && m1_text == expected;
}

}  // namespace testdevice::srp
