#include "common/scaling.h"

#include <algorithm>
#include <ctime>
#include <limits>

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

} // namespace

double timeRatioAtDoubleSize(const std::function<void(size_t size)> &op, size_t n, int runs) {
    op(n); // warm-up: first-touch page faults and lazily built tables are not the operation's cost
    const double small = bestSeconds(op, n, runs);
    const double large = bestSeconds(op, 2 * n, runs);
    return large / std::max(small, 1e-9);
}

} // namespace testsupport
