/*
 * Holds one process-wide hash service, which can be swapped atomically, and offers it messages as
 * ranges or as a single buffer. False without a service tells the caller that nothing was hashed.
 */
#include "sdk/crypto/platformhash.h"

#include <atomic>

namespace sarvik {

static std::atomic<PlatformHashService *> g_service{nullptr};

PlatformHashService *setPlatformHashService(PlatformHashService *service) {
    return g_service.exchange(service);
}

bool platformHashChunks(int hashId, const uint8_t *const *data, const uint32_t *lengths, unsigned count, uint8_t *out) {
    // Loaded once, so the null test and the call use the same service even if another thread swaps
    // it.
    PlatformHashService *service = g_service.load(std::memory_order_acquire);
    if (!service || !out) return false;
    if (hashId != 1 && hashId != 2 && hashId != 3 && hashId != 7) return false;
    return service->hashChunks(hashId, data, lengths, count, out);
}

bool platformHashBytes(int hashId, const void *data, uint32_t len, uint8_t *out) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t n = p ? len : 0; // null data is the empty message, as for our own hashers
    return platformHashChunks(hashId, &p, &n, 1, out);
}

} // namespace sarvik
