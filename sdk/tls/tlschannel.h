// TlsChannel: the secure channel of a connection with this SDK's TLS engine behind it. It secures
// a new TCP connection (implicit TLS), one already open (STARTTLS, STLS, after a proxy's CONNECT;
// as a server on an accepted one) or an SSH channel, checks the server's certificate and the application's requirement
// on it, carries application data, and closes with close_notify.
#pragma once

#include "sdk/core/stringbuffer.h"
#include "sdk/net/schannel.h"
#include "sdk/tls/tlsprotocol.h"

namespace sarvik {

class Certificate;
class ExtPtrArraySb;
class TlsServerIdentity;

class TlsChannel : public SChannelSarvik {
public:
    // The factory every connection object takes its channel from, once the program's start-up has
    // installed it (svStartup); null when memory runs out.
    static SChannelSarvik *createChannel();

    TlsChannel();
    ~TlsChannel() override;

    bool connectImplicitSsl(const StringBuffer &host, int port, _clsTls &settings, uint32_t idleTimeoutMs,
                            SocketParams &sp, LogBase &log) override;
    bool convertToTls(const StringBuffer &host, _clsTls &settings, SarvikSocket &connected, uint32_t idleTimeoutMs,
                      SocketParams &sp, LogBase &log) override;
    bool connectTlsThroughSsh(const StringBuffer &host, _clsTls &settings, Socket2 *tunnel, uint32_t idleTimeoutMs,
                              SocketParams &sp, LogBase &log) override;
    bool sendBytes(const uint8_t *data, uint32_t length, uint32_t timeoutMs, uint32_t *sentCount, LogBase &log,
                   SocketParams &sp) override;
    bool scReceiveBytes(DataBuffer &out, uint32_t idleTimeoutMs, bool stopAfterRenegotiation, bool *renegotiated,
                        SocketParams &sp, LogBase &log, bool *closeNotifyReceived) override;
    bool shutdownChannel(bool forceClose, bool sendCloseNotify, uint32_t maxWaitMs, LogBase &log,
                         ProgressMonitor *pm) override;
    void closeAbortive(LogBase &log, bool abortive) override;
    // (One a read paused is not: a send's engine goes on with it, or waits for the thread that does.
    // Nor is one to the thread running it, whose callback's send the engine refuses at once.)
    bool isRenegotiating() override {
        return m_engine.isRenegotiating() && !m_engine.renegotiationPaused() && !m_engine.renegotiatesOnThisThread();
    }
    void interruptReceive() override { m_engine.interruptReader(m_endpoint); }
    bool getTlsSessionInfo(TlsSessionInfo &info) override { return m_engine.getSessionInfo(info); }
    Certificate *getRemoteServerCerts(SystemCerts *certs, LogBase &log) override;
    bool isTls13Enabled() override { return m_engine.tls13Enabled(); }
    void setTls13Enabled(bool on) override;
    void setFallbackRetry(bool on) override { m_engine.setFallbackRetry(on); }

    // With verification required the server's chain must validate (reason 106 when it does not,
    // with the alert its fault calls for); without it nothing is checked.
    [[nodiscard]] bool checkServerCert(bool requireVerify, _clsTls &settings, SocketParams &sp, LogBase &log);
    // The application's requirement on the server certificate (a name and a pattern); none set
    // passes. Reason 108 when it does not match.
    [[nodiscard]] bool checkServerCertRequirement(_clsTls &settings, SocketParams &sp, LogBase &log);
    // The pattern against a certificate text: '*' stands for any run of characters (case
    // matters), and "*.name" also accepts the bare "name".
    static bool matchRequirementValue(const char *pattern, const char *text);

    // ---- the server side (internal: tests, the benchmark and small servers) ----
    // What the server presents: its chain with the first certificate's key (one reference taken;
    // null: none, and converting an accepted connection fails).
    void setServerIdentity(TlsServerIdentity *identity);
    // Names a CA (DN text, as the certificate shows its subject) whose clients are accepted: with
    // one named, the server asks for a client certificate and validates its chain up to one.
    [[nodiscard]] bool addAcceptableClientCaDn(const char *dnText) { return m_engine.addAcceptableCaName(dnText); }

    TlsProtocol &engine() { return m_engine; }
    bool serverCertVerified() const { return m_serverCertVerified; }
    // The server's certificate after a connect (no new reference), or null.
    Certificate *serverLeafCert() const { return m_serverLeaf; }

private:
    // The endpoint closed and the engine reset before a new connection.
    void startOver(LogBase &log);
    // The connection closed: a reader on another thread woken and waited for, the endpoint
    // terminated, the engine reset. False, with neither torn down, when the reader stays inside.
    // finWaitMs: how long the socket's close waits for the peer's FIN.
    bool closeEndpoint(ProgressMonitor *pm, bool abortive, uint32_t finWaitMs, LogBase &log);
    // After a handshake: the leaf of the server's chain, and the host name it must match (the
    // target's name that the settings carry on a proxy's road, else the connect's host).
    void takeServerLeaf(const StringBuffer &host, _clsTls &settings, LogBase &log);
    // The certificate text a requirement name asks for; false when it cannot be had.
    bool requirementTexts(const StringBuffer &name, ExtPtrArraySb &texts, StringBuffer &failure, LogBase &log);
    // The server's certificate checks after a handshake; which is the connect's number in the
    // failure lines.
    bool checkAfterHandshake(_clsTls &settings, int which, SocketParams &sp, LogBase &log);
    // A refused server certificate: the fatal alert, the connection closed, the connect-fail reason.
    bool refuseServerCert(int alert, int reason, SocketParams &sp, LogBase &log);

    TlsProtocol m_engine;
    TlsServerIdentity *m_serverIdentity;
    bool m_serverCertVerified;
    Certificate *m_serverLeaf;
    StringBuffer m_checkHost;
};

} // namespace sarvik
