// PkiHttpClient: how the certificate code posts a DER request over HTTP (an RFC 3161 time-stamp
// query, an OCSP request) without depending on the HTTP client, which sits in a later layer and
// installs the factory at start-up.
#pragma once

#include <cstdint>

#include "sdk/core/objectbase.h"

namespace sarvik {

class DataBuffer;
class LogBase;
class SocketParams;
class SystemCertsHolder;
class XString;

class PkiHttpClient {
public:
    // Time-stamp and OCSP replies are a few kilobytes; a peer gets no further.
    static constexpr int64_t kMaxReplySize = 1024 * 1024;

    virtual ~PkiHttpClient() = default;

    virtual void setLogin(XString &login) = 0;
    virtual void setPassword(XString &password) = 0;
    // The body POSTed (or sent with the verb) to the URL; the reply body in reply, the status in
    // *status (0 when none came). False for a failed exchange, a status of 400 or more, or a reply
    // longer than kMaxReplySize. sp, when given, carries the caller's progress monitor.
    [[nodiscard]] virtual bool binaryRequest(const char *verb, XString &url, const DataBuffer &body,
                                             const char *contentType, int *status, DataBuffer &reply, SocketParams *sp,
                                             LogBase &log) = 0;
    // The certificates the client trusts and collects (those of a reply's signer are added).
    virtual SystemCertsHolder &getSystemCerts() = 0;

    // A new client of the installed HTTP implementation (delete it when done); null when none is
    // installed or memory runs out.
    static PkiHttpClient *createClient();
    using Factory = PkiHttpClient *(*)();
    static Factory setFactory(Factory factory); // returns the previous one
};

} // namespace sarvik
