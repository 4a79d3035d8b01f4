// G.726 ADPCM decoding of device audio at 16, 24, 32 and 40 kbit/s into
// 16-bit linear PCM, codes packed most significant bit first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavro {

struct g726_state;
using g726_decoder_fn = std::int16_t (*)(g726_state& s, int code);

struct g726_state {
  std::uint32_t bit_rate = 0;       // 16000, 24000, 32000 or 40000
  std::uint32_t out_format = 0;     // 0: 16-bit linear samples
  std::uint32_t bits_per_code = 0;  // 2, 3, 4 or 5
  std::uint32_t packing = 1;        // 1: most significant bit first
  // The coder's variables; the histories are in the standard's floating format.
  std::int32_t yl = 34816;
  std::int16_t yu = 544;
  std::int16_t dms = 0;
  std::int16_t dml = 0;
  std::int16_t ap = 0;
  std::int16_t a[2] = {};
  std::int16_t b[6] = {};
  std::int16_t pk[2] = {};
  std::int16_t dq[6] = {32, 32, 32, 32, 32, 32};
  std::int16_t sr[2] = {32, 32};
  std::int8_t td = 0;
  // Unpacking state, carried across blocks and frames.
  std::uint32_t reservoir = 0;
  std::uint32_t reservoir_bits = 0;
  g726_decoder_fn decoder = nullptr;
};

// code 0 to 3 selects 16, 24, 32 or 40 kbit/s and resets the state; 0, or -1
// (state untouched) for any other code.
int g726_init(g726_state& s, int code);

std::int16_t g726_decode_2bit(g726_state& s, int code);
std::int16_t g726_decode_3bit(g726_state& s, int code);
std::int16_t g726_decode_4bit(g726_state& s, int code);
std::int16_t g726_decode_5bit(g726_state& s, int code);

// Unpacks the codes of n bytes and decodes them into out, which must hold
// n * 8 / bits_per_code + 1 samples. Bits left over stay for the next call.
// The number of samples written.
std::size_t g726_decode_bytes(g726_state& s, const std::uint8_t* in, std::size_t n, std::int16_t* out);

// Shared steps of the coder.
int g726_fmult(int an, int srn);
int g726_predictor_zero(const g726_state& s);
void g726_update(int code_size, int y, int wi, int fi, int dq, int sr, int dqsez, g726_state& s);

}  // namespace kavro
