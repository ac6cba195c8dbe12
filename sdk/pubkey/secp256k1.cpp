/*
 * Makes and checks ECDSA signatures in layers: masked 256-bit word operations, arithmetic modulo p
 * and n, projective point formulas, and the sign and verify cores on top. Flags are 0 or 1 and
 * become whole-word masks, so both outcomes of a choice are computed and one is kept. The modular
 * add, subtract and multiply routines leave a result below the modulus, which the next one relies
 * on. Points stay in X, Y, Z form through a scalar multiplication, and k256ToAffine divides by Z
 * once at the end.
 */
#include "sdk/pubkey/secp256k1.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/consttime.h"
#include "sdk/core/cstrutil.h"

namespace sarvik {

namespace {

constexpr K256Num hexConst(const char *hex) {
    K256Num r{};
    for (int i = 0; i < 64; ++i)
        r.w[(63 - i) / 8] |= hexValueOrZero(hex[i]) << (((63 - i) % 8) * 4);
    return r;
}

inline uint32_t maskOf(uint32_t flag) {
    // Flag 1 gives 0xFFFFFFFF and flag 0 gives 0; a flag of 2 would give 0xFFFFFFFE and mix the
    // words of both choices.
    return valueBarrier(0u - flag);
}

// The carry out of a sum of c = 2^32 + 977 (2^256 = c mod p) folded back in.
const K256Num kFold = {{977, 1, 0, 0, 0, 0, 0, 0}};
const K256Num kOne = {{1, 0, 0, 0, 0, 0, 0, 0}};
const K256Num kSeven = {{7, 0, 0, 0, 0, 0, 0, 0}};

// a = a mod m for a < 2 m (one masked subtraction), or a + carry 2^256 with a + 2^256 < 2 m.
void reduceOnce(K256Num &a, const K256Num &m, uint32_t carry) {
    K256Num t = a;
    const uint32_t borrow = k256SubIf(t, m, 1);
    // The subtraction stands when a was at least m (no borrow), or when the carry says the real
    // value is 2^256 larger, in which case the borrow cancels that carry.
    k256CopyIf(a, t, carry | (borrow ^ 1));
}

void copyPointIf(K256Point &a, const K256Point &b, uint32_t flag) {
    k256CopyIf(a.X, b.X, flag);
    k256CopyIf(a.Y, b.Y, flag);
    k256CopyIf(a.Z, b.Z, flag);
}

K256Num mulOf(const K256Num &a, const K256Num &b) {
    K256Num r = a;
    k256FieldMul(r, b);
    return r;
}

K256Num subOf(const K256Num &a, const K256Num &b) {
    K256Num r = a;
    k256FieldSub(r, b);
    return r;
}

K256Num addOf(const K256Num &a, const K256Num &b) {
    K256Num r = a;
    k256FieldAdd(r, b);
    return r;
}

// 1 when the 4-bit values are equal, without a branch.
uint32_t nibbleEqual(uint32_t a, uint32_t b) {
    return ((a ^ b) - 1u) >> 31;
}

} // namespace

// p and n both lie above 2^255, so a 256-bit number is less than twice either of them and one
// subtraction reduces it fully.
const K256Num k256P = hexConst("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F");
const K256Num k256N = hexConst("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
const K256Point k256G = {hexConst("79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"),
                         hexConst("483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8"),
                         {{1, 0, 0, 0, 0, 0, 0, 0}}};
const K256Point k256Infinity = {{{0}}, {{1, 0, 0, 0, 0, 0, 0, 0}}, {{0}}};

// ---- conversions ----

K256Num k256FromHex(const char *hex) {
    return hexConst(hex);
}

// The value is not reduced, so callers must range-check it or reduce it themselves.
K256Num k256FromBytes(const uint8_t bytes[32]) {
    K256Num r;
    for (int i = 0; i < 8; ++i) {
        const uint8_t *b = bytes + 28 - 4 * i;
        r.w[i] = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                 (static_cast<uint32_t>(b[2]) << 8) | b[3];
    }
    return r;
}

void k256ToBytes(const K256Num &a, uint8_t out[32]) {
    for (int i = 0; i < 8; ++i) {
        uint8_t *b = out + 28 - 4 * i;
        b[0] = static_cast<uint8_t>(a.w[i] >> 24);
        b[1] = static_cast<uint8_t>(a.w[i] >> 16);
        b[2] = static_cast<uint8_t>(a.w[i] >> 8);
        b[3] = static_cast<uint8_t>(a.w[i]);
    }
}

// ---- word primitives ----

uint32_t k256AddIf(K256Num &a, const K256Num &b, uint32_t flag) {
    const uint32_t m = maskOf(flag);
    uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        carry += static_cast<uint64_t>(a.w[i]) + (b.w[i] & m);
        a.w[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    return static_cast<uint32_t>(carry);
}

uint32_t k256SubIf(K256Num &a, const K256Num &b, uint32_t flag) {
    const uint32_t m = maskOf(flag);
    uint64_t borrow = 0;
    for (int i = 0; i < 8; ++i) {
        const uint64_t t = static_cast<uint64_t>(a.w[i]) - (b.w[i] & m) - borrow;
        a.w[i] = static_cast<uint32_t>(t);
        // A negative difference wraps and sets bit 63: 0 - 1 leaves the word 0xFFFFFFFF and a
        // borrow of 1.
        borrow = t >> 63;
    }
    return static_cast<uint32_t>(borrow);
}

uint32_t k256Shl1(K256Num &a) {
    const uint32_t out = a.w[7] >> 31;
    for (int i = 7; i > 0; --i)
        a.w[i] = (a.w[i] << 1) | (a.w[i - 1] >> 31);
    a.w[0] <<= 1;
    return out;
}

void k256ShrIf(K256Num &a, uint32_t flag) {
    K256Num t;
    for (int i = 0; i < 7; ++i)
        t.w[i] = (a.w[i] >> 1) | (a.w[i + 1] << 31);
    t.w[7] = a.w[7] >> 1;
    k256CopyIf(a, t, flag);
}

void k256CopyIf(K256Num &a, const K256Num &b, uint32_t flag) {
    const uint32_t m = maskOf(flag);
    for (int i = 0; i < 8; ++i)
        a.w[i] = (a.w[i] & ~m) | (b.w[i] & m);
}

void k256SwapIf(K256Num &a, K256Num &b, uint32_t flag) {
    const uint32_t m = maskOf(flag);
    for (int i = 0; i < 8; ++i) {
        const uint32_t t = (a.w[i] ^ b.w[i]) & m;
        a.w[i] ^= t;
        b.w[i] ^= t;
    }
}

uint32_t k256NotEqual(const K256Num &a, const K256Num &b) {
    uint32_t d = 0;
    for (int i = 0; i < 8; ++i)
        d |= a.w[i] ^ b.w[i];
    // For a non-zero d, either d or its negation has the top bit set: d = 4 negates to 0xFFFFFFFC,
    // giving 1.
    return (d | (0u - d)) >> 31;
}

uint32_t k256Equal(const K256Num &a, const K256Num &b) {
    return k256NotEqual(a, b) ^ 1;
}

uint32_t k256Less(const K256Num &a, const K256Num &b) {
    K256Num t = a;
    return k256SubIf(t, b, 1);
}

uint32_t k256IsZero(const K256Num &a) {
    const K256Num zero = {{0}};
    return k256Equal(a, zero);
}

// ---- modular operations ----

void k256ReduceP(const K256Num &in, K256Num &out) {
    out = in;
    reduceOnce(out, k256P, 0);
}

void k256FieldAdd(K256Num &a, const K256Num &b) {
    const uint32_t carry = k256AddIf(a, b, 1);
    reduceOnce(a, k256P, carry);
}

void k256FieldSub(K256Num &a, const K256Num &b) {
    const uint32_t borrow = k256SubIf(a, b, 1);
    // After a borrow a holds a - b + 2^256; adding p leaves a - b + p, and the carry dropped here
    // is that 2^256.
    k256AddIf(a, k256P, borrow);
}

void k256FieldDouble(K256Num &a) {
    const K256Num b = a;
    k256FieldAdd(a, b);
}

void k256FieldMul(K256Num &a, const K256Num &b) {
    uint32_t prod[16] = {0};
    for (int i = 0; i < 8; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < 8; ++j) {
            // The largest case, (2^32 - 1)^2 + 2 (2^32 - 1) = 2^64 - 1, just fits 64 bits.
            const uint64_t v = static_cast<uint64_t>(a.w[i]) * b.w[j] + prod[i + j] + carry;
            prod[i + j] = static_cast<uint32_t>(v);
            carry = v >> 32;
        }
        prod[i + 8] = static_cast<uint32_t>(carry);
    }
    // low + high * (2^32 + 977), since 2^256 = 2^32 + 977 (mod p)
    uint64_t acc = 0;
    for (int i = 0; i < 8; ++i) {
        acc += static_cast<uint64_t>(prod[i]) + static_cast<uint64_t>(prod[8 + i]) * 977u;
        // The 2^32 part of the constant moves high word i - 1 up to position i. The last one,
        // prod[15], falls at position 8 and is added into top.
        if (i > 0) acc += prod[7 + i];
        a.w[i] = static_cast<uint32_t>(acc);
        acc >>= 32;
    }
    const uint64_t top = acc + prod[15]; // below 2^35
    // The top words, times the same constant, once more.
    const uint64_t low = top * 977u;
    acc = static_cast<uint64_t>(a.w[0]) + static_cast<uint32_t>(low);
    a.w[0] = static_cast<uint32_t>(acc);
    acc >>= 32;
    acc += static_cast<uint64_t>(a.w[1]) + (low >> 32) + static_cast<uint32_t>(top);
    a.w[1] = static_cast<uint32_t>(acc);
    acc >>= 32;
    acc += static_cast<uint64_t>(a.w[2]) + (top >> 32);
    a.w[2] = static_cast<uint32_t>(acc);
    acc >>= 32;
    for (int i = 3; i < 8; ++i) {
        acc += a.w[i];
        a.w[i] = static_cast<uint32_t>(acc);
        acc >>= 32;
    }
    // A last carry leaves a small value, to which the constant is added once without overflow.
    k256AddIf(a, kFold, static_cast<uint32_t>(acc));
    reduceOnce(a, k256P, 0);
}

void k256MulModN(K256Num &a, const K256Num &b) {
    K256Num acc = {{0}};
    // Double-and-add from the top bit of b, with acc below n after every round. For b = 5 the last
    // three rounds make a, 2 a and 4 a + a. a must be below n so that acc + a stays under 2 n.
    for (int bit = 255; bit >= 0; --bit) {
        const uint32_t carry = k256Shl1(acc);
        reduceOnce(acc, k256N, carry);
        const uint32_t set = (b.w[bit / 32] >> (bit % 32)) & 1;
        const uint32_t carry2 = k256AddIf(acc, a, set);
        reduceOnce(acc, k256N, carry2);
    }
    a = acc;
}

void k256ModInverse(K256Num &a, const K256Num &m) {
    // u = x2 a and v = x1 a (mod m) throughout; each round makes u even and halves it, so the bit
    // lengths of u and v, together at most 512, fall by one a round until u reaches 0 and v = 1.
    K256Num u = a, v = m, x1 = {{0}}, x2 = kOne, half = m;
    // half becomes (m + 1) / 2, the inverse of 2 modulo m: for m = 7 it is 4, and 2 * 4 = 8 = 1.
    k256AddIf(half, kOne, 1);
    k256ShrIf(half, 1);
    for (int round = 0; round < 512; ++round) {
        const uint32_t odd = u.w[0] & 1;
        // Swapping when u is smaller keeps the subtraction from going below zero. v stays odd
        // because a swap needs an odd u, and odd minus odd makes u even.
        const uint32_t swap = k256Less(u, v) & odd;
        k256SwapIf(u, v, swap);
        k256SwapIf(x1, x2, swap);
        k256SubIf(u, v, odd);
        const uint32_t borrow = k256SubIf(x2, x1, odd);
        k256AddIf(x2, m, borrow);
        k256ShrIf(u, 1);
        // Halves x2 modulo m. With m = 7 and x2 = 5 the shift gives 2 and half adds 4; 2 * 6 = 12
        // = 5.
        const uint32_t x2Odd = x2.w[0] & 1;
        k256ShrIf(x2, 1);
        k256AddIf(x2, half, x2Odd);
    }
    a = x1;
}

// ---- points ----

K256Point k256MakePoint(const K256Num &x, const K256Num &y) {
    return K256Point{x, y, kOne};
}

uint32_t k256IsInfinity(const K256Point &P) {
    return k256IsZero(P.X) & (k256IsZero(P.Y) ^ 1) & k256IsZero(P.Z);
}

void k256PointDouble(K256Point &P) {
    const K256Num s = mulOf(P.Y, P.Z);
    K256Num w = mulOf(P.X, P.X);
    w = addOf(addOf(w, w), w);                   // 3 X^2
    const K256Num B = mulOf(mulOf(P.X, P.Y), s); // X Y s
    K256Num b8 = B;
    k256FieldDouble(b8);
    k256FieldDouble(b8);
    // b8 holds 4 B after two doublings; Y needs this copy before the third makes it 8 B.
    K256Num b4 = b8;
    k256FieldDouble(b8);
    const K256Num h = subOf(mulOf(w, w), b8); // w^2 - 8 B
    K256Point R;
    R.X = mulOf(h, s);
    k256FieldDouble(R.X); // 2 h s
    const K256Num s2 = mulOf(s, s);
    K256Num y2s2 = mulOf(mulOf(P.Y, P.Y), s2);
    for (int i = 0; i < 3; ++i)
        k256FieldDouble(y2s2);                 // 8 Y^2 s^2
    R.Y = subOf(mulOf(w, subOf(b4, h)), y2s2); // w (4 B - h) - 8 Y^2 s^2
    R.Z = mulOf(s2, s);
    for (int i = 0; i < 3; ++i)
        k256FieldDouble(R.Z); // 8 s^3
    // For an infinite P, s is 0 and the formulas give (0, 0, 0), which k256IsInfinity does not
    // accept, so the canonical point is copied in.
    const uint32_t degenerate = k256IsZero(P.Y) | k256IsInfinity(P);
    copyPointIf(R, k256Infinity, degenerate);
    P = R;
}

void k256PointAdd(K256Point &P1, const K256Point &P2) {
    const uint32_t inf1 = k256IsInfinity(P1), inf2 = k256IsInfinity(P2);
    const K256Num u1 = mulOf(P1.X, P2.Z), u2 = mulOf(P2.X, P1.Z);
    const K256Num s1 = mulOf(P1.Y, P2.Z), s2 = mulOf(P2.Y, P1.Z);
    const uint32_t sameX = k256Equal(u1, u2), sameY = k256Equal(s1, s2);
    K256Point dbl = P1;
    k256PointDouble(dbl);

    const K256Num h = subOf(u1, u2), r = subOf(s1, s2);
    const K256Num z1z2 = mulOf(P1.Z, P2.Z);
    const K256Num h2 = mulOf(h, h), h3 = mulOf(h2, h);
    const K256Num a = subOf(mulOf(mulOf(r, r), z1z2), mulOf(addOf(u1, u2), h2));
    K256Point sum;
    sum.X = mulOf(h, a);
    sum.Y = subOf(mulOf(r, subOf(mulOf(u1, h2), a)), mulOf(s1, h3));
    sum.Z = mulOf(z1z2, h3);

    // Equal points make h and r zero and the sum (0, 0, 0), so the doubling replaces it. Opposite
    // points need no copy: h = 0 gives X = Z = 0 with Y non-zero. An infinite operand also forces
    // Z to 0, so the other operand is copied.
    copyPointIf(sum, dbl, sameX & sameY);
    copyPointIf(sum, P2, inf1);
    copyPointIf(sum, P1, inf2);
    P1 = sum;
}

void k256ScalarMul(K256Point &P, const K256Num &k) {
    K256Point table[16];
    // table[i] holds i P; infinity at index 0 lets a zero nibble go through the same addition as
    // the others.
    table[0] = k256Infinity;
    table[1] = P;
    table[2] = P;
    k256PointDouble(table[2]);
    for (int i = 3; i < 16; ++i) {
        table[i] = table[i - 1];
        k256PointAdd(table[i], P);
    }
    K256Point R = k256Infinity;
    // Takes 4 bits a round from the top. For k = 0x23, R becomes 2 P, is doubled four times to 32
    // P, then gets 3 P added for 35 P. k need not be below n; k256VerifyCore passes n itself.
    for (int group = 63; group >= 0; --group) {
        const uint32_t nibble = (k.w[group / 8] >> ((group % 8) * 4)) & 0xF;
        K256Point chosen = k256Infinity;
        for (uint32_t i = 0; i < 16; ++i)
            copyPointIf(chosen, table[i], nibbleEqual(i, nibble));
        k256PointAdd(R, chosen);
        if (group > 0)
            for (int d = 0; d < 4; ++d)
                k256PointDouble(R);
    }
    P = R;
}

void k256ToAffine(K256Point &P) {
    K256Num zi = P.Z;
    k256ModInverse(zi, k256P);
    const uint32_t atInfinity = k256IsZero(P.Z);
    K256Point R = {mulOf(P.X, zi), mulOf(P.Y, zi), kOne};
    // An infinite point becomes (0, 1, 0) and the triple (0, 0, 0) stays as it is, so
    // k256IsInfinity answers the same before and after.
    const K256Point canonical = {{{k256NotEqual(P.X, K256Num{{0}}), 0, 0, 0, 0, 0, 0, 0}},
                                 {{k256NotEqual(P.Y, K256Num{{0}}), 0, 0, 0, 0, 0, 0, 0}},
                                 {{0}}};
    copyPointIf(R, canonical, atInfinity);
    P = R;
}

void k256MulPoint(K256Point &out, const K256Num &k, const K256Point &P) {
    out = P;
    k256ScalarMul(out, k);
    k256ToAffine(out);
}

uint32_t k256OnCurve(const K256Point &P) {
    const K256Num lhs = mulOf(P.Y, P.Y);
    const K256Num rhs = addOf(mulOf(mulOf(P.X, P.X), P.X), kSeven);
    return k256Equal(lhs, rhs) & k256Equal(P.Z, kOne) & (k256IsInfinity(P) ^ 1);
}

// ---- ECDSA cores ----

uint32_t k256SignCore(const K256Num &d, const uint8_t hash[32], const uint8_t nonce[32], K256Num &r, K256Num &s) {
    K256Num k = k256FromBytes(nonce);
    // An unusable nonce does not stop the work: valid records it, r and s are still written, and
    // the caller must discard them when the result is 0.
    uint32_t valid = (k256IsZero(k) ^ 1) & k256Less(k, k256N);
    K256Point R;
    k256MulPoint(R, k, k256G);
    r = R.X;
    // x is below p, which is below 2 n, so one subtraction gives x mod n.
    reduceOnce(r, k256N, 0);
    valid &= k256IsZero(r) ^ 1;
    K256Num e = k256FromBytes(hash);
    reduceOnce(e, k256N, 0);
    // s = (e + r d) / k mod n
    s = r;
    k256MulModN(s, d);
    const uint32_t carry = k256AddIf(s, e, 1);
    reduceOnce(s, k256N, carry);
    K256Num kInv = k;
    k256ModInverse(kInv, k256N);
    k256MulModN(s, kInv);
    valid &= k256IsZero(s) ^ 1;
    // s and n - s both verify with the same r, and the smaller is kept.
    K256Num negated = k256N;
    k256SubIf(negated, s, 1);
    k256CopyIf(s, negated, k256Less(negated, s));
    // The nonce or its inverse would give the private key away together with the signature.
    secureWipe(&k, sizeof(k));
    secureWipe(&kInv, sizeof(kInv));
    secureWipe(&R, sizeof(R));
    return valid;
}

bool k256VerifyCore(const K256Point &Q, const uint8_t hash[32], const K256Num &r, const K256Num &s) {
    K256Point nQ = Q;
    // n Q at infinity, tested below, means that the order of Q divides the prime n.
    k256ScalarMul(nQ, k256N);
    const bool inRange = !k256IsZero(r) && k256Less(r, k256N) && !k256IsZero(s) && k256Less(s, k256N);
    if (!inRange || !k256OnCurve(Q) || !k256IsInfinity(nQ)) return false;
    // With w = 1 / s, u1 = e w and u2 = r w, the sum u1 G + u2 Q is the k G of signing or its
    // negative, and both have the same x.
    K256Num w = s;
    k256ModInverse(w, k256N);
    K256Num u1 = k256FromBytes(hash);
    reduceOnce(u1, k256N, 0);
    k256MulModN(u1, w);
    K256Num u2 = r;
    k256MulModN(u2, w);
    K256Point R = k256G, T = Q;
    k256ScalarMul(R, u1);
    k256ScalarMul(T, u2);
    k256PointAdd(R, T);
    k256ToAffine(R);
    // r was made as x mod n, so x is reduced the same way. If R is infinity, k256ToAffine leaves X
    // = 0, which cannot equal the non-zero r.
    K256Num x = R.X;
    reduceOnce(x, k256N, 0);
    return k256Equal(x, r) != 0;
}

} // namespace sarvik
