// What the picture jobs read of the device's answers, free of I/O: the info
// packs before each thumbnail, the answer blocks the playback-thumbnail job
// queues, the pack reader that turns the packs of one answer into infos,
// whole frames and the end, and the picture files named by a number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace kavro {

// Pack types of the picture answers.
inline constexpr std::uint8_t kPicturePackNoData = 2;   // get picture: the device has nothing
inline constexpr std::uint8_t kPicturePackEnd = 3;      // the device has sent everything
inline constexpr std::uint8_t kPicturePackInfo = 5;     // a thumbnail info

// Playback thumbnails: the info is kept up to 140 bytes; u32 length, u32
// picture flag (0: no picture follows), u16 picture format (1 JPEG, 2 PNG).
inline constexpr std::size_t kThumbnailInfoKept = 140;
inline constexpr std::size_t kThumbnailInfoFlagOffset = 4;
inline constexpr std::size_t kThumbnailFrameOffset = 144;
inline constexpr std::size_t kThumbnailBlockWithoutPicture = 192;
// Channel thumbnails: the info is kept up to 40 bytes; u32 picture flag at 12,
// u8 picture format at 17 (2 PNG, anything else JPEG).
inline constexpr std::size_t kChannelInfoKept = 40;
inline constexpr std::size_t kChannelInfoFlagOffset = 12;
inline constexpr std::size_t kChannelInfoFormatOffset = 17;

// Thumbnail statuses as the result callbacks report them.
inline constexpr std::uint32_t kThumbnailUnknownFormat = 1;
inline constexpr std::uint32_t kThumbnailWriteFailed = 2;
inline constexpr std::uint32_t kThumbnailNoPicture = 3;
inline constexpr std::uint32_t kThumbnailFormatZero = 4;
inline constexpr std::uint32_t kThumbnailJpeg = 5;
inline constexpr std::uint32_t kThumbnailPng = 6;

// The answer block of one playback thumbnail: the info (at most 140 bytes,
// zero-filled) at 0 and the whole frame at 144; without a frame the block is
// the 192 bytes of the info and zeros.
std::vector<std::uint8_t> make_thumbnail_block(std::span<const std::uint8_t> info,
                                               std::span<const std::uint8_t> frame);

// What the save worker makes of a block: a status of 1, 3 or 4 (nothing to
// write), or 5 or 6 with the picture's bytes inside the block. A block whose
// frame does not lie whole inside it counts as one without a picture.
struct thumbnail_picture {
  std::uint32_t status = kThumbnailNoPicture;
  std::span<const std::uint8_t> payload{};
  const char* extension = nullptr;  // ".jpg" or ".png" for 5 and 6
};
thumbnail_picture read_thumbnail_block(std::span<const std::uint8_t> block);

// Channel thumbnails: ".png" when the kept info's format byte is 2, else ".jpg".
bool channel_info_is_png(std::span<const std::uint8_t> kept_info);

// The packs of one thumbnail or picture answer, one at a time. Infos are
// copied zero-filled to `info_kept` bytes, so that a short info reads as
// "no picture"; frames come only whole from the assembler.
class picture_pack_reader {
 public:
  // info_kept 0: no info packs (get picture; type 5 then goes to the assembler).
  picture_pack_reader(std::size_t info_kept, std::size_t flag_offset);
  picture_pack_reader(const picture_pack_reader&) = delete;
  picture_pack_reader& operator=(const picture_pack_reader&) = delete;

  enum class what {
    nothing,        // a pack that completed nothing
    no_picture,     // an info saying that no picture follows: see received_info()
    info_kept,      // an info kept for the picture that follows
    frame,          // a whole frame: see frame()
    no_data,        // pack type 2
    end,            // pack type 3
  };
  what add(const pack_view& pack);

  // The last info as received, zero-filled to at least info_kept bytes.
  std::span<const std::uint8_t> received_info() const { return received_; }
  // The info kept for the next picture, info_kept bytes (zeros when none came).
  std::span<const std::uint8_t> kept_info() const { return {kept_.data(), info_kept_}; }
  // The whole frame (40-byte head and payload) after what::frame.
  std::span<const std::uint8_t> frame() const { return frames_.frame(); }

  // A new answer: the assembler forgets a frame in progress and frees its block.
  void reset();

 private:
  std::size_t info_kept_;
  std::size_t flag_offset_;
  std::array<std::uint8_t, kThumbnailInfoKept> kept_{};
  std::vector<std::uint8_t> received_;
  frame_assembler frames_;
};

// The payload of a whole frame (head length bounded by the frame).
std::span<const std::uint8_t> frame_payload(std::span<const std::uint8_t> frame);

// Writes a picture as a new file "<folder>/<number><extension>" with the
// numbers `next_number` gives, until one names no file yet, so no file is
// overwritten; the write and the close are checked, and a picture that did
// not reach the disk whole is removed. The path written, or empty on failure.
std::string write_numbered_picture(const std::string& folder, const std::function<std::int64_t()>& next_number,
                                   const char* extension, std::span<const std::uint8_t> picture);

// Writes `bytes` to `path` (created or truncated); a short write or a failed
// close removes the file. True when the whole picture is in the file.
bool write_picture_file(const std::string& path, std::span<const std::uint8_t> bytes);

// Makes a folder and every missing level above it ('/' separates levels, a
// final '/' is ignored); true when the folder exists afterwards.
bool CreateDirectoryPath(const char* utf8_path);

// The item list of a thumbnail job as the device gets it: `count` slots of
// `slot` bytes, each taken from the caller's array stepping by the first
// item's declared size, at most `slot` bytes of it; `set_size` writes the
// slot size into each slot's size field. Empty when the caller's size is
// smaller than a size field.
std::vector<std::uint8_t> copy_items(const std::uint8_t* items, std::uint32_t count, std::size_t slot,
                                     bool set_size);

// The checks both thumbnail jobs make of a start: a folder of at most 255
// bytes, made with every missing level, and 1 or more items whose `item_size`
// slots fit `max_payload`. Null when the start may go on, else why not.
const char* check_thumbnail_start(const char* folder, const void* items, std::int32_t count, std::size_t item_size,
                                  std::size_t max_payload);

}  // namespace kavro
