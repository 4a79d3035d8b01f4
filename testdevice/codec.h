// Message codecs of the test device: decoding what a client sends (scramble,
// envelopes) and encoding what the device sends, faults included.
#pragma once

#include <optional>
#include <string>

#include "testdevice/device.h"
#include "testdevice/wire.h"

namespace testdevice::codec {

// What the decoder needs of the session.
struct decode_context {
  std::uint32_t mode = 0;                      // the session's current mode
  const wire::session_keys* keys = nullptr;    // set after a secure login
};

// Decodes one whole message (head, extension and payload exactly). On failure
// the error text says why and nothing else is valid.
bool decode_message(wire::cspan in, const decode_context& ctx, message& out, std::string& error);

// What the encoder needs of the session; the counters are advanced.
struct encode_context {
  std::uint32_t mode = 0;
  const wire::session_keys* keys = nullptr;
  std::uint32_t* envelope_seq = nullptr;
  std::uint32_t default_seal_frames = 0;
};

std::optional<wire::bytes> encode_reply(const reply& r, encode_context& ctx);
std::optional<wire::bytes> encode_secure_frame(wire::cspan frame, const secure_frame_options& o, std::uint32_t inner_seq,
                                               encode_context& ctx);

}  // namespace testdevice::codec
