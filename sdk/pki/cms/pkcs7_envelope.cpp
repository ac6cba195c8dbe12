// CMS EnvelopedData made by this system (RFC 5652 6): content encrypted under a fresh key, which
// each recipient's RSA key transports (KeyTransRecipientInfo version 0, RFC 8017 PKCS#1 v1.5 or
// RSAES-OAEP).
#include <memory>
#include <new>

#include "sdk/core/datasource.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cms/cmsbuild.h"
#include "sdk/pki/cms/pkcs7.h"
#include "sdk/pki/x509/algorithmid.h"
#include "sdk/pki/x509/cmsnodes.h"
#include "sdk/pki/x509/pkioids.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/rsa2.h"

namespace sarvik {

namespace {

// The one result of getCertPublicKeyAndType that envCheckRecipients accepts; a certificate giving
// any other value stops the whole envelope.
const int kEnvKeyTypeRsa = 1;
// A padding block and the room of the DER around the ciphertext, per recipient and once more.
const size_t kEnvBlockRoom = 32;
const size_t kEnvDerMargin = 4096;
// What one DataBuffer holds.
const uint64_t kEnvMaxContent = 0xfff00000u;

// Every recipient must hold an RSA key; checked before a content key exists.
bool envCheckRecipients(ExtPtrArray &recipients, LogBase &log) {
    // A list position that yields no certificate is passed over, and buildRecipientInfos does the
    // same, so both loops act on the same certificates.
    for (int i = 0; i < recipients.getSize(); ++i) {
        Certificate *cert = certAtIndex(recipients, i, log);
        if (!cert) continue;
        int bits = 0;
        _svPublicKey key;
        if (cert->getCertPublicKeyAndType(bits, key, log) == kEnvKeyTypeRsa) continue;
        log.logError("This certificate is not RSA-based.  Only RSA certificates can be used for encryption.");
        XString dn;
        (void)cert->getSubjectDN(dn, log);
        log.logDataX("certDN", dn);
        log.logData("certKeyType", key.getKeyTypeName());
        return false;
    }
    return true;
}

// Returns a new node that the caller owns, or null on failure. The certificate is named by issuer
// and serial number, which is the form that goes with version 0 of the structure.
Asn1 *buildOneRecipientInfo(const DataBuffer &contentKey, Certificate &cert, int oaepHashId, int mgfHashId,
                            bool usePkcs15, LogBase &log) {
    LogContextExitor ctx(log, "buildOneRecipientInfo");
    RcRef<Asn1> rid(issuerAndSerialAsn(cert, log));
    if (!rid) return nullptr;
    AlgorithmIdentifier keyAlg;
    (void)keyAlg.m_oid.setString(usePkcs15 ? kOidRsaEncryption : kOidRsaOaep);
    // The same two hash ids go to simpleEncrypt below. They must agree, because the recipient sets
    // up its OAEP decryption from the identifier written here.
    keyAlg.m_hashAlg = uint32_t(oaepHashId);
    keyAlg.m_mgfHashAlg = uint32_t(mgfHashId);
    RcRef<Asn1> keyAlgAsn(keyAlg.generateEncryptAsn(log));
    DataBuffer publicKeyDer, encryptedKey;
    if (!cert.getPublicKeyDer(publicKeyDer, log)) {
        log.logInfo("Failed to get public key.");
        return nullptr;
    }
    if (!Rsa2::simpleEncrypt(publicKeyDer, oaepHashId, mgfHashId, usePkcs15, contentKey, encryptedKey, log)) {
        log.logInfo("Failed to RSA encrypt symmetric key.");
        return nullptr;
    }
    if (!keyAlgAsn) return nullptr;
    // Each release() hands a node over to the sequence, so the null checks for rid and keyAlgAsn
    // have to come before it. The order of the four fields is fixed by the standard.
    return cmsSequence({Asn1::newInteger(0), rid.release(), keyAlgAsn.release(),
                        Asn1::newOctetString(encryptedKey.getData(), encryptedKey.getSize())});
}

// One failing recipient does not end the loop, so the log shows each failure. The set is handed
// out only if every certificate was added; otherwise RcRef drops the partial set and the caller
// gets null.
Asn1 *buildRecipientInfos(const DataBuffer &contentKey, ExtPtrArray &recipients, int oaepHashId, int mgfHashId,
                          bool usePkcs15, LogBase &log) {
    RcRef<Asn1> set(Asn1::newSet());
    if (!set) return nullptr;
    bool ok = true;
    for (int i = 0; i < recipients.getSize(); ++i) {
        Certificate *cert = certAtIndex(recipients, i, log);
        if (!cert) continue;
        Asn1 *info = buildOneRecipientInfo(contentKey, *cert, oaepHashId, mgfHashId, usePkcs15, log);
        if (!info || !set->appendSubItem(info)) {
            log.logError("Failed to build RecipientInfo ASN.1");
            ok = false;
        }
    }
    return ok ? set.release() : nullptr;
}

// Encrypts size bytes of source in CBC mode and puts the result in out. The key length and IV must
// be those of the algorithm identifier written into the message, or the recipient cannot decrypt.
bool bulkEncryptData(_svDataSource &source, uint64_t size, int cipherId, int keyBits, const DataBuffer &key,
                     const DataBuffer &iv, DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "bulkEncryptData");
    _svCrypt *crypt = _svCrypt::createNewObject(cipherId);
    if (!crypt) {
        log.logError("Invalid cryptAlg");
        log.logDataLong("cryptAlg", cipherId);
        return false;
    }
    ObjectOwner cryptOwner(crypt);
    _svSymSettings settings;
    settings.secretKey.setSecure(true);
    settings.cipherMode = CIPHER_MODE_CBC;
    settings.paddingScheme = 0;
    (void)settings.setKeyLength(keyBits, cipherId);
    // RC2 has an effective strength separate from its key length; here the two are kept equal.
    settings.rc2EffectiveBits = keyBits;
    // An empty IV is not passed to setIvDb, so an algorithm identifier without one does not fail
    // here.
    if (!settings.secretKey.appendDb(key) || (!iv.isEmpty() && !settings.setIvDb(iv))) return false;
    // Empty content is still one block of padding, which the streamed form does not write.
    if (size == 0) {
        DataBuffer none;
        return crypt->encryptAll(settings, none, out, log);
    }
    OutputDataBuffer sink(&out);
    _svIoParams io(nullptr);
    return crypt->encryptSourceToOutput(settings, source, size, sink, io, log);
}

} // namespace

// Checks recipients and algorithm first, then makes the content key, wraps it for each recipient,
// encrypts the content and assembles the DER. The caller's out is changed only at the very end, so
// a false return leaves its old content in place.
bool Pkcs7::createPkcs7Enveloped(_svDataSource &content, uint32_t sizeLow, uint32_t sizeHigh, bool closeSource,
                                 int cipherId, int keyBits, ExtPtrArray &recipients, int oaepHashId, int mgfHashId,
                                 bool usePkcs15, DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "createPkcs7Enveloped");
    if (!envCheckRecipients(recipients, log)) return false;
    // Any DES request other than 40 bits becomes 192 bits, the 24-byte key of three-key triple
    // DES: 128 turns into 192, while 40 stays.
    if (cipherId == CRYPT_DES && keyBits != 40) keyBits = 192;
    AlgorithmIdentifier contentAlg;
    if (!contentAlg.setSymmetricAlg(cipherId, keyBits, log)) {
        log.logError("Unsupported PKCS7 encryption algorithm");
        return false;
    }
    if (log.isVerbose()) contentAlg.logAlgorithmIdentifier(log);
    // The identifier is encoded before encryption starts, so contentAlg's IV and key length must
    // not change after this point; bulkEncryptData uses the same values.
    RcRef<Asn1> contentAlgAsn(contentAlg.generateEncryptAsn(log));
    if (!contentAlgAsn) {
        log.logError("Unsupported encryption algorithm OID");
        return false;
    }
    const int bits = int(contentAlg.m_keyLengthInBits);
    DataBuffer contentKey;
    contentKey.setSecure(true);
    // Rounds up to whole bytes: 192 bits give 24 bytes, 40 bits give 5.
    if (!genRandomBytesDbLog(uint32_t(bits + 7) / 8, contentKey, log)) return false;

    RcRef<Asn1> recipientInfos(buildRecipientInfos(contentKey, recipients, oaepHashId, mgfHashId, usePkcs15, log));
    if (!recipientInfos) {
        log.logError("Failed to build PKCS7 enveloped.");
        return false;
    }
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. With
    // sizeHigh 1 and sizeLow 0 the size is 4294967296, which the limit below rejects.
    const uint64_t size = (uint64_t(sizeHigh) << 32) | sizeLow;
    std::unique_ptr<DataBuffer> encrypted(new (std::nothrow) DataBuffer());
    // The ciphertext is at most a block longer than the content: reserved at once, not regrown.
    if (!encrypted || size > kEnvMaxContent || !encrypted->ensureCapacity(size_t(size) + kEnvBlockRoom)) return false;
    if (!bulkEncryptData(content, size, cipherId, bits, contentKey, contentAlg.m_iv, *encrypted, log)) {
        log.logError("Symmetric encryption of data failed.");
        return false;
    }
    // The key has had both its uses by now, wrapping and bulk encryption, so it is wiped before
    // the message is assembled.
    contentKey.secureClear();
    log.logDataLong("symmetricEncryptedDataSize", encrypted->getSize());
    // Happens only after the content was encrypted; the returns above do not close the source.
    if (closeSource) content.closeSource();

    Asn1 *encryptedContent = nullptr;
    if (log.hasUncommonOption("UseConstructedOctets")) {
        if (log.isVerbose()) log.logInfo("Using constructed octets for PKCS7 enveloped data...");
        encryptedContent = constructedOctetsContent(encrypted->getData(), encrypted->getSize());
        encrypted.reset(); // copied into the pieces: not kept beside them
    } else {
        // The node takes over the heap buffer itself, so large content is not copied here.
        encryptedContent = Asn1::newContextPrimitive(0, encrypted.release());
    }
    // ContentInfo holds the type OID and, under an explicit [0], the EnvelopedData: version,
    // recipient set and encrypted content info. Version 0 fits because every recipient is version
    // 0 and there are no originator or unprotected attribute fields.
    RcRef<Asn1> contentInfo(cmsSequence(
        {cmsOid(kOidEnvelopedData),
         cmsNode(Asn1::newContextConstructed(0),
                 {cmsSequence({Asn1::newInteger(0), recipientInfos.release(),
                               cmsSequence({cmsOid(kOidData), contentAlgAsn.release(), encryptedContent})})})}));
    DataBuffer der;
    // For 1000 bytes and one recipient this reserves 1000 + 4096 * 2 = 9192 bytes.
    if (!contentInfo || !der.ensureCapacity(size_t(size) + kEnvDerMargin * size_t(recipients.getSize() + 1)) ||
        !contentInfo->encodeDer(der, false, log))
        return false;
    out.clear();
    out.takeFrom(der);
    return true;
}

} // namespace sarvik
