// The XOR of a chunk's parity: one block folded into another, a machine word (and, where the compiler can,
// a vector register) at a time, with the bytes of an uneven tail one by one.
#pragma once

#include <cstddef>

namespace vesk::download {

// into[j] ^= from[j] for j below length. The two ranges may have any alignment; they must not overlap
// unless they are the same.
void XorInto(unsigned char* into, const unsigned char* from, size_t length);

}  // namespace vesk::download
