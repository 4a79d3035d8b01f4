// Timing: the worker.
#include "features/timing.h"

#include "protocol/protocol.h"
#include "runtime/runtime.h"

namespace kavro {

namespace {
constexpr std::uint16_t kMainTiming = 721;
}  // namespace

CTimingJob::CTimingJob(device_connection* connection) : picture_job(connection, "timing", "timing") {}

CTimingJob::~CTimingJob() = default;

bool CTimingJob::Start(const KavroTimingParam& p) {
  if (p.request != nullptr) {
    // The block carries its own length in its first i32: it must at least
    // hold that field, and the device takes no message above 16 MiB.
    const auto length = static_cast<std::int32_t>(load_le32(p.request));
    if (length < 4 || static_cast<std::uint32_t>(length) > kMaxPayload) {
      log_print(log_err, mod_important, "[%s this:%p] timing refused: request block length %d\n", label().c_str(),
                static_cast<void*>(this), length);
      return false;
    }
    block_.assign(p.request, p.request + length);
  }
  callback_ = p.callback;
  user_ = p.user;
  set_running(true);
  if (!queue_worker([this] { Run(); })) {
    set_running(false);
    return false;
  }
  return true;
}

void CTimingJob::Run() {
  static const socket_times kTimes{5000, 5000, 35000, 4096};
  bool answered = false;
  kill_socket();
  if (wait_for_login()) {
    const exchange x = request(kMainTiming, block_, kTimes);
    if (x.ok()) {
      answered = true;
      if (callback_ != nullptr) callback_(answer_payload().data(), user_);
    }
    msgbuf_release(answer());
  }
  // One attempt: a failed one ends the job with one call without an answer.
  if (!answered && callback_ != nullptr) callback_(nullptr, user_);
  kill_socket();
}

}  // namespace kavro
