// Live preview sessions and their private-protocol road.
#include "features/preview.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <json/json.h>

#include "runtime/json.h"
#include "runtime/runtime.h"
#include "stream/stream.h"

namespace kavro {

namespace {

constexpr std::uint16_t kMainOpenPreview = 71;
constexpr std::uint16_t kMainUdpProbe = 81;
constexpr std::uint32_t kRecvBufferSize = 0x40000;
// One less than 3840 * 2160 = 8294400, because deliver_frame compares with a plain greater-than
// and that exact size has to count.
constexpr std::uint32_t kHighResolutionArea = 8294399;  // 3840 x 2160 and above
constexpr std::size_t kP2PServerOptionByte = 264;

// The session whose worker runs on this thread: its callbacks run here, so a
// stop of that session from this thread would wait for itself.
thread_local CPreviewSession* tls_worker_session = nullptr;
// The session whose live stream client is handing out a frame or a status on
// this io thread: a stop of it from there would wait for this very thread.
thread_local CPreviewSession* tls_delivering_session = nullptr;

struct delivering_scope {
  // Keeps the marker it replaces and puts it back at the end, so a delivery nested inside another
  // on the same thread does not wipe the outer session's marker.
  explicit delivering_scope(CPreviewSession* s) : previous(tls_delivering_session) { tls_delivering_session = s; }
  ~delivering_scope() { tls_delivering_session = previous; }
  CPreviewSession* previous;
};

// The live stream client's callbacks; the user value is the session.
void preview_on_status_json(const char* text, void* user) {
  static_cast<CPreviewSession*>(user)->on_status_json(text);
}

bool preview_on_frame(const std::uint8_t* frame, std::uint32_t length, void* user) {
  static_cast<CPreviewSession*>(user)->on_frame(frame, length);
  return true;
}

// Type 3 and other unlisted values fall back to the sub stream text, so the client is not given an
// empty name.
const char* live_stream_type_text(std::uint8_t stream_type) {
  switch (stream_type) {
    case 0: return "main stream";
    case 1: return "sub stream";
    case 2: return "mobile stream";
    case 4: return "zero stream";
    default: return "sub stream";
  }
}

// Reads four bytes without a length check; the callers compare the length with kFrameHeadSize
// first.
bool begins_with_magic(const std::uint8_t* p) { return std::memcmp(p, kFrameMagic, 4) == 0; }

// Width and height are 16-bit little-endian values at offsets 32 and 34. One factor is widened to
// unsigned 32 bits first, since two promoted 16-bit values would multiply as signed int; even
// 65535 * 65535 fits the result.
std::uint32_t video_area(const std::uint8_t* frame) {
  return static_cast<std::uint32_t>(load_le16(frame + 32)) * load_le16(frame + 34);
}

}  // namespace

// No thread runs yet: the first AddSubscriber sets the stream parameters and queues the worker.
CPreviewSession::CPreviewSession(device_connection* connection)
    : connection_(connection), label_(connection->label()), answer_(std::make_unique<msgbuf>()) {
  key_fetch_.connection = connection;
}

// Must not run while the worker does. StopPreviewSubscription deletes a session after
// RemoveSubscriber has waited for the exit event, and StartPreviewSubscription deletes one whose
// worker was not queued.
CPreviewSession::~CPreviewSession() {
  std::lock_guard<platform::critical_section> g(socket_lock_);
  socket_.reset();
  msgbuf_release(*answer_);
}

// A session can be shared when all six stream settings agree with those of its first subscriber.
// Callbacks are not compared, as each subscriber keeps its own.
bool CPreviewSession::matches(const KavroPreviewParam& p) const {
  return p.channel == channel_ && p.stream_type == stream_type_ && p.content == content_ &&
         p.time_position == time_position_ && p.protocol == protocol_ && p.auto_reconnect == auto_reconnect_.load();
}

// A handle is the address of a list element, compared here without being dereferenced, so an
// unknown or already stopped handle can be asked about. The container must keep its elements in
// place while others come and go.
bool CPreviewSession::holds(const PreviewSubscriber* handle) {
  std::lock_guard<platform::critical_section> g(subscriber_lock_);
  return std::any_of(subscribers_.begin(), subscribers_.end(), [&](const PreviewSubscriber& s) { return &s == handle; });
}

bool CPreviewSession::delivering_here() const {
  return tls_worker_session == this || tls_delivering_session == this;
}

PreviewSubscriber* CPreviewSession::AddSubscriber(const KavroPreviewParam& param) {
  std::lock_guard<platform::critical_section> g(subscriber_lock_);
  // ended_ is set under this same lock by the last status report, so a newcomer either receives
  // that report or is turned away here and gets a fresh session from StartPreviewSubscription.
  if (ended_) return nullptr;
  PreviewSubscriber& sub = subscribers_.emplace_back();
  sub.param = param;
  sub.session = this;
  // A later subscriber missed the opening events of a stream that may already run; this flag makes
  // deliver_frame replay them with the next frame.
  sub.joined = subscribers_.size() > 1 ? 1 : 0;
  // Holds for the first subscriber alone, since removing the last one ends the session. The fields
  // written here are fixed before the worker is queued, which reads them without the lock.
  if (subscribers_.size() == 1) {
    channel_ = param.channel;
    stream_type_ = param.stream_type;
    content_ = param.content;
    time_position_ = param.time_position;
    protocol_ = param.protocol;
    auto_reconnect_ = param.auto_reconnect;
    key_fetch_.channel = param.channel;
    // The worker keeps its own copy of the event pointer, so its final step does not read a
    // session that a woken RemoveSubscriber caller may be deleting.
    auto exit = exit_event_;
    if (!platform::queue_work_item([this, exit] { Run(); })) {
      log_print(log_err, mod_important, "[%s ch:%d this:%p] preview worker not queued\n", label_.c_str(),
                static_cast<int>(param.channel), static_cast<void*>(this));
      // Undoes the subscription and sets the exit event, as no worker will ever do so; the null
      // return tells the caller to drop the session.
      subscribers_.pop_back();
      exit->set();
      return nullptr;
    }
  }
  return &sub;
}

// Returns 0 while other subscribers keep the stream alive, and 1 when the last one left and the
// worker has finished, which is the caller's permission to delete the session.
int CPreviewSession::RemoveSubscriber(PreviewSubscriber* handle) {
  log_print(log_info, mod_important, "[%s ch:%d this:%p] user call stop preview\n", label_.c_str(),
            static_cast<int>(channel_), static_cast<void*>(this));
  {
    // Callbacks run with this lock held, so taking it waits out a delivery in progress; once the
    // entry is erased, its callbacks are not called again.
    std::lock_guard<platform::critical_section> g(subscriber_lock_);
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
      if (&*it == handle) {
        subscribers_.erase(it);
        break;
      }
    }
    if (!subscribers_.empty()) return 0;
  }
  // Reconnecting is switched off and the stop event set before the socket is killed. In the other
  // order the worker could wake from the failed receive, see neither, and open the stream again.
  auto_reconnect_ = 0;
  stop_event_.set();
  key_fetch_.stop();
  kill_socket();
  // The subscriber lock is already released here, and has to be: the worker still takes it to send
  // its closing reports, so waiting with it held would deadlock.
  platform::wait_for(*exit_event_, platform::kInfinite);
  key_frame_area_ = 0;
  return 1;
}

void CPreviewSession::log_event(const char* name) const {
  if (!gEnablePreviewStatus) return;
  log_write("%s preview=%p protocol=%u, channel=%u, type=%u, content=%u, timepos:%u, autoreconnect=%d %s\n",
            label_.c_str(), static_cast<const void*>(this), protocol_, channel_, stream_type_, content_,
            time_position_, static_cast<int>(auto_reconnect_.load()), name);
}

void CPreviewSession::ReportStatus(std::uint32_t code, bool last) {
  log_event(event_name(code, event_sender::preview));
  std::lock_guard<platform::critical_section> g(subscriber_lock_);
  // Closes the session to newcomers in the same locked step that sends the final report, so nobody
  // joins between the two and waits for events that will not come.
  if (last) ended_ = true;
  for (auto& s : subscribers_) {
    deliver_preview_event(s.sink(), s.param.message_callback, connection_, code);
    // A subscriber that has now had a live report needs no replay, so deliver_frame will not send
    // it the two opening events.
    s.joined = 0;
  }
}

bool CPreviewSession::still_wanted() const {
  return connection_->login_event().is_set() && !stop_event_.is_set();
}

void CPreviewSession::kill_socket() {
  std::lock_guard<platform::critical_section> g(socket_lock_);
  // The socket is killed but not destroyed, because the worker may be blocked inside one of its
  // calls. The object stays until the next OpenStream, ReceiveOn or the destructor replaces or
  // frees it.
  if (socket_) socket_->KillSocket(__LINE__);
}

// ---------------------------------------------------------------------------
// Worker
// ---------------------------------------------------------------------------

void CPreviewSession::Run() {
  tls_worker_session = this;
  auto exit = exit_event_;
  for (;;) {
    if (!connection_->login_event().is_set()) ReportStatus(KavroMsgPreviewWaitLogin);
    // Sleeps until a stop or a login. The login event is second in the list, so only kWaitObject0
    // + 1 goes on, and the stop event is looked at again in case both are set.
    const std::uint32_t r = platform::wait_for_many({&stop_event_, &connection_->login_event()}, false,
                                                    platform::kInfinite);
    if (r != platform::kWaitObject0 + 1 || stop_event_.is_set()) break;
    log_print(log_info, mod_important, "[%s ch:%d this:%p] start preview by auto_reconnect\n", label_.c_str(),
              static_cast<int>(channel_), static_cast<void*>(this));
    // Read anew on each round, as a login between two attempts may have changed it. "media" takes
    // the private road, any other value the HTTP one.
    const std::string protocol = connection_->record_copy().protocol;
    if (protocol == "media") {
      ReportStatus(KavroMsgPreviewOpenStream);
      if (OpenStream()) {
        log_print(log_info, mod_important, "[%s ch:%d this:%p] open stream success\n", label_.c_str(),
                  static_cast<int>(channel_), static_cast<void*>(this));
        ReportStatus(KavroMsgPreviewOpenStreamSuccess);
        ReceiveFrames();
        // Without auto-reconnect this is the session's final report and also marks it ended; with
        // it, subscribers stay and the loop tries again.
        ReportStatus(KavroMsgPreviewStreamClosed, !auto_reconnect_);
      } else {
        ReportStatus(KavroMsgPreviewOpenStreamFail, !auto_reconnect_);
        // The pause waits on the stop event instead of sleeping, so a stop cuts it short.
        if (auto_reconnect_) platform::wait_for(stop_event_, 1000);
      }
    } else {
      const bool streamed = http_attempt();
      ReportStatus(KavroMsgPreviewStreamClosed, !auto_reconnect_);
      // A refused key fetch or a client that would not start comes back at
      // once: pause as after a failed open, so auto-reconnect does not spin.
      if (!streamed && auto_reconnect_) platform::wait_for(stop_event_, 1000);
    }
    if (!auto_reconnect_) break;
  }
  // The client is kept across reconnects and stopped once, here. Its callbacks carry this session
  // as user value, so it must be gone before the exit event allows the session to be deleted.
  if (live_) {
    live_->stop("kavro_stop_preview");
    live_.reset();
  }
  // The thread may go on to other work, and a marker left behind would point to a deleted session
  // the next time a stop is called on it.
  tls_worker_session = nullptr;
  // Nothing of the session may be touched after this call: the waiting RemoveSubscriber returns
  // and its caller deletes the object.
  exit->set();
}

// ---------------------------------------------------------------------------
// HTTP-API road
// ---------------------------------------------------------------------------

std::string CPreviewSession::live_start_json(const std::string& id, const std::string& key,
                                             std::uint8_t enable_encryption, std::uint32_t login_type,
                                             std::uint32_t session_index, bool first) const {
  const device_login_record record = connection_->record_copy();
  Json::Value v(Json::objectValue);
  v["id"] = id;
  v["key"] = key;
  v["ip"] = record.connect_address;
  v["media port"] = static_cast<Json::UInt>(record.connect_port);
  // Version, channel and stream type go out with the client's first start; a restart through
  // start_reset sends just the new credentials, address and index.
  if (first) {
    v["version"] = enable_encryption != 0 ? "v0" : "v1";
    v["channel"] = static_cast<Json::UInt>(channel_);
    v["stream type"] = live_stream_type_text(stream_type_);
  }
  // Reconnecting is the job of the loop in Run, which fetches a new key for each attempt.
  v["auto connect"] = false;
  // The client's status messages carry this number back, and on_status_json uses it to tell the
  // current stream from an earlier one.
  v["session_index"] = static_cast<Json::UInt>(session_index);
  v["login_type_qx_p2p"] = login_type == 24;
  v["log_dev"] = label_;
  return qx::write_json(v);
}

// Returns false when no stream was started, which makes Run pause before the next try, and true
// once a started stream has ended for whatever reason.
bool CPreviewSession::http_attempt() {
  std::string id, key;
  std::uint8_t enable_encryption = 1;
  std::uint32_t login_type = 0;
  if (!fetch_private_key(key_fetch_, id, key, enable_encryption, login_type)) return false;
  log_print(log_info, mod_important, "[%s ch:%d this:%p] get private_key success\n", label_.c_str(),
            static_cast<int>(channel_), static_cast<void*>(this));
  std::uint32_t index = 0;
  {
    // The new index and the running flag are set together before the client starts. A late
    // "network closed" of stream 2 then cannot end stream 3, because 2 is below the current index.
    std::lock_guard<std::mutex> g(stream_state_lock_);
    index = ++session_index_;
    running_ = 1;
  }
  std::string text = live_start_json(id, key, enable_encryption, login_type, index, !live_);
  // The key is overwritten once the JSON text carries it, and the text after the start call, so
  // neither string holds it through the watch below, which can last as long as the stream.
  std::fill(key.begin(), key.end(), '\0');
  bool started = false;
  // An existing client is restarted in place. A new one becomes live_ only after a successful
  // start, so after a failure the next attempt builds the full first JSON again.
  if (live_) {
    started = live_->start_reset(text.c_str()) == 0;
  } else {
    std::unique_ptr<qx::qx_live_client_wrapper> w(new (std::nothrow) qx::qx_live_client_wrapper());
    if (w) {
      qx::stream_start_args args;
      args.json = text.c_str();
      args.status_callback = preview_on_status_json;
      args.data_callback = preview_on_frame;
      args.user = this;
      if (w->start(&args) == 0) {
        live_ = std::move(w);
        started = true;
      }
    }
  }
  std::fill(text.begin(), text.end(), '\0');
  if (!started) {
    // Nothing carries a stream, so nothing would ever end the watch.
    log_print(log_err, mod_important, "[%s ch:%d this:%p] live stream client not started\n", label_.c_str(),
              static_cast<int>(channel_), static_cast<void*>(this));
    running_ = 0;
    return false;
  }
  // A stop ends this wait at once. A closed network or a lost login is noticed when the current
  // wait of 5000 ms runs out, so up to five seconds later.
  while (running_.load() == 1) {
    if (platform::wait_for(stop_event_, 5000) != platform::kWaitTimeout) break;
    if (!connection_->login_event().is_set()) break;
  }
  return true;
}

void CPreviewSession::on_status_json(const char* text) {
  if (text == nullptr) return;
  Json::Value v;
  if (!parse_json(text, v) || !v.isObject()) return;
  const Json::Value& status = v["status"];
  const std::string status_text = status.isString() ? status.asString() : std::string();
  if (status_text == "network closed") {
    const Json::Value& index = v["session_index"];
    // A message without a usable index counts as 0, which is below the first index, 1, and so does
    // not end the stream.
    const std::uint32_t n = index.isUInt() ? index.asUInt() : 0;
    std::lock_guard<std::mutex> g(stream_state_lock_);
    if (n >= session_index_) running_ = 0;
  } else if (status_text == "network frame arrieved") {
    log_print(log_info, mod_important, "[%s ch:%d this:%p] network frame arrieved\n", label_.c_str(),
              static_cast<int>(channel_), static_cast<void*>(this));
  }
  log_event(text);
  // Set before the callbacks run, so a stop of this session from inside one of them is recognised
  // and refused.
  delivering_scope scope(this);
  std::lock_guard<platform::critical_section> g(subscriber_lock_);
  for (auto& s : subscribers_)
    if (s.param.status_callback != nullptr) s.param.status_callback(text, s.param.user);
}

// Frames of the HTTP road go to the subscribers as the client hands them over; the replay of
// opening events, the key frame wait and the loss check belong to deliver_frame.
void CPreviewSession::on_frame(const std::uint8_t* frame, std::uint32_t length) {
  // The client's start marker and end call carry no frame.
  if (frame == nullptr || length < kFrameHeadSize) return;
  delivering_scope scope(this);
  std::lock_guard<platform::critical_section> g(subscriber_lock_);
  for (auto& s : subscribers_)
    if (s.param.frame_callback != nullptr) s.param.frame_callback(frame, length, s.param.user);
}

// ---------------------------------------------------------------------------
// Private road: open
// ---------------------------------------------------------------------------

void CPreviewSession::report_refusal(std::uint16_t ack) {
  // Other values, including 0 for no answer at all, send nothing here; Run still reports the
  // failed open afterwards.
  switch (ack) {
    case 65: ReportStatus(KavroMsgPreviewMaxPrevNumErr); break;
    case 322: ReportStatus(KavroMsgRecordPlayDevicePlayback); break;
    case 68: ReportStatus(KavroMsgNoBandWidth); break;
    case 408:
    case 50: ReportStatus(KavroMsgNoPreviewAuth); break;
    case 409: ReportStatus(KavroMsgPreviewActivateFaile); break;
    default: break;
  }
}

int CPreviewSession::OpenStream() {
  first_frame_ = 0;
  const device_login_record record = connection_->record_copy();
  const bool tcp = protocol_ != 1;
  {
    std::lock_guard<platform::critical_section> g(socket_lock_);
    // Checked under the socket lock because a stop sets its event first and takes this lock
    // afterwards. Either the stop is seen here, or kill_socket finds the new socket and kills it.
    if (!still_wanted()) return 0;
    // A fresh connection per open: an earlier one may have finished its secure
    // login, and its keys mean nothing to the next conversation.
    socket_ = std::make_unique<QXSyncSocketWrapper>(connection_, "preview");
    if (!socket_->Socket(record.connect_address.c_str(), static_cast<std::uint16_t>(record.connect_port),
                         label_.c_str(), tcp))
      return 0;
  }
  msgbuf& answer = *answer_;
  answer.head = msghead{};
  msghead head;
  head.coding = static_cast<std::uint8_t>(record.login_encoding & 3u);
  head.seq = next_msg_seq();
  std::uint16_t ack = 0;
  bool got_answer = false;

  if (tcp) {
    head.main = kMainOpenPreview;
    head.size = 12;
    // Twelve bytes, as announced in head.size: channel in 0 to 3, stream type, content and time
    // position in 4 to 6, a zero in 7, the login value in 8 to 11. Channel 5 starts the body with
    // 05 00 00 00.
    std::uint8_t body[12];
    store_le32(body, channel_);
    body[4] = stream_type_;
    body[5] = content_;
    body[6] = time_position_;
    body[7] = 0;
    store_le32(body + 8, record.login_value);
    char dbg[48];
    std::snprintf(dbg, sizeof dbg, "[stream] preview_ch_%d", static_cast<int>(channel_));
    const std::uint32_t recv_timeout =
        sdk_config_instance().p2p_server[kP2PServerOptionByte] == 9 ? 30000 : 15000;
    // The first step that fails ends the chain and leaves ack at 0. The login is checked after the
    // connect, which may have taken seconds in which it was lost.
    if (socket_->SetSendTimeout(5000) && socket_->SetRecvTimeout(recv_timeout) &&
        socket_->SetRecvBufferSize(kRecvBufferSize) && socket_->Connect_(5000) && connection_->logged_in() &&
        socket_->Transact(head, body, answer, record.send_p2p_dbg_msg != 0, dbg)) {
      // Taken before the answer is compared with the request, so a refusal is reported and
      // followed by a pause even when its head does not match; success needs the full match.
      got_answer = answer.head.main != 0;
      ack = answer.head.ack;
      if (answer.head.main == head.main && answer.head.sub == head.sub && answer.head.seq == head.seq) {
        set_last_error_for_ack(ack);
        if (ack == 0) {
          msgbuf_release(answer);
          return 1;
        }
      }
    }
    report_refusal(ack);
    // A device that answered gets a longer rest: these 2000 ms and the 1000 ms in Run make three
    // seconds between attempts, while a failed connect waits just the one.
    if (got_answer && auto_reconnect_) platform::wait_for(stop_event_, 2000);
  } else {
    head.main = kMainUdpProbe;
    head.size = 0;
    if (socket_->SetSendTimeout(5000) && socket_->SetRecvTimeout(15000) &&
        socket_->SetRecvBufferSize(kRecvBufferSize) && socket_->Connect_(5000) &&
        socket_->Transact(head, nullptr, answer) && answer.head.main == head.main && answer.head.sub == head.sub &&
        answer.head.seq == head.seq) {
      if (answer.head.ack == 65) ReportStatus(KavroMsgPreviewMaxPrevNumErr);
      if (auto_reconnect_) platform::wait_for(stop_event_, 2000);
    }
  }
  msgbuf_release(answer);
  kill_socket();
  return 0;
}

// ---------------------------------------------------------------------------
// Private road: receive and fan-out
// ---------------------------------------------------------------------------

void CPreviewSession::ReceiveFrames() {
  // Secure mode 4 delivers whole frames in sealed envelopes; in the other modes frames arrive in
  // packs and have to be assembled.
  if (connection_->get_secure_mode() == 4) secure_loop();
  else pack_loop();
  kill_socket();
}

// Adds a subscriber without queuing a worker; ReceiveOn then does the receiving on the caller's
// own thread.
PreviewSubscriber* CPreviewSession::attach_for_test(const KavroPreviewParam& param) {
  std::lock_guard<platform::critical_section> g(subscriber_lock_);
  PreviewSubscriber& sub = subscribers_.emplace_back();
  sub.param = param;
  sub.session = this;
  sub.joined = subscribers_.size() > 1 ? 1 : 0;
  if (subscribers_.size() == 1) channel_ = param.channel;
  return &sub;
}

void CPreviewSession::ReceiveOn(std::unique_ptr<QXSyncSocketWrapper> socket) {
  {
    std::lock_guard<platform::critical_section> g(socket_lock_);
    socket_ = std::move(socket);
  }
  // As in OpenStream, so that the first whole frame from this socket is announced again.
  first_frame_ = 0;
  ReceiveFrames();
}

// Delivery runs one frame behind, so that deliver_frame can see the head of the following frame.
// With packs A1, A2, B1, A is complete after A2 but goes out when B1 arrives.
void CPreviewSession::pack_loop() {
  frame_assembler frames;
  std::vector<std::uint8_t> pack(kMaxPackBytes + 16);
  // Starts anew with each connection, so a gap in frame numbers across a reconnect is not measured
  // against the old stream.
  preview_receive_state state;
  bool pending = false;
  bool receive_failed = false;
  for (;;) {
    std::size_t length = 0;
    if (!socket_->RecvPack(pack.data(), pack.size(), &length)) {
      receive_failed = true;
      break;
    }
    const auto view = parse_pack({pack.data(), length});
    if (view) {
      // A pack that opens with the frame magic begins the next frame. Both the announced size and
      // the bytes really present must cover a head, since deliver_frame reads type and number from
      // it.
      if (pending && view->head.PackSize >= kFrameHeadSize && view->data.size() >= kFrameHeadSize &&
          begins_with_magic(view->data.data())) {
        // Has to come before the pack is added below, as the assembler's buffer still holds the
        // finished frame and would start taking in the next one.
        deliver_frame(frames.buffer + frames.frame_offset, frames.frame_length, view->data.data(), true, state);
        pending = false;
      }
      if (frame_assembler_add_pack(frames, *view) == 1) pending = true;
    }
    if (!still_wanted()) break;
  }
  // A frame is handed out when the next one begins; when the device ends the
  // stream the whole frame still waiting is the stream's last and goes out
  // without the look at a following head.
  if (receive_failed && pending && !stop_event_.is_set())
    deliver_frame(frames.buffer + frames.frame_offset, frames.frame_length, nullptr, true, state);
}

void CPreviewSession::secure_loop() {
  frame_assembler frames;
  preview_receive_state state;
  bool first = true;
  for (;;) {
    msghead inner{};
    std::uint32_t sealed = 0;
    if (!socket_->RecvSecureFrame(frames, &inner, &sealed)) break;
    if (first) {
      first = false;
      char line[128];
      std::snprintf(line, sizeof line, "[%s ch:%d this:%p] [normal]preview_ch_%d, recv encrypt_frame:%d\n",
                    label_.c_str(), static_cast<int>(channel_), static_cast<void*>(this),
                    static_cast<int>(channel_), sealed != 0 ? 1 : 0);
      debug_print("%s", line);
    }
    std::uint8_t* frame = frames.buffer + frames.frame_offset;
    // The announced data length is added to the head size in 64 bits below, so a value near the
    // 32-bit limit cannot wrap to a small sum and pass the check.
    const std::uint32_t length = frames.frame_length;
    // Only a whole frame goes out: its head must be there and announce no
    // more bytes than the envelope brought.
    if (inner.main == 0 && length >= kFrameHeadSize && begins_with_magic(frame) &&
        static_cast<std::uint64_t>(frame_data_length_at(frame)) + kFrameHeadSize <= length) {
      // Announced here because deliver_frame does this for the pack road alone.
      if (first_frame_ == 0) {
        first_frame_ = 1;
        ReportStatus(KavroMsgPreviewNetworkFrameArrive);
        log_print(log_info, mod_important, "[%s ch:%d this:%p] network frame arrieved\n", label_.c_str(),
                  static_cast<int>(channel_), static_cast<void*>(this));
      }
      // The frame goes out at once, with no following head to compare, so the discontinuity flag
      // is not set on this road.
      deliver_frame(frame, length, nullptr, false, state);
    }
    if (!still_wanted()) break;
  }
}

// Tracks frame numbers and picture size, then fans the frame out. next_head may be null; otherwise
// it must have kFrameHeadSize readable bytes. The frame is not const because a flag may be set in
// it.
void CPreviewSession::deliver_frame(std::uint8_t* frame, std::uint32_t length, const std::uint8_t* next_head,
                                    bool pack_road, preview_receive_state& state) {
  // Only a whole frame goes out: its magic there and no more bytes announced
  // than were collected (the assembler does not look at the head's length).
  if (length < kFrameHeadSize || !begins_with_magic(frame) ||
      static_cast<std::uint64_t>(frame_data_length_at(frame)) + kFrameHeadSize > length)
    return;
  if (pack_road && first_frame_ == 0) {
    first_frame_ = 1;
    ReportStatus(KavroMsgPreviewNetworkFrameArrive);
  }
  const std::uint8_t type = frame_type_at(frame);
  const std::uint32_t number = frame_no_at(frame);
  bool high_resolution = false;
  if (type == kFrameTypeI) {
    // A key frame starts a new run: it clears an earlier loss, and the P frames after it are
    // counted from its number.
    state.lost = 0;
    state.last_frame_no = number;
    const std::uint32_t area = video_area(frame);
    // Reported on a change of size, not with each key frame: going from 1920 x 1080 to 3840 x 2160
    // gives 8294400, above the limit, and the next key frame of that size stays silent.
    if (area != key_frame_area_) {
      key_frame_area_ = area;
      high_resolution = area > kHighResolutionArea;
    }
    // Key frame 10 followed by a V frame 11 differs by 1 and is left alone; a following 12 differs
    // by 2 and sets the flag. The subtraction is unsigned, so a lower following number is flagged
    // too.
    if (next_head != nullptr && frame_type_at(next_head) == kFrameTypeV && frame_no_at(next_head) - number > 1)
      frame[7] |= kFrameFlagDiscontinuity;
  } else if (type == kFrameTypeP) {
    // A loss lasts until the next key frame. With P frames 5, 6, 8, 9, the gap shows at 8, and 9
    // counts as lost as well though it follows directly. Such frames are still delivered.
    if (state.lost || state.last_frame_no + 1 != number) {
      if (gEnablePreviewStatus)
        log_write("%s ======lost frame: preview=%p channel:%d FrameNo:%d", label_.c_str(), static_cast<void*>(this),
                  static_cast<int>(channel_), static_cast<int>(number));
      state.lost = 1;
    }
    state.last_frame_no = number;
  }
  std::lock_guard<platform::critical_section> g(subscriber_lock_);
  for (auto& s : subscribers_) {
    // Replays to a late joiner the two opening events it missed, in their usual order and before
    // its first frame.
    if (s.joined) {
      deliver_preview_event(s.sink(), s.param.message_callback, connection_, KavroMsgPreviewOpenStreamSuccess, false);
      deliver_preview_event(s.sink(), s.param.message_callback, connection_, KavroMsgPreviewNetworkFrameArrive,
                            false);
      s.joined = 0;
      log_print(log_info, mod_important, "[%s ch:%d this:%p] network frame arrieved\n", label_.c_str(),
                static_cast<int>(channel_), static_cast<void*>(this));
    }
    if (high_resolution)
      deliver_preview_event(s.sink(), s.param.message_callback, connection_, KavroMsgPreviewHighResolution, false);
    if (s.param.frame_callback == nullptr) continue;
    // A subscriber waiting for a key frame is passed over until one comes: with P 41, P 42, I 43,
    // its first frame is 43, and the flag is then cleared for the frames after it.
    if (s.wait_for_key_frame && type != kFrameTypeI) continue;
    s.wait_for_key_frame = 0;
    s.param.frame_callback(frame, length, s.param.user);
  }
}

// ---------------------------------------------------------------------------
// Subscriptions
// ---------------------------------------------------------------------------

void* StartPreviewSubscription(device_connection* connection, const KavroPreviewParam& param) {
  preview_registry& registry = connection->previews();
  // Held from the search to the registration. A session found here cannot be deleted by a stop
  // meanwhile, and two equal starts cannot both miss each other and open two streams.
  std::lock_guard<platform::critical_section> g(registry.lock);
  CPreviewSession* session = nullptr;
  for (CPreviewSession* s : registry.sessions) {
    // A session whose worker has ended stays registered until its last subscriber stops it, so
    // matching settings alone are not enough to join.
    if (s->matches(param) && s->worker_running()) {
      session = s;
      break;
    }
  }
  PreviewSubscriber* sub = session != nullptr ? session->AddSubscriber(param) : nullptr;
  // No session to join, or the one found gave its last report meanwhile.
  const bool fresh = sub == nullptr;
  if (fresh) {
    // If a found session refused the subscriber, the pointer is simply replaced; that session
    // stays in the registry for its own subscribers.
    session = new CPreviewSession(connection);
    sub = session->AddSubscriber(param);
  }
  log_print(log_info, mod_important, "[%s ch:%d this:%p] user call start preview\n", connection->label().c_str(),
            static_cast<int>(param.channel), static_cast<void*>(session));
  if (fresh) {
    // Nothing else knows this session and no worker was queued for it, so it can be deleted
    // without waiting.
    if (sub == nullptr) delete session;
    else registry.sessions.push_back(session);
  }
  // Counts handles, not sessions: three subscribers sharing one stream add three.
  if (sub != nullptr) ++registry.handle_count;
  return sub;
}

void StopPreviewSubscription(device_connection* connection, void** handle) {
  auto* sub = static_cast<PreviewSubscriber*>(*handle);
  // On a worker's thread its own session's callbacks are running: that stop
  // would wait for itself (and the preview lock may be held by a stop that
  // waits for this very worker), so it is refused before the lock.
  for (CPreviewSession* own : {tls_worker_session, tls_delivering_session}) {
    // The thread may be inside a callback that runs under the session's subscriber lock, so holds
    // relies on that lock being re-enterable by its owner. A stop of a different session passes
    // this check and goes on.
    if (own != nullptr && own->holds(sub)) {
      log_print(log_err, mod_important, "[%s ch:%d this:%p] stop preview from its own callback refused\n",
                connection->label().c_str(), static_cast<int>(own->channel()), static_cast<void*>(own));
      return;
    }
  }
  preview_registry& registry = connection->previews();
  std::lock_guard<platform::critical_section> g(registry.lock);
  // Compares addresses alone, so a handle that no longer exists is not read.
  auto it = std::find_if(registry.sessions.begin(), registry.sessions.end(),
                         [&](CPreviewSession* s) { return s->holds(sub); });
  if (it == registry.sessions.end()) {
    // Not a handle of this connection (another connection's, or one stopped
    // before): left as it is, so that a stop with the right connection still
    // finds its session.
    log_print(log_err, mod_important, "[%s ch:%d this:%p] stop of an unknown preview handle\n",
              connection->label().c_str(), 0, *handle);
    return;
  }
  CPreviewSession* session = *it;
  // Waits for the worker with the registry lock held, so other starts and stops on this connection
  // are held up until it has finished.
  if (session->RemoveSubscriber(sub) == 1) {
    registry.sessions.erase(it);
    delete session;
  }
  if (registry.handle_count > 0) --registry.handle_count;
  *handle = nullptr;
}

}  // namespace kavro
