// mp_int representation: construction, growth with wiping, comparison, shifts, and addition,
// subtraction and multiplication by one digit.
#include "sdk/pubkey/mpint.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/consttime.h"

#include <cstring>

namespace sarvik {

namespace {

// Capacity of a default-constructed number: 32 digits of 28 bits, or 896 bits. setUint32 writes
// two digits without growing first, so capacity must never fall below two.
const int kDefaultDigits = 32;

// Growth in steps of 32 digits with 32 spare, so adding a digit or two does not reallocate.
int64_t roundedAlloc(int64_t n) {
    // With n = 40 this gives 32 * (1 + 2) = 96, and even n = 0 gives 64. The 64-bit arithmetic
    // keeps the rounding itself from overflowing for an int argument.
    return 32 * (n / 32 + 2);
}

// Returns null when the allocation fails. The zero fill matters because every digit from used up
// to alloc must read as zero; compareSecret scans that far.
uint32_t *newZeroDigits(int64_t n) {
    uint32_t *p = newUint32Array(n);
    if (p) memset(p, 0, static_cast<size_t>(n) * sizeof(uint32_t));
    return p;
}

// Wipes before freeing, so n has to be the full allocated count and not used; otherwise digits
// above used would go back to the heap unwiped.
void releaseDigits(uint32_t *p, int n) {
    if (!p) return;
    secureWipe(p, static_cast<size_t>(n) * sizeof(uint32_t));
    deleteArray(p);
}

// Zeroes digits [from, to) that a shorter result left behind.
void zeroRange(mp_int *a, int from, int to) {
    // An empty or reversed range does nothing, so callers can pass the old used count as the end
    // without checking whether the result grew or shrank.
    for (int i = from; i < to; ++i)
        a->digits[i] = 0;
}

int bitLength32(uint32_t v) {
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

} // namespace

// A constructor cannot return an error, so a failed allocation leaves digits null and alloc 0. The
// operations test digits and report kErrMem, or do nothing, in that state.
mp_int::mp_int() : digits(newZeroDigits(kDefaultDigits)), used(0), alloc(0), sign(0) {
    if (digits) alloc = kDefaultDigits;
}

mp_int::mp_int(int n) : digits(nullptr), used(0), alloc(0), sign(0) {
    const int64_t size = roundedAlloc(n < 0 ? 0 : n);
    digits = newZeroDigits(size);
    if (digits) alloc = static_cast<int>(size);
}

mp_int::mp_int(const mp_int &other) : digits(nullptr), used(0), alloc(0), sign(0) {
    if (!other.digits || other.alloc <= 0) {
        digits = newZeroDigits(kDefaultDigits);
        if (digits) alloc = kDefaultDigits;
        return;
    }
    digits = newUint32Array(other.alloc);
    if (!digits) return;
    // Copies the whole capacity, not just used digits, so the zeros above used come along and the
    // fresh, uninitialised array needs no separate clearing.
    memcpy(digits, other.digits, static_cast<size_t>(other.alloc) * sizeof(uint32_t));
    alloc = other.alloc;
    used = other.used;
    sign = other.sign;
}

mp_int::~mp_int() {
    releaseDigits(digits, alloc);
    digits = nullptr;
    used = alloc = sign = 0;
}

// Ensures capacity for n digits without touching used or sign. On failure the number is unchanged.
// On success the array may have moved, so a digits pointer taken earlier is stale; the arithmetic
// here rereads a->digits after growing, which is what lets input and output be the same object.
bool mp_int::growDigits(mp_int *a, int n) {
    if (a->digits && a->alloc >= n) return true;
    const int64_t size = roundedAlloc(n < 0 ? 0 : n);
    uint32_t *p = newZeroDigits(size);
    if (!p) return false;
    // The new array is always larger than the old capacity here, so copying all alloc digits fits,
    // and the rest stays zero.
    if (a->digits) memcpy(p, a->digits, static_cast<size_t>(a->alloc) * sizeof(uint32_t));
    releaseDigits(a->digits, a->alloc);
    a->digits = p;
    a->alloc = static_cast<int>(size);
    return true;
}

// Swaps ownership of the arrays without allocating, so it cannot fail.
void mp_int::exchange(mp_int *a, mp_int *b) {
    uint32_t *d = a->digits;
    a->digits = b->digits;
    b->digits = d;
    int t = a->used;
    a->used = b->used;
    b->used = t;
    t = a->alloc;
    a->alloc = b->alloc;
    b->alloc = t;
    t = a->sign;
    a->sign = b->sign;
    b->sign = t;
}

// Restores the canonical form the other methods rely on: the top used digit is nonzero, and zero
// has used 0 and sign 0. Without the sign reset, compare would treat a negative zero as less than
// zero.
void mp_int::trimUsed(mp_int *a) {
    if (!a->digits) return;
    while (a->used > 0 && a->digits[a->used - 1] == 0)
        --a->used;
    if (a->used == 0) a->sign = 0;
}

void mp_int::setZero(mp_int *a) {
    if (!a->digits) return;
    a->sign = 0;
    a->used = 0;
    // Clears the full capacity, so no digits of the old value remain and later growth of used
    // exposes only zeros.
    zeroRange(a, 0, a->alloc);
}

void mp_int::setDigit(mp_int *a, uint32_t d) {
    setZero(a);
    if (!a->digits) return;
    a->digits[0] = d & kDigitMask;
    a->used = a->digits[0] != 0 ? 1 : 0;
}

int mp_int::setUint32(mp_int *a, uint32_t v) {
    setZero(a);
    if (!a->digits) return kErrMem;
    a->digits[0] = v & kDigitMask;
    // The upper 4 bits go to the second digit: 0x12345678 becomes digits 0x2345678 and 0x1.
    // trimUsed then drops whichever top digits are zero.
    a->digits[1] = v >> kDigitBits;
    a->used = 2;
    trimUsed(a);
    return kOk;
}

uint32_t mp_int::getLow32(const mp_int *a) {
    // Gives the magnitude modulo 2^32, ignoring the sign. The shift by 28 keeps only the low 4
    // bits of the second digit.
    return (digitAt(a, 1) << kDigitBits) | digitAt(a, 0);
}

uint32_t mp_int::digitAt(const mp_int *a, int i) {
    return a->digits && i >= 0 && i < a->used ? a->digits[i] : 0;
}

int mp_int::copyValue(const mp_int *src, mp_int *dst) {
    if (src == dst) return kOk;
    if (!src->digits) return kErrMem;
    const int oldUsed = dst->used;
    if (!growDigits(dst, src->used)) return kErrMem;
    memcpy(dst->digits, src->digits, static_cast<size_t>(src->used) * sizeof(uint32_t));
    // When the old value was longer, its upper digits would otherwise survive above used and break
    // the zero-above-used rule.
    zeroRange(dst, src->used, oldUsed);
    dst->used = src->used;
    dst->sign = src->sign;
    return kOk;
}

int mp_int::compare(const mp_int *a, const mp_int *b) {
    if (a->sign != b->sign) return a->sign ? -1 : 1;
    // For two negatives the larger magnitude is the smaller number, so the operands swap: -5
    // against -3 compares 3 with 5 and gives -1.
    return a->sign ? compareMagnitude(b, a) : compareMagnitude(a, b);
}

int mp_int::compareMagnitude(const mp_int *a, const mp_int *b) {
    // Comparing lengths first is valid only for trimmed numbers; a leading zero digit would make a
    // value look larger.
    if (a->used != b->used) return a->used > b->used ? 1 : -1;
    for (int i = a->used - 1; i >= 0; --i)
        if (a->digits[i] != b->digits[i]) return a->digits[i] > b->digits[i] ? 1 : -1;
    return 0;
}

// Gives the same ordering as compare, but walks the full capacity of the larger array with no
// early exit, so the loop count depends on alloc and not on used or on where the digits differ.
int mp_int::compareSecret(const mp_int *a, const mp_int *b) {
    if (a->sign != b->sign) return a->sign ? -1 : 1;
    uint32_t greater = 0, less = 0;
    for (int i = (a->alloc > b->alloc ? a->alloc : b->alloc) - 1; i >= 0; --i) {
        const uint32_t x = i < a->alloc ? a->digits[i] : 0, y = i < b->alloc ? b->digits[i] : 0;
        // Digits have 28 bits, so y - x wraps to its top bit exactly when x > y.
        const uint32_t open = valueBarrier((greater | less) ^ 1);
        // The first difference from the top sets one of the two flags; open is then 0, so lower
        // digits cannot change the outcome.
        greater |= open & ((y - x) >> 31);
        less |= open & ((x - y) >> 31);
    }
    const int r = static_cast<int>(greater) - static_cast<int>(less);
    return a->sign ? -r : r;
}

int mp_int::compareDigit(const mp_int *a, uint32_t d) {
    if (a->sign) return -1;
    // Two or more trimmed digits mean a value of at least 2^28, so this shortcut needs d to fit in
    // one digit.
    if (a->used > 1) return 1;
    const uint32_t v = digitAt(a, 0);
    return v == d ? 0 : (v > d ? 1 : -1);
}

int mp_int::bitCount(const mp_int *a) {
    if (a->used == 0 || !a->digits) return 0;
    // Only the top digit needs measuring because it is nonzero after trimming: two digits with a
    // top digit of 1 give 28 + 1 = 29 bits.
    return kDigitBits * (a->used - 1) + bitLength32(a->digits[a->used - 1]);
}

int mp_int::lowZeroBits(const mp_int *a) {
    if (a->used == 0 || !a->digits) return 0;
    int i = 0;
    // Stops without a bounds check because a trimmed, nonzero number has a nonzero digit below
    // used. For 2^30 the digits are 0 and 4, giving 28 + 2 = 30.
    while (a->digits[i] == 0)
        ++i;
    uint32_t v = a->digits[i];
    int n = 0;
    while ((v & 1) == 0) {
        v >>= 1;
        ++n;
    }
    return kDigitBits * i + n;
}

int mp_int::setPowerOfTwo(mp_int *a, int k) {
    if (k < 0) return kErrVal;
    setZero(a);
    // For k = 60 the set bit is bit 4 of digit 2. setZero ran first, so the digits below it are
    // already zero.
    const int top = k / kDigitBits;
    if (!growDigits(a, top + 1) || !a->digits) return kErrMem;
    a->used = top + 1;
    a->digits[top] = 1u << (k % kDigitBits);
    return kOk;
}

int mp_int::shiftDigitsUp(mp_int *a, int k) {
    if (k <= 0) return kOk;
    if (!a->digits) return kErrMem;
    // The sum is formed in 64 bits so that it cannot wrap before the limit check; an oversized
    // shift is reported as kErrMem.
    if (static_cast<int64_t>(a->used) + k > (1 << 29)) return kErrMem;
    if (!growDigits(a, a->used + k)) return kErrMem;
    // Source and destination overlap, hence memmove, and the low digits are cleared only after
    // they have been moved.
    memmove(a->digits + k, a->digits, static_cast<size_t>(a->used) * sizeof(uint32_t));
    zeroRange(a, 0, k);
    a->used += k;
    return kOk;
}

void mp_int::shiftDigitsDown(mp_int *a, int k) {
    if (k <= 0 || !a->digits) return;
    if (k >= a->used) {
        setZero(a);
        return;
    }
    memmove(a->digits, a->digits + k, static_cast<size_t>(a->used - k) * sizeof(uint32_t));
    // The vacated top digits still hold copies of moved ones. Clearing them needs the old used, so
    // used is reduced last.
    zeroRange(a, a->used - k, a->used);
    a->used -= k;
}

int mp_int::mulBy2(const mp_int *a, mp_int *b) {
    const int oldUsed = b->used;
    const int n = a->used;
    if (!a->digits || !growDigits(b, n + 1)) return kErrMem;
    uint32_t carry = 0;
    for (int i = 0; i < n; ++i) {
        // Each digit is read before its slot is written, so b may be a. Bit 27 becomes the carry:
        // 0x8000001 gives digit 0x2 and carry 1.
        const uint32_t v = a->digits[i];
        b->digits[i] = ((v << 1) | carry) & kDigitMask;
        carry = v >> (kDigitBits - 1);
    }
    int newUsed = n;
    if (carry) b->digits[newUsed++] = 1;
    zeroRange(b, newUsed, oldUsed);
    b->used = newUsed;
    b->sign = a->sign;
    return kOk;
}

int mp_int::divBy2(const mp_int *a, mp_int *b) {
    const int oldUsed = b->used;
    const int n = a->used;
    if (!a->digits || !growDigits(b, n)) return kErrMem;
    uint32_t carry = 0;
    // Runs from the top down because the odd bit of each digit becomes bit 27 of the next lower
    // one. The final odd bit is dropped, so -3 halves to -1.
    for (int i = n - 1; i >= 0; --i) {
        const uint32_t v = a->digits[i];
        b->digits[i] = (v >> 1) | (carry << (kDigitBits - 1));
        carry = v & 1;
    }
    zeroRange(b, n, oldUsed);
    b->used = n;
    b->sign = a->sign;
    trimUsed(b);
    return kOk;
}

int mp_int::shiftLeftBits(const mp_int *a, int k, mp_int *c) {
    int rc = copyValue(a, c);
    if (rc != kOk) return rc;
    if (k <= 0) return kOk;
    // Reserves room for the whole digits plus one for the last carry, so the write at c->used
    // below stays within the array.
    if (!growDigits(c, c->used + k / kDigitBits + 1)) return kErrMem;
    rc = shiftDigitsUp(c, k / kDigitBits);
    if (rc != kOk) return rc;
    const int bits = k % kDigitBits;
    if (bits) {
        uint32_t carry = 0;
        for (int i = 0; i < c->used; ++i) {
            const uint32_t v = c->digits[i];
            c->digits[i] = ((v << bits) | carry) & kDigitMask;
            // Taken from v, not from the shifted value, whose top bits may have fallen off the
            // 32-bit word.
            carry = v >> (kDigitBits - bits);
        }
        if (carry) c->digits[c->used++] = carry;
    }
    // Shifting a zero by whole digits raises used over zero digits; this brings it back to 0.
    trimUsed(c);
    return kOk;
}

// Splits a into q * 2^k + r, with both parts taking the sign of a: -5 shifted by 1 gives q = -2
// and r = -1. r may be null when the remainder is not wanted.
int mp_int::shiftRightBits(const mp_int *a, int k, mp_int *q, mp_int *r) {
    if (k <= 0) {
        const int rc = copyValue(a, q);
        if (r) setZero(r);
        return rc;
    }
    mp_int rem;
    // The remainder is computed before q is written, since q may be a. It is kept in a local until
    // the end, so r may also be a.
    int rc = r ? modPowerOfTwo(a, k, &rem) : kOk;
    if (rc != kOk) return rc;
    rc = copyValue(a, q);
    if (rc != kOk) return rc;
    shiftDigitsDown(q, k / kDigitBits);
    const int bits = k % kDigitBits;
    if (bits && q->used > 0) {
        const uint32_t low = (1u << bits) - 1;
        uint32_t carry = 0;
        for (int i = q->used - 1; i >= 0; --i) {
            const uint32_t v = q->digits[i];
            q->digits[i] = (v >> bits) | (carry << (kDigitBits - bits));
            carry = v & low;
        }
    }
    trimUsed(q);
    if (r) exchange(&rem, r);
    return kOk;
}

int mp_int::modPowerOfTwo(const mp_int *a, int k, mp_int *c) {
    if (k <= 0) {
        setZero(c);
        return c->digits ? kOk : kErrMem;
    }
    const int rc = copyValue(a, c);
    // When k covers every used digit, the copy is already the answer. Past this test top is below
    // used, so indexing it is valid.
    if (rc != kOk || static_cast<int64_t>(k) >= static_cast<int64_t>(kDigitBits) * a->used) return rc;
    const int top = k / kDigitBits;
    // For k = 30, digit 1 keeps its low 2 bits and clearing starts at digit 2. For k = 56,
    // clearing starts at digit 2 itself and the mask below is 0.
    const int first = top + (k % kDigitBits ? 1 : 0);
    zeroRange(c, first, c->used);
    c->digits[top] &= (1u << (k % kDigitBits)) - 1;
    trimUsed(c);
    return kOk;
}

int mp_int::addMagnitude(const mp_int *a, const mp_int *b, mp_int *c) {
    const mp_int *x = a->used >= b->used ? a : b; // the longer
    const mp_int *y = x == a ? b : a;
    const int minUsed = y->used, maxUsed = x->used, oldUsed = c->used;
    if (!x->digits || !y->digits || !growDigits(c, maxUsed + 1)) return kErrMem;
    uint32_t carry = 0;
    for (int i = 0; i < maxUsed; ++i) {
        // Two 28-bit digits plus a carry of 1 reach at most 2^29 - 1, so the sum fits in 32 bits
        // and the carry is 0 or 1.
        const uint32_t t = x->digits[i] + (i < minUsed ? y->digits[i] : 0) + carry;
        c->digits[i] = t & kDigitMask;
        carry = t >> kDigitBits;
    }
    c->digits[maxUsed] = carry;
    zeroRange(c, maxUsed + 1, oldUsed);
    c->used = maxUsed + 1;
    trimUsed(c);
    return kOk;
}

// Requires |a| >= |b|, because a borrow out of the top digit is discarded; add and sub compare
// magnitudes first. The sign of c is left to the caller.
int mp_int::subMagnitude(const mp_int *a, const mp_int *b, mp_int *c) {
    const int minUsed = b->used, maxUsed = a->used, oldUsed = c->used;
    if (!a->digits || !b->digits || !growDigits(c, maxUsed)) return kErrMem;
    uint32_t borrow = 0;
    for (int i = 0; i < maxUsed; ++i) {
        const uint32_t t = a->digits[i] - (i < minUsed ? b->digits[i] : 0) - borrow;
        c->digits[i] = t & kDigitMask;
        // A negative difference wraps and sets bit 31: 3 - 5 stores 0xFFFFFFE and borrows 1.
        borrow = t >> 31;
    }
    zeroRange(c, maxUsed, oldUsed);
    c->used = maxUsed;
    trimUsed(c);
    return kOk;
}

int mp_int::add(const mp_int *a, const mp_int *b, mp_int *c) {
    // Both signs are read first because c may be a or b. With different signs the smaller
    // magnitude is subtracted from the larger, which supplies the sign: -7 + 5 gives 2, then -2.
    const int sa = a->sign, sb = b->sign;
    int rc, sign;
    if (sa == sb) {
        sign = sa;
        rc = addMagnitude(a, b, c);
    } else if (compareMagnitude(a, b) < 0) {
        sign = sb;
        rc = subMagnitude(b, a, c);
    } else {
        sign = sa;
        rc = subMagnitude(a, b, c);
    }
    if (rc == kOk) c->sign = c->used ? sign : 0;
    return rc;
}

int mp_int::sub(const mp_int *a, const mp_int *b, mp_int *c) {
    const int sa = a->sign, sb = b->sign;
    int rc, sign;
    if (sa != sb) {
        sign = sa;
        rc = addMagnitude(a, b, c);
    } else if (compareMagnitude(a, b) >= 0) {
        sign = sa;
        rc = subMagnitude(a, b, c);
    } else {
        // The magnitudes were subtracted in reverse, so the sign is the opposite of a's: 3 - 8
        // computes 5 and stores -5.
        sign = sa ? 0 : 1;
        rc = subMagnitude(b, a, c);
    }
    if (rc == kOk) c->sign = c->used ? sign : 0;
    return rc;
}

namespace {

// c = |a| + d, non-negative.
int addDigitMagnitude(const mp_int *a, uint32_t d, mp_int *c) {
    const int n = a->used, oldUsed = c->used;
    if (!a->digits || !mp_int::growDigits(c, n + 1)) return mp_int::kErrMem;
    // The digit enters as the first carry, so an empty a simply yields d. The callers mask d to 28
    // bits, which keeps each sum within 32 bits.
    uint32_t carry = d;
    for (int i = 0; i < n; ++i) {
        const uint32_t t = a->digits[i] + carry;
        c->digits[i] = t & mp_int::kDigitMask;
        carry = t >> mp_int::kDigitBits;
    }
    c->digits[n] = carry;
    zeroRange(c, n + 1, oldUsed);
    c->used = n + 1;
    c->sign = 0;
    mp_int::trimUsed(c);
    return mp_int::kOk;
}

// c = |a| - d when |a| >= d, else d - |a|; returns whether the result is d - |a|.
int subDigitMagnitude(const mp_int *a, uint32_t d, mp_int *c, bool *flipped) {
    const int n = a->used, oldUsed = c->used;
    if (!a->digits || !mp_int::growDigits(c, n + 1)) return mp_int::kErrMem;
    *flipped = n == 0 || (n == 1 && a->digits[0] < d);
    if (*flipped) {
        // Read before c is written, since c may be a. An empty a counts as 0, and if d is 0 too,
        // the trim below turns the single zero digit into a proper zero.
        const uint32_t v = d - mp_int::digitAt(a, 0);
        zeroRange(c, 1, oldUsed);
        c->digits[0] = v;
        c->used = 1;
    } else {
        // d acts as the first borrow; afterwards it is 0 or 1. Taking 1 from 2^28 turns digits 0,
        // 1 into 0xFFFFFFF, 0, and trimming leaves one digit.
        uint32_t borrow = d;
        for (int i = 0; i < n; ++i) {
            const uint32_t t = a->digits[i] - borrow;
            c->digits[i] = t & mp_int::kDigitMask;
            borrow = t >> 31;
        }
        zeroRange(c, n, oldUsed);
        c->used = n;
    }
    c->sign = 0;
    mp_int::trimUsed(c);
    return mp_int::kOk;
}

} // namespace

int mp_int::addDigit(const mp_int *a, uint32_t d, mp_int *c) {
    d &= kDigitMask;
    if (!a->sign) return addDigitMagnitude(a, d, c);
    // -|a| + d: the magnitude shrinks, or the sign turns when d is larger.
    bool flipped = false;
    const int rc = subDigitMagnitude(a, d, c, &flipped);
    // -7 + 5 leaves magnitude 2 unflipped and becomes -2, while -3 + 5 flips and stays positive.
    // The used test keeps zero unsigned.
    if (rc == kOk && !flipped && c->used) c->sign = 1;
    return rc;
}

int mp_int::subDigit(const mp_int *a, uint32_t d, mp_int *c) {
    d &= kDigitMask;
    // Saved before c is written, as c may be a. A negative a moves further from zero, so the
    // magnitudes add.
    const int negative = a->sign;
    if (negative) {
        const int rc = addDigitMagnitude(a, d, c);
        if (rc == kOk && c->used) c->sign = 1;
        return rc;
    }
    bool flipped = false;
    const int rc = subDigitMagnitude(a, d, c, &flipped);
    // The result is negative only when d exceeded a: 3 - 5 flips to magnitude 2 and becomes -2.
    if (rc == kOk && flipped && c->used) c->sign = 1;
    return rc;
}

int mp_int::mulDigit(const mp_int *a, uint32_t d, mp_int *c) {
    const int n = a->used, oldUsed = c->used, sign = a->sign;
    if (!a->digits || !growDigits(c, n + 1)) return kErrMem;
    uint64_t carry = 0;
    for (int i = 0; i < n; ++i) {
        // A product of two 28-bit digits is below 2^56, so adding the carry fits in 64 bits. The
        // carry stays below 2^28 and can be stored as the final digit.
        const uint64_t t = static_cast<uint64_t>(a->digits[i]) * (d & kDigitMask) + carry;
        c->digits[i] = static_cast<uint32_t>(t & kDigitMask);
        carry = t >> kDigitBits;
    }
    c->digits[n] = static_cast<uint32_t>(carry);
    zeroRange(c, n + 1, oldUsed);
    c->used = n + 1;
    c->sign = sign;
    // Drops an unused carry digit; multiplying by 0 also clears the sign here.
    trimUsed(c);
    return kOk;
}

} // namespace sarvik
