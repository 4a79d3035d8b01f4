// The test device's record download on its private protocol (command 131):
// it reads the request's descriptors (76 bytes when the form flag is set or a
// by-time descriptor says 76, else 56), answers with the chosen ack, and for
// ack 0 sends each recording the list names from its begin on, as media packs
// or, on a mode-4 session, as secure frames, each recording followed by its
// end marker (a pack of type 3, or a secure frame with inner main 3). A
// descriptor names its recording by record id; a 56-byte one, or a by-time
// one (id 0xFFFFFFFF), by the recording whose frames its range reaches.
//
//   testdevice::download_service dl({.recordings = {rec}});
//   dev.on_message([&](testdevice::session& s, const testdevice::message& m) {
//     if (!dl.serve(s, m)) s.reply(m, 0);
//   });
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "testdevice/device.h"
#include "testdevice/recordings.h"

namespace testdevice {

struct download_service_config {
  std::vector<recording> recordings{};
  std::uint16_t ack = 0;  // answer of every request
  // Called before each frame: true cuts the connection there (request is 1-based).
  std::function<bool(int request, std::uint32_t record_id, std::size_t frame)> cut{};
};

class download_service {
 public:
  explicit download_service(download_service_config config) : cfg_(std::move(config)) {}

  // True when the message was a download request (answered here).
  bool serve(session& s, const message& m);
  void set_ack(std::uint16_t ack) { ack_ = ack; }
  int requests() const { return requests_.load(); }  // answered with ack 0
  int refused() const { return refused_.load(); }

 private:
  const recording* find(const std::uint8_t* descriptor, bool long_form) const;

  download_service_config cfg_;
  std::atomic<std::uint16_t> ack_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> refused_{0};
};

}  // namespace testdevice
