// Time and label texts, result-code and status texts of the stream clients.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "stream/stream.h"

namespace qx {
namespace {

// The value of the decimal text at p, as strtol reads it (blanks, a sign,
// digits); no digits give 0. Stored modulo the field's width by the caller.
long number_at(const char* p) {
  return std::strtol(p, nullptr, 10);
}

}  // namespace

// Finds the separators and reads the number after each one, so "2024-03-05 07:08:09" gives 2024,
// 3, 5, 7, 8, 9. Ranges are not checked: a month of 13 is stored as 13. Nothing after the last
// colon counts as second 0.
int parse_date_time(const char* text, KavroDateTime* out) {
  if (text == nullptr || out == nullptr || *text == '\0') return -1;
  const char* dash1 = std::strchr(text, '-');
  if (dash1 == nullptr || dash1[1] == '\0') return -1;
  const char* dash2 = std::strchr(dash1 + 1, '-');
  if (dash2 == nullptr || dash2[1] == '\0') return -1;
  const char* blank = std::strchr(dash2 + 1, ' ');
  if (blank == nullptr) return -1;
  out->year = static_cast<std::uint16_t>(number_at(text));
  out->month = static_cast<std::uint8_t>(number_at(dash1 + 1));
  out->day = static_cast<std::uint8_t>(number_at(dash2 + 1));
  // The date fields have been written by now, so a text such as "2024-03-05 " returns -1 with
  // year, month and day already changed. Callers must go by the result, not by the contents of
  // out.
  if (blank[1] == '\0') return -1;
  const char* colon1 = std::strchr(blank + 1, ':');
  if (colon1 == nullptr || colon1[1] == '\0') return -1;
  const char* colon2 = std::strchr(colon1 + 1, ':');
  if (colon2 == nullptr) return -1;
  out->hour = static_cast<std::uint8_t>(number_at(blank + 1));
  out->minute = static_cast<std::uint8_t>(number_at(colon1 + 1));
  out->second = static_cast<std::uint8_t>(number_at(colon2 + 1));
  return 0;
}

// Rounds to the nearest second, halves upward: 1499999 gives second 1 and 1500000 gives second 2.
// Quotient and remainder are taken separately because adding 500000 first could wrap for values
// near the top of the 64-bit range.
std::string format_utc_time(std::uint64_t time_us) {
  const std::uint64_t seconds = time_us / 1000000u + (time_us % 1000000u >= 500000u ? 1u : 0u);
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(seconds);
  char text[260];
  // Times past what the calendar conversion takes (a garbled frame head) get
  // a zero text rather than a stale one.
  if (seconds > static_cast<std::uint64_t>(INT64_MAX) || gmtime_r(&t, &tm) == nullptr)
    return "0000-00-00 00:00:00";
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string mask_host_label(std::string_view host, std::uint16_t port) {
  const std::size_t first = host.find('.');
  const std::size_t last = host.rfind('.');
  std::string label;
  if (first != std::string_view::npos && first < last) {
    label.append(host.substr(0, first));
    label.append("***");
    label.append(host.substr(last + 1));
  } else {
    label = "null";
  }
  label += '_';
  label += std::to_string(port);
  return label;
}

const char* stream_error_text(int code) {
  switch (code) {
    case 0: return "success";
    case -1: return "fail";
    case -3: return "encript_error";
    case -4: return "decript_error";
    case -6: return "parse_json_head_error";
    case -7: return "parse_json_body_error";
    case -8: return "buffer_resize_error";
    case -9: return "buffer_append_error";
    case -10: return "alloc_error";
    case -11: return "head_size_too_big";
    case -12: return "frame_tag_error_or_size_too_big";
    case -13: return "frame_body_size_error";
    case -14: return "frame_head_size_incorrect";
    case -15: return "device version error";
    case -16: return "need openssl";
    default: return "unknown";
  }
}

// Numbers without a text, such as 5 or 18, give nullptr, which status_json turns into an empty
// string. Callers that print the result directly must check for it.
const char* stream_status_text(int number) {
  switch (number) {
    case 2: return "start open stream";
    case 4: return "network closed";
    case 6: return "open stream success";
    case 7: return "open stream failed";
    case 8: return "network frame arrieved";
    case 9: return "file net end";
    case 10: return "record no data";
    case 11:
    case 12:
    case 13: return "id not found";
    case 14: return "json format invalid";
    case 15: return "get frame error";
    case 16: return "decrypt faild";
    case 17: return "msg type error";
    case 19: return "no authority";
    case 20: return "no resource";
    case 21: return "close direct";
    case 22: return "talk busy";
    case 23: return "talk fail";
    case 24: return "not enough bandwidth";
    case 25: return "device playback";
    default: return nullptr;
  }
}

// Shifts device results onto the status numbers of stream_status_text: 400 - 389 = 11 and 414 -
// 389 = 25. 407 would land on 18, which has no text there, so it gives 0 like everything outside
// 400..414.
int status_for_device_result(int result) {
  if (result < 400 || result > 414 || result == 407) return 0;
  return result - 389;
}

// Builds for example {"status":"network closed","session_index":7}; index 0 leaves the second key
// out. The text goes in without escaping, so it must hold no quotes or backslashes. An empty
// result means there is nothing to report.
std::string status_json(const char* text, std::uint32_t session_index) {
  if (text == nullptr) return {};
  char status[32];
  const int n = std::snprintf(status, sizeof status, "%s", text);
  // snprintf returns the length it wanted to write, so a value of 32 or more means the text was
  // cut. Such a text, like an empty one, gives no JSON at all rather than a shortened status.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof status) return {};
  char json[128];
  const int m = session_index != 0
                    ? std::snprintf(json, sizeof json, "{\"status\":\"%s\",\"session_index\":%d}", status,
                                    static_cast<int>(session_index))
                    : std::snprintf(json, sizeof json, "{\"status\":\"%s\"}", status);
  if (m <= 0 || static_cast<std::size_t>(m) >= sizeof json) return {};
  return json;
}

}  // namespace qx
