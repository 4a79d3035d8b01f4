// The network setting: the caller's record goes out as command 13 (and, when
// both its texts fit, as the older command 12) from every local address, to
// the broadcast address or to one device, one thread per job; the caller
// learns whether any device acknowledged.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "protocol/protocol.h"
#include "runtime/runtime.h"
#include "runtime/time_source.h"
#include "search/search.h"

namespace kavro {
namespace {

constexpr int kLineSetSockOpt = 633;
constexpr int kLineKillSocket = 269;
// How long a job waits for its answer after the send, whatever else arrives.
constexpr std::chrono::milliseconds kAnswerWait{10000};
constexpr std::size_t kDatagramCapacity = 65536;

struct modify_job {
  std::string local;
  std::string key;
  std::uint16_t command = 0;
  const std::uint8_t* body = nullptr;
  std::uint32_t body_length = 0;
  std::string destination;  // empty: broadcast
  std::int32_t result = -1;
  std::thread thread;
};

void sockopt_failed(const SyncSocket& s) {
  const int err = platform::last_socket_error();
  if (gEnableNetErr)
    log_write("%s %s sock:%d, err:%d, fun:%s, line:%d\n", s.address_tag(), s.name_tag(), s.handle(), err,
              "SyncSocket::SetSockOpt", kLineSetSockOpt);
}

std::int32_t run_modify(const modify_job& job) {
  const std::uint32_t seq = next_msg_seq();
  const auto message = build_modify_message(job.command, seq, {job.body, job.body_length});
  const bool broadcast = job.destination.empty();
  const std::string target = broadcast ? "255.255.255.255" : job.destination;
  const std::optional<std::uint32_t> only_from = broadcast ? std::nullopt : parse_ipv4(job.destination);

  QXSyncSocketWrapper s(nullptr, "boardcast_modify");
  if (!s.Socket(target.c_str(), kSearchPort, "[boardcast]", false)) return -1;
  if (!s.Bind(job.local.c_str(), GetFreeUdpPort())) return -1;
  if (broadcast) {
    if (!platform::set_broadcast(s.handle(), true)) {
      sockopt_failed(s);
      return -1;
    }
    if (job.local != "0.0.0.0" && !platform::bind_to_interface_of(s.handle(), job.local) && gEnableBroadcastStatus)
      log_write("modify dev: cannot send from the interface of %s\n", job.local.c_str());
  }
  if (!s.SetSendTimeout(5000) || !s.SetRecvTimeout(10000)) return -1;
  msghead head = *read_msghead({message.data(), kMsgHeadSize});
  if (!s.SendMsg(head, message.data() + kMsgHeadSize)) return -1;

  // The wait is counted from the send: datagrams that are no answer must not
  // keep the caller blocked.
  const auto deadline = deadline_after(kAnswerWait);
  std::vector<std::uint8_t> datagram(kDatagramCapacity);
  std::int32_t result = -1;
  for (;;) {
    platform::datagram_source from;
    const std::int64_t n = platform::recv_datagram(s.handle(), datagram.data(), datagram.size(), &from, deadline);
    if (n < 0) break;
    // Sent to one device, only that device can answer.
    if (only_from && from.ipv4 != *only_from) {
      log_print(log_warn, mod_lan, "modify dev: answer from %s ignored, sent to %s\n", ipv4_text(from.ipv4).c_str(),
                job.destination.c_str());
      continue;
    }
    const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), datagram.size());
    const auto answer = read_modify_answer({datagram.data(), len}, job.command, seq, job.key);
    if (answer == modify_answer::other) continue;
    result = answer == modify_answer::acked ? 0 : -1;
    if (answer == modify_answer::refused)
      log_print(log_warn, mod_lan, "modify dev: %s refused command %u\n", ipv4_text(from.ipv4).c_str(), job.command);
    break;
  }
  s.KillSocket(kLineKillSocket);
  return result;
}

void boardcast_modify(modify_job* job) {
  try {
    job->result = run_modify(*job);
  } catch (const std::exception& e) {
    log_print(log_err, mod_lan, "modify dev job for %s ended: %s\n", job->local.c_str(), e.what());
    job->result = -1;
  }
}

std::int32_t start_modify_thread(modify_job& job) {
  try {
    job.thread = std::thread(boardcast_modify, &job);
    return 0;
  } catch (const std::system_error& e) {
    log_print(log_err, mod_lan, "modify dev: no thread for %s: %s\n", job.local.c_str(), e.what());
    return -1;
  }
}

}  // namespace

std::int32_t set_new_dev_info(const std::uint8_t* ex744) {
  if (ex744 == nullptr) return 0;
  const auto listed = platform::local_ipv4_addresses();
  const std::vector<std::string> locals = listed ? *listed : std::vector<std::string>{"0.0.0.0"};
  std::string destination;
  if (ex744[227] != 0) {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", ex744[144], ex744[145], ex744[146], ex744[147]);
    destination = text;
  }
  // An older device stores the 116-byte form's texts as they come; the form is
  // sent only when narrowing cuts neither text.
  const bool old_form = new_dev_info_fits_old(ex744);
  std::uint8_t narrowed[kNewDevInfoSize];
  if (old_form) narrow_new_dev_info(ex744, narrowed);
  const std::string key(new_dev_key(ex744));

  std::vector<modify_job> jobs13(locals.size()), jobs12(old_form ? locals.size() : 0);
  auto fill = [&](modify_job& job, const std::string& local, std::uint16_t command, const std::uint8_t* body,
                  std::size_t length) {
    job.local = local;
    job.key = key;
    job.command = command;
    job.body = body;
    job.body_length = static_cast<std::uint32_t>(length);
    job.destination = destination;
  };
  for (std::size_t i = 0; i < locals.size(); ++i) {
    fill(jobs13[i], locals[i], kMainSetNewDevInfoEx, ex744, kNewDevInfoExSize);
    if (old_form) fill(jobs12[i], locals[i], kMainSetNewDevInfo, narrowed, kNewDevInfoSize);
  }
  for (std::size_t i = 0; i < locals.size(); ++i) {
    start_modify_thread(jobs13[i]);
    if (old_form) start_modify_thread(jobs12[i]);
  }
  std::int32_t ok = 0;
  for (std::size_t i = 0; i < locals.size(); ++i) {
    for (auto* job : {&jobs13[i], old_form ? &jobs12[i] : nullptr}) {
      if (job == nullptr) continue;
      if (job->thread.joinable()) job->thread.join();
      if (job->result == 0) ok = 1;
    }
  }
  return ok;
}

}  // namespace kavro
