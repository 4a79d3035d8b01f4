// RecvSecureFrame on a stream connection in mode 4 with the fixed key: the
// input after its first byte is what the device sends (bit 0 of the first
// byte set: the connection holds no session key). Frames are received into
// one assembler until a receive fails.
#include "fuzz_common.h"

using namespace kavro;
using namespace kavro_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (size > kMaxInput) size = kMaxInput;
  const bool keyless = (data[0] & 1u) != 0;

  socket_pair pair(SOCK_STREAM);
  frame_assembler frames;
  {
    socket_wrapper w(pair.take_reader(), true);
    if (keyless)
      w.set_secure_mode(4);
    else
      enter_mode(w, 4);
    pair.feed_stream(data + 1, size - 1);
    for (;;) {
      msghead head;
      std::uint32_t sealed = 0;
      if (!w.RecvSecureFrame(frames, &head, &sealed)) break;
      if (frames.buffer == nullptr) fail("a frame without a buffer");
      if (static_cast<std::uint64_t>(frames.frame_offset) + frames.frame_length > frames.capacity)
        fail("frame outside the buffer");
      if (frames.frame_length < kFrameHeadSize) fail("frame shorter than its head");
      const std::span<const std::uint8_t> f = frames.frame();
      if (f.data() != frames.buffer + frames.frame_offset) fail("frame() elsewhere");
      if (static_cast<std::uint64_t>(frame_data_length_at(f.data())) + kFrameHeadSize != frames.frame_length)
        fail("frame length disagrees with its head");
      if (keyless && sealed != 0) fail("a sealed frame opened without a key");
      touch(f.data(), f.size());
    }
    w.KillSocket(__LINE__);
  }
  pair.join();
  return 0;
}
