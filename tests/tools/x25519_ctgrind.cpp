// Run under valgrind's memcheck by the X25519 tests: the scalar is marked undefined, so any branch
// or memory address of the ladder that depends on it is reported as a use of an uninitialised
// value. Exits 0 when the result matches RFC 7748's first test vector.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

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
    uint8_t out[32];
    VALGRIND_MAKE_MEM_UNDEFINED(scalar, sizeof(scalar));
    curve25519ScalarMult(out, scalar, u);
    VALGRIND_MAKE_MEM_DEFINED(out, sizeof(out));
    const bool match = memcmp(out, want, 32) == 0;
    std::printf("result matching %d\n", match ? 1 : 0);
    return match ? 0 : 1;
}
