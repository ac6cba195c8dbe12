/*
 * Gives callers random bytes through one interface, drawn either from the process-wide generator
 * or from a Fortuna generator of their own. In the Fortuna core, entropy events go round the hash
 * pools, a reseed hashes the pools that are due into the key, and a request is served by
 * encrypting a running counter under that key. Each change of the key is followed by rekey(),
 * since otherwise the cipher would go on working with the key before it. The core does no locking;
 * that is left to the wrapper that threads share.
 */
#include "sdk/crypto/random/prng.h"

#include "sdk/codecs/base64.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/crypto/sha2.h"

#include <cstring>

namespace sarvik {

// The defaults fail, so a source that does not override one of them reports that it cannot do the
// work.
bool _svPrng::resetPrng(LogBase &) {
    return false;
}

bool _svPrng::addEntropy(const uint8_t *, unsigned, LogBase &) {
    return false;
}

bool _svPrng::reseed(LogBase &) {
    return false;
}

bool _svPrng::genRandom(unsigned, DataBuffer &, LogBase &) {
    return false;
}

bool _svPrng::importEntropy(const StringBuffer &, LogBase &) {
    return false;
}

bool _svPrng::exportEntropy(StringBuffer &out, LogBase &) {
    out.clear();
    return false;
}

// ---------------------------------------------------------------------------------------------

_svPrngR250::_svPrngR250() {
    m_pending.setSecure(true);
}

// Leaves the shared generator and the pending bytes alone, because other handles draw from the
// same generator.
bool _svPrngR250::resetPrng(LogBase &) {
    return true;
}

bool _svPrngR250::addEntropy(const uint8_t *data, unsigned length, LogBase &) {
    return m_pending.append(data, length);
}

// Bytes given to addEntropy() reach the shared generator only here. They are dropped even if the
// mix fails, so no byte is offered twice.
bool _svPrngR250::reseed(LogBase &) {
    const bool ok = r250Reseed(m_pending);
    m_pending.secureClear();
    return ok;
}

bool _svPrngR250::genRandom(unsigned n, DataBuffer &out, LogBase &log) {
    return genRandomBytesDbLog(n, out, log);
}

bool _svPrngR250::importEntropy(const StringBuffer &base64, LogBase &log) {
    return r250ImportEntropy(base64.getString(), log);
}

bool _svPrngR250::exportEntropy(StringBuffer &out, LogBase &) {
    return r250ExportEntropy(out);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Carries from the low byte upwards: ff 01 becomes 00 02, and sixteen ff bytes wrap to zero.
void incrementLe(uint8_t counter[16]) {
    for (unsigned i = 0; i < 16; ++i)
        if (++counter[i] != 0) break;
}

} // namespace

_svFortunaCore::_svFortunaCore()
    : m_pools(), m_started(), m_key(), m_counter(), m_nextPool(0), m_pool0Bytes(0), m_requests(0), m_reseedCount(0) {
    rekey();
}

_svFortunaCore::~_svFortunaCore() {
    reset();
}

void _svFortunaCore::rekey() {
    m_cipher.setKey(m_key, sizeof(m_key));
}

void _svFortunaCore::reset() {
    for (unsigned i = 0; i < kPools; ++i) {
        m_pools[i].initialize();
        m_started[i] = false;
    }
    m_nextPool = 0;
    m_pool0Bytes = 0;
    m_requests = 0;
    m_reseedCount = 0;
    secureWipe(m_key, sizeof(m_key));
    rekey();
    secureWipe(m_counter, sizeof(m_counter));
}

// Bytes past the 32nd are ignored, so a caller with more must split them into several events. Null
// or empty input does not use up a pool's turn.
void _svFortunaCore::addEntropy(const uint8_t *data, unsigned length) {
    if (data == nullptr || length == 0) return;
    const unsigned n = length < 32 ? length : 32;
    const unsigned pool = m_nextPool % kPools;
    const uint8_t header[2] = {0, static_cast<uint8_t>(n)}; // source number, length
    m_pools[pool].update(header, 2);
    m_pools[pool].update(data, n);
    m_started[pool] = true;
    if (pool == 0) m_pool0Bytes += n;
    m_nextPool = (pool + 1) % kPools;
}

// The new key is SHA-256 of the old key and the digests of the pools whose turn it is: pool i
// takes part in every 2^i-th reseed. A pool continues from its own digest.
void _svFortunaCore::reseed() {
    ++m_reseedCount;
    _svSha2 h(256);
    h.update(m_key, sizeof(m_key));
    uint8_t d[32];
    // The count was raised first, so it is at least 1 on the first reseed. Reseed 4 takes pools 0,
    // 1 and 2 and stops at pool 3, as 4 & 7 is not zero; reseed 5 takes pool 0 alone. Stopping at
    // the first miss is enough: a count not divisible by 2^i is not divisible by a higher power of
    // two either.
    for (unsigned i = 0; i < kPools && (i == 0 || (m_reseedCount & ((1ull << i) - 1)) == 0); ++i) {
        if (!m_started[i]) continue;
        m_pools[i].final(d);
        h.update(d, sizeof(d));
        m_pools[i].update(d, sizeof(d));
    }
    h.final(m_key);
    secureWipe(d, sizeof(d));
    rekey();
    incrementLe(m_counter);
    m_pool0Bytes = 0;
    m_requests = 0;
}

// The old key is hashed in first, so the bytes add to the state instead of replacing it. The
// request and reseed counts stay as they are, which leaves the pools' schedule undisturbed.
void _svFortunaCore::mixIntoKey(const uint8_t *data, unsigned length) {
    _svSha2 h(256);
    h.update(m_key, sizeof(m_key));
    h.update(data, length);
    h.final(m_key);
    rekey();
    incrementLe(m_counter);
}

void _svFortunaCore::nextCounterBlocks(uint8_t *blocks, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        std::memcpy(blocks + 16 * i, m_counter, 16);
        incrementLe(m_counter);
    }
    m_cipher.encryptBlocks(blocks, blocks, count);
}

bool _svFortunaCore::generate(uint8_t *out, unsigned n, LogBase &log) {
    if (n == 0) return true;
    if (out == nullptr) return false;
    ++m_requests;
    // Only pool 0 is measured, because it takes part in every reseed. With full 32-byte events
    // after a reset, it gets the 1st and the 33rd, so the 33rd brings it to 64.
    if (m_requests >= 10 || m_pool0Bytes >= 64) reseed();
    if (m_reseedCount == 0) {
        log.logError("Generator not seeded.");
        return false;
    }
    uint8_t blocks[16 * 16];
    for (unsigned done = 0; done < n;) {
        const unsigned want = n - done < sizeof(blocks) ? n - done : static_cast<unsigned>(sizeof(blocks));
        // Rounds up to whole blocks: for n = 300 the first pass makes 16 blocks (256 bytes), the
        // second makes 3 for the remaining 44 bytes and drops the last 4.
        nextCounterBlocks(blocks, (want + 15) / 16);
        std::memcpy(out + done, blocks, want);
        done += want;
    }
    // Rekey, so that the bytes just given cannot be recomputed from a later state.
    nextCounterBlocks(m_key, 2);
    rekey();
    secureWipe(blocks, sizeof(blocks));
    return true;
}

bool _svFortunaCore::exportPools(DataBuffer &digests) {
    uint8_t d[32];
    bool ok = true;
    for (unsigned i = 0; i < kPools && ok; ++i) {
        // Pools without an event are skipped, so a digest's place in the output need not be its
        // pool's number.
        if (!m_started[i]) continue;
        m_pools[i].final(d);
        m_pools[i].update(d, sizeof(d));
        ok = digests.append(d, sizeof(d));
    }
    secureWipe(d, sizeof(d));
    return ok;
}

void _svFortunaCore::stateDigest(uint8_t out[32]) {
    static const char kLabel[] = "Fortuna state digest";
    _svSha2 h(256);
    // The label, hashed with its terminating zero, sets this digest apart from the key updates,
    // which hash the key first.
    h.update(kLabel, sizeof(kLabel));
    h.update(m_key, sizeof(m_key));
    h.update(m_counter, sizeof(m_counter));
    h.final(out);
}

// ---------------------------------------------------------------------------------------------

bool _svPrngFortuna::resetPrng(LogBase &) {
    CritSecExitor lock(this);
    m_core.reset();
    return true;
}

bool _svPrngFortuna::addEntropy(const uint8_t *data, unsigned length, LogBase &log) {
    LogContextExitor logCtx(log, "fortunaAddEntropy");
    CritSecExitor lock(this);
    m_core.addEntropy(data, length);
    return true;
}

bool _svPrngFortuna::reseed(LogBase &log) {
    LogContextExitor logCtx(log, "fortunaReseed");
    CritSecExitor lock(this);
    m_core.reseed();
    return true;
}

void _svPrngFortuna::mixIntoKey(const uint8_t *data, unsigned length) {
    CritSecExitor lock(this);
    m_core.mixIntoKey(data, length);
}

bool _svPrngFortuna::generate(uint8_t *out, unsigned n, LogBase &log) {
    CritSecExitor lock(this);
    return m_core.generate(out, n, log);
}

bool _svPrngFortuna::genRandom(unsigned n, DataBuffer &out, LogBase &log) {
    if (n == 0) return true;
    uint8_t *dst = out.getAppendPtr(n);
    if (dst == nullptr || !generate(dst, n, log)) return false;
    // The size grows only after the bytes are there, so a failed draw adds nothing to out.
    out.addToSize(n);
    return true;
}

bool _svPrngFortuna::importEntropy(const StringBuffer &base64, LogBase &log) {
    DataBuffer bytes;
    bytes.setSecure(true);
    decodeBase64(base64.getString(), base64.getSize(), bytes);
    // Pieces go to whichever pools are next in turn and reach the key only at a later reseed. Of
    // 70 decoded bytes, two pieces are used and the last 6 are left out.
    for (uint32_t i = 0; i < kPools && 32 * (i + 1) <= bytes.getSize(); ++i)
        if (!addEntropy(bytes.getData() + 32 * i, 32, log)) return false;
    return true;
}

bool _svPrngFortuna::exportEntropy(StringBuffer &out, LogBase &) {
    out.clear();
    DataBuffer digests;
    digests.setSecure(true);
    CritSecExitor lock(this);
    return m_core.exportPools(digests) && encodeBase64(digests.getData(), digests.getSize(), out);
}

void _svPrngFortuna::stateDigest(uint8_t out[32]) {
    CritSecExitor lock(this);
    m_core.stateDigest(out);
}

} // namespace sarvik
