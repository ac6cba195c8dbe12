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

// Over connections opened one by one, each after resetPeak: the heap each idle connection holds and
// the most one handshake needed. The first connection also pays the process's one-time set-up, so
// it is left out when there are others.
class IdleTally {
public:
    void add(long index, long count);
    // "heap_per_idle_connection" and "peak_heap_per_handshake" lines, when the heap is counted.
    void print(long count) const;

private:
    uint64_t m_peakPerHandshake = 0;
    int64_t m_held = 0;
};

} // namespace alloccount
