// The record file behind output names ending in "mp4": frames written through
// the MP4 writer, read back, sought and counted through the MP4 reader.
// Private to src/record/.
#pragma once

#include <cstdint>

#include "record/mp4/mp4.h"
#include "record/record.h"

namespace kavro {

class CQXMP4RecordFile : public CBaseRecordFile {
 public:
  CQXMP4RecordFile();
  ~CQXMP4RecordFile() override;

  // Only the path and the mode are used. Reading gives the reader's result:
  // -2 for an MP4 of another writer without fragments, -5 for an "IMKH"
  // stream; writing ends any earlier file of this object first.
  int Open(const char* path, bool read_mode, const char* password, bool check_password, const BackInfo* back_info,
           bool brand_magic) override;
  // -1 when the written file could not be completed on disk.
  int Close() override;
  // *length holds the buffer size; a frame that does not fit gives -1 with
  // *length set to the size it needs, and the file stays at that frame.
  int ReadFrame(std::uint8_t* buffer, int* length) override;
  // Waits for the first 'I' frame. 2: written, and a new UTC day began
  // (counted on every frame written).
  int WriteFrame(std::uint8_t* frame, std::uint32_t* length, const std::uint8_t* trailer) override;
  // To the first key frame at or after the time.
  int Seek(std::uint64_t time_us) override;
  int GetTimeRange(std::uint64_t* begin_us, std::uint64_t* end_us) override;
  int GetIndexCount() override;
  int SeekByIndex(int index) override;

  const mp4_file& reader() const { return reader_; }

 private:
  mp4_file reader_;
  mp4_writer writer_;
  // Set by a failed open for reading: the frames of such a file are not offered.
  std::uint8_t alt_reader_ = 0;
};

}  // namespace kavro
