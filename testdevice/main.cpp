// kavro-testdevice: the test device as a stand-alone process on loopback,
// for trying a client by hand. Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "testdevice/device.h"
#include "testdevice/download_service.h"
#include "testdevice/http_api_device.h"
#include "testdevice/mptg_device.h"
#include "testdevice/playback_service.h"
#include "testdevice/preview_service.h"
#include "testdevice/recordings.h"

namespace {

// The text goes to stderr for --help as well, so stdout carries only the port lines and the
// closing report. The caller picks the exit code: 0 for --help, 2 for arguments it cannot use.
void usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--address A] [--tcp-port N] [--udp-port N] [--user U] [--password P] [--security 0|2|4]\n"
               "          [--mptg-bitrate BITS_PER_S [--mptg-fps N] [--mptg-port N]] [--media] [--http-api]\n"
               "          [--event-threads N]\n"
               "  ports 0 (the default) are chosen by the system and printed\n"
               "  --mptg-bitrate also serves endless MPTg streams (partly sealed frames) at that rate\n"
               "  --media also serves live preview, remote playback and record download of a 10 s\n"
               "          recording made with ffmpeg (320x240 H.264, 25 frames/s, G.711 audio, from\n"
               "          2026-01-05 10:00:00 UTC) on every channel\n"
               "  --http-api also starts a device of the HTTP API (plain HTTP, Digest login, the same\n"
               "          user and password) whose port carries MPTg live, playback and download\n"
               "          streams of the same recording; its port is printed as http-port\n"
               "  --event-threads N serves the TCP connections of the device from N event-loop threads\n"
               "          instead of a thread each (0, the default), for many idle connections (logins\n"
               "          and heartbeats); a connection that streams (--media) holds every other\n"
               "          connection of its event thread while it streams\n",
               self);
}

// Writes `out` only on success. The end pointer must reach the terminator: "80x" stops at the x
// and is refused, while "70000" parses whole but fails the range test before the cast could cut it
// to 4464.
bool parse_port(const char* text, std::uint16_t& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!end || *end != '\0' || v < 0 || v > 65535) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testdevice::config cfg;
  std::uint64_t mptg_bitrate = 0;
  std::uint32_t mptg_fps = 25;
  std::uint16_t mptg_port = 0;
  bool media = false;
  bool http_api = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(argv[0]);
      return 0;
    }
    // The flags that take no value.
    if (arg == "--media" || arg == "--http-api") {
      (arg == "--media" ? media : http_api) = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage(argv[0]);
      return 2;
    }
    // Taking the value moves `i` past it, and the loop's own increment then lands on the next
    // option. The value is not inspected for dashes: "--user --media" sets the user to "--media".
    const char* value = argv[++i];
    bool ok = true;
    if (arg == "--address") {
      cfg.address = value;
    } else if (arg == "--tcp-port") {
      ok = parse_port(value, cfg.tcp_port);
    } else if (arg == "--udp-port") {
      ok = parse_port(value, cfg.udp_port);
    } else if (arg == "--user") {
      cfg.user = value;
    } else if (arg == "--password") {
      cfg.password = value;
    } else if (arg == "--mptg-bitrate") {
      mptg_bitrate = std::strtoull(value, nullptr, 10);
      // Zero has to be refused, since further down 0 stands for no MPTg server asked for; text
      // such as "abc" parses as 0 and is refused too.
      ok = mptg_bitrate > 0;
    } else if (arg == "--mptg-fps") {
      mptg_fps = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
      // The rate is a divisor for both the frame size and the interval, so 0 is out; the cap of
      // 1000 keeps the interval at 1000 microseconds or more.
      ok = mptg_fps > 0 && mptg_fps <= 1000;
    } else if (arg == "--mptg-port") {
      ok = parse_port(value, mptg_port);
    } else if (arg == "--event-threads") {
      char* end = nullptr;
      const unsigned long n = std::strtoul(value, &end, 10);
      // `end != value` turns away an empty value, which strtoul would report as 0. A "-1" wraps to
      // a huge unsigned number and fails the upper limit.
      ok = end != value && *end == '\0' && n <= 1024;
      cfg.event_threads = static_cast<std::size_t>(n);
    } else if (arg == "--security") {
      const std::string mode = value;
      ok = mode == "0" || mode == "2" || mode == "4";
      if (ok) cfg.secure_mode = static_cast<std::uint32_t>(std::stoul(mode));
    } else {
      ok = false;
    }
    if (!ok) {
      usage(argv[0]);
      return 2;
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A new thread inherits the mask of the thread that creates it, so this one call covers the
  // threads started below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  testdevice::recording rec;
  if (media || http_api) {
    // Made before anything listens, so a failure ends the process with no client connected yet. An
    // empty frame list is the sign of failure.
    rec = testdevice::make_recording({});
    if (rec.frames.empty()) {
      std::fprintf(stderr, "cannot make the test recording: ffmpeg (with libx264) is missing or failed\n");
      return 1;
    }
  }

  testdevice::device dev(cfg);
  // The services go before the device (declared after it); each passes on
  // what it does not serve to the handler set before it.
  std::unique_ptr<testdevice::playback_service> playback;
  std::unique_ptr<testdevice::download_service> download;
  std::unique_ptr<testdevice::preview_service> preview;
  if (media) {
    playback = std::make_unique<testdevice::playback_service>(dev, testdevice::playback_config{.frames = rec.frames});
    download = std::make_unique<testdevice::download_service>(testdevice::download_service_config{.recordings = {rec}});
    // Must be read before on_message replaces the handler: `others` is the link to what was
    // installed earlier. A message goes to the download service first, and on to `others` when
    // serve returns false.
    const testdevice::handler others = dev.message_handler();
    dev.on_message([dl = download.get(), others](testdevice::session& s, const testdevice::message& m) {
      if (!dl->serve(s, m)) others(s, m);
    });
    preview = std::make_unique<testdevice::preview_service>(testdevice::preview_service_config{.frames = rec.frames});
    preview->attach(dev);
  }
  if (!dev.start()) {
    std::fprintf(stderr, "cannot listen on %s\n", cfg.address.c_str());
    return 1;
  }
  std::printf("tcp-port %u\nudp-port %u\n", dev.tcp_port(), dev.udp_port());
  std::unique_ptr<testdevice::mptg_device> mptg;
  if (mptg_bitrate != 0) {
    // Bits per second to bytes per frame: 4000000 at 25 frames/s gives 4000000 / 8 / 25 = 20000.
    // Below, the 40 bytes of a frame's head come off, leaving 19960 of payload; at 40 or less the
    // size becomes 1, as the unsigned subtraction would reach 0 or wrap.
    const std::uint64_t frame_bytes = mptg_bitrate / 8 / mptg_fps;
    mptg = std::make_unique<testdevice::mptg_device>(testdevice::mptg_device_config{
        .address = cfg.address,
        .port = mptg_port,
        .seal = testdevice::mptg_frame_seal::partly,
        .endless = true,
        .frame_interval_us = 1000000 / mptg_fps,
        .endless_size = static_cast<std::uint32_t>(frame_bytes > 40 ? frame_bytes - 40 : 1)});
    if (!mptg->ok()) {
      std::fprintf(stderr, "cannot listen for MPTg streams on %s\n", cfg.address.c_str());
      return 1;
    }
    std::printf("mptg-port %u\n", mptg->port());
  }
  std::unique_ptr<testdevice::http_api_device> api;
  if (http_api) {
    testdevice::http_api_device_config api_cfg;
    api_cfg.server.address = cfg.address;
    api_cfg.user = cfg.user;
    api_cfg.password = cfg.password;
    api_cfg.idle_event_check_ms = 10000;  // answered well within the client's 30 s read limit
    // The check above guarantees that `rec` has frames here. In the playback list each size leaves
    // out the 40-byte head: a frame of 1040 bytes is listed as 1000, and one shorter than the head
    // would wrap.
    testdevice::mptg_device_config stream;
    stream.address = cfg.address;
    stream.seal = testdevice::mptg_frame_seal::partly;
    stream.recordings = {{rec.record_id, rec.frames}};
    stream.live_media = rec.frames;
    // Playback sends the frames of the asked range (backwards: its key
    // frames, newest first) with the recording's types, numbers, times and
    // sizes (the stream device fills their payloads), then "file net end".
    for (const auto& f : rec.frames)
      stream.playback.push_back({testdevice::frame_type(f), testdevice::frame_number(f), testdevice::frame_time_us(f),
                               static_cast<std::uint32_t>(f.size() - 40)});
    stream.end_kind = 7;
    api_cfg.stream = std::move(stream);
    api = std::make_unique<testdevice::http_api_device>(api_cfg);
    if (!api->ok()) {
      std::fprintf(stderr, "cannot listen for the HTTP API on %s\n", cfg.address.c_str());
      return 1;
    }
    std::printf("http-port %u\n", api->port());
  }
  // Into a pipe or file stdout is fully buffered, so without the flush a script waiting for the
  // port numbers would see nothing while the process sits in sigwait.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  // Services stop before the device they are attached to, and a null pointer means the part was
  // not asked for. The objects live until main returns, so their counters can still be read after
  // the stop.
  if (api) api->stop();
  if (mptg) mptg->stop();
  if (preview) preview->stop();
  if (playback) playback->stop();
  dev.stop();
  std::printf("stopped: %zu connections, %zu messages, %zu errors\n", dev.connections(), dev.received().size(),
              dev.errors().size());
  for (const auto& e : dev.errors()) std::printf("error: %s\n", e.c_str());
  if (preview) std::printf("preview streams: %zu opened\n", preview->streams_opened());
  return 0;
}
