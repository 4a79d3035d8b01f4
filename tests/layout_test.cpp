// The host passes these records as flat memory; a layout slip must fail the build.
#include <gtest/gtest.h>

#include <cstddef>

#include "kavro.h"

// The condition is checked by the compiler, and the message is built from the two names, such as
// "KavroLogParam.log_path", so a failed build says which field moved.
#define KAVRO_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

KAVRO_AT(KavroLogParam, log_path, 0);
// The flags are single bytes right behind the 256-byte path. The offsets skipped below, 258, 260
// and 267, belong to reserved bytes, so adding or dropping one of those would shift the flags
// after it.
KAVRO_AT(KavroLogParam, gEnableNetErr, 256);
KAVRO_AT(KavroLogParam, gEnableBroadcastStatus, 257);
KAVRO_AT(KavroLogParam, gEnableLoginStatus, 259);
KAVRO_AT(KavroLogParam, gEnablePreviewStatus, 261);
KAVRO_AT(KavroLogParam, gEnableFrameData, 262);
KAVRO_AT(KavroLogParam, gEnableRecordPlayStatus, 263);
KAVRO_AT(KavroLogParam, gEnableDualtalkStatus, 264);
KAVRO_AT(KavroLogParam, gEnableDownloadRecordStatus, 265);
KAVRO_AT(KavroLogParam, gEnableRemoteUpgradeStatus, 266);
KAVRO_AT(KavroLogParam, gEnableP2PStatus, 268);
KAVRO_AT(KavroLogParam, gEnableHttpStatus, 269);
KAVRO_AT(KavroLogParam, gEnableHttpStreamHeartBeatStatus, 270);
// The pointer needs an offset that is a multiple of 8, and 336 = 42 * 8; with its own 8 bytes the
// record ends at 344.
KAVRO_AT(KavroLogParam, log_dir, 336);
static_assert(sizeof(KavroLogParam) == 344);

KAVRO_AT(KavroLoginParam, address, 0);
KAVRO_AT(KavroLoginParam, port, 8);
// The port ends at byte 12 and the pointer behind it starts at 16. The 4 bytes between are
// alignment, and a host that fills a record by hand has to leave them out as well.
KAVRO_AT(KavroLoginParam, user_name, 16);
KAVRO_AT(KavroLoginParam, password, 24);
KAVRO_AT(KavroLoginParam, window, 32);
KAVRO_AT(KavroLoginParam, window_message, 40);
KAVRO_AT(KavroLoginParam, user, 48);
KAVRO_AT(KavroLoginParam, auto_reconnect, 56);
KAVRO_AT(KavroLoginParam, data_callback, 64);
KAVRO_AT(KavroLoginParam, word_72, 72);
KAVRO_AT(KavroLoginParam, status_callback, 80);
KAVRO_AT(KavroLoginParam, login_type, 88);
KAVRO_AT(KavroLoginParam, second_address, 96);
// Bytes 104 to 107 are four separate one-byte fields. The 107-byte form ends between the last two
// of them, so their order decides what a short record can carry.
KAVRO_AT(KavroLoginParam, login_flag_byte, 104);
KAVRO_AT(KavroLoginParam, auto_protocol, 105);
KAVRO_AT(KavroLoginParam, oem_type, 106);
KAVRO_AT(KavroLoginParam, protocol, 107);
KAVRO_AT(KavroLoginParam, devinfo_callback, 112);
KAVRO_AT(KavroLoginParam, status_callback_ex, 120);
KAVRO_AT(KavroLoginParam, remote_terminal_info, 128);
KAVRO_AT(KavroLoginParam, http_api_version_check, 136);
KAVRO_AT(KavroLoginParam, has_real_protocol, 137);
KAVRO_AT(KavroLoginParam, stop_at_cgi, 138);
KAVRO_AT(KavroLoginParam, new_cgi_check, 139);
KAVRO_AT(KavroLoginParam, register_uid, 144);
KAVRO_AT(KavroLoginParam, extra_json, 152);
// From here the remaining 224 bytes up to 384 are reserved.
KAVRO_AT(KavroLoginParam, reserved_160, 160);
static_assert(sizeof(KavroLoginParam) == 384);
// The basic and extended connect records are the prefixes that end with these fields.
static_assert(offsetof(KavroLoginParam, status_callback) + sizeof(KavroStatusCallback) == 88);
// 107 is no multiple of 8, so this form can't be the sizeof of a struct that holds aligned
// pointers; its length has to be given as a number.
static_assert(offsetof(KavroLoginParam, oem_type) + 1 == 107);

KAVRO_AT(KavroHttpDevInfo, device_id, 0);
KAVRO_AT(KavroHttpDevInfo, connect_address, 64);
KAVRO_AT(KavroHttpDevInfo, connect_port, 96);
KAVRO_AT(KavroHttpDevInfo, is_https, 100);
KAVRO_AT(KavroHttpDevInfo, password_enc, 101);
KAVRO_AT(KavroHttpDevInfo, support_recover_password, 102);
KAVRO_AT(KavroHttpDevInfo, use_recover_password, 103);
// The text fields follow one another without gaps: 104 + 128 = 232 for the cookie, 232 + 256 = 488
// for the user name, 488 + 32 = 520 for the port.
KAVRO_AT(KavroHttpDevInfo, csrf_token, 104);
KAVRO_AT(KavroHttpDevInfo, cookie, 232);
KAVRO_AT(KavroHttpDevInfo, default_username, 488);
KAVRO_AT(KavroHttpDevInfo, port, 520);
KAVRO_AT(KavroHttpDevInfo, protocol, 524);
KAVRO_AT(KavroHttpDevInfo, channel_num, 540);
KAVRO_AT(KavroHttpDevInfo, analog_channel_num, 544);
KAVRO_AT(KavroHttpDevInfo, activation_pwd, 548);
KAVRO_AT(KavroHttpDevInfo, syn_activation_pwd_enable, 549);
KAVRO_AT(KavroHttpDevInfo, bHas_default_connect_pwd, 550);
static_assert(sizeof(KavroHttpDevInfo) == 552);
// Offsets alone would miss some changes: a protocol of 13 bytes would end at 537, and alignment
// would still put channel_num at 540. The sizes close that gap.
static_assert(sizeof(KavroHttpDevInfo::device_id) == 64 && sizeof(KavroHttpDevInfo::connect_address) == 32 &&
              sizeof(KavroHttpDevInfo::csrf_token) == 128 && sizeof(KavroHttpDevInfo::cookie) == 256 &&
              sizeof(KavroHttpDevInfo::default_username) == 32 && sizeof(KavroHttpDevInfo::protocol) == 16);

// Nothing is left to check at run time; the test gives these checks an entry in the test report.
TEST(Layout, RecordsMatchTheirWireSizes) { SUCCEED() << "checked at compile time"; }
