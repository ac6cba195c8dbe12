// zlib streams (RFC 1950) over zlib's raw deflate and the SDK's inflater.
#include "sdk/codecs/zlibstream.h"

#include <zlib.h>

#include <memory>
#include <new>

#include "sdk/codecs/inflate.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/progress.h"

namespace sarvik {

namespace {

// Read as a big-endian number, 0x789C is 30876 = 31 * 996, and RFC 1950 requires that divisibility
// by 31, so neither byte can be changed alone. The pair is written whatever level is in use; the
// level bits are only informative to a decoder.
constexpr uint8_t kZlibHeader[2] = {0x78, 0x9C}; // deflate, 32 KB window, default level
constexpr uint32_t kWorkBufSize = 60000;
constexpr uint32_t kSourcePiece = 32768;
constexpr uint32_t kSourceBufSize = 32772;
constexpr uint32_t kSourceTimeoutMs = 30000;
constexpr uint32_t kStoreBelow = 64;
constexpr int kStreamingLevel = 3;

} // namespace

// zlib's internal state points back to this z_stream, so it has to keep its address from
// deflateInit2 to deflateEnd. Only the pointer to Impl is ever handed over.
struct ZeeStream::Impl {
    z_stream zs;
};

// Out-of-range levels fall back to 6 instead of being clamped: -1 and 12 both give 6. 0 is kept
// and means stored blocks without compression.
int normalizeDeflateLevel(int level) {
    return level < 0 || level > 9 ? 6 : level;
}

// An Adler-32 sum starts at 1, not 0, so 1 is already the right checksum for empty input.
ZeeStream::ZeeStream() : m_impl(nullptr), m_keepAdler(false), m_adler(1) {}

namespace {

// zlib's own memory comes from the SDK's allocator, so it shares the heap (and the tests' failure hook).
voidpf zlibAlloc(voidpf, uInt items, uInt size) {
    // The cast comes before the multiplication, so the product of two 32-bit counts cannot wrap
    // where size_t has 64 bits.
    return newByteArray(static_cast<size_t>(items) * size);
}

void zlibFree(voidpf, voidpf block) {
    deleteArray(block);
}

} // namespace

ZeeStream *ZeeStream::createZeeStream(int level, bool keepAdler) {
    std::unique_ptr<ZeeStream> s(new (std::nothrow) ZeeStream());
    // The parentheses zero the z_stream, which leaves opaque null; zlibAlloc and zlibFree ignore
    // that argument.
    std::unique_ptr<Impl> impl(new (std::nothrow) Impl());
    if (!s || !impl) return nullptr;
    impl->zs.zalloc = zlibAlloc;
    impl->zs.zfree = zlibFree;
    // Negative window bits select raw deflate with a 32 KB window: zlib writes no header and no
    // checksum, so callers that want the RFC 1950 format add both themselves.
    if (deflateInit2(&impl->zs, normalizeDeflateLevel(level), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return nullptr;
    // Ownership moves only after deflateInit2 succeeded. On the earlier returns m_impl is still
    // null, so the destructor does not call deflateEnd on a stream that was never set up.
    s->m_impl = impl.release();
    s->m_keepAdler = keepAdler;
    return s.release();
}

ZeeStream::~ZeeStream() {
    if (!m_impl) return;
    // deflateEnd gives zlib's memory back through the zfree stored in the z_stream, so it has to
    // run before Impl is deleted.
    deflateEnd(&m_impl->zs);
    delete m_impl;
}

// Only the pointer is stored: the bytes must stay valid and unchanged until inputLeft() is 0 or
// other input is set. The cast is there because next_in may be declared non-const; deflate does
// not write through it.
void ZeeStream::setInput(const uint8_t *bytes, uint32_t n) {
    m_impl->zs.next_in = const_cast<Bytef *>(bytes);
    m_impl->zs.avail_in = n;
}

void ZeeStream::setOutput(uint8_t *room, uint32_t n) {
    m_impl->zs.next_out = room;
    m_impl->zs.avail_out = n;
}

uint32_t ZeeStream::inputLeft() const {
    return m_impl->zs.avail_in;
}
uint32_t ZeeStream::outputLeft() const {
    return m_impl->zs.avail_out;
}

// Raw deflate computes no Adler-32, so it is summed here over the bytes this step consumed, found
// from how far next_in moved. If a step takes 100 of 300 bytes, those 100 are added now and the
// rest by the steps that consume them.
int ZeeStream::deflateStep(int flush) {
    const Bytef *before = m_impl->zs.next_in;
    const int rc = deflate(&m_impl->zs, flush);
    const uint32_t consumed = static_cast<uint32_t>(m_impl->zs.next_in - before);
    if (m_keepAdler && consumed) m_adler = static_cast<uint32_t>(adler32(m_adler, before, consumed));
    return rc;
}

// deflateParams may compress waiting input at the old level, and that input would bypass the
// checksum in deflateStep. Call it with no input left and with output room set, as compressMore
// does.
int ZeeStream::setLevel(int level) {
    return deflateParams(&m_impl->zs, normalizeDeflateLevel(level), Z_DEFAULT_STRATEGY);
}

SarvikDeflate::SarvikDeflate()
    : m_level(6), m_workBuf(new (std::nothrow) uint8_t[kWorkBufSize]), m_workBufSize(m_workBuf ? kWorkBufSize : 0) {}

SarvikDeflate::~SarvikDeflate() = default;

bool SarvikDeflate::beginCompress(DataBuffer &out, LogBase &log) {
    (void)log;
    m_compressor.reset();
    if (!out.append(kZlibHeader, sizeof kZlibHeader)) return false;
    // Passing true keeps the running Adler-32, which the raw stream would not provide.
    m_compressor.reset(ZeeStream::createZeeStream(m_level, true));
    return m_compressor != nullptr;
}

// Needs a successful beginCompress first. The full flush ends the output on a byte boundary and
// resets the match history, so what has been appended can be decompressed up to here, at some cost
// in ratio for small inputs.
bool SarvikDeflate::compressMore(const DataBuffer &in, bool storeOnly, DataBuffer &out, LogBase &log,
                                 ProgressMonitor *pm) {
    if (!m_workBuf) {
        log.logError("No deflate buffer.");
        return false;
    }
    if (!m_compressor) {
        log.logError("Deflate not initialized.");
        return false;
    }
    if (in.isEmpty()) return true;
    // Every call ends in a full flush, so nothing is pending here and zlib switches the level
    // without emitting data of its own; whatever it does emit is kept all the same.
    m_compressor->setOutput(m_workBuf.get(), m_workBufSize);
    // 63 bytes are stored and 64 are compressed at level 3; storeOnly stores any size. The level
    // is chosen anew on each call, so the one given at creation does not decide how this data is
    // packed.
    const int level = storeOnly || in.getSize() < kStoreBelow ? 0 : kStreamingLevel;
    if (m_compressor->setLevel(level) != Z_OK) {
        log.logError("Zlib compression stream error (1).");
        return false;
    }
    // This must come before the loop, which points the output at the start of the same work buffer
    // again and would overwrite these bytes.
    if (!out.append(m_workBuf.get(), m_workBufSize - m_compressor->outputLeft())) return false;
    m_compressor->setInput(in.getData(), in.getSize());
    // zlib wants the same flush value repeated while it fills the output completely. With 150000
    // bytes to emit, the rounds yield 60000, 60000 and 30000, and the room left in the third ends
    // the loop.
    for (;;) {
        m_compressor->setOutput(m_workBuf.get(), m_workBufSize);
        const int rc = m_compressor->deflateStep(Z_FULL_FLUSH);
        const uint32_t produced = m_workBufSize - m_compressor->outputLeft();
        if (rc == Z_STREAM_ERROR || (rc == Z_BUF_ERROR && produced == 0)) {
            log.logError("Zlib compression stream error (2).");
            return false;
        }
        if (!out.append(m_workBuf.get(), produced)) return false;
        // The flush is complete once all input is consumed and zlib left room unused.
        if (m_compressor->inputLeft() == 0 && m_compressor->outputLeft() > 0) return true;
        if (pm && pm->abortCheck(log)) {
            log.logInfo("Deflate aborted by application (2)");
            return false;
        }
    }
}

// Callers make sure m_decompressor exists. Its state lives on between calls, so the input may be
// one part of a longer stream.
bool SarvikDeflate::decompressInto(const uint8_t *in, uint32_t n, DataBuffer &out, LogBase &log, ProgressMonitor *pm) {
    const uint32_t sizeBefore = out.getSize();
    OutputDataBuffer sink(&out); // appends
    if (m_maxPerCall) {
        // The limit handed over counts from the start of the stream, hence the addition. With 1000
        // bytes already produced and 500 allowed per call it is 1500, or 1200 if the whole stream
        // is capped at 1200. Zero in either setting means no such cap.
        const uint64_t callLimit = m_decompressor->getOutputSize() + m_maxPerCall;
        const bool streamCapped = m_maxDecompressed && m_maxDecompressed < callLimit;
        m_decompressor->setOutputLimit(streamCapped ? m_maxDecompressed : callLimit);
    }
    int32_t pastEnd = 0;
    bool ok = true;
    // inflateBlock takes a signed 32-bit length.
    for (uint32_t off = 0; ok && off < n;) {
        // Pieces of at most 1 GiB fit the signed length; the largest n takes four of them.
        const uint32_t piece = n - off > 0x40000000u ? 0x40000000u : n - off;
        ok = m_decompressor->inflateBlock(in + off, static_cast<int32_t>(piece), &pastEnd, sink, pm, log);
        off += piece;
    }
    if (!ok) {
        // What this call appended would pass for data: release it.
        out.shorten(out.getSize() - sizeBefore);
        if (sizeBefore == 0) out.clearAndFree();
    }
    return ok;
}

bool SarvikDeflate::beginDecompress(bool zlibFormat, const uint8_t *in, uint32_t n, DataBuffer &out, LogBase &log,
                                    ProgressMonitor *pm) {
    m_decompressor.reset(new (std::nothrow) InflateState());
    if (!m_decompressor) return false;
    m_decompressor->setZlibFormat(zlibFormat);
    if (m_maxDecompressed) m_decompressor->setOutputLimit(m_maxDecompressed);
    // Without input this only prepares the state, and moreDecompress can supply the data later.
    if (!in || n == 0) return true;
    return decompressInto(in, n, out, log, pm);
}

bool SarvikDeflate::beginDecompress(bool zlibFormat, const DataBuffer &in, DataBuffer &out, LogBase &log,
                                    ProgressMonitor *pm) {
    return beginDecompress(zlibFormat, in.getData(), in.getSize(), out, log, pm);
}

bool SarvikDeflate::moreDecompress(const DataBuffer &in, DataBuffer &out, LogBase &log, ProgressMonitor *pm) {
    if (!m_decompressor) {
        log.logError("Inflator not initialized.");
        return false;
    }
    if (in.isEmpty()) return true;
    return decompressInto(in.getData(), in.getSize(), out, log, pm);
}

namespace {

// Where deflateLoop puts the compressed data: room for kSourcePiece bytes, then the count written there.
class DeflateSink {
public:
    virtual ~DeflateSink() = default;
    // Null tells deflateLoop that memory ran out. The pointer is good for one round only, since a
    // growing buffer may move.
    virtual uint8_t *room() = 0;
    // Called once after each successful step, also with 0 when zlib kept everything inside; false
    // stops the loop.
    virtual bool took(uint32_t produced) = 0;
};

// Through a buffer of its own into an output.
class OutputSink : public DeflateSink {
public:
    OutputSink(uint8_t *buf, _svOutput &out, _svIoParams &io, LogBase &log)
        : m_buf(buf), m_out(out), m_io(io), m_log(log) {}
    uint8_t *room() override { return m_buf; }
    bool took(uint32_t produced) override { return produced == 0 || m_out.writeData(m_buf, produced, m_io, m_log); }

private:
    uint8_t *m_buf;
    _svOutput &m_out;
    _svIoParams &m_io;
    LogBase &m_log;
};

// Straight into the spare room of a DataBuffer.
class BufferSink : public DeflateSink {
public:
    explicit BufferSink(DataBuffer &out) : m_out(out) {}
    uint8_t *room() override { return m_out.getAppendPtr(kSourcePiece); }
    bool took(uint32_t produced) override {
        // The compressed bytes already lie behind the current end, so raising the size is all that
        // makes them part of the buffer.
        m_out.addToSize(produced);
        return true;
    }

private:
    DataBuffer &m_out;
};

// Compresses with the given flush until the input is consumed (no flush) or the stream has ended
// (finish), handing each piece of output to the sink.
bool deflateLoop(ZeeStream &z, int flush, DeflateSink &sink, ProgressMonitor *pm, const char *writeError,
                 const char *abortInfo, LogBase &log) {
    for (;;) {
        uint8_t *room = sink.room();
        if (!room) {
            log.logError("Out of memory for the compressed data.");
            return false;
        }
        z.setOutput(room, kSourcePiece);
        const int rc = z.deflateStep(flush);
        const uint32_t produced = kSourcePiece - z.outputLeft();
        // Z_BUF_ERROR only says that no progress was possible, so it counts as a failure only if
        // input is still waiting and nothing came out.
        if (rc == Z_STREAM_ERROR || (rc == Z_BUF_ERROR && produced == 0 && z.inputLeft() != 0)) {
            log.logError("Zlib compression stream error.");
            return false;
        }
        if (!sink.took(produced)) {
            log.logError(writeError);
            return false;
        }
        if (pm && pm->abortCheck(log)) {
            log.logInfo(abortInfo);
            return false;
        }
        // Without a flush, consumed input is enough: zlib may still hold output, which later steps
        // deliver. Finishing has to go on until Z_STREAM_END, or the end of the stream would be
        // cut off.
        if (flush == Z_FINISH ? rc == Z_STREAM_END : z.inputLeft() == 0) return true;
    }
}

} // namespace

bool deflateFromSource(bool zlibFormat, _svDataSource &src, _svOutput &out, int level, _svIoParams &io, LogBase &log) {
    LogContextExitor ctx(log, "deflateFromSource", log.isVerbose());
    ZeeStream *z = ZeeStream::createZeeStream(level, zlibFormat);
    if (!z) return false;
    uint8_t *inBuf = new (std::nothrow) uint8_t[kSourceBufSize];
    uint8_t *outBuf = new (std::nothrow) uint8_t[kSourceBufSize];
    // From here on a failure only clears ok, so that control reaches the deletes at the end. The
    // sink may be built on a null outBuf because nothing uses it then.
    bool ok = inBuf && outBuf;
    if (!ok) log.logError("Failed to allocated deflate buffer");
    if (ok && zlibFormat) ok = out.writeData(kZlibHeader, sizeof kZlibHeader, io, log);
    OutputSink sink(outBuf, out, io, log);

    const char *readError = "Failed to read 1st chunk for deflate";
    while (ok) {
        uint32_t n = 0;
        bool eof = false;
        if (!src.readSource(inBuf, kSourcePiece, &n, &eof, io, kSourceTimeoutMs, log)) {
            log.logError(readError);
            ok = false;
            break;
        }
        // Only an empty read ends the input.
        if (n == 0) break;
        readError = "Failed to read Nth chunk for file deflate";
        z->setInput(inBuf, n);
        ok = deflateLoop(*z, Z_NO_FLUSH, sink, io.getProgressMonitor(),
                         "Failed to write compressed data to output file.", "Deflate file aborted by application", log);
    }
    if (ok) {
        // Finishing runs even if the source was empty, since a valid stream needs a final block.
        z->setInput(nullptr, 0);
        ok = deflateLoop(*z, Z_FINISH, sink, io.getProgressMonitor(), "Failed to write compressed data to output. (2)",
                         "Deflate file aborted by application (2)", log);
    }
    if (ok && zlibFormat) {
        const uint32_t a = z->getAdler();
        // RFC 1950 stores the checksum with the high byte first: for empty input the sum is 1 and
        // the trailer 00 00 00 01.
        const uint8_t trailer[4] = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                    static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
        ok = out.writeData(trailer, sizeof trailer, io, log);
        if (!ok) log.logError("Failed to write adler checksum.");
    }
    delete[] inBuf;
    delete[] outBuf;
    delete z;
    return ok;
}

bool deflateBytes(const uint8_t *bytes, uint32_t n, int level, DataBuffer &out, ProgressMonitor *pm, LogBase &log) {
    LogContextExitor ctx(log, "deflateBytes", log.isVerbose());
    std::unique_ptr<ZeeStream> z(ZeeStream::createZeeStream(level, false));
    if (!z) return false;
    BufferSink sink(out);
    // zlib is called as deflateFromSource calls it: the input in the same pieces, the same room for
    // the output each time (stored blocks are cut to both), so the stream is the same to the byte.
    for (uint64_t done = 0; done < n; done += kSourcePiece) {
        // 70000 bytes go in as 32768, 32768 and 4464. The 64-bit counter matters near 4 GiB, where
        // a 32-bit one would wrap to 0 and the loop would not end.
        z->setInput(bytes + done, n - done < kSourcePiece ? static_cast<uint32_t>(n - done) : kSourcePiece);
        if (!deflateLoop(*z, Z_NO_FLUSH, sink, pm, "Failed to write compressed data.", "Deflate aborted by application",
                         log))
            return false;
    }
    z->setInput(nullptr, 0);
    return deflateLoop(*z, Z_FINISH, sink, pm, "Failed to write compressed data.", "Deflate aborted by application",
                       log);
}

bool inflateFromSource(bool zlibFormat, _svDataSource &src, _svOutput &out, bool deflate64, _svIoParams &io,
                       uint32_t timeoutMs, LogBase &log, uint64_t maxOutput) {
    LogContextExitor ctx(log, "inflateFromSource");
    InflateState *st = new (std::nothrow) InflateState();
    if (!st) return false;
    st->setZlibFormat(zlibFormat);
    st->setDeflate64(deflate64);
    if (maxOutput) st->setOutputLimit(maxOutput);
    // Switched on before any output is written, so that the sum covers all of it.
    if (zlibFormat) out.setComputeAdler(true);
    bool ok = st->inflateSource(src, kSourcePiece, out, io, timeoutMs, log);
    if (!ok) {
        log.logError("Inflate from source failed.");
    } else if (zlibFormat && out.getAdler32() != st->getTrailerAdler()) {
        // The data has already gone to out when the mismatch shows, so the caller has to discard
        // it on false.
        log.logError("Computed and received Adler checksums do NOT match.");
        ok = false;
    }
    delete st;
    return ok;
}

} // namespace sarvik
