// Allocation failures everywhere in turn: an operation runs once undisturbed, then again with its
// first, second, third ... allocation failing, until it runs to the end before the failure comes.
// Each disturbed run must fail cleanly: report failure, or report success with exactly the
// undisturbed result (a failed allocation that only cost speed), and release every block it took.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

// op writes what it produced into out and returns its verdict. Returns the number of disturbed runs.
int expectCleanAllocationFailures(const std::function<bool(std::string &out)> &op);

} // namespace testsupport
