// Conversions, canonical form, inversion and the square-root power of the field modulo 2^255 - 19.
#include "sdk/pubkey/field25519.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/pubkey/modinv.h"

namespace sarvik {
namespace field25519 {

namespace {

// Raises f to 2^n by n squarings. One squaring is done even for n below 1, so n must be at least
// 1. h may be f, because sqr reads its input before writing.
void sqrTimes(FieldElem25519 &h, const FieldElem25519 &f, int n) {
    sqr(h, f);
    for (int i = 1; i < n; ++i)
        sqr(h, h);
}

// z^(2^250 - 1), the start of the square root's power.
void pow2to250minus1(FieldElem25519 &out, const FieldElem25519 &z) {
    FieldElem25519 t0, t1, z9, z11;
    sqr(t0, z);          // 2
    sqrTimes(t1, t0, 2); // 8
    mul(z9, t1, z);      // 9
    mul(z11, z9, t0);    // 11
    sqr(t0, z11);        // 22
    mul(t0, t0, z9);     // 2^5 - 1
    sqrTimes(t1, t0, 5);
    // Each step joins two runs of one bits: squaring b times shifts the exponent left b places and
    // the product fills the gap. Here 31 * 32 + 31 = 1023.
    mul(t0, t1, t0); // 2^10 - 1
    sqrTimes(t1, t0, 10);
    mul(t1, t1, t0); // 2^20 - 1
    FieldElem25519 t2;
    sqrTimes(t2, t1, 20);
    mul(t1, t2, t1); // 2^40 - 1
    sqrTimes(t1, t1, 10);
    // t0 now holds 2^50 - 1 and must survive until the last product.
    mul(t0, t1, t0); // 2^50 - 1
    sqrTimes(t1, t0, 50);
    mul(t1, t1, t0); // 2^100 - 1
    sqrTimes(t2, t1, 100);
    mul(t1, t2, t1); // 2^200 - 1
    sqrTimes(t1, t1, 50);
    mul(out, t1, t0); // 2^250 - 1
}

} // namespace

// Limb boundaries fall inside the words: limb 1 takes the top 13 bits of w0 and the low 38 of w1.
// Values from p to 2^255 - 1 are not reduced here; toBytes does that.
void fromBytes(FieldElem25519 &h, const uint8_t s[32]) {
    const uint64_t w0 = byteorder::load64le(s), w1 = byteorder::load64le(s + 8), w2 = byteorder::load64le(s + 16),
                   w3 = byteorder::load64le(s + 24);
    h.v[0] = w0 & kLimbMask;
    h.v[1] = ((w0 >> 51) | (w1 << 13)) & kLimbMask;
    h.v[2] = ((w1 >> 38) | (w2 << 26)) & kLimbMask;
    h.v[3] = ((w2 >> 25) | (w3 << 39)) & kLimbMask;
    h.v[4] = (w3 >> 12) & kLimbMask;
}

void toBytes(uint8_t s[32], const FieldElem25519 &f) {
    FieldElem25519 h = f;
    carry(h);
    carry(h);
    // Every limb is now below 2^51 and the value below 2^255. q = 1 exactly when h >= p, seen as
    // h + 19 reaching 2^255; subtracting p is then adding 19 and dropping bit 255.
    uint64_t q = (h.v[0] + 19) >> 51;
    for (int i = 1; i < 5; ++i)
        q = (h.v[i] + q) >> 51;
    h.v[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        h.v[i + 1] += h.v[i] >> 51;
        h.v[i] &= kLimbMask;
    }
    h.v[4] &= kLimbMask;
    byteorder::store64le(s, h.v[0] | (h.v[1] << 51));
    byteorder::store64le(s + 8, (h.v[1] >> 13) | (h.v[2] << 38));
    byteorder::store64le(s + 16, (h.v[2] >> 26) | (h.v[3] << 25));
    byteorder::store64le(s + 24, (h.v[3] >> 39) | (h.v[4] << 12));
}

// By safegcd; the Fermat power costs about twice as much.
void invertCanonical(uint64_t w[4]) {
    static constexpr ModInv<4> kP = makeModInv<4>({~uint64_t(0) - 18, ~uint64_t(0), ~uint64_t(0), ~uint64_t(0) >> 1});
    modInverse(w, w, kP);
}

void invert(FieldElem25519 &out, const FieldElem25519 &z) {
    uint8_t s[32];
    // modInverse works on canonical words, so the limbs are first reduced below p.
    toBytes(s, z);
    uint64_t w[4];
    for (int i = 0; i < 4; ++i)
        w[i] = byteorder::load64le(s + 8 * i);
    invertCanonical(w);
    for (int i = 0; i < 4; ++i)
        byteorder::store64le(s + 8 * i, w[i]);
    fromBytes(out, s);
    secureWipe(s, sizeof(s));
    secureWipe(w, sizeof(w));
}

void pow22523(FieldElem25519 &out, const FieldElem25519 &z) {
    FieldElem25519 t;
    pow2to250minus1(t, z);
    sqrTimes(t, t, 2); // 2^252 - 4
    mul(out, t, z);    // 2^252 - 3 = (p - 5) / 8
}

// Goes through toBytes because zero has several limb forms, p among them. All 32 bytes are
// combined without an early exit.
bool isZero(const FieldElem25519 &f) {
    uint8_t s[32];
    toBytes(s, f);
    uint8_t any = 0;
    for (uint8_t b : s)
        any |= b;
    return any == 0;
}

int isNegative(const FieldElem25519 &f) {
    uint8_t s[32];
    toBytes(s, f);
    return s[0] & 1;
}

bool equal(const FieldElem25519 &f, const FieldElem25519 &g) {
    FieldElem25519 d;
    // Comparing limbs directly would miss equal values held in different forms.
    sub(d, f, g);
    return isZero(d);
}

} // namespace field25519
} // namespace sarvik
