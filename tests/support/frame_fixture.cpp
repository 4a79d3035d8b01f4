/*
 * Builds media frames for tests out of plain descriptions, with bytes that follow from the
 * description alone. A frame_table collects the descriptions: video() and audio() stamp each with
 * the table's running number, clock and current format, so a setter counts only for frames added
 * after it. Nothing is rendered until blocks(), which sends each description through
 * build_frame(): the head first, then a seeded payload behind it. The two stream functions are
 * scripts of such calls.
 */
#include "support/frame_fixture.h"

#include <algorithm>
#include <cstring>

namespace kavro::test {

namespace {

// Days since 1970-01-01 of a civil date.
std::int64_t days_from_civil(int y, int m, int d) {
  // January and February count as months 10 and 11 of the year before, which puts the leap day at
  // a year's end: 2026-02 falls in year 2025.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Days since 1 March: 0 for 1 March itself, (153 + 2) / 5 = 31 for 1 April.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 2026-03-01: 5 * 146097 + 9496 - 719468 = 20513.
  return era * 146097 + doe - 719468;
}

// xorshift64*, seeded by the frame so that equal frames get equal payloads.
struct payload_rng {
  std::uint64_t s;
  // Codec, extra and value stay out of the seed: frames that differ in those alone draw the same
  // bytes.
  explicit payload_rng(const fixture_frame& f)
      : s(0x9E3779B97F4A7C15ull ^ (f.time_us * 0x100000001B3ull) ^ (std::uint64_t{f.frame_no} << 40) ^
          (std::uint64_t{f.type} << 8) ^ f.length) {
    // Xorshift never leaves a zero state, so every byte would come out the same.
    if (s == 0) s = 1;
  }
  std::uint8_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    const auto v = static_cast<std::uint8_t>((s * 0x2545F4914F6CDD1Dull) >> 56);
    return v == 0 ? 0x5A : v;  // no zero bytes, so no start code hides in the payload
  }
};

void fill_payload(const fixture_frame& f, std::uint8_t* p) {
  payload_rng rng(f);
  for (std::uint32_t i = 0; i < f.length; ++i) p[i] = rng.next();
  const bool video = f.type == 'I' || f.type == 'P' || f.type == 'V';
  // Six bytes hold the start code and H.265's two-byte NAL head; shorter video keeps its random
  // bytes.
  if (video && (is_h264_codec(f.codec) || is_h265_codec(f.codec)) && f.length >= 6) {
    p[0] = 0;
    p[1] = 0;
    p[2] = 0;
    p[3] = 1;
    // 'V' frames get the NAL head of a key frame too.
    const bool key = f.type != 'P';
    if (is_h265_codec(f.codec)) {
      p[4] = key ? 0x26 : 0x02;  // IDR_W_RADL or TRAIL_R
      p[5] = 0x01;
    } else {
      p[4] = key ? 0x65 : 0x41;  // IDR slice or non-IDR slice
    }
  }
  // A block size under 4 would underflow the length stored below, and 0 would never advance the
  // loop. With 320 the head carries (320 - 4) / 2 = 158.
  if (f.type == 'A' && f.audio_block_heads && f.block_size >= 4) {
    for (std::uint32_t at = 0; at + 4 <= f.length; at += f.block_size) {
      p[at] = 0x00;
      p[at + 1] = 0x01;
      store_le16(p + at + 2, static_cast<std::uint16_t>((f.block_size - 4) / 2));
    }
  }
}

}  // namespace

std::uint64_t utc_us(int year, int month, int day, int hour, int minute, int second, int micro) {
  const std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return static_cast<std::uint64_t>(secs) * 1000000u + static_cast<std::uint64_t>(micro);
}

MediaFrameHead fixture_head(const fixture_frame& f) {
  MediaFrameHead h;
  h.FrameType = f.type;
  h.Codec = f.codec;
  h.Extra = f.extra;
  h.FrameNo = f.frame_no;
  h.Length = f.length;
  h.TimeUs = f.time_us;
  h.Value = f.value;
  if (f.type == 'A') {
    h.SetSampleRate(f.sample_rate);
    h.SetChannels(f.channels);
    h.SetBits(f.bits);
    h.SetBlockSize(f.block_size);
  } else {
    h.SetWidth(f.width);
    h.SetHeight(f.height);
    h.SetFrameRate(f.frame_rate);
  }
  return h;
}

std::vector<std::uint8_t> fixture_payload(const fixture_frame& f) {
  std::vector<std::uint8_t> p(f.length);
  fill_payload(f, p.data());
  return p;
}

void build_frame_into(const fixture_frame& f, std::uint8_t* out) {
  write_frame_head(fixture_head(f), out);
  fill_payload(f, out + kFrameHeadSize);
}

std::vector<std::uint8_t> build_frame(const fixture_frame& f) {
  std::vector<std::uint8_t> b(kFrameHeadSize + f.length);
  build_frame_into(f, b.data());
  return b;
}

frame_table& frame_table::video(std::uint8_t type, std::uint32_t length, std::uint8_t codec) {
  fixture_frame f;
  f.type = type;
  f.codec = codec;
  f.time_us = now_;
  f.length = length;
  f.width = width_;
  f.height = height_;
  f.frame_rate = rate_;
  f.frame_no = next_no_;
  // Cut to eight bits, so it wraps: frame 86 gets 258 - 256 = 2.
  f.extra = static_cast<std::uint8_t>(next_no_ * 3);
  f.value = 0x1122334400000000ull + next_no_;
  // This frame keeps the old time; audio() called next gets the time of the video frame that
  // follows.
  now_ += step_us_;
  return add(f);
}

frame_table& frame_table::audio(std::uint32_t length, std::uint8_t codec) {
  fixture_frame f;
  f.type = 'A';
  f.codec = codec;
  f.time_us = now_;
  f.length = length;
  f.sample_rate = sample_rate_;
  f.channels = channels_;
  f.bits = bits_;
  f.block_size = block_size_;
  f.audio_block_heads = block_heads_;
  f.frame_no = next_no_;
  f.value = 0xA000000000000000ull + next_no_;
  return add(f);  // audio shares the clock of the video beside it
}

frame_table& frame_table::at(std::uint64_t time_us) {
  now_ = time_us;
  return *this;
}

frame_table& frame_table::step(std::uint64_t delta_us) {
  step_us_ = delta_us;
  return *this;
}

frame_table& frame_table::set_video_format(std::uint16_t width, std::uint16_t height, std::uint8_t rate) {
  width_ = width;
  height_ = height;
  rate_ = rate;
  return *this;
}

frame_table& frame_table::set_audio_format(std::uint32_t sample_rate, std::uint8_t channels, std::uint8_t bits,
                                           std::uint16_t block_size, bool block_heads) {
  sample_rate_ = sample_rate;
  channels_ = channels;
  bits_ = bits;
  block_size_ = block_size;
  block_heads_ = block_heads;
  return *this;
}

// Stores the frame as given, its frame_no included, yet still uses up one of the table's numbers;
// the clock stays put.
frame_table& frame_table::add(const fixture_frame& f) {
  frames_.push_back(f);
  ++next_no_;
  return *this;
}

std::vector<std::vector<std::uint8_t>> frame_table::blocks() const {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(frames_.size());
  for (const auto& f : frames_) out.push_back(build_frame(f));
  return out;
}

frame_table mixed_stream() {
  // 1.2 s before midnight, or 30 video frames of 40 ms: the day changes inside the third group, at
  // i = 8, not at an 'I'.
  frame_table t(utc_us(2026, 3, 1, 23, 59, 58, 800000));
  t.set_audio_format(8000, 1, 16, 320);
  // Before the first key frame: a writer drops these.
  t.video('P', 700).audio(320).video('P', 650);
  const std::uint32_t sizes[] = {2900, 410, 385, 1203, 777, 64, 40, 501, 999, 130};
  int n = 0;
  for (int gop = 0; gop < 5; ++gop) {
    if (gop == 3) t.set_video_format(1280, 720, 25);  // a width change at an 'I'
    for (int i = 0; i < 10; ++i, ++n) {
      const std::uint32_t len = sizes[(i + gop) % 10] + static_cast<std::uint32_t>(gop);
      if (i == 0)
        t.video('I', 2500 + 100 * static_cast<std::uint32_t>(gop));
      else if ((gop == 1 && i == 1) || i == 5)
        t.video('V', len);  // right after an 'I' in the second group, mid-group in every one
      else
        t.video('P', len);
      if (i % 2 == 1) t.audio(gop == 2 && i == 3 ? 12 : 320);  // one audio frame shorter than 16
    }
  }
  return t;
}

frame_table encoder_stream(std::uint32_t count, std::uint32_t gop, std::uint32_t fps, std::uint32_t i_bytes,
                           std::uint32_t p_bytes, std::uint64_t start_us) {
  frame_table t(start_us);
  // fps and gop are divisors and must not be 0. The step is cut to whole microseconds: 33333 at 30
  // fps.
  t.step(1000000u / fps).set_video_format(1920, 1080, static_cast<std::uint8_t>(fps));
  for (std::uint32_t i = 0; i < count; ++i) {
    // A spread of +-25 % that repeats every 7 frames, like scene changes.
    const std::uint32_t spread = (i * 2654435761u) % 7;
    // For i_bytes = 7000 the sizes run from 5250 to 8250 in steps of 500, as spread goes from 0 to
    // 6.
    if (i % gop == 0)
      t.video('I', i_bytes - i_bytes / 4 + spread * (i_bytes / 14));
    else
      t.video('P', p_bytes - p_bytes / 4 + spread * (p_bytes / 14));
  }
  return t;
}

}  // namespace kavro::test
