#include "common/scaling.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace testsupport {

namespace {

double bestSeconds(const std::function<void(size_t)> &op, size_t size, int runs) {
    double best = std::numeric_limits<double>::max();
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        op(size);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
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
