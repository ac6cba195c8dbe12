// Run under valgrind's memcheck by the P-256 tests: the private scalar and the nonce are marked
// undefined, so any branch or memory address that depends on them is reported as a use of an
// uninitialised value. Only the results, which are public, are marked defined again. Covers the key's
// public point, ECDH and both signing steps, on the code that the features in SARVIK_CT_FEATURES (hex,
// see ctgrindfeatures.cpp) choose. Exits 0 when the signature and the shared point check out.
#include <cstdio>
#include <cstring>

#include "sdk/core/cpufeatures.h"
#include "sdk/pubkey/p256.h"
#include "tests/tools/ctgrind.h"

using namespace sarvik;
using ctgrind::published;
using ctgrind::secret;

int main() {
    // RFC 6979 A.2.5's key and its SHA-256 nonce for "sample".
    const uint8_t d[32] = {0xc9, 0xaf, 0xa9, 0xd8, 0x45, 0xba, 0x75, 0x16, 0x6b, 0x5c, 0x21,
                           0x57, 0x67, 0xb1, 0xd6, 0x93, 0x4e, 0x50, 0xc3, 0xdb, 0x36, 0xe8,
                           0x9b, 0x12, 0x7b, 0x8a, 0x62, 0x2b, 0x12, 0x0f, 0x67, 0x21};
    const uint8_t k[32] = {0xa6, 0xe3, 0xc5, 0x7d, 0xd0, 0x1a, 0xbe, 0x90, 0x08, 0x65, 0x38,
                           0x39, 0x83, 0x55, 0xdd, 0x4c, 0x3b, 0x17, 0xaa, 0x87, 0x33, 0x82,
                           0xb0, 0xf2, 0x4d, 0x61, 0x29, 0x49, 0x3d, 0x8a, 0xad, 0x60};
    uint8_t hash[32];
    for (int i = 0; i < 32; ++i)
        hash[i] = static_cast<uint8_t>(0x3c ^ (11 * i));
    uint8_t dSecret[32], kSecret[32];
    std::memcpy(dSecret, d, sizeof(d));
    std::memcpy(kSecret, k, sizeof(k));
    secret(dSecret, sizeof(dSecret));
    secret(kSecret, sizeof(kSecret));

    uint8_t qx[32], qy[32], sx[32], sy[32], r[32], s[32];
    bool finite = p256MulBase(dSecret, qx, qy);
    published(&finite, sizeof(finite));
    published(qx, sizeof(qx));
    published(qy, sizeof(qy));
    bool sharedFinite = p256Mul(dSecret, qx, qy, sx, sy);
    published(&sharedFinite, sizeof(sharedFinite));
    published(sx, sizeof(sx));
    published(sy, sizeof(sy));

    uint32_t rOk = 0;
    const bool rDone = p256SignR(&kSecret, 1, &r, &rOk);
    published(&rOk, sizeof(rOk));
    published(r, sizeof(r));
    uint32_t sOk = p256SignS(kSecret, dSecret, r, hash, s);
    published(&sOk, sizeof(sOk));
    published(s, sizeof(s));

    // d Q = d^2 G: the shared point checked by the public path.
    uint8_t zero[32] = {0}, one[32] = {0}, ex[32], ey[32];
    one[31] = 1;
    const bool shared = sharedFinite && p256MulAddVartime(zero, sx, sy, one, ex, ey) && std::memcmp(ex, sx, 32) == 0 &&
                        std::memcmp(ey, sy, 32) == 0;
    const bool verified = finite && rDone && rOk && sOk && p256VerifyVartime(qx, qy, hash, r, s);
    std::printf("features %x signed %u verified %d shared %d\n", cpuFeatures(), rOk & sOk, verified ? 1 : 0,
                shared ? 1 : 0);
    return verified && shared ? 0 : 1;
}
