// Asynchronous capture: one picture of one channel (command 306) written to
// the caller's file in the background. No callback: the file holds the whole
// picture, or no file is made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "features/picture_job.h"
#include "kavro.h"

namespace kavro {

// The picture lengths a capture answer may announce: 1 byte to 16 MiB.
bool capture_length_acceptable(std::int32_t length);

class CAsyncCaptureJob : public picture_job {
 public:
  explicit CAsyncCaptureJob(device_connection* connection);
  ~CAsyncCaptureJob() override;

  // Copies the record and queues the worker; false without an output path.
  bool Start(const KavroCaptureParam& param);
  bool Stop() { return stop(); }

  void Run();

 private:
  KavroCaptureParam param_{};
  std::string path_;
  std::vector<std::uint8_t> picture_;
};

}  // namespace kavro
