// The track box as the record of one track: its samples, index records and
// configuration bytes while writing, and the subtree it makes at finish.
#include <cstring>

#include "record/mp4/mp4.h"

namespace kavro {

// Gathers one track's samples, index records and codec configuration during recording, then turns
// them into boxes. add_sample appends to the table and keeps the counts and total duration in
// step, set_last_duration corrects the newest entry, and store_config keeps the first
// configuration it gets. build_children comes last, since it picks boxes by the counts reached so
// far. The constructor reads a and b as channels and bits for track type 1, as width and height
// for type 0.
atom_trak::atom_trak(mp4_file* f, std::int32_t type_, std::uint32_t codec_, std::uint32_t timescale_,
                     std::uint32_t a, std::uint32_t b, mp4_file* movie_)
    : atom_basic(f, "trak"), track_type(type_), codec(codec_), timescale(timescale_), movie(movie_) {
  if (movie != nullptr) {
    track_id = movie->next_track_id++;
    config_len = kConfigLen;
  }
  if (track_type == 1) {
    channels = a;
    bits_per_sample = b;
  } else if (track_type == 0) {
    width = a;
    height = b;
  }
}

int atom_trak::add_sample(std::uint64_t offset, std::int32_t size, std::int64_t dur, bool key) {
  if (size < 0) return -1;
  // A negative duration means unknown: the previous sample's is repeated, or 0 for the first.
  if (dur < 0) dur = samples.empty() ? 0 : samples.back().duration;
  // Half again plus 2048 entries: the tables are the writer's only memory
  // that grows with the recording, so their slack is kept small.
  if (samples.size() == samples.capacity()) samples.reserve(samples.size() + samples.size() / 2 + 2048);
  track_sample s;
  s.offset = offset;
  s.duration = dur;
  s.size = static_cast<std::uint32_t>(size);
  s.sync = key ? 1 : 2;
  samples.push_back(s);
  if (key) ++key_count;
  total_bytes += static_cast<std::uint32_t>(size);
  duration += dur;
  ++sample_count;
  ++samples_added;
  return 0;
}

void atom_trak::set_last_duration(std::int64_t dur, std::int64_t fallback) {
  if (samples.empty()) return;
  track_sample& last = samples.back();
  // If still unknown, the sample before the last is the best guess; a lone sample takes the
  // fallback.
  if (dur < 0) dur = samples.size() >= 2 ? samples[samples.size() - 2].duration : fallback;
  // Adjusts the total by the change, so it must come before the overwrite. Example: total 9000,
  // last 3000, new 3600 gives 9600.
  duration += dur - last.duration;
  last.duration = dur;
}

int atom_trak::add_index_record(const std::uint8_t* record) {
  const std::size_t used = index_records.size();
  // Grows in whole records: 2048 at first, then to 5120 once those are full.
  if (index_records.capacity() - used < kIndexRecordSize)
    index_records.reserve(used + (used / kIndexRecordSize / 2 + 2048) * kIndexRecordSize);
  index_records.insert(index_records.end(), record, record + kIndexRecordSize);
  return 0;
}

void atom_trak::store_config(const std::uint8_t* data, std::size_t n, bool annexb) {
  if (!config_bytes.empty() || config_len == 0 || n == 0) return;
  std::size_t keep = n < config_len ? n : config_len;
  if (annexb && keep < n) {
    // Cut at the last start code that begins inside the limit, so that no
    // parameter set or message reaches the configuration boxes cut short.
    std::size_t cut = 0;
    // Starting at 1 keeps the cut from emptying the data; i may equal keep, because a start code
    // right at the limit means the part before it is complete.
    for (std::size_t i = 1; i <= keep && i + 4 <= n; ++i)
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) cut = i;
    if (cut > 0) keep = cut;
  }
  config_bytes.assign(data, data + keep);
}

void atom_trak::build_children() {
  // A track without samples gets no boxes, and a second call adds none.
  if (samples.empty() || !children.empty()) return;
  append(std::make_unique<atom_tkhd>(file, this, movie));
  auto* mdia = append(std::make_unique<atom_mdia>(file));
  mdia->append(std::make_unique<atom_mdhd>(file, this, movie));
  mdia->append(std::make_unique<atom_hdlr>(file, this));
  auto* minf = mdia->append(std::make_unique<atom_minf>(file));
  if (track_type == 1)
    minf->append(std::make_unique<atom_smhd>(file));
  else if (track_type == 0)
    minf->append(std::make_unique<atom_vmhd>(file));
  auto* dinf = minf->append(std::make_unique<atom_dinf>(file));
  dinf->append(std::make_unique<atom_dref>(file));
  auto* stbl = minf->append(std::make_unique<atom_stbl>(file));
  auto* stsd = stbl->append(std::make_unique<atom_stsd>(file, this));
  if (track_type == 0) {
    // Without a movie the track is described as H.264.
    const bool h264 = movie == nullptr || movie->h264;
    auto* entry = stsd->append(std::make_unique<atom_video>(file, this, h264));
    if (h264)
      entry->append(std::make_unique<atom_avcC>(file, this));
    else
      entry->append(std::make_unique<atom_hvcC>(file, this));
  } else if (track_type == 1) {
    auto* entry = stsd->append(std::make_unique<atom_audio>(file, this));
    // Other codecs get the plain audio entry with no configuration box.
    if (codec == kAudioCodecAac)
      entry->append(std::make_unique<atom_esds>(file, this));
    else if (codec == kAudioCodecFlac)
      entry->append(std::make_unique<atom_dfLa>(file, this));
  }
  stbl->append(std::make_unique<atom_stts>(file, this));
  // Readers take a missing "stss" to mean that every sample is a key frame, so it is written just
  // for a mix.
  if (track_type == 0 && key_count > 0 && key_count < sample_count)
    stbl->append(std::make_unique<atom_stss>(file, this));
  stbl->append(std::make_unique<atom_stsc>(file, this));
  stbl->append(std::make_unique<atom_stsz>(file, this));
  stbl->append(std::make_unique<atom_stco>(file, this));
}

}  // namespace kavro
