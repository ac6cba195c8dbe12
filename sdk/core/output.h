// Byte sinks: the output interface every streaming operation writes through (_svOutput), with its
// counters, Adler-32, rate statistics, optional encoder and progress rule; its file and memory
// kinds (OutputFile, OutputDataBuffer, which moves to a file when it grows too large); the
// per-call I/O parameters (_svIoParams) and the reference-counted base of the socket class.
#pragma once

#include <cstdint>

#include "sdk/core/critsec.h"
#include "sdk/core/files.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/xstring.h"

namespace sarvik {

class DataBuffer;
class LogBase;
class PerformanceMon;
class ProgressMonitor;
class StringBuffer;

// The wait that a time-out of 0 stands for.
constexpr uint32_t kSixHoursMs = 21600000u;

// The parameters of one streaming call: its progress monitor and, in the socket layer's
// subclass, the outcome flags of the call.
class _svIoParams {
public:
    explicit _svIoParams(ProgressMonitor *pm) : m_progressMonitor(pm), m_isSocketParams(false) {}
    virtual ~_svIoParams() = default;
    _svIoParams(const _svIoParams &) = delete;
    _svIoParams &operator=(const _svIoParams &) = delete;

    virtual bool isSshChannelEof() { return false; }
    virtual bool hasAnyError() { return false; }
    // With a monitor: its isAborted. Without: true once per abort request of the log.
    virtual bool checkAbort(LogBase &log);
    virtual bool isTimedOut() { return false; }
    virtual void setConnectionClosed() {}
    virtual void setTimedOut() {}

    ProgressMonitor *getProgressMonitor() const { return m_progressMonitor; }
    bool isSocketParams() const { return m_isSocketParams; }

protected:
    ProgressMonitor *m_progressMonitor;
    bool m_isSocketParams;
};

// The reference-counted base of the socket class.
class _svStreamIo : public RefCountedObject {};

// Rewrites a piece of bytes in place, keeping its length, before an output writes it.
class _svOutputEncoder {
public:
    virtual ~_svOutputEncoder() = default;
    virtual bool transform(uint8_t *bytes, uint32_t count, LogBase &log) = 0;
};

class _svOutput {
public:
    _svOutput();
    virtual ~_svOutput();
    _svOutput(const _svOutput &) = delete;
    _svOutput &operator=(const _svOutput &) = delete;

    // The raw write a sink implements, and its positioning.
    virtual bool writeBytes(const uint8_t *bytes, uint32_t count, _svIoParams &io, LogBase &log);
    virtual bool seekToEnd(LogBase &log);
    virtual bool seekTo(uint64_t position, LogBase &log);
    virtual uint64_t getPosition();
    virtual bool resetOutput(LogBase &log);

    // Writes with the bookkeeping: rate statistics, Adler-32, byte count, then the progress rule
    // (the length consumed from the monitor, or an abort check). With an encoder the bytes go
    // through it in pieces of at most 2,048.
    bool writeData(const void *bytes, uint32_t count, _svIoParams &io, LogBase &log);
    bool writeDataNoEncode(const void *bytes, uint32_t count, _svIoParams &io, LogBase &log);
    bool writeDataPM(const void *bytes, uint32_t count, ProgressMonitor *pm, LogBase &log);
    bool writeSb(const StringBuffer &sb, _svIoParams &io, LogBase &log);
    bool writeString(const char *s, _svIoParams &io, LogBase &log);
    bool writeDb(const DataBuffer &db, _svIoParams &io, LogBase &log);

    // Takes ownership of the encoder (null removes it).
    void setEncoder(_svOutputEncoder *encoder);
    void setComputeAdler(bool on) { m_computeAdler = on; }
    uint32_t getAdler32() const { return m_adler32; }
    void setProgressByAmount(bool on) { m_progressByAmount = on; }
    uint64_t getNumBytesWritten() const { return m_numBytesWritten; }
    bool isFailed() const { return m_failed; }

    // Where the rate statistics go; every target may be null. The output owns none of them.
    void setRateTargets(int32_t *bytesPerSec, uint64_t *countedBytes, PerformanceMon *perf, uint64_t expectedTotal,
                        int32_t *percentDone);
    void resetRateStats(ProgressMonitor *pm, LogBase &log);
    void endRateStats(ProgressMonitor *pm, LogBase &log);

protected:
    bool m_failed;

private:
    bool writePlain(const uint8_t *bytes, uint32_t count, _svIoParams &io, LogBase &log, bool logFailure);
    bool writeEncoded(const uint8_t *bytes, uint32_t count, _svIoParams &io, LogBase &log);
    void updateRateStats(uint32_t count, ProgressMonitor *pm, LogBase &log);

    _svOutputEncoder *m_encoder;
    uint64_t m_numBytesWritten;
    bool m_computeAdler;
    uint32_t m_adler32;
    bool m_progressByAmount;
    uint32_t m_rateStartTick;
    int32_t *m_bytesPerSec;
    uint64_t *m_countedBytes;
    PerformanceMon *m_perf;
    uint64_t m_expectedTotal;
    int32_t *m_percentDone;
};

class OutputFile : public _svOutput, public SarvikCritSec {
public:
    // Modes: 1 a new empty file (opened exclusively), 2 the existing content kept and written
    // after, 4 a new empty file shared with other openers, anything else appending (O_APPEND).
    OutputFile(const char *utf8Path, int mode, bool *ok, int *errorKind, LogBase &log);
    OutputFile();
    ~OutputFile() override;

    bool writeBytes(const uint8_t *bytes, uint32_t count, _svIoParams &io, LogBase &log) override;
    bool seekToEnd(LogBase &log) override;
    bool seekTo(uint64_t position, LogBase &log) override;
    uint64_t getPosition() override;
    // Cuts the file back to where it stood when it was opened (nothing to do when this object
    // wrote nothing).
    bool resetOutput(LogBase &log) override;

    bool truncateTo(uint64_t length, LogBase &log);
    void closeOutputFile();
    int64_t getFileSize(LogBase &log);

private:
    friend OutputFile *createOutputFile(const char *utf8Path, LogBase &log);
    friend OutputFile *createAppendOutputFile(const char *utf8Path, LogBase &log);
    friend OutputFile *openReplacementOutput(FileReplacement &file, LogBase &log);
    // A new object with the file opened (exclusively for read/write, or shared for appending).
    static OutputFile *createOpened(const char *utf8Path, bool append, LogBase &log);

    void noteStart();

    SarvikHandle m_file;
    uint64_t m_bytesWritten;
    uint64_t m_startSize;
    bool m_appending;
};

// A new empty file (an existing one is deleted first); null on failure.
OutputFile *createOutputFile(const char *utf8Path, LogBase &log);
// The file opened for appending, created when missing; null on failure.
OutputFile *createAppendOutputFile(const char *utf8Path, LogBase &log);
// The new content of a file being replaced, for a writer of its own (a download's body), emptied
// first unless it goes straight to a FIFO or a device; null on failure.
OutputFile *openReplacementOutput(FileReplacement &file, LogBase &log);

// Writes into a caller's DataBuffer at a write position; with a reroute size and path, the output
// moves to that file once it would grow beyond the size, and stays there.
class OutputDataBuffer : public _svOutput {
public:
    explicit OutputDataBuffer(DataBuffer *target);
    ~OutputDataBuffer() override;

    void setRerouteSize(uint32_t n) { m_rerouteSize = n; }
    void setReroutePath(const char *utf8Path) { m_reroutePath.setFromUtf8(utf8Path); }
    bool isRerouted() const { return m_rerouted; }

    bool writeBytes(const uint8_t *bytes, uint32_t count, _svIoParams &io, LogBase &log) override;
    bool seekToEnd(LogBase &log) override;
    bool seekTo(uint64_t position, LogBase &log) override;
    uint64_t getPosition() override;
    bool resetOutput(LogBase &log) override;

    DataBuffer *getTarget();
    bool ensureCapacity(uint32_t n);

private:
    bool reroute(_svIoParams &io, LogBase &log);
    bool growTarget(uint64_t need, uint32_t count, LogBase &log);

    DataBuffer *m_target;
    uint32_t m_idx;
    uint32_t m_rerouteSize;
    XString m_reroutePath;
    bool m_rerouted;
    OutputFile *m_rerouteFile;
    bool m_rerouteFailed;
};

} // namespace sarvik
