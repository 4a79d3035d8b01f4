// What the feature tests share: a host's log of a download's events and
// status texts, and the logins to the two kinds of test device (the private
// protocol on the device's port, the HTTP API with its "MPTg" stream behind
// one port mux).
//
//   kavro::test::download_log log;
//   param.event_callback = kavro::test::download_log::on_event;
//   param.status_callback = kavro::test::download_log::on_status;
//   param.user = reinterpret_cast<std::uintptr_t>(&log);
//   ASSERT_TRUE(log.wait(290));
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "features/download.h"
#include "kavro.h"
#include "record/record.h"
#include "session/session.h"
#include "support/test_support.h"
#include "testdevice/device.h"
#include "testdevice/http_api_device.h"
#include "testdevice/mptg_device.h"
#include "testdevice/port_mux.h"

namespace kavro::test {

struct download_event {
  std::uint32_t code, param, index;
  bool operator==(const download_event&) const = default;
};

inline void PrintTo(const download_event& e, std::ostream* os) {
  *os << "{" << e.code << ", " << e.param << ", " << e.index << "}";
}

// The events and status texts of one download as its host gets them, from
// the handle's worker and the stream's io thread alike.
struct download_log {
  std::mutex m;
  std::condition_variable cv;
  std::vector<download_event> events;
  std::vector<std::string> texts;

  bool wait(std::uint32_t code, int ms = 20000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
      return std::any_of(events.begin(), events.end(), [&](const download_event& e) { return e.code == code; });
    });
  }
  // Until a status text with this "status" arrived.
  bool wait_status(const std::string& status, int ms = 20000) {
    std::unique_lock<std::mutex> g(m);
    // Checked under the lock the texts are added under, so no text slips in
    // between a look and the wait.
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
      const auto s = statuses_locked();
      return std::find(s.begin(), s.end(), status) != s.end();
    });
  }
  std::vector<download_event> all() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }
  std::vector<download_event> without_percent() {
    std::vector<download_event> out;
    for (auto& e : all())
      if (e.code != 295) out.push_back(e);
    return out;
  }
  // The "status" of every text that is a JSON object.
  std::vector<std::string> statuses() {
    std::lock_guard<std::mutex> g(m);
    return statuses_locked();
  }
  std::vector<std::string> statuses_locked() const {
    std::vector<std::string> out;
    for (auto& t : texts) {
      Json::Value v;
      Json::CharReaderBuilder b;
      std::unique_ptr<Json::CharReader> r(b.newCharReader());
      if (r->parse(t.data(), t.data() + t.size(), &v, nullptr) && v.isObject()) out.push_back(v["status"].asString());
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m);
    events.clear();
    texts.clear();
  }

  static void on_event(std::uint32_t code, std::uint32_t param, std::uint32_t index, std::uintptr_t user) {
    auto* log = reinterpret_cast<download_log*>(user);
    std::lock_guard<std::mutex> g(log->m);
    log->events.push_back({code, param, index});
    log->cv.notify_all();
  }
  static void on_status(const char* json, std::uintptr_t user) {
    auto* log = reinterpret_cast<download_log*>(user);
    std::lock_guard<std::mutex> g(log->m);
    log->texts.push_back(json);
    log->cv.notify_all();
  }
};

// The login record for the private-protocol test device on `port` (user
// "admin", password "pw"), its status codes into `status`; the caller starts
// it and waits for 101.
inline KavroLoginParam private_login_param(std::uint16_t port, status_codes& status) {
  KavroLoginParam p{};
  p.address = "127.0.0.1";
  p.port = port;
  p.user_name = "admin";
  p.password = "pw";
  p.status_callback = status_codes::on_status;
  p.user = reinterpret_cast<std::uintptr_t>(&status);
  p.protocol = 1;
  p.has_real_protocol = 1;
  return p;
}

// A stream device made from `cfg`, an HTTP-API device that hands out its key
// (no authentication) and one port for both. Fatal failures on the way: call
// it under ASSERT_NO_FATAL_FAILURE.
inline void start_http_api_devices(const testdevice::mptg_device_config& cfg,
                                   std::unique_ptr<testdevice::mptg_device>& stream,
                                   std::unique_ptr<testdevice::http_api_device>& api,
                                   std::unique_ptr<testdevice::port_mux>& mux) {
  stream = std::make_unique<testdevice::mptg_device>(cfg);
  ASSERT_TRUE(stream->ok());
  testdevice::http_api_device_config a;
  a.auth = testdevice::http_auth::none;
  a.key_id = cfg.key_id;
  a.key_text = cfg.key_hex;
  api = std::make_unique<testdevice::http_api_device>(a);
  ASSERT_TRUE(api->ok());
  mux = std::make_unique<testdevice::port_mux>(api->port(), stream->port());
  ASSERT_TRUE(mux->ok());
}

// The devices as above and a connection logged in there without
// reconnecting; returns once the connection says it is logged in.
inline void start_http_api_login(const testdevice::mptg_device_config& cfg, status_codes& status,
                                 std::unique_ptr<testdevice::mptg_device>& stream,
                                 std::unique_ptr<testdevice::http_api_device>& api,
                                 std::unique_ptr<testdevice::port_mux>& mux, void*& connection) {
  ASSERT_NO_FATAL_FAILURE(start_http_api_devices(cfg, stream, api, mux));
  const testdevice::http_api_device_config a = api->config();
  KavroLoginParam p{};
  p.address = "127.0.0.1";
  p.port = mux->port();
  p.user_name = a.user.c_str();
  p.password = a.password.c_str();
  p.status_callback = status_codes::on_status;
  p.user = reinterpret_cast<std::uintptr_t>(&status);
  p.protocol = 2;
  p.has_real_protocol = 1;
  p.auto_reconnect = 0;
  connection = KavroConnectionStartV1(&p);
  ASSERT_NE(connection, nullptr);
  // A login over the HTTP API reports no 101: it is in once the connection
  // says so.
  auto* c = static_cast<kavro::device_connection*>(connection);
  ASSERT_TRUE(eventually([&] { return c->logged_in(); }));
}

// ---- Record files ---------------------------------------------------

// The frames of a record file of any container, in file order; empty when it
// does not open (its result in `open_result`).
inline std::vector<std::vector<std::uint8_t>> read_frames(const std::string& path, const char* password = nullptr,
                                                          int* open_result = nullptr) {
  std::vector<std::vector<std::uint8_t>> out;
  auto file = kavro::CreateRecordFile(path);
  const int r = file ? file->Open(path.c_str(), true, password, password != nullptr, nullptr, false) : -1;
  if (open_result) *open_result = r;
  if (r != 0) return out;
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    int n = static_cast<int>(buffer.size());
    if (file->ReadFrame(buffer.data(), &n) != 0) {
      if (n <= static_cast<int>(buffer.size())) break;
      buffer.resize(static_cast<std::size_t>(n));  // a larger frame: read it again
      continue;
    }
    out.emplace_back(buffer.begin(), buffer.begin() + n);
  }
  return out;
}

// `count` frames of the built-in H.264 stream numbered from 1, 40 ms apart
// from `first_us`, each payload `pad` bytes longer, 'I' every `key_every`
// frames and 'P' between: big frames for the size split.
inline std::vector<std::vector<std::uint8_t>> padded_frames(std::size_t count, std::size_t pad, std::size_t key_every,
                                                            std::uint64_t first_us) {
  const auto& source = testdevice::h264_frames();
  std::vector<std::vector<std::uint8_t>> out;
  if (source.empty()) return out;
  for (std::size_t n = 0; n < count; ++n) {
    const auto& src = source[n % source.size()];
    std::vector<std::uint8_t> payload(src.begin() + 40, src.end());
    payload.insert(payload.end(), pad, 0x5A);
    out.push_back(testdevice::make_media_frame(n % key_every == 0 ? 'I' : 'P', static_cast<std::uint32_t>(n + 1),
                                               first_us + n * 40000ull, payload));
  }
  return out;
}

// The size splits both roads are tried with (a maximum part size of 1 MiB):
// about 20 KiB a frame and a key frame a second, a part a second or so; then
// 150 KB frames and a key frame every 8, three parts a second.
struct split_case {
  std::size_t frames, pad, key_every;
  bool same_second;  // parts begin within one second of each other
};
inline constexpr split_case kSplitCases[] = {{110, 20000, 25, false}, {40, 150000, 8, true}};

// The parts in `dir` of a download of `frames` into `file` with a maximum
// part size of 1 MiB: a new part at each key frame (every `key_every`) once
// more than 1 MiB went into the last; the first under the caller's name, each
// later one under the name with the UTC second of its first frame, and when
// parts begin within one second (`same_second`) a number behind that.
// Every frame once, in order, across the parts.
inline void expect_split_parts(const std::filesystem::path& dir, const std::string& file,
                               const std::vector<std::vector<std::uint8_t>>& frames, std::size_t key_every,
                               bool same_second) {
  std::vector<std::size_t> starts = {0};
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i % key_every == 0 && written > (1u << 20)) {
      starts.push_back(i);
      written = 0;
    }
    written += frames[i].size();
  }
  ASSERT_GE(starts.size(), 2u);
  std::vector<std::pair<std::uint32_t, std::string>> parts;  // first frame number, name
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto got = read_frames(entry.path().string());
    ASSERT_FALSE(got.empty()) << entry.path();
    parts.emplace_back(kavro::load_le32(got.front().data() + 8), entry.path().string());
  }
  std::sort(parts.begin(), parts.end());
  ASSERT_EQ(parts.size(), starts.size()) << "no part overwrites another";
  const std::string ext = file.substr(file.rfind('.'));
  std::set<std::string> stamps;
  std::vector<std::vector<std::uint8_t>> all;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string& name = parts[k].second;
    SCOPED_TRACE(name);
    EXPECT_EQ(parts[k].first, starts[k] + 1);
    const std::string named = kavro::part_name(file, kavro::load_le64(frames[starts[k]].data() + 16));
    if (k == 0) {
      EXPECT_EQ(name, file);
    } else if (!same_second) {
      EXPECT_EQ(name, named);
    } else {
      // stem_YYYY-MM-DD-hh-mm-ss, perhaps _n, then the extension.
      const std::string stamped = named.substr(0, named.size() - ext.size());
      EXPECT_EQ(name.rfind(stamped, 0), 0u);
      EXPECT_EQ(name.substr(name.size() - ext.size()), ext);
      stamps.insert(stamped);
    }
    const auto got = read_frames(name);
    EXPECT_EQ(got.front()[4], 'I');
    all.insert(all.end(), got.begin(), got.end());
  }
  if (same_second) {
    EXPECT_LT(stamps.size(), parts.size() - 1) << "some parts did share a second";
  }
  ASSERT_EQ(all.size(), frames.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(kavro::load_le32(all[i].data() + 8), i + 1);
}

}  // namespace kavro::test
