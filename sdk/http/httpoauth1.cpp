// OAuth 1.0a signatures (RFC 5849 §3.4): the signature base string of the verb, the base URI and
// the sorted, encoded parameters; HMAC-SHA1 or HMAC-SHA256 over it with the consumer and token
// secrets, or RSASSA-PKCS1-v1_5 (RFC 8017) with SHA-1 or SHA-256; the "OAuth" Authorization value
// (RFC 5849 §3.5.1). HTTP signatures: an HMAC (RFC 2104) over the configured request lines.
#include "sdk/http/httpoauth1.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "sdk/codecs/base64.h"
#include "sdk/codecs/urlcoding.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/systime.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/hmac.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httprequest.h"
#include "sdk/mime/mimeheader.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/rsakey.h"
#include "sdk/pubkey/rsapadding.h"

namespace sarvik {

namespace {

// The string to sign may hold a whole request body: the log keeps its start.
constexpr uint32_t kLoggedStringToSign = 1000;

// RFC 5849 §3.6: everything but the unreserved characters as %XX.
bool oauthEncode(const std::string &text, StringBuffer &out) {
    return urlEncodeUnreserved(text.data(), text.size(), out);
}

// The same encoding as a std::string, so that encoded names and values can be sorted as pairs.
std::string oauthEncoded(const std::string &text) {
    StringBuffer sb;
    if (!oauthEncode(text, sb)) return std::string();
    return std::string(sb.getString(), sb.getSize());
}

std::string oauthText(const StringBuffer &sb) {
    return std::string(sb.getString(), sb.getSize());
}

// A decoded query component: '+' is a space.
std::string urlDecoded(const char *p, size_t n) {
    // The piece lies inside a longer query and has no terminator of its own; the decoder takes a C
    // string, so it gets a terminated copy.
    const std::string piece(p, n);
    DataBuffer out;
    if (!urlDecodeAppend(piece.c_str(), out)) return std::string();
    return std::string(reinterpret_cast<const char *>(out.getData()), out.getSize());
}

// Whatever goes between the quotes of a header parameter must stay there and on its line.
bool fitsQuoted(const std::string &value) {
    // The bytes are read as unsigned, so those of UTF-8 text (0x80 and up) pass; as signed chars
    // they would be negative and fail the test against 0x20.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
    return true;
}

// Picks what may stand in the Authorization header: "oauth_nonce" and "realm" pass, while a query
// parameter such as "page" is signed but stays in the URL.
bool isOAuthHeaderParam(const std::string &key) {
    return key.compare(0, 6, "oauth_") == 0 || key == "realm";
}

// Works by substring on a name already in lower case: "hmac-sha512" gives SHA-512, and a name with
// neither sha384 nor sha512 in it falls back to SHA-256.
int signatureHashId(const StringBuffer &algorithm) {
    if (algorithm.contains("sha384")) return kHashSha384;
    if (algorithm.contains("sha512")) return kHashSha512;
    return kHashSha256;
}

// One line of the string to sign for a configured name, or false with the reason logged.
bool appendSignedLine(const StringBuffer &name, const SignatureSubject &s, StringBuffer &toSign, LogBase &log) {
    // The names arrive in lower case, so exact comparison is enough. "(body)" stands for the
    // request body itself and not for a header field; without a request object it adds no line.
    if (name.equals("(body)")) {
        LogContextExitor ctx(log, "body");
        if (!s.req) return true;
        DataBuffer body;
        if (!requestBodyForSigning(*s.req, s.bodyKind, body, log)) {
            log.logError("Failed to get request body for HTTP signature.");
            return true;
        }
        if (std::memchr(body.getData(), 0, body.getSize())) log.logError("request body contains NULL bytes!");
        // Every signed line ends in one LF. A body "a" becomes "a" and LF, while a body that
        // already ends in LF gets no second one.
        const bool endsInLf = !body.isEmpty() && body.getData()[body.getSize() - 1] == '\n';
        return toSign.appendN(body.getData(), body.getSize()) && (endsInLf || toSign.appendChar('\n'));
    }
    // Matches the name with or without its parentheses; the signed line has them in both cases,
    // for example "(request-target): post /items".
    if (name.contains("request-target")) {
        StringBuffer verb(s.verb);
        verb.trimWhitespace();
        verb.toLowerCase();
        return toSign.append3("(request-target): ", verb.getString(), " ") && toSign.append2(s.requestTarget, "\n");
    }
    if (name.equals("content-length"))
        return toSign.append("content-length: ") && toSign.appendInt64(s.contentLength) && toSign.appendChar('\n');
    if (name.equals("host")) return toSign.append3("host: ", s.host, "\n");
    // Without a content type in the subject this falls through to the look-up among the header
    // fields, as for other names.
    if (name.equals("content-type") && s.contentType) return toSign.append3("content-type: ", s.contentType, "\n");
    // The look-up's own messages are dropped; an absent field is reported below by name and fails
    // the signature, since a header list naming an unsigned field could not be verified.
    LogNull quiet;
    StringBuffer value;
    if (!s.fields || !s.fields->getMimeFieldUtf8(name.getString(), value, quiet)) {
        log.logError("Header needed for HTTP Signature not present.");
        log.logDataSb("headerName", name);
        return false;
    }
    value.toLF();
    const char *v = value.getString();
    // Leading blanks go because the line already puts one space after the colon.
    while (*v == ' ' || *v == '\t')
        ++v;
    return toSign.append3(name.getString(), ": ", v) && toSign.appendChar('\n');
}

} // namespace

// The three secrets are marked before they can receive a value, so the setting already holds when
// the first one is stored.
OAuth1Params::OAuth1Params() : m_includeBodyHash(false) {
    m_consumerSecret.setSecure(true);
    m_tokenSecret.setSecure(true);
    m_rsaKeyDer.setSecure(true);
}

OAuth1Params::~OAuth1Params() {
    clearSecrets();
}

// Clears only the secrets. The consumer key, token and other public fields keep their values, but
// signing needs the secrets to be set again.
void OAuth1Params::clearSecrets() {
    m_consumerSecret.secureClear();
    m_tokenSecret.secureClear();
    m_rsaKeyDer.secureClear();
}

// Gathers each parameter, unencoded, into two lists: toSign, which the caller encodes and sorts
// for the base string, and toSend, which keeps the order of collection for the URL and the header.
// Adding to both at once keeps what is sent in step with what is signed.
bool OAuth1Params::collectParams(Pairs &toSign, Pairs &toSend, LogBase &log) {
    auto add = [&](const std::string &key, const std::string &value) {
        toSign.emplace_back(key, value);
        toSend.emplace_back(key, value);
    };
    for (const auto &p : m_extraParams)
        if (!p.first.empty()) add(p.first, p.second);
    {
        LogContextExitor ctx(log, "paramsFromUrl");
        const char *q = m_url.findChar('?');
        const std::string query = q ? std::string(q + 1, m_url.getString() + m_url.getSize()) : std::string();
        // For "a=1&b" the first pass takes "a=1" and moves at to 4; the second takes "b" with an
        // empty value and moves at to 6, past the size of 5, which ends the loop. Empty items and
        // items without a name, such as "=x", are skipped.
        for (size_t at = 0; q && at <= query.size();) {
            size_t end = query.find('&', at);
            if (end == std::string::npos) end = query.size();
            const std::string item = query.substr(at, end - at);
            at = end + 1;
            if (item.empty() || item[0] == '=') continue;
            const size_t eq = item.find('=');
            // Names and values are decoded here because the caller encodes them again. Left as
            // they came, a "%20" would be signed as "%2520".
            std::string name = urlDecoded(item.data(), eq == std::string::npos ? item.size() : eq);
            const std::string value =
                eq == std::string::npos ? std::string() : urlDecoded(item.data() + eq + 1, item.size() - eq - 1);
            for (char &c : name)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (name.empty()) continue;
            log.logDataStr("paramName", name.c_str());
            log.logDataStr("paramValue", value.c_str());
            add(name, value);
        }
    }
    // A parameter that is not set is left out altogether, not sent with an empty value.
    auto addIfSet = [&](const char *key, const StringBuffer &value) {
        if (!value.isEmpty()) add(key, oauthText(value));
    };
    addIfSet("oauth_consumer_key", m_consumerKey);
    addIfSet("oauth_nonce", m_nonce);
    if (m_includeBodyHash) {
        StringBuffer hash;
        // The digest is binary, so it travels as Base64 text.
        if (!hash.appendBase64(m_bodyHash.getData(), m_bodyHash.getSize())) return false;
        add("oauth_body_hash", oauthText(hash));
    }
    addIfSet("oauth_timestamp", m_timestamp);
    addIfSet("oauth_signature_method", m_signatureMethod);
    addIfSet("oauth_verifier", m_verifier);
    addIfSet("oauth_token", m_token);
    if (log.uncommonOptions().contains("INCLUDE_REALM")) addIfSet("realm", m_realm);
    // The callback belongs to the first step of the token exchange and the verifier to the last,
    // so a set verifier keeps the callback out.
    if (m_verifier.isEmpty()) addIfSet("oauth_callback", m_callback);
    addIfSet("oauth_version", m_oauthVersion);
    return true;
}

// Signs m_baseString, which must be complete by now, and appends the Base64 result to m_signature,
// which the caller has emptied. An unknown method or a missing key fails without touching
// m_signature.
bool OAuth1Params::sign(LogBase &log) {
    const StringBuffer &method = m_signatureMethod;
    DataBuffer mac;
    if (method.equals("HMAC-SHA1") || method.equals("HMAC-SHA256")) {
        StringBuffer key;
        key.setSecure(true);
        // The '&' is there even when a secret is empty: a consumer secret "abc" without a token
        // secret gives the key "abc&". Encoding each secret first keeps an '&' inside one from
        // passing for the separator.
        if (!(oauthEncode(oauthText(m_consumerSecret), key) && key.appendChar('&') &&
              oauthEncode(oauthText(m_tokenSecret), key)))
            return false;
        const int hashId = method.equals("HMAC-SHA1") ? kHashSha1 : kHashSha256;
        if (!Hmac::hmacBytesDb(m_baseString.getString(), m_baseString.getSize(), key.getString(), key.getSize(), hashId,
                               mac, log))
            return false;
    } else if (method.equals("PLAINTEXT")) {
        log.logError("Unrecognized OAUTH PLAINTEXT method not yet implemented");
        return false;
    } else if (method.beginsWith("RSA-")) {
        // "RSA-SHA256" begins with "RSA-SHA2" and takes SHA-256; "RSA-SHA1" does not and takes
        // SHA-1.
        const int hashId = method.beginsWith("RSA-SHA2") ? kHashSha256 : kHashSha1;
        if (m_rsaKeyDer.isEmpty()) {
            log.logError("No RSA key has been provided for OAUTH RSA-SHA*.");
            return false;
        }
        rsa_key key;
        LogNull quiet; // the loader would show the key it could not read
        // A public key parses too but cannot sign, so it is turned away here with the same
        // message.
        if (!key.loadRsaDer(m_rsaKeyDer, quiet) || !key.isPrivate()) {
            log.logError("Failed to parse RSA key for OAUTH RSA-SHA*.");
            return false;
        }
        // The buffer has room for the longest hash; the length passed on is that of the hash
        // actually used.
        uint8_t digest[kMaxHashLen];
        hashBytes(m_baseString.getString(), m_baseString.getSize(), hashId, digest);
        if (!Rsa2::padAndSignHash(digest, static_cast<uint32_t>(hashAlgIdToLen(hashId)), kRsaPkcs1v15, hashId, 0, key,
                                  1, false, mac, log)) {
            log.logError("Failed to create the RSA signature for OAUTH.");
            return false;
        }
    } else {
        log.logError("Unrecognized OAUTH signature method");
        return false;
    }
    if (!m_signature.appendBase64(mac.getData(), mac.getSize())) return false;
    log.logDataSb("oauth_signature", m_signature);
    return true;
}

// Writes the parameters as name="value" pairs, each followed by a comma and a space, and closes
// with the signature, which therefore needs no separator after it. It runs after sign(), whose
// result it reads.
bool OAuth1Params::buildAuthParams(const Pairs &toSend, LogBase &log) {
    // The token goes into the header only when the URL contains the configured word, in either
    // case of letters, or when the option asks for it. Withheld, it still counts in the signature
    // and still stands in m_urlWithParams.
    const bool tokenInHeader =
        (!m_tokenInHeaderHostWord.isEmpty() && m_url.containsNoCase(m_tokenInHeaderHostWord.getString())) ||
        log.hasUncommonOption("INCLUDE_OAUTH_TOKEN");
    for (const auto &p : toSend) {
        if (!isOAuthHeaderParam(p.first) || (p.first == "oauth_token" && !tokenInHeader)) continue;
        // The name is appended as a C string, so one with a zero byte inside would be cut short;
        // comparing the two lengths refuses it. Values are checked, not escaped, since a changed
        // value would no longer match the signature.
        if (!isHttpToken(p.first.c_str()) || p.first.size() != std::strlen(p.first.c_str()) || !fitsQuoted(p.second)) {
            log.logError("An OAuth parameter cannot be sent in the Authorization header.");
            log.logDataStr("paramName", p.first.c_str());
            return false;
        }
        if (!(m_authParams.append2(p.first.c_str(), "=\"") && m_authParams.appendN(p.second.data(), p.second.size()) &&
              m_authParams.append("\", ")))
            return false;
    }
    // Base64 can contain '+', '/' and '=', so the signature is percent-encoded for the header;
    // m_signature itself keeps the plain Base64.
    return urlEncode(m_signature.getString(), m_signature.getSize(), m_signatureUrlEncoded) &&
           m_authParams.append3("oauth_signature=\"", m_signatureUrlEncoded.getString(), "\"");
}

// Runs in a fixed order: collect the parameters, normalize them, build the base string, sign it,
// then write the URL and the header parameters. The verb, URL, timestamp and nonce must be set
// beforehand.
bool OAuth1Params::oauth1_generate(LogBase &log) {
    LogContextExitor ctx(log, "oauth1_generate");
    log.logDataSb("m_url", m_url);
    StringBuffer baseUri;
    if (!baseUri.setSb(m_url)) return false;
    baseUri.chopAtFirstChar('?');
    log.logDataSb("url_no_params", baseUri);
    // The results are built by appending and the object serves more than one call, so leftovers
    // would end up in front of the new values.
    for (StringBuffer *out :
         {&m_baseString, &m_signature, &m_normalizedParams, &m_signatureUrlEncoded, &m_authParams, &m_urlWithParams})
        out->clear();

    Pairs toSign, toSend;
    if (!collectParams(toSign, toSend, log)) return false;
    // Encoding comes before sorting because RFC 5849 orders the parameters by their encoded bytes;
    // equal names are then ordered by value, as the comparison of pairs does.
    for (auto &p : toSign)
        p = {oauthEncoded(p.first), oauthEncoded(p.second)};
    std::sort(toSign.begin(), toSign.end());
    const bool includeRealm = log.uncommonOptions().contains("INCLUDE_REALM");
    bool ok = true;
    for (const auto &p : toSign) {
        // A realm can also come from the extra parameters or the query. It is no part of the
        // signed text unless the option asks for it, though it stays in toSend.
        if (!includeRealm && StringBuffer(p.first.c_str()).equalsIgnoreCase("realm")) continue;
        ok = ok && (m_normalizedParams.isEmpty() || m_normalizedParams.appendChar('&')) &&
             m_normalizedParams.appendN(p.first.data(), p.first.size()) && m_normalizedParams.appendChar('=') &&
             m_normalizedParams.appendN(p.second.data(), p.second.size());
    }
    // The parameters are encoded a second time, as one string: a=1 and b="x y" normalize to
    // "a=1&b=x%20y" and enter the base string as "a%3D1%26b%3Dx%2520y". That leaves just two bare
    // '&' in it, around the encoded URI.
    StringBuffer encodedUri, encodedParams;
    ok = ok && oauthEncode(oauthText(baseUri), encodedUri) &&
         oauthEncode(oauthText(m_normalizedParams), encodedParams) &&
         m_baseString.append2(m_httpMethod.getString(), "&") && m_baseString.appendSb(encodedUri) &&
         m_baseString.appendChar('&') && m_baseString.appendSb(encodedParams);
    if (!ok) return false;
    if (log.isVerbose()) {
        log.logDataSb("baseStringURI_encoded", encodedUri);
        log.logDataSb("normalizedParams", m_normalizedParams);
        log.logDataSb("normalizedParams_encoded", encodedParams);
        log.logDataSb("signatureBaseString", m_baseString);
    }
    if (!sign(log)) return false;

    // Built from toSend, so the parameters stand in the order of collection, not in the sorted
    // order.
    ok = m_urlWithParams.appendSb(baseUri) && m_urlWithParams.appendChar('?');
    for (size_t i = 0; ok && i < toSend.size(); ++i)
        ok = (i == 0 || m_urlWithParams.appendChar('&')) && m_urlWithParams.append2(toSend[i].first.c_str(), "=") &&
             oauthEncode(toSend[i].second, m_urlWithParams);
    return ok && buildAuthParams(toSend, log);
}

// Fills the per-call fields of the client's OAuth settings, has them signed and appends "OAuth "
// and the parameters to value. Those fields are shared by the client's calls, so each call sets
// the verb, URL, timestamp, nonce and body hash anew.
bool addOAuth1Header(HttpControl &control, const char *url, const char *verb, StringBuffer &value,
                     const DataBuffer &bodyDigest, LogBase &log) {
    LogContextExitor ctx(log, "addOAuth1Header");
    OAuth1Params &p = control.m_oauth1;
    UnixTime64 now;
    now.setToNow();
    uint8_t random[16];
    uint8_t digest[20];
    if (!(p.m_httpMethod.setString(verb) && p.m_url.setString(url) && p.m_timestamp.setString("") &&
          p.m_timestamp.appendInt64(now.m_seconds)))
        return false;
    log.logDataSb("oauth_timestamp", p.m_timestamp);
    if (!genRandomBytes(sizeof random, random)) {
        log.logError("Failed to generate random bytes for the OAuth nonce.");
        return false;
    }
    // The nonce is the SHA-1 of the timestamp, 16 random bytes and the URL, as 40 upper-case hex
    // digits. The random part makes two calls for one URL in the same second differ.
    const uint8_t *parts[] = {reinterpret_cast<const uint8_t *>(p.m_timestamp.getString()), random,
                              reinterpret_cast<const uint8_t *>(url)};
    const uint32_t lengths[] = {p.m_timestamp.getSize(), sizeof random, static_cast<uint32_t>(std::strlen(url))};
    hashByteRanges(parts, lengths, 3, kHashSha1, digest);
    p.m_nonce.clear();
    if (!p.m_nonce.appendHexData(digest, sizeof digest, false)) return false;
    p.m_nonce.toUpperCase();
    log.logDataSb("oauth_nonce", p.m_nonce);
    const struct {
        const char *name;
        const StringBuffer &value;
    } shown[] = {{"oauth_consumer_key", p.m_consumerKey},
                 {"oauth_realm", p.m_realm},
                 {"oauth_verifier", p.m_verifier},
                 {"oauth_callback", p.m_callback}};
    for (const auto &s : shown)
        if (!s.value.isEmpty()) log.logDataSb(s.name, s.value);
    // Emptied even when no body hash is wanted, so that the digest of an earlier request does not
    // linger.
    p.m_bodyHash.clear();
    if (p.m_includeBodyHash && !p.m_bodyHash.appendDb(bodyDigest)) return false;
    // The default is stored in the settings, so later calls find the method already set.
    if (p.m_signatureMethod.isEmpty() && !p.m_signatureMethod.setString("HMAC-SHA1")) return false;
    log.logDataSb("oauth_signature_method", p.m_signatureMethod);

    if (!p.oauth1_generate(log)) {
        log.logError("Failed to generate OAuth1 Authorization header.");
        return false;
    }
    if (!value.append2("OAuth ", p.m_authParams.getString())) return false;
    StringBuffer shownValue;
    // This copy, with one parameter to a line, serves the log only; without memory for it the
    // header is still returned.
    if (shownValue.setSb(value)) {
        shownValue.replaceAllOccurrences(", ", ",\r\n");
        log.logDataSb("oauth1_authorization_header", shownValue);
    }
    return true;
}

// Generates the body in memory. The kind must be the one the request is sent with, or the
// signature would cover other bytes than the server receives.
bool requestBodyForSigning(_svHttpRequest &req, int bodyKind, DataBuffer &out, LogBase &log) {
    _svIoParams io(nullptr);
    return req.m_data.genRequestBody(bodyKind, out, io, log);
}

// Reads the key id, algorithm and header names from the JSON configuration, builds the string to
// sign line by line in their order, and appends the finished Authorization value to value.
bool addAuthSignatureHeader(HttpControl &control, const SignatureSubject &subject, StringBuffer &value, LogBase &log) {
    LogContextExitor ctx(log, "addAuthSignatureHeader");
    // The JSON object is reference-counted, so the deleter gives up the reference instead of
    // deleting; this covers each early return.
    std::unique_ptr<ClsJsonObject, void (*)(ClsJsonObject *)> json(ClsJsonObject::createNewObject(),
                                                                   [](ClsJsonObject *j) {
                                                                       if (j) j->decRefCount();
                                                                   });
    // The parser's messages could quote the configuration, and with it the key.
    LogNull quiet;
    const StringBuffer &config = control.m_httpSignatureConfig;
    if (!json || !json->loadJson(config.getString(), config.getSize(), quiet)) {
        log.logError("The HTTP signature configuration is not valid JSON.");
        return false;
    }
    StringBuffer keyId, hmacKey, algorithm;
    hmacKey.setSecure(true);
    if (!json->stringAtPath("keyId", keyId, quiet)) {
        log.logError("Missing keyId");
        return false;
    }
    (void)json->stringAtPath("hmacKey", hmacKey, quiet);
    if (!json->stringAtPath("algorithm", algorithm, quiet)) {
        log.logError("Missing algorithm");
        return false;
    }
    // Lets "HMAC-SHA512" in the configuration match the lower-case tests below; the header then
    // carries the lower-case form too.
    algorithm.toLowerCase();

    StringBuffer toSign, names;
    const int n = json->arraySizeAtPath("headers", quiet);
    // Entries are read by path, "headers[0]", "headers[1]" and so on; one that yields no string is
    // passed over, and a count of zero or less signs no lines.
    for (int i = 0; i < n; ++i) {
        StringBuffer path("headers["), name;
        if (!(path.appendInt(i) && path.appendChar(']')) || !json->stringAtPath(path.getString(), name, quiet))
            continue;
        name.toLowerCase();
        if (!appendSignedLine(name, subject, toSign, log)) return false;
        // The body is signed but not listed, as it is not a header field. The other names are
        // listed in the order of their lines, separated by spaces, since the verifier rebuilds the
        // string from that list.
        if (name.equals("(body)")) continue;
        if (!((names.isEmpty() || names.appendChar(' ')) &&
              names.append(name.contains("request-target") ? "(request-target)" : name.getString())))
            return false;
    }
    // Line feeds separate the lines and do not end the string, so the last one goes before the MAC
    // is computed.
    if (toSign.lastChar() == '\n') toSign.shorten(1);
    log.logDataSbMax("stringToSign", toSign, kLoggedStringToSign);

    if (!algorithm.beginsWith("hmac-")) {
        log.logError("HTTP Signature algorithm not yet supported.");
        log.logDataSb("algorithm", algorithm);
        return false;
    }
    DataBuffer mac;
    StringBuffer signature;
    if (!Hmac::hmacBytesDb(toSign.getString(), toSign.getSize(), hmacKey.getString(), hmacKey.getSize(),
                           signatureHashId(algorithm), mac, log) ||
        !signature.appendBase64(mac.getData(), mac.getSize()))
        return false;
    // These three come from the configuration and go between quotes; checking them before value is
    // touched leaves it unchanged on refusal. The signature is Base64 and needs no check.
    if (!fitsQuoted(oauthText(keyId)) || !fitsQuoted(oauthText(algorithm)) || !fitsQuoted(oauthText(names))) {
        log.logError("The HTTP signature configuration holds a value that cannot be sent in a header.");
        return false;
    }
    const bool ok = value.append3("Signature keyId=\"", keyId.getString(), "\",algorithm=\"") &&
                    value.append3(algorithm.getString(), "\",headers=\"", names.getString()) &&
                    value.append3("\",signature=\"", signature.getString(), "\"");
    if (ok) log.logDataSb("httpSignatureHeaderVal", value);
    return ok;
}

} // namespace sarvik
