// LogBase: data lines that render text strings, encodings, times and digests.
#include <cstring>

#include "platform/os/errortext.h"
#include "sdk/codecs/contentcoding.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datetext.h"
#include "sdk/core/fmt.h"
#include "sdk/core/log.h"
#include "sdk/core/systime.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"

namespace sarvik {

// With logging off this reports success without looking at x; otherwise an object that fails its
// validity check gives false before its text is read.
bool LogBase::logDataX(const char *name, XString &x) {
    if (m_nullLogging) return true;
    if (!x.isValidObject()) return false;
    return logData(name, x.getUtf8());
}

bool LogBase::logDataSbTrimmed(const char *name, const StringBuffer &sb) {
    if (m_nullLogging) return true;
    // The trimming is done on a copy, because sb is const and the caller's text has to stay as it
    // was.
    StringBuffer v;
    (void)v.appendSb(sb);
    v.trimWhitespace();
    return logData(name, v.getString());
}

bool LogBase::logDataAnsi(const char *name, const char *ansi) {
    if (m_nullLogging) return true;
    DataBuffer utf8;
    XString::ansiToUtf8(ansi, utf8);
    if (!utf8.appendByte(0)) return false; // the value is read as a C string
    return logData(name, reinterpret_cast<const char *>(utf8.getData()));
}

bool LogBase::logDataBase64Bytes(const char *name, const void *bytes, uint32_t length) {
    if (m_nullLogging) return true;
    DataBuffer db;
    db.borrowData(bytes, length);
    StringBuffer v;
    (void)db.encodeToSb("base64", v);
    return logData(name, v.getString());
}

bool LogBase::logDataQp(const char *name, const char *text) {
    if (m_nullLogging) return true;
    StringBuffer v;
    ContentCoding cc;
    // A null text is passed with length 0, so strlen does not run on a null pointer.
    cc.encodeQuotedPrintable(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0, v);
    return logData(name, v.getString());
}

bool LogBase::logDataQpSb(const char *name, const StringBuffer &sb) {
    if (m_nullLogging) return true;
    StringBuffer v;
    ContentCoding cc;
    // The length comes from the buffer rather than from a scan for a NUL.
    cc.encodeQuotedPrintable(sb.getString(), sb.getSize(), v);
    return logData(name, v.getString());
}

bool LogBase::logDataQpBracketed(const char *name, const void *bytes, uint32_t length) {
    if (m_nullLogging) return true;
    DataBuffer db;
    db.borrowData(bytes, length);
    // The opening bracket goes in first and the encoded text is added after it. The brackets show
    // where the value starts and ends; when nothing is encoded, the logged value is just the pair.
    StringBuffer v("[");
    (void)db.encodeToSb("qp-2048", v);
    (void)v.appendChar(']');
    return logData(name, v.getString());
}

bool LogBase::logDataDateTime(const char *name, SarvikSysTime &t) {
    if (m_nullLogging) return true;
    StringBuffer v;
    (void)sysTimeToRfc822(t, v);
    return logData(name, v.getString());
}

bool LogBase::logHashBytes(const char *name, const char *hashAlg, const char *encoding, const void *bytes,
                           uint32_t length) {
    if (m_nullLogging) return true;
    DataBuffer digest;
    StringBuffer v;
    // The digest is encoded only if hashing succeeded. A failure of either step returns false and
    // logs no line.
    if (!hashBytesToDb(bytes, length, hashAlgIdFromName(hashAlg), digest) || !digest.encodeToSb(encoding, v))
        return false;
    return logData(name, v.getString());
}

void LogBase::logCurrentTime(const char *name) {
    if (m_nullLogging) return;
    SarvikSysTime now;
    now.setToCurrentUtc();
    char text[40];
    // The formatter takes the addresses of its arguments, not their values.
    fmtPrint4(text, sizeof(text), "%w:%02w:%02w.%03w", &now.m_hour, &now.m_minute, &now.m_second, &now.m_milliseconds);
    logData(name, text);
}

void LogBase::logTimestampMark(int n) {
    if (m_nullLogging) return;
    char name[40];
    // The number becomes part of the data name, so n = 3 logs the current time under Timestamp-3.
    fmtPrint1(name, sizeof(name), "Timestamp-%d", &n);
    logCurrentTime(name);
}

void LogBase::logWindowsError(uint32_t code) {
    // Code 0 logs nothing here, while logLastWindowsError writes both its lines whatever the code
    // is.
    if (m_nullLogging || code == 0) return;
    StringBuffer text;
    (void)text.appendWindowsErrorText(code);
    logData("WindowsError", text.getString());
}

void LogBase::logLastWindowsError() {
    if (m_nullLogging) return;
    // The code is read before anything else is done, since later calls that build or log text
    // could replace the last error.
    const uint32_t code = platform::getLastError();
    StringBuffer text;
    (void)text.appendWindowsErrorText(code);
    logData("WindowsError", text.getString());
    char hex[24];
    fmtPrint1(hex, sizeof(hex), "0x%x", &code);
    logData("WindowsErrorCode", hex);
}

bool LogBase::logScrambledError(const char *scrambled) {
    if (m_nullLogging) return true;
    // Unscrambling works on this local object, so the caller's string keeps its scrambled form.
    XString text(scrambled);
    text.unscramble();
    return logError(text.getUtf8());
}

bool LogBase::logScrambledInfo(const char *scrambled) {
    if (m_nullLogging) return true;
    XString text(scrambled);
    text.unscramble();
    return logInfo(text.getUtf8());
}

} // namespace sarvik
