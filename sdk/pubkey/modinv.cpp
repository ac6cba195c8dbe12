#include "sdk/pubkey/modinv.h"

#include <initializer_list>

#include "sdk/core/bytearray.h"
#include "sdk/core/consttime.h"

namespace sarvik {

namespace {

using i128 = __int128;
constexpr uint64_t kM62 = ~uint64_t(0) >> 2;

// The batches each size runs: constant-time (59 half-delta steps each) and at most by the
// variable-time form (62 steps each, of the original form: 741, 1110 and 1505 steps).
template <int W> struct Batches;
template <> struct Batches<4> { static constexpr int kFixed = 10, kVartime = 12; };
template <> struct Batches<6> { static constexpr int kFixed = 19, kVartime = 18; };
template <> struct Batches<9> { static constexpr int kFixed = 26, kVartime = 25; };

template <int L> struct Signed62 { int64_t v[L]; };

// The matrix of a batch of steps: [f, g] becomes [u f + v g, q f + r g] / 2^62.
struct Trans {
    int64_t u, v, q, r;
};

// For a value below 2^(62 L): limbs 0 to L - 2 in [0, 2^62), the rest in the top one.
template <int W, int L> Signed62<L> toSigned62(const uint64_t *a) {
    Signed62<L> out;
    for (int i = 0; i < L; ++i) {
        const int word = 62 * i / 64, shift = 62 * i % 64;
        uint64_t v = a[word] >> shift;
        if (shift > 2 && word + 1 < W) v |= a[word + 1] << (64 - shift);
        out.v[i] = static_cast<int64_t>(i + 1 < L ? v & kM62 : v);
    }
    return out;
}

// For a value in [0, 2^(64 W)) with limbs 0 to L - 2 in [0, 2^62).
template <int W, int L> void fromSigned62(uint64_t *r, const Signed62<L> &a) {
    for (int w = 0; w < W; ++w) {
        const int i = 64 * w / 62, shift = 64 * w % 62;
        uint64_t v = static_cast<uint64_t>(a.v[i]) >> shift;
        if (i + 1 < L) v |= static_cast<uint64_t>(a.v[i + 1]) << (62 - shift);
        r[w] = v;
    }
}

#if defined(__x86_64__)
// n (at most 30) half-delta division steps with the matrix's rows packed as u + v 2^32 and
// q + r 2^32: after n steps each entry lies in [-2^n, 2^n], so each half keeps its sign within 32
// bits, and the sums, negations and doublings of the packed words are those of the pairs. One step:
// g odd adds +-f to g (and +-(u, v) to (q, r)), minus when zeta < 0, which also swaps f and g (and
// the rows) and negates zeta; then g halves and (u, v) doubles. The choices are conditional moves.
// The matrix comes back as [u, v; q, r], scaled by 2^n.
int64_t divstepsPacked(int n, int64_t zeta, uint64_t &f, uint64_t &g, int64_t (&m)[4]) {
    uint64_t uv = 1, qr = uint64_t(1) << 32, x, xuv, swap, notZeta, oldG, oldQr;
    for (int i = 0; i < n; ++i) {
        // clang-format off
        __asm__("movq %[f], %[x]\n\tnegq %[x]\n\tmovq %[uv], %[xuv]\n\tnegq %[xuv]\n\t"
                "testq %[zeta], %[zeta]\n\tcmovnsq %[f], %[x]\n\tcmovnsq %[uv], %[xuv]\n\t" // +-f, +-(u, v)
                "movq %[g], %[oldG]\n\tmovq %[qr], %[oldQr]\n\t"
                "addq %[g], %[x]\n\taddq %[qr], %[xuv]\n\t"
                "movq %[zeta], %[swap]\n\tsarq $63, %[swap]\n\tandq %[g], %[swap]\n\t" // bit 0: zeta < 0, g odd
                "movq %[zeta], %[notZeta]\n\tnotq %[notZeta]\n\t"
                "testq $1, %[g]\n\tcmovnzq %[x], %[g]\n\tcmovnzq %[xuv], %[qr]\n\t"
                "testq $1, %[swap]\n\tcmovnzq %[oldG], %[f]\n\tcmovnzq %[oldQr], %[uv]\n\t"
                "cmovnzq %[notZeta], %[zeta]\n\t"
                "decq %[zeta]\n\tshrq $1, %[g]\n\taddq %[uv], %[uv]\n\t"
                : [f] "+r"(f), [g] "+r"(g), [uv] "+r"(uv), [qr] "+r"(qr), [zeta] "+r"(zeta), [x] "=&r"(x),
                  [xuv] "=&r"(xuv), [swap] "=&r"(swap), [notZeta] "=&r"(notZeta), [oldG] "=&r"(oldG),
                  [oldQr] "=&r"(oldQr)
                :
                : "cc");
        // clang-format on
    }
    for (int row = 0; row < 2; ++row) {
        const uint64_t w = row == 0 ? uv : qr;
        const int64_t low = static_cast<int32_t>(static_cast<uint32_t>(w));
        m[2 * row] = low;
        m[2 * row + 1] = (static_cast<int64_t>(w) - low) >> 32;
    }
    return zeta;
}

// 59 half-delta division steps on the low bits of f and g, in two runs of packed steps (30 and 29)
// whose matrices multiply to the batch's; times 8, it comes out scaled by 2^62. zeta is
// -(delta + 1/2).
int64_t divsteps59(int64_t zeta, uint64_t f, uint64_t g, Trans &t) {
    int64_t a[4], b[4];
    zeta = divstepsPacked(30, zeta, f, g, a);
    zeta = divstepsPacked(29, zeta, f, g, b);
    t = Trans{8 * (b[0] * a[0] + b[1] * a[2]), 8 * (b[0] * a[1] + b[1] * a[3]), 8 * (b[2] * a[0] + b[3] * a[2]),
              8 * (b[2] * a[1] + b[3] * a[3])};
    return zeta;
}
#else
// 59 half-delta division steps on the low bits of f and g, by masks. The matrix starts at 8 times the
// identity so that it comes out scaled by 2^62. zeta is -(delta + 1/2).
int64_t divsteps59(int64_t zeta, uint64_t f, uint64_t g, Trans &t) {
    uint64_t u = 8, v = 0, q = 0, r = 8;
    // Through a value barrier, so the compiler cannot turn the masks back into branches.
    for (int i = 3; i < 62; ++i) {
        uint64_t mask1 = valueBarrier(static_cast<uint64_t>(zeta >> 63));
        const uint64_t mask2 = valueBarrier(0 - (g & 1));
        const uint64_t x = (f ^ mask1) - mask1, y = (u ^ mask1) - mask1, z = (v ^ mask1) - mask1;
        g += x & mask2;
        q += y & mask2;
        r += z & mask2;
        mask1 &= mask2;
        zeta = (zeta ^ static_cast<int64_t>(mask1)) - 1;
        f += g & mask1;
        u += q & mask1;
        v += r & mask1;
        g >>= 1;
        u <<= 1;
        v <<= 1;
    }
    t = Trans{static_cast<int64_t>(u), static_cast<int64_t>(v), static_cast<int64_t>(q), static_cast<int64_t>(r)};
    return zeta;
}

#endif

// The mask of the low min(eta + 1, i) bits, cut to `cap`: how many bits of g one step may clear.
uint64_t lowBits(int64_t eta, int i, uint64_t cap) {
    const int limit = eta + 1 > i ? i : static_cast<int>(eta) + 1;
    return (~uint64_t(0) >> (64 - limit)) & cap;
}

// 62 division steps (the original form, eta = -delta) on public values, with branches: runs of zero
// bits of g go in one shift, and each other step cancels up to six low bits of g at once.
int64_t divsteps62Vartime(int64_t eta, uint64_t f, uint64_t g, Trans &t) {
    uint64_t u = 1, v = 0, q = 0, r = 1;
    int i = 62;
    for (;;) {
        // The sentinel bit stops the count at the steps left.
        const int zeros = __builtin_ctzll(g | (~uint64_t(0) << i));
        g >>= zeros;
        u <<= zeros;
        v <<= zeros;
        eta -= zeros;
        i -= zeros;
        if (i == 0) break;
        uint64_t w;
        if (eta < 0) {
            eta = -eta;
            const uint64_t tf = f, tu = u, tv = v;
            f = g, u = q, v = r;
            g = 0 - tf, q = 0 - tu, r = 0 - tv;
            // -g / f modulo 2^min(eta + 1, i, 6): f (f^2 - 2) is -1 / f modulo 64.
            w = (f * g * (f * f - 2)) & lowBits(eta, i, 63);
        } else {
            // f + ((f + 1) & 4) 2 is 1 / f modulo 16.
            w = (0 - (f + (((f + 1) & 4) << 1)) * g) & lowBits(eta, i, 15);
        }
        g += f * w;
        q += u * w;
        r += v * w;
    }
    t = Trans{static_cast<int64_t>(u), static_cast<int64_t>(v), static_cast<int64_t>(q), static_cast<int64_t>(r)};
    return eta;
}

// [d, e] = (t [d, e] + m [md, me]) / 2^62 modulo m, with md and me chosen so that the low 62 bits
// vanish and the results stay in (-2 m, m).
template <int W>
void updateDe(Signed62<ModInv<W>::kLimbs> &d, Signed62<ModInv<W>::kLimbs> &e, const Trans &t, const ModInv<W> &m) {
    constexpr int L = ModInv<W>::kLimbs;
    const int64_t sd = d.v[L - 1] >> 63, se = e.v[L - 1] >> 63;
    int64_t md = (t.u & sd) + (t.v & se), me = (t.q & sd) + (t.r & se);
    i128 cd = static_cast<i128>(t.u) * d.v[0] + static_cast<i128>(t.v) * e.v[0];
    i128 ce = static_cast<i128>(t.q) * d.v[0] + static_cast<i128>(t.r) * e.v[0];
    md -= static_cast<int64_t>((m.modulusInv62 * static_cast<uint64_t>(cd) + static_cast<uint64_t>(md)) & kM62);
    me -= static_cast<int64_t>((m.modulusInv62 * static_cast<uint64_t>(ce) + static_cast<uint64_t>(me)) & kM62);
    cd += static_cast<i128>(m.modulus[0]) * md;
    ce += static_cast<i128>(m.modulus[0]) * me;
    cd >>= 62;
    ce >>= 62;
    for (int i = 1; i < L; ++i) {
        cd += static_cast<i128>(t.u) * d.v[i] + static_cast<i128>(t.v) * e.v[i] + static_cast<i128>(m.modulus[i]) * md;
        ce += static_cast<i128>(t.q) * d.v[i] + static_cast<i128>(t.r) * e.v[i] + static_cast<i128>(m.modulus[i]) * me;
        d.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cd) & kM62);
        e.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(ce) & kM62);
        cd >>= 62;
        ce >>= 62;
    }
    d.v[L - 1] = static_cast<int64_t>(cd);
    e.v[L - 1] = static_cast<int64_t>(ce);
}

// [f, g] = t [f, g] / 2^62 (exact).
template <int L> void updateFg(Signed62<L> &f, Signed62<L> &g, const Trans &t) {
    i128 cf = static_cast<i128>(t.u) * f.v[0] + static_cast<i128>(t.v) * g.v[0];
    i128 cg = static_cast<i128>(t.q) * f.v[0] + static_cast<i128>(t.r) * g.v[0];
    cf >>= 62;
    cg >>= 62;
    for (int i = 1; i < L; ++i) {
        cf += static_cast<i128>(t.u) * f.v[i] + static_cast<i128>(t.v) * g.v[i];
        cg += static_cast<i128>(t.q) * f.v[i] + static_cast<i128>(t.r) * g.v[i];
        f.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cf) & kM62);
        g.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cg) & kM62);
        cf >>= 62;
        cg >>= 62;
    }
    f.v[L - 1] = static_cast<int64_t>(cf);
    g.v[L - 1] = static_cast<int64_t>(cg);
}

// Limbs 0 to L - 2 back to [0, 2^62), the top limb taking the carries and the sign.
template <int L> void carry(int64_t *r) {
    for (int i = 0; i < L - 1; ++i) {
        r[i + 1] += r[i] >> 62;
        r[i] &= static_cast<int64_t>(kM62);
    }
}

// Adds m when the value is negative.
template <int W> void addModulusIfNegative(int64_t *r, const ModInv<W> &m) {
    constexpr int L = ModInv<W>::kLimbs;
    const int64_t mask = valueBarrier(r[L - 1] >> 63);
    for (int i = 0; i < L; ++i)
        r[i] += m.modulus[i] & mask;
    carry<L>(r);
}

// d from (-2 m, m) to [0, m), negated when f ended at -1.
template <int W> void normalize(Signed62<ModInv<W>::kLimbs> &d, int64_t fTop, const ModInv<W> &m) {
    addModulusIfNegative(d.v, m);
    const int64_t negate = valueBarrier(fTop >> 63);
    for (int64_t &w : d.v)
        w = (w ^ negate) - negate;
    carry<ModInv<W>::kLimbs>(d.v);
    addModulusIfNegative(d.v, m);
}

template <int L> bool isZero(const Signed62<L> &g) {
    int64_t any = 0;
    for (int64_t w : g.v)
        any |= w;
    return any == 0;
}

template <int W> Signed62<ModInv<W>::kLimbs> modulusOf(const ModInv<W> &m) {
    Signed62<ModInv<W>::kLimbs> f;
    for (int i = 0; i < ModInv<W>::kLimbs; ++i)
        f.v[i] = m.modulus[i];
    return f;
}

} // namespace

template <int W> void modInverse(uint64_t *r, const uint64_t *a, const ModInv<W> &m) {
    constexpr int L = ModInv<W>::kLimbs;
    Signed62<L> d{}, e{}, f = modulusOf(m), g = toSigned62<W, L>(a);
    e.v[0] = 1;
    int64_t zeta = -1;
    for (int i = 0; i < Batches<W>::kFixed; ++i) {
        Trans t;
        zeta = divsteps59(zeta, static_cast<uint64_t>(f.v[0]), static_cast<uint64_t>(g.v[0]), t);
        updateDe(d, e, t, m);
        updateFg(f, g, t);
    }
    normalize(d, f.v[L - 1], m);
    fromSigned62<W, L>(r, d);
    for (Signed62<L> *v : {&d, &e, &f, &g})
        secureWipe(v, sizeof(Signed62<L>));
}

// Stops at g = 0, which the batches' steps always reach.
template <int W> void modInverseVartime(uint64_t *r, const uint64_t *a, const ModInv<W> &m) {
    constexpr int L = ModInv<W>::kLimbs;
    Signed62<L> d{}, e{}, f = modulusOf(m), g = toSigned62<W, L>(a);
    e.v[0] = 1;
    int64_t eta = -1;
    for (int i = 0; i < Batches<W>::kVartime && !isZero(g); ++i) {
        Trans t;
        eta = divsteps62Vartime(eta, static_cast<uint64_t>(f.v[0]), static_cast<uint64_t>(g.v[0]), t);
        updateDe(d, e, t, m);
        updateFg(f, g, t);
    }
    normalize(d, f.v[L - 1], m);
    fromSigned62<W, L>(r, d);
}

template void modInverse<4>(uint64_t *, const uint64_t *, const ModInv<4> &);
template void modInverse<6>(uint64_t *, const uint64_t *, const ModInv<6> &);
template void modInverse<9>(uint64_t *, const uint64_t *, const ModInv<9> &);
template void modInverseVartime<4>(uint64_t *, const uint64_t *, const ModInv<4> &);
template void modInverseVartime<6>(uint64_t *, const uint64_t *, const ModInv<6> &);
template void modInverseVartime<9>(uint64_t *, const uint64_t *, const ModInv<9> &);

} // namespace sarvik
