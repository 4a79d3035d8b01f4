// A stream client for the tests of the shared stream machinery: it fills the
// concrete client's slots 9 and 10 with a chosen open kind and log module, so
// the protocol and the order checks of every module are reached before the
// real live, playback, talk and download clients exist. The recorder keeps
// what the two callbacks received.
#pragma once

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "stream/stream.h"

namespace kavro::test {

// parse_start_keys stores the start option in auto_ and wants_auto_connect hands it back, so the
// answer is false until the start JSON has been parsed.
class test_stream_client : public qx::stream_client {
 public:
  test_stream_client(boost::asio::io_context& io, qx::base_client_wrapper* owner, std::int32_t module, int kind)
      : stream_client(io, owner, module), kind_(kind) {}

 protected:
  void packer_json_head(Json::Value& head) override { head["msg_type"] = kind_; }
  void packer_json_body(Json::Value& body) override { body["channel"] = channel(); }
  int parse_start_keys(const Json::Value& root) override {
    // A missing key and an explicit null both leave auto_ as it was. A number converts (1 gives
    // true), but asBool throws on a string.
    if (root.isMember("auto connect") && !root["auto connect"].isNull()) auto_ = root["auto connect"].asBool();
    return 0;
  }
  bool wants_auto_connect() const override { return auto_; }

 private:
  int kind_;
  bool auto_ = false;
};

class test_stream_wrapper : public qx::base_client_wrapper {
 public:
  explicit test_stream_wrapper(std::int32_t module = kavro::mod_live, int kind = 1) : module_(module), kind_(kind) {}
  // Stops here and not in the base destructor, because by then start_reset would no longer resolve
  // to this class and module_ and kind_ would be gone.
  ~test_stream_wrapper() override { stop("~test_stream_wrapper"); }

  int start(const qx::stream_start_args* args) { return start_client(make(), args); }
  int start_reset(const char* json) override { return restart_client(make(), json); }
  std::shared_ptr<qx::stream_client> make() {
    // Each start or restart gets a new client, so an "auto connect" from an earlier start does not
    // carry over. The client is given a plain pointer to this wrapper.
    return std::make_shared<test_stream_client>(io_pool_instance().pick(), this, module_, kind_);
  }

 private:
  std::int32_t module_;
  int kind_;
};

// What the callbacks received, in order. `refuse` decides each frame's result.
class stream_recorder {
 public:
  struct frame {
    std::vector<std::uint8_t> head;  // the 40 bytes
    // Counts the head too: a length of 48 means 8 data bytes.
    std::uint32_t length = 0;
    bool data_ok = true;             // the data bytes follow the device's pattern
  };
  enum class event_kind { frame, marker, end, status };
  // A marker leaves length at 0, a status fills just the text, and an end carries nothing but its
  // kind.
  struct event {
    event_kind kind;
    std::uint32_t frame_no = 0;
    char type = 0;
    std::uint32_t length = 0;
    std::string status{};
  };

  // Runs without m_ held, so it may block or call the recorder's getters. Set it before the stream
  // starts, as assigning it takes no lock.
  std::function<bool(const frame&)> accept = [](const frame&) { return true; };

  static void on_status(const char* json, void* user) {
    auto* r = static_cast<stream_recorder*>(user);
    std::lock_guard<std::mutex> g(r->m_);
    if (r->after_stop_) ++r->calls_after_stop_;
    r->status_json_.push_back(json);
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    // Text that is not a JSON object stays out of statuses_, the list wait_status searches, though
    // its raw form is already in status_json_.
    if (reader->parse(json, json + std::strlen(json), &v, nullptr) && v.isObject())
      r->statuses_.push_back(v["status"].asString());
    r->events_.push_back({event_kind::status, 0, 0, 0, v["status"].asString()});
    r->cv_.notify_all();
  }

  static bool on_data(const std::uint8_t* data, std::uint32_t length, void* user) {
    auto* r = static_cast<stream_recorder*>(user);
    std::unique_lock<std::mutex> g(r->m_);
    if (r->after_stop_) ++r->calls_after_stop_;
    // The null test has to come first: a marker also has length 0, but its head is read through
    // data.
    if (data == nullptr) {
      r->events_.push_back({event_kind::end});
      r->cv_.notify_all();
      return r->accept_end;
    }
    // Here data still points at a 40-byte head although length says 0. Byte 4 is the type and
    // bytes 8 to 11 hold the number, little-endian.
    if (length == 0) {
      r->markers_.emplace_back(data, data + 40);
      r->events_.push_back({event_kind::marker, kavro::load_le32(data + 8), static_cast<char>(data[4])});
      r->cv_.notify_all();
      return true;
    }
    frame f;
    f.head.assign(data, data + 40);
    f.length = length;
    const std::uint32_t no = kavro::load_le32(data + 8);
    // Each data byte is the low 8 bits of the frame number plus its offset. Frame 300 starts with
    // 44 (300 - 256), then 45, and wraps to 0 after 255.
    for (std::uint32_t i = 40; i < length; ++i)
      if (data[i] != static_cast<std::uint8_t>(no + (i - 40))) f.data_ok = false;
    // Recorded before accept decides, so refused frames count in wait_frames too.
    r->frames_.push_back(f);
    r->events_.push_back({event_kind::frame, no, static_cast<char>(data[4]), length});
    r->cv_.notify_all();
    // Copied under the lock and called after unlock: m_ is not recursive, and a slow predicate
    // would otherwise hold up the waiting test.
    auto accept = r->accept;
    g.unlock();
    return accept(f);
  }

  // The returned json pointer refers to json_, so the recorder must outlive its use, and another
  // call to args replaces the text.
  qx::stream_start_args args(const std::string& json) {
    json_ = json;
    qx::stream_start_args a;
    a.json = json_.c_str();
    a.status_callback = &on_status;
    a.data_callback = &on_data;
    a.user = this;
    return a;
  }

  // Looks at the whole history, so a status that came earlier satisfies it at once. To wait for a
  // second "x", pass count 2.
  bool wait_status(const std::string& text, std::size_t count = 1, int ms = 10000) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
      return static_cast<std::size_t>(std::count(statuses_.begin(), statuses_.end(), text)) >= count;
    });
  }
  bool wait_frames(std::size_t n, int ms = 10000) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return frames_.size() >= n; });
  }
  bool wait_end(int ms = 10000) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
      return std::any_of(events_.begin(), events_.end(), [](const event& e) { return e.kind == event_kind::end; });
    });
  }
  // Waits until `frames` frames followed the `nth` marker.
  bool wait_end_of_frames_after_marker(int nth, std::size_t frames, int ms = 10000) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
      // Markers count from 1, and a later marker ends the span. For marker, frame, frame, marker,
      // frame, nth 1 finds two frames and nth 2 finds one; nth 0 takes those before the first
      // marker.
      int markers = 0;
      std::size_t after = 0;
      for (const auto& e : events_) {
        if (e.kind == event_kind::marker) ++markers;
        else if (e.kind == event_kind::frame && markers == nth) ++after;
      }
      return after >= frames;
    });
  }
  std::vector<std::string> statuses() {
    std::lock_guard<std::mutex> g(m_);
    return statuses_;
  }
  std::vector<std::string> status_json() {
    std::lock_guard<std::mutex> g(m_);
    return status_json_;
  }
  std::vector<frame> frames() {
    std::lock_guard<std::mutex> g(m_);
    return frames_;
  }
  std::vector<event> events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }
  std::vector<std::vector<std::uint8_t>> markers() {
    std::lock_guard<std::mutex> g(m_);
    return markers_;
  }
  std::size_t data_calls() {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                  [](const event& e) { return e.kind != event_kind::status; }));
  }
  // The timeline as short texts: "status:<text>", "marker:<no>", "frame:<no>", "end".
  std::vector<std::string> timeline() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      switch (e.kind) {
        case event_kind::status: out.push_back("status:" + e.status); break;
        case event_kind::marker: out.push_back("marker:" + std::to_string(e.frame_no)); break;
        case event_kind::frame: out.push_back("frame:" + std::to_string(e.frame_no)); break;
        case event_kind::end: out.push_back("end"); break;
      }
    }
    return out;
  }
  // From now on every callback counts as one after the stop.
  void mark_stopped() {
    // A callback that took m_ before this point is not counted, even if its accept predicate is
    // still running.
    std::lock_guard<std::mutex> g(m_);
    after_stop_ = true;
  }
  int calls_after_stop() {
    std::lock_guard<std::mutex> g(m_);
    return calls_after_stop_;
  }

  // The result on_data gives for the end call, the one with null data.
  bool accept_end = true;

 private:
  // Guards the lists and the stop counters. The waits release it while they sleep on cv_, so
  // callbacks must arrive on another thread.
  std::mutex m_;
  std::condition_variable cv_;
  std::string json_;
  std::vector<std::string> statuses_, status_json_;
  std::vector<frame> frames_;
  std::vector<event> events_;
  std::vector<std::vector<std::uint8_t>> markers_;
  bool after_stop_ = false;
  int calls_after_stop_ = 0;
};

}  // namespace kavro::test
