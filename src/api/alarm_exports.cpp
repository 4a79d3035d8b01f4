// The alarm exports: the AI alarm poller and the alarm-parameter channel.
#include "features/alarm_param.h"
#include "features/alarm_request.h"
#include "kavro.h"
#include "runtime/runtime.h"

extern "C" {

// Hands two alarm features to the host as opaque handles. A start call checks its pointers, builds
// the object on the given connection and returns it only if its Start succeeds; otherwise the
// object is freed and the host gets null. A stop call takes the address of the handle, so that it
// can null the host's pointer after freeing the object. Handles travel as void* and are cast back
// unchecked, so each must go to the functions of its own kind.
KAVRO_API void* KavroStartAlarmRequestInfo(void* connection, const KavroAlarmRequestParam* param) {
  if (connection == nullptr || param == nullptr) return nullptr;
  auto* wrapper = new (std::nothrow)
      kavro::CAlarmRequestInfoWrapper(static_cast<kavro::device_connection*>(connection));
  if (wrapper == nullptr) return nullptr;
  if (wrapper->Start(*param) == 0) {
    delete wrapper;
    return nullptr;
  }
  return wrapper;
}

KAVRO_API void KavroStopAlarmRequestInfo(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  auto* wrapper = static_cast<kavro::CAlarmRequestInfoWrapper*>(*handle);
  wrapper->Stop();
  delete wrapper;
  *handle = nullptr;
}

KAVRO_API void* KavroStartAlarmParamInfo(void* connection, const KavroAlarmParamInfoParam* param) {
  if (connection == nullptr || param == nullptr || param->json_callback == nullptr) return nullptr;
  auto* channel = new (std::nothrow) kavro::CAlarmParamChannel(static_cast<kavro::device_connection*>(connection));
  if (channel == nullptr) return nullptr;
  if (!channel->Start(*param)) {
    delete channel;
    return nullptr;
  }
  return channel;
}

KAVRO_API void KavroSendAlarmParamJson(void* handle, const KavroAlarmParamJson* json) {
  if (handle == nullptr || json == nullptr) return;
  static_cast<kavro::CAlarmParamChannel*>(handle)->Send(*json);
}

KAVRO_API void KavroStopAlarmParamInfo(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  auto* channel = static_cast<kavro::CAlarmParamChannel*>(*handle);
  // When Stop returns false the channel is not freed and the host's pointer keeps its value, so
  // the handle still refers to a live object.
  if (!channel->Stop()) return;
  delete channel;
  *handle = nullptr;
}

}  // extern "C"
