// X25519 (RFC 7748 section 5): the Montgomery ladder over u-coordinates with constant-time swaps,
// 255 steps whatever the scalar, and one inversion at the end.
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
    FieldElem25519 x1, x2, z2, x3, z3, a, aa, b, bb, c, d, da, cb, t;

    ~Ladder() { secureWipe(this, sizeof(*this)); }
};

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
    uint64_t swap = 0;
    for (int t = 254; t >= 0; --t) {
        const uint64_t bit = (l.e[t >> 3] >> (t & 7)) & 1;
        swap ^= bit;
        condSwap(l.x2, l.x3, swap);
        condSwap(l.z2, l.z3, swap);
        swap = bit;
        add(l.a, l.x2, l.z2);
        sqr(l.aa, l.a);
        sub(l.b, l.x2, l.z2);
        sqr(l.bb, l.b);
        sub(l.t, l.aa, l.bb); // E
        add(l.c, l.x3, l.z3);
        sub(l.d, l.x3, l.z3);
        mul(l.da, l.d, l.a);
        mul(l.cb, l.c, l.b);
        add(l.x3, l.da, l.cb);
        sqr(l.x3, l.x3);
        sub(l.z3, l.da, l.cb);
        sqr(l.z3, l.z3);
        mul(l.z3, l.z3, l.x1);
        mul(l.x2, l.aa, l.bb);
        mulSmall(l.z2, l.t, 121665);
        add(l.z2, l.z2, l.aa);
        mul(l.z2, l.z2, l.t);
    }
    condSwap(l.x2, l.x3, swap);
    condSwap(l.z2, l.z3, swap);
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
