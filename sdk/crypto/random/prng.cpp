#include "sdk/crypto/random/prng.h"

#include "sdk/codecs/base64.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/crypto/sha2.h"

#include <cstring>

namespace sarvik {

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

bool _svPrngR250::resetPrng(LogBase &) {
    return true;
}

bool _svPrngR250::addEntropy(const uint8_t *data, unsigned length, LogBase &) {
    return m_pending.append(data, length);
}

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

void incrementLe(uint8_t counter[16]) {
    for (unsigned i = 0; i < 16; ++i)
        if (++counter[i] != 0) break;
}

} // namespace

_svPrngFortuna::_svPrngFortuna()
    : m_pools(), m_key(), m_counter(), m_nextPool(0), m_pool0Bytes(0), m_requests(0), m_reseedCount(0) {
    rekey();
}

_svPrngFortuna::~_svPrngFortuna() {
    CritSecExitor lock(this);
    for (_svSha2 *&p : m_pools) {
        delete p;
        p = nullptr;
    }
    secureWipe(m_key, sizeof(m_key));
    secureWipe(m_counter, sizeof(m_counter));
}

void _svPrngFortuna::rekey() {
    m_cipher.setKey(m_key, sizeof(m_key));
}

bool _svPrngFortuna::resetPrng(LogBase &) {
    CritSecExitor lock(this);
    for (_svSha2 *&p : m_pools) {
        delete p;
        p = nullptr;
    }
    m_nextPool = 0;
    m_pool0Bytes = 0;
    m_requests = 0;
    m_reseedCount = 0;
    secureWipe(m_key, sizeof(m_key));
    rekey();
    secureWipe(m_counter, sizeof(m_counter));
    return true;
}

bool _svPrngFortuna::addEntropy(const uint8_t *data, unsigned length, LogBase &log) {
    LogContextExitor logCtx(log, "fortunaAddEntropy");
    if (data == nullptr || length == 0) return true;
    CritSecExitor lock(this);
    const unsigned n = length < 32 ? length : 32;
    if (m_nextPool >= kPools) m_nextPool = 0;
    _svSha2 *&pool = m_pools[m_nextPool];
    if (pool == nullptr) {
        pool = _svSha2::createSha256();
        if (pool == nullptr) return false;
    }
    const uint8_t header[2] = {0, static_cast<uint8_t>(n)}; // source number, length
    pool->update(header, 2);
    pool->update(data, n);
    if (m_nextPool == 0) m_pool0Bytes += n;
    m_nextPool = (m_nextPool + 1) % kPools;
    return true;
}

bool _svPrngFortuna::reseed(LogBase &log) {
    CritSecExitor lock(this);
    return fortunaReseed(log);
}

// The new key is SHA-256 of the old key and the digests of the pools whose turn it is: pool i
// takes part in every 2^i-th reseed. A pool continues from its own digest.
bool _svPrngFortuna::fortunaReseed(LogBase &log) {
    LogContextExitor logCtx(log, "fortunaReseed");
    ++m_reseedCount;
    _svSha2 h(256);
    h.update(m_key, sizeof(m_key));
    uint8_t d[32];
    for (unsigned i = 0; i < kPools && (i == 0 || (m_reseedCount & ((1ull << i) - 1)) == 0); ++i) {
        if (m_pools[i] == nullptr) continue;
        m_pools[i]->final(d);
        h.update(d, sizeof(d));
        m_pools[i]->update(d, sizeof(d));
    }
    h.final(m_key);
    secureWipe(d, sizeof(d));
    rekey();
    incrementLe(m_counter);
    m_pool0Bytes = 0;
    m_requests = 0;
    return true;
}

void _svPrngFortuna::mixIntoKey(const uint8_t *data, unsigned length) {
    CritSecExitor lock(this);
    _svSha2 h(256);
    h.update(m_key, sizeof(m_key));
    h.update(data, length);
    h.final(m_key);
    rekey();
    incrementLe(m_counter);
}

void _svPrngFortuna::nextCounterBlocks(uint8_t *blocks, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        std::memcpy(blocks + 16 * i, m_counter, 16);
        incrementLe(m_counter);
    }
    m_cipher.encryptBlocks(blocks, blocks, count);
}

bool _svPrngFortuna::generate(uint8_t *out, unsigned n, LogBase &log) {
    if (n == 0) return true;
    if (out == nullptr) return false;
    CritSecExitor lock(this);
    ++m_requests;
    if ((m_requests >= 10 || m_pool0Bytes >= 64) && !fortunaReseed(log)) {
        log.logError("Reseed failed.");
        return false;
    }
    if (m_reseedCount == 0) {
        log.logError("Generator not seeded.");
        return false;
    }
    uint8_t blocks[16 * 16];
    for (unsigned done = 0; done < n;) {
        const unsigned want = n - done < sizeof(blocks) ? n - done : static_cast<unsigned>(sizeof(blocks));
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

bool _svPrngFortuna::genRandom(unsigned n, DataBuffer &out, LogBase &log) {
    if (n == 0) return true;
    uint8_t *dst = out.getAppendPtr(n);
    if (dst == nullptr || !generate(dst, n, log)) return false;
    out.addToSize(n);
    return true;
}

bool _svPrngFortuna::importEntropy(const StringBuffer &base64, LogBase &log) {
    DataBuffer bytes;
    bytes.setSecure(true);
    decodeBase64(base64.getString(), base64.getSize(), bytes);
    for (uint32_t i = 0; i < kPools && 32 * (i + 1) <= bytes.getSize(); ++i)
        if (!addEntropy(bytes.getData() + 32 * i, 32, log)) return false;
    return true;
}

bool _svPrngFortuna::exportEntropy(StringBuffer &out, LogBase &) {
    out.clear();
    CritSecExitor lock(this);
    DataBuffer digests;
    digests.setSecure(true);
    uint8_t d[32];
    for (_svSha2 *pool : m_pools) {
        if (pool == nullptr) continue;
        pool->final(d);
        pool->update(d, sizeof(d));
        if (!digests.append(d, sizeof(d))) {
            secureWipe(d, sizeof(d));
            return false;
        }
    }
    secureWipe(d, sizeof(d));
    return encodeBase64(digests.getData(), digests.getSize(), out);
}

void _svPrngFortuna::stateDigest(uint8_t out[32]) {
    CritSecExitor lock(this);
    static const char kLabel[] = "Fortuna state digest";
    _svSha2 h(256);
    h.update(kLabel, sizeof(kLabel));
    h.update(m_key, sizeof(m_key));
    h.update(m_counter, sizeof(m_counter));
    h.final(out);
}

} // namespace sarvik
