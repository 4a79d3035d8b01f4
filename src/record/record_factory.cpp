// The container a download writes, chosen by its output name.
#include <cstring>

#include "record/avi_record_file.h"
#include "record/mp4_record_file.h"
#include "record/private_record.h"
#include "record/record.h"

namespace kavro {

record_container container_for_path(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  // A path without a dot yields none, which makes CreateRecordFile return null.
  if (dot == std::string_view::npos) return record_container::none;
  // At most three characters are taken and compared with case: "clip.mp4" gives "mp4", while
  // "clip.MP4" matches neither name and falls to private_file, as does "clip." with its empty
  // extension.
  const std::string_view ext = path.substr(dot + 1, 3);
  if (ext == "avi") return record_container::avi;
  if (ext == "mp4") return record_container::mp4;
  return record_container::private_file;
}

std::unique_ptr<CBaseRecordFile> CreateRecordFile(std::string_view path) {
  switch (container_for_path(path)) {
    case record_container::private_file:
      return std::make_unique<CQXPrivateRecordFile>();
    case record_container::avi:
      return std::make_unique<CQXAVIRecordFile>();
    case record_container::mp4:
      return std::make_unique<CQXMP4RecordFile>();
    case record_container::none:
      break;
  }
  // Reached for none alone, so a caller must test the pointer before using it.
  return nullptr;
}

}  // namespace kavro
