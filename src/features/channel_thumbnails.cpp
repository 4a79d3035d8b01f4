// Channel thumbnails: the worker.
#include "features/channel_thumbnails.h"

#include <chrono>
#include <cstring>

#include "runtime/runtime.h"

namespace kavro {

namespace {

// Asks the device for one thumbnail per listed channel and saves the pictures, on a pool worker
// that makes at most three connections. Start copies the caller's record and queues Run. Run sends
// the items not yet answered, and receive_answers moves next_index_ on by one per item, so a later
// connection asks only for the rest. Results go out through report, and a callback with a null
// result marks the end of the worker.
constexpr std::uint16_t kMainChannelThumbnails = 812;
constexpr std::size_t kItemSize = sizeof(KavroChannelThumbnailItem);
constexpr std::int32_t kAttempts = 3;

}  // namespace

// A steady clock: the numbers are no dates, and they do not step back when the system time is
// changed.
std::int64_t channel_thumbnail_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

CChannelThumbnailJob::CChannelThumbnailJob(device_connection* connection)
    : picture_job(connection, "channel_thumbnail", "channel thumbnails") {}

CChannelThumbnailJob::~CChannelThumbnailJob() = default;

bool CChannelThumbnailJob::Start(const KavroChannelThumbnailParam& p) {
  const auto refuse = [&](const char* why) {
    log_print(log_err, mod_important, "[%s this:%p] channel thumbnails refused: %s\n", label().c_str(),
              static_cast<void*>(this), why);
    return false;
  };
  if (const char* why = check_thumbnail_start(p.folder, p.items, p.count, kItemSize, kMaxPayload)) return refuse(why);
  folder_ = p.folder;
  attempts_left_ = kAttempts;
  items_ = copy_items(reinterpret_cast<const std::uint8_t*>(p.items), static_cast<std::uint32_t>(p.count), kItemSize,
                      false);
  if (items_.empty()) return refuse("the first item declares no size");
  count_ = static_cast<std::uint32_t>(p.count);
  next_index_ = 0;
  callback_ = p.callback;
  user_ = p.user;
  stored_ = p.stored;
  set_running(true);
  // The fields are filled before this call, because Run may start on another thread at once.
  if (!queue_worker([this] { Run(); })) {
    set_running(false);
    return false;
  }
  return true;
}

// The result record is a local here, so the caller must copy what it wants to keep before its
// callback returns.
void CChannelThumbnailJob::report(std::span<const std::uint8_t> info, std::uint32_t status, const char* path) {
  if (callback_ == nullptr) return;
  KavroChannelThumbnailResult result{};
  result.info = info.data();
  result.status = status;
  result.path = path;
  callback_(&result, user_);
}

void CChannelThumbnailJob::Run() {
  static const socket_times kTimes{5000, 5000, 5000, 0x100000};
  for (;;) {
    kill_socket();
    if (!wait_for_login()) break;
    // With 5 items and next_index_ at 2, the body starts two items in and holds 3 items.
    const std::span<const std::uint8_t> body{items_.data() + static_cast<std::size_t>(next_index_) * kItemSize,
                                             static_cast<std::size_t>(count_ - next_index_) * kItemSize};
    const exchange x = request(kMainChannelThumbnails, body, kTimes);
    if (x.ok()) {
      receive_answers(x.socket);
    } else if (running() && attempts_left_ >= 2) {
      kill_socket();
      // Only when another attempt follows; after the last one a pause would just delay the final
      // callback.
      pause(1000);
    }
    msgbuf_release(answer());
    reader_.reset();
    // The end answer has set the count to 0, which becomes -1 here, hence the test for <= 0 below.
    --attempts_left_;
    if (!running() || attempts_left_ <= 0) break;
    if (next_index_ >= count_) break;
  }
  if (callback_ != nullptr) callback_(nullptr, user_);
}

void CChannelThumbnailJob::receive_answers(QXSyncSocketWrapper* s) {
  pack_view pack{};
  bool parsed = false;
  while (recv_pack(s, pack, parsed)) {
    if (parsed) {
      const auto got = reader_.add(pack);
      if (got == picture_pack_reader::what::end) {
        attempts_left_ = 0;
        break;
      }
      if (got == picture_pack_reader::what::no_picture) {
        report(reader_.received_info(), kThumbnailNoPicture, nullptr);
        // An answer without a picture still uses up its item, otherwise the next connection would
        // ask for it again. The bound keeps surplus answers from pushing next_index_ past count_,
        // where the unsigned difference in Run would wrap.
        if (next_index_ < count_) ++next_index_;
      } else if (got == picture_pack_reader::what::frame) {
        const char* extension = channel_info_is_png(reader_.kept_info()) ? ".png" : ".jpg";
        // Two pictures in one millisecond: the second takes the next free number.
        std::int64_t number = channel_thumbnail_clock_ms();
        const std::string path = write_numbered_picture(
            folder_, [&number] { return number++; }, extension, frame_payload(reader_.frame()));
        if (path.empty()) {
          log_print(log_err, mod_important, "[%s this:%p] channel thumbnail not written in %s\n", label().c_str(),
                    static_cast<void*>(this), folder_.c_str());
          report(reader_.kept_info(), kThumbnailWriteFailed, nullptr);
        } else {
          report(reader_.kept_info(), extension[1] == 'p' ? kThumbnailPng : kThumbnailJpeg, path.c_str());
        }
        if (next_index_ < count_) ++next_index_;
      }
    }
    if (!still_wanted()) break;
  }
}

}  // namespace kavro
