// The tolerant JSON scanner and the emitter. The scanner looks only for the characters that open
// and close objects, arrays, names and strings, keeps names and values in their escaped form and
// never reports a syntax error: text it cannot follow yields the part built so far.
#include <cstring>

#include "sdk/core/cstrutil.h"
#include "sdk/core/log.h"
#include "sdk/doc/jsondoc.h"

namespace sarvik {

namespace {

// Bytes that end a bare (unquoted) value: space, TAB, CR, LF, ',', ']' and '}'.
struct BareStopTable {
    bool stop[256] = {};
    constexpr BareStopTable() {
        for (unsigned char c : {' ', '\t', '\r', '\n', ',', ']', '}'})
            stop[c] = true;
    }
};
constexpr BareStopTable kBareStop;

inline bool isJsonBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

class JsonScanner {
public:
    JsonScanner(_svJsonDoc *doc, const char *text, uint32_t n, bool copyMode, bool postman, LogBase &log)
        : m_doc(doc), m_base(text), m_p(text), m_end(text + n), m_copy(copyMode), m_postman(postman), m_log(log),
          m_sp(0) {}

    // False only when memory runs out or the nesting is too deep.
    bool run(_svJsonObject *top);

private:
    enum State : uint8_t { kObject, kMemberValue, kArray };
    struct Frame {
        State state;
        _svJsonBase *node;
    };
    // One frame per open container plus the member whose value is being read.
    static constexpr int kStackSize = kJsonMaxDepth + 2;

    bool push(State s, _svJsonBase *node);
    bool pushContainer(State s, _svJsonBase *node);
    bool objectStep(_svJsonObject *obj);
    bool memberValueStep(_svJsonMember *member);
    bool arrayStep(_svJsonValue *array);
    bool postmanVariable(_svJsonMember *member, _svJsonValue *v);

    // The end of a quoted run that starts at m_p (just past the opening quote): the next quote
    // not preceded by an escaping backslash; null when the text ends first.
    const char *closingQuote() const;
    const char *bareEnd() const {
        const char *q = m_p;
        while (q < m_end && !kBareStop.stop[static_cast<uint8_t>(*q)])
            ++q;
        return q;
    }
    void skipBlanks() {
        while (m_p < m_end && isJsonBlank(*m_p))
            ++m_p;
    }
    bool setText(_svJsonValue *v, const char *p, const char *q, bool quoted);
    bool newTextValue(const char *p, const char *q, bool quoted, _svJsonValue **out);

    _svJsonDoc *m_doc;
    const char *m_base;
    const char *m_p;
    const char *m_end;
    bool m_copy;
    bool m_postman;
    LogBase &m_log;
    Frame m_stack[kStackSize];
    int m_sp;
    bool m_tooDeep = false;
};

bool JsonScanner::push(State s, _svJsonBase *node) {
    if (m_sp >= kStackSize) {
        m_tooDeep = true;
        return false;
    }
    m_stack[m_sp++] = {s, node};
    return true;
}

bool JsonScanner::pushContainer(State s, _svJsonBase *node) {
    // Frames below the new one are its open ancestors (and at most one member being read).
    if (m_sp >= kJsonMaxDepth) {
        m_tooDeep = true;
        return false;
    }
    return push(s, node);
}

const char *JsonScanner::closingQuote() const {
    const char *q = m_p;
    for (;;) {
        q = static_cast<const char *>(std::memchr(q, '"', static_cast<size_t>(m_end - q)));
        if (!q) return nullptr;
        const char *b = q;
        while (b > m_p && b[-1] == '\\')
            --b;
        if (((q - b) & 1) == 0) return q;
        ++q;
    }
}

bool JsonScanner::setText(_svJsonValue *v, const char *p, const char *q, bool quoted) {
    uint32_t n = static_cast<uint32_t>(q - p);
    if (m_copy) return v->setText(p, n, quoted, m_log);
    v->setTextSpan(static_cast<uint32_t>(p - m_base), n, quoted);
    return true;
}

bool JsonScanner::newTextValue(const char *p, const char *q, bool quoted, _svJsonValue **out) {
    _svJsonValue *v = _svJsonValue::createNewObject(m_doc, quoted);
    if (!v || !setText(v, p, q, quoted)) {
        SarvikObject::deleteObject(v);
        return false;
    }
    *out = v;
    return true;
}

bool JsonScanner::run(_svJsonObject *top) {
    if (!m_p || m_p >= m_end) return true;
    const char *open = static_cast<const char *>(std::memchr(m_p, '{', static_cast<size_t>(m_end - m_p)));
    if (!open) return true;
    m_p = open + 1;
    push(kObject, top);
    while (m_sp > 0 && m_p < m_end) {
        Frame f = m_stack[--m_sp];
        bool ok;
        switch (f.state) {
        case kObject:
            ok = objectStep(static_cast<_svJsonObject *>(f.node));
            break;
        case kMemberValue:
            ok = memberValueStep(static_cast<_svJsonMember *>(f.node));
            break;
        default:
            ok = arrayStep(static_cast<_svJsonValue *>(f.node));
            break;
        }
        if (!ok) {
            if (m_tooDeep) m_log.logError("JSON nesting is too deep.");
            return false;
        }
    }
    return true;
}

bool JsonScanner::objectStep(_svJsonObject *obj) {
    while (m_p < m_end && *m_p != '}' && *m_p != '"')
        ++m_p;
    if (m_p >= m_end) return true;
    if (*m_p++ == '}') return true;
    const char *nameStart = m_p;
    const char *q = closingQuote();
    if (!q) {
        m_p = m_end;
        return true;
    }
    _svJsonMember *member = _svJsonMember::createNewObject(m_doc);
    if (!member) return false;
    uint32_t n = static_cast<uint32_t>(q - nameStart);
    if (m_copy) {
        if (!member->setNameCopy(nameStart, n)) {
            SarvikObject::deleteObject(member);
            return false;
        }
    } else {
        member->setNameSpan(static_cast<uint32_t>(nameStart - m_base), n);
    }
    if (!obj->insertMember(-1, member, m_log)) return false;
    m_p = q + 1;
    const char *colon = static_cast<const char *>(std::memchr(m_p, ':', static_cast<size_t>(m_end - m_p)));
    if (!colon) {
        m_p = m_end;
        return true;
    }
    m_p = colon + 1;
    return push(kObject, obj) && push(kMemberValue, member);
}

bool JsonScanner::memberValueStep(_svJsonMember *member) {
    skipBlanks();
    if (m_p >= m_end) return true;
    char c = *m_p;
    if (c == '"') {
        ++m_p;
        const char *q = closingQuote();
        if (!q) {
            m_p = m_end;
            return true;
        }
        _svJsonValue *v;
        if (!newTextValue(m_p, q, true, &v)) return false;
        member->setValue(v);
        m_p = q + 1;
        return true;
    }
    _svJsonValue *v = _svJsonValue::createNewObject(m_doc, false);
    if (!v) return false;
    member->setValue(v);
    if (c == '{') {
        ++m_p;
        if (m_postman && m_p < m_end && *m_p == '{') return postmanVariable(member, v);
        _svJsonObject *obj = _svJsonObject::createNewObject(m_doc);
        return v->makeObject(obj) && pushContainer(kObject, obj);
    }
    if (c == '[') {
        ++m_p;
        return v->makeArray() && pushContainer(kArray, v);
    }
    if (m_postman && c == '(') {
        const char *q = m_p + 1;
        while (q < m_end && *q != '\r' && *q != '\n' && *q != ')')
            ++q;
        if (q < m_end) ++q;
        bool ok = setText(v, m_p, q, true);
        m_p = q;
        return ok;
    }
    const char *q = bareEnd();
    bool ok = setText(v, m_p, q, false);
    m_p = q;
    return ok;
}

// A Postman-style variable "{{...}}" written without quotes: the value is made from the member's
// name, so the text still loads.
bool JsonScanner::postmanVariable(_svJsonMember *member, _svJsonValue *v) {
    StringBuffer name;
    if (!member->nameText(name)) return false;
    bool ok;
    if (name.endsWithNoCase("Id")) {
        ok = v->setText("123", 3, false, m_log);
    } else {
        StringBuffer text;
        ok = text.append3("{{", name.getString(), "}}") && v->setText(text.getString(), text.getSize(), true, m_log);
    }
    const char *close = findStrInRange(m_p, static_cast<size_t>(m_end - m_p), "}}");
    m_p = close ? close + 2 : m_end;
    return ok;
}

bool JsonScanner::arrayStep(_svJsonValue *array) {
    while (m_p < m_end && (isJsonBlank(*m_p) || *m_p == '|' || *m_p == ','))
        ++m_p;
    if (m_p >= m_end) return true;
    char c = *m_p;
    if (c == ']' || c == '}') {
        ++m_p;
        return true;
    }
    if (c == '{') {
        ++m_p;
        _svJsonObject *obj = array->addObjectAt(-1);
        return obj && push(kArray, array) && pushContainer(kObject, obj);
    }
    if (c == '[') {
        ++m_p;
        _svJsonValue *inner = array->addArrayAt(-1, m_log);
        return inner && push(kArray, array) && pushContainer(kArray, inner);
    }
    const char *start = m_p;
    const char *q;
    bool quoted = c == '"';
    if (quoted) {
        m_p = ++start;
        q = closingQuote();
        if (!q) {
            m_p = m_end;
            return true;
        }
    } else {
        q = bareEnd();
    }
    _svJsonValue *v;
    if (!newTextValue(start, q, quoted, &v)) return false;
    if (!array->insertElement(-1, v)) {
        SarvikObject::deleteObject(v);
        return false;
    }
    m_p = quoted ? q + 1 : q;
    return push(kArray, array);
}

// ---- emitting ----

constexpr int kEmitMaxDepth = 2 * kJsonMaxDepth;

// Writes straight into the output's storage: a check of the room left and a store per piece,
// with the text's length brought up to date once at the end (and whenever the storage grows,
// which it does by half the text at least, so long outputs are not copied again and again).
class JsonWriter {
public:
    explicit JsonWriter(StringBuffer &out)
        : m_out(out), m_start(const_cast<char *>(out.getString())), m_p(m_start + out.getSize()), m_end(m_p) {}
    JsonWriter(const JsonWriter &) = delete;
    JsonWriter &operator=(const JsonWriter &) = delete;

    bool put(char c) {
        if (m_p == m_end && !grow(1)) return false;
        *m_p++ = c;
        return true;
    }
    bool put2(char a, char b) {
        if (m_end - m_p < 2 && !grow(2)) return false;
        m_p[0] = a;
        m_p[1] = b;
        m_p += 2;
        return true;
    }
    bool write(const char *p, size_t n) {
        if (static_cast<size_t>(m_end - m_p) < n && !grow(n)) return false;
        if (n) std::memcpy(m_p, p, n);
        m_p += n;
        return true;
    }
    bool repeat(char c, size_t n) {
        if (static_cast<size_t>(m_end - m_p) < n && !grow(n)) return false;
        std::memset(m_p, c, n);
        m_p += n;
        return true;
    }
    char last() const { return m_p > m_start ? m_p[-1] : 0; }
    size_t size() const { return static_cast<size_t>(m_p - m_start); }
    void cutTo(size_t size) { m_p = m_start + size; }
    void shorten(size_t n) { m_p -= n < size() ? n : size(); }
    // Hands the written text over to the output.
    void finish() { sync(); }

private:
    void sync() {
        const uint32_t length = static_cast<uint32_t>(size());
        if (length > m_out.getSize())
            m_out.appendWritten(length - m_out.getSize());
        else
            m_out.truncateToLength(length);
    }
    bool grow(size_t n) {
        sync();
        const size_t length = m_out.getSize();
        const size_t want = n > length / 2 + 4096 ? n : length / 2 + 4096;
        char *room = m_out.appendSpace(want);
        if (!room) return false;
        m_start = room - length;
        m_p = room;
        m_end = room + want;
        return true;
    }

    StringBuffer &m_out;
    char *m_start; // the output's text, then ours
    char *m_p;
    char *m_end; // the end of the room held
};

bool newline(JsonWriter &w, const JsonEmitOptions &o) {
    if (o.compact) return true;
    return o.crlf ? w.put2('\r', '\n') : w.put('\n');
}

bool indent(JsonWriter &w, const JsonEmitOptions &o) {
    if (o.compact || o.indentLevel <= 0) return true;
    return w.repeat(' ', static_cast<size_t>(o.indentLevel) * 2);
}

void dropTrailingLineEnd(JsonWriter &w) {
    if (w.last() == '\n') w.shorten(1);
    if (w.last() == '\r') w.shorten(1);
}

bool indentAfterLineEnd(JsonWriter &w, const JsonEmitOptions &o) {
    return w.last() != '\n' || indent(w, o);
}

bool writeText(JsonWriter &w, const JsonText &text, const _svJsonDoc *doc) {
    const char *p;
    uint32_t n;
    return text.bytes(doc, &p, &n) && w.write(p, n);
}

// Enters one level of nesting; false when the emitter would go deeper than it allows.
class EmitLevel {
public:
    explicit EmitLevel(JsonEmitOptions &o) : m_o(o) { ++m_o.depth; }
    ~EmitLevel() { --m_o.depth; }
    EmitLevel(const EmitLevel &) = delete;
    EmitLevel &operator=(const EmitLevel &) = delete;
    bool ok() const { return m_o.depth <= kEmitMaxDepth; }

private:
    JsonEmitOptions &m_o;
};

bool writeObject(const _svJsonObject &obj, JsonWriter &w, JsonEmitOptions &o);
bool writeArray(const JsonNodeList *elements, JsonWriter &w, JsonEmitOptions &o);

bool writeValue(const _svJsonValue &v, JsonWriter &w, JsonEmitOptions &o) {
    if (!v.isValid()) return false;
    if (const _svJsonObject *obj = v.object()) return writeObject(*obj, w, o);
    if (const JsonNodeList *elements = v.elements()) return writeArray(elements, w, o);
    if (!v.isQuoted()) return writeText(w, v.text(), v.document());
    return w.put('"') && writeText(w, v.text(), v.document()) && w.put('"');
}

bool writeMember(const _svJsonMember &m, JsonWriter &w, JsonEmitOptions &o, bool *omitted) {
    *omitted = false;
    if (!m.isAlive()) return false;
    if (!m.value()) {
        *omitted = true;
        return true;
    }
    if (!w.put('"') || !writeText(w, m.name(), m.document()) || !w.put2('"', ':')) return false;
    if (!o.compact && !w.put(' ')) return false;
    return writeValue(*m.value(), w, o);
}

bool writeElement(const _svJsonBase *node, JsonWriter &w, JsonEmitOptions &o) {
    if (!node) return true;
    if (node->kind() == _svJsonBase::kValue) return writeValue(*static_cast<const _svJsonValue *>(node), w, o);
    if (node->kind() == _svJsonBase::kObject) return writeObject(*static_cast<const _svJsonObject *>(node), w, o);
    return true;
}

bool writeObject(const _svJsonObject &obj, JsonWriter &w, JsonEmitOptions &o) {
    EmitLevel level(o);
    if (!obj.isAlive() || !level.ok()) return false;
    if (!indentAfterLineEnd(w, o) || !w.put('{')) return false;
    const JsonNodeList *members = obj.members();
    if (!members) return w.put('}');
    if (!newline(w, o)) return false;
    ++o.indentLevel;
    const int count = members->getSize();
    for (int i = 0; i < count; ++i) {
        const size_t mark = w.size();
        bool omitted = false;
        const _svJsonBase *m = members->elementAt(i);
        if (!m || !indent(w, o) || !writeMember(*static_cast<const _svJsonMember *>(m), w, o, &omitted)) return false;
        if (omitted) {
            w.cutTo(mark);
            continue;
        }
        dropTrailingLineEnd(w);
        if ((i + 1 < count && !w.put(',')) || !newline(w, o)) return false;
    }
    // A member skipped at the end leaves the comma of the one before it.
    dropTrailingLineEnd(w);
    if (w.last() == ',') w.shorten(1);
    if (o.indentLevel > 0) --o.indentLevel;
    return newline(w, o) && indent(w, o) && w.put('}') && newline(w, o);
}

bool writeArray(const JsonNodeList *elements, JsonWriter &w, JsonEmitOptions &o) {
    EmitLevel level(o);
    if (!elements || !level.ok()) return false;
    if (!indentAfterLineEnd(w, o) || !w.put('[') || !newline(w, o)) return false;
    ++o.indentLevel;
    const int count = elements->getSize();
    for (int i = 0; i < count; ++i) {
        if (!indent(w, o) || !writeElement(elements->elementAt(i), w, o)) return false;
        dropTrailingLineEnd(w);
        if ((i + 1 < count && !w.put(',')) || !newline(w, o)) return false;
    }
    if (o.indentLevel > 0) --o.indentLevel;
    return indent(w, o) && w.put(']') && newline(w, o);
}

// Runs one of the writers over out; what was written stays even when it fails.
template <class Write> bool emitTo(StringBuffer &out, Write write) {
    JsonWriter w(out);
    const bool ok = write(w);
    w.finish();
    return ok;
}

} // namespace

bool parseJsonDoc(_svJsonDoc *doc, DataBuffer &text, bool takeOver, _svJsonObject *target, LogBase &log) {
    LogContextExitor ctx(log, "parseJsonDoc");
    if (!doc) return false;
    bool postman = log.hasUncommonOption("PostmanVariables");
    if (target) {
        if (text.isEmpty()) return target->clearMembers();
        JsonScanner scanner(doc, reinterpret_cast<const char *>(text.getData()), text.getSize(), true, postman, log);
        return scanner.run(target);
    }
    if (!doc->resetTop()) return false;
    DataBuffer &src = doc->source();
    if (takeOver)
        src.takeFrom(text);
    else if (!src.appendDb(text))
        return false;
    JsonScanner scanner(doc, reinterpret_cast<const char *>(src.getData()), src.getSize(), false, postman, log);
    return scanner.run(doc->top());
}

bool _svJsonObject::emit(StringBuffer &out, JsonEmitOptions &o) const {
    return emitTo(out, [&](JsonWriter &w) { return writeObject(*this, w, o); });
}

bool _svJsonMember::emit(StringBuffer &out, JsonEmitOptions &o, bool *omitted) const {
    return emitTo(out, [&](JsonWriter &w) { return writeMember(*this, w, o, omitted); });
}

bool _svJsonValue::emit(StringBuffer &out, JsonEmitOptions &o) const {
    return emitTo(out, [&](JsonWriter &w) { return writeValue(*this, w, o); });
}

bool emitJsonArray(const JsonNodeList *elements, StringBuffer &out, JsonEmitOptions &o) {
    return emitTo(out, [&](JsonWriter &w) { return writeArray(elements, w, o); });
}

} // namespace sarvik
