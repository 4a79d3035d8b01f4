// The download stream client and its wrapper: one recording of a device logged
// in over the HTTP API, fetched over the "MPTg" stream (open kind 3) and
// written by the wrapper into a local record file, by file (the device's disk
// event id and record id) or by time range.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "record/record.h"
#include "stream/stream.h"

namespace qx {

class qx_download_client_wrapper;

class download_client : public stream_client {
 public:
  // `restarted`: made by start_reset, whose text carries only the session keys.
  download_client(boost::asio::io_context& io, qx_download_client_wrapper* owner, bool by_file, bool restarted);
  ~download_client() override;
  void log_start(const char* step) const;

 protected:
  void packer_json_head(Json::Value& head) override;  // slot 9
  void packer_json_body(Json::Value& body) override;  // slot 10
  int parse_start_keys(const Json::Value& root) override;

 private:
  qx_download_client_wrapper* download_owner_;
  bool by_file_;
  bool restarted_;
  std::string password_;
};

std::shared_ptr<download_client> make_download_client(boost::asio::io_context& io, qx_download_client_wrapper* owner,
                                                      bool by_file, bool restarted = false);

// What the record download handle hands the wrapper beside the start text.
struct download_hooks {
  // Offered every frame before it is written; 0 keeps the frame out of the file.
  int (*frame_callback)(const std::uint8_t* frame, std::int32_t length, void* user) = nullptr;
  // A part of the file was opened: `first` for the first part of the recording.
  void (*part_opened)(bool first, void* user) = nullptr;
  // A new part starts at the first 'I' frame past this many bytes.
  std::uint64_t max_part_size = ~0ull;
};

class qx_download_client_wrapper : public base_client_wrapper {
 public:
  // A started wrapper, or null when the start text is refused (-1, -3, -14)
  // or the client cannot start. The handle's status callback and user value
  // come from `args`; its data callback is replaced by the wrapper's own.
  static qx_download_client_wrapper* create(const stream_start_args* args, bool by_file,
                                            const download_hooks& hooks = {});
  // A wrapper that runs no client and only writes what write_frame is given
  // into `file_name`: the frame path alone, for the fuzz target and the
  // benchmark.
  static std::unique_ptr<qx_download_client_wrapper> frames_only(const std::string& file_name,
                                                                 std::uint64_t file_size, const download_hooks& hooks,
                                                                 stream_status_callback status, void* user);
  ~qx_download_client_wrapper() override;

  int start_reset(const char* json) override;  // slot 1
  int close_file() override;                   // slot 2
  // Stops the client synchronously, then closes the record file.
  int stop(const char* reason);

  // Io thread: one delivery of the stream's data callback.
  void write_frame(std::uint8_t* data, std::int32_t length);
  // Io thread: a status text to the handle, unchanged.
  void report_status(const char* text) const;

  // Read from the start text by the client.
  std::string stream_name;
  std::string start_date, start_time, end_date, end_time;
  std::uint32_t record_type = 0;
  std::int32_t request_frame_count = 0;
  std::uint32_t record_type_list[4] = {};
  std::string record_type_array;
  std::uint8_t by_file = 0;
  std::string file_name;
  std::uint32_t disk_event_id = 0, record_id = 0;
  std::uint64_t file_size = 0;
  std::uint64_t bytes_received = 0;

  // Frames written and parts opened, for the tests and the log.
  std::uint64_t frames_written() const { return frames_written_; }

 private:
  qx_download_client_wrapper() = default;
  void report(const char* status) const;
  bool open_part(std::uint64_t first_time_us);

  stream_status_callback handle_status_ = nullptr;
  download_hooks hooks_{};
  void* handle_user_ = nullptr;
  std::unique_ptr<kavro::CBaseRecordFile> file_;
  std::int32_t last_percent_ = 0;
  std::uint64_t part_bytes_ = 0;
  std::uint32_t parts_ = 0;
  std::vector<std::string> part_names_;  // the names the parts got
  bool open_failed_ = false;
  std::uint64_t frames_written_ = 0;
  // Number of the last frame handed on, and while a restarted stream repeats
  // what came before, the number it must pass.
  std::uint32_t last_frame_no_ = 0;
  std::uint32_t resume_no_ = 0;
  std::vector<std::uint8_t> spill_;  // a rewrite larger than the file's conversion buffer
};

}  // namespace qx
