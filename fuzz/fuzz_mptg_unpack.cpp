// Received stream bytes, cut into reads of random sizes, through the message
// cutter and the JSON reader: every message handed on lies inside the bytes
// that arrived and its lengths agree with its head.
#include <cstring>

#include "fuzz_common.h"
#include "stream/stream.h"

using namespace kavro;
using namespace kavro_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the read sizes and whether "index_time" is read.
  std::uint32_t rng = data[0] * 2654435761u + 1;
  const bool live = data[0] & 1;
  ++data;
  --size;
  packet_buffer rx;
  std::size_t at = 0;
  while (at < size) {
    rng = rng * 1103515245u + 12345u;
    std::size_t n = 1 + ((rng >> 8) % ((rng & 0x10000) ? 4096 : 24));
    if (n > size - at) n = size - at;
    if (buffer_append(rx, data + at, n) != 0) fail("append");
    at += n;
    const std::uint64_t before = rx.unread();
    std::uint64_t taken = 0;
    const int r = qx::mptg_unpack(
        rx,
        [&](const qx::mptg_view& v) {
          const std::uint64_t whole = qx::kMptgHeadSize + std::uint64_t{v.head.total_len};
          if (v.data < rx.data + rx.read || v.data + whole > rx.data + rx.write) fail("message outside the bytes");
          if (v.head.json_head_len == 0 || v.head.json_body_len == 0 ||
              std::uint64_t{v.head.json_head_len} + v.head.json_body_len > v.head.total_len)
            fail("lengths that do not fit were handed on");
          if (whole >= qx::kMptgMaxMessage) fail("a message of 16 MiB or more");
          touch(v.data, static_cast<std::size_t>(whole));
          qx::mptg_json j;
          qx::parse_json(reinterpret_cast<const char*>(v.json_head()), v.head.json_head_len, live, j);
          qx::parse_json(reinterpret_cast<const char*>(v.json_body()), v.head.json_body_len, live, j);
          taken += whole;
          return 0;
        },
        [] { return true; });
    if (r != 0) {
      if (r != qx::kStreamHeadTooBig && r != qx::kStreamHeadSizeIncorrect) fail("unexpected cutter code");
      break;  // the connection ends here
    }
    if (before - rx.unread() != taken && rx.unread() != 0) fail("read position out of step");
  }
  return 0;
}
