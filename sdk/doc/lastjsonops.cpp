/*
 * Fills a LastJsonOps table with captureless lambdas over ClsJsonObject. The first creates the
 * object; the others get it back as a RefCountedObject and cast it unchecked, so they must be
 * given a ClsJsonObject.
 */
#include "sdk/doc/lastjsonops.h"

#include "sdk/doc/clsjsonobject.h"

namespace sarvik {

namespace {

ClsJsonObject *asJson(RefCountedObject *obj) {
    return static_cast<ClsJsonObject *>(obj);
}

// The log's object carries the reference that ClsJsonObject's factory gives.
const LastJsonOps kLastJsonOps = {
    [] { return static_cast<RefCountedObject *>(ClsJsonObject::createNewObject()); },
    [](RefCountedObject *obj, const char *path, const char *text) {
        // Each update logs into its own throwaway LogNull and reports only through its bool
        // result.
        LogNull quiet;
        return asJson(obj)->updateStringAtPath(path, text, quiet);
    },
    [](RefCountedObject *obj, const char *path, int value) {
        LogNull quiet;
        return asJson(obj)->updateIntAtPath(path, value, quiet);
    },
    [](RefCountedObject *obj, const char *path, bool value) {
        LogNull quiet;
        return asJson(obj)->updateBoolAtPath(path, value, quiet);
    },
    [](RefCountedObject *obj, int index) { asJson(obj)->put_I(index); },
};

} // namespace

const LastJsonOps &jsonObjectLastJsonOps() {
    return kLastJsonOps;
}

} // namespace sarvik
