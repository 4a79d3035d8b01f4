// CQXAVIRecordFile: frames of a download as AVI chunks, read back with their heads.
#include "record/avi_record_file.h"

#include <climits>
#include <cstring>
#include <new>

#include "runtime/runtime.h"

namespace kavro {

namespace {

constexpr std::uint32_t kVideoBitCount = 12;
constexpr std::uint16_t kBlockHeadSize = 4;

bool is_frame_magic(const std::uint8_t* p) { return std::memcmp(p, kFrameMagic, 4) == 0; }

bool is_g711(std::uint8_t codec) { return codec == kAudioCodecAlaw || codec == kAudioCodecUlaw; }

}  // namespace

// The return values are registered WAVE format tags, apart from 0. The order of the tests decides
// the result: codecs 8 to 10 give 0 only when no earlier test claimed them, and a codec that
// nothing recognises is written as A-law, 6.
std::uint16_t avi_wave_format_tag(std::uint8_t codec) {
  if (codec == kAudioCodecPcm16) return 1;
  if (codec == kAudioCodecAlaw) return 6;
  if (codec == kAudioCodecUlaw) return 7;
  if (is_ima_adpcm_codec(codec)) return 17;
  if (g726_kbits(codec) != 0) return 100;
  if (codec >= 8 && codec <= 10) return 0;
  return 6;
}

// G.711 takes half of the head's sample width, so 16 gives 8; the fallback takes a quarter, so 16
// gives 4. For G.726, 16 kbit/s gives 2 and 40 kbit/s gives 5.
std::uint16_t avi_audio_bits(std::uint8_t codec, std::uint8_t bits) {
  if (is_g711(codec)) return static_cast<std::uint16_t>(bits / 2);
  if (codec == kAudioCodecPcm16) return 16;
  // G.726 stores its code size: 2 to 5 bits per sample.
  if (const std::uint32_t kbits = g726_kbits(codec); kbits != 0) return static_cast<std::uint16_t>(kbits / 8);
  return static_cast<std::uint16_t>(bits / 4);
}

CQXAVIRecordFile::CQXAVIRecordFile() { wait_for_key_frame_ = 1; }

CQXAVIRecordFile::~CQXAVIRecordFile() { Close(); }

// A file of another writer still opens with kRecordOk, but with avi_ null and foreign_ set;
// ReadFrame, Seek and GetTimeRange then fail on it. An object that is already open, foreign or
// not, must be closed first.
int CQXAVIRecordFile::Open(const char* path, bool read_mode, const char*, bool, const BackInfo*, bool) {
  if (path == nullptr) return kRecordFail;
  if (avi_ || foreign_) {
    log_print(log_warn, mod_download, "avi: \"%s\" not opened: the record file is already open\n", path);
    return kRecordFail;
  }
  if (read_mode) {
    avi_ = avi_open_read(path);
    if (!avi_) return kRecordFail;
    // A file of another writer has no frame heads after its chunks: its first
    // frame tells.
    std::unique_ptr<std::uint8_t[]> probe(new (std::nothrow) std::uint8_t[kConversionBufferSize]);
    if (!probe) {
      avi_.reset();
      return kRecordFail;
    }
    // Only a missing frame head marks the file as foreign. An end of data or a chunk too large for
    // the probe buffer still counts as a normal open.
    const int rc = avi_read_frame(*avi_, probe.get(), kConversionBufferSize);
    if (rc == kAviNoFrameHead) {
      log_print(log_info, mod_download, "avi: \"%s\" has no frame heads: frames are not read\n", path);
      avi_.reset();
      foreign_ = 1;
    } else {
      // Back to the state of a fresh open: at the first chunk, a lead-in frame
      // still to be flagged.
      avi_->discontinuity_pending = avi_->no_lead_in ? 0 : 1;
      avi_->jump_index = 0;
      avi_->video_read_pos = 0;
      // The probe has consumed a chunk, so without this seek the first ReadFrame would start at
      // the second one.
      if (!avi_->fd.seek(avi_->movi_pos, SEEK_SET)) {
        avi_.reset();
        return kRecordFail;
      }
    }
  } else {
    avi_ = avi_open_write(path);
    if (!avi_) return kRecordFail;
  }
  wait_for_key_frame_ = 1;
  begin_time_ = 0;
  end_time_ = 0;
  read_mode_ = read_mode ? 1 : 0;
  return kRecordOk;
}

int CQXAVIRecordFile::Close() {
  // The move leaves avi_ null whatever the result, so the object can be opened again even after a
  // failed close.
  const int rc = avi_close(std::move(avi_));
  conversion_buffer_.reset();
  stream_.close();
  ResetDayCheck();
  has_back_info_ = 0;
  foreign_ = 0;
  return rc == 0 ? kRecordOk : kRecordFail;
}

// On entry *length is the buffer's capacity. It comes back as head plus data on success, as the
// size needed when the chunk is too large, and as 0 at the end of data, on a read error or for a
// chunk without a head. Invalid arguments leave it untouched.
int CQXAVIRecordFile::ReadFrame(std::uint8_t* buffer, int* length) {
  if (length == nullptr) return kRecordFail;
  if (foreign_) {
    *length = 0;
    return kRecordFail;
  }
  if (!avi_ || !read_mode_ || buffer == nullptr || *length < 0) return kRecordFail;
  std::size_t needed = 0;
  const int rc = avi_read_frame(*avi_, buffer, static_cast<std::size_t>(*length), &needed);
  if (rc == kAviVideoFrame || rc == kAviAudioFrame) {
    *length = static_cast<int>(kFrameHeadSize + frame_data_length_at(buffer));
    return kRecordOk;
  }
  // The chunk stays unread, so the caller can repeat the call with a buffer of the returned size.
  if (rc == kAviVideoTooLarge || rc == kAviAudioTooLarge) {
    *length = needed > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(needed);
    return kRecordFail;
  }
  if (rc == kAviNoFrameHead) log_print(log_warn, mod_download, "avi: a chunk without its frame head was passed over\n");
  *length = 0;
  return kRecordFail;
}

// Until the first 'I' frame arrives, valid frames are dropped with kRecordOk, so success does not
// prove that a frame was stored.
int CQXAVIRecordFile::WriteFrame(std::uint8_t* frame, std::uint32_t* length, const std::uint8_t*) {
  if (!avi_ || read_mode_ || frame == nullptr || length == nullptr) return kRecordFail;
  // The head's length must lie within what the caller handed over.
  if (*length < kFrameHeadSize || !is_frame_magic(frame) ||
      kFrameHeadSize + std::uint64_t{frame_data_length_at(frame)} > *length) {
    log_print(log_warn, mod_download, "avi: frame refused: no frame head or a length beyond the %u bytes given\n",
              *length);
    return kRecordFail;
  }
  const MediaFrameHead head = *read_frame_head(std::span<const std::uint8_t>(frame, kFrameHeadSize));
  if (!head.is_video() && !head.is_audio()) {
    log_print(log_warn, mod_download, "avi: frame of unknown type 0x%02x refused\n", head.FrameType);
    return kRecordFail;
  }
  // WriteAudio divides by the block size and subtracts 4 from it: 0 would divide by zero, and 4
  // would leave no codes.
  if (head.is_audio() && head.BlockSize() <= kBlockHeadSize) {
    // A block is its 4-byte head and at least one byte of codes.
    log_print(log_warn, mod_download, "avi: audio frame with block size %u refused\n", head.BlockSize());
    return kRecordFail;
  }

  // This runs before the wait for an 'I' frame, so even a dropped video frame can supply the
  // reference head. Going from 1920x1080 to 1280x720 and back leaves format_changed_ set.
  if (head.is_video()) {
    if (!first_head_stored_) {
      std::memcpy(first_head_.data(), frame, kFrameHeadSize);
      first_head_stored_ = 1;
    }
    if (!format_changed_) {
      const MediaFrameHead first = *read_frame_head(first_head_);
      if (head.Codec != first.Codec || head.Width() != first.Width() || head.Height() != first.Height())
        format_changed_ = 1;
    }
  }

  const bool cleared_wait = wait_for_key_frame_ != 0;
  if (wait_for_key_frame_) {
    // Audio is held back too, so the recording and begin_time_ start at an 'I' frame.
    if (head.FrameType != kFrameTypeI) return kRecordOk;
    wait_for_key_frame_ = 0;
    begin_time_ = head.TimeUs;
  }
  end_time_ = head.TimeUs;

  if (head.is_audio()) return WriteAudio(frame, head);

  avi_file& f = *avi_;
  const bool key = head.FrameType == kFrameTypeI;
  // The stream header describes one format, taken from the first key frame; later changes do not
  // alter it.
  if (f.video_frames == 0 && key) {
    std::memcpy(f.compressor, is_h265_codec(head.Codec) ? "hvc1" : "H264", 4);
    f.width = head.Width();
    f.height = head.Height();
    f.frame_rate = head.FrameRate();
    f.bit_count = kVideoBitCount;
  }
  // After a change of format each chunk also holds a copy of its head, so a
  // reader that sees only the chunk still learns the new format.
  const std::span<const std::uint8_t> payload(frame + kFrameHeadSize, head.Length);
  if (avi_write_video(f, payload, key, frame, format_changed_ != 0) != 0) {
    if (cleared_wait) wait_for_key_frame_ = 1;  // no P frames without the 'I' they need
    return kRecordFail;
  }
  // The day is checked only on key frames and after the write, so kRecordNewDay means this frame
  // is already stored.
  if (key && CheckDayChange(end_time_) == 1) return kRecordNewDay;
  return kRecordOk;
}

// Splits the frame into one chunk per block, each with its own head. A failure part way leaves the
// earlier blocks in the file.
int CQXAVIRecordFile::WriteAudio(const std::uint8_t* frame, const MediaFrameHead& head) {
  avi_file& f = *avi_;
  const std::uint32_t block = head.BlockSize();
  const std::uint32_t codes = block - kBlockHeadSize;
  // The stream's parameters are fixed once a chunk has been written, because audio_bytes is no
  // longer 0.
  if (f.audio_bytes == 0) {
    f.wave_tag = avi_wave_format_tag(head.Codec);
    f.bits_per_sample = avi_audio_bits(head.Codec, head.Bits());
    // G.711 at 8000 Hz with 16 bits gives 8000 * 8 = 64000 bits per second. Otherwise a block of
    // 164 bytes holds 160 codes, and 160 * 8000 / 40 gives 32000.
    if (is_g711(head.Codec)) {
      f.bit_rate = static_cast<std::uint32_t>(std::uint64_t{head.SampleRate()} * (head.Bits() / 2));
    } else {
      // The device cuts 40 ms blocks, 60 ms ones when a block is 248 bytes.
      f.bit_rate = codes * 8000 / (block == 248 ? 60 : 40);
    }
    f.channels = head.Channels();
    f.sample_rate = head.SampleRate();
    f.block_data_size = codes;
  }
  // Bytes short of a whole block are dropped: 500 bytes in blocks of 164 give 3 chunks and leave
  // 8.
  const std::uint32_t blocks = head.Length / block;
  const std::uint8_t* p = frame + kFrameHeadSize;
  for (std::uint32_t i = 0; i < blocks; ++i, p += block) {
    if (f.audio_bytes == 0) {
      // The first audio chunk brings the audio stream header.
      const std::uint32_t saved = f.pos;
      if (avi_finish_header(f, true, false) != 0) return kRecordFail;
      // Writing the header leaves the file at 2048, so both f.pos and the file position must
      // return to where the chunk goes.
      f.pos = saved;
      if (!f.fd.seek(saved, SEEK_SET)) return kRecordFail;
    }
    std::uint8_t extra[kAviAudioExtra] = {};
    std::memcpy(extra, frame, kFrameHeadSize);
    // The copied head must describe this one block, not the whole frame.
    store_le32(extra + 12, block);
    // The block head goes behind the codes, outside the declared size, so players get only codec
    // data.
    std::memcpy(extra + kFrameHeadSize, p, kBlockHeadSize);
    if (avi_write_audio(f, std::span(p + kBlockHeadSize, codes), extra) != 0) return kRecordFail;
    const auto seconds = static_cast<std::uint32_t>(head.TimeUs / 1'000'000);
    // This must come before audio_bytes grows, or the first chunk's time would be missed.
    if (f.video_frames == 0 && f.audio_bytes == 0) f.first_time = seconds;
    f.last_time = seconds;
    f.audio_bytes += codes;
  }
  return kRecordOk;
}

// Goes to the last seek target strictly before time_us, or to the first video chunk when there is
// none. With no file open or no frame times it succeeds without moving.
int CQXAVIRecordFile::Seek(std::uint64_t time_us) {
  if (foreign_) return kRecordFail;
  if (!avi_) return kRecordOk;
  if (!read_mode_) return kRecordFail;
  avi_file& f = *avi_;
  if (f.frame_times.empty()) return kRecordOk;
  const std::size_t n = f.video_index.size();
  std::size_t found = 0;
  // Index 0 is never tested, since found == 0 is the fallback: with three entries i takes 2, then
  // 1. Both arrays are read with the same i, so they must run in parallel.
  for (std::size_t i = n; i-- > 1;) {
    const avi_video_entry& v = f.video_index[i];
    if (f.frame_times[i] < time_us && v.key && !v.lead_in) {
      found = i;
      break;
    }
  }
  // A jump left over from an earlier seek would otherwise divert the next reads.
  f.jump_index = 0;
  f.discontinuity_pending = 0;
  std::int64_t target;
  if (found == 0) {
    if (!f.no_lead_in) f.discontinuity_pending = 1;
    // data_pos lies after the chunk's fourcc and size, 4 bytes each, so data at 2056 means a chunk
    // at 2048.
    target = std::int64_t{f.video_index[0].data_pos} - 8;
  } else if (f.video_index[found].data_pos == f.video_index[found].key_pos) {
    target = std::int64_t{f.video_index[found].data_pos} - 8;
  } else {
    // A 'V' frame decodes from its 'I' frame: that one first, flagged, then on at the 'V'.
    f.jump_index = static_cast<std::uint32_t>(found);
    f.jump_pos = f.video_index[found].data_pos;
    f.discontinuity_pending = 1;
    target = std::int64_t{f.video_index[found].key_pos} - 8;
  }
  return f.fd.seek(target, SEEK_SET) ? kRecordOk : kRecordFail;
}

int CQXAVIRecordFile::GetTimeRange(std::uint64_t* begin_us, std::uint64_t* end_us) {
  if (begin_us == nullptr || end_us == nullptr) return kRecordFail;
  if (!read_mode_) {
    *begin_us = begin_time_;
    *end_us = end_time_;
    return kRecordOk;
  }
  if (foreign_) return kRecordFail;
  if (!avi_ || avi_->frame_times.empty()) {
    *begin_us = 0;
    *end_us = 0;
    return kRecordOk;
  }
  // The times are in writing order, so the end is the last one written, not the largest. A lead-in
  // frame is left out of the range when another frame follows it.
  const std::vector<std::uint64_t>& t = avi_->frame_times;
  *end_us = t.back();
  *begin_us = !avi_->no_lead_in && t.size() > 1 ? t[1] : t[0];
  return kRecordOk;
}

// This format offers no positions by index: the count is 0 and SeekByIndex refuses every value.
int CQXAVIRecordFile::GetIndexCount() { return 0; }

int CQXAVIRecordFile::SeekByIndex(int) { return kRecordFail; }

}  // namespace kavro
