// The permutation is built from three bit-preserving steps, each undone in
// reverse order by the decoder:
//  1. bytes are reordered: the even positions in order, then the odd positions
//     backwards (a single byte stays where it is);
//  2. each byte is rotated left by 1 to 7 bits, by its new position and the
//     region's length;
//  3. neighbouring bytes 2k and 2k+1 trade nibbles: the low nibble of the first
//     with the high nibble of the second.
// Every output bit is exactly one input bit; bytes outside the region are never
// touched. Small regions (message heads) are reordered on the stack.
#include "protocol/scramble.h"

#include <cstring>
#include <memory>

namespace kavro {
namespace {

inline std::uint8_t rotl8(std::uint8_t v, unsigned r) {
  return static_cast<std::uint8_t>((v << r) | (v >> (8 - r)));
}
inline std::uint8_t rotr8(std::uint8_t v, unsigned r) {
  return static_cast<std::uint8_t>((v >> r) | (v << (8 - r)));
}
inline unsigned rotation(std::size_t pos, std::size_t n) { return 1 + static_cast<unsigned>((pos + n) % 7); }

void trade_nibbles(std::uint8_t* p, std::size_t n) {
  for (std::size_t j = 0; j + 1 < n; j += 2) {
    const std::uint8_t a = p[j], b = p[j + 1];
    p[j] = static_cast<std::uint8_t>((a & 0xF0) | (b >> 4));
    p[j + 1] = static_cast<std::uint8_t>((a << 4) | (b & 0x0F));
  }
}

// Source position of output byte j in step 1.
inline std::size_t reorder_source(std::size_t j, std::size_t n) {
  const std::size_t evens = (n + 1) / 2;
  if (j < evens) return 2 * j;
  const std::size_t k = j - evens;            // 0 .. odds-1
  const std::size_t last_odd = (n % 2 == 0) ? n - 1 : n - 2;
  return last_odd - 2 * k;
}

template <class F>
void with_scratch(std::size_t n, F&& f) {
  std::uint8_t small[256];
  if (n <= sizeof small) {
    f(small);
  } else {
    std::unique_ptr<std::uint8_t[]> big(new std::uint8_t[n]);
    f(big.get());
  }
}

}  // namespace

void scramble_encode(std::uint8_t* p, std::size_t n) {
  if (p == nullptr || n == 0) return;
  with_scratch(n, [&](std::uint8_t* tmp) {
    for (std::size_t j = 0; j < n; ++j) tmp[j] = p[reorder_source(j, n)];
    for (std::size_t j = 0; j < n; ++j) p[j] = rotl8(tmp[j], rotation(j, n));
  });
  trade_nibbles(p, n);
}

void scramble_decode(std::uint8_t* p, std::size_t n) {
  if (p == nullptr || n == 0) return;
  trade_nibbles(p, n);  // its own inverse
  with_scratch(n, [&](std::uint8_t* tmp) {
    for (std::size_t j = 0; j < n; ++j) tmp[j] = rotr8(p[j], rotation(j, n));
    for (std::size_t j = 0; j < n; ++j) p[reorder_source(j, n)] = tmp[j];
  });
}

}  // namespace kavro
