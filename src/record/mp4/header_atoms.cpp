// Movie, track and media headers, handler and media-information boxes, and
// the "free" and "trex" boxes that are only read back.
#include <cstring>
#include <limits>

#include "record/mp4/mp4.h"
#include "runtime/runtime.h"

namespace kavro {
namespace {

// Builds the header boxes of a movie and its tracks and reads some of them back. A build reserves
// a size word, appends its fields to buf_ and ends with take_buffer, which stores the real size
// and publishes the bytes. A parse loads the payload for parse_payload, which works on memory
// alone, while atom_free streams its blocks from the file. Durations go through the helper here,
// which computes a x b / c and returns kRescaleInvalid for a bad divisor or mode, so callers have
// to allow for that value.
std::int64_t rescale(std::int64_t a, std::int64_t c, std::uint32_t mode, std::int64_t b) {
  if (c < 1) return kRescaleInvalid;
  const std::uint32_t plain = mode & ~kRescalePassMinMax;
  if (plain == 4 || plain > 5) return kRescaleInvalid;
  if (mode & kRescalePassMinMax) {
    if (a == std::numeric_limits<std::int64_t>::min() || a == std::numeric_limits<std::int64_t>::max()) return a;
    mode = plain;
  }
  // Negative input is worked out on its magnitude, so down and up trade places: -1.5 rounded down
  // is -2, which is 1.5 rounded up and negated. The minimum is kept out because negating it
  // overflows.
  if (a < 0 && a != std::numeric_limits<std::int64_t>::min()) {
    const std::uint32_t swapped = mode == 2 ? 3 : mode == 3 ? 2 : mode;
    return -rescale(-a, c, swapped, b);
  }
  const unsigned __int128 ua = static_cast<std::uint64_t>(a);
  std::int64_t r = 0;
  // The bias added before the division does the rounding. With b = 1000 and c = 90000, a = 1 in
  // mode 3 gives (1000 + 89999) / 90000 = 1, and a = 45 in mode 5 gives (45000 + 45000) / 90000 =
  // 1.
  if (mode == 5)
    r = c / 2;
  else if (mode == 1 || mode == 3)
    r = c - 1;
  const unsigned __int128 v = (ua * static_cast<std::uint64_t>(b) + static_cast<std::uint64_t>(r)) /
                              static_cast<std::uint64_t>(c);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(v));
}

// Track duration in milliseconds, rounded up.
std::int64_t track_ms(const atom_trak& t) { return rescale_to_ms(t.duration, t.timescale, 3); }

// Creation and modification time get the same value. v1 has to match the version byte already
// written, or a reader misplaces the fields that follow.
void put_times(box_buffer& b, bool v1, std::uint64_t t) {
  if (v1) {
    b.put64(t);
    b.put64(t);
  } else {
    b.put32(static_cast<std::uint32_t>(t));
    b.put32(static_cast<std::uint32_t>(t));
  }
}

}  // namespace

std::int64_t rescale_to_ms(std::int64_t a, std::int64_t c, std::uint32_t mode) { return rescale(a, c, mode, 1000); }
std::int64_t rescale_to_us(std::int64_t a, std::int64_t c, std::uint32_t mode) {
  return rescale(a, c, mode, 1000000);
}

// Identity transform: 0x00010000 is 1.0 in 16.16 fixed point, and the last entry is 1.0 in 2.30.
void write_unity_matrix(box_buffer& b) {
  static constexpr std::uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (std::uint32_t v : kMatrix) b.put32(v);
}

void atom_mvhd::build() {
  std::int64_t duration = 0;
  if (movie_ != nullptr) {
    for (const atom_trak* t : {movie_->video_track, movie_->audio_track}) {
      if (t == nullptr) continue;
      const std::int64_t ms = track_ms(*t);
      // An invalid timescale yields the most negative value, which loses this comparison, so that
      // track adds nothing.
      if (ms > duration) duration = ms;
    }
  }
  // All ones in a 32-bit duration means unknown, so 0xFFFFFFFF itself already takes the 64-bit
  // form.
  const bool v1 = static_cast<std::uint64_t>(duration) >= 0xFFFFFFFFULL;
  const std::uint64_t created = movie_ != nullptr ? movie_->creation_time : 0;
  buf_.clear();
  buf_.put32(0);
  buf_.put("mvhd");
  buf_.put32(v1 ? 0x01000000 : 0);
  put_times(buf_, v1, created);
  buf_.put32(1000);
  if (v1)
    buf_.put64(static_cast<std::uint64_t>(duration));
  else
    buf_.put32(static_cast<std::uint32_t>(duration));
  buf_.put32(0x00010000);
  buf_.put16(0x0100);
  buf_.zeros(10);
  write_unity_matrix(buf_);
  buf_.zeros(24);
  buf_.put32(movie_ != nullptr ? movie_->next_track_id : 1);
  take_buffer();
}

// The duration is in the movie's milliseconds, not in the track's timescale. Version 1 comes to
// 104 bytes, which just fills the inline storage.
void atom_tkhd::build() {
  const bool has_samples = track_->sample_count > 0;
  const std::int64_t ms = has_samples ? track_ms(*track_) : 0;
  // An invalid timescale gives no duration at all.
  const std::int64_t duration = ms == kRescaleInvalid ? 0 : ms;
  const bool v1 = duration >= 0x7FFFFFFF;
  const std::uint64_t created = movie_ != nullptr ? movie_->creation_time : 0;
  buf_.clear();
  buf_.put32(0);
  buf_.put("tkhd");
  buf_.put32((v1 ? 0x01000000u : 0u) | 0x000003u);
  put_times(buf_, v1, created);
  buf_.put32(track_->track_id);
  buf_.put32(0);
  if (v1)
    buf_.put64(static_cast<std::uint64_t>(duration));
  else
    buf_.put32(static_cast<std::uint32_t>(duration));
  buf_.zeros(8 + 2 + 2);
  buf_.put16(track_->track_type == 1 ? 0x0100 : 0);
  buf_.put16(0);
  write_unity_matrix(buf_);
  const bool video = track_->track_type == 0;
  // 16.16 fixed point, so 1920 becomes 0x07800000; the mask keeps the integer part to 16 bits.
  buf_.put32(video ? (track_->width & 0xFFFF) << 16 : 0);
  buf_.put32(video ? (track_->height & 0xFFFF) << 16 : 0);
  take_buffer();
}

int atom_tkhd::parse(std::uint64_t size, atom_trak* track) {
  std::vector<std::uint8_t> payload;
  if (read_payload(size, payload) != 0) return -1;
  return parse_payload(payload, track);
}

// Version 1 has two 64-bit times before the id; other versions are read as having two 32-bit ones.
// A short read marks the reader failed, so one check after the reads is enough to leave the track
// untouched.
int atom_tkhd::parse_payload(std::span<const std::uint8_t> in, atom_trak* track) {
  box_reader r(in);
  const std::uint8_t version = r.u8();
  r.skip(3);
  r.skip(version == 1 ? 16 : 8);
  const std::uint32_t id = r.u32();
  if (!r.ok()) return -1;
  if (track != nullptr) track->track_id = id;
  return 0;
}

// Unlike in mvhd and tkhd, the duration stays in the track's own timescale, written just before
// it.
void atom_mdhd::build() {
  const bool has_samples = track_->sample_count > 0;
  const std::int64_t duration = has_samples ? track_->duration : 0;
  const bool v1 = duration >= 0x7FFFFFFF;
  const std::uint64_t created = movie_ != nullptr ? movie_->creation_time : 0;
  buf_.clear();
  buf_.put32(0);
  buf_.put("mdhd");
  buf_.put32(v1 ? 0x01000000 : 0);
  put_times(buf_, v1, created);
  buf_.put32(track_->timescale);
  if (v1)
    buf_.put64(static_cast<std::uint64_t>(duration));
  else
    buf_.put32(static_cast<std::uint32_t>(duration));
  // Three letters of five bits each; the default 0x55C4 holds 21, 14 and 4, the alphabet positions
  // of u, n and d.
  buf_.put16(track_->language);
  buf_.put16(0);
  take_buffer();
}

int atom_mdhd::parse(std::uint64_t size, atom_trak* track) {
  std::vector<std::uint8_t> payload;
  if (read_payload(size, payload) != 0) return -1;
  return parse_payload(payload, track);
}

int atom_mdhd::parse_payload(std::span<const std::uint8_t> in, atom_trak* track) {
  box_reader r(in);
  const std::uint8_t version = r.u8();
  r.skip(3);
  r.skip(version == 1 ? 16 : 8);
  const std::uint32_t timescale = r.u32();
  if (!r.ok()) return -1;
  if (track != nullptr) track->media_timescale = timescale;
  return 0;
}

void atom_hdlr::build() {
  const char* handler = "url ";
  const char* name = "DataHandler";
  if (track_->track_type == 0) {
    handler = "vide";
    name = "VideoHandler";
  } else if (track_->track_type == 1) {
    handler = "soun";
    name = "SoundHandler";
  }
  buf_.clear();
  buf_.put32(0);
  buf_.put("hdlr");
  buf_.put32(0);
  buf_.put32(0);
  buf_.put(handler, 4);
  buf_.zeros(12);
  // The name goes out with its terminating zero, so "VideoHandler" takes 13 bytes.
  buf_.put(name, std::strlen(name) + 1);
  take_buffer();
}

int atom_hdlr::parse(std::uint64_t size, atom_trak* track) {
  std::vector<std::uint8_t> payload;
  if (read_payload(size, payload) != 0) return -1;
  return parse_payload(payload, track);
}

int atom_hdlr::parse_payload(std::span<const std::uint8_t> in, atom_trak* track) {
  box_reader r(in);
  r.skip(8);
  const auto handler = r.bytes(4);
  // A short payload gives an empty span, so this check has to come before memcmp reads four bytes.
  if (!r.ok()) return -1;
  if (track == nullptr) return 0;
  if (std::memcmp(handler.data(), "vide", 4) == 0)
    track->track_type = 0;
  else if (std::memcmp(handler.data(), "soun", 4) == 0)
    track->track_type = 1;
  return 0;
}

void atom_vmhd::build() {
  buf_.clear();
  buf_.put32(20);
  buf_.put("vmhd");
  buf_.put32(0x000001);
  buf_.put16(0);
  buf_.zeros(6);
  take_buffer();
}

void atom_smhd::build() {
  buf_.clear();
  buf_.put32(16);
  buf_.put("smhd");
  buf_.put32(0);
  buf_.put16(0);
  buf_.put16(0);
  take_buffer();
}

void atom_dref::build() {
  buf_.clear();
  buf_.put32(28);
  buf_.put("dref");
  buf_.put32(0);
  buf_.put32(1);
  buf_.put32(12);
  buf_.put("url ");
  // Flag 1 says the media lies in this same file, so the entry has no location string and ends
  // after 12 bytes.
  buf_.put32(0x000001);
  take_buffer();
}

int atom_free::parse(std::uint64_t size, atom_trak*) {
  // Read block by block, so that a large "free" box of another writer costs
  // no more memory than the index it claims to hold.
  blocks.clear();
  // Small boxes count as an empty index, not as an error, and need no file.
  if (size < 80) return 0;
  if (file == nullptr) return -1;
  std::uint8_t head[24];
  if (file->read(head, 8) != 8) return -1;
  const std::uint32_t tracks = load_be32(head);
  std::uint64_t left = size - 8;
  for (std::uint32_t i = 0; i < tracks; ++i) {
    if (left < 24 || file->read(head, 24) != 24) return -1;
    left -= 24;
    index_block b;
    b.track_id = load_be32(head);
    b.byte_count = load_be32(head + 8);
    // Checked before the resize, so a damaged count of 0xFFFFFFFF with 100 bytes left allocates
    // nothing. Blocks read before the failure stay in the list.
    if (b.byte_count > left) {
      log_print(log_err, mod_download, "mp4 frame index: %u bytes do not fit its box\n", b.byte_count);
      return -1;
    }
    b.records.resize(b.byte_count);
    if (b.byte_count != 0 && file->read(b.records.data(), b.byte_count) != static_cast<std::int64_t>(b.byte_count))
      return -1;
    left -= b.byte_count;
    blocks.push_back(std::move(b));
  }
  return 0;
}

// Same layout as parse reads: the id at 0 and the byte count at 8 of a 24-byte block head.
int atom_free::parse_payload(std::span<const std::uint8_t> in) {
  blocks.clear();
  if (in.size() < 80) return 0;
  box_reader r(in);
  const std::uint32_t tracks = r.u32();
  r.skip(4);
  for (std::uint32_t i = 0; i < tracks; ++i) {
    index_block b;
    b.track_id = r.u32();
    r.skip(4);
    b.byte_count = r.u32();
    r.skip(4 + 8);
    if (!r.ok()) return -1;
    // A count larger than what is left of the box is a damaged index.
    const auto records = r.bytes(b.byte_count);
    if (!r.ok()) return -1;
    b.records.assign(records.begin(), records.end());
    blocks.push_back(std::move(b));
  }
  return 0;
}

int atom_trex::parse(std::uint64_t size, atom_trak*) {
  std::vector<std::uint8_t> payload;
  if (read_payload(size, payload) != 0) return -1;
  return parse_payload(payload);
}

int atom_trex::parse_payload(std::span<const std::uint8_t> in) {
  box_reader r(in);
  r.skip(4);
  track_ID = r.u32();
  default_sample_description_index = r.u32();
  default_sample_duration = r.u32();
  default_sample_size = r.u32();
  default_sample_flags = r.u32();
  // Fields past the end of a short payload were read as 0, and -1 reports that.
  return r.ok() ? 0 : -1;
}

}  // namespace kavro
