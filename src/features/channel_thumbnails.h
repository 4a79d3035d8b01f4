// Channel thumbnails: one job asks the device for a thumbnail of each listed
// channel (command 812) and stores each picture in the caller's folder under
// a number taken from the high-resolution clock in milliseconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "features/picture_codec.h"
#include "features/picture_job.h"
#include "kavro.h"

namespace kavro {

// The high-resolution counter in milliseconds that names channel thumbnails.
std::int64_t channel_thumbnail_clock_ms();

class CChannelThumbnailJob : public picture_job {
 public:
  explicit CChannelThumbnailJob(device_connection* connection);
  ~CChannelThumbnailJob() override;

  // Copies the record, makes the folder and queues the worker; false (the
  // caller destroys the job) for a record it cannot work with.
  bool Start(const KavroChannelThumbnailParam& param);
  bool Stop() { return stop(); }

  void Run();

 private:
  void receive_answers(QXSyncSocketWrapper* s);
  void report(std::span<const std::uint8_t> info, std::uint32_t status, const char* path);

  std::vector<std::uint8_t> items_;
  std::uint32_t count_ = 0;
  std::uint32_t next_index_ = 0;
  std::int32_t attempts_left_ = 0;
  std::uint32_t stored_ = 0;
  KavroChannelThumbnailCallback callback_ = nullptr;
  std::uintptr_t user_ = 0;
  std::string folder_;
  picture_pack_reader reader_{kChannelInfoKept, kChannelInfoFlagOffset};
};

}  // namespace kavro
