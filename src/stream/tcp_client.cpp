// The connection engine under every stream client: resolve, connect, read
// loop, write queue, the 2-second tick and the one place a connection ends.
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <cstdarg>
#include <cstdio>

#include "stream/stream.h"

namespace qx {

using boost::asio::ip::tcp;
using kavro::log_err;
using kavro::log_info;
using kavro::log_warn;

namespace {

// The receive buffer grows in these steps and always has this much room for a read.
constexpr std::uint64_t kRecvStep = 0x20000;
constexpr std::uint64_t kRecvMinFree = 65536;
// Marks the call of handle_write that only starts the next write.
constexpr std::size_t kNoCompletion = static_cast<std::size_t>(-1);

// Modules with a switch of their own are silent while it is 0.
bool module_logs(std::int32_t module) {
  switch (module) {
    case kavro::mod_live: return kavro::gEnablePreviewStatus.load() != 0;
    case kavro::mod_remote: return kavro::gEnableRecordPlayStatus.load() != 0;
    case kavro::mod_download: return kavro::gEnableDownloadRecordStatus.load() != 0;
    case kavro::mod_talk: return kavro::gEnableDualtalkStatus.load() != 0;
    default: return true;  // log_print decides
  }
}

// Timer lengths go through kavro::scaled, while the tick handler counts in unscaled kTick steps.
// Scaling therefore stretches or shrinks the tick-based timeouts along with the tick.
std::chrono::steady_clock::duration protocol_seconds(std::uint32_t s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(kavro::scaled(std::chrono::seconds(s)));
}

}  // namespace

// The socket, the resolver and both timers share one io_context, and their handlers change the
// members without a strand or lock. Handlers of one client must therefore not run at the same
// time.
tcp_client::tcp_client(boost::asio::io_context& io, std::int32_t log_module)
    : log_module_(log_module), io_(io), socket_(io), resolver_(io), deadline_(io), tick_(io) {}

// Pending handlers hold a shared_ptr to the client, so none is outstanding when this runs and the
// receive buffer can be freed.
tcp_client::~tcp_client() {
  log(log_info, "<~tcp_client>\n");
  write_queue_.clear();
  kavro::buffer_free(rx_);
}

void tcp_client::log(std::int32_t level, const char* format, ...) const {
  if (!module_logs(log_module_)) return;
  char msg[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  kavro::log_print(level, log_module_, "[%s ch:%d this:%p] %s", label_.c_str(), channel_,
                   static_cast<const void*>(this), msg);
}

// Has to come before start(), because the io thread reads these members without a lock. An empty
// label is replaced by the masked host, so log lines do not show the full address.
void tcp_client::set_target(const std::string& host, const std::string& label, std::uint16_t port,
                            std::int32_t channel, bool auto_connect) {
  host_ = host;
  label_ = label.empty() ? mask_host_label(host, port) : label;
  port_ = port;
  channel_ = channel;
  auto_connect_ = auto_connect;
}

// Only posts the work, so 0 says nothing about the connection; its outcome arrives through
// handle_connect_status. The client must already be owned by a shared_ptr for shared_from_this to
// work.
int tcp_client::start() {
  log(log_info, "<start>\n");
  boost::asio::post(io_, [self = shared_from_this()] { self->start_in_loop(); });
  return 0;
}

// The flags are set on the caller's thread, so handlers that are already queued see the stop
// before its own step runs. On the io thread, dispatch may run that step at once.
int tcp_client::stop_async(const char* reason) {
  log(log_info, "<stop_async> begin, msg:%s\n", reason ? reason : "null");
  owner_stop_ = true;
  stopping_ = true;
  boost::asio::dispatch(io_, [self = shared_from_this()] { self->stop_in_loop(nullptr); });
  return 0;
}

int tcp_client::stop_sync(const char* reason) {
  log(log_info, "<stop_sync> begin, msg:%s\n", reason ? reason : "null");
  owner_stop_ = true;
  stopping_ = true;
  if (io_.get_executor().running_in_this_thread()) {
    // Waiting here would wait for this very thread: the stop runs in place and
    // completes once whatever is in flight has come back.
    log(log_err, "<stop_sync> called on its own io thread, stopping without waiting\n");
    stop_in_loop(nullptr);
    return 0;
  }
  // Shared with the posted step, which may still run after this function has left through the
  // fallback below.
  auto ev = std::make_shared<stop_event>();
  boost::asio::post(io_, [self = shared_from_this(), ev] {
    // The posted step and the waiter's fallback both try to claim the stop, and the exchange lets
    // exactly one of them carry it out.
    if (ev->claimed.exchange(true)) return;
    {
      // The event is registered before stop_in_loop runs, since that call may complete the stop at
      // once and has to find the event to signal.
      std::lock_guard<std::mutex> g(self->event_mutex_);
      self->event_ = ev.get();
    }
    self->stop_in_loop(nullptr);
  });
  {
    std::unique_lock<std::mutex> lk(ev->m);
    // Wakes every 20 ms even without a signal, just to look at io_.stopped().
    while (!ev->cv.wait_for(lk, std::chrono::milliseconds(20), [&ev] { return ev->signalled; })) {
      // An io thread that ran out of work has gone (KavroRelease with this
      // client idle): nothing would run the step, so the stop runs here.
      if (io_.stopped() && !ev->claimed.exchange(true)) {
        lk.unlock();
        log(log_err, "<stop_sync> no io thread runs the client, stopping here\n");
        stop_in_loop(nullptr);
        return 0;
      }
    }
  }
  log(log_info, "<stop_sync> end\n");
  std::lock_guard<std::mutex> g(event_mutex_);
  event_ = nullptr;
  return 0;
}

// Returns -1 unless a connection is up. A 0 means only that the send was posted: if the connection
// ends before the step runs, queue_write drops the data.
int tcp_client::post_data(const std::uint8_t* bytes, std::uint32_t length) {
  if (stopping_.load() || owner_stop_.load() || !socket_open_.load()) return -1;
  auto buf = std::make_shared<packet_buffer>();
  if (length != 0) {
    const int r = kavro::buffer_append(*buf, bytes, length);
    if (r != 0) return r;
  }
  boost::asio::post(io_, [self = shared_from_this(), buf] {
    if (self->owner_stop_.load()) return;
    self->send_from_out(*buf);
  });
  return 0;
}

// Belongs to the io thread. The swaps hand the buffer's memory to the queue without copying it and
// leave e with the new slot's fresh fields.
void tcp_client::queue_write(write_entry&& e) {
  // Nothing to write to: the entry is dropped, as every entry is when a
  // connection ends.
  if (!socket_open_.load() || stopping_.load()) return;
  auto& slot = write_queue_.emplace_back();
  std::swap(slot.buf.data, e.buf.data);
  std::swap(slot.buf.read, e.buf.read);
  std::swap(slot.buf.write, e.buf.write);
  std::swap(slot.buf.capacity, e.buf.capacity);
  slot.heartbeat = e.heartbeat;
  // Only one async_write may run on the socket at a time, or the bytes of two messages could mix.
  // If one is running, its completion picks up this entry.
  if (!writing_) handle_write({}, kNoCompletion, false);
}

// One timer serves resolve, connect and reconnect. The handler is looked up when the wait ends, so
// arming again with another handler also redirects a wait already in flight.
void tcp_client::arm_deadline(std::uint32_t seconds,
                              void (tcp_client::*handler)(const boost::system::error_code&)) {
  deadline_.expires_after(protocol_seconds(seconds));
  deadline_handler_ = handler;
  if (deadline_wait_) return;  // the wait in flight comes back and waits for the new deadline
  deadline_wait_ = true;
  deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    (self.get()->*(self->deadline_handler_))(ec);
  });
}

void tcp_client::arm_tick() {
  tick_.expires_after(protocol_seconds(kTick));
  tick_wait_ = true;
  tick_.async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->handle_read_deadline_timer(ec); });
}

// Entry point for the first start and for reconnects. If a stop came in before this ran, it goes
// through the stop path, so that a waiting stop_sync gets its signal.
void tcp_client::start_in_loop() {
  if (stopping_.load()) {
    stop_with_error({}, "<start_in_loop> but app_stopped_");
    return;
  }
  closed_reported_ = false;
  arm_deadline(kResolveDeadline, &tcp_client::handle_async_timer);
  start_resolve();
}

void tcp_client::start_resolve() {
  resolving_ = true;
  handle_connect_status(kStatusResolving);
  resolver_.async_resolve(host_, std::to_string(port_),
                          [self = shared_from_this()](const boost::system::error_code& ec, tcp::resolver::results_type r) {
                            self->handle_resolve(ec, std::move(r));
                          });
}

void tcp_client::handle_resolve(const boost::system::error_code& ec, tcp::resolver::results_type results) {
  // Cleared before the error check, since stop_in_loop would otherwise take the resolve as still
  // pending and not finish. It is set again below because the same flag covers the connect.
  resolving_ = false;
  if (ec || stopping_.load()) {
    stop_with_error(ec, "resolve error");
    return;
  }
  resolving_ = true;
  arm_deadline(kConnectDeadline, &tcp_client::handle_async_timer);
  handle_connect_status(kStatusStartOpen);
  boost::asio::async_connect(socket_, results,
                             [self = shared_from_this()](const boost::system::error_code& e, const tcp::endpoint&) {
                               // Set only on success. async_connect opens the socket while it is
                               // still trying, so socket_.is_open() does not yet mean connected;
                               // post_data relies on this flag.
                               if (!e) self->socket_open_ = true;
                               self->session_loop(e, 0, true);
                             });
}

// Completion handler of both the connect and each read, with state_ telling which part to resume.
// After a connect it queues the first packet and starts the tick; after a read it unpacks the
// data. Both then lead to the next read.
void tcp_client::session_loop(const boost::system::error_code& ec, std::size_t n, bool connect_completion) {
  if (connect_completion) {
    resolving_ = false;
    // Moving the deadline out of reach ends the connect timeout. The wait comes back cancelled,
    // handle_async_timer sees an expiry in the future and waits again, and that wait lasts until
    // stop_in_loop cancels it.
    deadline_.expires_at(boost::asio::steady_timer::time_point::max());
  }
  reading_ = false;
  read_wait_ = 0;
  if (ec || stopping_.load()) {
    stop_with_error(ec, "start session error");
    return;
  }
  if (state_ == loop_state::start) {
    handle_connect_status(kStatusConnected);
    write_entry first;
    if (packer(first) != 0) {
      stop_in_loop("packer error");
      return;
    }
    if (first.buf.unread() != 0) queue_write(std::move(first));
    arm_tick();
    log(log_info, "begin while, stopped:%d, socket_open:%d\n", stopping_.load() ? 1 : 0, socket_.is_open() ? 1 : 0);
  } else if (state_ == loop_state::reading) {
    heartbeats_since_data_ = 0;
    rx_.write += n;
    // A callback inside unpacker may stop the client on this very thread. The flag makes
    // stop_in_loop return early instead of resetting rx_ while it is being read; the check after
    // the call then finishes the stop.
    unpacking_ = true;
    const int r = unpacker(rx_);
    unpacking_ = false;
    if (stopping_.load()) {
      // A callback stopped the client while it held the buffer.
      stop_in_loop(nullptr);
      return;
    }
    if (r != 0) {
      stop_in_loop("unpacker error");
      return;
    }
  }
  if (stopping_.load() || !socket_.is_open()) {
    log(log_info, "end while, stopped:%d, socket_open:%d\n", stopping_.load() ? 1 : 0, socket_.is_open() ? 1 : 0);
    state_ = loop_state::finished;
    return;
  }
  if (rx_.capacity - rx_.write < kRecvMinFree) {
    if (kavro::buffer_reserve(rx_, kRecvStep) != 0) {
      stop_in_loop("resize recv buffer error");
      return;
    }
  }
  // While this flag is set, asio writes into rx_, so the buffer must not be reset, grown or freed
  // before the read completes.
  reading_ = true;
  state_ = loop_state::reading;
  socket_.async_read_some(
      boost::asio::buffer(rx_.data + rx_.write, static_cast<std::size_t>(rx_.capacity - rx_.write)),
      [self = shared_from_this()](const boost::system::error_code& e, std::size_t got) {
        self->session_loop(e, got, false);
      });
}

// Ignores the error code and goes by the expiry: one in the future means the deadline was moved,
// as when the connect deadline replaces the resolve deadline. Only an expiry that has passed is a
// real timeout.
void tcp_client::handle_async_timer(const boost::system::error_code&) {
  deadline_wait_ = false;
  if (stopping_.load()) {
    stop_in_loop("async_timer stopped");
    return;
  }
  if (deadline_.expiry() > std::chrono::steady_clock::now()) {
    deadline_wait_ = true;
    deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      (self.get()->*(self->deadline_handler_))(ec);
    });
    return;
  }
  stop_in_loop("handle_async_timer time_out");
}

void tcp_client::handle_read_deadline_timer(const boost::system::error_code&) {
  tick_wait_ = false;
  if (stopping_.load()) {
    stop_in_loop("read_write_timer stopped");
    return;
  }
  if (tick_.expiry() > std::chrono::steady_clock::now()) {
    log(log_warn, "<handle_read_deadline_timer>, time out\n");
  } else {
    // Time is counted in ticks and only while the operation is pending. session_loop and
    // handle_write set their counters back to 0 on completion.
    if (reading_) read_wait_ += kTick;
    if (writing_) write_wait_ += kTick;
    heartbeat_wait_ += kTick;
    if (read_wait_ > kReadTimeout) {
      read_wait_ = 0;
      // Silence alone does not close a connection that still has a read pending. It gets another
      // full period as long as a heartbeat has been written and fewer than three have gone out
      // since the last data.
      if (!reading_ || !heartbeat_written_ || heartbeats_since_data_ >= 3) {
        stop_in_loop("read timer time out");
        return;
      }
      if (heartbeats_since_data_ == 2)
        log(log_warn, "<handle_read_deadline_timer>, recevie timeout:%d\n", static_cast<int>(heartbeats_since_data_));
    }
    if (write_wait_ > kWriteTimeout) {
      write_wait_ = 0;
      stop_in_loop("write timer time out");
      return;
    }
    if (heartbeat_wait_ > kHeartbeatInterval) {
      heartbeat_wait_ = 0;
      // Entries still in the queue make a heartbeat needless. The counter is already back at 0, so
      // the next chance comes only after another interval.
      if (write_queue_.empty()) {
        write_entry hb;
        if (send_heat_beat(hb) != 0) {
          stop_in_loop("heat_beat timer packer error");
          return;
        }
        if (hb.buf.unread() != 0) queue_write(std::move(hb));
      }
    }
  }
  arm_tick();
}

// Called by queue_write to start sending and by asio when a write has ended. Only in the second
// case has the front entry been sent, so real_completion guards the pop.
void tcp_client::handle_write(const boost::system::error_code& ec, std::size_t, bool real_completion) {
  writing_ = false;
  write_wait_ = 0;
  if (ec || stopping_.load() || !socket_.is_open()) {
    stop_with_error(ec, "send error");
    return;
  }
  if (real_completion && !write_queue_.empty()) {
    if (write_queue_.front().heartbeat) {
      ++heartbeats_since_data_;
      heartbeat_written_ = true;
    }
    write_queue_.pop_front();
  }
  if (write_queue_.empty()) return;
  writing_ = true;
  // The entry stays at the front until its write completes, because async_write reads straight
  // from its memory.
  const packet_buffer& b = write_queue_.front().buf;
  boost::asio::async_write(socket_, boost::asio::buffer(b.data + b.read, static_cast<std::size_t>(b.unread())),
                           [self = shared_from_this()](const boost::system::error_code& e, std::size_t n) {
                             self->handle_write(e, n, true);
                           });
}

// deadline_wait_ is cleared first, or stop_in_loop would take this wait as still pending and not
// finish.
void tcp_client::handle_reconnect(const boost::system::error_code&) {
  deadline_wait_ = false;
  if (stopping_.load()) {
    stop_in_loop("reconnect timer stopped");
    return;
  }
  if (deadline_.expiry() > std::chrono::steady_clock::now()) {
    stop_in_loop("handle_reconnect canceled");
    return;
  }
  log(log_info, "<handle_reconnect>\n");
  start_in_loop();
}

// The text is only for the log: without an error code, a failed resolve step reads
// "null<--->resolve error".
void tcp_client::stop_with_error(const boost::system::error_code& ec, const char* reason) {
  char text[256];
  const std::string what = ec ? ec.message() : std::string("null");
  const int n = std::snprintf(text, sizeof text, "%s<--->%s", what.c_str(), reason ? reason : "null");
  stop_in_loop(n > 0 ? text : nullptr);
}

// The flag drops first, so post_data refuses new data at once. Closing makes pending socket
// operations complete with an error, and their handlers then carry the stop on.
void tcp_client::close_socket() {
  socket_open_ = false;
  if (!socket_.is_open()) return;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// Runs several times per stop. The first call closes and cancels; each handler that comes back
// clears its own flag and calls again, and the call that finds no flag set does the cleanup. A new
// asynchronous operation therefore needs a flag in the check below and a handler that calls here
// when stopping_ is set.
void tcp_client::stop_in_loop(const char* text) {
  log(log_info, "<stop_in_loop>, message:%s\n", text ? text : "null");
  stopping_ = true;
  close_socket();
  if (resolving_) resolver_.cancel();
  if (deadline_wait_) deadline_.cancel();
  if (tick_wait_) tick_.cancel();
  if (resolving_ || reading_ || writing_ || deadline_wait_ || tick_wait_ || unpacking_) return;

  // Reports the end once per attempt. An owner's stop during the reconnect delay passes here again
  // but sends no second closed status.
  if (!closed_reported_) {
    closed_reported_ = true;
    handle_connect_status(kStatusNetworkClosed);
  }
  stopping_ = false;
  state_ = loop_state::start;
  read_wait_ = write_wait_ = heartbeat_wait_ = 0;
  heartbeats_since_data_ = 0;
  heartbeat_written_ = false;
  rx_.read = rx_.write = 0;
  (void)kavro::buffer_reserve(rx_, kRecvStep);
  // Must wait until no write is in flight, since async_write would still be reading the front
  // entry.
  write_queue_.clear();
  reset_counters();
  {
    // Lock order is event_mutex_ first, then the event's own mutex. stop_sync releases the latter
    // before it takes event_mutex_, so the two cannot block each other.
    std::lock_guard<std::mutex> g(event_mutex_);
    log(log_info, "<stop_in_loop>, e_:%p,m_:%p\n", static_cast<void*>(event_), static_cast<void*>(&event_mutex_));
    if (event_ != nullptr) {
      // Notified under its mutex: the waiter cannot return and take the
      // event off its stack before the notification is done.
      std::lock_guard<std::mutex> lk(event_->m);
      event_->signalled = true;
      event_->cv.notify_all();
      event_ = nullptr;
    } else if (owner_stop_.load()) {
      log(log_info, "<stop_async> end\n");
    }
  }
  if (owner_stop_.load()) {
    // A stop by the owner is final; keep the flag up so that nothing posted
    // later (data, requests) starts work on a finished client.
    stopping_ = true;
    return;
  }
  // Reached only when the connection ended without the owner asking. With auto_connect_ off no
  // timer is set, and the client stays idle.
  if (auto_connect_) arm_deadline(kReconnectDelay, &tcp_client::handle_reconnect);
}

}  // namespace qx
