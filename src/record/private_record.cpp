// The private record container: writing with its index and optional password
// protection, reading back through the index or by scanning the records.
#include "record/private_record.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "runtime/runtime.h"

namespace kavro {

namespace {

// Writes and reads a container of frame records: a file head, an extension block with the time
// range, the records padded to 8 bytes, then an index, an optional BackInfo block and, with a
// password, an enciphered trailer. Writing appends records and collects index entries in memory;
// Close() runs Finish(), which adds the rest and marks the file "Full" near the end. Reading takes
// the index if it proves usable and scans the records if not. The check values of 'P' and 'V'
// frames form a chain restarted at an 'I', so protected files must be read in order from a key
// frame.
constexpr char kMagicWritten[8] = {'A', 'L', 'Q', 'X', 'F', 'i', 'l', 'e'};
constexpr char kMagicBrand[8] = {'L', 'U', 'N', 'V', 'F', 'i', 'l', 'e'};
constexpr char kStateData[4] = {'D', 'a', 't', 'a'};
constexpr char kStateFull[4] = {'F', 'u', 'l', 'l'};
constexpr char kIndexTag[8] = {'L', 'i', 's', 't', 'I', 'd', 'x', '\0'};
constexpr char kTrailerTag1[8] = {'C', 'r', 'y', 'p', 't', 'o', '1', '\0'};
constexpr char kTrailerTag2[8] = {'C', 'r', 'y', 'p', 't', 'o', '2', '\0'};
constexpr std::uint8_t kFrameTrailerTag[4] = {'Q', 'X', 'F', 't'};
constexpr std::size_t kTrailerSearchSpan = 100;  // the frame trailer is looked for in the payload's last bytes
constexpr std::uint8_t kZeros[kPrivateExtensionSize] = {};
constexpr int kFurtherPasswordChecks = 3;

// 41 becomes 48 and 48 stays 48. Writer, scan and reader step over records with this same
// rounding; a change in one place would lose the next record.
std::uint64_t round_up8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }

bool is_frame_magic(const std::uint8_t* p) {
  return std::memcmp(p, kFrameMagic, 4) == 0 || std::memcmp(p, kFrameMagicEnciphered, 4) == 0;
}
bool is_enciphered(const std::uint8_t* p) { return std::memcmp(p, kFrameMagicEnciphered, 4) == 0; }

// Slicing-by-16 tables of the reflected polynomial: every payload byte of a
// protected file goes through the check, so it runs at memory speed.
struct crc_tables {
  // t[s][i] is the effect on the check value of byte i followed by s zero bytes, so 16 lookups
  // combined by XOR replace 16 steps of one byte.
  std::uint32_t t[16][256];
  constexpr crc_tables() : t{} {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[0][i] = c;
    }
    // Row s is made from row s - 1 and lookups anywhere in row 0, so row 0 has to be complete
    // before this loop starts.
    for (std::uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 16; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFFu];
  }
};
constexpr crc_tables kCrc{};

// Which payload bytes a key or audio frame has enciphered: [offset, offset + count).
struct cipher_range {
  std::size_t offset = 0;
  std::size_t count = 0;
};
// The count is a multiple of 16, as the cipher works without padding. An 'I' of 256 bytes or more
// has just its first 256 enciphered; otherwise the odd bytes at the front stay clear: 100 bytes
// give offset 4 and count 96. Under 16 bytes the count is 0, which Crypt() refuses. The reader
// must pass the payload length without the trailer, or it gets another range.
cipher_range range_for(std::uint8_t type, std::size_t n) {
  if (type == 'I' && n >= 256) return {0, 256};
  return {n % 16, n - n % 16};
}

}  // namespace

// ---------------------------------------------------------------------------
// Check values, search, cipher
// ---------------------------------------------------------------------------

std::uint32_t record_crc32(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  // The value is neither inverted at the start nor at the end, unlike the common CRC-32. A result
  // can thus be passed in again to continue over the next block, which the file check and the
  // frame chain rely on.
  const auto& t = kCrc.t;
  while (n >= 16) {
    // The running value is folded into the first four bytes alone. The first byte of the block
    // uses row 15 because 15 more bytes follow it, the last uses row 0.
    const std::uint32_t a = crc ^ load_le32(p);
    const std::uint32_t b = load_le32(p + 4);
    const std::uint32_t c = load_le32(p + 8);
    const std::uint32_t d = load_le32(p + 12);
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
          t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
          t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
          t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
    p += 16;
    n -= 16;
  }
  while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

std::optional<std::size_t> FindBytes(std::span<const std::uint8_t> range, const std::uint8_t (&pattern)[4]) {
  // Knuth-Morris-Pratt with the failure table of the 4-byte pattern.
  int fail[4] = {0, 0, 0, 0};
  // fail[i] is the length of the longest proper prefix of the pattern that also ends at i. After a
  // mismatch the search resumes from there without stepping back in the input.
  for (int i = 1, k = 0; i < 4; ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = fail[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    fail[i] = k;
  }
  // k is the number of pattern bytes matched so far. Searching Q, Q, X, F, t for "QXFt", the
  // second Q drops k from 1 to 0 and matches again, and the hit at i = 4 returns 1. Returning at k
  // = 4 also keeps pattern[k] inside the array.
  int k = 0;
  for (std::size_t i = 0; i < range.size(); ++i) {
    while (k > 0 && range[i] != pattern[k]) k = fail[k - 1];
    if (range[i] == pattern[k]) ++k;
    if (k == 4) return i + 1 - 4;
  }
  return std::nullopt;
}

// The last entry whose time is at or before t; the first when all are later.
// Frame times grow almost evenly, so the search starts where t would fall by
// interpolation and gallops from there to a bracket it then halves: a few
// steps whatever the file's length, and never more than about 2 log2(n). On
// times out of order it still ends inside the index.
std::size_t find_index_entry(std::span<const std::uint64_t> v, std::uint64_t t) {
  const std::size_t n = v.size();
  // These two tests settle times outside the index and in its first interval. What remains has at
  // least three entries and starts with the bracket noted below, which the later steps keep.
  if (n < 2 || t < v[1]) return 0;
  if (t >= v[n - 1]) return n - 1;
  std::size_t lo = 1, hi = n - 1;  // v[lo] <= t < v[hi]
  std::size_t g = lo;
  if (v[hi] > v[lo]) {
    // The product of a time span and an index span can exceed 64 bits. The cap keeps g below hi.
    // For times 0, 100, 200, 300, 400 and t = 250 this gives 150 * 3 / 300 = 1, so g = 2, which is
    // already the answer; one probe at 300 then closes the bracket.
    const auto scaled = static_cast<unsigned __int128>(t - v[lo]) * (hi - lo) / (v[hi] - v[lo]);
    g = lo + static_cast<std::size_t>(std::min<unsigned __int128>(scaled, hi - lo - 1));
  }
  std::size_t step = 1;
  if (v[g] <= t) {
    std::size_t a = g;
    // The step is compared with the distance left before it is added, so a + step stays below hi
    // and the index expression cannot leave the bracket.
    while (step < hi - a && v[a + step] <= t) {
      a += step;
      step *= 2;
    }
    // If a probe beyond t stopped the gallop, that probe is the new upper end; if the bracket ran
    // out, the old hi still holds.
    hi = step < hi - a ? a + step : hi;
    lo = a;
  } else {
    // The mirror case: v[b] is later than t throughout, and the gallop goes down until a probe at
    // or before t is found or lo is near.
    std::size_t b = g;
    while (step < b - lo && v[b - step] > t) {
      b -= step;
      step *= 2;
    }
    lo = step < b - lo ? b - step : lo;
    hi = b;
  }
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    (v[mid] <= t ? lo : hi) = mid;
  }
  return lo;
}

RecordFrameCipher::RecordFrameCipher(std::span<const std::uint8_t> derived_key, bool encrypt) {
  // The derived key is cut in two: bytes 0 to 31 are the AES-256 key, bytes 32 to 39 the first
  // half of every IV. If anything fails here ctx_ stays null, and Crypt() then returns false, so
  // construction needs no separate result.
  if (derived_key.size() < kDerivedKeySize) return;
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) return;
  if (EVP_CipherInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, derived_key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    return;
  }
  std::memcpy(iv_head_.data(), derived_key.data() + 32, 8);
}

RecordFrameCipher::~RecordFrameCipher() {
  if (ctx_ != nullptr) EVP_CIPHER_CTX_free(ctx_);
}

bool RecordFrameCipher::Crypt(const std::uint8_t* in, std::size_t count, std::uint8_t* out, std::uint64_t iv_tail) {
  // The length must be whole blocks since padding is off, and has to fit the int that the EVP call
  // takes. A zero iv_tail is refused; for frames that is the time stamp, so an 'I' or 'A' frame at
  // time 0 cannot be protected.
  if (ctx_ == nullptr || in == nullptr || out == nullptr || count == 0 || count % 16 != 0 || iv_tail == 0 ||
      count > static_cast<std::size_t>(INT_MAX))
    return false;
  std::uint8_t iv[16];
  std::memcpy(iv, iv_head_.data(), 8);
  store_le64(iv + 8, iv_tail);
  // Null cipher and key and a direction of -1 keep what the constructor set and replace the IV
  // alone. CBC starts afresh with this call, so one frame can be deciphered without those before
  // it.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, -1) != 1) return false;
  int n = 0;
  if (EVP_CipherUpdate(ctx_, out, &n, in, static_cast<int>(count)) != 1 || n != static_cast<int>(count)) return false;
  int last = 0;
  return EVP_CipherFinal_ex(ctx_, out + n, &last) == 1 && last == 0;
}

// ---------------------------------------------------------------------------
// Object
// ---------------------------------------------------------------------------

CQXPrivateRecordFile::CQXPrivateRecordFile() = default;

// An unfinished recording gets its index here at the latest, but a failure can then be seen only
// in the log.
CQXPrivateRecordFile::~CQXPrivateRecordFile() {
  if (writing_) Close();
}

void CQXPrivateRecordFile::ResetState() {
  head_.fill(0);
  first_record_ = kPrivateFirstRecord;
  file_size_ = 0;
  index_offset_ = 0;
  index_.clear();
  index_times_.clear();
  begin_time_ = 0;
  end_time_ = 0;
  wait_for_key_frame_ = 1;
  next_offset_ = kPrivateFirstRecord;
  pos_ = 0;
  seek_target_ = 0;
  last_key_offset_ = 0;
  // The two flags work upside down: 0 means that a discontinuity is still to be marked on the next
  // frame, or that the first key frame is a lead-in; 1 is the resting state.
  discontinuity_pending_ = 1;
  lead_in_ = 1;
  catching_up_ = 0;
  writing_ = 0;
  has_password_text_ = 0;
  password_.clear();
  salt_.fill(0);
  key_.clear();
  last_type_ = '0';
  chain_ = 0;
  trailer_.fill(0);
  cipher_.reset();
}

bool CQXPrivateRecordFile::ReadAt(std::uint64_t offset, void* out, std::size_t n) {
  // Subtracting from file_size_ avoids a sum that could wrap for offsets taken from a damaged
  // file. file_size_ must be set before the first call. On success the stream stands right behind
  // the bytes read, which ReadRecord() uses to go on with the payload.
  if (offset > file_size_ || n > file_size_ - offset) return false;
  if (!stream_.seek(static_cast<std::int64_t>(offset), SEEK_SET)) return false;
  return stream_.read(out, n) == static_cast<std::int64_t>(n);
}

// Continues the value in *crc over a stretch of the file in pieces of 4 KiB, so a long index need
// not be loaded twice. After a failure *crc may cover part of the range and must not be used.
bool CQXPrivateRecordFile::CrcFileRange(std::uint64_t offset, std::uint64_t n, std::uint32_t* crc) {
  if (offset > file_size_ || n > file_size_ - offset) return false;
  if (!stream_.seek(static_cast<std::int64_t>(offset), SEEK_SET)) return false;
  std::uint8_t chunk[4096];
  while (n > 0) {
    const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof chunk));
    if (stream_.read(chunk, part) != static_cast<std::int64_t>(part)) return false;
    *crc = record_crc32(*crc, chunk, part);
    n -= part;
  }
  return true;
}

std::uint16_t CQXPrivateRecordFile::FrameCheckValue(std::uint8_t type, const std::uint8_t* payload, std::size_t n) {
  // The result depends on the frames before, so this must be called once per frame and in file
  // order. An 'I' sets the chain to 0 and does not feed its own value into it; a 'P' or 'V' starts
  // from the 16-bit value of the previous one. For I, P, A, P the second 'P' continues from the
  // first, as 'A' is checked by itself.
  switch (type) {
    case 'I':
      chain_ = 0;
      return static_cast<std::uint16_t>(record_crc32(0, payload, n));
    case 'P':
    case 'V':
      chain_ = static_cast<std::uint16_t>(record_crc32(chain_, payload, n));
      return chain_;
    case 'A':
      return static_cast<std::uint16_t>(record_crc32(0, payload, n));
    default:
      return 0;
  }
}

bool CQXPrivateRecordFile::DeriveKey(derive_for use) {
  // Writing draws a new salt and puts it in the head at byte 24; reading takes it back from there,
  // so the head must already be loaded.
  if (use == derive_for::writing) {
    if (RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) != 1) return false;
    std::memcpy(head_.data() + 24, salt_.data(), kSaltSize);
  } else {
    std::memcpy(salt_.data(), head_.data() + 24, kSaltSize);
  }
  key_.clear();
  // An empty password is no error: the key stays empty and the file is handled as unprotected.
  if (password_.empty()) return true;
  key_.resize(kDerivedKeySize);
  return PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()), salt_.data(),
                           static_cast<int>(salt_.size()), kKeyIterations, EVP_sha256(),
                           static_cast<int>(key_.size()), key_.data()) == 1;
}

// ---------------------------------------------------------------------------
// Interface
// ---------------------------------------------------------------------------

int CQXPrivateRecordFile::Open(const char* path, bool read_mode, const char* password, bool check_password,
                               const BackInfo* back_info, bool brand_magic) {
  // Unlike the MP4 class, an open object is not closed implicitly; the caller has to call Close()
  // first.
  if (is_open() || path == nullptr) return kRecordFail;
  if (brand_magic && !read_mode) {
    // The branded head would carry the enciphered password where the salt
    // goes; no caller writes it, so it is refused rather than guessed at.
    log_print(log_err, mod_download, "record file: \"%s\": writing a branded file is not supported\n", path);
    return kRecordFail;
  }
  read_mode_ = read_mode ? 1 : 0;
  return read_mode ? OpenForReading(path, password, check_password) : OpenForWriting(path, password, back_info);
}

int CQXPrivateRecordFile::OpenForWriting(const char* path, const char* password, const BackInfo* back_info) {
  ResetState();
  const int rc = OpenStream(path, false);
  if (rc != 0) return rc;
  TakeBackInfo(back_info);
  std::memcpy(head_.data(), kMagicWritten, 8);
  store_le32(head_.data() + 8, kPrivateExtensionSize);
  // The state stays "Data" while recording, and a reader that finds it scans the records and does
  // not look for an index.
  std::memcpy(head_.data() + 12, kStateData, 4);
  if (password != nullptr) {
    has_password_text_ = 1;
    password_ = password;
    if (!DeriveKey(derive_for::writing)) {
      log_print(log_err, mod_download, "record file: \"%s\": key derivation failed\n", path);
      // The base Close() is enough on these early failures: writing_ is still 0, and there is
      // nothing to finalise.
      CBaseRecordFile::Close();
      return kRecordCipherFailed;
    }
    if (!password_.empty()) cipher_ = std::make_unique<RecordFrameCipher>(key_, true);
  }
  // The zeros reserve the extension block, into which Finish() writes the begin and end times.
  // Records start right behind it.
  if (stream_.write(head_.data(), head_.size()) < 0 || stream_.write(kZeros, sizeof kZeros) < 0) {
    log_print(log_err, mod_download, "record file: \"%s\": cannot write the file head\n", path);
    CBaseRecordFile::Close();
    return kRecordFail;
  }
  writing_ = 1;
  next_offset_ = kPrivateFirstRecord;
  return kRecordOk;
}

int CQXPrivateRecordFile::Close() {
  int rc = kRecordOk;
  // Finish() needs the stream, so it has to run before the base class closes it. Its failure does
  // not stop the clean-up below.
  if (writing_ && is_open()) {
    if (Finish() != kRecordOk) {
      log_print(log_err, mod_download, "record file: finalising failed; the file stays as written\n");
      rc = kRecordFail;
    }
  }
  writing_ = 0;
  if (CBaseRecordFile::Close() != kRecordOk) rc = kRecordFail;
  cipher_.reset();
  scratch_.clear();
  scratch_.shrink_to_fit();
  return rc;
}

int CQXPrivateRecordFile::WriteFrame(std::uint8_t* frame, std::uint32_t* length, const std::uint8_t*) {
  if (!is_open() || !writing_ || frame == nullptr || length == nullptr) return kRecordFail;
  // Taken before ProtectFrame() raises the length field in the head by the trailer size. The size
  // sums below count the trailer separately and need the original payload length.
  const std::uint32_t payload = frame_data_length_at(frame);
  const bool protect = !password_.empty();
  // The head's length must lie within what the caller handed over; only
  // those bytes are written, so the record always matches its head.
  if (*length < kFrameHeadSize || std::uint64_t{kFrameHeadSize} + payload > *length ||
      std::uint64_t{kFrameHeadSize} + payload + (protect ? kFrameTrailerSize : 0) + 7 > UINT32_MAX) {
    log_print(log_err, mod_download, "record file: frame of %u bytes with a head length of %u refused\n", *length,
              payload);
    return kRecordFail;
  }
  // Protection works in the caller's buffer: head and payload are changed there, while the trailer
  // stays in trailer_ and is written from tail.
  if (protect) {
    const int rc = ProtectFrame(frame, length);
    if (rc != kRecordOk) return rc;
  }
  const std::uint8_t type = frame_type_at(frame);
  last_type_ = type;
  const std::uint64_t time_us = load_le64(frame + 16);
  if (wait_for_key_frame_) {
    if (type != 'I') return kRecordOk;
    wait_for_key_frame_ = 0;
    begin_time_ = time_us;
    // Byte 6 of the first key frame's head is kept in the BackInfo block, which reaches the file
    // if has_back_info_ is set.
    store_le32(back_info_.data() + kBackInfoDataOffset, frame[6]);
  }

  const std::uint64_t body = kFrameHeadSize + std::uint64_t{payload};
  // The padded size on disk, which the caller gets back in *length. An unprotected body of 1001
  // bytes takes 1008; the 7 extra bytes come from the zeroed tail.
  const std::uint64_t written = round_up8(body + (protect ? kFrameTrailerSize : 0));
  std::uint8_t tail[kFrameTrailerSize + 8] = {};
  std::size_t tail_len = static_cast<std::size_t>(written - body);
  if (protect) std::memcpy(tail, trailer_.data(), kFrameTrailerSize);
  if (stream_.write(frame, static_cast<std::size_t>(body)) < 0 ||
      (tail_len != 0 && stream_.write(tail, tail_len) < 0)) {
    // A part of the record may be on disk: put the file back to where the
    // record began, so the next frame and the index stay in step.
    stream_.truncate(static_cast<std::int64_t>(next_offset_));
    stream_.seek(static_cast<std::int64_t>(next_offset_), SEEK_SET);
    log_print(log_err, mod_download, "record file: frame write failed at %llu\n",
              static_cast<unsigned long long>(next_offset_));
    return kRecordFail;
  }
  *length = static_cast<std::uint32_t>(written);

  // Frames other than 'I' and 'V' get no index entry and move neither the end time nor the day
  // check.
  if (type != 'I' && type != 'V') {
    next_offset_ += written;
    return kRecordOk;
  }
  const std::uint64_t offset = next_offset_;
  if (type == 'I') last_key_offset_ = offset;
  // An 'I' points to itself as key frame, a 'V' to the latest 'I'. One exists by now, since
  // nothing is stored before the first 'I'. Finish() stores just time and offset; readers work out
  // the key offsets again.
  index_.push_back({time_us, offset, last_key_offset_, 0});
  end_time_ = time_us;
  const int day = CheckDayChange(time_us);
  next_offset_ += written;
  return day ? kRecordNewDay : kRecordOk;
}

int CQXPrivateRecordFile::ProtectFrame(std::uint8_t* frame, std::uint32_t* length) {
  trailer_.fill(0);
  const std::uint8_t type = frame_type_at(frame);
  const std::uint32_t n = frame_data_length_at(frame);
  std::uint8_t* payload = frame + kFrameHeadSize;
  // The check value is taken over the clear payload, so it has to come before the cipher. The
  // reader computes it after deciphering and thereby tests the key as well.
  const std::uint16_t check = FrameCheckValue(type, payload, n);
  // Other types stay readable in the file but still get the trailer with their check value.
  if (type == 'I' || type == 'A') {
    const cipher_range r = range_for(type, n);
    if (!cipher_ || !cipher_->Crypt(payload + r.offset, r.count, payload + r.offset, load_le64(frame + 16))) {
      log_print(log_err, mod_download, "record file: frame %u ('%c', %u bytes) could not be enciphered\n",
                frame_no_at(frame), type, n);
      return kRecordCipherFailed;
    }
  }
  std::memcpy(trailer_.data(), kFrameTrailerTag, 4);
  store_le32(trailer_.data() + 4, kFrameTrailerSize);
  trailer_[8] = 1;
  store_le16(trailer_.data() + 9, check);
  std::memcpy(frame, kFrameMagicEnciphered, 4);
  // The stored length covers payload and trailer, so a scan can step over the record without
  // knowing about protection.
  store_le32(frame + 12, n + static_cast<std::uint32_t>(kFrameTrailerSize));
  *length += kFrameTrailerSize;
  return kRecordOk;
}

int CQXPrivateRecordFile::Finish() {
  if (!is_open()) return kRecordFail;
  if (next_offset_ == kPrivateFirstRecord) return kRecordOk;  // no frame: the file stays "Data"
  // The index goes where the next record would have started, directly behind the last complete
  // one.
  index_offset_ = next_offset_;
  std::uint8_t times[16];
  store_le64(times, begin_time_);
  store_le64(times + 8, end_time_);
  std::uint8_t offset_field[8];
  store_le64(offset_field, index_offset_);

  std::vector<std::uint8_t> index(kIndexHeadSize + index_.size() * kIndexEntrySize);
  std::memcpy(index.data(), kIndexTag, 8);
  // The index head holds the tag, the length of an extra area (none here), the entry size and the
  // byte count of the entries. ReadIndex() takes its steps from these fields.
  store_le16(index.data() + 8, 0);
  store_le16(index.data() + 10, kIndexEntrySize);
  store_le32(index.data() + 12, static_cast<std::uint32_t>(index_.size() * kIndexEntrySize));
  for (std::size_t i = 0; i < index_.size(); ++i) {
    store_le64(index.data() + kIndexHeadSize + i * kIndexEntrySize, index_[i].time_us);
    store_le64(index.data() + kIndexHeadSize + i * kIndexEntrySize + 8, index_[i].offset);
  }
  if (has_back_info_) {
    store_le64(back_info_.data() + kBackInfoBeginTimeOffset, begin_time_);
    store_le64(back_info_.data() + kBackInfoEndTimeOffset, end_time_);
  }

  auto write_at = [this](std::uint64_t at, const void* p, std::size_t n) {
    return stream_.seek(static_cast<std::int64_t>(at), SEEK_SET) && stream_.write(p, n) >= 0;
  };
  // The index is written last of the three so that the stream stands at its end and BackInfo can
  // follow without another seek.
  if (!write_at(16, offset_field, sizeof offset_field) || !write_at(40, times, sizeof times) ||
      !write_at(index_offset_, index.data(), index.size()))
    return kRecordFail;
  if (has_back_info_ && stream_.write(back_info_.data(), back_info_.size()) < 0) return kRecordFail;
  // "Full" is set after index and BackInfo are written. If an earlier step fails the file still
  // says "Data" and is read by scanning.
  if (!write_at(12, kStateFull, 4)) return kRecordFail;
  if (password_.empty()) return kRecordOk;

  // The file trailer: a CRC over head, extension block, index and BackInfo,
  // enciphered under the password's key.
  std::memcpy(head_.data(), kMagicWritten, 8);
  store_le32(head_.data() + 8, kPrivateExtensionSize);
  std::memcpy(head_.data() + 12, kStateFull, 4);
  store_le64(head_.data() + 16, index_offset_);
  std::memcpy(head_.data() + 24, salt_.data(), kSaltSize);
  std::uint32_t crc = record_crc32(0, head_.data(), head_.size());
  crc = record_crc32(crc, times, sizeof times);
  crc = record_crc32(crc, index.data(), index.size());
  if (has_back_info_) crc = record_crc32(crc, back_info_.data(), back_info_.size());
  std::uint8_t trailer[kFileTrailerSize];
  // The tag tells the reader whether a BackInfo block lies between index and trailer, which it
  // needs to find the index from the file's end.
  std::memcpy(trailer, has_back_info_ ? kTrailerTag2 : kTrailerTag1, 8);
  store_le32(trailer + 8, crc);
  store_le32(trailer + 12, 0);
  if (!cipher_ || !cipher_->Crypt(trailer, sizeof trailer, trailer, load_le64(salt_.data()))) return kRecordCipherFailed;
  // The seek is needed because the last write was the state field near the start of the file.
  if (!stream_.seek(0, SEEK_END) || stream_.write(trailer, sizeof trailer) < 0) return kRecordFail;
  return kRecordOk;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

int CQXPrivateRecordFile::OpenForReading(const char* path, const char* password, bool check_password) {
  ResetState();
  const int rc = OpenStream(path, true);
  if (rc != 0) return rc;
  const std::int64_t size = stream_.size();
  if (size < 0) {
    CBaseRecordFile::Close();
    return kRecordFail;
  }
  // ReadAt() measures requests against this value, so it has to be set before the head is read.
  file_size_ = static_cast<std::uint64_t>(size);
  if (password != nullptr) {
    has_password_text_ = 1;
    password_ = password;
  }

  // A password error ends the attempt at once. Any other head failure may just mean that there is
  // no file head, which is tried below.
  const int head_rc = ReadFileHead(check_password);
  if (head_rc == kRecordPasswordError) {
    CBaseRecordFile::Close();
    return head_rc;
  }
  bool from_index = false;
  bool opened = false;
  if (head_rc == kRecordOk) {
    if (std::memcmp(head_.data() + 12, kStateFull, 4) == 0) {
      // ReadIndex() runs first because LinkIndex() uses its entries and index_offset_. Both must
      // succeed, or the scan builds the index from the records.
      from_index = ReadIndex() == kRecordOk && LinkIndex() == kRecordOk;
      if (!from_index) log_print(log_warn, mod_download, "record file: \"%s\": index unusable, scanning\n", path);
    }
    opened = from_index || ScanFrames(first_record_) == kRecordOk;
  } else {
    // A plain sequence of frame records without a file head.
    std::uint8_t first[kFrameHeadSize];
    if (ReadAt(0, first, sizeof first) && std::memcmp(first, kFrameMagic, 4) == 0) {
      // What was read as a head is frame data here, so it is cleared and records count from offset
      // 0.
      head_.fill(0);
      first_record_ = 0;
      opened = ScanFrames(0) == kRecordOk;
    }
  }
  if (!opened) {
    log_print(log_err, mod_download, "record file: \"%s\": no frames to read\n", path);
    CBaseRecordFile::Close();
    return kRecordFail;
  }

  std::uint8_t first[kFrameHeadSize];
  if (!ReadAt(first_record_, first, sizeof first)) {
    CBaseRecordFile::Close();
    return kRecordFail;
  }
  pos_ = first_record_;
  TakeIndexTimes();
  // The magic of the first record decides whether the file is protected. For a plain file a given
  // password is neither needed nor checked at this point.
  if (!is_enciphered(first)) return kRecordOk;

  if (password_.empty()) {
    log_print(log_err, mod_download, "record file: \"%s\": a password is needed\n", path);
    CBaseRecordFile::Close();
    return kRecordPasswordError;
  }
  if (!DeriveKey(derive_for::reading)) {
    CBaseRecordFile::Close();
    return kRecordCipherFailed;
  }
  cipher_ = std::make_unique<RecordFrameCipher>(key_, false);
  // The file check uses the number of index entries to find its blocks, so it is tried only when
  // the index came from the file.
  bool trailer_ok = from_index && VerifyTrailer() == kRecordOk;
  if (from_index && !trailer_ok) {
    // A wrong password, or a trailer or index that was cut or damaged: the
    // frames themselves decide, from a fresh scan.
    log_print(log_warn, mod_download, "record file: \"%s\": file check failed, checking frames\n", path);
    if (ScanFrames(first_record_) != kRecordOk) {
      CBaseRecordFile::Close();
      return kRecordCheckFailed;
    }
  }
  if (CheckPasswordOnFrames(trailer_ok) != kRecordOk) {
    log_print(log_err, mod_download, "record file: \"%s\": wrong password or damaged file\n", path);
    CBaseRecordFile::Close();
    return kRecordCheckFailed;
  }
  // The password check has read records and moved the position and chain, so both go back to the
  // start before the first ReadFrame().
  chain_ = 0;
  last_type_ = '0';
  pos_ = first_record_;
  TakeIndexTimes();  // the scan may have made a new index
  return kRecordOk;
}

void CQXPrivateRecordFile::TakeIndexTimes() {
  // The search needs the times as one plain array. Seek() fails if its size differs from the
  // index, so it has to be rebuilt whenever index_ changes.
  index_times_.resize(index_.size());
  for (std::size_t i = 0; i < index_.size(); ++i) index_times_[i] = index_[i].time_us;
}

int CQXPrivateRecordFile::ReadFileHead(bool check_password) {
  if (!ReadAt(0, head_.data(), head_.size())) return kRecordFail;
  const bool brand = std::memcmp(head_.data(), kMagicBrand, 8) == 0;
  if (!brand && std::memcmp(head_.data(), kMagicWritten, 8) != 0) return kRecordFail;
  // The branded head holds the password text, enciphered, in the 16 bytes at offset 24. It is
  // compared up to its first zero byte, or over all 16 if there is none.
  if (brand && check_password) {
    if (password_.empty()) return kRecordPasswordError;
    std::uint8_t plain[16] = {};
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const bool ok = ctx != nullptr &&
                    EVP_DecryptInit_ex(ctx, EVP_aes_128_ofb(), nullptr,
                                       reinterpret_cast<const unsigned char*>(kLunvKeyText),
                                       reinterpret_cast<const unsigned char*>(kLunvIvText)) == 1 &&
                    EVP_DecryptUpdate(ctx, plain, &n, head_.data() + 24, 16) == 1 && n == 16;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return kRecordPasswordError;
    const std::size_t len = static_cast<std::size_t>(std::find(plain, plain + 16, 0) - plain);
    if (len != password_.size() || std::memcmp(plain, password_.data(), len) != 0) return kRecordPasswordError;
  }
  const std::uint32_t ext_len = load_le32(head_.data() + 8);
  std::uint8_t ext[kPrivateExtensionSize];
  // Only the first 16 bytes of a longer extension block carry anything.
  if (ext_len < kPrivateExtensionSize || std::uint64_t{kPrivateHeadSize} + ext_len > file_size_ ||
      !ReadAt(kPrivateHeadSize, ext, sizeof ext))
    return kRecordFail;
  begin_time_ = load_le64(ext);
  end_time_ = load_le64(ext + 8);
  // The records begin behind the block's stated length, not behind the 16 bytes used: a length of
  // 32 moves them 16 bytes further.
  first_record_ = kPrivateHeadSize + std::uint64_t{ext_len};
  return kRecordOk;
}

int CQXPrivateRecordFile::ScanFrames(std::uint64_t from) {
  index_.clear();
  discontinuity_pending_ = 1;
  lead_in_ = 1;
  std::uint64_t pos = from;
  std::uint32_t video = 0;
  std::uint64_t last_p_time = 0;
  bool have_key = false;
  std::uint64_t last_key = 0;
  std::uint8_t head[kFrameHeadSize];
  // The walk ends at the first bytes that are not a frame magic, so in a finished file it stops at
  // the index. Stopping is not an error as long as an entry was found.
  while (ReadAt(pos, head, sizeof head) && is_frame_magic(head)) {
    const std::uint64_t length = frame_data_length_at(head);
    // A record cut short is where the data end.
    if (length > file_size_ - pos - kFrameHeadSize) break;
    const std::uint8_t type = frame_type_at(head);
    const std::uint64_t time_us = load_le64(head + 16);
    if (type == 'I' || type == 'P' || type == 'V') {
      // Here video is 1 if just one video frame came before. A non-empty index shows that it was
      // an 'I' or 'V' and not a 'P', so the entry flagged is the frame directly ahead of this 'V'.
      if (type == 'V' && video == 1 && !index_.empty()) {
        index_.back().flag = 1;
        discontinuity_pending_ = 0;
        lead_in_ = 0;
      }
      ++video;
    }
    if (type == 'I') {
      have_key = true;
      last_key = pos;
    } else if (type == 'P') {
      last_p_time = time_us;
    }
    // A 'V' frame with no 'I' before it starts decoding at itself.
    if (type == 'I' || type == 'V') index_.push_back({time_us, pos, have_key ? last_key : pos, 0});
    pos += kFrameHeadSize + round_up8(length);
  }
  last_key_offset_ = last_key;
  if (index_.empty()) return kRecordFail;
  begin_time_ = index_.front().time_us;
  if (index_.size() == 1) {
    // With a single entry the index spans no time, so the last 'P' frame gives the end.
    end_time_ = last_p_time;
  } else {
    // The lead-in frame is not part of the playing time; the 'V' behind it is entry 1.
    if (lead_in_ == 0) begin_time_ = index_[1].time_us;
    end_time_ = index_.back().time_us;
  }
  return kRecordOk;
}

int CQXPrivateRecordFile::ReadIndex() {
  const std::uint64_t at = load_le64(head_.data() + 16);
  std::uint8_t ih[kIndexHeadSize];
  if (at == 0 || at < first_record_ || !ReadAt(at, ih, sizeof ih) || std::memcmp(ih, kIndexTag, 8) != 0)
    return kRecordFail;
  const std::uint32_t extra = load_le16(ih + 8);
  const std::uint32_t entry_size = load_le16(ih + 10);
  const std::uint32_t total = load_le32(ih + 12);
  // Larger entries are allowed: the loop advances by the stored size and reads the fields it
  // knows. The first test keeps the subtraction below from wrapping.
  if (total < extra || entry_size < kIndexEntrySize) return kRecordFail;
  // 1600 bytes with 32-byte entries give 50; a remainder smaller than an entry is ignored.
  const std::uint64_t count = (total - extra) / entry_size;
  const std::uint64_t entries_at = at + kIndexHeadSize + extra;
  if (count == 0 || entries_at > file_size_ || count * entry_size > file_size_ - entries_at) return kRecordFail;

  index_.clear();
  index_.reserve(static_cast<std::size_t>(count));
  std::vector<std::uint8_t> batch(std::max<std::size_t>(entry_size, 64 * 1024 / entry_size * entry_size));
  const std::uint64_t per_batch = batch.size() / entry_size;
  for (std::uint64_t done = 0; done < count;) {
    const std::uint64_t n = std::min(per_batch, count - done);
    if (!ReadAt(entries_at + done * entry_size, batch.data(), static_cast<std::size_t>(n * entry_size)))
      return kRecordFail;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint8_t* e = batch.data() + i * entry_size;
      // Short entries hold time and offset, so the frame serves as its own key frame until
      // LinkIndex() has seen the frame types.
      RecordIndexEntry r{load_le64(e), load_le64(e + 8), load_le64(e + 8), 0};
      if (entry_size == 32) {
        r.key_offset = load_le64(e + 16);
        r.flag = e[24];
      }
      // Every record named must lie between the file head and the index.
      if (r.offset < first_record_ || r.offset > at - kFrameHeadSize || at < kFrameHeadSize ||
          r.key_offset < first_record_ || r.key_offset > r.offset)
        return kRecordFail;
      index_.push_back(r);
    }
    done += n;
  }
  index_offset_ = at;
  // A zero time means that the extension block was not filled in, and the index supplies the range
  // instead.
  if ((begin_time_ == 0 || end_time_ == 0) && index_.size() >= 2) {
    begin_time_ = index_.front().time_us;
    end_time_ = index_.back().time_us;
  }

  back_info_.fill(0);
  has_back_info_ = 0;
  const std::uint64_t back_at = entries_at + count * entry_size;
  std::uint8_t bh[16];
  // BackInfo is optional: without the tag the index alone is a success. A tag with an impossible
  // size fails the whole index.
  if (!ReadAt(back_at, bh, sizeof bh) || std::memcmp(bh, kBackInfoTag, 8) != 0) return kRecordOk;
  const std::uint32_t back_size = load_le32(bh + 8);
  // The lower bound keeps back_size - 16 from wrapping, the upper one keeps the read inside
  // back_info_.
  if (back_size < 16 || back_size > kBackInfoSize) return kRecordFail;
  if (!ReadAt(back_at + 16, back_info_.data() + 16, back_size - 16)) {
    back_info_.fill(0);
    return kRecordOk;
  }
  std::memcpy(back_info_.data(), bh, sizeof bh);
  has_back_info_ = 1;
  return kRecordOk;
}

int CQXPrivateRecordFile::LinkIndex() {
  bool have_key = false;
  std::uint64_t last_key = 0;
  std::uint8_t head[kFrameHeadSize];
  for (auto& e : index_) {
    // The subtraction cannot wrap, because ReadIndex() accepted offsets that leave room for a
    // frame head before the index.
    if (!ReadAt(e.offset, head, sizeof head) || !is_frame_magic(head) ||
        std::uint64_t{frame_data_length_at(head)} > index_offset_ - e.offset - kFrameHeadSize)
      return kRecordFail;
    const std::uint8_t type = frame_type_at(head);
    if (type == 'I') {
      have_key = true;
      last_key = e.offset;
      e.key_offset = e.offset;
    } else if (type == 'V') {
      // This relies on the entries being in file order: the latest 'I' passed in this loop is the
      // one the 'V' depends on.
      e.key_offset = have_key ? last_key : e.offset;
    } else {
      // An entry that leads to another frame type makes the index unusable, and the caller falls
      // back to a scan.
      return kRecordFail;
    }
  }
  last_key_offset_ = last_key;
  // A 'V' frame right behind the first key frame: the reader starts with a
  // discontinuity, and the file's time begins at the 'V' frame.
  const std::uint64_t first = index_.front().offset;
  // From here on a failed read is no error, since the entries are already linked and just the
  // lead-in test is left.
  if (!ReadAt(first, head, sizeof head)) return kRecordOk;
  const std::uint64_t next = first + kFrameHeadSize + round_up8(frame_data_length_at(head));
  if (!ReadAt(next, head, sizeof head)) return kRecordOk;
  if (std::memcmp(head, kFrameMagic, 4) == 0 && frame_type_at(head) == 'V') {
    begin_time_ = load_le64(head + 16);
    discontinuity_pending_ = 0;
    lead_in_ = 0;
    index_.front().flag = 1;
  }
  return kRecordOk;
}

int CQXPrivateRecordFile::VerifyTrailer() {
  if (!cipher_ || file_size_ < kFileTrailerSize) return kRecordFail;
  std::uint8_t trailer[kFileTrailerSize];
  if (!ReadAt(file_size_ - kFileTrailerSize, trailer, sizeof trailer) ||
      !cipher_->Crypt(trailer, sizeof trailer, trailer, load_le64(salt_.data())))
    return kRecordFail;
  // A wrong key turns the tags into noise, so the tag comparison is the first test of the
  // password.
  const bool with_back = std::memcmp(trailer, kTrailerTag2, 8) == 0;
  if (!with_back && std::memcmp(trailer, kTrailerTag1, 8) != 0) return kRecordFail;
  // The check covers a 16-byte extension block, as every writer makes it.
  std::uint8_t ext[kPrivateExtensionSize];
  if (load_le32(head_.data() + 8) != kPrivateExtensionSize || !ReadAt(kPrivateHeadSize, ext, sizeof ext))
    return kRecordFail;
  const std::uint64_t entries = index_.size() * std::uint64_t{kIndexEntrySize};
  const std::uint64_t back = with_back ? kBackInfoSize : 0;
  // The blocks are located backwards from the end of the file: trailer, BackInfo if the tag names
  // it, entries, index head. Nothing may follow the trailer.
  const std::uint64_t tail = kIndexHeadSize + entries + back + kFileTrailerSize;
  if (tail > file_size_) return kRecordFail;
  const std::uint64_t ih_at = file_size_ - tail;
  std::uint8_t ih[kIndexHeadSize];
  if (!ReadAt(ih_at, ih, sizeof ih) || std::memcmp(ih, kIndexTag, 8) != 0) return kRecordFail;
  std::uint32_t crc = record_crc32(0, head_.data(), head_.size());
  crc = record_crc32(crc, ext, sizeof ext);
  crc = record_crc32(crc, ih, sizeof ih);
  // The entries are checked as they lie in the file, not as parsed into index_, because
  // LinkIndex() may have changed those.
  if (!CrcFileRange(ih_at + kIndexHeadSize, entries, &crc)) return kRecordFail;
  if (with_back) {
    BackInfo block;
    if (!ReadAt(ih_at + kIndexHeadSize + entries, block.data(), block.size()) ||
        std::memcmp(block.data(), kBackInfoTag, 8) != 0 || load_le32(block.data() + 8) != kBackInfoSize)
      return kRecordFail;
    crc = record_crc32(crc, block.data(), block.size());
  }
  return crc == load_le32(trailer + 8) ? kRecordOk : kRecordFail;
}

int CQXPrivateRecordFile::CheckPasswordOnFrames(bool trailer_verified) {
  // With a sound trailer the first record shows the key works on frames too.
  // Without one, the first key frame and up to three further enciphered
  // frames must pass: a wrong key passes a 16-bit check by chance only.
  int checked = 0;
  // Four frames are wanted without a sound trailer. A short file may offer fewer; one that passes
  // is enough, none is a failure.
  const int wanted = trailer_verified ? 1 : 1 + kFurtherPasswordChecks;
  std::uint64_t pos = first_record_;
  std::uint8_t head[kFrameHeadSize];
  while (checked < wanted && ReadAt(pos, head, sizeof head) && is_frame_magic(head)) {
    const std::uint64_t length = frame_data_length_at(head);
    if (length > file_size_ - pos - kFrameHeadSize) break;
    const std::uint8_t type = frame_type_at(head);
    // 'P' and 'V' frames are left out when there is no trailer, since their values depend on the
    // chain, while 'I' and 'A' can be checked one by one.
    const bool check = trailer_verified ? true
                       : checked == 0   ? type == 'I' && is_enciphered(head)
                                        : (type == 'I' || type == 'A') && is_enciphered(head);
    if (check) {
      const std::uint64_t record = kFrameHeadSize + round_up8(length);
      if (scratch_.size() < record) scratch_.resize(static_cast<std::size_t>(record));
      // ReadRecord() works at pos_ and moves it, so the walk keeps its own position and the caller
      // resets pos_ afterwards.
      pos_ = pos;
      std::uint64_t got = 0;
      if (ReadRecord(scratch_.data(), scratch_.size(), &got) != kRecordOk) return kRecordCheckFailed;
      if (is_enciphered(scratch_.data()) && UnprotectRecord(scratch_.data()) != kRecordOk) return kRecordCheckFailed;
      ++checked;
    }
    pos += kFrameHeadSize + round_up8(length);
  }
  scratch_.clear();
  scratch_.shrink_to_fit();
  return checked > 0 ? kRecordOk : kRecordCheckFailed;
}

// Has three results: the record was read and pos_ moved on, a failure, or 1 when the buffer is too
// small. In that last case *record_length gives the size needed and pos_ is unchanged, so the same
// call can be repeated.
int CQXPrivateRecordFile::ReadRecord(std::uint8_t* buffer, std::uint64_t capacity, std::uint64_t* record_length) {
  std::uint8_t head[kFrameHeadSize];
  if (!ReadAt(pos_, head, sizeof head) || !is_frame_magic(head)) return kRecordFail;
  const std::uint64_t length = frame_data_length_at(head);
  const std::uint64_t avail = file_size_ - pos_ - kFrameHeadSize;
  if (length > avail) return kRecordFail;  // cut short: the end of the data
  const std::uint64_t record = kFrameHeadSize + round_up8(length);
  *record_length = record;
  if (record > capacity) return 1;
  std::memcpy(buffer, head, sizeof head);
  // Padding alone may be missing at the very end.
  const std::uint64_t present = std::min(record - kFrameHeadSize, avail);
  if (stream_.read(buffer + kFrameHeadSize, static_cast<std::size_t>(present)) != static_cast<std::int64_t>(present))
    return kRecordFail;
  if (present < record - kFrameHeadSize)
    std::memset(buffer + kFrameHeadSize + present, 0, static_cast<std::size_t>(record - kFrameHeadSize - present));
  // The full padded size is added even if padding was missing; the position then lies past the end
  // and the next read fails as it should at the end of the data.
  pos_ += record;
  return kRecordOk;
}

int CQXPrivateRecordFile::UnprotectRecord(std::uint8_t* record) {
  trailer_.fill(0);
  const std::uint32_t n = frame_data_length_at(record);
  std::uint8_t* payload = record + kFrameHeadSize;
  const std::uint8_t type = frame_type_at(record);

  // The trailer ends the payload. A payload may hold the tag itself, so an
  // occurrence whose length reaches exactly to the end is preferred.
  const std::size_t span = std::min<std::size_t>(n, kTrailerSearchSpan);
  // For a payload of 1000 bytes the search starts at 900; below 100 bytes it covers the whole
  // payload.
  const std::size_t window = n - span;
  std::size_t proper = n;
  std::uint64_t trailer_len = 0;
  bool damaged = false;
  std::optional<std::size_t> first_at;
  for (std::size_t from = window; from + 4 <= n;) {
    const auto hit = FindBytes(std::span<const std::uint8_t>(payload + from, n - from), kFrameTrailerTag);
    if (!hit) break;
    const std::size_t at = from + *hit;
    if (!first_at) first_at = at;
    // The stored trailer length must lead exactly to the end of the payload. If no hit does, the
    // first one is used and the tests below decide.
    if (at + 8 <= n && at + std::uint64_t{load_le32(payload + at + 4)} == n) {
      first_at = at;
      break;
    }
    from = at + 1;
  }
  if (first_at) {
    const std::size_t at = *first_at;
    proper = at;
    if (at + 8 > n) {
      damaged = true;
    } else {
      trailer_len = load_le32(payload + at + 4);
      if (at + trailer_len > n)
        damaged = true;
      else if (trailer_len > 8)
        std::memcpy(trailer_.data() + 8, payload + at + 8, static_cast<std::size_t>(std::min<std::uint64_t>(trailer_len - 8, 3)));
    }
  }
  if (type == 'I' || type == 'A') {
    // proper is the payload length without the trailer, the same length ProtectFrame() used to
    // choose the range.
    const cipher_range r = range_for(type, proper);
    if (!cipher_ || !cipher_->Crypt(payload + r.offset, r.count, payload + r.offset, load_le64(record + 16)))
      return kRecordCipherFailed;
  }
  // Computed even for a damaged record so that the chain moves on with the frame. With no trailer
  // found, trailer_len is 0 and the test below fails.
  const std::uint16_t check = FrameCheckValue(type, payload, proper);
  last_type_ = type;
  if (damaged || trailer_len < kFrameTrailerSize || trailer_[8] != 1 || load_le16(trailer_.data() + 9) != check)
    return type == '0' ? kRecordCipherFailed : kRecordFrameCheckFailed;
  // Length and magic are put back, so the caller sees an ordinary record. The trailer's bytes
  // remain in the buffer behind the payload.
  store_le32(record + 12, static_cast<std::uint32_t>(proper));
  std::memcpy(record, kFrameMagic, 4);
  return kRecordOk;
}

int CQXPrivateRecordFile::ReadOneFrame(std::uint8_t* buffer, int* length) {
  // A negative length counts as no room, so the caller gets the needed size back. On success
  // *length is the size of the stored record with trailer and padding, not the payload length.
  const std::uint64_t capacity = *length < 0 ? 0 : static_cast<std::uint64_t>(*length);
  std::uint64_t record = 0;
  const int rc = ReadRecord(buffer, capacity, &record);
  if (rc == 1) {
    // Left at the record, so that a retry with the size it needs reads it.
    *length = record > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(record);
    return kRecordFail;
  }
  if (rc != kRecordOk) return kRecordFail;
  if (is_enciphered(buffer)) {
    const int u = UnprotectRecord(buffer);
    if (u != kRecordOk) return u;
  }
  *length = static_cast<int>(record);
  return kRecordOk;
}

int CQXPrivateRecordFile::CatchUpToTarget(std::uint8_t* buffer, int* length) {
  // The records between a key frame and the 'V' frame sought are read for
  // the check chain only.
  while (pos_ < seek_target_) {
    std::uint64_t record = 0;
    int rc = ReadRecord(scratch_.data(), scratch_.size(), &record);
    if (rc == 1) {
      // The first call left pos_ at the record, so the repeated one reads the same record into the
      // larger buffer.
      scratch_.resize(static_cast<std::size_t>(record));
      rc = ReadRecord(scratch_.data(), scratch_.size(), &record);
    }
    if (rc == kRecordOk && is_enciphered(scratch_.data())) rc = UnprotectRecord(scratch_.data());
    if (rc != kRecordOk) {
      // The seek is given up on failure, or later calls would keep trying to reach the same
      // target.
      catching_up_ = 0;
      seek_target_ = 0;
      return rc == 1 ? kRecordFail : rc;
    }
  }
  catching_up_ = 0;
  // Steps of whole records have to land exactly on the target; passing it means that the index and
  // the records disagree.
  const bool reached = pos_ == seek_target_;
  seek_target_ = 0;
  if (!reached) return last_type_ == '0' ? kRecordCipherFailed : kRecordFrameCheckFailed;
  return ReadOneFrame(buffer, length);
}

int CQXPrivateRecordFile::ReadFrame(std::uint8_t* buffer, int* length) {
  if (!is_open() || writing_ || buffer == nullptr || length == nullptr) return kRecordFail;
  if (catching_up_) return CatchUpToTarget(buffer, length);
  const bool enciphered_file = cipher_ != nullptr;
  const int rc = ReadOneFrame(buffer, length);
  if (rc != kRecordOk) return rc;
  // After a seek to a 'V' with its 'I' at another offset, this call returned the 'I'. A protected
  // file must then work through the records between on the next call, while a plain one can jump
  // straight to the 'V'.
  if (seek_target_ != 0) {
    // The key frame a 'V' frame needs goes first; the 'V' frame follows on
    // the next call.
    if (enciphered_file)
      catching_up_ = 1;
    else {
      pos_ = seek_target_;
      seek_target_ = 0;
    }
  }
  if (discontinuity_pending_ == 0) {
    // The mark goes on the first frame returned after the flag was set to 0, which after a seek to
    // a 'V' is the key frame ahead of it.
    buffer[7] |= kFrameFlagDiscontinuity;
    discontinuity_pending_ = 1;
  }
  return kRecordOk;
}

int CQXPrivateRecordFile::SeekToEntry(std::size_t i) {
  const RecordIndexEntry& e = index_[i];
  if (e.key_offset >= file_size_) return kRecordFail;
  // Reading restarts at the key frame, the one place where a chain of 0 is right. With an 'I' at
  // 56 and a 'V' at 5000, seeking the 'V' sets pos_ to 56 and seek_target_ to 5000.
  pos_ = e.key_offset;
  catching_up_ = 0;
  chain_ = 0;
  if (e.key_offset == e.offset) {
    seek_target_ = 0;
  } else {
    seek_target_ = e.offset;
    discontinuity_pending_ = 0;
  }
  return kRecordOk;
}

int CQXPrivateRecordFile::Seek(std::uint64_t time_us) {
  if (!is_open() || writing_ || index_.empty()) return kRecordFail;
  if (index_times_.size() != index_.size()) return kRecordFail;
  // Picks the last entry at or before the time, so playback starts no later than asked unless the
  // time lies ahead of the first entry.
  return SeekToEntry(find_index_entry(index_times_, time_us));
}

int CQXPrivateRecordFile::SeekByIndex(int index) {
  if (!is_open() || writing_ || index < 0 || static_cast<std::size_t>(index) >= index_.size()) return kRecordFail;
  return SeekToEntry(static_cast<std::size_t>(index));
}

int CQXPrivateRecordFile::GetTimeRange(std::uint64_t* begin_us, std::uint64_t* end_us) {
  // Works while writing too: the range then runs from the first 'I' to the latest 'I' or 'V'
  // stored.
  if (begin_us == nullptr || end_us == nullptr) return kRecordFail;
  *begin_us = begin_time_;
  *end_us = end_time_;
  return kRecordOk;
}

// Counts 'I' and 'V' entries; SeekByIndex() accepts 0 up to one less than this.
int CQXPrivateRecordFile::GetIndexCount() { return static_cast<int>(index_.size()); }

}  // namespace kavro
