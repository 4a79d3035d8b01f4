/*
 * Turns a host's connect record into the two things a login needs: the options JSON for the route
 * finder and the filled login record. A host record is first widened to the full form, and its
 * login type is then looked up in a constant table that yields the P2P type text and the source of
 * the server address. Both outputs run the same refusal check before they produce anything and
 * share the small text helpers, so protocol and address agree between them. Nothing here keeps
 * state between calls; the tables are fixed at compile time.
 */
#include "session/login_options.h"

#include <json/json.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "HttpAPI/http_api.h"
#include "runtime/json.h"

namespace kavro {

namespace {

// Hosts pass NULL for a text they do not give.
std::string_view text(const char* p) { return p ? std::string_view(p) : std::string_view(); }

// Any nonzero byte counts as set, so 0x80 becomes 1. The options JSON does not use this for the
// two check bytes and passes them on as they are.
std::uint8_t flag(std::uint8_t byte) { return byte != 0 ? 1 : 0; }

// ---------------------------------------------------------------------------
// Fields of the shorter connect records
// ---------------------------------------------------------------------------

struct field_span {
  // Counted from the start of the record and used for both source and target, which works only
  // while a short form lays out its fields as the full record does.
  std::size_t offset;
  std::size_t width;
};

// Takes offset and width from the struct itself, so the tables follow a change of KavroLoginParam
// without hand-kept numbers.
#define KAVRO_FIELD(name) field_span{offsetof(KavroLoginParam, name), sizeof(KavroLoginParam::name)}

// The fields of the 88-byte form.
constexpr field_span kBasicFields[] = {
    KAVRO_FIELD(address),       KAVRO_FIELD(port),           KAVRO_FIELD(user_name),
    KAVRO_FIELD(password),      KAVRO_FIELD(window),         KAVRO_FIELD(window_message),
    KAVRO_FIELD(user),          KAVRO_FIELD(auto_reconnect), KAVRO_FIELD(data_callback),
    KAVRO_FIELD(word_72),       KAVRO_FIELD(status_callback),
};
// What the 107-byte form adds. auto_protocol (byte 105) is not among them.
constexpr field_span kExFields[] = {
    KAVRO_FIELD(login_type),
    KAVRO_FIELD(second_address),
    KAVRO_FIELD(login_flag_byte),
    KAVRO_FIELD(oem_type),
};

#undef KAVRO_FIELD

// Runs at compile time. A field may end exactly at `size`: offset 80 with width 8 fits in 88,
// offset 84 with width 8 does not.
template <std::size_t N>
constexpr bool fits(const field_span (&fields)[N], std::size_t size) {
  for (const auto& f : fields)
    if (f.offset + f.width > size) return false;
  return true;
}
// These stop the build when a listed field would reach past the short record, since copy_fields
// has no length check of its own.
static_assert(fits(kBasicFields, kLoginParamBasicSize));
static_assert(fits(kExFields, kLoginParamExSize));

// Copies bytes rather than assigning members, so the host's record needs no particular alignment.
// Bytes of `out` outside the listed fields are left alone.
template <std::size_t N>
void copy_fields(const field_span (&fields)[N], const unsigned char* in, KavroLoginParam& out) {
  auto* to = reinterpret_cast<unsigned char*>(&out);
  for (const auto& f : fields) std::memcpy(to + f.offset, in + f.offset, f.width);
}

// ---------------------------------------------------------------------------
// Login types and OEM codes
// ---------------------------------------------------------------------------

struct login_type_row {
  // Both ends are included. The ranges must not overlap, because the lookup stops at the first row
  // that matches.
  std::uint32_t first;
  std::uint32_t last;
  login_type_route route;
};

using source = server_address_source;

// Login types with a route of their own; every other type is a direct address.
constexpr login_type_row kLoginTypes[] = {
    {0, 0, {"ip", source::none}},
    {1, 1, {"id", source::second_address}},
    {2, 2, {"tutk", source::none}},
    {4, 4, {customer_p2p_type_of(4), source::none}},
    {5, 5, {"vv", source::none}},
    {7, 7, {"qxvv", source::none}},
    {9, 9, {"shangyun v2", source::none}},
    {10, 10, {customer_p2p_type_of(10), source::second_address}},
    {11, 11, {customer_p2p_type_of(11), source::second_address}},
    {12, 21, {"vv", source::none}},
    {22, 22, {"tutk", source::none}},
    {23, 23, {"ddns", source::address}},
    {24, 24, {"qx", source::none}},
};
constexpr login_type_route kDirectRoute{"ip", source::none};

// OEM type bytes of the customer editions and their customer codes.
// Customer editions add their codes here (ten rows).
struct oem_code {
  std::uint32_t oem_type;
  std::string_view code;
};
// A std::array may have zero elements where a plain array may not, so the loop in oem_text
// compiles with no rows and simply finds nothing.
constexpr std::array<oem_code, 0> kOemCodes{};

// The parsed value is thrown away; only success matters, and the caller keeps the original text.
bool parses_as_json(std::string_view json) {
  Json::Value value;
  return parse_json(json, value);
}

}  // namespace

std::optional<KavroLoginParam> widen_login_param(const void* record, std::size_t size) {
  if (record == nullptr) return std::nullopt;
  const auto* in = static_cast<const unsigned char*>(record);
  KavroLoginParam out{};
  // The size alone tells the forms apart, so it must be exact: 107 copies the extra fields and
  // then falls through to the basic ones, while 108 is refused.
  switch (size) {
    case kLoginParamV1Size:
      std::memcpy(&out, in, sizeof out);
      return out;
    case kLoginParamExSize:
      copy_fields(kExFields, in, out);
      [[fallthrough]];
    case kLoginParamBasicSize:
      copy_fields(kBasicFields, in, out);
      return out;
    default:
      return std::nullopt;
  }
}

login_type_route route_of_login_type(std::uint32_t login_type) {
  // Type 15 lies in the row 12 to 21 and gives "vv"; type 25 matches no row and gets the direct
  // route.
  for (const auto& row : kLoginTypes)
    if (login_type >= row.first && login_type <= row.last) return row.route;
  return kDirectRoute;
}

std::string ddns_id_server_addr(const KavroLoginParam& param) {
  // Types 1, 10 and 11 give the second address, type 23 gives the address itself, and the rest
  // give an empty text. A null pointer also reads as empty.
  switch (route_of_login_type(param.login_type).server) {
    case source::second_address:
      return std::string(text(param.second_address));
    case source::address:
      return std::string(text(param.address));
    case source::none:
      break;
  }
  return {};
}

std::string_view protocol_text(std::uint8_t protocol, std::uint8_t auto_protocol) {
  // auto_protocol matters only for protocol 0. A value such as 3 has no case and gives "auto"
  // whatever that byte holds.
  switch (protocol) {
    case 0:
      return auto_protocol != 0 ? "auto" : "media";
    case 1:
      return "media";
    case 2:
      return "http";
    case 4:
      return "https";
    default:
      return "auto";
  }
}

std::string_view oem_text(std::uint32_t oem_type) {
  for (const auto& row : kOemCodes)
    if (row.oem_type == oem_type) return row.code;
  return "default";
}

std::string log_label(std::string_view address, std::uint32_t port) {
  char label[64];
  // snprintf cuts at the buffer size and still ends the text, so a very long address loses the
  // port and the closing bracket. A short one such as "cam1" with port 80 gives "[cam1:80]".
  std::snprintf(label, sizeof label, "[%s:%d]", std::string(address).c_str(), static_cast<int>(port));
  return label;
}

std::string register_hash(std::string_view register_uid, std::string_view address, std::uint32_t port) {
  if (register_uid.empty() || address.empty()) return {};
  std::string input;
  // Uid "u7", address "cam1" and port 80 are hashed as "u7cam180"; a change in the order of the
  // parts would change every hash.
  input.append(register_uid).append(address).append(std::to_string(port));
  return qx::sha256_hex(input);
}

login_refusal check_login_param(const KavroLoginParam& param) {
  // A null second address and an empty one are refused alike; login types whose route does not
  // need it are not checked.
  if (route_of_login_type(param.login_type).needs_second_address() && text(param.second_address).empty())
    return login_refusal::second_address_missing;
  return login_refusal::none;
}

std::optional<std::string> login_options_json(const KavroLoginParam& param, std::string_view label) {
  if (check_login_param(param) != login_refusal::none) return std::nullopt;
  const login_type_route route = route_of_login_type(param.login_type);
  Json::Value options(Json::objectValue);
  options["ip or id"] = std::string(text(param.address));
  options["ddns id server addr"] = ddns_id_server_addr(param);
  options["p2p alone"] = false;
  options["log_msg"] = "sdk_new";
  options["remote_terminal_info"] = std::string(text(param.remote_terminal_info));
  options["register_uid"] = std::string(text(param.register_uid));
  // The check bytes go in as integers, so 2 stays 2, whereas has_real_protocol below becomes a
  // JSON boolean.
  options["enable_http_api_version_check"] = Json::Int{param.http_api_version_check};
  options["enable_new_cgi_check"] = Json::Int{param.new_cgi_check};
  options["p2p type"] = std::string(route.p2p_type);
  options["port"] = Json::UInt{param.port};
  options["oem type int"] = Json::UInt{param.oem_type};
  options["login type int"] = Json::UInt{param.login_type};
  options["protocol"] = std::string(protocol_text(param.protocol, param.auto_protocol));
  options["has_real_protocol"] = param.has_real_protocol != 0;
  options["log_dev"] = std::string(label);
  const Json::StreamWriterBuilder writer;
  return Json::writeString(writer, options);
}

login_refusal fill_login_record(const KavroLoginParam& param, std::string_view label, device_login_record& record) {
  // Checked before the first write, so a refusal cannot leave the record half filled.
  if (const login_refusal why = check_login_param(param); why != login_refusal::none) return why;
  // This is a view into the caller's memory; assigning it to the record's strings makes the copies
  // that outlive the call.
  const std::string_view address = text(param.address);
  record.address = address;
  record.port = param.port;
  record.label = label;
  record.connect_address = address;
  record.connect_port = param.port;
  record.user = text(param.user_name);
  record.password = text(param.password);
  record.protocol = protocol_text(param.protocol, param.auto_protocol);
  record.oem_text = oem_text(param.oem_type);
  record.oem_type = param.oem_type;
  record.login_flag_byte = param.login_flag_byte;
  record.auto_reconnect = param.auto_reconnect != 0 ? 1 : 0;
  record.remote_terminal_info = text(param.remote_terminal_info);
  record.register_hash = register_hash(text(param.register_uid), address, param.port);
  record.http_api_version_check = flag(param.http_api_version_check);
  record.new_cgi_check = flag(param.new_cgi_check);
  record.stop_at_cgi = flag(param.stop_at_cgi);
  record.send_p2p_dbg_msg = param.login_type == 24 ? 1 : 0;
  record.hwnd = reinterpret_cast<std::uintptr_t>(param.window);
  record.window_message = param.window_message;
  record.user_value = param.user;
  record.data_callback = param.data_callback;
  record.status_callback = param.status_callback;
  record.devinfo_callback = param.devinfo_callback;
  record.status_callback_ex = param.status_callback_ex;
  const std::string_view extra = text(param.extra_json);
  // Emptied first because the record may be reused, and text from an earlier login must not
  // remain. Text that fails to parse, such as a lone "{", is dropped and the login still goes on.
  record.extra_json.clear();
  if (!extra.empty() && parses_as_json(extra)) record.extra_json = extra;
  return login_refusal::none;
}

}  // namespace kavro
