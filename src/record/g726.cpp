// G.726 ADPCM decoder: inverse adaptive quantiser, adaptive predictor with six
// zeros and two poles, scale-factor adaptation with speed control, tone and
// transition detection. Locals are 16-bit where the standard's arithmetic is,
// so that wrap-arounds come out as the standard's do.
#include "record/g726.h"

#include <cstdlib>

namespace kavro {
namespace {

// Decodes a stream of packed ADPCM codes into linear samples, one state per stream. g726_init
// picks the decoder for the rate; g726_decode_bytes then cuts codes out of the input and calls it
// for each. A decoder predicts the signal from the state's history, adds the difference rebuilt
// from the code, and has g726_update adapt the state for the next code. Prediction reads the state
// before the update changes it, so codes have to arrive in order and without gaps.
constexpr std::int16_t kPower2[15] = {1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x200, 0x400, 0x800, 0x1000,
                                      0x2000, 0x4000};

// Counts the leading entries not above val. On kPower2 that is the bit length: 5 gives 3 because 8
// is the first larger entry, 0 gives 0 and 32767 gives 15.
int quan(int val, const std::int16_t* table, int size) {
  int i = 0;
  for (; i < size; ++i)
    if (val < table[i]) break;
  return i;
}

// The coefficients drop two bits to fit the 13-bit magnitude that g726_fmult works with; sr[0] is
// the newer signal.
int predictor_pole(const g726_state& s) {
  return g726_fmult(s.a[1] >> 2, s.sr[1]) + g726_fmult(s.a[0] >> 2, s.sr[0]);
}

// The quantiser scale: a mix of the fast and slow scale factors by the speed
// control. Rounded over the slow factor's full precision, and the predictor
// zeros below leak at 2^-8 at every rate: so the decoded samples are those
// of the widely used ffmpeg coder, sample for sample.
int step_size(const g726_state& s) {
  // al runs from 0, slow factor alone, to 64, fast factor alone. yl carries six more fraction bits
  // than yu, hence the shifts: the start values 34816 and 544 give a scale of 544.
  const int al = s.ap >= 256 ? 64 : s.ap >> 2;
  return (s.yl + (s.yu - (s.yl >> 6)) * al) >> 6;
}

// The table value is a base-2 logarithm with 7 fraction bits, so adding the scale multiplies.
// Example: dqln 425 and y 544 give dql 561, exponent 4 and fraction 49; (177 << 7) >> 10 is 22.
// The result is sign and magnitude, not two's complement: negative 22 comes back as 22 - 0x8000.
int reconstruct(int sign, int dqln, int y) {
  const std::int16_t dql = static_cast<std::int16_t>(dqln + (y >> 2));
  // A negative logarithm is a magnitude of zero, but the sign is kept as -0x8000.
  if (dql < 0) return sign ? -0x8000 : 0;
  const std::int16_t dex = static_cast<std::int16_t>((dql >> 7) & 15);
  const std::int16_t dqt = static_cast<std::int16_t>(128 + (dql & 127));
  const std::int16_t dq = static_cast<std::int16_t>((dqt << 7) >> (14 - dex));
  return sign ? dq - 0x8000 : dq;
}

std::int16_t to_linear(int sr) {
  const int v = sr * 4;  // the reconstructed signal has 14 bits of range
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<std::int16_t>(v);
}

// The decoder of every rate: tables indexed by the code, the sign bit and the
// magnitude mask of the reconstructed difference.
std::int16_t decode(g726_state& s, int code, int code_size, const std::int16_t* dqlntab, const std::int16_t* witab,
                    int wi_shift, const std::int16_t* fitab, int mask) {
  // Stray high bits would index past the tables.
  code &= (1 << code_size) - 1;
  const std::int16_t sezi = static_cast<std::int16_t>(g726_predictor_zero(s));
  // The predictor sums carry one extra fraction bit, dropped here and for se.
  const std::int16_t sez = static_cast<std::int16_t>(sezi >> 1);
  const std::int16_t sei = static_cast<std::int16_t>(sezi + predictor_pole(s));
  const std::int16_t se = static_cast<std::int16_t>(sei >> 1);
  const std::int16_t y = static_cast<std::int16_t>(step_size(s));
  const std::int16_t dq = static_cast<std::int16_t>(reconstruct(code & (1 << (code_size - 1)), dqlntab[code], y));
  // The mask strips the sign bit from the sign and magnitude form: 22 - 0x8000 masks to 22, which
  // is then subtracted.
  const std::int16_t sr = static_cast<std::int16_t>(dq < 0 ? se - (dq & mask) : se + dq);
  // The difference plus the zeros' share of the prediction; g726_update uses just its sign and
  // whether it is zero.
  const std::int16_t dqsez = static_cast<std::int16_t>(sr - se + sez);
  g726_update(code_size, y, witab[code] << wi_shift, fitab[code], dq, sr, dqsez, s);
  return to_linear(sr);
}

// The top bit of a code is its sign, and a code and its bitwise inverse share a magnitude, so
// every table here reads the same from both ends.
constexpr std::int16_t kDqln16[4] = {116, 365, 365, 116};
constexpr std::int16_t kWi16[4] = {-704, 14048, 14048, -704};
constexpr std::int16_t kFi16[4] = {0, 0xE00, 0xE00, 0};

// An entry of -2048 means no difference: even the largest scale, 5120, adds just 1280, so the
// logarithm stays negative and reconstruct returns zero magnitude.
constexpr std::int16_t kDqln24[8] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
constexpr std::int16_t kWi24[8] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
constexpr std::int16_t kFi24[8] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};

constexpr std::int16_t kDqln32[16] = {-2048, 4, 135, 213, 273, 323, 373, 425, 425, 373, 323, 273, 213, 135, 4, -2048};
constexpr std::int16_t kWi32[16] = {-12, 18, 41, 64, 112, 198, 355, 1122, 1122, 355, 198, 112, 64, 41, 18, -12};
constexpr std::int16_t kFi32[16] = {0, 0, 0, 0x200, 0x200, 0x200, 0x600, 0xE00,
                                    0xE00, 0x600, 0x200, 0x200, 0x200, 0, 0, 0};

constexpr std::int16_t kDqln40[32] = {-2048, -66, 28,  104, 169, 224, 274, 318, 358, 395, 429,
                                      459,   488, 514, 539, 566, 566, 539, 514, 488, 459, 429,
                                      395,   358, 318, 274, 224, 169, 104, 28,  -66, -2048};
constexpr std::int16_t kWi40[32] = {448,   448,   768,   1248,  1280,  1312,  1856,  3200,  4512,  5728,  7008,
                                    8960,  11456, 14080, 16928, 22272, 22272, 16928, 14080, 11456, 8960,  7008,
                                    5728,  4512,  3200,  1856,  1312,  1280,  1248,  768,   448,   448};
constexpr std::int16_t kFi40[32] = {0,     0,     0,     0,     0,     0x200, 0x200, 0x200, 0x200, 0x200, 0x400,
                                    0x600, 0x800, 0xA00, 0xC00, 0xC00, 0xC00, 0xC00, 0xA00, 0x800, 0x600, 0x400,
                                    0x200, 0x200, 0x200, 0x200, 0x200, 0,     0,     0,     0,     0};

}  // namespace

// Multiplies a coefficient by a history value held as sign, 4-bit exponent and 6-bit mantissa.
// Example: 1024 has exponent 5 and mantissa 32; 702, the stored form of 1000, has 10 and 62. The
// mantissas give (1984 + 48) >> 4 = 127 and the exponents a shift of 2, so 508.
int g726_fmult(int an, int srn) {
  const std::int16_t anmag = static_cast<std::int16_t>(an > 0 ? an : ((-an) & 0x1FFF));
  const std::int16_t anexp = static_cast<std::int16_t>(quan(anmag, kPower2, 15) - 6);
  const std::int16_t anmant =
      static_cast<std::int16_t>(anmag == 0 ? 32 : (anexp >= 0 ? anmag >> anexp : anmag << -anexp));
  const std::int16_t wanexp = static_cast<std::int16_t>(anexp + ((srn >> 6) & 0xF) - 13);
  const std::int16_t wanmant = static_cast<std::int16_t>((anmant * (srn & 077) + 0x30) >> 4);
  const std::int16_t retval =
      static_cast<std::int16_t>(wanexp >= 0 ? ((wanmant << wanexp) & 0x7FFF) : (wanmant >> -wanexp));
  return ((an ^ srn) < 0) ? -retval : retval;
}

int g726_predictor_zero(const g726_state& s) {
  int sezi = g726_fmult(s.b[0] >> 2, s.dq[0]);
  for (int i = 1; i < 6; ++i) sezi += g726_fmult(s.b[i] >> 2, s.dq[i]);
  return sezi;
}

void g726_update(int /*code_size*/, int y, int wi, int fi, int dq, int sr, int dqsez, g726_state& s) {
  const std::int16_t pk0 = dqsez < 0 ? 1 : 0;
  std::int16_t mag = static_cast<std::int16_t>(dq & 0x7FFF);

  // Transition detection.
  const std::int16_t ylint = static_cast<std::int16_t>(s.yl >> 15);
  const std::int16_t ylfrac = static_cast<std::int16_t>((s.yl >> 10) & 0x1F);
  // Turns the slow logarithmic scale back into a linear one. At yl 34816 the integer part is 1 and
  // the fraction 2, so thr1 is 34 << 1 = 68 and dqthr, three quarters of it, is 51.
  const std::int16_t thr1 = static_cast<std::int16_t>((32 + ylfrac) << ylint);
  const std::int16_t thr2 = static_cast<std::int16_t>(ylint > 9 ? 31 << 10 : thr1);
  const std::int16_t dqthr = static_cast<std::int16_t>((thr2 + (thr2 >> 1)) >> 1);
  // A transition needs the tone flag from an earlier code, so td is read before it is updated
  // below.
  const bool tr = s.td != 0 && mag > dqthr;

  // Quantiser scale factor adaptation.
  int yu = y + ((wi - y) >> 5);
  if (yu < 544) yu = 544;
  if (yu > 5120) yu = 5120;
  s.yu = static_cast<std::int16_t>(yu);
  // yl holds 64 times the scale, so adding yu and taking off a 64th moves it 1/64 of the way
  // towards yu; it rests at 64 * yu.
  s.yl += s.yu + ((-s.yl) >> 6);

  std::int16_t a2p = 0;
  if (tr) {
    // After a transition the old predictor no longer fits the signal, so it restarts from zero.
    s.a[0] = s.a[1] = 0;
    for (auto& v : s.b) v = 0;
  } else {
    const std::int16_t pks1 = static_cast<std::int16_t>(pk0 ^ s.pk[0]);
    a2p = static_cast<std::int16_t>(s.a[1] - (s.a[1] >> 7));
    if (dqsez != 0) {
      const std::int16_t fa1 = static_cast<std::int16_t>(pks1 ? s.a[0] : -s.a[0]);
      if (fa1 < -8191)
        a2p = static_cast<std::int16_t>(a2p - 0x100);
      else if (fa1 > 8191)
        a2p = static_cast<std::int16_t>(a2p + 0xFF);
      else
        a2p = static_cast<std::int16_t>(a2p + (fa1 >> 5));
      if (pk0 ^ s.pk[1]) {
        // The bounds leave room for the step of 128: -12160 - 128 is exactly -12288, so the second
        // pole coefficient stays within 12288 either way.
        if (a2p <= -12160)
          a2p = -12288;
        else if (a2p >= 12416)
          a2p = 12288;
        else
          a2p = static_cast<std::int16_t>(a2p - 0x80);
      } else if (a2p <= -12416) {
        a2p = -12288;
      } else if (a2p >= 12160) {
        a2p = 12288;
      } else {
        a2p = static_cast<std::int16_t>(a2p + 0x80);
      }
    }
    s.a[1] = a2p;

    s.a[0] = static_cast<std::int16_t>(s.a[0] - (s.a[0] >> 8));
    if (dqsez != 0) s.a[0] = static_cast<std::int16_t>(pks1 == 0 ? s.a[0] + 192 : s.a[0] - 192);
    // The first pole's limit depends on the new second one, so a[1] is settled first. With a2p at
    // 12288 a[0] may reach 3072; together the limits keep the predictor stable.
    const std::int16_t a1ul = static_cast<std::int16_t>(15360 - a2p);
    if (s.a[0] < -a1ul)
      s.a[0] = static_cast<std::int16_t>(-a1ul);
    else if (s.a[0] > a1ul)
      s.a[0] = a1ul;

    for (int i = 0; i < 6; ++i) {
      s.b[i] = static_cast<std::int16_t>(s.b[i] - (s.b[i] >> 8));
      // The exclusive or is non-negative when the signs agree. It needs the old dq history, so the
      // shift below has to come after this loop.
      if (dq & 0x7FFF) s.b[i] = static_cast<std::int16_t>((dq ^ s.dq[i]) >= 0 ? s.b[i] + 128 : s.b[i] - 128);
    }
  }

  for (int i = 5; i > 0; --i) s.dq[i] = s.dq[i - 1];
  if (mag == 0) {
    // Zero is stored with mantissa 32 and exponent 0, because g726_fmult expects a normalised
    // mantissa.
    s.dq[0] = static_cast<std::int16_t>(dq >= 0 ? 0x20 : 0xFC20);
  } else {
    // Example: magnitude 22 has 5 bits, so v is 320 + (1408 >> 5) = 364. Taking off 0x400 for a
    // negative value leaves the low ten bits as they are.
    const std::int16_t e = static_cast<std::int16_t>(quan(mag, kPower2, 15));
    const int v = (e << 6) + ((mag << 6) >> e);
    s.dq[0] = static_cast<std::int16_t>(dq >= 0 ? v : v - 0x400);
  }

  s.sr[1] = s.sr[0];
  if (sr == 0) {
    s.sr[0] = 0x20;
  } else if (sr > 0) {
    const std::int16_t e = static_cast<std::int16_t>(quan(sr, kPower2, 15));
    s.sr[0] = static_cast<std::int16_t>((e << 6) + ((sr << 6) >> e));
  } else if (sr > -32768) {
    mag = static_cast<std::int16_t>(-sr);
    const std::int16_t e = static_cast<std::int16_t>(quan(mag, kPower2, 15));
    s.sr[0] = static_cast<std::int16_t>((e << 6) + ((mag << 6) >> e) - 0x400);
  } else {
    // Handled apart because 32768 does not fit 16 bits.
    s.sr[0] = static_cast<std::int16_t>(0xFC20);
  }

  s.pk[1] = s.pk[0];
  s.pk[0] = pk0;

  // Tone detection.
  if (tr)
    s.td = 0;
  else if (a2p < -11776)
    s.td = 1;
  else
    s.td = 0;

  // Adaptation speed control.
  s.dms = static_cast<std::int16_t>(s.dms + ((fi - s.dms) >> 5));
  // The long average has two more fraction bits than dms, which is why dms is shifted by 2 when
  // they are compared.
  s.dml = static_cast<std::int16_t>(s.dml + (((fi << 2) - s.dml) >> 7));
  // ap climbs towards 0x200 while the scale is small, a tone is present or the averages differ by
  // an eighth or more, and otherwise decays to 0. From 256 up, step_size uses the fast factor
  // alone.
  if (tr)
    s.ap = 256;
  else if (y < 1536 || s.td == 1 || std::abs((s.dms << 2) - s.dml) >= (s.dml >> 3))
    s.ap = static_cast<std::int16_t>(s.ap + ((0x200 - s.ap) >> 4));
  else
    s.ap = static_cast<std::int16_t>(s.ap + ((-s.ap) >> 4));
}

std::int16_t g726_decode_2bit(g726_state& s, int code) { return decode(s, code, 2, kDqln16, kWi16, 0, kFi16, 0x3FFF); }
std::int16_t g726_decode_3bit(g726_state& s, int code) { return decode(s, code, 3, kDqln24, kWi24, 0, kFi24, 0x3FFF); }
// The 4-bit multipliers are stored divided by 32: 1122 << 5 is 35904, too large for a 16-bit
// table.
std::int16_t g726_decode_4bit(g726_state& s, int code) { return decode(s, code, 4, kDqln32, kWi32, 5, kFi32, 0x3FFF); }
// This rate needs the wider mask: its largest difference, from 566 + 1280 = 1846, is 23296, above
// 0x3FFF.
std::int16_t g726_decode_5bit(g726_state& s, int code) { return decode(s, code, 5, kDqln40, kWi40, 0, kFi40, 0x7FFF); }

int g726_init(g726_state& s, int code) {
  static constexpr g726_decoder_fn kDecoders[4] = {g726_decode_2bit, g726_decode_3bit, g726_decode_4bit,
                                                   g726_decode_5bit};
  // Checked before the state is replaced, so a bad code leaves a running decoder as it was.
  if (code < 0 || code > 3) return -1;
  s = g726_state{};
  s.bit_rate = static_cast<std::uint32_t>(code + 2) * 8000;
  s.bits_per_code = static_cast<std::uint32_t>(code + 2);
  s.out_format = 0;
  s.packing = 1;
  s.decoder = kDecoders[code];
  return 0;
}

std::size_t g726_decode_bytes(g726_state& s, const std::uint8_t* in, std::size_t n, std::int16_t* out) {
  if (!s.decoder || s.bits_per_code == 0) return 0;
  const std::uint32_t bits = s.bits_per_code;
  std::size_t produced = 0;
  std::size_t i = 0;
  for (;;) {
    while (s.reservoir_bits < bits) {
      if (i == n) return produced;
      // Fewer than bits bits are left at this point, at most 4, so the reservoir never holds more
      // than 12.
      s.reservoir = (s.reservoir << 8) | in[i++];
      s.reservoir_bits += 8;
    }
    // Example with 3-bit codes: byte 0xB4 is 10110100 and yields 5 and 5; the last two bits wait
    // for the next byte, even if it comes in a later call.
    const int code = static_cast<int>((s.reservoir >> (s.reservoir_bits - bits)) & ((1u << bits) - 1));
    s.reservoir_bits -= bits;
    s.reservoir &= (1u << s.reservoir_bits) - 1;
    out[produced++] = s.decoder(s, code);
  }
}

}  // namespace kavro
