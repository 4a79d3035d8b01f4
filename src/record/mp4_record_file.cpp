// CQXMP4RecordFile: the record-file interface on one MP4 writer and one reader.
#include "record/mp4_record_file.h"

#include <climits>
#include <cstring>

#include "runtime/runtime.h"

namespace kavro {

// Presents MP4 recording and playback through the common record-file interface. Open() picks the
// mode and ends whatever was open; afterwards frames go through WriteFrame() to the writer, or
// come from the reader through ReadFrame() and the seek calls. read_mode_ guards each path, and
// alt_reader_ shuts off reading after certain failed opens. Times and key frames come from the
// reader's fragment list for fragmented files and from the track's index records otherwise.
CQXMP4RecordFile::CQXMP4RecordFile() { wait_for_key_frame_ = 1; }

// The result of Close() is lost here, so a caller that must know whether the file was completed
// has to call Close() itself.
CQXMP4RecordFile::~CQXMP4RecordFile() { Close(); }

int CQXMP4RecordFile::Open(const char* path, bool read_mode, const char*, bool, const BackInfo*, bool) {
  if (path == nullptr) return kRecordFail;
  alt_reader_ = 0;
  // One file at a time: an earlier one of either mode ends here.
  writer_.finish();
  reader_.close_read();
  if (read_mode) {
    const int rc = reader_.open_read(path);
    if (rc != 0) {
      // After these two results alt_reader_ makes the reading calls fail early; other failures
      // leave it at 0.
      if (rc == -1 || rc == -2) {
        reader_.close_read();
        alt_reader_ = 1;
      }
      log_print(log_warn, mod_download, "QX_MP4 \"%s\" not opened for reading: %d\n", path, rc);
      return rc;
    }
    // A file that opens with an 'I' and then a 'V' begins at the 'V': the
    // 'I' only leads into it, is flagged when read and is no seek target.
    if (!reader_.fragmented() && reader_.video_track != nullptr) {
      atom_trak& v = *reader_.video_track;
      // Byte 4 of an index record is the frame type. The count is tested first because record 1
      // need not exist.
      if (v.index_record_count() >= 2 && v.index_record(1)[4] == kFrameTypeV) {
        reader_.discontinuity_done = 0;
        if (!v.key_table.empty()) v.key_table[0].lead_in = 1;
      }
    }
  } else {
    const int rc = writer_.open(path, false);
    if (rc != 0) return rc;
  }
  wait_for_key_frame_ = 1;
  begin_time_ = 0;
  end_time_ = 0;
  read_mode_ = read_mode ? 1 : 0;
  return kRecordOk;
}

// A failed finish is remembered, not returned at once, so buffers, stream and day check are
// released in either case.
int CQXMP4RecordFile::Close() {
  int rc = kRecordOk;
  if (read_mode_) {
    reader_.close_read();
  } else if (writer_.finish() != 0) {
    rc = kRecordFail;
  }
  conversion_buffer_.reset();
  stream_.close();
  ResetDayCheck();
  has_back_info_ = 0;
  alt_reader_ = 0;
  return rc;
}

int CQXMP4RecordFile::ReadFrame(std::uint8_t* buffer, int* length) {
  if (length == nullptr) return kRecordFail;
  // A negative length is refused before the cast below, where -1 would become a capacity of
  // 4294967295.
  if (!read_mode_ || alt_reader_ || buffer == nullptr || *length < 0) return kRecordFail;
  const std::uint32_t capacity = static_cast<std::uint32_t>(*length);
  std::uint32_t got = 0;
  std::uint32_t needed = 0;
  const int rc = reader_.read_sample(buffer, capacity, &got, &needed);
  // A length of 0 on failure means that no size is known to help; a positive one is the size to
  // retry with, capped at INT_MAX.
  if (rc != 0) {
    *length = needed > 0 ? (needed > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(needed)) : 0;
    return kRecordFail;
  }
  *length = static_cast<int>(got);
  return kRecordOk;
}

int CQXMP4RecordFile::WriteFrame(std::uint8_t* frame, std::uint32_t* length, const std::uint8_t*) {
  if (read_mode_ || !writer_.is_open() || frame == nullptr || length == nullptr || *length < kFrameHeadSize)
    return kRecordFail;
  const MediaFrameHead head = *read_frame_head(std::span<const std::uint8_t>(frame, kFrameHeadSize));
  if (wait_for_key_frame_) {
    // Frames ahead of the first 'I' are dropped but reported as written, so the caller need not
    // treat them as errors.
    if (head.FrameType != kFrameTypeI) return kRecordOk;
    wait_for_key_frame_ = 0;
    begin_time_ = head.TimeUs;
  }
  end_time_ = head.TimeUs;
  if (writer_.write_frame(frame, *length) != 0) return kRecordFail;
  return CheckDayChange(end_time_) == 1 ? kRecordNewDay : kRecordOk;
}

int CQXMP4RecordFile::Seek(std::uint64_t time_us) {
  if (!read_mode_ || alt_reader_) return kRecordFail;
  return reader_.seek_time(time_us);
}

int CQXMP4RecordFile::GetTimeRange(std::uint64_t* begin_us, std::uint64_t* end_us) {
  if (begin_us == nullptr || end_us == nullptr || alt_reader_) return kRecordFail;
  if (!read_mode_) {
    *begin_us = begin_time_;
    *end_us = end_time_;
    return kRecordOk;
  }
  if (reader_.fragmented()) {
    const auto& list = reader_.video_fragments();
    if (list.empty()) return kRecordFail;
    *begin_us = list.front().time;
    *end_us = list.back().time;
    return kRecordOk;
  }
  // Bytes 16 to 23 of an index record hold its time. As in Open(), a leading 'I' followed by a 'V'
  // does not count: with times 1000000 and 1040000 the range begins at 1040000.
  const atom_trak* v = reader_.video_track;
  if (v == nullptr || v->index_record_count() == 0) return kRecordFail;
  const std::size_t n = v->index_record_count();
  *begin_us = load_le64(v->index_record(0) + 16);
  if (n >= 2 && v->index_record(1)[4] == kFrameTypeV) *begin_us = load_le64(v->index_record(1) + 16);
  *end_us = load_le64(v->index_record(n - 1) + 16);
  return kRecordOk;
}

int CQXMP4RecordFile::GetIndexCount() {
  if (!read_mode_ || alt_reader_) return 0;
  return static_cast<int>(reader_.sample_count());
}

int CQXMP4RecordFile::SeekByIndex(int index) {
  if (!read_mode_) return kRecordOk;
  if (alt_reader_ || index < 0) return kRecordFail;
  // n counts key frames from 0: in the record types I, P, V, I, index 1 is the 'V'. The match is
  // then reached by its time through seek_time().
  int n = 0;
  if (reader_.fragmented()) {
    for (const fragment_sample& s : reader_.video_fragments()) {
      if (!s.key()) continue;
      if (n++ == index) return reader_.seek_time(s.time);
    }
    return kRecordFail;
  }
  const atom_trak* v = reader_.video_track;
  if (v == nullptr) return kRecordFail;
  for (std::size_t k = 0; k < v->index_record_count(); ++k) {
    const std::uint8_t* rec = v->index_record(k);
    if (rec[4] != kFrameTypeI && rec[4] != kFrameTypeV) continue;
    if (n++ == index) return reader_.seek_time(load_le64(rec + 16));
  }
  return kRecordFail;
}

}  // namespace kavro
