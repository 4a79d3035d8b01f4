// Two-way talk through the exports, on both roads: the request a record asks
// for, the device's G.711 audio delivered whole, the host's frames as the
// device receives them, the half-duplex heartbeats, the events and when they
// stop, against the private-protocol test device and the HTTP-API device with
// its "MPTg" stream side.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "features/dualtalk.h"
#include "kavro.h"
#include "runtime/time_source.h"
#include "stream/talk_client.h"
#include "support/feature_fixture.h"
#include "support/media_fixture.h"
#include "support/stream_test_client.h"
#include "support/test_support.h"
#include "testdevice/device.h"
#include "testdevice/http_api_device.h"
#include "testdevice/mptg_device.h"
#include "testdevice/port_mux.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using clock_type = std::chrono::steady_clock;
using kavro::load_le32;
using kavro::KavroEDualtalkBusy;

// ---------------------------------------------------------------------------
// What the host sees
// ---------------------------------------------------------------------------

struct talk_log {
  // Guards codes, audio, texts and last_error_at_close, which the callbacks write while the test
  // thread waits on cv. The atomics stand outside it, because the callbacks touch them before they
  // take the lock.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::uint32_t> codes;
  std::vector<bytes> audio;
  std::vector<std::string> texts;
  std::uint32_t last_error_at_close = 0;
  std::atomic<bool> returned{false};  // KavroStopDualtalk has returned
  std::atomic<int> after_stop{0};     // calls that came after that
  void** handle = nullptr;            // stopped from the busy event when set
  std::atomic<int> stop_refused{0};

  // The predicate runs with m held, so it must read the vectors directly; calling all_codes() or
  // all_audio() from it would lock the same mutex twice. The result is the predicate's last value,
  // so a timeout gives false.
  template <class Pred>
  bool wait(Pred pred, int ms = 15000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(); });
  }
  // Searches the whole history, so a code that came before the call counts too. A test that runs
  // several talks on one log has to clear codes between them, or an old 350 would satisfy the next
  // wait at once.
  bool wait_code(std::uint32_t code, int ms = 15000) {
    return wait([&] { return std::find(codes.begin(), codes.end(), code) != codes.end(); }, ms);
  }
  bool wait_audio(std::size_t n, int ms = 15000) {
    return wait([&] { return audio.size() >= n; }, ms);
  }
  // Looks for the status with its quotes inside the raw JSON text, so a status that is merely the
  // beginning of a longer one does not match.
  bool wait_status(const std::string& status, int ms = 15000) {
    return wait([&] {
      return std::any_of(texts.begin(), texts.end(),
                         [&](const std::string& t) { return t.find("\"" + status + "\"") != std::string::npos; });
    }, ms);
  }
  // Hands out a copy, so that the assertions can walk it without the lock while callbacks may
  // still be adding to the original.
  std::vector<std::uint32_t> all_codes() {
    std::lock_guard<std::mutex> g(m);
    return codes;
  }
  std::vector<bytes> all_audio() {
    std::lock_guard<std::mutex> g(m);
    return audio;
  }
};

void on_audio(const void* frame, std::uint32_t length, std::uintptr_t user) {
  auto* log = reinterpret_cast<talk_log*>(user);
  // Read before the lock is taken: what counts is whether the callback began after the stop had
  // returned, not when it got the mutex.
  if (log->returned) ++log->after_stop;
  const auto* p = static_cast<const std::uint8_t*>(frame);
  std::lock_guard<std::mutex> g(log->m);
  // The bytes are copied here, so the log does not depend on how long the caller keeps the buffer.
  log->audio.emplace_back(p, p + length);
  log->cv.notify_all();
}

void on_message(std::uint32_t code, std::uintptr_t user) {
  auto* log = reinterpret_cast<talk_log*>(user);
  if (log->returned) ++log->after_stop;
  // The stop is tried before m is taken, so nothing it sets off can block on a mutex this thread
  // already holds. A handle left unchanged is the sign of a refusal, since a stop that goes
  // through sets the handle to null.
  if (code == KavroEDualtalkBusy && log->handle != nullptr) {
    void* before = *log->handle;
    KavroStopDualtalk(log->handle);  // from the talk's own callback: refused
    if (*log->handle == before) ++log->stop_refused;
  }
  std::lock_guard<std::mutex> g(log->m);
  // Read inside the callback and stored before the code is pushed, so a test woken by
  // wait_code(350) finds the value already in place.
  if (code == 350) log->last_error_at_close = KavroGetLastError();
  log->codes.push_back(code);
  log->cv.notify_all();
}

void on_text(const char* json, std::uintptr_t user) {
  auto* log = reinterpret_cast<talk_log*>(user);
  if (log->returned) ++log->after_stop;
  std::lock_guard<std::mutex> g(log->m);
  log->texts.emplace_back(json);
  log->cv.notify_all();
}

KavroDualtalkParam talk_record(talk_log& log, std::uint8_t channel_talk = 0, std::uint8_t two_way = 0,
                               std::uint8_t analog = 0, std::uint32_t channel = 0) {
  // The defaults, all zero, describe talk with the device itself, which goes out as request 141.
  // Since user carries the address of the log, the log has to outlive the talk.
  KavroDualtalkParam p{};
  p.audio_callback = on_audio;
  p.message_callback = on_message;
  p.status_callback = on_text;
  p.user = reinterpret_cast<std::uintptr_t>(&log);
  p.channel_talk = channel_talk;
  p.two_way = two_way;
  p.analog_channel = analog;
  p.channel = channel;
  return p;
}

// Stops and measures the stop; afterwards no callback may come.
double stop_seconds(void*& handle, talk_log& log) {
  const auto t0 = clock_type::now();
  KavroStopDualtalk(&handle);
  // Set only once the stop is back, so callbacks that run while it is still working, such as the
  // closing 350, are not counted as late. Tests that reuse the log must set it to false again
  // before the next talk.
  log.returned = true;
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Polls a condition of the device's side, which signals nothing to the host.
template <class Pred>
bool poll_until(Pred pred, int ms = 15000) {
  const auto until = clock_type::now() + std::chrono::milliseconds(ms);
  // The condition is tested before the clock, so one that already holds returns without a sleep,
  // and one that turns true during the last sleep still counts.
  while (!pred()) {
    if (clock_type::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// G.711 A-law of an ffmpeg sweep in 320-byte frames (40 ms at 8000 Hz).
const std::vector<bytes>& g711_frames() {
  // Built on first use and then shared by the test thread and the device's sender thread.
  // Initialising a local static is thread-safe in C++ and the vector is const, so neither needs a
  // lock.
  static const std::vector<bytes> frames = [] {
    std::vector<bytes> out;
    const bytes alaw = kavro::test::encode_alaw(kavro::test::make_pcm8k(1.0), false);
    std::uint32_t n = 0;
    // A tail shorter than 320 bytes is left out, so every frame has the same size; 8000 encoded
    // bytes would give 25 frames. Time starts at the base and numbers start at 1: the third frame
    // (n = 2) is stamped base + 80000 microseconds and numbered 3.
    for (std::size_t at = 0; at + 320 <= alaw.size(); at += 320, ++n) {
      const auto head = kavro::test::audio_head(kavro::kAudioCodecAlaw, 1767607200000000ull + n * 40000ull, 8000, 1,
                                                320, n + 1);
      out.push_back(kavro::test::media_frame(head, std::span<const std::uint8_t>(alaw.data() + at, 320)));
    }
    return out;
  }();
  return frames;
}

// ---------------------------------------------------------------------------
// Pure tables
// ---------------------------------------------------------------------------

TEST(DualtalkRequest, RecordFlagsChooseMainSizeBodyAndHalfDuplex) {
  struct Case {
    std::uint8_t channel_talk, two_way, analog;
    std::uint16_t main;
    std::uint32_t size;
    bool half;
  };
  // The analog flag wins and gives 145 whatever the other two say. Without it, channel talk gives
  // 143 when two-way and 142 when one-way, and everything else is 141, where two_way changes
  // nothing. Half duplex needs channel_talk set and two_way clear, so the last row, analog alone,
  // is not half duplex.
  const Case cases[] = {
      {0, 0, 0, 141, 4, false}, {0, 1, 0, 141, 4, false}, {1, 1, 0, 143, 16, false},
      {1, 0, 0, 142, 16, true}, {1, 0, 1, 145, 16, true}, {1, 1, 1, 145, 16, false},
      {0, 0, 1, 145, 16, false},
  };
  for (const auto& c : cases) {
    // The casts make the flags print as digits; a std::uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << int(c.channel_talk) << int(c.two_way) << int(c.analog));
    const auto r = kavro::talk_request_for(c.channel_talk, c.two_way, c.analog);
    EXPECT_EQ(r.main, c.main);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.half_duplex, c.half);
    const bytes body = kavro::talk_request_body(r, 0x4B560001, 7);
    ASSERT_EQ(body.size(), c.size);
    // The short body is the login value alone. The long one is four little-endian words: its own
    // size, the login value, the channel and a zero.
    if (c.size == 4) {
      EXPECT_EQ(load_le32(body.data()), 0x4B560001u);
    } else {
      EXPECT_EQ(load_le32(body.data()), 16u);
      EXPECT_EQ(load_le32(body.data() + 4), 0x4B560001u);
      EXPECT_EQ(load_le32(body.data() + 8), 7u);
      EXPECT_EQ(load_le32(body.data() + 12), 0u);
    }
  }
}

// ---------------------------------------------------------------------------
// Private road
// ---------------------------------------------------------------------------

std::atomic<int> g_posted{0};
// Both counters are globals because the poster and the callback that raise them ignore their
// arguments. Each test sets the ones it reads to zero before use.
std::atomic<int> g_called{0};
void count_callback(std::uint32_t, std::uintptr_t) { ++g_called; }
std::int32_t count_poster(void*, std::uint32_t, std::uintptr_t, std::intptr_t, void*) {
  ++g_posted;
  return 1;
}

// Runs a talk against the private-protocol test device. The tests set the device's behaviour
// through hold_, ack_, seal_flag_ and half_duplex_, then call connect(); a talk request arriving
// at the device runs serve(), which answers it and starts sender_. What the host got is in log_,
// what the device got is read back through requests(), host_frames() and heartbeat_times().
class DualtalkPrivate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    // The G.711 frames are made with ffmpeg. gtest still runs TearDown after a skip, so the
    // KavroInit above is matched by its KavroRelease.
    if (!kavro::test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg needed";
    ASSERT_FALSE(g711_frames().empty());
  }
  void TearDown() override {
    // The talk goes first because it was started on the connection. release_ has to be set before
    // the join, or a half-duplex sender would go on with its heartbeats and the join would never
    // end. It also frees a serve() that is still held, before the device is stopped.
    if (handle_) KavroStopDualtalk(&handle_);
    release_.store(true);
    if (sender_.joinable()) sender_.join();
    if (connection_) KavroConnectionStop(&connection_);
    if (dev_) dev_->stop();
    // The speedup is global to the process and would otherwise carry over into the next test.
    kavro::set_time_speedup(1);
    EXPECT_EQ(KavroRelease(), 0);
  }

  // Ends one case of a table: talk, device threads, connection and device.
  void reset() {
    if (handle_) KavroStopDualtalk(&handle_);
    release_.store(true);
    if (sender_.joinable()) sender_.join();
    if (connection_) KavroConnectionStop(&connection_);
    if (dev_) dev_->stop();
    dev_.reset();
    kavro::set_time_speedup(1);
    // Lowered only after the sender has been joined and the device stopped; earlier, an old thread
    // could miss the signal and keep running. hold_, ack_, seal_flag_ and half_duplex_ are not
    // touched here, so a case sets its own after the call.
    release_ = false;
    log_.returned = false;
    log_.after_stop = 0;
    {
      std::lock_guard<std::mutex> g(log_.m);
      log_.codes.clear();
      log_.audio.clear();
      log_.texts.clear();
    }
    {
      std::lock_guard<std::mutex> g(req_lock_);
      requests_.clear();
    }
    {
      std::lock_guard<std::mutex> g(beat_lock_);
      beats_.clear();
    }
    status_.clear();
  }

  void connect(std::uint32_t secure_mode) {
    testdevice::config cfg;
    cfg.password = "pw";
    cfg.secure_mode = secure_mode;
    dev_ = std::make_unique<testdevice::device>(cfg);
    // Sorts what the device receives by main: talk requests go to serve(), secure heartbeats (6)
    // are stamped with their arrival time, and other non-zero requests are acknowledged with 0 so
    // that the login can proceed. Heartbeats sent as packs are not stamped here; heartbeat_times()
    // takes them from the device's pack record.
    dev_->on_message([this](testdevice::session& s, const testdevice::message& m) {
      if (m.main == 141 || m.main == 142 || m.main == 143 || m.main == 145) {
        serve(s, m);
      } else if (m.main == 6) {
        std::lock_guard<std::mutex> g(beat_lock_);
        beats_.push_back(clock_type::now());
      } else if (m.main != 0) {
        s.reply(m, 0);  // frames of the host (main 0) are only recorded
      }
    });
    ASSERT_TRUE(dev_->start());
    KavroLoginParam p = kavro::test::private_login_param(dev_->tcp_port(), status_);
    connection_ = KavroConnectionStartV1(&p);
    ASSERT_NE(connection_, nullptr);
    ASSERT_TRUE(status_.wait_for(101));
    // A device that asked for the GCM envelope at login: the talk's own
    // conversation then runs the secure login and speaks secure frames.
    if (secure_mode == 4) static_cast<kavro::device_connection*>(connection_)->set_secure_mode(4);
  }

  // The device's side of the talk: its answer, then (from a thread of its
  // own, so that the reader keeps taking the host's packs) the audio and, in
  // half duplex, a heartbeat every 5 s of protocol time.
  void serve(testdevice::session& s, const testdevice::message& m) {
    {
      // Recorded before the hold below, so a test can inspect a request the device has not
      // answered yet.
      std::lock_guard<std::mutex> g(req_lock_);
      requests_.push_back(m);
    }
    while (hold_.load() && !release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The test is ending, so the request stays unanswered and no sender is started.
    if (release_.load()) return;
    testdevice::reply r;
    r.ack = ack_.load();
    r.main = m.main;
    r.sub = m.sub;
    r.seq = m.seq;
    r.seal_frames = seal_flag_.load();
    const bool secure = s.mode() == 4;
    // Switched before the answer goes out, because the host may send its first pack as soon as it
    // has the answer, and the session must already be reading packs by then.
    if (r.ack == 0 && !secure) s.receive_packs(true);
    s.send(r);
    // A refused talk gets no audio and no sender thread, which is why the refusal cases can follow
    // each other without a reset(). After an accepted one the sender has to be joined first:
    // assigning to a std::thread that is still joinable ends the program.
    if (r.ack != 0) return;
    // The thread outlives this call, so it holds the session by shared pointer instead of using
    // the reference s.
    std::shared_ptr<testdevice::session> self;
    for (auto& x : dev_->sessions())
      if (x->id() == s.id()) self = x;
    sender_ = std::thread([this, self, secure] {
      // The audio is sent in half duplex as well; that is what gives meaning to the check that the
      // host was handed none.
      for (const bytes& f : g711_frames()) {
        if (release_.load()) return;
        if (!(secure ? self->send_secure_frame(f) : self->send_frame_packs(f))) return;
      }
      // Only half duplex keeps the thread alive after the audio. The beat is a message with main 6
      // in the secure envelope and a pack of type 6 otherwise.
      while (half_duplex_ && !release_.load()) {
        bool ok;
        if (secure) {
          testdevice::reply beat;
          beat.main = 6;
          ok = self->send(beat);
        } else {
          testdevice::pack beat;
          beat.type = 6;
          ok = self->send_packs({beat});
        }
        if (!ok) return;
        // Five seconds of protocol time shrink with the speedup: at 10 the wait is about 500 ms.
        // It is spent in 5 ms steps, so that release_ ends it quickly.
        const auto until = clock_type::now() + kavro::scaled(std::chrono::milliseconds(5000));
        while (clock_type::now() < until && !release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

  // The host's frames as the device received them: reassembled from its packs
  // (modes 0 to 2), or the frames of its envelopes (mode 4).
  std::vector<bytes> host_frames(bool secure, std::vector<bool>* sealed = nullptr) {
    std::vector<bytes> out;
    if (secure) {
      for (auto& m : dev_->received())
        if (m.main == 0 && m.envelope == 4 && !m.raw) {
          // out and sealed grow together, so entry i of each describes the same frame.
          out.push_back(m.payload);
          if (sealed) sealed->push_back(m.sealed);
        }
      return out;
    }
    // Pack 0 starts a frame and the pack with no + 1 == num completes it: with num 3, packs 0, 1
    // and 2 are joined and the frame is added at 2 + 1 == 3. A frame still missing its last pack
    // is not returned, so polling on the size counts whole frames. Packs of other types in between
    // are skipped and do not disturb the one being built.
    bytes current;
    for (auto& p : dev_->received_packs()) {
      if (p.head.type != 0) continue;
      if (p.head.no == 0) current.clear();
      current.insert(current.end(), p.head.data.begin(), p.head.data.end());
      if (p.head.no + 1 == p.head.num) out.push_back(current);
    }
    return out;
  }
  // The two modes stamp arrivals in different places, the message handler or the pack record.
  // Callers use only the differences between neighbouring times, never a time itself.
  std::vector<clock_type::time_point> heartbeat_times(bool secure) {
    if (secure) {
      std::lock_guard<std::mutex> g(beat_lock_);
      return beats_;
    }
    std::vector<clock_type::time_point> out;
    for (auto& p : dev_->received_packs())
      if (p.head.type == 6)
        out.push_back(clock_type::time_point(std::chrono::nanoseconds(p.arrived_ns)));
    return out;
  }

  std::unique_ptr<testdevice::device> dev_;
  void* connection_ = nullptr;
  void* handle_ = nullptr;
  kavro::test::status_codes status_;
  talk_log log_;
  std::vector<testdevice::message> requests() {
    std::lock_guard<std::mutex> g(req_lock_);
    return requests_;
  }
  std::mutex req_lock_;
  std::vector<testdevice::message> requests_;
  // The ack serve() puts in its answer; 0 accepts the talk and anything else refuses it.
  std::atomic<std::uint16_t> ack_{0};
  // Copied into the answer's seal_frames, by which the device asks for the host's frames to be
  // sealed.
  std::atomic<std::uint32_t> seal_flag_{0};
  // While true, serve() keeps the request without answering, which leaves the talk waiting in its
  // open.
  std::atomic<bool> hold_{false};
  // Ends whatever the device's side is doing: a held answer, the audio or the wait between
  // heartbeats.
  std::atomic<bool> release_{false};
  bool half_duplex_ = false;
  std::thread sender_;
  std::mutex beat_lock_;
  std::vector<clock_type::time_point> beats_;
};

TEST_F(DualtalkPrivate, AudioGoesBothWaysWholeAndFramesBeforeTheAnswerAreDropped) {
  struct Case {
    std::uint32_t mode;
    std::uint32_t seal;
    const char* why;
  };
  const Case cases[] = {{2, 0, "packs"}, {4, 1, "sealed secure frames"}, {4, 0, "clear secure frames"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    reset();
    // The device's settings are put in place before connect(), since serve() reads them as soon as
    // the request arrives.
    seal_flag_ = c.seal;
    hold_ = true;
    connect(c.mode);
    KavroDualtalkParam p = talk_record(log_);
    handle_ = KavroStartDualtalk(connection_, &p);
    ASSERT_NE(handle_, nullptr);
    // Without this wait the three frames might be sent before the request had even left, and the
    // test would not cover the time between request and answer.
    ASSERT_TRUE(dev_->wait_for_message([](const testdevice::message& m) { return m.main == 141; }, 15000));
    // The device has the request but has not answered: these go nowhere.
    const auto& frames = g711_frames();
    // Taken from the end of the list, so they differ from the ten sent later: with 25 frames these
    // are indices 24, 23 and 22, against 0 to 9. One that slipped through would upset both the
    // count and the contents.
    for (int i = 0; i < 3; ++i)
      KavroSendDualtalkData(handle_, reinterpret_cast<const KavroDualtalkData*>(frames[frames.size() - 1 - i].data()));
    hold_ = false;
    // Audio comes only after the answer, so once it has all arrived the host is known to have the
    // answer and its next frames must go through.
    ASSERT_TRUE(log_.wait_audio(frames.size())) << "the device's audio arrives";
    const auto got = log_.all_audio();
    ASSERT_EQ(got.size(), frames.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], frames[i]) << i;

    for (int i = 0; i < 10; ++i)
      KavroSendDualtalkData(handle_, reinterpret_cast<const KavroDualtalkData*>(frames[i].data()));
    const bool secure = c.mode == 4;
    // Polls for at least ten and then asserts exactly ten, so a surplus frame fails the equality
    // instead of running into the timeout.
    ASSERT_TRUE(poll_until([&] { return host_frames(secure).size() >= 10; }));
    std::vector<bool> sealed;
    const auto sent = host_frames(secure, &sealed);
    ASSERT_EQ(sent.size(), 10u) << "the three frames before the answer were dropped";
    for (int i = 0; i < 10; ++i) EXPECT_EQ(sent[i], frames[i]) << i;
    // In pack mode host_frames() fills no flags, so this loop checks only the two secure cases.
    for (bool s : sealed) EXPECT_EQ(s, c.seal != 0) << "sealed exactly when the device asked";

    const auto req = requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].payload.size(), 4u);
    // connect() changes only the password and the secure mode, so the device keeps the login value
    // of a default config.
    EXPECT_EQ(load_le32(req[0].payload.data()), testdevice::config{}.login_value);
    EXPECT_LT(stop_seconds(handle_, log_), 3.0);
    EXPECT_EQ(log_.all_codes(), std::vector<std::uint32_t>{350});
    EXPECT_EQ(log_.after_stop.load(), 0);
  }
}

TEST_F(DualtalkPrivate, HalfDuplexSendsHeartbeatsFiveSecondsApartAndDeliversNoAudio) {
  for (std::uint32_t mode : {2u, 4u}) {
    SCOPED_TRACE(mode);
    reset();
    // Set before the talk starts, because the sender looks at it once it has sent its audio.
    half_duplex_ = true;
    connect(mode);
    // Raised after connect(), so the login runs at normal speed; the reset() of the next round or
    // TearDown puts it back to 1.
    kavro::set_time_speedup(10);
    KavroDualtalkParam p = talk_record(log_, 1, 0, 1, 2);  // analog channel talk, one-way
    handle_ = KavroStartDualtalk(connection_, &p);
    ASSERT_NE(handle_, nullptr);
    const bool secure = mode == 4;
    // Four beats give at least three gaps to measure. At ten times speed that takes roughly two
    // seconds, far inside the limit.
    ASSERT_TRUE(poll_until([&] { return heartbeat_times(secure).size() >= 4; }, 30000));
    const auto beats = heartbeat_times(secure);
    for (std::size_t i = 1; i < beats.size(); ++i) {
      // Turns the measured gap back into protocol time: 500 ms at speedup 10 is 5000. The bounds
      // allow real gaps of 450 to 1500 ms. The upper one is wide because a scheduling delay is
      // multiplied as well, so 100 ms late reads as 1000.
      const double protocol_ms =
          std::chrono::duration<double, std::milli>(beats[i] - beats[i - 1]).count() * kavro::time_speedup();
      EXPECT_GE(protocol_ms, 4500) << i;
      EXPECT_LE(protocol_ms, 15000) << i;
    }
    const auto req = requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].main, 145);
    ASSERT_EQ(req[0].payload.size(), 16u);
    EXPECT_EQ(load_le32(req[0].payload.data() + 8), 2u);
    EXPECT_TRUE(log_.all_audio().empty()) << "half duplex hands no audio to the host";
    EXPECT_TRUE(log_.all_codes().empty()) << "the device's heartbeats keep the talk open";
    EXPECT_LT(stop_seconds(handle_, log_), 3.0);
    half_duplex_ = false;
  }
}

TEST_F(DualtalkPrivate, RefusalsEndInOneCloseAfterTheirOwnReport) {
  // codes is the exact sequence the host must see, ending in the close. A last_error of 0 means
  // that the value is not checked for that case.
  struct Case {
    std::uint16_t ack;
    std::vector<std::uint32_t> codes;
    std::uint32_t last_error;
  };
  const Case cases[] = {{20, {KavroEDualtalkBusy, 350}, 0},
                        {50, {350}, 0xE1010052},
                        {51, {350}, 0xE1010051},
                        {7, {350}, 0}};
  // One login serves all the cases, so the loop also shows that a refused talk leaves the
  // connection fit for the next one. The log is therefore cleared by hand, as reset() would take
  // the connection down.
  connect(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ack);
    {
      std::lock_guard<std::mutex> g(log_.m);
      log_.codes.clear();
    }
    log_.returned = false;
    log_.after_stop = 0;
    // Set before the start, so that on_message can try its stop when the busy event comes.
    log_.handle = &handle_;
    ack_ = c.ack;
    KavroDualtalkParam p = talk_record(log_);
    handle_ = KavroStartDualtalk(connection_, &p);
    ASSERT_NE(handle_, nullptr);
    // 350 is the last event, so once it is here the comparison below sees the full sequence, with
    // the busy report ahead of the close.
    ASSERT_TRUE(log_.wait_code(350));
    EXPECT_EQ(log_.all_codes(), c.codes);
    if (c.last_error != 0) {
      EXPECT_EQ(log_.last_error_at_close, c.last_error);
    }
    if (c.ack == 20) {
      EXPECT_EQ(log_.stop_refused.load(), 1) << "a stop from the talk's own callback is refused";
    }
    // A talk that closed by itself still holds its handle; the host has to stop it, and the stop
    // sets the handle to null.
    EXPECT_LT(stop_seconds(handle_, log_), 3.0);
    EXPECT_EQ(handle_, nullptr);
    EXPECT_EQ(log_.after_stop.load(), 0);
    log_.handle = nullptr;
  }
}

TEST_F(DualtalkPrivate, StopIsPromptWhileTheOpenWaitsForItsAnswer) {
  // Never lowered in this test: serve() stays in its wait until TearDown sets release_, so the
  // answer cannot be what ends the open.
  hold_ = true;
  connect(4);
  KavroDualtalkParam p = talk_record(log_, 1, 1, 0, 3);
  handle_ = KavroStartDualtalk(connection_, &p);
  ASSERT_NE(handle_, nullptr);
  ASSERT_TRUE(dev_->wait_for_message([](const testdevice::message& m) { return m.main == 143; }, 15000));
  EXPECT_LT(stop_seconds(handle_, log_), 3.0) << "the receive of the answer is ended, not waited out";
  EXPECT_EQ(log_.after_stop.load(), 0);
}

TEST_F(DualtalkPrivate, StopDuringTheLoginWaitIsPromptAndReportsNothing) {
  // Nothing listens on this port: the connection never logs in.
  testdevice::device closed{testdevice::config{}};
  // Started and stopped just to obtain a port number that was free a moment ago.
  ASSERT_TRUE(closed.start());
  const std::uint16_t port = closed.tcp_port();
  closed.stop();
  KavroLoginParam lp{};
  lp.address = "127.0.0.1";
  lp.port = port;
  lp.user_name = "admin";
  lp.password = "pw";
  lp.protocol = 1;
  lp.has_real_protocol = 1;
  connection_ = KavroConnectionStartV1(&lp);
  ASSERT_NE(connection_, nullptr);
  KavroSetWindowPoster(count_poster, nullptr);
  g_posted = 0;
  KavroDualtalkParam p = talk_record(log_);
  // With no callback, the window is next in line for events, so the counting poster would notice
  // even a closing 350. The window only has to be non-null; count_poster does not look at it.
  p.message_callback = nullptr;
  p.window = &log_;
  handle_ = KavroStartDualtalk(connection_, &p);
  ASSERT_NE(handle_, nullptr);
  EXPECT_LT(stop_seconds(handle_, log_), 2.0);
  KavroSetWindowPoster(nullptr, nullptr);
  EXPECT_EQ(g_posted.load(), 0);
  EXPECT_TRUE(log_.all_codes().empty());
}

// The talk's delivery rule: its callback first, then the window, then the
// connection's callbacks; the last two only while not stopped.
TEST_F(DualtalkPrivate, EventsReachTheFirstSinkOfTheTalkRule) {
  connect(2);
  KavroSetWindowPoster(count_poster, nullptr);
  struct Case {
    bool callback, window, stopped;
    int want_callback, want_window, want_connection;
  };
  // The rows with a callback deliver to it alone, stopped or not. Without one, the window takes
  // the event and the connection stays silent. With neither, it reaches the connection. A stopped
  // talk without a callback reports nowhere.
  const Case cases[] = {{true, true, false, 1, 0, 0},  {true, false, true, 1, 0, 0},
                        {false, true, false, 0, 1, 0}, {false, true, true, 0, 0, 0},
                        {false, false, false, 0, 0, 1}, {false, false, true, 0, 0, 0}};
  auto* connection = static_cast<kavro::device_connection*>(connection_);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.callback << c.window << c.stopped);
    g_posted = 0;
    g_called = 0;
    // The login has already left codes in this log, so it is emptied to let the size below count
    // this one event.
    status_.clear();
    // The connection's callback gets the talk's user value: the status log.
    kavro::event_sink sink{c.window ? &log_ : nullptr, 0x400, reinterpret_cast<std::uintptr_t>(&status_)};
    kavro::deliver_talk_event(sink, c.callback ? count_callback : nullptr, connection, c.stopped, 350);
    EXPECT_EQ(g_called.load(), c.want_callback);
    EXPECT_EQ(g_posted.load(), c.want_window);
    EXPECT_EQ(static_cast<int>(status_.all().size()), c.want_connection);
  }
  // The poster is set for the whole process, so it is taken out again before the test ends.
  KavroSetWindowPoster(nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Stream road
// ---------------------------------------------------------------------------

Json::Value parsed(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  r->parse(text.data(), text.data() + text.size(), &v, nullptr);
  return v;
}

// Accepts and ignores the data, for the test that looks only at the open request.
bool keep(const std::uint8_t*, std::uint32_t, void*) { return true; }

// Runs a talk against the HTTP-API device and its stream side. connect() starts the servers and
// logs in; stream_ then records what the host sent, by kind, and log_ what the host was handed.
// Unlike DualtalkPrivate it needs no ffmpeg, as its frames are byte patterns.
class DualtalkStream : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(KavroInit(), 1); }
  void TearDown() override {
    reset();
    EXPECT_EQ(KavroRelease(), 0);
  }

  void reset() {
    // Talk, connection and servers go down in that order, and the log is emptied last, when
    // nothing is left that could still write to it.
    if (handle_) KavroStopDualtalk(&handle_);
    if (connection_) KavroConnectionStop(&connection_);
    if (mux_) mux_->stop();
    if (stream_) stream_->stop();
    if (api_) api_->stop();
    mux_.reset();
    stream_.reset();
    api_.reset();
    kavro::set_time_speedup(1);
    log_.returned = false;
    log_.after_stop = 0;
    std::lock_guard<std::mutex> g(log_.m);
    log_.codes.clear();
    log_.audio.clear();
    log_.texts.clear();
    status_.clear();
  }

  void connect(testdevice::mptg_device_config stream) {
    // A failed ASSERT returns only from the function it stands in, so the wrapper is needed to
    // make a failure inside the helper count as one here too.
    ASSERT_NO_FATAL_FAILURE(kavro::test::start_http_api_login(stream, status_, stream_, api_, mux_, connection_));
  }

  std::unique_ptr<testdevice::mptg_device> stream_;
  std::unique_ptr<testdevice::http_api_device> api_;
  std::unique_ptr<testdevice::port_mux> mux_;
  void* connection_ = nullptr;
  void* handle_ = nullptr;
  kavro::test::status_codes status_;
  talk_log log_;
};

// The open request's body, at the stream-client level.
TEST_F(DualtalkStream, OpenBodyNamesTheChannelOnlyInTheChannelForm) {
  struct Case {
    bool channel_form;
    Json::Value channel;  // null: the text has none
    bool analog;
    Json::Value want_channel;
    bool want_analog;
    const char* why;
  };
  // The start text may carry a channel in either form, but only the channel form passes it on. The
  // last row shows that a missing channel stays missing in the request and is not turned into 0.
  const Case cases[] = {{false, 3, false, Json::Value(), false, "device form ignores the text's channel"},
                        {true, 2, false, 2, false, "channel 2"},
                        {true, 2, true, 2, true, "analog channel 2"},
                        {true, Json::Value(), false, Json::Value(), false, "channel form without a channel"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testdevice::mptg_device dev({.frames = {}});
    ASSERT_TRUE(dev.ok());
    Json::Value v;
    v["ip"] = "127.0.0.1";
    v["media port"] = dev.port();
    v["id"] = dev.config().key_id;
    v["key"] = dev.config().key_hex;
    v["version"] = "v0";
    // The key is left out altogether when there is no channel, rather than written as null.
    if (!c.channel.isNull()) v["channel"] = c.channel;
    if (c.analog) v["analogy_channel"] = true;
    // args holds only a pointer into this string, so it is a named variable that lives until after
    // the stop.
    const std::string text = qx::write_json(v);
    qx::stream_start_args args;
    args.json = text.c_str();
    args.data_callback = keep;
    qx::qx_talk_client_wrapper w;
    auto client = qx::make_talk_client(kavro::io_pool_instance().pick(), &w);
    w.client = client;
    ASSERT_EQ(c.channel_form ? client->start_outside_channel(&args) : client->start_outside_device(&args), 0);
    ASSERT_TRUE(dev.wait_for_kind(11, 1, 15000));
    const Json::Value body = parsed(dev.received_kind(11)[0].body);
    // jsoncpp returns null for a member that is absent, so comparing with an empty value covers
    // the cases that expect no channel.
    EXPECT_EQ(body["channel"], c.want_channel);
    EXPECT_EQ(body.isMember("analogy_channel"), c.want_analog);
    if (c.want_analog) {
      EXPECT_TRUE(body["analogy_channel"].asBool());
    }
    w.stop("test");
  }
}

TEST_F(DualtalkStream, AudioGoesBothWaysAndTheHostsFramesAreSealedWhenAsked) {
  for (std::uint32_t el : {0u, 1u}) {
    SCOPED_TRACE(el);
    reset();
    auto frames = testdevice::mptg_frames(8, 1, 1700000000000000ull, 320);
    // Marks the generated frames as audio; the type comes back at offset 4 of what the host
    // receives.
    for (auto& f : frames) f.type = 'A';
    testdevice::mptg_device_config sc;
    sc.frames = frames;
    sc.talk_encrypt_length = el;
    connect(sc);
    KavroDualtalkParam p = talk_record(log_);
    handle_ = KavroStartDualtalk(connection_, &p);
    ASSERT_NE(handle_, nullptr);
    ASSERT_TRUE(log_.wait_audio(frames.size()));
    const auto got = log_.all_audio();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Each frame reaches the host as a 40-byte header followed by the 320 bytes of payload, with
      // the number at offset 8. Payload byte b is the number plus b, cut to eight bits: in frame
      // 2, byte 0 is 2 and byte 254 wraps to 0.
      ASSERT_EQ(got[i].size(), 40u + 320u);
      EXPECT_EQ(got[i][4], 'A');
      EXPECT_EQ(load_le32(got[i].data() + 8), frames[i].no);
      for (std::uint32_t b = 0; b < 320; ++b) ASSERT_EQ(got[i][40 + b], static_cast<std::uint8_t>(frames[i].no + b));
    }
    // The status is matched letter by letter, so this spelling has to stay the same as the one the
    // stream client reports.
    ASSERT_TRUE(log_.wait_status("network frame arrieved"));
    const auto host = testdevice::mptg_frames(5, 100, 1700000000000000ull, 320);
    std::vector<bytes> sent;
    for (const auto& f : host) {
      // The vector starts as zeros, so header fields not written here go out as 0.
      bytes frame(40 + 320);
      std::memcpy(frame.data(), "QXFm", 4);
      frame[4] = 'A';
      kavro::store_le32(frame.data() + 8, f.no);
      kavro::store_le32(frame.data() + 12, 320);
      // A different pattern from the device's, so audio echoed back could not pass for the host's
      // own. In a frame numbered 100, byte 1 is 107 and byte 30 is 310 - 256 = 54.
      for (std::uint32_t b = 0; b < 320; ++b) frame[40 + b] = static_cast<std::uint8_t>(b * 7 + f.no);
      KavroSendDualtalkData(handle_, reinterpret_cast<const KavroDualtalkData*>(frame.data()));
      sent.push_back(frame);
    }
    testdevice::mptg_device* dev = stream_.get();
    ASSERT_TRUE(dev->wait_for_kind(8, sent.size(), 15000));
    const auto in = dev->received_kind(8);
    ASSERT_EQ(in.size(), sent.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      // The whole frame is compared, header included, so the payload must be the same whether or
      // not it was sealed on the way.
      EXPECT_EQ(in[i].payload, sent[i]) << i;
      EXPECT_TRUE(in[i].seal_ok) << in[i].problem;
      EXPECT_EQ(in[i].encrypt_length != 0, el != 0) << "sealed exactly when the device asked";
    }
    const Json::Value open = parsed(dev->received_kind(11)[0].body);
    EXPECT_FALSE(open.isMember("channel")) << "talk with the device names no channel";
    EXPECT_LT(stop_seconds(handle_, log_), 3.0);
    EXPECT_EQ(log_.all_codes(), std::vector<std::uint32_t>{350});
    EXPECT_EQ(log_.after_stop.load(), 0);
  }
}

TEST_F(DualtalkStream, ADeviceThatRefusesTheTalkEndsItWithoutAReopen) {
  for (int result : {411, 412}) {
    SCOPED_TRACE(result);
    reset();
    // Comes after reset(), which sets the speed back to 1. It also shortens a reconnect delay, so
    // the 1500 ms of watching below cover about 15 s of protocol time.
    kavro::set_time_speedup(10);
    testdevice::mptg_device_config sc;
    sc.open_result = result;
    connect(sc);
    KavroDualtalkParam p = talk_record(log_, 1, 1, 0, 1);
    handle_ = KavroStartDualtalk(connection_, &p);
    ASSERT_NE(handle_, nullptr);
    ASSERT_TRUE(log_.wait_code(350));
    EXPECT_EQ(stream_.get()->connections(), 1);
    // A client that reconnected would ask again within its reconnect delay.
    EXPECT_FALSE(stream_.get()->wait_for_kind(11, 2, 1500));
    EXPECT_EQ(parsed(stream_.get()->received_kind(11)[0].body)["channel"], 1);
    EXPECT_LT(stop_seconds(handle_, log_), 3.0);
    // Checked again after the stop: the refusal has already reported the close, and stopping must
    // not add a second 350.
    EXPECT_EQ(log_.all_codes(), std::vector<std::uint32_t>{350});
  }
}

TEST(DualtalkStartText, SaysHalfDuplexOnlyForOneWayChannelTalk) {
  struct Case {
    std::uint8_t channel_talk, two_way, analog;
    bool half, analog_key;
  };
  // One-way matters only for channel talk: the first row has two_way clear too, yet is not half
  // duplex. The analog key follows the analog flag alone.
  const Case cases[] = {{0, 0, 0, false, false}, {0, 1, 0, false, false}, {1, 0, 0, true, false},
                        {1, 1, 1, false, true}};
  // Filled in by hand, so the text can be checked without a device or a login.
  kavro::device_login_record record;
  record.connect_address = "10.1.2.3";
  record.connect_port = 8443;
  record.label = "[10.1.2.3:8443]";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.channel_talk) << int(c.two_way) << int(c.analog));
    KavroDualtalkParam p{};
    p.channel_talk = c.channel_talk;
    p.two_way = c.two_way;
    p.analog_channel = c.analog;
    p.channel = 5;
    const Json::Value v = parsed(kavro::talk_start_json(record, p, "1", "k", 1, 24, 3));
    EXPECT_EQ(v["half duplex"].asBool(), c.half);
    EXPECT_EQ(v.isMember("analogy_channel"), c.analog_key);
    EXPECT_EQ(v["version"].asString(), "v0");
    // The text names the channel even for talk with the device; it is the stream client's device
    // form that leaves it out of the open request.
    EXPECT_EQ(v["channel"].asUInt(), 5u);
    EXPECT_EQ(v["media port"].asInt(), 8443);
    EXPECT_EQ(v["ip"].asString(), "10.1.2.3");
    EXPECT_EQ(v["session_index"].asUInt(), 3u);
    EXPECT_TRUE(v["login_type_qx_p2p"].asBool());
  }
  // Same login record, but with 0 for the fifth and sixth arguments, where the cases above passed
  // 1 and 24 and got v0.
  EXPECT_EQ(parsed(kavro::talk_start_json(record, KavroDualtalkParam{}, "1", "k", 0, 0, 1))["version"].asString(), "v1");
}

}  // namespace
