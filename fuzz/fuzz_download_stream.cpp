// The download stream's frame path: whatever frames a device sends, as the
// stream client hands them over, through the download wrapper into a record
// file (start-code rewrite, part splits, percent texts, the host's refusals).
// Every status text must be JSON; the files must read back without a crash.
//
// Input: byte 0 chooses the container (bits 0-1: private, AVI, MP4, a name
// without extension) and a part limit (bit 2: 4 KiB); then records of u8
// control (bit 0: the host declines the frame),
// u16 length and that many bytes, handed over as one frame.
#include <json/json.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_common.h"
#include "record/record.h"
#include "stream/download_client.h"

using namespace kavro_fuzz;

namespace {

int g_decline = 0;
std::size_t g_parts = 0;  // parts the wrapper opened

int on_frame(const std::uint8_t*, std::int32_t length, void*) {
  if (length <= 0) fail("frame callback with an empty frame");
  return g_decline ? 0 : 1;
}

void on_status(const char* text, void*) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  if (!r->parse(text, text + std::strlen(text), &v, nullptr) || !v.isObject() || !v["status"].isString())
    fail("status text is not a JSON object with a status");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  static const std::string dir = "/tmp/kavro-fuzz-download-" + std::to_string(::getpid());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  static const char* const kNames[4] = {"/f.rec", "/f.avi", "/f.mp4", "/recording"};
  const std::string name = dir + kNames[data[0] & 3];
  qx::download_hooks hooks;
  hooks.frame_callback = on_frame;
  hooks.part_opened = [](bool, void*) { ++g_parts; };
  hooks.max_part_size = (data[0] & 4) ? 4096 : ~0ull;
  g_parts = 0;
  {
    auto w = qx::qx_download_client_wrapper::frames_only(name, 1 + (data[0] >> 3) * 4096u, hooks, on_status, nullptr);
    std::size_t at = 1;
    std::vector<std::uint8_t> frame;
    while (at + 3 <= size) {
      const std::uint8_t control = data[at];
      std::size_t n = data[at + 1] | (data[at + 2] << 8);
      at += 3;
      if (n > size - at) n = size - at;
      // A copy of the exact length, so that reads past it are seen.
      frame.assign(data + at, data + at + n);
      at += n;
      g_decline = control & 1;
      w->write_frame(frame.empty() ? nullptr : frame.data(), static_cast<std::int32_t>(frame.size()));
    }
  }
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    ++files;
    auto reader = kavro::CreateRecordFile(e.path().string());
    if (!reader || reader->Open(e.path().c_str(), true, nullptr, false, nullptr, false) != 0) continue;
    std::vector<std::uint8_t> buffer(1 << 16);
    for (int i = 0; i < 10000; ++i) {
      int n = static_cast<int>(buffer.size());
      if (reader->ReadFrame(buffer.data(), &n) != 0) break;
    }
  }
  // However the device times its frames, no part takes an earlier part's
  // name: one file for every part opened.
  if (files != g_parts) fail("a part was written over by a later one");
  return 0;
}
