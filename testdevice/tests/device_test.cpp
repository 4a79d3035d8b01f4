// Tests of the test device, through a client written here by hand from the
// wire layouts (it shares no code with the device but the scramble).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/srp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/scramble.h"
#include "testdevice/device.h"
#include "raw_client.h"

namespace {

using namespace testdevice_tests;

// Builds the 16-byte message head. The fields land at fixed offsets that the tests read back:
// coding 0, ack 2, main 4, sub 6, size 8, seq 12. The size counts only what follows the head.
bytes head(std::uint8_t coding, std::uint16_t ack, std::uint16_t main, std::uint16_t sub, std::uint32_t size,
           std::uint32_t seq) {
  bytes h{coding, 0};
  le16(h, ack);
  le16(h, main);
  le16(h, sub);
  le32(h, size);
  le32(h, seq);
  return h;
}

// A length-prefixed string whose length is stored low byte first and counts the closing NUL: "pw"
// becomes 03 00 00 00 'p' 'w' 00.
bytes text_field(const std::string& s) {
  bytes b(4 + s.size() + 1, 0);
  const std::uint32_t n = static_cast<std::uint32_t>(s.size() + 1);
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(s.begin(), s.end(), b.begin() + 4);
  return b;
}

// The 96-byte login request, or 368 bytes with the probe trailer (credentials zeroed).
bytes login_request(const std::string& user, const std::string& password, bool probe, std::uint32_t seq = 0) {
  // The size is 72 bytes of credentials plus two 32-bit values, 80 in all; the probe adds a
  // 272-byte trailer, which makes 352.
  bytes b = head(0, 0, 31, 0, probe ? 352 : 80, seq);
  bytes fields(72, 0);
  if (!probe) {
    // At most 35 characters go into each 36-byte field, so a NUL always ends it.
    std::memcpy(fields.data(), user.data(), std::min<std::size_t>(user.size(), 35));
    std::memcpy(fields.data() + 36, password.data(), std::min<std::size_t>(password.size(), 35));
  }
  append(b, fields);
  le32(b, 0);      // login_value
  le32(b, 0x05);   // bits 0 and 2
  if (probe) {
    // The trailer's first value counts the whole trailer, itself included: 4 + 4 + 4 + 260 = 272.
    le32(b, 272);
    b.insert(b.end(), {'T', 'E', 'D', 'D'});
    le32(b, 7);
    b.resize(b.size() + 260, 0);
  }
  return b;
}

// Head and payload are scrambled as two separate runs, so a receiver can decode the head alone and
// learn the size before the payload arrives. The first two bytes stay clear because the coding bit
// must be readable first. The message must hold at least a full head.
bytes scrambled(bytes msg) {
  msg[0] = static_cast<std::uint8_t>(msg[0] | 2);
  kavro::scramble_encode(msg.data() + 2, 14);
  kavro::scramble_encode(msg.data() + 16, msg.size() - 16);
  return msg;
}

std::string upper_hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

// ---- the secure login as a client does it -------------------------------------

struct bn_del {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using bn = std::unique_ptr<BIGNUM, bn_del>;

bn hex_bn(const std::string& t) {
  BIGNUM* v = nullptr;
  BN_hex2bn(&v, t.c_str());
  return bn(v);
}
std::string bn_hex(const BIGNUM* v) {
  char* t = BN_bn2hex(v);
  std::string s(t);
  OPENSSL_free(t);
  return s;
}
// Left-pads with zeros to the 1024-bit group's length, so that both sides hash the same bytes even
// when a number happens to be short.
bytes pad128(const BIGNUM* v) {
  bytes b(128);
  BN_bn2binpad(v, b.data(), 128);
  return b;
}
bytes sha1_of(const bytes& in) {
  bytes out(20);
  EVP_Digest(in.data(), in.size(), out.data(), nullptr, EVP_sha1(), nullptr);
  return out;
}

// Takes digits in pairs and would drop an odd last one; text from bn_hex() has an even number of
// digits.
bytes hex_bytes(const std::string& t) {
  bytes out;
  for (std::size_t i = 0; i + 1 < t.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(t.substr(i, 2), nullptr, 16)));
  return out;
}

// The client's half of the secure login and of the envelopes that follow it. The calls go in
// order: step1(), step2() with its reply, take_keys(), and only then the enveloped messages, since
// key, iv and mode are unset before that. It borrows the connection, which must outlive it. Mode 4
// seals with AES-256-GCM; any other value takes the AES-128-OFB path with a SHA-1 digest.
struct secure_client {
  client& c;
  std::string user, password;
  SRP_gN* group = SRP_get_default_gN("1024");
  bn a{}, A{}, S{};
  std::string a_text{}, identity{}, m1_text{}, m2_text{};
  bytes key{}, iv{};
  std::uint32_t mode = 0;
  std::uint32_t envelope_seq = 0;

  std::string make_identity() {
    std::uint8_t d[32];
    EVP_Digest(user.data(), user.size(), d, nullptr, EVP_sha256(), nullptr);
    return upper_hex(d, 32);
  }

  // Sends step 1; returns the reply.
  std::optional<bytes> step1() {
    std::uint8_t secret[32];
    RAND_bytes(secret, 32);
    a.reset(BN_bin2bn(secret, 32, nullptr));
    A.reset(SRP_Calc_A(a.get(), group->N, group->g));
    a_text = bn_hex(A.get());
    identity = make_identity();
    bytes payload;
    // The leading value counts the whole payload, itself included: 4 for this value, then 4 + text
    // + NUL for each of two strings, so 14 plus both text lengths.
    le32(payload, static_cast<std::uint32_t>(a_text.size() + identity.size() + 14));
    append(payload, text_field(a_text));
    append(payload, text_field(identity));
    bytes msg = head(0, 0, 10000, 10001, static_cast<std::uint32_t>(payload.size()), 0);
    append(msg, payload);
    if (!c.send(msg)) return std::nullopt;
    return c.message();
  }

  // From the step-1 reply: computes S, M1 and M2 and sends step 2; returns the reply.
  std::optional<bytes> step2(const bytes& reply) {
    // After the head come a total size at 0, the length of B at 4 and its text at 8. The salt's
    // length follows at 8 + b_len, so its text starts at 12 + b_len.
    const bytes p(reply.begin() + 16, reply.end());
    const std::uint32_t b_len = rd32(p, 4);
    const std::string b_text(reinterpret_cast<const char*>(p.data() + 8));
    const std::string s_text(reinterpret_cast<const char*>(p.data() + 12 + b_len));
    // The text is read up to its NUL, so this also proves that the length on the wire counts the
    // NUL.
    EXPECT_EQ(b_text.size() + 1, b_len);
    bn B = hex_bn(b_text), s = hex_bn(s_text);
    bn u(SRP_Calc_u(A.get(), B.get(), group->N));
    // The hashed identity stands where SRP puts the user name; the plain name would give another
    // x, and so another S than the device's.
    bn x(SRP_Calc_x(s.get(), identity.c_str(), password.c_str()));
    S.reset(SRP_Calc_client_key(group->N, B.get(), group->g, x.get(), a.get(), u.get()));

    // M1 = H((H(N) ^ H(g)) | H(I) | PAD(s) | PAD(A) | PAD(B) | PAD(S))
    bytes hn = sha1_of(pad128(group->N));
    // g goes into its hash at its shortest length, unlike N, which is padded to 128 bytes.
    bytes g_min(static_cast<std::size_t>(BN_num_bytes(group->g)));
    BN_bn2bin(group->g, g_min.data());
    const bytes hg = sha1_of(g_min);
    for (std::size_t i = 0; i < 20; ++i) hn[i] ^= hg[i];
    bytes m1_in = hn;
    append(m1_in, sha1_of(bytes(identity.begin(), identity.end())));
    append(m1_in, pad128(s.get()));
    append(m1_in, pad128(A.get()));
    append(m1_in, pad128(B.get()));
    append(m1_in, pad128(S.get()));
    const bytes m1 = sha1_of(m1_in);
    bn m1_num(BN_bin2bn(m1.data(), 20, nullptr));
    // The digest travels as the hex of a number, so leading zero bytes vanish from the text. The
    // device compares text, and must drop them too.
    m1_text = bn_hex(m1_num.get());
    // M2 = H(PAD(A) | PAD(M1) | PAD(S))
    bytes m2_in = pad128(A.get());
    append(m2_in, pad128(m1_num.get()));
    append(m2_in, pad128(S.get()));
    const bytes m2 = sha1_of(m2_in);
    bn m2_num(BN_bin2bn(m2.data(), 20, nullptr));
    m2_text = bn_hex(m2_num.get());

    bytes payload;
    // Again the total with itself: 4 + 4 + text + 1, which is the text length plus 9.
    le32(payload, static_cast<std::uint32_t>(m1_text.size() + 9));
    append(payload, text_field(m1_text));
    bytes msg = head(0, 0, 10000, 10002, static_cast<std::uint32_t>(payload.size()), 0);
    append(msg, payload);
    if (!c.send(msg)) return std::nullopt;
    return c.message();
  }

  // Needs S from step2(). The key is the bytes of S's hex text and the IV those of the same text
  // read backwards. Zero filling to 1024 bytes guarantees that the ciphers, which read 16 or 32
  // bytes from the front, stay inside the buffers even for a short S.
  void take_keys(std::uint32_t m) {
    const std::string t = bn_hex(S.get());
    key = hex_bytes(t);
    iv = hex_bytes(std::string(t.rbegin(), t.rend()));
    key.resize(1024, 0);
    iv.resize(1024, 0);
    mode = m;
  }

  // The result is ciphertext, then a 12-byte nonce, then a 16-byte tag, so it is 28 bytes longer
  // than the input: 19 bytes become 47. Each call draws a new nonce, because GCM must not reuse
  // one under the same key.
  bytes seal(const bytes& plain, const bytes& aad1, const bytes& aad2) {
    bytes out(plain.size() + 28);
    RAND_bytes(out.data() + plain.size(), 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data() + plain.size());
    // A null output buffer feeds data that is authenticated but not encrypted. Head first, block
    // second: open() has to pass them in the same order or the tag will not match.
    EVP_EncryptUpdate(ctx, nullptr, &len, aad1.data(), static_cast<int>(aad1.size()));
    EVP_EncryptUpdate(ctx, nullptr, &len, aad2.data(), static_cast<int>(aad2.size()));
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size() + 12);
    EVP_CIPHER_CTX_free(ctx);
    return out;
  }
  std::optional<bytes> open(const bytes& sealed, const bytes& aad1, const bytes& aad2) {
    // 28 bytes are nonce and tag, so 29 is the smallest input with any ciphertext.
    if (sealed.size() < 29) return std::nullopt;
    const std::size_t n = sealed.size() - 28;
    bytes out(n), tag(sealed.end() - 16, sealed.end());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), sealed.data() + n);
    EVP_DecryptUpdate(ctx, nullptr, &len, aad1.data(), static_cast<int>(aad1.size()));
    EVP_DecryptUpdate(ctx, nullptr, &len, aad2.data(), static_cast<int>(aad2.size()));
    EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    // The tag is checked only here. Until then the decrypted bytes are unproven, so they are
    // returned only after this call succeeds.
    const bool ok = EVP_DecryptFinal_ex(ctx, out.data(), &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return out;
  }
  // OFB XORs a key stream over the data, so the same call encrypts and decrypts, in place and with
  // no change of length. Every call starts the stream again from the same key and IV, which lets
  // messages be opened independently of each other.
  void ofb(bytes& data) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ofb(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ctx);
  }
  // Covers the block's first 8 bytes, everything from offset 144 on, and the inner message. Bytes
  // 8 to 143 are left out because the digest text itself is stored there.
  std::string digest(const bytes& block, const bytes& inner) {
    bytes in(block.begin(), block.begin() + 8);
    in.insert(in.end(), block.begin() + 144, block.end());
    append(in, inner);
    const bytes d = sha1_of(in);
    return upper_hex(d.data(), d.size());
  }

  // Envelopes one inner message (head + payload) in the session's mode.
  bool send_enveloped(const bytes& inner) {
    // Incremented before use, so the first envelope carries 1. The same number goes into the outer
    // head and into the block.
    const std::uint32_t seq = ++envelope_seq;
    bytes out;
    if (mode == 4) {
      bytes block;
      le32(block, 272);
      le32(block, seq);
      // The sealed size includes the 28 bytes that seal() adds.
      le32(block, static_cast<std::uint32_t>(inner.size() + 28));
      le32(block, 0);
      block.insert(block.end(), {'T', 'E', 'D', 'D', 'V', '1', ' ', ' '});
      le32(block, 4);
      block.resize(272, 0);
      out = head(0, 0, 10003, 0, static_cast<std::uint32_t>(272 + inner.size() + 28), seq);
      // Copied before out grows, because only the 16-byte head may be authenticated as the first
      // part. The head is final by now, with its size already counting block, inner message and 28
      // extra bytes.
      const bytes outer = out;
      append(out, block);
      append(out, seal(inner, outer, block));
    } else {
      bytes body;
      le32(body, 400);
      le32(body, seq);
      body.resize(400, 0);
      // The digest field is still zero here, which does no harm since digest() skips it. The order
      // matters after that: the text has to be in place and the inner message appended before
      // ofb() encrypts block and message as one run.
      const std::string d = digest(body, inner);
      std::memcpy(body.data() + 8, d.data(), d.size());
      append(body, inner);
      ofb(body);
      out = head(0, 0, 10003, 0, static_cast<std::uint32_t>(body.size()), seq);
      append(out, body);
    }
    return c.send(out);
  }

  struct opened {
    bytes outer;  // outer head
    bytes block;  // envelope block (decrypted in mode 2)
    bytes inner;  // inner message
  };
  // Receives one enveloped message and opens it; nothing when it does not open.
  std::optional<opened> recv_enveloped() {
    auto msg = c.message();
    if (!msg || rd16(*msg, 4) != 10003) return std::nullopt;
    opened o;
    o.outer.assign(msg->begin(), msg->begin() + 16);
    bytes body(msg->begin() + 16, msg->end());
    if (mode == 4) {
      if (body.size() < 272) return std::nullopt;
      o.block.assign(body.begin(), body.begin() + 272);
      const std::uint32_t block_size = rd32(body, 0), sealed_size = rd32(body, 8);
      if (block_size > body.size()) return std::nullopt;
      const bytes rest(body.begin() + block_size, body.end());
      // A sealed size of zero means the inner message follows the block in the clear, so there is
      // no tag to check.
      if (sealed_size == 0) {
        o.inner = rest;
        return o;
      }
      // Otherwise the size in the block has to account for exactly the bytes after it.
      if (sealed_size != rest.size()) return std::nullopt;
      auto inner = open(rest, o.outer, o.block);
      if (!inner) return std::nullopt;
      o.inner = *inner;
      return o;
    }
    // The block is encrypted too in this mode, so its size can be read only after decryption.
    ofb(body);
    const std::uint32_t block_size = rd32(body, 0);
    // digest() reads from offset 144 of the block, so a smaller block size is refused before it
    // gets there. A wrong key usually ends here or at the digest comparison.
    if (block_size < 144 || block_size > body.size()) return std::nullopt;
    o.block.assign(body.begin(), body.begin() + block_size);
    o.inner.assign(body.begin() + block_size, body.end());
    if (std::string(reinterpret_cast<const char*>(body.data() + 8)) != digest(o.block, o.inner)) return std::nullopt;
    return o;
  }
};

constexpr std::uint16_t kAck10000 = 10000;

// ---- login -------------------------------------------------------------------

TEST(TestDeviceLogin, SecureDeviceAnswersAProbeWithItsDemand) {
  struct demand_case {
    std::uint32_t secure_mode;
    std::optional<std::uint32_t> announced;
    std::uint32_t expect_mode;
  };
  // In the last case the device is set to mode 4 but announces 2, and the probe's answer must
  // carry the announced value.
  const demand_case cases[] = {{4, {}, 4}, {2, {}, 2}, {4, 2u, 2}};
  for (const auto& dc : cases) {
    SCOPED_TRACE(dc.secure_mode);
    testdevice::device dev({.user = "admin", .password = "pw", .secure_mode = dc.secure_mode, .announced_mode = dc.announced});
    ASSERT_TRUE(dev.start());
    client c(dev.tcp_port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(login_request("", "", true, 5)));
    auto r = c.message();
    ASSERT_TRUE(r);
    bytes expect = head(0, 0, 0, 0, 0, 0);
    expect = head(0, kAck10000, 31, 0, 8, 5);
    le32(expect, 8);
    le32(expect, dc.expect_mode);
    EXPECT_EQ(*r, expect);

    // The device records messages on its own side, so the test waits for the record before it
    // reads received().
    ASSERT_TRUE(dev.wait_for_messages(1, 2000));
    const auto m = dev.received().at(0);
    EXPECT_EQ(m.main, 31);
    EXPECT_EQ(m.size, 352u);
    auto lr = testdevice::parse_login(m.payload);
    ASSERT_TRUE(lr);
    EXPECT_TRUE(lr->probe);
    EXPECT_EQ(lr->user, "");
    EXPECT_EQ(lr->flags, 5u);
    EXPECT_FALSE(dev.latest_session()->logged_in());
  }
}

TEST(TestDeviceLogin, PlainDeviceChecksCredentialsAsConfigured) {
  struct plain_case {
    const char* why;
    bool probe;
    const char* password;
    bool check_probe;
    bool scramble;
    std::uint16_t ack;
  };
  const plain_case cases[] = {
      {"probe, zero credentials", true, "", false, false, 0},
      {"probe, scrambled", true, "", false, true, 0},
      {"credentials right", false, "pw", false, false, 0},
      {"password wrong", false, "nope", false, false, 11},
      {"password wrong, scrambled", false, "nope", false, true, 11},
      {"probe checked", true, "", true, false, 11},
  };
  for (const auto& pc : cases) {
    SCOPED_TRACE(pc.why);
    testdevice::device dev({.user = "admin", .password = "pw", .check_probe_credentials = pc.check_probe});
    ASSERT_TRUE(dev.start());
    client c(dev.tcp_port());
    // login_request() ignores user and password for a probe and sends zeros. That is why the probe
    // passes when its credentials are not checked and gets ack 11 when they are.
    bytes req = login_request("admin", pc.password, pc.probe, 9);
    ASSERT_TRUE(c.send(pc.scramble ? scrambled(req) : req));
    // The head is read on its own, because in a scrambled answer the payload size is known only
    // after the head is decoded.
    auto raw = c.recv(16);
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw)[0] & 3, pc.scramble ? 2 : 0);
    // The two clear bytes are cut off, so each offset below is 2 less than in a whole head: ack 0,
    // main 2, size 6, seq 10.
    bytes h(raw->begin() + 2, raw->end());
    if (pc.scramble) kavro::scramble_decode(h.data(), h.size());
    EXPECT_EQ(rd16(h, 0), pc.ack);
    EXPECT_EQ(rd16(h, 2), 31);
    EXPECT_EQ(rd32(h, 10), 9u);
    const std::uint32_t size = rd32(h, 6);
    auto payload = c.recv(size);
    ASSERT_TRUE(payload);
    if (pc.scramble) kavro::scramble_decode(payload->data(), payload->size());
    if (pc.ack == 0) {
      ASSERT_GE(payload->size(), 164u);
      EXPECT_EQ(rd16(*payload, 6), 0x5158);
      EXPECT_EQ(rd32(*payload, 160), dev.settings().login_value);
    } else {
      EXPECT_TRUE(payload->empty());
    }
    // A refused login has already been answered at this point, so a zero wait is enough to show
    // that no logged-in session exists.
    EXPECT_EQ(dev.wait_for_login(pc.ack == 0 ? 2000 : 0) != nullptr, pc.ack == 0);
    ASSERT_TRUE(dev.wait_for_messages(1, 2000));
    EXPECT_EQ(dev.received()[0].scrambled, pc.scramble);
  }
}

// ---- secure login ---------------------------------------------------------------

class TestDeviceSecureLogin : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(TestDeviceSecureLogin, HandRolledClientCompletesTheExchange) {
  const std::uint32_t mode = GetParam();
  testdevice::device dev({.user = "admin", .password = "pw", .secure_mode = mode, .seal_frames = 1});
  bytes frame = testdevice::make_media_frame('I', 77, 123, bytes(3000, 0xAB));
  dev.on_message([&](testdevice::session& s, const testdevice::message& m) {
    // 0x700 asks for a media frame, 0x701 for an answer with a broken envelope, and everything
    // else, the later 0x123 request included, is echoed.
    if (m.main == 0x700) {
      s.send_secure_frame(frame);
    } else if (m.main == 0x701) {
      testdevice::reply r{.ack = 0, .main = m.main, .sub = m.sub, .seq = m.seq, .payload = {1, 2, 3}};
      // Each mode gets the fault that its own check can notice: the GCM tag in mode 4, the digest
      // in mode 2.
      r.faults.flip_tag = mode == 4;
      r.faults.bad_digest = mode == 2;
      s.send(r);
    } else {
      s.reply(m, 0, m.payload);
    }
  });
  ASSERT_TRUE(dev.start());
  client c(dev.tcp_port());
  secure_client sc{c, "admin", "pw"};

  // The debug message goes in front of the probe, in the same send.
  bytes first{'Q', 'X', 'P', '2', 'P', 'M', 'S', 'G'};
  const std::string dbg = "[conn] 9000 login";
  // The length counts the closing NUL: the 17 characters of the text give 18.
  le32(first, static_cast<std::uint32_t>(dbg.size() + 1));
  first.insert(first.end(), dbg.begin(), dbg.end());
  first.push_back(0);
  // With both in one send, the device has to find where the debug text ends and the login request
  // begins within a single stretch of bytes.
  append(first, login_request("", "", true, 1));
  ASSERT_TRUE(c.send(first));
  auto demand = c.message();
  ASSERT_TRUE(demand);
  ASSERT_EQ(rd16(*demand, 2), kAck10000);
  ASSERT_EQ(rd32(*demand, 20), mode);

  auto r1 = sc.step1();
  ASSERT_TRUE(r1);
  ASSERT_EQ(rd16(*r1, 2), 0);
  ASSERT_EQ(rd16(*r1, 6), 10001);
  auto r2 = sc.step2(*r1);
  ASSERT_TRUE(r2);
  ASSERT_EQ(rd16(*r2, 2), 0);
  // Offset 24 skips the 16-byte head, the payload's total size and the text length. A match proves
  // that the device reached the same S.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r2->data() + 24)), sc.m2_text);
  sc.take_keys(mode);

  // The real login, enveloped.
  bytes login = login_request("admin", "pw", false, 2);
  ASSERT_TRUE(sc.send_enveloped(login));
  auto reply = sc.recv_enveloped();
  ASSERT_TRUE(reply);
  EXPECT_EQ(rd32(reply->outer, 12), 1u);  // the device's envelope counter
  EXPECT_EQ(rd32(reply->block, 4), 1u);
  EXPECT_EQ(rd16(reply->inner, 2), 0);
  EXPECT_EQ(rd16(reply->inner, 4), 31);
  EXPECT_EQ(rd32(reply->inner, 12), 2u);
  EXPECT_EQ(rd16(reply->inner, 16 + 6), 0x5158);
  if (mode == 4) {
    EXPECT_EQ(rd32(reply->block, 28), 1u);  // seal_frames
  }
  ASSERT_TRUE(dev.wait_for_login(2000));

  // A request after the login reaches the handler with its envelope recorded.
  bytes req = head(0, 0, 0x123, 4, 3, 42);
  append(req, {7, 8, 9});
  ASSERT_TRUE(sc.send_enveloped(req));
  auto echo = sc.recv_enveloped();
  ASSERT_TRUE(echo);
  // The device counts its own envelopes apart from the client's; this is its second answer, after
  // the login reply.
  EXPECT_EQ(rd32(echo->outer, 12), 2u);
  bytes expect = head(0, 0, 0x123, 4, 3, 42);
  append(expect, {7, 8, 9});
  EXPECT_EQ(echo->inner, expect);
  auto seen = dev.wait_for_message([](const testdevice::message& m) { return m.main == 0x123; }, 2000);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->envelope, mode);
  // The client's login was envelope 1, so this request is 2.
  EXPECT_EQ(seen->outer_seq, 2u);
  EXPECT_EQ(seen->payload, (bytes{7, 8, 9}));

  // A reply with a broken envelope does not open.
  ASSERT_TRUE(sc.send_enveloped(head(0, 0, 0x701, 0, 0, 43)));
  EXPECT_FALSE(sc.recv_enveloped());

  if (mode == 4) {
    ASSERT_TRUE(sc.send_enveloped(head(0, 0, 0x700, 0, 0, 44)));
    auto f = sc.recv_enveloped();
    ASSERT_TRUE(f);
    // A sealed size 28 above the inner length shows that the frame was encrypted, as seal_frames =
    // 1 asks; an unsealed one would have 0 here.
    EXPECT_EQ(rd32(f->block, 8), f->inner.size() + 28);  // sealed
    EXPECT_EQ(rd32(f->block, 24), 4u);
    EXPECT_EQ(rd16(f->inner, 4), 0);
    EXPECT_EQ(rd32(f->inner, 8), frame.size());
    EXPECT_EQ(bytes(f->inner.begin() + 16, f->inner.end()), frame);
  }
  EXPECT_EQ(dev.debug_texts(), std::vector<std::string>{dbg});
  // The broken answer was made on purpose by the handler, so the device must not count it as an
  // error of its own.
  EXPECT_TRUE(dev.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, TestDeviceSecureLogin, ::testing::Values(2u, 4u));

TEST(TestDeviceSecureLoginFaults, EachFaultShowsAtItsStep) {
  struct fault_case {
    const char* why;
    testdevice::config cfg;
    std::string client_password;
    std::uint16_t step1_ack, step2_ack;
    bool m2_matches;
    std::uint16_t login_ack;
  };
  // Each case starts from a new valid configuration and then changes one thing, so faults cannot
  // leak from one case into the next.
  const auto base = [] { return testdevice::config{.user = "admin", .password = "pw", .secure_mode = 4}; };
  std::vector<fault_case> cases;
  cases.push_back({"step 1 refused", base(), "pw", 51, 0, false, 0});
  cases.back().cfg.step1_ack = 51;
  cases.push_back({"step 2 refused", base(), "pw", 0, 50, false, 0});
  cases.back().cfg.step2_ack = 50;
  // Step 1 still succeeds, since the password is not compared there. The client's S then differs
  // from the device's, its M1 does not match, and step 2 brings ack 11.
  cases.push_back({"wrong password", base(), "bad", 0, 11, false, 0});
  cases.push_back({"wrong M2", base(), "pw", 0, 0, false, 0});
  cases.back().cfg.wrong_m2 = true;
  cases.push_back({"final login refused", base(), "pw", 0, 0, true, 12});
  cases.back().cfg.login_ack = 12;

  for (const auto& fc : cases) {
    SCOPED_TRACE(fc.why);
    testdevice::device dev(fc.cfg);
    ASSERT_TRUE(dev.start());
    client c(dev.tcp_port());
    secure_client sc{c, "admin", fc.client_password};
    ASSERT_TRUE(c.send(login_request("", "", true)));
    ASSERT_TRUE(c.message());
    auto r1 = sc.step1();
    ASSERT_TRUE(r1);
    ASSERT_EQ(rd16(*r1, 2), fc.step1_ack);
    // A case ends at the step where its fault shows; the later expectations in its row are
    // placeholders that are not checked.
    if (fc.step1_ack != 0) continue;
    auto r2 = sc.step2(*r1);
    ASSERT_TRUE(r2);
    ASSERT_EQ(rd16(*r2, 2), fc.step2_ack);
    if (fc.step2_ack != 0) continue;
    const std::string m2(reinterpret_cast<const char*>(r2->data() + 24));
    EXPECT_EQ(m2 == sc.m2_text, fc.m2_matches);
    if (!fc.m2_matches) continue;
    sc.take_keys(4);
    // The credentials are right here, so a refusal can come only from the configured ack. That the
    // reply opens at all shows the keys agreed even though the login was turned down.
    ASSERT_TRUE(sc.send_enveloped(login_request("admin", "pw", false)));
    auto reply = sc.recv_enveloped();
    ASSERT_TRUE(reply);
    EXPECT_EQ(rd16(reply->inner, 2), fc.login_ack);
  }
}

// ---- media -----------------------------------------------------------------------

TEST(TestDeviceMedia, H264FramesAreMediaFrames) {
  const auto& frames = testdevice::h264_frames();
  ASSERT_EQ(frames.size(), 50u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bytes& f = frames[i];
    ASSERT_GT(f.size(), 44u);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "QXFm");
    // Frames 0 and 25 are the 'I' frames among the fifty. The number inside the frame starts at 1,
    // not 0.
    EXPECT_EQ(f[4], i % 25 == 0 ? 'I' : 'P') << i;
    EXPECT_EQ(rd32(f, 8), i + 1);
    // The frame's own head takes 40 bytes and is not part of the size it states.
    EXPECT_EQ(rd32(f, 12), f.size() - 40);
    EXPECT_EQ(rd16(f, 32), 320);
    // Every unit starts with its delimiter.
    EXPECT_EQ(bytes(f.begin() + 40, f.begin() + 45), (bytes{0, 0, 0, 1, 9}));
  }
}

TEST(TestDeviceMedia, FramePacksReassembleByteExact) {
  const auto& frames = testdevice::h264_frames();
  ASSERT_FALSE(frames.empty());
  const bytes& frame = frames[0];
  ASSERT_GT(frame.size(), 2 * 1400u);  // an IDR frame takes several packs

  struct pack_case {
    const char* why;
    testdevice::pack_options options;
    std::size_t slot;
  };
  const pack_case cases[] = {
      {"in order", {}, 1400},
      {"reversed", {.reverse = true}, 1400},
      {"8192-byte slots", {.slot = 1}, 8192},
  };
  for (const auto& pc : cases) {
    SCOPED_TRACE(pc.why);
    testdevice::device dev;
    dev.on_message([&](testdevice::session& s, const testdevice::message& m) {
      if (m.main == 0x700) s.send_frame_packs(frame, pc.options);
    });
    ASSERT_TRUE(dev.start());
    client c(dev.tcp_port());
    ASSERT_TRUE(c.send(head(0, 0, 0x700, 0, 0, 1)));
    // The filler differs from zero so that a stretch no pack has written stands out in the final
    // comparison.
    bytes assembled(frame.size(), 0xEE);
    // Rounds up, so a partly filled last slot counts: 3000 bytes in slots of 1400 make 3 packs.
    const std::size_t count = (frame.size() + pc.slot - 1) / pc.slot;
    for (std::size_t i = 0; i < count; ++i) {
      auto ph = c.recv(12);
      ASSERT_TRUE(ph);
      EXPECT_EQ((*ph)[0], pc.options.slot);
      EXPECT_EQ(rd16(*ph, 2), count);
      EXPECT_EQ(rd32(*ph, 4), 1u);
      const std::uint16_t no = rd16(*ph, 8), size = rd16(*ph, 10);
      ASSERT_LT(no, count);
      EXPECT_EQ(no, pc.options.reverse ? count - 1 - i : i);
      auto data = c.recv(size);
      ASSERT_TRUE(data);
      // Checked before the copy, because number and size come off the wire and place the write
      // inside assembled.
      ASSERT_LE(no * pc.slot + size, assembled.size());
      std::copy(data->begin(), data->end(), assembled.begin() + static_cast<std::ptrdiff_t>(no * pc.slot));
    }
    EXPECT_EQ(assembled, frame);
  }
}

TEST(TestDeviceMedia, ReceivesPacksOnceSwitched) {
  testdevice::device dev;
  ASSERT_TRUE(dev.start());
  client c(dev.tcp_port());
  ASSERT_TRUE(c.send(head(0, 0, 0x600, 0, 0, 1)));
  // The answered request makes sure that the connection has its session before latest_session() is
  // asked for it.
  ASSERT_TRUE(c.message());
  // Switched from the test while the connection's reader waits for more.
  dev.latest_session()->receive_packs(true);
  // 2000 bytes plus the 40-byte frame head make 2040, so the packs carry 1400 and 640 bytes.
  const bytes frame = testdevice::make_media_frame('P', 3, 0, bytes(2000, 0x5A));
  for (const auto& p : testdevice::make_packs(frame)) ASSERT_TRUE(c.send(testdevice::encode_pack(p)));
  ASSERT_TRUE(dev.wait_for_packs(2, 2000));
  const auto packs = dev.received_packs();
  bytes joined;
  // Joined in order of arrival without looking at the numbers, which works because they were sent
  // in ascending order over one TCP connection.
  for (const auto& p : packs) append(joined, p.head.data);
  EXPECT_EQ(joined, frame);
  EXPECT_EQ(packs[1].head.no, 1);
  EXPECT_EQ(packs[1].head.size, frame.size() - 1400);
}

// ---- UDP ----------------------------------------------------------------------------

TEST(TestDeviceUdp, RepliesGoBackToEachSender) {
  testdevice::device dev;
  dev.on_message([](testdevice::session& s, const testdevice::message& m) {
    if (m.main == 0x700)
      s.send_frame_packs(testdevice::make_media_frame('P', 9, 0, bytes(1500, 1)));
    else
      s.reply(m, 0, m.payload);
  });
  ASSERT_TRUE(dev.start());
  client a(dev.udp_port(), true), b(dev.udp_port(), true);
  bytes msg = head(0, 0, 0x400, 2, 4, 7);
  append(msg, {1, 2, 3, 4});
  ASSERT_TRUE(a.send(msg));
  ASSERT_TRUE(b.send(scrambled(msg)));
  auto ra = a.datagram();
  ASSERT_TRUE(ra);
  EXPECT_EQ(*ra, msg);  // plain echo: same head, same payload
  auto rb = b.datagram();
  ASSERT_TRUE(rb);
  // The echo comes back in the coding of the request, so the scrambled sender gets exactly the
  // bytes it sent.
  EXPECT_EQ(*rb, scrambled(msg));

  // Packs: one datagram each.
  ASSERT_TRUE(a.send(head(0, 0, 0x700, 0, 0, 8)));
  auto p0 = a.datagram(), p1 = a.datagram();
  ASSERT_TRUE(p0 && p1);
  EXPECT_EQ(p0->size(), 12u + 1400);
  // The frame is 1500 + 40 = 1540 bytes: 1400 in the first pack, 140 in the second, each behind a
  // 12-byte pack head.
  EXPECT_EQ(p1->size(), 12u + 140);
  EXPECT_EQ(rd16(*p1, 8), 1);

  ASSERT_TRUE(dev.wait_for_messages(3, 2000));
  const auto got = dev.received();
  EXPECT_EQ(got[0].via, testdevice::message::transport::udp);
  // Each UDP sender gets a session of its own, yet neither counts as a connection.
  EXPECT_NE(got[0].session_id, got[1].session_id);
  EXPECT_EQ(dev.connections(), 0u);
}

// ---- robustness ----------------------------------------------------------------------

TEST(TestDeviceRobustness, GarbageClosesTheConnectionAndIsRecorded) {
  struct garbage_case {
    const char* why;
    bytes data;
  };
  bytes huge = head(0, 0, 0x100, 0, 0x7FFFFFFF, 1);
  bytes envelope = head(0, 0, 10003, 0, 20, 1);  // an envelope before any secure login
  envelope.resize(36, 0);
  // Ten bytes of payload where a login request needs at least 80.
  bytes short_login = head(0, 0, 31, 0, 10, 1);
  short_login.resize(26, 0);
  bytes bad_debug{'Q', 'X', 'P', '2', 'P', 'M', 'S', 'G', 3, 0, 0, 0, 'a', 'b', 'c'};  // no NUL
  const garbage_case cases[] = {
      {"size beyond 16 MiB", huge}, {"envelope in plain", envelope}, {"short login", short_login}, {"debug without NUL", bad_debug}};
  testdevice::device dev;
  ASSERT_TRUE(dev.start());
  // Counts the cases so far. Errors add up in one device, so each case has to bring at least one
  // more.
  std::size_t n = 0;
  for (const auto& gc : cases) {
    SCOPED_TRACE(gc.why);
    // A new connection for each case, since the device closes the one that carried the garbage.
    client c(dev.tcp_port());
    ASSERT_TRUE(c.send(gc.data));
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_TRUE(dev.wait_for_errors(++n, 2000));
  }
  // Still serving.
  client c(dev.tcp_port());
  ASSERT_TRUE(c.send(head(0, 0, 0x100, 0, 0, 3)));
  auto r = c.message();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, head(0, 0, 0x100, 0, 0, 3));
}

TEST(TestDeviceRobustness, ReplyFaultsReachTheWire) {
  testdevice::device dev;
  dev.on_message([](testdevice::session& s, const testdevice::message& m) {
    testdevice::reply r{.main = m.main, .seq = m.seq, .payload = bytes(10, 0x11)};
    // The head will claim 10 + 5 = 15 bytes while 10 are sent, so the client below reads 10 and
    // does not wait for the rest.
    if (m.main == 1) r.faults.size_delta = 5;
    // Twenty bytes are the head and the first 4 of the 10 payload bytes; the connection then
    // closes in mid-message.
    if (m.main == 2) r.faults.close_after = 20;
    s.send(r);
  });
  ASSERT_TRUE(dev.start());
  {
    client c(dev.tcp_port());
    ASSERT_TRUE(c.send(head(0, 0, 1, 0, 0, 1)));
    auto h = c.recv(16);
    ASSERT_TRUE(h);
    EXPECT_EQ(rd32(*h, 8), 15u);
    EXPECT_TRUE(c.recv(10));
  }
  {
    client c(dev.tcp_port());
    ASSERT_TRUE(c.send(head(0, 0, 2, 0, 0, 1)));
    EXPECT_TRUE(c.recv(20));
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST(TestDeviceRobustness, StopIsPromptWithIdleClients) {
  testdevice::device dev;
  ASSERT_TRUE(dev.start());
  client a(dev.tcp_port()), b(dev.tcp_port()), u(dev.udp_port(), true);
  ASSERT_TRUE(a.send(head(0, 0, 0x100, 0, 0, 1)));
  ASSERT_TRUE(a.message());
  // Without this wait, b might not have been accepted yet when stop() runs, and the test would not
  // cover an idle connection.
  ASSERT_TRUE(dev.wait_for_connections(2, 2000));
  const auto t0 = std::chrono::steady_clock::now();
  dev.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_TRUE(a.closed_by_peer());
  EXPECT_TRUE(b.closed_by_peer());
  EXPECT_TRUE(dev.sessions().empty());
}

}  // namespace
