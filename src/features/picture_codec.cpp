// Picture answers of the device and the picture files made from them.
#include "features/picture_codec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/platform.h"
#include "runtime/runtime.h"

namespace kavro {

namespace {

// A folder with this many numbered pictures in a row is not worth walking.
constexpr int kMaxNumberTries = 100000;
// Paths longer than this many UTF-16 units (with the final NUL) are refused,
// as the system's folder calls refuse them.
constexpr std::size_t kMaxPathUnits = 520;

// Counts the units by looking at lead bytes only: a two-byte "é" gives 1, a four-byte emoji gives
// 2. The text is not checked for valid UTF-8.
std::size_t utf16_units(const char* s) {
  std::size_t n = 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(s); *p != 0; ++p) {
    if ((*p & 0xC0u) == 0x80u) continue;  // continuation byte
    n += (*p >= 0xF0u) ? 2 : 1;           // four-byte sequences need a surrogate pair
  }
  return n;
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Looks at the entry itself and does not follow a link, so a link whose target is missing still
// counts as existing.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

bool make_directory(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directory(path, ec);
  // An error is forgiven when the folder is there afterwards, as when another thread made it in
  // the meantime.
  return !ec || is_directory(path);
}

}  // namespace

std::vector<std::uint8_t> make_thumbnail_block(std::span<const std::uint8_t> info,
                                               std::span<const std::uint8_t> frame) {
  // A frame of 1000 bytes gives a block of 1144. The info is cut at 140 bytes, so bytes 140 to 143
  // stay zero.
  const std::size_t size = frame.empty() ? kThumbnailBlockWithoutPicture : kThumbnailFrameOffset + frame.size();
  std::vector<std::uint8_t> block(size, 0);
  std::memcpy(block.data(), info.data(), std::min(info.size(), kThumbnailInfoKept));
  if (!frame.empty()) std::memcpy(block.data() + kThumbnailFrameOffset, frame.data(), frame.size());
  return block;
}

thumbnail_picture read_thumbnail_block(std::span<const std::uint8_t> block) {
  thumbnail_picture out;
  // With at least 192 bytes, the info fields and the 40-byte frame head at 144 can be read below
  // without further checks. The early returns that set no status report "no picture", the default.
  if (block.size() < kThumbnailBlockWithoutPicture) return out;
  const std::uint8_t* info = block.data();
  if (load_le32(info + kThumbnailInfoFlagOffset) == 0) return out;
  const std::uint16_t format = load_le16(info + 8);
  if (format == 0) {
    out.status = kThumbnailFormatZero;
    return out;
  }
  if (format != 1 && format != 2) {
    out.status = kThumbnailUnknownFormat;
    return out;
  }
  const auto frame = block.subspan(kThumbnailFrameOffset);
  // Held in 64 bits so that adding the head size cannot wrap. In a block of 1144 bytes the frame
  // part has 1000, so a length of 960 is accepted and 961 is not.
  const std::uint64_t length = load_le32(frame.data() + 12);
  if (block.size() == kThumbnailBlockWithoutPicture || std::memcmp(frame.data(), kFrameMagic, 4) != 0 ||
      kFrameHeadSize + length > frame.size())
    return out;  // the info promised a picture that did not come whole
  out.status = format == 1 ? kThumbnailJpeg : kThumbnailPng;
  out.extension = format == 1 ? ".jpg" : ".png";
  out.payload = frame.subspan(kFrameHeadSize, static_cast<std::size_t>(length));
  return out;
}

bool channel_info_is_png(std::span<const std::uint8_t> kept_info) {
  // An info too short to hold the format byte counts as not PNG.
  return kept_info.size() > kChannelInfoFormatOffset && kept_info[kChannelInfoFormatOffset] == 2;
}

std::span<const std::uint8_t> frame_payload(std::span<const std::uint8_t> frame) {
  if (frame.size() < kFrameHeadSize) return {};
  // The head's length is cut to what is really there: a 1000-byte frame that declares 5000 gives
  // 960 bytes.
  const std::size_t length = std::min<std::size_t>(frame_data_length_at(frame.data()), frame.size() - kFrameHeadSize);
  return frame.subspan(kFrameHeadSize, length);
}

// ---------------------------------------------------------------------------
// Pack reader
// ---------------------------------------------------------------------------

picture_pack_reader::picture_pack_reader(std::size_t info_kept, std::size_t flag_offset)
    : info_kept_(std::min(info_kept, kThumbnailInfoKept)), flag_offset_(flag_offset) {}

// Sorts one pack by its type and by whether this reader keeps infos. The end pack counts in both
// modes, no-data only without infos and the info pack only with them; the rest goes to the
// assembler.
picture_pack_reader::what picture_pack_reader::add(const pack_view& pack) {
  const std::uint8_t type = pack.head.PackType;
  if (type == kPicturePackEnd) return what::end;
  if (info_kept_ == 0 && type == kPicturePackNoData) return what::no_data;
  if (info_kept_ != 0 && type == kPicturePackInfo) {
    received_.assign(pack.data.begin(), pack.data.end());
    // Grown so that the flag can be read whatever the info's length. With 40 bytes kept and the
    // flag at 12, an info of 10 bytes becomes 40, its flag reads 0 and the answer is no_picture. A
    // longer info stays whole here.
    received_.resize(std::max({received_.size(), info_kept_, flag_offset_ + 4}), 0);
    // Leaves kept_ untouched, so after no_picture the info to look at is received_info().
    if (load_le32(received_.data() + flag_offset_) == 0) return what::no_picture;
    kept_.fill(0);
    std::memcpy(kept_.data(), received_.data(), info_kept_);
    return what::info_kept;
  }
  // Any other pack goes to the assembler, which drops a frame that a control
  // pack interrupts.
  return frame_assembler_add_pack(frames_, pack) == 1 ? what::frame : what::nothing;
}

// Only the assembler is put back; the received and kept infos stay until the next info pack
// replaces them.
void picture_pack_reader::reset() {
  frame_assembler_release(frames_);
  frames_.wait_for_key = 0;
  frames_.frame_offset = 0;
  frames_.completed = 1;
}

// ---------------------------------------------------------------------------
// Picture files
// ---------------------------------------------------------------------------

bool write_picture_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  platform::file f;
  if (f.open(path, platform::file_mode::write) != 0) return false;
  const bool written = f.write(bytes.data(), bytes.size()) == static_cast<std::int64_t>(bytes.size());
  // The close runs even after a short write, so the file is closed before it is removed, and its
  // result counts because buffered data may fail only then.
  const bool closed = f.close() == 0;
  if (written && closed) return true;
  std::remove(path.c_str());
  return false;
}

// Calls `next_number` once for each try, so it must give a new number each time; otherwise a taken
// name would be tried until the tries run out.
std::string write_numbered_picture(const std::string& folder, const std::function<std::int64_t()>& next_number,
                                   const char* extension, std::span<const std::uint8_t> picture) {
  for (int i = 0; i < kMaxNumberTries; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "/%lld%s", static_cast<long long>(next_number()), extension);
    std::string path = folder + name;
    platform::file f;
    // Creating and testing for the name are one step, so two jobs writing to one folder cannot
    // both get the same file.
    const std::int32_t r = f.open(path, platform::file_mode::create_new);
    if (r == -4) continue;  // taken, by an earlier run or another job
    // Any other failure ends the search, since it does not say that the name is taken.
    if (r != 0) return {};
    const bool written = f.write(picture.data(), picture.size()) == static_cast<std::int64_t>(picture.size());
    const bool closed = f.close() == 0;
    if (!written || !closed) {
      std::remove(path.c_str());
      return {};
    }
    return path;
  }
  return {};
}

bool CreateDirectoryPath(const char* utf8_path) {
  // The added 1 is the final NUL: a path of 519 units passes, one of 520 is refused.
  if (utf8_path == nullptr || *utf8_path == 0 || utf16_units(utf8_path) + 1 > kMaxPathUnits) return false;
  std::string path(utf8_path);
  if (is_directory(path)) return true;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Every level from the first on, absolute paths included: "/a/b" makes
  // "/a" before "/a/b" when it is missing.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    // A prefix that exists is taken as it is, even if it is not a folder; making the level below
    // it then fails and the call returns false.
    if (!exists(prefix) && !make_directory(prefix)) {
      log_print(log_err, mod_important, "CreateDirectoryPath: cannot make %s\n", prefix.c_str());
      return false;
    }
  }
  if (!make_directory(path)) {
    log_print(log_err, mod_important, "CreateDirectoryPath: cannot make %s\n", path.c_str());
    return false;
  }
  return true;
}

// The first item's size field sets the step for the whole array, so the caller's items must all be
// laid out at that size.
std::vector<std::uint8_t> copy_items(const std::uint8_t* items, std::uint32_t count, std::size_t slot,
                                     bool set_size) {
  std::vector<std::uint8_t> out;
  if (items == nullptr || count == 0) return out;
  const std::uint32_t declared = load_le32(items);
  if (declared < 4) return out;
  out.assign(static_cast<std::size_t>(count) * slot, 0);
  // Equal sizes need no reshaping: the array is copied in one go and the size fields stay as the
  // caller wrote them.
  if (declared == slot) {
    std::memcpy(out.data(), items, out.size());
    return out;
  }
  // For a declared size of 20 and a slot of 32, items at 0, 20 and 40 land at 0, 32 and 64, each
  // followed by 12 zero bytes. A declared size of 48 steps by 48 and keeps the first 32 bytes of
  // each.
  const std::size_t take = std::min<std::size_t>(declared, slot);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* to = out.data() + i * slot;
    std::memcpy(to, items + i * static_cast<std::size_t>(declared), take);
    // Must follow the copy, which has just put the caller's size in the same four bytes.
    if (set_size) store_le32(to, static_cast<std::uint32_t>(slot));
  }
  return out;
}

const char* check_thumbnail_start(const char* folder, const void* items, std::int32_t count, std::size_t item_size,
                                  std::size_t max_payload) {
  constexpr std::size_t kMaxFolder = 255;
  if (folder == nullptr || *folder == 0) return "no folder";
  // A folder cut to fit would be another folder: refused instead.
  if (std::strlen(folder) > kMaxFolder) return "folder longer than 255 bytes";
  // Runs before the items are checked, so a start refused for its items may already have made the
  // folder.
  if (!CreateDirectoryPath(folder)) return "folder cannot be made";
  if (items == nullptr || count <= 0) return "no items";
  // `count` is positive by now, so the cast keeps its value, and the 64-bit product does not wrap
  // where size_t has 32 bits. A list that exactly fills max_payload is accepted.
  if (static_cast<std::uint64_t>(count) * item_size > max_payload) return "too many items";
  return nullptr;
}

}  // namespace kavro
