// Record download: one handle per download of one channel, by a list of
// record files or by one time range, written into local record files. Its
// worker waits for the login and then downloads in passes over the device's
// private protocol; a lost connection starts a new pass that resumes into the
// same file where the last one stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "features/events.h"
#include "kavro.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "record/record.h"
#include "session/private_key.h"
#include "session/session.h"

namespace qx {
class qx_download_client_wrapper;
}

namespace kavro {

// Seconds since 1970 of a date-time taken as UTC. Years before 1970 count
// nothing but their own months and days.
std::uint32_t DateTimeToEpochSeconds(const KavroDateTime& t);
// The UTC date-time of `seconds` since 1970.
KavroDateTime EpochSecondsToDateTime(std::int64_t seconds);

// Position of the next 00 00 01 at or after `from` (one byte earlier when a
// 00 before it lies at or after `from`), or `end`.
const std::uint8_t* FindStartCode(const std::uint8_t* from, const std::uint8_t* end);
// The payload length `frame` has once every NAL unit carries 00 00 00 01, or
// its own length when it holds no start code.
std::size_t AnnexBLength(std::span<const std::uint8_t> payload);
// Copies the head and the payload rewritten to four-byte start codes into
// `out` (at least 40 + AnnexBLength bytes); returns the new payload length.
std::uint32_t RewriteAnnexB(std::uint8_t* out, const std::uint8_t* frame, std::uint32_t frame_length);

// Writes one frame into `file`, H.264 and H.265 video rewritten to four-byte
// start codes first; `spill` holds a rewrite too large for the file's
// conversion buffer (up to 16 MiB). The WriteFrame result.
int NormaliseFrameStartCodes(CBaseRecordFile& file, std::uint8_t* frame, std::uint32_t* length,
                             std::vector<std::uint8_t>& spill);

// The output name's extension: the text after the last '.' of its file-name
// part; empty (no file can be made) when that part has no '.'.
std::string_view output_extension(std::string_view name);
// The name of a later part: the name cut at that '.', "_YYYY-MM-DD-hh-mm-ss"
// of the part's first frame (UTC, nearest second) and the extension.
std::string part_name(std::string_view name, std::uint64_t first_frame_time_us);
// The part name for a part of one recording that no earlier part of it got:
// parts whose first frames fall into the same second (a fast stream, a
// device's repeated times) get "_2", "_3", ... before the extension instead
// of overwriting each other. `used` holds the names given so far.
std::string next_part_name(std::string_view name, std::uint64_t first_frame_time_us, std::vector<std::string>& used);

class CRecordDownloadHandle {
 public:
  explicit CRecordDownloadHandle(device_connection* connection);
  ~CRecordDownloadHandle();
  CRecordDownloadHandle(const CRecordDownloadHandle&) = delete;
  CRecordDownloadHandle& operator=(const CRecordDownloadHandle&) = delete;

  // 1 when the record names something to download and the worker is queued.
  int StartByFile(const KavroDownloadByFileParam& param);
  int StartByTime(const KavroDownloadByTimeParam& param);
  // Ends the worker and waits for its last act; the handle may be destroyed
  // right after. False when called from the handle's own worker.
  bool Stop();

  void Run();

  // The stream client's reports, on its io thread.
  void OnStreamStatus(const char* text);
  static void DownloadStatusThunk(const char* text, void* handle);
  static int DownloadDataThunk(const std::uint8_t* frame, std::int32_t length, void* handle);

 private:
  template <class Param>
  void take_common(const Param& p);
  int queue_worker();
  void kill_socket();
  void post(std::uint32_t code, std::uint32_t param, std::uint32_t index);
  std::size_t item_size() const;
  std::uint8_t* item(std::size_t index);
  std::uint32_t item_file_size(std::size_t index);

  void private_pass();
  bool request(const device_login_record& record);
  void receive_loop();
  // False when the download ended (refusal, file failure, complete).
  bool on_end_marker(frame_assembler* frames);
  void on_frame(std::uint8_t* frame, std::uint32_t length);
  bool open_part(std::uint64_t first_time, bool split);
  void reset_progress();
  void report_percent(std::uint64_t frame_time);
  void log_line(const char* text) const;

  // Devices logged in over the HTTP API: one wrapper per output file.
  void stream_pass();
  std::string stream_start_json(bool restart, const std::string& id, const std::string& key,
                                std::uint8_t encryption, std::uint32_t login_type);
  // The end of one stream pass: false when the download is over.
  bool finish_stream_file();
  void stream_part_opened(bool first);

  device_connection* connection_;
  std::string label_;
  platform::critical_section socket_lock_{1500};
  std::unique_ptr<QXSyncSocketWrapper> socket_;

  std::atomic<std::uint32_t> attempts_left_{0};
  std::atomic<std::uint32_t> running_{0};
  std::uint8_t mode_ = 0;  // 0 by file, 1 by time
  std::uint32_t channel_ = 0;
  std::int32_t stream_type_ = 0;
  std::uint32_t pass_through_ = 0;
  std::uint32_t list_kind_ = 0;
  // The descriptors as the caller gave them: 56, 76 or 84 bytes each by list
  // kind; kind 3 also keeps its record-type texts.
  std::vector<std::uint8_t> items_;
  std::vector<std::string> item_type_texts_;
  std::vector<std::string> names_;
  KavroDownloadEventCallback event_callback_ = nullptr;
  KavroDownloadStatusCallback status_callback_ = nullptr;
  KavroDownloadFrameCallback frame_callback_ = nullptr;
  std::uintptr_t user_ = 0;
  std::int32_t duration_ = 0;
  std::uint32_t segment_count_ = 0;
  std::uint64_t total_size_ = 0;
  std::uint64_t max_part_size_ = ~0ull;
  std::unique_ptr<BackInfo> back_info_;
  std::uint64_t end_time_limit_ = 0;
  std::string password_;
  std::string record_type_text_;

  platform::event stop_event_{true, false};
  // Set by the worker as its very last act; shared so that the worker can
  // still set it while the stop already destroys the handle.
  std::shared_ptr<platform::event> exit_event_ = std::make_shared<platform::event>(true, true);
  private_key_fetcher key_fetch_;

  // Worker state across passes.
  std::size_t index_ = 0;
  std::unique_ptr<CBaseRecordFile> file_;
  std::vector<std::string> part_names_;  // the parts of the current recording
  std::uint64_t last_key_time_ = 0;
  std::uint64_t last_video_time_ = 0;  // last video frame handed on (written or declined)
  bool resuming_ = false;              // drop what the last pass already handed on
  bool waiting_for_key_ = true;
  bool first_frame_ = true;
  std::uint64_t start_time_ = 0;
  std::uint64_t bytes_received_ = 0;
  std::uint64_t bytes_written_ = 0;
  std::uint32_t expected_size_ = 0;
  std::uint32_t last_percent_ = 0;
  std::chrono::steady_clock::time_point last_percent_tick_{};
  bool first_frame_of_pass_ = true;
  std::unique_ptr<msgbuf> answer_;
  std::unique_ptr<frame_assembler> frames_;
  std::vector<std::uint8_t> pack_;
  std::vector<std::uint8_t> spill_;

  // Stream-client road.
  std::mutex index_mutex_;
  std::uint32_t session_index_ = 0;
  std::atomic<std::uint8_t> stream_open_{0};
  std::atomic<std::uint8_t> recording_ended_{0};
  std::atomic<std::uint8_t> file_failed_{0};
  std::atomic<std::uint32_t> stream_refusal_{0};  // the event of a refused open, or 0
  std::atomic<std::uint32_t> stream_index_{0};    // the file the wrapper writes
  std::atomic<std::uint32_t> stream_percent_{0};  // last 295 of that file
  platform::event stream_wake_{true, false};
  std::unique_ptr<qx::qx_download_client_wrapper> wrapper_;
};

}  // namespace kavro
