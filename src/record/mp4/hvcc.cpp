// The H.265 decoder configuration record, read from a key frame's VPS, SPS
// and PPS with exp-Golomb codes; the NAL units themselves go into the record
// as stored, emulation-prevention bytes included.
#include <algorithm>

#include "record/mp4/mp4.h"

namespace kavro {
namespace {

// Builds the body of an hvcC box from Annex-B bytes. build_hvcc_record cuts the input at start
// codes and passes wanted units to hvcc_add_nal_unit, which files the stored bytes by type and
// parses an unescaped copy. The parameter-set parsers fold their fields into one shared
// hvcc_record, which hvcc_write_record checks and serialises once the units are in. Parsing goes
// bit by bit, so a skip of the wrong length shifts whatever is read after it. The record's units
// point into the input, which has to outlive it.
constexpr unsigned kNalVps = 32;
constexpr unsigned kNalSps = 33;
constexpr unsigned kNalPps = 34;
constexpr unsigned kNalSeiPrefix = 39;
constexpr unsigned kNalSeiSuffix = 40;

bool wanted(unsigned t) {
  return t == kNalVps || t == kNalSps || t == kNalPps || t == kNalSeiPrefix || t == kNalSeiSuffix;
}

// Four-byte start codes alone mark a boundary; 00 00 01 without another leading zero stays inside
// the unit.
bool start_code_at(std::span<const std::uint8_t> b, std::size_t i) {
  return i + 4 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1;
}

void skip_scaling_list_data(bit_reader& br) {
  for (unsigned size = 0; size < 4; ++size) {
    for (unsigned matrix = 0; matrix < 6; matrix += (size == 3 ? 3 : 1)) {
      if (!br.read_bits(1)) {
        br.read_ue();  // scaling_list_pred_matrix_id_delta
      } else {
        // 16 coefficients for size 0, 64 for size 1 (1 << 6), and larger sizes are capped at 64.
        // The codes are signed, but signed and unsigned ones have the same length, which is what
        // counts here.
        const unsigned coefs = std::min(64u, 1u << (4 + (size << 1)));
        if (size > 1) br.read_ue();  // scaling_list_dc_coef_minus8
        for (unsigned i = 0; i < coefs; ++i) br.read_ue();
        if (br.bits_left() < 0) return;
      }
    }
  }
}

void skip_sub_layer_hrd(bit_reader& br, unsigned cpb_cnt_minus1, bool sub_pic) {
  for (unsigned i = 0; i <= cpb_cnt_minus1; ++i) {
    br.read_ue();
    br.read_ue();
    if (sub_pic) {
      br.read_ue();
      br.read_ue();
    }
    br.skip_bits(1);
  }
}

int parse_vps(bit_reader& br, hvcc_record& rec) {
  br.skip_bits(12);
  const unsigned max_sub = br.read_bits(3);
  rec.numTemporalLayers = std::max<std::uint8_t>(rec.numTemporalLayers, static_cast<std::uint8_t>(max_sub + 1));
  br.skip_bits(17);
  hvcc_parse_ptl(br, rec, max_sub);
  return 0;
}

int parse_pps(bit_reader& br, hvcc_record& rec) {
  br.read_ue();
  br.read_ue();
  br.skip_bits(7);
  br.read_ue();
  br.read_ue();
  br.read_ue();  // init_qp_minus26, a signed code read for its length only
  br.skip_bits(2);
  if (br.read_bits(1)) br.read_ue();
  br.read_ue();
  br.read_ue();
  br.skip_bits(4);
  const bool tiles = br.read_bits(1) != 0;
  const bool wavefront = br.read_bits(1) != 0;
  // The record's codes are 0 for mixed or unknown, 1 for slices, 2 for tiles and 3 for wavefronts.
  // A later PPS overwrites the value of an earlier one.
  if (tiles && wavefront)
    rec.parallelismType = 0;
  else if (wavefront)
    rec.parallelismType = 3;
  else if (tiles)
    rec.parallelismType = 2;
  else
    rec.parallelismType = 1;
  return 0;
}

}  // namespace

void hvcc_parse_ptl(bit_reader& br, hvcc_record& rec, unsigned max_sub_layers_minus1) {
  const std::uint8_t space = static_cast<std::uint8_t>(br.read_bits(2));
  const std::uint8_t tier = static_cast<std::uint8_t>(br.read_bits(1));
  const std::uint8_t idc = static_cast<std::uint8_t>(br.read_bits(5));
  const std::uint32_t compat = br.read_bits(32);
  const std::uint64_t constraints = br.read_bits64(48);
  const std::uint8_t level = static_cast<std::uint8_t>(br.read_bits(8));
  rec.general_profile_space = space;
  // This must run before general_tier_flag is raised. With tier 0 and level 120 stored, a set with
  // tier 1 and level 93 makes the level 93; for an equal or lower tier the larger level is kept.
  if (rec.general_tier_flag < tier)
    rec.general_level_idc = level;
  else
    rec.general_level_idc = std::max(rec.general_level_idc, level);
  rec.general_tier_flag = std::max(rec.general_tier_flag, tier);
  rec.general_profile_idc = std::max(rec.general_profile_idc, idc);
  // A flag survives only when each parsed set has it, which is why the record starts with these
  // bits set.
  rec.general_profile_compatibility_flags &= compat;
  rec.general_constraint_indicator_flags &= constraints;

  if (max_sub_layers_minus1 == 0) return;
  bool profile_present[8] = {};
  bool level_present[8] = {};
  for (unsigned i = 0; i < max_sub_layers_minus1 && i < 8; ++i) {
    profile_present[i] = br.read_bits(1) != 0;
    level_present[i] = br.read_bits(1) != 0;
  }
  // The flags are padded to eight pairs: with 2 sub-layers, two pairs are read and six skipped, 16
  // bits in all. With 0 there is no padding either, hence the early return.
  for (unsigned i = max_sub_layers_minus1; i < 8; ++i) br.skip_bits(2);
  for (unsigned i = 0; i < max_sub_layers_minus1 && i < 8; ++i) {
    if (profile_present[i]) br.skip_bits(88);
    if (level_present[i]) br.skip_bits(8);
  }
}

// Walks one short-term reference picture set and notes its number of entries in num_delta_pocs.
// The next set may be coded relative to that number, so sets have to be parsed in index order.
int hvcc_parse_st_rps(bit_reader& br, unsigned index, unsigned count, std::uint32_t* num_delta_pocs) {
  if (index > 0 && br.read_bits(1)) {
    if (index >= count) return -1;
    br.skip_bits(1);
    br.read_ue();
    num_delta_pocs[index] = 0;
    // A predicted set reads one round more than the previous set has entries, so 3 entries there
    // give 4 rounds and at most 4 entries here.
    for (std::uint64_t i = 0; i <= num_delta_pocs[index - 1]; ++i) {
      const bool used = br.read_bits(1) != 0;
      const bool use_delta = used ? false : br.read_bits(1) != 0;
      if (used || use_delta) ++num_delta_pocs[index];
      if (br.bits_left() < -8) return -1;
    }
    return 0;
  }
  const std::uint64_t neg = br.read_ue();
  const std::uint64_t pos = br.read_ue();
  // An entry takes at least two bits, one for the shortest code and one flag, so 20 bits left
  // allow 10 entries. This bounds the loop when the counts are damaged.
  if ((neg + pos) * 2 > static_cast<std::uint64_t>(std::max<std::int64_t>(br.bits_left(), 0))) return -1;
  num_delta_pocs[index] = static_cast<std::uint32_t>(neg + pos);
  for (std::uint64_t i = 0; i < neg + pos; ++i) {
    br.read_ue();
    br.skip_bits(1);
  }
  return 0;
}

int hvcc_skip_hrd(bit_reader& br, bool common, unsigned max_sub_layers_minus1) {
  bool sub_pic = false, nal = false, vcl = false;
  if (common) {
    nal = br.read_bits(1) != 0;
    vcl = br.read_bits(1) != 0;
    if (nal || vcl) {
      sub_pic = br.read_bits(1) != 0;
      if (sub_pic) br.skip_bits(19);
      br.skip_bits(8);
      if (sub_pic) br.skip_bits(4);
      br.skip_bits(15);
    }
  }
  for (unsigned i = 0; i <= max_sub_layers_minus1; ++i) {
    unsigned cpb_cnt_minus1 = 0;
    bool low_delay = false;
    const bool fixed_general = br.read_bits(1) != 0;
    const bool fixed_within_cvs = fixed_general ? true : br.read_bits(1) != 0;
    if (fixed_within_cvs)
      br.read_ue();
    else
      low_delay = br.read_bits(1) != 0;
    if (!low_delay) {
      cpb_cnt_minus1 = br.read_ue();
      if (cpb_cnt_minus1 > 31) return -1;
    }
    if (nal) skip_sub_layer_hrd(br, cpb_cnt_minus1, sub_pic);
    if (vcl) skip_sub_layer_hrd(br, cpb_cnt_minus1, sub_pic);
  }
  return 0;
}

void hvcc_parse_vui(bit_reader& br, hvcc_record& rec, unsigned max_sub_layers_minus1) {
  if (br.read_bits(1) && br.read_bits(8) == 255) br.skip_bits(32);
  if (br.read_bits(1)) br.skip_bits(1);
  if (br.read_bits(1)) {
    br.skip_bits(4);
    if (br.read_bits(1)) br.skip_bits(24);
  }
  if (br.read_bits(1)) {
    br.read_ue();
    br.read_ue();
  }
  br.skip_bits(3);
  if (br.read_bits(1)) {
    for (int i = 0; i < 4; ++i) br.read_ue();
  }
  if (br.read_bits(1)) {
    br.skip_bits(64);
    if (br.read_bits(1)) br.read_ue();
    if (br.read_bits(1)) hvcc_skip_hrd(br, true, max_sub_layers_minus1);
  }
  if (br.read_bits(1)) {
    br.skip_bits(3);
    const std::uint32_t mss = br.read_ue();
    // The smallest value over the sets is kept; the starting 4097 lies above the valid range and
    // so marks that none was seen.
    rec.min_spatial_segmentation_idc = std::min(rec.min_spatial_segmentation_idc, mss);
    for (int i = 0; i < 4; ++i) br.read_ue();
  }
}

// Chroma format and bit depths come from the last SPS parsed, while the layer count and level are
// merged with those of earlier sets.
int hvcc_parse_sps(bit_reader& br, hvcc_record& rec) {
  br.skip_bits(4);
  const unsigned max_sub = br.read_bits(3);
  rec.numTemporalLayers = std::max<std::uint8_t>(rec.numTemporalLayers, static_cast<std::uint8_t>(max_sub + 1));
  rec.temporalIdNested = static_cast<std::uint8_t>(br.read_bits(1));
  hvcc_parse_ptl(br, rec, max_sub);
  br.read_ue();
  rec.chromaFormat = br.read_ue();
  if (rec.chromaFormat == 3) br.skip_bits(1);
  br.read_ue();
  br.read_ue();
  if (br.read_bits(1)) {
    for (int i = 0; i < 4; ++i) br.read_ue();
  }
  rec.bitDepthLumaMinus8 = br.read_ue();
  rec.bitDepthChromaMinus8 = br.read_ue();
  const std::uint32_t log2_poc_lsb_minus4 = br.read_ue();
  // With the flag set there is a triple for each sub-layer, otherwise one for the highest: with
  // max_sub 2, three or one.
  for (unsigned i = br.read_bits(1) ? 0 : max_sub; i <= max_sub; ++i) {
    br.read_ue();
    br.read_ue();
    br.read_ue();
  }
  for (int i = 0; i < 6; ++i) br.read_ue();
  if (br.read_bits(1) && br.read_bits(1)) skip_scaling_list_data(br);
  br.skip_bits(2);
  if (br.read_bits(1)) {
    br.skip_bits(8);
    br.read_ue();
    br.read_ue();
    br.skip_bits(1);
  }
  const std::uint32_t sets = br.read_ue();
  // 64 is also the size of num_delta_pocs, so this check guards the array.
  if (sets > 64) return -1;
  std::uint32_t num_delta_pocs[64] = {};
  for (unsigned i = 0; i < sets; ++i)
    if (hvcc_parse_st_rps(br, i, sets, num_delta_pocs) != 0) return -1;
  if (br.read_bits(1)) {
    const std::uint32_t lt = br.read_ue();
    if (lt > 31) return -1;
    // An entry is a picture-order value of len bits and one flag: log2_poc_lsb_minus4 of 4 gives
    // len 8 and 9 bits to skip.
    const unsigned len = std::min<std::uint32_t>(log2_poc_lsb_minus4 + 4, 16);
    for (unsigned i = 0; i < lt; ++i) br.skip_bits(len + 1);
  }
  br.skip_bits(2);
  if (br.read_bits(1)) hvcc_parse_vui(br, rec, max_sub);
  return 0;
}

int hvcc_add_to_array(std::span<const std::uint8_t> nal, std::uint8_t type, hvcc_record& rec) {
  for (hvcc_array& a : rec.arrays) {
    if (a.nal_unit_type == type) {
      a.units.push_back(nal);
      return 0;
    }
  }
  hvcc_array a;
  a.nal_unit_type = type;
  // 1 states that the array holds the full collection of this type; SEI units may also occur in
  // the stream itself.
  a.array_completeness = (type == kNalVps || type == kNalSps || type == kNalPps) ? 1 : 0;
  a.units.push_back(nal);
  rec.arrays.push_back(std::move(a));
  return 0;
}

int hvcc_add_nal_unit(std::span<const std::uint8_t> nal, hvcc_record& rec) {
  // Two bytes are the NAL header; the upper limit is what the record's 16-bit length field holds.
  if (nal.size() < 2 || nal.size() > 0xFFFF) return -1;
  // The RBSP: emulation-prevention bytes (03 after 00 00) dropped.
  std::vector<std::uint8_t> rbsp;
  rbsp.reserve(nal.size());
  rbsp.push_back(nal[0]);
  rbsp.push_back(nal[1]);
  for (std::size_t i = 2; i < nal.size(); ++i) {
    // 42 01 00 00 03 01 becomes 42 01 00 00 01; i moves by 2 here and by 1 in the loop, past the
    // three bytes.
    if (i + 2 < nal.size() && nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] == 3) {
      rbsp.push_back(0);
      rbsp.push_back(0);
      i += 2;
      continue;
    }
    rbsp.push_back(nal[i]);
  }
  bit_reader br(rbsp);
  br.skip_bits(1);
  const unsigned type = br.read_bits(6);
  br.skip_bits(9);
  if (!wanted(type)) return -1;
  if (hvcc_add_to_array(nal, static_cast<std::uint8_t>(type), rec) != 0) return -1;
  if (type == kNalVps) return parse_vps(br, rec);
  if (type == kNalSps) return hvcc_parse_sps(br, rec);
  if (type == kNalPps) return parse_pps(br, rec);
  return 0;
}

int hvcc_write_record(hvcc_record& rec, std::vector<std::uint8_t>& out) {
  rec.configurationVersion = 1;
  // This turns the untouched 4097 into 0 and has to precede the next line, which clears the
  // parallelism type when no segmentation is known.
  if (rec.min_spatial_segmentation_idc > 4096) rec.min_spatial_segmentation_idc = 0;
  if (rec.min_spatial_segmentation_idc == 0) rec.parallelismType = 0;
  rec.avgFrameRate = 0;
  rec.constantFrameRate = 0;
  std::size_t vps = 0, sps = 0, pps = 0;
  for (const hvcc_array& a : rec.arrays) {
    if (a.units.size() > 0xFFFF) return -1;
    if (a.nal_unit_type == kNalVps) vps += a.units.size();
    if (a.nal_unit_type == kNalSps) sps += a.units.size();
    if (a.nal_unit_type == kNalPps) pps += a.units.size();
  }
  // A record without a VPS, an SPS and a PPS is refused, so input with no start code fails here
  // too.
  if (vps < 1 || vps > 16 || sps < 1 || sps > 32 || pps < 1 || pps > 256) return -1;
  out.clear();
  auto put8 = [&](std::uint32_t v) { out.push_back(static_cast<std::uint8_t>(v)); };
  auto put16 = [&](std::uint32_t v) {
    put8(v >> 8);
    put8(v);
  };
  put8(rec.configurationVersion);
  put8((rec.general_profile_space << 6) | (rec.general_tier_flag << 5) | rec.general_profile_idc);
  put16(rec.general_profile_compatibility_flags >> 16);
  put16(rec.general_profile_compatibility_flags);
  put16(static_cast<std::uint32_t>(rec.general_constraint_indicator_flags >> 32));
  put16(static_cast<std::uint32_t>(rec.general_constraint_indicator_flags >> 16));
  put16(static_cast<std::uint32_t>(rec.general_constraint_indicator_flags));
  put8(rec.general_level_idc);
  put16(0xF000 | rec.min_spatial_segmentation_idc);
  put8(0xFC | rec.parallelismType);
  put8(0xFC | rec.chromaFormat);
  put8(0xF8 | rec.bitDepthLumaMinus8);
  put8(0xF8 | rec.bitDepthChromaMinus8);
  put16(rec.avgFrameRate);
  // One layer, nested, with lengthSizeMinusOne 3 gives 8 + 4 + 3 = 0x0F; the 3 stands for
  // four-byte length prefixes on the samples' units.
  put8((rec.constantFrameRate << 6) | ((rec.numTemporalLayers & 7) << 3) | ((rec.temporalIdNested & 1) << 2) |
       rec.lengthSizeMinusOne);
  put8(static_cast<std::uint32_t>(rec.arrays.size()));
  for (const hvcc_array& a : rec.arrays) {
    put8((a.array_completeness << 7) | (a.nal_unit_type & 0x3F));
    put16(static_cast<std::uint32_t>(a.units.size()));
    for (const auto& u : a.units) {
      put16(static_cast<std::uint32_t>(u.size()));
      out.insert(out.end(), u.begin(), u.end());
    }
  }
  return 0;
}

std::vector<std::uint8_t> build_hvcc_record(std::span<const std::uint8_t> b) {
  hvcc_record rec;
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < b.size() && !start_code_at(b, i)) ++i;
  while (i < b.size()) {
    i += 4;
    std::size_t end = i;
    while (end < b.size() && !start_code_at(b, end)) ++end;
    const auto nal = b.subspan(i, end - i);
    // The type is bits 1 to 6 of the first byte: 0x40 gives 32, a VPS. Other types are passed
    // over, but a wanted unit that fails drops the whole record.
    if (!nal.empty() && wanted((nal[0] >> 1) & 0x3F) && hvcc_add_nal_unit(nal, rec) != 0) return {};
    i = end;
  }
  if (hvcc_write_record(rec, out) != 0 || out.size() > kConfigRecordMax) return {};
  return out;
}

void atom_hvcC::build() {
  // Cleared first, so that the early returns leave a box with no bytes and not those of an earlier
  // build.
  bytes = nullptr;
  own_size = 0;
  if (track_->config_bytes.empty()) return;
  const auto record = build_hvcc_record(track_->config_bytes);
  if (record.empty()) return;
  buf_.clear();
  buf_.put32(0);
  buf_.put("hvcC");
  buf_.put(record.data(), record.size());
  take_buffer();
}

}  // namespace kavro
