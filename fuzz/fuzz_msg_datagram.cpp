// RecvMsg on a datagram connection: the input after its first byte is one
// datagram. The first byte picks the security mode (bits 0-1) and, with bit 7
// set, pads the datagram past the receive area so it arrives cut to nothing.
#include <memory>
#include <vector>

#include "fuzz_common.h"

using namespace kavro;
using namespace kavro_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (size > kMaxInput) size = kMaxInput;
  const std::uint32_t mode = mode_from_byte(data[0]);
  const bool oversize = (data[0] & 0x80u) != 0;

  socket_pair pair(SOCK_DGRAM);
  std::vector<std::uint8_t> datagram(data + 1, data + size);
  if (oversize) datagram.resize(kMsgInline + 1, 0);
  if (!pair.feed_datagram(datagram.data(), datagram.size())) fail("datagram not sent");

  auto m = std::make_unique<msgbuf>();
  socket_wrapper w(pair.take_reader(), false);
  enter_mode(w, mode);
  bool seal_frames = false;
  if (w.RecvMsg(*m, &seal_frames)) {
    if (oversize) fail("a cut datagram was taken as a message");
    if (m->heap != nullptr) fail("datagram with a heap part");
    const std::uint64_t n = ext_length(m->head.coding) + static_cast<std::uint64_t>(m->head.size);
    if (kMsgHeadSize + n > datagram.size()) fail("message longer than its datagram");
    touch(m->inline_area, static_cast<std::size_t>(n));
  }
  msgbuf_release(*m);
  return 0;
}
