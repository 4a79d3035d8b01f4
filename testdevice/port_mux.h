// One loopback port in front of two of the test device's servers, as a device
// logged in over the HTTP API serves its API and its "MPTg" streams on one
// port: a connection whose first bytes are "MPTg" or "QXP2" (the P2P debug
// message) is relayed to the stream server, any other to the HTTP server.
//
//   testdevice::port_mux mux(http.port(), stream.port());
//   ASSERT_TRUE(mux.ok());  // connect the library to 127.0.0.1:mux.port()
#pragma once

#include <cstdint>
#include <memory>

namespace testdevice {

class port_mux {
 public:
  port_mux(std::uint16_t http_port, std::uint16_t stream_port);
  ~port_mux();
  port_mux(const port_mux&) = delete;
  port_mux& operator=(const port_mux&) = delete;

  bool ok() const;
  std::uint16_t port() const;
  int stream_connections() const;
  // Closes every relayed connection and joins the relays; idempotent.
  void stop();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace testdevice
