#include "sdk/pubkey/clsrsa.h"

#include <new>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/clsprivatekey.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/rsapadding.h"

namespace sarvik {

namespace {

// The PKCS#11 return value of a call made before the user logged in.
const uint32_t kCkrUserNotLoggedIn = 0x101;

} // namespace

ClsRsa::ClsRsa() : m_usePss(false), m_littleEndian(false), m_cert(nullptr), m_pssSaltLength(-1) {}

ClsRsa::~ClsRsa() {
    if (m_cert) m_cert->decRefCount();
}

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
    _svPublicKey loaded;
    if (!loaded.loadAnyString(true, text, log)) return false;
    if (!loaded.copyRsaKeyTo(m_key)) {
        log.logError("Was not an RSA key.");
        return false;
    }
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

void ClsRsa::setCertKey(RsaCertKey *cert) {
    CritSecExitor lock(this);
    if (cert) cert->incRefCount();
    if (m_cert) m_cert->decRefCount();
    m_cert = cert;
}

bool ClsRsa::signBytes(const char *hashName, const DataBuffer &data, DataBuffer &sig, LogBase &log) {
    return rsa_sign(hashName, true, data, sig, log);
}

bool ClsRsa::rsa_sign(const char *hashName, bool hashTheData, const DataBuffer &data, DataBuffer &sig, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "rsa_sign");
    sig.clear();
    if (!m_cert) {
        const int bits = m_key.getBitLength();
        if (bits == 0) {
            log.logError("No signature key.");
            return false;
        }
        if (log.isVerbose()) log.logDataLong("modulus_bitlen", bits);
    }
    const int hashId = hashAlgIdFromName(hashName);
    DataBuffer digest;
    if (hashTheData ? !hashBytesToDb(data.getData(), data.getSize(), hashId, digest) : !digest.appendDb(data))
        return false;
    const bool ok = m_cert ? signWithCert(hashName, hashId, digest, sig, log)
                           : Rsa2::padAndSignHash(digest.getData(), digest.getSize(), m_usePss ? kRsaPss : kRsaPkcs1v15,
                                                  hashId, m_pssSaltLength, m_key, 1, true, sig, log);
    if (log.isVerbose()) log.logDataStr("byteOrder", m_littleEndian ? "LittleEndian" : "BigEndian");
    if (ok && m_littleEndian) sig.reverseBytes();
    return ok;
}

// The certificate's key: the smart-card minidriver, then PKCS#11, then CNG / CryptoAPI, until one
// signs. The uncommon options "NoScMinidriver" and "NoPkcs11" skip the first two.
bool ClsRsa::signWithCert(const char *hashName, int hashId, const DataBuffer &digest, DataBuffer &sig, LogBase &log) {
    if (m_cert->hasMinidriverSession() && !log.hasUncommonOption("NoScMinidriver") &&
        signWithMinidriver(hashName, digest, sig, log))
        return true;
    if (m_cert->hasPkcs11Key() && !log.hasUncommonOption("NoPkcs11") && signWithPkcs11(hashId, digest, sig, log))
        return true;
    _svPublicKey publicKey;
    if (!m_cert->getCertPublicKey(publicKey, log) ||
        !m_cert->windowsSign(m_usePss, hashId, publicKey.getBitLength(), digest, sig, log)) {
        log.logError("Failed to sign using CNG/Crypto API.");
        return false;
    }
    return true;
}

bool ClsRsa::signWithMinidriver(const char *hashName, const DataBuffer &digest, DataBuffer &sig, LogBase &log) {
    LogContextExitor ctx(log, "rsa_scMinidriver_sign");
    m_cert->setMinidriverAlgorithms(hashName, m_usePss ? "PSS" : "PKCS");
    (void)m_cert->minidriverLogin(log); // a refused PIN shows in the signature's failure
    if (m_cert->minidriverSign(m_cert->isExchangeKey() ? "kex" : "sig", digest, sig, log)) return true;
    log.logError("Failed to sign using ScMinidriver session.");
    return false;
}

bool ClsRsa::signWithPkcs11(int hashId, const DataBuffer &digest, DataBuffer &sig, LogBase &log) {
    LogContextExitor ctx(log, "rsa_pkcs11_sign");
    const bool ok = pkcs11SignWithLogin(
        *m_cert, "Already PIN authenticated with the smart card.",
        [&] { return m_cert->pkcs11Sign(m_usePss, hashId, digest, sig, log); }, log);
    if (!ok) log.logError("Failed to sign using the PKCS11 session.");
    return ok;
}

bool pkcs11SignWithLogin(RsaCertKey &key, const char *alreadyLoggedInLine, const std::function<bool()> &sign,
                         LogBase &log) {
    XString pin;
    pin.setSecure(true);
    const bool havePin = key.getSmartCardPin(pin) && !pin.isEmpty();
    if (key.pkcs11LoggedIn()) {
        log.logInfo(alreadyLoggedInLine);
        if (!havePin) log.logInfo("Warning: Smart card PIN is not set.");
    } else if (havePin) {
        log.logInfo("Smart card PIN authentication by PKCS11...");
        (void)key.pkcs11Login(pin, log); // a refused PIN shows in the signature's failure
    }
    if (sign()) return true;
    if (key.pkcs11LastRv() != kCkrUserNotLoggedIn || !havePin) return false;
    LogContextExitor retry(log, "retryLogin");
    key.pkcs11MarkLoggedOut();
    if (!key.pkcs11Login(pin, log)) {
        log.logInfo("Login retry failed.");
        return false;
    }
    log.logInfo("Login retry succeeded.  Trying to sign again.");
    return sign();
}

} // namespace sarvik
