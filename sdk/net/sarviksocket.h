// SarvikSocket: the one TCP socket class. It owns one handle, connects by host name within a time
// limit, sends in chunks with throttling, progress and abort checks, receives with an overall time
// limit, and closes gracefully, abortively or after the peer closed. One thread may send while
// another receives; a second sender, receiver or closer is refused at once. A wait notices within
// its slice that another thread closed the socket, and a receive stopped by another thread
// returns at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/net/sockets.h"
#include "sdk/core/perfmon.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/net/throttle.h"

struct addrinfo;

namespace sarvik {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class SocketParams;
class _clsTcp;

// Pacing of large uploads to cloud hosts. The process-wide switch that enables it is off, so it
// only runs when a caller turns it on explicitly.
class _svSockBulkSendBehavior {
public:
    virtual ~_svSockBulkSendBehavior() = default;

    bool m_enabled = false;
    int64_t m_bytesSent = 0;
    uint32_t m_startTick = 0;
    BandwidthThrottle m_pacingThrottle;
    uint32_t m_pacingStartTick = 0;
    uint32_t m_wouldBlockCount = 0;
    bool m_cloudHost = false;
};

// The host name names one of the cloud storage and API services whose uploads are paced.
bool isCloudServiceHost(const char *host);

// A set of sockets to wait on, over poll(2). Negative handles are refused; a handle already present
// or beyond the 512th is ignored.
class svFdSet {
public:
    static constexpr int kMaxSockets = 512;

    bool addSocket(platform::SOCKET s);
    // poll's result; revents of the first socket in *revents.
    int wait(short events, int timeoutMs, short *revents);

private:
    pollfd m_fds[kMaxSockets];
    int m_count = 0;
};

// Scoped hold of one of the socket's operation guards: taken only when nobody holds it.
class SocketGuard {
public:
    explicit SocketGuard(std::atomic<bool> &flag) : m_flag(flag), m_held(!flag.exchange(true)) {}
    ~SocketGuard() {
        if (m_held) m_flag.store(false);
    }
    SocketGuard(const SocketGuard &) = delete;
    SocketGuard &operator=(const SocketGuard &) = delete;
    bool held() const { return m_held; }

private:
    std::atomic<bool> &m_flag;
    bool m_held;
};

class SarvikSocket {
public:
    static constexpr uint32_t kObjectTag = 0x4901fb2a;
    static constexpr uint32_t kDefaultChunkSize = 16800;

    SarvikSocket();
    virtual ~SarvikSocket();
    SarvikSocket(const SarvikSocket &) = delete;
    SarvikSocket &operator=(const SarvikSocket &) = delete;

    bool isInvalid() const { return m_sock == platform::INVALID_SOCKET; }
    bool isConnectedFlag() const { return m_connected.load(); }
    bool isFinSent() const { return m_finSent.load(); }
    int getAddressFamily() const { return m_addressFamily; }
    const StringBuffer &getIpAddressText() const { return m_ipAddressText; }
    platform::SOCKET getSocketHandle() const { return m_sock; }

    // ---- connect ----
    [[nodiscard]] bool connectSocket(const StringBuffer &host, int port, _clsTcp &settings, SocketParams &sp,
                                     LogBase &log);
    // Trims, drops URL prefixes and '/', unbrackets an IPv6 literal; "localhost" becomes 127.0.0.1.
    [[nodiscard]] bool normalizeHostname(StringBuffer &host, SocketParams &sp, LogBase &log);
    void takeOver(SarvikSocket &other);
    // Takes over a connection that a listening socket accepted: the socket becomes a server's side
    // of it (a TLS channel over it runs the server handshake). Any connection held is closed first.
    void adoptAccepted(platform::SOCKET accepted);
    bool isServerSide() const { return m_serverSide; }
    // One value the application keeps with the connection (the tunnel connection's likewise).
    void setSocketValue(int64_t value) { m_socketValue = value; }
    int64_t getSocketValue() const { return m_socketValue; }

    // ---- options ----
    void setSoSndBuf(uint32_t size, LogBase &log);
    void setSoRcvBuf(uint32_t size, LogBase &log);
    uint32_t getSndBufSize() const { return m_sndBufSize; }
    uint32_t getRcvBufSize() const { return m_rcvBufSize; }
    void setTcpNoDelay(bool on, LogBase &log);
    bool setKeepAlive(bool on, LogBase &log);
    void logSocketOptions(LogBase &log);
    void setMaxSendBandwidth(int64_t bytesPerSec) { m_sendThrottle.setMaxBytesPerSec(bytesPerSec); }
    void setMaxRecvBandwidth(int64_t bytesPerSec) { m_recvThrottle.setMaxBytesPerSec(bytesPerSec); }
    void setRateMonitoring(bool on) { m_rateMonitoring = on; }
    bool getRateMonitoring() const { return m_rateMonitoring; }
    void beginPerformanceChunk(bool receiving, LogBase &log);
    void endPerformanceChunk(bool receiving, ProgressMonitor *pm, LogBase &log);
    void setBulkSendBehavior(bool enabled, bool cloudHost);
    void setReportProgress(bool send, bool receive) { m_reportSendProgress = send, m_reportRecvProgress = receive; }

    // ---- local address ----
    [[nodiscard]] bool getSockName(StringBuffer &ip, int *port, LogBase &log);
    [[nodiscard]] bool bindIpv4(int port, const char *ip, bool *addressInUse, LogBase &log);
    [[nodiscard]] bool bindIpv6(int port, const char *ip, bool *addressInUse, LogBase &log);

    // ---- waits ----
    [[nodiscard]] bool waitWriteable(uint32_t timeoutMs, bool poll, bool forConnect, SocketParams &sp, LogBase &log);
    [[nodiscard]] bool waitReadableSocket(uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    [[nodiscard]] bool isReadableNow(SocketParams &sp, LogBase &log);
    // An idle connection ready for its next request: open, with nothing to read (no stray bytes, no
    // close or reset from the peer). One poll answers it. A send buffer still full of the last
    // request's body is no fault: the next send waits for room as any send does.
    [[nodiscard]] bool isIdleAndWriteable();

    // ---- data ----
    [[nodiscard]] bool sendBytes(const uint8_t *data, uint32_t length, uint32_t chunkSize, bool limitChunk, bool noWait,
                                 uint32_t idleTimeoutMs, uint32_t *sentCount, LogBase &log, SocketParams &sp);
    [[nodiscard]] bool sendSb(const StringBuffer &text, uint32_t chunkSize, bool noWait, uint32_t idleTimeoutMs,
                              LogBase &log, SocketParams &sp);
    [[nodiscard]] bool sendDb(const DataBuffer &bytes, uint32_t chunkSize, bool limitChunk, bool noWait,
                              uint32_t idleTimeoutMs, uint32_t *sentCount, LogBase &log, SocketParams &sp);
    [[nodiscard]] bool receiveBytes(uint8_t *buffer, uint32_t *length, bool poll, uint32_t timeoutMs, SocketParams &sp,
                                    LogBase &log);
    // Exactly *length bytes unless a receive fails, all within the time-out (not each receive in
    // it); *length becomes what arrived.
    [[nodiscard]] bool receiveExactly(uint8_t *buffer, uint32_t *length, bool poll, uint32_t timeoutMs,
                                      SocketParams &sp, LogBase &log);
    // Exactly length bytes, the whole read held to totalMs after startTick (platform::getTickCount),
    // so a peer that trickles its bytes cannot stretch it; 0 and kNoWaitTimeout keep their meaning.
    [[nodiscard]] bool receiveExactlyWithin(uint8_t *buffer, uint32_t length, uint32_t startTick, uint32_t totalMs,
                                            SocketParams &sp, LogBase &log);
    // Receives up to the first empty line (CR bytes ignored) within the time as receiveExactlyWithin;
    // stops with a block past 64 KiB.
    [[nodiscard]] bool receiveUntilBlankLine(DataBuffer &out, uint32_t startTick, uint32_t totalMs, SocketParams &sp,
                                             LogBase &log);

    // ---- closing ----
    // The peer closed the connection: the socket closes now, or, while a send is under way, once
    // it ends (so that none is cut).
    bool passiveClose(LogBase &log);
    bool sendFinOnly(LogBase &log);
    bool terminateConnection(bool abortive, uint32_t maxWaitMs, ProgressMonitor *pm, LogBase &log);
    // From another thread: the receiving direction is shut down, so that a receive blocked on the
    // socket returns at once, and every later receive fails, until the socket holds a new
    // connection.
    void interruptReceive();
    void closeSocketNow();
    bool isConnected_recv_peek(LogBase &log);

    static constexpr uint32_t kMaxHeaderBlock = 65536;

private:
    bool tagValid() const { return m_objectTag.load() == kObjectTag; }
    bool connect_ipv6_or_ipv4(const StringBuffer &host, int port, _clsTcp &settings, bool useDnsCache,
                              bool *fromDnsCache, SocketParams &sp, LogBase &log);
    bool connect_ipv4(const StringBuffer &host, int port, _clsTcp &settings, SocketParams &sp, LogBase &log);
    bool createSocket(_clsTcp &settings, const addrinfo *entry, LogBase &log);
    bool createSocket_ipv4(_clsTcp &settings, LogBase &log);
    void applyBufferSizes(_clsTcp &settings);
    bool bindFromSettings(_clsTcp &settings, bool ipv6, const char *tag, LogBase &log);
    bool connect(_clsTcp &settings, const sockaddr *addr, socklen_t len, SocketParams &sp, LogBase &log);
    bool bindSysCall(const sockaddr *addr, socklen_t len, bool *addressInUse, LogBase &log);
    bool applyBufferSize(int option, uint32_t size);
    void closeHandle();
    bool paceBeforeChunk(uint32_t n, ProgressMonitor *pm, LogBase &log);
    void paceAfterWouldBlock();
    bool receiveWhileSending(uint32_t chunkSize, uint32_t idleTimeoutMs, SocketParams &sp, LogBase &log);
    // sendBytes once it holds the sending guard.
    bool sendGuarded(const uint8_t *data, uint32_t length, uint32_t chunkSize, bool limitChunk, bool noWait,
                     uint32_t idleTimeoutMs, uint32_t *sentCount, LogBase &log, SocketParams &sp);
    // The close a peer's close left owed, if any (once): by the receiver that saw it, or by the sender
    // that was under way, which first wakes a receiver of another thread and lets it leave.
    bool closeAfterPeer(bool otherReceivers, LogBase &log);
    // The wait of a receive (none once the application asked to abort), and its line when it ends
    // without the socket readable.
    [[nodiscard]] bool waitForReceive(uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    // Before the handle closes: other threads blocked on it (a receiver, and a sender when the
    // caller is none) are woken by shutting the socket down and given time to leave, so that none
    // uses the handle's number once the system gives it to another socket.
    void releaseOtherUsers(bool senders);
    // Another thread closed the socket or stopped its receiving (receive true): the line, and the
    // call's result says the connection closed.
    bool closedElsewhere(bool receive, SocketParams &sp, LogBase &log);

    _svSockBulkSendBehavior m_bulkSend;
    std::atomic<uint32_t> m_objectTag;
    std::atomic<bool> m_sending;
    std::atomic<bool> m_receiving;
    std::atomic<bool> m_closing;
    uint32_t m_sndBufSize;
    uint32_t m_rcvBufSize;
    PerformanceMon m_recvRateMonitor;
    PerformanceMon m_sendRateMonitor;
    BandwidthThrottle m_sendThrottle;
    BandwidthThrottle m_recvThrottle;
    std::atomic<bool> m_connected; // these two, the handle and the guards may change under another thread
    std::atomic<bool> m_finSent;
    std::atomic<bool> m_receiveStopped;
    std::atomic<bool> m_closeOwed; // the peer closed during a send: its sender closes
    // Bytes went out since the last receive: what the peer sends back is most likely still on its
    // way, so the next receive waits for it before it reads (one call fewer than a read that finds
    // nothing, then a wait, then a read). Only a hint: when it is wrong the wait ends at once.
    std::atomic<bool> m_sentSinceReceive;
    bool m_serverSide;
    int64_t m_socketValue;
    std::atomic<platform::SOCKET> m_sock; // read by a closer on another thread
    int m_addressFamily;
    StringBuffer m_ipAddressText;
    bool m_reportSendProgress;
    bool m_reportRecvProgress;
    bool m_rateMonitoring;
};

// The emulated Winsock start-up of the process: true once it ran.
bool startupWSA(LogBase &log);
bool checkStartupWSA();

// The data line "SocketError" with the Winsock text of the code.
void logSocketError(int code, LogBase &log);
int logLastSocketError(LogBase &log);

} // namespace sarvik
