// "stts", "stss", "stsc", "stsz" and "stco"/"co64": built once per track at
// finish from the sample list, each into a buffer reserved up front, and
// parsed back with every count checked against the payload.
#include <cstring>

#include "record/mp4/mp4.h"
#include "runtime/runtime.h"

namespace kavro {
namespace {

// Turns a track's sample list into the MP4 sample tables and reads such tables back. A build()
// takes its entry count from the track, reserves the buffer, writes box head and count, appends
// the entries and ends with take_buffer(). A parse() loads the payload through read_payload() and
// hands it to parse_payload(), which fills the table's vector; stts, stss and stsz also update the
// track when one is given. The key_count and chunk_count written by stss and stco come from the
// track, so they must agree with the sample list before build() runs.
void table_head(box_buffer& b, const char* type) {
  b.put32(0);
  b.put(type, 4);
  b.put32(0);
}

// Reads version and flags and an entry count whose entries of `entry_bytes`
// must all be in the payload; -1 when they are not.
int table_count(box_reader& r, std::size_t entry_bytes, std::uint32_t& count, const char* type) {
  r.skip(4);
  count = r.u32();
  if (!r.ok()) return -1;
  // The product is formed in 64 bits: 0x20000000 entries of 8 bytes would wrap to 0 in 32 bits and
  // pass. Callers reserve their vectors after this check, so a damaged count cannot ask for more
  // entries than the payload holds. Bytes left over behind the table are accepted.
  if (static_cast<std::uint64_t>(count) * entry_bytes > r.left()) {
    log_print(log_err, mod_download, "mp4 %s: %u entries do not fit its %zu bytes\n", type, count, r.left());
    return -1;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// stts
// ---------------------------------------------------------------------------

void atom_stts::build() {
  entries.clear();
  // Equal neighbouring durations are folded into one run: 3000, 3000, 3600 become {2, 3000} and
  // {1, 3600}.
  for (const track_sample& s : track_->samples) {
    const std::uint32_t d = static_cast<std::uint32_t>(s.duration);
    if (entries.empty() || entries.back().delta != d)
      entries.push_back({1, d});
    else
      ++entries.back().count;
  }
  buf_.clear();
  // The 16 bytes are size, type, version with flags, and the entry count; an entry takes two
  // 32-bit fields.
  buf_.reserve(16 + 8 * entries.size());
  table_head(buf_, "stts");
  buf_.put32(static_cast<std::uint32_t>(entries.size()));
  for (const entry& e : entries) {
    buf_.put32(e.count);
    buf_.put32(e.delta);
  }
  take_buffer();
}

int atom_stts::parse(std::uint64_t size, atom_trak* track) {
  std::vector<std::uint8_t> payload;
  if (read_payload(size, payload) != 0) return -1;
  return parse_payload(payload, track);
}

int atom_stts::parse_payload(std::span<const std::uint8_t> in, atom_trak* track) {
  box_reader r(in);
  std::uint32_t count = 0;
  entries.clear();
  if (table_count(r, 8, count, "stts") != 0) return -1;
  entries.reserve(count);
  std::uint64_t samples = 0;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t n = r.u32();
    const std::uint32_t d = r.u32();
    entries.push_back({n, d});
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const entry& e = entries[i];
    // A lone long last delta (a file cut off after a pause) counts with the
    // mean of the samples before it.
    if (i + 1 == count && i > 0 && e.count == 1 && samples >= 101 && e.delta / 10 > total / samples) {
      // With 101 samples totalling 303000 the mean is 3000: a last delta of 30010 gives 3001 after
      // the division by 10 and is counted as 3000, while 30009 gives 3000 and counts in full. The
      // stored entry keeps the delta as read; the track's duration alone is affected. The lower
      // bound on samples also keeps the divisor from being zero.
      total += total / samples;
      samples += 1;
      continue;
    }
    samples += e.count;
    total += static_cast<std::uint64_t>(e.count) * e.delta;
  }
  if (track != nullptr) {
    track->sample_count = static_cast<std::uint32_t>(samples);
    track->duration = static_cast<std::int64_t>(total);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// stss
// ---------------------------------------------------------------------------

void atom_stss::build() {
  buf_.clear();
  buf_.reserve(16 + 4 * static_cast<std::size_t>(track_->key_count));
  table_head(buf_, "stss");
  // The count goes out before the samples are walked, so key_count has to equal the number of
  // samples with the low sync bit set, or count and list disagree.
  buf_.put32(track_->key_count);
  std::uint32_t n = 0;
  for (const track_sample& s : track_->samples) {
    // Sample numbers in this table start at 1, hence the step before the test.
    ++n;
    if (s.sync & 1) buf_.put32(n);
  }
  take_buffer();
}

int atom_stss::parse(std::uint64_t size, atom_trak* track) {
  std::vector<std::uint8_t> payload;
  if (read_payload(size, payload) != 0) return -1;
  return parse_payload(payload, track);
}

int atom_stss::parse_payload(std::span<const std::uint8_t> in, atom_trak* track) {
  box_reader r(in);
  std::uint32_t count = 0;
  numbers.clear();
  if (table_count(r, 4, count, "stss") != 0) return -1;
  // An empty table leaves the track's key_count as it was.
  if (track != nullptr && count != 0) track->key_count = count;
  numbers.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) numbers.push_back(r.u32());
  return 0;
}

// ---------------------------------------------------------------------------
// stsc
// ---------------------------------------------------------------------------

void atom_stsc::build() {
  entries.clear();
  for (const track_sample& s : track_->samples) {
    // A sample with chunk number 0 starts no chunk. An entry is added just where the chunk size
    // changes: chunks 1, 2 and 3 with 10, 10 and 4 samples give {1, 10} and {3, 4}.
    if (s.chunk_number == 0) continue;
    if (entries.empty() || entries.back().samples_per_chunk != s.samples_in_chunk)
      entries.push_back({s.chunk_number, s.samples_in_chunk});
  }
  buf_.clear();
  buf_.reserve(16 + 12 * entries.size());
  table_head(buf_, "stsc");
  buf_.put32(static_cast<std::uint32_t>(entries.size()));
  for (const entry& e : entries) {
    buf_.put32(e.first_chunk);
    buf_.put32(e.samples_per_chunk);
    // The sample description index, numbered from 1; parse_payload() skips this field.
    buf_.put32(1);
  }
  take_buffer();
}

int atom_stsc::parse(std::uint64_t size, atom_trak* track) {
  std::vector<std::uint8_t> payload;
  if (read_payload(size, payload) != 0) return -1;
  return parse_payload(payload, track);
}

int atom_stsc::parse_payload(std::span<const std::uint8_t> in, atom_trak*) {
  box_reader r(in);
  std::uint32_t count = 0;
  entries.clear();
  if (table_count(r, 12, count, "stsc") != 0) return -1;
  entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t first = r.u32();
    const std::uint32_t per = r.u32();
    r.skip(4);
    entries.push_back({first, per});
  }
  return 0;
}

// ---------------------------------------------------------------------------
// stsz
// ---------------------------------------------------------------------------

void atom_stsz::build() {
  std::uint64_t total = 0;
  bool constant = true;
  std::uint32_t first = 0;
  bool have = false;
  for (const track_sample& s : track_->samples) {
    // One list entry may stand for several equal units: 320 bytes with 160 units count as 160
    // samples of 2 bytes. Zero units are taken as one, which also keeps the division valid.
    const std::uint32_t units = s.units ? s.units : 1;
    const std::uint32_t per = s.size / units;
    total += units;
    if (!have) {
      first = per;
      have = true;
    } else if (per != first) {
      constant = false;
    }
  }
  buf_.clear();
  buf_.reserve(20 + (constant && have ? 0 : 4 * total));
  table_head(buf_, "stsz");
  if (have && constant) {
    // A zero in this field announces a table of single sizes, so a constant size of 0 is written
    // as 1. An empty track takes the other branch and gets size 0 and count 0.
    buf_.put32(first < 2 ? 1 : first);
    buf_.put32(static_cast<std::uint32_t>(total));
  } else {
    buf_.put32(0);
    buf_.put32(static_cast<std::uint32_t>(total));
    for (const track_sample& s : track_->samples) {
      const std::uint32_t units = s.units ? s.units : 1;
      for (std::uint32_t u = 0; u < units; ++u) buf_.put32(s.size / units);
    }
  }
  sample_size = 0;
  take_buffer();
}

int atom_stsz::parse(std::uint64_t size, atom_trak* track) {
  std::vector<std::uint8_t> payload;
  if (read_payload(size, payload) != 0) return -1;
  return parse_payload(payload, track);
}

int atom_stsz::parse_payload(std::span<const std::uint8_t> in, atom_trak* track) {
  box_reader r(in);
  sizes.clear();
  r.skip(4);
  // table_count() does not fit this box, which has a common size ahead of the count. When that
  // size is not zero no table follows, and sizes stays empty.
  sample_size = r.u32();
  count = r.u32();
  if (!r.ok()) return -1;
  if (track != nullptr) track->samples_added = count;
  if (sample_size != 0) return 0;
  if (static_cast<std::uint64_t>(count) * 4 > r.left()) {
    log_print(log_err, mod_download, "mp4 stsz: %u sizes do not fit its %zu bytes\n", count, r.left());
    return -1;
  }
  sizes.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) sizes.push_back(r.u32());
  return 0;
}

// ---------------------------------------------------------------------------
// stco / co64
// ---------------------------------------------------------------------------

atom_stco::atom_stco(mp4_file* f, const atom_trak* track, bool co64)
    : atom_leaf(f, co64 ? "co64" : "stco"), track_(track) {}

void atom_stco::build() {
  const auto& samples = track_->samples;
  // The last sample alone decides the width, which holds as long as offsets rise through the list.
  // A sum of exactly 0xFFFFFFFF still fits the 32-bit form.
  const bool co64 = !samples.empty() && samples.back().offset + track_->base_offset > 0xFFFFFFFFULL;
  // The type is settled anew at each build and must be set before table_head() copies it into the
  // box.
  std::memcpy(type, co64 ? "co64" : "stco", 4);
  buf_.clear();
  buf_.reserve(16 + (co64 ? 8 : 4) * static_cast<std::size_t>(track_->chunk_count));
  table_head(buf_, type);
  buf_.put32(track_->chunk_count);
  for (const track_sample& s : samples) {
    // The sample that carries a chunk number supplies that chunk's offset, so the number of such
    // samples has to match the chunk_count written above.
    if (s.chunk_number == 0) continue;
    const std::uint64_t off = track_->base_offset + s.offset;
    if (co64)
      buf_.put64(off);
    else
      buf_.put32(static_cast<std::uint32_t>(off));
  }
  take_buffer();
}

int atom_stco::parse(std::uint64_t size, atom_trak* track) {
  std::vector<std::uint8_t> payload;
  if (read_payload(size, payload) != 0) return -1;
  return parse_payload(payload, track);
}

int atom_stco::parse_payload(std::span<const std::uint8_t> in, atom_trak*) {
  const bool co64 = type_name() == "co64";
  box_reader r(in);
  std::uint32_t count = 0;
  offsets.clear();
  if (table_count(r, co64 ? 8 : 4, count, type) != 0) return -1;
  offsets.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) offsets.push_back(co64 ? r.u64() : r.u32());
  return 0;
}

}  // namespace kavro
