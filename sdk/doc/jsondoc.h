// The JSON document model. A document keeps the whole text it was parsed from; names and values
// that were never changed are only spans (offset, length) into that text, so loading copies
// nothing but the text. Names and string values stay in their escaped JSON form and are unescaped
// only when read as text. The tolerant parser, the emitter and the path walkers live beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "sdk/core/databuffer.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class LogBase;
class _svJsonDoc;
class _svJsonObject;
class _svJsonValue;

// Hostile input must not exhaust the stack: nesting deeper than this is refused by the parser and
// the path walkers, and the emitter refuses anything deeper than twice this.
constexpr int kJsonMaxDepth = 256;

// A name or text: a span of the document's source, up to 15 octets inline, or an owned copy.
class JsonText {
public:
    enum : uint8_t { kSpan = 0, kInline = 1, kOwned = 2 };

    JsonText() : m_storage(kInline) { m_u.inl[0] = 0; }
    ~JsonText() { release(); }
    JsonText(const JsonText &) = delete;
    JsonText &operator=(const JsonText &) = delete;

    uint8_t storage() const { return m_storage; }
    void setSpan(uint32_t offset, uint32_t length);
    bool setCopy(const char *text, uint32_t length); // inline up to 15 octets
    void release();
    // The stored octets; false when a span lies outside the document's source.
    bool bytes(const _svJsonDoc *doc, const char **p, uint32_t *n) const;
    bool equals(const _svJsonDoc *doc, const char *text, uint32_t n) const;
    bool appendRaw(const _svJsonDoc *doc, StringBuffer &out) const;
    bool appendUnescaped(const _svJsonDoc *doc, StringBuffer &out) const;

private:
    union {
        struct {
            uint32_t offset;
            uint32_t length;
        } span;
        char inl[16];
        char *owned;
    } m_u;
    uint8_t m_storage;
};

// Memory for one document's nodes: carved in order from blocks, with a free list per size so that
// nodes deleted while the document lives are used again; the blocks go with the document. A
// parse then costs a few pointer moves per node instead of a heap allocation each.
class JsonArena {
public:
    JsonArena() = default;
    ~JsonArena();
    JsonArena(const JsonArena &) = delete;
    JsonArena &operator=(const JsonArena &) = delete;

    void *allocate(size_t n); // null when memory runs out or n is past kMaxSize
    void release(void *p, size_t n);

    static constexpr size_t kMaxSize = 256;

private:
    static size_t rounded(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

    void *m_free[kMaxSize / 8 + 1] = {};
    uint8_t *m_next = nullptr;
    uint8_t *m_end = nullptr;
    void *m_blocks = nullptr; // chained through each block's first word
    size_t m_blockSize = 4096;
};

class _svJsonBase;

// The children of an object or an array, which it owns: pointers kept in the document's arena
// while the list is short (on the heap when long, or for nodes without a document), doubling
// as it grows.
class JsonNodeList {
public:
    static JsonNodeList *create(JsonArena *arena);             // null when memory runs out
    static void destroy(JsonNodeList *list, JsonArena *arena); // deletes the nodes too

    int getSize() const { return static_cast<int>(m_count); }
    _svJsonBase *elementAt(int index) const; // null out of range
    // An index outside 0..count - 1 appends; false when memory runs out (the node is not taken).
    bool insertAt(int index, _svJsonBase *node, JsonArena *arena);
    _svJsonBase *removeAt(int index); // the node, not deleted; null out of range

private:
    bool grow(JsonArena *arena);
    static bool inArena(uint32_t capacity, const JsonArena *arena) {
        return arena && capacity * sizeof(void *) <= JsonArena::kMaxSize;
    }

    _svJsonBase **m_items = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
};

class _svJsonBase : public SarvikObject {
public:
    enum : uint8_t { kObject = 1, kMember = 2, kValue = 3, kDocument = 4 };
    uint8_t kind() const { return m_kind; }
    _svJsonDoc *document() const { return m_doc; }
    JsonArena *arena() const;

    // A node of a document lives in the document's arena, any other on the heap; a word before
    // the node names its arena (or none), so deleting a node returns it to the right place.
    static void *operator new(size_t n, _svJsonDoc *doc, const std::nothrow_t &) noexcept;
    static void *operator new(size_t n, const std::nothrow_t &) noexcept;
    static void operator delete(void *p, size_t n) noexcept;
    static void operator delete(void *p, _svJsonDoc *doc, const std::nothrow_t &) noexcept;
    static void operator delete(void *p, const std::nothrow_t &) noexcept;

protected:
    _svJsonBase(uint8_t kind, _svJsonDoc *doc) : m_kind(kind), m_doc(doc) {}
    uint8_t m_kind;
    _svJsonDoc *m_doc;
};

struct JsonEmitOptions {
    bool compact = true; // no spaces, no line breaks
    bool crlf = true;    // line ends CR LF, otherwise LF
    int indentLevel = 0; // two spaces per level
    int depth = 0;       // nesting of the emitter itself, bounded against stack exhaustion
};

class _svJsonDoc : public _svJsonBase {
public:
    static _svJsonDoc *createNewObject();
    ~_svJsonDoc() override;

    _svJsonObject *top() const { return m_top; }
    void setTop(_svJsonObject *obj); // takes ownership; deletes the previous top
    _svJsonObject *detachTop();
    DataBuffer &source() { return m_source; }
    const DataBuffer &source() const { return m_source; }

    bool resetTop();
    bool spanText(uint32_t offset, uint32_t length, StringBuffer &out) const;
    bool spanUnescaped(uint32_t offset, uint32_t length, StringBuffer &out) const;
    JsonArena &arena() { return m_arena; }

private:
    _svJsonDoc() : _svJsonBase(kDocument, nullptr), m_top(nullptr) {}
    JsonArena m_arena; // before the tree, so that it outlives it
    _svJsonObject *m_top;
    DataBuffer m_source;
};

class _svJsonMember : public _svJsonBase {
public:
    static _svJsonMember *createNewObject(_svJsonDoc *doc);
    ~_svJsonMember() override;

    bool setName(const char *name); // owned copy, inline up to 15 octets
    bool setNameCopy(const char *name, uint32_t n);
    void setNameSpan(uint32_t offset, uint32_t length) { m_name.setSpan(offset, length); }
    bool nameEquals(const char *text) const;
    bool nameEqualsN(const char *text, uint32_t n) const;
    bool nameText(StringBuffer &out) const; // unescaped
    bool nameRaw(StringBuffer &out) const { return m_name.appendRaw(m_doc, out); }
    const JsonText &name() const { return m_name; }

    _svJsonValue *value() const { return m_value; }
    void setValue(_svJsonValue *v); // takes ownership; deletes the previous value
    bool emit(StringBuffer &out, JsonEmitOptions &opts, bool *omitted) const;

private:
    explicit _svJsonMember(_svJsonDoc *doc) : _svJsonBase(kMember, doc), m_value(nullptr) {}
    JsonText m_name;
    _svJsonValue *m_value;
};

class _svJsonObject : public _svJsonBase {
public:
    static _svJsonObject *createNewObject(_svJsonDoc *doc);
    ~_svJsonObject() override;

    int numMembers() const { return m_members ? m_members->getSize() : 0; }
    bool hasMemberList() const { return m_members != nullptr; }
    const JsonNodeList *members() const { return m_members; }
    _svJsonMember *memberAt(int index) const;
    int indexOfName(const char *name) const;
    int indexOfNameN(const char *name, uint32_t n) const;
    bool nameAt(int index, StringBuffer &out) const;
    bool valueTextAt(int index, StringBuffer &out) const;
    int typeAt(int index) const;
    // The member's value; without raw an object value is given as its _svJsonObject.
    _svJsonBase *memberValueAt(int index, bool raw) const;
    bool insertMember(int index, _svJsonMember *member, LogBase &log); // takes ownership, even on failure
    bool removeMemberAt(int index);
    bool clearMembers();
    bool emit(StringBuffer &out, JsonEmitOptions &opts) const;

private:
    explicit _svJsonObject(_svJsonDoc *doc) : _svJsonBase(kObject, doc), m_members(nullptr) {}
    JsonNodeList *m_members; // owns its _svJsonMember entries
};

class _svJsonValue : public _svJsonBase {
public:
    static constexpr uint32_t kValidity = 0x9ab300f2;
    enum : uint8_t { kSpan = 0, kInline = 1, kOwned = 2, kArray = 3, kObjectValue = 4 };

    static _svJsonValue *createNewObject(_svJsonDoc *doc, bool quoted);
    ~_svJsonValue() override;

    bool isValid() const { return m_validity == kValidity; }
    uint8_t storage() const;
    bool isQuoted() const { return m_quoted; }
    bool isArray() const { return isValid() && m_elements != nullptr; }
    bool isObject() const { return isValid() && m_object != nullptr; }
    _svJsonObject *object() const { return isValid() ? m_object : nullptr; }

    void clear();
    bool setText(const char *text, uint32_t length, bool quoted, LogBase &log);
    void setTextSpan(uint32_t offset, uint32_t length, bool quoted);
    bool makeArray();                    // clears, then an empty array with its element list
    bool makeObject(_svJsonObject *obj); // clears, then takes ownership of obj
    bool toText(StringBuffer &out) const;
    bool rawText(StringBuffer &out) const; // the stored octets of a text
    const JsonText &text() const { return m_text; }
    const JsonNodeList *elements() const { return isValid() ? m_elements : nullptr; }
    int jsonType() const;

    int arraySize() const;
    _svJsonBase *elementAt(int index) const;
    bool ensureArray();
    bool insertElement(int index, _svJsonBase *node); // takes ownership on success
    void removeElementAt(int index);                  // deletes the element
    bool addStringAt(int index, const char *text, bool quoted, LogBase &log);
    _svJsonObject *addObjectAt(int index);
    _svJsonValue *addArrayAt(int index, LogBase &log);
    bool emit(StringBuffer &out, JsonEmitOptions &opts) const;

private:
    _svJsonValue(_svJsonDoc *doc, bool quoted)
        : _svJsonBase(kValue, doc), m_validity(kValidity), m_elements(nullptr), m_object(nullptr), m_quoted(quoted) {}
    uint32_t m_validity;
    JsonText m_text;
    JsonNodeList *m_elements; // owns its _svJsonValue / _svJsonObject entries
    _svJsonObject *m_object;
    bool m_quoted;
};

// Factories of members with a value; null when memory runs out.
_svJsonMember *newValueMember(_svJsonDoc *doc, const char *name, const char *text, bool quoted, LogBase &log);
_svJsonMember *newArrayMember(_svJsonDoc *doc, const char *name);
_svJsonMember *newObjectMember(_svJsonDoc *doc, const char *name, LogBase &log);

bool emitJsonArray(const JsonNodeList *elements, StringBuffer &out, JsonEmitOptions &opts);

// Parses text into the document (document mode: target null, names and values become spans of the
// kept text) or into target (copy mode: owned copies). True unless memory runs out or the text
// nests deeper than kJsonMaxDepth.
bool parseJsonDoc(_svJsonDoc *doc, DataBuffer &text, bool takeOver, _svJsonObject *target, LogBase &log);

// Path walkers. The result is a _svJsonValue, or the _svJsonObject of an object value or element;
// null when the path does not resolve.
_svJsonBase *jsonWalkObject(_svJsonObject *obj, const char *path, char delimiter, bool autoCreate, int i, int j, int k,
                            LogBase &log);
_svJsonBase *jsonWalkArray(_svJsonValue *array, const char *path, char delimiter, bool autoCreate, int i, int j, int k,
                           LogBase &log);

} // namespace sarvik
