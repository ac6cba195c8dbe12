#include "sdk/pubkey/clsprivatekey.h"

#include <new>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"

namespace sarvik {

ClsPrivateKey::ClsPrivateKey() {}

ClsPrivateKey::~ClsPrivateKey() {
    // Waits for a method still running on another thread.
    if (isValidObject()) {
        CritSecExitor lock(this);
    }
}

ClsPrivateKey *ClsPrivateKey::createNewObject() {
    return new (std::nothrow) ClsPrivateKey();
}

bool ClsPrivateKey::loadAnyDer(DataBuffer &der, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "loadAnyDer");
    der.setSecure(true);
    return m_key.loadAnyDer(der, log);
}

bool ClsPrivateKey::copyKeyTo(_svPublicKey &out, LogBase &log) {
    CritSecExitor lock(this);
    return out.copyFrom(m_key, log);
}

bool ClsPrivateKey::getKeyXml(XString &out, LogBase &log) {
    CritSecExitor lock(this);
    out.secureClear();
    out.setSecure(true);
    StringBuffer xml;
    xml.setSecure(true);
    return m_key.toPrivKeyXml(xml, log) && out.setFromSbUtf8(xml);
}

} // namespace sarvik
