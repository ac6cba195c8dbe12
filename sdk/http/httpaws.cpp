// AWS Signature Version 2 (HMAC-SHA1 over method, content MD5 and type, date, the x-amz- fields and
// the resource) and Version 4 (the canonical request of method, URI, query, signed fields and
// payload hash, signed with a key derived from the secret, the date, region and service).
#include "sdk/http/httpaws.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sdk/codecs/base64.h"
#include "sdk/codecs/urlcoding.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datetext.h"
#include "sdk/core/log.h"
#include "sdk/core/systime.h"
#include "sdk/crypto/hmac.h"
#include "sdk/crypto/md5.h"
#include "sdk/crypto/sha2.h"
#include "sdk/mime/mimeheader.h"

namespace sarvik {

namespace {

// Compares against ASCII ranges directly, so the answer does not depend on the locale.
// awsUriEncode uses it to tell a finished escape such as %2F from a bare percent sign.
bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Changes only a to f; digits and capitals pass through, so the escape %2f becomes %2F while %27
// stays as it is.
char upperHex(char c) {
    return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The characters awsUriEncode copies unchanged. The slash is not among them, so a slash in a query
// name or value becomes %2F.
bool isAwsUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Chooses the fields Version 4 signs. A field that fails this test, such as User-Agent, can still
// be in the request but is not covered by the signature.
bool isAwsFieldName(const StringBuffer &name) {
    return name.beginsWithNoCase("x-amz-") || name.equalsIgnoreCase("host") || name.equalsIgnoreCase("content-type") ||
           name.equalsIgnoreCase("content-md5");
}

// The query's items, split at '&' (not inside double quotes, not after a backslash), sorted
// byte-wise as they are; empty items are dropped.
std::vector<std::string> sortedQueryItems(const char *query) {
    std::vector<std::string> items;
    std::string item;
    bool quoted = false;
    for (const char *p = query ? query : ""; *p; ++p) {
        // A backslash and the character after it are copied as a pair, so an escaped '&' does not
        // split and an escaped quote does not toggle the quoted state. A backslash at the very end
        // has no partner and is copied as an ordinary character.
        if (*p == '\\' && p[1]) {
            item.push_back(*p++);
            item.push_back(*p);
            continue;
        }
        // The quote itself stays in the item. An unclosed quote keeps the state on to the end, so
        // later '&' characters become part of that last item.
        if (*p == '"') quoted = !quoted;
        if (*p == '&' && !quoted) {
            // The move leaves item in an unspecified state, so the clear after it is needed before
            // the next characters are added.
            if (!item.empty()) items.push_back(std::move(item));
            item.clear();
            continue;
        }
        item.push_back(*p);
    }
    // The last item has no '&' after it and must be added here.
    if (!item.empty()) items.push_back(std::move(item));
    std::sort(items.begin(), items.end());
    return items;
}

bool encodeString(const std::string &s, StringBuffer &out) {
    return awsUriEncode(s.data(), static_cast<uint32_t>(s.size()), out);
}

// The canonical query: the items sorted byte-wise, each name=value URI-encoded, and an item without
// '=' given the empty value the service signs it with. decodeValues URL-decodes each value first;
// verbose, when given, logs each item's name and value.
bool appendCanonicalQuery(const char *query, bool decodeValues, LogBase *verbose, StringBuffer &out) {
    // Once an append fails, ok stays false and the remaining appends are skipped by short-circuit.
    // The output may then hold a partial query, so callers must check the result.
    bool ok = true;
    bool first = true;
    for (const std::string &item : sortedQueryItems(query)) {
        if (!first) ok = ok && out.appendChar('&');
        first = false;
        // Splits at the first '=' only: "a=b=c" gives the name "a" and the value "b=c", written as
        // "a=b%3Dc". Without '=' the search yields npos and substr takes the whole item as the
        // name, so "acl" is written as "acl=".
        const size_t eq = item.find('=');
        const std::string name = item.substr(0, eq);
        StringBuffer value;
        if (eq != std::string::npos) {
            ok = ok && value.append(item.c_str() + eq + 1);
            // Decoding before encoding brings different spellings of a value to one form: "%41"
            // becomes "A". Without decoding, awsUriEncode keeps the existing escape and "%41"
            // stays.
            if (decodeValues) ok = ok && urlDecodeSb(value);
        }
        if (verbose) {
            verbose->logDataStr("name", name.c_str());
            if (eq == std::string::npos)
                verbose->logDataStr("value", "<empty>");
            else
                verbose->logDataSb("value", value);
        }
        ok = ok && encodeString(name, out) && out.appendChar('=') &&
             awsUriEncode(value.getString(), value.getSize(), out);
    }
    return ok;
}

bool isAmzFieldName(const StringBuffer &name) {
    return name.beginsWithNoCase("x-amz-");
}

// The wanted fields as "name:value" lines, names trimmed, lower-cased and sorted, one per name (its
// first field). collapseAndMark also makes inner runs of white space in a value one space and marks
// the field to go out as it is, never as encoded words; signedNames, when given, gets the names
// joined by ';'.
bool sortedFieldLines(MimeHeader &fields, bool (*wanted)(const StringBuffer &), bool collapseAndMark,
                      StringBuffer &lines, StringBuffer *signedNames) {
    // Works on copies of names and values, so trimming and lower-casing never change the fields
    // themselves. For example, "X-Amz-B: 1", "x-amz-a: 2" and "x-amz-b: 3" give the lines
    // "x-amz-a:2" and "x-amz-b:1".
    std::vector<std::pair<std::string, std::string>> found;
    for (int i = 0; i < fields.getNumFields(); ++i) {
        MimeField *f = fields.getMimeFieldAt(i);
        if (!f || !wanted(f->m_mfName)) continue;
        StringBuffer name, value;
        if (!name.setSb(f->m_mfName) || !value.setSb(f->m_value)) return false;
        name.trimWhitespace();
        name.toLowerCase();
        if (collapseAndMark) {
            // This changes the caller's field, not the copy: a value rewritten as encoded words
            // when sent would no longer match the signed one.
            f->m_allowEncoding = false;
            value.collapseWhitespace();
        }
        value.trimWhitespace();
        found.emplace_back(name.getString(), value.getString());
    }
    // The sort must be stable, since fields with equal names then keep their header order and the
    // duplicate test below keeps the first of them.
    std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    bool ok = true;
    for (size_t i = 0; i < found.size(); ++i) {
        if (i > 0 && found[i].first == found[i - 1].first) continue;
        ok = ok && lines.append3(found[i].first.c_str(), ":", found[i].second.c_str()) && lines.appendChar('\n');
        if (signedNames)
            ok = ok && (signedNames->isEmpty() || signedNames->appendChar(';')) &&
                 signedNames->append(found[i].first.c_str());
    }
    return ok;
}

// Whether the ';'-joined names hold the name.
bool namesInclude(const StringBuffer &names, const char *name) {
    // Both sides are wrapped in ';' so that only whole names match. Searching for "x-amz-date"
    // would otherwise also succeed on a longer name such as "x-amz-date-extra".
    StringBuffer list(";"), wanted(";");
    return list.appendSb(names) && list.appendChar(';') && wanted.append2(name, ";") &&
           list.contains(wanted.getString());
}

// The resource as Version 2 signs it: the path strictly percent-encoded, the sub-resources after
// '?' with the strict query set.
bool encodedResourceV2(const char *resource, StringBuffer &out) {
    // For "/bucket/key?acl" the query becomes "?acl", and shortening the path by its 4 characters
    // leaves "/bucket/key". The query must be copied before the path is shortened, because q
    // points into the path's own buffer.
    StringBuffer path(resource), query;
    const char *q = path.findChar('?');
    if (q) {
        if (!query.append(q)) return false;
        path.shorten(query.getSize());
    }
    return path.percentEncodeStrict() && query.percentEncodeQueryStrict() && out.appendSb(path) && out.appendSb(query);
}

// kSigning = HMAC chain over date stamp, region, service and "aws4_request", keyed first by "AWS4" and
// the secret; then the hex signature of the string to sign. Every key is wiped.
bool signV4(XString &secret, const StringBuffer &dateStamp, const StringBuffer &region, const StringBuffer &service,
            const StringBuffer &stringToSign, StringBuffer &signatureHex, LogBase &log) {
    // Holds the secret with its prefix, so it is marked secure before anything is put in it and
    // cleared before the function returns.
    StringBuffer firstKey;
    firstKey.setSecure(true);
    // k is the key of the current step and next receives its result, so no HMAC call writes over
    // the key it is reading.
    uint8_t k[32], next[32];
    bool ok =
        firstKey.append2("AWS4", secret.getUtf8()) &&
        Hmac::hmacSha256(firstKey.getString(), firstKey.getSize(), dateStamp.getString(), dateStamp.getSize(), k, log);
    // The order is fixed by the algorithm and must match the scope built in awsAuthHeaderV4: date,
    // region, service, then the terminator. A different order gives a different key and a
    // signature the service rejects.
    const StringBuffer *steps[] = {&region, &service};
    for (const StringBuffer *step : steps) {
        ok = ok && Hmac::hmacSha256(k, sizeof k, step->getString(), step->getSize(), next, log);
        std::memcpy(k, next, sizeof k);
    }
    // 12 is the length of "aws4_request" without its terminating zero.
    ok = ok && Hmac::hmacSha256(k, sizeof k, "aws4_request", 12, next, log);
    std::memcpy(k, next, sizeof k);
    uint8_t signature[32];
    ok = ok && Hmac::hmacSha256(k, sizeof k, stringToSign.getString(), stringToSign.getSize(), signature, log) &&
         toLowerHex(signature, sizeof signature, signatureHex);
    // No step above returns early, so the wiping runs on failure as well as on success.
    secureWipe(k, sizeof k);
    secureWipe(next, sizeof next);
    firstKey.secureClear();
    return ok;
}

} // namespace

// Until other values are set, the object signs with Version 4 for the s3 service in us-east-1. The
// secret is marked secure here, before a key can be stored in it.
_svAwsS3::_svAwsS3() : m_signatureVersion(4), m_region("us-east-1"), m_service("s3"), m_stampedV4Fields(false) {
    m_secretKey.setSecure(true);
}

_svAwsS3::~_svAwsS3() = default;

// Appends to out and stops at the first failed append. A space becomes %20, "%2f" becomes %2F
// rather than %252F, and "%zz" becomes "%25zz". Because complete escapes are kept, encoding text
// that is already encoded does not escape it twice.
bool awsUriEncode(const char *text, uint32_t length, StringBuffer &out) {
    static const char hex[] = "0123456789ABCDEF";
    bool ok = true;
    for (uint32_t i = 0; ok && i < length; ++i) {
        const char c = text[i];
        if (isAwsUnreserved(c)) {
            ok = out.appendChar(c);
        } else if (c == '%' && i + 2 < length && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
            ok = out.appendChar3('%', upperHex(text[i + 1]), upperHex(text[i + 2]));
            i += 2;
        } else {
            // char may be signed, so the byte is made unsigned before it indexes the table. Byte
            // 0xC3 gives hex[12] and hex[3], that is %C3.
            const uint8_t b = static_cast<uint8_t>(c);
            ok = out.appendChar3('%', hex[b >> 4], hex[b & 15]);
        }
    }
    return ok;
}

bool buildAwsCanonicalQueryParams(const char *query, StringBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "buildAwsCanonicalQueryParams");
    log.logDataStr("queryParams", query);
    // Remembers how much out already held, because the result is appended and only the new part is
    // to be logged.
    const StringBuffer before(out.getString());
    const bool ok = appendCanonicalQuery(query, true, log.isVerbose() ? &log : nullptr, out);
    log.logDataStr("canonicalizedQueryParams", out.getString() + before.getSize());
    return ok;
}

// Returns true only when the body is a RequestTimeTooSkewed error with two readable times; the
// difference is then stored in the log object, where awsAuthHeaderV4 picks it up for its next
// timestamp. On any false return the stored skew is left as it was.
bool checkClockSkew(const uint8_t *body, uint32_t length, LogBase &log) {
    // The service names the error within its first lines.
    const uint32_t head = length < 2000 ? length : 2000;
    // Only the head is copied for the first test, so a large body without the error name is not
    // copied whole.
    StringBuffer start;
    if (!body || !start.appendN(body, head) || !start.contains("RequestTimeTooSkewed")) return false;
    StringBuffer text, requestTime, serverTime;
    if (!text.appendN(body, length) || !text.getBetween("<RequestTime>", "</RequestTime>", requestTime) ||
        !text.getBetween("<ServerTime>", "</ServerTime>", serverTime) || requestTime.isEmpty() || serverTime.isEmpty())
        return false;
    SarvikSysTime request, server;
    if (!parseIso8601Date(requestTime.getString(), request, nullptr)) {
        log.logError("Failed to parse AWS error response RequestTime.");
        log.logDataSb("requestTime", requestTime);
        return false;
    }
    if (!parseIso8601Date(serverTime.getString(), server, nullptr)) {
        log.logError("Failed to parse AWS error response ServerTime.");
        log.logDataSb("serverTime", serverTime);
        return false;
    }
    StringBuffer r2, s2;
    if (request.appendTimestampUtc(r2)) log.logDataSb("requestTime2", r2);
    if (server.appendTimestampUtc(s2)) log.logDataSb("serverTime2", s2);
    // Positive when the request's clock runs ahead. A request time of 12:10:00 against a server
    // time of 12:00:00 gives 600, and the signer later subtracts those 600 seconds.
    int64_t skew = request.toUnixSeconds() - server.toUnixSeconds();
    // The log keeps 32 bits; a difference beyond that is no clock to correct by.
    if (skew > INT32_MAX || skew < -INT32_MAX) skew = 0;
    log.setClockSkew(static_cast<int32_t>(skew));
    log.logDataLong("amzClockSkew", static_cast<int32_t>(skew));
    return true;
}

bool checkClockSkew(XString &text, LogBase &log) {
    return checkClockSkew(reinterpret_cast<const uint8_t *>(text.getUtf8()), text.getSizeUtf8(), log);
}

// Appends 64 hex digits to out without clearing it; awsAuthHeaderV4 relies on this to put the hash
// at the end of its string to sign.
bool sha256HexLower(const void *data, uint32_t length, StringBuffer &out) {
    uint8_t digest[32];
    return _svSha2::calcSha256Bytes(data, length, digest) && toLowerHex(digest, sizeof digest, out);
}

bool sha256HexLower(const StringBuffer &text, StringBuffer &out) {
    return sha256HexLower(text.getString(), text.getSize(), out);
}

// Returns nothing, so a caller recognises failure by an empty outAuth. outMd5 receives the
// Content-MD5 value that was signed, and the request has to carry the same one or the signature
// will not match.
void _svAwsS3::awsAuthHeaderV2(const char *verb, MimeHeader &fields, const char *resource, const uint8_t *body,
                               uint32_t bodyLen, const char *contentMd5, const char *contentType, const char *date,
                               StringBuffer &outMd5, StringBuffer &outAuth, LogBase &log) {
    LogContextExitor ctx(log, "awsAuthHeaderV2");
    if (log.isVerbose()) {
        if (resource)
            log.logDataStr("resource", resource);
        else
            log.logInfo("resource is NULL.");
    }
    outMd5.clear();
    outAuth.clear();
    StringBuffer amzHeaders;
    bool ok = sortedFieldLines(fields, isAmzFieldName, false, amzHeaders, nullptr);
    if (ok && log.isVerbose() && !amzHeaders.isEmpty()) log.logDataSb("sbAmzHeaders", amzHeaders);

    StringBuffer toSign;
    {
        LogContextExitor buildCtx(log, "s3_buildStringToSign");
        // With an x-amz-date field the service takes that one, among the x-amz- lines, and an empty
        // Date line.
        const bool amzDate = fields.hasField("x-amz-date", log);
        // Every line keeps its newline even when its value is empty. A GET of "/bucket/key" with
        // no MD5, type or x-amz- fields signs "GET", two empty lines, the date and then the
        // resource.
        ok = ok && toSign.append2(verb, "\n");
        // A body that is given takes precedence: its MD5 is computed and contentMd5 is ignored,
        // even when bodyLen is 0. With neither, the MD5 line stays empty.
        if (body) {
            uint8_t digest[16];
            _svMd5 md5;
            md5.digestBytes(body, bodyLen, digest);
            ok = ok && outMd5.appendBase64(digest, sizeof digest);
        } else if (contentMd5) {
            ok = ok && outMd5.append(contentMd5);
        }
        ok = ok && toSign.appendSb(outMd5) && toSign.appendChar('\n') && toSign.append(contentType) &&
             toSign.appendChar('\n') && (amzDate || toSign.append(date)) && toSign.appendChar('\n') &&
             toSign.appendSb(amzHeaders) && encodedResourceV2(resource ? resource : "", toSign);
        if (ok && log.isVerbose()) log.logDataSb("stringToSign", toSign);
    }

    StringBuffer secret;
    secret.setSecure(true);
    uint8_t mac[20];
    ok = ok && secret.append(m_secretKey.getUtf8()) &&
         Hmac::hmacSha1(secret.getString(), secret.getSize(), toSign.getString(), toSign.getSize(), mac, log);
    // Cleared before the result is looked at, so the copy of the secret does not outlive the HMAC
    // on either path.
    secret.secureClear();
    ok = ok && outAuth.append3("AWS ", m_accessKey.getUtf8(), ":") && outAuth.appendBase64(mac, sizeof mac);
    if (!ok) {
        log.logError("Out of memory for the Version 2 signature.");
        outAuth.clear();
    }
}

// Stamps the date and payload hash into the fields, builds the canonical request from them, hashes
// it into the string to sign and signs that. The stamping must come first because both fields are
// themselves signed. The caller must send the fields as this call leaves them; changing a signed
// one afterwards invalidates the signature.
bool _svAwsS3::awsAuthHeaderV4(const char *verb, const char *canonicalUri, const char *canonicalQuery,
                               MimeHeader &fields, const uint8_t *body, uint32_t bodyLen, StringBuffer &payloadHash,
                               StringBuffer &outAuth, LogBase &log) {
    LogContextExitor ctx(log, "awsAuthHeaderV4");
    outAuth.clear();
    if (log.isVerbose()) {
        log.logDataStr("canonicalUri", canonicalUri);
        log.logDataStr("canonicalQueryString", canonicalQuery);
    }
    SarvikSysTime now;
    now.setToCurrentUtc();
    // The skew is request time minus server time, so its negative brings the local clock to the
    // server's. A stored skew of 600 sets the timestamp ten minutes back.
    if (log.getClockSkew() != 0) (void)now.addSeconds(-static_cast<int64_t>(log.getClockSkew()));
    StringBuffer amzDate;
    bool ok = now.appendTimestampUtc(amzDate);
    ok = ok && fields.replaceMimeFieldUtf8("x-amz-date", amzDate.getString(), log);

    // A hash supplied by the caller is used as it is and the body is not read. Otherwise the body
    // is hashed, and a missing or empty one gets the hash of zero bytes, since the algorithm needs
    // a value here too.
    if (payloadHash.isEmpty()) {
        const bool hasBody = body && bodyLen != 0;
        LogContextExitor hashCtx(log, "sha256_hash", hasBody);
        ok = ok && sha256HexLower(body, hasBody ? bodyLen : 0, payloadHash);
    }
    ok = ok && fields.replaceMimeFieldUtf8("x-amz-content-sha256", payloadHash.getString(), log);
    // Set before the checks below, so it is already true when one of them makes the call fail.
    m_stampedV4Fields = true;

    StringBuffer headers, signedNames;
    {
        LogContextExitor headersCtx(log, "constructAmzHeadersV4");
        ok = ok && sortedFieldLines(fields, isAwsFieldName, true, headers, &signedNames);
        // Tested only while ok holds, so an earlier failure is reported at the end of the function
        // and not as a missing field. outAuth was cleared at the start and is still empty on this
        // return.
        if (ok && !namesInclude(signedNames, "host")) {
            log.logError("The AWS Signature Version 4 algorithm requires the HOST header to be present.");
            return false;
        }
        if (ok && !namesInclude(signedNames, "x-amz-content-sha256")) {
            log.logError(
                "The AWS Signature Version 4 algorithm requires the x-amz-content-sha256 header to be present.");
            return false;
        }
        if (ok && log.isVerbose()) {
            log.logDataSb("sbAmzHeaders", headers);
            log.logDataSb("sbSignedHeaders", signedNames);
        }
    }

    StringBuffer method(verb), uri(canonicalUri), request;
    method.trimWhitespace();
    method.toUpperCase();
    // Each field line already ends in a newline, so the one appended after headers makes the blank
    // line the canonical request requires before the signed names.
    ok = ok && uri.percentEncodeStrict() && request.appendSb(method) && request.appendChar('\n') &&
         request.appendSb(uri) && request.appendChar('\n') &&
         appendCanonicalQuery(canonicalQuery, false, nullptr, request) && request.appendChar('\n') &&
         request.appendSb(headers) && request.appendChar('\n') && request.appendSb(signedNames) &&
         request.appendChar('\n') && request.appendSb(payloadHash);
    if (ok && log.isVerbose()) log.logDataSb("canonicalRequest", request);

    StringBuffer dateStamp(amzDate.getString()), scope, toSign, signature;
    // Keeps the date before the 'T'. Taking it from the same timestamp as x-amz-date keeps the
    // scope, the signing key and the field in agreement, even when the call runs across midnight.
    dateStamp.chopAtFirstChar('T');
    ok = ok && scope.append3(dateStamp.getString(), "/", m_region.getString()) &&
         scope.append3("/", m_service.getString(), "/aws4_request");
    // Four lines: the algorithm, the timestamp, the scope and the hex SHA-256 of the canonical
    // request. The last has no newline after it.
    ok = ok && toSign.append3("AWS4-HMAC-SHA256\n", amzDate.getString(), "\n") && toSign.appendSb(scope) &&
         toSign.appendChar('\n') && sha256HexLower(request, toSign);
    if (ok && log.isVerbose()) log.logDataSb("stringToSign", toSign);
    ok = ok && signV4(m_secretKey, dateStamp, m_region, m_service, toSign, signature, log);
    if (ok) log.logDataSb("finalSignature", signature);
    // The scope and signed names are the very strings that were signed; the service uses them to
    // rebuild the key and the canonical request.
    ok = ok && outAuth.append3("AWS4-HMAC-SHA256 Credential=", m_accessKey.getUtf8(), "/") && outAuth.appendSb(scope) &&
         outAuth.append2(",SignedHeaders=", signedNames.getString()) &&
         outAuth.append2(",Signature=", signature.getString());
    if (!ok) {
        log.logError("Out of memory for the Version 4 signature.");
        outAuth.clear();
        return false;
    }
    log.logDataSb("authHeaderValue", outAuth);
    return true;
}

} // namespace sarvik
