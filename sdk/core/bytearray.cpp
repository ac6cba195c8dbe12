#include "sdk/core/bytearray.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace sarvik {

namespace {

std::atomic<int> g_failCount{0};
std::atomic<size_t> g_failMinBytes{0};
std::atomic<FreeObserver> g_freeObserver{nullptr};

bool injectedFailure(size_t bytes) {
    int n = g_failCount.load(std::memory_order_relaxed);
    if (n == 0 || bytes < g_failMinBytes.load(std::memory_order_relaxed)) return false;
    if (n > 0) g_failCount.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void *allocate(size_t bytes) {
    if (bytes == 0 || injectedFailure(bytes)) return nullptr;
    return std::malloc(bytes);
}

} // namespace

uint8_t *newByteArray(size_t n) {
    return static_cast<uint8_t *>(allocate(n));
}

uint16_t *newUint16Array(int64_t n) {
    if (n <= 0 || n >= (int64_t(1) << 40)) return nullptr;
    return static_cast<uint16_t *>(allocate(static_cast<size_t>(n) * 2));
}

uint32_t *newUint32Array(int64_t n) {
    if (n <= 0 || n >= (int64_t(1) << 30)) return nullptr;
    return static_cast<uint32_t *>(allocate(static_cast<size_t>(n) * 4));
}

uint64_t *newUint64Array(int64_t n) {
    if (n <= 0 || n >= (int64_t(1) << 29)) return nullptr;
    return static_cast<uint64_t *>(allocate(static_cast<size_t>(n) * 8));
}

uint8_t *resizeByteArray(void *p, size_t n) {
    if (n == 0 || injectedFailure(n)) return nullptr;
    return static_cast<uint8_t *>(std::realloc(p, n));
}

void deleteArray(void *p) {
    if (!p) return;
    if (FreeObserver observer = g_freeObserver.load(std::memory_order_relaxed)) observer(p);
    std::free(p);
}

void setFreeObserverForTests(FreeObserver observer) {
    g_freeObserver.store(observer);
}

void secureWipe(void *p, size_t n) {
    if (p && n) explicit_bzero(p, n);
}

void setAllocFailureForTests(int failCount, size_t minBytes) {
    g_failMinBytes.store(minBytes, std::memory_order_relaxed);
    g_failCount.store(failCount, std::memory_order_relaxed);
}

} // namespace sarvik
