// Decryption of an EnvelopedData (RFC 5652 section 6) for a key-transport recipient: the recipient
// whose private key the certificate collection holds, the content-encryption key recovered with
// RSA (RFC 8017: PKCS#1 v1.5 or RSAES-OAEP, RFC 3560), then the content (CBC ciphers, RC4, and
// AES-GCM with its tag at the end of the content, RFC 5084).
#include <memory>

#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/storeprivatekey.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cmsids.h"
#include "sdk/pki/cms/pkcs7.h"
#include "sdk/pki/keyhomes/mscertificate.h"
#include "sdk/pki/x509/pkioids.h"

namespace sarvik {

namespace {

const char kDecNotEnveloped[] = "Not enveloped (encrypted) data.";

RecipientInfo *decRecipientAt(const ExtPtrArray &list, int index) {
    return static_cast<RecipientInfo *>(list.elementAt(index));
}

// The issuer-and-serial fields of a recipient under the names given; the serial number is already
// of even length.
void decLogIssuerSerial(const RecipientInfo &r, const char *serialName, bool withDn, LogBase &log) {
    log.logDataSb(serialName, r.m_issuerAndSerial.m_serialNumber);
    log.logDataSb("certIssuerCN", r.m_issuerAndSerial.m_issuerCN);
    if (withDn) log.logDataSb("certIssuerDN", r.m_issuerAndSerial.m_issuerDN);
}

// The key lookup of an issuer-and-serial recipient. A serial number written with a leading 00 (a
// positive number whose high bit is set) is also tried without it, for certificates whose serial
// number was stored that way.
bool decKeyBySerial(SystemCerts &certs, const RecipientInfo &r, DataBuffer &keyDer, DataBuffer &certDer,
                    bool &keyNotExportable, LogBase &log) {
    const IssuerAndSerialNumber &ias = r.m_issuerAndSerial;
    const char *serial = ias.m_serialNumber.getString();
    bool stays = false;
    if (ias.m_serialNumber.beginsWith("00")) {
        if (certs.findPrivateKey(serial + 2, ias.m_issuerCN.getString(), ias.m_issuerDN.getString(), keyDer, &certDer,
                                 stays, log))
            return true;
        keyNotExportable = keyNotExportable || stays;
    }
    if (certs.findPrivateKey(serial, ias.m_issuerCN.getString(), ias.m_issuerDN.getString(), keyDer, &certDer, stays,
                             log))
        return true;
    keyNotExportable = keyNotExportable || stays;
    return false;
}

// The key-transport request of a recipient; false for an algorithm other than RSA.
bool decKeyRequest(const AlgorithmIdentifier &alg, KeyDecryptRequest &req) {
    req.oaep = alg.m_oid.equals(kOidRsaOaep);
    if (!req.oaep && !alg.m_oid.equals(kOidRsaEncryption)) return false;
    req.oaepHashId = int(alg.m_hashAlg);
    req.mgfHashId = int(alg.m_mgfHashAlg);
    const DataBuffer &label = alg.m_oaepLabel;
    req.label = label.isEmpty() ? nullptr : label.getData();
    req.labelLen = label.getSize();
    return true;
}

// Whether Windows holds the certificate's key where it can decrypt without leaving its holder:
// only a CNG key can.
bool decStoreCanDecrypt(MsCertificate &ms, LogBase &log) {
    if (!ms.msHasPrivateKey(false, log)) {
        log.logError("MS cert has no private key via CryptoAPI/CNG.");
        return false;
    }
    if (!ms.isCngKey()) {
        log.logInfo("MS cert has a private key, but the key handle is not CNG.");
        return false;
    }
    return true;
}

// The content key decrypted by the key of the certificate Windows holds, wherever the router finds
// it. The key provider's OAEP takes the label's hash for the mask as well.
bool decStoreKeyDecrypt(Certificate &cert, const RecipientInfo &r, DataBuffer &contentKey, LogBase &log) {
    const AlgorithmIdentifier &alg = r.m_keyEncryptionAlg;
    KeyDecryptRequest req;
    if (!decKeyRequest(alg, req)) {
        log.logError("Unsupported OID for decrypt.");
        log.logDataSb("oid", alg.m_oid);
        return false;
    }
    req.oaepHashId = req.oaep ? req.oaepHashId : int(kHashSha256);
    req.mgfHashId = req.oaepHashId;
    CritSecExitor lock(&cert);
    RcRef<PrivateKeyOps> key(certPrivateKeyOps(cert, KeyRouteLines(), log));
    const DataBuffer &wrapped = r.m_encryptedKey;
    return key && key->decrypt(req, wrapped.getData(), wrapped.getSize(), contentKey, log);
}

} // namespace

// ---- Pkcs7 ----

bool Pkcs7::unEnvelopeEncrypted(SystemCerts &certs, DataBuffer &out, DataBuffer &certDer, bool &keyNotExportable,
                                LogBase &log) {
    LogContextExitor ctx(log, "unEnvelopeEncrypted");
    out.clear();
    keyNotExportable = false;
    if (!m_envelopedData) return fail(kDecNotEnveloped, log);
    return m_envelopedData->unEnvelope_encrypted(certs, out, certDer, keyNotExportable, log);
}

bool Pkcs7::decryptNonExportable(SystemCerts &certs, DataBuffer &out, CertificateHolder **holder, LogBase &log) {
    LogContextExitor ctx(log, "decryptNonExportable");
    out.clear();
    if (holder) *holder = nullptr;
    if (!m_envelopedData) return fail(kDecNotEnveloped, log);
    return m_envelopedData->decrypt_nonExportable(certs, out, holder, log);
}

// ---- Pkcs7_EnvelopedData ----

RecipientInfo *Pkcs7_EnvelopedData::findMatchingPrivateKeyFromSysCerts(SystemCerts &certs, DataBuffer &keyDer,
                                                                       DataBuffer &certDer, bool &keyNotExportable,
                                                                       LogBase &log) {
    LogContextExitor ctx(log, "findMatchingPrivateKeyFromSysCerts");
    keyNotExportable = false;
    keyDer.setSecure(true);
    keyDer.secureClear();
    const int count = m_recipients.getSize();
    log.logDataLong("numRecipientInfos", count);

    // Whatever certificate the collection's first key belongs to, it is tried for the first
    // recipient alone.
    if (count > 0 && log.uncommonOptions().contains("DecryptWithFirstCert")) {
        bool stays = false;
        if (certs.findFirstPrivateKeyInRepos(keyDer, &certDer, stays, log)) return decRecipientAt(m_recipients, 0);
    }

    for (int i = 0; i < count; ++i) {
        RecipientInfo *r = decRecipientAt(m_recipients, i);
        if (!r) continue;
        LogContextExitor recipientCtx(log, "RecipientInfo");
        bool found = false;
        if (!r->m_subjectKeyIdentifier.isEmpty()) {
            log.logDataSb("subjectKeyIdentifier", r->m_subjectKeyIdentifier);
            bool stays = false;
            found =
                certs.findPrivateKeyBySubjectKeyId(r->m_subjectKeyIdentifier.getString(), keyDer, &certDer, stays, log);
            keyNotExportable = keyNotExportable || (!found && stays);
        } else {
            decLogIssuerSerial(*r, "certSerialNumber", true, log);
            if (log.isVerbose()) log.logInfo("No SubjectKeyIdentifier is contained in the RecipientInfo.");
            found = decKeyBySerial(certs, *r, keyDer, certDer, keyNotExportable, log);
        }
        if (found) {
            keyNotExportable = false;
            return r;
        }
    }
    return nullptr;
}

bool Pkcs7_EnvelopedData::unEnvelope_encrypted(SystemCerts &certs, DataBuffer &out, DataBuffer &certDer,
                                               bool &keyNotExportable, LogBase &log) {
    LogContextExitor ctx(log, "unEnvelope_encrypted");
    DataBuffer keyDer;
    keyDer.setSecure(true);
    RecipientInfo *r = findMatchingPrivateKeyFromSysCerts(certs, keyDer, certDer, keyNotExportable, log);
    if (!r) {
        log.logError("No certificate with private key found.");
        if (log.isVerbose()) logRecipientInfos(log);
        return false;
    }
    AlgorithmIdentifier &alg = r->m_keyEncryptionAlg;
    alg.logAlgorithmIdentifier(log);
    KeyDecryptRequest req;
    if (!decKeyRequest(alg, req)) return fail("Unsupported public key algorithm (1)", log);

    const bool verbose = log.isVerbose();
    if (verbose) log.logInfo("Decrypting symmetric key...(1)");
    DataBuffer contentKey;
    contentKey.setSecure(true);
    // The collection gave the key itself: it is held in memory.
    RcRef<PrivateKeyOps> key(MemoryPrivateKey::createFromDer(keyDer, log));
    const DataBuffer &wrapped = r->m_encryptedKey;
    if (!key || !key->decrypt(req, wrapped.getData(), wrapped.getSize(), contentKey, log)) return false;
    if (verbose) {
        log.logInfo("Decrypting data using symmetric key (1)");
        log.logDataLong("decryptedSymmetricKeyLen1", int32_t(contentKey.getSize()));
    }
    return symmetricDecrypt(contentKey, out, log);
}

bool Pkcs7_EnvelopedData::symmetricDecrypt(const DataBuffer &contentKey, DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "symmetricDecrypt");
    const bool verbose = log.isVerbose();
    // RC4's parameters carry no key length: the content key has it.
    if (m_contentEncryptionAlg.m_oid.equals(kOidRc4))
        m_contentEncryptionAlg.m_keyLengthInBits = 8 * contentKey.getSize();
    _svSymSettings settings;
    std::unique_ptr<_svCrypt> cipher(m_contentEncryptionAlg.getByAlgorithmIdentifier(settings, true, log));
    if (!cipher) return false;
    if (verbose) log.logDataLong("symmetricKeySizeInBytes", int32_t(contentKey.getSize()));
    settings.keyLength = int(8 * contentKey.getSize());
    if (!settings.secretKey.appendDb(contentKey)) return false;

    // RFC 5084: the GCM tag (icvLen bytes) follows the ciphertext in the content and is checked
    // before anything is returned.
    uint32_t textLen = m_encryptedContent.getSize();
    if (settings.cipherMode == CIPHER_MODE_GCM) {
        const uint32_t tagLen = m_contentEncryptionAlg.m_icvLen;
        if (textLen < tagLen) {
            log.logError("The encrypted content is shorter than its authentication tag.");
            return fail("Symmetric decryption failed.", log);
        }
        textLen -= tagLen;
        if (!settings.authTag.append(m_encryptedContent.getData() + textLen, tagLen)) return false;
    }
    DataBuffer text;
    text.borrowData(m_encryptedContent.getData(), textLen);
    if (verbose) log.logDataLong("numBytesToDecrypt", int32_t(textLen));
    if (!cipher->decryptAll(settings, text, out, log)) return fail("Symmetric decryption failed.", log);
    if (verbose) log.logDataLong("symmetricDecryptOutputSize", int32_t(out.getSize()));
    return true;
}

bool Pkcs7_EnvelopedData::decrypt_nonExportable(SystemCerts &certs, DataBuffer &out, CertificateHolder **holder,
                                                LogBase &log) {
    LogContextExitor ctx(log, "decrypt_nonExportable");
    out.clear();
    if (holder) *holder = nullptr;
    const int count = m_recipients.getSize();
    log.logDataLong("numRecipientInfos", count);
    for (int i = 0; i < count; ++i) {
        RecipientInfo *r = decRecipientAt(m_recipients, i);
        if (!r) continue;
        LogContextExitor recipientCtx(log, "recipientInfo");
        std::unique_ptr<MsCertificate> ms;
        if (!r->m_subjectKeyIdentifier.isEmpty()) {
            log.logDataSb("subjectKeyIdentifier", r->m_subjectKeyIdentifier);
            ms.reset(certs.msFindMsCertBySubjectKeyId(r->m_subjectKeyIdentifier.getString(), false, log));
        } else {
            decLogIssuerSerial(*r, "certSerialNumber", true, log);
            ms.reset(certs.msFindMsCertBySerialAndIssuerCN(r->m_issuerAndSerial.m_serialNumber.getString(),
                                                           r->m_issuerAndSerial.m_issuerCN.getString(), log));
        }
        if (!ms) continue;
        r->m_keyEncryptionAlg.logAlgorithmIdentifier(log);
        log.logDataLong("szEncryptedKey", int32_t(r->m_encryptedKey.getSize()));
        DataBuffer contentKey;
        contentKey.setSecure(true);
        // The holder takes the Windows certificate over; the router reaches its key through it.
        std::unique_ptr<CertificateHolder> found(
            decStoreCanDecrypt(*ms, log) ? CertificateHolder::createFromMsCert(ms.release(), true, log) : nullptr);
        Certificate *cert = found ? found->getCertPtr(log) : nullptr;
        log.logDataBool("keyDecrypted", cert && decStoreKeyDecrypt(*cert, *r, contentKey, log));
        if (contentKey.isEmpty()) continue;
        if (holder) {
            delete *holder;
            *holder = found.release();
        }
        LogContextExitor symmetricCtx(log, "decryptUsingSymmetricKey");
        out.clear();
        if (symmetricDecrypt(contentKey, out, log)) return true;
        log.logError("Symmetric decryption failed.");
    }
    return fail("Failed to decrypt with non-exportable private key.", log);
}

void Pkcs7_EnvelopedData::logRecipientInfos(LogBase &log) {
    LogContextExitor ctx(log, "RecipientInfos");
    const int count = m_recipients.getSize();
    for (int i = 0; i < count; ++i) {
        RecipientInfo *r = decRecipientAt(m_recipients, i);
        if (!r) continue;
        LogContextExitor recipientCtx(log, "recipient");
        if (!r->m_subjectKeyIdentifier.isEmpty())
            log.logDataSb("subjectKeyIdentifier", r->m_subjectKeyIdentifier);
        else
            decLogIssuerSerial(*r, "certSerialNum", false, log);
    }
}

} // namespace sarvik
