// Get picture: the worker.
#include "features/get_picture.h"

#include <algorithm>
#include <cstring>

#include "features/events.h"
#include "runtime/runtime.h"

namespace kavro {

namespace {
// Fetches pictures on a queued worker. Start() copies the caller's record and callbacks, then
// Run() sends the request up to three times, and receive_pictures() feeds the packs to reader_ and
// passes each whole frame to the picture callback. An end or no-data pack sets attempts_left_ to
// 0, which is how the receiving side tells Run() not to ask again. The worker uses the fields
// Start() fills, so they must be set before it is queued.
constexpr std::uint16_t kMainGetPicture = 277;
constexpr std::int32_t kAttempts = 3;
constexpr std::size_t kLoginIdOffset = 32;
}  // namespace

std::uint32_t picture_refusal_code(std::uint16_t ack) {
  switch (ack) {
    case 322: return KavroMsgRecordPlayDevicePlayback;
    case 325: return KavroMsgRecordPlayHDDFormat;
    case 68: return KavroMsgNoBandWidth;
    case 407:
    case 50: return KavroMsgNoPlaybackAuth;
    case 360: return KavroMsgIsModifyHdd;
    case 409: return KavroMsgPreviewActivateFaile;
    // With 0, Run() sends no event and the retry goes unreported.
    default: return 0;
  }
}

KavroPictureResult picture_result_of(std::span<const std::uint8_t> frame) {
  KavroPictureResult r{};
  const auto payload = frame_payload(frame);
  if (frame.size() < kFrameHeadSize) return r;
  // Points into the frame and copies nothing, so the result lives no longer than the frame. A
  // frame shorter than its head has left above with a null picture and length 0.
  r.picture = payload.data();
  r.length = static_cast<std::uint32_t>(payload.size());
  // Only a 5 in the head is passed on; any other value, 2 for instance, is reported as 1.
  r.format = frame[5] == 5 ? 5 : 1;
  r.time_us = load_le64(frame.data() + 16);
  return r;
}

CGetPictureJob::CGetPictureJob(device_connection* connection) : picture_job(connection, "capture", "get picture") {}

CGetPictureJob::~CGetPictureJob() = default;

bool CGetPictureJob::Start(const KavroGetPictureParam& p) {
  if (p.request == nullptr) {
    log_print(log_err, mod_important, "[%s this:%p] get picture refused: no request block\n", label().c_str(),
              static_cast<void*>(this));
    return false;
  }
  attempts_left_ = kAttempts;
  // A declared size of 20 sends 20 bytes, one of 200 sends 64.
  block_size_ = std::min<std::uint32_t>(load_le32(p.request), static_cast<std::uint32_t>(block_.size()));
  // The caller's block is as long as its size field says, 64 bytes at most
  // of it are ours; its first field is read in any case.
  std::memcpy(block_.data(), p.request, std::max<std::uint32_t>(block_size_, 4));
  // Written after the copy, so it replaces whatever the caller had in bytes 32 to 35.
  store_le32(block_.data() + kLoginIdOffset, connection()->record_copy().login_value);
  picture_callback_ = p.picture_callback;
  status_callback_ = p.status_callback;
  user_ = p.user;
  // Set before queueing because the worker may start at once and Run() stops when the job is not
  // running; taken back if queueing fails.
  set_running(true);
  if (!queue_worker([this] { Run(); })) {
    set_running(false);
    return false;
  }
  return true;
}

void CGetPictureJob::status(std::uint32_t code) {
  if (gEnableRecordPlayStatus)
    log_write("%s get_picture=%p %s\n", label().c_str(), static_cast<void*>(this),
              event_name(code, event_sender::get_picture));
  deliver_picture_event(status_callback_, user_, code);
}

void CGetPictureJob::Run() {
  static const socket_times kTimes{5000, 5000, 5000, 0x100000};
  for (;;) {
    kill_socket();
    if (!wait_for_login()) break;
    const exchange x = request(kMainGetPicture, {block_.data(), block_size_}, kTimes);
    if (x.ok()) {
      // If the packs break off without an end or no-data pack, the same request is sent again
      // while attempts remain.
      receive_pictures(x.socket);
    } else if (running() && attempts_left_ >= 2) {
      // The count goes 3, 2, 1: the first two failures report the refusal and wait a second, while
      // the third does neither because no attempt follows.
      if (x.usable) {
        if (const std::uint32_t code = picture_refusal_code(x.ack)) status(code);
      }
      kill_socket();
      pause(1000);
    }
    // The reply and any half-built frame are dropped so that the next attempt starts empty.
    msgbuf_release(answer());
    reader_.reset();
    --attempts_left_;
    // After an end pack the count has gone from 0 to -1, hence the test for 0 or less.
    if (!running() || attempts_left_ <= 0) break;
  }
  kill_socket();
  // Every way out of the loop comes here, a failed login wait included, so the caller gets this
  // event as the last one of the run.
  status(KavroMsgRecordPlayClosed);
}

void CGetPictureJob::receive_pictures(QXSyncSocketWrapper* s) {
  pack_view pack{};
  bool parsed = false;
  while (recv_pack(s, pack, parsed)) {
    // A pack may arrive without being parsed; it is passed over, but the check at the foot of the
    // loop still runs.
    if (parsed) {
      const auto got = reader_.add(pack);
      if (got == picture_pack_reader::what::no_data || got == picture_pack_reader::what::end) {
        status(got == picture_pack_reader::what::no_data ? KavroMsgRecordPlayNoData : KavroMsgRecordPlayIFrameEnd);
        attempts_left_ = 0;
        return;
      }
      if (got == picture_pack_reader::what::frame && picture_callback_ != nullptr) {
        // `r` is a local and its picture lies in the reader's frame, so the callback must copy
        // what it needs before it returns.
        const KavroPictureResult r = picture_result_of(reader_.frame());
        picture_callback_(&r, user_);
      }
    }
    if (!still_wanted()) break;
  }
}

}  // namespace kavro
