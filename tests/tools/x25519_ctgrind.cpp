// Run under valgrind's memcheck by the X25519 tests: the scalar is marked undefined, so any branch
// or memory address of the ladder that depends on it is reported as a use of an uninitialised
// value. Runs the portable ladder, or the MULX/ADX one when the first argument is "mulx" (valgrind
// runs those instructions but its CPUID does not report ADX, so the test asks for it where the
// machine has it). Exits 0 when the result matches RFC 7748's first test vector.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "sdk/core/cpufeatures.h"
#include "sdk/pubkey/x25519.h"

namespace sarvik {

namespace {
uint32_t g_features = 0;
}

// Stands in for the detection, which under valgrind would never choose the MULX/ADX ladder.
uint32_t cpuFeatures() {
    return g_features;
}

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

int main(int argc, char **argv) {
    const bool mulx = argc > 1 && std::strcmp(argv[1], "mulx") == 0;
    g_features = mulx ? CPU_BMI2 | CPU_ADX : 0;
    uint8_t scalar[32], u[32], want[32];
    fromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4", scalar);
    fromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c", u);
    fromHex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552", want);
    uint8_t out[32];
    VALGRIND_MAKE_MEM_UNDEFINED(scalar, sizeof(scalar));
    curve25519ScalarMult(out, scalar, u);
    VALGRIND_MAKE_MEM_DEFINED(out, sizeof(out));
    const bool match = memcmp(out, want, 32) == 0;
    std::printf("%s ladder: result matching %d\n", mulx ? "MULX/ADX" : "portable", match ? 1 : 0);
    return match ? 0 : 1;
}
