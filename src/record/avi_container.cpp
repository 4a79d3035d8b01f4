// RIFF AVI writing and reading for the AVI record file. Every size read from a
// file is checked against its parent chunk and the file size, in 64 bits,
// before anything is read by it.
#include "record/avi_container.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>

#include "protocol/protocol.h"
#include "runtime/runtime.h"

namespace kavro {

namespace {

constexpr std::uint8_t kZeros[8] = {};
// A "hdrl" list larger than this is no header of a file we can play: ours is
// 300 bytes, other writers' stay within a few kilobytes.
constexpr std::uint64_t kMaxHdrlSize = 1 << 20;
// Nesting of lists inside "hdrl" ("strl", "odml"); deeper lists are skipped.
constexpr std::size_t kMaxListDepth = 8;
// idx1 entries and frame times are written in blocks of this many.
constexpr std::size_t kWriteBlockEntries = 1024;

bool is4(const std::uint8_t* p, const char* s) { return std::memcmp(p, s, 4) == 0; }

char lower(std::uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

bool is4_nocase(const std::uint8_t* p, const char* s) {
  for (int i = 0; i < 4; ++i)
    if (lower(p[i]) != lower(static_cast<std::uint8_t>(s[i]))) return false;
  return true;
}

std::uint32_t word_of(const char* s) { return load_le32(reinterpret_cast<const std::uint8_t*>(s)); }

std::uint64_t even(std::uint64_t n) { return n + (n & 1); }

// Kind of a stream chunk by its third and fourth characters, in any case:
// 'v' for "db"/"dc", 'a' for "wb", 0 for anything else.
char stream_chunk_kind(const std::uint8_t* id) {
  const char c2 = lower(id[2]), c3 = lower(id[3]);
  if (c2 == 'd' && (c3 == 'b' || c3 == 'c')) return 'v';
  if (c2 == 'w' && c3 == 'b') return 'a';
  return 0;
}

bool is_frame_magic(const std::uint8_t* p) { return std::memcmp(p, kFrameMagic, 4) == 0; }

bool read_at(platform::file& fd, std::uint64_t pos, void* out, std::size_t n) {
  return fd.seek(static_cast<std::int64_t>(pos), SEEK_SET) && fd.read(out, n) == static_cast<std::int64_t>(n);
}

// Room for one more entry, grown by the fixed step; false when memory is out.
template <typename T>
bool make_room(std::vector<T>& v) {
  if (v.size() < v.capacity()) return true;
  try {
    v.reserve(v.size() + kAviArrayStep);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void set_tag(char* tag, std::uint32_t stream, const char* kind) {
  tag[0] = static_cast<char>('0' + stream / 10 % 10);
  tag[1] = static_cast<char>('0' + stream % 10);
  tag[2] = kind[0];
  tag[3] = kind[1];
}

bool audio_header_present(const avi_file& f, bool with_audio) {
  return with_audio || (f.channels != 0 && f.audio_bytes != 0);
}

void build_header(const avi_file& f, bool with_audio, bool at_close, std::uint64_t file_end,
                  std::array<std::uint8_t, kAviHeaderSize>& h) {
  h.fill(0);
  std::uint8_t* p = h.data();
  const bool audio = audio_header_present(f, with_audio);
  const std::uint32_t us_per_frame = avi_us_per_frame(f);
  const std::uint32_t movi_end = std::max<std::uint32_t>(f.pos, kAviHeaderSize);
  const std::uint64_t riff_end = std::max<std::uint64_t>(file_end, movi_end);

  std::memcpy(p + 0, "RIFF", 4);
  store_le32(p + 4, static_cast<std::uint32_t>(riff_end - 8));
  std::memcpy(p + 8, "AVI ", 4);
  std::memcpy(p + 12, "LIST", 4);
  store_le32(p + 16, audio ? 300 : 192);
  std::memcpy(p + 20, "hdrl", 4);

  std::memcpy(p + 24, "avih", 4);
  store_le32(p + 28, 56);
  store_le32(p + 32, us_per_frame);
  store_le32(p + 36, 10'000'000);
  store_le32(p + 44, at_close ? 0x00010030 : 0x00010020);
  store_le32(p + 48, f.video_frames);
  // Two streams whenever the audio stream header is there, so an unfinished
  // file never lists more stream headers than streams.
  store_le32(p + 56, audio ? 2 : 1);
  store_le32(p + 64, f.width);
  store_le32(p + 68, f.height);

  std::memcpy(p + 88, "LIST", 4);
  store_le32(p + 92, 116);
  std::memcpy(p + 96, "strl", 4);
  std::memcpy(p + 100, "strh", 4);
  store_le32(p + 104, 56);
  std::memcpy(p + 108, "vids", 4);
  std::memcpy(p + 112, f.compressor, 4);
  store_le32(p + 116, 1);
  store_le32(p + 128, us_per_frame);
  store_le32(p + 132, 1'000'000);
  store_le32(p + 140, f.video_frames);
  store_le32(p + 152, 0xFFFFFFFFu);
  std::memcpy(p + 164, "strf", 4);
  store_le32(p + 168, 40);
  store_le32(p + 172, 40);
  store_le32(p + 176, f.width);
  store_le32(p + 180, f.height);
  store_le16(p + 184, 1);
  store_le16(p + 186, static_cast<std::uint16_t>(f.bit_count));
  std::memcpy(p + 188, f.compressor, 4);
  store_le32(p + 192, f.width * f.height * 4);

  std::uint32_t e = 212;
  if (audio) {
    std::memcpy(p + 212, "LIST", 4);
    store_le32(p + 216, 100);
    std::memcpy(p + 220, "strl", 4);
    std::memcpy(p + 224, "strh", 4);
    store_le32(p + 228, 64);
    std::memcpy(p + 232, "auds", 4);
    store_le32(p + 252, f.block_data_size);
    store_le32(p + 256, f.bit_rate / 8);
    store_le32(p + 264, f.block_data_size != 0 ? f.audio_bytes / f.block_data_size : 0);
    store_le32(p + 272, 0xFFFFFFFFu);
    store_le32(p + 276, f.block_data_size);
    std::memcpy(p + 296, "strf", 4);
    store_le32(p + 300, 16);
    store_le16(p + 304, static_cast<std::uint16_t>(f.wave_tag));
    store_le16(p + 306, static_cast<std::uint16_t>(f.channels));
    store_le32(p + 308, f.sample_rate);
    store_le32(p + 312, f.bit_rate / 8);
    store_le16(p + 316, static_cast<std::uint16_t>(f.block_data_size));
    store_le16(p + 318, static_cast<std::uint16_t>(f.bits_per_sample));
    e = 320;
  }
  std::memcpy(p + e, "JUNK", 4);
  store_le32(p + e + 4, 2028 - e);
  store_le32(p + e + 12, f.last_time - f.first_time);
  std::memcpy(p + 2036, "LIST", 4);
  store_le32(p + 2040, movi_end - 2044);
  std::memcpy(p + 2044, "movi", 4);
}

// "idx1" and the frame-time "JUNK" chunk at the current position, written in blocks.
bool write_trailer_chunks(avi_file& f) {
  std::array<std::uint8_t, 16 * kWriteBlockEntries> block;
  std::uint8_t head[8];
  std::memcpy(head, "idx1", 4);
  store_le32(head + 4, static_cast<std::uint32_t>(16 * f.index.size()));
  if (f.fd.write(head, 8) < 0) return false;
  for (std::size_t i = 0; i < f.index.size();) {
    const std::size_t n = std::min(kWriteBlockEntries, f.index.size() - i);
    for (std::size_t k = 0; k < n; ++k) {
      const avi_index_entry& x = f.index[i + k];
      std::uint8_t* q = block.data() + 16 * k;
      store_le32(q, x.fourcc);
      store_le32(q + 4, x.flags);
      store_le32(q + 8, x.offset);
      store_le32(q + 12, x.size);
    }
    if (f.fd.write(block.data(), 16 * n) < 0) return false;
    i += n;
  }
  std::memcpy(head, "JUNK", 4);
  store_le32(head + 4, static_cast<std::uint32_t>(8 * f.frame_times.size()));
  if (f.fd.write(head, 8) < 0) return false;
  for (std::size_t i = 0; i < f.frame_times.size();) {
    const std::size_t n = std::min(2 * kWriteBlockEntries, f.frame_times.size() - i);
    for (std::size_t k = 0; k < n; ++k) store_le64(block.data() + 8 * k, f.frame_times[i + k]);
    if (f.fd.write(block.data(), 8 * n) < 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::uint32_t avi_us_per_frame(const avi_file& f) {
  if (f.frame_rate >= 0.001) return static_cast<std::uint32_t>(1'000'000.0 / f.frame_rate + 0.5);
  // No rate from the stream: a scale of 0 is no time base a player can use.
  constexpr std::uint32_t kFallback = 40'000;
  if (f.frame_times.size() < 2) return kFallback;
  const std::uint64_t first = f.frame_times.front(), last = f.frame_times.back();
  if (last <= first) return kFallback;
  const std::uint64_t gap = (last - first) / (f.frame_times.size() - 1);
  return gap == 0 || gap > 0xFFFFFFFFu ? kFallback : static_cast<std::uint32_t>(gap);
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

std::unique_ptr<avi_file> avi_open_write(std::string_view utf8_path) {
  std::unique_ptr<avi_file> f(new (std::nothrow) avi_file);
  if (!f) return nullptr;
  const std::int32_t rc = f->fd.open(utf8_path, platform::file_mode::read_write_create);
  if (rc != 0) {
    log_print(log_err, mod_download, "avi: cannot open \"%.*s\" for writing: %d\n",
              static_cast<int>(utf8_path.size()), utf8_path.data(), rc);
    return nullptr;
  }
  f->mode = 0;
  f->pos = 0;
  // Until the first key frame sets the stream format: a recording closed
  // without frames still names a codec players know.
  std::memcpy(f->compressor, "H264", 4);
  f->bit_count = 12;
  return f;
}

int avi_write_chunk(avi_file& f, const char* fourcc, std::span<const std::uint8_t> data,
                    std::span<const std::uint8_t> extra, std::uint32_t counted_extra) {
  const std::uint64_t declared = data.size() + std::uint64_t{counted_extra};
  const std::uint64_t body = data.size() + extra.size();
  if (counted_extra > extra.size() || declared > 0xFFFFFFFFu) return -1;
  const std::uint32_t pad = static_cast<std::uint32_t>(body & 1);
  std::uint8_t head[8];
  std::memcpy(head, fourcc, 4);
  store_le32(head + 4, static_cast<std::uint32_t>(declared));
  // The extra bytes and the pad go out in one write; both are small.
  std::array<std::uint8_t, 128> tail;
  bool ok = f.fd.write(head, sizeof head) >= 0 && (data.empty() || f.fd.write(data.data(), data.size()) >= 0);
  if (ok && extra.size() + pad <= tail.size()) {
    std::copy(extra.begin(), extra.end(), tail.begin());
    if (pad != 0) tail[extra.size()] = 0;
    ok = extra.size() + pad == 0 || f.fd.write(tail.data(), extra.size() + pad) >= 0;
  } else if (ok) {
    ok = f.fd.write(extra.data(), extra.size()) >= 0 && (pad == 0 || f.fd.write(kZeros, pad) >= 0);
  }
  if (!ok) {
    f.fd.seek(f.pos, SEEK_SET);
    return -1;
  }
  f.pos += static_cast<std::uint32_t>(8 + body + pad);
  return 0;
}

int avi_add_index(avi_file& f, const char* fourcc, std::uint32_t flags, std::uint32_t offset, std::uint32_t size) {
  if (!make_room(f.index)) return -1;
  f.index.push_back({word_of(fourcc), flags, offset, size});
  return 0;
}

int avi_write_video(avi_file& f, std::span<const std::uint8_t> data, bool key, const std::uint8_t* head,
                    bool head_copy) {
  if (f.mode != 0 || head == nullptr) return -1;
  const std::uint64_t declared = data.size() + (head_copy ? kAviVideoExtra : 0);
  // 72: the chunk head, the frame head after it, and room for the "idx1" head
  // and this chunk's entry at close.
  const std::uint64_t start = std::max<std::uint32_t>(f.pos, kAviHeaderSize);
  if (start + 16 * std::uint64_t{f.index.size()} + 72 + declared > kAviFileLimit) {
    log_print(log_warn, mod_download, "avi: file limit reached, video chunk of %llu bytes refused\n",
              static_cast<unsigned long long>(declared));
    return -1;
  }
  // The header is written before the first and before the second chunk, so a
  // file cut after its second frame already has a usable header.
  if (f.video_frames < 2) {
    const std::uint32_t saved = f.pos;
    if (avi_finish_header(f, false, false) != 0) return -1;
    if (saved != 0) {
      f.pos = saved;
      if (!f.fd.seek(saved, SEEK_SET)) return -1;
    }
  }
  if (!make_room(f.frame_times)) return -1;
  const char* fourcc = key ? "00db" : "00dc";
  if (avi_add_index(f, fourcc, key ? kAviKeyFlag : 0, f.pos, static_cast<std::uint32_t>(declared)) != 0) return -1;
  std::array<std::uint8_t, 2 * kAviVideoExtra> extra;
  std::memcpy(extra.data(), head, kAviVideoExtra);
  if (head_copy) std::memcpy(extra.data() + kAviVideoExtra, head, kAviVideoExtra);
  const std::size_t extra_len = head_copy ? 2 * kAviVideoExtra : kAviVideoExtra;
  if (avi_write_chunk(f, fourcc, data, std::span(extra.data(), extra_len), head_copy ? kAviVideoExtra : 0) != 0) {
    // No entry for a chunk the next one overwrites.
    f.index.pop_back();
    return -1;
  }
  const std::uint64_t time_us = load_le64(head + 16);
  const auto seconds = static_cast<std::uint32_t>(time_us / 1'000'000);
  if (f.video_frames == 0 && f.audio_bytes == 0) f.first_time = seconds;
  f.last_time = seconds;
  f.frame_times.push_back(time_us);
  ++f.video_frames;
  return 0;
}

int avi_write_audio(avi_file& f, std::span<const std::uint8_t> data, std::span<const std::uint8_t> extra) {
  if (f.mode != 0) return -1;
  if (f.pos < kAviHeaderSize) {
    f.pos = kAviHeaderSize;
    if (!f.fd.seek(f.pos, SEEK_SET)) return -1;
  }
  if (16 * (std::uint64_t{f.index.size()} + 2) + f.pos + data.size() + extra.size() > kAviFileLimit) {
    log_print(log_warn, mod_download, "avi: file limit reached, audio chunk of %zu bytes refused\n", data.size());
    return -1;
  }
  if (avi_add_index(f, "01wb", 0, f.pos, static_cast<std::uint32_t>(data.size())) != 0) return -1;
  if (avi_write_chunk(f, "01wb", data, extra) != 0) {
    f.index.pop_back();
    return -1;
  }
  return 0;
}

int avi_finish_header(avi_file& f, bool with_audio, bool at_close) {
  if (f.mode != 0) return -1;
  std::uint64_t end = f.pos;
  bool ok = true;
  if (at_close) {
    // An empty recording still becomes a whole file: header, empty "movi",
    // "idx1" and the time chunk.
    if (f.pos < kAviHeaderSize) f.pos = kAviHeaderSize;
    if (!f.fd.seek(f.pos, SEEK_SET) || !write_trailer_chunks(f)) {
      log_print(log_err, mod_download, "avi: writing the index failed\n");
      ok = false;
    }
    const std::int64_t at = f.fd.tell();
    if (!ok || at < 0) return -1;
    end = static_cast<std::uint64_t>(at);
  }
  std::array<std::uint8_t, kAviHeaderSize> header;
  build_header(f, with_audio, at_close, end, header);
  if (!f.fd.seek(0, SEEK_SET) || f.fd.write(header.data(), header.size()) < 0 ||
      !f.fd.truncate(static_cast<std::int64_t>(end))) {
    log_print(log_err, mod_download, "avi: writing the header failed\n");
    ok = false;
  }
  f.pos = kAviHeaderSize;
  f.fd.seek(f.pos, SEEK_SET);
  return ok ? 0 : -1;
}

int avi_close(std::unique_ptr<avi_file> f) {
  if (!f) return 0;
  int rc = 0;
  if (f->mode == 0) rc = avi_finish_header(*f, false, true);
  if (f->fd.close() != 0) rc = -1;
  return rc;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

namespace {

struct hdrl_info {
  bool video_strh = false;
  bool video_strf = false;
  std::uint32_t video_stream = 0;
  bool audio_strh = false;
  bool audio_strf = false;
};

// Walks "hdrl": lists are entered, every chunk must lie inside its list, and
// fixed offsets are read only inside their chunk.
hdrl_info parse_hdrl(avi_file& f, std::span<const std::uint8_t> hdrl) {
  hdrl_info info;
  struct open_list {
    std::size_t end;
    std::size_t resume;
  };
  std::array<open_list, kMaxListDepth> lists;
  std::size_t depth = 0;
  std::size_t p = 0;
  std::uint32_t strh_count = 0;
  char last_strh = 0;  // 'v' or 'a' while the next "strf" belongs to that stream
  for (;;) {
    const std::size_t limit = depth == 0 ? hdrl.size() : lists[depth - 1].end;
    if (p > limit || limit - p < 8) {
      if (depth == 0) break;
      p = lists[--depth].resume;
      continue;
    }
    const std::uint8_t* c = hdrl.data() + p;
    const std::uint64_t size = load_le32(c + 4);
    if (size > limit - p - 8) {
      // A chunk that overruns its list ends the list.
      p = limit;
      continue;
    }
    const std::size_t next = p + 8 + static_cast<std::size_t>(even(size));
    if (is4(c, "LIST") && size >= 4 && depth < kMaxListDepth) {
      lists[depth++] = {p + 8 + static_cast<std::size_t>(size), next};
      p += 12;
      continue;
    }
    const std::uint8_t* d = c + 8;
    if (is4(c, "strh")) {
      last_strh = 0;
      if (size >= 36 && is4(d, "vids") && !info.video_strh) {
        std::memcpy(f.compressor, d + 4, 4);
        const std::uint32_t scale = load_le32(d + 20), rate = load_le32(d + 24);
        if (scale != 0) f.frame_rate = static_cast<double>(rate) / scale;
        f.video_frames = load_le32(d + 32);
        info.video_strh = true;
        info.video_stream = strh_count;
        last_strh = 'v';
      } else if (size >= 4 && is4(d, "auds") && !info.audio_strh) {
        info.audio_strh = true;
        f.audio_stream = strh_count;
        last_strh = 'a';
      }
      ++strh_count;
    } else if (is4(c, "strf")) {
      if (last_strh == 'v' && !info.video_strf && size >= 12) {
        f.width = load_le32(d + 4);
        f.height = load_le32(d + 8);
        info.video_strf = true;
      } else if (last_strh == 'a' && !info.audio_strf && size >= 16) {
        f.wave_tag = load_le16(d);
        f.channels = load_le16(d + 2);
        f.sample_rate = load_le32(d + 4);
        f.bits_per_sample = load_le16(d + 14);
        info.audio_strf = true;
      }
      last_strh = 0;
    }
    p = next;
  }
  return info;
}

// True when a chunk with this fourcc and declared size starts at pos.
bool chunk_at(avi_file& f, std::uint64_t pos, std::uint64_t file_size, const avi_index_entry& e) {
  std::uint8_t h[8];
  if (pos > file_size || file_size - pos < 8 || !read_at(f.fd, pos, h, 8)) return false;
  return load_le32(h) == e.fourcc && load_le32(h + 4) == e.size;
}

// The index of a file without a usable "idx1": every stream chunk from the
// start of "movi" to the end of the file (not the declared "movi" size, which
// an unfinished file of ours leaves at its second frame). The 40 or 48 bytes
// of our own after a chunk are stepped over.
bool rebuild_index(avi_file& f, std::uint64_t file_size) {
  f.index.clear();
  std::uint64_t p = f.movi_pos;
  std::uint8_t h[8];
  while (p <= 0xFFFFFFFFu && p <= file_size && file_size - p >= 8) {
    if (!read_at(f.fd, p, h, 8)) break;
    const std::uint64_t size = load_le32(h + 4);
    if (is4(h, "LIST")) {
      p += 12;
      continue;
    }
    const char kind = stream_chunk_kind(h);
    if (kind == 0) {
      p += 8 + even(size);
      continue;
    }
    std::uint64_t extra = 0;
    const std::uint64_t data_end = p + 8 + size;
    std::uint8_t magic[4];
    if (data_end <= file_size && file_size - data_end >= 4 && read_at(f.fd, data_end, magic, 4) &&
        is_frame_magic(magic))
      extra = kind == 'a' ? kAviAudioExtra : kAviVideoExtra;
    if (!make_room(f.index)) return false;
    f.index.push_back({load_le32(h), 0, static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(size)});
    p = data_end + extra + ((size + extra) & 1);
  }
  return true;
}

std::unique_ptr<avi_file> open_read(std::string_view utf8_path) {
  std::unique_ptr<avi_file> f(new (std::nothrow) avi_file);
  if (!f) return nullptr;
  f->mode = 1;
  const std::string_view path = utf8_path;
  auto refuse = [&](const char* why) -> std::unique_ptr<avi_file> {
    log_print(log_warn, mod_download, "avi: \"%.*s\" refused: %s\n", static_cast<int>(path.size()), path.data(), why);
    return nullptr;
  };
  if (f->fd.open(utf8_path, platform::file_mode::read) != 0) return refuse("cannot open");
  const std::int64_t size_or_error = f->fd.size();
  if (size_or_error < 12) return refuse("no RIFF head");
  const auto file_size = static_cast<std::uint64_t>(size_or_error);
  std::uint8_t h[12];
  if (!read_at(f->fd, 0, h, 12) || !is4_nocase(h, "RIFF") || !is4_nocase(h + 8, "AVI ")) return refuse("no AVI file");

  std::vector<std::uint8_t> hdrl;
  bool have_hdrl = false, have_movi = false, have_idx1 = false;
  std::vector<std::uint8_t> idx1;
  try {
    std::uint64_t p = 12;
    while (file_size - p >= 8) {
      if (!read_at(f->fd, p, h, 8)) break;
      const std::uint64_t size = load_le32(h + 4);
      const std::uint64_t room = file_size - p - 8;  // bytes present after this chunk head
      if (is4(h, "LIST") && size >= 4 && room >= 4) {
        std::uint8_t type[4];
        if (!read_at(f->fd, p + 8, type, 4)) break;
        if (is4(type, "hdrl") && !have_hdrl) {
          if (size > room || size - 4 > kMaxHdrlSize) return refuse("\"hdrl\" larger than the file allows");
          hdrl.resize(static_cast<std::size_t>(size - 4));
          if (f->fd.read(hdrl.data(), hdrl.size()) != static_cast<std::int64_t>(hdrl.size()))
            return refuse("\"hdrl\" cut short");
          have_hdrl = true;
        } else if (is4(type, "movi") && !have_movi) {
          if (p + 12 > 0xFFFFFFFFu) break;
          f->movi_pos = static_cast<std::uint32_t>(p + 12);
          have_movi = true;
        }
      } else if (is4(h, "idx1") && !have_idx1) {
        if (size <= room) {
          idx1.resize(static_cast<std::size_t>(size - size % 16));
          if (f->fd.read(idx1.data(), idx1.size()) == static_cast<std::int64_t>(idx1.size())) {
            have_idx1 = true;
            // The frame times follow the index directly.
            const std::uint64_t q = p + 8 + even(size);
            std::uint8_t j[8];
            if (q <= file_size && file_size - q >= 8 && read_at(f->fd, q, j, 8) && is4(j, "JUNK")) {
              const std::uint64_t jsize = load_le32(j + 4);
              if (jsize <= file_size - q - 8) {
                std::vector<std::uint8_t> raw(static_cast<std::size_t>(jsize - jsize % 8));
                if (f->fd.read(raw.data(), raw.size()) == static_cast<std::int64_t>(raw.size())) {
                  f->frame_times.resize(raw.size() / 8);
                  for (std::size_t i = 0; i < f->frame_times.size(); ++i) f->frame_times[i] = load_le64(&raw[8 * i]);
                }
              }
            }
          } else {
            idx1.clear();
          }
        } else {
          log_print(log_warn, mod_download, "avi: \"idx1\" of %llu bytes does not fit the file; chunks are walked\n",
                    static_cast<unsigned long long>(size));
        }
      } else if (have_movi && stream_chunk_kind(h) != 0 && h[0] >= '0' && h[0] <= '9' && h[1] >= '0' &&
                 h[1] <= '9') {
        // A stream chunk at the top level: the "movi" size is that of an
        // unfinished file, and no index follows.
        break;
      }
      if (size > room) break;
      p += 8 + even(size);
      if (p > file_size) break;
    }
  } catch (const std::bad_alloc&) {
    return refuse("out of memory");
  }
  if (!have_hdrl || !have_movi) return refuse("no \"hdrl\" or no \"movi\"");
  const hdrl_info info = parse_hdrl(*f, hdrl);
  if (!info.video_strh || !info.video_strf || f->video_frames == 0) return refuse("no video stream");
  if (info.video_stream > 99) return refuse("video stream number above 99");
  set_tag(f->video_tag, info.video_stream, "db");
  if (f->audio_stream > 99 || f->channels == 0) f->audio_stream = kAviNoAudioStream;
  set_tag(f->audio_tag, f->audio_stream, "wb");

  // Index entries, and whether their offsets are absolute or from the "movi" fourcc.
  bool relative = false;
  bool rebuild = !have_idx1;
  if (have_idx1) {
    f->index.clear();
    try {
      f->index.reserve(idx1.size() / 16);
    } catch (const std::bad_alloc&) {
      return refuse("out of memory");
    }
    for (std::size_t i = 0; i + 16 <= idx1.size(); i += 16)
      f->index.push_back({load_le32(&idx1[i]), load_le32(&idx1[i + 4]), load_le32(&idx1[i + 8]), load_le32(&idx1[i + 12])});
    std::vector<std::uint8_t>().swap(idx1);
    const avi_index_entry* first = nullptr;
    for (const avi_index_entry& e : f->index) {
      std::uint8_t id[4];
      store_le32(id, e.fourcc);
      if (std::memcmp(id, f->video_tag, 3) == 0) {
        first = &e;
        break;
      }
    }
    if (first == nullptr) return refuse("no video entry in \"idx1\"");
    if (chunk_at(*f, first->offset, file_size, *first)) {
      relative = false;
    } else if (chunk_at(*f, std::uint64_t{f->movi_pos} - 4 + first->offset, file_size, *first)) {
      relative = true;
    } else {
      rebuild = true;
    }
  }
  if (rebuild && !rebuild_index(*f, file_size)) return refuse("out of memory");

  // Video entries whose chunk and frame head lie inside the file.
  try {
    f->video_index.reserve(f->index.size());
    for (const avi_index_entry& e : f->index) {
      std::uint8_t id[4];
      store_le32(id, e.fourcc);
      if (std::memcmp(id, f->video_tag, 3) != 0) continue;
      const std::uint64_t data_pos = std::uint64_t{e.offset} + (relative ? std::uint64_t{f->movi_pos} + 4 : 8);
      if (data_pos + e.size + kAviVideoExtra > file_size) continue;
      avi_video_entry v;
      v.data_pos = static_cast<std::uint32_t>(data_pos);
      v.data_len = e.size;
      v.key = std::memcmp(id, f->video_tag, 4) == 0 ? 1 : 0;
      f->video_index.push_back(v);
    }
  } catch (const std::bad_alloc&) {
    return refuse("out of memory");
  }
  if (f->video_index.empty()) return refuse("no video chunk inside the file");

  // Link every entry to the 'I' frame it decodes from, by the heads stored
  // after the chunks. Frame times come from the time chunk when it matches the
  // entries, else (an unfinished file) from the heads.
  const bool times_from_heads = f->frame_times.size() != f->video_index.size();
  if (times_from_heads) f->frame_times.assign(f->video_index.size(), 0);
  bool have_key = false;
  std::uint32_t key_pos = 0, key_index = 0;
  std::uint8_t first_type = 0, second_type = 0;
  std::uint32_t first_no = 0, second_no = 0;
  for (std::size_t i = 0; i < f->video_index.size(); ++i) {
    avi_video_entry& v = f->video_index[i];
    std::uint8_t head[kFrameHeadSize] = {};
    const bool ours = read_at(f->fd, std::uint64_t{v.data_pos} + v.data_len, head, sizeof head) && is_frame_magic(head);
    const std::uint8_t type = ours ? frame_type_at(head) : 0;
    if (type == kFrameTypeI) {
      have_key = true;
      key_pos = v.data_pos;
      key_index = static_cast<std::uint32_t>(i);
      v.key = 1;
    } else if (type == kFrameTypeV && have_key) {
      v.key = 1;
    } else if (v.key && !have_key) {
      // A key chunk before any 'I' frame of ours has nothing to decode from.
      v.key = 0;
    }
    v.key_pos = key_pos;
    v.key_index = key_index;
    v.lead_in = 0;
    if (times_from_heads && ours) f->frame_times[i] = load_le64(head + 16);
    if (i == 0) {
      first_type = type;
      first_no = frame_no_at(head);
    } else if (i == 1) {
      second_type = type;
      second_no = frame_no_at(head);
    }
  }
  // A download resumed before its last key frame starts with that frame as a
  // lead-in: not a seek target, outside the time range, flagged when read.
  f->no_lead_in = 1;
  f->discontinuity_pending = 0;
  if (f->video_index.size() > 1 && first_type == kFrameTypeI && second_type == kFrameTypeV &&
      static_cast<std::int64_t>(second_no) - static_cast<std::int64_t>(first_no) > 1) {
    f->video_index[0].lead_in = 1;
    f->no_lead_in = 0;
    f->discontinuity_pending = 1;
  }
  if (!f->fd.seek(f->movi_pos, SEEK_SET)) return refuse("seek failed");
  return f;
}

}  // namespace

std::unique_ptr<avi_file> avi_open_read(std::string_view utf8_path) {
  try {
    return open_read(utf8_path);
  } catch (const std::bad_alloc&) {
    log_print(log_err, mod_download, "avi: out of memory while indexing \"%.*s\"\n",
              static_cast<int>(utf8_path.size()), utf8_path.data());
    return nullptr;
  }
}

int avi_read_frame(avi_file& f, std::uint8_t* buffer, std::size_t size, std::size_t* needed) {
  if (f.mode != 1 || buffer == nullptr) return kAviEnd;
  std::uint8_t h[8];
  for (;;) {
    const std::int64_t at = f.fd.tell();
    if (at < 0 || f.fd.read(h, 8) != 8) return kAviEnd;
    const std::uint64_t declared = load_le32(h + 4);
    if (is4(h, "LIST")) {
      if (!f.fd.seek(4, SEEK_CUR)) return kAviEnd;
      continue;
    }
    const bool video = std::memcmp(h, f.video_tag, 3) == 0;
    const bool audio = !video && std::memcmp(h, f.audio_tag, 4) == 0;
    if (!video && !audio) {
      std::uint64_t skip = even(declared);
      if (stream_chunk_kind(h) != 0) {
        // A stream we do not read may still carry our extra bytes.
        std::uint8_t magic[4];
        if (f.fd.seek(static_cast<std::int64_t>(declared), SEEK_CUR) && f.fd.read(magic, 4) == 4 &&
            is_frame_magic(magic)) {
          const std::uint64_t extra = stream_chunk_kind(h) == 'a' ? kAviAudioExtra : kAviVideoExtra;
          skip = declared + extra + ((declared + extra) & 1);
        }
      }
      if (!f.fd.seek(at + 8 + static_cast<std::int64_t>(skip), SEEK_SET)) return kAviEnd;
      continue;
    }
    const std::uint64_t pad = declared & 1;
    const std::uint64_t extra = video ? kAviVideoExtra : kAviAudioExtra;
    const std::uint64_t need = declared + extra + (video ? pad : 0);
    if (need > size) {
      // Left at the chunk, so a retry with the size it needs reads it.
      if (needed != nullptr) *needed = static_cast<std::size_t>(need);
      f.fd.seek(at, SEEK_SET);
      return video ? kAviVideoTooLarge : kAviAudioTooLarge;
    }
    // The chunk's bytes go straight behind the head's place; the head and the
    // bytes after it are read apart and put in front.
    const std::size_t lead = video ? kFrameHeadSize : kFrameHeadSize + 4;
    std::array<std::uint8_t, kAviAudioExtra + 1> tail;
    const std::size_t tail_len = static_cast<std::size_t>(extra + pad);
    if (f.fd.read(buffer + lead, static_cast<std::size_t>(declared)) != static_cast<std::int64_t>(declared) ||
        f.fd.read(tail.data(), tail_len) < static_cast<std::int64_t>(extra)) {
      // A chunk cut by the end of the file is no frame.
      f.fd.seek(at, SEEK_SET);
      return kAviEnd;
    }
    const std::uint8_t* head = tail.data();
    const std::uint32_t length = frame_data_length_at(head);
    if (!is_frame_magic(head)) return kAviNoFrameHead;
    if (audio) {
      if (length != declared + 4) return kAviNoFrameHead;
      std::memcpy(buffer, head, lead);
      return kAviAudioFrame;
    }
    // After a change of video format the chunk ends with a copy of the head.
    if (declared >= kFrameHeadSize && length == declared - kFrameHeadSize &&
        is_frame_magic(buffer + lead + length)) {
      // The copy is dropped; the payload is already in place.
    } else if (length != declared) {
      return kAviNoFrameHead;
    }
    std::memcpy(buffer, head, kFrameHeadSize);
    if (f.discontinuity_pending) {
      buffer[7] |= kFrameFlagDiscontinuity;
      f.discontinuity_pending = 0;
    }
    if (f.jump_index != 0) {
      f.fd.seek(std::int64_t{f.jump_pos} - 8, SEEK_SET);
      f.jump_index = 0;
    }
    ++f.video_read_pos;
    return kAviVideoFrame;
  }
}

}  // namespace kavro
