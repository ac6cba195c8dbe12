// Digest access authentication: RFC 7616 (SHA-256 and the -sess forms), RFC 2617 (qop "auth") and
// RFC 2069 (no qop).
#include "sdk/http/httpdigest.h"

#include <cstring>

#include "sdk/core/bytereader.h"
#include "sdk/core/log.h"
#include "sdk/crypto/md5.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/crypto/sha2.h"
#include "sdk/http/httpauth.h"
#include "sdk/mime/contenttype.h"

namespace sarvik {

namespace {

// The same text goes into the response hash and into the nc parameter, so both places must keep
// using this constant.
const char *const kNonceCount = "00000001";

// H(text) in lower-case hex, appended.
bool appendDigestHex(DigestHash hash, const StringBuffer &text, StringBuffer &out) {
    // Sized for SHA-256. MD5 fills only the first 16 bytes, and n keeps the loop below from
    // reading the rest.
    uint8_t digest[32];
    uint32_t n = 16;
    // Every value other than Sha256 takes the MD5 branch, Unsupported included, so callers must
    // turn that one away first.
    if (hash == DigestHash::Sha256) {
        if (!_svSha2::calcSha256Bytes(text.getString(), text.getSize(), digest)) return false;
        n = 32;
    } else {
        _svMd5 md5;
        md5.digestBytes(text.getString(), text.getSize(), digest);
    }
    bool ok = true;
    // Two digits a byte give 32 characters for MD5 and 64 for SHA-256. The text is appended, so a
    // caller that wants only this hash must pass an empty buffer.
    for (uint32_t i = 0; ok && i < n; ++i)
        ok = out.appendHex(digest[i], true, 2);
    // The raw digest may be that of the password line, so it is wiped from the stack.
    std::memset(digest, 0, sizeof digest);
    return ok;
}

// Joins the parts with ":" into a secure buffer.
bool joinColon(std::initializer_list<const char *> parts, StringBuffer &out) {
    // Marked before the first append, since the parts can include the password or HA1.
    out.setSecure(true);
    bool first = true;
    for (const char *p : parts) {
        if (!first && !out.appendChar(':')) return false;
        // A null part counts as empty but keeps its colon: {"GET", null} gives "GET:".
        if (!out.append(p ? p : "")) return false;
        first = false;
    }
    return true;
}

// ", name=" and the value as a quoted-string (RFC 9110 §5.6.4).
bool appendQuotedParam(const char *name, const char *value, StringBuffer &out) {
    return out.append3(", ", name, "=") && appendQuotedParamValue(value, out);
}

} // namespace

// Starts from Unsupported, which is what an unknown name or a failed copy leaves in place. For
// example, " sha-256-SESS " gives Sha256 with session set.
DigestAlgorithm digestAlgorithmFromName(const StringBuffer &name) {
    StringBuffer alg;
    DigestAlgorithm out;
    if (!alg.setSb(name)) return out;
    alg.trimWhitespace();
    // A challenge without an algorithm parameter means MD5, so an empty name is a valid choice
    // here and not an error.
    if (alg.isEmpty() || alg.equalsIgnoreCase("MD5")) {
        out.hash = DigestHash::Md5;
    } else if (alg.equalsIgnoreCase("MD5-sess")) {
        out = {DigestHash::Md5, true};
    } else if (alg.equalsIgnoreCase("SHA-256")) {
        out.hash = DigestHash::Sha256;
    } else if (alg.equalsIgnoreCase("SHA-256-sess")) {
        out = {DigestHash::Sha256, true};
    }
    return out;
}

// True with an empty qop selects the form without qop. False covers both a list without "auth" and
// a failed copy, so the caller cannot tell these apart.
bool chooseDigestQop(const StringBuffer &qopList, StringBuffer &qop) {
    qop.clear();
    if (qopList.isEmpty()) return true;
    ByteReader rest(qopList.getString(), qopList.getSize());
    while (!rest.empty()) {
        const void *comma = std::memchr(rest.data(), ',', rest.remaining());
        const size_t n =
            comma ? static_cast<size_t>(static_cast<const uint8_t *>(comma) - rest.data()) : rest.remaining();
        StringBuffer item;
        // Steps over the item and its comma, so even an empty item moves the loop on. With
        // "auth-int, auth" the first pass skips 9 bytes, and the second trims " auth" and matches
        // it. Items are compared whole, so "auth-int" does not pass for "auth".
        if (!item.appendN(rest.data(), n) || !rest.skip(comma ? n + 1 : n)) return false;
        item.trimWhitespace();
        if (item.equalsIgnoreCase("auth")) return qop.setString("auth");
    }
    return false;
}

bool digestCalcHa1(DigestAlgorithm alg, const char *user, const char *realm, const char *password, const char *nonce,
                   const char *cnonce, StringBuffer &ha1Hex) {
    ha1Hex.setSecure(true);
    ha1Hex.secureClear();
    StringBuffer a1;
    if (!joinColon({user, realm, password}, a1) || !appendDigestHex(alg.hash, a1, ha1Hex)) return false;
    if (!alg.session) return true;
    StringBuffer sess;
    // The session form hashes the hex text of the first hash, not its raw bytes. It must be copied
    // into sess before ha1Hex is cleared below.
    if (!joinColon({ha1Hex.getString(), nonce, cnonce}, sess)) return false;
    // Without this the second hash would be appended to the first, giving 64 characters for MD5
    // where 32 are due.
    ha1Hex.secureClear();
    return appendDigestHex(alg.hash, sess, ha1Hex);
}

bool digestCalcResponse(DigestAlgorithm alg, const StringBuffer &ha1Hex, const char *nonce, const char *nc,
                        const char *cnonce, const char *qop, const char *verb, const char *uri,
                        StringBuffer &responseHex) {
    responseHex.clear();
    StringBuffer a2, ha2, kd;
    if (!joinColon({verb, uri}, a2) || !appendDigestHex(alg.hash, a2, ha2)) return false;
    // An empty or null qop also leaves nc and cnonce out of the hash, just as digestAnswer then
    // leaves them out of the header. The two choices must stay in step, or the server computes a
    // different response.
    const bool ok = (qop && *qop) ? joinColon({ha1Hex.getString(), nonce, nc, cnonce, qop, ha2.getString()}, kd)
                                  : joinColon({ha1Hex.getString(), nonce, ha2.getString()}, kd);
    return ok && appendDigestHex(alg.hash, kd, responseHex);
}

bool digestAnswer(const AuthChallenge &challenge, const char *user, const char *password, const char *verb,
                  const char *uri, const char *cnonce, StringBuffer &out, LogBase &log) {
    out.clear();
    // These start empty, and empty is read as absent further down: no algorithm means MD5, no qop
    // means the shorter form, and no opaque means none is sent back.
    StringBuffer realm, nonce, algName, qopList, opaque, qop;
    challenge.param("realm", realm);
    challenge.param("nonce", nonce);
    challenge.param("algorithm", algName);
    challenge.param("qop", qopList);
    challenge.param("opaque", opaque);
    log.logDataSb("realm", realm);
    log.logDataSb("nonce", nonce);
    log.logDataSb("algorithm", algName);
    log.logDataSb("qop", qopList);
    const DigestAlgorithm alg = digestAlgorithmFromName(algName);
    // Must come before any hashing, because appendDigestHex would treat Unsupported as MD5.
    if (alg.hash == DigestHash::Unsupported) {
        log.logError("Unsupported algorithm for HTTP digest authentication.");
        return false;
    }
    if (!chooseDigestQop(qopList, qop)) {
        log.logError("Unsupported qop for HTTP digest authentication.");
        return false;
    }
    StringBuffer ha1, response;
    if (!digestCalcHa1(alg, user, realm.getString(), password, nonce.getString(), cnonce, ha1) ||
        !digestCalcResponse(alg, ha1, nonce.getString(), kNonceCount, cnonce, qop.getString(), verb, uri, response))
        return false;
    // HA1 can stand in for the password when computing a response, so it is cleared as soon as the
    // response exists.
    ha1.secureClear();
    // Without qop the answer has the RFC 2069 form: no qop, nc or cnonce.
    bool ok = out.append("Digest username=") && appendQuotedParamValue(user, out) &&
              appendQuotedParam("realm", realm.getString(), out) &&
              appendQuotedParam("nonce", nonce.getString(), out) && appendQuotedParam("uri", uri, out);
    // Sent back in the server's own spelling and without quotes, and only if the challenge named
    // one.
    if (ok && !algName.isEmpty()) ok = out.append3(", algorithm=", algName.getString(), "");
    if (ok && !qop.isEmpty())
        ok = out.append3(", qop=", qop.getString(), ", nc=") && out.append(kNonceCount) &&
             appendQuotedParam("cnonce", cnonce, out);
    ok = ok && appendQuotedParam("response", response.getString(), out);
    if (ok && !opaque.isEmpty()) ok = appendQuotedParam("opaque", opaque.getString(), out);
    // After a failed append out may hold part of a value, so it is usable only on true.
    return ok;
}

bool calcDigestAuthHeader(const AuthChallenge &challenge, const char *user, const char *password, const char *verb,
                          const char *uri, StringBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "calcDigestAuthHeader");
    {
        // The inner scope closes the "params" context before the work starts. The password is not
        // among the logged values.
        LogContextExitor pctx(log, "params");
        log.logDataStr("login", user);
        log.logDataStr("httpMethod", verb);
        log.logDataStr("httpUri", uri);
    }
    StringBuffer cnonce;
    // Four random bytes make a cnonce of 8 hex digits.
    if (!genRandomEncoded(4, "hex", cnonce)) {
        log.logError("Failed to generate random bytes.");
        return false;
    }
    // The case has to be settled before digestAnswer, which both hashes this text and sends it.
    cnonce.toLowerCase();
    return digestAnswer(challenge, user, password, verb, uri, cnonce.getString(), out, log);
}

} // namespace sarvik
