#include "sdk/pubkey/p521field.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/consttime.h"
#include "sdk/pubkey/modinv.h"

namespace sarvik {

namespace {

using namespace p521detail;
using u128 = unsigned __int128;

constexpr int kN = kP521Limbs;

// Column k (below 2^121) added to the carry of column k - 1: limb k and the carry onward.
inline u64 takeLimb(u128 &acc, int k) {
    const u64 limb = static_cast<u64>(acc) & (k < kN - 1 ? kMask58 : kMask57);
    acc >>= k < kN - 1 ? 58 : 57;
    return limb;
}

// Limb by limb through registers: r was just written a limb at a time, and the wider loads a
// vectorised copy makes would wait for those stores to retire.
inline void copyOut(u64 *out, const u64 *r) {
    for (int i = 0; i < kN; ++i)
        out[i] = valueBarrier(r[i]);
}

// The carry out of the top limb (at 2^521 = 1) comes back at the bottom; weak limbs out.
inline void foldTop(u64 *out, u128 top) {
    const u128 low = static_cast<u128>(out[0]) + top;
    out[0] = static_cast<u64>(low) & kMask58;
    out[1] += static_cast<u64>(low >> 58);
}

} // namespace

// Column k gathers the a_i b_j with i + j = k and, doubled, those with i + j = k + 9.
void p521Mul(uint64_t *out, const uint64_t *a, const uint64_t *b) {
    u64 b2[kN], r[kN];
#pragma GCC unroll 9
    for (int i = 0; i < kN; ++i)
        b2[i] = b[i] << 1;
    u128 acc = 0;
#pragma GCC unroll 9
    for (int k = 0; k < kN; ++k) {
#pragma GCC unroll 9
        for (int i = 0; i <= k; ++i)
            acc += static_cast<u128>(a[i]) * b[k - i];
#pragma GCC unroll 9
        for (int i = k + 1; i < kN; ++i)
            acc += static_cast<u128>(a[i]) * b2[k + kN - i];
        r[k] = takeLimb(acc, k);
    }
    foldTop(r, acc);
    copyOut(out, r);
}

// The products off the diagonal once, doubled (and doubled again where they fold).
void p521Sqr(uint64_t *out, const uint64_t *a) {
    u64 a2[kN], a4[kN], r[kN];
#pragma GCC unroll 9
    for (int i = 0; i < kN; ++i) {
        a2[i] = a[i] << 1;
        a4[i] = a[i] << 2;
    }
    u128 acc = 0;
#pragma GCC unroll 9
    for (int k = 0; k < kN; ++k) {
#pragma GCC unroll 9
        for (int i = 0; 2 * i < k; ++i)
            acc += static_cast<u128>(a2[i]) * a[k - i];
        if (k % 2 == 0) acc += static_cast<u128>(a[k / 2]) * a[k / 2];
#pragma GCC unroll 9
        for (int i = k + 1; 2 * i < k + kN; ++i)
            acc += static_cast<u128>(a4[i]) * a[k + kN - i];
        if ((k + kN) % 2 == 0) acc += static_cast<u128>(a2[(k + kN) / 2]) * a[(k + kN) / 2];
        r[k] = takeLimb(acc, k);
    }
    foldTop(r, acc);
    copyOut(out, r);
}

namespace {

// By safegcd on the value's 64-bit words: less than half the work of the Fermat power a^(p - 2).
template <bool Vartime> void inverseOf(uint64_t *out, const uint64_t *a) {
    static constexpr uint64_t kP[kN] = {~u64(0), ~u64(0), ~u64(0), ~u64(0), ~u64(0), ~u64(0), ~u64(0), ~u64(0), 0x1ff};
    static constexpr ModInv<kN> kInvP = makeModInv<kN>(kP);
    u64 t[kN], w[kN];
    p521Reduce(t, a);
    for (int i = 0; i < kN; ++i) { // bits 64 i to 64 i + 63
        const int limb = 64 * i / 58, shift = 64 * i % 58;
        w[i] = t[limb] >> shift;
        if (limb + 1 < kN) w[i] |= t[limb + 1] << (58 - shift);
    }
    if (Vartime)
        modInverseVartime(w, w, kInvP);
    else
        modInverse(w, w, kInvP);
    for (int i = 0; i < kN; ++i) { // bits 58 i to 58 i + 57
        const int word = 58 * i / 64, shift = 58 * i % 64;
        u64 v = w[word] >> shift;
        if (shift > 6 && word + 1 < kN) v |= w[word + 1] << (64 - shift);
        out[i] = v & kMask58;
    }
    secureWipe(t, sizeof(t));
    secureWipe(w, sizeof(w));
}

} // namespace

void p521Inverse(uint64_t *out, const uint64_t *a) {
    inverseOf<false>(out, a);
}

void p521InverseVartime(uint64_t *out, const uint64_t *a) {
    inverseOf<true>(out, a);
}

// Two carry chains leave a value below 2^521 in its limbs' widths; of those, only p itself (all
// ones) is not the one form, and it becomes zero.
void p521Reduce(uint64_t *out, const uint64_t *a) {
    const u64 zero[kN] = {0};
    u64 t[kN];
    p521Add(t, a, zero);
    p521Add(t, t, zero);
    u64 ones = t[kN - 1] ^ kMask57;
    for (int i = 0; i < kN - 1; ++i)
        ones |= t[i] ^ kMask58;
    const u64 isP = ((ones | (0 - ones)) >> 63) ^ 1;
    for (int i = 0; i < kN; ++i)
        out[i] = t[i] & valueBarrier(isP - 1);
}

// A weak value is below 2^521 + 2^475 < 2 p, so it is 0 mod p when it is 0 (every limb zero) or p:
// after one carry chain without the fold, limbs all ones and nothing carried out.
uint64_t p521ZeroMask(const uint64_t *a) {
    u64 any = 0, notOnes = 0, carry = 0;
    for (int i = 0; i < kN - 1; ++i) {
        any |= a[i];
        const u64 t = a[i] + carry;
        carry = t >> 58;
        notOnes |= (t & kMask58) ^ kMask58;
    }
    any |= a[kN - 1];
    const u64 t = a[kN - 1] + carry;
    notOnes |= t ^ kMask57; // also when t carried past 57 bits
    const u64 nonZero = ((any | (0 - any)) >> 63) & ((notOnes | (0 - notOnes)) >> 63);
    return valueBarrier(nonZero - 1);
}

void p521FromBytes(uint64_t *out, const uint8_t *be) {
    u128 acc = 0;
    int bits = 0, limb = 0;
    for (int i = kP521Bytes - 1; i >= 0; --i) {
        acc |= static_cast<u128>(be[i]) << bits;
        bits += 8;
        if (bits >= 58 && limb < kN - 1) {
            out[limb++] = static_cast<u64>(acc) & kMask58;
            acc >>= 58;
            bits -= 58;
        }
    }
    out[kN - 1] = static_cast<u64>(acc);
}

void p521ToBytes(uint8_t *be, const uint64_t *a) {
    u64 t[kN];
    p521Reduce(t, a);
    u128 acc = 0;
    int bits = 0, limb = 0;
    for (int i = kP521Bytes - 1; i >= 0; --i) {
        if (bits < 8 && limb < kN) {
            acc |= static_cast<u128>(t[limb++]) << bits;
            bits += 58;
        }
        be[i] = static_cast<uint8_t>(acc);
        acc >>= 8;
        bits -= 8;
    }
}

} // namespace sarvik
