// Media frames for the record-file tests: a table of frames by type, codec,
// time, payload length and format, built into whole blocks (40-byte head and
// payload) with deterministic payloads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace kavro::test {

struct fixture_frame {
  std::uint8_t type = 'P';  // 'I', 'P', 'V', 'A'
  std::uint8_t codec = kVideoCodecH264;
  std::uint64_t time_us = 0;
  std::uint32_t length = 0;  // payload bytes
  // Video format.
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t frame_rate = 0;
  // Audio format.
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  std::uint8_t bits = 0;
  std::uint16_t block_size = 0;
  // Carried unchanged by the containers.
  std::uint32_t frame_no = 0;
  std::uint8_t extra = 0;
  std::uint64_t value = 0;
  // Payloads: video of the H.264 and H.265 ids opens with a 4-byte start code
  // and a NAL head of the frame's kind; audio blocks open with the device's
  // 4-byte block head (0x00 0x01, u16 (block size - 4) / 2) when this is set.
  bool audio_block_heads = false;
};

// Microseconds since 1970 of a UTC date and time.
std::uint64_t utc_us(int year, int month, int day, int hour, int minute, int second, int micro = 0);

// Head of the frame, as the block would carry it (magic "QXFm", flags 0).
MediaFrameHead fixture_head(const fixture_frame& f);
// The payload alone: the same bytes for the same frame every time.
std::vector<std::uint8_t> fixture_payload(const fixture_frame& f);
// Head and payload as one block, 40 + length bytes.
std::vector<std::uint8_t> build_frame(const fixture_frame& f);
// Writes the block into out (40 + length bytes must fit); for loops that reuse one buffer.
void build_frame_into(const fixture_frame& f, std::uint8_t* out);

// A builder of frame tables; times advance per call where none is given.
class frame_table {
 public:
  explicit frame_table(std::uint64_t start_us = utc_us(2026, 3, 1, 12, 0, 0)) : now_(start_us) {}
  // Video: 1920x1080 at 25 fps unless set_video_format changed it.
  frame_table& video(std::uint8_t type, std::uint32_t length, std::uint8_t codec = kVideoCodecH264);
  frame_table& audio(std::uint32_t length, std::uint8_t codec = kAudioCodecAlaw);
  frame_table& at(std::uint64_t time_us);    // the next frame's time
  frame_table& step(std::uint64_t delta_us); // how far each frame moves the clock (40 ms at first)
  frame_table& set_video_format(std::uint16_t width, std::uint16_t height, std::uint8_t rate);
  frame_table& set_audio_format(std::uint32_t sample_rate, std::uint8_t channels, std::uint8_t bits,
                                std::uint16_t block_size, bool block_heads = false);
  frame_table& add(const fixture_frame& f);
  const std::vector<fixture_frame>& frames() const { return frames_; }
  std::vector<std::vector<std::uint8_t>> blocks() const;

 private:
  std::vector<fixture_frame> frames_;
  std::uint64_t now_;
  std::uint64_t step_us_ = 40000;
  std::uint32_t next_no_ = 1;
  std::uint16_t width_ = 1920, height_ = 1080;
  std::uint8_t rate_ = 25;
  std::uint32_t sample_rate_ = 8000;
  std::uint8_t channels_ = 1, bits_ = 16;
  std::uint16_t block_size_ = 320;
  bool block_heads_ = false;
};

// About 60 frames of 25 fps H.264 with G.711 audio that cross 00:00 UTC:
// 'P' and 'A' frames before the first 'I', an 'I' every 10 video frames,
// 'V' frames in between (one right after an 'I'), and a width change from
// 1920 to 1280 at a later 'I'. Payloads of 40 to 3000 bytes, some of them
// shorter than 16 and some not a multiple of 8.
frame_table mixed_stream();

// An encoder-like stream: `count` video frames at `fps`, an 'I' every `gop`,
// 'I' sizes around i_bytes and 'P' sizes around p_bytes with a deterministic
// spread, 1920x1080, from start_us.
frame_table encoder_stream(std::uint32_t count, std::uint32_t gop, std::uint32_t fps, std::uint32_t i_bytes,
                           std::uint32_t p_bytes, std::uint64_t start_us = utc_us(2026, 3, 1, 12, 0, 0));

}  // namespace kavro::test
