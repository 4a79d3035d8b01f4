// Two-way talk on both roads.
#include "features/dualtalk.h"

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "runtime/json.h"
#include "runtime/runtime.h"
#include "runtime/time_source.h"
#include "stream/talk_client.h"

namespace kavro {

namespace {

// Main codes of the open request. talk_request_for picks one of the four, and only this one goes
// with the 4-byte body.
constexpr std::uint16_t kMainTalkDevice = 141;
constexpr std::uint16_t kMainTalkHalfDuplex = 142;
constexpr std::uint16_t kMainTalkTwoWay = 143;
constexpr std::uint16_t kMainTalkAnalog = 145;
constexpr std::uint16_t kAckBusy = 20;
constexpr std::uint8_t kPackTypeHeartbeat = 6;
constexpr std::uint16_t kMainHeartbeat = 6;
// Used in two ways: as the sender's longest wait in real milliseconds, and as the heartbeat period
// in protocol milliseconds.
constexpr std::uint32_t kHeartbeatMs = 5000;
constexpr std::size_t kSpareFrames = 32;

// The talk whose worker, sender or stream callback runs on this thread: a
// stop of it from here would wait for itself.
thread_local const CDualtalkHandle* tls_talk = nullptr;

// Restores the earlier value rather than null, so a stream callback that runs inside a thread
// already marked for a talk leaves that mark in place when it returns.
struct talk_scope {
  explicit talk_scope(const CDualtalkHandle* h) : previous(tls_talk) { tls_talk = h; }
  ~talk_scope() { tls_talk = previous; }
  const CDualtalkHandle* previous;
};

// Protocol milliseconds since `since`.
std::uint64_t protocol_ms_since(std::chrono::steady_clock::time_point since) {
  // Real time is scaled by time_speedup() and cut to whole milliseconds: at a factor of 10, 500
  // real ms count as 5000.
  const double real = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
  return static_cast<std::uint64_t>(real * time_speedup());
}

}  // namespace

// The analog channel outranks the other two flags when the main code is chosen. Flags 1, 0, 0 give
// main 142, 16 bytes, half duplex; adding an analog channel changes main to 145 but keeps half
// duplex. two_way without channel_talk has no effect: main is 141 with 4 bytes.
talk_request talk_request_for(std::uint8_t channel_talk, std::uint8_t two_way, std::uint8_t analog_channel) {
  talk_request r;
  r.half_duplex = channel_talk != 0 && two_way == 0;
  if (analog_channel != 0) r.main = kMainTalkAnalog;
  else if (channel_talk != 0 && two_way != 0) r.main = kMainTalkTwoWay;
  else if (channel_talk != 0) r.main = kMainTalkHalfDuplex;
  else r.main = kMainTalkDevice;
  r.size = r.main == kMainTalkDevice ? 4 : 16;
  return r;
}

// The long body is four little-endian words: its own size, the login id, the channel and a zero.
// Login id 7 on channel 2 gives 16, 7, 2, 0. The short body carries the login id alone, so the
// channel is not sent. Any size other than 4 must be at least 12, because the second branch writes
// that far.
std::vector<std::uint8_t> talk_request_body(const talk_request& r, std::uint32_t login_id, std::uint32_t channel) {
  std::vector<std::uint8_t> body(r.size, 0);
  if (r.size == 4) {
    store_le32(body.data(), login_id);
  } else {
    store_le32(body.data(), 16);
    store_le32(body.data() + 4, login_id);
    store_le32(body.data() + 8, channel);
  }
  return body;
}

CDualtalkHandle::CDualtalkHandle(device_connection* connection)
    : connection_(connection), label_(connection->label()) {
  key_fetch_.connection = connection;
}

// Does not end the talk itself. Both work items use this object, so Stop must have returned true,
// or Start 0, before the handle is destroyed.
CDualtalkHandle::~CDualtalkHandle() {
  std::lock_guard<platform::critical_section> g(socket_lock_);
  socket_.reset();
}

// The record is copied before anything is queued, because both work items read these fields
// without a lock.
int CDualtalkHandle::Start(const KavroDualtalkParam& p) {
  param_ = p;
  audio_callback_ = p.audio_callback;
  message_callback_ = p.message_callback;
  status_callback_ = p.status_callback;
  sink_ = {p.window, p.window_message, p.user};
  channel_talk_ = p.channel_talk;
  two_way_ = p.two_way;
  analog_channel_ = p.analog_channel;
  channel_ = p.channel;
  key_fetch_.channel = p.channel;
  log_print(log_info, mod_important, "[%s ch:%d this:%p] user call start talk\n", label_.c_str(),
            static_cast<int>(channel_), static_cast<void*>(this));
  auto sender_done = sender_done_;
  if (!platform::queue_work_item([this, sender_done] { SendLoop(); })) {
    sender_done->set();
    // Neither item will run, so both events are set by hand; a later Stop would otherwise wait on
    // them for ever.
    worker_done_->set();
    return 0;
  }
  auto worker_done = worker_done_;
  if (!platform::queue_work_item([this, worker_done] { Run(); })) {
    // The sender is already running here. The worker's event has to be set before Stop, which
    // waits for both items without a timeout.
    worker_done->set();
    Stop();
    return 0;
  }
  return 1;
}

void CDualtalkHandle::kill_socket() {
  std::lock_guard<platform::critical_section> g(socket_lock_);
  if (socket_) socket_->KillSocket(__LINE__);
}

bool CDualtalkHandle::Stop() {
  if (tls_talk == this) {
    log_print(log_err, mod_important, "[%s ch:%d this:%p] stop talk from its own callback refused\n",
              label_.c_str(), static_cast<int>(channel_), static_cast<void*>(this));
    return false;
  }
  log_print(log_info, mod_important, "[%s ch:%d this:%p] user call stop talk\n", label_.c_str(),
            static_cast<int>(channel_), static_cast<void*>(this));
  // On the stream road SendData drops the host's frames while this is 0.
  frames_flowing_ = 0;
  {
    std::lock_guard<platform::critical_section> g(queue_lock_);
    open_ = 0;
  }
  {
    std::lock_guard<platform::critical_section> g(socket_lock_);
    stop_ = 1;
    if (socket_) socket_->KillSocket(__LINE__);
  }
  // stop_ is already 1 when the waits are woken, so the sender's loop test and Run's check after
  // the login wait both see the stop.
  stop_event_.set();
  stream_wake_.set();
  key_fetch_.stop();
  // Wakes the sender, which could otherwise sleep for up to kHeartbeatMs. Surplus releases do no
  // harm, since the loop tests stop_ before it waits again.
  queued_.release(5);
  // No timeout on either wait: the items use the handle until they set their events, and the
  // caller may destroy it as soon as this returns.
  platform::wait_for(*sender_done_, platform::kInfinite);
  platform::wait_for(*worker_done_, platform::kInfinite);
  std::lock_guard<platform::critical_section> g(queue_lock_);
  queue_.clear();
  spare_.clear();
  return true;
}

// The talk's own message callback gets the code even during a stop. It then runs on the worker
// while Stop waits for that worker, so a host must not hold a lock across Stop that its callback
// also takes.
void CDualtalkHandle::report(std::uint32_t code) {
  if (gEnableDualtalkStatus)
    log_write("%s dualtalk=%p %s\n", label_.c_str(), static_cast<void*>(this), event_name(code, event_sender::talk));
  deliver_talk_event(sink_, message_callback_, connection_, stop_.load() != 0, code);
}

// ---------------------------------------------------------------------------
// Worker
// ---------------------------------------------------------------------------

void CDualtalkHandle::Run() {
  talk_scope scope(this);
  // A local reference keeps the event alive. Once it is set, Stop may return and the handle may be
  // gone, so no member may be touched after that.
  auto done = worker_done_;
  // Ends on a login or on a stop, whichever comes first. If the connection is not logged in or a
  // stop has come, neither road is taken and no event is reported.
  platform::wait_for_many({&stop_event_, &connection_->login_event()}, false, platform::kInfinite);
  if (connection_->logged_in() && stop_ == 0) {
    if (connection_->record_copy().protocol == "media") {
      road_ = kRoadPrivate;
      private_talk();
      // Covers every way out of private_talk, failed opens included: a busy device yields
      // KavroEDualtalkBusy and then this code. stream_talk reports its own end instead.
      report(KavroMsgDualtalkClosed);
    } else {
      road_ = kRoadStream;
      stream_talk();
    }
  }
  std::unique_ptr<qx::qx_talk_client_wrapper> wrapper;
  {
    // The pointer is moved out under the lock, so SendData finds no client from here on. The stop
    // itself runs outside the lock and does not hold up the host's threads.
    std::lock_guard<std::mutex> g(wrapper_lock_);
    wrapper = std::move(wrapper_);
  }
  if (wrapper) {
    wrapper->stop("kavro_stop_talk");
    wrapper.reset();
  }
  done->set();
}

// ---------------------------------------------------------------------------
// Private road
// ---------------------------------------------------------------------------

void CDualtalkHandle::private_talk() {
  // One copy serves the whole open, so the login id, address and port belong to the same login.
  const device_login_record record = connection_->record_copy();
  const talk_request r = talk_request_for(channel_talk_, two_way_, analog_channel_);
  const std::vector<std::uint8_t> body = talk_request_body(r, record.login_value, channel_);
  msghead head;
  // Keeps the two low bits: a login_encoding of 5 gives 1.
  head.coding = static_cast<std::uint8_t>(record.login_encoding & 3u);
  head.main = r.main;
  head.size = r.size;
  head.seq = next_msg_seq();
  char dbg[48];
  std::snprintf(dbg, sizeof dbg, "[stream] talk_ch_%d", static_cast<int>(channel_));
  {
    // Either the stop came first and no socket is made, or the socket exists before Stop gets the
    // lock and its kill reaches it.
    std::lock_guard<platform::critical_section> g(socket_lock_);
    if (stop_ != 0) return;
    socket_ = std::make_unique<QXSyncSocketWrapper>(connection_, "talk");
    if (!socket_->Socket(record.connect_address.c_str(), static_cast<std::uint16_t>(record.connect_port),
                         label_.c_str(), true))
      return;
  }
  auto answer = std::make_unique<msgbuf>();
  answer->head = msghead{};
  bool seal = false;
  // Each step runs only if the one before it succeeded. The login is tested again after the
  // connect, because it may have been lost meanwhile. socket_ is used without the lock from here
  // on: only this worker makes it and only the destructor frees it.
  if (!socket_->SetSendTimeout(3000) || !socket_->SetRecvTimeout(5000) || !socket_->Connect_(5000) ||
      !connection_->logged_in() ||
      !socket_->Transact(head, body.data(), *answer, record.send_p2p_dbg_msg != 0, dbg, &seal)) {
    msgbuf_release(*answer);
    log_print(log_warn, mod_talk, "[%s ch:%d this:%p] talk open failed\n", label_.c_str(),
              static_cast<int>(channel_), static_cast<void*>(this));
    return;
  }
  // The head is copied out first because the buffer is released before the checks.
  const msghead a = answer->head;
  msgbuf_release(*answer);
  answer.reset();
  // An answer must repeat the request's main, sub and fresh sequence number; otherwise it is not
  // taken as the answer to this open.
  if (a.main != head.main || a.sub != head.sub || a.seq != head.seq) {
    log_print(log_warn, mod_talk, "[%s ch:%d this:%p] talk answer of another request (main %u)\n", label_.c_str(),
              static_cast<int>(channel_), static_cast<void*>(this), a.main);
    return;
  }
  if (a.ack != 0) {
    set_last_error_for_ack(a.ack);
    log_print(log_warn, mod_talk, "[%s ch:%d this:%p] talk refused with ack %u\n", label_.c_str(),
              static_cast<int>(channel_), static_cast<void*>(this), a.ack);
    // Busy is the only refusal with an event of its own; others show up in the log and as the
    // closed event.
    if (a.ack == kAckBusy) report(KavroEDualtalkBusy);
    return;
  }
  if (!socket_->SetSendTimeout(5000) || !socket_->SetRecvTimeout(15000)) return;
  // sealed_ and secure_road_ are written before open_ is set. The sender reads them only for a
  // queued frame or a heartbeat, and both need open_, so it cannot pick the wrong framing.
  sealed_ = seal ? 1 : 0;
  const bool secure = connection_->get_secure_mode() == 4;
  secure_road_ = secure ? 1 : 0;
  {
    std::lock_guard<platform::critical_section> g(queue_lock_);
    if (stop_ == 0) open_ = 1;
  }
  log_print(log_info, mod_talk, "[%s ch:%d this:%p] talk open, main %u, half duplex %d\n", label_.c_str(),
            static_cast<int>(channel_), static_cast<void*>(this), r.main, r.half_duplex ? 1 : 0);
  if (secure) receive_secure_frames();
  else receive_packs();
}

// Passes the receiver's own buffer without a copy and runs on the receiving thread, so a slow
// callback delays the next receive.
void CDualtalkHandle::deliver_audio(const std::uint8_t* frame, std::uint32_t length) {
  if (audio_callback_ != nullptr && stop_ == 0) audio_callback_(frame, length, sink_.user);
}

// Receives until a read fails, a stop comes or the login is lost. A pack that does not parse is
// skipped and the talk goes on. In half duplex nothing is delivered; heartbeats are only printed.
void CDualtalkHandle::receive_packs() {
  frame_assembler frames;
  std::vector<std::uint8_t> pack(kMaxPackBytes + 16);
  const bool half = half_duplex();
  for (;;) {
    std::size_t length = 0;
    if (!socket_->RecvPack(pack.data(), pack.size(), &length)) break;
    const auto view = parse_pack({pack.data(), length});
    if (view) {
      if (half) {
        if (view->head.PackType == kPackTypeHeartbeat) {
          std::fputs("======recv TalkPassthroughHeart\n", stdout);
          std::fflush(stdout);
        }
      } else {
        // Audio frames stand alone: a bad pack costs its own frame, not every
        // frame until a video key frame that an audio stream never sends.
        frames.wait_for_key = 0;
        // A result of 1 means the pack completed a frame; until then the loop keeps collecting.
        // The size is tested before the magic, so the compare cannot read beyond a short frame.
        if (frame_assembler_add_pack(frames, *view) == 1) {
          const auto f = frames.frame();
          if (f.size() >= kFrameHeadSize && std::memcmp(f.data(), kFrameMagic, 4) == 0)
            deliver_audio(f.data(), static_cast<std::uint32_t>(f.size()));
        }
      }
    }
    if (stop_ != 0 || !connection_->login_event().is_set()) break;
  }
  frame_assembler_release(frames);
}

void CDualtalkHandle::receive_secure_frames() {
  frame_assembler frames;
  const bool half = half_duplex();
  bool first = true;
  for (;;) {
    msghead inner{};
    // Matches neither audio (0) nor heartbeat (6), so a receive that fails before it fills the
    // head is not mistaken for a heartbeat.
    inner.main = 0xFFFF;
    std::uint32_t sealed = 0;
    const int got = socket_->RecvSecureFrame(frames, &inner, &sealed);
    if (!got) {
      // A heartbeat is an envelope whose inner message carries no frame; the
      // receive reads it whole but reports no frame.
      if (inner.main == kMainHeartbeat && inner.size == 0) {
        if (half) {
          std::fputs("======recv TalkPassthroughHeart\n", stdout);
          std::fflush(stdout);
        }
        // Repeats the test at the foot of the loop, which continue skips. Without it a device that
        // sends only heartbeats would keep the loop running after a logout.
        if (stop_ != 0 || !connection_->login_event().is_set()) break;
        continue;
      }
      break;
    }
    // Main 0 is delivered as audio in full duplex. A frame that fits neither branch is dropped
    // without ending the talk.
    if (!half && inner.main == 0) {
      if (first) {
        first = false;
        debug_print("[%s ch:%d this:%p] [normal]talk_ch_%d, recv encrypt_frame:%d\n", label_.c_str(),
                    static_cast<int>(channel_), static_cast<const void*>(this), static_cast<int>(channel_),
                    sealed != 0 ? 1 : 0);
      }
      deliver_audio(frames.buffer + frames.frame_offset, frames.frame_length);
    } else if (half && inner.main == kMainHeartbeat) {
      std::fputs("======recv TalkPassthroughHeart\n", stdout);
      std::fflush(stdout);
    }
    if (stop_ != 0 || !connection_->login_event().is_set()) break;
  }
  frame_assembler_release(frames);
}

// ---------------------------------------------------------------------------
// Sender
// ---------------------------------------------------------------------------

bool CDualtalkHandle::send_heartbeat() {
  // Called only once the talk is open, so the socket exists and secure_road_ is settled. The
  // secure road sends a message without a body; the other road sends a bare pack head, zero except
  // for its type.
  if (secure_road_ != 0) {
    msghead h;
    h.main = kMainHeartbeat;
    return socket_->SendMsg(h, nullptr) != 0;
  }
  std::uint8_t pack[kPackHeadSize] = {};
  pack[1] = kPackTypeHeartbeat;
  return socket_->Send(pack, sizeof pack) != 0;
}

void CDualtalkHandle::SendLoop() {
  talk_scope scope(this);
  auto done = sender_done_;
  const bool half = half_duplex();
  auto noted = std::chrono::steady_clock::now();
  bool first = true;
  std::vector<std::uint8_t> frame;
  while (stop_ == 0) {
    // Wakes once for each queued frame, or after 5000 ms without one, which lets heartbeats go out
    // while the host is silent.
    platform::wait_for(queued_, kHeartbeatMs);
    // Measured from the last full period, not from the last wake. At normal speed, a frame at 3000
    // ms gives 3000 and no heartbeat; if nothing follows, the wait times out at 8000 ms, and 8000
    // passes the limit.
    const std::uint64_t elapsed = protocol_ms_since(noted);
    // The period restarts even if no heartbeat goes out, as in full duplex or before the device
    // has accepted the talk.
    if (elapsed >= kHeartbeatMs) noted = std::chrono::steady_clock::now();
    bool have = false;
    bool open = false;
    {
      std::lock_guard<platform::critical_section> g(queue_lock_);
      if (!queue_.empty()) {
        // Takes the buffer by swap, so the lock is not held for a copy. The send below also runs
        // outside the lock and does not block SendData.
        frame.swap(queue_.front());
        queue_.pop_front();
        have = true;
      }
      open = open_ != 0;
    }
    if (have && stop_ == 0) {
      bool sent;
      if (secure_road_ != 0) {
        if (first) {
          first = false;
          debug_print("[%s ch:%d this:%p] [normal]talk_ch_%d, send encrypt_frame:%d\n", label_.c_str(),
                      static_cast<int>(channel_), static_cast<const void*>(this), static_cast<int>(channel_),
                      sealed_ != 0 ? 1 : 0);
        }
        // socket_ needs no null test: SendData queues a frame only when open_ is set, which
        // happens after the connect.
        sent = socket_->SendSecureFrame(frame.data(), sealed_ != 0) != 0;
      } else {
        sent = socket_->SendFramePacks(frame.data()) != 0;
      }
      if (!sent) {
        log_print(log_warn, mod_talk, "[%s ch:%d this:%p] talk send failed\n", label_.c_str(),
                  static_cast<int>(channel_), static_cast<void*>(this));
        // Ends the sender only. The closed event comes from the worker when its receiving ends.
        break;
      }
    }
    if (have) {
      std::lock_guard<platform::critical_section> g(queue_lock_);
      // At most kSpareFrames buffers are kept. With 32 already there the frame is not moved, and
      // the assignment below frees it.
      if (spare_.size() < kSpareFrames) spare_.push_back(std::move(frame));
      frame = std::vector<std::uint8_t>();
    }
    if (half && elapsed >= kHeartbeatMs && stop_ == 0 && open) {
      if (!send_heartbeat()) {
        log_print(log_warn, mod_talk, "[%s ch:%d this:%p] talk heartbeat failed\n", label_.c_str(),
                  static_cast<int>(channel_), static_cast<void*>(this));
        break;
      }
    }
  }
  done->set();
}

void CDualtalkHandle::SendData(const std::uint8_t* frame) {
  if (frame == nullptr) return;
  // The payload length comes from the frame's own head, so the caller must hand over a complete
  // head. It is checked against kMaxPayload before it is used to size the copy.
  const std::uint32_t payload = frame_data_length_at(frame);
  if (payload > kMaxPayload) {
    log_print(log_err, mod_talk, "[%s ch:%d this:%p] talk frame of %u bytes refused\n", label_.c_str(),
              static_cast<int>(channel_), static_cast<void*>(this), payload);
    return;
  }
  const std::size_t length = kFrameHeadSize + payload;
  // Read once, so both road tests below judge the same value even if the worker sets it in
  // between.
  const std::uint8_t road = road_.load();
  if (road == kRoadPrivate) {
    std::lock_guard<platform::critical_section> g(queue_lock_);
    if (open_ == 0) return;
    std::vector<std::uint8_t> copy;
    if (!spare_.empty()) {
      copy = std::move(spare_.back());
      spare_.pop_back();
    }
    // The frame is copied, so the caller may reuse its buffer on return. A spare buffer that is
    // large enough takes the copy without a new allocation.
    copy.assign(frame, frame + length);
    queue_.push_back(std::move(copy));
    // One release per frame matches the one frame the sender takes per wake.
    queued_.release(1);
    return;
  }
  // Frames are dropped until the client has reported the first arriving network frame, and again
  // after it reports the network closed.
  if (road != kRoadStream || frames_flowing_ != 1) return;
  // A shared reference keeps the client alive through the post, even if the worker takes the
  // wrapper away once the lock is released.
  std::shared_ptr<qx::stream_client> client;
  {
    std::lock_guard<std::mutex> g(wrapper_lock_);
    if (wrapper_) client = wrapper_->client;
  }
  if (client) client->post_data(frame, static_cast<std::uint32_t>(length));
}

// ---------------------------------------------------------------------------
// Stream-client road
// ---------------------------------------------------------------------------

std::string talk_start_json(const device_login_record& record, const KavroDualtalkParam& param,
                            const std::string& id, const std::string& key, std::uint8_t enable_encryption,
                            std::uint32_t login_type, std::uint32_t session_index) {
  Json::Value v(Json::objectValue);
  v["id"] = id;
  v["key"] = key;
  v["ip"] = record.connect_address;
  v["media port"] = static_cast<Json::Int>(record.connect_port);
  v["version"] = enable_encryption != 0 ? "v0" : "v1";
  v["channel"] = static_cast<Json::UInt>(param.channel);
  // OnStreamStatus compares the index in a closed report with this number to tell an earlier
  // session's end from the current one.
  v["session_index"] = static_cast<Json::UInt>(session_index);
  v["half duplex"] = param.channel_talk != 0 && param.two_way == 0;
  v["login_type_qx_p2p"] = login_type == 24;
  v["log_dev"] = record.label;
  if (param.analog_channel != 0) v["analogy_channel"] = true;
  return qx::write_json(v);
}

void CDualtalkHandle::stream_talk() {
  frames_flowing_ = 0;
  std::string id, key;
  std::uint8_t enable_encryption = 1;
  std::uint32_t login_type = 0;
  if (!fetch_private_key(key_fetch_, id, key, enable_encryption, login_type)) {
    log_print(log_warn, mod_talk, "[%s ch:%d this:%p] talk key fetch failed\n", label_.c_str(),
              static_cast<int>(channel_), static_cast<void*>(this));
    report(KavroMsgDualtalkClosed);
    return;
  }
  std::uint32_t index = 0;
  {
    // Set before the client starts, because its closed report can arrive on the io thread before
    // the start call returns. Setting the flag later could overwrite that report.
    std::lock_guard<std::mutex> g(stream_state_lock_);
    index = ++session_index_;
    stream_running_ = 1;
  }
  std::string text = talk_start_json(connection_->record_copy(), param_, id, key, enable_encryption, login_type, index);
  // The key now lives in the start text, so this copy is overwritten. The text follows after the
  // start call, which reads it through args.json.
  std::fill(key.begin(), key.end(), '\0');
  qx::stream_start_args args;
  args.json = text.c_str();
  args.status_callback = DualtalkStatusThunk;
  args.data_callback = DualtalkDataThunk;
  args.user = this;
  auto wrapper = std::make_unique<qx::qx_talk_client_wrapper>();
  auto client = qx::make_talk_client(io_pool_instance().pick(), wrapper.get());
  // Stays -1 when no client could be made, so that case shares the failure path below.
  int r = -1;
  if (client) {
    {
      // Held before the start, so that SendData finds the client as soon as
      // frames flow.
      std::lock_guard<std::mutex> g(wrapper_lock_);
      wrapper->client = client;
      wrapper_ = std::move(wrapper);
    }
    r = (channel_talk_ != 0 || analog_channel_ != 0) ? client->start_outside_channel(&args)
                                                     : client->start_outside_device(&args);
  }
  std::fill(text.begin(), text.end(), '\0');
  if (r != 0) {
    // Nothing carries a stream, so nothing would ever end the wait below.
    log_print(log_err, mod_important, "[%s ch:%d this:%p] talk stream client not started: %d\n", label_.c_str(),
              static_cast<int>(channel_), static_cast<void*>(this), r);
    std::unique_ptr<qx::qx_talk_client_wrapper> failed;
    {
      // Taken out here so that Run finds no wrapper and does not stop a client that never started.
      // It is null if no client was made.
      std::lock_guard<std::mutex> g(wrapper_lock_);
      failed = std::move(wrapper_);
    }
    if (failed) failed->client.reset();
    failed.reset();
    stream_running_ = 0;
    report(KavroMsgDualtalkClosed);
    return;
  }
  client->log_start("<start_outside>");
  while (stream_running_.load() == 1) {
    // The timeout serves to check the login every 5000 ms; a stop or the end of the stream wakes
    // the loop at once.
    if (platform::wait_for_many({&stop_event_, &stream_wake_}, false, 5000) != platform::kWaitTimeout) {
      if (stop_event_.is_set()) break;
      // Reset before stream_running_ is tested again. OnStreamStatus clears that flag before it
      // sets the event, so an end arriving in between is not lost.
      stream_wake_.reset();
      continue;
    }
    if (!connection_->login_event().is_set()) break;
  }
  report(KavroMsgDualtalkClosed);
}

// Text that is not a JSON object is dropped and does not reach the host. An object without a
// status string changes no state but is still passed on.
void CDualtalkHandle::OnStreamStatus(const char* text) {
  if (text == nullptr) return;
  Json::Value v;
  if (!parse_json(text, v) || !v.isObject()) return;
  const Json::Value& status = v["status"];
  const std::string status_text = status.isString() ? status.asString() : std::string();
  if (status_text == "network closed") {
    frames_flowing_ = 0;
    const Json::Value& index = v["session_index"];
    // A missing index counts as 0, below any started session, which begins at 1. With session 2
    // running, a report for 1 is ignored as an end, while one for 2 ends the wait in stream_talk.
    const std::uint32_t n = index.isUInt() ? index.asUInt() : 0;
    std::lock_guard<std::mutex> g(stream_state_lock_);
    if (n >= session_index_) {
      stream_running_ = 0;
      stream_wake_.set();
    }
  } else if (status_text == "network frame arrieved") {
    // The status is compared letter for letter, so the spelling in the test must stay as the
    // client sends it, or SendData would never pass a frame.
    frames_flowing_ = 1;
  }
  if (gEnableDualtalkStatus) log_write("%s dualtalk=%p %s\n", label_.c_str(), static_cast<void*>(this), text);
  if (status_callback_ != nullptr) status_callback_(text, sink_.user);
}

void CDualtalkHandle::DualtalkStatusThunk(const char* text, void* user) {
  auto* h = static_cast<CDualtalkHandle*>(user);
  // Marks the io thread for the length of the callback, so a Stop called from the host's status
  // callback is refused.
  talk_scope scope(h);
  h->OnStreamStatus(text);
}

bool CDualtalkHandle::DualtalkDataThunk(const std::uint8_t* data, std::uint32_t length, void* user) {
  auto* h = static_cast<CDualtalkHandle*>(user);
  // In half duplex the device's audio is dropped here, as on the private road, and the client
  // still gets true.
  if (data == nullptr || length == 0 || h->half_duplex()) return true;
  talk_scope scope(h);
  h->deliver_audio(data, length);
  return true;
}

}  // namespace kavro
