// Heap accounting of the benchmark process: the release build replaces malloc and its relatives
// by counting wrappers (alloccount.cpp), so a row can report the bytes an operation allocated
// and its peak heap, for our code and for the C libraries measured beside it alike.
#pragma once

#include <cstdint>

namespace alloccount {

// False in sanitized builds, whose own allocator must not be replaced: the counters stay zero.
bool available();

struct Snapshot {
    uint64_t allocatedBytes; // all blocks handed out so far (usable sizes)
    uint64_t allocations;    // their number
};
Snapshot now();

// The heap's peak above its size at the call, until the next call.
void resetPeak();
uint64_t peakAboveReset();
int64_t liveAboveReset(); // the heap now, against its size at resetPeak

} // namespace alloccount
