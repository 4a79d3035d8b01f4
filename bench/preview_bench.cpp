// Live preview fan-out: one 4 Mbit/s stream (25 frames/s of 20000 bytes) to 1
// and 8 subscribers on each road. The private road receives packs from a
// socket pair and hands each whole frame out; the HTTP-API road hands out
// what the live stream client delivers. Items are frames times subscribers,
// so the time per item is the cost per frame per subscriber. Every
// subscriber must get the very buffer the session hands out (no copy): the
// run fails otherwise.
//
//   kavro_preview_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "features/preview.h"
#include "kavro.h"

namespace {

using namespace kavro;

constexpr std::uint32_t kFrameData = 20000;  // 4 Mbit/s at 25 frames/s
constexpr int kBatch = 250;                  // 10 s of video per iteration

// A private-protocol connection on an open descriptor.
class open_socket : public QXSyncSocketWrapper {
 public:
  explicit open_socket(int fd) : QXSyncSocketWrapper(nullptr, "bench") { socket_ = fd; }
};

struct fan_state {
  const std::uint8_t* last = nullptr;  // the buffer of the last frame
  std::uint64_t frames = 0;
  bool copied = false;
};

struct subscriber_ctx {
  fan_state* fan;
  bool first;
};

void on_frame(const std::uint8_t* frame, std::uint32_t, std::uintptr_t user) {
  auto* s = reinterpret_cast<subscriber_ctx*>(user);
  if (s->first) s->fan->last = frame;
  else if (frame != s->fan->last) s->fan->copied = true;
  ++s->fan->frames;
}

std::vector<std::uint8_t> make_frame(char type, std::uint32_t no) {
  std::vector<std::uint8_t> f(kFrameHeadSize + kFrameData, 0);
  std::memcpy(f.data(), kFrameMagic, 4);
  f[4] = static_cast<std::uint8_t>(type);
  store_le32(f.data() + 8, no);
  store_le32(f.data() + 12, kFrameData);
  store_le64(f.data() + 16, std::uint64_t{no} * 40000);
  for (std::uint32_t i = 0; i < kFrameData; ++i) f[kFrameHeadSize + i] = static_cast<std::uint8_t>(no + i);
  return f;
}

device_connection& connection() {
  static device_connection* conn = [] {
    auto* c = new device_connection();
    device_login_record r;
    r.protocol = "media";
    r.connect_address = "127.0.0.1";
    c->set_login_state(1, r);
    c->set_secure_mode(0);
    return c;
  }();
  return *conn;
}

void attach(CPreviewSession& session, std::vector<subscriber_ctx>& ctx, fan_state& fan, int n) {
  ctx.clear();
  for (int i = 0; i < n; ++i) ctx.push_back({&fan, i == 0});
  for (auto& c : ctx) {
    KavroPreviewParam p{};
    p.frame_callback = on_frame;
    p.user = reinterpret_cast<std::uintptr_t>(&c);
    session.attach_for_test(p);
  }
}

void BM_PreviewFanOutPrivate(benchmark::State& state) {
  const int subs = static_cast<int>(state.range(0));
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < kBatch; ++i) frames.push_back(make_frame(i % 50 == 0 ? 'I' : 'P', static_cast<std::uint32_t>(i + 1)));
  fan_state fan;
  std::vector<subscriber_ctx> ctx;
  for (auto _ : state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    CPreviewSession session(&connection());
    attach(session, ctx, fan, subs);
    std::thread writer([&, fd = fds[1]] {
      open_socket w(fd);
      for (const auto& f : frames)
        if (!w.SendFramePacks(f.data())) break;
      ::shutdown(fd, SHUT_WR);
    });
    session.ReceiveOn(std::make_unique<open_socket>(fds[0]));
    writer.join();
  }
  if (fan.copied) state.SkipWithError("a subscriber got a copy of the frame");
  if (fan.frames != std::uint64_t{static_cast<std::uint64_t>(state.iterations())} * kBatch * subs)
    state.SkipWithError("frames missed");
  state.SetItemsProcessed(static_cast<std::int64_t>(fan.frames));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch * (kFrameHeadSize + kFrameData));
}
BENCHMARK(BM_PreviewFanOutPrivate)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_PreviewFanOutHttp(benchmark::State& state) {
  const int subs = static_cast<int>(state.range(0));
  const auto frame = make_frame('P', 2);
  fan_state fan;
  std::vector<subscriber_ctx> ctx;
  CPreviewSession session(&connection());
  attach(session, ctx, fan, subs);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) session.on_frame(frame.data(), static_cast<std::uint32_t>(frame.size()));
  }
  if (fan.copied || fan.last != frame.data()) state.SkipWithError("a subscriber got a copy of the frame");
  state.SetItemsProcessed(static_cast<std::int64_t>(fan.frames));
}
BENCHMARK(BM_PreviewFanOutHttp)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  KavroInit();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  KavroRelease();
  return 0;
}
