/*
 * Keeps string pairs in a map that the first insertion creates with 521 buckets; a lookup before
 * that finds nothing. Insertion, lookup and destruction take the object's lock, because an
 * insertion may set the map pointer.
 */
#include "sdk/core/clshashtable.h"

#include <new>

#include "sdk/core/hashmap.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

ClsHashtable *ClsHashtable::createNewObject() {
    return new (std::nothrow) ClsHashtable();
}

ClsHashtable::~ClsHashtable() {
    CritSecExitor lock(this);
    SarvikObject::deleteObject(m_map);
    m_map = nullptr;
}

bool ClsHashtable::addStr(const char *key, const char *value) {
    CritSecExitor lock(this);
    // If the map cannot be created the insertion fails, and the next one tries again.
    if (!m_map) m_map = _svHashMap::createNewObject(m_bucketCount);
    return m_map && m_map->hashInsertString(key, value);
}

bool ClsHashtable::lookupStr(const char *key, StringBuffer &out) {
    CritSecExitor lock(this);
    out.clear();
    return m_map && m_map->hashLookupString(key, out);
}

} // namespace sarvik
