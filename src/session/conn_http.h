// The control connection to a device logged in over its HTTP API: the login
// stages on one stream (login range, web login, device and channel
// information), then the event check as a long poll on that stream; heartbeats
// on a second stream; logout on stop. Every answer goes to the supervisor,
// which turns it into status codes and caller callbacks and says whether to go
// on.
//
// Everything runs on one io context's thread, except set_event_check. The
// object is held by std::shared_ptr and every completion holds a strong
// reference, so it lives until the last completion has run. A stopped
// connection reports nothing.
//
// The JSON readers and writers of the login stages, the event check and the
// stream-key answer are pure functions declared at the end, so the fuzzer and
// the tests reach them without a socket.
#pragma once

#include <json/json.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/login_record.h"
#include "session/status_receiver.h"

namespace kavro {

class conn_http_or_https : public std::enable_shared_from_this<conn_http_or_https> {
 public:
  conn_http_or_https(http_status_receiver* supervisor, boost::asio::io_context& io, bool is_https);
  ~conn_http_or_https();
  conn_http_or_https(const conn_http_or_https&) = delete;
  conn_http_or_https& operator=(const conn_http_or_https&) = delete;

  // On the io thread, once.
  void start(device_login_record record);
  // On the io thread; later calls change nothing. Sends "/API/Web/Logout" when
  // the login stream is idle and the session is known.
  void stop();
  // From any thread: the event-check text for the bodies built from now on;
  // a text that is no JSON clears it.
  void set_event_check(const std::string& text);
  bool stopped() const { return stopped_ != 0; }
  // Whether the web login was sent again with an Authorization field.
  bool auth_tried() const { return auth_tried_ != 0; }

 private:
  using tcp = boost::asio::ip::tcp;
  using request_type = boost::beast::http::request<boost::beast::http::string_body>;

  // One TCP connection of either stream, TLS on top when the device speaks
  // HTTPS. What an operation in flight refers to lives here, so a replaced
  // stream's late completion never touches the buffers of its successor.
  struct stream {
    explicit stream(boost::asio::io_context& io);
    boost::beast::ssl_stream<boost::beast::tcp_stream> tls;
    boost::beast::tcp_stream& tcp() { return tls.next_layer(); }
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser;
    // Stages of the requests written and not yet answered, oldest first.
    std::deque<std::uint32_t> stages;
    // The bytes of the request being written; kept until its completion.
    std::string out;
    bool ready = false;    // connected, debug message written, handshake done
    bool writing = false;  // a write is outstanding
    bool reading = false;  // a read is outstanding
    // Heartbeat stream: write a heartbeat as soon as the stream is ready
    // (otherwise the next tick of the timer writes it).
    bool send_when_ready = true;
  };
  using stream_ptr = std::shared_ptr<stream>;
  enum class which : std::uint8_t { login, heart_beat };

  void on_resolve(const boost::system::error_code& error, const tcp::resolver::results_type& results);
  void connect_stream(which w);
  void on_connect(const stream_ptr& s, which w, const boost::system::error_code& error);
  void on_dbg_msg_written(const stream_ptr& s, which w, const boost::system::error_code& error);
  void on_handshake(const stream_ptr& s, which w, const boost::system::error_code& error);
  void stream_ready(const stream_ptr& s, which w);
  void prepare_request(request_type& request, const char* target, std::string body);
  void send_stage_request();
  void write_request(const stream_ptr& s, which w, const request_type& request, bool reading);
  void on_write(const stream_ptr& s, which w, bool reading, const boost::system::error_code& error);
  void start_read(const stream_ptr& s, which w);
  void on_read(const stream_ptr& s, which w, const boost::system::error_code& error);
  void on_stage_response(std::uint32_t stage, const boost::beast::http::response<boost::beast::http::string_body>& r);
  void on_heart_beat_response(std::uint32_t stage,
                              const boost::beast::http::response<boost::beast::http::string_body>& r);
  bool make_authorization(const std::string& challenge);
  void keep_alive(bool reading);
  void arm_keep_alive_timer();
  void on_keep_alive_timer();
  void logout();
  void end(const char* text);
  void close_stream(stream_ptr& s);
  // A completion of a stream that is neither live stream closes it and does nothing more.
  bool is_current(const stream_ptr& s, which w);
  bool report(std::uint32_t status, const std::string& body, std::uint32_t stage);
  std::string event_check_request_body();
  void store_next_event_check_body(const std::string& answer);

  std::weak_ptr<conn_http_or_https> self_weak() { return weak_from_this(); }

  http_status_receiver* supervisor_;
  boost::asio::io_context& io_;
  std::uint32_t log_module_ = 11;
  std::uint8_t stopped_ = 0;
  std::uint8_t is_https_;
  std::string login_dbg_msg_, heart_beat_dbg_msg_;
  tcp::resolver resolver_;
  tcp::resolver::results_type endpoints_;
  stream_ptr login_stream_, heart_beat_stream_;
  std::uint8_t busy_ = 0;
  std::uint32_t stage_ = 1;
  request_type login_request_, heart_beat_request_;
  device_login_record record_;
  bool use_switch_path_ = false;
  std::uint8_t auth_tried_ = 0;
  std::uint8_t logout_started_ = 0;
  std::uint32_t keep_alive_mode_ = 2;
  std::uint8_t timer_armed_ = 0;
  std::uint8_t timer_pending_ = 0;
  boost::asio::steady_timer keep_alive_timer_;
  // Guards record_.extra_json and the event-check bodies: set_event_check
  // runs on the caller's thread.
  std::mutex lock_;
  std::string event_check_body_;
  // The body the last event check carried: sent again when an answer gave
  // nothing to build the next one from.
  std::string last_event_check_body_;
  std::uint8_t build_event_check_ = 1;
};

// ---------------------------------------------------------------------------
// JSON of the HTTP API, read without exceptions
// ---------------------------------------------------------------------------
// Devices put any JSON type anywhere; these readers see a value of another
// type as absent, so no answer can throw out of a handler.

namespace json_read {
// Parses with the reader's default settings; false for no JSON (also when
// the reader gives up on deep nesting).
bool parse(std::string_view text, Json::Value& out);
// The member `key` of an object, or null for a missing member or a non-object.
const Json::Value* member(const Json::Value& v, const char* key);
// A string member, or `fallback`.
std::string text(const Json::Value& v, const char* key, const std::string& fallback = {});
// A signed 32-bit number member (a number out of range reads as 0), or 0.
std::int32_t int32(const Json::Value& v, const char* key);
// An integer member cut to 64 bits, or 0.
std::uint64_t uint64(const Json::Value& v, const char* key);
// true, or a non-zero integer.
bool truthy(const Json::Value& v, const char* key);
}  // namespace json_read

// The stage names of the log lines and of the P2P debug message.
const char* login_stage_name(std::uint32_t stage, bool second);

// The web login body {"data":{...}} (or {"data":null}), written with the JSON
// writer's default settings.
std::string web_login_body(const device_login_record& record);

// {"data":"<text>","version":"1.0"}, compact.
std::string first_event_check_body(const std::string& event_check_text);
// The body built from an event-check answer, compact with sorted keys; nullopt
// when the answer is no JSON object or the text does not parse.
std::optional<std::string> next_event_check_body(std::string_view answer, const std::string& event_check_text);

// The status code of a refused answer: 104, 105, 161, or by the "error_code"
// of a 400 (153, 104, 159, 162, 163, anything else 155).
std::uint32_t http_refusal_code(std::uint32_t status, std::string_view body);

// What a login-range answer says, its facts stored into `record`.
struct login_range_result {
  bool parsed = false;           // JSON at all
  bool has_data = false;         // "data" is an object
  bool version_missing = false;  // "data" lacks "http_api_version" (or it is null)
  bool first_login = false;      // "first_login_flag" true: the device wants activation
};
login_range_result read_login_range(std::string_view body, device_login_record& record);
// The 65504 text: {"info":{...}} written with the default stream writer.
std::string login_range_info_json(const device_login_record& record, std::string_view body);

inline constexpr std::uint32_t kHttpDeviceInfoSize = 1232;
// Builds the device-information block from a device-information answer and
// stores its facts in `record`; false when the answer is no JSON.
bool read_device_info(std::string_view body, std::array<std::uint8_t, kHttpDeviceInfoSize>& block,
                      device_login_record& record);
// Bits 40 to 43 of "dev_type" name the device class.
inline bool is_device_class7(std::uint64_t dev_type) { return ((dev_type >> 40) & 0xF) == 7; }
// The first 256 channel names of a channel-information answer; nullopt when
// it is no JSON.
std::optional<std::vector<std::string>> read_channel_names(std::string_view body);

}  // namespace kavro
