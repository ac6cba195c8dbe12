// The byte transports a Socket2 carries its bytes over: its own TCP socket, its TLS channel (whose
// endpoint runs over its own socket or over another Socket2 that is an SSH channel, so TLS inside
// SSH is TLS over a channel transport), and an SSH "direct-tcpip" channel of an SSH transport.
// Socket2 picks one and forwards every byte and option operation to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace sarvik {

class Certificate;
class DataBuffer;
class LogBase;
class ProgressMonitor;
class SChannelSarvik;
class SarvikSocket;
class SocketParams;
class SshTransport;
class StringBuffer;
class SystemCerts;
class TlsSessionInfo;
struct SshReadParams;

class ByteTransport {
public:
    virtual ~ByteTransport() = default;

    // The "ConnectionType" log value.
    virtual const char *connectionType() = 0;

    [[nodiscard]] virtual bool sendBytes(const uint8_t *data, uint32_t length, uint32_t chunkSize, bool noWait,
                                         uint32_t timeoutMs, uint32_t *sentCount, SocketParams &sp, LogBase &log) = 0;
    // Appends what arrives (up to maxBytes where the transport reads into a fixed space).
    [[nodiscard]] virtual bool receive(DataBuffer &out, uint32_t maxBytes, uint32_t timeoutMs, SocketParams &sp,
                                       LogBase &log) = 0;
    virtual bool pollDataAvailable(SocketParams &sp, LogBase &log) = 0;
    // From another thread: a receive blocked on the transport returns at once, and so does every
    // later one until the transport carries a new connection. (A transport that cannot be woken
    // leaves its receive to the receive's own time-out.)
    virtual void interruptReceive() {}
    // Open and with no input waiting (room in the send buffer is not asked for): an idle
    // connection fit for its next request.
    virtual bool isIdleAndWriteable(SocketParams &sp, LogBase &log);
    // Closes a connection that does not run through an SSH tunnel.
    virtual bool close(bool forceClose, bool sendCloseNotify, uint32_t maxWaitMs, bool quick, ProgressMonitor *pm,
                       LogBase &log) = 0;

    virtual bool isConnected(bool checkChannel, LogBase &log) = 0;
    virtual bool isInvalidSocket() = 0;
    virtual SarvikSocket *underlyingSocket() = 0;
    [[nodiscard]] virtual bool getSockName(StringBuffer &ip, int *port, LogBase &log) = 0;
    // The SSH transport the bytes go through, and its channel (0 when none).
    virtual SshTransport *sshTransport() { return nullptr; }
    virtual int sshChannelNum() { return 0; }
    // As SChannelSarvik::getRemoteServerCerts: null without TLS.
    virtual Certificate *remoteServerCerts(SystemCerts *certs, LogBase &log);
    virtual bool tlsSessionInfo(TlsSessionInfo &) { return false; }

    virtual void setTcpNoDelay(bool on, LogBase &log) = 0;
    virtual bool setKeepAlive(bool on, LogBase &log) = 0;
    virtual void setSoSndBuf(uint32_t size, LogBase &log) = 0;
    virtual void setSoRcvBuf(uint32_t size, LogBase &log) = 0;
    virtual void setMaxSendBandwidth(int64_t bytesPerSec) = 0;
    virtual void setMaxRecvBandwidth(int64_t bytesPerSec) = 0;
    virtual void setBulkSendBehavior(bool enabled, bool cloudHost) = 0;
    virtual void setRateMonitoring(bool on) = 0;
    virtual void setIdleTimeoutMs(uint32_t) {}
    virtual void beginPerformanceChunk(bool receiving, LogBase &log) = 0;
    virtual void endPerformanceChunk(bool receiving, ProgressMonitor *pm, LogBase &log) = 0;
    virtual void logSocketOptions(LogBase &log) = 0;
};

// Plain TCP over the connection's own socket.
class TcpTransport : public ByteTransport {
public:
    explicit TcpTransport(SarvikSocket &socket) : m_socket(socket) {}

    const char *connectionType() override { return "Unencrypted TCP/IP"; }
    bool sendBytes(const uint8_t *data, uint32_t length, uint32_t chunkSize, bool noWait, uint32_t timeoutMs,
                   uint32_t *sentCount, SocketParams &sp, LogBase &log) override;
    bool receive(DataBuffer &out, uint32_t maxBytes, uint32_t timeoutMs, SocketParams &sp, LogBase &log) override;
    bool pollDataAvailable(SocketParams &sp, LogBase &log) override;
    void interruptReceive() override;
    bool isIdleAndWriteable(SocketParams &sp, LogBase &log) override;
    bool close(bool forceClose, bool sendCloseNotify, uint32_t maxWaitMs, bool quick, ProgressMonitor *pm,
               LogBase &log) override;
    bool isConnected(bool checkChannel, LogBase &log) override;
    bool isInvalidSocket() override;
    SarvikSocket *underlyingSocket() override { return &m_socket; }
    bool getSockName(StringBuffer &ip, int *port, LogBase &log) override;

    void setTcpNoDelay(bool on, LogBase &log) override;
    bool setKeepAlive(bool on, LogBase &log) override;
    void setSoSndBuf(uint32_t size, LogBase &log) override;
    void setSoRcvBuf(uint32_t size, LogBase &log) override;
    void setMaxSendBandwidth(int64_t bytesPerSec) override;
    void setMaxRecvBandwidth(int64_t bytesPerSec) override;
    void setBulkSendBehavior(bool enabled, bool cloudHost) override;
    void setRateMonitoring(bool on) override;
    void beginPerformanceChunk(bool receiving, LogBase &log) override;
    void endPerformanceChunk(bool receiving, ProgressMonitor *pm, LogBase &log) override;
    void logSocketOptions(LogBase &log) override;

private:
    SarvikSocket &m_socket;
};

// TLS over the secure channel. When the channel's endpoint is an SSH channel, the socket options
// and the idle time-out belong to that channel's SSH transport.
class TlsTransport : public ByteTransport {
public:
    explicit TlsTransport(SChannelSarvik *channel) : m_channel(channel) {}

    const char *connectionType() override;
    bool sendBytes(const uint8_t *data, uint32_t length, uint32_t chunkSize, bool noWait, uint32_t timeoutMs,
                   uint32_t *sentCount, SocketParams &sp, LogBase &log) override;
    bool receive(DataBuffer &out, uint32_t maxBytes, uint32_t timeoutMs, SocketParams &sp, LogBase &log) override;
    bool pollDataAvailable(SocketParams &sp, LogBase &log) override;
    void interruptReceive() override;
    bool isIdleAndWriteable(SocketParams &sp, LogBase &log) override;
    bool close(bool forceClose, bool sendCloseNotify, uint32_t maxWaitMs, bool quick, ProgressMonitor *pm,
               LogBase &log) override;
    bool isConnected(bool checkChannel, LogBase &log) override;
    bool isInvalidSocket() override;
    SarvikSocket *underlyingSocket() override;
    bool getSockName(StringBuffer &ip, int *port, LogBase &log) override;
    SshTransport *sshTransport() override;
    int sshChannelNum() override;
    Certificate *remoteServerCerts(SystemCerts *certs, LogBase &log) override;
    bool tlsSessionInfo(TlsSessionInfo &info) override;

    void setTcpNoDelay(bool on, LogBase &log) override;
    bool setKeepAlive(bool on, LogBase &log) override;
    void setSoSndBuf(uint32_t size, LogBase &log) override;
    void setSoRcvBuf(uint32_t size, LogBase &log) override;
    void setMaxSendBandwidth(int64_t bytesPerSec) override;
    void setMaxRecvBandwidth(int64_t bytesPerSec) override;
    void setBulkSendBehavior(bool enabled, bool cloudHost) override;
    void setRateMonitoring(bool on) override;
    void setIdleTimeoutMs(uint32_t ms) override;
    void beginPerformanceChunk(bool receiving, LogBase &log) override;
    void endPerformanceChunk(bool receiving, ProgressMonitor *pm, LogBase &log) override;
    void logSocketOptions(LogBase &log) override;

private:
    // Another thread's renegotiation finishes before this thread sends.
    bool waitForRenegotiation(uint32_t timeoutMs, SocketParams &sp, LogBase &log);

    SChannelSarvik *m_channel;
};

// One channel of an SSH transport, holding one reference of the transport. A receive that finds the
// channel or the connection gone drops the transport while another thread may be sending on it, so
// each byte operation holds a reference of its own for its length.
class SshChannelTransport : public ByteTransport {
public:
    SshChannelTransport() = default;
    ~SshChannelTransport() override;
    SshChannelTransport(const SshChannelTransport &) = delete;
    SshChannelTransport &operator=(const SshChannelTransport &) = delete;

    bool hasTransport() const { return m_transport.load() != nullptr; }
    // Takes the transport's reference (replacing a different one) and the channel.
    void attach(SshTransport *transport, int channelNum);
    // Releases the transport; channel -1.
    void drop();
    // Hands the transport's reference to the caller; channel -1.
    SshTransport *detach();
    // The channel the bytes go over now (-1: none); the transport stays.
    void setChannelNum(int channelNum);
    // Closes the channel (marked for release); the transport is dropped when the server disconnected.
    [[nodiscard]] bool closeChannel(SshReadParams &rp, SocketParams &sp, LogBase &log);
    // At the end of the connection: the channel goes back to the pool and the transport is released.
    void release();

    const char *connectionType() override { return "TCP inside SSH Tunnel"; }
    bool sendBytes(const uint8_t *data, uint32_t length, uint32_t chunkSize, bool noWait, uint32_t timeoutMs,
                   uint32_t *sentCount, SocketParams &sp, LogBase &log) override;
    // A channel closed by the server, a disconnect or a vanished channel releases the transport.
    bool receive(DataBuffer &out, uint32_t maxBytes, uint32_t timeoutMs, SocketParams &sp, LogBase &log) override;
    bool pollDataAvailable(SocketParams &sp, LogBase &log) override;
    // Stops the channel's receiving, waking whoever waits for it; the connection and its other
    // channels go on.
    void interruptReceive() override;
    bool close(bool forceClose, bool sendCloseNotify, uint32_t maxWaitMs, bool quick, ProgressMonitor *pm,
               LogBase &log) override;
    bool isConnected(bool checkChannel, LogBase &log) override;
    bool isInvalidSocket() override;
    SarvikSocket *underlyingSocket() override;
    bool getSockName(StringBuffer &ip, int *port, LogBase &log) override;
    SshTransport *sshTransport() override { return m_transport.load(); }
    int sshChannelNum() override { return m_channelNum; }

    void setTcpNoDelay(bool on, LogBase &log) override;
    bool setKeepAlive(bool on, LogBase &log) override;
    void setSoSndBuf(uint32_t size, LogBase &log) override;
    void setSoRcvBuf(uint32_t size, LogBase &log) override;
    void setMaxSendBandwidth(int64_t bytesPerSec) override;
    void setMaxRecvBandwidth(int64_t bytesPerSec) override;
    void setBulkSendBehavior(bool enabled, bool cloudHost) override;
    void setRateMonitoring(bool on) override;
    void setIdleTimeoutMs(uint32_t ms) override;
    void beginPerformanceChunk(bool receiving, LogBase &log) override;
    void endPerformanceChunk(bool receiving, ProgressMonitor *pm, LogBase &log) override;
    void logSocketOptions(LogBase &log) override;

private:
    class Held;
    // The transport with a reference for the caller (released with decRefCount), and the channel.
    SshTransport *acquire(int &channelNum);
    // Forgets the transport and hands over the reference this object held (null when none).
    SshTransport *takeTransport();

    std::mutex m_lock; // attaching and dropping against acquiring
    std::atomic<SshTransport *> m_transport{nullptr};
    std::atomic<int> m_channelNum{-1};
    std::atomic<bool> m_receiveStopped{false}; // until the next channel
};

} // namespace sarvik
