#include "runtime/tick_timer.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/time_source.h"

namespace kavro {

namespace {
constexpr std::int64_t kGridPerTick = 64;
}

// The ticks of one io context in buckets, one per grid step that has ticks,
// in the order they are due, behind one asio timer that is armed for the first
// bucket's time whenever there is one (so a context with pending ticks has
// work, and one without has none of ours). The lock covers the buckets and the
// wake timer: a tick may be armed or cancelled from a thread that does not run
// the context.
class tick_service : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit tick_service(boost::asio::io_context& io) : boost::asio::execution_context::service(io), io_(io) {}

  boost::asio::io_context& io() { return io_; }

  // A new wait for `t`, due one tick from now; parked: kept with that phase
  // but not due at all (see tick_timer::park).
  void arm(tick_timer& t, tick_timer::handler h, bool parked = false, unsigned ticks = 1) {
    tick_timer::handler replaced;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (t.linked_ || t.parked_) {
        unlink(t);
        replaced = std::move(t.handler_);
      }
      // A context that is going away runs nothing again: `h` is dropped.
      if (!shut_down_) {
        t.handler_ = std::move(h);
        const auto due = tick_timer::on_grid(tick_timer::clock::now() + scaled(std::chrono::seconds(1)) * std::max(1u, ticks));
        if (parked) {
          t.due_ = due;
          t.index_ = parked_.size();
          parked_.push_back(&t);
          t.parked_ = true;
          if (buckets_.empty()) cancel_wake();
        } else {
          insert(t, due);
          if (buckets_.front().due < wake_due_) arm_wake(buckets_.front().due);
        }
      }
    }
    if (replaced) post_aborted(std::move(replaced));
  }

  std::size_t cancel(tick_timer& t) {
    tick_timer::handler h;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (!t.linked_ && !t.parked_) return 0;
      unlink(t);
      h = std::move(t.handler_);
      // Without ticks the context must be able to run out of work.
      if (buckets_.empty()) cancel_wake();
    }
    post_aborted(std::move(h));
    return 1;
  }

  // From the timer's destructor: the handler is dropped without running.
  void forget(tick_timer& t) {
    tick_timer::handler h;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (!t.linked_ && !t.parked_) return;
      unlink(t);
      h = std::move(t.handler_);
      if (buckets_.empty()) cancel_wake();
    }
  }

  void unpark(tick_timer& t) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!t.parked_ || shut_down_) return;
    const auto phase = t.due_;
    unlink(t);
    // The first tick of the parked phase still to come.
    const auto now = tick_timer::clock::now();
    const auto tick = scaled(std::chrono::seconds(1));
    auto due = phase;
    if (due <= now && tick.count() > 0) due += ((now - due) / tick + 1) * tick;
    insert(t, tick_timer::on_grid(due));
    if (buckets_.front().due < wake_due_) arm_wake(buckets_.front().due);
  }

  void shutdown() override {
    std::vector<tick_timer::handler> dropped;
    {
      std::lock_guard<std::mutex> g(mutex_);
      shut_down_ = true;
      for (tick_timer* t : parked_) {
        t->parked_ = false;
        dropped.push_back(std::move(t->handler_));
      }
      parked_.clear();
      for (bucket& b : buckets_)
        for (tick_timer* t : b.timers) {
          t->linked_ = false;
          dropped.push_back(std::move(t->handler_));
        }
      buckets_.clear();
      // The wake timer goes while the timer service it belongs to still exists.
      wake_.reset();
      wake_due_ = tick_timer::clock::time_point::max();
    }
    // Dropping a handler may end its object and with it other timers of ours.
    dropped.clear();
  }

 private:
  struct bucket {
    tick_timer::clock::time_point due;
    std::vector<tick_timer*> timers;
  };

  void insert(tick_timer& t, tick_timer::clock::time_point due) {
    // Every tick waits the same length, so a new one almost always belongs in
    // the last bucket or a new one after it; only a change of the time scale
    // puts one further forward.
    auto it = buckets_.end();
    while (it != buckets_.begin() && std::prev(it)->due > due) --it;
    if (it == buckets_.begin() || std::prev(it)->due != due) {
      it = buckets_.insert(it, bucket{due, take_spare()});
    } else {
      --it;
    }
    t.due_ = due;
    t.index_ = it->timers.size();
    it->timers.push_back(&t);
    t.linked_ = true;
  }

  void unlink(tick_timer& t) {
    if (t.parked_) {
      tick_timer* last = parked_.back();
      parked_[t.index_] = last;
      last->index_ = t.index_;
      parked_.pop_back();
      t.parked_ = false;
      return;
    }
    auto it = std::lower_bound(buckets_.begin(), buckets_.end(), t.due_,
                               [](const bucket& b, tick_timer::clock::time_point due) { return b.due < due; });
    // A linked timer is always in the bucket of its time.
    std::vector<tick_timer*>& v = it->timers;
    tick_timer* last = v.back();
    v[t.index_] = last;
    last->index_ = t.index_;
    v.pop_back();
    t.linked_ = false;
    if (v.empty()) {
      give_spare(std::move(v));
      buckets_.erase(it);
    }
  }

  std::vector<tick_timer*> take_spare() {
    if (spare_timers_.empty()) return {};
    std::vector<tick_timer*> v = std::move(spare_timers_.back());
    spare_timers_.pop_back();
    return v;
  }

  // Bucket arrays are kept for the steps to come (a context has about one
  // bucket per grid step of a tick), so a busy context allocates none.
  void give_spare(std::vector<tick_timer*> v) {
    if (spare_timers_.size() >= kSpareBuckets) return;
    v.clear();
    spare_timers_.push_back(std::move(v));
  }

  void arm_wake(tick_timer::clock::time_point due) {
    if (!wake_) wake_.emplace(io_);
    wake_due_ = due;
    // A new expiry ends the wait before it with operation_aborted; that
    // handler sees an old generation and does nothing.
    wake_->expires_at(due);
    wake_->async_wait([this, generation = ++generation_](const boost::system::error_code&) { on_wake(generation); });
  }

  void cancel_wake() {
    if (!wake_ || wake_due_ == tick_timer::clock::time_point::max()) return;
    wake_due_ = tick_timer::clock::time_point::max();
    ++generation_;
    wake_->cancel();
  }

  void post_aborted(tick_timer::handler h) {
    boost::asio::post(io_, [h = std::move(h)]() mutable { h(boost::asio::error::make_error_code(boost::asio::error::operation_aborted)); });
  }

  void on_wake(std::uint64_t generation) {
    std::vector<tick_timer::handler> batch;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (generation != generation_ || shut_down_) return;
      wake_due_ = tick_timer::clock::time_point::max();
      batch.swap(spare_handlers_);
      const auto now = tick_timer::clock::now();
      while (!buckets_.empty() && buckets_.front().due <= now) {
        std::vector<tick_timer*>& v = buckets_.front().timers;
        const std::size_t n = v.size();
        for (std::size_t i = 0; i < n; ++i) {
          // The timers are spread over the heap: ask for the ones a few steps
          // ahead while this one is taken, so their cache misses overlap.
          if (i + kPrefetchAhead < n) {
            const char* ahead = reinterpret_cast<const char*>(v[i + kPrefetchAhead]);
            __builtin_prefetch(ahead, 1);
            __builtin_prefetch(ahead + 64, 1);
          }
          tick_timer& t = *v[i];
          t.linked_ = false;
          batch.push_back(std::move(t.handler_));
        }
        give_spare(std::move(v));
        buckets_.pop_front();
      }
      if (!buckets_.empty()) arm_wake(buckets_.front().due);
    }
    for (auto& h : batch) {
      // One tick that throws must not take the others of its grid step with
      // it: each is caught here as the io thread would catch it.
      try {
        h({});
      } catch (const std::exception& e) {
        log_print(log_err, mod_important, "tick: handler threw: %s\n", e.what());
      } catch (...) {
        log_print(log_err, mod_important, "tick: handler threw\n");
      }
      h = nullptr;
    }
    batch.clear();
    std::lock_guard<std::mutex> g(mutex_);
    // The batch's storage is kept for the next grid step.
    if (spare_handlers_.capacity() < batch.capacity()) spare_handlers_.swap(batch);
  }

  static constexpr std::size_t kPrefetchAhead = 8;
  static constexpr std::size_t kSpareBuckets = 2 * kGridPerTick + 8;

  boost::asio::io_context& io_;
  std::mutex mutex_;
  std::deque<bucket> buckets_;
  std::vector<tick_timer*> parked_;
  std::vector<std::vector<tick_timer*>> spare_timers_;
  std::optional<boost::asio::steady_timer> wake_;
  tick_timer::clock::time_point wake_due_ = tick_timer::clock::time_point::max();
  std::uint64_t generation_ = 0;
  bool shut_down_ = false;
  std::vector<tick_timer::handler> spare_handlers_;
};

boost::asio::execution_context::id tick_service::id;

tick_timer::tick_timer(boost::asio::io_context& io) : service_(boost::asio::use_service<tick_service>(io)) {}

tick_timer::~tick_timer() { service_.forget(*this); }

void tick_timer::async_wait_ticks(unsigned n, handler h) { service_.arm(*this, std::move(h), false, n); }

std::size_t tick_timer::cancel() { return service_.cancel(*this); }

void tick_timer::park(handler h) { service_.arm(*this, std::move(h), true); }

void tick_timer::unpark() { service_.unpark(*this); }

tick_timer::clock::time_point tick_timer::on_grid(clock::time_point t) {
  const std::int64_t grid = std::max<std::int64_t>(1, scaled(std::chrono::seconds(1)).count() / kGridPerTick);
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const std::int64_t nearest = (ns + grid / 2) / grid * grid;
  return clock::time_point(std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(nearest)));
}

}  // namespace kavro
