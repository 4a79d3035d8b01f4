// The two-way talk exports.
#include "features/dualtalk.h"
#include "kavro.h"

extern "C" {

// Gives the host a two-way talk session as a handle, which exists only if Start returned non-zero.
// The host passes data to it through the send export until the stop export frees it.
KAVRO_API void* KavroStartDualtalk(void* connection, const KavroDualtalkParam* param) {
  if (connection == nullptr || param == nullptr) return nullptr;
  auto* handle = new kavro::CDualtalkHandle(static_cast<kavro::device_connection*>(connection));
  if (handle->Start(*param) == 0) {
    delete handle;
    return nullptr;
  }
  return handle;
}

KAVRO_API void KavroSendDualtalkData(void* handle, const KavroDualtalkData* data) {
  if (handle == nullptr || data == nullptr) return;
  // SendData gets a bare byte pointer and no length, so the host must pass a complete record.
  static_cast<kavro::CDualtalkHandle*>(handle)->SendData(reinterpret_cast<const std::uint8_t*>(data));
}

KAVRO_API void KavroStopDualtalk(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  auto* talk = static_cast<kavro::CDualtalkHandle*>(*handle);
  if (!talk->Stop()) return;
  delete talk;
  *handle = nullptr;
}

}  // extern "C"
