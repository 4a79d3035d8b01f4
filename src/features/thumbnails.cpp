// Playback thumbnails: the request worker and the save worker.
#include "features/thumbnails.h"

#include <cstring>

#include "features/events.h"
#include "runtime/runtime.h"

namespace kavro {

namespace {

// A job runs two workers that meet at a queue. RequestLoop sends the remaining part of the item
// list, receive_answers turns each answer into a block and queue_block passes it over, while
// SaveLoop takes the blocks in order, writes pictures and calls the callback. A null block follows
// the last answer and becomes the callback's final null result. Start must fill in the fields
// before it queues a worker, because both workers use them without further set-up.
constexpr std::uint16_t kMainPlaybackThumbnails = 811;
constexpr std::size_t kItemSize = sizeof(KavroThumbnailItem);
constexpr std::uint32_t kAttempts = 3;

std::atomic<std::int64_t> g_thumbnail_counter{0};

}  // namespace

std::int64_t next_thumbnail_number() { return g_thumbnail_counter.fetch_add(1) + 1; }

CThumbnailJob::CThumbnailJob(device_connection* connection)
    : picture_job(connection, "thumbnail", "playback thumbnails") {}

CThumbnailJob::~CThumbnailJob() = default;

bool CThumbnailJob::Start(const KavroPlaybackThumbnailParam& p) {
  const auto refuse = [&](const char* why) {
    log_print(log_err, mod_important, "[%s this:%p] playback thumbnails refused: %s\n", label().c_str(),
              static_cast<void*>(this), why);
    return false;
  };
  if (const char* why = check_thumbnail_start(p.folder, p.items, p.count, kItemSize, kMaxPayload)) return refuse(why);
  folder_ = p.folder;
  attempts_left_ = kAttempts;
  items_ = copy_items(reinterpret_cast<const std::uint8_t*>(p.items), static_cast<std::uint32_t>(p.count), kItemSize,
                      true);
  if (items_.empty()) return refuse("the first item declares no size");
  count_ = static_cast<std::uint32_t>(p.count);
  next_index_ = 0;
  callback_ = p.callback;
  user_ = p.user;
  stored_ = p.stored;
  // Set before the workers are queued, since one may begin at once and both loops end when
  // running() is false.
  set_running(true);
  if (!queue_worker([this] { RequestLoop(); })) {
    set_running(false);
    return false;
  }
  // The request worker already exists here, so clearing the flag as above is not enough: stop()
  // has to end it.
  if (!queue_worker([this] { SaveLoop(); })) {
    stop();
    return false;
  }
  return true;
}

void CThumbnailJob::queue_block(std::unique_ptr<std::vector<std::uint8_t>> block) {
  {
    std::lock_guard<platform::critical_section> g(queue_lock_);
    queue_.push_back(std::move(block));
  }
  queue_event_.set();
}

void CThumbnailJob::RequestLoop() {
  static const socket_times kTimes{5000, 5000, 5000, 0x100000};
  for (;;) {
    kill_socket();
    if (!wait_for_login()) break;
    // A repeated request resumes behind the answers already received: with 5 items and next_index_
    // at 2, the body starts at item 2 and holds 3 items.
    const std::span<const std::uint8_t> body{items_.data() + static_cast<std::size_t>(next_index_) * kItemSize,
                                             static_cast<std::size_t>(count_ - next_index_) * kItemSize};
    const exchange x = request(kMainPlaybackThumbnails, body, kTimes);
    if (x.ok()) {
      receive_answers(x.socket);
    } else if (attempts_left_ != 0) {
      kill_socket();
      pause(1000);
    }
    msgbuf_release(answer());
    reader_.reset();
    if (!running()) break;
    // The old value is tested, so a start value of 3 allows three requests: 3 and 2 go round
    // again, 1 leaves the loop.
    if (attempts_left_-- <= 1) break;
    if (next_index_ >= count_) break;
  }
  // Every way out of the loop comes through here, a failed login included, so the save worker gets
  // its end mark.
  queue_block(nullptr);
}

void CThumbnailJob::receive_answers(QXSyncSocketWrapper* s) {
  pack_view pack{};
  bool parsed = false;
  while (recv_pack(s, pack, parsed)) {
    if (parsed) {
      const auto got = reader_.add(pack);
      if (got == picture_pack_reader::what::end) break;
      // An answer without a picture also counts as one item done; otherwise a repeated request
      // would start at the wrong item.
      if (got == picture_pack_reader::what::no_picture || got == picture_pack_reader::what::frame) {
        auto block = std::make_unique<std::vector<std::uint8_t>>(
            got == picture_pack_reader::what::frame ? make_thumbnail_block(reader_.kept_info(), reader_.frame())
                                                    : make_thumbnail_block(reader_.received_info(), {}));
        queue_block(std::move(block));
        // Answers past the list are still handed on, but never ask again for
        // items that do not exist.
        if (next_index_ < count_) ++next_index_;
      }
    }
    if (!still_wanted()) break;
  }
}

void CThumbnailJob::SaveLoop() {
  bool end_seen = false;
  while (!end_seen) {
    // The event resets itself and several blocks may share one signal, so the inner loop empties
    // the queue before waiting again. The wake event lets the worker leave while no answers come.
    platform::wait_for_many({&queue_event_, &wake_event()}, false, platform::kInfinite);
    std::unique_lock<platform::critical_section> g(queue_lock_);
    while (running() && !queue_.empty() && !end_seen) {
      std::unique_ptr<std::vector<std::uint8_t>> block = std::move(queue_.front());
      queue_.pop_front();
      // Released while saving, so that a slow disk or callback does not hold up queue_block.
      g.unlock();
      if (block) {
        save(*block);
      } else {
        end_seen = true;
        if (callback_ != nullptr) callback_(nullptr, user_);
      }
      g.lock();
    }
    if (!running()) break;
  }
}

// The result points into the block and the local path string, so its pointers are valid only
// during the callback. A failed write is still reported, with its own status and a null path.
void CThumbnailJob::save(const std::vector<std::uint8_t>& block) {
  const thumbnail_picture picture = read_thumbnail_block(block);
  KavroThumbnailResult result{};
  result.info = block.data();
  result.frame = block.data() + kThumbnailFrameOffset;
  result.status = picture.status;
  std::string path;
  if (picture.extension != nullptr) {
    path = write_numbered_picture(folder_, next_thumbnail_number, picture.extension, picture.payload);
    if (path.empty()) {
      log_print(log_err, mod_important, "[%s this:%p] thumbnail not written in %s\n", label().c_str(),
                static_cast<void*>(this), folder_.c_str());
      result.status = kThumbnailWriteFailed;
    } else {
      result.path = path.c_str();
    }
  }
  if (callback_ != nullptr) callback_(&result, user_);
}

}  // namespace kavro
