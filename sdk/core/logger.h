// The recording log of every public object: the log of the current call kept as a tree in memory
// (rendered on demand as indented text, XML or HTML) and, when a mirror file is set, every line
// appended to that file at once so it can be read while the program runs.
#pragma once

#include <cstdint>

#include "sdk/core/critsec.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class XString;

// One record of the log tree: a context ('C'), a name/value line ('T'), an error ('E'), an info
// ('I') or a raw line ('X'). Records live side by side in their log's arena and link to each other
// by index; their texts are NUL-terminated at offsets into the arena's one text block.
struct LogEntry2 {
    static constexpr int kMaxChildren = 10000;
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    static bool needsCdata(const char *text);
    bool isContext() const { return kind == 'C'; }
    bool hasElapsed() const { return finished && ms != 0; }

    uint32_t name;  // text offset, kNone for lines without a name
    uint32_t value; // text offset, kNone for contexts
    uint32_t firstChild;
    uint32_t lastChild;
    uint32_t prevSibling;
    uint32_t nextSibling;
    uint32_t childCount;
    uint32_t ms; // the start tick of a timed context, then its elapsed milliseconds
    uint8_t finished;
    char kind;
};

// The tree of one call's log: a stack of open contexts whose bottom is the root. Every call resets
// it in place, so the arena's memory is reused rather than allocated entry by entry.
class _svErrorLog : public SarvikObject {
public:
    _svErrorLog();
    ~_svErrorLog() override = default;

    bool resetLog(const char *name);
    bool enterContext(const char *name, bool timed);
    uint32_t leaveContext(bool verbose);
    bool logError(const char *text) { return addEntry('E', nullptr, text) != LogEntry2::kNone; }
    bool logInfo(const char *text) { return addEntry('I', nullptr, text) != LogEntry2::kNone; }
    bool logRaw(const char *text) { return addEntry('X', nullptr, text) != LogEntry2::kNone; }
    bool logData(const char *name, const char *value) { return addEntry('T', name, value) != LogEntry2::kNone; }
    bool toXml(StringBuffer &out) const;
    bool toText(StringBuffer &out) const;
    bool toHtml(StringBuffer &out) const;

private:
    uint32_t entryCount() const { return m_entries.getSize() / sizeof(LogEntry2); }
    LogEntry2 &at(uint32_t i) { return reinterpret_cast<LogEntry2 *>(m_entries.getData())[i]; }
    const LogEntry2 &at(uint32_t i) const { return reinterpret_cast<const LogEntry2 *>(m_entries.getData())[i]; }
    const char *textAt(uint32_t offset) const { return reinterpret_cast<const char *>(m_text.getData()) + offset; }
    uint32_t stackDepth() const { return m_stack.getSize() / sizeof(uint32_t); }
    uint32_t current() const;
    uint32_t appendRecord(char kind, const char *name, const char *value);
    uint32_t addEntry(char kind, const char *name, const char *value);
    void dropEmptyLastChildContext(uint32_t parent);
    uint32_t finish(uint32_t i);
    void toText(uint32_t i, StringBuffer &out, int depth) const;
    void toXml(uint32_t i, StringBuffer &out, int depth) const;
    void toHtml(uint32_t i, StringBuffer &out) const;

    DataBuffer m_entries; // LogEntry2 records; the root is the first
    DataBuffer m_text;    // the records' texts, each NUL-terminated
    DataBuffer m_stack;   // indices of the open contexts, the root first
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
    void mirror(const StringBuffer &line);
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
