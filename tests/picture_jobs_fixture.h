// What the thumbnail and picture tests share: a secure test device whose
// picture commands a test serves, a logged-in connection to it, real JPEG and
// PNG pictures made with ffmpeg, and a collector for the callbacks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"
#include "runtime/time_source.h"
#include "support/media_fixture.h"
#include "support/test_support.h"
#include "testdevice/device.h"
#include "testdevice/picture_device.h"

namespace picture_test {

using bytes = std::vector<std::uint8_t>;

// One picture made by ffmpeg ("jpg" or "png"), made once per process.
inline const bytes& real_picture(const std::string& ext, int width = 160, int height = 120) {
  static std::mutex m;
  static std::map<std::string, bytes> made;
  std::lock_guard<std::mutex> g(m);
  const std::string key = ext + std::to_string(width) + "x" + std::to_string(height);
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  const std::string path = kavro::test::media_temp_dir() + "/pic_" + key + "." + ext;
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                          std::to_string(height) + " -frames:v 1 " + path;
  bytes b;
  if (kavro::test::run_command(cmd) == 0) b = kavro::test::read_whole_file(path);
  return made.emplace(key, std::move(b)).first->second;
}

using kavro::test::eventually;

// Records of the callbacks, in order, and a wait for the job's last one.
struct collector {
  struct thumbnail {
    bool null = false;
    std::uint32_t status = 0;
    std::string path;
    bytes info;
    bytes frame_head;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<thumbnail> results;
  std::vector<std::uint32_t> codes;
  std::vector<KavroPictureResult> pictures;
  std::vector<bytes> picture_bytes;
  std::vector<bytes> answers;  // timing answers; an empty one stands for NULL
  std::vector<bool> answer_null;
  bool done = false;

  void finish() {
    done = true;
    cv.notify_all();
  }
  bool wait_done(int ms = 20000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return done; });
  }

  static void on_thumbnail(const KavroThumbnailResult* r, std::uintptr_t user) {
    auto* c = reinterpret_cast<collector*>(user);
    std::lock_guard<std::mutex> g(c->m);
    thumbnail t;
    if (r == nullptr) {
      t.null = true;
      c->results.push_back(t);
      c->finish();
      return;
    }
    t.status = r->status;
    if (r->path) t.path = r->path;
    t.info.assign(r->info, r->info + 140);
    t.frame_head.assign(r->frame, r->frame + 40);
    c->results.push_back(std::move(t));
  }
  static void on_channel_thumbnail(const KavroChannelThumbnailResult* r, std::uintptr_t user) {
    auto* c = reinterpret_cast<collector*>(user);
    std::lock_guard<std::mutex> g(c->m);
    thumbnail t;
    if (r == nullptr) {
      t.null = true;
      c->results.push_back(t);
      c->finish();
      return;
    }
    t.status = r->status;
    if (r->path) t.path = r->path;
    t.info.assign(r->info, r->info + 40);
    c->results.push_back(std::move(t));
  }
  static void on_code(std::uint32_t code, std::uintptr_t user) {
    auto* c = reinterpret_cast<collector*>(user);
    std::lock_guard<std::mutex> g(c->m);
    c->codes.push_back(code);
    if (code == 300) c->finish();
  }
  static void on_picture(const KavroPictureResult* r, std::uintptr_t user) {
    auto* c = reinterpret_cast<collector*>(user);
    std::lock_guard<std::mutex> g(c->m);
    c->pictures.push_back(*r);
    c->picture_bytes.emplace_back(r->picture, r->picture + r->length);
  }
  // The timing answer's first i32 is its length in this test device's answers.
  static void on_timing(const std::uint8_t* answer, std::uintptr_t user) {
    auto* c = reinterpret_cast<collector*>(user);
    std::lock_guard<std::mutex> g(c->m);
    c->answer_null.push_back(answer == nullptr);
    if (answer != nullptr) {
      std::uint32_t n = answer[0] | (answer[1] << 8) | (answer[2] << 16) | (static_cast<std::uint32_t>(answer[3]) << 24);
      c->answers.emplace_back(answer, answer + n);
    } else {
      c->answers.emplace_back();
    }
    c->finish();
  }
};

// A secure test device (the connection's feature sockets run the secure
// login, as a device that demands it) with a handler per command.
class PictureJobs : public ::testing::Test {
 protected:
  using serve_fn = std::function<void(testdevice::session&, const testdevice::message&, int pass)>;

  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    kavro::set_time_speedup(10);
  }
  void TearDown() override {
    if (connection_) KavroConnectionStop(&connection_);
    if (dev_) dev_->stop();
    kavro::set_time_speedup(1);
    EXPECT_EQ(KavroRelease(), 0);
  }

  // Starts the device and logs in; `serve` answers every picture command.
  void connect(serve_fn serve, std::uint32_t secure_mode = 2) {
    serve_ = std::move(serve);
    testdevice::config cfg;
    cfg.user = "admin";
    cfg.password = "pw";
    cfg.secure_mode = secure_mode;
    dev_ = std::make_unique<testdevice::device>(cfg);
    dev_->on_message([this](testdevice::session& s, const testdevice::message& m) {
      if (m.main == testdevice::kMainPlaybackThumbnails || m.main == testdevice::kMainChannelThumbnails ||
          m.main == testdevice::kMainTiming || m.main == testdevice::kMainCapture ||
          m.main == testdevice::kMainGetPicture) {
        const int pass = ++passes_;
        if (serve_) serve_(s, m, pass);
      } else {
        s.reply(m, 0);
      }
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

  // The picture requests the device received, in order.
  std::vector<testdevice::message> requests(std::uint16_t main) const {
    std::vector<testdevice::message> out;
    for (auto& m : dev_->received())
      if (m.main == main) out.push_back(m);
    return out;
  }

  std::unique_ptr<testdevice::device> dev_;
  void* connection_ = nullptr;
  kavro::test::status_codes status_;
  serve_fn serve_;
  std::atomic<int> passes_{0};
};

}  // namespace picture_test
