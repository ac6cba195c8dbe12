// The operating system's hash service, offered SHA-1 and SHA-2 one-shot digests before our own code.
// Linux has no such service: unless one is installed (tests install a double), every offer is declined
// and the caller computes the digest itself. The digest is the same either way.
#pragma once

#include <cstdint>

namespace sarvik {

class PlatformHashService {
public:
    virtual ~PlatformHashService() = default;
    // Writes the digest of the ranges taken in order as one message; false declines the work.
    virtual bool hashChunks(int hashId, const uint8_t *const *data, const uint32_t *lengths, unsigned count,
                            uint8_t *out) = 0;
};

// Installs a service for the whole process (null removes it); returns the previous one.
PlatformHashService *setPlatformHashService(PlatformHashService *service);

// Offers one range or a list of ranges: only SHA-1 (1), SHA-384 (2), SHA-512 (3) and SHA-256 (7) are
// ever served; true when the service wrote the digest to out.
bool platformHashBytes(int hashId, const void *data, uint32_t len, uint8_t *out);
bool platformHashChunks(int hashId, const uint8_t *const *data, const uint32_t *lengths, unsigned count, uint8_t *out);

} // namespace sarvik
