// SHA-3 with the BMI2 rounds against the portable rounds, whole and absorbed in two pieces at a
// split the input chooses, for each digest size.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzzcheck.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/crypto/sha3.h"

using namespace sarvik;

namespace {

// The digest of the bytes in two pieces (at split) and whole, which must agree.
void digests(const uint8_t *p, uint32_t n, uint32_t split, unsigned bits, uint8_t *pieces, uint8_t *whole) {
    const unsigned rateLanes = 25 - bits / 32;
    _svSha3 sponge;
    sponge.absorb(p, split, rateLanes);
    sponge.absorb(p + split, n - split, rateLanes);
    sponge.finalize(pieces, rateLanes, bits / 8);
    check(sha3Digest(p, n, rateLanes, bits / 8, whole));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint32_t n = static_cast<uint32_t>(size - 2);
    const uint8_t *text = data + 2;
    const uint32_t split = (static_cast<uint32_t>(data[0]) << 8 | data[1]) % (n + 1);
    for (const unsigned bits : {224u, 256u, 384u, 512u}) {
        uint8_t fast[2][64], portable[2][64];
        digests(text, n, split, bits, fast[0], fast[1]);
        {
            ScopedCryptoFeatures none(0);
            digests(text, n, split, bits, portable[0], portable[1]);
        }
        for (int k = 0; k < 2; ++k)
            check(!std::memcmp(fast[k], portable[1], bits / 8) && !std::memcmp(portable[k], portable[1], bits / 8));
    }
    return 0;
}
