// The device side of the picture commands: playback thumbnails (811),
// channel thumbnails (812), get picture (277) and capture (306). Answers are
// built from the wire description: a thumbnail or picture answer is the
// request's reply followed by media packs (an info pack of type 5 before each
// thumbnail, the picture as a media frame cut into packs of type 0, a pack of
// type 3 when everything is sent, type 2 when there is nothing); a capture
// answer carries the picture length in the first u32 of its body and the
// picture follows as raw bytes.
#pragma once

#include <cstdint>
#include <span>

#include "testdevice/device.h"

namespace testdevice {

inline constexpr std::uint16_t kMainPlaybackThumbnails = 811;
inline constexpr std::uint16_t kMainChannelThumbnails = 812;
inline constexpr std::uint16_t kMainTiming = 721;
inline constexpr std::uint16_t kMainCapture = 306;
inline constexpr std::uint16_t kMainGetPicture = 277;

// Playback-thumbnail info: u32 length, u32 picture flag, u16 format (1 JPEG,
// 2 PNG), then `length` - 10 pattern bytes that the client passes on.
bytes playback_info(bool has_picture, std::uint16_t format, std::uint32_t length = 140);
// Channel-thumbnail info: u32 length, u32 picture flag at 12, u8 format at 17
// (2 PNG), pattern bytes elsewhere; `length` bytes in all.
bytes channel_info(bool has_picture, bool png, std::uint32_t length = 40);

// One pack of `type` whose data is `data` (an info, or empty for 2 and 3).
bool send_control_pack(session& s, std::uint8_t type, std::span<const std::uint8_t> data = {});
// A picture as one media frame ('I', `codec`, `time_us`) cut into packs.
bool send_picture(session& s, std::span<const std::uint8_t> picture, std::uint8_t codec = 0,
                  std::uint64_t time_us = 0, std::uint8_t slot = 0);
// The answer of 306: ack 0, a 20-byte body with `announced` in its first
// field, then `picture` raw.
bool send_capture_answer(session& s, const message& request, std::int32_t announced,
                         std::span<const std::uint8_t> picture);

}  // namespace testdevice
