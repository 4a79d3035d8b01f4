// Remote upgrade: sends a firmware file from the host's disk to a device (a
// device package), through the device to its IP cameras, or by name, over the
// private protocol on the device's media port, on one worker, and reports the
// device's progress and verdict as events 390 to 399, 402 and 764.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "features/device_job.h"
#include "features/events.h"
#include "kavro.h"
#include "protocol/protocol.h"

namespace kavro {

// ---------------------------------------------------------------------------
// Codecs (pure)
// ---------------------------------------------------------------------------

// The upgrade's CRC: the reflected polynomial 0xEDB88320 of the standard
// CRC-32, started at 0 and not inverted at the end; continues from `crc`.
std::uint32_t upgrade_crc(std::uint32_t crc, std::span<const std::uint8_t> bytes);

inline constexpr std::size_t kPackageHeadSize = 276;
inline constexpr std::size_t kPackageEntrySize = 92;
inline constexpr std::size_t kUpgradePiece = 4096;

struct package_section {
  std::uint32_t offset = 0;  // of the section's data in the file
  std::uint32_t length = 0;
  std::uint32_t bit = 0;     // its bit in the device's wanted mask (taken modulo 32)
};

// The sections of a device package, when the file holds the 276-byte head,
// N entries of 92 bytes and each section's data, and its CRC (bytes 0 to 3
// and 8 to the end) equals the u32 at offset 4. Nothing otherwise.
std::optional<std::vector<package_section>> check_device_package(std::span<const std::uint8_t> file);

// The file name the device is told: the path after its last '/', or after its
// last '\' when it has none; at most 255 characters.
std::string upgrade_file_name(std::string_view path);

// The request bodies: device package (N x 92 + 536 bytes), IP cameras (304)
// and by name (328). `file` must have passed check_device_package for the first.
std::vector<std::uint8_t> package_request_body(std::uint32_t login_id, std::span<const std::uint8_t> file,
                                               std::size_t sections, std::string_view name);
std::vector<std::uint8_t> camera_request_body(std::uint32_t login_id, std::uint32_t file_size,
                                              std::uint32_t camera_mask, const std::uint32_t camera_block[8],
                                              std::string_view name);
std::vector<std::uint8_t> by_name_request_body(std::uint32_t login_id, std::uint32_t file_size,
                                               std::string_view name);

// The accepted answer to a device-package request: which sections the device
// wants and how many bytes they hold. Nothing when the body is shorter.
struct wanted_sections {
  std::uint32_t mask = 0;
  std::uint32_t bytes = 0;
};
std::optional<wanted_sections> read_wanted_sections(std::span<const std::uint8_t> body);

// The device's answer to the end check (the 762 message).
enum class end_check_result {
  mismatch,    // not an answer to the 762 message
  refused,     // status other than 0
  failed,      // first body byte 0
  accepted,    // no body: the upgrade is done
  writing,     // the device goes on to write its flash
};
end_check_result read_end_check(const msghead& request, const msghead& answer, std::span<const std::uint8_t> body);

// One message of the device while it writes its flash.
struct flash_progress {
  enum kind_t { percent, done, failed } kind = failed;
  std::uint8_t value = 0;  // the percent of a percent message
};
flash_progress read_flash_progress(const msghead& head, std::span<const std::uint8_t> body);

// One IP-camera progress entry: where it lies in the message body.
struct camera_entry {
  std::size_t offset = 0;
  std::int32_t channel = 0;
  bool finished = false;
};
inline constexpr std::uint32_t kCameraEntryMinSize = 9;  // u32 size, i32 channel, u8 finished
// The entries of one camera progress message into `out` (cleared first): all
// of the size given by the first u32, taken only when that size is at least
// 9 and only as far as they lie whole inside the body. Returns that size (0
// for a body shorter than 4 bytes).
std::uint32_t read_camera_entries(std::span<const std::uint8_t> body, std::vector<camera_entry>& out);

// Clears the bit of a finished camera: channels 0 to 31 in the mask, 32 to
// 255 in the block; other channels clear nothing.
void clear_camera(std::uint32_t& mask, std::uint32_t block[8], std::int32_t channel);
bool cameras_done(std::uint32_t mask, const std::uint32_t block[8]);

// ---------------------------------------------------------------------------
// Handle
// ---------------------------------------------------------------------------

class CRemoteUpgradeHandle : public device_job {
 public:
  explicit CRemoteUpgradeHandle(device_connection* connection);
  ~CRemoteUpgradeHandle() override;

  // Copies the record and queues the worker: 1, or 0 for a null path or
  // when the worker cannot be queued.
  int Start(const KavroRemoteUpgradeParam& param);
  // Silences every further event, ends the worker and waits for it. False
  // when called from the upgrade's own callback.
  bool Stop() { return stop(); }

 private:
  void Run();
  bool read_file();
  void release_file();
  void report(std::uint32_t code, std::uint32_t param = 0);
  void note(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // The common opening: socket, connect and the request; the answer is in
  // answer_. False (390 reported) on any failure.
  bool open_and_request(const device_login_record& record, const msghead& head, const std::vector<std::uint8_t>& body,
                        std::uint32_t recv_ms);
  // Maps the request's status for types 3 to 6; true for 0, else reported.
  bool request_accepted();
  void upgrade_package(std::uint16_t command);
  void upgrade_cameras();
  void upgrade_by_name();
  // Sends the 763 (device package only) and 762 messages and reads the
  // answer; true when the device goes on to write (the rest is reported).
  bool end_check(std::uint16_t command, bool with_763);
  void write_flash();
  void camera_progress();
  bool SendFileData(std::uint16_t command, const std::uint8_t* data, std::size_t length);
  void report_percent_100();
  const std::uint8_t* low_copy(std::span<const std::uint8_t> body);

  std::string path_;
  KavroRemoteUpgradeCallback callback_ = nullptr;
  std::uintptr_t user_ = 0;
  std::uint32_t type_ = 0;
  std::uint32_t camera_mask_ = 0;
  std::uint32_t camera_block_[8] = {};
  std::uint32_t pause_ = 0;

  std::unique_ptr<std::uint8_t[]> file_block_;
  std::span<std::uint8_t> file_;  // the whole upgrade file
  std::vector<package_section> sections_;
  QXSyncSocketWrapper* socket_ = nullptr;  // the job's current socket, worker use
  std::unique_ptr<msgbuf> answer_;
  std::uint32_t counter_ = 1;
  std::uint64_t total_ = 0;
  std::uint64_t sent_ = 0;
  std::uint32_t last_percent_ = 0;
  std::chrono::steady_clock::time_point percent_tick_{};
  std::uint32_t crc_ = 0;

  std::vector<camera_entry> entries_;
  std::uint8_t* low_ = nullptr;  // camera entries for event 402, below 4 GiB
  std::size_t low_size_ = 0;
};

}  // namespace kavro
