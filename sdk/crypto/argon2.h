// Argon2d, Argon2i and Argon2id, version 1.3 (RFC 9106): password-based key derivation with a
// memory-hard fill. BLAKE2b is its only hash.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;
class XString;

const int ARGON2_TYPE_D = 0;
const int ARGON2_TYPE_I = 1;
const int ARGON2_TYPE_ID = 2;

// Limits of a derivation, checked before any memory is used: the parameters come from key files,
// whose memory field must not start an allocation of many gigabytes.
const uint32_t kArgon2MaxMemoryKiB = 1024 * 1024; // 1 GiB
const uint32_t kArgon2MaxLanes = 0xFFFFFF;        // 2^24 - 1
const uint32_t kArgon2MaxTagLength = 65536;

struct Argon2Params {
    int type = ARGON2_TYPE_ID;
    uint32_t memoryKiB = 0;
    uint32_t passes = 0;
    uint32_t parallelism = 0;
    uint32_t tagLength = 0;
    // The optional secret key K and associated data X of RFC 9106; none unless given.
    const uint8_t *secret = nullptr;
    uint32_t secretLength = 0;
    const uint8_t *associatedData = nullptr;
    uint32_t associatedLength = 0;
};

// Replaces out with the tagLength-byte tag (marked secure). False, with a line in the log and out
// empty, for a type other than 0-2, parallelism outside 1 to 2^24 - 1, memory below 8 KiB per
// lane or above kArgon2MaxMemoryKiB, no pass, a tag outside 4 to kArgon2MaxTagLength bytes, or
// when memory runs out. The work memory is wiped before it is released.
bool argon2Derive(const uint8_t *password, uint32_t passwordLength, const uint8_t *salt, uint32_t saltLength,
                  const Argon2Params &params, DataBuffer &out, LogBase &log);

// argon2Derive without secret or associated data, the password taken as its bytes in the process
// code page.
bool argon2(XString &password, const DataBuffer &salt, int type, uint32_t memoryKiB, uint32_t passes,
            uint32_t parallelism, uint32_t tagLength, DataBuffer &out, LogBase &log);

} // namespace sarvik
