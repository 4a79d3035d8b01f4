// The private-road receive loop of remote playback: the input after its first
// byte is what the device sends on an open playback (packs, or mode-4 secure
// frames when bit 0 of the first byte is set). The host's frame callback is
// busy at random (seeded by the first byte's other bits) and asks for more
// data now and then. Every frame the host gets must be a whole frame.
#include "features/record_play.h"
#include "fuzz_common.h"
#include "kavro.h"

using namespace kavro;
using namespace kavro_fuzz;

namespace {

struct host_state {
  std::uint32_t rng = 1;
  CRecordPlayHandle* handle = nullptr;
};

std::int32_t on_frame(const std::uint8_t* frame, std::uint32_t length, std::uintptr_t user) {
  auto* h = reinterpret_cast<host_state*>(user);
  if (frame == nullptr) {
    if (length != 0) fail("a probe with a length");
  } else if (length == 0) {
    touch(frame, kFrameHeadSize);
  } else {
    if (length < kFrameHeadSize) fail("frame shorter than its head");
    if (static_cast<std::uint64_t>(frame_data_length_at(frame)) + kFrameHeadSize != length)
      fail("frame length disagrees with its head");
    touch(frame, length);
  }
  h->rng = h->rng * 1103515245u + 12345u;
  if ((h->rng >> 16) % 5 == 0) h->handle->RequestData();
  return (h->rng >> 20) % 3 == 0 ? 1 : 0;
}

device_connection& connection() {
  static device_connection* conn = [] {
    KavroInit();
    auto* c = new device_connection();
    device_login_record r;
    r.protocol = "media";
    r.connect_address = "127.0.0.1";
    c->set_login_state(1, r);
    return c;
  }();
  return *conn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (size > kMaxInput) size = kMaxInput;
  const std::uint32_t mode = (data[0] & 1u) != 0 ? 4 : 2;
  device_connection& conn = connection();
  conn.set_secure_mode(static_cast<std::uint8_t>(mode));

  host_state host;
  host.rng = data[0] >> 1;
  socket_pair pair(SOCK_STREAM);
  {
    CRecordPlayHandle handle(&conn, "[fuzz]");
    host.handle = &handle;
    KavroRecordPlayParam p{};
    p.frame_callback = on_frame;
    p.user = reinterpret_cast<std::uintptr_t>(&host);
    p.start_marker0 = data[0] & 2u;
    handle.set_record_for_test(p);
    auto w = std::make_unique<socket_wrapper>(pair.take_reader(), true);
    enter_mode(*w, mode);
    pair.feed_stream(data + 1, size - 1);
    handle.ReceiveOn(std::move(w));
  }
  pair.join();
  return 0;
}
