// Playback thumbnails: one job asks the device for the thumbnails of a list
// of recordings (command 811) and stores each picture as a numbered file in
// the caller's folder. The request worker holds the socket and queues each
// answer; the save worker writes the files and calls the caller, so that a
// slow callback or disk never holds the socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "features/picture_codec.h"
#include "features/picture_job.h"
#include "kavro.h"
#include "platform/platform.h"

namespace kavro {

// The next number of the process-wide playback-thumbnail counter (1 first).
std::int64_t next_thumbnail_number();

class CThumbnailJob : public picture_job {
 public:
  explicit CThumbnailJob(device_connection* connection);
  ~CThumbnailJob() override;

  // Copies the record, makes the folder and queues both workers; false (the
  // caller destroys the job) for a record it cannot work with.
  bool Start(const KavroPlaybackThumbnailParam& param);
  // Ends both workers and waits for their last acts; false when called from
  // one of the job's own callbacks.
  bool Stop() { return stop(); }

  void RequestLoop();
  void SaveLoop();

 private:
  void receive_answers(QXSyncSocketWrapper* s);
  void queue_block(std::unique_ptr<std::vector<std::uint8_t>> block);
  void save(const std::vector<std::uint8_t>& block);

  std::vector<std::uint8_t> items_;
  std::uint32_t count_ = 0;
  std::uint32_t next_index_ = 0;
  std::uint32_t attempts_left_ = 0;
  std::uint32_t stored_ = 0;
  KavroThumbnailCallback callback_ = nullptr;
  std::uintptr_t user_ = 0;
  std::string folder_;

  // The answer queue: one block per answer, a null entry marks the end.
  platform::critical_section queue_lock_{1500};
  std::deque<std::unique_ptr<std::vector<std::uint8_t>>> queue_;
  platform::event queue_event_{false, false};
  picture_pack_reader reader_{kThumbnailInfoKept, kThumbnailInfoFlagOffset};
};

}  // namespace kavro
