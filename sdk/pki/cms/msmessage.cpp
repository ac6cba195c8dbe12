/*
 * Verifies, encrypts and decrypts PKCS #7 messages through Windows CryptoAPI instead of the
 * toolkit's own parser. Encryption gathers the certificate contexts of the recipients and lets the
 * first one's provider choose the cipher. Verification hands the signer certificates it is given
 * back to the caller as holders in an array. Decryption first makes a single high-level call over
 * the "MY" stores, and when that fails it drives a low-level message handle step by step with a
 * key it acquires itself. Output lengths are asked for or estimated first, and a length reported
 * above the room that was offered is refused. Local holder objects close the stores, the message
 * handle and the provider when their scope ends.
 */
#include "sdk/pki/cms/msmessage.h"

#include <cstring>
#include <new>
#include <vector>

#include "platform/os/errortext.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/keyhomes/mscertificate.h"
#include "sdk/pki/keyhomes/mscryptlibs.h"
#include "sdk/pki/keyhomes/mscsp.h"

namespace sarvik {

using namespace platform;

namespace {

constexpr DWORD kMsgEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The structure starts zeroed and cbSize must be set, since CryptoAPI uses it to recognise the
// structure. No callback is given, so CryptoAPI looks for the signer's certificate among those the
// message carries. Nothing here checks that certificate's chain.
CRYPT_VERIFY_MESSAGE_PARA verifyPara() {
    CRYPT_VERIFY_MESSAGE_PARA para = {};
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = kMsgEncoding;
    return para;
}

// A holder for a context that CryptoAPI handed over (its reference passes to the holder); null
// when memory runs out, the reference then released.
CertificateHolder *holderOfContext(PCCERT_CONTEXT context, bool noExport, LogBase &log) {
    // A verification that names no signer leaves its context null, so callers may pass the result
    // on without testing it.
    if (!context) return nullptr;
    MsCertificate *ms = MsCertificate::newMsCertificate();
    // Until initializeCert takes the context over, its reference belongs to this function, so this
    // early exit has to free it.
    if (!ms) {
        (void)cryptLibs().CertFreeCertificateContext(context, log);
        return nullptr;
    }
    ms->initializeCert(context, false, log);
    return CertificateHolder::createFromMsCert(ms, noExport, log);
}

// Takes over the context's reference whether or not the signer ends up in the array. A null
// context adds nothing. noExport is true here, while the certificate of a decryption is wrapped
// with it false.
void appendSigner(PCCERT_CONTEXT context, ExtPtrArray &signers, LogBase &log) {
    CertificateHolder *holder = holderOfContext(context, true, log);
    // The array owns the holder only once appendObject succeeds; a refused holder would leak
    // without the delete.
    if (holder && !signers.appendObject(holder)) delete holder;
}

// The RFC 2268 code of an RC2 effective key length.
DWORD rc2Version(uint32_t bits) {
    // The code is not the bit count: 128 bits give 58 and 64 bits give 120. Any length not listed,
    // 40 for instance, gets 160.
    switch (bits) {
    case 128:
        return 58;
    case 64:
        return 120;
    case 56:
        return 52;
    default:
        return 160;
    }
}

// The recipients' contexts, which stay owned by their certificates.
bool recipientContexts(ExtPtrArray &recipients, std::vector<PCCERT_CONTEXT> &out, LogBase &log) {
    // The pointers collected are borrowed, so the recipients array must outlive every use of out.
    // One recipient without a context fails the whole call, so that nobody is silently dropped
    // from the message; out may then hold the earlier ones and must not be used.
    LogContextExitor ctx(log, "msEncryptCerts");
    for (int i = 0; i < recipients.getSize(); ++i) {
        auto *holder = static_cast<CertificateHolder *>(recipients.elementAt(i));
        Certificate *cert = holder ? holder->getCertPtr(log) : nullptr;
        MsCertificate *ms = cert ? cert->getMsCertificate(log) : nullptr;
        if (!ms || !ms->context()) {
            log.logError("A recipient certificate has no Windows certificate context.");
            return false;
        }
        XString dn;
        ms->getSubjectDN(dn, log);
        log.logDataX("certSubjectDN", dn);
        out.push_back(ms->context());
    }
    return true;
}

// The "MY" stores a decryption searches (the current user's, the local machine's), closed with
// this object.
class MyStores {
public:
    ~MyStores() {
        // Only the first m_count entries were ever opened. Errors on closing go to the quiet log,
        // as there is nobody left to act on them.
        for (DWORD i = 0; i < m_count; ++i)
            (void)cryptLibs().CertCloseStore(m_stores[i], 0, m_quiet);
    }
    // Opens the location's "MY" store read-only; false, with the Windows error, when it cannot.
    bool open(DWORD location, LogBase &log) {
        // The array has two slots, so a third open is refused before it could write past the end.
        if (m_count == 2) return false;
        HCERTSTORE h =
            cryptLibs().CertOpenStore(certStoreProvSystemW(), 0, 0, location | CERT_STORE_READONLY_FLAG, u"MY", log);
        if (!h) {
            log.logLastWindowsError();
            return false;
        }
        // Slots fill from the front, with no gap after a failed open. If the current user's store
        // fails and the local machine's opens, the latter sits in slot 0 and count() is 1, which
        // is the packed array and count that CryptDecryptMessage expects.
        m_stores[m_count++] = h;
        return true;
    }
    DWORD count() const { return m_count; }
    // The array belongs to this object, so the object must stay alive while a CryptoAPI parameter
    // structure points at it.
    HCERTSTORE *stores() { return m_stores; }

private:
    HCERTSTORE m_stores[2] = {};
    DWORD m_count = 0;
    LogNull m_quiet;
};

// The low-level message handle and what the alternative route acquired, released on every path.
class DecodeMessage {
public:
    ~DecodeMessage() {
        LogNull quiet;
        // The message goes before the provider context, because its decryption was set up with a
        // key of that provider. Either member may still be unset when an earlier step failed.
        if (m_msg) (void)cryptLibs().CryptMsgClose(m_msg, quiet);
        if (m_prov) (void)cryptLibs().CryptReleaseContext(m_prov, 0, quiet);
    }
    HCRYPTMSG m_msg = nullptr;
    HCRYPTPROV m_prov = 0;
};

// Writes the Windows error first, while it is still that of the failed call, then the message. It
// returns false in every case, so callers can log and leave in one statement.
bool failLastError(const char *message, LogBase &log) {
    log.logLastWindowsError();
    log.logError(message);
    return false;
}

// The lines of a parameter read that failed: at the size, at the allocation, at the value.
struct ParamFailures {
    // noMemory is also the line logged when the size goes over the bound.
    const char *sizeFailed, *noMemory, *valueFailed;
};

// A message parameter in two calls, size then value, into out (its length set). The size is
// bounded, so a provider cannot make us allocate far beyond what it was given.
bool messageParam(HCRYPTMSG msg, DWORD param, uint32_t bound, const ParamFailures &failures, DataBuffer &out,
                  LogBase &log) {
    // Reads index 0 of the parameter, which for the recipient information means the first
    // recipient. A size of zero succeeds with out empty, so a caller that needs a value must test
    // for that itself.
    CryptLibraries &libs = cryptLibs();
    DWORD size = 0;
    if (!libs.CryptMsgGetParam(msg, param, 0, nullptr, &size, log)) return failLastError(failures.sizeFailed, log);
    out.clear();
    if (size == 0) return true;
    if (size > bound || !out.ensureCapacity(size)) {
        log.logError(failures.noMemory);
        return false;
    }
    // got goes in as the room available and comes back as the octets written. It may be smaller
    // than size, but a larger value is treated as a failure, so the length set below stays within
    // the allocated buffer.
    DWORD got = size;
    if (!libs.CryptMsgGetParam(msg, param, 0, out.getData(), &got, log) || got > size)
        return failLastError(failures.valueFailed, log);
    out.setSize(got);
    return true;
}

// The recipient's provider context, from its certificate in the current user's "MY" store.
bool acquireRecipientKey(const DataBuffer &certInfo, DecodeMessage &m, DWORD &keySpec, LogBase &log) {
    // Finds the certificate by the issuer and serial number in certInfo, then opens the key
    // container its properties name. On success the provider context belongs to m, and keySpec
    // tells which key of the container to use.
    MyStores store;
    if (!store.open(CERT_SYSTEM_STORE_CURRENT_USER, log)) {
        log.logError("Failed to open current-user cert store.");
        return false;
    }
    CryptLibraries &libs = cryptLibs();
    // The buffer holds a CERT_INFO whose pointers lead into the same buffer, so it has to stay in
    // place and unchanged until the lookup is done. The cast drops const only because the API
    // takes a plain pointer.
    auto *info = reinterpret_cast<CERT_INFO *>(const_cast<uint8_t *>(certInfo.getData()));
    PCCERT_CONTEXT cert = libs.CertGetSubjectCertificateFromStore(store.stores()[0], kMsgEncoding, info, log);
    if (!cert) return failLastError("CertGetSubjectCertificateFromStore failed.", log);
    DataBuffer prov;
    // The certificate context can be freed straight after this, as the rest works from prov alone.
    const bool ok = msCertKeyProvInfoProperty(cert, prov, log);
    (void)libs.CertFreeCertificateContext(cert, log);
    if (!ok) {
        log.logError("CertGetCertificateContextProperty failed.");
        return false;
    }
    CRYPT_KEY_PROV_INFO kp;
    // This copies the structure but not the strings it points to, so prov must stay alive until
    // CryptAcquireContextW has read the names.
    std::memcpy(&kp, prov.getData(), sizeof kp);
    if (!libs.CryptAcquireContextW(&m.m_prov, kp.pwszContainerName, kp.pwszProvName, kp.dwProvType, kp.dwFlags, log))
        return failLastError("CryptAcquireContext failed.", log);
    keySpec = kp.dwKeySpec;
    return true;
}

} // namespace

// Verifies an opaque signature, one that carries its content, in two calls: the first gives the
// content's size, the second verifies and decodes. Only signer index 0 is checked. content is
// cleared once the message is known not to be empty, and is filled only after the signature
// verifies.
bool msLegacyVerifySignature(const DataBuffer &message, DataBuffer &content, ExtPtrArray &signers, LogBase &log) {
    LogContextExitor ctx(log, "msLegacyVerifySignature");
    if (message.isEmpty()) {
        log.logError("input message is empty.");
        return false;
    }
    content.clear();
    CryptLibraries &libs = cryptLibs();
    CRYPT_VERIFY_MESSAGE_PARA para = verifyPara();
    DWORD size = 0;
    if (!libs.CryptVerifyMessageSignature(&para, 0, message.getData(), message.getSize(), nullptr, &size, nullptr,
                                          log)) {
        log.logLastWindowsError();
        log.logError("CryptVerifyMessageSignature failed (1)");
        return false;
    }
    DataBuffer decoded;
    // The content lies inside the message, so it cannot be longer. For a message of 1000 octets a
    // size of 1001 is refused, while 900 leads to a buffer of 932.
    if (size > message.getSize() || !decoded.ensureCapacity(uint64_t{size} + 32)) {
        log.logError("Failed to allocate memory for decoded signature");
        return false;
    }
    PCCERT_CONTEXT signer = nullptr;
    DWORD got = size;
    // A nonzero result alone is not enough: got must also fit the size offered, or the decoded
    // length could not be relied on.
    const bool verified = libs.CryptVerifyMessageSignature(&para, 0, message.getData(), message.getSize(),
                                                           decoded.getData(), &got, &signer, log) != 0 &&
                          got <= size;
    if (verified) {
        log.logInfo("Opaque signature verified.");
        log.logDataUint("decodedMsgSize", got);
        decoded.setSize(got);
    } else {
        log.logLastWindowsError();
        log.logError("CryptVerifyMessageSignature failed (1)");
    }
    // Runs on failure too, so that a context handed over with a failed check is still released or
    // reported to the caller.
    appendSigner(signer, signers, log);
    if (verified && !content.appendDb(decoded)) return false;
    if (log.isVerbose()) log.logDataBool("verified", verified);
    return verified;
}

// Checks the signers by index from 0 until CryptoAPI reports that there are no more. With two good
// signers, indexes 0 and 1 verify, index 2 gives CRYPT_E_NO_SIGNER and the result is true. An
// error at index 0 fails the call, even when it says that the message has no signer.
bool msLegacyVerifyDetachedSignature(const DataBuffer &signature, const uint8_t *content, uint32_t length,
                                     ExtPtrArray &signers, LogBase &log) {
    LogContextExitor ctx(log, "msLegacyVerifyDetachedSignature");
    if (!content) {
        log.logError("signed data is null");
        if (length == 0) log.logError("length of signed data is 0");
        return false;
    }
    if (length == 0) {
        log.logError("length of signed data is 0");
        return false;
    }
    if (signature.isEmpty()) {
        log.logError("signature is empty");
        return false;
    }
    CryptLibraries &libs = cryptLibs();
    // The API takes the signed data as a list of pieces; here the whole content is the one piece.
    const BYTE *parts[1] = {content};
    DWORD partSizes[1] = {length};
    // A signature names few signers; the bound only stops a provider that never says "no more".
    for (DWORD i = 0; i < 1024; ++i) {
        LogContextExitor signerCtx(log, "CryptVerifyDetachedMessageSignature");
        log.logDataUint("signerIndex", i);
        CRYPT_VERIFY_MESSAGE_PARA para = verifyPara();
        // Reset on every turn, because the previous context's reference has already passed to a
        // holder. A leftover pointer would be wrapped, and later released, a second time.
        PCCERT_CONTEXT signer = nullptr;
        if (libs.CryptVerifyDetachedMessageSignature(&para, i, signature.getData(), signature.getSize(), 1, parts,
                                                     partSizes, &signer, log)) {
            log.logInfo("Signature verified (2)");
            appendSigner(signer, signers, log);
            continue;
        }
        // Read at once, before logging or another API call can replace the thread's last error.
        const DWORD err = getLastError();
        if (i > 0 && err == CRYPT_E_NO_SIGNER) {
            log.logInfo("No more signers...");
            return true;
        }
        log.logLastWindowsError();
        appendSigner(signer, signers, log);
        if (i > 0) {
            log.logInfo("Signature verified (1)");
            return true;
        }
        log.logError("Failed to verify signature;");
        return false;
    }
    return true;
}

// Encrypts for all the recipients, whose array must hold CertificateHolder pointers. Their order
// matters: the first one's provider supplies both the cipher and the handle used to encrypt. out
// is left alone until everything has succeeded.
bool msLegacyEncrypt(const uint8_t *content, uint32_t length, DataBuffer &out, ExtPtrArray &recipients, LogBase &log) {
    LogContextExitor ctx(log, "msLegacyEncrypt");
    if (!content || length == 0) {
        log.logError("Nothing to encrypt, data size is zero");
        return false;
    }
    // Has to come before the first holder is dereferenced below, which is done without a null
    // test.
    for (int i = 0; i < recipients.getSize(); ++i)
        if (!recipients.elementAt(i)) {
            log.logError("Internal error with certificate array.");
            return false;
        }
    if (recipients.getSize() == 0) {
        log.logError("Must encrypt with at least one certificate.");
        return false;
    }
    auto *first = static_cast<CertificateHolder *>(recipients.elementAt(0));
    Certificate *firstCert = first->getCertPtr(log);
    MsCertificate *ms = firstCert ? firstCert->getMsCertificate(log) : nullptr;
    CryptoSP *csp = ms ? ms->getCryptoSP(true, log) : nullptr;
    if (!csp) {
        log.logError("Unable to get the certificate's storage provider (CSP)");
        return false;
    }
    log.logDataLong("numCerts", recipients.getSize());
    std::vector<PCCERT_CONTEXT> contexts;
    if (!recipientContexts(recipients, contexts, log)) return false;

    // The caller owns the returned object. Its bit length is copied out before the delete because
    // the RC2 branch still needs it.
    CryptoAlg *alg = csp->chooseEncryptionAlg(log);
    if (!alg) {
        log.logError("No encryption algorithms available.");
        return false;
    }
    StringBuffer oid;
    if (!alg->toOid(oid))
        log.logError("Unsupported encryption algorithm.  Please contact Sarvik Software for support.");
    log.logDataSb("alg_name", alg->name());
    log.logDataUint("alg_bits", alg->bitLength());
    const uint32_t bits = alg->bitLength();
    delete alg;

    CryptLibraries &libs = cryptLibs();
    uint8_t params[500];
    DWORD paramsLen = 0;
    CMSG_RC4_AUX_INFO rc4Aux = {sizeof(CMSG_RC4_AUX_INFO), 88};
    bool useRc4Aux = false;
    if (oid.equals("1.2.840.113549.3.4")) {
        log.logInfo("Need ARC4 Aux Info...");
        uint8_t zeros[11] = {};
        CRYPT_DATA_BLOB blob = {sizeof zeros, zeros};
        // Goes in as the room in params and comes back as the encoded length.
        paramsLen = sizeof params;
        if (!libs.CryptEncodeObject(kMsgEncoding, x509OctetString(), &blob, params, &paramsLen, log)) {
            log.logLastWindowsError();
            return false;
        }
        useRc4Aux = true;
    } else if (oid.equals("1.2.840.113549.3.2")) {
        log.logInfo("Adding RC2CBC parameter (1)");
        log.logDataUint("rc2_numBits", bits);
        // The RC2 parameters carry the version code instead of the key length, so a 128-bit key is
        // written as 58.
        CRYPT_RC2_CBC_PARAMETERS rc2 = {rc2Version(bits), 1, {}};
        paramsLen = sizeof params;
        if (!libs.CryptEncodeObject(kMsgEncoding, "1.2.840.113549.3.2", &rc2, params, &paramsLen, log)) {
            log.logLastWindowsError();
            log.logError("CryptEncodeObject failed.");
            return false;
        }
    }
    if (paramsLen > sizeof params) return false;
    log.logDataSb("encryptOid", oid);
    CRYPT_ENCRYPT_MESSAGE_PARA para = {};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = kMsgEncoding;
    para.hCryptProv = csp->handle();
    para.ContentEncryptionAlgorithm.pszObjId = oid.getString();
    // For a cipher that is neither RC4 nor RC2, paramsLen is still 0 and the parameters are passed
    // as absent. para only points at oid, params and rc4Aux, so all three must live until the
    // second CryptEncryptMessage call returns.
    para.ContentEncryptionAlgorithm.Parameters = {paramsLen, paramsLen ? params : nullptr};
    if (useRc4Aux) {
        log.logInfo("Using ARC4 aux info...");
        para.pvEncryptionAuxInfo = &rc4Aux;
    }
    const auto count = static_cast<DWORD>(contexts.size());
    DWORD size = 0;
    // A null output buffer asks only for the size the message will need.
    if (!libs.CryptEncryptMessage(&para, count, contexts.data(), content, length, nullptr, &size, log)) {
        log.logLastWindowsError();
        return false;
    }
    log.logDataUint("expectedEncryptedSize", size);
    DataBuffer msg;
    if (!msg.ensureCapacity(uint64_t{size} + 4)) return false;
    // The second call may use four octets more than was announced: an expected 1500 gives it 1504.
    // The message is then cut to the length really written.
    DWORD got = size + 4;
    if (!libs.CryptEncryptMessage(&para, count, contexts.data(), content, length, msg.getData(), &got, log) ||
        got > size + 4) {
        log.logLastWindowsError();
        return false;
    }
    msg.setSize(got);
    out.takeFrom(msg);
    return true;
}

} // namespace sarvik

namespace sarvik {

namespace {

// Decrypts in one call, with CryptoAPI searching the opened stores for a certificate that matches
// a recipient and has a private key. One open store is enough, so a failure to open the other is
// only logged. *cert is null on every failure.
bool msDecryptInner(const DataBuffer &encrypted, DataBuffer &content, CertificateHolder **cert, LogBase &log) {
    LogContextExitor ctx(log, "msDecryptInner");
    content.clear();
    if (cert) *cert = nullptr;
    MyStores stores;
    {
        LogContextExitor storeCtx(log, "CertOpenStoreCU");
        if (log.isVerbose()) log.logInfo("Opening current-user cert store...");
        (void)stores.open(CERT_SYSTEM_STORE_CURRENT_USER, log);
    }
    {
        LogContextExitor storeCtx(log, "CertOpenStoreLM");
        if (log.isVerbose()) log.logInfo("Opening local machine cert store...");
        (void)stores.open(CERT_SYSTEM_STORE_LOCAL_MACHINE, log);
    }
    if (stores.count() == 0) return failLastError("Failed to open Windows certificate stores.", log);
    CRYPT_DECRYPT_MESSAGE_PARA para = {sizeof(CRYPT_DECRYPT_MESSAGE_PARA), kMsgEncoding, stores.count(),
                                       stores.stores()};
    // A decrypted message is never longer than its envelope; the margin is the provider's.
    const uint64_t room = uint64_t{encrypted.getSize()} + 2048;
    // The output is allocated once from an estimate, so no size call is made: 10000 octets give a
    // room of 12048 and a buffer of 12080. The test keeps that total within the 32 bits a DWORD
    // holds.
    if (room > 0xFFFFFFFFu - 32 || !content.ensureCapacity(room + 32)) {
        log.logError("Memory allocation failed.");
        log.logDataLong("failurePoint", 1064);
        log.logDataUint("numBytes", static_cast<uint32_t>(room + 32));
        return false;
    }
    LogContextExitor decryptCtx(log, "CryptDecryptMessage2");
    const bool verbose = log.isVerbose();
    if (verbose) log.logInfo("CryptDecryptMessage to decrypt...");
    DWORD size = static_cast<DWORD>(room);
    // The certificate is asked for only when the caller wants it; otherwise no reference is handed
    // over that would need releasing.
    PCCERT_CONTEXT exchange = nullptr;
    if (!cryptLibs().CryptDecryptMessage(&para, encrypted.getData(), encrypted.getSize(), content.getData(), &size,
                                         cert ? &exchange : nullptr, log) ||
        size > room)
        return failLastError("cryptoAPI decrypt failed (2)", log);
    if (verbose) log.logDataUint("CryptDecryptMessage_decryptedSize", size);
    content.setSize(size);
    // Losing the holder to a lack of memory does not fail the decryption: the call still returns
    // true with *cert null.
    if (cert) *cert = holderOfContext(exchange, false, log);
    return true;
}

// Does by hand what the single call does: decode the envelope, read its first recipient, acquire
// that recipient's key, decrypt, then fetch the content. It searches only the current user's store
// and does not report which certificate was used.
bool msDecryptInnerAlt(const DataBuffer &encrypted, DataBuffer &content, LogBase &log) {
    LogContextExitor ctx(log, "msDecryptInnerAlt");
    if (log.isVerbose()) log.logInfo("Trying alternative MS Crypto methods for decrypting...");
    content.clear();
    CryptLibraries &libs = cryptLibs();
    DecodeMessage m;
    m.m_msg = libs.CryptMsgOpenToDecode(kMsgEncoding, 0, 0, 0, nullptr, nullptr, log);
    if (!m.m_msg) return failLastError("CryptMsgOpenToDecode failed.", log);
    // The 1 marks this as the last piece, as the whole message is given at once; parameters can be
    // read only after it.
    if (!libs.CryptMsgUpdate(m.m_msg, encrypted.getData(), encrypted.getSize(), 1, log)) {
        log.logLastWindowsError();
        return false;
    }
    DWORD type = 0;
    DWORD typeSize = sizeof type;
    if (!libs.CryptMsgGetParam(m.m_msg, CMSG_TYPE_PARAM, 0, &type, &typeSize, log))
        return failLastError("CryptMsgGetParam CMSG_TYPE_PARAM failed.", log);
    // The steps that follow make sense only for enveloped data; a signed message, for example,
    // stops here.
    if (type != CMSG_ENVELOPED) {
        log.logError("Not a PKCS7 enveloped message.");
        return false;
    }
    // Every parameter is a part of the message decoded, so none is much longer than it: the
    // margin is for the decoded structure's own fields.
    const uint32_t bound = encrypted.getSize() + 4096;
    DataBuffer param;
    if (!messageParam(m.m_msg, CMSG_INNER_CONTENT_TYPE_PARAM, bound,
                      {"CryptMsgGetParam CMSG_INNER_CONTENT_TYPE_PARAM failed.",
                       "Failed to allocated memory for inner content.",
                       "CryptMsgGetParam CMSG_INNER_CONTENT_TYPE_PARAM(2) failed."},
                      param, log))
        return false;
    if (param.isEmpty()) {
        log.logInfo("Inner content is 0-length.");
        return true;
    }
    if (!messageParam(m.m_msg, CMSG_RECIPIENT_INFO_PARAM, bound,
                      {"CryptMsgGetParam CMSG_RECIPIENT_INFO_PARAM failed.",
                       "Failed to allocated memory for X509 cert.",
                       "CryptMsgGetParam CMSG_RECIPIENT_INFO_PARAM(2) failed."},
                      param, log))
        return false;
    log.logDataUint("CertRecipientInfoSize", param.getSize());
    if (param.isEmpty()) {
        log.logError("CryptMsgGetParam CMSG_RECIPIENT_INFO_PARAM(2) failed.");
        return false;
    }
    DWORD keySpec = 0;
    if (!acquireRecipientKey(param, m, keySpec, log)) return false;
    // The final 0 is the recipient's index and must match the one messageParam reads, or the key
    // would be tried on another recipient's encrypted key.
    CMSG_CTRL_DECRYPT_PARA ctrl = {sizeof(CMSG_CTRL_DECRYPT_PARA), m.m_prov, keySpec, 0};
    if (!libs.CryptMsgControl(m.m_msg, 0, CMSG_CTRL_DECRYPT, &ctrl, log))
        return failLastError("CryptMsgControl failed.", log);
    const char kDecryptFailed[] = "CryptMsgControl failed.";
    // CMSG_CONTENT_PARAM gives the plain content only after the decrypt control has succeeded, so
    // this read has to come last. content stays empty until the append.
    return messageParam(m.m_msg, CMSG_CONTENT_PARAM, bound, {kDecryptFailed, kDecryptFailed, kDecryptFailed}, param,
                        log) &&
           content.appendDb(param);
}

} // namespace

// Tries the single call first and the step-by-step route only when it fails. The second route
// never sets *cert, so a caller can get true together with a null certificate and must allow for
// it. Errors logged by the first attempt remain in the log even if the second succeeds.
bool msDecrypt(const DataBuffer &encrypted, DataBuffer &content, CertificateHolder **cert, LogBase &log) {
    LogContextExitor ctx(log, "msDecrypt");
    if (msDecryptInner(encrypted, content, cert, log)) return true;
    content.clear();
    return msDecryptInnerAlt(encrypted, content, log);
}

} // namespace sarvik
