/*
 * Verifies signed PKCS#7 messages and encrypts data for certificates through CryptoAPI's message
 * functions. The two verifying functions pass each signer context they receive to appendSigner,
 * which wraps it in a CertificateHolder for the caller's array. Encryption goes the other way:
 * recipientContexts collects the contexts behind the caller's holders, and the first recipient's
 * provider chooses the algorithm used for all of them. Calls that produce data run twice, once for
 * the size and once for the bytes, and the caller's buffer receives the result only when the
 * second call has succeeded.
 */
#include "sdk/pki/msmessage.h"

#include <new>
#include <vector>

#include "platform/os/errortext.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/certificate.h"
#include "sdk/pki/cryptlibs.h"
#include "sdk/pki/mscertificate.h"
#include "sdk/pki/mscsp.h"

namespace sarvik {

using namespace platform;

namespace {

constexpr DWORD kMsgEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

CRYPT_VERIFY_MESSAGE_PARA verifyPara() {
    // Zeroed first, so the fields not set here keep CryptoAPI's defaults, and cbSize tells it
    // which layout of the structure it was given.
    CRYPT_VERIFY_MESSAGE_PARA para = {};
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = kMsgEncoding;
    return para;
}

// Appends a holder for a context that CryptoAPI handed over (its reference passes to the holder).
void appendSigner(PCCERT_CONTEXT context, ExtPtrArray &signers, LogBase &log) {
    // A verification can end without a signer certificate, and then there is nothing to add or
    // free.
    if (!context) return;
    MsCertificate *ms = MsCertificate::newMsCertificate();
    // No object owns the context yet, so it has to be freed here; from initializeCert on, the
    // MsCertificate holds it.
    if (!ms) {
        (void)cryptLibs().CertFreeCertificateContext(context, log);
        return;
    }
    ms->initializeCert(context, false, log);
    CertificateHolder *holder = CertificateHolder::createFromMsCert(ms, true, log);
    if (!holder) return;
    // A holder that the array did not take still belongs to this function.
    if (!signers.appendObject(holder)) delete holder;
}

// The RFC 2268 code of an RC2 effective key length.
DWORD rc2Version(uint32_t bits) {
    // The codes do not follow the bit count: 128 gives 58, while 64 gives 120. Any length without
    // a case of its own gets 160, the code for 40 bits.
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
    LogContextExitor ctx(log, "msEncryptCerts");
    for (int i = 0; i < recipients.getSize(); ++i) {
        auto *holder = static_cast<CertificateHolder *>(recipients.elementAt(i));
        Certificate *cert = holder ? holder->getCertPtr(log) : nullptr;
        MsCertificate *ms = cert ? cert->getMsCertificate(log) : nullptr;
        // One unusable recipient fails the whole call, so no message is made that silently leaves
        // somebody out. The contexts already in out need no freeing, because no reference was
        // taken for them.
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

} // namespace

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
    // This pass asks only for the content's size. It passes no place for a signer context, so
    // there is none to free when it fails.
    if (!libs.CryptVerifyMessageSignature(&para, 0, message.getData(), message.getSize(), nullptr, &size, nullptr,
                                          log)) {
        log.logLastWindowsError();
        log.logError("CryptVerifyMessageSignature failed (1)");
        return false;
    }
    DataBuffer decoded;
    // The signed content lies inside the message, so it cannot be longer: for a message of 3000
    // bytes a size of 2500 is accepted and 3001 is refused. The 32 extra bytes mean that memory is
    // requested even for a size of 0, since a null buffer would turn the next call into another
    // size query.
    if (size > message.getSize() || !decoded.ensureCapacity(uint64_t{size} + 32)) {
        log.logError("Failed to allocate memory for decoded signature");
        return false;
    }
    PCCERT_CONTEXT signer = nullptr;
    // Goes in as the room available and comes back as the length written.
    DWORD got = size;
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
    // Done for a failed verification too, so that the caller can still see which certificate was
    // named and the context is not leaked.
    appendSigner(signer, signers, log);
    // The content is handed over only when its signature has verified; otherwise the caller's
    // buffer stays empty.
    if (verified && !content.appendDb(decoded)) return false;
    if (log.isVerbose()) log.logDataBool("verified", verified);
    return verified;
}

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
    // CryptoAPI takes detached content as parallel lists of pieces and lengths; here the whole
    // content is a single piece.
    const BYTE *parts[1] = {content};
    DWORD partSizes[1] = {length};
    // A signature names few signers; the bound only stops a provider that never says "no more".
    for (DWORD i = 0; i < 1024; ++i) {
        LogContextExitor signerCtx(log, "CryptVerifyDetachedMessageSignature");
        log.logDataUint("signerIndex", i);
        CRYPT_VERIFY_MESSAGE_PARA para = verifyPara();
        PCCERT_CONTEXT signer = nullptr;
        // Each pass checks the signer with index i. With two good signers, passes 0 and 1 each add
        // a holder, and pass 2 ends with CRYPT_E_NO_SIGNER, which returns true.
        if (libs.CryptVerifyDetachedMessageSignature(&para, i, signature.getData(), signature.getSize(), 1, parts,
                                                     partSizes, &signer, log)) {
            log.logInfo("Signature verified (2)");
            appendSigner(signer, signers, log);
            continue;
        }
        // Read straight after the failed call, before logging or freeing can replace the thread's
        // last error.
        const DWORD err = getLastError();
        // The error means the end of the list only after an earlier signer has verified. At index
        // 0 it means that the message has no signers, and the function returns false.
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

bool msLegacyEncrypt(const uint8_t *content, uint32_t length, DataBuffer &out, ExtPtrArray &recipients, LogBase &log) {
    LogContextExitor ctx(log, "msLegacyEncrypt");
    if (!content || length == 0) {
        log.logError("Nothing to encrypt, data size is zero");
        return false;
    }
    // Checked before anything else touches the array, because the first element is used below
    // without a null test of its own.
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
    // The vector only borrows the contexts, so the recipients must keep their certificates until
    // the second CryptEncryptMessage call is done.
    if (!recipientContexts(recipients, contexts, log)) return false;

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
    // The length is copied out because alg is deleted next, while the RC2 branch still needs the
    // number.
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
        // paramsLen goes in as the room in params and comes back as the encoded length. An octet
        // string of 11 bytes takes 13: a tag byte, a length byte and the data.
        paramsLen = sizeof params;
        if (!libs.CryptEncodeObject(kMsgEncoding, x509OctetString(), &blob, params, &paramsLen, log)) {
            log.logLastWindowsError();
            return false;
        }
        useRc4Aux = true;
    } else if (oid.equals("1.2.840.113549.3.2")) {
        log.logInfo("Adding RC2CBC parameter (1)");
        log.logDataUint("rc2_numBits", bits);
        // The first field takes the RC2 version code, not the key length, so 128 bits go in as 58.
        CRYPT_RC2_CBC_PARAMETERS rc2 = {rc2Version(bits), 1, {}};
        paramsLen = sizeof params;
        if (!libs.CryptEncodeObject(kMsgEncoding, "1.2.840.113549.3.2", &rc2, params, &paramsLen, log)) {
            log.logLastWindowsError();
            log.logError("CryptEncodeObject failed.");
            return false;
        }
    }
    // Covers both branches above, as CryptEncryptMessage will read paramsLen bytes from params.
    if (paramsLen > sizeof params) return false;
    log.logDataSb("encryptOid", oid);
    CRYPT_ENCRYPT_MESSAGE_PARA para = {};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = kMsgEncoding;
    para.hCryptProv = csp->handle();
    // para only points at oid, params and rc4Aux, so all three must stay unchanged until both
    // encrypting calls have returned.
    para.ContentEncryptionAlgorithm.pszObjId = oid.getString();
    // Algorithms other than RC4 and RC2 leave paramsLen at 0; they pass a null pointer because
    // params was never filled.
    para.ContentEncryptionAlgorithm.Parameters = {paramsLen, paramsLen ? params : nullptr};
    if (useRc4Aux) {
        log.logInfo("Using ARC4 aux info...");
        para.pvEncryptionAuxInfo = &rc4Aux;
    }
    const auto count = static_cast<DWORD>(contexts.size());
    DWORD size = 0;
    if (!libs.CryptEncryptMessage(&para, count, contexts.data(), content, length, nullptr, &size, log)) {
        log.logLastWindowsError();
        return false;
    }
    log.logDataUint("expectedEncryptedSize", size);
    DataBuffer msg;
    if (!msg.ensureCapacity(uint64_t{size} + 4)) return false;
    // The second call may use 4 bytes more than announced: a size of 1000 allows 1004, and a
    // longer result is refused. The final length may also be smaller, so the message is sized by
    // got.
    DWORD got = size + 4;
    if (!libs.CryptEncryptMessage(&para, count, contexts.data(), content, length, msg.getData(), &got, log) ||
        got > size + 4) {
        log.logLastWindowsError();
        return false;
    }
    msg.setSize(got);
    // out is first touched here, so every earlier failure leaves the caller's buffer as it was.
    out.takeFrom(msg);
    return true;
}

} // namespace sarvik
