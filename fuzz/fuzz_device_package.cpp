// The device-package check on arbitrary file bytes. With the first input byte
// odd the CRC field is set right before the check, so that the head and the
// section entries behind it are explored too.
#include <vector>

#include "features/remote_upgrade.h"
#include "fuzz_common.h"

using namespace kavro;
using namespace kavro_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  if (size < 1) return 0;
  std::vector<std::uint8_t> file(data + 1, data + size);
  if ((data[0] & 1) && file.size() >= 8) {
    std::uint32_t crc = upgrade_crc(0, {file.data(), 4});
    crc = upgrade_crc(crc, {file.data() + 8, file.size() - 8});
    store_le32(file.data() + 4, crc);
  }
  const auto sections = check_device_package(file);
  if (!sections) return 0;
  if (file.size() < kPackageHeadSize + sections->size() * kPackageEntrySize) fail("entries past the file");
  for (const package_section& s : *sections) {
    if (static_cast<std::uint64_t>(s.offset) + s.length > file.size()) fail("section past the file");
    touch(file.data() + s.offset, s.length);
  }
  const std::size_t n = sections->size();
  const auto body = package_request_body(1, file, n, upgrade_file_name("dir/fw.pkg"));
  if (body.size() != n * kPackageEntrySize + 536) fail("request body out of shape");
  return 0;
}
