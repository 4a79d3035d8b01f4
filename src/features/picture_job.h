// What the thumbnail, timing and picture jobs add to the device-job machinery:
// one request over a fresh private-protocol connection and its answer, and the
// receive of the media packs that follow it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "features/device_job.h"
#include "protocol/protocol.h"

namespace kavro {

class picture_job : public device_job {
 public:
  // `kind` names the job in its log lines.
  picture_job(device_connection* connection, const char* socket_name, const char* kind);
  ~picture_job() override;

 protected:
  struct exchange {
    QXSyncSocketWrapper* socket = nullptr;  // null when the request did not go out
    bool usable = false;                    // an answer with the request's main, sub and seq
    std::uint16_t ack = 0;
    bool ok() const { return usable && ack == 0; }
  };
  // Waits for nothing: a fresh connection to the media port with `times`, the
  // request (main, sub 0, the connection's encoding bits, the next seq) and
  // its answer in answer(). Ack 50 and 51 become the worker's last error.
  exchange request(std::uint16_t main, std::span<const std::uint8_t> body, const socket_times& times);
  msgbuf& answer() { return *answer_; }
  // The answer's payload as far as it was received.
  std::span<const std::uint8_t> answer_payload() const;
  // One media pack of `s` into `out`: false on a socket failure or time-out;
  // `parsed` false for a pack that does not parse, which the caller skips.
  bool recv_pack(QXSyncSocketWrapper* s, pack_view& out, bool& parsed);
  // True while the job runs and the connection is logged in.
  bool still_wanted();
  const char* kind() const { return kind_; }

 private:
  const char* kind_;
  std::unique_ptr<msgbuf> answer_;
  std::vector<std::uint8_t> pack_;
};

}  // namespace kavro
