// P2P tunnels: a vendor P2P library, loaded at run time, maps a device id to a
// TCP port on 127.0.0.1 that forwards to a port on the device. The route finder
// hands a tunnel a request, gets a connection id at once, and later (from a
// worker-pool thread) one port report: the local port, or 0 on failure. The
// vendor tunnels themselves are the folder's own (p2p_vendors.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavro.h"
#include "platform/platform.h"

namespace kavro {

// Protocol bits of a request's protocol_flags and of the agent library's status.
inline constexpr std::uint32_t kP2PAuto = 1, kP2PHttp = 2, kP2PHttpOnly = 4, kP2PHttps = 8, kP2PHttpsOnly = 16,
                               kP2PTelnet = 32, kP2PMedia = 64;

// What a worker hands the port callback; zero unless a tunnel fills a field.
struct P2PPortResult {
  void* context = nullptr;
  std::uint8_t path_mode = 0;  // 0 p2p, 1 relay, 2 lan
  std::int32_t conn_id = 0;
  std::array<std::uint16_t, 3> vpg{};
  std::uint32_t support_flags = 0, find_flags = 0, app_flags = 0;
};

// The local port that stands for the device (0: the request failed), once per
// request, from the request's worker thread while the tunnel's table lock is
// held: it must only post work and return.
using P2PPortCallback = void (*)(std::uint16_t local_port, const P2PPortResult* result);

struct P2PStatusEvent {
  std::uint8_t path_mode = 0;
  std::weak_ptr<void> owner;
  std::uint16_t local_port = 0;
};
// A route-mode change of a live agent mapping, from the agent library's thread
// while the table lock is held. The first argument is always 0.
using P2PStatusCallback = void (*)(std::int32_t zero, const P2PStatusEvent* event);

struct P2PTunnelRequest {
  char device_id[64]{};
  std::uint16_t device_port = 0;  // 0: learn the media port from the device's port-50000 service
  std::uint8_t p2p_type = 0;
  std::uint8_t alone_p2p = 0;
  void* context = nullptr;
  P2PPortCallback on_port = nullptr;
  P2PStatusCallback on_status = nullptr;
  std::uint32_t protocol_flags = 0;
  std::weak_ptr<void> owner;
};

struct P2PTunnelRequestOld {
  char device_id[64]{};
  std::uint16_t device_port = 0;
  std::uint8_t p2p_type = 0;
  std::uint8_t alone_p2p = 0;
  void* context = nullptr;
  P2PPortCallback on_port = nullptr;
  std::uint32_t protocol_flags = 0;
};

class CP2PTunnel {
 public:
  CP2PTunnel() = default;
  CP2PTunnel(const CP2PTunnel&) = delete;
  CP2PTunnel& operator=(const CP2PTunnel&) = delete;
  virtual ~CP2PTunnel() = default;

  // Loads the library from the "p2p" folder beside `module_file` (null: this
  // library's own file). 1 initialised, also when it already was; 0 failure.
  virtual std::int32_t Init(const char* module_file) = 0;
  virtual std::int32_t Uninit() = 0;
  // The older request form, carried over into a P2PTunnelRequest.
  virtual std::int32_t StartGetIPAndPort(const P2PTunnelRequestOld* request);
  // The connection id (never 0) of a registered request, or 0 when nothing
  // was started and no port report will come.
  virtual std::int32_t StartGetIPAndPort(const P2PTunnelRequest* request) = 0;
  // 1, or 0 when the release could not be queued.
  virtual std::int32_t StopGetIPAndPort(std::int32_t conn_id) = 0;
  virtual std::int32_t BackgroundDestroy(std::int32_t state) = 0;
  virtual void SetAppState(std::int32_t state) { app_state_ = state; }
  virtual void SetNetworkStatusChanged() {}
  virtual void SetNetworkStatusChanged(const char* text, std::int32_t a, std::int32_t b) {
    (void)text, (void)a, (void)b;
  }
  // 0 when the library was asked (with *status set), -1 otherwise.
  virtual std::int32_t CheckDeviceOnline(const KavroP2POnlineParam* param, std::int32_t* status) {
    (void)param, (void)status;
    return -1;
  }

  // A local port in 10000..60000 that no request of this tunnel holds, never
  // 50000 (the devices' media-port service); it is held until released.
  std::uint16_t PickLocalPort();
  // Gives up the first hold of `port`; a port not held is ignored.
  void ReleaseLocalPort(std::uint16_t port);
  std::vector<std::uint16_t> held_local_ports();
  std::int32_t app_state() const { return app_state_; }

 protected:
  platform::critical_section port_lock_{1500};
  std::vector<std::uint16_t> local_ports_;
  std::atomic<std::int32_t> app_state_{0};
};

// The tunnel that serves a route finder's P2P type text, or null.
CP2PTunnel* tunnel_for_p2p_type(const std::string& p2p_type);
// The tunnel of a set-up export's P2P type number (2, 5, 7, 24), or null.
CP2PTunnel* tunnel_for_p2p_number(std::uint32_t p2p_type);

}  // namespace kavro
