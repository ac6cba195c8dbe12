// The tolerant JSON scanner and the emitter. The scanner looks only for the characters that open
// and close objects, arrays, names and strings, keeps names and values in their escaped form and
// never reports a syntax error: text it cannot follow yields the part built so far.
#include <cstring>

#include "sdk/core/bytearray.h"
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

// A stack of items the scanner has read for the containers still open; each container takes its
// own when it closes, in one block of the right size.
template <class Item> class Scratch {
public:
    Scratch() = default;
    ~Scratch() { deleteArray(m_items); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    uint32_t size() const { return m_count; }
    Item *at(uint32_t i) const { return m_items + i; }
    Item *push() {
        if (m_count == m_capacity && !grow()) return nullptr;
        new (m_items + m_count) Item();
        return m_items + m_count++;
    }
    void truncate(uint32_t n) { m_count = n; }

private:
    bool grow() {
        const uint32_t capacity = m_capacity ? 2 * m_capacity : 64;
        if (capacity >= (1u << 27)) return false;
        void *p = resizeByteArray(m_items, static_cast<size_t>(capacity) * sizeof(Item));
        if (!p) return false;
        m_items = static_cast<Item *>(p);
        m_capacity = capacity;
        return true;
    }

    Item *m_items = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
};

bool appendTo(_svJsonBase *container, const JsonMember *items, uint32_t n) {
    return static_cast<_svJsonObject *>(container)->appendMembers(items, n);
}
bool appendTo(_svJsonBase *container, const JsonSlot *items, uint32_t n) {
    return static_cast<JsonArray *>(container)->appendElements(items, n);
}

void releaseItem(JsonMember &m) {
    m.name.release();
    m.value.release();
}
void releaseItem(JsonSlot &s) {
    s.release();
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
    // An open container with the first of its items on the scratch stack, or the member (by its
    // place on the stack) whose value is read next.
    struct Frame {
        State state;
        _svJsonBase *node;
        uint32_t start;
    };
    // One frame per open container plus the member whose value is being read.
    static constexpr int kStackSize = kJsonMaxDepth + 2;

    bool push(State s, _svJsonBase *node, uint32_t start);
    bool roomToNest();
    bool openObject(JsonSlot &slot);
    bool openArray(JsonSlot &slot);
    bool close(); // hands the top frame's items to its container
    bool closeAll();
    bool objectStep();
    bool memberValueStep(uint32_t at);
    bool arrayStep();
    bool postmanVariable(JsonMember &member);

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
    bool setText(JsonSlot &slot, const char *p, const char *q, bool quoted);
    template <class Item> bool hand(Scratch<Item> &items, uint32_t start, _svJsonBase *container);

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
    Scratch<JsonMember> m_members;
    Scratch<JsonSlot> m_elements;
};

bool JsonScanner::push(State s, _svJsonBase *node, uint32_t start) {
    if (m_sp >= kStackSize) {
        m_tooDeep = true;
        return false;
    }
    m_stack[m_sp++] = {s, node, start};
    return true;
}

// Frames below a new container are its open ancestors (and at most one member being read).
bool JsonScanner::roomToNest() {
    if (m_sp < kJsonMaxDepth) return true;
    m_tooDeep = true;
    return false;
}

bool JsonScanner::openObject(JsonSlot &slot) {
    return roomToNest() && slot.makeObject(m_doc) && push(kObject, slot.object(), m_members.size());
}

bool JsonScanner::openArray(JsonSlot &slot) {
    return roomToNest() && slot.makeArray(m_doc) && push(kArray, slot.array(), m_elements.size());
}

template <class Item> bool JsonScanner::hand(Scratch<Item> &items, uint32_t start, _svJsonBase *container) {
    const bool ok = appendTo(container, items.at(start), items.size() - start);
    if (!ok) {
        for (uint32_t i = start; i < items.size(); ++i)
            releaseItem(*items.at(i));
    }
    items.truncate(start);
    return ok;
}

bool JsonScanner::close() {
    const Frame f = m_stack[--m_sp];
    switch (f.state) {
    case kObject:
        return hand(m_members, f.start, f.node);
    case kArray:
        return hand(m_elements, f.start, f.node);
    default:
        return true; // a member whose value never came: it stays without one
    }
}

bool JsonScanner::closeAll() {
    bool ok = true;
    while (m_sp > 0)
        ok = close() && ok;
    return ok;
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

bool JsonScanner::setText(JsonSlot &slot, const char *p, const char *q, bool quoted) {
    const uint32_t n = static_cast<uint32_t>(q - p);
    if (m_copy || n > JsonSlot::kSpanMax) return slot.setCopy(p, n, quoted);
    slot.setSpan(static_cast<uint32_t>(p - m_base), n, quoted);
    return true;
}

bool JsonScanner::run(_svJsonObject *top) {
    if (!m_p || m_p >= m_end) return true;
    const char *open = static_cast<const char *>(std::memchr(m_p, '{', static_cast<size_t>(m_end - m_p)));
    if (!open) return true;
    m_p = open + 1;
    bool ok = push(kObject, top, 0);
    while (ok && m_sp > 0 && m_p < m_end) {
        const Frame &f = m_stack[m_sp - 1];
        switch (f.state) {
        case kObject:
            ok = objectStep();
            break;
        case kMemberValue:
            ok = memberValueStep(f.start);
            break;
        default:
            ok = arrayStep();
            break;
        }
    }
    // Text that ends inside containers leaves them with what was read; so does a failure, so that
    // everything built belongs to the tree.
    ok = closeAll() && ok;
    if (m_tooDeep) m_log.logError("JSON nesting is too deep.");
    return ok;
}

bool JsonScanner::objectStep() {
    while (m_p < m_end && *m_p != '}' && *m_p != '"')
        ++m_p;
    if (m_p >= m_end) return true;
    if (*m_p++ == '}') return close();
    const char *nameStart = m_p;
    const char *q = closingQuote();
    if (!q) {
        m_p = m_end;
        return true;
    }
    const uint32_t at = m_members.size();
    JsonMember *member = m_members.push();
    if (!member) return false;
    if (!setText(member->name, nameStart, q, true)) {
        m_members.truncate(at);
        return false;
    }
    m_p = q + 1;
    const char *colon = static_cast<const char *>(std::memchr(m_p, ':', static_cast<size_t>(m_end - m_p)));
    if (!colon) {
        m_p = m_end;
        return true;
    }
    m_p = colon + 1;
    return push(kMemberValue, nullptr, at);
}

bool JsonScanner::memberValueStep(uint32_t at) {
    skipBlanks();
    if (m_p >= m_end) return true;
    --m_sp; // the member's frame: its value is read now
    JsonSlot &value = m_members.at(at)->value;
    const char c = *m_p;
    if (c == '"') {
        ++m_p;
        const char *q = closingQuote();
        if (!q) {
            m_p = m_end;
            return true;
        }
        if (!setText(value, m_p, q, true)) return false;
        m_p = q + 1;
        return true;
    }
    if (c == '{') {
        ++m_p;
        if (m_postman && m_p < m_end && *m_p == '{') return postmanVariable(*m_members.at(at));
        return openObject(value);
    }
    if (c == '[') {
        ++m_p;
        return openArray(value);
    }
    if (m_postman && c == '(') {
        const char *q = m_p + 1;
        while (q < m_end && *q != '\r' && *q != '\n' && *q != ')')
            ++q;
        if (q < m_end) ++q;
        const bool ok = setText(value, m_p, q, true);
        m_p = q;
        return ok;
    }
    const char *q = bareEnd();
    const bool ok = setText(value, m_p, q, false);
    m_p = q;
    return ok;
}

// A Postman-style variable "{{...}}" written without quotes: the value is made from the member's
// name, so the text still loads.
bool JsonScanner::postmanVariable(JsonMember &member) {
    StringBuffer name;
    if (!member.name.toText(m_doc, name)) return false;
    bool ok;
    if (name.endsWithNoCase("Id")) {
        ok = member.value.setCopy("123", 3, false);
    } else {
        StringBuffer text;
        ok = text.append3("{{", name.getString(), "}}") && member.value.setCopy(text.getString(), text.getSize(), true);
    }
    const char *close = findStrInRange(m_p, static_cast<size_t>(m_end - m_p), "}}");
    m_p = close ? close + 2 : m_end;
    return ok;
}

bool JsonScanner::arrayStep() {
    while (m_p < m_end && (isJsonBlank(*m_p) || *m_p == '|' || *m_p == ','))
        ++m_p;
    if (m_p >= m_end) return true;
    const char c = *m_p;
    if (c == ']' || c == '}') {
        ++m_p;
        return close();
    }
    const char *start = m_p;
    const char *q = nullptr;
    const bool quoted = c == '"';
    if (quoted) {
        m_p = ++start;
        q = closingQuote();
        if (!q) {
            m_p = m_end;
            return true;
        }
    }
    const uint32_t at = m_elements.size();
    JsonSlot *element = m_elements.push();
    if (!element) return false;
    if (c == '{') {
        ++m_p;
        return openObject(*element);
    }
    if (c == '[') {
        ++m_p;
        return openArray(*element);
    }
    if (!quoted) q = bareEnd();
    if (!setText(*element, start, q, quoted)) {
        m_elements.truncate(at);
        return false;
    }
    m_p = quoted ? q + 1 : q;
    return true;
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
        copyShort(m_p, p, n);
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
    // Names and values are mostly a few octets: two overlapping fixed-size moves beat a call.
    static void copyShort(char *d, const char *s, size_t n) {
        if (n >= 8 && n <= 16) {
            std::memcpy(d, s, 8);
            std::memcpy(d + n - 8, s + n - 8, 8);
        } else if (n >= 4 && n < 8) {
            std::memcpy(d, s, 4);
            std::memcpy(d + n - 4, s + n - 4, 4);
        } else if (n > 16) {
            std::memcpy(d, s, n);
        } else {
            for (size_t i = 0; i < n; ++i)
                d[i] = s[i];
        }
    }
    void sync() {
        const uint32_t length = static_cast<uint32_t>(size());
        if (length > m_out.getSize())
            m_out.appendWritten(length - m_out.getSize());
        else
            m_out.truncateToLength(length);
    }
    // Kept out of the callers, so that each store stays a compare and a move.
    [[gnu::noinline]] bool grow(size_t n) {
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

bool writeText(JsonWriter &w, const JsonSlot &text, const _svJsonDoc *doc) {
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
bool writeArray(const JsonArray &array, JsonWriter &w, JsonEmitOptions &o);

// An empty slot (an element that could not be stored) writes nothing.
bool writeValue(const JsonSlot &v, const _svJsonDoc *doc, JsonWriter &w, JsonEmitOptions &o) {
    if (const _svJsonObject *obj = v.object()) return writeObject(*obj, w, o);
    if (const JsonArray *array = v.array()) return writeArray(*array, w, o);
    if (v.isEmpty()) return true;
    if (!v.isQuoted()) return writeText(w, v, doc);
    return w.put('"') && writeText(w, v, doc) && w.put('"');
}

// A member whose value never came is left out.
bool writeMember(const JsonMember &m, const _svJsonDoc *doc, JsonWriter &w, JsonEmitOptions &o) {
    if (!w.put('"') || !writeText(w, m.name, doc) || !w.put2('"', ':')) return false;
    if (!o.compact && !w.put(' ')) return false;
    return writeValue(m.value, doc, w, o);
}

bool writeObject(const _svJsonObject &obj, JsonWriter &w, JsonEmitOptions &o) {
    EmitLevel level(o);
    if (!obj.isAlive() || !level.ok()) return false;
    if (!indentAfterLineEnd(w, o) || !w.put('{')) return false;
    if (!obj.hasMemberList()) return w.put('}');
    if (!newline(w, o)) return false;
    ++o.indentLevel;
    const int count = obj.numMembers();
    for (int i = 0; i < count; ++i) {
        const JsonMember &m = *obj.memberAt(i);
        if (m.value.isEmpty()) continue;
        if (!indent(w, o) || !writeMember(m, obj.document(), w, o)) return false;
        dropTrailingLineEnd(w);
        if ((i + 1 < count && !w.put(',')) || !newline(w, o)) return false;
    }
    // A member skipped at the end leaves the comma of the one before it.
    dropTrailingLineEnd(w);
    if (w.last() == ',') w.shorten(1);
    if (o.indentLevel > 0) --o.indentLevel;
    return newline(w, o) && indent(w, o) && w.put('}') && newline(w, o);
}

bool writeArray(const JsonArray &array, JsonWriter &w, JsonEmitOptions &o) {
    EmitLevel level(o);
    if (!array.isAlive() || !level.ok()) return false;
    if (!indentAfterLineEnd(w, o) || !w.put('[') || !newline(w, o)) return false;
    ++o.indentLevel;
    const int count = array.size();
    for (int i = 0; i < count; ++i) {
        if (!indent(w, o) || !writeValue(*array.elementAt(i), array.document(), w, o)) return false;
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

bool JsonArray::emit(StringBuffer &out, JsonEmitOptions &o) const {
    return emitTo(out, [&](JsonWriter &w) { return writeArray(*this, w, o); });
}

} // namespace sarvik
