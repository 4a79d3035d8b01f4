// Live preview on the test device's private protocol: an open (command 71,
// a 12-byte body: u32 channel, u8 stream type, u8 content, u8 time position,
// u8 0, u32 login id) is answered with ack 0 when its login id is the
// device's (else 408, no preview right; a body of another size gets 12), and
// then the connection carries the configured frames at the pace of their
// times, again and again with rising times and frame numbers, as media packs
// or, on a mode-4 session, as secure frames, until the connection ends or the
// service stops. An open of stream type 5 (the alarm stream) is not a preview
// and is left to the device's other handler.
//
//   testdevice::device dev({.secure_mode = 2});
//   testdevice::preview_service live({.frames = testdevice::make_recording({}).frames});
//   live.attach(dev);  // 71 here, everything else to the handler set before
//   ASSERT_TRUE(dev.start());
//
// Each stream runs on its connection's own thread, so one device carries as
// many previews as it has connections. Stop the service (also the
// destructor) before the device, or stop the device: either ends the streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "testdevice/device.h"

namespace testdevice {

inline constexpr std::uint16_t kMainPreviewOpen = 71;

struct preview_service_config {
  // Whole media frames (40-byte head and payload) with rising times: one pass
  // of the loop; other frames are left out. Frames are numbered in sending
  // order, video and audio alike.
  std::vector<bytes> frames{};
  // The login id an open must carry; attach() takes the device's own.
  std::uint32_t login_value = 0x4B560001;
};

// One open as the device read it.
struct preview_open {
  std::uint32_t channel = 0;
  std::uint8_t stream_type = 0, content = 0, time_position = 0;
  std::uint32_t login_value = 0;
  std::size_t size = 0;  // body bytes received
  std::uint16_t ack = 0;
};

class preview_service {
 public:
  explicit preview_service(preview_service_config cfg);
  ~preview_service();
  preview_service(const preview_service&) = delete;
  preview_service& operator=(const preview_service&) = delete;

  // Serves 71 on `dev` and hands every other message to the handler the
  // device had (or answers it with ack 0 when it had none).
  void attach(device& dev);
  // True when the message was a preview open; an accepted one streams on the
  // calling thread before this returns.
  bool serve(session& s, const message& m);

  std::size_t streams_opened() const;  // opens answered with ack 0
  std::size_t streams_running() const;
  std::vector<preview_open> opens() const;
  bool wait_for_streams(std::size_t n, int timeout_ms) const;
  void stop();

 private:
  struct impl;
  std::shared_ptr<impl> impl_;
};

}  // namespace testdevice
