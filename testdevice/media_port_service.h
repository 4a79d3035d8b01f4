// The device's port-50000 service on loopback: a client sends an 8-byte query
// (byte 0 = 1, seven zero bytes) and the device answers 16 bytes, byte 0 = 1
// and its media port as a little-endian u16 at bytes 8 and 9. Tests reach it
// through a P2P stand-in mapping of device port 50000 and can make it answer
// wrongly or not at all.
//
//   testdevice::media_port_service service({.media_port = dev.tcp_port()});
//   ASSERT_TRUE(service.ok());
//   control.write("map dev1 50000 " + std::to_string(service.port()) + "\n");
//
// One thread per connection; each connection gets one answer and is then
// closed, except in the silent mode, where it stays open until the client
// closes it or the service stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testdevice {

enum class media_port_answer : std::uint8_t {
  good,            // the 16-byte answer
  bad_first_byte,  // the 16-byte answer with `bad_first_byte` at byte 0
  short_reply,     // the first `short_length` bytes of the answer, then closed
  silence,         // reads the query and never answers
};

struct media_port_options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: ephemeral
  std::uint16_t media_port = 0;
  media_port_answer answer = media_port_answer::good;
  std::uint8_t bad_first_byte = 2;
  std::size_t short_length = 10;
};

class media_port_service {
 public:
  explicit media_port_service(media_port_options options);
  ~media_port_service();  // stops
  media_port_service(const media_port_service&) = delete;
  media_port_service& operator=(const media_port_service&) = delete;

  bool ok() const;  // listening
  std::uint16_t port() const;
  // For the connections accepted from now on.
  void set_answer(media_port_answer answer);
  void set_media_port(std::uint16_t media_port);

  int connections() const;  // accepted so far
  // The bytes each connection sent before it was answered (8 for a whole
  // query; fewer when the client closed first), in accept order.
  std::vector<std::vector<std::uint8_t>> queries() const;
  // Waits (real time) until at least `n` queries were read.
  bool wait_for_queries(std::size_t n, int timeout_ms) const;

  // Closes the listener and every connection and joins every thread; idempotent.
  void stop();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace testdevice
