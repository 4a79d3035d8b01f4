// Remote upgrade: the codecs of its messages and files, and the handle's worker.
#include "features/remote_upgrade.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "runtime/runtime.h"
#include "runtime/time_source.h"

namespace kavro {

namespace {

// Loads the upgrade file into memory, asks the device to take it, streams it in pieces and turns
// the device's answers into events. Start copies the parameters and queues Run, which picks one of
// three exchanges by upgrade type. Each builds its request with the codecs, opens through
// open_and_request and sends with SendFileData; the package and camera exchanges then pass
// end_check before following the device's progress. The exchanges share the socket, one reused
// answer buffer, the message counter, the byte totals and the running CRC, so their steps must
// stay in this order. The codecs hold no state and can be exercised without a connection.
constexpr std::uint16_t kMainPackage = 5139;
constexpr std::uint16_t kMainPackageAlt = 729;
constexpr std::uint16_t kMainCameras = 5140;
constexpr std::uint16_t kMainByName = 730;
// These subs go with the main number of the request that opened the exchange: 761, 763 and 762 are
// sent, in that order, and 764 and 765 are received while the flash is written.
constexpr std::uint16_t kSubData = 761;
constexpr std::uint16_t kSubCheckEnd = 762;
constexpr std::uint16_t kSubSectionsEnd = 763;
constexpr std::uint16_t kSubFlashPercent = 764;
constexpr std::uint16_t kSubFlashDone = 765;
constexpr std::size_t kNameField = 256;
constexpr std::size_t kCameraBody = 304;
constexpr std::size_t kByNameBody = 328;
constexpr std::uint32_t kPercentSpacingMs = 301;
constexpr std::size_t kFileReadPiece = 1u << 20;

// Eight tables: the CRC is taken eight bytes at a step, the same value as
// one byte at a time.
struct crc_tables {
  // t[k][i] is the CRC of byte i followed by k zero bytes, which lets a byte be looked up for its
  // distance from the end of an eight-byte step.
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  crc_tables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[0][i] = c;
    }
    // This needs a loop of its own: each entry indexes t[0] by an arbitrary byte, so t[0] must be
    // complete first, and k must rise because table k is built from table k - 1.
    for (std::uint32_t i = 0; i < 256; ++i)
      for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
};
// The tables are built on first use; initialization of a local static is thread-safe, so several
// workers may arrive here at once.
const crc_tables& tables() {
  static const crc_tables instance;
  return instance;
}

// Copies at most 255 bytes and writes no terminator. The field must be zeroed beforehand, as the
// request builders do, so that the name ends in a zero byte.
void put_name(std::uint8_t* field, std::string_view name) {
  std::memcpy(field, name.data(), std::min(name.size(), kNameField - 1));
}

}  // namespace

// ---------------------------------------------------------------------------
// Codecs
// ---------------------------------------------------------------------------

std::uint32_t upgrade_crc(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  const auto& t = tables().t;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // The running CRC is folded into the first four bytes only. The first byte has seven more behind
  // it in the step and goes through t[7], the eighth has none and goes through t[0]. Up to seven
  // leftover bytes take the plain loop below, so the result doesn't depend on how the input is
  // split between calls.
  while (n >= 8) {
    const std::uint32_t lo = load_le32(p) ^ crc;
    const std::uint32_t hi = load_le32(p + 4);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
          t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

std::optional<std::vector<package_section>> check_device_package(std::span<const std::uint8_t> file) {
  if (file.size() < kPackageHeadSize) return std::nullopt;
  // The stored CRC can't cover itself, so the sum runs over bytes 0 to 3 and carries on from byte
  // 8.
  std::uint32_t crc = upgrade_crc(0, file.subspan(0, 4));
  crc = upgrade_crc(crc, file.subspan(8));
  if (crc != load_le32(file.data() + 4)) return std::nullopt;
  const std::uint64_t count = load_le32(file.data() + 12);
  // Dividing the room left instead of multiplying the count keeps a huge count from overflowing. A
  // file of 460 bytes has 184 after the head, so it may claim 2 entries but not 3. This also
  // bounds the reserve below.
  if (count > (file.size() - kPackageHeadSize) / kPackageEntrySize) return std::nullopt;
  std::vector<package_section> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = file.data() + kPackageHeadSize + i * kPackageEntrySize;
    package_section s;
    s.offset = load_le32(e + 8);
    s.length = load_le32(e + 12);
    s.bit = load_le32(e + 16);
    // The sum is taken in 64 bits: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32
    // bits and pass. upgrade_package later slices the file by these numbers without checking them
    // again.
    if (static_cast<std::uint64_t>(s.offset) + s.length > file.size()) return std::nullopt;
    out.push_back(s);
  }
  return out;
}

// A backslash counts as a separator only when the path holds no slash: "C:\fw\x.bin" gives
// "x.bin", but "a/b\c" gives "b\c". A path that ends in its separator gives an empty name.
std::string upgrade_file_name(std::string_view path) {
  std::size_t cut = path.find_last_of('/');
  if (cut == std::string_view::npos) cut = path.find_last_of('\\');
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  return std::string(name.substr(0, kNameField - 1));
}

std::vector<std::uint8_t> package_request_body(std::uint32_t login_id, std::span<const std::uint8_t> file,
                                               std::size_t sections, std::string_view name) {
  // The head and entries are copied straight from the file, so `sections` must be the count that
  // check_device_package found. With 2 sections that is 276 + 184 = 460 bytes, the name starts at
  // 464 and the body is 720 bytes long.
  const std::size_t head_and_entries = kPackageHeadSize + sections * kPackageEntrySize;
  std::vector<std::uint8_t> body(4 + head_and_entries + kNameField, 0);
  store_le32(body.data(), login_id);
  std::memcpy(body.data() + 4, file.data(), head_and_entries);
  put_name(body.data() + 4 + head_and_entries, name);
  return body;
}

std::vector<std::uint8_t> camera_request_body(std::uint32_t login_id, std::uint32_t file_size,
                                              std::uint32_t camera_mask, const std::uint32_t camera_block[8],
                                              std::string_view name) {
  // Login, size and mask fill bytes 0 to 11, bytes 12 to 15 stay zero, the name takes 16 to 271
  // and the eight block words 272 to 303, which makes 304.
  std::vector<std::uint8_t> body(kCameraBody, 0);
  store_le32(body.data(), login_id);
  store_le32(body.data() + 4, file_size);
  store_le32(body.data() + 8, camera_mask);
  put_name(body.data() + 16, name);
  for (int k = 0; k < 8; ++k) store_le32(body.data() + 16 + kNameField + 4 * k, camera_block[k]);
  return body;
}

std::vector<std::uint8_t> by_name_request_body(std::uint32_t login_id, std::uint32_t file_size,
                                               std::string_view name) {
  std::vector<std::uint8_t> body(kByNameBody, 0);
  // This body opens with its own length, ahead of the login. The name lies at 40 to 295 and the
  // file size at 296; the bytes not written stay zero.
  store_le32(body.data(), static_cast<std::uint32_t>(kByNameBody));
  store_le32(body.data() + 4, login_id);
  put_name(body.data() + 40, name);
  store_le32(body.data() + 40 + kNameField, file_size);
  return body;
}

std::optional<wanted_sections> read_wanted_sections(std::span<const std::uint8_t> body) {
  if (body.size() < 8) return std::nullopt;
  return wanted_sections{load_le32(body.data()), load_le32(body.data() + 4)};
}

end_check_result read_end_check(const msghead& request, const msghead& answer, std::span<const std::uint8_t> body) {
  // The order of the tests matters: the status and body mean something only once the answer is
  // known to belong to this request, and a refusal wins over whatever the body holds. With status
  // 0, an empty body is accepted, a first byte of 0 is failed and any other first byte is writing.
  if (!device_job::answers(request, answer)) return end_check_result::mismatch;
  if (answer.ack != 0) return end_check_result::refused;
  if (body.empty()) return end_check_result::accepted;
  return body[0] == 0 ? end_check_result::failed : end_check_result::writing;
}

flash_progress read_flash_progress(const msghead& head, std::span<const std::uint8_t> body) {
  // A done message counts whatever its body holds, while a percent message without a body has no
  // value to report and falls through to failed, as does any other sub.
  if (head.sub == kSubFlashDone) return {flash_progress::done, 0};
  if (head.sub == kSubFlashPercent && !body.empty()) return {flash_progress::percent, body[0]};
  return {flash_progress::failed, 0};
}

std::uint32_t read_camera_entries(std::span<const std::uint8_t> body, std::vector<camera_entry>& out) {
  out.clear();
  if (body.size() < 4) return 0;
  const std::uint32_t size = load_le32(body.data());
  if (size < kCameraEntryMinSize) return size;
  // `at` advances only past an entry that lay whole inside the body, so the subtraction can't
  // wrap. A 40-byte body with size 12 gives entries at 0, 12 and 24, and the last 4 bytes are
  // ignored. The first entry's size is used for all of them.
  for (std::size_t at = 0; body.size() - at >= size; at += size) {
    camera_entry e;
    e.offset = at;
    e.channel = static_cast<std::int32_t>(load_le32(body.data() + at + 4));
    e.finished = body[at + 8] != 0;
    out.push_back(e);
  }
  return size;
}

void clear_camera(std::uint32_t& mask, std::uint32_t block[8], std::int32_t channel) {
  // This range check keeps the index within the eight words and the shift non-negative. Channel
  // 40, for example, clears bit 8 of block[1].
  if (channel < 0 || channel > 255) return;
  if (channel < 32) mask &= ~(1u << channel);
  else block[channel / 32] &= ~(1u << (channel % 32));
}

bool cameras_done(std::uint32_t mask, const std::uint32_t block[8]) {
  if (mask != 0) return false;
  for (int k = 0; k < 8; ++k)
    if (block[k] != 0) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Handle
// ---------------------------------------------------------------------------

CRemoteUpgradeHandle::CRemoteUpgradeHandle(device_connection* connection)
    : device_job(connection, "upgrade"), answer_(std::make_unique<msgbuf>()) {
  answer_->head = msghead{};
}

CRemoteUpgradeHandle::~CRemoteUpgradeHandle() {
  // The worker must be gone before its buffers are.
  stop();
  msgbuf_release(*answer_);
  platform::free_low_memory(low_, low_size_);
}

int CRemoteUpgradeHandle::Start(const KavroRemoteUpgradeParam& p) {
  if (p.path == nullptr) return 0;
  path_ = p.path;
  callback_ = p.callback;
  user_ = p.user;
  type_ = p.upgrade_type;
  camera_mask_ = p.camera_mask;
  std::memcpy(camera_block_, p.camera_block, sizeof camera_block_);
  pause_ = p.pause_ms;
  // Running is set before the worker is queued, because open_and_request gives up when it finds
  // the flag down. It is taken back if queueing fails.
  set_running(true);
  if (!queue_worker([this] { Run(); })) {
    set_running(false);
    return 0;
  }
  return 1;
}

void CRemoteUpgradeHandle::report(std::uint32_t code, std::uint32_t param) {
  if (gEnableRemoteUpgradeStatus)
    log_write("%s DownloadRecord=%p %s param=%u\n", label().c_str(), static_cast<void*>(this),
              event_name(code, event_sender::upgrade), param);
  deliver_while_running([&] { deliver_upgrade_event(callback_, user_, false, code, param); });
}

// Text beyond 511 characters is cut. The finished text is logged through "%s", so a percent sign
// in it isn't read as a format again.
void CRemoteUpgradeHandle::note(const char* format, ...) const {
  if (!gEnableRemoteUpgradeStatus) return;
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  log_write("%s", text);
}

bool CRemoteUpgradeHandle::read_file() {
  platform::file f;
  if (f.open(path_, platform::file_mode::read) != 0) {
    log_print(log_err, mod_important, "%s upgrade=%p cannot open the upgrade file\n", label().c_str(),
              static_cast<void*>(this));
    return false;
  }
  const std::int64_t size = f.size();
  const std::int64_t at = f.tell();
  // The length counts from the current position to the end and must fit 32 bits, since the
  // requests and section offsets carry sizes as u32.
  if (size < 0 || at < 0 || size - at > 0xFFFFFFFFll) return false;
  const auto length = static_cast<std::size_t>(size - at);
  // Not zeroed: every byte is read over at once.
  file_block_.reset(new (std::nothrow) std::uint8_t[length == 0 ? 1 : length]);
  if (!file_block_) {
    log_print(log_err, mod_important, "%s upgrade=%p no memory for %lld bytes\n", label().c_str(),
              static_cast<void*>(this), static_cast<long long>(size - at));
    return false;
  }
  file_ = {file_block_.get(), length};
  // A read may return less than was asked, so the loop continues from what it has. Zero or an
  // error before the expected length fails the load. An empty file skips the loop and loads
  // successfully.
  for (std::size_t got = 0; got < file_.size();) {
    const std::int64_t n = f.read(file_.data() + got, std::min(kFileReadPiece, file_.size() - got));
    if (n <= 0) {
      log_print(log_err, mod_important, "%s upgrade=%p upgrade file cut short\n", label().c_str(),
                static_cast<void*>(this));
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void CRemoteUpgradeHandle::Run() {
  if (!read_file()) {
    report(KavroMsgRemoteUpgradeReadFileFail);
    release_file();
    return;
  }
  // The progress state starts afresh for each run. With the last percent at 0, a computed 0 isn't
  // reported, and the first percent event waits for the spacing counted from here.
  total_ = file_.size();
  sent_ = 0;
  last_percent_ = 0;
  percent_tick_ = std::chrono::steady_clock::now();
  crc_ = 0;
  switch (type_) {
    case 3: upgrade_package(kMainPackage); break;
    case 6: upgrade_package(kMainPackageAlt); break;
    case 4:
    case 5: upgrade_cameras(); break;
    case 7: upgrade_by_name(); break;
    default:
      log_print(log_err, mod_important, "%s upgrade=%p upgrade type %u has no kind\n", label().c_str(),
                static_cast<void*>(this), type_);
      report(KavroMsgRemoteUpgradeClosed);
      break;
  }
  // Every exchange returns here, whether it succeeded or not, so the exchanges themselves neither
  // close the socket nor drop the file they are still sending from.
  kill_socket();
  release_file();
}

void CRemoteUpgradeHandle::release_file() {
  file_ = {};
  file_block_.reset();
}

bool CRemoteUpgradeHandle::open_and_request(const device_login_record& record, const msghead& head,
                                            const std::vector<std::uint8_t>& body, std::uint32_t recv_ms) {
  // A stopped job leaves without an event, unlike the failures below.
  if (!running()) return false;
  if (!connection()->logged_in()) {
    report(KavroMsgRemoteUpgradeClosed);
    return false;
  }
  // The opening request carries 0 where later messages carry this counter, so the count for data
  // and check messages begins at 1.
  counter_ = 1;
  socket_times times;
  times.connect_ms = 15000;
  times.send_ms = 15000;
  times.recv_ms = recv_ms;
  socket_ = connect(record, times);
  msgbuf& answer = *answer_;
  answer.head = msghead{};
  // The order of the operands matters: a failed connect must be caught before the socket is used,
  // and the answer's head is compared only after the exchange succeeded.
  if (socket_ == nullptr || !socket_->Transact(head, body.data(), answer) || !answers(head, answer.head)) {
    note("SendReq fail\n");
    report(KavroMsgRemoteUpgradeClosed);
    return false;
  }
  return true;
}

bool CRemoteUpgradeHandle::request_accepted() {
  const std::uint16_t ack = answer_->head.ack;
  // Closed is the verdict for any status without a code of its own. Statuses 50 and 51 keep it
  // too, but also set the last error. A refusal thus yields one event.
  std::uint32_t code = KavroMsgRemoteUpgradeClosed;
  switch (ack) {
    case 0: return true;
    case 50:
    case 51: set_last_error_for_ack(ack); break;
    case 60: code = KavroMsgRemoteUpgrading; break;
    case 61: code = KavroMsgRemoteUpgradeVerError; break;
    case 63: code = KavroMsgRemoteUpgradeVerSame; break;
    case 64: code = KavroMsgRemoteUpgradeLanguageError; break;
    case 67: code = KavroMsgRemoteInUserInterface; break;
    default: break;
  }
  report(code);
  return false;
}

// The spacing in SendFileData can swallow the last step: if 97 was reported 50 ms before the final
// piece, 100 is skipped there and made up for here. Nothing is sent when 100 already went out.
void CRemoteUpgradeHandle::report_percent_100() {
  if (last_percent_ == 100) return;
  report(KavroMsgRemoteUpgradePercent, 100);
  last_percent_ = 100;
  percent_tick_ = std::chrono::steady_clock::now();
}

bool CRemoteUpgradeHandle::SendFileData(std::uint16_t command, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    // A length of 10000 goes out as pieces of 4096, 4096 and 1808 bytes.
    const std::size_t piece = std::min(length, kUpgradePiece);
    bool ok;
    // Type 7 sends bare file bytes: no head, no counter and no CRC, so `command` is unused for it.
    if (type_ == 7) {
      ok = socket_->Send(data, static_cast<std::uint32_t>(piece)) != 0;
    } else {
      msghead h;
      h.main = command;
      h.sub = kSubData;
      h.size = static_cast<std::uint32_t>(piece);
      h.seq = counter_++;
      ok = socket_->SendHeadAndPayload(&h, data, static_cast<std::uint32_t>(piece)) != 0;
      // Only pieces that were sent enter the CRC, in sending order. It carries over from one call
      // to the next, so the value in end_check covers all the sections sent, not just the last.
      if (ok) crc_ = upgrade_crc(crc_, {data, piece});
    }
    if (!ok) {
      report(KavroMsgRemoteUpgradeClosed);
      return false;
    }
    data += piece;
    length -= piece;
    // sent_ is 64 bits wide, so multiplying by 100 doesn't overflow for a file near 4 GiB. With a
    // total of 10000 the three pieces above give 40, 81 and 100.
    sent_ += piece;
    // A device that wants fewer bytes than its sections hold still sees 100 at most.
    const std::uint32_t percent =
        total_ == 0 ? 100u : static_cast<std::uint32_t>(std::min<std::uint64_t>(sent_ * 100 / total_, 100));
    const auto now = std::chrono::steady_clock::now();
    // Both conditions must hold, so a fast transfer skips percents instead of flooding the
    // callback with one event per piece.
    if (percent != last_percent_ && now - percent_tick_ >= scaled(std::chrono::milliseconds(kPercentSpacingMs))) {
      report(KavroMsgRemoteUpgradePercent, percent);
      last_percent_ = percent;
      percent_tick_ = now;
    }
    if (pause_ != 0 && !pause(pause_)) return false;
  }
  return true;
}

bool CRemoteUpgradeHandle::end_check(std::uint16_t command, bool with_763) {
  const device_login_record record = connection()->record_copy();
  if (with_763) {
    const msghead sections_end = request_head(record, command, kSubSectionsEnd, 0, counter_++);
    if (!socket_->SendMsg(sections_end, nullptr)) {
      report(KavroMsgRemoteUpgradeClosed);
      return false;
    }
  }
  // The device gets the CRC of what was sent as four little-endian bytes. This must follow the
  // last data piece, as a later piece would change the value.
  std::uint8_t crc[4];
  store_le32(crc, crc_);
  const msghead check = request_head(record, command, kSubCheckEnd, 4, counter_++);
  if (!socket_->SendMsg(check, crc)) {
    report(KavroMsgRemoteUpgradeClosed);
    return false;
  }
  msgbuf& answer = *answer_;
  msgbuf_release(answer);
  answer.head = msghead{};
  if (!socket_->SetRecvTimeout(30000) || !socket_->RecvMsg(answer)) {
    report(KavroMsgRemoteUpgradeClosed);
    return false;
  }
  const std::span<const std::uint8_t> body(answer.payload(), answer.head.size);
  switch (read_end_check(check, answer.head, body)) {
    case end_check_result::mismatch:
      log_print(log_warn, mod_important, "%s upgrade=%p end check answered by main %u sub %u seq %u\n",
                label().c_str(), static_cast<void*>(this), answer.head.main, answer.head.sub, answer.head.seq);
      report(KavroMsgRemoteUpgradeClosed);
      return false;
    case end_check_result::refused:
      set_last_error_for_ack(answer.head.ack);
      note("check end rsp ack = %u\n", answer.head.ack);
      report(KavroMsgRemoteUpgradeClosed);
      return false;
    case end_check_result::accepted:
      // An accepted check returns false although the upgrade succeeded: false means that nothing
      // is left to wait for, and the final event has already gone out.
      report(KavroMsgRemoteUpgradeOK);
      return false;
    case end_check_result::failed:
      report(KavroMsgRemoteUpgradeClosed);
      return false;
    case end_check_result::writing:
      return true;
  }
  return false;
}

// The file is checked before any connection is made, so a damaged package costs the device
// nothing.
void CRemoteUpgradeHandle::upgrade_package(std::uint16_t command) {
  auto sections = check_device_package(file_);
  if (!sections) {
    log_print(log_err, mod_important, "%s upgrade=%p not a whole device package (%zu bytes)\n", label().c_str(),
              static_cast<void*>(this), file_.size());
    report(KavroMsgRemoteUpgradeInvalidFile);
    return;
  }
  sections_ = std::move(*sections);
  const device_login_record record = connection()->record_copy();
  const auto body = package_request_body(record.login_value, file_, sections_.size(), upgrade_file_name(path_));
  const msghead head = request_head(record, command, 0, static_cast<std::uint32_t>(body.size()), 0);
  if (!open_and_request(record, head, body, 15000) || !request_accepted()) return;

  const auto wanted = read_wanted_sections({answer_->payload(), answer_->head.size});
  if (!wanted) {
    log_print(log_warn, mod_important, "%s upgrade=%p request answer of %u bytes holds no wanted sections\n",
              label().c_str(), static_cast<void*>(this), answer_->head.size);
    report(KavroMsgRemoteUpgradeClosed);
    return;
  }
  note("Rsp want %llu data\n", static_cast<unsigned long long>(wanted->bytes));
  // From here progress is measured against what the device wants, not the file size. If it wants 0
  // bytes, sending is skipped but the end check still runs, with a CRC of 0.
  total_ = wanted->bytes;
  if (total_ != 0) {
    if (!socket_->SetSendTimeout(30000)) {
      report(KavroMsgRemoteUpgradeClosed);
      return;
    }
    for (const package_section& s : sections_) {
      // Sections go out in the order of their entries. A mask of 5 picks those with bit 0 or 2,
      // and a section with bit 35 is tested against mask bit 3.
      if ((wanted->mask & (1u << (s.bit % 32))) == 0) continue;
      if (!SendFileData(command, file_.data() + s.offset, s.length)) {
        report(KavroMsgRemoteUpgradeReadFileFail);
        return;
      }
    }
    report_percent_100();
  }
  if (end_check(command, true)) write_flash();
}

void CRemoteUpgradeHandle::write_flash() {
  report(MsgRemoteUpgradeWriteFlashInProgress);
  // Only a device that has written all of its flash may drop the connection
  // to restart; before that a loss or a silence is a failed upgrade.
  bool flash_written = false;
  msgbuf& answer = *answer_;
  for (;;) {
    msgbuf_release(answer);
    answer.head = msghead{};
    if (!socket_->RecvMsg(answer)) {
      if (!flash_written)
        log_print(log_warn, mod_important, "%s upgrade=%p connection lost while the device writes its flash\n",
                  label().c_str(), static_cast<void*>(this));
      report(flash_written ? KavroMsgRemoteUpgradeOK : KavroMsgRemoteUpgradeClosed);
      return;
    }
    const flash_progress step = read_flash_progress(answer.head, {answer.payload(), answer.head.size});
    switch (step.kind) {
      case flash_progress::percent:
        report(KavroMsgRemoteUpgradePercent, step.value);
        // Once set, this stays set, but it only changes the meaning of a lost connection; an
        // explicit failure message after 100 percent still fails the upgrade.
        if (step.value >= 100) flash_written = true;
        break;
      case flash_progress::done:
        report(KavroMsgRemoteUpgradeOK);
        return;
      case flash_progress::failed:
        note("check end rsp ack = %u\n", answer.head.ack);
        report(KavroMsgRemoteUpgradeClosed);
        return;
    }
  }
}

void CRemoteUpgradeHandle::upgrade_cameras() {
  const device_login_record record = connection()->record_copy();
  const auto body = camera_request_body(record.login_value, static_cast<std::uint32_t>(file_.size()), camera_mask_,
                                        camera_block_, upgrade_file_name(path_));
  const msghead head = request_head(record, kMainCameras, 0, static_cast<std::uint32_t>(body.size()), 0);
  if (!open_and_request(record, head, body, 15000) || !request_accepted()) return;
  total_ = file_.size();
  // The cameras get the file as one unbroken run, with no section table, which is why the end
  // check below leaves out the 763 message.
  if (!SendFileData(kMainCameras, file_.data(), file_.size())) {
    report(KavroMsgRemoteUpgradeReadFileFail);
    return;
  }
  report_percent_100();
  if (end_check(kMainCameras, false)) camera_progress();
}

const std::uint8_t* CRemoteUpgradeHandle::low_copy(std::span<const std::uint8_t> body) {
  // The block only grows and is reused, so each message overwrites the entries of the one before.
  // Sizes are rounded up to 64 KiB: a body of 70000 bytes gets 131072.
  if (body.size() > low_size_) {
    platform::free_low_memory(low_, low_size_);
    // Pointer and size are cleared before allocating, so that after a failure the next call tries
    // again and the destructor doesn't free the old block twice.
    low_ = nullptr;
    low_size_ = 0;
    const std::size_t size = (body.size() + 0xFFFF) & ~static_cast<std::size_t>(0xFFFF);
    low_ = static_cast<std::uint8_t*>(platform::alloc_low_memory(size));
    if (low_ == nullptr) return nullptr;
    low_size_ = size;
  }
  std::memcpy(low_, body.data(), body.size());
  return low_;
}

void CRemoteUpgradeHandle::camera_progress() {
  report(MsgRemoteUpgradeWriteFlashInProgress);
  msgbuf& answer = *answer_;
  for (;;) {
    // The status is saved because the head is wiped before the next receive, and the log line for
    // a lost connection needs the last one that arrived.
    const std::uint16_t last_ack = answer.head.ack;
    msgbuf_release(answer);
    answer.head = msghead{};
    if (!socket_->RecvMsg(answer)) {
      note("check end rsp ack = %u\n", last_ack);
      report(KavroMsgRemoteUpgradeClosed);
      return;
    }
    const std::span<const std::uint8_t> body(answer.payload(), answer.head.size);
    const std::uint32_t size = read_camera_entries(body, entries_);
    if (size != 0 && entries_.empty())
      log_print(log_warn, mod_important, "%s upgrade=%p camera progress of %zu bytes with entry size %u skipped\n",
                label().c_str(), static_cast<void*>(this), body.size(), size);
    // The event parameter is 32 bits wide and carries the entry's address, so the entries are
    // moved to memory below 4 GiB, where the cast loses nothing.
    const std::uint8_t* low = entries_.empty() ? nullptr : low_copy(body);
    if (!entries_.empty() && low == nullptr)
      log_print(log_err, mod_important, "%s upgrade=%p no memory below 4 GiB for camera progress\n", label().c_str(),
                static_cast<void*>(this));
    for (const camera_entry& e : entries_) {
      if (low != nullptr)
        report(KavroMsgRemoteUpgradeIPCPercent,
               static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(low + e.offset)));
      // Finished cameras are cleared even when the copy failed and no event could be sent;
      // otherwise the loop would keep waiting for cameras that are done.
      if (e.finished) clear_camera(camera_mask_, camera_block_, e.channel);
    }
    // The mask and block copied in Start serve as the list of cameras still working. When both are
    // empty the exchange ends without a further event.
    if (cameras_done(camera_mask_, camera_block_)) return;
  }
}

void CRemoteUpgradeHandle::upgrade_by_name() {
  const device_login_record record = connection()->record_copy();
  const auto body = by_name_request_body(record.login_value, static_cast<std::uint32_t>(file_.size()),
                                         upgrade_file_name(path_));
  const msghead head = request_head(record, kMainByName, 0, static_cast<std::uint32_t>(body.size()), 0);
  if (!open_and_request(record, head, body, 35000)) return;
  // One status variable serves both stages: a refusal of the request goes straight to the switch,
  // while 0 leads to the transfer and is then replaced by the device's final verdict. Only the
  // refusal sets the last error.
  std::uint16_t status = answer_->head.ack;
  if (status == 0) {
    total_ = file_.size();
    if (!SendFileData(kMainByName, file_.data(), file_.size())) {
      report(KavroMsgRemoteUpgradeReadFileFail);
      return;
    }
    report_percent_100();
    msgbuf& answer = *answer_;
    msgbuf_release(answer);
    answer.head = msghead{};
    if (!socket_->RecvMsg(answer)) {
      note("RecvRsp fail\n");
      report(KavroMsgRemoteUpgradeClosed);
      return;
    }
    status = answer.head.ack;
  } else {
    set_last_error_for_ack(status);
  }
  // This exchange has a status table of its own: 1, 2 and 3 have meanings here that
  // request_accepted doesn't know, so the two can't be merged.
  switch (status) {
    case 0: note("Upgrade success\n"); report(KavroMsgRemoteUpgradeOK); break;
    case 1: note("Upgrade fail\n"); report(KavroMsgRemoteUpgradeClosed); break;
    case 2: note("Upgrade file name error\n"); report(KavroMsgRemoteUpgradeInvalidFile); break;
    case 3: note("Upgrade version same error\n"); report(KavroMsgRemoteUpgradeVerSame); break;
    case 60: note("Upgrading\n"); report(KavroMsgRemoteUpgrading); break;
    case 67: note("Upgrade In User Interface\n"); report(KavroMsgRemoteInUserInterface); break;
    default: note("Upgrade file unknown error, ack:%d\n", status); report(KavroMsgRemoteUpgradeClosed); break;
  }
}

}  // namespace kavro
