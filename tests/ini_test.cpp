/*
 * Checks the two ways log settings come in, an ini text through load_ini_settings and a
 * KavroLogParam through KavroInitLog, and the process-wide state both write: twelve flags, the
 * open log file and log_dir. An ini is taken whole or not at all, and a flag it does not name is
 * turned off. KavroInitLog keeps a directory that is already stored and changes nothing once the
 * ini has opened a log file. Tests therefore depend on the fixture putting that state back to
 * empty before and after each of them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "api/api.h"
#include "kavro.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

using namespace kavro;
namespace fs = std::filesystem;

namespace {

// The flags as a string of 0/1 in the order of kLogFlags.
std::string flag_bits() {
  std::string s;
  for (const auto& f : kLogFlags) s += f.flag->load() ? '1' : '0';
  return s;
}

// Starting from all flags on tells a loader that turns flags off from one that leaves them alone;
// from all off, both would look the same.
void set_all_flags(std::uint8_t v) {
  for (const auto& f : kLogFlags) f.flag->store(v);
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // An open log file makes KavroInitLog do nothing and a stored directory is not replaced, so
  // either one left over from another test would change the result of the next.
  static void clear() {
    log_file_close();
    kavro::test::reset_log_flags();
    std::memset(sdk_config_instance().log_dir, 0, sizeof sdk_config_instance().log_dir);
  }
  kavro::test::scratch_dir dir_;
};

}  // namespace

TEST_F(Settings, IniFileCases) {
  struct Case {
    const char* why;
    std::string text;
    bool parsed;
    std::string flags_after;  // starting from all flags on
  };
  // Twelve characters, one for each entry of kLogFlags. In the first case below, login is entry 2
  // and preview entry 3, which gives "0011" and eight zeros; P2P with the value 2 stays 0.
  const std::string all_on(12, '1');
  const Case cases[] = {
      {"Yes and 1 are on, 2 is not, missing keys are off",
       "[KavroLogConig]\ngEnableLoginStatus=Yes\ngEnablePreviewStatus=1\ngEnableP2PStatus=2\n", true,
       "001100000000"},
      {"true, on and any case",
       "[kavrologconig]\nGENABLENETERR=TRUE\ngEnableHttpStatus = on\ngEnableFrameData=off\n", true,
       "100000000010"},
      {"other sections and keys have no effect",
       "[Other]\ngEnableNetErr=1\n[KavroLogConig]\ngEnableConnStatus=1\ngEnableBroadcastStatus=yes\n", true,
       "010000000000"},
      {"a malformed line after valid keys takes nothing",
       "[KavroLogConig]\ngEnableNetErr=1\ngEnableLoginStatus=0\nthis line is not a key\n", false, all_on},
      {"a malformed section line takes nothing", "[KavroLogConig\ngEnableNetErr=0\n", false, all_on},
      {"an empty file sets every flag off", "", true, "000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    set_all_flags(1);
    const auto path = dir_ / "Kavro.ini";
    kavro::test::write_file(path, c.text);
    EXPECT_EQ(load_ini_settings(path.string()), c.parsed);
    EXPECT_EQ(flag_bits(), c.flags_after);
    // None of the texts has a log_path key, so no case may open a file.
    EXPECT_FALSE(log_file_is_open());
  }
}

TEST_F(Settings, MissingFileChangesNothing) {
  set_all_flags(1);
  EXPECT_FALSE(load_ini_settings((dir_ / "absent.ini").string()));
  EXPECT_EQ(flag_bits(), std::string(12, '1'));
}

TEST_F(Settings, LogPathOpensFileAndDerivesDirectory) {
  // The log lies one folder below the ini, so the directory checked further down can only come
  // from log_path.
  const auto log = dir_ / "logs" / "a.log";
  fs::create_directories(log.parent_path());
  kavro::test::write_file(dir_ / "Kavro.ini", "[KavroLogConig]\nlog_path=" + log.string() + "\ngEnableNetErr=1\n");
  ASSERT_TRUE(load_ini_settings((dir_ / "Kavro.ini").string()));
  EXPECT_TRUE(log_file_is_open());
  EXPECT_EQ(std::string(sdk_config_instance().log_dir), (dir_ / "logs").string() + "/");
  log_write("appended");
  log_file_close();
  EXPECT_NE(kavro::test::read_file(log).find("appended\n"), std::string::npos);
}

TEST_F(Settings, LogPathWithoutSeparatorOpensInCurrentFolder) {
  const auto old = fs::current_path();
  fs::current_path(dir_.path());
  kavro::test::write_file(dir_ / "Kavro.ini", "[KavroLogConig]\nlog_path=app.log\n");
  // A relative log_path is resolved against the current folder, which is the scratch folder just
  // now. This is an EXPECT, not an ASSERT, so that a failure still reaches the line that restores
  // the old folder.
  EXPECT_TRUE(load_ini_settings((dir_ / "Kavro.ini").string()));
  fs::current_path(old);
  EXPECT_TRUE(log_file_is_open());
  EXPECT_TRUE(fs::exists(dir_ / "app.log"));
  EXPECT_STREQ(sdk_config_instance().log_dir, "");
}

TEST_F(Settings, LongDerivedDirectoryKeepsItsTerminator) {
  // 299 characters and the slash: the field keeps 255 and stays terminated.
  const std::string path = "/" + std::string(298, 'd') + "/x.log";
  // The part up to the last slash has 1 + 298 + 1 = 300 characters, of which the first 255 remain,
  // so the result loses its closing slash.
  EXPECT_EQ(derive_log_dir(path.c_str()), path.substr(0, 255));
  EXPECT_EQ(derive_log_dir("/a/b/c.log"), "/a/b/");
  EXPECT_EQ(derive_log_dir("c.log"), "");
}

TEST_F(Settings, InitLogSetsFlagsFromItsBytesAndSkipsReserved) {
  KavroLogParam p{};
  p.gEnableNetErr = 1;
  p.gEnableFrameData = 7;
  p.gEnableHttpStreamHeartBeatStatus = 1;
  // The reserved bytes lie between the flag bytes, so the bytes can't be mapped to kLogFlags by
  // simple counting: byte 257 is entry 1, but entry 2 is byte 259.
  p.reserved_258 = p.reserved_260 = p.reserved_267 = 1;
  p.reserved_271[0] = 1;
  KavroInitLog(&p);
  // Entries 0, 4 and 11 are on. The 7 given for gEnableFrameData counts as on and is stored as a
  // flag that reads true.
  EXPECT_EQ(flag_bits(), "100010000001");
  EXPECT_FALSE(log_file_is_open());
  KavroInitLog(nullptr);
  EXPECT_EQ(flag_bits(), "100010000001");
}

TEST_F(Settings, InitLogOpensFileAndStoresDirectoryWithSlash) {
  KavroLogParam p{};
  const auto log = (dir_ / "host.log").string();
  // Copying one byte less than the field holds leaves the last byte at the zero from p{}, so the
  // path stays terminated.
  std::strncpy(p.log_path, log.c_str(), sizeof p.log_path - 1);
  p.log_dir = "/var/cache/host";
  KavroInitLog(&p);
  EXPECT_TRUE(log_file_is_open());
  // The caller's log_dir decides here, not the folder of log_path, and the missing slash is added.
  EXPECT_STREQ(sdk_config_instance().log_dir, "/var/cache/host/");
}

TEST_F(Settings, InitLogDirectoryOf256CharactersIsCutTo254AndSlash) {
  const std::string dir(256, 'q');
  KavroLogParam p{};
  p.log_dir = dir.c_str();
  KavroInitLog(&p);
  // 254 characters, the slash and the terminator fill the field's 256 bytes; the slash takes
  // precedence over a 255th character of the name.
  EXPECT_EQ(std::string(sdk_config_instance().log_dir), std::string(254, 'q') + "/");
}

TEST_F(Settings, FirstLogDirectoryStays) {
  KavroLogParam p{};
  p.log_dir = "/first";
  KavroInitLog(&p);
  p.log_dir = "/second";
  KavroInitLog(&p);
  EXPECT_STREQ(sdk_config_instance().log_dir, "/first/");
}

TEST_F(Settings, InitLogAfterIniLogFileChangesNothing) {
  kavro::test::write_file(dir_ / "Kavro.ini",
                          "[KavroLogConig]\nlog_path=" + (dir_ / "ini.log").string() + "\ngEnableP2PStatus=1\n");
  ASSERT_TRUE(load_ini_settings((dir_ / "Kavro.ini").string()));
  const std::string before = flag_bits();
  KavroLogParam p{};
  // Sets every byte ahead of log_dir to 1, which asks for all flags on; the path is then written
  // over the start of it.
  std::memset(&p, 1, offsetof(KavroLogParam, log_dir));
  std::strcpy(p.log_path, (dir_ / "other.log").c_str());
  p.log_dir = "/elsewhere";
  KavroInitLog(&p);
  EXPECT_EQ(flag_bits(), before);
  EXPECT_FALSE(fs::exists(dir_ / "other.log"));
  EXPECT_EQ(std::string(sdk_config_instance().log_dir), dir_.path().string() + "/");
}
