// Asynchronous capture: the worker.
#include "features/async_capture.h"

#include <cstring>

#include "features/picture_codec.h"
#include "protocol/protocol.h"
#include "runtime/runtime.h"

namespace kavro {

namespace {
constexpr std::uint16_t kMainCapture = 306;
constexpr std::uint32_t kBodySize = 20;
}  // namespace

// Zero fails here too, but Run tests for it first and ends without a warning, so only negative or
// oversized lengths are logged as refused.
bool capture_length_acceptable(std::int32_t length) {
  return length >= 1 && static_cast<std::uint32_t>(length) <= kMaxPayload;
}

CAsyncCaptureJob::CAsyncCaptureJob(device_connection* connection)
    : picture_job(connection, "async_capture", "async capture") {}

CAsyncCaptureJob::~CAsyncCaptureJob() = default;

bool CAsyncCaptureJob::Start(const KavroCaptureParam& p) {
  param_ = p;
  // strnlen stops at the end of the array, so a path that fills it without a terminator is still
  // read within bounds.
  path_.assign(p.path, strnlen(p.path, sizeof p.path));
  if (path_.empty()) {
    log_print(log_err, mod_important, "[%s this:%p] async capture refused: no path\n", label().c_str(),
              static_cast<void*>(this));
    return false;
  }
  // Set before queueing, since the worker may begin at once, and taken back when queueing fails.
  // The lambda holds a bare pointer, so the job must outlive its worker.
  set_running(true);
  if (!queue_worker([this] { Run(); })) {
    set_running(false);
    return false;
  }
  return true;
}

// Sends one request, reads the picture length from the answer's payload, then reads that many raw
// bytes from the same socket. The file is written only after the whole picture has arrived, so a
// cut transfer creates none.
void CAsyncCaptureJob::Run() {
  static const socket_times kTimes{5000, 5000, 15000, 0x100000};
  kill_socket();
  if (!wait_for_login()) return;
  const device_login_record record = connection()->record_copy();
  std::uint8_t body[kBodySize];
  store_le32(body, kBodySize);
  store_le32(body + 4, record.login_value);
  store_le32(body + 8, param_.channel);
  store_le32(body + 12, param_.carried[0]);
  store_le32(body + 16, param_.carried[1]);
  const exchange x = request(kMainCapture, body, kTimes);
  if (x.ok()) {
    const auto payload = answer_payload();
    // A length with the top bit set turns negative, for example 0xFFFFFFFF becomes -1, and is
    // refused before the buffer is sized.
    const std::int32_t length = payload.size() >= 4 ? static_cast<std::int32_t>(load_le32(payload.data())) : 0;
    if (payload.size() < 4) {
      log_print(log_warn, mod_important, "[%s this:%p] async capture answer without a picture length\n",
                label().c_str(), static_cast<void*>(this));
    } else if (length != 0 && !capture_length_acceptable(length)) {
      log_print(log_warn, mod_important, "[%s this:%p] async capture refused picture length %d\n", label().c_str(),
                static_cast<void*>(this), length);
    } else if (length != 0) {
      picture_.resize(static_cast<std::size_t>(length));
      if (!x.socket->Recv(picture_.data(), static_cast<std::uint32_t>(length))) {
        log_print(log_warn, mod_important, "[%s this:%p] async capture: picture cut short\n", label().c_str(),
                  static_cast<void*>(this));
      } else if (!write_picture_file(path_, picture_)) {
        log_print(log_err, mod_important, "[%s this:%p] async capture: %s not written\n", label().c_str(),
                  static_cast<void*>(this), path_.c_str());
      }
      picture_ = {};
    }
  }
  // Reached whether or not the exchange succeeded; only a failed wait for the login returns
  // earlier, before any request was made.
  msgbuf_release(answer());
  kill_socket();
}

}  // namespace kavro
