// One side of the SRP-6 secure login and the session key and IV it derives.
#pragma once

#include <openssl/bn.h>
#include <openssl/srp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavro {

// The identity the library's connections log in with: the upper-case hex
// SHA-256 of the user name (always 64 characters).
std::string srp6_identity(std::string_view user);

// Upper-case hex text of a number as BN_bn2hex writes it (no leading zero bytes).
std::string bn_hex(const BIGNUM* n);

// Writes length / 2 bytes; does nothing unless length is even and 2..2048.
void hex_decode(const char* text, std::size_t length, std::uint8_t* out);

// M1 = H((H(N) xor H(g)) | H(I) | PAD(s) | PAD(A) | PAD(B) | PAD(S)) and
// M2 = H(PAD(A) | PAD(M1) | PAD(S)), H = SHA-1, PAD to the byte length of N.
// Null when an input is not below N.
BIGNUM* srp6_calc_m1(const BIGNUM* N, const BIGNUM* g, const std::string& I, const BIGNUM* s, const BIGNUM* A,
                     const BIGNUM* B, const BIGNUM* S);
BIGNUM* srp6_calc_m2(const BIGNUM* N, const BIGNUM* A, const BIGNUM* M1, const BIGNUM* S);

class qx_srp6_client {
 public:
  qx_srp6_client() = default;
  ~qx_srp6_client() { clear(); }
  qx_srp6_client(const qx_srp6_client&) = delete;
  qx_srp6_client& operator=(const qx_srp6_client&) = delete;

  bool start(const std::string& identity, const std::string& password, const char* group_id);
  // Only tests fix a; start() draws it at random.
  bool start_with_a(const std::string& identity, const std::string& password, const char* group_id,
                    const BIGNUM* fixed_a);
  bool compute(const std::string& B_text, const std::string& salt_text, std::string& M1_text);
  bool verify(const char* M2_text, std::size_t length);
  void clear();

  // Takes a session key and IV negotiated elsewhere (tests and fuzzers drive
  // the envelopes this way without a login).
  void adopt_session(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* iv, std::size_t iv_len,
                     std::uint32_t mode);

  const std::string& A_text() const { return A_text_; }
  const std::string& M2_text() const { return M2_text_; }
  std::uint32_t key_mode = 0;
  const std::uint8_t* key() const { return key_; }
  const std::uint8_t* iv() const { return iv_; }
  const BIGNUM* premaster() const { return S_; }

 private:
  SRP_gN* group_ = nullptr;
  std::string I_, P_;
  BIGNUM* a_ = nullptr;
  BIGNUM* A_ = nullptr;
  BIGNUM* S_ = nullptr;
  std::string A_text_, M1_text_, M2_text_;
  std::uint8_t key_[1024] = {};
  std::uint8_t iv_[1024] = {};
};

}  // namespace kavro
