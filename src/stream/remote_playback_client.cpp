// The remote playback stream client and its wrapper.
#include <json/json.h>

#include <cstdio>
#include <ctime>

#include "stream/remote_playback.h"
#include "runtime/json.h"

namespace qx {

namespace {

// Plays back a recorded time range and can pick it up again after a restart. On a first start the
// client reads the playback keys from the JSON text into the wrapper, and the request body is
// later built from those stored fields. A restarted client skips that reading, so the wrapper is
// what carries the range, speed and record types from one session to the next. Once a key frame
// has been delivered, its time replaces the stored start before the body is built.
constexpr int kMsgTypePlayback = 2;

// The device stream name of a playback's "stream type" text.
const char* playback_stream_name(const std::string& text) {
  static constexpr struct {
    const char* text;
    const char* name;
  } kNames[] = {{"main stream", "Mainstream"},
                {"sub stream", "Substream"},
                {"mobile stream", "Mobilestream"},
                {"fourth stream", "Fourthstream"},
                {"zero stream", "Zerostream"}};
  // Exact match; an empty or unknown text falls through to the main stream.
  for (const auto& n : kNames)
    if (text == n.text) return n.name;
  return "Mainstream";
}

// Treats a null member like a missing one. The result points into `root`, so it is valid only as
// long as `root` lives unchanged.
const Json::Value* member(const Json::Value& root, const char* name) {
  const Json::Value* v = root.find(name, name + std::strlen(name));
  return v != nullptr && !v->isNull() ? v : nullptr;
}

bool format_pair(const KavroDateTime& t, std::string& date, std::string& time) {
  char d[64], h[64];
  const int nd = std::snprintf(d, sizeof d, "%02d/%02d/%04d", t.month, t.day, t.year);
  const int nh = std::snprintf(h, sizeof h, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  // snprintf returns the length it wanted to write, so more than 63 means the text was cut. The
  // outputs are assigned only once both texts are whole.
  if (nd < 0 || nd > 63 || nh < 0 || nh > 63) return false;
  date = d;
  time = h;
  return true;
}

// Turns the record type array into a text the wrapper can hold between sessions; packer_json_body
// parses it back.
std::string compact_json(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["commentStyle"] = "None";
  return Json::writeString(b, v);
}

}  // namespace

const char* playback_speed_text(std::int32_t speed) {
  static const char* const kTexts[] = {"reverse I skip 6", "reverse I skip 5", "reverse I skip 4", "reverse I skip 3",
                                       "reverse I skip 2", "reverse I skip 1", "reverse I continuous", "normal",
                                       "I continuous",     "I skip 1",         "I skip 2",         "I skip 3",
                                       "I skip 4",         "I skip 5",         "I skip 6",         "I skip 7",
                                       "I skip 8",         "unknown"};
  // This check guards the table index below: -7 maps to entry 0, 0 to entry 7 ("normal") and 10 to
  // entry 17, the last one.
  if (speed < -7 || speed > 10) return "err msg";
  return kTexts[speed + 7];
}

// Works on local copies, so a failure leaves both outputs as they were. "2024-03-05 07:08:09"
// becomes "03/05/2024" and "07:08:09".
int split_date_time(const char* text, std::string& date, std::string& time) {
  KavroDateTime t{};
  if (parse_date_time(text, &t) != 0) return -14;
  std::string d, h;
  if (!format_pair(t, d, h)) return -14;
  // An all-zero date-time means no time given. Empty texts let later code test for that, as the
  // backward range does with the original begin time.
  if (t.year == 0 && t.month == 0 && t.day == 0 && t.hour == 0 && t.minute == 0 && t.second == 0) {
    d.clear();
    h.clear();
  }
  date = d;
  time = h;
  return 0;
}

// ---------------------------------------------------------------------------
// Client
// ---------------------------------------------------------------------------

remote_playback_client::remote_playback_client(boost::asio::io_context& io, qx_remote_playback_client_wrapper* owner,
                                               bool restarted)
    : stream_client(io, owner, kavro::mod_remote), playback_owner_(owner), restarted_(restarted) {}

std::shared_ptr<remote_playback_client> make_remote_playback_client(boost::asio::io_context& io,
                                                                    qx_remote_playback_client_wrapper* owner,
                                                                    bool restarted) {
  return std::make_shared<remote_playback_client>(io, owner, restarted);
}

int remote_playback_client::parse_start_keys(const Json::Value& root) {
  // A restart carries only the session values: the playback keys stay.
  if (restarted_) return 0;
  qx_remote_playback_client_wrapper& w = *playback_owner_;
  // Entry 2*i holds the date and 2*i+1 the time of kTimes[i]; `targets` below follows the same
  // order. All four texts are parsed here before the wrapper is touched, so one that does not
  // parse leaves its fields unchanged.
  std::string dates[8];
  static constexpr const char* kTimes[] = {"begin time", "end time", "original begin time", "original end time"};
  for (int i = 0; i < 4; ++i) {
    const Json::Value* v = member(root, kTimes[i]);
    if (v == nullptr) continue;  // a missing text keeps what was stored
    const std::string text = v->asString();
    if (split_date_time(text.c_str(), dates[2 * i], dates[2 * i + 1]) != 0) {
      log(kavro::log_err, "<start_outside> err, %s \"%s\" does not parse\n", kTimes[i], text.c_str());
      return -14;
    }
  }
  const Json::Value* st = member(root, "stream type");
  w.stream_name = playback_stream_name(st != nullptr ? st->asString() : std::string());
  std::string* targets[8] = {&w.start_date, &w.start_time, &w.end_date, &w.end_time,
                             &w.original_begin_date, &w.original_begin_time, &w.original_end_date,
                             &w.original_end_time};
  for (int i = 0; i < 4; ++i) {
    // Without this skip, the empty local texts of a missing key would erase the stored ones.
    if (member(root, kTimes[i]) == nullptr) continue;
    *targets[2 * i] = dates[2 * i];
    *targets[2 * i + 1] = dates[2 * i + 1];
  }
  if (const Json::Value* v = member(root, "record type")) w.record_type = v->asUInt();
  if (const Json::Value* v = member(root, "request frame count")) w.request_frame_count = v->asInt();
  if (const Json::Value* v = member(root, "speed control")) w.speed = v->asInt();
  // Unlike the single values above, the list does not survive a missing key: it is zeroed first
  // and then filled with at most four entries.
  for (auto& x : w.record_type_list) x = 0;
  if (const Json::Value* v = member(root, "record_type_ex")) {
    for (Json::ArrayIndex i = 0; i < 4 && i < v->size(); ++i) {
      const Json::Value& e = (*v)[i];
      // An entry that is no unsigned 32-bit number counts as 0 but keeps its place: [3, -1, "x",
      // 5, 9] is stored as 3, 0, 0, 5.
      w.record_type_list[i] = e.isUInt() ? e.asUInt() : (e.isInt() && e.asInt() >= 0 ? e.asUInt() : 0);
    }
  }
  if (const Json::Value* v = member(root, "dst_flag")) w.dst_flag = v->asInt();
  w.record_type_arr.clear();
  if (const Json::Value* v = member(root, "record_type_arr"); v != nullptr && v->isArray())
    w.record_type_arr = compact_json(*v);
  return 0;
}

void remote_playback_client::log_start(const char* step) const {
  const qx_remote_playback_client_wrapper& w = *playback_owner_;
  log(kavro::log_info, "%s, playback_ch_%d, stream:%s, time:%s %s --- %s %s, speed:%s\n", step,
      static_cast<int>(w.params.channel), w.stream_name.c_str(), w.start_date.c_str(), w.start_time.c_str(),
      w.end_date.c_str(), w.end_time.c_str(), playback_speed_text(w.speed));
}

void remote_playback_client::packer_json_head(Json::Value& head) { head["msg_type"] = kMsgTypePlayback; }

void remote_playback_client::packer_json_body(Json::Value& body) {
  qx_remote_playback_client_wrapper& w = *playback_owner_;
  // Nonzero once there is a key frame to resume from. The value is in microseconds and the
  // division drops the fraction: 1700000000900000 gives second 1700000000, sent as "11/14/2023"
  // and "22:13:20". The new start is thus never later than the key frame, at the price of some
  // frames coming twice.
  if (w.last_key_time != 0) {
    // Resume at the whole second of the last key frame delivered. The time
    // stays in the order-check state: a session that ends again before it
    // delivered anything must arm the check once more, or the next one would
    // hand the host the frames it already has.
    const std::time_t s = static_cast<std::time_t>(w.last_key_time / 1000000u);
    std::tm tm{};
    // Converts in UTC, so the host's time zone does not shift the resume point. tm_year counts
    // from 1900 and tm_mon from 0, hence the corrections below.
    if (gmtime_r(&s, &tm) != nullptr) {
      KavroDateTime t{};
      t.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
      t.month = static_cast<std::uint8_t>(tm.tm_mon + 1);
      t.day = static_cast<std::uint8_t>(tm.tm_mday);
      t.hour = static_cast<std::uint8_t>(tm.tm_hour);
      t.minute = static_cast<std::uint8_t>(tm.tm_min);
      t.second = static_cast<std::uint8_t>(tm.tm_sec);
      std::string d, h;
      if (format_pair(t, d, h) && !d.empty() && !h.empty()) {
        // Stored in the wrapper, not just in this request, so the log and a later session start
        // from the resumed time too.
        w.start_date = d;
        w.start_time = h;
      }
    }
  }
  // Copies, because the exchange for backward play must not reach the wrapper: the next request
  // would otherwise exchange times that had been exchanged already.
  std::string start_date = w.start_date, start_time = w.start_time, end_date = w.end_date, end_time = w.end_time;
  // With an original begin of 08:00:00 and a start of 10:00:00, the request asks for 08:00:00 to
  // 10:00:00. After a resume at 09:30:00 it asks for 08:00:00 to 09:30:00.
  if (w.speed < 0) {
    // Backward play runs from the start time down to the original begin.
    start_time = w.original_begin_time.empty() ? "00:00:00" : w.original_begin_time;
    end_time = w.start_time;
  }
  body["channel"] = static_cast<Json::Int>(w.params.channel);
  body["stream_mode"] = w.stream_name;
  body["need_frame_num"] = static_cast<Json::Int>(w.request_frame_count);
  body["play_speed"] = static_cast<Json::Int>(w.speed);
  body["record_type"] = static_cast<Json::UInt>(w.record_type);
  body["start_date"] = start_date;
  body["start_time"] = start_time;
  body["end_date"] = end_date;
  body["end_time"] = end_time;
  // Trailing zeros are cut, but one entry is always sent: 5, 0, 7, 0 goes out as [5, 0, 7], and
  // four zeros as [0].
  int n = 1;
  for (int i = 0; i < 4; ++i)
    if (w.record_type_list[i] != 0) n = i + 1;
  Json::Value ex(Json::arrayValue);
  for (int i = 0; i < n; ++i) ex.append(static_cast<Json::UInt>(w.record_type_list[i]));
  body["record_type_ex"] = ex;
  body["dst_flag"] = static_cast<Json::Int>(w.dst_flag);
  if (!w.record_type_arr.empty()) {
    Json::Value arr;
    const std::string& t = w.record_type_arr;
    // The key is added only if the stored text parses, so the device gets an array and not a
    // string.
    if (kavro::parse_json(t, arr)) body["record_type_arry"] = arr;
  }
  log(kavro::log_info, "<packer_json_body>, playback_ch_%d, stream:%s, time:%s %s --- %s %s, speed:%s\n",
      static_cast<int>(w.params.channel), w.stream_name.c_str(), start_date.c_str(), start_time.c_str(),
      end_date.c_str(), end_time.c_str(), playback_speed_text(w.speed));
}

// ---------------------------------------------------------------------------
// Wrapper
// ---------------------------------------------------------------------------

qx_remote_playback_client_wrapper::~qx_remote_playback_client_wrapper() {
  stop("~qx_remote_playback_client_wrapper");
}

int qx_remote_playback_client_wrapper::start(const stream_start_args* args) {
  // A data callback is required here, beside the arguments and the text.
  if (args == nullptr || args->json == nullptr || args->data_callback == nullptr) return kStreamFail;
  Json::Value root;
  if (!kavro::parse_json(args->json, root) || !root.isObject())
    return kStreamEncryptError;
  marker_first = args->marker_first;
  marker_second = args->marker_second;
  auto c = make_remote_playback_client(kavro::io_pool_instance().pick(), this);
  const int r = start_client(c, args);
  if (r != 0) return r;
  c->log_start("<start_outside>");
  return 0;
}

int qx_remote_playback_client_wrapper::start_reset(const char* json) {
  if (json == nullptr) return kStreamFail;
  Json::Value root;
  if (!kavro::parse_json(json, root) || !root.isObject()) return kStreamEncryptError;
  // The text is checked before this point, so a bad one returns without a new client being made.
  // `true` makes the new client leave the wrapper's playback keys alone, and its request then
  // resumes from the last key frame.
  auto c = make_remote_playback_client(kavro::io_pool_instance().pick(), this, true);
  const int r = restart_client(c, json);
  if (r != 0) return r;
  c->log_start("<start_reset>");
  return 0;
}

}  // namespace qx
