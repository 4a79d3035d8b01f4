// The RIFF AVI container of the AVI record file: a fixed 2048-byte header
// area, one video stream ("H264" or "hvc1") and at most one audio stream,
// "idx1", and two additions of our own that make every frame restorable with
// its head: the 40-byte frame head stored right after each chunk (outside the
// chunk's declared size, so players never see it) and a trailing "JUNK" chunk
// with the time of every video frame. Private to src/record/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace kavro {

inline constexpr std::uint32_t kAviHeaderSize = 2048;
// Keeps every offset and RIFF size well inside 31 bits.
inline constexpr std::uint64_t kAviFileLimit = 2'000'000'000;
inline constexpr std::uint32_t kAviVideoExtra = 40;  // the frame head after a video chunk
inline constexpr std::uint32_t kAviAudioExtra = 48;  // head, block head, 4 zero bytes after an audio chunk
inline constexpr std::uint32_t kAviNoAudioStream = 99;
inline constexpr std::uint32_t kAviKeyFlag = 0x10;   // "idx1" flag of a key video chunk
// Index and frame-time arrays grow by this many entries at a time.
inline constexpr std::size_t kAviArrayStep = 4096;

// avi_read_frame results.
inline constexpr int kAviVideoFrame = 1;
inline constexpr int kAviAudioFrame = 2;
inline constexpr int kAviEnd = 0;             // end of data or a read error
inline constexpr int kAviVideoTooLarge = -1;  // the chunk stays unread
inline constexpr int kAviAudioTooLarge = -2;  // the chunk stays unread
inline constexpr int kAviNoFrameHead = -8;    // a chunk without a head of ours: a file of another writer

struct avi_index_entry {
  std::uint32_t fourcc = 0;  // the four characters as a little-endian word
  std::uint32_t flags = 0;
  std::uint32_t offset = 0;  // of the chunk's fourcc, absolute or from the "movi" fourcc
  std::uint32_t size = 0;    // declared size
};

// One video chunk of a file opened for reading.
struct avi_video_entry {
  std::uint32_t data_pos = 0;
  std::uint32_t data_len = 0;
  std::uint8_t key = 0;        // 'I' chunk ("00db") or 'V' frame: a seek target
  std::uint32_t key_pos = 0;   // data position of the 'I' frame it decodes from
  std::uint32_t key_index = 0;
  std::uint8_t lead_in = 0;
};

struct avi_file {
  platform::file fd;
  std::uint32_t mode = 0;  // 0 writing, 1 reading

  // Whole seconds of the first chunk written and of the latest one.
  std::uint32_t first_time = 0;
  std::uint32_t last_time = 0;

  // Video stream.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bit_count = 0;
  double frame_rate = 0;
  char compressor[4] = {};
  std::uint32_t video_frames = 0;
  char video_tag[4] = {};
  std::uint32_t video_read_pos = 0;  // video chunks read so far

  // Audio stream.
  std::uint32_t wave_tag = 0;
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t bits_per_sample = 0;
  std::uint32_t block_data_size = 0;  // coded bytes per chunk
  std::uint32_t bit_rate = 0;         // bits per second
  std::uint32_t audio_stream = kAviNoAudioStream;
  std::uint32_t audio_bytes = 0;
  char audio_tag[4] = {};

  std::uint32_t pos = 0;  // where the next chunk goes (writing)

  std::vector<avi_index_entry> index;
  std::vector<avi_video_entry> video_index;  // reading
  std::uint32_t movi_pos = 0;                // just after the "movi" fourcc (reading)
  std::vector<std::uint64_t> frame_times;    // TimeUs per video frame, in writing order

  std::uint8_t discontinuity_pending = 0;
  std::uint8_t no_lead_in = 1;
  std::uint32_t jump_index = 0;  // 0: no jump pending (index 0 is never a jump target)
  std::uint32_t jump_pos = 0;
};

// A zeroed record on a file opened for reading and writing, created when
// missing and not truncated (the first video chunk empties it). Null on failure.
std::unique_ptr<avi_file> avi_open_write(std::string_view utf8_path);

// One chunk: fourcc, declared size, the data, then `extra` of which the first
// `counted_extra` bytes belong to the declared size, then a zero byte when the
// total is odd. On failure the position stays at the chunk's start, so the
// next chunk overwrites the partial one.
int avi_write_chunk(avi_file& f, const char* fourcc, std::span<const std::uint8_t> data,
                    std::span<const std::uint8_t> extra, std::uint32_t counted_extra = 0);
// -1 when the array cannot grow.
int avi_add_index(avi_file& f, const char* fourcc, std::uint32_t flags, std::uint32_t offset, std::uint32_t size);
// A video chunk ("00db" when key, else "00dc") followed by the frame head.
// With head_copy the chunk also declares and holds a copy of the head after
// the payload (frames after a change of video format).
int avi_write_video(avi_file& f, std::span<const std::uint8_t> data, bool key, const std::uint8_t* head,
                    bool head_copy = false);
// An "01wb" chunk followed by `extra` (48 bytes from the AVI record file).
int avi_write_audio(avi_file& f, std::span<const std::uint8_t> data, std::span<const std::uint8_t> extra);
// Writes the 2048-byte header area (and at close "idx1" and the frame-time
// chunk first); leaves the position at 2048.
int avi_finish_header(avi_file& f, bool with_audio, bool at_close);
// Finishes a file opened for writing; closes and frees the record.
int avi_close(std::unique_ptr<avi_file> f);

// Null when the file cannot be opened or is not an AVI file we can index.
std::unique_ptr<avi_file> avi_open_read(std::string_view utf8_path);
// Reads the next chunk in file order into `buffer`: 1 video, 2 audio (the
// head first, then the payload), 0 end, -1/-2 too large (*needed then holds
// the buffer size the chunk takes, and the file stays at it), -8 no head.
int avi_read_frame(avi_file& f, std::uint8_t* buffer, std::size_t size, std::size_t* needed = nullptr);

// Microseconds per frame as the header writes it: from the frame rate, or when
// the stream gave none, the mean gap of the frame times (40 ms for fewer than two).
std::uint32_t avi_us_per_frame(const avi_file& f);

}  // namespace kavro
