// Montgomery products with AVX-512 IFMA whose sums slide down one lane per limb: residues in L
// limbs of 52 bits, R = 2^(52 L) > 4p, so products of values below 2p stay below 2p without a
// final subtraction. A 1024-bit modulus fits 20 limbs where the shifted-copies form needs 24, and
// RSA's two CRT halves run their products side by side (mulPair), each chain filling the other's
// wait. The limbs sit in 256-bit registers, or in 512-bit ones (lanes past L zero) where the CPU
// runs those at full width, which halves the instructions per product.
//
// Each step's rows of a b and y p are summed apart, laid out for after the step's one-lane slide,
// and added to the slid sums, so that from one step to the next the sums wait only for the slide
// and two additions. The only serial step is the reduction digit y of each position. What y adds
// to its own and the next position (y m0, the low half of y m1) is summed in scalar registers, so
// the vector rows of y p reach a position two steps after their y, and each position's sum is
// read one step early, before y's rows land. Scalar products are kept to those: the pair of
// chains is bound by them. (A squaring that adds each a_i a_j once measured no faster here.)
#include "sdk/pubkey/montgomery_ifma.h"

#include <cstring>

namespace sarvik {

#if defined(__x86_64__)

namespace {

using montgomery::kMask52;
using montgomery::uint128;

// The vector operations the engine needs, on 256-bit registers...
struct Lanes256 {
    typedef __m256i V;
    static constexpr int kLanes = 4;
    IFMA_INLINE static V zero() { return _mm256_setzero_si256(); }
    IFMA_INLINE static V set1(uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
    IFMA_INLINE static V load(const uint64_t *p) { return _mm256_loadu_si256(reinterpret_cast<const V *>(p)); }
    IFMA_INLINE static void store(uint64_t *p, V x) { _mm256_storeu_si256(reinterpret_cast<V *>(p), x); }
    IFMA_INLINE static V lo(V acc, V a, V b) { return _mm256_madd52lo_epu64(acc, a, b); }
    IFMA_INLINE static V hi(V acc, V a, V b) { return _mm256_madd52hi_epu64(acc, a, b); }
    // Lanes 1.. of x, then lane 0 of above; and the top lane of below, then x's lanes up to the top.
    IFMA_INLINE static V down(V above, V x) { return _mm256_alignr_epi64(above, x, 1); }
    IFMA_INLINE static V up(V x, V below) { return _mm256_alignr_epi64(x, below, kLanes - 1); }
    IFMA_INLINE static uint64_t lane0(V x) { return static_cast<uint64_t>(_mm256_extract_epi64(x, 0)); }
    IFMA_INLINE static uint64_t lane1(V x) { return static_cast<uint64_t>(_mm256_extract_epi64(x, 1)); }
    IFMA_INLINE static V add(V a, V b) { return _mm256_add_epi64(a, b); }
    IFMA_INLINE static V addLane0(V a, uint64_t x) {
        return _mm256_add_epi64(a, _mm256_set_epi64x(0, 0, 0, static_cast<long long>(x)));
    }
    IFMA_INLINE static V shr52(V a) { return _mm256_srli_epi64(a, 52); }
    IFMA_INLINE static V and52(V a) { return _mm256_and_si256(a, set1(kMask52)); }
    IFMA_INLINE static uint32_t above52(V a) { return _mm256_cmpgt_epu64_mask(a, set1(kMask52)); }
    IFMA_INLINE static uint32_t equal52(V a) { return _mm256_cmpeq_epu64_mask(a, set1(kMask52)); }
    IFMA_INLINE static uint32_t equal(V a, V b) { return _mm256_cmpeq_epi64_mask(a, b); }
    IFMA_INLINE static V maskAdd(V a, uint32_t m, V b) {
        return _mm256_mask_add_epi64(a, static_cast<__mmask8>(m), a, b);
    }
    IFMA_INLINE static V maskOr(V a, uint32_t m, V b) {
        return _mm256_mask_or_epi64(a, static_cast<__mmask8>(m), a, b);
    }
};

// ... and on 512-bit registers.
struct Lanes512 {
    typedef __m512i V;
    static constexpr int kLanes = 8;
    IFMA_INLINE static V zero() { return _mm512_setzero_si512(); }
    IFMA_INLINE static V set1(uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
    IFMA_INLINE static V load(const uint64_t *p) { return _mm512_loadu_si512(p); }
    IFMA_INLINE static void store(uint64_t *p, V x) { _mm512_storeu_si512(p, x); }
    IFMA_INLINE static V lo(V acc, V a, V b) { return _mm512_madd52lo_epu64(acc, a, b); }
    IFMA_INLINE static V hi(V acc, V a, V b) { return _mm512_madd52hi_epu64(acc, a, b); }
    IFMA_INLINE static V down(V above, V x) { return _mm512_alignr_epi64(above, x, 1); }
    IFMA_INLINE static V up(V x, V below) { return _mm512_alignr_epi64(x, below, kLanes - 1); }
    IFMA_INLINE static uint64_t lane0(V x) {
        return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(x)));
    }
    IFMA_INLINE static uint64_t lane1(V x) {
        return static_cast<uint64_t>(_mm_extract_epi64(_mm512_castsi512_si128(x), 1));
    }
    IFMA_INLINE static V add(V a, V b) { return _mm512_add_epi64(a, b); }
    IFMA_INLINE static V addLane0(V a, uint64_t x) {
        return _mm512_mask_add_epi64(a, 1, a, _mm512_set1_epi64(static_cast<long long>(x)));
    }
    IFMA_INLINE static V shr52(V a) { return _mm512_srli_epi64(a, 52); }
    IFMA_INLINE static V and52(V a) { return _mm512_and_si512(a, set1(kMask52)); }
    IFMA_INLINE static uint32_t above52(V a) { return _mm512_cmpgt_epu64_mask(a, set1(kMask52)); }
    IFMA_INLINE static uint32_t equal52(V a) { return _mm512_cmpeq_epu64_mask(a, set1(kMask52)); }
    IFMA_INLINE static uint32_t equal(V a, V b) { return _mm512_cmpeq_epi64_mask(a, b); }
    IFMA_INLINE static V maskAdd(V a, uint32_t m, V b) {
        return _mm512_mask_add_epi64(a, static_cast<__mmask8>(m), a, b);
    }
    IFMA_INLINE static V maskOr(V a, uint32_t m, V b) {
        return _mm512_mask_or_epi64(a, static_cast<__mmask8>(m), a, b);
    }
};

// L limbs in M registers of Lanes; the lanes past L stay zero in every residue and row.
template <class Lanes, int L> class IfmaRowEngine final : public MontEngine {
    typedef typename Lanes::V V;
    static constexpr int N = Lanes::kLanes;
    static constexpr int M = (L + N - 1) / N; // registers per residue
    static constexpr int kWords = M * N;

public:
    IfmaRowEngine(const uint64_t *p, int n)
        : MontEngine(52 * L, kWords, N == 8 ? kFormIfmaRows512 : kFormIfmaRows256), m_n(n), m_mem(3 * kWords) {
        if (!m_mem.get()) return;
        uint64_t *p52 = m_mem.get() + 2 * kWords;
        montgomery::to52(p, n, p52, L);
        m_m0 = p52[0];
        m_m1 = p52[1];
        m_k0 = montgomery::negInverse(p52[0]) & kMask52;
        // The vector rows leave out what the scalar registers sum: y m0..m1 low, y m0 high. The
        // low row sits one lane down, where its sums go after the step's slide.
        memcpy(mlo() + 1, p52 + 2, (L - 2) * sizeof(uint64_t));
        memcpy(mhi() + 1, p52 + 1, (L - 1) * sizeof(uint64_t));
    }
    bool ok() const { return m_mem.get() != nullptr; }

    void load(const uint64_t *limbs, uint64_t *out) const override {
        montgomery::to52(limbs, m_n, out, L);
        memset(out + L, 0, (kWords - L) * sizeof(uint64_t));
    }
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
                                  const uint64_t *a2, const uint64_t *b2, uint64_t *out2, bool) override {
        if (other.form() != form() || other.words() != words() || &other == this) return false;
        const IfmaRowEngine &o = static_cast<const IfmaRowEngine &>(other);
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
        V r[M];
        for (int v = 0; v < M; ++v)
            r[v] = Lanes::zero();
        const V want = Lanes::set1(index);
        for (int e = 0; e < entries; ++e) {
            const uint32_t take = Lanes::equal(Lanes::set1(static_cast<uint64_t>(e)), want);
            const uint64_t *entry = table + static_cast<size_t>(e) * kWords;
            for (int v = 0; v < M; ++v)
                r[v] = Lanes::maskOr(r[v], take, Lanes::load(entry + N * v));
        }
        for (int v = 0; v < M; ++v)
            Lanes::store(out + N * v, r[v]);
    }

private:
    uint64_t *mlo() const { return m_mem.get(); }
    uint64_t *mhi() const { return m_mem.get() + kWords; }

    // One product's state: a (and a one lane down, and its lowest limb), lane j of x holding
    // position i + j of a b + y p before step i, position i's sum apart from its own row and the
    // scalar part next.
    struct Sums {
        const uint64_t *a;
        V aDown[M];
        uint64_t a0;
        V x[M];
        uint64_t early;
        uint64_t next;
    };

    IFMA_INLINE static void begin(const uint64_t *a, Sums &st) {
        st.a = a;
        st.a0 = a[0];
        for (int v = 0; v < M; ++v) {
            st.aDown[v] = Lanes::down(v + 1 < M ? Lanes::load(a + N * (v + 1)) : Lanes::zero(), Lanes::load(a + N * v));
            st.x[v] = Lanes::zero();
        }
        st.early = st.next = 0;
    }

    // Sums one lane down, zero entering at the top.
    IFMA_INLINE static void slide(V *x) {
        for (int v = 0; v < M - 1; ++v)
            x[v] = Lanes::down(x[v + 1], x[v]);
        x[M - 1] = Lanes::down(Lanes::zero(), x[M - 1]);
    }

    // Position i: add row b_i a, choose y so that the position's low 52 bits become zero, add row
    // y p, and move on to position i + 1.
    IFMA_INLINE void step(Sums &st, uint64_t bi) const {
        const V vb = Lanes::set1(bi);
        V rows[M];
        for (int v = 0; v < M; ++v)
            rows[v] = Lanes::hi(Lanes::lo(Lanes::zero(), st.aDown[v], vb), Lanes::load(st.a + N * v), vb);
        const uint64_t value = st.early + ((st.a0 * bi) & kMask52) + st.next;
        st.early = Lanes::lane1(st.x[0]) + Lanes::lane0(rows[0]);
        const uint64_t y = (value * m_k0) & kMask52;
        // value + y m0 has its low 52 bits zero by the choice of y: the low halves add up to 2^52
        // unless both are zero, which keeps the wide sum off the serial chain.
        const uint64_t carried = (value >> 52) + static_cast<uint64_t>((value & kMask52) != 0);
        const uint128 p0 = static_cast<uint128>(m_m0) * y;
        st.next = static_cast<uint64_t>(p0 >> 52) + ((m_m1 * y) & kMask52) + carried;

        const V vy = Lanes::set1(y);
        for (int v = 0; v < M; ++v)
            rows[v] = Lanes::hi(Lanes::lo(rows[v], Lanes::load(mlo() + N * v), vy), Lanes::load(mhi() + N * v), vy);
        slide(st.x);
        for (int v = 0; v < M; ++v)
            st.x[v] = Lanes::add(st.x[v], rows[v]);
    }

    // Positions L.. now sit from lane 0, with the scalar part of the first; one carry step in
    // every lane, then the rare chains of full limbs that a carry runs along, found with masks.
    // The result is below 2^(52 L), so nothing carries into the lanes past L.
    IFMA_INLINE static void end(Sums &st, uint64_t *out) {
        V x[M], carry[M];
        for (int v = 0; v < M; ++v)
            x[v] = st.x[v];
        x[0] = Lanes::addLane0(x[0], st.next);
        for (int v = 0; v < M; ++v) {
            carry[v] = Lanes::shr52(x[v]);
            x[v] = Lanes::and52(x[v]);
        }
        for (int v = 0; v < M; ++v)
            x[v] = Lanes::add(x[v], Lanes::up(carry[v], v > 0 ? carry[v - 1] : Lanes::zero()));
        uint64_t generate = 0, propagate = 0;
        for (int v = 0; v < M; ++v) {
            generate |= static_cast<uint64_t>(Lanes::above52(x[v])) << (N * v);
            propagate |= static_cast<uint64_t>(Lanes::equal52(x[v])) << (N * v);
        }
        const uint64_t carries = ((generate << 1) + propagate) ^ propagate;
        const V one = Lanes::set1(1);
        const uint32_t laneMask = (1u << N) - 1;
        for (int v = 0; v < M; ++v) {
            const uint32_t m = static_cast<uint32_t>(carries >> (N * v)) & laneMask;
            Lanes::store(out + N * v, Lanes::and52(Lanes::maskAdd(x[v], m, one)));
        }
    }

    int m_n;
    montgomery::SecureWords m_mem; // y p's rows (low, high), then p in 52-bit limbs
    uint64_t m_m0 = 0, m_m1 = 0, m_k0 = 0;
};

} // namespace

MontEngine *newMontEngineIfmaRows(const uint64_t *p, int n) {
    // R = 2^(208 registers) > 4p. RSA's 2048-bit moduli (40 limbs) take this form only in full-width
    // 512-bit registers, where it runs twice as fast as the shifted copies.
    const bool wide = cpuHas(CPU_WIDE512);
    switch (montgomery::ifmaRegistersFor(p, n, 208)) {
    case 5:
        if (wide) return montgomery::created<IfmaRowEngine<Lanes512, 20>>(p, n);
        return montgomery::created<IfmaRowEngine<Lanes256, 20>>(p, n);
    case 10:
        return wide ? montgomery::created<IfmaRowEngine<Lanes512, 40>>(p, n) : nullptr;
    default:
        return nullptr;
    }
}

#else

MontEngine *newMontEngineIfmaRows(const uint64_t *, int) {
    return nullptr;
}

#endif

} // namespace sarvik
