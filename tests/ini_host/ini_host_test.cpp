// KavroInit as a host sees it: "Kavro.ini" beside this executable.
#include <gtest/gtest.h>

#include "api/api.h"
#include "kavro.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

using namespace kavro;
namespace fs = std::filesystem;

namespace {

// The path comes from the executable's own location, not from the working directory; the first
// test below checks that ini_path() names the same file.
fs::path ini_beside_executable() { return fs::path(platform::host_executable_path()).parent_path() / "Kavro.ini"; }

// The ini exists just for the life of this object, so it has to be declared before KavroInit. The
// destructor also runs when an ASSERT leaves the test early, so the file can't steer the next
// test's init.
struct ini_file {
  explicit ini_file(const std::string& text) { kavro::test::write_file(ini_beside_executable(), text); }
  ~ini_file() { fs::remove(ini_beside_executable()); }
};

}  // namespace

TEST(StartUp, ReadsIniBesideHostExecutable) {
  EXPECT_EQ(fs::path(ini_path()), ini_beside_executable());
  kavro::test::scratch_dir dir;
  const auto log = dir / "kavro.log";
  ini_file ini("[KavroLogConig]\nlog_path=" + log.string() + "\ngEnableLoginStatus=yes\n");

  ASSERT_EQ(KavroInit(), 1);
  EXPECT_TRUE(log_file_is_open());
  EXPECT_EQ(gEnableLoginStatus.load(), 1);
  EXPECT_EQ(gEnableNetErr.load(), 0);
  EXPECT_EQ(std::string(sdk_config_instance().log_dir), dir.path().string() + "/");
  // mod_local is gated by gEnableLoginStatus, so this line reaches the file because the ini said
  // "yes".
  log_print(log_info, mod_local, "logged in");
  EXPECT_EQ(KavroRelease(), 0);
  EXPECT_FALSE(log_file_is_open());
  EXPECT_NE(kavro::test::read_file(log).find("[info] [local   ] logged in\n"), std::string::npos);
  // Release leaves the flags and the settings as they are.
  EXPECT_EQ(gEnableLoginStatus.load(), 1);
}

TEST(StartUp, MalformedIniTakesNothingAndStartsAllTheSame) {
  // The flags outlive a release: the test above leaves gEnableLoginStatus on.
  kavro::test::reset_log_flags();
  kavro::test::scratch_dir dir;
  // The bad line comes last, so a loader that applied values while reading would already have
  // opened the log and set the flag.
  ini_file ini("[KavroLogConig]\nlog_path=" + (dir / "no.log").string() + "\ngEnableNetErr=1\nbroken\n");
  ASSERT_EQ(KavroInit(), 1);
  EXPECT_FALSE(log_file_is_open());
  EXPECT_FALSE(fs::exists(dir / "no.log"));
  EXPECT_EQ(gEnableNetErr.load(), 0);
  EXPECT_TRUE(io_pool_instance().running());
  EXPECT_EQ(KavroRelease(), 0);
}
