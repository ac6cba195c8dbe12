// The SSH-2 client transport (RFC 4253) over a connection endpoint: the binary packets of both
// directions with the suite in force, the switch to new keys, and the session transcript. The key
// exchange that derives the keys and the services above it build on these operations.
//
// The connection reads and writes independently. One thread at a time reads it (the reader seat):
// whoever needs a message while no one reads takes the seat, and a message for another channel is
// put in that channel's record, waking whoever waits on it. One thread at a time writes it (the
// writer): a channel send takes the write side only to seal and write, never while it waits for a
// window, a key exchange or a read; the short messages a reader must send (window adjustments,
// replies, the key exchange) are sealed at once and written by whoever writes next. The channel
// records, the sealed bytes and both claims are guarded by one mutex, which no thread holds across a
// socket wait; every other wait is on its condition, within the waiting call's own time-out. The
// object's own lock serialises only the exchanges that cannot interleave: the set-up and the login.
//
// A message, once sealed, is the connection's: a write that finds the socket full leaves the rest
// queued, and the next writer or reader writes it first. So a protocol step the transport owes (a
// key exchange's messages, a window adjustment, a reply) is never given up because a caller's wait
// ran out, and each call waits no longer than what is left of its own deadline.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/calldeadline.h"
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

    // Sends one message: sealed at once (during a key exchange the messages it does not allow are
    // held back until it ends) and written now, unless another thread is writing, which writes it
    // with its own. The write waits what is left of the running call (writeWaitMs); a write that
    // times out is no failure: what it leaves goes first with the next write or read. packetSize is
    // what the packet takes before its MAC (0 while held back). The outgoing sequence number moves
    // on whether or not the bytes went out; a write that fails otherwise closes the connection
    // (closeAfterFailedSend).
    bool sendSshPacket(const char *msgName, const char *transcriptText, const DataBuffer &payload, uint32_t &packetSize,
                       SocketParams &sp, LogBase &log);
    // The same for a payload in two parts, a head and the body that follows it (channel data goes
    // into the packet without a copy of the message of its own).
    bool sendSshPacketParts(const char *msgName, const char *transcriptText, const uint8_t *head, uint32_t headLen,
                            const uint8_t *body, uint32_t bodyLen, uint32_t &packetSize, SocketParams &sp,
                            LogBase &log);
    bool sendMessage(const char *msgName, const char *transcriptText, const DataBuffer &payload, SocketParams &sp,
                     LogBase &log);
    // Reads one packet and appends its payload to out (replaced); the caller holds the reader seat.
    // Every read of it polls (noWait) or shares timeoutMs (0: the idle time-out); a packet not whole
    // by then is kept, and the next read goes on with it. A refused packet sets the fatal flag and
    // closes the connection.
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
    // Waits at most a few seconds for the socket, whatever the idle time-out.
    bool sendDisconnect(SocketParams &sp, LogBase &log) override;
    // An EXT_INFO payload: records "server-sig-algs" and the RSA kind it gives user authentication.
    bool takeExtInfo(const DataBuffer &payload, LogBase &log);

    // ---- the TCP endpoint under the transport (sshtransport_endpoint.cpp) ----
    // Each forwards to the endpoint or its socket, creating the socket object when the endpoint has
    // none; the socket options hold the transport's lock, the closes and the state queries take none
    // (a reader may be waiting in the socket).
    // Closes the connection within the idle time-out, with the call's progress monitor. While a
    // thread reads the connection, only our side is shut at once (the server then ends it and the
    // reader returns), and the reader closes it as it gives the seat back.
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
    // Input waiting on the connection; false while another thread reads it (what arrives is its).
    bool pollDataAvailable(SocketParams &sp, LogBase &log) override;
    // IGNORE, DEBUG, USERAUTH_BANNER and GLOBAL_REQUEST; false for any other type.
    bool handleTransportMessage(uint32_t type, const DataBuffer &payload, SshReadParams &rp, SocketParams &sp,
                                LogBase &log);
    // Takes the reader seat (waiting for another thread's read within rp's idle time-out) and reads
    // until a message for the caller (its type and payload in rp), running a server's rekey, EXT_INFO
    // and the transport messages on the way. False on failure, time-out or DISCONNECT.
    [[nodiscard]] bool sshReadMessage(SshReadParams &rp, SocketParams &sp, LogBase &log);
    // sshReadMessage under the total limit, optionally past window adjustments.
    [[nodiscard]] bool readExpectedMessage(SshReadParams &rp, bool skipWindowAdjust, SocketParams &sp, LogBase &log);
    // Whether a named text of the transport ("serverversion", "...fingerprint..." (the one-line MD5
    // form), "hostname", "forcecipher", "clientversion", "...authbanner...", "...disconnectreason...")
    // contains text.
    bool stringPropContains(const char *name, const char *text);

    // ---- channels (sshchannel.cpp; their messages are dispatched in sshreadloop.cpp) ----
    // Opens the channel (ownership passes in: the pool adopts it, a failure lets it go); the server's
    // message type, reason code and text, and whether it disconnected, come back. Whichever thread
    // reads the connection hands the server's answer to the record.
    [[nodiscard]] bool sshTransportOpenChannel(SshChannel *channel, int &msgType, int &clientChannel,
                                               uint32_t &reasonCode, StringBuffer &description, SshReadParams &rp,
                                               SocketParams &sp, LogBase &log, bool &disconnected);
    [[nodiscard]] bool openDirectTcpChannel(const char *hostAnsi, int port, uint32_t maxPacket, SshReadParams &rp,
                                            SocketParams &sp, LogBase &log, int &clientChannel, uint32_t &failCode,
                                            StringBuffer &failReason, bool &disconnected) override;
    bool channelSendData2(int channelNum, const uint8_t *data, uint32_t length, uint32_t chunkSize, uint32_t &sentCount,
                          SshReadParams &rp, SocketParams &sp, LogBase &log) override;
    // A read's stop flag (SshReadParams::stopped) ends it at once: a waiter wakes here, and the seat
    // holder reads in slices that look at the flag between them.
    bool readChannelData(int channelNum, SshReadParams &rp, SocketParams &sp, LogBase &log) override;
    void wakeReaders() override;
    bool closeChannel(int channelNum, bool *disconnected, SshReadParams &rp, SocketParams &sp, LogBase &log) override;
    // Waits until the server's CLOSE for the channel, within what is left of the close's time (and
    // the read parameters' total limit); what the channel still carries stays in its pickup.
    [[nodiscard]] bool readChannelToClose(int channelNum, const CallDeadline &closing, SshReadParams &rp,
                                          SocketParams &sp, LogBase &log, bool &disconnected);
    bool channelSendClose(int channelNum, SocketParams &sp, LogBase &log);
    // The pool's records change under the transport's mutex, the one that guards their fields.
    void markChannelForRelease(int channelNum) override;
    void tidyChannels(LogBase &log) override;
    bool isChannelOpen(int channelNum) override;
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
    std::atomic<uint32_t> m_lastSendTick{0};
    uint32_t m_keepAliveMs = 0; // 0: no keep-alive IGNOREs
    StringBuffer m_authBanner;  // the last USERAUTH_BANNER (UTF-8)
    uint32_t m_disconnectCode = 0;
    StringBuffer m_disconnectReason;        // of the last DISCONNECT received
    std::atomic<uint32_t> m_packetsSent{0}; // sealed since the last read

    uint32_t outSeq() const { return m_out.seq(); }
    uint32_t inSeq() const { return m_in.seq(); }
    // Both are 0 at the start of every TCP connection.
    void setSequenceNumbers(uint32_t out, uint32_t in);

private:
    class EndpointSource;
    class ReadSeat;
    using Lock = std::unique_lock<std::mutex>;

    // Bounds the writes this thread makes for the length of a block (writeWaitMs): by the deadline
    // of the call it runs, set at the call's entry and kept by every call made inside it (one
    // deadline per call, never restarted), and within it by a cap: a read's own wait, or the slice
    // a read gives what it owes once it has its data (0: a moment). Caps only ever tighten.
    class WriteBound {
    public:
        explicit WriteBound(const CallDeadline &call);
        explicit WriteBound(uint32_t capMs);
        ~WriteBound();
        WriteBound(const WriteBound &) = delete;
        WriteBound &operator=(const WriteBound &) = delete;

    private:
        const CallDeadline *m_previousCall;
        uint32_t m_previousCap;
    };

    // ---- the write side (sshtransport.cpp); "Locked" functions run with m_mutex held ----
    // Seals the packet into the send buffer and moves the sequence number on; refused once a send
    // has closed the connection. Sealing a KEXINIT begins a key exchange: until our NEWKEYS, the
    // messages it does not allow are held back, and sealed after the NEWKEYS in their order.
    [[nodiscard]] bool sealLocked(const char *msgName, const char *transcriptText, const uint8_t *head,
                                  uint32_t headLen, const uint8_t *body, uint32_t bodyLen, uint32_t &packetSize,
                                  SocketParams &sp, LogBase &log);
    // A whole message, for the control messages whose time-out is the transport's.
    [[nodiscard]] bool sealMessageLocked(const char *msgName, const char *transcriptText, const DataBuffer &payload,
                                         SocketParams &sp, LogBase &log);
    // The holder of the write side writes what is sealed, leaving the mutex for each write. A write
    // that times out keeps what it did not write for the next one (the stream stays whole) and
    // returns false with sp timed out; a write that fails otherwise closes the connection.
    [[nodiscard]] bool writeSealedLocked(Lock &lock, uint32_t writeWaitMs, SocketParams &sp, LogBase &log);
    // Writes what is sealed within writeWaitMs unless another thread holds the write side (it writes
    // it with its own). A write that only timed out is no failure: the rest stays queued.
    [[nodiscard]] bool writeHeld(SocketParams &sp, LogBase &log);
    bool hasUnwrittenLocked() const;
    uint32_t unwrittenLocked() const { return m_wireBuf.getSize() + m_sendBuf.getSize(); }
    // Waits within waitMs for the write side, free and with no key exchange holding channel data
    // back; a wait that ends unserved says what it waited for.
    [[nodiscard]] bool claimWriterLocked(Lock &lock, SshReadParams &rp, uint32_t waitMs, SocketParams &sp,
                                         LogBase &log);
    void releaseWriterLocked();
    // Our NEWKEYS: the new outgoing keys from the next packet on, then what the exchange held back.
    [[nodiscard]] bool sealNewKeysLocked(SocketParams &sp, LogBase &log);
    // The socket wait of this thread's next write: what is left of the call it runs (a call that
    // was not to wait still gives its packets a moment), no longer than its cap (WriteBound);
    // outside any call the transport's idle time-out (six hours when off).
    uint32_t writeWaitMs() const;
    // A sealed packet that did not go out whole (or could not be sealed once its sequence number
    // was taken) leaves the stream torn or a number skipped: nothing sent after it could be read
    // by the server. Closes the connection for good (closeForGoodLocked).
    void closeAfterFailedSendLocked(SocketParams &sp, LogBase &log);
    // A key exchange the server began that failed: the server waits for what will not come, so the
    // connection ends, named for it, rather than leave every channel waiting.
    void endAfterFailedKeyExchange(SocketParams &sp, LogBase &log);
    // Closes the connection, marks it closed in sp, and refuses every later send and wait until a
    // new connection, saying the connection was closed "when " why.
    void closeForGoodLocked(const char *why, SocketParams &sp, LogBase &log);
    // The line of a call refused on a connection closed for good, with the ending given.
    void logClosedForGood(const char *ending, LogBase &log) const;
    // Closes the connection at once (abortive), or, while a thread reads it, shuts our side and
    // leaves the close to the reader as it gives the seat back.
    void closeConnectionLocked(LogBase &log);
    // The same waiting at most maxWaitMs for the server's FIN, taken by the seat (no lock held).
    void closeConnection(uint32_t maxWaitMs, ProgressMonitor *pm, LogBase &log);
    void leaveSeatLocked(LogBase &log);

    // ---- waiting and the reader seat (sshreadloop.cpp) ----
    // Waits, the mutex held on entry and on return, until done() holds, within waitMs (0: one look,
    // and one poll of the connection). While readFor() holds and no other thread reads, this thread
    // reads the connection through rp, a message at a time, each read waiting at most sliceMs (0:
    // what is left of the wait); otherwise it sleeps until another thread's read or write changes
    // something. False on a time-out (sp timed out), an abort, a failed read or a lost connection.
    [[nodiscard]] bool awaitLocked(Lock &lock, const std::function<bool()> &done, const std::function<bool()> &readFor,
                                   SshReadParams &rp, uint32_t waitMs, uint32_t sliceMs, SocketParams &sp,
                                   LogBase &log);
    // The seat holder's read: packets until a message for the caller (with oneMessage, after any one
    // message), every other channel's message put in its record and its waiters woken.
    [[nodiscard]] bool readAsReader(SshReadParams &rp, bool oneMessage, SocketParams &sp, LogBase &log);
    // A channel message applied to its record, and the control messages it calls for sealed.
    [[nodiscard]] bool dispatchChannelMessage(uint32_t type, const DataBuffer &packet, SshReadParams &rp,
                                              SocketParams &sp, LogBase &log);
    // Applies one channel message (91 to 100) to its channel record.
    [[nodiscard]] bool processChannelMsgLocked(uint32_t type, int channelNum, const DataBuffer &msg, SshReadParams &rp,
                                               SocketParams &sp, LogBase &log);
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
    // The outgoing direction is installed with the mutex held.
    bool installDirection(bool outgoing, LogBase &log);
    // Channel steps (sshchannel.cpp) and the dispatch's cases (sshreadloop.cpp), the mutex held
    // where they are named so.
    bool buildChannelOpen(const SshChannel &ch, DataBuffer &msg, StringBuffer &transcriptText, LogBase &log);
    // Waits within waitMs for the server's answer to the open and takes it.
    bool takeOpenReply(SshChannel &ch, uint32_t waitMs, int &msgType, uint32_t &reasonCode, StringBuffer &description,
                       SshReadParams &rp, SocketParams &sp, LogBase &log);
    // Gives up a record being opened: dropped at once when the server has no channel for it (the
    // request never went, or it refused), closed with the server and let go once both sides have
    // when it opened one, and, when its answer has not come yet, closed as soon as a confirmation
    // comes: an open reported failed leaves no channel at the server.
    void abandonOpenedChannel(SshChannel &ch, bool openSent, SocketParams &sp, LogBase &log);
    // The server's answer to an open given up: a channel it opened is closed at once.
    void takeLateOpenAnswerLocked(SshChannel &ch, SocketParams &sp, LogBase &log);
    // Reads what is already waiting, when no other thread reads; false when the send must end.
    bool drainWhileSending(const SshChannel &ch, const SshReadParams &rp, SocketParams &sp, LogBase &log);
    bool sendEndedLocked(const SshChannel &ch, const SshReadParams &rp, SocketParams &sp, LogBase &log);
    // Seals one CHANNEL_DATA packet and charges the window; sealed tells whether the chunk went into a
    // packet (a later failed write of it still fails the call).
    bool sealChannelChunkLocked(SshChannel &ch, const uint8_t *data, uint32_t chunk, uint32_t total, bool &sealed,
                                SocketParams &sp, LogBase &log);
    // Waits for the server to open the channel's send window, within what is left of the call's wait
    // and never past the minute after which the peer is taken to be stuck on the channel and the send
    // ends; a close of the channel from another thread ends it too.
    [[nodiscard]] bool awaitWindowLocked(Lock &lock, SshChannel &ch, SshReadParams &rp, uint32_t leftMs,
                                         SocketParams &sp, LogBase &log);
    bool waitForChannelEventLocked(Lock &lock, SshChannel &ch, SshReadParams &rp, uint32_t waitMs, SocketParams &sp,
                                   LogBase &log);
    // The read's stop flag is set: the line, and the call's result says the connection closed.
    static bool readStopped(const SshReadParams &rp, SocketParams &sp, LogBase &log);
    // A read of a channel the server overran: the line, and the call's result says it closed.
    static bool channelOverran(SocketParams &sp, LogBase &log);
    // Moves what the channel's pickups hold to the read's destinations and seals the window
    // adjustment the move allows (written by the caller once the mutex is left); true when anything
    // moved.
    bool deliverPickupsLocked(SshChannel &ch, SshReadParams &rp, SocketParams &sp, LogBase &log);
    // Writes what a read owes the server (the window adjustment its data allows).
    void writeOwedAfterRead(SocketParams &sp, LogBase &log);
    bool takeChannelData(SshChannel &ch, const DataBuffer &msg, SshReadParams &rp, SocketParams &sp, LogBase &log);
    bool takeExtendedData(SshChannel &ch, const DataBuffer &msg, SshReadParams &rp, SocketParams &sp, LogBase &log);
    bool takeChannelRequest(SshChannel &ch, const DataBuffer &msg, SocketParams &sp, LogBase &log);
    void takeWindowAdjust(SshChannel &ch, const DataBuffer &msg, LogBase &log);
    // Data past the receive window: dropped, and the channel closed (its reads fail); the
    // connection and its other channels go on.
    bool refuseOverflow(SshChannel &ch, uint32_t numBytes, SocketParams &sp, LogBase &log);
    // Charges received bytes to the receive window and refills it when it runs low.
    [[nodiscard]] bool consumeWindowLocked(SshChannel &channel, uint32_t numBytes, SocketParams &sp, LogBase &log);
    // Raises the receive window back to its initial size, less what waits unread in the pickups.
    [[nodiscard]] bool sealWindowAdjustLocked(SshChannel &channel, SocketParams &sp, LogBase &log);
    [[nodiscard]] bool sealChannelReplyLocked(bool success, const SshChannel &channel, SocketParams &sp, LogBase &log);
    [[nodiscard]] bool sealChannelCloseLocked(SshChannel &channel, SocketParams &sp, LogBase &log);
    // A total limit of exactly 5 ms is a known caller mistake: it becomes 30 s, logged a few times.
    static void raiseTinyTotalLimit(SshReadParams &rp, int where, LogBase &log);
    // The total limit in force (below a second: 30 s).
    static uint32_t effectiveTotalLimit(const SshReadParams &rp);
    bool m_serverRekeyRunning = false; // from a server's KEXINIT to its NEWKEYS (the reader's)

    TlsEndpoint m_endpoint;
    SshPacketDirection m_in; // the reader's

    // Guarded by m_mutex: the channel records' fields, the write side and both claims.
    std::mutex m_mutex;
    std::condition_variable m_changed; // a read, a write, a claim given back, a record changed
    bool m_readerBusy = false;         // a thread holds the reader seat
    bool m_writerBusy = false;         // a thread holds the write side
    bool m_kexHoldsSends = false;      // our KEXINIT sealed, our NEWKEYS not yet
    bool m_disconnected = false;       // the server's DISCONNECT arrived
    bool m_closeOwed = false;          // the reader closes the connection as it leaves
    SshPacketDirection m_out;
    DataBuffer m_dataMsg;  // the head of the CHANNEL_DATA message being sent, kept for its memory
    DataBuffer m_sendBuf;  // sealed packets not yet written
    DataBuffer m_wireBuf;  // the packets a write is taking out, the mutex left
    DataBuffer m_heldBack; // payloads a key exchange holds back, each after its 32-bit length
    // Why this connection was closed for good ("a send failed", "its key exchange failed"); null
    // while it goes on.
    std::atomic<const char *> m_closedBecause{nullptr};

    std::mutex m_transcriptLock; // the transcript is written by the reader and the writer
};

// The reader seat for the length of a block.
class SshTransportImpl::ReadSeat {
public:
    // Takes the seat when it is free now.
    explicit ReadSeat(SshTransportImpl &t);
    // Waits for another thread's read within waitMs.
    ReadSeat(SshTransportImpl &t, uint32_t waitMs, SocketParams &sp, LogBase &log);
    ~ReadSeat();
    ReadSeat(const ReadSeat &) = delete;
    ReadSeat &operator=(const ReadSeat &) = delete;
    bool held() const { return m_held; }

private:
    SshTransportImpl &m_t;
    bool m_held;
};

} // namespace sarvik
