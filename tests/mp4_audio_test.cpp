// The audio path of the MP4 writer: G.726 and G.711 decoding against
// ffmpeg's decoders on the same bitstream, and the FLAC encoder wrapper.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "record/flac_encoder.h"
#include "record/g726.h"
#include "record/mp4/mp4.h"
#include "support/media_fixture.h"

namespace kavro {
namespace {

// Writes the coded bytes to a temp file, has ffmpeg turn them into mono 16-bit PCM and loads the
// result. Raw G.726 and G.711 streams carry no header, so input_args has to name the format and
// rate, and it must stand before -i to apply to the input.
std::vector<std::int16_t> ffmpeg_decode(const std::vector<std::uint8_t>& coded, const std::string& input_args) {
  const std::string in = test::media_temp_dir() + "/coded.bin";
  test::write_whole_file(in, coded);
  const auto raw = test::read_whole_file("/dev/null");
  const std::string out = test::media_temp_dir() + "/decoded.pcm";
  // The file names are the same on every call, so -y is needed to overwrite the previous output. A
  // failed run returns an empty vector, which callers catch through their size checks.
  if (test::run_command("ffmpeg -nostdin -hide_banner -loglevel error -y " + input_args + " -i '" + in +
                        "' -f s16le -ac 1 '" + out + "'") != 0)
    return {};
  const auto bytes = test::read_whole_file(out);
  // Halving rounds down, so an odd trailing byte is dropped. The copy takes the s16le bytes as
  // they are, which relies on a little-endian host.
  std::vector<std::int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}

TEST(G726Decoder, MatchesFfmpegAtEveryRate) {
  if (!test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  const auto pcm = test::make_pcm8k(2.0);
  ASSERT_EQ(pcm.size(), 32000u);
  for (int code_size = 2; code_size <= 5; ++code_size) {
    SCOPED_TRACE("code size " + std::to_string(code_size));
    const auto coded = test::encode_g726(pcm, code_size);
    ASSERT_FALSE(coded.empty());
    const auto theirs = ffmpeg_decode(coded, "-f g726 -code_size " + std::to_string(code_size) + " -ar 8000");
    g726_state s;
    // The rate index is the code size less 2, so 2 to 5 bits map to 0 to 3, and at 8000 samples a
    // second to 16000 to 40000 bit/s.
    ASSERT_EQ(g726_init(s, code_size - 2), 0);
    EXPECT_EQ(s.bit_rate, static_cast<std::uint32_t>(code_size * 8000));
    // Fed in uneven pieces: the bits left over carry from one call to the next.
    std::vector<std::int16_t> ours(coded.size() * 8 / code_size + 8);
    // Counts the samples so far and doubles as the write offset into ours. A 37-byte piece is 296
    // bits: 3-bit codes give 98 samples and leave 2 bits, 5-bit codes give 59 and leave 1.
    std::size_t n = 0;
    for (std::size_t off = 0; off < coded.size(); off += 37)
      n += g726_decode_bytes(s, coded.data() + off, std::min<std::size_t>(37, coded.size() - off), ours.data() + n);
    ours.resize(n);
    // Must stop the test on a mismatch, because the loop below indexes theirs up to the size of
    // ours.
    ASSERT_EQ(ours.size(), theirs.size());
    std::size_t differ = 0;
    int worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      const int d = std::abs(ours[i] - theirs[i]);
      if (d) ++differ;
      worst = std::max(worst, d);
    }
    std::printf("G.726 %d bits: %zu of %zu samples differ from ffmpeg, at most by %d\n", code_size, differ,
                ours.size(), worst);
    EXPECT_LE(worst, 4);
    EXPECT_EQ(differ, 0u);
  }
}

TEST(G726Decoder, CodesCarryAcrossBlocks) {
  g726_state s;
  ASSERT_EQ(g726_init(s, 1), 0);  // 24 kbit/s, 3-bit codes
  std::vector<std::uint8_t> block(160, 0x5A);
  std::vector<std::int16_t> out(1000);
  // 160 bytes are 1280 bits: 426 codes of 3 bits use 1278, and the other 2 wait in the reservoir.
  EXPECT_EQ(g726_decode_bytes(s, block.data(), block.size(), out.data()), 426u);
  EXPECT_EQ(s.reservoir_bits, 2u);
  EXPECT_EQ(g726_decode_bytes(s, block.data(), block.size(), out.data()), 427u);  // 2 + 1280 bits
  // Index 4 is one past the highest rate; init must refuse it and leave the state as it was, which
  // the marker value 7 shows.
  g726_state untouched;
  untouched.bit_rate = 7;
  EXPECT_EQ(g726_init(untouched, 4), -1);
  EXPECT_EQ(untouched.bit_rate, 7u);
}

TEST(G711Decoder, MatchesFfmpegExactly) {
  if (!test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  std::vector<std::uint8_t> all(256);
  // The counter is an int because a std::uint8_t would wrap before reaching 256 and loop forever.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  for (bool mu : {false, true}) {
    SCOPED_TRACE(mu ? "mu-law" : "A-law");
    const auto theirs = ffmpeg_decode(all, mu ? "-f mulaw -ar 8000 -ac 1" : "-f alaw -ar 8000 -ac 1");
    ASSERT_EQ(theirs.size(), 256u);
    for (int i = 0; i < 256; ++i)
      EXPECT_EQ(mu ? ulaw_to_linear(static_cast<std::uint8_t>(i)) : alaw_to_linear(static_cast<std::uint8_t>(i)),
                theirs[i])
          << i;
  }
}

// Opens the encoder's protected callbacks to the test.
class open_encoder : public qx::flac_encoder {
 public:
  using qx::flac_encoder::write_callback;
};

TEST(FlacEncoder, QueuesWholeFramesAndKeepsStreamInfo) {
  open_encoder e;
  const std::vector<std::uint8_t> bytes(1001, 0xAB);
  e.write_callback(bytes.data(), 1000, 1152, 3);
  // Each queued entry is a 40-byte header plus the payload, padded to a multiple of 8: 40 + 1000
  // is already 1040, while 40 + 1001 = 1041 becomes 1048.
  EXPECT_EQ(e.frames().Size(), 1040u);
  e.write_callback(bytes.data(), 1001, 1152, 4);
  EXPECT_EQ(e.frames().Size(), 1040u + 1048u);
  const std::uint8_t* h = e.frames().Data();
  EXPECT_EQ(std::memcmp(h, "QXFm", 4), 0);
  EXPECT_EQ(h[4], 'A');
  EXPECT_EQ(h[5], 200);
  EXPECT_EQ(load_le32(h + 8), 3u);
  // The header holds the payload length without padding, so a reader has to redo the rounding to
  // find the next entry.
  EXPECT_EQ(load_le32(h + 12), 1000u);

  open_encoder real;
  ASSERT_TRUE(real.configure(8000, 1, 16));
  // A 4-byte metadata block header followed by the 34-byte STREAMINFO body.
  ASSERT_EQ(real.metadata().size(), 38u);
  EXPECT_EQ(real.metadata()[0], 0x80);  // STREAMINFO, flagged as the last block
  std::vector<std::int16_t> pcm(3000, 100);
  ASSERT_TRUE(real.feed(pcm.data(), pcm.size()));
  EXPECT_TRUE(real.finish());
  // Two whole blocks of 1152 and the 696 samples of the tail.
  std::size_t frames = 0;
  while (!real.frames().Empty()) {
    // Read the length before consuming, since Consume drops the header that holds it.
    const std::uint32_t len = load_le32(real.frames().Data() + 12);
    real.frames().Consume((40 + len + 7) & ~7u);
    ++frames;
  }
  EXPECT_EQ(frames, 3u);

  open_encoder bad;
  EXPECT_FALSE(bad.configure(0, 1, 16));
  EXPECT_FALSE(bad.ready());
}

TEST(ByteFifo, MovesToTheFrontBeforeGrowing) {
  qx::ByteFifo f(16);
  const std::uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  f.Append(data, 12);
  f.Consume(8);
  // Only 4 bytes are free behind the write position, so this append fits in 16 only by reusing the
  // 8 consumed ones.
  f.Append(data, 10);  // 4 unread + 10 fit once moved to the front
  EXPECT_EQ(f.Capacity(), 16u);
  EXPECT_EQ(f.Size(), 14u);
  EXPECT_EQ(f.Data()[0], 9);
  // 14 + 16 exceeds the capacity, so here the buffer has to grow.
  f.Append(data, 16);
  EXPECT_EQ(f.Size(), 30u);
  // A null source adds nothing, even with a nonzero length.
  f.Append(nullptr, 5);
  EXPECT_EQ(f.Size(), 30u);
}

}  // namespace
}  // namespace kavro
