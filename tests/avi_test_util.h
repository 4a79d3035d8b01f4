// Shared by the AVI tests: writing frame blocks through CQXAVIRecordFile,
// reading a file back, the frames a writer keeps, ffprobe and the RIFF walker.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "record/avi_record_file.h"
#include "support/frame_fixture.h"
#include "support/media_fixture.h"
#include "support/test_support.h"

namespace kavro::test {

using frame_block = std::vector<std::uint8_t>;

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void put_bytes(const std::filesystem::path& p, const std::uint8_t* data, std::size_t n) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
}

// Writes every block and closes; the WriteFrame results in order.
inline std::vector<int> write_avi(const std::filesystem::path& path, const std::vector<frame_block>& blocks,
                                  bool close = true, CQXAVIRecordFile* keep = nullptr) {
  CQXAVIRecordFile own;
  CQXAVIRecordFile& f = keep != nullptr ? *keep : own;
  std::vector<int> results;
  EXPECT_EQ(f.Open(path.c_str(), false, nullptr, false, nullptr, false), 0);
  for (const auto& b : blocks) {
    std::vector<std::uint8_t> copy = b;
    auto len = static_cast<std::uint32_t>(copy.size());
    results.push_back(f.WriteFrame(copy.data(), &len, nullptr));
  }
  if (close) { EXPECT_EQ(f.Close(), 0); }
  return results;
}

// Every frame ReadFrame gives until its first non-zero result.
inline std::vector<frame_block> read_avi(CQXAVIRecordFile& f, std::size_t buffer_size = kConversionBufferSize) {
  std::vector<frame_block> out;
  std::vector<std::uint8_t> buf(buffer_size);
  for (;;) {
    int len = static_cast<int>(buf.size());
    if (f.ReadFrame(buf.data(), &len) != 0) break;
    out.emplace_back(buf.begin(), buf.begin() + len);
  }
  return out;
}

inline std::vector<frame_block> read_avi(const std::filesystem::path& path,
                                         std::size_t buffer_size = kConversionBufferSize) {
  CQXAVIRecordFile f;
  if (f.Open(path.c_str(), true, nullptr, false, nullptr, false) != 0) return {};
  return read_avi(f, buffer_size);
}

// The frames the writer keeps, as a reader gives them back: nothing before the
// first 'I', audio cut into its blocks (each with Length = BlockSize, the
// remainder dropped).
inline std::vector<frame_block> expected_frames(const std::vector<frame_block>& blocks) {
  std::vector<frame_block> out;
  bool started = false;
  for (const auto& b : blocks) {
    const std::uint8_t type = b[4];
    if (!started && type != 'I') continue;
    started = true;
    if (type != 'A') {
      out.push_back(b);
      continue;
    }
    const std::uint32_t block = load_le16(b.data() + 38);
    const std::uint32_t length = load_le32(b.data() + 12);
    for (std::uint32_t at = 0; block != 0 && at + block <= length; at += block) {
      frame_block one(b.begin(), b.begin() + kFrameHeadSize);
      store_le32(one.data() + 12, block);
      one.insert(one.end(), b.begin() + kFrameHeadSize + at, b.begin() + kFrameHeadSize + at + block);
      out.push_back(std::move(one));
    }
  }
  return out;
}

// Frame blocks of real access units: 'I' for key units, 'P' otherwise, times
// step_us apart.
inline std::vector<frame_block> wrap_units(const std::vector<media_unit>& units, std::uint8_t codec,
                                           std::uint16_t width, std::uint16_t height, std::uint8_t fps,
                                           std::uint64_t start_us = utc_us(2026, 5, 4, 10, 0, 0),
                                           std::uint64_t step_us = 40000) {
  std::vector<frame_block> out;
  std::uint32_t no = 1;
  for (const media_unit& u : units) {
    MediaFrameHead h = video_head(u.key ? 'I' : 'P', codec, start_us + (no - 1) * step_us, width, height, no);
    h.SetFrameRate(fps);
    out.push_back(media_frame(h, u.bytes));
    ++no;
  }
  return out;
}

// A path quoted for the shell.
inline std::string quoted(const std::filesystem::path& p) {
  std::string q = "'";
  for (char c : p.string()) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline Json::Value parse_json(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errs;
  std::istringstream in(text);
  if (!Json::parseFromStream(b, in, &v, &errs)) ADD_FAILURE() << "not JSON: " << text;
  return v;
}

// ffprobe's view of the streams, with packet counts.
inline Json::Value probe_streams(const std::filesystem::path& p) {
  return parse_json(command_output("ffprobe -v error -count_packets -show_entries "
                                   "stream=codec_type,codec_name,codec_tag,width,height,nb_read_packets,"
                                   "sample_rate,channels,bits_per_sample,duration:format=duration -of json " +
                                   quoted(p) + " 2>/dev/null"));
}

inline Json::Value stream_of(const Json::Value& probe, const char* type) {
  for (const auto& s : probe["streams"])
    if (s["codec_type"].asString() == type) return s;
  return Json::Value();
}

// Where a stream's last packet ends, in seconds ("v" or "a"); -1 without packets.
inline double stream_end(const std::filesystem::path& p, const char* stream) {
  const std::string out = command_output("ffprobe -v error -select_streams " + std::string(stream) +
                                         " -show_entries packet=dts_time,duration_time -of csv=p=0 " + quoted(p) +
                                         " 2>/dev/null");
  double end = -1;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    try {
      end = std::stod(line.substr(0, comma)) + std::stod(line.substr(comma + 1));
    } catch (const std::exception&) {
      return -1;
    }
  }
  return end;
}

// What ffmpeg prints while it decodes the whole file; empty when it is clean.
inline std::string decode_errors(const std::filesystem::path& p) {
  return command_output("ffmpeg -nostdin -v error -i " + quoted(p) + " -f null - 2>&1");
}

// The test-side RIFF walker: a JSON summary, or "error: ..." when something is wrong.
inline std::string walk_riff(const std::filesystem::path& p, const std::string& args = "") {
  return command_output("python3 " + quoted(std::filesystem::path(KAVRO_SOURCE_DIR) / "tests/avi_walk.py") + " " +
                        args + " " + quoted(p) + " 2>&1");
}

inline bool have_ffmpeg() { return have_tool("ffmpeg") && have_tool("ffprobe"); }

// The real-tool checks are part of the suite: without the tools they fail.
#define KAVRO_NEED_FFMPEG()                                                                   \
  do {                                                                                        \
    if (!::kavro::test::have_ffmpeg()) FAIL() << "ffmpeg and ffprobe are needed (scripts/setup.sh)"; \
  } while (0)

}  // namespace kavro::test
