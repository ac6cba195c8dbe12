// Run under valgrind's memcheck by the X25519 tests: the scalar is marked undefined, so any branch
// or memory address of the ladder that depends on it is reported as a use of an uninitialised
// value. Runs with every CPU feature valgrind shows, then with none. Exits 0 when both results
// match RFC 7748's first test vector.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "sdk/core/cpufeatures.h"
#include "sdk/pubkey/x25519.h"

namespace sarvik {
// x25519.cpp also draws fresh keys; this program never does.
bool genRandomBytes(unsigned, void *) {
    return false;
}
} // namespace sarvik

using namespace sarvik;

namespace {

void fromHex(const char *hex, uint8_t *out) {
    for (int i = 0; i < 32; ++i)
        std::sscanf(hex + 2 * i, "%2hhx", &out[i]);
}

} // namespace

int main() {
    uint8_t scalar[32], u[32], want[32];
    fromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4", scalar);
    fromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c", u);
    fromHex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552", want);
    int matches = 0;
    for (const uint32_t mask : {CPU_ALL, 0u}) {
        ScopedCryptoFeatures features(mask);
        uint8_t secret[32], out[32];
        memcpy(secret, scalar, 32);
        VALGRIND_MAKE_MEM_UNDEFINED(secret, sizeof(secret));
        curve25519ScalarMult(out, secret, u);
        VALGRIND_MAKE_MEM_DEFINED(out, sizeof(out));
        matches += memcmp(out, want, 32) == 0;
    }
    std::printf("features %x, results matching %d of 2\n", cpuFeatures(), matches);
    return matches == 2 ? 0 : 1;
}
