// Inversion modulo an odd modulus below 2^256 by Bernstein and Yang's safegcd ("Fast constant-time
// gcd computation and modular inversion", 2019), in the half-delta form: batches of 59 division
// steps on the low 64 bits of f and g build a 2x2 matrix scaled by 2^62, which then updates the full
// numbers (signed 62-bit limbs). 590 steps reach g = 0 for any input below 2^256, so the
// constant-time form runs ten batches; about twice as fast as a Fermat power with the same products.
#pragma once

#include <cstdint>

namespace sarvik {

// A modulus in signed 62-bit limbs with its inverse modulo 2^62, built at compile time.
struct ModInv256 {
    int64_t modulus[5];
    uint64_t modulusInv62;
};

// The description of an odd modulus given as four 64-bit limbs, least significant first.
constexpr ModInv256 makeModInv256(uint64_t m0, uint64_t m1, uint64_t m2, uint64_t m3) {
    constexpr uint64_t mask = ~uint64_t(0) >> 2;
    uint64_t inv = m0; // right in 3 bits for odd m0; each Newton step doubles that
    for (int i = 0; i < 5; ++i)
        inv *= 2 - m0 * inv;
    return ModInv256{{static_cast<int64_t>(m0 & mask), static_cast<int64_t>(((m0 >> 62) | (m1 << 2)) & mask),
                      static_cast<int64_t>(((m1 >> 60) | (m2 << 4)) & mask),
                      static_cast<int64_t>(((m2 >> 58) | (m3 << 6)) & mask), static_cast<int64_t>(m3 >> 56)},
                     inv & mask};
}

// r = a^-1 mod m for a below m (four limbs, least significant first); 0 for 0. r may be a. No
// branch or address depends on a.
void modInverse256(uint64_t r[4], const uint64_t a[4], const ModInv256 &m);
// The same for public values only, by steps with branches that skip runs of zero bits.
void modInverse256Vartime(uint64_t r[4], const uint64_t a[4], const ModInv256 &m);

} // namespace sarvik
