// The AVX2 engine's own products, conversions and table reads (its steps are in the header, for
// the MULX engine's pairing).
#include "sdk/pubkey/montgomery_avx2.h"

#include "sdk/core/cpufeatures.h"

namespace sarvik {

#if defined(__x86_64__)

namespace montgomery {

Avx2Engine::Avx2Engine(const uint64_t *p, int n)
    : MontEngine(29 * kLimbs, kLimbs, kFormAvx2), m_n(n), m_mem(8 * kCopyWords + kLimbs) {
    if (!m_mem.get()) return;
    uint64_t *p29 = m_mem.get() + 8 * kCopyWords, *mlo = m_mem.get() + 4 * kCopyWords;
    load(p, p29);
    m_m0 = p29[0];
    m_m1 = p29[1];
    m_k0 = negInverse(p[0]) & kMask;
    // y's products with the two lowest limbs are summed in scalar registers.
    for (int s = 0; s < 4; ++s)
        for (int j = 2; j < kLimbs; ++j)
            mlo[s * kCopyWords + j + s] = p29[j];
}

void Avx2Engine::load(const uint64_t *limbs, uint64_t *out) const {
    for (int i = 0; i < kLimbs; ++i) {
        const int bit = 29 * i, w = bit / 64, s = bit % 64;
        uint64_t v = w < m_n ? limbs[w] >> s : 0;
        if (s > 35 && w + 1 < m_n) v |= limbs[w + 1] << (64 - s);
        out[i] = v & kMask;
    }
}

void Avx2Engine::store(const uint64_t *in, uint64_t *limbs) const {
    // The limbs may pass 29 bits: their carries first, then the bits into place.
    memset(limbs, 0, static_cast<size_t>(m_n) * sizeof(uint64_t));
    uint64_t carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
        const uint64_t t = in[i] + carry, d = t & kMask;
        carry = t >> 29;
        const int bit = 29 * i, w = bit / 64, s = bit % 64;
        if (w < m_n) limbs[w] |= d << s;
        if (s > 35 && w + 1 < m_n) limbs[w + 1] |= d >> (64 - s);
    }
}

MONT_AVX2_TARGET void Avx2Engine::mul(const uint64_t *a, const uint64_t *b, uint64_t *out) {
    Window s;
    begin(a, b, s);
    for (int q = 0; q < kRegs; ++q)
        blockRun(s, b, q);
    end(s, out);
}

MONT_AVX2_TARGET void Avx2Engine::sqr(const uint64_t *a, uint64_t *out) {
    mul(a, a, out);
}

void Avx2Engine::select(const uint64_t *table, int entries, uint32_t index, uint64_t *out) const {
    selectAvx2(table, entries, kLimbs, index, out);
}

} // namespace montgomery

MontEngine *newMontEngineAvx2(const uint64_t *p, int n) {
    if (!cpuHas(CPU_AVX2) || n <= 0 || n > 16 || p[n - 1] == 0) return nullptr;
    return montgomery::created<montgomery::Avx2Engine>(p, n);
}

#else

MontEngine *newMontEngineAvx2(const uint64_t *, int) {
    return nullptr;
}

#endif

} // namespace sarvik
