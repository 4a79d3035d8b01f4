// Two-way talk: one handle per talk between the host and a device. Its worker
// waits for the login, opens the talk once and receives the device's audio
// until the talk ends; its sender sends the host's queued frames and, in half
// duplex, the heartbeats. On "media" connections the talk runs over the
// private protocol on the handle's own connection; on devices logged in over
// the HTTP API over a talk stream client.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "features/events.h"
#include "kavro.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "session/private_key.h"
#include "session/session.h"

namespace qx {
class qx_talk_client_wrapper;
class stream_client;
}  // namespace qx

namespace kavro {

// The private-protocol open request a record asks for.
struct talk_request {
  std::uint16_t main = 0;
  std::uint32_t size = 0;    // body bytes: 4 or 16
  bool half_duplex = false;  // no audio to the host, heartbeats both ways
};
talk_request talk_request_for(std::uint8_t channel_talk, std::uint8_t two_way, std::uint8_t analog_channel);
// The request's body (size bytes) for the login id and channel.
std::vector<std::uint8_t> talk_request_body(const talk_request& r, std::uint32_t login_id, std::uint32_t channel);

// The start text of the talk stream client for a record on a connection
// whose login record is `record`.
std::string talk_start_json(const device_login_record& record, const KavroDualtalkParam& param,
                            const std::string& id, const std::string& key, std::uint8_t enable_encryption,
                            std::uint32_t login_type, std::uint32_t session_index);

class CDualtalkHandle {
 public:
  explicit CDualtalkHandle(device_connection* connection);
  ~CDualtalkHandle();
  CDualtalkHandle(const CDualtalkHandle&) = delete;
  CDualtalkHandle& operator=(const CDualtalkHandle&) = delete;

  // Copies the record and queues the sender and the worker: 1, or 0 when
  // they cannot be queued (the handle may then be destroyed at once).
  int Start(const KavroDualtalkParam& param);
  // One frame of the host (40-byte head, then its Length payload bytes).
  void SendData(const std::uint8_t* frame);
  // Ends the talk and waits for both work items; the handle may be destroyed
  // right after. False, with nothing changed, from the talk's own callbacks.
  bool Stop();

  // The stream client's reports, on its io thread.
  void OnStreamStatus(const char* text);
  static void DualtalkStatusThunk(const char* text, void* user);
  static bool DualtalkDataThunk(const std::uint8_t* data, std::uint32_t length, void* user);

 private:
  void Run();
  void SendLoop();
  void report(std::uint32_t code);
  bool half_duplex() const { return channel_talk_ != 0 && two_way_ == 0; }
  void private_talk();
  void receive_packs();
  void receive_secure_frames();
  bool send_heartbeat();
  void stream_talk();
  void kill_socket();
  void deliver_audio(const std::uint8_t* frame, std::uint32_t length);

  // The record.
  KavroDualtalkParam param_{};
  KavroDualtalkAudioCallback audio_callback_ = nullptr;
  KavroDualtalkMessageCallback message_callback_ = nullptr;
  KavroDualtalkStatusCallback status_callback_ = nullptr;
  event_sink sink_{};
  std::uint8_t channel_talk_ = 0;
  std::uint8_t two_way_ = 0;
  std::uint8_t analog_channel_ = 0;
  std::uint32_t channel_ = 0;

  std::atomic<std::uint32_t> stop_{0};
  device_connection* connection_;
  std::string label_;

  // The socket is made and the stop flag read under this lock, which the
  // stop's socket kill takes too: a stop cannot slip in between.
  platform::critical_section socket_lock_{1500};
  std::unique_ptr<QXSyncSocketWrapper> socket_;

  // Set by each work item as its very last act; shared so that it can still
  // be set while the stop already destroys the handle.
  std::shared_ptr<platform::event> worker_done_ = std::make_shared<platform::event>(true, false);
  std::shared_ptr<platform::event> sender_done_ = std::make_shared<platform::event>(true, false);

  // The host's frames; buffers of sent frames are kept for reuse, so a
  // running talk allocates nothing per frame.
  platform::critical_section queue_lock_{1500};
  std::deque<std::vector<std::uint8_t>> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;
  platform::semaphore queued_{0, 0x7FFFFFFF};
  std::uint32_t open_ = 0;  // under queue_lock_: the device accepted the talk
  std::atomic<std::uint32_t> sealed_{0};
  // Which road the worker took; frames handed over before it knows are dropped.
  static constexpr std::uint8_t kRoadUnknown = 0, kRoadPrivate = 1, kRoadStream = 2;
  std::atomic<std::uint8_t> road_{kRoadUnknown};
  std::atomic<std::uint32_t> secure_road_{0};

  platform::event stop_event_{true, false};
  private_key_fetcher key_fetch_;

  // Stream-client road.
  std::mutex stream_state_lock_;
  std::atomic<std::uint8_t> stream_running_{0};
  std::uint32_t session_index_ = 0;  // under stream_state_lock_
  std::atomic<std::uint8_t> frames_flowing_{0};
  platform::event stream_wake_{true, false};  // set when the stream ends
  std::mutex wrapper_lock_;                   // the wrapper pointer, for SendData on the host's threads
  std::unique_ptr<qx::qx_talk_client_wrapper> wrapper_;
};

}  // namespace kavro
