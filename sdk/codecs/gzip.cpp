// gzip members (RFC 1952). Reading goes through a small exact-count reader over the data source, and
// the fixed fields it returns are parsed with ByteReader; an extra field is skipped in pieces, so
// nothing in a header decides how much memory is allocated.
#include "sdk/codecs/gzip.h"

#include <unistd.h>

#include <memory>
#include <new>

#include "sdk/codecs/inflate.h"
#include "sdk/codecs/zlibstream.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/bytereader.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/crc.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/core/files.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/progress.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/systime.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

constexpr uint8_t kId1 = 0x1F;
constexpr uint8_t kId2 = 0x8B;
constexpr uint8_t kMethodDeflate = 8;
// Bits of the header's flag byte, each announcing one optional field. The fields follow the ten
// fixed bytes in the order extra, name, comment, header CRC.
constexpr uint8_t kFlagHcrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kOsUnknownHere = 11; // the value this system has always written
constexpr uint32_t kInflateChunk = 32768;

// Reads exact counts from a source and keeps the CRC-32 of everything read (the header check).
class ExactReader {
public:
    // Keeps references to the source, the I/O parameters and the log, so a reader must not outlive
    // them.
    ExactReader(_svDataSource &src, uint32_t timeoutMs, _svIoParams &io, LogBase &log)
        : m_src(src), m_timeoutMs(timeoutMs), m_io(io), m_log(log) {}

    // Loops because the source may deliver fewer bytes than asked for. A return of 0 before n
    // bytes have arrived is a failure; what was read until then is consumed from the source but
    // not added to the CRC.
    [[nodiscard]] bool read(uint8_t *buf, uint32_t n) {
        uint32_t got = 0;
        while (got < n) {
            const uint32_t r = m_src.readSourceN(buf + got, n - got, m_io, m_timeoutMs, m_log);
            if (r == 0) return false;
            got += r;
        }
        m_crc.addBytes(buf, n);
        return true;
    }
    // A little-endian 16-bit field.
    [[nodiscard]] bool readU16LE(uint16_t &v) {
        uint8_t b[2];
        return read(b, 2) && ByteReader(b, 2).getU16LE(v);
    }
    // Goes through read() rather than a seek, so that the skipped bytes still count in the header
    // CRC. 600 bytes are taken as 256, 256 and 88.
    [[nodiscard]] bool skip(uint32_t n) {
        uint8_t piece[256];
        while (n) {
            const uint32_t k = n < sizeof piece ? n : static_cast<uint32_t>(sizeof piece);
            if (!read(piece, k)) return false;
            n -= k;
        }
        return true;
    }
    // Reads through the terminating zero; *count receives the bytes read, the zero included.
    [[nodiscard]] bool skipZeroTerminated(int64_t *count) {
        // Starts non-zero so that the loop runs at least once. Reading single bytes keeps the
        // source exactly behind the zero, where the next field or the compressed data starts.
        uint8_t b = 1;
        while (b != 0) {
            if (!read(&b, 1)) return false;
            ++*count;
        }
        return true;
    }
    // The value so far; a caller that wants to compare it with a stored CRC has to take it before
    // reading that stored field.
    uint32_t crc() const { return m_crc.getCrc(); }

private:
    _svDataSource &m_src;
    uint32_t m_timeoutMs;
    _svIoParams &m_io;
    LogBase &m_log;
    ZipCRC m_crc;
};

// Decompresses one member's DEFLATE data and checks its trailer. *budget is what the output may
// still take; the member's size is taken from it.
bool unGzipMember(_svDataSource &src, _svOutput &out, _svIoParams &io, uint32_t timeoutMs, uint64_t *budget,
                  LogBase &log) {
    std::unique_ptr<InflateState> st(new (std::nothrow) InflateState());
    if (!st) return false;
    // A gzip member holds bare DEFLATE data: its own header and trailer take the place of the zlib
    // wrapper.
    st->setZlibFormat(false);
    st->setComputeCrc(true);
    // The limit for this member is what earlier members have left of the total, so many small
    // members cannot add up to more than one large one could.
    st->setOutputLimit(*budget);
    bool ok = st->inflateSource(src, kInflateChunk, out, io, timeoutMs, log);
    if (!ok) log.logError("Inflate from source failed.");
    uint8_t trailer[8];
    uint32_t trailerCrc = 0, trailerSize = 0;
    if (ok) {
        ByteReader t(trailer, sizeof trailer);
        // The eight trailer bytes are the CRC-32 and then the size, both little-endian. They are
        // read from where inflateSource left the source, so it has to stop right behind the
        // DEFLATE data. This reader's own CRC is not used.
        ok = ExactReader(src, timeoutMs, io, log).read(trailer, sizeof trailer) && t.getU32LE(trailerCrc) &&
             t.getU32LE(trailerSize);
        if (!ok) log.logError("Failed to read the gzip trailer.");
    }
    // By now the member's output has already gone to out, so a mismatch here can only be reported;
    // discarding the output is up to the callers.
    if (ok && trailerCrc != st->getOutputCrc()) {
        log.logDataHex("trailerCrc", trailerCrc);
        log.logDataHex("computedCrc", st->getOutputCrc());
        log.logError("The gzip CRC-32 does not match the decompressed data.");
        ok = false;
    }
    // The trailer holds the size modulo 2^32, so the real size is cut the same way: 5,368,709,120
    // bytes of output are compared as 1,073,741,824.
    if (ok && trailerSize != static_cast<uint32_t>(st->getOutputSize())) {
        log.logDataUint("trailerSize", trailerSize);
        log.logError("The gzip size does not match the decompressed data.");
        ok = false;
    }
    // UINT64_MAX stands for no limit and is never reduced. Otherwise the subtraction stops at 0
    // instead of wrapping: a budget of 1,000 is 700 after a member of 300 bytes.
    if (*budget != UINT64_MAX) *budget -= st->getOutputSize() < *budget ? st->getOutputSize() : *budget;
    return ok;
}

// After a member: true with *another when a further member begins; nothing more is fine, and so
// are bytes that do not start a member (ignored, as gzip does).
bool nextMember(_svDataSource &src, _svIoParams &io, uint32_t timeoutMs, LogBase &log, bool *another) {
    *another = false;
    uint8_t id[2];
    // Reading nothing is taken as the normal end of the data.
    const uint32_t n = src.readSourceN(id, 2, io, timeoutMs, log);
    if (n == 0) return true;
    if (n == 2 && id[0] == kId1 && id[1] == kId2) {
        *another = true;
        // The two id bytes are given back because consumeGzipHeader reads all ten fixed bytes
        // itself. The source must therefore be able to step back by two, or the whole operation
        // fails here.
        return src.seekRelative(-2, log);
    }
    log.logInfo("Ignored the bytes that follow the gzip data.");
    return true;
}

} // namespace

// Reads the fixed fields and whichever optional ones the flags announce, leaving the source at the
// first byte of the DEFLATE data. Gives the header's length in bytes, or 0 on failure, which no
// valid header can have. A header with only the name "a.txt" gives 10 + 6 = 16.
int32_t consumeGzipHeader(_svDataSource &src, uint32_t timeoutMs, _svIoParams &io, LogBase &log) {
    LogContextExitor ctx(log, "consumeGzipHeader");
    ExactReader rd(src, timeoutMs, io, log);
    uint8_t h[10];
    // Set over h before h is filled; the getU8 calls below run only once rd.read has succeeded.
    // Time, extra flags and system, the last six bytes, are read but not examined.
    ByteReader fixed(h, sizeof h);
    uint8_t id1 = 0, id2 = 0, method = 0, flags = 0;
    if (!rd.read(h, sizeof h) || !fixed.getU8(id1) || !fixed.getU8(id2) || !fixed.getU8(method) ||
        !fixed.getU8(flags)) {
        log.logError("Failed to read 1st 10 bytes.");
        return 0;
    }
    if (id1 != kId1 || id2 != kId2) {
        log.logError("Invalid GZip ID");
        log.logDataHexBytes("initialBytes", h, sizeof h);
        return 0;
    }
    if (method != kMethodDeflate) {
        log.logError("Invalid GZip compression method");
        return 0;
    }
    int64_t length = sizeof h;
    // The optional fields carry no tags or offsets, so each must be consumed in exactly this order
    // for the next one to be found.
    if (flags & kFlagExtra) {
        uint16_t xlen = 0;
        if (!rd.readU16LE(xlen)) {
            log.logError("Failed to read XLEN");
            return 0;
        }
        if (!rd.skip(xlen)) {
            log.logError("Failed to read extra field");
            return 0;
        }
        // The two bytes of XLEN itself count as well as the data it announces.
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
        // Taken before the stored value is read, since readU16LE would add those two bytes to the
        // running CRC. The header check uses only the low 16 bits.
        const uint32_t expected = rd.crc() & 0xFFFF;
        uint16_t stored = 0;
        if (!rd.readU16LE(stored)) {
            log.logError("Failed to read CRC");
            return 0;
        }
        if (stored != expected) {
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

// Inflates a chain of members into one continuous output: header, data with trailer, then a look
// for another member. When a later member fails, the output of the earlier ones has already been
// written, so callers must discard it themselves if they need all or nothing.
bool unGzipSource(_svDataSource &src, _svOutput &out, _svIoParams &io, LogBase &log, uint32_t timeoutMs,
                  uint64_t maxOutput) {
    LogContextExitor ctx(log, "unGzipSource");
    // One budget is shared by all members; a maxOutput of 0 means no limit.
    uint64_t budget = maxOutput ? maxOutput : UINT64_MAX;
    for (bool another = true; another;) {
        if (consumeGzipHeader(src, timeoutMs, io, log) == 0) return false;
        if (!unGzipMember(src, out, io, timeoutMs, &budget, log)) return false;
        if (!nextMember(src, io, timeoutMs, log, &another)) return false;
    }
    return true;
}

bool unGzipData(const DataBuffer &in, DataBuffer &out, LogBase &log, ProgressMonitor *pm, uint64_t maxOutput) {
    // in and out must be different buffers, because out is emptied before in is read.
    out.clear();
    _svMemoryDataSource src;
    src.takeData(in.getData(), in.getSize());
    OutputDataBuffer sink(&out);
    _svIoParams io(pm);
    if (unGzipSource(src, sink, io, log, 0, maxOutput)) return true;
    out.clearAndFree(); // a partial result would pass for the data
    return false;
}

namespace {
// The new content of a file being replaced whole.
class ReplacementOutput : public _svOutput {
public:
    // Only refers to the replacement. Committing it stays with the function that owns it.
    explicit ReplacementOutput(FileReplacement &file) : m_file(file) {}
    bool writeBytes(const uint8_t *bytes, uint32_t count, _svIoParams &, LogBase &log) override {
        return m_file.write(bytes, count, &log);
    }

private:
    FileReplacement &m_file;
};

// The bytes before startIndex copied, then the gzip data after them inflated, from the source into
// the replacement; the source is closed.
bool inflateInto(_svFileDataSource &src, FileReplacement &file, int64_t startIndex, uint64_t maxOutput, LogBase &log,
                 ProgressMonitor *pm) {
    ReplacementOutput out(file);
    bool ok = true;
    // With a start index the leading bytes are passed through unchanged, which also moves the
    // source to the place where the gzip header is expected.
    if (startIndex != 0) {
        log.logDataInt64("gzBeginIndex", startIndex);
        ok = src.copyNToOutputPM(out, static_cast<uint64_t>(startIndex), pm, log);
    }
    if (ok) {
        _svIoParams io(pm);
        ok = unGzipSource(src, out, io, log, 0, maxOutput);
    }
    // Closed on success and failure alike, and before inPlaceUnGzipFile commits the replacement
    // over the same path.
    src.closeFileDataSource();
    if (!ok) log.logError("Failed to unGzip output file");
    return ok;
}
} // namespace

// The inflated file replaces the gzip one whole, or the gzip one stays.
bool inPlaceUnGzipFile(const char *utf8Path, int64_t startIndex, uint64_t maxOutput, LogBase &log,
                       ProgressMonitor *pm) {
    LogContextExitor ctx(log, "inPlaceUnGzipFile");
    if (!utf8Path || startIndex < 0) return false;
    FileReplacement file;
    // The gzip file is still being read while the output is written, so a replacement that would
    // write straight to the target is refused.
    if (!file.begin(utf8Path, ReplaceOptions(), &log) || file.writesDirectly()) {
        log.logError("Failed to open temp file for ungzip.");
        return false;
    }
    _svFileDataSource src;
    // The chain stops at the first failure, so commit is reached only after each member has been
    // inflated and checked.
    return src.openDataSourceFileUtf8(utf8Path, log) && inflateInto(src, file, startIndex, maxOutput, log, pm) &&
           file.commit(&log);
}

// Inflates what has been written to a pending replacement, with the same replacement taking the
// result. True also covers the cases where nothing needs doing: a direct write, or content that is
// not gzip. It does not commit, so that remains for the caller.
bool unGzipReplacement(FileReplacement &file, uint64_t maxOutput, LogBase &log, ProgressMonitor *pm) {
    LogContextExitor ctx(log, "unGzipReplacement");
    if (file.writesDirectly()) {
        log.logInfo("The gzip body is left as it came: what it was written to is not a regular file.");
        return true;
    }
    // Not gzip data after all: it stays as it came, untouched.
    uint8_t magic[2] = {0, 0};
    // pread takes its own offset and leaves the descriptor's position alone, so content that turns
    // out not to be gzip can still be added to at the same place.
    const ssize_t got = ::pread(file.descriptor(), magic, sizeof(magic), 0);
    if (got < 0) {
        log.logError("Failed to read the start of the gzip body.");
        return false;
    }
    // Content shorter than two bytes, empty content included, counts as not gzip.
    if (got < 2 || magic[0] != 0x1f || magic[1] != 0x8b) return true;
    int reader = -1;
    _svFileDataSource src;
    // takeContent has to come first: it supplies the descriptor the inflater reads from, while
    // file receives the new content.
    return file.takeContent(&reader, &log) && src.openDataSourceDescriptor(reader, log) &&
           inflateInto(src, file, 0, maxOutput, log, pm);
}

bool writeGzipHeader(DataBuffer &out, XString &name, bool includeTime, const UnixTime64 &time, const DataBuffer &extra,
                     XString &comment, LogBase &log) {
    // Flags are derived from what is non-empty, and the same flags decide below which fields are
    // written, so the two cannot disagree. The header CRC flag is not set, so no such field is
    // written.
    uint8_t flags = 0;
    if (!extra.isEmpty()) flags |= kFlagExtra;
    if (!name.isEmpty()) flags |= kFlagName;
    if (!comment.isEmpty()) flags |= kFlagComment;
    if (!includeTime && log.isVerbose()) log.logInfo("Not including file last-mod time in Gzip");
    ByteWriter w(out);
    // The ten fixed bytes: id, method, flags, four bytes of time, extra flags and system. A time
    // of 0 means that no time is given.
    bool ok = w.addU8(kId1) && w.addU8(kId2) && w.addU8(kMethodDeflate) && w.addU8(flags) &&
              w.addU32LE(includeTime ? time.getLow32() : 0) && w.addU8(0) && w.addU8(kOsUnknownHere);
    if (ok && (flags & kFlagExtra)) {
        // XLEN is 16 bits: longer extra data is cut to its size modulo 65,536.
        const uint16_t xlen = static_cast<uint16_t>(extra.getSize() & 0xFFFF);
        // The length written and the bytes written both use xlen, so the header stays readable
        // even when the data is cut: 70,000 bytes become 4,464.
        ok = w.addU16LE(xlen) && w.addBytes(extra.getData(), xlen);
    }
    // The extra byte is the terminating zero, which is how a reader finds the end of the name.
    if (ok && (flags & kFlagName)) ok = w.addBytes(name.getAnsi(), name.getSizeAnsi() + 1);
    if (ok && (flags & kFlagComment)) ok = w.addBytes(comment.getAnsi(), comment.getSizeAnsi() + 1);
    if (!ok) log.logError("Out of memory for the gzip header.");
    return ok && w.finish();
}

// The source itself computes the CRC as it is read, so the checksum covers the uncompressed bytes
// without a second pass. crc and size may be null; they are filled in even when compression fails.
bool deflateSourceWithCrc(_svDataSource &src, int level, _svOutput &out, uint32_t *crc, int64_t *size, _svIoParams &io,
                          LogBase &log) {
    src.setComputeCrc(true);
    // The size is a difference, so bytes read from the source earlier are not counted: 100 before
    // and 1,100 after give 1,000.
    const uint64_t before = src.getNumBytesRead();
    const bool ok = deflateFromSource(false, src, out, level, io, log);
    if (crc) *crc = src.getCrc32();
    if (size) *size = static_cast<int64_t>(src.getNumBytesRead() - before);
    return ok;
}

// Writes one complete member. The CRC and size are known only once the source has been read to its
// end, which suits their place in the trailer and lets the output be written strictly forwards. On
// failure, whatever was already written stays in out.
bool gzipSource(_svDataSource &src, int level, _svOutput &out, XString &name, bool includeTime, const UnixTime64 &time,
                const DataBuffer &extra, XString &comment, _svIoParams &io, LogBase &log) {
    LogContextExitor ctx(log, "gzipSource");
    DataBuffer header;
    if (!writeGzipHeader(header, name, includeTime, time, extra, comment, log) || !out.writeDb(header, io, log)) {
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
    byteorder::store32le(trailer, crc);
    // Only the low 32 bits are stored, matching the comparison made when a member is read.
    byteorder::store32le(trailer + 4, static_cast<uint32_t>(size));
    return out.writeData(trailer, sizeof trailer, io, log);
}

// Builds a member in memory with the plain ten-byte header: no name, comment, extra field or time.
// in and out must be different buffers, since the header goes to out before in is compressed.
// After a failure out may hold part of a member.
bool gzipData(const DataBuffer &in, int level, DataBuffer &out, LogBase &log, ProgressMonitor *pm) {
    LogContextExitor ctx(log, "gzipData");
    XString none;
    DataBuffer noExtra;
    UnixTime64 noTime;
    if (!writeGzipHeader(out, none, false, noTime, noExtra, none, log)) return false;
    // The bytes are compressed where they lie, without the pieces a data source reads.
    if (!deflateBytes(in.getData(), in.getSize(), level, out, pm, log)) {
        log.logError("Failed to deflate to output");
        return false;
    }
    ZipCRC crc;
    // deflateBytes hands back no checksum, so the uncompressed input is run through the CRC
    // separately.
    crc.addBytes(in.getData(), in.getSize());
    uint8_t trailer[8];
    byteorder::store32le(trailer, crc.getCrc());
    byteorder::store32le(trailer + 4, in.getSize());
    return out.append(trailer, sizeof trailer);
}

} // namespace sarvik
