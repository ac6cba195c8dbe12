// Montgomery products on 64-bit limbs with MULX and the two carry chains of ADCX/ADOX: the
// product (or, for a square, the products above the diagonal once, doubled, plus the squares)
// first, then the reduction by rows of the modulus, then one masked subtraction.
#include "sdk/pubkey/montgomery.h"

#include "sdk/core/cpufeatures.h"

#include <cstring>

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

class MulxEngine final : public MontEngine {
public:
    MulxEngine(const uint64_t *p, int n)
        : MontEngine(64 * n, n), m_n(n), m_rho(montgomery::negInverse(p[0])), m_mem(3 * static_cast<int64_t>(n)) {
        if (m_mem.get()) memcpy(m_mem.get(), p, static_cast<size_t>(n) * sizeof(uint64_t));
    }
    bool ok() const { return m_mem.get() != nullptr; }

    void load(const uint64_t *limbs, uint64_t *out) const override { copy(limbs, out); }
    void store(const uint64_t *in, uint64_t *limbs) const override { copy(in, limbs); }
    void select(const uint64_t *table, int entries, uint32_t index, uint64_t *out) const override {
        montgomery::selectMasked(table, entries, m_n, index, out);
    }

    void mul(const uint64_t *a, const uint64_t *b, uint64_t *out) override {
        const int n = m_n;
        uint64_t *t = scratch();
        memset(t, 0, static_cast<size_t>(2 * n) * sizeof(uint64_t));
        for (int i = 0; i < n; ++i)
            t[i + n] = mulAddRow(t + i, a, b[i], n);
        reduce(out);
    }

    void sqr(const uint64_t *a, uint64_t *out) override {
        const int n = m_n;
        uint64_t *t = scratch();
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

private:
    const uint64_t *modulus() const { return m_mem.get(); }
    uint64_t *scratch() const { return m_mem.get() + m_n; }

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
    montgomery::SecureWords m_mem; // the modulus, then 2n words of scratch
};

} // namespace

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
