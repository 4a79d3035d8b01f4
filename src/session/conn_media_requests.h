// How the control connection plans a device request of one of the 23 kinds:
// its class, and the sub command, payload and time-out it sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavro {

// A device record handed on in the 84-byte array form (delivery mode 10).
inline constexpr std::uint32_t kArrayRecord84 = 84;

enum class request_class : std::uint8_t { request, fire_and_forget, query };

request_class class_of(std::uint32_t kind);

// What send_request puts on the wire for one kind.
struct request_plan {
  std::uint16_t sub = 0;
  std::vector<std::uint8_t> payload;
  std::uint32_t timeout_ms = 0;
};

// The plan of a request of `kind` from the caller's record `r`; false when the
// kind is unknown or the record's blocks cannot be read.
bool plan_request(const std::uint8_t* r, std::uint32_t kind, std::uint16_t extra, request_plan& plan);

}  // namespace kavro
