// The private-road receive loop of live preview: the input after its first
// byte is what the device sends on an open preview (packs, or mode-4 secure
// frames when bit 0 of the first byte is set), fanned out to three
// subscribers, the third joining from inside the first one's callback after
// its first frame. Every frame a subscriber gets must be whole, and its first
// one a key frame.
#include "features/preview.h"
#include "fuzz_common.h"
#include "kavro.h"

using namespace kavro;
using namespace kavro_fuzz;

namespace {

struct subscriber {
  std::uint32_t frames = 0;
  CPreviewSession* session = nullptr;
  KavroPreviewParam late{};  // attached by the first subscriber's first frame
  bool joined_late = false;
};

void on_frame(const std::uint8_t* frame, std::uint32_t length, std::uintptr_t user) {
  auto* s = reinterpret_cast<subscriber*>(user);
  if (frame == nullptr || length < kFrameHeadSize) fail("frame shorter than its head");
  if (static_cast<std::uint64_t>(frame_data_length_at(frame)) + kFrameHeadSize > length)
    fail("frame longer than its bytes");
  if (std::memcmp(frame, kFrameMagic, 4) != 0) fail("frame without its magic");
  if (s->frames == 0 && frame_type_at(frame) != kFrameTypeI) fail("first frame not a key frame");
  touch(frame, length);
  ++s->frames;
  if (s->session != nullptr && !s->joined_late) {
    s->joined_late = true;
    s->session->attach_for_test(s->late);
  }
}

void on_message(std::uint32_t, std::uintptr_t) {}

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

  subscriber subs[3];
  socket_pair pair(SOCK_STREAM);
  {
    CPreviewSession session(&conn);
    KavroPreviewParam p[3]{};
    for (int i = 0; i < 3; ++i) {
      p[i].frame_callback = on_frame;
      p[i].message_callback = on_message;
      p[i].user = reinterpret_cast<std::uintptr_t>(&subs[i]);
    }
    subs[0].session = &session;
    subs[0].late = p[2];
    session.attach_for_test(p[0]);
    session.attach_for_test(p[1]);
    auto w = std::make_unique<socket_wrapper>(pair.take_reader(), true);
    enter_mode(*w, mode);
    pair.feed_stream(data + 1, size - 1);
    session.ReceiveOn(std::move(w));
  }
  pair.join();
  if (subs[0].frames != subs[1].frames) fail("two subscribers present from the start saw different frames");
  return 0;
}
