// The V1 record-search exports.
#include "features/record_search.h"
#include "kavro.h"

extern "C" {

// Passes record searches by month and by day to the search feature after checking for null. The
// returned pointer is whatever that feature gives back. The stop needs the connection as well and
// takes the handle by value, so the host's own variable is not cleared.
KAVRO_API void* KavroAsyncQueryRecordFileByMonthV1(void* connection, const KavroQueryRecordFileByMonthParam* param) {
  if (connection == nullptr || param == nullptr) return nullptr;
  return kavro::StartRecordSearchByMonthV1(static_cast<kavro::device_connection*>(connection), *param);
}

KAVRO_API void* KavroAsyncQueryRecordFileByDayV1(void* connection, const KavroQueryRecordFileByDayParam* param) {
  if (connection == nullptr || param == nullptr) return nullptr;
  return kavro::StartRecordSearchByDayV1(static_cast<kavro::device_connection*>(connection), *param);
}

KAVRO_API void KavroAsyncQueryRecordFileStopV1(void* connection, void* handle) {
  if (connection == nullptr || handle == nullptr) return;
  kavro::StopRecordSearchV1(static_cast<kavro::device_connection*>(connection),
                            static_cast<kavro::QXRecordSearchV1Handle*>(handle));
}

}  // extern "C"
