// The worker pool behind long-running work items. Items block for seconds (a
// feature loop, a port mapping, a search job), so the pool starts a thread
// whenever none is idle. Its threads are all joined at shut-down: nothing of the
// pool outlives KavroRelease.
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace kavro::platform {
namespace {

class work_pool {
 public:
  bool queue(std::function<void()> item) {
    std::lock_guard<std::mutex> g(mutex_);
    if (shutting_down_) return false;
    items_.push_back(std::move(item));
    // Every queued item needs a thread of its own to wait on: an idle thread
    // that has not yet woken for an earlier item does not count twice.
    if (idle_ < items_.size()) {
      threads_.emplace_back([this] { run(); });
    } else {
      cv_.notify_one();
    }
    return true;
  }

  void shut_down() {
    std::vector<std::thread> threads;
    {
      std::unique_lock<std::mutex> g(mutex_);
      if (t_on_pool_thread) return;  // a worker cannot join itself
      shutting_down_ = true;
      cv_.notify_all();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> g(mutex_);
    idle_ = 0;
  }

  void open() {
    std::lock_guard<std::mutex> g(mutex_);
    shutting_down_ = false;
  }

  static thread_local bool t_on_pool_thread;

 private:
  void run() {
    t_on_pool_thread = true;
    std::unique_lock<std::mutex> g(mutex_);
    for (;;) {
      if (!items_.empty()) {
        auto item = std::move(items_.front());
        items_.pop_front();
        g.unlock();
        try {
          item();
        } catch (...) {
          // A work item must not take the thread down; the owner logs its own failures.
        }
        item = nullptr;
        g.lock();
        continue;
      }
      if (shutting_down_) return;
      ++idle_;
      cv_.wait(g);
      --idle_;
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> items_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool shutting_down_ = false;
};

thread_local bool work_pool::t_on_pool_thread = false;

// Never destroyed: a host that exits without KavroRelease may still have items
// running, and a pool destroyed under them (or a joinable thread destroyed at
// exit) would end the process with std::terminate. Its threads end with the
// process.
work_pool& pool() {
  static work_pool* p = new work_pool;
  return *p;
}

}  // namespace

bool queue_work_item(std::function<void()> item) { return pool().queue(std::move(item)); }

void shut_down_work_items() { pool().shut_down(); }

void open_work_items() { pool().open(); }

bool on_work_item_thread() { return work_pool::t_on_pool_thread; }

}  // namespace kavro::platform
