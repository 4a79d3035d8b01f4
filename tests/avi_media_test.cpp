// Our AVI files checked by tools we did not write: ffprobe counts one packet
// per frame and reports the stream parameters, ffmpeg decodes without a word.
#include "avi_test_util.h"

namespace kavro::test {
namespace {

// hevc picks the encoder and the splitter, codec_id goes into the frame heads. The two have to
// name the same codec.
struct VideoCase {
  bool hevc;
  std::uint8_t codec_id;
  const char* name;  // ffprobe's codec name
  int width, height;
};

// Each row has its own picture size, so a size fixed anywhere on the way would fail one of them.
const VideoCase kVideoCases[] = {
    {false, kVideoCodecH264, "h264", 320, 240},
    {true, kVideoCodecH265, "hevc", 352, 288},
};

// Encodes a stream, cuts it into access units, wraps each as a device frame and records them. The
// file is then judged by the outside tools and by our own reader.
TEST(AviMedia, RealStreamsPlayWithOnePacketPerFrame) {
  KAVRO_NEED_FFMPEG();
  for (const auto& c : kVideoCases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    video_options o;
    o.width = c.width;
    o.height = c.height;
    o.frames = 75;
    const auto es = c.hevc ? make_h265(o) : make_h264(o);
    const auto units = split_annexb(es, c.hevc);
    // Has to hold before the packet count means anything: one unit per picture, so 75 units must
    // give 75 packets.
    ASSERT_EQ(units.size(), 75u);
    const auto blocks = wrap_units(units, c.codec_id, static_cast<std::uint16_t>(c.width),
                                   static_cast<std::uint16_t>(c.height), 25);
    const auto path = dir / "real.avi";
    write_avi(path, blocks);

    const Json::Value probe = probe_streams(path);
    const Json::Value v = stream_of(probe, "video");
    EXPECT_EQ(v["codec_name"].asString(), c.name);
    EXPECT_EQ(v["width"].asInt(), c.width);
    EXPECT_EQ(v["height"].asInt(), c.height);
    // ffprobe reports this count as a JSON string, hence the conversion.
    EXPECT_EQ(std::stoi(v["nb_read_packets"].asString()), 75);
    // 75 frames of 40 ms are 3 seconds; one frame of tolerance is allowed.
    EXPECT_NEAR(std::stod(probe["format"]["duration"].asString()), 75 * 0.04, 0.04);
    EXPECT_EQ(decode_errors(path), "");

    // Every access unit comes back byte for byte, with its head.
    EXPECT_EQ(read_avi(path), blocks);
  }
}

// Joins two streams of different picture size into one recording, as when the format changes while
// it runs. No packet may be lost at the seam.
TEST(AviMedia, FormatChangeKeepsEveryPacket) {
  KAVRO_NEED_FFMPEG();
  scratch_dir dir;
  video_options big, small;
  big.width = 320;
  big.height = 240;
  small.width = 176;
  small.height = 144;
  auto blocks = wrap_units(split_annexb(make_h264(big), false), kVideoCodecH264, 320, 240, 25);
  // The second stream starts 40000 microseconds, one frame at 25 fps, after the last frame of the
  // first, so the times run on without a gap or a step back.
  const auto later = wrap_units(split_annexb(make_h264(small), false), kVideoCodecH264, 176, 144, 25,
                                load_le64(blocks.back().data() + 16) + 40000);
  ASSERT_EQ(blocks.size(), 50u);
  ASSERT_EQ(later.size(), 50u);
  blocks.insert(blocks.end(), later.begin(), later.end());
  const auto path = dir / "change.avi";
  write_avi(path, blocks);
  const Json::Value v = stream_of(probe_streams(path), "video");
  EXPECT_EQ(std::stoi(v["nb_read_packets"].asString()), 100);
  // The file has a single video stream header, and it keeps the size of the first format. The
  // second size survives in the frame heads, which the comparison below includes.
  EXPECT_EQ(v["width"].asInt(), 320);
  EXPECT_EQ(read_avi(path), blocks);
}

struct AudioCase {
  const char* name;
  std::uint8_t codec;
  // Size after coding: the G.711 codecs turn each 16-bit sample into one byte, PCM keeps two.
  int bytes_per_sample;  // coded bytes per 8 kHz sample
  const char* tag;       // ffprobe's codec_tag
  const char* codec_name;
};

const AudioCase kAudioCases[] = {
    {"A-law", kAudioCodecAlaw, 1, "0x0006", "pcm_alaw"},
    {"mu-law", kAudioCodecUlaw, 1, "0x0007", "pcm_mulaw"},
    {"16-bit PCM", kAudioCodecPcm16, 2, "0x0001", "pcm_s16le"},
};

// Device audio as the record file stores it: 40 ms blocks behind the 4-byte
// block head, one audio frame beside each video frame.
TEST(AviMedia, DeviceAudioDecodesBesideTheVideo) {
  KAVRO_NEED_FFMPEG();
  const auto pcm = make_pcm8k(3.0);
  // 3 seconds * 8000 samples * 2 bytes, which gives 75 pieces of 40 ms, one for each video frame.
  ASSERT_EQ(pcm.size(), 48000u);
  video_options o;
  o.frames = 75;
  const auto video = wrap_units(split_annexb(make_h264(o), false), kVideoCodecH264, 320, 240, 25);
  ASSERT_EQ(video.size(), 75u);
  for (const auto& c : kAudioCases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    // The second argument of encode_alaw selects mu-law; PCM goes in unchanged.
    std::vector<std::uint8_t> coded =
        c.codec == kAudioCodecPcm16 ? pcm : encode_alaw(pcm, c.codec == kAudioCodecUlaw);
    // 40 ms at 8 kHz are 320 samples: 320 bytes for the G.711 codecs, 640 for PCM. The assert
    // makes sure that 75 such pieces use up the coded data exactly, so the slices below stay in
    // range.
    const std::size_t codes = 320u * static_cast<std::size_t>(c.bytes_per_sample);
    ASSERT_EQ(coded.size(), 75 * codes);
    // The block size in the audio head counts the 4-byte block head too: 324 or 644.
    const auto block = static_cast<std::uint16_t>(codes + 4);
    std::vector<frame_block> blocks;
    for (std::size_t i = 0; i < video.size(); ++i) {
      blocks.push_back(video[i]);
      std::vector<std::uint8_t> payload = {0x00, 0x01, 0, 0};
      // Bytes 2 and 3 of the block head hold half the number of code bytes, 160 for 320 and 320
      // for 640.
      store_le16(payload.data() + 2, static_cast<std::uint16_t>(codes / 2));
      payload.insert(payload.end(), coded.begin() + static_cast<std::ptrdiff_t>(i * codes),
                     coded.begin() + static_cast<std::ptrdiff_t>((i + 1) * codes));
      // The audio frame takes its time from the video frame just before it, so both streams start
      // together and advance in the same 40 ms steps.
      blocks.push_back(media_frame(audio_head(c.codec, load_le64(video[i].data() + 16), 8000, 1, block), payload));
    }
    const auto path = dir / "audio.avi";
    write_avi(path, blocks);

    const Json::Value probe = probe_streams(path);
    const Json::Value a = stream_of(probe, "audio");
    const Json::Value v = stream_of(probe, "video");
    EXPECT_EQ(a["codec_name"].asString(), c.codec_name);
    EXPECT_EQ(a["codec_tag"].asString(), c.tag);
    EXPECT_EQ(a["sample_rate"].asString(), "8000");
    EXPECT_EQ(a["channels"].asInt(), 1);
    // Each audio frame holds a single block here, so packets and frames agree in number.
    EXPECT_EQ(std::stoi(a["nb_read_packets"].asString()), 75);
    EXPECT_EQ(std::stoi(v["nb_read_packets"].asString()), 75);
    // AVI gives an audio stream no duration of its own: the end of its last packet.
    EXPECT_NEAR(stream_end(path, "a"), stream_end(path, "v"), 0.04);
    // Compares with the true length as well, since two streams that are wrong by the same amount
    // would pass the check above.
    EXPECT_NEAR(stream_end(path, "a"), 3.0, 0.04);
    EXPECT_EQ(decode_errors(path), "");
    EXPECT_EQ(read_avi(path), expected_frames(blocks));
  }
}

}  // namespace
}  // namespace kavro::test
