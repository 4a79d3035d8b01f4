// The V1 record search over the HTTP API.
#include "features/record_search.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>

#include "protocol/protocol.h"
#include "runtime/json.h"
#include "runtime/runtime.h"

namespace kavro {

namespace {

constexpr const char* kMonthTarget = "/API/Playback/SearchMonth/Get";
constexpr const char* kDayTarget = "/API/Playback/SearchRecord/Search";
constexpr const char* kStopText = "QXRecordSearchV1Handle";

// Types other than 0 and 1 give null, which makes both body builders return nothing, so such a
// search fails before a request is sent.
const char* stream_text(std::uint8_t type) {
  return type == 0 ? "Mainstream" : type == 1 ? "Substream" : nullptr;
}

// Month comes first: 5 March 2024 becomes "03/05/2024". read_date_time scans answers in the same
// order, so the two must change together.
std::string date_text(const KavroDateTime& t) {
  char s[32];
  std::snprintf(s, sizeof s, "%02d/%02d/%04d", t.month, t.day, t.year);
  return s;
}
std::string time_text(const KavroDateTime& t) {
  char s[32];
  std::snprintf(s, sizeof s, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return s;
}

// Compact output is a single line without indentation. The month body and the texts handed to the
// host use it, while the day body keeps the writer's default layout.
std::string write_json(const Json::Value& v, bool compact) {
  Json::StreamWriterBuilder w;
  if (compact) {
    w["indentation"] = "";
    w["commentStyle"] = "None";
  }
  return Json::writeString(w, v);
}

// A member read as an unsigned number: 0 when absent, nothing when of another type.
std::optional<std::uint32_t> unsigned_of(const Json::Value& obj, const char* key) {
  if (!obj.isMember(key)) return 0u;
  const Json::Value& v = obj[key];
  if (v.isUInt()) return v.asUInt();
  // A negative number keeps its bit pattern instead of being refused: -1 comes back as 0xFFFFFFFF.
  if (v.isInt()) return static_cast<std::uint32_t>(v.asInt());
  if (v.isNull()) return 0u;
  return std::nullopt;
}

// "%hhd/%hhd/%hd" (month, day, year) and "%hhd:%hhd:%hhd" into a date-time.
bool read_date_time(const Json::Value& obj, const char* date_key, const char* time_key, std::uint8_t* out) {
  // The lookup on a const object gives null for an absent member, so a missing date or time passes
  // the type check and leaves zeros. Another JSON type makes the whole answer fail.
  const Json::Value& d = obj[date_key];
  const Json::Value& t = obj[time_key];
  if ((!d.isNull() && !d.isString()) || (!t.isNull() && !t.isString())) return false;
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // The scan result is not checked: fields that could not be read stay 0, so "03/05" gives month
  // 3, day 5 and year 0.
  if (d.isString()) std::sscanf(d.asCString(), "%d/%d/%d", &month, &day, &year);
  if (t.isString()) std::sscanf(t.asCString(), "%d:%d:%d", &hour, &minute, &second);
  // The 8 bytes are the year in little-endian order, then month, day, hour, minute, second and a
  // zero. Year 2024 is 0x07E8, stored as E8 07.
  store_le16(out, static_cast<std::uint16_t>(year));
  out[2] = static_cast<std::uint8_t>(month);
  out[3] = static_cast<std::uint8_t>(day);
  out[4] = static_cast<std::uint8_t>(hour);
  out[5] = static_cast<std::uint8_t>(minute);
  out[6] = static_cast<std::uint8_t>(second);
  out[7] = 0;
  return true;
}

// The searches continue on ok, hand no_permission to its own callback and treat every other kind
// as a failure.
enum class answer_kind { ok, no_permission, refused, failed };

// The status and body of a search answer: 200 with JSON is ok; 400 with
// "no_permission" and a no-permission callback is no_permission.
answer_kind classify(std::uint32_t status, const std::string& body, bool has_no_permission, Json::Value& parsed) {
  // Parsing comes before the status check, so a 200 whose body is not JSON still counts as failed.
  if (!parse_json(body, parsed)) return answer_kind::failed;
  if (status == 200) return answer_kind::ok;
  // The object test must stay ahead of the lookup, because jsoncpp does not accept a string key on
  // an array or a plain value. Without a no-permission callback the same answer falls through to
  // failed, so the host still gets its ordinary end call.
  if (status == 400 && has_no_permission && parsed.isObject() && parsed["error_code"].isString() &&
      parsed["error_code"].asString() == "no_permission")
    return answer_kind::no_permission;
  return answer_kind::failed;
}

// The host gets a zeroed 256-byte block with the first byte set to 1. It lives on the stack, so it
// is valid only during the call.
void call_no_permission(KavroNoPermissionCallback cb, std::uintptr_t user) {
  std::uint8_t block[256] = {};
  block[0] = 1;
  cb(block, user);
}

}  // namespace

// ---------------------------------------------------------------------------
// Bodies and answers
// ---------------------------------------------------------------------------

std::optional<std::string> month_search_body(device_connection& connection,
                                             const KavroQueryRecordFileByMonthParam& p) {
  const char* stream = stream_text(p.stream_type);
  if (stream == nullptr) return std::nullopt;
  Json::Value channels(Json::arrayValue);
  // A mask with all 256 bits set skips the channel lookup. A single cleared bit in one of the
  // words sends the whole mask through the connection, which can fail the search.
  bool all = true;
  for (std::uint32_t w : p.channel_mask) all = all && w == 0xFFFFFFFFu;
  if (all) {
    channels.append("");
  } else {
    std::string list;
    if (!connection.channel_list_json(p.channel_mask, list)) return std::nullopt;
    Json::Value parsed;
    // The list is parsed as the inside of a JSON array, hence the added brackets. Text that does
    // not parse ends the search here instead of going into the request.
    if (!parse_json("[" + list + "]", parsed)) return std::nullopt;
    channels = parsed;
  }
  Json::Value data;
  data["channel"] = channels;
  data["start_date"] = date_text(p.date);
  data["stream_type"] = stream;
  data["search_type"] = "Record";
  Json::Value root;
  root["version"] = "1.0";
  root["data"] = data;
  return write_json(root, true);
}

std::optional<std::string> day_search_body(device_connection& connection, const KavroQueryRecordFileByDayParam& p) {
  const char* stream = stream_text(p.stream_type);
  // The mask has 8 words of 32 bits, so channel 255 is the last that fits. The check must precede
  // the write into the mask.
  if (stream == nullptr || p.channel >= 256) return std::nullopt;
  std::uint32_t mask[8] = {};
  // Channel 37 sets bit 5 of word 1, giving 0x20 there and zero in the other words.
  mask[p.channel / 32] = 1u << (p.channel % 32);
  std::string list;
  Json::Value channels;
  if (!connection.channel_list_json(mask, list) || !parse_json("[" + list + "]", channels)) return std::nullopt;
  Json::Value data;
  data["channel"] = channels;
  data["start_date"] = date_text(p.begin);
  data["end_date"] = date_text(p.end);
  data["start_time"] = time_text(p.begin);
  data["end_time"] = time_text(p.end);
  data["record_type"] = p.record_type;
  data["stream_mode"] = stream;
  // Trailing zeros are dropped but zeros before the last used entry keep their place: {0, 5, 0, 0}
  // is sent as [0, 5]. With four zeros the member is left out.
  int last = -1;
  for (int i = 0; i < 4; ++i)
    if (p.record_type_ex[i] != 0) last = i;
  if (last >= 0) {
    Json::Value ex(Json::arrayValue);
    for (int i = 0; i <= last; ++i) ex.append(p.record_type_ex[i]);
    data["record_type_ex"] = ex;
  }
  if (p.smart_region != 0) {
    Json::Value region(Json::arrayValue);
    for (std::uint32_t v : p.smart_region_values) region.append(v);
    data["smart_region"] = region;
  }
  Json::Value types;
  // The host supplies this as JSON text. Text that does not parse is left out and the search goes
  // on without it.
  if (p.record_type_arr != nullptr && parse_json(p.record_type_arr, types)) data["record_type_arr"] = types;
  Json::Value root;
  root["version"] = "1.0";
  root["data"] = data;
  return write_json(root, false);
}

// Turns two parallel arrays, indexed by day, into one item per day that has a recording. Nothing
// is returned for a malformed answer, while a month whose flags are all 0 gives an empty list,
// which counts as success.
std::optional<std::vector<KavroRecordDayItem>> month_items(std::string_view body, const KavroDateTime& month) {
  Json::Value root;
  if (!parse_json(body, root) || !root.isObject()) return std::nullopt;
  const Json::Value& data = root["data"];
  if (!data.isObject()) return std::nullopt;
  const Json::Value& has = data["is_has_rec"];
  const Json::Value& types = data["record_type"];
  // One entry per day of the month, at most 31.
  if (!has.isArray() || !types.isArray() || has.empty() || has.size() != types.size() || has.size() > 31)
    return std::nullopt;
  std::vector<KavroRecordDayItem> out;
  for (Json::ArrayIndex i = 0; i < has.size(); ++i) {
    if (!has[i].isIntegral() || !types[i].isIntegral()) return std::nullopt;
    // Days without a recording are skipped, yet the index still counts them: flags [0, 1, 1] give
    // items for days 2 and 3.
    if (integral_bits(has[i]) == 0) continue;
    KavroRecordDayItem item{};
    item.size = sizeof item;
    // Year and month come from the request, since the arrays carry nothing but the position of the
    // day.
    item.year = month.year;
    item.month = month.month;
    item.day = static_cast<std::uint8_t>(i + 1);
    item.record_type = static_cast<std::uint8_t>(integral_bits(types[i]) & 0xFF);
    out.push_back(item);
  }
  return out;
}

// Builds the host's item structs as raw bytes, with the layout picked by the search type. One bad
// record rejects the entire answer, and a result always holds at least one item.
std::optional<day_result> day_items(std::string_view body, std::uint32_t search_type) {
  if (search_type < 1 || search_type > 5) return std::nullopt;
  Json::Value root;
  if (!parse_json(body, root) || !root.isObject() || !root["data"].isObject()) return std::nullopt;
  const Json::Value& groups = root["data"]["record"];
  if (!groups.isArray()) return std::nullopt;
  const Json::Value* group = nullptr;
  // The first group that is not empty supplies all the items and later groups are not looked at.
  // If all are empty, the search ends as a failure.
  for (const Json::Value& g : groups) {
    if (!g.isArray()) return std::nullopt;
    if (!g.empty()) {
      group = &g;
      break;
    }
  }
  if (group == nullptr) return std::nullopt;
  // Types 1 and 3 use the base layout. Types 2, 4 and 5 use the V1 layout, where the record and
  // disk ids push the later fields back by 20 bytes; type 5 adds a text pointer behind it.
  const bool v1 = search_type == 2 || search_type == 4 || search_type == 5;
  const std::size_t size = search_type == 5 ? sizeof(KavroRecordFileItemV2)
                           : v1             ? sizeof(KavroRecordFileItemV1)
                                            : sizeof(KavroRecordFileItem);
  const std::size_t ex_at = v1 ? 48 : 28;
  const std::size_t name_at = v1 ? 64 : 44;
  const std::size_t lock_at = v1 ? 72 : 52;
  day_result r;
  r.count = group->size();
  // Zero filling matters because optional members are written only when present; an absent one
  // reads as 0 in the host's struct.
  r.items.assign(r.count * size, 0);
  // The texts get their final count before the loop, so no string moves later, when pointers to
  // them are stored in the items.
  r.texts.resize(r.count);
  for (Json::ArrayIndex i = 0; i < group->size(); ++i) {
    const Json::Value& rec = (*group)[i];
    if (!rec.isObject()) return std::nullopt;
    std::uint8_t* it = r.items.data() + i * size;
    store_le32(it, static_cast<std::uint32_t>(size));
    if (!read_date_time(rec, "start_date", "start_time", it + 4) || !read_date_time(rec, "end_date", "end_time", it + 12))
      return std::nullopt;
    const auto type = unsigned_of(rec, "record_type");
    const auto file_size = unsigned_of(rec, "size");
    if (!type || !file_size) return std::nullopt;
    store_le32(it + 20, *type);
    store_le32(it + 24, *file_size);
    if (v1) {
      const auto id = unsigned_of(rec, "record_id");
      const auto disk = unsigned_of(rec, "disk_event_id");
      if (!id || !disk) return std::nullopt;
      store_le32(it + 28, *id);
      store_le32(it + 32, *disk);
    }
    if (rec.isMember("record_type_ex")) {
      const Json::Value& ex = rec["record_type_ex"];
      if (!ex.isArray()) return std::nullopt;
      // The struct has room for four values of 4 bytes. Further ones are ignored without a type
      // check.
      for (Json::ArrayIndex k = 0; k < ex.size() && k < 4; ++k) {
        if (!ex[k].isIntegral()) return std::nullopt;
        store_le32(it + ex_at + 4 * k, static_cast<std::uint32_t>(integral_bits(ex[k])));
      }
    }
    if (rec.isMember("lock")) {
      if (!rec["lock"].isBool()) return std::nullopt;
      it[lock_at] = rec["lock"].asBool() ? 1 : 0;
    }
    if (rec.isMember("new_record_type")) {
      if (!rec["new_record_type"].isString()) return std::nullopt;
      const std::string s = rec["new_record_type"].asString();
      // At most 8 bytes are copied, so a name of 8 or more characters fills the field and has no
      // terminating zero.
      std::memcpy(it + name_at, s.data(), std::min<std::size_t>(s.size(), 8));
    }
    if (search_type == 4 && rec.isMember("dst_flag")) {
      if (!rec["dst_flag"].isBool() && !rec["dst_flag"].isIntegral()) return std::nullopt;
      it[38] = rec["dst_flag"].asBool() ? 1 : 0;
    }
    if (search_type == 5 && rec["record_type_arr"].isArray()) {
      Json::Value wrap;
      // The array is wrapped in an object under its own name, so the host receives a complete JSON
      // object as text.
      wrap["record_type_arr"] = rec["record_type_arr"];
      r.texts[i] = write_json(wrap, true);
    }
  }
  // Each type 5 item ends with a pointer into texts, or null when its record had no array. The
  // items are therefore usable only while this result lives, and a copy of it would still point at
  // the strings of the original.
  if (search_type == 5) {
    for (std::size_t i = 0; i < r.count; ++i) {
      const char* text = r.texts[i].empty() ? nullptr : r.texts[i].c_str();
      std::memcpy(r.items.data() + i * size + sizeof(KavroRecordFileItemV1), &text, sizeof text);
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// Handle
// ---------------------------------------------------------------------------

QXRecordSearchV1Handle::QXRecordSearchV1Handle(device_connection* c)
    : connection(c), client(std::make_shared<qx::http_post_client>("QXRecordSearchV1Handle")) {}

QXRecordSearchV1Handle::~QXRecordSearchV1Handle() = default;

// Reads the current session from the connection, posts the request and returns 1 only if a body
// arrived. A transport error or an empty body gives 0; an HTTP error status with a body gives 1
// and is left to classify.
int QXRecordSearchV1Handle::Send(qx::http_post_request& request, std::string& answer, std::uint32_t& status) {
  std::string cookie, csrf, address;
  std::uint32_t port = 0, login_type = 0;
  std::uint8_t https = 0, encryption = 0;
  connection->get_http_session(cookie, csrf, address, port, https, encryption, login_type);
  request.https = https != 0;
  // Without a cookie, token or address, or once the handle is stopped, nothing is sent.
  if (cookie.empty() || csrf.empty() || address.empty() || stopped_) return 0;
  qx::http_client_params params;
  params.host = address;
  params.port = static_cast<std::int32_t>(port);
  params.label = connection->label();
  params.send_p2p_dbg_msg = login_type == 24 ? 1 : 0;
  client->set_params(params);
  client->cookie = cookie;
  client->csrf_token = csrf;
  bool done = false;
  // The lambda writes to locals and to the caller's variables by reference, so it must have run by
  // the time sync_post returns.
  client->sync_post(request, [&](const boost::system::error_code& error, const boost::system::error_code&,
                                 const qx::http_response& response) {
    if (error) return;
    status = response.result_int();
    if (!response.body().empty()) {
      answer = response.body();
      done = true;
    }
  });
  client->stop(request.target.c_str(), false);
  return done ? 1 : 0;
}

void QXRecordSearchV1Handle::Stop() {
  // The flag is set before the client is stopped, so a task that has not yet reached the check in
  // Send gives up there. The wait then keeps the handle alive until the task has left it. Calling
  // this from a search callback would wait for the very task that runs the callback.
  stopped_ = true;
  if (mode == 0) {
    client->stop(kStopText, false);
    if (task.valid()) task.wait();
  }
}

// Runs on the handle's task with its own copy of the parameters. The day callback wins when both
// callbacks are set.
void QXRecordSearchV1Handle::SearchMonth(KavroQueryRecordFileByMonthParam p) {
  const auto fail = [&] {
    log_print(log_warn, mod_important, "[%s] month search failed\n", connection->label().c_str());
    // A null day is also the end mark after a complete list, so the host gets exactly one null day
    // in either case. The no-permission path makes its own call instead and sends no end mark.
    if (p.day_callback) p.day_callback(nullptr, p.user);
    else if (p.list_callback) p.list_callback(nullptr, 0, p.user);
  };
  const auto body = month_search_body(*connection, p);
  if (!body) return fail();
  qx::http_post_request request;
  request.target = kMonthTarget;
  request.body = *body;
  std::string answer;
  std::uint32_t status = 0;
  if (!Send(request, answer, status)) return fail();
  Json::Value parsed;
  switch (classify(status, answer, p.no_permission_callback != nullptr, parsed)) {
    case answer_kind::no_permission: return call_no_permission(p.no_permission_callback, p.user);
    case answer_kind::ok: break;
    default: return fail();
  }
  const auto items = month_items(answer, p.date);
  if (!items) return fail();
  if (p.day_callback) {
    for (const auto& item : *items) p.day_callback(&item, p.user);
    p.day_callback(nullptr, p.user);
  } else if (p.list_callback) {
    if (items->empty()) p.list_callback(nullptr, 0, p.user);
    else p.list_callback(items->data(), static_cast<std::uint32_t>(items->size()), p.user);
  }
}

void QXRecordSearchV1Handle::SearchDay(KavroQueryRecordFileByDayParam p) {
  // The type decides which callback member is read: one call per item for 1 and 2, one call with
  // the whole array for 3 to 5. For other values neither flag is set and a failure is just logged.
  const bool per_item = p.search_type == 1 || p.search_type == 2;
  const bool as_list = p.search_type >= 3 && p.search_type <= 5;
  const auto fail = [&] {
    log_print(log_warn, mod_important, "[%s] day search failed\n", connection->label().c_str());
    if (per_item && p.callback.item) p.callback.item(nullptr, p.user);
    else if (as_list && p.callback.list) p.callback.list(nullptr, 0, p.user);
  };
  const auto body = day_search_body(*connection, p);
  if (!body) return fail();
  qx::http_post_request request;
  request.target = kDayTarget;
  request.body = *body;
  std::string answer;
  std::uint32_t status = 0;
  if (!Send(request, answer, status)) return fail();
  Json::Value parsed;
  switch (classify(status, answer, p.no_permission_callback != nullptr, parsed)) {
    case answer_kind::no_permission: return call_no_permission(p.no_permission_callback, p.user);
    case answer_kind::ok: break;
    default: return fail();
  }
  const auto result = day_items(answer, p.search_type);
  // A result exists only for types 1 to 5, so a type that is not per item must be a list type
  // here. A missing callback is noticed only now, after the request has been made.
  if (!result || (per_item ? p.callback.item == nullptr : p.callback.list == nullptr)) return fail();
  // The item size is recovered from the buffer, as day_items does not return it; count is at least
  // 1 there. The items belong to this local result, so the host must copy what it wants to keep
  // before its callback returns.
  const std::size_t size = result->items.size() / result->count;
  if (per_item) {
    for (std::size_t i = 0; i < result->count; ++i) p.callback.item(result->items.data() + i * size, p.user);
    p.callback.item(nullptr, p.user);
  } else {
    p.callback.list(result->items.data(), static_cast<std::uint32_t>(result->count), p.user);
  }
}

// ---------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------

namespace {

bool is_media(device_connection* c) { return c->record_copy().protocol == "media"; }

}  // namespace

// On a "media" connection the search is a request on that connection, known by its id, and no task
// is started. Otherwise the search runs on its own thread, and its callbacks may come before this
// function has returned the handle.
void* StartRecordSearchByMonthV1(device_connection* connection, const KavroQueryRecordFileByMonthParam& param) {
  auto* h = new QXRecordSearchV1Handle(connection);
  if (is_media(connection)) {
    h->mode = 1;
    h->request_id = connection->sync_request(&param, 111, 22, 0);
    return h;
  }
  // The task holds a plain pointer to the handle, so the handle may be deleted only after Stop has
  // waited. The async policy forces a thread; a deferred task would not run until that wait.
  h->task = std::async(std::launch::async, [h, param] { h->SearchMonth(param); });
  return h;
}

void* StartRecordSearchByDayV1(device_connection* connection, const KavroQueryRecordFileByDayParam& param) {
  auto* h = new QXRecordSearchV1Handle(connection);
  if (is_media(connection)) {
    h->mode = 1;
    std::uint32_t main = 0;
    // Types 1 and 3 go out as main 111 and types 2, 4 and 5 as 112. For another type no request is
    // made, but the caller still gets a handle that it has to stop.
    if (param.search_type == 1 || param.search_type == 3) main = 111;
    else if (param.search_type == 2 || param.search_type == 4 || param.search_type == 5) main = 112;
    if (main != 0) h->request_id = connection->sync_request(&param, main, 23, 0);
    return h;
  }
  h->task = std::async(std::launch::async, [h, param] { h->SearchDay(param); });
  return h;
}

// Ends either kind of search and frees the handle, which must not be null or used afterwards. A
// media request is cancelled only if it has an id and the connection is still logged in.
void StopRecordSearchV1(device_connection* connection, QXRecordSearchV1Handle* handle) {
  if (handle->mode == 1) {
    if (handle->request_id != 0 && connection->logged_in()) connection->stop_async_query(handle->request_id, nullptr);
  } else {
    handle->Stop();
  }
  delete handle;
}

}  // namespace kavro
