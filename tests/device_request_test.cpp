// Device requests through the exports against the test device after a real
// login: the bytes the device receives, the result the host gets and the
// callbacks it sees, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"
#include "protocol/protocol.h"
#include "runtime/runtime.h"
#include "runtime/time_source.h"
#include "session/session.h"
#include "testdevice/device.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using kavro::load_le32;
using kavro::store_le32;

// What the host's callbacks saw, one text per call.
struct trace_log {
  // Guards lines, which library callbacks append to while the test thread waits on it or takes it.
  // Every method here locks it, so a callback must not already hold it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // Adding a line wakes the waiters each time, because wait_for counts lines and only the waiter
  // knows how many it needs.
  void add(std::string s) {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(std::move(s));
    cv.notify_all();
  }
  // Returns true as soon as at least n lines are present, at once when n is 0, and false on
  // time-out. Surplus lines do not show in the result, so callers that must rule out extra
  // deliveries sleep afterwards and then compare what take returns.
  bool wait_for(std::size_t n, int ms = 3000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return lines.size() >= n; });
  }
  // Hands over all lines and leaves the log empty. The explicit clear matters because a moved-from
  // vector has no guaranteed contents, and a leftover line would be counted in the next case.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(m);
    auto out = std::move(lines);
    lines.clear();
    return out;
  }
};
trace_log g_trace;
// A recognisable non-null value that is compared and never dereferenced. It shows that the library
// passes the host's user pointer through unchanged.
void* const kUser = reinterpret_cast<void*>(0x5A);

// Gives two lowercase digits per byte, high half first, so the bytes 0x0A 0xB1 become "0ab1". A
// length of 0 gives an empty string and reads nothing.
std::string hex(const void* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<const std::uint8_t*>(p)[i];
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
// Reduces the pointer to one letter, so a lost or altered user value turns the expected "u" into
// "?" and fails the comparison of trace lines.
std::string user_tag(void* user) { return user == kUser ? "u" : "?"; }

// A record walk shows each record's size field and the byte after it.
void on_walk(const std::uint8_t* r, void* user) {
  // A null record is the end mark of a walk. Any other record needs at least 5 readable bytes, the
  // size field and the tag: a 56-byte record with tag 1 gives "rec 56:1 u".
  g_trace.add(r ? "rec " + std::to_string(load_le32(r)) + ":" + std::to_string(r[4]) + " " + user_tag(user)
                : "end " + user_tag(user));
}
void on_walk_stride(const std::uint8_t* r, void* user, std::uint32_t stride) {
  // Record lines show the stride in place of the user tag, so the user value is checked only at
  // the end mark. The size field and the stride can differ: "rec76 76:1 /80" is a record that says
  // 76 while the next one lies 80 bytes further on.
  g_trace.add(r ? "rec76 " + std::to_string(load_le32(r)) + ":" + std::to_string(r[4]) + " /" + std::to_string(stride)
                : "end76 " + user_tag(user));
}
// The count is logged even when there is nothing to read, and only the first record is looked at.
// Two 12-byte records starting with tag 1 give "array 2 u 12:1", and an empty delivery gives
// "array 0 u".
void on_array(const void* records, std::uint32_t count, void* user) {
  std::string s = "array " + std::to_string(count) + " " + user_tag(user);
  if (records != nullptr && count != 0) {
    const auto* r = static_cast<const std::uint8_t*>(records);
    s += " " + std::to_string(load_le32(r)) + ":" + std::to_string(r[4]);
  }
  g_trace.add(s);
}
void on_text(const char* text, std::uint32_t length, void* user) {
  // Reads the byte just past the stated length, so the library has to provide a terminator that
  // length does not count. A null text is logged as "(null)" and also gets the "unterminated"
  // suffix.
  g_trace.add("text " + std::string(text ? text : "(null)") + " " + std::to_string(length) + " " + user_tag(user) +
              (text && text[length] == '\0' ? "" : " unterminated"));
}
void on_message(std::uint32_t code, const void* data, std::uint32_t length, void* user) {
  // A null pointer is written as "null", which keeps the empty delivery at a connection's close
  // apart from a payload of length 0, whose hex is an empty string.
  g_trace.add("msg " + std::to_string(code) + " " + (data ? hex(data, length) : "null") + " " + user_tag(user));
}
void on_result(std::uint32_t ok, const void* data, std::uint32_t length, void* user) {
  g_trace.add("result " + std::to_string(ok) + " " + (data ? hex(data, length) : "null") + " " + user_tag(user));
}
void on_error_block(const std::uint8_t* block, void* user) {
  // Byte 0 is reported by itself and the other 255 are only counted when non-zero, so the block
  // must be 256 bytes long. "error 1/0 u" means that byte 0 is 1 and all the rest are zero.
  int nonzero = 0;
  for (int i = 1; i < 256; ++i) nonzero += block[i] != 0;
  g_trace.add("error " + std::to_string(block[0]) + "/" + std::to_string(nonzero) + " " + user_tag(user));
}
// This callback type carries neither a user pointer nor a length, so the line has no user tag and
// the payload is tested for null but not read.
void on_picture_reply(std::uint32_t ack, const void* payload) {
  g_trace.add("picture " + std::to_string(ack) + (payload ? "" : " null"));
}
void on_param(const std::uint8_t* r, void* user) {
  // Parameter headers come without an end mark, so no case expects a "param null" line; if one
  // appears, the comparison fails.
  g_trace.add(r ? "param " + std::to_string(load_le32(r)) + ":" + std::to_string(r[4]) + " " + user_tag(user)
                : "param null");
}

// Records of `size` bytes with size field `size` and byte 4 = tag, back to back.
bytes records(std::uint32_t size, std::initializer_list<std::uint8_t> tags) {
  // The size must be at least 4, because the size field is written unconditionally. records(56,
  // {1, 2}) gives 112 bytes, with size fields at offsets 0 and 56 and tags at 4 and 60.
  bytes out;
  for (auto t : tags) {
    bytes r(size, 0);
    store_le32(r.data(), size);
    // A record of just 4 bytes has no byte 4, so its tag is dropped.
    if (size > 4) r[4] = t;
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// A parameter list as the device sends it: u32 body, header, u32 L, elements.
bytes param_list(const bytes& header, const std::vector<bytes>& elements, std::int64_t body_delta = 0) {
  // Appends a little-endian word. The old size is remembered as an offset, not a pointer, because
  // the resize may move the storage.
  auto put32 = [](bytes& b, std::uint32_t v) {
    const std::size_t at = b.size();
    b.resize(at + 4);
    store_le32(b.data() + at, v);
  };
  bytes area;
  for (const auto& e : elements) {
    // Each element gets a slot size in front, separate from the size field inside the element.
    // Tests can therefore make the two disagree.
    put32(area, static_cast<std::uint32_t>(e.size()));
    area.insert(area.end(), e.begin(), e.end());
  }
  bytes body = header;
  // Without elements the length word L is left out altogether instead of being written as 0. With
  // an 8-byte header and elements of 8 and 6 bytes, L is (4+8)+(4+6)=22, the body is 8+4+22=34 and
  // the whole list takes 38 bytes.
  if (!elements.empty()) {
    put32(body, static_cast<std::uint32_t>(area.size()));
    body.insert(body.end(), area.begin(), area.end());
  }
  bytes out;
  out.reserve(4 + body.size());
  // body_delta changes only the announced size and never the bytes that follow. With an 8-byte
  // header, no elements and a delta of 1, the list announces 9 bytes but carries 8.
  put32(out, static_cast<std::uint32_t>(static_cast<std::int64_t>(body.size()) + body_delta));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// n must be at least 4, since the first four bytes of the fill are overwritten with n itself.
bytes block_with_own_size(std::uint32_t n, std::uint8_t fill) {
  bytes b(n, fill);
  store_le32(b.data(), n);
  return b;
}

// Serves the cases that care only about the length of the search block, not about where its fields
// land.
void is152(const bytes& sent) { EXPECT_EQ(sent.size(), 152u); }

// A scripted reply: main 0 answers with the request's main; sub kEcho with its sub.
constexpr std::uint32_t kEcho = 0x10000;
struct scripted {
  std::uint16_t ack = 0;
  std::uint16_t main = 0;
  // The field is 32 bits wide so that kEcho, 0x10000, lies outside the 16-bit range of real subs.
  // That leaves every sub, including 0, available for scripting, whereas main uses 0 as its echo
  // mark and so cannot be scripted as 0.
  std::uint32_t sub = kEcho;
  bytes payload{};
};

// Gives each test a fresh library start, a test device and a finished login. The device's handler
// stores every request except heartbeats and answers it from the current script, so a test sets
// the script, makes a call, waits for the request and then checks the request, the result and the
// trace.
class DeviceRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    // The log is shared by the whole process, so lines left by an earlier test are thrown away
    // before this one starts.
    g_trace.take();
    testdevice::config cfg;
    cfg.user = "admin";
    cfg.password = "pw";
    cfg.secure_mode = secure_mode();
    dev_ = std::make_unique<testdevice::device>(cfg);
    ASSERT_TRUE(dev_->start());
    // The handler is installed before the library connects, so it sees the first request of the
    // login session. It runs while the test thread uses the same members, hence the lock around
    // requests_ and script_.
    dev_->on_message([this](testdevice::session& s, const testdevice::message& m) {
      // Heartbeats are answered but not recorded. If they were, they would upset wait_requests and
      // could take the place of the request a test expects at the front.
      if (m.main == testdevice::kMainHeartbeat) {
        s.reply(m, 0);
        return;
      }
      std::vector<scripted> replies;
      {
        std::lock_guard<std::mutex> g(script_mutex_);
        requests_.push_back(m);
        // The script is copied and not used up, so every later request gets the same replies until
        // script is called again. The copy also lets the replies be sent without holding the lock,
        // which the status callback needs too.
        replies = script_;
      }
      // Waiters are woken before any reply goes out, so wait_requests returning says only that the
      // request arrived, not that its replies were sent.
      script_cv_.notify_all();
      for (const auto& r : replies) {
        testdevice::reply out;
        out.ack = r.ack;
        out.main = r.main ? r.main : m.main;
        // The comparison with kEcho has to come before the narrowing, because 0x10000 cast to 16
        // bits would become 0, which is a valid sub.
        out.sub = r.sub == kEcho ? m.sub : static_cast<std::uint16_t>(r.sub);
        // The library pairs replies with requests by this number, so every scripted reply repeats
        // the one from the request.
        out.seq = m.seq;
        out.payload = r.payload;
        s.send(out);
      }
    });
    KavroLoginParam p{};
    p.address = "127.0.0.1";
    p.port = dev_->tcp_port();
    p.user_name = "admin";
    p.password = "pw";
    // The fixture travels as an integer and is turned back into a pointer in the callback. It must
    // outlive the connection, which is why TearDown stops the connection while the members still
    // exist.
    p.user = reinterpret_cast<std::uintptr_t>(this);
    p.status_callback = [](std::uint32_t code, std::uintptr_t user) {
      auto* self = reinterpret_cast<DeviceRequest*>(user);
      std::lock_guard<std::mutex> g(self->script_mutex_);
      self->status_.push_back(code);
      self->script_cv_.notify_all();
    };
    p.protocol = 1;
    p.has_real_protocol = 1;
    handle_ = KavroConnectionStartV1(&p);
    ASSERT_NE(handle_, nullptr);
    std::unique_lock<std::mutex> g(script_mutex_);
    // The predicate searches all statuses so far, so a 101 that arrived before the wait began
    // still counts. Tests start only once it has been seen; otherwise their calls could meet a
    // connection that is not logged in and get 0.
    ASSERT_TRUE(script_cv_.wait_for(g, std::chrono::seconds(5), [&] {
      return std::find(status_.begin(), status_.end(), 101u) != status_.end();
    }));
  }
  void TearDown() override {
    // The connection goes first, while the device is still there. The check covers a SetUp that
    // failed before a handle existed.
    if (handle_) KavroConnectionStop(&handle_);
    if (dev_) dev_->stop();
    // The time scale belongs to the library and not to the connection, so a test that sped it up
    // would otherwise change the time-outs of the tests after it.
    kavro::set_time_speedup(1);
    EXPECT_EQ(KavroRelease(), 0);
  }
  // SetUp calls this, not the constructor, so the override of a derived fixture is already in
  // force when the device is configured.
  virtual std::uint32_t secure_mode() const { return 0; }

  // Replaces the whole script. It must run before the call it is meant for, since the device
  // copies the script at the moment a request arrives. An empty script makes the device record
  // requests and stay silent.
  void script(std::vector<scripted> replies) {
    std::lock_guard<std::mutex> g(script_mutex_);
    script_ = std::move(replies);
  }
  // Returns a copy, so an element taken from the result must itself be copied; a reference to
  // requests().front() would dangle after the statement.
  std::vector<testdevice::message> requests() {
    std::lock_guard<std::mutex> g(script_mutex_);
    return requests_;
  }
  // Waits for at least n requests since the last clear_requests, and false means time-out. The
  // same condition variable also signals status changes, which simply make the predicate run
  // again.
  bool wait_requests(std::size_t n, int ms = 3000) {
    std::unique_lock<std::mutex> g(script_mutex_);
    return script_cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return requests_.size() >= n; });
  }
  void clear_requests() {
    std::lock_guard<std::mutex> g(script_mutex_);
    requests_.clear();
  }
  // Gives access to the connection object behind the opaque handle, for arguments that the exports
  // do not let a host pass.
  kavro::device_connection* conn() { return static_cast<kavro::device_connection*>(handle_); }

  std::unique_ptr<testdevice::device> dev_;
  void* handle_ = nullptr;
  // Guards script_, requests_ and status_, which the device's handler, the status callback and the
  // test thread all use.
  std::mutex script_mutex_;
  std::condition_variable script_cv_;
  std::vector<scripted> script_;
  std::vector<testdevice::message> requests_;
  std::vector<std::uint32_t> status_;
};

// Runs the same login with the device's secure mode set to 4, the value its test then expects as
// the envelope of a request.
class DeviceRequestSecure : public DeviceRequest {
  std::uint32_t secure_mode() const override { return 4; }
};

// The result is the query's sequence number.
constexpr std::uint32_t kSeq = 0xFFFFFFFF;
// Marks a call that returns nothing, so the result check is skipped. The request itself is still
// expected at the device and is checked like any other.
constexpr std::uint32_t kNothingSent = 0xFFFFFFFE;

// One row of the table: what to call, what the device must receive, what it answers, and what the
// host must then see.
struct KindCase {
  const char* why;
  std::function<std::uint32_t(void* handle)> call;
  std::uint16_t main;
  std::uint16_t sub;
  std::function<void(const bytes& sent)> check_sent;  // null: no payload expected
  std::vector<scripted> replies;
  std::uint32_t result;
  // Holds the lines from callbacks and also lines the call lambda adds after the export returns,
  // such as "buf ..." or "ptz ...", so one comparison covers callback order and buffer contents.
  std::vector<std::string> trace;
};

// Storage for the records of the cases: queries read them after the call.
KavroPTZParam g_ptz;
KavroSimpleCmdParam g_simple;
KavroReqControlParam g_control;
KavroRemoteTestParam g_remote;
KavroPictureQueryParam g_picture;
KavroParamQuery g_param;
KavroParamQueryEx g_param_ex;
KavroTemporaryParam g_temp;
KavroRecordQuery g_record;
KavroRecordQueryEx g_record_ex;
KavroNewRecordQuery g_new_record;
KavroSetParamRecord g_set;
KavroSetParamExRecord g_set_ex;
KavroParamJson g_json;
KavroAsyncParamJson g_async_json;
KavroRecordFileMonth g_month;
KavroRecordFileDay g_day;
// Backing storage for the pointers placed in the records above. Each case refills what it uses, so
// rows do not depend on one another.
bytes g_block, g_header, g_elements;
std::uint8_t g_buffer[64];
std::uint8_t g_array[64];

template <typename T>
T zeroed() {
  // Clears every byte of the record, padding and all union members included, so fields a case does
  // not set are zero or null. T must be a plain type for this to be valid.
  T t;
  std::memset(&t, 0, sizeof t);
  return t;
}

// Builds one or more rows for each of the kinds 1 to 23; the number at the start of the text is
// the kind. A row lists text, call, expected main and sub, payload check, replies, result and
// trace. A reply in braces is ack, main, sub, payload, so {50, 0, kEcho, {}} is ack 50 with the
// request's own head and no payload.
std::vector<KindCase> kind_cases() {
  std::vector<KindCase> v;
  v.push_back({"1: PTZ, reply of sub 52 writes 32 bytes at offset 4",
               [](void* h) {
                 g_ptz = zeroed<KavroPTZParam>();
                 g_ptz.word_0 = 9;
                 // This byte sits at offset 36+7=43, the last of the 44 bytes sent, so finding
                 // 0x77 there shows that the whole record travels.
                 g_ptz.bytes_36[7] = 0x77;
                 const auto r = static_cast<std::uint32_t>(KavroPTZControl(h, 5, &g_ptz));
                 // The reply has 40 bytes but only 32 may be written. The 33rd byte printed must
                 // still be 00 and word_0 must still be 9, which shows that neither side of the
                 // reply area was touched.
                 g_trace.add("ptz " + hex(g_ptz.reply_data, 33) + " " + std::to_string(g_ptz.word_0));
                 return r;
               },
               101, 5,
               [](const bytes& s) {
                 ASSERT_EQ(s.size(), 44u);
                 EXPECT_EQ(load_le32(s.data()), 9u);
                 EXPECT_EQ(s[43], 0x77);
               },
               {{0, 0, 52, bytes(40, 0xAB)}},
               1,
               {"ptz " + repeat("ab", 32) + "00 9"}});
  v.push_back({"1: PTZ, other sub leaves the record",
               [](void* h) {
                 g_ptz = zeroed<KavroPTZParam>();
                 const auto r = static_cast<std::uint32_t>(KavroPTZControl(h, 6, &g_ptz));
                 // The reply is accepted and gives 1, but its sub is 53 and not 52, so its eight
                 // bytes of 0xAB must not reach the record.
                 g_trace.add("ptz " + hex(g_ptz.reply_data, 2));
                 return r;
               },
               101, 6, [](const bytes& s) { EXPECT_EQ(s.size(), 44u); }, {{0, 0, 53, bytes(8, 0xAB)}}, 1,
               {"ptz 0000"}});
  v.push_back({"1: PTZ without a record survives a reply with data",
               [](void* h) { return static_cast<std::uint32_t>(KavroPTZControl(h, 7, nullptr)); }, 101, 7, nullptr,
               {{0, 0, 52, bytes(8, 0xAB)}}, 1, {}});
  v.push_back({"1: refusal 50 gives 2, other refusals 0",
               [](void* h) { return static_cast<std::uint32_t>(KavroPTZControl(h, 8, nullptr)); }, 101, 8, nullptr,
               {{50, 0, kEcho, {}}}, 2, {}});
  v.push_back({"1: refusal 7 gives 0",
               [](void* h) { return static_cast<std::uint32_t>(KavroPTZControl(h, 8, nullptr)); }, 101, 8, nullptr,
               {{7, 0, kEcho, {}}}, 0, {}});
  v.push_back({"2: simple command sends an n-block and waits for nothing",
               [](void* h) {
                 // No length is passed: the library takes it from the first word of the block. The
                 // device then sees that word again in front of the block, 4+12=16 bytes.
                 g_block = block_with_own_size(12, 0x31);
                 g_simple = zeroed<KavroSimpleCmdParam>();
                 g_simple.main_cmd = 0x1234;
                 g_simple.sub_cmd = 3;
                 g_simple.block = g_block.data();
                 KavroSimpleCmd(h, &g_simple);
                 return kNothingSent;
               },
               0x1234, 3,
               [](const bytes& s) {
                 ASSERT_EQ(s.size(), 16u);
                 EXPECT_EQ(load_le32(s.data()), 12u);
                 EXPECT_EQ(bytes(s.begin() + 4, s.end()), block_with_own_size(12, 0x31));
               },
               {}, kNothingSent, {}});
  v.push_back({"3: control copies the reply cut to the room",
               [](void* h) {
                 std::memset(g_buffer, 0, sizeof g_buffer);
                 g_control = zeroed<KavroReqControlParam>();
                 g_control.main_cmd = 600;
                 g_control.sub_cmd = 2;
                 g_control.data = "hello";
                 g_control.data_length = 5;
                 g_control.reply_buffer = g_buffer;
                 // There is room for 4 of the 6 reply bytes. Five bytes are printed afterwards,
                 // and the final 00 shows that the copy stopped in time.
                 g_control.reply_size = 4;
                 const auto r = KavroReqControl(h, &g_control);
                 g_trace.add("buf " + hex(g_buffer, 5));
                 return r;
               },
               600, 2, [](const bytes& s) { EXPECT_EQ(std::string(s.begin(), s.end()), "hello"); },
               {{0, 0, kEcho, {1, 2, 3, 4, 5, 6}}}, 1, {"buf 0102030400"}});
  v.push_back({"4: remote test 723 goes as 211/723 and gathers the list elements",
               [](void* h) {
                 g_block = block_with_own_size(8, 0x42);
                 g_remote = zeroed<KavroRemoteTestParam>();
                 // Main 723 is sent as sub 723 of main 211, yet the callback still gets 723 as its
                 // code. The elements arrive joined and without slot sizes: one of 6 bytes and one
                 // of 5 make a single message of 11 bytes.
                 g_remote.main_cmd = 723;
                 g_remote.data = g_block.data();
                 g_remote.user = kUser;
                 g_remote.callback = on_message;
                 return static_cast<std::uint32_t>(KavroRemoteTest(h, &g_remote));
               },
               211, 723,
               [](const bytes& s) {
                 ASSERT_EQ(s.size(), 12u);
                 EXPECT_EQ(load_le32(s.data()), 8u);
               },
               {{0, 0, kEcho, param_list(block_with_own_size(4, 0), {{6, 0, 0, 0, 0xC1, 0xC2}, {5, 0, 0, 0, 0xD1}})}},
               1, {"msg 723 06000000c1c205000000d1 u"}});
  v.push_back({"4: remote test of another main delivers the payload",
               [](void* h) {
                 g_remote = zeroed<KavroRemoteTestParam>();
                 g_remote.main_cmd = 301;
                 g_remote.data = "ab";
                 // For this main the data goes out exactly as given, with data_length as its
                 // length and no size word in front.
                 g_remote.data_length = 2;
                 g_remote.user = kUser;
                 g_remote.callback = on_message;
                 return KavroRemoteTestEx(h, &g_remote);
               },
               301, 0, [](const bytes& s) { EXPECT_EQ(std::string(s.begin(), s.end()), "ab"); },
               {{0, 0, kEcho, {9, 8}}}, kSeq, {"msg 301 0908 u"}});
  v.push_back({"5: picture query walks 56-byte records",
               [](void* h) {
                 g_picture = zeroed<KavroPictureQueryParam>();
                 g_picture.query_type = 104;
                 g_picture.query[0] = 0x11;
                 // The first and last of the 152 query bytes are marked, which shows that the
                 // block is sent whole and unshifted.
                 g_picture.query[151] = 0x22;
                 g_picture.picture_callback = on_walk;
                 g_picture.user = kUser;
                 return KavroQueryOrDelPicture(h, &g_picture);
               },
               111, 104,
               [](const bytes& s) {
                 ASSERT_EQ(s.size(), 152u);
                 EXPECT_EQ(s[0], 0x11);
                 EXPECT_EQ(s[151], 0x22);
               },
               {{0, 0, kEcho, records(56, {1, 2})}}, kSeq, {"rec 56:1 u", "rec 56:2 u", "end u"}});
  v.push_back({"5: picture delete passes ack and payload",
               [](void* h) {
                 // A non-zero ack does not change the result, which is still the sequence number.
                 // The host learns of ack 3 only through the delete callback.
                 g_picture = zeroed<KavroPictureQueryParam>();
                 g_picture.query_type = 105;
                 g_picture.delete_callback = on_picture_reply;
                 return KavroQueryOrDelPicture(h, &g_picture);
               },
               111, 105, [](const bytes& s) { EXPECT_EQ(s.size(), 152u); }, {{3, 0, kEcho, {1}}}, kSeq,
               {"picture 3"}});
  v.push_back({"6: parameter query converts header and elements",
               [](void* h) {
                 g_block = block_with_own_size(8, 0x55);
                 g_param = zeroed<KavroParamQuery>();
                 g_param.param_type = 77;
                 g_param.request_block = g_block.data();
                 // The device's header has 8 bytes and the host asks for 12, so the callback sees
                 // a header whose size field says 12. The same happens to the 6-byte element,
                 // delivered as an 8-byte one. Unlike the record walks, the elements end without
                 // an end mark.
                 g_param.param_size = 12;
                 g_param.param_callback = on_param;
                 g_param.element_size = 8;
                 g_param.element_callback = on_walk;
                 g_param.context = kUser;
                 return static_cast<std::uint32_t>(KavroQueryParam(h, &g_param));
               },
               211, 77, [](const bytes& s) { EXPECT_EQ(s.size(), 12u); },
               {{0, 0, kEcho, param_list(records(8, {3}), {records(8, {4}), records(6, {5})})}}, 1,
               {"param 12:3 u", "rec 8:4 u", "rec 8:5 u"}});
  v.push_back({"6: a list whose size lies gives 0",
               [](void* h) {
                 // The list announces 9 bytes after its first word but only 8 follow. It is
                 // rejected as a whole, so the header callback is not called even though the
                 // header itself is complete.
                 g_param = zeroed<KavroParamQuery>();
                 g_param.param_type = 77;
                 g_param.param_size = 8;
                 g_param.param_callback = on_param;
                 g_param.context = kUser;
                 return static_cast<std::uint32_t>(KavroQueryParam(h, &g_param));
               },
               211, 77, nullptr, {{0, 0, kEcho, param_list(records(8, {3}), {}, 1)}}, 0, {}});
  v.push_back({"6: refusal 50 gives 2 and no output",
               [](void* h) {
                 // The refused reply carries a well-formed list, so the missing callback comes
                 // from the ack and not from a parsing failure.
                 g_param = zeroed<KavroParamQuery>();
                 g_param.param_type = 78;
                 g_param.param_callback = on_param;
                 g_param.context = kUser;
                 return static_cast<std::uint32_t>(KavroQueryDefaultParam(h, &g_param, 215));
               },
               215, 78, nullptr, {{50, 0, kEcho, param_list(records(8, {3}), {})}}, 2, {}});
  v.push_back({"7: built-in receivers fill buffer and array while slots last",
               [](void* h) {
                 std::memset(g_buffer, 0, sizeof g_buffer);
                 std::memset(g_array, 0, sizeof g_array);
                 g_param_ex = zeroed<KavroParamQueryEx>();
                 g_param_ex.param_type = 79;
                 g_param_ex.param_buffer = g_buffer;
                 g_param_ex.param_size = 8;
                 g_param_ex.element_array = g_array;
                 g_param_ex.element_size = 8;
                 // Three elements arrive for two slots. The third is dropped without turning the
                 // result into a failure, and the 17th printed byte stays 00 to show that nothing
                 // was written past slot two.
                 g_param_ex.element_slots = 2;
                 const auto r = KavroQueryParamEx(h, &g_param_ex);
                 g_trace.add("buf " + hex(g_buffer, 9) + " arr " + hex(g_array, 17));
                 return static_cast<std::uint32_t>(r);
               },
               211, 79, nullptr,
               {{0, 0, kEcho, param_list(records(8, {3}), {records(8, {4}), records(8, {5}), records(8, {6})})}}, 1,
               {"buf 080000000300000000 arr 08000000040000000800000005000000" "00"}});
  v.push_back({"8: temporary parameter with no room copies nothing",
               [](void* h) {
                 // The 0xEE fill makes any write visible, even one of zeros. With a reply size of
                 // 0 none of the 40 bytes may be copied, yet the call still succeeds.
                 std::memset(g_buffer, 0xEE, sizeof g_buffer);
                 g_temp = zeroed<KavroTemporaryParam>();
                 g_temp.main_cmd = 640;
                 g_temp.sub_cmd = 1;
                 g_temp.data = "xy";
                 g_temp.data_length = 2;
                 g_temp.reply_buffer = g_buffer;
                 g_temp.reply_size = 0;
                 const auto r = KavroQueryTemporaryParam(h, &g_temp);
                 g_trace.add("buf " + hex(g_buffer, 2));
                 return static_cast<std::uint32_t>(r);
               },
               640, 1, [](const bytes& s) { EXPECT_EQ(std::string(s.begin(), s.end()), "xy"); },
               {{0, 0, kEcho, bytes(40, 1)}}, 1, {"buf eeee"}});
  v.push_back({"8: temporary parameter copy to the callback, cut to the size",
               [](void* h) {
                 g_temp = zeroed<KavroTemporaryParam>();
                 g_temp.main_cmd = 640;
                 g_temp.sub_cmd = 2;
                 // The callback gets a copy limited to 8 bytes, but the size field inside keeps
                 // the device's 12. This differs from the parameter query, where the field is
                 // changed to the host's size.
                 g_temp.reply_size = 8;
                 g_temp.header_callback = on_param;
                 g_temp.context = kUser;
                 return static_cast<std::uint32_t>(KavroQueryTemporaryParam(h, &g_temp));
               },
               640, 2, nullptr, {{0, 0, kEcho, records(12, {7})}}, 1, {"param 12:7 u"}});
  v.push_back({"8: neither buffer nor callback gives 0",
               [](void* h) {
                 // The request still goes out and the device accepts it. The result is 0 only
                 // because the host gave no place for the reply.
                 g_temp = zeroed<KavroTemporaryParam>();
                 g_temp.main_cmd = 640;
                 g_temp.sub_cmd = 2;
                 return static_cast<std::uint32_t>(KavroQueryTemporaryParam(h, &g_temp));
               },
               640, 2, nullptr, {{0, 0, kEcho, {1, 2}}}, 0, {}});
  v.push_back({"8: sub 0 reads a plain record array",
               [](void* h) {
                 // sub_cmd stays 0, so the payload is read as records back to back and not as a
                 // parameter list. The 12-byte records are delivered as 8-byte ones with the size
                 // field changed to match, and no end mark follows.
                 g_temp = zeroed<KavroTemporaryParam>();
                 g_temp.main_cmd = 650;
                 g_temp.element_size = 8;
                 g_temp.element_callback = on_walk;
                 g_temp.context = kUser;
                 return static_cast<std::uint32_t>(KavroQueryTemporaryParam(h, &g_temp));
               },
               650, 0, nullptr, {{0, 0, kEcho, records(12, {1, 2})}}, 1, {"rec 8:1 u", "rec 8:2 u"}});
  v.push_back({"9: record query 101 walks 56-byte records",
               [](void* h) {
                 // The device's record has 40 bytes and reaches the callback as one of 56, so the
                 // host can rely on the size it was built for.
                 g_record = zeroed<KavroRecordQuery>();
                 g_record.query_type = 101;
                 g_record.record56_callback = on_walk;
                 g_record.user = kUser;
                 return KavroQueryRecord(h, &g_record);
               },
               111, 101, [](const bytes& s) { EXPECT_EQ(s.size(), 152u); }, {{0, 0, kEcho, records(40, {1})}}, 1,
               {"rec 56:1 u", "end u"}});
  v.push_back({"9: record query of another type gives 0",
               [](void* h) {
                 // The request is sent and answered, but 103 has no delivery here. The callback is
                 // set to show that it gets neither the record nor an end mark.
                 g_record = zeroed<KavroRecordQuery>();
                 g_record.query_type = 103;
                 g_record.record56_callback = on_walk;
                 g_record.user = kUser;
                 return KavroQueryRecord(h, &g_record);
               },
               111, 103, is152, {{0, 0, kEcho, records(56, {1})}}, 0, {}});
  v.push_back({"10: block A takes byte 184 and u32 200",
               [](void* h) {
                 g_record_ex = zeroed<KavroRecordQueryEx>();
                 g_record_ex.query_type = 102;
                 // The 0x33 fill makes the two replaced fields stand out: byte_184 lands at offset
                 // 56 and word_200 at 60, while the neighbours at 55 and 57 keep the fill.
                 std::memset(g_record_ex.query, 0x33, sizeof g_record_ex.query);
                 g_record_ex.byte_184 = 0x44;
                 g_record_ex.word_200 = 0x01020304;
                 g_record_ex.record12_callback = on_walk;
                 g_record_ex.user = kUser;
                 return KavroQueryRecordEx(h, &g_record_ex);
               },
               111, 102,
               [](const bytes& s) {
                 ASSERT_EQ(s.size(), 152u);
                 EXPECT_EQ(s[55], 0x33);
                 EXPECT_EQ(s[56], 0x44);
                 EXPECT_EQ(s[57], 0x33);
                 EXPECT_EQ(load_le32(s.data() + 60), 0x01020304u);
                 EXPECT_EQ(s[151], 0x33);
               },
               {{0, 0, kEcho, records(12, {1, 2})}}, 1, {"rec 12:1 u", "rec 12:2 u", "end u"}});
  v.push_back({"11: new record query 101 walks 76-byte records with the stride",
               [](void* h) {
                 // The 80-byte record is shown with its size field set to 76, while the callback
                 // still gets 80 as the stride. A host that steps by the size field would land
                 // inside the record.
                 g_new_record = zeroed<KavroNewRecordQuery>();
                 g_new_record.query_type = 101;
                 g_new_record.record76_callback = on_walk_stride;
                 g_new_record.user = kUser;
                 return KavroNewQueryRecordEx(h, &g_new_record);
               },
               112, 101, [](const bytes& s) { EXPECT_EQ(s.size(), 152u); }, {{0, 0, kEcho, records(80, {1})}}, 1,
               {"rec76 76:1 /80", "end76 u"}});
  v.push_back({"12: async record query 102 walks 12-byte records",
               [](void* h) {
                 g_record = zeroed<KavroRecordQuery>();
                 g_record.query_type = 102;
                 g_record.record12_callback = on_walk;
                 g_record.user = kUser;
                 return KavroAsyncQueryRecord(h, &g_record);
               },
               111, 102, is152, {{0, 0, kEcho, records(12, {5})}}, kSeq, {"rec 12:5 u", "end u"}});
  v.push_back({"13: ack 50 calls the error callback first, then the delivery",
               [](void* h) {
                 // The ack does not suppress the payload here: after the error block the record
                 // and the end mark are still delivered. The result stays the sequence number.
                 g_record_ex = zeroed<KavroRecordQueryEx>();
                 g_record_ex.query_type = 102;
                 g_record_ex.record12_callback = on_walk;
                 g_record_ex.error_callback = on_error_block;
                 g_record_ex.user = kUser;
                 return KavroAsyncQueryRecordEx(h, &g_record_ex);
               },
               111, 102, is152, {{50, 0, kEcho, records(12, {5})}}, kSeq,
               {"error 1/0 u", "rec 12:5 u", "end u"}});
  v.push_back({"14: set parameter sends a built list",
               [](void* h) {
                 g_header = records(8, {1});
                 // Both elements lie back to back, and the library finds the second through the
                 // size field of the first. The list sent takes 4+8+4+2*(4+8)=40 bytes.
                 g_elements = records(8, {2, 3});
                 g_set = zeroed<KavroSetParamRecord>();
                 g_set.param_type = 80;
                 g_set.header = g_header.data();
                 g_set.elements = g_elements.data();
                 g_set.element_count = 2;
                 return static_cast<std::uint32_t>(KavroSetParam(h, &g_set));
               },
               216, 80,
               [](const bytes& s) { EXPECT_EQ(s, param_list(records(8, {1}), {records(8, {2}), records(8, {3})})); },
               {{0, 0, kEcho, {}}}, 1, {}});
  v.push_back({"15: set parameter Ex sends the bytes when no list is asked",
               [](void* h) {
                 // build_list is 0, so data is sent byte for byte and needs no size field of its
                 // own.
                 g_set_ex = zeroed<KavroSetParamExRecord>();
                 g_set_ex.main_cmd = 217;
                 g_set_ex.sub_cmd = 4;
                 g_set_ex.data = "abc";
                 g_set_ex.data_length = 3;
                 return static_cast<std::uint32_t>(KavroSetParamEx(h, &g_set_ex));
               },
               217, 4, [](const bytes& s) { EXPECT_EQ(std::string(s.begin(), s.end()), "abc"); },
               {{0, 0, kEcho, {}}}, 1, {}});
  v.push_back({"15: set parameter Ex builds a list from header and elements",
               [](void* h) {
                 g_header = records(8, {1});
                 g_elements = records(12, {2});
                 g_set_ex = zeroed<KavroSetParamExRecord>();
                 g_set_ex.main_cmd = 217;
                 g_set_ex.data = g_header.data();
                 // A length that does not fit the 8-byte header shows that data_length is ignored
                 // once build_list is set; the header's own size field counts instead.
                 g_set_ex.data_length = 999;
                 g_set_ex.elements = g_elements.data();
                 g_set_ex.element_count = 1;
                 g_set_ex.build_list = 1;
                 return static_cast<std::uint32_t>(KavroSetParamEx(h, &g_set_ex));
               },
               217, 0, [](const bytes& s) { EXPECT_EQ(s, param_list(records(8, {1}), {records(12, {2})})); },
               {{0, 0, kEcho, {}}}, 1, {}});
  v.push_back({"16: JSON query hands a terminated text",
               [](void* h) {
                 // The seven reply bytes arrive without a terminator, which on_text then looks
                 // for. The reply's sub is 7 while the request's is 0, and it is accepted all the
                 // same.
                 g_json = zeroed<KavroParamJson>();
                 g_json.main_cmd = 900;
                 g_json.json = "{}";
                 g_json.json_length = 2;
                 g_json.reply_callback = on_text;
                 g_json.user = kUser;
                 return KavroQueryParamJson(h, &g_json);
               },
               900, 0, [](const bytes& s) { EXPECT_EQ(std::string(s.begin(), s.end()), "{}"); },
               {{0, 0, 7, {'{', '"', 'a', '"', ':', '1', '}'}}}, 1, {"text {\"a\":1} 7 u"}});
  v.push_back({"17: JSON setting",
               [](void* h) {
                 g_json = zeroed<KavroParamJson>();
                 g_json.main_cmd = 901;
                 g_json.json = "{\"b\":2}";
                 g_json.json_length = 7;
                 return KavroSetParamJson(h, &g_json);
               },
               901, 0, [](const bytes& s) { EXPECT_EQ(s.size(), 7u); }, {{0, 0, kEcho, {}}}, 1, {}});
  v.push_back({"18: async JSON query of 429 with the final flag ends with its first reply",
               [](void* h) {
                 // Two replies are scripted, but the query is over after the first, so "no" must
                 // not appear. With more than one reply in the script, the runner waits a little
                 // longer before it compares.
                 g_async_json = zeroed<KavroAsyncParamJson>();
                 g_async_json.main_cmd = 429;
                 g_async_json.json = "q";
                 g_async_json.json_length = 1;
                 g_async_json.callback.text = on_text;
                 g_async_json.user = kUser;
                 g_async_json.final_flag = 1;
                 return KavroAsyncStartQueryParamJson(h, &g_async_json);
               },
               429, 0, [](const bytes& s) { EXPECT_EQ(s, bytes{'q'}); },
               {{0, 0, kEcho, {'o', 'k'}}, {0, 0, kEcho, {'n', 'o'}}}, kSeq, {"text ok 2 u"}});
  v.push_back({"19: async JSON setting of 429 reports success",
               [](void* h) {
                 // The result callback gets 1 as its success value for an ack of 0, followed by
                 // the reply's payload.
                 g_async_json = zeroed<KavroAsyncParamJson>();
                 g_async_json.main_cmd = 429;
                 g_async_json.callback.result = on_result;
                 g_async_json.user = kUser;
                 g_async_json.final_flag = 1;
                 return KavroAsyncStartSetParamJson(h, &g_async_json);
               },
               429, 0, nullptr, {{0, 0, kEcho, {1}}}, kSeq, {"result 1 01 u"}});
  v.push_back({"20: month search sends block B",
               [](void* h) {
                 // Each field gets its own value so that a misplaced one shows up. The fields at 4
                 // to 28 move to 24 to 48, those at 116 and 124 to 4 and 12, word_32 to 20, and
                 // the 72 bytes at 44 to 64. The last 16 bytes of the block stay zero.
                 g_month = zeroed<KavroRecordFileMonth>();
                 g_month.word_0 = 0x0A0B0C0D;
                 g_month.bytes_4[0] = 0x11;
                 g_month.word_28 = 0x28;
                 g_month.word_32 = 0x32;
                 g_month.byte_36 = 0x36;
                 g_month.byte_43 = 0x43;
                 g_month.bytes_44[0] = 0x44;
                 g_month.bytes_44[71] = 0x45;
                 g_month.bytes_116[0] = 0x16;
                 g_month.bytes_124[7] = 0x24;
                 g_month.word_168 = 0x168;
                 g_month.record12_callback = on_walk;
                 g_month.user = kUser;
                 return KavroSyncQueryRecordFileByMonth(h, &g_month);
               },
               111, 102,
               [](const bytes& s) {
                 ASSERT_EQ(s.size(), 152u);
                 EXPECT_EQ(load_le32(s.data()), 0x0A0B0C0Du);
                 EXPECT_EQ(s[4], 0x16);
                 EXPECT_EQ(s[19], 0x24);
                 EXPECT_EQ(load_le32(s.data() + 20), 0x32u);
                 EXPECT_EQ(s[24], 0x11);
                 EXPECT_EQ(load_le32(s.data() + 48), 0x28u);
                 EXPECT_EQ(s[56], 0x36);
                 EXPECT_EQ(s[57], 0x43);
                 EXPECT_EQ(load_le32(s.data() + 60), 0x168u);
                 EXPECT_EQ(s[64], 0x44);
                 EXPECT_EQ(s[135], 0x45);
                 EXPECT_EQ(bytes(s.begin() + 136, s.end()), bytes(16, 0));
               },
               {{0, 0, kEcho, records(12, {1})}}, 1, {"rec 12:1 u", "end u"}});
  v.push_back({"20: block B leaves 24-51 zero when the words at 4-28 are all zero",
               [](void* h) {
                 // word_32 is set so that the record is not entirely zero. No callback is given,
                 // and the empty reply still counts as success.
                 g_month = zeroed<KavroRecordFileMonth>();
                 g_month.word_32 = 1;
                 return KavroSyncQueryRecordFileByMonth(h, &g_month);
               },
               111, 102, [](const bytes& s) { EXPECT_EQ(bytes(s.begin() + 24, s.begin() + 52), bytes(28, 0)); },
               {{0, 0, kEcho, {}}}, 1, {}});
  v.push_back({"21: day search 2 with the word at 140 sends 112/106 and block C",
               [](void* h) {
                 // The block differs from the month search in its tail: the 16 bytes at 144 fill
                 // offsets 136 to 151, so bytes_144[15] ends up in the very last byte. word_140 is
                 // sent as a 16-bit value at offset 58.
                 g_day = zeroed<KavroRecordFileDay>();
                 g_day.word_0 = 5;
                 g_day.word_4 = 6;
                 g_day.byte_8 = 8;
                 g_day.byte_15 = 15;
                 g_day.bytes_16[0] = 16;
                 g_day.bytes_88[0] = 88;
                 g_day.bytes_96[0] = 96;
                 g_day.search_type = 2;
                 g_day.word_136 = 136;
                 g_day.word_140 = 140;
                 g_day.bytes_144[15] = 159;
                 g_day.callback.record76 = on_walk_stride;
                 g_day.user = kUser;
                 return KavroSyncQueryRecordFileByDay(h, &g_day);
               },
               112, 106,
               [](const bytes& s) {
                 ASSERT_EQ(s.size(), 152u);
                 EXPECT_EQ(load_le32(s.data()), 5u);
                 EXPECT_EQ(s[4], 88);
                 EXPECT_EQ(s[12], 96);
                 EXPECT_EQ(load_le32(s.data() + 20), 6u);
                 EXPECT_EQ(s[56], 8);
                 EXPECT_EQ(s[57], 15);
                 EXPECT_EQ(kavro::load_le16(s.data() + 58), 140);
                 EXPECT_EQ(load_le32(s.data() + 60), 136u);
                 EXPECT_EQ(s[64], 16);
                 EXPECT_EQ(s[151], 159);
               },
               {{0, 0, kEcho, records(76, {3})}}, 1, {"rec76 76:3 /76", "end76 u"}});
  v.push_back({"22: async month search without a walk callback gets the array",
               [](void* h) {
                 // The array callback gets everything in one call, with the count and no end mark,
                 // so a single line is expected for the two records.
                 g_month = zeroed<KavroRecordFileMonth>();
                 g_month.array_callback = on_array;
                 g_month.user = kUser;
                 return KavroAsyncQueryRecordFileByMonth(h, &g_month);
               },
               111, 102, is152, {{0, 0, kEcho, records(12, {1, 2})}}, kSeq, {"array 2 u 12:1"}});
  v.push_back({"23: async day search 5 widens records to 84 bytes",
               [](void* h) {
                 // The count comes from the device's record size, 120/40=3, while the host sees
                 // records of 84 bytes.
                 g_day = zeroed<KavroRecordFileDay>();
                 g_day.search_type = 5;
                 g_day.callback.array = on_array;
                 g_day.user = kUser;
                 return KavroAsyncQueryRecordFileByDay(h, &g_day);
               },
               112, 101, is152, {{0, 0, kEcho, records(40, {1, 2, 3})}}, kSeq, {"array 3 u 84:1"}});
  v.push_back({"23: async day search 3 passes the device's array",
               [](void* h) {
                 // Here the size field still says 20, so the host has to step by the record's own
                 // size and not by a fixed one.
                 g_day = zeroed<KavroRecordFileDay>();
                 g_day.search_type = 3;
                 g_day.callback.array = on_array;
                 g_day.user = kUser;
                 return KavroAsyncQueryRecordFileByDay(h, &g_day);
               },
               111, 101, is152, {{0, 0, kEcho, records(20, {7, 8})}}, kSeq, {"array 2 u 20:7"}});
  return v;
}

}  // namespace

// All rows share one login, so a request that harms the connection also fails the rows after it.
// Each turn first clears what the previous one left and sets the script before the call.
TEST_F(DeviceRequest, EveryKindEndToEnd) {
  for (const auto& c : kind_cases()) {
    SCOPED_TRACE(c.why);
    clear_requests();
    g_trace.take();
    script(c.replies);
    const std::uint32_t result = c.call(handle_);
    // Asynchronous kinds and the simple command can return before the device has read the request,
    // so the test must not look at the list straight away.
    ASSERT_TRUE(wait_requests(1)) << "result " << result << " statuses " << status_.size() << " deverr " << (dev_->errors().empty() ? "" : dev_->errors().front());
    const auto sent = requests().front();
    EXPECT_EQ(sent.main, c.main);
    EXPECT_EQ(sent.sub, c.sub);
    EXPECT_EQ(sent.ack, 0);
    if (c.check_sent) {
      c.check_sent(sent.payload);
    } else {
      EXPECT_TRUE(sent.payload.empty());
    }
    if (c.result == kSeq) {
      // The number is compared with the one the device saw on the wire, since later stop calls
      // name the query by it.
      EXPECT_EQ(result, sent.seq) << "a query answers with its sequence number";
      EXPECT_NE(result, 0u);
    } else if (c.result != kNothingSent) {
      EXPECT_EQ(result, c.result);
    }
    // The outcome is ignored on purpose of the comparison below, which then shows the missing
    // lines. For an empty trace this returns at once.
    g_trace.wait_for(c.trace.size());
    // Extra replies of the script have had their chance to arrive too.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.replies.size() > 1 ? 100 : 0));
    EXPECT_EQ(g_trace.take(), c.trace);
  }
}

// The device must have received the request in envelope 4, and the reply must come back readable:
// three payload bytes, then a buffer byte that was not touched.
TEST_F(DeviceRequestSecure, RequestsTravelInTheGcmEnvelope) {
  script({{0, 0, kEcho, {1, 2, 3}}});
  std::uint8_t buf[8] = {};
  KavroReqControlParam p{};
  p.main_cmd = 600;
  p.data = "x";
  p.data_length = 1;
  p.reply_buffer = buf;
  p.reply_size = sizeof buf;
  EXPECT_EQ(KavroReqControl(handle_, &p), 1u);
  ASSERT_TRUE(wait_requests(1));
  EXPECT_EQ(requests().front().envelope, 4u);
  EXPECT_EQ(hex(buf, 4), "01020300");
}

TEST_F(DeviceRequest, NotLoggedInGivesZeroAndSendsNothing) {
  KavroLoginParam any{};
  // This handle is valid but has no login behind it, so the zeros below come from the login state
  // and not from a null handle.
  void* idle = KavroStartSavePasword(&any);
  ASSERT_NE(idle, nullptr);
  KavroParamQuery q{};
  KavroRecordQuery r{};
  KavroReqControlParam c{};
  EXPECT_EQ(KavroQueryParam(idle, &q), 0);
  EXPECT_EQ(KavroQueryRecord(idle, &r), 0u);
  EXPECT_EQ(KavroAsyncQueryRecord(idle, &r), 0u);
  EXPECT_EQ(KavroReqControl(idle, &c), 0u);
  EXPECT_EQ(KavroPTZControl(idle, 1, nullptr), 0);
  // Neither this call nor the simple command below returns anything to compare. They have to get
  // through without harm and without sending.
  KavroAsyncQueryRecordStop(idle, 5);
  KavroStopSavePasword(&idle);

  // Null handle or record on a logged-in device: nothing reaches it either.
  EXPECT_EQ(KavroQueryParam(nullptr, &q), 0);
  EXPECT_EQ(KavroQueryParam(handle_, nullptr), 0);
  EXPECT_EQ(KavroQueryRecord(handle_, nullptr), 0u);
  KavroSimpleCmd(handle_, nullptr);
  // Kinds outside 1 to 23 are refused before anything is built.
  EXPECT_EQ(conn()->sync_request(&c, 600, 0, 0), 0u);
  EXPECT_EQ(conn()->sync_request(&c, 600, 24, 0), 0u);
  // Proving that nothing was sent takes a pause, in which a stray request would have had time to
  // arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(requests().empty());
}

TEST_F(DeviceRequest, RemoteTestMapsListMainAndResults) {
  struct Case { std::uint16_t main; bool ex; std::uint16_t sent_main; std::uint16_t sent_sub; };
  const Case cases[] = {{723, false, 211, 723}, {723, true, 211, 723}, {302, false, 302, 0}, {302, true, 302, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.main) + (c.ex ? " Ex" : ""));
    clear_requests();
    // The device does not answer, yet the plain form must return 1. Its result therefore says that
    // the request was sent, not that the device accepted it.
    script({});
    KavroRemoteTestParam p{};
    p.main_cmd = c.main;
    const std::uint32_t r = c.ex ? KavroRemoteTestEx(handle_, &p) : static_cast<std::uint32_t>(KavroRemoteTest(handle_, &p));
    ASSERT_TRUE(wait_requests(1));
    const auto m = requests().front();
    EXPECT_EQ(m.main, c.sent_main);
    EXPECT_EQ(m.sub, c.sent_sub);
    EXPECT_EQ(r, c.ex ? m.seq : 1u);
    // With no reply the query is still open, so it is stopped before the next turn. The plain form
    // does not return the number, so it is taken from the request the device received.
    KavroAsyncQueryRecordStop(handle_, m.seq);
  }
}

TEST_F(DeviceRequest, DaySearchChoosesCommandBySearchType) {
  // The synchronous form accepts only types 1 and 2, and the asynchronous one 1 to 5. A refused
  // type gives 0 without a request.
  struct Case { bool async; std::uint32_t type; std::uint16_t main; };  // main 0: nothing sent
  const Case cases[] = {{false, 1, 111}, {false, 2, 112}, {false, 3, 0}, {false, 0, 0}, {true, 1, 111},
                        {true, 2, 112},  {true, 3, 111},  {true, 4, 112}, {true, 5, 112}, {true, 6, 0}};
  // Set once for all turns, because the device does not use a script up.
  script({{0, 0, kEcho, {}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.async ? " async" : " sync"));
    clear_requests();
    KavroRecordFileDay d{};
    d.search_type = c.type;
    const std::uint32_t r =
        c.async ? KavroAsyncQueryRecordFileByDay(handle_, &d) : KavroSyncQueryRecordFileByDay(handle_, &d);
    if (c.main == 0) {
      EXPECT_EQ(r, 0u);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(requests().empty());
      continue;
    }
    ASSERT_TRUE(wait_requests(1));
    EXPECT_EQ(requests().front().main, c.main);
    EXPECT_EQ(r, c.async ? requests().front().seq : 1u);
  }
}

TEST_F(DeviceRequest, CloseEndsRequestsWithZeroAndQueriesWithOneEmptyDelivery) {
  // With no replies, the three waiting requests and three queries all stay open until the session
  // closes.
  script({});
  std::atomic<int> zeros{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.emplace_back([&] {
      // timeout_ms stays 0, which selects the long default, so it is the close and not a time-out
      // that ends the wait.
      KavroReqControlParam p{};
      p.main_cmd = 600;
      if (KavroReqControl(handle_, &p) == 0) ++zeros;
    });
  // The library reads these records after the call has returned, so they are static. That also
  // means their values survive the function and must be reset before use.
  static KavroRecordQuery q1, q2;
  q1 = KavroRecordQuery{};
  q1.query_type = 102;
  q1.record12_callback = on_walk;
  q1.user = kUser;
  q2 = q1;
  static KavroRemoteTestParam t;
  t = KavroRemoteTestParam{};
  t.main_cmd = 309;
  t.callback = on_message;
  t.user = kUser;
  ASSERT_NE(KavroAsyncQueryRecord(handle_, &q1), 0u);
  ASSERT_NE(KavroAsyncQueryRecord(handle_, &q2), 0u);
  ASSERT_NE(KavroRemoteTestEx(handle_, &t), 0u);
  // Three blocked requests and three queries make six. Closing earlier could catch a thread before
  // its request was sent.
  ASSERT_TRUE(wait_requests(6));
  dev_->latest_session()->close();
  for (auto& th : waiting) th.join();
  EXPECT_EQ(zeros.load(), 3);
  ASSERT_TRUE(g_trace.wait_for(3));
  // wait_for is content with three lines, so this pause gives a wrong second delivery for a query
  // time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto lines = g_trace.take();
  // The order in which separate queries are ended is not part of the contract, so the lines are
  // sorted before they are compared.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"end u", "end u", "msg 309 null u"}))
      << "each query: one empty delivery (a walk of nothing is its end mark)";
}

TEST_F(DeviceRequest, TimeOutRunsOnTheTimeScaleAndALateReplyIsDropped) {
  kavro::set_time_speedup(100);
  // The lower bounds lie a little below the nominal 250 and 30 ms, and the upper ones leave room
  // for a busy machine. The second case's limit of 200 ms is below the default's 250, so a record
  // value that was ignored would be noticed.
  struct Case { std::uint32_t timeout_ms; int min_ms; int max_ms; };
  // 25000 by default, or the record's value: 250 ms and 30 ms at speed 100.
  const Case cases[] = {{0, 200, 2000}, {3000, 20, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_ms);
    clear_requests();
    script({});
    std::uint8_t buf[4] = {};
    KavroReqControlParam p{};
    p.main_cmd = 600;
    p.reply_buffer = buf;
    p.reply_size = 4;
    p.timeout_ms = c.timeout_ms;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KavroReqControl(handle_, &p), 0u);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LT(ms, c.max_ms);
    // The answer after the time-out finds no task.
    testdevice::reply late;
    late.main = 600;
    // The number of the request that timed out. clear_requests ran in this turn, so the front
    // entry belongs to it.
    late.seq = requests().front().seq;
    late.payload = {9, 9, 9, 9};
    dev_->latest_session()->send(late);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The buffer was handed over with the timed-out request and must not be written once that call
    // has returned.
    EXPECT_EQ(hex(buf, 4), "00000000");
  }
  // The connection still serves requests.
  script({{0, 0, kEcho, {}}});
  KavroReqControlParam p{};
  p.main_cmd = 601;
  EXPECT_EQ(KavroReqControl(handle_, &p), 1u);
}

TEST_F(DeviceRequest, DuplicateReplyToARequestIsDropped) {
  script({{0, 0, kEcho, {1}}, {0, 0, kEcho, {2}}});
  std::uint8_t buf[1] = {};
  KavroReqControlParam p{};
  p.main_cmd = 600;
  p.reply_buffer = buf;
  p.reply_size = 1;
  EXPECT_EQ(KavroReqControl(handle_, &p), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The second reply carries 2, so a value of 1 shows that only the first one reached the buffer.
  EXPECT_EQ(buf[0], 1);
}

TEST_F(DeviceRequest, QueryEndRules) {
  // The final flag matters for 429 alone: 374 has it set and still delivers all three replies.
  struct Case { std::uint16_t main; std::uint8_t final_flag; std::size_t delivered; };
  // 429 without the final flag and 309, 331, 374 stay open after every reply;
  // any other query main ends with its first reply.
  const Case cases[] = {{429, 0, 3}, {429, 1, 1}, {309, 0, 3}, {331, 0, 3}, {374, 1, 3}, {302, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main);
    clear_requests();
    g_trace.take();
    script({{0, 0, kEcho, {1}}, {0, 0, kEcho, {2}}, {0, 0, kEcho, {3}}});
    static KavroAsyncParamJson q;
    // Reset on every turn because the record is static, and static because the library uses it for
    // replies that come after the call.
    q = KavroAsyncParamJson{};
    q.main_cmd = c.main;
    q.callback.message = on_message;
    // Replies to 429 go to the text callback and the other mains use the message callback. Only
    // the number of lines is compared, so their different texts do not matter.
    if (c.main == 429) q.callback.text = on_text;
    q.user = kUser;
    q.final_flag = c.final_flag;
    const std::uint32_t seq = KavroAsyncStartQueryParamJson(handle_, &q);
    ASSERT_NE(seq, 0u);
    g_trace.wait_for(c.delivered);
    // Catches deliveries beyond the expected count, such as a second reply for a query that should
    // have ended with its first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_trace.take().size(), c.delivered);
    // Stopped: a later reply is not delivered, and there is no last delivery.
    KavroAsyncStopQueryParamJson(handle_, seq);
    testdevice::reply late;
    late.main = c.main;
    late.seq = seq;
    dev_->latest_session()->send(late);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(g_trace.take().empty());
  }
}

TEST_F(DeviceRequest, RemoteTestStopSendsTheStopHead) {
  script({});
  // A local record is enough here, because the connection is stopped before the function returns.
  KavroRemoteTestParam p{};
  p.main_cmd = 309;
  p.callback = on_message;
  p.user = kUser;
  const std::uint32_t seq = KavroRemoteTestEx(handle_, &p);
  ASSERT_TRUE(wait_requests(1));
  KavroAsyncQueryRecordStop(handle_, 0);  // sequence number 0: nothing
  KavroRemoteTestStop stop{};
  // The stop request takes its main from this record, 310, and not from the query's 309. The query
  // is named only by seq.
  stop.main_cmd = 310;
  KavroRemoteTestStopEx(handle_, &stop, seq);
  ASSERT_TRUE(wait_requests(2));
  const auto m = requests()[1];
  EXPECT_EQ(m.main, 310);
  EXPECT_EQ(m.sub, 0);
  EXPECT_TRUE(m.payload.empty());
  // The stop is a request in its own right with its own number, not a repeat of the one it ends.
  EXPECT_NE(m.seq, seq);
  // The query is gone: its reply is dropped, and the close delivers nothing.
  testdevice::reply r;
  r.main = 309;
  r.seq = seq;
  dev_->latest_session()->send(r);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Closed here and not left to TearDown, so that a last delivery caused by the close would be
  // seen by the next check.
  KavroConnectionStop(&handle_);
  EXPECT_TRUE(g_trace.take().empty());
}

TEST_F(DeviceRequest, DeviceSizesCannotOverrunDeliveries) {
  struct Case { const char* why; std::uint32_t search_type; bytes payload; std::string trace; };
  // A step of 0 would never get past the first record, and a count made by dividing by it would
  // fail.
  bytes zero_size = records(20, {1, 2});
  store_le32(zero_size.data(), 0);
  // A record of 2 bytes could not even hold its own 4-byte size field.
  bytes size_two = records(20, {1});
  store_le32(size_two.data(), 2);
  const Case cases[] = {
      {"record size 0", 3, zero_size, "array 0 u"},
      {"record size 2", 4, size_two, "array 0 u"},
      {"record size 0, widened", 5, zero_size, "array 0 u"},
      {"payload under 4 bytes", 5, {1, 2}, "array 0 u"},
      {"record size above the payload", 3, [] { bytes b(8, 0); store_le32(b.data(), 100); return b; }(), "array 0 u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    g_trace.take();
    script({{0, 0, kEcho, c.payload}});
    static KavroRecordFileDay d;
    d = KavroRecordFileDay{};
    // The types cover both ways of delivery: 3 and 4 pass the device's records on, while 5 copies
    // them into wider ones and so depends on the count being right.
    d.search_type = c.search_type;
    d.callback.array = on_array;
    d.user = kUser;
    ASSERT_NE(KavroAsyncQueryRecordFileByDay(handle_, &d), 0u);
    // Bad sizes still lead to one delivery with a count of 0, so the host learns that the query is
    // over.
    ASSERT_TRUE(g_trace.wait_for(1));
    EXPECT_EQ(g_trace.take(), std::vector<std::string>{c.trace});
  }
}

TEST_F(DeviceRequest, ListGatherOfRemoteTestStaysInsideThePayload) {
  // Elements whose slot and own sizes claim more than the payload holds.
  struct Case { const char* why; bytes payload; std::string trace; };
  // The list has 21 bytes: size word at 0, header at 4, L at 8, slot size at 12 and the element at
  // 16. The element claims 255 bytes, but only 21-16=5 remain, and exactly those are delivered.
  bytes overlong = param_list(block_with_own_size(4, 0), {{0xFF, 0, 0, 0, 0xC1}});
  bytes huge_slot = overlong;
  // Offset 12 is the slot size. With 0x7FFFFFFF there, the element must still be cut to the 5
  // bytes that exist.
  store_le32(huge_slot.data() + 12, 0x7FFFFFFF);
  // The header claims 0xF0=240 bytes, so the list would begin at offset 4+240=244 of a payload
  // that has 12.
  bytes header_past_end = {8, 0, 0, 0, 0xF0, 0, 0, 0, 1, 2, 3, 4};
  const Case cases[] = {
      {"own size past the end", overlong, "msg 723 ff000000c1 u"},
      {"slot size past the end", huge_slot, "msg 723 ff000000c1 u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    g_trace.take();
    script({{0, 0, kEcho, c.payload}});
    static KavroRemoteTestParam t;
    t = KavroRemoteTestParam{};
    t.main_cmd = 723;
    t.callback = on_message;
    t.user = kUser;
    ASSERT_NE(KavroRemoteTestEx(handle_, &t), 0u);
    ASSERT_TRUE(g_trace.wait_for(1));
    EXPECT_EQ(g_trace.take(), std::vector<std::string>{c.trace});
  }
  // A list starting beyond the payload calls nothing; the query has ended.
  script({{0, 0, kEcho, header_past_end}});
  static KavroRemoteTestParam t;
  t = KavroRemoteTestParam{};
  t.main_cmd = 723;
  t.callback = on_message;
  t.user = kUser;
  ASSERT_NE(KavroRemoteTestEx(handle_, &t), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(g_trace.take().empty());
}

TEST_F(DeviceRequest, RequestFromACallbackIsRefusedWithoutDeadlock) {
  // The callback is a plain function pointer and cannot capture, so the handle and the result are
  // kept in statics.
  static void* h = nullptr;
  h = handle_;
  // -1 means that the callback has not run, which keeps it apart from the 0 expected of the
  // refused call.
  static std::atomic<int> inner{-1};
  script({{0, 0, kEcho, {}}});
  static KavroRemoteTestParam t;
  t = KavroRemoteTestParam{};
  t.main_cmd = 302;
  t.callback = [](std::uint32_t, const void*, std::uint32_t, void*) {
    KavroParamQuery q{};
    // A synchronous request waits for a reply. If it waited here, it could hold up the very
    // delivery it depends on, so the library has to return 0 at once.
    inner = KavroQueryParam(h, &q);
  };
  ASSERT_NE(KavroRemoteTestEx(handle_, &t), 0u);
  // Polls for about a second at most. If the inner call never returned, the value would still be
  // -1 and the check below would fail.
  for (int i = 0; i < 100 && inner.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(inner.load(), 0);
}

TEST_F(DeviceRequest, ManyHostThreadsGetTheirOwnReplies) {
  // The device echoes each request's payload; a crossed reply shows up as
  // another thread's tag in the buffer.
  dev_->on_message([](testdevice::session& s, const testdevice::message& m) {
    if (m.main == testdevice::kMainHeartbeat) {
      s.reply(m, 0);
      return;
    }
    testdevice::reply r;
    r.main = m.main;
    // With 1600 requests of the same main from eight threads, this number is the only thing in the
    // reply's head that tells them apart.
    r.seq = m.seq;
    r.payload = m.payload;
    s.send(r);
  });
  constexpr int kThreads = 8, kEach = 200;
  std::atomic<int> crossed{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The tag holds the thread and the turn, so a late reply to an earlier request of the same
        // thread is noticed as well as one meant for another thread.
        std::uint8_t tag[8], buf[8] = {};
        store_le32(tag, static_cast<std::uint32_t>(t));
        store_le32(tag + 4, static_cast<std::uint32_t>(i));
        KavroReqControlParam p{};
        p.main_cmd = 600;
        p.data = tag;
        p.data_length = 8;
        p.reply_buffer = buf;
        p.reply_size = 8;
        if (KavroReqControl(handle_, &p) != 1) ++failed;
        if (std::memcmp(tag, buf, 8) != 0) ++crossed;
      }
    });
  // The threads use handle_ and the local counters, so they must all finish before the counters
  // are read and TearDown stops the connection.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(crossed.load(), 0);
}
