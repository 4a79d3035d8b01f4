// The blocking LAN search: one worker-pool job per local address (broadcast)
// or per ten addresses of a range; each job asks its addresses one after the
// other with a socket of its own, and the last job to end reports every device
// found, once per device key, then the end.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "protocol/protocol.h"
#include "runtime/runtime.h"
#include "runtime/time_source.h"
#include "search/search.h"

namespace kavro {
namespace {

// Line numbers that the socket lines of the search carry; log readers match on them.
constexpr int kLineSetSockOpt = 633;
constexpr int kLineKillSocket = 269;
// An address's answers are collected for this long after its send.
constexpr std::chrono::milliseconds kCollectLimit{5000};
// Answers are read as far as their first 452 payload bytes; a longer datagram
// is cut here (and refused when scrambled, since its payload cannot be undone).
constexpr std::size_t kDatagramCapacity = 8192;

struct search_context {
  search_request request;
  platform::critical_section lock{1500};
  std::vector<search_rsp> answers;  // in the order the jobs delivered them
  std::atomic<std::uint32_t> refs{1};
};

// Removes the later answers of a device key already in the list, then reports
// what is left and the end.
void search_finish(search_context& ctx) {
  if (ctx.request.callback == nullptr) return;
  std::set<std::string_view> seen;
  for (const auto& a : ctx.answers) {
    if (!seen.insert(device_key(a)).second) continue;
    SearchDevRsp rsp;
    std::memcpy(&rsp, a.data(), sizeof rsp);
    ctx.request.callback(&rsp, ctx.request.user);
  }
  ctx.request.callback(nullptr, ctx.request.user);
}

void release(search_context* ctx) {
  if (ctx->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  search_finish(*ctx);
  delete ctx;
}

struct search_job {
  search_context* ctx;
  std::string local;
  std::uint32_t first;
  std::uint32_t count;
  bool broadcast;
};

void sockopt_failed(const SyncSocket& s) {
  const int err = platform::last_socket_error();
  if (gEnableNetErr)
    log_write("%s %s sock:%d, err:%d, fun:%s, line:%d\n", s.address_tag(), s.name_tag(), s.handle(), err,
              "SyncSocket::SetSockOpt", kLineSetSockOpt);
}

// Asks one address and appends the matching answers to `answers`, the first of
// each device key only: a device repeating itself for five seconds must not
// fill the list (the end would drop the copies anyway).
void search_address(const search_job& job, const std::string& target, const std::uint8_t* request,
                    std::uint32_t timeout_ms, std::vector<std::uint8_t>& datagram, std::vector<search_rsp>& answers,
                    std::set<std::string>& keys) {
  QXSyncSocketWrapper s(nullptr, "boardcast_search");
  if (gEnableBroadcastStatus) log_write("search dev begin ip=%s, port=%u\n", target.c_str(), kSearchPort);
  if (!s.Socket(target.c_str(), kSearchPort, "[boardcast]", false)) return;
  if (!s.Bind(job.local.c_str(), GetFreeUdpPort())) return;
  if (job.broadcast) {
    if (!platform::set_broadcast(s.handle(), true)) return sockopt_failed(s);
    // Without this a limited broadcast leaves by the default route whatever
    // address the socket is bound to.
    if (job.local != "0.0.0.0" && !platform::bind_to_interface_of(s.handle(), job.local) && gEnableBroadcastStatus)
      log_write("search dev: cannot send from the interface of %s\n", job.local.c_str());
  }
  if (!s.SetSendTimeout(1000) || !s.SetRecvTimeout(timeout_ms) || !s.SetRecvBufferSize(0x100000)) return;

  msghead head = *read_msghead({request, kMsgHeadSize});
  if (!s.SendMsg(head, request + kMsgHeadSize)) return;

  const auto sent = std::chrono::steady_clock::now();
  const auto limit = scaled(kCollectLimit);
  for (;;) {
    platform::datagram_source from;
    const std::int64_t n = platform::recv_datagram(s.handle(), datagram.data(), datagram.size(), &from,
                                                   deadline_after(std::chrono::milliseconds(timeout_ms)));
    if (n < 0) break;
    if (std::chrono::steady_clock::now() - sent > limit) break;  // too late: dropped
    const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), datagram.size());
    const auto answer = read_blocking_search_answer({datagram.data(), len}, head.main, head.seq);
    if (!answer) {
      if (gEnableBroadcastStatus) log_write("search dev ignore invalid msg\n");
      continue;
    }
    if (gEnableBroadcastStatus) log_write("search dev answer from %s:%u\n", ipv4_text(from.ipv4).c_str(), from.port);
    if (keys.insert(std::string(device_key(*answer))).second) answers.push_back(*answer);
  }
  s.KillSocket(kLineKillSocket);
}

void boardcast_search(std::unique_ptr<search_job> job) {
  search_context* ctx = job->ctx;
  try {
    const std::uint32_t timeout_ms = blocking_timeout_ms(ctx->request.timeout_ms);
    const auto request = build_search_request(search_command_by_oem(ctx->request.oem_type), next_msg_seq(),
                                              local_clock_at(std::time(nullptr)));
    std::vector<std::uint8_t> datagram(kDatagramCapacity);
    std::vector<search_rsp> answers;
    std::set<std::string> keys;
    std::uint64_t address = job->first;
    for (std::uint32_t i = 0; i < job->count; ++i, ++address) {
      const auto a = static_cast<std::uint32_t>(address);
      if (!job->broadcast && skipped_in_range(a)) continue;
      search_address(*job, ipv4_text(a), request.data(), timeout_ms, datagram, answers, keys);
    }
    if (gEnableBroadcastStatus) log_write("%u dev searched\n", static_cast<unsigned>(answers.size()));
    std::lock_guard<platform::critical_section> g(ctx->lock);
    ctx->answers.insert(ctx->answers.end(), answers.begin(), answers.end());
  } catch (const std::exception& e) {
    log_print(log_err, mod_lan, "search job for %s ended: %s\n", job->local.c_str(), e.what());
  }
  release(ctx);
}

void queue_job(search_context* ctx, std::string local, std::uint32_t first, std::uint32_t count, bool broadcast) {
  ctx->refs.fetch_add(1, std::memory_order_relaxed);
  auto job = std::make_unique<search_job>(search_job{ctx, std::move(local), first, count, broadcast});
  auto* raw = job.release();
  const bool queued = platform::queue_work_item([raw] { boardcast_search(std::unique_ptr<search_job>(raw)); });
  if (!queued) {
    log_print(log_err, mod_lan, "search job for %s not queued: the worker pool is shut down\n", raw->local.c_str());
    delete raw;
    release(ctx);
  }
}

}  // namespace

void search_by_broadcast(const search_request& request) {
  auto* ctx = new search_context;
  ctx->request = request;
  // Without an interface list one job sends from any address.
  const auto locals = platform::local_ipv4_addresses();
  if (!locals) {
    queue_job(ctx, "0.0.0.0", kBroadcastAddress, 1, true);
  } else {
    for (const auto& local : *locals) queue_job(ctx, local, kBroadcastAddress, 1, true);
  }
  release(ctx);
}

void search_by_range(const search_request& request, std::uint32_t first, std::uint32_t last) {
  auto* ctx = new search_context;
  ctx->request = request;
  for (const auto& chunk : blocking_range_jobs(first, last)) queue_job(ctx, "0.0.0.0", chunk.first, chunk.count, false);
  release(ctx);
}

void search_report_nothing(const search_request& request) {
  if (request.callback != nullptr) request.callback(nullptr, request.user);
}

}  // namespace kavro
