// The device's half of the SRP-6 secure login over the 1024-bit group, and the
// session keys both sides derive from the shared number S.
#pragma once

#include <memory>
#include <string>

#include "testdevice/wire.h"

namespace testdevice::srp {

// Identity the client logs in with: upper-case hex SHA-256 of the user name.
std::string identity_for(const std::string& user);

class server {
 public:
  server();
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Step 1: takes the client's A (hex text) and sets up a fresh salt, verifier
  // and B for identity and password. False when A is not a usable number.
  bool start(const std::string& a_text, const std::string& identity, const std::string& password);
  const std::string& b_text() const { return b_text_; }
  const std::string& salt_text() const { return salt_text_; }

  // Step 2: computes S, the expected M1 and M2; true when the client's M1 text
  // is the expected one (same digits, same case). The keys are set either way.
  bool check_m1(const std::string& m1_text);
  const std::string& m2_text() const { return m2_text_; }
  const wire::session_keys& keys() const { return keys_; }
  bool started() const;

 private:
  struct numbers;
  std::unique_ptr<numbers> n_;
  std::string identity_;
  std::string b_text_, salt_text_, m2_text_;
  wire::session_keys keys_;
};

// Key and IV from the hex text of S: key = its bytes, IV = the bytes of the
// character-reversed text.
wire::session_keys derive_keys(const std::string& s_hex);

}  // namespace testdevice::srp
