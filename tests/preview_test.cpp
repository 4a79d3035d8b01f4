// Live preview through the exports against the test device: one device stream
// per key shared by its subscribers, the events each subscriber sees, and the
// frames it gets, byte for byte.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "kavro.h"
#include "runtime/runtime.h"
#include "features/preview.h"
#include "session/session.h"
#include "testdevice/device.h"
#include "testdevice/http_api_device.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using codes = std::vector<std::uint32_t>;

// What one subscriber received.
struct subscriber_log {
  // Guards the event, frame and status lists, which the library's threads fill while the test
  // thread reads them. Each addition notifies cv, so a waiting test looks at the lists again.
  std::mutex m;
  std::condition_variable cv;
  codes events;
  codes window_events;
  std::vector<bytes> frames;
  std::vector<std::string> statuses;  // JSON status texts (HTTP-API road)
  std::uint32_t last_error_at_203 = 0;
  // Set by a test that stops from inside the frame callback.
  void* connection = nullptr;
  void** own_handle = nullptr;
  std::atomic<int> stop_calls{0};

  // The target list is passed in so that events and window_events share one locking path. It has
  // to be a list of this same log, because m is the mutex taken here.
  void add_event(codes& v, std::uint32_t code) {
    std::lock_guard<std::mutex> g(m);
    v.push_back(code);
    cv.notify_all();
  }
  // The predicate runs with m held, so it must read the members directly. Calling event_list() or
  // frame_list() inside it would lock m a second time on the same thread. The limit is in real
  // milliseconds, whatever the library's time speedup, and false means that it ran out.
  bool wait(const std::function<bool()>& pred, int ms = 8000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), pred);
  }
  bool wait_event(std::uint32_t code, int ms = 8000) {
    return wait([&] { return std::count(events.begin(), events.end(), code) > 0; }, ms);
  }
  // Counts from the start of the log, not from the call. To wait for ten further frames, a caller
  // passes the present size plus ten.
  bool wait_frames(std::size_t n, int ms = 8000) {
    return wait([&] { return frames.size() >= n; }, ms);
  }
  codes event_list() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }
  std::vector<std::string> status_list() {
    std::lock_guard<std::mutex> g(m);
    return statuses;
  }
  bool wait_status(const std::string& text, int ms = 8000) {
    return wait([&] { return std::find(statuses.begin(), statuses.end(), text) != statuses.end(); }, ms);
  }
  // Returns a copy, so a test can compare frames at leisure while the callback goes on adding to
  // the list.
  std::vector<bytes> frame_list() {
    std::lock_guard<std::mutex> g(m);
    return frames;
  }
};

// The user value carries the log's address. With own_handle set, the stop is called before the
// lock is taken and before the frame is stored, so a test that sees the frame knows that the stop
// call inside the callback came back. The bytes are copied because the comparison happens later,
// on another thread.
void on_frame(const std::uint8_t* frame, std::uint32_t length, std::uintptr_t user) {
  auto* log = reinterpret_cast<subscriber_log*>(user);
  if (log->own_handle != nullptr) {
    KavroStopPreview(log->connection, log->own_handle);
    ++log->stop_calls;
  }
  std::lock_guard<std::mutex> g(log->m);
  log->frames.emplace_back(frame, frame + length);
  log->cv.notify_all();
}

void on_status(const char* json, std::uintptr_t user) {
  auto* log = reinterpret_cast<subscriber_log*>(user);
  std::lock_guard<std::mutex> g(log->m);
  log->statuses.emplace_back(json);
  log->cv.notify_all();
}

void on_message(std::uint32_t code, std::uintptr_t user) {
  auto* log = reinterpret_cast<subscriber_log*>(user);
  // The last error belongs to the calling thread, so it has to be read here, on the thread that
  // reports 203. It is stored before add_event takes the lock, so a test that has waited for 203
  // can read it.
  if (code == 203) log->last_error_at_203 = KavroGetLastError();
  log->add_event(log->events, code);
}

// A window message has no separate user value: the event code comes in wparam and the preview's
// user value, here the log's address, in lparam. Window events go to their own list, so a test can
// tell which route an event took.
std::int32_t poster(void*, std::uint32_t, std::uintptr_t wparam, std::intptr_t lparam, void*) {
  auto* log = reinterpret_cast<subscriber_log*>(lparam);
  log->add_event(log->window_events, static_cast<std::uint32_t>(wparam));
  return 1;
}

// The connection's own callbacks: codes with the user value they came with.
struct connection_log {
  std::mutex m;
  std::vector<std::pair<std::uint32_t, std::uintptr_t>> codes;
  std::condition_variable cv;
  bool wait_code(std::uint32_t code, int ms = 8000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
      return std::any_of(codes.begin(), codes.end(), [&](auto& c) { return c.first == code; });
    });
  }
  std::vector<std::uint32_t> for_user(std::uintptr_t user) {
    std::lock_guard<std::mutex> g(m);
    std::vector<std::uint32_t> out;
    for (auto& c : codes)
      if (c.second == user) out.push_back(c.first);
    return out;
  }
};
// A global, because the user value that reaches on_connection_status is either 0x77 or a
// subscriber's address and so can't lead to this log. The callback uses it without a null check,
// so the fixtures stop the connection before they clear it.
connection_log* g_connection_log = nullptr;

void on_connection_status(std::uint32_t code, const void*, std::uintptr_t user) {
  std::lock_guard<std::mutex> g(g_connection_log->m);
  g_connection_log->codes.emplace_back(code, user);
  g_connection_log->cv.notify_all();
}

// A frame as the device builds it, with a chosen size in its head.
bytes video_frame(char type, std::uint32_t number, std::uint16_t width = 320, std::uint16_t height = 240,
                  std::size_t data_size = 3000) {
  bytes data(data_size);
  // Byte i is number * 7 + i, cut to eight bits, so frame 2 starts 14, 15, 16. Neighbouring frames
  // thus differ in content as well as in number, and a mixed-up payload fails the byte comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(number * 7 + i);
  bytes f = testdevice::make_media_frame(type, number, number * 40000ull, data);
  // Bytes 32 to 35 hold width and height, low byte first: 320 is 0x0140, stored as 0x40, 0x01.
  // Overwriting them after the frame is built lets a test choose the size without any real picture
  // data.
  f[32] = static_cast<std::uint8_t>(width);
  f[33] = static_cast<std::uint8_t>(width >> 8);
  f[34] = static_cast<std::uint8_t>(height);
  f[35] = static_cast<std::uint8_t>(height >> 8);
  return f;
}

// A device in mode 2 streams packs, one in mode 4 secure frames.
constexpr std::uint32_t kPacks = 2;

std::uint32_t frame_no(const bytes& f) { return kavro::load_le32(f.data() + 8); }

// Runs previews over the binary protocol against a device created by connect(). The device handler
// looks at stream_ when message 71 arrives, so a test has to set it, directly or through
// loop_frames, before it starts a preview. TearDown releases what a test that failed half-way left
// behind.
class Preview : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    KavroSetWindowPoster(poster, nullptr);
    g_connection_log = &connection_log_;
  }
  void TearDown() override {
    // Comes first so that a looping stream function leaves its loop instead of sending on while
    // the connection and the device are being stopped. The library is released last, after the
    // connection is gone.
    stop_streams_ = true;
    if (connection_) KavroConnectionStop(&connection_);
    if (dev_) dev_->stop();
    KavroSetWindowPoster(nullptr, nullptr);
    kavro::set_time_speedup(1);
    g_connection_log = nullptr;
    EXPECT_EQ(KavroRelease(), 0);
  }

  // Starts the device (71 answered with `open_ack`, then `stream` runs on the
  // preview connection's thread) and logs in to it.
  void connect(std::uint32_t secure_mode, std::uint16_t open_ack = 0) {
    testdevice::config cfg;
    cfg.user = "admin";
    cfg.password = "pw";
    cfg.secure_mode = secure_mode;
    dev_ = std::make_unique<testdevice::device>(cfg);
    // The handler outlives this call, so open_ack is captured by value. Messages other than 71 get
    // a plain 0, which lets the login through. A nonzero open_ack answers the open but leaves
    // stream_ uncalled, so a refused preview receives no frames.
    dev_->on_message([this, open_ack](testdevice::session& s, const testdevice::message& m) {
      if (m.main != 71) {
        s.reply(m, 0);
        return;
      }
      s.reply(m, open_ack);
      if (open_ack == 0 && stream_) stream_(s);
    });
    ASSERT_TRUE(dev_->start());
    KavroLoginParam p{};
    p.address = "127.0.0.1";
    p.port = dev_->tcp_port();
    p.user_name = "admin";
    p.password = "pw";
    p.user = 0x77;
    p.status_callback_ex = on_connection_status;
    p.protocol = 1;
    p.has_real_protocol = 1;
    {
      // Some tests connect several times with the same log. Without the clear, the 101 of an
      // earlier login would satisfy the wait below before the new connection has logged in.
      std::lock_guard<std::mutex> g(connection_log_.m);
      connection_log_.codes.clear();
    }
    connection_ = KavroConnectionStartV1(&p);
    ASSERT_NE(connection_, nullptr);
    ASSERT_TRUE(connection_log_.wait_code(101));
    // A device that asked for the GCM envelope at login: the preview's own
    // conversation then runs the secure login and receives secure frames.
    if (secure_mode == 4) static_cast<kavro::device_connection*>(connection_)->set_secure_mode(4);
  }

  // Sends `frames` in order, again and again, until the preview goes away or
  // the test ends; packs, or secure frames on a secure device.
  void loop_frames(std::vector<bytes> frames, int pause_ms = 2) {
    // The function runs later on a device thread, so it owns the frames by move and holds the
    // pause by value. Only stop_streams_ is reached through this, which is why it is atomic.
    stream_ = [this, frames = std::move(frames), pause_ms](testdevice::session& s) {
      const bool secure = s.mode() == 4;
      std::uint32_t round = 0;
      while (!stop_streams_) {
        for (const auto& f : frames) {
          bytes copy = f;
          // Raises the number by 1000 per round, so frames 1 to 20 come back as 1001 to 1020 and a
          // repeated or lost frame shows across rounds. The payload keeps the pattern of the
          // original number, which expect_whole_run takes into account.
          kavro::store_le32(copy.data() + 8, frame_no(f) + round * 1000);
          // A failed send means that the preview's connection is gone. That is the ordinary way
          // out of the loop when a subscriber stops.
          if (!(secure ? s.send_secure_frame(copy) : s.send_frame_packs(copy))) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
        ++round;
      }
    };
  }

  // Puts the log's address into the user value, so the log has to stay alive until the stop of its
  // preview has returned. Reconnecting is off, so a stream that ends stays ended unless the test
  // turns it on.
  KavroPreviewParam record(subscriber_log& log, std::uint32_t channel = 0) {
    KavroPreviewParam p{};
    p.channel = channel;
    p.auto_reconnect = 0;
    p.frame_callback = on_frame;
    p.message_callback = on_message;
    p.user = reinterpret_cast<std::uintptr_t>(&log);
    return p;
  }

  // Message 71 asks the device to open a stream, so the count shows how many streams were
  // requested, however many subscribers share them. It starts at zero with each device that
  // connect() creates.
  std::size_t opens() const {
    const auto all = dev_->received();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](auto& m) { return m.main == 71; }));
  }
  std::uint32_t handle_count() {
    return static_cast<kavro::device_connection*>(connection_)->previews().handle_count;
  }

  std::unique_ptr<testdevice::device> dev_;
  void* connection_ = nullptr;
  connection_log connection_log_;
  std::function<void(testdevice::session&)> stream_;
  std::atomic<bool> stop_streams_{false};
};

// The stream the device sends: a key frame every 5 frames.
std::vector<bytes> gop_frames(std::uint32_t count = 20) {
  std::vector<bytes> out;
  // Frame n is a key frame when n - 1 divides by 5: 1, 6, 11 and 16 in a set of 20. With a length
  // that is a multiple of 5 the pattern carries on unbroken into the next round.
  for (std::uint32_t n = 1; n <= count; ++n) out.push_back(video_frame((n - 1) % 5 == 0 ? 'I' : 'P', n));
  return out;
}

// Frames received must be a run of the device's frames that starts at a key
// frame, none missing or repeated.
void expect_whole_run(const std::vector<bytes>& got, const std::vector<bytes>& sent) {
  // An ASSERT in a helper returns from the helper alone. Here it protects front() against an empty
  // list; the calling test goes on.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front()[4], 'I') << "first frame is a key frame";
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::uint32_t n = frame_no(got[i]);
    if (i > 0) {
      // Each round of the device's loop numbers its frames 1000 higher.
      const std::uint32_t prev = frame_no(got[i - 1]);
      // With 20 frames sent, 20 is followed by 20 - 20 + 1001 = 1001 and 1020 by 2001; elsewhere
      // the next number is one higher. The remainder identifies the last frame of a round, so the
      // sent set must stay below 1000 frames.
      EXPECT_EQ(n, prev % 1000 == sent.size() ? prev - sent.size() + 1001 : prev + 1) << i;
    }
    // Finds the original behind a renumbered frame: 1003 leaves 3, which is index 2. Its number is
    // then overwritten just as the device did, so the comparison covers the remaining header bytes
    // and the payload.
    bytes want = sent[(n % 1000) - 1];
    kavro::store_le32(want.data() + 8, n);
    EXPECT_EQ(got[i], want) << "frame " << n;
  }
}

}  // namespace

TEST(PreviewExports, NullArgumentsGiveNothing) {
  ASSERT_EQ(KavroInit(), 1);
  KavroPreviewParam p{};
  EXPECT_EQ(KavroStartPreview(nullptr, &p), nullptr);
  EXPECT_EQ(KavroStartPreviewV1(nullptr, &p), nullptr);
  // An int stands where a connection is expected. The calls hold up only if a null record or an
  // empty handle is turned away before the first argument is used as a connection, so that order
  // of checks matters in the exports.
  int dummy = 0;
  EXPECT_EQ(KavroStartPreview(&dummy, nullptr), nullptr);
  EXPECT_EQ(KavroStartPreviewV1(&dummy, nullptr), nullptr);
  KavroStopPreview(nullptr, nullptr);
  void* none = nullptr;
  KavroStopPreview(&dummy, &none);
  KavroStopPreview(&dummy, nullptr);
  EXPECT_EQ(KavroRelease(), 0);
}

TEST_F(Preview, EverySubscriberGetsTheDeviceFramesFromItsFirstKeyFrame) {
  for (std::uint32_t mode : {kPacks, 4u}) {
    SCOPED_TRACE(mode == 4 ? "secure frames" : "packs");
    const auto sent = gop_frames();
    loop_frames(sent);
    connect(mode);
    subscriber_log a, b;
    auto ra = record(a), rb = record(b);
    void* ha = KavroStartPreviewV1(connection_, &ra);
    void* hb = KavroStartPreviewV1(connection_, &rb);
    ASSERT_NE(ha, nullptr);
    ASSERT_NE(hb, nullptr);
    // Longer than two rounds of 20, so the run crosses at least two jumps in the numbering and
    // expect_whole_run checks the joins as well as the plain steps.
    ASSERT_TRUE(a.wait_frames(45));
    ASSERT_TRUE(b.wait_frames(45));
    EXPECT_EQ(opens(), 1u) << "one device stream for both";
    EXPECT_EQ(handle_count(), 2u);
    // The second start may come after the worker already reported 201: it
    // then joins an opening stream and gets the rest of the open events.
    const codes opening{201, 202, 209}, joined{202, 209};
    const codes ev_a = a.event_list(), ev_b = b.event_list();
    // The min keeps the end iterator inside the list when fewer than three events came; the
    // comparison then fails instead of reading past the end.
    EXPECT_EQ(codes(ev_a.begin(), ev_a.begin() + std::min<std::size_t>(ev_a.size(), 3)), opening);
    EXPECT_TRUE(codes(ev_b.begin(), ev_b.begin() + std::min<std::size_t>(ev_b.size(), 3)) == opening ||
                codes(ev_b.begin(), ev_b.begin() + std::min<std::size_t>(ev_b.size(), 2)) == joined)
        << testing::PrintToString(ev_b);
    KavroStopPreview(connection_, &ha);
    EXPECT_EQ(ha, nullptr);
    // Taken after the first stop returned, so the ten frames awaited next show that the shared
    // stream outlives one of its subscribers.
    const std::size_t b_before = b.frame_list().size();
    EXPECT_TRUE(b.wait_frames(b_before + 10)) << "the other subscriber keeps the stream";
    KavroStopPreview(connection_, &hb);
    EXPECT_EQ(handle_count(), 0u);
    const auto got_a = a.frame_list(), got_b = b.frame_list();
    expect_whole_run(got_a, sent);
    expect_whole_run(got_b, sent);
    // The device pauses 2 ms between frames, so a stream still feeding this log would add a good
    // number of them in the 50 ms that follow. Equal sizes mean that the stop had really detached
    // the callback.
    const auto after = b.frame_list().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(b.frame_list().size(), after) << "no frame after the stop returned";
    // The next mode needs a device with other settings, so connection and device end here, and the
    // count of opens starts again from zero.
    KavroConnectionStop(&connection_);
    dev_->stop();
  }
}

TEST_F(Preview, LateJoinerGetsItsOwnOpenEventsThenFramesFromTheNextKeyFrame) {
  loop_frames(gop_frames());
  connect(kPacks);
  subscriber_log a, b;
  auto ra = record(a), rb = record(b);
  void* ha = KavroStartPreviewV1(connection_, &ra);
  // Seven frames put the stream past its second key frame, number 6, and well beyond its opening.
  // The second subscriber therefore joins a running stream: it gets no 201, and its first frame
  // has to be a later key frame.
  ASSERT_TRUE(a.wait_frames(7));
  void* hb = KavroStartPreviewV1(connection_, &rb);
  ASSERT_TRUE(b.wait_frames(3));
  EXPECT_EQ(b.event_list(), (codes{202, 209}));
  EXPECT_EQ(b.frame_list().front()[4], 'I');
  EXPECT_EQ(opens(), 1u);
  KavroStopPreview(connection_, &hb);
  KavroStopPreview(connection_, &ha);
}

TEST_F(Preview, EachKeyFieldGivesItsOwnStream) {
  // Each entry changes one field of the second record and leaves the first at its defaults, so a
  // pair that ends up sharing a stream points to the field named in why. The lambdas capture
  // nothing, which lets them be stored as plain function pointers.
  struct change {
    void (*apply)(KavroPreviewParam&);
    const char* why;
  };
  const change kChanges[] = {
      {[](KavroPreviewParam& p) { p.channel = 1; }, "channel"},
      {[](KavroPreviewParam& p) { p.stream_type = 1; }, "stream type"},
      {[](KavroPreviewParam& p) { p.content = 1; }, "content"},
      {[](KavroPreviewParam& p) { p.time_position = 1; }, "time position"},
      {[](KavroPreviewParam& p) { p.protocol = 2; }, "protocol"},
      {[](KavroPreviewParam& p) { p.auto_reconnect = 1; }, "auto-reconnect"},
  };
  loop_frames(gop_frames());
  connect(kPacks);
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.why);
    subscriber_log a, b;
    auto ra = record(a), rb = record(b);
    c.apply(rb);
    // The device is shared by the six cases and its count keeps growing, so the check is on the
    // difference: two more opens mean two streams, one more would mean that the pair was merged.
    const std::size_t before = opens();
    void* ha = KavroStartPreviewV1(connection_, &ra);
    void* hb = KavroStartPreviewV1(connection_, &rb);
    ASSERT_TRUE(a.wait_frames(1));
    ASSERT_TRUE(b.wait_frames(1));
    EXPECT_EQ(opens(), before + 2);
    KavroStopPreview(connection_, &ha);
    KavroStopPreview(connection_, &hb);
  }
  EXPECT_EQ(handle_count(), 0u);
}

TEST_F(Preview, StopOfAnEmptyVariableChangesNothing) {
  loop_frames(gop_frames());
  connect(kPacks);
  subscriber_log a;
  auto ra = record(a);
  void* ha = KavroStartPreviewV1(connection_, &ra);
  ASSERT_TRUE(a.wait_frames(1));
  void* none = nullptr;
  KavroStopPreview(connection_, &none);
  EXPECT_EQ(handle_count(), 1u);
  const std::size_t n = a.frame_list().size();
  EXPECT_TRUE(a.wait_frames(n + 5)) << "the stream still runs";
  KavroStopPreview(connection_, &ha);
  EXPECT_EQ(handle_count(), 0u);
}

TEST_F(Preview, StartWhileLoggedOutWaitsForTheLoginAndStopNeedsItsConnection) {
  // An ASSERT that fails inside connect() returns only from connect(). The wrapper ends the test
  // too, so it doesn't go on with a connection that isn't there. This logged-in connection later
  // serves as the wrong one to stop with.
  ASSERT_NO_FATAL_FAILURE(connect(kPacks));
  // A connection that never logs in: nothing listens at its port.
  KavroLoginParam p{};
  p.address = "127.0.0.1";
  p.port = 1;
  p.user_name = "admin";
  p.password = "pw";
  p.protocol = 1;
  p.has_real_protocol = 1;
  void* offline = KavroConnectionStartV1(&p);
  ASSERT_NE(offline, nullptr);
  subscriber_log a;
  auto ra = record(a);
  void* ha = KavroStartPreviewV1(offline, &ra);
  ASSERT_NE(ha, nullptr) << "a handle at once";
  ASSERT_TRUE(a.wait_event(200));
  // The preview has to stay in its waiting state, so the pause leaves room for an event that
  // should not come. After it, 200 must still be the sole entry.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a.event_list(), (codes{200}));
  void* kept = ha;
  // The handle belongs to the other connection. The call must neither end that preview nor clear
  // the variable, otherwise the owner's stop below would have nothing left to work with.
  KavroStopPreview(connection_, &ha);
  EXPECT_EQ(ha, kept) << "another connection's handle is left for its own stop";
  KavroStopPreview(offline, &ha);
  EXPECT_EQ(ha, nullptr);
  KavroConnectionStop(&offline);
}

TEST_F(Preview, DeviceAnswerToTheOpenBecomesEventsAndLastError) {
  // Pairs the device's answer with the events it leads to. A last_error of 0 means that the value
  // is not checked. Answers 50 and 408 give the same events, 201, 309 and 203, and differ only in
  // whether a last error is expected.
  struct ack_case {
    std::uint16_t ack;
    codes events;
    std::uint32_t last_error;
  };
  const ack_case kCases[] = {
      {50, {201, 309, 203}, 0xE1010052}, {51, {201, 203}, 0xE1010051}, {65, {201, 208, 203}, 0},
      {68, {201, 308, 203}, 0},          {322, {201, 306, 203}, 0},    {408, {201, 309, 203}, 0},
      {409, {201, 323, 203}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ack);
    // The answer is fixed when the device is set up, so each case gets its own device and login,
    // both taken down at the end of the pass.
    connect(kPacks, c.ack);
    subscriber_log a;
    auto ra = record(a);
    void* ha = KavroStartPreviewV1(connection_, &ra);
    // With reconnecting off, 203 closes the sequence, so once it has arrived the list is complete
    // and can be compared exactly.
    ASSERT_TRUE(a.wait_event(203));
    EXPECT_EQ(a.event_list(), c.events);
    // Other answers leave the worker thread's last error alone.
    if (c.last_error != 0) {
      EXPECT_EQ(a.last_error_at_203, c.last_error);
    }
    KavroStopPreview(connection_, &ha);
    KavroConnectionStop(&connection_);
    dev_->stop();
  }
}

TEST_F(Preview, EventsGoToTheFirstSinkThatApplies) {
  // Answer 65 makes each start produce the same short sequence, 201, 208, 203, and then end. The
  // cases can thus share one connection and differ only in where the events arrive.
  connect(kPacks, 65);
  struct sink_case {
    bool window, callback;
    const char* why;
  };
  const sink_case kCases[] = {{true, true, "window wins"}, {false, true, "callback"}, {false, false, "connection"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    subscriber_log a;
    auto ra = record(a);
    ra.window = c.window ? reinterpret_cast<void*>(0x99) : nullptr;
    ra.window_message = 0x400;
    if (!c.callback) ra.message_callback = nullptr;
    void* ha = KavroStartPreviewV1(connection_, &ra);
    const codes want{201, 208, 203};
    if (c.window) {
      ASSERT_TRUE(a.wait([&] { return a.window_events.size() >= 3; }));
      EXPECT_EQ(a.window_events, want);
      EXPECT_TRUE(a.event_list().empty());
    } else if (c.callback) {
      ASSERT_TRUE(a.wait_event(203));
      EXPECT_EQ(a.event_list(), want);
    } else {
      ASSERT_TRUE(connection_log_.wait_code(203));
      // The preview's user value is the address of its log, so the filter leaves out the login's
      // own codes, which carry 0x77.
      EXPECT_EQ(connection_log_.for_user(ra.user), want);
    }
    KavroStopPreview(connection_, &ha);
  }
}

TEST_F(Preview, StartAfterTheWorkerEndedMakesANewSession) {
  // Without auto-reconnect a refused open ends the worker; a later start of the
  // same key must open again rather than join the ended session.
  connect(kPacks, 65);
  subscriber_log a, b;
  auto ra = record(a), rb = record(b);
  void* ha = KavroStartPreviewV1(connection_, &ra);
  ASSERT_TRUE(a.wait_event(203));
  // The first handle has not been stopped yet, so its ended session has not been given back by its
  // subscriber. The second start must notice that the worker is finished, or it would join a
  // session that sends no more events.
  void* hb = KavroStartPreviewV1(connection_, &rb);
  ASSERT_TRUE(b.wait_event(203));
  EXPECT_EQ(b.event_list(), (codes{201, 208, 203}));
  EXPECT_EQ(opens(), 2u);
  KavroStopPreview(connection_, &ha);
  KavroStopPreview(connection_, &hb);
  EXPECT_EQ(handle_count(), 0u);
}

TEST_F(Preview, LastFrameBeforeTheDeviceClosesIsDelivered) {
  const auto sent = gop_frames(7);
  stream_ = [&](testdevice::session& s) {
    for (const auto& f : sent) s.send_frame_packs(f);
    // Closes straight after the last frame, with nothing behind it to push that frame out. The
    // test then requires all seven frames to be in the log by the time 204 arrives, so delivery
    // has to come before the end is reported.
    s.close();
  };
  connect(kPacks);
  subscriber_log a;
  auto ra = record(a);
  void* ha = KavroStartPreviewV1(connection_, &ra);
  ASSERT_TRUE(a.wait_event(204));
  const auto got = a.frame_list();
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], sent[i]) << i;
  KavroStopPreview(connection_, &ha);
}

TEST_F(Preview, SecureFrameLongerThanItsEnvelopeIsNotHandedOut) {
  stream_ = [&](testdevice::session& s) {
    s.send_secure_frame(video_frame('I', 1));
    // The frame carries 100 data bytes, while its length field at byte 12 is raised to 5000.
    // Handing it out by the announced length would read past what was received.
    bytes liar = video_frame('P', 2, 320, 240, 100);
    kavro::store_le32(liar.data() + 12, 5000);  // announces more than it carries
    s.send_secure_frame(liar);
    s.send_secure_frame(video_frame('P', 3));
  };
  connect(4);
  subscriber_log a;
  auto ra = record(a);
  void* ha = KavroStartPreviewV1(connection_, &ra);
  ASSERT_TRUE(a.wait_frames(1));
  // One frame is enough to pass the wait above, so the pause gives the two later frames time to
  // arrive before the list is searched for number 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const auto& f : a.frame_list()) EXPECT_NE(frame_no(f), 2u) << "the short frame never goes out";
  KavroStopPreview(connection_, &ha);
}

TEST_F(Preview, HighResolutionKeyFrameIsReportedOnceGoingUp) {
  // Frame 3 is the first at 3840x2160 and brings the single 326. Frame 4 keeps that size, frame 5
  // goes back down and frame 7 stays down, so none of them adds another.
  std::vector<bytes> sent{video_frame('I', 1, 1920, 1080), video_frame('P', 2, 1920, 1080),
                          video_frame('I', 3, 3840, 2160), video_frame('I', 4, 3840, 2160),
                          video_frame('I', 5, 1920, 1080), video_frame('P', 6, 1920, 1080),
                          video_frame('I', 7, 1920, 1080)};
  stream_ = [&](testdevice::session& s) {
    for (const auto& f : sent) s.send_frame_packs(f);
  };
  connect(kPacks);
  subscriber_log a;
  auto ra = record(a);
  void* ha = KavroStartPreviewV1(connection_, &ra);
  ASSERT_TRUE(a.wait_frames(6));
  const auto ev = a.event_list();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), 326u), 1);
  KavroStopPreview(connection_, &ha);
}

TEST_F(Preview, FrameNumberGapsKeepFramesAndMarkTheDiscontinuity) {
  // 'P' 4 after 'P' 2 is still handed out; a 'V' numbered 3 above its 'I' marks the 'I'.
  std::vector<bytes> sent{video_frame('I', 1), video_frame('P', 2), video_frame('P', 4), video_frame('P', 5),
                          video_frame('I', 10), video_frame('V', 13), video_frame('P', 14), video_frame('I', 15)};
  // Sends the set once and returns without closing, so the connection stays open and quiet. No end
  // of stream can add events or frames while the test looks at the log.
  stream_ = [&](testdevice::session& s) {
    for (const auto& f : sent) s.send_frame_packs(f);
  };
  connect(kPacks);
  subscriber_log a;
  auto ra = record(a);
  void* ha = KavroStartPreviewV1(connection_, &ra);
  ASSERT_TRUE(a.wait_frames(7));
  const auto got = a.frame_list();
  codes numbers;
  for (const auto& f : got) numbers.push_back(frame_no(f));
  // The step from 2 to 4 drops nothing. Number 15 is missing because it is the newest frame: the
  // test expects it not to have been handed out while no later frame and no close has followed it.
  EXPECT_EQ(numbers, (codes{1, 2, 4, 5, 10, 13, 14}));
  // Index 4 is frame 10, and bit 0 of byte 7 is the mark. The jump is seen only when 13 arrives,
  // so frame 10 has to be held until its successor is known. Frame 1, followed directly by 2,
  // stays unmarked.
  EXPECT_EQ(got[4][7] & 1, 1) << "the 'I' before the gap";
  EXPECT_EQ(got[0][7] & 1, 0);
  KavroStopPreview(connection_, &ha);
}

TEST_F(Preview, StopFromItsOwnCallbackIsRefused) {
  loop_frames(gop_frames());
  connect(kPacks);
  subscriber_log a;
  auto ra = record(a);
  void* ha = KavroStartPreviewV1(connection_, &ra);
  // Set after the start, since the handle is not known earlier. From the moment own_handle is
  // filled, on_frame tries to stop the preview from within its own callback.
  a.connection = connection_;
  a.own_handle = &ha;
  // The first such frame proves that the stop call returned rather than waiting for the callback
  // it was made from; the second proves that the stream went on afterwards.
  ASSERT_TRUE(a.wait_frames(2)) << "the callback's stop returned";
  a.own_handle = nullptr;
  EXPECT_GE(a.stop_calls.load(), 1);
  EXPECT_NE(ha, nullptr) << "the handle is left as it is";
  KavroStopPreview(connection_, &ha);
  EXPECT_EQ(ha, nullptr);
}

TEST_F(Preview, StartsAndStopsFromManyThreadsWhileTheDeviceDrops) {
  // Ends the connection after ten frames, and with auto_reconnect set the preview opens again.
  // Starts and stops therefore fall into openings, running streams and losses alike.
  stream_ = [this](testdevice::session& s) {
    const auto frames = gop_frames(10);
    for (const auto& f : frames)
      if (stop_streams_ || !s.send_frame_packs(f)) return;
    s.close();
  };
  connect(kPacks);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 8; ++i) {
        // Lives for one pass of the loop only. A callback arriving after the stop returned would
        // write into a dead object, so the size check below guards a rule that callers depend on
        // when they free their user data.
        subscriber_log log;
        auto r = record(log);
        r.auto_reconnect = 1;
        void* h = KavroStartPreviewV1(connection_, &r);
        // Spreads the stops over 0 to 6 ms: thread 2 in pass 3 sleeps (6 + 3) % 7 = 2 ms. The six
        // threads use the same key, so they meet in the same sessions at different stages.
        std::this_thread::sleep_for(std::chrono::milliseconds((t * 3 + i) % 7));
        KavroStopPreview(connection_, &h);
        const auto n = log.frame_list().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(log.frame_list().size(), n) << "nothing after the stop returned";
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(handle_count(), 0u);
  // Beyond the handle count, the sessions themselves have to be gone. One left over would show a
  // last stop that lost a race with a start or a reconnect.
  EXPECT_TRUE(static_cast<kavro::device_connection*>(connection_)->previews().sessions.empty());
}

TEST_F(Preview, UdpProtocolNeverStreams) {
  loop_frames(gop_frames());
  connect(kPacks);
  subscriber_log a;
  auto ra = record(a);
  // This value lets the preview start and report 201, then ends it with 203 before an open request
  // goes out. The device offers a full stream, so the empty frame list is due to the setting.
  ra.protocol = 1;
  void* ha = KavroStartPreviewV1(connection_, &ra);
  ASSERT_TRUE(a.wait_event(203));
  EXPECT_EQ(a.event_list(), (codes{201, 203}));
  EXPECT_TRUE(a.frame_list().empty());
  EXPECT_EQ(opens(), 0u) << "no open request over TCP";
  KavroStopPreview(connection_, &ha);
}

TEST_F(Preview, SilentDeviceEndsTheStreamAfterTheReceiveTimeOut) {
  // 15 s of silence end the stream, 30 s when the stored P2P settings carry
  // platform option 9; both on the library's time scale.
  constexpr double kSpeed = 20;
  struct timeout_case {
    std::uint8_t option;
    double protocol_ms;
  };
  for (const timeout_case c : {timeout_case{0, 15000}, timeout_case{9, 30000}}) {
    SCOPED_TRACE(c.option);
    KavroP2PServerParam p2p{};
    p2p.platform_option = c.option;
    // The call names no connection, so the stored settings reach beyond this test. They are put in
    // place before the preview that reads them, and a zeroed record replaces them after the loop.
    KavroInitP2PServerInfo(&p2p);
    stream_ = [](testdevice::session& s) { s.send_frame_packs(video_frame('I', 1)); };
    connect(kPacks);
    // Set after the login, so that runs at normal speed. At factor 20 the limits become 15000 / 20
    // = 750 ms and 30000 / 20 = 1500 ms.
    kavro::set_time_speedup(kSpeed);
    subscriber_log a;
    auto ra = record(a);
    void* ha = KavroStartPreviewV1(connection_, &ra);
    ASSERT_TRUE(a.wait_event(202));
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(a.wait_event(204, 20000));
    const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opened).count();
    // The clock starts when the test sees 202, which can be a little after the silence began,
    // hence the tenth of slack: at least 675 ms and 1350 ms. The short case must also stay below
    // 1500 ms, which rules out the long limit.
    EXPECT_GE(waited, c.protocol_ms / kSpeed * 0.9);
    if (c.option == 0) {
      EXPECT_LT(waited, 30000 / kSpeed) << "the short time-out, not the long one";
    }
    EXPECT_EQ(a.frame_list().size(), 1u) << "the frame before the silence still went out";
    KavroStopPreview(connection_, &ha);
    KavroConnectionStop(&connection_);
    dev_->stop();
    kavro::set_time_speedup(1);
  }
  KavroP2PServerParam none{};
  KavroInitP2PServerInfo(&none);
}

// ---------------------------------------------------------------------------
// The HTTP-API road: the key fetch, the live stream client on the API port.
// ---------------------------------------------------------------------------

namespace {

constexpr const char* kKeyPath = "/API/Web/Get_Private_Key";

// A frame as the stream device builds it.
bytes stream_frame(const testdevice::mptg_frame& f) {
  // Rebuilds what the subscriber should get: a 40-byte head, then the data. Number, size and time
  // sit at bytes 8, 12 and 16, low byte first, and unset head bytes are zero. Data byte i is the
  // frame number plus i, so frame 3 starts 3, 4, 5.
  bytes b(40 + f.size, 0);
  std::memcpy(b.data(), "QXFm", 4);
  b[4] = static_cast<std::uint8_t>(f.type);
  b[7] = f.flags;
  kavro::store_le32(b.data() + 8, f.no);
  kavro::store_le32(b.data() + 12, f.size);
  kavro::store_le64(b.data() + 16, f.time_us);
  for (std::uint32_t i = 0; i < f.size; ++i) b[40 + i] = static_cast<std::uint8_t>(f.no + i);
  return b;
}

Json::Value parse_json_text(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  r->parse(text.data(), text.data() + text.size(), &v, nullptr);
  return v;
}

// Frames received must be a run of the device's frames, none missing or
// repeated, byte for byte (no key-frame wait on this road).
void expect_run_of(const std::vector<bytes>& got, const std::vector<testdevice::mptg_frame>& sent) {
  ASSERT_FALSE(got.empty());
  // A subscriber may join after the first frames, so the run is placed by its first number: if
  // sent starts at 1 and the first frame received is 3, it is compared with index 2. This relies
  // on the sent frames being numbered without gaps.
  const std::uint32_t first = frame_no(got.front());
  ASSERT_GE(first, sent.front().no);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::size_t at = first - sent.front().no + i;
    ASSERT_LT(at, sent.size());
    EXPECT_EQ(got[i], stream_frame(sent[at])) << "frame " << i;
  }
}

// Runs previews over the HTTP API with library time ten times faster, so a protocol second lasts
// 100 ms. Limits passed to the log's wait functions stay in real time. The connection is stopped
// before the device is destroyed, and both go before the library is released.
class PreviewHttp : public ::testing::Test {
 protected:
  static constexpr double kSpeed = 10;
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    kavro::set_time_speedup(kSpeed);
    g_connection_log = &connection_log_;
  }
  void TearDown() override {
    if (connection_) KavroConnectionStop(&connection_);
    dev_.reset();
    kavro::set_time_speedup(1);
    g_connection_log = nullptr;
    EXPECT_EQ(KavroRelease(), 0);
  }

  void connect(testdevice::mptg_device_config stream,
               const std::function<void(testdevice::http_api_device_config&)>& tweak = {}) {
    testdevice::http_api_device_config cfg;
    cfg.server.tls = false;
    cfg.stream = std::move(stream);
    // Runs after the defaults are in place and before anything is read from cfg, so a test can
    // override the stream, the encryption or the key answer, and the login below uses the
    // resulting user and protocol.
    if (tweak) tweak(cfg);
    dev_ = std::make_unique<testdevice::http_api_device>(cfg);
    ASSERT_TRUE(dev_->ok());
    ASSERT_NE(dev_->stream(), nullptr);
    // The login record holds bare pointers to these texts. Keeping them as members rather than
    // using the local cfg leaves the pointers valid after connect() returns.
    user_ = cfg.user;
    password_ = cfg.password;
    KavroLoginParam p{};
    p.address = "127.0.0.1";
    p.port = dev_->port();
    p.user_name = user_.c_str();
    p.password = password_.c_str();
    p.user = 0x77;
    p.status_callback_ex = on_connection_status;
    p.protocol = cfg.server.tls ? 4 : 2;
    p.has_real_protocol = 1;
    connection_ = KavroConnectionStartV1(&p);
    ASSERT_NE(connection_, nullptr);
    // A login over the HTTP API reports no 101: wait for the logged-in state.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    auto* conn = static_cast<kavro::device_connection*>(connection_);
    // Polls the connection's state every 2 ms for at most 8 real seconds. The loop also ends on
    // the deadline, so the state is asserted once more afterwards.
    while (!conn->logged_in() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(conn->logged_in()) << ::testing::PrintToString(connection_log_.for_user(0x77));
  }

  KavroPreviewParam record(subscriber_log& log, std::uint32_t channel = 0) {
    KavroPreviewParam p{};
    p.channel = channel;
    p.frame_callback = on_frame;
    p.message_callback = on_message;
    p.status_callback = on_status;
    p.user = reinterpret_cast<std::uintptr_t>(&log);
    return p;
  }
  // Gives null unless exactly one session exists, so a test can't pick the wrong one. The session
  // belongs to the connection, so callers use the pointer while their preview handle is still
  // open.
  kavro::CPreviewSession* only_session() {
    auto& sessions = static_cast<kavro::device_connection*>(connection_)->previews().sessions;
    return sessions.size() == 1 ? sessions.front() : nullptr;
  }
  testdevice::mptg_device& stream() { return *dev_->stream(); }

  std::unique_ptr<testdevice::http_api_device> dev_;
  void* connection_ = nullptr;
  connection_log connection_log_;
  std::string user_, password_;
};

}  // namespace

TEST_F(PreviewHttp, FramesReachEverySubscriberAndTheOpenNamesChannelAndStream) {
  struct stream_case {
    std::uint8_t stream_type;
    const char* stream_mode;
    bool encryption;
  };
  // Types 1 and 3 both ask for "Substream", so the device can't tell them apart by name. The case
  // with type 2 also switches encryption off, so clear and sealed exchanges both go through the
  // same checks.
  const stream_case kCases[] = {{0, "Mainstream", true},
                                {1, "Substream", true},
                                {2, "Mobilestream", false},
                                {3, "Substream", true},
                                {4, "Zerostream", true}};
  const auto sent = testdevice::mptg_frames(60, 1, 1700000000000000ull, 3000);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stream_mode + std::string(c.encryption ? " sealed" : " clear"));
    ASSERT_NO_FATAL_FAILURE(connect({.frames = sent, .seal = testdevice::mptg_frame_seal::partly},
            [&](testdevice::http_api_device_config& cfg) { cfg.enable_encryption = c.encryption; }));
    subscriber_log a, b;
    auto ra = record(a, 2), rb = record(b, 2);
    ra.stream_type = rb.stream_type = c.stream_type;
    void* ha = KavroStartPreviewV1(connection_, &ra);
    // The 56-byte form: the status callback beyond its 56 bytes is not taken.
    void* hb = KavroStartPreview(connection_, &rb);
    ASSERT_NE(ha, nullptr);
    ASSERT_NE(hb, nullptr);
    // Waits for the last frame's number rather than a count, because the second subscriber may
    // have joined a few frames late. The first was there before the stream opened, so for it the
    // full count is checked as well.
    ASSERT_TRUE(a.wait([&] { return !a.frames.empty() && frame_no(a.frames.back()) == sent.back().no; }));
    ASSERT_TRUE(b.wait([&] { return !b.frames.empty() && frame_no(b.frames.back()) == sent.back().no; }));
    ASSERT_TRUE(a.wait_status(R"({"status":"network frame arrieved","session_index":1})"));
    EXPECT_EQ(a.frame_list().size(), sent.size()) << "present from the start: every frame";
    expect_run_of(a.frame_list(), sent);
    expect_run_of(b.frame_list(), sent);
    EXPECT_TRUE(b.status_list().empty());
    EXPECT_TRUE(a.event_list().empty()) << "no 201, 202 or 209 on this road";
    EXPECT_EQ(stream().connections(), 1) << "one device stream for both";
    EXPECT_EQ(dev_->count(kKeyPath), 1u);
    const auto handshakes = stream().received_kind(10);
    // One handshake and one open for two subscribers confirm the shared stream. The ASSERT on the
    // size comes before the first element is used, since an empty list would otherwise be indexed.
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(parse_json_text(handshakes[0].head)["key_id"].asString(), "1") << "the fetched key id";
    const auto opens = stream().received_kind(1);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_TRUE(opens[0].seal_ok) << opens[0].problem;
    const Json::Value body = parse_json_text(opens[0].body);
    EXPECT_EQ(body["channel"].asInt(), 2);
    EXPECT_EQ(body["stream_mode"].asString(), c.stream_mode);
    KavroStopPreview(connection_, &ha);
    KavroStopPreview(connection_, &hb);
    EXPECT_EQ(static_cast<kavro::device_connection*>(connection_)->previews().handle_count, 0u);
    // Each case counts connections and key fetches from zero, which needs a new device, so this
    // one goes away before the next pass.
    KavroConnectionStop(&connection_);
    dev_.reset();
  }
}

TEST_F(PreviewHttp, RefusedOpenEndsTheAttemptWithItsStatusText) {
  struct refusal {
    int result;
    const char* status;
  };
  for (const refusal c : {refusal{408, "no authority"}, refusal{409, "no resource"}}) {
    SCOPED_TRACE(c.result);
    // The device has frames ready, so the empty frame list checked below shows that the refusal
    // kept them back. On this road a refused open gives a status text and a single 204, with no
    // 201 or 203 before it.
    ASSERT_NO_FATAL_FAILURE(connect({.open_result = c.result, .frames = testdevice::mptg_frames(5)}));
    subscriber_log a;
    auto ra = record(a);
    void* ha = KavroStartPreviewV1(connection_, &ra);
    ASSERT_TRUE(a.wait_event(204));
    EXPECT_EQ(a.event_list(), (codes{204}));
    const auto texts = a.status_list();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        std::string(R"({"status":")") + c.status + R"(","session_index":1})"),
              texts.end());
    EXPECT_TRUE(a.frame_list().empty());
    KavroStopPreview(connection_, &ha);
    KavroConnectionStop(&connection_);
    dev_.reset();
  }
}

TEST_F(PreviewHttp, RestartAfterALossSendsTheShortTextWithTheNextIndex) {
  // The first stream drops after a few frames; the device reports an index
  // time, which the restarted stream sends back.
  ASSERT_NO_FATAL_FAILURE(connect({.frames = testdevice::mptg_frames(30, 1, 1700000000000000ull, 400),
           .index_time = 987654321,
           .fault = testdevice::mptg_fault::drop_after,
           .fault_connections = 1,
           .drop_after = 4000}));
  subscriber_log a;
  auto ra = record(a, 1);
  ra.stream_type = 1;
  ra.auto_reconnect = 1;
  void* ha = KavroStartPreviewV1(connection_, &ra);
  // The order of the texts traces the restart: index 1 closes, then index 2 reports its first
  // frame. Waiting for the second text makes sure that later checks look at the restarted stream.
  ASSERT_TRUE(a.wait_status(R"({"status":"network closed","session_index":1})"));
  ASSERT_TRUE(a.wait_status(R"({"status":"network frame arrieved","session_index":2})"));
  ASSERT_TRUE(a.wait([&] { return !a.frames.empty() && frame_no(a.frames.back()) == 30; }));
  EXPECT_EQ(a.event_list(), (codes{204})) << "one end between the two streams";
  EXPECT_EQ(dev_->count(kKeyPath), 2u) << "a fresh key for each attempt";
  const auto opens = stream().received_kind(1);
  ASSERT_EQ(opens.size(), 2u);
  const Json::Value first = parse_json_text(opens[0].body), second = parse_json_text(opens[1].body);
  // The first open has no index time to offer, because the device had not reported one yet. The
  // second returns the reported value, so the session must keep it across the loss.
  EXPECT_FALSE(first.isMember("index_time"));
  EXPECT_EQ(second["channel"].asInt(), 1) << "kept from the first start";
  EXPECT_EQ(second["stream_mode"].asString(), "Substream");
  EXPECT_EQ(second["index_time"].asUInt64(), 987654321u);
  // The restart's text leaves out what the first start fixed.
  kavro::CPreviewSession* session = only_session();
  ASSERT_NE(session, nullptr);
  // Calls the text builder directly; nothing is sent. The two calls differ in their last three
  // arguments. The fifth comes back as session_index, so the restart text carries 8, while
  // version, channel and stream type appear in the first text only.
  const Json::Value full = parse_json_text(session->live_start_json("1", "k", 0, 24, 7, true));
  const Json::Value restart = parse_json_text(session->live_start_json("1", "k", 0, 0, 8, false));
  EXPECT_EQ(full["version"].asString(), "v1");
  EXPECT_EQ(full["channel"].asUInt(), 1u);
  EXPECT_EQ(full["stream type"].asString(), "sub stream");
  EXPECT_TRUE(full["login_type_qx_p2p"].asBool());
  EXPECT_EQ(full["media port"].asUInt(), dev_->port()) << "the API port";
  for (const char* key : {"version", "channel", "stream type"}) EXPECT_FALSE(restart.isMember(key)) << key;
  EXPECT_EQ(restart["session_index"].asUInt(), 8u);
  EXPECT_FALSE(restart["auto connect"].asBool());
  KavroStopPreview(connection_, &ha);
}

TEST_F(PreviewHttp, OnlyTheCurrentStreamsCloseEndsTheWatch) {
  // An endless stream does not close by itself, so a 204 in this test can come only from the texts
  // that the test feeds in.
  ASSERT_NO_FATAL_FAILURE(connect({.endless = true, .frame_interval_us = 20000, .endless_size = 500}));
  subscriber_log a;
  auto ra = record(a);
  void* ha = KavroStartPreviewV1(connection_, &ra);
  ASSERT_TRUE(a.wait_frames(3));
  kavro::CPreviewSession* session = only_session();
  ASSERT_NE(session, nullptr);
  // A late close of an older stream, and a text that is no JSON.
  session->on_status_json(R"({"status":"network closed","session_index":0})");
  session->on_status_json("network closed");
  // The worker looks at the flag once per 5 protocol seconds.
  EXPECT_FALSE(a.wait_event(204, static_cast<int>(2 * 5000 / kSpeed)));
  const auto texts = a.status_list();
  EXPECT_EQ(std::find(texts.begin(), texts.end(), std::string("network closed")), texts.end());
  // The same text with the current index does end the watch, which shows that the index made the
  // difference and not the wording.
  session->on_status_json(R"({"status":"network closed","session_index":1})");
  ASSERT_TRUE(a.wait_event(204));
  EXPECT_EQ(a.event_list(), (codes{204}));
  KavroStopPreview(connection_, &ha);
}

TEST_F(PreviewHttp, RefusedKeyFetchesArePaced) {
  for (const auto answer : {testdevice::key_answer::empty_list, testdevice::key_answer::unauthorized}) {
    SCOPED_TRACE(static_cast<int>(answer));
    // An empty key list and a refused request both leave the preview without a key. In either case
    // the attempt must end and be retried after a pause, not at once.
    ASSERT_NO_FATAL_FAILURE(connect({}, [&](testdevice::http_api_device_config& cfg) { cfg.key = answer; }));
    subscriber_log a;
    auto ra = record(a);
    ra.auto_reconnect = 1;
    void* ha = KavroStartPreviewV1(connection_, &ra);
    ASSERT_TRUE(dev_->wait_for(kKeyPath, 1, 8000));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(dev_->wait_for(kKeyPath, 4, 8000));
    // The clock starts at the first fetch, so the fourth comes three pauses later: 3 * 1000 / 10 =
    // 300 ms, with a tenth of slack 270 ms. Without the pause the fetches would follow each other
    // almost at once.
    const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count();
    // Three pauses of 1000 protocol ms between the four fetches.
    EXPECT_GE(waited, 3 * 1000 / kSpeed * 0.9);
    ASSERT_TRUE(a.wait([&] { return a.events.size() >= 3; }));
    for (auto code : a.event_list()) EXPECT_EQ(code, 204u);
    EXPECT_EQ(stream().connections(), 0) << "no stream without a key";
    KavroStopPreview(connection_, &ha);
    KavroConnectionStop(&connection_);
    dev_.reset();
  }
}

TEST_F(PreviewHttp, StopDuringASlowKeyFetchReturnsAtOnce) {
  kavro::set_time_speedup(1);  // the fetch would otherwise end by its own time-out soon
  ASSERT_NO_FATAL_FAILURE(connect({}, [](testdevice::http_api_device_config& cfg) {
    // The device takes the request and keeps silent, so the fetch is still pending when the stop
    // is called.
    cfg.faults[kKeyPath] = testdevice::http_api_fault{.status = 200, .no_answer = true};
  }));
  subscriber_log a;
  auto ra = record(a);
  ra.auto_reconnect = 1;
  void* ha = KavroStartPreviewV1(connection_, &ra);
  // Waits until the request has reached the device. A stop made earlier could fall before the
  // fetch and would not test the interruption.
  ASSERT_TRUE(dev_->wait_for(kKeyPath, 1, 8000));
  const auto before = std::chrono::steady_clock::now();
  KavroStopPreview(connection_, &ha);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << "not the 15 s request time-out";
  EXPECT_EQ(ha, nullptr);
  EXPECT_EQ(stream().connections(), 0);
}

TEST_F(PreviewHttp, StopFromItsOwnFrameCallbackIsRefused) {
  // A frame every 20 ms without end, so the callback is sure to run again after its first refused
  // stop. A finite set might be used up before the second frame is awaited.
  ASSERT_NO_FATAL_FAILURE(connect({.endless = true, .frame_interval_us = 20000, .endless_size = 500}));
  subscriber_log a;
  auto ra = record(a);
  void* ha = KavroStartPreviewV1(connection_, &ra);
  a.connection = connection_;
  a.own_handle = &ha;
  ASSERT_TRUE(a.wait_frames(2)) << "the callback's stop returned";
  a.own_handle = nullptr;
  EXPECT_GE(a.stop_calls.load(), 1);
  EXPECT_NE(ha, nullptr);
  KavroStopPreview(connection_, &ha);
  EXPECT_EQ(ha, nullptr);
}

TEST_F(PreviewHttp, StartsAndStopsFromManyThreadsWhileTheStreamDrops) {
  ASSERT_NO_FATAL_FAILURE(connect({.frames = testdevice::mptg_frames(40, 1, 1700000000000000ull, 300),
           .fault = testdevice::mptg_fault::drop_after,
           .drop_after = 6000}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i) {
        // Dies at the end of the pass, so a late frame or status callback would reach freed
        // memory. Both sizes are compared because the two callbacks are separate paths that the
        // stop has to close.
        subscriber_log log;
        auto r = record(log);
        r.auto_reconnect = 1;
        void* h = KavroStartPreviewV1(connection_, &r);
        // Stops fall between 0 and 19 ms after the start: thread 3 in pass 4 waits (21 + 12) % 20
        // = 13 ms. Some land in the key fetch or the open, others in a running or dropped stream.
        std::this_thread::sleep_for(std::chrono::milliseconds((t * 7 + i * 3) % 20));
        KavroStopPreview(connection_, &h);
        const auto n = log.frame_list().size();
        const auto s = log.status_list().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(log.frame_list().size(), n) << "nothing after the stop returned";
        EXPECT_EQ(log.status_list().size(), s);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto& registry = static_cast<kavro::device_connection*>(connection_)->previews();
  // After the joins no subscriber is left, so neither handles nor sessions may remain, even where
  // a stop met a session that was just about to reconnect.
  EXPECT_EQ(registry.handle_count, 0u);
  EXPECT_TRUE(registry.sessions.empty());
}
