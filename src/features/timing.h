// Timing: one request block to the device (command 721) and its answer,
// handed to the caller's callback, or NULL once when the request failed.
#pragma once

#include <cstdint>
#include <vector>

#include "features/picture_job.h"
#include "kavro.h"

namespace kavro {

class CTimingJob : public picture_job {
 public:
  explicit CTimingJob(device_connection* connection);
  ~CTimingJob() override;

  // Copies the record and queues the worker; false for a request block whose
  // length is not 4 to 16 MiB.
  bool Start(const KavroTimingParam& param);
  bool Stop() { return stop(); }

  void Run();

 private:
  KavroTimingCallback callback_ = nullptr;
  std::uintptr_t user_ = 0;
  std::vector<std::uint8_t> block_;
};

}  // namespace kavro
