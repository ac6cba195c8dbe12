#include "common/allocfailure.h"

#include <gtest/gtest.h>

#include <new>

#include "sdk/core/bytearray.h"

// The SDK creates its objects with `new (std::nothrow)`: in a test program that uses the helper
// below those allocations obey the same failure hooks as the byte arrays.
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    if (sarvik::allocationFailsForTests(n)) return nullptr;
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}

void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
    if (sarvik::allocationFailsForTests(n)) return nullptr;
    try {
        return ::operator new[](n);
    } catch (...) {
        return nullptr;
    }
}

namespace testsupport {

int expectCleanAllocationFailures(const std::function<bool(std::string &out)> &op) {
    std::string expected;
    // Twice: the first run may fill process-wide tables that live on.
    if (!op(expected)) ADD_FAILURE() << "the undisturbed run failed";
    expected.clear();
    const int64_t liveBefore = sarvik::liveBlocksForTests();
    if (!op(expected)) ADD_FAILURE() << "the undisturbed run failed";
    EXPECT_EQ(sarvik::liveBlocksForTests(), liveBefore) << "the undisturbed run keeps blocks";

    constexpr uint32_t kMaxRuns = 100000;
    uint32_t k = 0;
    for (; k < kMaxRuns; ++k) {
        std::string out;
        const int64_t live = sarvik::liveBlocksForTests();
        sarvik::failAllocationAfterForTests(k);
        const bool ok = op(out);
        const bool reached = !sarvik::allocFailurePendingForTests();
        sarvik::setAllocFailureForTests(0);
        EXPECT_EQ(sarvik::liveBlocksForTests(), live) << "blocks kept when allocation " << k << " failed";
        if (ok) {
            EXPECT_EQ(out, expected) << "success with a different result when allocation " << k << " failed";
        }
        if (!reached) break;
    }
    EXPECT_LT(k, kMaxRuns) << "the operation never ran to its end";
    return static_cast<int>(k);
}

} // namespace testsupport
