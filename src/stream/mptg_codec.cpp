// The "MPTg" wire codec: cutting received bytes into messages, building and
// sealing outgoing ones, opening bodies and payloads in place, reading JSON.
// Pure functions: no socket, no clock, no logging.
#include <json/json.h>
#include <rapidjson/reader.h>

#include <sstream>
#include <vector>

#include "stream/stream.h"

namespace qx {

using kavro::aes256gcm_open;
using kavro::aes256gcm_seal;
using kavro::kGcmOverhead;
using kavro::load_le32;
using kavro::store_le32;

std::int64_t mptg_cut(std::span<const std::uint8_t> in, mptg_head& h) {
  if (in.size() < kMptgHeadSize) return 0;
  const std::uint8_t* p = in.data();
  h.magic = load_le32(p);
  h.json_head_len = load_le32(p + 4);
  h.json_body_len = load_le32(p + 8);
  h.total_len = load_le32(p + 12);
  // In 64 bits: a total near 4 GiB, or a head and body that add up past
  // 32 bits, must not wrap into a length that looks small.
  const std::uint64_t whole = std::uint64_t{h.total_len} + kMptgHeadSize;
  if (whole >= kMptgMaxMessage) return kStreamHeadTooBig;
  if (h.json_head_len == 0 || h.json_body_len == 0 ||
      std::uint64_t{h.json_head_len} + h.json_body_len > h.total_len)
    return kStreamHeadSizeIncorrect;
  if (in.size() < whole) return 0;
  return static_cast<std::int64_t>(whole);
}

int mptg_build(packet_buffer& out, const char* dbg_text, std::string_view json_head, std::string_view json_body,
               const std::uint8_t* payload, std::size_t payload_len, std::size_t seal_n, stream_key key, bool clear) {
  if (seal_n > payload_len) seal_n = payload_len;
  // Sending it clear while announcing it sealed would hand the device garbage.
  if (clear && seal_n != 0) return kStreamVersionError;
  const std::string_view dbg = dbg_text ? std::string_view(dbg_text) : std::string_view();
  const std::uint64_t body_sent = json_body.size() + (clear ? 0 : kGcmOverhead);
  const std::uint64_t payload_sent = payload_len + (seal_n ? kGcmOverhead : 0);
  const std::uint64_t total = std::uint64_t{json_head.size()} + body_sent + payload_sent;
  const std::uint64_t need = (dbg_text ? kavro::dbg_msg_size(dbg) : 0) + kMptgHeadSize + total;
  if (total + kMptgHeadSize >= kMptgMaxMessage) return kStreamFail;
  if (kavro::buffer_reserve(out, need) != 0) return kStreamAllocError;
  const std::uint64_t start = out.write;
  std::uint8_t* p = out.data + out.write;
  if (dbg_text) {
    kavro::write_dbg_msg(dbg, p);
    p += kavro::dbg_msg_size(dbg);
  }
  std::uint8_t* head = p;
  std::memcpy(head, "MPTg", 4);
  store_le32(head + 4, static_cast<std::uint32_t>(json_head.size()));
  store_le32(head + 8, static_cast<std::uint32_t>(body_sent));
  store_le32(head + 12, static_cast<std::uint32_t>(total));
  std::uint8_t* jh = head + kMptgHeadSize;
  std::memcpy(jh, json_head.data(), json_head.size());
  const kavro::aad_part aad{jh, json_head.size()};
  // Sealed parts are enciphered straight from their source into the message:
  // one pass over the bytes.
  std::uint8_t* jb = jh + json_head.size();
  const auto* body_src = reinterpret_cast<const std::uint8_t*>(json_body.data());
  if (clear) {
    std::memcpy(jb, body_src, json_body.size());
  } else if (aes256gcm_seal(key.data, key.size, body_src, json_body.size(), jb, body_sent, {aad}) == 0) {
    out.write = start;
    return kStreamEncryptError;
  }
  std::uint8_t* pl = jb + body_sent;
  if (payload_len != 0) {
    if (seal_n != 0 && aes256gcm_seal(key.data, key.size, payload, seal_n, pl, seal_n + kGcmOverhead, {aad}) == 0) {
      out.write = start;
      return kStreamEncryptError;
    }
    std::memcpy(pl + (seal_n ? seal_n + kGcmOverhead : 0), payload + seal_n, payload_len - seal_n);
  }
  out.write = start + need;
  return 0;
}

int mptg_open_body(const mptg_view& m, stream_key key, bool clear, std::size_t& plain_len) {
  const std::size_t n = m.head.json_body_len;
  if (clear) {
    plain_len = n;
    return 0;
  }
  if (n <= kGcmOverhead) return kStreamDecryptError;
  const kavro::aad_part aad{m.json_head(), m.head.json_head_len};
  if (aes256gcm_open(key.data, key.size, m.json_body(), n, m.json_body(), n, {aad}) == 0) return kStreamDecryptError;
  plain_len = n - kGcmOverhead;
  return 0;
}

int mptg_open_payload(const mptg_view& m, stream_key key, bool clear, std::uint32_t encrypt_length,
                      std::size_t& offset, std::size_t& length) {
  const std::uint64_t payload_len = m.payload_len();
  if (encrypt_length == 0) {
    offset = 0;
    length = static_cast<std::size_t>(payload_len);
    return 0;
  }
  if (clear) return kStreamVersionError;
  // The device's number decides how far the opening reaches: it must name a
  // whole sealed block inside this payload.
  if (encrypt_length <= kGcmOverhead || encrypt_length > payload_len) return kStreamDecryptError;
  std::uint8_t* pl = m.payload();
  const kavro::aad_part aad{m.json_head(), m.head.json_head_len};
  if (aes256gcm_open(key.data, key.size, pl, encrypt_length, pl, encrypt_length, {aad}) == 0)
    return kStreamDecryptError;
  const std::size_t plain = encrypt_length - kGcmOverhead;
  if (encrypt_length >= payload_len) {
    offset = 0;
    length = plain;
    return 0;
  }
  // The plain part moves up against the clear rest, so the frame is contiguous.
  std::memmove(pl + kGcmOverhead, pl, plain);
  offset = kGcmOverhead;
  length = static_cast<std::size_t>(payload_len - kGcmOverhead);
  return 0;
}

namespace {

// One top-level member as the reader reported it. Numbers keep the way the
// reader delivered them, so "fits an int", "fits an unsigned" and so on mean
// what they mean for a RapidJSON value.
struct json_member {
  enum kind_t : std::uint8_t { absent, other, number, text } kind = absent;
  bool negative = false;
  std::int64_t i = 0;   // negative numbers
  std::uint64_t u = 0;  // the others
  const char* str = nullptr;
  std::size_t len = 0;

  bool is_int() const {
    return kind == number && (negative ? i >= INT32_MIN : u <= static_cast<std::uint64_t>(INT32_MAX));
  }
  bool is_uint() const { return kind == number && !negative && u <= UINT32_MAX; }
  bool is_int64_or_uint64() const { return kind == number; }
  std::int32_t as_int() const { return negative ? static_cast<std::int32_t>(i) : static_cast<std::int32_t>(u); }
  std::uint64_t as_u64() const { return negative ? static_cast<std::uint64_t>(i) : u; }
};

enum member_id { m_msg_type, m_result, m_encrypt_length, m_index_time, m_check_id, m_session_id, m_count, m_none };

member_id member_of(const char* k, std::size_t n) {
  const std::string_view key(k, n);
  if (key == "msg_type") return m_msg_type;
  if (key == "result") return m_result;
  if (key == "encrypt_length") return m_encrypt_length;
  if (key == "index_time") return m_index_time;
  if (key == "check_id") return m_check_id;
  if (key == "session_id") return m_session_id;
  return m_none;
}

// Collects the root object's members that matter here; nested values are
// passed over. The first of two equal names counts, as a member lookup finds.
struct member_reader : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, member_reader> {
  json_member members[m_count];
  int depth = 0;
  bool root_is_object = false;
  member_id pending = m_none;

  json_member* slot() {
    if (depth != 1 || pending == m_none) return nullptr;
    json_member* m = &members[pending];
    pending = m_none;
    return m->kind == json_member::absent ? m : nullptr;
  }
  bool Default() {
    if (json_member* m = slot()) m->kind = json_member::other;
    return true;
  }
  bool Int(int v) { return Int64(v); }
  bool Int64(std::int64_t v) {
    if (json_member* m = slot()) {
      m->kind = json_member::number;
      m->negative = v < 0;
      if (v < 0) m->i = v;
      else m->u = static_cast<std::uint64_t>(v);
    }
    return true;
  }
  bool Uint(unsigned v) { return Uint64(v); }
  bool Uint64(std::uint64_t v) {
    if (json_member* m = slot()) {
      m->kind = json_member::number;
      m->u = v;
    }
    return true;
  }
  bool String(const char* str, rapidjson::SizeType len, bool) {
    if (json_member* m = slot()) {
      m->kind = json_member::text;
      m->str = str;
      m->len = len;
    }
    return true;
  }
  bool StartObject() {
    if (depth == 0) root_is_object = true;
    else Default();
    ++depth;
    return true;
  }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    if (depth == 1) pending = member_of(str, len);
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth;
    return true;
  }
  bool StartArray() {
    if (depth != 0) Default();
    ++depth;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth;
    return true;
  }
};

// The reader recurses once per level: a device's texts are flat, and a text
// nested deeper than this is refused before it could exhaust the io thread's
// stack.
constexpr int kMaxJsonDepth = 32;

bool nesting_within_limit(const char* p, std::size_t n) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

}  // namespace

int parse_json(const char* text, std::size_t length, bool live, mptg_json& io) {
  if (length >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    text += 3;
    length -= 3;
  }
  if (!nesting_within_limit(text, length)) return kStreamJsonNotObject;
  // The text is read in place from a NUL-terminated copy: heads and bodies
  // are small, so the copy sits on the stack and reading a frame's body
  // touches no heap; the in-place reader keeps no stack of its own either.
  char local[2048];
  std::vector<char> large;
  char* copy = local;
  if (length + 1 > sizeof local) {
    large.resize(length + 1);
    copy = large.data();
  }
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  member_reader h;
  rapidjson::Reader reader;
  rapidjson::InsituStringStream in(copy);
  reader.Parse<rapidjson::kParseInsituFlag>(in, h);
  if (reader.HasParseError() || !h.root_is_object) return kStreamJsonNotObject;

  const json_member* mb = h.members;
  auto read_index_time = [&] {
    if (!live || !mb[m_index_time].is_int64_or_uint64()) return false;
    io.index_time = mb[m_index_time].as_u64();
    io.has_index_time = true;
    return true;
  };

  if (mb[m_msg_type].is_int()) {
    io.kind = mb[m_msg_type].as_int();
    io.result = mb[m_result].is_int() ? mb[m_result].as_int() : 200;
    return 0;
  }
  if (mb[m_encrypt_length].is_uint()) {
    io.encrypt_length = static_cast<std::uint32_t>(mb[m_encrypt_length].u);
    read_index_time();
  } else if (!read_index_time()) {
    if (mb[m_check_id].kind == json_member::text) {
      io.check_id.assign(mb[m_check_id].str, mb[m_check_id].len);
      io.has_check_id = true;
      if (mb[m_session_id].kind == json_member::text) {
        io.session_id.assign(mb[m_session_id].str, mb[m_session_id].len);
        io.has_session_id = true;
      }
      io.result = 200;
      return 0;
    }
    if (!mb[m_result].is_int()) return kStreamFail;
  }
  if (mb[m_result].is_int()) {
    io.result = mb[m_result].as_int();
    io.result_in_body = true;
  } else {
    io.result = 200;
  }
  return 0;
}

std::string write_json(const Json::Value& v) {
  thread_local std::unique_ptr<Json::StreamWriter> writer(Json::StreamWriterBuilder().newStreamWriter());
  thread_local std::ostringstream os;
  os.str(std::string());
  os.clear();
  writer->write(v, &os);
  return os.str();
}

}  // namespace qx
