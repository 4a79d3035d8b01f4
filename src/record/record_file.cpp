// The base record file: the plain frame format (heads and payloads padded to 8
// bytes), the BackInfo block and the day-change check the containers share.
#include <climits>
#include <cstring>

#include "record/record.h"
#include "runtime/runtime.h"

namespace kavro {

namespace {

constexpr std::uint8_t kZeros[kRecordAlign] = {};

std::uint64_t round_up8(std::uint64_t n) { return (n + (kRecordAlign - 1)) & ~std::uint64_t{kRecordAlign - 1}; }

bool is_frame_magic(const std::uint8_t* p) {
  return std::memcmp(p, kFrameMagic, 4) == 0 || std::memcmp(p, kFrameMagicEnciphered, 4) == 0;
}

// Hour and day of the year (0-365) of a UTC time in whole seconds, from the
// civil calendar; no time zone is involved.
void utc_hour_and_yday(std::uint64_t seconds, std::uint32_t* hour, std::uint32_t* yday) {
  const std::int64_t days = static_cast<std::int64_t>(seconds / 86400);
  *hour = static_cast<std::uint32_t>((seconds % 86400) / 3600);
  // Days since 0000-03-01, split into 400-year eras.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy_march = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy_march + 2) / 153;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // doy_march counts from March 1; January and February close the previous count.
  std::int64_t yday_v = month >= 3 ? doy_march + 59 + (leap ? 1 : 0) : doy_march - 306;
  *yday = static_cast<std::uint32_t>(yday_v);
}

}  // namespace

CBaseRecordFile::CBaseRecordFile() = default;

CBaseRecordFile::~CBaseRecordFile() {
  stream_.close();
  conversion_buffer_.reset();
}

int CBaseRecordFile::OpenStream(const char* path, bool read_mode) {
  if (stream_.is_open()) return kRecordOk;
  if (path == nullptr) return kRecordFail;
  const int rc = stream_.open(path, read_mode ? platform::file_mode::read : platform::file_mode::write);
  if (rc != 0)
    log_print(log_err, mod_download, "record file: cannot open \"%s\" for %s: %d\n", path,
              read_mode ? "reading" : "writing", rc);
  return rc;
}

void CBaseRecordFile::TakeBackInfo(const BackInfo* back_info) {
  if (back_info != nullptr) {
    back_info_ = *back_info;
    has_back_info_ = 1;
  } else {
    std::memset(back_info_.data() + kBackInfoDataOffset, 0, kBackInfoSize - kBackInfoDataOffset);
    has_back_info_ = 0;
  }
  std::memcpy(back_info_.data(), kBackInfoTag, 8);
  store_le32(back_info_.data() + 8, kBackInfoSize);
}

void CBaseRecordFile::ResetDayCheck() {
  day_check_counter_ = 0;
  last_hour_ = 0;
  last_day_of_year_ = 0;
  day_check_started_ = 0;
}

int CBaseRecordFile::Open(const char* path, bool read_mode, const char*, bool, const BackInfo* back_info, bool) {
  read_mode_ = read_mode ? 1 : 0;
  const int rc = OpenStream(path, read_mode);
  if (rc != 0) return rc;
  if (!read_mode) TakeBackInfo(back_info);
  wait_for_key_frame_ = 1;
  return kRecordOk;
}

int CBaseRecordFile::Close() {
  const int rc = stream_.close();
  conversion_buffer_.reset();
  ResetDayCheck();
  has_back_info_ = 0;
  return rc == 0 ? kRecordOk : kRecordFail;
}

int CBaseRecordFile::ReadFrame(std::uint8_t* buffer, int* length) {
  if (!stream_.is_open() || buffer == nullptr || length == nullptr) return kRecordFail;
  const std::int64_t at = stream_.tell();
  std::uint8_t head[kFrameHeadSize];
  if (at < 0 || stream_.read(head, sizeof head) != static_cast<std::int64_t>(sizeof head)) return kRecordFail;
  if (!is_frame_magic(head)) return kRecordFail;
  const std::uint64_t payload = frame_data_length_at(head);
  const std::uint64_t total = round_up8(kFrameHeadSize + payload);
  if (*length < 0 || total > static_cast<std::uint64_t>(*length)) {
    // Left at the record, so that a retry with the size it needs reads it.
    *length = total > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(total);
    stream_.seek(at, SEEK_SET);
    return kRecordFail;
  }
  std::memcpy(buffer, head, sizeof head);
  const std::int64_t rest = static_cast<std::int64_t>(total - kFrameHeadSize);
  const std::int64_t got = stream_.read(buffer + kFrameHeadSize, static_cast<std::size_t>(rest));
  // Padding alone may be missing at the end of the file; a cut payload is the
  // end of the data, not a frame.
  if (got < 0 || static_cast<std::uint64_t>(got) < payload) {
    stream_.seek(at, SEEK_SET);
    return kRecordFail;
  }
  if (got < rest) std::memset(buffer + kFrameHeadSize + got, 0, static_cast<std::size_t>(rest - got));
  *length = static_cast<int>(total);
  return kRecordOk;
}

int CBaseRecordFile::WriteFrame(std::uint8_t* frame, std::uint32_t* length, const std::uint8_t* trailer) {
  if (!stream_.is_open() || read_mode_ || frame == nullptr || length == nullptr) return kRecordFail;
  std::uint64_t frame_bytes = *length;
  std::uint32_t trailer_len = 0;
  if (trailer != nullptr) {
    trailer_len = load_le32(trailer + 4);
    if (trailer_len < 8 || trailer_len > frame_bytes) return kRecordFail;
    frame_bytes -= trailer_len;
  }
  // The head's length (which counts a trailer) must lie within what the
  // caller handed over, or the record would not match its head.
  if (frame_bytes < kFrameHeadSize || kFrameHeadSize + std::uint64_t{frame_data_length_at(frame)} > *length)
    return kRecordFail;
  if (stream_.write(frame, static_cast<std::size_t>(frame_bytes)) < 0) return kRecordFail;
  if (trailer_len != 0 && stream_.write(trailer, trailer_len) < 0) return kRecordFail;
  const std::uint64_t written = frame_bytes + trailer_len;
  const std::uint32_t pad = static_cast<std::uint32_t>(round_up8(written) - written);
  if (pad != 0 && stream_.write(kZeros, pad) < 0) return kRecordFail;
  *length += pad;
  return kRecordOk;
}

int CBaseRecordFile::Seek(std::uint64_t) { return kRecordFail; }
int CBaseRecordFile::GetTimeRange(std::uint64_t*, std::uint64_t*) { return kRecordFail; }
int CBaseRecordFile::GetIndexCount() { return kRecordFail; }
int CBaseRecordFile::SeekByIndex(int) { return kRecordFail; }

int CBaseRecordFile::CheckDayChange(std::uint64_t time_us) {
  if (++day_check_counter_ < 5) return 0;
  std::uint32_t hour = 0;
  std::uint32_t yday = 0;
  utc_hour_and_yday(time_us / 1000000, &hour, &yday);
  if (!day_check_started_) {
    last_day_of_year_ = yday;
    day_check_started_ = 1;
  }
  const int changed = ((hour == 0 && last_hour_ == 23) || yday != last_day_of_year_) ? 1 : 0;
  last_hour_ = hour;
  last_day_of_year_ = yday;
  day_check_counter_ = 0;
  return changed;
}

std::uint8_t* CBaseRecordFile::ConversionBuffer() {
  if (!conversion_buffer_) conversion_buffer_ = std::make_unique<std::uint8_t[]>(kConversionBufferSize);
  return conversion_buffer_.get();
}

}  // namespace kavro
