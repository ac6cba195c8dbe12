// Gives the log's last-JSON-data seam its operations: the core cannot depend on this layer, so
// this file installs them when the program starts. Nothing calls into this file, so the build
// names sarvikLastJsonOpsLinked on every link line that uses the library (an undefined-symbol
// option on the sarvik target); that keeps the linker from dropping it from the archive.
#include "sdk/core/log.h"
#include "sdk/doc/clsjsonobject.h"

extern "C" {
int sarvikLastJsonOpsLinked = 1;
}

namespace sarvik {

namespace {

ClsJsonObject *asJson(RefCountedObject *obj) {
    return static_cast<ClsJsonObject *>(obj);
}

// The log's object carries the reference that ClsJsonObject's factory gives.
const LastJsonOps kLastJsonOps = {
    [] { return static_cast<RefCountedObject *>(ClsJsonObject::createNewObject()); },
    [](RefCountedObject *obj, const char *path, const char *text) {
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

struct Installer {
    Installer() { setLastJsonOps(&kLastJsonOps); }
} g_installer;

} // namespace

} // namespace sarvik
