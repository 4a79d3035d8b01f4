// The connection handle and the sessions behind it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace kavro {

// The object behind a connection handle. What the protocol connections of the
// feature jobs read of it: the credentials of the login and the security mode
// the device asked for at the main login.
class device_connection {
 public:
  device_connection() = default;
  device_connection(const device_connection&) = delete;
  device_connection& operator=(const device_connection&) = delete;

  std::uint8_t get_secure_mode() const {
    std::lock_guard<std::mutex> g(mutex_);
    return secure_mode_;
  }
  void set_secure_mode(std::uint8_t mode) {
    std::lock_guard<std::mutex> g(mutex_);
    secure_mode_ = mode;
  }
  // Written before any job uses the handle; read without the mutex.
  const std::string& user_name() const { return user_name_; }
  const std::string& password() const { return password_; }
  void set_credentials(std::string user, std::string password) {
    user_name_ = std::move(user);
    password_ = std::move(password);
  }

 private:
  mutable std::mutex mutex_;
  std::uint8_t secure_mode_ = 0;
  std::string user_name_;
  std::string password_;
};

}  // namespace kavro
