// The heap our code uses: bytes allocated per full TLS handshake (the rows beside libssl's are the
// handshake rows' counters) and the peak heap of loading two large mails with createFromMimeText,
// 80,000 small parts (about 12 MB) and one 60 MB Base64 attachment, as a multiple of the mail's
// size. The counting wrappers of malloc below feed alloccount.h.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "alloccount.h"
#include "sdk/codecs/contentcoding.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/mime/email2.h"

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
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
std::atomic<int64_t> g_base{0};

[[maybe_unused]] void *counted(void *p) {
    if (!p) return p;
    const auto n = static_cast<int64_t>(malloc_usable_size(p));
    g_allocated.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    const int64_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
    int64_t peak = g_peak.load(std::memory_order_relaxed);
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

void resetPeak() {
    const int64_t live = g_live.load(std::memory_order_relaxed);
    g_base.store(live, std::memory_order_relaxed);
    g_peak.store(live, std::memory_order_relaxed);
}

uint64_t peakAboveReset() {
    const int64_t above = g_peak.load(std::memory_order_relaxed) - g_base.load(std::memory_order_relaxed);
    return above > 0 ? static_cast<uint64_t>(above) : 0;
}

} // namespace alloccount

namespace {

std::string manySmallParts() {
    std::string s = "From: a@example.com\r\nSubject: many\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"MANY\"\r\n\r\n";
    for (int i = 0; i < 80000; ++i)
        s += "--MANY\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
             "Part " +
             std::to_string(i) + " of the many-part message, one short line of text.\r\n";
    return s + "--MANY--\r\n";
}

std::string oneBigAttachment() {
    std::mt19937 rng(60);
    std::string pdf = "%PDF-1.7\n";
    const size_t rawSize = 60000000ull / 4 * 3 * 76 / 78; // Base64 in 76-column lines: about 60 MB
    pdf.reserve(rawSize);
    while (pdf.size() < rawSize)
        pdf.push_back(static_cast<char>(rng()));
    sarvik::StringBuffer b64;
    sarvik::ContentCoding cc;
    cc.encodeBase64Lines(pdf.data(), static_cast<uint32_t>(pdf.size()), b64);
    std::string s = "From: billetterie@example.org\r\nTo: client@example.com\r\nSubject: eTickets\r\n"
                    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"OUTER\"\r\n\r\n"
                    "--OUTER\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nVos billets sont joints.\r\n"
                    "--OUTER\r\nContent-Type: application/pdf; name=\"eticket.pdf\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n";
    s.append(b64.getString(), b64.getSize());
    return s + "--OUTER--\r\n";
}

// One load of the mail; the peak counts what the load allocates above the text it was given.
void Memory_LargeMailLoad(benchmark::State &state, std::string (*make)()) {
    using namespace sarvik;
    if (!alloccount::available()) return state.SkipWithError("heap counting needs the release build");
    const std::string mail = make();
    double peakOverSize = 0;
    for (auto _ : state) {
        state.PauseTiming();
        StringBuffer text;
        if (!text.appendN(mail.data(), mail.size())) state.SkipWithError("out of memory");
        _svEmailCommon *common = _svEmailCommon::createNewObject();
        common->incRefCount();
        LogNull log;
        alloccount::resetPeak();
        state.ResumeTiming();
        Email2 *e = Email2::createFromMimeText(common, text, true, true, nullptr, log, false);
        state.PauseTiming();
        peakOverSize = static_cast<double>(alloccount::peakAboveReset()) / static_cast<double>(mail.size());
        if (!e) state.SkipWithError("load failed");
        delete e;
        common->decRefCount();
        state.ResumeTiming();
    }
    state.counters["mailMB"] = static_cast<double>(mail.size()) / 1e6;
    state.counters["peakHeapOverSize"] = peakOverSize;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mail.size()));
}

} // namespace

BENCHMARK_CAPTURE(Memory_LargeMailLoad, 80000Parts, manySmallParts)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memory_LargeMailLoad, Attachment60MB, oneBigAttachment)->Iterations(2)->Unit(benchmark::kMillisecond);
