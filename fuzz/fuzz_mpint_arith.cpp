// Big-integer division, remainder, modular exponentiation, inverse and gcd against a plain
// reference (32-bit limbs, bit-by-bit long division, square and multiply). The first byte picks
// the divisor's form: arbitrary, 2^k - d with a small d, or 2^k + small, the shapes whose special
// reductions once went wrong; the next bytes give the sizes, the rest the bits.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzzcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/pubkey/mpint.h"

using namespace sarvik;

namespace {

// The reference: non-negative integers, least significant limb first, no leading zero limbs.
using Ref = std::vector<uint32_t>;

void trim(Ref &a) {
    while (!a.empty() && a.back() == 0)
        a.pop_back();
}

int cmp(const Ref &a, const Ref &b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = a.size(); i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

void subInPlace(Ref &a, const Ref &b) { // a >= b
    uint64_t borrow = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const uint64_t d = static_cast<uint64_t>(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
        a[i] = static_cast<uint32_t>(d);
        borrow = (d >> 63) & 1;
    }
    trim(a);
}

int bitLength(const Ref &a) {
    if (a.empty()) return 0;
    return static_cast<int>(32 * (a.size() - 1)) + (32 - __builtin_clz(a.back()));
}

bool bitAt(const Ref &a, int i) {
    return (a[static_cast<size_t>(i / 32)] >> (i % 32)) & 1;
}

// q = a / b, r = a mod b, one bit at a time; b is not zero.
void divMod(const Ref &a, const Ref &b, Ref &q, Ref &r) {
    q.assign(a.size(), 0);
    r.clear();
    for (int i = bitLength(a); i-- > 0;) {
        // r = 2 r + the next bit of a
        uint32_t carry = bitAt(a, i) ? 1 : 0;
        for (uint32_t &limb : r) {
            const uint32_t next = limb >> 31;
            limb = limb << 1 | carry;
            carry = next;
        }
        if (carry) r.push_back(carry);
        if (cmp(r, b) >= 0) {
            subInPlace(r, b);
            q[static_cast<size_t>(i / 32)] |= 1u << (i % 32);
        }
    }
    trim(q);
}

Ref mul(const Ref &a, const Ref &b) {
    Ref c(a.size() + b.size(), 0);
    for (size_t i = 0; i < a.size(); ++i) {
        uint64_t carry = 0;
        for (size_t j = 0; j < b.size(); ++j) {
            const uint64_t t = static_cast<uint64_t>(a[i]) * b[j] + c[i + j] + carry;
            c[i + j] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        c[i + b.size()] = static_cast<uint32_t>(carry);
    }
    trim(c);
    return c;
}

Ref modOf(const Ref &a, const Ref &m) {
    Ref q, r;
    divMod(a, m, q, r);
    return r;
}

Ref powMod(const Ref &g, const Ref &x, const Ref &m) {
    Ref result = modOf(Ref{1}, m), base = modOf(g, m);
    for (int i = bitLength(x); i-- > 0;) {
        result = modOf(mul(result, result), m);
        if (bitAt(x, i)) result = modOf(mul(result, base), m);
    }
    return result;
}

Ref gcdOf(Ref a, Ref b) {
    while (!b.empty()) {
        Ref r = modOf(a, b);
        a = b;
        b = r;
    }
    return a;
}

Ref fromBytes(const uint8_t *p, size_t n) {
    Ref a((n + 3) / 4, 0);
    for (size_t i = 0; i < n; ++i)
        a[(n - 1 - i) / 4] |= static_cast<uint32_t>(p[i]) << (8 * ((n - 1 - i) % 4));
    trim(a);
    return a;
}

Ref toRef(const mp_int *a) {
    check(a->sign == 0);
    DataBuffer db;
    check(mp_int::appendBigEndian(a, db));
    return fromBytes(db.getData(), db.getSize());
}

void load(const Ref &r, mp_int *a) {
    std::vector<uint8_t> bytes;
    for (size_t i = r.size(); i-- > 0;)
        for (int k = 3; k >= 0; --k)
            bytes.push_back(static_cast<uint8_t>(r[i] >> (8 * k)));
    check(mp_int::loadBigEndian(a, bytes.data(), static_cast<int64_t>(bytes.size())));
}

Ref powerOfTwo(int k) {
    Ref a(static_cast<size_t>(k / 32 + 1), 0);
    a.back() = 1u << (k % 32);
    return a;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const uint8_t form = data[0] % 3;
    const size_t aLen = data[1] % 97, bLen = 1 + data[2] % 48, xLen = data[3] % 9;
    if (size < 4 + aLen + bLen + xLen) return 0;
    const uint8_t *p = data + 4;
    const Ref a = fromBytes(p, aLen);
    Ref b = fromBytes(p + aLen, bLen);
    const Ref x = fromBytes(p + aLen + bLen, xLen);
    if (form != 0) {
        // 2^k - d or 2^k + d, with d the last few bytes of b and k from b's length.
        const Ref d = fromBytes(p + aLen + bLen - (bLen < 3 ? bLen : 3), bLen < 3 ? bLen : 3);
        Ref m = powerOfTwo(static_cast<int>(8 * bLen + (data[0] >> 2) % 28));
        if (form == 1 && cmp(m, d) > 0) {
            subInPlace(m, d);
        } else {
            Ref sum(m.size() + 1, 0);
            uint64_t carry = 0;
            for (size_t i = 0; i < sum.size(); ++i) {
                carry += static_cast<uint64_t>(i < m.size() ? m[i] : 0) + (i < d.size() ? d[i] : 0);
                sum[i] = static_cast<uint32_t>(carry);
                carry >>= 32;
            }
            trim(sum);
            m = sum;
        }
        b = m;
    }
    if (b.empty()) b = Ref{1};

    mp_int ma, mb, mx, q, r, c;
    load(a, &ma);
    load(b, &mb);
    load(x, &mx);

    Ref rq, rr;
    divMod(a, b, rq, rr);
    check(mp_int::divide(&ma, &mb, &q, &r) == mp_int::kOk && toRef(&q) == rq && toRef(&r) == rr);
    check(mp_int::mod(&ma, &mb, &c) == mp_int::kOk && toRef(&c) == rr);

    check(mp_int::exptMod(&ma, &mx, &mb, &c) == mp_int::kOk);
    check(toRef(&c) == powMod(a, x, b));

    const Ref g = gcdOf(a, b);
    check(mp_int::gcd(&ma, &mb, &c) == mp_int::kOk && toRef(&c) == g);

    const int inv = mp_int::invMod(&ma, &mb, &c);
    if (inv == mp_int::kOk) {
        const Ref ci = toRef(&c);
        check(cmp(ci, b) < 0 && modOf(mul(a, ci), b) == modOf(Ref{1}, b));
    } else {
        check(inv == mp_int::kErrVal && (g != Ref{1} || b == Ref{1}));
    }
    return 0;
}
