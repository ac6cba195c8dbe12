// Montgomery products with AVX-512 IFMA: residues in 8K limbs of 52 bits (K registers), R =
// 2^(416 K) > 4p, so products of values below 2p stay below 2p without a final subtraction.
//
// Each position of the double-length sum keeps a fixed lane (no lane shifts): the multiplicand
// is laid out in eight copies shifted by 0..7 lanes, so limb i of the multiplier adds its row
// into whole registers. The reduction digit y_i of position i is the only serial step; the
// products of y_i with the modulus's three lowest limbs, which land on the next two positions,
// are summed in scalar registers so that the vector sums reach those positions two steps late.
#include "sdk/pubkey/montgomery_ifma.h"

#include <cstring>
#include <utility>

namespace sarvik {

#if defined(__x86_64__)

namespace {

using montgomery::kMask52;
using montgomery::uint128;

template <int K> class IfmaEngine final : public MontEngine {
    static constexpr int L = 8 * K;       // limbs per residue
    static constexpr int W = 8 * (K + 1); // words per shifted copy

public:
    IfmaEngine(const uint64_t *p, int n) : MontEngine(52 * L, L, kFormIfma512), m_n(n), m_mem(24 * W + L) {
        if (!m_mem.get()) return;
        uint64_t *p52 = m_mem.get() + 24 * W;
        montgomery::to52(p, n, p52, L);
        m_m0 = p52[0];
        m_m1 = p52[1];
        m_m2 = p52[2];
        m_k0 = montgomery::negInverse(p52[0]) & kMask52;
        // The low products with y go to m0..m2 and the high ones with m0..m1 in scalar registers.
        shiftedCopies(p52, 3, mlo());
        shiftedCopies(p52, 2, mhi());
    }
    bool ok() const { return m_mem.get() != nullptr; }

    void load(const uint64_t *limbs, uint64_t *out) const override { montgomery::to52(limbs, m_n, out, L); }
    void store(const uint64_t *in, uint64_t *limbs) const override { montgomery::from52(in, L, limbs, m_n); }

    MONT_IFMA_TARGET void mul(const uint64_t *a, const uint64_t *b, uint64_t *out) override { amm(a, b, out); }
    MONT_IFMA_TARGET void sqr(const uint64_t *a, uint64_t *out) override { amm(a, a, out); }
    MONT_IFMA_TARGET bool mulPair(const uint64_t *a, const uint64_t *b, uint64_t *out, MontEngine &other,
                                  const uint64_t *a2, const uint64_t *b2, uint64_t *out2, bool) override {
        if (other.form() != form() || other.words() != words() || &other == this) return false;
        ammPair(static_cast<IfmaEngine &>(other), a, b, out, a2, b2, out2);
        return true;
    }

    MONT_IFMA_TARGET void select(const uint64_t *table, int entries, uint32_t index, uint64_t *out) const override {
        __m512i r[K];
        for (int v = 0; v < K; ++v)
            r[v] = _mm512_setzero_si512();
        const __m512i want = _mm512_set1_epi64(index);
        for (int e = 0; e < entries; ++e) {
            const __mmask8 take = _mm512_cmpeq_epi64_mask(_mm512_set1_epi64(e), want);
            const uint64_t *entry = table + static_cast<size_t>(e) * L;
            for (int v = 0; v < K; ++v)
                r[v] = _mm512_mask_or_epi64(r[v], take, r[v], _mm512_load_si512(entry + 8 * v));
        }
        for (int v = 0; v < K; ++v)
            _mm512_store_si512(out + 8 * v, r[v]);
    }

private:
    uint64_t *ash() const { return m_mem.get(); }
    uint64_t *mlo() const { return m_mem.get() + 8 * W; }
    uint64_t *mhi() const { return m_mem.get() + 16 * W; }

    // copies[s] holds the limbs from `drop` up, moved up by s lanes.
    static void shiftedCopies(const uint64_t *limbs, int drop, uint64_t *copies) {
        for (int s = 0; s < 8; ++s)
            for (int j = drop; j < L; ++j)
                copies[s * W + j + s] = limbs[j];
    }

    // The running sums of one product: va gathers a b, vm gathers y p, over a window of K + 2
    // registers that slides up by one register every eight limbs of b.
    struct Sums {
        __m512i va[K + 2], vm[K + 2];
        uint64_t next = 0;  // the scalar part of the next position
        uint64_t after = 0; // and of the one after
    };

    // ash[s] = a moved up by s lanes.
    template <int S> IFMA_INLINE void shiftA(const __m512i *av, uint64_t *out) const {
        const __m512i zero = _mm512_setzero_si512();
        for (int v = 0; v <= K; ++v) {
            const __m512i hi = v < K ? av[v] : zero;
            __m512i r = hi;
            if (S > 0) r = _mm512_alignr_epi64(hi, v > 0 ? av[v - 1] : zero, (8 - S) & 7);
            _mm512_store_si512(out + S * W + 8 * v, r);
        }
    }
    template <int... S> IFMA_INLINE void shiftAll(const __m512i *av, std::integer_sequence<int, S...>) const {
        (shiftA<S>(av, ash()), ...);
    }

    // Position 8q + S: add row b_i a, choose y so that the position's low 52 bits become zero, and
    // add row y p.
    template <int S> IFMA_INLINE void step(Sums &st, uint64_t bi) const {
        constexpr int up = (S + 1) >> 3, hs = (S + 1) & 7;
        const __m512i vb = _mm512_set1_epi64(static_cast<long long>(bi));
        const uint64_t *loA = ash() + S * W, *hiA = ash() + hs * W;
        for (int v = 0; v <= K; ++v)
            st.va[v] = _mm512_madd52lo_epu64(st.va[v], _mm512_load_si512(loA + 8 * v), vb);
        for (int v = 0; v <= K; ++v)
            st.va[v + up] = _mm512_madd52hi_epu64(st.va[v + up], _mm512_load_si512(hiA + 8 * v), vb);

        const __m128i pa = _mm512_extracti32x4_epi32(st.va[0], S / 2), pm = _mm512_extracti32x4_epi32(st.vm[0], S / 2);
        const __m128i pair = _mm_add_epi64(pa, pm);
        const uint64_t lane = static_cast<uint64_t>(S % 2 ? _mm_extract_epi64(pair, 1) : _mm_cvtsi128_si64(pair));
        const uint64_t value = lane + st.next;
        const uint64_t y = (value * m_k0) & kMask52;
        const uint128 p0 = static_cast<uint128>(m_m0) * y + value; // low 52 bits zero by the choice of y
        const uint128 p1 = static_cast<uint128>(m_m1) * y;
        st.next = static_cast<uint64_t>(p0 >> 52) + (static_cast<uint64_t>(p1) & kMask52) + st.after;
        st.after = ((m_m2 * y) & kMask52) + static_cast<uint64_t>(p1 >> 52);

        const __m512i vy = _mm512_set1_epi64(static_cast<long long>(y));
        const uint64_t *loM = mlo() + S * W, *hiM = mhi() + hs * W;
        for (int v = 0; v <= K; ++v)
            st.vm[v] = _mm512_madd52lo_epu64(st.vm[v], _mm512_load_si512(loM + 8 * v), vy);
        for (int v = 0; v <= K; ++v)
            st.vm[v + up] = _mm512_madd52hi_epu64(st.vm[v + up], _mm512_load_si512(hiM + 8 * v), vy);
    }
    template <int... S> IFMA_INLINE void block(Sums &st, const uint64_t *b, std::integer_sequence<int, S...>) const {
        (step<S>(st, b[S]), ...);
    }

    // The shifted copies of a, and empty sums.
    IFMA_INLINE void begin(const uint64_t *a, Sums &st) const {
        __m512i av[K];
        for (int v = 0; v < K; ++v)
            av[v] = _mm512_loadu_si512(a + 8 * v);
        shiftAll(av, std::make_integer_sequence<int, 8>());
        for (int v = 0; v < K + 2; ++v)
            st.va[v] = st.vm[v] = _mm512_setzero_si512();
    }

    // After eight positions the window moves up one register.
    IFMA_INLINE static void slide(Sums &st) {
        for (int v = 0; v < K + 1; ++v) {
            st.va[v] = st.va[v + 1];
            st.vm[v] = st.vm[v + 1];
        }
        st.va[K + 1] = st.vm[K + 1] = _mm512_setzero_si512();
    }

    // Positions L.. now sit from lane 0 of the window, with the scalar parts of the first two.
    IFMA_INLINE static void end(Sums &st, uint64_t *out) {
        __m512i x[K];
        for (int v = 0; v < K; ++v)
            x[v] = _mm512_add_epi64(st.va[v], st.vm[v]);
        x[0] = _mm512_add_epi64(x[0], _mm512_set_epi64(0, 0, 0, 0, 0, 0, static_cast<long long>(st.after),
                                                       static_cast<long long>(st.next)));
        normalize(x, out);
    }

    // out = a b / R with limbs below 2^52; a, b below 2p, so is out. out may be a or b.
    IFMA_INLINE void amm(const uint64_t *a, const uint64_t *b, uint64_t *out) const {
        Sums st;
        begin(a, st);
        for (int q = 0; q < K; ++q) {
            block(st, b + 8 * q, std::make_integer_sequence<int, 8>());
            slide(st);
        }
        end(st, out);
    }

    // amm here and in o, position by position: each product's chain through y is serial, and the
    // two chains overlap.
    template <int... S>
    IFMA_INLINE void blockPair(const IfmaEngine &o, Sums &st, Sums &st2, const uint64_t *b, const uint64_t *b2,
                               std::integer_sequence<int, S...>) const {
        ((step<S>(st, b[S]), o.step<S>(st2, b2[S])), ...);
    }
    IFMA_INLINE void ammPair(const IfmaEngine &o, const uint64_t *a, const uint64_t *b, uint64_t *out,
                             const uint64_t *a2, const uint64_t *b2, uint64_t *out2) const {
        Sums st, st2;
        begin(a, st);
        o.begin(a2, st2);
        for (int q = 0; q < K; ++q) {
            blockPair(o, st, st2, b + 8 * q, b2 + 8 * q, std::make_integer_sequence<int, 8>());
            slide(st);
            slide(st2);
        }
        end(st, out);
        end(st2, out2);
    }

    // Limbs of up to 63 bits to 52-bit limbs: one carry step in every lane, then the rare chains
    // of full limbs that a carry runs along, found with mask arithmetic.
    IFMA_INLINE static void normalize(__m512i *x, uint64_t *out) {
        const __m512i mask = _mm512_set1_epi64(kMask52), zero = _mm512_setzero_si512();
        __m512i carry[K];
        for (int v = 0; v < K; ++v) {
            carry[v] = _mm512_srli_epi64(x[v], 52);
            x[v] = _mm512_and_si512(x[v], mask);
        }
        for (int v = 0; v < K; ++v)
            x[v] = _mm512_add_epi64(x[v], _mm512_alignr_epi64(carry[v], v > 0 ? carry[v - 1] : zero, 7));
        uint128 generate = 0, propagate = 0;
        for (int v = 0; v < K; ++v) {
            generate |= static_cast<uint128>(_mm512_cmpgt_epu64_mask(x[v], mask)) << (8 * v);
            propagate |= static_cast<uint128>(_mm512_cmpeq_epu64_mask(x[v], mask)) << (8 * v);
        }
        const uint128 carries = ((generate << 1) + propagate) ^ propagate;
        const __m512i one = _mm512_set1_epi64(1);
        for (int v = 0; v < K; ++v) {
            const __mmask8 m = static_cast<__mmask8>(carries >> (8 * v));
            x[v] = _mm512_and_si512(_mm512_mask_add_epi64(x[v], m, x[v], one), mask);
            _mm512_storeu_si512(out + 8 * v, x[v]);
        }
    }

    int m_n;
    montgomery::SecureWords m_mem; // ash, mlo, mhi (eight copies each), then p in 52-bit limbs
    uint64_t m_m0 = 0, m_m1 = 0, m_m2 = 0, m_k0 = 0;
};

} // namespace

MontEngine *newMontEngineIfma(const uint64_t *p, int n) {
    switch (montgomery::ifmaRegistersFor(p, n, 416)) { // R = 2^(416 K)
    case 3:
        return montgomery::created<IfmaEngine<3>>(p, n);
    case 4:
        return montgomery::created<IfmaEngine<4>>(p, n);
    case 5:
        return montgomery::created<IfmaEngine<5>>(p, n);
    case 6:
        return montgomery::created<IfmaEngine<6>>(p, n);
    case 7:
        return montgomery::created<IfmaEngine<7>>(p, n);
    case 8:
        return montgomery::created<IfmaEngine<8>>(p, n);
    case 9:
        return montgomery::created<IfmaEngine<9>>(p, n);
    case 10:
        return montgomery::created<IfmaEngine<10>>(p, n);
    default:
        return nullptr;
    }
}

#else

MontEngine *newMontEngineIfma(const uint64_t *, int) {
    return nullptr;
}

#endif

} // namespace sarvik
