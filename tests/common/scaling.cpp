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

double bestSeconds(const std::function<void(size_t)> &op, size_t size, int runs) {
    double best = std::numeric_limits<double>::max();
    for (int r = 0; r < runs; ++r) {
        const double start = threadSeconds();
        op(size);
        best = std::min(best, threadSeconds() - start);
    }
    return best;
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
    op(n); // warm-up: first-touch page faults and lazily built tables are not the operation's cost
    const double small = bestSeconds(op, n, runs);
    const double large = bestSeconds(op, 2 * n, runs);
    return large / std::max(small, 1e-9);
}

} // namespace testsupport
