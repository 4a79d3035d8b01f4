// Real encoder output for the container tests: streams made with ffmpeg at
// test time (H.264 by libx264, H.265 by libx265, AAC as ADTS, G.711, G.726),
// split into the frames a device would send (Annex-B access units with
// four-byte start codes, one ADTS frame each), and wrapped in frame heads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <json/json.h>

#include "protocol/protocol.h"

namespace kavro::test {

// True when the program is on PATH.
bool have_tool(const std::string& name);
// Runs a shell command; its exit status.
int run_command(const std::string& cmd);
// Runs a shell command and returns what it printed on stdout (empty on failure).
std::string command_output(const std::string& cmd);
std::vector<std::uint8_t> read_whole_file(const std::string& path);
void write_whole_file(const std::string& path, std::span<const std::uint8_t> bytes);
// A fresh folder under the system's temporary folder, removed at process exit.
std::string media_temp_dir();

struct video_options {
  int width = 320;
  int height = 240;
  int frames = 50;
  int fps = 25;
  int gop = 25;
  const char* profile = "high";  // libx264 only
};
// Annex-B elementary streams; empty when the encoder failed.
std::vector<std::uint8_t> make_h264(const video_options& o);
std::vector<std::uint8_t> make_h265(const video_options& o);
// ADTS AAC-LC of a sine at the rate and channel count given.
std::vector<std::uint8_t> make_aac_adts(int sample_rate, int channels, double seconds);
// 8000 Hz mono: 16-bit PCM of a sweep, then that PCM coded by ffmpeg.
std::vector<std::uint8_t> make_pcm8k(double seconds);
std::vector<std::uint8_t> encode_alaw(const std::vector<std::uint8_t>& pcm, bool mu_law);
// G.726 with code_size bits per code (2 to 5), most significant bit first.
std::vector<std::uint8_t> encode_g726(const std::vector<std::uint8_t>& pcm, int code_size);

struct media_unit {
  std::vector<std::uint8_t> bytes;  // four-byte start codes for video
  bool key = false;
};
// Access units of an Annex-B stream; three-byte start codes become four-byte
// ones, as the devices send them.
std::vector<media_unit> split_annexb(std::span<const std::uint8_t> stream, bool hevc);
// NAL units (without start codes) of one access unit.
std::vector<std::span<const std::uint8_t>> nal_units(std::span<const std::uint8_t> au);
std::vector<media_unit> split_adts(std::span<const std::uint8_t> stream);

// A whole frame: the head with Length set, then the payload.
std::vector<std::uint8_t> media_frame(MediaFrameHead head, std::span<const std::uint8_t> payload);
MediaFrameHead video_head(std::uint8_t type, std::uint8_t codec, std::uint64_t time_us, std::uint16_t width,
                          std::uint16_t height, std::uint32_t frame_no = 0);
MediaFrameHead audio_head(std::uint8_t codec, std::uint64_t time_us, std::uint32_t sample_rate,
                          std::uint8_t channels, std::uint16_t block_size, std::uint32_t frame_no = 0);

// What ffprobe says of a file's packets, in file order.
struct probe_packet {
  int stream = -1;
  std::int64_t pts = 0;
  std::int64_t dts = 0;
  std::int64_t duration = 0;
  std::int64_t size = 0;
  std::int64_t pos = 0;
  bool key = false;
};
std::vector<probe_packet> probe_packets(const std::string& path);
// ffprobe -show_streams as JSON ("streams" array).
Json::Value probe_streams(const std::string& path);
// What ffmpeg prints at -v error while decoding the whole file (empty: clean).
std::string decode_errors(const std::string& path);
// The box walker's JSON (boxes, index, errors) for the file.
Json::Value walk_boxes(const std::string& path);
// Payload bytes (after the header) of the first box with that path, empty when none.
std::vector<std::uint8_t> box_payload(const std::string& path, const Json::Value& walk, const std::string& box);

}  // namespace kavro::test
