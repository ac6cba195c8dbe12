// The light form of a public method: the object's lock, a fresh log holding the method's
// context and the version line. No "Success."/"Failed." line of its own.
#pragma once

#include "sdk/core/clsbase.h"
#include "sdk/core/critsec.h"
#include "sdk/core/log.h"

namespace sarvik {

class LightMethod {
public:
    LightMethod(ClsBase *obj, const char *name) : m_lock(obj), m_ctx(resetLogOf(obj), name) {
        ClsBase::logVersion(obj->getLog());
    }
    LightMethod(const LightMethod &) = delete;
    LightMethod &operator=(const LightMethod &) = delete;

private:
    static LogBase &resetLogOf(ClsBase *obj) {
        obj->getLog().resetLog();
        return obj->getLog();
    }
    CritSecExitor m_lock;
    LogContextExitor m_ctx;
};

} // namespace sarvik
