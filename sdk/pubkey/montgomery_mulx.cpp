// Montgomery products on 64-bit limbs with MULX and the two carry chains of ADCX/ADOX. Moduli of a
// multiple of eight limbs (RSA's halves and moduli) take the sweep below: the product (for a square,
// each product of two different limbs once, doubled, plus the limbs' squares), then the
// reduction eight quotients at a time, then one masked subtraction. Other sizes take rows through
// memory: the product, the reduction by rows of the modulus, the subtraction.
#include "sdk/pubkey/montgomery.h"
#include "sdk/pubkey/montgomery_avx2.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/consttime.h"
#include "sdk/core/cpufeatures.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sarvik {

#if defined(__x86_64__)

namespace {

typedef unsigned __int128 uint128;

// One limb of a row: lo(a[off] x) + the previous high word (OF chain) + t[off] (CF chain).
#define SARVIK_MULX_STEP(off, hiIn, hiOut)                                                                             \
    "mulxq " #off "(%[a]), %[lo], %[" #hiOut "]\n\t"                                                                   \
    "adoxq %[" #hiIn "], %[lo]\n\t"                                                                                    \
    "adcxq " #off "(%[t]), %[lo]\n\t"                                                                                  \
    "movq %[lo], " #off "(%[t])\n\t"

// Clears both carry flags (and z) first; folds both chains into the last high word at the end.
#define SARVIK_MULX_START "xorl %k[z], %k[z]\n\t"
#define SARVIK_MULX_FOLD "adoxq %[z], %[c]\n\tadcxq %[z], %[c]\n\t"
#define SARVIK_MULX_OPERANDS                                                                                           \
    : [c] "+&r"(c), [lo] "=&r"(lo), [h] "=&r"(h), [z] "=&r"(z) : [t] "r"(t), [a] "r"(a), "d"(x) : "cc", "memory"

// t[0..8) += a[0..8) x + c; returns the carry word. Volatile, as the block reads and writes
// through pointers: GCC may merge identical non-volatile blocks despite the memory clobber. The row's sum fits 9 words,
// so the fold cannot overflow.
inline uint64_t mulAdd8(uint64_t *t, const uint64_t *a, uint64_t x, uint64_t c) {
    uint64_t lo, h, z;
    // clang-format off
    __asm__ volatile(SARVIK_MULX_START
            SARVIK_MULX_STEP(0, c, h) SARVIK_MULX_STEP(8, h, c) SARVIK_MULX_STEP(16, c, h) SARVIK_MULX_STEP(24, h, c)
            SARVIK_MULX_STEP(32, c, h) SARVIK_MULX_STEP(40, h, c) SARVIK_MULX_STEP(48, c, h) SARVIK_MULX_STEP(56, h, c)
            SARVIK_MULX_FOLD SARVIK_MULX_OPERANDS);
    // clang-format on
    return c;
}

inline uint64_t mulAdd4(uint64_t *t, const uint64_t *a, uint64_t x, uint64_t c) {
    uint64_t lo, h, z;
    // clang-format off
    __asm__ volatile(SARVIK_MULX_START
            SARVIK_MULX_STEP(0, c, h) SARVIK_MULX_STEP(8, h, c) SARVIK_MULX_STEP(16, c, h) SARVIK_MULX_STEP(24, h, c)
            SARVIK_MULX_FOLD SARVIK_MULX_OPERANDS);
    // clang-format on
    return c;
}

#undef SARVIK_MULX_STEP
#undef SARVIK_MULX_START
#undef SARVIK_MULX_FOLD
#undef SARVIK_MULX_OPERANDS

// t[0..len) += a[0..len) x; returns the carry word.
uint64_t mulAddRow(uint64_t *t, const uint64_t *a, uint64_t x, int len) {
    uint64_t c = 0;
    for (; len >= 8; len -= 8, t += 8, a += 8)
        c = mulAdd8(t, a, x, c);
    if (len >= 4) {
        c = mulAdd4(t, a, x, c);
        len -= 4, t += 4, a += 4;
    }
    for (; len > 0; --len, ++t, ++a) {
        const uint128 v = static_cast<uint128>(*a) * x + *t + c;
        *t = static_cast<uint64_t>(v);
        c = static_cast<uint64_t>(v >> 64);
    }
    return c;
}

// The sweep for moduli of a multiple of eight limbs: t += x m for eight multipliers m at once,
// the eight limbs of t under the current row held in registers (R0..R7) while the rows pass along
// x eight limbs at a time. A row adds x[0..8) m[r] to the window, writes out its lowest limb and
// moves the rest down one register, so that a limb goes through memory only when it enters or
// leaves the window: three instructions a limb product. The limbs of t that enter the window
// during eight rows are added at once afterwards, their carry kept for the next eight.

// clang-format off
// One row with the multiplier in rdx: the lowest limb (R0 + the low word of x[0] m) is in lo
// (stored by OUT), then R(j-1) = R(j) + the high word of x[j-1] m + the low word of x[j] m, on the
// two carry chains, and R7 = the high word of x[7] m with both carries (the window plus the row fits
// nine limbs). MOFF is the multiplier's offset from m, reloaded after the first product. The row
// clears both flags first, so that its chains wait on the registers alone and not on the last
// row's flags: the rows overlap, each a few limbs behind the one before.
#define SARVIK_SWEEP_ROW(MOFF, OUT) \
    "xorl %k[lo], %k[lo]\n\tmulxq 0(%[x]), %[lo], %%rdx\n\tadcxq %[r0], %[lo]\n\t" OUT "movq %%rdx, %[r0]\n\t" \
    "movq " #MOFF "(%[m]), %%rdx\n\t" \
    "adoxq %[r1], %[r0]\n\tmulxq 8(%[x]), %[lo], %[r1]\n\tadcxq %[lo], %[r0]\n\t" \
    "adoxq %[r2], %[r1]\n\tmulxq 16(%[x]), %[lo], %[r2]\n\tadcxq %[lo], %[r1]\n\t" \
    "adoxq %[r3], %[r2]\n\tmulxq 24(%[x]), %[lo], %[r3]\n\tadcxq %[lo], %[r2]\n\t" \
    "adoxq %[r4], %[r3]\n\tmulxq 32(%[x]), %[lo], %[r4]\n\tadcxq %[lo], %[r3]\n\t" \
    "adoxq %[r5], %[r4]\n\tmulxq 40(%[x]), %[lo], %[r5]\n\tadcxq %[lo], %[r4]\n\t" \
    "adoxq %[r6], %[r5]\n\tmulxq 48(%[x]), %[lo], %[r6]\n\tadcxq %[lo], %[r5]\n\t" \
    "adoxq %[r7], %[r6]\n\tmulxq 56(%[x]), %[lo], %[r7]\n\tadcxq %[lo], %[r6]\n\t" \
    "adoxq %[zero], %[r7]\n\tadcxq %[zero], %[r7]\n\t"
#define SARVIK_SWEEP_LOAD(MOFF) "movq " #MOFF "(%[m]), %%rdx\n\t"
#define SARVIK_SWEEP_OUT(OFF) "movq %[lo], " #OFF "(%[t])\n\t"
// The reduction's first eight rows: m[r] = R0 rho, stored for the later limbs of the rows.
#define SARVIK_SWEEP_QUOTIENT(MOFF) "movq %[r0], %%rdx\n\timulq %[rho], %%rdx\n\tmovq %%rdx, " #MOFF "(%[m])\n\t"
#define SARVIK_SWEEP_WINDOW                                                                                            \
    [r0] "+&r"(w[0]), [r1] "+&r"(w[1]), [r2] "+&r"(w[2]), [r3] "+&r"(w[3]), [r4] "+&r"(w[4]), [r5] "+&r"(w[5]),       \
        [r6] "+&r"(w[6]), [r7] "+&r"(w[7])
// clang-format on

const uint64_t kZeroWord = 0;

// Eight rows over x[0..8): the lowest limbs to t[0..8). This and the quotients' rows go inline into
// the sweep's loop: a call for every eight rows cost a twentieth of them in saved registers.
__attribute__((always_inline)) inline void sweepRows(uint64_t (&w)[8], const uint64_t *x, const uint64_t *m,
                                                     uint64_t *t) {
    uint64_t lo, d;
    // clang-format off
    __asm__ volatile(SARVIK_SWEEP_LOAD(0) SARVIK_SWEEP_ROW(8 * 0, SARVIK_SWEEP_OUT(0))
            SARVIK_SWEEP_LOAD(8) SARVIK_SWEEP_ROW(8 * 1, SARVIK_SWEEP_OUT(8))
            SARVIK_SWEEP_LOAD(16) SARVIK_SWEEP_ROW(8 * 2, SARVIK_SWEEP_OUT(16))
            SARVIK_SWEEP_LOAD(24) SARVIK_SWEEP_ROW(8 * 3, SARVIK_SWEEP_OUT(24))
            SARVIK_SWEEP_LOAD(32) SARVIK_SWEEP_ROW(8 * 4, SARVIK_SWEEP_OUT(32))
            SARVIK_SWEEP_LOAD(40) SARVIK_SWEEP_ROW(8 * 5, SARVIK_SWEEP_OUT(40))
            SARVIK_SWEEP_LOAD(48) SARVIK_SWEEP_ROW(8 * 6, SARVIK_SWEEP_OUT(48))
            SARVIK_SWEEP_LOAD(56) SARVIK_SWEEP_ROW(8 * 7, SARVIK_SWEEP_OUT(56))
            : SARVIK_SWEEP_WINDOW, [lo] "=&r"(lo), [d] "=&d"(d)
            : [x] "r"(x), [m] "r"(m), [t] "r"(t), [zero] "m"(kZeroWord)
            : "cc", "memory");
    // clang-format on
}

// The reduction's first eight rows, each multiplier m[r] = R0 rho making R0 zero (not stored).
__attribute__((always_inline)) inline void sweepQuotientRows(uint64_t (&w)[8], const uint64_t *x, uint64_t *m,
                                                             uint64_t rho) {
    uint64_t lo, d;
    // clang-format off
    __asm__ volatile(SARVIK_SWEEP_QUOTIENT(0) SARVIK_SWEEP_ROW(8 * 0, "")
            SARVIK_SWEEP_QUOTIENT(8) SARVIK_SWEEP_ROW(8 * 1, "")
            SARVIK_SWEEP_QUOTIENT(16) SARVIK_SWEEP_ROW(8 * 2, "")
            SARVIK_SWEEP_QUOTIENT(24) SARVIK_SWEEP_ROW(8 * 3, "")
            SARVIK_SWEEP_QUOTIENT(32) SARVIK_SWEEP_ROW(8 * 4, "")
            SARVIK_SWEEP_QUOTIENT(40) SARVIK_SWEEP_ROW(8 * 5, "")
            SARVIK_SWEEP_QUOTIENT(48) SARVIK_SWEEP_ROW(8 * 6, "")
            SARVIK_SWEEP_QUOTIENT(56) SARVIK_SWEEP_ROW(8 * 7, "")
            : SARVIK_SWEEP_WINDOW, [lo] "=&r"(lo), [d] "=&d"(d)
            : [x] "r"(x), [m] "r"(m), [rho] "m"(rho), [zero] "m"(kZeroWord)
            : "cc", "memory");
    // clang-format on
}

// The window += t[0..8) + carry (0 to 2) on the two chains; carry = what passes the window.
inline void sweepEnter(uint64_t (&w)[8], const uint64_t *t, uint64_t &carry) {
    // clang-format off
    __asm__ volatile("testl %k[c], %k[c]\n\t"
            "adcxq 0(%[t]), %[r0]\n\tadoxq %[c], %[r0]\n\t"
            "adcxq 8(%[t]), %[r1]\n\tadoxq %[zero], %[r1]\n\t"
            "adcxq 16(%[t]), %[r2]\n\tadoxq %[zero], %[r2]\n\t"
            "adcxq 24(%[t]), %[r3]\n\tadoxq %[zero], %[r3]\n\t"
            "adcxq 32(%[t]), %[r4]\n\tadoxq %[zero], %[r4]\n\t"
            "adcxq 40(%[t]), %[r5]\n\tadoxq %[zero], %[r5]\n\t"
            "adcxq 48(%[t]), %[r6]\n\tadoxq %[zero], %[r6]\n\t"
            "adcxq 56(%[t]), %[r7]\n\tadoxq %[zero], %[r7]\n\t"
            "movl $0, %k[c]\n\tadcxq %[zero], %[c]\n\tadoxq %[zero], %[c]\n\t"
            : SARVIK_SWEEP_WINDOW, [c] "+&r"(carry)
            : [t] "r"(t), [zero] "m"(kZeroWord), "m"(*reinterpret_cast<const uint64_t(*)[8]>(t))
            : "cc");
    // clang-format on
}

#undef SARVIK_SWEEP_ROW
#undef SARVIK_SWEEP_LOAD
#undef SARVIK_SWEEP_OUT
#undef SARVIK_SWEEP_QUOTIENT
#undef SARVIK_SWEEP_WINDOW

// Eight words by 64-bit moves (the barrier keeps them from being merged into wider ones): the words
// were just stored one at a time, and a wider load across two stores would not take them from the
// store queue but wait for both to be written.
inline void copyWords8(const uint64_t *from, uint64_t *to) {
    for (int j = 0; j < 8; ++j)
        to[j] = valueBarrier(from[j]);
}

// t[0..len + 8) += x[0..len) m[0..8) + pending 2^(64 len) for len a multiple of 8; with
// quotients, m[r] is chosen (and stored) so that t's lowest eight limbs become zero (Montgomery
// reduction by eight limbs). Returns the carry out of t[len + 7] (at most 3), which is zero when
// the sum fits.
template <bool kQuotients>
uint64_t sweep(uint64_t *t, const uint64_t *x, int len, const uint64_t *m, uint64_t *quotients, uint64_t rho,
               uint64_t pending, uint64_t *window) {
    uint64_t(&w)[8] = *reinterpret_cast<uint64_t(*)[8]>(window);
    copyWords8(t, w);
    uint64_t carry = 0;
    for (int c = 0; c < len; c += 8) {
        if (kQuotients && c == 0)
            sweepQuotientRows(w, x, quotients, rho);
        else
            sweepRows(w, x + c, m, t + c);
        if (c + 8 == len) carry += pending;
        sweepEnter(w, t + c + 8, carry);
    }
    copyWords8(w, t + len);
    return carry;
}

// out[1..15) = the products a[j] a[k] for j < k < 8 at word j + k, each once (the square of
// eight limbs less its diagonal, halved); out[0] and out[15] are left alone. Row 0 writes words 1
// to 8; row j > 0 adds a[j] a[j + 1..8) to the words written before through memory, on the two
// carry chains, and writes its top word (j + 8) afresh; every row's sum fits the words up to it.
#define SARVIK_TRI_FIRST(aoff, toff, hiIn, hiOut)                                                                      \
    "mulxq " #aoff "(%[a]), %[lo], %[" #hiOut "]\n\t"                                                                  \
    "adoxq %[" #hiIn "], %[lo]\n\t"                                                                                    \
    "movq %[lo], " #toff "(%[t])\n\t"
#define SARVIK_TRI_STEP(aoff, toff, hiIn, hiOut)                                                                       \
    "mulxq " #aoff "(%[a]), %[lo], %[" #hiOut "]\n\t"                                                                  \
    "adoxq %[" #hiIn "], %[lo]\n\t"                                                                                    \
    "adcxq " #toff "(%[t]), %[lo]\n\t"                                                                                 \
    "movq %[lo], " #toff "(%[t])\n\t"

inline void triangle8(const uint64_t *a, uint64_t *out) {
    uint64_t lo, h, c, z, d;
    // clang-format off
    __asm__ volatile(
            "movq 0(%[a]), %%rdx\n\txorl %k[z], %k[z]\n\t"
            SARVIK_TRI_FIRST(8, 8, z, h)
            SARVIK_TRI_FIRST(16, 16, h, c)
            SARVIK_TRI_FIRST(24, 24, c, h)
            SARVIK_TRI_FIRST(32, 32, h, c)
            SARVIK_TRI_FIRST(40, 40, c, h)
            SARVIK_TRI_FIRST(48, 48, h, c)
            SARVIK_TRI_FIRST(56, 56, c, h)
            "adoxq %[z], %[h]\n\tadcxq %[z], %[h]\n\tmovq %[h], 64(%[t])\n\t"
            "movq 8(%[a]), %%rdx\n\txorl %k[z], %k[z]\n\t"
            SARVIK_TRI_STEP(16, 24, z, h)
            SARVIK_TRI_STEP(24, 32, h, c)
            SARVIK_TRI_STEP(32, 40, c, h)
            SARVIK_TRI_STEP(40, 48, h, c)
            SARVIK_TRI_STEP(48, 56, c, h)
            SARVIK_TRI_STEP(56, 64, h, c)
            "adoxq %[z], %[c]\n\tadcxq %[z], %[c]\n\tmovq %[c], 72(%[t])\n\t"
            "movq 16(%[a]), %%rdx\n\txorl %k[z], %k[z]\n\t"
            SARVIK_TRI_STEP(24, 40, z, h)
            SARVIK_TRI_STEP(32, 48, h, c)
            SARVIK_TRI_STEP(40, 56, c, h)
            SARVIK_TRI_STEP(48, 64, h, c)
            SARVIK_TRI_STEP(56, 72, c, h)
            "adoxq %[z], %[h]\n\tadcxq %[z], %[h]\n\tmovq %[h], 80(%[t])\n\t"
            "movq 24(%[a]), %%rdx\n\txorl %k[z], %k[z]\n\t"
            SARVIK_TRI_STEP(32, 56, z, h)
            SARVIK_TRI_STEP(40, 64, h, c)
            SARVIK_TRI_STEP(48, 72, c, h)
            SARVIK_TRI_STEP(56, 80, h, c)
            "adoxq %[z], %[c]\n\tadcxq %[z], %[c]\n\tmovq %[c], 88(%[t])\n\t"
            "movq 32(%[a]), %%rdx\n\txorl %k[z], %k[z]\n\t"
            SARVIK_TRI_STEP(40, 72, z, h)
            SARVIK_TRI_STEP(48, 80, h, c)
            SARVIK_TRI_STEP(56, 88, c, h)
            "adoxq %[z], %[h]\n\tadcxq %[z], %[h]\n\tmovq %[h], 96(%[t])\n\t"
            "movq 40(%[a]), %%rdx\n\txorl %k[z], %k[z]\n\t"
            SARVIK_TRI_STEP(48, 88, z, h)
            SARVIK_TRI_STEP(56, 96, h, c)
            "adoxq %[z], %[c]\n\tadcxq %[z], %[c]\n\tmovq %[c], 104(%[t])\n\t"
            "movq 48(%[a]), %%rdx\n\txorl %k[z], %k[z]\n\t"
            SARVIK_TRI_STEP(56, 104, z, h)
            "adoxq %[z], %[h]\n\tadcxq %[z], %[h]\n\tmovq %[h], 112(%[t])\n\t"
            : [lo] "=&r"(lo), [h] "=&r"(h), [c] "=&r"(c), [z] "=&r"(z), [d] "=&d"(d)
            : [a] "r"(a), [t] "r"(out)
            : "cc", "memory");
    // clang-format on
}

#undef SARVIK_TRI_FIRST
#undef SARVIK_TRI_STEP

// p[0..words) = 0 by vector stores: short enough that the library's memset costs more to set out.
inline void zeroWords(uint64_t *p, int words) {
    const __m128i zero = _mm_setzero_si128();
    int j = 0;
    for (; j + 2 <= words; j += 2)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + j), zero);
    if (j < words) p[j] = 0;
}

// t[0..2 limbs) = 2 t + the squares of a[0..limbs), a[i]^2 at word 2i, for limbs a multiple of 4
// (the sum fits): the doubling on the OF chain (a word added to itself with the bit shifted out
// below), the squares on the CF chain, four limbs a turn; the loop's count and pointers move by
// instructions that leave the flags alone.
inline void doubleAndAddSquares(uint64_t *t, const uint64_t *a, int limbs) {
    uint64_t v, lo, hi, d, turns = static_cast<uint64_t>(limbs / 4);
    // clang-format off
    __asm__ volatile("xorl %k[v], %k[v]\n\t"
            "1:\n\t"
"movq 0(%[a]), %%rdx\n\tmulxq %%rdx, %[lo], %[hi]\n\t"
"movq 0(%[t]), %[v]\n\tadoxq %[v], %[v]\n\tadcxq %[lo], %[v]\n\tmovq %[v], 0(%[t])\n\t"
"movq 8(%[t]), %[v]\n\tadoxq %[v], %[v]\n\tadcxq %[hi], %[v]\n\tmovq %[v], 8(%[t])\n\t"
"movq 8(%[a]), %%rdx\n\tmulxq %%rdx, %[lo], %[hi]\n\t"
"movq 16(%[t]), %[v]\n\tadoxq %[v], %[v]\n\tadcxq %[lo], %[v]\n\tmovq %[v], 16(%[t])\n\t"
"movq 24(%[t]), %[v]\n\tadoxq %[v], %[v]\n\tadcxq %[hi], %[v]\n\tmovq %[v], 24(%[t])\n\t"
"movq 16(%[a]), %%rdx\n\tmulxq %%rdx, %[lo], %[hi]\n\t"
"movq 32(%[t]), %[v]\n\tadoxq %[v], %[v]\n\tadcxq %[lo], %[v]\n\tmovq %[v], 32(%[t])\n\t"
"movq 40(%[t]), %[v]\n\tadoxq %[v], %[v]\n\tadcxq %[hi], %[v]\n\tmovq %[v], 40(%[t])\n\t"
"movq 24(%[a]), %%rdx\n\tmulxq %%rdx, %[lo], %[hi]\n\t"
"movq 48(%[t]), %[v]\n\tadoxq %[v], %[v]\n\tadcxq %[lo], %[v]\n\tmovq %[v], 48(%[t])\n\t"
"movq 56(%[t]), %[v]\n\tadoxq %[v], %[v]\n\tadcxq %[hi], %[v]\n\tmovq %[v], 56(%[t])\n\t"
            "leaq 64(%[t]), %[t]\n\tleaq 32(%[a]), %[a]\n\tleaq -1(%[n]), %[n]\n\t"
            "jrcxz 2f\n\tjmp 1b\n\t2:\n\t"
            : [v] "=&r"(v), [lo] "=&r"(lo), [hi] "=&r"(hi), [d] "=&d"(d), [t] "+&r"(t), [a] "+&r"(a),
              [n] "+&c"(turns)
            :
            : "cc", "memory");
    // clang-format on
}

// d[0..words) = a - p for words a multiple of 8 on one borrow chain; returns the borrow.
inline uint64_t subtractWords(const uint64_t *a, const uint64_t *p, uint64_t *d, int words) {
    uint64_t v, turns = static_cast<uint64_t>(words / 8);
    // clang-format off
    __asm__ volatile("clc\n\t"
            "1:\n\t"
"movq 0(%[a]), %[v]\n\tsbbq 0(%[p]), %[v]\n\tmovq %[v], 0(%[d])\n\t"
"movq 8(%[a]), %[v]\n\tsbbq 8(%[p]), %[v]\n\tmovq %[v], 8(%[d])\n\t"
"movq 16(%[a]), %[v]\n\tsbbq 16(%[p]), %[v]\n\tmovq %[v], 16(%[d])\n\t"
"movq 24(%[a]), %[v]\n\tsbbq 24(%[p]), %[v]\n\tmovq %[v], 24(%[d])\n\t"
"movq 32(%[a]), %[v]\n\tsbbq 32(%[p]), %[v]\n\tmovq %[v], 32(%[d])\n\t"
"movq 40(%[a]), %[v]\n\tsbbq 40(%[p]), %[v]\n\tmovq %[v], 40(%[d])\n\t"
"movq 48(%[a]), %[v]\n\tsbbq 48(%[p]), %[v]\n\tmovq %[v], 48(%[d])\n\t"
"movq 56(%[a]), %[v]\n\tsbbq 56(%[p]), %[v]\n\tmovq %[v], 56(%[d])\n\t"
            "leaq 64(%[a]), %[a]\n\tleaq 64(%[p]), %[p]\n\tleaq 64(%[d]), %[d]\n\tleaq -1(%[n]), %[n]\n\t"
            "jrcxz 2f\n\tjmp 1b\n\t2:\n\tsbbq %[v], %[v]\n\t"
            : [v] "=&r"(v), [a] "+&r"(a), [p] "+&r"(p), [d] "+&r"(d), [n] "+&c"(turns)
            :
            : "cc", "memory");
    // clang-format on
    return v & 1;
}

// out = a - p when top is not zero, else a, for words a multiple of 8, without a branch: a + ~p + 1
// or a + (2^64 - 1) + 1 limb by limb on ADCX's chain, the addend chosen by CMOV on the zero flag
// (which ADCX leaves alone) from the complement of p, loaded either way.
inline void subtractIfTop(const uint64_t *a, const uint64_t *notP, uint64_t top, uint64_t *out, int words) {
    uint64_t v, turns = static_cast<uint64_t>(words / 8);
    // clang-format off
#define SARVIK_TOP_LIMB(off) \
    "movq $-1, %[v]\n\tcmovnzq " #off "(%[np]), %[v]\n\tadcxq " #off "(%[a]), %[v]\n\tmovq %[v], " #off "(%[d])\n\t"
    __asm__ volatile("testq %[top], %[top]\n\tstc\n\t"
            "1:\n\t"
            SARVIK_TOP_LIMB(0) SARVIK_TOP_LIMB(8) SARVIK_TOP_LIMB(16) SARVIK_TOP_LIMB(24)
            SARVIK_TOP_LIMB(32) SARVIK_TOP_LIMB(40) SARVIK_TOP_LIMB(48) SARVIK_TOP_LIMB(56)
            "leaq 64(%[a]), %[a]\n\tleaq 64(%[np]), %[np]\n\tleaq 64(%[d]), %[d]\n\tleaq -1(%[n]), %[n]\n\t"
            "jrcxz 2f\n\tjmp 1b\n\t2:\n\t"
            : [v] "=&r"(v), [a] "+&r"(a), [np] "+&r"(notP), [d] "+&r"(out), [n] "+&c"(turns)
            : [top] "r"(top)
            : "cc", "memory");
#undef SARVIK_TOP_LIMB
    // clang-format on
}

class MulxEngine final : public MontEngine {
public:
    MulxEngine(const uint64_t *p, int n)
        : MontEngine(64 * n, n, kFormMulx), m_n(n), m_rho(montgomery::negInverse(p[0])),
          m_mem(7 * static_cast<int64_t>(n) + 16) {
        if (!m_mem.get()) return;
        memcpy(m_mem.get(), p, static_cast<size_t>(n) * sizeof(uint64_t));
        for (int j = 0; j < n; ++j)
            notModulus()[j] = ~p[j];
    }
    bool ok() const { return m_mem.get() != nullptr; }

    void load(const uint64_t *limbs, uint64_t *out) const override { copy(limbs, out); }
    void store(const uint64_t *in, uint64_t *limbs) const override { copy(in, limbs); }
    bool reducesFully() const override { return true; }
    void select(const uint64_t *table, int entries, uint32_t index, uint64_t *out) const override {
        if (m_n % 4 == 0 && cpuHas(CPU_AVX2))
            montgomery::selectAvx2(table, entries, m_n, index, out);
        else
            montgomery::selectMasked(table, entries, m_n, index, out);
    }

    void mul(const uint64_t *a, const uint64_t *b, uint64_t *out) override {
        const int n = m_n;
        uint64_t *t = scratch();
        if (n % 8 == 0) {
            productSweep(a, b);
            return reduceSweep(out, false);
        }
        memset(t, 0, static_cast<size_t>(2 * n) * sizeof(uint64_t));
        for (int i = 0; i < n; ++i)
            t[i + n] = mulAddRow(t + i, a, b[i], n);
        reduce(out);
    }

    void sqr(const uint64_t *a, uint64_t *out) override {
        const int n = m_n;
        uint64_t *t = scratch();
        if (n % 8 == 0) {
            squareSweep(a);
            return reduceSweep(out, false);
        }
        memset(t, 0, static_cast<size_t>(2 * n) * sizeof(uint64_t));
        for (int i = 0; i + 1 < n; ++i)
            t[i + n] = mulAddRow(t + 2 * i + 1, a + i + 1, a[i], n - 1 - i);
        // Twice the products above the diagonal, plus the squares on it.
        uint64_t shifted = 0;
        uint128 carry = 0;
        for (int i = 0; i < n; ++i) {
            const uint64_t lo = t[2 * i], hi = t[2 * i + 1];
            const uint128 square = static_cast<uint128>(a[i]) * a[i];
            carry += static_cast<uint128>((lo << 1) | shifted) + static_cast<uint64_t>(square);
            t[2 * i] = static_cast<uint64_t>(carry);
            carry >>= 64;
            carry += static_cast<uint128>((hi << 1) | (lo >> 63)) + static_cast<uint64_t>(square >> 64);
            t[2 * i + 1] = static_cast<uint64_t>(carry);
            carry >>= 64;
            shifted = hi >> 63;
        }
        reduce(out);
    }

    // For sizes that sweep, a result below R + p (as any product of values below R gives) loses p
    // only when it passes R: values below R, one masked subtraction with no comparison.
    void mulLoose(const uint64_t *a, const uint64_t *b, uint64_t *out) override {
        if (m_n % 8 != 0) return mul(a, b, out);
        productSweep(a, b);
        reduceSweep(out, true);
    }

    void sqrLoose(const uint64_t *a, uint64_t *out) override {
        if (m_n % 8 != 0) return sqr(a, out);
        squareSweep(a);
        reduceSweep(out, true);
    }

    // Beside the AVX2 engine (RSA-2048's other half), for 16 limbs.
    bool mulPair(const uint64_t *a, const uint64_t *b, uint64_t *out, MontEngine &other, const uint64_t *a2,
                 const uint64_t *b2, uint64_t *out2, bool loose) override {
        if (other.form() != kFormAvx2 || m_n != 16) return false;
        const montgomery::Avx2Engine &e = static_cast<const montgomery::Avx2Engine &>(other);
        pairWith(e, a, b, out, a2, b2, out2, loose);
        return true;
    }

private:
    const uint64_t *modulus() const { return m_mem.get(); }
    uint64_t *notModulus() const { return m_mem.get() + 6 * m_n + 16; }
    uint64_t *scratch() const { return m_mem.get() + m_n; }
    // The sweeps' window, in the last eight words of the scratch (wiped with it).
    uint64_t *window() const { return scratch() + 5 * m_n + 8; }

    // The scratch's t (2n words and a top word) = a b, for n a multiple of 8.
    void productSweep(const uint64_t *a, const uint64_t *b) const {
        const int n = m_n;
        uint64_t *t = scratch();
        zeroWords(t, 2 * n + 1);
        // Each block's sum a b[0..i + 8) fits below the carry's limb.
        for (int i = 0; i < n; i += 8)
            sweep<false>(t + i, a, n, b + i, nullptr, 0, 0, window());
    }

    // The scratch's t (2n words and a top word) = a^2, for n a multiple of 8: each product of two
    // different limbs once (within a block of eight by its triangle, between blocks by sweeps),
    // doubled, plus the limbs' squares.
    void squareSweep(const uint64_t *a) const {
        const int n = m_n;
        uint64_t *t = scratch();
        // The blocks' triangles take words apart from each other and fill all but their ends.
        for (int i = 0; i < n; i += 8) {
            t[2 * i] = t[2 * i + 15] = 0;
            triangle8(a + i, t + 2 * i);
        }
        t[2 * n] = 0;
        for (int i = 0; i + 8 < n; i += 8) {
            // A carry out of the sweep's words runs on through the triangles above them (the whole
            // sum fits 2n words).
            uint128 carry = sweep<false>(t + 2 * i + 8, a + i + 8, n - i - 8, a + i, nullptr, 0, 0, window());
            for (int j = n + i + 8; j < 2 * n; ++j) {
                carry += t[j];
                t[j] = static_cast<uint64_t>(carry);
                carry >>= 64;
            }
        }
        doubleAndAddSquares(t, a, n);
    }

    // out = t / R mod p for the double-length t in the scratch (2n words and a top word), eight
    // limbs of quotients at a time: below p for t below R p, or (loose) below R for t below R^2.
    void reduceSweep(uint64_t *out, bool loose) const {
        const int n = m_n;
        uint64_t *t = scratch(), *quotients = t + 2 * n + 8;
        // A block's carry falls on the first limb of the next block's last eight.
        uint64_t carry = 0;
        for (int i = 0; i < n; i += 8)
            carry = sweep<true>(t + i, modulus(), n, quotients + i, quotients + i, m_rho, carry, window());
        if (loose)
            subtractIfTop(t + n, notModulus(), carry, out, n);
        else
            subtractIfAtLeast(t + n, carry, out);
    }

    // productSweep or squareSweep, then reduceSweep, for 16 limbs, in nine pieces of about eight
    // rows, each followed by a block of the AVX2 engine's product of a2 and b2: the MULX rows keep
    // the integer units busy, the blocks the vector units. One loop runs both products and every
    // kind of piece has one site, so that the code of the pairs fits the instruction caches (two
    // long straight runs, one for squares and one for products, evict each other and cost more
    // than the pairing gains).
    MONT_AVX2_TARGET void pairWith(const montgomery::Avx2Engine &e, const uint64_t *a, const uint64_t *b, uint64_t *out,
                                   const uint64_t *a2, const uint64_t *b2, uint64_t *out2, bool loose) const {
        const int n = 16;
        const bool square = a == b;
        uint64_t *t = scratch(), *quotients = t + 2 * n + 8;
        uint64_t(&w)[8] = *reinterpret_cast<uint64_t(*)[8]>(window());
        const uint64_t *p = modulus();
        montgomery::Avx2Engine::Window s;
        e.begin(a2, b2, s);
        uint64_t carry = 0, pending = 0;
        for (int k = 0; k < 9; ++k) {
            // A piece of rows: the window from t[in..) when given, eight rows t[rowsOut..) += x m[0..8)
            // (m the quotients, chosen by the rows of kQuotients), t[enter..) entering the window,
            // and the window out to t[done..) when given.
            enum { kRows, kQuotients, kTriangle, kDouble, kSubtract } kind = kRows;
            const uint64_t *x = a, *m = b;
            uint64_t *in = nullptr, *rowsOut = t, *enter = t + 8, *done = nullptr;
            if (square && k < 4) {
                if (k < 2) {
                    kind = kTriangle;
                } else if (k == 2) {
                    // The products between the two triangles, a[8..16) a[0..8), into t[8..24).
                    in = t + 8, x = a + 8, m = a, rowsOut = t + 8, enter = t + 16, done = t + 16;
                } else {
                    kind = kDouble;
                }
            } else if (k < 4) {
                // a b[8i..8i + 8) into t[8i..8i + 24), a's halves one piece each.
                const int i = 8 * (k / 2), c = 8 * (k % 2);
                in = c == 0 ? t + i : nullptr, x = a + c, m = b + i, rowsOut = t + i + c, enter = t + i + c + 8;
                done = c == 8 ? t + i + 16 : nullptr;
            } else if (k < 8) {
                // The reduction by eight quotients at a time, as reduceSweep.
                const int i = 8 * ((k - 4) / 2), c = 8 * (k % 2);
                kind = c == 0 ? kQuotients : kRows;
                in = c == 0 ? t + i : nullptr, x = p + c, m = quotients + i, rowsOut = t + i + c;
                enter = t + i + c + 8, done = c == 8 ? t + i + 16 : nullptr;
            } else {
                kind = kSubtract;
            }
            if (kind == kTriangle) {
                uint64_t *tk = t + 16 * k;
                tk[0] = tk[15] = 0;
                if (k == 1) t[2 * n] = 0;
                triangle8(a + 8 * k, tk);
            } else if (kind == kDouble) {
                doubleAndAddSquares(t, a, n);
            } else if (kind == kSubtract) {
                if (loose)
                    subtractIfTop(t + n, notModulus(), pending, out, n);
                else
                    subtractIfAtLeast(t + n, pending, out);
            } else {
                if (k == 0) zeroWords(t, 2 * n + 1);
                if (in) {
                    copyWords8(in, w);
                    carry = 0;
                }
                if (kind == kQuotients)
                    sweepQuotientRows(w, x, quotients + 8 * ((k - 4) / 2), m_rho);
                else
                    sweepRows(w, x, m, rowsOut);
                // A reduction's carry falls on the first limb of the next sweep's last eight.
                if (done && k >= 4) carry += pending;
                sweepEnter(w, enter, carry);
                if (done) {
                    copyWords8(w, done);
                    pending = k >= 4 ? carry : 0;
                }
                if (square && k == 2) {
                    // The cross products' carry runs on through the upper triangle.
                    uint128 c = carry;
                    for (int j = n + 8; j < 2 * n; ++j) {
                        c += t[j];
                        t[j] = static_cast<uint64_t>(c);
                        c >>= 64;
                    }
                }
            }
            e.blockRun(s, b2, k);
        }
        e.end(s, out2);
    }

    // out = a - p when a (n words and the top word) is at least p, else a: the difference into the
    // scratch's words after the quotients on one borrow chain, then a masked choice.
    void subtractIfAtLeast(const uint64_t *a, uint64_t top, uint64_t *out) const {
        const int n = m_n;
        const uint64_t *p = modulus();
        uint64_t *d = scratch() + 3 * n + 8;
        const uint64_t borrow = subtractWords(a, p, d, n);
        const uint64_t keep = valueBarrier(0 - ((top - borrow) >> 63));
        for (int j = 0; j < n; ++j)
            out[j] = (a[j] & keep) | (d[j] & ~keep);
    }

    // out = t / R mod p for the double-length t in the scratch, below p.
    void reduce(uint64_t *out) const {
        const int n = m_n;
        uint64_t *t = scratch();
        uint64_t top = 0;
        for (int i = 0; i < n; ++i) {
            const uint64_t c = mulAddRow(t + i, modulus(), t[i] * m_rho, n);
            const uint128 s = static_cast<uint128>(t[i + n]) + c + top;
            t[i + n] = static_cast<uint64_t>(s);
            top = static_cast<uint64_t>(s >> 64);
        }
        montgomery::subtractIfAtLeast(t + n, top, modulus(), n, out);
    }

    void copy(const uint64_t *from, uint64_t *to) const {
        memmove(to, from, static_cast<size_t>(m_n) * sizeof(uint64_t));
    }

    int m_n;
    uint64_t m_rho;
    montgomery::SecureWords m_mem; // the modulus, 5n + 16 words of scratch, the modulus's complement
};

} // namespace

namespace montgomery {

// out[0..4 V) = words [0..4 V) of table[index], for entries of `words` words laid end to end:
// every entry is read and kept under a mask from a vector comparison, one mask for its V vectors,
// each vector with its own accumulator (no chain of ORs from one entry to the next through one).
template <int V>
__attribute__((target("avx2"))) inline void selectColumnsAvx2(const uint64_t *table, int entries, int words,
                                                              uint32_t index, uint64_t *out) {
    const __m256i want = _mm256_set1_epi64x(index), one = _mm256_set1_epi64x(1);
    __m256i acc[V], k = _mm256_setzero_si256();
    for (int v = 0; v < V; ++v)
        acc[v] = _mm256_setzero_si256();
    for (int e = 0; e < entries; ++e, table += words) {
        const __m256i mask = _mm256_cmpeq_epi64(k, want);
        for (int v = 0; v < V; ++v) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(table + 4 * v));
            acc[v] = _mm256_or_si256(acc[v], _mm256_and_si256(x, mask));
        }
        k = _mm256_add_epi64(k, one);
    }
    for (int v = 0; v < V; ++v)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * v), acc[v]);
}

// out = table[index] for entries of `words` words (a multiple of 4), sixteen words a pass over the
// entries while they last, then four.
__attribute__((target("avx2"))) void selectAvx2(const uint64_t *table, int entries, int words, uint32_t index,
                                                uint64_t *out) {
    int j = 0;
    for (; j + 16 <= words; j += 16)
        selectColumnsAvx2<4>(table + j, entries, words, index, out + j);
    for (; j < words; j += 4)
        selectColumnsAvx2<1>(table + j, entries, words, index, out + j);
}

} // namespace montgomery

MontEngine *newMontEngineMulx(const uint64_t *p, int n) {
    if (!cpuHas(CPU_ADX) || n <= 0) return nullptr;
    return montgomery::created<MulxEngine>(p, n);
}

#else

MontEngine *newMontEngineMulx(const uint64_t *, int) {
    return nullptr;
}

#endif

} // namespace sarvik
