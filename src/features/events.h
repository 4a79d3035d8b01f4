// The event codes of the feature handles and how each handle kind hands one to
// its caller. One numbering for every handle: a host that reacts to a code
// reacts to it the same way whichever handle sent it.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "session/session.h"

namespace kavro {

// ---------------------------------------------------------------------------
// Codes
// ---------------------------------------------------------------------------

inline constexpr std::uint32_t KavroMsgPreviewWaitLogin = 200;
inline constexpr std::uint32_t KavroMsgPreviewOpenStream = 201;
inline constexpr std::uint32_t KavroMsgPreviewOpenStreamSuccess = 202;
inline constexpr std::uint32_t KavroMsgPreviewOpenStreamFail = 203;
inline constexpr std::uint32_t KavroMsgPreviewStreamClosed = 204;
inline constexpr std::uint32_t KavroMsgPreviewMaxPrevNumErr = 208;
inline constexpr std::uint32_t KavroMsgPreviewNetworkFrameArrive = 209;
inline constexpr std::uint32_t KavroMsgDownloadFinished = 290;
inline constexpr std::uint32_t KavroMsgDownloadFileDone = 291;
inline constexpr std::uint32_t KavroMsgDownloadFileFail = 294;
inline constexpr std::uint32_t KavroMsgDownloadPercent = 295;
inline constexpr std::uint32_t KavroMsgRecordPlayClosed = 300;
inline constexpr std::uint32_t KavroMsgRecordPlayNoData = 301;
inline constexpr std::uint32_t KavroMsgRecordPlayWaitLogin = 302;
inline constexpr std::uint32_t KavroMsgRecordPlayOpenStream = 303;
inline constexpr std::uint32_t KavroMsgRecordPlayOpenStreamSuccess = 304;
inline constexpr std::uint32_t KavroMsgRecordPlayOpenStreamFail = 305;
inline constexpr std::uint32_t KavroMsgRecordPlayDevicePlayback = 306;
inline constexpr std::uint32_t KavroMsgRecordPlayHDDFormat = 307;
inline constexpr std::uint32_t KavroMsgNoBandWidth = 308;
// One number, two meanings: "no preview right" for the preview, "end of the
// recording" for playback and get picture.
inline constexpr std::uint32_t KavroMsgNoPreviewAuth = 309;
inline constexpr std::uint32_t KavroMsgRecordPlayIFrameEnd = 309;
inline constexpr std::uint32_t KavroMsgNoPlaybackAuth = 310;
inline constexpr std::uint32_t KavroMsgIsModifyHdd = 311;
inline constexpr std::uint32_t KavroMsgPreviewActivateFaile = 323;
inline constexpr std::uint32_t KavroMsgRecordPlayNetworkFrameArrive = 324;
inline constexpr std::uint32_t KavroMsgOverMaxPlaybackNum = 325;
inline constexpr std::uint32_t KavroMsgPreviewHighResolution = 326;
inline constexpr std::uint32_t KavroMsgDualtalkClosed = 350;
inline constexpr std::uint32_t KavroMsgRemoteUpgradeClosed = 390;
inline constexpr std::uint32_t KavroMsgRemoteUpgradeOK = 391;
inline constexpr std::uint32_t KavroMsgRemoteUpgradeReadFileFail = 392;
inline constexpr std::uint32_t KavroMsgRemoteUpgradeInvalidFile = 393;
inline constexpr std::uint32_t KavroMsgRemoteUpgradePercent = 394;
inline constexpr std::uint32_t KavroMsgRemoteUpgradeVerError = 395;
inline constexpr std::uint32_t KavroMsgRemoteUpgrading = 396;
inline constexpr std::uint32_t KavroMsgRemoteUpgradeVerSame = 397;
inline constexpr std::uint32_t KavroMsgRemoteUpgradeLanguageError = 398;
inline constexpr std::uint32_t KavroMsgRemoteInUserInterface = 399;
inline constexpr std::uint32_t KavroMsgRemoteUpgradeIPCPercent = 402;
inline constexpr std::uint32_t MsgRemoteUpgradeWriteFlashInProgress = 764;
inline constexpr std::uint32_t KavroEDualtalkBusy = 0xE1010001;

// The handle kinds, for the one code whose name depends on its sender.
enum class event_sender : std::uint8_t { preview, playback, get_picture, download, talk, upgrade };

// The name a handle writes into its log lines for `code`; "unknown" for a
// code outside the table.
inline const char* event_name(std::uint32_t code, event_sender sender = event_sender::preview) {
  switch (code) {
    case 200: return "KavroMsgPreviewWaitLogin";
    case 201: return "KavroMsgPreviewOpenStream";
    case 202: return "KavroMsgPreviewOpenStreamSuccess";
    case 203: return "KavroMsgPreviewOpenStreamFail";
    case 204: return "KavroMsgPreviewStreamClosed";
    case 208: return "KavroMsgPreviewMaxPrevNumErr";
    case 209: return "KavroMsgPreviewNetworkFrameArrive";
    case 290: return "KavroMsgDownloadFinished";
    case 291: return "KavroMsgDownloadFileDone";
    case 294: return "KavroMsgDownloadFileFail";
    case 295: return "KavroMsgDownloadPercent";
    case 300: return "KavroMsgRecordPlayClosed";
    case 301: return "KavroMsgRecordPlayNoData";
    case 302: return "KavroMsgRecordPlayWaitLogin";
    case 303: return "KavroMsgRecordPlayOpenStream";
    case 304: return "KavroMsgRecordPlayOpenStreamSuccess";
    case 305: return "KavroMsgRecordPlayOpenStreamFail";
    case 306: return "KavroMsgRecordPlayDevicePlayback";
    case 307: return "KavroMsgRecordPlayHDDFormat";
    case 308: return "KavroMsgNoBandWidth";
    case 309: return sender == event_sender::preview ? "KavroMsgNoPreviewAuth" : "KavroMsgRecordPlayIFrameEnd";
    case 310: return "KavroMsgNoPlaybackAuth";
    case 311: return "KavroMsgIsModifyHdd";
    case 323: return "KavroMsgPreviewActivateFaile";
    case 324: return "KavroMsgRecordPlayNetworkFrameArrive";
    case 325: return "KavroMsgOverMaxPlaybackNum";
    case 326: return "KavroMsgPreviewHighResolution";
    case 350: return "KavroMsgDualtalkClosed";
    case 390: return "KavroMsgRemoteUpgradeClosed";
    case 391: return "KavroMsgRemoteUpgradeOK";
    case 392: return "KavroMsgRemoteUpgradeReadFileFail";
    case 393: return "KavroMsgRemoteUpgradeInvalidFile";
    case 394: return "KavroMsgRemoteUpgradePercent";
    case 395: return "KavroMsgRemoteUpgradeVerError";
    case 396: return "KavroMsgRemoteUpgrading";
    case 397: return "KavroMsgRemoteUpgradeVerSame";
    case 398: return "KavroMsgRemoteUpgradeLanguageError";
    case 399: return "KavroMsgRemoteInUserInterface";
    case 402: return "KavroMsgRemoteUpgradeIPCPercent";
    case 764: return "MsgRemoteUpgradeWriteFlashInProgress";
    case 0xE1010001: return "KavroEDualtalkBusy";
    default: return "unknown";
  }
}

// ---------------------------------------------------------------------------
// Last error of a device answer
// ---------------------------------------------------------------------------

inline constexpr std::uint32_t kLastErrorAck50 = 0xE1010052;
inline constexpr std::uint32_t kLastErrorAck51 = 0xE1010051;

// Called on the thread that read the answer, before any event for it: 50 and
// 51 become that thread's last error; other answers leave it alone.
inline void set_last_error_for_ack(std::uint16_t ack) {
  if (ack == 50) platform::set_last_error(kLastErrorAck50);
  else if (ack == 51) platform::set_last_error(kLastErrorAck51);
}

// ---------------------------------------------------------------------------
// Sinks and delivery
// ---------------------------------------------------------------------------

// The sink fields of a start record, copied by the handle.
struct event_sink {
  void* window = nullptr;
  std::uint32_t window_message = 0;
  std::uintptr_t user = 0;
};

inline void post_event(const event_sink& sink, std::uint32_t code) {
  platform::post_message(sink.window, sink.window_message, code, static_cast<std::intptr_t>(sink.user));
}

// The connection's own callbacks, only while it is logged in: the extended
// one with parameter 0, else the simple one. False when nothing was called.
inline bool deliver_to_connection(device_connection* connection, std::uint32_t code, std::uintptr_t user) {
  if (connection == nullptr || !connection->logged_in()) return false;
  KavroStatusCallbackEx extended = nullptr;
  KavroStatusCallback simple = nullptr;
  connection->status_callbacks(extended, simple);
  if (extended) {
    extended(code, nullptr, user);
    return true;
  }
  if (simple) {
    simple(code, user);
    return true;
  }
  return false;
}

using code_callback = void (*)(std::uint32_t code, std::uintptr_t user);

// Preview: the window, else the message callback, else (only when
// `to_connection` and the connection is logged in) the connection's callbacks.
// The per-subscriber events of the receive loop pass `to_connection` false.
inline void deliver_preview_event(const event_sink& sink, code_callback callback, device_connection* connection,
                                  std::uint32_t code, bool to_connection = true) {
  if (sink.window != nullptr) {
    post_event(sink, code);
  } else if (callback != nullptr) {
    callback(code, sink.user);
  } else if (to_connection) {
    deliver_to_connection(connection, code, sink.user);
  }
}

// Remote playback: the window while not stopping, else the message callback
// (also while stopping), else the connection's callbacks while not stopping.
inline void deliver_playback_event(const event_sink& sink, code_callback callback, device_connection* connection,
                                   bool stopping, std::uint32_t code) {
  if (sink.window != nullptr && !stopping) {
    post_event(sink, code);
  } else if (callback != nullptr) {
    callback(code, sink.user);
  } else if (!stopping) {
    deliver_to_connection(connection, code, sink.user);
  }
}

// Two-way talk: its callback first, then the window, then the connection's
// callbacks, the last two only while not stopped.
inline void deliver_talk_event(const event_sink& sink, code_callback callback, device_connection* connection,
                               bool stopped, std::uint32_t code) {
  if (callback != nullptr) {
    callback(code, sink.user);
  } else if (sink.window != nullptr && !stopped) {
    post_event(sink, code);
  } else if (!stopped) {
    deliver_to_connection(connection, code, sink.user);
  }
}

// Get picture: the message callback only.
inline void deliver_picture_event(code_callback callback, std::uintptr_t user, std::uint32_t code) {
  if (callback != nullptr) callback(code, user);
}

// Record download: the event callback only.
using download_event_callback = void (*)(std::uint32_t code, std::uint32_t param1, std::uint32_t param2,
                                         std::uintptr_t user);
inline void deliver_download_event(download_event_callback callback, std::uintptr_t user, std::uint32_t code,
                                   std::uint32_t param1, std::uint32_t param2) {
  if (callback != nullptr) callback(code, param1, param2, user);
}

// Remote upgrade: its callback while not stopped; after a stop nothing at all.
using upgrade_event_callback = void (*)(std::uint32_t code, std::uint32_t param, std::uintptr_t user);
inline void deliver_upgrade_event(upgrade_event_callback callback, std::uintptr_t user, bool stopped,
                                  std::uint32_t code, std::uint32_t param) {
  if (callback != nullptr && !stopped) callback(code, param, user);
}

}  // namespace kavro
