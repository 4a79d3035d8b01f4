// Get picture: asks the device for pictures (command 277) and hands each one
// to the caller's picture callback; events go to its status callback, 300
// once at the end.
#pragma once

#include <array>
#include <cstdint>

#include "features/picture_codec.h"
#include "features/picture_job.h"
#include "kavro.h"

namespace kavro {

// The event of a refusal while attempts remain, 0 for an ack without one.
std::uint32_t picture_refusal_code(std::uint16_t ack);
// What the picture callback gets for a whole frame.
KavroPictureResult picture_result_of(std::span<const std::uint8_t> frame);

class CGetPictureJob : public picture_job {
 public:
  explicit CGetPictureJob(device_connection* connection);
  ~CGetPictureJob() override;

  // Copies the record and queues the worker; false without a request block.
  bool Start(const KavroGetPictureParam& param);
  bool Stop() { return stop(); }

  void Run();

 private:
  void receive_pictures(QXSyncSocketWrapper* s);
  void status(std::uint32_t code);

  std::array<std::uint8_t, 64> block_{};
  std::uint32_t block_size_ = 0;
  std::int32_t attempts_left_ = 0;
  KavroPictureCallback picture_callback_ = nullptr;
  KavroPictureStatusCallback status_callback_ = nullptr;
  std::uintptr_t user_ = 0;
  picture_pack_reader reader_{0, 0};
};

}  // namespace kavro
