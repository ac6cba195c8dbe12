// S/MIME creation (RFC 8551): an e-mail part wrapped as an opaque SignedData (application/pkcs7-mime),
// as multipart/signed with a detached signature (RFC 1847), or as an EnvelopedData. The CMS itself is
// made by the PKI layer; this file decides what is protected and how the result is labelled.
#include <memory>
#include <new>

#include "sdk/core/datasource.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/mime/email2.h"
#include "sdk/mime/mimeids.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/msmessage.h"
#include "sdk/pki/cms/pkcs7.h"
#include "sdk/pki/x509/x509.h"

namespace sarvik {

namespace {

// The micalg written when the part names none; the hash then is SHA-1.
constexpr const char *kDefaultMicalg = "sha1";

// The hash a micalg names. The registry maps every name it does not know to SHA-1, so a name is
// taken only when it comes back as the keyword of the id it mapped to; digests too weak to sign
// with are refused.
bool signingHashFromMicalg(const StringBuffer &micalg, int &hashId, LogBase &log) {
    log.logDataSb("micalg", micalg);
    // Must agree with micalgOrDefault, which writes "sha1" for the same empty name, so that the
    // label matches the hash used.
    if (micalg.isEmpty()) {
        hashId = kHashSha1;
        return true;
    }
    // The spelling is normalized for the comparison only: "SHA-256" and "sha_256" both become
    // "sha256", while the lookup gets the name as given. For an unknown "foo" the lookup answers
    // SHA-1, whose keyword is not "foo", so the name is refused.
    StringBuffer given(micalg.getString());
    given.toLowerCase();
    (void)given.removeCharOccurrences('-');
    (void)given.removeCharOccurrences('_');
    (void)given.removeCharOccurrences(' ');
    hashId = hashAlgIdFromName(micalg.getString());
    StringBuffer keyword;
    if (!hashAlgIdToKeyword(hashId, keyword) || !keyword.equals(given.getString())) {
        log.logError("Unknown micalg hash algorithm.");
        return false;
    }
    // hashId is already set when this refuses, so callers have to go by the return value.
    if (hashId == kHashMd5 || hashId == kHashMd4 || hashId == kHashMd2) {
        log.logError("This hash algorithm is too weak to sign with.");
        return false;
    }
    return true;
}

// The result may point into micalg, so it is valid only while that string is unchanged. A name the
// part does give is written in its own spelling.
const char *micalgOrDefault(const StringBuffer &micalg) {
    return micalg.isEmpty() ? kDefaultMicalg : micalg.getString();
}

} // namespace

bool Email2::smimeContentText(bool leaveOutPrivateFields, StringBuffer &out, LogBase &log) {
    // Reserved up front: a large attachment would otherwise be copied at every growth.
    const uint64_t estimate = getMimeSizeEstimate(log) + 2048;
    // The reserve is skipped, not failed, when the estimate does not fit 32 bits; rendering then
    // grows the buffer as it goes. The extra 2048 is slack, as the estimate is not an upper bound.
    if (estimate < 0xffffffffu && !out.ensureRoom(size_t(estimate))) return false;
    _svIoParams io(nullptr);
    // Dot-stuffing stays off because the signature or encryption must cover the real content, not
    // its SMTP transport form. With no output, nothing is written through io.
    return assembleMimeBody(out, nullptr, false, leaveOutPrivateFields ? "SVX-" : nullptr, io, log, 0, true);
}

// The caller does not own the returned certificate and must not delete it. A certificate set
// beforehand wins over the search by From address; detached changes only what is logged.
Certificate *Email2::smimeSigningCert(bool detached, SystemCerts &certs, LogBase &log) {
    if (!m_common) return nullptr;
    if (m_common->m_signingCert) {
        if (detached) log.logInfo("Using pre-specified certificate.");
        return m_common->m_signingCert;
    }
    if (detached) log.logInfo("Searching for certificate based on email address..");
    StringBuffer address;
    if (!getFromAddress(address)) return nullptr;
    Certificate *cert = certs.findByEmailAddr(address.getString(), false, log);
    if (!cert) {
        log.logError(detached ? "Failed to find certificate for detached digital signature"
                              : "Failed to find certificate for digital signature");
        log.logDataSb("email_address", address);
        return nullptr;
    }
    // Recorded in the shared m_common, so the choice is not limited to this one call.
    m_common->setSigningCert(cert);
    return cert;
}

bool Email2::smimeSignature(const StringBuffer &content, bool detached, bool includeCertChain, bool includeRootCert,
                            bool usePss, _clsCades &cades, SystemCerts &certs, DataBuffer &der, LogBase &log) {
    Certificate *cert = smimeSigningCert(detached, certs, log);
    if (!cert) return false;
    int hashId = kHashSha1;
    // The name comes from this e-mail's own Content-Type, the same one the callers write on the
    // signed result. An unknown or weak hash stops here, before anything is signed.
    if (!signingHashFromMicalg(m_contentType.m_micalg, hashId, log)) return false;
    ExtPtrArray signers;
    signers.setOwnsObjects(true);
    CertificateHolder *holder = CertificateHolder::createFromCert(cert, log);
    // Once appended, the holder belongs to signers and is freed with it. If the append fails it
    // still belongs to this method, hence the delete.
    if (!holder || !signers.appendObject(holder)) {
        delete holder;
        return false;
    }
    _svMemoryDataSource source;
    source.takeData(reinterpret_cast<const uint8_t *>(content.getString()), content.getSize());
    // With detached set, der receives a signature without the content, which then has to travel
    // beside it unchanged; otherwise the content is inside der.
    if (!Pkcs7::createPkcs7Signature(source, detached, usePss, hashId, includeCertChain, includeRootCert, cades,
                                     signers, certs, der, log)) {
        log.logError("Failed to create digitally signed email.");
        return false;
    }
    return true;
}

// The content is rendered and signed before the wrapper is made, so a failure there leaves nothing
// to undo. The caller owns the returned e-mail; null means failure.
Email2 *Email2::createSignedData(bool includeCertChain, bool includeRootCert, bool usePss, _clsCades &cades,
                                 const char *fileName, SystemCerts &certs, LogBase &log) {
    LogContextExitor ctx(log, "createSignedData");
    StringBuffer content;
    DataBuffer der;
    if (!isValid() || !smimeContentText(false, content, log) ||
        !smimeSignature(content, false, includeCertChain, includeRootCert, usePss, cades, certs, der, log))
        return nullptr;
    std::unique_ptr<Email2> signedEmail(createNewEmail(m_common));
    // The header copy comes first, so the disposition, encoding and type set after it are the ones
    // that remain.
    if (!signedEmail || !signedEmail->copyHeaderFrom(*this, log) ||
        (!m_contentType.m_micalg.isEmpty() && !signedEmail->setMicalg(m_contentType.m_micalg.getString(), log)) ||
        !signedEmail->setContentDisposition("attachment", fileName, log) ||
        !signedEmail->setTransferEncoding("base64", log) ||
        !signedEmail->setContentTypeFull("application/pkcs7-mime", "smime.p7m", nullptr,
                                         micalgOrDefault(m_contentType.m_micalg), 0, nullptr, "signed-data", nullptr,
                                         log))
        return nullptr;
    // The body is raw DER; getEncodedBody turns it into base64 when the wrapper is rendered.
    signedEmail->m_body.takeFrom(der);
    return signedEmail.release();
}

// One rendered text serves three steps in a fixed order: it is parsed into signedPart, signed, and
// then handed to signedPart as the bytes to send. Rendering the part again instead could change a
// byte and break the signature.
Email2 *Email2::createMultipartSigned(bool includeCertChain, bool includeRootCert, bool usePss, _clsCades &cades,
                                      const char *fileName, SystemCerts &certs, LogBase &log) {
    LogContextExitor ctx(log, "createMultipartSigned");
    if (!isValid()) return nullptr;
    const bool hasAttachments = getNumAttachments(log) > 0;
    StringBuffer from;
    if (getFromAddress(from)) log.logDataSb("fromEmailAddress", from);

    StringBuffer content;
    if (!smimeContentText(true, content, log)) return nullptr;
    // Must run before keepSignedSource, which takes the memory out of content. The parsed tree
    // gives the part its structure, while its output comes from the kept source.
    std::unique_ptr<Email2> signedPart(createFromMimeText(m_common, content, false, false, nullptr, log, false));
    if (!signedPart) return nullptr;

    std::unique_ptr<Email2> container(createNewObject(m_common));
    StringBuffer boundary;
    if (!container || !container->copyHeaderFieldsExcept(m_header, log) || !generateBoundary(boundary) ||
        !container->setContentTypeFull("multipart/signed", nullptr, "application/pkcs7-signature",
                                       micalgOrDefault(m_contentType.m_micalg), getEmailCodePage(),
                                       boundary.getString(), nullptr, nullptr, log))
        return nullptr;

    DataBuffer der;
    // The || order matters: the signature is computed first, and only then does keepSignedSource
    // take the text away.
    if (!smimeSignature(content, true, includeCertChain, includeRootCert, usePss, cades, certs, der, log) ||
        !signedPart->keepSignedSource(content))
        return nullptr;
    std::unique_ptr<Email2> signature(createNewEmail(m_common));
    if (!signature) return nullptr;
    // The signature is an inner part, so message-level fields do not belong on it. The two content
    // fields are removed before the setters below write them; the other way round, the new values
    // would be lost.
    for (const char *name :
         {"MIME-Version", "Date", "Message-ID", "X-Mailer", "X-Priority", "Content-Type", "Content-Transfer-Encoding"})
        signature->removeHeaderField(name);
    if (!signature->setTransferEncoding("base64", log) ||
        !signature->setContentTypeFull("application/pkcs7-signature", "smime.p7s", nullptr, nullptr, 0, nullptr,
                                       nullptr, nullptr, log) ||
        !signature->setContentDisposition("attachment", fileName, log))
        return nullptr;
    signature->m_body.takeFrom(der);

    // In multipart/signed the content comes first and the signature second, and receivers rely on
    // that order. After release the container holds both parts, so the failure return below frees
    // them with it.
    container->insertSubPart(signedPart.release(), 0);
    container->insertSubPart(signature.release(), 1);
    if (hasAttachments && !container->setHeaderField("X-MS-Has-Attach", "yes", log)) return nullptr;
    return container.release();
}

bool Email2::collectEncryptCerts(SystemCerts &certs, ExtPtrArray &out, LogBase &log) {
    // Explicit certificates replace the search entirely: recipient addresses are then not looked
    // at, and one unusable certificate fails the whole call.
    if (m_common && m_common->m_encryptCerts.getSize() > 0) {
        log.logInfo("Using explicit certificates for encryption.");
        for (int i = 0; i < m_common->m_encryptCerts.getSize(); ++i) {
            Certificate *cert = certAtIndex(m_common->m_encryptCerts, i, log);
            CertificateHolder *holder = cert ? CertificateHolder::createFromCert(cert, log) : nullptr;
            if (!holder || !out.appendObject(holder)) {
                delete holder;
                return false;
            }
        }
        return true;
    }
    log.logInfo("Searching for encryption certificates based on recipient email addresses.");
    static const struct {
        int kind;
        const char *addrTag, *dnTag;
    } kKinds[] = {{kRecipientTo, "toAddr", "to_certDN"},
                  {kRecipientCc, "ccAddr", "cc_certDN"},
                  {kRecipientBcc, "bccAddr", "bcc_certDN"}};
    bool allFound = true;
    for (const auto &k : kKinds) {
        for (int i = 0; i < getNumRecipients(k.kind); ++i) {
            StringBuffer address;
            if (!getRecipientAddress(k.kind, i, address)) continue;
            log.logDataSb(k.addrTag, address);
            LogNull quiet;
            Certificate *cert = certs.findByEmailAddr(address.getString(), true, quiet);
            if (!cert) {
                log.logInfo("NoCertificateFound");
                // The search goes on after a miss so that the log shows each recipient without a
                // certificate. If the second of three is missing, out holds two holders and the
                // method still returns false, so a partial list is not used.
                allFound = false;
                continue;
            }
            XString dn;
            if (cert->getSubjectDN(dn, log)) log.logDataStr(k.dnTag, dn.getUtf8());
            CertificateHolder *holder = CertificateHolder::createFromCert(cert, log);
            if (!holder || !out.appendObject(holder)) {
                delete holder;
                return false;
            }
        }
    }
    if (!allFound) {
        log.logError("Failed to find one or more certificates for encryption");
        return false;
    }
    return true;
}

Email2 *Email2::createPkcs7Mime(int cipherId, int keyBits, int oaepHashId, int mgfHashId, bool usePkcs15,
                                const char *fileName, SystemCerts &certs, LogBase &log) {
    LogContextExitor ctx(log, "createPkcs7Mime");
    StringBuffer content;
    if (!isValid() || !smimeContentText(false, content, log)) return nullptr;
    ExtPtrArray recipients;
    // Set before collecting, because collectEncryptCerts hands over its holders and relies on this
    // array to free them, also when it fails halfway.
    recipients.setOwnsObjects(true);
    if (!collectEncryptCerts(certs, recipients, log)) return nullptr;
    // collectEncryptCerts returns true when there are no recipients at all, so the empty list is
    // caught here; content encrypted for nobody could not be opened.
    if (recipients.getSize() == 0) {
        log.logError("No recipients for encryption.");
        return nullptr;
    }
    DataBuffer der;
    bool ok;
    // This path receives only the content and the recipients; cipherId, keyBits and the OAEP and
    // PKCS #1 v1.5 choices have no effect on it.
    if (log.hasUncommonOption("MsLegacyEncrypt")) {
        log.logInfo("Using MS Crypto API for encryption...");
        ok = msLegacyEncrypt(reinterpret_cast<const uint8_t *>(content.getString()), content.getSize(), der, recipients,
                             log);
    } else {
        _svMemoryDataSource source;
        source.takeData(reinterpret_cast<const uint8_t *>(content.getString()), content.getSize());
        ok = Pkcs7::createPkcs7Enveloped(source, content.getSize(), 0, false, cipherId, keyBits, recipients, oaepHashId,
                                         mgfHashId, usePkcs15, der, log);
    }
    if (!ok) {
        log.logError("Failed to encrypt message");
        return nullptr;
    }
    std::unique_ptr<Email2> encrypted(createNewEmail(m_common));
    // The copied header fields stay readable on the outside, since the encryption covers just the
    // text rendered into content. As in createSignedData, the setters follow the copy so that
    // their values remain.
    if (!encrypted || !encrypted->copyHeaderFrom(*this, log) ||
        !encrypted->setContentDisposition("attachment", fileName, log) ||
        !encrypted->setTransferEncoding("base64", log) ||
        !encrypted->setContentTypeFull("application/pkcs7-mime", "smime.p7m", "", "", 0, nullptr, "enveloped-data",
                                       nullptr, log))
        return nullptr;
    encrypted->m_body.takeFrom(der);
    return encrypted.release();
}

} // namespace sarvik
