// Parameter lists and record arrays of the device's parameter requests and
// replies. Every record starts with its own u32 size; the device's records may
// be older (shorter) or newer (longer) than the structures the caller holds, so
// each one is converted to the caller's size before it is handed on.
#include <algorithm>
#include <cstring>

#include "protocol/protocol.h"
#include "runtime/runtime.h"

namespace kavro {
namespace {

constexpr std::uint32_t kSizeField = 4;

// For this kind the receiver learns how much of the record the device filled
// in from the size field, so a short record's copy keeps the device's size.
constexpr std::uint32_t kKindKeepsDeviceSize = 524;

bool frame_trace_on() { return gEnableFrameData.load(std::memory_order_relaxed) != 0; }

// The record's own size when it is a usable record of at most `available`
// bytes, else 0. A record always holds at least its size field.
std::uint32_t record_size(const std::uint8_t* record, std::size_t available) {
  if (record == nullptr || available < kSizeField) return 0;
  const std::uint32_t size = load_le32(record);
  if (size < kSizeField || size > available) return 0;
  return size;
}

// A short record in a zeroed block of the wanted size.
const std::uint8_t* widened_copy(const std::uint8_t* record, std::uint32_t size, std::uint32_t wanted,
                                 std::uint32_t kind, std::vector<std::uint8_t>& storage) {
  storage.assign(wanted, 0);
  std::memcpy(storage.data(), record, size);
  store_le32(storage.data(), kind == kKindKeepsDeviceSize ? size : wanted);
  return storage.data();
}

// The conversion for received bytes the routine must not write: a record that
// already has the wanted size is passed where it lies, any other one as a copy.
const std::uint8_t* converted(const std::uint8_t* record, std::size_t available, std::uint32_t wanted,
                              std::uint32_t kind, std::vector<std::uint8_t>& storage) {
  const std::uint32_t size = record_size(record, available);
  if (size == 0 || wanted < kSizeField) return nullptr;
  if (size == wanted) return record;
  if (size < wanted) return widened_copy(record, size, wanted, kind, storage);
  storage.assign(record, record + wanted);
  store_le32(storage.data(), wanted);
  return storage.data();
}

// The walks over arrays of equal records: the first record's size is the
// stride, every record is handed on as an S-byte record.
template <std::uint32_t S, typename Call>
int walk_records(std::uint8_t* array, std::uint32_t total, bool calls, Call call) {
  if (total == 0) {
    if (calls) call(nullptr, 0);
    return 1;
  }
  if (array == nullptr || total < kSizeField) return 0;
  const std::uint32_t stride = load_le32(array);
  // The size field of every record is rewritten in place, so a stride shorter
  // than that field would write past the array.
  if (stride < kSizeField) return 0;
  if (!calls) return 1;
  const std::uint32_t count = total / stride;
  std::vector<std::uint8_t> copy;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* record = array + static_cast<std::size_t>(i) * stride;
    store_le32(record, S);
    if (stride < S) {
      copy.assign(S, 0);
      std::memcpy(copy.data(), record, stride);
      call(copy.data(), stride);
    } else {
      call(record, stride);
    }
  }
  call(nullptr, stride);
  return 1;
}

}  // namespace

const std::uint8_t* resize_param_record(std::uint8_t* record, std::uint32_t record_len, std::uint32_t wanted,
                                        std::uint32_t kind, std::vector<std::uint8_t>& storage) {
  const std::uint32_t size = record_size(record, record_len);
  if (size == 0 || wanted < kSizeField) return nullptr;
  if (size >= wanted) {
    store_le32(record, wanted);
    return record;
  }
  return widened_copy(record, size, wanted, kind, storage);
}

std::vector<std::uint8_t> build_param_list(const std::uint8_t* header, const std::uint8_t* elements,
                                           std::uint32_t count, std::uint32_t* total) {
  if (total != nullptr) *total = 0;
  const bool with_elements = elements != nullptr && count > 0;
  if (header == nullptr && !with_elements) return {};

  // A list without a header of its own carries the empty record: just its size.
  static constexpr std::uint8_t kDefaultHeader[kSizeField] = {4, 0, 0, 0};
  const std::uint8_t* head = header != nullptr ? header : kDefaultHeader;
  const std::uint32_t head_size = load_le32(head);
  if (head_size < kSizeField) return {};

  std::uint32_t element_size = 0;
  std::uint64_t area = 0;
  std::uint64_t body = head_size;
  if (with_elements) {
    element_size = load_le32(elements);
    if (element_size < kSizeField) return {};
    area = (static_cast<std::uint64_t>(element_size) + 4) * count;
    body += 4 + area;
  }
  // The list's length travels in a u32.
  if (body + 4 > UINT32_MAX) return {};

  std::vector<std::uint8_t> out(static_cast<std::size_t>(body) + 4);
  std::uint8_t* p = out.data();
  store_le32(p, static_cast<std::uint32_t>(body));
  p += 4;
  std::memcpy(p, head, head_size);
  p += head_size;
  if (area > 0) {
    store_le32(p, static_cast<std::uint32_t>(area));
    p += 4;
    for (std::uint32_t i = 0; i < count; ++i) {
      store_le32(p, element_size);
      std::memcpy(p + 4, elements + static_cast<std::size_t>(i) * element_size, element_size);
      p += 4 + element_size;
    }
  }
  if (total != nullptr) *total = static_cast<std::uint32_t>(out.size());
  return out;
}

int get_param_list(const std::uint8_t* list, std::uint32_t length, std::uint32_t wanted_header,
                   param_callback header_cb, std::uint32_t wanted_element, param_callback element_cb, void* context,
                   std::uint32_t kind) {
  if (list == nullptr || length == 0) return 0;
  if (frame_trace_on())
    log_write("---get paramters paramSize=%d listParamSize=%d\n", static_cast<int>(wanted_header),
              static_cast<int>(wanted_element));

  const std::size_t end = length;
  if (end < 4) return 0;
  const std::uint32_t body = load_le32(list);
  if (body == 0 || body != end - 4) return 0;
  std::size_t at = 4;
  if (frame_trace_on()) log_write("---get paramters pos=%d posEnd=%d\n", static_cast<int>(at), static_cast<int>(end));

  const std::uint32_t header_size = record_size(list + at, end - at);
  if (header_size == 0) return 0;
  std::vector<std::uint8_t> storage;
  if (header_cb != nullptr) {
    const std::uint8_t* record = converted(list + at, header_size, wanted_header, kind, storage);
    if (record == nullptr) return 0;
    header_cb(record, context);
  }
  at += header_size;
  if (at == end || element_cb == nullptr) {
    if (frame_trace_on()) log_write("---get paramters true\n");
    return 1;
  }

  if (end - at < 4) return 0;
  const std::uint32_t area_length = load_le32(list + at);
  at += 4;
  if (area_length > end - at) return 0;
  const std::size_t area_end = at + area_length;

  int count = 0;
  while (at < area_end) {
    // Each element: its slot size, then the record (at least its size field).
    if (area_end - at < 8) return 0;
    const std::uint32_t slot = load_le32(list + at);
    const std::size_t record_at = at + 4;
    const std::uint32_t size = load_le32(list + record_at);
    if (slot > area_end - record_at || size < kSizeField || size > slot) return 0;
    ++count;
    if (frame_trace_on())
      log_write("---get paramters count=%d rspListElementSize=%d rspListParamSize=%d\n", count,
                static_cast<int>(slot), static_cast<int>(size));
    const std::uint8_t* record = converted(list + record_at, size, wanted_element, kind, storage);
    if (record == nullptr) return 0;
    element_cb(record, context);
    at = record_at + slot;
  }
  if (frame_trace_on()) log_write("*****get paramters true\n");
  return 1;
}

int get_param_array(const std::uint8_t* reply, std::uint32_t length, std::uint8_t* header_out,
                    std::uint32_t wanted_header, param_callback header_cb, std::uint32_t wanted_element,
                    param_callback element_cb, void* context) {
  // An empty reply is a device with nothing to report.
  if (reply == nullptr || length == 0) return 1;
  if (frame_trace_on())
    log_write("---get paramters paramSize=%d listParamSize=%d\n", static_cast<int>(wanted_header),
              static_cast<int>(wanted_element));

  const std::size_t end = length;
  if (end < 4) return 0;
  const std::uint32_t first = load_le32(reply);
  if (first == 0) return 0;

  std::size_t start = 0;
  if (header_out != nullptr) {
    if (first > wanted_header) return 0;
    start = 4;
    const std::uint32_t header_size = record_size(reply + start, end - start);
    if (header_size == 0) return 0;
    if (end > start + first) {
      // The trailing part goes after the caller's header and its capacity
      // field. It starts where the device's header ends, which for an older
      // device is before the end of the caller's header.
      std::int32_t capacity = 0;
      std::memcpy(&capacity, header_out + wanted_header, sizeof capacity);
      const std::size_t header_end = start + header_size;
      const std::size_t n = std::min<std::size_t>(capacity > 0 ? static_cast<std::size_t>(capacity) : 0,
                                                  end - header_end);
      if (n > 0) std::memcpy(header_out + wanted_header + sizeof capacity, reply + header_end, n);
    }
  } else if (length % first != 0) {
    return 0;
  }
  if (start >= end) return 0;
  if (frame_trace_on())
    log_write("---get paramters pos=%d posEnd=%d\n", static_cast<int>(start), static_cast<int>(end));

  std::vector<std::uint8_t> storage;
  if (header_out != nullptr || header_cb != nullptr) {
    const std::uint8_t* record = converted(reply + start, end - start, wanted_header, 0, storage);
    if (record == nullptr) return 0;
    if (header_out != nullptr)
      std::memcpy(header_out, record, wanted_header);
    else
      header_cb(record, context);
  }

  if (element_cb == nullptr) {
    if (frame_trace_on()) log_write("---get paramters true\n");
    return 1;
  }
  int count = 0;
  for (std::size_t at = start; at < end;) {
    const std::uint32_t size = record_size(reply + at, end - at);
    if (size == 0) return 0;
    ++count;
    if (frame_trace_on()) log_write("---get paramters count=%d  rspListParamSize=%d\n", count, static_cast<int>(size));
    const std::uint8_t* record = converted(reply + at, size, wanted_element, 0, storage);
    if (record == nullptr) return 0;
    element_cb(record, context);
    at += size;
  }
  if (frame_trace_on()) log_write("*****get paramters true\n");
  return 1;
}

int walk_param_records_56(std::uint8_t* array, std::uint32_t total, param_callback cb, void* context) {
  return walk_records<56>(array, total, cb != nullptr && context != nullptr,
                          [&](const std::uint8_t* r, std::uint32_t) { cb(r, context); });
}

int walk_param_records_76(std::uint8_t* array, std::uint32_t total, param_callback_stride cb, void* context) {
  return walk_records<76>(array, total, cb != nullptr && context != nullptr,
                          [&](const std::uint8_t* r, std::uint32_t stride) { cb(r, context, stride); });
}

int walk_param_records_12(std::uint8_t* array, std::uint32_t total, param_callback cb, void* context) {
  return walk_records<12>(array, total, cb != nullptr && context != nullptr,
                          [&](const std::uint8_t* r, std::uint32_t) { cb(r, context); });
}

}  // namespace kavro
