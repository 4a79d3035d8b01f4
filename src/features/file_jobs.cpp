// Device file jobs on the caller's thread.
#include "features/file_jobs.h"

#include <cstring>
#include <vector>

#include "runtime/runtime.h"

namespace kavro {

namespace {

// Sends one request to the device on a socket opened for that call and gives the reply's payload
// to the caller; an import then sends the block itself as a second message on the same socket.
// Each public call checks the login event, copies the login record, builds its head and body from
// it and goes through exchange(), which leaves the reply in answer_. The log query and the export
// close the socket before the callback runs, so the callback works on bytes that answer_ still
// owns. All calls of one job share answer_, so they must not overlap.
constexpr std::uint16_t kMainQueryLog = 328;
constexpr std::uint16_t kMainImport = 414;
constexpr std::uint16_t kMainExport = 415;
constexpr std::size_t kLogQuerySize = 24;
// Length of the block's fixed part. The data follows it directly in memory, so one copy from the
// block's address takes both.
constexpr std::uint32_t kImportHeadSize = sizeof(KavroParamImportBlock);

}  // namespace

CFileJob::CFileJob(device_connection* connection, const char* socket_name)
    : device_job(connection, socket_name), answer_(std::make_unique<msgbuf>()) {
  answer_->head = msghead{};
  set_running(true);
}

// The calls return with their last reply still in answer_, so its payload is released here.
CFileJob::~CFileJob() {
  kill_socket();
  msgbuf_release(*answer_);
}

bool CFileJob::exchange(const device_login_record& record, const msghead& head, const std::uint8_t* body,
                        bool large_receive_buffer) {
  socket_times times;
  times.connect_ms = 5000;
  times.send_ms = 5000;
  times.recv_ms = 15000;
  times.recv_buffer = large_receive_buffer ? 0x100000 : 0;
  QXSyncSocketWrapper* s = connect(record, times);
  if (s == nullptr) {
    log_print(log_warn, mod_important, "%s file job=%p cannot reach the device for main %u\n", label().c_str(),
              static_cast<void*>(this), head.main);
    return false;
  }
  msgbuf& answer = *answer_;
  // A call that fails at the connect returns before this point and leaves the older reply in
  // place, so callers read answer_ only after exchange() returned true.
  msgbuf_release(answer);
  answer.head = msghead{};
  // The connect may have taken up to its 5 seconds, so the login is checked again before anything
  // is sent.
  if (!connection()->login_event().is_set() || !s->Transact(head, body, answer)) return false;
  if (!answers(head, answer.head)) {
    log_print(log_warn, mod_important, "%s file job=%p main %u answered by main %u sub %u seq %u\n", label().c_str(),
              static_cast<void*>(this), head.main, answer.head.main, answer.head.sub, answer.head.seq);
    return false;
  }
  // True says only that a matching reply came. It may still be a refusal, which the caller finds
  // in answer_->head.ack.
  return true;
}

bool CFileJob::hand_over(bool accepted, KavroFileDataCallback callback, std::uintptr_t user) {
  if (!accepted || answer_->head.ack != 0 || callback == nullptr) return false;
  const std::uint32_t size = answer_->head.size;
  // The pointer leads into answer_ and is good until the next exchange or the end of the job, so a
  // callback copies what it wants to keep. An empty reply is passed as null with size 0 and still
  // counts as handed over.
  callback(size == 0 ? nullptr : answer_->payload(), size, user);
  return true;
}

std::uint32_t CFileJob::QueryLog(const KavroQueryLogParam& param) {
  if (!connection()->login_event().is_set()) return 0;
  if (param.query == nullptr) {
    log_print(log_err, mod_important, "%s file job=%p log query without its query block\n", label().c_str(),
              static_cast<void*>(this));
    return 0;
  }
  const device_login_record record = connection()->record_copy();
  // 32 bytes: the login value at 0, zeros at 4 to 7 and the caller's query at 8, of which 24 bytes
  // are read in any case.
  std::uint8_t body[8 + kLogQuerySize] = {};
  store_le32(body, record.login_value);
  std::memcpy(body + 8, param.query, kLogQuerySize);
  const msghead head = request_head(record, kMainQueryLog, 0, sizeof body, next_msg_seq());
  const bool accepted = exchange(record, head, body, true);
  kill_socket();
  return hand_over(accepted, param.callback, param.user) ? 1 : 0;
}

std::uint32_t CFileJob::ExportBackup(const KavroExportBackupParam& param) {
  if (!connection()->login_event().is_set()) return 0;
  const device_login_record record = connection()->record_copy();
  std::uint8_t body[8] = {};
  store_le32(body, record.login_value);
  const msghead head = request_head(record, kMainExport, 0, sizeof body, next_msg_seq());
  const bool accepted = exchange(record, head, body, true);
  kill_socket();
  if (hand_over(accepted, param.callback, param.user)) return 1;
  // A status of 0 with a null callback ends here too and gives 0. `accepted` is tested first
  // because answer_ means nothing after a failed exchange.
  return accepted && answer_->head.ack == 50 ? 2 : 0;
}

std::uint32_t CFileJob::ImportParam(const KavroParamImportBlock& block) {
  if (!connection()->login_event().is_set()) return 0;
  // Summed in 64 bits: a data_length of 0xFFFFFFFF plus the head would wrap to a small number in
  // 32 bits and pass the limit below.
  const std::uint64_t total = static_cast<std::uint64_t>(block.data_length) + kImportHeadSize;
  if (total > kMaxPayload) {
    log_print(log_err, mod_important, "%s file job=%p import block of %llu bytes refused\n", label().c_str(),
              static_cast<void*>(this), static_cast<unsigned long long>(total));
    return 0;
  }
  const device_login_record record = connection()->record_copy();
  std::uint8_t body[8] = {};
  store_le32(body, record.login_value);
  msghead head = request_head(record, kMainImport, 0, sizeof body, next_msg_seq());
  const bool accepted = exchange(record, head, body, false);
  // The first message carries only the login value; the block goes out only after the device has
  // answered it with status 0. The socket stays open for that second message.
  if (!accepted || answer_->head.ack != 0) {
    kill_socket();
    return accepted && answer_->head.ack == 50 ? 2 : 0;
  }
  // The block as the device takes it: its first u32 counts head and data.
  std::vector<std::uint8_t> copy(static_cast<std::size_t>(total));
  std::memcpy(copy.data(), reinterpret_cast<const std::uint8_t*>(&block), copy.size());
  store_le32(copy.data(), static_cast<std::uint32_t>(total));
  // The second message reuses the first one's head with only the size changed, so its reply is
  // matched against the same request.
  head.size = static_cast<std::uint32_t>(total);
  bool counted = false;
  QXSyncSocketWrapper* s = socket();
  if (connection()->login_event().is_set() && s->SendMsg(head, copy.data())) {
    msgbuf& answer = *answer_;
    msgbuf_release(answer);
    answer.head = msghead{};
    counted = s->RecvMsg(answer) != 0 && answers(head, answer.head);
  }
  kill_socket();
  // `counted` is needed because a failed send leaves the first reply in answer_, and its status of
  // 0 would read as success.
  return counted && answer_->head.ack == 0 ? 1 : 0;
}

}  // namespace kavro
