// Media stream clients: one asynchronous client of the "MPTg" stream protocol
// per media stream, held by a wrapper that a feature handle owns.
//
//   time and label texts     parse_date_time, format_utc_time, mask_host_label
//   the wire codec           mptg_head, mptg_cut, mptg_unpack, mptg_build,
//                            mptg_open_body, mptg_open_payload, parse_json
//                            (pure functions, fuzzed in fuzz/fuzz_mptg_*)
//   the connection engine    qx::tcp_client (resolve, connect, read loop,
//                            write queue, 2-second tick, stop, reconnect)
//   the protocol             qx::stream_client (handshake, small messages,
//                            dispatch of received messages, flow control)
//   the wrapper              qx::base_client_wrapper and stream_params
//
// Every client lives on one io thread of io_pool for its whole life; the
// wrapper's operations run on the feature handle's thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavro.h"
#include "protocol/protocol.h"
#include "runtime/runtime.h"

namespace Json {
class Value;
}

namespace qx {

using kavro::packet_buffer;

// ---------------------------------------------------------------------------
// Time and label texts
// ---------------------------------------------------------------------------

// "YYYY-MM-DD HH:MM:SS" with free number widths; 0, or -1 when the text does
// not have that form (year, month and day may already be stored then). The
// reserved byte is left alone.
int parse_date_time(const char* text, KavroDateTime* out);
// Microseconds since 1970 (UTC), rounded to the nearest second, as
// "%04d-%02d-%02d %02d:%02d:%02d"; "0000-00-00 00:00:00" beyond the calendar.
std::string format_utc_time(std::uint64_t time_us);
// "192***64_9000" from 192.168.1.64 and 9000; "null_<port>" for a host with
// fewer than two dots. Keeps full device addresses out of the log files.
std::string mask_host_label(std::string_view host, std::uint16_t port);

// ---------------------------------------------------------------------------
// Result codes and status texts
// ---------------------------------------------------------------------------

enum stream_result : int {
  kStreamOk = 0,
  kStreamFail = -1,
  kStreamEncryptError = -3,
  kStreamDecryptError = -4,
  kStreamJsonNotObject = -5,
  kStreamParseHeadError = -6,
  kStreamParseBodyError = -7,
  kStreamBufferResizeError = -8,
  kStreamBufferAppendError = -9,
  kStreamAllocError = -10,
  kStreamHeadTooBig = -11,
  kStreamFrameTagError = -12,
  kStreamFrameBodySizeError = -13,
  kStreamHeadSizeIncorrect = -14,
  kStreamVersionError = -15,
  kStreamNeedOpenssl = -16,
};
const char* stream_error_text(int code);

// Status numbers: the engine reports 1 to 4, the protocol the rest.
enum stream_status : int {
  kStatusResolving = 1,
  kStatusStartOpen = 2,
  kStatusConnected = 3,
  kStatusNetworkClosed = 4,
  kStatusOpenSuccess = 6,
  kStatusOpenFailed = 7,
  kStatusFrameArrived = 8,
  kStatusFileNetEnd = 9,
  kStatusRecordNoData = 10,
};
// The text of a status number, null for the numbers without one.
const char* stream_status_text(int number);
// The status number of a device result 400 to 414, 0 for none (407 among them).
int status_for_device_result(int result);
// {"status":"%s","session_index":%d}, or {"status":"%s"} while the index is 0;
// empty when the text is empty or too long.
std::string status_json(const char* text, std::uint32_t session_index);

using stream_status_callback = void (*)(const char* json_text, void* user);
using stream_data_callback = bool (*)(const std::uint8_t* data, std::uint32_t length, void* user);

// ---------------------------------------------------------------------------
// The wire codec
// ---------------------------------------------------------------------------

inline constexpr std::size_t kMptgHeadSize = 16;
// A message, head included, stays below 16 MiB.
inline constexpr std::uint64_t kMptgMaxMessage = 0x1000000;
inline constexpr std::uint32_t kMaxFrameLength = 0x1000000;
inline constexpr std::uint32_t kSealWholePayload = 0x7FFFFFFF;

struct mptg_head {
  std::uint32_t magic = 0;
  std::uint32_t json_head_len = 0;
  std::uint32_t json_body_len = 0;
  std::uint32_t total_len = 0;
};

// A whole received message, in place in the receive buffer.
struct mptg_view {
  std::uint8_t* data = nullptr;  // the message's first byte (its 16-byte head)
  mptg_head head;
  std::uint8_t* json_head() const { return data + kMptgHeadSize; }
  std::uint8_t* json_body() const { return json_head() + head.json_head_len; }
  std::uint8_t* payload() const { return json_body() + head.json_body_len; }
  std::uint64_t payload_len() const {
    return std::uint64_t{head.total_len} - head.json_head_len - head.json_body_len;
  }
};

// Looks at the bytes that arrived: > 0 the length of the whole message at the
// front, 0 when more bytes are needed, or -11 (too long) or -14 (lengths that
// do not fit). All sums are taken in 64 bits. The magic is not compared.
std::int64_t mptg_cut(std::span<const std::uint8_t> in, mptg_head& head);

// Hands every whole message of `rx` to `on_message` (int(mptg_view&)), moving
// the read position over it; returns 0 when all whole messages were taken, the
// cutter's code, or the first non-zero result of `on_message`. `keep_going`
// (bool()) is asked before each message, so a stop inside a callback ends it.
template <typename OnMessage, typename KeepGoing>
int mptg_unpack(packet_buffer& rx, OnMessage&& on_message, KeepGoing&& keep_going) {
  while (rx.unread() >= kMptgHeadSize && keep_going()) {
    mptg_view v;
    v.data = rx.data + rx.read;
    const std::int64_t n = mptg_cut({v.data, static_cast<std::size_t>(rx.unread())}, v.head);
    if (n < 0) return static_cast<int>(n);
    if (n == 0) return 0;
    const int r = on_message(v);
    if (r != 0) return r;
    rx.read += static_cast<std::uint64_t>(n);
    if (rx.read == rx.write) rx.read = rx.write = 0;
  }
  return 0;
}

struct stream_key {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;  // only 32 seals and opens
};

// Appends one message to `out`: the P2P debug message when `dbg_text` is not
// null, the 16-byte head, the JSON head, the JSON body (sealed unless clear)
// and the payload, whose first `seal_n` bytes are sealed. One reservation for
// the whole message; on failure `out` is as it was. 0, -3 (sealing failed),
// -10 (no memory) or -15 (a payload to seal under the clear-text version).
int mptg_build(packet_buffer& out, const char* dbg_text, std::string_view json_head, std::string_view json_body,
               const std::uint8_t* payload, std::size_t payload_len, std::size_t seal_n, stream_key key, bool clear);

// Opens the body in place; `plain_len` gets its plain length. 0 or -4.
int mptg_open_body(const mptg_view& m, stream_key key, bool clear, std::size_t& plain_len);
// Opens the payload's sealed block in place; the frame lies at `offset`,
// `length` bytes long, inside the payload. 0, -4 (a block that does not open,
// or one that does not lie inside the payload: 1 to 28 bytes or longer than
// it) or -15 (a sealed block under the clear-text version).
int mptg_open_payload(const mptg_view& m, stream_key key, bool clear, std::uint32_t encrypt_length,
                      std::size_t& offset, std::size_t& length);

// What parse_json read from a head and then the opened body of one message.
// Members of another JSON type than expected count as absent.
struct mptg_json {
  std::int32_t kind = 0;
  std::int32_t result = 0;
  std::uint32_t encrypt_length = 0;
  bool result_in_body = false;  // a body with "result": the first one opens the stream
  bool has_check_id = false;
  bool has_session_id = false;
  bool has_index_time = false;
  std::string check_id, session_id;
  std::uint64_t index_time = 0;
};
// 0, -1 (a body with none of the expected members) or -5 (not a JSON object,
// or one nested more than 32 levels deep). `live` reads "index_time". A
// leading UTF-8 byte-order mark is skipped; only the root object's members
// count, the first of two equal names.
int parse_json(const char* text, std::size_t length, bool live, mptg_json& io);

// JsonCpp's stream writer with its default settings.
std::string write_json(const Json::Value& v);

// ---------------------------------------------------------------------------
// Stream parameters and start arguments
// ---------------------------------------------------------------------------

struct stream_params {
  std::string id;
  std::vector<std::uint8_t> key_bytes;
  std::vector<char> key_text;  // NUL-terminated
  std::string host;
  std::string log_label;
  std::int32_t media_port = 0;
  std::int32_t channel = -1;
  std::uint32_t session_index = 0;
  bool p2p = false;
  bool analog_channel = false;
  std::int32_t clear_text = 0;

  stream_params() = default;
  stream_params(const stream_params& o) = default;
  stream_params& operator=(const stream_params& o);
  ~stream_params();
  void wipe_key();
  stream_key key() const { return {key_bytes.data(), key_bytes.size()}; }

  // Reads the keys of a start JSON object; 0, or -3 when a value has a JSON
  // type that cannot be converted (nothing is changed then).
  int parse(const Json::Value& root, bool ignore_channel);
};

// The types of every key a start JSON may carry; false when one would not
// convert.
bool start_json_types_ok(const Json::Value& root);

struct stream_start_args {
  const char* json = nullptr;
  stream_status_callback status_callback = nullptr;
  stream_data_callback data_callback = nullptr;
  void* user = nullptr;
  std::uint8_t marker_first = 0;
  std::uint8_t marker_second = 0;
};

// ---------------------------------------------------------------------------
// Clients
// ---------------------------------------------------------------------------

class base_client_wrapper;

class base_client {
 public:
  virtual ~base_client() = default;
  virtual int start() = 0;                           // slot 1
  virtual int stop_async(const char* reason) = 0;    // slot 2
};

struct write_entry {
  packet_buffer buf;
  std::uint8_t heartbeat = 0;
};

class tcp_client : public base_client, public std::enable_shared_from_this<tcp_client> {
 public:
  tcp_client(boost::asio::io_context& io, std::int32_t log_module);
  ~tcp_client() override;
  tcp_client(const tcp_client&) = delete;
  tcp_client& operator=(const tcp_client&) = delete;

  void set_target(const std::string& host, const std::string& label, std::uint16_t port, std::int32_t channel,
                  bool auto_connect);
  int start() override;
  int stop_async(const char* reason) override;
  // Waits until the stop has completed on the io thread. On the client's own
  // io thread it stops in place and returns without waiting.
  int stop_sync(const char* reason);
  // Sends a copy of the bytes as one kind-8 message: 0, -1 when stopping or
  // not connected, -10 without memory.
  int post_data(const std::uint8_t* bytes, std::uint32_t length);

  boost::asio::io_context& io() { return io_; }
  std::int32_t log_module() const { return log_module_; }
  const std::string& log_label() const { return label_; }
  std::int32_t channel() const { return channel_; }
  void set_auto_connect(bool on) { auto_connect_ = on; }

  // Limits in protocol seconds.
  static constexpr std::uint32_t kResolveDeadline = 5, kConnectDeadline = 5, kReconnectDelay = 5,
                                 kReadTimeout = 15, kWriteTimeout = 15, kHeartbeatInterval = 5, kTick = 2;

 protected:
  // Io thread only.
  void queue_write(write_entry&& e);
  void stop_in_loop(const char* text);
  bool stopping() const { return stopping_.load(); }
  bool owner_stopped() const { return owner_stop_.load(); }

  virtual int packer(write_entry& out) = 0;                  // slot 3
  virtual int unpacker(packet_buffer& rx) = 0;               // slot 4
  virtual int send_heat_beat(write_entry& out) = 0;          // slot 5
  virtual int handle_connect_status(int number) = 0;         // slot 6
  virtual void reset_counters() = 0;                         // slot 7
  virtual void send_from_out(packet_buffer& payload) = 0;    // slot 8

  // The "[%s ch:%d this:%p] " prefix and the client's module.
  void log(std::int32_t level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

  const std::int32_t log_module_;
  boost::asio::io_context& io_;

 private:
  enum class loop_state : std::uint32_t { start, reading, finished };

  void start_in_loop();
  void start_resolve();
  void handle_resolve(const boost::system::error_code& ec, boost::asio::ip::tcp::resolver::results_type results);
  void session_loop(const boost::system::error_code& ec, std::size_t n, bool connect_completion);
  void handle_async_timer(const boost::system::error_code& ec);
  void handle_read_deadline_timer(const boost::system::error_code& ec);
  void handle_write(const boost::system::error_code& ec, std::size_t n, bool real_completion);
  void handle_reconnect(const boost::system::error_code& ec);
  void stop_with_error(const boost::system::error_code& ec, const char* reason);
  void arm_deadline(std::uint32_t seconds, void (tcp_client::*handler)(const boost::system::error_code&));
  void arm_tick();
  void close_socket();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer tick_;
  void (tcp_client::*deadline_handler_)(const boost::system::error_code&) = nullptr;
  loop_state state_ = loop_state::start;
  std::uint32_t heartbeats_since_data_ = 0;
  std::uint32_t read_wait_ = 0, write_wait_ = 0, heartbeat_wait_ = 0;
  std::string host_;
  std::string label_;
  std::uint16_t port_ = 0;
  std::int32_t channel_ = -1;
  // Set and read by other threads too.
  std::atomic<bool> owner_stop_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> socket_open_{false};
  bool auto_connect_ = false;
  bool resolving_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool deadline_wait_ = false;
  bool tick_wait_ = false;
  bool closed_reported_ = false;
  bool unpacking_ = false;  // a callback may stop the client while its frame is in the buffer
  std::deque<write_entry> write_queue_;
  packet_buffer rx_;
  std::mutex event_mutex_;
  struct stop_event {
    std::mutex m;
    std::condition_variable cv;
    bool signalled = false;
    std::atomic<bool> claimed{false};  // by the posted step, or by the waiter when no io thread is left
  };
  stop_event* event_ = nullptr;
  bool heartbeat_written_ = false;
};

class stream_client : public tcp_client {
 public:
  stream_client(boost::asio::io_context& io, base_client_wrapper* owner, std::int32_t log_module);
  ~stream_client() override;

  // Parses the start JSON, empties the held session, copies the callbacks,
  // sets the target and starts. `fresh` is false for start_reset, which keeps
  // the order-check state. 0, -1 (missing arguments, a start text that is no
  // JSON object) or -3 (a value of the wrong JSON type: nothing changed).
  int start_outside(const stream_start_args* args, bool fresh = true);

  // Received messages; io thread. Public for the fuzz target.
  int dispatch_msg(const mptg_view& m);
  void handle_request_more(bool asked);
  // Posts handle_request_more(true) onto the io thread.
  void request_more_async();
  void handle_result_code(int result);
  void send_status(const char* text);

  base_client_wrapper* owner() const { return owner_; }

 protected:
  int packer(write_entry& out) override;
  int unpacker(packet_buffer& rx) override;
  int send_heat_beat(write_entry& out) override;
  int handle_connect_status(int number) override;
  void reset_counters() override;
  void send_from_out(packet_buffer& payload) override;

  virtual void packer_json_head(Json::Value& head) = 0;  // slot 9
  virtual void packer_json_body(Json::Value& body) = 0;  // slot 10
  // The concrete client's own start keys; must change nothing when it fails.
  virtual int parse_start_keys(const Json::Value& root);
  // Whether the client reconnects by itself after its start keys.
  virtual bool wants_auto_connect() const { return false; }

  int send_small_msg(write_entry& out, std::int32_t kind, const std::uint8_t* payload, std::size_t payload_len);

  base_client_wrapper* const owner_;
  std::uint32_t seq_;
  bool first_message_sent_ = false;
  bool stream_open_ = false;
  bool first_frame_ = false;
  bool payload_logged_ = false;
  bool request_pending_ = false;
  bool asked_ = false;
  bool refused_ = false;
  bool version_error_logged_ = false;
  std::uint32_t dropped_ = 0;
  std::uint32_t out_encrypt_limit_ = 0;
  bool half_duplex_ = false;

 private:
  int packer_first(write_entry& out);
  int packer_second(write_entry& out);
  int deliver_frame(const std::uint8_t* frame, std::uint32_t length, bool encrypted);
  int end_of_recording(int kind);
  std::uint8_t marker_[kavro::kFrameHeadSize] = {};
};

// ---------------------------------------------------------------------------
// The wrapper
// ---------------------------------------------------------------------------

class base_client_wrapper {
 public:
  base_client_wrapper() = default;
  virtual ~base_client_wrapper();  // slot 0: stops a client still held
  base_client_wrapper(const base_client_wrapper&) = delete;
  base_client_wrapper& operator=(const base_client_wrapper&) = delete;

  virtual int start_reset(const char* json) = 0;  // slot 1
  virtual int close_file() { return -1; }          // slot 2
  virtual void set_password(const char* text);     // slot 3

  // stop_sync of the held client with the reason, then releases it; -1 when
  // none is held.
  int stop(const char* reason);

  stream_params params;
  std::string session_id;
  std::string check_id;
  stream_data_callback data_callback = nullptr;
  stream_status_callback status_callback = nullptr;
  void* user = nullptr;
  std::uint64_t index_time = 0;
  // Order check of the last delivered frame.
  std::uint8_t check_off = 1;
  char last_type = '0';
  std::uint64_t last_key_time = 0;  // last delivered frame that was not 'P'
  std::uint64_t last_time = 0;
  std::uint32_t last_no = 0;
  std::int32_t speed = 0;
  std::uint8_t marker_first = 0;
  std::uint8_t marker_second = 0;
  std::string password;
  std::shared_ptr<stream_client> client;

  void reset_order_check() {
    check_off = 1;
    last_type = '0';
    last_key_time = last_time = 0;
    last_no = 0;
  }

 protected:
  // The start of a concrete wrapper: holds `c` (made on io_pool's next
  // context) and returns its start_outside.
  int start_client(std::shared_ptr<stream_client> c, const stream_start_args* args);
  // start_reset: checks the new text first (-1 or -3 leave the running client
  // alone), then stops the held client and starts `c` with it.
  int restart_client(std::shared_ptr<stream_client> c, const char* json);
};

// ---------------------------------------------------------------------------
// The live stream client
// ---------------------------------------------------------------------------

class qx_live_client_wrapper;

// One live stream of a channel in one of the device's stream qualities.
class live_client : public stream_client {
 public:
  // `restarted`: made by start_reset, which never reconnects by itself.
  live_client(boost::asio::io_context& io, qx_live_client_wrapper* owner, bool restarted);
  // The wrapper's line once the client was started: "<start_outside>" or "<start_reset>".
  void log_start(const char* step, std::int32_t channel, const std::string& stream_name) const;

 protected:
  void packer_json_head(Json::Value& head) override;  // slot 9
  void packer_json_body(Json::Value& body) override;  // slot 10
  int parse_start_keys(const Json::Value& root) override;
  bool wants_auto_connect() const override { return auto_connect_; }

 private:
  qx_live_client_wrapper* live_owner_;
  bool restarted_;
  bool auto_connect_ = true;
};

std::shared_ptr<live_client> make_live_client(boost::asio::io_context& io, qx_live_client_wrapper* owner,
                                              bool restarted = false);

// The device stream name of a "stream type" text: exact matches only,
// "Mainstream" for anything else.
const char* live_stream_name(const Json::Value& root);

class qx_live_client_wrapper : public base_client_wrapper {
 public:
  qx_live_client_wrapper() = default;
  ~qx_live_client_wrapper() override;

  // Once, on a new wrapper: 0 started, -1 arguments missing, -3 not JSON.
  int start(const stream_start_args* args);
  // A fresh client with the new text, auto connect off: 0, or -3 when the
  // text is not JSON (the running client is left alone).
  int start_reset(const char* json) override;

  // "Mainstream", "Substream", ...; set by start, kept by start_reset.
  std::string stream_name;
};

}  // namespace qx
