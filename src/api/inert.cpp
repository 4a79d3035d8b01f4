// Names kept for hosts written against the whole interface. They share three
// bodies, one function each, exported under many names.
#include "kavro.h"

extern "C" {

// Supplies bodies that take any arguments, read none of them and do no work, so that calls to many
// exported names link and return at once. Each KAVRO_INERT line adds one exported symbol as an
// alias of a body, which means that no code is generated per name. The body picked for a name
// fixes its answer: no value, 0 or -1.
void kavro_inert_nothing(...) {}
// The return type is as wide as a pointer, so the 0 can be read as a null handle as well as a
// number.
intptr_t kavro_inert_zero(...) { return 0; }
int32_t kavro_inert_minus_one(...) { return -1; }

// The alias attribute names its target by symbol text, which is why the bodies need C linkage and
// must be defined in this same translation unit. The argument ret should be the return type of the
// chosen body, since the alias runs that body's code.
#define KAVRO_INERT(ret, name, body) KAVRO_API ret name(...) __attribute__((alias(#body)));

// Expands to an export KavroAlarmSubscribe that shares the address of kavro_inert_nothing.
KAVRO_INERT(void, KavroAlarmSubscribe, kavro_inert_nothing)
KAVRO_INERT(void, KavroHttpReqDev, kavro_inert_nothing)
KAVRO_INERT(void, KavroHttpReqDevStop, kavro_inert_nothing)
KAVRO_INERT(void, KavroInitDV2PPath, kavro_inert_nothing)
KAVRO_INERT(void, KavroP2PEnterBackgroundDestroy, kavro_inert_nothing)
KAVRO_INERT(void, KavroReplayIFrameData, kavro_inert_nothing)
KAVRO_INERT(void, KavroReplayRecordData, kavro_inert_nothing)
KAVRO_INERT(void, KavroReposIFrameData, kavro_inert_nothing)
KAVRO_INERT(void, KavroReposRecordData, kavro_inert_nothing)
KAVRO_INERT(void, KavroReqRecordPlayCtrol, kavro_inert_nothing)
KAVRO_INERT(void, KavroReverseRecordData, kavro_inert_nothing)
KAVRO_INERT(void, KavroSetEncription, kavro_inert_nothing)
KAVRO_INERT(void, KavroStopCaptureIFrame, kavro_inert_nothing)
KAVRO_INERT(void, KavroStopDownloadPicture, kavro_inert_nothing)
KAVRO_INERT(void, KavroStopDownloadRecord, kavro_inert_nothing)
KAVRO_INERT(void, KavroStopP2PTunnel, kavro_inert_nothing)

KAVRO_INERT(intptr_t, KavroExportBackup, kavro_inert_zero)
KAVRO_INERT(intptr_t, KavroForceIFrame, kavro_inert_zero)
KAVRO_INERT(intptr_t, KavroGetPreviewBitRate, kavro_inert_zero)
KAVRO_INERT(intptr_t, KavroHttpReqDevStart, kavro_inert_zero)
KAVRO_INERT(intptr_t, KavroNetworkStatusChanged, kavro_inert_zero)
KAVRO_INERT(intptr_t, KavroRemoteParamImport, kavro_inert_zero)
KAVRO_INERT(intptr_t, KavroSetDevInfo, kavro_inert_zero)
KAVRO_INERT(intptr_t, KavroSetOperatorPlmn, kavro_inert_zero)
KAVRO_INERT(intptr_t, KavroStartCaptureIFrame, kavro_inert_zero)
KAVRO_INERT(intptr_t, KavroStartDownloadPictureEx, kavro_inert_zero)
KAVRO_INERT(intptr_t, KavroStartDownloadRecord, kavro_inert_zero)
KAVRO_INERT(intptr_t, KavroStartDownloadRecordEx, kavro_inert_zero)
KAVRO_INERT(intptr_t, KavroStartNewDownloadRecordEx, kavro_inert_zero)
KAVRO_INERT(intptr_t, KavroStartP2PTunnel, kavro_inert_zero)

KAVRO_INERT(int32_t, KavroPausePreview, kavro_inert_minus_one)
KAVRO_INERT(int32_t, KavroPauseRecordPlay, kavro_inert_minus_one)
KAVRO_INERT(int32_t, KavroRegisterP2PProcessCallback, kavro_inert_minus_one)
KAVRO_INERT(int32_t, KavroResumePreview, kavro_inert_minus_one)
KAVRO_INERT(int32_t, KavroResumeRecordPlay, kavro_inert_minus_one)

#undef KAVRO_INERT
}
