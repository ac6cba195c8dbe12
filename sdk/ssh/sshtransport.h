// The SSH-2 client transport (RFC 4253) over a connection endpoint: the binary packets of both
// directions with the suite in force, the switch to new keys, and the session transcript. The key
// exchange that derives the keys and the services above it build on these operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/net/sshseam.h"
#include "sdk/net/tlsendpoint.h"
#include "sdk/ssh/sshchannelpool.h"
#include "sdk/ssh/sshhostkey.h"
#include "sdk/ssh/sshkex.h"
#include "sdk/ssh/sshmsgparse.h"
#include "sdk/ssh/sshnegotiate.h"
#include "sdk/ssh/sshpacket.h"

namespace sarvik {

class LogBase;
class SocketParams;
class _clsTls;
class PrivateKeyOps;
class _svPublicKey;
struct SshAuthRequest;
class ExtPtrArraySb;
class SshChannel;
class XString;

// What the negotiation chose for each direction.
struct SshChosenAlgorithms {
    int inCipher = kSshCipherNone;
    int outCipher = kSshCipherNone;
    int inMac = kSshMacNone;
    int outMac = kSshMacNone;
    int inCompression = kSshCompressNone;
    int outCompression = kSshCompressNone;
};

// Where the transport's TCP connection leads, filled alike by every route (direct, SOCKS4, SOCKS5,
// HTTP CONNECT) once it is through, and emptied when a new connection begins.
struct SshConnectionRecord {
    StringBuffer host; // the SSH server as asked for, and its port
    int port = 0;
    // The server's IP address as this side knows it: the socket's peer on a direct connection, the
    // address a SOCKS4 proxy was asked for, the host itself when it is an address; empty when a
    // SOCKS5 or CONNECT proxy resolved the name.
    StringBuffer serverAddress;
    StringBuffer localAddress; // this end of the TCP connection
    int localPort = 0;
    StringBuffer proxyHost; // the proxy the bytes pass through; empty on a direct connection
    int proxyPort = 0;
    void clear();
};

class SshTransportImpl : public SshTransport {
public:
    SshTransportImpl();
    ~SshTransportImpl() override;

    TlsEndpoint &endpoint() { return m_endpoint; }

    // Sends one message; packetSize is what went on the wire before the MAC. The outgoing sequence
    // number moves on whether or not the bytes went out; a packet sealed but not written whole
    // closes the connection (closeAfterFailedSend).
    bool sendSshPacket(const char *msgName, const char *transcriptText, const DataBuffer &payload, uint32_t &packetSize,
                       SocketParams &sp, LogBase &log);
    // The same for a payload in two parts, a head and the body that follows it (channel data goes
    // into the packet without a copy of the message of its own).
    bool sendSshPacketParts(const char *msgName, const char *transcriptText, const uint8_t *head, uint32_t headLen,
                            const uint8_t *body, uint32_t bodyLen, uint32_t &packetSize, SocketParams &sp,
                            LogBase &log);
    bool sendMessage(const char *msgName, const char *transcriptText, const DataBuffer &payload, SocketParams &sp,
                     LogBase &log);
    // Writes the sealed packets held back by a SendBatch; nothing to write is success.
    bool flushSends(SocketParams &sp, LogBase &log);
    // Reads one packet and appends its payload to out (replaced). The first read may poll (noWait)
    // and waits timeoutMs (0: the idle time-out); the rest of a packet whose first bytes arrived gets
    // at least 5 s. A refused packet sets the fatal flag and closes the connection.
    bool readSshPacket(DataBuffer &out, bool noWait, uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    // Puts the chosen algorithms in force with the derived keys A to F.
    bool installNewKeys(LogBase &log);

    // Installs given keys A-F and suite names without a key exchange (tests and tools).
    bool installSuiteForTest(const char *cipher, const char *mac, const char *compression, const DataBuffer keys[6],
                             LogBase &log);

    // ---- connection set-up (sshtransport_setup.cpp) ----
    // The TCP connection to m_hostname:m_port, directly or through the settings' SOCKS4, SOCKS5 or
    // HTTP CONNECT proxy; both sequence numbers start again at 0.
    bool sshConnect(_clsTls &settings, SocketParams &sp, LogBase &log);
    // Reads lines until the server's identification (m_serverIdent).
    bool readServerIdentification(SocketParams &sp, LogBase &log);
    // Identification exchange, first key exchange and new keys. The outputs ask for a new
    // connection with compression allowed or with the other group-exchange request form.
    bool sshSetupConnection(bool &gexRetry, bool &compressionRetry, SocketParams &sp, LogBase &log);
    // sshConnect and sshSetupConnection with the two retries.
    bool connectAndSetUp(_clsTls &settings, SocketParams &sp, LogBase &log) override;
    bool sendKexInit(SocketParams &sp, LogBase &log);
    bool sendServiceRequest(const char *name, SocketParams &sp, LogBase &log);
    bool sendDisconnect(SocketParams &sp, LogBase &log) override;
    // An EXT_INFO payload: records "server-sig-algs" and the RSA kind it gives user authentication.
    bool takeExtInfo(const DataBuffer &payload, LogBase &log);

    // ---- the TCP endpoint under the transport (sshtransport_endpoint.cpp) ----
    // Each holds the transport's lock (setTcpNoDelay excepted) and forwards to the endpoint or its
    // socket, creating the socket object when the endpoint has none.
    // Closes the connection within the idle time-out, with the call's progress monitor.
    void terminateConnection(SocketParams &sp, LogBase &log);
    void closeTunnelConnection(LogBase &log) override;
    bool getLocalAddress(StringBuffer &ip, int *port, LogBase &log) override;
    bool isConnected(LogBase &log) override;
    bool isInvalidSocket() override;
    void setTcpNoDelay(bool on, LogBase &log) override;
    bool setKeepAlive(bool on, LogBase &log) override;
    void setMaxRecvBandwidth(int64_t bytesPerSec) override;
    void setMaxSendBandwidth(int64_t bytesPerSec) override;
    void setSoRcvBuf(uint32_t size, LogBase &log) override;
    void setSoSndBuf(uint32_t size, LogBase &log) override;
    void setBulkSendBehavior(bool enabled, bool cloudHost) override;
    void beginPerformanceChunk(bool receiving, LogBase &log) override;
    void endPerformanceChunk(bool receiving, ProgressMonitor *pm, LogBase &log) override;
    void setPerformanceMonitoring(bool on) override;
    void logSocketOptions(LogBase &log) override;
    void setHostname(const char *hostUtf8) override;
    void setPort(int port) override;
    void setKeepAliveInterval(uint32_t ms) override;
    void setExpectedHostKeyFingerprint(const char *fingerprint) override;

    // ---- transport messages and the read loop (sshreadloop.cpp) ----
    // True (with the timed-out flag set) once the read's total limit has passed.
    [[nodiscard]] bool checkMaxWait(SshReadParams &rp, SocketParams &sp, LogBase &log);
    [[nodiscard]] bool sendIgnore(const DataBuffer &data, SocketParams &sp, LogBase &log) override;
    // An empty IGNORE when nothing was sent for longer than the keep-alive interval.
    [[nodiscard]] bool keepAliveIfIdle(SocketParams &sp, LogBase &log);
    bool pollDataAvailable(SocketParams &sp, LogBase &log) override;
    // IGNORE, DEBUG, USERAUTH_BANNER and GLOBAL_REQUEST; false for any other type.
    bool handleTransportMessage(uint32_t type, const DataBuffer &payload, SshReadParams &rp, SocketParams &sp,
                                LogBase &log);
    // Reads until a message for the caller (its type and payload in rp), running a server's rekey,
    // EXT_INFO and the transport messages on the way. False on failure, time-out or DISCONNECT.
    [[nodiscard]] bool sshReadMessage(SshReadParams &rp, SocketParams &sp, LogBase &log);
    // sshReadMessage under the total limit, optionally past window adjustments.
    [[nodiscard]] bool readExpectedMessage(SshReadParams &rp, bool skipWindowAdjust, SocketParams &sp, LogBase &log);
    // Whether a named text of the transport ("serverversion", "...fingerprint..." (the one-line MD5
    // form), "hostname", "forcecipher", "clientversion", "...authbanner...", "...disconnectreason...")
    // contains text.
    bool stringPropContains(const char *name, const char *text);

    // ---- channels (sshchannel.cpp; their messages are dispatched in sshreadloop.cpp) ----
    // Opens the channel (ownership passes in: the pool adopts it, a failure deletes it); the server's
    // message type, reason code and text, and whether it disconnected, come back.
    [[nodiscard]] bool sshTransportOpenChannel(SshChannel *channel, int &msgType, int &clientChannel,
                                               uint32_t &reasonCode, StringBuffer &description, SshReadParams &rp,
                                               SocketParams &sp, LogBase &log, bool &disconnected);
    [[nodiscard]] bool openDirectTcpChannel(const char *hostAnsi, int port, uint32_t maxPacket, SshReadParams &rp,
                                            SocketParams &sp, LogBase &log, int &clientChannel, uint32_t &failCode,
                                            StringBuffer &failReason, bool &disconnected) override;
    bool channelSendData2(int channelNum, const uint8_t *data, uint32_t length, uint32_t chunkSize, uint32_t &sentCount,
                          SshReadParams &rp, SocketParams &sp, LogBase &log) override;
    // Reads until the send window opens; after 60 s without a WINDOW_ADJUST the connection is closed.
    [[nodiscard]] bool readUntilRcvWindowAdjust(SshChannel &channel, SshReadParams &rp, SocketParams &sp, LogBase &log);
    bool readChannelData(int channelNum, SshReadParams &rp, SocketParams &sp, LogBase &log) override;
    bool closeChannel(int channelNum, bool *disconnected, SshReadParams &rp, SocketParams &sp, LogBase &log) override;
    [[nodiscard]] bool readChannelToClose(int channelNum, SshReadParams &rp, SocketParams &sp, LogBase &log,
                                          bool &disconnected);
    bool channelSendClose(int channelNum, SocketParams &sp, LogBase &log);
    // Charges received bytes to the receive window and refills it when it runs low.
    [[nodiscard]] bool consumeWindow(SshChannel &channel, uint32_t numBytes, SocketParams &sp, LogBase &log);
    // Raises the receive window back to its initial size, less what waits unread in the pickups.
    [[nodiscard]] bool sendWindowAdjust(SshChannel &channel, SocketParams &sp, LogBase &log);
    [[nodiscard]] bool sendChannelReply(bool success, const SshChannel &channel, SocketParams &sp, LogBase &log);
    // Applies one channel message (91 to 100) to its channel record.
    [[nodiscard]] bool processChannelMsg(uint32_t type, int channelNum, const DataBuffer &msg, SshReadParams &rp,
                                         SocketParams &sp, LogBase &log);
    void markChannelForRelease(int channelNum) override { (void)m_channels.markForRelease(channelNum); }
    void tidyChannels(LogBase &log) override { m_channels.moveClosedChannels(log); }
    bool isChannelOpen(int channelNum) override { return m_channels.isOpen(channelNum); }
    ChannelPool m_channels;

    // ---- user authentication (sshauth.cpp); result codes 0-7 ----
    [[nodiscard]] bool requestUserAuthService(SocketParams &sp, LogBase &log);
    [[nodiscard]] bool sshAuthenticatePw(XString &user, XString &password, int &resultCode, SocketParams &sp,
                                         LogBase &log, bool &passwordChangeRequested) override;
    [[nodiscard]] bool sshAuthenticatePk(XString &user, const char *password, _svPublicKey &key, int &resultCode,
                                         SocketParams &sp, LogBase &log) override;
    [[nodiscard]] bool sshKeyboardInteractive(const ExtPtrArraySb &responses, SocketParams &sp, LogBase &log,
                                              ExtPtrArraySb &nextPrompts, bool &finished, bool &passwordChange);
    [[nodiscard]] bool getKeyboardAuthResponse(bool secondRound, XString &xml, SocketParams &sp, LogBase &log);
    void userAuthNonSuccess(const DataBuffer &payload, LogBase &log);

    // ---- server-initiated key exchanges during the session ----
    bool rekeyStart(const DataBuffer &serverKexInit, SocketParams &sp, LogBase &log);
    bool rekeyKexDhGexGroup(const DataBuffer &payload, SocketParams &sp, LogBase &log);
    bool rekeyKexDhReply(const DataBuffer &payload, SocketParams &sp, LogBase &log);
    bool rekeyNewKeys(const DataBuffer &payload, SocketParams &sp, LogBase &log);

    // Connection settings and what the set-up found.
    StringBuffer m_hostname;
    int m_port = 22;
    StringBuffer m_clientIdent;
    StringBuffer m_serverIdent;
    // "SHA256:..." or an MD5 text; when set, any other host key ends the set-up before NEWKEYS.
    StringBuffer m_expectedHostKeyFingerprint;
    SshClientOffer m_offer;
    bool m_gexOldRequest = false;
    SshNegotiated m_negotiated;
    int m_userAuthRsaSigKind = kSshRsaSha1;
    DataBuffer m_clientKexInit, m_serverKexInit; // I_C and I_S
    DataBuffer m_hostKey, m_sigH;                // K_S and the signature over H
    DataBuffer m_exchangeHash, m_sessionId;
    DataBuffer m_sessionHostKey; // K_S of the connection's first exchange
    SshHostKeyFingerprints m_hostKeyFingerprints;
    bool m_strictKex = false;
    bool m_serverSigAlgsReceived = false;
    std::vector<std::string> m_serverSigAlgs;
    bool m_serverClosedDuringKex = false;
    bool m_hostKeyMismatch = false;
    bool m_gexGroupPending = false;
    int m_kexFailReason = 0; // SshKexReason of the last failed negotiation
    SshServerMessageLog m_serverMessages;
    SshConnectionRecord m_connection;

    // Fields the key exchange and negotiation fill.
    SshChosenAlgorithms m_chosen;
    DataBuffer m_derivedKeys[6]; // A to F of RFC 4253 section 7.2
    bool m_hmacBug = false;
    bool m_delayedCompression = false;
    bool m_isRekey = false;
    bool m_sessionLogEnabled = false;
    StringBuffer m_sessionLog; // the transcript
    uint32_t m_lastSendTick = 0;
    uint32_t m_keepAliveMs = 0; // 0: no keep-alive IGNOREs
    StringBuffer m_authBanner;  // the last USERAUTH_BANNER (UTF-8)
    uint32_t m_disconnectCode = 0;
    StringBuffer m_disconnectReason; // of the last DISCONNECT received
    uint32_t m_packetsSent = 0;

    uint32_t outSeq() const { return m_out.seq(); }
    uint32_t inSeq() const { return m_in.seq(); }
    // Both are 0 at the start of every TCP connection.
    void setSequenceNumbers(uint32_t out, uint32_t in);

private:
    class EndpointSource;
    // The two steps of a send. Sealing puts the packet in the send buffer and moves the sequence
    // number on; it is refused once a send has closed the connection. Writing sends what is held,
    // unless a SendBatch holds it and it is still under a batch's worth.
    [[nodiscard]] bool sealPacket(const char *msgName, const char *transcriptText, const uint8_t *head,
                                  uint32_t headLen, const uint8_t *body, uint32_t bodyLen, uint32_t &packetSize,
                                  SocketParams &sp, LogBase &log);
    [[nodiscard]] bool writeUnlessBatched(SocketParams &sp, LogBase &log);
    // A sealed packet that did not go out whole (or could not be sealed once its sequence number
    // was taken) leaves the stream torn or a number skipped: nothing sent after it could be read
    // by the server. Closes the connection, marks it closed in sp, and refuses every later send
    // until a new connection.
    void closeAfterFailedSend(SocketParams &sp, LogBase &log);
    // Connects by the settings' route and notes the route's part of the record.
    bool connectRoute(_clsTls &settings, SocketParams &sp, LogBase &log);
    // The rest of the record, once any route is through; false only when memory runs out.
    bool recordConnection(LogBase &log);
    bool sendIdentification(SocketParams &sp, LogBase &log);
    // Reads packets until one with a payload, names it in the transcript and gives its type; a
    // failed read logs the socket results under resultsName.
    bool readNamedPacket(DataBuffer &payload, uint32_t &type, StringBuffer &name, const char *resultsName,
                         SocketParams &sp, LogBase &log);
    bool readFirstKexInit(DataBuffer &payload, bool &otherFirst, SocketParams &sp, LogBase &log);
    void applyServerAdjustments(LogBase &log);
    bool sendClientValue(SocketParams &sp, LogBase &log);
    bool takeServerNewKeys(LogBase &log);
    // Authentication steps (sshauth.cpp).
    bool readAuthReply(DataBuffer &reply, SocketParams &sp, LogBase &log);
    bool sendUserAuthRequest(const SshAuthRequest &req, const char *msgName, SocketParams &sp, LogBase &log);
    void transcriptFailure(bool partial, const char *methods);
    void startDelayedCompression(LogBase &log);
    bool queryAuthMethods(XString &user, ExtPtrArraySb &methods, bool &noneAccepted, int &resultCode, SocketParams &sp,
                          LogBase &log);
    static bool splitBarPair(XString &password, XString &oldPw, XString &newPw);
    bool passwordAuth(XString &user, XString &password, int &resultCode, SocketParams &sp, LogBase &log);
    bool passwordRejected(const DataBuffer &reply, XString &user, XString &password, SocketParams &sp, LogBase &log);
    bool sendKeyboardInteractiveRequest(XString &user, SocketParams &sp, LogBase &log);
    bool answerInfoRequests(const DataBuffer &reply, XString &password, SocketParams &sp, LogBase &log,
                            bool &passwordChange);
    bool keyboardInteractiveAuth(XString &user, XString &password, int &resultCode, SocketParams &sp, LogBase &log,
                                 bool &passwordChange);
    bool keyboardInteractiveFollowup(XString &user, XString &password, SocketParams &sp, LogBase &log);
    bool takeInfoRequestXml(const DataBuffer &reply, bool secondRound, XString &xml, SocketParams &sp, LogBase &log);
    [[nodiscard]] bool signForUserAuth(PrivateKeyOps &key, const char *alg, const DataBuffer &data, DataBuffer &sig,
                                       LogBase &log);
    bool pkQuery(SshAuthRequest &req, int &resultCode, SocketParams &sp, LogBase &log);
    bool pkSignedRequest(SshAuthRequest &req, _svPublicKey &key, XString &user, const char *password, int &resultCode,
                         SocketParams &sp, LogBase &log);
    bool pkRejected(const DataBuffer &reply, XString &user, const char *password, int &resultCode, SocketParams &sp,
                    LogBase &log);
    bool pkPasswordStep(XString &user, const char *password, bool keyAccepted, int &resultCode, SocketParams &sp,
                        LogBase &log);
    // Records a DISCONNECT's reason and closes the connection.
    void takeDisconnect(const DataBuffer &payload, SshReadParams &rp, SocketParams &sp, LogBase &log);
    int rsaKindFromSigAlgs() const;
    // Both directions back to plain packets, for a new TCP connection.
    void resetToPlain();
    bool runFirstKeyExchange(bool &gexRetry, SocketParams &sp, LogBase &log);
    bool startExchange(bool &gexRetry, SocketParams &sp, LogBase &log);
    bool readKexMessage(DataBuffer &payload, const char *resultsName, SocketParams &sp, LogBase &log);
    bool takeReplyAndVerify(const DataBuffer &reply, bool &gexRetry, LogBase &log);
    bool deriveKeys(LogBase &log);
    bool sendNewKeys(SocketParams &sp, LogBase &log);
    bool applyNegotiation(const DataBuffer &serverKexInit, int &reason, LogBase &log);

    SshKeyExchange m_kex;
    SshGexSizes m_gexSizes;
    bool m_inFirstKex = false;
    // What came in place of a key-exchange message was refused (a strict-KEX violation, or a flood of
    // IGNORE and DEBUG): no reason to try the other request form.
    bool m_kexMessageRefused = false;
    bool m_forceRsaSha1 = false;
    void transcript(const char *prefix, const char *name, const char *text);
    bool installDirection(bool outgoing, LogBase &log);
    // Channel steps (sshchannel.cpp) and the dispatch's cases (sshreadloop.cpp).
    bool buildChannelOpen(const SshChannel &ch, DataBuffer &msg, StringBuffer &transcriptText, LogBase &log);
    bool takeOpenReply(SshChannel &ch, int &msgType, uint32_t &reasonCode, StringBuffer &description, SshReadParams &rp,
                       SocketParams &sp, LogBase &log);
    void abandonOpenedChannel(SshChannel *ch, SocketParams &sp, LogBase &log);
    bool drainWhileSending(const SshChannel &ch, const SshReadParams &rp, SocketParams &sp, LogBase &log);
    bool sendEnded(const SshChannel &ch, const SshReadParams &rp, SocketParams &sp, LogBase &log);
    // Seals one CHANNEL_DATA packet and charges the window; sealed tells whether the chunk went into a
    // packet (a later failed write of it still fails the call).
    bool sendChannelChunk(SshChannel &ch, const uint8_t *data, uint32_t chunk, uint32_t total, bool &sealed,
                          SocketParams &sp, LogBase &log);
    bool waitForChannelEvent(SshChannel &ch, SshReadParams &rp, SocketParams &sp, LogBase &log);
    bool takeChannelData(SshChannel &ch, const DataBuffer &msg, SshReadParams &rp, SocketParams &sp, LogBase &log);
    bool takeExtendedData(SshChannel &ch, const DataBuffer &msg, SshReadParams &rp, SocketParams &sp, LogBase &log);
    bool takeChannelRequest(SshChannel &ch, const DataBuffer &msg, SocketParams &sp, LogBase &log);
    void takeWindowAdjust(SshChannel &ch, const DataBuffer &msg, LogBase &log);
    bool refuseOverflow(SshChannel &ch, uint32_t numBytes, SocketParams &sp, LogBase &log);
    // A total limit of exactly 5 ms is a known caller mistake: it becomes 30 s, logged a few times.
    static void raiseTinyTotalLimit(SshReadParams &rp, int where, LogBase &log);
    // The total limit in force (below a second: 30 s).
    static uint32_t effectiveTotalLimit(const SshReadParams &rp);
    bool m_serverRekeyRunning = false; // from a server's KEXINIT to its NEWKEYS

    TlsEndpoint m_endpoint;
    SshPacketDirection m_out;
    SshPacketDirection m_in;
    DataBuffer m_dataMsg;      // the head of the CHANNEL_DATA message being sent, kept for its memory
    DataBuffer m_sendBuf;      // sealed packets not yet written
    bool m_holdSends = false;  // a SendBatch is open: sealed packets wait in m_sendBuf
    bool m_sendFailed = false; // a send closed this connection (closeAfterFailedSend)

    friend class SendBatch;
};

// While one exists, sendSshPacket seals into the send buffer and writes only once it holds a
// batch's worth: many small channel packets then cost one write, not one each. Packets keep their
// order and sizes; every read writes what is held first (the peer may be waiting for it), and the
// owner flushes at the end of its batch.
class SendBatch {
public:
    explicit SendBatch(SshTransportImpl &t) : m_t(t) { m_t.m_holdSends = true; }
    ~SendBatch() { m_t.m_holdSends = false; }
    SendBatch(const SendBatch &) = delete;
    SendBatch &operator=(const SendBatch &) = delete;

private:
    SshTransportImpl &m_t;
};

} // namespace sarvik
