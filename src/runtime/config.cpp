#include "runtime/runtime.h"

namespace kavro {

sdk_config& sdk_config_instance() {
  static sdk_config config{};
  return config;
}

}  // namespace kavro
