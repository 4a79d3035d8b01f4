// The buffered file under every MP4 record file, and the bounded readers.
#include <cstdio>
#include <cstring>

#include "record/mp4/mp4.h"
#include "runtime/runtime.h"

namespace kavro {

// ---------------------------------------------------------------------------
// box_reader
// ---------------------------------------------------------------------------

bool box_reader::take(std::size_t n) {
  // The test subtracts instead of adding to pos_, so a huge n cannot wrap round. One failure
  // sticks: later reads give 0 or an empty span without moving, which lets a parser read several
  // fields and ask ok() once.
  if (!ok_ || n > n_ - pos_) {
    ok_ = false;
    return false;
  }
  return true;
}

std::uint8_t box_reader::u8() {
  if (!take(1)) return 0;
  return p_[pos_++];
}
std::uint16_t box_reader::u16() {
  if (!take(2)) return 0;
  pos_ += 2;
  return load_be16(p_ + pos_ - 2);
}
std::uint32_t box_reader::u24() {
  if (!take(3)) return 0;
  pos_ += 3;
  const std::uint8_t* p = p_ + pos_ - 3;
  return (static_cast<std::uint32_t>(p[0]) << 16) | (p[1] << 8) | p[2];
}
std::uint32_t box_reader::u32() {
  if (!take(4)) return 0;
  pos_ += 4;
  return load_be32(p_ + pos_ - 4);
}
std::uint64_t box_reader::u64() {
  if (!take(8)) return 0;
  pos_ += 8;
  return load_be64(p_ + pos_ - 8);
}
bool box_reader::skip(std::size_t n) {
  if (!take(n)) return false;
  pos_ += n;
  return true;
}
// The span points into the reader's own input and is good only as long as that input is.
std::span<const std::uint8_t> box_reader::bytes(std::size_t n) {
  if (!take(n)) return {};
  pos_ += n;
  return {p_ + pos_ - n, n};
}

// ---------------------------------------------------------------------------
// bit_reader
// ---------------------------------------------------------------------------

std::uint32_t bit_reader::bit_at(std::uint64_t i) const {
  // Bits count from the top of each byte: bit 10 is byte 1 shifted right by 5. Past the end the
  // data reads as zeros.
  if (i >= size_bits_) return 0;
  return (data_[i >> 3] >> (7 - (i & 7))) & 1u;
}

// For n above 32 the first 32 bits are returned, and the position still moves by n.
std::uint32_t bit_reader::read_bits(unsigned n) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < n && i < 32; ++i) v = (v << 1) | bit_at(pos_ + i);
  skip_bits(n);
  return v;
}

std::uint64_t bit_reader::read_bits64(unsigned n) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n && i < 64; ++i) v = (v << 1) | bit_at(pos_ + i);
  skip_bits(n);
  return v;
}

std::uint32_t bit_reader::peek_bits(unsigned n) const {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < n && i < 32; ++i) v = (v << 1) | bit_at(pos_ + i);
  return v;
}

// The position stops 8 bits past the end. Comparing with cap - pos_ keeps a huge n from wrapping
// it back into the data.
void bit_reader::skip_bits(std::uint64_t n) {
  const std::uint64_t cap = size_bits_ + 8;
  pos_ = (n > cap - pos_) ? cap : pos_ + n;
}

// Exp-Golomb code: 00101 has two zeros, the next three bits give 5, and the value is 4. The
// longest code taken, 31 zeros and a one, gives at most 0xFFFFFFFE, so 0xFFFFFFFF can only mean
// failure, also when the data has run out.
std::uint32_t bit_reader::read_ue() {
  unsigned zeros = 0;
  while (zeros < 31 && bit_at(pos_ + zeros) == 0) ++zeros;
  if (zeros == 31 && bit_at(pos_ + zeros) == 0) {
    // No code within 32 bits: what is left is not a value.
    skip_bits(32);
    return 0xFFFFFFFFu;
  }
  skip_bits(zeros);
  const std::uint64_t v = read_bits64(zeros + 1);
  return static_cast<std::uint32_t>(v - 1);
}

// ---------------------------------------------------------------------------
// mp4_file
// ---------------------------------------------------------------------------

mp4_file::mp4_file() : buffer_(new std::uint8_t[kBufferSize]), capacity_(kBufferSize) {}

mp4_file::~mp4_file() { close(); }

int mp4_file::open(const char* utf8_path, bool read) {
  if (utf8_path == nullptr) return -1;
  if (stream_.is_open()) return 0;
  const int r = stream_.open(utf8_path, read ? platform::file_mode::read : platform::file_mode::write);
  if (r != 0) {
    log_print(log_err, mod_download, "mp4_file open %s for %s failed: %d\n", utf8_path, read ? "reading" : "writing",
              r);
    return r;
  }
  pending_ = 0;
  io_failed_ = false;
  return 0;
}

bool mp4_file::flush_pending() {
  if (pending_ == 0) return true;
  const std::int64_t n = stream_.write(buffer_.get(), static_cast<std::size_t>(pending_));
  // Cleared before the result is checked: bytes that failed to write are dropped, not tried again,
  // and io_failed_ keeps the loss for close() to report.
  pending_ = 0;
  if (n < 0) {
    if (!io_failed_) log_print(log_err, mod_download, "mp4_file write failed\n");
    io_failed_ = true;
    return false;
  }
  return true;
}

int mp4_file::write(const void* data, std::int32_t length) {
  if (!stream_.is_open()) return -2;
  if (length < 0 || (length > 0 && data == nullptr)) return -1;
  bool ok = true;
  // An exact fit flushes too, so the buffer is never left full. The flush must come before a large
  // block goes straight to the stream, or the older bytes would land behind it.
  if (capacity_ - pending_ <= length) ok = flush_pending();
  if (length >= capacity_) {
    const std::int64_t n = stream_.write(data, static_cast<std::size_t>(length));
    if (n < 0) {
      if (!io_failed_) log_print(log_err, mod_download, "mp4_file write failed\n");
      io_failed_ = true;
      return -1;
    }
    return ok ? length : -1;
  }
  std::memcpy(buffer_.get() + pending_, data, static_cast<std::size_t>(length));
  pending_ += length;
  return ok ? length : -1;
}

int mp4_file::seek(std::int64_t offset, int origin) {
  if (!stream_.is_open()) return -2;
  // Pending bytes belong at the old position, so they go out before the stream moves.
  const bool flushed = flush_pending();
  if (!stream_.seek(offset, origin)) {
    io_failed_ = true;
    return -1;
  }
  return flushed ? 0 : -1;
}

std::int64_t mp4_file::tell() const {
  if (!stream_.is_open()) return -2;
  const std::int64_t pos = stream_.tell();
  if (pos < 0) return -2;
  return pos + pending_;
}

std::int64_t mp4_file::read(void* out, std::size_t n) {
  if (!stream_.is_open()) return -1;
  return stream_.read(out, n);
}

std::int64_t mp4_file::size() const {
  if (!stream_.is_open()) return -1;
  const std::int64_t s = stream_.size();
  return s < 0 ? -1 : s + pending_;
}

// The stream is closed even when the flush fails. The result covers the whole time since open(),
// so a caller that ignored a failed write() or seek() still gets -1 here.
int mp4_file::close() {
  if (!stream_.is_open()) return 0;
  const bool flushed = flush_pending();
  const bool closed = stream_.close() == 0;
  const bool failed = io_failed_ || !flushed || !closed;
  io_failed_ = false;
  return failed ? -1 : 0;
}

}  // namespace kavro
