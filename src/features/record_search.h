// The record search of the V1 queries: which days of a month hold
// recordings, and which recordings lie in a time span of one channel. A
// "media" connection runs it through its own asynchronous queries; over the
// HTTP API one JSON request runs on a task of the handle's own and the result
// reaches the caller's callbacks there.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HttpAPI/http_client.h"
#include "kavro.h"
#include "session/session.h"

namespace kavro {

// The request bodies; nothing when the record cannot be asked for (a
// selected channel without a name, a stream type other than 0 and 1).
std::optional<std::string> month_search_body(device_connection& connection,
                                             const KavroQueryRecordFileByMonthParam& param);
std::optional<std::string> day_search_body(device_connection& connection, const KavroQueryRecordFileByDayParam& param);

// The days of a 200 answer's body; nothing when it does not hold two arrays
// "is_has_rec" and "record_type" of one non-zero length.
std::optional<std::vector<KavroRecordDayItem>> month_items(std::string_view body, const KavroDateTime& month);

// The recordings of a 200 answer's body as items of the search type's kind
// (1 to 5), back to back; V2 items point into `texts`. Nothing when the body
// holds no recording or a field of the wrong type.
struct day_result {
  std::vector<std::uint8_t> items;
  std::size_t count = 0;
  std::vector<std::string> texts;
};
std::optional<day_result> day_items(std::string_view body, std::uint32_t search_type);

class QXRecordSearchV1Handle {
 public:
  explicit QXRecordSearchV1Handle(device_connection* connection);
  ~QXRecordSearchV1Handle();
  QXRecordSearchV1Handle(const QXRecordSearchV1Handle&) = delete;
  QXRecordSearchV1Handle& operator=(const QXRecordSearchV1Handle&) = delete;

  void SearchMonth(KavroQueryRecordFileByMonthParam param);
  void SearchDay(KavroQueryRecordFileByDayParam param);
  // 1 when an answer with a body arrived.
  int Send(qx::http_post_request& request, std::string& answer, std::uint32_t& status);
  void Stop();

  std::uint8_t mode = 0;  // 1 handed to the connection, 0 over the HTTP API
  std::uint32_t request_id = 0;
  device_connection* connection;
  std::shared_ptr<qx::http_post_client> client;
  std::future<void> task;

 private:
  std::atomic<bool> stopped_{false};
};

void* StartRecordSearchByMonthV1(device_connection* connection, const KavroQueryRecordFileByMonthParam& param);
void* StartRecordSearchByDayV1(device_connection* connection, const KavroQueryRecordFileByDayParam& param);
void StopRecordSearchV1(device_connection* connection, QXRecordSearchV1Handle* handle);

}  // namespace kavro
