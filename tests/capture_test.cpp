// Picture capture through KavroCapture on both roads: the channel text, the
// Base64 of the HTTP answer checked against coreutils, the private road's
// answer and raw picture with their faults, and the files on disk compared
// with what the device sent and named by `file`.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "features/capture.h"
#include "session/session.h"
#include "kavro.h"
#include "support/media_fixture.h"
#include "support/test_support.h"
#include "testdevice/device.h"
#include "testdevice/http_api_device.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using kavro::load_le32;

// Makes the test picture once, on the first call, and hands out the same bytes afterwards. The
// lambda returns an empty vector when ffmpeg fails, and that result is kept too, so the fixtures
// assert that it is not empty before any test compares against it.
const bytes& jpeg() {
  static const bytes picture = [] {
    const std::string path = kavro::test::media_temp_dir() + "/capture.jpg";
    if (kavro::test::run_command("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 -f mjpeg '" +
                                 path + "'") != 0)
      return bytes{};
    return kavro::test::read_whole_file(path);
  }();
  return picture;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(CaptureChannelText, AnalogChannelsComeFirst) {
  struct Case {
    std::uint32_t channel;
    std::int32_t analog;
    const char* text;
  };
  // With four analog channels, zero-based channel 3 is the last analog one, "CH4", and channel 4
  // starts the second numbering: 4 - 4 + 1 gives "IP_CH1". An analog count of 0 or -1 means no
  // split, so channel 5 is plainly "CH6".
  const Case cases[] = {{0, 4, "CH1"}, {3, 4, "CH4"}, {4, 4, "IP_CH1"}, {5, 4, "IP_CH2"},
                        {5, 0, "CH6"}, {5, -1, "CH6"}, {0, 0, "CH1"}};
  for (const auto& c : cases) EXPECT_EQ(kavro::capture_channel_text(c.channel, c.analog), c.text) << c.channel;
  EXPECT_EQ(kavro::capture_request_body("IP_CH2"), R"({"data":{"channel":"IP_CH2"},"version":"1.0"})");
}

// Our decoder against coreutils: the text without its white space goes to
// `base64 -d`; both succeed with the same bytes or both fail.
TEST(CaptureBase64, DecodesAsCoreutilsDoesAndSkipsLineBreaks) {
  if (!kavro::test::have_tool("base64")) GTEST_SKIP() << "base64 needed";
  std::string long_text;
  // Five runs of 76 characters make 380, a multiple of four, so the text needs no padding. The
  // endings alternate between LF and CRLF to mix both kinds in one input.
  for (int i = 0; i < 5; ++i) long_text += std::string(76, "QUJD"[i % 4]) + (i % 2 ? "\r\n" : "\n");
  // The failing inputs each break one rule: a character outside the alphabet, a length that is no
  // multiple of four, a control character that is not white space, or bytes above ASCII. "QQ=\n="
  // has its line break inside the padding and must still decode.
  const std::string cases[] = {"QUJD",         "QUI=",          "QQ==",        "QUJD\nREVG",  "QUJD\r\nREVG\r\n",
                               " QUJD\tREVG ", "/+/+",          long_text,     "QU*D",        "QUJD!",
                               "QUJDR",         "QUJD\x01",    "QQ=\n=",      "\xC3\xA9QUJD"};
  kavro::test::scratch_dir dir;
  for (const auto& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    std::string stripped;
    // `base64 -d` rejects spaces and tabs, which our decoder skips. Removing the white space first
    // leaves the reference to judge the alphabet and the padding alone.
    for (char ch : text)
      if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') stripped += ch;
    const std::string in = (dir / "in").string(), out = (dir / "out").string();
    kavro::test::write_file(in, stripped);
    const bool ref_ok = kavro::test::run_command("base64 -d < '" + in + "' > '" + out + "' 2>/dev/null") == 0;
    bytes got;
    const bool ok = kavro::decode_base64_picture(text, got);
    EXPECT_EQ(ok, ref_ok);
    // A failing `base64 -d` may already have written some output, so the bytes are compared only
    // when both sides succeed.
    if (ok && ref_ok) {
      EXPECT_EQ(got, kavro::test::read_whole_file(out));
    }
  }
}

TEST(CaptureAnswer, OnlyAWholeImgDataTextGivesAPicture) {
  bytes out;
  EXPECT_TRUE(kavro::picture_from_answer(R"({"result":"success","data":{"img_data":"QUJD"}})", out));
  EXPECT_EQ(out, (bytes{'A', 'B', 'C'}));
  // These cover text that does not parse, a root or "data" of the wrong type, a missing or
  // non-string "img_data", and a bad character. The last one holds nothing but line breaks: they
  // are skipped, zero bytes remain, and that counts as no picture.
  const char* bad[] = {"not json", "[]", R"({"data":{}})", R"({"data":{"img_data":""}})",
                       R"({"data":{"img_data":7}})", R"({"data":"x"})", R"({"data":{"img_data":"QU*D"}})",
                       R"({"data":{"img_data":"\r\n"}})"};
  for (const char* b : bad) EXPECT_FALSE(kavro::picture_from_answer(b, out)) << b;
  // Nesting past the JSON reader's limit makes it throw: still just no picture.
  EXPECT_FALSE(kavro::picture_from_answer(std::string(5000, '['), out));
}

// ---------------------------------------------------------------------------
// Private road
// ---------------------------------------------------------------------------

class CapturePrivate : public ::testing::Test {
 protected:
  // KavroInit comes before the ffmpeg check because TearDown also runs after a skip and expects
  // KavroRelease to return 0. Setup ends once status 101 has arrived, so each test starts with a
  // logged-in connection.
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    if (!kavro::test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg needed";
    ASSERT_FALSE(jpeg().empty());
    testdevice::config cfg;
    cfg.password = "pw";
    cfg.secure_mode = 2;
    dev_ = std::make_unique<testdevice::device>(cfg);
    // Message 306 is the capture request; anything else, such as the login traffic, just gets ack
    // 0. The handler keeps the request payload, answers with the announced length, and then sends
    // raw picture bytes as the test's settings demand.
    dev_->on_message([this](testdevice::session& s, const testdevice::message& m) {
      if (m.main != 306) {
        s.reply(m, 0);
        return;
      }
      request_ = m.payload;
      // The answer is 20 bytes whose first four hold the picture length in little-endian order;
      // the rest stay zero. The length is set apart from the number of bytes sent, so a test can
      // make the two disagree.
      bytes answer(20, 0);
      kavro::store_le32(answer.data(), announced_.load());
      s.reply(m, ack_.load(), answer);
      if (ack_.load() != 0) return;
      // The count is capped at the picture's size, so a large setting cannot read past its end.
      // Zero sends nothing after the answer.
      const std::size_t n = std::min<std::size_t>(send_.load(), jpeg().size());
      if (n != 0) s.send_raw({jpeg().data(), n});
      if (close_) s.close();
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
  // The connection stops while the device still runs, and the library is released last. The null
  // checks cover a setup that was skipped or failed before either one was created.
  void TearDown() override {
    if (connection_) KavroConnectionStop(&connection_);
    if (dev_) dev_->stop();
    EXPECT_EQ(KavroRelease(), 0);
  }

  KavroCaptureParam record(const std::string& path, std::uint32_t channel = 2) {
    KavroCaptureParam p{};
    p.channel = channel;
    // The record starts zeroed and at most sizeof - 1 bytes are copied, so the path stays
    // terminated even when it is too long. The two carried words are markers that the request must
    // repeat unchanged.
    std::memcpy(p.path, path.c_str(), std::min(path.size(), sizeof p.path - 1));
    p.carried[0] = 0x11223344;
    p.carried[1] = 0x55667788;
    return p;
  }

  std::unique_ptr<testdevice::device> dev_;
  void* connection_ = nullptr;
  kavro::test::status_codes status_;
  kavro::test::scratch_dir dir_;
  bytes request_;
  // The test body sets these and the device's message handler reads them, possibly on another
  // thread, hence the atomics. They are set before KavroCapture, which triggers the handler.
  std::atomic<std::uint16_t> ack_{0};
  std::atomic<std::uint32_t> announced_{0};
  std::atomic<std::size_t> send_{0};
  std::atomic<bool> close_{false};
};

TEST_F(CapturePrivate, APictureIsWrittenExactlyAsSentUnderAUnicodeName) {
  announced_ = static_cast<std::uint32_t>(jpeg().size());
  send_ = jpeg().size();
  // The name holds a two-byte and a three-byte UTF-8 character, so a path converted through a
  // narrower character set would end up under another name and the read below would fail.
  const std::string path = (dir_ / "Bild-\xC3\xBC\xE5\x9B\xBE.jpg").string();
  const KavroCaptureParam p = record(path);
  EXPECT_EQ(KavroCapture(connection_, &p), 1u);
  EXPECT_EQ(kavro::test::read_whole_file(path), jpeg());
  const std::string ref = (dir_ / "sent.jpg").string();
  kavro::test::write_whole_file(ref, jpeg());
  EXPECT_EQ(kavro::test::run_command("cmp -s '" + path + "' '" + ref + "'"), 0);
  if (kavro::test::have_tool("file")) {
    EXPECT_NE(kavro::test::command_output("file -b '" + path + "'").find("JPEG"), std::string::npos);
  }
  // The request is five little-endian words: its own length of 20, the login value the device gave
  // out, the channel, and the two carried words. SetUp leaves the login value at its default, so a
  // default config supplies the expected one.
  ASSERT_EQ(request_.size(), 20u);
  EXPECT_EQ(load_le32(request_.data()), 20u);
  EXPECT_EQ(load_le32(request_.data() + 4), testdevice::config{}.login_value);
  EXPECT_EQ(load_le32(request_.data() + 8), 2u);
  EXPECT_EQ(load_le32(request_.data() + 12), 0x11223344u);
  EXPECT_EQ(load_le32(request_.data() + 16), 0x55667788u);
}

TEST_F(CapturePrivate, BadAnswersReturnZeroAndNoWholePicture) {
  struct Case {
    std::uint16_t ack;
    std::uint32_t announced;
    std::size_t sent;
    bool close;
    bool file_may_exist;
    const char* why;
  };
  const std::uint32_t size = static_cast<std::uint32_t>(jpeg().size());
  // The limit is 16 MiB, or 16777216 bytes, so 16777217 is the smallest length refused for its
  // size. In the oversized cases the device neither sends nor closes, so the call has to give up
  // on the length alone. In the two closing cases fewer bytes arrive than were announced.
  const Case cases[] = {{0, 0, 0, false, false, "length 0"},
                        {0, 10u << 20, size, true, false, "length far above what follows"},
                        {0, size, size / 2, true, false, "drop mid-picture"},
                        {0, 0x7FFFFFF0u, 0, false, false, "length above 16 MiB"},
                        {0, (16u << 20) + 1, 0, false, false, "one byte above 16 MiB"},
                        {7, size, 0, false, false, "refused"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ack_ = c.ack;
    announced_ = c.announced;
    send_ = c.sent;
    close_ = c.close;
    // The reason doubles as the file name, so every case has its own path and the check for a
    // missing file cannot be confused by an earlier case.
    const std::string path = (dir_ / (std::string(c.why) + ".jpg")).string();
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto t0 = std::chrono::steady_clock::now();
    const KavroCaptureParam p = record(path);
    EXPECT_EQ(KavroCapture(connection_, &p), 0u);
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "no time-out waited out";
    EXPECT_FALSE(exists(path));
    // On Linux ru_maxrss is in KiB, so the bound is 64 MiB. It is the peak of the whole process,
    // which means the difference shows how far the call pushed that peak up.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "nothing allocated for the announced length";
  }
}

TEST_F(CapturePrivate, Acks50And51SetTheCallersLastError) {
  // The pairs are crossed: ack 50 gives the error ending in 52, while 51 gives the one ending in
  // 51. The handler sends no picture after a nonzero ack, so the announced 100 bytes never follow.
  for (auto [ack, error] : {std::pair<std::uint16_t, std::uint32_t>{50, 0xE1010052}, {51, 0xE1010051}}) {
    ack_ = ack;
    announced_ = 100;
    const KavroCaptureParam p = record((dir_ / "x.jpg").string());
    EXPECT_EQ(KavroCapture(connection_, &p), 0u);
    EXPECT_EQ(KavroGetLastError(), error);
  }
  EXPECT_EQ(KavroCapture(nullptr, nullptr), 0u);
  EXPECT_EQ(KavroCapture(connection_, nullptr), 0u);
}

// ---------------------------------------------------------------------------
// HTTP road
// ---------------------------------------------------------------------------

class CaptureHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    if (!kavro::test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg needed";
    ASSERT_FALSE(jpeg().empty());
  }
  void TearDown() override { reset(); EXPECT_EQ(KavroRelease(), 0); }
  // Stops the client before its device, so the next case can start with a fresh pair. TearDown
  // uses it too, also after a skip, when both are still null.
  void reset() {
    if (connection_) KavroConnectionStop(&connection_);
    if (api_) api_->stop();
    api_.reset();
  }
  // Takes the configuration by value, so the user and password pointers stay valid during the
  // start call. No status callback is set here; login is found by polling logged_in() on the
  // connection behind the handle.
  void connect(testdevice::http_api_device_config api) {
    api.analog_channels = 4;
    api_ = std::make_unique<testdevice::http_api_device>(api);
    ASSERT_TRUE(api_->ok());
    KavroLoginParam p{};
    p.address = "127.0.0.1";
    p.port = api_->port();
    p.user_name = api.user.c_str();
    p.password = api.password.c_str();
    p.protocol = 2;
    p.has_real_protocol = 1;
    p.auto_reconnect = 0;
    connection_ = KavroConnectionStartV1(&p);
    ASSERT_NE(connection_, nullptr);
    ASSERT_TRUE(kavro::test::eventually([&] { return static_cast<kavro::device_connection*>(connection_)->logged_in(); }));
  }

  std::unique_ptr<testdevice::http_api_device> api_;
  void* connection_ = nullptr;
  kavro::test::scratch_dir dir_;
};

TEST_F(CaptureHttp, TheDecodedPictureIsWrittenOnlyWhenTheAnswerIsWhole) {
  // Base64 turns three bytes into four characters and pads only a shorter last group. `padded`
  // therefore gets a length that is not a multiple of three, and `plain` loses up to two bytes to
  // reach one. The library stores the bytes as they are, so a cut JPEG still serves.
  bytes padded = jpeg();
  if (padded.size() % 3 == 0) padded.push_back(0xD9);  // a length that needs padding
  bytes plain = jpeg();
  while (plain.size() % 3 != 0) plain.pop_back();
  struct Case {
    bytes picture;
    std::string line_end, body;
    testdevice::http_auth auth;
    bool challenge;
    bool ok;
    const char* why;
  };
  using A = testdevice::http_auth;
  // An empty body lets the device build its answer from the picture, while a filled one replaces
  // the whole answer. The line ending, if given, splits the Base64 text the way some encoders do.
  const Case cases[] = {
      {plain, "", "", A::none, false, true, "no padding"},
      {padded, "", "", A::none, false, true, "padded"},
      {padded, "\r\n", "", A::none, false, true, "76-character lines, CRLF"},
      {padded, "\n", "", A::none, false, true, "76-character lines, LF"},
      {padded, "", R"({"data":{"img_data":"/9j/4A*AQ=="}})", A::none, false, false, "a bad character"},
      {padded, "", R"({"data":{"img_data":""}})", A::none, false, false, "empty"},
      {padded, "", "<html>busy</html>", A::none, false, false, "not JSON"},
      {padded, "", "", A::basic, true, true, "behind a Basic challenge"},
      {padded, "\r\n", "", A::digest, true, true, "behind a Digest challenge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    reset();
    testdevice::http_api_device_config api;
    api.auth = c.auth;
    api.screenshot = c.picture;
    api.screenshot_line_end = c.line_end;
    api.screenshot_body = c.body;
    api.screenshot_challenge = c.challenge;
    connect(api);
    const std::string path = (dir_ / (std::string(c.why) + ".jpg")).string();
    KavroCaptureParam p{};
    // connect() sets four analog channels, so zero-based channel 5 is the second one after them: 5
    // - 4 + 1 = 2, which is the "IP_CH2" looked for below.
    p.channel = 5;
    std::memcpy(p.path, path.c_str(), path.size());
    EXPECT_EQ(KavroCapture(connection_, &p), c.ok ? 1u : 0u);
    if (c.ok) {
      EXPECT_EQ(kavro::test::read_whole_file(path), c.picture);
    } else {
      EXPECT_FALSE(exists(path)) << "nothing written for a broken answer";
    }
    // A challenged request may reach the device twice, so the last body is taken as that of the
    // answered one.
    const auto bodies = api_->bodies("/API/screenshots/Get");
    ASSERT_FALSE(bodies.empty());
    EXPECT_NE(bodies.back().find("\"IP_CH2\""), std::string::npos) << bodies.back();
  }
}

}  // namespace
