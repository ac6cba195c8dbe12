// mp_int: the signed multi-precision integer of the public-key code. Digits of 28 bits are held
// least significant first in 32-bit words; products of two digits fit in 64 bits with room for a
// column of carries. Every operation is a static function over pointers: inputs first, outputs
// last; an output may be one of the inputs. Operations that return int give kOk, kErrMem (an
// allocation failed or a digit array is missing) or kErrVal (division by zero, no inverse, an
// even modulus where an odd one is needed, a radix outside 2..64, a number past the size limit).
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class StringBuffer;

class mp_int {
public:
    static constexpr int kDigitBits = 28;
    static constexpr uint32_t kDigitMask = 0x0FFFFFFF;
    static constexpr int kOk = 0;
    static constexpr int kErrMem = -2;
    static constexpr int kErrVal = -3;
    // Numbers read from bytes, text or the random generator may have at most this many bits, so a
    // hostile input cannot make us allocate or compute without bound.
    static constexpr int kMaxLoadBits = 16384;

    uint32_t *digits; // null when an allocation failed; every digit from used to alloc - 1 is zero
    int used;
    int alloc;
    int sign; // 0 zero or positive, 1 negative

    mp_int();                    // zero, 32 digits
    explicit mp_int(int n);      // zero with room for n digits (32 * (n / 32 + 2))
    mp_int(const mp_int &other); // the same alloc, all digits copied
    mp_int &operator=(const mp_int &) = delete;
    virtual ~mp_int(); // wipes the digits before releasing them

    // ---- Representation and elementary operations (mpint.cpp) ----
    // Grows to at least n digits; the old array is wiped and released. False when memory runs
    // out (the number then keeps its old array and value).
    static bool growDigits(mp_int *a, int n);
    static void exchange(mp_int *a, mp_int *b);
    static void trimUsed(mp_int *a);
    static void setZero(mp_int *a);
    static void setDigit(mp_int *a, uint32_t d); // d cut to its low 28 bits
    static int setUint32(mp_int *a, uint32_t v);
    static uint32_t getLow32(const mp_int *a); // low 32 bits of the magnitude
    static uint32_t digitAt(const mp_int *a, int i);
    static int copyValue(const mp_int *src, mp_int *dst);
    static bool isZero(const mp_int *a) { return a->used == 0; }
    static bool isOdd(const mp_int *a) { return a->used > 0 && a->digits && (a->digits[0] & 1) != 0; }

    static int compare(const mp_int *a, const mp_int *b);          // -1, 0, 1
    static int compareMagnitude(const mp_int *a, const mp_int *b); // of |a| and |b|
    static int compareDigit(const mp_int *a, uint32_t d);
    // compare for values that may be secret (a nonce against the group order): every digit up to
    // the larger allocation is read and weighed by masks, so the time tells neither the used counts
    // nor where the numbers first differ. Only the signs are compared by a branch.
    static int compareSecret(const mp_int *a, const mp_int *b);
    static int bitCount(const mp_int *a);
    static int lowZeroBits(const mp_int *a);

    static int setPowerOfTwo(mp_int *a, int k);
    static int shiftDigitsUp(mp_int *a, int k); // not trimmed: zero shifted up keeps k zero digits
    static void shiftDigitsDown(mp_int *a, int k);
    static int mulBy2(const mp_int *a, mp_int *b);
    static int divBy2(const mp_int *a, mp_int *b); // magnitude halved, truncated towards zero
    static int shiftLeftBits(const mp_int *a, int k, mp_int *c);
    // q = a / 2^k and r (optional) = a mod 2^k, both with a's sign: a = q * 2^k + r.
    static int shiftRightBits(const mp_int *a, int k, mp_int *q, mp_int *r);
    static int modPowerOfTwo(const mp_int *a, int k, mp_int *c);

    static int addMagnitude(const mp_int *a, const mp_int *b, mp_int *c); // |a| + |b|, sign not set
    static int subMagnitude(const mp_int *a, const mp_int *b, mp_int *c); // |a| - |b| for |a| >= |b|
    static int add(const mp_int *a, const mp_int *b, mp_int *c);
    static int sub(const mp_int *a, const mp_int *b, mp_int *c);
    static int addDigit(const mp_int *a, uint32_t d, mp_int *c);
    static int subDigit(const mp_int *a, uint32_t d, mp_int *c);
    static int mulDigit(const mp_int *a, uint32_t d, mp_int *c);

    // ---- Products and quotients (mpint_mul.cpp, mpint_div.cpp) ----
    static int mul(const mp_int *a, const mp_int *b, mp_int *c);
    static int sqr(const mp_int *a, mp_int *b);
    // Magnitude products: the low digs digits, or the digits from index `from` up (the digits of c
    // below `from` are then undefined). The column forms need fewer than 512 result digits and at
    // most 256 digits in the shorter operand; the row forms hand such cases to them.
    static int mulComba(const mp_int *a, const mp_int *b, mp_int *c, int digs);
    static int mulHighComba(const mp_int *a, const mp_int *b, mp_int *c, int from);
    static int mulSchool(const mp_int *a, const mp_int *b, mp_int *c, int digs);
    static int mulHighSchool(const mp_int *a, const mp_int *b, mp_int *c, int from);
    static int sqrComba(const mp_int *a, mp_int *b);
    static int sqrSchool(const mp_int *a, mp_int *b);
    static int mulKaratsuba(const mp_int *a, const mp_int *b, mp_int *c);
    static int sqrKaratsuba(const mp_int *a, mp_int *b);
    static int mulToom3(const mp_int *a, const mp_int *b, mp_int *c);
    static int sqrToom3(const mp_int *a, mp_int *b);

    // q = a / b truncated towards zero, r = a - q * b; q and r optional.
    static int divide(const mp_int *a, const mp_int *b, mp_int *q, mp_int *r);
    static int mod(const mp_int *a, const mp_int *b, mp_int *c); // the sign of b: [0, b) for b > 0
    static int mulMod(const mp_int *a, const mp_int *b, const mp_int *m, mp_int *d);
    // q (optional) = a / d with a's sign, r (optional) = |a| mod d.
    static int divDigit(const mp_int *a, uint32_t d, mp_int *q, uint32_t *r);
    static int divBy3(const mp_int *a, mp_int *q, uint32_t *r);

    // ---- Modular exponentiation, reductions, inverse (mpint_exptmod.cpp, mpint_invmod.cpp) ----
    // y = g^x mod p. Odd moduli (every RSA, DSA and DH modulus) use fixed windows with Montgomery
    // products and a table read that touches every entry, so the sequence of operations and the
    // memory touched depend only on the bit lengths of x and p, never on the exponent's bits. A
    // negative x uses the inverse of g. p <= 0 or a missing inverse: kErrVal.
    static int exptMod(const mp_int *g, const mp_int *x, const mp_int *p, mp_int *y);
    // mode 0: fixed windows with Montgomery reduction (p odd); mode 2: sliding windows reduced
    // for p = 2^k - d with a one-digit d.
    static int exptModFast(const mp_int *g, const mp_int *x, const mp_int *p, mp_int *y, int mode);
    // Sliding windows; mode 0: Barrett reduction, mode 1: p = 2^k - d for a big d. exptMod takes the
    // forms below a power of two only for an even p whose d has at most half of p's bits.
    static int exptModWindow(const mp_int *g, const mp_int *x, const mp_int *p, mp_int *y, int mode);

    static int montgomeryRho(const mp_int *n, uint32_t *rho); // -n^-1 mod 2^28; n even: kErrVal
    static int montgomeryNorm(mp_int *a, const mp_int *n);    // a = 2^(28 n.used) mod n
    // x R^-1 mod n for a positive odd n (else kErrVal); an x outside [0, n R) is first reduced mod n.
    // Both forms choose rows or columns by n's size.
    static int montgomeryReduce(mp_int *x, const mp_int *n, uint32_t rho);
    static int montgomeryReduceComba(mp_int *x, const mp_int *n, uint32_t rho);
    // 1 when n = 2^k - d for a digit d (every bit from 28 up set, the low digit not zero).
    static int isPow2MinusDigit(const mp_int *n);
    static int pow2MinusDigit(const mp_int *n, uint32_t *d); // kErrVal when n is not of that form
    static int reducePow2Minus(mp_int *a, const mp_int *n, uint32_t d);
    static int isPow2MinusLarge(const mp_int *n);
    static int pow2MinusValue(const mp_int *n, mp_int *d);
    static int reducePow2MinusLarge(mp_int *a, const mp_int *n, const mp_int *d);
    static int reduceBarrett(mp_int *x, const mp_int *m, const mp_int *mu); // 0 <= x < m^2

    // c = a^-1 mod m, in [0, m); m <= 0 or no inverse: kErrVal.
    static int invMod(const mp_int *a, const mp_int *m, mp_int *c);
    static int invModOdd(const mp_int *a, const mp_int *m, mp_int *c);
    static int invModGeneral(const mp_int *a, const mp_int *m, mp_int *c);
    static int gcd(const mp_int *a, const mp_int *b, mp_int *c); // of |a| and |b|
    static int lcm(const mp_int *a, const mp_int *b, mp_int *c); // of |a| and |b|; both zero: kErrVal

    // ---- Conversions (mpint_convert.cpp) ----
    // Byte forms are the unsigned big-endian magnitude without leading zeros; zero has no bytes.
    static int byteCount(const mp_int *a);
    // n <= 0 gives zero. False (a zero) when the number would pass kMaxLoadBits or memory runs out.
    static bool loadBigEndian(mp_int *a, const uint8_t *bytes, int64_t n);
    static bool appendBigEndian(const mp_int *a, DataBuffer &db);
    static int toBigEndian(const mp_int *a, uint8_t *out); // byteCount(a) bytes
    // The same for secrets, in exactly n bytes (leading zeros kept): the work and the memory touched
    // depend on n and the number's allocation, never on its value, where the forms above skip leading
    // zeros. toFixedBigEndian is false when the number is negative or needs more than n bytes.
    static bool loadFixedBigEndian(mp_int *a, const uint8_t *bytes, int n);
    static bool toFixedBigEndian(const mp_int *a, uint8_t *out, int n);
    // Text in radix 2..64 over "0-9A-Za-z+/"; below radix 36 letters are read in either case. A
    // leading '-' makes it negative; reading stops at the first character that is not a digit of
    // the radix. False (a zero) for a bad radix, a number past kMaxLoadBits or no memory.
    static bool loadRadix(mp_int *a, const char *text, int radix);
    static int appendRadix(const mp_int *a, StringBuffer &sb, int radix);
    static bool loadBase64(mp_int *a, const char *text);
    static bool loadBase64Url(mp_int *a, const char *text);          // padding optional
    static bool appendBase64(const mp_int *a, StringBuffer &sb);     // false for zero
    static bool loadRandom(mp_int *a, int n);                        // n bytes from the secure generator
    static bool appendSshMpintBody(const mp_int *a, DataBuffer &db); // 00 in front of a high bit
    static void reverseBytes(uint8_t *bytes, int n);
};

// True when an operation's result is kOk.
inline bool mpOk(int rc) {
    return rc == mp_int::kOk;
}

} // namespace sarvik
