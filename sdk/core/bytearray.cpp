/*
 * Allocates and frees raw arrays with the malloc family, keeps a count of live blocks and can make
 * chosen requests fail for tests. Arrays obtained here go back through deleteArray, or the count
 * drifts. Null stands for a refused size, an injected failure or exhausted memory alike.
 */
#include "sdk/core/bytearray.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace sarvik {

namespace {

// A positive count fails that many large enough requests, a negative one fails them all until
// reset, and 0 turns this off.
std::atomic<int> g_failCount{0};
std::atomic<size_t> g_failMinBytes{0};
// Allocations to let through before the one that fails; -1: none armed.
std::atomic<int64_t> g_passBeforeFailure{-1};
std::atomic<int64_t> g_liveBlocks{0};
std::atomic<FreeObserver> g_freeObserver{nullptr};

// The countdown runs first: armed with 2, it lets two requests through, fails the third and ends
// at -1, disarmed.
bool injectedFailure(size_t bytes) {
    const int64_t pass = g_passBeforeFailure.load(std::memory_order_relaxed);
    if (pass >= 0) {
        g_passBeforeFailure.store(pass - 1, std::memory_order_relaxed);
        if (pass == 0) return true;
    }
    int n = g_failCount.load(std::memory_order_relaxed);
    if (n == 0 || bytes < g_failMinBytes.load(std::memory_order_relaxed)) return false;
    if (n > 0) g_failCount.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void *allocate(size_t bytes) {
    if (bytes == 0 || injectedFailure(bytes)) return nullptr;
    void *p = std::malloc(bytes);
    if (p) g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return p;
}

} // namespace

uint8_t *newByteArray(size_t n) {
    return static_cast<uint8_t *>(allocate(n));
}

uint16_t *newUint16Array(int64_t n) {
    // Tested while still signed, since a negative count cast to size_t would become huge.
    if (n <= 0 || n >= (int64_t(1) << 40)) return nullptr;
    return static_cast<uint16_t *>(allocate(static_cast<size_t>(n) * 2));
}

uint32_t *newUint32Array(int64_t n) {
    // Keeps the byte size below 4 GiB, as the limit of 2^29 does for 8-byte elements.
    if (n <= 0 || n >= (int64_t(1) << 30)) return nullptr;
    return static_cast<uint32_t *>(allocate(static_cast<size_t>(n) * 4));
}

uint64_t *newUint64Array(int64_t n) {
    if (n <= 0 || n >= (int64_t(1) << 29)) return nullptr;
    return static_cast<uint64_t *>(allocate(static_cast<size_t>(n) * 8));
}

// On null the old block is untouched and still the caller's. Only growth from a null pointer adds
// a live block.
uint8_t *resizeByteArray(void *p, size_t n) {
    if (n == 0 || injectedFailure(n)) return nullptr;
    void *q = std::realloc(p, n);
    if (q && !p) g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return static_cast<uint8_t *>(q);
}

void deleteArray(void *p) {
    if (!p) return;
    g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    // The observer runs before the free, while the contents can still be read.
    if (FreeObserver observer = g_freeObserver.load(std::memory_order_relaxed)) observer(p);
    std::free(p);
}

void setFreeObserverForTests(FreeObserver observer) {
    g_freeObserver.store(observer);
}

// explicit_bzero is used because a plain memset before a free may be optimized away.
void secureWipe(void *p, size_t n) {
    if (p && n) explicit_bzero(p, n);
}

// Gathers the differences of all n bytes without stopping early, so the time does not reveal where
// the first mismatch lies. With n of 0 the result is true.
bool constantTimeEquals(const uint8_t *a, const uint8_t *b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i)
        diff |= a[i] ^ b[i];
    return diff == 0;
}

void setAllocFailureForTests(int failCount, size_t minBytes) {
    g_passBeforeFailure.store(-1, std::memory_order_relaxed);
    g_failMinBytes.store(minBytes, std::memory_order_relaxed);
    g_failCount.store(failCount, std::memory_order_relaxed);
}

void failAllocationAfterForTests(uint32_t passCount) {
    g_passBeforeFailure.store(passCount, std::memory_order_relaxed);
}

// Uses up the countdown or failure count just as a real allocation would.
bool allocationFailsForTests(size_t bytes) {
    return injectedFailure(bytes);
}

bool allocFailurePendingForTests() {
    return g_passBeforeFailure.load(std::memory_order_relaxed) >= 0;
}

int64_t liveBlocksForTests() {
    return g_liveBlocks.load(std::memory_order_relaxed);
}

} // namespace sarvik
