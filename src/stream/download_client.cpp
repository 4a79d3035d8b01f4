// The download stream client and its wrapper, which writes the record file.
#include "stream/download_client.h"

#include <json/json.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>

#include "features/download.h"
#include "runtime/json.h"

namespace qx {

using kavro::load_le64;
using kavro::log_err;
using kavro::log_info;

namespace {

// Requests a recording from the device and writes the arriving frames to one or more files. The
// wrapper owns the client, the request values and the open file; the client reads the caller's
// JSON into the wrapper and builds the request body from it. Frames come back through
// download_data_thunk() to write_frame(), which drops repeats, asks the host hook, opens or
// changes parts, writes, and reports errors and percentage as JSON status texts. start_reset()
// puts a new client on the same wrapper, so request values, file and counters carry on.
constexpr int kMsgTypeDownload = 3;

void download_status_thunk(const char* text, void* user) {
  auto* w = static_cast<qx_download_client_wrapper*>(user);
  if (w != nullptr) w->report_status(text);
}

// The result does not depend on the write: failures are reported by write_frame() as status texts.
// The length test protects the conversion to a signed number, and a larger frame is dropped.
bool download_data_thunk(const std::uint8_t* data, std::uint32_t length, void* user) {
  auto* w = static_cast<qx_download_client_wrapper*>(user);
  // The frame lies in the client's receive buffer, which is ours to change:
  // a protected private file enciphers it in place.
  if (w != nullptr && length <= 0x7FFFFFFFu) w->write_frame(const_cast<std::uint8_t*>(data), static_cast<std::int32_t>(length));
  return true;
}

// Month 3 and day 5 give "03/05/" followed by the year, and 7:08:09 gives "07:08:09". Both outputs
// are set together at the end, so a failure leaves them unchanged.
bool format_stream_time(const char* text, std::string& date, std::string& time) {
  KavroDateTime t{};
  if (parse_date_time(text, &t) != 0) return false;
  char d[64], h[64];
  const int nd = std::snprintf(d, sizeof d, "%02d/%02d/%04d", t.month, t.day, t.year);
  const int nh = std::snprintf(h, sizeof h, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  if (nd <= 0 || nd >= static_cast<int>(sizeof d) || nh <= 0 || nh >= static_cast<int>(sizeof h)) return false;
  date = d;
  time = h;
  return true;
}

// A key with a null value counts as absent, so callers fall back to their defaults for both.
const Json::Value* member(const Json::Value& root, const char* key) {
  const Json::Value* v = root.find(key, key + std::strlen(key));
  return v == nullptr || v->isNull() ? nullptr : v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Client
// ---------------------------------------------------------------------------

download_client::download_client(boost::asio::io_context& io, qx_download_client_wrapper* owner, bool by_file,
                                 bool restarted)
    : stream_client(io, owner, kavro::mod_download), download_owner_(owner), by_file_(by_file), restarted_(restarted) {}

// The password is wiped before the string frees its memory. OPENSSL_cleanse is used because a
// plain memset just before the release may be optimised away.
download_client::~download_client() { OPENSSL_cleanse(password_.data(), password_.size()); }

std::shared_ptr<download_client> make_download_client(boost::asio::io_context& io, qx_download_client_wrapper* owner,
                                                      bool by_file, bool restarted) {
  return std::make_shared<download_client>(io, owner, by_file, restarted);
}

void download_client::log_start(const char* step) const {
  const qx_download_client_wrapper& w = *download_owner_;
  log(log_info, "%s, download_ch_%d, stream:%s, disk:%u, record:%u, time:%s %s --- %s %s\n", step,
      static_cast<int>(w.params.channel), w.stream_name.c_str(), w.disk_event_id, w.record_id, w.start_date.c_str(),
      w.start_time.c_str(), w.end_date.c_str(), w.end_time.c_str());
}

int download_client::parse_start_keys(const Json::Value& root) {
  qx_download_client_wrapper& w = *download_owner_;
  // A restarted client reads nothing from the JSON: the wrapper still holds the request of the
  // first start, and overwriting it would lose the byte count and close the file.
  if (restarted_) {
    log_start("<start_reset>");
    return 0;
  }
  // Everything is read into locals first: a refused text changes nothing.
  std::string password, start_date, start_time, end_date, end_time, file_name, type_array;
  std::uint32_t record_type = 0, disk = 0, record = 0, list[4] = {};
  std::int32_t frame_count = 0;
  std::uint64_t file_size = 0;
  try {
    if (const auto* v = member(root, "password")) password = v->asString();
    const Json::Value* begin = member(root, "begin time");
    const Json::Value* end = member(root, "end time");
    // Both times are required, even for a download by file. They must be strings, and the type is
    // tested before asCString() is called.
    if (begin == nullptr || end == nullptr || !begin->isString() || !end->isString() ||
        !format_stream_time(begin->asCString(), start_date, start_time) ||
        !format_stream_time(end->asCString(), end_date, end_time)) {
      log(log_err, "<start_outside> err, begin or end time is not a date-time text\n");
      return kStreamHeadSizeIncorrect;
    }
    if (const auto* v = member(root, "record type")) record_type = v->asUInt();
    if (const auto* v = member(root, "request frame count")) frame_count = v->asInt();
    if (const auto* v = member(root, "file name")) file_name = v->asString();
    if (const auto* v = member(root, "file size")) file_size = v->asUInt64();
    if (by_file_) {
      if (const auto* v = member(root, "disk event id")) disk = v->asUInt();
      if (const auto* v = member(root, "record id")) record = v->asUInt();
      // A download by time may leave the size at 0 and then simply gets no percentage.
      if (file_size == 0) {
        log(log_err, "<start_outside> err, a download by file needs its file size\n");
        return kStreamHeadSizeIncorrect;
      }
    }
    // Up to four entries are used; missing or null ones stay 0 and keep their position.
    if (const auto* v = member(root, "record_type_ex"); v != nullptr && v->isArray())
      for (Json::ArrayIndex i = 0; i < 4 && i < v->size(); ++i)
        if (!(*v)[i].isNull()) list[i] = (*v)[i].asUInt();
    if (const auto* v = member(root, "record_type_arr"); v != nullptr && v->isArray()) {
      Json::StreamWriterBuilder b;
      b["commentStyle"] = "None";
      b["indentation"] = "";
      type_array = Json::writeString(b, *v);
    }
  } catch (const std::exception&) {
    log(log_err, "<start_outside> err, a download value has the wrong JSON type\n");
    return kStreamEncryptError;
  }
  w.session_id.clear();
  w.check_id.clear();
  // Client and wrapper each keep a copy of the password, and the local one is wiped.
  password_ = password;
  w.set_password(password.c_str());
  OPENSSL_cleanse(password.data(), password.size());
  w.stream_name = live_stream_name(root);
  w.start_date = start_date;
  w.start_time = start_time;
  w.end_date = end_date;
  w.end_time = end_time;
  w.record_type = record_type;
  w.request_frame_count = frame_count;
  w.bytes_received = 0;
  w.file_name = file_name;
  w.by_file = by_file_ ? 1 : 0;
  w.file_size = file_size;
  w.disk_event_id = disk;
  w.record_id = record;
  std::copy(std::begin(list), std::end(list), std::begin(w.record_type_list));
  w.record_type_array = type_array;
  // A file from an earlier start is closed here. The new one is not opened until write_frame()
  // gets its first frame.
  w.close_file();
  log_start("<start_outside>");
  return 0;
}

void download_client::packer_json_head(Json::Value& head) { head["msg_type"] = kMsgTypeDownload; }

void download_client::packer_json_body(Json::Value& body) {
  qx_download_client_wrapper& w = *download_owner_;
  // Times are in microseconds. A last key frame at 5,400,000 gives (5,400,000 - 1,000,000) /
  // 1,000,000 = 4, so the stream resumes at second 4. The test keeps the subtraction above zero,
  // and with no key frame yet the start time stays as it is.
  if (w.last_key_time > 1000000) {
    // Resume at the whole second before the last key frame written; the
    // order check drops what was written already.
    const std::time_t s = static_cast<std::time_t>((w.last_key_time - 1000000) / 1000000);
    std::tm tm{};
    if (gmtime_r(&s, &tm) != nullptr) {
      char d[64], h[64];
      std::snprintf(d, sizeof d, "%02d/%02d/%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
      std::snprintf(h, sizeof h, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
      if (d[0] != '\0' && h[0] != '\0') {
        // The moved start is stored in the wrapper, so a further restart before the next key frame
        // continues from here and not from the original beginning.
        w.start_date = d;
        w.start_time = h;
      }
    }
  }
  // Cleared once used, so that the next request moves the start only if a new key frame has come
  // in.
  w.last_key_time = 0;
  body["channel"] = static_cast<Json::Int>(w.params.channel);
  body["start_date"] = w.start_date;
  body["start_time"] = w.start_time;
  body["end_date"] = w.end_date;
  body["end_time"] = w.end_time;
  body["need_frame_num"] = static_cast<Json::Int>(w.request_frame_count);
  body["stream_mode"] = w.stream_name;
  body["record_type"] = static_cast<Json::UInt>(w.record_type);
  // Trailing zeros are cut, but one entry always remains: {0, 5, 0, 0} is sent as [0, 5], and four
  // zeros as [0].
  int n = 1;
  for (int i = 0; i < 4; ++i)
    if (w.record_type_list[i] != 0) n = i + 1;
  Json::Value ex(Json::arrayValue);
  for (int i = 0; i < n; ++i) ex.append(static_cast<Json::UInt>(w.record_type_list[i]));
  body["record_type_ex"] = ex;
  // The request key is spelled record_type_arry, unlike the record_type_arr the caller passes. The
  // stored text is parsed back so that it goes out as an array and not as a string; if that fails
  // the key is left out.
  if (!w.record_type_array.empty()) {
    Json::Value arr;
    const std::string& t = w.record_type_array;
    if (kavro::parse_json(t, arr)) body["record_type_arry"] = arr;
  }
  if (by_file_) {
    body["disk_event_id"] = static_cast<Json::UInt>(w.disk_event_id);
    body["record_id"] = static_cast<Json::UInt>(w.record_id);
  }
  log_start("<packer_json_body>");
}

// ---------------------------------------------------------------------------
// Wrapper
// ---------------------------------------------------------------------------

qx_download_client_wrapper* qx_download_client_wrapper::create(const stream_start_args* args, bool by_file,
                                                               const download_hooks& hooks) {
  // The caller's arguments are copied and their callbacks replaced by the thunks, so status and
  // frames come to the wrapper first; the caller's own status callback and user value are kept for
  // report_status(). Null is returned on any failure, with the wrapper already deleted, otherwise
  // the caller owns the result.
  if (args == nullptr || args->json == nullptr) return nullptr;
  auto* w = new (std::nothrow) qx_download_client_wrapper();
  if (w == nullptr) return nullptr;
  w->hooks_ = hooks;
  w->handle_status_ = args->status_callback;
  w->handle_user_ = args->user;
  stream_start_args own = *args;
  own.status_callback = download_status_thunk;
  own.data_callback = download_data_thunk;
  own.user = w;
  const int r = w->start_client(make_download_client(kavro::io_pool_instance().pick(), w, by_file), &own);
  if (r != 0) {
    kavro::log_print(log_err, kavro::mod_download, "[download] <create> err, start_outside:%d (%s)\n", r,
                     stream_error_text(r));
    delete w;
    return nullptr;
  }
  return w;
}

// Builds a wrapper without a client: nothing is requested, and whoever holds it passes the frames
// to write_frame() directly. Null means that the allocation failed.
std::unique_ptr<qx_download_client_wrapper> qx_download_client_wrapper::frames_only(const std::string& name,
                                                                                 std::uint64_t size,
                                                                                 const download_hooks& hooks,
                                                                                 stream_status_callback status,
                                                                                 void* user) {
  std::unique_ptr<qx_download_client_wrapper> w(new (std::nothrow) qx_download_client_wrapper());
  if (!w) return w;
  w->file_name = name;
  w->file_size = size;
  w->hooks_ = hooks;
  w->handle_status_ = status;
  w->handle_user_ = user;
  return w;
}

qx_download_client_wrapper::~qx_download_client_wrapper() { stop("~qx_download_client_wrapper"); }

// Continues the download with a new client. The open file stays open, so new frames are added to
// the same part.
int qx_download_client_wrapper::start_reset(const char* json) {
  if (json == nullptr) return kStreamFail;
  // The old client is stopped before its last frame number is read.
  if (client) {
    client->stop_sync("net_update_session_info");
    client.reset();
  }
  // From here write_frame() skips frames up to this number, since the new request starts somewhat
  // before the break.
  resume_no_ = last_frame_no_;
  const int r = restart_client(make_download_client(kavro::io_pool_instance().pick(), this, by_file != 0, true), json);
  // A kStreamFail from the restart is changed, so that the caller gets that code only for a null
  // `json`.
  return r == kStreamFail ? kStreamEncryptError : r;
}

// May be called repeatedly; without an open file it does nothing. The part count and names stay,
// so a later frame opens the next part.
int qx_download_client_wrapper::close_file() {
  if (file_) {
    file_->Close();
    file_.reset();
  }
  return 0;
}

// The stream is stopped before the file is closed, because write_frame() opens a new part for a
// frame that finds no file.
int qx_download_client_wrapper::stop(const char* reason) {
  const int r = base_client_wrapper::stop(reason);
  close_file();
  return r;
}

void qx_download_client_wrapper::report_status(const char* text) const {
  if (handle_status_ != nullptr && text != nullptr) handle_status_(text, handle_user_);
}

void qx_download_client_wrapper::report(const char* status) const {
  Json::Value v(Json::objectValue);
  v["status"] = status;
  const std::string text = write_json(v);
  if (!text.empty()) report_status(text.c_str());
}

// The first part takes the requested name; later ones get theirs from that name, the time of their
// first frame and the names used so far. file_ and parts_ change only after a successful open, so
// a failure leaves no half-open part behind.
bool qx_download_client_wrapper::open_part(std::uint64_t first_time_us) {
  const bool first = parts_ == 0;
  if (kavro::output_extension(file_name).empty()) return false;
  if (first) part_names_.assign(1, file_name);
  const std::string path = first ? file_name : kavro::next_part_name(file_name, first_time_us, part_names_);
  auto f = kavro::CreateRecordFile(path);
  if (!f) return false;
  // An empty password means no encryption: null is passed and the flag beside it is false.
  const char* pw = password.empty() ? nullptr : password.c_str();
  const int r = f->Open(path.c_str(), false, pw, pw != nullptr, nullptr, false);
  if (r != kavro::kRecordOk) {
    kavro::log_print(log_err, kavro::mod_download, "[%s ch:%d this:%p] <write_frame> err, open %s: %d\n",
                     params.log_label.c_str(), static_cast<int>(params.channel), static_cast<const void*>(this),
                     path.c_str(), r);
    return false;
  }
  file_ = std::move(f);
  ++parts_;
  part_bytes_ = 0;
  if (hooks_.part_opened != nullptr) hooks_.part_opened(first, handle_user_);
  return true;
}

void qx_download_client_wrapper::write_frame(std::uint8_t* data, std::int32_t length) {
  // Markers and the end of the recording leave no trace here.
  if (data == nullptr || length <= 0) return;
  if (static_cast<std::uint32_t>(length) >= kavro::kFrameHeadSize && resume_no_ != 0) {
    // A restarted stream repeats from a little before the last key frame;
    // what was handed on already is not written again.
    if (kavro::frame_no_at(data) <= resume_no_) return;
    resume_no_ = 0;
  }
  // Noted before the hook and the write, so a frame that is withheld or fails to be written is not
  // asked for again after a restart.
  if (static_cast<std::uint32_t>(length) >= kavro::kFrameHeadSize) last_frame_no_ = kavro::frame_no_at(data);
  // Failure is the starting value, so a frame shorter than a frame head, or one whose part could
  // not be opened, is reported as "write frame failed" without a branch of its own.
  int result = kavro::kRecordFail;
  bool report_failure = true;
  if (hooks_.frame_callback != nullptr && hooks_.frame_callback(data, length, handle_user_) == 0) {
    // The host keeps this frame out of the file: nothing to report.
    report_failure = false;
  } else if (static_cast<std::uint32_t>(length) >= kavro::kFrameHeadSize) {
    const std::uint8_t type = kavro::frame_type_at(data);
    const std::uint64_t time = load_le64(data + 16);
    // Parts change only at a key frame, so that the new one can be decoded from its beginning. A
    // part may therefore exceed max_part_size by the rest of its group of frames.
    if (file_ && type == kavro::kFrameTypeI && part_bytes_ > hooks_.max_part_size) close_file();
    if (!file_) {
      if (open_failed_) {
        report_failure = false;  // reported once when the open failed
      } else if (!open_part(time)) {
        // The failure of this frame is still reported below; later frames see open_failed_ and
        // stay silent, which avoids one report per frame.
        open_failed_ = true;
      }
    }
    if (file_) {
      // The containers take video with four-byte start codes only.
      std::uint32_t n = static_cast<std::uint32_t>(length);
      // `n` is passed by address because the length may change when start codes are rewritten;
      // part_bytes_ below still counts the received length.
      result = kavro::NormaliseFrameStartCodes(*file_, data, &n, spill_);
      // 2: written, and a new UTC day began; the day stays in this file.
      if (result == kavro::kRecordNewDay) result = kavro::kRecordOk;
      if (result == kavro::kRecordOk) {
        part_bytes_ += static_cast<std::uint32_t>(length);
        ++frames_written_;
      }
    }
  }
  if (result != kavro::kRecordOk && report_failure) {
    const char* text = result == kavro::kRecordCipherFailed     ? "encrypt frame failed"
                       : result == kavro::kRecordPasswordError ? "need input password"
                       : result == kavro::kRecordFail          ? "write frame failed"
                                                                : "write frame unknown error";
    report(text);
  }
  // Frames withheld by the hook or not written are counted too, so the percentage follows the
  // stream and not the file.
  bytes_received += static_cast<std::uint32_t>(length);
  // Without a size there is no base for a percentage.
  if (file_size == 0) return;
  const double exact = static_cast<double>(bytes_received) * 100.0 / static_cast<double>(file_size);
  // The fraction is cut off, not rounded: 999 of 1000 bytes give 99. More bytes than file_size
  // announced stay at 100. A status goes out only when the whole number changes, not for each
  // frame.
  const std::int32_t percent = static_cast<std::int32_t>(std::min(exact, 100.0));
  if (percent != last_percent_) {
    last_percent_ = percent;
    char text[64];
    const int n = std::snprintf(text, sizeof text, "{\"status\":\"download percent\", \"percent\":%d}", percent);
    if (n > 0 && n < static_cast<int>(sizeof text)) report_status(text);
  }
}

}  // namespace qx
