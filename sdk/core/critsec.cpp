/*
 * Implements a recursive lock that a process-wide atomic flag can turn into a no-op, and the
 * scoped holder built on it. The flag and the lock's validity value are tested before the mutex is
 * touched, and enterIfLocking reports whether it was really taken. CritSecExitor keeps that answer
 * and releases through leaveLocked, which consults neither.
 */
#include "sdk/core/critsec.h"

#include <atomic>
#include <new>

#include "sdk/core/cstrutil.h"

namespace sarvik {

namespace {

std::atomic<bool> g_singleThreaded{false};

} // namespace

SarvikCritSec::SarvikCritSec() : m_magic(kMagic) {}

SarvikCritSec::~SarvikCritSec() {
    if (g_singleThreaded.load(std::memory_order_relaxed) || m_magic != kMagic) return;
    // Wait for a thread that still holds the lock, so later enters fail instead of racing.
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_magic = 0;
}

SarvikCritSec *SarvikCritSec::createNewObject() {
    return new (std::nothrow) SarvikCritSec();
}

bool SarvikCritSec::enterIfLocking() {
    if (g_singleThreaded.load(std::memory_order_relaxed) || m_magic != kMagic) return false;
    m_mutex.lock();
    return true;
}

void SarvikCritSec::leaveLocked() {
    m_mutex.unlock();
}

bool SarvikCritSec::enterCriticalSection() {
    if (g_singleThreaded.load(std::memory_order_relaxed)) return true;
    return enterIfLocking();
}

void SarvikCritSec::leaveCriticalSection() {
    if (g_singleThreaded.load(std::memory_order_relaxed) || m_magic != kMagic) return;
    m_mutex.unlock();
}

void SarvikCritSec::updateThreadingMode(const char *optionText) {
    // "SingleThreaded" is tested first, so a text with both words turns locking off; a null text
    // or one with neither word leaves the mode unchanged.
    if (strStrNoCase(optionText, "SingleThreaded"))
        g_singleThreaded.store(true);
    else if (strStrNoCase(optionText, "MultiThreaded"))
        g_singleThreaded.store(false);
}

bool SarvikCritSec::isSingleThreaded() {
    return g_singleThreaded.load();
}

CritSecExitor::CritSecExitor(SarvikCritSec *cs) : m_magic(kMagic), m_cs(cs), m_locked(false) {
    // A null lock leaves m_locked false, so the destructor releases nothing.
    if (m_cs) m_locked = m_cs->enterIfLocking();
}

CritSecExitor::~CritSecExitor() {
    if (m_magic != kMagic) return;
    if (m_cs && m_locked) m_cs->leaveLocked();
    m_cs = nullptr;
    m_magic = 0;
}

OptThreadSafe::~OptThreadSafe() {
    delete m_lock;
    m_lock = nullptr;
}

} // namespace sarvik
