// LAN search and network-setting exports. The range records are read field by
// field: hosts may pass them without the type's tail padding.
#include <cstring>
#include <string>

#include "kavro.h"
#include "runtime/runtime.h"
#include "search/search.h"

using namespace kavro;

namespace {

// The field need not end in a NUL: strnlen stops at the width, so a completely filled field gives
// all its characters and a shorter one ends at its NUL.
std::string fixed_text(const char* field, std::size_t width) { return {field, strnlen(field, width)}; }

}  // namespace

extern "C" {

KAVRO_API void KavroSearchDev(const KavroSearchDevParam* param) {
  if (param == nullptr) return;
  search_by_broadcast({param->callback, param->user, param->oem_type, param->timeout_ms});
}

KAVRO_API void KavroSearchDevPoint2Point(const KavroSearchDevP2PParam* param) {
  if (param == nullptr) return;
  // Built before the addresses are parsed, because both refusals below need it to report to the
  // caller.
  const search_request request{param->callback, param->user, param->oem_type, param->timeout_ms};
  const std::string first_text = fixed_text(param->first_address, sizeof param->first_address);
  const std::string last_text = fixed_text(param->last_address, sizeof param->last_address);
  const auto first = parse_ipv4(first_text), last = parse_ipv4(last_text);
  // One unreadable end is enough to refuse the range, and the dereferences further down rely on
  // this test.
  if (!first || !last) {
    log_print(log_warn, mod_lan, "KavroSearchDevPoint2Point: \"%s\" - \"%s\" is no IPv4 range\n", first_text.c_str(),
              last_text.c_str());
    search_report_nothing(request);
    return;
  }
  // Checked before the search starts, so an oversized range is refused whole and not cut down to
  // its first addresses.
  if (range_too_large(*first, *last)) {
    log_print(log_warn, mod_lan, "KavroSearchDevPoint2Point: %s - %s holds more than %llu addresses\n",
              first_text.c_str(), last_text.c_str(), static_cast<unsigned long long>(kMaxRangeAddresses));
    search_report_nothing(request);
    return;
  }
  search_by_range(request, *first, *last);
}

// The addresses go on as the caller gave them; unlike the point-to-point search, nothing is parsed
// or refused here.
KAVRO_API void* KavroStartSearchDevice(const KavroStartSearchDeviceParam* param) {
  if (param == nullptr) return nullptr;
  return start_search_device(param->callback, param->user, param->oem_type, param->first_address,
                             param->last_address, param->timeout_ms);
}

// Takes the address of the caller's handle so it can clear it. A second stop through the same
// variable then finds null and returns, but a copy of the handle kept elsewhere is not cleared.
KAVRO_API void KavroStopSearchDevice(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  stop_search_device(static_cast<CSearchDevice*>(*handle));
  *handle = nullptr;
}

KAVRO_API int32_t KavroSetNewDevInfoEx(const KavroNewDevInfoEx* info) {
  if (info == nullptr) return 0;
  return set_new_dev_info(reinterpret_cast<const std::uint8_t*>(info));
}

KAVRO_API int32_t KavroSetNewDevInfo(const KavroNewDevInfo* info) {
  if (info == nullptr) return 0;
  // The short record is first rewritten in the wide layout, so both exports end in the same
  // set_new_dev_info call.
  std::uint8_t wide[kNewDevInfoExSize];
  widen_new_dev_info(reinterpret_cast<const std::uint8_t*>(info), wide);
  return set_new_dev_info(wide);
}

}  // extern "C"
