// The event-check text of a connection logged in over the HTTP API.
#include "kavro.h"
#include "session/session.h"

extern "C" {

KAVRO_API int32_t KavroSetEvenCheck(void* handle, const char* text) {
  if (handle == nullptr || text == nullptr) return -1;
  return static_cast<kavro::device_connection*>(handle)->set_event_check(text);
}

}  // extern "C"
