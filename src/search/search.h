// LAN search and network setting: devices answer one plain private-protocol
// message on UDP port 9333 without a login. The codecs below are pure (bytes
// in, bytes or a value out); the blocking search runs its jobs on the worker
// pool, the asynchronous one on the io threads, the network setting on one
// thread per job.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavro.h"
#include "protocol/protocol.h"

namespace kavro {

inline constexpr std::uint16_t kSearchPort = 9333;
inline constexpr std::size_t kSearchBodySize = 744;
inline constexpr std::size_t kSearchRequestSize = kMsgHeadSize + kSearchBodySize;  // 760
inline constexpr std::size_t kSearchRspSize = 452;
inline constexpr std::size_t kDevKeyOffset = 240;
inline constexpr std::size_t kDevKeyMax = kSearchRspSize - kDevKeyOffset;  // 212
inline constexpr std::size_t kNewDevInfoExSize = 744;
inline constexpr std::size_t kNewDevInfoSize = 116;
inline constexpr std::size_t kNewDevKeyMax = 16;
inline constexpr std::uint16_t kMainSetNewDevInfoEx = 13;
inline constexpr std::uint16_t kMainSetNewDevInfo = 12;
inline constexpr std::uint32_t kBroadcastAddress = 0xFFFFFFFFu;

using search_rsp = std::array<std::uint8_t, kSearchRspSize>;

// ---------------------------------------------------------------------------
// Search request
// ---------------------------------------------------------------------------

// The search command of an OEM type; 11 for every type without its own.
std::uint16_t search_command_by_oem(std::uint8_t oem_type);

// The local time a request carries and the zone's offset in whole hours.
struct local_clock {
  std::int32_t tz_hour = 0;
  std::uint16_t year = 1970;
  std::uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
// The hour that 00:00 UTC has under a zone `gmtoff_seconds` east of UTC,
// minus 24 above 12: devices keep the offset in -11..12 and whole hours.
std::int32_t timezone_hour(long gmtoff_seconds);
// The local time at `t`, with the zone's offset in force at that moment
// (daylight saving time included).
local_clock local_clock_at(std::time_t t);

// The 744-byte body: zero except the offset at 228 and the time at 232..238.
void write_search_request_body(const local_clock& clock, std::uint8_t* out);
std::array<std::uint8_t, kSearchRequestSize> build_search_request(std::uint16_t main, std::uint32_t seq,
                                                                   const local_clock& clock);

// ---------------------------------------------------------------------------
// Answers
// ---------------------------------------------------------------------------

// One received datagram read as a message: its head, unscrambled, and its
// payload as far as both the head's size and the datagram reach. Nothing for a
// datagram shorter than its head and extension, or a scrambled one cut short
// (its payload cannot be unscrambled without all of it).
struct datagram_message {
  msghead head;
  std::vector<std::uint8_t> payload;
};
std::optional<datagram_message> read_datagram_message(std::span<const std::uint8_t> datagram);

// A search answer as the caller sees it: the first 452 payload bytes, zero-filled behind.
search_rsp search_rsp_from(std::span<const std::uint8_t> payload);
// The device key text of an answer: up to its NUL, at most the 212 bytes to the end.
std::string_view device_key(const search_rsp& rsp);

// An answer to the blocking search: main, sub 0 and the request's seq.
std::optional<search_rsp> read_blocking_search_answer(std::span<const std::uint8_t> datagram, std::uint16_t main,
                                                      std::uint32_t seq);
// An answer to the asynchronous search, which sends seq 0 and takes any seq back.
std::optional<search_rsp> read_async_search_answer(std::span<const std::uint8_t> datagram, std::uint16_t main);

// ---------------------------------------------------------------------------
// Address ranges and time-outs
// ---------------------------------------------------------------------------

struct address_chunk {
  std::uint32_t first;
  std::uint32_t count;
};
// Jobs of the blocking range search: 10 addresses each, the last one the rest;
// none when last lies before first.
std::vector<address_chunk> blocking_range_jobs(std::uint32_t first, std::uint32_t last);
// Chunks of the asynchronous range search: 10 addresses, 11 when exactly 11
// are left, else what is left; none when first is above last.
std::vector<address_chunk> async_range_chunks(std::uint32_t first, std::uint32_t last);
// The largest range a search takes: every job or client of a range runs at
// once (a thread or a socket each), so a range of millions would take the
// process down. A /16 is searched; larger ranges are refused.
inline constexpr std::uint64_t kMaxRangeAddresses = 65536;
inline bool range_too_large(std::uint32_t first, std::uint32_t last) {
  return last >= first && static_cast<std::uint64_t>(last) - first + 1 > kMaxRangeAddresses;
}
// Range searches pass over network, gateway-like and broadcast last octets.
inline bool skipped_in_range(std::uint32_t address) {
  const std::uint32_t last = address & 0xFFu;
  return last == 0 || last == 1 || last == 255;
}
// 0 means 250 ms, at most 60000.
std::uint32_t blocking_timeout_ms(std::uint16_t value);
// At least 1000 ms, at most 60000.
std::uint32_t async_timeout_ms(std::uint32_t value);

// A dotted IPv4 text as a host-order number; nothing for any other text.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string ipv4_text(std::uint32_t address);

// ---------------------------------------------------------------------------
// Network setting
// ---------------------------------------------------------------------------

// The key text at offset 0 of a settings record, at most 16 bytes.
std::string_view new_dev_key(const std::uint8_t* record);
// Both texts short enough for the older record, so that narrowing cuts nothing.
bool new_dev_info_fits_old(const std::uint8_t* ex744);
// 744 bytes into 116 and 116 into 744, field by field.
void narrow_new_dev_info(const std::uint8_t* ex744, std::uint8_t* old116);
void widen_new_dev_info(const std::uint8_t* old116, std::uint8_t* ex744);
std::vector<std::uint8_t> build_modify_message(std::uint16_t main, std::uint32_t seq,
                                               std::span<const std::uint8_t> body);

enum class modify_answer { other, acked, refused };
// The answer to one network-setting message: same main, sub 0, same seq, and a
// payload that begins with the key (compared over at most 16 bytes); its ack
// tells acked from refused. Any other datagram is `other`.
modify_answer read_modify_answer(std::span<const std::uint8_t> datagram, std::uint16_t main, std::uint32_t seq,
                                 std::string_view key);

// ---------------------------------------------------------------------------
// The searches and the network setting
// ---------------------------------------------------------------------------

struct search_request {
  KavroSearchDevCallback callback = nullptr;
  void* user = nullptr;
  std::uint8_t oem_type = 0;
  std::uint16_t timeout_ms = 0;
};

// Blocking search (worker pool jobs, every answer reported at the end).
void search_by_broadcast(const search_request& request);
void search_by_range(const search_request& request, std::uint32_t first, std::uint32_t last);
// Reports the end at once: the NULL call, on the caller's thread.
void search_report_nothing(const search_request& request);

// Asynchronous search on the io threads.
class CSearchDevice;
CSearchDevice* start_search_device(KavroSearchDevCallback callback, void* user, std::uint8_t oem_type,
                                   const char* first, const char* last, std::uint32_t timeout_ms);
void stop_search_device(CSearchDevice* handle);

// Network setting of a 744-byte record: 1 when any device acknowledged.
std::int32_t set_new_dev_info(const std::uint8_t* ex744);

}  // namespace kavro
