// gzip members (RFC 1952). Reading goes through a small bounds-checked reader over the data source:
// every field is read with an exact count, and an extra field is skipped in pieces, so nothing in
// a header decides how much memory is allocated.
#include "sdk/codecs/gzip.h"

#include <new>

#include "sdk/codecs/inflate.h"
#include "sdk/codecs/zlibstream.h"
#include "sdk/core/crc.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/paths.h"
#include "sdk/core/progress.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/systime.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

constexpr uint8_t kId1 = 0x1F;
constexpr uint8_t kId2 = 0x8B;
constexpr uint8_t kMethodDeflate = 8;
constexpr uint8_t kFlagHcrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kOsUnknownHere = 11; // the value this system has always written
constexpr uint32_t kInflateChunk = 32768;

uint32_t readLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void putLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads exact counts from a source and keeps the CRC-32 of everything read (the header check).
class ExactReader {
public:
    ExactReader(_svDataSource &src, uint32_t timeoutMs, _svIoParams &io, LogBase &log)
        : m_src(src), m_timeoutMs(timeoutMs), m_io(io), m_log(log) {}

    bool read(uint8_t *buf, uint32_t n) {
        uint32_t got = 0;
        while (got < n) {
            const uint32_t r = m_src.readSourceN(buf + got, n - got, m_io, m_timeoutMs, m_log);
            if (r == 0) return false;
            got += r;
        }
        m_crc.addBytes(buf, n);
        return true;
    }
    bool skip(uint32_t n) {
        uint8_t piece[256];
        while (n) {
            const uint32_t k = n < sizeof piece ? n : static_cast<uint32_t>(sizeof piece);
            if (!read(piece, k)) return false;
            n -= k;
        }
        return true;
    }
    // Reads through the terminating zero; *count receives the bytes read, the zero included.
    bool skipZeroTerminated(int64_t *count) {
        uint8_t b = 1;
        while (b != 0) {
            if (!read(&b, 1)) return false;
            ++*count;
        }
        return true;
    }
    uint32_t crc() const { return m_crc.getCrc(); }

private:
    _svDataSource &m_src;
    uint32_t m_timeoutMs;
    _svIoParams &m_io;
    LogBase &m_log;
    ZipCRC m_crc;
};

// Decompresses one member's DEFLATE data and checks its trailer.
bool unGzipMember(_svDataSource &src, _svOutput &out, _svIoParams &io, uint32_t timeoutMs, LogBase &log) {
    InflateState *st = new (std::nothrow) InflateState();
    if (!st) return false;
    st->setZlibFormat(false);
    st->setComputeCrc(true);
    bool ok = st->inflateSource(src, kInflateChunk, out, io, timeoutMs, log);
    if (!ok) log.logError("Inflate from source failed.");
    uint8_t trailer[8];
    if (ok && !ExactReader(src, timeoutMs, io, log).read(trailer, 8)) {
        log.logError("Failed to read the gzip trailer.");
        ok = false;
    }
    if (ok && readLe32(trailer) != st->getOutputCrc()) {
        log.logDataHex("trailerCrc", readLe32(trailer));
        log.logDataHex("computedCrc", st->getOutputCrc());
        log.logError("The gzip CRC-32 does not match the decompressed data.");
        ok = false;
    }
    if (ok && readLe32(trailer + 4) != static_cast<uint32_t>(st->getOutputSize())) {
        log.logDataUint("trailerSize", readLe32(trailer + 4));
        log.logError("The gzip size does not match the decompressed data.");
        ok = false;
    }
    delete st;
    return ok;
}

// After a member: true with *another when a further member begins; nothing more is fine, and so
// are bytes that do not start a member (ignored, as gzip does).
bool nextMember(_svDataSource &src, _svIoParams &io, uint32_t timeoutMs, LogBase &log, bool *another) {
    *another = false;
    uint8_t id[2];
    const uint32_t n = src.readSourceN(id, 2, io, timeoutMs, log);
    if (n == 0) return true;
    if (n == 2 && id[0] == kId1 && id[1] == kId2) {
        *another = true;
        return src.seekRelative(-2, log);
    }
    log.logInfo("Ignored the bytes that follow the gzip data.");
    return true;
}

} // namespace

int32_t consumeGzipHeader(_svDataSource &src, uint32_t timeoutMs, _svIoParams &io, LogBase &log) {
    LogContextExitor ctx(log, "consumeGzipHeader");
    ExactReader rd(src, timeoutMs, io, log);
    uint8_t h[10];
    if (!rd.read(h, 10)) {
        log.logError("Failed to read 1st 10 bytes.");
        return 0;
    }
    if (h[0] != kId1 || h[1] != kId2) {
        log.logError("Invalid GZip ID");
        log.logDataHexBytes("initialBytes", h, 10);
        return 0;
    }
    if (h[2] != kMethodDeflate) {
        log.logError("Invalid GZip compression method");
        return 0;
    }
    const uint8_t flags = h[3];
    int64_t length = 10;
    if (flags & kFlagExtra) {
        uint8_t x[2];
        if (!rd.read(x, 2)) {
            log.logError("Failed to read XLEN");
            return 0;
        }
        const uint32_t xlen = x[0] | static_cast<uint32_t>(x[1]) << 8;
        if (!rd.skip(xlen)) {
            log.logError("Failed to read extra field");
            return 0;
        }
        length += 2 + xlen;
    }
    if ((flags & kFlagName) && !rd.skipZeroTerminated(&length)) {
        log.logError("Failed to read original filename");
        return 0;
    }
    if ((flags & kFlagComment) && !rd.skipZeroTerminated(&length)) {
        log.logError("Failed to read comment");
        return 0;
    }
    if (flags & kFlagHcrc) {
        const uint32_t expected = rd.crc() & 0xFFFF;
        uint8_t c[2];
        if (!rd.read(c, 2)) {
            log.logError("Failed to read CRC");
            return 0;
        }
        if ((c[0] | static_cast<uint32_t>(c[1]) << 8) != expected) {
            log.logError("The gzip header CRC does not match the header.");
            return 0;
        }
        length += 2;
    }
    // A name or comment can run on for as long as the source does; the count stays in range.
    if (length > INT32_MAX) {
        log.logError("The gzip header is too long.");
        return 0;
    }
    return static_cast<int32_t>(length);
}

bool unGzipSource(_svDataSource &src, _svOutput &out, _svIoParams &io, LogBase &log, uint32_t timeoutMs) {
    LogContextExitor ctx(log, "unGzipSource");
    for (bool another = true; another;) {
        if (consumeGzipHeader(src, timeoutMs, io, log) == 0) return false;
        if (!unGzipMember(src, out, io, timeoutMs, log)) return false;
        if (!nextMember(src, io, timeoutMs, log, &another)) return false;
    }
    return true;
}

bool unGzipData(const DataBuffer &in, DataBuffer &out, LogBase &log, ProgressMonitor *pm) {
    out.clear();
    _svMemoryDataSource src;
    src.takeData(in.getData(), in.getSize());
    OutputDataBuffer sink(&out);
    _svIoParams io(pm);
    return unGzipSource(src, sink, io, log, 0);
}

bool inPlaceUnGzipFile(const char *utf8Path, int64_t startIndex, LogBase &log, ProgressMonitor *pm) {
    LogContextExitor ctx(log, "inPlaceUnGzipFile");
    if (!utf8Path || startIndex < 0) return false;
    _svFileDataSource src;
    if (!src.openDataSourceFileUtf8(utf8Path, log)) return false;
    StringBuffer tmpPath;
    tmpPath.append(utf8Path);
    tmpPath.append(".tmp");
    log.logDataStr("ungzipTempFile", tmpPath.getString());
    OutputFile *tmp = createOutputFile(tmpPath.getString(), log);
    if (!tmp) {
        log.logError("Failed to open temp file for ungzip.");
        return false;
    }
    bool ok = true;
    if (startIndex != 0) {
        log.logDataInt64("gzBeginIndex", startIndex);
        ok = src.copyNToOutputPM(*tmp, static_cast<uint64_t>(startIndex), pm, log);
    }
    if (ok) {
        _svIoParams io(pm);
        ok = unGzipSource(src, *tmp, io, log, 0);
    }
    if (!ok) log.logError("Failed to unGzip output file");
    tmp->closeOutputFile();
    delete tmp;
    src.closeFileDataSource();
    if (!ok) {
        deleteFileUtf8(tmpPath.getString(), &log);
        return false;
    }
    deleteFileUtf8(utf8Path, &log);
    if (!moveFileX(tmpPath.getString(), utf8Path, &log)) {
        log.logError("Failed to move temp file to destination");
        log.logDataStr("tmpFile", tmpPath.getString());
        log.logDataStr("destFile", utf8Path);
        return false;
    }
    return true;
}

bool writeGzipHeader(DataBuffer &out, XString &name, bool includeTime, const UnixTime64 &time, const DataBuffer &extra,
                     XString &comment, LogBase &log) {
    uint8_t flags = 0;
    if (!extra.isEmpty()) flags |= kFlagExtra;
    if (!name.isEmpty()) flags |= kFlagName;
    if (!comment.isEmpty()) flags |= kFlagComment;
    uint8_t h[10] = {kId1, kId2, kMethodDeflate, flags, 0, 0, 0, 0, 0, kOsUnknownHere};
    if (includeTime)
        putLe32(h + 4, time.getLow32());
    else if (log.isVerbose())
        log.logInfo("Not including file last-mod time in Gzip");
    out.append(h, sizeof h);
    if (flags & kFlagExtra) {
        // XLEN is 16 bits: longer extra data is cut to its size modulo 65,536.
        const uint32_t xlen = extra.getSize() & 0xFFFF;
        out.appendByte(static_cast<uint8_t>(xlen));
        out.appendByte(static_cast<uint8_t>(xlen >> 8));
        out.append(extra.getData(), xlen);
    }
    if (flags & kFlagName) out.append(name.getAnsi(), name.getSizeAnsi() + 1);
    if (flags & kFlagComment) out.append(comment.getAnsi(), comment.getSizeAnsi() + 1);
    return true;
}

bool deflateSourceWithCrc(_svDataSource &src, int level, _svOutput &out, uint32_t *crc, int64_t *size, _svIoParams &io,
                          LogBase &log) {
    src.setComputeCrc(true);
    const uint64_t before = src.getNumBytesRead();
    const bool ok = deflateFromSource(false, src, out, level, io, log);
    if (crc) *crc = src.getCrc32();
    if (size) *size = static_cast<int64_t>(src.getNumBytesRead() - before);
    return ok;
}

bool gzipSource(_svDataSource &src, int level, _svOutput &out, XString &name, bool includeTime, const UnixTime64 &time,
                const DataBuffer &extra, XString &comment, _svIoParams &io, LogBase &log) {
    LogContextExitor ctx(log, "gzipSource");
    DataBuffer header;
    writeGzipHeader(header, name, includeTime, time, extra, comment, log);
    if (!out.writeDb(header, io, log)) {
        log.logError("Failed to write gzip header to output");
        return false;
    }
    uint32_t crc = 0;
    int64_t size = 0;
    if (!deflateSourceWithCrc(src, level, out, &crc, &size, io, log)) {
        log.logError("Failed to deflate to output");
        return false;
    }
    uint8_t trailer[8];
    putLe32(trailer, crc);
    putLe32(trailer + 4, static_cast<uint32_t>(size));
    return out.writeData(trailer, sizeof trailer, io, log);
}

bool gzipData(const DataBuffer &in, int level, DataBuffer &out, LogBase &log, ProgressMonitor *pm) {
    _svMemoryDataSource src;
    src.takeData(in.getData(), in.getSize());
    OutputDataBuffer sink(&out);
    _svIoParams io(pm);
    XString none;
    DataBuffer noExtra;
    UnixTime64 noTime;
    return gzipSource(src, level, sink, none, false, noTime, noExtra, none, io, log);
}

} // namespace sarvik
