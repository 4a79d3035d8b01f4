// The SRP-6 client against a vector computed independently with plain integer
// arithmetic (tests/data/srp_golden.py).
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "protocol/protocol.h"

using namespace kavro;

namespace {

// Reads "name=value" lines into a map and skips lines without "=". A file that cannot be opened
// gives an empty map, and operator[] then yields empty strings, so callers have to check one value
// first.
std::map<std::string, std::string> golden() {
  std::map<std::string, std::string> v;
  std::ifstream in(std::string(KAVRO_SOURCE_DIR) + "/tests/data/srp_golden.txt");
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    // The split is at the first "=", so a value may contain further ones.
    if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return v;
}

// Writes two upper-case digits per byte, high half first: 0xAB becomes "AB". The vector's text has
// to be in the same case to compare equal.
std::string hex_of(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// BN_hex2bn allocates the number because b starts out null. The caller owns the result and must
// release it with BN_free.
BIGNUM* bn(const std::string& hex) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex.c_str());
  return b;
}

}  // namespace

TEST(Srp6Client, MatchesTheIndependentVector) {
  auto v = golden();
  ASSERT_FALSE(v["M1"].empty()) << "tests/data/srp_golden.txt missing";
  EXPECT_EQ(srp6_identity("admin"), v["I"]);
  qx_srp6_client c;
  BIGNUM* a = bn(v["a"]);
  // A fixed private value replaces the random one, which makes A, M1, M2 and S repeatable. The
  // test frees its number before compute(), so the client must not use that pointer after this
  // call.
  ASSERT_TRUE(c.start_with_a(v["I"], v["P"], "1024", a));
  BN_free(a);
  EXPECT_EQ(c.A_text(), v["A"]);
  std::string M1;
  ASSERT_TRUE(c.compute(v["B"], v["s"], M1));
  EXPECT_EQ(M1, v["M1"]);
  EXPECT_EQ(c.M2_text(), v["M2"]);
  EXPECT_EQ(bn_hex(c.premaster()), v["S"]);

  // Two wrong proofs come before the right one. They must neither release the key nor stop the
  // correct M2 from being accepted afterwards.
  std::string lower = v["M2"];
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
  EXPECT_FALSE(c.verify(lower.c_str(), lower.size())) << "the device must write M2 in upper case";
  EXPECT_FALSE(c.verify(v["M2"].c_str(), v["M2"].size() - 1));
  EXPECT_EQ(c.key()[0], 0) << "no key before a verified proof";
  ASSERT_TRUE(c.verify(v["M2"].c_str(), v["M2"].size()));
  // The expected text has two digits per byte, so half its length is the number of bytes to
  // compare.
  EXPECT_EQ(hex_of(c.key(), v["key"].size() / 2), v["key"]);
  EXPECT_EQ(hex_of(c.iv(), v["iv"].size() / 2), v["iv"]);
}

TEST(Srp6Client, RefusesUnusableDeviceValues) {
  auto v = golden();
  qx_srp6_client c;
  ASSERT_TRUE(c.start(v["I"], v["P"], "1024"));
  // An even number of digits means that A is written as whole bytes.
  EXPECT_EQ(c.A_text().size() % 2, 0u);
  std::string M1;
  // The refused values all go to one started client, and the valid pair at the end shows that no
  // refusal leaves it unusable.
  EXPECT_FALSE(c.compute(v["B"], "", M1)) << "empty salt";
  EXPECT_FALSE(c.compute("", v["s"], M1)) << "empty B";
  EXPECT_FALSE(c.compute("0", v["s"], M1)) << "B = 0";
  EXPECT_FALSE(c.compute(v["N"], v["s"], M1)) << "B = N is 0 modulo N";
  // Two more hex digits multiply the number by 256, so it is still a multiple of N and as useless
  // as zero.
  EXPECT_FALSE(c.compute(v["N"] + "00", v["s"], M1)) << "B = N * 256";
  EXPECT_FALSE(c.compute("FF" + v["N"].substr(2), v["s"], M1)) << "B above N";
  EXPECT_FALSE(c.compute(v["B"] + "XY", v["s"], M1)) << "not hex";
  EXPECT_FALSE(c.verify("00", 2)) << "nothing computed";
  EXPECT_TRUE(c.compute(v["B"], v["s"], M1));
  EXPECT_FALSE(qx_srp6_client().start("", "pw", "1024")) << "no identity";
  EXPECT_TRUE(qx_srp6_client().start("id", "", "1024")) << "an empty password is a password";
}

TEST(Srp6Client, KeyAndIvFromThePremasterText) {
  std::uint8_t key[4] = {}, iv[4] = {};
  hex_decode("1A2B3C", 6, key);
  hex_decode("C3B2A1", 6, iv);
  EXPECT_EQ(hex_of(key, 3), "1A2B3C");
  EXPECT_EQ(hex_of(iv, 3), "C3B2A1");
  // The 7s show whether anything was written: a refused text must leave the buffer as it was.
  std::uint8_t untouched[2] = {7, 7};
  hex_decode("ABC", 3, untouched);
  EXPECT_EQ(untouched[0], 7) << "odd length";
  hex_decode("ab", 2, untouched);
  EXPECT_EQ(untouched[0], 0xAB) << "lower case reads the same";
  // The identity is 64 characters long whatever the input, shown here with 0 and with 1000
  // characters.
  EXPECT_EQ(srp6_identity("").size(), 64u);
  EXPECT_EQ(srp6_identity(std::string(1000, 'x')).size(), 64u);
}
