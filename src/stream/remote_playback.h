// The remote playback stream client and its wrapper: a recorded time range of
// one channel of a device logged in over the HTTP API, forwards or backwards,
// at a chosen speed. A restarted client continues at the second of the last
// key frame delivered, and the order check drops what the host already has.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "stream/stream.h"

namespace qx {

class qx_remote_playback_client_wrapper;

// The log text of a speed control value: "reverse I skip 6" (-7) to "I skip 8"
// (9), "unknown" (10), "err msg" outside -7 to 10.
const char* playback_speed_text(std::int32_t speed);
// A "YYYY-MM-DD HH:MM:SS" text as "MM/DD/YYYY" and "HH:MM:SS"; both empty for
// an all-zero date-time. 0, or -14 when the text does not parse.
int split_date_time(const char* text, std::string& date, std::string& time);

class remote_playback_client : public stream_client {
 public:
  // `restarted`: made by start_reset, which keeps the wrapper's playback keys.
  remote_playback_client(boost::asio::io_context& io, qx_remote_playback_client_wrapper* owner, bool restarted);
  void log_start(const char* step) const;

 protected:
  void packer_json_head(Json::Value& head) override;  // slot 9
  void packer_json_body(Json::Value& body) override;  // slot 10
  int parse_start_keys(const Json::Value& root) override;

 private:
  qx_remote_playback_client_wrapper* playback_owner_;
  bool restarted_;
};

std::shared_ptr<remote_playback_client> make_remote_playback_client(boost::asio::io_context& io,
                                                                    qx_remote_playback_client_wrapper* owner,
                                                                    bool restarted = false);

class qx_remote_playback_client_wrapper : public base_client_wrapper {
 public:
  qx_remote_playback_client_wrapper() = default;
  ~qx_remote_playback_client_wrapper() override;

  // Once, on a new wrapper: 0 started, -1 arguments missing, -3 not JSON,
  // -14 a date-time text that does not parse.
  int start(const stream_start_args* args);
  // A fresh client with the new session values: 0, or -3 when the text is not
  // JSON (the running client is left alone).
  int start_reset(const char* json) override;

  // Set by start, kept by start_reset.
  std::string stream_name;
  std::string start_date, start_time, end_date, end_time;
  std::string original_begin_date, original_begin_time, original_end_date, original_end_time;
  std::uint32_t record_type = 0;
  std::int32_t request_frame_count = 0;
  std::uint32_t record_type_list[4] = {};
  std::int32_t dst_flag = 0;
  std::string record_type_arr;  // compact JSON, or empty
};

}  // namespace qx
