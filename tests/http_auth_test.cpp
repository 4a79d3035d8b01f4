// Authorization values as a device's 401 asks for them. Expected Digest values
// are whole header values, byte for byte: the RFC 7616 and RFC 2617 examples,
// and for the forms the RFCs give no example of, responses worked out apart
// from this code with coreutils, e.g. for the RFC 2069 form:
//   HA1=$(printf '%s' 'Mufasa:testrealm@host.com:Circle Of Life' | md5sum | cut -d' ' -f1)
//   HA2=$(printf '%s' 'GET:/dir/index.html' | md5sum | cut -d' ' -f1)
//   printf '%s' "$HA1:dcd98b7102dd2f0e8b11d0f600bfb0c093:$HA2" | md5sum
// (the same pipeline gives the RFC 2617 response 6629fae4... when nc, cnonce and
// qop are put between nonce and HA2).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "HttpAPI/http_api.h"

namespace {

// Sets the cnonce for the test's lifetime; every test leaves the random one.
class HttpAuthDigest : public testing::Test {
 protected:
  // The cnonce source is shared by the whole process. Without this reset a fixed value would carry
  // over into later tests, and the one that expects two different random cnonces would fail.
  void TearDown() override { qx::set_cnonce_source_for_test({}); }
  // The string is moved into the lambda, so the source owns it and keeps returning it after this
  // call has ended.
  static void fix_cnonce(std::string cnonce) {
    qx::set_cnonce_source_for_test([cnonce = std::move(cnonce)] { return cnonce; });
  }
};

// Nonce and cnonce go into the hash exactly as written, so changing one character here invalidates
// the expected responses built on them.
const char kRfc7616Nonce[] = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
const char kRfc7616Cnonce[] = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
const char kRfc2617Nonce[] = "dcd98b7102dd2f0e8b11d0f600bfb0c093";

// extra is appended right after the quoted opaque value, so it has to bring its own separator, as
// in ", userhash=true".
std::string rfc7616_challenge(const std::string& algorithm, const std::string& extra = "") {
  return "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=" + algorithm + ", nonce=\"" +
         kRfc7616Nonce + "\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"" + extra;
}

// The argument lands between realm and nonce, so it must be empty or end in a comma and a space,
// as "qop=auth, " does. With no algorithm in it, the answer is computed with MD5 and names no
// algorithm.
std::string rfc2617_challenge(const std::string& qop_and_more) {
  return std::string("Digest realm=\"testrealm@host.com\", ") + qop_and_more + "nonce=\"" + kRfc2617Nonce +
         "\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
}

struct DigestCase {
  const char* why;
  std::string challenge;
  std::string user;
  std::string password;
  std::string cnonce;
  std::string expected;
};

// The rows share the method GET and the path /dir/index.html. Since whole strings are compared,
// they also fix the order of the fields, which values are quoted, and that no space follows a
// comma. A change to the formatting alone breaks them.
TEST_F(HttpAuthDigest, ValueMatchesWorkedExamples) {
  const std::string rfc7616_head = std::string("Digest username=\"Mufasa\",realm=\"http-auth@example.org\",nonce=\"") +
                                   kRfc7616Nonce + "\",uri=\"/dir/index.html\",qop=auth,cnonce=\"" + kRfc7616Cnonce +
                                   "\",nc=00000001,";
  // Stops after uri because the rows without qop continue differently: the plain form goes
  // straight to response, MD5-sess adds cnonce and algorithm first. rfc2617_qop below adds the
  // three fields that belong to qop=auth.
  const std::string rfc2617_head = std::string("Digest username=\"Mufasa\",realm=\"testrealm@host.com\",nonce=\"") +
                                   kRfc2617Nonce + "\",uri=\"/dir/index.html\",";
  const std::string rfc2617_qop = rfc2617_head + "qop=auth,cnonce=\"0a4f113b\",nc=00000001,";
  // Many rows expect the 6629fae4... response of the plain RFC 2617 example: they vary only how
  // the challenge is written, and that must not change the answer. In the -sess rows A1 also
  // covers nonce and cnonce, so the server needs the cnonce even without qop. userhash counts only
  // as lower-case true, while stale is accepted as TRUE. In the escaping row the realm is read as
  // a"b\c, hashed in that form, and escaped again in the header.
  const DigestCase cases[] = {
      {"RFC 7616 3.9.1, MD5", rfc7616_challenge("MD5"), "Mufasa", "Circle of Life", kRfc7616Cnonce,
       rfc7616_head + "algorithm=MD5,response=\"8ca523f5e9506fed4657c9700eebdbec\""},
      {"RFC 7616 3.9.1, SHA-256", rfc7616_challenge("SHA-256"), "Mufasa", "Circle of Life", kRfc7616Cnonce,
       rfc7616_head + "algorithm=SHA-256,response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\""},
      {"RFC 2617 3.5", rfc2617_challenge("qop=\"auth,auth-int\", "), "Mufasa", "Circle Of Life", "0a4f113b",
       rfc2617_qop + "response=\"6629fae49393a05397450978507c4ef1\""},
      {"auth chosen from a list that names it last", rfc2617_challenge("qop=\"auth-int , auth\", "), "Mufasa",
       "Circle Of Life", "0a4f113b", rfc2617_qop + "response=\"6629fae49393a05397450978507c4ef1\""},
      {"unquoted qop", rfc2617_challenge("qop=auth, "), "Mufasa", "Circle Of Life", "0a4f113b",
       rfc2617_qop + "response=\"6629fae49393a05397450978507c4ef1\""},
      {"challenge cannot replace the caller's values",
       rfc2617_challenge("qop=\"auth\", username=\"eve\", pwd=\"x\", uri=\"/other\", method=\"PUT\", "), "Mufasa",
       "Circle Of Life", "0a4f113b", rfc2617_qop + "response=\"6629fae49393a05397450978507c4ef1\""},
      {"scheme word in capitals", "DIGEST realm=\"testrealm@host.com\", qop=auth, nonce=\"" +
                                      std::string(kRfc2617Nonce) + "\"",
       "Mufasa", "Circle Of Life", "0a4f113b", rfc2617_qop + "response=\"6629fae49393a05397450978507c4ef1\""},
      {"Digest after a Basic challenge", "Basic realm=\"testrealm@host.com\", " + rfc2617_challenge("qop=auth, "),
       "Mufasa", "Circle Of Life", "0a4f113b", rfc2617_qop + "response=\"6629fae49393a05397450978507c4ef1\""},
      {"Digest before a Basic challenge", rfc2617_challenge("qop=auth, ") + ", Basic realm=\"testrealm@host.com\"",
       "Mufasa", "Circle Of Life", "0a4f113b", rfc2617_qop + "response=\"6629fae49393a05397450978507c4ef1\""},
      {"no qop: RFC 2069 form without qop, cnonce and nc", rfc2617_challenge(""), "Mufasa", "Circle Of Life",
       "0a4f113b", rfc2617_head + "response=\"670fd8c2df070c60b045671b8b24ff02\""},
      {"MD5-sess", rfc2617_challenge("qop=\"auth\", algorithm=MD5-sess, "), "Mufasa", "Circle Of Life", "0a4f113b",
       rfc2617_qop + "algorithm=MD5-sess,response=\"8e3825c57e897f5a0dec6c2d4e5059d0\""},
      {"MD5-sess without qop still sends the cnonce of A1", rfc2617_challenge("algorithm=MD5-sess, "), "Mufasa",
       "Circle Of Life", "0a4f113b",
       rfc2617_head + "cnonce=\"0a4f113b\",algorithm=MD5-sess,response=\"4726bc10c33fa6cb357eb27807b1cce8\""},
      {"SHA-256-sess", rfc7616_challenge("SHA-256-sess"), "Mufasa", "Circle of Life", kRfc7616Cnonce,
       rfc7616_head +
           "algorithm=SHA-256-sess,response=\"2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7\""},
      {"userhash under SHA-256 hashes the name with SHA-256 and uses it in A1",
       rfc7616_challenge("SHA-256", ", userhash=true"), "Mufasa", "Circle of Life", kRfc7616Cnonce,
       std::string("Digest username=\"a947aad205e80e429958a387394944c6b496301e79f89d35a4cc23b6ee12b5b6\","
                   "userhash=\"true\",realm=\"http-auth@example.org\",nonce=\"") +
           kRfc7616Nonce + "\",uri=\"/dir/index.html\",qop=auth,cnonce=\"" + kRfc7616Cnonce +
           "\",nc=00000001,algorithm=SHA-256,"
           "response=\"13054385d73d8f7c57350248d7ee5be7257ca3562c6aa096469caad11a93a6a2\""},
      {"userhash other than true sends the name", rfc2617_challenge("qop=auth, userhash=\"TRUE\", "), "Mufasa",
       "Circle Of Life", "0a4f113b", rfc2617_qop + "response=\"6629fae49393a05397450978507c4ef1\""},
      {"stale=true answers the new nonce with the nc the challenge gave",
       "Digest realm=\"testrealm@host.com\", stale=TRUE, qop=auth, nc=00000002, "
       "nonce=\"e66b9b6c2a00b9ee7e0f2cbc2a3d0c4a\"",
       "Mufasa", "Circle Of Life", "0a4f113b",
       "Digest username=\"Mufasa\",realm=\"testrealm@host.com\",nonce=\"e66b9b6c2a00b9ee7e0f2cbc2a3d0c4a\","
       "uri=\"/dir/index.html\",qop=auth,cnonce=\"0a4f113b\",nc=00000002,"
       "response=\"6f5b3f94d24cfd27503cc9a6866d3cd5\""},
      {"quotes and backslashes are escaped on the way out, hashed unescaped",
       std::string("Digest realm=\"a\\\"b\\\\c\", qop=auth, nonce=\"") + kRfc2617Nonce + "\"", "Mu\"fa",
       "Circle Of Life", "0a4f113b",
       std::string("Digest username=\"Mu\\\"fa\",realm=\"a\\\"b\\\\c\",nonce=\"") + kRfc2617Nonce +
           "\",uri=\"/dir/index.html\",qop=auth,cnonce=\"0a4f113b\",nc=00000001,"
           "response=\"1c10522e6bd8dc30b7558a4b306a98e6\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Has to come before make_auth_value, which takes its cnonce from the source during the call.
    fix_cnonce(c.cnonce);
    // A marker, so that the comparison also shows the old content being replaced and not appended
    // to.
    std::string out = "untouched";
    ASSERT_TRUE(qx::make_auth_value(c.user, c.password, c.challenge, "GET", "192.0.2.7", "/dir/index.html", out));
    EXPECT_EQ(out, c.expected);
  }
}

// stale=false means the nonce was fine and the credentials were rejected, so answering again with
// the same ones is pointless. digest_auth reports this as 2, apart from the 0 for a malformed
// challenge; make_auth_value turns it into false. Neither touches out.
TEST_F(HttpAuthDigest, StaleFalseRefusesWithoutValue) {
  const std::string challenge = rfc2617_challenge("qop=auth, stale=\"false\", ");
  qx::auth_params params;
  std::string out = "untouched";
  EXPECT_EQ(qx::digest_auth(challenge, "Mufasa", "pw", "h", "/", "GET", out, params), 2);
  EXPECT_EQ(out, "untouched");
  EXPECT_FALSE(qx::make_auth_value("Mufasa", "pw", challenge, "GET", "h", "/", out));
  EXPECT_EQ(out, "untouched");
}

// The number at the end of the printed text tells the two failures apart: 386 when no Digest
// scheme is found, 402 when one is found but its parameter list does not parse. The text goes to
// stdout and is compared exactly, line feed included.
TEST_F(HttpAuthDigest, MalformedChallengePrintsItsCode) {
  struct Case {
    const char* why;
    const char* challenge;
    const char* printed;
  };
  // These go to digest_auth directly because make_auth_value answers a challenge without a Digest
  // scheme with Basic, so the 386 rows would not get there. In the last row the hex escape ends at
  // 7f because y is not a hex digit.
  const Case cases[] = {
      {"no Digest scheme", "Basic realm=\"x\"", "illegal param!!!!!!!!!!!!!!!!!!!!!386\n"},
      {"digest only inside a realm", "Basic realm=\"Digest x\"", "illegal param!!!!!!!!!!!!!!!!!!!!!386\n"},
      {"closing quote missing", "Digest realm=\"x\", nonce=\"abc", "illegal param!!!!!!!!!!!!!!!!!!!!!402\n"},
      {"control byte in a value", "Digest realm=\"x\x7fy\", nonce=\"n\"", "illegal param!!!!!!!!!!!!!!!!!!!!!402\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    qx::auth_params params;
    std::string out = "untouched";
    // gtest allows one stdout capture at a time, so each must be collected before the next begins.
    // Only the call under test runs in between.
    testing::internal::CaptureStdout();
    const int result = qx::digest_auth(c.challenge, "u", "p", "h", "/", "GET", out, params);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "untouched");
  }
  std::string out;
  testing::internal::CaptureStdout();
  // The scheme is recognized although its parameters are broken, so the result is false and not a
  // Basic value that would send the password.
  EXPECT_FALSE(qx::make_auth_value("u", "p", "Digest realm=\"x", "GET", "h", "/", out));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "illegal param!!!!!!!!!!!!!!!!!!!!!402\n");
}

// auth-int also hashes the request body, which make_auth_value is not given. An offer of only
// auth-int is refused silently: no fall back to the form without qop, nothing printed, out left
// alone.
TEST_F(HttpAuthDigest, QopWithoutAuthCannotBeAnswered) {
  std::string out = "untouched";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(qx::make_auth_value("u", "p", rfc2617_challenge("qop=\"auth-int\", "), "GET", "h", "/", out));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(out, "untouched");
}

// Reads one parameter from a finished header value, or an empty string if it is missing. The space
// or comma required before the name keeps "nonce" from matching inside "cnonce". The opening quote
// is optional, so both cnonce="..." and nc=00000001 work. The name goes into the pattern unescaped
// and must hold no regex characters.
std::string param_of(const std::string& value, const std::string& name) {
  std::smatch m;
  const std::regex re("[ ,]" + name + "=\"?([^\",]*)");
  return std::regex_search(value, m, re) ? m[1].str() : std::string();
}

TEST_F(HttpAuthDigest, EveryValueHasAFreshRandomCnonce) {
  const std::string challenge = rfc2617_challenge("qop=auth, ");
  std::string first;
  std::string second;
  ASSERT_TRUE(qx::make_auth_value("u", "p", challenge, "GET", "h", "/", first));
  ASSERT_TRUE(qx::make_auth_value("u", "p", challenge, "GET", "h", "/", second));
  // The form of a version 4 UUID: the third group starts with 4, the fourth with 8, 9, a or b. A
  // missing cnonce would come back empty and fail the match.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(param_of(first, "cnonce"), uuid_v4)) << first;
  EXPECT_TRUE(std::regex_match(param_of(second, "cnonce"), uuid_v4)) << second;
  EXPECT_NE(param_of(first, "cnonce"), param_of(second, "cnonce"));
  // All other inputs are equal, so the responses can differ only through the cnonce.
  EXPECT_NE(param_of(first, "response"), param_of(second, "response"));
  EXPECT_EQ(param_of(first, "nc"), "00000001");
  // Still 1 for the second value: no count is kept from call to call, even for the same nonce.
  EXPECT_EQ(param_of(second, "nc"), "00000001");
}

// Digest is chosen only where the word stands as a scheme, in any case and at any place in the
// list. It does not count inside a quoted string, even after an escaped quote, nor as a parameter
// name before an equals sign, nor as the start of a longer word. Everything else, an empty
// challenge included, gets Basic.
TEST(HttpAuthScheme, DigestOnlyWhenOfferedAsScheme) {
  struct Case {
    const char* challenge;
    const char* prefix;
  };
  const Case cases[] = {
      {"", "Basic "},
      {"Basic realm=\"x\"", "Basic "},
      {"Basic realm=\"digest\"", "Basic "},
      {"Basic realm=\"a, Digest realm=b\"", "Basic "},
      {"Basic realm=\"a\\\", Digest realm=b\"", "Basic "},
      {"Basic digest=\"1\"", "Basic "},
      {"Basic realm=\"x\", digest = \"1\"", "Basic "},
      {"Digestive realm=\"x\"", "Basic "},
      {"Digest realm=\"x\", nonce=\"n\"", "Digest "},
      {"digest realm=\"x\", nonce=\"n\"", "Digest "},
      {"  DiGeSt\trealm=\"x\"", "Digest "},
      {"Digest", "Digest "},
      {"Negotiate, Digest realm=\"x\"", "Digest "},
      {"Bearer abc==, Digest realm=\"x\"", "Digest "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    std::string out;
    ASSERT_TRUE(qx::make_auth_value("u", "p", c.challenge, "GET", "h", "/", out));
    // substr cuts at the end of a shorter string, so a short value fails the comparison instead of
    // throwing.
    EXPECT_EQ(out.substr(0, std::strlen(c.prefix)), c.prefix);
  }
}

TEST(HttpAuthBasic, CredentialsAreBase64OfUserColonPassword) {
  std::string out;
  ASSERT_TRUE(qx::make_auth_value("Aladdin", "open sesame", "Basic realm=\"WallyWorld\"", "GET", "h", "/", out));
  EXPECT_EQ(out, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // The name looks like a format placeholder and the password holds a colon; both must pass
  // through unchanged. The expected text decodes to %1%:a:b, which a server splits at the first
  // colon.
  ASSERT_TRUE(qx::make_auth_value("%1%", "a:b", "", "GET", "h", "/", out));
  EXPECT_EQ(out, "Basic JTElOmE6Yg==");
}

TEST(HttpAuthHash, KnownDigests) {
  struct Case {
    std::string text;
    const char* md5;
    const char* sha256;
  };
  // The last text is built with an explicit length of 3, because from the bare literal the string
  // would end at the zero byte and hold just "a". It shows that the hashes go by length and not by
  // terminator.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b",
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(qx::md5_hex(c.text), c.md5);
    EXPECT_EQ(qx::sha256_hex(c.text), c.sha256);
  }
}

TEST(HttpAuthHash, Base64IsStandardWithoutLineBreaks) {
  // RFC 4648 section 10.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, expected] : vectors) {
    SCOPED_TRACE(in);
    EXPECT_EQ(qx::base64_encode(reinterpret_cast<const unsigned char*>(in), std::strlen(in)), expected);
  }
  // 99 of the 100 bytes form 33 groups of three, giving 132 slashes; the last byte becomes "/w==".
  // At 136 characters the result is longer than the 64 or 76 at which PEM and MIME encoders break
  // lines.
  const std::vector<unsigned char> ones(100, 0xFF);
  const std::string long_text = qx::base64_encode(ones.data(), ones.size());
  EXPECT_EQ(long_text, std::string(132, '/') + "/w==");
  // Null is allowed together with length 0.
  EXPECT_EQ(qx::base64_encode(nullptr, 0), "");
}

struct ParseCase {
  const char* why;
  std::string text;
  bool ok;
  std::vector<std::pair<std::string, std::string>> params;  // all of the map when ok
};

TEST(HttpAuthParams, ParsesAuthParamLists) {
  // An unquoted value runs to the next comma, so "MD5 sess " keeps its trailing space, while
  // blanks around the equals sign are skipped. In quotes a backslash makes the next character
  // literal: x\\y\z is read as x\yz. A semicolon after a quoted value ends the list successfully,
  // but inside an unquoted one it is an error. A repeated name keeps its first value. Tab is
  // accepted in quotes; line feed, 0x7F and bytes above ASCII are not.
  const ParseCase cases[] = {
      {"empty", "", true, {}},
      {"blanks only", " \t ", true, {}},
      {"quoted with escaped quote", R"( realm="a\"b", nonce="n")", true, {{"nonce", "n"}, {"realm", "a\"b"}}},
      {"escaped backslash and letter", R"(a="x\\y\z")", true, {{"a", "x\\yz"}}},
      {"tab inside quotes", "a=\"x\ty\"", true, {{"a", "x\ty"}}},
      {"unquoted keeps inner and trailing spaces", "algorithm=MD5 sess ,b=1", true,
       {{"algorithm", "MD5 sess "}, {"b", "1"}}},
      {"blanks around equals", "a \t= \"x\" , b =y", true, {{"a", "x"}, {"b", "y"}}},
      {"empty value before a comma", "a=,b=\"x\"", true, {{"a", ""}, {"b", "x"}}},
      {"empty value at the end", "a=", true, {{"a", ""}}},
      {"empty quoted value", "a=\"\"", true, {{"a", ""}}},
      {"trailing comma", "a=\"1\",", true, {{"a", "1"}}},
      {"trailing comma and blanks", "a=\"1\", ", true, {{"a", "1"}}},
      {"semicolon ends the list", "a=\"1\" ; b=\"2\"", true, {{"a", "1"}}},
      {"first of a repeated name stays", "a=1,a=2", true, {{"a", "1"}}},
      {"semicolon inside an unquoted value", "a=1;", false, {}},
      {"slash inside an unquoted value", "uri=/x", false, {}},
      {"slash in a name", "re/alm=\"x\"", false, {}},
      {"quote in a name", "re\"alm=x", false, {}},
      {"at sign in a name", "a@b=1", false, {}},
      {"empty name", "=x", false, {}},
      {"name at the end", "a=1, realm", false, {}},
      {"two words before equals", "a b=1", false, {}},
      {"text after a quoted value", "a=\"x\"y", false, {}},
      {"closing quote missing", "a=\"abc", false, {}},
      {"closing quote escaped away", "a=\"abc\\\"", false, {}},
      {"backslash at the end", "a=\"abc\\", false, {}},
      {"0x7F in a quoted value", "a=\"x\x7f\"", false, {}},
      {"0x7F escaped in a quoted value", "a=\"\\\x7f\"", false, {}},
      {"0x7F in an unquoted value", "a=x\x7f", false, {}},
      {"0x7F in a name", "a\x7f=1", false, {}},
      {"byte above ASCII in a quoted value", "a=\"\xc3\xa4\"", false, {}},
      {"line feed in a quoted value", "a=\"x\ny\"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A heap block of exactly the text's length, so a read past it shows up
    // under AddressSanitizer.
    const auto block = std::make_unique<char[]>(c.text.size());
    // The copy has no terminating zero, so the parser has to stop by the view's length. For the
    // empty text the block has zero bytes and none may be read.
    std::memcpy(block.get(), c.text.data(), c.text.size());
    qx::auth_params params;
    EXPECT_EQ(qx::parse_auth_params(std::string_view(block.get(), c.text.size()), params), c.ok);
    // After a failure the content of params is left open; callers of the parser should not rely on
    // it.
    if (c.ok) {
      // Compares the whole map, so a surplus entry fails as well as a missing one.
      EXPECT_EQ(params, qx::auth_params(c.params.begin(), c.params.end()));
    }
  }
}

}  // namespace
