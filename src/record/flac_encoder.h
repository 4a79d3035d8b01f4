// FLAC encoding of decoded device audio for the MP4 container: every encoded
// frame comes out as a whole media frame (40-byte head, Codec 200, bytes,
// filler to a multiple of 8) in a queue, and the STREAMINFO block is kept for
// the "dfLa" box.
#pragma once

#include <FLAC++/encoder.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

// A growable byte queue: appends move the unread bytes to the front when that
// makes room, else the storage grows.
class ByteFifo {
 public:
  explicit ByteFifo(std::size_t capacity = 0) : storage_(capacity, 0) {}
  void Append(const void* data, std::size_t n);
  void Consume(std::size_t n);
  void Clear() { read_ = write_ = 0; }
  const std::uint8_t* Data() const { return storage_.data() + read_; }
  std::size_t Size() const { return write_ - read_; }
  bool Empty() const { return read_ == write_; }
  std::size_t Capacity() const { return storage_.size(); }

 private:
  std::vector<std::uint8_t> storage_;
  std::size_t read_ = 0;
  std::size_t write_ = 0;
};

class flac_encoder : public FLAC::Encoder::Stream {
 public:
  static constexpr std::uint8_t kCodecFlac = 200;

  flac_encoder();
  ~flac_encoder() override;

  // Sets the stream up and initialises it; true when the encoder is ready.
  bool configure(std::uint32_t sample_rate, std::uint32_t channels, std::uint32_t bits);
  bool ready() const { return ready_ != 0; }
  std::uint32_t block_size() const { return block_size_; }
  // Interleaved 16-bit samples (all channels); encodes every whole block.
  // False when the encoder refused them.
  bool feed(const std::int16_t* pcm, std::size_t samples);
  // Encodes what is left as a last frame. True when the encoder ended cleanly.
  bool finish() override;
  // Back to the state of a new encoder: finished, queues and metadata empty.
  void reset();

  // Encoded frames, each a 40-byte head (TimeUs and Value 0), the bytes and
  // filler up to a multiple of 8.
  ByteFifo& frames() { return output_; }
  // STREAMINFO with its last-block flag set, once initialised.
  const std::vector<std::uint8_t>& metadata() const { return metadata_; }
  void clear_metadata() { metadata_.clear(); }

 protected:
  FLAC__StreamEncoderWriteStatus write_callback(const FLAC__byte buffer[], size_t bytes, uint32_t samples,
                                                uint32_t current_frame) override;
  FLAC__StreamEncoderSeekStatus seek_callback(FLAC__uint64 absolute_byte_offset) override;
  FLAC__StreamEncoderReadStatus read_callback(FLAC__byte buffer[], size_t* bytes) override;
  void metadata_callback(const FLAC__StreamMetadata* metadata) override;

 private:
  std::uint8_t ready_ = 0;
  std::uint32_t block_size_ = 512;
  std::uint32_t channels_ = 1;
  ByteFifo output_{2048};
  ByteFifo pcm_{2048};
  std::vector<std::uint8_t> metadata_;
  std::vector<FLAC__int32> samples_;
};

}  // namespace qx
