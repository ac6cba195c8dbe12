/*
 * Records log lines in a tree held in growable buffers and, when a mirror path is set, appends
 * lines to that file as they arrive. A line or context call takes the lock, creates the tree on
 * first use, adds a record under the innermost open context and then writes the mirror. Records
 * refer to each other by index and to their texts by offset, because an append may move the
 * buffers. Contexts have to be entered and left in pairs: the top of the stack decides where the
 * next record goes, and the mirror keeps a separate depth for its indentation. Rendering walks
 * down from record 0 without changing the tree.
 */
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
    // Two spaces per level, so depth 3 gives six. The test also keeps a negative depth from
    // turning into a huge unsigned count.
    if (depth > 0) (void)out.appendCharN(' ', static_cast<uint32_t>(2 * depth));
}

// Length of the well-formed UTF-8 sequence at p (at most n bytes available), 0 when malformed.
size_t utf8SequenceLength(const uint8_t *p, size_t n) {
    // The first byte is read without a check, so n must be at least 1; the loop in appendXmlSafe
    // guarantees that.
    uint8_t b = p[0];
    size_t len;
    uint32_t cp;
    if (b < 0x80) return 1;
    // C0 and C1 are left out because they could only begin an overlong two-byte form. That is why
    // the overlong test below covers just lengths 3 and 4.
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
    // A sequence cut off by the end of the text counts as malformed, which also keeps the loop
    // from reading past the n bytes.
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits. For E2 82 AC, cp starts at 2, becomes 2 * 64 + 2 =
        // 130, then 130 * 64 + 44 = 8364, which is U+20AC.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // E0 9F BF passes the byte checks but decodes to 0x7FF, which fits in two bytes, so it is
    // rejected as overlong.
    bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    // Surrogates are not valid in UTF-8 at all, while FFFE and FFFF are encodable but excluded
    // from XML 1.0 characters.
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
        // Only one byte is given up, so the scan resumes at the very next one. E2 followed by the
        // letter A gives a question mark and then A, and the readable letter is kept.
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
    // The first terminator after the opening must also be the last three characters. An earlier
    // one would mean that the section ends early and loose text follows it.
    return close == text.getString() + text.getSize() - 3;
}

void appendXmlText(const char *text, StringBuffer &out) {
    StringBuffer safe;
    // Bad characters are replaced first, so the choice between bare text and CDATA is made on
    // exactly the bytes that will be written.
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
    // An element needs a name, so an empty one is written as a single underscore.
    if (!*name) {
        (void)out.appendChar('_');
        return;
    }
    for (const char *p = name; *p; ++p) {
        char c = *p;
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        // Digits, hyphen and dot are kept only after the first position. The name "2nd key"
        // becomes "_nd_key": the leading 2 and the space are both replaced.
        bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
        (void)out.appendChar((letter || (other && p != name)) ? c : '_');
    }
}

// & < > and the double quote as entity references, the rules of XML escaping with quotes.
void appendHtmlEscaped(const char *text, StringBuffer &out) {
    (void)out.appendXmlEscaped(text, 0, true);
}

} // namespace

// The result points into either name or scratch, so both must outlive its use. Null means the name
// is unusable: it was null or blank, or the copy could not be made.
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
    // A name of nothing but blanks shrinks to an empty range and is refused like a null one.
    if (start == end) return nullptr;
    // Most names are clean already: they are logged as they stand, without a copy.
    if (start == name && *end == 0 && !std::memchr(start, ' ', static_cast<size_t>(end - start))) return name;
    if (!scratch.appendN(start, static_cast<size_t>(end - start))) return nullptr;
    // Only spaces are replaced; a tab inside the name stays. For example " my key" followed by a
    // line end becomes "my_key".
    scratch.replaceChar(' ', '_');
    return scratch.getString();
}

// ---- LogEntry2 ----

bool LogEntry2::needsCdata(const char *text) {
    if (!text) return false;
    if (std::strstr(text, "<![CDATA[") && std::strstr(text, "]]>")) return false;
    return std::strpbrk(text, "\n\t&><") != nullptr;
}

// ---- _svErrorLog ----

namespace {

// What a reset keeps of the arena for the next call; a call that logged more gives it back.
constexpr uint32_t kArenaKeepBytes = 64 * 1024;

void resetArenaBlock(DataBuffer &block) {
    if (block.getCapacity() > kArenaKeepBytes)
        block.clearAndFree();
    else
        block.clear();
}

} // namespace

_svErrorLog::_svErrorLog() {
    // A new log has its root and an open stack at once, so lines can be added without a separate
    // reset. If the reset fails, the log has no records and the renderers return false.
    resetLog("SarvikLog");
}

uint32_t _svErrorLog::current() const {
    uint32_t depth = stackDepth();
    if (depth == 0) return LogEntry2::kNone;
    uint32_t i;
    // The stack is a plain byte buffer, so the index is copied out instead of being read through a
    // cast pointer.
    std::memcpy(&i, m_stack.getData() + (depth - 1) * sizeof(uint32_t), sizeof(i));
    return i;
}

// A record with its texts, not yet linked; on failure the arena is as it was. The room for both is
// taken before anything is written, so nothing needs undoing.
uint32_t _svErrorLog::appendRecord(char kind, const char *name, const char *value) {
    if (!name) name = "";
    if (!value) value = "";
    // Contexts and data lines store a name, and all kinds but contexts store a value. The offset
    // that is not used is set to kNone, and a name passed with another kind is ignored.
    const bool named = kind == 'C' || kind == 'T';
    const bool valued = kind != 'C';
    // The extra byte is the terminating NUL. A data line "a" with value "xyz" takes 2 + 4 = 6 text
    // bytes, with the value starting 2 bytes after the name.
    const size_t nameBytes = named ? std::strlen(name) + 1 : 0;
    const size_t valueBytes = valued ? std::strlen(value) + 1 : 0;
    uint8_t *text = m_text.getAppendPtr(nameBytes + valueBytes);
    uint8_t *record = m_entries.getAppendPtr(sizeof(LogEntry2));
    if (!text || !record) return LogEntry2::kNone;
    const uint32_t textStart = m_text.getSize();
    LogEntry2 e{};
    e.name = named ? textStart : LogEntry2::kNone;
    e.value = valued ? textStart + static_cast<uint32_t>(nameBytes) : LogEntry2::kNone;
    e.firstChild = e.lastChild = e.prevSibling = e.nextSibling = LogEntry2::kNone;
    e.kind = kind;
    std::memcpy(text, name, nameBytes);
    std::memcpy(text + nameBytes, value, valueBytes);
    std::memcpy(record, &e, sizeof(e));
    // The sizes grow only here, after both copies are complete, so a return before this point
    // leaves both buffers with their old contents.
    m_text.addToSize(static_cast<uint32_t>(nameBytes + valueBytes));
    m_entries.addToSize(sizeof(LogEntry2));
    return entryCount() - 1;
}

uint32_t _svErrorLog::addEntry(char kind, const char *name, const char *value) {
    const uint32_t parent = current();
    // With no open context, or with 10000 children already under the current one, the entry is
    // dropped and kNone tells the caller.
    if (parent == LogEntry2::kNone || at(parent).childCount >= static_cast<uint32_t>(LogEntry2::kMaxChildren))
        return LogEntry2::kNone;
    const uint32_t index = appendRecord(kind, name, value);
    if (index == LogEntry2::kNone) return index;
    // This reference is taken after appendRecord because the append may move the record buffer.
    // One obtained earlier could point to freed memory.
    LogEntry2 &p = at(parent);
    at(index).prevSibling = p.lastChild;
    // The new record goes to the end of the sibling chain, so rendering keeps the order of
    // logging. The first child of a context also sets firstChild.
    if (p.lastChild != LogEntry2::kNone)
        at(p.lastChild).nextSibling = index;
    else
        p.firstChild = index;
    p.lastChild = index;
    ++p.childCount;
    return index;
}

bool _svErrorLog::resetLog(const char *name) {
    resetArenaBlock(m_entries);
    resetArenaBlock(m_text);
    m_stack.clear();
    // With both buffers empty the root becomes record 0, the index from which the renderers start.
    const uint32_t root = appendRecord('C', name, nullptr);
    if (root == LogEntry2::kNone) return false;
    if (m_stack.append(&root, sizeof(root))) return true;
    // A root that cannot be pushed is taken out again. The entry count is then 0, which the
    // renderers report as failure, and addEntry finds no open context.
    m_entries.clear();
    m_text.clear();
    return false;
}

bool _svErrorLog::enterContext(const char *name, bool timed) {
    const uint32_t parent = current();
    const uint32_t index = addEntry('C', name, nullptr);
    if (index == LogEntry2::kNone) return false;
    // Until the context is finished, ms holds its start tick; 0 marks it as untimed.
    at(index).ms = timed ? platform::getTickCount() : 0;
    if (m_stack.append(&index, sizeof(index))) return true;
    dropEmptyLastChildContext(parent); // not entered: take it out again
    return false;
}

uint32_t _svErrorLog::finish(uint32_t i) {
    LogEntry2 &e = at(i);
    // The finished flag keeps an elapsed time from being taken for a start tick and converted
    // again. A start at 1000 and an end at 1250 store 250.
    if (e.ms != 0 && !e.finished) {
        uint32_t now = platform::getTickCount();
        e.ms = now > e.ms ? now - e.ms : 0; // a wrapped tick counter gives 0
    }
    e.finished = 1;
    return e.ms;
}

uint32_t _svErrorLog::leaveContext(bool verbose) {
    // The root stays on the stack, so surplus calls change nothing and return 0.
    if (stackDepth() <= 1) return 0;
    const uint32_t popped = current();
    m_stack.setSize(m_stack.getSize() - sizeof(uint32_t));
    // Without verbose the context is not marked as finished. Its ms may still be a start tick, and
    // hasElapsed keeps that from being printed as a duration.
    const uint32_t elapsed = verbose ? finish(popped) : 0;
    // The context just popped is the last child of the new current one, so it is the one examined
    // here. At depth 1 the step is skipped, which means that an empty context directly under the
    // root stays in the log.
    if (stackDepth() > 1) dropEmptyLastChildContext(current());
    return elapsed;
}

void _svErrorLog::dropEmptyLastChildContext(uint32_t parent) {
    LogEntry2 &p = at(parent);
    const uint32_t last = p.lastChild;
    // Only a context without children is removed; an ordinary line in last place stays. When
    // nested contexts below the top level log nothing, dropping the inner one leaves the outer one
    // empty, so it can go when it is left in turn.
    if (last == LogEntry2::kNone || !at(last).isContext() || at(last).childCount != 0) return;
    const uint32_t prev = at(last).prevSibling;
    // The chain is cut before the removed record, and the parent's end pointer moves back. If it
    // was the only child, both of the parent's links end up as kNone.
    if (prev != LogEntry2::kNone)
        at(prev).nextSibling = LogEntry2::kNone;
    else
        p.firstChild = LogEntry2::kNone;
    p.lastChild = prev;
    --p.childCount;
    // An empty context was the last thing recorded: its room goes back to the arena, so a loop of
    // contexts that log nothing does not grow it.
    if (last + 1 == entryCount()) {
        // A context stores only a name, so the name's offset is where its text begins. Cutting the
        // text block there removes exactly this record's text.
        m_text.setSize(at(last).name);
        m_entries.setSize(last * static_cast<uint32_t>(sizeof(LogEntry2)));
    }
}

// Writes the record and, for a context, its children one level deeper by recursion. A finished
// context named Connect that took 25 ms opens with "Connect(25ms):" and closes with "--Connect" at
// the same indentation.
void _svErrorLog::toText(uint32_t i, StringBuffer &out, int depth) const {
    const LogEntry2 &e = at(i);
    switch (e.kind) {
    case 'C':
        appendIndent(out, depth);
        (void)out.append(textAt(e.name));
        if (e.hasElapsed()) {
            (void)out.appendChar('(');
            (void)out.appendUint(e.ms);
            (void)out.append("ms)");
        }
        (void)out.append2(":", kCrLf);
        for (uint32_t c = e.firstChild; c != LogEntry2::kNone; c = at(c).nextSibling)
            toText(c, out, depth + 1);
        appendIndent(out, depth);
        (void)out.append3("--", textAt(e.name), kCrLf);
        return;
    case 'T':
        appendIndent(out, depth);
        (void)out.append3(textAt(e.name), ": ", textAt(e.value));
        (void)out.append(kCrLf);
        return;
    default:
        appendIndent(out, depth);
        (void)out.append2(textAt(e.value), kCrLf);
    }
}

void _svErrorLog::toXml(uint32_t i, StringBuffer &out, int depth) const {
    const LogEntry2 &e = at(i);
    switch (e.kind) {
    case 'C':
        appendIndent(out, depth);
        (void)out.appendChar('<');
        appendXmlName(textAt(e.name), out);
        // The attribute appears only for a finished context with a nonzero time, so one that took
        // less than a tick has none.
        if (e.hasElapsed()) {
            (void)out.append(" ms=\"");
            (void)out.appendUint(e.ms);
            (void)out.appendChar('"');
        }
        (void)out.append2(">", kCrLf);
        for (uint32_t c = e.firstChild; c != LogEntry2::kNone; c = at(c).nextSibling)
            toXml(c, out, depth + 1);
        appendIndent(out, depth);
        (void)out.append("</");
        // The closing name goes through the same cleaning as the opening one, which keeps the two
        // tags equal.
        appendXmlName(textAt(e.name), out);
        (void)out.append2(">", kCrLf);
        return;
    case 'T':
        appendIndent(out, depth);
        (void)out.appendChar('<');
        appendXmlName(textAt(e.name), out);
        (void)out.appendChar('>');
        appendXmlText(textAt(e.value), out);
        (void)out.append("</");
        appendXmlName(textAt(e.name), out);
        (void)out.append2(">", kCrLf);
        return;
    default: {
        appendIndent(out, depth);
        // Raw lines have no element of their own, but their text still passes through
        // appendXmlText like the others.
        const char *tag = e.kind == 'E' ? "error" : (e.kind == 'I' ? "info" : nullptr);
        if (tag) (void)out.append3("<", tag, ">");
        appendXmlText(textAt(e.value), out);
        if (tag) (void)out.append3("</", tag, ">");
        (void)out.append(kCrLf);
    }
    }
}

// Nesting is expressed by blockquote elements, so unlike the other two renderers this one needs no
// depth.
void _svErrorLog::toHtml(uint32_t i, StringBuffer &out) const {
    const LogEntry2 &e = at(i);
    switch (e.kind) {
    case 'C':
        (void)out.append(textAt(e.name));
        if (e.hasElapsed()) {
            (void)out.appendChar('(');
            (void)out.appendUint(e.ms);
            (void)out.append("ms)");
        }
        (void)out.append2(":<blockquote>", kCrLf);
        for (uint32_t c = e.firstChild; c != LogEntry2::kNone; c = at(c).nextSibling)
            toHtml(c, out);
        (void)out.append2("</blockquote>", kCrLf);
        return;
    case 'T':
        (void)out.append2(textAt(e.name), ": ");
        appendHtmlEscaped(textAt(e.value), out);
        (void)out.append2("<br>", kCrLf);
        return;
    default:
        appendHtmlEscaped(textAt(e.value), out);
        (void)out.append2("<br>", kCrLf);
    }
}

bool _svErrorLog::toXml(StringBuffer &out) const {
    // No records means that the last reset failed; out is then left untouched. Otherwise the
    // rendering is appended to whatever out already holds.
    if (entryCount() == 0) return false;
    toXml(0, out, 0);
    return true;
}

bool _svErrorLog::toText(StringBuffer &out) const {
    if (entryCount() == 0) return false;
    toText(0, out, 0);
    return true;
}

bool _svErrorLog::toHtml(StringBuffer &out) const {
    if (entryCount() == 0) return false;
    toHtml(0, out);
    return true;
}

// ---- _svLogger ----

_svLogger::_svLogger() : m_errorLog(nullptr), m_mirrorDepth(0), m_mirrorPath(nullptr), m_logName("SarvikLog") {}

_svLogger::~_svLogger() {
    // The lock is released when this body ends, before the base class that provides the critical
    // section is destroyed.
    CritSecExitor lock(this);
    delete m_mirrorPath;
    delete m_errorLog;
    m_mirrorPath = nullptr;
    m_errorLog = nullptr;
}

_svErrorLog *_svLogger::ensureErrorLog() {
    // Called with the lock held, so two threads cannot both create the tree. Allocation does not
    // throw; a null result is what callers test for.
    if (!m_errorLog) m_errorLog = new (std::nothrow) _svErrorLog();
    return m_errorLog;
}

void _svLogger::indent(StringBuffer &line) const {
    // The mirror indents by four spaces per level, twice the step of the rendered tree, and counts
    // its levels in m_mirrorDepth.
    if (m_mirrorDepth > 0) (void)line.appendCharN(' ', static_cast<uint32_t>(4 * m_mirrorDepth));
}

// Opens, writes one line and closes, so the file is complete after every line.
bool _svLogger::mirroring() const {
    return m_mirrorPath && !m_mirrorPath->isEmpty();
}

// Appended as every file writer appends (appendPiecesToFile): the path walked by its rules, the
// line written in one piece, and a pipe whose reader left (the mirror at /dev/stdout piped into a
// reader that quit) or a file-size limit failing the line, never ending the process.
void _svLogger::mirror(const StringBuffer &line) {
    // A failed write is ignored, so trouble with the mirror file does not affect the log in
    // memory.
    if (!mirroring()) return;
    const FilePiece piece{line.getString(), line.getSize()};
    (void)appendPiecesToFile(m_mirrorPath->getString(), &piece, 1, nullptr);
}

bool _svLogger::getLogXml(StringBuffer &out) {
    CritSecExitor lock(this);
    if (!ensureErrorLog()) return false;
    // The caller's text is cleared only once a tree exists. A logger that has recorded nothing yet
    // still renders, as a bare root named SarvikLog.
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
    // getLogXml takes and releases the lock itself, so other threads can go on logging while the
    // file is written from this private copy.
    if (!getLogXml(xml)) return false;
    // The file writer gets a null log, so saving adds no lines to the log being saved.
    LogNull quiet;
    return writeFileUtf8(path, xml.getString(), xml.getSize(), &quiet);
}

bool _svLogger::logLine(char kind, const char *text) {
    // Null text counts as success and leaves no record, and both tests come before the lock is
    // taken.
    if (isNullLogging() || !text) return true;
    CritSecExitor lock(this);
    if (!ensureErrorLog()) return false;
    if (kind == 'E')
        m_errorLog->logError(text);
    else if (kind == 'I')
        m_errorLog->logInfo(text);
    else
        m_errorLog->logRaw(text);
    // Raw lines go only into the tree and are left out of the mirror.
    if (kind != 'X' && mirroring()) {
        StringBuffer line;
        indent(line);
        (void)line.append2(text, "\n");
        mirror(line);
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
    // The tree is about to lose its open contexts, so the mirror indentation starts again from
    // zero with it. Lines already in the mirror file stay there.
    m_mirrorDepth = 0;
    return ensureErrorLog() && m_errorLog->resetLog(m_logName.getString());
}

bool _svLogger::enterContext(const char *name, bool) {
    if (isNullLogging()) return true;
    CritSecExitor lock(this);
    if (!ensureErrorLog()) return false;
    // The flag argument is ignored; whether the context is timed depends on the verbose setting.
    m_errorLog->enterContext(name, isVerbose());
    if (mirroring()) {
        StringBuffer line;
        indent(line);
        (void)line.append2(name ? name : "", ":\n");
        mirror(line);
    }
    // The depth grows after the heading is written, so the heading stands at the outer level and
    // the lines that follow are indented below it.
    ++m_mirrorDepth;
    return true;
}

bool _svLogger::leaveContext() {
    if (isNullLogging()) return true;
    CritSecExitor lock(this);
    if (!ensureErrorLog()) return false;
    // The tree is left first because the mirror line needs the elapsed time, which is 0 unless the
    // context was timed and verbose is on.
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
        mirror(line);
    }
    // The test keeps surplus leave calls from taking the depth below zero.
    if (m_mirrorDepth > 0) --m_mirrorDepth;
    return true;
}

bool _svLogger::logData(const char *name, const char *value) {
    if (isNullLogging()) return true;
    StringBuffer scratch;
    // The name is cleaned before the lock is taken, since this touches only local data. A blank or
    // null name returns false and records nothing.
    const char *clean = cleanLogDataName(name, scratch);
    if (!clean) return false;
    // A null value is made visible instead of being dropped: the name " host name " with a null
    // value is logged as "host_name: (NULL)".
    if (!value) value = "(NULL)";
    CritSecExitor lock(this);
    if (!ensureErrorLog()) return false;
    m_errorLog->logData(clean, value);
    if (mirroring()) {
        StringBuffer line;
        indent(line);
        (void)line.append3(clean, ": ", value);
        (void)line.append(kCrLf);
        mirror(line);
    }
    return true;
}

// Writes to the mirror file alone and leaves the tree as it is. The null-logging switch is not
// consulted, and without a path the call succeeds and does nothing.
bool _svLogger::debugFileLine(const char *text) {
    if (!text || !m_mirrorPath) return true;
    StringBuffer line(text);
    (void)line.appendChar('\n');
    mirror(line);
    return true;
}

bool _svLogger::debugFileData(const char *name, const char *value) {
    StringBuffer scratch;
    const char *clean = cleanLogDataName(name, scratch);
    // Names follow the same cleaning rule as in logData, so an entry reads the same in the mirror
    // whichever method wrote it.
    if (!clean) return false;
    StringBuffer line;
    (void)line.append3(clean, ": ", value ? value : "(NULL)");
    (void)line.append(kCrLf);
    mirror(line);
    return true;
}

bool _svLogger::debugFileDataInt(const char *name, int value) {
    StringBuffer sb;
    (void)sb.appendInt(value);
    return debugFileData(name, sb.getString());
}

void _svLogger::setLogFilePathUtf8(const char *path) {
    CritSecExitor lock(this);
    // Null and empty both switch the mirror off by deleting the path object, which mirroring()
    // then sees as null.
    if (!path || !*path) {
        delete m_mirrorPath;
        m_mirrorPath = nullptr;
        return;
    }
    // An existing path object is reused for the new text. If a new one cannot be allocated, the
    // pointer stays null and mirroring stays off.
    if (!m_mirrorPath) m_mirrorPath = StringBuffer::createNewObject();
    if (m_mirrorPath) (void)m_mirrorPath->setString(path);
}

void _svLogger::getLogFilePathUtf8(StringBuffer &out) {
    CritSecExitor lock(this);
    // Clearing first means that an empty result stands for no mirror file, not for text left over
    // from the caller.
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
