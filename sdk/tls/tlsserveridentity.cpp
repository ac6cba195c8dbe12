#include "sdk/tls/tlsserveridentity.h"

#include <new>

#include "sdk/core/critsec.h"
#include "sdk/core/log.h"
#include "sdk/pki/certchain.h"
#include "sdk/pki/x509.h"

namespace sarvik {

TlsServerIdentity::TlsServerIdentity(SharedCertChain *chain)
    : m_chain(chain), m_keyTypeKnown(false), m_keyType(kKeyNone), m_keyState(kNoPrivateKey), m_keyTried(false) {
    m_chain->incRefCount();
}

TlsServerIdentity::~TlsServerIdentity() {
    m_chain->decRefCount();
}

TlsServerIdentity *TlsServerIdentity::createFromChain(SharedCertChain *chain) {
    if (chain == nullptr) return nullptr;
    TlsServerIdentity *id = new (std::nothrow) TlsServerIdentity(chain);
    if (id) id->incRefCount();
    return id;
}

int TlsServerIdentity::keyType(LogBase &log) {
    CritSecExitor lock(*this);
    if (m_keyTypeKnown) return m_keyType;
    DataBuffer der, spki;
    SarvikX509Holder *holder = m_chain->getCertBinary(0, der, log)
                                   ? SarvikX509Holder::createFromDer(der.getData(), der.getSize(), log)
                                   : nullptr;
    SarvikX509 *cert = holder ? holder->getX509() : nullptr;
    _svPublicKey key;
    if (cert && cert->x509_getPublicKey(spki, log) && key.loadAnyDer(spki, log)) m_keyType = key.getKeyTypeCode();
    delete holder;
    m_keyTypeKnown = true;
    return m_keyType;
}

TlsServerIdentity::KeyState TlsServerIdentity::loadPrivateKey(LogBase &log) {
    CritSecExitor lock(*this);
    if (m_keyTried) return m_keyState;
    m_keyTried = true;
    DataBuffer der;
    der.setSecure(true);
    if (!m_chain->getPrivateKeyDer(0, der, log) || der.isEmpty())
        m_keyState = kNoPrivateKey;
    else
        m_keyState = m_key.loadAnyDer(der, log) && m_key.isPrivateKey() ? kKeyReady : kKeyNotLoadable;
    return m_keyState;
}

} // namespace sarvik
