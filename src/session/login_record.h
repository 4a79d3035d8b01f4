// The login record: one login of one device as the connection layer passes it
// around. What the caller asked for, where the control connection goes once a
// route is known, and what the device answered at login.
#pragma once

#include <cstdint>
#include <string>

#include "kavro.h"

namespace kavro {

// A plain value: every holder (connection handle, supervisor, its holder, each
// control connection) keeps its own copy and none shares one. No lock of its
// own; the holder's rules apply.
//
// Texts start empty and numbers at 0, except auto_reconnect (1). Copies copy
// every field. A move moves every field and leaves the source with its numbers
// and empty texts, so a record moved out of a holder cannot be mistaken for a
// live login by its address or cookie.
struct device_login_record {
  device_login_record() = default;
  ~device_login_record() = default;
  device_login_record(const device_login_record&) = default;
  device_login_record& operator=(const device_login_record&) = default;
  device_login_record(device_login_record&& other) noexcept;
  device_login_record& operator=(device_login_record&& other) noexcept;

  bool operator==(const device_login_record&) const = default;

  // Set by the login call from the connect record.
  std::string address;                      // as the caller gave it: IPv4 address, host name or device id
  std::uint32_t port = 0;                   // as the caller gave it; a found route's device port replaces it
  std::string label;                        // "[address:port]", the first field of every log line
  std::string connect_address;              // where the control connection goes; starts as `address`
  std::uint32_t connect_port = 0;           // starts as `port`
  std::string user;
  std::string password;
  std::string protocol;                     // "media", "http", "https" or "auto"; never "auto" once routed
  std::string oem_text;                     // customer code of oem_type, "default" when it has none
  std::uint32_t oem_type = 0;               // chooses the private-protocol login command
  std::uint32_t login_flag_byte = 0;        // sent in the private-protocol login body
  std::uint8_t auto_reconnect = 1;          // reconnect or find the route again after a loss
  std::string remote_terminal_info;         // sent to the device with or after the login when not empty
  std::string register_hash;                // SHA-256 hex of register uid, address and port; may be empty
  std::uint8_t http_api_version_check = 0;  // a login-range answer without "http_api_version" fails the login
  std::uint8_t new_cgi_check = 0;
  std::uint8_t stop_at_cgi = 0;
  std::uint8_t stopped_at_cgi = 0;          // set by the supervisor, never by the login call; stays set
  std::uint8_t send_p2p_dbg_msg = 0;        // login type 24: each control connection sends the P2P debug message
  std::uint64_t hwnd = 0;                   // caller's window for status messages, 0 none
  std::uint32_t window_message = 0;
  std::uint64_t user_value = 0;             // handed back with every status and callback
  KavroDataCallback data_callback = nullptr;
  KavroStatusCallback status_callback = nullptr;
  KavroDevInfoCallback devinfo_callback = nullptr;
  KavroStatusCallbackEx status_callback_ex = nullptr;  // when set, status_callback is not called

  // Login results, written by the supervisor's status functions.
  std::uint32_t login_value = 0;            // u32 at byte 160 of the last device-information block; kept across logins
  std::uint8_t secure_mode = 0;             // 2 when login_encoding is 1, else 0
  std::uint32_t login_encoding = 0;
  std::string cookie;                       // HTTP-API session; cleared on close and on logout
  std::string csrf_token;                   // "X-csrftoken"; cleared with cookie
  std::uint8_t enable_encryption = 0;
  std::uint8_t password_enc = 0;
  std::string default_username;
  std::uint8_t support_recover_password = 0;
  std::uint8_t use_recover_password = 0;
  std::uint32_t channel_num = 0;
  std::uint32_t analog_channel_num = 0;

  // Set by the login call: the caller's extra JSON text, only when it parses.
  std::string extra_json;

  // Login results again (login-range answer).
  std::uint8_t activation_pwd = 0;
  std::uint8_t syn_activation_pwd_enable = 0;
  std::uint8_t bHas_default_connect_pwd = 0;

 private:
  void clear_texts() noexcept;
};

static_assert(sizeof(std::uintptr_t) <= sizeof(std::uint64_t), "user_value and hwnd hold pointer-sized values");

}  // namespace kavro
