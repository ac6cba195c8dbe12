// zlib streams (RFC 1950): compression through zlib's raw deflate with the wrapper written here,
// decompression through the SDK's own inflater. SarvikDeflate keeps one streaming compressor and
// one streaming decompressor, as the SSH transport needs one per direction; the free operations
// work on whole data sources.
#pragma once

#include <cstdint>
#include <memory>

namespace sarvik {

class DataBuffer;
class InflateState;
class LogBase;
class ProgressMonitor;
class _svDataSource;
class _svIoParams;
class _svOutput;

// A zlib deflate stream in raw mode (method 8, 32 KB window, memory level 8, default strategy),
// with a running Adler-32 of the input it has consumed when asked to keep one.
class ZeeStream {
public:
    // Null when zlib cannot start the stream. A level outside 0-9 is taken as 6.
    static ZeeStream *createZeeStream(int level, bool keepAdler);
    ~ZeeStream();
    ZeeStream(const ZeeStream &) = delete;
    ZeeStream &operator=(const ZeeStream &) = delete;

    void setInput(const uint8_t *bytes, uint32_t n);
    void setOutput(uint8_t *room, uint32_t n);
    uint32_t inputLeft() const;
    uint32_t outputLeft() const;
    // One zlib deflate call with the given flush mode (Z_NO_FLUSH, Z_FULL_FLUSH, Z_FINISH); its
    // return code.
    int deflateStep(int flush);
    // Changes the level for the data that follows; zlib may emit pending bytes into the output.
    int setLevel(int level);
    uint32_t getAdler() const { return m_adler; }

private:
    ZeeStream();
    struct Impl;
    Impl *m_impl;
    bool m_keepAdler;
    uint32_t m_adler;
};

int normalizeDeflateLevel(int level);

class SarvikDeflate {
public:
    SarvikDeflate();
    virtual ~SarvikDeflate();
    SarvikDeflate(const SarvikDeflate &) = delete;
    SarvikDeflate &operator=(const SarvikDeflate &) = delete;

    void setLevel(int level) { m_level = normalizeDeflateLevel(level); }
    // Bounds what a decompressed stream may produce in all, over every call (0: no limit); set
    // before beginDecompress. Peers' streams get one.
    void setMaxDecompressedSize(uint64_t maxBytes) { m_maxDecompressed = maxBytes; }
    // Bounds what each decompress call may add (0: no limit), so one message of a stream cannot
    // expand without bound however the stream began.
    void setMaxOutputPerCall(uint64_t maxBytes) { m_maxPerCall = maxBytes; }

    // Starts a new compressed stream: appends the zlib header 0x78 0x9C. The stream is never
    // finished; each compressMore output ends on a byte boundary.
    [[nodiscard]] bool beginCompress(DataBuffer &out, LogBase &log);
    // Compresses the input (level 3, or stored blocks when asked or below 64 bytes) and ends it
    // with a full flush, so the peer can decode it as soon as it arrives.
    [[nodiscard]] bool compressMore(const DataBuffer &in, bool storeOnly, DataBuffer &out, LogBase &log,
                                    ProgressMonitor *pm);
    // Starts a new decompressor and decodes the first input, appending to out. On failure, here
    // and in moreDecompress, what the call had appended is removed again.
    [[nodiscard]] bool beginDecompress(bool zlibFormat, const uint8_t *in, uint32_t n, DataBuffer &out, LogBase &log,
                                       ProgressMonitor *pm);
    [[nodiscard]] bool beginDecompress(bool zlibFormat, const DataBuffer &in, DataBuffer &out, LogBase &log,
                                       ProgressMonitor *pm);
    [[nodiscard]] bool moreDecompress(const DataBuffer &in, DataBuffer &out, LogBase &log, ProgressMonitor *pm);

private:
    bool decompressInto(const uint8_t *in, uint32_t n, DataBuffer &out, LogBase &log, ProgressMonitor *pm);

    int m_level;
    std::unique_ptr<ZeeStream> m_compressor;
    std::unique_ptr<InflateState> m_decompressor;
    std::unique_ptr<uint8_t[]> m_workBuf;
    uint32_t m_workBufSize;
    uint64_t m_maxDecompressed = 0;
    uint64_t m_maxPerCall = 0;
};

// Compresses the whole source; with zlibFormat the output is a zlib stream, else raw DEFLATE.
[[nodiscard]] bool deflateFromSource(bool zlibFormat, _svDataSource &src, _svOutput &out, int level, _svIoParams &io,
                                     LogBase &log);
// Compresses the bytes to raw DEFLATE appended to out, read where they lie and written straight
// into out's memory: the same bytes as deflateFromSource over the same input.
[[nodiscard]] bool deflateBytes(const uint8_t *bytes, uint32_t n, int level, DataBuffer &out, ProgressMonitor *pm,
                                LogBase &log);
// Decompresses the rest of the source. A zlib stream's trailer is compared with the Adler-32 of
// the output; the source is left right after the compressed data. With maxOutput (0: no limit),
// output that would pass that many bytes is a failure, found as soon as it is decoded.
[[nodiscard]] bool inflateFromSource(bool zlibFormat, _svDataSource &src, _svOutput &out, bool deflate64,
                                     _svIoParams &io, uint32_t timeoutMs, LogBase &log, uint64_t maxOutput = 0);

} // namespace sarvik
