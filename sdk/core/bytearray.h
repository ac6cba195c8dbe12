// Allocation wrappers: a failed allocation gives null, never an exception. All four allocators
// share one heap so deleteArray releases any of their blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sarvik {

uint8_t *newByteArray(size_t n);     // null for 0
uint16_t *newUint16Array(int64_t n); // null for n <= 0
uint32_t *newUint32Array(int64_t n); // null for n <= 0 or n >= 2^30
uint64_t *newUint64Array(int64_t n); // null for n <= 0 or n >= 2^29
void deleteArray(void *p);
// Grows or shrinks a byte block, keeping its content; null on failure (p is then untouched).
// Not for blocks holding secrets: the old memory is released without wiping.
uint8_t *resizeByteArray(void *p, size_t n);

// Zeroes memory that held secrets; never optimised away.
void secureWipe(void *p, size_t n);
// Whether n bytes are equal, in a time that does not depend on where they differ (MACs and tags).
bool constantTimeEquals(const uint8_t *a, const uint8_t *b, size_t n);

// Test hook: makes the next allocations fail, to reach out-of-memory paths. A count below 0
// means "fail every allocation of at least minBytes until reset". Resets failAllocationAfterForTests.
void setAllocFailureForTests(int failCount, size_t minBytes = 0);
// Test hook: lets passCount allocations through and fails the next one, once. allocFailurePendingForTests
// tells whether that failure is still to come (the code under test made fewer allocations).
void failAllocationAfterForTests(uint32_t passCount);
bool allocFailurePendingForTests();
// Whether the hooks above make an allocation of this size fail now (it counts as an allocation);
// lets a test program route its `new (std::nothrow)` through the same hooks.
bool allocationFailsForTests(size_t bytes);
// Test hook: the blocks of these allocators not yet released, to find leaks on failure paths.
int64_t liveBlocksForTests();

// Test hook: called with every block just before deleteArray releases it (null to remove), so
// tests can check that secrets were wiped.
using FreeObserver = void (*)(const void *block);
void setFreeObserverForTests(FreeObserver observer);

} // namespace sarvik
