// Decompression in pieces on arbitrary input: the streaming decompressor fed over many calls, and
// gzip read from a source that gives a few bytes per read, must each agree with the one-call result.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzzcheck.h"
#include "sdk/codecs/gzip.h"
#include "sdk/codecs/zlibstream.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"

using namespace sarvik;

namespace {

constexpr uint64_t kMaxOutput = 4u << 20; // bombs are stopped by the limit, not looked for here

// A memory source whose reads stop after a few bytes, as a socket's may.
class ShortReads : public _svMemoryDataSource {
public:
    explicit ShortReads(uint32_t most) : m_most(most) {}
    bool readSourceBytes(uint8_t *buffer, uint32_t maxLen, uint32_t *numRead, bool *eof, _svIoParams &io,
                         uint32_t timeoutMs, LogBase &log) override {
        return _svMemoryDataSource::readSourceBytes(buffer, maxLen < m_most ? maxLen : m_most, numRead, eof, io,
                                                    timeoutMs, log);
    }

private:
    uint32_t m_most;
};

bool streamed(const uint8_t *data, uint32_t size, bool zlib, uint32_t piece, DataBuffer &out) {
    SarvikDeflate d;
    d.setMaxDecompressedSize(kMaxOutput);
    LogNull log;
    const uint32_t first = size < piece ? size : piece;
    if (!d.beginDecompress(zlib, data, first, out, log, nullptr)) return false;
    for (uint32_t off = first; off < size; off += piece) {
        DataBuffer chunk;
        check(chunk.append(data + off, size - off < piece ? size - off : piece));
        if (!d.moreDecompress(chunk, out, log, nullptr)) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t mode = data[0];
    const uint8_t *body = data + 1;
    const uint32_t n = static_cast<uint32_t>(size - 1);
    const uint32_t piece = 1 + (mode >> 2) % 29;
    LogNull log;

    // The streaming decompressor: a failing call takes back its own output, so what stays is what
    // the calls before it decoded; when every call succeeds, the output is the one-call output.
    const bool zlib = mode & 1;
    DataBuffer whole, pieces;
    const bool wholeOk = streamed(body, n, zlib, n ? n : 1, whole);
    const bool piecesOk = streamed(body, n, zlib, piece, pieces);
    check(wholeOk == piecesOk);
    if (wholeOk) check(whole.equals(pieces));
    check(whole.getSize() <= kMaxOutput && pieces.getSize() <= kMaxOutput);

    // gzip: the same verdict and output whatever the reads return.
    if (mode & 2) {
        DataBuffer in, oneCall;
        check(in.append(body, n));
        const bool ok = unGzipData(in, oneCall, log, nullptr, kMaxOutput);
        ShortReads src(piece);
        src.takeData(body, n);
        DataBuffer got;
        OutputDataBuffer sink(&got);
        _svIoParams io(nullptr);
        check(unGzipSource(src, sink, io, log, 0, kMaxOutput) == ok);
        if (ok) check(got.equals(oneCall));
    }
    return 0;
}
