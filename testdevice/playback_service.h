// Remote playback on the test device's private protocol: a recording laid on
// a timeline, opened with command 121 (84-byte body, checked), steered by 124
// (skip and reverse modes), paced by the data requests 122/121 and data
// continues 122/122 (each lets `burst` more frames out), answered heartbeats
// 32, and ended by a control pack or secure message of the chosen kind. It
// serves packs or, on a mode-4 session, secure frames; it can refuse opens,
// fall silent and drop the connection mid-stream.
//
//   testdevice::device dev({.secure_mode = 2});
//   testdevice::playback_service play(dev, {.frames = recording});
//   ASSERT_TRUE(dev.start());
//
// Each accepted open gets a sender thread of its own; stop() (also the
// destructor) ends and joins them. The service must go before the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "testdevice/device.h"

namespace testdevice {

struct playback_config {
  // Whole media frames (40-byte head and payload) with rising times: the
  // recording of every channel.
  std::vector<bytes> frames{};
  // Ack of the open answers: the first `refused_opens` opens get `open_ack`
  // (-1: every one), the later ones 0.
  std::uint16_t open_ack = 0;
  int refused_opens = -1;
  // Frames let out by each data request or data continue.
  std::size_t burst = static_cast<std::size_t>(-1);
  // What follows the last frame of the range: a control pack (or secure
  // message) of this kind (2 no data, 4 end); 0 nothing.
  std::uint8_t end_kind = 4;
  // Sent once, right after the open answer, before any frame (0: none): 1 or
  // 7 reposition, 68 no bandwidth, 2 no data.
  std::uint8_t first_kind = 0;
  // Per open (1-based), after that many frames: close the connection.
  std::function<bool(int open, std::size_t frames_sent)> drop{};
  // Per open, after that many frames: send nothing more, keep the connection.
  std::function<bool(int open, std::size_t frames_sent)> silent{};
  // Per open, the bytes that go out for the index-th frame of the plan (a
  // damaged frame); empty: the frame as it is.
  std::function<bytes(int open, std::size_t index, const bytes& frame)> mangle{};
};

// What the device read from one open body.
struct playback_open {
  int open = 0;  // 1-based
  std::uint32_t login_value = 0, channel = 0, record_type = 0;
  std::uint8_t begin[8] = {}, end[8] = {};
  std::uint8_t stream_type = 0;
  std::uint32_t carried = 0;
  std::uint32_t record_type_ex[4] = {};
  std::uint64_t begin_us = 0, end_us = 0;  // UTC
  bool zero_area_ok = true;                // bytes 29 to 63 are zero
  std::size_t size = 0;                    // body bytes received
};

// One message of a running playback as the device received it.
struct playback_command {
  int open = 0;
  std::uint16_t main = 0, sub = 0;
  bytes payload{};
  std::size_t frames_sent = 0;  // frames of this open already out when it came
};

class playback_service {
 public:
  playback_service(device& dev, playback_config cfg);
  ~playback_service();
  playback_service(const playback_service&) = delete;
  playback_service& operator=(const playback_service&) = delete;

  std::vector<playback_open> opens() const;
  std::vector<playback_command> commands() const;
  // Frame numbers sent, in order, over every open.
  std::vector<std::uint32_t> sent_numbers() const;
  bool wait_for_opens(std::size_t n, int timeout_ms) const;
  bool wait_for_commands(const std::function<bool(const std::vector<playback_command>&)>& done,
                         int timeout_ms) const;
  void stop();

 private:
  struct impl;
  std::shared_ptr<impl> impl_;
};

}  // namespace testdevice
