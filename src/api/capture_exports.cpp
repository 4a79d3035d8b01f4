// The picture-capture export.
#include "features/capture.h"
#include "kavro.h"

extern "C" {

// Runs one capture through a job on the stack, so the host gets a result and no handle.
KAVRO_API uint32_t KavroCapture(void* connection, const KavroCaptureParam* param) {
  if (connection == nullptr || param == nullptr) return 0;
  kavro::CCaptureJob job(static_cast<kavro::device_connection*>(connection));
  return static_cast<uint32_t>(job.Capture(*param));
}

}  // extern "C"
