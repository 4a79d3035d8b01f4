// The device requests of the control connection, kind by kind: which requests
// wait for one answer, which stream answers until stopped and which expect none;
// the sub command, payload and time-out each kind puts on the wire; and which
// fields of the caller's record an answer is delivered through.
#include "session/conn_media_requests.h"

#include <cstring>
#include <vector>

#include "protocol/protocol.h"
#include "runtime/time_source.h"
#include "session/conn_media.h"

namespace kavro {
namespace {

constexpr std::uint32_t kDefaultTimeoutMs = 25000;
constexpr std::uint32_t kLongTimeoutMs = 30000;
// Fixed payload size of kinds 5 and 9 to 13 and 20 to 23. Kinds 5, 9 and 12 copy it straight from
// the record; the others assemble it in block_a, block_b or block_c.
constexpr std::size_t kQueryBlockSize = 152;

std::uint16_t rec16(const std::uint8_t* r, std::size_t off) { return load_le16(r + off); }
std::uint32_t rec32(const std::uint8_t* r, std::size_t off) { return load_le32(r + off); }
// Reads a pointer held in the record in the host's own representation. memcpy avoids assuming
// alignment or a type for the raw record bytes.
const std::uint8_t* recptr(const std::uint8_t* r, std::size_t off) {
  const std::uint8_t* p = nullptr;
  std::memcpy(&p, r + off, sizeof p);
  return p;
}
std::uint32_t or_default(std::uint32_t v) { return v != 0 ? v : kDefaultTimeoutMs; }

// u32 n, then the n bytes of the caller's block whose first u32 is n.
bool put_n_block(std::vector<std::uint8_t>& out, const std::uint8_t* block) {
  // A null block is a valid request without payload, so it succeeds and leaves the output as it
  // was.
  if (block == nullptr) return true;
  const std::uint32_t n = load_le32(block);
  // The limit is tested before anything is allocated or copied. With n = 5 the payload is 9 bytes:
  // the count in four little-endian bytes, then the five data bytes.
  if (n > kMaxPayload) return false;
  out.resize(4 + static_cast<std::size_t>(n));
  store_le32(out.data(), n);
  std::memcpy(out.data() + 4, block, n);
  return true;
}

// Unlike put_n_block, this sends no count in front: the length comes from the record itself, and
// it is not read when the pointer is null.
bool put_bytes(std::vector<std::uint8_t>& out, const std::uint8_t* r, std::size_t ptr_off, std::size_t len_off) {
  const std::uint8_t* p = recptr(r, ptr_off);
  if (p == nullptr) return true;
  const std::uint32_t n = rec32(r, len_off);
  if (n > kMaxPayload) return false;
  out.assign(p, p + n);
  return true;
}

void copy_range(std::uint8_t* block, std::size_t at, const std::uint8_t* r, std::size_t from, std::size_t len) {
  std::memcpy(block + at, r + from, len);
}

std::vector<std::uint8_t> block_a(const std::uint8_t* r) {
  std::vector<std::uint8_t> b(kQueryBlockSize);
  copy_range(b.data(), 0, r, 4, kQueryBlockSize);
  // These two writes must follow the bulk copy, which has already filled block bytes 56 and 60 to
  // 63 from record offsets 60 and 64.
  b[56] = r[184];
  store_le32(b.data() + 60, rec32(r, 200));
  return b;
}

std::vector<std::uint8_t> block_b(const std::uint8_t* r) {
  // The zero fill matters: bytes 52 to 55, 58 to 59 and 136 to 151 are never written below.
  std::vector<std::uint8_t> b(kQueryBlockSize, 0);
  store_le32(b.data(), rec32(r, 0));
  copy_range(b.data(), 4, r, 116, 8);
  copy_range(b.data(), 12, r, 124, 8);
  store_le32(b.data() + 20, rec32(r, 32));
  bool any = false;
  // Looks at the seven words at record offsets 4 to 28, the same 28 bytes that go to block offsets
  // 24 to 51. If all are zero, that part keeps its zero fill.
  for (std::size_t off = 4; off <= 28; off += 4) any = any || rec32(r, off) != 0;
  if (any) {
    copy_range(b.data(), 24, r, 4, 16);
    copy_range(b.data(), 40, r, 20, 8);
    store_le32(b.data() + 48, rec32(r, 28));
  }
  b[56] = r[36];
  b[57] = r[43];
  store_le32(b.data() + 60, rec32(r, 168));
  copy_range(b.data(), 64, r, 44, 72);
  return b;
}

// Same block layout as block_b from a differently arranged record. Bytes 24 to 55 stay zero, while
// 58 to 59 and 136 to 151 are filled here.
std::vector<std::uint8_t> block_c(const std::uint8_t* r) {
  std::vector<std::uint8_t> b(kQueryBlockSize, 0);
  store_le32(b.data(), rec32(r, 0));
  copy_range(b.data(), 4, r, 88, 8);
  copy_range(b.data(), 12, r, 96, 8);
  store_le32(b.data() + 20, rec32(r, 4));
  b[56] = r[8];
  b[57] = r[15];
  store_le16(b.data() + 58, rec16(r, 140));
  store_le32(b.data() + 60, rec32(r, 136));
  copy_range(b.data(), 64, r, 16, 72);
  copy_range(b.data(), 136, r, 144, 16);
  return b;
}

std::vector<std::uint8_t> param_list(const std::uint8_t* header, const std::uint8_t* elements, std::uint32_t count) {
  std::uint32_t total = 0;
  return build_param_list(header, elements, count, &total);
}

}  // namespace

// The query kinds here must match the cases in timeout_task::start. An unknown kind counts as a
// request, but plan_request refuses it.
request_class class_of(std::uint32_t kind) {
  switch (kind) {
    case 2: return request_class::fire_and_forget;
    case 4: case 5: case 12: case 13: case 18: case 19: case 22: case 23: return request_class::query;
    default: return request_class::request;
  }
}

// Returns false for an unknown kind or an over-long payload. Fields a kind does not assign keep
// the plan's initial values, as the sub command does for kinds 16 to 19. Only kind 1 uses `extra`
// and accepts a null record.
bool plan_request(const std::uint8_t* r, std::uint32_t kind, std::uint16_t extra, request_plan& plan) {
  auto& pl = plan.payload;
  switch (kind) {
    case 1:
      plan.sub = extra;
      if (r != nullptr) pl.assign(r, r + 44);
      plan.timeout_ms = kDefaultTimeoutMs;
      return true;
    case 2:
      plan.sub = rec16(r, 4);
      return put_n_block(pl, recptr(r, 8));
    case 3:
      plan.sub = rec16(r, 4);
      plan.timeout_ms = or_default(rec32(r, 36));
      return put_bytes(pl, r, 8, 16);
    case 4:
      // With 723 the pointer at offset 8 leads to a block that starts with its own count.
      // Otherwise it leads to raw bytes whose length is at offset 16, and the plan's sub command
      // is left alone.
      if (rec16(r, 0) == 723) {
        plan.sub = 723;
        return put_n_block(pl, recptr(r, 8));
      }
      return put_bytes(pl, r, 8, 16);
    case 5:
    case 9:
    case 12:
      plan.sub = rec16(r, 0);
      plan.timeout_ms = kDefaultTimeoutMs;
      pl.assign(r + 4, r + 4 + kQueryBlockSize);
      return true;
    case 6:
    case 7:
      plan.sub = rec16(r, 0);
      plan.timeout_ms = or_default(rec32(r, kind == 6 ? 56 : 48));
      return put_n_block(pl, recptr(r, 8));
    case 8:
      plan.sub = rec16(r, 4);
      plan.timeout_ms = kLongTimeoutMs;
      return put_bytes(pl, r, 8, 24);
    case 10:
    case 11:
    case 13:
      plan.sub = rec16(r, 0);
      plan.timeout_ms = kDefaultTimeoutMs;
      pl = block_a(r);
      return true;
    case 14:
      plan.sub = rec16(r, 0);
      plan.timeout_ms = or_default(rec32(r, 28));
      pl = param_list(recptr(r, 8), recptr(r, 16), rec32(r, 24));
      return true;
    case 15:
      plan.sub = rec16(r, 4);
      plan.timeout_ms = kDefaultTimeoutMs;
      // The word at offset 36 decides what the pointer at offset 8 means: the header of a
      // parameter list, or raw bytes with their length at offset 16.
      if (rec32(r, 36) != 0) {
        pl = param_list(recptr(r, 8), recptr(r, 24), rec32(r, 32));
        return true;
      }
      return put_bytes(pl, r, 8, 16);
    case 16:
    case 17:
    case 18:
    case 19:
      plan.timeout_ms = kind == 16 ? kLongTimeoutMs : kDefaultTimeoutMs;
      return put_bytes(pl, r, 8, 16);
    case 20:
    case 22:
      plan.sub = 102;
      plan.timeout_ms = kDefaultTimeoutMs;
      pl = block_b(r);
      return true;
    case 21:
    case 23:
      // block_c puts the same field into the payload at offset 58, so sub command and payload must
      // keep reading it from one place.
      plan.sub = rec16(r, 140) != 0 ? 106 : 101;
      plan.timeout_ms = kDefaultTimeoutMs;
      pl = block_c(r);
      return true;
    default:
      return false;
  }
}


// A query only stores its delivery mode and callbacks and returns without a timer. A request
// copies the record fields its reply needs, then arms the time-out. The task must already be owned
// by a shared_ptr, because shared_from_this throws otherwise.
void conn_media::timeout_task::start(std::uint32_t timeout_ms, const std::uint8_t* r, std::uint32_t kind,
                                     const msghead& sent) {
  kind_ = kind;
  request_ = const_cast<std::uint8_t*>(r);
  sent_ = sent;
  if (is_query_) {
    auto pick = [&](std::uint32_t mode, std::size_t cb, std::size_t user) {
      deliver_mode_ = mode;
      callback_ = const_cast<std::uint8_t*>(recptr(r, cb));
      user_ = const_cast<std::uint8_t*>(recptr(r, user));
    };
    switch (kind) {
      case 4: pick(0, 32, 24); break;
      case 5: {
        const std::uint32_t sel = rec32(r, 0);
        // 104 gives mode 1 with the callback at offset 160, 105 gives mode 3 with the one at 168.
        // Both take the user pointer from 176.
        pick(sel == 104 ? 1 : sel == 105 ? 3 : 0, sel == 105 ? 168 : 160, 176);
        // For any other selector pick has still loaded the pointer at 160, so it is cleared here.
        if (sel != 104 && sel != 105) callback_ = nullptr;
        break;
      }
      case 12:
      case 13: {
        const std::uint32_t sel = rec32(r, 0);
        pick(sel == 101 ? 1 : sel == 102 ? 2 : 0, sel == 102 ? 168 : 160, 176);
        if (sel != 101 && sel != 102) callback_ = nullptr;
        if (kind == 13) error_callback_ = const_cast<std::uint8_t*>(recptr(r, 192));
        break;
      }
      case 18:
      case 19:
        pick(kind == 18 ? 0 : 9, 24, 32);
        final_flag_ = r[40];
        break;
      case 22:
        // The callback at offset 136 wins when both are set; the one at 152 is used, with mode 6,
        // only when the first is null.
        if (recptr(r, 136) != nullptr) pick(2, 136, 144); else pick(6, 152, 144);
        error_callback_ = const_cast<std::uint8_t*>(recptr(r, 160));
        break;
      case 23: {
        static constexpr std::uint32_t kModes[] = {0, 1, 4, 5, 7, 10};
        const std::uint32_t sel = rec32(r, 104);
        // The range test guards the table index. Selector 3 gives mode 5, for example; 0 or
        // anything above 5 gives mode 0 and loses its callback on the next line.
        pick(sel >= 1 && sel <= 5 ? kModes[sel] : 0, 112, 120);
        if (sel < 1 || sel > 5) callback_ = nullptr;
        error_callback_ = const_cast<std::uint8_t*>(recptr(r, 128));
        break;
      }
      default: break;
    }
    return;
  }
  // Each range keeps its record offset inside fields_, so replies can use the record's own
  // offsets. The furthest range ends at 184, within the 208 bytes. Kinds 1, 14, 15 and 17 keep
  // nothing.
  switch (kind) {
    case 3: take(r, 24, 8); take(r, 32, 4); break;
    case 6: take(r, 0, 4); take(r, 16, 4); take(r, 24, 8); take(r, 32, 4); take(r, 40, 16); break;
    case 7: take(r, 0, 4); take(r, 16, 12); take(r, 32, 16); break;
    case 8: take(r, 16, 8); take(r, 28, 12); take(r, 40, 4); take(r, 48, 16); break;
    case 9: case 10: case 11: take(r, 0, 4); take(r, 160, 24); break;
    case 16: take(r, 24, 16); break;
    case 20: take(r, 136, 16); break;
    case 21: take(r, 104, 4); take(r, 112, 16); break;
    default: break;
  }
  timer_armed_ = 1;
  timer_.expires_after(scaled(std::chrono::milliseconds(or_default(timeout_ms))));
  // The handler's strong reference keeps the task alive until the wait completes, even if the
  // connection has dropped it. The error code is ignored, so on_timer also runs after a cancelled
  // wait.
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->on_timer(); });
}

}  // namespace kavro
