// Picture answers of the test device.
#include "testdevice/picture_device.h"

#include <atomic>
#include <cstring>

namespace testdevice {

namespace {

// Writes the low byte first whatever the host's byte order, so 140 goes out as 8C 00 00 00.
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The byte sum wraps at 256: index 95 holds 0xFF and index 96 holds 0x00.
bytes pattern(std::uint32_t length) {
  bytes b(length);
  for (std::uint32_t i = 0; i < length; ++i) b[i] = static_cast<std::uint8_t>(0xA0 + i);
  return b;
}

}  // namespace

bytes playback_info(bool has_picture, std::uint16_t format, std::uint32_t length) {
  bytes b = pattern(length);
  // A field is written only when it fits whole, so a length of 8 keeps both u32 fields but has no
  // format, and a length of 3 is pure pattern.
  if (length >= 4) put32(b.data(), length);
  if (length >= 8) put32(b.data() + 4, has_picture ? 1 : 0);
  if (length >= 10) {
    b[8] = static_cast<std::uint8_t>(format);
    b[9] = static_cast<std::uint8_t>(format >> 8);
  }
  return b;
}

bytes channel_info(bool has_picture, bool png, std::uint32_t length) {
  bytes b = pattern(length);
  if (length >= 4) put32(b.data(), length);
  if (length >= 16) put32(b.data() + 12, has_picture ? 1 : 0);
  if (length >= 18) b[17] = png ? 2 : 1;
  return b;
}

bool send_control_pack(session& s, std::uint8_t type, std::span<const std::uint8_t> data) {
  pack p;
  p.type = type;
  p.num = 1;
  p.size = static_cast<std::uint16_t>(data.size());
  p.data.assign(data.begin(), data.end());
  return s.send_packs({p});
}

bool send_picture(session& s, std::span<const std::uint8_t> picture, std::uint8_t codec, std::uint64_t time_us,
                  std::uint8_t slot) {
  // One counter serves every session, atomic so that concurrent senders still get distinct
  // numbers; the first picture is number 1.
  static std::atomic<std::uint32_t> frame_no{0};
  bytes frame = make_media_frame('I', ++frame_no, time_us, picture);
  frame[5] = codec;
  pack_options o;
  o.slot = slot;
  return s.send_frame_packs(frame, o);
}

bool send_capture_answer(session& s, const message& request, std::int32_t announced,
                         std::span<const std::uint8_t> picture) {
  bytes body(20, 0);
  put32(body.data(), static_cast<std::uint32_t>(announced));
  // The reply must precede the raw bytes, and its failure stops them. An empty picture counts as
  // success once the reply is out.
  if (!s.reply(request, 0, body)) return false;
  return picture.empty() || s.send_raw(picture);
}

}  // namespace testdevice
