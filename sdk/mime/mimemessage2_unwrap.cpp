// S/MIME layers of a parsed message (RFC 8551): multipart/signed (RFC 1847) and application/pkcs7-mime
// entities are verified or decrypted and replaced in place by the MIME entity they carry. The CMS work
// is the Pkcs7 object's; this file decides the order, the bounds and what the outcome records.
//
// Bounds: a hostile message can stack layers or hide CMS messages in many parts, so one entity is
// unwrapped at most kMaxLayers times, one message runs at most kMaxCmsOps CMS messages, and the walk
// goes no deeper than the parser's nesting cap.
#include "sdk/core/datasource.h"
#include "sdk/core/log.h"
#include "sdk/mime/mimemessage2.h"
#include "sdk/mime/mimetables.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cades.h"
#include "sdk/pki/cms/msmessage.h"
#include "sdk/pki/cms/pkcs7.h"

namespace sarvik {

// The state of one unwrapMessage call.
struct UnwrapRun {
    UnwrapInfo &info;
    _clsCades &cades;
    SystemCerts &certs;
    LogBase &log;
    bool checkSignerChains;
    int cmsOpsLeft;
    int depth = 0;
};

namespace {

constexpr int kMaxLayers = 30;
constexpr int kMaxCmsOps = 100;

// One CMS message more for this run; false, with the line, once the message has used its share.
bool takeCmsOp(UnwrapRun &run) {
    if (run.cmsOpsLeft <= 0) {
        run.log.logError("Too many S/MIME layers in one message.");
        return false;
    }
    --run.cmsOpsLeft;
    return true;
}

// Loads the DER; the chain check applies to a SignedData.
bool loadCms(UnwrapRun &run, const DataBuffer &der, int expectedType, Pkcs7 &p7, bool &useMsCryptoApi) {
    useMsCryptoApi = false;
    if (!p7.loadPkcs7Der(der, nullptr, expectedType, useMsCryptoApi, &run.certs, run.log)) return false;
    if (p7.m_signedData) p7.m_signedData->m_verifySignerCertChains = run.checkSignerChains;
    return true;
}

// The signers the last verification found valid, with their signing times.
void addSignerCerts(Pkcs7 &p7, UnwrapInfo &info, LogBase &log) {
    for (int i = 0; i < p7.numSignerCerts(); ++i) {
        CertificateHolder *holder = CertificateHolder::createFromX509(p7.getSignerCert(i), log);
        if (!holder) continue;
        if (!info.signerCerts.appendObject(holder)) {
            delete holder;
            continue;
        }
        StringBuffer time;
        p7.getSignerSigningTime(i, time);
        info.signingTimes.appendString(time.getString());
    }
}

// The certificate DER that decrypted a layer, logged and recorded.
void addDecryptCert(CertificateHolder *holder, UnwrapInfo &info, LogBase &log) {
    if (!holder) return;
    Certificate *cert = holder->getCertPtr(log);
    if (cert) {
        XString dn;
        if (cert->getIssuerDN(dn, log)) log.logDataX("cert_issuer", dn);
        dn.clear();
        if (cert->getSubjectDN(dn, log)) log.logDataX("cert_subject", dn);
    }
    if (!info.decryptCerts.appendObject(holder)) delete holder;
}

// A layer named like "x.pdf.p7m" holds a bare document: its name without ".p7m" and the media type
// that name gives. type stays empty when the content is to be read as MIME; false when memory runs out.
bool bareDocumentType(const StringBuffer &layerName, StringBuffer &name, StringBuffer &type, LogBase &log) {
    if (!name.setSb(layerName)) return false;
    if (name.endsWithNoCase(".p7m")) name.replaceAllOccurrencesNoCase(".p7m", "");
    if (!name.containsChar('.')) return true;
    if (!contentTypeForFilenameBoth(name.getString(), type)) return false;
    if (type.containsNoCase("mime")) type.clear();
    if (!type.isEmpty()) log.logInfo("Unwrapped non-MIME document.");
    return true;
}

} // namespace

UnwrapInfo::UnwrapInfo() {
    signerCerts.setOwnsObjects(true);
    signingTimes.setOwnsObjects(true);
    decryptCerts.setOwnsObjects(true);
}

void UnwrapInfo::reset() {
    unwrapped = false;
    signaturesValid = true;
    decrypted = true;
    numSigned = 0;
    numEncrypted = 0;
    skipMultipartMixed = true;
    signerCerts.removeAllObjects();
    signingTimes.removeAllObjects();
    decryptCerts.removeAllObjects();
}

bool MimeMessage2::unwrapMessage(UnwrapInfo &info, bool checkSignerChains, SystemCerts *certs, LogBase &log) {
    LogContextExitor ctx(log, "unwrapMessage");
    info.reset();
    if (!isValid()) return false;
    // Without a collection the signers' own certificates still verify their signatures.
    RcRef<SystemCerts> own(certs ? nullptr : SystemCerts::createNewObject());
    if (!certs && !own) return false;
    _clsCades cades;
    UnwrapRun run{info, cades, certs ? *certs : *own, log, checkSignerChains, kMaxCmsOps};
    return unwrapInner2(run);
}

bool MimeMessage2::unwrapInner2(UnwrapRun &run) {
    LogBase &log = run.log;
    UnwrapInfo &info = run.info;
    if (run.depth >= kMaxNesting) {
        log.logError("S/MIME layers nested too deeply.");
        return false;
    }
    const bool groupWise = isFromGroupWise();
    if (groupWise) log.logInfo("X-Mailer is GroupWise...");
    bool envelopedDone = false;
    // An application/pkcs7-mime layer opened; false when the walk is to stop at it.
    auto peelMime = [&](Pkcs7 *loaded) {
        bool wasSigned = false;
        unwrapMime(run, wasSigned, loaded);
        return wasSigned ? info.signaturesValid : info.decrypted;
    };
    for (int attempt = 0;; ++attempt) {
        const bool signedMultipart = isMultipartSignedSmime();
        const bool enveloped = !signedMultipart && isEnvelopedData(log);
        const bool signedData = !signedMultipart && !enveloped && isSignedData(log);
        const bool isLayer = signedMultipart || enveloped || signedData;
        if (isLayer && (attempt >= kMaxLayers || run.cmsOpsLeft <= 0)) {
            // A layer left in place was not verified.
            log.logError(attempt >= kMaxLayers ? "Too many S/MIME layers." : "Too many S/MIME layers in one message.");
            if (enveloped)
                info.decrypted = false;
            else
                info.signaturesValid = false;
            return false;
        }
        if (signedMultipart) {
            log.logInfo("Unwrapping multipart/signed...");
            // The signed part's own walk has peeled every layer below it.
            return unwrapMultipartSigned(run);
        }
        if (enveloped) log.logInfo("Unwrapping enveloped data...");
        if (enveloped && !(groupWise && envelopedDone)) {
            log.logInfo("Unwrapping enveloped (encrypted or signed)...");
            envelopedDone = true;
            if (!peelMime(nullptr)) break;
            continue;
        }
        if (!isLayer) {
            // multipart/mixed is never walked (skipMultipartMixed is always set).
            if (isMultipartMixed()) break;
            bool ok = true;
            ++run.depth;
            for (int i = 0; i < getNumParts(); ++i) {
                MimeMessage2 *p = getPart(i);
                if (p && !p->unwrapInner2(run)) ok = false;
            }
            --run.depth;
            return ok;
        }
        if (signedData) log.logInfo("Unwrapping signed data...");
        Pkcs7 p7;
        bool isEnveloped = false;
        if (unwrapSignedData(run, p7, isEnveloped)) {
            if (!info.signaturesValid) break;
            continue;
        }
        if (!isEnveloped || !peelMime(&p7)) break;
    }
    return true;
}

bool MimeMessage2::unwrapSignedData(UnwrapRun &run, Pkcs7 &p7, bool &isEnveloped) {
    LogContextExitor ctx(run.log, "unwrapSignedData");
    LogBase &log = run.log;
    UnwrapInfo &info = run.info;
    isEnveloped = false;
    ++info.numSigned;
    info.unwrapped = true;
    if (!takeCmsOp(run)) {
        info.signaturesValid = false;
        return false;
    }
    DataBuffer content;
    bool verified = false;
    // The CryptoAPI route, when asked for and available; otherwise the CMS code decides.
    const bool msAsked = log.hasUncommonOption("MsLegacyVerify");
    const bool viaMs = msAsked && msLegacyVerifySignature(m_body, content, info.signerCerts, log);
    if (viaMs) {
        verified = true;
    } else {
        bool useMs = false;
        if (!loadCms(run, m_body, kPkcs7SignedData, p7, useMs)) {
            // The CryptoAPI is tried once, when the CMS code cannot read the message.
            if (!useMs || msAsked || !(verified = msLegacyVerifySignature(m_body, content, info.signerCerts, log))) {
                log.logError("Failed to create PKCS7 from DER..");
                info.signaturesValid = false;
                return false;
            }
        } else if (p7.getType() == kPkcs7EnvelopedData) {
            --info.numSigned;
            isEnveloped = true;
            log.logInfo("This is not actually signed-data.  Auto-recovering to try unenveloping...");
            // The unenveloping that takes over the loaded message counts it.
            ++run.cmsOpsLeft;
            return false;
        } else {
            if (p7.getType() != kPkcs7SignedData) log.logError("Do not have PKCS7_SIGNED_DATA.");
            verified = p7.verifyOpaque(content, run.cades, run.certs, log);
            addSignerCerts(p7, info, log);
        }
    }
    MimeMessage2 *inner = createNewObject();
    StringBuffer clue;
    const char *text = content.getData() ? reinterpret_cast<const char *>(content.getData()) : "";
    const bool loaded = inner && inner->loadMimeComplete(text, content.getSize(), true, clue, log, false);
    if (!loaded) delete inner;
    if (!loaded || !replaceWithContent(inner, log)) {
        log.logError("Failed to load the signed content.");
        info.signaturesValid = false;
        return false;
    }
    if (!verified) {
        log.logError("Failed to verify signature (Unwrap Signed Data)");
        info.signaturesValid = false;
    }
    return true;
}

bool MimeMessage2::unwrapMime(UnwrapRun &run, bool &wasSigned, Pkcs7 *loaded) {
    LogContextExitor ctx(run.log, "unwrapMime");
    LogBase &log = run.log;
    UnwrapInfo &info = run.info;
    wasSigned = false;
    info.unwrapped = true;
    Pkcs7 own;
    Pkcs7 &p7 = loaded ? *loaded : own;
    bool useMs = false;
    if (!takeCmsOp(run)) {
        info.decrypted = false;
        return false;
    }
    if (!loaded && !loadCms(run, m_body, kPkcs7EnvelopedData, p7, useMs)) {
        log.logError("Not PKCS7 DER");
        info.decrypted = false;
        return false;
    }
    DataBuffer content;
    bool ok = false;
    if (p7.getType() == kPkcs7EnvelopedData) {
        DataBuffer certDer;
        bool keyInStore = false;
        CertificateHolder *holder = nullptr;
        ok = p7.unEnvelopeEncrypted(run.certs, content, certDer, keyInStore, log);
        if (ok && certDer.getSize() > 0)
            holder = CertificateHolder::createFromDer(certDer.getData(), certDer.getSize(), log);
        if (!ok && keyInStore) {
            log.logInfo("Decrypting using CryptoAPI to avoid private key export");
            ok = p7.decryptNonExportable(run.certs, content, &holder, log);
            if (!ok) {
                delete holder;
                holder = nullptr;
                content.clear();
                ok = msDecrypt(m_body, content, &holder, log);
            }
        }
        if (ok)
            addDecryptCert(holder, info, log);
        else
            delete holder;
        ++info.numEncrypted;
    } else if (p7.getType() == kPkcs7SignedData) {
        wasSigned = true;
        ok = p7.unOpaqueSign(run.cades, run.certs, content, log);
        addSignerCerts(p7, info, log);
        ++info.numSigned;
    }
    if (ok) {
        log.logDataUint("unenvelopedDataSize", content.getSize());
        ok = replaceWithUnwrapped(run, content);
    }
    if (!ok) {
        log.logError("Failed to unenvelope message");
        (wasSigned ? info.signaturesValid : info.decrypted) = false;
    }
    return ok;
}

bool MimeMessage2::replaceWithUnwrapped(UnwrapRun &run, const DataBuffer &content) {
    LogBase &log = run.log;
    StringBuffer name, type;
    if (!bareDocumentType(m_contentType.m_name.isEmpty() ? m_filename : m_contentType.m_name, name, type, log))
        return false;
    MimeMessage2 *inner = createNewObject();
    // A bare document becomes an attachment under its own name, its bytes the decoded body.
    const bool made = inner && (type.isEmpty() ? inner->loadMimeCompleteDb(content, log)
                                               : inner->setMediaType(type.getString(), true, log) &&
                                                     inner->setTransferEncoding("base64", log) &&
                                                     inner->setDisposition("attachment", name.getString(), log) &&
                                                     inner->setBodyBytes(content.getData(), content.getSize()));
    if (!made) {
        delete inner;
        return false;
    }
    if (inner->isSignedData(log)) {
        Pkcs7 p7;
        bool isEnveloped = false;
        // A failed verification is recorded in the outcome; the content is kept either way. Enveloped
        // data is opened by the next pass over this entity.
        inner->unwrapSignedData(run, p7, isEnveloped);
    }
    return replaceWithContent(inner, log);
}

bool MimeMessage2::unwrapMultipartSigned(UnwrapRun &run) {
    LogContextExitor ctx(run.log, "unwrapMultipartSigned");
    LogBase &log = run.log;
    UnwrapInfo &info = run.info;
    ++info.numSigned;
    info.unwrapped = true;
    // Every way out before the verification leaves a layer that was not verified; the walk goes on.
    auto refuse = [&](const char *why) {
        log.logError(why);
        info.signaturesValid = false;
        return true;
    };
    if (getNumParts() != 2) {
        log.logDataLong("num_parts", getNumParts());
        return refuse("unwrap multipart/signed: number of parts is not equal to 2");
    }
    int contentIndex = 0;
    if (getPart(0) && getPart(0)->isPkcs7Signature()) contentIndex = 1;
    MimeMessage2 *contentPart = getPart(contentIndex);
    MimeMessage2 *signaturePart = getPart(1 - contentIndex);
    if (!contentPart || !signaturePart) return refuse("unwrap multipart/signed -- missing subparts");
    if (!signaturePart->isPkcs7Signature()) {
        log.logDataSb("content_type", signaturePart->getMediaType());
        return refuse("unwrap multipart/signed: unexpected content type");
    }
    if (!takeCmsOp(run)) {
        refuse("unwrap multipart/signed: not verified");
        return false;
    }
    const DataBuffer &signature = signaturePart->m_body;
    // The signed bytes are the part exactly as it stood in the message.
    const DataBuffer &signedBytes = contentPart->getRawPartText();
    const bool msAsked = log.hasUncommonOption("MsLegacyVerify");
    bool verified = msAsked && msLegacyVerifyDetachedSignature(signature, signedBytes.getData(), signedBytes.getSize(),
                                                               info.signerCerts, log);
    if (!verified) {
        Pkcs7 p7;
        bool useMs = false;
        if (loadCms(run, signature, kPkcs7SignedData, p7, useMs)) {
            _svMemoryDataSource source;
            source.takeData(signedBytes.getData(), signedBytes.getSize());
            verified = p7.verifyDetachedSignature(source, run.cades, run.certs, log);
            addSignerCerts(p7, info, log);
        } else if (!useMs) {
            return refuse("Failed to create PKCS7 from DER.");
        } else if (!msAsked) {
            // The CryptoAPI is tried once, when the CMS code cannot read the signature.
            verified = msLegacyVerifyDetachedSignature(signature, signedBytes.getData(), signedBytes.getSize(),
                                                       info.signerCerts, log);
        }
    }
    if (!verified) refuse("Failed to verify detached digital signature");
    // Nested layers inside the signed part are peeled before it takes this entity's place.
    const bool walked = contentPart->unwrapInner2(run);
    MimeMessage2 *taken = removePart(contentIndex);
    for (int i = getNumParts() - 1; i >= 0; --i)
        delete removePart(i);
    if (!replaceWithContent(taken, log)) {
        log.logError("Out of memory while unwrapping multipart/signed.");
        info.signaturesValid = false;
        return false;
    }
    return walked;
}

bool MimeMessage2::replaceWithContent(MimeMessage2 *content, LogBase &log) {
    if (!content || !content->isValid()) {
        delete content;
        return false;
    }
    // Memory running out leaves the parts not moved with the content, which is then reported.
    bool ok = m_parts.transferAllFrom(content->m_parts);
    m_body.takeFrom(content->m_body);
    m_rawPartText = std::move(content->m_rawPartText);
    m_header.removeMimeField("Content-Disposition", true);
    m_header.removeMimeField("Content-Type", true);
    m_header.removeMimeField("Content-Transfer-Encoding", true);
    for (int i = 0; i < content->m_header.getNumFields(); ++i) {
        const MimeField *f = content->m_header.getMimeFieldAt(i);
        if (f && !m_header.replaceWithField(*f, log)) ok = false;
    }
    if (!refreshContentFields(log)) ok = false;
    delete content;
    return ok;
}

} // namespace sarvik
