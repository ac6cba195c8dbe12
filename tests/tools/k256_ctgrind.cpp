// Run under valgrind's memcheck by the secp256k1 tests: the private scalar and the nonce are marked
// undefined, so any branch or memory address that depends on them is reported as a use of an
// uninitialised value. Only the results, which are public, are marked defined again. Exits 0 when
// the signature and the shared point check out.
#include <cstdio>
#include <cstring>

#include "sdk/pubkey/secp256k1.h"
#include "tests/tools/ctgrind.h"

using namespace sarvik;
using ctgrind::published;
using ctgrind::secret;

int main() {
    const uint8_t dBytes[32] = {0xc9, 0xaf, 0xa9, 0xd8, 0x45, 0xba, 0x75, 0x16, 0x6b, 0x5c, 0x21,
                                0x57, 0x67, 0xb1, 0xd6, 0x93, 0x4e, 0x50, 0xc3, 0xdb, 0x36, 0xe8,
                                0x9b, 0x12, 0x7b, 0x8a, 0x62, 0x2b, 0x12, 0x0f, 0x67, 0x21};
    uint8_t nonce[32], hash[32];
    for (int i = 0; i < 32; ++i) {
        nonce[i] = static_cast<uint8_t>(0x5a ^ (7 * i));
        hash[i] = static_cast<uint8_t>(i);
    }
    uint8_t dCopy[32];
    std::memcpy(dCopy, dBytes, sizeof(dCopy));
    secret(dCopy, sizeof(dCopy));
    secret(nonce, sizeof(nonce));

    // The public key and an ECDH result from the secret scalar.
    const K256Num d = k256FromBytes(dCopy);
    K256Point Q, shared;
    k256MulPoint(Q, d, k256G);
    published(&Q, sizeof(Q));
    k256MulPoint(shared, d, Q);
    published(&shared, sizeof(shared));

    // A signature with the secret scalar and nonce.
    K256Num r, s;
    uint32_t ok = k256SignCore(d, hash, nonce, r, s);
    published(&ok, sizeof(ok));
    published(&r, sizeof(r));
    published(&s, sizeof(s));

    const bool verified = ok && k256VerifyCore(Q, hash, r, s);
    const bool onCurve = k256OnCurve(shared) != 0;
    std::printf("signed %u verified %d shared on curve %d\n", ok, verified ? 1 : 0, onCurve ? 1 : 0);
    return verified && onCurve ? 0 : 1;
}
