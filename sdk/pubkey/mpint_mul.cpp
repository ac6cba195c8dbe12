// mp_int products and squares: column-wise (Comba) with one 64-bit accumulator, row-wise
// schoolbook, Karatsuba and Toom-Cook 3-way, chosen by operand size.
#include "sdk/pubkey/mpint.h"

#include "sdk/core/bytearray.h"

#include <algorithm>
#include <cstring>

namespace sarvik {

namespace {

// Operand sizes, in digits, from which the products and squares switch algorithm.
constexpr int kKaratsubaMulThreshold = 80;
// sqr hands fewer than 120 digits to sqrComba, which copes with up to 127. Raised past 128, this
// threshold would send the sizes from 128 up to sqrSchool instead.
constexpr int kKaratsubaSqrThreshold = 120;
// Compared with the shorter operand. At 350 digits the Toom parts have at least 116, so their
// products normally go on to Karatsuba.
constexpr int kToomMulThreshold = 350;
constexpr int kToomSqrThreshold = 400;

// The column array of the Comba forms. A column of at most 256 products of two 28-bit digits
// (127 doubled products when squaring) plus the previous column's carry stays below 2^64.
const int kColumns = 512;
// With full digits, 256 products come to 256 (2^28 - 1)^2 = 2^64 - 2^37 + 256, and a carry below
// 2^36 still fits on top. A 257th product could overflow.
const int kMaxColumnProducts = 256;

// Writes the first n columns into c's digits, clears what c held above them and trims.
int storeColumns(const uint32_t *w, int n, mp_int *c) {
    const int oldUsed = c->used;
    if (!mp_int::growDigits(c, n)) return mp_int::kErrMem;
    memcpy(c->digits, w, static_cast<size_t>(n) * sizeof(uint32_t));
    // A shorter result must not leave old digits above its used count. The sign is not touched
    // here; mul and sqr set it afterwards.
    for (int i = n; i < oldUsed; ++i)
        c->digits[i] = 0;
    c->used = n;
    mp_int::trimUsed(c);
    return mp_int::kOk;
}

// Column k of |a| x |b|: the sum of a[i] b[k - i] added to the carried accumulator.
uint64_t columnSum(const mp_int *a, const mp_int *b, int k, uint64_t acc) {
    // ty is the highest digit of b in this column and tx its partner in a; a's index then climbs
    // while b's falls. With 3 digits in a, 2 in b and k = 2: ty = 1, tx = 1, count = 2, giving
    // a[1] b[1] + a[2] b[0]. The column above the last product has count 0 and yields just the
    // carry.
    const int ty = std::min(b->used - 1, k);
    const int tx = k - ty;
    const int count = std::min(a->used - tx, ty + 1);
    const uint32_t *pa = a->digits + tx;
    const uint32_t *pb = b->digits + ty;
    for (int j = 0; j < count; ++j)
        acc += static_cast<uint64_t>(pa[j]) * pb[-j];
    return acc;
}

bool fitsColumns(int resultDigits, int shorter) {
    return resultDigits < kColumns && shorter <= kMaxColumnProducts;
}

// A temporary exchanged into the output, which then wipes what the output held.
int exchangeResult(mp_int *t, mp_int *out) {
    mp_int::trimUsed(t);
    // The output changes only here, after the product has been read from the operands, so it may
    // be one of them.
    mp_int::exchange(t, out);
    return mp_int::kOk;
}

// Digits [from, to) of a's magnitude as a new non-negative value in out.
int takeDigits(const mp_int *a, int from, int to, mp_int *out) {
    to = std::min(to, a->used);
    const int n = to > from ? to - from : 0;
    // out is cleared before a is read, so the two must be different objects.
    mp_int::setZero(out);
    if (!out->digits || !mp_int::growDigits(out, n)) return mp_int::kErrMem;
    if (n) memcpy(out->digits, a->digits + from, static_cast<size_t>(n) * sizeof(uint32_t));
    out->used = n;
    mp_int::trimUsed(out);
    return mp_int::kOk;
}

} // namespace

// Computes the product modulo 2^(28 digs): columns from digs up are skipped and the last carry is
// dropped. The columns gather in w, so c may be a or b. Only the magnitude is produced.
int mp_int::mulComba(const mp_int *a, const mp_int *b, mp_int *c, int digs) {
    if (!a->digits || !b->digits) return kErrMem;
    const int p = std::max(0, std::min(a->used + b->used, digs));
    if (!fitsColumns(p, std::min(a->used, b->used))) return mulSchool(a, b, c, digs);
    uint32_t w[kColumns];
    uint64_t acc = 0;
    for (int k = 0; k < p; ++k) {
        acc = a->used && b->used ? columnSum(a, b, k, acc) : 0;
        w[k] = static_cast<uint32_t>(acc & kDigitMask);
        acc >>= kDigitBits;
    }
    const int rc = storeColumns(w, p, c);
    secureWipe(w, sizeof(w));
    return rc;
}

// Sums only the columns from `from` up, without the carry the lower ones would have sent, so the
// result can fall short of the true high part. Digits of c below `from` are not written, whereas
// mulHighSchool leaves them zero; a caller can rely only on those from `from` up.
int mp_int::mulHighComba(const mp_int *a, const mp_int *b, mp_int *c, int from) {
    if (!a->digits || !b->digits) return kErrMem;
    const int p = a->used + b->used;
    if (!fitsColumns(p, std::min(a->used, b->used))) return mulHighSchool(a, b, c, from);
    from = std::max(0, from);
    uint32_t w[kColumns];
    uint64_t acc = 0;
    for (int k = from; k < p; ++k) {
        acc = columnSum(a, b, k, acc);
        w[k] = static_cast<uint32_t>(acc & kDigitMask);
        acc >>= kDigitBits;
    }
    const int oldUsed = c->used;
    if (!growDigits(c, p)) return kErrMem;
    if (p > from) memcpy(c->digits + from, w + from, static_cast<size_t>(p - from) * sizeof(uint32_t));
    for (int i = p; i < oldUsed; ++i)
        c->digits[i] = 0;
    c->used = p;
    trimUsed(c);
    secureWipe(w, sizeof(w));
    return kOk;
}

int mp_int::mulSchool(const mp_int *a, const mp_int *b, mp_int *c, int digs) {
    if (!a->digits || !b->digits) return kErrMem;
    // The two forms hand over to each other without looping: mulComba comes here only when its
    // column count, at most digs, reaches 512 or the shorter operand exceeds 256 digits, and
    // either makes this test fail.
    if (digs < kColumns && std::min(a->used, b->used) < kMaxColumnProducts) return mulComba(a, b, c, digs);
    mp_int t(digs);
    if (!t.digits) return kErrMem;
    t.used = digs;
    for (int i = 0; i < a->used && i < digs; ++i) {
        const uint64_t ai = a->digits[i];
        const int n = std::min(b->used, digs - i);
        uint64_t u = 0;
        for (int j = 0; j < n; ++j) {
            // No overflow: with M = 2^28 - 1 the largest value is M + M^2 + M = 2^56 - 1, so the
            // carry u is again at most M.
            const uint64_t r = t.digits[i + j] + ai * b->digits[j] + u;
            t.digits[i + j] = static_cast<uint32_t>(r & kDigitMask);
            u = r >> kDigitBits;
        }
        // Earlier rows stop one digit lower, so this position is still unused and the carry can be
        // assigned. A row cut off at digs drops its carry.
        if (i + n < digs) t.digits[i + n] = static_cast<uint32_t>(u);
    }
    return exchangeResult(&t, c);
}

int mp_int::mulHighSchool(const mp_int *a, const mp_int *b, mp_int *c, int from) {
    if (!a->digits || !b->digits) return kErrMem;
    if (a->used + b->used + 1 < kColumns && std::min(a->used, b->used) < kMaxColumnProducts)
        return mulHighComba(a, b, c, from);
    const int size = a->used + b->used + 1;
    mp_int t(size);
    if (!t.digits) return kErrMem;
    t.used = size;
    for (int i = 0; i < a->used; ++i) {
        const uint64_t ai = a->digits[i];
        uint64_t u = 0;
        // Starts each row at the first j with i + j >= from: for from = 5, row 2 begins at j = 3.
        for (int j = std::max(0, from - i); j < b->used; ++j) {
            const uint64_t r = t.digits[i + j] + ai * b->digits[j] + u;
            t.digits[i + j] = static_cast<uint32_t>(r & kDigitMask);
            u = r >> kDigitBits;
        }
        t.digits[i + b->used] = static_cast<uint32_t>(u);
    }
    return exchangeResult(&t, c);
}

int mp_int::sqrComba(const mp_int *a, mp_int *b) {
    if (!a->digits) return kErrMem;
    const int n = a->used;
    const int p = 2 * n;
    if (!(p + 1 < kColumns && n < kMaxColumnProducts / 2)) return sqrSchool(a, b);
    uint32_t w[kColumns];
    uint64_t carry = 0;
    for (int k = 0; k < p; ++k) {
        const int ty = std::min(n - 1, k);
        const int tx = k - ty;
        // The last bound keeps only pairs with tx + j < ty - j, so each cross product is met once.
        // For n = 4, k = 4: ty = 3, tx = 1, count = 1, which is a[1] a[3]; doubling it and adding
        // a[2]^2 completes the column.
        const int count = std::min(std::min(n - tx, ty + 1), (ty - tx + 1) / 2);
        uint64_t acc = 0;
        for (int j = 0; j < count; ++j)
            acc += static_cast<uint64_t>(a->digits[tx + j]) * a->digits[ty - j];
        // The carry is kept out of acc until the pairs are doubled; otherwise it would be doubled
        // too.
        acc = acc + acc + carry;
        if ((k & 1) == 0) acc += static_cast<uint64_t>(a->digits[k / 2]) * a->digits[k / 2];
        w[k] = static_cast<uint32_t>(acc & kDigitMask);
        carry = acc >> kDigitBits;
    }
    const int rc = storeColumns(w, p, b);
    secureWipe(w, sizeof(w));
    return rc;
}

int mp_int::sqrSchool(const mp_int *a, mp_int *b) {
    if (!a->digits) return kErrMem;
    const int n = a->used;
    mp_int t(2 * n + 1);
    if (!t.digits) return kErrMem;
    t.used = 2 * n + 1;
    for (int i = 0; i < n; ++i) {
        const uint64_t ai = a->digits[i];
        uint64_t r = t.digits[2 * i] + ai * ai;
        t.digits[2 * i] = static_cast<uint32_t>(r & kDigitMask);
        uint64_t carry = r >> kDigitBits;
        for (int j = i + 1; j < n; ++j) {
            r = 2 * ai * a->digits[j] + t.digits[i + j] + carry;
            t.digits[i + j] = static_cast<uint32_t>(r & kDigitMask);
            carry = r >> kDigitBits;
        }
        // The doubled products let the carry reach 29 bits, more than one digit holds, so it is
        // passed on until it is used up. It ends within t because the partial sums never exceed
        // a^2.
        for (int k = i + n; carry; ++k) {
            r = t.digits[k] + carry;
            t.digits[k] = static_cast<uint32_t>(r & kDigitMask);
            carry = r >> kDigitBits;
        }
    }
    return exchangeResult(&t, b);
}

// Three products replace four. In decimal, 12 x 34 has x1y1 = 3, x0y0 = 8 and 3 x 7 = 21, so the
// middle is 21 - 8 - 3 = 10 and the sum 300 + 100 + 8 = 408. Uneven lengths leave the surplus in
// the longer operand's high part.
int mp_int::mulKaratsuba(const mp_int *a, const mp_int *b, mp_int *c) {
    const int half = std::min(a->used, b->used) / 2;
    mp_int x0(half), x1(a->used - half), y0(half), y1(b->used - half);
    mp_int t1(2 * half), x0y0(2 * half), x1y1(2 * half);
    for (const mp_int *v : {&x0, &x1, &y0, &y1, &t1, &x0y0, &x1y1})
        if (!v->digits) return kErrMem;
    // a b = x1y1 B^2 + ((x1 + x0)(y1 + y0) - x0y0 - x1y1) B + x0y0, with B = 2^(28 half).
    const bool ok = takeDigits(a, 0, half, &x0) == kOk && takeDigits(a, half, a->used, &x1) == kOk &&
                    takeDigits(b, 0, half, &y0) == kOk && takeDigits(b, half, b->used, &y1) == kOk &&
                    mul(&x0, &y0, &x0y0) == kOk && mul(&x1, &y1, &x1y1) == kOk && addMagnitude(&x1, &x0, &t1) == kOk &&
                    addMagnitude(&y1, &y0, &x0) == kOk && mul(&t1, &x0, &t1) == kOk && add(&x0y0, &x1y1, &x0) == kOk &&
                    subMagnitude(&t1, &x0, &t1) == kOk && shiftDigitsUp(&t1, half) == kOk &&
                    shiftDigitsUp(&x1y1, 2 * half) == kOk && add(&x0y0, &t1, &t1) == kOk && add(&t1, &x1y1, c) == kOk;
    // Any failing step ends the chain and is reported as kErrVal, whatever its own code was.
    return ok ? kOk : kErrVal;
}

int mp_int::sqrKaratsuba(const mp_int *a, mp_int *b) {
    const int half = a->used / 2;
    mp_int x0(half), x1(a->used - half), t1(2 * half), t2(2 * half), x0x0(2 * half), x1x1(2 * half);
    for (const mp_int *v : {&x0, &x1, &t1, &t2, &x0x0, &x1x1})
        if (!v->digits) return kErrMem;
    // The middle term 2 x1 x0 comes from (x1 + x0)^2 - x0^2 - x1^2, so only squares are needed:
    // for 12 in decimal, 9 - 4 - 1 = 4 and 100 + 40 + 4 = 144. b is written by the last addition,
    // after a has been split.
    const bool ok = takeDigits(a, 0, half, &x0) == kOk && takeDigits(a, half, a->used, &x1) == kOk &&
                    sqr(&x0, &x0x0) == kOk && sqr(&x1, &x1x1) == kOk && addMagnitude(&x1, &x0, &t1) == kOk &&
                    sqr(&t1, &t1) == kOk && addMagnitude(&x0x0, &x1x1, &t2) == kOk &&
                    subMagnitude(&t1, &t2, &t1) == kOk && shiftDigitsUp(&t1, half) == kOk &&
                    shiftDigitsUp(&x1x1, 2 * half) == kOk && add(&x0x0, &t1, &t1) == kOk && add(&t1, &x1x1, b) == kOk;
    return ok ? kOk : kErrVal;
}

namespace {

// Splits |a| into three parts of `part` digits (the top one takes the rest).
int splitThree(const mp_int *a, int part, mp_int *p0, mp_int *p1, mp_int *p2) {
    int rc = takeDigits(a, 0, part, p0);
    if (rc == mp_int::kOk) rc = takeDigits(a, part, 2 * part, p1);
    if (rc == mp_int::kOk) rc = takeDigits(a, 2 * part, a->used, p2);
    return rc;
}

// out = 2 (2 hi + mid) + lo: the value of the split polynomial at 2 (or at 1/2, times 4).
int evalAtTwo(const mp_int *hi, const mp_int *mid, const mp_int *lo, mp_int *out) {
    // out is overwritten before mid and lo are read, so it must be neither. For hi = 3, mid = 5,
    // lo = 7: 2 (6 + 5) + 7 = 29.
    int rc = mp_int::mulBy2(hi, out);
    if (rc == mp_int::kOk) rc = mp_int::add(out, mid, out);
    if (rc == mp_int::kOk) rc = mp_int::mulBy2(out, out);
    if (rc == mp_int::kOk) rc = mp_int::add(out, lo, out);
    return rc;
}

int evalAtOne(const mp_int *p2, const mp_int *p1, const mp_int *p0, mp_int *out) {
    int rc = mp_int::add(p2, p1, out);
    if (rc == mp_int::kOk) rc = mp_int::add(out, p0, out);
    return rc;
}

// Toom-3 interpolation from the values at 0, 1/2 (times 16), 1, 2 and infinity, then the sum of
// the five coefficients at their digit offsets.
int toomInterpolate(mp_int *w0, mp_int *w1, mp_int *w2, mp_int *w3, mp_int *w4, mp_int *tmp, int part, mp_int *c) {
    int rc = mp_int::kOk;
    // The argument is evaluated before step runs, so later operations still execute after a
    // failure; step only preserves the first error.
    auto step = [&rc](int r) {
        if (rc == mp_int::kOk) rc = r;
    };
    // The order matters, as each line uses values already reduced. For coefficients 1, 2, 3, 4, 5
    // the inputs are w0 = 1, w1 = 57, w2 = 15, w3 = 129, w4 = 5. After the halvings w1 = 26 and w3
    // = 64, and w2 becomes 9.
    step(mp_int::sub(w1, w4, w1));
    step(mp_int::sub(w3, w0, w3));
    step(mp_int::divBy2(w1, w1));
    step(mp_int::divBy2(w3, w3));
    step(mp_int::sub(w2, w0, w2));
    step(mp_int::sub(w2, w4, w2));
    // Continuing the example: w1 = 17 and w3 = 55, then 9 and 15 once 8 w0 and 8 w4 are gone; w2 =
    // 27 - 9 - 15 = 3, its final value.
    step(mp_int::sub(w1, w2, w1));
    step(mp_int::sub(w3, w2, w3));
    step(mp_int::shiftLeftBits(w0, 3, tmp));
    step(mp_int::sub(w1, tmp, w1));
    step(mp_int::shiftLeftBits(w4, 3, tmp));
    step(mp_int::sub(w3, tmp, w3));
    step(mp_int::mulDigit(w2, 3, w2));
    step(mp_int::sub(w2, w1, w2));
    step(mp_int::sub(w2, w3, w2));
    step(mp_int::sub(w1, w2, w1));
    step(mp_int::sub(w3, w2, w3));
    // Both divisions are exact, since w1 and w3 now hold three times their coefficients: 6 and 12
    // in the example, giving 2 and 4.
    step(mp_int::divBy3(w1, w1, nullptr));
    step(mp_int::divBy3(w3, w3, nullptr));
    step(mp_int::shiftDigitsUp(w1, part));
    step(mp_int::shiftDigitsUp(w2, 2 * part));
    step(mp_int::shiftDigitsUp(w3, 3 * part));
    step(mp_int::shiftDigitsUp(w4, 4 * part));
    step(mp_int::add(w0, w1, c));
    step(mp_int::add(w2, w3, tmp));
    step(mp_int::add(w4, tmp, tmp));
    step(mp_int::add(tmp, c, c));
    return rc;
}

} // namespace

// Five products of third-size parts replace nine. The parts are copies, so c may be a or b.
int mp_int::mulToom3(const mp_int *a, const mp_int *b, mp_int *c) {
    const int part = std::min(a->used, b->used) / 3;
    mp_int a0, a1, a2, b0, b1, b2, w0, w1, w2, w3, w4, t1, t2;
    int rc = splitThree(a, part, &a0, &a1, &a2);
    if (rc == kOk) rc = splitThree(b, part, &b0, &b1, &b2);
    if (rc == kOk) rc = mul(&a0, &b0, &w0);
    if (rc == kOk) rc = mul(&a2, &b2, &w4);
    // Passing the low part as hi gives 4 a0 + 2 a1 + a2, four times the value at 1/2; the product
    // of two such values carries the factor 16 that toomInterpolate expects.
    if (rc == kOk) rc = evalAtTwo(&a0, &a1, &a2, &t1);
    if (rc == kOk) rc = evalAtTwo(&b0, &b1, &b2, &t2);
    if (rc == kOk) rc = mul(&t1, &t2, &w1);
    if (rc == kOk) rc = evalAtTwo(&a2, &a1, &a0, &t1);
    if (rc == kOk) rc = evalAtTwo(&b2, &b1, &b0, &t2);
    if (rc == kOk) rc = mul(&t1, &t2, &w3);
    if (rc == kOk) rc = evalAtOne(&a2, &a1, &a0, &t1);
    if (rc == kOk) rc = evalAtOne(&b2, &b1, &b0, &t2);
    if (rc == kOk) rc = mul(&t1, &t2, &w2);
    if (rc == kOk) rc = toomInterpolate(&w0, &w1, &w2, &w3, &w4, &t1, part, c);
    return rc;
}

int mp_int::sqrToom3(const mp_int *a, mp_int *b) {
    const int part = a->used / 3;
    mp_int a0, a1, a2, w0, w1, w2, w3, w4, t1;
    int rc = splitThree(a, part, &a0, &a1, &a2);
    if (rc == kOk) rc = sqr(&a0, &w0);
    if (rc == kOk) rc = sqr(&a2, &w4);
    if (rc == kOk) rc = evalAtTwo(&a0, &a1, &a2, &t1);
    if (rc == kOk) rc = sqr(&t1, &w1);
    if (rc == kOk) rc = evalAtTwo(&a2, &a1, &a0, &t1);
    if (rc == kOk) rc = sqr(&t1, &w3);
    if (rc == kOk) rc = evalAtOne(&a2, &a1, &a0, &t1);
    if (rc == kOk) rc = sqr(&t1, &w2);
    if (rc == kOk) rc = toomInterpolate(&w0, &w1, &w2, &w3, &w4, &t1, part, b);
    return rc;
}

int mp_int::mul(const mp_int *a, const mp_int *b, mp_int *c) {
    // Read before multiplying, because c may be a or b and the helpers work on magnitudes.
    const int negative = a->sign != b->sign;
    const int shorter = std::min(a->used, b->used);
    int rc;
    if (shorter >= kToomMulThreshold) {
        rc = mulToom3(a, b, c);
    } else if (shorter >= kKaratsubaMulThreshold) {
        rc = mulKaratsuba(a, b, c);
    } else {
        const int digs = a->used + b->used + 1;
        // shorter is below 80 here, so digs decides: 40 by 470 digits gives 511 and uses columns,
        // 40 by 471 gives 512 and goes row by row.
        rc = digs < kColumns && shorter <= kMaxColumnProducts ? mulComba(a, b, c, digs) : mulSchool(a, b, c, digs);
    }
    // Zero is kept non-negative, even when the operand signs differ.
    if (rc == kOk) c->sign = c->used > 0 && negative ? 1 : 0;
    return rc;
}

int mp_int::sqr(const mp_int *a, mp_int *b) {
    const int n = a->used;
    int rc;
    if (n >= kToomSqrThreshold)
        rc = sqrToom3(a, b);
    else if (n >= kKaratsubaSqrThreshold)
        rc = sqrKaratsuba(a, b);
    else
        rc = sqrComba(a, b);
    // Needed when b is a negative a or still has an old sign, which sqrComba leaves in place.
    if (rc == kOk) b->sign = 0;
    return rc;
}

} // namespace sarvik
