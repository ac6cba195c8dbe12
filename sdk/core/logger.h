// The recording log of every public object: the log of the current call kept as a tree in memory
// (rendered on demand as indented text, XML or HTML) and, when a mirror file is set, every line
// appended to that file at once so it can be read while the program runs.
#pragma once

#include <cstdint>

#include "sdk/core/critsec.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class XString;

// One node of the log tree: a context ('C'), a name/value line ('T'), an error ('E'), an info
// ('I') or a raw line ('X').
class LogEntry2 : public SarvikObject {
public:
    static constexpr int kMaxChildren = 10000;

    LogEntry2();
    ~LogEntry2() override;
    LogEntry2(const LogEntry2 &) = delete;
    LogEntry2 &operator=(const LogEntry2 &) = delete;

    bool setContext(const char *name, bool timed);
    bool setData(const char *name, const char *value);
    bool setError(const char *text) { return setLine('E', text); }
    bool setInfo(const char *text) { return setLine('I', text); }
    bool setRaw(const char *text) { return setLine('X', text); }
    uint32_t finish();

    bool isContext() const { return valid() && m_kind == 'C'; }
    int childCount() const { return (valid() && m_children) ? m_children->getSize() : 0; }
    bool hasRoomForChild() const { return childCount() < kMaxChildren; }
    bool appendChild(LogEntry2 *entry);
    void dropEmptyLastChildContext();
    void markHeld(bool held) { m_held = held ? 's' : 'o'; }
    bool isHeld() const { return m_held == 's'; }

    static bool needsCdata(const char *text);
    void toXml(StringBuffer &out, int depth) const;
    void toText(StringBuffer &out, int depth) const;
    void toHtml(StringBuffer &out) const;

private:
    bool valid() const { return isAlive() && m_validMark == 'i'; }
    bool setLine(char kind, const char *text);
    bool hasElapsed() const { return m_finished && m_ms != 0; }
    LogEntry2 *childAt(int i) const { return static_cast<LogEntry2 *>(m_children->elementAt(i)); }

    ExtPtrArray *m_children;
    uint32_t m_ms;
    uint8_t m_finished;
    char m_held;
    char m_validMark;
    char m_kind;
    StringBuffer *m_name;
    StringBuffer *m_value;
};

// The tree of one call's log: a stack of open contexts whose bottom is the root.
class _svErrorLog : public SarvikObject {
public:
    _svErrorLog();
    ~_svErrorLog() override;

    bool resetLog(const char *name);
    bool enterContext(const char *name, bool timed);
    uint32_t leaveContext(bool verbose);
    bool logError(const char *text);
    bool logInfo(const char *text);
    bool logRaw(const char *text);
    bool logData(const char *name, const char *value);
    bool toXml(StringBuffer &out) const;
    bool toText(StringBuffer &out) const;
    bool toHtml(StringBuffer &out) const;

private:
    LogEntry2 *current() const;
    LogEntry2 *root() const;
    bool newRoot(const char *name);
    bool appendToCurrent(LogEntry2 *entry);

    ExtPtrArray m_stack; // not owning: the root is deleted explicitly, the rest by their parents
};

class _svLogger : public LogBase, public SarvikCritSec {
public:
    _svLogger();
    ~_svLogger() override;

    bool getLogXml(StringBuffer &out) override;
    bool getLogHtml(StringBuffer &out) override;
    bool getLogText(StringBuffer &out) override;
    bool saveLogToFile(const char *unused, const char *path) override;
    bool logError(const char *text) override;
    bool logInfo(const char *text) override;
    bool logRaw(const char *text) override;
    bool resetLog() override;
    bool enterContext(const char *name, bool flag) override;
    bool leaveContext() override;
    bool logData(const char *name, const char *value) override;
    bool debugFileLine(const char *text) override;
    bool debugFileData(const char *name, const char *value) override;
    bool debugFileDataInt(const char *name, int value) override;

    bool hasRecord() const { return m_errorLog != nullptr; } // false until the first line or reset

    // The mirror file (UTF-8 path); an empty path switches it off.
    void setLogFilePathUtf8(const char *path);
    void getLogFilePathUtf8(StringBuffer &out);
    void setLogFilePath(XString &path);
    void getLogFilePath(XString &out);

private:
    _svErrorLog *ensureErrorLog();
    bool logLine(char kind, const char *text);
    bool mirroring() const;
    void mirror(const char *mode, const StringBuffer &line);
    void indent(StringBuffer &line) const;

    _svErrorLog *m_errorLog;
    int32_t m_mirrorDepth;
    StringBuffer *m_mirrorPath;
    StringBuffer m_logName;
};

// A data name as the log writes it: trimmed of blanks and line ends, inner spaces as '_'. The name
// itself when it needs no change, else the cleaned copy in scratch; null for a null or blank name.
const char *cleanLogDataName(const char *name, StringBuffer &scratch);

} // namespace sarvik
