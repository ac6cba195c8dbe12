// ClsHashtable: string keys to string values as a public object. The map is made on the first
// insertion.
#pragma once

#include <cstdint>

#include "sdk/core/clsbase.h"

namespace sarvik {

class _svHashMap;

class ClsHashtable : public ClsBase {
public:
    static ClsHashtable *createNewObject(); // null when memory is exhausted
    ~ClsHashtable() override;

    // Inserts the value or replaces the key's value.
    bool addStr(const char *key, const char *value);
    // out is emptied; false when the key is not there.
    bool lookupStr(const char *key, StringBuffer &out);

private:
    ClsHashtable() : m_bucketCount(521), m_map(nullptr) {}

    uint32_t m_bucketCount;
    _svHashMap *m_map;
};

} // namespace sarvik
