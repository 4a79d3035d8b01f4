// A device that speaks the HTTP API on loopback (plain or TLS), for the tests
// of the HTTP-API control connection, the stream-key fetch and the HTTP
// client: login range, web login with Basic or Digest (MD5, SHA-256, with or
// without qop, userhash, one stale nonce), device and channel information,
// the held event check, heartbeats, logout and the stream key, each with the
// faults the client must tell apart. It checks the session fields of every
// request after the web login and records every body it received.
//
//   testdevice::http_api_device dev({.server = {.tls = true}, .auth = testdevice::http_auth::digest});
//   ASSERT_TRUE(dev.ok());
//   // ... connect the library to 127.0.0.1:dev.port() with dev.config().user/password ...
//   ASSERT_TRUE(dev.wait_for_event_checks(1, 5000));      // the client sits in the event check
//   dev.push_event(R"({"data":{"reader_id":7,"sequence":3,"lap_number":1}})");
//   EXPECT_TRUE(dev.session_problems().empty());
//   dev.set_fault("/API/Login/DeviceInfo/Get", {.status = 400, .error_code = "black_ip"});
//
// Paths and answers (every answer is JSON unless a fault says otherwise):
//   "/API/Login/Range"             {"data":{...range members...}} (or without "data")
//   "/API/Web/Login"               200 with Set-Cookie and "X-csrftoken", or 401 + WWW-Authenticate first
//   "/API/Login/DeviceInfo/Get"    {"data":{"dev_type":...,"channel_num":...,...}}
//   "/API/Login/ChannelInfo/Get"   {"data":{"channel_param":{"items":[{"channel":"CH1"},...]}}}
//   "/API/Event/Check"             held until push_event (device class 7: 404 here)
//   "/API/switch/Event/Check"      the same for device class 7 (404 for any other device)
//   "/API/Login/Heartbeat"         heartbeat_status; "/API/SystemConfig/General/Get" general_status
//   "/API/Web/Logout"              200, counted (the session stays valid)
//   "/API/Web/Get_Private_Key"     {"id_keys":[{"id":...,"key":...}]} or the chosen fault
//   "/API/AI/processAlarm/Get"     held until push_alarm
//   anything else                  404
// Methods are not checked: the probes ask "/API/Login/Range" with GET over TLS.
//
// Handlers run on the server's connection threads; stop() (also the
// destructor) releases every held event check and joins them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testdevice/http_server.h"
#include "testdevice/mptg_device.h"

namespace testdevice {

enum class http_auth : std::uint8_t {
  none,    // the web login is answered 200 at once
  basic,   // 401 with a Basic challenge, then 200 for the right credentials
  digest,  // 401 with a Digest challenge, then 200 for a response that verifies
};

// What "/API/Web/Get_Private_Key" answers.
enum class key_answer : std::uint8_t {
  good,          // {"id_keys":[{"id":key_id,"key":key}]}
  unauthorized,  // 401 with the device's challenge
  empty_list,    // {"id_keys":[]}
  empty_key,     // {"id_keys":[{"id":key_id,"key":""}]}
  not_json,      // 200 with a body that is not JSON
  empty_body,    // 200 with no body
};

// A fault answer for one path, in place of the normal one.
struct http_api_fault {
  int status = 400;
  std::string error_code{};            // non-empty: the body is {"error_code":"<text>"}
  std::optional<std::string> body{};   // the body as it stands (not JSON, empty, ...); wins over error_code
  int times = -1;                      // how many requests of the path get it; -1: every one
  bool close = false;                  // "Connection: close"
  bool http10 = false;                 // HTTP/1.0 answer, closed after it
  bool no_answer = false;              // never answered (held until stop)
  bool drop = false;                   // connection closed without an answer
  int delay_ms = 0;                    // real time before the answer
};
// A 401 fault carries the device's WWW-Authenticate challenge (when auth is
// not none), so the client may answer it.

// Device class in bits 40 to 43 of "dev_type".
constexpr std::uint64_t dev_type_of_class(std::uint64_t device_class, std::uint64_t low = 0x10) {
  return (device_class & 0xF) << 40 | low;
}

struct http_api_device_config {
  http_server_options server{};  // tls, port, debug prefix, stalls, head limit

  std::string user = "admin";
  std::string password = "admin123";

  // Web login.
  http_auth auth = http_auth::digest;
  std::string realm = "kavro-device";
  std::string algorithm{};     // Digest: "" names none (MD5), or "MD5", "SHA-256"
  bool qop = true;             // Digest: the challenge offers qop="auth"
  bool userhash = false;       // Digest: the challenge says userhash=true
  std::string nonce{};         // Digest: non-empty: every challenge carries this nonce (fixed test vectors)
  bool stale_once = false;     // the first Authorization that verifies is answered 401 stale=true with a new nonce
  bool refuse_verified = false;  // a verified Authorization is answered 401 again (the "401 twice" fault)
  bool send_cookie = true;     // Set-Cookie on the 200 login answer
  bool send_csrf = true;       // "X-csrftoken" on the 200 login answer
  std::string cookie = "session=3f2a9c; path=/; HttpOnly";  // Set-Cookie value; the Cookie value expected back
  std::string csrf_token = "c5b1e0d2";
  // Requests after the login whose Cookie or "X-csrftoken" is missing or wrong
  // are answered 401 (else only recorded in session_problems()).
  bool reject_bad_session = false;

  // Login range.
  bool range_data = true;         // "data" present
  bool range_api_version = true;  // "data" has "http_api_version"
  bool first_login_flag = false;  // "data"."first_login_flag"
  std::string range_body{};       // non-empty: the whole answer body as it stands

  // Device information.
  std::uint64_t dev_type = dev_type_of_class(1);
  std::string mac_addr = "00:1a:2b:3c:4d:5e";
  int channels = 4;               // "channel_num" and the number of channel items
  int analog_channels = 0;
  int sys_channels = 4;
  int play_backcap = 1;
  bool backward_play = true;
  bool enable_encryption = true;
  std::vector<std::string> channel_names{};  // default "CH1", "CH2", ...
  std::string device_info_body{};   // non-empty: the whole answer body as it stands
  std::string channel_info_body{};  // the same for the channel information

  // Heartbeats.
  int heartbeat_status = 200;  // "/API/Login/Heartbeat"; 404 sends the client to the other path
  int general_status = 200;    // "/API/SystemConfig/General/Get"

  // Stream key.
  key_answer key = key_answer::good;
  std::string key_id = "1";
  std::string key_text = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

  // Every answer.
  bool http10 = false;  // HTTP/1.0 answers, each connection closed after one answer
  bool close = false;   // "Connection: close" on every answer

  // Per-path faults, by target.
  std::map<std::string, http_api_fault> faults{};
  // Set: the API port also carries the device's "MPTg" streams (told from
  // HTTP and TLS by their first bytes), served by an mptg_device with this
  // configuration; its key id and key are the stream key's above, and it
  // seals unless enable_encryption is off.
  std::optional<mptg_device_config> stream{};

  // Non-zero: an event check held this long with nothing to report is
  // answered with an empty event, as devices answer within the client's 30 s
  // read limit. 0: held until push_event (what the tests script).
  int idle_event_check_ms = 0;

  // Screenshots ("/API/screenshots/Get"): {"result":"success","data":
  // {"img_data":<Base64 of screenshot>}}, the text cut into lines of 76
  // characters each ended by screenshot_line_end when that is not empty;
  // screenshot_body, when not empty, is the whole answer as it stands. With
  // screenshot_challenge every request without a verified Authorization is
  // answered 401 with the device's challenge.
  std::vector<std::uint8_t> screenshot{};
  std::string screenshot_line_end{};
  std::string screenshot_body{};
  bool screenshot_challenge = false;
};

// A request after the login whose session fields were not right.
struct session_problem {
  std::string target;
  std::string problem;  // "cookie missing", "cookie wrong", "cookie repeated", "csrf missing",
                        // "csrf wrong", "csrf repeated", "authorization after login", "before login"
  int connection = 0;
  int index = 0;
};

// An Authorization field the device checked.
struct auth_seen {
  std::string target;   // the request that carried it
  std::string value;    // the field as sent
  std::string uri;      // Digest: its uri parameter
  bool verified = false;
  std::string why{};    // why it did not verify ("wrong response", "unknown nonce", ...)
};

class http_api_device {
 public:
  explicit http_api_device(http_api_device_config config = {});
  ~http_api_device();
  http_api_device(const http_api_device&) = delete;
  http_api_device& operator=(const http_api_device&) = delete;

  bool ok() const;
  std::uint16_t port() const;
  http_server& server();  // requests(), raw_received(), connections(), ...

  http_api_device_config config() const;
  // Changes the configuration under the device's lock (takes effect with the next request).
  void configure(const std::function<void(http_api_device_config&)>& change);
  void set_fault(const std::string& target, http_api_fault fault);
  void clear_fault(const std::string& target);

  // Queues an event-check answer (status 200, this body as it stands, also
  // empty or not JSON). The oldest held event check takes it, or the next one.
  void push_event(std::string body);
  // Waits (real time) until at least `n` event checks arrived (either path).
  bool wait_for_event_checks(std::size_t n, int timeout_ms) const;
  // Waits until at least `n` requests of `target` arrived.
  bool wait_for(std::string_view target, std::size_t n, int timeout_ms) const;

  std::vector<std::string> bodies(std::string_view target) const;  // every body received on that path, in order
  std::size_t count(std::string_view target) const;
  std::vector<session_problem> session_problems() const;
  std::vector<auth_seen> authorizations() const;
  std::vector<std::string> dbg_texts() const;  // the text (without its NUL) of every debug message, in arrival order
  int web_logins() const;  // 200 answers to the web login
  int logouts() const;

  void stop();

  // The stream side of the API port; null without config().stream.
  mptg_device* stream();

  // ---- AI alarms: "/API/AI/processAlarm/Get" ----
  // Each POST of the path is held until an answer is queued here (the oldest
  // held request takes the oldest answer, or the next one that comes), the
  // device stops or the client goes.
  void push_alarm(http_response answer);
  // Every request of the path as received, in arrival order.
  std::vector<http_request_seen> alarm_requests() const;
  // Waits (real time) until at least `n` requests of the path arrived.
  bool wait_for_alarm_requests(std::size_t n, int timeout_ms) const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace testdevice
