#include "common/scaling.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <malloc.h>

#include "sdk/core/bytearray.h"

namespace testsupport {

namespace {

// The CPU time of the calling thread: what the operation costs, not how long a loaded machine
// kept it waiting.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The size-n and size-2n runs alternate, so a change in the machine's load falls on both.
double bestRatio(const std::function<void(size_t)> &op, size_t n, int runs) {
    double small = std::numeric_limits<double>::max(), large = small;
    for (int r = 0; r < runs; ++r) {
        double start = threadSeconds();
        op(n);
        small = std::min(small, threadSeconds() - start);
        start = threadSeconds();
        op(2 * n);
        large = std::min(large, threadSeconds() - start);
    }
    return large / std::max(small, 1e-9);
}

size_t g_released = 0;

void countRelease(const void *block) {
    g_released += malloc_usable_size(const_cast<void *>(block));
}

} // namespace

size_t bytesReleasedDuring(const std::function<void()> &op) {
    g_released = 0;
    sarvik::setFreeObserverForTests(countRelease);
    op();
    sarvik::setFreeObserverForTests(nullptr);
    return g_released;
}

double timeRatioAtDoubleSize(const std::function<void(size_t size)> &op, size_t n, int runs) {
    // Blocks above malloc's mmap threshold come as fresh pages on every run: the large run would pay
    // their faults while the small one reuses the heap, which read linear work as 2.7 to 3.2 a doubling.
    static const bool heapOnly = mallopt(M_MMAP_THRESHOLD, 256 << 20) && mallopt(M_TRIM_THRESHOLD, 512 << 20);
    (void)heapOnly;
    op(2 * n); // warm-up: first-touch page faults and lazily built tables are not the operation's cost
    // Noise only ever inflates a ratio (a stall in the large run), never makes quadratic work look
    // linear, so a high reading is measured again and the lowest kept.
    double ratio = bestRatio(op, n, runs);
    for (int attempt = 1; attempt < 3 && ratio >= kLinearBelow; ++attempt)
        ratio = std::min(ratio, bestRatio(op, n, runs));
    return ratio;
}

} // namespace testsupport
