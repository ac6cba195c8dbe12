// ClsHttp::OcspCheck: the revocation status of a TLS server's certificate (RFC 6960). A TLS
// connection fetches the certificate and the chain the server sends; the issuer comes from the
// object's collection; the request goes to the responder the certificate names, and only a reply
// that passes every check of ocspVerifiedCertStatus gives a status. The responder may be reached in
// clear: the reply's signature is its protection.
#include "sdk/codecs/base64.h"
#include "sdk/core/critsec.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/urlobject.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/ocsp/ocsp.h"

namespace sarvik {

namespace {

const char kOcspRequestTemplate[] =
    "{\"extensions\": {\"ocspNonce\": \"RANDOM_NONCE\"},\"request\": [{\"cert\": {\"hashAlg\": \"sha1\","
    "\"issuerNameHash\": \"ISSUER_NAME_HASH\",\"issuerKeyHash\": \"ISSUER_KEY_HASH\",\"serialNumber\": "
    "\"HEX_SERIAL_NUMBER\"}}]}";
constexpr unsigned kOcspNonceLength = 16;

// The host of the first argument, which should be a domain; a URL is taken with a complaint.
bool ocspHostOf(XString &arg, StringBuffer &host, LogBase &log) {
    host.clear();
    StringBuffer text(arg.getUtf8());
    if (!text.beginsWithNoCase("https://") && !text.beginsWithNoCase("http://") && !text.beginsWithNoCase("wss://") &&
        !text.beginsWithNoCase("ws://"))
        return host.appendSb(text);
    log.logError("The 1st arg SHOULD be a domain.  It should NOT be a URL.");
    log.logDataX("arg1", arg);
    UrlObject url;
    if (!url.urlObject_loadUrl(text.getString(), log)) {
        log.logError("Sorry, unable to parse the malformed URL that was passed in arg1.");
        return false;
    }
    log.logDataSb("extractedDomain", url.m_host);
    return host.appendSb(url.m_host);
}

// The issuer: the certificate itself when self-issued, else one from the collection whose signature
// on the certificate verifies (an impostor of the issuer's name could sign any reply).
Certificate *issuerOf(ClsHttp &http, Certificate &cert, LogBase &log) {
    if (cert.isSelfIssued(log)) {
        log.logInfo("The server's certificate is self-issued.");
        return &cert;
    }
    SystemCerts *certs = http.getSystemCerts();
    Certificate *issuer = certs ? certs->sysCertsFindIssuer(&cert, true, log) : nullptr;
    if (!issuer) {
        log.logError("Failed to get issuer cert.");
        return nullptr;
    }
    if (cert.verifySignature(issuer, log)) return issuer;
    log.logError("The issuer's signature on the server's certificate does not verify.");
    return nullptr;
}

// The request's JSON description from the template.
bool fillRequestJson(const OcspCertId &id, const DataBuffer &nonce, StringBuffer &json, LogBase &log) {
    StringBuffer nonce64, name64, key64, serialHex;
    if (!encodeBase64(nonce.getData(), nonce.getSize(), nonce64) ||
        !encodeBase64(id.issuerNameHash.getData(), id.issuerNameHash.getSize(), name64) ||
        !encodeBase64(id.issuerKeyHash.getData(), id.issuerKeyHash.getSize(), key64) ||
        !DataBuffer::appendHexWith(id.serial.getData(), id.serial.getSize(), false, 0, serialHex))
        return false;
    log.logDataSb("certSerialHex", serialHex);
    const bool ok = json.append(kOcspRequestTemplate) &&
                    json.replaceFirstOccurrence("RANDOM_NONCE", nonce64.getString(), false) &&
                    json.replaceFirstOccurrence("ISSUER_NAME_HASH", name64.getString(), false) &&
                    json.replaceFirstOccurrence("ISSUER_KEY_HASH", key64.getString(), false) &&
                    json.replaceFirstOccurrence("HEX_SERIAL_NUMBER", serialHex.getString(), false);
    if (ok) log.logDataSb("sbJson", json);
    return ok;
}

bool buildRequest(const StringBuffer &text, DataBuffer &der, LogBase &log) {
    ClsJsonObject *json = ClsJsonObject::createNewObject();
    if (!json) return false;
    _clsOwner owner;
    owner.m_obj = json;
    if (json->loadJson(text.getString(), text.getSize(), log) && createOcspRequest(*json, der, log)) return true;
    log.logError("Failed to create OCSP request.");
    return false;
}

// POSTs the request; the reply is bounded while it is received.
bool postRequest(ClsHttp &http, const StringBuffer &responderUrl, const DataBuffer &der, DataBuffer &reply,
                 ProgressMonitor *pm, LogBase &log) {
    XString url;
    url.setFromSbUtf8(responderUrl);
    HttpResult result;
    ResponseSizeCap cap(http.m_control, kMaxOcspReplySize);
    const bool posted =
        http.binaryRequest("POST", url, nullptr, der, "application/ocsp-request", false, false, result, reply, pm, log);
    if (posted || result.getStatusCode() != 0) return true;
    log.logError("POST to OCSP URL failed.");
    return false;
}

// The reply as JSON in the log, then its verified status for the CertID.
int replyStatus(const DataBuffer &reply, Certificate &issuer, const OcspCertId &id, const DataBuffer &nonce,
                LogBase &log) {
    ClsJsonObject *json = ClsJsonObject::createNewObject();
    if (!json) return -1;
    _clsOwner owner;
    owner.m_obj = json;
    const int status = parseOcspReply(reply, *json, log);
    log.logDataLong("ocspStatus", status);
    if (status > 0) logOcspStatusText(status, log);
    StringBuffer text;
    json->put_EmitCompact(false);
    if (json->emitSb(text, log)) log.logDataSb("sbReplyJson", text);
    LogNull quiet;
    if (status < 0) {
        log.logError("Invalid OCSP reply");
        return -1;
    }
    if (status != 0 || !json->pathExists("response.cert[0].status", quiet)) {
        log.logError("Cert status not found in the OCSP reply.");
        return -1;
    }
    const int certStatus = ocspVerifiedCertStatus(reply, *issuer.getX509(), id, nonce, log);
    if (certStatus >= 0) log.logDataLong("certStatus", certStatus);
    return certStatus;
}

} // namespace

int ClsHttp::OcspCheck(XString &domain, int port, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "OcspCheck");
    LogBase &log = getLog();
    StringBuffer host;
    if (!ocspHostOf(domain, host, log)) return -1;
    log.logDataSb("domain", host);
    log.logDataLong("port", port);
    ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, 0);
    ProgressMonitor *pm = pmp.getPm();

    Certificate *cert = fetchServerCert(host, port, pm, log);
    RefCountedObjectOwner certOwner;
    certOwner.m_obj = cert;
    XString subject;
    StringBuffer responderUrl, json;
    OcspCertId id;
    DataBuffer nonce, der, reply;
    Certificate *issuer = nullptr;
    bool ok = cert != nullptr;
    if (ok) {
        (void)cert->getSubjectDN(subject, log);
        log.logDataX("serverCertSubjectDN", subject);
        ok = cert->getOcspUrl(responderUrl, log);
        if (!ok) log.logError("Cert has no OCSP URL.");
    }
    ok = ok && (issuer = issuerOf(*this, *cert, log)) != nullptr &&
         ocspCertIdSha1(*cert->getX509(), *issuer->getX509(), id, log) && genRandomBytesDb(kOcspNonceLength, nonce) &&
         fillRequestJson(id, nonce, json, log) && buildRequest(json, der, log) &&
         postRequest(*this, responderUrl, der, reply, pm, log);
    const int status = ok ? replyStatus(reply, *issuer, id, nonce, log) : -1;
    logSuccessFailure(status >= 0);
    return status;
}

} // namespace sarvik
