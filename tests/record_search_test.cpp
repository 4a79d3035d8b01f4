// The V1 record search through the exports against the HTTP-API test
// device: the bodies the device gets, the items and calls the host gets.
#include <gtest/gtest.h>

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "features/record_search.h"
#include "kavro.h"
#include "runtime/time_source.h"
#include "session/session.h"
#include "testdevice/http_api_device.h"

namespace {

// Each target keys both directions of a test: answer() sets the device's reply for it, and
// last_body() reads back what the device received under it.
constexpr const char* kMonth = "/API/Playback/SearchMonth/Get";
constexpr const char* kDay = "/API/Playback/SearchRecord/Search";

// Everything the host's callbacks got, in order.
struct host_calls {
  // Guards everything below while callbacks fill it. The tests read the lists without it once
  // wait() or the stop has returned, which relies on no call coming after the closing one.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> calls;  // "item", "end", "list N", "none", "no_permission B"
  std::vector<std::vector<std::uint8_t>> items;
  std::vector<std::string> texts;  // V2 texts, copied during the call
  // Set by the closing call and never cleared, so every search needs its own host_calls; a reused
  // one would make wait() return at once.
  bool done = false;

  // Appends the call and sets the flag under one lock, so a waiter that sees done also sees the
  // full list. The mutex is not recursive: a callback must have let go of it before calling this.
  void add(std::string what, bool last) {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(std::move(what));
    if (last) done = true;
    cv.notify_all();
  }
  // False means the closing call did not come in time. The predicate is tested before sleeping, so
  // a search that ended before wait() was called is not missed.
  bool wait(int ms = 8000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return done; });
  }
};

// The exports carry the object as a plain integer, so nothing keeps it alive; it has to outlive
// the search that was started with it.
host_calls* calls_of(std::uintptr_t user) { return reinterpret_cast<host_calls*>(user); }

// A null item is the closing call. Real items are kept as raw bytes, so the tests can check them
// after the callback has returned.
void on_day(const KavroRecordDayItem* item, std::uintptr_t user) {
  auto* c = calls_of(user);
  if (item != nullptr) {
    // This block ends before add() is called; holding the lock any longer would deadlock there on
    // the same mutex.
    std::lock_guard<std::mutex> g(c->m);
    c->items.emplace_back(reinterpret_cast<const std::uint8_t*>(item),
                          reinterpret_cast<const std::uint8_t*>(item) + sizeof *item);
  }
  c->add(item ? "item" : "end", item == nullptr);
}
// In list form one call carries the whole result, so whichever call comes is also the last. A null
// list is logged as "none".
void on_day_list(const KavroRecordDayItem* items, std::uint32_t count, std::uintptr_t user) {
  calls_of(user)->add(items ? "list " + std::to_string(count) : "none", true);
}
// Logs byte 0 and the sum of the other 255, so "no_permission 1/0" means that byte 0 is 1 and the
// rest of the block is zero.
void on_no_permission(const std::uint8_t* block, std::uintptr_t user) {
  int sum = 0;
  for (int i = 1; i < 256; ++i) sum += block[i];
  calls_of(user)->add("no_permission " + std::to_string(block[0]) + "/" + std::to_string(sum), true);
}

// The record callbacks get untyped pointers, so this supplies both the number of bytes to copy and
// the stride through a list. A test must set it before it starts the search.
std::size_t g_item_size = 0;
void on_record(const void* item, std::uintptr_t user) {
  auto* c = calls_of(user);
  if (item != nullptr) {
    std::lock_guard<std::mutex> g(c->m);
    const auto* p = static_cast<const std::uint8_t*>(item);
    c->items.emplace_back(p, p + g_item_size);
  }
  c->add(item ? "item" : "end", item == nullptr);
}
// Cuts the list into one byte vector per item, so the tests check single items and lists with the
// same code.
void on_record_list(const void* items, std::uint32_t count, std::uintptr_t user) {
  auto* c = calls_of(user);
  if (items != nullptr) {
    std::lock_guard<std::mutex> g(c->m);
    const auto* p = static_cast<const std::uint8_t*>(items);
    for (std::uint32_t i = 0; i < count; ++i) {
      c->items.emplace_back(p + i * g_item_size, p + (i + 1) * g_item_size);
      // The size tells the item kind, since only the V2 item has this text pointer. The byte copy
      // above saves just the pointer, so the text itself is fetched here.
      if (g_item_size == sizeof(KavroRecordFileItemV2)) {
        const char* text = static_cast<const KavroRecordFileItemV2*>(items)[i].record_type_arr;
        // A missing text gets its own mark, which keeps it apart from an empty one.
        c->texts.push_back(text ? text : "(null)");
      }
    }
  }
  // Comes after the copying, because it sets done and thereby lets the test thread read the items.
  c->add(items ? "list " + std::to_string(count) : "none", true);
}

// Runs searches without a login exchange: the connection gets its login state and channel names by
// hand and is pointed at a local test device.
class RecordSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    testdevice::http_api_device_config cfg;
    // Has to agree with the "http" protocol given to the connection below.
    cfg.server.tls = false;
    dev_ = std::make_unique<testdevice::http_api_device>(cfg);
    ASSERT_TRUE(dev_->ok());
    conn_ = std::make_unique<kavro::device_connection>();
    kavro::device_login_record r;
    r.connect_address = "127.0.0.1";
    r.connect_port = dev_->port();
    r.protocol = "http";
    // Cookie and token come from the device's own configuration, so both sides hold the same
    // session values.
    r.cookie = cfg.cookie;
    r.csrf_token = cfg.csrf_token;
    conn_->set_login_state(1, r);
    std::vector<std::string> names;
    // The quotes in the names must be escaped in the JSON bodies. Numbering starts at 1 while
    // channels count from 0, so channel 4 is Cam "5".
    for (int i = 0; i < 16; ++i) names.push_back("Cam \"" + std::to_string(i + 1) + "\"");
    conn_->set_channel_names(names);
  }
  // The connection has to be gone before KavroRelease, which must report 0.
  void TearDown() override {
    dev_->stop();
    conn_.reset();
    EXPECT_EQ(KavroRelease(), 0);
  }
  // The reply stays in place for later requests: the item kind test sets it once and runs five
  // searches against it.
  void answer(const char* target, int status, std::string body) {
    testdevice::http_api_fault f;
    f.status = status;
    f.body = std::move(body);
    dev_->set_fault(target, f);
  }
  // With no request received this gives a null value, whose members read as empty, so a missing
  // request shows as failed size checks and not as a crash.
  Json::Value last_body(const char* target) {
    const auto bodies = dev_->bodies(target);
    Json::Value v;
    if (bodies.empty()) return v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errors;
    r->parse(bodies.back().data(), bodies.back().data() + bodies.back().size(), &v, &errors);
    return v;
  }

  std::unique_ptr<testdevice::http_api_device> dev_;
  std::unique_ptr<kavro::device_connection> conn_;
};

// Asks for all channels by setting every mask bit. The list flag picks which of the two result
// callbacks is set; the other stays null.
KavroQueryRecordFileByMonthParam month_record(host_calls& c, bool list = false) {
  KavroQueryRecordFileByMonthParam p{};
  for (auto& w : p.channel_mask) w = 0xFFFFFFFFu;
  p.date = {2026, 1, 1, 0, 0, 0, 0};
  if (list) p.list_callback = on_day_list;
  else p.day_callback = on_day;
  p.no_permission_callback = on_no_permission;
  p.user = reinterpret_cast<std::uintptr_t>(&c);
  return p;
}

TEST_F(RecordSearch, AMonthGivesItsDaysThenTheEnd) {
  std::string has = "[", types = "[";
  for (int i = 0; i < 31; ++i) {
    // Index i stands for day i + 1, so the ones at 2 and 16 are days 3 and 17. The two arrays run
    // in parallel.
    has += std::string(i ? "," : "") + (i == 2 || i == 16 ? "1" : "0");
    types += std::string(i ? "," : "") + (i == 2 ? "258" : "4");
  }
  answer(kMonth, 200, R"({"data":{"is_has_rec":)" + has + R"(],"record_type":)" + types + "]}}");
  host_calls c;
  auto p = month_record(c);
  void* h = KavroAsyncQueryRecordFileByMonthV1(conn_.get(), &p);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(c.wait());
  EXPECT_EQ(c.calls, (std::vector<std::string>{"item", "item", "end"}));
  ASSERT_EQ(c.items.size(), 2u);
  KavroRecordDayItem d3, d17;
  // The items are byte vectors, so they are copied into real structs and not read through a cast
  // pointer.
  std::memcpy(&d3, c.items[0].data(), 12);
  std::memcpy(&d17, c.items[1].data(), 12);
  EXPECT_EQ(d3.size, 12u);
  EXPECT_EQ(d3.year, 2026);
  EXPECT_EQ(d3.month, 1);
  EXPECT_EQ(d3.day, 3);
  EXPECT_EQ(d3.record_type, 2) << "low byte of 258";
  EXPECT_EQ(d17.day, 17);
  // A search is stopped even when it has already ended, and before the host_calls it points to
  // leaves scope.
  KavroAsyncQueryRecordFileStopV1(conn_.get(), h);
  const Json::Value body = last_body(kMonth);
  EXPECT_EQ(body["version"].asString(), "1.0");
  // A full mask is sent as a single empty name and not as a list of names.
  ASSERT_EQ(body["data"]["channel"].size(), 1u) << "all channels";
  EXPECT_EQ(body["data"]["channel"][0].asString(), "");
  EXPECT_EQ(body["data"]["start_date"].asString(), "01/01/2026");
  EXPECT_EQ(body["data"]["stream_type"].asString(), "Mainstream");
  EXPECT_EQ(body["data"]["search_type"].asString(), "Record");
}

TEST_F(RecordSearch, SixteenNamedChannelsAreAllSentWhole) {
  answer(kMonth, 200, R"({"data":{"is_has_rec":[0],"record_type":[0]}})");
  host_calls c;
  auto p = month_record(c, true);
  std::memset(p.channel_mask, 0, sizeof p.channel_mask);
  // The low sixteen bits select channels 0 to 15, which are exactly the channels that have names.
  p.channel_mask[0] = 0xFFFF;
  p.stream_type = 1;
  void* h = KavroAsyncQueryRecordFileByMonthV1(conn_.get(), &p);
  ASSERT_TRUE(c.wait());
  KavroAsyncQueryRecordFileStopV1(conn_.get(), h);
  // The answer is valid but has no recorded day, and the list form reports that with a null list.
  EXPECT_EQ(c.calls, (std::vector<std::string>{"none"}));
  const Json::Value body = last_body(kMonth);
  ASSERT_EQ(body["data"]["channel"].size(), 16u) << "no cut at 255 characters";
  // Bit 15 has to come out as the sixteenth name, with its quotes intact after the JSON round
  // trip.
  EXPECT_EQ(body["data"]["channel"][15].asString(), "Cam \"16\"");
  EXPECT_EQ(body["data"]["stream_type"].asString(), "Substream");
}

TEST(RecordSearchAnswers, WholeNumbersOfAnyRangeAreReadWithoutThrowing) {
  // A whole number beyond the signed 64-bit range is read as a double, which
  // the JSON reader still calls integral.
  const auto days = kavro::month_items(R"({"data":{"is_has_rec":[0,12342357475922076557e0,1],"record_type":[0,260e0,4]}})",
                                       KavroDateTime{2026, 1, 1, 0, 0, 0, 0});
  ASSERT_TRUE(days.has_value());
  // The numbers at index 1 and 2 are not zero, so days 2 and 3 count as recorded; the oversized
  // one is neither refused nor taken for zero.
  ASSERT_EQ(days->size(), 2u);
  EXPECT_EQ((*days)[0].day, 2);
  EXPECT_EQ((*days)[0].record_type, 4);  // 260 cut to its low byte
  EXPECT_EQ((*days)[1].day, 3);
}

// In item form a failure is a bare closing call, which is also what a host gets for a month
// without recordings.
TEST_F(RecordSearch, BadMonthAnswersEndInTheFailureCall) {
  struct Case {
    int status;
    std::string body;
    std::string call;
    const char* why;
  };
  const Case cases[] = {
      {200, R"({"data":{"is_has_rec":[1,0],"record_type":[1]}})", "end", "arrays of different lengths"},
      {200, R"({"data":{"is_has_rec":["1"],"record_type":[1]}})", "end", "a text where a number belongs"},
      {200, R"({"data":{}})", "end", "no arrays"},
      {200, "{not json", "end", "no JSON"},
      {200, std::string(5000, '['), "end", "nesting past the JSON reader's limit"},
      {500, R"({"error_code":"busy"})", "end", "another status"},
      {400, R"({"error_code":"no_permission"})", "no_permission 1/0", "no permission"},
      {400, R"({"error_code":"busy"})", "end", "another 400"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    answer(kMonth, k.status, k.body);
    host_calls c;
    auto p = month_record(c);
    void* h = KavroAsyncQueryRecordFileByMonthV1(conn_.get(), &p);
    ASSERT_TRUE(c.wait());
    KavroAsyncQueryRecordFileStopV1(conn_.get(), h);
    // Comparing the whole list proves that no item came first. In the first case day 1 looks
    // usable, yet the length mismatch rejects the answer as a whole.
    EXPECT_EQ(c.calls, (std::vector<std::string>{k.call}));
  }
}

// The recordings sit in the second inner list behind an empty one, so a search that reads only the
// first finds nothing. Only the first recording has the optional fields; the other two show what
// their absence gives.
const char* kThreeRecords = R"({"data":{"record":[[],[
  {"start_date":"01/05/2026","start_time":"10:00:00","end_date":"01/05/2026","end_time":"10:30:00",
   "record_type":4,"size":1000,"record_id":11,"disk_event_id":21,"record_type_ex":[1,2,3,4,5,6],
   "lock":true,"new_record_type":"motion_long","dst_flag":true,"record_type_arr":[{"a":1}]},
  {"start_date":"01/05/2026","start_time":"11:00:00","end_date":"01/05/2026","end_time":"11:05:00",
   "record_type":8,"size":2000,"record_id":12,"disk_event_id":22},
  {"start_date":"01/05/2026","start_time":"12:00:00","end_date":"01/05/2026","end_time":"12:01:00",
   "record_type":1,"size":3000,"record_id":13,"disk_event_id":23}]]}})";

// Channel 4 is counted from 0 and is sent as Cam "5". The times cover the whole of January 5.
KavroQueryRecordFileByDayParam day_record(host_calls& c, std::uint32_t search_type) {
  KavroQueryRecordFileByDayParam p{};
  p.channel = 4;
  p.record_type = 0xFF;
  p.begin = {2026, 1, 5, 0, 0, 0, 0};
  p.end = {2026, 1, 5, 23, 59, 59, 0};
  p.search_type = search_type;
  // Kinds 1 and 2 deliver item by item and then a null; the higher kinds make one list call. The
  // callback member set here has to match the kind.
  if (search_type <= 2) p.callback.item = on_record;
  else p.callback.list = on_record_list;
  p.no_permission_callback = on_no_permission;
  p.user = reinterpret_cast<std::uintptr_t>(&c);
  return p;
}

TEST_F(RecordSearch, ADayGivesItsRecordingsInEachItemKind) {
  struct Case {
    std::uint32_t type;
    std::size_t size;
    std::vector<std::string> calls;
  };
  // Ties each search type to its item size and call pattern: the 56 and 76 byte items exist in
  // both forms, the 84 byte one as a list only.
  const Case cases[] = {{1, 56, {"item", "item", "item", "end"}},
                        {2, 76, {"item", "item", "item", "end"}},
                        {3, 56, {"list 3"}},
                        {4, 76, {"list 3"}},
                        {5, 84, {"list 3"}}};
  answer(kDay, 200, kThreeRecords);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type);
    host_calls c;
    g_item_size = k.size;
    auto p = day_record(c, k.type);
    void* h = KavroAsyncQueryRecordFileByDayV1(conn_.get(), &p);
    ASSERT_TRUE(c.wait());
    KavroAsyncQueryRecordFileStopV1(conn_.get(), h);
    EXPECT_EQ(c.calls, k.calls);
    ASSERT_EQ(c.items.size(), 3u);
    // True for 76 and 84 bytes: the longer item begins with the fields of the 76 byte one, so its
    // head is read through the same struct.
    const bool v1 = k.size != 56;
    KavroRecordFileItemV1 first{};
    KavroRecordFileItem short_first{};
    if (v1) std::memcpy(&first, c.items[0].data(), 76);
    else std::memcpy(&short_first, c.items[0].data(), 56);
    const std::uint32_t size_field = v1 ? first.size : short_first.size;
    // The size field gives the full item size, so a V2 item says 84 even though only 76 bytes were
    // copied here.
    EXPECT_EQ(size_field, k.size);
    const KavroDateTime begin = v1 ? first.begin : short_first.begin;
    EXPECT_EQ(begin.year, 2026);
    EXPECT_EQ(begin.month, 1);
    EXPECT_EQ(begin.day, 5);
    EXPECT_EQ(begin.hour, 10);
    const std::uint32_t* ex = v1 ? first.record_type_ex : short_first.record_type_ex;
    EXPECT_EQ(std::vector<std::uint32_t>(ex, ex + 4), (std::vector<std::uint32_t>{1, 2, 3, 4})) << "first four only";
    // "motion_long" is cut to eight characters. The explicit length avoids relying on a terminator
    // after them.
    EXPECT_EQ(std::string(v1 ? first.new_record_type : short_first.new_record_type, 8), "motion_l");
    EXPECT_EQ(v1 ? first.lock : short_first.lock, 1);
    if (v1) {
      EXPECT_EQ(first.record_id, 11u);
      EXPECT_EQ(first.disk_event_id, 21u);
      EXPECT_EQ(first.file_size, 1000u);
      // The recording has the flag set, but only the type 4 list passes it on; types 2 and 5 leave
      // it at 0.
      EXPECT_EQ(first.dst_flag, k.type == 4 ? 1 : 0);
    }
    // The array is handed over as JSON text wrapped in an object under its own key. Recordings
    // without it get a null pointer.
    if (k.type == 5) { EXPECT_EQ(c.texts, (std::vector<std::string>{R"({"record_type_arr":[{"a":1}]})", "(null)", "(null)"})); }
  }
}

TEST_F(RecordSearch, TheDayBodyCarriesTheRecordsFields) {
  answer(kDay, 200, kThreeRecords);
  host_calls c;
  g_item_size = 56;
  auto p = day_record(c, 3);
  p.record_type_ex[0] = 5;
  p.record_type_ex[2] = 7;
  // The host gives JSON text, which must be embedded as an array and not as a string; the last
  // check below indexes into it.
  p.record_type_arr = R"([{"type":"ai"}])";
  p.smart_region = 1;
  p.smart_region_values[17] = 9;
  void* h = KavroAsyncQueryRecordFileByDayV1(conn_.get(), &p);
  ASSERT_TRUE(c.wait());
  KavroAsyncQueryRecordFileStopV1(conn_.get(), h);
  const Json::Value d = last_body(kDay)["data"];
  EXPECT_EQ(d["channel"][0].asString(), "Cam \"5\"");
  EXPECT_EQ(d["start_date"].asString(), "01/05/2026");
  EXPECT_EQ(d["end_time"].asString(), "23:59:59");
  EXPECT_EQ(d["record_type"].asUInt(), 0xFFu);
  EXPECT_EQ(d["stream_mode"].asString(), "Mainstream");
  Json::Value ex(Json::arrayValue);
  ex.append(5);
  ex.append(0);
  ex.append(7);
  // The zero between 5 and 7 has to be sent too, since it keeps the 7 at index 2.
  EXPECT_EQ(d["record_type_ex"], ex);
  EXPECT_EQ(d["smart_region"].size(), 18u);
  EXPECT_EQ(d["smart_region"][17].asUInt(), 9u);
  EXPECT_EQ(d["record_type_arr"][0]["type"].asString(), "ai");
}

// In list form an empty day and a failed search look the same to the host, a single null list;
// just the missing permission has its own call.
TEST_F(RecordSearch, BadDayAnswersAndRecordsEndInTheFailureCall) {
  struct Case {
    int status;
    std::string body;
    std::uint32_t channel;
    std::string call;
    const char* why;
  };
  const Case cases[] = {
      {200, R"({"data":{"record":[[],[]]}})", 4, "none", "no recording"},
      {200, R"({"data":{"record":[[{"record_type":"x"}]]}})", 4, "none", "a text where a number belongs"},
      {200, "[", 4, "none", "no JSON"},
      {200, kThreeRecords, 200, "none", "a channel without a name"},
      {400, R"({"error_code":"no_permission"})", 4, "no_permission 1/0", "no permission"},
      {400, R"({"error_code":"other"})", 4, "none", "another 400"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    answer(kDay, k.status, k.body);
    host_calls c;
    g_item_size = 56;
    auto p = day_record(c, 3);
    // Only sixteen channels have names, so 200 cannot be turned into one and the search fails
    // although the prepared answer is good.
    p.channel = k.channel;
    void* h = KavroAsyncQueryRecordFileByDayV1(conn_.get(), &p);
    ASSERT_TRUE(c.wait());
    KavroAsyncQueryRecordFileStopV1(conn_.get(), h);
    EXPECT_EQ(c.calls, (std::vector<std::string>{k.call}));
  }
}

TEST_F(RecordSearch, StopEndsASearchWhoseAnswerIsLate) {
  testdevice::http_api_fault f;
  f.status = 200;
  f.body = kThreeRecords;
  // Longer than the two seconds allowed below, so a stop that merely waited for the answer would
  // fail the test.
  f.delay_ms = 4000;
  dev_->set_fault(kDay, f);
  host_calls c;
  g_item_size = 56;
  auto p = day_record(c, 3);
  void* h = KavroAsyncQueryRecordFileByDayV1(conn_.get(), &p);
  // Makes sure the request is already at the device, so the stop hits a search in flight and not
  // one that has yet to start.
  ASSERT_TRUE(dev_->wait_for(kDay, 1, 4000));
  const auto before = std::chrono::steady_clock::now();
  KavroAsyncQueryRecordFileStopV1(conn_.get(), h);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  // There is no wait() here on purpose: the closing call must have been made by the time the stop
  // returns.
  EXPECT_EQ(c.calls, (std::vector<std::string>{"none"}));
}

TEST(RecordSearchExports, MissingArgumentsGiveNothing) {
  ASSERT_EQ(KavroInit(), 1);
  KavroQueryRecordFileByMonthParam m{};
  KavroQueryRecordFileByDayParam d{};
  // Serves only as a non-null address. It is no connection, so the null second argument has to be
  // noticed before the first is used.
  int dummy = 0;
  EXPECT_EQ(KavroAsyncQueryRecordFileByMonthV1(nullptr, &m), nullptr);
  EXPECT_EQ(KavroAsyncQueryRecordFileByMonthV1(&dummy, nullptr), nullptr);
  EXPECT_EQ(KavroAsyncQueryRecordFileByDayV1(nullptr, &d), nullptr);
  EXPECT_EQ(KavroAsyncQueryRecordFileByDayV1(&dummy, nullptr), nullptr);
  KavroAsyncQueryRecordFileStopV1(nullptr, nullptr);
  KavroAsyncQueryRecordFileStopV1(&dummy, nullptr);
  EXPECT_EQ(KavroRelease(), 0);
}

}  // namespace
