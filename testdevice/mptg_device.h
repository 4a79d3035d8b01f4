// A device's "MPTg" stream port on loopback, for the stream-client tests and
// the stream benchmark: it takes an optional "QXP2PMSG" prefix off, answers
// the kind-10 handshake with "check_id" and "session_id", answers the open
// kinds (1, 2, 3, 11) with a chosen "result" (and "encrypt_length" for a
// talk), echoes or ignores heartbeats, sends its frames (kind 8: clear,
// partly or wholly sealed) paced by kinds 4 and 5 or freely, and ends with
// kind 6 or 7. It seals and opens with its own AES-256-GCM calls and records
// every message it received, checking the client's seals itself.
//
//   testdevice::mptg_device dev({.frames = testdevice::mptg_frames(10)});
//   ASSERT_TRUE(dev.ok());
//   // ... start a stream client on 127.0.0.1:dev.port() with dev.config().key_hex ...
//   ASSERT_TRUE(dev.wait_for_messages(3, 5000));
//   EXPECT_EQ(dev.received()[0].kind, 10);
//
// Faults, one per device (`fault`), applied to every connection or to the
// first `fault_connections` ones: most of them touch the first frame message
// of a connection, so that a client which refuses it delivers nothing.
//
// One thread per connection reads; the frames go out from a second thread.
// stop() (also the destructor) closes every connection and joins them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testdevice {

enum class mptg_json_layout : std::uint8_t {
  jsoncpp,   // tab-indented, " : ", as JsonCpp's stream writer writes by default
  compact,   // {"a":1}
  indented,  // two blanks, one member a line
  bom,       // compact, after a UTF-8 byte-order mark
};

enum class mptg_frame_seal : std::uint8_t {
  clear,   // "encrypt_length" 0
  partly,  // the first `partly_sealed` payload bytes sealed
  whole,   // the whole payload sealed
};

enum class mptg_fault : std::uint8_t {
  none,
  wrong_magic,         // the first frame's message magic is "XXXX" (lengths sound: it is read)
  total_too_big,       // a head saying total_len 16 MiB - 16
  total_wraps,         // total_len 0xFFFFFFF5
  head_body_wrap,      // json_head_len 0xFFFFFFF0 and json_body_len 0x20
  zero_head,           // json_head_len 0
  zero_body,           // json_body_len 0
  body_28,             // a sealed body of exactly 28 bytes
  flipped_tag,         // the body's last tag byte flipped
  changed_head,        // the JSON head changed after sealing
  not_object,          // the frame's body is a JSON array
  no_members,          // the frame's body is {}
  wrong_types,         // "encrypt_length", "result", "check_id" of the wrong JSON types
  el_above_payload,    // "encrypt_length" one above the payload length
  el_small,            // "encrypt_length" 20
  sealed_under_v1,     // "encrypt_length" non-zero on a clear-text stream
  frame_short,         // a frame of 40 bytes
  frame_no_magic,      // a frame without "QXFm"
  frame_length_huge,   // a frame head's Length 16 MiB + 1
  frame_length_over,   // a frame head's Length above the bytes sent
  split_writes,        // every message in pieces of 1 to 7 bytes
  coalesced,           // the open answer and all frames in one write
  silence,             // reads, never answers
  silent_after_open,   // answers the handshake and the open, then nothing (not even heartbeats)
  heartbeats_only,     // answers the handshake, the open and heartbeats; no frames
  stall_reading,       // stops reading after the open answer, goes on sending its frames
  drop_after,          // closes the connection once `drop_after` bytes went out
  refuse,              // closes every connection at once
};

struct mptg_frame {
  char type = 'P';
  std::uint32_t no = 0;
  std::uint64_t time_us = 0;
  std::uint32_t size = 200;  // data bytes behind the 40-byte head
  std::uint8_t flags = 0;    // the head's flags byte
};

// `n` frames numbered from `first_no`, 40 ms apart from `first_time_us`, an
// 'I' frame every 25th.
std::vector<mptg_frame> mptg_frames(std::size_t n, std::uint32_t first_no = 1,
                                    std::uint64_t first_time_us = 1700000000000000ull, std::uint32_t size = 200);

// ---- Record download --------------------------------------------------
// One recording the download open (kind 3) serves: whole media frames, each
// the 40-byte frame head and its payload.
struct mptg_recording {
  std::uint32_t record_id = 0;
  std::vector<std::vector<std::uint8_t>> frames;
};

struct mptg_device_config {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: ephemeral
  std::string key_hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string key_id = "1";
  bool clear_text = false;  // the stream's "v1": nothing sealed either way
  std::string session_id = "sess-7";
  std::string check_id = "chk-7";
  int open_result = 200;                  // "result" of the open answer
  std::uint32_t talk_encrypt_length = 0;  // "encrypt_length" of a kind-11 answer
  mptg_json_layout layout = mptg_json_layout::jsoncpp;
  std::vector<mptg_frame> frames{};       // sent after the open answer (each connection)
  mptg_frame_seal seal = mptg_frame_seal::clear;
  std::uint32_t partly_sealed = 60;
  bool flow_control = false;  // kind 4 before each frame, the frame only after kind 5
  int end_kind = 0;           // 6 or 7 after the frames; 0 none
  bool answer_heartbeats = true;
  std::uint64_t index_time = 0;  // non-zero: frame bodies carry "index_time"
  mptg_fault fault = mptg_fault::none;
  int fault_connections = -1;  // -1: every connection; else the first n
  std::size_t drop_after = 0;
  // Endless frames for the benchmark: one every interval, `endless_size` data bytes each.
  bool endless = false;
  std::uint32_t frame_interval_us = 40000;
  std::uint32_t endless_size = 20000;
  // ---- Record download ----
  // Non-empty: a kind-3 open is answered from these recordings instead of
  // `frames`: the one whose record_id the body's "record_id" names (by time,
  // without "record_id": the first whose frames reach into the body's range),
  // its frames from the body's "start_date" and "start_time" (UTC) on, then
  // kind 7 ("file net end"); no such recording gets kind 6 ("record no data").
  // `drop_after` with fault drop_after cuts such a download too.
  std::vector<mptg_recording> recordings{};
  // The download open of this number (1-based, counted over all connections)
  // is closed after so many frames.
  int drop_download = 0;
  std::size_t drop_after_frames = 0;
  // ---- Remote playback ----
  // Non-empty: a kind-2 open is answered from this recording instead of
  // `frames`. Its body must carry the playback keys with their JSON types and
  // forms (channel, stream_mode, need_frame_num, play_speed, record_type, the
  // four date and time texts, record_type_ex, dst_flag) besides check_id and
  // seq; a body that does not is answered 400 and the message's `problem`
  // names the key. Then the frames whose second lies in the body's range (UTC;
  // an empty start or end text leaves that side open) go out, with
  // `flow_control` "need_frame_num" of them after each kind 4 that a kind 5
  // answered, and then `end_kind` (0: kind 7 "file net end", or kind 6
  // "record no data" when no frame lay in the range). A negative play_speed
  // plays backwards: only the range's key frames ('I', 'V'), from its end
  // down to its start.
  // A playback open after one that ended early (a drop, a client that went)
  // must start at the second of the last key frame sent before (backwards:
  // must end there): otherwise its `problem` says "resume".
  std::vector<mptg_frame> playback{};
  // The n-th playback open (1-based, over all connections) is closed after
  // playback_drops[n - 1] frames; the opens past the list's end are not.
  std::vector<std::size_t> playback_drops{};
  // ---- Live from real media ----
  // Non-empty: a live open (kind 1) is answered and then sent these whole
  // media frames (40-byte frame head and payload, rising times) instead of
  // `frames`, at the pace of their times, pass after pass with rising times
  // and frame numbers (one count over video and audio), until the connection
  // or the device ends.
  std::vector<std::vector<std::uint8_t>> live_media{};
};

// One playback open (kind 2) as the device read it.
struct mptg_playback_open {
  int connection = 0;
  int channel = -1;
  std::string stream_mode;
  int need_frame_num = 0;
  int play_speed = 0;
  std::uint32_t record_type = 0;
  std::string start_date, start_time, end_date, end_time;
  std::vector<std::uint32_t> record_type_ex;
  int dst_flag = 0;
  std::string record_type_arry;  // compact JSON, or empty when absent
  std::uint64_t start_us = 0;    // 0: from the beginning
  std::uint64_t resume_us = 0;   // the start the device expected (0: none)
  std::string problem;           // empty when the body was sound
};

// One message the device received.
struct mptg_message_seen {
  int connection = 0;        // 1-based, in accept order
  std::string prefix;        // the P2P debug text in front of the connection's first message
  std::uint32_t prefix_len = 0;  // its length field
  int kind = 0;              // "msg_type" of the head
  std::string head;          // the JSON head as sent
  std::string body;          // the JSON body, opened
  std::vector<std::uint8_t> body_wire;  // the body as it was on the wire
  std::vector<std::uint8_t> payload;    // opened
  std::uint32_t encrypt_length = 0;
  bool seal_ok = true;       // every sealed part opened under the head as associated data
  std::string problem;       // non-empty when something did not fit
};

class mptg_device {
 public:
  explicit mptg_device(mptg_device_config config);
  ~mptg_device();
  mptg_device(const mptg_device&) = delete;
  mptg_device& operator=(const mptg_device&) = delete;

  bool ok() const;
  std::uint16_t port() const;
  const mptg_device_config& config() const;

  std::vector<mptg_message_seen> received() const;
  std::vector<mptg_message_seen> received_kind(int kind) const;
  int connections() const;          // accepted so far
  std::uint64_t frames_sent() const;
  // Wait (real time) until so many messages arrived / connections were accepted.
  bool wait_for_messages(std::size_t n, int timeout_ms) const;
  bool wait_for_kind(int kind, std::size_t n, int timeout_ms) const;
  bool wait_for_connections(int n, int timeout_ms) const;
  // Remote playback: the opens read so far, and a wait for so many of them.
  std::vector<mptg_playback_open> playback_opens() const;
  bool wait_for_playback_opens(std::size_t n, int timeout_ms) const;

  void stop();

  // Serves a connection accepted elsewhere (the HTTP-API device's port, which
  // tells a stream from HTTP by its first bytes) like one of its own; it owns
  // `fd` from here on. False, and `fd` closed, once the device has stopped.
  bool adopt(int fd);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace testdevice
