// The live-preview exports.
#include <cstring>

#include "features/preview.h"
#include "kavro.h"

namespace {

// Starts and stops live previews on a connection. The short start copies its 56 bytes into a
// zeroed full record, so both starts pass StartPreviewSubscription the same type, with the missing
// fields at 0. The stop needs the connection too and passes on the address of the handle, leaving
// the host's pointer to StopPreviewSubscription.
constexpr std::size_t kShortPreviewRecord = 56;

}  // namespace

extern "C" {

KAVRO_API void* KavroStartPreview(void* connection, const void* param56) {
  if (connection == nullptr || param56 == nullptr) return nullptr;
  KavroPreviewParam param;
  std::memset(&param, 0, sizeof param);
  std::memcpy(&param, param56, kShortPreviewRecord);
  return kavro::StartPreviewSubscription(static_cast<kavro::device_connection*>(connection), param);
}

KAVRO_API void* KavroStartPreviewV1(void* connection, const KavroPreviewParam* param) {
  if (connection == nullptr || param == nullptr) return nullptr;
  return kavro::StartPreviewSubscription(static_cast<kavro::device_connection*>(connection), *param);
}

KAVRO_API void KavroStopPreview(void* connection, void** handle) {
  if (connection == nullptr || handle == nullptr || *handle == nullptr) return;
  kavro::StopPreviewSubscription(static_cast<kavro::device_connection*>(connection), handle);
}

}  // extern "C"
