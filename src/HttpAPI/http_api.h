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
