/*
 * kavro.h: the C interface of the Kavro client library for network video
 * recorders and IP cameras.
 *
 * Conventions
 * - Every function is a plain C function named Kavro...; call KavroInit once
 *   before anything else and KavroRelease once at the end, after every handle
 *   has been stopped.
 * - Records are flat and passed by pointer; their layout (offsets and size) is
 *   fixed and given next to each field. Records are copied before the call
 *   returns.
 * - A start function returns an opaque handle or 0; its stop function takes the
 *   address of the caller's handle variable, does nothing for a null address or
 *   handle, and sets the variable to 0.
 */
#ifndef KAVRO_H
#define KAVRO_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define KAVRO_API __attribute__((visibility("default")))
#else
#define KAVRO_API
#endif

/*
 * The inert functions accept and ignore any arguments. C++ and C23 spell that
 * "(...)"; older C spells it with an empty, unprototyped list.
 */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 202311L)
#define KAVRO_ANY_ARGS ...
#else
#define KAVRO_ANY_ARGS
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Start-up, shut-down and logging                                           */
/* ------------------------------------------------------------------------ */

/* Log settings for KavroInitLog. A flag byte other than 0 means on. 344 bytes. */
typedef struct KavroLogParam {
  char log_path[256];                             /*   0: log file path, empty: no log file */
  uint8_t gEnableNetErr;                          /* 256 */
  uint8_t gEnableBroadcastStatus;                 /* 257 */
  uint8_t reserved_258;                           /* 258: not read */
  uint8_t gEnableLoginStatus;                     /* 259 */
  uint8_t reserved_260;                           /* 260: not read */
  uint8_t gEnablePreviewStatus;                   /* 261 */
  uint8_t gEnableFrameData;                       /* 262 */
  uint8_t gEnableRecordPlayStatus;                /* 263 */
  uint8_t gEnableDualtalkStatus;                  /* 264 */
  uint8_t gEnableDownloadRecordStatus;            /* 265 */
  uint8_t gEnableRemoteUpgradeStatus;             /* 266 */
  uint8_t reserved_267;                           /* 267: not read */
  uint8_t gEnableP2PStatus;                       /* 268 */
  uint8_t gEnableHttpStatus;                      /* 269 */
  uint8_t gEnableHttpStreamHeartBeatStatus;       /* 270 */
  uint8_t reserved_271[65];                       /* 271: not read */
  const char* log_dir;                            /* 336: log directory, or NULL */
} KavroLogParam;

/* Reads "Kavro.ini" beside the host executable, opens the log file, starts the
 * socket layer and the io threads. 1 when sockets are available, else 0. */
KAVRO_API int32_t KavroInit(void);

/* Closes the log file, stops and joins the io threads and the worker pool.
 * 0 on success, -1 when the library was not started or it is called from one
 * of the library's own threads (nothing is stopped then). */
KAVRO_API int32_t KavroRelease(void);

/* The library's own error code left on the calling thread by a device answer
 * (0xE1010051, 0xE1010052), else 0. */
KAVRO_API uint32_t KavroGetLastError(void);

/* Log settings in place of "Kavro.ini"; does nothing once a log file is open. */
KAVRO_API void KavroInitLog(const KavroLogParam* param);

/* ------------------------------------------------------------------------ */
/* Connections                                                               */
/* ------------------------------------------------------------------------ */

/*
 * Callbacks of a connection. They run on a library thread and must not block.
 * `user` is the connect record's user value, handed back unchanged; it is an
 * integer wide enough to hold a pointer, so a host may pass the address of its
 * own context cast to uintptr_t.
 */

/* Device data: login-range information (65504), event-check answers (65502,
 * 65503) and the device's own messages; `data` holds `length` bytes. */
typedef void (*KavroDataCallback)(uint32_t code, const void* data, uint32_t length, uintptr_t user);
/* Connection status codes. */
typedef void (*KavroStatusCallback)(uint32_t code, uintptr_t user);
/* The two answers of a finished HTTP-API login (151, 152): device and channel
 * information as NUL-terminated JSON texts. */
typedef void (*KavroDevInfoCallback)(uint32_t code, const char* device_info_json, const char* channel_info_json,
                                     uintptr_t user);
/* Connection status codes with the code's data block (NULL when it has none);
 * when it is set, the simple status callback is not called. */
typedef void (*KavroStatusCallbackEx)(uint32_t code, const void* data, uintptr_t user);

/*
 * The connect record, 384 bytes. Its first 88 bytes (up to status_callback)
 * are the record of the basic connect, its first 107 bytes (up to oem_type)
 * that of the extended connect; a field beyond the form the host passed reads
 * as 0, and so does auto_protocol in the 107-byte form. A NULL text reads as
 * an empty text. The texts need to live only for the duration of the call.
 */
typedef struct KavroLoginParam {
  const char* address;                            /*   0: IP address, host name or device id, by login_type */
  uint32_t port;                                  /*   8: 0 to 65535; a larger value is refused */
  uint32_t reserved_12;                           /*  12: not read */
  const char* user_name;                          /*  16 */
  const char* password;                           /*  24 */
  void* window;                                   /*  32: window for status messages, or NULL */
  uint32_t window_message;                        /*  40: message number posted to the window */
  uint32_t reserved_44;                           /*  44: not read */
  uintptr_t user;                                 /*  48: passed back with every message and callback */
  uint32_t auto_reconnect;                        /*  56: nonzero: reconnect after a loss */
  uint32_t reserved_60;                           /*  60: not read */
  KavroDataCallback data_callback;                /*  64 */
  uint32_t word_72;                               /*  72: not used */
  uint32_t reserved_76;                           /*  76: not read */
  KavroStatusCallback status_callback;            /*  80: end of the 88-byte form */
  uint32_t login_type;                            /*  88: the route to the device, 0 a direct address */
  uint32_t reserved_92;                           /*  92: not read */
  const char* second_address;                     /*  96: DDNS or ID server, required by login types 1, 10, 11 */
  uint8_t login_flag_byte;                        /* 104: sent in the private-protocol login */
  uint8_t auto_protocol;                          /* 105: nonzero: find the protocol when `protocol` is 0 */
  uint8_t oem_type;                               /* 106: customer edition; end of the 107-byte form */
  uint8_t protocol;                               /* 107: 1 private, 2 HTTP, 4 HTTPS, 0 none given */
  uint32_t reserved_108;                          /* 108: not read */
  KavroDevInfoCallback devinfo_callback;          /* 112 */
  KavroStatusCallbackEx status_callback_ex;       /* 120 */
  const char* remote_terminal_info;               /* 128: description of this terminal, sent to the device */
  uint8_t http_api_version_check;                 /* 136: nonzero: require "http_api_version" at login */
  uint8_t has_real_protocol;                      /* 137: nonzero: `protocol` is known to be right */
  uint8_t stop_at_cgi;                            /* 138 */
  uint8_t new_cgi_check;                          /* 139 */
  uint32_t reserved_140;                          /* 140: not read */
  const char* register_uid;                       /* 144 */
  const char* extra_json;                         /* 152: JSON text kept with the login when it parses */
  uint8_t reserved_160[224];                      /* 160: not read */
} KavroLoginParam;

/*
 * Facts of an HTTP-API login, 552 bytes. Each text is copied without its
 * terminating NUL and cut to one character less than its field, so zero the
 * record before asking for it.
 */
typedef struct KavroHttpDevInfo {
  char device_id[64];                             /*   0: device id, or the connect host when there is none */
  char connect_address[32];                       /*  64 */
  uint32_t connect_port;                          /*  96 */
  uint8_t is_https;                               /* 100: 1 when the login runs over HTTPS */
  uint8_t password_enc;                           /* 101 */
  uint8_t support_recover_password;               /* 102 */
  uint8_t use_recover_password;                   /* 103 */
  char csrf_token[128];                           /* 104 */
  char cookie[256];                               /* 232 */
  char default_username[32];                      /* 488 */
  uint32_t port;                                  /* 520: the port of the connect record */
  char protocol[16];                              /* 524: "media", "http", "https" or "auto" */
  uint32_t channel_num;                           /* 540 */
  uint32_t analog_channel_num;                    /* 544 */
  uint8_t activation_pwd;                         /* 548 */
  uint8_t syn_activation_pwd_enable;              /* 549 */
  uint8_t bHas_default_connect_pwd;               /* 550 */
  uint8_t reserved_551;                           /* 551: not written */
} KavroHttpDevInfo;

/* Connects as the record says and returns the connection handle at once; the
 * login goes on in the background and reports through the record's window and
 * callbacks. NULL for a NULL record, a port above 65535, or a login type that
 * needs a second address without one. The three forms take the first 88, 107
 * or all 384 bytes of the record. */
KAVRO_API void* KavroConnectionStart(const KavroLoginParam* param);
KAVRO_API void* KavroConnectionStartEx(const KavroLoginParam* param);
KAVRO_API void* KavroConnectionStartV1(const KavroLoginParam* param);
/* Logs out, waits for the connection's io thread, destroys the handle and sets
 * *handle to NULL. Reports nothing. The three names share one body. */
KAVRO_API void KavroConnectionStop(void** handle);
KAVRO_API void KavroStopSavePasword(void** handle);
KAVRO_API void KavroStopSendPushParam(void** handle);
/* Logs out (status 4 to the callbacks) and logs in again with the first
 * connect's record. */
KAVRO_API void KavroResetConnection(void* handle);
/* 1, or 0 for a NULL handle. The value is kept in the handle only. */
KAVRO_API int32_t KavroSetAutoReconect(void* handle, uint8_t on);
/* 1 when the 8 bytes at the pointer are not all zero, else 0. */
KAVRO_API int32_t KavroSetIPAndPort(const void* address_and_port);
/* Copies the device-information block of the login (at most `length` bytes);
 * 1 when bytes were copied. */
KAVRO_API int32_t KavroGetDevInfo(void* handle, void* buffer, uint32_t length);
KAVRO_API int32_t KavroGetDevInfoEx(void* handle, void* buffer, uint32_t length);
/* Fills a zeroed KavroHttpDevInfo; `length` must be at least its size. 1 or 0. */
KAVRO_API int32_t KavroGetHttpDevInfo(void* handle, KavroHttpDevInfo* info, int32_t length);
/* A handle that never logs in, released by its stop function; NULL for a NULL pointer. */
KAVRO_API void* KavroStartSavePasword(const void* any);
KAVRO_API void* KavroStartSendPushParam(const void* any);

/*
 * Connection status codes (delivered by window message and status callback):
 * 0/1 TCP connect started/done, 2 attempt failed, 3 closed after an error,
 * 4 reset by the caller (callbacks only), 100 plain login sent, 101 logged in,
 * 102-112 and 150 login refusals, 121/122/127 route mode p2p/relay/lan,
 * 156 direct route found, 157 route mode unknown, 160 login not attempted.
 */

/* ------------------------------------------------------------------------ */
/* Inert functions: kept for hosts written against the full interface; they   */
/* ignore their arguments.                                                    */
/* ------------------------------------------------------------------------ */

/* These return nothing. */
KAVRO_API void KavroAlarmSubscribe(KAVRO_ANY_ARGS);
KAVRO_API void KavroHttpReqDev(KAVRO_ANY_ARGS);
KAVRO_API void KavroHttpReqDevStop(KAVRO_ANY_ARGS);
KAVRO_API void KavroInitDV2PPath(KAVRO_ANY_ARGS);
KAVRO_API void KavroP2PEnterBackgroundDestroy(KAVRO_ANY_ARGS);
KAVRO_API void KavroReplayIFrameData(KAVRO_ANY_ARGS);
KAVRO_API void KavroReplayRecordData(KAVRO_ANY_ARGS);
KAVRO_API void KavroReposIFrameData(KAVRO_ANY_ARGS);
KAVRO_API void KavroReposRecordData(KAVRO_ANY_ARGS);
KAVRO_API void KavroReqRecordPlayCtrol(KAVRO_ANY_ARGS);
KAVRO_API void KavroReverseRecordData(KAVRO_ANY_ARGS);
KAVRO_API void KavroSetEncription(KAVRO_ANY_ARGS);
KAVRO_API void KavroStopCaptureIFrame(KAVRO_ANY_ARGS);
KAVRO_API void KavroStopDownloadPicture(KAVRO_ANY_ARGS);
KAVRO_API void KavroStopDownloadRecord(KAVRO_ANY_ARGS);
KAVRO_API void KavroStopP2PTunnel(KAVRO_ANY_ARGS);

/* These return 0 (a null handle for the start-like names). */
KAVRO_API intptr_t KavroExportBackup(KAVRO_ANY_ARGS);
KAVRO_API intptr_t KavroForceIFrame(KAVRO_ANY_ARGS);
KAVRO_API intptr_t KavroGetPreviewBitRate(KAVRO_ANY_ARGS);
KAVRO_API intptr_t KavroHttpReqDevStart(KAVRO_ANY_ARGS);
KAVRO_API intptr_t KavroNetworkStatusChanged(KAVRO_ANY_ARGS);
KAVRO_API intptr_t KavroRemoteParamImport(KAVRO_ANY_ARGS);
KAVRO_API intptr_t KavroSetDevInfo(KAVRO_ANY_ARGS);
KAVRO_API intptr_t KavroSetOperatorPlmn(KAVRO_ANY_ARGS);
KAVRO_API intptr_t KavroStartCaptureIFrame(KAVRO_ANY_ARGS);
KAVRO_API intptr_t KavroStartDownloadPictureEx(KAVRO_ANY_ARGS);
KAVRO_API intptr_t KavroStartDownloadRecord(KAVRO_ANY_ARGS);
KAVRO_API intptr_t KavroStartDownloadRecordEx(KAVRO_ANY_ARGS);
KAVRO_API intptr_t KavroStartNewDownloadRecordEx(KAVRO_ANY_ARGS);
KAVRO_API intptr_t KavroStartP2PTunnel(KAVRO_ANY_ARGS);

/* These return -1. */
KAVRO_API int32_t KavroPausePreview(KAVRO_ANY_ARGS);
KAVRO_API int32_t KavroPauseRecordPlay(KAVRO_ANY_ARGS);
KAVRO_API int32_t KavroRegisterP2PProcessCallback(KAVRO_ANY_ARGS);
KAVRO_API int32_t KavroResumePreview(KAVRO_ANY_ARGS);
KAVRO_API int32_t KavroResumeRecordPlay(KAVRO_ANY_ARGS);

/* ------------------------------------------------------------------------ */
/* Platform section (Linux hosts only)                                        */
/* ------------------------------------------------------------------------ */

/*
 * Events that a host asks to receive as window messages (a window handle and
 * a message number in a start record) are handed to this poster, as
 * (window, message, wparam, lparam, user). The poster runs on a library thread
 * and must not block; its result is 1 when the message was accepted. With no
 * poster registered such messages are dropped. Pass NULL to unregister.
 */
typedef int32_t (*KavroWindowPoster)(void* window, uint32_t message, uintptr_t wparam, intptr_t lparam,
                                     void* user);
KAVRO_API void KavroSetWindowPoster(KavroWindowPoster poster, void* user);

#ifdef __cplusplus
}
#endif

#endif /* KAVRO_H */
