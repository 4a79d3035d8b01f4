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
/* Shared records                                                            */
/* ------------------------------------------------------------------------ */

/* A date and time as the caller's records and the record-file items carry it,
 * written into texts as "%04d-%02d-%02d %02d:%02d:%02d". 8 bytes. */
typedef struct KavroDateTime {
  uint16_t year;                                  /*   0 */
  uint8_t month;                                  /*   2 */
  uint8_t day;                                    /*   3 */
  uint8_t hour;                                   /*   4 */
  uint8_t minute;                                 /*   5 */
  uint8_t second;                                 /*   6 */
  uint8_t reserved;                               /*   7 */
} KavroDateTime;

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
/* P2P set-up                                                                */
/* ------------------------------------------------------------------------ */

/* The host's P2P server settings, 528 bytes. A tunnel reads them once, when it
 * is created: store them before KavroInitP2P, before the first connect through
 * a tunnel and before KavroCheckP2POnlineStatus. */
typedef struct KavroP2PServerParam {
  char server[128];                               /*   0: t2u server of the first function set, NUL-terminated */
  uint32_t server_port;                           /* 128 */
  char second_server[128];                        /* 132: t2u server of the second function set */
  uint32_t second_server_port;                    /* 260 */
  uint8_t platform_option;                        /* 264: 9 gives live preview a 30000 ms receive time-out */
  uint8_t region_option;                          /* 265: TUTK region */
  uint8_t connection_timeout_option;              /* 266: TUTK connection time-out */
  uint8_t reserved_267[29];                       /* 267: not read */
  const char* router_text;                        /* 296: or NULL to keep the text of an earlier call */
  const char* cache_directory;                    /* 304: or NULL to keep the text of an earlier call */
  uint8_t reserved_312[216];                      /* 312: not read */
} KavroP2PServerParam;

/* The question of KavroCheckP2POnlineStatus, 72 bytes. */
typedef struct KavroP2POnlineParam {
  char device_id[64];                             /*   0: NUL-terminated */
  uint32_t timeout;                               /*  64: handed to the tunnel's library */
  uint32_t p2p_type;                              /*  68: 2 TUTK, 5 or 7 t2u, 24 the agent tunnel */
} KavroP2POnlineParam;

/* Stores the P2P server settings; does nothing for NULL. */
KAVRO_API void KavroInitP2PServerInfo(const KavroP2PServerParam* param);
/* Stores the TUTK many-connection flag; 0. */
KAVRO_API int32_t KavroEnableTutkManyConnection(uint8_t on);
/* Creates (once) the tunnel of a P2P type number (2, 5, 7, 24) and loads its
 * library; 0, or -1 for any other number. */
KAVRO_API int32_t KavroInitP2P(uint32_t p2p_type);
/* Asks the tunnel of the record's P2P type whether the device is online:
 * *status 0 online, -15 offline, other negative values failures. The result
 * is 0 when the tunnel's library was asked, -1 otherwise (a NULL pointer, an
 * unknown type, a tunnel without its library; TUTK: also a failed call). */
KAVRO_API int32_t KavroCheckP2POnlineStatus(const KavroP2POnlineParam* param, int32_t* status);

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
/* The event-check text (a JSON text whose "ext_data" shapes the event
 * subscription) of a connection logged in over the HTTP API; a text that is
 * no JSON clears it. -1 for a NULL handle or text or a handle without a
 * session, else 0 (also when the connection is not an HTTP-API one, which
 * then keeps nothing). */
KAVRO_API int32_t KavroSetEvenCheck(void* handle, const char* text);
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
/* Device requests                                                           */
/* ------------------------------------------------------------------------ */

/*
 * Requests to a device logged in over the private protocol. A synchronous
 * request blocks until the device answers, the request times out or the
 * connection closes, and returns 1 (success), 2 (the device answered with
 * status 50) or 0 (failure, time-out, close, or not logged in over the private
 * protocol). An asynchronous query returns at once its sequence number (its
 * handle for the stop functions) or 0, and delivers each reply later to the
 * record's callbacks on a library thread; the record, its callbacks and its
 * user value must stay valid until the query has ended (its last reply, its
 * stop function, or the close of the connection, which delivers one empty
 * reply). None of these may be called from a library callback: they return 0
 * there. Field names with an offset carry device values this library only
 * moves.
 */

/* Record walks: once per record and once with NULL at the end. */
typedef void (*KavroRecordCallback)(const uint8_t* record, void* context);
typedef void (*KavroRecordStrideCallback)(const uint8_t* record, void* context, uint32_t stride);
/* A run of `count` equal records (NULL when there are none). */
typedef void (*KavroArrayCallback)(const void* records, uint32_t count, void* user);
/* A NUL-terminated text of `length` bytes (the NUL not counted). */
typedef void (*KavroJsonTextCallback)(const char* text, uint32_t length, void* user);
/* A device message: the command it answers and its payload. */
typedef void (*KavroMessageCallback)(uint32_t code, const void* data, uint32_t length, void* user);
/* success is 1 when the device accepted the request. */
typedef void (*KavroResultCallback)(uint32_t success, const void* data, uint32_t length, void* user);
/* The device refused with status 50: a 256-byte block, byte 0 set to 1. */
typedef void (*KavroRequestErrorCallback)(const uint8_t* block, void* user);
/* The status and payload of a picture delete reply. */
typedef void (*KavroPictureReplyCallback)(uint32_t ack, const void* payload);

/* KavroPTZControl, 44 bytes, sent whole. */
typedef struct KavroPTZParam {
  uint32_t word_0;                                /*   0 */
  uint8_t reply_data[32];                         /*   4: a reply of sub-command 52 writes its data here */
  uint8_t bytes_36[8];                            /*  36 */
} KavroPTZParam;

/* KavroSimpleCmd, 16 bytes. */
typedef struct KavroSimpleCmdParam {
  uint32_t main_cmd;                              /*   0 */
  uint16_t sub_cmd;                               /*   4 */
  uint16_t reserved_6;                            /*   6: not read */
  const void* block;                              /*   8: block whose first u32 is its own length, or NULL */
} KavroSimpleCmdParam;

/* KavroReqControl, 40 bytes. */
typedef struct KavroReqControlParam {
  uint32_t main_cmd;                              /*   0 */
  uint16_t sub_cmd;                               /*   4 */
  uint16_t reserved_6;                            /*   6: not read */
  const void* data;                               /*   8: payload, or NULL */
  uint32_t data_length;                           /*  16 */
  uint32_t reserved_20;                           /*  20: not read */
  void* reply_buffer;                             /*  24: receives the reply payload, or NULL */
  uint32_t reply_size;                            /*  32: room in reply_buffer */
  uint32_t timeout_ms;                            /*  36: 0: 25000 */
} KavroReqControlParam;

/* KavroRemoteTest, KavroRemoteTestEx, 40 bytes. */
typedef struct KavroRemoteTestParam {
  uint16_t main_cmd;                              /*   0: 723 is sent as 211 with sub-command 723 */
  uint16_t reserved_2;                            /*   2: not read */
  uint32_t reserved_4;                            /*   4: not read */
  const void* data;                               /*   8: 723: block with its own length; else payload */
  uint32_t data_length;                           /*  16: not 723 */
  uint32_t reserved_20;                           /*  20: not read */
  void* user;                                     /*  24 */
  KavroMessageCallback callback;                  /*  32 */
} KavroRemoteTestParam;

/* KavroRemoteTestStopEx, 20 bytes. */
typedef struct KavroRemoteTestStop {
  uint16_t main_cmd;                              /*   0: command of the stop message */
  uint8_t reserved_2[14];                         /*   2: not read */
  uint32_t size;                                  /*  16: written into the stop message's size field */
} KavroRemoteTestStop;

/* KavroQueryOrDelPicture, 184 bytes. */
typedef struct KavroPictureQueryParam {
  uint32_t query_type;                            /*   0: 104 query, 105 delete; also the sub-command */
  uint8_t query[152];                             /*   4: sent whole */
  uint32_t reserved_156;                          /* 156: not read */
  KavroRecordCallback picture_callback;           /* 160: 104: 56-byte records */
  KavroPictureReplyCallback delete_callback;      /* 168: 105 */
  void* user;                                     /* 176 */
} KavroPictureQueryParam;

/* KavroQueryParam, KavroQueryDefaultParam, 64 bytes. */
typedef struct KavroParamQuery {
  uint32_t param_type;                            /*   0: also the sub-command */
  uint32_t reserved_4;                            /*   4: not read */
  const void* request_block;                      /*   8: block with its own length, or NULL */
  uint32_t param_size;                            /*  16: size of the parameter record wanted */
  uint32_t reserved_20;                           /*  20: not read */
  KavroRecordCallback param_callback;             /*  24 */
  uint32_t element_size;                          /*  32: size of a list element wanted */
  uint32_t reserved_36;                           /*  36: not read */
  KavroRecordCallback element_callback;           /*  40 */
  void* context;                                  /*  48 */
  uint32_t timeout_ms;                            /*  56: 0: 25000 */
  uint32_t reserved_60;                           /*  60: not read */
} KavroParamQuery;

/* KavroQueryParamEx, KavroQueryDefaultParamEx, 56 bytes. */
typedef struct KavroParamQueryEx {
  uint32_t param_type;                            /*   0: also the sub-command */
  uint32_t reserved_4;                            /*   4: not read */
  const void* request_block;                      /*   8: block with its own length, or NULL */
  void* param_buffer;                             /*  16: receives param_size bytes, or NULL */
  uint32_t param_size;                            /*  24 */
  uint32_t reserved_28;                           /*  28: not read */
  void* element_array;                            /*  32: receives element_slots elements at most, or NULL */
  uint32_t element_size;                          /*  40 */
  uint32_t element_slots;                         /*  44 */
  uint32_t timeout_ms;                            /*  48: 0: 25000 */
  uint32_t reserved_52;                           /*  52: not read */
} KavroParamQueryEx;

/* KavroQueryTemporaryParam, 64 bytes. */
typedef struct KavroTemporaryParam {
  uint32_t main_cmd;                              /*   0 */
  uint16_t sub_cmd;                               /*   4 */
  uint16_t reserved_6;                            /*   6: not read */
  const void* data;                               /*   8: payload, or NULL */
  void* reply_buffer;                             /*  16 */
  uint32_t data_length;                           /*  24 */
  uint32_t reply_size;                            /*  28: room in reply_buffer (header size when sub_cmd is 0) */
  KavroRecordCallback header_callback;            /*  32: also gets the reply copy when reply_buffer is NULL */
  uint32_t element_size;                          /*  40 */
  uint32_t reserved_44;                           /*  44: not read */
  KavroRecordCallback element_callback;           /*  48 */
  void* context;                                  /*  56 */
} KavroTemporaryParam;

/* KavroQueryRecord, KavroAsyncQueryRecord, 184 bytes. */
typedef struct KavroRecordQuery {
  uint32_t query_type;                            /*   0: 101 56-byte records, 102 12-byte records */
  uint8_t query[152];                             /*   4: sent whole */
  uint32_t reserved_156;                          /* 156: not read */
  KavroRecordCallback record56_callback;          /* 160 */
  KavroRecordCallback record12_callback;          /* 168 */
  void* user;                                     /* 176 */
} KavroRecordQuery;

/* KavroQueryRecordEx, KavroAsyncQueryRecordEx, 208 bytes. */
typedef struct KavroRecordQueryEx {
  uint32_t query_type;                            /*   0: 101 56-byte records, 102 12-byte records */
  uint8_t query[152];                             /*   4: sent, with bytes 52 and 56-59 replaced */
  uint32_t reserved_156;                          /* 156: not read */
  KavroRecordCallback record56_callback;          /* 160 */
  KavroRecordCallback record12_callback;          /* 168 */
  void* user;                                     /* 176 */
  uint8_t byte_184;                               /* 184: sent at query byte 52 */
  uint8_t reserved_185[7];                        /* 185: not read */
  KavroRequestErrorCallback error_callback;       /* 192: asynchronous form only */
  uint32_t word_200;                              /* 200: sent at query bytes 56-59 */
  uint32_t reserved_204;                          /* 204: not read */
} KavroRecordQueryEx;

/* KavroNewQueryRecordEx, 208 bytes. */
typedef struct KavroNewRecordQuery {
  uint32_t query_type;                            /*   0: 101 76-byte records, 102 12-byte records */
  uint8_t query[152];                             /*   4: as KavroRecordQueryEx */
  uint32_t reserved_156;                          /* 156: not read */
  KavroRecordStrideCallback record76_callback;    /* 160 */
  KavroRecordCallback record12_callback;          /* 168 */
  void* user;                                     /* 176 */
  uint8_t byte_184;                               /* 184 */
  uint8_t reserved_185[15];                       /* 185: not read */
  uint32_t word_200;                              /* 200 */
  uint32_t reserved_204;                          /* 204: not read */
} KavroNewRecordQuery;

/* KavroSetParam, 32 bytes: a parameter list of a header and equal elements. */
typedef struct KavroSetParamRecord {
  uint32_t param_type;                            /*   0: also the sub-command */
  uint32_t reserved_4;                            /*   4: not read */
  const void* header;                             /*   8: record with its own size, or NULL */
  const void* elements;                           /*  16: element_count records of the first one's size, or NULL */
  uint32_t element_count;                         /*  24 */
  uint32_t timeout_ms;                            /*  28: 0: 25000 */
} KavroSetParamRecord;

/* KavroSetParamEx, 40 bytes. */
typedef struct KavroSetParamExRecord {
  uint32_t main_cmd;                              /*   0 */
  uint16_t sub_cmd;                               /*   4 */
  uint16_t reserved_6;                            /*   6: not read */
  const void* data;                               /*   8: list header when build_list, else payload */
  uint32_t data_length;                           /*  16: not build_list */
  uint32_t reserved_20;                           /*  20: not read */
  const void* elements;                           /*  24: build_list */
  uint32_t element_count;                         /*  32: build_list */
  uint32_t build_list;                            /*  36: nonzero: send a parameter list */
} KavroSetParamExRecord;

/* KavroQueryParamJson, KavroSetParamJson, 40 bytes. */
typedef struct KavroParamJson {
  uint32_t main_cmd;                              /*   0 */
  uint32_t reserved_4;                            /*   4: not read */
  const char* json;                               /*   8 */
  uint32_t json_length;                           /*  16 */
  uint32_t reserved_20;                           /*  20: not read */
  KavroJsonTextCallback reply_callback;           /*  24: the query's reply text */
  void* user;                                     /*  32 */
} KavroParamJson;

/* KavroAsyncStartQueryParamJson, KavroAsyncStartSetParamJson, 48 bytes. The
 * callback is `text` (start query) or `result` (start set) when main_cmd is
 * 429, else `message`. */
typedef union KavroAsyncJsonCallback {
  KavroJsonTextCallback text;
  KavroResultCallback result;
  KavroMessageCallback message;
} KavroAsyncJsonCallback;
typedef struct KavroAsyncParamJson {
  uint32_t main_cmd;                              /*   0 */
  uint32_t reserved_4;                            /*   4: not read */
  const char* json;                               /*   8 */
  uint32_t json_length;                           /*  16 */
  uint32_t reserved_20;                           /*  20: not read */
  KavroAsyncJsonCallback callback;                /*  24 */
  void* user;                                     /*  32 */
  uint8_t final_flag;                             /*  40: 429: the first reply ends the query */
  uint8_t reserved_41[7];                         /*  41: not read */
} KavroAsyncParamJson;

/* KavroSyncQueryRecordFileByMonth, KavroAsyncQueryRecordFileByMonth, 176 bytes. */
typedef struct KavroRecordFileMonth {
  uint32_t word_0;                                /*   0 */
  uint8_t bytes_4[16];                            /*   4: sent with 20-31 only when a u32 at 4-31 is nonzero */
  uint8_t bytes_20[8];                            /*  20 */
  uint32_t word_28;                               /*  28 */
  uint32_t word_32;                               /*  32 */
  uint8_t byte_36;                                /*  36 */
  uint8_t reserved_37[6];                         /*  37: not read */
  uint8_t byte_43;                                /*  43 */
  uint8_t bytes_44[72];                           /*  44 */
  uint8_t bytes_116[8];                           /* 116 */
  uint8_t bytes_124[8];                           /* 124 */
  uint32_t reserved_132;                          /* 132: not read */
  KavroRecordCallback record12_callback;          /* 136 */
  void* user;                                     /* 144 */
  KavroArrayCallback array_callback;              /* 152: asynchronous form, when record12_callback is NULL */
  KavroRequestErrorCallback error_callback;       /* 160: asynchronous form */
  uint32_t word_168;                              /* 168 */
  uint32_t reserved_172;                          /* 172: not read */
} KavroRecordFileMonth;

/* KavroSyncQueryRecordFileByDay, KavroAsyncQueryRecordFileByDay, 160 bytes.
 * search_type picks the callback: 1 record56, 2 record76, 3 to 5 (asynchronous
 * form only) array; 1 and 3 use command 111, the others 112. */
typedef union KavroDayCallback {
  KavroRecordCallback record56;
  KavroRecordStrideCallback record76;
  KavroArrayCallback array;
} KavroDayCallback;
typedef struct KavroRecordFileDay {
  uint32_t word_0;                                /*   0 */
  uint32_t word_4;                                /*   4 */
  uint8_t byte_8;                                 /*   8 */
  uint8_t reserved_9[6];                          /*   9: not read */
  uint8_t byte_15;                                /*  15 */
  uint8_t bytes_16[72];                           /*  16 */
  uint8_t bytes_88[8];                            /*  88 */
  uint8_t bytes_96[8];                            /*  96 */
  uint32_t search_type;                           /* 104 */
  uint32_t reserved_108;                          /* 108: not read */
  KavroDayCallback callback;                      /* 112 */
  void* user;                                     /* 120 */
  KavroRequestErrorCallback error_callback;       /* 128: asynchronous form */
  uint32_t word_136;                              /* 136 */
  uint16_t word_140;                              /* 140: nonzero: sub-command 106 in place of 101 */
  uint16_t reserved_142;                          /* 142: not read */
  uint8_t bytes_144[16];                          /* 144 */
} KavroRecordFileDay;

/* The PTZ command goes as the sub-command; the record may be NULL. */
KAVRO_API int32_t KavroPTZControl(void* handle, int32_t ptz_cmd, KavroPTZParam* param);
/* Sends without waiting for an answer. */
KAVRO_API void KavroSimpleCmd(void* handle, const KavroSimpleCmdParam* param);
KAVRO_API uint32_t KavroReqControl(void* handle, const KavroReqControlParam* param);
/* Asynchronous. KavroRemoteTest returns 1 when the query was sent, else 0;
 * KavroRemoteTestEx returns the sequence number. */
KAVRO_API int32_t KavroRemoteTest(void* handle, const KavroRemoteTestParam* param);
KAVRO_API uint32_t KavroRemoteTestEx(void* handle, const KavroRemoteTestParam* param);
/* Asynchronous. */
KAVRO_API uint32_t KavroQueryOrDelPicture(void* handle, const KavroPictureQueryParam* param);
/* The parameter queries and settings return 0, 1 or 2 as a byte. */
KAVRO_API uint8_t KavroQueryParam(void* handle, const KavroParamQuery* param);
KAVRO_API uint8_t KavroQueryDefaultParam(void* handle, const KavroParamQuery* param, uint32_t main_cmd);
KAVRO_API uint8_t KavroQueryParamEx(void* handle, const KavroParamQueryEx* param);
KAVRO_API uint8_t KavroQueryDefaultParamEx(void* handle, const KavroParamQueryEx* param, uint32_t main_cmd);
KAVRO_API uint8_t KavroQueryTemporaryParam(void* handle, const KavroTemporaryParam* param);
KAVRO_API uint8_t KavroSetParam(void* handle, const KavroSetParamRecord* param);
KAVRO_API uint8_t KavroSetParamEx(void* handle, const KavroSetParamExRecord* param);
KAVRO_API uint32_t KavroQueryRecord(void* handle, const KavroRecordQuery* param);
KAVRO_API uint32_t KavroQueryRecordEx(void* handle, const KavroRecordQueryEx* param);
KAVRO_API uint32_t KavroNewQueryRecordEx(void* handle, const KavroNewRecordQuery* param);
/* Asynchronous. */
KAVRO_API uint32_t KavroAsyncQueryRecord(void* handle, const KavroRecordQuery* param);
KAVRO_API uint32_t KavroAsyncQueryRecordEx(void* handle, const KavroRecordQueryEx* param);
KAVRO_API uint32_t KavroQueryParamJson(void* handle, const KavroParamJson* param);
KAVRO_API uint32_t KavroSetParamJson(void* handle, const KavroParamJson* param);
/* Asynchronous. */
KAVRO_API uint32_t KavroAsyncStartQueryParamJson(void* handle, const KavroAsyncParamJson* param);
KAVRO_API uint32_t KavroAsyncStartSetParamJson(void* handle, const KavroAsyncParamJson* param);
KAVRO_API uint32_t KavroSyncQueryRecordFileByMonth(void* handle, const KavroRecordFileMonth* param);
KAVRO_API uint32_t KavroSyncQueryRecordFileByDay(void* handle, const KavroRecordFileDay* param);
/* Asynchronous. */
KAVRO_API uint32_t KavroAsyncQueryRecordFileByMonth(void* handle, const KavroRecordFileMonth* param);
KAVRO_API uint32_t KavroAsyncQueryRecordFileByDay(void* handle, const KavroRecordFileDay* param);
/* Ends an asynchronous query early, without a last delivery; the first also
 * sends the stop message the block describes. They do nothing for sequence
 * number 0 or a handle that is not logged in. */
KAVRO_API void KavroRemoteTestStopEx(void* handle, const KavroRemoteTestStop* stop, uint32_t seq);
KAVRO_API void KavroAsyncQueryRecordStop(void* handle, uint32_t seq);
KAVRO_API void KavroAsyncQueryRecordFileStop(void* handle, uint32_t seq);
KAVRO_API void KavroAsyncStopQueryParamJson(void* handle, uint32_t seq);
KAVRO_API void KavroAsyncStopSetParamJson(void* handle, uint32_t seq);
KAVRO_API void KavroQueryOrDelPictureStop(void* handle, uint32_t seq);

/* ------------------------------------------------------------------------ */
/* LAN search and network setting (UDP port 9333, no login)                  */
/* ------------------------------------------------------------------------ */

/* One device's answer to a LAN search, 452 bytes. The library reads only the
 * device key; everything else is the device's, passed on as it arrived. */
typedef struct SearchDevRsp {
  uint8_t device_fields[240];                     /*   0: the device's */
  char device_key[212];                           /* 240: identifies the device; NUL-terminated unless it fills the field */
} SearchDevRsp;

/* Called once per device (rsp valid during the call only), then once with
 * NULL at the end. */
typedef void (*KavroSearchDevCallback)(const SearchDevRsp* rsp, void* user);

/* KavroSearchDev: broadcast from every local IPv4 address. 24 bytes. */
typedef struct KavroSearchDevParam {
  KavroSearchDevCallback callback;                /*   0 */
  void* user;                                     /*   8 */
  uint8_t oem_type;                               /*  16: selects the search command */
  uint8_t reserved_17;                            /*  17: not read */
  uint16_t timeout_ms;                            /*  18: receive time-out; 0 means 250, at most 60000 */
  uint8_t reserved_20[4];                         /*  20: not read */
} KavroSearchDevParam;

/* KavroSearchDevPoint2Point: every address of a range. The library reads
 * bytes 0 to 149 only (the type is padded to 152). */
typedef struct KavroSearchDevP2PParam {
  KavroSearchDevCallback callback;                /*   0 */
  void* user;                                     /*   8 */
  uint8_t oem_type;                               /*  16 */
  uint8_t reserved_17[3];                         /*  17: not read */
  char first_address[64];                         /*  20: dotted IPv4 text */
  char last_address[64];                          /*  84: dotted IPv4 text, inclusive */
  uint16_t timeout_ms;                            /* 148: as in KavroSearchDevParam */
} KavroSearchDevP2PParam;

/* KavroStartSearchDevice: a range when both address texts are given, else a
 * broadcast. The library reads bytes 0 to 43 only. */
typedef struct KavroStartSearchDeviceParam {
  KavroSearchDevCallback callback;                /*   0: required */
  void* user;                                     /*   8 */
  uint8_t oem_type;                               /*  16 */
  uint8_t reserved_17[7];                         /*  17: not read */
  const char* first_address;                      /*  24: dotted IPv4 text or NULL */
  const char* last_address;                       /*  32: dotted IPv4 text or NULL */
  uint32_t timeout_ms;                            /*  40: receive time-out; below 1000 counts as 1000, at most 60000 */
} KavroStartSearchDeviceParam;

/* New network settings for one device, sent as they stand. 744 bytes. */
typedef struct KavroNewDevInfoEx {
  char device_key[16];                            /*   0: the device's key; the answer must begin with it */
  char first_text[64];                            /*  16 */
  char second_text[64];                           /*  80 */
  uint32_t address_words[6];                      /* 144: bytes 144-147 are an IPv4 address a.b.c.d */
  uint8_t device_fields_168[32];                  /* 168 */
  uint32_t device_field_200;                      /* 200 */
  uint8_t device_fields_204[4];                   /* 204 */
  uint64_t device_field_208;                      /* 208 */
  uint32_t device_field_216;                      /* 216 */
  uint32_t device_field_220;                      /* 220 */
  uint8_t device_fields_224[3];                   /* 224 */
  uint8_t unicast;                                /* 227: non-zero: send to the address at 144 only */
  uint8_t device_fields_228[516];                 /* 228 */
} KavroNewDevInfoEx;

/* The older 116-byte form of the network settings. */
typedef struct KavroNewDevInfo {
  char device_key[16];                            /*   0 */
  char first_text[10];                            /*  16 */
  char second_text[14];                           /*  26 */
  uint32_t address_words[6];                      /*  40 */
  uint16_t device_field_64;                       /*  64 */
  uint16_t device_field_66;                       /*  66 */
  uint8_t device_fields_68[3];                    /*  68 */
  uint8_t reserved_71;                            /*  71: zero */
  uint32_t device_field_72[2];                    /*  72: a u64, low word first */
  uint8_t device_fields_80[16];                   /*  80 */
  uint8_t device_fields_96[16];                   /*  96 */
  uint32_t device_field_112;                      /* 112 */
} KavroNewDevInfo;

/* Both return at once; the devices found arrive through the callback, each
 * once, then NULL (on a library thread, or at once on the caller's thread when
 * nothing can be searched). Nothing happens for NULL. */
KAVRO_API void KavroSearchDev(const KavroSearchDevParam* param);
KAVRO_API void KavroSearchDevPoint2Point(const KavroSearchDevP2PParam* param);
/* A search on the library's io threads that reports each device as it
 * answers; NULL for a missing record or callback, an address text that is not
 * IPv4, or when there is no local IPv4 address. */
KAVRO_API void* KavroStartSearchDevice(const KavroStartSearchDeviceParam* param);
/* Ends the search; no callback comes after it returns. Also allowed inside the
 * search's own callback. */
KAVRO_API void KavroStopSearchDevice(void** handle);
/* Sends the settings from every local IPv4 address and waits for the answers
 * (at most about 15 s); 1 when any device acknowledged, else 0. The older
 * 116-byte form goes out as well when both texts fit it (first text shorter
 * than 10, second shorter than 14). KavroSetNewDevInfo widens its record
 * first and so always broadcasts. */
KAVRO_API int32_t KavroSetNewDevInfoEx(const KavroNewDevInfoEx* info);
KAVRO_API int32_t KavroSetNewDevInfo(const KavroNewDevInfo* info);

/* ------------------------------------------------------------------------ */
/* HTTP client: one HTTP or HTTPS request to a URL, answered as a JSON text   */
/* ------------------------------------------------------------------------ */

/*
 * What the callback receives. json: {"status", "http_code", "http_body"} and,
 * when the answer carried both, "token" (its X-csrftoken) and "cookie" (its
 * Set-Cookie); valid only during the call. 272 bytes.
 */
typedef struct KavroHttpClientResult {
  const char* json;                               /*   0 */
  void* user;                                     /*   8: the start record's user */
  uint8_t reserved[256];                          /*  16: always zero */
} KavroHttpClientResult;

/* Called at most once per handle, on a library thread. */
typedef void (*KavroHttpClientCallback)(const KavroHttpClientResult* result, void* handle);

/* Start record of KavroStartHttpClient. 96 bytes. */
typedef struct KavroHttpClientParam {
  const char* url;                                /*   0: required; absolute http:// or https:// URL */
  const char* body;                               /*   8: POST body; NULL: empty */
  uint8_t method;                                 /*  16: 1 POST with the body, else GET without body */
  uint8_t reserved_17[7];                         /*  17 */
  KavroHttpClientCallback callback;               /*  24: required */
  void* user;                                     /*  32 */
  const char* user_name;                          /*  40: answers a 401 when given with password and no cookie pair */
  const char* password;                           /*  48 */
  const char* cookie;                             /*  56: sent with csrf_token when both are given */
  const char* csrf_token;                         /*  64 */
  const char* burn_token;                         /*  72: "x-burn-token" when not empty */
  uint32_t order_device_id;                       /*  80: "x_order_device_id" when not 0 */
  uint32_t connect_timeout_s;                     /*  84: 0 means 15 */
  uint32_t request_timeout_s;                     /*  88: 0 means 15 */
} KavroHttpClientParam;

/* The handle, or 0 for a missing record, URL or callback, or a URL that is not
 * an absolute http or https URL. */
KAVRO_API void* KavroStartHttpClient(const KavroHttpClientParam* param);
/* After it returns the callback is not called any more. */
KAVRO_API void KavroStopHttpClient(void** handle);

/* ------------------------------------------------------------------------ */
/* Live preview: one device stream per connection and key, shared by every   */
/* caller that asks for it                                                    */
/* ------------------------------------------------------------------------ */

/* One whole media frame: the 40-byte frame head and its payload, valid only
 * during the call. */
typedef void (*KavroPreviewFrameCallback)(const uint8_t* frame, uint32_t length, uintptr_t user);
/* One event code (200 to 209, 306, 308, 309, 323, 326). */
typedef void (*KavroPreviewMessageCallback)(uint32_t code, uintptr_t user);
/* One JSON status text of the stream client (devices logged in over the HTTP
 * API only), valid only during the call. */
typedef void (*KavroPreviewStatusCallback)(const char* json, uintptr_t user);

/*
 * Start record of KavroStartPreviewV1. 320 bytes; KavroStartPreview takes the
 * first 56 (up to and including message_callback) and zeroes the rest.
 * Subscribers with equal channel, stream_type, content, time_position,
 * protocol and auto_reconnect on one connection share one device stream.
 * Callbacks run on a library thread while the preview's subscriber lock is
 * held: they must not start or stop a preview of the same connection.
 */
typedef struct KavroPreviewParam {
  uint32_t channel;                               /*   0: 0-based */
  uint8_t stream_type;                            /*   4: 0 main, 1 sub, 2 mobile, 4 zero stream */
  uint8_t content;                                /*   5 */
  uint8_t time_position;                          /*   6 */
  uint8_t reserved0;                              /*   7 */
  uint32_t protocol;                              /*   8: 1 UDP (never streams), else TCP */
  uint32_t auto_reconnect;                        /*  12: non-zero: reopen after every end */
  KavroPreviewFrameCallback frame_callback;       /*  16 */
  uintptr_t user;                                 /*  24 */
  void* window;                                   /*  32: events as window messages when set */
  uint32_t window_message;                        /*  40 */
  uint32_t reserved1;                             /*  44 */
  KavroPreviewMessageCallback message_callback;   /*  48: events when no window is set */
  KavroPreviewStatusCallback status_callback;     /*  56 */
  uint8_t reserved[256];                          /*  64 */
} KavroPreviewParam;

/* The preview handle, or 0 for a missing connection or record. Returns at
 * once; the preview waits for the login by itself (event 200). */
KAVRO_API void* KavroStartPreview(void* connection, const void* param56);
KAVRO_API void* KavroStartPreviewV1(void* connection, const KavroPreviewParam* param);
/* Removes the caller from its preview; the last one out ends the stream
 * before this returns. Sets *handle to 0. Never from a preview callback. */
KAVRO_API void KavroStopPreview(void* connection, void** handle);

/* ------------------------------------------------------------------------ */
/* Record search (devices logged in over the HTTP API; "media" devices go    */
/* through the connection's own asynchronous queries) and record download    */
/* ------------------------------------------------------------------------ */

/* One day of a month that holds recordings. 12 bytes. */
typedef struct KavroRecordDayItem {
  uint32_t size;                                  /*   0: 12 */
  uint16_t year;                                  /*   4 */
  uint8_t month;                                  /*   6 */
  uint8_t day;                                    /*   7: 1-based */
  uint8_t reserved[3];                            /*   8 */
  uint8_t record_type;                            /*  11 */
} KavroRecordDayItem;

/* One recording. 56 bytes. new_record_type is not terminated when it holds 8
 * characters. */
typedef struct KavroRecordFileItem {
  uint32_t size;                                  /*   0: 56 */
  KavroDateTime begin;                            /*   4 */
  KavroDateTime end;                              /*  12 */
  uint32_t record_type;                           /*  20 */
  uint32_t file_size;                             /*  24: bytes */
  uint32_t record_type_ex[4];                     /*  28 */
  char new_record_type[8];                        /*  44 */
  uint8_t lock;                                   /*  52: 0 or 1 */
  uint8_t reserved[3];                            /*  53 */
} KavroRecordFileItem;

/* One recording with the device's ids. 76 bytes. */
typedef struct KavroRecordFileItemV1 {
  uint32_t size;                                  /*   0: 76 */
  KavroDateTime begin;                            /*   4 */
  KavroDateTime end;                              /*  12 */
  uint32_t record_type;                           /*  20 */
  uint32_t file_size;                             /*  24: bytes */
  uint32_t record_id;                             /*  28 */
  uint32_t disk_event_id;                         /*  32 */
  uint8_t reserved_36[2];                         /*  36 */
  uint8_t dst_flag;                               /*  38: search type 4 only */
  uint8_t reserved_39[9];                         /*  39 */
  uint32_t record_type_ex[4];                     /*  48 */
  char new_record_type[8];                        /*  64 */
  uint8_t lock;                                   /*  72 */
  uint8_t reserved_73[3];                         /*  73 */
} KavroRecordFileItemV1;

/* A KavroRecordFileItemV1 and its record types as the text
 * {"record_type_arr":[...]} (or NULL), valid only during the callback that
 * hands it over. 84 bytes: the pointer follows at offset 76 unaligned. */
#pragma pack(push, 4)
typedef struct KavroRecordFileItemV2 {
  KavroRecordFileItemV1 item;                     /*   0 */
  const char* record_type_arr;                    /*  76 */
} KavroRecordFileItemV2;
#pragma pack(pop)

typedef void (*KavroRecordDayItemCallback)(const KavroRecordDayItem* item, uintptr_t user);
typedef void (*KavroRecordDayListCallback)(const KavroRecordDayItem* items, uint32_t count, uintptr_t user);
/* A 256-byte block whose first byte is 1: the user may not search. */
typedef void (*KavroNoPermissionCallback)(const uint8_t* block, uintptr_t user);

/* Start record of KavroAsyncQueryRecordFileByMonthV1. 408 bytes. */
typedef struct KavroQueryRecordFileByMonthParam {
  uint32_t channel_mask[8];                       /*   0: bit b of word w: channel 32w+b; all set: all channels */
  uint32_t reserved_32;                           /*  32 */
  uint8_t stream_type;                            /*  36: 0 main, 1 sub */
  uint8_t reserved_37[79];                        /*  37 */
  KavroDateTime date;                             /* 116: year and month to search */
  uint8_t reserved_124[12];                       /* 124 */
  KavroRecordDayItemCallback day_callback;        /* 136: once per day, then with NULL */
  uintptr_t user;                                 /* 144 */
  KavroRecordDayListCallback list_callback;       /* 152: when day_callback is NULL: once, (NULL, 0) when none */
  KavroNoPermissionCallback no_permission_callback; /* 160 */
  uint8_t reserved_168[240];                      /* 168 */
} KavroQueryRecordFileByMonthParam;

/* Search types 1 and 2 call item (KavroRecordFileItem, KavroRecordFileItemV1)
 * once per recording and then with NULL; 3 to 5 call list once with
 * KavroRecordFileItem, KavroRecordFileItemV1 or KavroRecordFileItemV2 items
 * ((NULL, 0) on failure). */
typedef union KavroRecordFileResultCallback {
  void (*item)(const void* item, uintptr_t user);
  void (*list)(const void* items, uint32_t count, uintptr_t user);
} KavroRecordFileResultCallback;

/* Start record of KavroAsyncQueryRecordFileByDayV1. 392 bytes. */
typedef struct KavroQueryRecordFileByDayParam {
  uint32_t channel;                               /*   0: 0 to 255 */
  uint32_t record_type;                           /*   4 */
  uint8_t stream_type;                            /*   8: 0 main, 1 sub */
  uint8_t reserved_9[6];                          /*   9 */
  uint8_t smart_region;                           /*  15: nonzero sends smart_region_values */
  uint32_t smart_region_values[18];               /*  16 */
  KavroDateTime begin;                            /*  88 */
  KavroDateTime end;                              /*  96 */
  uint32_t search_type;                           /* 104: 1 to 5 */
  uint32_t reserved_108;                          /* 108 */
  KavroRecordFileResultCallback callback;         /* 112 */
  uintptr_t user;                                 /* 120 */
  KavroNoPermissionCallback no_permission_callback; /* 128 */
  uint8_t reserved_136[8];                        /* 136 */
  uint32_t record_type_ex[4];                     /* 144: sent up to the last nonzero value */
  const char* record_type_arr;                    /* 160: JSON text or NULL */
  uint8_t reserved_168[224];                      /* 168 */
} KavroQueryRecordFileByDayParam;

/* The search handle, or 0 for a missing argument. The callbacks run on a
 * library thread; every handle is freed by KavroAsyncQueryRecordFileStopV1,
 * which ends a search still running and waits for it. */
KAVRO_API void* KavroAsyncQueryRecordFileByMonthV1(void* connection, const KavroQueryRecordFileByMonthParam* param);
KAVRO_API void* KavroAsyncQueryRecordFileByDayV1(void* connection, const KavroQueryRecordFileByDayParam* param);
KAVRO_API void KavroAsyncQueryRecordFileStopV1(void* connection, void* handle);

/* Events of a download: 295 progress (param percent, 1 when the first part of
 * a file opens), 291 one file done, 290 the download done, 294 the output file
 * failed, 306 to 311 the device refused; file_index is the list position. */
typedef void (*KavroDownloadEventCallback)(uint32_t code, uint32_t param, uint32_t file_index, uintptr_t user);
/* JSON status texts of devices logged in over the HTTP API. */
typedef void (*KavroDownloadStatusCallback)(const char* json, uintptr_t user);
/* Every frame (40-byte head and payload) before it is written; 0 keeps it
 * out of the file. */
typedef int32_t (*KavroDownloadFrameCallback)(const uint8_t* frame, uint32_t length, uintptr_t user);

/* Start record of KavroStartDownloadByFile. 104 bytes. The output file's
 * extension picks its container: "avi", "mp4", anything else the private
 * container, protected when a password is given. */
typedef struct KavroDownloadByFileParam {
  uint32_t channel;                               /*   0 */
  int8_t stream_type;                             /*   4: 0 main, 1 sub, 2 mobile */
  uint8_t reserved_5[3];                          /*   5 */
  uint32_t list_kind;                             /*   8: 1 KavroRecordFileItem, 2 V1, 3 V2 */
  uint32_t reserved_12;                           /*  12 */
  const void* items;                              /*  16: count items of the list kind */
  const char* names;                              /*  24: count output names of 512 bytes, UTF-8 */
  int32_t count;                                  /*  32 */
  uint32_t reserved_36;                           /*  36 */
  KavroDownloadEventCallback event_callback;      /*  40 */
  uintptr_t user;                                 /*  48 */
  int32_t max_part_mib;                           /*  56: 0: one file per recording */
  uint32_t reserved_60;                           /*  60 */
  const uint8_t* back_info;                       /*  64: 512-byte block for the private container, or NULL */
  uint32_t pass_through;                          /*  72: sent to the device unchanged */
  uint32_t reserved_76;                           /*  76 */
  KavroDownloadStatusCallback status_callback;    /*  80 */
  KavroDownloadFrameCallback frame_callback;      /*  88 */
  const char* password;                           /*  96: or NULL */
} KavroDownloadByFileParam;

/* Start record of KavroStartDownloadByTime. 392 bytes. */
typedef struct KavroDownloadByTimeParam {
  uint32_t channel;                               /*   0 */
  uint32_t record_type;                           /*   4 */
  int8_t stream_type;                             /*   8 */
  uint8_t reserved_9[7];                          /*   9 */
  KavroDateTime begin;                            /*  16: UTC */
  KavroDateTime end;                              /*  24: UTC */
  char file_name[256];                            /*  32: UTF-8 */
  uint32_t segment_count;                         /* 288 */
  uint32_t reserved_292;                          /* 292 */
  uint64_t total_size;                            /* 296: bytes, 0 not given */
  KavroDownloadEventCallback event_callback;      /* 304 */
  uintptr_t user;                                 /* 312 */
  int32_t max_part_mib;                           /* 320: 0: no limit */
  uint32_t reserved_324;                          /* 324 */
  const uint8_t* back_info;                       /* 328 */
  uint32_t pass_through;                          /* 336 */
  uint32_t reserved_340;                          /* 340 */
  KavroDownloadStatusCallback status_callback;    /* 344 */
  KavroDownloadFrameCallback frame_callback;      /* 352 */
  const char* password;                           /* 360: or NULL */
  uint32_t record_type_ex[4];                     /* 368 */
  const char* record_type_arr;                    /* 384: JSON text or NULL */
} KavroDownloadByTimeParam;

/* The download handle, or 0 for a missing argument or a record that names no
 * recording. Returns at once; the download waits for the login by itself. */
KAVRO_API void* KavroStartDownloadByFile(void* connection, const KavroDownloadByFileParam* param);
KAVRO_API void* KavroStartDownloadByTime(void* connection, const KavroDownloadByTimeParam* param);
/* Ends the download, waits for it and closes its file; sets *handle to 0.
 * Never from one of the download's callbacks. */
KAVRO_API void KavroStopDownloadFile(void** handle);

/* ------------------------------------------------------------------------ */
/* Remote playback of a recorded time range of one channel                   */
/* ------------------------------------------------------------------------ */

/* One frame (40-byte frame head and payload), or a 40-byte marker head with
 * length 0, or (NULL, 0) when the device has no more data; valid only during
 * the call. Returns 0 when the host took it, non-zero when it is busy: the
 * device then holds further data back until KavroReqRecordData. */
typedef int32_t (*KavroRecordPlayFrameCallback)(const uint8_t* frame, uint32_t length, uintptr_t user);
/* One event code (300 to 311, 323 to 325). */
typedef void (*KavroRecordPlayMessageCallback)(uint32_t code, uintptr_t user);
/* One JSON status text of the stream client (devices logged in over the HTTP
 * API only), valid only during the call. */
typedef void (*KavroRecordPlayStatusCallback)(const char* json, uintptr_t user);

/*
 * Start record of KavroStartRecordPlayV2. 368 bytes; KavroStartRecordPlay
 * takes the first 64 (up to and including start_marker1), KavroStartRecordPlayEx
 * the first 80 (up to and including status_callback); the rest is zeroed.
 * Play modes: 0 normal, 1 key frames only, 2 to 9 every 1st to 8th key frame
 * skipped, 20 key frames backwards, 21 to 26 backwards skipping 1 to 6.
 * Callbacks run on a library thread; they must not stop this playback.
 */
typedef struct KavroRecordPlayParam {
  uint32_t channel;                               /*   0: 0-based */
  uint32_t record_type;                           /*   4: passed to the device unchanged */
  KavroDateTime begin;                            /*   8 */
  KavroDateTime end;                              /*  16 */
  KavroRecordPlayFrameCallback frame_callback;    /*  24 */
  KavroRecordPlayMessageCallback message_callback; /* 32 */
  uintptr_t user;                                 /*  40 */
  void* window;                                   /*  48: events as window messages while not stopping */
  uint32_t window_message;                        /*  56 */
  uint8_t stream_type;                            /*  60: 0 main, 1 sub, 2 mobile */
  uint8_t play_mode;                              /*  61 */
  uint8_t start_marker0;                          /*  62: a head-only frame numbered 0 before the first frame */
  uint8_t start_marker1;                          /*  63: the same numbered 1 (when start_marker0 is 0) */
  uint32_t carried;                               /*  64: passed to the device unchanged */
  uint32_t reserved_68;                           /*  68 */
  KavroRecordPlayStatusCallback status_callback;  /*  72 */
  KavroDateTime original_begin;                   /*  80 */
  KavroDateTime original_end;                     /*  88 */
  uint32_t record_type_ex[4];                     /*  96 */
  uint8_t dst_flag;                               /* 112 */
  uint8_t reserved_113[7];                        /* 113 */
  const char* record_type_arr;                    /* 120: JSON text or NULL */
  uint8_t reserved_128[240];                      /* 128: not read */
} KavroRecordPlayParam;

/* The playback handle, or 0 for a missing connection or record. Returns at
 * once; the playback waits for the login by itself (event 302). */
KAVRO_API void* KavroStartRecordPlay(void* connection, const void* param64);
KAVRO_API void* KavroStartRecordPlayEx(void* connection, const void* param80);
KAVRO_API void* KavroStartRecordPlayV2(void* connection, const KavroRecordPlayParam* param);
/* Asks for more data after the frame callback said busy; never blocks. */
KAVRO_API void KavroReqRecordData(void* handle);
/* Ends the playback and waits for it; sets *handle to 0. Never from one of the
 * playback's callbacks (such a call is refused and leaves the handle). */
KAVRO_API void KavroStopRecordPlay(void** handle);

/* ------------------------------------------------------------------------ */
/* Two-way talk                                                              */
/* ------------------------------------------------------------------------ */

/* One audio frame of the device: the 40-byte frame head and its payload. */
typedef void (*KavroDualtalkAudioCallback)(const void* frame, uint32_t length, uintptr_t user);
/* 350 the talk ended (or failed to open); 0xE1010001 the device is busy. */
typedef void (*KavroDualtalkMessageCallback)(uint32_t code, uintptr_t user);
/* JSON status texts of devices logged in over the HTTP API. */
typedef void (*KavroDualtalkStatusCallback)(const char* json, uintptr_t user);

/* Start record of KavroStartDualtalk. 56 bytes. Channel talk with two-way
 * clear is half duplex: no audio comes back, heartbeats go both ways. */
typedef struct KavroDualtalkParam {
  KavroDualtalkAudioCallback audio_callback;      /*   0 */
  uintptr_t user;                                 /*   8 */
  void* window;                                   /*  16: or NULL */
  uint32_t window_message;                        /*  24 */
  uint8_t channel_talk;                           /*  28: talk through a channel, not the device */
  uint8_t two_way;                                /*  29: with channel_talk: 1 two-way, 0 half duplex */
  uint8_t analog_channel;                         /*  30: talk through an analog channel */
  uint8_t reserved_31;                            /*  31 */
  uint32_t channel;                               /*  32: 0-based */
  uint32_t reserved_36;                           /*  36 */
  KavroDualtalkMessageCallback message_callback;  /*  40 */
  KavroDualtalkStatusCallback status_callback;    /*  48 */
} KavroDualtalkParam;

/* The head of one audio frame for KavroSendDualtalkData; `length` payload
 * bytes follow it directly. 40 bytes. */
typedef struct KavroDualtalkData {
  char magic[4];                                  /*   0: "QXFm" */
  uint8_t frame_type;                             /*   4: 'A' */
  uint8_t codec;                                  /*   5 */
  uint8_t extra;                                  /*   6 */
  uint8_t flags;                                  /*   7 */
  uint32_t frame_no;                              /*   8 */
  uint32_t length;                                /*  12: payload bytes after the head */
  uint64_t time_us;                               /*  16 */
  uint64_t value;                                 /*  24 */
  uint32_t sample_rate;                           /*  32 */
  uint8_t channels;                               /*  36 */
  uint8_t bits;                                   /*  37 */
  uint16_t block_size;                            /*  38 */
} KavroDualtalkData;

/* The talk handle, or NULL for a missing argument. Returns at once; the talk
 * waits for the login by itself and opens once. */
KAVRO_API void* KavroStartDualtalk(void* connection, const KavroDualtalkParam* param);
/* Queues one frame for the device; frames before the device accepted the
 * talk are dropped. */
KAVRO_API void KavroSendDualtalkData(void* handle, const KavroDualtalkData* data);
/* Ends the talk and waits for it; sets *handle to NULL. Nothing is reported
 * after it returns. Never from one of the talk's callbacks. */
KAVRO_API void KavroStopDualtalk(void** handle);

/* ------------------------------------------------------------------------ */
/* Picture capture                                                           */
/* ------------------------------------------------------------------------ */

/* Record of KavroCapture. 288 bytes. */
typedef struct KavroCaptureParam {
  uint32_t channel;                               /*   0: 0-based */
  uint8_t reserved_4[12];                         /*   4 */
  char path[260];                                 /*  16: output file, UTF-8, NUL-terminated */
  uint32_t carried[2];                            /* 276: sent to the device unchanged */
  uint32_t reserved_284;                          /* 284 */
} KavroCaptureParam;

/* Writes one picture of the channel to the record's path, on the caller's
 * thread: 1 when the whole picture is in the file, else 0. */
KAVRO_API uint32_t KavroCapture(void* connection, const KavroCaptureParam* param);

/* ------------------------------------------------------------------------ */
/* Remote upgrade                                                            */
/* ------------------------------------------------------------------------ */

/* Events of an upgrade: 390 to 399, 764 (param 0), 394 percent in param, and
 * 402, one IP-camera progress entry per call. For 402 the param is the
 * entry's whole address: the library keeps the entries in memory it maps
 * below 4 GiB, so (const uint8_t*)(uintptr_t)param reads the entry (u32 entry
 * size, i32 channel, u8 finished flag, further bytes), valid during the call
 * only. Runs on the upgrade's worker; never after KavroStopRemoteUpgrade. */
typedef void (*KavroRemoteUpgradeCallback)(uint32_t code, uint32_t param, uintptr_t user);

/* Start record of KavroStartRemoteUpgradeEx. 72 bytes; KavroStartRemoteUpgrade
 * takes the first 32 (up to and including camera_mask), the rest is zeroed. */
typedef struct KavroRemoteUpgradeParam {
  const char* path;                               /*   0: upgrade file, UTF-8 */
  KavroRemoteUpgradeCallback callback;            /*   8 */
  uintptr_t user;                                 /*  16 */
  uint32_t upgrade_type;                          /*  24: 3 or 6 device package, 4 or 5 IP cameras, 7 by name */
  uint32_t camera_mask;                           /*  28: channels 0 to 31 (types 4 and 5) */
  uint32_t pause_ms;                              /*  32: pause after every data piece, 0 none */
  uint32_t reserved_36;                           /*  36 */
  uint32_t camera_block[8];                       /*  40: word k: channels 32 k to 32 k + 31 */
} KavroRemoteUpgradeParam;

/* The upgrade handle, or 0 for a missing connection, record or path. Returns
 * at once; the upgrade runs on a worker of its own. */
KAVRO_API void* KavroStartRemoteUpgrade(void* connection, const void* param32);
KAVRO_API void* KavroStartRemoteUpgradeEx(void* connection, const KavroRemoteUpgradeParam* param);
/* Ends the upgrade (no event after this), waits for its worker and frees the
 * handle; sets *handle to 0. Needed for every handle, also after the upgrade
 * has ended. Never from the upgrade's callback. */
KAVRO_API void KavroStopRemoteUpgrade(void** handle);

/* ------------------------------------------------------------------------ */
/* Device file jobs: log query, parameter export and import                  */
/* ------------------------------------------------------------------------ */

/* The device's answer, (NULL, 0) for an empty one; valid during the call only,
 * which comes before the export returns, on the caller's thread. */
typedef void (*KavroFileDataCallback)(const uint8_t* data, uint32_t length, uintptr_t user);

/* Record of KavroQueryLog. 24 bytes. */
typedef struct KavroQueryLogParam {
  const uint8_t* query;                           /*   0: 24-byte log query, sent unchanged */
  uintptr_t user;                                 /*   8 */
  KavroFileDataCallback callback;                 /*  16 */
} KavroQueryLogParam;

/* Record of KavroExportBackupNew. 16 bytes. */
typedef struct KavroExportBackupParam {
  uintptr_t user;                                 /*   0 */
  KavroFileDataCallback callback;                 /*   8 */
} KavroExportBackupParam;

/* Head of the block of KavroRemoteParamImportNew: 40 bytes, followed in the
 * caller's memory by data_length data bytes; head and data are sent. */
typedef struct KavroParamImportBlock {
  uint32_t total_size;                            /*   0: set by the library to data_length + 40 */
  uint32_t data_length;                           /*   4 */
  uint8_t head[32];                               /*   8: sent unchanged */
} KavroParamImportBlock;

/* Each runs on the caller's thread over a connection of its own and returns 0
 * for a missing argument, a connection that is not logged in and any failure.
 * KavroQueryLog: 1 when the answer was handed to the callback.
 * KavroExportBackupNew: 1 the same; 2 when the device refused (status 50).
 * KavroRemoteParamImportNew: 1 when the device took the block; 2 when it
 * refused (status 50). */
KAVRO_API uint32_t KavroQueryLog(void* connection, const KavroQueryLogParam* param);
KAVRO_API uint32_t KavroExportBackupNew(void* connection, const KavroExportBackupParam* param);
KAVRO_API uint32_t KavroRemoteParamImportNew(void* connection, const KavroParamImportBlock* block);

/* ------------------------------------------------------------------------ */
/* Thumbnails, timing and pictures: jobs over a connection of their own,     */
/* each with one stop function that waits for the job's worker               */
/* ------------------------------------------------------------------------ */

/* One recording whose thumbnail is wanted. 76 bytes; the library sends every
 * item as 76 bytes whatever size the first item declares. */
typedef struct KavroThumbnailItem {
  uint32_t size;                                  /*   0: the caller's item size, read from the first item */
  uint8_t data[72];                               /*   4: sent to the device unchanged */
} KavroThumbnailItem;

/* One playback thumbnail, valid during the call only. Status: 1 unknown
 * picture format, 2 the file could not be written whole (no file is left),
 * 3 the device has no picture for the item, 4 picture format 0, 5 written as
 * ".jpg", 6 written as ".png". 48 bytes. */
typedef struct KavroThumbnailResult {
  const uint8_t* info;                            /*   0: the device's info, at most 140 bytes, zero-filled */
  const uint8_t* frame;                           /*   8: 40-byte frame head and the picture */
  uint32_t status;                                /*  16 */
  uint32_t reserved_20;                           /*  20 */
  const char* path;                               /*  24: the file written (status 5 and 6), else NULL */
  uint8_t reserved[16];                           /*  32: zero */
} KavroThumbnailResult;

/* Once per answered item, then once with NULL when the job is done. */
typedef void (*KavroThumbnailCallback)(const KavroThumbnailResult* result, uintptr_t user);

/* Start record of KavroStartGetPlaybackThumbnails. 48 bytes. */
typedef struct KavroPlaybackThumbnailParam {
  const KavroThumbnailItem* items;                /*   0: count items, each as long as the first one's size */
  int32_t count;                                  /*   8 */
  uint32_t reserved_12;                           /*  12 */
  KavroThumbnailCallback callback;                /*  16 */
  uintptr_t user;                                 /*  24 */
  const char* folder;                             /*  32: UTF-8, at most 255 bytes; made when missing */
  uint32_t stored;                                /*  40: kept, no effect */
  uint32_t reserved_44;                           /*  44 */
} KavroPlaybackThumbnailParam;

/* One channel whose thumbnail is wanted. 56 bytes. */
typedef struct KavroChannelThumbnailItem {
  uint32_t size;                                  /*   0: the caller's item size, read from the first item */
  uint8_t data[52];                               /*   4: sent to the device unchanged */
} KavroChannelThumbnailItem;

/* One channel thumbnail, valid during the call only. Status: 2 the file could
 * not be written whole (no file is left), 3 the device has no picture, 5
 * written as ".jpg", 6 written as ".png". 40 bytes. */
typedef struct KavroChannelThumbnailResult {
  const uint8_t* info;                            /*   0: the device's info, at least 40 bytes, zero-filled */
  uint32_t status;                                /*   8 */
  uint32_t reserved_12;                           /*  12 */
  const char* path;                               /*  16: the file written (status 5 and 6), else NULL */
  uint8_t reserved[16];                           /*  24: zero */
} KavroChannelThumbnailResult;

/* Once per answered channel, then once with NULL when the job is done. */
typedef void (*KavroChannelThumbnailCallback)(const KavroChannelThumbnailResult* result, uintptr_t user);

/* Start record of KavroStartGetChannelThumbnails. 48 bytes. */
typedef struct KavroChannelThumbnailParam {
  const KavroChannelThumbnailItem* items;         /*   0: count items, each as long as the first one's size */
  int32_t count;                                  /*   8 */
  uint32_t reserved_12;                           /*  12 */
  KavroChannelThumbnailCallback callback;         /*  16 */
  uintptr_t user;                                 /*  24 */
  const char* folder;                             /*  32: UTF-8, at most 255 bytes; made when missing */
  uint32_t stored;                                /*  40: kept, no effect */
  uint32_t reserved_44;                           /*  44 */
} KavroChannelThumbnailParam;

/* The device's answer payload, valid during the call only; NULL once when
 * the request failed. Called at most once per job. */
typedef void (*KavroTimingCallback)(const uint8_t* answer, uintptr_t user);

/* Start record of KavroStartTiming. 24 bytes. */
typedef struct KavroTimingParam {
  KavroTimingCallback callback;                   /*   0 */
  uintptr_t user;                                 /*   8 */
  const uint8_t* request;                         /*  16: block whose first i32 is its length (4 to 16 MiB), or NULL */
} KavroTimingParam;

/* One picture of a get-picture job, valid during the call only. 40 bytes. */
typedef struct KavroPictureResult {
  const uint8_t* picture;                         /*   0: the picture as the device sent it */
  uint32_t length;                                /*   8: bytes */
  uint32_t format;                                /*  12: 5 when the device's codec id is 5, else 1 */
  uint64_t time_us;                               /*  16: frame time, microseconds since 1970 */
  uint8_t reserved[16];                           /*  24: zero */
} KavroPictureResult;

typedef void (*KavroPictureCallback)(const KavroPictureResult* result, uintptr_t user);
/* 301 no data, 309 end of the pictures, 306 to 311 and 323 refusals (while
 * attempts remain), and 300 once as the job's last event. */
typedef void (*KavroPictureStatusCallback)(uint32_t code, uintptr_t user);

/* Start record of KavroStartGetPicture. 32 bytes. */
typedef struct KavroGetPictureParam {
  const uint8_t* request;                         /*   0: block whose first u32 is its size; at most 64 bytes sent */
  KavroPictureCallback picture_callback;          /*   8 */
  KavroPictureStatusCallback status_callback;     /*  16 */
  uintptr_t user;                                 /*  24 */
} KavroGetPictureParam;

/* Each returns the job's handle, or 0 for a missing argument or a record it
 * cannot work with (thumbnails: no items, a folder that is missing, longer
 * than 255 bytes or cannot be made). Returns at once; the job waits for the
 * login by itself. Callbacks run on the job's worker. Picture files are
 * named "<folder>/<number>.jpg" or ".png" and never overwrite a file: a taken
 * number gives way to the next free one. */
KAVRO_API void* KavroStartGetPlaybackThumbnails(void* connection, const KavroPlaybackThumbnailParam* param);
KAVRO_API void* KavroStartGetChannelThumbnails(void* connection, const KavroChannelThumbnailParam* param);
KAVRO_API void* KavroStartTiming(void* connection, const KavroTimingParam* param);
/* One picture of the record's channel into the record's path (created or
 * truncated), in the background; no callback: the file holds the whole
 * picture, or no file is made. */
KAVRO_API void* KavroAsyncCapture(void* connection, const KavroCaptureParam* param);
KAVRO_API void* KavroStartGetPicture(void* connection, const KavroGetPictureParam* param);
/* Each ends its job, waits until its worker has ended, frees it and sets
 * *handle to 0; needed for every handle, also after the job has ended.
 * Never from one of the job's own callbacks (such a call is refused and
 * leaves the handle). */
KAVRO_API void KavroStopGetPlaybackThumbnails(void** handle);
KAVRO_API void KavroStopGetChannelThumbnails(void** handle);
KAVRO_API void KavroStopTiming(void** handle);
KAVRO_API void KavroStopCapture(void** handle);
KAVRO_API void KavroStopGetPicture(void** handle);

/* ------------------------------------------------------------------------ */
/* Alarms: the AI alarm poller and the alarm-parameter channel               */
/* ------------------------------------------------------------------------ */

/* Alarm kinds, the first byte of the 4-byte info of an alarm over the HTTP API. */
#define KAVRO_ALARM_KIND_FACE 1u        /* "FaceInfo" */
#define KAVRO_ALARM_KIND_SNAPED_OBJ 2u  /* "SnapedObjInfo" */
#define KAVRO_ALARM_KIND_PLATE 7u       /* "PlateInfo" */
#define KAVRO_ALARM_KIND_OTHER 255u     /* none of these */

/* States of an alarm request and of the alarm-parameter channel. */
#define KAVRO_ALARM_STATE_CONNECTED 1u  /* request connected and waiting for alarms; channel open */
#define KAVRO_ALARM_STATE_ENDED 2u      /* request ended; channel lost (it reopens by itself) */

/* One alarm, valid during the call only. Over the HTTP API: the JSON text of
 * the answer's "data" member (length bytes, tab-indented), info points to 4
 * bytes whose first byte is the alarm kind and the others 0. Over the private
 * protocol: one 'I' frame of the alarm stream (40-byte frame head and its
 * payload), info points to the last 8 bytes of its head. */
typedef void (*KavroAlarmDataCallback)(const char* data, uint32_t length, const void* info, uintptr_t user);
typedef void (*KavroAlarmStateCallback)(uint32_t state, uintptr_t user);
/* One JSON message of the device, length bytes; a NUL follows the text (not
 * counted). Valid during the call only. */
typedef void (*KavroAlarmParamJsonCallback)(const char* text, uint32_t length, uintptr_t user);

/* Start record of KavroStartAlarmRequestInfo. 24 bytes. */
typedef struct KavroAlarmRequestParam {
  KavroAlarmDataCallback data_callback;           /*   0 */
  KavroAlarmStateCallback state_callback;         /*   8: may be NULL */
  uintptr_t user;                                 /*  16 */
} KavroAlarmRequestParam;

/* Start record of KavroStartAlarmParamInfo. 24 bytes. */
typedef struct KavroAlarmParamInfoParam {
  KavroAlarmParamJsonCallback json_callback;      /*   0: required */
  KavroAlarmStateCallback state_callback;         /*   8: may be NULL */
  uintptr_t user;                                 /*  16 */
} KavroAlarmParamInfoParam;

/* One JSON message for the device. 16 bytes. */
typedef struct KavroAlarmParamJson {
  const char* text;                               /*   0 */
  uint32_t length;                                /*   8: bytes, no NUL needed */
  uint32_t reserved_12;                           /*  12 */
} KavroAlarmParamJson;

/* The poller: ticks once a second and, while the connection is logged in
 * and no request runs, starts one (the alarm stream on a private-protocol
 * login, else the long poll of the HTTP API). Callbacks run on a library
 * thread. Returns the handle, or 0 for a missing argument. */
KAVRO_API void* KavroStartAlarmRequestInfo(void* connection, const KavroAlarmRequestParam* param);
/* Ends the poller; once it returns no callback comes. It may be called from
 * the poller's own callbacks (it then does not wait for them to return). */
KAVRO_API void KavroStopAlarmRequestInfo(void** handle);
/* The alarm-parameter channel over the private protocol (command 282); the
 * JSON and state callbacks run on the channel's receive thread. 0 for a
 * missing argument or a missing JSON callback. */
KAVRO_API void* KavroStartAlarmParamInfo(void* connection, const KavroAlarmParamInfoParam* param);
/* Queues one message for the device; a message given while the channel is
 * not open is dropped. */
KAVRO_API void KavroSendAlarmParamJson(void* handle, const KavroAlarmParamJson* json);
/* Ends the channel and waits for its threads. Never from the channel's own
 * callbacks (such a call is refused and leaves the handle). */
KAVRO_API void KavroStopAlarmParamInfo(void** handle);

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
