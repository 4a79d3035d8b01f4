#include "runtime/tick_timer.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cstdint>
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

// The ticks of one io context, due first at the front, behind one asio timer
// that is armed for the front's time whenever the list is not empty (so a
// context with pending ticks has work, and one without has none of ours). The
// lock covers the list and the wake timer: a tick may be armed or cancelled
// from a thread that does not run the context.
class tick_service : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit tick_service(boost::asio::io_context& io) : boost::asio::execution_context::service(io), io_(io) {}

  boost::asio::io_context& io() { return io_; }

  void arm(tick_timer& t, tick_timer::handler h) {
    tick_timer::handler replaced;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (t.linked_) {
        unlink(t);
        replaced = std::move(t.handler_);
      }
      // A context that is going away runs nothing again: `h` is dropped.
      if (!shut_down_) {
        t.due_ = tick_timer::on_grid(tick_timer::clock::now() + scaled(std::chrono::seconds(1)));
        t.handler_ = std::move(h);
        insert(t);
        if (head_ == &t && t.due_ < wake_due_) arm_wake(t.due_);
      }
    }
    if (replaced) post_aborted(std::move(replaced));
  }

  std::size_t cancel(tick_timer& t) {
    tick_timer::handler h;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (!t.linked_) return 0;
      unlink(t);
      h = std::move(t.handler_);
      // Without ticks the context must be able to run out of work.
      if (head_ == nullptr) cancel_wake();
    }
    post_aborted(std::move(h));
    return 1;
  }

  // From the timer's destructor: the handler is dropped without running.
  void forget(tick_timer& t) {
    tick_timer::handler h;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (!t.linked_) return;
      unlink(t);
      h = std::move(t.handler_);
      if (head_ == nullptr) cancel_wake();
    }
  }

  void shutdown() override {
    std::vector<tick_timer::handler> dropped;
    {
      std::lock_guard<std::mutex> g(mutex_);
      shut_down_ = true;
      while (head_ != nullptr) {
        tick_timer& t = *head_;
        unlink(t);
        dropped.push_back(std::move(t.handler_));
      }
      // The wake timer goes while the timer service it belongs to still exists.
      wake_.reset();
      wake_due_ = tick_timer::clock::time_point::max();
    }
    // Dropping a handler may end its object and with it other timers of ours.
    dropped.clear();
  }

 private:
  void insert(tick_timer& t) {
    // Every tick waits the same length, so a new one almost always belongs at
    // the back; only a change of the time scale puts one further forward.
    tick_timer* after = tail_;
    while (after != nullptr && after->due_ > t.due_) after = after->prev_;
    t.prev_ = after;
    t.next_ = after != nullptr ? after->next_ : head_;
    if (t.next_ != nullptr) t.next_->prev_ = &t;
    else tail_ = &t;
    if (after != nullptr) after->next_ = &t;
    else head_ = &t;
    t.linked_ = true;
  }

  void unlink(tick_timer& t) {
    if (t.prev_ != nullptr) t.prev_->next_ = t.next_;
    else head_ = t.next_;
    if (t.next_ != nullptr) t.next_->prev_ = t.prev_;
    else tail_ = t.prev_;
    t.prev_ = t.next_ = nullptr;
    t.linked_ = false;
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
      batch.swap(spare_);
      const auto now = tick_timer::clock::now();
      while (head_ != nullptr && head_->due_ <= now) {
        tick_timer& t = *head_;
        unlink(t);
        batch.push_back(std::move(t.handler_));
      }
      if (head_ != nullptr) arm_wake(head_->due_);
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
    if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
  }

  boost::asio::io_context& io_;
  std::mutex mutex_;
  tick_timer* head_ = nullptr;
  tick_timer* tail_ = nullptr;
  std::optional<boost::asio::steady_timer> wake_;
  tick_timer::clock::time_point wake_due_ = tick_timer::clock::time_point::max();
  std::uint64_t generation_ = 0;
  bool shut_down_ = false;
  std::vector<tick_timer::handler> spare_;
};

boost::asio::execution_context::id tick_service::id;

tick_timer::tick_timer(boost::asio::io_context& io) : service_(boost::asio::use_service<tick_service>(io)) {}

tick_timer::~tick_timer() { service_.forget(*this); }

void tick_timer::async_wait_tick(handler h) { service_.arm(*this, std::move(h)); }

std::size_t tick_timer::cancel() { return service_.cancel(*this); }

tick_timer::clock::time_point tick_timer::on_grid(clock::time_point t) {
  const std::int64_t grid = std::max<std::int64_t>(1, scaled(std::chrono::seconds(1)).count() / kGridPerTick);
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const std::int64_t nearest = (ns + grid / 2) / grid * grid;
  return clock::time_point(std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(nearest)));
}

}  // namespace kavro
