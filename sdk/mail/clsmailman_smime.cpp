// S/MIME for sending: the sending copy of an e-mail signed (opaque or multipart/signed) and/or
// encrypted with the session's settings and the e-mail's options. Signing always comes first, so
// that an encrypted mail carries its signature inside.
#include <memory>

#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/mime/clsemail.h"
#include "sdk/mime/email2.h"
#include "sdk/pki/cert/systemcerts.h"

namespace sarvik {

// The setters hold the session's lock until they return, so no other code under the same lock
// meets a half-made change. The values are used at the next signing or encryption.
void ClsMailMan::put_OpaqueSigning(bool on) {
    CritSecExitor lock(this);
    m_opaqueSigning = on;
}

void ClsMailMan::put_IncludeCertChain(bool on) {
    CritSecExitor lock(this);
    m_includeCertChain = on;
}

void ClsMailMan::put_IncludeRootCert(bool on) {
    CritSecExitor lock(this);
    m_includeRootCert = on;
}

void ClsMailMan::put_OpaqueSignedFileName(XString &name) {
    CritSecExitor lock(this);
    (void)m_opaqueSignedFileName.setString(name.getUtf8());
}

void ClsMailMan::put_DetachedSignatureFileName(XString &name) {
    CritSecExitor lock(this);
    (void)m_detachedSignatureFileName.setString(name.getUtf8());
}

void ClsMailMan::put_EncryptedFileName(XString &name) {
    CritSecExitor lock(this);
    (void)m_encryptedFileName.setString(name.getUtf8());
}

// Returns a new e-mail that the caller must free, or null on failure. The hash and the PSS choice
// come from email, the content from copy, and the form and certificate options from the session.
Email2 *ClsMailMan::signForSending(ClsEmail &email, Email2 &copy, SystemCerts &certs, LogBase &log) {
    StringBuffer digest;
    // An id without a keyword stops here, before copy has been changed.
    if (!hashAlgIdToKeyword(email.m_signingHashAlg, digest)) {
        log.logError("Unknown signing hash algorithm.");
        log.logDataLong("signingHashAlg", email.m_signingHashAlg);
        return nullptr;
    }
    log.logDataSb("digestAlgorithm", digest);
    // Neither create call below takes a hash argument, so the digest name has to be on the copy
    // before they run.
    if (!copy.setMicalg(digest.getString(), log)) return nullptr;
    if (m_opaqueSigning) {
        log.logInfo("Creating opaque signed email");
        return copy.createSignedData(m_includeCertChain, m_includeRootCert, email.m_signWithPss, *this,
                                     m_opaqueSignedFileName.getString(), certs, log);
    }
    log.logInfo("Creating multipart signed email");
    return copy.createMultipartSigned(m_includeCertChain, m_includeRootCert, email.m_signWithPss, *this,
                                      m_detachedSignatureFileName.getString(), certs, log);
}

// The result belongs to the caller, while copy remains the caller's own. The flags on copy decide
// which steps run; email supplies the algorithms.
Email2 *ClsMailMan::createSecureEmail(ClsEmail &email, Email2 &copy, LogBase &log) {
    LogContextExitor ctx(log, "createSecureEmail");
    const bool sign = copy.getSendSigned();
    const bool encrypt = copy.getSendEncrypted();
    if (!sign && !encrypt) {
        log.logError("Internal error: called createSecureEmail without needing security");
        return nullptr;
    }
    SystemCerts *certs = getSystemCerts();
    if (!certs) return nullptr;
    if (sign && encrypt) log.logInfo("Creating signed and encrypted email");

    // Owns the signed intermediate, so that it is freed on each way out, including a failed
    // encryption.
    std::unique_ptr<Email2> signedEmail;
    if (sign) {
        signedEmail.reset(signForSending(email, copy, *certs, log));
        if (!signedEmail) return nullptr;
        // With signing alone the signed e-mail is the result: release() hands it over, otherwise
        // the unique_ptr would delete it on return.
        if (!encrypt) return signedEmail.release();
        // multipart/signed keeps no recipient list of its own; encryption looks them up.
        if (!m_opaqueSigning && !signedEmail->copyRecipientsFrom(copy)) return nullptr;
        log.logInfo("Email successfully signed.");
    } else {
        log.logInfo("Creating encrypted email");
    }
    // The input of the encryption: with both flags set it is the signed e-mail, with encryption
    // alone the untouched copy.
    Email2 &plain = signedEmail ? *signedEmail : copy;
    // The OAEP flag is passed inverted: m_encryptWithOaep true arrives as false. A null result
    // goes to the caller as it is.
    return plain.createPkcs7Mime(email.m_pkcs7CryptAlg, email.m_pkcs7KeyLength, email.m_oaepHashAlg,
                                 email.m_oaepMgfHashAlg, !email.m_encryptWithOaep, m_encryptedFileName.getString(),
                                 *certs, log);
}

} // namespace sarvik
