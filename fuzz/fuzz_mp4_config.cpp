// Decoder configurations of the MP4 writer and the sample-description parses
// of the reader, over arbitrary bytes: the avcC and hvcC builds from Annex-B
// key-frame bytes, the ADTS head, the AudioSpecificConfig and the "stsd" and
// "esds" payloads. Every record that comes out is checked for its limits and
// touched byte by byte.
//
// Input: the bytes given to every routine as they are.
#include <cstdint>
#include <span>

#include "fuzz_common.h"
#include "record/mp4/mp4.h"

using namespace kavro;
using namespace kavro_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  const std::span<const std::uint8_t> in(data, size);

  const auto avcc = build_avcc_record(in);
  if (!avcc.empty()) {
    if (avcc.size() > kConfigRecordMax || avcc.size() < 11) fail("avcC record size");
    if (avcc[0] != 1 || avcc[4] != 0xFF || avcc[5] != 0xE1) fail("avcC record fields");
    if (8u + load_be16(&avcc[6]) + 3u + load_be16(&avcc[9 + load_be16(&avcc[6])]) != avcc.size())
      fail("avcC parameter-set lengths");
    touch(avcc.data(), avcc.size());
  }

  const auto hvcc = build_hvcc_record(in);
  if (!hvcc.empty()) {
    if (hvcc.size() > kConfigRecordMax || hvcc.size() < 23) fail("hvcC record size");
    if (hvcc[0] != 1 || (hvcc[21] & 3) != 3) fail("hvcC record fields");
    // The arrays fill the record exactly.
    std::size_t p = 23;
    for (int a = 0; a < hvcc[22]; ++a) {
      if (p + 3 > hvcc.size()) fail("hvcC array head");
      const unsigned n = load_be16(&hvcc[p + 1]);
      p += 3;
      for (unsigned i = 0; i < n; ++i) {
        if (p + 2 > hvcc.size()) fail("hvcC unit length");
        p += 2 + load_be16(&hvcc[p]);
      }
    }
    if (p != hvcc.size()) fail("hvcC arrays do not fill the record");
    touch(hvcc.data(), hvcc.size());
  }

  std::uint8_t asc[2];
  if (adts_to_asc(in, asc) == 2) touch(asc, 2);
  audio_specific_config c;
  parse_audio_specific_config(in, c);

  atom_trak track(nullptr, -1, 0, 0, 0, 0, nullptr);
  atom_stsd stsd(nullptr, &track);
  stsd.parse_payload(in, &track);
  atom_esds esds(nullptr, &track);
  esds.parse_payload(in, &track);
  return 0;
}
