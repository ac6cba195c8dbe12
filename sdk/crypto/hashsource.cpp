// The data-source forms of the hashes: a _svDataSource read to its end in chunks, each chunk
// copied when asked, hashed and reported to the progress monitor, which may abort the digest.
#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/hashalg.h"

namespace sarvik {

namespace {

constexpr uint32_t kReadChunk = 20000; // bytes read from the source at a time
// The tree hash reads up to one whole leaf at a time.
constexpr uint32_t kTreeLeaf = _svSha256Tree::kLeafSize;

using UpdateFn = void (*)(void *hasher, const uint8_t *data, uint32_t len);

// Reads the source to its end and feeds every chunk to update. False when the read buffer cannot be
// had, a read fails or the monitor asks to stop (logged as abortText).
bool feedSource(_svDataSource &source, ProgressMonitor *pm, LogBase &log, DataBuffer *copy, uint32_t chunk,
                const char *abortText, void *hasher, UpdateFn update, uint64_t *total = nullptr) {
    ByteArrayOwner buffer(newByteArray(static_cast<size_t>(chunk) + 8));
    if (!buffer.m_array) return false;
    while (!source.endOfStream()) {
        uint32_t n = 0;
        // n receives the number of bytes read, which may be less than chunk, so the steps below
        // use n and not chunk.
        if (!source.readSourcePM(buffer.m_array, chunk, &n, pm, log)) return false;
        // An empty read does not end the loop; only endOfStream does.
        if (n == 0) continue;
        // The copy is extended before the chunk is hashed. After a later failure it still holds
        // the chunks read so far, so a caller that gets false has to expect a partly filled copy.
        if (copy && !copy->append(buffer.m_array, n)) return false;
        update(hasher, buffer.m_array, n);
        if (total) *total += n;
        // The monitor is asked after the chunk was copied and hashed, so an abort takes effect
        // between chunks and the last chunk read is already in both.
        if (pm && pm->consumeProgress(n, log)) {
            log.logError(abortText);
            return false;
        }
    }
    return true;
}

// Lets feedSource stay an ordinary function: the hasher travels as a void pointer and is cast back
// here. H must be the very type whose address was passed, since the cast cannot check it.
template <class H> void updateWith(void *h, const uint8_t *data, uint32_t len) {
    static_cast<H *>(h)->update(data, len);
}

// The hashers that write their digest whether or not the stream was read to the end (callers
// ignore the digest of a false result).
template <class H>
bool digestAlways(H &h, _svDataSource &source, ProgressMonitor *pm, LogBase &log, uint8_t *out, DataBuffer *copy,
                  const char *abortText) {
    if (!out) return false;
    // Drops whatever the hasher held before, so an object that was already used gives the digest
    // of this source alone.
    h.initialize();
    const bool ok = feedSource(source, pm, log, copy, kReadChunk, abortText, &h, updateWith<H>);
    h.final(out);
    return ok;
}

// The SHA-2 hashers write nothing unless the stream was read to the end.
bool sha2Source(int bits, const char *abortText, _svDataSource &source, uint8_t *out, ProgressMonitor *pm, LogBase &log,
                DataBuffer *copy) {
    // A null out is refused before the source is touched, so no input is consumed.
    if (!out) return false;
    _svSha2 h(bits);
    if (!feedSource(source, pm, log, copy, kReadChunk, abortText, &h, updateWith<_svSha2>)) return false;
    h.final(out);
    return true;
}

// The sponge does not know its own rate, and feedSource hands its callback a single pointer, so
// the two travel together.
struct Sha3Run {
    _svSha3 sponge;
    unsigned rateLanes;
};

void updateSha3(void *h, const uint8_t *data, uint32_t len) {
    Sha3Run *run = static_cast<Sha3Run *>(h);
    run->sponge.absorb(data, len, run->rateLanes);
}

// The result is false in each case, so that a caller can log the refusal and return in one
// statement.
bool refuseId(int id, LogBase &log) {
    log.logError("Invalid hash algorithm ID for hashing data source");
    StringBuffer sb;
    (void)sb.appendInt(id); // log text
    log.logDataStr("hashAlg", sb.getString());
    return false;
}

} // namespace

// The object itself is the running hasher, so a message begun in it earlier is discarded.
bool _svMd5::digestSource(_svDataSource &source, ProgressMonitor *pm, LogBase &log, uint8_t *out, DataBuffer *copy) {
    return digestAlways(*this, source, pm, log, out, copy, "Digest MD5 aborted by application");
}

bool sha1DigestSource(_svDataSource &source, ProgressMonitor *pm, LogBase &log, uint8_t *out, DataBuffer *copy) {
    _svSha1 h;
    return digestAlways(h, source, pm, log, out, copy, "Digest SHA1 aborted by application");
}

bool _svMd2::digestSource(_svDataSource &source, ProgressMonitor *pm, LogBase &log, uint8_t *out, DataBuffer *copy) {
    return digestAlways(*this, source, pm, log, out, copy, "Digest MD2 aborted by application");
}

bool _svMd4::digestSource(_svDataSource &source, ProgressMonitor *pm, LogBase &log, uint8_t *out, DataBuffer *copy) {
    return digestAlways(*this, source, pm, log, out, copy, "MD4 aborted by application");
}

// One method serves the different digest widths. digestLength is in bytes, so 20 gives the text
// "RIPEMD160 aborted by application". The buffer has to outlive the call below, which uses its
// characters when the monitor aborts.
bool _svRipemd::digestSource(_svDataSource &source, ProgressMonitor *pm, LogBase &log, uint8_t *out, DataBuffer *copy) {
    StringBuffer abortText; // log text that fits the inline buffer
    (void)abortText.append("RIPEMD");
    (void)abortText.appendUint(digestLength() * 8);
    (void)abortText.append(" aborted by application");
    return digestAlways(*this, source, pm, log, out, copy, abortText.getString());
}

bool _svSha2::calcSha256Source(_svDataSource &source, uint8_t *out, ProgressMonitor *pm, LogBase &log,
                               DataBuffer *copy) {
    return sha2Source(256, "SHA-256 aborted by application", source, out, pm, log, copy);
}
bool _svSha2::calcSha384Source(_svDataSource &source, uint8_t *out, ProgressMonitor *pm, LogBase &log,
                               DataBuffer *copy) {
    return sha2Source(384, "SHA-384 aborted by application", source, out, pm, log, copy);
}
bool _svSha2::calcSha512Source(_svDataSource &source, uint8_t *out, ProgressMonitor *pm, LogBase &log,
                               DataBuffer *copy) {
    return sha2Source(512, "SHA-512 aborted by application", source, out, pm, log, copy);
}

bool _svSha2::calcSha256TreeHashSource(_svDataSource &source, uint8_t *out, ProgressMonitor *pm, LogBase &log,
                                       DataBuffer *copy) {
    if (!out) return false;
    // The tree cuts its leaves at exactly 1 MiB itself, so short reads do not move the leaf edges.
    _svSha256Tree tree(false);
    // Counts the bytes so that an empty source can be told apart at the end. It has 64 bits
    // because a 32-bit count would be back at 0 after exactly 4 GiB.
    uint64_t total = 0;
    if (!feedSource(source, pm, log, copy, kTreeLeaf, "SHA256 tree hash aborted by application", &tree,
                    updateWith<_svSha256Tree>, &total))
        return false;
    // An empty source is refused here, unlike in the other digests of this group, and out is then
    // left unwritten.
    return total != 0 && tree.final(out);
}

bool sha3DigestSource(_svDataSource &source, unsigned rateLanes, unsigned digestLen, uint8_t *out, ProgressMonitor *pm,
                      LogBase &log, DataBuffer *copy) {
    if (!out) return false;
    // The rate stored here serves each absorb and must equal the one given to finalize below.
    Sha3Run run{_svSha3(), rateLanes};
    if (!feedSource(source, pm, log, copy, kReadChunk, "SHA3 aborted by application", &run, updateSha3)) return false;
    run.sponge.finalize(out, rateLanes, digestLen);
    return true;
}
// The pairs of rate and digest length in these four forms follow the rule used in hashDataSource:
// rate = 25 - digestLen / 4.
bool sha3_224DigestSource(_svDataSource &source, uint8_t *out, ProgressMonitor *pm, LogBase &log, DataBuffer *copy) {
    return sha3DigestSource(source, 18, 28, out, pm, log, copy);
}
bool sha3_256DigestSource(_svDataSource &source, uint8_t *out, ProgressMonitor *pm, LogBase &log, DataBuffer *copy) {
    return sha3DigestSource(source, 17, 32, out, pm, log, copy);
}
bool sha3_384DigestSource(_svDataSource &source, uint8_t *out, ProgressMonitor *pm, LogBase &log, DataBuffer *copy) {
    return sha3DigestSource(source, 13, 48, out, pm, log, copy);
}
bool sha3_512DigestSource(_svDataSource &source, uint8_t *out, ProgressMonitor *pm, LogBase &log, DataBuffer *copy) {
    return sha3DigestSource(source, 9, 64, out, pm, log, copy);
}

// Picks the hasher for the id, lets it fill a local digest and appends that to out only on
// success. The copy is filled while reading, so unlike out it may have grown when the result is
// false.
bool hashDataSource(_svDataSource &source, int id, DataBuffer *copy, DataBuffer &out, ProgressMonitor *pm,
                    LogBase &log) {
    uint8_t digest[kMaxHashLen];
    // Takes a temporary hasher and calls its digestSource. Inside the lambda the parameter has a
    // name, so the non-const method can be called on it, and the temporary lives until the call is
    // over.
    auto withObject = [&](auto &&hasher) { return hasher.digestSource(source, pm, log, digest, copy); };
    bool ok;
    switch (id) {
    case kHashSha1:
    // This id runs the full SHA-1; the append at the end takes just the length the registry gives
    // for the id.
    case kHashSha1_96:
        ok = sha1DigestSource(source, pm, log, digest, copy);
        break;
    case kHashMd5:
        ok = withObject(_svMd5());
        break;
    case kHashSha256:
        ok = _svSha2::calcSha256Source(source, digest, pm, log, copy);
        break;
    case kHashSha384:
        ok = _svSha2::calcSha384Source(source, digest, pm, log, copy);
        break;
    case kHashSha512:
        ok = _svSha2::calcSha512Source(source, digest, pm, log, copy);
        break;
    case kHashSha3_224:
    case kHashSha3_256:
    case kHashSha3_384:
    case kHashSha3_512: {
        const unsigned len = unsigned(hashAlgIdToLen(id));
        // The capacity of SHA-3 is twice the digest length, which is len / 4 lanes of 8 bytes. For
        // len 32 that is 8 lanes, leaving a rate of 25 - 8 = 17; for len 64 it is 16, leaving 9.
        ok = sha3DigestSource(source, 25 - len / 4, len, digest, pm, log, copy);
        break;
    }
    case kHashMd2:
        ok = withObject(_svMd2());
        break;
    case kHashMd4:
        ok = withObject(_svMd4());
        break;
    case kHashRipemd128:
        ok = withObject(Ripemd128());
        break;
    case kHashRipemd160:
        ok = withObject(Ripemd160());
        break;
    case kHashRipemd256:
        ok = withObject(Ripemd256());
        break;
    case kHashRipemd320:
        ok = withObject(Ripemd320());
        break;
    case kHashSha256TreeHash:
        ok = _svSha2::calcSha256TreeHashSource(source, digest, pm, log, copy);
        break;
    default:
        // Returns at once, before anything is read from the source or added to copy or out.
        return refuseId(id, log);
    }
    // digest has meaningful bytes only when ok is true, so the order of the two operands matters.
    return ok && out.append(digest, static_cast<size_t>(hashAlgIdToLen(id)));
}

} // namespace sarvik
