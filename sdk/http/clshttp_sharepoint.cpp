// SharePoint Online login: the site's 401 names the path of its identity-cookie service; the user's
// realm is looked up at the login host; a WS-Trust 1.3 Issue request (SOAP 1.2, WS-Addressing 1.0,
// a WS-Security UsernameToken) obtains a binary security token, which the cookie service trades for
// the identity cookie that the client keeps in its cookie jar.
#include <cstring>

#include "sdk/core/clssecurestring.h"
#include "sdk/core/log.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttprequest.h"
#include "sdk/http/clshttpresponse.h"
#include "sdk/http/sharepointlogin.h"
#include "sdk/http/urlobject.h"

namespace sarvik {

namespace {

// What the log shows of a response body.
constexpr uint32_t kMaxLoggedBody = 4096;

// Replaces whatever out held with the body's bytes, taking the length from the buffer and not from
// a terminator. Callers can therefore reuse one StringBuffer for several texts, and false means
// the copy failed.
bool bodyText(const DataBuffer &body, StringBuffer &out) {
    out.clear();
    return out.appendN(body.getData(), body.getSize());
}

// The status, the header and (when asked) the body of a response, in a context of their own.
void httpResponse(HttpResult &result, const DataBuffer &body, bool withBody, LogBase &log) {
    LogContextExitor ctx(log, "httpResponse");
    log.logDataLong("responseStatusCode", result.getStatusCode());
    // One buffer serves both the header and the body. bodyText clears it first, so header text
    // cannot run into the logged body.
    StringBuffer text;
    if (result.responseHeader().getHeaderText(text, 65001, log))
        log.logDataSbMax("responseHeader", text, kMaxLoggedBody);
    if (withBody && bodyText(body, text)) log.logDataSbMax("responseBody", text, kMaxLoggedBody);
}

// Whether the answer has the status a step expects; otherwise the step's complaint and the answer
// are logged.
bool expectStatus(HttpResult &result, const DataBuffer &body, int status, LogBase &log) {
    // The matching status returns at once and logs nothing. On a mismatch, say 403 where 200 is
    // expected, the log gets "Expected 200 response status code." and then the full answer. If the
    // sentence cannot be built, the answer is still logged.
    if (result.getStatusCode() == status) return true;
    StringBuffer complaint("Expected ");
    if (complaint.appendInt(status) && complaint.append(" response status code.")) log.logError(complaint.getString());
    httpResponse(result, body, true, log);
    return false;
}

// Sets one request field through the client's public setter, which takes XString objects. The
// value is marked secure for every field, because the Authorization value with the token also
// passes through here.
void setHeader(ClsHttp &http, const char *name, const char *value) {
    XString n(name), v(value);
    v.setSecure(true);
    http.SetRequestHeader(n, v);
}

// The cookie request's two fields come off the caller again however the request ends.
class CookieRequestFields {
public:
    explicit CookieRequestFields(ClsHttp &http) : m_http(http) {}
    // Runs on each return that follows the guard's construction, including those taken before
    // either field was set. The token is thus not sent along with the caller's later requests.
    ~CookieRequestFields() {
        m_http.removeRequestHeader("X-IDCRL_ACCEPTED");
        m_http.removeRequestHeader("Authorization");
    }
    // Copying is barred because a second guard would remove the fields when it died, while the
    // first was still in use.
    CookieRequestFields(const CookieRequestFields &) = delete;
    CookieRequestFields &operator=(const CookieRequestFields &) = delete;

private:
    ClsHttp &m_http;
};

// The login's working state: what each step found, and the client of the realm lookup and the
// token request.
class SharePointAuth {
public:
    // The SOAP answer is marked secure before anything is stored in it, since it will contain the
    // token. The login client may be null here, so the steps test it before use.
    SharePointAuth() : m_loginHttp(ClsHttp::createNewObject()) { m_soapXmlBinarySecToken.setSecure(true); }

    // Runs the four steps in a fixed order: endpoint, realm, token, cookie. Each one reads what an
    // earlier one left in the fields, and the first failure ends the login.
    bool sharepointAuth(ClsHttp &caller, XString &siteUrl, XString &userName, ClsSecureString &password,
                        const StringBuffer &loginHost, ProgressEvent *event, LogBase &log);

    XString m_sessionLogFilename;

private:
    bool getWwwAuthenticateEndpoint(ClsHttp &caller, XString &siteUrl, ProgressEvent *event, LogBase &log);
    bool getUserRealm(XString &userName, const StringBuffer &loginHost, ProgressEvent *event, LogBase &log);
    bool getBinarySecurityToken(XString &userName, XString &password, XString &siteUrl, const StringBuffer &loginHost,
                                ProgressEvent *event, LogBase &log);
    bool getSpOidCrlCookie(XString &siteUrl, ClsHttp &caller, ProgressEvent *event, LogBase &log);
    void giveSessionLog(ClsHttp &http) {
        // An empty name leaves the client's own session log setting untouched.
        if (!m_sessionLogFilename.isEmpty()) http.put_SessionLogFilename(m_sessionLogFilename);
    }
    // A 200 answer's body into out; otherwise the response is logged and false.
    bool expect200(ClsHttpResponse *resp, StringBuffer &out, LogBase &log);

    // The path taken from the site's 401. It is joined to the site URL only in the last step.
    StringBuffer m_wwwAuthEndpoint;
    StringBuffer m_userRealmJson;
    // The whole SOAP answer, not the bare token. getSpOidCrlCookie extracts the token from it.
    StringBuffer m_soapXmlBinarySecToken;
    // One client serves both the realm lookup and the token request, so the cookie settings made
    // for the token request stay off the caller.
    RcRef<ClsHttp> m_loginHttp;
};

bool SharePointAuth::expect200(ClsHttpResponse *resp, StringBuffer &out, LogBase &log) {
    if (!resp) return false;
    // Takes over the reference that the request returned, so the response is released on success
    // and on failure alike. A null response, meaning the request gave none, has already ended in
    // false.
    RcRef<ClsHttpResponse> held(resp);
    return expectStatus(resp->getResult(), resp->getBody(), 200, log) && bodyText(resp->getBody(), out);
}

bool SharePointAuth::getWwwAuthenticateEndpoint(ClsHttp &caller, XString &siteUrl, ProgressEvent *event, LogBase &log) {
    LogContextExitor ctx(log, "getWwwAuthenticateEndpoint");
    // A separate client sends the first request, so its header field and the expected refusal do
    // not touch the caller's state. It copies the caller's certificate rule because it contacts
    // the same site.
    RcRef<ClsHttp> probe(ClsHttp::createNewObject());
    if (!probe) return false;
    giveSessionLog(*probe);
    probe->m_requireSslCertVerify = caller.m_requireSslCertVerify;
    setHeader(*probe, "X-IDCRL_ACCEPTED", "t");
    HttpResult result;
    DataBuffer body;
    XString url;
    url.copyFromX(siteUrl);
    // A false return alone does not end the step, because the 401 wanted here may itself be
    // reported as a failure. Only false together with status 0, where no status was received,
    // stops it.
    if (!probe->quickRequestDb("GET", url, result, body, event, log) && result.getStatusCode() == 0) return false;
    // A 401 is the success case: its WWW-Authenticate header carries the path needed later. A site
    // that answers 200 without a login therefore fails this step.
    if (!expectStatus(result, body, 401, log)) return false;
    log.logDataLong("responseStatus", 401);
    StringBuffer text;
    if (result.responseHeader().getHeaderText(text, 65001, log))
        log.logDataSbMax("xResponseHeader", text, kMaxLoggedBody);
    if (bodyText(body, text)) log.logDataSbMax("xResponseBody", text, kMaxLoggedBody);
    StringBuffer wwwAuthenticate;
    if (!result.responseHeader().getHeaderField("WWW-Authenticate", wwwAuthenticate)) {
        log.logError("Expected a WWW-Authenticate header.");
        httpResponse(result, body, true, log);
        return false;
    }
    log.logDataSb("WWW_Authenticate", wwwAuthenticate);
    if (!sharePointAuthEndpoint(wwwAuthenticate.getString(), m_wwwAuthEndpoint)) {
        log.logError("Expected an EndPoint in the WWW-Authenticate header.");
        httpResponse(result, body, true, log);
        return false;
    }
    log.logDataSb("wwwAuthEndpoint", m_wwwAuthEndpoint);
    return true;
}

bool SharePointAuth::getUserRealm(XString &userName, const StringBuffer &loginHost, ProgressEvent *event,
                                  LogBase &log) {
    LogContextExitor ctx(log, "getUserRealm");
    if (!m_loginHttp) return false;
    RcRef<ClsHttpRequest> req(ClsHttpRequest::createNewObject());
    XString url;
    // The chain stops at the first piece that fails, so no request goes out with a missing
    // parameter or a cut-off URL. The user name travels as a form parameter, which leaves its
    // encoding to the request object.
    if (!req || !req->addParam("login", userName.getUtf8(), log) || !req->addParam("handler", "1", log) ||
        !url.appendUtf8("https://") || !url.appendUtf8(loginHost.getString()) || !url.appendUtf8("/GetUserRealm.srf"))
        return false;
    if (!expect200(m_loginHttp->postUrlEncodedUtf8(url, *req, event, log), m_userRealmJson, log)) return false;
    log.logDataSbMax("userRealmJson", m_userRealmJson, kMaxLoggedBody);
    return true;
}

bool SharePointAuth::getBinarySecurityToken(XString &userName, XString &password, XString &siteUrl,
                                            const StringBuffer &loginHost, ProgressEvent *event, LogBase &log) {
    LogContextExitor ctx(log, "getBinarySecurityToken");
    if (!m_loginHttp) return false;
    ClsHttp &http = *m_loginHttp;
    log.logDataBool("requireSslCertVerify", http.m_requireSslCertVerify);
    http.put_SendCookies(true);
    http.put_SaveCookies(true);
    // The login client keeps its cookies under the directory name "memory", the same name the
    // cookie step gives a caller that has none.
    XString memory("memory");
    http.setCookieDir(memory);

    StringBuffer endpoint;
    // The realm answer decides where the request goes. For a federated account the endpoint is
    // built from AuthURL; otherwise it is extSTS.srf on the login host. The same string becomes
    // both the request URL and the envelope's To address, so the two agree.
    const bool federated = federatedStsEndpoint(m_userRealmJson, endpoint);
    if (federated) {
        log.logInfo("Using Federated AuthURL...");
        log.logError("Unfortunately, Sarvik does not support Federated SharePoint...");
        log.logDataSb("AuthURL", endpoint);
    } else if (!endpoint.setString("https://") || !endpoint.append2(loginHost.getString(), "/extSTS.srf")) {
        return false;
    }
    setHeader(http, "Content-Type", federated ? "application/soap+xml; charset=utf-8" : "application/xml");

    XString envelope, url;
    // The envelope contains the password in clear text, so it is marked secure before the builder
    // writes to it.
    envelope.setSecure(true);
    if (!buildWsTrustRequest(userName.getUtf8(), password.getUtf8(), endpoint.getString(), siteUrl.getUtf8(),
                             envelope.getUtf8SbForWrite()) ||
        !url.setFromSbUtf8(endpoint))
        return false;
    // The raw answer is stored without looking for a token. A 200 whose body holds a SOAP fault
    // passes this step and fails later in extractBinarySecurityToken.
    if (!expect200(http.postBody(url, envelope, event, log), m_soapXmlBinarySecToken, log)) return false;
    // The answer carries the token that stands for the user's password.
    log.logDataStr("SoapXmlBinarySecToken", "***");
    return true;
}

bool SharePointAuth::getSpOidCrlCookie(XString &siteUrl, ClsHttp &caller, ProgressEvent *event, LogBase &log) {
    LogContextExitor ctx(log, "getSpOidCrlCookie");
    StringBuffer token;
    if (!extractBinarySecurityToken(m_soapXmlBinarySecToken, token, log)) return false;
    // An element that is present but blank counts as found by the extractor, so the empty case has
    // to be caught here, before an Authorization value without a token is built.
    if (token.isEmpty()) {
        log.logError("Token is empty.");
        return false;
    }
    caller.put_SendCookies(true);
    caller.put_SaveCookies(true);
    XString dir;
    caller.getCookieDir(dir);
    dir.trim();
    // A cookie directory the caller has chosen is kept. Only an empty or blank one is replaced,
    // and the trim works on a local copy.
    if (dir.isEmpty()) {
        XString memory("memory");
        caller.setCookieDir(memory);
    }

    // The token must reach the site and no other host, whatever path the site's 401 named.
    StringBuffer url(siteUrl.getUtf8());
    // Trailing slashes are dropped before the join, so a site ending in "/" and a path "/a/b" give
    // "/a/b" and not "//a/b".
    while (url.lastChar() == '/')
        url.shorten(1);
    UrlObject site, target;
    LogNull quiet;
    if (!url.appendSb(m_wwwAuthEndpoint) || !site.urlObject_loadUrl(siteUrl.getUtf8(), quiet) ||
        !target.urlObject_loadUrl(url.getString(), quiet) || !site.m_host.equalsIgnoreCaseSb(target.m_host) ||
        site.m_port != target.m_port || site.m_isHttps != target.m_isHttps) {
        log.logError("The identity-cookie service is not on the site's host.");
        log.logDataSb("cookieServiceUrl", url);
        return false;
    }

    // Declared before the first field is set, so the early returns below also take the fields off
    // the caller.
    CookieRequestFields fields(caller);
    StringBuffer authorization("BPOSIDCRL ");
    authorization.setSecure(true);
    if (!authorization.appendSb(token)) return false;
    // The token is wiped as soon as the header text holds it, and that text is wiped once the
    // client has it. This keeps fewer copies in memory during the request.
    token.secureClear();
    setHeader(caller, "Authorization", authorization.getString());
    authorization.secureClear();
    setHeader(caller, "X-IDCRL_ACCEPTED", "t");
    HttpResult result;
    DataBuffer body;
    XString cookieUrl;
    if (!cookieUrl.setFromSbUtf8(url)) return false;
    // The request goes through the caller itself, with cookie saving switched on above, so the
    // identity cookie lands in the caller's jar. The result rests on status 200 alone; the body is
    // read only for logging a failure.
    if (!caller.quickRequestDb("GET", cookieUrl, result, body, event, log) && result.getStatusCode() == 0) return false;
    return expectStatus(result, body, 200, log);
}

bool SharePointAuth::sharepointAuth(ClsHttp &caller, XString &siteUrl, XString &userName, ClsSecureString &password,
                                    const StringBuffer &loginHost, ProgressEvent *event, LogBase &log) {
    LogContextExitor ctx(log, "sharepointAuth");
    log.logDataX("siteUrl", siteUrl);
    log.logDataX("username", userName);
    if (!getWwwAuthenticateEndpoint(caller, siteUrl, event, log) || !m_loginHttp) return false;
    // The login client follows the caller's session log and certificate rule for every step.
    giveSessionLog(*m_loginHttp);
    // Set before the first request of the login client, since both the user name and the password
    // go through it.
    m_loginHttp->m_requireSslCertVerify = caller.m_requireSslCertVerify;
    if (!getUserRealm(userName, loginHost, event, log)) return false;
    XString pw;
    pw.setSecure(true);
    {
        // The password object is locked only while its text is copied, not during the network
        // requests that follow.
        CritSecExitor lock(password);
        if (!password.getStringValue(pw, log)) return false;
    }
    const bool ok = getBinarySecurityToken(userName, pw, siteUrl, loginHost, event, log);
    // Wiped whether or not the token request succeeded, and before the cookie step, which needs
    // only the token.
    pw.secureClear();
    return ok && getSpOidCrlCookie(siteUrl, caller, event, log);
}

} // namespace

// Copies the text between the quotes after EndPoint=, so EndPoint="/a/b" yields /a/b. Null input,
// a missing name or a missing closing quote gives false. The search is case-sensitive.
bool sharePointAuthEndpoint(const char *wwwAuthenticate, StringBuffer &endpoint) {
    endpoint.clear();
    const char *p = wwwAuthenticate ? std::strstr(wwwAuthenticate, "EndPoint=\"") : nullptr;
    if (!p) return false;
    // Skips the ten characters of the name, the equals sign and the opening quote.
    p += 10;
    const char *end = std::strchr(p, '"');
    return end && endpoint.appendN(p, static_cast<size_t>(end - p));
}

// False covers every case that is not a usable federated account: an empty or unreadable answer,
// another NameSpaceType, or a missing AuthURL. The caller then uses the login host.
bool federatedStsEndpoint(const StringBuffer &realmJson, StringBuffer &endpoint) {
    endpoint.clear();
    if (realmJson.isEmpty()) return false;
    RcRef<ClsJsonObject> json(ClsJsonObject::createNewObject());
    LogNull quiet;
    StringBuffer type, authUrl;
    if (!json || !json->loadJson(realmJson.getString(), realmJson.getSize(), quiet) ||
        !json->stringAtPath("NameSpaceType", type, quiet) || !type.equals("Federated") ||
        !json->stringAtPath("AuthURL", authUrl, quiet) || authUrl.isEmpty())
        return false;
    UrlObject url;
    return url.urlObject_loadUrl(authUrl.getString(), quiet) && endpoint.setString("https://") &&
           endpoint.append2(url.m_host.getString(), "/adfs/services/trust/13/usernamemixed");
}

// Appends to out without clearing it, so the caller must pass an empty buffer. The pieces are
// joined with &&, and after a false return out may hold a partial envelope.
bool buildWsTrustRequest(const char *userName, const char *password, const char *endpoint, const char *siteUrl,
                         StringBuffer &out) {
    // The four values supplied by the caller go through XML escaping, so a password containing "<"
    // or "&" stays text and cannot break the envelope.
    auto text = [&out](const char *value) { return out.appendXmlEscaped(value, 0); };
    return out.append("<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                      "xmlns:a=\"http://www.w3.org/2005/08/addressing\" "
                      "xmlns:u=\"http://docs.oasis-open.org/wss/2004/01/"
                      "oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
                      "<s:Header><a:Action s:mustUnderstand=\"1\">"
                      "http://schemas.xmlsoap.org/ws/2005/02/trust/RST/Issue</a:Action>"
                      "<a:ReplyTo><a:Address>http://www.w3.org/2005/08/addressing/anonymous</a:Address></a:ReplyTo>"
                      "<a:To s:mustUnderstand=\"1\">") &&
           text(endpoint) &&
           out.append("</a:To><o:Security s:mustUnderstand=\"1\" "
                      "xmlns:o=\"http://docs.oasis-open.org/wss/2004/01/"
                      "oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
                      "<o:UsernameToken><o:Username>") &&
           text(userName) && out.append("</o:Username><o:Password>") && text(password) &&
           out.append("</o:Password></o:UsernameToken></o:Security></s:Header><s:Body>"
                      "<t:RequestSecurityToken xmlns:t=\"http://schemas.xmlsoap.org/ws/2005/02/trust\">"
                      "<wsp:AppliesTo xmlns:wsp=\"http://schemas.xmlsoap.org/ws/2004/09/policy\">"
                      "<a:EndpointReference><a:Address>") &&
           text(siteUrl) &&
           out.append("</a:Address></a:EndpointReference></wsp:AppliesTo>"
                      "<t:KeyType>http://schemas.xmlsoap.org/ws/2005/05/identity/NoProofKey</t:KeyType>"
                      "<t:RequestType>http://schemas.xmlsoap.org/ws/2005/02/trust/Issue</t:RequestType>"
                      "<t:TokenType>urn:oasis:names:tc:SAML:1.0:assertion</t:TokenType>"
                      "</t:RequestSecurityToken></s:Body></s:Envelope>");
}

bool extractBinarySecurityToken(const StringBuffer &soapXml, StringBuffer &token, LogBase &log) {
    LogContextExitor ctx(log, "extractBinarySecurityToken");
    // The old content is wiped and the buffer marked secure before parsing, so a failure does not
    // leave an earlier token behind.
    token.secureClear();
    token.setSecure(true);
    RcRef<ClsXml> xml(ClsXml::createNewObject());
    LogNull quiet; // the parser's messages would quote the answer, token and all
    // Text without markup would be taken for the name of a file to load.
    RcRef<ClsXml> found(xml && soapXml.containsChar('<') && xml->loadXml(soapXml, true, quiet)
                            ? xml->searchForTag(nullptr, "wsse:BinarySecurityToken")
                            : nullptr);
    // One message covers an answer without markup, one that does not parse and one without the
    // element. The answer itself is not logged.
    if (!found) {
        log.logError("Could not find wsse:BinarySecurityToken in SOAP XML.");
        return false;
    }
    if (!found->getContentSb(token)) return false;
    token.trimWhitespace();
    return true;
}

bool ClsHttp::SharePointOnlineAuth(XString &siteUrl, XString &userName, ClsSecureString &password,
                                   ClsJsonObject * /*extra*/, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "SharePointOnlineAuth");
    const bool ok = sharePointOnlineAuth(siteUrl, userName, password, event, getLog());
    logSuccessFailure(ok);
    return ok;
}

bool ClsHttp::sharePointOnlineAuth(XString &siteUrl, XString &userName, ClsSecureString &password, ProgressEvent *event,
                                   LogBase &log) {
    // The public method already holds this lock when it calls here, so the lock must allow the
    // same thread to enter twice.
    CritSecExitor lock(this);
    SharePointAuth auth;
    auth.m_sessionLogFilename.copyFromX(m_pool.m_sessionLogFilename);
    StringBuffer loginHost;
    return loginHost.setSb(m_sharePointLoginHost) &&
           auth.sharepointAuth(*this, siteUrl, userName, password, loginHost, event, log);
}

} // namespace sarvik
