// The alarm-parameter channel: a long-lived private-protocol connection
// (command 282) over which the device and the caller exchange JSON messages
// (command 283). A receive thread opens the channel, hands every message of the
// device to the caller and reopens after a loss; a send thread sends the
// caller's messages and a heartbeat (command 32) every 5 s. Four heartbeats
// without any message from the device count the channel as lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kavro.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "session/session.h"

namespace kavro {

// What the receive step made of one message of the device.
enum class alarm_param_message : std::uint8_t { other, json };

// The receive step of the channel: a 283 message goes to `callback` with its
// payload and size, the text copied into `text` with a NUL behind it (the
// received payload has none, and in an envelope the bytes after it are not
// zero). Any message counts as a sign of life.
alarm_param_message handle_alarm_param_message(const msgbuf& m, std::vector<char>& text,
                                               KavroAlarmParamJsonCallback callback, std::uintptr_t user);

class CAlarmParamChannel {
 public:
  explicit CAlarmParamChannel(device_connection* connection);
  ~CAlarmParamChannel();
  CAlarmParamChannel(const CAlarmParamChannel&) = delete;
  CAlarmParamChannel& operator=(const CAlarmParamChannel&) = delete;

  // Stores the callbacks and queues both threads; false for a missing JSON
  // callback or when the threads cannot be queued.
  bool Start(const KavroAlarmParamInfoParam& param);
  // Queues one 283 message while the channel is open; dropped otherwise.
  void Send(const KavroAlarmParamJson& json);
  // Ends both threads and waits for them; false (nothing done) when called
  // from one of the channel's own callbacks.
  bool Stop();

  void ReceiveLoop();
  void SendLoop();

 private:
  struct queued_message {
    msghead head;
    std::vector<std::uint8_t> payload;
  };

  void kill_socket();
  void free_queue();
  bool open();
  void report_state(std::uint32_t state);
  std::shared_ptr<QXSyncSocketWrapper> send_socket();
  // True when a message of `bytes` goes out in 1024-byte pieces: a P2P route
  // whose tunnel takes large writes badly.
  bool chunked(std::size_t bytes) const;

  device_connection* connection_;
  std::string label_;

  // The receive thread's socket; the send thread gets it only while open.
  std::mutex socket_lock_;
  std::shared_ptr<QXSyncSocketWrapper> socket_;
  std::shared_ptr<QXSyncSocketWrapper> open_socket_;
  std::unique_ptr<msgbuf> message_;
  std::vector<char> text_;

  std::uint32_t missed_heartbeats_ = 0;  // under queue_lock_
  std::uint32_t attempts_left_ = 0x7FFFFFFF;  // under queue_lock_
  std::atomic<std::uint32_t> running_{0};
  std::atomic<std::uint32_t> open_{0};
  std::atomic<std::uint8_t> encoding_{0};  // the login's encoding bits, taken at each open

  platform::event send_finished_{true, false};
  platform::event wake_{true, false};
  platform::event receive_finished_{true, false};
  platform::semaphore send_semaphore_{0, 0x7FFFFFFF};

  platform::critical_section queue_lock_{1500};
  std::list<queued_message> queue_;

  KavroAlarmParamJsonCallback json_callback_ = nullptr;
  KavroAlarmStateCallback state_callback_ = nullptr;
  std::uintptr_t user_ = 0;
};

}  // namespace kavro
