// What a control connection reports to: the session supervisor of its login.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>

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

}  // namespace kavro
