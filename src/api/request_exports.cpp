// Device-request exports: each hands its record, a main command and a request
// kind to the connection handle and returns what the control connection made
// of it.
#include <cstdint>

#include "kavro.h"
#include "protocol/protocol.h"
#include "runtime/runtime.h"
#include "session/session.h"

using namespace kavro;

namespace {

// Request kinds of the control connection.
enum : std::uint32_t {
  // The record travels as an untyped pointer, so the main command and the kind are all that tell
  // its layout. Main command 111 alone goes out with seven kinds, from kPicture to kAsyncDay, so a
  // new export over the same command needs a kind of its own.
  kPtz = 1, kSimple = 2, kControl = 3, kRemoteTest = 4, kPicture = 5, kParam = 6, kParamEx = 7,
  kTemporaryParam = 8, kRecord = 9, kRecordEx = 10, kNewRecordEx = 11, kAsyncRecord = 12, kAsyncRecordEx = 13,
  kSetParam = 14, kSetParamEx = 15, kQueryJson = 16, kSetJson = 17, kAsyncQueryJson = 18, kAsyncSetJson = 19,
  kMonth = 20, kDay = 21, kAsyncMonth = 22, kAsyncDay = 23,
};

constexpr std::uint32_t kMainPtz = 101;
constexpr std::uint32_t kMainRecordQuery = 111;
constexpr std::uint32_t kMainNewRecordQuery = 112;
constexpr std::uint32_t kMainParam = 211;
constexpr std::uint32_t kMainSetParam = 216;
// The remote test of this command travels as a parameter query of it.
constexpr std::uint16_t kRemoteTestList = 723;

// The cast checks nothing: the handle must be the void pointer made from a device_connection, and
// the callers test it for null first.
device_connection* as_conn(void* handle) { return static_cast<device_connection*>(handle); }

// A request waits for the handle's io thread, so a callback running on an io
// thread must not make one: it could wait for its own thread.
bool refused_here(const char* name) {
  // Off the io threads this returns without logging, so a log line is written for a refusal only
  // and carries the name of the export.
  if (!io_pool::on_io_thread()) return false;
  log_print(log_err, mod_important, "%s: refused on a library io thread (called from a callback)\n", name);
  return true;
}

// The common way for exports that need a record. Null arguments are tested before the thread, so
// they are not logged, and the 0 returned for a null handle, a null record or a refused thread
// does not tell the three apart.
std::uint32_t request(const char* name, void* handle, const void* record, std::uint32_t main, std::uint32_t kind,
                      std::uint32_t extra = 0) {
  if (handle == nullptr || record == nullptr || refused_here(name)) return 0;
  return as_conn(handle)->sync_request(record, main, kind, extra);
}

// Command 723 becomes 211, while another one, such as 724, passes through as it is. The function
// reads the record, so callers must have tested it for null.
std::uint16_t remote_test_main(const KavroRemoteTestParam* p) {
  return p->main_cmd == kRemoteTestList ? static_cast<std::uint16_t>(kMainParam) : p->main_cmd;
}

// A sequence number of 0 is what a refused start returns, so there is no query to stop. The stop
// block may be null, as it is for the stops that know only a number.
void stop_query(const char* name, void* handle, const void* stop_block, std::uint32_t seq) {
  if (handle == nullptr || seq == 0 || refused_here(name)) return;
  auto* conn = as_conn(handle);
  if (!conn->logged_in()) return;
  conn->stop_async_query(seq, stop_block);
}

// Runs before request() has tested the record, hence the null test of its own.
void log_param_query(const KavroParamQuery* p) {
  if (gEnableLoginStatus && p != nullptr)
    log_write("type=%u size=%u listsize=%u\n", p->param_type, p->param_size, p->element_size);
}

}  // namespace

extern "C" {

KAVRO_API int32_t KavroPTZControl(void* handle, int32_t ptz_cmd, KavroPTZParam* param) {
  // A PTZ command may come without a record: it is sent without a payload.
  if (handle == nullptr || refused_here("KavroPTZControl")) return 0;
  // The command rides in the extra argument. The call goes around request() because that would
  // refuse a null record, which is allowed here.
  return static_cast<int32_t>(
      as_conn(handle)->sync_request(param, kMainPtz, kPtz, static_cast<std::uint32_t>(ptz_cmd)));
}

// The result is dropped, so the caller cannot see a refusal. The null test has to stand here
// because main_cmd is read from the record before request() gets to look at it.
KAVRO_API void KavroSimpleCmd(void* handle, const KavroSimpleCmdParam* param) {
  if (param != nullptr) request("KavroSimpleCmd", handle, param, param->main_cmd, kSimple);
}

KAVRO_API uint32_t KavroReqControl(void* handle, const KavroReqControlParam* param) {
  return param ? request("KavroReqControl", handle, param, param->main_cmd, kControl) : 0;
}

// Folds the result to 0 or 1: a request that yields 57 returns 1 here, while KavroRemoteTestEx
// sends the same request and returns the 57 itself.
KAVRO_API int32_t KavroRemoteTest(void* handle, const KavroRemoteTestParam* param) {
  if (param == nullptr) return 0;
  return request("KavroRemoteTest", handle, param, remote_test_main(param), kRemoteTest) != 0 ? 1 : 0;
}

KAVRO_API uint32_t KavroRemoteTestEx(void* handle, const KavroRemoteTestParam* param) {
  return param ? request("KavroRemoteTestEx", handle, param, remote_test_main(param), kRemoteTest) : 0;
}

// No field of the record is read here, so the null test inside request() is enough. The same holds
// for the other exports with a fixed main command.
KAVRO_API uint32_t KavroQueryOrDelPicture(void* handle, const KavroPictureQueryParam* param) {
  return request("KavroQueryOrDelPicture", handle, param, kMainRecordQuery, kPicture);
}

// The log line comes before the checks, so a query that is then refused for its handle or its
// thread still shows up in the log.
KAVRO_API uint8_t KavroQueryParam(void* handle, const KavroParamQuery* param) {
  log_param_query(param);
  return static_cast<uint8_t>(request("KavroQueryParam", handle, param, kMainParam, kParam));
}

// Uses the same kind and record as KavroQueryParam; the main command of the caller is the one
// difference in what is sent.
KAVRO_API uint8_t KavroQueryDefaultParam(void* handle, const KavroParamQuery* param, uint32_t main_cmd) {
  log_param_query(param);
  return static_cast<uint8_t>(request("KavroQueryDefaultParam", handle, param, main_cmd, kParam));
}

KAVRO_API uint8_t KavroQueryParamEx(void* handle, const KavroParamQueryEx* param) {
  return static_cast<uint8_t>(request("KavroQueryParamEx", handle, param, kMainParam, kParamEx));
}

KAVRO_API uint8_t KavroQueryDefaultParamEx(void* handle, const KavroParamQueryEx* param, uint32_t main_cmd) {
  return static_cast<uint8_t>(request("KavroQueryDefaultParamEx", handle, param, main_cmd, kParamEx));
}

// The null test comes first because both the log line and the main command read the record.
KAVRO_API uint8_t KavroQueryTemporaryParam(void* handle, const KavroTemporaryParam* param) {
  if (param == nullptr) return 0;
  if (gEnableLoginStatus)
    log_write("Maintype=%u Subtype=%u size=%u listsize=%u\n", param->main_cmd, static_cast<unsigned>(param->sub_cmd),
              param->reply_size, param->element_size);
  return static_cast<uint8_t>(request("KavroQueryTemporaryParam", handle, param, param->main_cmd, kTemporaryParam));
}

KAVRO_API uint8_t KavroSetParam(void* handle, const KavroSetParamRecord* param) {
  return static_cast<uint8_t>(request("KavroSetParam", handle, param, kMainSetParam, kSetParam));
}

// Takes the main command from the record, where KavroSetParam always sends 216.
KAVRO_API uint8_t KavroSetParamEx(void* handle, const KavroSetParamExRecord* param) {
  return param ? static_cast<uint8_t>(request("KavroSetParamEx", handle, param, param->main_cmd, kSetParamEx)) : 0;
}

KAVRO_API uint32_t KavroQueryRecord(void* handle, const KavroRecordQuery* param) {
  return request("KavroQueryRecord", handle, param, kMainRecordQuery, kRecord);
}

KAVRO_API uint32_t KavroQueryRecordEx(void* handle, const KavroRecordQueryEx* param) {
  return request("KavroQueryRecordEx", handle, param, kMainRecordQuery, kRecordEx);
}

KAVRO_API uint32_t KavroNewQueryRecordEx(void* handle, const KavroNewRecordQuery* param) {
  return request("KavroNewQueryRecordEx", handle, param, kMainNewRecordQuery, kNewRecordEx);
}

// Same record type and main command as KavroQueryRecord; the kind alone makes it the asynchronous
// query. KavroAsyncQueryRecordStop takes the sequence number that ends such a query.
KAVRO_API uint32_t KavroAsyncQueryRecord(void* handle, const KavroRecordQuery* param) {
  return request("KavroAsyncQueryRecord", handle, param, kMainRecordQuery, kAsyncRecord);
}

KAVRO_API uint32_t KavroAsyncQueryRecordEx(void* handle, const KavroRecordQueryEx* param) {
  return request("KavroAsyncQueryRecordEx", handle, param, kMainRecordQuery, kAsyncRecordEx);
}

KAVRO_API uint32_t KavroQueryParamJson(void* handle, const KavroParamJson* param) {
  return param ? request("KavroQueryParamJson", handle, param, param->main_cmd, kQueryJson) : 0;
}

KAVRO_API uint32_t KavroSetParamJson(void* handle, const KavroParamJson* param) {
  return param ? request("KavroSetParamJson", handle, param, param->main_cmd, kSetJson) : 0;
}

KAVRO_API uint32_t KavroAsyncStartQueryParamJson(void* handle, const KavroAsyncParamJson* param) {
  return param ? request("KavroAsyncStartQueryParamJson", handle, param, param->main_cmd, kAsyncQueryJson) : 0;
}

KAVRO_API uint32_t KavroAsyncStartSetParamJson(void* handle, const KavroAsyncParamJson* param) {
  return param ? request("KavroAsyncStartSetParamJson", handle, param, param->main_cmd, kAsyncSetJson) : 0;
}

KAVRO_API uint32_t KavroSyncQueryRecordFileByMonth(void* handle, const KavroRecordFileMonth* param) {
  return request("KavroSyncQueryRecordFileByMonth", handle, param, kMainRecordQuery, kMonth);
}

KAVRO_API uint32_t KavroSyncQueryRecordFileByDay(void* handle, const KavroRecordFileDay* param) {
  if (param == nullptr) return 0;
  // The synchronous search knows only the two record walks.
  const std::uint32_t main = param->search_type == 1 ? kMainRecordQuery
                             : param->search_type == 2 ? kMainNewRecordQuery
                                                       : 0;
  // Search type 1 gives command 111 and type 2 gives 112. Type 3 leaves 0, so nothing is sent and
  // the caller gets 0.
  return main != 0 ? request("KavroSyncQueryRecordFileByDay", handle, param, main, kDay) : 0;
}

KAVRO_API uint32_t KavroAsyncQueryRecordFileByMonth(void* handle, const KavroRecordFileMonth* param) {
  return request("KavroAsyncQueryRecordFileByMonth", handle, param, kMainRecordQuery, kAsyncMonth);
}

KAVRO_API uint32_t KavroAsyncQueryRecordFileByDay(void* handle, const KavroRecordFileDay* param) {
  if (param == nullptr) return 0;
  std::uint32_t main = 0;
  // Accepts more types than the synchronous search: 3 joins 1 on command 111, and 4 and 5 join 2
  // on command 112. Type 6 returns 0 before a request is made.
  switch (param->search_type) {
    case 1: case 3: main = kMainRecordQuery; break;
    case 2: case 4: case 5: main = kMainNewRecordQuery; break;
    default: return 0;
  }
  return request("KavroAsyncQueryRecordFileByDay", handle, param, main, kAsyncDay);
}

// The one stop that passes a block from the caller along with the sequence number; the block may
// be null as far as stop_query is concerned.
KAVRO_API void KavroRemoteTestStopEx(void* handle, const KavroRemoteTestStop* stop, uint32_t seq) {
  stop_query("KavroRemoteTestStopEx", handle, stop, seq);
}

KAVRO_API void KavroAsyncQueryRecordStop(void* handle, uint32_t seq) {
  stop_query("KavroAsyncQueryRecordStop", handle, nullptr, seq);
}
// This and the three stops below forward to KavroAsyncQueryRecordStop, so a refusal on an io
// thread is logged under that name and not under their own.
KAVRO_API void KavroAsyncQueryRecordFileStop(void* handle, uint32_t seq) { KavroAsyncQueryRecordStop(handle, seq); }
KAVRO_API void KavroAsyncStopQueryParamJson(void* handle, uint32_t seq) { KavroAsyncQueryRecordStop(handle, seq); }
KAVRO_API void KavroAsyncStopSetParamJson(void* handle, uint32_t seq) { KavroAsyncQueryRecordStop(handle, seq); }
KAVRO_API void KavroQueryOrDelPictureStop(void* handle, uint32_t seq) { KavroAsyncQueryRecordStop(handle, seq); }

}  // extern "C"
