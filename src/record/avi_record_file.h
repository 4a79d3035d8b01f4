// The record file behind output names ending in "avi": frames as AVI chunks,
// each followed by its head, so that players open the file and we read every
// frame back as it was written. Private to src/record/.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "record/avi_container.h"
#include "record/record.h"

namespace kavro {

// WAVE format tag written for an audio codec id.
std::uint16_t avi_wave_format_tag(std::uint8_t codec);
// Bits per sample written into the audio stream format.
std::uint16_t avi_audio_bits(std::uint8_t codec, std::uint8_t bits);

class CQXAVIRecordFile : public CBaseRecordFile {
 public:
  CQXAVIRecordFile();
  ~CQXAVIRecordFile() override;

  // The password, check flag, BackInfo and brand magic are not used. A file
  // of another writer (no frame heads) opens for reading with 0, and then
  // refuses its frames, seek and time range.
  int Open(const char* path, bool read_mode, const char* password, bool check_password, const BackInfo* back_info,
           bool brand_magic) override;
  int Close() override;
  int ReadFrame(std::uint8_t* buffer, int* length) override;
  // Waits for the first 'I' frame; a video frame becomes one chunk, an audio
  // frame one chunk per coded block. 2: written, and a new UTC day began
  // (counted on 'I' frames only). *length is left as given.
  int WriteFrame(std::uint8_t* frame, std::uint32_t* length, const std::uint8_t* trailer) override;
  // To the last key frame strictly before the time; a 'V' frame is reached
  // through its 'I' frame.
  int Seek(std::uint64_t time_us) override;
  int GetTimeRange(std::uint64_t* begin_us, std::uint64_t* end_us) override;
  int GetIndexCount() override;
  int SeekByIndex(int index) override;

  bool foreign() const { return foreign_ != 0; }

 private:
  int WriteAudio(const std::uint8_t* frame, const MediaFrameHead& head);

  std::uint8_t foreign_ = 0;
  std::unique_ptr<avi_file> avi_;
  std::uint8_t first_head_stored_ = 0;
  std::uint8_t format_changed_ = 0;
  std::array<std::uint8_t, kFrameHeadSize> first_head_{};
};

}  // namespace kavro
