// kavro-testdevice: the test device as a stand-alone process on loopback,
// for trying a client by hand. Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "testdevice/device.h"
#include "testdevice/mptg_device.h"

namespace {

void usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--address A] [--tcp-port N] [--udp-port N] [--user U] [--password P] [--security 0|2|4]\n"
               "          [--mptg-bitrate BITS_PER_S [--mptg-fps N] [--mptg-port N]]\n"
               "  ports 0 (the default) are chosen by the system and printed\n"
               "  --mptg-bitrate also serves endless MPTg streams (partly sealed frames) at that rate\n",
               self);
}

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
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(argv[0]);
      return 0;
    }
    if (i + 1 >= argc) {
      usage(argv[0]);
      return 2;
    }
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
      ok = mptg_bitrate > 0;
    } else if (arg == "--mptg-fps") {
      mptg_fps = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
      ok = mptg_fps > 0 && mptg_fps <= 1000;
    } else if (arg == "--mptg-port") {
      ok = parse_port(value, mptg_port);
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
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  testdevice::device dev(cfg);
  if (!dev.start()) {
    std::fprintf(stderr, "cannot listen on %s\n", cfg.address.c_str());
    return 1;
  }
  std::printf("tcp-port %u\nudp-port %u\n", dev.tcp_port(), dev.udp_port());
  std::unique_ptr<testdevice::mptg_device> mptg;
  if (mptg_bitrate != 0) {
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
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  if (mptg) mptg->stop();
  dev.stop();
  std::printf("stopped: %zu connections, %zu messages, %zu errors\n", dev.connections(), dev.received().size(),
              dev.errors().size());
  return 0;
}
