// Record files: the interface every container offers (writing the frames of a
// download, reading them back, seeking by time or index entry), the 512-byte
// BackInfo block a download hands to Open, the result codes and the rule that
// picks a container from the output name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/platform.h"
#include "protocol/protocol.h"

namespace kavro {

// ---------------------------------------------------------------------------
// Result codes of the record-file operations
// ---------------------------------------------------------------------------

inline constexpr int kRecordOk = 0;
inline constexpr int kRecordNewDay = 2;  // WriteFrame only: written, and a new UTC day began
inline constexpr int kRecordFail = -1;   // not open, wrong mode, I/O error, buffer too small, bad data
inline constexpr int kRecordNotFound = -2;
inline constexpr int kRecordAccessDenied = -3;
inline constexpr int kRecordPasswordError = -4;  // password missing or wrong
inline constexpr int kRecordCheckFailed = -7;     // the file's check failed
inline constexpr int kRecordCipherFailed = -8;
inline constexpr int kRecordFrameCheckFailed = -9;

// ---------------------------------------------------------------------------
// BackInfo: tag "BackInfo", u32 512, then 500 bytes of the caller's
// ---------------------------------------------------------------------------

inline constexpr std::size_t kBackInfoSize = 512;
inline constexpr std::size_t kBackInfoDataOffset = 12;
inline constexpr std::size_t kBackInfoBeginTimeOffset = 112;  // written when a private file is finalised
inline constexpr std::size_t kBackInfoEndTimeOffset = 120;
inline constexpr char kBackInfoTag[8] = {'B', 'a', 'c', 'k', 'I', 'n', 'f', 'o'};
using BackInfo = std::array<std::uint8_t, kBackInfoSize>;

// A 40-byte head and 2 MiB of payload: the largest frame a writing caller
// rewrites before handing it on.
inline constexpr std::size_t kConversionBufferSize = kFrameHeadSize + 0x200000;

// Frame records are padded to this size in the base format and the private container.
inline constexpr std::size_t kRecordAlign = 8;

// ---------------------------------------------------------------------------
// The record-file interface
// ---------------------------------------------------------------------------

// One object is used by one thread at a time; it holds no lock. Built closed,
// opened once for reading or for writing, closed by Close or the destructor.
class CBaseRecordFile {
 public:
  CBaseRecordFile(const CBaseRecordFile&) = delete;
  CBaseRecordFile& operator=(const CBaseRecordFile&) = delete;

  // Slot 0: closes the file, frees the conversion buffer.
  virtual ~CBaseRecordFile();
  // Slot 1: path is UTF-8. password (may be null) and check_password matter to
  // the private container only; back_info (may be null) is stored by the
  // private container; brand_magic selects its alternative file magic.
  virtual int Open(const char* path, bool read_mode, const char* password, bool check_password,
                   const BackInfo* back_info, bool brand_magic);
  // Slot 2: finalises a written file (the containers), closes it.
  virtual int Close();
  // Slot 3: *length holds the buffer's size on entry and the frame's length on
  // success. A frame that does not fit gives -1 with *length set to the size
  // it needs; the file stays at that frame, so a retry with a larger buffer
  // reads it.
  virtual int ReadFrame(std::uint8_t* buffer, int* length);
  // Slot 4: frame is a head and its payload; *length holds 40 + Length on
  // entry (more is allowed, never less) and the bytes written on return. The
  // private container changes the frame in place when it enciphers it.
  // trailer (may be null) is a block whose second u32 is its own length.
  virtual int WriteFrame(std::uint8_t* frame, std::uint32_t* length, const std::uint8_t* trailer);
  // Slots 5 to 8: -1 unless a container offers them.
  virtual int Seek(std::uint64_t time_us);
  virtual int GetTimeRange(std::uint64_t* begin_us, std::uint64_t* end_us);
  virtual int GetIndexCount();
  virtual int SeekByIndex(int index);

  // 1 when a new UTC day began since the last evaluation; evaluates on every
  // fifth call only.
  int CheckDayChange(std::uint64_t time_us);

  // The conversion buffer (kConversionBufferSize bytes), allocated on first use.
  std::uint8_t* ConversionBuffer();

  bool is_open() const { return stream_.is_open(); }
  bool read_mode() const { return read_mode_ != 0; }
  std::uint64_t begin_time() const { return begin_time_; }
  std::uint64_t end_time() const { return end_time_; }
  bool has_back_info() const { return has_back_info_ != 0; }
  const BackInfo& back_info() const { return back_info_; }

 protected:
  CBaseRecordFile();
  // Opens the stream by UTF-8 path unless one is open: 0, -1, -2 missing, -3 denied.
  int OpenStream(const char* path, bool read_mode);
  // Takes the caller's block (or an empty one) and stamps tag and size.
  void TakeBackInfo(const BackInfo* back_info);
  void ResetDayCheck();

  platform::file stream_;
  std::uint8_t read_mode_ = 0;
  std::uint8_t wait_for_key_frame_ = 1;
  std::uint64_t begin_time_ = 0;
  std::uint64_t end_time_ = 0;
  std::uint32_t day_check_counter_ = 0;
  std::uint32_t last_hour_ = 0;
  std::uint32_t last_day_of_year_ = 0;
  std::uint8_t day_check_started_ = 0;
  std::uint8_t has_back_info_ = 0;
  BackInfo back_info_{};
  std::unique_ptr<std::uint8_t[]> conversion_buffer_;
};

// ---------------------------------------------------------------------------
// Choice of container by the output name
// ---------------------------------------------------------------------------

enum class record_container { none, avi, mp4, private_file };

// The three characters after the last '.', compared case-sensitively: "avi"
// and "mp4" (so "avix" is AVI too), anything else the private container; a
// name without '.' selects none.
record_container container_for_path(std::string_view path);

// A closed record file of the container the name selects, or null when it
// selects none (or a container that is not built into this library).
std::unique_ptr<CBaseRecordFile> CreateRecordFile(std::string_view path);

}  // namespace kavro
