// Remote playback: one handle per played-back time range of one channel. Its
// worker waits for the login, opens the playback, hands every frame to the
// host, reports the end and opens again while the handle runs. On "media"
// connections it speaks the private protocol itself (a second worker sends the
// queued control messages); on HTTP-API connections it drives the remote
// playback stream client.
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
class qx_remote_playback_client_wrapper;
class stream_client;
}

namespace kavro {

inline constexpr std::uint16_t kMainPlaybackOpen = 121;
inline constexpr std::uint16_t kMainPlaybackData = 122;
inline constexpr std::uint16_t kSubPlaybackRequest = 121;
inline constexpr std::uint16_t kSubPlaybackContinue = 122;
inline constexpr std::uint16_t kMainPlaybackControl = 124;
inline constexpr std::uint16_t kMainPlaybackHeartbeat = 32;
inline constexpr std::size_t kPlaybackOpenBodySize = 84;

// The log name of a play mode: "normal", "I continuous", "I skip 1".. "I skip 8",
// "empty" (10 to 19), "reverse I continuous", "reverse I skip 1".. 6, "err msg".
const char* play_mode_name(std::uint8_t mode);
// The "speed control" value of a play mode on the stream-client road.
std::int32_t play_mode_speed(std::uint8_t mode);
// The private road's control message for a play mode: false for none, else
// the sub and whether it carries the 16-byte time body.
bool play_mode_control(std::uint8_t mode, std::uint16_t& sub, bool& with_times);

// The 84-byte open body of the private road, from the record as it stands.
void build_playback_open_body(std::uint8_t* out, std::uint32_t login_value, const KavroRecordPlayParam& record);
// The start JSON of the stream-client road; empty when it cannot be written.
struct playback_key {
  std::string id, key;
  std::uint8_t enable_encryption = 1;
  std::uint32_t login_type = 0;
};
std::string playback_start_json(const KavroRecordPlayParam& record, const playback_key& key,
                                const std::string& address, std::uint32_t port, const std::string& label,
                                std::uint32_t session_index);
std::string playback_restart_json(const playback_key& key, const std::string& address, std::uint32_t port,
                                  const std::string& label, std::uint32_t session_index);

class CRecordPlayHandle {
 public:
  CRecordPlayHandle(device_connection* connection, const std::string& label);
  ~CRecordPlayHandle();
  CRecordPlayHandle(const CRecordPlayHandle&) = delete;
  CRecordPlayHandle& operator=(const CRecordPlayHandle&) = delete;

  // Copies the full record and queues the worker; 1, or 0 when it cannot run.
  int Start(const KavroRecordPlayParam& param);
  // Ends both workers and the stream client and waits for them; the handle
  // may be destroyed right after. False (nothing done) when called from one
  // of the handle's own callbacks.
  bool Stop();
  // KavroReqRecordData; never blocks.
  void RequestData();
  // Queues one message (head, its extension, then `size` body bytes) for the
  // sender; 0 when no private-protocol playback is open.
  int PushCommand(const msghead& head, const std::uint8_t* extension, const std::uint8_t* body);

  void Run();
  void SendLoop();
  int OpenRecord();
  void ReceiveFrames();

  // The receive loop on a socket that is already open, for the fuzz target:
  // the handle is not started, the connection says the security mode.
  void ReceiveOn(std::unique_ptr<QXSyncSocketWrapper> socket);
  void set_record_for_test(const KavroRecordPlayParam& param) {
    record_ = param;
    channel_ = param.channel;
  }

  // Stream-client road; the callbacks run on the client's io thread.
  static void RecordPlayStatusThunk(const char* text, void* user);
  static bool RecordPlayDataThunk(const std::uint8_t* data, std::uint32_t length, void* user);
  void OnStreamStatus(const char* text);

  const KavroRecordPlayParam& record() const { return record_; }

  // Tests only: every stream-client start of every handle fails from now on,
  // as when the wrapper cannot start its client.
  static void fail_stream_starts_for_test(bool fail);

 private:
  struct callback_scope;
  void report(std::uint32_t code);
  void kill_socket();
  void free_queue();
  void stream_pass();
  void handle_end_of_data(bool probe_first);
  void deliver_frame(std::uint8_t* frame, std::uint32_t length);
  void reposition_reset();
  bool send_pending_request();
  int call_frame(const std::uint8_t* frame, std::uint32_t length);
  void queue_simple(std::uint16_t main, std::uint16_t sub);
  bool stopping() const { return stop_event_.is_set(); }

  KavroRecordPlayParam record_{};
  device_connection* connection_;
  std::string label_;
  std::atomic<std::uint32_t> running_{0};
  platform::event stop_event_{true, false};
  std::uint32_t stream_open_ = 0;  // under queue_lock_
  std::uint64_t last_key_time_ = 0;
  std::uint8_t last_head_[kFrameHeadSize] = {};

  platform::critical_section frame_lock_{1500};
  std::uint32_t request_outstanding_ = 0;  // under frame_lock_
  std::uint32_t end_of_data_ = 0;          // under frame_lock_
  // A request from another thread that met a running frame callback: sent
  // once the callback has returned.
  std::atomic<bool> request_waiting_{false};

  platform::critical_section socket_lock_{1500};
  std::unique_ptr<QXSyncSocketWrapper> socket_;

  platform::critical_section queue_lock_{1500};
  std::deque<std::vector<std::uint8_t>> queue_;
  platform::semaphore queue_semaphore_{0, 0x7FFFFFFF};
  platform::event sender_finished_{true, true};
  // Set by the worker as its very last act; shared so that the worker can
  // still set it while the stop already destroys the handle.
  std::shared_ptr<platform::event> worker_finished_ = std::make_shared<platform::event>(true, true);
  std::uint32_t channel_ = 0;
  std::uint32_t first_frame_reported_ = 0;
  private_key_fetcher key_fetch_;

  std::mutex stream_mutex_;
  std::atomic<std::uint8_t> stream_running_{0};
  std::uint32_t session_index_ = 0;  // under stream_mutex_
  std::atomic<std::uint8_t> frames_flowing_{0};
  std::unique_ptr<qx::qx_remote_playback_client_wrapper> wrapper_;
  std::mutex wrapper_mutex_;  // the wrapper pointer against RequestData
  // The wrapper's current client, for RequestData on the host's threads: a
  // restart replaces the wrapper's own pointer on the worker meanwhile.
  std::shared_ptr<qx::stream_client> client_;  // under wrapper_mutex_

  std::unique_ptr<msgbuf> answer_;
  std::unique_ptr<frame_assembler> frames_;
  std::vector<std::uint8_t> pack_;
  std::uint32_t detail_budget_ = 0;
  std::uint32_t repos_mark_ = 0;
  bool delivered_since_open_ = false;
};

}  // namespace kavro
