/*
 * Checks three loggers that differ in where their lines go and how they treat length. log_print
 * sends a line with stamp, level and module to the log file and the debugger, drops it when its
 * module's flag is off, and drops an empty or overlong text. log_write goes to the file alone and
 * cuts what is too long; debug_print goes to the debugger alone, plain and cut. File, flags and
 * capture are process-wide, so the fixture resets the flags and closes the file around its tests.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "runtime/runtime.h"
#include "support/test_support.h"

using namespace kavro;
using kavro::test::debug_capture;
using kavro::test::read_file;
using kavro::test::split_lines;

namespace {

const std::regex kStamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
// The date and time have 10 + 1 + 12 = 23 characters; two brackets and the blank behind them make
// 26. Tests cut this much off before they compare a line.
constexpr std::size_t kStampLen = 26;

class Loggers : public ::testing::Test {
 protected:
  void SetUp() override {
    kavro::test::reset_log_flags();
    // The flags are reset before the file opens, so each test starts with the gated modules off
    // and an empty file.
    ASSERT_TRUE(log_file_open(file().c_str()));
  }
  void TearDown() override {
    log_file_close();
    kavro::test::reset_log_flags();
  }
  std::filesystem::path file() const { return dir_ / "kavro.log"; }
  // The file is read while the logger still holds it open, so a line has to be readable as soon as
  // the log call returns.
  std::vector<std::string> file_lines() const { return split_lines(read_file(file())); }

  kavro::test::scratch_dir dir_;
  debug_capture debug_;
};

}  // namespace

TEST_F(Loggers, PrintLineCarriesStampLevelAndModule) {
  log_print(log_info, mod_wrapper, "hello %d", 7);
  const auto lines = file_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(lines[0], kStamp)) << lines[0];
  EXPECT_EQ(lines[0].substr(kStampLen), "[info] [wrapper ] hello 7\n");
  ASSERT_EQ(debug_.lines().size(), 1u);
  // File and debugger get the same line, stamp included; it is not stamped once for each.
  EXPECT_EQ(debug_.lines()[0], lines[0]);
}

TEST_F(Loggers, ModuleTagsAndTheirFlags) {
  struct Case {
    std::int32_t module;
    const char* tag;
    log_flag* flag;  // null: always written
  };
  // Some modules share a flag: 4 and 7 follow gEnableLoginStatus, 10 and 11 follow
  // gEnableHttpStatus. Tags are padded to 8 characters, but "important" has 9 and is not cut.
  // Numbers without a module are written as "unknown" rather than dropped.
  const Case cases[] = {
      {1, "wrapper ", nullptr},
      {2, "live    ", &gEnablePreviewStatus},
      {3, "remote  ", &gEnableRecordPlayStatus},
      {4, "local   ", &gEnableLoginStatus},
      {5, "download", &gEnableDownloadRecordStatus},
      {6, "talk    ", &gEnableDualtalkStatus},
      {7, "play    ", &gEnableLoginStatus},
      {8, "lan     ", &gEnableBroadcastStatus},
      {9, "cert    ", nullptr},
      {10, "devconn ", &gEnableHttpStatus},
      {11, "http cli", &gEnableHttpStatus},
      {12, "important", nullptr},
      {0, "unknown ", nullptr},
      {99, "unknown ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    kavro::test::reset_log_flags();
    // The file grows from case to case, so the checks compare with the count before. One line more
    // at the end means the call with the flag off left nothing behind.
    const auto before = file_lines().size();
    log_print(log_warn, c.module, "m");
    if (c.flag != nullptr) {
      EXPECT_EQ(file_lines().size(), before) << "written with its flag off";
      c.flag->store(1);
      log_print(log_warn, c.module, "m");
    }
    const auto lines = file_lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().substr(kStampLen), std::string("[warn] [") + c.tag + "] m\n");
  }
}

TEST_F(Loggers, LevelTexts) {
  // Levels outside 0 to 3, negative ones included, give "unknown" instead of reading past a table.
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "dbg "}, {1, "info"}, {2, "warn"}, {3, "err "}, {7, "unknown"}, {-1, "unknown"}};
  for (const auto& [level, text] : cases) log_print(level, mod_important, "x");
  const auto lines = file_lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(kStampLen), std::string("[") + cases[i].second + "] [important] x\n");
}

TEST_F(Loggers, ModuleOffWritesNothingAnywhere) {
  log_print(log_err, mod_live, "%s", "not for anyone");
  EXPECT_EQ(read_file(file()), "");
  EXPECT_TRUE(debug_.lines().empty());
}

TEST_F(Loggers, PrintLimitIs510CharactersWithTheNewline) {
  const std::size_t prefix = kStampLen + std::string("[info] [wrapper ] ").size();
  // The stamp's 26 and the 18 characters of "[info] [wrapper ] " make 44, so the longest text has
  // 509 - 44 = 465 characters.
  const std::size_t longest = 509 - prefix;  // the newline makes 510
  log_print(log_info, mod_wrapper, "%s", std::string(longest, 'a').c_str());
  // With 466 characters the line would be 511 long with its newline; it is dropped whole, not cut.
  log_print(log_info, mod_wrapper, "%s", std::string(longest + 1, 'b').c_str());
  // A newline at the end of the text is not doubled: 44 + 464 + 1 = 509.
  log_print(log_info, mod_wrapper, "%s\n", std::string(longest - 1, 'c').c_str());
  log_print(log_info, mod_wrapper, "%s", "");
  const auto lines = file_lines();
  // Four calls leave two lines, as the overlong text and the empty one are both dropped.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 510u);
  EXPECT_EQ(lines[0].back(), '\n');
  EXPECT_EQ(lines[1].size(), 509u);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 2), "c\n");
  EXPECT_EQ(debug_.lines().size(), 2u);
}

TEST_F(Loggers, WriteLimitIs1023CharactersWithTheNewline) {
  log_write("%s", std::string(2000, 'x').c_str());            // cut
  // 26 + 997 = 1023 characters leave no room for the newline, so it replaces the last y and 996 of
  // them remain.
  log_write("%s", std::string(1023 - kStampLen, 'y').c_str());  // exactly full: last character becomes the newline
  log_write("%s", std::string(1022 - kStampLen, 'z').c_str());  // room for the newline
  log_write("ends with newline\n");
  // Unlike log_print, log_write does write an empty text: the stamp and a newline, 27 characters.
  log_write("%s", "");
  const auto lines = file_lines();
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].size(), 1023u);
    EXPECT_EQ(lines[i].back(), '\n');
    EXPECT_TRUE(std::regex_search(lines[i], kStamp));
  }
  EXPECT_EQ(lines[1].substr(kStampLen), std::string(1022 - kStampLen, 'y') + "\n");
  EXPECT_EQ(lines[3].substr(kStampLen), "ends with newline\n");
  EXPECT_EQ(lines[4].size(), kStampLen + 1);
  EXPECT_TRUE(debug_.lines().empty()) << "log_write goes to the file only";
}

TEST_F(Loggers, LinesOfManyThreadsNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Odd and even rounds use different loggers, so the two functions have to exclude each
        // other on the file, not just calls of the same one.
        if (i % 2) log_write("thread %d line %d %s", t, i, std::string(100, 'w').c_str());
        else log_print(log_dbg, mod_cert, "thread %d line %d %s", t, i, std::string(100, 'p').c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = file_lines();
  ASSERT_EQ(lines.size(), 1600u);
  // The pattern spans the whole line and fixes the run of letters at 100, so a line broken up by
  // another thread can't match.
  const std::regex whole(R"(^\[[-0-9 :.]{23}\] (\[dbg \] \[cert    \] thread \d line \d+ p{100}|thread \d line \d+ w{100})\n$)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

// Runs outside the fixture, so no log file is open; log_write then has nowhere to go and log_print
// still reaches the debugger.
TEST(LoggersWithoutFile, PrintGoesToDebuggerOnlyAndWriteNowhere) {
  kavro::test::reset_log_flags();
  debug_capture debug;
  log_write("into the void");
  log_print(log_info, mod_important, "debugger only");
  const auto lines = debug.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(kStampLen), "[info] [important] debugger only\n");
}

TEST(LoggersWithoutFile, DebugPrintIsPlainAndCutAt258) {
  debug_capture debug;
  debug_print("plain %d", 1);
  // No stamp and no newline are added, so the 258 characters left of the 400 all come from the
  // text.
  debug_print("%s", std::string(400, 'd').c_str());
  const auto lines = debug.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "plain 1");
  EXPECT_EQ(lines[1], std::string(258, 'd'));
}

// With no log file and no debugger listening a line goes nowhere: not to the
// standard streams, not into a file of its own, and it is not kept for a
// listener that comes later.
TEST(LoggersWithoutFile, NobodyListeningWritesNothingAnywhere) {
  kavro::test::reset_log_flags();
  ASSERT_FALSE(log_file_is_open());
  kavro::test::scratch_dir dir;
  const auto cwd = std::filesystem::current_path();
  // A logger that made a file under a relative name would put it here, where the emptiness check
  // finds it.
  std::filesystem::current_path(dir.path());
  const int fds = kavro::test::fd_count();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log_print(log_err, mod_important, "no sink %d", 1);
  log_write("no file %d", 2);
  debug_print("no sink %d", 3);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // Counted after both captures have ended, since gtest's capturing holds descriptors of its own;
  // the first count was taken before they began.
  const int fds_after = kavro::test::fd_count();
  // Restored before the checks, so the following tests run in their usual folder whatever the
  // outcome.
  std::filesystem::current_path(cwd);

  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_EQ(fds_after, fds) << "a logger left a file open";
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a logger made a file";
  EXPECT_FALSE(log_file_is_open());
  debug_capture late;
  debug_print("now");
  EXPECT_EQ(late.lines(), std::vector<std::string>{"now"});
}
