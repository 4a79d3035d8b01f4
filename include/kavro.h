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
