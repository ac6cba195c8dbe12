#include "sdk/core/logger.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/os/clock.h"
#include "sdk/core/files.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

const char kCrLf[] = "\r\n";

void appendIndent(StringBuffer &out, int depth) {
    if (depth > 0) (void)out.appendCharN(' ', static_cast<uint32_t>(2 * depth));
}

// Length of the well-formed UTF-8 sequence at p (at most n bytes available), 0 when malformed.
size_t utf8SequenceLength(const uint8_t *p, size_t n) {
    uint8_t b = p[0];
    size_t len;
    uint32_t cp;
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    bool outside = cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF;
    return (overlong || outside) ? 0 : len;
}

// The text with everything XML 1.0 cannot carry (control characters other than TAB, LF and CR,
// malformed UTF-8) replaced by '?', so the rendering stays well-formed whatever was logged.
void appendXmlSafe(const char *text, StringBuffer &out) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
    size_t n = std::strlen(text);
    size_t i = 0;
    while (i < n) {
        uint8_t b = p[i];
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
            (void)out.appendChar('?');
            ++i;
            continue;
        }
        size_t len = utf8SequenceLength(p + i, n - i);
        if (len == 0) {
            (void)out.appendChar('?');
            ++i;
            continue;
        }
        (void)out.appendN(p + i, len);
        i += len;
    }
}

// A text that is exactly one CDATA section is already well-formed and is written as it is.
bool isSingleCdataSection(const StringBuffer &text) {
    static const char kOpen[] = "<![CDATA[";
    if (!text.beginsWith(kOpen) || !text.endsWith("]]>")) return false;
    const char *body = text.getString() + sizeof(kOpen) - 1;
    const char *close = std::strstr(body, "]]>");
    return close == text.getString() + text.getSize() - 3;
}

void appendXmlText(const char *text, StringBuffer &out) {
    StringBuffer safe;
    appendXmlSafe(text, safe);
    // Bare only when that is well-formed: the one-section form that needsCdata lets through, or
    // a text with nothing to protect.
    if (isSingleCdataSection(safe) || !std::strpbrk(safe.getString(), "\n\t&><")) {
        (void)out.appendSb(safe);
        return;
    }
    // A "]]>" inside would end the section early: split it across two sections.
    safe.replaceAllOccurrences("]]>", "]]]]><![CDATA[>");
    (void)out.append3("<![CDATA[", safe.getString(), "]]>");
}

// Element names: every byte that cannot stand in an XML name (ASCII letters, digits, '_', '-',
// '.'; not a digit, '-' or '.' first) becomes '_'.
void appendXmlName(const char *name, StringBuffer &out) {
    if (!*name) {
        (void)out.appendChar('_');
        return;
    }
    for (const char *p = name; *p; ++p) {
        char c = *p;
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
        (void)out.appendChar((letter || (other && p != name)) ? c : '_');
    }
}

// & < > and the double quote as entity references, the rules of XML escaping with quotes.
void appendHtmlEscaped(const char *text, StringBuffer &out) {
    (void)out.appendXmlEscaped(text, 0, true);
}

} // namespace

const char *cleanLogDataName(const char *name, StringBuffer &scratch) {
    scratch.clear();
    if (!name) return nullptr;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    const char *start = name;
    const char *end = name + std::strlen(name);
    while (start < end && blank(*start))
        ++start;
    while (end > start && blank(end[-1]))
        --end;
    if (start == end) return nullptr;
    // Most names are clean already: they are logged as they stand, without a copy.
    if (start == name && *end == 0 && !std::memchr(start, ' ', static_cast<size_t>(end - start))) return name;
    if (!scratch.appendN(start, static_cast<size_t>(end - start))) return nullptr;
    scratch.replaceChar(' ', '_');
    return scratch.getString();
}

// ---- LogEntry2 ----

LogEntry2::LogEntry2()
    : m_children(nullptr), m_ms(0), m_finished(0), m_held('o'), m_validMark('i'), m_kind('I'), m_name(nullptr),
      m_value(nullptr) {}

LogEntry2::~LogEntry2() {
    if (m_children) {
        for (int i = 0; i < m_children->getSize(); ++i) {
            LogEntry2 *child = childAt(i);
            if (child && child->isAlive()) {
                child->markHeld(false);
                delete child;
            }
        }
        m_children->removeAllNoDelete();
        delete m_children;
    }
    delete m_name;
    delete m_value;
    m_children = nullptr;
    m_name = m_value = nullptr;
    m_validMark = 0;
}

bool LogEntry2::setContext(const char *name, bool timed) {
    if (!valid()) return false;
    m_kind = 'C';
    m_children = ExtPtrArray::createNewObject();
    m_name = StringBuffer::createNewObjectFromStr(name ? name : "");
    if (!m_children || !m_name) return false;
    m_ms = timed ? platform::getTickCount() : 0;
    return true;
}

bool LogEntry2::setData(const char *name, const char *value) {
    if (!valid()) return false;
    m_kind = 'T';
    m_name = StringBuffer::createNewObjectFromStr(name ? name : "");
    m_value = StringBuffer::createNewObjectFromStr(value ? value : "");
    return m_name && m_value;
}

bool LogEntry2::setLine(char kind, const char *text) {
    if (!valid()) return false;
    m_kind = kind;
    m_value = StringBuffer::createNewObjectFromStr(text ? text : "");
    return m_value != nullptr;
}

uint32_t LogEntry2::finish() {
    if (!valid()) return 0;
    if (m_ms != 0 && !m_finished) {
        uint32_t now = platform::getTickCount();
        m_ms = now > m_ms ? now - m_ms : 0; // a wrapped tick counter gives 0
    }
    m_finished = 1;
    return m_ms;
}

bool LogEntry2::appendChild(LogEntry2 *entry) {
    if (!valid() || !entry || !entry->valid() || m_kind != 'C' || !m_children || entry->isHeld()) return false;
    if (!m_children->appendObject(entry)) return false;
    entry->markHeld(true);
    return true;
}

void LogEntry2::dropEmptyLastChildContext() {
    if (!valid() || !m_children || m_children->getSize() == 0) return;
    LogEntry2 *last = childAt(m_children->getSize() - 1);
    if (!last || !last->isContext() || last->childCount() != 0) return;
    m_children->popLast();
    last->markHeld(false);
    delete last;
}

bool LogEntry2::needsCdata(const char *text) {
    if (!text) return false;
    if (std::strstr(text, "<![CDATA[") && std::strstr(text, "]]>")) return false;
    return std::strpbrk(text, "\n\t&><") != nullptr;
}

void LogEntry2::toText(StringBuffer &out, int depth) const {
    if (!valid()) return;
    switch (m_kind) {
    case 'C':
        if (!m_name || !m_children) return;
        appendIndent(out, depth);
        (void)out.appendSb(*m_name);
        if (hasElapsed()) {
            (void)out.appendChar('(');
            (void)out.appendUint(m_ms);
            (void)out.append("ms)");
        }
        (void)out.append2(":", kCrLf);
        for (int i = 0; i < m_children->getSize(); ++i)
            childAt(i)->toText(out, depth + 1);
        appendIndent(out, depth);
        (void)out.append3("--", m_name->getString(), kCrLf);
        return;
    case 'T':
        if (!m_name || !m_value) return;
        appendIndent(out, depth);
        (void)out.append3(m_name->getString(), ": ", m_value->getString());
        (void)out.append(kCrLf);
        return;
    default:
        if (!m_value) return;
        appendIndent(out, depth);
        (void)out.append2(m_value->getString(), kCrLf);
    }
}

void LogEntry2::toXml(StringBuffer &out, int depth) const {
    if (!valid()) return;
    switch (m_kind) {
    case 'C':
        if (!m_name || !m_children) return;
        appendIndent(out, depth);
        (void)out.appendChar('<');
        appendXmlName(m_name->getString(), out);
        if (hasElapsed()) {
            (void)out.append(" ms=\"");
            (void)out.appendUint(m_ms);
            (void)out.appendChar('"');
        }
        (void)out.append2(">", kCrLf);
        for (int i = 0; i < m_children->getSize(); ++i)
            childAt(i)->toXml(out, depth + 1);
        appendIndent(out, depth);
        (void)out.append("</");
        appendXmlName(m_name->getString(), out);
        (void)out.append2(">", kCrLf);
        return;
    case 'T':
        if (!m_name || !m_value) return;
        appendIndent(out, depth);
        (void)out.appendChar('<');
        appendXmlName(m_name->getString(), out);
        (void)out.appendChar('>');
        appendXmlText(m_value->getString(), out);
        (void)out.append("</");
        appendXmlName(m_name->getString(), out);
        (void)out.append2(">", kCrLf);
        return;
    default: {
        if (!m_value) return;
        appendIndent(out, depth);
        const char *tag = m_kind == 'E' ? "error" : (m_kind == 'I' ? "info" : nullptr);
        if (tag) (void)out.append3("<", tag, ">");
        appendXmlText(m_value->getString(), out);
        if (tag) (void)out.append3("</", tag, ">");
        (void)out.append(kCrLf);
    }
    }
}

void LogEntry2::toHtml(StringBuffer &out) const {
    if (!valid()) return;
    switch (m_kind) {
    case 'C':
        if (!m_name || !m_children) return;
        (void)out.appendSb(*m_name);
        if (hasElapsed()) {
            (void)out.appendChar('(');
            (void)out.appendUint(m_ms);
            (void)out.append("ms)");
        }
        (void)out.append2(":<blockquote>", kCrLf);
        for (int i = 0; i < m_children->getSize(); ++i)
            childAt(i)->toHtml(out);
        (void)out.append2("</blockquote>", kCrLf);
        return;
    case 'T':
        if (!m_name || !m_value) return;
        (void)out.append2(m_name->getString(), ": ");
        appendHtmlEscaped(m_value->getString(), out);
        (void)out.append2("<br>", kCrLf);
        return;
    default:
        if (!m_value) return;
        appendHtmlEscaped(m_value->getString(), out);
        (void)out.append2("<br>", kCrLf);
    }
}

// ---- _svErrorLog ----

_svErrorLog::_svErrorLog() {
    newRoot("SarvikLog");
}

_svErrorLog::~_svErrorLog() {
    LogEntry2 *r = root();
    m_stack.removeAllNoDelete();
    if (r) {
        r->markHeld(false);
        delete r;
    }
}

LogEntry2 *_svErrorLog::root() const {
    return m_stack.getSize() ? static_cast<LogEntry2 *>(m_stack.elementAt(0)) : nullptr;
}

LogEntry2 *_svErrorLog::current() const {
    return static_cast<LogEntry2 *>(m_stack.lastElement());
}

bool _svErrorLog::newRoot(const char *name) {
    LogEntry2 *r = new (std::nothrow) LogEntry2();
    if (!r) return false;
    if (!r->setContext(name, false) || !m_stack.appendObject(r)) {
        delete r;
        return false;
    }
    r->markHeld(true);
    return true;
}

bool _svErrorLog::resetLog(const char *name) {
    LogEntry2 *r = root();
    m_stack.removeAllNoDelete();
    if (r) {
        r->markHeld(false);
        delete r;
    }
    return newRoot(name);
}

bool _svErrorLog::appendToCurrent(LogEntry2 *entry) {
    LogEntry2 *cur = current();
    if (!cur || !cur->hasRoomForChild() || !cur->appendChild(entry)) {
        delete entry;
        return false;
    }
    return true;
}

bool _svErrorLog::enterContext(const char *name, bool timed) {
    LogEntry2 *cur = current();
    if (!cur || !cur->hasRoomForChild()) return false;
    LogEntry2 *entry = new (std::nothrow) LogEntry2();
    if (!entry) return false;
    if (!entry->setContext(name, timed)) {
        delete entry;
        return false;
    }
    if (!appendToCurrent(entry)) return false;
    if (!m_stack.appendObject(entry)) {
        // Still owned by its parent; just not entered.
        return false;
    }
    return true;
}

uint32_t _svErrorLog::leaveContext(bool verbose) {
    if (m_stack.getSize() <= 1) return 0;
    LogEntry2 *popped = static_cast<LogEntry2 *>(m_stack.popLast());
    uint32_t elapsed = (verbose && popped) ? popped->finish() : 0;
    if (m_stack.getSize() > 1) current()->dropEmptyLastChildContext();
    return elapsed;
}

bool _svErrorLog::logError(const char *text) {
    LogEntry2 *e = new (std::nothrow) LogEntry2();
    return e && (e->setError(text) ? appendToCurrent(e) : (delete e, false));
}

bool _svErrorLog::logInfo(const char *text) {
    LogEntry2 *e = new (std::nothrow) LogEntry2();
    return e && (e->setInfo(text) ? appendToCurrent(e) : (delete e, false));
}

bool _svErrorLog::logRaw(const char *text) {
    LogEntry2 *e = new (std::nothrow) LogEntry2();
    return e && (e->setRaw(text) ? appendToCurrent(e) : (delete e, false));
}

bool _svErrorLog::logData(const char *name, const char *value) {
    LogEntry2 *e = new (std::nothrow) LogEntry2();
    return e && (e->setData(name, value) ? appendToCurrent(e) : (delete e, false));
}

bool _svErrorLog::toXml(StringBuffer &out) const {
    LogEntry2 *r = root();
    if (r) r->toXml(out, 0);
    return r != nullptr;
}

bool _svErrorLog::toText(StringBuffer &out) const {
    LogEntry2 *r = root();
    if (r) r->toText(out, 0);
    return r != nullptr;
}

bool _svErrorLog::toHtml(StringBuffer &out) const {
    LogEntry2 *r = root();
    if (r) r->toHtml(out);
    return r != nullptr;
}

// ---- _svLogger ----

_svLogger::_svLogger() : m_errorLog(nullptr), m_mirrorDepth(0), m_mirrorPath(nullptr), m_logName("SarvikLog") {}

_svLogger::~_svLogger() {
    CritSecExitor lock(this);
    delete m_mirrorPath;
    delete m_errorLog;
    m_mirrorPath = nullptr;
    m_errorLog = nullptr;
}

_svErrorLog *_svLogger::ensureErrorLog() {
    if (!m_errorLog) m_errorLog = new (std::nothrow) _svErrorLog();
    return m_errorLog;
}

void _svLogger::indent(StringBuffer &line) const {
    if (m_mirrorDepth > 0) (void)line.appendCharN(' ', static_cast<uint32_t>(4 * m_mirrorDepth));
}

// Opens, writes one line and closes, so the file is complete after every line.
bool _svLogger::mirroring() const {
    return m_mirrorPath && !m_mirrorPath->isEmpty();
}

void _svLogger::mirror(const char *mode, const StringBuffer &line) {
    if (!mirroring()) return;
    FILE *f = fopenUtf8(m_mirrorPath->getString(), mode);
    if (!f) return;
    std::fwrite(line.getString(), 1, line.getSize(), f);
    std::fclose(f);
}

bool _svLogger::getLogXml(StringBuffer &out) {
    CritSecExitor lock(this);
    if (!ensureErrorLog()) return false;
    out.clearKeepMemory();
    return m_errorLog->toXml(out);
}

bool _svLogger::getLogHtml(StringBuffer &out) {
    CritSecExitor lock(this);
    if (!ensureErrorLog()) return false;
    out.clearKeepMemory();
    return m_errorLog->toHtml(out);
}

bool _svLogger::getLogText(StringBuffer &out) {
    CritSecExitor lock(this);
    if (!ensureErrorLog()) return false;
    out.clearKeepMemory();
    return m_errorLog->toText(out);
}

bool _svLogger::saveLogToFile(const char *, const char *path) {
    StringBuffer xml;
    if (!getLogXml(xml)) return false;
    LogNull quiet;
    return writeFileUtf8(path, xml.getString(), xml.getSize(), &quiet);
}

bool _svLogger::logLine(char kind, const char *text) {
    if (isNullLogging() || !text) return true;
    CritSecExitor lock(this);
    if (!ensureErrorLog()) return false;
    if (kind == 'E')
        m_errorLog->logError(text);
    else if (kind == 'I')
        m_errorLog->logInfo(text);
    else
        m_errorLog->logRaw(text);
    if (kind != 'X' && mirroring()) {
        StringBuffer line;
        indent(line);
        (void)line.append2(text, "\n");
        mirror("a", line);
    }
    return true;
}

bool _svLogger::logError(const char *text) {
    return logLine('E', text);
}
bool _svLogger::logInfo(const char *text) {
    return logLine('I', text);
}
bool _svLogger::logRaw(const char *text) {
    return logLine('X', text);
}

bool _svLogger::resetLog() {
    CritSecExitor lock(this);
    m_mirrorDepth = 0;
    return ensureErrorLog() && m_errorLog->resetLog(m_logName.getString());
}

bool _svLogger::enterContext(const char *name, bool) {
    if (isNullLogging()) return true;
    CritSecExitor lock(this);
    if (!ensureErrorLog()) return false;
    m_errorLog->enterContext(name, isVerbose());
    if (mirroring()) {
        StringBuffer line;
        indent(line);
        (void)line.append2(name ? name : "", ":\n");
        mirror("a", line);
    }
    ++m_mirrorDepth;
    return true;
}

bool _svLogger::leaveContext() {
    if (isNullLogging()) return true;
    CritSecExitor lock(this);
    if (!ensureErrorLog()) return false;
    uint32_t elapsed = m_errorLog->leaveContext(isVerbose());
    if (mirroring()) {
        StringBuffer line;
        indent(line); // at the depth of the context's own lines
        if (isVerbose() && elapsed != 0) {
            (void)line.append("(leaveContext ");
            (void)line.appendUint(elapsed);
            (void)line.append("ms)\n");
        } else {
            (void)line.append("(leaveContext)\n");
        }
        mirror("a", line);
    }
    if (m_mirrorDepth > 0) --m_mirrorDepth;
    return true;
}

bool _svLogger::logData(const char *name, const char *value) {
    if (isNullLogging()) return true;
    StringBuffer scratch;
    const char *clean = cleanLogDataName(name, scratch);
    if (!clean) return false;
    if (!value) value = "(NULL)";
    CritSecExitor lock(this);
    if (!ensureErrorLog()) return false;
    m_errorLog->logData(clean, value);
    if (mirroring()) {
        StringBuffer line;
        indent(line);
        (void)line.append3(clean, ": ", value);
        (void)line.append(kCrLf);
        mirror("ab", line);
    }
    return true;
}

bool _svLogger::debugFileLine(const char *text) {
    if (!text || !m_mirrorPath) return true;
    StringBuffer line(text);
    (void)line.appendChar('\n');
    mirror("a", line);
    return true;
}

bool _svLogger::debugFileData(const char *name, const char *value) {
    StringBuffer scratch;
    const char *clean = cleanLogDataName(name, scratch);
    if (!clean) return false;
    StringBuffer line;
    (void)line.append3(clean, ": ", value ? value : "(NULL)");
    (void)line.append(kCrLf);
    mirror("ab", line);
    return true;
}

bool _svLogger::debugFileDataInt(const char *name, int value) {
    StringBuffer sb;
    (void)sb.appendInt(value);
    return debugFileData(name, sb.getString());
}

void _svLogger::setLogFilePathUtf8(const char *path) {
    CritSecExitor lock(this);
    if (!path || !*path) {
        delete m_mirrorPath;
        m_mirrorPath = nullptr;
        return;
    }
    if (!m_mirrorPath) m_mirrorPath = StringBuffer::createNewObject();
    if (m_mirrorPath) (void)m_mirrorPath->setString(path);
}

void _svLogger::getLogFilePathUtf8(StringBuffer &out) {
    CritSecExitor lock(this);
    out.clear();
    if (m_mirrorPath) (void)out.appendSb(*m_mirrorPath);
}

void _svLogger::setLogFilePath(XString &path) {
    setLogFilePathUtf8(path.getUtf8());
}

void _svLogger::getLogFilePath(XString &out) {
    StringBuffer path;
    getLogFilePathUtf8(path);
    out.takeSbUtf8(path);
}

} // namespace sarvik
