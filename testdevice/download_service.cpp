// The device side of command 131.
#include "testdevice/download_service.h"

#include <ctime>

#include "testdevice/wire.h"

namespace testdevice {

namespace {

constexpr std::uint16_t kMainDownload = 131;
// The payload opens with a 24-byte head whose first little-endian 32-bit word must itself say 24;
// the descriptors follow it.
constexpr std::size_t kBodyHead = 24;

// Reads the year (two bytes, little-endian), month, day, hour, minute and second as UTC and
// returns microseconds since 1970. An earlier time, or one timegm cannot convert, becomes 0.
std::uint64_t descriptor_time_us(const std::uint8_t* p) {
  std::tm tm{};
  tm.tm_year = wire::load_le16(p) - 1900;
  tm.tm_mon = p[2] - 1;
  tm.tm_mday = p[3];
  tm.tm_hour = p[4];
  tm.tm_min = p[5];
  tm.tm_sec = p[6];
  const std::time_t t = ::timegm(&tm);
  return t < 0 ? 0 : static_cast<std::uint64_t>(t) * 1000000ull;
}

}  // namespace

const recording* download_service::find(const std::uint8_t* d, bool long_form) const {
  const std::uint32_t id = long_form ? wire::load_le32(d + 28) : 0xFFFFFFFFu;
  const std::uint64_t begin = descriptor_time_us(d + 4), end = descriptor_time_us(d + 12);
  for (const auto& r : cfg_.recordings) {
    if (r.frames.empty()) continue;
    // A real id decides alone and ignores the range. 0xFFFFFFFF, which short descriptors get too,
    // takes the first recording that overlaps the range. The end has whole seconds, so one second
    // is added: an end of 10:00:05 still reaches a recording that starts at 10:00:05.4.
    if (id != 0xFFFFFFFFu) {
      if (r.record_id == id) return &r;
    } else if (r.last_time_us() >= begin && r.first_time_us() <= end + 1000000) {
      return &r;
    }
  }
  return nullptr;
}

bool download_service::serve(session& s, const message& m) {
  if (m.main != kMainDownload) return false;
  const bytes& b = m.payload;
  if (b.size() < kBodyHead || wire::load_le32(b.data()) != kBodyHead) {
    s.reply(m, 12);
    ++refused_;
    return true;
  }
  const bool by_time = m.reserved == 1;
  const bool long_form = b[13] == 1 || (by_time && b.size() >= kBodyHead + 4 && wire::load_le32(b.data() + kBodyHead) == 76);
  const std::size_t size = long_form ? 76 : 56;
  // The division drops a trailing partial descriptor: 130 bytes after the head hold two of 56.
  const std::size_t count = (b.size() - kBodyHead) / size;
  // A nonzero value from set_ack() overrides the configured ack; 0 falls back to cfg_.ack.
  const std::uint16_t ack = ack_.load() != 0 ? ack_.load() : cfg_.ack;
  s.reply(m, ack);
  if (ack != 0) {
    ++refused_;
    return true;
  }
  const int request = ++requests_;
  const bool secure = s.mode() == 4;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* d = b.data() + kBodyHead + i * size;
    const recording* r = find(d, long_form);
    const std::uint64_t begin = descriptor_time_us(d + 4);
    if (r != nullptr) {
      for (std::size_t f = 0; f < r->frames.size(); ++f) {
        // Skipped frames do not reach cut, yet f still counts them.
        if (frame_time_us(r->frames[f]) < begin) continue;
        if (cfg_.cut && cfg_.cut(request, r->record_id, f)) {
          s.close();
          return true;
        }
        if (!(secure ? s.send_secure_frame(r->frames[f]) : s.send_frame_packs(r->frames[f]))) return true;
      }
    }
    // The end marker goes out even when find() matched nothing.
    bool sent;
    if (secure) {
      secure_frame_options o;
      o.inner_main = 3;
      sent = s.send_secure_frame(make_media_frame('P', 0, 0, {}), o);
    } else {
      pack end;
      end.type = 3;
      sent = s.send_packs({end});
    }
    if (!sent) return true;
  }
  return true;
}

}  // namespace testdevice
