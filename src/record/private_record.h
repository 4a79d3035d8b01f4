// The private record container: a 40-byte file head, a 16-byte extension block
// with the begin and end time, the frame records, and once finalised an index
// of the 'I' and 'V' frames, the BackInfo block and, with a password, an
// enciphered file trailer. Password protection enciphers the leading bytes of
// key frames and the audio payloads with AES-256-CBC and puts a chained 16-bit
// CRC behind every frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "record/record.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace kavro {

inline constexpr std::size_t kPrivateHeadSize = 40;
inline constexpr std::uint32_t kPrivateExtensionSize = 16;
inline constexpr std::uint64_t kPrivateFirstRecord = kPrivateHeadSize + kPrivateExtensionSize;
inline constexpr std::size_t kIndexHeadSize = 16;
inline constexpr std::size_t kIndexEntrySize = 16;
inline constexpr std::size_t kFrameTrailerSize = 11;  // "QXFt", u32 11, u8 version 1, u16 check value
inline constexpr std::size_t kFileTrailerSize = 16;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kDerivedKeySize = 40;  // AES-256 key, then the first half of every IV
inline constexpr int kKeyIterations = 10015;
// The buffer the protected open reads its first frame into.
inline constexpr std::size_t kCheckBufferSize = 0x200028;

// The fixed key and IV texts of the password field in a "LUNVFile" head; only
// their first 16 characters are used (AES-128-OFB).
inline constexpr char kLunvKeyText[] = "7D3A91C4E05B28F6A1D94C7E3B50F82A6C19E4D7B3058AF2C61E9D47A08B35F1";
inline constexpr char kLunvIvText[] = "4F0A8C2E91B7D35C6A1F08E4B29C7D53";

// CRC-32 with the reflected polynomial 0xEDB88320, the given start value and
// no final inversion ("abc" from 0 gives 0xCA6598D0).
std::uint32_t record_crc32(std::uint32_t start, const std::uint8_t* p, std::size_t n);

// Position of the first occurrence of the 4-byte pattern in the range.
std::optional<std::size_t> FindBytes(std::span<const std::uint8_t> range, const std::uint8_t (&pattern)[4]);

// Index of the last time at or before t in times that grow (the first when
// all are later; times must not be empty).
std::size_t find_index_entry(std::span<const std::uint64_t> times, std::uint64_t t);

// AES-256-CBC without padding under a derived key (bytes 0-31 the key, bytes
// 32-39 the first half of the IV); the IV's second half is given per call.
class RecordFrameCipher {
 public:
  RecordFrameCipher(std::span<const std::uint8_t> derived_key, bool encrypt);
  ~RecordFrameCipher();
  RecordFrameCipher(const RecordFrameCipher&) = delete;
  RecordFrameCipher& operator=(const RecordFrameCipher&) = delete;
  // count must be a non-zero multiple of 16 and iv_tail non-zero; out may be in.
  bool Crypt(const std::uint8_t* in, std::size_t count, std::uint8_t* out, std::uint64_t iv_tail);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::array<std::uint8_t, 8> iv_head_{};
};

struct RecordIndexEntry {
  std::uint64_t time_us = 0;
  std::uint64_t offset = 0;      // of the frame's record
  std::uint64_t key_offset = 0;  // of the key frame decoding starts at (its own for an 'I' frame)
  std::uint8_t flag = 0;
};

class CQXPrivateRecordFile final : public CBaseRecordFile {
 public:
  CQXPrivateRecordFile();
  ~CQXPrivateRecordFile() override;

  int Open(const char* path, bool read_mode, const char* password, bool check_password, const BackInfo* back_info,
           bool brand_magic) override;
  int Close() override;
  int ReadFrame(std::uint8_t* buffer, int* length) override;
  int WriteFrame(std::uint8_t* frame, std::uint32_t* length, const std::uint8_t* trailer) override;
  int Seek(std::uint64_t time_us) override;
  int GetTimeRange(std::uint64_t* begin_us, std::uint64_t* end_us) override;
  int GetIndexCount() override;
  int SeekByIndex(int index) override;

  const std::vector<RecordIndexEntry>& index() const { return index_; }

 private:
  enum class derive_for { writing, reading };

  void ResetState();
  int OpenForWriting(const char* path, const char* password, const BackInfo* back_info);
  int OpenForReading(const char* path, const char* password, bool check_password);
  int ReadFileHead(bool check_password);
  int ScanFrames(std::uint64_t from);
  int ReadIndex();
  int LinkIndex();
  int Finish();
  int CheckPasswordOnFrames(bool trailer_verified);
  bool DeriveKey(derive_for use);
  int VerifyTrailer();
  int ProtectFrame(std::uint8_t* frame, std::uint32_t* length);
  int UnprotectRecord(std::uint8_t* record);
  int ReadRecord(std::uint8_t* buffer, std::uint64_t capacity, std::uint64_t* record_length);
  int ReadOneFrame(std::uint8_t* buffer, int* length);
  int CatchUpToTarget(std::uint8_t* buffer, int* length);
  int SeekToEntry(std::size_t entry);
  void TakeIndexTimes();
  bool ReadAt(std::uint64_t offset, void* out, std::size_t n);
  bool CrcFileRange(std::uint64_t offset, std::uint64_t n, std::uint32_t* crc);
  std::uint16_t FrameCheckValue(std::uint8_t type, const std::uint8_t* payload, std::size_t n);

  std::array<std::uint8_t, kPrivateHeadSize> head_{};
  std::uint64_t first_record_ = kPrivateFirstRecord;
  std::uint64_t file_size_ = 0;
  std::uint64_t index_offset_ = 0;
  std::vector<RecordIndexEntry> index_;
  std::vector<std::uint64_t> index_times_;  // the entries' times side by side, for the search
  std::uint64_t next_offset_ = kPrivateFirstRecord;  // writing: where the next record goes
  std::uint64_t pos_ = 0;                             // reading: where the next record is read
  std::uint64_t seek_target_ = 0;
  std::uint64_t last_key_offset_ = 0;
  std::uint8_t discontinuity_pending_ = 1;
  std::uint8_t lead_in_ = 1;
  std::uint8_t catching_up_ = 0;
  std::uint8_t writing_ = 0;
  std::uint8_t has_password_text_ = 0;
  std::string password_;
  std::array<std::uint8_t, kSaltSize> salt_{};
  std::vector<std::uint8_t> key_;
  std::uint8_t last_type_ = '0';
  std::uint16_t chain_ = 0;
  std::array<std::uint8_t, kFrameTrailerSize> trailer_{};
  std::unique_ptr<RecordFrameCipher> cipher_;
  std::vector<std::uint8_t> scratch_;  // records read for a check, not for the caller
};

}  // namespace kavro
