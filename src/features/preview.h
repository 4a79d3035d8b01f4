// Live preview: one device stream per connection and key, shared by all its
// subscribers. A session's worker waits for the login, opens the stream, fans
// every whole frame out to the subscribers and opens again after a loss when
// auto-reconnect is on. The caller's handle is its subscriber record.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "features/events.h"
#include "kavro.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "session/private_key.h"
#include "session/session.h"

namespace qx {
class qx_live_client_wrapper;
}

namespace kavro {

class CPreviewSession;

// One caller of a session; its address is the preview handle.
struct PreviewSubscriber {
  KavroPreviewParam param{};
  std::uint32_t wait_for_key_frame = 1;
  CPreviewSession* session = nullptr;
  std::uint32_t joined = 0;  // the session had subscribers when this one came

  event_sink sink() const { return {param.window, param.window_message, param.user}; }
};

// Receive state of one open of the private road.
struct preview_receive_state {
  std::uint32_t lost = 1;
  std::uint32_t last_frame_no = 0;
};

class CPreviewSession {
 public:
  explicit CPreviewSession(device_connection* connection);
  ~CPreviewSession();
  CPreviewSession(const CPreviewSession&) = delete;
  CPreviewSession& operator=(const CPreviewSession&) = delete;

  // True when the record asks for this session's stream.
  bool matches(const KavroPreviewParam& param) const;
  // True while the worker has not ended: only such a session can take a new
  // subscriber, since one whose worker ended would never stream again.
  bool worker_running() const { return !exit_event_->is_set(); }
  // Appends a subscriber; the first one sets the key and queues the worker.
  // Null when the worker cannot be queued, or when a joiner comes after the
  // worker has given its last report (it takes a fresh session instead).
  PreviewSubscriber* AddSubscriber(const KavroPreviewParam& param);
  // 1 when the session has become empty and its worker has ended, else 0.
  int RemoveSubscriber(PreviewSubscriber* handle);
  bool holds(const PreviewSubscriber* handle);
  // True on a thread that is delivering this session's events or frames.
  bool delivering_here() const;

  // One event to every subscriber by the preview rule. `last` marks the
  // report after which the worker ends: nobody joins once it is out, so no
  // subscriber waits on a worker that will never report again.
  void ReportStatus(std::uint32_t code, bool last = false);

  // The worker.
  void Run();
  int OpenStream();
  void ReceiveFrames();

  // One whole frame to every subscriber; `next_head` is the first frame head
  // of the following pack, null when none is known.
  void deliver_frame(std::uint8_t* frame, std::uint32_t length, const std::uint8_t* next_head, bool pack_road,
                     preview_receive_state& state);

  std::uint32_t channel() const { return channel_; }

  // The receive loop of an open private-road stream on `socket`, without a
  // worker, for subscribers added with attach_for_test: the fuzz target's way in.
  PreviewSubscriber* attach_for_test(const KavroPreviewParam& param);
  void ReceiveOn(std::unique_ptr<QXSyncSocketWrapper> socket);

  // HTTP-API road: the live stream client's callbacks, on its io thread.
  void on_status_json(const char* text);
  void on_frame(const std::uint8_t* frame, std::uint32_t length);
  // The start text of the live stream client; `first` adds "version",
  // "channel" and "stream type", which a restart keeps from the first start.
  std::string live_start_json(const std::string& id, const std::string& key, std::uint8_t enable_encryption,
                              std::uint32_t login_type, std::uint32_t session_index, bool first) const;

 private:
  bool still_wanted() const;  // logged in and not stopped
  void kill_socket();
  void report_refusal(std::uint16_t ack);
  void pack_loop();
  void secure_loop();
  void log_event(const char* name) const;
  // One attempt over the HTTP API: key fetch, start or restart of the live
  // stream client, the watch; false when it failed before a stream ran.
  bool http_attempt();

  device_connection* connection_;
  std::string label_;

  // Session key.
  std::uint32_t protocol_ = 0;
  std::uint32_t channel_ = 0;
  std::uint8_t stream_type_ = 0;
  std::uint8_t content_ = 0;
  std::uint8_t time_position_ = 0;
  std::atomic<std::uint32_t> auto_reconnect_{0};

  std::uint32_t first_frame_ = 0;
  platform::critical_section subscriber_lock_{1500};
  std::list<PreviewSubscriber> subscribers_;
  bool ended_ = false;  // under subscriber_lock_: the last report is out

  platform::event stop_event_{true, false};
  // Shared with the worker, which sets it as its very last step.
  std::shared_ptr<platform::event> exit_event_ = std::make_shared<platform::event>(true, false);

  platform::critical_section socket_lock_{1500};
  std::unique_ptr<QXSyncSocketWrapper> socket_;
  std::unique_ptr<msgbuf> answer_;
  std::uint32_t key_frame_area_ = 0;

  private_key_fetcher key_fetch_;

  // HTTP-API road.
  std::mutex stream_state_lock_;
  std::atomic<std::uint32_t> running_{0};  // the live stream client is believed to carry a stream
  std::uint32_t session_index_ = 0;        // under stream_state_lock_; raised before every (re)start
  std::unique_ptr<qx::qx_live_client_wrapper> live_;  // worker only
};

// Under the connection's preview lock: joins the running session of the same
// key or makes a new one. The subscriber handle, or null.
void* StartPreviewSubscription(device_connection* connection, const KavroPreviewParam& param);
// Under the connection's preview lock: removes the subscriber, ends and
// destroys its session when it was the last, and sets *handle to null.
void StopPreviewSubscription(device_connection* connection, void** handle);

}  // namespace kavro
