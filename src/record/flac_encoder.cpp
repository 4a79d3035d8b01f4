// FLAC frames for the MP4 writer's audio path on libFLAC++.
#include "record/flac_encoder.h"

#include <cstring>

#include "protocol/protocol.h"

namespace qx {

// Turns interleaved 16-bit PCM into FLAC frames through two byte queues. feed puts PCM into pcm_,
// widens whole sample frames into samples_ and hands them to libFLAC, which calls write_callback
// as output appears; that callback wraps each frame and queues it in output_. configure has to
// succeed before feed accepts anything. Finishing pushes the last partial block through the same
// callback, so output_ still has to be drained afterwards.
void ByteFifo::Append(const void* data, std::size_t n) {
  if (data == nullptr || n == 0) return;
  if (storage_.size() - write_ < n) {
    if (read_ > 0 && storage_.size() - write_ + read_ >= n) {
      // Example: storage 2048, read_ 1000, write_ 2000, n 500. The tail has 48 bytes, but 1048
      // with the consumed front, so the unread 1000 bytes move down.
      std::memmove(storage_.data(), storage_.data() + read_, write_ - read_);
      write_ -= read_;
      read_ = 0;
    } else {
      // Growing can reallocate, so a pointer from Data() must not be kept across an Append.
      storage_.resize(write_ + n);
    }
  }
  std::memcpy(storage_.data() + write_, data, n);
  write_ += n;
}

void ByteFifo::Consume(std::size_t n) {
  read_ += n < Size() ? n : Size();
  if (read_ == write_) read_ = write_ = 0;
}

flac_encoder::flac_encoder() = default;

flac_encoder::~flac_encoder() {
  // Must happen here: finishing can still call write_callback, which needs this class and its
  // queues alive.
  if (is_valid() && get_state() == FLAC__STREAM_ENCODER_OK) FLAC::Encoder::Stream::finish();
}

bool flac_encoder::configure(std::uint32_t sample_rate, std::uint32_t channels, std::uint32_t bits) {
  set_channels(channels);
  set_bits_per_sample(bits);
  set_sample_rate(sample_rate);
  // libFLAC decodes its own output and compares; a mismatch makes process_interleaved fail.
  set_verify(true);
  set_total_samples_estimate(0);
  set_compression_level(0);
  const FLAC__StreamEncoderInitStatus st = init();
  if ((st == FLAC__STREAM_ENCODER_INIT_STATUS_OK || st == FLAC__STREAM_ENCODER_INIT_STATUS_ALREADY_INITIALIZED) &&
      is_valid() && get_state() == FLAC__STREAM_ENCODER_OK) {
    // The compression level sets the block size, so it is read after init().
    block_size_ = get_blocksize();
    channels_ = channels;
    samples_.assign(static_cast<std::size_t>(block_size_) * channels_, 0);
    ready_ = 1;
  }
  return ready_ != 0;
}

bool flac_encoder::feed(const std::int16_t* pcm, std::size_t samples) {
  if (!ready_) return false;
  pcm_.Append(pcm, samples * sizeof(std::int16_t));
  // Whole sample frames only: a piece never splits the channels of one instant.
  const std::size_t frame_bytes = sizeof(std::int16_t) * channels_;
  const std::size_t piece_max = samples_.size() * sizeof(std::int16_t);
  bool ok = true;
  while (pcm_.Size() >= frame_bytes) {
    std::size_t piece = pcm_.Size() < piece_max ? pcm_.Size() : piece_max;
    // Example in stereo: 10 queued bytes give a piece of 8, two sample frames; 2 bytes wait for
    // the next feed.
    piece -= piece % frame_bytes;
    const std::uint8_t* p = pcm_.Data();
    const std::size_t n = piece / sizeof(std::int16_t);
    for (std::size_t i = 0; i < n; ++i) samples_[i] = static_cast<std::int16_t>(kavro::load_le16(p + 2 * i));
    pcm_.Consume(piece);
    if (!process_interleaved(samples_.data(), static_cast<uint32_t>(n / channels_))) {
      ok = false;
      // The rest is dropped, so the next feed starts on a sample frame boundary.
      pcm_.Clear();
      break;
    }
  }
  return ok;
}

bool flac_encoder::finish() {
  if (!ready_) return false;
  ready_ = 0;
  // Qualified, since a plain finish() would call this override again.
  return FLAC::Encoder::Stream::finish();
}

void flac_encoder::reset() {
  if (ready_ || get_state() == FLAC__STREAM_ENCODER_OK) FLAC::Encoder::Stream::finish();
  ready_ = 0;
  block_size_ = 512;
  channels_ = 1;
  // Cleared after the stream ends, because ending it can queue one more frame.
  output_.Clear();
  pcm_.Clear();
  metadata_.clear();
  samples_.clear();
}

FLAC__StreamEncoderWriteStatus flac_encoder::write_callback(const FLAC__byte buffer[], size_t bytes,
                                                            uint32_t samples, uint32_t current_frame) {
  // libFLAC passes zero samples for metadata.
  if (samples != 0) {
    std::uint8_t head[kavro::kFrameHeadSize] = {};
    std::memcpy(head, "QXFm", 4);
    head[4] = 'A';
    head[5] = kCodecFlac;
    kavro::store_le32(head + 8, current_frame);
    kavro::store_le32(head + 12, static_cast<std::uint32_t>(bytes));
    kavro::store_le32(head + 32, get_sample_rate());
    head[36] = static_cast<std::uint8_t>(get_channels());
    head[37] = static_cast<std::uint8_t>(get_bits_per_sample());
    kavro::store_le16(head + 38, static_cast<std::uint16_t>(bytes));
    output_.Append(head, sizeof head);
    output_.Append(buffer, bytes);
    static constexpr std::uint8_t kFiller[8] = {};
    const std::size_t total = kavro::kFrameHeadSize + bytes;
    // Example: 1001 bytes and the head make 1041, so 7 filler bytes follow.
    if (total % 8) output_.Append(kFiller, 8 - total % 8);
  } else if (bytes == 38) {
    // STREAMINFO (4-byte block head and 34 bytes): the only metadata the
    // "dfLa" box carries, so it becomes the last block.
    metadata_.assign(buffer, buffer + bytes);
    metadata_[0] |= 0x80;
  }
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus flac_encoder::seek_callback(FLAC__uint64) {
  // The frames leave as they are made; the stream head is never rewritten.
  return FLAC__STREAM_ENCODER_SEEK_STATUS_UNSUPPORTED;
}

FLAC__StreamEncoderReadStatus flac_encoder::read_callback(FLAC__byte[], size_t*) {
  return FLAC__STREAM_ENCODER_READ_STATUS_CONTINUE;
}

void flac_encoder::metadata_callback(const FLAC__StreamMetadata*) {}

}  // namespace qx
