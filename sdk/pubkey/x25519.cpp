// X25519 (RFC 7748 section 5): the Montgomery ladder over u-coordinates with constant-time swaps,
// 255 steps whatever the scalar, and one inversion at the end. It runs on four 64-bit limbs with
// MULX/ADX where the CPU has them, on 51-bit limbs elsewhere; the steps are the same for both.
#include "sdk/pubkey/x25519.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/pubkey/field25519.h"
#include "sdk/pubkey/field25519_mulx.h"

#include <cstring>

namespace sarvik {

namespace {

// The ladder's working values; wiped when it ends, as they would give away the scalar.
template <class F> struct Ladder {
    typename F::Elem x1, x2, z2, x3, z3, a, aa, b, bb, c, d, da, cb, e;
    ~Ladder() { secureWipe(this, sizeof(*this)); }
};

// The 255 steps from (1 : 0) and (x1 : 1), x2/z2 and x3/z3 left swapped as the last bit says.
template <class F> void ladderSteps(Ladder<F> &w, const uint8_t k[32]) {
    F::setSmall(w.x2, 1);
    F::setSmall(w.z2, 0);
    w.x3 = w.x1;
    F::setSmall(w.z3, 1);
    uint64_t swap = 0;
    for (int t = 254; t >= 0; --t) {
        const uint64_t bit = (k[t >> 3] >> (t & 7)) & 1;
        swap ^= bit;
        F::condSwap(w.x2, w.x3, swap);
        F::condSwap(w.z2, w.z3, swap);
        swap = bit;
        F::addSubLazy(w.a, w.b, w.x2, w.z2);
        F::addSubLazy(w.c, w.d, w.x3, w.z3);
        F::sqr(w.aa, w.a);
        F::sqr(w.bb, w.b);
        F::mul(w.da, w.d, w.a);
        F::mul(w.cb, w.c, w.b);
        F::subLazy(w.e, w.aa, w.bb);
        F::mul(w.x2, w.aa, w.bb);
        F::addSubLazy(w.x3, w.z3, w.da, w.cb);
        F::sqr(w.x3, w.x3);
        F::sqr(w.z3, w.z3);
        F::mul(w.z3, w.z3, w.x1);
        F::mul121666Add(w.z2, w.e, w.bb); // E (BB + 121666 E), the same as E (AA + 121665 E)
        F::mul(w.z2, w.z2, w.e);
    }
    F::condSwap(w.x2, w.x3, swap);
    F::condSwap(w.z2, w.z3, swap);
}

template <class F> void scalarMult(uint8_t out[32], const uint8_t k[32], const uint8_t u[32]) {
    Ladder<F> w;
    F::fromBytes(w.x1, u);
    ladderSteps(w, k);
    F::invert(w.z2, w.z2);
    F::mul(w.x2, w.x2, w.z2);
    F::toBytes(out, w.x2);
}

} // namespace

void curve25519ScalarMult(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]) {
    uint8_t k[32];
    memcpy(k, scalar, 32);
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
#if defined(__x86_64__)
    if (cpuHas(CPU_BMI2 | CPU_ADX))
        scalarMult<field25519x4::Limbs64>(out, k, u);
    else
#endif
        scalarMult<field25519::Limbs51>(out, k, u);
    secureWipe(k, sizeof(k));
}

bool x25519KeyPair(const uint8_t *secret32, uint8_t *publicOut32, uint8_t *privateOut32) {
    if (!secret32 || !publicOut32 || !privateOut32) return false;
    static const uint8_t basePoint[32] = {9};
    if (privateOut32 != secret32) memmove(privateOut32, secret32, 32);
    curve25519ScalarMult(publicOut32, privateOut32, basePoint);
    return true;
}

bool x25519GenerateKeyPair(uint8_t *publicOut32, uint8_t *privateOut32) {
    if (!publicOut32 || !privateOut32) return false;
    uint8_t secret[32];
    const bool ok = genRandomBytes(32, secret) && x25519KeyPair(secret, publicOut32, privateOut32);
    secureWipe(secret, sizeof(secret));
    return ok;
}

bool x25519SharedSecret(const uint8_t *private32, const uint8_t *peerPublic32, uint8_t *sharedOut32) {
    if (!private32 || !peerPublic32 || !sharedOut32) return false;
    uint8_t shared[32];
    curve25519ScalarMult(shared, private32, peerPublic32);
    uint8_t any = 0;
    for (uint8_t b : shared)
        any |= b;
    memcpy(sharedOut32, shared, 32);
    secureWipe(shared, sizeof(shared));
    return any != 0;
}

} // namespace sarvik
