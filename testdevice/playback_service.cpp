// The test device's remote playback: its own reading of the open body, the
// play-mode control and the pacing messages.
#include "testdevice/playback_service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "testdevice/wire.h"

namespace testdevice {

namespace {

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Reads a u16 year, then one byte each for month, day, hour, minute and second; the eighth byte is
// ignored. E8 07 01 01 00 00 00 is the start of 2024, giving 1704067200000000.
std::uint64_t utc_us_of(const std::uint8_t* t) {
  std::tm tm{};
  tm.tm_year = wire::load_le16(t) - 1900;
  tm.tm_mon = t[2] - 1;
  tm.tm_mday = t[3];
  tm.tm_hour = t[4];
  tm.tm_min = t[5];
  tm.tm_sec = t[6];
  return static_cast<std::uint64_t>(timegm(&tm)) * 1000000ull;
}

bool is_key(const bytes& f) { return f.size() >= 40 && (f[4] == 'I' || f[4] == 'V'); }

}  // namespace

// The mutex guards the logs, the stream table and each stream's mode and credit, which the message
// handler writes and the sender threads read. Each thread holds a shared pointer to this object,
// so it outlives them.
struct playback_service::impl : std::enable_shared_from_this<impl> {
  playback_config cfg;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<playback_open> opens;
  std::vector<playback_command> commands;
  std::vector<std::uint32_t> sent;
  bool stopped = false;
  int open_count = 0;

  struct stream {
    int open = 0;
    std::shared_ptr<session> s;
    std::uint64_t begin_us = 0, end_us = 0;
    std::uint16_t mode = 0;
    std::uint64_t mode_begin_us = 0, mode_end_us = 0;
    std::size_t credit = 0;
    std::size_t sent = 0;
    bool started = false;  // the first data request came
    std::thread thread;
  };
  std::vector<std::unique_ptr<stream>> streams;
  // Borrowed pointers into `streams`; a second open on the same session replaces the entry, while
  // the earlier stream stays in `streams` to be joined.
  std::map<std::uint64_t, stream*> by_session;

  // The frames of one open, in sending order.
  std::vector<const bytes*> plan(const stream& st) {
    std::vector<const bytes*> out;
    if (st.mode >= 20 && st.mode <= 26) {
      // Reverse modes walk the recording from its end and keep every step-th key frame: mode 20
      // keeps all, 21 every second, 26 every seventh. The range comes from the mode command, not
      // from the open, and both ends are included.
      const std::size_t step = st.mode == 20 ? 1 : st.mode - 19u;
      std::size_t n = 0;
      for (auto it = cfg.frames.rbegin(); it != cfg.frames.rend(); ++it) {
        const std::uint64_t t = le64(it->data() + 16);
        if (!is_key(*it) || t < st.mode_begin_us || t > st.mode_end_us) continue;
        if (n++ % step == 0) out.push_back(&*it);
      }
      return out;
    }
    // Modes 2 to 9 keep every second to ninth key frame and mode 1 keeps each one; outside 1 to 9
    // the step is unused and other frames pass too.
    const std::size_t step = st.mode >= 2 && st.mode <= 9 ? st.mode : 1;
    std::size_t n = 0;
    for (const bytes& f : cfg.frames) {
      const std::uint64_t t = le64(f.data() + 16);
      if (t < st.begin_us || t > st.end_us) continue;
      if (st.mode >= 1 && st.mode <= 9) {
        if (!is_key(f)) continue;
        if (n++ % step != 0) continue;
      }
      out.push_back(&f);
    }
    return out;
  }

  bool send_kind(stream& st, std::uint8_t kind) {
    // A mode-4 session carries the kind in the inner main field of a secure frame whose media
    // payload is empty; other sessions get a pack without data.
    if (st.s->mode() == 4) {
      secure_frame_options o;
      o.inner_main = kind;
      return st.s->send_secure_frame(make_media_frame('P', 0, 0, {}), o);
    }
    pack p;
    p.type = kind;
    return st.s->send_packs({p});
  }

  void run(stream& st) {
    if (cfg.first_kind != 0 && !send_kind(st, cfg.first_kind)) return;
    std::vector<const bytes*> frames;
    std::size_t at = 0;
    for (;;) {
      {
        // The 20 ms timeout is needed because a closing session does not signal this condition
        // variable. Credit is also needed to get past the last frame: with a burst of 2 and two
        // frames, the end kind waits for a second request.
        std::unique_lock<std::mutex> g(m);
        while (!(stopped || st.s->closed() || (st.started && st.credit > 0))) cv.wait_for(g, std::chrono::milliseconds(20));
        if (stopped || st.s->closed()) return;
        // Planning waits for the first data request, so a mode command that came before it still
        // shapes the frames. Once a non-empty plan exists, later mode commands do not change it.
        if (frames.empty() && at == 0) frames = plan(st);
        if (at >= frames.size()) break;
        // Both callbacks run with the mutex held, so they must not call the service's own
        // accessors. They see the count before the next frame: a drop that is true at 0 closes
        // before any frame, and silence wins over a drop.
        if (cfg.silent && cfg.silent(st.open, st.sent)) {
          while (!(stopped || st.s->closed())) cv.wait_for(g, std::chrono::milliseconds(20));
          return;
        }
        if (cfg.drop && cfg.drop(st.open, st.sent)) {
          st.s->close();
          return;
        }
        --st.credit;
      }
      const bytes& f = *frames[at];
      // The changed bytes go out, but the number logged below is read from the original frame, so
      // damage to the head does not alter the log.
      bytes changed = cfg.mangle ? cfg.mangle(st.open, at, f) : bytes{};
      ++at;
      const bytes& out = changed.empty() ? f : changed;
      if (!(st.s->mode() == 4 ? st.s->send_secure_frame(out) : st.s->send_frame_packs(out))) return;
      std::lock_guard<std::mutex> g(m);
      ++st.sent;
      sent.push_back(wire::load_le32(f.data() + 8));
      cv.notify_all();
    }
    if (cfg.end_kind != 0) send_kind(st, cfg.end_kind);
    std::unique_lock<std::mutex> g(m);
    while (!(stopped || st.s->closed())) cv.wait_for(g, std::chrono::milliseconds(20));
  }

  void on_open(session& s, const message& msg, device& dev) {
    playback_open o;
    const bytes& b = msg.payload;
    o.size = b.size();
    // A shorter body leaves the defaults in place but is still logged. A longer one is parsed too,
    // yet any size other than 84 is answered with 12 below.
    if (b.size() >= 84) {
      o.login_value = wire::load_le32(b.data());
      o.channel = wire::load_le32(b.data() + 4);
      o.record_type = wire::load_le32(b.data() + 8);
      std::copy(b.begin() + 12, b.begin() + 20, o.begin);
      std::copy(b.begin() + 20, b.begin() + 28, o.end);
      o.stream_type = b[28];
      o.zero_area_ok = std::all_of(b.begin() + 29, b.begin() + 64, [](std::uint8_t x) { return x == 0; });
      o.carried = wire::load_le32(b.data() + 64);
      for (int i = 0; i < 4; ++i) o.record_type_ex[i] = wire::load_le32(b.data() + 68 + 4 * i);
      o.begin_us = utc_us_of(o.begin);
      o.end_us = utc_us_of(o.end);
    }
    std::uint16_t ack;
    {
      std::lock_guard<std::mutex> g(m);
      o.open = ++open_count;
      // With `refused_opens` at 2, opens 1 and 2 get `open_ack` and open 3 gets 0.
      ack = (cfg.refused_opens < 0 || o.open <= cfg.refused_opens) ? cfg.open_ack : 0;
      if (b.size() != 84) ack = 12;
      opens.push_back(o);
      cv.notify_all();
    }
    // The answer goes out before the sender thread exists, so no first kind or frame can overtake
    // it.
    s.reply(msg, ack);
    if (ack != 0) return;
    std::shared_ptr<session> sp;
    // The thread needs shared ownership of the session, and the handler has only a reference; a
    // session no longer listed gets no stream.
    for (auto& x : dev.sessions())
      if (x->id() == s.id()) sp = x;
    if (!sp) return;
    auto st = std::make_unique<stream>();
    st->open = o.open;
    st->s = sp;
    st->begin_us = o.begin_us;
    st->end_us = o.end_us;
    stream* raw = st.get();
    std::lock_guard<std::mutex> g(m);
    // stop() may have taken the streams away since the open was logged; a thread started now would
    // never be joined.
    if (stopped) return;
    by_session[s.id()] = raw;
    streams.push_back(std::move(st));
    raw->thread = std::thread([self = shared_from_this(), raw] { self->run(*raw); });
  }

  // True when the message belongs to a running playback.
  bool on_command(session& s, const message& msg) {
    std::lock_guard<std::mutex> g(m);
    auto it = by_session.find(s.id());
    playback_command c;
    // Commands on a session without a playback are logged as well, under open 0.
    c.open = it != by_session.end() ? it->second->open : 0;
    c.main = msg.main;
    c.sub = msg.sub;
    c.payload = msg.payload;
    c.frames_sent = it != by_session.end() ? it->second->sent : 0;
    commands.push_back(c);
    if (it != by_session.end()) {
      stream& st = *it->second;
      if (msg.main == 122 && (msg.sub == 121 || msg.sub == 122)) {
        st.started = true;
        // The sum saturates instead of wrapping: with the default burst, a second request after
        // one sent frame would otherwise lower the credit.
        st.credit = cfg.burst > static_cast<std::size_t>(-1) - st.credit ? static_cast<std::size_t>(-1)
                                                                         : st.credit + cfg.burst;
      } else if (msg.main == 124) {
        st.mode = msg.sub;
        // The mode changes even without a time range; the previous range then stays, initially 0
        // to 0.
        if (msg.payload.size() >= 16) {
          st.mode_begin_us = utc_us_of(msg.payload.data());
          st.mode_end_us = utc_us_of(msg.payload.data() + 8);
        }
      }
    }
    cv.notify_all();
    return it != by_session.end();
  }
};

playback_service::playback_service(device& dev, playback_config cfg) : impl_(std::make_shared<impl>()) {
  impl_->cfg = std::move(cfg);
  // The handler holds only a weak pointer, so it does not keep the state alive and does nothing
  // once the service is gone.
  std::weak_ptr<impl> weak = impl_;
  dev.on_message([weak, &dev](session& s, const message& msg) {
    auto self = weak.lock();
    if (!self) return;
    if (msg.main == 121) self->on_open(s, msg, dev);
    else if (msg.main == 122 || msg.main == 124) self->on_command(s, msg);
    else if (msg.main == kMainHeartbeat) {
      // On a playback connection only packs or frames go back: a heartbeat
      // is taken as it is.
      if (!self->on_command(s, msg)) s.reply(msg, 0);
    } else {
      s.reply(msg, 0);
    }
  });
}

playback_service::~playback_service() { stop(); }

void playback_service::stop() {
  std::vector<std::unique_ptr<impl::stream>> streams;
  {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->stopped = true;
    impl_->cv.notify_all();
    // The streams are moved out under the lock but joined after its release, since each sender
    // needs the mutex to see `stopped`. A repeated call finds none left.
    streams = std::move(impl_->streams);
    impl_->by_session.clear();
  }
  for (auto& st : streams)
    if (st->thread.joinable()) st->thread.join();
}

std::vector<playback_open> playback_service::opens() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->opens;
}

std::vector<playback_command> playback_service::commands() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->commands;
}

std::vector<std::uint32_t> playback_service::sent_numbers() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->sent;
}

bool playback_service::wait_for_opens(std::size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> g(impl_->m);
  // Refused opens count too; a timeout returns false unless the count was reached by then.
  return impl_->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return impl_->opens.size() >= n; });
}

bool playback_service::wait_for_commands(const std::function<bool(const std::vector<playback_command>&)>& done,
                                         int timeout_ms) const {
  std::unique_lock<std::mutex> g(impl_->m);
  // The predicate runs with the mutex held, so it must use the list passed to it and not call
  // commands().
  return impl_->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return done(impl_->commands); });
}

}  // namespace testdevice
