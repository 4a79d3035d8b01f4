// The remote-upgrade and device file-job exports.
#include <cstring>

#include "features/file_jobs.h"
#include "features/remote_upgrade.h"
#include "kavro.h"

namespace {

// Runs device jobs in two styles. An upgrade is a heap object that the host holds as a handle from
// a successful Start until the stop call frees it. The log query, the backup export and the
// parameter import each use a CFileJob on the stack and return its result directly, so they leave
// no handle to stop. Both upgrade starts end in start_upgrade, which relies on them for the null
// checks.
void* start_upgrade(void* connection, const KavroRemoteUpgradeParam& param) {
  auto* handle = new kavro::CRemoteUpgradeHandle(static_cast<kavro::device_connection*>(connection));
  if (handle->Start(param) == 0) {
    delete handle;
    return nullptr;
  }
  return handle;
}

}  // namespace

extern "C" {

KAVRO_API void* KavroStartRemoteUpgrade(void* connection, const void* param32) {
  if (connection == nullptr || param32 == nullptr) return nullptr;
  KavroRemoteUpgradeParam param{};
  // Reads just the 32 bytes that the short record has; the fields beyond them keep the zeros of
  // the initialisation above.
  std::memcpy(&param, param32, 32);
  return start_upgrade(connection, param);
}

KAVRO_API void* KavroStartRemoteUpgradeEx(void* connection, const KavroRemoteUpgradeParam* param) {
  if (connection == nullptr || param == nullptr) return nullptr;
  return start_upgrade(connection, *param);
}

KAVRO_API void KavroStopRemoteUpgrade(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  auto* upgrade = static_cast<kavro::CRemoteUpgradeHandle*>(*handle);
  // On false the object stays alive and the host's handle stays set.
  if (!upgrade->Stop()) return;
  delete upgrade;
  *handle = nullptr;
}

KAVRO_API uint32_t KavroQueryLog(void* connection, const KavroQueryLogParam* param) {
  if (connection == nullptr || param == nullptr) return 0;
  kavro::CFileJob job(static_cast<kavro::device_connection*>(connection), "query_log");
  return job.QueryLog(*param);
}

KAVRO_API uint32_t KavroExportBackupNew(void* connection, const KavroExportBackupParam* param) {
  if (connection == nullptr || param == nullptr) return 0;
  kavro::CFileJob job(static_cast<kavro::device_connection*>(connection), "export");
  return job.ExportBackup(*param);
}

KAVRO_API uint32_t KavroRemoteParamImportNew(void* connection, const KavroParamImportBlock* block) {
  if (connection == nullptr || block == nullptr) return 0;
  kavro::CFileJob job(static_cast<kavro::device_connection*>(connection), "import");
  return job.ImportParam(*block);
}

}  // extern "C"
