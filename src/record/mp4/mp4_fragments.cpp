// Fragmented MP4 of other origin: the "moof" boxes flattened into one list
// of samples per track, frames delivered in file order with heads made up
// from the track, start codes restored (with the parameter sets of the
// sample entry in front of each key frame) and an ADTS head before AAC.
#include <cstdio>
#include <cstring>

#include "record/mp4/mp4.h"
#include "runtime/runtime.h"

namespace kavro {
namespace {

constexpr int kMaxFragmentDepth = 8;  // moof, traf, and room for the unknown
constexpr int kEndOfBox = 1;          // a "trun" of no samples ends its "traf"
constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

// Annex-B parameter sets (4-byte start codes) from an avcC or hvcC record;
// empty when the record does not hold them whole or uses other than 4-byte lengths.
std::vector<std::uint8_t> parameter_sets_of(std::span<const std::uint8_t> rec, bool hevc) {
  std::vector<std::uint8_t> out;
  box_reader r(rec);
  // Appends n units, each stored as a 16-bit length and its bytes, and gives false as soon as one
  // is cut short.
  auto take = [&](std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint16_t len = r.u16();
      const auto nal = r.bytes(len);
      if (!r.ok()) return false;
      out.insert(out.end(), kStartCode, kStartCode + 4);
      out.insert(out.end(), nal.begin(), nal.end());
    }
    return true;
  };
  if (!hevc) {
    // A record too short for this skip needs no test of its own: the reader has failed, the next
    // byte reads as 0, and the length check below turns it away.
    r.skip(4);
    if ((r.u8() & 3) != 3) return {};
    if (!take(r.u8() & 0x1F)) return {};
    if (!take(r.u8())) return {};
  } else {
    r.skip(21);
    if ((r.u8() & 3) != 3) return {};
    // Each array has one type byte, which is passed over, then a 16-bit count of units. The units
    // are taken in record order whatever their type.
    const std::uint8_t arrays = r.u8();
    for (std::uint8_t a = 0; a < arrays; ++a) {
      r.skip(1);
      if (!take(r.u16())) return {};
    }
  }
  // A count that lies past the end reads as 0 and take(0) succeeds, so only this last ok() catches
  // a record cut at a count.
  return r.ok() ? out : std::vector<std::uint8_t>{};
}

// Looks for the sequence parameter set alone: the HEVC type sits in bits 1 to 6 (0x42 gives 33),
// the AVC type in the low five bits (0x67 gives 7).
bool is_parameter_set(std::uint8_t nal_head, bool hevc) {
  return hevc ? ((nal_head >> 1) & 0x3F) == 33 : (nal_head & 0x1F) == 7;
}

}  // namespace

// Drops the samples and the parse state together. The defaults of both tracks go too, so a "tfhd"
// parsed after this is refused until audio_trex_ and video_trex_ are set again.
void mp4_file::clear_fragments() {
  audio_list_.clear();
  video_list_.clear();
  audio_list_.shrink_to_fit();
  video_list_.shrink_to_fit();
  audio_cursor_ = video_cursor_ = 0;
  audio_trex_ = video_trex_ = nullptr;
  traf_active_ = 0;
  current_track_id_ = 0;
  base_data_offset_ = moof_start_ = next_data_offset_ = base_decode_time_ = 0;
  sample_description_index_ = default_duration_ = default_size_ = default_flags_ = 0;
  parameter_sets_.clear();
}

// Starts at the current file position. The limit serves twice: as the end of the box walk and as
// the bound for sample data.
int mp4_file::parse_fragments(std::uint64_t limit) {
  const std::int64_t here = tell();
  if (here < 0) return -1;
  const int r = parse_fragment_box(static_cast<std::uint64_t>(here), limit, limit, 0);
  return r == kEndOfBox ? 0 : r;
}

// Walks the boxes from `start` to `end` (a box's payload, or the file at the
// top). 0, kEndOfBox, or -1 for a malformed fragment.
int mp4_file::parse_fragment_box(std::uint64_t start, std::uint64_t end, std::uint64_t limit, int depth) {
  if (depth > kMaxFragmentDepth) return -1;
  std::uint64_t pos = start;
  std::vector<std::uint8_t> payload;
  while (pos <= end && end - pos >= 8) {
    std::uint8_t head[16];
    // The seek is needed on each round, since the boxes handled below leave the stream at
    // different places.
    if (seek(static_cast<std::int64_t>(pos), SEEK_SET) != 0 || read(head, 8) != 8) return 0;
    std::uint64_t size = load_be32(head);
    std::uint64_t header = 8;
    // A size of 1 means the real size follows as 64 bits, which makes the header 16 bytes long.
    if (size == 1) {
      if (end - pos < 16 || read(head + 8, 8) != 8) return 0;
      size = load_be64(head + 8);
      header = 16;
    }
    if (size == 8 && header == 8) {
      pos += 8;
      continue;
    }
    // Without this check size - header would wrap below, and a size of 0 would keep the walk on
    // the same box for ever.
    if (size < header) {
      log_print(log_err, mod_download, "mp4 fragment box at %llu: size %llu below its header\n",
                static_cast<unsigned long long>(pos), static_cast<unsigned long long>(size));
      return -1;
    }
    if (size > end - pos) {
      // A cut last fragment ends the walk; inside a fragment it is damage.
      if (depth == 0) return 0;
      log_print(log_err, mod_download, "mp4 fragment box \"%.4s\" runs past its parent\n", head + 4);
      return -1;
    }
    const std::string_view t(reinterpret_cast<const char*>(head + 4), 4);
    const std::uint64_t body = pos + header;
    const std::uint64_t box_end = pos + size;
    if (t == "moof") {
      // A "trun" needs a "tfhd" seen earlier in the same "moof". Data with no base of its own
      // starts at the "moof" for the first "tfhd" and after the latest run for later ones.
      traf_active_ = 0;
      moof_start_ = pos;
      next_data_offset_ = pos;
      const int r = parse_fragment_box(body, box_end, limit, depth + 1);
      if (r < 0) return r;
    } else if (t == "traf") {
      // kEndOfBox is positive and so passes as success here: it ends this "traf", and the walk
      // goes on with the next box.
      const int r = parse_fragment_box(body, box_end, limit, depth + 1);
      if (r < 0) return r;
    } else if (t == "tfhd" || t == "tfdt" || t == "trun") {
      // The header reads left the stream at the body, so the payload is read without a seek.
      payload.resize(static_cast<std::size_t>(size - header));
      if (!payload.empty() && read(payload.data(), payload.size()) != static_cast<std::int64_t>(payload.size()))
        return -1;
      box_reader r(payload);
      if (t == "tfhd") {
        // The first word holds the version in its top byte and the flags in the other three. The
        // flags tell which optional fields follow, so the fields must be read in the order the
        // code has here.
        const std::uint32_t flags = r.u32() & 0xFFFFFF;
        const std::uint32_t id = r.u32();
        const atom_trex* x = nullptr;
        if (video_track != nullptr && id == video_track->track_id) x = video_trex_;
        else if (audio_track != nullptr && id == audio_track->track_id) x = audio_trex_;
        // A track that is neither the video nor the audio track, or one without its "trex"
        // defaults, fails the whole parse.
        if (!r.ok() || x == nullptr) {
          log_print(log_err, mod_download, "mp4 fragment of track %u, which has no defaults\n", id);
          return -1;
        }
        traf_active_ = 1;
        current_track_id_ = id;
        if (flags & 0x1)
          base_data_offset_ = r.u64();
        else if (flags & 0x20000)
          base_data_offset_ = moof_start_;
        else
          base_data_offset_ = next_data_offset_;
        // A field whose flag is missing takes no bytes and falls back to the default of the track.
        sample_description_index_ = (flags & 0x2) ? r.u32() : x->default_sample_description_index;
        default_duration_ = (flags & 0x8) ? r.u32() : x->default_sample_duration;
        default_size_ = (flags & 0x10) ? r.u32() : x->default_sample_size;
        default_flags_ = (flags & 0x20) ? r.u32() : x->default_sample_flags;
        if (!r.ok()) return -1;
      } else if (t == "tfdt") {
        const std::uint8_t version = r.u8();
        r.skip(3);
        base_decode_time_ = version == 1 ? r.u64() : r.u32();
        if (!r.ok()) return -1;
      } else {
        if (!traf_active_) return -1;
        const bool audio = audio_track != nullptr && current_track_id_ == audio_track->track_id;
        // The "tfhd" let through only the ids of the two tracks, so an id that is not the audio
        // one means video_track is set.
        if (!audio && current_track_id_ != video_track->track_id) return -1;
        std::vector<fragment_sample>& list = audio ? audio_list_ : video_list_;
        const std::uint32_t flags = r.u32() & 0xFFFFFF;
        const std::uint32_t count = r.u32();
        const std::uint32_t data_offset = (flags & 0x1) ? r.u32() : 0;
        const bool have_first = (flags & 0x4) != 0;
        const std::uint32_t first_flags = have_first ? r.u32() : 0;
        if (!r.ok()) return -1;
        if (count == 0) return kEndOfBox;
        // Each of the four optional fields takes 4 bytes per sample. Flags 0x301 carry duration
        // and size, so per is 8 and 100 samples need 800 bytes.
        const std::size_t per = 4u * (((flags & 0x100) != 0) + ((flags & 0x200) != 0) + ((flags & 0x400) != 0) +
                                      ((flags & 0x800) != 0));
        // The product is made in 64 bits so that it cannot wrap. When samples take no bytes at
        // all, limit bounds the count instead, or a few bytes could ask for billions of entries.
        // Past this check the reads in the loop cannot run short.
        if (static_cast<std::uint64_t>(count) * per > r.left() || (per == 0 && count > limit)) {
          log_print(log_err, mod_download, "mp4 trun: %u samples do not fit its %zu bytes\n", count, r.left());
          return -1;
        }
        std::uint64_t offset = base_data_offset_ + data_offset;
        std::uint64_t time = base_decode_time_;
        std::uint32_t since_key = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
          const std::uint32_t dur = (flags & 0x100) ? r.u32() : default_duration_;
          const std::uint32_t sz = (flags & 0x200) ? r.u32() : default_size_;
          // The sample's own flags win, then the first-sample flags, then the default. A run can
          // so mark its first frame as key and leave the rest to the default.
          std::uint32_t sf = default_flags_;
          if (flags & 0x400)
            sf = r.u32();
          else if (i == 0 && have_first)
            sf = first_flags;
          // The composition offset is passed over, so the times in the list are decode times.
          if (flags & 0x800) r.skip(4);
          if (sz >= kFragmentSizeLimit) {
            log_print(log_err, mod_download, "mp4 trun: a sample of %u bytes\n", sz);
            return -1;
          }
          // Written as a subtraction so that offset + sz cannot wrap. The samples before the cut
          // are kept and the parse still succeeds.
          if (offset > limit || sz > limit - offset) break;  // the data of a cut file ends here
          // Bit 16 marks a sample as no sync sample, and bit 24 is set when it depends on others.
          // So 0x02000000 is a key frame and 0x01010000 is not; audio samples all count as key.
          const bool key = audio || ((sf & 0x10000) == 0 && (sf & 0x01000000) == 0);
          since_key = key ? 0 : since_key + 1;
          fragment_sample s;
          s.offset = offset;
          s.time = time;
          // Size and key mark share one word: a key frame of 1000 bytes is stored as 4001. The
          // shift drops the top two bits of a size, which is why large sizes are refused above.
          s.word = (sz << 2) | (key ? 1u : 0u);
          s.since_key = since_key;
          list.push_back(s);
          time += dur;
          offset += sz;
        }
        next_data_offset_ = offset;
      }
    }
    // Moves on by the stated size, whatever was read, so boxes of other types are stepped over.
    pos = box_end;
  }
  return 0;
}

// Runs once, after parse_fragments and before any reading or seeking: it turns the times in the
// lists to microseconds in place, so a second run would scale them again. A file needs video
// samples, while audio may be missing. On failure the lists are emptied.
int mp4_file::finish_fragments() {
  atom_trak* v = video_track;
  atom_trak* a = audio_track;
  const bool video_ok = v != nullptr && !video_list_.empty() && v->codec_kind >= 0 && v->media_timescale != 0 &&
                        v->entry.width != 0 && v->entry.height != 0;
  const bool audio_ok = a == nullptr || (a->codec_kind >= 0 && a->media_timescale != 0 && a->entry.sample_rate != 0 &&
                                         a->entry.channels != 0 && a->entry.sample_size != 0);
  if (!video_ok || !audio_ok) {
    log_print(log_err, mod_download, "mp4 fragments: the tracks lack samples, timescale, size or audio format\n");
    clear_fragments();
    return -1;
  }
  auto to_us = [](std::uint64_t t, std::uint32_t scale) {
    // The mask clears the top bit so that the signed value cannot be negative, and a negative
    // result counts as time 0.
    const std::int64_t us = rescale_to_us(static_cast<std::int64_t>(t & 0x7FFFFFFFFFFFFFFFULL), scale, 5);
    return us < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(us);
  };
  for (fragment_sample& s : video_list_) s.time = to_us(s.time, v->media_timescale);
  // A one-sample file (or one whose last time is 0) has no measurable rate.
  const std::uint64_t last = video_list_.back().time;
  // Frames divided by the time of the last one: 250 frames with the last at 9960000 give 25. The
  // cap at 255 is there because the frame head takes the rate as one byte.
  const std::uint64_t rate = last == 0 ? 0 : static_cast<std::uint64_t>(video_list_.size()) * 1000000 / last;
  average_frame_rate = rate > 255 ? 255 : static_cast<std::uint32_t>(rate);
  if (a != nullptr)
    for (fragment_sample& s : audio_list_) s.time = to_us(s.time, a->media_timescale);
  if (v->codec_kind == 0 || v->codec_kind == 1) {
    // Start codes replace the lengths in place, so only 4-byte lengths can be read.
    const std::size_t at = v->codec_kind == 0 ? 4 : 21;
    if (v->entry_config.size() > at && (v->entry_config[at] & 3) != 3) {
      log_print(log_err, mod_download, "mp4 fragments: %d-byte NAL lengths are not read\n",
                (v->entry_config[at] & 3) + 1);
      clear_fragments();
      return -1;
    }
    parameter_sets_ = parameter_sets_of(v->entry_config, v->codec_kind == 1);
  }
  return 0;
}

// Writes one frame, head first, and adds its bytes to *length instead of setting it. A cursor
// moves only on success, so after a -1 that set *needed the caller can come back with a larger
// buffer for the same frame. The end of both lists is also -1, with *needed left alone.
int mp4_file::read_fragment_sample(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* length,
                                   std::uint32_t* needed) {
  if (video_list_.empty()) return -1;
  const bool video_left = video_cursor_ < video_list_.size();
  const bool audio_left = audio_cursor_ < audio_list_.size();
  bool audio;
  if (!video_left) {
    if (!audio_left) return -1;
    audio = true;
  } else {
    // The sample that lies earlier in the file goes first, and video wins a tie.
    audio = audio_left && audio_list_[audio_cursor_].offset < video_list_[video_cursor_].offset;
  }
  MediaFrameHead head;
  std::uint8_t* payload = buffer + kFrameHeadSize;
  if (!audio) {
    const fragment_sample& s = video_list_[video_cursor_];
    std::uint8_t codec;
    switch (video_track->codec_kind) {
      case 0: codec = kVideoCodecH264Alt2; break;
      case 1: codec = kVideoCodecH265Alt; break;
      case 2: codec = 4; break;
      default: return -1;
    }
    const bool hevc = codec == kVideoCodecH265Alt;
    const std::uint32_t size = s.size();
    const std::uint32_t ps = (s.key() && codec != 4) ? static_cast<std::uint32_t>(parameter_sets_.size()) : 0;
    // Summed in 64 bits so that it cannot wrap. It counts the parameter sets even if the frame
    // turns out to have its own, so it can be more than is written in the end.
    const std::uint64_t need = kFrameHeadSize + std::uint64_t{size} + ps;
    if (need > capacity) {
      if (needed != nullptr) *needed = static_cast<std::uint32_t>(need);
      return -1;
    }
    // The frame is read behind a gap of ps bytes, so the parameter sets can go in front without
    // moving it.
    std::uint8_t* data = payload + ps;
    if (seek(static_cast<std::int64_t>(s.offset), SEEK_SET) != 0 ||
        read(data, size) != static_cast<std::int64_t>(size))
      return -1;
    bool carries = true;  // a stream in start-code form is taken as it is
    if (codec != 4 && !(size >= 4 && std::memcmp(data, kStartCode, 4) == 0)) {
      carries = false;
      std::uint32_t i = 0;
      while (i < size) {
        // The first test makes sure there are 4 bytes to load. The second keeps the unit inside
        // the frame, so i never passes size.
        if (size - i < 4 || load_be32(data + i) > size - i - 4) {
          log_print(log_err, mod_download, "mp4 fragment sample %u: a NAL length runs past its %u bytes\n",
                    video_cursor_, size);
          return -1;
        }
        // The length must be read before the start code overwrites it. Both take 4 bytes, so the
        // frame keeps its size: a unit of 5 bytes at 0 puts the next one at 9.
        const std::uint32_t unit = load_be32(data + i);
        std::memcpy(data + i, kStartCode, 4);
        // An empty unit has no head byte, and at the end of the frame data[i + 4] would lie past
        // it.
        if (unit > 0 && is_parameter_set(data[i + 4], hevc)) carries = true;
        i += 4 + unit;
      }
    }
    std::uint32_t added = ps;
    if (ps != 0) {
      // A frame that brings its own sets is moved down over the gap; the two ranges can overlap,
      // hence memmove.
      if (carries) {
        std::memmove(payload, data, size);
        added = 0;
      } else {
        std::memcpy(payload, parameter_sets_.data(), ps);
      }
    }
    head.FrameType = s.key() ? kFrameTypeI : kFrameTypeP;
    head.Codec = codec;
    head.FrameNo = video_cursor_;
    head.Length = size + added;
    head.TimeUs = head.Value = s.time;
    head.SetWidth(static_cast<std::uint16_t>(video_track->entry.width));
    head.SetHeight(static_cast<std::uint16_t>(video_track->entry.height));
    head.SetFrameRate(static_cast<std::uint8_t>(average_frame_rate));
    ++video_cursor_;
  } else {
    const fragment_sample& s = audio_list_[audio_cursor_];
    if (audio_track->codec_kind != 3) {
      log_print(log_err, mod_download, "mp4 fragments: audio other than AAC is not read\n");
      return -1;
    }
    const std::uint32_t size = s.size();
    // The 13-bit frame length of the ADTS head counts the head itself.
    if (size + 7 > 0x1FFF) {
      log_print(log_err, mod_download, "mp4 fragment AAC frame of %u bytes does not fit an ADTS head\n", size);
      return -1;
    }
    const std::uint64_t need = kFrameHeadSize + 7 + std::uint64_t{size};
    if (need > capacity) {
      if (needed != nullptr) *needed = static_cast<std::uint32_t>(need);
      return -1;
    }
    if (seek(static_cast<std::int64_t>(s.offset), SEEK_SET) != 0 ||
        read(payload + 7, size) != static_cast<std::int64_t>(size))
      return -1;
    const sample_entry_info& e = audio_track->entry;
    const std::uint32_t flen = size + 7;
    // With aac_object_type_minus1 1, sampling_index 4, channel_config 2 and 400 bytes of data,
    // flen is 407 and the head is FF F1 50 80 32 FF FC. The second byte says that no checksum
    // follows, which is what makes the head 7 bytes. The length is split over three bytes: 2 bits,
    // 8 bits and 3 bits.
    payload[0] = 0xFF;
    payload[1] = 0xF1;
    payload[2] = static_cast<std::uint8_t>(((e.aac_object_type_minus1 & 3) << 6) | ((e.sampling_index & 0xF) << 2) |
                                           ((e.channel_config >> 2) & 1));
    payload[3] = static_cast<std::uint8_t>(((e.channel_config & 3) << 6) | (flen >> 11));
    payload[4] = static_cast<std::uint8_t>(flen >> 3);
    payload[5] = static_cast<std::uint8_t>(((flen & 7) << 5) | 0x1F);
    payload[6] = 0xFC;
    head.FrameType = kFrameTypeA;
    head.Codec = kAudioCodecAac;
    head.FrameNo = audio_cursor_;
    head.Length = flen;
    head.TimeUs = head.Value = s.time;
    head.SetSampleRate(e.sample_rate);
    head.SetChannels(static_cast<std::uint8_t>(e.channels));
    head.SetBits(static_cast<std::uint8_t>(e.sample_size));
    head.SetBlockSize(static_cast<std::uint16_t>(flen));
    ++audio_cursor_;
  }
  write_frame_head(head, buffer);
  *length += static_cast<std::uint32_t>(kFrameHeadSize + head.Length);
  return 0;
}

// Goes to the first key frame at or after time_us, not to the one before it. The time is in
// microseconds, so finish_fragments must have run. With no such frame it returns -1 and both
// cursors stay.
int mp4_file::seek_fragments(std::uint64_t time_us) {
  for (std::size_t i = 0; i < video_list_.size(); ++i) {
    const fragment_sample& v = video_list_[i];
    if (!v.key() || v.time < time_us) continue;
    video_cursor_ = static_cast<std::uint32_t>(i);
    for (std::size_t j = 0; j < audio_list_.size(); ++j) {
      // Audio is matched by place in the file, not by time, because read_fragment_sample picks the
      // next frame by offset.
      if (audio_list_[j].offset >= v.offset) {
        audio_cursor_ = static_cast<std::uint32_t>(j);
        break;
      }
    }
    return 0;
  }
  return -1;
}

}  // namespace kavro
