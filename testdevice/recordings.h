// Recordings for the download services of the test device: H.264 made by
// ffmpeg's libx264 (25 fps, a key frame every second) with G.711 A-law audio
// in 40 ms frames, cut into media frames as a device keeps them: the 40-byte
// frame head ("QXFm", type, codec, frame number by place in the recording,
// time in microseconds) and the payload, video with the encoder's own
// three- and four-byte start codes.
//
//   auto rec = testdevice::make_recording({.seconds = 10});
//   ASSERT_FALSE(rec.frames.empty());  // ffmpeg missing or failed
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testdevice {

struct recording_options {
  int seconds = 10;
  int width = 320;
  int height = 240;
  bool audio = true;
  std::uint64_t first_time_us = 1767607200000000ull;  // 2026-01-05 10:00:00 UTC
  std::uint32_t record_id = 0;
  // Three-byte start codes in every video payload (the encoder mixes both).
  bool three_byte_codes = false;
};

struct recording {
  std::uint32_t record_id = 0;
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t video_frames = 0;
  std::uint64_t bytes = 0;  // sum of the frames' sizes, heads included
  std::uint64_t first_time_us() const;
  std::uint64_t last_time_us() const;
};

// Empty frames when ffmpeg is missing or fails. Made once per set of options
// in a process.
recording make_recording(const recording_options& o);

// A frame's fields.
char frame_type(const std::vector<std::uint8_t>& frame);
std::uint32_t frame_number(const std::vector<std::uint8_t>& frame);
std::uint64_t frame_time_us(const std::vector<std::uint8_t>& frame);

}  // namespace testdevice
