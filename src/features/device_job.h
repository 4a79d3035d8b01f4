// What the device jobs share (remote upgrade, thumbnails, timing, pictures):
// one or more workers on the worker pool, a running flag, a wake event that
// ends every wait of a worker, one private-protocol socket under a lock that
// the stop can kill from another thread, and a stop that returns only once
// every worker of the job has made its last act, so the job may be destroyed
// right after it.
//
//   class my_job : public device_job {
//     my_job(device_connection* c) : device_job(c, "timing") {}
//     void run() { if (!wait_for_login()) return; auto* s = connect(times); ... }
//   };
//   job->set_running(true);
//   job->queue_worker([job] { job->run(); });
//   ...
//   job->stop();   // then delete job
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "protocol/protocol.h"
#include "session/session.h"

namespace kavro {

class device_job {
 public:
  // The socket wrapper carries `socket_name` in its log lines.
  device_job(device_connection* connection, const char* socket_name);
  // Waits for workers still running (a job that was never stopped) and closes
  // the socket.
  virtual ~device_job();
  device_job(const device_job&) = delete;
  device_job& operator=(const device_job&) = delete;

  device_connection* connection() const { return connection_; }
  const std::string& label() const { return label_; }

  // Queues `body` on the worker pool as one of the job's workers; the stop
  // waits for it. False when the pool refuses (nothing runs then).
  bool queue_worker(std::function<void()> body);

  bool running() const { return running_.load(); }
  void set_running(bool on) { running_.store(on); }

  // The stop: clears the running flag (under the event lock, so that no
  // event delivered through deliver_while_running starts after it), sets the
  // wake event, kills the socket, and waits without a time limit until every
  // worker has returned. Whether the connection is logged in or not changes
  // nothing: a worker blocked in a connect, a send or a receive is freed by
  // the killed socket, one in a wait by the wake event. False, and nothing
  // waited for, when called from one of the job's own workers.
  bool stop();
  // True on a worker of this job.
  bool on_own_worker() const;
  // True once every worker has returned (or none was queued).
  bool workers_done() const;

  // Runs `deliver` under the event lock while the job runs; false (nothing
  // called) once the stop has begun.
  template <class F>
  bool deliver_while_running(F&& deliver) {
    std::lock_guard<std::mutex> g(event_lock_);
    if (!running_.load()) return false;
    deliver();
    return true;
  }

  // Waits for the connection's logged-in event or the wake event; true when
  // the connection is logged in and the job still runs.
  bool wait_for_login(std::uint32_t timeout_ms = platform::kInfinite);
  // Pauses `ms` protocol milliseconds, ended early by the wake event; true
  // when the job still runs.
  bool pause(std::uint32_t ms);
  platform::event& wake_event() { return wake_; }

  struct socket_times {
    std::uint32_t connect_ms = 5000;
    std::uint32_t send_ms = 5000;
    std::uint32_t recv_ms = 15000;
    std::uint32_t recv_buffer = 0;  // 0: the system's size
  };
  // Under the socket lock: null when the job no longer runs; otherwise a
  // fresh TCP socket for the media port of `record` (the last one killed).
  // Null too when it cannot be made.
  QXSyncSocketWrapper* open_socket(const device_login_record& record);
  // open_socket, then the time-outs and the connect; null on any failure, and
  // when the connection is no longer logged in once connected.
  QXSyncSocketWrapper* connect(const device_login_record& record, const socket_times& times);
  // The current socket (worker use only; the stop may kill it at any time,
  // which fails its blocked and later calls but never frees it).
  QXSyncSocketWrapper* socket() { return socket_.get(); }
  void kill_socket();

  // A request head of the feature conventions: first byte the connection's
  // two encoding bits, second byte and ack 0.
  static msghead request_head(const device_login_record& record, std::uint16_t main, std::uint16_t sub,
                              std::uint32_t size, std::uint32_t seq);
  // True when `answer` answers `request`: same main, sub and seq.
  static bool answers(const msghead& request, const msghead& answer) {
    return answer.main == request.main && answer.sub == request.sub && answer.seq == request.seq;
  }

 private:
  struct workers;
  void wait_for_workers();

  device_connection* connection_;
  std::string label_;
  std::string socket_name_;
  std::atomic<bool> running_{false};
  std::mutex event_lock_;
  platform::event wake_{true, false};
  platform::critical_section socket_lock_{1500};
  std::unique_ptr<QXSyncSocketWrapper> socket_;
  // Shared with each worker, which still signals through it after the job
  // may already be going.
  std::shared_ptr<workers> workers_;
};

}  // namespace kavro
