// The P2P set-up exports: the host's P2P server settings and TUTK flag, a
// tunnel made ahead of time, and the online check of a device.
#include <cstddef>
#include <cstring>

#include "kavro.h"
#include "runtime/runtime.h"
#include "session/p2p/p2p_tunnel.h"

static_assert(sizeof(KavroP2PServerParam) == 528);
static_assert(offsetof(KavroP2PServerParam, server_port) == 128);
static_assert(offsetof(KavroP2PServerParam, second_server) == 132);
static_assert(offsetof(KavroP2PServerParam, second_server_port) == 260);
static_assert(offsetof(KavroP2PServerParam, platform_option) == 264);
static_assert(offsetof(KavroP2PServerParam, region_option) == 265);
static_assert(offsetof(KavroP2PServerParam, connection_timeout_option) == 266);
static_assert(offsetof(KavroP2PServerParam, router_text) == 296);
static_assert(offsetof(KavroP2PServerParam, cache_directory) == 304);
static_assert(sizeof(KavroP2POnlineParam) == 72);
static_assert(offsetof(KavroP2POnlineParam, timeout) == 64);
static_assert(offsetof(KavroP2POnlineParam, p2p_type) == 68);

using namespace kavro;

extern "C" KAVRO_API void KavroInitP2PServerInfo(const KavroP2PServerParam* param) {
  if (param == nullptr) return;
  auto& cfg = sdk_config_instance();
  static_assert(sizeof cfg.p2p_server == sizeof(KavroP2PServerParam));
  std::memcpy(cfg.p2p_server, param, sizeof cfg.p2p_server);
  // The kept copy holds no pointers into the host's memory: the texts are
  // copied, and a null text keeps the one of an earlier call.
  std::memset(cfg.p2p_server + offsetof(KavroP2PServerParam, router_text), 0, sizeof(const char*));
  std::memset(cfg.p2p_server + offsetof(KavroP2PServerParam, cache_directory), 0, sizeof(const char*));
  if (param->router_text != nullptr) cfg.router_text = param->router_text;
  if (param->cache_directory != nullptr) cfg.cache_dir = param->cache_directory;
}

extern "C" KAVRO_API int32_t KavroEnableTutkManyConnection(uint8_t on) {
  sdk_config_instance().tutk_many_connection = on;
  return 0;
}

extern "C" KAVRO_API int32_t KavroInitP2P(uint32_t p2p_type) { return tunnel_for_p2p_number(p2p_type) ? 0 : -1; }

extern "C" KAVRO_API int32_t KavroCheckP2POnlineStatus(const KavroP2POnlineParam* param, int32_t* status) {
  if (param == nullptr || status == nullptr) return -1;
  CP2PTunnel* tunnel = tunnel_for_p2p_number(param->p2p_type);
  if (tunnel == nullptr) return -1;
  return tunnel->CheckDeviceOnline(param, status);
}
