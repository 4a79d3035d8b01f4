// The shared one-second tick of connection objects: timing, batching, cancel,
// and that a context without ticks runs out of work.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/tick_timer.h"
#include "runtime/time_source.h"

using namespace kavro;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr double kSpeedup = 20;  // a tick is 50 ms

class TickTimer : public ::testing::Test {
 protected:
  void SetUp() override { set_time_speedup(kSpeedup); }
  void TearDown() override { set_time_speedup(1); }
  static std::chrono::nanoseconds tick() { return scaled(std::chrono::seconds(1)); }
  static std::chrono::nanoseconds grid() { return tick() / 64; }
};

// Re-arms itself from its handler `left` more times and notes when each tick ran.
struct ticker : std::enable_shared_from_this<ticker> {
  explicit ticker(boost::asio::io_context& io) : timer(io) {}
  void arm() {
    timer.async_wait_tick([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) {
        ++self->aborted;
        return;
      }
      self->ran.push_back(clock_type::now());
      if (--self->left > 0) self->arm();
    });
  }
  tick_timer timer;
  int left = 0;
  int aborted = 0;
  std::vector<clock_type::time_point> ran;
};

}  // namespace

TEST_F(TickTimer, EachTickLastsATickAndTwentyLastTwenty) {
  boost::asio::io_context io;
  auto t = std::make_shared<ticker>(io);
  t->left = 20;
  const auto armed = clock_type::now();
  t->arm();
  io.run();  // returns once the last tick has not re-armed: no work is left behind
  ASSERT_EQ(t->ran.size(), 20u);
  // A wait ends on the grid point nearest to a tick after its arming, so never
  // more than half a grid step early; a tick re-armed from its handler keeps
  // its phase, so twenty take twenty ticks however late each handler ran.
  EXPECT_GE(t->ran.front() - armed, tick() - grid() / 2);
  for (std::size_t i = 1; i < t->ran.size(); ++i) EXPECT_GE(t->ran[i] - t->ran[i - 1], tick() - grid() / 2);
  EXPECT_GE(t->ran.back() - armed, 20 * tick() - grid() / 2);
  EXPECT_LT(t->ran.back() - armed, 24 * tick());
}

TEST_F(TickTimer, TicksDueInOneGridStepAreWokenTogether) {
  set_time_speedup(1);  // a grid step of 15.6 ms, far above the 1 ms between the arms
  boost::asio::io_context io;
  std::vector<std::shared_ptr<ticker>> all;
  const auto start = clock_type::now();
  for (int i = 0; i < 100; ++i) {
    while (clock_type::now() < start + std::chrono::milliseconds(i)) {
    }
    all.push_back(std::make_shared<ticker>(io));
    all.back()->left = 1;
    all.back()->arm();
  }
  io.run();
  std::vector<clock_type::time_point> ran;
  for (auto& t : all) {
    ASSERT_EQ(t->ran.size(), 1u);
    ran.push_back(t->ran[0]);
  }
  std::sort(ran.begin(), ran.end());
  // Woken one by one, the hundred would run 1 ms apart; woken per grid step
  // they run in about seven bursts (a preempted burst may split).
  int bursts = 1;
  for (std::size_t i = 1; i < ran.size(); ++i) bursts += ran[i] - ran[i - 1] > std::chrono::microseconds(500);
  EXPECT_LE(bursts, 30);
}

TEST_F(TickTimer, CancelPostsAbortedReleasesTheHandlerAndLeavesNoWork) {
  boost::asio::io_context io;
  auto t = std::make_shared<ticker>(io);
  t->left = 5;
  t->arm();
  EXPECT_EQ(t.use_count(), 2);  // the pending handler holds it
  EXPECT_EQ(t->timer.cancel(), 1u);
  EXPECT_EQ(t->timer.cancel(), 0u);
  const auto start = clock_type::now();
  io.run();  // must not wait for the cancelled tick
  EXPECT_LT(clock_type::now() - start, tick() / 2);
  EXPECT_EQ(t->aborted, 1);
  EXPECT_TRUE(t->ran.empty());
  EXPECT_EQ(t.use_count(), 1);
}

TEST_F(TickTimer, CancellingOneOfManyLeavesTheOthersRunning) {
  boost::asio::io_context io;
  std::vector<std::shared_ptr<ticker>> all;
  for (int i = 0; i < 10; ++i) {
    all.push_back(std::make_shared<ticker>(io));
    all.back()->left = 3;
    all.back()->arm();
  }
  // The front, the middle and the back of the list.
  for (int i : {0, 5, 9}) EXPECT_EQ(all[static_cast<std::size_t>(i)]->timer.cancel(), 1u);
  io.run();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const bool cancelled = i == 0 || i == 5 || i == 9;
    EXPECT_EQ(all[static_cast<std::size_t>(i)]->ran.size(), cancelled ? 0u : 3u);
    EXPECT_EQ(all[static_cast<std::size_t>(i)]->aborted, cancelled ? 1 : 0);
  }
}

TEST_F(TickTimer, DestroyedTimerDropsItsHandlerUnrun) {
  boost::asio::io_context io;
  auto ran = std::make_shared<int>(0);
  {
    tick_timer timer(io);
    timer.async_wait_tick([ran](const boost::system::error_code&) { ++*ran; });
    EXPECT_EQ(ran.use_count(), 2);
  }
  EXPECT_EQ(ran.use_count(), 1);
  const auto start = clock_type::now();
  io.run();
  EXPECT_LT(clock_type::now() - start, tick() / 2);
  EXPECT_EQ(*ran, 0);
}

TEST_F(TickTimer, HandlerThatThrowsDoesNotStopTheOthersOfItsStep) {
  boost::asio::io_context io;
  std::atomic<int> ran{0};
  std::vector<std::unique_ptr<tick_timer>> timers;
  for (int i = 0; i < 5; ++i) {
    timers.push_back(std::make_unique<tick_timer>(io));
    timers.back()->async_wait_tick([&ran, i](const boost::system::error_code&) {
      ++ran;
      if (i == 1) throw std::runtime_error("tick handler failed");
    });
  }
  io.run();
  EXPECT_EQ(ran.load(), 5);
}

TEST_F(TickTimer, ContextDestroyedWithPendingTicksReleasesTheirOwners) {
  std::weak_ptr<ticker> watch;
  {
    boost::asio::io_context io;
    auto t = std::make_shared<ticker>(io);
    t->left = 100;
    t->arm();
    watch = t;
  }
  EXPECT_TRUE(watch.expired());
}

// A tick parked from its handler is not woken; unparked, it comes back on its
// old phase: the ticks after it fall where they would have had it never stopped.
TEST_F(TickTimer, AParkedTickIsNotWokenAndComesBackOnItsPhase) {
  boost::asio::io_context io;
  auto steady = std::make_shared<ticker>(io);
  steady->left = 8;
  std::vector<clock_type::time_point> parked_ran;
  std::vector<tick_timer::clock::time_point> parked_dues;
  tick_timer::clock::time_point parked_phase;
  tick_timer parked(io);
  std::function<void(const boost::system::error_code&)> on_parked_tick;
  on_parked_tick = [&](const boost::system::error_code& ec) {
    if (ec) return;
    parked_ran.push_back(clock_type::now());
    parked_dues.push_back(parked.due());
    // The first tick parks; after the unpark, one more tick.
    if (parked_ran.size() == 1) {
      parked.park([&](const boost::system::error_code& e) { on_parked_tick(e); });
      parked_phase = parked.due();  // one tick after the park, as a re-arm
    }
  };
  steady->arm();
  parked.async_wait_tick([&](const boost::system::error_code& e) { on_parked_tick(e); });
  // Unpark in the middle of the fourth tick, from another handler of the context.
  boost::asio::steady_timer nudge(io);
  tick_timer::clock::time_point unparked_at;
  nudge.expires_after(tick() * 7 / 2);
  nudge.async_wait([&](const boost::system::error_code&) {
    EXPECT_EQ(parked_ran.size(), 1u);  // no tick while parked
    unparked_at = tick_timer::clock::now();
    parked.unpark();
  });
  io.run();
  ASSERT_EQ(steady->ran.size(), 8u);
  ASSERT_EQ(parked_ran.size(), 2u);
  // The unparked tick is due on the first point of its old phase after the
  // unpark (by due points, not run times: a loaded machine runs handlers
  // late, and the steady one, re-armed from its late handlers, may drift).
  const auto since_park = parked_dues[1] - parked_phase;
  EXPECT_EQ(since_park % tick(), tick_timer::clock::duration::zero()) << "on its old phase";
  EXPECT_GT(parked_dues[1], unparked_at);
  EXPECT_LE(parked_dues[1] - tick(), unparked_at) << "the first point of the phase after the unpark";
  EXPECT_GT(parked_ran[1], unparked_at) << "it ran only once unparked";
}

// A parked wait holds no work of the context, counts as pending for cancel,
// and is released with its owner when its timer or its context goes.
TEST_F(TickTimer, AParkedWaitHoldsNoWorkAndIsCancelledOrReleasedLikeAPendingOne) {
  {
    boost::asio::io_context io;
    auto t = std::make_shared<ticker>(io);
    t->timer.park([self = t](const boost::system::error_code& ec) { self->aborted += ec ? 1 : 0; });
    const auto start = clock_type::now();
    io.run();  // nothing to wait for
    EXPECT_LT(clock_type::now() - start, tick() / 2);
    EXPECT_EQ(t.use_count(), 2);
    EXPECT_EQ(t->timer.cancel(), 1u);
    EXPECT_EQ(t->timer.cancel(), 0u);
    io.restart();
    io.run();
    EXPECT_EQ(t->aborted, 1);
    EXPECT_EQ(t.use_count(), 1);
    t->timer.unpark();  // not parked: nothing
    io.restart();
    io.run();
    EXPECT_TRUE(t->ran.empty());
  }
  std::weak_ptr<ticker> owner;
  {
    boost::asio::io_context io;
    auto t = std::make_shared<ticker>(io);
    owner = t;
    t->timer.park([self = t](const boost::system::error_code&) {});
  }
  EXPECT_TRUE(owner.expired());  // the context's end broke the owner's cycle through its handler
  {
    boost::asio::io_context io;
    auto t = std::make_shared<ticker>(io);
    t->left = 1;
    t->timer.park([self = t](const boost::system::error_code&) {});
    t->arm();  // a new wait replaces the parked one, which ends aborted
    io.run();
    EXPECT_EQ(t->ran.size(), 1u);
    EXPECT_EQ(t.use_count(), 1);
  }
}
