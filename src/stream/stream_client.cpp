// The "MPTg" protocol over the connection engine: the two-message handshake,
// the small messages after it, and what each received message does.
#include <json/json.h>

#include <boost/asio/dispatch.hpp>

#include <algorithm>
#include <cstdio>

#include "stream/stream.h"
#include "runtime/json.h"

namespace qx {

using kavro::log_err;
using kavro::log_info;
using kavro::load_le32;
using kavro::load_le64;
using kavro::kFrameHeadSize;

namespace {

// Counts the clients ever built in this process. The constructor takes the value before the
// increment as the start of seq_, so the first client sends seq 1 first and the next one starts
// from seq 2; atomic, so constructions on different threads get different starts.
std::atomic<std::uint32_t> g_stream_clients{0};

}  // namespace

stream_client::stream_client(boost::asio::io_context& io, base_client_wrapper* owner, std::int32_t log_module)
    : tcp_client(io, log_module), owner_(owner), seq_(g_stream_clients.fetch_add(1)) {}

stream_client::~stream_client() = default;

int stream_client::parse_start_keys(const Json::Value&) { return 0; }

int stream_client::start_outside(const stream_start_args* args, bool fresh) {
  // A missing status callback is accepted here, because send_status checks for it; the data
  // callback is called without a check later on, so it must be present.
  if (owner_ == nullptr || args == nullptr || args->json == nullptr || args->data_callback == nullptr)
    return kStreamFail;
  Json::Value root;
  {
    const char* text = args->json;
    if (!kavro::parse_json(text, root) || !root.isObject()) {
      log(log_err, "<start_outside> err, start text is not a JSON object\n");
      return kStreamFail;
    }
  }
  // Every value is checked before anything is taken, so a wrong one leaves
  // the wrapper as it was.
  if (!start_json_types_ok(root)) {
    log(log_err, "<start_outside> err, a start value has the wrong JSON type\n");
    return kStreamEncryptError;
  }
  // The keys are parsed into a copy. The wrapper's own params change only at the assignment below,
  // once the concrete client has accepted its keys too.
  stream_params p = owner_->params;
  if (p.parse(root, false) != 0) return kStreamEncryptError;
  const int own = parse_start_keys(root);
  if (own != 0) return own;
  if (log_module_ == kavro::mod_talk) {
    static constexpr char kHalfDuplex[] = "half duplex";
    // find takes a begin and an end pointer: sizeof counts 12 with the terminator, so the name
    // ends after 11 characters. An absent or null value leaves half_duplex_ as it was.
    const Json::Value* hd = root.find(kHalfDuplex, kHalfDuplex + sizeof kHalfDuplex - 1);
    if (hd != nullptr && !hd->isNull()) half_duplex_ = hd->asBool();
  }
  owner_->params = p;
  // With no session held, packer_first identifies the stream by key_id. Reconnects do not pass
  // through here, so they can reuse the session the device gave.
  owner_->session_id.clear();
  owner_->check_id.clear();
  // A download is left out even when fresh, so a position already held by its wrapper reaches
  // packer_first and can switch the order check on.
  if (fresh && (log_module_ == kavro::mod_live || log_module_ == kavro::mod_remote || log_module_ == kavro::mod_talk))
    owner_->reset_order_check();
  owner_->status_callback = args->status_callback;
  owner_->data_callback = args->data_callback;
  owner_->user = args->user;
  // wants_auto_connect is asked only now because its answer may depend on what parse_start_keys
  // read. start comes last, since the io thread uses the params, session and callbacks stored
  // above.
  set_target(p.host, p.log_label, static_cast<std::uint16_t>(p.media_port), p.channel, wants_auto_connect());
  return start();
}

// ---------------------------------------------------------------------------
// Messages out
// ---------------------------------------------------------------------------

namespace {

std::string dbg_text_for(std::int32_t module, std::int32_t channel) {
  const char* form = nullptr;
  switch (module) {
    case kavro::mod_live: form = "[stream] preview_ch_%d"; break;
    case kavro::mod_remote: form = "[stream] playback_ch_%d"; break;
    case kavro::mod_download: form = "[stream] download_ch_%d"; break;
    case kavro::mod_talk: form = "[stream] talk_ch_%d"; break;
    default: form = "unknown_%d"; break;
  }
  // The longest form has 21 characters before the number; with up to 11 for a 32-bit value and the
  // terminator that makes 33, so 48 never truncates.
  char text[48];
  std::snprintf(text, sizeof text, form, static_cast<int>(channel));
  return text;
}

}  // namespace

// The handshake step hangs on first_message_sent_ alone: packer_first sets it, the device's
// kind-10 message brings dispatch_msg back here for the second message, and reset_counters returns
// to the first.
int stream_client::packer(write_entry& out) {
  return first_message_sent_ ? packer_second(out) : packer_first(out);
}

int stream_client::packer_first(write_entry& out) {
  base_client_wrapper& w = *owner_;
  first_message_sent_ = true;
  dropped_ = 0;
  // Only recordings resume. With a known last frame number and key time, check_off = 0 makes
  // deliver_frame drop what was already delivered; without them, or for other modules, frames pass
  // from the start.
  if ((log_module_ == kavro::mod_remote || log_module_ == kavro::mod_download) && w.last_no != 0 &&
      w.last_key_time != 0) {
    w.check_off = 0;
  } else {
    w.check_off = 1;
    w.last_type = '0';
    w.last_no = 0;
    w.last_time = 0;
  }
  if (w.session_id.empty() && w.params.id.empty()) {
    log(log_err, "<packer> first err, id or session_id is empty\n");
    return kStreamFail;
  }
  const bool use_session = !w.session_id.empty();
  Json::Value head(Json::objectValue), body(Json::objectValue);
  // A held session wins over the key id, so after a dropped connection the client names its
  // earlier session.
  if (use_session) head["session_id"] = w.session_id;
  else head["key_id"] = w.params.id;
  head["msg_type"] = 10;
  body["seq"] = ++seq_;
  const std::string jh = write_json(head), jb = write_json(body);
  if (jh.empty() || jb.empty()) {
    log(log_err, "<packer> first err, json_head or json_body is empty\n");
    return kStreamFail;
  }
  // Whether the pointer is null, not whether the text is empty, decides if mptg_build adds the
  // debug message. The named string keeps c_str() valid during that call.
  const std::string dbg = w.params.p2p ? dbg_text_for(log_module_, channel()) : std::string();
  const int r = mptg_build(out.buf, w.params.p2p ? dbg.c_str() : nullptr, jh, jb, nullptr, 0, 0, w.params.key(),
                           w.params.clear_text != 0);
  if (r != 0) {
    log(log_err, "<packer> first err, %s, use_session_id:%d, version:%d\n", stream_error_text(r), use_session ? 1 : 0,
        w.params.clear_text);
    return kStreamFail;
  }
  log(log_info, "<packer> first success, use_session_id:%d, version:%d\n", use_session ? 1 : 0, w.params.clear_text);
  return 0;
}

// Needs both ids, which dispatch_msg stores from the device's reply before it acts on kind 10. No
// msg_type is set here, so it has to come from packer_json_head, which runs after session_id is in
// place.
int stream_client::packer_second(write_entry& out) {
  base_client_wrapper& w = *owner_;
  if (w.session_id.empty() || w.check_id.empty()) {
    log(log_err, "<packer> second err, session_id or check_id is empty\n");
    return kStreamFail;
  }
  Json::Value head(Json::objectValue), body(Json::objectValue);
  head["session_id"] = w.session_id;
  packer_json_head(head);
  body["check_id"] = w.check_id;
  body["seq"] = ++seq_;
  packer_json_body(body);
  const std::string jh = write_json(head), jb = write_json(body);
  if (jh.empty() || jb.empty()) {
    log(log_err, "<packer> second err, json_head or json_body is empty\n");
    return kStreamFail;
  }
  const int r = mptg_build(out.buf, nullptr, jh, jb, nullptr, 0, 0, w.params.key(), w.params.clear_text != 0);
  if (r != 0) {
    log(log_err, "<packer> second err, %s\n", stream_error_text(r));
    return kStreamFail;
  }
  log(log_info, "<packer> second success\n");
  return 0;
}

int stream_client::send_small_msg(write_entry& out, std::int32_t kind, const std::uint8_t* payload,
                                  std::size_t payload_len) {
  // Before the stream is open this reports success but leaves `out` empty. Callers therefore check
  // unread() as well as the result before they queue the entry.
  if (!stream_open_) return 0;
  base_client_wrapper& w = *owner_;
  if (w.session_id.empty() || w.check_id.empty()) {
    log(log_err, "<send_small_msg> err, session_id or check_id is empty\n");
    return kStreamFail;
  }
  const bool has_payload = payload != nullptr && payload_len != 0;
  std::size_t n = 0;
  Json::Value head(Json::objectValue), body(Json::objectValue);
  head["session_id"] = w.session_id;
  head["msg_type"] = kind;
  body["check_id"] = w.check_id;
  body["seq"] = ++seq_;
  if (has_payload) {
    // The limit is either 0 or kSealWholePayload, so a payload goes out fully clear or fully
    // sealed. The announced length adds kGcmOverhead because the sealed block is longer than its
    // plain text: 320 bytes are announced as 320 + kGcmOverhead, and clear ones as 0.
    n = out_encrypt_limit_ != 0 ? std::min<std::size_t>(payload_len, out_encrypt_limit_) : 0;
    body["encrypt_length"] = static_cast<Json::UInt>(n != 0 ? n + kavro::kGcmOverhead : 0);
    if (!payload_logged_) {
      payload_logged_ = true;
      log(log_info, "<send_from_out>, send A01 encrypt_frame:%d\n", out_encrypt_limit_ != 0 ? 1 : 0);
      kavro::debug_print("[%s ch:%d this:%p] <send_from_out>, send A01 encrypt_frame:%d\n", log_label().c_str(),
                         channel(), static_cast<void*>(this), out_encrypt_limit_ != 0 ? 1 : 0);
    }
  }
  const std::string jh = write_json(head), jb = write_json(body);
  if (jh.empty() || jb.empty()) {
    log(log_err, "<send_small_msg> err, json_head or json_body is empty\n");
    return kStreamFail;
  }
  const int r = mptg_build(out.buf, nullptr, jh, jb, has_payload ? payload : nullptr, has_payload ? payload_len : 0,
                           n, w.params.key(), w.params.clear_text != 0);
  if (r == kStreamVersionError) {
    // The device asked for sealed audio on a clear-text stream: sending it
    // clear under a sealed announcement would be garbage to it.
    if (!version_error_logged_) {
      // reset_counters leaves this flag alone, so the line is logged once per client, while
      // payload_logged_ allows one line per connection.
      version_error_logged_ = true;
      log(log_err, "<send_small_msg> err, %s\n", stream_error_text(r));
    }
    return r;
  }
  if (r != 0) {
    log(log_err, "<send_small_msg> err, %s\n", stream_error_text(r));
    return kStreamFail;
  }
  if (kind == 9) {
    out.heartbeat = 1;
    if (kavro::gEnableHttpStreamHeartBeatStatus.load())
      log(log_info, "<send_heat_beat>, type:%d, head size:%d, body size:%d\n", 9, static_cast<int>(jh.size()),
          static_cast<int>(jb.size()));
  }
  return 0;
}

int stream_client::send_heat_beat(write_entry& out) { return send_small_msg(out, 9, nullptr, 0); }

// Takes over the payload and frees it on every path, sent or not; mptg_build has copied the bytes
// into the entry by then. Data that comes before the stream is open is dropped without an error.
void stream_client::send_from_out(packet_buffer& payload) {
  write_entry e;
  if (send_small_msg(e, 8, payload.data + payload.read, static_cast<std::size_t>(payload.unread())) == 0 &&
      e.buf.unread() != 0)
    queue_write(std::move(e));
  kavro::buffer_free(payload);
}

// Clears what belongs to one connection. seq_ runs on, and half_duplex_ and the wrapper's session
// and order-check position stay, because the next handshake builds on them.
void stream_client::reset_counters() {
  first_message_sent_ = false;
  stream_open_ = false;
  first_frame_ = false;
  payload_logged_ = false;
  request_pending_ = false;
  asked_ = false;
  refused_ = false;
  out_encrypt_limit_ = 0;
}

// ---------------------------------------------------------------------------
// Statuses
// ---------------------------------------------------------------------------

void stream_client::send_status(const char* text) {
  // Runs the user's callback in place, on the calling thread. The JSON text is a local string, so
  // its pointer is valid only during the callback.
  base_client_wrapper& w = *owner_;
  if (w.status_callback == nullptr) return;
  const std::string json = status_json(text, w.params.session_index);
  if (json.empty()) return;
  w.status_callback(json.c_str(), w.user);
  log(log_info, "<handle_connect_status>, %s\n", json.c_str());
}

int stream_client::handle_connect_status(int number) {
  // Of the engine's four statuses only these two reach the user; resolving and connected are
  // swallowed.
  if (number == kStatusStartOpen || number == kStatusNetworkClosed) send_status(stream_status_text(number));
  return 0;
}

void stream_client::handle_result_code(int result) {
  const int number = status_for_device_result(result);
  if (number != 0) send_status(stream_status_text(number));
}

// ---------------------------------------------------------------------------
// Messages in
// ---------------------------------------------------------------------------

int stream_client::unpacker(packet_buffer& rx) {
  // A message whose dispatch returns non-zero stays unread in rx, as mptg_unpack returns before it
  // moves the read position.
  const int r = mptg_unpack(
      rx, [this](const mptg_view& m) { return dispatch_msg(m); }, [this] { return !stopping(); });
  if (r != 0) log(log_err, "<unpacker> err, %s\n", stream_error_text(r));
  return r;
}

// Handles one message in a fixed order: open the body, merge head and body members into one
// mptg_json, store the ids, open a kind-8 payload, report the opening, check the result, then act
// on the kind.
int stream_client::dispatch_msg(const mptg_view& m) {
  base_client_wrapper& w = *owner_;
  const bool clear = w.params.clear_text != 0;
  const bool live = log_module_ == kavro::mod_live;
  std::size_t body_len = 0;
  // The body is opened in place and body_len is its plain length, which parsing must use. The
  // payload is still found through the lengths in the message head, which do not change.
  int r = mptg_open_body(m, w.params.key(), clear, body_len);
  if (r != 0) return r;
  mptg_json j;
  r = parse_json(reinterpret_cast<const char*>(m.json_head()), m.head.json_head_len, live, j);
  if (r == 0) r = parse_json(reinterpret_cast<const char*>(m.json_body()), body_len, live, j);
  if (r == kStreamFail) log(log_err, "<parse_json> err, not found \"msg_type\" or \"check_id\" or \"result\"\n");
  if (r != 0) return r;
  // Stored before the result is checked, so ids in a refusal are kept too; later messages out
  // carry whatever came last.
  if (j.has_check_id) w.check_id = j.check_id;
  if (j.has_session_id) w.session_id = j.session_id;
  if (j.has_index_time) w.index_time = j.index_time;

  std::size_t frame_off = 0, frame_len = 0;
  if (j.kind == 8) {
    r = mptg_open_payload(m, w.params.key(), clear, j.encrypt_length, frame_off, frame_len);
    if (r != 0) return r;
  }
  // The flag is set whatever the result, so success or failure of the opening is reported once per
  // connection. A refusal can then send a second, more exact status through handle_result_code.
  if (j.result_in_body && !stream_open_) {
    stream_open_ = true;
    send_status(stream_status_text(j.result == 200 ? kStatusOpenSuccess : kStatusOpenFailed));
  }
  // result starts at 0, so a message in which parse_json finds none ends here as well.
  if (j.result != 200) {
    handle_result_code(j.result);
    log(log_err, "<parse_json> err, result(%d) is not equal to 200\n", j.result);
    // A talk stream that the device refuses must not keep reconnecting by itself.
    if (log_module_ == kavro::mod_talk) set_auto_connect(false);
    return kStreamFail;
  }

  switch (j.kind) {
    case 4:
      request_pending_ = true;
      handle_request_more(false);
      break;
    case 6:
    case 7:
      r = end_of_recording(j.kind);
      break;
    case 8:
      // Returns straight away, so the log line at the end is not written for every frame.
      r = deliver_frame(m.payload() + frame_off, static_cast<std::uint32_t>(frame_len), j.encrypt_length != 0);
      if (r != 0) return r;
      return 0;
    case 9:
      handle_request_more(false);
      break;
    case 10: {
      write_entry e;
      r = packer(e);
      if (r != 0) return r;
      queue_write(std::move(e));
      break;
    }
    case 11:
      // Only whether the length is zero matters: any other value seals whole outgoing payloads.
      out_encrypt_limit_ = j.encrypt_length != 0 ? kSealWholePayload : 0;
      // With half duplex this message brings the frame-arrived status, and deliver_frame leaves it
      // out.
      if (half_duplex_) send_status(stream_status_text(kStatusFrameArrived));
      break;
    default:
      break;
  }
  if (j.kind == 9) {
    if (kavro::gEnableHttpStreamHeartBeatStatus.load())
      log(log_info, "<recv_heat_beat>, type:%d, head size:%d, body size:%d, result:%d\n", j.kind,
          static_cast<int>(m.head.json_head_len), static_cast<int>(m.head.json_body_len), j.result);
  } else {
    log(log_info, "<dispatch_msg>, type:%d, head size:%d, body size:%d, result:%d\n", j.kind,
        static_cast<int>(m.head.json_head_len), static_cast<int>(m.head.json_body_len), j.result);
  }
  return r;
}

int stream_client::end_of_recording(int kind) {
  base_client_wrapper& w = *owner_;
  // When no frame came on this connection, the data callback still gets a marker (length 0, value
  // 1 at offset 8) before the end. The end itself is a null pointer with length 0.
  if (!first_frame_) {
    std::memset(marker_, 0, sizeof marker_);
    kavro::store_le32(marker_ + 8, 1);
    w.data_callback(marker_, 0, w.user);
  }
  send_status(stream_status_text(kind == 6 ? kStatusRecordNoData : kStatusFileNetEnd));
  // With the position at zero, the next packer_first switches the order check off instead of
  // waiting for frames past the end.
  w.last_time = 0;
  w.last_no = 0;
  if (!(w.data_callback(nullptr, 0, w.user) & 1)) refused_ = true;
  return 0;
}

int stream_client::deliver_frame(const std::uint8_t* frame, std::uint32_t length, bool encrypted) {
  base_client_wrapper& w = *owner_;
  request_pending_ = false;
  // Checked before any field is loaded, since the reads below reach into the frame head. A head
  // without data after it is refused too.
  if (length <= kFrameHeadSize) return kStreamFrameBodySizeError;
  const std::uint32_t data_len = load_le32(frame + 12);
  if (std::memcmp(frame, "QXFm", 4) != 0 || data_len > kMaxFrameLength) return kStreamFrameTagError;
  // The callback and the record files read the frame by its Length field:
  // it must not reach past the bytes that arrived.
  if (std::uint64_t{kFrameHeadSize} + data_len > length) return kStreamFrameBodySizeError;
  const char type = static_cast<char>(frame[4]);
  const std::uint32_t no = load_le32(frame + 8);
  const std::uint64_t time = load_le64(frame + 16);

  if (!first_frame_) {
    first_frame_ = true;
    if (!half_duplex_) send_status(stream_status_text(kStatusFrameArrived));
    const std::string t = format_utc_time(time);
    log(log_info, "<dispatch_msg>, receive first cur_type:%c, cur_time:%s, cur_no:%d, recv A01 encrypt_frame:%d\n",
        type, t.c_str(), static_cast<int>(no), encrypted ? 1 : 0);
    kavro::debug_print("[%s ch:%d this:%p] <dispatch_msg>, receive first cur_type:%c, cur_time:%s, cur_no:%d, "
                       "recv A01 encrypt_frame:%d\n",
                       log_label().c_str(), channel(), static_cast<void*>(this), type, t.c_str(),
                       static_cast<int>(no), encrypted ? 1 : 0);
    std::memset(marker_, 0, sizeof marker_);
    // Each marker request is used up by one connection, marker_first before marker_second. The
    // value at offset 8 tells the receiver which case it is: 0 for the first, 1 for the second, 2
    // when neither was asked for.
    if (w.marker_first || w.marker_second) {
      std::memcpy(marker_, frame, 8);
      // Clears bits 1 to 6 of byte 7 and keeps bits 0 and 7: 0xFF becomes 0x81.
      marker_[7] = static_cast<std::uint8_t>(marker_[7] & ~0x7Eu);
      kavro::store_le32(marker_ + 8, w.marker_first ? 0 : 1);
      if (w.marker_first) w.marker_first = 0;
      else w.marker_second = 0;
    } else {
      kavro::store_le32(marker_ + 8, 2);
    }
    w.data_callback(marker_, 0, w.user);
  }

  if (!w.check_off) {
    // Counted as dropped in advance; the paths that deliver the frame take it back.
    ++dropped_;
    bool ends = w.last_no == 0 || w.last_time == 0;
    // A download may go on at a P frame, as long as its number is past the last one. With last_no
    // 120, frame 118 is dropped and 121 ends the check if its time is also past last_key_time.
    if (!ends && log_module_ == kavro::mod_download)
      ends = (type == 'I' || type == 'P' || type == 'V') && no > w.last_no && time > w.last_key_time;
    if (!ends && log_module_ == kavro::mod_remote)
      ends = (type == 'I' || type == 'V') && (w.speed < 0 ? time < w.last_time : time > w.last_time);
    if (!ends && log_module_ == kavro::mod_download && type == 'A' && no > w.last_no) {
      // Audio behind the last picture delivered may never have been written:
      // the download wrapper tells a repeat by the frame number.
      --dropped_;
      if (!(w.data_callback(frame, static_cast<std::uint32_t>(kFrameHeadSize + data_len), w.user) & 1)) refused_ = true;
      return 0;
    }
    if (!ends) return 0;
    w.check_off = 1;
    --dropped_;
    const std::string t = format_utc_time(time), lt = format_utc_time(w.last_time);
    log(log_info,
        "<dispatch_msg>, receive right cur_type:%c, cur_time:%s, cur_no:%d, last_type:%c, last_time:%s, last_no:%d, "
        "drop:%d\n",
        type, t.c_str(), static_cast<int>(no), w.last_type, lt.c_str(), static_cast<int>(w.last_no),
        static_cast<int>(dropped_));
  }

  if (type != 'A') {
    if (type != 'P') w.last_key_time = time;
    w.last_type = type;
    w.last_time = time;
    w.last_no = no;
  }
  // Only Length bytes after the head are passed on, so extra payload bytes behind the frame are
  // left out. A false result sets refused_, which holds back the next request for more.
  if (!(w.data_callback(frame, static_cast<std::uint32_t>(kFrameHeadSize + data_len), w.user) & 1)) refused_ = true;
  return 0;
}

// Sends the kind-5 request only when the device waits for one and the receiver has not refused, or
// has asked again since. An ask that comes early is remembered in asked_ and answers the next
// kind-4 message at once.
void stream_client::handle_request_more(bool asked) {
  if (asked) asked_ = true;
  if (!request_pending_) return;
  if (refused_ && !asked_) return;
  write_entry e;
  const int r = send_small_msg(e, 5, nullptr, 0);
  log(log_info, "<handle_request_more>, result:%s\n", stream_error_text(r));
  if (r == 0 && e.buf.unread() != 0) queue_write(std::move(e));
  request_pending_ = false;
  asked_ = false;
  refused_ = false;
}

void stream_client::request_more_async() {
  // The captured pointer keeps the client alive until the step has run, so the client must already
  // be held by a shared_ptr. The cast is needed because shared_from_this yields a tcp_client.
  auto self = std::static_pointer_cast<stream_client>(shared_from_this());
  boost::asio::dispatch(io_, [self] {
    // The owner may have stopped the client between the call and this step; nothing is sent then.
    if (self->owner_stopped()) return;
    self->handle_request_more(true);
  });
}

}  // namespace qx
