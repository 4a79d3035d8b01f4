// RecvMsg on a stream connection: the input after its first byte is what the
// device sends; the first byte picks the connection's security mode. Messages
// are received until one fails.
#include <memory>

#include "fuzz_common.h"

using namespace kavro;
using namespace kavro_fuzz;

namespace {

// A received message must lie where the msgbuf says it is.
void check_received(const msgbuf& m) {
  if (m.heap != nullptr) {
    if (m.heap_size < m.head.size) fail("payload longer than the heap part");
    touch(m.heap, m.head.size);
    touch(m.inline_area, ext_length(m.head.coding));
  } else {
    if (ext_length(m.head.coding) + static_cast<std::uint64_t>(m.head.size) > kMsgInline)
      fail("message past the inline area");
    touch(m.inline_area, ext_length(m.head.coding) + m.head.size);
  }
  if (m.payload() == nullptr) fail("no payload pointer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (size > kMaxInput) size = kMaxInput;
  const std::uint32_t mode = mode_from_byte(data[0]);

  socket_pair pair(SOCK_STREAM);
  auto m = std::make_unique<msgbuf>();
  {
    socket_wrapper w(pair.take_reader(), true);
    enter_mode(w, mode);
    pair.feed_stream(data + 1, size - 1);
    for (;;) {
      bool seal_frames = false;
      if (!w.RecvMsg(*m, &seal_frames)) break;
      check_received(*m);
    }
    msgbuf_release(*m);
    // Ends a writer that is still blocked behind a receive that gave up early.
    w.KillSocket(__LINE__);
  }
  pair.join();
  return 0;
}
