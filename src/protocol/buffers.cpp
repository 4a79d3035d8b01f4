// Packet buffers and frame assembly.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "protocol/protocol.h"
#include "runtime/runtime.h"

namespace kavro {
namespace {

constexpr std::uint64_t kClasses[] = {128,   192,   256,    384,    512,    1024,   2048,   3072,
                                      4096,  8192,  12288,  16384,  24576,  32768,  49152,  65536,
                                      98304, 131072, 196608, 262144, 393216, 524288, 786432, 1048576};
constexpr std::uint64_t kMaxBlock = 0x3fffffff;

// The one place buffer blocks come from: plain heap blocks, nothing kept.
struct packet_pool {
  std::uint8_t* take(std::uint64_t n) { return static_cast<std::uint8_t*>(std::malloc(n)); }
  void give(std::uint8_t* p) { std::free(p); }
};

packet_pool& pool() {
  static packet_pool p;
  return p;
}

}  // namespace

std::uint64_t buffer_class_for(std::uint64_t n) {
  for (std::uint64_t c : kClasses)
    if (n <= c) return c;
  return n > kMaxBlock ? 0 : n;
}

packet_buffer::~packet_buffer() { buffer_free(*this); }

int buffer_reserve(packet_buffer& b, std::uint64_t n) {
  if (b.data == nullptr) {
    const std::uint64_t cap = buffer_class_for(n);
    if (cap == 0) return kBufferNoMemory;
    b.data = pool().take(cap);
    if (b.data == nullptr) return kBufferNoMemory;
    b.read = b.write = 0;
    b.capacity = cap;
    return kBufferOk;
  }
  if (n <= b.capacity - b.write) return kBufferOk;
  const std::uint64_t unread = b.write - b.read;
  if (n > b.capacity - b.write + b.read) {
    if (n > kMaxBlock || unread > kMaxBlock - n) return kBufferNoMemory;
    const std::uint64_t cap = buffer_class_for(n + unread);
    if (cap == 0) return kBufferNoMemory;
    std::uint8_t* fresh = pool().take(cap);
    if (fresh == nullptr) return kBufferNoMemory;
    if (unread) std::memcpy(fresh, b.data + b.read, unread);
    pool().give(b.data);
    b.data = fresh;
    b.capacity = cap;
  } else if (unread) {
    std::memmove(b.data, b.data + b.read, unread);
  }
  b.read = 0;
  b.write = unread;
  return kBufferOk;
}

int buffer_append(packet_buffer& b, const void* bytes, std::uint64_t n) {
  if (bytes == nullptr || n == 0) return kBufferOk;
  const int r = buffer_reserve(b, n);
  if (r != kBufferOk) return r;
  std::memcpy(b.data + b.write, bytes, n);
  b.write += n;
  return kBufferOk;
}

void buffer_free(packet_buffer& b) {
  if (b.data) pool().give(b.data);
  b.data = nullptr;
  b.read = b.write = b.capacity = 0;
}

// ---------------------------------------------------------------------------
// Frame assembly
// ---------------------------------------------------------------------------

frame_assembler::~frame_assembler() { frame_assembler_release(*this); }

void frame_assembler_release(frame_assembler& a) {
  if (a.buffer) ::munmap(a.buffer, a.capacity);
  a.buffer = nullptr;
  a.capacity = 0;
}

bool frame_assembler_reserve(frame_assembler& a, std::uint32_t size) {
  if (size <= a.capacity && a.buffer) return true;
  frame_assembler_release(a);
  if (size == 0) return false;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  a.buffer = static_cast<std::uint8_t*>(p);
  a.capacity = size;
  return true;
}

namespace {

bool pack_arrived(const frame_assembler& a, std::uint16_t no) { return (a.arrived[no / 64] >> (no % 64)) & 1u; }
void mark_arrived(frame_assembler& a, std::uint16_t no) { a.arrived[no / 64] |= std::uint64_t{1} << (no % 64); }

// Abandons the frame being collected and waits for the next key frame.
int abandon(frame_assembler& a) {
  a.completed = 1;
  a.wait_for_key = 1;
  return 0;
}

}  // namespace

int frame_assembler_add_pack(frame_assembler& a, const pack_view& pack) {
  const packhead& h = pack.head;
  if (h.PackType != 0) return abandon(a);
  const std::uint32_t slot = static_cast<std::uint32_t>(pack_slot_size(h.coding));

  // A repeated pack of the frame just completed must not start that frame again.
  if (a.completed && a.missing == 0 && h.frame_no == a.frame_number && h.PackNum == a.PackNum &&
      h.PackNo < a.PackNum && !a.arrived.empty() && pack_arrived(a, h.PackNo))
    return 0;
  if (h.frame_no != a.frame_number || a.completed) {
    if (!a.completed && a.missing > 0 && a.buffer && a.capacity >= kFrameHeadSize && a.frame_offset == 0 &&
        is_key_frame_type(frame_type_at(a.buffer)))
      a.wait_for_key = 1;
    if (h.PackNum == 0) return abandon(a);
    const std::uint64_t need64 = ((static_cast<std::uint64_t>(h.PackNum) * slot + 65535) / 65536) * 65536;
    if (!frame_assembler_reserve(a, static_cast<std::uint32_t>(need64))) return 0;
    a.completed = 0;
    a.frame_number = h.frame_no;
    a.PackNum = a.missing = h.PackNum;
    a.frame_length = 0;
    a.frame_offset = 0;
    a.slot = slot;
    a.arrived.assign((h.PackNum + 63u) / 64u, 0);
  }
  if (a.buffer == nullptr) return 0;

  // A pack that does not belong in this frame's block (a number past the
  // frame's pack count, data past its slot, another slot size) ends the frame:
  // it cannot be placed without a hole or an overrun.
  if (h.PackNum != a.PackNum || h.PackNo >= a.PackNum || h.PackSize > a.slot || slot != a.slot)
    return abandon(a);
  // Every pack but the last fills its slot; a short one would leave a hole of
  // stale bytes inside the frame.
  if (h.PackNo + 1u < a.PackNum && h.PackSize != a.slot) return abandon(a);
  // A repeated pack (UDP duplicates) adds nothing.
  if (pack_arrived(a, h.PackNo)) return 0;
  if (pack.data.size() != h.PackSize) return abandon(a);
  std::memcpy(a.buffer + static_cast<std::size_t>(h.PackNo) * a.slot, pack.data.data(), h.PackSize);
  mark_arrived(a, h.PackNo);
  a.frame_length += h.PackSize;
  a.missing -= 1;
  if (a.missing > 0) return 0;

  a.completed = 1;
  const bool usable = a.frame_length > kFrameHeadSize &&
                      static_cast<std::uint64_t>(a.frame_length) >=
                          static_cast<std::uint64_t>(frame_data_length_at(a.buffer)) + kFrameHeadSize;
  if (!usable) {
    a.wait_for_key = 1;
    a.frame_offset = 0;
    return 0;
  }
  // A frame is as long as its head says; anything the packs carried past it is not part of it.
  a.frame_length = frame_data_length_at(a.buffer) + static_cast<std::uint32_t>(kFrameHeadSize);
  if (!a.wait_for_key) return 1;
  if (is_key_frame_type(frame_type_at(a.buffer))) {
    a.wait_for_key = 0;
    a.last_key_frame_number = a.frame_number;
    return 1;
  }
  return 0;
}

}  // namespace kavro
