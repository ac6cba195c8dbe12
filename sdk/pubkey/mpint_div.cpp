// mp_int quotients: long division with normalised divisor (one quotient digit per step, estimated
// from the top digits and corrected), division by one digit, and the non-negative remainder.
#include "sdk/pubkey/mpint.h"

namespace sarvik {

namespace {

typedef unsigned __int128 uint128;

// The three-digit value x[i] x[i-1] x[i-2] (positions below 0 read as 0).
uint128 topThree(const mp_int *x, int i) {
    uint128 v = 0;
    for (int k = i; k >= i - 2; --k)
        v = (v << mp_int::kDigitBits) | (k >= 0 && k < x->alloc ? x->digits[k] : 0);
    return v;
}

// x -= y * q * B^shift; returns the code of the first failing step.
int subScaled(mp_int *x, const mp_int *y, uint32_t q, int shift, mp_int *tmp) {
    int rc = mp_int::mulDigit(y, q, tmp);
    if (rc == mp_int::kOk) rc = mp_int::shiftDigitsUp(tmp, shift);
    if (rc == mp_int::kOk) rc = mp_int::sub(x, tmp, x);
    return rc;
}

int addScaled(mp_int *x, const mp_int *y, int shift, mp_int *tmp) {
    int rc = mp_int::copyValue(y, tmp);
    if (rc == mp_int::kOk) rc = mp_int::shiftDigitsUp(tmp, shift);
    if (rc == mp_int::kOk) rc = mp_int::add(x, tmp, x);
    return rc;
}

// The core of the long division on non-negative, normalised x and y (y's top digit has 27
// significant bits); the quotient digits go into qd, the remainder stays in x.
int divideNormalised(mp_int *x, mp_int *y, mp_int *qd, mp_int *tmp) {
    const int n = x->used - 1, t = y->used - 1;
    int rc = mp_int::shiftDigitsUp(y, n - t);
    if (rc != mp_int::kOk) return rc;
    while (mp_int::compare(x, y) >= 0) {
        ++qd->digits[n - t];
        if ((rc = mp_int::sub(x, y, x)) != mp_int::kOk) return rc;
    }
    mp_int::shiftDigitsDown(y, n - t);
    const uint128 ytop = (static_cast<uint128>(y->digits[t]) << mp_int::kDigitBits) | (t > 0 ? y->digits[t - 1] : 0);
    for (int i = n; i >= t + 1; --i) {
        if (i > x->used) continue;
        const int k = i - t - 1;
        uint64_t q;
        if (x->digits[i] == y->digits[t]) {
            q = mp_int::kDigitMask;
        } else {
            const uint64_t top = (static_cast<uint64_t>(x->digits[i]) << mp_int::kDigitBits) | x->digits[i - 1];
            q = top / y->digits[t];
            if (q > mp_int::kDigitMask) q = mp_int::kDigitMask;
        }
        // The estimate exceeds the true digit by at most two; the top three digits of x against
        // the top two of y correct it.
        const uint128 xtop = topThree(x, i);
        while (q * ytop > xtop)
            --q;
        if ((rc = subScaled(x, y, static_cast<uint32_t>(q), k, tmp)) != mp_int::kOk) return rc;
        if (x->sign) {
            if ((rc = addScaled(x, y, k, tmp)) != mp_int::kOk) return rc;
            --q;
        }
        qd->digits[k] = static_cast<uint32_t>(q);
    }
    return mp_int::kOk;
}

// Division by one digit from the top down: step takes the running value w (below d 2^28), returns
// the quotient digit and leaves the remainder in w. q (optional) has a's sign.
template <class Step> int divideDigits(const mp_int *a, mp_int *q, uint32_t *r, Step step) {
    mp_int t(a->used);
    if (!t.digits || !a->digits) return mp_int::kErrMem;
    t.used = a->used;
    t.sign = a->sign;
    uint64_t w = 0;
    for (int i = a->used - 1; i >= 0; --i) {
        w = (w << mp_int::kDigitBits) | a->digits[i];
        t.digits[i] = static_cast<uint32_t>(step(w));
    }
    if (r) *r = static_cast<uint32_t>(w);
    if (q) {
        mp_int::trimUsed(&t);
        mp_int::exchange(&t, q);
    }
    return mp_int::kOk;
}

} // namespace

int mp_int::divide(const mp_int *a, const mp_int *b, mp_int *q, mp_int *r) {
    if (b->used == 0) return kErrVal;
    if (compareMagnitude(a, b) < 0) {
        int rc = r ? copyValue(a, r) : kOk;
        if (q) setZero(q);
        return rc;
    }
    mp_int qd(a->used + 2), x(*a), y(*b), tmp;
    if (!qd.digits || !x.digits || !y.digits || !tmp.digits) return kErrMem;
    qd.used = a->used + 2;
    const int negative = a->sign != b->sign;
    const int aSign = a->sign;
    x.sign = y.sign = 0;
    // Normalise so the divisor's top digit has 27 significant bits.
    const int s = bitCount(&y) % kDigitBits;
    const int norm = s < kDigitBits - 1 ? kDigitBits - 1 - s : 0;
    int rc = shiftLeftBits(&x, norm, &x);
    if (rc == kOk) rc = shiftLeftBits(&y, norm, &y);
    if (rc == kOk) rc = divideNormalised(&x, &y, &qd, &tmp);
    if (rc != kOk) return rc;
    x.sign = x.used ? aSign : 0;
    if (q) {
        trimUsed(&qd);
        qd.sign = qd.used ? negative : 0;
        exchange(&qd, q);
    }
    if (r) {
        if ((rc = shiftRightBits(&x, norm, &x, nullptr)) != kOk) return rc;
        exchange(&x, r);
    }
    return kOk;
}

int mp_int::mod(const mp_int *a, const mp_int *b, mp_int *c) {
    mp_int t;
    int rc = divide(a, b, nullptr, &t);
    if (rc != kOk) return rc;
    if (t.used == 0 || t.sign == b->sign) {
        exchange(&t, c);
        return kOk;
    }
    return add(b, &t, c);
}

int mp_int::mulMod(const mp_int *a, const mp_int *b, const mp_int *m, mp_int *d) {
    if (m->used == 0) return kErrVal;
    mp_int t;
    const int rc = mul(a, b, &t);
    return rc == kOk ? mod(&t, m, d) : rc;
}

int mp_int::divDigit(const mp_int *a, uint32_t d, mp_int *q, uint32_t *r) {
    if (d == 0) return kErrVal;
    if (d == 1 || a->used == 0) {
        if (r) *r = 0;
        return q ? copyValue(a, q) : kOk;
    }
    if ((d & (d - 1)) == 0 && d <= kDigitMask) {
        int k = 0;
        while ((1u << k) != d)
            ++k;
        if (r) *r = a->digits[0] & (d - 1);
        return q ? shiftRightBits(a, k, q, nullptr) : kOk;
    }
    if (d == 3) return divBy3(a, q, r);
    return divideDigits(a, q, r, [d](uint64_t &w) {
        const uint64_t digit = w / d;
        w -= digit * d;
        return digit;
    });
}

int mp_int::divBy3(const mp_int *a, mp_int *q, uint32_t *r) {
    // w / 3 through the reciprocal floor(2^28 / 3), corrected upwards by at most a few.
    constexpr uint64_t reciprocal = (1u << kDigitBits) / 3;
    return divideDigits(a, q, r, [](uint64_t &w) {
        uint64_t digit = (w * reciprocal) >> kDigitBits;
        w -= 3 * digit;
        while (w >= 3) {
            ++digit;
            w -= 3;
        }
        return digit;
    });
}

} // namespace sarvik
