// The request and pack receive of the picture jobs.
#include "features/picture_job.h"

#include "features/events.h"
#include "runtime/runtime.h"

namespace kavro {

// The pack buffer gets its full size once, here; recv_pack refills the same bytes on each call, so
// what one pack brought must be used before the next is received.
picture_job::picture_job(device_connection* connection, const char* socket_name, const char* kind)
    : device_job(connection, socket_name),
      kind_(kind),
      answer_(std::make_unique<msgbuf>()),
      pack_(kMaxPackBytes + 16) {
  log_print(log_info, mod_important, "[%s this:%p] create %s\n", label().c_str(), static_cast<void*>(this), kind_);
}

picture_job::~picture_job() {
  msgbuf_release(*answer_);
  log_print(log_info, mod_important, "[%s this:%p] destroy %s\n", label().c_str(), static_cast<void*>(this), kind_);
}

picture_job::exchange picture_job::request(std::uint16_t main, std::span<const std::uint8_t> body,
                                           const socket_times& times) {
  exchange out;
  const device_login_record record = connection()->record_copy();
  const msghead head =
      request_head(record, main, 0, static_cast<std::uint32_t>(body.size()), next_msg_seq());
  QXSyncSocketWrapper* s = connect(record, times);
  if (s == nullptr) return out;
  // Set before the exchange is tried, so a caller can tell a failed connect (socket null) from a
  // connection whose answer was missing or unusable (socket set, usable false).
  out.socket = s;
  msgbuf& m = *answer_;
  // The answer buffer serves every request of the job: the payload of the one before is released
  // and its head cleared, so a failed Transact does not leave an old answer looking current.
  msgbuf_release(m);
  m.head = msghead{};
  if (!s->Transact(head, body.empty() ? nullptr : body.data(), m)) return out;
  if (!answers(head, m.head)) {
    log_print(log_warn, mod_important, "[%s this:%p] %s: answer %u/%u/%u does not match request %u/%u/%u\n",
              label().c_str(), static_cast<void*>(this), kind_, m.head.main, m.head.sub, m.head.seq, head.main,
              head.sub, head.seq);
    return out;
  }
  out.usable = true;
  out.ack = m.head.ack;
  set_last_error_for_ack(out.ack);
  if (out.ack != 0)
    log_print(log_warn, mod_important, "[%s this:%p] %s refused with ack %u\n", label().c_str(),
              static_cast<void*>(this), kind_, out.ack);
  return out;
}

std::span<const std::uint8_t> picture_job::answer_payload() const {
  const msgbuf& m = *answer_;
  // The size in the head is the device's claim and is cut to what the buffer holds: a heap buffer
  // of 1000 bytes under a head announcing 1200 gives 1000. An inline payload shares its buffer
  // with the head extension, whose length comes off first.
  const std::size_t room = m.heap ? m.heap_size : kMsgInline - ext_length(m.head.coding);
  return {m.payload(), std::min<std::size_t>(m.head.size, room)};
}

bool picture_job::recv_pack(QXSyncSocketWrapper* s, pack_view& out, bool& parsed) {
  std::size_t length = 0;
  parsed = false;
  if (!s->RecvPack(pack_.data(), pack_.size(), &length)) return false;
  if (auto view = parse_pack({pack_.data(), length})) {
    out = *view;
    parsed = true;
  }
  return true;
}

bool picture_job::still_wanted() { return running() && connection()->login_event().is_set(); }

}  // namespace kavro
