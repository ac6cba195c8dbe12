// SChannelSarvik: the secure channel of one connection. It pairs a TLS engine with a connection
// endpoint; the socket-level operations forward to the endpoint here, while the handshakes, the
// application data and the close alert belong to the engine, which the TLS layer provides by
// deriving from this class and installing its factory. Without an engine every TLS step fails.
#pragma once

#include <cstdint>

#include "sdk/core/objectbase.h"
#include "sdk/net/tlsendpoint.h"

namespace sarvik {

class Certificate;
class DataBuffer;
class LogBase;
class ProgressMonitor;
class SarvikSocket;
class Socket2;
class SocketParams;
class SshTransport;
class SystemCerts;
class StringBuffer;
class TlsSessionInfo;
class _clsTls;
struct SshReadParams;

class SChannelSarvik : public SarvikObject {
public:
    SChannelSarvik();
    ~SChannelSarvik() override;
    SChannelSarvik(const SChannelSarvik &) = delete;
    SChannelSarvik &operator=(const SChannelSarvik &) = delete;

    // A channel of the installed TLS engine (this base class when none is installed); null when
    // memory runs out.
    static SChannelSarvik *createNewObject();
    using Factory = SChannelSarvik *(*)();
    static Factory setFactory(Factory factory); // returns the previous one

    // ---- the engine's part ----
    virtual bool connectImplicitSsl(const StringBuffer &host, int port, _clsTls &settings, uint32_t idleTimeoutMs,
                                    SocketParams &sp, LogBase &log);
    virtual bool convertToTls(const StringBuffer &host, _clsTls &settings, SarvikSocket &connected,
                              uint32_t idleTimeoutMs, SocketParams &sp, LogBase &log);
    virtual bool connectTlsThroughSsh(const StringBuffer &host, _clsTls &settings, Socket2 *tunnel,
                                      uint32_t idleTimeoutMs, SocketParams &sp, LogBase &log);
    virtual bool sendBytes(const uint8_t *data, uint32_t length, uint32_t timeoutMs, uint32_t *sentCount, LogBase &log,
                           SocketParams &sp);
    virtual bool scReceiveBytes(DataBuffer &out, uint32_t idleTimeoutMs, bool stopAfterRenegotiation,
                                bool *renegotiated, SocketParams &sp, LogBase &log, bool *closeNotifyReceived);
    virtual bool shutdownChannel(bool forceClose, bool sendCloseNotify, uint32_t maxWaitMs, LogBase &log,
                                 ProgressMonitor *pm);
    // Closes the endpoint within 300 ms and resets the engine.
    virtual void closeAbortive(LogBase &log, bool abortive);
    virtual bool isRenegotiating() { return false; }
    virtual bool pollDataAvailable(SocketParams &sp, LogBase &log) { return m_endpoint.pollDataAvailable(sp, log); }
    // From another thread: a receive blocked on the channel returns at once, and so does every later
    // one until the channel carries a new connection.
    virtual void interruptReceive() { m_endpoint.interruptReceive(); }
    virtual bool getTlsSessionInfo(TlsSessionInfo &) { return false; }
    // The server's leaf certificate with a new reference for the caller, or null; with a collection,
    // every certificate the server sent is first added to it.
    virtual Certificate *getRemoteServerCerts(SystemCerts *, LogBase &) { return nullptr; }
    virtual bool isTls13Enabled() { return m_tls13Enabled; }
    virtual void setTls13Enabled(bool on) { m_tls13Enabled = on; }
    // The next handshakes retry a failed one with a lower version: their hellos say so (RFC 7507).
    virtual void setFallbackRetry(bool) {}

    // ---- forwarded to the endpoint and its socket ----
    TlsEndpoint &getEndpoint() { return m_endpoint; }
    bool isInvalidSocket() { return m_endpoint.isInvalidSocket(); }
    void setTcpNoDelay(bool on, LogBase &log);
    SshTransport *getSshTransport();
    // The same per-connection value on the TCP socket and on the tunnel connection.
    void setSocketValue(int64_t value);
    // The endpoint keeps its tunnel socket after the transport went back or closed: no tunnel then.
    bool isSshTunnel() { return getSshTransport() != nullptr; }
    // The tunnel connection's SSH channel number (-1 once its channel closed); 0 without a tunnel.
    int getTunnelChannelNumber();
    SshTransport *sshTlsCloseChannel(SshReadParams &rp, SocketParams &sp, LogBase &log);
    bool sshTlsCloseTunnel(SocketParams &sp, LogBase &log);

protected:
    // Fails a step no engine can run here.
    bool noEngine(LogBase &log);

    TlsEndpoint m_endpoint;
    bool m_tls13Enabled;
};

} // namespace sarvik
