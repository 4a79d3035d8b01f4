// The HTTP-API control connection and its event check.
#include "session/conn_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <limits>
#include <sstream>

#include "HttpAPI/http_api.h"
#include "protocol/protocol.h"
#include "runtime/json.h"
#include "runtime/runtime.h"
#include "runtime/time_source.h"
#include "session/session.h"

namespace kavro {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr auto kStepLimit = std::chrono::seconds(15);     // connect, debug message, handshake, each write
constexpr auto kAnswerLimit = std::chrono::seconds(30);   // one answer, the event check's long poll included
constexpr auto kLogoutLimit = std::chrono::seconds(3);
constexpr auto kHeartBeatPeriod = std::chrono::seconds(10);
// Both limits are set on the parser of each answer in start_read(). An answer that exceeds one
// fails the read, and on_read() then ends the connection.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 8 * 1024 * 1024;

// Used both as the target of the web login and as the path in the Digest answer. The two must stay
// the same string, or the Authorization field would name another request than the one sent.
constexpr const char* kWebLogin = "/API/Web/Login";
constexpr const char* kHeartBeatBody = "{\"data\":{\"keep_alive\":true}}";

// An empty result means that no message is to be sent; on_connect() tests for exactly that before
// it writes.
std::string make_p2p_dbg_msg(bool send, std::string_view text) {
  if (!send) return {};
  std::string out(dbg_msg_size(text), '\0');
  write_dbg_msg(text, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

// Compact, keys in byte order (the value's own order), UTF-8 as it came, no comments.
std::string write_compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["commentStyle"] = "None";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

// The type test matters because a JSON null also counts as empty() in JsonCpp; null, strings and
// numbers give false here.
bool empty_container(const Json::Value& v) { return (v.isArray() || v.isObject()) && v.empty(); }

}  // namespace

// ---------------------------------------------------------------------------
// JSON readers
// ---------------------------------------------------------------------------

namespace json_read {

bool parse(std::string_view text, Json::Value& out) { return parse_json(text, out); }

// The type test comes first because JsonCpp's find() raises on a value that is neither object nor
// null. The pointer leads into `v`, so it is good only while `v` lives unchanged.
const Json::Value* member(const Json::Value& v, const char* key) {
  if (!v.isObject()) return nullptr;
  return v.find(key, key + std::char_traits<char>::length(key));
}

std::string text(const Json::Value& v, const char* key, const std::string& fallback) {
  const Json::Value* m = member(v, key);
  return m && m->isString() ? m->asString() : fallback;
}

// A fraction in range is cut toward zero, so 2.9 reads as 2, while 3000000000 does not fit and
// reads as 0. The range test must precede asInt(), which raises on a value it cannot hold.
std::int32_t int32(const Json::Value& v, const char* key) {
  const Json::Value* m = member(v, key);
  if (m == nullptr || !m->isNumeric() || m->isBool() || !m->isConvertibleTo(Json::intValue)) return 0;
  return m->asInt();
}

// A negative integer keeps its bit pattern: -1 reads as 0xFFFFFFFFFFFFFFFF. A real counts when it
// has no fraction, so 5.0 gives 5 and 5.5 gives 0.
std::uint64_t uint64(const Json::Value& v, const char* key) {
  const Json::Value* m = member(v, key);
  if (m == nullptr || m->isBool()) return 0;
  if (m->isUInt64()) return m->asUInt64();
  if (m->isInt64()) return static_cast<std::uint64_t>(m->asInt64());
  return 0;
}

// Strings are not interpreted, so "true" and "1" both read as false. The unsigned test catches
// integers too large for the signed one.
bool truthy(const Json::Value& v, const char* key) {
  const Json::Value* m = member(v, key);
  if (m == nullptr) return false;
  if (m->isBool()) return m->asBool();
  if (m->isInt64()) return m->asInt64() != 0;
  if (m->isUInt64()) return m->asUInt64() != 0;
  return false;
}

}  // namespace json_read

// ---------------------------------------------------------------------------
// Bodies
// ---------------------------------------------------------------------------

std::string web_login_body(const device_login_record& record) {
  Json::Value data(Json::objectValue);
  // The number is sent on the strength of the text: with an empty or "default" oem_text, oem_type
  // is left out whatever its value.
  if (!record.oem_text.empty() && record.oem_text != "default") data["oem_type"] = Json::Int(record.oem_type);
  if (!record.remote_terminal_info.empty()) data["remote_terminal_info"] = record.remote_terminal_info;
  if (!record.register_hash.empty()) data["register_uid"] = record.register_hash;
  Json::Value root(Json::objectValue);
  // With no optional field set, "data" is written as null rather than as an empty object.
  root["data"] = data.empty() ? Json::Value() : data;
  return Json::writeString(Json::StreamWriterBuilder(), root);
}

// The text goes in as one JSON string, not as a nested object: {"a":1} becomes
// {"data":"{\"a\":1}","version":"1.0"}.
std::string first_event_check_body(const std::string& event_check_text) {
  Json::Value root(Json::objectValue);
  root["data"] = event_check_text;
  root["version"] = "1.0";
  return write_compact(root);
}

// Carries the device's position forward: an answer {"data":{"reader_id":3,"sequence":7}} yields
// reader_id 3, sequence 7 and lap_number 0 in the next body. The caller's text contributes no more
// than its "ext_data".
std::optional<std::string> next_event_check_body(std::string_view answer, const std::string& event_check_text) {
  Json::Value a;
  if (!json_read::parse(answer, a) || !a.isObject()) return std::nullopt;
  // A "data" of another type reads as absent, and so does a counter that is no number.
  const Json::Value* d = json_read::member(a, "data");
  const Json::Value none;
  const Json::Value& in = d ? *d : none;
  Json::Value data(Json::objectValue);
  data["reader_id"] = json_read::int32(in, "reader_id");
  data["sequence"] = json_read::int32(in, "sequence");
  data["lap_number"] = json_read::int32(in, "lap_number");
  data["plus_eventchk"] = "eventAiPushPic";
  data["subscribe_record_sign"] = true;
  data["subscribe_intelligence"] = true;
  // Without a caller's text the body subscribes to everything, as
  // "ext_data":{"subscribe_type":[{"event":["all"]}]}.
  if (event_check_text.empty()) {
    Json::Value all(Json::arrayValue);
    all.append("all");
    Json::Value item(Json::objectValue);
    item["event"] = all;
    Json::Value types(Json::arrayValue);
    types.append(item);
    data["ext_data"]["subscribe_type"] = types;
  } else {
    Json::Value t;
    if (!json_read::parse(event_check_text, t)) return std::nullopt;
    const Json::Value* ext = json_read::member(t, "ext_data");
    // A text without a usable "ext_data" (missing, null, {} or []) still gives a body, just
    // without that member. Unlike an empty text, it does not fall back to the subscription to all
    // events.
    if (ext != nullptr && !ext->isNull() && !empty_container(*ext)) data["ext_data"] = *ext;
  }
  Json::Value root(Json::objectValue);
  root["data"] = data;
  root["version"] = "1.0";
  return write_compact(root);
}

// ---------------------------------------------------------------------------
// The connection
// ---------------------------------------------------------------------------

conn_http_or_https::stream::stream(boost::asio::io_context& io) : tls(io, tls_client_context()) {}

// The `is_https` argument is provisional, as start() sets the flag again from the record's
// protocol. The object must already be owned by a shared_ptr when start() runs, because the
// handlers take shared_from_this().
conn_http_or_https::conn_http_or_https(http_status_receiver* supervisor, boost::asio::io_context& io, bool is_https)
    : supervisor_(supervisor), io_(io), is_https_(is_https ? 1 : 0), resolver_(io), keep_alive_timer_(io) {
  if (gEnableHttpStatus) log_print(log_info, mod_http_cli, "===[ip:null, this:%p]: create conn_http_or_https\n", this);
}

conn_http_or_https::~conn_http_or_https() {
  if (gEnableHttpStatus) log_print(log_info, mod_http_cli, "===[ip:null, this:%p]: destroy conn_http_or_https\n", this);
}

void conn_http_or_https::start(device_login_record record) {
  {
    // The move replaces extra_json as well, which set_event_check() may be writing from another
    // thread. The statements after this block touch no field shared across threads.
    std::lock_guard<std::mutex> g(lock_);
    record_ = std::move(record);
  }
  // A session left in the record would make prepare_request() send its cookie and token on the
  // first login stages and drop the Authorization field.
  record_.cookie.clear();
  record_.csrf_token.clear();
  is_https_ = record_.protocol == "https" ? 1 : 0;
  // Both request objects are reused for the whole connection, so the fields that do not change are
  // set once here. Target, body, length and session fields are filled in by prepare_request().
  for (request_type* r : {&login_request_, &heart_beat_request_}) {
    r->version(11);
    r->method(http::verb::post);
    r->set(http::field::host, record_.connect_address);
    r->set(http::field::user_agent, "Boost.Beast/266");
    r->set(http::field::content_type, "application/json");
  }
  resolver_.async_resolve(record_.connect_address, std::to_string(record_.connect_port),
                          [self = shared_from_this()](const error_code& ec, const tcp::resolver::results_type& r) {
                            self->on_resolve(ec, r);
                          });
}

void conn_http_or_https::on_resolve(const error_code& error, const tcp::resolver::results_type& results) {
  if (stopped_) return;
  if (error) return end("on_resolve err");
  // Kept for the whole connection: each later reconnect of either stream uses these endpoints
  // without resolving the name again.
  endpoints_ = results;
  connect_stream(which::login);
}

// Puts a new stream into its slot without closing the old one, so callers that replace a live
// stream call close_stream() first. A failure to create it ends the whole connection, so callers
// must check stopped_ or the slot afterwards.
void conn_http_or_https::connect_stream(which w) {
  stream_ptr& slot = w == which::login ? login_stream_ : heart_beat_stream_;
  try {
    slot = std::make_shared<stream>(io_);
  } catch (const std::exception&) {
    slot.reset();
  }
  if (!slot) return end("stream is null");
  const bool send = record_.send_p2p_dbg_msg != 0;
  if (w == which::login) {
    // The text is fixed at connect time and names the stage about to be sent, which after a
    // reconnect is not the first one.
    login_dbg_msg_ = make_p2p_dbg_msg(send, login_stage_name(stage_, auth_tried_ != 0));
    // While busy_ is set, logout() closes the stream instead of writing to it. It covers the
    // set-up of the login stream and each request write, but not the wait for an answer.
    busy_ = 1;
  } else {
    heart_beat_dbg_msg_ = make_p2p_dbg_msg(send, "[conn] heart_beat");
  }
  stream_ptr s = slot;
  s->tcp().expires_after(scaled(kStepLimit));
  s->tcp().async_connect(endpoints_, [self = shared_from_this(), s, w](const error_code& ec, const tcp::endpoint&) {
    self->on_connect(s, w, ec);
  });
}

// Streams are told apart by identity: after a reconnect the slot holds another object, so a late
// completion of the old stream cannot advance the stages or end the new connection.
bool conn_http_or_https::is_current(const stream_ptr& s, which w) {
  if (s == (w == which::login ? login_stream_ : heart_beat_stream_)) return true;
  error_code ignored;
  s->tcp().socket().close(ignored);
  return false;
}

// Dropping the pointer would not be enough, since completions in flight hold the stream too.
// Closing the socket makes those operations finish with an error, and is_current() then finds that
// the slot no longer holds their stream.
void conn_http_or_https::close_stream(stream_ptr& s) {
  if (!s) return;
  error_code ignored;
  s->tcp().socket().close(ignored);
  s.reset();
}

void conn_http_or_https::on_connect(const stream_ptr& s, which w, const error_code& error) {
  if (stopped_ || !is_current(s, w)) return;
  if (w == which::login) {
    busy_ = 0;
    error_code ec;
    const auto local = s->tcp().socket().local_endpoint(ec);
    // The local port is reported before the connect error is looked at, provided the socket has a
    // local endpoint. Each reconnect of the login stream reports its new port.
    if (!ec && supervisor_) supervisor_->add_p2p_port(this, local.port());
  }
  if (error) return end("on_connect err");
  const std::string& dbg = w == which::login ? login_dbg_msg_ : heart_beat_dbg_msg_;
  if (!dbg.empty()) {
    if (w == which::login) busy_ = 1;
    s->out = dbg;
    s->writing = true;
    s->tcp().expires_after(scaled(kStepLimit));
    // The debug message goes in clear, before the TLS handshake.
    boost::asio::async_write(s->tcp(), boost::asio::buffer(s->out),
                             [self = shared_from_this(), s, w](const error_code& ec, std::size_t) {
                               s->writing = false;
                               self->on_dbg_msg_written(s, w, ec);
                             });
    return;
  }
  if (is_https_) {
    // Set-up is not over until the handshake is: a stop meanwhile sends no logout.
    if (w == which::login) busy_ = 1;
    s->tcp().expires_after(scaled(kStepLimit));
    s->tls.async_handshake(boost::asio::ssl::stream_base::client,
                           [self = shared_from_this(), s, w](const error_code& ec) { self->on_handshake(s, w, ec); });
    return;
  }
  stream_ready(s, w);
}

void conn_http_or_https::on_dbg_msg_written(const stream_ptr& s, which w, const error_code& error) {
  if (stopped_ || !is_current(s, w)) return;
  if (error) return end("write p2p_qx_dbg_msg err");
  // On the login stream busy_ is still 1 from on_connect(), and stays so through the handshake
  // until stream_ready() clears it.
  if (is_https_) {
    s->tcp().expires_after(scaled(kStepLimit));
    s->tls.async_handshake(boost::asio::ssl::stream_base::client,
                           [self = shared_from_this(), s, w](const error_code& ec) { self->on_handshake(s, w, ec); });
    return;
  }
  stream_ready(s, w);
}

void conn_http_or_https::on_handshake(const stream_ptr& s, which w, const error_code& error) {
  if (stopped_ || !is_current(s, w)) return;
  if (error) return end("on_handshake err");
  stream_ready(s, w);
}

// All set-up paths end here: plain or TLS, with or without a debug message. The login stream sends
// whatever stage_ says, so a reconnect resumes where the previous stream stopped.
void conn_http_or_https::stream_ready(const stream_ptr& s, which w) {
  s->ready = true;
  if (w == which::login) {
    busy_ = 0;
    send_stage_request();
  } else if (s->send_when_ready) {
    keep_alive(true);
  }
}

void conn_http_or_https::prepare_request(request_type& request, const char* target, std::string body) {
  request.target(target);
  // Set by hand because the request object is reused with bodies of different length; an empty
  // body is announced as 0.
  request.set(http::field::content_length, std::to_string(body.size()));
  request.body() = std::move(body);
  // Once a web login has given both values they replace the Authorization field, whose Digest
  // answer was computed for the login path alone. Until then that field stays on the login
  // request.
  if (!record_.cookie.empty() && !record_.csrf_token.empty()) {
    request.set(http::field::cookie, record_.cookie);
    request.set("X-csrftoken", record_.csrf_token);
    request.erase(http::field::authorization);
  }
}

// Picks the body in three steps: built from the caller's text until an answer has given a
// follow-up, then the follow-up stored from the last answer, then a repeat of the last body.
std::string conn_http_or_https::event_check_request_body() {
  std::lock_guard<std::mutex> g(lock_);
  if (build_event_check_) event_check_body_ = first_event_check_body(record_.extra_json);
  std::string body = std::move(event_check_body_);
  // A moved-from string has an unspecified value; clearing it makes the empty test reliable on the
  // next call.
  event_check_body_.clear();
  // Nothing was built from the last answer: ask again with what was asked
  // last, so the device's reader id and sequence are not lost.
  if (body.empty()) body = last_event_check_body_;
  last_event_check_body_ = body;
  return body;
}

void conn_http_or_https::store_next_event_check_body(const std::string& answer) {
  std::lock_guard<std::mutex> g(lock_);
  const auto next = next_event_check_body(answer, record_.extra_json);
  // Leaving both fields alone is what lets event_check_request_body() fall back to an earlier body
  // after an answer that cannot be used.
  if (!next || next->empty()) return;
  build_event_check_ = 0;
  event_check_body_ = *next;
}

// A long poll already under way is not interrupted. After the first exchange the new text takes
// effect when the next answer is turned into a body.
void conn_http_or_https::set_event_check(const std::string& text) {
  std::lock_guard<std::mutex> g(lock_);
  record_.extra_json.clear();
  Json::Value v;
  if (json_read::parse(text, v)) record_.extra_json = text;
}

void conn_http_or_https::send_stage_request() {
  if (!login_stream_) return;
  // stage_ moves on before the answer arrives, so the request's own stage is kept apart and queued
  // on the stream. For example, the web login is queued as 2 while stage_ is already 3, and
  // on_read() hands 2 to on_stage_response().
  const std::uint32_t s = stage_;
  const char* target = nullptr;
  std::string body;
  switch (s) {
    case 1:
      target = "/API/Login/Range";
      stage_ = 2;
      break;
    case 2:
      target = kWebLogin;
      body = web_login_body(record_);
      stage_ = 3;
      break;
    case 3:
      target = "/API/Login/DeviceInfo/Get";
      stage_ = 4;
      break;
    case 4:
      target = "/API/Login/ChannelInfo/Get";
      stage_ = 5;
      break;
    // Stage 5 leaves stage_ as it is, so each further call sends another event check.
    default:
      target = use_switch_path_ ? "/API/switch/Event/Check" : "/API/Event/Check";
      body = event_check_request_body();
      break;
  }
  prepare_request(login_request_, target, std::move(body));
  login_stream_->stages.push_back(s);
  busy_ = 1;
  write_request(login_stream_, which::login, login_request_, true);
}

void conn_http_or_https::write_request(const stream_ptr& s, which w, const request_type& request, bool reading) {
  // The request object lives on with its fields for the next request; the
  // write works on its own copy of the bytes.
  std::ostringstream os;
  os << request;
  s->out = os.str();
  s->writing = true;
  s->tcp().expires_after(scaled(kStepLimit));
  auto done = [self = shared_from_this(), s, w, reading](const error_code& ec, std::size_t) {
    s->writing = false;
    self->on_write(s, w, reading, ec);
  };
  if (is_https_) {
    boost::asio::async_write(s->tls, boost::asio::buffer(s->out), std::move(done));
  } else {
    boost::asio::async_write(s->tcp(), boost::asio::buffer(s->out), std::move(done));
  }
}

// `reading` is false when a heartbeat was written while a read was already waiting on the stream.
// That read takes the answer, and a second one must not overlap it. Clearing busy_ here lets a
// stop during the long poll still send a logout.
void conn_http_or_https::on_write(const stream_ptr& s, which w, bool reading, const error_code& error) {
  if (stopped_ || !is_current(s, w)) return;
  if (w == which::login) busy_ = 0;
  if (error) return end("on_write err");
  if (reading) start_read(s, w);
}

void conn_http_or_https::start_read(const stream_ptr& s, which w) {
  // A Beast parser serves one message, so each answer gets a fresh one. The buffer stays with the
  // stream, as it may already hold bytes of the next answer.
  s->parser.emplace();
  s->parser->header_limit(kHeaderLimit);
  s->parser->body_limit(kBodyLimit);
  s->reading = true;
  s->tcp().expires_after(scaled(kAnswerLimit));
  auto done = [self = shared_from_this(), s, w](const error_code& ec, std::size_t) {
    s->reading = false;
    self->on_read(s, w, ec);
  };
  if (is_https_) {
    http::async_read(s->tls, s->buffer, *s->parser, std::move(done));
  } else {
    http::async_read(s->tcp(), s->buffer, *s->parser, std::move(done));
  }
}

void conn_http_or_https::on_read(const stream_ptr& s, which w, const error_code& error) {
  if (stopped_ || !is_current(s, w)) return;
  std::uint32_t stage = 0;
  // The stage is taken off once per answer, matching HTTP's rule that answers come in request
  // order. With nothing queued the stage is 0.
  if (!s->stages.empty()) {
    stage = s->stages.front();
    s->stages.pop_front();
  }
  if (error) return end("on_read err");
  const http::response<http::string_body> response = s->parser->release();
  if (w == which::login) {
    on_stage_response(stage, response);
  } else {
    on_heart_beat_response(stage, response);
  }
}

// The result is the supervisor's decision whether to go on. After stop() has cleared the pointer
// it is false.
bool conn_http_or_https::report(std::uint32_t status, const std::string& body, std::uint32_t stage) {
  if (supervisor_ == nullptr) return false;
  return supervisor_->LoginStatusFunc(status, body.data(), body.size(), stage, record_.cookie, record_.csrf_token,
                                      use_switch_path_);
}

void conn_http_or_https::on_stage_response(std::uint32_t s, const http::response<http::string_body>& r) {
  const unsigned status = r.result_int();
  // Anything but a 200 that keeps the connection open calls for a new stream, even if the
  // supervisor wants to go on.
  const bool reconnect = !(status == 200 && r.keep_alive());
  // The first 401 at whichever stage is answered by going back to the web login on a new stream
  // and is not reported. A second one, or one for which no Authorization field can be made, goes
  // to the supervisor like other answers.
  if (status == 401 && !auth_tried_) {
    const auto challenge = r.find(http::field::www_authenticate);
    if (make_authorization(challenge == r.end() ? std::string() : std::string(challenge->value()))) {
      auth_tried_ = 1;
      stage_ = 2;
      close_stream(login_stream_);
      connect_stream(which::login);
      return;
    }
  } else if (status == 200 && s == 2) {
    const auto cookie = r.find(http::field::set_cookie);
    const auto token = r.find("X-csrftoken");
    // Both values are required, since prepare_request() sends neither unless it has both.
    if (cookie == r.end() || cookie->value().empty() || token == r.end() || token->value().empty()) {
      close_stream(login_stream_);
      return end("cookie or token empty");
    }
    record_.cookie = std::string(cookie->value());
    record_.csrf_token = std::string(token->value());
    // The heartbeat stream starts over with each successful web login, so that its requests carry
    // the new session.
    close_stream(heart_beat_stream_);
    connect_stream(which::heart_beat);
    // connect_stream() may have ended the connection; going on would work on closed streams.
    if (stopped_) return;
  } else if (status == 200 && s == 5) {
    if (r.body().empty()) {
      close_stream(login_stream_);
      return end("event_check empty");
    }
    store_next_event_check_body(r.body());
  }
  if (!report(status, r.body(), s)) {
    close_stream(login_stream_);
    return end("");
  }
  if (stopped_) return;
  // On a kept connection the next request follows at once. Otherwise stream_ready() sends it: a
  // 200 to stage 3 with "Connection: close" leads to a new stream that starts with stage 4.
  if (!reconnect) return send_stage_request();
  close_stream(login_stream_);
  connect_stream(which::login);
}

bool conn_http_or_https::make_authorization(const std::string& challenge) {
  if (record_.user.empty()) return false;
  const auto existing = login_request_.find(http::field::authorization);
  // A field already on the request means credentials have been offered, so no second answer is
  // computed.
  if (existing != login_request_.end() && !existing->value().empty()) return false;
  // The field travels on the web login, so its Digest answer names that
  // request, whichever request drew the 401.
  std::string value;
  if (!qx::make_auth_value(record_.user, record_.password, challenge, "POST",
                           std::string(login_request_[http::field::host]), kWebLogin, value))
    return false;
  login_request_.set(http::field::authorization, value);
  return true;
}

// Mode 2 posts the heartbeat proper; mode 1 is the substitute chosen after a 404. Pass `reading`
// as false while a read is outstanding. The 6 queued below is the mark on_heart_beat_response()
// checks for.
void conn_http_or_https::keep_alive(bool reading) {
  if (!heart_beat_stream_) return;
  if (keep_alive_mode_ == 1) {
    prepare_request(heart_beat_request_, "/API/SystemConfig/General/Get", {});
  } else {
    prepare_request(heart_beat_request_, "/API/Login/Heartbeat", kHeartBeatBody);
  }
  heart_beat_stream_->stages.push_back(6);
  write_request(heart_beat_stream_, which::heart_beat, heart_beat_request_, reading);
}

void conn_http_or_https::on_heart_beat_response(std::uint32_t s, const http::response<http::string_body>& r) {
  const unsigned status = r.result_int();
  const bool reconnect = !(status == 200 && r.keep_alive());
  if (status == 200) {
    // The first 200 starts the timer; from then on each tick arms the next, so a second start
    // would double the heartbeats.
    if (!timer_armed_) {
      timer_armed_ = 1;
      arm_keep_alive_timer();
    }
  } else if (status == 404 && keep_alive_mode_ == 2 && s == 6) {
    // A device without the heartbeat path is switched to the other request for good. The 404 is
    // not reported, and the new stream sends the substitute as soon as it is ready.
    keep_alive_mode_ = 1;
    close_stream(heart_beat_stream_);
    connect_stream(which::heart_beat);
    return;
  }
  if (!report(status, r.body(), s)) {
    close_stream(heart_beat_stream_);
    return end("");
  }
  if (stopped_) return;
  // The next read starts right away, before another heartbeat is written, so a close by the device
  // shows up without waiting for the timer.
  if (!reconnect) return start_read(heart_beat_stream_, which::heart_beat);
  close_stream(heart_beat_stream_);
  connect_stream(which::heart_beat);
  // A device that closes after every answer would otherwise be sent one
  // heartbeat after another without pause: once the timer runs, the new
  // connection waits for its tick.
  if (heart_beat_stream_ && timer_armed_) heart_beat_stream_->send_when_ready = false;
}

void conn_http_or_https::arm_keep_alive_timer() {
  timer_pending_ = 1;
  keep_alive_timer_.expires_after(scaled(kHeartBeatPeriod));
  // The error code is ignored because stop() sets stopped_ before it cancels the wait, and the
  // handler tests that flag.
  keep_alive_timer_.async_wait([self = shared_from_this()](const error_code&) { self->on_keep_alive_timer(); });
}

void conn_http_or_https::on_keep_alive_timer() {
  timer_pending_ = 0;
  if (stopped_ || !heart_beat_stream_) return;
  const stream_ptr& s = heart_beat_stream_;
  // One write at a time on a stream: a tick that finds the stream still
  // connecting or still writing the last heartbeat is skipped.
  if (s->ready && !s->writing) keep_alive(!s->reading);
  arm_keep_alive_timer();
}

// Called from stop(). A request is written only on an idle, ready stream with a known session; in
// other cases the stream is just closed. A waiting event-check read does not count as busy.
void conn_http_or_https::logout() {
  if (logout_started_) return;
  logout_started_ = 1;
  if (!login_stream_ || !login_stream_->ready || login_stream_->writing || record_.cookie.empty() ||
      record_.csrf_token.empty() || busy_) {
    close_stream(login_stream_);
    return;
  }
  prepare_request(login_request_, "/API/Web/Logout", {});
  busy_ = 1;
  std::ostringstream os;
  os << login_request_;
  stream_ptr s = login_stream_;
  s->out = os.str();
  s->writing = true;
  s->tcp().expires_after(scaled(kLogoutLimit));
  // The answer is never read: the write's end, whatever its outcome, closes
  // the stream, and the pending event-check read ends with it.
  auto done = [self = shared_from_this(), s](const error_code&, std::size_t) {
    s->writing = false;
    self->busy_ = 0;
    if (self->login_stream_ == s) {
      self->close_stream(self->login_stream_);
    } else {
      error_code ignored;
      s->tcp().socket().close(ignored);
    }
  };
  if (is_https_) {
    boost::asio::async_write(s->tls, boost::asio::buffer(s->out), std::move(done));
  } else {
    boost::asio::async_write(s->tcp(), boost::asio::buffer(s->out), std::move(done));
  }
}

// The order matters. Clearing the session first makes logout() close the stream without writing,
// and the supervisor must be told before stop() drops the pointer.
void conn_http_or_https::end(const char* text) {
  if (stopped_) return;
  record_.cookie.clear();
  record_.csrf_token.clear();
  if (supervisor_) supervisor_->LoginStatusFunc(3, {}, text, nullptr);
  stop();
}

void conn_http_or_https::stop() {
  if (stopped_) return;
  // Set first, so that completions caused by the closing and cancelling below return at once. The
  // login stream is left to logout(), which may still need it for one last write.
  stopped_ = 1;
  supervisor_ = nullptr;
  logout();
  close_stream(heart_beat_stream_);
  if (timer_pending_) keep_alive_timer_.cancel();
  resolver_.cancel();
}

// ---------------------------------------------------------------------------
// The export's way to the live connection
// ---------------------------------------------------------------------------

int device_connection::set_event_check(const char* text) {
  // Stays -1 when there is no session. With a session the result is 0 even if it has no HTTP
  // connection to take the text.
  int result = -1;
  const std::string value = text ? text : "";
  // The lambda writes `result` and reads `value` by reference, so this relies on the call
  // returning only after the lambda has run. The session is looked up inside it, on the io thread.
  run_on_io_thread(*io_, [&] {
    if (!session_) return;
    result = 0;
    session_conn_impl* impl = session_->impl();
    if (impl != nullptr && impl->http() != nullptr) impl->http()->set_event_check(value);
  });
  return result;
}

}  // namespace kavro
