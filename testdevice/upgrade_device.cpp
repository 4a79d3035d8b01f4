/*
 * Plays the receiving end of an upgrade and records what the client sent. An opening request fixes
 * the kind of upgrade, data pieces are checked and collected, and the end message brings the
 * verdict and progress reports that the script prescribes. handle passes messages to the methods
 * for these steps, which share rec_, next_seq_ and ended_ under mu_; seen and wait_for_end read
 * them for a waiting caller. Answers go out after the lock is released. Departures from the
 * expected layout are added to the record's errors and do not stop the exchange.
 */
#include "testdevice/upgrade_device.h"

#include <algorithm>

#include "testdevice/wire.h"

namespace testdevice {

namespace {

constexpr std::uint16_t kPackage = 5139;
constexpr std::uint16_t kPackageAlt = 729;
constexpr std::uint16_t kCameras = 5140;
constexpr std::uint16_t kByName = 730;
constexpr std::uint16_t kData = 761;
constexpr std::uint16_t kCheckEnd = 762;
constexpr std::uint16_t kSectionsEnd = 763;
constexpr std::uint16_t kFlashPercent = 764;
constexpr std::uint16_t kFlashDone = 765;
// A package is this head, one kEntry per section, then the section data; with two sections the
// data starts at 276 + 2 * 92 = 460.
constexpr std::size_t kHead = 276;
constexpr std::size_t kEntry = 92;
constexpr std::size_t kMaxPiece = 4096;

bool is_upgrade_main(std::uint16_t main) {
  return main == kPackage || main == kPackageAlt || main == kCameras || main == kByName;
}

}  // namespace

// Uses the reflected CRC-32 polynomial without the usual inversions at start and end. Feeding a
// result back in therefore continues the sum over split data, but the value differs from a
// standard CRC-32.
std::uint32_t upgrade_crc(std::uint32_t crc, std::span<const std::uint8_t> data) {
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

bytes build_device_package(const std::vector<package_section>& sections) {
  const std::size_t n = sections.size();
  bytes out(kHead + n * kEntry, 0);
  // Head and entry bytes that get no field below keep this position-dependent filler instead of
  // zeros.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  wire::store_le32(out.data() + 12, static_cast<std::uint32_t>(n));
  std::size_t at = out.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* e = out.data() + kHead + i * kEntry;
    // Offsets count from the start of the package, not from the start of the data.
    wire::store_le32(e + 8, static_cast<std::uint32_t>(at));
    wire::store_le32(e + 12, static_cast<std::uint32_t>(sections[i].data.size()));
    wire::store_le32(e + 16, sections[i].bit);
    at += sections[i].data.size();
  }
  for (const auto& s : sections) wire::put(out, s.data);
  // The checksum skips its own field at bytes 4 to 7, so it has to be computed after the table and
  // the data are in place.
  std::uint32_t crc = upgrade_crc(0, {out.data(), 4});
  crc = upgrade_crc(crc, {out.data() + 8, out.size() - 8});
  wire::store_le32(out.data() + 4, crc);
  return out;
}

bytes camera_progress(std::uint32_t entry_size, const std::vector<camera_report>& entries, std::size_t extra) {
  bytes out;
  for (const auto& e : entries) {
    // At least 9 bytes, so the stores below stay in bounds even when the declared entry size is
    // smaller.
    bytes one(std::max<std::size_t>(entry_size, 9), 0x5A);
    wire::store_le32(one.data(), entry_size);
    wire::store_le32(one.data() + 4, static_cast<std::uint32_t>(e.channel));
    one[8] = e.finished ? 1 : 0;
    // Cuts the entry back to its declared size but keeps the size field: 6 leaves that field and
    // two channel bytes, 0 leaves four bytes.
    one.resize(std::max<std::size_t>(entry_size, 4));
    wire::put(out, one);
  }
  out.insert(out.end(), extra, 0xA5);
  return out;
}

upgrade_device::upgrade_device(upgrade_script script) : script_(std::move(script)) {}

// Takes no lock itself; the callers already hold mu_.
void upgrade_device::error(const std::string& text) {
  rec_.errors.push_back(text);
}

upgrade_device::record upgrade_device::seen() const {
  std::lock_guard lock(mu_);
  return rec_;
}

// Returns at once if the end has already been seen, and false when the time runs out.
bool upgrade_device::wait_for_end(int timeout_ms) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return ended_; });
}

bool upgrade_device::handle(session& s, const message& m) {
  // Raw data is tested first because it is recognised by its flag alone, not by main or sub.
  if (m.raw) {
    take_raw(s, m);
    return true;
  }
  if (is_upgrade_main(m.main) && m.sub == 0) {
    answer_request(s, m);
    return true;
  }
  std::uint16_t main;
  {
    std::lock_guard lock(mu_);
    main = rec_.main;
  }
  // Until a request has set rec_.main, or when the message belongs to another main, it is left
  // unhandled.
  if (main == 0 || m.main != main) return false;
  if (m.sub == kData) take_data(m);
  else take_end(s, m);
  return true;
}

void upgrade_device::answer_request(session& s, const message& m) {
  bytes answer;
  std::size_t file_size = 0;
  {
    std::lock_guard lock(mu_);
    rec_.main = m.main;
    rec_.request = m.payload;
    rec_.request_coding = m.coding;
    // The request itself has number 0, so the messages after it count from 1.
    next_seq_ = 1;
    const bytes& b = m.payload;
    if (m.seq != 0) error("request seq " + std::to_string(m.seq));
    if (m.main == kPackage || m.main == kPackageAlt) {
      // The payload has four bytes before the package head, so the section count at offset 12 is
      // found at 16. One section makes a request of 92 + 536 = 628 bytes.
      const std::size_t n = b.size() >= 20 ? wire::load_le32(b.data() + 16) : 0;
      if (b.size() < 4 + kHead || b.size() != n * kEntry + 536) error("package request of " + std::to_string(b.size()) + " bytes");
      if (script_.request_body) {
        answer = *script_.request_body;
      } else {
        std::uint32_t want = 0;
        // The count comes from the client, so the length is checked again before each entry is
        // read.
        for (std::size_t i = 0; i < n && b.size() >= 4 + kHead + (i + 1) * kEntry; ++i) {
          const std::uint8_t* e = b.data() + 4 + kHead + i * kEntry;
          // The remainder keeps the shift below 32. A mask of 5 adds up the sizes of sections with
          // bit 0 or 2.
          if (script_.want_mask & (1u << (wire::load_le32(e + 16) % 32))) want += wire::load_le32(e + 12);
        }
        answer.resize(8);
        wire::store_le32(answer.data(), script_.want_mask);
        wire::store_le32(answer.data() + 4, script_.want_bytes.value_or(want));
      }
    } else if (m.main == kCameras) {
      if (b.size() != 304) error("camera request of " + std::to_string(b.size()) + " bytes");
    } else if (m.main == kByName) {
      if (b.size() != 328 || wire::load_le32(b.data()) != 328) error("by-name request of " + std::to_string(b.size()) + " bytes");
      else file_size = wire::load_le32(b.data() + 296);
    }
  }
  if (m.main == kByName && script_.request_ack == 0) {
    // Must come before the reply, since the client may start sending the file as soon as it sees
    // the acknowledgement.
    if (file_size > 0) s.receive_raw(file_size);
  }
  s.reply(m, script_.request_ack, script_.request_ack == 0 ? answer : bytes{});
  // An empty file brings no raw data, so an empty raw message is passed on here to record the end
  // and send any verdict.
  if (m.main == kByName && script_.request_ack == 0 && file_size == 0) {
    message none;
    none.raw = true;
    take_raw(s, none);
  }
}

void upgrade_device::take_data(const message& m) {
  std::lock_guard lock(mu_);
  if (m.envelope != 0 || m.scrambled || (m.coding & 3) != 0) error("data message not in clear");
  if (m.seq != next_seq_) error("data seq " + std::to_string(m.seq) + ", expected " + std::to_string(next_seq_));
  if (m.payload.empty() || m.payload.size() > kMaxPiece) error("data piece of " + std::to_string(m.payload.size()) + " bytes");
  if (rec_.got_763 || rec_.crc_762) error("data after the end messages");
  // Follows the number received, so a gap is reported once: 5 in place of 3 gives one error, and 6
  // is expected next.
  next_seq_ = m.seq + 1;
  rec_.data_bytes += m.payload.size();
  // Without keep_data the checks and the byte count still run, but pieces, times, data and
  // checksum are not kept.
  if (!script_.keep_data) return;
  rec_.pieces.push_back(m.payload.size());
  rec_.piece_times.push_back(std::chrono::steady_clock::now());
  wire::put(rec_.data, m.payload);
  rec_.crc = upgrade_crc(rec_.crc, m.payload);
}

void upgrade_device::take_raw(session& s, const message& m) {
  {
    std::lock_guard lock(mu_);
    rec_.pieces.push_back(m.payload.size());
    rec_.piece_times.push_back(std::chrono::steady_clock::now());
    rec_.data_bytes += m.payload.size();
    wire::put(rec_.data, m.payload);
    // Set before the verdict is sent, so wait_for_end can return before the client has received
    // it.
    ended_ = true;
    cv_.notify_all();
  }
  if (!script_.verdict_ack) return;
  reply r;
  r.ack = *script_.verdict_ack;
  r.main = kByName;
  s.send(r);
}

void upgrade_device::take_end(session& s, const message& m) {
  using end_answer = upgrade_script::end_answer;
  {
    std::lock_guard lock(mu_);
    if (m.seq != next_seq_) error("end message seq " + std::to_string(m.seq) + ", expected " + std::to_string(next_seq_));
    next_seq_ = m.seq + 1;
    if (m.sub == kSectionsEnd) {
      if (!m.payload.empty()) error("763 with a body");
      if (rec_.main == kCameras) error("763 in a camera upgrade");
      rec_.got_763 = true;
      // 763 gets no reply and does not end the upgrade; 762 does both.
      return;
    }
    if (m.sub != kCheckEnd) {
      error("unexpected sub " + std::to_string(m.sub));
      return;
    }
    if (m.payload.size() != 4) error("762 with " + std::to_string(m.payload.size()) + " body bytes");
    else rec_.crc_762 = wire::load_le32(m.payload.data());
    if ((rec_.main == kPackage || rec_.main == kPackageAlt) && !rec_.got_763) error("762 without 763");
    ended_ = true;
    cv_.notify_all();
  }
  switch (script_.end) {
    case end_answer::no_body: s.reply(m, 0); break;
    case end_answer::failed: s.reply(m, 0, {0}); break;
    case end_answer::refused: s.reply(m, script_.end_ack); break;
    case end_answer::wrong_seq: {
      message other = m;
      // Gives the reply a number 100 above the end message, so it does not match what the client
      // sent.
      other.seq = m.seq + 100;
      s.reply(other, 0);
      break;
    }
    case end_answer::drop: s.close(); break;
    case end_answer::silence: break;
    case end_answer::writing:
      s.reply(m, 0, {1});
      finish_writing(s, m);
      break;
  }
}

void upgrade_device::finish_writing(session& s, const message& m) {
  using finish = upgrade_script::finish;
  // The reports carry the main and sequence number of the end message they follow.
  reply r;
  r.main = m.main;
  r.seq = m.seq;
  if (m.main == kCameras) {
    for (const bytes& body : script_.camera_messages) {
      r.sub = kFlashPercent;
      r.payload = body;
      s.send(r);
    }
  } else {
    for (std::uint8_t p : script_.flash_percents) {
      r.sub = kFlashPercent;
      r.payload = {p};
      s.send(r);
    }
  }
  // Without this the closing message would repeat the last percentage, and empty_percent would not
  // be empty.
  r.payload.clear();
  switch (script_.flash_end) {
    case finish::done:
      if (m.main == kCameras) return;  // the cameras' own reports end it
      r.sub = kFlashDone;
      s.send(r);
      break;
    case finish::other_sub:
      r.sub = 766;
      r.ack = 9;
      s.send(r);
      break;
    case finish::empty_percent:
      r.sub = kFlashPercent;
      s.send(r);
      break;
    case finish::drop: s.close(); break;
    case finish::silence: break;
  }
}

}  // namespace testdevice
