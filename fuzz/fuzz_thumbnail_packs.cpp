// Thumbnail and picture answers: the input is a selector byte (0 playback
// thumbnails, 1 channel thumbnails, 2 get picture) and a run of packs, each a
// u16 length followed by that many bytes. Every pack that parses goes to the
// pack reader; every info it keeps and every frame it completes becomes what
// the job would build of it (answer block and status, channel file name,
// picture result), and every picture handed on must lie inside its frame.
#include "features/get_picture.h"
#include "features/picture_codec.h"
#include "fuzz_common.h"

using namespace kavro;
using namespace kavro_fuzz;

namespace {

void check_playback(picture_pack_reader& r, picture_pack_reader::what got) {
  std::vector<std::uint8_t> block;
  if (got == picture_pack_reader::what::no_picture) block = make_thumbnail_block(r.received_info(), {});
  else if (got == picture_pack_reader::what::frame) block = make_thumbnail_block(r.kept_info(), r.frame());
  else return;
  const thumbnail_picture p = read_thumbnail_block(block);
  if (p.status < 1 || p.status > 6) fail("status outside the table");
  if (got == picture_pack_reader::what::no_picture && p.status != kThumbnailNoPicture)
    fail("an info without a picture gave a picture");
  if (!p.payload.empty()) {
    if (p.payload.data() < block.data() + kThumbnailFrameOffset + kFrameHeadSize ||
        p.payload.data() + p.payload.size() > block.data() + block.size())
      fail("picture outside its block");
    touch(p.payload.data(), p.payload.size());
  }
  if ((p.status == kThumbnailJpeg || p.status == kThumbnailPng) != (p.extension != nullptr))
    fail("a file name without a picture");
}

void check_frame(std::span<const std::uint8_t> frame) {
  const KavroPictureResult r = picture_result_of(frame);
  if (r.picture == nullptr) return;
  if (r.picture < frame.data() + kFrameHeadSize || r.picture + r.length > frame.data() + frame.size())
    fail("picture outside its frame");
  if (r.format != 1 && r.format != 5) fail("format outside 1 and 5");
  touch(r.picture, r.length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int kind = data[0] % 3;
  picture_pack_reader reader(kind == 0 ? kThumbnailInfoKept : kind == 1 ? kChannelInfoKept : 0,
                             kind == 0 ? kThumbnailInfoFlagOffset : kChannelInfoFlagOffset);
  std::size_t at = 1;
  while (size - at >= 2) {
    const std::size_t n = std::min<std::size_t>(load_le16(data + at), size - at - 2);
    const std::uint8_t* p = data + at + 2;
    at += 2 + n;
    const auto pack = parse_pack({p, n});
    if (!pack) continue;
    const auto got = reader.add(*pack);
    if (got == picture_pack_reader::what::end) {
      reader.reset();
      continue;
    }
    if (got == picture_pack_reader::what::no_picture || got == picture_pack_reader::what::info_kept) {
      touch(reader.received_info().data(), reader.received_info().size());
      if (kind == 1) (void)channel_info_is_png(reader.kept_info());
    }
    if (got == picture_pack_reader::what::frame) {
      if (reader.frame().size() < kFrameHeadSize) fail("frame shorter than its head");
      check_frame(reader.frame());
    }
    if (kind == 0) check_playback(reader, got);
  }
  return 0;
}
