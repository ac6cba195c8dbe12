// Counting wrappers of malloc and its relatives for the benchmark programs: every library of the
// process allocates through them, ours and the reference libraries alike. Sanitized builds keep
// their own allocator and count nothing.
#include "alloccount.h"

#include <cstdio>

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SARVIK_BENCH_NO_ALLOC_COUNT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define SARVIK_BENCH_NO_ALLOC_COUNT 1
#endif
#endif

namespace {

std::atomic<uint64_t> g_allocated{0};
std::atomic<uint64_t> g_allocations{0};
// Signed because a later difference from g_base can go below zero, when blocks taken before a
// reset are freed after it.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
std::atomic<int64_t> g_base{0};

[[maybe_unused]] void *counted(void *p) {
    if (!p) return p;
    // The usable size, not the requested one, is charged, since uncount sees only the pointer and
    // has to subtract the same figure.
    const auto n = static_cast<int64_t>(malloc_usable_size(p));
    g_allocated.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // fetch_add returns the total before the addition, so n is added again: 1000 live and a block
    // of 64 give 1064 here.
    const int64_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends as soon as another thread has stored a peak
    // at least as high as live.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {}
    return p;
}

[[maybe_unused]] void uncount(void *p) {
    if (p) g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

} // namespace

#ifndef SARVIK_BENCH_NO_ALLOC_COUNT
// glibc's own entry points under the replaced names; every library of the process calls ours.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n) {
    return counted(__libc_malloc(n));
}
void *calloc(size_t count, size_t n) {
    return counted(__libc_calloc(count, n));
}
void *realloc(void *p, size_t n) {
    // Must come before the call, because the old block may be gone afterwards and its size could
    // no longer be read.
    uncount(p);
    void *q = __libc_realloc(p, n);
    if (!q && p && n) { // the old block stays
        counted(p);
        g_allocations.fetch_sub(1, std::memory_order_relaxed);
        return q;
    }
    return n ? counted(q) : q;
}
void *memalign(size_t alignment, size_t n) {
    return counted(__libc_memalign(alignment, n));
}
void *aligned_alloc(size_t alignment, size_t n) {
    return counted(__libc_memalign(alignment, n));
}
int posix_memalign(void **out, size_t alignment, size_t n) {
    void *p = counted(__libc_memalign(alignment, n));
    if (!p) return 12; // ENOMEM
    *out = p;
    return 0;
}
void free(void *p) {
    uncount(p);
    __libc_free(p);
}
}
#endif

namespace alloccount {

bool available() {
#ifdef SARVIK_BENCH_NO_ALLOC_COUNT
    return false;
#else
    return true;
#endif
}

Snapshot now() {
    return {g_allocated.load(std::memory_order_relaxed), g_allocations.load(std::memory_order_relaxed)};
}

// Base and peak start equal. With 1000 bytes live at the call, growth to 1500 and a fall to 1200,
// peakAboveReset gives 500 and liveAboveReset 200.
void resetPeak() {
    const int64_t live = g_live.load(std::memory_order_relaxed);
    g_base.store(live, std::memory_order_relaxed);
    g_peak.store(live, std::memory_order_relaxed);
}

int64_t liveAboveReset() {
    return g_live.load(std::memory_order_relaxed) - g_base.load(std::memory_order_relaxed);
}

uint64_t peakAboveReset() {
    const int64_t above = g_peak.load(std::memory_order_relaxed) - g_base.load(std::memory_order_relaxed);
    return above > 0 ? static_cast<uint64_t>(above) : 0;
}

void IdleTally::add(long index, long count) {
    if (index == 0 && count > 1) return;
    if (peakAboveReset() > m_peakPerHandshake) m_peakPerHandshake = peakAboveReset();
    // Adds only this connection's growth, provided resetPeak ran before it was opened; a
    // connection that leaves less heap than before lowers the sum.
    m_held += liveAboveReset();
}

void IdleTally::print(long count) const {
    // Matches the connection add leaves out, so count must be the one passed there: for 5
    // connections, 4 were tallied and a held sum of 4000 prints 1000.
    const long counted = count > 1 ? count - 1 : count;
    if (!available() || counted <= 0) return;
    std::printf("heap_per_idle_connection %lld\npeak_heap_per_handshake %llu\n",
                static_cast<long long>(m_held / counted), static_cast<unsigned long long>(m_peakPerHandshake));
}

} // namespace alloccount
