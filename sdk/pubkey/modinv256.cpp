#include "sdk/pubkey/modinv256.h"

#include <initializer_list>

#include "sdk/core/bytearray.h"
#include "sdk/core/consttime.h"

namespace sarvik {

namespace {

using i128 = __int128;
constexpr uint64_t kM62 = ~uint64_t(0) >> 2;

struct Signed62 {
    int64_t v[5];
};

// The matrix of a batch of steps: [f, g] becomes [u f + v g, q f + r g] / 2^62.
struct Trans {
    int64_t u, v, q, r;
};

Signed62 toSigned62(const uint64_t a[4]) {
    return Signed62{{static_cast<int64_t>(a[0] & kM62), static_cast<int64_t>(((a[0] >> 62) | (a[1] << 2)) & kM62),
                     static_cast<int64_t>(((a[1] >> 60) | (a[2] << 4)) & kM62),
                     static_cast<int64_t>(((a[2] >> 58) | (a[3] << 6)) & kM62), static_cast<int64_t>(a[3] >> 56)}};
}

// For a value in [0, 2^256) with limbs 0 to 3 in [0, 2^62).
void fromSigned62(uint64_t r[4], const Signed62 &a) {
    const uint64_t v0 = static_cast<uint64_t>(a.v[0]), v1 = static_cast<uint64_t>(a.v[1]),
                   v2 = static_cast<uint64_t>(a.v[2]), v3 = static_cast<uint64_t>(a.v[3]),
                   v4 = static_cast<uint64_t>(a.v[4]);
    r[0] = v0 | (v1 << 62);
    r[1] = (v1 >> 2) | (v2 << 60);
    r[2] = (v2 >> 4) | (v3 << 58);
    r[3] = (v3 >> 6) | (v4 << 56);
}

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
void updateDe(Signed62 &d, Signed62 &e, const Trans &t, const ModInv256 &m) {
    const int64_t sd = d.v[4] >> 63, se = e.v[4] >> 63;
    int64_t md = (t.u & sd) + (t.v & se), me = (t.q & sd) + (t.r & se);
    i128 cd = static_cast<i128>(t.u) * d.v[0] + static_cast<i128>(t.v) * e.v[0];
    i128 ce = static_cast<i128>(t.q) * d.v[0] + static_cast<i128>(t.r) * e.v[0];
    md -= static_cast<int64_t>((m.modulusInv62 * static_cast<uint64_t>(cd) + static_cast<uint64_t>(md)) & kM62);
    me -= static_cast<int64_t>((m.modulusInv62 * static_cast<uint64_t>(ce) + static_cast<uint64_t>(me)) & kM62);
    cd += static_cast<i128>(m.modulus[0]) * md;
    ce += static_cast<i128>(m.modulus[0]) * me;
    cd >>= 62;
    ce >>= 62;
    for (int i = 1; i < 5; ++i) {
        cd += static_cast<i128>(t.u) * d.v[i] + static_cast<i128>(t.v) * e.v[i] + static_cast<i128>(m.modulus[i]) * md;
        ce += static_cast<i128>(t.q) * d.v[i] + static_cast<i128>(t.r) * e.v[i] + static_cast<i128>(m.modulus[i]) * me;
        d.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cd) & kM62);
        e.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(ce) & kM62);
        cd >>= 62;
        ce >>= 62;
    }
    d.v[4] = static_cast<int64_t>(cd);
    e.v[4] = static_cast<int64_t>(ce);
}

// [f, g] = t [f, g] / 2^62 (exact).
void updateFg(Signed62 &f, Signed62 &g, const Trans &t) {
    i128 cf = static_cast<i128>(t.u) * f.v[0] + static_cast<i128>(t.v) * g.v[0];
    i128 cg = static_cast<i128>(t.q) * f.v[0] + static_cast<i128>(t.r) * g.v[0];
    cf >>= 62;
    cg >>= 62;
    for (int i = 1; i < 5; ++i) {
        cf += static_cast<i128>(t.u) * f.v[i] + static_cast<i128>(t.v) * g.v[i];
        cg += static_cast<i128>(t.q) * f.v[i] + static_cast<i128>(t.r) * g.v[i];
        f.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cf) & kM62);
        g.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cg) & kM62);
        cf >>= 62;
        cg >>= 62;
    }
    f.v[4] = static_cast<int64_t>(cf);
    g.v[4] = static_cast<int64_t>(cg);
}

// Limbs 0 to 3 back to [0, 2^62), the top limb taking the carries and the sign.
void carry(int64_t r[5]) {
    for (int i = 0; i < 4; ++i) {
        r[i + 1] += r[i] >> 62;
        r[i] &= static_cast<int64_t>(kM62);
    }
}

// Adds m when the value is negative.
void addModulusIfNegative(int64_t r[5], const ModInv256 &m) {
    const int64_t mask = valueBarrier(r[4] >> 63);
    for (int i = 0; i < 5; ++i)
        r[i] += m.modulus[i] & mask;
    carry(r);
}

// d from (-2 m, m) to [0, m), negated when f ended at -1.
void normalize(Signed62 &d, int64_t fTop, const ModInv256 &m) {
    addModulusIfNegative(d.v, m);
    const int64_t negate = valueBarrier(fTop >> 63);
    for (int64_t &w : d.v)
        w = (w ^ negate) - negate;
    carry(d.v);
    addModulusIfNegative(d.v, m);
}

bool isZero(const Signed62 &g) {
    return (g.v[0] | g.v[1] | g.v[2] | g.v[3] | g.v[4]) == 0;
}

void inverse(uint64_t r[4], const uint64_t a[4], const ModInv256 &m) {
    Signed62 d{{0, 0, 0, 0, 0}}, e{{1, 0, 0, 0, 0}},
        f{{m.modulus[0], m.modulus[1], m.modulus[2], m.modulus[3], m.modulus[4]}}, g = toSigned62(a);
    int64_t zeta = -1;
    for (int i = 0; i < 10; ++i) {
        Trans t;
        zeta = divsteps59(zeta, static_cast<uint64_t>(f.v[0]), static_cast<uint64_t>(g.v[0]), t);
        updateDe(d, e, t, m);
        updateFg(f, g, t);
    }
    normalize(d, f.v[4], m);
    fromSigned62(r, d);
    for (Signed62 *v : {&d, &e, &f, &g})
        secureWipe(v, sizeof(Signed62));
}

// Twelve batches of 62 steps cover the 741 that 256-bit inputs may need; it stops at g = 0.
void inverseVartime(uint64_t r[4], const uint64_t a[4], const ModInv256 &m) {
    Signed62 d{{0, 0, 0, 0, 0}}, e{{1, 0, 0, 0, 0}},
        f{{m.modulus[0], m.modulus[1], m.modulus[2], m.modulus[3], m.modulus[4]}}, g = toSigned62(a);
    int64_t eta = -1;
    for (int i = 0; i < 12 && !isZero(g); ++i) {
        Trans t;
        eta = divsteps62Vartime(eta, static_cast<uint64_t>(f.v[0]), static_cast<uint64_t>(g.v[0]), t);
        updateDe(d, e, t, m);
        updateFg(f, g, t);
    }
    normalize(d, f.v[4], m);
    fromSigned62(r, d);
}

} // namespace

void modInverse256(uint64_t r[4], const uint64_t a[4], const ModInv256 &m) {
    inverse(r, a, m);
}

void modInverse256Vartime(uint64_t r[4], const uint64_t a[4], const ModInv256 &m) {
    inverseVartime(r, a, m);
}

} // namespace sarvik
