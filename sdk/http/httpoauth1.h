// Signing a request in its Authorization field: OAuth 1.0a (RFC 5849) with HMAC-SHA1, HMAC-SHA256,
// RSA-SHA1 or RSA-SHA256, and HTTP signatures (the "Signature" scheme of the signing-HTTP-messages
// drafts) with an HMAC key named in a JSON configuration.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class HttpControl;
class LogBase;
class MimeHeader;
class _svHttpRequest;

// The OAuth 1.0a settings of a client and the outputs of one signature.
class OAuth1Params {
public:
    OAuth1Params();
    ~OAuth1Params();
    OAuth1Params(const OAuth1Params &) = delete;
    OAuth1Params &operator=(const OAuth1Params &) = delete;

    // Builds the base string, signs it and fills the outputs below; false, with the reason
    // logged, when the method is unknown, PLAINTEXT or an RSA key is missing or unusable.
    [[nodiscard]] bool oauth1_generate(LogBase &log);
    // The settings' secrets and the outputs wiped.
    void clearSecrets();

    // ---- the request being signed ----
    StringBuffer m_httpMethod;
    StringBuffer m_url;
    StringBuffer m_timestamp;
    StringBuffer m_nonce;
    DataBuffer m_bodyHash;

    // ---- settings ----
    StringBuffer m_oauthVersion;
    std::vector<std::pair<std::string, std::string>> m_extraParams;
    StringBuffer m_realm;
    StringBuffer m_consumerKey;
    StringBuffer m_consumerSecret; // secure
    StringBuffer m_token;
    StringBuffer m_tokenSecret; // secure
    StringBuffer m_signatureMethod;
    StringBuffer m_callback;
    StringBuffer m_verifier;
    bool m_includeBodyHash;
    DataBuffer m_rsaKeyDer; // secure
    // A URL holding this word (ignoring case) carries oauth_token in the Authorization value even
    // without the option; empty: no URL does.
    StringBuffer m_tokenInHeaderHostWord;

    // ---- outputs ----
    StringBuffer m_baseString;
    StringBuffer m_signature;
    StringBuffer m_normalizedParams;
    StringBuffer m_signatureUrlEncoded;
    StringBuffer m_authParams;
    StringBuffer m_urlWithParams;

private:
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    bool collectParams(Pairs &toSign, Pairs &toSend, LogBase &log);
    bool sign(LogBase &log);
    bool buildAuthParams(const Pairs &toSend, LogBase &log);
};

// "OAuth " and the parameter list, for the verb and the full URL (scheme, host, port unless the
// default, request target), with a fresh timestamp and nonce; the body digest is sent when the
// settings ask for it. False when no value can be made or it would not fit in a header line.
[[nodiscard]] bool addOAuth1Header(HttpControl &control, const char *url, const char *verb, StringBuffer &value,
                                   const DataBuffer &bodyDigest, LogBase &log);

// What an HTTP signature covers besides the configured header fields.
struct SignatureSubject {
    const char *requestTarget; // path and query as sent
    const char *verb;
    int64_t contentLength;
    const char *host;        // the Host field's value
    const char *contentType; // null: none given
    const MimeHeader *fields;
    _svHttpRequest *req; // null: no body available
    int bodyKind;
};

// The body a request object sends after its head (of the kind its head announced), for a signer.
[[nodiscard]] bool requestBodyForSigning(_svHttpRequest &req, int bodyKind, DataBuffer &out, LogBase &log);

// "Signature keyId=..." for the configuration in the settings; false, with the reason logged, for a
// configuration that does not load, lacks keyId or algorithm, names a field the request lacks or an
// algorithm other than hmac-*, or would give a value that does not fit in a header line.
[[nodiscard]] bool addAuthSignatureHeader(HttpControl &control, const SignatureSubject &subject, StringBuffer &value,
                                          LogBase &log);

} // namespace sarvik
