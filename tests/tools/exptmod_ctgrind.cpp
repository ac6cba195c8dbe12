// Run under valgrind's memcheck by the big-integer tests: the exponent's digits (all but the top
// one, whose length is public) are marked undefined, so any branch or memory address of the
// fixed-window exponentiation that depends on them is reported as a use of an uninitialised value.
// Every engine the CPU offers under valgrind runs, then the portable one. Exits 0 when each result
// matches the sliding-window answer computed before the exponent was marked.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <initializer_list>

#include "sdk/core/cpufeatures.h"
#include "sdk/pubkey/mpint.h"

using namespace sarvik;

namespace {

// A number of `digits` 28-bit digits from a simple generator, the top digit not zero.
void fill(mp_int *a, int digits, uint32_t seed, bool odd) {
    if (!mp_int::growDigits(a, digits)) return;
    for (int i = 0; i < digits; ++i) {
        seed = seed * 1103515245u + 12345u;
        a->digits[i] = (seed >> 3) & mp_int::kDigitMask;
    }
    a->digits[digits - 1] |= 1u << 27;
    if (odd) a->digits[0] |= 1;
    a->used = digits;
}

bool same(const mp_int &a, const mp_int &b) {
    return mp_int::compare(&a, &b) == 0;
}

} // namespace

int main() {
    mp_int g, x, p, expected;
    fill(&p, 74, 7, true); // 2072 bits
    fill(&g, 70, 11, false);
    fill(&x, 74, 13, false);
    if (mp_int::exptModWindow(&g, &x, &p, &expected, 0) != mp_int::kOk) return 2;
    VALGRIND_MAKE_MEM_UNDEFINED(x.digits, sizeof(uint32_t) * static_cast<size_t>(x.used - 1));

    int matches = 0;
    for (const uint32_t mask : {CPU_ALL, 0u}) {
        ScopedCryptoFeatures features(mask);
        mp_int y;
        const int rc = mp_int::exptMod(&g, &x, &p, &y);
        VALGRIND_MAKE_MEM_DEFINED(y.digits, sizeof(uint32_t) * static_cast<size_t>(y.alloc));
        VALGRIND_MAKE_MEM_DEFINED(&y.used, sizeof(y.used));
        matches += rc == mp_int::kOk && same(y, expected);
    }
    std::printf("features %x, results matching %d of 2\n", cpuFeatures(), matches);
    return matches == 2 ? 0 : 1;
}
