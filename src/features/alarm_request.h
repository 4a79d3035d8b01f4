// The AI alarm poller: one handle per caller, delivering the face, snapped
// object and plate alarms of one device. The poller lives on one io thread and
// ticks once a second; whenever no alarm request runs and the connection is
// logged in it starts one: the alarm stream over the private protocol on a
// "media" login, else a long poll of the HTTP API repeated on a kept-alive
// connection. A request that ends is dropped and the next tick makes a new
// one, so alarms keep flowing across losses and new logins.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "kavro.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "session/session.h"

namespace kavro {

// What a long-poll body holds.
enum class alarm_answer : std::uint8_t {
  no_data,  // not JSON, or no "data" (or a null one): nothing to report
  empty,    // "data" is an empty object or array: nothing to report
  alarm,    // "data" holds an alarm of `kind`
};

// Reads one long-poll body: the "data" member written as JSON text with the
// default (tab-indented) writer into `text`, and its alarm kind (1 "FaceInfo",
// 2 "SnapedObjInfo", 7 "PlateInfo", 255 none of these).
alarm_answer read_alarm_answer(std::string_view body, std::string& text, std::uint8_t& kind);

// True for a frame of the alarm stream that goes to the data callback: an 'I'
// frame longer than its 40-byte head whose head and announced payload all lie
// inside the `length` bytes received.
bool is_deliverable_alarm_frame(const std::uint8_t* frame, std::size_t length);

class CAlarmRequestInfoWrapper {
 public:
  class CAlarmRequestImpl;

  explicit CAlarmRequestInfoWrapper(device_connection* connection);
  ~CAlarmRequestInfoWrapper();
  CAlarmRequestInfoWrapper(const CAlarmRequestInfoWrapper&) = delete;
  CAlarmRequestInfoWrapper& operator=(const CAlarmRequestInfoWrapper&) = delete;

  // Makes the poller and posts its start; 1, or 0 when it could not be made.
  int Start(const KavroAlarmRequestParam& param);
  // Ends the poller: after the return no callback comes. From one of the
  // poller's own callbacks it does not wait for that callback to return.
  void Stop();

 private:
  device_connection* connection_;
  std::shared_ptr<CAlarmRequestImpl> impl_;
};

// The poller. All its work, and that of its HTTP requests, runs on its io thread.
class CAlarmRequestInfoWrapper::CAlarmRequestImpl : public std::enable_shared_from_this<CAlarmRequestImpl> {
 public:
  class CAlarmRequestImplHttp;
  class CAlarmRequestImpl9000;

  CAlarmRequestImpl(device_connection* connection, boost::asio::io_context& io);
  ~CAlarmRequestImpl();
  CAlarmRequestImpl(const CAlarmRequestImpl&) = delete;
  CAlarmRequestImpl& operator=(const CAlarmRequestImpl&) = delete;

  void set_callbacks(const KavroAlarmRequestParam& param);
  boost::asio::io_context& io() { return io_; }

  void StartOnIoThread();
  // Clears running, cancels the timer and ends the current request; returns
  // the private-protocol request it stopped (its thread may still be ending).
  std::shared_ptr<CAlarmRequestImpl9000> StopOnIoThread();
  void ArmTimer();
  void OnTimer(const boost::system::error_code& error);

  // Hand-backs of an ended request, on the io thread.
  void ReleaseHttp(const CAlarmRequestImplHttp* request);
  void Release9000(const CAlarmRequestImpl9000* request);

  // Cleared at once by a stop from any thread, so that no tick starts a new
  // request after it.
  std::atomic<std::uint8_t> running_{0};

 private:
  device_connection* connection_;
  boost::asio::io_context& io_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<CAlarmRequestImplHttp> http_;
  std::shared_ptr<CAlarmRequestImpl9000> request9000_;
  KavroAlarmDataCallback data_callback_ = nullptr;
  KavroAlarmStateCallback state_callback_ = nullptr;
  std::uintptr_t user_ = 0;
};

// The alarm stream of a "media" login (command 71, stream type 5), on a
// thread of its own.
class CAlarmRequestInfoWrapper::CAlarmRequestImpl::CAlarmRequestImpl9000
    : public std::enable_shared_from_this<CAlarmRequestImpl9000> {
 public:
  CAlarmRequestImpl9000(std::weak_ptr<CAlarmRequestImpl> owner, device_connection* connection,
                        KavroAlarmDataCallback data_callback, KavroAlarmStateCallback state_callback,
                        std::uintptr_t user);
  ~CAlarmRequestImpl9000();
  CAlarmRequestImpl9000(const CAlarmRequestImpl9000&) = delete;
  CAlarmRequestImpl9000& operator=(const CAlarmRequestImpl9000&) = delete;

  // Copies the login values and queues the worker; false when it cannot be queued.
  bool Start();
  // Callbacks removed and running cleared under the callback lock, socket
  // killed. Any thread; also from inside one of this request's callbacks.
  void Stop();
  void Run();
  // Waits until the worker has ended (never from the worker itself).
  void WaitEnded();
  // True on the worker of this request.
  bool on_own_thread() const;
  std::weak_ptr<CAlarmRequestImpl> owner() const { return owner_; }

 private:
  bool open();
  void receive_packs();
  void receive_secure_frames();
  void deliver(const std::uint8_t* frame, std::size_t length);
  void report_state(std::uint32_t state);

  std::recursive_mutex callback_lock_;
  std::atomic<std::uint8_t> running_{0};
  std::weak_ptr<CAlarmRequestImpl> owner_;
  device_connection* connection_;
  std::mutex socket_lock_;
  std::unique_ptr<QXSyncSocketWrapper> socket_;
  std::unique_ptr<msgbuf> answer_;
  KavroAlarmDataCallback data_callback_;
  KavroAlarmStateCallback state_callback_;
  std::uintptr_t user_;
  platform::event ended_{true, false};

  // Copied from the connection at start.
  std::uint32_t login_value_ = 0;
  std::uint32_t secure_mode_ = 0;
  std::uint8_t encoding_ = 0;
  std::string address_;
  std::uint16_t media_port_ = 0;
  std::string label_;
  bool p2p_dbg_ = false;
};

}  // namespace kavro
