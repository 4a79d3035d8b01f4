// The client of the device's HTTP API and its error category.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace qx {

// Outcome codes of the HTTP API client's completions: 0 when an answer arrived,
// a negative code naming the failed step otherwise.
enum class http_err : int {
  operation_success = 0,
  operation_fail = -1,
  scheme_err = -3,
  resolve_err = -4,
  connect_err = -5,
  connect_timeout = -6,
  handshake_err = -7,
  write_err = -8,
  write_timeout = -9,
  read_err = -10,
  read_timeout = -11,
  shutdown_err = -12,
  generate_auth_err = -13,
  new_err = -14,
  app_stopped = -15,
};

class http_err_category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int code) const override;
};

const http_err_category& http_category();
boost::system::error_code make_error_code(http_err e);

}  // namespace qx

namespace boost::system {
template <>
struct is_error_code_enum<qx::http_err> : std::true_type {};
}  // namespace boost::system

// ---------------------------------------------------------------------------
// Authorization values
// ---------------------------------------------------------------------------
// The value of the Authorization field that answers a 401: Digest (RFC 7616,
// RFC 2617 and the RFC 2069 form without qop) when the challenge offers the
// Digest scheme, Basic otherwise. Pure functions apart from the cnonce source.

#include <cstddef>
#include <functional>
#include <map>
#include <string_view>

namespace qx {

// Digest parameters by name. Filling uses emplace, so the first value of a
// name stays: the caller's username, pwd, uri and method cannot be replaced by
// a challenge. An absent name reads as an empty text.
using auth_params = std::map<std::string, std::string>;

// A hash that gives lower-case hexadecimal digits, or an empty text on failure.
using digest_hash = std::string (*)(std::string_view);

// Writes the whole Authorization value for `challenge` (the WWW-Authenticate
// value) into `out`; false when no value could be made. `host` is not used.
bool make_auth_value(const std::string& user, const std::string& password, const std::string& challenge,
                     const std::string& method, const std::string& host, const std::string& uri, std::string& out);

// 1 value built into `out`; 2 the challenge says stale="false" (the credentials
// were refused, no value); 0 the challenge is malformed or cannot be answered.
int digest_auth(const std::string& challenge, const std::string& user, const std::string& password,
                const std::string& host, const std::string& uri, const std::string& method, std::string& out,
                auth_params& params);

// Reads the auth-param list (RFC 7230 section 7 list of name=value) that
// follows the scheme word into `params`; false when it is malformed.
bool parse_auth_params(std::string_view text, auth_params& params);

// Adds cnonce (and nc when absent), chooses qop and writes the Digest value.
// False when the challenge offers qop values but not "auth".
bool build_digest_value(std::string& out, auth_params& params);

// The username to send: the user name, or H(user ":" realm) under userhash="true".
std::string digest_username(const auth_params& params);

// H(H(A1) ":" nonce ":" nc ":" cnonce ":" qop ":" H(A2)), or without qop the
// RFC 2069 form H(H(A1) ":" nonce ":" H(A2)).
std::string digest_response(const std::string& a1, const std::string& a2, const auth_params& params, digest_hash h);

std::string md5_hex(std::string_view text);
std::string sha256_hex(std::string_view text);
// Standard base64 with "=" padding and no line breaks.
std::string base64_encode(const unsigned char* bytes, std::size_t length);

// Replaces the random cnonce source for the whole process; an empty function
// restores the random one.
void set_cnonce_source_for_test(std::function<std::string()> source);

}  // namespace qx

#include "HttpAPI/http_client.h"
