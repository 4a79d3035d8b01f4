// Picture capture: one picture of one channel, written to the caller's file
// on the caller's thread. "media" connections ask the device with command 306
// on a connection of their own and read the picture's raw bytes behind the
// answer; devices logged in over the HTTP API answer "/API/screenshots/Get"
// with the picture in Base64.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavro.h"
#include "protocol/protocol.h"

namespace qx {
struct http_post_request;
}  // namespace qx

namespace kavro {

class device_connection;

// The largest picture a device may announce: the receive limit of a message.
inline constexpr std::uint32_t kMaxPictureBytes = 0x1000000;

// "CH<n>" for analog channels (and for every channel of a device that names
// no analog channels), "IP_CH<n>" for the others, n counted from 1.
std::string capture_channel_text(std::uint32_t channel, std::int32_t analog_channels);
// The JSON body of the screenshot request.
std::string capture_request_body(const std::string& channel_text);
// RFC 4648 Base64: white space (CR, LF, space, tab) is skipped, the text ends
// at its '=' padding (only padding and white space may follow); any other
// character outside the alphabet, or a lone last character, fails. `out` is
// replaced.
bool decode_base64_picture(std::string_view text, std::vector<std::uint8_t>& out);
// The picture of a screenshot answer ("data"."img_data"); false for an answer
// that is no JSON object, has no or an empty text there, or does not decode
// to at least one byte.
bool picture_from_answer(std::string_view body, std::vector<std::uint8_t>& out);

class CCaptureJob {
 public:
  explicit CCaptureJob(device_connection* connection);
  ~CCaptureJob();
  CCaptureJob(const CCaptureJob&) = delete;
  CCaptureJob& operator=(const CCaptureJob&) = delete;

  // 1 when the whole picture is in the file, else 0.
  int Capture(const KavroCaptureParam& param);

 private:
  int capture_private(const KavroCaptureParam& param);
  int capture_http(const KavroCaptureParam& param);
  int HttpRequest(qx::http_post_request& request, std::string& answer);
  int WriteFile(const std::uint8_t* bytes, std::size_t length);

  device_connection* connection_;
  std::string label_;
  std::uint8_t answer_head_[20] = {};  // picture length, then 16 bytes not used
  std::unique_ptr<QXSyncSocketWrapper> socket_;
  std::string path_;
};

}  // namespace kavro
