// Streamed encryption: a data source read in chunks, encrypted under one context and written to an
// output as it goes.

#include "sdk/core/datasource.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/crypto/cipher/crypt.h"

namespace sarvik {

namespace {

constexpr uint32_t kLargeChunk = 64000;
constexpr uint32_t kSmallChunk = 6400;

// Room for one chunk (and a block of padding); the small size when memory is short.
uint32_t reserveChunk(DataBuffer &in) {
    if (in.ensureCapacity(kLargeChunk + 64)) return kLargeChunk;
    if (in.ensureCapacity(kSmallChunk + 64)) return kSmallChunk;
    return 0;
}

} // namespace

bool _svCrypt::encryptSourceToOutput(_svSymSettings &settings, _svDataSource &source, uint64_t total, _svOutput &out,
                                     _svIoParams &io, LogBase &log) {
    LogContextExitor ctxLog(log, "encryptSourceToOutput");
    _svCryptContext ctx;
    if (!ctx.loadIv(blockSize, settings, log)) return false;
    DataBuffer in, chunkOut;
    in.setSecure(true);
    chunkOut.setSecure(true);
    const uint32_t chunk = reserveChunk(in);
    if (chunk == 0) {
        log.logError("Unable to allocate input buffer.");
        return false;
    }
    if (source.endOfStream() || total == 0) return true;

    uint64_t count = 0;
    bool keyed = false;
    while (count < total) {
        chunkOut.clear();
        const uint32_t want = total - count < chunk ? static_cast<uint32_t>(total - count) : chunk;
        uint32_t n = 0;
        in.clear();
        if (!source.readSourcePM(in.getData(), want, &n, io.getProgressMonitor(), log)) {
            log.logError("Failed to read next chunk from data source");
            return false;
        }
        in.setSize(n);
        if (n == 0 && !source.endOfStream()) continue; // nothing this time, but more to come
        const bool first = count == 0;
        count += n;
        const bool last = source.endOfStream() || count == total;
        if (last && first) {
            if (!encryptAll(settings, in, chunkOut, log)) return false;
            return chunkOut.getSize() == 0 || out.writeDb(chunkOut, io, log);
        }
        if (n == 0) {
            // Stopping here would leave the held-back bytes, the padding and the tag unwritten.
            log.logError("Data source did not contain the full amount expected.");
            return false;
        }
        if (!keyed) {
            if (!initCrypt(true, settings, &ctx, log)) return false;
            if (!aeadSetup(true, &ctx, settings, log)) {
                log.logError(settings.cipherMode == CIPHER_MODE_GCM ? "gcm_encrypt_setup failed."
                                                                    : "aead_encrypt_setup failed.");
                return false;
            }
            keyed = true;
        }
        if (!encryptChunk(&ctx, settings, last, in, chunkOut, log)) {
            log.logError("Failed to encrypt data source to output...");
            return false;
        }
        if (chunkOut.getSize() && !out.writeDb(chunkOut, io, log)) return false;
        if (last) return true;
    }
    return true;
}

} // namespace sarvik
