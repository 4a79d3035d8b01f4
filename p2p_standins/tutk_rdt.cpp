// Stand-in for the reliable-data layer of the TUTK SDK (RDTAPIs). The tunnel
// only loads it and resolves its log-path function, which it never calls.
#include "standin_common.h"

STANDIN_EXPORT std::int32_t RDT_Set_Log_Path(const char* path, std::int32_t max_size) {
  const auto c = standin::control::load();
  standin::trace(c, std::string("RDT_Set_Log_Path ") + (path == nullptr ? "(null)" : path) + " " +
                        std::to_string(max_size));
  if (const auto code = c.fail_code("RDT_Set_Log_Path")) return static_cast<std::int32_t>(*code);
  return 0;
}
