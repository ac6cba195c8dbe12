/*
 * Paces one direction of a connection. waitForBytes charges the bytes about to move to a bucket,
 * works out how long the window's total should have taken at the limit, and sleeps for what is
 * left of that time. The charge comes before the transfer; adjustCurrent then corrects the same
 * bucket through m_currentBucket, so it has to run before the next wait picks another one.
 */
#include "sdk/net/throttle.h"

#include "platform/os/clock.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"

namespace sarvik {

namespace {

constexpr uint32_t kWindowMs = 5000;
constexpr uint32_t kBucketMs = 1000;
constexpr uint32_t kMaxWaitMs = 10000;

} // namespace

void BandwidthThrottle::clearAll() {
    for (auto &b : m_buckets)
        b.clear();
}

int64_t BandwidthThrottle::recentBytes(uint32_t now, uint32_t *earliest) {
    int64_t total = 0;
    *earliest = 0;
    // The window looks five seconds back; before the tick count got that far nothing counts.
    if (now < kWindowMs) return 0;
    bool any = false;
    for (auto &b : m_buckets) {
        if (b.bytes == 0 || b.startTick == 0) continue;
        // Ticks are unsigned, so a bucket that starts after now would show a huge age. The second
        // test keeps such a bucket here, and waitForBytes deals with it.
        if (now - b.startTick > kWindowMs && now >= b.startTick) {
            b.clear();
            continue;
        }
        total += b.bytes;
        if (!any || b.startTick < *earliest) *earliest = b.startTick;
        any = true;
    }
    return total;
}

int64_t BandwidthThrottle::chargedBytes() const {
    int64_t total = 0;
    for (const auto &b : m_buckets)
        total += b.bytes;
    return total;
}

bool BandwidthThrottle::waitForBytes(uint32_t n, ProgressMonitor *pm, LogBase &log) {
    if (m_maxBytesPerSec <= 0 || n == 0) return false;
    const uint32_t now = platform::getTickCount();
    uint32_t earliest = 0;
    const int64_t total = recentBytes(now, &earliest);
    // Even the earliest bucket lies ahead of the clock, as after the tick count wrapped, so no
    // elapsed time can be worked out from the buckets.
    if (total != 0 && now < earliest) {
        clearAll();
        return false;
    }

    int chosen = -1;
    for (int i = 0; i < kBuckets && chosen < 0; ++i) {
        BandwidthBucket &b = m_buckets[i];
        if (b.startTick == 0) continue;
        if (b.startTick > now)
            b.clear();
        else if (now - b.startTick <= kBucketMs)
            chosen = i;
    }
    for (int i = 0; i < kBuckets && chosen < 0; ++i) {
        if (m_buckets[i].startTick == 0) {
            chosen = i;
            m_buckets[i].startTick = now;
            m_buckets[i].bytes = 0;
        }
    }
    if (chosen < 0) {
        clearAll();
        return false;
    }
    m_buckets[chosen].bytes += n;
    m_currentBucket = chosen;

    // With nothing recent the window counts from tick 0, so a fresh throttle does not sleep at first.
    const uint64_t passed = now - earliest;
    // With a limit of 1000, 3000 bytes charged since 2000 ms ago and n of 1000, due is 4000 ms and
    // the wait 2000 ms.
    const uint64_t due = static_cast<uint64_t>(total + n) * 1000u / static_cast<uint64_t>(m_maxBytesPerSec);
    if (due <= passed) return false;
    const uint32_t wait = due - passed > kMaxWaitMs ? kMaxWaitMs : static_cast<uint32_t>(due - passed);

    const uint32_t heartbeat = pm ? pm->getHeartbeatMs() : 0;
    if (heartbeat == 0 || heartbeat > wait) {
        platform::sleepMs(wait);
        return false;
    }
    // A wait of 250 ms with a heartbeat of 100 sleeps 100, 100 and 50 ms, with an abort check
    // after each step.
    for (uint32_t left = wait; left > 0;) {
        const uint32_t step = left < heartbeat ? left : heartbeat;
        platform::sleepMs(step);
        left -= step;
        if (pm->abortCheck(log)) return true;
    }
    return false;
}

void BandwidthThrottle::adjustCurrent(int64_t delta) {
    if (m_currentBucket < 0 || m_currentBucket >= kBuckets) return;
    BandwidthBucket &b = m_buckets[m_currentBucket];
    b.bytes += delta;
    if (b.bytes < 0) b.bytes = 0;
}

} // namespace sarvik
