// LoggedSocket2: a connection with a session transcript (the bytes sent and received, a marker line
// whenever the direction changes, in memory and/or appended to a file), exact-length reads into an
// output, file sends, and the connect that retries with another TLS version after reasons 128/129.
// A connection object holding an SSH tunnel is kept apart from the open connection: each connect
// opens a channel of that tunnel, and closing or losing the connection closes only its channel.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/output.h"
#include "sdk/core/readuntilmatch.h"
#include "sdk/core/xstring.h"

namespace sarvik {

class LogBase;
class ProgressMonitor;
class Socket2;
class SocketParams;
class SshTransport;
class StringBuffer;
class TlsSessionInfo;
class _clsTls;

class LoggedSocket2 : public _svOutput, public ReadUntilMatchSrc {
public:
    enum Direction : int { kNone = 0, kSending = 1, kReceiving = 2, kNotConnected = 3 };

    LoggedSocket2();
    ~LoggedSocket2() override;

    // ---- connection ----
    [[nodiscard]] bool connectSocket(const StringBuffer &host, int port, bool useTls, _clsTls &settings,
                                     uint32_t idleTimeoutMs, SocketParams &sp, LogBase &log);
    // The tunnel's holder becomes a new connection object attached to the transport (a reference of
    // its own); the open connection, if any, is dropped.
    void attachSshTunnel(SshTransport *transport, int channelNum);
    // The connection object holding the tunnel (null without one), whether or not a channel is open.
    Socket2 *getSshTunnel() const { return m_tunnel; }
    bool closeSocket(bool forceClose, bool sendCloseNotify, uint32_t maxWaitMs, LogBase &log, ProgressMonitor *pm,
                     bool quick);
    // Drops the open connection; a tunnel's holder stays for the next connect.
    void releaseSocket();
    Socket2 *getSocket2() const { return m_connection; }
    bool hasNoSocket() const { return m_connection == nullptr; }
    [[nodiscard]] bool convertToTls(const StringBuffer &host, _clsTls &settings, uint32_t idleTimeoutMs,
                                    SocketParams &sp, LogBase &log);
    bool isConnected(bool checkChannel, LogBase &log);
    bool getTlsSessionInfo(TlsSessionInfo &info);
    // A kept-alive connection fit for its next request: open, writeable, nothing unread.
    bool isIdleAndWriteable(SocketParams &sp, LogBase &log);

    void setIdleTimeoutMs(uint32_t ms);
    void setSoRcvBuf(uint32_t size, LogBase &log);
    void setSoSndBuf(uint32_t size, LogBase &log);
    bool setTcpNoDelay(bool on, LogBase &log);
    bool setKeepAlive(bool on, LogBase &log);
    void setRateMonitoring(bool on);
    void logSocketOptions(LogBase &log);
    void beginPerformanceChunk(bool receiving, LogBase &log);
    void endPerformanceChunk(bool receiving, ProgressMonitor *pm, LogBase &log);

    // ---- data ----
    bool writeBytes(const uint8_t *bytes, uint32_t count, _svIoParams &io, LogBase &log) override;
    [[nodiscard]] bool sendAllBytes(const uint8_t *data, uint32_t length, uint32_t timeoutMs, LogBase &log,
                                    SocketParams &sp);
    // sentCount, when given, tells how many of the bytes were handed on, on failure too.
    [[nodiscard]] bool sendBytesLimited(const uint8_t *data, uint32_t length, uint32_t chunkSize, uint32_t timeoutMs,
                                        _clsTls &settings, LogBase &log, SocketParams &sp,
                                        uint32_t *sentCount = nullptr);
    [[nodiscard]] bool sendFile(XString &path, int64_t offset, int64_t count, uint32_t readTimeoutMs, _clsTls &settings,
                                LogBase &log, SocketParams &sp);
    [[nodiscard]] bool receiveUntilMatchSb(StringBuffer &match, StringBuffer &out, uint32_t timeoutMs, SocketParams &sp,
                                           LogBase &log);
    [[nodiscard]] bool receiveUntilMatch(const char *match, const char *match2, DataBuffer &out, uint32_t timeoutMs,
                                         SocketParams &sp, LogBase &log);
    [[nodiscard]] bool readNToOutput(int64_t count, _svOutput &out, bool discard, bool stopOnClose, uint32_t timeoutMs,
                                     SocketParams &sp, LogBase &log);
    [[nodiscard]] bool readNBytes(int64_t count, DataBuffer &out, uint32_t timeoutMs, SocketParams &sp, LogBase &log);

    // Marks the transcript for what receiveBytes brings next (the other reads mark it themselves).
    void beginReceiving();

    // ---- read-until-match source ----
    DataBufferView *getBufferedInput() override;
    bool receiveBytes(DataBuffer &out, uint32_t maxChunk, uint32_t timeoutMs, bool *eofSeen, _svIoParams &io,
                      LogBase &log) override;
    bool isConnected(LogBase &log) override { return isConnected(true, log); }

    // ---- the transcript ----
    bool m_sessionLogToFile;
    XString m_sessionLogFilePath;
    bool m_keepSessionLog;
    DataBuffer m_sessionLog;

private:
    void marker(const char *text, int state);
    void record(const uint8_t *bytes, uint32_t n);
    void notConnectedMarker();
    void dropConnection();
    // Drops a connection that is found closed after a failed send.
    void checkLostAfterSend(LogBase &log);
    // The tunnel's holder when it still holds a transport; one whose tunnel is gone is let go.
    Socket2 *liveTunnel();
    bool connectOnce(const StringBuffer &host, int port, bool useTls, _clsTls &settings, uint32_t idleTimeoutMs,
                     SocketParams &sp, LogBase &log);

    Socket2 *m_connection; // the open connection; the tunnel's holder itself while a channel is open
    Socket2 *m_tunnel;     // a reference of its own
    int m_lastDirection;
};

} // namespace sarvik
