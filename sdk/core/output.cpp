/*
 * Sends bytes from streaming operations to a file or a memory buffer. writeData is the main way
 * in: it passes the bytes through the encoder when one is set, then through writePlain, which does
 * the bookkeeping around the virtual writeBytes of the sink. The memory sink can hand its content
 * to a file sink it owns, and from then on it forwards writes and positioning there. The file sink
 * guards writes, resets, size queries and closing with its own lock. Rate statistics go to
 * variables the caller owns, which must outlive their use here.
 */
#include "sdk/core/output.h"

#include <fcntl.h>

#include <cstring>
#include <memory>
#include <new>

#include "platform/os/clock.h"
#include "sdk/core/crc.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/paths.h"
#include "sdk/core/perfmon.h"
#include "sdk/core/progress.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

constexpr uint32_t kEncodePiece = 2048;
constexpr uint64_t kMaxBufferSize = 0xFFFFFFFFull;

// The target grows by a shrinking fraction as it gets large.
uint64_t grownCapacity(uint64_t need) {
    // The arithmetic is in 64 bits, so the result may exceed what a buffer can hold and the caller
    // has to check it. A need of 1,000 gives 1,500, and a need of 40,000,000 gives 45,000,000.
    if (need > 99000000) return need + need / 32;
    if (need > 50000000) return need + need / 16;
    if (need > 25000000) return need + need / 8;
    if (need > 12000000) return need + need / 4;
    return need + need / 2;
}

} // namespace

// ---- _svIoParams ----

bool _svIoParams::checkAbort(LogBase &log) {
    if (m_progressMonitor) return m_progressMonitor->isAborted(log);
    if (!log.isAbortCurrent()) return false;
    log.setAbortCurrent(false);
    return true;
}

// ---- _svOutput ----

_svOutput::_svOutput()
    : m_failed(false), m_encoder(nullptr), m_numBytesWritten(0), m_computeAdler(false), m_adler32(1),
      m_progressByAmount(false), m_rateStartTick(0), m_bytesPerSec(nullptr), m_countedBytes(nullptr), m_perf(nullptr),
      m_expectedTotal(0), m_percentDone(nullptr) {}

_svOutput::~_svOutput() {
    delete m_encoder;
    m_encoder = nullptr;
    setRateTargets(nullptr, nullptr, nullptr, 0, nullptr);
}

// The base class is a sink that accepts and drops everything. Writing through it still updates the
// byte count, the Adler-32 and the statistics.
bool _svOutput::writeBytes(const uint8_t *, uint32_t, _svIoParams &, LogBase &) {
    return true;
}
bool _svOutput::seekToEnd(LogBase &) {
    return true;
}
bool _svOutput::seekTo(uint64_t, LogBase &) {
    return true;
}
uint64_t _svOutput::getPosition() {
    return 0;
}
bool _svOutput::resetOutput(LogBase &) {
    return true;
}

void _svOutput::setEncoder(_svOutputEncoder *encoder) {
    // Setting the same encoder again must do nothing, or the delete below would leave m_encoder
    // pointing at a freed object.
    if (encoder == m_encoder) return;
    delete m_encoder;
    m_encoder = encoder;
}

void _svOutput::setRateTargets(int32_t *bytesPerSec, uint64_t *countedBytes, PerformanceMon *perf,
                               uint64_t expectedTotal, int32_t *percentDone) {
    m_bytesPerSec = bytesPerSec;
    m_countedBytes = countedBytes;
    m_perf = perf;
    m_expectedTotal = expectedTotal;
    m_percentDone = percentDone;
}

// Belongs before the first write of a transfer, because rates are measured from the tick taken
// here. The byte count and the Adler-32 of the output run on across it.
void _svOutput::resetRateStats(ProgressMonitor *pm, LogBase &log) {
    m_rateStartTick = platform::getTickCount();
    if (m_perf && pm) m_perf->beginPerformanceChunk(log);
    if (m_countedBytes) *m_countedBytes = 0;
    if (m_bytesPerSec) *m_bytesPerSec = 0;
    if (m_percentDone) *m_percentDone = 0;
}

void _svOutput::endRateStats(ProgressMonitor *pm, LogBase &log) {
    if (m_perf && pm) m_perf->endPerformanceChunk(pm, log);
}

void _svOutput::updateRateStats(uint32_t count, ProgressMonitor *pm, LogBase &log) {
    if (m_countedBytes) *m_countedBytes += count;
    if (m_perf && pm) m_perf->updatePerformance(count, pm, log);
    if (!m_countedBytes || !m_bytesPerSec) return;
    const uint32_t now = platform::getTickCount();
    // Within the first millisecond there is no elapsed time to divide by, so the last rate stays.
    // The same holds when the tick counter has wrapped below the start.
    if (now <= m_rateStartTick) return;
    // Ticks are milliseconds: 500,000 bytes after 250 ticks give 2,000,000 bytes per second. The
    // value is capped before the cast because converting an out-of-range double to int32_t is
    // undefined.
    const double rate = static_cast<double>(*m_countedBytes) / static_cast<double>(now - m_rateStartTick) * 1000.0;
    *m_bytesPerSec = rate >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(rate);
    if (!m_percentDone) return;
    // An unknown total is given as 0 and reports 0 percent, which also keeps the division below
    // from dividing by zero.
    if (m_expectedTotal == 0) {
        *m_percentDone = 0;
        return;
    }
    uint64_t expected = m_expectedTotal, counted = *m_countedBytes;
    // Both numbers shrink by the same factor so that the multiplication by 100 stays small. With
    // 1,250,000,000 of 5,000,000,000 bytes, four rounds leave 125,000 of 500,000, which is 25
    // percent. The result passes 100 when more arrives than was expected.
    while (expected > 1000000) {
        expected /= 10;
        counted /= 10;
    }
    const uint64_t percent = counted * 100 / expected;
    *m_percentDone = percent > INT32_MAX ? INT32_MAX : static_cast<int32_t>(percent);
}

// Statistics and Adler-32 are brought up to date before the sink is called, while
// m_numBytesWritten grows only once the sink has taken the whole piece.
bool _svOutput::writePlain(const uint8_t *bytes, uint32_t count, _svIoParams &io, LogBase &log, bool logFailure) {
    ProgressMonitor *pm = io.getProgressMonitor();
    updateRateStats(count, pm, log);
    if (m_computeAdler) m_adler32 = adler32Update(m_adler32, bytes, count);
    if (!writeBytes(bytes, count, io, log)) {
        if (logFailure) log.logError("Failed to write bytes.");
        m_failed = true;
        return false;
    }
    m_numBytesWritten += count;
    // Just one of the two monitor calls is made, and true from either means abort. The piece has
    // already reached the sink and been counted by then, so a false result here does not mean that
    // nothing was written.
    if (pm && (m_progressByAmount ? pm->consumeProgress(count, log) : pm->abortCheck(log))) {
        log.logError("Output aborted by application callback.");
        m_failed = true;
        return false;
    }
    return true;
}

bool _svOutput::writeDataNoEncode(const void *bytes, uint32_t count, _svIoParams &io, LogBase &log) {
    if (!bytes || count == 0) return true;
    // Goes past the encoder even when one is set, which is how writeEncoded delivers bytes it has
    // already transformed. The failure of the sink is not logged here because writeEncoded adds
    // its own message.
    return writePlain(static_cast<const uint8_t *>(bytes), count, io, log, false);
}

bool _svOutput::writeData(const void *bytes, uint32_t count, _svIoParams &io, LogBase &log) {
    // Empty input succeeds without touching the statistics or asking the monitor about an abort.
    if (!bytes || count == 0) return true;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    return m_encoder ? writeEncoded(p, count, io, log) : writePlain(p, count, io, log, true);
}

bool _svOutput::writeEncoded(const uint8_t *bytes, uint32_t count, _svIoParams &io, LogBase &log) {
    uint8_t work[kEncodePiece];
    ProgressMonitor *pm = io.getProgressMonitor();
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = count - done < kEncodePiece ? count - done : kEncodePiece;
        // The encoder rewrites in place, so it gets a copy and the caller's bytes stay as they
        // were. A count of 5,000 goes out as pieces of 2,048, 2,048 and 904, and the Adler-32
        // covers the encoded form.
        std::memcpy(work, bytes + done, n);
        if (!m_encoder->transform(work, n, log)) {
            log.logError("transform/encode failed.");
            return false;
        }
        if (!writeDataNoEncode(work, n, io, log)) {
            log.logError("Failed to write encoded bytes.");
            return false;
        }
        if (pm && pm->isAborted(log)) {
            log.logError("Output aborted by application callback.");
            return false;
        }
        done += n;
    }
    return true;
}

bool _svOutput::writeDataPM(const void *bytes, uint32_t count, ProgressMonitor *pm, LogBase &log) {
    _svIoParams io(pm);
    return writeData(bytes, count, io, log);
}

bool _svOutput::writeSb(const StringBuffer &sb, _svIoParams &io, LogBase &log) {
    return writeData(sb.getString(), sb.getSize(), io, log);
}

bool _svOutput::writeString(const char *s, _svIoParams &io, LogBase &log) {
    if (!s) return true;
    const size_t n = std::strlen(s);
    // Counts are 32 bits wide, so a longer string is refused here; the cast would otherwise cut
    // its length and write only part of it.
    if (n > kMaxBufferSize) return false;
    return writeData(s, static_cast<uint32_t>(n), io, log);
}

bool _svOutput::writeDb(const DataBuffer &db, _svIoParams &io, LogBase &log) {
    return writeData(db.getData(), db.getSize(), io, log);
}

// ---- OutputFile ----

OutputFile::OutputFile() : m_bytesWritten(0), m_startSize(0), m_appending(false) {}

OutputFile::OutputFile(const char *utf8Path, int mode, bool *ok, int *errorKind, LogBase &log)
    : m_bytesWritten(0), m_startSize(0), m_appending(false) {
    int kind = kFileErrNone;
    bool opened;
    switch (mode) {
    case 1:
    case 4:
        // Nothing is logged and the result is ignored, since the file need not exist. Whether the
        // path can be used is decided by the open that follows.
        deleteFileUtf8(utf8Path, nullptr);
        opened = openHandleForReadWrite(m_file, utf8Path, mode == 1, &kind, &log);
        break;
    case 2:
        // The seek has to come before noteStart, so that the start size is the length of the
        // existing content and a later reset keeps that content.
        opened = openHandleForReadWrite(m_file, utf8Path, false, &kind, &log) && m_file.seekToEnd(&log);
        break;
    default:
        opened = openHandleForAppend(m_file, utf8Path, &kind, &log);
        m_appending = true;
        break;
    }
    // Also runs after a failed open, where the closed handle gives a start size of 0. The object
    // exists either way, so the caller has to look at ok.
    noteStart();
    if (ok) *ok = opened;
    if (errorKind) *errorKind = kind;
}

OutputFile::~OutputFile() {
    closeOutputFile();
}

// The caller owns the returned object. When the open fails the object is deleted and the result is
// null.
OutputFile *OutputFile::createOpened(const char *utf8Path, bool append, LogBase &log) {
    OutputFile *f = new (std::nothrow) OutputFile();
    if (!f) {
        log.logError(append ? "OutputFile: out of memory for new object. (2)"
                            : "OutputFile: out of memory for new object. (1)");
        return nullptr;
    }
    int kind = kFileErrNone;
    const bool opened = append ? openHandleForAppend(f->m_file, utf8Path, &kind, &log)
                               : openHandleForReadWrite(f->m_file, utf8Path, true, &kind, &log);
    f->m_appending = append;
    f->noteStart();
    if (opened) return f;
    delete f;
    return nullptr;
}

OutputFile *createOutputFile(const char *utf8Path, LogBase &log) {
    bool unableToCheck = false;
    // An existing file that cannot be deleted ends the call here, so its old content is never
    // opened as if it were a new file.
    if (checkFileExists(utf8Path, &log, &unableToCheck) && !deleteFileUtf8(utf8Path, &log)) return nullptr;
    return OutputFile::createOpened(utf8Path, false, log);
}

OutputFile *createAppendOutputFile(const char *utf8Path, LogBase &log) {
    return OutputFile::createOpened(utf8Path, true, log);
}

OutputFile *openReplacementOutput(FileReplacement &file, LogBase &log) {
    std::unique_ptr<OutputFile> f(new (std::nothrow) OutputFile());
    if (!f) {
        log.logError("OutputFile: out of memory for new object. (1)");
        return nullptr;
    }
    // The output gets a descriptor of its own, so closing the output leaves the one held by the
    // replacement open. The duplicate is also closed on exec.
    const int fd = file.descriptor() >= 0 ? ::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) {
        log.logError("Failed to open the file to write it.");
        return nullptr;
    }
    f->m_file.adoptDescriptor(fd);
    // Truncating does not move the file offset, and a duplicated descriptor shares its offset with
    // the original. Without the seek, bytes written after earlier output would follow a gap of
    // zeros.
    if (!file.writesDirectly() && !(f->m_file.truncate(0, &log) && f->m_file.seekAbsolute(0, &log))) return nullptr;
    f->noteStart();
    return f.release();
}

bool OutputFile::writeBytes(const uint8_t *bytes, uint32_t count, _svIoParams &, LogBase &log) {
    if (!bytes || count == 0) return true;
    CritSecExitor lock(this);
    uint64_t written = 0;
    if (!m_file.writeBytes(bytes, count, &written, &log)) return false;
    m_bytesWritten += count;
    return true;
}

bool OutputFile::seekToEnd(LogBase &) {
    return m_file.seekToEnd(nullptr);
}
// An appending file takes bytes only at its end: going back cuts it there, so that what is written
// next follows what is kept.
bool OutputFile::seekTo(uint64_t position, LogBase &) {
    // For an appending file of 100 bytes, going to 40 drops the last 60, and the next write lands
    // at 40. Any other file keeps its content and only moves its position.
    return m_appending ? m_file.truncate(position, nullptr) : m_file.seekAbsolute(position, nullptr);
}

void OutputFile::noteStart() {
    const int64_t pos = m_file.isOpen() ? m_file.getPosition(nullptr) : 0;
    m_startSize = pos < 0 ? 0 : static_cast<uint64_t>(pos); // a FIFO or a device has no position
}

uint64_t OutputFile::getPosition() {
    const int64_t pos = m_file.getPosition(nullptr);
    return pos < 0 ? 0 : static_cast<uint64_t>(pos);
}

// Cut back where the file stood when it was opened, in the same file: it may be one that must not
// be replaced (a file being made whole elsewhere, a device, a file written in place).
bool OutputFile::resetOutput(LogBase &log) {
    CritSecExitor lock(this);
    if (m_bytesWritten == 0) return true;
    // Zeroed so that a second reset without a write in between does nothing. A file opened at 100
    // bytes that received 50 more is cut back to 100.
    m_bytesWritten = 0;
    return m_file.truncate(m_startSize, &log);
}

bool OutputFile::truncateTo(uint64_t length, LogBase &log) {
    CritSecExitor lock(this);
    return m_file.truncate(length, &log);
}

void OutputFile::closeOutputFile() {
    CritSecExitor lock(this);
    m_file.close();
}

int64_t OutputFile::getFileSize(LogBase &log) {
    CritSecExitor lock(this);
    return m_file.fileSize64(&log);
}

// ---- OutputDataBuffer ----

OutputDataBuffer::OutputDataBuffer(DataBuffer *target)
    : m_target(target), m_idx(target && target->isValid() ? target->getSize() : 0), m_rerouteSize(0), m_rerouted(false),
      m_rerouteFile(nullptr), m_rerouteFailed(false) {}

// The reroute file belongs to this object and is closed by its deletion, while the target belongs
// to the caller and is left alone.
OutputDataBuffer::~OutputDataBuffer() {
    delete m_rerouteFile;
    m_rerouteFile = nullptr;
    m_target = nullptr;
}

DataBuffer *OutputDataBuffer::getTarget() {
    // A target that no longer reports itself valid is forgotten for good, and later writes to
    // memory then fail. reroute and growTarget use m_target directly, so they rely on writeBytes
    // having called this first.
    if (m_target && !m_target->isValid()) m_target = nullptr;
    return m_target;
}

bool OutputDataBuffer::ensureCapacity(uint32_t n) {
    DataBuffer *t = getTarget();
    return !t || t->ensureCapacity(n);
}

// Moves what the target holds into the reroute file, which then takes every later write. A file
// that cannot be made leaves the output in memory for good; a failed move fails the output.
bool OutputDataBuffer::reroute(_svIoParams &io, LogBase &log) {
    log.logInfo("Rerouting in-memory output to file because of size.");
    log.logDataUint("rerouteSize", m_rerouteSize);
    OutputFile *f = createOutputFile(m_reroutePath.getUtf8(), log);
    // True with m_rerouted still false tells writeBytes to carry on in memory, and m_rerouteFailed
    // keeps it from trying again at each write.
    if (!f) {
        m_rerouteFailed = true;
        return true;
    }
    // The next bytes go where the write position stands, which need not be the end.
    if (!f->writeBytes(m_target->getData(), m_target->getSize(), io, log) || !f->seekTo(m_idx, log)) {
        delete f;
        m_rerouteFailed = true;
        m_failed = true;
        return false;
    }
    // The memory is released only after the file holds a full copy. From here on the target is
    // empty, and a caller must check isRerouted to know where the content is.
    m_target->clear();
    m_target->shrinkToFit();
    m_rerouteFile = f;
    m_rerouted = true;
    return true;
}

bool OutputDataBuffer::growTarget(uint64_t need, uint32_t count, LogBase &log) {
    if (m_target->getCapacity() >= need) return true;
    // An empty target has nothing to preserve, so its old block is given up before a larger one is
    // requested.
    if (m_target->getSize() == 0) m_target->clearAndFree();
    const uint64_t larger = grownCapacity(need);
    // When the generous size is too large or cannot be had, nearly the exact need is tried. A need
    // of 4,200,000,000 would grow to 4,331,250,000, beyond the 32-bit limit, so 4,200,000,002 is
    // requested instead.
    if (larger <= kMaxBufferSize && m_target->ensureCapacity(static_cast<size_t>(larger))) return true;
    if (need + 2 <= kMaxBufferSize && m_target->ensureCapacity(static_cast<size_t>(need + 2))) return true;
    log.logError("Failed to allocate memory for output data buffer.");
    log.logDataInt64("ensureSz0", static_cast<int64_t>(need));
    log.logDataInt64("ensureSz", static_cast<int64_t>(larger));
    log.logDataInt64("m_idx", m_idx);
    log.logDataInt64("size", count);
    m_failed = true;
    return false;
}

bool OutputDataBuffer::writeBytes(const uint8_t *bytes, uint32_t count, _svIoParams &io, LogBase &log) {
    if (!bytes || count == 0) return true;
    if (m_rerouted) return m_rerouteFile->writeBytes(bytes, count, io, log);
    if (m_failed || !getTarget()) return false;

    // Summed in 64 bits so that it cannot wrap. The 8 spare bytes count toward the reroute limit
    // too: position 100 plus 50 bytes needs 158, which exceeds a limit of 150.
    const uint64_t need = static_cast<uint64_t>(m_idx) + count + 8;
    if (m_rerouteSize != 0 && !m_reroutePath.isEmpty() && !m_rerouteFailed && need > m_rerouteSize) {
        if (!reroute(io, log)) return false;
        if (m_rerouted) return m_rerouteFile->writeBytes(bytes, count, io, log);
    }
    if (!growTarget(need, count, log)) return false;

    const uint32_t size = m_target->getSize();
    // Fetched after growTarget, because growing may move the block.
    uint8_t *base = m_target->getData();
    // A seek past the end leaves a gap that must not expose old memory. With 10 bytes held and the
    // position at 15, bytes 10 to 14 become zero.
    if (m_idx > size) std::memset(base + size, 0, m_idx - size);
    std::memcpy(base + m_idx, bytes, count);
    m_idx += count;
    // Overwriting inside the content must not shorten it: 30 bytes written at 20 into 100 leave
    // the size at 100.
    if (m_idx > size) m_target->setSize(m_idx);
    return true;
}

bool OutputDataBuffer::seekToEnd(LogBase &log) {
    if (m_rerouted) return m_rerouteFile->seekToEnd(log);
    if (!getTarget()) return false;
    m_idx = m_target->getSize();
    return true;
}

bool OutputDataBuffer::seekTo(uint64_t position, LogBase &log) {
    if (m_rerouted) return m_rerouteFile->seekTo(position, log);
    // The limit leaves room for the one byte added below, so position + 1 still fits in 32 bits.
    if (m_failed || position > kMaxBufferSize - 1 || !getTarget()) return false;
    m_idx = static_cast<uint32_t>(position);
    // Going past the end only reserves room. The size stays as it is until writeBytes fills the
    // gap.
    return m_idx < m_target->getSize() || m_target->ensureCapacity(static_cast<size_t>(position) + 1);
}

uint64_t OutputDataBuffer::getPosition() {
    if (m_rerouted) return m_rerouteFile->getPosition();
    return getTarget() ? m_idx : 0;
}

bool OutputDataBuffer::resetOutput(LogBase &log) {
    if (m_rerouted) return m_rerouteFile->resetOutput(log);
    m_idx = 0;
    // Empties the whole target, including what it held when this object was made, whereas a file
    // goes back only to its start size.
    if (getTarget()) m_target->clear();
    return true;
}

} // namespace sarvik
