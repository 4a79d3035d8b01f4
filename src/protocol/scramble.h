// The scrambled encoding of the private protocol: a fixed, keyless bit
// permutation of a region that depends only on the region's length. It hides
// head fields and payloads from casual reading; it is not a cipher. Senders and
// receivers must share it exactly, so this header stands alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavro {

// Scrambles n bytes in place; nothing for a null pointer or n == 0.
void scramble_encode(std::uint8_t* bytes, std::size_t n);
// Undoes scramble_encode on n bytes in place.
void scramble_decode(std::uint8_t* bytes, std::size_t n);

}  // namespace kavro
