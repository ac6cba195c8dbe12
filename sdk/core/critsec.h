// The SDK's one lock type (a recursive critical section with a validity value), the scoped lock
// that holds it for a block, and the base of containers whose lock is optional.
#pragma once

#include <cstdint>
#include <mutex>

namespace sarvik {

class SarvikCritSec {
public:
    SarvikCritSec();
    virtual ~SarvikCritSec();
    SarvikCritSec(const SarvikCritSec &) = delete;
    SarvikCritSec &operator=(const SarvikCritSec &) = delete;

    static SarvikCritSec *createNewObject();

    // In single-threaded mode: true at once, nothing entered. False on a destroyed lock.
    bool enterCriticalSection();
    void leaveCriticalSection();

    // The process-wide mode: an option text containing "SingleThreaded" (any case) turns every
    // lock into a no-op; otherwise one containing "MultiThreaded" turns locking back on.
    static void updateThreadingMode(const char *optionText);
    static bool isSingleThreaded();

protected:
    // For holders that must leave exactly what they entered across a switch of the threading mode.
    bool enterIfLocking(); // true only when the mutex was really taken
    void leaveLocked();    // leaves a mutex taken by enterIfLocking, whatever the mode is now

private:
    friend class CritSecExitor;
    static constexpr uint32_t kMagic = 0xcbcb2903;
    uint32_t m_magic;
    std::recursive_mutex m_mutex;
};

// Holds a lock for the length of a block. It remembers whether its enter really locked, so a
// switch of the threading mode while it is held can neither leak nor over-release the mutex.
class CritSecExitor {
public:
    explicit CritSecExitor(SarvikCritSec *cs);
    explicit CritSecExitor(SarvikCritSec &cs) : CritSecExitor(&cs) {}
    virtual ~CritSecExitor();
    CritSecExitor(const CritSecExitor &) = delete;
    CritSecExitor &operator=(const CritSecExitor &) = delete;

private:
    static constexpr uint32_t kMagic = 0x7521a004;
    uint32_t m_magic;
    SarvikCritSec *m_cs;
    bool m_locked;
};

// Base of containers with an optional, owned lock; unlocked while none is installed.
class OptThreadSafe {
public:
    OptThreadSafe() : m_lock(nullptr) {}
    virtual ~OptThreadSafe();
    OptThreadSafe(const OptThreadSafe &) = delete;
    OptThreadSafe &operator=(const OptThreadSafe &) = delete;

protected:
    SarvikCritSec *m_lock;
};

} // namespace sarvik
