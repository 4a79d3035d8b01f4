// Blocks mapped below 4 GiB. On x86-64 Linux MAP_32BIT places a mapping in the
// first 2 GiB of the address space.
#include <sys/mman.h>

#include <cstdint>

#include "platform/platform.h"

namespace kavro::platform {

void* alloc_low_memory(std::size_t size) {
  if (size == 0) return nullptr;
#if defined(MAP_32BIT)
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (reinterpret_cast<std::uintptr_t>(p) + size - 1 > 0xFFFFFFFFull) {
    ::munmap(p, size);
    return nullptr;
  }
  return p;
#else
  return nullptr;
#endif
}

void free_low_memory(void* block, std::size_t size) {
  if (block != nullptr && size != 0) ::munmap(block, size);
}

}  // namespace kavro::platform
