// The asynchronous control connection to a device reached over its own message
// protocol on the media port: resolve, connect, log in (plain, scrambled or
// after the SRP-6 secure login), keep the login with heartbeats, and report
// every step and every loss to the session supervisor as a status code.
//
// Everything runs on one io context's thread; the object takes no locks. It is
// held by std::shared_ptr and every completion holds a strong reference, so it
// lives until the last completion has run. A stopped connection reports nothing
// and starts no new connect, receive or timer wait.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "protocol/protocol.h"
#include "runtime/tick_timer.h"
#include "session/login_record.h"
#include "session/status_receiver.h"

namespace kavro {

class conn_media : public std::enable_shared_from_this<conn_media> {
 public:
  // One outstanding device request or query, kept under the sequence number of
  // its message until its reply, its time-out, its stop or the close. A request
  // settles the caller's promise exactly once; a query delivers its replies to
  // the callbacks of the caller's record.
  class timeout_task : public std::enable_shared_from_this<timeout_task> {
   public:
    using promise_ptr = std::shared_ptr<std::promise<std::uint32_t>>;

    timeout_task(boost::asio::io_context& io, std::uint32_t seq, bool is_query, promise_ptr promise,
                 std::weak_ptr<conn_media> conn);
    ~timeout_task();
    timeout_task(const timeout_task&) = delete;
    timeout_task& operator=(const timeout_task&) = delete;

    // Takes from the record what the reply needs; a request arms its time-out.
    void start(std::uint32_t timeout_ms, const std::uint8_t* request, std::uint32_t kind, const msghead& sent);
    // Handles one reply; `done` tells the caller whether the task has ended.
    void on_reply(const msghead& reply, const std::uint8_t* payload, std::uint8_t& done);
    // Ends the task without a reply; a query gets one empty delivery.
    void cancel();
    bool done() const { return done_ != 0; }

   private:
    void on_timer();
    void cancel_timer();
    void settle(std::uint32_t value);
    void deliver(const std::uint8_t* payload, std::uint32_t length, std::uint16_t ack);
    std::uint32_t request_result(const msghead& reply, const std::uint8_t* payload);
    void take(const std::uint8_t* record, std::size_t offset, std::size_t length);
    std::uint32_t u32_at(std::size_t offset) const;
    template <typename T>
    T ptr_at(std::size_t offset) const {
      T value{};
      std::memcpy(&value, fields_.data() + offset, sizeof value);
      return value;
    }

    std::uint8_t done_ = 0;
    std::uint8_t timer_armed_ = 0;
    boost::asio::steady_timer timer_;
    std::uint32_t log_module_ = 11;
    promise_ptr promise_;
    std::uint8_t settled_ = 0;
    std::uint32_t seq_;
    std::weak_ptr<conn_media> conn_;
    std::uint8_t is_query_;
    std::uint8_t* request_ = nullptr;
    std::uint32_t kind_ = 0;
    // Queries: the sent head steers the delivery.
    msghead sent_{};
    std::uint32_t deliver_mode_ = 0;
    void* callback_ = nullptr;
    void* user_ = nullptr;
    std::uint8_t final_flag_ = 0;
    void* error_callback_ = nullptr;
    // Requests: the fields of the caller's record that the reply handling
    // reads, each at its own offset; nothing else of the record is read.
    std::array<std::uint8_t, 208> fields_{};
  };

  // On the io thread: builds, packs and queues one device request of `kind`
  // (1 to 23) and settles `promise` or hands it to the request's task.
  void send_request(timeout_task::promise_ptr promise, const void* record, std::uint32_t main, std::uint32_t kind,
                    std::uint16_t extra);
  // On the io thread: drops the query of `seq` without a last delivery and,
  // when a stop message head is given and the connection is logged in, sends it.
  void stop_query(std::uint32_t seq, const std::uint8_t* stop_main_and_size);

  conn_media(login_status_receiver* supervisor, boost::asio::io_context& io);
  ~conn_media();
  conn_media(const conn_media&) = delete;
  conn_media& operator=(const conn_media&) = delete;

  // On the io thread, once.
  void start(device_login_record record);
  // On the io thread; later calls change nothing.
  void stop();

  // 0 not logged in, 1 logged in, 2 closed.
  std::uint32_t login_state() const { return login_state_; }
  // The security mode messages are framed in: 0 plain, 1 scrambled, 2 or 4 enveloped.
  std::uint32_t mode() const { return mode_; }
  bool stopped() const { return stopped_ != 0; }

  // Hands received bytes to the receive path as if a receive had completed
  // with them, without a socket (the fuzzer drives the framing this way). Sends
  // that result find no socket and close the connection as a failed send would.
  void feed_received(std::span<const std::uint8_t> bytes);
  // Puts the connection into a secure mode with a key negotiated elsewhere, so
  // the fuzzer reaches the envelope openers without a login.
  void adopt_session_keys(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* iv, std::size_t iv_len,
                          std::uint32_t mode);

 private:
  enum class loop_state : std::uint8_t { starting, reading, finished };

  // An outgoing message, built once and freed when its send completes.
  struct queued_packet {
    packet_buffer buf;
    std::uint8_t heartbeat = 0;
  };

  // A packet to fill: the one kept from the last small send, or a new one. A
  // logged-in connection sends a heartbeat every few seconds for as long as it
  // lives; keeping one small packet spares it the allocations of each.
  std::unique_ptr<queued_packet> take_packet();
  void recycle_packet(std::unique_ptr<queued_packet> packet);

  using tcp = boost::asio::ip::tcp;

  void on_resolve(const boost::system::error_code& error, const tcp::resolver::results_type& results);
  void connect();
  void on_connect(const boost::system::error_code& error);
  void session_loop(const boost::system::error_code& error, std::size_t bytes);
  // Handles every whole message in the receive buffer; false after a close.
  bool drain_recv_buffer();
  void start_read();
  int send_login(queued_packet& out);
  int pack(std::span<const std::uint8_t> message, queued_packet& out, std::uint32_t* seq_out);
  // Packs and queues one message; false when it could not be packed.
  bool pack_and_send(std::span<const std::uint8_t> message);
  bool unpack(std::uint8_t* message, std::size_t length, std::span<const std::uint8_t>& plain);
  int on_message(std::span<const std::uint8_t> plain);
  int on_login_family(msghead& head, const std::uint8_t* payload);
  int on_secure_step(msghead& head, const std::uint8_t* payload);
  void on_login_reply(msghead& head, const std::uint8_t* payload);
  // Replies to device requests, matched to their tasks by seq only.
  void route_request_reply(const msghead& head, const std::uint8_t* payload);
  bool on_request_reply(const msghead& head, const std::uint8_t* payload);
  void on_query_reply(const msghead& head, const std::uint8_t* payload);
  void erase_request(std::uint32_t seq, const timeout_task* task);
  void send_remote_terminal_info();
  void send_packet(std::unique_ptr<queued_packet> packet);
  void on_write(const boost::system::error_code& error, std::size_t bytes);
  // The first `count` packets of the queue went whole: they leave it.
  void packets_written(std::size_t count);
  void on_recv_timer();
  void arm_recv_timer(unsigned ticks = 1);
  // The receive tick's count by time t (ticks due by then).
  std::uint64_t ticks_by(tick_timer::clock::time_point t) const;
  void reset_silence();
  void on_error(const boost::system::error_code& error, const char* text);
  void close_socket();
  void cancel_tasks();
  void report(std::uint32_t code, const boost::system::error_code& error = {}, const char* text = nullptr);
  bool may_forward_data() const;

  login_status_receiver* supervisor_;
  boost::asio::io_context& io_;
  std::uint8_t stopped_ = 0;
  std::string dbg_msg_;
  tcp::resolver::results_type endpoints_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  loop_state coro_state_ = loop_state::starting;
  // One of the many ticks of the context, woken together (runtime/tick_timer.h).
  // What its handler counts sits beside it: the tick list has just brought the
  // timer into the cache, so a tick of an idle connection misses little else.
  tick_timer recv_timer_;
  std::uint8_t recv_timer_armed_ = 0;
  std::uint8_t heartbeat_sent_ = 0;
  // The receive tick counts silence (16 ticks end the connection unless
  // heartbeats went out) and heartbeats (one every 6 ticks). Rather than be
  // woken every tick to count, it waits until the next tick where a count
  // reaches its limit. Counts are kept as the tick they start after: ticks_
  // ticks have passed by last_tick_, and a reset between wakes starts its
  // count at the last tick due by then, as a tick of one second would have.
  std::uint64_t ticks_ = 0;
  tick_timer::clock::time_point last_tick_{};
  std::uint64_t silence_from_ = 0;
  std::uint64_t heartbeat_from_ = 0;
  std::uint32_t waiting_ticks_ = 1;
  std::int32_t unanswered_heartbeats_ = 0;
  std::uint32_t login_state_ = 0;
  device_login_record record_;
  std::uint8_t relogin_pending_ = 0;
  std::uint32_t login_method_ = 2;
  std::uint8_t mode_fixed_ = 0;
  std::uint32_t mode_ = 1;
  std::uint32_t device_mode_ = 1;
  std::uint8_t reading_ = 0;
  std::uint8_t writing_ = 0;
  std::uint8_t direct_writes_ = 0;  // the connected socket is non-blocking: writes are tried at once
  std::size_t packets_in_write_ = 0;
  std::deque<std::unique_ptr<queued_packet>> send_queue_;
  std::unique_ptr<queued_packet> spare_packet_;
  packet_buffer recv_buffer_;
  std::uint32_t msg_seq_ = 0;
  std::uint32_t envelope_seq_ = 0;
  qx_srp6_client srp_;
  std::map<std::uint32_t, std::shared_ptr<timeout_task>> pending_requests_;
  std::map<std::uint32_t, std::shared_ptr<timeout_task>> pending_queries_;
};

}  // namespace kavro
