// HTTP authentication (RFC 7235): challenges read as RFC 7616/9110 auth-params, Basic (RFC 7617),
// Digest (RFC 7616), NTLM and Negotiate (RFC 4559) with the Kerberos variant, and the one list of
// credential sources both request roads ask.
#include "sdk/http/httpauth.h"

#include <cstring>
#include <memory>

#include "sdk/codecs/base64.h"
#include "sdk/core/bytereader.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpdigest.h"
#include "sdk/http/httpoauth1.h"
#include "sdk/http/httprequest.h"
#include "sdk/http/httpresult.h"
#include "sdk/http/httpservicesigners.h"
#include "sdk/http/urlobject.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/httpproxyconnect.h"

namespace sarvik {

namespace {

// Answers to 401s within one request loop; an NTLM or Negotiate exchange needs two or three.
constexpr int kMaxAuthAnswers = 8;

// The '=' is left out on purpose: it may only stand as padding at the end, and takeToken68 counts
// it in a separate step.
bool isToken68Char(uint8_t c) {
    // strchr finds the terminator for a NUL: that byte is no token character.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && std::strchr("-._~+/", c) != nullptr);
}

bool peek(const ByteReader &r, uint8_t &c) {
    return r.peekU8(c);
}

void skipSpaces(ByteReader &r) {
    uint8_t c;
    while (peek(r, c) && (c == ' ' || c == '\t'))
        (void)r.skip(1);
}

// The run of token characters at the cursor (maybe empty).
ByteReader takeToken(ByteReader &r) {
    // An empty result is how callers learn that no token is there. Since n stops at remaining(),
    // the getBytes below never asks for more than the reader holds.
    size_t n = 0;
    while (n < r.remaining() && isHttpTokenChar(r.data()[n]))
        ++n;
    ByteReader tok;
    (void)r.getBytes(n, tok);
    return tok;
}

bool appendReader(StringBuffer &out, const ByteReader &r) {
    return out.appendN(r.data(), r.remaining());
}

std::string textOf(const ByteReader &r) {
    return std::string(reinterpret_cast<const char *>(r.data()), r.remaining());
}

// A quoted-string at the cursor (after its opening quote), its escapes removed; false when it
// does not close.
bool takeQuoted(ByteReader &r, std::string &out) {
    uint8_t c;
    while (r.getU8(c)) {
        if (c == '"') return true;
        // The byte after a backslash is taken as it is, even a quote: a\"b" yields a"b. A
        // backslash as the last byte leaves nothing to take, so the string counts as unclosed.
        if (c == '\\' && !r.getU8(c)) return false;
        out.push_back(static_cast<char>(c));
    }
    return false;
}

// A token68 standing alone as the challenge's credentials: the run, its '=' padding, then the end
// of the challenge (a comma or the end of the value).
bool takeToken68(ByteReader &r, std::string &out) {
    // The reader moves only at getBytes, once the whole form is known to fit, so after a mismatch
    // the caller can read the same bytes as parameters. For "YWI=" the run gives n = 3, the
    // padding makes it 4, and the token is "YWI=".
    size_t n = 0;
    while (n < r.remaining() && isToken68Char(r.data()[n]))
        ++n;
    if (n == 0) return false;
    while (n < r.remaining() && r.data()[n] == '=')
        ++n;
    size_t end = n;
    while (end < r.remaining() && (r.data()[end] == ' ' || r.data()[end] == '\t'))
        ++end;
    // This tells a token68 from a parameter. In realm="x" the run and the '=' match as well, but
    // the next byte is a quote rather than a comma or the end, so it is refused.
    if (end < r.remaining() && r.data()[end] != ',') return false;
    ByteReader tok;
    if (!r.getBytes(n, tok)) return false;
    out = textOf(tok);
    return true;
}

// One name=value parameter at the cursor; false (cursor unchanged) when the cursor holds none.
bool takeParam(ByteReader &r, AuthChallenge &ch) {
    // The saved cursor matters when a new challenge follows a comma. In Digest realm="a", Basic
    // realm="b" the token "Basic" is read as a name, the next byte is 'r' and not '=', and the
    // cursor goes back so that parseChallengeList can read Basic as a scheme.
    ByteReader save = r;
    ByteReader name = takeToken(r);
    skipSpaces(r);
    uint8_t c;
    if (name.empty() || !r.getU8(c) || c != '=') {
        r = save;
        return false;
    }
    skipSpaces(r);
    std::string value;
    if (peek(r, c) && c == '"') {
        (void)r.skip(1);
        if (!takeQuoted(r, value)) {
            r = ByteReader(); // an unterminated quote ends the field
            return false;
        }
    } else {
        // An unquoted value ends at the first byte that is no token character and may be empty: a
        // name with nothing after its '=' is still stored.
        value = textOf(takeToken(r));
    }
    ch.params.emplace_back(textOf(name), std::move(value));
    return true;
}

// Skips blanks and the commas of empty list elements.
void skipListSeparators(ByteReader &r) {
    uint8_t c;
    while (peek(r, c) && (c == ' ' || c == '\t' || c == ','))
        (void)r.skip(1);
}

// Value of the first challenge of that scheme (ignoring case).
const AuthChallenge *findScheme(const std::vector<AuthChallenge> &all, const char *scheme) {
    for (const AuthChallenge &ch : all)
        if (ch.isScheme(scheme)) return &ch;
    return nullptr;
}

bool appendBasicCredentials(const char *login, const char *password, StringBuffer &out) {
    StringBuffer plain;
    // Marked secure before the login and password go in. For login a and password b the text is
    // "a:b" and the output is "Basic YTpi".
    plain.setSecure(true);
    return plain.append3(login, ":", password) && out.append("Basic ") &&
           out.appendBase64(plain.getString(), plain.getSize());
}

bool isCredentialField(const ByteReader &name) {
    for (const char *f : {"Authorization", "Proxy-Authorization"}) {
        // The lengths must match before the names are compared, so a longer field name that merely
        // begins with one of these is not masked.
        const size_t n = std::strlen(f);
        if (name.remaining() == n && strNICmpNullSafe(reinterpret_cast<const char *>(name.data()), f, n) == 0)
            return true;
    }
    return false;
}

// The SDK's NTLM for this call only (TYPE1 first, then TYPE3 for the server's TYPE2).
bool ntlmStep(HttpControl &control, XString &password, const AuthChallenge *ch, bool secondStep, StringBuffer &out,
              LogBase &log) {
    // The token object lives for one call, so nothing of the first leg is kept in it; the second
    // leg works from the server's token68 alone. ch is read only on that second leg.
    std::unique_ptr<ProxyAuthTokens> ntlm =
        createAuthTokens(false, "NTLM", control.m_loginDomain, control.m_login, password, nullptr);
    if (!ntlm || !out.append("NTLM ")) return false;
    if (!secondStep) return ntlm->firstToken(out, log);
    StringBuffer type2;
    // A server that answers the first leg with a bare "NTLM" sends no token68; there is nothing to
    // continue from and the step fails.
    return !ch->token68.empty() && type2.append(ch->token68.c_str()) && ntlm->nextToken(type2, out, log);
}

// A system security package: the first token, or the next one for the server's.
bool sspiStep(const char *package, HttpControl &control, XString &password, const char *host, const AuthChallenge *ch,
              bool secondStep, SarvikSSPI *sspi, bool &sspiComplete, StringBuffer &out, LogBase &log) {
    // Without an SSPI object the package cannot be used at all; this is logged and fails before
    // out is touched.
    if (!sspi) {
        log.logDataStr("notSupported", package);
        return false;
    }
    DataBuffer token;
    token.setSecure(true);
    if (!secondStep) {
        StringBuffer target;
        if (!target.append2("HTTP@", host) ||
            !sspi->sspiBegin(package, control.m_loginDomain, control.m_login, password, target.getString(), token, log))
            return false;
    } else {
        DataBuffer serverToken;
        bool succeeded = false;
        if (ch->token68.empty() ||
            !decodeBase64(ch->token68.data(), static_cast<uint32_t>(ch->token68.size()), serverToken) ||
            !sspi->sspiNext(serverToken, token, sspiComplete, succeeded, log))
            return false;
    }
    return out.append2(package, " ") && out.appendBase64(token.getData(), token.getSize());
}

// The verb and the request target of the request line a result keeps.
bool requestLineParts(HttpResult &result, StringBuffer &verb, StringBuffer &target) {
    // Reads both parts from the request head as sent, so that a digest covers the same target the
    // server saw. The verb ends at the first space and the target at the last one, so spaces
    // inside a target survive.
    StringBuffer head;
    if (!result.getRequestHeaderText(head)) return false;
    ByteReader r(head.getString(), head.getSize());
    const void *eol = std::memchr(r.data(), '\n', r.remaining());
    size_t n = eol ? static_cast<size_t>(static_cast<const uint8_t *>(eol) - r.data()) : r.remaining();
    if (n && r.data()[n - 1] == '\r') --n;
    const char *line = reinterpret_cast<const char *>(r.data());
    const char *sp1 = static_cast<const char *>(std::memchr(line, ' ', n));
    if (!sp1) return false;
    const char *sp2 = line + n;
    while (sp2 > sp1 + 1 && sp2[-1] != ' ')
        --sp2;
    // The value is set one past the end because the length below subtracts one for the space
    // before the version. For "GET /x", n is 6 and sp1 is at 3, so sp2 becomes 7 and the target
    // length is 7 - 1 - 4 = 2.
    if (sp2 == sp1 + 1) sp2 = line + n + 1; // no version: the target runs to the end
    return verb.appendN(line, static_cast<size_t>(sp1 - line)) &&
           target.appendN(sp1 + 1, static_cast<size_t>(sp2 - 1 - (sp1 + 1)));
}

} // namespace

bool AuthChallenge::isScheme(const char *name) const {
    return scheme.size() == std::strlen(name) && strNICmpNullSafe(scheme.c_str(), name, scheme.size()) == 0;
}

// Names are compared ignoring case, and the first match wins when a parameter is repeated. value
// is cleared first, so nothing from an earlier lookup remains when the name is absent.
bool AuthChallenge::param(const char *name, StringBuffer &value) const {
    value.clear();
    for (const auto &p : params)
        if (p.first.size() == std::strlen(name) && strNICmpNullSafe(p.first.c_str(), name, p.first.size()) == 0)
            return value.appendN(p.second.data(), p.second.size());
    return false;
}

// Each round reads one scheme and then either a token68 or a list of parameters. In Negotiate,
// Basic realm="x" no blank follows Negotiate, so it is stored bare; the next round skips the comma
// and reads Basic with its realm. Text that does not start with a token ends the parse, and the
// challenges found so far stay in out.
bool parseChallengeList(const char *value, size_t length, std::vector<AuthChallenge> &out) {
    ByteReader r(value, length);
    for (;;) {
        skipListSeparators(r);
        ByteReader scheme = takeToken(r);
        if (scheme.empty()) return true; // nothing left, or nothing parseable
        AuthChallenge ch;
        ch.scheme = textOf(scheme);
        uint8_t c;
        const bool spaced = peek(r, c) && (c == ' ' || c == '\t');
        skipSpaces(r);
        // The token68 has to be tried first, since it leaves the cursor alone on a mismatch;
        // takeParam would take the start of a padded token such as "YWI=" for a name.
        if (spaced && !takeToken68(r, ch.token68)) {
            while (takeParam(r, ch)) {
                skipSpaces(r);
                if (!peek(r, c) || c != ',') break;
                (void)r.skip(1);
                skipSpaces(r);
            }
        }
        out.push_back(std::move(ch));
    }
}

// A header block may repeat the field, so the challenges of every matching line are added to out
// in the order received. The colon must follow the name at once; the length test before it keeps
// that index within the line.
bool parseAuthChallenges(const StringBuffer &headerBlock, const char *fieldName, std::vector<AuthChallenge> &out) {
    const size_t nameLen = std::strlen(fieldName);
    ByteReader rest(headerBlock.getString(), headerBlock.getSize());
    while (!rest.empty()) {
        const void *lf = std::memchr(rest.data(), '\n', rest.remaining());
        const size_t n = lf ? static_cast<size_t>(static_cast<const uint8_t *>(lf) - rest.data()) : rest.remaining();
        ByteReader line;
        if (!rest.getBytes(n, line) || (lf && !rest.skip(1))) return true;
        if (line.remaining() > nameLen && line.data()[nameLen] == ':' &&
            strNICmpNullSafe(reinterpret_cast<const char *>(line.data()), fieldName, nameLen) == 0) {
            size_t len = line.remaining() - nameLen - 1;
            const char *v = reinterpret_cast<const char *>(line.data()) + nameLen + 1;
            if (len && v[len - 1] == '\r') --len;
            if (!parseChallengeList(v, len, out)) return false;
        }
    }
    return true;
}

// Copies a header block with its credentials hidden, as in "Authorization: Basic YTpi" becoming
// "Authorization: Basic ***". Other lines, and those without a colon, are copied byte for byte
// with their line ends.
bool maskCredentialFields(const StringBuffer &block, StringBuffer &out) {
    out.clear();
    ByteReader rest(block.getString(), block.getSize());
    while (!rest.empty()) {
        const void *lf = std::memchr(rest.data(), '\n', rest.remaining());
        const size_t n =
            lf ? static_cast<size_t>(static_cast<const uint8_t *>(lf) - rest.data()) + 1 : rest.remaining();
        ByteReader line;
        if (!rest.getBytes(n, line)) return false;
        const void *colon = std::memchr(line.data(), ':', line.remaining());
        const size_t nameLen =
            colon ? static_cast<size_t>(static_cast<const uint8_t *>(colon) - line.data()) : line.remaining();
        if (!colon || !isCredentialField(ByteReader(line.data(), nameLen))) {
            if (!appendReader(out, line)) return false;
            continue;
        }
        ByteReader value(line.data() + nameLen + 1, line.remaining() - nameLen - 1);
        skipSpaces(value);
        // Only a token with credentials after it is shown as the scheme: a masked value ("***", or
        // "Basic ***") then masks to itself.
        const ByteReader scheme = takeToken(value);
        // A lone token with no blank after it may be the credential itself, so it is not shown as
        // a scheme.
        uint8_t next = 0;
        const bool hasScheme = !scheme.empty() && peek(value, next) && (next == ' ' || next == '\t');
        if (!out.appendN(line.data(), nameLen) || !out.append(": ") ||
            (hasScheme && !(appendReader(out, scheme) && out.appendChar(' '))) || !out.append("***") ||
            (lf && !out.append("\r\n")))
            return false;
    }
    return true;
}

// Picks one offer and builds its answer. A usable Digest comes first, then Negotiate if it was
// asked for by name, then NTLM, Negotiate, Kerberos and at last Basic. The value is written to
// authValue without a field name; whether a Basic value may really go out is decided by
// afterResponse.
bool computeAuthorization(const char *uri, const char *verb, HttpResult &result, HttpControl &control, const char *host,
                          bool secondStep, SarvikSSPI *sspi, bool &sspiComplete, StringBuffer &authValue,
                          ProgressMonitor *pm, LogBase &log) {
    LogContextExitor ctx(log, "computeAuthorization");
    authValue.secureClear();
    authValue.setSecure(true);
    // Reset on each call, because the caller keeps this flag between legs and only sspiNext
    // reports completion.
    sspiComplete = false;
    XString password;
    password.setSecure(true);
    if (!control.getPassword(password, log)) return false;
    if (result.getStatusCode() != 401) {
        log.logError("Expected a response status of 401...");
        return false;
    }
    if (password.isEmpty()) log.logError("Password is empty.");
    StringBuffer head;
    std::vector<AuthChallenge> offers;
    if (!result.responseHeader().getHeaderText(head, 65001, log) ||
        !parseAuthChallenges(head, "WWW-Authenticate", offers))
        return false;

    for (const AuthChallenge &ch : offers) {
        StringBuffer alg;
        ch.param("algorithm", alg);
        // A Digest offer with an unsupported algorithm is passed over rather than failing, so a
        // later Digest offer or another scheme can still be used. Among the supported ones the
        // server's order decides.
        if (!ch.isScheme("Digest") || digestAlgorithmFromName(alg).hash == DigestHash::Unsupported) continue;
        if (pm) pm->progressInfo("HttpAuth", "Starting Digest Authentication");
        return calcDigestAuthHeader(ch, control.m_login.getAnsi(), password.getUtf8(), verb, uri, authValue, log);
    }
    const AuthChallenge *negotiate = findScheme(offers, "Negotiate");
    const AuthChallenge *ntlm = findScheme(offers, "NTLM");
    const AuthChallenge *kerberos = findScheme(offers, "Kerberos");
    if (control.m_authMethod.equals("negotiate") && negotiate) {
        log.logInfo("Doing MS SSPI Negotiate...");
        return sspiStep("Negotiate", control, password, host, negotiate, secondStep, sspi, sspiComplete, authValue,
                        log);
    }
    // A login given by name uses the SDK's own NTLM. An empty login or "default" falls through to
    // the system package on the next line.
    if (ntlm && !control.m_login.isEmpty() && !control.m_login.equalsUtf8("default"))
        return ntlmStep(control, password, ntlm, secondStep, authValue, log);
    if (ntlm) return sspiStep("NTLM", control, password, host, ntlm, secondStep, sspi, sspiComplete, authValue, log);
    if (negotiate)
        return sspiStep("Negotiate", control, password, host, negotiate, secondStep, sspi, sspiComplete, authValue,
                        log);
    if (kerberos)
        return sspiStep("Kerberos", control, password, host, kerberos, secondStep, sspi, sspiComplete, authValue, log);
    if (findScheme(offers, "Basic")) {
        if (pm) pm->progressInfo("HttpAuth", "Server requests Basic Authentication");
        return appendBasicCredentials(control.m_login.getUtf8(), password.getUtf8(), authValue);
    }
    log.logError("No useful WWW-Authenticate response header was found.");
    return false;
}

namespace {

// Basic goes out when asked for, or unasked over TLS, for a login that is not withheld.
bool basicApplies(const HttpControl &control, bool tls) {
    if (control.m_login.isEmpty() || control.m_withholdCredentials) return false;
    return control.m_authMethod.equals("basic") || (control.m_authMethod.isEmpty() && tls);
}

} // namespace

// True also covers the case where nothing was due. A caller that needs to know whether a field was
// written compares the size of header, as addFromSource does.
bool addBasicAuthHeader(HttpControl &control, bool tls, StringBuffer &header, LogBase &log, ProgressMonitor *pm) {
    // The stored password is decrypted only for a request that sends it.
    if (!basicApplies(control, tls)) return true;
    XString password;
    password.setSecure(true);
    return control.getPassword(password, log) &&
           addBasicAuthHeaderWithPassword(control, tls, password, header, log, pm);
}

bool addBasicAuthHeaderWithPassword(HttpControl &control, bool tls, XString &password, StringBuffer &header,
                                    LogBase &log, ProgressMonitor *pm) {
    if (!basicApplies(control, tls)) return true;
    if (password.isEmpty()) log.logInfo("Warning: password is empty.");
    if (pm) pm->progressInfo("HttpAuth", "Adding Basic Authentication Header");
    // One choice covers both login and password, so the two halves are never encoded differently.
    const bool ansi = log.hasUncommonOption("AnsiLogin");
    if (ansi) log.logInfo("Using ANSI byte representation for login/password.");
    return header.append("Authorization: ") &&
           appendBasicCredentials(ansi ? control.m_login.getAnsi() : control.m_login.getUtf8(),
                                  ansi ? password.getAnsi() : password.getUtf8(), header) &&
           header.append("\r\n");
}

bool addProxyBasicAuthHeader(_clsHttpProxyClient *client, HttpControl &control, bool tls, StringBuffer &header,
                             LogBase &log, ProgressMonitor *pm) {
    // Over TLS the proxy sees only the CONNECT, which authenticates itself.
    if (!client || tls || control.m_usingConnectTunnel || !client->hasHttpProxy()) return true;
    XString login, password, method;
    password.setSecure(true);
    client->get_HttpProxyUsername(login);
    client->get_HttpProxyPassword(password);
    client->get_HttpProxyAuthMethod(method);
    // A missing login or password, or a method other than Basic, leaves header as it is and counts
    // as success, so the request still goes out.
    if (login.isEmpty() || password.isEmpty() || !method.equalsIgnoreCaseUtf8("basic")) return true;
    log.logInfo("Adding Basic Proxy Authentication Header");
    log.logDataX("proxyLogin", login);
    if (pm) pm->progressInfo("HttpAuth", "Adding Proxy Authentication Header");
    return header.append("Proxy-Authorization: ") &&
           appendBasicCredentials(login.getAnsi(), password.getAnsi(), header) && header.append("\r\n");
}

namespace {

enum class CredentialSource { HostSigner, Connection, OAuth1, HttpSignature, Bearer, Basic };
// Skipped lets the next source be asked, Added ends the search, and Failed stops the whole request
// from being built.
enum class SourceOutcome { Skipped, Added, Failed };

// The full road asks OAuth 1.0a before an HTTP signature and the bearer token; the quick road asks
// the bearer token first and OAuth 1.0a last but one.
constexpr CredentialSource kFullRoadSources[] = {CredentialSource::HostSigner, CredentialSource::Connection,
                                                 CredentialSource::OAuth1,     CredentialSource::HttpSignature,
                                                 CredentialSource::Bearer,     CredentialSource::Basic};
constexpr CredentialSource kQuickRoadSources[] = {CredentialSource::HostSigner, CredentialSource::Connection,
                                                  CredentialSource::Bearer,     CredentialSource::HttpSignature,
                                                  CredentialSource::OAuth1,     CredentialSource::Basic};

// The OAuth 1.0a body digest of a request without one: the SHA-256 of nothing.
const DataBuffer &emptyBodyDigest(DataBuffer &scratch) {
    uint8_t digest[32];
    hashBytes(nullptr, 0, kHashSha256, digest);
    scratch.clear();
    (void)scratch.append(digest, sizeof digest);
    return scratch;
}

SourceOutcome addFromSource(CredentialSource source, HttpControl &control, const CredentialRequest &r,
                            StringBuffer &lines, LogBase &log) {
    auto outcome = [](bool ok) { return ok ? SourceOutcome::Added : SourceOutcome::Failed; };
    switch (source) {
    case CredentialSource::HostSigner: {
        const HostSignedRequest signedRequest{r.req,    r.bodyKind, r.fields, r.verb,
                                              r.target, r.host,     r.tls,    r.contentTypeLine};
        // A false from the host signer means Skipped, not Failed, so the sources after it still
        // get their turn.
        return addHostSpecificAuth(signedRequest, control, lines, log) ? SourceOutcome::Added : SourceOutcome::Skipped;
    }
    case CredentialSource::Connection:
        if (!r.connectionAuth || !*r.connectionAuth) return SourceOutcome::Skipped;
        if (log.isVerbose()) log.logInfo("addingAuthorization");
        return outcome(appendCredentialField(lines, "Authorization", r.connectionAuth, log));
    case CredentialSource::OAuth1: {
        if (!control.m_authMethod.equals("oauth1")) return SourceOutcome::Skipped;
        StringBuffer url, value;
        DataBuffer scratch;
        const DataBuffer &digest = r.bodyHash ? *r.bodyHash : emptyBodyDigest(scratch);
        // The signature covers the URL rebuilt from host, port and target, so the URL must be
        // ready before addOAuth1Header runs. The && chain stops at the first failure and reports
        // it as Failed.
        return outcome(SarvikUrl::buildSigningUrl(r.host, r.tls, r.port, r.target, url) &&
                       addOAuth1Header(control, url.getString(), r.verb, value, digest, log) &&
                       appendCredentialField(lines, "Authorization", value.getString(), log));
    }
    case CredentialSource::HttpSignature: {
        if (control.m_httpSignatureConfig.isEmpty()) return SourceOutcome::Skipped;
        StringBuffer contentType, value;
        // The line holds the name and the value: from "Content-Type: text/plain" the part after
        // the colon is trimmed to "text/plain". Without a line the subject gets null, which
        // differs from an empty type.
        const char *colon = r.contentTypeLine ? std::strchr(r.contentTypeLine, ':') : nullptr;
        if (colon && !contentType.setString(colon + 1)) return SourceOutcome::Failed;
        contentType.trimWhitespace();
        const SignatureSubject subject{
            r.target, r.verb, r.contentLength, r.hostValue, colon ? contentType.getString() : nullptr,
            r.fields, r.req,  r.bodyKind};
        return outcome(addAuthSignatureHeader(control, subject, value, log) &&
                       appendCredentialField(lines, "Authorization", value.getString(), log));
    }
    case CredentialSource::Bearer: {
        if (control.m_bearerToken.isEmpty()) return SourceOutcome::Skipped;
        StringBuffer value("Bearer ");
        value.setSecure(true);
        return outcome(value.appendSb(control.m_bearerToken) &&
                       appendCredentialField(lines, "Authorization", value.getString(), log));
    }
    case CredentialSource::Basic: {
        // addBasicAuthHeader returns true both when it writes and when it does not, so only growth
        // of lines shows that Basic was used.
        const uint32_t before = lines.getSize();
        if (!addBasicAuthHeader(control, r.tls, lines, log, nullptr)) return SourceOutcome::Failed;
        return lines.getSize() > before ? SourceOutcome::Added : SourceOutcome::Skipped;
    }
    }
    return SourceOutcome::Skipped;
}

} // namespace

// A CR or LF in a value would end the field early and let the rest pass for further header lines,
// so such a value is refused. The log names the field but does not show the value.
bool appendCredentialField(StringBuffer &lines, const char *name, const char *value, LogBase &log) {
    if (!isSafeHeaderValue(value)) {
        log.logError("A credential field value contains a control character.");
        log.logDataStr("fieldName", name);
        return false;
    }
    return lines.append2(name, ": ") && lines.append2(value, "\r\n");
}

bool appendCredentialFields(HttpControl &control, _clsHttpProxyClient &client, const CredentialRequest &request,
                            StringBuffer &header, LogBase &log) {
    // Once the request left the origin the credentials were given for, none of them goes out.
    if (!control.m_withholdCredentials) {
        // Collected apart from header, so a source that fails halfway leaves no partial field in
        // the request.
        StringBuffer lines;
        lines.setSecure(true);
        // Both lists must have the same length: only then does the conditional give an array that
        // the loop can walk. With different lengths both would decay to pointers and this would no
        // longer compile.
        for (CredentialSource source : request.road == CredentialRoad::Full ? kFullRoadSources : kQuickRoadSources) {
            const SourceOutcome outcome = addFromSource(source, control, request, lines, log);
            if (outcome == SourceOutcome::Failed) return false;
            if (outcome == SourceOutcome::Added) break;
        }
        if (!header.appendSb(lines)) return false;
    }
    // Runs even when the origin's credentials are withheld, since these belong to the proxy and
    // not to the server that was redirected to.
    return addProxyBasicAuthHeader(&client, control, request.tls, header, log, nullptr);
}

// Remembers the withhold flag as it was at the start, because noteRedirect changes it on the
// shared control; the destructor puts it back, so one request's redirects do not affect the next.
HttpAuthLoop::HttpAuthLoop(HttpControl &control, AuthDriver driver)
    : m_control(control), m_driver(driver), m_savedWithheld(control.m_withholdCredentials) {}

HttpAuthLoop::~HttpAuthLoop() {
    m_control.m_withholdCredentials = m_savedWithheld;
}

// A handshake token serves one request and is wiped once that request has gone out. Call this
// before afterResponse, which writes the next token into the same buffer. Digest and Basic values
// stay, as they start no handshake.
void HttpAuthLoop::afterRequest(StringBuffer &connAuth) {
    if (m_handshakeStarted) connAuth.secureClear();
}

// The flag is only ever raised here, so a redirect back to the first origin does not release the
// credentials again during this loop.
void HttpAuthLoop::noteRedirect(const AuthOrigin &former, const AuthOrigin &next, LogBase &log) {
    if (former.sameAs(next) || m_control.m_withholdCredentials) return;
    log.logInfo("Withholding the credentials from another origin.");
    m_control.m_withholdCredentials = true;
}

// Decides after each response whether to send the request again with a new value in connAuth. With
// NTLM the first 401 yields the opening token and sets m_sendAuthNext, the second yields the
// closing token and sets m_authDone, and a third returns None, leaving the 401 as the final
// response.
AuthStep HttpAuthLoop::afterResponse(HttpResult &result, const char *host, bool tls, StringBuffer &connAuth,
                                     ProgressMonitor *pm, LogBase &log) {
    if (result.getStatusCode() != 401 || m_authDone) return AuthStep::None;
    if (m_control.m_withholdCredentials) {
        log.logInfo("Not answering the 401: the credentials belong to the origin the request started at.");
        return AuthStep::None;
    }
    // A server that keeps asking for tokens ends the exchange.
    if (++m_answers > kMaxAuthAnswers) {
        log.logError("Too many authentication exchanges.");
        return AuthStep::None;
    }
    StringBuffer verb, uri;
    if (!requestLineParts(result, verb, uri)) return AuthStep::Failed;
    if (!computeAuthorization(uri.getString(), verb.getString(), result, m_control, host, m_handshakeStarted, &m_sspi,
                              m_sspiComplete, connAuth, pm, log)) {
        log.logError(m_driver == AuthDriver::Full    ? "computeAuthorization failed (2)."
                     : m_driver == AuthDriver::Quick ? "computeAuthorization failed (3)."
                                                     : "computeAuthorization failed (1).");
        connAuth.secureClear();
        return AuthStep::Failed;
    }
    // Digest gets a single answer: if the server refuses it, the next 401 goes back to the caller.
    if (connAuth.beginsWithNoCase("Digest")) {
        m_authDone = true;
    } else if (connAuth.beginsWithNoCase("NTLM") || connAuth.beginsWithNoCase("Negotiate") ||
               connAuth.beginsWithNoCase("Kerberos")) {
        // Only NTLM's first leg goes without the body: a Kerberos token often completes the
        // context at once, and the server then answers the request that carried it.
        const bool ntlm = connAuth.beginsWithNoCase("NTLM");
        if (!m_handshakeStarted) {
            m_handshakeStarted = true;
            m_sendAuthNext = ntlm;
        } else if (ntlm || m_sspiComplete) {
            m_sendAuthNext = false;
            m_authDone = true;
        }
    } else if (m_driver != AuthDriver::Download && tls) {
        m_authDone = true;
    } else {
        if (m_driver != AuthDriver::Download) {
            const bool quick = m_driver == AuthDriver::Quick;
            log.logError(quick ? "Cannot automatically choose non-secure Basic authentication for non-SSL/TLS "
                                 "connections.."
                               : "Cannot automatically choose non-secure Basic authentication for non-SSL/TLS "
                                 "connections...");
            log.logError(quick ? "Set the BasicAuth property to explicitly request Basic authentication"
                               : "Set the BasicAuth property to explicitly request Basic authentication.");
        }
        // computeAuthorization has already built the Basic value, so it must be wiped or a later
        // request could send it.
        connAuth.secureClear();
        return AuthStep::None;
    }
    return AuthStep::Resend;
}

} // namespace sarvik
