// The remote-playback exports.
#include <cstring>

#include "features/record_play.h"
#include "kavro.h"

namespace {

// Every form is copied into a zero-filled full record before the start.
void* start_record_play(void* connection, const void* param, std::size_t size) {
  // Has to come before the copy and the call to conn->label(), which use both pointers.
  if (connection == nullptr || param == nullptr) return nullptr;
  KavroRecordPlayParam full{};
  // The caller must supply at least size readable bytes, and size must not exceed the full record.
  std::memcpy(&full, param, size);
  auto* conn = static_cast<kavro::device_connection*>(connection);
  auto* handle = new kavro::CRecordPlayHandle(conn, conn->label());
  if (handle->Start(full) == 0) {
    delete handle;
    return nullptr;
  }
  return handle;
}

}  // namespace

extern "C" {

KAVRO_API void* KavroStartRecordPlay(void* connection, const void* param64) {
  // Fields from offset 64 on reach Start as zero.
  return start_record_play(connection, param64, 64);
}

KAVRO_API void* KavroStartRecordPlayEx(void* connection, const void* param80) {
  // As above with 80 bytes, so the fields between offsets 64 and 80 come from the host.
  return start_record_play(connection, param80, 80);
}

KAVRO_API void* KavroStartRecordPlayV2(void* connection, const KavroRecordPlayParam* param) {
  return start_record_play(connection, param, sizeof(KavroRecordPlayParam));
}

KAVRO_API void KavroReqRecordData(void* handle) {
  if (handle == nullptr) return;
  static_cast<kavro::CRecordPlayHandle*>(handle)->RequestData();
}

KAVRO_API void KavroStopRecordPlay(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  auto* play = static_cast<kavro::CRecordPlayHandle*>(*handle);
  // On false the playback object is not freed and the host's handle stays set.
  if (!play->Stop()) return;
  delete play;
  *handle = nullptr;
}

}  // extern "C"
