// Socket2: the one connection object. It carries bytes over plain TCP (its own SarvikSocket), over
// TLS (its secure channel) or over an SSH "direct-tcpip" channel, with time-limited sends and
// receives, a read-until-match with pushback, the byte-source and byte-sink interfaces, and the
// connect road (direct, proxies, TLS with one retry without TLS 1.3). One thread may send while
// another receives, whatever the transport; a call that finds another thread's call on its side
// waits for it within its own time-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "sdk/core/bufferview.h"
#include "sdk/core/critsec.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/core/output.h"
#include "sdk/core/readuntilmatch.h"
#include "sdk/net/bytetransport.h"
#include "sdk/net/callgate.h"
#include "sdk/net/sarviksocket.h"

namespace sarvik {

class Certificate;
class LogBase;
class ProgressMonitor;
class SChannelSarvik;
class SocketParams;
class SshTransport;
class StringBuffer;
class SystemCerts;
class TlsSessionInfo;
class XString;
class _clsTls;
class _svPublicKey;
struct SshReadParams;

class Socket2 : public _svOutput, public _svDataSource, public ReadUntilMatchSrc, public _svStreamIo {
public:
    enum Kind : int { kPlainTcp = 1, kTls = 2, kSshChannel = 3 };

    // A new object with one reference for the caller, or null when memory runs out.
    static Socket2 *createNewObject();

    // ---- connecting ----
    [[nodiscard]] bool socket2Connect(const StringBuffer &host, int port, bool useTls, _clsTls &settings,
                                      uint32_t idleTimeoutMs, SocketParams &sp, LogBase &log);
    [[nodiscard]] bool connect2(const StringBuffer &host, int port, bool useTls, _clsTls &settings, SocketParams &sp,
                                LogBase &log);
    [[nodiscard]] bool convertToTls(const StringBuffer &host, _clsTls &settings, uint32_t idleTimeoutMs,
                                    SocketParams &sp, LogBase &log);
    // Through the settings' SOCKS proxy, then TLS when asked.
    [[nodiscard]] bool socks4Connect(const StringBuffer &host, int port, bool useTls, _clsTls &settings,
                                     SocketParams &sp, LogBase &log);
    [[nodiscard]] bool socks5Connect(const StringBuffer &host, int port, bool useTls, _clsTls &settings,
                                     SocketParams &sp, LogBase &log);
    // Through an SSH tunnel only the channel closes, waiting channelWaitMs (0: what is left of
    // maxWaitMs) for the server's CLOSE; maxWaitMs bounds the rest (a TLS close_notify sent and the
    // peer's read, a TCP peer's FIN).
    bool closeConnection(bool forceClose, bool sendCloseNotify, uint32_t maxWaitMs, LogBase &log, ProgressMonitor *pm,
                         bool quick, uint32_t channelWaitMs = 0);
    bool closeConnectionQuietly(bool forceClose, bool sendCloseNotify, uint32_t maxWaitMs, ProgressMonitor *pm);

    // ---- sending ----
    [[nodiscard]] bool sendBytes(const uint8_t *data, uint32_t length, uint32_t chunkSize, bool noWait,
                                 uint32_t timeoutMs, uint32_t *sentCount, LogBase &log, SocketParams &sp);
    [[nodiscard]] bool sendBytesDb(const DataBuffer &db, uint32_t chunkSize, bool noWait, uint32_t timeoutMs,
                                   uint32_t *sentCount, LogBase &log, SocketParams &sp);
    [[nodiscard]] bool sendAllBytes(const uint8_t *data, uint32_t length, uint32_t timeoutMs, LogBase &log,
                                    SocketParams &sp);
    // sentCount, when given, tells how many of the bytes were handed on, on failure too. Every send
    // succeeds once each byte is handed on, whatever the socket has yet to take; one that fails
    // delivers sentCount bytes and nothing more of them.
    [[nodiscard]] bool sendBytesReportPartial(const uint8_t *data, uint32_t length, uint32_t chunkSize,
                                              uint32_t timeoutMs, LogBase &log, SocketParams &sp,
                                              uint32_t *sentCount = nullptr);
    bool writeBytes(const uint8_t *bytes, uint32_t count, _svIoParams &io, LogBase &log) override;

    // ---- receiving ----
    // Every receive ends by its time-out as a whole: the wait for another thread's receive and every
    // read of the transport below come out of it.
    [[nodiscard]] bool receiveToBuffer(DataBuffer &out, uint32_t maxBytes, uint32_t timeoutMs, SocketParams &sp,
                                       LogBase &log);
    // Waits until at least one byte was appended; 0 ms proceeds only when input is waiting now.
    bool receiveBytes(DataBuffer &out, uint32_t maxBytes, uint32_t timeoutMs, bool *eofSeen, _svIoParams &io,
                      LogBase &log) override;
    // Receives until out holds minSize bytes, all within the time-out.
    [[nodiscard]] bool receiveAtLeast(DataBuffer &out, uint32_t minSize, uint32_t maxPerRead, uint32_t timeoutMs,
                                      SocketParams &sp, LogBase &log);
    [[nodiscard]] bool receiveUntilMatchSb(StringBuffer &match, StringBuffer &out, uint32_t timeoutMs, SocketParams &sp,
                                           LogBase &log);
    DataBufferView *getBufferedInput() override { return &m_pendingInput; }
    void pushBackInput(const uint8_t *data, uint32_t length);
    void clearBufferedInput();
    bool pollDataAvailable(SocketParams &sp, LogBase &log);
    // From another thread: a receive blocked on the connection returns at once, as do the later
    // ones (ByteTransport::interruptReceive).
    void interruptReceive() { activeTransport().interruptReceive(); }
    // An idle connection fit for its next request: open, writeable, nothing buffered or waiting.
    bool isIdleAndWriteable(SocketParams &sp, LogBase &log);

    // ---- byte source ----
    void closeSource() override {}
    bool readSourceBytes(uint8_t *buffer, uint32_t maxLen, uint32_t *numRead, bool *eof, _svIoParams &io,
                         uint32_t timeoutMs, LogBase &log) override;
    bool readSourceDb(DataBuffer &out, bool *eof, _svIoParams &io, uint32_t maxLen, uint32_t timeoutMs,
                      LogBase &log) override;
    bool endOfStream() override;
    void rewind() override {}

    // ---- options, forwarded to the active transport ----
    void setTcpNoDelay(bool on, LogBase &log);
    bool setKeepAlive(bool on, LogBase &log);
    void setSoSndBuf(uint32_t size, LogBase &log);
    void setSoRcvBuf(uint32_t size, LogBase &log);
    void setMaxSendBandwidth(int64_t bytesPerSec);
    void setMaxRecvBandwidth(int64_t bytesPerSec);
    void setBulkSendBehavior(bool enabled, bool cloudHost);
    void setRateMonitoring(bool on);
    void setIdleTimeoutMs(uint32_t ms);
    uint32_t getIdleTimeoutMs() const { return m_idleTimeoutMs; }
    void beginPerformanceChunk(bool receiving, LogBase &log);
    void endPerformanceChunk(bool receiving, ProgressMonitor *pm, LogBase &log);
    void logSocketOptions(LogBase &log);

    // ---- status ----
    bool isConnected(bool checkChannel, LogBase &log);
    bool isConnected(LogBase &log) override { return isConnected(true, log); }
    bool isTls() const { return m_connectionKind == kTls; }
    int getConnectionKind() const { return m_connectionKind; }
    bool isSshTunnel();
    SshTransport *getSshTransport();
    int getSshChannelNum();
    bool isInvalidSocket();
    SarvikSocket *getUnderlyingSocket();
    [[nodiscard]] bool getSockName(StringBuffer &ip, int *port, LogBase &log);
    // The TLS server's leaf certificate with a new reference, or null ("Connection is not SSL/TLS."
    // in a verbose log); with a collection, every certificate the server sent is added to it first.
    Certificate *getRemoteServerCerts(SystemCerts *certs, LogBase &log);
    bool getTlsSessionInfo(TlsSessionInfo &info);
    void logConnectionType(LogBase &log);
    SChannelSarvik *getTlsChannel() { return m_tlsChannel; }
    // A connection that a listening socket accepted becomes this object's, as a server's side
    // (converting it to TLS runs the server handshake). Internal: tests and small servers.
    void adoptAcceptedSocket(platform::SOCKET accepted) {
        m_socket.adoptAccepted(accepted);
        m_connectionKind = kPlainTcp;
    }
    // The application's one value kept with the connection.
    void setSocketValue(int64_t value) { m_socket.setSocketValue(value); }
    int64_t getSocketValue() const { return m_socket.getSocketValue(); }
    // The transport its bytes go over now: what a TLS channel over this connection runs on.
    ByteTransport &transport() { return activeTransport(); }

    // ---- the SSH tunnel this object may hold, and its channel ----
    // Connects and sets up a new SSH transport (any held before is released): kind 3, no channel.
    [[nodiscard]] bool sshTunnel(XString &host, int port, _clsTls &settings, LogBase &log, SocketParams &sp);
    // A failure that lost the connection releases the transport (kind 1); otherwise another method
    // can be tried.
    [[nodiscard]] bool sshAuthenticatePw(XString &user, XString &password, LogBase &log, SocketParams &sp);
    [[nodiscard]] bool sshAuthenticatePk(XString &user, const char *password, _svPublicKey &key, LogBase &log,
                                         SocketParams &sp);
    // A direct-tcpip channel to host and port in place of the current one; a server disconnect
    // releases the transport.
    [[nodiscard]] bool sshOpenChannel(XString &host, int port, uint32_t maxPacketSize, SshReadParams &rp,
                                      SocketParams &sp, LogBase &log);
    // True when the channel closed or there was none; the tunnel stays.
    [[nodiscard]] bool sshCloseChannel(SshReadParams &rp, SocketParams &sp, LogBase &log);
    // Ends the tunnel under this object (also the one under its TLS channel): kind 1.
    bool sshCloseTunnel(SocketParams &sp, LogBase &log);
    // Drops this object's transport reference; the last one first sends DISCONNECT and closes.
    void releaseSshTunnel(SocketParams &sp, LogBase &log);
    // Takes the transport's reference and the channel: kind 3 (1 when null).
    void attachSshChannel(SshTransport *transport, int channelNum);
    // Releases the transport; channel -1; kind 1.
    void dropSshTransport();
    // Hands the transport's reference to the caller.
    SshTransport *detachSshTransport();

    ~Socket2() override;

private:
    Socket2();
    bool validObject() const { return isValidRefCounted(); }
    // The transport the bytes go over now: the SSH channel while it holds a transport, else TLS once
    // set up, else the plain socket.
    ByteTransport &activeTransport();
    bool sendPrimitive(const uint8_t *data, uint32_t length, uint32_t chunkSize, bool noWait, uint32_t timeoutMs,
                       uint32_t *sentCount, const char *abortMessage, LogBase &log, SocketParams &sp);
    bool readIntoAhead(SocketParams &sp, uint32_t timeoutMs, LogBase &log);
    bool setUpTlsOverTunnel(const StringBuffer &host, _clsTls &settings, uint32_t idleTimeoutMs, SocketParams &sp,
                            LogBase &log);
    // One TLS set-up, tried once more without TLS 1.3 when the server's hello could not be read.
    bool tlsWithFallback(const std::function<bool()> &attempt, SocketParams &sp, LogBase &log);
    bool connectImplicitTls(const StringBuffer &host, int port, _clsTls &settings, SocketParams &sp, LogBase &log);
    // The CONNECT tunnel through the HTTP proxy, then TLS to the target when asked.
    bool httpProxyTunnel(const StringBuffer &host, int port, bool useTls, _clsTls &settings, SocketParams &sp,
                         LogBase &log);
    // The connect road's channel through the tunnel (maximum packet 32,768); its open waits the
    // connect's time-out (0: the tunnel's idle time-out).
    bool openTunnelChannel(const StringBuffer &host, int port, uint32_t waitMs, SocketParams &sp, LogBase &log);
    // The current channel, when the pool still has it open, closes before another opens.
    void closeChannelBeforeOpen(SshTransport &t, SshReadParams &rp, SocketParams &sp, LogBase &log);
    // The tunnel's transport, or null with the error logged.
    SshTransport *establishedTunnel(LogBase &log);
    // After a failed login: a lost connection releases the transport.
    void afterFailedLogin(const char *lostMessage, SocketParams &sp, LogBase &log);
    void applyBandwidth(_clsTls &settings);
    // What every road does once it is through: send pacing for the target host, bandwidth limits.
    void finishRoad(const StringBuffer &host, _clsTls &settings);
    bool socksRoad(int version, const StringBuffer &host, int port, bool useTls, _clsTls &settings, SocketParams &sp,
                   LogBase &log);
    // The SOCKS exchange on the embedded socket, then TLS to the target when asked.
    bool socksTunnel(int version, const StringBuffer &host, int port, bool useTls, _clsTls &settings, SocketParams &sp,
                     LogBase &log);
    // The SSH transport the active transport goes through: the channel's, or the one under TLS.
    SshTransport *activeSshTransport() { return activeTransport().sshTransport(); }

    // A call waits for another thread's call on the same side within its own time-out; a send and a
    // receive never wait for each other.
    CallGate m_receiveGate{"receive"};
    CallGate m_sendGate{"send"};
    SarvikCritSec m_pendingInputLock;
    DataBufferView m_pendingInput;
    DataBuffer m_readAhead;
    SChannelSarvik *m_tlsChannel;
    SarvikSocket m_socket;
    TcpTransport m_tcp;
    TlsTransport m_tls;
    SshChannelTransport m_sshChannel;
    bool m_tcpNoDelay;
    uint32_t m_idleTimeoutMs;
    std::atomic<int> m_connectionKind; // a receive that finds its channel closed changes it
};

} // namespace sarvik
