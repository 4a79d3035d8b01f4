// The talk stream client and its wrapper: two-way audio with a device logged
// in over the HTTP API, with the device as a whole (channel -1) or with one
// of its channels, possibly an analog one. The device's audio comes in as
// frames; the host's audio goes out as kind-8 messages through post_data.
#pragma once

#include <memory>

#include "stream/stream.h"

namespace qx {

class qx_talk_client_wrapper;

class talk_client : public stream_client {
 public:
  talk_client(boost::asio::io_context& io, qx_talk_client_wrapper* owner);

  // The device form: "channel" of the text is not read, the channel stays -1.
  int start_outside_device(const stream_start_args* args);
  // The channel form: "channel" is read when the text has it.
  int start_outside_channel(const stream_start_args* args);
  void log_start(const char* step) const;
  bool half_duplex() const { return half_duplex_; }

 protected:
  void packer_json_head(Json::Value& head) override;  // slot 9
  void packer_json_body(Json::Value& body) override;  // slot 10

 private:
  qx_talk_client_wrapper* talk_owner_;
};

std::shared_ptr<talk_client> make_talk_client(boost::asio::io_context& io, qx_talk_client_wrapper* owner);

// The body keys of the talk's open request for the wrapper's channel and
// analog flag: none for channel -1.
void talk_open_body(std::int32_t channel, bool analog_channel, Json::Value& body);

class qx_talk_client_wrapper : public base_client_wrapper {
 public:
  qx_talk_client_wrapper() = default;
  ~qx_talk_client_wrapper() override;

  // A fresh client with the new text, auto connect off: 0, or -3 when the
  // text is not JSON (the running client is left alone).
  int start_reset(const char* json) override;
};

}  // namespace qx
