// How an operation's cost grows with its input, for hostile-input tests: the best of a few runs at
// size n and at 2n, in CPU time of the calling thread, as a ratio. Linear work gives about 2 and
// quadratic work about 4; no time limit is asserted, and CPU time taken at its best keeps a loaded
// machine's noise out.
#pragma once

#include <cstddef>
#include <functional>

namespace testsupport {

// Ratios below this mean linear work (quadratic gives about 4).
constexpr double kLinearBelow = 3.0;

// op(size) does the work for one input size; whatever it builds beforehand is timed too, so it
// should prepare inputs cheaply (or outside, per size, before the call).
double timeRatioAtDoubleSize(const std::function<void(size_t size)> &op, size_t n, int runs = 3);

// The bytes of every block the SDK's allocator releases while op runs: how much a growing buffer
// copied and wiped on its way, counted exactly, so growth tests need no clock.
size_t bytesReleasedDuring(const std::function<void()> &op);

} // namespace testsupport
