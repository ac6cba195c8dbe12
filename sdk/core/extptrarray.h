// The SDK's growable arrays: ExtPtrArray (pointers to SDK objects, owning or not), ExtPtrArraySb
// (StringBuffers), ExtPtrArrayRc (reference-counted objects) and ExtIntArray (32-bit integers).
// They validate what they hand out, report failure by false or null, and grow by a doubling step
// up to a ceiling.
#pragma once

#include <cstdint>

#include "sdk/core/critsec.h"
#include "sdk/core/objectbase.h"

namespace sarvik {

class LogBase;
class SarvikQSorter;
class StringBuffer;
class XString;

class ExtPtrArray : public NonRefCountedObj {
public:
    ExtPtrArray();
    ~ExtPtrArray() override;
    ExtPtrArray(const ExtPtrArray &) = delete;
    ExtPtrArray &operator=(const ExtPtrArray &) = delete;

    static ExtPtrArray *createNewObject();

    int getSize() const { return m_count; }
    int getCapacity() const { return m_capacity; }
    int getGrowthStep() const { return m_growthStep; }
    void setOwnsObjects(bool owns) { m_ownsObjects = owns; }
    bool ownsObjects() const { return m_ownsObjects; }
    void setNeverDelete(bool never) { m_neverDelete = never; }
    bool neverDelete() const { return m_neverDelete; }

    SarvikObject *elementAt(int index) const;
    SarvikObject *lastElement() const;
    bool appendObject(SarvikObject *obj);
    bool appendSb(StringBuffer *sb);
    bool appendString(const char *s);
    bool insertAt(int index, SarvikObject *obj);
    void setAt(int index, SarvikObject *obj);
    SarvikObject *removeAt(int index); // ownership passes to the caller
    SarvikObject *popLast();
    void removeAllNoDelete();
    void removeAllObjects();
    bool transferAllFrom(ExtPtrArray &other);
    bool appendSplitByString(const char *text, const char *delimiter); // pieces between the delimiters
    bool containsString(const char *text, bool ignoreCase) const;
    bool containsSubstring(const char *text, bool ignoreCase) const;
    void sortWith(int mode, SarvikQSorter *sorter);

protected:
    bool growByOne();
    static bool validObject(const SarvikObject *obj) { return !obj || obj->isAlive(); }

    int m_growthStep;
    int m_capacity;
    int m_count;
    SarvikObject **m_entries;
    bool m_ownsObjects;
    bool m_neverDelete;
};

class ExtPtrArraySb : public ExtPtrArray {
public:
    ExtPtrArraySb() = default;
    ~ExtPtrArraySb() override = default;

    StringBuffer *sbAt(int index) const;
    bool getStringAt(int index, StringBuffer &out) const;
    bool containsExact(const char *text) const;
    void logAll(LogBase &log, const char *name) const;
    void sortSb(bool ascending);
    void removeAllSbs();
    // out becomes the entries' texts (UTF-8) with the separator (ANSI) between them.
    bool joinStrings(const char *separator, XString &out) const;
};

class ExtPtrArrayRc : public OptThreadSafe {
public:
    ExtPtrArrayRc();
    ~ExtPtrArrayRc() override;

    int getSize() const { return m_array.getSize(); }
    bool appendRc(RefCountedObject *obj);    // takes over the caller's reference
    RefCountedObject *getRcAt(int index);    // borrowed: the array keeps its reference
    RefCountedObject *removeRcAt(int index); // the array's reference passes to the caller
    void removeAllRc();

private:
    ExtPtrArray m_array;
};

class ExtIntArray {
public:
    ExtIntArray();
    virtual ~ExtIntArray();
    ExtIntArray(const ExtIntArray &) = delete;
    ExtIntArray &operator=(const ExtIntArray &) = delete;

    static ExtIntArray *createNewObject();

    int getSize() const { return m_count; }
    int getCapacity() const { return m_capacity; }
    bool initCapacity(int initialCapacity, int growthStep);
    bool append(int32_t value);
    bool setAt(int index, int32_t value);
    int32_t elementAt(int index) const;
    void removeAt(int index);
    int32_t popLast();
    int firstIndexOf(int32_t value) const;
    void clear() { m_count = 0; }

private:
    bool growByOne();

    int m_growthStep;
    int m_capacity;
    int m_count;
    int32_t *m_items;
};

} // namespace sarvik
