// Connection exports: create and destroy connection handles, log in again,
// read the device facts of the login.
#include <cstring>
#include <new>

#include "kavro.h"
#include "runtime/runtime.h"
#include "session/login_options.h"
#include "session/session.h"

using namespace kavro;

namespace {

device_connection* as_conn(void* handle) { return static_cast<device_connection*>(handle); }

// A synchronous export must not wait for an io thread from an io thread: a
// callback of one connection calling it could wait for itself.
bool refuse_on_io_thread(const char* name) {
  if (!io_pool::on_io_thread()) return false;
  log_print(log_err, mod_important, "%s: refused on a library io thread (called from a callback)\n", name);
  return true;
}

void* connect_with(const void* record, std::size_t size) {
  const auto param = widen_login_param(record, size);
  if (!param) return nullptr;
  auto* conn = new (std::nothrow) device_connection();
  if (conn == nullptr) return nullptr;
  if (conn->login(*param, false) == 0) {
    delete conn;
    return nullptr;
  }
  return conn;
}

void stop_connection(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  auto* conn = as_conn(*handle);
  if (io_pool::on_io_thread()) {
    // From inside a callback: waiting for the io thread could wait for
    // ourselves, so the stop completes there once the callback has returned.
    *handle = nullptr;
    conn->stop_deferred();
    return;
  }
  conn->logout(false);
  *handle = nullptr;
  delete conn;
}

}  // namespace

extern "C" {

KAVRO_API void* KavroConnectionStart(const KavroLoginParam* param) { return connect_with(param, kLoginParamBasicSize); }
KAVRO_API void* KavroConnectionStartEx(const KavroLoginParam* param) { return connect_with(param, kLoginParamExSize); }
KAVRO_API void* KavroConnectionStartV1(const KavroLoginParam* param) { return connect_with(param, kLoginParamV1Size); }

KAVRO_API void KavroConnectionStop(void** handle) { stop_connection(handle); }
KAVRO_API void KavroStopSavePasword(void** handle) { stop_connection(handle); }
KAVRO_API void KavroStopSendPushParam(void** handle) { stop_connection(handle); }

KAVRO_API void KavroResetConnection(void* handle) {
  if (handle == nullptr || refuse_on_io_thread("KavroResetConnection")) return;
  auto* conn = as_conn(handle);
  conn->logout(true);
  conn->login_event().reset();
  conn->login(conn->reset_param(), true);
}

KAVRO_API int32_t KavroSetAutoReconect(void* handle, uint8_t on) {
  if (handle == nullptr) return 0;
  as_conn(handle)->set_auto_reconnect_value(on);
  return 1;
}

KAVRO_API int32_t KavroSetIPAndPort(const void* address_and_port) {
  if (address_and_port == nullptr) return 0;
  const auto* p = static_cast<const std::uint8_t*>(address_and_port);
  for (int i = 0; i < 8; ++i)
    if (p[i] != 0) return 1;
  return 0;
}

KAVRO_API int32_t KavroGetDevInfo(void* handle, void* buffer, uint32_t length) {
  if (handle == nullptr || refuse_on_io_thread("KavroGetDevInfo")) return 0;
  return as_conn(handle)->get_dev_info(buffer, length);
}

KAVRO_API int32_t KavroGetDevInfoEx(void* handle, void* buffer, uint32_t length) {
  return KavroGetDevInfo(handle, buffer, length);
}

KAVRO_API int32_t KavroGetHttpDevInfo(void* handle, KavroHttpDevInfo* info, int32_t length) {
  // The record is written whole, so the caller's buffer must hold all of it.
  if (handle == nullptr || info == nullptr || length < static_cast<int32_t>(sizeof(KavroHttpDevInfo))) return 0;
  return as_conn(handle)->get_http_dev_info(info);
}

KAVRO_API void* KavroStartSavePasword(const void* any) {
  if (any == nullptr) return nullptr;
  return new (std::nothrow) device_connection();
}

KAVRO_API void* KavroStartSendPushParam(const void* any) { return KavroStartSavePasword(any); }

}  // extern "C"
