// Request signers of particular services, chosen by the request's host: the Amazon Pay API
// (AMZN-PAY-RSASSA-PSS over a canonical request) and the Duo Security API (HMAC-SHA1 over a
// canonical text, sent as Basic credentials); and the host names that trigger them.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class HttpControl;
class LogBase;
class MimeHeader;
class _svHttpRequest;

// The host fragments and the signing key of the service signers. An empty fragment matches no
// host.
class HostAuthSettings {
public:
    HostAuthSettings();
    ~HostAuthSettings();
    HostAuthSettings(const HostAuthSettings &) = delete;
    HostAuthSettings &operator=(const HostAuthSettings &) = delete;

    // The host (any case) contains the fragment.
    bool isAmazonPayHost(const char *host) const;
    bool isDuoHost(const char *host) const;
    bool isMastercardHost(const char *host) const;

    StringBuffer m_amazonPayHostPrefix;
    StringBuffer m_duoHostDomain;
    StringBuffer m_mastercardHost;
    DataBuffer m_authPrivateKeyDer; // secure: the key of SetAuthPrivateKey
    StringBuffer m_authPublicKeyId;
};

// The request a service signer signs.
struct HostSignedRequest {
    _svHttpRequest *req; // null on the quick road: no body, no parameters
    int bodyKind;
    MimeHeader *fields; // the request's header fields
    const char *verb;
    const char *pathWithQuery; // as sent
    const char *host;
    bool tls;
    const char *contentTypeLine; // "Content-Type: ..." CRLF, or empty
};

// The request header fields the service signers write themselves, removed from the fields before a
// request to such a host is written.
void removeHostSignedFields(const HostAuthSettings &settings, const char *host, MimeHeader &fields);

// Appends the signer's lines (each ending CRLF) for a request to one of the two services. True when
// the request is signed, or needs no signature (Duo's "/ping"); false, nothing appended, for any other
// host or when signing fails (logged): the request then takes the other credentials.
[[nodiscard]] bool addHostSpecificAuth(const HostSignedRequest &r, HttpControl &control, StringBuffer &extra,
                                       LogBase &log);

} // namespace sarvik
