// What a connection needs of an SSH transport when its bytes run through an SSH channel: channel
// reads and writes, channel close, the connection state, the socket options it forwards, and the
// channel pool's release marks. The SSH layer provides the transport; every operation here has a
// default that answers "nothing there", so a transport implements what it supports.
#pragma once

#include <atomic>
#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/objectbase.h"

namespace sarvik {

class LogBase;
class ProgressMonitor;
class SarvikSocket;
class SocketParams;
class StringBuffer;
class XString;
class _clsTls;
class _svPublicKey;

// The parameters and results of one message read or channel write; belongs to one read on one
// thread and owns nothing it points to.
struct SshReadParams {
    SshReadParams() = default;
    virtual ~SshReadParams();
    SshReadParams(const SshReadParams &) = delete;
    SshReadParams &operator=(const SshReadParams &) = delete;

    uint32_t startTick = 0;          // when the total limit began; 0 until the first check or read
    bool extDataToData = true;       // extended data without its own destination joins the data
    uint32_t idleTimeoutMs = 0;      // a single packet read; 0 polls
    int m_totalTimeoutMs_wf = 60000; // the whole read, 0 = none
    int channelNum = -1;             // the channel the read waits for (-1: any)
    uint32_t timeoutMs = 0;          // as the caller gave it
    uint32_t effectiveWaitMs = 0;    // what the transport waits
    uint32_t sendWaitMs = 0;         // a channel write's socket wait (0: the transport's idle time-out)
    DataBuffer *output = nullptr;    // channel data destination
    DataBuffer *extOutput = nullptr; // extended-data destination
    // Set by another thread to stop a channel read: it ends at once (null: none can).
    const std::atomic<bool> *stopped = nullptr;
    bool diagnostic = false;
    void *m_pHandler = nullptr;
    bool endOfData = false;
    bool channelClosed = false;
    bool channelGone = false;
    bool disconnected = false;
    bool exitStatusReceived = false;
    int exitStatus = 0;
    bool exitSignalReceived = false;
    int lastMsgType = 0;
    DataBuffer m_dbReturnPayload; // the message handed back to the caller
    int lastChannel = 0;
    int messagesRead = 0;
};

// An SSH-2 client connection, reference-counted; created with one reference for its creator.
class SshTransport : public RefCountedObject {
public:
    ~SshTransport() override = default;

    // The SSH layer installs the factory at start-up; the net layer cannot name its transport.
    using Factory = SshTransport *(*)();
    static Factory setFactory(Factory factory); // returns the previous one
    // A new transport with one reference for the caller; null without a factory or memory.
    static SshTransport *createNew();

    // A channel's reads and writes may run in several threads at once, each within the waits its
    // read parameters give (the idle time-out; for a write also the socket wait): a read of one
    // channel stops no write, and a write stops no read.
    virtual bool readChannelData(int channelNum, SshReadParams &rp, SocketParams &sp, LogBase &log);
    // Another thread set a read's stop flag: whoever waits on the connection looks again.
    virtual void wakeReaders() {}
    // Sends length bytes on the channel, waiting for the server's window as needed. sentCount is
    // set on every return, failures included, to how many of the bytes (from the first on) went
    // into packets handed to the connection: exactly what the server gets unless the connection is
    // cut. True once every byte is in a packet, whether or not the socket took them all within the
    // call (the connection writes the rest first with its next write or read); on a failure the
    // rest never entered a packet and never goes. A packet that does not go out whole closes the
    // connection, so nothing after it is sent.
    virtual bool channelSendData2(int channelNum, const uint8_t *data, uint32_t length, uint32_t chunkSize,
                                  uint32_t &sentCount, SshReadParams &rp, SocketParams &sp, LogBase &log);
    virtual bool closeChannel(int channelNum, bool *disconnected, SshReadParams &rp, SocketParams &sp, LogBase &log);
    // The transport's time-outs into a new read: an idle time-out of 0 waits six hours, the poll
    // marker reads without waiting; the total limit is the transport's maximum wait.
    virtual void initReadParams(SshReadParams &rp);
    virtual bool isConnected(LogBase &) { return false; }
    virtual bool isInvalidSocket() { return true; }
    virtual bool pollDataAvailable(SocketParams &, LogBase &) { return false; }
    virtual SarvikSocket *getSocket() { return nullptr; }
    virtual bool getLocalAddress(StringBuffer &ip, int *port, LogBase &log);

    // The channel pool: a number marked for release is freed once no one uses its channel.
    virtual void markChannelForRelease(int) {}
    virtual void tidyChannels(LogBase &) {}
    // Whether the pool holds the channel and no CHANNEL_CLOSE for it has arrived.
    virtual bool isChannelOpen(int) { return false; }

    // ---- what a tunnel through the transport calls ----
    // The connection's target and the keep-alive interval (0: no keep-alive IGNOREs).
    virtual void setHostname(const char *) {}
    virtual void setPort(int) {}
    virtual void setKeepAliveInterval(uint32_t) {}
    // "SHA256:..." or MD5 text; when set, any other server host key fails the set-up.
    virtual void setExpectedHostKeyFingerprint(const char *) {}
    // TCP connection (direct or through the settings' proxy), identification, key exchange and
    // new keys.
    [[nodiscard]] virtual bool connectAndSetUp(_clsTls &, SocketParams &, LogBase &) { return false; }
    // Result codes 0-7 of the user authentication.
    [[nodiscard]] virtual bool sshAuthenticatePw(XString &, XString &, int &resultCode, SocketParams &, LogBase &,
                                                 bool &passwordChangeRequested);
    [[nodiscard]] virtual bool sshAuthenticatePk(XString &, const char *, _svPublicKey &, int &resultCode,
                                                 SocketParams &, LogBase &);
    // A direct-tcpip channel to host (ANSI) and port announcing maxPacket; its client channel
    // number, or the server's reason code and text, and whether the server disconnected.
    [[nodiscard]] virtual bool openDirectTcpChannel(const char *, int, uint32_t, SshReadParams &, SocketParams &,
                                                    LogBase &, int &clientChannel, uint32_t &failCode,
                                                    StringBuffer &failReason, bool &disconnected);
    [[nodiscard]] virtual bool sendIgnore(const DataBuffer &, SocketParams &, LogBase &) { return false; }
    virtual bool sendDisconnect(SocketParams &, LogBase &) { return false; }
    // Closes the TCP connection, waiting at most 500 ms.
    virtual void closeTunnelConnection(LogBase &) {}

    // Options forwarded to the transport's TCP socket. The idle time-out is the transport's own, for
    // the exchanges that are not one channel's call; a channel's reads and writes wait their call's.
    virtual void setIdleTimeout(uint32_t ms) { m_idleTimeoutMs = ms; }
    uint32_t getIdleTimeoutMs() const { return m_idleTimeoutMs; }
    virtual void setTcpNoDelay(bool, LogBase &) {}
    virtual bool setKeepAlive(bool, LogBase &) { return false; }
    virtual void setSoSndBuf(uint32_t, LogBase &) {}
    virtual void setSoRcvBuf(uint32_t, LogBase &) {}
    virtual void setMaxSendBandwidth(int64_t) {}
    virtual void setMaxRecvBandwidth(int64_t) {}
    virtual void setBulkSendBehavior(bool, bool) {}
    virtual void setPerformanceMonitoring(bool) {}
    virtual void logSocketOptions(LogBase &) {}
    virtual void beginPerformanceChunk(bool, LogBase &) {}
    virtual void endPerformanceChunk(bool, ProgressMonitor *, LogBase &) {}

protected:
    std::atomic<uint32_t> m_idleTimeoutMs{30000};
    int m_maxWaitMs = 60000;
};

// As a transport idle time-out: read without waiting.
const uint32_t kSshIdlePollMarker = 0xABCD0123;

} // namespace sarvik
