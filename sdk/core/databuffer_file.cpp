// DataBuffer: loading a whole file, a file behind a length-prefixed header, or a chunk of a file.
#include <cstring>

#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/files.h"
#include "sdk/core/log.h"
#include "sdk/core/numutil.h"
#include "sdk/core/paths.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

constexpr uint32_t kFileSlack = 32;    // spare bytes after a whole file
constexpr uint32_t kBodySlack = 4;     // spare bytes after the body of a file with a header
constexpr uint32_t kHeaderLenSize = 4; // the little-endian header length counts itself

// The count is 64 bits wide so that a caller's size plus slack arrives unwrapped; above 0xFFFFFFFF
// the result is nullptr, the same as for a failed allocation. The zero fill makes the slack behind
// the content read as zeros.
uint8_t *newZeroedBlock(uint64_t n) {
    if (n > 0xFFFFFFFFu) return nullptr;
    uint8_t *block = newByteArray(static_cast<size_t>(n));
    if (block) std::memset(block, 0, static_cast<size_t>(n));
    return block;
}

// Reads exactly n bytes; false (with the path logged) on a read error or a short read.
bool readExactly(SarvikHandle &h, uint8_t *dst, uint32_t n, const char *shortMessage, const char *path, LogBase &log) {
    uint32_t got = 0;
    bool eof = false;
    if (!h.readFull(dst, n, &got, &eof, &log)) {
        log.logDataStr("path", path);
        return false;
    }
    // A read can succeed and still deliver fewer bytes than asked when the file ends early, so the
    // count is checked apart from the read's own verdict.
    if (got != n) {
        log.logError(shortMessage);
        log.logDataStr("path", path);
        return false;
    }
    return true;
}

} // namespace

// The old content goes before the file is opened, so no failure leaves it in place. An empty file
// is a success with an empty buffer, while a read that breaks off returns false and keeps the
// bytes that did arrive.
bool DataBuffer::loadFileX(XString &path, LogBase &log) {
    LogContextExitor ctx(log, "loadFileX");
    if (!isValid()) return false;
    clearAndFree();
    SarvikHandle h;
    int errorKind = 0;
    if (!openHandleForRead(h, path.getUtf8(), false, &errorKind, &log)) {
        log.logError("Failed to open for read.");
        return false;
    }
    const int64_t size = h.fileSize64(&log);
    if (size < 0) {
        log.logError("Failed to get file size.");
        return false;
    }
    if (size == 0) return true;
    // Size and slack together must fit the 32-bit capacity, so the largest file accepted has
    // 4294967263 bytes.
    if (static_cast<uint64_t>(size) + kFileSlack > 0xFFFFFFFFu) {
        log.logError("Out of memory for data buffer");
        log.logDataInt64("fileSize", size);
        return false;
    }
    const uint32_t n = static_cast<uint32_t>(size);
    uint8_t *block = newZeroedBlock(static_cast<uint64_t>(n) + kFileSlack);
    if (!block) {
        log.logError("Out of memory");
        log.logDataInt64("fileSize", size);
        return false;
    }
    // The buffer takes the block over before the read, so no later return has to free it. Until
    // the read succeeds the size of n is only a promise, which is why both failure paths below set
    // it to got.
    takeDataWithCapacity(block, n, n + kFileSlack);
    uint32_t got = 0;
    bool eof = false;
    if (!h.readFull(m_data, n, &got, &eof, &log)) {
        log.logDataStr("path", path.getUtf8());
        StringBuffer cwd;
        if (getCurrentDirectory(cwd)) log.logDataSb("current_dir", cwd);
        setSizeTo(got); // what was read, never stale zeros
        return false;
    }
    if (got != n) {
        log.logDataInt64("fileSize", size);
        log.logDataUint("numBytesRead", got);
        log.logError("Failed to read the entire file (2)");
        setSizeTo(got);
        return false;
    }
    return true;
}

bool DataBuffer::loadFile(const char *path, LogBase *log) {
    XString p;
    p.setFromUtf8(path);
    LogNull quiet;
    return loadFileX(p, log ? *log : quiet);
}

// The file holds a four-byte length, the rest of the header, then the body. With a length of 20 in
// a file of 100 bytes, headerOut gets the 16 bytes after the length and this buffer gets the
// remaining 80.
bool DataBuffer::loadFileWithHeader(const char *path, DataBuffer &headerOut, uint32_t maxHeader, LogBase *logPtr) {
    LogNull quiet;
    LogBase &log = logPtr ? *logPtr : quiet;
    if (!isValid()) return false;
    clearAndFree();
    SarvikHandle h;
    int errorKind = 0;
    if (!openHandleForRead(h, path, false, &errorKind, &log)) return false;
    const int32_t size32 = h.fileSize32(&log);
    if (size32 == -1) return false;
    const uint32_t size = static_cast<uint32_t>(size32);
    // A file too short for the length field is logged but reported as true; this buffer is then
    // empty and headerOut keeps what it held.
    if (size < kHeaderLenSize) {
        log.logError("File is empty or too small");
        return true;
    }
    uint8_t lenBytes[kHeaderLenSize];
    if (!readExactly(h, lenBytes, kHeaderLenSize, "Failed to read the header size", path, log)) return false;
    const uint32_t headerLen = unpackUint32(true, lenBytes);
    // A length of exactly 4 would mean a header without content and is refused too. The test
    // against size also keeps the subtraction that gives the body size from wrapping below zero.
    if (headerLen <= kHeaderLenSize || headerLen > maxHeader || headerLen > size) {
        log.logError("Invalid header size");
        log.logDataStr("path", path);
        return false;
    }
    DataBuffer header;
    // The pointer only offers room. The bytes count as content once addToSize has run, after the
    // full read, and headerOut is not touched before that.
    uint8_t *scratch = header.getAppendPtr(headerLen - kHeaderLenSize);
    if (!scratch) {
        log.logError("Out of memory for header.");
        return false;
    }
    if (!readExactly(h, scratch, headerLen - kHeaderLenSize, "Failed to read the entire header", path, log))
        return false;
    header.addToSize(headerLen - kHeaderLenSize);
    headerOut.clear();
    if (!headerOut.appendDb(header)) {
        log.logError("Out of memory for header.");
        return false;
    }
    const uint32_t body = size - headerLen;
    uint8_t *block =
        body <= 0xFFFFFFFFu - kBodySlack ? newZeroedBlock(static_cast<uint64_t>(body) + kBodySlack) : nullptr;
    if (!block) {
        log.logError("Out of memory reading file after header");
        return false;
    }
    takeDataWithCapacity(block, body, body + kBodySlack);
    // Unlike loadFileX, this drops a partly read body completely. The header has already been
    // delivered by then and stays in headerOut.
    if (!readExactly(h, m_data, body, "Failed to read the entire file (1)", path, log)) {
        setSizeTo(0);
        return false;
    }
    return true;
}

// Reads up to maxBytes from offset, cut at the end of the file: offset 900 with maxBytes 256 in a
// file of 1000 bytes gives 100 bytes. An offset at or behind the end is a failure, not an empty
// chunk.
bool DataBuffer::loadFileChunk(const char *path, int64_t offset, uint32_t maxBytes, LogBase &log) {
    LogContextExitor ctx(log, "loadFileChunk");
    if (!path || offset < 0 || maxBytes == 0 || !isValid()) return false;
    clearAndFree();
    SarvikHandle h;
    int errorKind = 0;
    if (!openHandleForRead(h, path, false, &errorKind, &log)) return false;
    const int64_t size = h.fileSize64(&log);
    if (size < 0 || offset >= size) return false;
    const uint64_t rest = static_cast<uint64_t>(size - offset);
    const uint32_t n = rest < maxBytes ? static_cast<uint32_t>(rest) : maxBytes;
    uint8_t *block = newByteArray(n);
    if (!block) return false;
    uint32_t got = 0;
    bool eof = false;
    // The block stays local until the whole chunk is in. Any failure therefore ends at the
    // deleteArray below and leaves the buffer cleared, never partly filled.
    if ((offset == 0 || h.seekAbsolute(static_cast<uint64_t>(offset), &log)) &&
        h.readFull(block, n, &got, &eof, &log) && got == n) {
        takeDataWithCapacity(block, n, n);
        return true;
    }
    deleteArray(block);
    return false;
}

} // namespace sarvik
