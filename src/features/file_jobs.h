// Device file jobs: the device log query, the export of the device's
// parameter backup and the import of a parameter block. Each runs on the
// caller's thread over a short-lived connection of its own to the device's
// media port; the answer reaches the caller's data callback before the job
// returns.
#pragma once

#include <cstdint>
#include <memory>

#include "features/device_job.h"
#include "kavro.h"
#include "protocol/protocol.h"

namespace kavro {

class CFileJob : public device_job {
 public:
  // `socket_name`: "query_log", "export" or "import".
  CFileJob(device_connection* connection, const char* socket_name);
  ~CFileJob() override;

  // 1 when the answer was handed to the callback, else 0.
  std::uint32_t QueryLog(const KavroQueryLogParam& param);
  // 1 when the answer was handed to the callback; 2 when the device refused
  // with status 50; else 0.
  std::uint32_t ExportBackup(const KavroExportBackupParam& param);
  // 1 when the device took the block; 2 when it refused the first message
  // with status 50; else 0. The block's data_length bytes follow its head.
  std::uint32_t ImportParam(const KavroParamImportBlock& block);

 private:
  // Connects and sends `head` and `body`; true when an answer to it arrived
  // (in answer_). The socket stays open for the caller to close.
  bool exchange(const device_login_record& record, const msghead& head, const std::uint8_t* body,
                bool large_receive_buffer);
  // Hands an accepted answer with status 0 to the callback: true when it did.
  bool hand_over(bool accepted, KavroFileDataCallback callback, std::uintptr_t user);

  std::unique_ptr<msgbuf> answer_;
};

}  // namespace kavro
