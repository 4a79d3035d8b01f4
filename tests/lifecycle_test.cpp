/*
 * Checks starting and ending the library as a whole, from KavroInit through work on its threads to
 * KavroRelease. Init adds four threads, and release first lets pending timers finish, then leaves
 * the thread and descriptor counts as they were. Init calls are not counted: one release ends the
 * library however often init was called, and a further one returns -1. A release called from one
 * of the library's own threads is refused too, so it has to come from a host thread.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>

#include "kavro.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

using namespace kavro;
using kavro::test::fd_count;
using kavro::test::settled_thread_count;
using kavro::test::thread_count;

TEST(Lifecycle, ReleaseLeavesNoThreadOrDescriptor) {
  kavro::test::scratch_dir dir;
  // Both counts are taken before the log file is opened, so the descriptor of that file has to be
  // gone after release as well.
  const int threads = thread_count();
  const int fds = fd_count();
  KavroLogParam p{};
  std::snprintf(p.log_path, sizeof p.log_path, "%s", (dir / "k.log").c_str());
  KavroInitLog(&p);
  ASSERT_EQ(KavroInit(), 1);
  EXPECT_EQ(thread_count(), threads + 4);
  platform::queue_work_item([] {});
  // Long enough that the item is likely to be still running when release starts.
  platform::queue_work_item([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
  EXPECT_EQ(KavroRelease(), 0);
  EXPECT_EQ(settled_thread_count(threads), threads);
  EXPECT_EQ(fd_count(), fds);
}

TEST(Lifecycle, InitAfterReleaseStartsAgain) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(KavroInit(), 1);
    bool ran = false;
    // Rounds 0, 1 and 2 use different contexts, so a restart that revived just the first one would
    // be noticed.
    auto& ctx = io_pool_instance().context(static_cast<std::size_t>(round));
    std::promise<void> posted;
    boost::asio::post(ctx, [&] {
      ran = io_pool::on_io_thread();
      posted.set_value();
    });
    ASSERT_EQ(posted.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "io thread did not run after restart";
    EXPECT_TRUE(ran);
    EXPECT_EQ(KavroRelease(), 0);
  }
}

TEST(Lifecycle, SecondInitAndUnmatchedReleaseNeitherHangNorEnd) {
  EXPECT_EQ(KavroRelease(), -1) << "release without init";
  const int threads = thread_count();
  ASSERT_EQ(KavroInit(), 1);
  EXPECT_EQ(KavroInit(), 1) << "a second init keeps the running library";
  EXPECT_EQ(thread_count(), threads + 4);
  EXPECT_EQ(KavroRelease(), 0);
  EXPECT_EQ(KavroRelease(), -1);
  EXPECT_EQ(settled_thread_count(threads), threads);
}

TEST(Lifecycle, ReleaseOnAnIoThreadIsRefused) {
  ASSERT_EQ(KavroInit(), 1);
  int32_t inner = 0;
  // Release has to wait for the io threads to end, and a thread can't wait for itself; the call
  // therefore returns -1 and the pool runs on.
  run_on_io_thread(io_pool_instance().context(0), [&] { inner = KavroRelease(); });
  EXPECT_EQ(inner, -1);
  EXPECT_TRUE(io_pool_instance().running());
  std::promise<int32_t> from_item;
  // The same refusal holds for a work item, whose thread release would also wait for.
  platform::queue_work_item([&] { from_item.set_value(KavroRelease()); });
  EXPECT_EQ(from_item.get_future().get(), -1);
  EXPECT_EQ(KavroRelease(), 0);
}

TEST(Lifecycle, ReleaseWaitsForPendingWork) {
  ASSERT_EQ(KavroInit(), 1);
  kavro::set_time_speedup(100);
  auto timer = std::make_shared<boost::asio::steady_timer>(io_pool_instance().context(1));
  std::atomic<bool> fired{false};
  // At a speedup of 100 the 5 seconds become 50 ms, so the timer is still armed when release is
  // called.
  timer->expires_after(kavro::scaled(std::chrono::seconds(5)));
  timer->async_wait([timer, &fired](const boost::system::error_code&) { fired = true; });
  // From here the handler holds the last reference, which keeps the timer alive until it has
  // fired.
  timer.reset();
  EXPECT_EQ(KavroRelease(), 0);
  EXPECT_TRUE(fired.load()) << "an armed timer keeps its context running";
  kavro::set_time_speedup(1);
}

TEST(LastError, OnlyTheLibrarysOwnCodesAreReported) {
  struct Case {
    std::uint32_t set;
    std::uint32_t reported;
  };
  // 10060, a system error number, is reported as 0, while 0x00010000 and the two codes starting
  // with 0xE101 come back unchanged.
  const Case cases[] = {{10060, 0}, {0, 0}, {0xE1010051u, 0xE1010051u}, {0xE1010052u, 0xE1010052u}, {0x00010000u, 0x00010000u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    platform::set_last_error(c.set);
    EXPECT_EQ(KavroGetLastError(), c.reported);
  }
}
