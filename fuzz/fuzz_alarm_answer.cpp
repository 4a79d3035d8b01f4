// The alarm answers the library parses. First byte: bit 7 clear, the rest is
// a long-poll body of the HTTP API; bit 7 set, the rest is what the device
// sends on the alarm-parameter channel (bits 0-1 pick the security mode),
// received message by message and handed to the channel's receive step, each
// message's payload also taken as an alarm-stream frame.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "features/alarm_param.h"
#include "features/alarm_request.h"
#include "fuzz_common.h"

using namespace kavro;
using namespace kavro_fuzz;

namespace {

struct seen {
  std::uint32_t calls = 0;
};

void on_json(const char* text, std::uint32_t length, std::uintptr_t user) {
  // The text and the NUL behind it must be there.
  touch(reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(length) + 1);
  if (text[length] != '\0') fail("json text without its NUL");
  ++reinterpret_cast<seen*>(user)->calls;
}

void body(const std::uint8_t* data, std::size_t size) {
  std::string text;
  std::uint8_t kind = 0;
  const alarm_answer a = read_alarm_answer({reinterpret_cast<const char*>(data), size}, text, kind);
  if (a != alarm_answer::alarm) return;
  if (kind != 1 && kind != 2 && kind != 7 && kind != 255) fail("alarm kind out of its set");
  touch(reinterpret_cast<const std::uint8_t*>(text.c_str()), text.size() + 1);
}

void channel(std::uint32_t mode, const std::uint8_t* data, std::size_t size) {
  socket_pair pair(SOCK_STREAM);
  auto m = std::make_unique<msgbuf>();
  std::vector<char> text;
  seen s;
  {
    socket_wrapper w(pair.take_reader(), true);
    enter_mode(w, mode);
    pair.feed_stream(data, size);
    while (w.RecvMsg(*m)) {
      const std::uint32_t before = s.calls;
      const alarm_param_message r =
          handle_alarm_param_message(*m, text, on_json, reinterpret_cast<std::uintptr_t>(&s));
      if ((r == alarm_param_message::json) != (s.calls == before + 1)) fail("callback and result disagree");
      if (is_deliverable_alarm_frame(m->payload(), m->head.size)) {
        const std::uint64_t whole = kFrameHeadSize + static_cast<std::uint64_t>(frame_data_length_at(m->payload()));
        if (whole > m->head.size) fail("frame past what arrived");
        touch(m->payload(), static_cast<std::size_t>(whole));
      }
    }
    msgbuf_release(*m);
    w.KillSocket(__LINE__);
  }
  pair.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (size > kMaxInput) size = kMaxInput;
  if ((data[0] & 0x80) == 0) body(data + 1, size - 1);
  else channel(mode_from_byte(data[0]), data + 1, size - 1);
  return 0;
}
