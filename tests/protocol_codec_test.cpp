// Wire codecs of the private protocol: heads, login request, scramble, packet
// buffers, AES-256-GCM, envelopes, packs and frame assembly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <random>
#include <sstream>

#include "protocol/protocol.h"

using namespace kavro;

namespace {

// Reads two digits at a time, so "0aff" gives 0x0A, 0xFF. The bound i + 1 drops an odd last digit,
// and std::stoi throws on a pair that does not start with a number.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// std::mt19937 has a sequence fixed by the standard, so a seed gives the same bytes on every run
// and a failure can be repeated.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// A media frame: head with `data_len` and `type`, then a counting pattern.
std::vector<std::uint8_t> make_frame(std::uint32_t no, std::uint32_t data_len, std::uint8_t type = 'P') {
  std::vector<std::uint8_t> f(kFrameHeadSize + data_len);
  MediaFrameHead h;
  h.FrameType = type;
  h.FrameNo = no;
  // Length counts the payload without the frame head. The assembler tests depend on this when they
  // compare it with the bytes that arrived.
  h.Length = data_len;
  write_frame_head(h, f.data());
  // The frame number shifts the pattern, so payload bytes of two neighbouring frames differ at the
  // same position and a mix-up shows in a comparison.
  for (std::uint32_t i = 0; i < data_len; ++i) f[kFrameHeadSize + i] = static_cast<std::uint8_t>(i * 7 + no);
  return f;
}

// The packs of a frame as a sender cuts them, 1400-byte slots.
std::vector<std::vector<std::uint8_t>> make_packs(const std::vector<std::uint8_t>& frame) {
  std::vector<std::vector<std::uint8_t>> packs;
  // Rounds up: a 1400-byte frame gives (1400 + 1399) / 1400 = 1 pack, a 1401-byte frame gives 2.
  const std::size_t n = (frame.size() + kPackSlot - 1) / kPackSlot;
  for (std::size_t i = 0; i < n; ++i) {
    // Every pack but the last fills its slot. A 2040-byte frame is cut into 1400 and 640.
    const std::size_t len = std::min(kPackSlot, frame.size() - i * kPackSlot);
    std::vector<std::uint8_t> p(kPackHeadSize + len);
    packhead h;
    h.PackNum = static_cast<std::uint16_t>(n);
    h.frame_no = frame_no_at(frame.data());
    h.PackNo = static_cast<std::uint16_t>(i);
    h.PackSize = static_cast<std::uint16_t>(len);
    write_packhead(h, p.data());
    std::memcpy(p.data() + kPackHeadSize, frame.data() + i * kPackSlot, len);
    packs.push_back(std::move(p));
  }
  return packs;
}

// Parses and feeds one pack. The result is 1 when the pack completes a deliverable frame and 0
// when it does not; -1 marks a pack that parse_pack refused, so it matches neither expected value.
int add(frame_assembler& a, const std::vector<std::uint8_t>& pack) {
  const auto v = parse_pack(pack);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not compile in
  // a function that returns int.
  EXPECT_TRUE(v.has_value());
  return v ? frame_assembler_add_pack(a, *v) : -1;
}

}  // namespace

TEST(MessageHead, ReadsAndWritesLittleEndianFields) {
  // Low byte first: 0x34, 0x12 is the ack 0x1234, and 0x11, 0x27 is the sub 0x2711 = 10001. The
  // top bit of the last field is set to show that seq is read as unsigned.
  const std::uint8_t bytes[16] = {0x06, 0x09, 0x34, 0x12, 0x1F, 0x00, 0x11, 0x27, 0x78, 0x56, 0x34, 0x12, 1, 0, 0, 0x80};
  const auto h = read_msghead(bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->coding, 0x06);
  EXPECT_EQ(ext_length(h->coding), 4u);
  EXPECT_TRUE(is_scrambled(h->coding));
  EXPECT_EQ(h->reserved, 9);
  EXPECT_EQ(h->ack, 0x1234);
  EXPECT_EQ(h->main, 31);
  EXPECT_EQ(h->sub, 10001);
  EXPECT_EQ(h->size, 0x12345678u);
  EXPECT_EQ(h->seq, 0x80000001u);
  std::uint8_t back[16];
  write_msghead(*h, back);
  EXPECT_EQ(0, std::memcmp(back, bytes, 16));
  // One byte less than a head yields no value instead of a partly filled head.
  EXPECT_FALSE(read_msghead(std::span<const std::uint8_t>(bytes, 15)));
  // Only encoding 2 is scrambled: 0x07 has a 4-byte extension and is plain.
  EXPECT_FALSE(is_scrambled(0x07));
  EXPECT_EQ(ext_length(0x07), 4u);
}

TEST(LoginRequest, LayoutOfBothForms) {
  struct Case {
    std::uint32_t oem;
    std::uint16_t main;
    bool bit1;
  };
  // Numbers 2 and 5 share main 31 with the fallback for 0 and 99, but only 2 sets bit 1 in the
  // last field, so that bit cannot be derived from main.
  const Case cases[] = {{1, 617, false}, {2, 31, true}, {3, 619, false}, {4, 622, false}, {5, 31, false},
                        {6, 624, false}, {7, 627, false}, {8, 629, false}, {11, 637, false}, {12, 638, false},
                        {13, 641, false}, {14, 642, false}, {0, 31, false}, {99, 31, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oem);
    const auto r = build_login_request(0xA1B2C3D4, c.oem, 0x7E, "admin", "pw", false);
    ASSERT_EQ(r.size(), 96u);
    const auto h = *read_msghead(r);
    EXPECT_EQ(h.main, c.main);
    EXPECT_TRUE(is_login_family(h.main));
    // The size leaves out the 16-byte head: 96 - 16 = 80.
    EXPECT_EQ(h.size, 80u);
    EXPECT_EQ(h.seq, 0u);
    EXPECT_EQ(h.coding, 0);
    EXPECT_EQ(load_le32(r.data() + 88), 0xA1B2C3D4u);
    // The 0x7E argument lands in the top byte above a fixed 5. For number 2 the extra bit makes
    // the low byte 7, giving 0x7E000007.
    EXPECT_EQ(load_le32(r.data() + 92), 0x7E000005u | (c.bit1 ? 2u : 0u));
  }
  // Both names meet the 36-byte field limit: 40 characters are cut to 35 so that a NUL still fits,
  // while 35 characters fit whole.
  const auto t = build_login_request(1, 0, 0, std::string(40, 'u'), std::string(35, 'p'), true);
  ASSERT_EQ(t.size(), 368u);
  EXPECT_EQ(read_msghead(t)->size, 352u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.data() + 16), 36), std::string(35, 'u') + '\0');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.data() + 52), 36), std::string(35, 'p') + '\0');
  // The length of the added block counts its own four bytes: it runs from offset 96 to 368, which
  // is 272.
  EXPECT_EQ(load_le32(t.data() + 96), 272u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.data() + 100), 4), "TEDD");
  EXPECT_EQ(load_le32(t.data() + 104), 7u);
  EXPECT_TRUE(std::all_of(t.begin() + 108, t.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_FALSE(is_login_family(30));
  EXPECT_FALSE(is_login_family(10000));
}

TEST(DebugMessage, MagicLengthTextAndNul) {
  std::vector<std::uint8_t> out(dbg_msg_size("hello"));
  write_dbg_msg("hello", out.data());
  EXPECT_EQ(out.size(), 18u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 8), "QXP2PMSG");
  // The length counts the closing NUL, so "hello" gives 6, and the total is 8 + 4 + 6 = 18.
  EXPECT_EQ(load_le32(out.data() + 8), 6u);
  EXPECT_EQ(std::string(out.begin() + 12, out.end()), std::string("hello") + '\0');
}

TEST(Scramble, MatchesTheFrozenVectors) {
  std::ifstream in(std::string(KAVRO_SOURCE_DIR) + "/tests/data/scramble_vectors.txt");
  ASSERT_TRUE(in) << "missing scramble vectors";
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::size_t n;
    std::string hex;
    // Each vector line holds a length and the hex of the scrambled result. The input is not
    // stored.
    ls >> n >> hex;
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> b(n);
    // This formula is part of the vectors: changing it invalidates every stored result. For n = 1
    // the only byte is 0 + 7 + 5 = 12.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + n * 7 + 5) & 0xFF);
    const auto original = b;
    scramble_encode(b.data(), n);
    EXPECT_EQ(b, from_hex(hex));
    scramble_decode(b.data(), n);
    EXPECT_EQ(b, original);
    ++checked;
  }
  // Without this a file with only comments or blank lines would pass, since the loop would compare
  // nothing.
  EXPECT_GT(checked, 10);
}

TEST(Scramble, IsABitPermutationUndoneByDecodeForEveryLength) {
  for (std::size_t n = 1; n <= 400; ++n) {
    SCOPED_TRACE(n);
    // One guard byte on each side of the n scrambled bytes. The coder gets data() + 1, so a write
    // outside its range changes the front or back byte.
    auto buf = random_bytes(n + 2, static_cast<unsigned>(n));
    const auto original = buf;
    scramble_encode(buf.data() + 1, n);
    EXPECT_EQ(buf.front(), original.front());
    EXPECT_EQ(buf.back(), original.back());
    // The count of set bits survives a permutation of bits.
    auto ones = [](const std::vector<std::uint8_t>& v, std::size_t n) {
      int c = 0;
      for (std::size_t i = 1; i <= n; ++i) c += __builtin_popcount(v[i]);
      return c;
    };
    EXPECT_EQ(ones(buf, n), ones(original, n));
    scramble_decode(buf.data() + 1, n);
    EXPECT_EQ(buf, original);
    // Runs the pair in the other order on unscrambled data, which shows that decode is also undone
    // by encode.
    scramble_decode(buf.data() + 1, n);
    scramble_encode(buf.data() + 1, n);
    EXPECT_EQ(buf, original);
  }
  // Every single input bit lands on a distinct output bit.
  for (std::size_t n : {1u, 2u, 14u, 15u, 16u, 17u}) {
    std::set<std::size_t> seen;
    for (std::size_t bit = 0; bit < 8 * n; ++bit) {
      std::vector<std::uint8_t> v(n, 0);
      // One set bit per round makes its destination readable. Exactly one bit out for each bit in,
      // and 8 * n different destinations in the set, together prove a permutation.
      v[bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
      scramble_encode(v.data(), n);
      int count = 0;
      for (std::size_t i = 0; i < 8 * n; ++i)
        if (v[i / 8] >> (i % 8) & 1) {
          ++count;
          seen.insert(i);
        }
      EXPECT_EQ(count, 1);
    }
    EXPECT_EQ(seen.size(), 8 * n);
  }
  // A null pointer must be ignored even with a non-zero length, and a zero length must leave the
  // byte alone.
  scramble_encode(nullptr, 5);
  std::uint8_t one = 0x5A;
  scramble_encode(&one, 0);
  EXPECT_EQ(one, 0x5A);
}

TEST(PacketBuffer, GrowsBySizeClassesAndMovesUnreadBytes) {
  struct Case {
    std::uint64_t n;
    std::uint64_t cap;
  };
  for (const Case c : {Case{100, 128}, Case{128, 128}, Case{129, 192}, Case{1000, 1024}, Case{1048576, 1048576},
                       Case{1048577, 1048577}}) {
    // A fresh buffer for each case, so the capacity comes from this request and not from an
    // earlier, larger one.
    packet_buffer b;
    ASSERT_EQ(buffer_reserve(b, c.n), kBufferOk);
    EXPECT_EQ(b.capacity, c.cap) << c.n;
  }
  packet_buffer b;
  ASSERT_EQ(buffer_reserve(b, 100), kBufferOk);
  std::vector<std::uint8_t> bytes(120);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(buffer_append(b, bytes.data(), 120), kBufferOk);
  // Leaves bytes 100 to 119 unread and only 8 free bytes behind them. The next request for 100
  // fits if they move to the front: 20 + 100 = 120, within 128.
  b.read = 100;
  // Keeping the address proves that the block was reused; an unchanged capacity alone would not.
  std::uint8_t* const block = b.data;
  ASSERT_EQ(buffer_reserve(b, 100), kBufferOk);  // 20 unread move to the front, no growth
  EXPECT_EQ(b.data, block);
  EXPECT_EQ(b.capacity, 128u);
  EXPECT_EQ(b.read, 0u);
  EXPECT_EQ(b.write, 20u);
  EXPECT_EQ(b.data[0], 100);
  b.read = 0;
  b.write = 20;
  ASSERT_EQ(buffer_reserve(b, 120), kBufferOk);  // needs 140: the next class
  EXPECT_EQ(b.capacity, 192u);
  EXPECT_EQ(b.write, 20u);
  // The last unread byte still has its value, so growing carried over all 20 and not just the
  // start.
  EXPECT_EQ(b.data[19], 119);
  // A null source is accepted and adds nothing: the write position stays at 20.
  EXPECT_EQ(buffer_append(b, nullptr, 5), kBufferOk);
  EXPECT_EQ(b.write, 20u);
  // A request of 1 GiB is refused with an error code, both for a buffer that already holds data
  // and for an empty one.
  EXPECT_EQ(buffer_reserve(b, 0x40000000ull), kBufferNoMemory);
  packet_buffer empty;
  EXPECT_EQ(buffer_reserve(empty, 0x40000000ull), kBufferNoMemory);
  buffer_free(b);
  EXPECT_EQ(b.data, nullptr);
}

TEST(Aes256Gcm, SealsInTheWireLayoutAndRefusesAnyChange) {
  const auto key = random_bytes(32, 1);
  const std::uint8_t aad1[] = {1, 2, 3}, aad2[] = {9};
  std::vector<std::uint8_t> buf(1 + kGcmOverhead);
  buf[0] = 0x42;
  // Seals in place, so the buffer must already have room for the overhead: 1 + 28 = 29. The
  // additional data comes as a list of pieces, and the opener must supply the same bytes.
  EXPECT_EQ(aes256gcm_seal(key.data(), 32, buf.data(), 1, buf.data(), buf.size(), {{aad1, 3}, {aad2, 1}}), 29u);
  std::vector<std::uint8_t> out(1);
  const auto sealed = buf;
  // The null piece in the middle is skipped despite its length of 7; otherwise the tag would not
  // match.
  EXPECT_EQ(aes256gcm_open(key.data(), 32, sealed.data(), 29, out.data(), 1, {{aad1, 3}, {nullptr, 7}, {aad2, 1}}), 1u);
  EXPECT_EQ(out[0], 0x42);
  // Covers each byte of the sealed data in turn, whether it belongs to the IV, the ciphertext or
  // the tag. Every round starts from a new copy, so exactly one byte differs.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_EQ(aes256gcm_open(key.data(), 32, bad.data(), 29, out.data(), 1, {{aad1, 3}, {aad2, 1}}), 0u) << i;
  }
  const std::uint8_t aad_bad[] = {1, 2, 4};
  EXPECT_EQ(aes256gcm_open(key.data(), 32, sealed.data(), 29, out.data(), 1, {{aad_bad, 3}, {aad2, 1}}), 0u);
  // 28 bytes are overhead alone with no ciphertext, which is refused. Since 0 is the failure
  // result, sealing an empty plaintext also gives 0 below.
  EXPECT_EQ(aes256gcm_open(key.data(), 32, sealed.data(), 28, out.data(), 1, {}), 0u);
  EXPECT_EQ(aes256gcm_seal(key.data(), 16, buf.data(), 1, buf.data(), buf.size(), {}), 0u);
  EXPECT_EQ(aes256gcm_open(key.data(), 16, sealed.data(), 29, out.data(), 1, {}), 0u);
  EXPECT_EQ(aes256gcm_seal(key.data(), 32, buf.data(), 1, buf.data(), 28, {}), 0u) << "no room for IV and tag";
  EXPECT_EQ(aes256gcm_seal(key.data(), 32, buf.data(), 0, buf.data(), buf.size(), {}), 0u);
}

TEST(Envelopes, GcmRoundTripAndItsSizes) {
  const auto key = random_bytes(32, 2);
  // An empty payload still has a 16-byte inner head: sealed size 44, outer size 316.
  std::vector<std::uint8_t> msg(kMsgHeadSize + kGcmBlockSize + kMsgHeadSize + kGcmOverhead);
  msghead inner;
  inner.main = 1234;
  inner.sub = 5;
  inner.seq = 77;
  // The inner head is written in plain at its final place behind the block, because sealing works
  // in place and needs the 28 spare bytes after it.
  write_msghead(inner, msg.data() + kMsgHeadSize + kGcmBlockSize);
  msghead outer;
  outer.main = kMainEnvelope;
  outer.size = static_cast<std::uint32_t>(msg.size() - kMsgHeadSize);
  outer.seq = 9;
  write_msghead(outer, msg.data());
  // The length passed covers the inner message only, here just its head. The 9 and the 4 reappear
  // in the block at offsets 4 and 24.
  ASSERT_TRUE(seal_gcm_envelope(msg.data(), {msg.data() + kMsgHeadSize, msg.size() - kMsgHeadSize}, kMsgHeadSize, 9, 4,
                                key.data()));
  EXPECT_EQ(outer.size, 316u);
  const std::uint8_t* block = msg.data() + kMsgHeadSize;
  EXPECT_EQ(load_le32(block), 272u);
  EXPECT_EQ(load_le32(block + 4), 9u);
  // Sealed length of the inner message: 16 + 28 = 44.
  EXPECT_EQ(load_le32(block + 8), 44u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 16), 8), "TEDDV1  ");
  EXPECT_EQ(load_le32(block + 24), 4u);

  // Opening decrypts inside the buffer it is given, so it works on a copy and keeps the sealed
  // message for the altered cases below.
  auto copy = msg;
  opened_inner got{};
  ASSERT_EQ(open_gcm_envelope({copy.data(), 16}, {copy.data() + 16, copy.size() - 16}, key.data(), got),
            envelope_error::none);
  // The offset counts from the end of the outer head, which is why 16 is added to reach the inner
  // head.
  EXPECT_EQ(got.offset, 272u);
  EXPECT_EQ(got.length, 16u);
  EXPECT_EQ(read_msghead({copy.data() + 16 + got.offset, 16})->main, 1234);

  // One overwritten 32-bit field: its offset inside the region after the outer head, the false
  // value and the expected error.
  struct Lie {
    std::size_t at;
    std::uint32_t value;
    envelope_error want;
  };
  for (const Lie l : {Lie{0, 271, envelope_error::decrypt}, Lie{0, 1000, envelope_error::decrypt},
                      Lie{8, 45, envelope_error::decrypt}, Lie{8, 0xFFFFFFF0u, envelope_error::decrypt},
                      Lie{8, 43, envelope_error::decrypt}, Lie{28, 1, envelope_error::decrypt}}) {
    SCOPED_TRACE(l.at);
    auto bad = msg;
    // The true values are 272 at offset 0 and 44 at offset 8. The value 0xFFFFFFF0 tests for
    // overflow: added to 272 in 32 bits it would wrap to 256 and seem to fit.
    store_le32(bad.data() + 16 + l.at, l.value);
    opened_inner o{};
    EXPECT_EQ(open_gcm_envelope({bad.data(), 16}, {bad.data() + 16, bad.size() - 16}, key.data(), o), l.want);
  }
}

TEST(Envelopes, SrpRoundTripDigestAndLies) {
  const auto key = random_bytes(16, 3), iv = random_bytes(16, 4);
  const std::vector<std::uint8_t> payload = {'a', 'b', 'c'};
  std::vector<std::uint8_t> region(kSrpBlockSize + kMsgHeadSize + payload.size());
  msghead inner;
  inner.main = 31;
  // Must equal the payload length, since the opener compares it with what the region holds: 400 +
  // 16 + 3 = 419 bytes in all.
  inner.size = 3;
  write_msghead(inner, region.data() + kSrpBlockSize);
  std::memcpy(region.data() + kSrpBlockSize + kMsgHeadSize, payload.data(), 3);
  ASSERT_TRUE(seal_srp_envelope(region, 5, key.data(), iv.data()));
  // After opening, this copy holds the plaintext, which the lambda below needs to forge single
  // fields.
  auto copy = region;
  opened_inner got{};
  ASSERT_EQ(open_srp_envelope(copy, key.data(), iv.data(), got), envelope_error::none);
  EXPECT_EQ(got.offset, 400u);
  EXPECT_EQ(got.length, 19u);
  EXPECT_EQ(load_le32(copy.data() + 4), 5u);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(copy.data() + 8)), 40u);
  // Any flipped byte breaks the digest (OFB flips exactly that plaintext byte).
  for (std::size_t at : {std::size_t{4}, std::size_t{200}, std::size_t{401}, region.size() - 1}) {
    auto bad = region;
    // The offsets avoid the size fields at 0 and 408, where a false value can be reported as a
    // different error before the digest counts.
    bad[at] ^= 0x20;
    opened_inner o{};
    EXPECT_EQ(open_srp_envelope(bad, key.data(), iv.data(), o), envelope_error::digest) << at;
  }
  // A block size the payload cannot hold, and an inner size that points past it.
  auto lie = [&](std::size_t at, std::uint32_t value) {
    auto bad = region;
    // OFB: xoring old ^ new into the ciphertext turns the plaintext field into `value`.
    std::vector<std::uint8_t> plain = copy;
    std::uint8_t want[4];
    store_le32(want, value);
    // The ciphertext is plaintext xor keystream, so xoring in old and new plaintext leaves new xor
    // keystream. No key is needed, and the digest stays as it was.
    for (int i = 0; i < 4; ++i) bad[at + i] ^= static_cast<std::uint8_t>(plain[at + i] ^ want[i]);
    opened_inner o{};
    return open_srp_envelope(bad, key.data(), iv.data(), o);
  };
  // The digest no longer matches here either, so getting block_size shows that this check comes
  // before the digest result. In the last case the inner message would need 16 + 4 = 20 bytes but
  // has 19.
  EXPECT_EQ(lie(0, 100), envelope_error::block_size);
  EXPECT_EQ(lie(0, 10000), envelope_error::block_size);
  EXPECT_EQ(lie(400 + 8, 4), envelope_error::misfit);
}

TEST(Packs, SplitsAndParsesFrames) {
  // With the 40-byte head this is exactly one slot; one more payload byte in the next frame forces
  // a second pack holding a single byte.
  const auto f1400 = make_frame(3, 1360);
  const auto p1 = make_packs(f1400);
  ASSERT_EQ(p1.size(), 1u);
  EXPECT_EQ(read_packhead(p1[0])->PackNum, 1);
  EXPECT_EQ(read_packhead(p1[0])->PackSize, 1400);
  const auto p2 = make_packs(make_frame(4, 1361));
  ASSERT_EQ(p2.size(), 2u);
  EXPECT_EQ(read_packhead(p2[1])->PackSize, 1);

  auto bad = p2[1];
  bad.push_back(0);
  EXPECT_FALSE(parse_pack(bad)) << "one byte longer than its head says";
  auto big = p2[1];
  // Offset 10 is PackSize, now claiming 8193 bytes while the pack carries one.
  store_le16(big.data() + 10, 8193);
  EXPECT_FALSE(parse_pack(big));
  EXPECT_FALSE(parse_pack(std::span<const std::uint8_t>(p2[1].data(), 11)));
}

TEST(FrameAssembler, DeliversWholeFramesInAnyOrder) {
  frame_assembler a;
  const auto f7 = make_frame(7, 2000, 'I'), f8 = make_frame(8, 5000);
  const auto p7 = make_packs(f7), p8 = make_packs(f8);
  EXPECT_EQ(add(a, p7[1]), 0);
  EXPECT_EQ(add(a, p7[0]), 1);
  EXPECT_EQ(std::vector<std::uint8_t>(a.frame().begin(), a.frame().end()), f7);
  // Feeds the four packs of the 5040-byte frame from last to first. Only the final call, which
  // brings pack 0, may return 1.
  for (std::size_t i = 0; i < p8.size(); ++i) EXPECT_EQ(add(a, p8[p8.size() - 1 - i]), i + 1 == p8.size() ? 1 : 0);
  EXPECT_EQ(std::vector<std::uint8_t>(a.frame().begin(), a.frame().end()), f8);
}

TEST(FrameAssembler, DuplicatePackCannotCompleteAFrameWithAHole) {
  frame_assembler a;
  const auto f = make_frame(1, 4000, 'I');
  const auto p = make_packs(f);  // three packs
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(add(a, p[0]), 0);
  // With this repeat, pack 1 is the third call for a three-pack frame. An assembler that merely
  // counted arrivals would deliver it with a hole.
  EXPECT_EQ(add(a, p[0]), 0);
  EXPECT_EQ(add(a, p[1]), 0) << "pack 2 is still missing";
  EXPECT_EQ(add(a, p[2]), 1);
  EXPECT_EQ(std::vector<std::uint8_t>(a.frame().begin(), a.frame().end()), f);
}

TEST(FrameAssembler, LostKeyFramePackHoldsFramesUntilTheNextKeyFrame) {
  frame_assembler a;
  const auto key1 = make_packs(make_frame(1, 3000, 'I'));
  EXPECT_EQ(add(a, key1[0]), 0);
  EXPECT_EQ(add(a, key1[1]), 0);  // pack 2 lost
  // Both frames fit in one pack and are complete by themselves. They are held because key frame 1,
  // on which they follow, was left unfinished.
  const auto p2 = make_packs(make_frame(2, 100)), p3 = make_packs(make_frame(3, 100));
  EXPECT_EQ(add(a, p2[0]), 0) << "held back while waiting";
  EXPECT_EQ(add(a, p3[0]), 0);
  // Type 'V' ends the wait just as 'I' does and is recorded as the last key frame.
  const auto v4 = make_packs(make_frame(4, 100, 'V'));
  EXPECT_EQ(add(a, v4[0]), 1);
  EXPECT_EQ(a.last_key_frame_number, 4u);
  // A lost pack of a non-key frame starts no wait.
  const auto p5 = make_packs(make_frame(5, 3000));
  EXPECT_EQ(add(a, p5[0]), 0);
  // Frame 5 is dropped with two packs outstanding, yet frame 6 is delivered at once because frame
  // 5 was not a key frame.
  EXPECT_EQ(add(a, make_packs(make_frame(6, 10))[0]), 1);
}

TEST(FrameAssembler, UnusableAndMisplacedPacksAbandonTheFrame) {
  struct Case {
    const char* why;
    // Edits a valid pack 0 in place. The offsets are those of the pack head: 2 is PackNum, 8 is
    // PackNo and 10 is PackSize.
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  const Case cases[] = {
      {"pack number past the count", [](auto& p) { store_le16(p.data() + 8, 5); }},
      {"short pack before the last", [](auto& p) {
         // Head and length are shortened together, so parse_pack still accepts the pack and the
         // assembler itself has to refuse it.
         store_le16(p.data() + 10, 100);
         p.resize(kPackHeadSize + 100);
       }},
      {"other pack count for the same frame", [](auto& p) { store_le16(p.data() + 2, 3); }},
      {"large slots in a small-slot frame", [](auto& p) { p[0] |= 1; }},
      {"not a frame pack", [](auto& p) { p[1] = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    frame_assembler a;
    const auto packs = make_packs(make_frame(1, 2000, 'I'));
    // The good last pack goes in first, so a frame is under way when the spoiled pack arrives.
    EXPECT_EQ(add(a, packs[1]), 0);
    auto spoiled = packs[0];
    c.spoil(spoiled);
    const auto v = parse_pack(spoiled);
    // A refusal by parse_pack would not pass unnoticed: the assembler would still hold pack 1, and
    // the intact pack 0 below would complete the frame and return 1.
    if (v) {
      EXPECT_EQ(frame_assembler_add_pack(a, *v), 0);
    }
    // The abandoned frame is of type 'I', so losing it starts the wait for another key frame.
    EXPECT_EQ(a.wait_for_key, 1u);
    EXPECT_EQ(add(a, packs[0]), 0) << "the abandoned frame stays abandoned";
  }
  // A frame of 40 bytes or less, or shorter than its head says, is not usable.
  frame_assembler a;
  // No payload leaves exactly the 40 bytes of the head. The frame arrives whole and is still not
  // delivered.
  auto tiny = make_frame(9, 0, 'I');
  EXPECT_EQ(add(a, make_packs(tiny)[0]), 0);
  EXPECT_EQ(a.wait_for_key, 1u);
  auto lying = make_frame(10, 100, 'I');
  // Offset 12 of the frame head is Length: it now claims 5000 payload bytes where 100 follow.
  store_le32(lying.data() + 12, 5000);
  EXPECT_EQ(add(a, make_packs(lying)[0]), 0);
  // The same assembler recovers with the next sound key frame, so a rejected frame leaves no
  // lasting state that blocks delivery.
  EXPECT_EQ(add(a, make_packs(make_frame(11, 100, 'I'))[0]), 1);
}
