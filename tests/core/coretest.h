// Shared by the core tests: a watch over the blocks the secure buffers release.
#pragma once

#include <malloc.h>

#include <cstring>
#include <string>

#include "sdk/core/bytearray.h"

namespace coretest {

// While it runs: whether a released block still holds the marker, narrow, UTF-16 or UTF-32, and
// how many blocks were released.
struct WipeWatch {
    static inline bool sawSecret = false;
    static inline int freed = 0;
    static inline std::string patterns[3];
    static void observe(const void *block) {
        ++freed;
        const size_t n = malloc_usable_size(const_cast<void *>(block));
        for (const std::string &p : patterns)
            if (memmem(block, n, p.data(), p.size())) sawSecret = true;
    }
    explicit WipeWatch(const std::string &marker) {
        sawSecret = false;
        freed = 0;
        patterns[0] = marker;
        patterns[1].clear();
        patterns[2].clear();
        for (char c : marker) {
            patterns[1] += std::string{c, '\0'};
            patterns[2] += std::string{c, '\0', '\0', '\0'};
        }
        sarvik::setFreeObserverForTests(&observe);
    }
    ~WipeWatch() { sarvik::setFreeObserverForTests(nullptr); }
};

} // namespace coretest
