// Small keyed containers with byte-string keys: a key/value pair, an ordered parameter list that
// may repeat names (loadable from URL-encoded text), a locked table of strings stored back to back,
// and a FIFO of object pointers.
#pragma once

#include <cstdint>

#include "sdk/core/critsec.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/qsorter.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class LogBase;

class StringPair : public SarvikObject {
public:
    ~StringPair() override;
    StringPair(const StringPair &) = delete;
    StringPair &operator=(const StringPair &) = delete;

    // A side is stored only when its text is non-null and non-empty; null on allocation failure.
    static StringPair *createNewObject(const char *key, const char *value);
    static StringPair *createNewObject();

    const char *getKey() const { return m_key ? m_key->getString() : ""; }
    const char *getValue() const { return m_value ? m_value->getString() : ""; }
    StringBuffer *getKeyBuf(); // created empty on first use; null when that fails
    StringBuffer *getValueBuf();

private:
    StringPair() : m_key(nullptr), m_value(nullptr) {}
    static bool copySide(const char *text, StringBuffer *&side);

    StringBuffer *m_key;
    StringBuffer *m_value;
};

class _svParamSet : public NonRefCountedObj, public SarvikQSorter {
public:
    static constexpr int kSortAscending = 10;
    static constexpr int kSortDescending = 11;

    _svParamSet();
    ~_svParamSet() override = default;

    bool addParam(const char *name, const char *value, bool allowDuplicates);
    int indexOf(const char *name) const;
    bool removeParam(const char *name, bool all);
    int getNumParams() const { return m_params.getSize(); }
    bool getParamByIndex(int index, StringBuffer &nameOut, StringBuffer &valueOut) const;
    void clearParams() { m_params.removeAllObjects(); }
    bool copyFrom(const _svParamSet &other);
    // name=value pairs separated by '&', each side URL-decoded; duplicates are kept.
    bool loadUrlEncoded(const char *text, bool lowerCaseNames, LogBase &log);
    void sortByName(bool ascending) { m_params.sortWith(ascending ? kSortAscending : kSortDescending, this); }

    int compare(int mode, const void *a, const void *b) override;

private:
    StringPair *pairAt(int index) const;

    ExtPtrArray m_params;
};

class _svStringTable : public SarvikObject, public SarvikCritSec, public SarvikQSorter {
public:
    static constexpr int kSortAscending = 10;
    static constexpr int kSortDescending = 11;
    static constexpr int kSortAscendingNoCase = 12;
    static constexpr int kSortDescendingNoCase = 13;

    _svStringTable() : m_count(0) {}
    ~_svStringTable() override;
    static _svStringTable *createNewObject();

    bool appendSb(bool allowEmpty, const StringBuffer &s);
    bool appendSplit(const char *text, char delimiter, bool honourQuotes, bool honourBackslash);
    bool getStringAt(int index, StringBuffer &out);
    int getCount();
    void clear();

    // Compares two int32 indices into the table.
    int compare(int mode, const void *a, const void *b) override;

private:
    bool appendBytes(const char *bytes, uint32_t n);

    int32_t m_count;
    StringBuffer m_storage;
    ExtIntArray m_offsets;
    ExtIntArray m_lengths;
    StringBuffer m_scratchA;
    StringBuffer m_scratchB;
};

// A sink for strings whose operation does nothing unless a class overrides it.
class StringConsumer {
public:
    virtual ~StringConsumer() = default;
    virtual void consumeString(const char *s) { (void)s; }
};

class QueuedObject {
public:
    explicit QueuedObject(void *obj) : m_object(obj), m_next(nullptr) {}
    virtual ~QueuedObject() = default;
    void *m_object; // not owned
    QueuedObject *m_next;
};

class _svQueue : public OptThreadSafe {
public:
    _svQueue() : m_head(nullptr), m_tail(nullptr) {}
    ~_svQueue() override;

    bool push(void *obj);
    void *pop(); // null when empty

private:
    QueuedObject *m_head;
    QueuedObject *m_tail;
};

} // namespace sarvik
