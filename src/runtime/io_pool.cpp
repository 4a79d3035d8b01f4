#include <exception>
#include <future>
#include <memory>

#include <boost/asio/post.hpp>

#include "runtime/runtime.h"

namespace kavro {
namespace {

thread_local bool t_on_io_thread = false;

// One io thread: runs its context until the context is stopped. A handler that
// throws is logged and the loop goes on, so no io thread dies from one.
void io_thread_main(io_pool& pool, std::size_t index) {
  t_on_io_thread = true;
  auto& ctx = pool.context(index);
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      log_print(log_err, mod_important, "io thread %zu: handler threw: %s\n", index, e.what());
    } catch (...) {
      log_print(log_err, mod_important, "io thread %zu: handler threw\n", index);
    }
  }
}

// Once a context has resolved a name, its resolver keeps a thread of its own
// for the context's whole life. The fork notification is the one way asio
// offers to end that thread without destroying the context; the context runs
// no handler here, and the next resolve starts the thread again.
void end_resolver_thread(boost::asio::io_context& ctx) {
  ctx.notify_fork(boost::asio::execution_context::fork_prepare);
  ctx.notify_fork(boost::asio::execution_context::fork_parent);
}

}  // namespace

io_pool::io_pool() = default;

io_pool::~io_pool() {
  // At process exit the threads go before the contexts. A host that never
  // called KavroRelease still gets its threads stopped and joined here.
  for (std::size_t i = 0; i < kContexts; ++i) {
    work_[i].reset();
    contexts_[i].stop();
  }
  for (auto& t : threads_) {
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
  }
}

boost::asio::io_context& io_pool::pick() {
  const std::uint64_t v = pick_.fetch_add(1);
  return contexts_[v & (kContexts - 1)];
}

bool io_pool::start() {
  if (running_.exchange(true)) return false;
  for (std::size_t i = 0; i < kContexts; ++i) {
    // A context that ran out of work stays stopped until restarted.
    contexts_[i].restart();
    work_[i].emplace(contexts_[i].get_executor());
    threads_[i] = std::thread(io_thread_main, std::ref(*this), i);
  }
  return true;
}

bool io_pool::stop() {
  if (!running_.load() || on_io_thread()) return false;
  for (std::size_t i = 0; i < kContexts; ++i) work_[i].reset();
  for (std::size_t i = 0; i < kContexts; ++i) {
    if (threads_[i].joinable()) threads_[i].join();
    threads_[i] = std::thread();
    end_resolver_thread(contexts_[i]);
  }
  running_.store(false);
  return true;
}

bool io_pool::on_io_thread() { return t_on_io_thread; }

io_pool& io_pool_instance() {
  static io_pool pool;
  return pool;
}

void run_on_io_thread(boost::asio::io_context& context, std::function<void()> f) {
  auto guarded = [](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      log_print(log_err, mod_important, "run_on_io_thread: function threw: %s\n", e.what());
    } catch (...) {
      log_print(log_err, mod_important, "run_on_io_thread: function threw\n");
    }
  };
  if (context.get_executor().running_in_this_thread()) {
    guarded(f);
    return;
  }

  // Whoever claims the state first runs f: the posted handler, or the caller
  // when the context has stopped and the handler will never run.
  struct state {
    std::function<void()> f;
    std::atomic<bool> claimed{false};
    std::promise<void> done;
  };
  auto st = std::make_shared<state>();
  st->f = std::move(f);
  auto future = st->done.get_future();
  boost::asio::post(context, [st, guarded] {
    if (st->claimed.exchange(true)) return;
    guarded(st->f);
    st->done.set_value();
  });
  while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if ((context.stopped() || !io_pool_instance().running()) && !st->claimed.exchange(true)) {
      log_print(log_warn, mod_important, "run_on_io_thread: io context is not running, running here\n");
      guarded(st->f);
      return;
    }
  }
}

}  // namespace kavro
