// Events, semaphores and waits on one or several of them. All objects share one
// lock, which makes a wait on several objects (and the all-at-once take of
// wait_all) simple and exact; these objects guard control flow, not media.
#include <array>
#include <condition_variable>
#include <thread>

#include "platform/platform.h"
#include "runtime/time_source.h"

namespace kavro::platform {

// Lets threads block until events or semaphores become ready, with an optional timeout. A waiting
// thread hangs one link into the waiter list of each object it waits on, all pointing to one
// condition variable on its own stack. Setting an event or releasing a semaphore changes the state
// and notifies the listed threads, which then retry the take themselves. States, lists and takes
// are guarded by a single lock that a waiter gives up only while it sleeps.
struct waiter_link {
  std::condition_variable* cv;
  waiter_link* next;
  waiter_link* prev;
};

struct wait_engine {
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  // New links go to the front. The caller holds lock() and must detach the link before it goes out
  // of scope, since the list only borrows it.
  static void attach(waitable& w, waiter_link& link) {
    link.prev = nullptr;
    link.next = w.waiters_;
    if (w.waiters_) w.waiters_->prev = &link;
    w.waiters_ = &link;
  }
  static void detach(waitable& w, waiter_link& link) {
    if (link.prev) link.prev->next = link.next;
    else w.waiters_ = link.next;
    if (link.next) link.next->prev = link.prev;
  }
  static bool ready(const waitable& w) { return w.ready(); }
  static void take(waitable& w) { w.take(); }
};

waitable::~waitable() = default;

// Call with the lock held: waiters detach under it, so no link or condition variable can vanish
// during the walk. notify_one is enough because each condition variable has a single sleeper.
void waitable::wake_waiters() {
  for (waiter_link* l = waiters_; l != nullptr; l = l->next) l->cv->notify_one();
}

event::event(bool manual_reset, bool initially_set) : manual_(manual_reset), set_(initially_set) {}

void event::set() {
  std::lock_guard<std::mutex> g(wait_engine::lock());
  set_ = true;
  wake_waiters();
}

void event::reset() {
  std::lock_guard<std::mutex> g(wait_engine::lock());
  set_ = false;
}

bool event::is_set() const {
  std::lock_guard<std::mutex> g(wait_engine::lock());
  return set_;
}

semaphore::semaphore(std::int32_t initial, std::int32_t maximum) : count_(initial), max_(maximum) {}

bool semaphore::release(std::int32_t count, std::int32_t* previous) {
  std::lock_guard<std::mutex> g(wait_engine::lock());
  // Comparing with the room left avoids overflow in count_ + count. With max_ 10 and count_ 8,
  // releasing 3 fails (3 > 2) and changes nothing, not even *previous.
  if (count <= 0 || count > max_ - count_) return false;
  if (previous) *previous = count_;
  count_ += count;
  wake_waiters();
  return true;
}

namespace {

// Index of the object a wait may take now, or -1; for wait_all, 0 when all are ready.
int try_take(waitable* const* objects, std::size_t n, bool wait_all) {
  if (wait_all) {
    // Check everything before taking anything, so a failed wait_all leaves no object half
    // consumed.
    for (std::size_t i = 0; i < n; ++i)
      if (!wait_engine::ready(*objects[i])) return -1;
    for (std::size_t i = 0; i < n; ++i) wait_engine::take(*objects[i]);
    return 0;
  }
  // The lowest ready index wins, and only that object is taken.
  for (std::size_t i = 0; i < n; ++i) {
    if (wait_engine::ready(*objects[i])) {
      wait_engine::take(*objects[i]);
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::uint32_t wait_impl(waitable* const* objects, std::size_t n, bool wait_all, std::uint32_t timeout_ms) {
  std::unique_lock<std::mutex> g(wait_engine::lock());
  int got = try_take(objects, n, wait_all);
  if (got >= 0) return kWaitObject0 + static_cast<std::uint32_t>(got);
  if (timeout_ms == 0) return kWaitTimeout;

  std::condition_variable cv;
  std::array<waiter_link, 64> links{};
  for (std::size_t i = 0; i < n; ++i) {
    links[i].cv = &cv;
    wait_engine::attach(*objects[i], links[i]);
  }
  const bool forever = timeout_ms == kInfinite;
  // The deadline is fixed once, so wake-ups that lead to no take do not prolong the wait.
  const auto deadline = forever ? std::chrono::steady_clock::time_point::max()
                                : deadline_after(std::chrono::milliseconds(timeout_ms));
  for (;;) {
    got = try_take(objects, n, wait_all);
    if (got >= 0) break;
    if (forever) {
      cv.wait(g);
    } else if (cv.wait_until(g, deadline) == std::cv_status::timeout) {
      // One last try, so an object that became ready just as the time ran out still counts.
      got = try_take(objects, n, wait_all);
      break;
    }
  }
  // Still under the lock, before links and cv are destroyed.
  for (std::size_t i = 0; i < n; ++i) wait_engine::detach(*objects[i], links[i]);
  return got >= 0 ? kWaitObject0 + static_cast<std::uint32_t>(got) : kWaitTimeout;
}

}  // namespace

std::uint32_t wait_for(waitable& object, std::uint32_t timeout_ms) {
  waitable* one[1] = {&object};
  return wait_impl(one, 1, false, timeout_ms);
}

std::uint32_t wait_for_many(std::initializer_list<waitable*> objects, bool wait_all, std::uint32_t timeout_ms) {
  if (objects.size() == 0 || objects.size() > 64) return kWaitTimeout;
  return wait_impl(objects.begin(), objects.size(), wait_all, timeout_ms);
}

void critical_section::lock() {
  // A spin_count_ of 0 goes straight to the blocking lock.
  for (std::uint32_t i = 0; i < spin_count_; ++i) {
    if (mutex_.try_lock()) return;
  }
  mutex_.lock();
}

void sleep_ms(std::uint32_t ms) {
  if (ms == kInfinite) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(scaled(std::chrono::milliseconds(ms)));
}

namespace {
thread_local std::uint32_t t_last_error = 0;
}

void set_last_error(std::uint32_t value) { t_last_error = value; }
std::uint32_t get_last_error() { return t_last_error; }

}  // namespace kavro::platform
