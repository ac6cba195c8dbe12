// mp_int modular exponentiation and the reductions behind it: Montgomery (fixed windows, constant
// sequence of operations, for the odd moduli of RSA, DSA and Diffie-Hellman), Barrett, and the two
// reductions for moduli just below a power of two (sliding windows, for even moduli).
#include "sdk/pubkey/mpint.h"

#include "sdk/core/bytearray.h"
#include "sdk/pubkey/montcontext.h"

#include <memory>
#include <new>

namespace sarvik {

namespace {

const uint32_t kMask = mp_int::kDigitMask;
const int kBits = mp_int::kDigitBits;

// y = g^x mod p for odd p through a Montgomery context (fixed windows, constant sequence).
int exptModMontgomery(const mp_int *g, const mp_int *x, const mp_int *p, mp_int *y) {
    if (mp_int::compareDigit(p, 1) == 0) {
        mp_int::setZero(y);
        return mp_int::kOk;
    }
    MontContext ctx;
    int rc = ctx.init(*p, 0);
    if (rc != mp_int::kOk) return rc;
    const int n = ctx.limbs(), words = ctx.words();
    montgomery::SecureWords work(n + 2 * static_cast<int64_t>(words));
    if (!work.get()) return mp_int::kErrMem;
    uint64_t *b = work.get(), *acc = b + words, *limbs = acc + words;
    if ((rc = ctx.toMontValue(*g, b)) != mp_int::kOk || (rc = ctx.exptMod(b, *x, acc)) != mp_int::kOk) return rc;
    ctx.fromMont(acc, limbs);
    return montgomery::fromLimbs(limbs, n, y);
}

// ---- Sliding windows over the exponent's bits, for the reductions of even moduli ----

// The reduction chosen for one exponentiation.
struct Reducer {
    int (*reduceDigit)(mp_int *, const mp_int *, uint32_t);
    int (*reduceBig)(mp_int *, const mp_int *, const mp_int *);
    uint32_t d;
    const mp_int *big;

    int operator()(mp_int *x, const mp_int *p) const {
        return reduceDigit ? reduceDigit(x, p, d) : reduceBig(x, p, big);
    }
};

int mulReduce(const mp_int *a, const mp_int *b, mp_int *out, const mp_int *p, const Reducer &reduce) {
    const int rc = a == b ? mp_int::sqr(a, out) : mp_int::mul(a, b, out);
    return rc == mp_int::kOk ? reduce(out, p) : rc;
}

// y = g^x mod p with res starting at 1 and the table at powers of g mod p.
int slidingWindow(const mp_int *g, const mp_int *x, const mp_int *p, mp_int *y, const Reducer &reduce) {
    const int w = montgomery::windowBits(mp_int::bitCount(x));
    std::unique_ptr<mp_int[]> m(new (std::nothrow) mp_int[static_cast<size_t>(1) << w]);
    mp_int res;
    if (!m || !res.digits || !x->digits) return mp_int::kErrMem;
    for (int i = 0; i < (1 << w); ++i)
        if (!m[i].digits) return mp_int::kErrMem;
    const int half = 1 << (w - 1);
    int rc = mp_int::mod(g, p, &m[1]);
    if (rc == mp_int::kOk) rc = mp_int::copyValue(&m[1], &m[half]);
    for (int i = 0; i < w - 1 && rc == mp_int::kOk; ++i)
        rc = mulReduce(&m[half], &m[half], &m[half], p, reduce);
    for (int i = half + 1; i < (1 << w) && rc == mp_int::kOk; ++i)
        rc = mulReduce(&m[i - 1], &m[1], &m[i], p, reduce);
    mp_int::setDigit(&res, 1);

    enum { Skipping, Between, Collecting } state = Skipping;
    int collected = 0;
    uint32_t window = 0;
    for (int di = x->used - 1; di >= 0 && rc == mp_int::kOk; --di) {
        for (int bi = kBits - 1; bi >= 0 && rc == mp_int::kOk; --bi) {
            const uint32_t bit = (x->digits[di] >> bi) & 1;
            if (bit == 0 && state == Skipping) continue;
            if (bit == 0 && state == Between) {
                rc = mulReduce(&res, &res, &res, p, reduce);
                continue;
            }
            window |= bit << (w - ++collected);
            state = Collecting;
            if (collected == w) {
                for (int s = 0; s < w && rc == mp_int::kOk; ++s)
                    rc = mulReduce(&res, &res, &res, p, reduce);
                if (rc == mp_int::kOk) rc = mulReduce(&res, &m[window], &res, p, reduce);
                collected = 0;
                window = 0;
                state = Between;
            }
        }
    }
    // A partial window at the end: square for each collected bit, multiply for each set one.
    for (int i = 0; i < collected && rc == mp_int::kOk; ++i) {
        rc = mulReduce(&res, &res, &res, p, reduce);
        window <<= 1;
        if (rc == mp_int::kOk && (window & (1u << w))) rc = mulReduce(&res, &m[1], &res, p, reduce);
    }
    // Only a modulus of 1 leaves the starting 1 unreduced.
    if (rc == mp_int::kOk && mp_int::compareMagnitude(&res, p) >= 0) rc = mp_int::mod(&res, p, &res);
    if (rc == mp_int::kOk) mp_int::exchange(&res, y);
    return rc;
}

// Whether p = 2^k - d has a d of at most k / 2 bits. Each fold of the reductions below a power
// of two removes about k - bits(d) bits, so with a larger d (a modulus a peer may craft with
// half its digits 2^28 - 1) they would take thousands of folds per product: Barrett instead.
bool powerOfTwoFormPays(const mp_int *p) {
    mp_int d;
    return mp_int::pow2MinusValue(p, &d) == mp_int::kOk && 2 * mp_int::bitCount(&d) <= mp_int::bitCount(p);
}

} // namespace

int mp_int::exptMod(const mp_int *g, const mp_int *x, const mp_int *p, mp_int *y) {
    if (p->sign || p->used == 0) return kErrVal;
    if (x->sign) {
        mp_int inverse, positive(*x);
        if (!positive.digits) return kErrMem;
        positive.sign = 0;
        const int rc = isOdd(p) ? invModOdd(g, p, &inverse) : invModGeneral(g, p, &inverse);
        return rc == kOk ? exptMod(&inverse, &positive, p, y) : rc;
    }
    if (isOdd(p)) return exptModFast(g, x, p, y, 0);
    if (powerOfTwoFormPays(p)) {
        if (isPow2MinusLarge(p)) return exptModWindow(g, x, p, y, 1);
        if (isPow2MinusDigit(p)) return exptModFast(g, x, p, y, 2);
    }
    return exptModWindow(g, x, p, y, 0);
}

int mp_int::exptModFast(const mp_int *g, const mp_int *x, const mp_int *p, mp_int *y, int mode) {
    if (p->sign || p->used == 0 || x->sign || (mode != 0 && mode != 2)) return kErrVal;
    if (mode == 0) return exptModMontgomery(g, x, p, y);
    uint32_t d = 0;
    const int rc = pow2MinusDigit(p, &d);
    if (rc != kOk) return rc;
    return slidingWindow(g, x, p, y, Reducer{reducePow2Minus, nullptr, d, nullptr});
}

int mp_int::exptModWindow(const mp_int *g, const mp_int *x, const mp_int *p, mp_int *y, int mode) {
    if (p->sign || p->used == 0 || x->sign || (mode != 0 && mode != 1)) return kErrVal;
    mp_int constant;
    int rc;
    if (mode == 1) {
        rc = pow2MinusValue(p, &constant);
        return rc == kOk ? slidingWindow(g, x, p, y, Reducer{nullptr, reducePow2MinusLarge, 0, &constant}) : rc;
    }
    // Barrett: mu = floor(B^(2 n) / p).
    rc = setPowerOfTwo(&constant, 2 * kDigitBits * p->used);
    if (rc == kOk) rc = divide(&constant, p, &constant, nullptr);
    return rc == kOk ? slidingWindow(g, x, p, y, Reducer{nullptr, reduceBarrett, 0, &constant}) : rc;
}

int mp_int::montgomeryRho(const mp_int *n, uint32_t *rho) {
    const uint32_t b = digitAt(n, 0);
    if ((b & 1) == 0) return kErrVal;
    uint32_t x = (((b + 2) & 4) << 1) + b; // b^-1 mod 2^4
    x *= 2 - b * x;                        // mod 2^8
    x *= 2 - b * x;                        // mod 2^16
    x *= 2 - b * x;                        // mod 2^32
    *rho = ((1u << kDigitBits) - x) & kDigitMask;
    return kOk;
}

int mp_int::montgomeryNorm(mp_int *a, const mp_int *n) {
    int s = bitCount(n) % kDigitBits;
    int rc;
    if (n->used > 1) {
        rc = setPowerOfTwo(a, (n->used - 1) * kDigitBits + s - 1);
    } else {
        setDigit(a, 1);
        rc = a->digits ? kOk : kErrMem;
        s = 1;
    }
    // Doubling up to 2^(28 n.used), subtracting n whenever the value reaches it.
    for (int i = s - 1; i < kDigitBits && rc == kOk; ++i) {
        rc = mulBy2(a, a);
        if (rc == kOk && compareMagnitude(a, n) >= 0) rc = subMagnitude(a, n, a);
    }
    // Only n = 1 starts at n rather than below it.
    if (rc == kOk && compareMagnitude(a, n) >= 0) rc = subMagnitude(a, n, a);
    return rc;
}

namespace {

// x >= n R with R = 2^(28 n.used), for x >= 0: n R has 2 n.used digits, the top ones n's.
bool atLeastTimesR(const mp_int *x, const mp_int *n) {
    const int nu = n->used;
    if (x->used != 2 * nu) return x->used > 2 * nu;
    for (int i = nu - 1; i >= 0; --i)
        if (x->digits[nu + i] != n->digits[i]) return x->digits[nu + i] > n->digits[i];
    return true;
}

// Brings x into [0, n R), where the reductions below are defined, without changing x mod n; an n
// that is not positive and odd has no Montgomery form.
int montgomeryInput(mp_int *x, const mp_int *n) {
    if (!n->digits || !x->digits) return mp_int::kErrMem;
    if (n->sign || !mp_int::isOdd(n)) return mp_int::kErrVal;
    return x->sign || atLeastTimesR(x, n) ? mp_int::mod(x, n, x) : mp_int::kOk;
}

// Whether the column form's 512 columns hold the reduction of an n of this size.
bool columnsFit(const mp_int *n) {
    return 2 * n->used + 1 < 512 && n->used < 256;
}

// The row form, for 0 <= x < n R.
int reduceRows(mp_int *x, const mp_int *n, uint32_t rho) {
    const int digs = 2 * n->used + 1;
    if (!mp_int::growDigits(x, digs)) return mp_int::kErrMem;
    x->used = digs;
    for (int i = 0; i < n->used; ++i) {
        const uint64_t mu = (static_cast<uint64_t>(x->digits[i]) * rho) & kMask;
        uint64_t u = 0;
        int j = 0;
        for (; j < n->used; ++j) {
            const uint64_t r = mu * n->digits[j] + u + x->digits[i + j];
            x->digits[i + j] = static_cast<uint32_t>(r & kMask);
            u = r >> kBits;
        }
        for (int k = i + j; u; ++k) {
            const uint64_t r = x->digits[k] + u;
            x->digits[k] = static_cast<uint32_t>(r & kMask);
            u = r >> kBits;
        }
    }
    mp_int::trimUsed(x);
    mp_int::shiftDigitsDown(x, n->used);
    return mp_int::compareMagnitude(x, n) >= 0 ? mp_int::subMagnitude(x, n, x) : mp_int::kOk;
}

// The column form, for 0 <= x < n R and an n whose columns fit.
int reduceColumns(mp_int *x, const mp_int *n, uint32_t rho) {
    const int nu = n->used;
    if (!mp_int::growDigits(x, nu + 1)) return mp_int::kErrMem;
    uint64_t w[512];
    int i = 0;
    for (; i < x->used; ++i)
        w[i] = x->digits[i];
    for (; i < 2 * nu + 2; ++i)
        w[i] = 0;
    for (i = 0; i < nu; ++i) {
        const uint64_t mu = ((w[i] & kMask) * rho) & kMask;
        for (int j = 0; j < nu; ++j)
            w[i + j] += mu * n->digits[j];
        w[i + 1] += w[i] >> kBits;
    }
    for (i = nu + 1; i <= 2 * nu + 1; ++i)
        w[i] += w[i - 1] >> kBits;
    const int oldUsed = x->used;
    for (i = 0; i <= nu; ++i)
        x->digits[i] = static_cast<uint32_t>(w[nu + i] & kMask);
    for (i = nu + 1; i < oldUsed; ++i)
        x->digits[i] = 0;
    x->used = nu + 1;
    mp_int::trimUsed(x);
    secureWipe(w, sizeof(w));
    return mp_int::compareMagnitude(x, n) >= 0 ? mp_int::subMagnitude(x, n, x) : mp_int::kOk;
}

} // namespace

// Both forms first bring an x outside [0, n R) into it (a larger x would leave a result that is
// not reduced, or overflow the columns), then reduce by rows or by columns as n's size allows.
int mp_int::montgomeryReduce(mp_int *x, const mp_int *n, uint32_t rho) {
    const int rc = montgomeryInput(x, n);
    if (rc != kOk) return rc;
    return columnsFit(n) ? reduceColumns(x, n, rho) : reduceRows(x, n, rho);
}

int mp_int::montgomeryReduceComba(mp_int *x, const mp_int *n, uint32_t rho) {
    return montgomeryReduce(x, n, rho);
}

int mp_int::isPow2MinusDigit(const mp_int *n) {
    if (n->used == 0) return 0;
    if (n->used == 1) return 1;
    // 2^k - n must be a digit: with the low digit zero it would be 2^28 itself.
    if (n->digits[0] == 0) return 0;
    const int top = bitCount(n);
    for (int bit = kDigitBits; bit < top; ++bit)
        if (((n->digits[bit / kDigitBits] >> (bit % kDigitBits)) & 1) == 0) return 0;
    return 1;
}

int mp_int::pow2MinusDigit(const mp_int *n, uint32_t *d) {
    if (!isPow2MinusDigit(n)) return kErrVal;
    mp_int t;
    int rc = setPowerOfTwo(&t, bitCount(n));
    if (rc == kOk) rc = subMagnitude(&t, n, &t);
    if (rc == kOk) *d = digitAt(&t, 0);
    return rc;
}

int mp_int::pow2MinusValue(const mp_int *n, mp_int *d) {
    mp_int t;
    int rc = setPowerOfTwo(&t, bitCount(n));
    if (rc == kOk) rc = subMagnitude(&t, n, &t);
    if (rc == kOk) exchange(&t, d);
    return rc;
}

int mp_int::isPow2MinusLarge(const mp_int *n) {
    if (n->used == 0) return 0;
    if (n->used == 1) return 1;
    int full = 0;
    for (int i = 0; i < n->used; ++i)
        if (n->digits[i] == kDigitMask) ++full;
    return full >= n->used / 2 ? 1 : 0;
}

namespace {

// a mod n for n = 2^k - d: the part above bit k, times d, folds onto the part below.
template <class MulByD> int reduceBelowPowerOfTwo(mp_int *a, const mp_int *n, MulByD mulByD) {
    const int k = mp_int::bitCount(n);
    mp_int q;
    for (;;) {
        int rc = mp_int::shiftRightBits(a, k, &q, a);
        if (rc == mp_int::kOk) rc = mulByD(&q);
        if (rc == mp_int::kOk) rc = mp_int::addMagnitude(a, &q, a);
        if (rc != mp_int::kOk) return rc;
        if (mp_int::compareMagnitude(a, n) < 0) return mp_int::kOk;
        if ((rc = mp_int::subMagnitude(a, n, a)) != mp_int::kOk) return rc;
    }
}

} // namespace

int mp_int::reducePow2Minus(mp_int *a, const mp_int *n, uint32_t d) {
    return reduceBelowPowerOfTwo(a, n, [d](mp_int *q) { return d != 1 ? mulDigit(q, d, q) : kOk; });
}

int mp_int::reducePow2MinusLarge(mp_int *a, const mp_int *n, const mp_int *d) {
    return reduceBelowPowerOfTwo(a, n, [d](mp_int *q) { return mul(q, d, q); });
}

int mp_int::reduceBarrett(mp_int *x, const mp_int *m, const mp_int *mu) {
    const int um = m->used;
    mp_int q;
    int rc = copyValue(x, &q);
    if (rc != kOk) return rc;
    shiftDigitsDown(&q, um - 1);
    rc = mulHighSchool(&q, mu, &q, um);
    if (rc == kOk) {
        shiftDigitsDown(&q, um + 1);
        rc = modPowerOfTwo(x, kDigitBits * (um + 1), x);
    }
    if (rc == kOk) rc = mulSchool(&q, m, &q, um + 1);
    if (rc == kOk) rc = sub(x, &q, x);
    if (rc == kOk && x->sign) {
        if ((rc = setPowerOfTwo(&q, kDigitBits * (um + 1))) == kOk) rc = add(x, &q, x);
    }
    while (rc == kOk && compare(x, m) >= 0)
        rc = subMagnitude(x, m, x);
    return rc;
}

} // namespace sarvik
