#include "platform/os/codepage.h"

#include <atomic>
#include <cstdlib>

namespace platform {

namespace {

std::atomic<int> g_ansiOverride{0};
std::atomic<int> g_oemOverride{0};

// A code page from the environment: digits only, 37 or 100-65535 (1-99 are encoding ids, not
// code pages). Anything else keeps the default.
int fromEnvironment(const char *name, int fallback) {
    const char *v = std::getenv(name);
    if (!v || !*v) return fallback;
    long n = 0;
    for (const char *p = v; *p; ++p) {
        if (*p < '0' || *p > '9' || n > 65535) return fallback;
        n = n * 10 + (*p - '0');
    }
    return (n == 37 || (n >= 100 && n <= 65535)) ? static_cast<int>(n) : fallback;
}

} // namespace

int getAnsiCodePage() {
    int v = g_ansiOverride.load(std::memory_order_relaxed);
    return v ? v : fromEnvironment("SARVIK_ANSI_CODEPAGE", kDefaultAnsiCodePage);
}

int getOemCodePage() {
    int v = g_oemOverride.load(std::memory_order_relaxed);
    return v ? v : fromEnvironment("SARVIK_OEM_CODEPAGE", kDefaultOemCodePage);
}

void setCodePages(int ansi, int oem) {
    g_ansiOverride.store(ansi, std::memory_order_relaxed);
    g_oemOverride.store(oem, std::memory_order_relaxed);
}

} // namespace platform
