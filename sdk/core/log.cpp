/*
 * Provides the silent base of the logging channel, the data-line helpers that turn values into
 * text, and the scope object that pairs enterContext with leaveContext. Most helpers test null
 * logging first, then render and pass the text to the virtual logData, so a recording logger need
 * only override the virtual operations. The last-JSON object and the hash-provider handles are
 * reached through process-wide hooks installed by other layers; while a hook is unset, the
 * matching calls do nothing. The log owns its timing statistics and one reference to its JSON
 * object, and releases both when destroyed.
 */
#include "sdk/core/log.h"

#include <atomic>
#include <cstdio>

#include "platform/os/clock.h"
#include "sdk/core/databuffer.h"

namespace sarvik {

namespace {

std::atomic<const LastJsonOps *> g_lastJsonOps{nullptr};

} // namespace

void setLastJsonOps(const LastJsonOps *ops) {
    // Only the pointer is stored, so the table must outlive every log that may use it.
    g_lastJsonOps.store(ops);
}

namespace {
std::atomic<void (*)(void *)> g_cngCloser{nullptr};
} // namespace

void setCngProviderCloser(void (*closer)(void *handle)) {
    // The release store pairs with the acquire load in closeCngAlgorithmProvider, so a thread that
    // sees the closer also sees what was written before it was installed.
    g_cngCloser.store(closer, std::memory_order_release);
}

void closeCngAlgorithmProvider(void *handle) {
    void (*closer)(void *) = g_cngCloser.load(std::memory_order_acquire);
    if (handle && closer) closer(handle);
}

_svCngHandles::~_svCngHandles() {
    // Handles that were never opened are null, and closeCngAlgorithmProvider ignores them.
    for (void *h : {sha1, sha256, sha384, sha512})
        closeCngAlgorithmProvider(h);
}

void LogTimingStats::startTimer(int i) {
    if (i >= 0 && i < kSlots) m_start[i] = platform::performanceCounter();
}

// Adds the time since the slot's last startTimer call. That call must come first: an unused slot
// has start 0, so the whole counter value would be added. An interval in which the counter did not
// advance changes neither the total nor the count.
void LogTimingStats::stopTimer(int i) {
    if (i < 0 || i >= kSlots) return;
    uint64_t now = platform::performanceCounter();
    if (now > m_start[i]) {
        m_total[i] += now - m_start[i];
        ++m_count[i];
    }
}

LogBase::LogBase()
    : m_nullSaveCount(0), m_nullSaved{}, m_lastJson(nullptr), m_clockSkew(0), m_timing(nullptr), m_nullLogging(false),
      m_verbose(false), m_diag{}, m_abortCurrent(false) {}

LogBase::~LogBase() {
    SarvikObject::deleteObject(m_timing);
    m_timing = nullptr;
    clearLastJsonData();
}

// The base versions from here on discard their input and return true, so code that checks the
// result of a log call carries on as normal with a silent log. The getters leave their output
// buffer untouched.
bool LogBase::getLogXml(StringBuffer &) {
    return true;
}
bool LogBase::getLogHtml(StringBuffer &) {
    return true;
}
bool LogBase::getLogText(StringBuffer &) {
    return true;
}
bool LogBase::saveLogToFile(const char *, const char *) {
    return true;
}
bool LogBase::logError(const char *) {
    return true;
}
bool LogBase::logInfo(const char *) {
    return true;
}
bool LogBase::logRaw(const char *) {
    return true;
}
bool LogBase::resetLog() {
    return true;
}
bool LogBase::enterContext(const char *, bool) {
    return true;
}
bool LogBase::leaveContext() {
    return true;
}
bool LogBase::logData(const char *, const char *) {
    return true;
}
bool LogBase::debugFileLine(const char *) {
    return true;
}
bool LogBase::debugFileData(const char *, const char *) {
    return true;
}
bool LogBase::debugFileDataInt(const char *, int) {
    return true;
}

// Saves the current state and then sets the new one, so scopes can nest: from off, push(true) and
// push(false) leave it off, one pop turns it on and the next turns it off again. Nesting must stay
// within the 64 slots, as a push beyond them is ignored.
void LogBase::pushNullLogging(bool on) {
    if (m_nullSaveCount >= 64) return;
    m_nullSaved[m_nullSaveCount++] = m_nullLogging;
    m_nullLogging = on;
}

void LogBase::popNullLogging() {
    // The lower bound makes a pop with nothing saved harmless; the count is unsigned and would
    // otherwise wrap.
    if (m_nullSaveCount >= 1 && m_nullSaveCount <= 64) m_nullLogging = m_nullSaved[--m_nullSaveCount];
}

void LogBase::setTimingStats(LogTimingStats *stats) {
    // The log takes ownership of stats. Passing the current object again must return early, or it
    // would be deleted and then stored.
    if (stats == m_timing) return;
    SarvikObject::deleteObject(m_timing);
    m_timing = stats;
}

// Creates the object on first use and keeps it for later updates. The caller gets the log's own
// pointer, without an added reference, and it may be null when no operations are installed or
// creation fails.
RefCountedObject *LogBase::getLastJsonData() {
    if (!m_lastJson) {
        const LastJsonOps *ops = g_lastJsonOps.load();
        if (ops && ops->create) m_lastJson = ops->create();
    }
    return m_lastJson;
}

void LogBase::clearLastJsonData() {
    // Drops only the log's reference, so another holder can keep the object; the next update
    // starts a new one.
    if (m_lastJson) m_lastJson->decRefCount();
    m_lastJson = nullptr;
}

void LogBase::updateLastJsonString(const char *path, const char *text) {
    const LastJsonOps *ops = g_lastJsonOps.load();
    // Fetching the object creates it if needed, so the first update requires no setup. Each
    // operation pointer is tested because a table may leave entries null.
    if (RefCountedObject *obj = getLastJsonData(); obj && ops && ops->setString) ops->setString(obj, path, text);
}

void LogBase::updateLastJsonInt(const char *path, int value) {
    const LastJsonOps *ops = g_lastJsonOps.load();
    if (RefCountedObject *obj = getLastJsonData(); obj && ops && ops->setInt) ops->setInt(obj, path, value);
}

void LogBase::updateLastJsonBool(const char *path, bool value) {
    const LastJsonOps *ops = g_lastJsonOps.load();
    if (RefCountedObject *obj = getLastJsonData(); obj && ops && ops->setBool) ops->setBool(obj, path, value);
}

// Borrows the caller's prefix to build the path: with prefix "a.b" and name "c" it updates
// "a.b.c".
void LogBase::updateLastJsonStringAt(StringBuffer &prefix, const char *name, const char *text) {
    uint32_t len = prefix.getSize();
    if (prefix.appendChar('.') && prefix.append(name)) updateLastJsonString(prefix.getString(), text);
    // Runs even if an append failed halfway, so the caller always gets its prefix back at the old
    // length.
    prefix.truncateToLength(len);
}

void LogBase::updateLastJsonIntAt(StringBuffer &prefix, const char *name, int value) {
    uint32_t len = prefix.getSize();
    if (prefix.appendChar('.') && prefix.append(name)) updateLastJsonInt(prefix.getString(), value);
    prefix.truncateToLength(len);
}

void LogBase::setLastJsonIndex(int index) {
    const LastJsonOps *ops = g_lastJsonOps.load();
    if (RefCountedObject *obj = getLastJsonData(); obj && ops && ops->setIndex) ops->setIndex(obj, index);
}

bool LogBase::logDataStr(const char *name, const char *value) {
    if (m_nullLogging) return true;
    return logData(name, value ? value : "");
}

bool LogBase::logDataSb(const char *name, const StringBuffer &sb) {
    if (m_nullLogging) return true;
    return logData(name, sb.getString());
}

bool LogBase::logDataSbMax(const char *name, const StringBuffer &sb, uint32_t max) {
    if (m_nullLogging) return true;
    if (sb.getSize() < max) return logData(name, sb.getString());
    StringBuffer cut;
    (void)cut.appendN(sb.getString(), max);
    (void)cut.append("...");
    return logData(name, cut.getString());
}

bool LogBase::logDataBracketed(const char *name, const char *text) {
    if (m_nullLogging) return true;
    StringBuffer v;
    (void)v.append3("[", text, "]");
    return logData(name, v.getString());
}

bool LogBase::logDataBool(const char *name, bool value) {
    if (m_nullLogging) return true;
    return logData(name, value ? "True" : "False");
}

bool LogBase::logDataLong(const char *name, int32_t value) {
    if (m_nullLogging) return true;
    StringBuffer v;
    (void)v.appendInt(value);
    return logData(name, v.getString());
}

bool LogBase::logDataUint(const char *name, uint32_t value) {
    if (m_nullLogging) return true;
    StringBuffer v;
    (void)v.appendUint(value);
    return logData(name, v.getString());
}

bool LogBase::logDataInt64(const char *name, int64_t value) {
    if (m_nullLogging) return true;
    StringBuffer v;
    (void)v.appendInt64(value);
    return logData(name, v.getString());
}

bool LogBase::logDataHex(const char *name, uint32_t value) {
    if (m_nullLogging) return true;
    StringBuffer v("0x");
    (void)v.appendHex(value, true, 0);
    return logData(name, v.getString());
}

bool LogBase::logDataHexBytes(const char *name, const void *bytes, uint32_t length) {
    if (m_nullLogging) return true;
    if (length == 0 || !bytes) return logData(name, "(empty)");
    StringBuffer v;
    // Each byte becomes two hex digits, so 3 bytes need room for 6. Widening before the
    // multiplication keeps a large length from wrapping in 32 bits where size_t is wider.
    if (!v.ensureRoom(static_cast<size_t>(length) * 2)) return false;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    for (uint32_t i = 0; i < length; ++i)
        (void)v.appendHex(p[i], false, 2);
    return logData(name, v.getString());
}

bool LogBase::logDataDb(const char *name, const DataBuffer &db) {
    return logDataHexBytes(name, db.getData(), db.getSize());
}

void LogBase::logElapsedMs(const char *name, uint32_t startTick) {
    if (m_nullLogging) return;
    uint32_t now = platform::getTickCount();
    // Drops the line when the tick counter has wrapped below the start or the span reaches
    // 900,000,000 ms, a little over ten days. A start of 1000 and a present tick of 1250 log 250
    // millisec.
    if (now < startTick || now - startTick >= 900000000u) return;
    // On the stack: this line is written on every request, and its text outgrows a short buffer.
    char v[48];
    std::snprintf(v, sizeof(v), "Elapsed time: %u millisec", static_cast<unsigned>(now - startTick));
    logData(name, v);
}

void LogBase::logMemoryAllocFailed(int failurePoint, int numBytes) {
    if (m_nullLogging) return;
    logError("Memory allocation failed.");
    logDataLong("failurePoint", failurePoint);
    logDataLong("numBytes", numBytes);
}

void LogBase::logCleanupMemoryWarning(int which) {
    // Only the value 1 produces the warning; any other argument is ignored.
    if (which != 1 || m_nullLogging) return;
    logError("IMPORTANT: An application should only call SvSettings::cleanupMemory after all Sarvik objects are "
             "destructed and just before exiting.");
    logError("The cleanupMemory function is provided to help in diagnosing application memory leaks.  It is not "
             "necessary to call before exiting.");
    logError("The above error is caused by trying to use a Sarvik object after calling cleanupMemory.");
}

// Only the keyword text is carried over. Verbosity, clock skew, diagnostic flags and the abort
// request start at their defaults, so an abort set on the source log does not show here.
LogNull::LogNull(const LogBase &from) {
    (void)m_uncommonOptions.setSb(from.uncommonOptions());
}

LogContextExitor::LogContextExitor(LogBase *log, const char *name) : m_log(log), m_magic(kMagic) {
    if (m_log) m_log->enterContext(name, true);
}

// With open false the log pointer is stored as null, so the destructor skips leaveContext as well
// and enter and leave stay balanced.
LogContextExitor::LogContextExitor(LogBase *log, const char *name, bool open)
    : m_log(open ? log : nullptr), m_magic(kMagic) {
    if (m_log) m_log->enterContext(name, true);
}

// Closes the context when the scope ends, so the log must outlive this object.
LogContextExitor::~LogContextExitor() {
    if (m_log) m_log->leaveContext();
    m_log = nullptr;
    m_magic = 0;
}

} // namespace sarvik
