// Connect records as the three connect exports receive them, and what a login
// makes of them: the widened record, the login options for the route finder
// and the login record. Host records live in heap blocks of exactly their
// form's size, so under the sanitizers a read past the form shows up.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "session/login_options.h"

using namespace kavro;

namespace {

// Empty callbacks with four different signatures. The tests compare their addresses to see that
// each one lands in its own field, and do not call them.
void on_data(std::uint32_t, const void*, std::uint32_t, std::uintptr_t) {}
void on_status(std::uint32_t, std::uintptr_t) {}
void on_devinfo(std::uint32_t, const char*, const char*, std::uintptr_t) {}
void on_status_ex(std::uint32_t, const void*, std::uintptr_t) {}

// A 384-byte record in which every field the login reads is set.
KavroLoginParam full_record() {
  KavroLoginParam p{};
  p.address = "192.168.1.64";
  p.port = 34567;
  p.user_name = "admin";
  p.password = "pass:word";
  // Window and user values are arbitrary numbers that are carried through as they are; nothing
  // here is dereferenced.
  p.window = reinterpret_cast<void*>(std::uintptr_t{0x12345678});
  p.window_message = 0x401;
  p.user = 0xC0FFEE;
  p.auto_reconnect = 1;
  p.data_callback = on_data;
  p.word_72 = 9;
  p.status_callback = on_status;
  p.login_type = 1;
  p.second_address = "ids.example.net";
  p.login_flag_byte = 0x5A;
  // Byte 105 asks to find the protocol and byte 107 names one. With both set, the named one wins,
  // so the full record logs in with "http".
  p.auto_protocol = 1;
  p.oem_type = 6;
  p.protocol = 2;
  p.devinfo_callback = on_devinfo;
  p.status_callback_ex = on_status_ex;
  // The quotes inside the text have to be escaped in the options JSON, so a writer that pastes
  // texts together would break on this record.
  p.remote_terminal_info = "pc-01 \"front desk\"";
  p.http_api_version_check = 1;
  p.has_real_protocol = 1;
  p.stop_at_cgi = 1;
  p.new_cgi_check = 1;
  p.register_uid = "reg-01";
  p.extra_json = "{\"ext_data\":[1]}";
  return p;
}

// The first `size` bytes of `p` as the host hands them over.
std::unique_ptr<unsigned char[]> host_block(const KavroLoginParam& p, std::size_t size) {
  auto block = std::make_unique<unsigned char[]>(size);
  std::memcpy(block.get(), &p, size);
  return block;
}

// The host block is freed on return, so the result has to be a copy. Its text pointers still hold,
// because they point to literals and not into the block. A refused record is reported and replaced
// by an empty one, so the caller can go on.
KavroLoginParam widened(const KavroLoginParam& p, std::size_t size) {
  const auto block = host_block(p, size);
  const auto wide = widen_login_param(block.get(), size);
  EXPECT_TRUE(wide.has_value());
  return wide.value_or(KavroLoginParam{});
}

Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  // A text that doesn't parse fails the test with the reader's message and the text itself, and
  // the test then goes on with what was read.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n" << text;
  return value;
}

Json::Value options_of(const KavroLoginParam& p, const std::string& label = "[label]") {
  const auto json = login_options_json(p, label);
  EXPECT_TRUE(json.has_value());
  return json ? parse(*json) : Json::Value();
}

// What sha256sum says of `input`, in lower-case hex.
std::string sha256sum(const std::string& input) {
  // The input goes into a shell command between single quotes, and a quote inside it would end
  // them early.
  EXPECT_EQ(input.find('\''), std::string::npos) << "the shell quoting below cannot carry a quote";
  // printf '%s' adds no newline; with echo the newline would be hashed too and the digest would
  // differ.
  const std::string command = "printf '%s' '" + input + "' | sha256sum";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen failed";
    return {};
  }
  char digits[64];
  // The digest is 64 hex digits, followed by blanks and a file mark that are left unread. The
  // buffer has no terminator, so the string is built from the count; a failed command gives a
  // shorter text, which the callers' length check notices.
  const std::size_t n = std::fread(digits, 1, sizeof digits, pipe);
  pclose(pipe);
  return std::string(digits, n);
}

// The complete set of option names. The tests compare it with the names found in the JSON, so a
// new option has to be added here as well.
const std::vector<std::string> kOptionKeys = {
    "ip or id",     "ddns id server addr", "p2p alone", "log_msg",      "remote_terminal_info",
    "register_uid", "enable_http_api_version_check",    "enable_new_cgi_check", "p2p type",
    "port",         "oem type int",        "login type int", "protocol", "has_real_protocol", "log_dev"};

}  // namespace

// ---------------------------------------------------------------------------
// Widening the short forms
// ---------------------------------------------------------------------------

struct FieldRange {
  // A stretch of bytes that is copied from the host's record to the same offset in the wide one.
  std::size_t offset;
  std::size_t width;
};
struct WidenCase {
  std::size_t size;
  std::vector<FieldRange> copied;
  const char* why;
};

TEST(LoginOptionsWiden, ShortFormsCopyOnlyTheirFieldsIntoAZeroRecord) {
  // The gaps in this list are alignment: bytes 12 to 15, 44 to 47, 60 to 63 and 76 to 79. They
  // must read as zero even when the host left something in them.
  const std::vector<FieldRange> basic = {{0, 8},  {8, 4},  {16, 8}, {24, 8}, {32, 8}, {40, 4},
                                         {48, 8}, {56, 4}, {64, 8}, {72, 4}, {80, 8}};
  std::vector<FieldRange> ex = basic;
  // Adds the login type, the second address and bytes 104 and 106. Byte 105 is inside the 107
  // bytes but is left out, so this form can't ask to find the protocol.
  ex.insert(ex.end(), {{88, 4}, {96, 8}, {104, 1}, {106, 1}});
  const WidenCase cases[] = {
      {88, basic, "88-byte form: alignment bytes read as zero"},
      {107, ex, "107-byte form: byte 105 and the alignment bytes read as zero"},
      {384, {{0, 384}}, "384-byte form: taken whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Every byte of the host's block is set, alignment and byte 105 included.
    auto block = std::make_unique<unsigned char[]>(c.size);
    // The top bit makes each byte nonzero, so a byte that should have been dropped can't pass for
    // zero, and the low bits show a shifted copy. Byte 105 becomes 0x80 | 0x69 = 0xE9.
    for (std::size_t i = 0; i < c.size; ++i) block[i] = static_cast<unsigned char>(0x80 | (i & 0x7F));
    unsigned char want[384] = {};
    for (const auto& f : c.copied) std::memcpy(want + f.offset, block.get() + f.offset, f.width);

    const auto wide = widen_login_param(block.get(), c.size);
    ASSERT_TRUE(wide.has_value());
    // The record is compared as raw bytes, not field by field, so the alignment bytes are checked
    // too. That holds only if widening starts from a fully zeroed record.
    const auto* got = reinterpret_cast<const unsigned char*>(&*wide);
    for (std::size_t i = 0; i < sizeof want; ++i) ASSERT_EQ(got[i], want[i]) << "byte " << i;
  }
}

TEST(LoginOptionsWiden, RefusesANullRecordAndOtherSizes) {
  EXPECT_FALSE(widen_login_param(nullptr, 88).has_value());
  EXPECT_FALSE(widen_login_param(nullptr, 384).has_value());
  const KavroLoginParam p = full_record();
  // Sizes right next to the three accepted ones, and the very small ones. The size has to match
  // exactly; a longer block is not taken as the next shorter form.
  for (std::size_t size : {0, 1, 87, 89, 106, 108, 383}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(widen_login_param(host_block(p, size).get(), size).has_value());
  }
  // One byte more than the record has, so the size must be refused before anything is read.
  EXPECT_FALSE(widen_login_param(&p, 385).has_value());
}

// ---------------------------------------------------------------------------
// Login options
// ---------------------------------------------------------------------------

struct WantOptions {
  std::string ip_or_id;
  std::string server;
  std::string remote_terminal_info;
  std::string register_uid;
  int version_check;
  int new_cgi_check;
  std::string p2p_type;
  unsigned port;
  unsigned oem_type;
  unsigned login_type;
  std::string protocol;
  bool has_real_protocol;
};
struct FormCase {
  std::size_t size;
  WantOptions want;
  const char* why;
};

TEST(LoginOptionsJson, EachRecordFormGivesItsOptions) {
  // The three forms come from the same full record, so the differences are due to its length
  // alone. At 88 bytes the login type, at offset 88, is already missing: it reads as 0, the type
  // text is "ip" and no server address is given. At 107 bytes type 1 and its address are there,
  // but the protocol at byte 107 is not.
  const FormCase cases[] = {
      {88, {"192.168.1.64", "", "", "", 0, 0, "ip", 34567, 0, 0, "media", false}, "88-byte form: a direct login"},
      {107,
       {"192.168.1.64", "ids.example.net", "", "", 0, 0, "id", 34567, 6, 1, "media", false},
       "107-byte form: login type, second address and OEM type; byte 105 dropped, no byte 107"},
      {384,
       {"192.168.1.64", "ids.example.net", "pc-01 \"front desk\"", "reg-01", 1, 1, "id", 34567, 6, 1, "http", true},
       "384-byte form: every field"},
  };
  const KavroLoginParam full = full_record();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string label = log_label(full.address, full.port);
    const Json::Value o = options_of(widened(full, c.size), label);
    ASSERT_TRUE(o.isObject());
    const std::vector<std::string> names = o.getMemberNames();
    // Comparing the sets finds an option too many as well as one that is missing.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              std::set<std::string>(kOptionKeys.begin(), kOptionKeys.end()));
    EXPECT_EQ(o["ip or id"].asString(), c.want.ip_or_id);
    EXPECT_EQ(o["ddns id server addr"].asString(), c.want.server);
    // The JSON type is part of what is expected: this option is a boolean, while the version check
    // below is a number 0 or 1. A reader that tests the type would not accept one for the other.
    EXPECT_TRUE(o["p2p alone"].isBool());
    EXPECT_FALSE(o["p2p alone"].asBool());
    EXPECT_EQ(o["log_msg"].asString(), "sdk_new");
    EXPECT_EQ(o["remote_terminal_info"].asString(), c.want.remote_terminal_info);
    EXPECT_EQ(o["register_uid"].asString(), c.want.register_uid);
    EXPECT_TRUE(o["enable_http_api_version_check"].isInt());
    EXPECT_EQ(o["enable_http_api_version_check"].asInt(), c.want.version_check);
    EXPECT_EQ(o["enable_new_cgi_check"].asInt(), c.want.new_cgi_check);
    EXPECT_EQ(o["p2p type"].asString(), c.want.p2p_type);
    EXPECT_TRUE(o["port"].isUInt());
    EXPECT_EQ(o["port"].asUInt(), c.want.port);
    EXPECT_EQ(o["oem type int"].asUInt(), c.want.oem_type);
    EXPECT_EQ(o["login type int"].asUInt(), c.want.login_type);
    EXPECT_EQ(o["protocol"].asString(), c.want.protocol);
    EXPECT_TRUE(o["has_real_protocol"].isBool());
    EXPECT_EQ(o["has_real_protocol"].asBool(), c.want.has_real_protocol);
    EXPECT_EQ(o["log_dev"].asString(), "[192.168.1.64:34567]");
  }
}

struct ProtocolCase {
  std::size_t size;
  std::uint8_t byte105;
  std::uint8_t byte107;
  const char* protocol;
  const char* why;
};

TEST(LoginOptionsJson, ProtocolFollowsBytes105And107) {
  // Byte 107 is looked at first: 1 gives "media", 2 "http", 4 "https" and the other nonzero values
  // here "auto". If it is 0, byte 105 chooses between "auto" and "media". The short forms carry
  // neither byte, so they end up with "media".
  const ProtocolCase cases[] = {
      {88, 1, 4, "media", "88-byte form has neither byte"},
      {107, 1, 4, "media", "107-byte form: byte 105 is not taken and byte 107 is beyond it"},
      {384, 0, 0, "media", "no protocol, none to find"},
      {384, 1, 0, "auto", "no protocol, find it"},
      {384, 0, 1, "media", "private protocol"},
      {384, 1, 1, "media", "a given protocol wins over byte 105"},
      {384, 0, 2, "http", "HTTP"},
      {384, 0, 3, "auto", "3 is no protocol of its own"},
      {384, 0, 4, "https", "HTTPS"},
      {384, 1, 4, "https", "HTTPS wins over byte 105"},
      {384, 0, 5, "auto", "unknown value"},
      {384, 0, 255, "auto", "unknown value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    KavroLoginParam p = full_record();
    p.auto_protocol = c.byte105;
    p.protocol = c.byte107;
    const KavroLoginParam wide = widened(p, c.size);
    EXPECT_EQ(options_of(wide)["protocol"].asString(), c.protocol);
    device_login_record record;
    ASSERT_EQ(fill_login_record(wide, "[label]", record), login_refusal::none);
    // The JSON and the login record have to name the same protocol, whichever of them a later step
    // reads.
    EXPECT_EQ(record.protocol, c.protocol);
  }
}

struct LoginTypeCase {
  std::uint32_t login_type;
  const char* second_address;
  std::string p2p_type;
  std::string server;
};

TEST(LoginOptionsJson, LoginTypeSelectsP2PTypeAndServerAddress) {
  const std::string address = "192.168.1.64";
  const std::string second = "ids.example.net";
  // Types 1, 10 and 11 take the second address as the server, and type 23 takes the main address.
  // The others give an empty server, even if a second address is set, as type 0 and type 3 show.
  // Numbers without a route of their own fall back to "ip".
  const LoginTypeCase cases[] = {
      {0, "ids.example.net", "ip", ""},  // a second address is not taken by a direct login
      {1, "ids.example.net", "id", second},
      {2, nullptr, "tutk", ""},
      {3, "ids.example.net", "ip", ""},
      {4, nullptr, std::string(customer_p2p_type_of(4)), ""},
      {5, nullptr, "vv", ""},
      {6, nullptr, "ip", ""},
      {7, nullptr, "qxvv", ""},
      {8, nullptr, "ip", ""},
      {9, nullptr, "shangyun v2", ""},
      {10, "ids.example.net", std::string(customer_p2p_type_of(10)), second},
      {11, "ids.example.net", std::string(customer_p2p_type_of(11)), second},
      {12, nullptr, "vv", ""},
      {16, nullptr, "vv", ""},
      {21, nullptr, "vv", ""},
      {22, nullptr, "tutk", ""},
      {23, "ids.example.net", "ddns", address},  // the address is the DDNS name
      {24, nullptr, "qx", ""},
      {25, nullptr, "ip", ""},
      {1000, nullptr, "ip", ""},
      {0xFFFFFFFF, nullptr, "ip", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login_type);
    KavroLoginParam p = full_record();
    p.login_type = c.login_type;
    p.second_address = c.second_address;
    const Json::Value o = options_of(p);
    EXPECT_EQ(o["p2p type"].asString(), c.p2p_type);
    EXPECT_EQ(o["ddns id server addr"].asString(), c.server);
    // The number itself is passed on unchanged, also where the type text fell back to "ip".
    EXPECT_EQ(o["login type int"].asUInt(), c.login_type);
    EXPECT_EQ(ddns_id_server_addr(p), c.server);
    // The same choice is reached through the options, the server function and the route lookup;
    // all three must agree.
    EXPECT_EQ(route_of_login_type(c.login_type).p2p_type, c.p2p_type);
  }
}

TEST(LoginOptionsJson, LoginTypeThatNeedsASecondAddressIsRefusedWithoutOne) {
  for (std::uint32_t type : {1u, 10u, 11u}) {
    EXPECT_TRUE(route_of_login_type(type).needs_second_address()) << type;
    // A null pointer and an empty text both count as missing.
    for (const char* missing : {static_cast<const char*>(nullptr), ""}) {
      SCOPED_TRACE(testing::Message() << "type " << type << (missing ? ", empty text" : ", null text"));
      KavroLoginParam p = full_record();
      p.login_type = type;
      p.second_address = missing;
      EXPECT_EQ(check_login_param(p), login_refusal::second_address_missing);
      EXPECT_FALSE(login_options_json(p, "[label]").has_value());
      device_login_record record;
      // A mark that shows whether a refused fill touched the record. The comparison below covers
      // the whole record, so the refusal has to be decided before the first field is written.
      record.address = "kept";
      EXPECT_EQ(fill_login_record(p, "[label]", record), login_refusal::second_address_missing);
      EXPECT_EQ(record, [] {
        device_login_record r;
        r.address = "kept";
        return r;
      }());
    }
  }
  // Type 23 is in this list although it has a server address, because it takes that from the main
  // address.
  for (std::uint32_t type : {0u, 2u, 4u, 5u, 23u, 24u}) {
    SCOPED_TRACE(type);
    KavroLoginParam p = full_record();
    p.login_type = type;
    p.second_address = nullptr;
    EXPECT_FALSE(route_of_login_type(type).needs_second_address());
    EXPECT_EQ(check_login_param(p), login_refusal::none);
  }
}

TEST(LoginOptionsJson, CustomerP2PTypesAreDistinctFromTheBuiltInOnes) {
  // The route finder tells routes apart by these texts alone.
  std::set<std::string_view> texts = {"ip",  "id",   "tutk", "dovex", "vv",          "qxvv", "talmora",
                                      "vanto ur", "pexa", "ddns", "shangyun v2", "qx"};
  for (std::uint32_t type : {4u, 10u, 11u}) {
    const std::string_view code = customer_p2p_type_of(type);
    EXPECT_FALSE(code.empty()) << type;
    // insert reports false if the text is already in the set, so this finds a clash with a
    // built-in text and also one among the three customer texts.
    EXPECT_TRUE(texts.insert(code).second) << code;
  }
  // A type without a customer text gives an empty one, not an error.
  EXPECT_TRUE(customer_p2p_type_of(5).empty());
}

// The route finder refuses a port above 65535 (status 2); on the way there it
// is never cut to another port.
TEST(LoginOptionsJson, PortTravelsUncut) {
  // The values around 65535 show a cut to 16 bits: 65536 would become 0 and 70000 would become
  // 70000 - 65536 = 4464, both valid ports of something else.
  for (const std::uint32_t port : {0u, 80u, 65535u, 65536u, 70000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(port);
    KavroLoginParam p = full_record();
    p.port = port;
    device_login_record record;
    EXPECT_EQ(check_login_param(p), login_refusal::none);
    EXPECT_EQ(options_of(p)["port"].asUInt(), port);
    ASSERT_EQ(fill_login_record(p, "[label]", record), login_refusal::none);
    EXPECT_EQ(record.port, port);
    // The port to connect to starts out equal to the given one and must keep its full width as
    // well.
    EXPECT_EQ(record.connect_port, port);
  }
}

TEST(LoginOptionsJson, TextsSurviveTheJsonUnchanged) {
  KavroLoginParam p = full_record();
  // Two bytes of UTF-8, quotes and a backslash; the texts below add a line break, a tab and a
  // control character. Each needs its own treatment in JSON, and the reader must give back the
  // same bytes.
  p.address = "cam\xC3\xA9-\"1\"\\";
  p.remote_terminal_info = "line\nbreak\ttab";
  p.register_uid = "\x01uid";
  const std::string label = "[cam\xC3\xA9:1]";
  const Json::Value o = options_of(p, label);
  EXPECT_EQ(o["ip or id"].asString(), p.address);
  EXPECT_EQ(o["remote_terminal_info"].asString(), p.remote_terminal_info);
  EXPECT_EQ(o["register_uid"].asString(), p.register_uid);
  EXPECT_EQ(o["log_dev"].asString(), label);
}

// ---------------------------------------------------------------------------
// Label and register hash
// ---------------------------------------------------------------------------

struct LabelCase {
  std::string address;
  std::uint32_t port;
  std::string label;
};

TEST(LoginOptionsLabel, AddressAndPortCutTo63Characters) {
  // The label is cut at 63 characters after it has been put together, so its end goes first. With
  // 55 letters it is 1 + 55 + 1 + 5 + 1 = 63 and fits. With 200 letters the opening bracket and 62
  // letters use up the space, and the port is gone.
  const LabelCase cases[] = {
      {"192.168.1.10", 8000, "[192.168.1.10:8000]"},
      {"", 0, "[:0]"},
      {std::string(55, 'a'), 65535, "[" + std::string(55, 'a') + ":65535]"},  // exactly 63
      {std::string(56, 'a'), 65535, "[" + std::string(56, 'a') + ":65535"},   // 64, the bracket goes
      {std::string(200, 'b'), 80, "[" + std::string(62, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string label = log_label(c.address, c.port);
    EXPECT_EQ(label, c.label);
    EXPECT_LE(label.size(), 63u);
  }
}

struct HashCase {
  const char* register_uid;
  const char* address;
  std::uint32_t port;
  std::string input;
};

TEST(LoginOptionsRegisterHash, IsSha256OfUidAddressAndDecimalPort) {
  // The three parts follow each other without a separator, and the port is written in decimal:
  // "u", "a" and 80 give "ua80". Port 0 is not left out but adds a "0".
  const HashCase cases[] = {
      {"u", "a", 80, "ua80"},
      {"reg-01", "192.168.1.64", 34567, "reg-01192.168.1.6434567"},
      {"uid", "ABC123", 0, "uidABC1230"},
      {"x", "host.example", 65535, "xhost.example65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The expected digest comes from a separate program, so a mistake in the library's own hashing
    // can't confirm itself.
    const std::string want = sha256sum(c.input);
    ASSERT_EQ(want.size(), 64u);
    EXPECT_EQ(register_hash(c.register_uid, c.address, c.port), want);

    KavroLoginParam p = full_record();
    p.register_uid = c.register_uid;
    p.address = c.address;
    p.port = c.port;
    device_login_record record;
    // The same hash has to arrive in the login record, where it is computed from the record's own
    // texts and port.
    ASSERT_EQ(fill_login_record(p, "[label]", record), login_refusal::none);
    EXPECT_EQ(record.register_hash, want);
  }
}

TEST(LoginOptionsRegisterHash, EmptyWithoutUidOrAddress) {
  EXPECT_EQ(register_hash("", "192.168.1.64", 80), "");
  EXPECT_EQ(register_hash("uid", "", 80), "");
  EXPECT_EQ(register_hash("", "", 0), "");
  // The first round takes away the register uid, the second the address; either one missing is
  // enough for an empty hash.
  for (int which = 0; which < 2; ++which) {
    KavroLoginParam p = full_record();
    (which == 0 ? p.register_uid : p.address) = nullptr;
    device_login_record record;
    // A hash left from before must be cleared. If the fill merely skipped the hash, this text
    // would remain.
    record.register_hash = "from an earlier login";
    ASSERT_EQ(fill_login_record(p, "[label]", record), login_refusal::none);
    EXPECT_EQ(record.register_hash, "") << (which == 0 ? "no register uid" : "no address");
  }
}

// ---------------------------------------------------------------------------
// The login record
// ---------------------------------------------------------------------------

namespace {

using text_member = std::string device_login_record::*;
// The text fields of the login record, used to fill, clear and check them in a loop. A new text
// field has to be added here, or the copy and move tests would leave it at its default and miss an
// error in it.
const text_member kTexts[] = {
    &device_login_record::address,  &device_login_record::label,
    &device_login_record::connect_address, &device_login_record::user,
    &device_login_record::password, &device_login_record::protocol,
    &device_login_record::oem_text, &device_login_record::remote_terminal_info,
    &device_login_record::register_hash, &device_login_record::cookie,
    &device_login_record::csrf_token, &device_login_record::default_username,
    &device_login_record::extra_json,
};

// A record in which no field has its default; texts long enough to live on the heap.
device_login_record filled_record() {
  device_login_record r;
  int n = 0;
  // Each text has its own number, so two swapped fields are noticed. The 40 extra characters
  // exceed the short-string storage of the common standard libraries, so a move really hands over
  // a heap block.
  for (text_member m : kTexts) r.*m = "text number " + std::to_string(++n) + std::string(40, 'x');
  r.port = 1;
  r.connect_port = 2;
  r.oem_type = 3;
  r.login_flag_byte = 4;
  // The default here is 1, so 0 is the value that differs from a fresh record.
  r.auto_reconnect = 0;
  r.http_api_version_check = 5;
  r.new_cgi_check = 6;
  r.stop_at_cgi = 7;
  r.stopped_at_cgi = 8;
  r.send_p2p_dbg_msg = 9;
  r.hwnd = 10;
  r.window_message = 11;
  r.user_value = 12;
  r.data_callback = on_data;
  r.status_callback = on_status;
  r.devinfo_callback = on_devinfo;
  r.status_callback_ex = on_status_ex;
  r.login_value = 13;
  r.secure_mode = 14;
  r.login_encoding = 15;
  r.enable_encryption = 16;
  r.password_enc = 17;
  r.support_recover_password = 18;
  r.use_recover_password = 19;
  r.channel_num = 20;
  r.analog_channel_num = 21;
  r.activation_pwd = 22;
  r.syn_activation_pwd_enable = 23;
  r.bHas_default_connect_pwd = 24;
  return r;
}

// Builds the state expected of a record that has been moved from: numbers and callbacks as before,
// texts empty. It works on its own copy, so the caller's record stays whole.
device_login_record without_texts(device_login_record r) {
  for (text_member m : kTexts) (r.*m).clear();
  return r;
}

}  // namespace

TEST(LoginRecord, FreshRecordReconnectsAndHoldsNothingElse) {
  const device_login_record r;
  for (text_member m : kTexts) EXPECT_TRUE((r.*m).empty());
  // The one number that does not start at zero: a record that nobody has filled yet already asks
  // for reconnecting.
  EXPECT_EQ(r.auto_reconnect, 1);
  // Collected as 64-bit values so fields of different widths can be checked in one loop without
  // losing bits.
  const std::uint64_t numbers[] = {r.port,
                                   r.connect_port,
                                   r.oem_type,
                                   r.login_flag_byte,
                                   r.http_api_version_check,
                                   r.new_cgi_check,
                                   r.stop_at_cgi,
                                   r.stopped_at_cgi,
                                   r.send_p2p_dbg_msg,
                                   r.hwnd,
                                   r.window_message,
                                   r.user_value,
                                   r.login_value,
                                   r.secure_mode,
                                   r.login_encoding,
                                   r.enable_encryption,
                                   r.password_enc,
                                   r.support_recover_password,
                                   r.use_recover_password,
                                   r.channel_num,
                                   r.analog_channel_num,
                                   r.activation_pwd,
                                   r.syn_activation_pwd_enable,
                                   r.bHas_default_connect_pwd};
  for (std::uint64_t v : numbers) EXPECT_EQ(v, 0u);
  EXPECT_EQ(r.data_callback, nullptr);
  EXPECT_EQ(r.status_callback, nullptr);
  EXPECT_EQ(r.devinfo_callback, nullptr);
  EXPECT_EQ(r.status_callback_ex, nullptr);
}

TEST(LoginRecord, CopyKeepsEveryFieldOnBothSides) {
  const device_login_record original = filled_record();
  device_login_record source = original;
  // Checks first that the comparison accepts an equal copy, since the checks after it rely on
  // that.
  EXPECT_EQ(source, original);
  const device_login_record constructed(source);
  EXPECT_EQ(constructed, original);
  device_login_record assigned;
  assigned = source;
  EXPECT_EQ(assigned, original);
  // The source must be unchanged after both copies; a copy that took over its texts would show
  // here.
  EXPECT_EQ(source, original);
}

TEST(LoginRecord, MoveTakesEveryFieldAndLeavesNumbersWithEmptyTexts) {
  const device_login_record original = filled_record();
  {
    SCOPED_TRACE("move construction");
    device_login_record source = original;
    const device_login_record target(std::move(source));
    EXPECT_EQ(target, original);
    // The standard leaves a moved-from string in an unspecified state, so the record has to empty
    // its texts itself for this to be certain. The numbers are still there in the source after the
    // move.
    EXPECT_EQ(source, without_texts(original));
  }
  {
    SCOPED_TRACE("move assignment");
    device_login_record source = original;
    device_login_record target;
    // The target already holds a text, so the assignment has to replace it and not merely fill
    // empty fields.
    target.cookie = "replaced";
    target = std::move(source);
    EXPECT_EQ(target, original);
    EXPECT_EQ(source, without_texts(original));
  }
  {
    SCOPED_TRACE("move assignment to itself");
    device_login_record record = original;
    device_login_record& alias = record;
    // A member-by-member move that then clears the source would wipe the record here; assigning to
    // itself has to leave everything in place.
    record = std::move(alias);
    EXPECT_EQ(record, original);
  }
}

TEST(LoginRecord, FillTakesEveryCallerFieldAndKeepsLoginResults) {
  const KavroLoginParam p = full_record();
  // Starting from a record with no defaults shows both sides: the caller's fields must lose these
  // values, and the login results must keep them.
  device_login_record record = filled_record();  // an earlier login's results
  const device_login_record before = record;
  const std::string label = log_label(p.address, p.port);
  ASSERT_EQ(fill_login_record(p, label, record), login_refusal::none);

  EXPECT_EQ(record.address, "192.168.1.64");
  EXPECT_EQ(record.port, 34567u);
  EXPECT_EQ(record.label, "[192.168.1.64:34567]");
  // The connect address and port begin as the given ones.
  EXPECT_EQ(record.connect_address, "192.168.1.64");
  EXPECT_EQ(record.connect_port, 34567u);
  EXPECT_EQ(record.user, "admin");
  EXPECT_EQ(record.password, "pass:word");
  EXPECT_EQ(record.protocol, "http");
  // The text is "default" although the OEM type is 6, so it is not derived from the number at this
  // point.
  EXPECT_EQ(record.oem_text, "default");
  EXPECT_EQ(record.oem_type, 6u);
  EXPECT_EQ(record.login_flag_byte, 0x5Au);
  // The record held 0 before, so the 1 comes from the caller's field.
  EXPECT_EQ(record.auto_reconnect, 1);
  EXPECT_EQ(record.remote_terminal_info, "pc-01 \"front desk\"");
  EXPECT_EQ(record.register_hash, sha256sum("reg-01192.168.1.6434567"));
  EXPECT_EQ(record.http_api_version_check, 1);
  EXPECT_EQ(record.new_cgi_check, 1);
  EXPECT_EQ(record.stop_at_cgi, 1);
  // The login type is 1 here, so the 9 from before has to be replaced by 0 and not kept.
  EXPECT_EQ(record.send_p2p_dbg_msg, 0);
  EXPECT_EQ(record.hwnd, 0x12345678u);
  EXPECT_EQ(record.window_message, 0x401u);
  EXPECT_EQ(record.user_value, 0xC0FFEEu);
  EXPECT_EQ(record.data_callback, &on_data);
  EXPECT_EQ(record.status_callback, &on_status);
  EXPECT_EQ(record.devinfo_callback, &on_devinfo);
  EXPECT_EQ(record.status_callback_ex, &on_status_ex);
  EXPECT_EQ(record.extra_json, "{\"ext_data\":[1]}");

  // What the supervisor and the device wrote stays.
  EXPECT_EQ(record.stopped_at_cgi, before.stopped_at_cgi);
  EXPECT_EQ(record.login_value, before.login_value);
  EXPECT_EQ(record.secure_mode, before.secure_mode);
  EXPECT_EQ(record.login_encoding, before.login_encoding);
  EXPECT_EQ(record.cookie, before.cookie);
  EXPECT_EQ(record.csrf_token, before.csrf_token);
  EXPECT_EQ(record.enable_encryption, before.enable_encryption);
  EXPECT_EQ(record.password_enc, before.password_enc);
  EXPECT_EQ(record.default_username, before.default_username);
  EXPECT_EQ(record.support_recover_password, before.support_recover_password);
  EXPECT_EQ(record.use_recover_password, before.use_recover_password);
  EXPECT_EQ(record.channel_num, before.channel_num);
  EXPECT_EQ(record.analog_channel_num, before.analog_channel_num);
  EXPECT_EQ(record.activation_pwd, before.activation_pwd);
  EXPECT_EQ(record.syn_activation_pwd_enable, before.syn_activation_pwd_enable);
  EXPECT_EQ(record.bHas_default_connect_pwd, before.bHas_default_connect_pwd);
}

// A flag as the host may set it and the value the record should hold for it.
struct FlagCase {
  std::uint32_t value;
  std::uint8_t want;
};

TEST(LoginRecord, CallerFlagsBecomeOneOrZero) {
  const FlagCase cases[] = {{0, 0}, {1, 1}, {0x80, 1}, {0xFF, 1}, {0x100, 1}, {0xFFFFFFFF, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    KavroLoginParam p = full_record();
    p.auto_reconnect = c.value;  // a u32: a cut to its low byte would turn 0x100 into 0
    // The other three flags are one byte wide in the host's record, so they see just the low byte:
    // for 0x100 that is 0, and they expect 0 where auto_reconnect expects 1.
    const auto byte = static_cast<std::uint8_t>(c.value);
    p.http_api_version_check = byte;
    p.stop_at_cgi = byte;
    p.new_cgi_check = byte;
    device_login_record record;
    ASSERT_EQ(fill_login_record(p, "[label]", record), login_refusal::none);
    EXPECT_EQ(record.auto_reconnect, c.want);
    const std::uint8_t byte_want = byte != 0 ? 1 : 0;
    EXPECT_EQ(record.http_api_version_check, byte_want);
    EXPECT_EQ(record.stop_at_cgi, byte_want);
    EXPECT_EQ(record.new_cgi_check, byte_want);
  }
}

TEST(LoginRecord, OnlyLoginType24SendsTheP2PDebugMessage) {
  // 24 + 256 = 280 has the low byte 24, so the type has to be compared in full width and not as a
  // byte.
  for (std::uint32_t type : {0u, 2u, 7u, 23u, 24u, 25u, 24u + 256u}) {
    SCOPED_TRACE(type);
    KavroLoginParam p = full_record();
    p.login_type = type;
    device_login_record record;
    ASSERT_EQ(fill_login_record(p, "[label]", record), login_refusal::none);
    EXPECT_EQ(record.send_p2p_dbg_msg, type == 24 ? 1 : 0);
  }
}

TEST(LoginRecord, NullTextsReadAsEmpty) {
  // Login type 0 needs no second address, so even a record of nulls is accepted.
  KavroLoginParam p{};  // every pointer null, login type 0
  device_login_record record = filled_record();
  ASSERT_EQ(fill_login_record(p, "[:0]", record), login_refusal::none);
  // The record was full before, so these empty texts show that a null pointer clears a field and
  // does not leave the old text standing.
  for (text_member m : {&device_login_record::address, &device_login_record::connect_address,
                        &device_login_record::user, &device_login_record::password,
                        &device_login_record::remote_terminal_info, &device_login_record::register_hash,
                        &device_login_record::extra_json})
    EXPECT_EQ(record.*m, "");
  EXPECT_EQ(record.protocol, "media");
  EXPECT_EQ(record.oem_text, "default");

  const Json::Value o = options_of(p, "[:0]");
  // In the options a null text appears as an empty string under its usual key; the key is not
  // dropped.
  for (const char* key : {"ip or id", "ddns id server addr", "remote_terminal_info", "register_uid"})
    EXPECT_EQ(o[key].asString(), "") << key;
}

struct ExtraJsonCase {
  const char* text;
  std::string kept;
  const char* why;
};

TEST(LoginRecord, ExtraJsonIsKeptOnlyWhenItParses) {
  // A text is kept in its original bytes, blanks and line break included, rather than written anew
  // from the parsed value. Parsing just decides whether it is kept, and it accepts other values
  // than objects.
  const ExtraJsonCase cases[] = {
      {nullptr, "", "no text"},
      {"", "", "empty text"},
      {"{\"ext_data\":[1]}", "{\"ext_data\":[1]}", "an object"},
      {"  [1, 2]\n", "  [1, 2]\n", "an array, kept byte for byte"},
      {"\"subscribe\"", "\"subscribe\"", "a string"},
      {"not json", "", "not JSON"},
      {"{\"ext_data\":", "", "cut short"},
      {"{\"a\":1} trailing", "{\"a\":1} trailing", "the reader's defaults stop after the first value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    KavroLoginParam p = full_record();
    p.extra_json = c.text;
    device_login_record record;
    // A text that is refused has to clear this one too, or the new login would carry the extra
    // data of an earlier one.
    record.extra_json = "{\"from\":\"an earlier login\"}";
    ASSERT_EQ(fill_login_record(p, "[label]", record), login_refusal::none);
    EXPECT_EQ(record.extra_json, c.kept);
  }
}
