// Sample descriptions: the visual and audio sample entries with their
// decoder configurations ("avcC", "esds", "dfLa"), and the parses of "stsd"
// and "esds" with the AudioSpecificConfig behind them.
#include <cstring>

#include "record/mp4/mp4.h"

namespace kavro {
namespace {

// Writes and reads the boxes that tell a player how to decode a track. For writing, each build()
// fills buf_, with a zero in the size field, and hands it over with take_buffer(); the decoder
// settings are derived from the track's config_bytes by build_avcc_record() and adts_to_asc(). For
// reading, atom_stsd::parse_payload() walks the entries and fills the track, and an esds box leads
// on through atom_esds::parse_payload() and parse_decoder_config() to
// parse_audio_specific_config(), whose values replace the coarser ones of the audio entry.
constexpr int kMpeg4Rates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                 16000, 12000, 11025, 8000,  7350,  0,     0,     0};
constexpr int kMpeg4Channels[8] = {0, 1, 2, 3, 4, 5, 6, 8};

bool start_code_at(std::span<const std::uint8_t> b, std::size_t i) {
  return i + 4 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1;
}

// ES descriptor length in the 4-byte form 80 80 80 xx as used here.
void put_descr_len(box_buffer& b, std::uint32_t len) {
  b.put8(0x80);
  b.put8(0x80);
  // Good for lengths up to 16383: 34 becomes 80 80 80 22 and 300 becomes 80 80 82 2C.
  b.put8((len >> 7) | 0x80);
  b.put8(len & 0x7F);
}

// A descriptor length: one to four bytes of seven bits, the high bit "more".
std::uint32_t read_descr_len(box_reader& r) {
  std::uint32_t len = 0;
  // 81 00 reads as 128 and 80 80 80 22 as 34; the limit of four bytes keeps the result below 2^28.
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t c = r.u8();
    len = (len << 7) | (c & 0x7F);
    if (!(c & 0x80)) break;
  }
  return len;
}

int object_type(bit_reader& br) {
  int t = static_cast<int>(br.read_bits(5));
  if (t == 31) t = 32 + static_cast<int>(br.read_bits(6));
  return t;
}

int sample_rate(bit_reader& br, int& index) {
  index = static_cast<int>(br.read_bits(4));
  // Index 15 announces an explicit 24-bit rate; 13 and 14 have no rate and give 0.
  return index == 15 ? static_cast<int>(br.read_bits(24)) : kMpeg4Rates[index];
}

// Every NAL unit after a four-byte start code: from the byte after it to the
// next four-byte start code or the end.
template <class F>
void for_each_nal(std::span<const std::uint8_t> b, F&& f) {
  // Bytes before the first start code are skipped. f gets a view into b and stops the walk by
  // returning false; two start codes in a row give it an empty view.
  std::size_t i = 0;
  while (i < b.size() && !start_code_at(b, i)) ++i;
  while (i < b.size()) {
    i += 4;
    std::size_t end = i;
    while (end < b.size() && !start_code_at(b, end)) ++end;
    if (!f(b.subspan(i, end - i))) return;
    i = end;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration records
// ---------------------------------------------------------------------------

std::vector<std::uint8_t> build_avcc_record(std::span<const std::uint8_t> annexb) {
  std::span<const std::uint8_t> sps, pps;
  for_each_nal(annexb, [&](std::span<const std::uint8_t> nal) {
    if (nal.empty()) return true;
    const int t = nal[0] & 0x1F;
    // A later parameter set of the same type replaces an earlier one, so the last SPS and PPS win.
    if (t == 7) sps = nal;
    if (t == 8) pps = nal;
    return true;
  });
  std::vector<std::uint8_t> out;
  // Bytes 1 to 3 of the SPS are copied below and both lengths are written in 16 bits, hence the
  // limits. An empty result makes atom_avcC::build() emit nothing.
  if (sps.size() < 4 || sps.size() > 65535 || pps.empty() || pps.size() > 65535) return out;
  if (11 + sps.size() + pps.size() > kConfigRecordMax) return out;
  out.reserve(11 + sps.size() + pps.size());
  out.push_back(1);
  out.push_back(sps[1]);
  out.push_back(sps[2]);
  out.push_back(sps[3]);
  // The low two bits, 3, stand for length prefixes of 3 + 1 = 4 bytes and must match what
  // annexb_to_length_prefixed() writes.
  out.push_back(0xFF);
  out.push_back(0xE1);
  out.push_back(static_cast<std::uint8_t>(sps.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(sps.size()));
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(1);
  out.push_back(static_cast<std::uint8_t>(pps.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(pps.size()));
  out.insert(out.end(), pps.begin(), pps.end());
  return out;
}

// Returns 2 when out is filled and 0 when the header is unusable. A header that starts FF F1 50 80
// has profile 1, rate index 4 and 2 channels, which gives 12 10.
int adts_to_asc(std::span<const std::uint8_t> f, std::uint8_t out[2]) {
  if (f.size() < 7 || f[0] != 0xFF || (f[1] & 0xF0) != 0xF0) return 0;
  const int profile = f[2] >> 6;
  const int index = (f[2] >> 2) & 0x0F;
  if (index > 12) return 0;
  const int frame_length = ((f[3] & 0x03) << 11) | (f[4] << 3) | (f[5] >> 5);
  if (frame_length < 7) return 0;
  const int chan = ((f[2] & 0x01) << 2) | (f[3] >> 6);
  out[0] = static_cast<std::uint8_t>(((profile + 1) << 3) | (index >> 1));
  out[1] = static_cast<std::uint8_t>(((index & 1) << 7) | (chan << 3));
  return 2;
}

int parse_als_config(bit_reader& br, audio_specific_config& c) {
  if (br.bits_left() < 112) return -1;
  if (br.read_bits(32) != 0x414C5300) return -1;  // "ALS\0"
  const std::uint32_t rate = br.read_bits(32);
  if (rate == 0 || rate > 0x7FFFFFFF) return -1;
  c.sample_rate = static_cast<int>(rate);
  br.skip_bits(32);
  c.chan_config = 0;
  c.channels = static_cast<int>(br.read_bits(16)) + 1;
  return 0;
}

int parse_audio_specific_config(std::span<const std::uint8_t> in, audio_specific_config& c) {
  bit_reader br(in);
  c = audio_specific_config{};
  c.object_type = object_type(br);
  c.sample_rate = sample_rate(br, c.sampling_index);
  c.chan_config = static_cast<int>(br.read_bits(4));
  if (c.chan_config >= 8) return -1;
  c.channels = kMpeg4Channels[c.chan_config];
  // -1 means not signalled, as against 0 for signalled as absent.
  c.sbr = -1;
  c.ps = -1;
  // Object type 29 (parametric stereo) also signals SBR unless the bits that
  // follow are those of an MP3-on-MP4 configuration.
  const bool explicit_sbr =
      c.object_type == 5 ||
      (c.object_type == 29 && !((br.peek_bits(3) & 0x03) && !(br.peek_bits(9) & 0x3F)));
  if (explicit_sbr) {
    if (c.object_type == 29) c.ps = 1;
    c.ext_object_type = 5;
    c.sbr = 1;
    c.ext_sample_rate = sample_rate(br, c.ext_sampling_index);
    // With explicit SBR the type read first was a wrapper: the second rate is the output rate, and
    // this second type names the core codec and replaces the wrapper.
    c.object_type = object_type(br);
    if (c.object_type == 22) c.ext_chan_config = static_cast<int>(br.read_bits(4));
  }
  if (c.object_type == 36) {
    if (br.peek_bits(32) != 0x414C5300) br.skip_bits(24);
    if (parse_als_config(br, c) != 0) return -1;
  }
  if (!explicit_sbr && br.bits_left() >= 16) {
    // SBR may also be announced behind the main configuration. The search for the 11-bit mark goes
    // bit by bit, since its position is not known. The configuration 12 10 uses 13 of its 16 bits,
    // so with 3 left there is no search.
    while (br.bits_left() > 15) {
      if (br.peek_bits(11) == 0x2B7) {
        br.skip_bits(11);
        c.ext_object_type = object_type(br);
        if (c.ext_object_type == 5 && (c.sbr = static_cast<int>(br.read_bits(1))) == 1) {
          c.ext_sample_rate = sample_rate(br, c.ext_sampling_index);
          if (c.ext_sample_rate == c.sample_rate) c.sbr = -1;
        }
        if (br.bits_left() >= 12 && br.read_bits(11) == 0x548) c.ps = static_cast<int>(br.read_bits(1));
        break;
      }
      br.skip_bits(1);
    }
  }
  // Parametric stereo builds on SBR, so an explicit no to SBR settles this too.
  if (c.sbr == 0) c.ps = 0;
  return 0;
}

// Expects r just behind the length of the 0x04 descriptor. Streams that are not AAC and
// descriptors without a 0x05 part return 0 and leave codec_kind as it was; -1 is for damaged data.
int parse_decoder_config(box_reader& r, atom_trak* track) {
  const std::uint8_t oti = r.u8();
  r.skip(1 + 3 + 4);
  const std::uint32_t avg = r.u32();
  if (!r.ok()) return -1;
  if (track != nullptr) track->entry.avg_bitrate = avg;
  const bool aac = oti == 0x40 || oti == 0x66 || oti == 0x67 || oti == 0x68;
  const std::uint8_t tag = r.u8();
  const std::uint32_t len = read_descr_len(r);
  if (!r.ok() || tag != 0x05 || oti == 0x69 || oti == 0x6B) return 0;
  if (len == 0 || len > (1u << 30) || len > r.left()) return -1;
  const auto dsi = r.bytes(len);
  if (!aac || track == nullptr) return 0;
  track->codec_kind = 3;
  audio_specific_config c;
  if (parse_audio_specific_config(dsi, c) != 0) return -1;
  track->entry.channels = static_cast<std::uint32_t>(c.channels);
  int rate = c.sample_rate;
  // parse_audio_specific_config() replaces 29 by the core type when it signals SBR, so a 29 seen
  // here is treated as MP3-on-MP4, whose first three indexes mean 44100, 48000 and 32000.
  if (c.object_type == 29 && c.sampling_index >= 0 && c.sampling_index <= 2)
    rate = c.sampling_index == 0 ? 44100 : c.sampling_index == 1 ? 48000 : 32000;
  else if (c.sbr == 1 && c.ext_sample_rate > 0)
    rate = c.ext_sample_rate;
  track->entry.sample_rate = static_cast<std::uint32_t>(rate);
  track->entry.aac_object_type_minus1 = static_cast<std::uint32_t>(c.object_type - 1);
  track->entry.sampling_index = static_cast<std::uint32_t>(c.sampling_index);
  track->entry.channel_config = static_cast<std::uint32_t>(c.chan_config);
  return 0;
}

// ---------------------------------------------------------------------------
// stsd and the sample entries
// ---------------------------------------------------------------------------

void atom_stsd::build() {
  buf_.clear();
  buf_.put32(0);
  buf_.put("stsd");
  buf_.put32(0);
  buf_.put32(children.empty() ? 0 : 1);
  take_buffer();
  for (auto& c : children) c->build();
}

int atom_stsd::parse(std::uint64_t size, atom_trak* track) {
  std::vector<std::uint8_t> payload;
  if (read_payload(size, payload) != 0) return -1;
  return parse_payload(payload, track);
}

// Returns -1 only if the 8 bytes of version, flags and count are incomplete; an entry with a bad
// size ends the walk, and what was read so far is kept.
int atom_stsd::parse_payload(std::span<const std::uint8_t> in, atom_trak* track) {
  if (track != nullptr) track->entry = sample_entry_info{};
  box_reader r(in);
  r.skip(4);
  const std::uint32_t count = r.u32();
  if (!r.ok()) return -1;
  for (std::uint32_t i = 0; i < count && r.left() >= 8; ++i) {
    const std::size_t start = r.pos();
    const std::uint32_t size = r.u32();
    char t[4];
    const auto tb = r.bytes(4);
    for (int k = 0; k < 4; ++k) {
      const char ch = static_cast<char>(tb[k]);
      // Lower case lets one comparison match both fLaC and flac.
      t[k] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    if (size < 8) break;
    // The entry never reaches past the payload, whatever its size says.
    const std::size_t avail = in.size() - start;
    // The loop condition guarantees that avail is at least 8, so entry_size - 8 cannot wrap.
    const std::size_t entry_size = size < avail ? size : avail;
    box_reader e(in.subspan(start + 8, entry_size - 8));
    if (size >= 16) e.skip(8);
    const std::string_view ty(t, 4);
    const bool video = ty == "avc1" || ty == "hvc1" || ty == "hev1" || ty == "hevc" || ty == "mp4v";
    if (video) {
      e.skip(16);
      const std::uint16_t w = e.u16();
      const std::uint16_t h = e.u16();
      if (track != nullptr && e.ok()) {
        track->codec_kind = ty == "avc1" ? 0 : ty == "mp4v" ? 2 : 1;
        track->entry.width = w;
        track->entry.height = h;
        // The boxes after the 50 remaining bytes of the entry: the decoder
        // configuration is kept, for files whose parameter sets live only there.
        track->entry_config.clear();
        // The 50 bytes match those atom_video::build() writes after the height: 4 + 4 + 4 + 2 + 32
        // + 2 + 2.
        if (e.skip(50)) {
          while (e.left() >= 8) {
            const std::uint32_t csize = e.u32();
            const auto ct = e.bytes(4);
            if (!e.ok() || csize < 8 || csize - 8 > e.left()) break;
            const auto body = e.bytes(csize - 8);
            if (std::memcmp(ct.data(), "avcC", 4) == 0 || std::memcmp(ct.data(), "hvcC", 4) == 0) {
              track->entry_config.assign(body.begin(), body.end());
              break;
            }
          }
        }
      }
    } else if (ty == "flac" || ty == "mp4a") {
      // An mp4a entry alone does not settle the codec; parse_decoder_config() sets the kind once
      // the esds shows AAC.
      if (track != nullptr && ty == "flac") track->codec_kind = 4;
      e.skip(8);
      const std::uint16_t ch = e.u16();
      const std::uint16_t bits = e.u16();
      e.skip(4);
      const std::uint16_t rate = e.u16();
      if (track != nullptr && e.ok()) {
        track->entry.channels = ch;
        track->entry.sample_size = bits;
        track->entry.sample_rate = rate;
      }
    }
    if (!video && e.ok() && e.left() > 8) {
      // A child box of the entry: an "esds" is parsed into the track.
      e.skip(2);  // the rest of the audio entry after the sample rate
      const std::uint32_t csize = e.u32();
      const auto ct = e.bytes(4);
      if (e.ok() && csize >= 8 && std::memcmp(ct.data(), "esds", 4) == 0) {
        const std::size_t n = csize - 8 < e.left() ? csize - 8 : e.left();
        auto esds = std::make_unique<atom_esds>(file, track);
        esds->parse_payload(e.bytes(n), track);
        append(std::move(esds));
      }
    }
    if (size > avail) break;
    // Starts again from the front and jumps by the declared size, so the position of the next
    // entry does not depend on how much of this one was read.
    r = box_reader(in);
    r.skip(start + size);
  }
  return 0;
}

void atom_video::build() {
  buf_.clear();
  buf_.put32(0);
  buf_.put(type, 4);
  buf_.zeros(6);
  buf_.put16(1);
  buf_.zeros(16);
  buf_.put16(track_->width & 0xFFFF);
  buf_.put16(track_->height & 0xFFFF);
  buf_.put32(0x00480000);
  buf_.put32(0x00480000);
  buf_.put32(0);
  buf_.put16(1);
  buf_.zeros(32);
  buf_.put16(0x0018);
  buf_.put16(0xFFFF);
  take_buffer();
  for (auto& c : children) c->build();
}

// Unknown codecs give four zero bytes. The ms codes contain a zero byte too, so the result is no C
// string and atom_audio copies it with memcpy.
std::array<std::uint8_t, 4> audio_entry_code(std::uint32_t codec) {
  switch (codec) {
    case kAudioCodecPcm16: return {'m', 's', 0x00, 0x01};
    case kAudioCodecAlaw: return {'a', 'l', 'a', 'w'};
    case kAudioCodecUlaw: return {'u', 'l', 'a', 'w'};
    case kAudioCodecImaAdpcm:
    case kAudioCodecImaAdpcmAlt: return {'m', 's', 0x00, 0x61};
    case kAudioCodecAac: return {'m', 'p', '4', 'a'};
    case kAudioCodecFlac: return {'f', 'L', 'a', 'C'};
    default: return {0, 0, 0, 0};
  }
}

atom_audio::atom_audio(mp4_file* f, const atom_trak* track) : atom_leaf(f, ""), track_(track) {
  const auto code = audio_entry_code(track->codec);
  std::memcpy(type, code.data(), 4);
}

void atom_audio::build() {
  for (auto& c : children) c->build();
  buf_.clear();
  buf_.put32(0);
  buf_.put(type, 4);
  buf_.zeros(6);
  buf_.put16(1);
  buf_.put16(is_ima_adpcm_codec(static_cast<std::uint8_t>(track_->codec)) ? 1 : 0);
  buf_.zeros(6);
  buf_.put16(track_->channels);
  buf_.put16(track_->bits_per_sample);
  buf_.put32(0);
  // This is the high half of a 16.16 rate: 48000 fits, while 96000 does not and is written as 0.
  buf_.put16(track_->timescale <= 0xFFFF ? track_->timescale : 0);
  buf_.put16(0);
  take_buffer();
}

void atom_avcC::build() {
  // Cleared first, so that without a usable SPS and PPS the box has no bytes and size 0, even if
  // an earlier build() had filled it.
  bytes = nullptr;
  own_size = 0;
  if (track_->config_bytes.empty()) return;
  const auto record = build_avcc_record(track_->config_bytes);
  if (record.empty()) return;
  buf_.clear();
  buf_.put32(0);
  buf_.put("avcC");
  buf_.put(record.data(), record.size());
  take_buffer();
}

void atom_esds::build() {
  std::uint8_t asc[2];
  const bool have = adts_to_asc(track_->config_bytes, asc) == 2;
  buf_.clear();
  buf_.put32(0);
  buf_.put("esds");
  buf_.put32(0);
  buf_.put8(0x03);
  // 27 is 3 bytes of id and flags, 5 + 13 for the decoder descriptor and 5 + 1 for the last one,
  // where each 5 is a tag and four length bytes. The AudioSpecificConfig adds 5 + 2 = 7 here and
  // to the inner length, which gives 34 and 20.
  put_descr_len(buf_, have ? 34 : 27);
  buf_.put16(track_->track_id & 0xFFFF);
  buf_.put8(0);
  buf_.put8(0x04);
  put_descr_len(buf_, have ? 20 : 13);
  buf_.put8(0x40);
  buf_.put8(0x15);
  buf_.put24(0);
  buf_.put32(0);
  buf_.put32(0);
  if (have) {
    buf_.put8(0x05);
    put_descr_len(buf_, 2);
    buf_.put(asc, 2);
  }
  buf_.put8(0x06);
  put_descr_len(buf_, 1);
  buf_.put8(0x02);
  take_buffer();
}

int atom_esds::parse(std::uint64_t size, atom_trak* track) {
  std::vector<std::uint8_t> payload;
  if (read_payload(size, payload) != 0) return -1;
  return parse_payload(payload, track);
}

int atom_esds::parse_payload(std::span<const std::uint8_t> in, atom_trak* track) {
  box_reader r(in);
  r.skip(4);
  std::uint8_t tag = r.u8();
  read_descr_len(r);
  r.skip(2);
  if (tag == 0x03) {
    const std::uint8_t flags = r.u8();
    // Each flag announces an optional field that has to be skipped to reach the 0x04 descriptor;
    // the one for 0x40 has its length in front.
    if (flags & 0x80) r.skip(2);
    if (flags & 0x40) r.skip(r.u8());
    if (flags & 0x20) r.skip(2);
  }
  tag = r.u8();
  read_descr_len(r);
  if (!r.ok()) return -1;
  if (tag == 0x04) return parse_decoder_config(r, track);
  return 0;
}

void atom_dfLa::build() {
  buf_.clear();
  buf_.put32(0);
  buf_.put("dfLa");
  buf_.put32(0);
  // mp4_writer::finish() sets the metadata before the tree is built; while it is empty the box
  // ends after version and flags.
  buf_.put(metadata.data(), metadata.size());
  take_buffer();
}

}  // namespace kavro
