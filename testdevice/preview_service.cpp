// The test device's live preview: its own reading of the open body and its
// own pacing of the frames.
#include "testdevice/preview_service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "testdevice/wire.h"

namespace testdevice {

namespace {

constexpr std::size_t kOpenBody = 12;
constexpr std::size_t kFrameHead = 40;
constexpr std::uint64_t kFrameStepUs = 40000;  // 25 frames/s
constexpr std::uint16_t kAckNoPreviewRight = 408;
constexpr std::uint16_t kAckBadRequest = 12;
constexpr std::uint8_t kStreamTypeAlarm = 5;  // the same command opens the alarm stream

std::uint64_t time_of(const bytes& f) {
  return wire::load_le32(f.data() + 16) | std::uint64_t{wire::load_le32(f.data() + 20)} << 32;
}

bool is_video(const bytes& f) { return f[4] == 'I' || f[4] == 'P'; }

}  // namespace

struct preview_service::impl {
  preview_service_config cfg;
  std::uint64_t first_us = 0;
  std::uint64_t pass_us = 0;  // the time one pass of the loop covers
  mutable std::mutex m_;
  mutable std::condition_variable cv;
  bool stopped = false;
  std::size_t opened = 0;
  std::size_t running = 0;
  std::vector<preview_open> opens;

  // True when the message was a preview open.
  bool serve(session& s, const message& m) {
    if (m.main != kMainPreviewOpen || m.raw) return false;
    preview_open o;
    o.size = m.payload.size();
    if (o.size == kOpenBody) {
      const std::uint8_t* b = m.payload.data();
      if (b[4] == kStreamTypeAlarm) return false;
      o.channel = wire::load_le32(b);
      o.stream_type = b[4];
      o.content = b[5];
      o.time_position = b[6];
      o.login_value = wire::load_le32(b + 8);
    }
    // The login id stands for the login: the preview's own connection
    // carries none, so an open without the device's id gets no stream.
    o.ack = o.size != kOpenBody ? kAckBadRequest : o.login_value != cfg.login_value ? kAckNoPreviewRight : 0;
    {
      std::lock_guard<std::mutex> g(m_);
      if (stopped) return false;
      opens.push_back(o);
      if (o.ack == 0) {
        ++opened;
        ++running;
      }
      cv.notify_all();
    }
    const bool answered = s.reply(m, o.ack);
    if (o.ack != 0) return true;
    if (answered) stream(s);
    done();
    return true;
  }

  void done() {
    std::lock_guard<std::mutex> g(m_);
    --running;
    cv.notify_all();
  }

  // Streams until the connection or the service ends.
  void stream(session& s) {
    if (cfg.frames.empty()) return;
    const bool secure = s.mode() == 4;
    const auto start = std::chrono::steady_clock::now();
    bytes out;
    // One count over video and audio, as the recording numbers them: packs
    // tell their frames apart by number.
    std::uint32_t number = 0;
    for (std::uint64_t pass = 0;; ++pass) {
      for (const bytes& f : cfg.frames) {
        const std::uint64_t t = std::max(time_of(f), first_us);
        const std::uint64_t at_us = t - first_us + pass * pass_us;
        {
          std::unique_lock<std::mutex> g(m_);
          // The wait is cut short now and then, so a closed connection is
          // noticed while no frame is due.
          const auto due = start + std::chrono::microseconds(at_us);
          while (!stopped && !s.closed() && std::chrono::steady_clock::now() < due)
            cv.wait_until(g, std::min(due, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
          if (stopped || s.closed()) return;
        }
        out.assign(f.begin(), f.end());
        wire::store_le32(out.data() + 8, ++number);
        wire::store_le64(out.data() + 16, t + pass * pass_us);
        if (!(secure ? s.send_secure_frame(out) : s.send_frame_packs(out))) return;
      }
    }
  }
};

preview_service::preview_service(preview_service_config cfg) : impl_(std::make_shared<impl>()) {
  impl_->cfg.login_value = cfg.login_value;
  // Only whole media frames take part; the loop's times rise by one pass
  // (from the first frame to one frame step past the last) each round.
  for (bytes& f : cfg.frames)
    if (f.size() >= kFrameHead && wire::load_le32(f.data() + 12) == f.size() - kFrameHead &&
        (is_video(f) || f[4] == 'A'))
      impl_->cfg.frames.push_back(std::move(f));
  if (!impl_->cfg.frames.empty()) {
    impl_->first_us = time_of(impl_->cfg.frames.front());
    impl_->pass_us = std::max(time_of(impl_->cfg.frames.back()), impl_->first_us) - impl_->first_us + kFrameStepUs;
  }
}

preview_service::~preview_service() { stop(); }

void preview_service::attach(device& dev) {
  impl_->cfg.login_value = dev.settings().login_value;
  const handler others = dev.message_handler();
  std::weak_ptr<impl> weak = impl_;
  dev.on_message([weak, others](session& s, const message& m) {
    if (auto self = weak.lock(); self && self->serve(s, m)) return;
    if (others) others(s, m);
    else s.reply(m, 0);
  });
}

bool preview_service::serve(session& s, const message& m) { return impl_->serve(s, m); }

std::size_t preview_service::streams_opened() const {
  std::lock_guard<std::mutex> g(impl_->m_);
  return impl_->opened;
}

std::size_t preview_service::streams_running() const {
  std::lock_guard<std::mutex> g(impl_->m_);
  return impl_->running;
}

std::vector<preview_open> preview_service::opens() const {
  std::lock_guard<std::mutex> g(impl_->m_);
  return impl_->opens;
}

bool preview_service::wait_for_streams(std::size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> g(impl_->m_);
  return impl_->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return impl_->opened >= n; });
}

void preview_service::stop() {
  std::lock_guard<std::mutex> g(impl_->m_);
  impl_->stopped = true;
  impl_->cv.notify_all();
}

}  // namespace testdevice
