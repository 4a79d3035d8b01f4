// libkavro.so as a host loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>

#include "kavro.h"

namespace {

// Loads the library anew for each test and keeps the handle in lib_. RTLD_LOCAL keeps its symbols
// out of the global scope, so tests reach them through sym(), which gives null for a name that is
// not exported.
class SharedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept loaded: hosts do not unload it, and the leak checker cannot scan a process
    // whose unloaded library left thread state behind.
    lib_ = dlopen(KAVRO_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    // A fatal failure here makes gtest skip the test body but still run TearDown, which is why
    // TearDown tests lib_ before closing it.
    ASSERT_NE(lib_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (lib_) dlclose(lib_);
  }
  void* sym(const char* name) { return dlsym(lib_, name); }
  void* lib_ = nullptr;
};

// Serves both as the key under which a shared address is remembered and as the choice of signature
// and expected result for the call.
enum class body { nothing, zero, minus_one };

}  // namespace

TEST_F(SharedLibrary, InertExportsShareThreeBodies) {
  const std::pair<const char*, body> names[] = {
      {"KavroAlarmSubscribe", body::nothing},       {"KavroHttpReqDev", body::nothing},
      {"KavroHttpReqDevStop", body::nothing},       {"KavroInitDV2PPath", body::nothing},
      {"KavroP2PEnterBackgroundDestroy", body::nothing}, {"KavroReplayIFrameData", body::nothing},
      {"KavroReplayRecordData", body::nothing},     {"KavroReposIFrameData", body::nothing},
      {"KavroReposRecordData", body::nothing},      {"KavroReqRecordPlayCtrol", body::nothing},
      {"KavroReverseRecordData", body::nothing},    {"KavroSetEncription", body::nothing},
      {"KavroStopCaptureIFrame", body::nothing},    {"KavroStopDownloadPicture", body::nothing},
      {"KavroStopDownloadRecord", body::nothing},   {"KavroStopP2PTunnel", body::nothing},
      {"KavroExportBackup", body::zero},            {"KavroForceIFrame", body::zero},
      {"KavroGetPreviewBitRate", body::zero},       {"KavroHttpReqDevStart", body::zero},
      {"KavroNetworkStatusChanged", body::zero},    {"KavroRemoteParamImport", body::zero},
      {"KavroSetDevInfo", body::zero},              {"KavroSetOperatorPlmn", body::zero},
      {"KavroStartCaptureIFrame", body::zero},      {"KavroStartDownloadPictureEx", body::zero},
      {"KavroStartDownloadRecord", body::zero},     {"KavroStartDownloadRecordEx", body::zero},
      {"KavroStartNewDownloadRecordEx", body::zero}, {"KavroStartP2PTunnel", body::zero},
      {"KavroPausePreview", body::minus_one},       {"KavroPauseRecordPlay", body::minus_one},
      {"KavroRegisterP2PProcessCallback", body::minus_one}, {"KavroResumePreview", body::minus_one},
      {"KavroResumeRecordPlay", body::minus_one},
  };
  // 16 names that do nothing, 14 that return 0 and 5 that return -1. Adding or removing a name
  // means changing this number too.
  ASSERT_EQ(std::size(names), 35u);
  std::map<body, void*> address_of;
  for (const auto& [name, kind] : names) {
    SCOPED_TRACE(name);
    void* f = sym(name);
    ASSERT_NE(f, nullptr);
    // emplace keeps the entry that is already there, so the first name of a kind sets the address
    // and later names of that kind are compared with it.
    auto [it, fresh] = address_of.emplace(kind, f);
    EXPECT_EQ(it->second, f) << "not the shared body";
    // A marker value: its address goes in as the first argument, and a body that wrote through it
    // would change the 77.
    intptr_t handle = 77;
    switch (kind) {
      case body::nothing:
        reinterpret_cast<void (*)(...)>(f)(&handle, 1, "arg");
        EXPECT_EQ(handle, 77);
        break;
      case body::zero:
        EXPECT_EQ(reinterpret_cast<intptr_t (*)(...)>(f)(&handle, 2, 3.5), 0);
        break;
      case body::minus_one:
        EXPECT_EQ(reinterpret_cast<int32_t (*)(...)>(f)(reinterpret_cast<void*>(0x1234)), -1);
        break;
    }
  }
  // The map has one entry per kind, so a size of 3 shows that each kind occurred in the table.
  // Whether addresses differ is a matter for the comparisons below.
  EXPECT_EQ(address_of.size(), 3u);
  EXPECT_NE(address_of[body::nothing], address_of[body::zero]);
  EXPECT_NE(address_of[body::zero], address_of[body::minus_one]);
}

TEST_F(SharedLibrary, StartsAndStopsThroughTheLoadedLibrary) {
  auto init = reinterpret_cast<int32_t (*)()>(sym("KavroInit"));
  auto release = reinterpret_cast<int32_t (*)()>(sym("KavroRelease"));
  // Calling through a null pointer would crash the whole test program, so missing exports must end
  // the test here.
  ASSERT_TRUE(init && release);
  // The two calls report success differently: 1 from the start, 0 from the release.
  EXPECT_EQ(init(), 1);
  EXPECT_EQ(release(), 0);
  // dlsym sees just the dynamic symbol table. Both the plain C spelling and the mangled C++
  // spelling are tried, so an export under either name is noticed.
  EXPECT_EQ(sym("log_print"), nullptr);
  EXPECT_EQ(sym("_ZN5kavro9log_printEiiPKcz"), nullptr) << "internal functions stay hidden";
}
