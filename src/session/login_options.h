// What a login makes of the caller's connect record: the widened 384-byte
// record, the route its login type selects, the protocol text, the log label,
// the register hash, the login-options JSON for the route finder and the
// filled login record. Pure functions: no I/O, no clock, no logging, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavro.h"
#include "session/login_record.h"

namespace kavro {

// ---------------------------------------------------------------------------
// The three forms of the connect record
// ---------------------------------------------------------------------------

inline constexpr std::size_t kLoginParamBasicSize = 88;   // KavroConnectionStart
inline constexpr std::size_t kLoginParamExSize = 107;     // KavroConnectionStartEx
inline constexpr std::size_t kLoginParamV1Size = 384;     // KavroConnectionStartV1
static_assert(sizeof(KavroLoginParam) == kLoginParamV1Size);

// The 384-byte record a login works on, from a host record of `size` bytes.
// The 88- and 107-byte forms are copied field by field into a zero-filled
// record: their alignment bytes read as zero, and so does auto_protocol of the
// 107-byte form, so a host of that form that gives no protocol byte always
// logs in with "media". The 384-byte form is copied whole. Reads no byte at
// or past `size`. Nullopt for a null record or any other size.
std::optional<KavroLoginParam> widen_login_param(const void* record, std::size_t size);

// ---------------------------------------------------------------------------
// Login types
// ---------------------------------------------------------------------------

// Where the "ddns id server addr" of a login type comes from.
enum class server_address_source {
  none,            // empty text
  second_address,  // the record's second_address; a login without one is refused
  address,         // the record's address (a DDNS name)
};

struct login_type_route {
  std::string_view p2p_type;  // the route finder's "p2p type"
  server_address_source server;
  bool needs_second_address() const { return server == server_address_source::second_address; }
};

// The route a login type selects. Types without a row of their own (3, 6, 8,
// 25 and above) go straight to the address, as type 0 does.
login_type_route route_of_login_type(std::uint32_t login_type);

// The P2P type texts of the customer editions' own routes. The route finder
// compares against these same texts, so they live here and nowhere else.
// Customer editions replace the placeholder texts with their codes.
struct customer_p2p_type {
  std::uint32_t login_type;
  std::string_view p2p_type;
};
inline constexpr customer_p2p_type kCustomerP2PTypes[] = {
    {4, "custom4"},    // accepted by the route finder, opens no tunnel
    {10, "custom10"},  // ID server over TCP, second address required
    {11, "custom11"},  // ID server over HTTP, second address required
};
// The customer P2P type of login type 4, 10 or 11; empty for any other type.
constexpr std::string_view customer_p2p_type_of(std::uint32_t login_type) {
  for (const auto& c : kCustomerP2PTypes)
    if (c.login_type == login_type) return c.p2p_type;
  return {};
}

// The record's "ddns id server addr": empty, the second address or the address
// by the login type's route. The connection handle keeps it as its server
// address, except that a login of type 0 leaves the handle's value as it was.
std::string ddns_id_server_addr(const KavroLoginParam& param);

// ---------------------------------------------------------------------------
// Single values
// ---------------------------------------------------------------------------

// Byte 107 (`protocol`) 1 "media", 2 "http", 4 "https", any other nonzero
// value "auto"; when it is 0, "auto" if byte 105 (`auto_protocol`) is nonzero,
// else "media".
std::string_view protocol_text(std::uint8_t protocol, std::uint8_t auto_protocol);

// The customer code of an OEM type byte, "default" for a type without one.
std::string_view oem_text(std::uint32_t oem_type);

// The log label "[address:port]", cut to 63 characters so it fits the
// handle's 64-byte label field with its NUL.
std::string log_label(std::string_view address, std::uint32_t port);

// 64 lower-case hex digits of SHA-256 over register_uid, address and the
// decimal port, joined without separators; empty when register_uid or address
// is empty.
std::string register_hash(std::string_view register_uid, std::string_view address, std::uint32_t port);

// ---------------------------------------------------------------------------
// The whole record
// ---------------------------------------------------------------------------

// Why a connect record cannot start a login. The login call turns anything
// but `none` into its 0 result and starts no session. A port above 65535 is no
// refusal here: it travels uncut to the route finder, which refuses it with
// status 2 like every other route it cannot take (cutting it would reach
// another port).
enum class login_refusal {
  none,
  second_address_missing,  // login type 1, 10 or 11 without a second address
};
login_refusal check_login_param(const KavroLoginParam& param);

// The login-options JSON that the supervisor hands to the route finder: one
// object with "ip or id", "ddns id server addr", "p2p alone" (false),
// "log_msg" ("sdk_new"), "remote_terminal_info", "register_uid",
// "enable_http_api_version_check" and "enable_new_cgi_check" (the bytes as
// integers), "p2p type", "port", "oem type int", "login type int", "protocol",
// "has_real_protocol" and "log_dev" (`label`). Written by JsonCpp's stream
// writer with its default settings, which emits members in key order, not in
// the order above: the route finder parses the text, so the order carries no
// meaning. Nullopt when check_login_param refuses the record.
std::optional<std::string> login_options_json(const KavroLoginParam& param, std::string_view label);

// Fills `record` from the widened connect record and the handle's log label:
// every field from `address` to `status_callback_ex` except `stopped_at_cgi`
// (the connect address and port start as the caller's), and `extra_json`,
// which holds the caller's extra JSON text only when JsonCpp's reader (default
// settings) parses it and is empty otherwise. The login results and
// `stopped_at_cgi` are left as they are. On a refusal `record` is untouched.
login_refusal fill_login_record(const KavroLoginParam& param, std::string_view label, device_login_record& record);

}  // namespace kavro
