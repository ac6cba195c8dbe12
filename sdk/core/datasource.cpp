/*
 * Delivers bytes from a file or a memory block through one reading interface, and ranges at chosen
 * addresses through MemoryData. The base class builds its copy loops on readSourceBytes and
 * endOfStream, which the concrete sources supply. In these loops each block read is first counted,
 * checksummed and shown to the observer, then written, and then the progress monitor may abort.
 * The file source guards its handle and end flag with its own lock, while the memory source only
 * moves a position within its block.
 */
#include "sdk/core/datasource.h"

#include <unistd.h>

#include <cstring>

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/progress.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

constexpr uint32_t kFileReadBlock = 65536;
constexpr uint32_t kSignatureWindow = 20000;
constexpr uint32_t kMemoryReadDbDefault = 1024;

// The result never exceeds b, so narrowing a loses nothing.
uint32_t smaller(uint64_t a, uint32_t b) {
    return a < b ? static_cast<uint32_t>(a) : b;
}

} // namespace

// ---- _svDataSource ----

_svDataSource::_svDataSource()
    : m_observer(nullptr), m_numBytesRead(0), m_computeCrc(false), m_progressByAmount(false) {}

_svDataSource::~_svDataSource() {
    delete m_observer;
    m_observer = nullptr;
}

// The source owns its observer and deletes it on replacement and in the destructor. Setting the
// same pointer again must do nothing, or the observer would be deleted while still in use.
void _svDataSource::setObserver(_svSourceObserver *observer) {
    if (observer == m_observer) return;
    delete m_observer;
    m_observer = observer;
}

// The base source behaves as an empty one: the read succeeds, gives no bytes and reports the end.
bool _svDataSource::readSourceBytes(uint8_t *, uint32_t, uint32_t *numRead, bool *eof, _svIoParams &, uint32_t,
                                    LogBase &) {
    if (numRead) *numRead = 0;
    if (eof) *eof = true;
    return true;
}

bool _svDataSource::readSourceDb(DataBuffer &, bool *eof, _svIoParams &, uint32_t, uint32_t, LogBase &) {
    if (eof) *eof = true;
    return true;
}

bool _svDataSource::seekAbsolute(uint64_t, LogBase &) {
    return false;
}
bool _svDataSource::seekRelative(int64_t, LogBase &) {
    return false;
}
bool _svDataSource::seekToSignature(uint32_t, LogBase &) {
    return false;
}

// Bytes passed over by skipBytes do not come through here, so they enter neither the count nor the
// checksum.
void _svDataSource::noteRead(const uint8_t *bytes, uint32_t n, LogBase &log) {
    m_numBytesRead += n;
    if (m_computeCrc) m_crc.addBytes(bytes, n);
    if (m_observer) m_observer->notify(bytes, n, log);
}

// True means carry on. Both monitor calls answer true for an abort, hence the negation. The flag
// decides whether the n bytes advance the progress or the monitor is only asked about an abort.
bool _svDataSource::progressRule(uint32_t n, _svIoParams &io, const char *abortMessage, LogBase &log) {
    ProgressMonitor *pm = io.getProgressMonitor();
    if (!pm) return true;
    if (!(m_progressByAmount ? pm->consumeProgress(n, log) : pm->abortCheck(log))) return true;
    log.logError(abortMessage);
    return false;
}

// numRead must not be null here, because it is read back after the call. An abort returns false
// although the bytes are already in the buffer and have been counted.
bool _svDataSource::readSource(uint8_t *buffer, uint32_t maxLen, uint32_t *numRead, bool *eof, _svIoParams &io,
                               uint32_t timeoutMs, LogBase &log) {
    if (!readSourceBytes(buffer, maxLen, numRead, eof, io, timeoutMs, log)) return false;
    if (*numRead == 0) return true;
    noteRead(buffer, *numRead, log);
    return progressRule(*numRead, io, "Source read aborted by application callback.", log);
}

// An abort gives 0 as well, so a result of 0 does not by itself mean the end of the data.
uint32_t _svDataSource::readSourceN(uint8_t *buffer, uint32_t maxLen, _svIoParams &io, uint32_t timeoutMs,
                                    LogBase &log) {
    uint32_t n = 0;
    bool eof = false;
    readSourceBytes(buffer, maxLen, &n, &eof, io, timeoutMs, log);
    noteRead(buffer, n, log);
    return progressRule(n, io, "Read source bytes aborted by application callback.", log) ? n : 0;
}

bool _svDataSource::readSourcePM(uint8_t *buffer, uint32_t maxLen, uint32_t *numRead, ProgressMonitor *pm,
                                 LogBase &log) {
    _svIoParams io(pm);
    bool eof = false;
    return readSource(buffer, maxLen, numRead, &eof, io, 0, log);
}

// The total in copied grows before the write, so after a failed write it includes the block that
// the output refused.
bool _svDataSource::copyToOutput(_svOutput &out, uint64_t *copied, _svIoParams &io, uint32_t timeoutMs, LogBase &log) {
    if (copied) *copied = 0;
    ByteArrayOwner buffer(newByteArray(kPieceSize + 8));
    if (!buffer.m_array) {
        log.logError("Failed to allocate temp buffer.");
        return false;
    }
    while (!endOfStream()) {
        uint32_t n = 0;
        bool eof = false;
        if (!readSourceBytes(buffer.m_array, kPieceSize, &n, &eof, io, timeoutMs, log)) {
            log.logError("Failed to read more from data source.");
            return false;
        }
        // A successful read may bring nothing; endOfStream then decides whether the loop goes on.
        if (n == 0) continue;
        if (copied) *copied += n;
        noteRead(buffer.m_array, n, log);
        if (!out.writeData(buffer.m_array, n, io, log)) {
            log.logError("Failed to write data to output.");
            return false;
        }
        if (!progressRule(n, io, "Copy-to-output aborted in application event callback.", log)) return false;
    }
    return true;
}

// Copies exactly count bytes or fails. A count of 10000 with a buffer of 4096 asks for 4096, 4096
// and 1808 bytes if each read is full.
bool _svDataSource::copyNToOutput(_svOutput &out, uint64_t count, uint8_t *buffer, uint32_t bufferSize, _svIoParams &io,
                                  uint32_t timeoutMs, LogBase &log) {
    if (count == 0 || !buffer || bufferSize == 0) return true;
    uint64_t remaining = count;
    while (!endOfStream()) {
        uint32_t n = 0;
        bool eof = false;
        // The request is limited to what remains, so the source is left right behind the last byte
        // copied and the subtraction below cannot wrap.
        if (!readSourceBytes(buffer, smaller(remaining, bufferSize), &n, &eof, io, timeoutMs, log)) return false;
        if (n == 0) continue;
        remaining -= n;
        noteRead(buffer, n, log);
        if (!out.writeData(buffer, n, io, log)) {
            log.logError("Failed to write data to output.");
            return false;
        }
        if (!progressRule(n, io, "Input aborted by application callback.", log)) return false;
        // The last byte wanted may also be the last of the source. Without this test the loop
        // would then end and report a shortage.
        if (remaining == 0) return true;
    }
    log.logError("Data source did not contain the full amount expected.");
    return false;
}

bool _svDataSource::copyNToOutputPM(_svOutput &out, uint64_t count, ProgressMonitor *pm, LogBase &log) {
    _svIoParams io(pm);
    return copyNToOutputIo(out, count, io, 0, log);
}

bool _svDataSource::copyNToOutputIo(_svOutput &out, uint64_t count, _svIoParams &io, uint32_t timeoutMs, LogBase &log) {
    ByteArrayOwner buffer(newByteArray(kPieceSize + 8));
    if (!buffer.m_array) return false;
    return copyNToOutput(out, count, buffer.m_array, kPieceSize, io, timeoutMs, log);
}

// Skips by reading and discarding, which works for a source that cannot seek. The file and memory
// sources replace it with a seek.
bool _svDataSource::skipBytes(uint64_t count, _svIoParams &io, LogBase &log) {
    ByteArrayOwner buffer(newByteArray(kPieceSize + 8));
    if (!buffer.m_array) return false;
    uint64_t remaining = count;
    while (remaining > 0 && !endOfStream()) {
        const uint32_t want = smaller(remaining, kPieceSize);
        uint32_t n = 0;
        bool eof = false;
        if (!readSourceBytes(buffer.m_array, want, &n, &eof, io, 0, log)) return false;
        // A short read ends the skip at once and counts as success only if the source has reached
        // its end.
        if (n < want) return endOfStream();
        remaining -= n;
    }
    return true;
}

// ---- _svFileDataSource ----

_svFileDataSource::_svFileDataSource() : m_readBlock(nullptr), m_eof(false), m_file(nullptr) {}

_svFileDataSource::~_svFileDataSource() {
    CritSecExitor lock(this);
    closeLocked();
    deleteArray(m_readBlock);
    m_readBlock = nullptr;
}

SarvikHandle *_svFileDataSource::openByPath(const char *utf8Path, LogBase *log) {
    int kind = kFileErrNone;
    return openForReadWin32(utf8Path, false, true, &kind, log);
}

// The caller holds the lock. The path goes together with the handle, so a closed source has
// nothing left to reopen.
void _svFileDataSource::closeLocked() {
    delete m_file;
    m_file = nullptr;
    m_path.clear();
}

bool _svFileDataSource::openDataSourceFile(XString &path, LogBase &log) {
    return openDataSourceFileUtf8(path.getUtf8(), log);
}

bool _svFileDataSource::openDataSourceFileUtf8(const char *utf8Path, LogBase &log) {
    CritSecExitor lock(this);
    closeLocked();
    m_eof = false;
    m_file = openByPath(utf8Path, &log);
    if (!m_file) {
        log.logError("Failed to open file data source.");
        return false;
    }
    // The path is kept for seekRelative, which opens the file again from it. If it cannot be
    // stored, the file is closed, so no source opened by path is left without one.
    if (!m_path.append(utf8Path)) {
        log.logError("Out of memory for the path.");
        closeLocked();
        return false;
    }
    return true;
}

// The source takes over the descriptor and closes it even when no handle can be created for it.
// The path stays empty, which tells seekRelative that the file cannot be reopened.
bool _svFileDataSource::openDataSourceDescriptor(int fd, LogBase &log) {
    CritSecExitor lock(this);
    closeLocked();
    m_eof = false;
    m_file = SarvikHandle::create();
    if (!m_file) {
        if (fd >= 0) ::close(fd);
        log.logError("Failed to open file data source.");
        return false;
    }
    m_file->adoptDescriptor(fd);
    return true;
}

void _svFileDataSource::closeFileDataSource() {
    CritSecExitor lock(this);
    closeLocked();
}

int64_t _svFileDataSource::getFileSize(LogBase &log) {
    CritSecExitor lock(this);
    return m_file ? m_file->fileSize64(&log) : -1;
}

bool _svFileDataSource::readSourceBytes(uint8_t *buffer, uint32_t maxLen, uint32_t *numRead, bool *eof, _svIoParams &,
                                        uint32_t, LogBase &log) {
    CritSecExitor lock(this);
    *numRead = 0;
    *eof = false;
    if (!buffer || maxLen == 0 || !m_file) return false;
    bool atEnd = false;
    const bool ok = m_file->readFull(buffer, maxLen, numRead, &atEnd, &log);
    // A failed read also sets the end flag, so a loop that runs until endOfStream does not go on
    // reading a broken file.
    m_eof = ok ? atEnd : true;
    *eof = m_eof;
    return ok;
}

// One call appends at most 65536 bytes, however large maxLen is, and a maxLen of 0 reads a single
// byte. The block is allocated on first use and kept until the destructor.
bool _svFileDataSource::readSourceDb(DataBuffer &out, bool *eof, _svIoParams &, uint32_t maxLen, uint32_t,
                                     LogBase &log) {
    CritSecExitor lock(this);
    *eof = false;
    if (!m_file) return false;
    if (maxLen == 0) maxLen = 1;
    if (!m_readBlock) m_readBlock = newByteArray(kFileReadBlock);
    if (!m_readBlock) return false;
    uint32_t got = 0;
    bool atEnd = false;
    if (!m_file->readFull(m_readBlock, maxLen < kFileReadBlock ? maxLen : kFileReadBlock, &got, &atEnd, &log)) {
        m_eof = *eof = true;
        return false;
    }
    m_eof = *eof = atEnd;
    return out.append(m_readBlock, got);
}

bool _svFileDataSource::endOfStream() {
    CritSecExitor lock(this);
    return !m_file || m_eof;
}

bool _svFileDataSource::seekAbsolute(uint64_t position, LogBase &log) {
    CritSecExitor lock(this);
    if (!m_file || !m_file->seekAbsolute(position, &log)) return false;
    // The flag is cleared even if the new position is the end of the file; the next read finds
    // that out.
    m_eof = false;
    return true;
}

// A forward move, or any move in a source without a path, is a plain seek. A backward move in a
// file opened by path also replaces the handle.
bool _svFileDataSource::seekRelative(int64_t offset, LogBase &log) {
    CritSecExitor lock(this);
    if (!m_file) {
        log.logError("Cannot fseek relative, file already closed.");
        return false;
    }
    if (!m_file->seekRelative(offset, false, &log)) {
        log.logError("Failed to seek to relative offset in file");
        return false;
    }
    // The absolute position must be fetched while the old handle still exists, since the relative
    // offset has no meaning for a newly opened one.
    const int64_t position = m_file->getPosition(&log);
    if (position < 0) return false;
    if (offset >= 0 || m_path.getSize() == 0) {
        m_eof = false;
        return true;
    }
    // After a backward move the file is opened afresh at the new position.
    delete m_file;
    m_file = openByPath(m_path.getString(), &log);
    // If the file cannot be opened again, the source ends up closed and endOfStream reports true.
    if (!m_file) {
        m_path.clear();
        return false;
    }
    if (!m_file->seekAbsolute(static_cast<uint64_t>(position), &log)) return false;
    m_eof = false;
    return true;
}

// Without a file the result is UINT64_MAX; a position of -1 from the handle turns into the same
// value in the cast.
uint64_t _svFileDataSource::getPosition() {
    CritSecExitor lock(this);
    return m_file ? static_cast<uint64_t>(m_file->getPosition(nullptr)) : UINT64_MAX;
}

void _svFileDataSource::rewind() {
    CritSecExitor lock(this);
    LogNull quiet;
    // seekAbsolute takes the same lock again, so the lock has to let its holder in a second time.
    seekAbsolute(0, quiet);
    m_eof = false;
}

// The seek takes a signed offset, so a larger count is refused instead of turning negative.
bool _svFileDataSource::skipBytes(uint64_t count, _svIoParams &, LogBase &log) {
    if (count > static_cast<uint64_t>(INT64_MAX)) return false;
    return seekRelative(static_cast<int64_t>(count), log);
}

// Looks from the current position for four bytes that form value in little-endian order:
// 0x44332211 matches 11 22 33 44. On success the file stands right behind them; after a miss it
// stands wherever the reading stopped.
bool _svFileDataSource::seekToSignature(uint32_t value, LogBase &) {
    CritSecExitor lock(this);
    if (!m_file) return false;
    ByteArrayOwner buffer(newByteArray(kSignatureWindow));
    uint8_t *buf = buffer.m_array;
    if (!buf) return false;
    uint32_t have = 0;
    bool atEnd = false;
    if (!m_file->readFull(buf, kSignatureWindow, &have, &atEnd, nullptr) || have < 4) return false;
    uint32_t i = 0;
    for (;;) {
        for (; i + 4 <= have; ++i) {
            // The file position is at the end of what was read, so it moves back by the bytes
            // behind the match. With have = 20000 and a match at i = 100, that is 19896 bytes.
            if (byteorder::load32le(buf + i) == value)
                return m_file->seekRelative(-static_cast<int64_t>(have - i - 4), false, nullptr);
        }
        // Fewer than four bytes left: keep them and read on behind them.
        const uint32_t keep = have - i;
        // The inner loop stops at i = have - 3, so three bytes move to the front. That is enough
        // to find a signature split across two reads.
        std::memmove(buf, buf + i, keep);
        uint32_t got = 0;
        if (!m_file->readFull(buf + keep, kSignatureWindow - keep, &got, &atEnd, nullptr) || got == 0) return false;
        have = keep + got;
        i = 0;
    }
}

// ---- _svMemoryDataSource ----

_svMemoryDataSource::_svMemoryDataSource() : m_owned(false), m_data(nullptr), m_size(0), m_position(0) {}

_svMemoryDataSource::~_svMemoryDataSource() {
    closeSource();
}

// Every change of the block goes through here. An owned block is freed unless the same pointer is
// passed in again, and null data always means size 0 and nothing owned.
void _svMemoryDataSource::setData(const uint8_t *data, uint32_t size, bool owned) {
    if (m_owned && m_data && m_data != data) deleteArray(const_cast<uint8_t *>(m_data));
    m_data = data;
    m_size = data ? size : 0;
    m_owned = owned && data;
    m_position = 0;
}

void _svMemoryDataSource::takeData(const uint8_t *data, uint32_t size) {
    setData(data, size, false);
}
void _svMemoryDataSource::takeOwnedData(uint8_t *data, uint32_t size) {
    setData(data, size, true);
}

// The string's block is detached and becomes the source's own, so the text is not copied. A
// detached block of length 0 is freed here, and the source is then set to no data.
void _svMemoryDataSource::takeSb(StringBuffer &sb) {
    uint32_t length = 0;
    char *block = sb.getSize() ? sb.detachString(&length) : nullptr;
    if (block && length == 0) {
        deleteArray(block);
        block = nullptr;
    }
    setData(reinterpret_cast<uint8_t *>(block), length, true);
}

void _svMemoryDataSource::closeSource() {
    setData(nullptr, 0, false);
}

bool _svMemoryDataSource::readSourceBytes(uint8_t *buffer, uint32_t maxLen, uint32_t *numRead, bool *eof, _svIoParams &,
                                          uint32_t, LogBase &) {
    *numRead = 0;
    *eof = false;
    if (!buffer || maxLen == 0) return false;
    if (!m_data || m_size == 0) {
        *eof = true;
        return true;
    }
    if (buffer == m_data && maxLen == m_size) {
        // The caller asks for the block itself: handed out whole, without copying.
        if (m_position != 0) return false;
        *numRead = maxLen;
        m_position = m_size;
        return true;
    }
    // The position never exceeds the size, so the difference cannot wrap: at 900 of 1000 bytes, a
    // request for 256 gives 100. The memmove allows a buffer that overlaps the block.
    const uint32_t n = smaller(m_size - m_position, maxLen);
    std::memmove(buffer, m_data + m_position, n);
    m_position += n;
    *numRead = n;
    *eof = m_position >= m_size || n == 0;
    return true;
}

bool _svMemoryDataSource::readSourceDb(DataBuffer &out, bool *eof, _svIoParams &, uint32_t maxLen, uint32_t,
                                       LogBase &) {
    *eof = false;
    if (!m_data || m_size == 0) {
        *eof = true;
        return true;
    }
    // A maxLen of 0 stands for 1024 bytes here, unlike in the file source, where it means one.
    if (maxLen == 0) maxLen = kMemoryReadDbDefault;
    const uint32_t n = smaller(m_size - m_position, maxLen);
    const bool ok = out.append(m_data + m_position, n);
    // The position moves only after a successful append, so a failed call loses no bytes.
    if (ok) m_position += n;
    *eof = m_position >= m_size;
    return ok;
}

// A target behind the end is cut to the size and still succeeds.
bool _svMemoryDataSource::seekAbsolute(uint64_t position, LogBase &) {
    m_position = position < m_size ? position : m_size;
    return true;
}

bool _svMemoryDataSource::seekRelative(int64_t offset, LogBase &) {
    if (offset < 0) {
        // INT64_MIN has no positive counterpart, so its magnitude is put together in unsigned
        // arithmetic.
        const uint64_t back =
            offset == INT64_MIN ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(-offset);
        m_position = back >= m_position ? 0 : m_position - back;
    } else {
        const uint64_t ahead = static_cast<uint64_t>(offset);
        // The distance is compared before it is added, so the sum cannot wrap. In a block of 100
        // bytes at position 40, an offset of 70 ends at 100 and an offset of -50 at 0.
        m_position = ahead >= m_size - m_position ? m_size : m_position + ahead;
    }
    return true;
}

// Cutting the count to INT64_MAX changes nothing in the outcome, since the block's size has only
// 32 bits and the seek stops at its end anyway.
bool _svMemoryDataSource::skipBytes(uint64_t count, _svIoParams &, LogBase &log) {
    return seekRelative(count > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(count), log);
}

// The search starts at the current position. A hit leaves the position behind the four bytes, and
// a miss moves it to the end of the block.
bool _svMemoryDataSource::seekToSignature(uint32_t value, LogBase &) {
    if (!m_data) return false;
    for (uint64_t i = m_position; i + 4 <= m_size; ++i) {
        if (byteorder::load32le(m_data + i) == value) {
            m_position = i + 4;
            return true;
        }
    }
    m_position = m_size;
    return false;
}

// ---- MemoryData ----

MemoryData::MemoryData()
    : m_fileBacked(false), m_ownsMemory(true), m_memory(nullptr), m_memorySize(0), m_windowAddress(0), m_windowSize(0) {
}

MemoryData::~MemoryData() {
    clear();
    m_fileBacked = false;
    m_ownsMemory = true;
}

bool MemoryData::setFromFile(const char *utf8Path, LogBase &log) {
    if (!m_file.open(utf8Path, false, &log)) {
        log.logError("Failed to set MemoryData from file.");
        log.logDataStr("filePath", utf8Path);
        return false;
    }
    m_fileBacked = true;
    m_path.clear();
    if (!m_path.append(utf8Path)) {
        log.logError("Out of memory for the path.");
        return false;
    }
    return true;
}

void MemoryData::setFromMemory(const uint8_t *data, uint32_t size, bool owned) {
    // This must run while m_fileBacked still describes the old content, because clear uses it to
    // decide whether to close the file.
    clear();
    m_fileBacked = false;
    m_memory = data;
    m_memorySize = data ? size : 0;
    m_ownsMemory = owned;
}

// The pointer belongs to this object. In the file case it leads into the window, whose content is
// replaced when a later call needs another range, so callers must not keep it across calls.
const uint8_t *MemoryData::getBytes(uint64_t address, uint32_t count, LogBase &log) {
    if (m_fileBacked) {
        // The window serves again if it starts at the same address and is long enough. After 100
        // bytes at address 0, a request for 40 at 0 needs no read, but one at address 10 does.
        if (address != m_windowAddress || m_windowSize < count) {
            if (!m_file.readAt(address, count, m_window, log)) return nullptr;
            m_windowAddress = address;
            m_windowSize = count;
        }
        return m_window.getData();
    }
    if (address >= m_memorySize) {
        log.logError("Address is beyond data length");
        log.logDataInt64("addr64", static_cast<int64_t>(address));
        log.logDataUint("dataLen", m_memorySize);
        return nullptr;
    }
    // The check above keeps this difference positive, and comparing it avoids a sum of address and
    // count that could overflow. With 100 bytes and address 90, a count of 10 passes and 11 fails.
    if (m_memorySize - address < count) {
        log.logError("Not enough bytes remaining to fulfill memory-data request.");
        return nullptr;
    }
    return m_memory + address;
}

// Memory is freed only if it is owned. The m_fileBacked flag is left as it was, so both callers
// set it themselves afterwards.
void MemoryData::clear() {
    if (m_fileBacked) m_file.close();
    if (m_ownsMemory && m_memory) deleteArray(const_cast<uint8_t *>(m_memory));
    m_ownsMemory = false;
    m_memory = nullptr;
    m_memorySize = 0;
    m_window.clear();
    m_windowAddress = 0;
    m_windowSize = 0;
}

} // namespace sarvik
