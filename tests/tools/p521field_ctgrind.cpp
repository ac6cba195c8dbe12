// Run under valgrind's memcheck by the P-521 field tests: two field elements are marked undefined,
// so any branch or memory address of the field arithmetic that depends on them (products, sums,
// differences, the zero test, the one form, the safegcd inverse) is reported as a use of an
// uninitialised value. Only the results, once computed, are marked defined again to be checked.
// Exits 0 when they check out.
#include <cstdio>
#include <cstring>

#include "sdk/pubkey/p521field.h"
#include "tests/tools/ctgrind.h"

using namespace sarvik;
using ctgrind::published;
using ctgrind::secret;

namespace {

// The one form of a, made public.
void reveal(const uint64_t *a, uint8_t out[kP521Bytes]) {
    p521ToBytes(out, a);
    published(out, kP521Bytes);
}

} // namespace

int main() {
    // Two spread values below 2^521.
    uint8_t xb[kP521Bytes], yb[kP521Bytes];
    for (int i = 0; i < kP521Bytes; ++i) {
        xb[i] = static_cast<uint8_t>(0xc6 ^ (37 * i));
        yb[i] = static_cast<uint8_t>(0x11 ^ (101 * i));
    }
    xb[0] &= 1;
    yb[0] &= 1;
    uint64_t a[kP521Limbs], b[kP521Limbs];
    p521FromBytes(a, xb);
    p521FromBytes(b, yb);
    secret(a, sizeof(a));
    secret(b, sizeof(b));

    uint64_t product[kP521Limbs], square[kP521Limbs], sum[kP521Limbs], back[kP521Limbs], inverse[kP521Limbs],
        one[kP521Limbs], diff[kP521Limbs];
    p521Mul(product, a, b);
    p521Sqr(square, product);
    p521Inverse(inverse, square);
    p521Mul(one, inverse, square); // (a b)^2 / (a b)^2
    p521Add(sum, a, b);
    p521Sub(back, sum, b); // (a + b) - b
    p521Sub(diff, back, a);
    uint64_t zero = p521ZeroMask(diff), nonZero = p521ZeroMask(product);
    published(&zero, sizeof(zero));
    published(&nonZero, sizeof(nonZero));

    uint8_t oneBytes[kP521Bytes], backBytes[kP521Bytes], aBytes[kP521Bytes], expectedOne[kP521Bytes] = {0};
    expectedOne[kP521Bytes - 1] = 1;
    reveal(one, oneBytes);
    reveal(back, backBytes);
    reveal(a, aBytes);
    const bool inverseOk = std::memcmp(oneBytes, expectedOne, kP521Bytes) == 0;
    const bool sumOk = std::memcmp(backBytes, aBytes, kP521Bytes) == 0 && std::memcmp(aBytes, xb, kP521Bytes) == 0;
    const bool zeroOk = zero == ~uint64_t(0) && nonZero == 0;
    std::printf("inverse %d sum %d zero %d\n", inverseOk ? 1 : 0, sumOk ? 1 : 0, zeroOk ? 1 : 0);
    return inverseOk && sumOk && zeroOk ? 0 : 1;
}
