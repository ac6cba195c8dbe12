// The operating system's cryptographic random source (getrandom(2)). A failure is reported as
// a failure: nothing here ever substitutes a clock or a process id for entropy.
#pragma once

#include <cstddef>

namespace platform {

class EntropySource {
public:
    virtual ~EntropySource() = default;
    virtual bool fill(void *out, size_t n) = 0; // all n bytes or false
};

// Fills n bytes from the current source; false when it cannot (n = 0 is true).
bool getEntropyBytes(void *out, size_t n);

// Replaces the source (tests: a failing or counting one); null restores getrandom(2).
// Returns the previous replacement, null when none was installed.
EntropySource *setEntropySource(EntropySource *source);

// Installs a source for the length of a scope.
class ScopedEntropySource {
public:
    explicit ScopedEntropySource(EntropySource *source) : m_previous(setEntropySource(source)) {}
    ~ScopedEntropySource() { setEntropySource(m_previous); }
    ScopedEntropySource(const ScopedEntropySource &) = delete;
    ScopedEntropySource &operator=(const ScopedEntropySource &) = delete;

private:
    EntropySource *m_previous;
};

} // namespace platform
