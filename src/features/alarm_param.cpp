// The alarm-parameter channel.
#include "features/alarm_param.h"

#include <chrono>
#include <cstring>

#include "features/events.h"
#include "runtime/runtime.h"

namespace kavro {

namespace {

constexpr std::uint16_t kMainOpenChannel = 282;
constexpr std::uint16_t kMainJson = 283;
constexpr std::uint16_t kMainHeartbeat = 32;
constexpr std::uint32_t kOpenBodySize = 264;
constexpr std::uint32_t kRecvBufferSize = 0x100000;
constexpr std::uint32_t kHeartbeatMs = 5000;
// At one heartbeat every 5 s this allows about 20 s of silence. The count is looked at between
// receives, so the loss can show up to one receive time-out later.
constexpr std::uint32_t kMaxMissedHeartbeats = 4;
constexpr std::uint32_t kReopenPauseMs = 10000;
// Messages above this go out in pieces over a chunking P2P route.
constexpr std::size_t kChunkThreshold = 102400;
// A message just above the threshold of 102400 bytes makes a little over 100 pieces of this size.
constexpr std::uint32_t kChunkSize = 1024;
constexpr std::uint32_t kChunkPauseMs = 5;

// The channel whose thread is running one of its callbacks here: its stop
// from there would wait for this very thread.
thread_local CAlarmParamChannel* tls_channel = nullptr;

// Marks the thread for the length of one callback. The destructor clears the mark and does not
// restore an earlier one, so scopes must not be nested.
struct channel_scope {
  explicit channel_scope(CAlarmParamChannel* c) { tls_channel = c; }
  ~channel_scope() { tls_channel = nullptr; }
};

bool is_time_out(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

alarm_param_message handle_alarm_param_message(const msgbuf& m, std::vector<char>& text,
                                               KavroAlarmParamJsonCallback callback, std::uintptr_t user) {
  if (m.head.main != kMainJson) return alarm_param_message::other;
  // RecvMsg has read exactly head.size payload bytes, inline or on the heap.
  const std::uint32_t size = m.head.size;
  // An inline payload shares its room with the head extension, so both together must fit. The sum
  // is taken in 64 bits because a size near the 32-bit limit would wrap and pass.
  if (m.heap == nullptr && ext_length(m.head.coding) + static_cast<std::uint64_t>(size) > kMsgInline)
    return alarm_param_message::other;
  if (m.heap != nullptr && m.heap_size < size) return alarm_param_message::other;
  // The buffer only grows and serves the next message too, so the text handed to the callback
  // holds only until the callback returns.
  if (text.size() < static_cast<std::size_t>(size) + 1) text.resize(static_cast<std::size_t>(size) + 1);
  if (size != 0) std::memcpy(text.data(), m.payload(), size);
  text[size] = '\0';
  if (callback != nullptr) callback(text.data(), size, user);
  return alarm_param_message::json;
}

CAlarmParamChannel::CAlarmParamChannel(device_connection* connection)
    : connection_(connection), label_(connection->label()), message_(std::make_unique<msgbuf>()) {}

// Does not end the threads, which work on a bare pointer to this object. Stop() must have returned
// true before the channel is destroyed.
CAlarmParamChannel::~CAlarmParamChannel() {
  free_queue();
  msgbuf_release(*message_);
}

bool CAlarmParamChannel::Start(const KavroAlarmParamInfoParam& param) {
  if (param.json_callback == nullptr) return false;
  json_callback_ = param.json_callback;
  state_callback_ = param.state_callback;
  user_ = param.user;
  // Set after the callbacks are stored and before the threads are queued, because a thread that
  // finds 0 here ends at once.
  running_ = 1;
  if (!platform::queue_work_item([this] { ReceiveLoop(); })) {
    running_ = 0;
    return false;
  }
  if (!platform::queue_work_item([this] { SendLoop(); })) {
    // The receive thread is out already: end it as a stop would.
    running_ = 0;
    // The event ends a wait for login or the pause before a reopen, and the killed socket ends a
    // receive, so the wait below is not held up by either.
    wake_.set();
    kill_socket();
    platform::wait_for(receive_finished_, platform::kInfinite);
    return false;
  }
  log_print(log_info, mod_important, "[%s ch:%d this:%p] user call start alarm param\n", label_.c_str(), 0,
            static_cast<void*>(this));
  return true;
}

void CAlarmParamChannel::Send(const KavroAlarmParamJson& json) {
  // A null text is accepted with length 0 only, which sends a message without payload.
  if (!open_ || (json.text == nullptr && json.length != 0)) return;
  if (json.length > kMaxPayload) {
    log_print(log_err, mod_important, "[%s ch:%d this:%p] alarm param message of %u bytes refused\n", label_.c_str(),
              0, static_cast<void*>(this), json.length);
    return;
  }
  queued_message q;
  q.head.main = kMainJson;
  q.head.size = json.length;
  q.head.seq = next_msg_seq();
  // The text is copied, so the caller may reuse its buffer after the return. The encoding is left
  // open here and filled in by SendLoop, since it can change with a reopen.
  q.payload.assign(json.text, json.text + json.length);
  {
    std::lock_guard<platform::critical_section> g(queue_lock_);
    queue_.push_back(std::move(q));
  }
  send_semaphore_.release();
}

bool CAlarmParamChannel::Stop() {
  // The receive thread runs the callbacks, so waiting here for it to finish would never end.
  if (tls_channel == this) {
    log_print(log_err, mod_important, "[%s ch:%d this:%p] stop alarm param from its own callback refused\n",
              label_.c_str(), 0, static_cast<void*>(this));
    return false;
  }
  log_print(log_info, mod_important, "[%s ch:%d this:%p] user call stop alarm param\n", label_.c_str(), 0,
            static_cast<void*>(this));
  if (running_) {
    // Cleared before the socket is killed. open() tests it under the socket lock, so either it
    // makes no new socket or kill_socket() finds the one it made.
    running_ = 0;
    open_ = 0;
    wake_.set();
    kill_socket();
    platform::wait_for(receive_finished_, platform::kInfinite);
    // Wakes the send thread now; otherwise it could sleep out its 5 s wait before it saw the stop.
    send_semaphore_.release(5);
    platform::wait_for(send_finished_, platform::kInfinite);
    free_queue();
  }
  return true;
}

void CAlarmParamChannel::kill_socket() {
  std::lock_guard<std::mutex> g(socket_lock_);
  if (socket_) socket_->KillSocket(__LINE__);
}

void CAlarmParamChannel::free_queue() {
  std::lock_guard<platform::critical_section> g(queue_lock_);
  queue_.clear();
}

// The caller must hold no lock, since the callback may call Send(), which takes the queue lock.
void CAlarmParamChannel::report_state(std::uint32_t state) {
  if (state_callback_ == nullptr) return;
  channel_scope scope(this);
  state_callback_(state, user_);
}

// Hands out a shared reference, so the socket outlives a send even if the receive thread replaces
// it meanwhile.
std::shared_ptr<QXSyncSocketWrapper> CAlarmParamChannel::send_socket() {
  std::lock_guard<std::mutex> g(socket_lock_);
  return open_socket_;
}

bool CAlarmParamChannel::chunked(std::size_t bytes) const {
  return bytes > kChunkThreshold && connection_->p2p_without_second_text();
}

bool CAlarmParamChannel::open() {
  const device_login_record record = connection_->record_copy();
  // Keeps the two low bits only: 6 becomes 2.
  encoding_ = static_cast<std::uint8_t>(record.login_encoding & 3u);
  std::shared_ptr<QXSyncSocketWrapper> s;
  {
    std::lock_guard<std::mutex> g(socket_lock_);
    if (!running_) return false;
    // A fresh conversation per open: the keys of an earlier secure login mean
    // nothing to the next one.
    socket_ = std::make_shared<QXSyncSocketWrapper>(connection_, "alarm_param");
    // Through this reference the connect and the exchange run without the socket lock, which
    // leaves Stop() free to kill the socket in the middle of them.
    s = socket_;
    if (!s->Socket(record.connect_address.c_str(), static_cast<std::uint16_t>(record.connect_port), label_.c_str(),
                   true))
      return false;
  }
  msghead head;
  head.coding = static_cast<std::uint8_t>(record.login_encoding & 3u);
  head.main = kMainOpenChannel;
  head.size = kOpenBodySize;
  head.seq = next_msg_seq();
  std::uint8_t body[kOpenBodySize] = {};
  // The body opens with its own size, 264, followed by the login value at offset 4; the rest stays
  // zero.
  store_le32(body, kOpenBodySize);
  store_le32(body + 4, record.login_value);
  msgbuf& answer = *message_;
  answer.head = msghead{};
  // Each step runs only if the one before it worked. The login is tested after the connect because
  // it may have ended during those 5 s.
  const bool sent = s->SetSendTimeout(3000) && s->SetRecvTimeout(5000) && s->SetRecvBufferSize(kRecvBufferSize) &&
                    s->Connect_(5000) && connection_->logged_in() && s->Transact(head, body, answer);
  const bool matches =
      sent && answer.head.main == head.main && answer.head.sub == head.sub && answer.head.seq == head.seq;
  // Only an answer with the command and sequence number of this request may set the last error.
  if (matches) set_last_error_for_ack(answer.head.ack);
  const bool ok = matches && answer.head.ack == 0;
  if (!ok)
    log_print(log_warn, mod_important, "[%s ch:%d this:%p] alarm param channel not opened, ack:%d\n", label_.c_str(),
              0, static_cast<void*>(this), matches ? static_cast<int>(answer.head.ack) : -1);
  msgbuf_release(answer);
  return ok;
}

// Each round waits for a login, opens a socket, receives until the channel is lost and reports the
// end. Between rounds it checks for a stop and for attempts left.
void CAlarmParamChannel::ReceiveLoop() {
  for (;;) {
    kill_socket();
    {
      std::lock_guard<platform::critical_section> g(queue_lock_);
      missed_heartbeats_ = 0;
      // Messages still queued from the last connection are dropped and not sent on the next one.
      queue_.clear();
    }
    platform::wait_for_many({&wake_, &connection_->login_event()}, false, platform::kInfinite);
    // The wait also returns on a stop, so the reason is looked up here.
    if (!connection_->login_event().is_set() || !running_) break;
    if (!open()) {
      if (!running_) break;
      platform::wait_for(wake_, kReopenPauseMs);
      std::uint32_t left = 0;
      {
        std::lock_guard<platform::critical_section> g(queue_lock_);
        left = attempts_left_;
      }
      if (!running_ || left < 1) break;
      continue;
    }
    std::shared_ptr<QXSyncSocketWrapper> s;
    {
      std::lock_guard<std::mutex> g(socket_lock_);
      s = socket_;
      // Published before open_ is set, so that a send thread which sees the channel open also
      // finds its socket.
      open_socket_ = socket_;
    }
    open_ = 1;
    log_print(log_info, mod_important, "[%s ch:%d this:%p] alarm param channel open\n", label_.c_str(), 0,
              static_cast<void*>(this));
    report_state(KAVRO_ALARM_STATE_CONNECTED);
    msgbuf& m = *message_;
    for (;;) {
      {
        std::lock_guard<platform::critical_section> g(queue_lock_);
        if (missed_heartbeats_ >= kMaxMissedHeartbeats) break;
      }
      if (!running_ || !connection_->login_event().is_set()) break;
      if (s->RecvMsg(m)) {
        {
          std::lock_guard<platform::critical_section> g(queue_lock_);
          missed_heartbeats_ = 0;
        }
        channel_scope scope(this);
        handle_alarm_param_message(m, text_, json_callback_, user_);
        continue;
      }
      // The 5 s receive time-out only says that the device had nothing to say.
      if (running_ && is_time_out(platform::last_socket_error())) continue;
      // A receive error uses up one attempt; a loss by missed heartbeats leaves the loop above
      // without using one.
      std::lock_guard<platform::critical_section> g(queue_lock_);
      if (attempts_left_ > 0) --attempts_left_;
      break;
    }
    msgbuf_release(m);
    open_ = 0;
    {
      std::lock_guard<std::mutex> g(socket_lock_);
      open_socket_.reset();
    }
    log_print(log_warn, mod_important, "[%s ch:%d this:%p] alarm param channel lost\n", label_.c_str(), 0,
              static_cast<void*>(this));
    report_state(KAVRO_ALARM_STATE_ENDED);
    std::uint32_t left = 0;
    {
      std::lock_guard<platform::critical_section> g(queue_lock_);
      left = attempts_left_;
    }
    if (!running_ || left < 1) break;
  }
  kill_socket();
  // Must stay the last step: Stop() waits for it and the object may be gone soon after.
  receive_finished_.set();
}

void CAlarmParamChannel::SendLoop() {
  auto next_heartbeat = deadline_after(std::chrono::milliseconds(kHeartbeatMs));
  for (;;) {
    platform::wait_for(send_semaphore_, kHeartbeatMs);
    // The clock decides and not the wait, because a steady flow of messages would keep ending the
    // wait early and no heartbeat would go out.
    if (std::chrono::steady_clock::now() >= next_heartbeat) {
      next_heartbeat = deadline_after(std::chrono::milliseconds(kHeartbeatMs));
      queued_message beat;
      beat.head.main = kMainHeartbeat;
      beat.head.seq = next_msg_seq();
      std::lock_guard<platform::critical_section> g(queue_lock_);
      queue_.push_back(std::move(beat));
      ++missed_heartbeats_;
    }
    std::unique_lock<platform::critical_section> g(queue_lock_);
    while (!queue_.empty()) {
      // Taken out before the lock is released, so a slow send does not hold up Send() or the
      // heartbeat count on the receive thread.
      queued_message q = std::move(queue_.front());
      queue_.pop_front();
      g.unlock();
      // A message taken while the channel is closed or stopping is dropped here and not put back.
      if (running_ && open_) {
        if (auto s = send_socket()) {
          q.head.coding = encoding_.load();
          const bool pieces = chunked(kMsgHeadSize + q.payload.size());
          if (!s->SendMsg(q.head, q.payload.empty() ? nullptr : q.payload.data(), false, pieces ? kChunkSize : 0,
                          pieces ? kChunkPauseMs : 0))
            log_print(log_warn, mod_important, "[%s ch:%d this:%p] alarm param send of main %d failed\n",
                      label_.c_str(), 0, static_cast<void*>(this), q.head.main);
        }
      }
      g.lock();
    }
    g.unlock();
    // Tested after the queue is drained, so a stop first empties it without sending.
    if (!running_) break;
  }
  send_finished_.set();
}

}  // namespace kavro
