// Remote upgrade through the exports against the test device's upgrade side:
// the events a host sees, in order, and what the device received.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "features/remote_upgrade.h"
#include "kavro.h"
#include "runtime/time_source.h"
#include "support/test_support.h"
#include "testdevice/device.h"
#include "testdevice/upgrade_device.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using script = testdevice::upgrade_script;
using clock_type = std::chrono::steady_clock;

// One callback call as the host saw it. The defaulted comparison lets tests check whole event
// sequences in one expectation.
struct event {
  std::uint32_t code;
  std::uint32_t param;
  bool operator==(const event&) const = default;
};
// Lets a failed expectation print codes and parameters in place of raw bytes.
std::ostream& operator<<(std::ostream& o, const event& e) { return o << "{" << e.code << ", " << e.param << "}"; }

// A camera progress entry as the host read it through the u32 of event 402.
struct entry_seen {
  std::uint32_t size;
  std::int32_t channel;
  std::uint8_t finished;
};

// What the upgrade callback received. Event i happened at times[i], so a test that pairs the two
// must not have cleared events alone. The entries are filled by code 402 only.
struct upgrade_log {
  std::mutex m;
  std::condition_variable cv;
  std::vector<event> events;
  std::vector<clock_type::time_point> times;
  std::vector<entry_seen> entries;

  // Waits for one of the codes that end an upgrade.
  bool wait_end(int ms = 20000) {
    // Looks through all logged events, so an end from an earlier upgrade counts too; events must
    // be cleared before the next start. 394, 402 and 764 are progress and do not end the wait.
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
      return std::any_of(events.begin(), events.end(), [](const event& e) {
        return e.code == 390 || e.code == 391 || e.code == 392 || e.code == 393 || (e.code >= 395 && e.code <= 399);
      });
    });
  }
  bool wait_code(std::uint32_t code, int ms = 20000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
      return std::any_of(events.begin(), events.end(), [&](const event& e) { return e.code == code; });
    });
  }
  // Compares code and parameter, so a test can wait for one particular percent.
  bool wait_event(const event& want, int ms = 20000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms),
                       [&] { return std::find(events.begin(), events.end(), want) != events.end(); });
  }
  // Hands out a copy, because the worker may still be adding events while the test looks at them.
  std::vector<event> all() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }
};

// Holds the lock for the whole call, so an event, its time and its camera entry appear together to
// a waiting test.
void on_upgrade(std::uint32_t code, std::uint32_t param, std::uintptr_t user) {
  auto* log = reinterpret_cast<upgrade_log*>(user);
  std::lock_guard<std::mutex> g(log->m);
  if (code == 402) {
    // The parameter is the entry's whole address.
    const auto* e = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(param));
    // The entry is copied field by field at byte offsets 0, 4 and 8, which assumes neither
    // alignment nor padding. Copying during the call means the address is not needed later.
    entry_seen s{};
    std::memcpy(&s.size, e, 4);
    std::memcpy(&s.channel, e + 4, 4);
    s.finished = e[8];
    log->entries.push_back(s);
  }
  log->events.push_back({code, param});
  log->times.push_back(clock_type::now());
  log->cv.notify_all();
}

// The same size and seed give the same bytes in every run, so a test can rebuild or compare what
// it sent.
bytes pattern(std::size_t n, std::uint32_t seed) {
  bytes b(n);
  std::mt19937 r(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(r());
  return b;
}

// Tests that loop over cases call TearDown() and SetUp() themselves to get a fresh library and
// device. That works because the stop resets handle_ to null, so an upgrade is not stopped twice.
class RemoteUpgrade : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(KavroInit(), 1); }
  void TearDown() override {
    // Takes things down in the reverse order of their start: the upgrade uses the connection, and
    // the connection talks to the device.
    if (handle_) KavroStopRemoteUpgrade(&handle_);
    if (connection_) KavroConnectionStop(&connection_);
    if (dev_) dev_->stop();
    // The speedup is not tied to this fixture, so without the reset the following tests would run
    // on shortened time limits.
    kavro::set_time_speedup(1);
    EXPECT_EQ(KavroRelease(), 0);
  }

  // Starts a device that follows the script and returns once the connection is logged in, which
  // status 101 reports. The old status codes are cleared first; otherwise a second connect in the
  // same test would be satisfied by the earlier 101.
  void connect(const script& s, std::uint32_t secure_mode = 4) {
    status_.clear();
    up_ = std::make_unique<testdevice::upgrade_device>(s);
    testdevice::config cfg;
    cfg.user = "admin";
    cfg.password = "pw";
    cfg.secure_mode = secure_mode;
    dev_ = std::make_unique<testdevice::device>(cfg);
    // The upgrade side sees each message first. What it does not handle is answered with status 0,
    // so other requests get a reply as well.
    dev_->on_message([this](testdevice::session& ses, const testdevice::message& m) {
      if (!up_->handle(ses, m)) ses.reply(m, 0);
    });
    ASSERT_TRUE(dev_->start());
    KavroLoginParam p{};
    p.address = "127.0.0.1";
    p.port = dev_->tcp_port();
    p.user_name = "admin";
    p.password = "pw";
    p.status_callback = kavro::test::status_codes::on_status;
    p.user = reinterpret_cast<std::uintptr_t>(&status_);
    p.protocol = 1;
    p.has_real_protocol = 1;
    connection_ = KavroConnectionStartV1(&p);
    ASSERT_NE(connection_, nullptr);
    ASSERT_TRUE(status_.wait_for(101));
  }

  std::string file(const bytes& b, const std::string& name = "fw.bin") {
    const auto path = dir_ / name;
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return path.string();
  }

  void start(const std::string& path, std::uint32_t type, std::uint32_t pause = 0) {
    // The parameter struct holds only a pointer to the path; the member keeps the text alive while
    // the worker runs.
    path_ = path;
    KavroRemoteUpgradeParam p{};
    p.path = path_.c_str();
    p.callback = on_upgrade;
    p.user = reinterpret_cast<std::uintptr_t>(&log_);
    p.upgrade_type = type;
    // A test for cameras must fill camera_mask_ and camera_block_ before calling start();
    // otherwise both are zero.
    p.camera_mask = camera_mask_;
    p.pause_ms = pause;
    std::memcpy(p.camera_block, camera_block_, sizeof camera_block_);
    handle_ = KavroStartRemoteUpgradeEx(connection_, &p);
    ASSERT_NE(handle_, nullptr);
  }

  // True once the upgrade's worker has ended.
  bool wait_worker(int ms = 20000) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    // Looks behind the opaque handle at the worker itself. An end event is no substitute: a camera
    // upgrade that succeeds finishes on a 402 without any end code. The handle must not have been
    // stopped yet.
    auto* h = static_cast<kavro::CRemoteUpgradeHandle*>(handle_);
    while (!h->workers_done()) {
      if (clock_type::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  void expect_clean_device() {
    const auto seen = up_->seen();
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(seen.errors.empty()) << seen.errors.front();
  }

  kavro::test::scratch_dir dir_;
  std::unique_ptr<testdevice::upgrade_device> up_;
  std::unique_ptr<testdevice::device> dev_;
  void* connection_ = nullptr;
  void* handle_ = nullptr;
  kavro::test::status_codes status_;
  upgrade_log log_;
  std::string path_;
  std::uint32_t camera_mask_ = 0;
  std::uint32_t camera_block_[8] = {};
};

// ---------------------------------------------------------------------------
// Codecs
// ---------------------------------------------------------------------------

TEST(UpgradeCodecs, CrcAndPackageCheckAgreeWithTheDevice) {
  // Covers empty input, sizes just below, at and above 8, and a large odd one.
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 4096u, 100003u}) {
    const bytes b = pattern(n, static_cast<std::uint32_t>(n));
    EXPECT_EQ(kavro::upgrade_crc(0, b), testdevice::upgrade_crc(0, b)) << n;
    // In two steps as the data messages go.
    const std::size_t half = n / 3;
    // The running value of the first part is the start value of the second. For n = 7 the parts
    // are 2 and 5 bytes, and the result must equal that of a single pass.
    EXPECT_EQ(kavro::upgrade_crc(kavro::upgrade_crc(0, {b.data(), half}), {b.data() + half, n - half}),
              testdevice::upgrade_crc(0, b));
  }
  const bytes package = testdevice::build_device_package({{pattern(5000, 1), 0}, {pattern(10, 2), 33}});
  const auto sections = kavro::check_device_package(package);
  ASSERT_TRUE(sections.has_value());
  ASSERT_EQ(sections->size(), 2u);
  EXPECT_EQ((*sections)[1].length, 10u);
  // The check reports the bit as it stands in the file, 33, and does not reduce it modulo 32.
  EXPECT_EQ((*sections)[1].bit, 33u);

  struct Case {
    std::function<void(bytes&)> damage;
    const char* why;
  };
  const Case broken[] = {
      {[](bytes& b) { b[300] ^= 1; }, "one flipped byte"},
      {[](bytes& b) { b[4] ^= 1; }, "CRC field"},
      {[](bytes& b) { b.resize(275); }, "shorter than the head"},
      {[](bytes& b) { b.resize(276 + 92); }, "entries cut short"},
      {[](bytes& b) {
         // The entries follow the 276 byte head at 92 bytes each, and the length is at offset 12
         // of an entry. The last section has 10 bytes, so 11 reaches one byte beyond the file.
         kavro::store_le32(b.data() + 276 + 92 + 12, 11);  // second section one byte past the end
         // The CRC covers the first 4 bytes and everything from byte 8 on, leaving out its own
         // field. It is renewed here so that only the bounds check can refuse the package.
         kavro::store_le32(b.data() + 4, testdevice::upgrade_crc(testdevice::upgrade_crc(0, {b.data(), 4}),
                                                                {b.data() + 8, b.size() - 8}));
       },
       "section past the end, CRC right"},
      {[](bytes& b) {
         // In 32 bits 0x40000000 * 92 wraps to exactly 0, so a size check done in that width would
         // let this count through.
         kavro::store_le32(b.data() + 12, 0x40000000);
         kavro::store_le32(b.data() + 4, testdevice::upgrade_crc(testdevice::upgrade_crc(0, {b.data(), 4}),
                                                                {b.data() + 8, b.size() - 8}));
       },
       "huge entry count, CRC right"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.why);
    // Each damage is done to a fresh copy, so the cases do not add up.
    bytes b = package;
    c.damage(b);
    EXPECT_FALSE(kavro::check_device_package(b).has_value());
  }
}

TEST(UpgradeCodecs, CrcMatchesPythonZlib) {
  // The same CRC is zlib's with the start and end inversions undone.
  kavro::test::scratch_dir dir;
  const bytes b = pattern(70001, 9);
  const auto path = dir / "data.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  // zlib inverts the start value, so passing 0xFFFFFFFF starts the register at 0; the XOR takes
  // back the inversion at the end.
  const std::string cmd = "python3 -c \"import zlib,sys; print(zlib.crc32(open(sys.argv[1],'rb').read(), 0xFFFFFFFF) ^ 0xFFFFFFFF)\" " +
                          path.string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  unsigned long long value = 0;
  const int got = std::fscanf(p, "%llu", &value);
  pclose(p);
  // If the Python command cannot run, no number is read and the test fails here instead of
  // comparing against 0.
  ASSERT_EQ(got, 1);
  EXPECT_EQ(testdevice::upgrade_crc(0, b), static_cast<std::uint32_t>(value));
  EXPECT_EQ(kavro::upgrade_crc(0, b), static_cast<std::uint32_t>(value));
}

TEST(UpgradeCodecs, FileNameIsTheLastPathPart) {
  EXPECT_EQ(kavro::upgrade_file_name("/a/b/fw.bin"), "fw.bin");
  EXPECT_EQ(kavro::upgrade_file_name("C:\\fw\\x.pkg"), "x.pkg");
  // Both kinds of slash separate, and whichever comes last in the path decides.
  EXPECT_EQ(kavro::upgrade_file_name("a\\b/c.bin"), "c.bin");
  EXPECT_EQ(kavro::upgrade_file_name("plain"), "plain");
  // A name of 300 characters is cut to 255.
  EXPECT_EQ(kavro::upgrade_file_name("/" + std::string(300, 'n')).size(), 255u);
}

TEST(UpgradeCodecs, CameraEntriesAreTakenOnlyWhole) {
  struct Case {
    bytes body;
    std::size_t entries;
    const char* why;
  };
  // An entry is a 4 byte size, a 4 byte channel and a flag byte, so 9 is the smallest size that
  // counts. The size is also the step to the next entry, which is why 0 must end the reading.
  const Case cases[] = {
      {testdevice::camera_progress(16, {{1, false}, {40, true}}), 2, "two entries of 16"},
      {testdevice::camera_progress(9, {{1, true}, {2, true}, {3, false}}), 3, "the smallest size"},
      {testdevice::camera_progress(16, {{1, false}}, 15), 1, "a tail too short for another entry"},
      {testdevice::camera_progress(0, {{1, true}}), 0, "size 0"},
      {testdevice::camera_progress(8, {{1, true}, {2, true}}), 0, "size 8 has no room for the flag"},
      {testdevice::camera_progress(64, {{1, true}}, 0), 1, "size equal to the body"},
      {{0x40, 0, 0, 0, 1, 0, 0, 0, 1}, 0, "size beyond the body"},
      {{9, 0}, 0, "body shorter than a size"},
  };
  std::vector<kavro::camera_entry> out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The same vector serves all cases, so the call has to replace its content; appending would
    // break the counts from the second case on.
    kavro::read_camera_entries(c.body, out);
    EXPECT_EQ(out.size(), c.entries);
    // Each accepted entry must leave room for its nine bytes, whatever size it claims.
    for (const auto& e : out) EXPECT_LE(e.offset + 9, c.body.size());
  }
  // Bits 0 and 1 of the mask are cameras 0 and 1. In the block, word 1 bit 8 is camera 40 (32 + 8)
  // and word 7 bit 31 is camera 255 (224 + 31). The channels -1 and 256 lie outside and must
  // change nothing.
  std::uint32_t mask = 0x3;
  std::uint32_t block[8] = {0, 1u << 8, 0, 0, 0, 0, 0, 1u << 31};
  for (int ch : {1, 40, -1, 256, 0, 255}) kavro::clear_camera(mask, block, ch);
  EXPECT_TRUE(kavro::cameras_done(mask, block));
}

// ---------------------------------------------------------------------------
// Device package
// ---------------------------------------------------------------------------

TEST_F(RemoteUpgrade, DevicePackageSendsOnlyTheWantedSectionsAndEndsWithTheCheck) {
  // The upgrade type decides the main number of the messages. The secure mode varies along with
  // it, so the path runs under both settings.
  struct Case {
    std::uint32_t type;
    std::uint16_t main;
    std::uint32_t secure_mode;
  };
  const Case cases[] = {{3, 5139, 4}, {6, 729, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Undoes the fixture's own start-up or the previous case. The log is cleared only afterwards,
    // when the old upgrade can no longer write to it.
    TearDown();
    log_.events.clear();
    log_.entries.clear();
    SetUp();
    // The first section needs three pieces: 4096, 4096 and 808 bytes.
    const bytes s0 = pattern(9000, 1), s1 = pattern(3000, 2), s2 = pattern(5000, 3);
    const bytes package = testdevice::build_device_package({{s0, 0}, {s1, 1}, {s2, 34}});
    script sc;
    sc.want_mask = 0x5;  // bits 0 and 2: the third section's bit 34 is bit 2 modulo 32
    connect(sc, c.secure_mode);
    start(file(package, "dev.pkg"), c.type);
    ASSERT_TRUE(log_.wait_end());
    ASSERT_TRUE(wait_worker());
    const auto seen = up_->seen();
    expect_clean_device();
    EXPECT_EQ(seen.main, c.main);
    bytes want = s0;
    want.insert(want.end(), s2.begin(), s2.end());
    EXPECT_EQ(seen.data, want) << "the unwanted section is not sent";
    ASSERT_TRUE(seen.crc_762.has_value());
    // The CRC covers only what was sent. Counting the skipped section into it would make the two
    // sides disagree.
    EXPECT_EQ(*seen.crc_762, seen.crc);
    EXPECT_TRUE(seen.got_763);
    for (std::size_t piece : seen.pieces) EXPECT_LE(piece, 4096u);
    // The request: login id, head and entries as in the file, the file name.
    ASSERT_EQ(seen.request.size(), 3 * 92 + 536u);
    EXPECT_EQ(kavro::load_le32(seen.request.data()), 0x4B560001u);
    EXPECT_TRUE(std::equal(package.begin(), package.begin() + 276 + 3 * 92, seen.request.begin() + 4));
    // The name follows the login id, the head and three entries, at offset 4 + 276 + 276 = 556,
    // and its 256 byte field fills the request up to 812.
    EXPECT_STREQ(reinterpret_cast<const char*>(seen.request.data() + 4 + 276 + 3 * 92), "dev.pkg");
    const auto events = log_.all();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), (event{391, 0}));
    // 100 percent must come directly before the success code, even when earlier percents were held
    // back.
    EXPECT_EQ(events[events.size() - 2], (event{394, 100}));
    for (const auto& e : events) {
      EXPECT_TRUE(e.code == 394 || e.code == 391) << e;
      if (e.code == 394) {
        EXPECT_LE(e.param, 100u);
      }
    }
  }
}

TEST_F(RemoteUpgrade, DamagedPackagesFailBeforeAnyTraffic) {
  bytes package = testdevice::build_device_package({{pattern(100, 1), 0}});
  package[4] ^= 0xFF;
  connect({});
  // Counted after the login, so any later increase would come from an upgrade.
  const std::size_t connections = dev_->connections();
  struct Case {
    std::string path;
    std::uint32_t code;
    const char* why;
  };
  const Case cases[] = {{file(package, "bad.pkg"), 393, "CRC field wrong"},
                        {file(bytes(200, 1), "short.pkg"), 393, "shorter than the head"},
                        {(dir_ / "missing.pkg").string(), 392, "no such file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    log_.events.clear();
    start(c.path, 3);
    ASSERT_TRUE(wait_worker());
    // One event and nothing else: 393 for content that fails the check, 392 for a file that cannot
    // be opened.
    EXPECT_EQ(log_.all(), (std::vector<event>{{c.code, 0}}));
    // Each start overwrites handle_, so the upgrade has to be stopped before the next case.
    KavroStopRemoteUpgrade(&handle_);
    EXPECT_EQ(handle_, nullptr);
  }
  EXPECT_EQ(dev_->connections(), connections) << "no connection for a file that fails its check";
}

// The device wants none of the sections, so no piece and no percent is due, yet the end check
// still takes place. The CRC over nothing stays at its start value, 0.
TEST_F(RemoteUpgrade, WantZeroGoesStraightToTheEndCheck) {
  script sc;
  sc.want_mask = 0;
  sc.want_bytes = 0;
  connect(sc);
  start(file(testdevice::build_device_package({{pattern(6000, 4), 0}})), 3);
  ASSERT_TRUE(log_.wait_end());
  ASSERT_TRUE(wait_worker());
  EXPECT_EQ(log_.all(), (std::vector<event>{{391, 0}}));
  const auto seen = up_->seen();
  expect_clean_device();
  EXPECT_TRUE(seen.pieces.empty());
  EXPECT_TRUE(seen.got_763);
  EXPECT_EQ(seen.crc_762, 0u);
}

// The answers to the request and to the end check, each with the whole event
// sequence a host sees. One small section keeps the data phase to 394 100.
TEST_F(RemoteUpgrade, DeviceAnswersGiveTheirEvents) {
  using end = script::end_answer;
  using fin = script::finish;
  struct Case {
    script sc;
    std::vector<event> events;
    // Divides the protocol's time limits: at 20, the 30 seconds of silence take about 1.5 seconds.
    std::uint32_t speedup;
    const char* why;
  };
  // Builds a script from the defaults plus the changes of one case, so each row shows only what
  // differs.
  auto with = [](auto f) {
    script s;
    f(s);
    return s;
  };
  // A refused request gives its code alone, because no data is sent. After 764 the percents are
  // the device's own writing progress, and they decide how a lost connection is read: after 100 it
  // counts as the expected restart and gives 391, at 60 it gives 390.
  const std::vector<Case> cases = {
      {with([](script& s) { s.request_ack = 60; }), {{396, 0}}, 1, "already upgrading"},
      {with([](script& s) { s.request_ack = 61; }), {{395, 0}}, 1, "version error"},
      {with([](script& s) { s.request_ack = 63; }), {{397, 0}}, 1, "same version"},
      {with([](script& s) { s.request_ack = 64; }), {{398, 0}}, 1, "language"},
      {with([](script& s) { s.request_ack = 67; }), {{399, 0}}, 1, "user interface"},
      {with([](script& s) { s.request_ack = 50; }), {{390, 0}}, 1, "no right"},
      {with([](script& s) { s.request_ack = 7; }), {{390, 0}}, 1, "other status"},
      {with([](script& s) { s.request_body = bytes{1, 0, 0, 0}; }), {{390, 0}}, 1, "answer shorter than mask and bytes"},
      {with([](script& s) { s.end = end::failed; }), {{394, 100}, {390, 0}}, 1, "end check byte 0"},
      {with([](script& s) { s.end = end::refused; }), {{394, 100}, {390, 0}}, 1, "end check refused"},
      {with([](script& s) { s.end = end::wrong_seq; }), {{394, 100}, {390, 0}}, 1, "end check answer of another seq"},
      {with([](script& s) { s.end = end::drop; }), {{394, 100}, {390, 0}}, 1, "dropped at the end check"},
      {with([](script& s) {
         s.end = end::writing;
         s.flash_percents = {40, 100};
       }),
       {{394, 100}, {764, 0}, {394, 40}, {394, 100}, {391, 0}}, 1, "flash written, 765"},
      {with([](script& s) {
         s.end = end::writing;
         s.flash_percents = {60, 100};
         s.flash_end = fin::drop;
       }),
       {{394, 100}, {764, 0}, {394, 60}, {394, 100}, {391, 0}}, 1, "restart after 100 %"},
      {with([](script& s) {
         s.end = end::writing;
         s.flash_percents = {60};
         s.flash_end = fin::drop;
       }),
       {{394, 100}, {764, 0}, {394, 60}, {390, 0}}, 1, "lost at 60 %"},
      {with([](script& s) {
         s.end = end::writing;
         s.flash_percents = {10};
         s.flash_end = fin::silence;
       }),
       {{394, 100}, {764, 0}, {394, 10}, {390, 0}}, 20, "silent at 10 %: 30 s of protocol time"},
      {with([](script& s) {
         s.end = end::writing;
         s.flash_end = fin::other_sub;
       }),
       {{394, 100}, {764, 0}, {390, 0}}, 1, "another sub while writing"},
      {with([](script& s) {
         s.end = end::writing;
         s.flash_end = fin::empty_percent;
       }),
       {{394, 100}, {764, 0}, {390, 0}}, 1, "a percent message without its byte"},
  };
  // Written once for all cases; the scratch directory belongs to the fixture object and is still
  // there after the TearDown() calls in the loop.
  const std::string path = file(testdevice::build_device_package({{pattern(1000, 5), 0}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TearDown();
    log_.events.clear();
    SetUp();
    connect(c.sc);
    // Set after connect(), so that the login runs at normal speed. The next TearDown() puts it
    // back to 1.
    kavro::set_time_speedup(c.speedup);
    start(path, 3);
    // Waits for the worker and not for an end code, so that an extra event after the end would
    // show in the comparison below.
    ASSERT_TRUE(wait_worker());
    EXPECT_EQ(log_.all(), c.events);
    expect_clean_device();
  }
}

// ---------------------------------------------------------------------------
// IP cameras
// ---------------------------------------------------------------------------

TEST_F(RemoteUpgrade, CamerasOneAndFortyEndTheUpgradeWhenBothFinished) {
  script sc;
  sc.end = script::end_answer::writing;
  // Of the six messages the second and third yield nothing, and the fourth yields one entry
  // despite its tail. The fifth reports camera 40 and also camera 7, which was not asked for but
  // is still passed to the host. With 1 and 40 both finished, the sixth is not needed.
  sc.camera_messages = {
      testdevice::camera_progress(16, {{1, false}, {40, false}}),
      testdevice::camera_progress(0, {{1, true}}),            // size 0: no entries
      testdevice::camera_progress(8, {{40, true}}),           // size 8: no room for the flag
      testdevice::camera_progress(9, {{1, true}}, 5),         // 5 bytes too few for another entry
      testdevice::camera_progress(16, {{7, true}, {40, true}}),
      testdevice::camera_progress(16, {{1, true}}),           // after the end: never read
  };
  // The device says nothing more after its messages, so the client has to find the end from its
  // own list of open cameras.
  sc.flash_end = script::finish::silence;
  camera_mask_ = 1u << 1;
  // Camera 40 is word 1, bit 8, since 32 + 8 = 40. Camera 1 sits in the separate mask.
  camera_block_[1] = 1u << 8;
  connect(sc);
  const bytes image = pattern(10000, 6);
  start(file(image), 4);
  ASSERT_TRUE(wait_worker());
  const auto seen = up_->seen();
  expect_clean_device();
  EXPECT_EQ(seen.main, 5140);
  // A camera image goes out as it is; these random bytes would not pass as a device package.
  EXPECT_EQ(seen.data, image);
  EXPECT_FALSE(seen.got_763);
  EXPECT_EQ(seen.crc_762, testdevice::upgrade_crc(0, image));
  ASSERT_EQ(seen.request.size(), 304u);
  EXPECT_EQ(kavro::load_le32(seen.request.data() + 4), image.size());
  EXPECT_EQ(kavro::load_le32(seen.request.data() + 8), 2u);
  // The block of eight words takes the last 32 of the 304 bytes, so its word 1 is at 272 + 4.
  EXPECT_EQ(kavro::load_le32(seen.request.data() + 16 + 256 + 4), 1u << 8);

  const auto events = log_.all();
  std::vector<std::uint32_t> codes;
  for (const auto& e : events) codes.push_back(e.code);
  // The five 402 events are 2 + 1 + 2 entries. No end code follows them; a host learns of the end
  // from the finished flags.
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{394, 764, 402, 402, 402, 402, 402}));
  const std::vector<std::pair<std::int32_t, std::uint8_t>> want = {{1, 0}, {40, 0}, {1, 1}, {7, 1}, {40, 1}};
  ASSERT_EQ(log_.entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log_.entries[i].channel, want[i].first);
    EXPECT_EQ(log_.entries[i].finished, want[i].second);
    // Entry 2 comes from the message with the 9 byte size; the others were sent with 16.
    EXPECT_EQ(log_.entries[i].size, i == 2 ? 9u : 16u);
  }
}

// Camera 1 has only reported that it is unfinished when the connection drops, so the upgrade
// counts as failed.
TEST_F(RemoteUpgrade, CameraProgressLostEndsWith390) {
  script sc;
  sc.end = script::end_answer::writing;
  sc.camera_messages = {testdevice::camera_progress(16, {{1, false}})};
  sc.flash_end = script::finish::drop;
  camera_mask_ = 1u << 1;
  connect(sc);
  start(file(pattern(100, 7)), 5);
  ASSERT_TRUE(wait_worker());
  EXPECT_EQ(log_.all().back(), (event{390, 0}));
}

// ---------------------------------------------------------------------------
// By name
// ---------------------------------------------------------------------------

TEST_F(RemoteUpgrade, ByNameSendsRawBytesAndMapsTheVerdict) {
  // A nonzero answer to the request ends the upgrade before any data; the verdict matters only
  // after the data was taken. The statuses 2 and 3 give the same event at either point.
  struct Case {
    std::uint16_t request_ack;
    std::uint16_t verdict;
    std::uint32_t code;
  };
  const Case cases[] = {{0, 0, 391}, {0, 1, 390}, {0, 2, 393}, {0, 3, 397}, {0, 60, 396},
                        {0, 67, 399}, {0, 9, 390}, {2, 0, 393}, {3, 0, 397}};
  // Three full pieces and a last one of 17 bytes, 12305 bytes in all.
  const bytes image = pattern(3 * 4096 + 17, 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.request_ack << "/" << c.verdict);
    TearDown();
    log_.events.clear();
    SetUp();
    script sc;
    sc.request_ack = c.request_ack;
    sc.verdict_ack = c.verdict;
    connect(sc);
    start(file(image, "cam.img"), 7);
    ASSERT_TRUE(wait_worker());
    const auto seen = up_->seen();
    expect_clean_device();
    ASSERT_EQ(seen.request.size(), 328u);
    EXPECT_STREQ(reinterpret_cast<const char*>(seen.request.data() + 40), "cam.img");
    // The length follows the name field, at 40 + 256.
    EXPECT_EQ(kavro::load_le32(seen.request.data() + 296), image.size());
    if (c.request_ack == 0) {
      EXPECT_EQ(seen.data, image);
      EXPECT_EQ(log_.all(), (std::vector<event>{{394, 100}, {c.code, 0}}));
    } else {
      EXPECT_TRUE(seen.data.empty());
      EXPECT_EQ(log_.all(), (std::vector<event>{{c.code, 0}}));
    }
  }
}

// ---------------------------------------------------------------------------
// Pacing, stop and odd starts
// ---------------------------------------------------------------------------

TEST_F(RemoteUpgrade, APauseSpacesThePiecesAndPercentsComeOnePer301Ms) {
  connect({});
  const std::size_t pieces = 30;
  // Thirty pieces with 40 ms between them take at least 29 * 40 = 1160 ms, long enough for several
  // percents at one per 301 ms.
  start(file(pattern(pieces * 4096, 9)), 4, 40);
  ASSERT_TRUE(log_.wait_end());
  const auto seen = up_->seen();
  ASSERT_EQ(seen.pieces.size(), pieces);
  EXPECT_GE(seen.piece_times.back() - seen.piece_times.front(), std::chrono::milliseconds(40 * (pieces - 1)));
  // Locked by hand, because all() returns the events without their times.
  std::lock_guard<std::mutex> g(log_.m);
  std::vector<clock_type::time_point> percent_times;
  // Starting at 0 means that a first report of 0 percent would fail the check as well.
  std::uint32_t last = 0;
  for (std::size_t i = 0; i < log_.events.size(); ++i) {
    if (log_.events[i].code != 394) continue;
    EXPECT_NE(log_.events[i].param, last) << "a percent differs from the one before";
    last = log_.events[i].param;
    percent_times.push_back(log_.times[i]);
  }
  ASSERT_GE(percent_times.size(), 2u);
  // The last (100) may follow at once; all others are 301 ms apart at least.
  for (std::size_t i = 1; i + 1 < percent_times.size(); ++i)
    EXPECT_GE(percent_times[i] - percent_times[i - 1], std::chrono::milliseconds(300));
}

TEST_F(RemoteUpgrade, NothingArrivesAfterTheStop) {
  script sc;
  sc.end = script::end_answer::writing;
  sc.flash_percents = {20};
  sc.flash_end = script::finish::silence;
  connect(sc);
  start(file(testdevice::build_device_package({{pattern(100, 10), 0}})), 3);
  // Shows that the data phase is over and the device has sent its only flash report, so the stop
  // below meets a worker that is waiting.
  ASSERT_TRUE(log_.wait_event({394, 20}));
  // The worker now waits for the device's next flash report.
  const auto t0 = clock_type::now();
  KavroStopRemoteUpgrade(&handle_);
  EXPECT_EQ(handle_, nullptr);
  // The bound is well under the 30 seconds after which silence ends an upgrade by itself, so it
  // holds only if the stop breaks off the receive.
  EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(10)) << "the stop ends the blocked receive";
  const auto events = log_.all();
  for (const auto& e : events) EXPECT_NE(e.code, 390u) << "the killed receive is not reported";
}

TEST_F(RemoteUpgrade, OddStartsAndStops) {
  connect({});
  const std::size_t connections = dev_->connections();
  // A type without a kind: 390 and no contact.
  start(file(pattern(10, 1)), 9);
  ASSERT_TRUE(wait_worker());
  EXPECT_EQ(log_.all(), (std::vector<event>{{390, 0}}));
  EXPECT_EQ(dev_->connections(), connections);
  KavroStopRemoteUpgrade(&handle_);
  EXPECT_EQ(handle_, nullptr);

  // The short form reads its 32 bytes only; the pause and blocks are zero.
  log_.events.clear();
  std::string path = file(testdevice::build_device_package({{pattern(100, 2), 0}}));
  // The heap block is exactly 32 bytes long, so a memory checker would notice any read past the
  // short form.
  auto* short_form = static_cast<std::uint8_t*>(std::malloc(32));
  KavroRemoteUpgradeParam full{};
  full.path = path.c_str();
  full.callback = on_upgrade;
  full.user = reinterpret_cast<std::uintptr_t>(&log_);
  full.upgrade_type = 3;
  std::memcpy(short_form, &full, 32);
  handle_ = KavroStartRemoteUpgrade(connection_, short_form);
  // Freed while the upgrade may still be running: the export must have taken what it needs from
  // the block before it returned.
  std::free(short_form);
  ASSERT_NE(handle_, nullptr);
  ASSERT_TRUE(wait_worker());
  EXPECT_EQ(log_.all().back(), (event{391, 0}));
  KavroStopRemoteUpgrade(&handle_);

  // Null arguments.
  KavroRemoteUpgradeParam no_path{};
  // The zeroed parameters have a null path, which is refused without creating a handle.
  EXPECT_EQ(KavroStartRemoteUpgradeEx(connection_, &no_path), nullptr);
  // These parameters worked above, so the null connection is the only reason left to refuse.
  EXPECT_EQ(KavroStartRemoteUpgradeEx(nullptr, &full), nullptr);
  EXPECT_EQ(KavroStartRemoteUpgrade(connection_, nullptr), nullptr);
  KavroStopRemoteUpgrade(nullptr);
  void* none = nullptr;
  // A handle that is already null is accepted, as is a null pointer to one.
  KavroStopRemoteUpgrade(&none);

  // A connection that is not logged in: 390 at once.
  KavroLoginParam p{};
  p.address = "127.0.0.1";
  p.port = 1;
  p.user_name = "admin";
  p.password = "pw";
  p.protocol = 1;
  p.has_real_protocol = 1;
  void* offline = KavroConnectionStartV1(&p);
  ASSERT_NE(offline, nullptr);
  log_.events.clear();
  // start() uses connection_, so the offline connection takes its place for one call. The swap
  // back leaves the logged-in one for TearDown().
  std::swap(offline, connection_);
  start(path, 3);
  std::swap(offline, connection_);
  ASSERT_TRUE(wait_worker());
  EXPECT_EQ(log_.all(), (std::vector<event>{{390, 0}}));
  // The upgrade is stopped before the connection it was started on.
  KavroStopRemoteUpgrade(&handle_);
  KavroConnectionStop(&offline);
}

}  // namespace
