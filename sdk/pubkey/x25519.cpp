// X25519 (RFC 7748 section 5): the Montgomery ladder over u-coordinates with constant-time swaps,
// 255 steps whatever the scalar, and one inversion at the end. Every sum and difference in a step
// takes products' outputs, so none needs its carry.
#include "sdk/pubkey/x25519.h"

#include "sdk/core/bytearray.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/pubkey/field25519.h"

#include <cstring>

namespace sarvik {

using namespace field25519;

namespace {

// The ladder's working values; wiped when it ends, as they would give away the scalar.
struct Ladder {
    uint8_t e[32];
    FieldElem25519 x1, x2, z2, x3, z3;

    ~Ladder() { secureWipe(this, sizeof(*this)); }
};

// The 255 steps, x2/z2 and x3/z3 left swapped as the last bit says. The working values are locals,
// which the compiler may keep in registers, and are wiped at the end.
void ladderSteps(Ladder &l) {
    struct Work {
        FieldElem25519 x2, z2, x3, z3, a, aa, b, bb, c, d, da, cb, t;
        ~Work() { secureWipe(this, sizeof(*this)); }
    } w;
    w.x2 = l.x2, w.z2 = l.z2, w.x3 = l.x3, w.z3 = l.z3;
    const FieldElem25519 x1 = l.x1;
    uint64_t swap = 0;
    for (int t = 254; t >= 0; --t) {
        const uint64_t bit = (l.e[t >> 3] >> (t & 7)) & 1;
        swap ^= bit;
        condSwap(w.x2, w.x3, swap);
        condSwap(w.z2, w.z3, swap);
        swap = bit;
        addNoCarry(w.a, w.x2, w.z2);
        sqr(w.aa, w.a);
        subNoCarry(w.b, w.x2, w.z2);
        sqr(w.bb, w.b);
        subNoCarry(w.t, w.aa, w.bb); // E
        addNoCarry(w.c, w.x3, w.z3);
        subNoCarry(w.d, w.x3, w.z3);
        mul(w.da, w.d, w.a);
        mul(w.cb, w.c, w.b);
        addNoCarry(w.x3, w.da, w.cb);
        sqr(w.x3, w.x3);
        subNoCarry(w.z3, w.da, w.cb);
        sqr(w.z3, w.z3);
        mul(w.z3, w.z3, x1);
        mul(w.x2, w.aa, w.bb);
        mulSmall(w.z2, w.t, 121665);
        addNoCarry(w.z2, w.z2, w.aa);
        mul(w.z2, w.z2, w.t);
    }
    condSwap(w.x2, w.x3, swap);
    condSwap(w.z2, w.z3, swap);
    l.x2 = w.x2, l.z2 = w.z2;
}

} // namespace

void curve25519ScalarMult(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]) {
    Ladder l;
    memcpy(l.e, scalar, 32);
    l.e[0] &= 248;
    l.e[31] &= 127;
    l.e[31] |= 64;
    fromBytes(l.x1, u);
    setSmall(l.x2, 1);
    setSmall(l.z2, 0);
    l.x3 = l.x1;
    setSmall(l.z3, 1);
    ladderSteps(l);
    invert(l.z2, l.z2);
    mul(l.x2, l.x2, l.z2);
    toBytes(out, l.x2);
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
