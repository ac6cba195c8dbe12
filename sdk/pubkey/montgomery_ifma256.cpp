// Montgomery products with AVX-512 IFMA on 256-bit registers: residues in 4M limbs of 52 bits (M
// registers), R = 2^(208 M) > 4p, so products of values below 2p stay below 2p without a final
// subtraction. A 1024-bit modulus fits 20 limbs where the 512-bit form needs 24, and RSA's two
// CRT halves run their products side by side (mulPair), each chain filling the other's wait.
//
// The sums slide down one lane per limb of b, so every row of a b and y p adds into whole
// registers. The only serial step is the reduction digit y of each position. What y adds to its
// own and the next position (y m0, the low half of y m1) is summed in scalar registers, so the
// vector rows of y p reach a position two steps after their y, and each position's y p part is
// read one step early, before the newest rows land. Scalar products are kept to those: the pair
// of chains is bound by them. (A squaring that adds each a_i a_j once measured no faster here.)
#include "sdk/pubkey/montgomery_ifma.h"

#include <cstring>

namespace sarvik {

#if defined(__x86_64__)

namespace {

using montgomery::kMask52;
using montgomery::uint128;

template <int M> class Ifma256Engine final : public MontEngine {
    static constexpr int L = 4 * M; // limbs per residue

public:
    Ifma256Engine(const uint64_t *p, int n) : MontEngine(52 * L, L, kFormIfma256), m_n(n), m_mem(3 * L) {
        if (!m_mem.get()) return;
        uint64_t *p52 = m_mem.get() + 2 * L;
        montgomery::to52(p, n, p52, L);
        m_m0 = p52[0];
        m_m1 = p52[1];
        m_k0 = montgomery::negInverse(p52[0]) & kMask52;
        // The vector rows leave out what the scalar registers sum: y m0..m1 low, y m0 high.
        memcpy(mlo() + 2, p52 + 2, (L - 2) * sizeof(uint64_t));
        memcpy(mhi() + 1, p52 + 1, (L - 1) * sizeof(uint64_t));
    }
    bool ok() const { return m_mem.get() != nullptr; }

    void load(const uint64_t *limbs, uint64_t *out) const override { montgomery::to52(limbs, m_n, out, L); }
    void store(const uint64_t *in, uint64_t *limbs) const override { montgomery::from52(in, L, limbs, m_n); }

    MONT_IFMA_TARGET void mul(const uint64_t *a, const uint64_t *b, uint64_t *out) override {
        Sums st;
        begin(a, st);
        for (int i = 0; i < L; ++i)
            step(st, b[i]);
        end(st, out);
    }
    MONT_IFMA_TARGET void sqr(const uint64_t *a, uint64_t *out) override { mul(a, a, out); }
    // Both products in step, so that one's serial chain fills the other's wait; each state is a
    // variable of its own, so that both stay in registers.
    MONT_IFMA_TARGET bool mulPair(const uint64_t *a, const uint64_t *b, uint64_t *out, MontEngine &other,
                                  const uint64_t *a2, const uint64_t *b2, uint64_t *out2) override {
        if (other.form() != form() || other.words() != words() || &other == this) return false;
        const Ifma256Engine &o = static_cast<const Ifma256Engine &>(other);
        Sums st, st2;
        begin(a, st);
        begin(a2, st2);
        for (int i = 0; i < L; ++i) {
            step(st, b[i]);
            o.step(st2, b2[i]);
        }
        end(st, out);
        end(st2, out2);
        return true;
    }

    MONT_IFMA_TARGET void select(const uint64_t *table, int entries, uint32_t index, uint64_t *out) const override {
        __m256i r[M];
        for (int v = 0; v < M; ++v)
            r[v] = _mm256_setzero_si256();
        const __m256i want = _mm256_set1_epi64x(index);
        for (int e = 0; e < entries; ++e) {
            const __mmask8 take = _mm256_cmpeq_epi64_mask(_mm256_set1_epi64x(e), want);
            const uint64_t *entry = table + static_cast<size_t>(e) * L;
            for (int v = 0; v < M; ++v)
                r[v] = _mm256_mask_or_epi64(r[v], take, r[v], _mm256_loadu_si256(entryAt(entry, v)));
        }
        for (int v = 0; v < M; ++v)
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * v), r[v]);
    }

private:
    uint64_t *mlo() const { return m_mem.get(); }
    uint64_t *mhi() const { return m_mem.get() + L; }
    static const __m256i *entryAt(const uint64_t *words, int v) {
        return reinterpret_cast<const __m256i *>(words + 4 * v);
    }

    // One product's state: a, lane j of xa / xm holding position i + j of a b / y p before step i,
    // the y p part of position i, and next the scalar part of position i.
    struct Sums {
        const uint64_t *a;
        __m256i xa[M], xm[M];
        uint64_t reducedNext;
        uint64_t next = 0;
    };

    IFMA_INLINE static void begin(const uint64_t *a, Sums &st) {
        st.a = a;
        for (int v = 0; v < M; ++v)
            st.xa[v] = st.xm[v] = _mm256_setzero_si256();
        st.reducedNext = 0;
    }

    // Sums one lane down, zero entering at the top.
    IFMA_INLINE static void slide(__m256i *x) {
        for (int v = 0; v < M - 1; ++v)
            x[v] = _mm256_alignr_epi64(x[v + 1], x[v], 1);
        x[M - 1] = _mm256_alignr_epi64(_mm256_setzero_si256(), x[M - 1], 1);
    }

    // Position i: add row b_i a, choose y so that the position's low 52 bits become zero, add row
    // y p, and move on to position i + 1.
    IFMA_INLINE void step(Sums &st, uint64_t bi) const {
        const __m256i vb = _mm256_set1_epi64x(static_cast<long long>(bi));
        // y p's part of position i + 1 is whole already: y_(i-1) added its last rows.
        const uint64_t reduced = st.reducedNext;
        st.reducedNext = static_cast<uint64_t>(_mm256_extract_epi64(st.xm[0], 1));
        for (int v = 0; v < M; ++v)
            st.xa[v] = _mm256_madd52lo_epu64(st.xa[v], _mm256_loadu_si256(entryAt(st.a, v)), vb);
        const uint64_t value = static_cast<uint64_t>(_mm256_extract_epi64(st.xa[0], 0)) + reduced + st.next;
        const uint64_t y = (value * m_k0) & kMask52;
        // value + y m0 has its low 52 bits zero by the choice of y: the low halves add up to 2^52
        // unless both are zero, which keeps the wide sum off the serial chain.
        const uint64_t carried = (value >> 52) + static_cast<uint64_t>((value & kMask52) != 0);
        const uint128 p0 = static_cast<uint128>(m_m0) * y;
        st.next = static_cast<uint64_t>(p0 >> 52) + ((m_m1 * y) & kMask52) + carried;

        const __m256i vy = _mm256_set1_epi64x(static_cast<long long>(y));
        for (int v = 0; v < M; ++v)
            st.xm[v] = _mm256_madd52lo_epu64(st.xm[v], _mm256_loadu_si256(entryAt(mlo(), v)), vy);
        slide(st.xa);
        slide(st.xm);
        for (int v = 0; v < M; ++v) {
            st.xa[v] = _mm256_madd52hi_epu64(st.xa[v], _mm256_loadu_si256(entryAt(st.a, v)), vb);
            st.xm[v] = _mm256_madd52hi_epu64(st.xm[v], _mm256_loadu_si256(entryAt(mhi(), v)), vy);
        }
    }

    // Positions L.. now sit from lane 0, with the scalar part of the first; one carry step in
    // every lane, then the rare chains of full limbs that a carry runs along, found with masks.
    IFMA_INLINE static void end(Sums &st, uint64_t *out) {
        const __m256i mask = _mm256_set1_epi64x(kMask52), zero = _mm256_setzero_si256();
        __m256i x[M], carry[M];
        for (int v = 0; v < M; ++v)
            x[v] = _mm256_add_epi64(st.xa[v], st.xm[v]);
        x[0] = _mm256_add_epi64(x[0], _mm256_set_epi64x(0, 0, 0, static_cast<long long>(st.next)));
        for (int v = 0; v < M; ++v) {
            carry[v] = _mm256_srli_epi64(x[v], 52);
            x[v] = _mm256_and_si256(x[v], mask);
        }
        for (int v = 0; v < M; ++v)
            x[v] = _mm256_add_epi64(x[v], _mm256_alignr_epi64(carry[v], v > 0 ? carry[v - 1] : zero, 3));
        uint64_t generate = 0, propagate = 0;
        for (int v = 0; v < M; ++v) {
            generate |= static_cast<uint64_t>(_mm256_cmpgt_epu64_mask(x[v], mask)) << (4 * v);
            propagate |= static_cast<uint64_t>(_mm256_cmpeq_epu64_mask(x[v], mask)) << (4 * v);
        }
        const uint64_t carries = ((generate << 1) + propagate) ^ propagate;
        const __m256i one = _mm256_set1_epi64x(1);
        for (int v = 0; v < M; ++v) {
            const __mmask8 m = static_cast<__mmask8>((carries >> (4 * v)) & 0xf);
            x[v] = _mm256_and_si256(_mm256_mask_add_epi64(x[v], m, x[v], one), mask);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * v), x[v]);
        }
    }

    int m_n;
    montgomery::SecureWords m_mem; // y p's rows (low, high), then p in 52-bit limbs
    uint64_t m_m0 = 0, m_m1 = 0, m_k0 = 0;
};

} // namespace

MontEngine *newMontEngineIfma256(const uint64_t *p, int n) {
    switch (montgomery::ifmaRegistersFor(p, n, 208)) { // R = 2^(208 M)
    case 5:
        return montgomery::created<Ifma256Engine<5>>(p, n);
    default:
        return nullptr;
    }
}

#else

MontEngine *newMontEngineIfma256(const uint64_t *, int) {
    return nullptr;
}

#endif

} // namespace sarvik
