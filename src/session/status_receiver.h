// What a control connection reports to: the session supervisor of its login.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kavro {

class login_status_receiver {
 public:
  virtual ~login_status_receiver() = default;

  // A step or failure of the connection as a status code (0, 1, 2, 3, 100,
  // 102-112, 150, 160 ...), with the error and a text that is only logged.
  virtual void LoginStatusFunc(std::uint32_t code, const boost::system::error_code& error, const char* text,
                               const void* data) = 0;
  // A private-protocol login succeeded: the device-information block of the
  // reply and the encoding the connection ended its login with.
  virtual void LoginStatusFunc(const std::uint8_t* device_info, std::uint32_t length, std::uint32_t encoding) = 0;
  // The local port of a control connection's socket, once connected.
  virtual void add_p2p_port(const void* connection, std::uint16_t local_port) = 0;
  // Device messages reach the caller only while the supervisor runs and is logged in.
  virtual bool is_stopped() const = 0;
  virtual std::uint32_t login_state() const = 0;
};

// What an HTTP-API control connection reports to: besides the generic codes,
// every answer of its login stages, event checks and heartbeats.
class http_status_receiver : public login_status_receiver {
 public:
  using login_status_receiver::LoginStatusFunc;
  // One answer of `stage` (1 login range ... 6 heartbeat) with its HTTP status
  // and body. The receiver may set `use_switch_path` while it reads the device
  // information. True when the connection is to go on.
  virtual bool LoginStatusFunc(std::uint32_t http_status, const char* body, std::size_t length, std::uint32_t stage,
                               const std::string& cookie, const std::string& csrf_token, bool& use_switch_path) = 0;
};

}  // namespace kavro
