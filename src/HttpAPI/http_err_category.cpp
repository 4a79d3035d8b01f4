/*
 * Wraps http_err values in Boost error codes whose text is the enumerator's name, all tied to one
 * shared category object.
 */
#include "HttpAPI/http_api.h"

namespace qx {

const char* http_err_category::name() const noexcept { return "http_err_category"; }

std::string http_err_category::message(int code) const {
  switch (static_cast<http_err>(code)) {
    case http_err::operation_success: return "operation_success";
    case http_err::operation_fail: return "operation_fail";
    case http_err::scheme_err: return "scheme_err";
    case http_err::resolve_err: return "resolve_err";
    case http_err::connect_err: return "connect_err";
    case http_err::connect_timeout: return "connect_timeout";
    case http_err::handshake_err: return "handshake_err";
    case http_err::write_err: return "write_err";
    case http_err::write_timeout: return "write_timeout";
    case http_err::read_err: return "read_err";
    case http_err::read_timeout: return "read_timeout";
    case http_err::shutdown_err: return "shutdown_err";
    case http_err::generate_auth_err: return "generate_auth_err";
    case http_err::new_err: return "new_err";
    case http_err::app_stopped: return "app_stopped";
  }
  // Reached by a number outside the cases above, since an error code carries a plain int.
  return "unknown_err";
}

const http_err_category& http_category() {
  // Error codes keep only a pointer to their category, so it must outlive them: one function
  // static, built on the first call.
  static const http_err_category category;
  return category;
}

boost::system::error_code make_error_code(http_err e) {
  return boost::system::error_code(static_cast<int>(e), http_category());
}

}  // namespace qx
