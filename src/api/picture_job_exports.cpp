// The exports of the thumbnail, timing and picture jobs.
#include "features/async_capture.h"
#include "features/channel_thumbnails.h"
#include "features/get_picture.h"
#include "features/thumbnails.h"
#include "features/timing.h"
#include "kavro.h"

namespace {

// Gives five kinds of picture job one life cycle through two templates. start_job builds the job
// on the connection and returns it as a handle only if its Start succeeds; stop_job casts the
// handle back, stops the job, frees it and nulls the host's pointer. The exports just choose the
// job type. Start and stop must name the same type, because the handle is a void* and the cast
// cannot notice a mismatch.
template <typename Job, typename Param>
void* start_job(void* connection, const Param* param) {
  if (connection == nullptr || param == nullptr) return nullptr;
  auto* job = new Job(static_cast<kavro::device_connection*>(connection));
  if (!job->Start(*param)) {
    delete job;
    return nullptr;
  }
  return job;
}

// The stop waits for every worker of the job, whether the connection is
// logged in or not, and only then frees it.
template <typename Job>
void stop_job(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  auto* job = static_cast<Job*>(*handle);
  // On false the job is kept and the host's pointer stays set, so nothing is freed.
  if (!job->Stop()) return;
  delete job;
  *handle = nullptr;
}

}  // namespace

extern "C" {

KAVRO_API void* KavroStartGetPlaybackThumbnails(void* connection, const KavroPlaybackThumbnailParam* param) {
  // Only the job type is named; the record type is deduced from param, so a job whose Start does
  // not accept that record fails to compile.
  return start_job<kavro::CThumbnailJob>(connection, param);
}

KAVRO_API void KavroStopGetPlaybackThumbnails(void** handle) { stop_job<kavro::CThumbnailJob>(handle); }

KAVRO_API void* KavroStartGetChannelThumbnails(void* connection, const KavroChannelThumbnailParam* param) {
  return start_job<kavro::CChannelThumbnailJob>(connection, param);
}

KAVRO_API void KavroStopGetChannelThumbnails(void** handle) { stop_job<kavro::CChannelThumbnailJob>(handle); }

KAVRO_API void* KavroStartTiming(void* connection, const KavroTimingParam* param) {
  return start_job<kavro::CTimingJob>(connection, param);
}

KAVRO_API void KavroStopTiming(void** handle) { stop_job<kavro::CTimingJob>(handle); }

KAVRO_API void* KavroAsyncCapture(void* connection, const KavroCaptureParam* param) {
  // Takes the same record as KavroCapture but returns a job handle, which has to be given to
  // KavroStopCapture.
  return start_job<kavro::CAsyncCaptureJob>(connection, param);
}

KAVRO_API void KavroStopCapture(void** handle) { stop_job<kavro::CAsyncCaptureJob>(handle); }

KAVRO_API void* KavroStartGetPicture(void* connection, const KavroGetPictureParam* param) {
  return start_job<kavro::CGetPictureJob>(connection, param);
}

KAVRO_API void KavroStopGetPicture(void** handle) { stop_job<kavro::CGetPictureJob>(handle); }

}  // extern "C"
