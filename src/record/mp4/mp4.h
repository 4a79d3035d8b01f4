// The MP4 layer of the record files: the buffered file, the box tree (one
// small class per box, building its bytes and parsing its payload side by
// side), the track record, the decoder configurations and the writer that
// turns device frames into an MP4 file with a trailing index of frame heads.
// Every multi-byte field of a box is big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "protocol/protocol.h"
#include "record/flac_encoder.h"
#include "record/g726.h"

namespace kavro {

class mp4_file;
class atom_trak;

// ---------------------------------------------------------------------------
// Big-endian fields
// ---------------------------------------------------------------------------

inline std::uint16_t load_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t load_be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
inline std::uint64_t load_be64(const std::uint8_t* p) {
  return (static_cast<std::uint64_t>(load_be32(p)) << 32) | load_be32(p + 4);
}
inline void store_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void store_be64(std::uint8_t* p, std::uint64_t v) {
  store_be32(p, static_cast<std::uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<std::uint32_t>(v));
}

// ---------------------------------------------------------------------------
// Bounded reading
// ---------------------------------------------------------------------------

// Reads big-endian fields from a box payload. A read past the end yields 0
// and marks the reader failed; nothing is ever read beyond the span.
class box_reader {
 public:
  explicit box_reader(std::span<const std::uint8_t> in) : p_(in.data()), n_(in.size()) {}
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u24();
  std::uint32_t u32();
  std::uint64_t u64();
  bool skip(std::size_t n);
  // The next n bytes, or an empty span (and failed) when fewer are left.
  std::span<const std::uint8_t> bytes(std::size_t n);
  std::size_t left() const { return n_ - pos_; }
  std::size_t pos() const { return pos_; }
  bool ok() const { return ok_; }

 private:
  bool take(std::size_t n);
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// MSB-first bits with unsigned exp-Golomb codes. Bits at or past the end read
// as zero; the position never moves more than 8 bits past the end.
class bit_reader {
 public:
  explicit bit_reader(std::span<const std::uint8_t> in)
      : data_(in.data()), size_bits_(static_cast<std::uint64_t>(in.size()) * 8) {}
  std::uint32_t read_bits(unsigned n);  // n from 0 to 32
  std::uint64_t read_bits64(unsigned n);  // n from 0 to 64
  std::uint32_t read_ue();
  void skip_bits(std::uint64_t n);
  std::uint32_t peek_bits(unsigned n) const;
  std::int64_t bits_left() const { return static_cast<std::int64_t>(size_bits_) - static_cast<std::int64_t>(pos_); }
  std::uint64_t position() const { return pos_; }

 private:
  std::uint32_t bit_at(std::uint64_t i) const;
  const std::uint8_t* data_;
  std::uint64_t size_bits_;
  std::uint64_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Buffered file
// ---------------------------------------------------------------------------

class atom_basic;
class atom_trex;

// One sample of a movie fragment: where it lies, when it decodes, its size
// and whether it is a key sample.
struct fragment_sample {
  std::uint64_t offset = 0;
  std::uint64_t time = 0;  // track units while parsing, then microseconds
  std::uint32_t word = 0;  // bit 0 key, bits 2 to 31 the size
  std::uint32_t since_key = 0;
  bool key() const { return (word & 1u) != 0; }
  std::uint32_t size() const { return word >> 2; }
};
inline constexpr std::uint32_t kFragmentSizeLimit = 1u << 30;  // what the 30-bit size field holds

// A file by UTF-8 path behind a 512 KiB write buffer. Every failed write,
// flush or seek is remembered in io_failed(), so that a writer reports a
// broken file instead of calling it written.
class mp4_file {
 public:
  static constexpr std::int32_t kBufferSize = 0x80000;

  mp4_file();
  virtual ~mp4_file();
  mp4_file(const mp4_file&) = delete;
  mp4_file& operator=(const mp4_file&) = delete;

  // 0; -1 null path or other failure, -2 missing, -3 denied. A second open
  // while a file is open changes nothing and gives 0.
  int open(const char* utf8_path, bool read);
  // The bytes taken, -1 when the stream refused bytes (buffered ones passed
  // on included), -2 without a file.
  int write(const void* data, std::int32_t length);
  // Passes pending bytes on first. 0, -1 on failure, -2 without a file.
  int seek(std::int64_t offset, int origin);
  // Where the next written byte lands; -2 without a file.
  std::int64_t tell() const;
  // Straight from the stream: the bytes read, -1 on an error or without a file.
  std::int64_t read(void* out, std::size_t n);
  // The size on disk plus pending bytes; -1 without a file.
  std::int64_t size() const;
  // Passes pending bytes on and closes; the buffer stays for the next file.
  // 0, or -1 when any write of this file failed or the close failed.
  int close();
  bool is_open() const { return stream_.is_open(); }
  bool io_failed() const { return io_failed_; }

  // Reading. 0; -1 malformed or unsupported, -2 missing or without our frame
  // index (fragmented files are read all the same), -3 denied, -5 "IMKH" in
  // the first 64 bytes.
  int open_read(const char* utf8_path);
  // Reads boxes from the file's position up to limit into parent; 0, -1 for
  // a malformed box. A "moof" at the top stops the walk at its start.
  int parse_boxes(atom_basic* parent, std::uint64_t limit, atom_trak* track);
  // The next frame (head and payload) into buffer; its bytes are added to
  // *length. -1 at the end, for damaged data, or when the frame needs more
  // than capacity: then *needed (when given) holds its size and the file
  // stays at that frame.
  int read_sample(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* length,
                  std::uint32_t* needed = nullptr);
  // To the first key frame at or after the time. 0, -1 when there is none.
  int seek_time(std::uint64_t time_us);
  // Key frames ('I' and 'V').
  std::uint32_t sample_count() const;
  // Drops the tree, tables and lists and closes the file.
  int close_read();
  bool fragmented() const;
  const std::vector<fragment_sample>& video_fragments() const { return video_list_; }

  // Fragments: links the "trex" defaults, walks the fragments, converts times.
  int parse_fragments(std::uint64_t limit);
  int finish_fragments();

  // The movie: the box tree with its tracks and the fields the header boxes read.
  std::unique_ptr<atom_basic> root;
  atom_trak* audio_track = nullptr;
  atom_trak* video_track = nullptr;
  std::uint8_t h264 = 1;  // cleared when an H.265 video track is made
  std::uint32_t next_track_id = 1;
  std::uint64_t creation_time = 0;

  // Reading state.
  std::uint8_t discontinuity_done = 1;
  std::uint64_t pending_jump = 0;
  std::uint32_t average_frame_rate = 0;

 protected:
  bool flush_pending();
  int read_fragment_sample(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* length,
                           std::uint32_t* needed);
  int seek_fragments(std::uint64_t time_us);
  int parse_fragment_box(std::uint64_t start, std::uint64_t end, std::uint64_t limit, int depth);
  void clear_fragments();

  std::int64_t file_size_ = 0;
  int parse_depth_ = 0;
  bool top_cut_ = false;  // a top-level box ran past the end of the file
  // Fragment-parsing state.
  std::uint8_t traf_active_ = 0;
  std::uint32_t current_track_id_ = 0;
  std::uint64_t base_data_offset_ = 0;
  std::uint64_t moof_start_ = 0;
  std::uint64_t next_data_offset_ = 0;
  std::uint32_t sample_description_index_ = 0;
  std::uint32_t default_duration_ = 0;
  std::uint32_t default_size_ = 0;
  std::uint32_t default_flags_ = 0;
  std::uint64_t base_decode_time_ = 0;
  const atom_trex* audio_trex_ = nullptr;
  const atom_trex* video_trex_ = nullptr;
  std::vector<fragment_sample> audio_list_;
  std::vector<fragment_sample> video_list_;
  std::uint32_t audio_cursor_ = 0;
  std::uint32_t video_cursor_ = 0;
  std::vector<std::uint8_t> parameter_sets_;  // Annex-B, from the video sample entry

  platform::file stream_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::int32_t capacity_ = 0;
  std::int32_t pending_ = 0;
  bool io_failed_ = false;
};

// ---------------------------------------------------------------------------
// Box model
// ---------------------------------------------------------------------------

// A box's serialised bytes: inline storage of a size fixed per class, grown
// on the heap when a build needs more.
class box_buffer {
 public:
  box_buffer(std::uint8_t* inline_storage, std::int32_t capacity)
      : start_(inline_storage), inline_(inline_storage), capacity_(capacity) {}
  ~box_buffer();
  box_buffer(const box_buffer&) = delete;
  box_buffer& operator=(const box_buffer&) = delete;

  // Room for size bytes in all; what was written stays. False when it cannot be had.
  bool reserve(std::size_t size);
  void clear() { used_ = 0; }
  void put8(std::uint32_t v);
  void put16(std::uint32_t v);
  void put24(std::uint32_t v);
  void put32(std::uint32_t v);
  void put64(std::uint64_t v);
  void put(const void* p, std::size_t n);
  void put(std::string_view s) { put(s.data(), s.size()); }
  void zeros(std::size_t n);
  void patch32(std::size_t at, std::uint32_t v) { store_be32(start_ + at, v); }
  std::uint8_t* data() { return start_; }
  std::size_t size() const { return used_; }
  bool ok() const { return ok_; }
  bool on_heap() const { return heap_; }

 private:
  std::uint8_t* room(std::size_t n);
  std::uint8_t* start_;
  std::uint8_t* inline_;
  std::size_t used_ = 0;
  std::int32_t capacity_;
  bool heap_ = false;
  bool ok_ = true;
};

class atom_basic {
 public:
  // An empty type makes the root box.
  atom_basic(mp4_file* file, std::string_view type);
  virtual ~atom_basic();
  atom_basic(const atom_basic&) = delete;
  atom_basic& operator=(const atom_basic&) = delete;

  // Containers: own_size 8 (0 for the root), then every child's build.
  virtual void build();
  // Reads the payload of `size` bytes at the file's position. 0, or -1 for a
  // payload that cannot be read or that refuses the file.
  virtual int parse(std::uint64_t size, atom_trak* track);

  // First descendant of the type in pre-order; the box itself is not tested.
  atom_basic* find_box(std::string_view type);
  void find_boxes(std::string_view type, std::vector<atom_basic*>& out);
  void delete_children();
  std::uint32_t update_size();
  void write_out();

  template <class T>
  T* append(std::unique_ptr<T> child) {
    T* raw = child.get();
    raw->parent = this;
    children.push_back(std::move(child));
    return raw;
  }
  std::string_view type_name() const { return std::string_view(type, type[0] ? 4 : 0); }

  mp4_file* file;
  char type[5] = {};
  std::uint8_t* bytes = nullptr;
  std::uint32_t own_size = 0;
  std::int64_t file_pos = 0;
  std::uint8_t fragment_seen = 0;
  std::uint8_t written = 0;
  std::uint32_t total_size = 0;
  atom_basic* parent = nullptr;
  std::vector<std::unique_ptr<atom_basic>> children;

 protected:
  // Reads `size` payload bytes into out; -1 when they are not all in the file.
  int read_payload(std::uint64_t size, std::vector<std::uint8_t>& out);
};

// A leaf box with N bytes of inline storage for its serialised bytes.
template <std::size_t N>
class atom_leaf : public atom_basic {
 protected:
  atom_leaf(mp4_file* f, std::string_view t) : atom_basic(f, t) {}
  // Makes the buffer's bytes the box's own; a failed buffer leaves no bytes.
  void take_buffer() {
    if (!buf_.ok()) {
      bytes = nullptr;
      own_size = 0;
      return;
    }
    bytes = buf_.data();
    own_size = static_cast<std::uint32_t>(buf_.size());
    if (own_size >= 4) store_be32(bytes, own_size);
  }
  std::array<std::uint8_t, N> inline_{};
  box_buffer buf_{inline_.data(), static_cast<std::int32_t>(N)};
};

// Typed containers.
class atom_moov : public atom_basic {
 public:
  explicit atom_moov(mp4_file* f) : atom_basic(f, "moov") {}
  int parse(std::uint64_t size, atom_trak* track) override;
};
class atom_mvex : public atom_basic {
 public:
  explicit atom_mvex(mp4_file* f) : atom_basic(f, "mvex") {}
  int parse(std::uint64_t size, atom_trak* track) override;
};
class atom_mdia : public atom_basic {
 public:
  explicit atom_mdia(mp4_file* f) : atom_basic(f, "mdia") {}
  int parse(std::uint64_t size, atom_trak* track) override;
};
class atom_minf : public atom_basic {
 public:
  explicit atom_minf(mp4_file* f) : atom_basic(f, "minf") {}
  int parse(std::uint64_t size, atom_trak* track) override;
};
class atom_stbl : public atom_basic {
 public:
  explicit atom_stbl(mp4_file* f) : atom_basic(f, "stbl") {}
  int parse(std::uint64_t size, atom_trak* track) override;
};
class atom_dinf : public atom_basic {
 public:
  explicit atom_dinf(mp4_file* f) : atom_basic(f, "dinf") {}
};

// "ftyp", complete from its construction: "avc1" is listed when the movie's
// H.264 flag is set at that moment.
class atom_ftyp : public atom_leaf<32> {
 public:
  atom_ftyp(mp4_file* f, const mp4_file* movie);
  void build() override {}
};

// An 8-byte "free" box and the "mdat" header with size 0 (16 bytes); the
// size is patched once the sample data is written.
class atom_mdat : public atom_leaf<16> {
 public:
  explicit atom_mdat(mp4_file* f);
  void build() override {}
  // Payload = sample bytes after the header. 0, -1 when a seek or write failed.
  int patch_size(std::uint64_t payload);
};

// ---------------------------------------------------------------------------
// Movie and track headers
// ---------------------------------------------------------------------------

inline constexpr std::int64_t kRescaleInvalid = static_cast<std::int64_t>(0x8000000000000000ULL);
inline constexpr std::uint32_t kRescalePassMinMax = 0x2000;
// a x 1000 / c and a x 1000000 / c, exact, with the rounding mode: 0 toward
// zero, 1 away from zero, 2 down, 3 up, 5 nearest (halves away from zero).
std::int64_t rescale_to_ms(std::int64_t a, std::int64_t c, std::uint32_t mode);
std::int64_t rescale_to_us(std::int64_t a, std::int64_t c, std::uint32_t mode);
void write_unity_matrix(box_buffer& b);

class atom_mvhd : public atom_leaf<120> {
 public:
  atom_mvhd(mp4_file* f, const mp4_file* movie) : atom_leaf(f, "mvhd"), movie_(movie) {}
  void build() override;

 private:
  const mp4_file* movie_;
};

class atom_tkhd : public atom_leaf<104> {
 public:
  atom_tkhd(mp4_file* f, const atom_trak* track, const mp4_file* movie)
      : atom_leaf(f, "tkhd"), track_(track), movie_(movie) {}
  void build() override;
  int parse(std::uint64_t size, atom_trak* track) override;
  static int parse_payload(std::span<const std::uint8_t> in, atom_trak* track);

 private:
  const atom_trak* track_;
  const mp4_file* movie_;
};

class atom_mdhd : public atom_leaf<48> {
 public:
  atom_mdhd(mp4_file* f, const atom_trak* track, const mp4_file* movie)
      : atom_leaf(f, "mdhd"), track_(track), movie_(movie) {}
  void build() override;
  int parse(std::uint64_t size, atom_trak* track) override;
  static int parse_payload(std::span<const std::uint8_t> in, atom_trak* track);

 private:
  const atom_trak* track_;
  const mp4_file* movie_;
};

class atom_hdlr : public atom_leaf<64> {
 public:
  atom_hdlr(mp4_file* f, const atom_trak* track) : atom_leaf(f, "hdlr"), track_(track) {}
  void build() override;
  int parse(std::uint64_t size, atom_trak* track) override;
  static int parse_payload(std::span<const std::uint8_t> in, atom_trak* track);

 private:
  const atom_trak* track_;
};

class atom_vmhd : public atom_leaf<24> {
 public:
  explicit atom_vmhd(mp4_file* f) : atom_leaf(f, "vmhd") {}
  void build() override;
};

class atom_smhd : public atom_leaf<16> {
 public:
  explicit atom_smhd(mp4_file* f) : atom_leaf(f, "smhd") {}
  void build() override;
};

class atom_dref : public atom_leaf<32> {
 public:
  explicit atom_dref(mp4_file* f) : atom_leaf(f, "dref") {}
  void build() override;
};

// One track's records of the trailing index box, as read back.
struct index_block {
  std::uint32_t track_id = 0;
  std::uint32_t byte_count = 0;
  std::vector<std::uint8_t> records;
};

// "free": the writer's trailing index box when read back (the 8-byte "free"
// before "mdat" reads as an empty index).
class atom_free : public atom_basic {
 public:
  explicit atom_free(mp4_file* f) : atom_basic(f, "free") {}
  int parse(std::uint64_t size, atom_trak* track) override;
  int parse_payload(std::span<const std::uint8_t> in);
  std::vector<index_block> blocks;
};

class atom_trex : public atom_basic {
 public:
  explicit atom_trex(mp4_file* f) : atom_basic(f, "trex") {}
  int parse(std::uint64_t size, atom_trak* track) override;
  int parse_payload(std::span<const std::uint8_t> in);
  std::uint32_t track_ID = 0;
  std::uint32_t default_sample_description_index = 0;
  std::uint32_t default_sample_duration = 0;
  std::uint32_t default_sample_size = 0;
  std::uint32_t default_sample_flags = 0;
};

// ---------------------------------------------------------------------------
// Track box and track record
// ---------------------------------------------------------------------------

struct track_sample {
  std::uint64_t offset = 0;
  std::int64_t duration = 0;
  std::uint32_t size = 0;
  std::uint32_t samples_in_chunk = 1;
  std::uint32_t chunk_number = 0;  // 1-based on the first sample of a chunk, else 0
  std::uint32_t units = 1;
  std::uint32_t sync = 2;  // 1 key, 2 other
};

// The reader's view of one sample: frame type ('I', 'P' or 'A'), size, file
// offset and "stts" delta.
struct sample_index_entry {
  std::uint32_t frame_type = 0;
  std::uint32_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t delta = 0;
};

// One key frame of a video track read back: its time and offset, the offset
// of the 'I' it decodes from, and whether it only leads into the file.
struct key_entry {
  std::uint64_t time = 0;
  std::uint64_t offset = 0;
  std::uint64_t key_offset = 0;
  std::uint8_t lead_in = 0;
};

inline constexpr std::uint32_t kIndexRecordSize = 48;  // frame head + 8 payload bytes
inline constexpr std::uint32_t kConfigLen = 1024;
inline constexpr std::uint32_t kLanguageUnd = 0x55C4;

// Sample-entry values a read "stsd" leaves in the track.
struct sample_entry_info {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t avg_bitrate = 0;
  std::uint32_t channels = 0;
  std::uint32_t sample_size = 0;
  std::uint32_t aac_object_type_minus1 = 0;
  std::uint32_t sampling_index = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t channel_config = 0;
};

class atom_trak : public atom_basic {
 public:
  // track_type 0 video (a, b = width, height), 1 audio (a, b = channels,
  // bits); a movie gives the track its id and room for configuration bytes.
  atom_trak(mp4_file* f, std::int32_t track_type, std::uint32_t codec, std::uint32_t timescale, std::uint32_t a,
            std::uint32_t b, mp4_file* movie);

  // A negative duration repeats the previous sample's. -1 when out of memory.
  int add_sample(std::uint64_t offset, std::int32_t size, std::int64_t duration, bool key);
  // Sets the last sample's duration once the next one's time is known; a
  // negative value repeats the duration before it (or `fallback`).
  void set_last_duration(std::int64_t duration, std::int64_t fallback);
  int add_index_record(const std::uint8_t* record);
  // Keeps the leading bytes of a frame for the configuration boxes, at most
  // config_len; Annex-B bytes are cut where a NAL unit begins.
  void store_config(const std::uint8_t* data, std::size_t n, bool annexb);
  void build_children();
  // Reading: the boxes below, then the sample index.
  int parse(std::uint64_t size, atom_trak* track) override;
  // One entry per sample from the tables, never more than they and the file hold.
  void build_sample_index();
  // The 48-byte index record of sample k, or null when there is none.
  const std::uint8_t* index_record(std::size_t k) const {
    return (k + 1) * kIndexRecordSize <= index_records.size() ? index_records.data() + k * kIndexRecordSize
                                                              : nullptr;
  }
  std::size_t index_record_count() const { return index_records.size() / kIndexRecordSize; }

  std::int32_t track_type;
  std::uint32_t track_id = 0;
  std::uint32_t codec;
  std::uint32_t language = kLanguageUnd;
  std::uint32_t timescale;
  std::int64_t duration = 0;
  std::uint32_t channels = 1;
  std::uint32_t bits_per_sample = 16;
  std::uint64_t base_offset = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::uint32_t sample_count = 0;
  std::uint32_t samples_added = 0;
  std::uint32_t chunk_count = 0;
  std::uint32_t key_count = 0;
  std::vector<track_sample> samples;
  std::uint32_t config_len = 0;
  std::vector<std::uint8_t> config_bytes;
  std::vector<std::uint8_t> index_records;
  std::uint32_t read_cursor = 0;
  std::int32_t codec_kind = -1;  // reading: 0 avc1, 1 hvc1/hev1/hevc, 2 mp4v, 3 AAC, 4 FLAC
  std::uint32_t media_timescale = 0;
  sample_entry_info entry;
  mp4_file* movie;
  // Reading.
  std::vector<sample_index_entry> sample_index;
  std::vector<key_entry> key_table;
  std::vector<std::uint8_t> entry_config;  // the avcC or hvcC record of the sample entry
  std::uint64_t file_limit = 0;  // size of the file the track was read from
};

// ---------------------------------------------------------------------------
// Sample tables
// ---------------------------------------------------------------------------

class atom_stts : public atom_leaf<4> {
 public:
  atom_stts(mp4_file* f, const atom_trak* track) : atom_leaf(f, "stts"), track_(track) {}
  void build() override;
  int parse(std::uint64_t size, atom_trak* track) override;
  int parse_payload(std::span<const std::uint8_t> in, atom_trak* track);
  struct entry {
    std::uint32_t count;
    std::uint32_t delta;
  };
  std::vector<entry> entries;

 private:
  const atom_trak* track_;
};

class atom_stss : public atom_leaf<4> {
 public:
  atom_stss(mp4_file* f, const atom_trak* track) : atom_leaf(f, "stss"), track_(track) {}
  void build() override;
  int parse(std::uint64_t size, atom_trak* track) override;
  int parse_payload(std::span<const std::uint8_t> in, atom_trak* track);
  std::vector<std::uint32_t> numbers;

 private:
  const atom_trak* track_;
};

class atom_stsc : public atom_leaf<4> {
 public:
  atom_stsc(mp4_file* f, const atom_trak* track) : atom_leaf(f, "stsc"), track_(track) {}
  void build() override;
  int parse(std::uint64_t size, atom_trak* track) override;
  int parse_payload(std::span<const std::uint8_t> in, atom_trak* track);
  struct entry {
    std::uint32_t first_chunk;
    std::uint32_t samples_per_chunk;
  };
  std::vector<entry> entries;

 private:
  const atom_trak* track_;
};

class atom_stsz : public atom_leaf<4> {
 public:
  atom_stsz(mp4_file* f, const atom_trak* track) : atom_leaf(f, "stsz"), track_(track) {}
  void build() override;
  int parse(std::uint64_t size, atom_trak* track) override;
  int parse_payload(std::span<const std::uint8_t> in, atom_trak* track);
  std::uint32_t sample_size = 0;
  std::uint32_t count = 0;
  std::vector<std::uint32_t> sizes;

 private:
  const atom_trak* track_;
};

// "stco", or "co64" when an offset passes 4 GiB (or when read as such).
class atom_stco : public atom_leaf<4> {
 public:
  atom_stco(mp4_file* f, const atom_trak* track, bool co64 = false);
  void build() override;
  int parse(std::uint64_t size, atom_trak* track) override;
  int parse_payload(std::span<const std::uint8_t> in, atom_trak* track);
  std::vector<std::uint64_t> offsets;

 private:
  const atom_trak* track_;
};

// ---------------------------------------------------------------------------
// Sample descriptions and decoder configurations
// ---------------------------------------------------------------------------

inline constexpr std::size_t kConfigRecordMax = 1024;

// The avcC record from Annex-B bytes (last SPS and PPS win); empty when none
// can be made.
std::vector<std::uint8_t> build_avcc_record(std::span<const std::uint8_t> annexb);
// 2 and the AudioSpecificConfig in out when the bytes open with a valid ADTS head, else 0.
int adts_to_asc(std::span<const std::uint8_t> frame, std::uint8_t out[2]);

// What an AudioSpecificConfig says.
struct audio_specific_config {
  int object_type = 0;
  int sampling_index = 0;
  int sample_rate = 0;
  int chan_config = 0;
  int channels = 0;
  int sbr = -1;
  int ps = -1;
  int ext_object_type = 0;
  int ext_sampling_index = 0;
  int ext_sample_rate = 0;
  int ext_chan_config = 0;
};
// 0, or -1 when the configuration is malformed.
int parse_audio_specific_config(std::span<const std::uint8_t> in, audio_specific_config& out);
int parse_als_config(bit_reader& br, audio_specific_config& out);
// The DecoderConfigDescriptor after its tag and length: 0, -1 malformed.
int parse_decoder_config(box_reader& r, atom_trak* track);

class atom_stsd : public atom_leaf<16> {
 public:
  // The entry below it reads the track; "stsd" itself only counts it.
  atom_stsd(mp4_file* f, atom_trak* /*track*/) : atom_leaf(f, "stsd") {}
  void build() override;
  int parse(std::uint64_t size, atom_trak* track) override;
  int parse_payload(std::span<const std::uint8_t> in, atom_trak* track);
};

class atom_video : public atom_leaf<88> {
 public:
  atom_video(mp4_file* f, const atom_trak* track, bool h264)
      : atom_leaf(f, h264 ? "avc1" : "hvc1"), track_(track) {}
  void build() override;

 private:
  const atom_trak* track_;
};

// The sample-entry code of an audio track's codec id.
std::array<std::uint8_t, 4> audio_entry_code(std::uint32_t codec);

class atom_audio : public atom_leaf<36> {
 public:
  atom_audio(mp4_file* f, const atom_trak* track);
  void build() override;

 private:
  const atom_trak* track_;
};

class atom_avcC : public atom_leaf<1024> {
 public:
  atom_avcC(mp4_file* f, const atom_trak* track) : atom_leaf(f, "avcC"), track_(track) {}
  void build() override;

 private:
  const atom_trak* track_;
};

class atom_esds : public atom_leaf<256> {
 public:
  atom_esds(mp4_file* f, atom_trak* track) : atom_leaf(f, "esds"), track_(track) {}
  void build() override;
  int parse(std::uint64_t size, atom_trak* track) override;
  int parse_payload(std::span<const std::uint8_t> in, atom_trak* track);

 private:
  atom_trak* track_;
};

class atom_dfLa : public atom_leaf<1024> {
 public:
  // The writer hands it the encoder's metadata at finish.
  atom_dfLa(mp4_file* f, const atom_trak* /*track*/) : atom_leaf(f, "dfLa") {}
  void build() override;
  std::vector<std::uint8_t> metadata;  // FLAC metadata blocks, the last one flagged
};

// ---------------------------------------------------------------------------
// H.265 configuration
// ---------------------------------------------------------------------------

struct hvcc_array {
  std::uint8_t array_completeness = 0;
  std::uint8_t nal_unit_type = 0;
  std::vector<std::span<const std::uint8_t>> units;  // into the stored bytes
};

struct hvcc_record {
  std::uint8_t configurationVersion = 1;
  std::uint8_t general_profile_space = 0;
  std::uint8_t general_tier_flag = 0;
  std::uint8_t general_profile_idc = 0;
  std::uint32_t general_profile_compatibility_flags = 0xFFFFFFFF;
  std::uint64_t general_constraint_indicator_flags = 0xFFFFFFFFFFFFULL;
  std::uint8_t general_level_idc = 0;
  std::uint32_t min_spatial_segmentation_idc = 4097;
  std::uint8_t parallelismType = 0;
  std::uint32_t chromaFormat = 0;
  std::uint32_t bitDepthLumaMinus8 = 0;
  std::uint32_t bitDepthChromaMinus8 = 0;
  std::uint16_t avgFrameRate = 0;
  std::uint8_t constantFrameRate = 0;
  std::uint8_t numTemporalLayers = 0;
  std::uint8_t temporalIdNested = 0;
  std::uint8_t lengthSizeMinusOne = 3;
  std::vector<hvcc_array> arrays;
};

// The hvcC record from Annex-B bytes; empty when none can be made (an invalid
// parameter set, a count out of range, or a record over 1024 bytes).
std::vector<std::uint8_t> build_hvcc_record(std::span<const std::uint8_t> annexb);
int hvcc_add_nal_unit(std::span<const std::uint8_t> nal, hvcc_record& record);
int hvcc_add_to_array(std::span<const std::uint8_t> nal, std::uint8_t type, hvcc_record& record);
void hvcc_parse_ptl(bit_reader& br, hvcc_record& record, unsigned max_sub_layers_minus1);
int hvcc_parse_sps(bit_reader& br, hvcc_record& record);
int hvcc_parse_st_rps(bit_reader& br, unsigned index, unsigned count, std::uint32_t* num_delta_pocs);
void hvcc_parse_vui(bit_reader& br, hvcc_record& record, unsigned max_sub_layers_minus1);
int hvcc_skip_hrd(bit_reader& br, bool common, unsigned max_sub_layers_minus1);
int hvcc_write_record(hvcc_record& record, std::vector<std::uint8_t>& out);

class atom_hvcC : public atom_leaf<1024> {
 public:
  atom_hvcC(mp4_file* f, const atom_trak* track) : atom_leaf(f, "hvcC"), track_(track) {}
  void build() override;

 private:
  const atom_trak* track_;
};

// ---------------------------------------------------------------------------
// G.711
// ---------------------------------------------------------------------------

std::int16_t alaw_to_linear(std::uint8_t a);
std::int16_t ulaw_to_linear(std::uint8_t u);

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

// Frames in, an MP4 file out: samples go to the file as they come, the
// "moov" tree and the trailing index box at finish. One thread at a time.
class mp4_writer : public mp4_file {
 public:
  static constexpr std::uint32_t kVideoTimescale = 90000;
  static constexpr std::uint64_t kMaxGapUs = 3000000;      // a longer gap counts as one frame
  static constexpr std::uint64_t kDefaultFrameUs = 40000;  // that frame, and a lone sample's length
  static constexpr std::uint64_t kChunkLimit = 0x100000;

  mp4_writer();
  ~mp4_writer() override;

  // frame = head + payload, length its bytes. 0 (also when no sample came of
  // it), -1 for a frame that cannot be taken or once the file failed.
  int write_frame(const std::uint8_t* frame, std::uint32_t length);
  // Completes and closes the file; 0, -1 when anything of it failed to reach
  // the disk. Leaves the writer ready for the next file.
  int finish();

  int add_video_track(std::uint16_t width, std::uint16_t height, std::uint8_t codec);
  int add_audio_track(std::uint32_t sample_rate, std::uint8_t channels, std::uint8_t bits, std::uint8_t codec);
  void create_root();
  // data holds the sample as it goes to the file (before the length rewrite
  // and the ADTS skip); tail, when given, is a 40-byte head copy that follows
  // the sample. head_bytes is the head that the index record keeps.
  int write_sample(const std::uint8_t* data, std::uint32_t length, const std::uint8_t* head_bytes,
                   const std::uint8_t* tail, const MediaFrameHead& head);
  // Annex-B with 4-byte start codes to 4-byte length prefixes; the tail joins
  // the last unit. The bytes written, -1 when the file refused them.
  std::int64_t annexb_to_length_prefixed(const std::uint8_t* data, std::size_t length, const std::uint8_t* tail);
  int write_private_box();

 private:
  struct pcm_time {
    std::uint64_t first_sample;
    std::uint64_t time_us;
    std::uint64_t value;
  };
  int transcode(const MediaFrameHead& head, const std::uint8_t* payload);
  int drain_flac();
  void reset_audio_state();
  void form_chunks(atom_trak* track);

  std::uint32_t audio_timescale_ = 0;
  std::uint32_t video_timescale_ = 0;
  // Where a track's samples stand on its time line.
  struct track_clock {
    bool have = false;
    std::uint64_t first_us = 0;  // time of the first sample
    std::uint64_t prev_us = 0;   // time of the previous sample
    std::uint64_t shift_us = 0;  // pauses taken out of the time line (wrapping)
    std::int64_t last_pts = 0;   // position of the previous sample in track units
  };
  track_clock video_clock_;
  track_clock audio_clock_;
  std::uint8_t video_track_made_ = 0;
  std::uint8_t audio_track_made_ = 0;

  std::array<g726_state, 4> g726_{};
  qx::flac_encoder flac_;
  std::uint32_t flac_configured_ = 0;
  std::uint32_t flac_rate_ = 0;
  std::uint32_t flac_channels_ = 1;
  std::uint64_t pcm_fed_ = 0;          // PCM sample frames given to the encoder
  std::vector<pcm_time> pcm_times_;    // where each input frame's PCM starts

  std::vector<std::int16_t> decode_;   // PCM of one frame
  std::uint8_t first_video_stored_ = 0;
  std::uint8_t format_changed_ = 0;
  std::array<std::uint8_t, kFrameHeadSize> first_video_head_{};
};

}  // namespace kavro
