// The stream clients' pure parts: time and label texts, start parameters,
// status texts, and the "MPTg" codec (cutting, sealing, opening, JSON).
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <map>

#include "stream/stream.h"
#include "testdevice/wire.h"

namespace {

using namespace qx;

// ---------------------------------------------------------------------------
// Time and label texts
// ---------------------------------------------------------------------------

TEST(StreamTexts, ParseDateTime) {
  // The want column carries its own 0xAA only to fill the struct. The loop compares the reserved
  // byte with a literal, so that column does not decide the check.
  struct Case {
    const char* text;
    int result;
    KavroDateTime want;
  };
  // The rows show what counts as success. A missing number after the last colon is accepted and
  // second stays 0, but a missing colon is refused. Values are not range-checked, just narrowed to
  // the field: year 70000 becomes 70000 - 65536 = 4464 and month 300 becomes 300 - 256 = 44, with
  // result 0.
  const Case cases[] = {
      {"2024-05-01 08:30:05", 0, {2024, 5, 1, 8, 30, 5, 0xAA}},
      {"2024-5-1 8:3:5", 0, {2024, 5, 1, 8, 3, 5, 0xAA}},
      {"2024-05-01 08:30", -1, {2024, 5, 1, 0, 0, 0, 0xAA}},  // year, month and day stay stored
      {"2024-05-01 08:30:", 0, {2024, 5, 1, 8, 30, 0, 0xAA}},
      {"2024/05/01 08:30:05", -1, {0, 0, 0, 0, 0, 0, 0xAA}},
      {"0000-00-00 00:00:00", 0, {0, 0, 0, 0, 0, 0, 0xAA}},
      {"2024-05-01T08:30:05", -1, {0, 0, 0, 0, 0, 0, 0xAA}},
      {"", -1, {0, 0, 0, 0, 0, 0, 0xAA}},
      {"70000-300-2 1:2:3", 0, {static_cast<std::uint16_t>(70000), static_cast<std::uint8_t>(300), 2, 1, 2, 3, 0xAA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The fields start at zero so that a refused text shows which of them were stored before the
    // failure. 0xAA is a value no row would write, so it reveals a stray write to the last byte.
    KavroDateTime t{0, 0, 0, 0, 0, 0, 0xAA};
    EXPECT_EQ(parse_date_time(c.text, &t), c.result);
    EXPECT_EQ(t.year, c.want.year);
    EXPECT_EQ(t.month, c.want.month);
    EXPECT_EQ(t.day, c.want.day);
    EXPECT_EQ(t.hour, c.want.hour);
    EXPECT_EQ(t.minute, c.want.minute);
    EXPECT_EQ(t.second, c.want.second);
    EXPECT_EQ(t.reserved, 0xAA) << "the reserved byte is never written";
  }
}

// The argument is in microseconds and half a second rounds up. The first two inputs differ by one
// microsecond: a fraction of 499999 stays at :20, and 500000 moves on to :21.
TEST(StreamTexts, FormatUtcTimeRoundsToTheNearestSecond) {
  EXPECT_EQ(format_utc_time(1700000000499999ull), "2023-11-14 22:13:20");
  EXPECT_EQ(format_utc_time(1700000000500000ull), "2023-11-14 22:13:21");
  EXPECT_EQ(format_utc_time(0), "1970-01-01 00:00:00");
}

// The label keeps the first and last part of a dotted IPv4 address, puts *** between them and
// appends the port. Any other host tested here, including a name with one dot, an IPv6 address and
// an empty text, becomes the word null, while the port is still shown.
TEST(StreamTexts, MaskHostLabel) {
  EXPECT_EQ(mask_host_label("192.168.1.10", 9000), "192***10_9000");
  EXPECT_EQ(mask_host_label("192.168.1.64", 9000), "192***64_9000");
  EXPECT_EQ(mask_host_label("camera.local", 80), "null_80");
  EXPECT_EQ(mask_host_label("", 554), "null_554");
  EXPECT_EQ(mask_host_label("fe80::1", 9000), "null_9000");
}

TEST(StreamTexts, DeviceResultsAndTheirStatusTexts) {
  const std::map<int, const char*> texts = {
      {400, "id not found"},   {401, "id not found"},         {402, "id not found"},   {403, "json format invalid"},
      {404, "get frame error"}, {405, "decrypt faild"},       {406, "msg type error"}, {408, "no authority"},
      {409, "no resource"},    {410, "close direct"},         {411, "talk busy"},      {412, "talk fail"},
      {413, "not enough bandwidth"}, {414, "device playback"},
  };
  // The range runs past both ends of the table and also crosses 407, which has no entry. A result
  // without a text must map to 0, so adding a code to the client means adding it to the table as
  // well.
  for (int r = 390; r <= 420; ++r) {
    SCOPED_TRACE(r);
    const int n = status_for_device_result(r);
    auto it = texts.find(r);
    if (it == texts.end()) {
      EXPECT_EQ(n, 0);
    } else {
      // This is an assertion because 0 stands for no status, and looking up its text would then
      // prove nothing.
      ASSERT_NE(n, 0);
      EXPECT_STREQ(stream_status_text(n), it->second);
    }
  }
  // A session index of 0 means there is none, so the member is left out instead of being written
  // as 0. An empty or overlong text gives an empty string, not a JSON object with a blank status.
  EXPECT_EQ(status_json("network closed", 0), R"({"status":"network closed"})");
  EXPECT_EQ(status_json("network closed", 3), R"({"status":"network closed","session_index":3})");
  EXPECT_EQ(status_json("", 3), "");
  EXPECT_EQ(status_json(std::string(32, 'x').c_str(), 0), "") << "a status text is 31 characters at most";
}

// ---------------------------------------------------------------------------
// Start parameters
// ---------------------------------------------------------------------------

Json::Value json_of(const std::string& text) {
  // A failed parse is recorded through EXPECT_TRUE but does not stop the caller, which then goes
  // on with whatever value was left here. The failing text is printed with the message.
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, nullptr)) << text;
  return v;
}

TEST(StreamParams, ParseReadsLabelsVersionKeyAndFlags) {
  // An empty label or a zero in a row means the field must keep its default. The key column counts
  // decoded bytes: two hex digits make one byte, so 64 digits give 32, and 63 digits give 31
  // because the lone last digit is dropped.
  struct Case {
    const char* json;
    const char* label;
    int clear_text;
    std::size_t key_bytes;
    const char* why;
  };
  const Case cases[] = {
      {R"({"ip":"10.0.0.5","media port":9000})", "10***5_9000", 0, 0, "label from host and port"},
      {R"({"ip":"localhost","media port":9000})", "null_9000", 0, 0, "a name without dots"},
      {R"({"ip":"10.0.0.5","media port":9000,"log_dev":"cam-7"})", "cam-7", 0, 0, "log_dev wins"},
      {R"({"version":"v1"})", "", 1, 0, "exact v1"},
      {R"({"version":"V1"})", "", 0, 0, "V1 in capitals"},
      {R"({"version":"v1 "})", "", 0, 0, "v1 and a blank"},
      {R"({"version":"v0"})", "", 0, 0, "v0"},
      {R"({"key":"00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff"})", "", 0, 32, "64 digits"},
      {R"({"key":"00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeef"})", "", 0, 31, "63 digits"},
      {R"({"ip":null,"version":null,"channel":null})", "", 0, 0, "null leaves the fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each row gets a new object, since members missing from the JSON leave their fields alone and
    // values from an earlier row would show through.
    stream_params p;
    ASSERT_EQ(p.parse(json_of(c.json), false), 0);
    EXPECT_EQ(p.log_label, c.label);
    EXPECT_EQ(p.clear_text, c.clear_text);
    EXPECT_EQ(p.key_bytes.size(), c.key_bytes);
  }
  // One object is parsed twice on purpose. The first call stores channel 3; the second passes true
  // and must bring it to -1 although the JSON names channel 3 again.
  stream_params p;
  ASSERT_EQ(p.parse(json_of(R"({"key":"0aB1ff","channel":3,"session_index":9,"id":"k1","login_type_qx_p2p":true,
                                "analogy_channel":1})"),
                    false),
            0);
  EXPECT_EQ(p.key_bytes, (std::vector<std::uint8_t>{0x0a, 0xb1, 0xff}));
  // The comparison reads a C string, so key_text has to hold a terminating zero after the six
  // digits. The digits keep their original upper and lower case.
  EXPECT_STREQ(p.key_text.data(), "0aB1ff");
  EXPECT_EQ(p.channel, 3);
  EXPECT_EQ(p.session_index, 9u);
  EXPECT_EQ(p.id, "k1");
  EXPECT_TRUE(p.p2p);
  EXPECT_TRUE(p.analog_channel);
  ASSERT_EQ(p.parse(json_of(R"({"channel":3})"), true), 0);
  EXPECT_EQ(p.channel, -1) << "the caller asked to ignore the channel";
}

// Parsing is all or nothing: every type has to be checked before the first field is stored. A
// channel of -1 is an integer but is refused in the same way as a wrong type.
TEST(StreamParams, WrongTypedValuesGiveMinus3AndChangeNothing) {
  const char* cases[] = {
      R"({"media port":"9000"})", R"({"channel":"1"})",       R"({"channel":-1})",
      R"({"login_type_qx_p2p":"yes"})", R"({"log_dev":[1]})",       R"({"session_index":{"a":1}})",
      R"({"file size":"big"})",   R"({"record_type_ex":"x"})", R"({"speed control":"fast"})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    stream_params p;
    // Good values go in first, so that the checks after the refused parse can tell kept fields
    // from defaults.
    ASSERT_EQ(p.parse(json_of(R"({"ip":"10.0.0.5","media port":9000,"channel":2})"), false), 0);
    Json::Value v = json_of(c);
    v["ip"] = "10.9.9.9";  // would change the host if anything were taken
    EXPECT_EQ(p.parse(v, false), -3);
    EXPECT_EQ(p.host, "10.0.0.5");
    EXPECT_EQ(p.media_port, 9000);
    EXPECT_EQ(p.channel, 2);
  }
}

TEST(StreamParams, KeyIsWipedOnDestruction) {
  // The object lives in raw storage, which makes its lifetime explicit: placement new starts it
  // and the destructor call at the end of the test must finish it, or its buffers would leak.
  alignas(stream_params) unsigned char storage[sizeof(stream_params)];
  auto* p = new (storage) stream_params;
  // A key of all f digits makes every key byte 0xff and every text byte 'f', so a zero found later
  // can only come from the wipe.
  ASSERT_EQ(p->parse(json_of(R"({"key":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"})"), false), 0);
  // The addresses are taken before the wipe because the vectors are empty afterwards, and an empty
  // vector need not return its old address.
  const std::uint8_t* key_mem = p->key_bytes.data();
  const char* text_mem = p->key_text.data();
  p->wipe_key();
  EXPECT_TRUE(p->key_bytes.empty());
  EXPECT_TRUE(p->key_text.empty());
  // wipe_key cleanses before it clears; the blocks are still owned (clear keeps capacity).
  for (int i = 0; i < 32; ++i) EXPECT_EQ(key_mem[i], 0) << i;
  for (int i = 0; i < 64; ++i) EXPECT_EQ(text_mem[i], 0) << i;
  p->~stream_params();
}

// ---------------------------------------------------------------------------
// Cutting received bytes
// ---------------------------------------------------------------------------

std::vector<std::uint8_t> head_bytes(std::uint32_t hl, std::uint32_t bl, std::uint32_t tl, const char* magic = "MPTg") {
  // The fixed head is 16 bytes: the magic at 0, then three little-endian 32-bit numbers, the JSON
  // head length at 4, the body length at 8 and the total at 12. The total does not include these
  // 16 bytes, and what exceeds head plus body is payload.
  std::vector<std::uint8_t> v(16);
  std::memcpy(v.data(), magic, 4);
  kavro::store_le32(v.data() + 4, hl);
  kavro::store_le32(v.data() + 8, bl);
  kavro::store_le32(v.data() + 12, tl);
  return v;
}

// The cutter returns the full message size when it is all there, 0 when more bytes are needed, -11
// for a total that is too large and -14 for lengths that do not agree. Only the 16-byte head is
// passed here, so every verdict in the table comes from the lengths alone.
TEST(MptgCodec, CutterRefusesHeadsThatDoNotFitIn64Bits) {
  struct Case {
    std::uint32_t hl, bl, tl;
    std::int64_t want;
    const char* why;
  };
  // The limit applies to the total plus 16: 16777200 + 16 reaches 16 MiB and is refused, one less
  // is accepted. The sums must be done in 64 bits. In 32 bits 0xFFFFFFF5 + 16 would become 5, and
  // 0xFFFFFFF0 + 0x20 would become 0x10, which is below the total of 0x100 and would pass.
  const Case cases[] = {
      {10, 10, 0x1000000 - 16, -11, "16 MiB - 16"},
      {10, 10, 0x1000000 - 17, 0, "one below: wait for the bytes"},
      {10, 10, 0xFFFFFFF5u, -11, "a total that wraps in 32 bits"},
      {0xFFFFFFF0u, 0x20, 0x100, -14, "head + body wrap in 32 bits"},
      {0, 10, 20, -14, "zero head"},
      {10, 0, 20, -14, "zero body"},
      {10, 11, 20, -14, "head + body above total"},
      {10, 10, 20, 0, "sound, not yet all there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    mptg_head h;
    EXPECT_EQ(mptg_cut(head_bytes(c.hl, c.bl, c.tl), h), c.want);
  }
  // The magic is not compared: sound lengths are read.
  auto m = head_bytes(1, 1, 2, "XXXX");
  m.push_back('a');
  m.push_back('b');
  mptg_head h;
  // 16 bytes of fixed head plus a total of 2 make 18, the whole input.
  EXPECT_EQ(mptg_cut(m, h), 18);
}

TEST(MptgCodec, UnpackerHandsOnWholeMessagesOnly) {
  // Three messages of 20, 21 and 22 bytes follow each other, with payloads of 0, 1 and 2 bytes, so
  // the payload length identifies each message in the callback.
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < 3; ++i) {
    auto m = head_bytes(2, 2, 4 + i);
    m.insert(m.end(), {'{', '}', '{', '}'});
    m.insert(m.end(), static_cast<std::size_t>(i), 'p');
    stream.insert(stream.end(), m.begin(), m.end());
  }
  // Step 1 splits every field, and the full length delivers all 63 bytes at once. With step 7 the
  // third piece holds the last 6 bytes of the first message and the first byte of the second, so
  // the remainder must stay in the buffer for the next call.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(step);
    packet_buffer rx;
    std::vector<std::uint64_t> payloads;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      const std::size_t n = std::min(step, stream.size() - at);
      ASSERT_EQ(kavro::buffer_append(rx, stream.data() + at, n), 0);
      ASSERT_EQ(mptg_unpack(
                    rx, [&](const mptg_view& v) { payloads.push_back(v.payload_len()); return 0; }, [] { return true; }),
                0);
    }
    EXPECT_EQ(payloads, (std::vector<std::uint64_t>{0, 1, 2}));
    // Nothing may remain, which shows that each message handed on was also consumed.
    EXPECT_EQ(rx.unread(), 0u);
  }
}

// ---------------------------------------------------------------------------
// Sealing and opening
// ---------------------------------------------------------------------------

const std::uint8_t kKey[32] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                               0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                               0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// The tests for a wrong key length use the same bytes with a length of 31, so the length alone
// causes the refusal.
const stream_key kStreamKey{kKey, 32};

// Reads lines of the form name=hex into a map, skipping blank lines and those starting with #. If
// the file cannot be opened the map is empty, and a lookup with [] then yields an empty vector
// rather than an error.
std::map<std::string, std::vector<std::uint8_t>> vectors() {
  std::map<std::string, std::vector<std::uint8_t>> out;
  std::ifstream in(std::string(KAVRO_SOURCE_DIR) + "/tests/data/mptg_vectors.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    std::vector<std::uint8_t> b;
    // Takes two digits at a time after the equals sign: "a=0aff" gives 0x0a and 0xff. The bound i
    // + 1 keeps a single leftover digit from being read as a byte.
    for (std::size_t i = eq + 1; i + 1 < line.size(); i += 2) b.push_back(std::stoi(line.substr(i, 2), nullptr, 16));
    out[line.substr(0, eq)] = b;
  }
  return out;
}

// The view points into m, and opening writes the plain text back into the same bytes. The vector
// must therefore outlive the view and must not be resized while it is in use. It must also hold
// exactly one message, or the size check fails.
mptg_view view_of(std::vector<std::uint8_t>& m) {
  mptg_view v;
  v.data = m.data();
  EXPECT_EQ(mptg_cut(m, v.head), static_cast<std::int64_t>(m.size()));
  return v;
}

TEST(MptgCodec, OpensBodiesAndPayloadsSealedByAnotherImplementation) {
  auto vec = vectors();
  ASSERT_FALSE(vec.empty()) << "tests/data/mptg_vectors.txt";
  for (const char* name : {"answer10", "partly", "whole"}) {
    SCOPED_TRACE(name);
    // A copy is needed because opening changes the message in place.
    auto m = vec[std::string(name) + ".msg"];
    const auto v = view_of(m);
    std::size_t plain = 0;
    ASSERT_EQ(mptg_open_body(v, kStreamKey, false, plain), 0);
    const auto& body = vec[std::string(name) + ".body"];
    EXPECT_EQ(std::vector<std::uint8_t>(v.json_body(), v.json_body() + plain), body);
    if (std::string(name) == "answer10") continue;
    mptg_json j;
    // The body has to be opened first: its JSON holds encrypt_length, which says how much of the
    // payload is sealed.
    ASSERT_EQ(parse_json(reinterpret_cast<const char*>(v.json_body()), plain, false, j), 0);
    std::size_t off = 0, len = 0;
    ASSERT_EQ(mptg_open_payload(v, kStreamKey, false, j.encrypt_length, off, len), 0);
    const auto& frame = vec[std::string(name) + ".frame"];
    // Sealing adds 28 bytes. In "partly" 60 of the 100 payload bytes are sealed, which gives 32
    // plain bytes, followed by 40 that were sent clear. Starting the result at 28 lets the 32 sit
    // directly before the 40, so the frame is one run of 72 bytes.
    EXPECT_EQ(off, std::string(name) == "partly" ? 28u : 0u);
    EXPECT_EQ(len, 72u);
    EXPECT_EQ(std::vector<std::uint8_t>(v.payload() + off, v.payload() + off + len), frame);
  }
}

TEST(MptgCodec, OpeningRefusesWhatDoesNotOpenOrDoesNotFit) {
  auto vec = vectors();
  struct Case {
    const char* why;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    bool clear;
    std::int64_t encrypt_length;  // -1: the message's own
    int want_body, want_payload;
  };
  // Offsets into the message are 16 for the fixed head, 14 for the JSON head, 49 for the body and
  // 100 for the payload. Index 48 is thus the last body byte and index 59 the last sealed payload
  // byte. Changing the JSON head makes the body fail too, because the seal covers it. A sealed
  // part must be longer than its 28 extra bytes and no longer than the payload.
  const Case cases[] = {
      {"flipped body tag", [](auto& m) { m[16 + 14 + 48] ^= 1; }, false, -1, -4, 0},
      {"changed JSON head", [](auto& m) { m[18] = 'M'; }, false, -1, -4, 0},
      {"wrong key length", [](auto&) {}, false, -1, 0, 0},
      {"encrypt_length above the payload", [](auto&) {}, false, 101, 0, -4},
      {"encrypt_length 28", [](auto&) {}, false, 28, 0, -4},
      {"encrypt_length 1", [](auto&) {}, false, 1, 0, -4},
      {"flipped payload tag", [](auto& m) { m[16 + 14 + 49 + 59] ^= 1; }, false, 60, 0, -4},
      {"sealed payload under v1", [](auto&) {}, true, 60, 0, -15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto m = vec["partly.msg"];
    // The spoiling functions use fixed offsets, so a test message with other lengths has to stop
    // the test here.
    ASSERT_EQ(m.size(), 16u + 14 + 49 + 100);
    c.spoil(m);
    const auto v = view_of(m);
    const auto snapshot = m;
    std::size_t plain = 0;
    // The row is picked by its description, so rewording that text would silently turn it into a
    // run with the good key.
    const stream_key key = std::string(c.why) == "wrong key length" ? stream_key{kKey, 31} : kStreamKey;
    const int body = mptg_open_body(v, key, c.clear, plain);
    if (std::string(c.why) == "wrong key length") {
      EXPECT_EQ(body, -4);
      continue;
    }
    EXPECT_EQ(body, c.want_body);
    if (body != 0) continue;
    const auto before_payload = m;
    std::size_t off = 0, len = 0;
    // 60 is the sealed length that belongs to this message.
    const std::uint32_t el = c.encrypt_length < 0 ? 60 : static_cast<std::uint32_t>(c.encrypt_length);
    EXPECT_EQ(mptg_open_payload(v, kStreamKey, c.clear, el, off, len), c.want_payload);
    // Lengths of 101, 28 and 1 can be refused by arithmetic, before decryption starts. The rows
    // with 60 are left out, as one of them fails only when the tag is checked, and nothing is
    // promised here about the buffer after that.
    if (c.want_payload == -4 && el != 60) {
      EXPECT_EQ(m, before_payload) << "refused before any byte was touched";
    }
  }
  auto m = vec["answer10.msg"];
  // A body of exactly 28 bytes: the head says so, the rest is cut off.
  kavro::store_le32(m.data() + 8, 28);
  // The total must follow the shortened body, 20 + 28 = 48, and the vector shrinks to 16 + 48
  // bytes so that the cutter still sees one whole message. A body of 28 bytes has room for the
  // sealing overhead but for no plain text, and is refused.
  kavro::store_le32(m.data() + 12, 20 + 28);
  m.resize(16 + 20 + 28);
  const auto v = view_of(m);
  std::size_t plain = 0;
  EXPECT_EQ(mptg_open_body(v, kStreamKey, false, plain), -4);
}

// What the client builds, opened by the test device's own AES-GCM code.
struct built {
  // Holds the parts as they were on the wire: body and payload_wire are still sealed unless the
  // message was built without sealing.
  std::string head, body;
  std::vector<std::uint8_t> payload_wire;
  std::uint32_t body_len = 0;
};

// Cuts the one message in the buffer by its own length fields. The skip argument steps over a
// prefix written before the fixed head, and the unread count must match exactly, so stray bytes on
// either side are noticed.
built split(const packet_buffer& b, std::size_t skip = 0) {
  built out;
  const std::uint8_t* p = b.data + b.read + skip;
  const std::uint32_t hl = kavro::load_le32(p + 4), bl = kavro::load_le32(p + 8), tl = kavro::load_le32(p + 12);
  EXPECT_EQ(b.unread(), skip + 16 + tl);
  out.head.assign(reinterpret_cast<const char*>(p + 16), hl);
  out.body.assign(reinterpret_cast<const char*>(p + 16 + hl), bl);
  out.payload_wire.assign(p + 16 + hl + bl, p + 16 + tl);
  out.body_len = bl;
  return out;
}

TEST(MptgCodec, BuiltMessagesSealUnderTheHeadAndOpenWithAnotherImplementation) {
  const std::string head = "{\n\t\"msg_type\" : 8\n}", body = "{\n\t\"encrypt_length\" : 348\n}";
  std::vector<std::uint8_t> audio(320);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::uint8_t>(i * 3);
  struct Case {
    std::size_t seal_n;
    std::size_t payload_wire;
  };
  // The payload grows by 28 bytes as soon as any of it is sealed. With 100 of 320 sealed the wire
  // carries 128 sealed bytes and 220 clear ones, 348 in all, the same size as when everything is
  // sealed.
  for (const Case c : {Case{320, 348}, Case{0, 320}, Case{100, 348}}) {
    SCOPED_TRACE(c.seal_n);
    packet_buffer b;
    ASSERT_EQ(mptg_build(b, nullptr, head, body, audio.data(), audio.size(), c.seal_n, kStreamKey, false), 0);
    const auto m = split(b);
    EXPECT_EQ(m.head, head);
    EXPECT_EQ(m.body_len, body.size() + 28);
    ASSERT_EQ(m.payload_wire.size(), c.payload_wire);
    // The JSON head travels in clear but is the associated data for both seals, so opening needs
    // exactly the bytes that were sent.
    const testdevice::wire::cspan aad(reinterpret_cast<const std::uint8_t*>(m.head.data()), m.head.size());
    const auto opened = testdevice::wire::gcm_open(
        kKey, {reinterpret_cast<const std::uint8_t*>(m.body.data()), m.body.size()}, {aad});
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), body);
    std::vector<std::uint8_t> plain;
    if (c.seal_n) {
      const auto p = testdevice::wire::gcm_open(kKey, {m.payload_wire.data(), c.seal_n + 28}, {aad});
      ASSERT_TRUE(p);
      plain = *p;
      // The clear rest follows the sealed part directly; adding it to the opened bytes must give
      // back the whole audio block.
      plain.insert(plain.end(), m.payload_wire.begin() + static_cast<std::ptrdiff_t>(c.seal_n + 28), m.payload_wire.end());
    } else {
      plain = m.payload_wire;
    }
    EXPECT_EQ(plain, audio);
  }
  // Clear-text version: the body as written; a payload to seal is refused.
  packet_buffer b;
  ASSERT_EQ(mptg_build(b, "[stream] talk_ch_1", head, body, audio.data(), audio.size(), 0, kStreamKey, true), 0);
  // With a label, a prefix comes before the message: 8 bytes of marker, a 4-byte length, then the
  // label. The label has 18 characters and its stored length is 19, so 12 + 19 bytes are skipped.
  const auto m = split(b, 12 + 19);
  EXPECT_EQ(m.body, body);
  EXPECT_EQ(std::memcmp(b.data, "QXP2PMSG", 8), 0);
  EXPECT_EQ(kavro::load_le32(b.data + 8), 19u);
  // Both refused builds below must leave the write position where it was, so a failed message adds
  // nothing to the bytes already queued.
  const auto before = b.write;
  EXPECT_EQ(mptg_build(b, nullptr, head, body, audio.data(), audio.size(), 320, kStreamKey, true), -15);
  EXPECT_EQ(b.write, before);
  EXPECT_EQ(mptg_build(b, nullptr, head, body, nullptr, 0, 0, stream_key{kKey, 31}, false), -3);
  EXPECT_EQ(b.write, before);
}

// ---------------------------------------------------------------------------
// Reading JSON
// ---------------------------------------------------------------------------

TEST(MptgCodec, ParseJsonTakesMembersOfTheirTypeOnly) {
  struct Case {
    const char* text;
    bool live;
    int ret, kind, result;
    std::uint32_t el;
    bool result_in_body;
    const char* check_id;
  };
  // A member of the wrong type counts as absent. An object with no usable member gives -1, and
  // text that is not a complete JSON object gives -5. A missing result reads as 200.
  // result_in_body is set when a result comes without msg_type; in the row with check_id and
  // session_id the 400 is ignored and 200 stays. index_time makes a message usable only when live
  // is true.
  const Case cases[] = {
      {R"({"msg_type":8})", false, 0, 8, 200, 0, false, ""},
      {R"({"msg_type":8,"result":409})", false, 0, 8, 409, 0, false, ""},
      {"\xEF\xBB\xBF{\"msg_type\":4}", false, 0, 4, 200, 0, false, ""},
      {"{\n\t\"msg_type\" : 10\n}", false, 0, 10, 200, 0, false, ""},
      {R"({"msg_type":"8"})", false, -1, 0, 0, 0, false, ""},  // read as a body with nothing in it
      {R"({"result":409})", false, 0, 0, 409, 0, true, ""},
      {R"({"encrypt_length":60})", false, 0, 0, 200, 60, false, ""},
      {R"({"encrypt_length":60,"result":200})", false, 0, 0, 200, 60, true, ""},
      {R"({"encrypt_length":"60"})", false, -1, 0, 0, 0, false, ""},
      {R"({"check_id":"c1","session_id":"s1","result":400})", false, 0, 0, 200, 0, false, "c1"},
      {R"({"check_id":5,"result":"200"})", false, -1, 0, 0, 0, false, ""},
      {R"({"index_time":77})", true, 0, 0, 200, 0, false, ""},
      {R"({"index_time":77})", false, -1, 0, 0, 0, false, ""},
      {"{}", false, -1, 0, 0, 0, false, ""},
      {"[1,2]", false, -5, 0, 0, 0, false, ""},
      {"{\"a\":", false, -5, 0, 0, 0, false, ""},
      {"", false, -5, 0, 0, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    mptg_json j;
    EXPECT_EQ(parse_json(c.text, std::strlen(c.text), c.live, j), c.ret);
    // A refused text leaves nothing to compare, so the other columns of those rows are just
    // filler.
    if (c.ret != 0) continue;
    EXPECT_EQ(j.kind, c.kind);
    EXPECT_EQ(j.result, c.result);
    EXPECT_EQ(j.encrypt_length, c.el);
    EXPECT_EQ(j.result_in_body, c.result_in_body);
    EXPECT_EQ(j.check_id, c.check_id);
  }
  // Deep nesting is refused before the reader recurses into it.
  const std::string deep = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  mptg_json d;
  EXPECT_EQ(parse_json(deep.data(), deep.size(), false, d), -5);
  // Of the three result members the first one at the top level counts: not the 1 inside x, and not
  // the later 7.
  const std::string nested = R"({"result":409,"x":{"result":1,"y":[{"msg_type":3}]},"result":7})";
  ASSERT_EQ(parse_json(nested.data(), nested.size(), false, d), 0);
  EXPECT_EQ(d.result, 409) << "nested members and repeated names do not count";
  mptg_json j;
  const char* text = R"({"encrypt_length":0,"index_time":1700000000000})";
  ASSERT_EQ(parse_json(text, std::strlen(text), true, j), 0);
  EXPECT_TRUE(j.has_index_time);
  // This value does not fit in 32 bits, so the check also catches a time that was narrowed on the
  // way.
  EXPECT_EQ(j.index_time, 1700000000000u);
}

TEST(MptgCodec, JsonIsWrittenInJsonCppsDefaultLayout) {
  Json::Value v;
  v["seq"] = 3;
  v["check_id"] = "c";
  // The members come out sorted by name, not in the order they were set, because Json::Value keeps
  // them ordered. The layout uses tabs and a blank on both sides of the colon, with no line break
  // at the end.
  EXPECT_EQ(write_json(v), "{\n\t\"check_id\" : \"c\",\n\t\"seq\" : 3\n}");
}

}  // namespace
