// Remote playback: the handle, its two workers, the private-protocol road and
// the stream-client road.
#include "features/record_play.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>

#include "features/download.h"
#include "runtime/json.h"
#include "runtime/runtime.h"
#include "stream/remote_playback.h"

namespace kavro {

namespace {

// Passed to SetRecvBufferSize in OpenRecord, ahead of Connect_.
constexpr std::uint32_t kRecvBufferSize = 65536;
// Goes into the start text of the stream-client road only; the private road asks through
// RequestData and names no count.
constexpr std::uint32_t kRequestFrameCount = 200;

// The handle whose callbacks run on this thread right now (the worker's own
// thread for the whole worker, an io thread during a stream callback): a stop
// of that handle from here would wait for itself.
thread_local const CRecordPlayHandle* tls_callbacks_of = nullptr;
// The handle whose frame callback runs on this thread right now.
thread_local const CRecordPlayHandle* tls_frame_callback_of = nullptr;

// Marks this thread as the handle's callback thread for one scope. The earlier value is put back
// rather than null, because scopes nest: report() opens one inside Run's, and the worker must
// still count as the callback thread afterwards.
struct scoped_owner {
  const CRecordPlayHandle* saved;
  explicit scoped_owner(const CRecordPlayHandle* h) : saved(tls_callbacks_of) { tls_callbacks_of = h; }
  ~scoped_owner() { tls_callbacks_of = saved; }
};

// Writes exactly 8 bytes, the year little-endian in the first two: 2024-03-05 starts E8 07 03 05.
// The last byte is cleared because Run passes a buffer that was not zeroed first.
void store_date_time(std::uint8_t* p, const KavroDateTime& t) {
  store_le16(p, t.year);
  p[2] = t.month;
  p[3] = t.day;
  p[4] = t.hour;
  p[5] = t.minute;
  p[6] = t.second;
  p[7] = 0;
}

// The text form used in the stream client's start text, zero-padded: 2024-03-05 07:08:09 takes 19
// characters and the terminator.
std::string date_time_text(const KavroDateTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

// For these modes the open body loses its time of day and the control command carries the times
// instead, so both builders must use this one test.
bool is_reverse_mode(std::uint8_t mode) { return mode >= 20 && mode <= 26; }

// While true, stream_pass takes a first start as failed without calling the wrapper. The restart
// path does not look at it.
std::atomic<bool> g_fail_stream_starts{false};

}  // namespace

// ---------------------------------------------------------------------------
// Play modes and start texts
// ---------------------------------------------------------------------------

const char* play_mode_name(std::uint8_t mode) {
  // The tables are indexed by mode minus 2 and mode minus 21, so their lengths belong to the
  // bounds tested below: mode 9 gives kSkip[7], mode 26 gives kReverseSkip[5].
  static const char* const kSkip[] = {"I skip 1", "I skip 2", "I skip 3", "I skip 4",
                                      "I skip 5", "I skip 6", "I skip 7", "I skip 8"};
  static const char* const kReverseSkip[] = {"reverse I skip 1", "reverse I skip 2", "reverse I skip 3",
                                             "reverse I skip 4", "reverse I skip 5", "reverse I skip 6"};
  // The order of the tests matters, since each upper bound relies on the smaller modes having
  // returned already; otherwise the subtraction could give a negative index.
  if (mode == 0) return "normal";
  if (mode == 1) return "I continuous";
  if (mode <= 9) return kSkip[mode - 2];
  if (mode <= 19) return "empty";
  if (mode == 20) return "reverse I continuous";
  if (mode <= 26) return kReverseSkip[mode - 21];
  return "err msg";
}

// Signed speed for the start text. Modes 1 to 9 stand for themselves; the reverse modes count down
// from -1, so 20 gives -1, 21 gives -2 and 26 gives -7. The rest give 0.
std::int32_t play_mode_speed(std::uint8_t mode) {
  if (mode >= 1 && mode <= 9) return mode;
  if (is_reverse_mode(mode)) return 19 - static_cast<std::int32_t>(mode);
  return 0;
}

// Tells whether a control command has to follow the open. Both outputs are written even when the
// result is false, so a caller must go by the result: mode 0 and modes 10 to 19 send nothing.
bool play_mode_control(std::uint8_t mode, std::uint16_t& sub, bool& with_times) {
  sub = mode;
  with_times = is_reverse_mode(mode);
  return (mode >= 1 && mode <= 9) || with_times;
}

// Fills the body of the private road's open request, integers little-endian. `out` must hold
// kPlaybackOpenBodySize bytes. Offsets 29 to 63 and whatever follows the four extra record types
// at 68 to 83 stay zero from the memset.
void build_playback_open_body(std::uint8_t* out, std::uint32_t login_value, const KavroRecordPlayParam& r) {
  std::memset(out, 0, kPlaybackOpenBodySize);
  store_le32(out, login_value);
  store_le32(out + 4, r.channel);
  store_le32(out + 8, r.record_type);
  store_date_time(out + 12, r.begin);
  // Bytes 16 to 18 are the hour, minute and second of the begin time stored at 12. A reverse open
  // thus names the start of the day: 14:30:05 becomes 00:00:00. Run sends the exact begin and end
  // in the control command afterwards.
  if (is_reverse_mode(r.play_mode)) {
    out[16] = 0;
    out[17] = 0;
    out[18] = 0;
  }
  store_date_time(out + 20, r.end);
  out[28] = r.stream_type;
  store_le32(out + 64, r.carried);
  for (int i = 0; i < 4; ++i) store_le32(out + 68 + 4 * i, r.record_type_ex[i]);
}

namespace {

// The session_index put here should come back in the status texts: OnStreamStatus uses it to tell
// a close of the current stream from a late one of an earlier stream.
void put_session_keys(Json::Value& root, const playback_key& key, const std::string& address, std::uint32_t port,
                      const std::string& label, std::uint32_t session_index) {
  root["id"] = key.id;
  root["key"] = key.key;
  root["ip"] = address;
  root["media port"] = static_cast<Json::Int>(port);
  root["session_index"] = static_cast<Json::UInt>(session_index);
  root["login_type_qx_p2p"] = key.login_type == 24;
  root["log_dev"] = label;
}

}  // namespace

// The full text for the first start of a stream client. It includes what playback_restart_json
// leaves out: channel, stream and record types, times and speed.
std::string playback_start_json(const KavroRecordPlayParam& r, const playback_key& key, const std::string& address,
                                std::uint32_t port, const std::string& label, std::uint32_t session_index) {
  static const char* const kStreams[] = {"main stream", "sub stream", "mobile stream"};
  Json::Value root(Json::objectValue);
  root["id"] = key.id;
  root["key"] = key.key;
  root["ip"] = address;
  root["media port"] = static_cast<Json::Int>(port);
  root["version"] = key.enable_encryption != 0 ? "v0" : "v1";
  root["channel"] = static_cast<Json::UInt>(r.channel);
  // The bound also guards the table index; a stream type above 2 is sent as the sub stream.
  root["stream type"] = r.stream_type <= 2 ? kStreams[r.stream_type] : "sub stream";
  root["record type"] = static_cast<Json::UInt>(r.record_type);
  root["begin time"] = date_time_text(r.begin);
  root["end time"] = date_time_text(r.end);
  root["original begin time"] = date_time_text(r.original_begin);
  root["original end time"] = date_time_text(r.original_end);
  root["speed control"] = play_mode_speed(r.play_mode);
  root["request frame count"] = static_cast<Json::Int>(kRequestFrameCount);
  root["session_index"] = static_cast<Json::UInt>(session_index);
  root["login_type_qx_p2p"] = key.login_type == 24;
  root["log_dev"] = label;
  Json::Value ex(Json::arrayValue);
  for (std::uint32_t v : r.record_type_ex) ex.append(static_cast<Json::UInt>(v));
  root["record_type_ex"] = ex;
  root["dst_flag"] = static_cast<Json::Int>(r.dst_flag);
  // The caller gives this as JSON text. It is embedded as a parsed value, not as a string; when it
  // is null or does not parse, the key is left out and the start goes on.
  if (r.record_type_arr != nullptr) {
    Json::Value arr;
    const char* t = r.record_type_arr;
    if (parse_json(t, arr)) root["record_type_arr"] = arr;
  }
  return qx::write_json(root);
}

// Holds only the session's own keys, with a freshly fetched id and key and a raised index. A
// change to the time span or speed in record_ therefore does not travel with a restart.
std::string playback_restart_json(const playback_key& key, const std::string& address, std::uint32_t port,
                                  const std::string& label, std::uint32_t session_index) {
  Json::Value root(Json::objectValue);
  put_session_keys(root, key, address, port, label, session_index);
  return qx::write_json(root);
}

// ---------------------------------------------------------------------------
// Handle
// ---------------------------------------------------------------------------

CRecordPlayHandle::CRecordPlayHandle(device_connection* connection, const std::string& label)
    : connection_(connection),
      label_(label),
      socket_(std::make_unique<QXSyncSocketWrapper>(connection, "playback")),
      answer_(std::make_unique<msgbuf>()),
      frames_(std::make_unique<frame_assembler>()),
      pack_(kMaxPackBytes + 16) {
  // The connection is fixed for the handle's life, while the channel is set by Start from its
  // parameter.
  key_fetch_.connection = connection;
}

// Does not wait for the worker, so a started handle has to go through Stop first. The stream
// client goes before the rest because its callbacks carry this handle as their user pointer.
CRecordPlayHandle::~CRecordPlayHandle() {
  {
    std::lock_guard<std::mutex> g(wrapper_mutex_);
    client_.reset();
    wrapper_.reset();
  }
  {
    std::lock_guard<platform::critical_section> g(socket_lock_);
    if (socket_) socket_->KillSocket(__LINE__);
    socket_.reset();
  }
  free_queue();
  msgbuf_release(*answer_);
  frame_assembler_release(*frames_);
}

// Puts the whole state back to its beginning before the worker is queued, as the worker may run at
// once. Returns 1 when it was queued, else 0.
int CRecordPlayHandle::Start(const KavroRecordPlayParam& param) {
  record_ = param;
  channel_ = param.channel;
  key_fetch_.channel = param.channel;
  log_print(log_info, mod_important, "[%s ch:%d this:%p] user call start remote play\n", label_.c_str(),
            static_cast<int>(channel_), static_cast<void*>(this));
  running_ = 1;
  {
    std::lock_guard<platform::critical_section> g(queue_lock_);
    // Keeps PushCommand refusing until Run has opened a private-road stream.
    stream_open_ = 0;
  }
  {
    std::lock_guard<platform::critical_section> g(frame_lock_);
    // Makes ReceiveFrames send the first data request by itself, without a call from the host.
    request_outstanding_ = 1;
    end_of_data_ = 0;
  }
  std::memset(last_head_, 0, sizeof last_head_);
  // Zero means nothing to resume from, so OpenRecord keeps the caller's begin time.
  last_key_time_ = 0;
  // Has to come before queueing; a reset afterwards could wipe out the signal of a worker that had
  // already ended.
  worker_finished_->reset();
  // The work item holds its own reference, so the event outlives the handle if the handle is
  // destroyed as soon as the event is set.
  auto finished = worker_finished_;
  if (!platform::queue_work_item([this, finished] { Run(); })) {
    log_print(log_err, mod_important, "[%s ch:%d this:%p] playback worker not queued\n", label_.c_str(),
              static_cast<int>(channel_), static_cast<void*>(this));
    running_ = 0;
    // No worker will set it now, and a later Stop would otherwise wait without end.
    finished->set();
    return 0;
  }
  return 1;
}

// Ends the worker and returns once it is done; false means nothing was stopped. The marks are set
// first and the wake-ups follow, so that a thread woken by them finds the stop already in force.
bool CRecordPlayHandle::Stop() {
  if (tls_callbacks_of == this) {
    log_print(log_err, mod_important, "[%s ch:%d this:%p] stop remote play from its own callback refused\n",
              label_.c_str(), static_cast<int>(channel_), static_cast<void*>(this));
    return false;
  }
  log_print(log_info, mod_important, "[%s ch:%d this:%p] user call stop remote play\n", label_.c_str(),
            static_cast<int>(channel_), static_cast<void*>(this));
  frames_flowing_ = 0;
  running_ = 0;
  stop_event_.set();
  // The worker can be blocked in different places: the event ends its waits, this ends a key
  // fetch, and killing the socket ends a receive or send.
  key_fetch_.stop();
  kill_socket();
  // The sender sleeps on the semaphore without a time limit and needs a permit to wake up and look
  // at stopping().
  queue_semaphore_.release(5);
  platform::wait_for(*worker_finished_, platform::kInfinite);
  free_queue();
  return true;
}

// The lock keeps the kill from meeting OpenRecord while it replaces socket_. The object itself
// stays in place, because the receive loop and the sender may still be using it.
void CRecordPlayHandle::kill_socket() {
  std::lock_guard<platform::critical_section> g(socket_lock_);
  if (socket_) socket_->KillSocket(__LINE__);
}

void CRecordPlayHandle::free_queue() {
  std::lock_guard<platform::critical_section> g(queue_lock_);
  queue_.clear();
}

void CRecordPlayHandle::report(std::uint32_t code) {
  // Read before the event goes out, so the delivery sees the state as it was when the event arose.
  const bool stop = stopping();
  if (gEnableRecordPlayStatus)
    log_write("%s ch:%d recordplay=%p %s\n", label_.c_str(), static_cast<int>(channel_), static_cast<void*>(this),
              event_name(code, event_sender::playback));
  scoped_owner owner(this);
  deliver_playback_event({record_.window, record_.window_message, record_.user}, record_.message_callback,
                         connection_, stop, code);
}

// Queues one message for SendLoop, laid out as head, extension, body. Returns 0 when no stream is
// open. When body is null head.size must be 0, since SendLoop decides by head.size whether a body
// follows.
int CRecordPlayHandle::PushCommand(const msghead& head, const std::uint8_t* extension, const std::uint8_t* body) {
  const std::size_t ext = ext_length(head.coding);
  std::vector<std::uint8_t> buf(kMsgHeadSize + ext + (body != nullptr ? head.size : 0));
  write_msghead(head, buf.data());
  // Without an extension its bytes stay zero from the vector's construction, which keeps the body
  // at the offset where SendLoop looks for it.
  if (ext != 0 && extension != nullptr) std::memcpy(buf.data() + kMsgHeadSize, extension, ext);
  if (body != nullptr && head.size != 0) std::memcpy(buf.data() + kMsgHeadSize + ext, body, head.size);
  {
    std::lock_guard<platform::critical_section> g(queue_lock_);
    // Tested under the same lock with which Run closes the stream, so no message can slip in after
    // the close.
    if (stream_open_ == 0) return 0;
    queue_.push_back(std::move(buf));
  }
  queue_semaphore_.release(1);
  return 1;
}

// Sends a command without extension or body. The result of PushCommand is dropped: with no stream
// open the command is simply lost. Callers may hold frame_lock_, so the lock order is frame_lock_
// first, then queue_lock_.
void CRecordPlayHandle::queue_simple(std::uint16_t main, std::uint16_t sub) {
  msghead head;
  head.coding = static_cast<std::uint8_t>(connection_->record_copy().login_encoding & 3u);
  head.main = main;
  head.sub = sub;
  head.seq = next_msg_seq();
  PushCommand(head, nullptr, nullptr);
}

// Under the frame lock.
bool CRecordPlayHandle::send_pending_request() {
  // Past the end of data there is nothing to ask for. A new frame or a reposition clears the mark
  // and lets requests through again.
  if (end_of_data_ != 0) return false;
  // Stays set until the host accepts a frame or the data ends; meanwhile a receive timeout repeats
  // the request.
  request_outstanding_ = 1;
  queue_simple(kMainPlaybackData, kSubPlaybackRequest);
  return true;
}

// The host's call for more data. On the private road it queues a request or leaves it for the
// worker; on the stream-client road it passes the call to the client. It does not wait for a
// running frame callback.
void CRecordPlayHandle::RequestData() {
  if (connection_->record_copy().protocol == "media") {
    // The host's own frame callback asks: the request would only repeat what
    // the callback's answer already tells, so nothing is sent.
    if (tls_frame_callback_of == this) return;
    // Frame callbacks run under this lock, so a blocking lock would hold the caller up for as long
    // as the host's callback takes.
    if (frame_lock_.try_lock()) {
      request_waiting_ = false;
      send_pending_request();
      frame_lock_.unlock();
      return;
    }
    // A frame callback runs on the worker: the request waits for its end
    // rather than being lost. Tried once more in case it has just ended.
    request_waiting_ = true;
    if (frame_lock_.try_lock()) {
      // deliver_frame takes the flag with the same exchange, so just one of the two threads sends
      // the request.
      if (request_waiting_.exchange(false)) send_pending_request();
      frame_lock_.unlock();
    }
    return;
  }
  // Set by the status "network frame arrieved" and cleared on a close or a new pass; outside that
  // span the call does nothing.
  if (frames_flowing_.load() != 1) return;
  std::shared_ptr<qx::stream_client> client;
  {
    std::lock_guard<std::mutex> g(wrapper_mutex_);
    // The copied pointer keeps the client alive after the lock is released, even if the worker
    // resets client_ meanwhile, and the request itself runs without the lock.
    client = client_;
  }
  if (client) client->request_more_async();
}

// The caller must have checked that frame_callback is set. A result of 0 means the host took the
// frame and can take more. The mark lets RequestData recognise a call made from inside this
// callback.
int CRecordPlayHandle::call_frame(const std::uint8_t* frame, std::uint32_t length) {
  const CRecordPlayHandle* saved = tls_frame_callback_of;
  tls_frame_callback_of = this;
  const int r = record_.frame_callback(frame, length, record_.user);
  tls_frame_callback_of = saved;
  return r;
}

// ---------------------------------------------------------------------------
// Workers
// ---------------------------------------------------------------------------

void CRecordPlayHandle::Run() {
  // The whole worker counts as a callback thread, so a Stop from anything it calls is refused
  // instead of waiting for this very worker.
  scoped_owner owner(this);
  // A local reference: once the event is set, Stop may return and the handle may be gone.
  auto finished = worker_finished_;
  for (;;) {
    if (!connection_->login_event().is_set()) report(KavroMsgRecordPlayWaitLogin);
    // The stop event stands first, so kWaitObject0 means stop, and it wins when both events are
    // set.
    const std::uint32_t r =
        platform::wait_for_many({&stop_event_, &connection_->login_event()}, false, platform::kInfinite);
    if (r == platform::kWaitObject0 || stopping()) break;
    log_print(log_info, mod_important, "[%s ch:%d this:%p] start remote play by auto_reconnect\n", label_.c_str(),
              static_cast<int>(channel_), static_cast<void*>(this));
    if (connection_->record_copy().protocol == "media") {
      report(KavroMsgRecordPlayOpenStream);
      if (!OpenRecord()) {
        report(KavroMsgRecordPlayOpenStreamFail);
        // Spaces out repeated opens, yet ends early on a stop.
        if (running_ != 0) platform::wait_for(stop_event_, 1000);
        // OpenRecord clears running_ itself on a final refusal, so this also ends the worker
        // without another try.
        if (running_ == 0) break;
        continue;
      }
      log_print(log_info, mod_important, "[%s ch:%d this:%p] open stream success\n", label_.c_str(),
                static_cast<int>(channel_), static_cast<void*>(this));
      report(KavroMsgRecordPlayOpenStreamSuccess);
      // Reset before the sender is queued, for the same reason as worker_finished_ in Start.
      sender_finished_.reset();
      {
        std::lock_guard<platform::critical_section> g(queue_lock_);
        // Must come before the sender is queued, because SendLoop ends as soon as it finds this at
        // 0.
        stream_open_ = 1;
      }
      if (!platform::queue_work_item([this] { SendLoop(); })) {
        log_print(log_err, mod_important, "[%s ch:%d this:%p] playback sender not queued\n", label_.c_str(),
                  static_cast<int>(channel_), static_cast<void*>(this));
        {
          std::lock_guard<platform::critical_section> g(queue_lock_);
          stream_open_ = 0;
        }
        // Stands in for the sender that never ran, so the wait below returns; killing the socket
        // makes ReceiveFrames end soon.
        sender_finished_.set();
        kill_socket();
      }
      std::uint16_t sub = 0;
      bool with_times = false;
      // Queued ahead of ReceiveFrames, whose first data request goes into the same queue, so the
      // device gets the play mode before it is asked for data.
      if (play_mode_control(record_.play_mode, sub, with_times)) {
        msghead head;
        head.coding = static_cast<std::uint8_t>(connection_->record_copy().login_encoding & 3u);
        head.main = kMainPlaybackControl;
        head.sub = sub;
        head.seq = next_msg_seq();
        std::uint8_t body[16];
        KavroDateTime begin, end;
        {
          std::lock_guard<platform::critical_section> g(queue_lock_);
          // OpenRecord may have moved begin to a resume position under this lock; the command then
          // carries the moved time.
          begin = record_.begin;
          end = record_.end;
        }
        if (with_times) {
          head.size = 16;
          store_date_time(body, begin);
          store_date_time(body + 8, end);
          const int pushed = PushCommand(head, nullptr, body);
          debug_print("===plome control remote playback channel:%d, msg:%s, begin:%04d-%02d-%02d %02d:%02d:%02d, "
                      "end:%04d-%02d-%02d %02d:%02d:%02d, result:%d\n",
                      static_cast<int>(channel_), play_mode_name(record_.play_mode), begin.year, begin.month,
                      begin.day, begin.hour, begin.minute, begin.second, end.year, end.month, end.day, end.hour,
                      end.minute, end.second, pushed);
        } else {
          const int pushed = PushCommand(head, nullptr, nullptr);
          debug_print("===plome control remote playback channel:%d, msg:%s, ret:%d\n", static_cast<int>(channel_),
                      play_mode_name(record_.play_mode), pushed);
        }
      }
      // Stays here for the life of the stream and returns on a loss, a stop or a logout.
      ReceiveFrames();
      report(KavroMsgRecordPlayClosed);
      {
        std::lock_guard<platform::critical_section> g(queue_lock_);
        stream_open_ = 0;
      }
      {
        std::lock_guard<platform::critical_section> g(frame_lock_);
        // Lets the next open ask for data by itself, as after Start.
        request_outstanding_ = 1;
      }
      queue_semaphore_.release(100);
      // The sender uses socket_ without a lock, so it has to be finished before OpenRecord
      // replaces the socket. The permits released above wake it, and it leaves on finding
      // stream_open_ at 0.
      platform::wait_for(sender_finished_, platform::kInfinite);
      free_queue();
      // Takes back the permits nobody used, so the next sender does not wake for messages that are
      // no longer there.
      while (platform::wait_for(queue_semaphore_, 0) == platform::kWaitObject0) {
      }
    } else {
      stream_pass();
    }
    if (running_ == 0) break;
  }
  {
    std::unique_ptr<qx::qx_remote_playback_client_wrapper> w;
    {
      std::lock_guard<std::mutex> g(wrapper_mutex_);
      client_.reset();
      // Moved out under the lock but stopped outside it, since RequestData needs the same lock and
      // would be held up for as long as the stop takes.
      w = std::move(wrapper_);
    }
    if (w) w->stop("kavro_stop_playback");
  }
  // Must stay the last step that concerns the handle. What runs after it is the destructor of
  // `owner`, which touches only the thread's mark and its own saved value.
  finished->set();
}

// The private road's sender. It takes one message per permit; the extra permits from Stop and Run
// find an empty queue and serve only to make it check whether to end.
void CRecordPlayHandle::SendLoop() {
  for (;;) {
    platform::wait_for(queue_semaphore_, platform::kInfinite);
    std::vector<std::uint8_t> buf;
    {
      std::lock_guard<platform::critical_section> g(queue_lock_);
      if (stream_open_ == 0) break;
      if (!queue_.empty()) {
        buf = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (!buf.empty()) {
      // Dereferenced without a test because PushCommand makes every buffer at least a head long.
      const msghead head = *read_msghead({buf.data(), buf.size()});
      if (gEnableRecordPlayStatus)
        log_write("%s ch:%d, recordplay=%p SendMsg type=%u, subtype=%u\n", label_.c_str(),
                  static_cast<int>(channel_), static_cast<void*>(this), head.main, head.sub);
      const std::size_t at = kMsgHeadSize + ext_length(head.coding);
      if (!socket_->SendMsg(head, head.size > 0 ? buf.data() + at : nullptr)) {
        // Wakes ReceiveFrames, so a failed send ends the stream for both threads. Messages still
        // queued are cleared by Run.
        kill_socket();
        break;
      }
    }
    if (stopping()) break;
  }
  // Allows Run to go on and replace the socket, so nothing may use socket_ after it.
  sender_finished_.set();
}

// ---------------------------------------------------------------------------
// Private road: open
// ---------------------------------------------------------------------------

int CRecordPlayHandle::OpenRecord() {
  // Each open reports the arrival of its first frame anew.
  first_frame_reported_ = 0;
  // One copy serves the whole attempt, so address, login value and encoding belong together even
  // if the login changes meanwhile.
  const device_login_record login = connection_->record_copy();
  {
    std::lock_guard<platform::critical_section> g(socket_lock_);
    // Tested under the socket lock. Stop sets its marks before it takes this lock, so either the
    // stop is seen here or its kill reaches the new socket.
    if (!connection_->login_event().is_set() || stopping()) return 0;
    // A fresh connection per open: an earlier one may have finished its
    // secure login, and its keys mean nothing to the next conversation.
    socket_ = std::make_unique<QXSyncSocketWrapper>(connection_, "playback");
    if (!socket_->Socket(login.connect_address.c_str(), static_cast<std::uint16_t>(login.connect_port),
                         label_.c_str(), true))
      return 0;
  }
  std::uint8_t body[kPlaybackOpenBodySize];
  {
    std::lock_guard<platform::critical_section> g(queue_lock_);
    if (last_key_time_ != 0) {
      // Resume at the whole second of the last key frame the host received.
      record_.begin = EpochSecondsToDateTime(static_cast<std::int64_t>(last_key_time_ / 1000000));
      // The position now lives in record_.begin, so a retry after a failed open still starts
      // there.
      last_key_time_ = 0;
    }
    build_playback_open_body(body, login.login_value, record_);
  }
  msghead head;
  head.coding = static_cast<std::uint8_t>(login.login_encoding & 3u);
  head.main = kMainPlaybackOpen;
  head.size = kPlaybackOpenBodySize;
  head.seq = next_msg_seq();
  if (gEnableRecordPlayStatus) log_write("open record %u:%u:%u\n", body[16], body[17], body[18]);
  char dbg[48];
  std::snprintf(dbg, sizeof dbg, "[stream] playback_ch_%d", static_cast<int>(channel_));
  msgbuf& answer = *answer_;
  answer.head = msghead{};
  bool exchanged = false;
  // The chain stops at the first step that fails and leaves `exchanged` false, which then counts
  // as an open without an answer.
  if (running_ != 0 && socket_->SetSendTimeout(5000) && socket_->SetRecvTimeout(15000) &&
      socket_->SetRecvBufferSize(kRecvBufferSize) && socket_->Connect_(5000) && connection_->logged_in())
    exchanged = socket_->Transact(head, body, answer, login.send_p2p_dbg_msg != 0, dbg) != 0;
  // Only an answer with the request's own command, subcommand and sequence number counts.
  const bool matches =
      exchanged && answer.head.main == head.main && answer.head.sub == head.sub && answer.head.seq == head.seq;
  // An unmatched answer gives 0 here as well, so `matches` has to be tested along with it: ack 0
  // means success only for a matching answer.
  const std::uint16_t ack = matches ? answer.head.ack : 0;
  msgbuf_release(answer);
  if (matches) {
    set_last_error_for_ack(ack);
    if (ack == 0) {
      debug_print("===plome start remote playback channel:%d, begin:%04d-%02d-%02d %02d:%02d:%02d, "
                  "end:%04d-%02d-%02d %02d:%02d:%02d\n",
                  static_cast<int>(channel_), load_le16(body + 12), body[14], body[15], body[16], body[17], body[18],
                  load_le16(body + 20), body[22], body[23], body[24], body[25], body[26]);
      return 1;
    }
  }
  std::uint32_t code = 0;
  // The acks that set `code` are final. 69 is only reported and the open is tried again, as it is
  // for acks not listed and for no answer at all.
  switch (ack) {
    case 322: code = KavroMsgRecordPlayDevicePlayback; break;
    case 325: code = KavroMsgRecordPlayHDDFormat; break;
    case 68: code = KavroMsgNoBandWidth; break;
    case 407:
    case 50: code = KavroMsgNoPlaybackAuth; break;
    case 360: code = KavroMsgIsModifyHdd; break;
    case 409: code = KavroMsgPreviewActivateFaile; break;
    case 69: report(KavroMsgOverMaxPlaybackNum); break;
    default: break;
  }
  if (code != 0) {
    report(code);
    // Run still reports the failed open, then leaves its loop instead of trying again.
    running_ = 0;
  } else if (matches && ack != 69) {
    log_print(log_warn, mod_important, "[%s ch:%d this:%p] remote play refused with ack %u, asking again\n",
              label_.c_str(), static_cast<int>(channel_), static_cast<void*>(this), ack);
  }
  kill_socket();
  return 0;
}

// ---------------------------------------------------------------------------
// Private road: receive
// ---------------------------------------------------------------------------

void CRecordPlayHandle::ReceiveOn(std::unique_ptr<QXSyncSocketWrapper> socket) {
  // There is no Run on this thread to set the mark, so it is set here.
  scoped_owner owner(this);
  {
    std::lock_guard<platform::critical_section> g(socket_lock_);
    socket_ = std::move(socket);
  }
  {
    std::lock_guard<platform::critical_section> g(frame_lock_);
    request_outstanding_ = 1;
    end_of_data_ = 0;
  }
  first_frame_reported_ = 0;
  ReceiveFrames();
}

// The device has moved to another position. What was remembered of the old one is dropped, so that
// a loss right after it does not resume there, and requests are allowed again.
void CRecordPlayHandle::reposition_reset() {
  if (gEnableRecordPlayStatus) log_write("%s recordplay=%p Repos OK\n", label_.c_str(), static_cast<void*>(this));
  repos_mark_ = 1;
  // Lets one more frame be logged in detail, the first that is not of type A, with is_repos:1.
  detail_budget_ = 1;
  std::memset(last_head_, 0, sizeof last_head_);
  std::lock_guard<platform::critical_section> g(frame_lock_);
  last_key_time_ = 0;
  request_outstanding_ = 1;
  end_of_data_ = 0;
}

// Tells the host that no more data follows, by a callback with a null frame. If this open has
// delivered no frame yet, a bare head marker is sent too: ahead of the null frame, or with
// probe_first after it and only if the host returned 0.
void CRecordPlayHandle::handle_end_of_data(bool probe_first) {
  {
    std::lock_guard<platform::critical_section> g(frame_lock_);
    if (record_.frame_callback != nullptr) {
      std::uint8_t marker[kFrameHeadSize] = {};
      store_le32(marker + 8, 1);
      const bool want_marker = first_frame_reported_ == 0;
      if (!probe_first && want_marker) call_frame(marker, 0);
      const int r = call_frame(nullptr, 0);
      if (r == 0) {
        if (probe_first && want_marker) call_frame(marker, 0);
        // A request still unanswered is closed with a continue command, as after an accepted
        // frame.
        if (request_outstanding_ != 0) queue_simple(kMainPlaybackData, kSubPlaybackContinue);
        request_outstanding_ = 0;
      }
    }
    // From here send_pending_request refuses. With nothing outstanding, receive timeouts send
    // heartbeats instead of repeating the request.
    end_of_data_ = 1;
    request_outstanding_ = 0;
  }
  // A request parked during the callbacks is dropped, as there is no data left to answer it.
  request_waiting_ = false;
}

// Hands one whole frame to the host and answers the device. Without a callback, or below head
// size, it returns before anything is reported or remembered.
void CRecordPlayHandle::deliver_frame(std::uint8_t* frame, std::uint32_t length) {
  if (record_.frame_callback == nullptr || length < kFrameHeadSize) return;
  if (first_frame_reported_ == 0) {
    first_frame_reported_ = 1;
    report(KavroMsgRecordPlayNetworkFrameArrive);
    // Sends a head-only marker before the first real frame, once for each flag. With both flags
    // set, marker0 goes out now and marker1 waits for the first frame of the next open.
    if (record_.start_marker0 != 0 || record_.start_marker1 != 0) {
      std::uint8_t marker[kFrameHeadSize] = {};
      std::memcpy(marker, frame, 7);
      // Keeps only the top and the lowest bit of this byte: 0xFF becomes 0x81.
      marker[7] = static_cast<std::uint8_t>(frame[7] & 0x81u);
      store_le32(marker + 8, record_.start_marker0 != 0 ? 0 : 1);
      if (record_.start_marker0 != 0) record_.start_marker0 = 0;
      else record_.start_marker1 = 0;
      call_frame(marker, 0);
    }
    log_print(log_info, mod_important, "[%s ch:%d this:%p] network frame arrieved\n", label_.c_str(),
              static_cast<int>(channel_), static_cast<void*>(this));
  }
  const std::uint8_t type = frame_type_at(frame);
  const std::uint64_t time = load_le64(frame + 16);
  std::memcpy(last_head_, frame, kFrameHeadSize);
  // Only key frames move the resume position, so a reopened stream begins at a point where
  // decoding can start.
  if (is_key_frame_type(type)) last_key_time_ = time;
  if (detail_budget_ > 0 && type != kFrameTypeA) {
    const std::string t = qx::format_utc_time(time);
    debug_print("===plome receive remote playback channel:%d, %s, is_repos:%d, type:%c, no:%d, time:%lld\n",
                static_cast<int>(channel_), t.c_str(), static_cast<int>(repos_mark_), type,
                static_cast<int>(frame_no_at(frame)), static_cast<long long>(time));
    repos_mark_ = 0;
    --detail_budget_;
  }
  {
    std::lock_guard<platform::critical_section> g(frame_lock_);
    end_of_data_ = 0;
    // Called with the frame lock held, which is what makes RequestData on another thread park its
    // request.
    const int r = call_frame(frame, length);
    // One continue goes out for each request. The first accepted frame sends it and clears the
    // mark, and later frames send nothing until the next request. If the host refuses a frame, the
    // mark stays for the next accepted one.
    if (r == 0 && request_outstanding_ != 0) {
      queue_simple(kMainPlaybackData, kSubPlaybackContinue);
      request_outstanding_ = 0;
    }
  }
  // A request that met the callback from another thread goes out now.
  if (request_waiting_.exchange(false)) {
    std::lock_guard<platform::critical_section> g(frame_lock_);
    send_pending_request();
  }
}

// Receives until the stream is lost, stopped or logged out, for both the secure and the plain
// form. Each turn yields a kind and perhaps a whole frame, and the switch below handles both forms
// alike.
void CRecordPlayHandle::ReceiveFrames() {
  std::uint32_t retries = 0;
  bool outstanding;
  {
    std::lock_guard<platform::critical_section> g(frame_lock_);
    // Copied out so that the lock is free again when RequestData tries to take it.
    outstanding = request_outstanding_ != 0;
  }
  if (outstanding) {
    RequestData();
    retries = 1;
  }
  detail_budget_ = 1;
  repos_mark_ = 0;
  // The assembler starts each stream empty and waits for a key frame.
  frames_->wait_for_key = 1;
  frames_->frame_offset = 0;
  // The device may have asked this connection's secure login for mode 4
  // although the login said 2: the socket knows the mode it speaks.
  const bool secure = connection_->get_secure_mode() == 4 || socket_->secure_mode() == 4;
  bool first_secure = true;
  for (;;) {
    bool ok = false;
    int kind = -1;
    std::uint8_t* frame = nullptr;
    std::uint32_t length = 0;
    if (secure) {
      msghead inner{};
      // Marks the inner head as not yet written, which separates a failed receive from an envelope
      // that was read but held no usable frame.
      inner.main = 0xFFFF;
      std::uint32_t sealed = 0;
      const int got = socket_->RecvSecureFrame(*frames_, &inner, &sealed);
      // The inner head is written once the whole envelope was read: a frame
      // that is too short or announces more bytes than the envelope holds is
      // dropped, and the stream goes on behind it.
      ok = got != 0 || inner.main != 0xFFFF;
      if (ok) {
        kind = inner.main;
        if (first_secure && got != 0 && kind == 0) {
          first_secure = false;
          debug_print("[%s ch:%d this:%p] [normal]playback_ch_%d, recv encrypt_frame:%d\n", label_.c_str(),
                      static_cast<int>(channel_), static_cast<void*>(this), static_cast<int>(channel_),
                      sealed != 0 ? 1 : 0);
        }
        if (kind == 0) {
          frame = frames_->buffer + frames_->frame_offset;
          length = frames_->frame_length;
          // Length first, then the magic, then the announced size, as the later tests read from
          // the head. The sum is made in 64 bits because a data length near 0xFFFFFFFF would wrap
          // in 32.
          if (got == 0 || length < kFrameHeadSize || std::memcmp(frame, kFrameMagic, 4) != 0 ||
              std::uint64_t{frame_data_length_at(frame)} + kFrameHeadSize > length) {
            log_print(log_warn, mod_important, "[%s ch:%d this:%p] playback frame dropped: not whole\n",
                      label_.c_str(), static_cast<int>(channel_), static_cast<void*>(this));
            // The kind stays 0, so the turn counts as received and the loop goes on with the next
            // envelope.
            frame = nullptr;
          } else {
            // Bytes behind the announced data are not passed to the host.
            length = static_cast<std::uint32_t>(frame_data_length_at(frame) + kFrameHeadSize);
          }
        }
      }
    } else {
      std::size_t n = 0;
      ok = socket_->RecvPack(pack_.data(), pack_.size(), &n) != 0;
      if (ok) {
        // A pack that does not parse leaves kind at -1; the switch ignores it and the stream
        // continues.
        if (auto view = parse_pack({pack_.data(), n})) {
          kind = view->head.PackType;
          // The result 1 means the pack completed a frame. Packs of other kinds pass through here
          // too, but only their kind is used.
          if (frame_assembler_add_pack(*frames_, *view) == 1 && kind == 0) {
            std::uint8_t* f = frames_->buffer + frames_->frame_offset;
            if (frames_->frame_length >= kFrameHeadSize && std::memcmp(f, kFrameMagic, 4) == 0) {
              frame = f;
              length = frames_->frame_length;
            }
          }
        }
      }
    }
    if (!ok) {
      const int error = platform::last_socket_error();
      // These two codes mean the receive timed out on a live connection; any other error ends the
      // stream.
      if (error != EAGAIN && error != EWOULDBLOCK) break;
      // Two unanswered requests are the limit. When the opening request set the count to 1, the
      // first timeout asks again and makes it 2, and the second timeout ends the stream.
      if (retries >= 2) break;
      bool pending;
      {
        std::lock_guard<platform::critical_section> g(frame_lock_);
        pending = request_outstanding_ != 0;
      }
      if (pending) {
        RequestData();
        ++retries;
      } else {
        // Does not raise the count, so a stream that is quiet because the host has asked for
        // nothing stays open.
        queue_simple(kMainPlaybackHeartbeat, 0);
      }
    } else {
      // Anything received counts as a sign of life, even a dropped frame or an unknown kind.
      retries = 0;
      switch (kind) {
        case 0:
          if (frame != nullptr) deliver_frame(frame, length);
          break;
        case 1:
        case 7:
          reposition_reset();
          break;
        case 2:
          // Reported before handle_end_of_data takes the frame lock, so the event callback runs
          // without it.
          report(KavroMsgRecordPlayNoData);
          handle_end_of_data(false);
          break;
        case 4: {
          const std::string t = qx::format_utc_time(load_le64(last_head_ + 16));
          debug_print("===plome file_end remote playback channel:%d, type:%c, time:%s\n", static_cast<int>(channel_),
                      last_head_[4] != 0 ? last_head_[4] : '0', t.c_str());
          report(KavroMsgRecordPlayIFrameEnd);
          // The plain form asks the host with the null frame first; the secure form sends the
          // marker first.
          handle_end_of_data(!secure);
          break;
        }
        case 68:
          report(KavroMsgNoBandWidth);
          break;
        default:
          break;
      }
    }
    if (stopping() || !connection_->login_event().is_set()) break;
  }
  // Also frees a sender that is blocked in a send, which Run waits for next.
  kill_socket();
  frame_assembler_release(*frames_);
}

// ---------------------------------------------------------------------------
// Stream-client road
// ---------------------------------------------------------------------------

void CRecordPlayHandle::stream_pass() {
  // One pass of the stream-client road: fetch a key, start or restart the client, then watch until
  // the stream closes. Run calls it again after a loss. Until the first frame is reported,
  // RequestData does nothing.
  frames_flowing_ = 0;
  playback_key key;
  key.enable_encryption = 1;
  key.login_type = 0;
  if (fetch_private_key(key_fetch_, key.id, key.key, key.enable_encryption, key.login_type) != 1) {
    report(KavroMsgRecordPlayClosed);
    // A device that refuses the key at once would otherwise be asked again
    // without end.
    if (running_ != 0) platform::wait_for(stop_event_, 1000);
    return;
  }
  log_print(log_info, mod_important, "[%s ch:%d this:%p] get private_key success\n", label_.c_str(),
            static_cast<int>(channel_), static_cast<void*>(this));
  std::uint32_t index;
  {
    std::lock_guard<std::mutex> g(stream_mutex_);
    // Raised before the start, so a close reported late by the previous stream carries a smaller
    // index and is ignored.
    index = ++session_index_;
    // Set before the start as well, because a close may already be reported while the start is
    // running.
    stream_running_ = 1;
  }
  const device_login_record login = connection_->record_copy();
  bool started = false;
  // Once a first start has succeeded the wrapper is kept and only reset. Only the worker changes
  // wrapper_ while it runs, so it may read it here without the lock.
  if (wrapper_) {
    const std::string text = playback_restart_json(key, login.connect_address, login.connect_port, label_, index);
    {
      std::lock_guard<std::mutex> g(wrapper_mutex_);
      // Cleared first so that RequestData does not reach the old client during the reset.
      client_.reset();
    }
    started = wrapper_->start_reset(text.c_str()) == 0;
    std::lock_guard<std::mutex> g(wrapper_mutex_);
    client_ = wrapper_->client;
  } else {
    const std::string text =
        playback_start_json(record_, key, login.connect_address, login.connect_port, label_, index);
    qx::stream_start_args args;
    args.json = text.c_str();
    args.status_callback = &CRecordPlayHandle::RecordPlayStatusThunk;
    args.data_callback = &CRecordPlayHandle::RecordPlayDataThunk;
    args.user = this;
    // At most one marker goes with a start. Its flag is cleared at once, so a flag left over waits
    // for another first start; a restart carries none.
    if (record_.start_marker0 != 0) {
      args.marker_first = 1;
      record_.start_marker0 = 0;
    } else if (record_.start_marker1 != 0) {
      args.marker_second = 1;
      record_.start_marker1 = 0;
    }
    // Kept local until the start succeeds. After a failure wrapper_ stays null, and the next pass
    // makes a full start with a new wrapper.
    auto w = std::make_unique<qx::qx_remote_playback_client_wrapper>();
    const int r = g_fail_stream_starts.load() ? qx::kStreamFail : w->start(&args);
    if (r == 0) {
      std::lock_guard<std::mutex> g(wrapper_mutex_);
      wrapper_ = std::move(w);
      client_ = wrapper_->client;
      started = true;
    } else {
      log_print(log_err, mod_important, "[%s ch:%d this:%p] remote play stream client not started (%d)\n",
                label_.c_str(), static_cast<int>(channel_), static_cast<void*>(this), r);
    }
  }
  // This copy of the key is not needed once the start text has been handed over, and the pass may
  // last as long as the stream.
  key.key.assign(key.key.size(), '\0');
  if (!started) {
    // Nothing will ever report this stream closed: the pass ends now.
    stream_running_ = 0;
  }
  // The close callback only clears the flag and sets no event, so the wait is cut into slices; a
  // stop ends a slice early.
  while (stream_running_.load() == 1) {
    if (platform::wait_for(stop_event_, 5000) == platform::kWaitObject0) break;
    // After a logout the client is left as it is. The next pass resets it, or Run stops it when
    // the worker ends.
    if (!connection_->login_event().is_set()) break;
  }
  report(KavroMsgRecordPlayClosed);
  // Only a failed start needs the pause; a stream that ran and closed is started again at once.
  if (!started && running_ != 0) platform::wait_for(stop_event_, 1000);
}

void CRecordPlayHandle::fail_stream_starts_for_test(bool fail) { g_fail_stream_starts = fail; }

void CRecordPlayHandle::RecordPlayStatusThunk(const char* text, void* user) {
  static_cast<CRecordPlayHandle*>(user)->OnStreamStatus(text);
}

bool CRecordPlayHandle::RecordPlayDataThunk(const std::uint8_t* data, std::uint32_t length, void* user) {
  auto* self = static_cast<CRecordPlayHandle*>(user);
  // The stream client reads a false result as "the host cannot take more".
  if (self->record_.frame_callback == nullptr) return true;
  // This is the client's thread, not the worker's, so it needs the mark of its own to have a Stop
  // from the frame callback refused.
  scoped_owner owner(self);
  return self->call_frame(data, length) == 0;
}

// Runs on the stream client's thread. It steers the watch in stream_pass and the gate in
// RequestData, then passes the text on to the host. Text that is not a JSON object is dropped and
// does not reach the host.
void CRecordPlayHandle::OnStreamStatus(const char* text) {
  if (text == nullptr) return;
  Json::Value root;
  if (!parse_json(text, root) || !root.isObject()) return;
  const Json::Value& status = root["status"];
  const std::string s = status.isString() ? status.asString() : std::string();
  if (s == "network closed") {
    frames_flowing_ = 0;
    const Json::Value& idx = root["session_index"];
    // A missing or malformed index counts as 0. stream_pass raises the index to at least 1 before
    // a start, so such a close does not end the watch.
    const std::uint32_t index = idx.isUInt() ? idx.asUInt() : 0;
    std::lock_guard<std::mutex> g(stream_mutex_);
    // With session 3 running, a late close of session 2 changes nothing here and a close of
    // session 3 ends the watch. The lock pairs with the one that raises the index and sets the
    // flag together.
    if (index >= session_index_) stream_running_ = 0;
  } else if (s == "network frame arrieved") {
    frames_flowing_ = 1;
    log_print(log_info, mod_important, "[%s ch:%d this:%p] network frame arrieved\n", label_.c_str(),
              static_cast<int>(channel_), static_cast<void*>(this));
  }
  if (gEnableRecordPlayStatus)
    log_write("%s ch:%d recordplay=%p %s\n", label_.c_str(), static_cast<int>(channel_), static_cast<void*>(this),
              text);
  // Every parsed status goes to the host unchanged, including a close whose index was too old to
  // count above. The call is made with stream_mutex_ released.
  if (record_.status_callback != nullptr) {
    scoped_owner owner(this);
    record_.status_callback(text, record_.user);
  }
}

}  // namespace kavro
