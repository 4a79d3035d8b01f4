// Device frames into an MP4 file: samples go to the file as they arrive,
// video with length prefixes in place of start codes, G.711 and G.726 audio
// re-encoded as FLAC; at finish the "moov" tree, the "mdat" size and a
// trailing "free" box with the head of every frame, so that a reader can
// give the frames back exactly as they came.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "record/mp4/mp4.h"
#include "runtime/runtime.h"

namespace kavro {
namespace {

// Frames enter through write_frame(), which checks the head and takes one of two ways: most
// payloads go straight to write_sample(), while G.711 and G.726 pass through transcode(), the FLAC
// encoder and drain_flac() before they reach it. write_sample() appends the bytes at the current
// file position and records offset, duration and index record in the track. finish() has to follow
// the last frame, because it drains the encoder, writes the box tree and the index and resets the
// state. Both tracks share the file and the tree, but each has its own clock.
bool is_transcoded(std::uint8_t codec) {
  return codec == kAudioCodecAlaw || codec == kAudioCodecUlaw || g726_kbits(codec) != 0;
}

bool is_annexb_video(std::uint8_t codec) { return codec == 1 || codec == 2 || (codec >= 7 && codec <= 10); }

// The device's 4-byte block head: 00 01, then u16 (block bytes - 4) / 2.
bool has_block_head(const std::uint8_t* p, std::uint32_t length, std::uint32_t block) {
  if (length < 4 || p[0] != 0x00 || p[1] != 0x01) return false;
  // The subtraction is signed, so a block below 4 bytes cannot wrap in 32 bits. A block of 324
  // bytes wants (324 - 4) / 2 = 160, stored as A0 00.
  const auto want = static_cast<std::uint16_t>((static_cast<std::int64_t>(block) - 4) / 2);
  return load_le16(p + 2) == want;
}

// The next four-byte start code at or after i, or n.
std::size_t next_start_code(const std::uint8_t* p, std::size_t i, std::size_t n) {
  while (i + 4 <= n) {
    // The 01 that ends a start code beginning at i lies at i + 3 at the earliest, so the search
    // starts there, and the three bytes tested below cannot lie before i.
    const void* one = std::memchr(p + i + 3, 0x01, n - i - 3);
    if (one == nullptr) return n;
    const std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(one) - p);
    if (p[at - 1] == 0 && p[at - 2] == 0 && p[at - 3] == 0) return at - 3;
    // The next search then begins at at + 1. Since at - 2 is at least i + 1, the loop always moves
    // forward.
    i = at - 2;
  }
  return n;
}

bool only_zeros(const std::uint8_t* p, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

std::int64_t units_of(std::int64_t us, std::uint32_t timescale) {
  return std::llround(static_cast<double>(us) * timescale / 1000000.0);
}

}  // namespace

// After the XOR a set top bit means positive. 0xD5 becomes 0x80 and gives 8, 0x55 becomes 0 and
// gives -8, and 0xAA becomes 0xFF and gives (240 + 264) << 6 = 32256.
std::int16_t alaw_to_linear(std::uint8_t a) {
  a ^= 0x55;
  int t = (a & 0x0F) << 4;
  const int seg = (a & 0x70) >> 4;
  if (seg == 0)
    t += 8;
  else if (seg == 1)
    t += 0x108;
  else
    t = (t + 0x108) << (seg - 1);
  return static_cast<std::int16_t>((a & 0x80) ? t : -t);
}

// The code is stored inverted, and 0x84 is a bias that is removed after the shift. 0xFF gives 0;
// 0x80 becomes 0x7F and gives ((120 + 132) << 7) - 132 = 32124.
std::int16_t ulaw_to_linear(std::uint8_t u) {
  u = static_cast<std::uint8_t>(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return static_cast<std::int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

mp4_writer::mp4_writer() {
  for (int i = 0; i < 4; ++i) g726_init(g726_[i], i);
}

mp4_writer::~mp4_writer() { finish(); }

void mp4_writer::create_root() {
  if (root) return;
  root = std::make_unique<atom_basic>(this, "");
  root->build();
  root->append(std::make_unique<atom_ftyp>(this, this));
  auto mdat = std::make_unique<atom_mdat>(this);
  mdat->build();
  root->append(std::move(mdat));
  // The tree holds just ftyp and mdat at this point, since movie_box() adds moov after this call.
  // Both go out before any sample, so the offsets taken with tell() lie behind them.
  root->write_out();
}

namespace {

atom_basic* movie_box(mp4_file* movie) {
  atom_basic* moov = movie->root->find_box("moov");
  if (moov == nullptr) moov = movie->root->append(std::make_unique<atom_moov>(movie));
  if (moov->find_box("mvhd") == nullptr) moov->append(std::make_unique<atom_mvhd>(movie, movie));
  return moov;
}

}  // namespace

int mp4_writer::add_video_track(std::uint16_t width, std::uint16_t height, std::uint8_t codec) {
  // write_frame() calls this for each video frame, so a repeated call succeeds without effect. The
  // track keeps the size and codec of its first frame.
  if (video_track != nullptr) return 0;
  h264 = is_h265_codec(codec) ? 0 : 1;
  create_root();
  atom_basic* moov = movie_box(this);
  video_timescale_ = kVideoTimescale;
  video_track =
      moov->append(std::make_unique<atom_trak>(this, 0, codec, video_timescale_, width, height, this));
  video_track_made_ = 1;
  return 0;
}

int mp4_writer::add_audio_track(std::uint32_t sample_rate, std::uint8_t channels, std::uint8_t bits,
                                std::uint8_t codec) {
  if (audio_track != nullptr) return 0;
  // Both ids name IMA ADPCM; the sample entry knows only one of them.
  if (codec == kAudioCodecImaAdpcmAlt) codec = kAudioCodecImaAdpcm;
  create_root();
  atom_basic* moov = movie_box(this);
  audio_timescale_ = sample_rate;
  audio_track = moov->append(std::make_unique<atom_trak>(this, 1, codec, sample_rate, channels, bits, this));
  audio_track_made_ = 1;
  return 0;
}

// Returns the bytes written, prefixes included, which becomes the sample size. 00 00 00 01 67 42
// 00 00 00 01 68 turns into 00 00 00 02 67 42 00 00 00 01 68 and returns 11. Bytes before the
// first start code are dropped, and data without one writes nothing. A three-byte start code does
// not split a unit.
std::int64_t mp4_writer::annexb_to_length_prefixed(const std::uint8_t* data, std::size_t length,
                                                   const std::uint8_t* tail) {
  std::int64_t written = 0;
  std::size_t i = next_start_code(data, 0, length);
  while (i < length) {
    while (i < length && data[i] == 0) ++i;
    if (i < length && data[i] == 1) ++i;
    const std::size_t start = i;
    const std::size_t end = next_start_code(data, start, length);
    const bool last = only_zeros(data, end, length);
    // The tail joins the last unit and is counted in its length prefix, so a reader that steps
    // from prefix to prefix still ends exactly at the sample's end.
    const std::size_t extra = (last && tail != nullptr) ? kFrameHeadSize : 0;
    const std::size_t unit = end - start + extra;
    if (unit > 0) {
      std::uint8_t prefix[4];
      store_be32(prefix, static_cast<std::uint32_t>(unit));
      write(prefix, 4);
      write(data + start, static_cast<std::int32_t>(end - start));
      if (extra) write(tail, static_cast<std::int32_t>(kFrameHeadSize));
      written += 4 + static_cast<std::int64_t>(unit);
    }
    if (last) break;
    i = end;
  }
  return written;
}

int mp4_writer::write_sample(const std::uint8_t* payload, std::uint32_t length, const std::uint8_t* head_bytes,
                             const std::uint8_t* tail, const MediaFrameHead& head) {
  const bool audio = head.is_audio();
  atom_trak* track = audio ? audio_track : video_track;
  if (track == nullptr) return -1;
  const std::int64_t offset = tell();
  if (offset < 0) return -1;

  std::int64_t size = 0;
  if (audio) {
    const std::uint8_t* p = payload;
    std::uint32_t n = length;
    if (head.Codec == kAudioCodecAac) {
      if (n >= 7 && p[0] == 0xFF && (p[1] & 0xF0) == 0xF0) {
        p += 7;
        n -= 7;
      }
      // The payload goes in with its ADTS header still on, because adts_to_asc() derives the
      // decoder settings from that header.
      track->store_config(payload, length, false);
    } else if (head.Codec != kAudioCodecFlac && has_block_head(p, n, n)) {
      p += 4;
      n -= 4;
    }
    write(p, static_cast<std::int32_t>(n));
    size = n;
  } else if (is_annexb_video(head.Codec)) {
    if (head.FrameType == kFrameTypeI) track->store_config(payload, length, true);
    size = annexb_to_length_prefixed(payload, length, tail);
  } else {
    write(payload, static_cast<std::int32_t>(length));
    size = length;
    if (tail != nullptr) {
      write(tail, static_cast<std::int32_t>(kFrameHeadSize));
      size += kFrameHeadSize;
    }
  }

  // A sample lasts until the next one of its track begins, so its duration
  // is set when that one comes (until then it repeats the last duration).
  // Durations are differences of the rounded track positions, so that the
  // positions follow the frame times without drift.
  track_clock& clock = audio ? audio_clock_ : video_clock_;
  const std::int64_t fallback = units_of(static_cast<std::int64_t>(kDefaultFrameUs), track->timescale);
  std::int64_t duration = fallback;
  if (clock.have) {
    // Frame times are whatever 64-bit values the device sent: the time line
    // is kept in wrapping arithmetic, which is exact for every sane stream.
    const std::int64_t gap = static_cast<std::int64_t>(head.TimeUs - clock.prev_us);
    // A pause in the recording (or a clock jump) counts as one frame.
    if (gap > static_cast<std::int64_t>(kMaxGapUs) || gap < -static_cast<std::int64_t>(kMaxGapUs))
      clock.shift_us += static_cast<std::uint64_t>(gap) - kDefaultFrameUs;
    // This is the time since the first frame with the pauses cut out. After a gap g beyond the
    // limit the shift has grown by g minus kDefaultFrameUs, so the time moves on by one default
    // frame.
    const std::int64_t at = static_cast<std::int64_t>(head.TimeUs - clock.first_us - clock.shift_us);
    // At a timescale of 1000, frames at 0, 33333, 66667 and 100000 us land on 0, 33, 67 and 100,
    // which gives durations of 33, 34 and 33.
    const std::int64_t pts = std::llround(static_cast<double>(at) * track->timescale / 1000000.0);
    std::int64_t d = static_cast<std::int64_t>(static_cast<std::uint64_t>(pts) - static_cast<std::uint64_t>(clock.last_pts));
    // No sample lasts longer than the longest gap the rule above lets through.
    d = std::min(d, units_of(static_cast<std::int64_t>(kMaxGapUs + kDefaultFrameUs), track->timescale));
    track->set_last_duration(d, fallback);
    // The stored duration is added, not d, because set_last_duration() is also given a fallback;
    // the position thus advances by exactly what the track holds.
    clock.last_pts += track->samples.back().duration;
    duration = track->samples.back().duration;
  } else {
    clock.have = true;
    clock.first_us = head.TimeUs;
  }
  if (track->add_sample(static_cast<std::uint64_t>(offset), static_cast<std::int32_t>(size), duration,
                        !audio && head.FrameType == kFrameTypeI) != 0)
    return -1;
  clock.prev_us = head.TimeUs;

  std::uint8_t record[kIndexRecordSize] = {};
  std::memcpy(record, head_bytes, kFrameHeadSize);
  // The first eight payload bytes are kept because storing may have removed or replaced them: 4
  // bytes of block head, 7 of ADTS header or a start code. A shorter payload leaves the rest zero.
  std::memcpy(record + kFrameHeadSize, payload, length < 8 ? length : 8);
  return track->add_index_record(record);
}

int mp4_writer::drain_flac() {
  qx::ByteFifo& q = flac_.frames();
  while (q.Size() >= kFrameHeadSize) {
    const std::uint8_t* f = q.Data();
    const std::uint32_t len = load_le32(f + 12);
    // Queued frames are padded to a multiple of 8: a payload of 100 bytes makes 140 with the head
    // and takes 144. An incomplete frame stays queued for the next call.
    const std::size_t total = (kFrameHeadSize + len + 7) & ~std::size_t{7};
    if (q.Size() < total) break;
    // The frame's time is that of its first PCM sample.
    const std::uint64_t first = static_cast<std::uint64_t>(load_le32(f + 8)) * flac_.block_size();
    std::size_t k = 0;
    while (k + 1 < pcm_times_.size() && pcm_times_[k + 1].first_sample <= first) ++k;
    std::uint64_t time_us = 0;
    std::uint64_t value = 0;
    if (!pcm_times_.empty()) {
      const pcm_time& e = pcm_times_[k];
      const std::uint64_t into = first > e.first_sample ? first - e.first_sample : 0;
      // An entry at sample 3200 and a FLAC frame at sample 3456 are 256 samples apart, which at
      // 8000 Hz adds 32000 us.
      time_us = e.time_us + (flac_rate_ ? into * 1000000 / flac_rate_ : 0);
      value = e.value;
      // Entry k stays, since the next FLAC frame may begin within the same device frame.
      pcm_times_.erase(pcm_times_.begin(), pcm_times_.begin() + static_cast<std::ptrdiff_t>(k));
    }
    std::uint8_t head_bytes[kFrameHeadSize];
    std::memcpy(head_bytes, f, kFrameHeadSize);
    store_le64(head_bytes + 16, time_us);
    store_le64(head_bytes + 24, value);
    const MediaFrameHead head = *read_frame_head({head_bytes, kFrameHeadSize});
    // A transcoded track is made here and not in write_frame(), so audio that yields no FLAC frame
    // leaves no track.
    if (audio_track == nullptr) add_audio_track(head.SampleRate(), head.Channels(), head.Bits(), kAudioCodecFlac);
    const int r = write_sample(f + kFrameHeadSize, len, head_bytes, nullptr, head);
    // f points into the queue, so the frame is consumed after it is written; it goes even if
    // writing failed and is not tried again.
    q.Consume(total);
    if (r != 0) return -1;
  }
  return 0;
}

// Decodes all blocks into decode_ before anything is fed, so a frame rejected for a bad block adds
// no samples to the encoder. Returns 0 without output when the encoder is not ready, which lets
// the video go on.
int mp4_writer::transcode(const MediaFrameHead& head, const std::uint8_t* payload) {
  const std::uint32_t block = head.BlockSize();
  if (block == 0) {
    log_print(log_err, mod_download, "mp4 audio frame %u: block size 0\n", head.FrameNo);
    return -1;
  }
  const bool heads = has_block_head(payload, head.Length, block);
  if (heads && block <= 4) {
    log_print(log_err, mod_download, "mp4 audio frame %u: %u-byte blocks cannot hold their block head\n",
              head.FrameNo, block);
    return -1;
  }
  // Bytes behind the last whole block are ignored: 1000 bytes in blocks of 324 give 3 blocks and
  // leave 28 unused.
  const std::size_t blocks = head.Length / block;
  if (blocks == 0) {
    log_print(log_err, mod_download, "mp4 audio frame %u: %u bytes hold no %u-byte block\n", head.FrameNo,
              head.Length, block);
    return -1;
  }
  // At most four samples per byte (2-bit codes), one more for the bits left over.
  const std::size_t need = static_cast<std::size_t>(head.Length) * 4 + blocks;
  if (decode_.size() < need) decode_.resize(need);

  const std::uint32_t kbits = g726_kbits(head.Codec);
  g726_state* state = kbits ? &g726_[(kbits - 16) / 8] : nullptr;
  std::size_t n = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* p = payload + b * block;
    std::size_t bn = block;
    if (heads) {
      p += 4;
      bn -= 4;
    }
    std::size_t got = 0;
    if (state != nullptr) {
      got = g726_decode_bytes(*state, p, bn, decode_.data() + n);
    } else {
      std::int16_t* out = decode_.data() + n;
      if (head.Codec == kAudioCodecAlaw)
        for (std::size_t i = 0; i < bn; ++i) out[i] = alaw_to_linear(p[i]);
      else
        for (std::size_t i = 0; i < bn; ++i) out[i] = ulaw_to_linear(p[i]);
      got = bn;
    }
    if (got == 0) {
      log_print(log_err, mod_download, "mp4 audio frame %u: a block without samples\n", head.FrameNo);
      return -1;
    }
    n += got;
  }

  // The first transcoded frame fixes the encoder's settings until finish(). The flag is set even
  // if they are refused, so the refusal is logged once and later frames stop at the ready() test.
  if (!flac_configured_) {
    flac_configured_ = 1;
    flac_rate_ = head.SampleRate();
    flac_channels_ = head.Channels() ? head.Channels() : 1;
    if (!flac_.configure(head.SampleRate(), head.Channels(), head.Bits()))
      log_print(log_err, mod_download, "mp4 FLAC encoder refused %u Hz, %u channels, %u bits: no audio\n",
                head.SampleRate(), head.Channels(), head.Bits());
  }
  if (!flac_.ready()) return 0;
  pcm_times_.push_back({pcm_fed_, head.TimeUs, head.Value});
  // n counts the samples of all channels, pcm_fed_ those of one: 640 stereo samples advance it by
  // 320.
  pcm_fed_ += n / flac_channels_;
  if (!flac_.feed(decode_.data(), n))
    log_print(log_err, mod_download, "mp4 FLAC encoder refused the samples of frame %u\n", head.FrameNo);
  return drain_flac();
}

int mp4_writer::write_frame(const std::uint8_t* frame, std::uint32_t length) {
  if (frame == nullptr || length < kFrameHeadSize) return -1;
  if (!is_open()) return -1;
  const MediaFrameHead head = *read_frame_head({frame, kFrameHeadSize});
  if (std::memcmp(head.Magic.data(), kFrameMagic, 4) != 0) {
    log_print(log_err, mod_download, "mp4 frame %u: not a frame head\n", head.FrameNo);
    return -1;
  }
  if (head.Length > length - kFrameHeadSize) {
    log_print(log_err, mod_download, "mp4 frame %u: head says %u bytes, %u given\n", head.FrameNo, head.Length,
              length - static_cast<std::uint32_t>(kFrameHeadSize));
    return -1;
  }
  const std::uint8_t* payload = frame + kFrameHeadSize;
  int r = 0;
  if (head.is_audio()) {
    // The rate becomes the timescale of the audio track, so it must not be 0.
    if (head.SampleRate() == 0) {
      log_print(log_err, mod_download, "mp4 audio frame %u: sample rate 0\n", head.FrameNo);
      return -1;
    }
    if (is_transcoded(head.Codec)) {
      r = transcode(head, payload);
    } else {
      add_audio_track(head.SampleRate(), head.Channels(), head.Bits(), head.Codec);
      r = write_sample(payload, head.Length, frame, nullptr, head);
    }
  } else if (head.is_video()) {
    add_video_track(head.Width(), head.Height(), head.Codec);
    if (!first_video_stored_) {
      std::memcpy(first_video_head_.data(), frame, kFrameHeadSize);
      first_video_stored_ = 1;
    } else if (!format_changed_) {
      // Codec, width and height are compared with the first video head at their raw offsets 5, 32
      // and 34. The flag stays set until finish(), even if the old format comes back.
      const std::uint8_t* f = first_video_head_.data();
      if (f[5] != head.Codec || load_le16(f + 32) != head.Width() || load_le16(f + 34) != head.Height())
        format_changed_ = 1;
    }
    if (format_changed_) {
      // After a format change every video sample carries its head at the
      // end; the head the index keeps counts those 40 bytes.
      std::uint8_t counted[kFrameHeadSize];
      std::memcpy(counted, frame, kFrameHeadSize);
      // Only the index copy gets the larger length; the tail written into the sample is the head
      // as received.
      store_le32(counted + 12, head.Length + static_cast<std::uint32_t>(kFrameHeadSize));
      r = write_sample(payload, head.Length, counted, frame, head);
    } else {
      r = write_sample(payload, head.Length, frame, nullptr, head);
    }
  } else {
    log_print(log_err, mod_download, "mp4 frame %u: unknown frame type 0x%02x\n", head.FrameNo, head.FrameType);
    return -1;
  }
  return (r != 0 || io_failed()) ? -1 : 0;
}

void mp4_writer::form_chunks(atom_trak* track) {
  std::uint32_t chunk = 0;
  track_sample* first = nullptr;
  std::uint64_t running = 0;
  for (track_sample& s : track->samples) {
    // A sample joins the chunk if it follows its predecessor without a hole and the chunk stays
    // below kChunkLimit. Video at 100 and 150 with 50 and 30 bytes shares a chunk; audio from 180
    // to 200 makes the video at 200 start another.
    if (first != nullptr && s.offset == first->offset + running && running + s.size < kChunkLimit) {
      running += s.size;
      first->samples_in_chunk += s.units;
    } else {
      first = &s;
      s.chunk_number = ++chunk;
      s.samples_in_chunk = s.units;
      running = s.size;
    }
  }
  track->chunk_count = chunk;
}

int mp4_writer::write_private_box() {
  atom_trak* listed[2] = {};
  std::uint32_t n = 0;
  // 16 bytes of box head, then for each track a 24-byte entry with its records behind it.
  std::uint64_t total = 16;
  for (atom_trak* t : {video_track, audio_track}) {
    if (t == nullptr || t->index_records.empty()) continue;
    listed[n++] = t;
    total += 24 + t->index_records.size();
  }
  if (n == 0) return 0;
  if (total > 0xFFFFFFFFULL) {
    log_print(log_err, mod_download, "mp4 frame index of %llu bytes does not fit its box\n",
              static_cast<unsigned long long>(total));
    return -1;
  }
  std::uint8_t head[16];
  store_be32(head, static_cast<std::uint32_t>(total));
  std::memcpy(head + 4, "free", 4);
  store_be32(head + 8, n);
  store_be32(head + 12, 0);
  write(head, 16);
  for (std::uint32_t i = 0; i < n; ++i) {
    atom_trak* t = listed[i];
    std::uint8_t entry[24];
    store_be32(entry, t->track_id);
    store_be32(entry + 4, t->sample_count);
    store_be32(entry + 8, static_cast<std::uint32_t>(t->index_records.size()));
    store_be32(entry + 12, 0);
    store_be64(entry + 16, static_cast<std::uint64_t>(tell()));
    write(entry, 24);
    write(t->index_records.data(), static_cast<std::int32_t>(t->index_records.size()));
  }
  return 0;
}

// The next file needs fresh predictors and a sample count from 0, because drain_flac() compares
// that count with positions derived from the encoder's frame numbers.
void mp4_writer::reset_audio_state() {
  flac_.reset();
  flac_configured_ = 0;
  flac_rate_ = 0;
  flac_channels_ = 1;
  pcm_fed_ = 0;
  pcm_times_.clear();
  for (int i = 0; i < 4; ++i) g726_init(g726_[i], i);
  decode_.clear();
  decode_.shrink_to_fit();
}

int mp4_writer::finish() {
  int r = 0;
  // The encoder holds the tail of the audio: finish it first and write what
  // it still delivers.
  if (flac_.ready()) {
    // This can add samples or even create the audio track and the root, so it comes before the
    // test of root.
    flac_.finish();
    if (drain_flac() != 0) r = -1;
  }
  if (root) {
    std::uint64_t payload = 0;
    for (atom_trak* t : {audio_track, video_track}) {
      if (t == nullptr) continue;
      if (t->chunk_count == 0) form_chunks(t);
      t->build_children();
      payload += t->total_bytes;
    }
    if (audio_track != nullptr && !flac_.metadata().empty()) {
      // The encoder's metadata has to be in the box before root->build(), as atom_dfLa::build()
      // copies it into the output.
      if (auto* dfla = dynamic_cast<atom_dfLa*>(audio_track->find_box("dfLa"))) dfla->metadata = flac_.metadata();
    }
    flac_.clear_metadata();
    root->build();
    root->update_size();
    root->write_out();
    // The payload size is the sum of both tracks' bytes and is final only now, with the last audio
    // written.
    if (auto* mdat = dynamic_cast<atom_mdat*>(root->find_box("mdat")); mdat == nullptr || mdat->patch_size(payload))
      r = -1;
    if (write_private_box() != 0) r = -1;
    root->delete_children();
    root.reset();
  }
  h264 = 1;
  // Both pointed into the tree that was just destroyed.
  audio_track = video_track = nullptr;
  next_track_id = 1;
  creation_time = 0;
  audio_timescale_ = video_timescale_ = 0;
  video_clock_ = track_clock{};
  audio_clock_ = track_clock{};
  video_track_made_ = audio_track_made_ = 0;
  first_video_stored_ = 0;
  format_changed_ = 0;
  reset_audio_state();
  // The state is reset and the file closed even after an error; r carries the failure to the
  // caller.
  if (close() != 0) r = -1;
  return r;
}

}  // namespace kavro
