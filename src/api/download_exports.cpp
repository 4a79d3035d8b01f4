// The record-download exports.
#include "features/download.h"
#include "kavro.h"
#include "runtime/runtime.h"

namespace {

// Wraps record downloads in a handle. Both start exports share one template that takes the start
// method as a member pointer, so the null checks and the freeing of a handle whose start returned
// 0 are the same by file and by time. The stop export frees the handle and nulls the host's
// pointer only when Stop returns true.
template <typename Param, typename Start>
void* start_download(void* connection, const Param* param, Start start) {
  if (connection == nullptr || param == nullptr) return nullptr;
  auto* handle = new kavro::CRecordDownloadHandle(static_cast<kavro::device_connection*>(connection));
  if ((handle->*start)(*param) == 0) {
    delete handle;
    return nullptr;
  }
  return handle;
}

}  // namespace

extern "C" {

KAVRO_API void* KavroStartDownloadByFile(void* connection, const KavroDownloadByFileParam* param) {
  return start_download(connection, param, &kavro::CRecordDownloadHandle::StartByFile);
}

KAVRO_API void* KavroStartDownloadByTime(void* connection, const KavroDownloadByTimeParam* param) {
  return start_download(connection, param, &kavro::CRecordDownloadHandle::StartByTime);
}

KAVRO_API void KavroStopDownloadFile(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  auto* download = static_cast<kavro::CRecordDownloadHandle*>(*handle);
  if (!download->Stop()) return;
  delete download;
  *handle = nullptr;
}

}  // extern "C"
