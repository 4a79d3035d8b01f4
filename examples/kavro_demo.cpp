// kavro-demo: a host of libkavro.so. It starts the test device in a process of
// its own on loopback (a device of the private protocol and a device of the
// HTTP API, both serving a 10 s recording made with ffmpeg), and on each road
// logs in, watches a live preview for 5 s and writes its H.264 to a file,
// plays back 10 s of the recording forwards and backwards, and downloads the
// recording into an MP4; ffprobe checks both files and ffmpeg decodes the
// MP4. It prints what happens, status and event codes with their meaning, and
// ends non-zero when a step fails. Only the exported functions of kavro.h are
// used.
//
//   kavro-demo [--quick] [path to kavro-testdevice] [security 0|2|4] [output folder]
//
// --quick checks the same steps in a few seconds without ffprobe: a preview
// until 5 video frames came, playback forwards only, the download's MP4 not
// probed.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The test device's recording: 10 s from 2026-01-05 10:00:00 UTC.
constexpr KavroDateTime kRecordingBegin = {2026, 1, 5, 10, 0, 0, 0};
// The recording's end is its begin plus 10 s; playback_pass and download_step ask for exactly this
// range, so both constants must move together with the device's recording.
constexpr KavroDateTime kRecordingEnd = {2026, 1, 5, 10, 0, 10, 0};
constexpr int kPreviewSeconds = 5;
// Longer than the recording's 10 s on purpose of the check: a pass that has not reported an end
// within 15 s counts as failed in playback_pass.
constexpr int kPlaybackLimitSeconds = 15;
constexpr int kDownloadLimitSeconds = 20;
// Compared with the frames written to the file, not with those received, so frames dropped before
// the first key frame do not count towards the 5.
constexpr std::uint32_t kQuickPreviewFrames = 5;

// Set once at the start of main, before any callback can run, and then just read; that is why it
// needs no lock or atomic.
bool g_quick = false;
constexpr int kSkipped = 77;  // what ctest counts as a skipped test

// Unknown codes give an empty string rather than null, so the result can go straight into a %s.
const char* status_meaning(std::uint32_t code) {
  switch (code) {
    case 0: return "TCP connect started";
    case 1: return "TCP connect done";
    case 2: return "attempt failed";
    case 3: return "connection closed after an error";
    case 4: return "reset by the caller";
    case 100: return "plain login sent";
    case 101: return "logged in";
    case 102: case 103: case 104: case 105: case 106: case 107: case 108:
    case 110: case 111: case 112: case 150: case 153: case 155: case 159: case 161: case 162: case 163:
      return "login refused";
    case 121: return "route mode p2p";
    case 122: return "route mode relay";
    case 127: return "route mode lan";
    case 151: return "logged in over the HTTP API";
    case 152: return "logged in over the HTTP API (TLS)";
    case 154: return "the device must be activated first";
    case 156: return "direct route found";
    case 157: return "route mode unknown (no tunnel)";
    case 158: return "the device names no HTTP API version";
    case 160: return "login not attempted";
    default: return "";
  }
}

// Code 309 means one thing to a preview and another to a playback.
const char* event_meaning(std::uint32_t code, bool playback = false) {
  // Tested ahead of the switch because its text depends on the caller; on_play_event passes true,
  // the preview and download callbacks keep the default.
  if (code == 309) return playback ? "end of the recording" : "no preview right";
  switch (code) {
    case 200: return "waiting for the login";
    case 201: return "opening the stream";
    case 202: return "stream open";
    case 203: return "open failed";
    case 204: return "stream closed";
    case 208: return "the device serves no more previews";
    case 209: return "first frame arrived";
    case 290: return "download finished";
    case 291: return "file done";
    case 294: return "file failed";
    case 295: return "progress";
    case 300: return "playback ended";
    case 301: return "no (more) data";
    case 302: return "waiting for the login";
    case 303: return "opening the stream";
    case 304: return "stream open";
    case 305: return "open failed";
    case 306: return "the device is busy with a playback";
    case 307: return "the device's disk is being formatted";
    case 308: return "no bandwidth left";
    case 310: return "no playback right";
    case 311: return "the device's disks are being changed";
    case 323: return "activation failed";
    case 324: return "first frame arrived";
    case 325: return "the device serves no more playbacks";
    case 326: return "resolution rose to 4K or more";
    default: return "";
  }
}

// Prints whole seconds without a time zone, so callers add "UTC" themselves; kRecordingEnd gives
// "2026-01-05 10:00:10", 19 characters in a buffer of 32.
std::string time_text(const KavroDateTime& t) {
  char s[32];
  std::snprintf(s, sizeof s, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return s;
}

// A frame head's fields (little-endian, read byte by byte).
std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
  // 24 would overflow the sign. Bytes 01 02 00 00 give 1 + 2 * 256 = 513. The caller must have
  // checked that four bytes are there.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// The low word comes first; the high word is widened to 64 bits before the shift, since shifting a
// 32-bit value by 32 is undefined.
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

std::string clock_text(std::uint64_t time_us) {
  // The time is in microseconds since 1970 and the fraction is cut off: 1767607200000000 becomes
  // 1767607200 s, printed as "10:00:00". A time of 0, as when no video frame came, prints
  // "00:00:00".
  const std::time_t t = static_cast<std::time_t>(time_us / 1000000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char s[16];
  std::strftime(s, sizeof s, "%H:%M:%S", &tm);
  return s;
}

// A path as one word for the shell.
std::string quoted(const std::string& path) {
  std::string q = "'";
  // Nothing can be escaped inside single quotes, so a quote in the path closes the word, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Output of a command, and whether it ended with status 0.
bool run(const std::string& command, std::string& out) {
  // The caller's old text is dropped first, so when popen fails `out` is empty and not a leftover
  // of an earlier command.
  out.clear();
  // The error output is merged in because callers print it on failure, and download_step also
  // takes any text at all as a sign of trouble. The command goes through a shell, so paths in it
  // must have passed through quoted().
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return false;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // pclose waits for the command and gives its wait status, which has to be unpacked; a program
  // the shell cannot find ends with 127 and so counts as false.
  const int status = pclose(p);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "key=value" lines of ffprobe's default writer, the value of the first `key`.
std::string value_of(const std::string& lines, const std::string& key) {
  // Returns an empty string when the key is missing, which the callers' strtoul then reads as 0.
  std::size_t at = 0;
  while (at < lines.size()) {
    const std::size_t end = lines.find('\n', at);
    const std::string line = lines.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The "=" belongs to the comparison, so a key matches just as a whole name at the start of a
    // line: "width" finds "width=640" but not "width_x=640".
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

// Events a step waits for, from a library thread.
struct events {
  // Guards `codes`, which library threads fill through add() while the step's own thread searches
  // it.
  std::mutex m;
  std::condition_variable cv;
  // Codes are kept for the life of the object, so one that arrives before wait_any is called is
  // still found. It also means an old code satisfies a later wait, so each step uses a fresh
  // object.
  std::vector<std::uint32_t> codes;
  void add(std::uint32_t code) {
    std::lock_guard<std::mutex> g(m);
    codes.push_back(code);
    cv.notify_all();
  }
  bool seen(std::uint32_t code) {
    std::lock_guard<std::mutex> g(m);
    for (auto c : codes)
      if (c == code) return true;
    return false;
  }
  // Waits until one of `wanted` came, at most until `deadline`.
  bool wait_any(std::initializer_list<std::uint32_t> wanted, clock_type::time_point deadline) {
    // The predicate searches the whole history, first before sleeping and again after each
    // wake-up, so neither an early event nor a spurious wake-up does harm. False means that the
    // deadline passed with none of the wanted codes recorded.
    std::unique_lock<std::mutex> g(m);
    return cv.wait_until(g, deadline, [&] {
      for (auto c : codes)
        for (auto w : wanted)
          if (c == w) return true;
      return false;
    });
  }
};

// ---------------------------------------------------------------------------
// The login

struct login_state {
  // Used for printing; the two flags below are atomic because the callbacks set them while login()
  // polls them.
  const char* road = "";
  std::atomic<bool> logged_in{false};
  std::atomic<bool> failed{false};
};

// `user` is the address of the login_state that login() put into the parameters, carried through
// the library as an integer.
void on_status(std::uint32_t code, const void*, std::uintptr_t user) {
  auto* s = reinterpret_cast<login_state*>(user);
  std::printf("  status %3u  %s\n", code, status_meaning(code));
  std::fflush(stdout);
  if (code == 101) s->logged_in = true;
  // Codes 0, 1 and 100 are mere progress and set neither flag, so login() goes on waiting. A
  // failure such as 3 after a login leaves logged_in set; main looks at logged_in alone.
  if (code == 2 || code == 3 || (code >= 102 && code <= 150) || (code >= 153 && code <= 155) || code >= 158)
    s->failed = true;
}

void on_devinfo(std::uint32_t code, const char*, const char* channels, std::uintptr_t user) {
  auto* s = reinterpret_cast<login_state*>(user);
  // The channel list may be null, which printf's %s must not get.
  std::printf("  status %3u  %s; channels %s\n", code, status_meaning(code), channels ? channels : "?");
  std::fflush(stdout);
  // These two codes are the HTTP API's counterpart of status 101 and end the wait in login() in
  // the same way.
  if (code == 151 || code == 152) s->logged_in = true;
}

void* login(login_state& state, unsigned port, std::uint32_t protocol, const char* password) {
  KavroLoginParam p;
  // Clears every field that is not set below, so that no stray value is taken for a callback or an
  // option.
  std::memset(&p, 0, sizeof p);
  p.address = "127.0.0.1";
  p.port = port;
  p.user_name = "admin";
  p.password = password;
  p.status_callback_ex = on_status;
  p.devinfo_callback = on_devinfo;
  // The connection keeps this address for its callbacks, so the caller's state must outlive the
  // handle; main stops the connection while the state is still in scope.
  p.user = reinterpret_cast<std::uintptr_t>(&state);
  p.protocol = protocol;    // 1 the device's own protocol, 2 the HTTP API
  p.has_real_protocol = 1;  // known: no probe needed
  std::printf("connecting to 127.0.0.1:%u with KavroConnectionStartV1 (%s)\n", port, state.road);
  void* handle = KavroConnectionStartV1(&p);
  const auto deadline = clock_type::now() + std::chrono::seconds(10);
  // Polls every 10 ms until a callback sets a flag or 10 s are over; a null handle skips the wait.
  // The handle is returned even after a refusal or a timeout, so the caller must test
  // state.logged_in and still stop the connection.
  while (handle && !state.logged_in && !state.failed && clock_type::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return handle;
}

// ---------------------------------------------------------------------------
// Preview: 5 s of channel 0, its video written to an H.264 file

struct preview_state {
  events ev;
  // Opened and closed by preview_step and written by on_preview_frame, so it has to stay open
  // until the preview is stopped.
  FILE* out = nullptr;
  // Set by the first 'I' frame; until then P frames are not written, since a decoder cannot start
  // with them.
  std::atomic<bool> key_seen{false};
  std::atomic<std::uint32_t> frames{0}, video{0}, audio{0}, written{0};
  std::atomic<bool> bad_frame{false};
  // Frame numbers rise by one from frame to frame, video and audio alike.
  std::uint32_t last_no = 0;
  std::atomic<std::uint32_t> gaps{0};
};

void on_preview_frame(const std::uint8_t* frame, std::uint32_t length, std::uintptr_t user) {
  auto* s = reinterpret_cast<preview_state*>(user);
  // The head takes 40 bytes: type at 4, number at 8, payload length at 12, payload from 40 on. The
  // length test must come first, as it makes offset 12 readable and keeps length - 40 from
  // wrapping. A length of 1040 allows a payload of up to 1000; a head that says 1001 sets
  // bad_frame.
  if (length < 40 || le32(frame + 12) > length - 40) {
    s->bad_frame = true;
    return;
  }
  const std::uint32_t no = le32(frame + 8);
  // The first frame has no predecessor, so its number is taken as it is. Numbers 7, 8, 10, 11 give
  // one gap, because last_no follows the frame that came. The sum wraps in 32 bits, so 0 after
  // 4294967295 is no gap.
  if (++s->frames > 1 && no != s->last_no + 1) ++s->gaps;
  s->last_no = no;
  const char type = static_cast<char>(frame[4]);
  // Audio is counted after the gap check, not before it: both kinds share one numbering, and
  // leaving audio out of the check would report a gap at each audio frame.
  if (type == 'A') ++s->audio;
  if (type != 'I' && type != 'P') return;
  ++s->video;
  if (type == 'I') s->key_seen = true;
  if (!s->key_seen || !s->out) return;
  const std::uint32_t payload = le32(frame + 12);
  // The 40-byte head is left out, so the file is a bare H.264 stream that ffprobe can read. A
  // short write, as on a full disk, makes the step fail later.
  if (std::fwrite(frame + 40, 1, payload, s->out) == payload) ++s->written;
  else s->bad_frame = true;
}

void on_preview_event(std::uint32_t code, std::uintptr_t user) {
  std::printf("  preview event %u  %s\n", code, event_meaning(code));
  std::fflush(stdout);
  reinterpret_cast<preview_state*>(user)->ev.add(code);
}

void on_preview_status(const char* json, std::uintptr_t) {
  std::printf("  preview status %s\n", json);
  std::fflush(stdout);
}

bool preview_step(void* connection, const std::string& file) {
  if (g_quick) std::printf("-- preview of channel 0 until %u video frames came\n", kQuickPreviewFrames);
  else std::printf("-- preview of channel 0 for %d s with KavroStartPreviewV1\n", kPreviewSeconds);
  preview_state s;
  s.out = std::fopen(file.c_str(), "wb");
  if (!s.out) {
    std::printf("FAILED: cannot write %s\n", file.c_str());
    return false;
  }
  KavroPreviewParam p;
  std::memset(&p, 0, sizeof p);
  p.channel = 0;
  p.frame_callback = on_preview_frame;
  p.message_callback = on_preview_event;
  p.status_callback = on_preview_status;
  // The callbacks work on this local object through its address, so every return after a
  // successful start has to come after KavroStopPreview.
  p.user = reinterpret_cast<std::uintptr_t>(&s);
  void* handle = KavroStartPreviewV1(connection, &p);
  if (!handle) {
    // No preview runs in this case, so the file can be closed at once.
    std::fclose(s.out);
    std::printf("FAILED: KavroStartPreviewV1 returned no handle\n");
    return false;
  }
  const auto begin = clock_type::now();
  std::uint32_t before = 0;
  // Ends as soon as 5 frames are in the file, or after 5 s. Reaching the limit with 1 to 4 frames
  // is not a failure by itself; the checks below ask for at least one.
  while (g_quick && s.written < kQuickPreviewFrames && clock_type::now() < begin + std::chrono::seconds(kPreviewSeconds))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int second = 1; !g_quick && second <= kPreviewSeconds; ++second) {
    // Waits for a point counted from `begin`, not for one second more, so the time spent printing
    // does not add up over the loop.
    std::this_thread::sleep_until(begin + std::chrono::seconds(second));
    // Read once, because the callback keeps counting: the same value serves for the difference and
    // as the next base. Totals of 25 and 50 print 25 each time.
    const std::uint32_t now = s.video;
    std::printf("  second %d: %u video frames\n", second, now - before);
    std::fflush(stdout);
    before = now;
  }
  // Must come before fclose, since on_preview_frame writes to the file while the preview runs.
  KavroStopPreview(connection, &handle);
  std::fclose(s.out);
  std::printf("  stopped: %u frames (%u video, %u audio), %u video frames from the first key frame on written to\n"
              "  %s\n",
              s.frames.load(), s.video.load(), s.audio.load(), s.written.load(), file.c_str());
  if (s.bad_frame) {
    std::printf("FAILED: a frame was shorter than its head says, or could not be written\n");
    return false;
  }
  if (s.written == 0) {
    std::printf("FAILED: no video frame from a key frame on arrived\n");
    return false;
  }
  if (s.gaps != 0) {
    std::printf("FAILED: %u gaps in the frame numbers\n", s.gaps.load());
    return false;
  }
  if (g_quick) {
    std::printf("  preview: ok, frame numbers without gaps\n");
    return true;
  }
  std::string out;
  // -count_frames makes ffprobe decode the stream and count what comes out, and nw=1 drops the
  // section lines, leaving the key=value lines that value_of reads.
  if (!run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
           "stream=codec_name,width,height,nb_read_frames -of default=nw=1 " + quoted(file), out)) {
    std::printf("FAILED: ffprobe refused the file:\n%s", out.c_str());
    return false;
  }
  const std::string counted = value_of(out, "nb_read_frames");
  std::printf("  ffprobe accepts it: %s %sx%s, %s frames\n", value_of(out, "codec_name").c_str(),
              value_of(out, "width").c_str(), value_of(out, "height").c_str(), counted.c_str());
  // Each payload written should decode to one frame. A missing or non-numeric count becomes 0,
  // which cannot match because `written` was found to be above 0 earlier.
  if (std::strtoul(counted.c_str(), nullptr, 10) != s.written) {
    std::printf("FAILED: ffprobe counts %s frames, %u were written\n", counted.c_str(), s.written.load());
    return false;
  }
  std::printf("  preview: ok, frame numbers without gaps, ffprobe counts the %u frames written\n", s.written.load());
  return true;
}

// ---------------------------------------------------------------------------
// Playback: 10 s of channel 0's recording, forwards and backwards

struct playback_state {
  events ev;
  // `frames` includes audio; `markers` counts heads without payload, which are in none of the
  // other counters.
  std::atomic<std::uint32_t> frames{0}, video{0}, key{0}, markers{0};
  std::atomic<bool> end_of_data{false};
  // Frame times in microseconds, where 0 stands for "no video frame yet".
  std::atomic<std::uint64_t> first_us{0}, last_us{0};
  std::atomic<int> direction{0};  // +1 rising times, -1 falling, 2 both seen
};

std::int32_t on_play_frame(const std::uint8_t* frame, std::uint32_t length, std::uintptr_t user) {
  auto* s = reinterpret_cast<playback_state*>(user);
  // A null frame is the end of the data. It is recorded as code 0, which lets playback_pass wait
  // for it together with the real event codes.
  if (frame == nullptr) {
    s->end_of_data = true;
    s->ev.add(0);
    return 0;
  }
  if (length < 40) return 0;
  // A head alone with a payload length of 0 carries no picture or sound; counting it would spoil
  // the frame totals.
  if (le32(frame + 12) == 0 && length == 40) {
    ++s->markers;
    return 0;
  }
  ++s->frames;
  const char type = static_cast<char>(frame[4]);
  if (type != 'I' && type != 'P') return 0;
  ++s->video;
  if (type == 'I') ++s->key;
  const std::uint64_t t = le64(frame + 16);
  if (s->first_us == 0) s->first_us = t;
  const std::uint64_t last = s->last_us;
  // The first frame has nothing to compare with, and equal times say nothing about direction, so
  // both leave it alone.
  if (last != 0 && t != last) {
    const int d = t > last ? 1 : -1;
    // Once both directions were seen the value stays 2, because d is 1 or -1 and so differs from
    // it. Times 10, 9, 8 give -1; times 10, 9, 11 give first -1 and then 2.
    const int was = s->direction;
    if (was == 0) s->direction = d;
    else if (was != d) s->direction = 2;
  }
  s->last_us = t;
  return 0;  // taken
}

void on_play_event(std::uint32_t code, std::uintptr_t user) {
  std::printf("  playback event %u  %s\n", code, event_meaning(code, true));
  std::fflush(stdout);
  reinterpret_cast<playback_state*>(user)->ev.add(code);
}

void on_play_status(const char* json, std::uintptr_t) {
  std::printf("  playback status %s\n", json);
  std::fflush(stdout);
}

bool playback_pass(void* connection, std::uint8_t play_mode, bool http_api) {
  // The play mode alone decides between the passes: 20 here, and 0 for the forward one in
  // playback_step.
  const bool backward = play_mode == 20;
  if (backward)
    std::printf("-- playback of channel 0 from %s back to %s UTC with KavroStartRecordPlayV2, play mode 20 (key frames "
                "backwards)\n",
                time_text(kRecordingEnd).c_str(), time_text(kRecordingBegin).c_str());
  else
    std::printf("-- playback of channel 0 from %s to %s UTC with KavroStartRecordPlayV2, play mode %u (normal)\n",
                time_text(kRecordingBegin).c_str(), time_text(kRecordingEnd).c_str(), play_mode);
  playback_state s;
  KavroRecordPlayParam p;
  std::memset(&p, 0, sizeof p);
  p.channel = 0;
  // Backwards, the device's own protocol plays the range from its end down to
  // its begin; over the HTTP API the playback starts at the begin and runs
  // down to the original begin.
  p.begin = backward && http_api ? kRecordingEnd : kRecordingBegin;
  p.end = kRecordingEnd;
  if (backward) p.original_begin = kRecordingBegin;
  p.frame_callback = on_play_frame;
  p.message_callback = on_play_event;
  p.status_callback = on_play_status;
  p.user = reinterpret_cast<std::uintptr_t>(&s);
  p.play_mode = play_mode;
  void* handle = KavroStartRecordPlayV2(connection, &p);
  if (!handle) {
    std::printf("FAILED: KavroStartRecordPlayV2 returned no handle\n");
    return false;
  }
  const auto begin = clock_type::now();
  std::uint32_t before = 0;
  bool ended = false;
  // Waits in slices of one second so that progress can be printed; an ending code cuts the current
  // slice short, and its last line then covers less than a second. A failed open (305) also ends
  // the loop, and the missing video then fails the pass.
  for (int second = 1; second <= kPlaybackLimitSeconds && !ended; ++second) {
    // The end of the recording (309 on the private road), no more data (301,
    // or a null frame) or the end of the playback (300) ends the pass.
    ended = s.ev.wait_any({0, 300, 301, 309, 305}, begin + std::chrono::seconds(second));
    const std::uint32_t now = s.frames;
    std::printf("  second %d: %u frames\n", second, now - before);
    std::fflush(stdout);
    before = now;
  }
  // Stops the playback before the results are judged and before `s`, which the callbacks use, goes
  // out of scope.
  KavroStopRecordPlay(&handle);
  const int d = s.direction;
  std::printf("  stopped: %u frames (%u video, %u key frames), frame times %s to %s UTC (%s)%s\n", s.frames.load(),
              s.video.load(), s.key.load(), clock_text(s.first_us).c_str(), clock_text(s.last_us).c_str(),
              d == 1 ? "rising" : d == -1 ? "falling" : d == 2 ? "mixed" : "one time",
              s.end_of_data ? ", then no more data" : "");
  if (s.video == 0) {
    std::printf("FAILED: no video frame arrived\n");
    return false;
  }
  if (!ended) {
    std::printf("FAILED: the playback did not end within %d s\n", kPlaybackLimitSeconds);
    return false;
  }
  // The direction becomes -1 just when at least two different times came and all of them fell, so
  // a single key frame fails here too. Equal video and key counts prove that no P frame was sent.
  if (backward && (d != -1 || s.video != s.key)) {
    std::printf("FAILED: backward play should give the key frames only, newest first\n");
    return false;
  }
  std::printf("  playback (mode %u): ok (the test device sends as fast as the host takes frames)\n", play_mode);
  return true;
}

bool playback_step(void* connection, bool http_api) {
  // A failed forward pass skips the backward one, and so does --quick, whose result is then that
  // of the forward pass.
  return playback_pass(connection, 0, http_api) && (g_quick || playback_pass(connection, 20, http_api));
}

// ---------------------------------------------------------------------------
// Download: the recording into an MP4

struct download_state {
  events ev;
};

void on_download_event(std::uint32_t code, std::uint32_t param, std::uint32_t file_index, std::uintptr_t user) {
  // `param` is printed as a percentage for progress events and left out for the other codes.
  if (code == 295) std::printf("  download event 295  %s %u%% (file %u)\n", event_meaning(code), param, file_index);
  else std::printf("  download event %u  %s (file %u)\n", code, event_meaning(code), file_index);
  std::fflush(stdout);
  reinterpret_cast<download_state*>(user)->ev.add(code);
}

void on_download_status(const char* json, std::uintptr_t) {
  std::printf("  download status %s\n", json);
  std::fflush(stdout);
}

bool download_step(void* connection, const std::string& file) {
  std::printf("-- download of channel 0 from %s to %s UTC with KavroStartDownloadByTime\n",
              time_text(kRecordingBegin).c_str(), time_text(kRecordingEnd).c_str());
  // Removes the file of an earlier run; otherwise the stat check below could pass on old data
  // although nothing was downloaded.
  std::remove(file.c_str());
  download_state s;
  KavroDownloadByTimeParam p;
  std::memset(&p, 0, sizeof p);
  p.channel = 0;
  p.begin = kRecordingBegin;
  p.end = kRecordingEnd;
  // A path as long as the field is refused as well, because one byte has to remain for the closing
  // zero.
  if (file.size() >= sizeof p.file_name) {
    std::printf("FAILED: the path %s is too long\n", file.c_str());
    return false;
  }
  // Copies no terminator: the zero after the path is left from the memset above.
  std::memcpy(p.file_name, file.c_str(), file.size());
  p.segment_count = 1;
  p.event_callback = on_download_event;
  p.status_callback = on_download_status;
  p.user = reinterpret_cast<std::uintptr_t>(&s);
  void* handle = KavroStartDownloadByTime(connection, &p);
  if (!handle) {
    std::printf("FAILED: KavroStartDownloadByTime returned no handle\n");
    return false;
  }
  // Waits for the finish (290), a failed file (294) or one of the refusals; progress (295) and a
  // finished file (291) do not end the wait.
  const bool ended = s.ev.wait_any({290, 294, 306, 307, 308, 310, 311},
                                   clock_type::now() + std::chrono::seconds(kDownloadLimitSeconds));
  KavroStopDownloadFile(&handle);
  // A refusal such as 306 ends the wait without 290 and so fails, without the words "in time". A
  // 294 fails the step even if 290 came too.
  if (!ended || !s.ev.seen(290) || s.ev.seen(294)) {
    std::printf("FAILED: the download did not finish%s\n", ended ? "" : " in time");
    return false;
  }
  struct stat st {};
  if (stat(file.c_str(), &st) != 0 || st.st_size == 0) {
    std::printf("FAILED: %s was not written\n", file.c_str());
    return false;
  }
  if (g_quick) {
    std::printf("  download: ok, %lld bytes in %s\n", static_cast<long long>(st.st_size), file.c_str());
    return true;
  }
  std::string out;
  if (!run("ffprobe -v error -count_packets -show_entries "
           "format=format_name,duration:stream=codec_type,codec_name,width,height,nb_read_packets "
           "-of default=nw=1 " + quoted(file), out)) {
    std::printf("FAILED: ffprobe refused %s:\n%s", file.c_str(), out.c_str());
    return false;
  }
  std::string video_packets;
  std::printf("  ffprobe accepts %s:\n", file.c_str());
  // One line per stream: the streams come before the format in ffprobe's output.
  std::size_t at = 0;
  // Hold the fields of the stream being read until its packet count arrives. This relies on
  // ffprobe printing nb_read_packets after the type, codec and size of the same stream.
  std::string type, codec, width, height;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    // Without a last newline `end` is npos; the huge length is then cut by substr to the rest of
    // the text, and the next line ends the loop.
    const std::string line = out.substr(at, end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name") codec = value;
    else if (key == "codec_type") type = value;
    else if (key == "width") width = value;
    else if (key == "height") height = value;
    else if (key == "nb_read_packets") {
      if (type == "video") {
        video_packets = value;
        std::printf("    video: %s %sx%s, %s packets\n", codec.c_str(), width.c_str(), height.c_str(), value.c_str());
      } else {
        std::printf("    %s: %s, %s packets\n", type.c_str(), codec.c_str(), value.c_str());
      }
    } else if (key == "duration") {
      // Comes with the format section, so it is printed after the streams; the format name is
      // looked up in the whole text.
      std::printf("    duration %s s (%s)\n", value.c_str(), value_of(out, "format_name").c_str());
    }
  }
  // video_packets stays empty when no video stream was listed, which strtoul turns into 0.
  if (std::strtoul(video_packets.c_str(), nullptr, 10) == 0) {
    std::printf("FAILED: the MP4 holds no video\n");
    return false;
  }
  // ffmpeg can end with status 0 although it met damaged frames, so any text at error level also
  // fails the step. -f null decodes everything and stores nothing, and -nostdin keeps ffmpeg off
  // the terminal's input.
  if (!run("ffmpeg -nostdin -v error -i " + quoted(file) + " -f null -", out) || !out.empty()) {
    std::printf("FAILED: ffmpeg does not decode %s cleanly:\n%s", file.c_str(), out.c_str());
    return false;
  }
  std::printf("  ffmpeg decodes it without an error\n");
  std::printf("  download: ok; watch it with: ffplay %s (needs a display)\n", quoted(file).c_str());
  return true;
}

// ---------------------------------------------------------------------------
// The device process

struct device_ports {
  // 0 means that the port was not reported; main tests for it.
  unsigned tcp = 0, http = 0;
};

// Starts the device program and reads the ports it listens on.
pid_t start_device(const std::string& program, const std::string& security, device_ports& ports) {
  // Carries the device's standard output to the demo. A return of -1 means that no process exists;
  // a positive pid with ports still 0 means that one was started and the caller must reap it.
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // The device ends with the demo, however the demo ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Once standard output is the pipe, both original ends are closed, so the device holds just
    // the one copy it writes to.
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // execl does not search PATH, so a bare program name is looked for in the current folder. The
    // closing null is cast because a variadic call needs a real pointer there.
    execl(program.c_str(), program.c_str(), "--user", "admin", "--password", "demo", "--security", security.c_str(),
          "--media", "--http-api", static_cast<char*>(nullptr));
    // Reached when the program could not be started. _exit leaves the output buffers copied by
    // fork unflushed, so the demo's text is not printed twice.
    _exit(127);
  }
  // While the demo held a write end itself, the loop below would not see the end of the output if
  // the device died early.
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  char line[128];
  while (in && std::fgets(line, sizeof line, in)) {
    std::sscanf(line, "tcp-port %u", &ports.tcp);
    // Reading stops at the HTTP port, so the device has to print its TCP port before it. There is
    // no time limit: the loop ends with this line or when the device closes its output.
    if (std::sscanf(line, "http-port %u", &ports.http) == 1) break;
  }
  return pid;
}

std::string absolute(const std::string& path) {
  char buf[PATH_MAX];
  // realpath needs an existing path, which is why main makes the folders first; if it fails, the
  // path is used as given.
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// Makes one level: for "a/b" the folder "a" must exist already. An existing name counts as success
// whatever it is, and if it is a plain file, making the subfolders in it fails.
bool make_folder(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// The three steps on one logged-in connection; true when all passed.
bool steps(void* connection, const std::string& folder, std::vector<std::string>& failed, const char* road) {
  bool ok = true;
  // The comma joins both actions under the one `if`. A failed step is noted and the next one still
  // runs, so a single run reports all failures of a road.
  if (!preview_step(connection, folder + "/preview.h264")) ok = false, failed.push_back(std::string(road) + " preview");
  // The label also selects the behaviour: it must be exactly "HTTP API:", colon included, as main
  // passes it, or backward playback gets the range meant for the other protocol.
  const bool http_api = std::strcmp(road, "HTTP API:") == 0;
  if (!playback_step(connection, http_api)) ok = false, failed.push_back(std::string(road) + " playback");
  if (!download_step(connection, folder + "/download.mp4")) ok = false, failed.push_back(std::string(road) + " download");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  // --quick is recognised in first place alone; the other arguments go by position and move up by
  // one after it.
  if (argc > 1 && std::strcmp(argv[1], "--quick") == 0) {
    g_quick = true;
    first = 2;
  }
  const std::string program = argc > first ? argv[first] : "kavro-testdevice";
  const std::string security = argc > first + 1 ? argv[first + 1] : "4";
  const std::string output = argc > first + 2 ? argv[first + 2] : "kavro-demo-output";
  std::string out;
  // The test device makes its recording with ffmpeg.
  if (g_quick && !run("ffmpeg -version", out)) {
    std::printf("kavro-demo: skipped, ffmpeg is missing\n");
    // In quick mode a missing ffmpeg is a skip, while the full run below treats a missing ffprobe
    // as an error.
    return kSkipped;
  }
  if (!g_quick && !run("ffprobe -version", out)) {
    std::fprintf(stderr, "kavro-demo: ffprobe is missing: install ffmpeg (scripts/setup.sh does)\n");
    return 1;
  }
  // The order matters, as the two subfolders can be made only once the output folder exists.
  if (!make_folder(output) || !make_folder(output + "/private") || !make_folder(output + "/http-api")) {
    std::fprintf(stderr, "kavro-demo: cannot make the output folder %s\n", output.c_str());
    return 1;
  }
  const std::string folder = absolute(output);

  device_ports ports;
  const auto started = clock_type::now();
  const pid_t device = start_device(program, security, ports);
  // Also catches a program that could not be executed: the fork succeeds, the pipe closes at once
  // and both ports stay 0. The process is then still ended and reaped.
  if (device <= 0 || ports.tcp == 0 || ports.http == 0) {
    std::fprintf(stderr, "kavro-demo: the test device did not start (%s); it needs ffmpeg with libx264\n",
                 program.c_str());
    if (device > 0) {
      kill(device, SIGTERM);
      waitpid(device, nullptr, 0);
    }
    return 1;
  }
  std::printf("test device: private protocol on 127.0.0.1:%u (security mode %s), HTTP API on 127.0.0.1:%u\n",
              ports.tcp, security.c_str(), ports.http);
  std::printf("output folder: %s\n", folder.c_str());

  if (KavroInit() != 1) std::fprintf(stderr, "kavro-demo: sockets are not available\n");
  std::vector<std::string> failed;

  std::printf("\n== the device's own protocol\n");
  login_state media;
  media.road = "private protocol";
  void* connection = login(media, ports.tcp, 1, "demo");
  if (media.logged_in) {
    unsigned char info[2048];
    const int got = KavroGetDevInfo(connection, info, sizeof info);
    std::printf("  logged in; device information: %s, first bytes", got ? "read" : "not available");
    // The 16 bytes are printed only after a successful read, since `info` is not initialised.
    for (int i = 0; got && i < 16; ++i) std::printf(" %02X", info[i]);
    std::printf("\n");
    // The result is not needed here: steps() adds its failures to `failed`, which decides the exit
    // status.
    steps(connection, folder + "/private", failed, "private protocol:");
  } else {
    std::printf("FAILED: not logged in\n");
    failed.push_back("private protocol: login");
  }
  // Done after a failed login too, and before `connection` is used again for the second road.
  KavroConnectionStop(&connection);

  std::printf("\n== the HTTP API (MPTg streams on the API port)\n");
  login_state http;
  http.road = "HTTP API";
  connection = login(http, ports.http, 2, "demo");
  if (http.logged_in) {
    std::printf("  logged in\n");
    steps(connection, folder + "/http-api", failed, "HTTP API:");
  } else {
    std::printf("FAILED: not logged in\n");
    failed.push_back("HTTP API: login");
  }
  KavroConnectionStop(&connection);

  // Comes after both connections were stopped; the device is ended last, so it still answers while
  // the library shuts down.
  const int released = KavroRelease();
  kill(device, SIGTERM);
  waitpid(device, nullptr, 0);
  const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();
  std::printf("\nstopped; KavroRelease returns %d; %.1f s in all\n", released, seconds);
  if (failed.empty()) {
    std::printf("every step passed; the files are in %s\n", folder.c_str());
    return 0;
  }
  std::printf("%zu step(s) failed:", failed.size());
  for (const auto& f : failed) std::printf(" [%s]", f.c_str());
  std::printf("\n");
  return 1;
}
