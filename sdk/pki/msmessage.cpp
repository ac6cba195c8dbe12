#include "sdk/pki/msmessage.h"

#include <new>

#include "platform/os/errortext.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/pki/certificate.h"
#include "sdk/pki/cryptlibs.h"
#include "sdk/pki/mscertificate.h"

namespace sarvik {

using namespace platform;

namespace {

constexpr DWORD kMsgEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

CRYPT_VERIFY_MESSAGE_PARA verifyPara() {
    CRYPT_VERIFY_MESSAGE_PARA para = {};
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = kMsgEncoding;
    return para;
}

// Appends a holder for a context that CryptoAPI handed over (its reference passes to the holder).
void appendSigner(PCCERT_CONTEXT context, ExtPtrArray &signers, LogBase &log) {
    if (!context) return;
    MsCertificate *ms = MsCertificate::newMsCertificate();
    if (!ms) {
        (void)cryptLibs().CertFreeCertificateContext(context, log);
        return;
    }
    ms->initializeCert(context, false, log);
    CertificateHolder *holder = CertificateHolder::createFromMsCert(ms, true, log);
    if (!holder) return;
    if (!signers.appendObject(holder)) delete holder;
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
    if (!libs.CryptVerifyMessageSignature(&para, 0, message.getData(), message.getSize(), nullptr, &size, nullptr,
                                          log)) {
        log.logLastWindowsError();
        log.logError("CryptVerifyMessageSignature failed (1)");
        return false;
    }
    DataBuffer decoded;
    if (size > message.getSize() || !decoded.ensureCapacity(uint64_t{size} + 32)) {
        log.logError("Failed to allocate memory for decoded signature");
        return false;
    }
    PCCERT_CONTEXT signer = nullptr;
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
    appendSigner(signer, signers, log);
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
    const BYTE *parts[1] = {content};
    DWORD partSizes[1] = {length};
    // A signature names few signers; the bound only stops a provider that never says "no more".
    for (DWORD i = 0; i < 1024; ++i) {
        LogContextExitor signerCtx(log, "CryptVerifyDetachedMessageSignature");
        log.logDataUint("signerIndex", i);
        CRYPT_VERIFY_MESSAGE_PARA para = verifyPara();
        PCCERT_CONTEXT signer = nullptr;
        if (libs.CryptVerifyDetachedMessageSignature(&para, i, signature.getData(), signature.getSize(), 1, parts,
                                                     partSizes, &signer, log)) {
            log.logInfo("Signature verified (2)");
            appendSigner(signer, signers, log);
            continue;
        }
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

} // namespace sarvik
