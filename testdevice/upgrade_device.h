// The device side of a remote upgrade, as a message handler of the test
// device: it answers the upgrade requests (5139 and 729 device package, 5140
// IP cameras, 730 by name) as a script says, checks the data messages (sub
// 761, seq 1, 2, ..., pieces of at most 4096 bytes, sent in clear), the end
// messages (763, then 762 with the CRC of the data) and records what it got.
//
//   testdevice::upgrade_script script;
//   script.end = testdevice::upgrade_script::end_answer::writing;
//   script.flash_percents = {50, 100};
//   testdevice::upgrade_device up(script);
//   dev.on_message([&](auto& s, auto& m) { if (!up.handle(s, m)) s.reply(m, 0); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testdevice/device.h"

namespace testdevice {

// The upgrade's CRC as the device computes it: reflected polynomial
// 0xEDB88320, started at `crc` (0 for a new one), no final inversion; one
// byte at a time.
std::uint32_t upgrade_crc(std::uint32_t crc, std::span<const std::uint8_t> data);

// One section of a device package and its bit in the device's wanted mask.
struct package_section {
  bytes data;
  std::uint32_t bit = 0;
};
// A device package: the 276-byte head (N at 12, the CRC of bytes 0 to 3 and 8
// to the end at 4, the rest a fixed pattern), N entries of 92 bytes (file
// offset at 8, length at 12, bit at 16), then the sections' data in order.
bytes build_device_package(const std::vector<package_section>& sections);

// A camera progress body: entries of `entry_size` bytes (u32 size, i32
// channel, u8 finished flag, 0x5A filler), each cut to entry_size when that is
// below 9; `extra` bytes appended after them.
struct camera_report {
  std::int32_t channel = 0;
  bool finished = false;
};
bytes camera_progress(std::uint32_t entry_size, const std::vector<camera_report>& entries, std::size_t extra = 0);

struct upgrade_script {
  // Status of the answer to the request.
  std::uint16_t request_ack = 0;
  // Device package: the body of an accepted answer; empty: the 8 bytes of
  // want_mask and want_bytes (want_bytes unset: the bytes of the wanted
  // sections).
  std::uint32_t want_mask = 0xFFFFFFFFu;
  std::optional<std::uint32_t> want_bytes{};
  std::optional<bytes> request_body{};

  // The answer to the 762 message.
  enum class end_answer {
    no_body,    // ack 0, no body: upgrade accepted
    failed,     // ack 0, first byte 0
    writing,    // ack 0, first byte 1: flash (package) or camera progress follows
    refused,    // ack end_ack
    wrong_seq,  // ack 0, no body, seq of another message
    drop,       // the connection is closed instead
    silence,    // nothing
  };
  end_answer end = end_answer::no_body;
  std::uint16_t end_ack = 1;

  // After `writing`: the flash percents (sub 764, one body byte each), or the
  // camera progress bodies, then the finish.
  std::vector<std::uint8_t> flash_percents{};
  std::vector<bytes> camera_messages{};
  enum class finish { done, drop, silence, other_sub, empty_percent } flash_end = finish::done;

  // By name: the verdict's status after the raw file bytes; unset: silence.
  std::optional<std::uint16_t> verdict_ack = 0;

  // Keep the data and its CRC; off for bulk transfers, where only the piece
  // sizes and their order are checked.
  bool keep_data = true;
};

class upgrade_device {
 public:
  explicit upgrade_device(upgrade_script script = {});

  // Takes the messages of an upgrade; false for any other message (the caller
  // answers it).
  bool handle(session& s, const message& m);

  // What the device saw of the upgrade.
  struct record {
    std::uint16_t main = 0;  // of the request; 0 before it
    bytes request{};         // its body
    std::uint32_t request_coding = 0;
    std::vector<std::size_t> pieces{};  // sizes of the data messages (or raw block) in order
    std::vector<std::chrono::steady_clock::time_point> piece_times{};
    std::uint64_t data_bytes = 0;
    bytes data{};                 // their bytes back to back
    std::uint32_t crc = 0;        // own CRC over the data messages
    bool got_763 = false;
    std::optional<std::uint32_t> crc_762{};  // the CRC the 762 message carried
    std::vector<std::string> errors{};       // protocol faults seen
  };
  record seen() const;
  // Waits until the device has taken the 762 message (or, by name, the file).
  bool wait_for_end(int timeout_ms) const;

 private:
  void answer_request(session& s, const message& m);
  void take_data(const message& m);
  void take_end(session& s, const message& m);
  void take_raw(session& s, const message& m);
  void finish_writing(session& s, const message& m);
  void error(const std::string& text);

  upgrade_script script_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  record rec_;
  std::uint32_t next_seq_ = 1;
  bool ended_ = false;
};

}  // namespace testdevice
