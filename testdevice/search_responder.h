// Devices that answer the LAN search and the network setting on UDP port 9333,
// many in one process on one thread: each device has its own socket on a chosen
// address (127.0.0.N, or 0.0.0.0 inside a named network namespace), checks
// every request from its own reading of the formats, records it with its
// sender, and answers as its faults say.
//
//   testdevice::search_devices lan;
//   ASSERT_TRUE(lan.add({.address = "127.0.0.5", .key = "dev-5"}));
//   ASSERT_TRUE(lan.add({.address = "127.0.0.6", .key = "dev-6", .search = {.wrong_seq = true}}));
//   ASSERT_TRUE(lan.start());
//   // ... search 127.0.0.2 - 127.0.0.9 ...
//   for (const auto& r : lan.received()) EXPECT_TRUE(r.problem.empty()) << r.problem;
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testdevice {

inline constexpr std::uint16_t kSearchPort = 9333;

// How a device answers a search request. Unset fields mean "as it should be".
struct search_answer_faults {
  bool silent = false;          // no answer
  bool wrong_seq = false;       // seq + 1
  bool wrong_main = false;      // main + 1
  int copies = 1;               // the answer sent this many times
  int delay_ms = 0;             // real time before the answer
  bool scrambled = false;       // head and payload scrambled
  std::size_t extension_words = 0;  // extension words between head and payload (at most 63)
  bool short_datagram = false;  // a 10-byte datagram in place of the answer
  std::size_t payload_size = 452;   // the payload the head counts and the datagram carries
  std::size_t head_size_extra = 0;  // the head counts this many bytes more than the datagram carries
  bool key_fills_field = false; // the key repeated over all 212 bytes from 240, no NUL
  int flood_ms = 0;             // before the answer, datagrams that match nothing, one per flood_interval_ms, this long
  int flood_interval_ms = 20;
};

// How a device answers a network-setting message (commands 12 and 13).
struct modify_answer_faults {
  bool silent = false;
  std::uint16_t ack = 0;
  bool wrong_key = false;         // the payload begins with another key
  bool other_message_first = false;  // an answer of another seq first
  std::string answer_from{};      // non-empty: the answer leaves from this local address instead
  int delay_ms = 0;
  int flood_ms = 0;               // before the answer, datagrams that match nothing, one per 20 ms, this long
};

struct search_device_config {
  std::string address = "127.0.0.1";  // bound address; 0.0.0.0 hears broadcasts
  std::uint16_t port = kSearchPort;
  std::string netns{};                // non-empty: sockets are made inside /run/netns/<netns>
  std::string key = "device-1";       // device key text (payload offset 240) and its network-setting key
  search_answer_faults search{};
  modify_answer_faults modify{};
};

// One datagram a device received.
struct search_received {
  std::size_t device = 0;        // index in the order of add()
  std::string from;              // sender address
  std::uint16_t from_port = 0;
  std::size_t length = 0;
  std::uint16_t main = 0, sub = 0, ack = 0;
  std::uint32_t size = 0, seq = 0;
  std::vector<std::uint8_t> body;  // after the 16-byte head
  bool search = false;           // a search request (760 bytes, main from the OEM table)
  // Why the request is not what a client must send; empty when it is.
  std::string problem;
};

class search_devices {
 public:
  search_devices();
  ~search_devices();
  search_devices(const search_devices&) = delete;
  search_devices& operator=(const search_devices&) = delete;

  // Binds the device's socket; false when it cannot (address in use, no such
  // address or namespace). Devices are added before start().
  bool add(const search_device_config& config);
  bool start();
  // Joins the thread and closes every socket; idempotent.
  void stop();
  std::size_t size() const;

  std::vector<search_received> received() const;
  bool wait_for_received(std::size_t n, int timeout_ms) const;

  // The search commands the device recognises, by OEM type (its own table).
  static bool is_search_main(std::uint16_t main);

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace testdevice
