// The JSON document model. A document keeps the whole text it was parsed from; names and values
// that were never changed are only spans (offset, length) into that text, so loading copies
// nothing but the text. Names and string values stay in their escaped JSON form and are unescaped
// only when read as text. Objects and arrays hold their members and elements in place as one-word
// slots, sized exactly when parsed: a document takes a few bytes of tree per byte of text, and
// building it costs a few pointer moves per container rather than an allocation per value. The
// tolerant parser, the emitter and the path walkers live beside it.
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
class JsonArray;

// Hostile input must not exhaust the stack: nesting deeper than this is refused by the parser and
// the path walkers, and the emitter refuses anything deeper than twice this.
constexpr int kJsonMaxDepth = 256;

// A name or a value in one word: a span of the document's source, up to 7 octets inline, an owned
// copy, an object or an array. A member's value is empty when the text ended before it. Slots are
// plain words that containers move with memcpy; the container holding a slot releases what it owns.
class JsonSlot {
public:
    enum : uint8_t { kEmpty = 0, kSpan = 1, kInline = 2, kOwned = 3, kObject = 4, kArray = 5 };
    static constexpr uint32_t kInlineMax = 7;
    static constexpr uint32_t kSpanMax = (1u << 29) - 1; // longer texts are copied

    uint8_t storage() const { return kStorageOfTag[m_w & 7]; }
    bool isEmpty() const { return m_w == 0; }
    bool isText() const { return storage() >= kSpan && storage() <= kOwned; }
    bool isQuoted() const {
        const uint64_t tag = m_w & 7;
        return tag == kTagOwnedQuoted || tag == kTagSpanQuoted || (tag == kTagInline && (m_w & kInlineQuoted));
    }
    _svJsonObject *object() const {
        return (m_w & 7) == kTagObject ? static_cast<_svJsonObject *>(pointer()) : nullptr;
    }
    JsonArray *array() const { return (m_w & 7) == kTagArray ? static_cast<JsonArray *>(pointer()) : nullptr; }

    // Each setter releases what the slot held; setCopy leaves the slot as it was when memory runs out.
    void setSpan(uint32_t offset, uint32_t length, bool quoted) { // length at most kSpanMax
        if (owns()) release();
        m_w = (static_cast<uint64_t>(offset) << 32) | (static_cast<uint64_t>(length & kSpanMax) << 3) |
              (quoted ? kTagSpanQuoted : kTagSpan);
    }
    [[nodiscard]] bool setCopy(const char *text, uint32_t length, bool quoted);
    void setObject(_svJsonObject *obj);             // takes ownership
    void setArray(JsonArray *array);                // takes ownership
    [[nodiscard]] bool makeObject(_svJsonDoc *doc); // a new empty object
    [[nodiscard]] bool makeArray(_svJsonDoc *doc);  // a new empty array
    void release();                                 // empty afterwards

    // The stored octets of a text; false for a container or a span outside the document's source.
    bool bytes(const _svJsonDoc *doc, const char **p, uint32_t *n) const;
    bool equals(const _svJsonDoc *doc, const char *text, uint32_t n) const;
    bool appendRaw(const _svJsonDoc *doc, StringBuffer &out) const;
    // A text unescaped, an object or an array as compact JSON.
    bool toText(const _svJsonDoc *doc, StringBuffer &out) const;
    // 1 string, 2 number or other bare text, 3 object, 4 array, 5 true/false, 6 null; -1 empty.
    int jsonType(const _svJsonDoc *doc) const;

private:
    // The low three bits tag the word. Owned copies and containers are pointers (8-aligned, so
    // the bits are free); a span keeps its offset in the high half and its length above the tag;
    // an inline text keeps its length and a quoted bit in the low byte, its octets in the other
    // seven, in memory order.
    enum : uint64_t {
        kTagOwned = 1,
        kTagOwnedQuoted = 2,
        kTagObject = 3,
        kTagArray = 4,
        kTagSpan = 5,
        kTagSpanQuoted = 6,
        kTagInline = 7,
        kInlineQuoted = 8,
    };
    static constexpr uint8_t kStorageOfTag[8] = {kEmpty, kOwned, kOwned, kObject, kArray, kSpan, kSpan, kInline};

    bool owns() const {
        const uint64_t tag = m_w & 7;
        return tag >= kTagOwned && tag <= kTagArray;
    }
    void *pointer() const { return reinterpret_cast<void *>(static_cast<uintptr_t>(m_w & ~uint64_t(7))); }
    void setPointer(const void *p, uint64_t tag) { m_w = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) | tag; }

    uint64_t m_w = 0;
};
static_assert(sizeof(JsonSlot) == 8, "a slot is one word");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "inline JSON texts are read in place from the slot's upper seven bytes"
#endif

struct JsonMember {
    JsonSlot name;
    JsonSlot value;
};

// Memory for one document's containers and their slots: carved in order from blocks, with a free
// list per size up to kReuseMax so that what is released while the document lives is used again;
// the blocks go with the document.
class JsonArena {
public:
    JsonArena() = default;
    ~JsonArena();
    JsonArena(const JsonArena &) = delete;
    JsonArena &operator=(const JsonArena &) = delete;

    void *allocate(size_t n);        // null when memory runs out or n is past kMaxSize
    void release(void *p, size_t n); // kept for reuse up to kReuseMax, otherwise with the document

    static constexpr size_t kReuseMax = 256;
    static constexpr size_t kMaxSize = 4096;

private:
    static size_t rounded(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

    void *m_free[kReuseMax / 8 + 1] = {};
    uint8_t *m_next = nullptr;
    uint8_t *m_end = nullptr;
    void *m_blocks = nullptr; // chained through each block's first word
    size_t m_blockSize = 4096;
};

// The members or elements of a container, in one block: exact when parsed, doubling when edited;
// in the document's arena while small, on the heap otherwise.
template <class Item> class JsonItems {
public:
    uint32_t size() const { return m_count; }
    Item *at(uint32_t i) const { return m_items + i; }
    // A new empty item at index (appended when index is outside 0..size); null when memory runs out.
    Item *insert(int index, JsonArena *arena);
    // Takes over n items, appended; false when memory runs out (the items are not taken).
    bool append(const Item *items, uint32_t n, JsonArena *arena);
    void erase(uint32_t i); // the item is dropped, not released
    void free(JsonArena *arena);

private:
    bool reserve(uint32_t capacity, JsonArena *arena);
    static bool inArena(uint32_t capacity, const JsonArena *arena) {
        return arena && capacity * sizeof(Item) <= JsonArena::kMaxSize;
    }

    Item *m_items = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
};

class _svJsonBase : public SarvikObject {
public:
    enum : uint8_t { kObject = 1, kArray = 2, kDocument = 4 };
    uint8_t kind() const { return m_kind; }
    _svJsonDoc *document() const { return m_doc; }
    JsonArena *arena() const;

    // A container of a document lives in the document's arena, any other on the heap; a word
    // before it names its arena (or none), so deleting it returns it to the right place.
    static void *operator new(size_t n, _svJsonDoc *doc, const std::nothrow_t &) noexcept;
    static void *operator new(size_t n, const std::nothrow_t &) noexcept;
    static void operator delete(void *p, size_t n) noexcept;
    static void operator delete(void *p, _svJsonDoc *doc, const std::nothrow_t &) noexcept;
    static void operator delete(void *p, const std::nothrow_t &) noexcept;

protected:
    _svJsonBase(uint8_t kind, _svJsonDoc *doc) : m_kind(kind), m_doc(doc) {}
    uint8_t m_kind;
    // An object that has held members writes its braces on lines of their own when emptied; one
    // that never held any writes "{}". Kept here, where the word has room for it.
    bool m_listed = false;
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
    DataBuffer &source() { return m_source; }
    const DataBuffer &source() const { return m_source; }

    bool resetTop();
    JsonArena &arena() { return m_arena; }

private:
    _svJsonDoc() : _svJsonBase(kDocument, nullptr), m_top(nullptr) {}
    JsonArena m_arena; // before the tree, so that it outlives it
    _svJsonObject *m_top;
    DataBuffer m_source;
};

class _svJsonObject : public _svJsonBase {
public:
    static _svJsonObject *createNewObject(_svJsonDoc *doc);
    ~_svJsonObject() override;

    int numMembers() const { return static_cast<int>(m_members.size()); }
    bool hasMemberList() const { return m_listed; }
    // Null out of range; valid until the object changes.
    JsonMember *memberAt(int index) const;
    int indexOfName(const char *name) const;
    int indexOfNameN(const char *name, uint32_t n) const;
    bool nameAt(int index, StringBuffer &out) const; // unescaped
    bool valueTextAt(int index, StringBuffer &out) const;
    int typeAt(int index) const;
    // A member named by a copy of name, with an empty value, inserted at index (appended when the
    // index is outside 0..numMembers); null when memory runs out.
    JsonMember *insertMember(int index, const char *name, uint32_t n, LogBase &log);
    bool appendMembers(const JsonMember *members, uint32_t n); // takes them over; false when memory runs out
    bool removeMemberAt(int index);
    bool clearMembers();
    bool emit(StringBuffer &out, JsonEmitOptions &opts) const;

private:
    explicit _svJsonObject(_svJsonDoc *doc) : _svJsonBase(kObject, doc) {}
    JsonItems<JsonMember> m_members;
};

class JsonArray : public _svJsonBase {
public:
    static JsonArray *createNewObject(_svJsonDoc *doc);
    ~JsonArray() override;

    int size() const { return static_cast<int>(m_elements.size()); }
    JsonSlot *elementAt(int index) const; // null out of range; valid until the array changes
    // A new empty element at index (appended when the index is outside 0..size); null when memory runs out.
    JsonSlot *insertElement(int index);
    bool appendElements(const JsonSlot *elements, uint32_t n); // takes them over; false when memory runs out
    void removeElementAt(int index);
    bool emit(StringBuffer &out, JsonEmitOptions &opts) const;

private:
    explicit JsonArray(_svJsonDoc *doc) : _svJsonBase(kArray, doc) {}
    JsonItems<JsonSlot> m_elements;
};

// Parses text into the document (document mode: target null, names and values become spans of the
// kept text) or into target (copy mode: owned copies). True unless memory runs out or the text
// nests deeper than kJsonMaxDepth.
bool parseJsonDoc(_svJsonDoc *doc, DataBuffer &text, bool takeOver, _svJsonObject *target, LogBase &log);

// Where a path ends: an object, or the slot of a text or an array value (valid until the tree
// changes); neither when the path does not resolve.
struct JsonPathEnd {
    _svJsonObject *object = nullptr;
    JsonSlot *value = nullptr;
    const _svJsonDoc *doc = nullptr; // whose source the value's spans point into
    bool found() const { return object || value; }
};

JsonPathEnd jsonWalkObject(_svJsonObject *obj, const char *path, char delimiter, bool autoCreate, int i, int j, int k,
                           LogBase &log);

} // namespace sarvik
