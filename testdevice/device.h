// The test device: the device side of the private message protocol, on
// loopback, for the tests of the client library. It speaks the protocol from
// its own reading of the wire formats (it shares only the scramble with the
// library), answers logins (plain, scrambled, SRP-6 with the SRP or GCM
// envelope), hands every other message to a handler the test sets, sends
// replies, media packs and secure frames with optional faults, and records
// everything it received.
//
//   testdevice::device dev({.user = "admin", .password = "pw", .secure_mode = 4});
//   ASSERT_TRUE(dev.start());
//   dev.on_message([&](testdevice::session& s, const testdevice::message& m) {
//     if (m.main == 0x700) s.send_frame_packs(frame); else s.reply(m, 0);
//   });
//
// Handlers run on the device's own threads (one per TCP connection, or the
// event threads of config::event_threads; one for UDP); they must not call
// device::stop().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace testdevice {

using bytes = std::vector<std::uint8_t>;

// Commands and statuses the device itself acts on.
inline constexpr std::uint16_t kMainSecureLogin = 10000;
inline constexpr std::uint16_t kSubSecureStep1 = 10001;
inline constexpr std::uint16_t kSubSecureStep2 = 10002;
inline constexpr std::uint16_t kMainEnvelope = 10003;
inline constexpr std::uint16_t kMainHeartbeat = 32;
inline constexpr std::uint16_t kAckSecureLoginRequired = 10000;

// True for the mains of the login family.
bool is_login_main(std::uint16_t main);

// What the device is and which faults its login shows.
struct config {
  std::string address = "127.0.0.1";
  std::uint16_t tcp_port = 0;  // 0: ephemeral
  std::uint16_t udp_port = 0;  // 0: ephemeral
  bool udp = true;             // also listen on UDP

  std::string user = "admin";
  std::string password{};
  // 0: plain device (no secure login). 2 or 4: every login before the secure
  // login is answered with ack 10000 and an 8-byte payload (u32 8, its own
  // length; u32 the mode), and after the SRP-6 exchange the session speaks
  // this envelope. The SRP steps themselves are answered in any mode; a plain
  // device that completes them speaks the SRP envelope (mode 2) afterwards.
  std::uint32_t secure_mode = 0;

  // Plain device: a login without the probe trailer whose user or password is
  // wrong gets this ack; so does a failed secure login step (unknown identity,
  // wrong proof) and a wrong password in the enveloped login.
  std::uint16_t bad_credentials_ack = 11;
  // Plain device: also check the (zeroed) credentials of a probed login, so a
  // probe is refused with bad_credentials_ack unless user and password are
  // empty. Off: any probed login is answered with ack 0.
  bool check_probe_credentials = false;
  // Overrides the ack of every login reply of a plain device, and of the final
  // (enveloped) login reply of a secure device. Not applied to the 10000 demand.
  std::optional<std::uint16_t> login_ack{};
  // Payload of a successful login reply; empty: default_device_info(login_value).
  bytes device_info{};
  std::uint32_t login_value = 0x4B560001;

  // Secure-login faults.
  std::optional<std::uint32_t> announced_mode{};  // mode written into the 10000 reply (the session still switches to secure_mode)
  std::uint16_t step1_ack = 0;                  // ack of the 10001 reply; non-zero: no B, no salt
  std::uint16_t step2_ack = 0;                  // ack of the 10002 reply; non-zero: no M2, no switch
  bool wrong_m2 = false;                        // M2 text of a different number
  std::uint32_t seal_frames = 0;                // seal_frames field of mode-4 replies unless a reply says otherwise

  // Keep every received message for received() and the waits. Off for bulk
  // transfers (an upgrade benchmark), where the handler still sees each one.
  bool record_messages = true;

  // 0: every TCP connection has a reader thread of its own (the default).
  // N > 0: every TCP connection is served from N event-loop threads instead,
  // each waiting on an epoll set of its own (connections spread round-robin),
  // for processes that hold thousands of connections. Handlers then run on the
  // event thread and hold every other connection of that thread while they
  // run, so a handler that streams for long belongs in the default mode. UDP
  // is served as in the default mode.
  std::size_t event_threads = 0;
};

// One message as the device received it.
struct message {
  enum class transport : std::uint8_t { tcp, udp };
  transport via = transport::tcp;
  std::uint64_t session_id = 0;

  // The (inner, when enveloped) head, after unscrambling/opening.
  std::uint8_t coding = 0;
  std::uint8_t reserved = 0;
  std::uint16_t ack = 0;
  std::uint16_t main = 0;
  std::uint16_t sub = 0;
  std::uint32_t size = 0;
  std::uint32_t seq = 0;
  bytes extension{};
  bytes payload{};

  bool scrambled = false;         // encoding bits of the (outer) head were 2
  std::uint32_t envelope = 0;     // 0: none; 2: SRP envelope; 4: GCM envelope (also a clear one)
  bool sealed = false;            // GCM envelope with sealed_size != 0
  std::uint32_t outer_seq = 0;    // outer head seq of an envelope
  std::uint32_t block_seq = 0;    // seq field of the envelope block
  std::uint32_t block_mode = 0;   // mode field of a GCM block
  std::uint32_t block_seal_frames = 0;
  bytes wire{};                     // the bytes as they arrived (debug message excluded)
  // A block of unframed bytes taken after session::receive_raw (main and sub
  // 0, the bytes in payload), not a message.
  bool raw = false;
};

// The fields of a login request payload.
struct login_request {
  std::string user{};
  std::string password{};
  std::uint32_t login_value = 0;
  std::uint32_t flags = 0;
  bool probe = false;  // ends with the 272-byte probe trailer
};
// Reads a login request payload (at least 80 bytes); nothing when it is shorter.
std::optional<login_request> parse_login(const bytes& payload);

// The default device-information block: 256 bytes, u32 length at 0, tag 0x5158
// at 6, login_value at 160.
bytes default_device_info(std::uint32_t login_value);

// Faults a reply or secure frame can carry. Unset fields mean "as it should be".
struct fault {
  bool flip_tag = false;         // GCM: one tag byte flipped
  bool flip_ciphertext = false;  // GCM: first ciphertext byte flipped; SRP envelope: first encrypted inner byte
  bool bad_digest = false;       // SRP envelope: digest text of other bytes
  std::int64_t size_delta = 0;        // added to the size of the head that counts the payload (the inner head when enveloped)
  std::int64_t outer_size_delta = 0;  // added to the outer head's size of an envelope
  std::optional<std::uint32_t> block_size{};   // written instead of the real block_size
  std::optional<std::uint32_t> sealed_size{};  // written instead of the real sealed_size (GCM)
  std::optional<std::size_t> close_after{};    // send at most this many bytes, then close the connection (TCP)
  bytes trailing{};                            // bytes sent after the message that no head counts
};

// A message the device sends.
struct reply {
  std::uint16_t ack = 0;
  std::uint16_t main = 0;
  std::uint16_t sub = 0;
  std::uint32_t seq = 0;
  bytes payload{};
  bytes extension{};  // a multiple of 4, at most 252 bytes
  std::optional<std::uint32_t> seal_frames{};  // GCM block field; default config.seal_frames
  // Encoding: default the session's (mirrors the request until the secure
  // login, then its envelope). 0 plain, 1 scrambled, 2 SRP envelope, 4 GCM.
  std::optional<std::uint32_t> mode{};
  fault faults{};
};

// One media pack. Fields are written as given (size need not match data).
struct pack {
  std::uint8_t slot = 0;   // coding bits 0-1: 0 → 1400-byte slots, else 8192
  std::uint8_t type = 0;   // PackType
  std::uint16_t num = 0;   // PackNum
  std::uint32_t frame_no = 0;
  std::uint16_t no = 0;    // PackNo
  std::uint16_t size = 0;  // PackSize
  bytes extension{};         // its length sets coding bits 2-7
  bytes data{};              // bytes actually sent after head and extension
};
// Cuts a frame (40-byte media head + data) into correct packs.
std::vector<pack> make_packs(std::span<const std::uint8_t> frame, std::uint8_t slot = 0);
bytes encode_pack(const pack& p);

struct pack_options {
  std::uint8_t slot = 0;
  std::uint8_t type = 0;
  std::vector<std::size_t> drop{};       // pack indexes not sent
  std::vector<std::size_t> duplicate{};  // pack indexes sent twice (the copy right after)
  bool reverse = false;                // send the packs last first
  std::optional<std::uint16_t> bad_no_index{};    // this pack's PackNo := PackNum
  std::optional<std::uint16_t> bad_size_index{};  // this pack's PackSize := 8193
  bytes trailing{};  // bytes after every pack that its PackSize does not count (oversized datagram over UDP)
};

struct secure_frame_options {
  // Seal with AES-256-GCM under the session key; default: when the session runs mode 4.
  std::optional<bool> seal{};
  std::optional<std::uint32_t> block_mode{};  // default: the session's mode
  std::uint32_t inner_seq = 0;              // 0: the device's own counter
  std::uint16_t inner_main = 0;             // inner head's main: 0 a frame, 3 the end of a recording
  fault faults{};
};

// The device side of one TCP connection or one UDP peer.
struct session_state;
class session {
 public:
  explicit session(std::unique_ptr<session_state> state);
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  std::uint64_t id() const;
  bool is_udp() const;
  // 0 plain, 1 scrambled (replies mirror the last request), 2 or 4 after a secure login.
  std::uint32_t mode() const;
  bool logged_in() const;
  bool closed() const;
  std::uint16_t peer_port() const;

  // Sends in the session's encoding; false when the connection is gone or the
  // message cannot be encoded (an envelope without keys, an extension that is
  // not a multiple of 4). Over UDP each send is one datagram, so at most 65507
  // bytes: a longer one is refused (false) rather than cut.
  bool reply(const message& request, std::uint16_t ack, bytes payload = {});
  bool send(const testdevice::reply& r);
  bool send_raw(std::span<const std::uint8_t> data);
  bool send_frame_packs(std::span<const std::uint8_t> frame, const pack_options& options = {});
  bool send_packs(const std::vector<pack>& packs);
  bool send_secure_frame(std::span<const std::uint8_t> frame, const secure_frame_options& options = {});
  // TCP: the reader stops taking messages and takes media packs (talk).
  void receive_packs(bool on);
  // TCP: the next `n` bytes are no messages; the reader hands them to the
  // handler as one raw block (message::raw) and then reads messages again.
  void receive_raw(std::size_t n);
  // TCP: shuts the connection down. UDP: forgets the peer.
  void close();

  session_state& state();  // the device's own use

 private:
  std::unique_ptr<session_state> state_;
};

// A media pack the device received on a connection switched to packs.
struct received_pack {
  std::uint64_t session_id = 0;
  pack head{};  // data holds the pack's bytes
  std::uint64_t arrived_ns = 0;  // steady-clock time of its arrival
};

using handler = std::function<void(session&, const message&)>;

class device {
 public:
  explicit device(config cfg = {});
  ~device();
  device(const device&) = delete;
  device& operator=(const device&) = delete;

  // Binds and listens; false when a socket cannot be set up, or when the
  // device was started before (a device starts once).
  bool start();
  // Joins every thread and closes every socket; idempotent.
  void stop();
  std::uint16_t tcp_port() const;
  std::uint16_t udp_port() const;
  const config& settings() const;

  // Every message that is neither a login request nor an SRP step, before or
  // after the login, heartbeats (main 32) included; default: ack 0 with the
  // request's main, sub and seq and no payload. Runs on the session's thread.
  void on_message(handler h);
  // The handler set last (empty when none), so a service can pass on what it
  // does not serve.
  handler message_handler() const;

  std::vector<message> received() const;
  std::vector<received_pack> received_packs() const;
  std::vector<std::string> debug_texts() const;
  // Protocol errors seen (garbage, failed opens, bad lengths); each closed its connection.
  std::vector<std::string> errors() const;
  std::size_t connections() const;  // TCP connections accepted
  std::vector<std::shared_ptr<session>> sessions() const;
  std::shared_ptr<session> latest_session() const;

  bool wait_for_messages(std::size_t n, int timeout_ms) const;
  std::optional<message> wait_for_message(const std::function<bool(const message&)>& match, int timeout_ms) const;
  bool wait_for_packs(std::size_t n, int timeout_ms) const;
  bool wait_for_connections(std::size_t n, int timeout_ms) const;
  bool wait_for_errors(std::size_t n, int timeout_ms) const;
  // The first session that completes a login (ack 0), or null after the time-out.
  std::shared_ptr<session> wait_for_login(int timeout_ms) const;

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

// Built-in media: the committed H.264 test stream (320x240, 25 fps, one IDR per
// second) cut into access units, each as a media frame: the 40-byte media head
// ("QXFm", 'I' for IDR units else 'P', codec 1, frame numbers from 1, 40000 us
// apart) followed by the unit's bytes. Empty when the file cannot be read.
const std::vector<bytes>& h264_frames();
// One media frame around data.
bytes make_media_frame(char frame_type, std::uint32_t frame_no, std::uint64_t time_us,
                       std::span<const std::uint8_t> data);

}  // namespace testdevice
