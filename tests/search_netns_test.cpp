// Broadcast search and network setting on real links: the test makes a network
// namespace of its own with two veth links to two peer namespaces, one device
// on each (one of them outside both subnets), and runs the library inside it.
// The machine's own interfaces are never touched. Needs root (CAP_NET_ADMIN);
// skips otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"
#include "platform/platform.h"
#include "runtime/time_source.h"
#include "search/search.h"
#include "testdevice/search_responder.h"

namespace {

using namespace std::chrono_literals;

// Our side: 10.231.1.1 on link A, 10.231.2.1 on link B. Peer a: 10.231.1.2 and
// 10.231.1.3. Peer b: 192.168.77.7, in neither subnet, reaching us on-link.
class netns_lab {
 public:
  // A failure here is kept as text in why_ instead of being thrown: ok() is simply "why_ is
  // empty", and SetUp turns the text into a skip message.
  netns_lab() {
    // Namespace names are shared by the whole machine, so the process id keeps two runs at the
    // same time apart.
    const std::string tag = "kv23-" + std::to_string(::getpid());
    host_ = tag + "-h", a_ = tag + "-a", b_ = tag + "-b";
    if (::geteuid() != 0) {
      why_ = "needs root (CAP_NET_ADMIN) to make network namespaces";
      return;
    }
    if (!sh("ip netns add " + host_)) {
      why_ = "cannot make a network namespace (ip netns add failed)";
      return;
    }
    // Set before the rest of the setup, so that a half-built lab is still torn down. Deleting a
    // peer namespace that was not reached fails quietly, because the destructor ignores the result
    // of sh().
    made_ = true;
    const std::string h = "ip netns exec " + host_ + " ";
    // The chain stops at the first command that fails. Order matters: both peer namespaces must
    // exist before a veth pair can name one as the home of its far end.
    const bool ok = sh("ip netns add " + a_) && sh("ip netns add " + b_) &&
                    sh(h + "ip link add vA0 type veth peer name vA1 netns " + a_) &&
                    sh(h + "ip link add vB0 type veth peer name vB1 netns " + b_) &&
                    sh("ip -n " + host_ + " addr add 10.231.1.1/24 dev vA0") &&
                    sh("ip -n " + host_ + " addr add 10.231.2.1/24 dev vB0") &&
                    sh("ip -n " + a_ + " addr add 10.231.1.2/24 dev vA1") &&
                    sh("ip -n " + a_ + " addr add 10.231.1.3/24 dev vA1") &&
                    sh("ip -n " + b_ + " addr add 192.168.77.7/24 dev vB1") &&
                    sh("ip -n " + host_ + " link set lo up") && sh("ip -n " + host_ + " link set vA0 up") &&
                    sh("ip -n " + host_ + " link set vB0 up") && sh("ip -n " + a_ + " link set vA1 up") &&
                    sh("ip -n " + b_ + " link set vB1 up") && sh("ip -n " + b_ + " route add default dev vB1") &&
                    // b's answers come from outside the subnet of link B.
                    sh(h + "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.vB0.rp_filter=0");
    if (!ok) why_ = "cannot set up the veth links in the test namespaces";
  }
  ~netns_lab() {
    // The thread goes back to its first namespace before the names are deleted, since a namespace
    // lives on while a thread is still inside it.
    if (own_ >= 0) {
      ::setns(own_, CLONE_NEWNET);
      ::close(own_);
    }
    if (made_)
      for (const auto& n : {host_, a_, b_}) sh("ip netns del " + n);
  }
  const std::string& why() const { return why_; }
  bool ok() const { return why_.empty(); }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

  // Moves the calling thread into our namespace; threads it starts later follow.
  bool enter() {
    // A network namespace belongs to a thread, not to the process, hence thread-self. The
    // descriptor stays open as the way back for the destructor.
    own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/run/netns/" + host_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) return false;
    // Both links carry their addresses once their carriers are up.
    for (int i = 0; i < 100; ++i) {
      const auto l = kavro::platform::local_ipv4_addresses();
      if (l && l->size() == 2) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  // True only for exit status 0; a shell that cannot be started counts as a failure too. Output is
  // thrown away, so why_ carries the only explanation.
  static bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
  std::string host_, a_, b_, why_;
  bool made_ = false;
  int own_ = -1;
};

struct found_log {
  std::mutex m;
  std::condition_variable cv;
  // A multiset, so that a device reported twice shows up as a mismatch instead of being merged.
  std::multiset<std::string> keys;
  int ends = 0;
  static void on_found(const SearchDevRsp* rsp, void* user) {
    auto* self = static_cast<found_log*>(user);
    std::lock_guard<std::mutex> g(self->m);
    // A null record marks the end of the search. The key is measured with strnlen because one that
    // fills its field has no NUL behind it.
    if (rsp == nullptr) ++self->ends;
    else self->keys.emplace(rsp->device_key, strnlen(rsp->device_key, sizeof rsp->device_key));
    // Notified with the mutex held: the waiting test cannot see the end, return and destroy this
    // log on its stack before notify_all is done.
    self->cv.notify_all();
  }
  bool wait_end() {
    std::unique_lock<std::mutex> g(m);
    // The ten seconds are real time, not shortened by the speedup. The predicate also catches an
    // end that came before the wait began.
    return cv.wait_for(g, 10s, [&] { return ends > 0; });
  }
};

class SearchNetns : public ::testing::Test {
 protected:
  // enter() has to come before KavroInit, because only threads started afterwards inherit the test
  // namespace.
  void SetUp() override {
    lab_ = std::make_unique<netns_lab>();
    if (!lab_->ok()) GTEST_SKIP() << "broadcast test skipped: " << lab_->why();
    ASSERT_TRUE(lab_->enter()) << "the test namespace's links did not come up";
    ASSERT_EQ(KavroInit(), 1);
    started_ = true;
    kavro::set_time_speedup(10);
  }
  // Also runs after a skip or a failed assertion in SetUp, hence the checks on lan_ and started_.
  // The lab goes last, when the devices and the library no longer use its namespaces.
  void TearDown() override {
    if (lan_) lan_->stop();
    lan_.reset();
    kavro::set_time_speedup(1);
    if (started_) {
      EXPECT_EQ(KavroRelease(), 0);
    }
    lab_.reset();
  }
  // Each call builds new devices, so heard() starts again from nothing. The order of add() fixes
  // the numbers: a is device 0 and b is device 1.
  void start_devices(testdevice::modify_answer_faults a_modify = {}) {
    if (lan_) lan_->stop();
    lan_ = std::make_unique<testdevice::search_devices>();
    testdevice::search_device_config a, b;
    // The wildcard address lets a device hear broadcasts, and lets a be reached at both of its
    // addresses.
    a.address = b.address = "0.0.0.0";
    a.netns = lab_->a();
    b.netns = lab_->b();
    a.key = "dev-a";
    b.key = "dev-b";
    a.modify = a_modify;
    ASSERT_TRUE(lan_->add(a));
    ASSERT_TRUE(lan_->add(b));
    ASSERT_TRUE(lan_->start());
  }
  // The sources each device heard, as "device:address:command".
  std::multiset<std::string> heard() const {
    std::multiset<std::string> out;
    for (const auto& r : lan_->received()) {
      // Every call also checks that the device found nothing wrong with any request it has
      // received so far.
      EXPECT_EQ(r.problem, "");
      out.insert(std::to_string(r.device) + ":" + r.from + ":" + std::to_string(r.main));
    }
    return out;
  }

  std::unique_ptr<netns_lab> lab_;
  std::unique_ptr<testdevice::search_devices> lan_;
  bool started_ = false;
};

TEST_F(SearchNetns, BothSearchesAskEachLinkFromItsOwnAddressAndReportEachDeviceOnce) {
  start_devices();
  found_log blocking;
  KavroSearchDevParam p{};
  p.callback = &found_log::on_found;
  p.user = &blocking;
  KavroSearchDev(&p);
  ASSERT_TRUE(blocking.wait_end());
  EXPECT_EQ(blocking.keys, (std::multiset<std::string>{"dev-a", "dev-b"}));
  EXPECT_EQ(heard(), (std::multiset<std::string>{"0:10.231.1.1:11", "1:10.231.2.1:11"}));

  found_log async;
  KavroStartSearchDeviceParam a{};
  a.callback = &found_log::on_found;
  a.user = &async;
  void* handle = KavroStartSearchDevice(&a);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(async.wait_end());
  KavroStopSearchDevice(&handle);
  EXPECT_EQ(async.keys, (std::multiset<std::string>{"dev-a", "dev-b"}));
  // The devices were not restarted, so the two requests of the blocking search are still in the
  // list beside the two of this one.
  EXPECT_EQ(heard(), (std::multiset<std::string>{"0:10.231.1.1:11", "1:10.231.2.1:11", "0:10.231.1.1:11",
                                                 "1:10.231.2.1:11"}));
}

KavroNewDevInfoEx settings_for(const char* key, bool unicast) {
  KavroNewDevInfoEx rec{};
  std::snprintf(rec.device_key, sizeof rec.device_key, "%s", key);
  // Both four-letter texts fit the older record, so the library sends command 12 as well as
  // command 13.
  std::snprintf(rec.first_text, sizeof rec.first_text, "%s", "name");
  std::snprintf(rec.second_text, sizeof rec.second_text, "%s", "site");
  // The octets are copied in the order they are written, whatever the byte order of the machine.
  const std::uint8_t ip[4] = {10, 231, 1, 2};
  std::memcpy(rec.address_words, ip, 4);
  rec.unicast = unicast ? 1 : 0;
  return rec;
}

TEST_F(SearchNetns, NetworkSettingByBroadcastAndByAddress) {
  start_devices();
  // Broadcast from both addresses: each device hears its own link's; only a's key matches.
  auto rec = settings_for("dev-a", false);
  EXPECT_EQ(KavroSetNewDevInfoEx(&rec), 1);
  EXPECT_EQ(heard(), (std::multiset<std::string>{"0:10.231.1.1:13", "0:10.231.1.1:12", "1:10.231.2.1:13",
                                                 "1:10.231.2.1:12"}));

  // The older record is widened; it always broadcasts.
  start_devices();
  KavroNewDevInfo old{};
  std::snprintf(old.device_key, sizeof old.device_key, "%s", "dev-b");
  std::snprintf(old.first_text, sizeof old.first_text, "%s", "cam");
  // This time the key is b's, so the result 1 shows that an acknowledgement from outside the
  // subnet counts for a broadcast.
  EXPECT_EQ(KavroSetNewDevInfo(&old), 1);
  EXPECT_EQ(heard(), (std::multiset<std::string>{"0:10.231.1.1:13", "0:10.231.1.1:12", "1:10.231.2.1:13",
                                                 "1:10.231.2.1:12"}));

  // To a's address only: b hears nothing.
  start_devices();
  rec = settings_for("dev-a", true);
  EXPECT_EQ(KavroSetNewDevInfoEx(&rec), 1);
  // Only rules out device 1. That device 0 heard the request follows from the acknowledgement just
  // checked.
  for (const auto& h : heard()) EXPECT_EQ(h.substr(0, 2), "0:") << h;

  // a answers from its second address: not the device we asked.
  testdevice::modify_answer_faults elsewhere;
  elsewhere.answer_from = "10.231.1.3";
  start_devices(elsewhere);
  EXPECT_EQ(KavroSetNewDevInfoEx(&rec), 0);
}

}  // namespace
