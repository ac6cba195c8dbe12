// CRC-32 and Adler-32 with every accelerated path the CPU has against the portable code, on
// arbitrary bytes from each of the first 16 starting offsets and fed in two pieces at a split
// the input chooses.
#include <cstddef>
#include <cstdint>

#include "fuzzcheck.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/core/crc.h"

using namespace sarvik;

namespace {

struct Sums {
    uint32_t crc, adler;
};

Sums sums(const uint8_t *p, uint32_t n, uint32_t split) {
    ZipCRC crc;
    crc.addBytes(p, split);
    crc.addBytes(p + split, n - split);
    return {crc.getCrc(), adler32Update(adler32Update(1, p, split), p + split, n - split)};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint32_t n = static_cast<uint32_t>(size - 2);
    const uint8_t *text = data + 2;
    for (uint32_t start = 0; start < 16 && start <= n; ++start) {
        const uint32_t len = n - start;
        const uint32_t split = len ? (static_cast<uint32_t>(data[0]) << 8 | data[1]) % (len + 1) : 0;
        const Sums fast = sums(text + start, len, split);
        Sums portable;
        {
            ScopedCryptoFeatures none(0);
            portable = sums(text + start, len, split);
        }
        check(fast.crc == portable.crc && fast.adler == portable.adler);
    }
    return 0;
}
