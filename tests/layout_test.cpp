// The host passes these records as flat memory; a layout slip must fail the build.
#include <gtest/gtest.h>

#include <cstddef>

#include "kavro.h"

#define KAVRO_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

KAVRO_AT(KavroLogParam, log_path, 0);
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
KAVRO_AT(KavroLogParam, log_dir, 336);
static_assert(sizeof(KavroLogParam) == 344);

TEST(Layout, RecordsMatchTheirWireSizes) { SUCCEED() << "checked at compile time"; }
