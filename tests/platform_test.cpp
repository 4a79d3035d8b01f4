/*
 * Checks the platform layer's waits, locks, work-item pool, last error, debug output, window
 * messages, library loading and socket start-up with real threads and the real clock. State is
 * mostly read with a zero timeout, which reports whether an object is signalled without blocking.
 * The time speedup, the debug sink and the window poster reach beyond one test, so a test that
 * changes them puts them back before it ends. Work-item tests open the pool, queue, then shut it
 * down before reading their counters, since the shutdown is what waits for the items.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/platform.h"
#include "runtime/time_source.h"
#include "support/test_support.h"

using namespace kavro::platform;
using namespace std::chrono;

namespace {

// Scope guard for the time scale. The destructor sets 1.0 rather than the earlier factor, so
// guards do not nest; it also runs when a failed ASSERT leaves the test early.
struct speedup {
  explicit speedup(double s) { kavro::set_time_speedup(s); }
  ~speedup() { kavro::set_time_speedup(1.0); }
};

// The cast drops fractions, so a sleep measured at 29.9 ms counts as 29. Lower bounds on the
// result need that slack.
template <class F>
milliseconds time_of(F&& f) {
  const auto t0 = steady_clock::now();
  f();
  return duration_cast<milliseconds>(steady_clock::now() - t0);
}

}  // namespace

TEST(Events, ManualResetStaysSetAutoResetReleasesOne) {
  event manual(true, false), autoreset(false, false);
  EXPECT_EQ(wait_for(manual, 0), kWaitTimeout);
  manual.set();
  EXPECT_EQ(wait_for(manual, 0), kWaitObject0);
  EXPECT_EQ(wait_for(manual, 0), kWaitObject0);
  manual.reset();
  EXPECT_EQ(wait_for(manual, 0), kWaitTimeout);

  autoreset.set();
  EXPECT_EQ(wait_for(autoreset, 0), kWaitObject0);
  EXPECT_EQ(wait_for(autoreset, 0), kWaitTimeout);
}

TEST(Events, SetWakesAWaitingThread) {
  event ev(false, false);
  std::atomic<std::uint32_t> result{99};
  std::thread t([&] { result = wait_for(ev, kInfinite); });
  // Gives the thread time to block in its wait. If it is slower, the test still passes, because
  // the signal stays set until a wait takes it.
  std::this_thread::sleep_for(milliseconds(20));
  ev.set();
  t.join();
  EXPECT_EQ(result.load(), kWaitObject0);
  EXPECT_FALSE(ev.is_set()) << "the waiter took the auto-reset signal";
}

TEST(Events, AutoResetSignalReachesExactlyOneOfTwoWaiters) {
  event ev(false, false);
  std::atomic<int> woke{0};
  auto waiter = [&] {
    // The loser needs the 300 ms limit: the single signal is gone once the other thread has it, so
    // an endless wait would hang the join.
    if (wait_for(ev, 300) == kWaitObject0) ++woke;
  };
  std::thread a(waiter), b(waiter);
  std::this_thread::sleep_for(milliseconds(20));
  ev.set();
  a.join();
  b.join();
  EXPECT_EQ(woke.load(), 1);
}

TEST(Waits, AnyReturnsFirstSignalledIndexAllNeedsEvery) {
  event a(true, false), b(true, false);
  semaphore s(0, 2);
  EXPECT_EQ(wait_for_many({&a, &b, &s}, false, 0), kWaitTimeout);
  b.set();
  EXPECT_EQ(wait_for_many({&a, &b, &s}, false, 0), kWaitObject0 + 1);
  EXPECT_EQ(wait_for_many({&a, &b}, true, 0), kWaitTimeout);
  a.set();
  EXPECT_EQ(wait_for_many({&a, &b}, true, 0), kWaitObject0);

  // wait_all takes from every object at once, or from none.
  EXPECT_EQ(wait_for_many({&a, &s}, true, 0), kWaitTimeout);
  ASSERT_TRUE(s.release());
  // The failed wait-all left the semaphore alone, and the release raised it from 0 to 1. This wait
  // takes that one count, so the next wait on s times out, while the manual-reset event a stays
  // set.
  EXPECT_EQ(wait_for_many({&a, &s}, true, 0), kWaitObject0);
  EXPECT_EQ(wait_for(s, 0), kWaitTimeout);
}

TEST(Waits, SemaphoreCountsAndRefusesPastItsMaximum) {
  semaphore s(1, 2);
  std::int32_t previous = -1;
  // The count goes from 1 to 2, its maximum, and previous receives the 1. The next release is
  // refused and leaves the count at 2, so exactly two waits succeed.
  EXPECT_TRUE(s.release(1, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_FALSE(s.release(1));
  EXPECT_EQ(wait_for(s, 0), kWaitObject0);
  EXPECT_EQ(wait_for(s, 0), kWaitObject0);
  EXPECT_EQ(wait_for(s, 0), kWaitTimeout);
}

TEST(TimeScale, LongProtocolWaitsRunOnTheTestsClock) {
  speedup fast(1000);
  event never(true, false);
  // 16 one-second ticks and a 30-second wait, in tens of milliseconds.
  const auto waited = time_of([&] { EXPECT_EQ(wait_for(never, 16000), kWaitTimeout); });
  EXPECT_GE(waited, milliseconds(14));
  EXPECT_LT(waited, milliseconds(500));
  EXPECT_LT(time_of([] { sleep_ms(30000); }), milliseconds(500));
  EXPECT_EQ(kavro::scaled_ms(5000), 5u);
  EXPECT_EQ(kavro::scaled_ms(0), 0u);
  // Dividing 1 by 1000 would give 0 and turn a wait into a poll, so a nonzero time is kept at 1 or
  // more, while 0 stays 0.
  EXPECT_EQ(kavro::scaled_ms(1), 1u) << "a short wait stays a wait";
}

TEST(TimeScale, RealTimeByDefault) {
  EXPECT_EQ(kavro::time_speedup(), 1.0);
  EXPECT_EQ(kavro::scaled(seconds(5)), seconds(5));
  EXPECT_GE(time_of([] { sleep_ms(30); }), milliseconds(29));
}

TEST(CriticalSection, IsReentrant) {
  critical_section cs;
  cs.lock();
  cs.lock();
  // A third hold by the owning thread. Two unlocks leave one hold, which is why the other thread's
  // try_lock must fail until the last unlock.
  EXPECT_TRUE(cs.try_lock());
  cs.unlock();
  cs.unlock();
  std::atomic<bool> other_got_it{false};
  std::thread t([&] { other_got_it = cs.try_lock(); });
  t.join();
  EXPECT_FALSE(other_got_it.load());
  cs.unlock();
}

TEST(WorkItems, BlockingItemsGetThreadsOfTheirOwn) {
  // Eight items that each wait for all the others can only finish when the
  // pool gives every one of them a thread.
  open_work_items();
  constexpr int kItems = 8;
  semaphore arrived(0, kItems);
  event go(true, false);
  std::atomic<int> finished{0};
  for (int i = 0; i < kItems; ++i) {
    ASSERT_TRUE(queue_work_item([&] {
      EXPECT_TRUE(on_work_item_thread());
      arrived.release();
      // An item that has arrived keeps its thread here until go is set, so eight arrivals can't
      // come from fewer than eight threads.
      wait_for(go, 5000);
      ++finished;
    }));
  }
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(wait_for(arrived, 5000), kWaitObject0);
  go.set();
  shut_down_work_items();
  EXPECT_EQ(finished.load(), kItems);
  EXPECT_FALSE(on_work_item_thread());
  EXPECT_FALSE(queue_work_item([] {})) << "a shut-down pool refuses work";
  open_work_items();
  EXPECT_TRUE(queue_work_item([] {}));
  shut_down_work_items();
}

TEST(WorkItems, ShutDownWaitsForQueuedItemsAndJoinsThreads) {
  open_work_items();
  const int threads_before = kavro::test::thread_count();
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) queue_work_item([&] {
      std::this_thread::sleep_for(milliseconds(2));
      ++ran;
    });
  // An exception leaving a thread's function would end the process, so the pool has to absorb it.
  // The item does not touch ran, which stays at 20.
  queue_work_item([] { throw std::runtime_error("an item that throws"); });
  shut_down_work_items();
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(kavro::test::settled_thread_count(threads_before), threads_before);
  open_work_items();
}

// A host that exits without KavroRelease while an item still runs: the process
// ends normally instead of in std::terminate from a destroyed joinable thread.
TEST(WorkItems, ExitWithoutShutDownWhileAnItemRuns) {
  // A fresh process: a forked copy would inherit the pool's idea of threads it does not have.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 if the item had started and 2 if about 5 s of polling saw no start.
  // std::exit does not unwind the stack, so the item's reference to started stays valid.
  EXPECT_EXIT(
      {
        open_work_items();
        std::atomic<bool> started{false};
        queue_work_item([&] {
          started = true;
          std::this_thread::sleep_for(milliseconds(500));
        });
        for (int i = 0; i < 5000 && !started; ++i) std::this_thread::sleep_for(milliseconds(1));
        std::exit(started ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LastError, IsPerThread) {
  set_last_error(0xE1010051u);
  std::uint32_t other = 1;
  std::thread t([&] { other = get_last_error(); });
  t.join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(get_last_error(), 0xE1010051u);
}

TEST(DebugOutput, ReachesTheSinkOnlyWhileOneListens) {
  output_debug_string("before");
  std::vector<std::string> seen;
  {
    kavro::test::debug_capture cap;
    output_debug_string("heard");
    seen = cap.lines();
  }
  output_debug_string("after");
  EXPECT_EQ(seen, std::vector<std::string>{"heard"});
}

TEST(WindowMessages, GoToTheRegisteredPosterOrNowhere) {
  struct seen_t {
    void* window;
    std::uint32_t message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
    int calls = 0;
  };
  // Static, because a lambda passed as a plain function pointer can't capture. The user pointer is
  // tested separately through the counter.
  static seen_t seen;
  EXPECT_EQ(post_message(reinterpret_cast<void*>(1), 1024, 2, 3), 0) << "dropped with no poster";
  int user = 0;
  set_window_poster(
      [](void* w, std::uint32_t m, std::uintptr_t wp, std::intptr_t lp, void* u) -> std::int32_t {
        seen = {w, m, wp, lp, seen.calls + 1};
        ++*static_cast<int*>(u);
        return 1;
      },
      &user);
  EXPECT_EQ(post_message(reinterpret_cast<void*>(0x10), 0x401, 101, -5), 1);
  set_window_poster(nullptr, nullptr);
  EXPECT_EQ(post_message(reinterpret_cast<void*>(0x10), 0x401, 101, -5), 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(user, 1);
  EXPECT_EQ(seen.window, reinterpret_cast<void*>(0x10));
  EXPECT_EQ(seen.message, 0x401u);
  EXPECT_EQ(seen.wparam, 101u);
  EXPECT_EQ(seen.lparam, -5);
}

TEST(Modules, FoldersOfExecutableAndLibrary) {
  const auto exe = host_executable_path();
  ASSERT_FALSE(exe.empty());
  // folder_of keeps the trailing slash, so folder and file name join back to the full path without
  // a separator.
  EXPECT_EQ(folder_of(exe) + std::filesystem::path(exe).filename().string(), exe);
  EXPECT_EQ(library_path(), exe) << "linked statically into this test";
  EXPECT_EQ(folder_of("/a/b/c"), "/a/b/");
  EXPECT_EQ(folder_of("plain"), "");
}

TEST(Modules, LoadsALibraryAndFindsItsFunctions) {
  void* lib = load_library("libm.so.6");
  ASSERT_NE(lib, nullptr) << last_load_error();
  EXPECT_NE(get_proc_address(lib, "cos"), nullptr);
  EXPECT_EQ(get_proc_address(lib, "no_such_function_here"), nullptr);
  free_library(lib);
  EXPECT_EQ(load_library("/nonexistent/libnothing.so"), nullptr);
  EXPECT_FALSE(last_load_error().empty());
}

TEST(Sockets, StartUpIsCountedAndGrantsAtMost22) {
  std::uint16_t granted = 0;
  EXPECT_EQ(socket_startup(0x0202, &granted), 0);
  EXPECT_EQ(granted, 0x0202);
  EXPECT_EQ(socket_startup(0x0303, &granted), 0);
  EXPECT_EQ(granted, 0x0202);
  EXPECT_EQ(socket_startup(0x0101, &granted), 0);
  EXPECT_EQ(granted, 0x0101);
  // A refused start-up does not count: three successes need three clean-ups, and the fourth
  // returns -1.
  EXPECT_NE(socket_startup(0x0000, &granted), 0);
  EXPECT_EQ(socket_cleanup(), 0);
  EXPECT_EQ(socket_cleanup(), 0);
  EXPECT_EQ(socket_cleanup(), 0);
  EXPECT_EQ(socket_cleanup(), -1);
}
