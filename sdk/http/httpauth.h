// The credentials an HTTP request carries (RFC 7235): the challenges of a 401 or 407 read as
// auth-params, the Authorization value for the scheme chosen (Digest, Negotiate, NTLM, Kerberos,
// Basic), pre-emptive Basic, proxy Basic, the masking of credentials in logged heads, and the state
// a request loop keeps while it answers 401s.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sdk/core/stringbuffer.h"
#include "sdk/net/sarviksspi.h"

namespace sarvik {

class DataBuffer;
class HttpControl;
class HttpResult;
class LogBase;
class MimeHeader;
class ProgressMonitor;
class XString;
class _clsHttpProxyClient;
class _svHttpRequest;

// One challenge: its scheme, and either a token68 or name=value parameters (quotes and escapes
// removed from the values).
struct AuthChallenge {
    std::string scheme;
    std::string token68;
    std::vector<std::pair<std::string, std::string>> params;
    bool isScheme(const char *name) const;
    // The value of a parameter (name ignoring case); false when absent.
    bool param(const char *name, StringBuffer &value) const;
};

// Appends the challenges of every field of that name (ignoring case) in a header block, in order.
// Unparseable remains of a field are dropped; false only when memory runs out.
[[nodiscard]] bool parseAuthChallenges(const StringBuffer &headerBlock, const char *fieldName,
                                       std::vector<AuthChallenge> &out);
// The challenges of one field value.
[[nodiscard]] bool parseChallengeList(const char *value, size_t length, std::vector<AuthChallenge> &out);

// The block with the value of every Authorization and Proxy-Authorization field reduced to its
// scheme and "***" (out replaced).
[[nodiscard]] bool maskCredentialFields(const StringBuffer &block, StringBuffer &out);

// The Authorization value answering a 401 (authValue replaced). secondStep: a first NTLM,
// Negotiate or Kerberos token has gone out in this loop. sspiComplete tells when the security
// context is complete. sspi may be null: the system's packages are then not offered.
[[nodiscard]] bool computeAuthorization(const char *uri, const char *verb, HttpResult &result, HttpControl &control,
                                        const char *host, bool secondStep, SarvikSSPI *sspi, bool &sspiComplete,
                                        StringBuffer &authValue, ProgressMonitor *pm, LogBase &log);

// "Authorization: Basic ..." CRLF, pre-emptively on TLS with no AuthMethod, or always with
// AuthMethod "basic"; nothing without a login.
[[nodiscard]] bool addBasicAuthHeader(HttpControl &control, bool tls, StringBuffer &header, LogBase &log,
                                      ProgressMonitor *pm);
// The same with the password given (a signature that stands in for the stored one).
[[nodiscard]] bool addBasicAuthHeaderWithPassword(HttpControl &control, bool tls, XString &password,
                                                  StringBuffer &header, LogBase &log, ProgressMonitor *pm);

// "Proxy-Authorization: Basic ..." CRLF for a plain-HTTP request through a proxy whose method is
// "basic"; nothing over TLS or a CONNECT tunnel. client may be null.
[[nodiscard]] bool addProxyBasicAuthHeader(_clsHttpProxyClient *client, HttpControl &control, bool tls,
                                           StringBuffer &header, LogBase &log, ProgressMonitor *pm);

// What a request loop does after a response.
enum class AuthStep {
    None,   // the response is the result
    Resend, // send the request again with the connection's new authorization value
    Failed  // the loop ends with failure
};

// "name: value" CRLF appended; false, logged, for a value that holds CR, LF or another control byte
// but TAB, which would end its line and start a field or a request of someone else's making.
[[nodiscard]] bool appendCredentialField(StringBuffer &lines, const char *name, const char *value, LogBase &log);

// The two roads a request head is built on: they ask their credential sources in different orders.
enum class CredentialRoad { Full, Quick };

// What the credential sources of a request head read.
struct CredentialRequest {
    CredentialRoad road;
    const char *verb;
    const char *host; // the connection's host
    int port;
    bool tls;
    const char *target;    // the request target in origin form, as sent
    const char *hostValue; // the Host field's value
    MimeHeader *fields;    // the request's header fields (the template on the quick road)
    _svHttpRequest *req;   // null on the quick road
    int bodyKind;
    const char *contentTypeLine; // "Content-Type: ..." CRLF, or empty
    int64_t contentLength;
    const DataBuffer *bodyHash; // the OAuth 1.0a body digest
    const char *connectionAuth; // the request loop's answer to a 401, or null
};

// The credential fields of a request head: the first source that applies of a service signer, the
// loop's authorization value, OAuth 1.0a, an HTTP signature, the bearer token and pre-emptive
// Basic (in the road's order), then proxy Basic. Nothing but proxy Basic once the loop withholds
// them. False when an OAuth 1.0a or HTTP-signature value cannot be made, or a value would break
// out of its line.
[[nodiscard]] bool appendCredentialFields(HttpControl &control, _clsHttpProxyClient &client,
                                          const CredentialRequest &request, StringBuffer &header, LogBase &log);

// The request loop that answers: its wording and whether it answers Basic.
enum class AuthDriver { Full, Quick, Download };

// Where credentials belong (RFC 9110 §11.5: the protection space is the scheme, host and port).
struct AuthOrigin {
    const StringBuffer &host;
    int port;
    bool tls;
    bool sameAs(const AuthOrigin &other) const {
        return port == other.port && tls == other.tls && host.equalsIgnoreCaseSb(other.host);
    }
};

// The 401 answering of one request loop: its handshake state and its security-package holder.
// While it lives, a redirect to another origin withholds every credential for the rest of the
// call; the application's settings are left as they were for its later calls.
class HttpAuthLoop {
public:
    HttpAuthLoop(HttpControl &control, AuthDriver driver);
    ~HttpAuthLoop();
    HttpAuthLoop(const HttpAuthLoop &) = delete;
    HttpAuthLoop &operator=(const HttpAuthLoop &) = delete;

    // A handshake leg carries no body.
    bool sendAuthNext() const { return m_sendAuthNext; }
    // After each request: a handshake token is used once.
    void afterRequest(StringBuffer &connAuth);
    // Called for every redirect followed.
    void noteRedirect(const AuthOrigin &former, const AuthOrigin &next, LogBase &log);
    // After a complete response: a 401 is answered into connAuth when the rules allow. The verb and
    // the URI are those of the request line the result keeps.
    AuthStep afterResponse(HttpResult &result, const char *host, bool tls, StringBuffer &connAuth, ProgressMonitor *pm,
                           LogBase &log);

private:
    HttpControl &m_control;
    AuthDriver m_driver;
    SarvikSSPI m_sspi;
    bool m_authDone = false;
    bool m_handshakeStarted = false;
    bool m_sendAuthNext = false;
    bool m_sspiComplete = false;
    bool m_savedWithheld;
    int m_answers = 0;
};

} // namespace sarvik
