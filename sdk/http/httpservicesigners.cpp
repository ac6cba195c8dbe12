// The Amazon Pay API's request signature (AMZN-PAY-RSASSA-PSS: a canonical request in the manner of
// AWS Signature Version 4, its SHA-256 signed with RSASSA-PSS, RFC 8017 §8.1, salt 20) and the Duo
// Security API's (HMAC-SHA1, RFC 2104, of a canonical text, sent as Basic credentials, RFC 7617).
#include "sdk/http/httpservicesigners.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/codecs/urlcoding.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/systime.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/hmac.h"
#include "sdk/crypto/md5.h"
#include "sdk/crypto/sha2.h"
#include "sdk/http/httpauth.h"
#include "sdk/http/httpaws.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpoauth1.h"
#include "sdk/http/httprequest.h"
#include "sdk/mime/mimeheader.h"
#include "sdk/mime/mimeids.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/rsakey.h"
#include "sdk/pubkey/rsapadding.h"

namespace sarvik {

namespace {

constexpr int kAmazonPayPssSaltLength = 20;

bool hostContains(const char *host, const StringBuffer &fragment) {
    return host && !fragment.isEmpty() && StringBuffer(host).containsNoCase(fragment.getString());
}

// The SHA-256 of what is written, so that a body is hashed where it lies and a file body as it is
// read.
class BodyDigestOutput : public _svOutput {
public:
    BodyDigestOutput() : m_sha(256) {}
    // Cannot fail, so a false from writeRequestBody in addAmazonPayAuth means that the body could
    // not be produced. The digest depends on the byte sequence alone, not on how it is split into
    // calls.
    bool writeBytes(const uint8_t *bytes, uint32_t count, _svIoParams &, LogBase &) override {
        m_sha.update(bytes, count);
        return true;
    }
    void final(uint8_t *digest) { m_sha.final(digest); }

private:
    _svSha2 m_sha;
};

// One signed header of Amazon Pay: its name and value normalised into the canonical headers and the
// signed-header list, and, when extra is given, sent as a line.
bool amzPaySignedHeaders(const char *name, const char *value, StringBuffer &canonHeaders, StringBuffer &signedList,
                         StringBuffer *extra, LogBase &log) {
    // Does not sort: the order of the calls becomes the order in both lists. The line in extra is
    // made from the same normalised name and value that go into the canonical headers, so what is
    // sent equals what is signed.
    LogContextExitor ctx(log, "amzPaySignedHeaders");
    StringBuffer n(name), v(value);
    n.toLowerCase();
    n.trimWhitespace();
    v.trimWhitespace();
    v.collapseWhitespace();
    // The semicolon goes in before each name but the first, giving "accept;content-type" with no
    // separator at the end, while each canonical header ends in a newline.
    return (signedList.isEmpty() || signedList.appendChar(';')) && signedList.appendSb(n) &&
           canonHeaders.append3(n.getString(), ":", v.getString()) && canonHeaders.appendChar('\n') &&
           (!extra || appendCredentialField(*extra, n.getString(), v.getString(), log));
}

// The suffixes are lower case, as is the host that addHostSpecificAuth passes down.
// "pay-api.amazon.eu" gives "EU", and "pay-api.amazon.com" falls through to "US".
const char *amazonPayRegion(const StringBuffer &host) {
    if (host.endsWith(".eu")) return "EU";
    if (host.endsWith(".jp")) return "JP";
    return "US";
}

// A non-empty key set by the application is kept, so a repeated POST can carry the same one.
// Otherwise a fresh UUID is made, whose 36 characters shrink to 32 hex digits without the hyphens.
bool amazonPayIdempotencyKey(MimeHeader *fields, StringBuffer &key) {
    LogNull quiet;
    if (fields && fields->getMimeFieldUtf8("x-amz-pay-idempotency-key", key, quiet) && !key.isEmpty()) return true;
    key.clear();
    if (!generateUuidV4Text(key)) return false;
    key.removeCharOccurrences('-');
    return true;
}

// Collects its output in lines and appends that to extra as the very last step, so an earlier
// failure leaves extra as it was and the caller can still use other credentials.
bool addAmazonPayAuth(const HostSignedRequest &r, HttpControl &control, const StringBuffer &host, StringBuffer &extra,
                      LogBase &log) {
    LogContextExitor ctx(log, "addAmazonPayAuth");
    HostAuthSettings &settings = control.m_hostAuth;
    if (settings.m_authPrivateKeyDer.isEmpty()) {
        log.logError("No private key set via SetAuthPrivateKey for the Amazon Pay authorization signature.");
        return false;
    }
    rsa_key key;
    LogNull quiet; // the loader would show the key it could not read
    if (!key.loadRsaDer(settings.m_authPrivateKeyDer, quiet) || !key.isPrivate()) {
        log.logError("Failed to parse RSA key for Amazon Pay signature.");
        return false;
    }

    // Signed headers go in by ascending name, as the canonical form requires: accept,
    // content-type, then the x-amz-pay names date, host, idempotency-key and region. A further one
    // must be added at its sorted place.
    StringBuffer canonHeaders, signedList, lines, value;
    bool ok = true;
    // Accept and Content-Type are signed with a null extra because the request's own header block
    // carries them; a line here would duplicate them.
    if (r.fields && r.fields->getMimeFieldUtf8("accept", value, quiet))
        ok = amzPaySignedHeaders("accept", value.getString(), canonHeaders, signedList, nullptr, log);
    // For "Content-Type: text/xml" and its CRLF the value starts at the space after the colon;
    // trimming drops that space and the CRLF. An empty line has no colon, so no content-type is
    // signed.
    const char *colon = r.contentTypeLine ? std::strchr(r.contentTypeLine, ':') : nullptr;
    if (ok && colon) ok = amzPaySignedHeaders("content-type", colon + 1, canonHeaders, signedList, nullptr, log);
    SarvikSysTime now;
    now.setToCurrentUtc();
    StringBuffer date, idempotencyKey;
    ok = ok && now.appendTimestampUtc(date) &&
         amzPaySignedHeaders("x-amz-pay-date", date.getString(), canonHeaders, signedList, &lines, log) &&
         amzPaySignedHeaders("x-amz-pay-host", host.getString(), canonHeaders, signedList, &lines, log);
    if (ok && StringBuffer(r.verb).equalsIgnoreCase("POST"))
        ok = amazonPayIdempotencyKey(r.fields, idempotencyKey) &&
             amzPaySignedHeaders("x-amz-pay-idempotency-key", idempotencyKey.getString(), canonHeaders, signedList,
                                 &lines, log);
    ok = ok && amzPaySignedHeaders("x-amz-pay-region", amazonPayRegion(host), canonHeaders, signedList, &lines, log);
    if (!ok) return false;
    if (log.isVerbose()) {
        log.logDataSb("sbCanonHeaders", canonHeaders);
        log.logDataSb("sbCanonHeaderList", signedList);
    }

    StringBuffer path(r.pathWithQuery), query, canonQuery;
    log.logDataSb("path", path);
    // q points into path's own buffer, so the query is copied out before path is cut at the '?'.
    const char *q = path.findChar('?');
    if (q && !query.setString(q + 1)) return false;
    path.chopAtFirstChar('?');
    query.trimWhitespace();
    log.logDataSb("canonicalUri", path);
    log.logDataSb("queryParams", query);
    if (!query.isEmpty() && !buildAwsCanonicalQueryParams(query.getString(), canonQuery, log)) return false;

    BodyDigestOutput body;
    _svIoParams io(nullptr);
    // With no request object nothing is written, and the digest below is the SHA-256 of zero
    // bytes, which the canonical request needs all the same.
    if (r.req && !r.req->m_data.writeRequestBody(r.bodyKind, body, io, log)) {
        log.logError("Failed to get the request body for the Amazon Pay signature.");
        return false;
    }
    uint8_t bodyDigest[32];
    body.final(bodyDigest);
    StringBuffer verb(r.verb), canonical, toSign;
    verb.toUpperCase();
    verb.trimWhitespace();
    // The lines are verb, path, query (possibly empty), headers, an empty line, the header names
    // and the body hash in hex, with no newline after it. canonHeaders already ends in a newline,
    // so the extra one makes the empty line. toSign then holds the algorithm name, a newline and
    // the hex SHA-256 of the canonical request.
    ok = canonical.append2(verb.getString(), "\n") && canonical.append2(path.getString(), "\n") &&
         canonical.append2(canonQuery.getString(), "\n") && canonical.appendSb(canonHeaders) &&
         canonical.appendChar('\n') && canonical.append2(signedList.getString(), "\n") &&
         toLowerHex(bodyDigest, sizeof bodyDigest, canonical) && toSign.append("AMZN-PAY-RSASSA-PSS\n") &&
         sha256HexLower(canonical, toSign);
    if (!ok) return false;
    if (log.isVerbose()) {
        log.logDataSb("canonicalRequest", canonical);
        log.logDataSb("stringToSign", toSign);
    }
    uint8_t digest[32];
    hashBytes(toSign.getString(), toSign.getSize(), kHashSha256, digest);
    DataBuffer signature;
    if (!Rsa2::padAndSignHash(digest, sizeof digest, kRsaPss, kHashSha256, kAmazonPayPssSaltLength, key, 1, false,
                              signature, log)) {
        log.logError("Failed to create the AMZN-PAY-RSASSA-PSS signature.");
        return false;
    }
    StringBuffer authorization("AMZN-PAY-RSASSA-PSS PublicKeyId=");
    return authorization.append3(settings.m_authPublicKeyId.getString(), ", SignedHeaders=", signedList.getString()) &&
           authorization.append(", Signature=") &&
           authorization.appendBase64(signature.getData(), signature.getSize()) &&
           appendCredentialField(lines, "Authorization", authorization.getString(), log) && extra.appendSb(lines);
}

// The request object's parameters as UTF-8 form data, leaving the text its body was made of as it
// was.
bool encodedRequestParams(_svHttpRequest &req, StringBuffer &out, LogBase &log) {
    HttpRequestData &data = req.m_data;
    StringBuffer kept;
    // The copy comes first, so a failure here returns before the request object is touched;
    // further down the text is put back whether or not the encoding worked.
    if (!kept.setSb(data.m_paramsText)) return false;
    const bool ok = data.genUrlEncodedBody(out, "utf-8", log);
    data.m_paramsText.takeSb(kept);
    return ok;
}

bool addDuoSecurityAuth(const HostSignedRequest &r, HttpControl &control, const StringBuffer &host,
                        const StringBuffer &encodedParams, StringBuffer &extra, LogBase &log) {
    LogContextExitor ctx(log, "addDuoSecurityAuth");
    SarvikSysTime now;
    now.setToCurrentUtc();
    StringBuffer date, path(r.pathWithQuery), params, text, lines;
    // The same date string goes into the Date line and the signed text; formatting the time twice
    // could give two different seconds.
    if (!now.getRfc822String(date) || !appendCredentialField(lines, "Date", date.getString(), log)) return false;
    log.logDataSb("path", path);
    const char *q = path.findChar('?');
    // On a POST whose parameters are the body, the target has no query to read them from, so
    // encoded parameters are used when there are some. Otherwise the query is taken:
    // "/auth/v2/check?a=1" gives "a=1".
    if (encodedParams.isEmpty() && q) {
        if (!params.setString(q + 1)) return false;
        params.trimWhitespace();
        log.logDataSb("queryParams", params);
    } else if (!params.setSb(encodedParams)) {
        return false;
    }
    path.chopAtFirstChar('?');
    log.logDataSb("canonicalUri", path);
    bool ok = text.append2(date.getString(), "\n") && text.append2(r.verb, "\n") &&
              text.append2(host.getString(), "\n") && text.append2(path.getString(), "\n");
    if (ok && !params.isEmpty()) ok = buildAwsCanonicalQueryParams(params.getString(), text, log);
    if (!ok) return false;
    log.logDataSb("hmacData", text);

    XString password, signature;
    password.setSecure(true);
    signature.setSecure(true);
    uint8_t mac[20];
    StringBuffer hex;
    hex.setSecure(true);
    // The password is the HMAC key. The 20 MAC bytes become 40 lower-case hex digits, and that
    // text is then the password of the Basic credentials.
    if (!control.getPassword(password, log) ||
        !Hmac::hmacSha1(password.getUtf8(), password.getSizeUtf8(), text.getString(), text.getSize(), mac, log) ||
        !toLowerHex(mac, sizeof mac, hex) || !signature.setFromUtf8(hex.getString()))
        return false;
    // The signature stands in for the password; the stored password is never changed.
    return addBasicAuthHeaderWithPassword(control, r.tls, signature, lines, log, nullptr) && extra.appendSb(lines);
}

} // namespace

// The first fragment ends in a dot so that it covers the .com, .eu and .jp hosts alike;
// "duosecurity.com" also covers its subdomains.
HostAuthSettings::HostAuthSettings() {
    m_authPrivateKeyDer.setSecure(true);
    // The services' public hosts, so that signing works unconfigured.
    (void)m_amazonPayHostPrefix.setString("pay-api.amazon.");
    (void)m_duoHostDomain.setString("duosecurity.com");
    (void)m_mastercardHost.setString("api.mastercard.com");
}

HostAuthSettings::~HostAuthSettings() {
    m_authPrivateKeyDer.secureClear();
}

bool HostAuthSettings::isAmazonPayHost(const char *host) const {
    return hostContains(host, m_amazonPayHostPrefix);
}

bool HostAuthSettings::isDuoHost(const char *host) const {
    return hostContains(host, m_duoHostDomain);
}

bool HostAuthSettings::isMastercardHost(const char *host) const {
    return hostContains(host, m_mastercardHost);
}

// Tests the hosts in the order addHostSpecificAuth does, so a host that matches both fragments is
// treated as Amazon Pay in both places. Left in, an application's Date would stand beside the one
// the Duo signer appends.
void removeHostSignedFields(const HostAuthSettings &settings, const char *host, MimeHeader &fields) {
    if (settings.isAmazonPayHost(host)) {
        for (const char *name :
             {"x-amz-pay-date", "x-amz-pay-host", "x-amz-pay-region", "Accept-Encoding", "Content-Encoding"})
            fields.removeMimeField(name, true);
    } else if (settings.isDuoHost(host)) {
        fields.removeMimeField("Date", true);
    }
}

// The host is lower-cased once here, and the signers use this form both in the signed text and for
// the region test.
bool addHostSpecificAuth(const HostSignedRequest &r, HttpControl &control, StringBuffer &extra, LogBase &log) {
    StringBuffer host(r.host);
    host.toLowerCase();
    const HostAuthSettings &settings = control.m_hostAuth;
    if (settings.isAmazonPayHost(host.getString())) return addAmazonPayAuth(r, control, host, extra, log);
    if (!settings.isDuoHost(host.getString())) return false;
    StringBuffer path(r.pathWithQuery);
    path.chopAtFirstChar('?');
    // The query is cut off first, so "/auth/v2/ping?x=1" counts too. The result is true with extra
    // unchanged, which settles the request without other credentials.
    if (path.endsWith("/ping")) return true;
    StringBuffer encoded;
    if (r.req && r.req->m_data.getNumParams() > 0) {
        if (!encodedRequestParams(*r.req, encoded, log)) return false;
        log.logDataSb("sbEncodedData", encoded);
    }
    return addDuoSecurityAuth(r, control, host, encoded, extra, log);
}

} // namespace sarvik
