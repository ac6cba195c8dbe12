// TlsEndpoint: the byte pipe under the TLS engine and the SSH transport. It carries bytes over its
// own TCP socket or over a connection that is itself an SSH channel (TLS inside SSH), counts its
// users so it is never torn down under a running call, and over a tunnel reads exact lengths,
// keeping what arrived beyond a request for the next one. Whichever it is, the transport below
// (TCP over the socket, or the tunnel connection's own) answers for the connection's options.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/objectbase.h"

namespace sarvik {

class ByteTransport;
class LogBase;
class ProgressMonitor;
class SarvikSocket;
class Socket2;
class SocketParams;
class SshTransport;
class StringBuffer;
class TcpTransport;
struct SshReadParams;

class TlsEndpoint : public UseCountedObject {
public:
    TlsEndpoint();
    ~TlsEndpoint() override;
    TlsEndpoint(const TlsEndpoint &) = delete;
    TlsEndpoint &operator=(const TlsEndpoint &) = delete;

    [[nodiscard]] bool getSockName(StringBuffer &ip, int *port, LogBase &log);
    bool isConnected(LogBase &log);
    bool terminateEndpoint(uint32_t maxWaitMs, ProgressMonitor *pm, LogBase &log, bool abortive);
    void setMaxRecvBandwidth(int64_t bytesPerSec);
    void setMaxSendBandwidth(int64_t bytesPerSec);
    bool isInvalidSocket();
    bool setKeepAlive(bool on, LogBase &log);
    void setTcpNoDelay(bool on, LogBase &log);
    bool sendFinOnly(LogBase &log);
    // Another thread closes: a read blocked on the endpoint's own socket, or on the tunnel's
    // channel, returns at once, and so does every later one on it.
    void interruptReceive();
    [[nodiscard]] bool sendBytes(const uint8_t *data, uint32_t length, uint32_t chunkSize, bool limitChunk,
                                 uint32_t idleTimeoutMs, uint32_t *sentCount, LogBase &log, SocketParams &sp);
    [[nodiscard]] bool sendBytesDb(const DataBuffer &bytes, uint32_t chunkSize, bool limitChunk, uint32_t idleTimeoutMs,
                                   uint32_t *sentCount, LogBase &log, SocketParams &sp);
    bool pollDataAvailable(SocketParams &sp, LogBase &log);
    // Over the endpoint's own socket: no input pending and the socket idle and writeable.
    bool isIdleAndWriteable();
    // Waits up to timeoutMs for input without taking any from the next read (through a tunnel,
    // what comes is kept for it); false on a time-out (sp says so) or a failure.
    [[nodiscard]] bool waitForInput(uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    // The reads below end by their time-out as a whole, not each socket or channel read in them.
    // Exactly *length bytes unless a read fails; *length is then what arrived.
    [[nodiscard]] bool receiveBytes(uint8_t *dest, uint32_t *length, bool poll, uint32_t timeoutMs, SocketParams &sp,
                                    LogBase &log);
    // Exactly count bytes appended to out (the no-wait value as time-out polls).
    [[nodiscard]] bool receiveN(uint32_t count, DataBuffer &out, uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    // Exactly *length bytes (a TLS record header) unless a read fails; *length is then what arrived.
    // Over the endpoint's own socket one receive may also take some of what follows, which the
    // next reads are served from: a short TLS record then comes with its header in one system call.
    [[nodiscard]] bool receiveAhead(uint8_t *dest, uint32_t *length, uint32_t timeoutMs, SocketParams &sp,
                                    LogBase &log);
    // Bytes a reader took and cannot use yet (a record its time-out ended inside): the next reads
    // are served them first, in this order, ahead of any still pending.
    [[nodiscard]] bool putBack(const uint8_t *first, uint32_t firstLen, const uint8_t *then, uint32_t thenLen,
                               LogBase &log);
    // Bytes up to and including a line feed; a line past 64 KiB fails.
    [[nodiscard]] bool receiveLine(DataBuffer &out, uint32_t timeoutMs, SocketParams &sp, LogBase &log);

    // The socket that carries the bytes (created when there is no carrier), with the use count
    // raised: the caller ends with releaseUse. Null when none can be made.
    SarvikSocket *acquireSocket();
    void releaseUse() { decUseCount(); }
    // The same without the lock and the use count.
    SarvikSocket *getOrCreateSocket();
    // The transport under the TLS records, with the use count raised (the caller ends with
    // releaseUse): the tunnel connection's own, or TCP over the endpoint's socket, which is made
    // when makeSocket asks for it and there is no carrier yet. Null when there is none.
    ByteTransport *acquireCarrier(bool makeSocket);

    // Releases the current carrier, then carries over the connection (one reference taken).
    void setTunnelSocket(Socket2 *tunnel);
    Socket2 *getTunnelSocket() const { return m_tunnel; }
    // Closes the tunnel's SSH channel and hands its transport to the caller; null without a tunnel.
    SshTransport *sshTlsEndpointCloseChannel(SshReadParams &rp, SocketParams &sp, LogBase &log);
    bool sshTlsEndpointCloseTunnel(SocketParams &sp, LogBase &log);

    uint32_t pendingInputSize() const { return m_pendingInput.getSize(); }

    static constexpr uint32_t kMaxLineLength = 65536;

private:
    bool readN_ssh(uint32_t count, DataBuffer &out, bool poll, uint32_t idleTimeoutMs, SocketParams &sp, LogBase &log);
    // Exactly *length bytes into dest, over the socket (up to ahead more kept pending) or the tunnel;
    // *length becomes what arrived.
    bool readInto(uint8_t *dest, uint32_t *length, uint32_t ahead, bool poll, uint32_t timeoutMs, SocketParams &sp,
                  LogBase &log);
    // Drops the first n bytes of the pending input, and its block once it is empty.
    void consumePending(uint32_t n);
    // Exactly count bytes into dest from the pending input, then the socket (got: what arrived); up
    // to ahead more are kept pending.
    bool readN_socket(uint32_t count, uint32_t ahead, uint8_t *dest, uint32_t &got, bool poll, uint32_t timeoutMs,
                      SocketParams &sp, LogBase &log);
    // Shuts the carrier down so blocked users return, waits until no one uses the endpoint, then
    // frees the socket and drops the tunnel.
    void release();

    DataBuffer m_pendingInput;
    Socket2 *m_tunnel;
    SarvikSocket *m_socket;
    TcpTransport *m_socketTransport; // over m_socket, made and freed with it
    bool m_tunnelEof;                // the tunnel's channel brought the peer's end of data
};

// Raises an endpoint's use count for the length of a block.
class EndpointUse {
public:
    explicit EndpointUse(TlsEndpoint &ep) : m_ep(ep) { m_ep.incUseCount(); }
    ~EndpointUse() { m_ep.decUseCount(); }
    EndpointUse(const EndpointUse &) = delete;
    EndpointUse &operator=(const EndpointUse &) = delete;

private:
    TlsEndpoint &m_ep;
};

// The transport under an endpoint (acquireCarrier) for the length of a block, with the use count
// held so that it is not torn down under the caller; false when there is none.
class CarrierUse {
public:
    CarrierUse(TlsEndpoint &ep, bool makeSocket) : m_ep(ep), m_below(ep.acquireCarrier(makeSocket)) {}
    ~CarrierUse() {
        if (m_below) m_ep.releaseUse();
    }
    CarrierUse(const CarrierUse &) = delete;
    CarrierUse &operator=(const CarrierUse &) = delete;

    explicit operator bool() const { return m_below != nullptr; }
    ByteTransport *operator->() const { return m_below; }

private:
    TlsEndpoint &m_ep;
    ByteTransport *m_below;
};

} // namespace sarvik
