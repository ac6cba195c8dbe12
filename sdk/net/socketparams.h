// The per-call state of a network operation: the call's progress monitor going down through every
// layer, and coming back up the flags that say how the last low-level step ended plus the numeric
// reason of a failed connect (ConnectFailReason) that the mail and HTTP objects publish.
#pragma once

#include <cstdint>

#include "sdk/core/calldeadline.h"
#include "sdk/core/output.h"

namespace sarvik {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class SocketParams;
class TlsSessionInfo;

// Time-out values shared by every layer of a connection (and kNoWaitTimeout, calldeadline.h).
constexpr uint32_t kReceiveForeverMs = 201600000u; // a receive time-out of 0

// Receives what the peer sends while a request body is still being sent.
class SocketDataReceiver {
public:
    virtual ~SocketDataReceiver() = default;
    virtual bool dataReceived(const uint8_t *data, uint32_t length, bool *abort, SocketParams &sp, LogBase &log);
};

// The connect-failure reasons the transport itself sets; the TLS engine sets 100 to 129. A proxy
// that refuses the credentials, or wants some that were not given, gives kCfrProxyAuth whatever its
// kind; any other failure of a SOCKS exchange gives kCfrSocksFailed.
enum ConnectFailReason : int32_t {
    kCfrNone = 0,
    kCfrEmptyHostname = 1,
    kCfrDnsFailed = 2,
    kCfrDnsTimeout = 3,
    kCfrAborted = 4,
    kCfrInternal = 5,
    kCfrConnectTimeout = 6,
    kCfrConnectRejected = 7,
    kCfrProxyAuth = 50,
    kCfrSocksFailed = 51,
    kCfrTlsReadHello = 103,
    kCfrTls13Step = 127,
    kCfrCngSignFailed = 128,
    kCfrHrrReadFailed = 129,
};

class SocketParams : public _svIoParams {
public:
    explicit SocketParams(ProgressMonitor *pm);
    ~SocketParams() override;

    bool isSshChannelEof() override { return m_sshChannelEof; }
    bool hasAnyError() override;
    // Consumes a pending abort request of the log; does not ask the monitor.
    bool checkAbort(LogBase &log) override;
    bool isTimedOut() override { return m_timedOut; }
    void setConnectionClosed() override { m_connectionClosed = true; }
    void setTimedOut() override { m_timedOut = true; }

    // Every result flag and the reason; the connection kind, the receiver, the session fields and
    // the time-out logging switch stay.
    void clearResults();
    bool hasNonTimeoutError() const;
    bool isTimeoutOnly() const;
    bool isAsyncCall() const;
    // The log's abort request (left pending), else the monitor's abort check.
    bool abortRequested(LogBase &log);
    // One data line under the tag for each set flag.
    void logResults(const char *tag, LogBase &log);

    int32_t m_connectionKind;
    SocketDataReceiver *m_dataReceiver;
    bool m_timedOut;
    bool m_aborted;
    bool m_fatalError;
    bool m_connectionClosed;
    bool m_sendWouldBlock;
    bool m_sshChannelClosed;
    bool m_sshChannelEof;
    bool m_closeNotifyReceived;
    bool m_sessionRenegotiated;
    bool m_reuseSession;
    TlsSessionInfo *m_sessionToReuse;
    int32_t m_connectFailReason;
    bool m_nameResolutionFailed;
    bool m_logTimeouts;
};

// Writes the reason as the data line "ConnectFailReason", with the hint lines of 6 and 7.
void logConnectFailReason(int32_t code, LogBase &log);

} // namespace sarvik
