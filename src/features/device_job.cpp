// The workers, the socket and the stop that the device jobs share.
#include "features/device_job.h"

#include "runtime/runtime.h"

namespace kavro {

namespace {
// Runs a job's work on pool threads and lets another thread end it. queue_worker counts each body
// in a shared record; stop clears the flag, wakes and unblocks the workers and waits for that
// count to reach zero. open_socket and kill_socket take the same lock, so a worker's socket can be
// killed from outside. tls_job names the job whose body this thread runs, so that a stop from
// inside it is refused instead of waiting for itself.
thread_local const device_job* tls_job = nullptr;
}  // namespace

struct device_job::workers {
  std::mutex mutex;
  std::condition_variable done;
  int active = 0;
};

device_job::device_job(device_connection* connection, const char* socket_name)
    : connection_(connection),
      label_(connection != nullptr ? connection->label() : std::string()),
      socket_name_(socket_name != nullptr ? socket_name : ""),
      workers_(std::make_shared<workers>()) {}

// On one of the job's own workers the wait is left out, since the count cannot reach zero while
// that worker is still in here.
device_job::~device_job() {
  running_.store(false);
  wake_.set();
  kill_socket();
  if (!on_own_worker()) wait_for_workers();
  std::lock_guard<platform::critical_section> g(socket_lock_);
  socket_.reset();
}

bool device_job::queue_worker(std::function<void()> body) {
  auto state = workers_;
  {
    std::lock_guard<std::mutex> g(state->mutex);
    // Counted before the item is queued: if the worker did it, a stop in between would find zero
    // and return with a body still to run.
    ++state->active;
  }
  const device_job* self = this;
  const bool queued = platform::queue_work_item([state, self, body = std::move(body)]() mutable {
    tls_job = self;
    try {
      body();
    } catch (...) {
      log_print(log_err, mod_important, "[this:%p] job worker ended by an exception\n", static_cast<const void*>(self));
    }
    // What the body captured is released before the count drops, so it does not outlive the wait
    // in stop.
    body = nullptr;
    tls_job = nullptr;
    // The last act: after it the job may be destroyed at any moment.
    std::lock_guard<std::mutex> g(state->mutex);
    --state->active;
    state->done.notify_all();
  });
  if (!queued) {
    std::lock_guard<std::mutex> g(state->mutex);
    --state->active;
    state->done.notify_all();
    log_print(log_err, mod_important, "[%s this:%p] job worker not queued\n", label_.c_str(), static_cast<void*>(this));
  }
  return queued;
}

bool device_job::on_own_worker() const { return tls_job == this; }

bool device_job::workers_done() const {
  std::lock_guard<std::mutex> g(workers_->mutex);
  return workers_->active == 0;
}

void device_job::wait_for_workers() {
  std::unique_lock<std::mutex> g(workers_->mutex);
  workers_->done.wait(g, [this] { return workers_->active == 0; });
}

bool device_job::stop() {
  if (on_own_worker()) {
    log_print(log_err, mod_important, "[%s this:%p] stop from the job's own callback refused\n", label_.c_str(),
              static_cast<void*>(this));
    return false;
  }
  {
    std::lock_guard<std::mutex> g(event_lock_);
    running_.store(false);
  }
  wake_.set();
  kill_socket();
  wait_for_workers();
  return true;
}

bool device_job::wait_for_login(std::uint32_t timeout_ms) {
  if (connection_ == nullptr) return false;
  platform::wait_for_many({&wake_, &connection_->login_event()}, false, timeout_ms);
  // The conditions are read afresh instead of the wait's result, so a time-out without a login, a
  // stop and a login lost again give false.
  return running_.load() && connection_->logged_in() && connection_->login_event().is_set();
}

bool device_job::pause(std::uint32_t ms) {
  if (ms != 0 && running_.load()) platform::wait_for(wake_, ms);
  return running_.load();
}

QXSyncSocketWrapper* device_job::open_socket(const device_login_record& record) {
  std::lock_guard<platform::critical_section> g(socket_lock_);
  // stop clears the flag before kill_socket takes this lock. So either the cleared flag is seen
  // here, or the new socket is already in place when stop kills it.
  if (!running_.load()) return nullptr;
  if (socket_) socket_->KillSocket(__LINE__);
  // A fresh wrapper per conversation: its secure session belongs to one
  // connection of the device.
  socket_ = std::make_unique<QXSyncSocketWrapper>(connection_, socket_name_.c_str());
  if (!socket_->Socket(record.connect_address.c_str(), static_cast<std::uint16_t>(record.connect_port),
                       label_.c_str(), true))
    return nullptr;
  return socket_.get();
}

QXSyncSocketWrapper* device_job::connect(const device_login_record& record, const socket_times& times) {
  QXSyncSocketWrapper* s = open_socket(record);
  if (s == nullptr) return nullptr;
  if (!s->SetSendTimeout(times.send_ms) || !s->SetRecvTimeout(times.recv_ms) ||
      (times.recv_buffer != 0 && !s->SetRecvBufferSize(times.recv_buffer)) || !s->Connect_(times.connect_ms))
    return nullptr;
  // The connect runs outside the lock, so a stop or a logout may have come meanwhile.
  if (!running_.load() || !connection_->login_event().is_set()) return nullptr;
  return s;
}

void device_job::kill_socket() {
  std::lock_guard<platform::critical_section> g(socket_lock_);
  if (socket_) socket_->KillSocket(__LINE__);
}

msghead device_job::request_head(const device_login_record& record, std::uint16_t main, std::uint16_t sub,
                                 std::uint32_t size, std::uint32_t seq) {
  msghead h;
  // Only the low two bits go out: a login_encoding of 6 gives 2.
  h.coding = static_cast<std::uint8_t>(record.login_encoding & 3u);
  h.main = main;
  h.sub = sub;
  h.size = size;
  h.seq = seq;
  return h;
}

}  // namespace kavro
