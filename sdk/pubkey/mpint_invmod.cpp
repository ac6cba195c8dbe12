// mp_int modular inverse (binary extended Euclid), greatest common divisor and least common
// multiple.
#include "sdk/pubkey/mpint.h"

namespace sarvik {

namespace {

// Halves v while it is even, adjusting the cofactors so the invariant keeps holding.
template <class Adjust> int halveWhileEven(mp_int *v, Adjust adjust) {
    int rc = mp_int::kOk;
    while (rc == mp_int::kOk && !mp_int::isZero(v) && !mp_int::isOdd(v)) {
        rc = mp_int::divBy2(v, v);
        if (rc == mp_int::kOk) rc = adjust();
    }
    return rc;
}

// Shared start of both inverses: y = a mod m. True when that settles the answer: m = 1 (every
// value's inverse is 0), or a multiple of m (no inverse).
bool trivialInverse(const mp_int *a, const mp_int *m, mp_int *y, mp_int *c, int *rc) {
    *rc = mp_int::mod(a, m, y);
    if (*rc != mp_int::kOk) return true;
    if (mp_int::compareDigit(m, 1) == 0) {
        mp_int::setZero(c);
        return true;
    }
    if (mp_int::isZero(y)) {
        *rc = mp_int::kErrVal;
        return true;
    }
    return false;
}

// Brings a value in (-2m, 2m) into [0, m).
int intoRange(mp_int *v, const mp_int *m) {
    int rc = mp_int::kOk;
    while (rc == mp_int::kOk && v->sign)
        rc = mp_int::add(v, m, v);
    while (rc == mp_int::kOk && mp_int::compare(v, m) >= 0)
        rc = mp_int::sub(v, m, v);
    return rc;
}

} // namespace

int mp_int::invMod(const mp_int *a, const mp_int *m, mp_int *c) {
    if (m->sign || m->used == 0) return kErrVal;
    return isOdd(m) ? invModOdd(a, m, c) : invModGeneral(a, m, c);
}

int mp_int::invModOdd(const mp_int *a, const mp_int *m, mp_int *c) {
    if (m->sign || !isOdd(m)) return kErrVal;
    mp_int y, u, v, b, d;
    int rc;
    if (trivialInverse(a, m, &y, c, &rc)) return rc;
    // Stein's algorithm keeps u = B y and v = D y (mod m); halving works because m is odd.
    if ((rc = copyValue(m, &u)) != kOk || (rc = copyValue(&y, &v)) != kOk) return rc;
    setDigit(&d, 1);
    do {
        rc = halveWhileEven(&u, [&]() {
            int r = isOdd(&b) ? sub(&b, m, &b) : kOk;
            return r == kOk ? divBy2(&b, &b) : r;
        });
        if (rc == kOk)
            rc = halveWhileEven(&v, [&]() {
                int r = isOdd(&d) ? sub(&d, m, &d) : kOk;
                return r == kOk ? divBy2(&d, &d) : r;
            });
        if (rc != kOk) return rc;
        if (compare(&u, &v) >= 0) {
            rc = sub(&u, &v, &u);
            if (rc == kOk) rc = sub(&b, &d, &b);
        } else {
            rc = sub(&v, &u, &v);
            if (rc == kOk) rc = sub(&d, &b, &d);
        }
        if (rc != kOk) return rc;
    } while (!isZero(&u));
    if (compareDigit(&v, 1) != 0) return kErrVal;
    if ((rc = intoRange(&d, m)) != kOk) return rc;
    exchange(&d, c);
    return kOk;
}

int mp_int::invModGeneral(const mp_int *a, const mp_int *m, mp_int *c) {
    if (m->sign || m->used == 0) return kErrVal;
    mp_int x, u, v, ca, cb, cc, cd;
    int rc;
    if (trivialInverse(a, m, &x, c, &rc)) return rc;
    if (!isOdd(&x) && !isOdd(m)) return kErrVal;
    if ((rc = copyValue(&x, &u)) != kOk || (rc = copyValue(m, &v)) != kOk) return rc;
    setDigit(&ca, 1);
    setDigit(&cd, 1);
    // Both halving steps keep u = A x + B m and v = C x + D m.
    auto halveCofactors = [&](mp_int *p, mp_int *q) {
        int r = kOk;
        if (isOdd(p) || isOdd(q)) {
            r = add(p, m, p);
            if (r == kOk) r = sub(q, &x, q);
        }
        if (r == kOk) r = divBy2(p, p);
        return r == kOk ? divBy2(q, q) : r;
    };
    do {
        rc = halveWhileEven(&u, [&]() { return halveCofactors(&ca, &cb); });
        if (rc == kOk) rc = halveWhileEven(&v, [&]() { return halveCofactors(&cc, &cd); });
        if (rc != kOk) return rc;
        if (compare(&u, &v) >= 0) {
            rc = sub(&u, &v, &u);
            if (rc == kOk) rc = sub(&ca, &cc, &ca);
            if (rc == kOk) rc = sub(&cb, &cd, &cb);
        } else {
            rc = sub(&v, &u, &v);
            if (rc == kOk) rc = sub(&cc, &ca, &cc);
            if (rc == kOk) rc = sub(&cd, &cb, &cd);
        }
        if (rc != kOk) return rc;
    } while (!isZero(&u));
    if (compareDigit(&v, 1) != 0) return kErrVal;
    // C may lie a few multiples of m away from [0, m).
    while (rc == kOk && cc.sign)
        rc = add(&cc, m, &cc);
    while (rc == kOk && compareMagnitude(&cc, m) >= 0)
        rc = sub(&cc, m, &cc);
    if (rc == kOk) exchange(&cc, c);
    return rc;
}

int mp_int::gcd(const mp_int *a, const mp_int *b, mp_int *c) {
    if (isZero(a) || isZero(b)) {
        const int rc = copyValue(isZero(a) ? b : a, c);
        if (rc == kOk && c->used) c->sign = 0;
        return rc;
    }
    mp_int u(*a), v(*b);
    if (!u.digits || !v.digits) return kErrMem;
    u.sign = v.sign = 0;
    const int uz = lowZeroBits(&u), vz = lowZeroBits(&v);
    const int k = uz < vz ? uz : vz;
    int rc = shiftRightBits(&u, uz, &u, nullptr);
    if (rc == kOk) rc = shiftRightBits(&v, vz, &v, nullptr);
    while (rc == kOk && !isZero(&v)) {
        if (compareMagnitude(&u, &v) > 0) exchange(&u, &v);
        rc = subMagnitude(&v, &u, &v);
        if (rc == kOk) rc = shiftRightBits(&v, lowZeroBits(&v), &v, nullptr);
    }
    if (rc == kOk) rc = shiftLeftBits(&u, k, c);
    if (rc == kOk) c->sign = 0;
    return rc;
}

int mp_int::lcm(const mp_int *a, const mp_int *b, mp_int *c) {
    mp_int g, t;
    int rc = gcd(a, b, &g);
    if (rc != kOk) return rc;
    // Divide the smaller one by the gcd first, so the product is the only large step.
    const bool aSmaller = compareMagnitude(a, b) < 0;
    rc = divide(aSmaller ? a : b, &g, &t, nullptr);
    if (rc == kOk) rc = mul(aSmaller ? b : a, &t, c);
    if (rc == kOk) c->sign = 0;
    return rc;
}

} // namespace sarvik
