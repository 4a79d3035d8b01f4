// The private-protocol control connection against the test device and against
// a raw loopback peer whose bytes the test writes itself: logins in every
// security mode, refusals, the plain-login fallback, heartbeats and silence,
// framing of the receive stream, device messages and teardown.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "runtime/time_source.h"
#include "runtime/runtime.h"
#include "session/conn_media.h"
#include "support/test_support.h"
#include "testdevice/device.h"

using namespace kavro;
using boost::asio::ip::tcp;
using bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

// Wall-clock bound in milliseconds, not scaled by the speedup. It is spent in full only when a
// report fails to arrive: the longest wait the tests expect is about 50 ticks, which is 500 ms at
// the speed below.
constexpr int kWaitMs = 5000;
// This and kTick must change together, since a tick is one second at speed 1 and the timing tests
// divide measured times by kTick.
constexpr double kSpeedup = 100;  // one tick is 10 ms
constexpr auto kTick = std::chrono::milliseconds(10);

// ---------------------------------------------------------------------------
// What the supervisor would see
// ---------------------------------------------------------------------------

struct event {
  std::uint32_t code = 0;
  std::string text;
  bytes info;  // the device-information block of a success report
  std::uint32_t encoding = 0;
  // Taken inside the callback, so the timing tests measure from report to report and not until the
  // test thread happens to wake.
  std::chrono::steady_clock::time_point at;
};

// Records the connection's reports in order of arrival. Reports come in on the connection's thread
// while the test thread reads, so the list is held under mu_ and the two single values are atomic.
class fake_receiver : public login_status_receiver {
 public:
  // A null text is stored as an empty string. The error code and the last pointer are dropped, so
  // tests tell failures apart by code and text.
  void LoginStatusFunc(std::uint32_t code, const boost::system::error_code&, const char* text,
                       const void*) override {
    push({code, text ? text : "", {}, 0, std::chrono::steady_clock::now()});
  }
  // A success report has no code of its own and is stored as 101, which puts successes and
  // failures in one ordered list. The block is copied, because the tests look at it after this
  // call has returned.
  void LoginStatusFunc(const std::uint8_t* info, std::uint32_t length, std::uint32_t encoding) override {
    // Set before push() wakes a waiter, so a test that has seen 101 also finds the state at 1.
    login_state_ = 1;
    push({101, "", bytes(info, info + length), encoding, std::chrono::steady_clock::now()});
  }
  void add_p2p_port(const void*, std::uint16_t port) override { port_ = port; }
  bool is_stopped() const override { return false; }
  std::uint32_t login_state() const override { return login_state_; }

  // Returns a copy, so a test can walk the list while further reports arrive.
  std::vector<event> events() const {
    std::lock_guard g(mu_);
    return events_;
  }
  // Takes no lock here because events() locks mu_, which is not recursive; locking around that
  // call would deadlock.
  std::vector<std::uint32_t> codes() const {
    std::vector<std::uint32_t> out;
    for (const auto& e : events()) out.push_back(e.code);
    return out;
  }
  // Waits for at least n reports since construction, counting those already there. More may have
  // come, so tests compare codes() afterwards to pin the exact sequence.
  bool wait_for_count(std::size_t n, int ms = kWaitMs) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return events_.size() >= n; });
  }
  // Searches the whole history on each wake-up, so a code that arrived before the call satisfies
  // it at once.
  bool wait_for_code(std::uint32_t code, int ms = kWaitMs) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (const auto& e : events_)
        if (e.code == code) return true;
      return false;
    });
  }
  // Gives a copy of the first event with this code; later ones with the same code are not looked
  // at.
  std::optional<event> find(std::uint32_t code) const {
    for (const auto& e : events())
      if (e.code == code) return e;
    return std::nullopt;
  }
  std::uint16_t port() const { return port_; }

 private:
  void push(event e) {
    std::lock_guard g(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Mutable because the const wait and read methods have to lock it.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<event> events_;
  std::atomic<std::uint32_t> login_state_{0};
  std::atomic<std::uint16_t> port_{0};
};

// What the record's data callback received.
struct data_log {
  // Static so that it fits a plain function pointer; the log it writes to travels in `user`, which
  // record_for() sets to the address of the harness's log. That harness must therefore outlive the
  // deliveries. A length of 0 is stored as an empty vector.
  static void callback(std::uint32_t code, const void* data, std::uint32_t length, std::uintptr_t user) {
    auto* self = reinterpret_cast<data_log*>(user);
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::lock_guard g(self->mu);
    self->items.emplace_back(code, bytes(p, p + length));
    self->cv.notify_all();
  }
  std::vector<std::pair<std::uint32_t, bytes>> get() {
    std::lock_guard g(mu);
    return items;
  }
  // Counts from construction like the receiver's wait, so deliveries that came earlier are
  // included.
  bool wait_for_count(std::size_t n, int ms = kWaitMs) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return items.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::uint32_t, bytes>> items;
};

// The terminating zero is not included: "abc" gives three bytes.
bytes text_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------------------
// A loopback peer that runs one script on the first connection it accepts.
// ---------------------------------------------------------------------------

class raw_peer {
 public:
  using script = std::function<void(tcp::socket&, raw_peer&)>;
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so port() is valid and a client may connect before the thread has reached
  // accept().
  explicit raw_peer(script s) : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    // Started in the body and not in the initialiser list, because the script uses fd_ and
    // received_, which are declared after thread_ and would not be initialised yet.
    thread_ = std::thread([this, s = std::move(s)] {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) return;
      // Published before the script runs, so that the destructor can end a read the script is
      // blocked in.
      fd_ = sock.native_handle();
      s(sock, *this);
    });
  }
  ~raw_peer() {
    // A peer nobody connected to gets a throw-away connection so that its
    // accept returns; then a script blocked in a read is ended by shutting the
    // socket down (the syscall is safe from another thread).
    if (fd_ < 0) {
      boost::asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(acceptor_.local_endpoint(), ec);
      // Gives the accept up to one second (200 times 5 ms) to return and publish its socket, which
      // the shutdown below needs.
      for (int i = 0; i < 200 && fd_ < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
      thread_.join();
      return;
    }
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Reads exactly n bytes; false when the connection ends first.
  bool read(tcp::socket& s, std::size_t n) {
    // The content is thrown away, since the tests using a raw peer check only how much arrived. A
    // partial read still adds to the total.
    bytes buf(n);
    boost::system::error_code ec;
    const std::size_t got = boost::asio::read(s, boost::asio::buffer(buf), ec);
    received_ += got;
    return got == n;
  }
  // Reads until the client closes.
  void read_to_end(tcp::socket& s) {
    // Scripts finish with this call to keep the socket open. If a script returned instead, its
    // socket would close, and the test would see a close caused by the peer and not by the rule it
    // checks.
    std::uint8_t buf[4096];
    boost::system::error_code ec;
    while (!ec) received_ += s.read_some(boost::asio::buffer(buf), ec);
  }
  // Errors are dropped because the client may close in the middle of a script, as the tests of bad
  // input expect. The script then reaches its read, which ends at once.
  static void write(tcp::socket& s, const bytes& b) {
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(b), ec);
  }
  std::size_t received() const { return received_; }

 private:
  // Never run, as the peer makes blocking calls only. It is declared before the acceptor, which is
  // built on it and has to be destroyed first.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  // Stays at -1 until a client has been accepted; the destructor uses this to tell whether
  // accept() may still be blocking.
  std::atomic<int> fd_{-1};
  std::atomic<std::size_t> received_{0};
};

// The first bytes the connection sends: the scrambled 368-byte login probe.
constexpr std::size_t kProbeBytes = kLoginRequestSize + kLoginTrailerSize;

// A message as a device writes it. Encoding 2 scrambles head bytes 2 through the
// extension and, separately, the payload.
bytes device_msg(std::uint16_t ack, std::uint16_t main, std::uint16_t sub, const bytes& payload, bool scrambled,
                 std::size_t ext = 0) {
  // Zero-filled, so the extension and the head bytes not set below go out as 0.
  bytes m(kMsgHeadSize + ext + payload.size(), 0);
  // The extension size and the encoding bit share this byte: ext 8 with scrambling gives 8 | 2 =
  // 10. An ext with bit 1 set would read as scrambled.
  m[0] = static_cast<std::uint8_t>(ext | (scrambled ? 2 : 0));
  store_le16(&m[2], ack);
  store_le16(&m[4], main);
  store_le16(&m[6], sub);
  store_le32(&m[8], static_cast<std::uint32_t>(payload.size()));
  store_le32(&m[12], 1);
  std::copy(payload.begin(), payload.end(), m.begin() + kMsgHeadSize + ext);
  // Has to come last, as it scrambles the fields written above. Byte 0 stays readable, so a
  // receiver can find the encoding and the extension size before it decodes the rest.
  if (scrambled) scramble_message(m.data(), ext, payload.size());
  return m;
}

// Only a head (and extension) that declares `size` payload bytes.
bytes declared_head(std::uint32_t size, bool scrambled, std::size_t ext) {
  bytes m(kMsgHeadSize + ext, 0);
  m[0] = static_cast<std::uint8_t>(ext | (scrambled ? 2 : 0));
  store_le16(&m[4], 890);
  store_le32(&m[8], size);
  // Covers the head from byte 2 and the extension: with a 16-byte head and ext 8 that is 22 bytes.
  // There is no payload to scramble, because the declared one is not sent.
  if (scrambled) scramble_encode(m.data() + 2, kMsgHeadSize - 2 + ext);
  return m;
}

// A login reply (main 31) with ack 0 and a valid device-information block, which the connection
// accepts.
bytes login_ok(bool scrambled = true) {
  return device_msg(0, 31, 0, testdevice::default_device_info(0x01020304), scrambled);
}

// ---------------------------------------------------------------------------
// Fixture: an io context of the test's own on one thread
// ---------------------------------------------------------------------------

struct harness {
  fake_receiver rx;
  data_log data;
  // Declared last so that it is released first: the connection holds a plain pointer to rx and
  // reports into data, and both must still exist when it goes.
  std::shared_ptr<conn_media> conn;
};

// Builds the text shown when a sequence check fails, for example "0 1 3(unpacker error) ".
std::string events_text(const std::vector<event>& ev) {
  std::string s;
  for (const auto& e : ev) s += std::to_string(e.code) + (e.text.empty() ? "" : "(" + e.text + ")") + " ";
  return s;
}

// Runs connections on one io thread while the test body stays on its own. A test makes a harness,
// posts start() with a record that points back at the harness, waits on its receiver or data log,
// and then compares what was recorded. Anything that touches a connection after creation is posted
// to the io thread, through start(), stop() or on_io(), so the object is used from one thread
// only.
class ConnMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the thread starts and before a connection exists, so the first timer already runs
    // on 10 ms ticks.
    set_time_speedup(kSpeedup);
    // run() would return at once with nothing queued; guard_ keeps it going until TearDown.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The io thread must still be running here, because stop() waits for it. Only after that may
    // the receivers be freed, the guard dropped so that run() can return, and the thread joined.
    // Tests that stopped a connection themselves have it stopped a second time here.
    for (auto& h : harnesses_) stop(*h);
    harnesses_.clear();
    guard_.reset();
    thread_.join();
    // The speed is not part of the fixture, so it is put back to real time for whatever runs next
    // in the process.
    set_time_speedup(1);
  }

  // Logs in to `dev`, whose heartbeats stay unanswered, and gives the ticks
  // from the login to the silence close; nothing on a failure, or with the
  // test skipped when the login alone took more than a few ticks: the
  // heartbeat ticks count from the start and the silence from the login, so
  // how the two meet needs a quick login, which a machine loaded far beyond
  // its cores may not give.
  std::optional<double> ticks_to_silence_close(testdevice::device& dev) {
    harness& h = make();
    // Taken before the start is posted, so the login time below includes the delay in reaching the
    // io thread.
    const auto t0 = std::chrono::steady_clock::now();
    start(h, record_for(h, dev.tcp_port()));
    // Four reports are expected: 0, 1, 101 and the closing 3. ADD_FAILURE is used because the
    // ASSERT macros return without a value, which does not compile in a function that returns one.
    if (!h.rx.wait_for_code(101) || !h.rx.wait_for_count(4)) {
      ADD_FAILURE() << "no login and close: " << events_text(h.rx.events());
      return {};
    }
    const auto ev = h.rx.events();
    if (h.rx.codes() != std::vector<std::uint32_t>{0, 1, 101, 3}) {
      ADD_FAILURE() << events_text(ev);
      return {};
    }
    EXPECT_EQ(ev[3].text, "read timer time out");
    // Dividing two durations gives a plain number: 0.02 s over 10 ms is 2 ticks.
    const double login = std::chrono::duration<double>(ev[2].at - t0) / kTick;
    if (login > 3) {
      skip_for(login);
      return {};
    }
    return std::chrono::duration<double>(ev[3].at - ev[2].at) / kTick;
  }
  // GTEST_SKIP contains a bare return, so it needs a void function of its own. It leaves only this
  // function; the caller and the test have to return by themselves.
  void skip_for(double login_ticks) {
    GTEST_SKIP() << "the login took " << login_ticks << " ticks: too loaded a machine for this timing";
  }

  device_login_record record_for(harness& h, std::uint16_t port, std::string user = "admin",
                                 std::string password = "") {
    device_login_record r;
    r.address = r.connect_address = "127.0.0.1";
    r.port = r.connect_port = port;
    r.label = "[127.0.0.1:" + std::to_string(port) + "]";
    r.user = std::move(user);
    r.password = std::move(password);
    r.protocol = "media";
    r.data_callback = &data_log::callback;
    // Ties the record to this harness's log, so a record must be started on the harness it was
    // made for.
    r.user_value = reinterpret_cast<std::uintptr_t>(&h.data);
    return r;
  }

  // Harnesses are held by pointer so that the returned reference, and the receiver address the
  // connection keeps, stay valid when a loop adds more and the vector grows.
  harness& make() {
    harnesses_.push_back(std::make_unique<harness>());
    harness& h = *harnesses_.back();
    h.conn = std::make_shared<conn_media>(&h.rx, io_);
    return h;
  }
  // Returns before the connection has started; the outcome shows only in the receiver's events.
  // The lambda is mutable so that it can move the record out.
  void start(harness& h, device_login_record r) {
    boost::asio::post(io_, [c = h.conn, r = std::move(r)]() mutable { c->start(std::move(r)); });
  }
  template <class F>
  auto on_io(F f) {
    // Runs f on the io thread and hands back its result, or its exception, through the future. It
    // must not be called from the io thread itself, which would then wait for a task that only it
    // can run.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return fut.get();
  }
  // Returns once stop() has run on the io thread. The one thread takes posts in order, so a
  // start() posted earlier has run by then. A harness whose connection was already released is
  // passed over.
  void stop(harness& h) {
    if (h.conn) on_io([&] { h.conn->stop(); });
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
  std::vector<std::unique_ptr<harness>> harnesses_;
};

// ---------------------------------------------------------------------------
// Logins
// ---------------------------------------------------------------------------

TEST_F(ConnMedia, PlainDeviceLogsInWithTheProbeAndReportsItsBlock) {
  testdevice::device dev({.user = "admin"});
  ASSERT_TRUE(dev.start());
  harness& h = make();
  auto r = record_for(h, dev.tcp_port());
  // The values set here differ from one another so that each can be recognised in the bytes the
  // device receives.
  r.oem_type = 3;
  r.login_value = 0x11223344;
  r.login_flag_byte = 0x5A;
  r.send_p2p_dbg_msg = 1;
  start(h, std::move(r));

  ASSERT_TRUE(h.rx.wait_for_count(3));
  const auto ev = h.rx.events();
  ASSERT_EQ(h.rx.codes(), (std::vector<std::uint32_t>{0, 1, 101})) << events_text(ev);
  EXPECT_EQ(ev[2].info, testdevice::default_device_info(dev.settings().login_value));
  EXPECT_EQ(ev[2].encoding, 1u);  // the device answered the scrambled probe scrambled
  EXPECT_EQ(on_io([&] { return h.conn->login_state(); }), 1u);
  EXPECT_EQ(on_io([&] { return h.conn->mode(); }), 1u);

  auto session = dev.latest_session();
  ASSERT_TRUE(session);
  // The port the connection reported is its own local one: it equals the peer port seen from the
  // device's side.
  EXPECT_EQ(h.rx.port(), session->peer_port());
  EXPECT_EQ(dev.debug_texts(), (std::vector<std::string>{"[conn] 9000 login"}));
  const auto got = dev.received();
  ASSERT_GE(got.size(), 1u);
  const auto& login = got[0];
  EXPECT_EQ(login.main, 619);  // oem type 3
  EXPECT_TRUE(login.scrambled);
  EXPECT_EQ(login.seq, 1u);
  // The probe is the full request plus the trailer, less the head, which the device has already
  // taken off. Later logins come without the trailer.
  EXPECT_EQ(login.payload.size(), kLoginRequestSize - kMsgHeadSize + kLoginTrailerSize);
  const auto fields = testdevice::parse_login(login.payload);
  ASSERT_TRUE(fields);
  EXPECT_TRUE(fields->probe);
  // The record names "admin", yet the probe carries neither a name nor a password.
  EXPECT_EQ(fields->user, "");
  EXPECT_EQ(fields->password, "");
  EXPECT_EQ(fields->login_value, 0x11223344u);
  // The flag byte travels in the top eight bits of the flags word.
  EXPECT_EQ(fields->flags >> 24, 0x5Au);
}

TEST_F(ConnMedia, EncodingFollowsTheLoginReply) {
  // The probe is the same both times, so the difference in encoding can come only from how the
  // reply was written.
  for (bool scrambled : {true, false}) {
    SCOPED_TRACE(scrambled ? "scrambled reply" : "plain reply");
    raw_peer peer([&](tcp::socket& s, raw_peer& p) {
      if (!p.read(s, kProbeBytes)) return;
      raw_peer::write(s, login_ok(scrambled));
      p.read_to_end(s);
    });
    harness& h = make();
    start(h, record_for(h, peer.port()));
    ASSERT_TRUE(h.rx.wait_for_code(101));
    EXPECT_EQ(h.rx.find(101)->encoding, scrambled ? 1u : 0u);
    EXPECT_EQ(on_io([&] { return h.conn->mode(); }), scrambled ? 1u : 0u);
    stop(h);
  }
}

TEST_F(ConnMedia, SecureLoginEnvelopesTheCredentialsAndHeartbeats) {
  for (std::uint32_t mode : {2u, 4u}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    testdevice::device dev({.user = "admin", .password = "pw", .secure_mode = mode});
    ASSERT_TRUE(dev.start());
    harness& h = make();
    start(h, record_for(h, dev.tcp_port(), "admin", "pw"));

    ASSERT_TRUE(h.rx.wait_for_count(3));
    const auto ev = h.rx.events();
    // The extra steps of a secure login are not reported: the supervisor sees the same three codes
    // as for a plain one.
    ASSERT_EQ(h.rx.codes(), (std::vector<std::uint32_t>{0, 1, 101})) << events_text(ev);
    EXPECT_EQ(ev[2].encoding, mode);
    EXPECT_EQ(ev[2].info, testdevice::default_device_info(dev.settings().login_value));

    // A heartbeat is waited for as well, to show that traffic after the login also goes out in the
    // envelope.
    const auto beat = dev.wait_for_message([](const testdevice::message& m) { return m.main == 32; }, kWaitMs);
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->envelope, mode);
    EXPECT_EQ(beat->size, 0u);

    const auto got = dev.received();
    // The messages are the probe, the two key-exchange steps 10001 and 10002, and the real login.
    ASSERT_GE(got.size(), 4u);
    EXPECT_TRUE(testdevice::is_login_main(got[0].main));
    EXPECT_TRUE(got[0].scrambled);
    EXPECT_EQ(got[0].envelope, 0u);
    EXPECT_EQ(got[1].main, 10000);
    EXPECT_EQ(got[1].sub, 10001);
    EXPECT_EQ(got[2].sub, 10002);
    const auto& login = got[3];
    EXPECT_TRUE(testdevice::is_login_main(login.main));
    EXPECT_EQ(login.envelope, mode);
    EXPECT_EQ(login.payload.size(), kLoginRequestSize - kMsgHeadSize);
    // The inner counter has already numbered the probe and the two steps, so the login is 4. The
    // outer counter starts with the first enveloped message and is therefore 1.
    EXPECT_EQ(login.seq, 4u);
    EXPECT_EQ(login.outer_seq, 1u);  // the first enveloped message of the connection
    const auto fields = testdevice::parse_login(login.payload);
    ASSERT_TRUE(fields);
    EXPECT_FALSE(fields->probe);
    EXPECT_EQ(fields->user, "admin");
    EXPECT_EQ(fields->password, "pw");
    EXPECT_TRUE(dev.errors().empty());
    stop(h);
  }
}

// One way for a secure login to fail, with the status expected between the connect report and the
// close.
struct SecureFault {
  const char* why;
  testdevice::config cfg;
  const char* password;
  std::uint32_t status;
};

TEST_F(ConnMedia, SecureLoginStepRefusalsReportAndClose) {
  const SecureFault kCases[] = {
      {"wrong password refused at step 2", {.user = "admin", .password = "pw", .secure_mode = 4}, "bad", 103},
      {"device proof does not match", {.user = "admin", .password = "pw", .secure_mode = 4, .wrong_m2 = true}, "pw",
       104},
      {"step 1 answered 50", {.user = "admin", .password = "pw", .secure_mode = 2, .step1_ack = 50}, "pw", 106},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    testdevice::device dev(c.cfg);
    ASSERT_TRUE(dev.start());
    harness& h = make();
    start(h, record_for(h, dev.tcp_port(), "admin", c.password));
    ASSERT_TRUE(h.rx.wait_for_count(4));
    const auto ev = h.rx.events();
    // The status comes first and the close second: a wrong password gives 0, 1, 103, 3.
    ASSERT_EQ(h.rx.codes(), (std::vector<std::uint32_t>{0, 1, c.status, 3})) << events_text(ev);
    EXPECT_EQ(ev[3].text, "unpacker error");
  }
}

// Pairs the ack in a login reply with the status the supervisor must get for it.
struct Refusal {
  std::uint16_t ack;
  std::uint32_t status;
};

TEST_F(ConnMedia, RefusalAckBecomesItsStatusThenUnpackerError) {
  const Refusal kRefusals[] = {{3, 150},  {10, 102}, {13, 107}, {14, 110},    {15, 111},
                               {16, 112}, {50, 106}, {66, 108}, {10001, 104}, {77, 105}};
  for (const auto& c : kRefusals) {
    SCOPED_TRACE("ack " + std::to_string(c.ack));
    testdevice::device dev({.user = "admin", .login_ack = c.ack});
    ASSERT_TRUE(dev.start());
    harness& h = make();
    start(h, record_for(h, dev.tcp_port()));
    ASSERT_TRUE(h.rx.wait_for_count(4));
    std::this_thread::sleep_for(3 * kTick);  // nothing may follow the close
    const auto ev = h.rx.events();
    // Ack 10, for example, gives 0, 1, 102, 3.
    ASSERT_EQ(h.rx.codes(), (std::vector<std::uint32_t>{0, 1, c.status, 3})) << events_text(ev);
    EXPECT_EQ(ev[3].text, "unpacker error");
    EXPECT_EQ(on_io([&] { return h.conn->login_state(); }), 2u);
    // A single connection shows that these acks end the attempt and do not lead to the plain-login
    // fallback.
    EXPECT_EQ(dev.connections(), 1u);
  }
}

TEST_F(ConnMedia, RefusedProbeFallsBackToPlainLoginOnANewConnection) {
  struct Case {
    const char* why;
    const char* password;
    std::vector<std::uint32_t> codes;
  };
  // Codes 0 and 1 appear twice, once for each connection. Then comes 100, followed by 101 on
  // success or by the refusal status and the close.
  const Case kCases[] = {
      {"right password", "pw", {0, 1, 0, 1, 100, 101}},
      {"wrong password: the second refusal reports", "bad", {0, 1, 0, 1, 100, 103, 3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    testdevice::device dev({.user = "admin", .password = "pw", .check_probe_credentials = true});
    ASSERT_TRUE(dev.start());
    harness& h = make();
    auto r = record_for(h, dev.tcp_port(), "admin", c.password);
    r.send_p2p_dbg_msg = 1;
    start(h, std::move(r));
    ASSERT_TRUE(h.rx.wait_for_count(c.codes.size()));
    // The count is reached as soon as the last expected code arrives; the extra ticks let an
    // unwanted third attempt or a late report show up in the checks.
    std::this_thread::sleep_for(3 * kTick);
    EXPECT_EQ(h.rx.codes(), c.codes) << events_text(h.rx.events());
    EXPECT_EQ(dev.connections(), 2u);
    // The debug text is sent once on each of the two connections.
    EXPECT_EQ(dev.debug_texts(), (std::vector<std::string>{"[conn] 9000 login", "[conn] 9000 login"}));
    const auto got = dev.received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_NE(got[0].session_id, got[1].session_id);
    const auto second = testdevice::parse_login(got[1].payload);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->probe);
    // The fallback request has no trailer, unlike the probe.
    EXPECT_EQ(got[1].payload.size(), kLoginRequestSize - kMsgHeadSize);
    EXPECT_EQ(second->user, "admin");
    EXPECT_EQ(second->password, c.password);
    EXPECT_TRUE(got[1].scrambled);  // the refusal came scrambled
    EXPECT_EQ(got[1].seq, 2u);      // the message counter runs on across the reconnect
  }
}

TEST_F(ConnMedia, StoppedAtCgiReports160AndConnectsNowhere) {
  testdevice::device dev({.user = "admin"});
  ASSERT_TRUE(dev.start());
  harness& h = make();
  auto r = record_for(h, dev.tcp_port());
  r.stopped_at_cgi = 1;
  start(h, std::move(r));
  ASSERT_TRUE(h.rx.wait_for_count(1));
  // 200 ms is enough for an unwanted connect over loopback to appear as a second report or a
  // device connection.
  std::this_thread::sleep_for(20 * kTick);
  EXPECT_EQ(h.rx.codes(), (std::vector<std::uint32_t>{160}));
  EXPECT_EQ(dev.connections(), 0u);
}

TEST_F(ConnMedia, RefusedConnectReports2Then3) {
  std::uint16_t port = 0;
  {
    // Takes a free port and releases it at the end of the block, so nothing listens there and the
    // connect is refused.
    boost::asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  harness& h = make();
  start(h, record_for(h, port));
  ASSERT_TRUE(h.rx.wait_for_count(3));
  const auto ev = h.rx.events();
  // Code 2 stands where a working connect reports 1, and the close gives its own reason.
  ASSERT_EQ(h.rx.codes(), (std::vector<std::uint32_t>{0, 2, 3})) << events_text(ev);
  EXPECT_EQ(ev[2].text, "on_connect err");
}

TEST_F(ConnMedia, RemoteTerminalInfoFollowsTheLogin) {
  testdevice::device dev({.user = "admin"});
  ASSERT_TRUE(dev.start());
  harness& h = make();
  auto r = record_for(h, dev.tcp_port());
  // Longer than the 63 characters that are sent, so the cut is tested too.
  const std::string info(70, 'T');
  r.remote_terminal_info = info;
  start(h, std::move(r));
  const auto m = dev.wait_for_message([](const testdevice::message& x) { return x.main == 439; }, kWaitMs);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sub, 0);
  EXPECT_TRUE(m->scrambled);
  ASSERT_EQ(m->payload.size(), 324u);
  // The expected payload starts with its own size, 324, in four little-endian bytes. Then come 63
  // of the 70 characters, and zeros up to the end.
  bytes want(324, 0);
  store_le32(want.data(), 324);
  std::fill(want.begin() + 4, want.begin() + 4 + 63, 'T');
  EXPECT_EQ(m->payload, want);
  // It directly follows the probe, which was message 1.
  EXPECT_EQ(m->seq, 2u);
  EXPECT_TRUE(h.rx.wait_for_code(101));
}

// ---------------------------------------------------------------------------
// Device-information block
// ---------------------------------------------------------------------------

TEST_F(ConnMedia, LoginReplyNeedsTheTaggedBlockOfAtMost2048Bytes) {
  struct Case {
    const char* why;
    bytes info;
    bool accepted;
  };
  auto block = [](std::size_t n, std::uint16_t tag) {
    bytes b(n, 0);
    // The tag takes bytes 6 and 7, so a block needs at least 8 bytes to hold it.
    if (n >= 8) store_le16(&b[6], tag);
    return b;
  };
  // The cases sit on both sides of each limit. 0x5158 is stored as 0x58 then 0x51, so the 7-byte
  // block of 0x58 has the first tag byte right and ends before the second.
  const Case kCases[] = {
      {"wrong tag", block(256, 0x5159), false},
      {"2049 bytes", block(2049, 0x5158), false},
      {"7 bytes", bytes(7, 0x58), false},
      {"2048 bytes", block(2048, 0x5158), true},
      {"8 bytes", block(8, 0x5158), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    testdevice::device dev({.user = "admin", .device_info = c.info});
    ASSERT_TRUE(dev.start());
    harness& h = make();
    start(h, record_for(h, dev.tcp_port()));
    ASSERT_TRUE(h.rx.wait_for_count(3));
    const auto ev = h.rx.events();
    if (c.accepted) {
      ASSERT_EQ(h.rx.codes(), (std::vector<std::uint32_t>{0, 1, 101})) << events_text(ev);
      EXPECT_EQ(ev[2].info, c.info);
    } else {
      // A bad block closes the connection with no refusal status in between.
      ASSERT_EQ(h.rx.codes(), (std::vector<std::uint32_t>{0, 1, 3})) << events_text(ev);
      EXPECT_EQ(ev[2].text, "unpacker error");
    }
    stop(h);
  }
}

// ---------------------------------------------------------------------------
// Heartbeats and silence
// ---------------------------------------------------------------------------

TEST_F(ConnMedia, HeartbeatsGoOutEverySixthTickAfterLogin) {
  testdevice::device dev({.user = "admin"});
  // The handler appends from the device's side while the test thread reads later, so beats needs a
  // lock.
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> beats;
  dev.on_message([&](testdevice::session& s, const testdevice::message& m) {
    if (m.main == 32) {
      std::lock_guard g(mu);
      beats.push_back(std::chrono::steady_clock::now());
    }
    // The answer counts as traffic and keeps the silence close from cutting the measurement short.
    s.reply(m, 0);
  });
  ASSERT_TRUE(dev.start());
  harness& h = make();
  start(h, record_for(h, dev.tcp_port()));
  ASSERT_TRUE(h.rx.wait_for_code(101));
  // Beats at ticks 6, 12, 18, 24, 30 and 36 fit into this time; the check below asks for four, to
  // allow for a slow machine.
  std::this_thread::sleep_for(40 * kTick);
  stop(h);
  std::lock_guard g(mu);
  // Answered heartbeats keep the connection: no close.
  EXPECT_EQ(h.rx.codes(), (std::vector<std::uint32_t>{0, 1, 101}));
  ASSERT_GE(beats.size(), 4u);
  const double ticks = std::chrono::duration<double>(beats.back() - beats.front()) / kTick;
  // Averaged over the gaps, of which there is one fewer than beats, so that jitter on single beats
  // evens out. The limits 5.2 and 6.8 rule out a period of 5 or 7.
  const double per_beat = ticks / static_cast<double>(beats.size() - 1);
  EXPECT_GT(per_beat, 5.2);
  EXPECT_LT(per_beat, 6.8);
  const auto got = dev.received();
  std::uint32_t last_seq = 0;
  for (const auto& m : got) {
    if (m.main != 32) continue;
    EXPECT_TRUE(m.scrambled);
    // Strictly rising numbers show that heartbeats draw on the running message counter and do not
    // repeat one.
    EXPECT_GT(m.seq, last_seq);
    last_seq = m.seq;
  }
}

TEST_F(ConnMedia, UnansweredLoginTimesOutOnTheSixteenthTickWithoutHeartbeats) {
  // Reads without answering, so the login stays open until the silence close.
  raw_peer peer([](tcp::socket& s, raw_peer& p) { p.read_to_end(s); });
  harness& h = make();
  const auto t0 = std::chrono::steady_clock::now();
  start(h, record_for(h, peer.port()));
  ASSERT_TRUE(h.rx.wait_for_count(3));
  const auto ev = h.rx.events();
  ASSERT_EQ(h.rx.codes(), (std::vector<std::uint32_t>{0, 1, 3})) << events_text(ev);
  EXPECT_EQ(ev[2].text, "read timer time out");
  const double ticks = std::chrono::duration<double>(ev[2].at - t0) / kTick;
  // The close is due at about tick 16. The upper limit leaves room for a loaded machine.
  EXPECT_GT(ticks, 15.0);
  EXPECT_LT(ticks, 22.0);
  stop(h);
  // The connection closed its socket; the peer saw the probe and nothing else.
  for (int i = 0; i < 100 && peer.received() < kProbeBytes; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(peer.received(), kProbeBytes);
}

TEST_F(ConnMedia, SilentDeviceAfterLoginClosesOnTheThirtySecondTick) {
  testdevice::device dev({.user = "admin"});
  std::atomic<int> beats{0};
  // A handler that sends nothing back leaves the heartbeats unanswered.
  dev.on_message([&](testdevice::session&, const testdevice::message& m) {
    if (m.main == 32) ++beats;
  });
  ASSERT_TRUE(dev.start());
  const auto ticks = ticks_to_silence_close(dev);
  if (!ticks) return;
  // Two heartbeats are out at the 16th silent tick: only a warning; the close
  // comes 16 ticks later with five unanswered.
  EXPECT_GT(*ticks, 28.0);
  // The range around 32 excludes a close at the first silent check, tick 16, and one at the third,
  // tick 48.
  EXPECT_LT(*ticks, 40.0);
  EXPECT_GE(beats.load(), 4);
}

// A message between heartbeats starts the silence count again wherever it
// falls: with heartbeats unanswered, one message just after the heartbeat of
// tick 18 moves the close from about tick 32 to about tick 50 (a warning at 34
// with two heartbeats out, the close at 50 with five). The device sends it as
// the heartbeat arrives, so the message follows that heartbeat however the
// threads are scheduled; any time up to tick 21 gives the same count.
TEST_F(ConnMedia, AMessageBetweenTicksStartsTheSilenceCountAgain) {
  testdevice::device dev({.user = "admin"});
  std::atomic<int> beats{0};
  std::atomic<bool> sent{false};
  dev.on_message([&](testdevice::session& s, const testdevice::message& m) {
    // Heartbeats stay unanswered.
    if (m.main != testdevice::kMainHeartbeat || ++beats != 3) return;
    testdevice::reply r;
    r.main = 0x7777;  // nothing waits for it; it is simply traffic
    // Kept so that the test can tell a message that was not sent from one that did not restart the
    // count.
    sent = s.send(r);
  });
  ASSERT_TRUE(dev.start());
  const auto ticks = ticks_to_silence_close(dev);
  if (!ticks) return;
  EXPECT_TRUE(sent.load());
  // The lower limit lies well above 32, where the close would fall had the message not counted.
  EXPECT_GT(*ticks, 47.0) << beats.load() << " heartbeats";
  EXPECT_LT(*ticks, 62.0);
}

// ---------------------------------------------------------------------------
// Framing of the receive stream
// ---------------------------------------------------------------------------

TEST_F(ConnMedia, TwoMessagesInOneSegmentAreBothHandled) {
  raw_peer peer([](tcp::socket& s, raw_peer& p) {
    if (!p.read(s, kProbeBytes)) return;
    // Both messages go out in a single write, so the second can already be in the buffer when the
    // first is handled.
    bytes both = login_ok();
    const bytes msg = device_msg(0, 890, 7, text_bytes("abc"), true);
    both.insert(both.end(), msg.begin(), msg.end());
    raw_peer::write(s, both);
    p.read_to_end(s);
  });
  harness& h = make();
  start(h, record_for(h, peer.port()));
  ASSERT_TRUE(h.data.wait_for_count(1));
  // The data arrived after the login in the stream, so the login report is recorded by now.
  EXPECT_EQ(h.rx.codes(), (std::vector<std::uint32_t>{0, 1, 101}));
  EXPECT_EQ(h.data.get(), (std::vector<std::pair<std::uint32_t, bytes>>{{7, text_bytes("abc")}}));
  stop(h);
}

TEST_F(ConnMedia, MessageOverThreeWritesIsHandledOnceWhole) {
  raw_peer peer([](tcp::socket& s, raw_peer& p) {
    if (!p.read(s, kProbeBytes)) return;
    const bytes m = login_ok();
    // The first cut falls inside the head and the second inside the payload, so neither piece can
    // be handled alone.
    const std::size_t cut[] = {0, 5, 100, m.size()};
    for (int i = 0; i < 3; ++i) {
      raw_peer::write(s, bytes(m.begin() + cut[i], m.begin() + cut[i + 1]));
      // The pause makes it likely that the pieces arrive in separate receives.
      std::this_thread::sleep_for(20ms);
    }
    p.read_to_end(s);
  });
  harness& h = make();
  start(h, record_for(h, peer.port()));
  ASSERT_TRUE(h.rx.wait_for_code(101));
  // Leaves time for a second report, in case the message were handled more than once.
  std::this_thread::sleep_for(3 * kTick);
  EXPECT_EQ(h.rx.codes(), (std::vector<std::uint32_t>{0, 1, 101}));
  EXPECT_EQ(h.rx.find(101)->info, testdevice::default_device_info(0x01020304));
  stop(h);
}

TEST_F(ConnMedia, TenByteTailWaitsForTheRest) {
  std::promise<void> tail_sent, go_on;
  // Shared because the script is stored in a std::function, which needs a copyable callable, and a
  // plain future can only be moved.
  auto go = go_on.get_future().share();
  raw_peer peer([&, go](tcp::socket& s, raw_peer& p) {
    if (!p.read(s, kProbeBytes)) return;
    const bytes next = device_msg(0, 891, 9, text_bytes("tail"), true);
    bytes first = login_ok();
    // Ten bytes end inside the size field at bytes 8 to 11, so the connection cannot know yet how
    // long the message is.
    first.insert(first.end(), next.begin(), next.begin() + 10);
    raw_peer::write(s, first);
    tail_sent.set_value();
    go.wait();
    raw_peer::write(s, bytes(next.begin() + 10, next.end()));
    p.read_to_end(s);
  });
  harness& h = make();
  start(h, record_for(h, peer.port()));
  tail_sent.get_future().wait();
  ASSERT_TRUE(h.rx.wait_for_code(101));
  // Gives a connection that handled the tail too early time to show it.
  std::this_thread::sleep_for(3 * kTick);
  EXPECT_TRUE(h.data.get().empty());
  go_on.set_value();
  ASSERT_TRUE(h.data.wait_for_count(1));
  EXPECT_EQ(h.data.get(), (std::vector<std::pair<std::uint32_t, bytes>>{{9, text_bytes("tail")}}));
  EXPECT_EQ(h.rx.codes(), (std::vector<std::uint32_t>{0, 1, 101}));
  stop(h);
}

TEST_F(ConnMedia, OversizedDeclaredLengthClosesAtOnce) {
  // At real time the silence close would take 16 s: a close within a second
  // shows the declared length alone closed the connection.
  set_time_speedup(1);
  struct Case {
    std::uint32_t size;
    bool scrambled;
    std::size_t ext;
    bool closes;
  };
  // The limit of 0x1000000 covers head, extension and payload: with 16 and 8 bytes taken, 16777192
  // is the largest payload allowed and one more closes. Values from 0x80000000 up are negative
  // when read as signed, and 0xFFFFFFFF plus a 16-byte head wraps to 15 in 32 bits, so either
  // could slip under a careless check.
  const Case kCases[] = {
      {0x7FFFFFFF, false, 0, true},     {0x80000000, false, 0, true},
      {0xFFFFFFFF, false, 0, true},     {0x80000000, true, 0, true},
      {0x7FFFFFFF, true, 8, true},      {0x1000000 - 16 - 8 + 1, false, 8, true},
      {0x1000000 - 16 - 8, true, 8, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + (c.scrambled ? " scrambled" : "") + " ext " +
                 std::to_string(c.ext));
    raw_peer peer([&](tcp::socket& s, raw_peer& p) {
      if (!p.read(s, kProbeBytes)) return;
      // No payload follows, so a close can come only from the declared length.
      raw_peer::write(s, declared_head(c.size, c.scrambled, c.ext));
      p.read_to_end(s);
    });
    harness& h = make();
    start(h, record_for(h, peer.port()));
    if (c.closes) {
      ASSERT_TRUE(h.rx.wait_for_count(3, 1000));
      const auto ev = h.rx.events();
      ASSERT_EQ(h.rx.codes(), (std::vector<std::uint32_t>{0, 1, 3})) << events_text(ev);
      EXPECT_EQ(ev[2].text, "unpacker error");
    } else {
      ASSERT_TRUE(h.rx.wait_for_count(2));
      // The allowed size just leaves the message incomplete: the connection goes on waiting and
      // reports nothing more.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(h.rx.codes(), (std::vector<std::uint32_t>{0, 1}));
    }
    stop(h);
  }
}

TEST_F(ConnMedia, ShortSecureLoginDemandIsRefusedWithoutReadingPastIt) {
  raw_peer peer([](tcp::socket& s, raw_peer& p) {
    if (!p.read(s, kProbeBytes)) return;
    // Ack 10000 asks for the secure login, but the payload stops after five bytes, although its
    // first four hold 8 in little-endian.
    raw_peer::write(s, device_msg(10000, 31, 0, bytes{8, 0, 0, 0, 4}, true));
    p.read_to_end(s);
  });
  harness& h = make();
  start(h, record_for(h, peer.port()));
  ASSERT_TRUE(h.rx.wait_for_count(3));
  const auto ev = h.rx.events();
  ASSERT_EQ(h.rx.codes(), (std::vector<std::uint32_t>{0, 1, 3})) << events_text(ev);
  EXPECT_EQ(ev[2].text, "unpacker error");
}

// One fault in an enveloped message, together with the mode it applies to.
struct EnvelopeFault {
  const char* why;
  std::uint32_t mode;
  testdevice::fault fault;
  const char* debug_line;  // the start of the line the failure prints
};

TEST_F(ConnMedia, EnvelopeThatFailsToOpenClosesWithItsDebugLine) {
  // The debug line tells which check rejected the message, since the close text is the same for
  // all cases. Sizes are printed as signed numbers, so 0xFFFFFFF0 shows as -16.
  const EnvelopeFault kCases[] = {
      {"gcm tag flipped", 4, {.flip_tag = true}, "======aes256 msg decrypt failed\n"},
      {"gcm sealed size past the payload", 4, {.sealed_size = 0xFFFFFF00u}, "======aes256 msg decrypt failed\n"},
      {"gcm block size past the payload", 4, {.block_size = 0x7FFFFFFFu}, "======aes256 msg decrypt failed\n"},
      {"gcm inner head longer than its data", 4, {.size_delta = 100}, "======aes256 receive device msghead error\n"},
      {"srp digest of other bytes", 2, {.bad_digest = true}, "======srp digest error\n"},
      {"srp block size below its fields", 2, {.block_size = 100}, "===plome srp error:size:100, main:10003, sub:0,"},
      {"srp block size past the payload", 2, {.block_size = 0xFFFFFFF0u}, "===plome srp error:size:-16, main:10003,"},
      {"srp inner head longer than its data", 2, {.size_delta = 100}, "======srp receive device msghead error\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // Set up before the device and the connection, so that it is in place when the failure prints
    // its line.
    kavro::test::debug_capture debug;
    testdevice::device dev({.user = "admin", .password = "pw", .secure_mode = c.mode});
    // The answer to the first heartbeat carries the fault.
    dev.on_message([f = c.fault](testdevice::session& s, const testdevice::message& m) {
      if (m.main == 32) s.send({.main = 32, .seq = m.seq, .faults = f});
    });
    ASSERT_TRUE(dev.start());
    harness& h = make();
    start(h, record_for(h, dev.tcp_port(), "admin", "pw"));
    ASSERT_TRUE(h.rx.wait_for_count(4));
    const auto ev = h.rx.events();
    // 101 comes before 3: the login goes through unharmed and the faulty answer alone closes the
    // connection.
    ASSERT_EQ(h.rx.codes(), (std::vector<std::uint32_t>{0, 1, 101, 3})) << events_text(ev);
    EXPECT_EQ(ev[3].text, "unpacker error");
    const auto lines = debug.lines();
    const std::string want = c.debug_line;
    // rfind with position 0 matches only at the start of a line, as some lines go on with further
    // values after the expected part.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(want, 0) == 0; }))
        << "missing: " << want;
  }
}

TEST_F(ConnMedia, LoginStatusFlagLogsRepliesAndHeartbeats) {
  kavro::test::scratch_dir dir;
  const auto file = dir / "kavro.log";
  ASSERT_TRUE(log_file_open(file.string().c_str()));
  // A global switch, so it is turned off again below and later tests do not log.
  gEnableLoginStatus = 1;
  testdevice::device dev({.user = "admin"});
  ASSERT_TRUE(dev.start());
  harness& h = make();
  auto r = record_for(h, dev.tcp_port());
  // The record is copied and not moved, because its label is needed for the checks at the end.
  start(h, r);
  ASSERT_TRUE(h.rx.wait_for_code(101));
  ASSERT_TRUE(dev.wait_for_message([](const testdevice::message& m) { return m.main == 32; }, kWaitMs));
  // The device may have the heartbeat before the io thread has got to its log line.
  std::this_thread::sleep_for(2 * kTick);
  stop(h);
  gEnableLoginStatus = 0;
  // Closed before the file is read, so that the lines are no longer held in a buffer.
  log_file_close();
  const std::string text = kavro::test::read_file(file);
  EXPECT_NE(text.find(r.label + " recv main:31, sub:0, size:256, ack:0, seq:1, reconnect:1, err:0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(r.label + " send main:32(heatbeat)\n"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// Device messages
// ---------------------------------------------------------------------------

TEST_F(ConnMedia, DeviceMessagesReachTheDataCallbackOnlyWhileLoggedIn) {
  raw_peer peer([](tcp::socket& s, raw_peer& p) {
    if (!p.read(s, kProbeBytes)) return;
    raw_peer::write(s, device_msg(0, 890, 1, text_bytes("early"), true));
    raw_peer::write(s, login_ok());
    raw_peer::write(s, device_msg(0, 891, 2, text_bytes("late"), true));
    // An unscrambled message with no payload among scrambled ones: decoding goes by the message's
    // own flag, and an empty payload is still delivered.
    raw_peer::write(s, device_msg(0, 890, 3, {}, false));
    // A login reply with ack 18 while logged in goes to the data callback as 113.
    raw_peer::write(s, device_msg(18, 31, 0, text_bytes("note"), true));
    p.read_to_end(s);
  });
  harness& h = make();
  start(h, record_for(h, peer.port()));
  // The reply with ack 18 also closes the connection, so once the 3 is here the messages before it
  // have been handled.
  ASSERT_TRUE(h.rx.wait_for_count(4));
  const auto ev = h.rx.events();
  ASSERT_EQ(h.rx.codes(), (std::vector<std::uint32_t>{0, 1, 101, 3})) << events_text(ev);
  EXPECT_EQ(ev[3].text, "unpacker error");
  // The sub number arrives as the code. "early" is missing because it came before the login reply.
  EXPECT_EQ(h.data.get(), (std::vector<std::pair<std::uint32_t, bytes>>{
                              {2, text_bytes("late")}, {3, {}}, {113, text_bytes("note")}}));
}

// ---------------------------------------------------------------------------
// Stop
// ---------------------------------------------------------------------------

TEST_F(ConnMedia, StopEndsReportsAndLetsTheObjectGo) {
  testdevice::device dev({.user = "admin"});
  ASSERT_TRUE(dev.start());
  // Stopped at every stage: before the resolve completes, while the connect
  // is outstanding, and logged in with the timer and a receive pending.
  for (int stage = 0; stage < 3; ++stage) {
    SCOPED_TRACE("stage " + std::to_string(stage));
    harness& h = make();
    // Watches the object without keeping it alive, to show later that nothing else holds it.
    std::weak_ptr<conn_media> weak = h.conn;
    if (stage == 0) {
      // Start and stop run in one handler, so no completion can get in between them on the single
      // io thread.
      boost::asio::post(io_, [c = h.conn, r = record_for(h, dev.tcp_port())]() mutable {
        c->start(std::move(r));
        c->stop();
      });
    } else {
      start(h, record_for(h, dev.tcp_port()));
      // One report means the connect has begun; three mean the login is done.
      ASSERT_TRUE(h.rx.wait_for_count(stage == 1 ? 1 : 3));
      stop(h);
    }
    // An empty round trip: for stage 0 it makes sure that the posted handler has run before the
    // reports are counted.
    on_io([] { return 0; });
    const std::size_t at_stop = h.rx.events().size();
    // Drops the test's own reference; from here on only handlers still pending could keep the
    // connection alive.
    h.conn.reset();
    // Twenty ticks outlast the 16-tick silence close, so a timer left running would show up as a
    // report.
    std::this_thread::sleep_for(20 * kTick);
    EXPECT_EQ(h.rx.events().size(), at_stop) << events_text(h.rx.events());
    EXPECT_TRUE(weak.expired());
    // A requested stop is not reported as a close.
    for (const auto& e : h.rx.events()) EXPECT_NE(e.code, 3u);
  }
}

}  // namespace
