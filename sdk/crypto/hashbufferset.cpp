// The gather-list forms of the hashes and of HMAC: a _svBufferSet digested as the concatenation of
// its ranges, without a joint copy.
#include "sdk/core/bufferview.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/databuffer.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/hmac.h"

namespace sarvik {

namespace {

// A count above kMaxRanges is cut to kMaxRanges, which bounds the loops and the call below;
// entries past that limit do not enter the digest.
uint32_t rangesInUse(const _svBufferSet &set) {
    return set.count < _svBufferSet::kMaxRanges ? set.count : _svBufferSet::kMaxRanges;
}

// hashByteRanges returns the number of bytes written, and 0 for a null out or refused input, so
// the comparison turns that count into the result.
bool hashSet(const _svBufferSet &set, int id, uint8_t *out) {
    return hashByteRanges(set.pointers, set.lengths, rangesInUse(set), id, out) != 0;
}

template <class Hasher> void updateWithSet(Hasher &h, const _svBufferSet &set) {
    for (uint32_t i = 0; i < rangesInUse(set); ++i)
        h.update(set.pointers[i], set.lengths[i]);
}

} // namespace

bool hashBufferSet(const _svBufferSet &set, int id, uint8_t *out, LogBase &) {
    return hashSet(set, id, out);
}

// There is no result to test here: with a null out nothing is written and the caller is not told.
void sha1DigestBufferSet(const _svBufferSet &set, uint8_t *out, LogBase &) {
    hashSet(set, kHashSha1, out);
}

bool _svSha2::calcSha256BufferSet(const _svBufferSet &set, uint8_t *out, LogBase &) {
    return hashSet(set, kHashSha256, out);
}
bool _svSha2::calcSha384BufferSet(const _svBufferSet &set, uint8_t *out, LogBase &) {
    return hashSet(set, kHashSha384, out);
}
bool _svSha2::calcSha512BufferSet(const _svBufferSet &set, uint8_t *out, LogBase &) {
    return hashSet(set, kHashSha512, out);
}

// rateLanes counts the 8-byte lanes of the 25-lane state that take input. The same value must go
// to each absorb and to finalize, or the padding would land at the wrong place.
bool sha3DigestBufferSet(const _svBufferSet &set, unsigned rateLanes, unsigned digestLen, uint8_t *out) {
    if (!out) return false;
    _svSha3 sponge;
    for (uint32_t i = 0; i < rangesInUse(set); ++i)
        sponge.absorb(set.pointers[i], set.lengths[i], rateLanes);
    sponge.finalize(out, rateLanes, digestLen);
    return true;
}
// The rate is 25 lanes less twice the digest length: 28 bytes leave 200 - 56 = 144 bytes, or 18
// lanes. In the same way 32 bytes give 17, 48 give 13 and 64 give 9.
bool sha3_224DigestBufferSet(const _svBufferSet &set, uint8_t *out) {
    return sha3DigestBufferSet(set, 18, 28, out);
}
bool sha3_256DigestBufferSet(const _svBufferSet &set, uint8_t *out) {
    return sha3DigestBufferSet(set, 17, 32, out);
}
bool sha3_384DigestBufferSet(const _svBufferSet &set, uint8_t *out) {
    return sha3DigestBufferSet(set, 13, 48, out);
}
bool sha3_512DigestBufferSet(const _svBufferSet &set, uint8_t *out) {
    return sha3DigestBufferSet(set, 9, 64, out);
}

// Starts the object afresh, so a digest already running in it is lost.
void _svMd5::digestBufferSet(const _svBufferSet &set, uint8_t *out) {
    initialize();
    updateWithSet(*this, set);
    final(out);
}

void _svMd2::digestBufferSet(const _svBufferSet &set, uint8_t *out) {
    initialize();
    updateWithSet(*this, set);
    final(out);
}

bool Hmac::hmacBufferSet(const _svBufferSet &set, const void *key, uint32_t keyLen, int hashId, uint8_t *out,
                         LogBase &) {
    const uint32_t n = rangesInUse(set);
    _svHmacKey k;
    // Range 0 is not part of the message: the MAC covers ranges 1 to n - 1, so a set of three
    // ranges authenticates the last two. The test of n keeps n - 1 from wrapping for an empty set,
    // which gives the MAC of the empty message.
    return out && k.init(key, keyLen, hashId) && k.mac(set.pointers + 1, set.lengths + 1, n ? n - 1 : 0, out);
}

bool Hmac::hmacBufferSetDb(const _svBufferSet &set, const void *key, uint32_t keyLen, int hashId, DataBuffer &out,
                           LogBase &log) {
    uint8_t mac[kMaxHashLen];
    // The append runs only after a successful MAC, so out gets no bytes from an unfilled buffer.
    const bool ok = hmacBufferSet(set, key, keyLen, hashId, mac, log) &&
                    out.append(mac, static_cast<size_t>(hashAlgIdToLen(hashId)));
    secureWipe(mac, sizeof(mac));
    return ok;
}

} // namespace sarvik
