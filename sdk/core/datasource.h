// Byte sources: the input interface every streaming operation reads through (_svDataSource), with
// its byte count, optional CRC-32, observer and progress rule, and its copies into an output; the
// file and memory kinds; and MemoryData, a random-access view of memory or a file.
#pragma once

#include <cstdint>

#include "sdk/core/crc.h"
#include "sdk/core/critsec.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/files.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class LogBase;
class ProgressMonitor;
class XString;
class _svIoParams;
class _svOutput;

// Receives every block a source reads.
class _svSourceObserver {
public:
    virtual ~_svSourceObserver() = default;
    virtual void notify(const uint8_t *bytes, uint32_t count, LogBase &log) = 0;
};

class _svDataSource {
public:
    // Copies and skips move data in pieces of this size.
    static constexpr uint32_t kPieceSize = 20000;

    _svDataSource();
    virtual ~_svDataSource();
    _svDataSource(const _svDataSource &) = delete;
    _svDataSource &operator=(const _svDataSource &) = delete;

    // What each kind of source provides. The base is an empty source.
    virtual void closeSource() {}
    virtual bool readSourceBytes(uint8_t *buffer, uint32_t maxLen, uint32_t *numRead, bool *eof, _svIoParams &io,
                                 uint32_t timeoutMs, LogBase &log);
    // Appends at most maxLen bytes to out.
    virtual bool readSourceDb(DataBuffer &out, bool *eof, _svIoParams &io, uint32_t maxLen, uint32_t timeoutMs,
                              LogBase &log);
    virtual bool endOfStream() { return true; }
    virtual bool seekAbsolute(uint64_t position, LogBase &log);
    virtual bool seekRelative(int64_t offset, LogBase &log);
    virtual uint64_t getPosition() { return 0; }
    virtual void rewind() {}
    // Moves to just after the first 4 bytes at or after the position whose little-endian value is
    // the given one.
    virtual bool seekToSignature(uint32_t value, LogBase &log);
    // Skips count bytes; running out of bytes early is not a failure.
    virtual bool skipBytes(uint64_t count, _svIoParams &io, LogBase &log);

    // A read with the bookkeeping: byte count, CRC, observer, and the progress rule (the bytes
    // consumed from the monitor, or an abort check). An abort fails the read.
    bool readSource(uint8_t *buffer, uint32_t maxLen, uint32_t *numRead, bool *eof, _svIoParams &io, uint32_t timeoutMs,
                    LogBase &log);
    // The same, also for a read of 0 bytes; the count read (0 after an abort).
    uint32_t readSourceN(uint8_t *buffer, uint32_t maxLen, _svIoParams &io, uint32_t timeoutMs, LogBase &log);
    bool readSourcePM(uint8_t *buffer, uint32_t maxLen, uint32_t *numRead, ProgressMonitor *pm, LogBase &log);

    // Copies everything to the end of the stream.
    bool copyToOutput(_svOutput &out, uint64_t *copied, _svIoParams &io, uint32_t timeoutMs, LogBase &log);
    // Copies exactly count bytes, through the caller's buffer; fails when the stream ends first.
    bool copyNToOutput(_svOutput &out, uint64_t count, uint8_t *buffer, uint32_t bufferSize, _svIoParams &io,
                       uint32_t timeoutMs, LogBase &log);
    bool copyNToOutputPM(_svOutput &out, uint64_t count, ProgressMonitor *pm, LogBase &log);
    bool copyNToOutputIo(_svOutput &out, uint64_t count, _svIoParams &io, uint32_t timeoutMs, LogBase &log);

    uint64_t getNumBytesRead() const { return m_numBytesRead; }
    uint32_t getCrc32() const { return m_crc.getCrc(); }
    void setComputeCrc(bool on) { m_computeCrc = on; }
    void setProgressByAmount(bool on) { m_progressByAmount = on; }
    // Takes ownership of the observer (null removes it).
    void setObserver(_svSourceObserver *observer);

private:
    // The bookkeeping of every read: byte count, CRC and observer.
    void noteRead(const uint8_t *bytes, uint32_t n, LogBase &log);
    // The progress rule of every read; false, after the message, when the application aborts.
    bool progressRule(uint32_t n, _svIoParams &io, const char *abortMessage, LogBase &log);

    ZipCRC m_crc;
    _svSourceObserver *m_observer;
    uint64_t m_numBytesRead;
    bool m_computeCrc;
    bool m_progressByAmount;
};

class _svFileDataSource : public _svDataSource, public SarvikCritSec {
public:
    _svFileDataSource();
    ~_svFileDataSource() override;

    bool openDataSourceFile(XString &path, LogBase &log);
    bool openDataSourceFileUtf8(const char *utf8Path, LogBase &log);
    // A file already open for reading; the source closes the descriptor.
    bool openDataSourceDescriptor(int fd, LogBase &log);
    void closeFileDataSource();
    // -1 when no file is open.
    int64_t getFileSize(LogBase &log);

    bool readSourceBytes(uint8_t *buffer, uint32_t maxLen, uint32_t *numRead, bool *eof, _svIoParams &io,
                         uint32_t timeoutMs, LogBase &log) override;
    bool readSourceDb(DataBuffer &out, bool *eof, _svIoParams &io, uint32_t maxLen, uint32_t timeoutMs,
                      LogBase &log) override;
    bool endOfStream() override;
    bool seekAbsolute(uint64_t position, LogBase &log) override;
    bool seekRelative(int64_t offset, LogBase &log) override;
    // The file's position; all ones when no file is open.
    uint64_t getPosition() override;
    void rewind() override;
    bool seekToSignature(uint32_t value, LogBase &log) override;
    bool skipBytes(uint64_t count, _svIoParams &io, LogBase &log) override;

private:
    void closeLocked();
    SarvikHandle *openByPath(const char *utf8Path, LogBase *log);

    uint8_t *m_readBlock;
    bool m_eof;
    SarvikHandle *m_file;
    StringBuffer m_path;
};

class _svMemoryDataSource : public _svDataSource {
public:
    _svMemoryDataSource();
    ~_svMemoryDataSource() override;

    // Memory that stays the caller's and must outlive the source.
    void takeData(const uint8_t *data, uint32_t size);
    // A block of newByteArray that the source frees.
    void takeOwnedData(uint8_t *data, uint32_t size);
    // The text of the StringBuffer, taken over without copying; an empty one empties the source.
    void takeSb(StringBuffer &sb);

    void closeSource() override;
    bool readSourceBytes(uint8_t *buffer, uint32_t maxLen, uint32_t *numRead, bool *eof, _svIoParams &io,
                         uint32_t timeoutMs, LogBase &log) override;
    bool readSourceDb(DataBuffer &out, bool *eof, _svIoParams &io, uint32_t maxLen, uint32_t timeoutMs,
                      LogBase &log) override;
    bool endOfStream() override { return m_position >= m_size; }
    bool seekAbsolute(uint64_t position, LogBase &log) override;
    bool seekRelative(int64_t offset, LogBase &log) override;
    uint64_t getPosition() override { return m_position; }
    void rewind() override { m_position = 0; }
    bool seekToSignature(uint32_t value, LogBase &log) override;
    bool skipBytes(uint64_t count, _svIoParams &io, LogBase &log) override;

private:
    void setData(const uint8_t *data, uint32_t size, bool owned);

    bool m_owned;
    const uint8_t *m_data;
    uint64_t m_size;
    uint64_t m_position;
};

// Random access to bytes in memory or in a file; file reads go through a window that is read again
// only when a request does not fit it.
class MemoryData : public SarvikObject {
public:
    MemoryData();
    ~MemoryData() override;
    MemoryData(const MemoryData &) = delete;
    MemoryData &operator=(const MemoryData &) = delete;

    bool setFromFile(const char *utf8Path, LogBase &log);
    // Memory that the object reads in place; with owned set it is a newByteArray block it frees.
    void setFromMemory(const uint8_t *data, uint32_t size, bool owned);
    // count bytes at the address, or null when they are not all there.
    const uint8_t *getBytes(uint64_t address, uint32_t count, LogBase &log);
    void clear();

private:
    bool m_fileBacked;
    bool m_ownsMemory;
    const uint8_t *m_memory;
    uint32_t m_memorySize;
    uint64_t m_windowAddress;
    uint32_t m_windowSize;
    DataBuffer m_window;
    StringBuffer m_path;
    FileAccess m_file;
};

} // namespace sarvik
