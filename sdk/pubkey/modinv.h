// Inversion modulo an odd modulus by Bernstein and Yang's safegcd ("Fast constant-time gcd
// computation and modular inversion", 2019), in the half-delta form: batches of 59 division steps on
// the low 64 bits of f and g build a 2x2 matrix scaled by 2^62, which then updates the full numbers
// (signed 62-bit limbs). The constant-time form runs a fixed number of batches, enough for any input
// of the modulus's size: 590 steps reach g = 0 below 2^256 (ten batches); for 384 and 521 bits it
// runs at least the steps of the paper's bound for the original form (1110 and 1505: 19 and 26
// batches), which the half-delta form needs fewer than. About twice as fast as a Fermat power with
// the same products at 256 bits, and more as the numbers grow.
#pragma once

#include <cstdint>

namespace sarvik {

// A modulus of W 64-bit words (4, 6 or 9: up to 256, 384 or 521 bits) in signed 62-bit limbs, with
// its inverse modulo 2^62.
template <int W> struct ModInv {
    static constexpr int kLimbs = W == 4 ? 5 : W == 6 ? 7 : 9;
    int64_t modulus[kLimbs];
    uint64_t modulusInv62;
};

// The description of an odd modulus given as W 64-bit words, least significant first.
template <int W> constexpr ModInv<W> makeModInv(const uint64_t (&m)[W]) {
    constexpr uint64_t mask = ~uint64_t(0) >> 2;
    ModInv<W> out{};
    for (int i = 0; i < ModInv<W>::kLimbs; ++i) {
        const int word = 62 * i / 64, shift = 62 * i % 64;
        uint64_t v = m[word] >> shift;
        if (shift > 2 && word + 1 < W) v |= m[word + 1] << (64 - shift);
        out.modulus[i] = static_cast<int64_t>(i + 1 < ModInv<W>::kLimbs ? v & mask : v);
    }
    uint64_t inv = m[0]; // right in 3 bits for odd m[0]; each Newton step doubles that
    for (int i = 0; i < 5; ++i)
        inv *= 2 - m[0] * inv;
    out.modulusInv62 = inv & mask;
    return out;
}

// r = a^-1 mod m for a below m (W words, least significant first); 0 for 0. r may be a. No branch
// or address depends on a.
template <int W> void modInverse(uint64_t *r, const uint64_t *a, const ModInv<W> &m);
// The same for public values only, by steps with branches that skip runs of zero bits.
template <int W> void modInverseVartime(uint64_t *r, const uint64_t *a, const ModInv<W> &m);

} // namespace sarvik
