// The live stream client against the MPTg test device: what its open request
// says (kind 1, channel, stream name, index time) and when it reconnects.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "kavro.h"
#include "runtime/time_source.h"
#include "stream/stream.h"
#include "support/stream_test_client.h"
#include "testdevice/mptg_device.h"

namespace {

using kavro::test::stream_recorder;
using testdevice::mptg_device;

// Protocol time runs 20 times faster, so the 5 seconds before a reconnect take 250 ms. The waits
// given to the test device are real milliseconds, and 1500 of them leave ample room for that
// reconnect.
constexpr int kSpeedup = 20;

// The result of parse is not looked at: a body that is no JSON leaves no usable fields behind, and
// the checks on its members then fail.
Json::Value parsed(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  r->parse(text.data(), text.data() + text.size(), &v, nullptr);
  return v;
}

// Address, port and key come from the running device, so the client reaches that one. The extra
// members are written last and would replace a standard member of the same name.
std::string start_json(const mptg_device& dev, const Json::Value& extra) {
  Json::Value v;
  v["ip"] = "127.0.0.1";
  v["media port"] = dev.port();
  v["id"] = dev.config().key_id;
  v["key"] = dev.config().key_hex;
  v["version"] = "v0";
  for (const auto& name : extra.getMemberNames()) v[name] = extra[name];
  return Json::writeString(Json::StreamWriterBuilder(), v);
}

class LiveClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    // The speedup is process-wide, so TearDown sets it back to 1; otherwise later tests would run
    // on shortened times.
    kavro::set_time_speedup(kSpeedup);
  }
  void TearDown() override {
    kavro::set_time_speedup(1);
    EXPECT_EQ(KavroRelease(), 0);
  }
};

}  // namespace

TEST_F(LiveClient, OpenRequestNamesChannelAndStream) {
  struct Case {
    Json::Value extra;
    int channel;
    const char* stream_mode;
    const char* why;
  };
  auto with = [](std::initializer_list<std::pair<const char*, Json::Value>> kv) {
    // Created as an object rather than null, so it stays an object when the list is empty.
    Json::Value v(Json::objectValue);
    for (const auto& [k, val] : kv) v[k] = val;
    return v;
  };
  // Four stream texts have a stream of their own. Another case, a doubled blank or a missing type
  // gives Mainstream, and a missing channel is sent as -1, not as 0, which is a real channel.
  const Case cases[] = {
      {with({{"channel", 3}, {"stream type", "sub stream"}}), 3, "Substream", "sub"},
      {with({{"channel", 0}, {"stream type", "mobile stream"}}), 0, "Mobilestream", "mobile"},
      {with({{"channel", 1}, {"stream type", "fourth stream"}}), 1, "Fourthstream", "fourth"},
      {with({{"channel", 1}, {"stream type", "zero stream"}}), 1, "Zerostream", "zero"},
      {with({{"channel", 1}, {"stream type", "Main stream"}}), 1, "Mainstream", "other case"},
      {with({{"channel", 1}, {"stream type", "main  stream"}}), 1, "Mainstream", "two blanks"},
      {with({{"stream type", "sub stream"}}), -1, "Substream", "no channel"},
      {with({{"channel", 2}}), 2, "Mainstream", "no stream type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new device and client for each case make entry 0 of the received requests the one that
    // belongs to this case.
    mptg_device dev({.frames = testdevice::mptg_frames(3)});
    ASSERT_TRUE(dev.ok());
    stream_recorder rec;
    qx::qx_live_client_wrapper w;
    auto args = rec.args(start_json(dev, c.extra));
    ASSERT_EQ(w.start(&args), 0);
    ASSERT_TRUE(dev.wait_for_kind(1, 1, 5000));
    const auto body = parsed(dev.received_kind(1)[0].body);
    EXPECT_EQ(body["channel"].asInt(), c.channel);
    EXPECT_EQ(body["stream_mode"].asString(), c.stream_mode);
    EXPECT_FALSE(body.isMember("index_time")) << "no index time before the device gave one";
    // Frames arriving show that the device accepted the request, not just that it was sent.
    ASSERT_TRUE(rec.wait_frames(3));
    w.stop("kavro_stop_preview");
  }
}

TEST_F(LiveClient, RestartKeepsStreamAndEchoesIndexTimeWithoutReconnecting) {
  mptg_device dev({.frames = testdevice::mptg_frames(3), .index_time = 1234567});
  ASSERT_TRUE(dev.ok());
  stream_recorder rec;
  qx::qx_live_client_wrapper w;
  Json::Value extra;
  extra["channel"] = 2;
  extra["stream type"] = "sub stream";
  auto args = rec.args(start_json(dev, extra));
  ASSERT_EQ(w.start(&args), 0);
  // The restart waits until the first stream delivers, so it acts on a client that has a stream to
  // keep.
  ASSERT_TRUE(rec.wait_frames(3));
  EXPECT_EQ(w.start_reset("not json"), -3);
  EXPECT_EQ(dev.connections(), 1) << "a bad text leaves the running client alone";

  // Channel and stream type are left out on purpose of this text, so the values checked below can
  // only be remembered from the first start. The index time is the number the device was set up
  // with.
  Json::Value restart;
  restart["auto connect"] = true;
  ASSERT_EQ(w.start_reset(start_json(dev, restart).c_str()), 0);
  // The restart sends a second request of kind 1, which is entry 1 in the device's list.
  ASSERT_TRUE(dev.wait_for_kind(1, 2, 5000));
  const auto body = parsed(dev.received_kind(1)[1].body);
  EXPECT_EQ(body["channel"].asInt(), 2) << "kept from the first start";
  EXPECT_EQ(body["stream_mode"].asString(), "Substream");
  EXPECT_EQ(body["index_time"].asUInt64(), 1234567u);
  w.stop("kavro_stop_preview");
}

TEST_F(LiveClient, AutoConnectDecidesTheReconnectAfterALoss) {
  struct Case {
    Json::Value auto_connect;  // null: key absent
    bool reconnects;
    const char* why;
  };
  const Case cases[] = {{Json::Value(), true, "absent"}, {Json::Value(false), false, "false"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The fault applies to the first connection alone, so a client that reconnects meets a device
    // that works.
    mptg_device dev({.frames = testdevice::mptg_frames(2), .fault = testdevice::mptg_fault::drop_after,
                     .fault_connections = 1, .drop_after = 400});
    ASSERT_TRUE(dev.ok());
    stream_recorder rec;
    qx::qx_live_client_wrapper w;
    Json::Value extra;
    extra["channel"] = 0;
    // A null value leaves the key out altogether, which is not the same as sending null; the first
    // case shows that reconnecting is the default.
    if (!c.auto_connect.isNull()) extra["auto connect"] = c.auto_connect;
    auto args = rec.args(start_json(dev, extra));
    ASSERT_EQ(w.start(&args), 0);
    // The loss must be reported before connections are counted, so the wait below covers the time
    // after it. The case that expects no reconnect has to sit out that whole wait.
    ASSERT_TRUE(rec.wait_status("network closed"));
    // The engine waits 5 protocol seconds before it reconnects.
    EXPECT_EQ(dev.wait_for_connections(2, 1500), c.reconnects);
    w.stop("kavro_stop_preview");
  }
}
