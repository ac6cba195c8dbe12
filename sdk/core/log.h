// LogBase: the diagnostic channel every internal operation takes as its last argument. The base
// records nothing; the recording logger of each public object overrides the virtual operations.
// A log also carries per-call settings that deep code reads: verbosity, the UncommonOptions
// keyword text, the abort request, the AWS clock skew and the last-JSON-data object.
#pragma once

#include <atomic>
#include <cstdint>

#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class ClsBase;
class DataBuffer;
class SarvikSysTime;
class XString;

// The structured result object of the last operation (a JSON object of the document layer).
// The core cannot depend on that layer, so the layer installs these operations when it starts;
// until then the last-JSON-data operations do nothing.
struct LastJsonOps {
    RefCountedObject *(*create)();
    bool (*setString)(RefCountedObject *obj, const char *path, const char *text);
    bool (*setInt)(RefCountedObject *obj, const char *path, int value);
    bool (*setBool)(RefCountedObject *obj, const char *path, bool value);
    void (*setIndex)(RefCountedObject *obj, int index);
};
void setLastJsonOps(const LastJsonOps *ops);

// Hash-provider handles of the platform's hash service, cached per log and closed with it. The
// layer that opens them installs the closer; without one (no such service here) nothing was opened.
struct _svCngHandles {
    void *sha1 = nullptr, *sha256 = nullptr, *sha384 = nullptr, *sha512 = nullptr;
    ~_svCngHandles();
};
void closeCngAlgorithmProvider(void *handle);
void setCngProviderCloser(void (*closer)(void *handle));

// Optional profiling slots: accumulated high-resolution time per slot.
class LogTimingStats : public SarvikObject {
public:
    static constexpr int kSlots = 87;
    void startTimer(int i);
    void stopTimer(int i);
    uint64_t total(int i) const { return (i >= 0 && i < kSlots) ? m_total[i] : 0; }
    uint64_t count(int i) const { return (i >= 0 && i < kSlots) ? m_count[i] : 0; }

private:
    uint64_t m_start[kSlots] = {};
    uint64_t m_total[kSlots] = {};
    uint64_t m_count[kSlots] = {};
};

enum class LogDiag { TlsHandshake, TlsKeyExchange, SshChannel, MimeParse, MimeFormat, SmtpTrace, Charset, SocketPeek };

class LogBase {
public:
    LogBase();
    virtual ~LogBase();
    LogBase(const LogBase &) = delete;
    LogBase &operator=(const LogBase &) = delete;

    virtual bool getLogXml(StringBuffer &out);
    virtual bool getLogHtml(StringBuffer &out);
    virtual bool getLogText(StringBuffer &out);
    virtual bool saveLogToFile(const char *unused, const char *path);
    virtual bool logError(const char *text);
    virtual bool logInfo(const char *text);
    virtual bool logRaw(const char *text);
    virtual bool resetLog();
    virtual bool enterContext(const char *name, bool flag);
    virtual bool leaveContext();
    virtual bool logData(const char *name, const char *value);
    virtual bool debugFileLine(const char *text);
    virtual bool debugFileData(const char *name, const char *value);
    virtual bool debugFileDataInt(const char *name, int value);

    // Null logging and its save stack (64 levels).
    void pushNullLogging(bool on);
    void popNullLogging();
    bool isNullLogging() const { return m_nullLogging; }

    // Per-call settings.
    bool isVerbose() const { return m_verbose; }
    void setVerbose(bool on) { m_verbose = on; }
    StringBuffer &uncommonOptions() { return m_uncommonOptions; }
    const StringBuffer &uncommonOptions() const { return m_uncommonOptions; }
    bool hasUncommonOption(const char *keyword) const { return m_uncommonOptions.containsNoCase(keyword); }
    // The abort request may come from another thread while the call runs.
    bool isAbortCurrent() const { return m_abortCurrent.load(); }
    void setAbortCurrent(bool on) { m_abortCurrent.store(on); }
    int32_t getClockSkew() const { return m_clockSkew; }
    void setClockSkew(int32_t seconds) { m_clockSkew = seconds; }
    bool diag(LogDiag d) const { return m_diag[static_cast<int>(d)]; }
    void setDiag(LogDiag d, bool on) { m_diag[static_cast<int>(d)] = on; }
    _svCngHandles &cngHandles() { return m_cng; }
    LogTimingStats *timingStats() { return m_timing; }
    void setTimingStats(LogTimingStats *stats);

    // The last-JSON-data object.
    RefCountedObject *getLastJsonData();
    void clearLastJsonData();
    void updateLastJsonString(const char *path, const char *text);
    void updateLastJsonInt(const char *path, int value);
    void updateLastJsonBool(const char *path, bool value);
    void updateLastJsonStringAt(StringBuffer &prefix, const char *name, const char *text);
    void updateLastJsonIntAt(StringBuffer &prefix, const char *name, int value);
    void setLastJsonIndex(int index);

    // Data lines: each renders a value and hands it to logData.
    bool logDataStr(const char *name, const char *value);
    bool logDataSb(const char *name, const StringBuffer &sb);
    bool logDataSbMax(const char *name, const StringBuffer &sb, uint32_t max);
    bool logDataBracketed(const char *name, const char *text);
    bool logDataBool(const char *name, bool value);
    bool logDataLong(const char *name, int32_t value);
    bool logDataUint(const char *name, uint32_t value);
    bool logDataInt64(const char *name, int64_t value);
    bool logDataHex(const char *name, uint32_t value);
    bool logDataHexBytes(const char *name, const void *bytes, uint32_t length);
    bool logDataDb(const char *name, const DataBuffer &db);
    void logElapsedMs(const char *name, uint32_t startTick);

    // ---- Data lines for text, binary data, times and hashes (log_data.cpp) ----
    bool logDataX(const char *name, XString &x); // false, nothing logged, for a broken XString
    bool logDataSbTrimmed(const char *name, const StringBuffer &sb);
    bool logDataAnsi(const char *name, const char *ansi);
    bool logDataBase64Bytes(const char *name, const void *bytes, uint32_t length);
    bool logDataQp(const char *name, const char *text);
    bool logDataQpSb(const char *name, const StringBuffer &sb);
    bool logDataQpBracketed(const char *name, const void *bytes, uint32_t length); // "[" qp "]"
    bool logDataDateTime(const char *name, SarvikSysTime &t);                      // RFC 822
    // The digest of the bytes (hash by name) in the named binary-to-text encoding.
    bool logHashBytes(const char *name, const char *hashAlg, const char *encoding, const void *bytes, uint32_t length);
    void logCurrentTime(const char *name); // UTC h:mm:ss.mmm
    void logTimestampMark(int n);          // logCurrentTime as "Timestamp-n"
    void logWindowsError(uint32_t code);   // the message text of a Windows error number; nothing for 0
    void logLastWindowsError();
    // A literal kept scrambled, de-scrambled and logged.
    bool logScrambledError(const char *scrambled);
    bool logScrambledInfo(const char *scrambled);
    // ---- end of data lines ----

    void logMemoryAllocFailed(int failurePoint, int numBytes);
    void logCleanupMemoryWarning(int which);

protected:
    StringBuffer m_uncommonOptions;

private:
    uint32_t m_nullSaveCount;
    bool m_nullSaved[64];
    RefCountedObject *m_lastJson;
    int32_t m_clockSkew;
    _svCngHandles m_cng;
    LogTimingStats *m_timing;
    bool m_nullLogging;
    bool m_verbose;
    bool m_diag[8];
    std::atomic<bool> m_abortCurrent;
};

// Logs an error and gives the false result the failing operation returns, so that a check reads
// `if (...) return fail("why", log);`.
inline bool fail(const char *message, LogBase &log) {
    log.logError(message);
    return false;
}

// The log that records nothing. Built from another log it keeps that log's UncommonOptions
// keywords, so they still act in code run with a silent log.
class LogNull : public LogBase {
public:
    LogNull() = default;
    explicit LogNull(const LogBase &from);
};

// Opens a named context for the length of a scope; closes it on every way out.
class LogContextExitor {
public:
    LogContextExitor(LogBase *log, const char *name);
    LogContextExitor(LogBase &log, const char *name) : LogContextExitor(&log, name) {}
    LogContextExitor(LogBase *log, const char *name, bool open); // open false: does nothing at all
    LogContextExitor(LogBase &log, const char *name, bool open) : LogContextExitor(&log, name, open) {}
    // A public method's context: resets the object's log and writes the method header lines.
    LogContextExitor(ClsBase *obj, const char *name);
    virtual ~LogContextExitor();
    LogContextExitor(const LogContextExitor &) = delete;
    LogContextExitor &operator=(const LogContextExitor &) = delete;

private:
    static constexpr uint32_t kMagic = 0xcc38a8b8;
    LogBase *m_log;
    uint32_t m_magic;
};

} // namespace sarvik
