// Run under valgrind's memcheck by the big-integer tests: the exponent's digits (all but the top
// one, whose length is public) are marked undefined, so any branch or memory address of the
// fixed-window exponentiation that depends on them is reported as a use of an uninitialised value.
// Moduli of 8, 16 and 32 limbs take the MULX/ADX engine's sweeps, one of 33 limbs its rows; each
// runs on the features the test names (SARVIK_CT_FEATURES, see ctgrindfeatures.cpp), then on the
// portable engine. Exits 0 when each result matches the sliding-window answer computed before the
// exponent was marked.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <initializer_list>
#include <memory>

#include "sdk/core/cpufeatures.h"
#include "sdk/pubkey/montcontext.h"
#include "sdk/pubkey/mpint.h"

using namespace sarvik;

namespace {

// A number of `bits` bits from a simple generator, the top bit set.
void fill(mp_int *a, int bits, uint32_t seed, bool odd) {
    const int digits = (bits + mp_int::kDigitBits - 1) / mp_int::kDigitBits;
    if (!mp_int::growDigits(a, digits)) return;
    for (int i = 0; i < digits; ++i) {
        seed = seed * 1103515245u + 12345u;
        a->digits[i] = (seed >> 3) & mp_int::kDigitMask;
    }
    const int topBits = bits - mp_int::kDigitBits * (digits - 1);
    a->digits[digits - 1] &= (1u << topBits) - 1;
    a->digits[digits - 1] |= 1u << (topBits - 1);
    if (odd) a->digits[0] |= 1;
    a->used = digits;
}

bool same(const mp_int &a, const mp_int &b) {
    return mp_int::compare(&a, &b) == 0;
}

// Whether the exponentiation modulo p takes the MULX/ADX engine with the features now allowed: the
// contexts choose it when the CPU has ADX and no IFMA, which the stand-in never names.
bool takesMulx(const mp_int &p) {
    const int n = montgomery::limbsFor(&p);
    uint64_t limbs[64];
    if (n > 64) return false;
    montgomery::toLimbs(&p, n, limbs);
    return std::unique_ptr<MontEngine>(newMontEngineMulx(limbs, n)) != nullptr && !cpuHas(CPU_IFMA);
}

} // namespace

int main() {
    int matches = 0, runs = 0, mulx = 0;
    for (const int bits : {512, 1024, 2048, 2072}) {
        mp_int g, x, p, expected;
        fill(&p, bits, 7 + bits, true);
        fill(&g, bits - 9, 11 + bits, false);
        fill(&x, bits, 13 + bits, false);
        if (mp_int::exptModWindow(&g, &x, &p, &expected, 0) != mp_int::kOk) return 2;
        VALGRIND_MAKE_MEM_UNDEFINED(x.digits, sizeof(uint32_t) * static_cast<size_t>(x.used - 1));
        for (const uint32_t mask : {CPU_ALL, 0u}) {
            ScopedCryptoFeatures features(mask);
            mulx += mask != 0 && takesMulx(p);
            mp_int y;
            const int rc = mp_int::exptMod(&g, &x, &p, &y);
            VALGRIND_MAKE_MEM_DEFINED(y.digits, sizeof(uint32_t) * static_cast<size_t>(y.alloc));
            VALGRIND_MAKE_MEM_DEFINED(&y.used, sizeof(y.used));
            matches += rc == mp_int::kOk && same(y, expected);
            ++runs;
        }
        VALGRIND_MAKE_MEM_DEFINED(x.digits, sizeof(uint32_t) * static_cast<size_t>(x.used));
    }
    std::printf("features %x, MULX engine for %d moduli, results matching %d of %d\n", cpuFeatures(), mulx, matches,
                runs);
    return matches == runs ? 0 : 1;
}
