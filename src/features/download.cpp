// Record download: the handle, its worker and the private-protocol road.
#include "features/download.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <json/json.h>
#include <openssl/crypto.h>

#include "runtime/json.h"
#include "runtime/runtime.h"
#include "runtime/time_source.h"
#include "session/private_key.h"
#include "stream/download_client.h"

namespace kavro {

namespace {

// Downloads recordings into container files on one worker per handle. StartByFile or StartByTime
// copies the request into descriptors and names and queues Run, which makes passes over the
// private socket (request, receive_loop, on_frame) or the stream client (stream_pass and its
// status callbacks). index_ is the recording in work, and attempts_left_ is one budget of losses
// for the whole download, not per file. A pass cut short by a loss leaves the file or wrapper open
// for the next one to continue. Clearing running_ ends the passes, and Stop waits until the worker
// has set exit_event_.
constexpr std::uint16_t kMainDownload = 131;
constexpr std::uint8_t kPackTypeEnd = 3;
constexpr std::uint16_t kSecureEnd = 3;
constexpr std::uint32_t kAttempts = 6;
constexpr std::uint32_t kBodyHeadSize = 24;
constexpr std::size_t kNameSize = 512;
constexpr std::size_t kSpillLimit = kFrameHeadSize + kMaxPayload;  // 16 MiB of payload at most

// Marks the thread that runs a handle's worker, so Stop can recognise a call from inside a
// callback, where waiting for the worker would never end.
thread_local CRecordDownloadHandle* tls_worker = nullptr;

std::size_t kind_size(std::uint32_t kind) {
  switch (kind) {
    case 1: return sizeof(KavroRecordFileItem);
    case 2: return sizeof(KavroRecordFileItemV1);
    case 3: return sizeof(KavroRecordFileItemV2);
    default: return 0;
  }
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Eight bytes, the year low byte first: 2024-03-05 starts E8 07 03 05. date_time_text reads the
// same layout back, so the two must change together.
void store_date_time(std::uint8_t* p, const KavroDateTime& t) {
  store_le16(p, t.year);
  p[2] = t.month;
  p[3] = t.day;
  p[4] = t.hour;
  p[5] = t.minute;
  p[6] = t.second;
  p[7] = 0;
}

// A name that fills its slot to the last byte has no terminator, so the search stops at max.
std::string text_of(const char* p, std::size_t max) { return std::string(p, strnlen(p, max)); }

}  // namespace

// ---------------------------------------------------------------------------
// Times
// ---------------------------------------------------------------------------

std::uint32_t DateTimeToEpochSeconds(const KavroDateTime& t) {
  // No time zone is applied. For 2024-03-01 00:00:00 the years give 19723 days, January and
  // February 31 + 29, the day 0: 19783 days, or 1709251200 seconds. The second test of the month
  // loop keeps a month above 12 inside the table.
  static constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::int64_t days = 0;
  for (int y = 1970; y < t.year; ++y) days += is_leap(y) ? 366 : 365;
  for (int m = 1; m < t.month && m <= 12; ++m) days += (m == 2 && is_leap(t.year)) ? 29 : kMonthDays[m - 1];
  days += static_cast<std::int64_t>(t.day) - 1;
  return static_cast<std::uint32_t>(((days * 24 + t.hour) * 60 + t.minute) * 60 + t.second);
}

KavroDateTime EpochSecondsToDateTime(std::int64_t seconds) {
  KavroDateTime out{};
  // Times below zero become 0, which covers a resume whose key frame lies in the first second; a
  // failed conversion returns the all-zero record.
  const std::time_t s = static_cast<std::time_t>(seconds < 0 ? 0 : seconds);
  std::tm tm{};
  if (gmtime_r(&s, &tm) == nullptr) return out;
  out.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
  out.month = static_cast<std::uint8_t>(tm.tm_mon + 1);
  out.day = static_cast<std::uint8_t>(tm.tm_mday);
  out.hour = static_cast<std::uint8_t>(tm.tm_hour);
  out.minute = static_cast<std::uint8_t>(tm.tm_min);
  out.second = static_cast<std::uint8_t>(tm.tm_sec);
  return out;
}

// ---------------------------------------------------------------------------
// Start codes
// ---------------------------------------------------------------------------

const std::uint8_t* FindStartCode(const std::uint8_t* from, const std::uint8_t* end) {
  const std::uint8_t* p = from;
  while (end - p >= 3) {
    // A start code begins with a zero byte: eight bytes without one hold none.
    if (end - p >= 8) {
      std::uint64_t x;
      // memcpy because p may be unaligned. The expression below is non-zero exactly when one of
      // the eight bytes is zero: subtracting 1 from a zero byte sets its high bit, and ~x removes
      // bytes whose high bit was set already. The byte order plays no part.
      std::memcpy(&x, p, 8);
      if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    // In 00 00 00 01 the match comes at the second byte, and the look back at p[-1] returns the
    // first, so the extra zero counts as part of the code and not as the end of the unit before.
    // The test against from keeps that look inside the range.
    if (p[0] == 0 && p[1] == 0 && p[2] == 1) return (p > from && p[-1] == 0) ? p - 1 : p;
    ++p;
  }
  return end;
}

namespace {

// Walks the NAL units of a payload: fn(nal begin, nal end) for each; false
// when the payload holds no start code.
template <typename Fn>
bool for_each_nal(const std::uint8_t* b, const std::uint8_t* e, Fn fn) {
  const std::uint8_t* sc = FindStartCode(b, e);
  if (sc == e) return false;
  while (sc < e) {
    // The next steps pass over the code's zeros and its 01. For 00 00 01 67 AA 00 00 01 68, fn
    // gets 67 AA and then 68; the last unit runs to the end of the payload.
    const std::uint8_t* p = sc;
    while (p < e && *p == 0) ++p;
    if (p < e) ++p;  // the 01 of the start code
    const std::uint8_t* next = FindStartCode(p, e);
    fn(p, next);
    sc = next;
  }
  return true;
}

}  // namespace

std::size_t AnnexBLength(std::span<const std::uint8_t> payload) {
  // Counts four code bytes per unit whatever the input had: the nine bytes 00 00 01 67 AA 00 00 01
  // 68 need 6 + 5 = 11. A payload without a code keeps its size, as RewriteAnnexB copies it
  // unchanged.
  std::size_t n = 0;
  const bool any = for_each_nal(payload.data(), payload.data() + payload.size(),
                                [&](const std::uint8_t* b, const std::uint8_t* e) { n += 4 + (e - b); });
  return any ? n : payload.size();
}

// Copies head and units with memcpy, so out must not overlap frame. It needs room for the larger
// of the rewritten and the old frame, a size NormaliseFrameStartCodes works out first. The result
// is the payload length without the head.
std::uint32_t RewriteAnnexB(std::uint8_t* out, const std::uint8_t* frame, std::uint32_t frame_length) {
  std::memcpy(out, frame, kFrameHeadSize);
  const std::uint8_t* b = frame + kFrameHeadSize;
  const std::uint8_t* e = frame + frame_length;
  std::uint8_t* w = out + kFrameHeadSize;
  const bool any = for_each_nal(b, e, [&](const std::uint8_t* nb, const std::uint8_t* ne) {
    static constexpr std::uint8_t kCode[4] = {0, 0, 0, 1};
    std::memcpy(w, kCode, 4);
    std::memcpy(w + 4, nb, static_cast<std::size_t>(ne - nb));
    w += 4 + (ne - nb);
  });
  if (!any) {
    std::memcpy(w, b, static_cast<std::size_t>(e - b));
    w += e - b;
  }
  const auto payload = static_cast<std::uint32_t>(w - out - kFrameHeadSize);
  // The length in the copied head must match the rewritten payload, or a reader would look for the
  // next frame in the wrong place.
  if (any) store_le32(out + 12, payload);
  // The rewrite can also be shorter, for instance when surplus zeros stood before the first code.
  // The rest up to the old length is zeroed, so nothing old remains in a reused buffer.
  if (payload + kFrameHeadSize < frame_length) std::memset(w, 0, frame_length - payload - kFrameHeadSize);
  return payload;
}

int NormaliseFrameStartCodes(CBaseRecordFile& file, std::uint8_t* frame, std::uint32_t* length,
                             std::vector<std::uint8_t>& spill) {
  if (*length < kFrameHeadSize) return file.WriteFrame(frame, length, nullptr);
  // The smaller of the declared and the received length, so a head that declares too much cannot
  // make the scan read past the frame.
  const std::uint32_t payload = std::min<std::uint32_t>(frame_data_length_at(frame), *length - kFrameHeadSize);
  const std::uint8_t* data = frame + kFrameHeadSize;
  static constexpr std::uint8_t kCode[4] = {0, 0, 0, 1};
  const std::uint8_t codec = frame[5];
  if (std::memcmp(frame, kFrameMagic, 4) != 0 || frame[4] == kFrameTypeA || !(is_h264_codec(codec) || is_h265_codec(codec)))
    return file.WriteFrame(frame, length, nullptr);
  const std::uint32_t in_length = payload + static_cast<std::uint32_t>(kFrameHeadSize);
  // Each three-byte code makes this one byte longer than the payload, so an equal length together
  // with a leading four-byte code means there is nothing to change.
  const std::size_t rewritten = AnnexBLength({data, payload});
  // A frame that opens with a four-byte code may still carry three-byte ones
  // inside (encoders write them behind the delimiter and the parameter sets);
  // only a frame whose every code is four bytes goes out unchanged.
  if (rewritten == payload && payload >= 4 && std::memcmp(data, kCode, 4) == 0)
    return file.WriteFrame(frame, length, nullptr);
  // Covers the old length too, since RewriteAnnexB zeroes up to there when the result is shorter.
  const std::size_t need = std::max<std::size_t>(kFrameHeadSize + rewritten, in_length);
  std::uint8_t* out = nullptr;
  if (need <= kConversionBufferSize) {
    out = file.ConversionBuffer();
  } else if (need <= kSpillLimit) {
    // Rare: a frame whose rewrite outgrows the 2 MiB buffer gets one of its size.
    if (spill.size() < need) spill.resize(need);
    out = spill.data();
  }
  if (out == nullptr) return kRecordFail;
  *length = RewriteAnnexB(out, frame, in_length) + static_cast<std::uint32_t>(kFrameHeadSize);
  return file.WriteFrame(out, length, nullptr);
}

// ---------------------------------------------------------------------------
// Output names
// ---------------------------------------------------------------------------

std::string_view output_extension(std::string_view name) {
  // A dot in a folder name does not count: for /rec.d/clip the last dot lies before the base name,
  // so the extension is empty, and open_part refuses such a name.
  const std::size_t slash = name.find_last_of('/');
  const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < base) return {};
  return name.substr(dot + 1);
}

std::string part_name(std::string_view name, std::uint64_t first_frame_time_us) {
  // name must have an extension: the stem length subtracts the dot as well, and without one it
  // would lose a letter or wrap. open_part checks this first.
  const std::string_view ext = output_extension(name);
  const std::string_view stem = name.substr(0, name.size() - ext.size() - 1);
  // Rounds to the nearest second: 1600000 microseconds become 2, so clip.avi gives
  // clip_1970-01-01-00-00-02.avi.
  const KavroDateTime t = EpochSecondsToDateTime(static_cast<std::int64_t>((first_frame_time_us + 500000) / 1000000));
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "_%04d-%02d-%02d-%02d-%02d-%02d.", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  std::string out(stem);
  out += stamp;
  out += ext;
  return out;
}

std::string next_part_name(std::string_view name, std::uint64_t first_frame_time_us, std::vector<std::string>& used) {
  const auto taken = [&](const std::string& n) { return std::find(used.begin(), used.end(), n) != used.end(); };
  std::string out = part_name(name, first_frame_time_us);
  if (taken(out)) {
    const std::string_view ext = output_extension(name);
    const std::string stem = out.substr(0, out.size() - ext.size() - 1);
    // Two parts can begin in the same second; the second then gets _2 and the third _3. used holds
    // only names given out for this recording, so files already on disk are not looked at.
    for (std::size_t n = 2; taken(out); ++n) out = stem + "_" + std::to_string(n) + "." + std::string(ext);
  }
  used.push_back(out);
  return out;
}

// ---------------------------------------------------------------------------
// Handle
// ---------------------------------------------------------------------------

CRecordDownloadHandle::CRecordDownloadHandle(device_connection* connection)
    : connection_(connection),
      label_(connection->label()),
      answer_(std::make_unique<msgbuf>()),
      frames_(std::make_unique<frame_assembler>()),
      pack_(kMaxPackBytes + 16) {
  key_fetch_.connection = connection;
  log_print(log_info, mod_important, "[%s this:%p] create download\n", label_.c_str(), static_cast<void*>(this));
}

// Does not wait for the worker, which uses this object until it sets exit_event_, so the worker
// must have ended before the handle goes.
CRecordDownloadHandle::~CRecordDownloadHandle() {
  {
    std::lock_guard<platform::critical_section> g(socket_lock_);
    if (socket_) socket_->KillSocket(__LINE__);
    socket_.reset();
  }
  msgbuf_release(*answer_);
  log_print(log_info, mod_important, "[%s this:%p] destroy download\n", label_.c_str(), static_cast<void*>(this));
}

void CRecordDownloadHandle::log_line(const char* text) const {
  if (gEnableDownloadRecordStatus)
    log_write("%s download=%p channel=%u %s\n", label_.c_str(), static_cast<const void*>(this), channel_, text);
}

void CRecordDownloadHandle::post(std::uint32_t code, std::uint32_t param, std::uint32_t index) {
  if (gEnableDownloadRecordStatus)
    log_write("%s download=%p channel=%u index=%u param=%u %s\n", label_.c_str(), static_cast<void*>(this), channel_,
              index, param, event_name(code, event_sender::download));
  deliver_download_event(event_callback_, user_, code, param, index);
}

std::size_t CRecordDownloadHandle::item_size() const { return kind_size(list_kind_); }
std::uint8_t* CRecordDownloadHandle::item(std::size_t index) { return items_.data() + index * item_size(); }
std::uint32_t CRecordDownloadHandle::item_file_size(std::size_t index) { return load_le32(item(index) + 24); }

// What both start records carry under the same names.
template <class Param>
void CRecordDownloadHandle::take_common(const Param& p) {
  channel_ = p.channel;
  stream_type_ = p.stream_type;
  pass_through_ = p.pass_through;
  event_callback_ = p.event_callback;
  status_callback_ = p.status_callback;
  frame_callback_ = p.frame_callback;
  user_ = p.user;
  // 2 MiB become 2097152. 0 means no limit and is stored as the largest number, which the size
  // test in on_frame cannot exceed.
  max_part_size_ = p.max_part_mib == 0 ? ~0ull : static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.max_part_mib)) << 20;
  password_ = p.password != nullptr ? p.password : "";
  back_info_.reset();
  if (p.back_info != nullptr) {
    // A copy, because open_part needs it on the worker, when the caller's record may be gone.
    back_info_ = std::make_unique<BackInfo>();
    std::memcpy(back_info_->data(), p.back_info, kBackInfoSize);
  }
  key_fetch_.channel = channel_;
}

int CRecordDownloadHandle::StartByFile(const KavroDownloadByFileParam& p) {
  attempts_left_ = kAttempts;
  const std::size_t size = kind_size(p.list_kind);
  if (p.items == nullptr || p.names == nullptr || p.count <= 0 || size == 0) {
    log_print(log_err, mod_important, "[%s this:%p] download by file refused: items %p, names %p, count %d, kind %u\n",
              label_.c_str(), static_cast<void*>(this), p.items, static_cast<const void*>(p.names), p.count,
              p.list_kind);
    return 0;
  }
  list_kind_ = p.list_kind;
  const auto count = static_cast<std::size_t>(p.count);
  const auto* src = static_cast<const std::uint8_t*>(p.items);
  items_.assign(src, src + count * size);
  if (list_kind_ == 3) {
    // The texts belong to the caller: keep copies, never the pointers.
    item_type_texts_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const char* text = nullptr;
      std::memcpy(&text, src + i * size + sizeof(KavroRecordFileItemV1), sizeof text);
      if (text != nullptr) item_type_texts_[i] = text;
      std::memset(item(i) + sizeof(KavroRecordFileItemV1), 0, sizeof text);
    }
  }
  names_.clear();
  // p.names is one block of 512-byte slots: the name with index 2 starts at byte 1024. Each item
  // needs its slot, as names_.size() is later taken as the number of recordings.
  for (std::size_t i = 0; i < count; ++i) names_.push_back(text_of(p.names + i * kNameSize, kNameSize));
  take_common(p);
  mode_ = 0;
  return queue_worker();
}

int CRecordDownloadHandle::StartByTime(const KavroDownloadByTimeParam& p) {
  attempts_left_ = kAttempts;
  record_type_text_ = p.record_type_arr != nullptr ? p.record_type_arr : "";
  list_kind_ = p.record_type_arr != nullptr ? 3 : 2;
  segment_count_ = p.segment_count;
  total_size_ = p.total_size;
  items_.assign(item_size(), 0);
  std::uint8_t* it = item(0);
  store_le32(it, sizeof(KavroRecordFileItemV1));
  store_date_time(it + 4, p.begin);
  store_date_time(it + 12, p.end);
  store_le32(it + 20, p.record_type);
  // A time range names no single recording, so both id fields, byte 28 for the record and byte 32
  // for the disk event, are filled with ones.
  store_le32(it + 28, 0xFFFFFFFFu);
  store_le32(it + 32, 0xFFFFFFFFu);
  for (int i = 0; i < 4; ++i) store_le32(it + 48 + 4 * i, p.record_type_ex[i]);
  if (list_kind_ == 3) item_type_texts_.assign(1, record_type_text_);
  const std::uint32_t begin = DateTimeToEpochSeconds(p.begin);
  const std::uint32_t end = DateTimeToEpochSeconds(p.end);
  duration_ = static_cast<std::int32_t>(end - begin);
  // Frame times are in microseconds, hence the factor; the cast comes first so the product does
  // not wrap at 32 bits. Five seconds are added: an end of 1000 gives 1005000000, and on_frame
  // closes the range at the first key frame later than that.
  end_time_limit_ = (static_cast<std::uint64_t>(end) + 5) * 1000000ull;
  names_.assign(1, text_of(p.file_name, sizeof p.file_name));
  take_common(p);
  mode_ = 1;
  return queue_worker();
}

int CRecordDownloadHandle::queue_worker() {
  running_ = 1;
  // Reset before the item is queued, since the worker may finish at once. If the pool refuses, the
  // event is set by hand below, or a later Stop would wait for a worker that does not exist.
  exit_event_->reset();
  auto exit = exit_event_;
  if (!platform::queue_work_item([this, exit] { Run(); })) {
    log_print(log_err, mod_important, "[%s this:%p] download worker not queued\n", label_.c_str(),
              static_cast<void*>(this));
    running_ = 0;
    exit->set();
    return 0;
  }
  return 1;
}

bool CRecordDownloadHandle::Stop() {
  if (tls_worker == this) {
    log_print(log_err, mod_important, "[%s this:%p] stop download from its own callback refused\n", label_.c_str(),
              static_cast<void*>(this));
    return false;
  }
  log_line("user call stop download");
  // running_ goes first: request tests it under the socket lock, so it either gives up or has its
  // socket in place for kill_socket below. The event then ends pauses and waits, and the killed
  // socket ends blocked calls.
  running_ = 0;
  stop_event_.set();
  key_fetch_.stop();
  kill_socket();
  // Whether logged in or not, the worker is woken by the stop event and its
  // socket is dead: it ends soon, and only then may the handle go.
  platform::wait_for(*exit_event_, platform::kInfinite);
  return true;
}

void CRecordDownloadHandle::kill_socket() {
  std::lock_guard<platform::critical_section> g(socket_lock_);
  if (socket_) socket_->KillSocket(__LINE__);
}

// ---------------------------------------------------------------------------
// Worker
// ---------------------------------------------------------------------------

void CRecordDownloadHandle::Run() {
  tls_worker = this;
  // Keeps the event alive by itself: once it is set, Stop returns and the handle may be destroyed,
  // so the final set must touch only this copy.
  auto exit = exit_event_;
  last_percent_tick_ = std::chrono::steady_clock::now();
  for (;;) {
    kill_socket();
    platform::wait_for_many({&stop_event_, &connection_->login_event()}, false, platform::kInfinite);
    if (!connection_->logged_in() || running_ == 0) break;
    if (connection_->record_copy().protocol == "media") {
      private_pass();
    } else {
      stream_pass();
    }
    if (running_ == 0 || attempts_left_ < 1) break;
  }
  // Client and file are closed before exit_event_ is set, so a caller back from Stop finds the
  // file closed and gets no further event from the worker.
  if (wrapper_) {
    wrapper_->stop("kavro_stop_download");
    wrapper_.reset();
  }
  file_.reset();
  frame_assembler_release(*frames_);
  tls_worker = nullptr;
  exit->set();
}

bool CRecordDownloadHandle::request(const device_login_record& record) {
  std::uint8_t* it = item(index_);
  if (last_key_time_ != 0) {
    // Resume: ask again from the whole second before the last key frame written.
    const KavroDateTime begin = EpochSecondsToDateTime(static_cast<std::int64_t>(last_key_time_ / 1000000) - 1);
    // A last key frame at 10.4 s makes the device start again at 9 s. The stored descriptor itself
    // is changed, and on_frame drops the overlap.
    store_date_time(it + 4, begin);
  }
  const bool long_form = list_kind_ == 2;
  const std::size_t send_size = long_form ? sizeof(KavroRecordFileItemV1) : sizeof(KavroRecordFileItem);
  // The rest of the list goes out in one request: with 5 recordings and index_ at 2 the body holds
  // 3, and end markers separate them on the connection.
  const std::size_t remaining = names_.size() - index_;
  std::vector<std::uint8_t> body(kBodyHeadSize + remaining * send_size, 0);
  store_le32(body.data(), kBodyHeadSize);
  store_le32(body.data() + 4, record.login_value);
  store_le32(body.data() + 8, channel_);
  body[12] = static_cast<std::uint8_t>(stream_type_);
  body[13] = (mode_ == 0 && list_kind_ == 2) ? 1 : 0;
  store_le32(body.data() + 20, pass_through_);
  for (std::size_t i = 0; i < remaining; ++i)
    std::memcpy(body.data() + kBodyHeadSize + i * send_size, item(index_ + i), send_size);

  msghead head;
  head.coding = static_cast<std::uint8_t>(record.login_encoding & 3u);
  head.reserved = mode_ == 1 ? 1 : 0;
  head.main = kMainDownload;
  head.size = static_cast<std::uint32_t>(body.size());
  head.seq = next_msg_seq();
  char dbg[48];
  std::snprintf(dbg, sizeof dbg, "[stream] download_ch_%d", static_cast<int>(channel_));
  {
    std::lock_guard<platform::critical_section> g(socket_lock_);
    if (running_ == 0) return false;
    socket_ = std::make_unique<QXSyncSocketWrapper>(connection_, "download");
    if (!socket_->Socket(record.connect_address.c_str(), static_cast<std::uint16_t>(record.connect_port),
                         label_.c_str(), true))
      return false;
  }
  // The receive buffer is set before the connect, while TCP can still take it into account for its
  // window. The login is tested last, since it may be lost while connecting.
  if (!socket_->SetSendTimeout(3000) || !socket_->SetRecvTimeout(5000) || !socket_->SetRecvBufferSize(0x100000) ||
      !socket_->Connect_(5000) || !connection_->login_event().is_set())
    return false;
  msgbuf& answer = *answer_;
  answer.head = msghead{};
  if (!socket_->Transact(head, body.data(), answer, record.send_p2p_dbg_msg != 0, dbg)) return false;
  if (answer.head.main != head.main || answer.head.sub != head.sub || answer.head.seq != head.seq) return false;
  const std::uint16_t ack = answer.head.ack;
  set_last_error_for_ack(ack);
  std::uint32_t code = 0;
  switch (ack) {
    case 0: return true;
    case 325: code = KavroMsgRecordPlayHDDFormat; break;
    case 322: code = KavroMsgRecordPlayDevicePlayback; break;
    case 68: code = KavroMsgNoBandWidth; break;
    case 407:
    case 50: code = KavroMsgNoPlaybackAuth; break;
    case 360: code = KavroMsgIsModifyHdd; break;
    default: break;
  }
  // A refusal with an event of its own is final: running_ is cleared and Run ends. Other acks
  // leave running_ set, and private_pass asks again after a second.
  if (code != 0) {
    post(code, 0, static_cast<std::uint32_t>(index_));
    running_ = 0;
  } else {
    log_print(log_warn, mod_important, "[%s ch:%d this:%p] download refused with ack %u, asking again\n",
              label_.c_str(), static_cast<int>(channel_), static_cast<void*>(this), ack);
  }
  return false;
}

void CRecordDownloadHandle::private_pass() {
  const device_login_record record = connection_->record_copy();
  if (!request(record)) {
    msgbuf_release(*answer_);
    if (running_ != 0) platform::wait_for(stop_event_, 1000);
    return;
  }
  msgbuf_release(*answer_);
  if (mode_ == 0) expected_size_ = item_file_size(index_);
  // A pass after a loss drops what the last one already handed on; a fresh
  // file starts at its first key frame.
  resuming_ = file_ != nullptr && last_video_time_ != 0;
  // Exactly one of the two filters in on_frame is on when a pass starts: resuming_ when a file is
  // open and pictures were handed on, else waiting_for_key_.
  waiting_for_key_ = !resuming_;
  frames_->wait_for_key = 1;
  frames_->frame_offset = 0;
  first_frame_of_pass_ = true;
  receive_loop();
}

void CRecordDownloadHandle::receive_loop() {
  // Mode 4 delivers whole frames from RecvSecureFrame; otherwise packs arrive, and the assembler
  // joins them until it returns 1 for a complete frame.
  const bool secure = connection_->get_secure_mode() == 4;
  for (;;) {
    bool ok;
    if (secure) {
      msghead inner{};
      std::uint32_t sealed = 0;
      ok = socket_->RecvSecureFrame(*frames_, &inner, &sealed) != 0;
      if (ok) {
        if (first_frame_of_pass_) {
          first_frame_of_pass_ = false;
          debug_print("[%s ch:%d this:%p] [normal]download_ch_%d, recv encrypt_frame:%d\n", label_.c_str(),
                      static_cast<int>(channel_), static_cast<void*>(this), static_cast<int>(channel_),
                      sealed != 0 ? 1 : 0);
        }
        std::uint8_t* frame = frames_->buffer + frames_->frame_offset;
        const std::uint32_t length = frames_->frame_length;
        if (inner.main == kSecureEnd) {
          if (!on_end_marker(nullptr)) return;
        } else if (inner.main == 0 && length >= kFrameHeadSize && std::memcmp(frame, kFrameMagic, 4) == 0 &&
                   static_cast<std::uint64_t>(frame_data_length_at(frame)) + kFrameHeadSize <= length) {
          // Only the head and its declared payload are passed on. The test above adds the two in
          // 64 bits, so a declared length near 4 GiB cannot wrap to a small sum and pass.
          on_frame(frame, static_cast<std::uint32_t>(frame_data_length_at(frame) + kFrameHeadSize));
        }
      }
    } else {
      std::size_t length = 0;
      ok = socket_->RecvPack(pack_.data(), pack_.size(), &length) != 0;
      if (ok) {
        if (auto view = parse_pack({pack_.data(), length})) {
          if (view->head.PackType == kPackTypeEnd) {
            if (!on_end_marker(frames_.get())) return;
            if (mode_ == 1) frame_assembler_add_pack(*frames_, *view);
          } else if (frame_assembler_add_pack(*frames_, *view) == 1) {
            std::uint8_t* frame = frames_->buffer + frames_->frame_offset;
            if (frames_->frame_length >= kFrameHeadSize && std::memcmp(frame, kFrameMagic, 4) == 0)
              on_frame(frame, frames_->frame_length);
          }
        }
      }
    }
    if (!ok) {
      // Read first, before another call can replace it. A stop also makes the receive fail, and
      // the test below returns before an attempt is spent on it.
      const int error = platform::last_socket_error();
      if (running_ == 0) return;
      // Every loss spends one attempt, so a device that keeps dropping the
      // download cannot hold the worker for ever.
      if (attempts_left_ > 0) --attempts_left_;
      if (attempts_left_ == 0) {
        log_print(log_err, mod_important, "[%s ch:%d this:%p] download lost too often, giving up\n",
                  label_.c_str(), static_cast<int>(channel_), static_cast<void*>(this));
        post(KavroMsgDownloadFileFail, 0, static_cast<std::uint32_t>(index_));
        running_ = 0;
        return;
      }
      // A clean close asks again at once; a reset or a stall first pauses.
      if (error != 0) platform::wait_for(stop_event_, 1000);
      return;
    }
    // After a logout the pass ends without spending an attempt; Run waits for the next login, and
    // the next pass resumes the open file.
    if (running_ == 0 || attempts_left_ == 0 || !connection_->login_event().is_set()) return;
  }
}

void CRecordDownloadHandle::reset_progress() {
  last_percent_ = 0;
  last_percent_tick_ = std::chrono::steady_clock::now();
  start_time_ = 0;
  first_frame_ = true;
}

// Returns true while more is to come on the same connection. By file, a marker closes one
// recording and moves to the next; by time, it closes one segment, and the file stays open until
// the last.
bool CRecordDownloadHandle::on_end_marker(frame_assembler* frames) {
  reset_progress();
  if (mode_ == 0) {
    // Closed before the event, so the caller can open the finished file from inside its callback.
    file_.reset();
    post(KavroMsgDownloadFileDone, 0, static_cast<std::uint32_t>(index_));
    ++index_;
    // The next recording may be older than this one. Were the times kept, on_frame would drop its
    // key frames, and a resume would ask from the wrong second.
    last_key_time_ = 0;
    last_video_time_ = 0;
    resuming_ = false;
    waiting_for_key_ = true;
    if (frames != nullptr) {
      frames->wait_for_key = 1;
      frames->frame_offset = 0;
    }
    if (index_ >= names_.size()) {
      post(KavroMsgDownloadFinished, 0, 0);
      attempts_left_ = 0;
      running_ = 0;
      return false;
    }
    bytes_received_ = 0;
    bytes_written_ = 0;
    expected_size_ = item_file_size(index_);
    return true;
  }
  // With segment_count_ at 3, the first two markers leave 2 and 1 and the download goes on; the
  // third leaves 0 and ends it. A count of 0 ends at the first marker.
  if (segment_count_ > 0) --segment_count_;
  if (segment_count_ >= 1) return true;
  file_.reset();
  post(KavroMsgDownloadFinished, 0, 0);
  attempts_left_ = 0;
  running_ = 0;
  return false;
}

bool CRecordDownloadHandle::open_part(std::uint64_t first_time, bool split) {
  const std::string& name = names_[index_];
  // A failure here ends the whole download, including the recordings still waiting in the list.
  const auto fail = [&](const char* why, int result) {
    log_print(log_err, mod_important, "[%s ch:%d this:%p] download file %s: %s (%d)\n", label_.c_str(),
              static_cast<int>(channel_), static_cast<void*>(this), name.c_str(), why, result);
    file_.reset();
    post(KavroMsgDownloadFileFail, 0, static_cast<std::uint32_t>(index_));
    attempts_left_ = 0;
    running_ = 0;
    return false;
  };
  if (output_extension(name).empty()) return fail("name has no extension", kRecordFail);
  // The list of used names starts again with the plain name at a recording's first file;
  // next_part_name adds the later ones.
  if (!split) part_names_.assign(1, name);
  const std::string path = split ? next_part_name(name, first_time, part_names_) : name;
  file_ = CreateRecordFile(path);
  if (!file_) return fail("no container for this name", kRecordFail);
  const char* password = password_.empty() ? nullptr : password_.c_str();
  const int r = file_->Open(path.c_str(), false, password, password != nullptr, back_info_.get(), false);
  if (r != kRecordOk) return fail("open failed", r);
  if (split) bytes_written_ = 0;
  else post(KavroMsgDownloadPercent, 1, static_cast<std::uint32_t>(index_));
  return true;
}

void CRecordDownloadHandle::on_frame(std::uint8_t* frame, std::uint32_t length) {
  const std::uint8_t type = frame_type_at(frame);
  const std::uint64_t time = load_le64(frame + 16);
  const bool key = is_key_frame_type(type);
  const bool video = key || type == kFrameTypeP;
  if (resuming_) {
    // The device starts a little before the last key frame written: drop
    // everything up to the last frame handed on, write on from the next.
    if (!video || time <= last_video_time_) return;
    // With the last picture at 10.40 s, those from 9 s up to and including 10.40 are dropped, and
    // the one at 10.44 goes on into the open file. It need not be a key frame, as the pictures it
    // builds on were handed on before the loss.
    resuming_ = false;
  } else if (waiting_for_key_) {
    // A file must start with a picture that decodes on its own. The time test drops a key frame
    // already handed on when no file was open to resume.
    if (!key || time <= last_key_time_) return;
    waiting_for_key_ = false;
  }
  // A callback that returns 0 keeps the frame out of the file, yet its time and bytes still count
  // below, so percent and resume carry on.
  const bool wanted = frame_callback_ == nullptr || frame_callback_(frame, length, user_) != 0;
  if (wanted) {
    bool split = false;
    // Tested before the write and only at kFrameTypeI, so a new part starts with such a frame. A
    // part can therefore run past the limit: with 100 MiB set, it grows until the first such frame
    // after that mark.
    if (file_ && type == kFrameTypeI && bytes_written_ > max_part_size_) {
      file_.reset();
      split = true;
    }
    // The file is made at the first wanted frame, so a recording that yields none leaves no empty
    // file.
    if (!file_ && !open_part(time, split)) return;
    std::uint32_t written = length;
    const int r = NormaliseFrameStartCodes(*file_, frame, &written, spill_);
    // 2: written, and a new UTC day began; the day stays in this file.
    if (r < 0) {
      log_print(log_err, mod_important, "[%s ch:%d this:%p] download write failed (%d)\n", label_.c_str(),
                static_cast<int>(channel_), static_cast<void*>(this), r);
      post(KavroMsgDownloadFileFail, 0, static_cast<std::uint32_t>(index_));
      attempts_left_ = 0;
      running_ = 0;
      return;
    }
  }
  if (key) last_key_time_ = time;
  if (video) last_video_time_ = time;
  if (first_frame_) {
    start_time_ = time;
    first_frame_ = false;
  }
  bytes_received_ += length;
  bytes_written_ += length;
  report_percent(time);
  // Ends a time range even when no end marker comes: a key frame more than five seconds past the
  // end counts like one marker. The frame itself has been handled by then.
  if (mode_ == 1 && end_time_limit_ != 0 && key && time > end_time_limit_) {
    reset_progress();
    if (segment_count_ > 0) --segment_count_;
    if (segment_count_ < 1) {
      file_.reset();
      post(KavroMsgDownloadFinished, 0, 0);
      attempts_left_ = 0;
      running_ = 0;
    }
  }
}

void CRecordDownloadHandle::report_percent(std::uint64_t frame_time) {
  std::uint64_t percent = 0;
  if (mode_ == 0) {
    if (expected_size_ != 0) percent = bytes_received_ * 100 / expected_size_;
  } else if (total_size_ != 0) {
    percent = bytes_received_ * 100 / total_size_;
  } else if (duration_ > 0 && frame_time > start_time_) {
    // Used when no total size is given: 30 s into a range of 120 s give 25. The test above keeps
    // the unsigned difference from wrapping for a frame older than the first.
    percent = ((frame_time - start_time_) / 1000000) * 100 / static_cast<std::uint64_t>(duration_);
  }
  // More bytes can arrive than the announced size, so the value is capped.
  percent = std::min<std::uint64_t>(percent, 100);
  const auto now = std::chrono::steady_clock::now();
  // The pause between two reports never holds back the 100 that completes
  // a file: the last frames of a fast download come within it.
  if (percent != last_percent_ &&
      (percent == 100 || now - last_percent_tick_ > scaled(std::chrono::milliseconds(300)))) {
    post(KavroMsgDownloadPercent, static_cast<std::uint32_t>(percent), static_cast<std::uint32_t>(index_));
    last_percent_ = static_cast<std::uint32_t>(percent);
    last_percent_tick_ = now;
  }
}

}  // namespace kavro

// ---------------------------------------------------------------------------
// Stream-client road
// ---------------------------------------------------------------------------

namespace kavro {

namespace {

constexpr std::uint32_t kRequestFrameCount = 200;

std::string date_time_text(const std::uint8_t* p) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", load_le16(p), p[2], p[3], p[4], p[5], p[6]);
  return text;
}

// The event of an open the device refused for good, by the stream's status
// text of its result; 0 for the texts of results that are asked again.
std::uint32_t stream_refusal_event(const std::string& status) {
  if (status == "device playback") return KavroMsgRecordPlayDevicePlayback;
  if (status == "not enough bandwidth") return KavroMsgNoBandWidth;
  if (status == "no authority") return KavroMsgNoPlaybackAuth;
  return 0;
}

const char* stream_type_text(std::int32_t type) {
  switch (type) {
    case 0: return "main stream";
    case 2: return "mobile stream";
    default: return "sub stream";
  }
}

}  // namespace

void CRecordDownloadHandle::DownloadStatusThunk(const char* text, void* handle) {
  if (handle != nullptr && text != nullptr) static_cast<CRecordDownloadHandle*>(handle)->OnStreamStatus(text);
}

int CRecordDownloadHandle::DownloadDataThunk(const std::uint8_t* frame, std::int32_t length, void* handle) {
  auto* h = static_cast<CRecordDownloadHandle*>(handle);
  // Without a caller's callback the answer is 1, the kind of value on_frame takes as wanted.
  if (h == nullptr || h->frame_callback_ == nullptr || frame == nullptr) return 1;
  return h->frame_callback_(frame, static_cast<std::uint32_t>(length), h->user_);
}

void CRecordDownloadHandle::stream_part_opened(bool first) {
  if (!first) return;
  // Stored as well as posted, so that a later status of 1 percent or less is not reported after
  // it.
  stream_percent_ = 1;
  post(KavroMsgDownloadPercent, 1, stream_index_.load());
}

// The status call closes nothing itself: it sets flags and wakes the worker, and stream_pass
// closes the file and posts the final event. A text that is not a JSON object is dropped and does
// not reach the caller's status callback either.
void CRecordDownloadHandle::OnStreamStatus(const char* text) {
  Json::Value v;
  {
    if (!parse_json(text, v) || !v.isObject()) return;
  }
  const Json::Value& status = v["status"];
  const std::string s = status.isString() ? status.asString() : std::string();
  if (s == "network closed") {
    const Json::Value& index = v["session_index"];
    const std::uint32_t reported = index.isUInt() ? index.asUInt() : 0;
    // The lock makes the comparison and the flag one step against stream_pass, which raises
    // session_index_ and sets stream_open_ together. With the index at 3, a close reported for 2
    // changes nothing.
    std::lock_guard<std::mutex> g(index_mutex_);
    // A late report of an older pass does not end the current one.
    if (reported >= session_index_) {
      stream_open_ = 0;
      stream_wake_.set();
    }
  } else if (s == "file net end" || s == "record no data") {
    recording_ended_ = 1;
    stream_wake_.set();
  } else if (s == "write frame failed" || s == "need input password" || s == "encrypt frame failed" ||
             s == "write frame unknown error") {
    file_failed_ = 1;
    stream_wake_.set();
  } else if (const std::uint32_t refusal = stream_refusal_event(s); refusal != 0) {
    std::uint32_t none = 0;
    // The first refusal stays: a later one finds a non-zero value and changes nothing.
    stream_refusal_.compare_exchange_strong(none, refusal);
    stream_wake_.set();
  } else if (s == "download percent") {
    const Json::Value& p = v["percent"];
    const std::uint32_t percent = p.isUInt() ? std::min<std::uint32_t>(p.asUInt(), 100) : 0;
    // Only a rise is posted, so a restarted stream that counts from lower values does not send the
    // percent backwards. A missing number counts as 0 and is dropped here.
    if (percent > stream_percent_.load()) {
      stream_percent_ = percent;
      post(KavroMsgDownloadPercent, percent, stream_index_.load());
    }
  }
  if (status_callback_ != nullptr) status_callback_(text, user_);
}

// A restart carries only the connection, the key and the session; the recording is described at
// the first start alone. The text contains the stream key, and at a first start the password, so
// stream_pass wipes it after use.
std::string CRecordDownloadHandle::stream_start_json(bool restart, const std::string& id, const std::string& key,
                                                     std::uint8_t encryption, std::uint32_t login_type) {
  const device_login_record record = connection_->record_copy();
  Json::Value j(Json::objectValue);
  j["id"] = id;
  j["key"] = key;
  j["ip"] = record.connect_address;
  j["media port"] = static_cast<Json::Int>(record.connect_port);
  {
    std::lock_guard<std::mutex> g(index_mutex_);
    j["session_index"] = static_cast<Json::UInt>(session_index_);
  }
  j["login_type_qx_p2p"] = login_type == 24;
  j["log_dev"] = label_;
  if (!restart) {
    const std::uint8_t* it = item(index_);
    j["version"] = encryption != 0 ? "v0" : "v1";
    j["channel"] = static_cast<Json::Int>(channel_);
    j["stream type"] = stream_type_text(stream_type_);
    j["record type"] = static_cast<Json::UInt>(load_le32(it + 20));
    j["begin time"] = date_time_text(it + 4);
    j["end time"] = date_time_text(it + 12);
    j["request frame count"] = static_cast<Json::Int>(kRequestFrameCount);
    j["file name"] = names_[index_];
    if (mode_ == 1) {
      j["file size"] = static_cast<Json::UInt64>(total_size_);
      // The stored no-limit value goes out as 0 again, and a limit in bytes goes back to MiB.
      j["max single file size"] =
          static_cast<Json::Int>(max_part_size_ == ~0ull ? 0 : static_cast<std::int64_t>(max_part_size_ >> 20));
    } else {
      j["file size"] = static_cast<Json::UInt64>(item_file_size(index_));
      // A short descriptor has no ids: its recording is asked for by its times.
      if (list_kind_ != 1) {
        j["disk event id"] = static_cast<Json::UInt>(load_le32(it + 32));
        j["record id"] = static_cast<Json::UInt>(load_le32(it + 28));
      }
    }
    j["password"] = password_;
    // The short descriptor keeps the four extra type words at byte 28, the longer ones at byte 48,
    // behind the id fields that the short one lacks.
    const std::size_t ex_at = list_kind_ == 1 ? 28 : 48;
    Json::Value ex(Json::arrayValue);
    for (int i = 0; i < 4; ++i) ex.append(static_cast<Json::UInt>(load_le32(it + ex_at + 4 * i)));
    j["record_type_ex"] = ex;
    const std::string& types =
        mode_ == 1 ? record_type_text_ : (list_kind_ == 3 ? item_type_texts_[index_] : std::string());
    if (!types.empty()) {
      Json::Value arr;
      // The caller's text is parsed so that it goes in as JSON and not as a quoted string; text
      // that does not parse is left out.
      if (parse_json(types, arr)) j["record_type_arr"] = arr;
    }
  }
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, j);
}

// One pass gets a key, opens the client for a new file or restarts the one still open, then waits
// for a flag from OnStreamStatus and decides whether the recording is done, refused, failed or
// lost.
void CRecordDownloadHandle::stream_pass() {
  std::string id, key;
  std::uint8_t encryption = 1;
  std::uint32_t login_type = 0;
  if (fetch_private_key(key_fetch_, id, key, encryption, login_type) == 0) {
    OPENSSL_cleanse(key.data(), key.size());
    if (running_ == 0) return;
    // A device that keeps refusing the key would otherwise be asked in a
    // tight loop for ever.
    log_print(log_warn, mod_important, "[%s ch:%d this:%p] download: no stream key\n", label_.c_str(),
              static_cast<int>(channel_), static_cast<void*>(this));
    if (attempts_left_ > 0) --attempts_left_;
    if (attempts_left_ == 0) {
      post(KavroMsgDownloadFileFail, 0, static_cast<std::uint32_t>(index_));
      running_ = 0;
      return;
    }
    platform::wait_for(stop_event_, 1000);
    return;
  }
  {
    std::lock_guard<std::mutex> g(index_mutex_);
    // Raised before the client starts, so a close still on its way from the older session counts
    // as late.
    ++session_index_;
    stream_open_ = 1;
  }
  // Reset before the start, so a status that arrives during the start sets the event again and is
  // not lost.
  stream_wake_.reset();
  if (!wrapper_) {
    // These flags belong to one file and are cleared before create, because the client may report
    // as soon as it runs. A restart keeps them.
    recording_ended_ = 0;
    file_failed_ = 0;
    stream_index_ = static_cast<std::uint32_t>(index_);
    stream_percent_ = 0;
    std::string json = stream_start_json(false, id, key, encryption, login_type);
    qx::stream_start_args args;
    args.json = json.c_str();
    args.status_callback = &CRecordDownloadHandle::DownloadStatusThunk;
    args.user = this;
    qx::download_hooks hooks;
    hooks.frame_callback = &CRecordDownloadHandle::DownloadDataThunk;
    hooks.part_opened = [](bool first, void* h) { static_cast<CRecordDownloadHandle*>(h)->stream_part_opened(first); };
    hooks.max_part_size = max_part_size_;
    const bool by_file = mode_ == 0 && list_kind_ != 1;
    wrapper_.reset(qx::qx_download_client_wrapper::create(&args, by_file, hooks));
    OPENSSL_cleanse(json.data(), json.size());
    if (!wrapper_) {
      log_print(log_err, mod_important, "[%s ch:%d this:%p] download stream of file %zu not started\n",
                label_.c_str(), static_cast<int>(channel_), static_cast<void*>(this), index_);
      post(KavroMsgDownloadFileFail, 0, static_cast<std::uint32_t>(index_));
      running_ = 0;
      OPENSSL_cleanse(key.data(), key.size());
      return;
    }
  } else {
    std::string json = stream_start_json(true, id, key, encryption, login_type);
    const int r = wrapper_->start_reset(json.c_str());
    OPENSSL_cleanse(json.data(), json.size());
    // A failed restart is treated as a lost stream: the loop below ends at once and an attempt is
    // spent.
    if (r != 0) stream_open_ = 0;
  }
  OPENSSL_cleanse(key.data(), key.size());
  for (;;) {
    if (stream_open_ == 0 || recording_ended_ != 0 || file_failed_ != 0 || stream_refusal_ != 0) break;
    // The five seconds bound the wait, so a logout is noticed even when the client stays silent.
    // The return then keeps wrapper_ and the attempts, and after the next login a pass restarts
    // the same client.
    const std::uint32_t w = platform::wait_for_many({&stop_event_, &stream_wake_}, false, 5000);
    stream_wake_.reset();
    if (w == platform::kWaitObject0 || running_ == 0 || !connection_->login_event().is_set()) return;
  }
  if (running_ == 0) return;
  if (const std::uint32_t refusal = stream_refusal_.load(); refusal != 0) {
    // The device refused the open (its texts come before the close): the
    // download ends here, as on the private road.
    log_print(log_err, mod_important, "[%s ch:%d this:%p] download of file %zu refused by the device\n",
              label_.c_str(), static_cast<int>(channel_), static_cast<void*>(this), index_);
    post(refusal, 0, static_cast<std::uint32_t>(index_));
    running_ = 0;
    return;
  }
  // Looked at before the loss: the close of a connection may be reported along with the end of a
  // recording, and that must not spend an attempt.
  if (file_failed_ != 0 || recording_ended_ != 0) {
    finish_stream_file();
    return;
  }
  // The stream was lost: the next pass restarts the same wrapper, which
  // writes on into the same file. Every loss spends one attempt.
  if (attempts_left_ > 0) --attempts_left_;
  if (attempts_left_ == 0) {
    log_print(log_err, mod_important, "[%s ch:%d this:%p] download stream lost too often, giving up\n",
              label_.c_str(), static_cast<int>(channel_), static_cast<void*>(this));
    post(KavroMsgDownloadFileFail, 0, static_cast<std::uint32_t>(index_));
    running_ = 0;
  }
}

bool CRecordDownloadHandle::finish_stream_file() {
  // The wrapper stops its client before it closes the file, so nothing more
  // is written or reported once it is gone.
  wrapper_->stop("kavro_stop_download");
  wrapper_.reset();
  // Failure wins when both flags are set, so a recording that ended but could not be written is
  // not reported as done.
  if (file_failed_ != 0) {
    post(KavroMsgDownloadFileFail, 0, static_cast<std::uint32_t>(index_));
    running_ = 0;
    return false;
  }
  if (mode_ == 0) {
    post(KavroMsgDownloadFileDone, 0, static_cast<std::uint32_t>(index_));
    ++index_;
    // running_ stays set and wrapper_ is gone, so the next pass opens a new client for the next
    // recording.
    if (index_ < names_.size()) return true;
  }
  post(KavroMsgDownloadFinished, 0, 0);
  attempts_left_ = 0;
  running_ = 0;
  return false;
}

}  // namespace kavro
