// What every tunnel shares: connection ids, the local port picker, the
// media-port query, the work items, the instance getters and the two tunnels
// of libraries this build does not carry.
#include "session/p2p/p2p_vendors.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/protocol.h"
#include "runtime/runtime.h"

namespace kavro {
namespace {

// Turns a caller's request into two records that carry the same connection id: a heap copy for the
// worker and an entry for the tunnel's request table. The worker draws its local ports here, and
// can ask a device for its media port through a port already mapped to it. A drawn port stays on
// the tunnel's list until it is released, so each pick needs a matching release. Work items are
// counted from before they are queued until they have run, which is what lets a destructor wait
// for them.
std::atomic<std::int32_t> g_next_conn_id{1};

constexpr std::uint16_t kMediaPortService = 50000;
constexpr std::uint32_t kMediaPortTimeoutMs = 5000;
constexpr std::size_t kMediaPortReply = 16;

}  // namespace

// Tries a real bind on the loopback address and closes the socket again. The answer is a snapshot,
// since another program can take the port right after; a listener on the port makes the bind fail
// even with SO_REUSEADDR set.
bool local_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: let the mapping decide
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

namespace {

std::minstd_rand& port_generator() {
  // Seeded per process from the system's entropy source: processes started in
  // the same millisecond must not pick the same local ports in the same order.
  static std::minstd_rand gen(std::random_device{}());
  return gen;
}

}  // namespace

std::int32_t next_p2p_conn_id() { return g_next_conn_id.fetch_add(1); }

std::shared_ptr<P2PRequestCopy> copy_p2p_request(const P2PTunnelRequest& request) {
  auto copy = std::make_shared<P2PRequestCopy>();
  // At most 63 bytes go into a zeroed 64-byte array, so the id ends in a NUL even when the caller
  // filled all 64.
  std::memcpy(copy->device_id, request.device_id, sizeof copy->device_id - 1);
  copy->device_port = request.device_port;
  copy->p2p_type = request.p2p_type;
  copy->alone_p2p = request.alone_p2p;
  copy->context = request.context;
  copy->on_port = request.on_port;
  copy->protocol_flags = request.protocol_flags;
  copy->conn_id = next_p2p_conn_id();
  return copy;
}

// The local port stays 0 and the session and mapping numbers stay -1, which marks a request whose
// worker has not finished yet.
P2PTunnelEntry p2p_entry_of(const P2PRequestCopy& copy) {
  P2PTunnelEntry entry;
  entry.alone_p2p = copy.alone_p2p;
  std::memcpy(entry.device_id, copy.device_id, sizeof entry.device_id - 1);
  entry.conn_id = copy.conn_id;
  entry.p2p_type = copy.p2p_type;
  return entry;
}

void p2p_log(const char* format, ...) {
  if (!gEnableP2PStatus) return;
  char line[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  // The finished line goes through "%s", so a percent sign inside a device id is not taken for a
  // format again. Text beyond 1023 characters is cut.
  log_write("%s", line);
}

// ---------------------------------------------------------------------------
// Work items
// ---------------------------------------------------------------------------

bool p2p_work_tracker::queue(std::function<void()> item) {
  {
    // Counted before queueing: the pool may run the item to its end before queue_work_item
    // returns, and a later increment would let wait_idle see 0 while work is pending.
    std::lock_guard<std::mutex> g(mutex_);
    ++running_;
  }
  const bool queued = platform::queue_work_item([this, item = std::move(item)]() mutable {
    item();
    // Destroys whatever the item captured while the tunnel is still counted as busy, not after the
    // count has dropped.
    item = nullptr;
    // The last touch of the tunnel: its destructor may run as soon as the count
    // reaches 0.
    std::lock_guard<std::mutex> g(mutex_);
    if (--running_ == 0) idle_.notify_all();
  });
  if (!queued) {
    // A refused item will not run, so its count is given back here; otherwise wait_idle would
    // block forever.
    std::lock_guard<std::mutex> g(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }
  return queued;
}

void p2p_work_tracker::wait_idle() {
  std::unique_lock<std::mutex> g(mutex_);
  idle_.wait(g, [this] { return running_ == 0; });
}

// ---------------------------------------------------------------------------
// Base
// ---------------------------------------------------------------------------

std::int32_t CP2PTunnel::StartGetIPAndPort(const P2PTunnelRequestOld* old) {
  if (old == nullptr) return 0;
  P2PTunnelRequest request;
  std::memcpy(request.device_id, old->device_id, sizeof request.device_id);
  request.device_port = old->device_port;
  request.p2p_type = old->p2p_type;
  request.alone_p2p = old->alone_p2p;
  request.context = old->context;
  request.on_port = old->on_port;
  request.protocol_flags = old->protocol_flags;
  // Reaches the derived tunnel's own overload through the virtual call. The old form has no status
  // callback or owner, so those keep their empty defaults.
  return StartGetIPAndPort(&request);
}

// Draws until a port passes, then records it under the same lock, so two workers of one tunnel
// cannot get the same port. Only ports busy elsewhere count towards the 64 tries; draws of 50000
// or of a port already on the list are repeated without limit.
std::uint16_t CP2PTunnel::PickLocalPort() {
  std::lock_guard<platform::critical_section> g(port_lock_);
  std::uniform_int_distribution<int> draw(10000, 60000);
  // A port some other socket of the host holds would fail the mapping; after
  // enough busy draws the next unheld one is taken anyway.
  for (int busy_draws = 0;;) {
    const auto port = static_cast<std::uint16_t>(draw(port_generator()));
    if (port == kMediaPortService) continue;
    if (std::find(local_ports_.begin(), local_ports_.end(), port) != local_ports_.end()) continue;
    if (busy_draws < 64 && !local_port_free(port)) {
      ++busy_draws;
      continue;
    }
    local_ports_.push_back(port);
    return port;
  }
}

void CP2PTunnel::ReleaseLocalPort(std::uint16_t port) {
  std::lock_guard<platform::critical_section> g(port_lock_);
  const auto it = std::find(local_ports_.begin(), local_ports_.end(), port);
  if (it != local_ports_.end()) local_ports_.erase(it);
}

std::vector<std::uint16_t> CP2PTunnel::held_local_ports() {
  std::lock_guard<platform::critical_section> g(port_lock_);
  return local_ports_;
}

// ---------------------------------------------------------------------------
// The media-port query
// ---------------------------------------------------------------------------

std::uint16_t parse_media_port_reply(const std::uint8_t* reply, std::size_t length) {
  // The port is read from bytes 8 and 9, low byte first: 0x2A, 0x02 gives 0x022A, which is 554.
  if (reply == nullptr || length < kMediaPortReply || reply[0] != 1) return 0;
  return load_le16(reply + 8);
}

std::uint16_t QueryMediaPort(std::uint16_t local_port) {
  SyncSocket sock("media port");
  std::uint16_t media_port = 0;
  // The chain stops at the first step that fails and leaves media_port at 0. Send and receive have
  // their own timeouts, so a silent device cannot hold the worker for good.
  if (sock.Socket("127.0.0.1", local_port, "media port", true) && sock.SetSendTimeout(kMediaPortTimeoutMs) &&
      sock.SetRecvTimeout(kMediaPortTimeoutMs) && sock.Connect_(kMediaPortTimeoutMs)) {
    std::uint8_t request[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    std::uint8_t reply[kMediaPortReply] = {};
    if (sock.Send(request, sizeof request) && sock.Recv(reply, sizeof reply))
      media_port = parse_media_port_reply(reply, sizeof reply);
  }
  sock.KillSocket(__LINE__);
  return media_port;
}

// ---------------------------------------------------------------------------
// Instances
// ---------------------------------------------------------------------------

CDovexP2PTunnel* CDovexP2PTunnel::Instance() {
  return p2p_singleton<CDovexP2PTunnel>::get([](CDovexP2PTunnel&) {});
}

CShangYunP2PTunnel_V2* CShangYunP2PTunnel_V2::Instance() {
  return p2p_singleton<CShangYunP2PTunnel_V2>::get([](CShangYunP2PTunnel_V2&) {});
}

// The match is exact and case-sensitive. The first call for a type also creates its tunnel, which
// for "tutk" includes loading the libraries.
CP2PTunnel* tunnel_for_p2p_type(const std::string& p2p_type) {
  if (p2p_type == "tutk") return CTutkP2PTunnel::Instance();
  if (p2p_type == "vv") return CVVSeeP2PTunnel::Instance(5);
  if (p2p_type == "qxvv") return CVVSeeP2PTunnel::Instance(7);
  if (p2p_type == "qx") return CQXP2PTunnel::Instance();
  if (p2p_type == "dovex") return CDovexP2PTunnel::Instance();
  if (p2p_type == "shangyun v2") return CShangYunP2PTunnel_V2::Instance();
  return nullptr;
}

// The two tunnels without a library have no number here, so they can be reached by type text only.
CP2PTunnel* tunnel_for_p2p_number(std::uint32_t p2p_type) {
  switch (p2p_type) {
    case 2: return CTutkP2PTunnel::Instance();
    case 5:
    case 7: return CVVSeeP2PTunnel::Instance();
    case 24: return CQXP2PTunnel::Instance();
    default: return nullptr;
  }
}

}  // namespace kavro
