// The one-second tick of long-lived connection objects (a session's supervision
// tick, a control connection's receive timer), shared by every such object of
// one io context.
//
// A process that keeps thousands of devices logged in has two ticks per
// connection running all the time. As one asio timer each, every tick was a
// wake-up of its io thread of its own and an update of the context's timer
// heap, whose entries live in the timer objects spread over the whole heap of
// the process: at 10,000 connections that alone cost a tenth of a core. Here
// the ticks of a context wait behind one asio timer, and each wait ends on a
// point of a grid of 1/64 of a tick (15.625 ms in real time), the grid point
// nearest to one tick from now. So the ticks due in one grid step are woken
// together, and a tick that re-arms from its own handler keeps its phase: one
// tick apart exactly, with no drift from the time its handler ran. The ticks
// of one grid step sit in one array (a bucket), so waking a step walks an array
// of pointers rather than a list threaded through the timers: with thousands
// of timers spread over the heap, every list step was a cache miss that had to
// finish before the next could start.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace kavro {

class tick_service;

// The handler of one wait, kept inside the timer: a tick is armed again every
// second, so it takes no heap memory. A handler holds a few pointers at most
// (the owner's shared pointer).
class tick_handler {
 public:
  tick_handler() = default;
  template <typename F, typename D = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same_v<D, tick_handler>>>
  tick_handler(F&& f) {  // NOLINT: converts like std::function
    static_assert(sizeof(D) <= kSize && alignof(D) <= alignof(std::max_align_t), "tick handler too large");
    static_assert(std::is_nothrow_move_constructible_v<D>, "tick handlers move without throwing");
    ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
    call_ = [](void* p, const boost::system::error_code& ec) { (*static_cast<D*>(p))(ec); };
    relocate_ = [](void* from, void* to) {
      if (to != nullptr) ::new (to) D(std::move(*static_cast<D*>(from)));
      static_cast<D*>(from)->~D();
    };
  }
  tick_handler(tick_handler&& o) noexcept { take(o); }
  tick_handler& operator=(tick_handler&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  tick_handler& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  ~tick_handler() { reset(); }
  explicit operator bool() const { return call_ != nullptr; }
  void operator()(const boost::system::error_code& ec) { call_(storage_, ec); }

 private:
  static constexpr std::size_t kSize = 4 * sizeof(void*);
  void reset() noexcept {
    if (relocate_ != nullptr) relocate_(storage_, nullptr);
    call_ = nullptr;
    relocate_ = nullptr;
  }
  void take(tick_handler& o) noexcept {
    if (o.relocate_ == nullptr) return;
    o.relocate_(o.storage_, storage_);
    call_ = o.call_;
    relocate_ = o.relocate_;
    o.call_ = nullptr;
    o.relocate_ = nullptr;
  }
  alignas(std::max_align_t) unsigned char storage_[kSize];
  void (*call_)(void*, const boost::system::error_code&) = nullptr;
  void (*relocate_)(void* from, void* to) = nullptr;  // to null: destroy only
};

class tick_timer {
 public:
  using handler = tick_handler;
  using clock = std::chrono::steady_clock;

  explicit tick_timer(boost::asio::io_context& io);
  // A wait still pending is dropped with its handler, which does not run.
  ~tick_timer();
  tick_timer(const tick_timer&) = delete;
  tick_timer& operator=(const tick_timer&) = delete;

  // Waits one tick (one second of protocol time, see time_source.h), then runs
  // `h` with no error on a thread that runs the io context. A wait still
  // pending is cancelled first.
  void async_wait_tick(handler h) { async_wait_ticks(1, std::move(h)); }
  // The same for `n` ticks (at least 1): one wait where n waits of one tick,
  // each re-armed from its handler, would have ended, for an owner that knows
  // its next n - 1 ticks would do nothing but count.
  void async_wait_ticks(unsigned n, handler h);
  // When the last wait was due (its grid point): in a handler, the tick it runs for.
  clock::time_point due() const { return due_; }
  // Ends a pending wait: its handler is posted to the io context with
  // operation_aborted, as an asio timer does. The count of waits ended (0 or 1).
  // A parked wait counts as pending.
  std::size_t cancel();

  // For an owner whose next ticks would do nothing until something else
  // changes its state: keeps `h` and the tick's phase (where the next tick
  // would have fallen) without waking the io context for it. unpark() arms the
  // wait again for the first point of that phase still to come, so the ticks
  // after it fall where they would have fallen had the timer never stopped;
  // the skipped ticks are the ones that would have done nothing. A context has
  // no work for a parked wait.
  void park(handler h);
  // Arms a parked wait again; nothing when the wait is not parked.
  void unpark();

  // The grid point nearest to `t`, the grid being 1/64 of a tick of the current
  // time scale.
  static clock::time_point on_grid(clock::time_point t);

 private:
  friend class tick_service;
  tick_service& service_;
  bool linked_ = false;
  bool parked_ = false;
  clock::time_point due_{};  // the bucket's time while linked, the next tick's while parked
  std::size_t index_ = 0;    // the place in the bucket (or the parked list) while linked or parked
  handler handler_;
};

}  // namespace kavro
