/*
 * Exercises the four io contexts that KavroInit starts and run_on_io_thread, the blocking way into
 * them. The function goes to the context's own thread and the caller waits until it has returned
 * or thrown; called on that same thread, or with the pool stopped, it runs in place. That wait is
 * what lets the tests share plain locals with an io thread without locks. The fixture starts and
 * releases the library around its tests, while the last test needs it stopped.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>

#include "kavro.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

using namespace kavro;

namespace {

// Contexts are told apart by address. 99 lies outside the pool's range, so a context that is not
// in the pool fails the check on the caller's side.
std::size_t index_of(io_pool& pool, boost::asio::io_context& ctx) {
  for (std::size_t i = 0; i < io_pool::kContexts; ++i)
    if (&pool.context(i) == &ctx) return i;
  return 99;
}

class IoPool : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(KavroInit(), 1); }
  void TearDown() override { EXPECT_EQ(KavroRelease(), 0); }
};

}  // namespace

TEST_F(IoPool, ContextsAreHandedOutRoundRobin) {
  auto& pool = io_pool_instance();
  const std::size_t first = index_of(pool, pool.pick());
  ASSERT_LT(first, 4u);
  // The position the pool starts from is not assumed, so the order is checked relative to the
  // first pick: with first = 3, k = 1 expects (3 + 1) % 4 = 0.
  for (std::size_t k = 1; k <= 8; ++k) EXPECT_EQ(index_of(pool, pool.pick()), (first + k) % 4);
}

TEST_F(IoPool, EachContextHasItsOwnThread) {
  auto& pool = io_pool_instance();
  std::set<std::thread::id> ids;
  for (std::size_t i = 0; i < io_pool::kContexts; ++i) {
    std::thread::id id;
    run_on_io_thread(pool.context(i), [&] {
      id = std::this_thread::get_id();
      EXPECT_TRUE(io_pool::on_io_thread());
    });
    EXPECT_NE(id, std::this_thread::get_id());
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 4u);
}

TEST_F(IoPool, RunOnIoThreadWaitsUntilTheFunctionHasRun) {
  auto& ctx = io_pool_instance().context(1);
  int value = 0;
  run_on_io_thread(ctx, [&] {
    EXPECT_TRUE(ctx.get_executor().running_in_this_thread());
    // The pause makes an early return visible: a call that did not wait would let the check below
    // still read 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    value = 42;
  });
  EXPECT_EQ(value, 42);
}

TEST_F(IoPool, RunOnIoThreadFromItsOwnThreadRunsInline) {
  auto& ctx = io_pool_instance().context(2);
  std::promise<std::vector<int>> order;
  boost::asio::post(ctx, [&] {
    std::vector<int> steps;
    // If the inner call were posted and waited for, it would wait on the very thread that has to
    // run it, and neither would finish.
    run_on_io_thread(ctx, [&] { steps.push_back(1); });
    steps.push_back(2);  // runs after the inner function: it was not posted
    order.set_value(steps);
  });
  auto fut = order.get_future();
  // The time limit turns such a deadlock into a failed test instead of a hang.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "inline call blocked";
  EXPECT_EQ(fut.get(), (std::vector<int>{1, 2}));
}

TEST_F(IoPool, ThrowingFunctionReleasesCallerAndThreadLivesOn) {
  kavro::test::debug_capture debug;
  auto& ctx = io_pool_instance().context(3);
  // The exception does not reach the caller; its text turns up in the debug output, and the call
  // returns as usual.
  run_on_io_thread(ctx, [] { throw std::runtime_error("boom"); });
  // A handler posted directly that throws does not end the io thread either.
  boost::asio::post(ctx, [] { throw std::logic_error("loose"); });
  bool ran = false;
  run_on_io_thread(ctx, [&] { ran = true; });
  EXPECT_TRUE(ran);
  std::string all;
  for (const auto& l : debug.lines()) all += l;
  EXPECT_NE(all.find("boom"), std::string::npos);
  EXPECT_NE(all.find("loose"), std::string::npos);
}

TEST_F(IoPool, ManyCallersAtOnce) {
  auto& ctx = io_pool_instance().context(0);
  int counter = 0;  // touched only on the io thread
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([&] {
      // The counter needs no atomic because the increments all run on the one thread of context 0;
      // 8 callers with 200 calls each make 1600.
      for (int i = 0; i < 200; ++i) run_on_io_thread(ctx, [&] { ++counter; });
    });
  for (auto& c : callers) c.join();
  int seen = 0;
  run_on_io_thread(ctx, [&] { seen = counter; });
  EXPECT_EQ(seen, 1600);
}

// Without the fixture there is no io thread to wait for, so a call that posted its function would
// block here for good.
TEST(IoPoolStopped, RunOnIoThreadWithoutThreadsRunsHere) {
  ASSERT_FALSE(io_pool_instance().running());
  bool ran = false;
  run_on_io_thread(io_pool_instance().context(0), [&] { ran = true; });
  EXPECT_TRUE(ran);
}
