#include "sdk/pubkey/clsrsa.h"

#include <new>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/clsprivatekey.h"
#include "sdk/pubkey/publickey.h"

namespace sarvik {

ClsRsa::ClsRsa() : m_usePss(false), m_littleEndian(false), m_pssSaltLength(-1) {}

ClsRsa::~ClsRsa() {}

ClsRsa *ClsRsa::createNewObject() {
    return new (std::nothrow) ClsRsa();
}

bool ClsRsa::ImportPrivateKeyObj(ClsPrivateKey &key) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "ImportPrivateKeyObj");
    LogBase &log = getLog();
    XString xml;
    xml.setSecure(true);
    const bool ok = key.getKeyXml(xml, log) && importPrivateKey(xml, log);
    logSuccessFailure(ok);
    return ok;
}

bool ClsRsa::importPrivateKey(XString &text, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "importPrivateKey");
    _svPublicKey *loaded = _svPublicKey::createNewObject();
    if (!loaded) return false;
    if (!loaded->loadAnyString(true, text, log)) {
        SarvikObject::deleteObject(loaded);
        return false;
    }
    if (!loaded->getRsaKey()) {
        SarvikObject::deleteObject(loaded);
        log.logError("Was not an RSA key.");
        return false;
    }
    MemoryPrivateKey *key = MemoryPrivateKey::createTaking(loaded);
    if (!key) return false;
    m_key.reset(key);
    return true;
}

void ClsRsa::put_LittleEndian(bool on) {
    CritSecExitor lock(this);
    m_littleEndian = on;
}

void ClsRsa::put_UsePss(bool on) {
    CritSecExitor lock(this);
    m_usePss = on;
}

void ClsRsa::put_PssSaltLength(int length) {
    CritSecExitor lock(this);
    m_pssSaltLength = length;
}

KeyRouteLines ClsRsa::certKeyLines() {
    KeyRouteLines lines;
    lines.nextOnFailure = true;
    lines.minidriverContext = "rsa_scMinidriver_sign";
    lines.minidriverFailed = "Failed to sign using ScMinidriver session.";
    lines.tokenContext = "rsa_pkcs11_sign";
    lines.tokenFailed = "Failed to sign using the PKCS11 session.";
    lines.storeFailed = "Failed to sign using CNG/Crypto API.";
    return lines;
}

void ClsRsa::setCertKey(PrivateKeyOps *key) {
    CritSecExitor lock(this);
    if (key) key->incRefCount();
    m_cert.reset(key);
}

bool ClsRsa::signBytes(const char *hashName, const DataBuffer &data, DataBuffer &sig, LogBase &log) {
    return rsa_sign(hashName, true, data, sig, log);
}

bool ClsRsa::rsa_sign(const char *hashName, bool hashTheData, const DataBuffer &data, DataBuffer &sig, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "rsa_sign");
    sig.clear();
    PrivateKeyOps *key = m_cert ? m_cert.get() : m_key.get();
    if (!m_cert) {
        if (!key) {
            log.logError("No signature key.");
            return false;
        }
        if (log.isVerbose()) log.logDataLong("modulus_bitlen", key->keyBits());
    } else if (key->keyType() != kKeyRsa) {
        log.logError("The certificate's key is not an RSA key.");
        return false;
    }
    const int hashId = hashAlgIdFromName(hashName);
    DataBuffer digest;
    if (hashTheData ? !hashBytesToDb(data.getData(), data.getSize(), hashId, digest) : !digest.appendDb(data))
        return false;
    KeySignRequest req;
    req.hashId = hashId;
    req.pss = m_usePss;
    req.pssSaltLength = m_pssSaltLength;
    req.exactScheme = true; // a signature of another scheme than the one asked for is no answer
    const bool ok = key->signDigest(req, digest.getData(), digest.getSize(), sig, log);
    if (log.isVerbose()) log.logDataStr("byteOrder", m_littleEndian ? "LittleEndian" : "BigEndian");
    if (ok && m_littleEndian) sig.reverseBytes();
    return ok;
}

} // namespace sarvik
