// Encoder output at test time, split into device frames.
#include "support/media_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace kavro::test {
namespace {

// Owns one directory under /tmp from construction to destruction; path stays empty if it could not
// be made.
struct temp_root {
  std::string path;
  temp_root() {
    char tmpl[] = "/tmp/kavro-media.XXXXXX";
    if (const char* p = mkdtemp(tmpl)) path = p;
  }
  ~temp_root() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

int unique_no = 0;

// Only makes up a name, such as m1234_1.pcm for process 1234. The counter behind it is a plain
// int, so calls must not overlap between threads.
std::string temp_name(const char* ext) {
  return media_temp_dir() + "/m" + std::to_string(getpid()) + "_" + std::to_string(++unique_no) + ext;
}

// Runs ffmpeg with args in front of the output name, so trailing options in them describe the
// output; the format comes from their -f, not from ext. Empty when ffmpeg fails; a partial file
// then stays until the temp directory goes.
std::vector<std::uint8_t> ffmpeg_to_bytes(const std::string& args, const char* ext) {
  const std::string out = temp_name(ext);
  if (run_command("ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" + out + "'") != 0) return {};
  auto bytes = read_whole_file(out);
  std::remove(out.c_str());
  return bytes;
}

std::vector<std::uint8_t> pcm_through(const std::vector<std::uint8_t>& pcm, const std::string& codec_args,
                                      const char* ext) {
  const std::string in = temp_name(".pcm");
  write_whole_file(in, pcm);
  auto out = ffmpeg_to_bytes("-f s16le -ar 8000 -ac 1 -i '" + in + "' " + codec_args, ext);
  std::remove(in.c_str());
  return out;
}

// Start code at i (three or four bytes): its length, else 0.
std::size_t start_code_len(std::span<const std::uint8_t> b, std::size_t i) {
  if (i + 3 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return 3;
  if (i + 4 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) return 4;
  return 0;
}

// The spans point into b and live no longer than its bytes. Bytes before the first start code are
// dropped: 00 00 00 01 65 AA 00 00 01 41 gives {65 AA} and {41}.
std::vector<std::span<const std::uint8_t>> all_nals(std::span<const std::uint8_t> b) {
  std::vector<std::span<const std::uint8_t>> out;
  std::size_t i = 0, start = std::string::npos;
  while (i < b.size()) {
    const std::size_t sc = start_code_len(b, i);
    if (sc) {
      if (start != std::string::npos) {
        std::size_t end = i;
        while (end > start && b[end - 1] == 0) --end;  // trailing zero bytes belong to no unit
        out.push_back(b.subspan(start, end - start));
      }
      i += sc;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != std::string::npos && start < b.size()) out.push_back(b.subspan(start));
  return out;
}

}  // namespace

bool have_tool(const std::string& name) { return run_command("command -v " + name + " >/dev/null 2>&1") == 0; }

int run_command(const std::string& cmd) {
  const int r = std::system(cmd.c_str());
  // system() returns a wait status, from which the exit code has to be taken; it is 127 if the
  // shell did not find the command.
  return r == -1 ? -1 : WEXITSTATUS(r);
}

// Collects standard output only; a caller that wants error messages adds 2>&1. The exit status is
// dropped, and a command that cannot start looks like one that prints nothing.
std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::uint8_t> read_whole_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The stream closes on return, so a command started next finds all the bytes.
void write_whole_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string media_temp_dir() {
  // Made on the first call and removed with all its files when the program exits normally.
  static temp_root root;
  return root.path;
}

// Without B frames, decoding order is display order. Equal bounds for the key distance and no
// scene cuts put a key frame at every gop-th frame: 0, 25, 50 for a gop of 25.
std::vector<std::uint8_t> make_h264(const video_options& o) {
  char args[512];
  std::snprintf(args, sizeof args,
                "-f lavfi -i testsrc2=size=%dx%d:rate=%d -frames:v %d -c:v libx264 -preset veryfast "
                "-profile:v %s -pix_fmt yuv420p -bf 0 -g %d -keyint_min %d -sc_threshold 0 -f h264",
                o.width, o.height, o.fps, o.frames, o.profile, o.gop, o.gop);
  return ffmpeg_to_bytes(args, ".h264");
}

std::vector<std::uint8_t> make_h265(const video_options& o) {
  char args[512];
  std::snprintf(args, sizeof args,
                "-f lavfi -i testsrc2=size=%dx%d:rate=%d -frames:v %d -c:v libx265 -preset veryfast "
                "-pix_fmt yuv420p -x265-params log-level=error:bframes=0:keyint=%d:min-keyint=%d:"
                "scenecut=0:open-gop=0 -f hevc",
                o.width, o.height, o.fps, o.frames, o.gop, o.gop);
  return ffmpeg_to_bytes(args, ".hevc");
}

std::vector<std::uint8_t> make_aac_adts(int sample_rate, int channels, double seconds) {
  char args[256];
  std::snprintf(args, sizeof args, "-f lavfi -i sine=frequency=440:sample_rate=%d:duration=%.3f -ac %d -c:a aac -f adts",
                sample_rate, seconds, channels);
  return ffmpeg_to_bytes(args, ".aac");
}

// The double quotes keep the shell from reading the parentheses. Peaks stay within 0.6 + 0.025,
// below clipping, and the output is the 8 kHz mono form that pcm_through() declares.
std::vector<std::uint8_t> make_pcm8k(double seconds) {
  char args[256];
  // A sweep with a little noise: every code of the coders gets used.
  std::snprintf(args, sizeof args,
                "-f lavfi -i \"aevalsrc=0.6*sin(2*PI*(200+1500*t)*t)+0.05*(random(0)-0.5):s=8000:d=%.3f\" "
                "-ac 1 -f s16le",
                seconds);
  return ffmpeg_to_bytes(args, ".pcm");
}

std::vector<std::uint8_t> encode_alaw(const std::vector<std::uint8_t>& pcm, bool mu_law) {
  return pcm_through(pcm, mu_law ? "-c:a pcm_mulaw -f mulaw" : "-c:a pcm_alaw -f alaw", ".g711");
}

// code_size is bits per sample: at 4, 640 bytes of PCM (320 samples) become 160 bytes.
std::vector<std::uint8_t> encode_g726(const std::vector<std::uint8_t>& pcm, int code_size) {
  return pcm_through(pcm, "-c:a g726 -code_size " + std::to_string(code_size) + " -f g726", ".g726");
}

std::vector<std::span<const std::uint8_t>> nal_units(std::span<const std::uint8_t> au) { return all_nals(au); }

std::vector<media_unit> split_annexb(std::span<const std::uint8_t> stream, bool hevc) {
  std::vector<media_unit> out;
  bool have_vcl = false;
  for (const auto nal : all_nals(stream)) {
    if (nal.empty()) continue;
    bool vcl = false, first_slice = false, key = false, opens = false;
    if (hevc) {
      const unsigned t = (nal[0] >> 1) & 0x3F;
      vcl = t < 32;
      // The top bit after the two-byte head is set on a picture's first slice segment.
      first_slice = vcl && nal.size() > 2 && (nal[2] & 0x80);
      key = t >= 16 && t <= 21;
      // Suffix SEI (40) is absent because it belongs behind the slices of its own picture.
      opens = t == 32 || t == 33 || t == 34 || t == 35 || t == 39;
    } else {
      const unsigned t = nal[0] & 0x1F;
      vcl = t == 1 || t == 5;
      // The slice header opens with the first macroblock number in Exp-Golomb code, where 0 is a
      // single 1 bit; later slices of the picture have that bit clear.
      first_slice = vcl && nal.size() > 1 && (nal[1] & 0x80);
      key = t == 5;
      opens = t == 6 || t == 7 || t == 8 || t == 9;
    }
    // Without have_vcl, an SPS, a PPS and the slice they serve would each begin a unit of their
    // own.
    if (out.empty() || (have_vcl && (opens || first_slice))) {
      out.emplace_back();
      have_vcl = false;
    }
    media_unit& u = out.back();
    static constexpr std::uint8_t kStart[4] = {0, 0, 0, 1};
    u.bytes.insert(u.bytes.end(), kStart, kStart + 4);
    u.bytes.insert(u.bytes.end(), nal.begin(), nal.end());
    if (vcl) have_vcl = true;
    if (key) u.key = true;
  }
  return out;
}

std::vector<media_unit> split_adts(std::span<const std::uint8_t> s) {
  std::vector<media_unit> out;
  std::size_t i = 0;
  while (i + 7 <= s.size()) {
    if (s[i] != 0xFF || (s[i + 1] & 0xF0) != 0xF0) break;
    // 13 bits over three bytes, header included: low bits 0, then 0x2E and 0x7F give 368 + 3 =
    // 371.
    const std::size_t len = ((s[i + 3] & 0x03) << 11) | (s[i + 4] << 3) | (s[i + 5] >> 5);
    // A length of 0 would loop for ever, and anything under 7 is shorter than the header. A bad or
    // cut frame ends the split; the frames before it are kept.
    if (len < 7 || i + len > s.size()) break;
    media_unit u;
    u.bytes.assign(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(i + len));
    out.push_back(std::move(u));
    i += len;
  }
  return out;
}

std::vector<std::uint8_t> media_frame(MediaFrameHead head, std::span<const std::uint8_t> payload) {
  head.Length = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> out(kFrameHeadSize + payload.size());
  write_frame_head(head, out.data());
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), out.begin() + kFrameHeadSize);
  return out;
}

MediaFrameHead video_head(std::uint8_t type, std::uint8_t codec, std::uint64_t time_us, std::uint16_t width,
                          std::uint16_t height, std::uint32_t frame_no) {
  MediaFrameHead h;
  h.FrameType = type;
  h.Codec = codec;
  h.TimeUs = time_us;
  h.FrameNo = frame_no;
  h.SetWidth(width);
  h.SetHeight(height);
  h.SetFrameRate(25);
  return h;
}

MediaFrameHead audio_head(std::uint8_t codec, std::uint64_t time_us, std::uint32_t sample_rate,
                          std::uint8_t channels, std::uint16_t block_size, std::uint32_t frame_no) {
  MediaFrameHead h;
  h.FrameType = 'A';
  h.Codec = codec;
  h.TimeUs = time_us;
  h.FrameNo = frame_no;
  h.SetSampleRate(sample_rate);
  h.SetChannels(channels);
  h.SetBits(16);
  h.SetBlockSize(block_size);
  return h;
}

namespace {

// Null when the text is not valid JSON. A member looked up in that is null again and a loop over
// it runs zero times, so a failed probe ends as an empty list.
Json::Value parse_json(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errs;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  if (!r->parse(text.data(), text.data() + text.size(), &v, &errs)) return Json::Value();
  return v;
}

}  // namespace

std::vector<probe_packet> probe_packets(const std::string& path) {
  const Json::Value v = parse_json(command_output(
      "ffprobe -v error -show_entries packet=stream_index,pts,dts,duration,size,pos,flags -of json '" + path +
      "' 2>/dev/null"));
  std::vector<probe_packet> out;
  for (const auto& p : v["packets"]) {
    probe_packet q;
    q.stream = p["stream_index"].asInt();
    q.pts = p.isMember("pts") ? p["pts"].asInt64() : -1;
    q.dts = p.isMember("dts") ? p["dts"].asInt64() : -1;
    q.duration = p.isMember("duration") ? p["duration"].asInt64() : -1;
    // ffprobe prints size and pos as JSON strings, the times as numbers.
    q.size = std::stoll(p["size"].asString());
    q.pos = p.isMember("pos") ? std::stoll(p["pos"].asString()) : -1;
    q.key = p["flags"].asString().find('K') != std::string::npos;
    out.push_back(q);
  }
  return out;
}

Json::Value probe_streams(const std::string& path) {
  return parse_json(command_output("ffprobe -v error -show_streams -of json '" + path + "' 2>/dev/null"))["streams"];
}

std::string decode_errors(const std::string& path) {
  // Decodes everything and throws the result away; at this log level an empty string means ffmpeg
  // had no error to report.
  return command_output("ffmpeg -nostdin -hide_banner -v error -i '" + path + "' -f null - 2>&1");
}

Json::Value walk_boxes(const std::string& path) {
  // The walker lives beside this file.
  const std::string walker = (std::filesystem::path(__FILE__).parent_path() / "mp4_walk.py").string();
  return parse_json(command_output("python3 '" + walker + "' '" + path + "'"));
}

// walk must describe the same file. The first box with that path counts: offset 32, header 8 and
// size 100 give bytes 40 up to 132. Empty if no box matches or it runs past the file's end.
std::vector<std::uint8_t> box_payload(const std::string& path, const Json::Value& walk, const std::string& box) {
  for (const auto& b : walk["boxes"]) {
    if (b["path"].asString() != box) continue;
    const auto bytes = read_whole_file(path);
    const std::size_t off = b["offset"].asUInt64() + b["header"].asUInt64();
    const std::size_t end = b["offset"].asUInt64() + b["size"].asUInt64();
    if (end > bytes.size() || off > end) return {};
    return {bytes.begin() + static_cast<std::ptrdiff_t>(off), bytes.begin() + static_cast<std::ptrdiff_t>(end)};
  }
  return {};
}

}  // namespace kavro::test
