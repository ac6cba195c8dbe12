/*
 * Derives secrets, key blocks and Finished values for SSL 3.0 to TLS 1.2. Both TLS functions rest
 * on tlsPHash, which chains HMACs until enough output exists: prfTls10 combines an MD5 and a SHA-1
 * run, prfTls12 makes one run with the suite's hash. The SSL 3.0 functions use plain nested hashes
 * instead. Nothing is kept between calls, and callers own all buffers.
 */
#include "sdk/tls/tlsprf.h"

#include <cstring>

#include "sdk/core/bytearray.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/hmac.h"

namespace sarvik {

bool tlsPHash(int hashId, const uint8_t *secret, uint32_t secretLen, const char *label, const uint8_t *seed,
              uint32_t seedLen, uint8_t *out, uint32_t outLen) {
    _svHmacKey key;
    // The key is set up once and reused for every block below.
    if (!key.init(secret, secretLen, hashId)) return false;
    const uint32_t hashLen = key.length();
    const uint8_t *labelBytes = reinterpret_cast<const uint8_t *>(label);
    const uint32_t labelLen = static_cast<uint32_t>(std::strlen(label));
    uint8_t a[kMaxHashLen], block[kMaxHashLen];
    // A(1) = HMAC(secret, label ‖ seed).
    const uint8_t *first[2] = {labelBytes, seed};
    const uint32_t firstLengths[2] = {labelLen, seedLen};
    bool ok = key.mac(first, firstLengths, 2, a);
    for (uint32_t done = 0; ok && done < outLen; done += hashLen) {
        const uint8_t *parts[3] = {a, labelBytes, seed};
        const uint32_t lengths[3] = {hashLen, labelLen, seedLen};
        // The block must be computed before a is advanced in place, since it needs the current
        // A(i). The extra A value after the last block goes unused.
        ok = key.mac(parts, lengths, 3, block) && key.mac(a, hashLen, a);
        // The last block is cut to what is still wanted: 48 bytes from a 32-byte hash are copied
        // as 32 and then 16.
        const uint32_t n = outLen - done < hashLen ? outLen - done : hashLen;
        if (ok) std::memcpy(out + done, block, n);
    }
    secureWipe(a, sizeof(a));
    secureWipe(block, sizeof(block));
    return ok;
}

bool prfTls10(const uint8_t *secret, uint32_t secretLen, const char *label, const uint8_t *seed, uint32_t seedLen,
              uint8_t *out, uint32_t outLen) {
    // Rounding up makes odd lengths overlap: 47 bytes give halves of 24, the first from offset 0
    // and the second from offset 23. A 48-byte secret splits cleanly into 24 and 24.
    const uint32_t half = (secretLen + 1) / 2;
    // At least one byte is requested, so a null result can only mean that memory ran out.
    uint8_t *sha1Part = newByteArray(outLen ? outLen : 1);
    if (sha1Part == nullptr) return false;
    const bool ok = tlsPHash(kHashMd5, secret, half, label, seed, seedLen, out, outLen) &&
                    tlsPHash(kHashSha1, secret + (secretLen - half), half, label, seed, seedLen, sha1Part, outLen);
    for (uint32_t i = 0; ok && i < outLen; ++i)
        out[i] ^= sha1Part[i];
    secureWipe(sha1Part, outLen);
    deleteArray(sha1Part);
    return ok;
}

bool prfTls12(int prfHashId, const uint8_t *secret, uint32_t secretLen, const char *label, const uint8_t *seed,
              uint32_t seedLen, uint8_t *out, uint32_t outLen) {
    const int hashId = prfHashId == kHashSha384 ? kHashSha384 : kHashSha256;
    return tlsPHash(hashId, secret, secretLen, label, seed, seedLen, out, outLen);
}

bool ssl3Expand(const uint8_t *secret, uint32_t secretLen, const uint8_t *seed, uint32_t seedLen, uint8_t *out,
                uint32_t outLen) {
    // The letters array holds 16 bytes and round i needs i + 1 of them, so round 15, sixteen times
    // 'P', is the last that fits.
    if (outLen > 16 * 16) return false;
    uint8_t letters[16];
    uint8_t inner[20];
    uint8_t block[16];
    for (uint32_t i = 0, done = 0; done < outLen; ++i, done += 16) {
        std::memset(letters, 'A' + static_cast<int>(i), i + 1);
        _svHasher sha1(kHashSha1);
        sha1.update(letters, i + 1);
        sha1.update(secret, secretLen);
        sha1.update(seed, seedLen);
        sha1.final(inner);
        _svHasher md5(kHashMd5);
        md5.update(secret, secretLen);
        md5.update(inner, 20);
        md5.final(block);
        std::memcpy(out + done, block, outLen - done < 16 ? outLen - done : 16);
    }
    secureWipe(inner, sizeof(inner));
    secureWipe(block, sizeof(block));
    return true;
}

void ssl3Finished(const uint8_t *transcript, uint32_t transcriptLen, const char *sender, const uint8_t *master,
                  uint32_t masterLen, uint8_t out[36]) {
    const int hashes[2] = {kHashMd5, kHashSha1};
    // The pad lengths belong to the hashes in the same position: 48 bytes for MD5, 40 for SHA-1.
    const uint32_t padLens[2] = {48, 40};
    uint8_t pad[48];
    uint8_t inner[20];
    for (int h = 0; h < 2; ++h) {
        std::memset(pad, 0x36, padLens[h]);
        _svHasher in(hashes[h]);
        in.update(transcript, transcriptLen);
        in.update(sender, 4);
        in.update(master, masterLen);
        in.update(pad, padLens[h]);
        in.final(inner);
        std::memset(pad, 0x5c, padLens[h]);
        _svHasher outer(hashes[h]);
        outer.update(master, masterLen);
        outer.update(pad, padLens[h]);
        // An MD5 digest fills only 16 of the 20 bytes of inner. Its result goes to out[0..15], the
        // SHA-1 result to out[16..35].
        outer.update(inner, h == 0 ? 16 : 20);
        outer.final(out + (h == 0 ? 0 : 16));
    }
    secureWipe(inner, sizeof(inner));
}

} // namespace sarvik
