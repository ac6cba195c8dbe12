// The OAuth 2 access token of a service account: a JWT (RFC 7519) whose JWS (RFC 7515) is signed
// RS256 (RSASSA-PKCS1-v1_5 with SHA-256, RFC 7518 §3.3) with the certificate's private key, posted
// to the token endpoint as a JWT bearer grant (RFC 7523 §2.1); the answer is read as JSON
// (RFC 6749 §5.1).

#include "sdk/codecs/encodedispatch.h"
#include "sdk/codecs/encodingids.h"
#include "sdk/codecs/urlcoding.h"
#include "sdk/core/clshashtable.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/core/systime.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/httpoauth2.h"
#include "sdk/http/httprequest.h"
#include "sdk/http/urlobject.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/clscert.h"
#include "sdk/pki/cert/storeprivatekey.h"
#include "sdk/pubkey/publickey.h"

namespace sarvik {

namespace {

// Writes one member with a comma in front, for example ,"iss":"abc". The value is escaped in a
// copy, so the caller's text stays as it was; the name goes out unescaped and must be a plain
// literal.
bool appendJsonText(const char *name, const char *value, StringBuffer &out) {
    StringBuffer escaped(value);
    return escaped.jsonEscape() && out.append3(",\"", name, "\":\"") && out.appendSb(escaped) && out.appendChar('"');
}

// The claim that is missing, logged; false when it is absent or empty.
bool requiredClaim(ClsHashtable &claims, const char *name, const char *missing, StringBuffer &out, LogBase &log) {
    // A claim that is present but empty counts as missing, so on true the caller has a non-empty
    // value in out.
    if (claims.lookupStr(name, out) && !out.isEmpty()) return true;
    log.logError(missing);
    return false;
}

// The signed JWT: header, claim set and RS256 signature, each base64url.
bool makeAssertion(const JwtClaims &claims, ClsCert &cert, StringBuffer &jwt, LogBase &log) {
    static const char kHeader[] = "{\"alg\":\"RS256\",\"typ\":\"JWT\"}";
    // Each part is base64url without padding (RFC 7515 §2).
    const EncodeSettings b64;
    StringBuffer header64, claimSet;
    // The size leaves out the literal's terminating NUL, which would otherwise be encoded and
    // signed as part of the header.
    if (!encodeBytesById(kEncBase64Url, kHeader, sizeof kHeader - 1, b64, header64, log) ||
        !jwtClaimSetJson(claims, claimSet))
        return false;
    log.logDataSb("jwtHeader64", header64);
    log.logDataSb("jwtClaimSet", claimSet);
    DataBuffer signingInput;
    // jwt now holds header64.claims64, and exactly these bytes are copied as the input to sign.
    // The signature is appended to the same buffer later, so nothing may change jwt in between.
    if (!(jwt.setSb(header64) && jwt.appendChar('.') &&
          encodeBytesById(kEncBase64Url, claimSet.getString(), claimSet.getSize(), b64, jwt, log) &&
          signingInput.append(jwt.getString(), jwt.getSize())))
        return false;

    // The ClsCert is locked before its inner certificate is fetched, then that certificate is
    // locked too; both locks last until the signature is made and appended.
    CritSecExitor objectLock(&cert);
    Certificate *c = cert.getCertificate();
    if (!c) {
        log.logError("No certificate");
        return false;
    }
    CritSecExitor certLock(c);
    DataBuffer signature;
    if (!jwtSignRs256(*c, signingInput, signature, log)) return false;
    return jwt.appendChar('.') &&
           encodeBytesById(kEncBase64Url, signature.getData(), signature.getSize(), b64, jwt, log);
}

// The grant as a form body, built here so that the assertion never shows among logged parameters.
bool setGrantBody(const StringBuffer &jwt, _svHttpRequest &req) {
    // The grant type is already percent-encoded here, so only the assertion goes through
    // urlEncode; encoding the whole string would turn %3A into %253A.
    static const char kGrant[] = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
    StringBuffer body;
    // Both buffers are marked secure before the assertion is put into them.
    body.setSecure(true);
    DataBuffer &bytes = req.m_data.m_bodyBytes;
    bytes.setSecure(true);
    return body.append(kGrant) && urlEncode(jwt.getString(), jwt.getSize(), body) &&
           bytes.append(body.getString(), body.getSize()) &&
           req.m_contentType.setString("application/x-www-form-urlencoded");
}

} // namespace

// Builds the claim set in a fixed order, with sub left out when it is null or empty. With iss "a",
// scope "b", aud "c", issuedAt 1000 and expiresAt 4600 it gives
// {"iss":"a","scope":"b","aud":"c","exp":4600,"iat":1000}.
bool jwtClaimSetJson(const JwtClaims &claims, StringBuffer &out) {
    // Every member is written with a comma before it; the first one's is dropped.
    StringBuffer members;
    bool ok = appendJsonText("iss", claims.iss, members) && appendJsonText("scope", claims.scope, members) &&
              appendJsonText("aud", claims.aud, members);
    if (ok && claims.sub && *claims.sub) ok = appendJsonText("sub", claims.sub, members);
    ok = ok && members.append(",\"exp\":") && members.appendInt64(claims.expiresAt) && members.append(",\"iat\":") &&
         members.appendInt64(claims.issuedAt);
    // Skipping one character is sound only because ok is tested first: by then members starts with
    // the comma written before iss.
    return ok && out.appendChar('{') && out.appendN(members.getString() + 1, members.getSize() - 1) &&
           out.appendChar('}');
}

// Hashes the input here and has the private key sign the digest. The key reference is held by
// RcRef and released on every return.
bool jwtSignRs256(Certificate &cert, const DataBuffer &input, DataBuffer &signature, LogBase &log) {
    RcRef<PrivateKeyOps> key(certPrivateKeyOps(cert, KeyRouteLines(), log));
    if (!key) {
        log.logError("The certificate has no private key.");
        return false;
    }
    // RS256, which the JWT header announces, is an RSA signature, so a key of another type is
    // refused before anything is hashed.
    if (key->keyType() != kKeyRsa) {
        log.logError("The certificate's private key is not an RSA key.");
        return false;
    }
    DataBuffer digest;
    KeySignRequest req;
    // This must name the same hash as the digest computed below, since PKCS #1 v1.5 encodes the
    // hash's identity into the signature.
    req.hashId = kHashSha256;
    req.exactScheme = true;
    if (hashBytesToDb(input.getData(), input.getSize(), kHashSha256, digest) &&
        key->signDigest(req, digest.getData(), digest.getSize(), signature, log))
        return true;
    log.logError("Failed to sign string.");
    return false;
}

// Looks for access_token among the top-level members only and takes the first one that qualifies.
// The old token is wiped at the start, so a failure never leaves a previous one behind.
bool extractAccessToken(const DataBuffer &body, StringBuffer &token, LogBase &log) {
    token.secureClear();
    token.setSecure(true);
    RcRef<ClsJsonObject> json(ClsJsonObject::createNewObject());
    LogNull quiet; // the parser's messages would quote the answer, token and all
    bool found = false;
    if (json && json->loadJson(body.getData(), body.getSize(), quiet)) {
        for (int i = 0; !found && i < json->get_Size(); ++i) {
            StringBuffer name, value;
            // value is new on each pass and is marked secure before it is filled, because any
            // member may turn out to be the token.
            value.setSecure(true);
            if (json->TypeAt(i) != 1 || !json->nameValueAt(i, name, value) || !name.equals("access_token")) continue;
            found = token.setSb(value);
        }
    }
    if (!found) {
        log.logError("access_token not found.");
        return false;
    }
    // A token of nothing but whitespace becomes empty here and counts as failure.
    token.trimWhitespace();
    return !token.isEmpty();
}

bool ClsHttp::G_SvcOauthAccessToken2(ClsHashtable &claims, int secondsUntilExpiry, ClsCert &cert, XString &token,
                                     ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "G_SvcOauthAccessToken2");
    const bool ok = svcOauthAccessToken(claims, secondsUntilExpiry, cert, token, event, getLog());
    logSuccessFailure(ok);
    return ok;
}

// Puts the three values into a claims table and takes the same path as the call with a table. No
// aud is added, so the default token endpoint is used; an empty sub is dropped when the claim set
// is written.
bool ClsHttp::svcOauthAccessTokenByClaims(XString &iss, XString &scope, XString &sub, int secondsUntilExpiry,
                                          ClsCert &cert, XString &token, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "G_SvcOauthAccessToken2");
    // Cleared here as well because the chain below can fail before svcOauthAccessToken is reached.
    token.secureClear();
    RcRef<ClsHashtable> claims(ClsHashtable::createNewObject());
    const bool ok = claims && claims->addStr("iss", iss.getUtf8()) && claims->addStr("scope", scope.getUtf8()) &&
                    claims->addStr("sub", sub.getUtf8()) &&
                    svcOauthAccessToken(*claims, secondsUntilExpiry, cert, token, event, getLog());
    logSuccessFailure(ok);
    return ok;
}

bool ClsHttp::svcOauthAccessToken(ClsHashtable &claims, int secondsUntilExpiry, ClsCert &cert, XString &token,
                                  ProgressEvent *event, LogBase &log) {
    LogContextExitor ctx(log, "svcOauthAccessToken");
    token.secureClear();
    token.setSecure(true);
    StringBuffer iss, scope, sub, aud;
    // Both claims are looked up before either result is tested, so the log names both when both
    // are missing.
    const bool haveIss = requiredClaim(claims, "iss", "Missing iss param", iss, log);
    const bool haveScope = requiredClaim(claims, "scope", "Missing scope param", scope, log);
    if (!haveIss || !haveScope) {
        log.logError("Missing required params");
        return false;
    }
    (void)claims.lookupStr("sub", sub);
    // aud serves twice: as the claim in the JWT and as the URL the grant is posted to. The claims'
    // own value wins over the default endpoint.
    if ((!claims.lookupStr("aud", aud) || aud.isEmpty()) && !aud.setSb(m_oauth2TokenEndpoint)) return false;
    log.logDataSb("iss", iss);
    log.logDataSb("scope", scope);
    log.logDataSb("sub", sub);
    log.logDataSb("aud", aud);
    if (aud.isEmpty()) {
        log.logError("No token endpoint: the claims have no aud and no default token endpoint is set.");
        return false;
    }

    // The clock is read once, so exp minus iat is exactly secondsUntilExpiry: at 1000 with 3600
    // seconds, iat is 1000 and exp is 4600.
    UnixTime64 now;
    now.setToNow();
    const JwtClaims jwtClaims{iss.getString(), scope.getString(), sub.getString(),
                              aud.getString(), now.m_seconds,     now.m_seconds + secondsUntilExpiry};
    StringBuffer jwt;
    jwt.setSecure(true);
    UrlObject url;
    _svHttpRequest req;
    // The assertion is signed first, so a certificate without a usable key fails before any
    // request is sent.
    bool ok = makeAssertion(jwtClaims, cert, jwt, log) && url.urlObject_loadUrl(aud.getString(), log) &&
              req.setPathFromUrl(url);
    if (ok) {
        req.setVerb("POST");
        ok = setGrantBody(jwt, req);
    }
    // The form body has its own copy by now, so the JWT is wiped before the network call, on
    // failure too.
    jwt.secureClear();
    DataBuffer body;
    body.setSecure(true);
    HttpResult result;
    if (ok) {
        ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, 0);
        ok = fullRequest(url.m_host.getString(), url.m_port, url.m_isHttps, url.m_isIpv6, req, result, body,
                         pmp.getPm(), log);
        // The result is kept even when the request failed, so the caller can inspect it; failing
        // to copy it is logged but does not change the outcome.
        if (!m_lastResult.copyFrom(result)) log.logError("Out of memory for the last result.");
    }
    StringBuffer value;
    if (ok) {
        // Only a placeholder is logged, because the answer carries the token.
        if (log.isVerbose()) log.logDataStr("responseBody", "***");
        ok = extractAccessToken(body, value, log) && token.setFromSbUtf8(value);
    }
    value.secureClear();
    log.logInfo(ok ? "Success." : "Failed.");
    return ok;
}

} // namespace sarvik
