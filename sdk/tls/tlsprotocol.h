// TlsProtocol: the TLS engine of one connection (SSL 3.0 to TLS 1.3). This header holds the state
// that lives as long as the connection and the operations below the handshake drivers: the version
// window and suite choice, the record layer's reading, sending, alerts and ChangeCipherSpec, the
// reassembly of handshake messages and their queue, the key exchange, and the key schedules of TLS
// 1.2 and earlier and of TLS 1.3. What lives for one handshake only is a TlsHandshakeState
// (tlshandshakestate.h), which the operations that need it are handed. The messages' wire forms
// are the codecs' (tlsmsg.h); the order of steps is the drivers' (tlsclient_driver.h,
// tlsserver_driver.h), which see the connection's state only through the engine's operations and
// report what happened (a version agreed, a ChangeCipherSpec taken, the handshake done), each event
// keeping that state whole. Every entry holds the engine's lock; the record layer leaves it only
// around socket reads and writes, so one thread blocked in a read does not stop another from
// sending. Records are sealed and sent by one thread at a time (the sending turn), so they leave in
// the order of their sequence numbers, each under the keys in force when it was sealed, and only
// while the write side is open. Records are read by one thread at a time (the reading turn): a
// thread that closes the connection wakes that reader instead of reading beside it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "sdk/core/calldeadline.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/tls/tlskeyexchange.h"
#include "sdk/tls/tlsrecord.h"
#include "sdk/tls/tlssuites.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

class LogBase;
class PrivateKeyOps;
class SocketParams;
class Certificate;
class SarvikX509;
class SharedCertChain;
class SystemCerts;
class TlsCertificates;
class TlsClientHello;
class TlsEndpoint;
class TlsFinished;
class TlsHandshakeMessage;
class TlsHandshakeState;
class TlsServerHello;
class TlsServerIdentity;
class TlsSessionInfo;
class _clsTls;

class ProgressMonitor;

// A handshake reports no percent done: the monitor's setting is off while it runs, and restored.
class QuietPercent {
public:
    explicit QuietPercent(ProgressMonitor *pm);
    ~QuietPercent();
    QuietPercent(const QuietPercent &) = delete;
    QuietPercent &operator=(const QuietPercent &) = delete;

private:
    ProgressMonitor *m_pm;
    bool m_was;
};

// What a later handshake of a TLS 1.2 connection (a renegotiation) takes from the settings the
// first one ran with, kept between handshakes in place of a whole copy of the settings: a few
// hundred bytes for some three kilobytes.
class TlsKeptSettings {
public:
    TlsKeptSettings() = default;
    ~TlsKeptSettings();
    TlsKeptSettings(const TlsKeptSettings &) = delete;
    TlsKeptSettings &operator=(const TlsKeptSettings &) = delete;

    // What copyTlsSettings carries, and the minimum RSA key size; false when memory runs out.
    [[nodiscard]] bool keep(_clsTls &from);
    [[nodiscard]] bool restore(_clsTls &into) const;

private:
    int m_tlsProtocol = 0;
    int m_minAcceptableRsaSize = 0;
    bool m_requireSslCertVerify = false;
    StringBuffer m_tlsPinSet; // UTF-8, as the three below
    StringBuffer m_allowedCiphers;
    StringBuffer m_alpnProtocol;
    SharedCertChain *m_clientCertChain = nullptr; // one reference
};

class TlsProtocol : public SarvikCritSec, public SarvikObject {
public:
    TlsProtocol();
    ~TlsProtocol() override;
    TlsProtocol(const TlsProtocol &) = delete;
    TlsProtocol &operator=(const TlsProtocol &) = delete;

    // Holds the engine lock for a block (what every engine entry does).
    class EngineLock {
    public:
        explicit EngineLock(TlsProtocol &engine);
        ~EngineLock();
        EngineLock(const EngineLock &) = delete;
        EngineLock &operator=(const EngineLock &) = delete;

    private:
        TlsProtocol &m_engine;
        bool m_locked;
    };

    // ---- reset ----
    // Returns the engine to its unconnected state: the TLS 1.3 options are read again, the
    // handshake's state, secrets, keys, the queue and every flag of the connection are dropped;
    // with recreateParams the four protection states are made anew (empty).
    void resetEngine(bool recreateParams, LogBase &log);
    // "EnableTls13" switches TLS 1.3 on (and forgets a "DisableTls13"); otherwise "DisableTls13"
    // switches it off for good.
    void applyTls13Options(const LogBase &log);

    // ---- the handshake's state ----
    // The state of the handshake that starts: with keepOpened, the one a client's hello opened
    // between handshakes (a server's renegotiation), else a new one; null when memory runs out.
    TlsHandshakeState *beginHandshake(bool keepOpened);
    // Frees the handshake's state, wiping its secrets.
    void endHandshake();
    // The state of the handshake in progress (null between handshakes).
    TlsHandshakeState *handshakeState() const { return m_hs; }

    // ---- the connection as the drivers see it ----
    // What the drivers learn of the connection, and the events they report; each event keeps the
    // connection's state consistent as a whole.
    const TlsVersionWindow &versionWindow() const { return m_window; }
    // The lowest minor version a server takes from a client's hello (the only one when exact).
    int lowestAcceptedMinor() const { return m_window.exact ? m_window.helloMinor : m_window.minMinor; }
    int negotiatedMajor() const { return m_negotiatedMajor; }
    int negotiatedMinor() const { return m_negotiatedMinor; }
    const TlsCipherSuite &suite() const { return m_suite; }
    bool tls13Enabled() const { return m_tls13Enabled; }
    // Switches TLS 1.3 on, or off for good (a retry without it).
    void setTls13Enabled(bool on);
    // The negotiated version into the log's JSON record.
    void logNegotiatedVersion(LogBase &log);
    // A handshake starts on this side: completion, a ChangeCipherSpec and a close_notify received
    // before are forgotten, and a client drops the previous server's session. The first handshake
    // of a connection opens its write side.
    void handshakeStarting(bool server, SocketParams &sp);
    // The version both sides agreed on; false, changing nothing, when it is outside the window.
    [[nodiscard]] bool agreeVersion(int major, int minor);
    // The suite switches after the call's uncommon options.
    const TlsSuiteSwitches &applySuiteOptions(LogBase &log);
    bool changeCipherSpecReceived() const { return m_changeCipherSpecReceived; }
    // The peer's ChangeCipherSpec arrived: its direction switches to the pending protection
    // (sequence number 0). False when none arrived, no protection is pending, or handshake bytes
    // read under the old keys are still held (alert 10).
    [[nodiscard]] bool peerChangedCipherSpec(TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    // TLS 1.3's compatibility ChangeCipherSpec (RFC 8446 §D.4) changes nothing and is forgotten.
    void dropCompatibilityChangeCipherSpec();
    // The server answered the offered session with a full handshake after all.
    void abandonResumption() { m_sessionReused = false; }
    // The handshake completed: application data flows both ways and RFC 5746's verify data is kept;
    // under TLS 1.3 the application traffic keys become the protection of both directions, with
    // their secrets (for KeyUpdate). False when those keys cannot be installed.
    [[nodiscard]] bool handshakeDone(const TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    // The connection was opened for TLS from its first byte (not upgraded after STARTTLS): a
    // plain-text answer then means the port expects STARTTLS.
    void setImplicitTls(bool on) { m_implicitTls = on; }
    bool closeNotifyReceived() const { return m_closeNotifyReceived.load(); }
    int lastAlertDescription() const { return m_lastAlertDescription; }
    // The byte of the last ChangeCipherSpec received, as it came.
    uint8_t changeCipherSpecByte() const { return m_changeCipherSpecByte; }
    // A direction's protection is derived and waits for its ChangeCipherSpec.
    bool hasPendingProtection() const { return m_pendingRead || m_pendingWrite; }
    const TlsSecurityParams *currentProtection(bool write) const { return write ? m_currentWrite : m_currentRead; }
    // The params (taken over) become a direction's current protection, through the one path each
    // direction's keys change by: read keys never while bytes of a handshake message read under
    // the old ones are held (alert 10), write keys only within this thread's sending turn (waited
    // for no longer than what is left of the reading call's time-out).
    [[nodiscard]] bool installProtection(bool write, TlsSecurityParams *params, TlsEndpoint &ep, SocketParams &sp,
                                         LogBase &log);
    // The record last read, its protection removed.
    const TlsRawRecord &currentRecord() const { return m_record; }
    // Handles a record as if it had just been read and its protection removed.
    [[nodiscard]] bool processPlainRecord(int contentType, const uint8_t *data, uint32_t len, TlsEndpoint &ep,
                                          SocketParams &sp, TlsIncomingSummary &summary, LogBase &log);

    // ---- versions and suites ----
    void setProtocolVersionRange(int code, const StringBuffer &jsonPrefix, LogBase &log);
    // The display name of the negotiated version.
    const char *versionName() const;
    [[nodiscard]] bool setNegotiatedInfo(_clsTls &settings) const;
    // The server's choice becomes the current suite (any row of the table is accepted).
    [[nodiscard]] bool selectCipherSuite(const uint8_t suiteBytes[2], LogBase &log);
    // The cipher-suite list of a ClientHello (default or explicit); the ids are also kept as the
    // handshake's offered ids.
    [[nodiscard]] bool buildCipherSuiteList(TlsHandshakeState &hs, bool afterHelloRetry, _clsTls &settings,
                                            DataBuffer &out, LogBase &log);
    // Server side: the row's id, when the received ClientHello offers it, goes into the ServerHello
    // under construction and becomes the current suite.
    bool pickOfferedSuite(TlsHandshakeState &hs, const TlsCipherSuite &row, LogBase &log);
    // The first row (table order) with the cipher and key length that the client offers and the
    // server can serve.
    bool pickSuiteByCipher(TlsHandshakeState &hs, int bulkCipher, int keyLen, LogBase &log);
    // A server serves a suite with the key of its certificate (RSA only: no ECDSA signer here) and
    // the negotiated version (AEAD and SHA-2 MAC suites need TLS 1.2); never a TLS 1.3 suite.
    bool serverCanServe(const TlsHandshakeState &hs, const TlsCipherSuite &row) const;
    // Logs the suites a received ClientHello offers.
    static void clientHelloCipherSuites(const DataBuffer &offered, LogBase &log);
    // The engine's private copy of the connection's TLS settings, made on first use (from what the
    // previous handshake kept, when it kept anything). It serves a handshake: once one is done, a
    // TLS 1.2 connection keeps only what a renegotiation needs of it, and TLS 1.3 nothing.
    bool ensureSettingsCopy();
    _clsTls *settingsCopy() { return m_settingsCopy; }
    // The client's check of the server's minor version against the window: alert 40 and
    // connect-fail reason 107 when it is outside.
    [[nodiscard]] bool checkServerVersion(int minor, TlsEndpoint &ep, SocketParams &sp, LogBase &log);

    // ---- closing from another thread ----
    // Whether a thread other than this one is reading the connection.
    bool readByAnotherThread();
    // Another thread is closing the connection: from now until the engine is reset no receive
    // enters, and a reader inside is told to stop, woken (the endpoint stops its receiving) and
    // waited for, so that the teardown that follows runs with no reader. True once no other thread
    // reads; false, with the reader told to stop, when one is still inside after the wait.
    [[nodiscard]] bool stopReader(TlsEndpoint &ep, LogBase &log);
    // Another thread stops the receiving: a reader inside returns at once, and so does every later
    // receive until the engine is reset for a new connection.
    void interruptReader(TlsEndpoint &ep);

    // ---- record layer ----
    // Reads one record into the current incoming record and removes its protection, the whole
    // record within the time-out. A time-out inside the record leaves what was read of it for the
    // next read.
    [[nodiscard]] bool readTlsRecord(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    // Dispatches the current incoming record by its content type.
    [[nodiscard]] bool processTlsRecord(TlsEndpoint &ep, SocketParams &sp, TlsIncomingSummary &summary, LogBase &log);
    // Sends the data as records of the type, at most 16,384 bytes of plaintext each.
    [[nodiscard]] bool sendRecords(int contentType, const uint8_t *data, uint32_t len, int major, int minor,
                                   TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    [[nodiscard]] bool sendHandshakeMessages(const uint8_t *data, uint32_t len, int major, int minor, TlsEndpoint &ep,
                                             uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    bool sendAlert(int level, int description, TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    // Sends a fatal alert and closes the connection; the result is that of the send. The alert
    // waits no longer than the reading call it is sent for (3 seconds at most), what its send meets
    // is not that call's result, and the call ends with a fatal error.
    bool sendFatalAlert(SocketParams &sp, int description, TlsEndpoint &ep, LogBase &log);
    // Waits timeoutMs at most, behind what earlier writes left (a close_notify that finds no room
    // behind a cut record is not sent).
    bool sendCloseNotify(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    // Sets the connect-fail reason (keeping one already set when keepSet) and returns false.
    static bool failWith(SocketParams &sp, int reason, bool keepSet);
    // Logs the text, sends the fatal alert, sets the connect-fail reason and returns false.
    bool failWithAlert(SocketParams &sp, int alert, int reason, const char *text, TlsEndpoint &ep, LogBase &log);
    // The records of one flight (say ClientKeyExchange, ChangeCipherSpec and Finished) are gathered
    // and go out in one send, so that no small segment waits for the peer's delayed ACK. The flight
    // holds the sending turn from its first record to its send (or until an alert or the
    // handshake's end drops it).
    [[nodiscard]] bool beginFlight(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    [[nodiscard]] bool sendFlight(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    [[nodiscard]] bool sendChangeCipherSpec(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    // Appends the current record's content to dest (taking the bytes over when dest is empty).
    [[nodiscard]] bool getRecordContent(DataBuffer &dest);
    // Writes an alert to the log (nothing for close_notify unless verbose).
    static void logTlsAlert(int level, int description, LogBase &log);

    // Application data may be read: a completed handshake protects the read direction (the
    // client driver sets this at the end of a TLS 1.2 handshake; under TLS 1.3 the check of the
    // server's Finished sets it). Application data before that is refused with alert 10.
    void setAppDataAllowed(bool on) { m_appDataAllowed = on; }
    bool appDataAllowed() const { return m_appDataAllowed; }
    DataBuffer &pendingAppData() { return m_pendingAppData; }

    // ---- handshake messages ----
    // A parser of one message type: it queues what it read. A parser that needs the handshake's
    // state finds it through handshakeState().
    using HandshakeParser = bool (*)(TlsProtocol &engine, TlsEndpoint &ep, SocketParams &sp, const uint8_t *body,
                                     uint32_t len, LogBase &log);
    static constexpr int kParserTypes = 32;
    // Registers the parser of a handshake type (below kParserTypes) for this connection; returns the
    // previous one. A type without a parser is refused with alert 10. Between handshakes only what
    // may follow one is admitted (see takesBetweenHandshakes), and a parser that refuses a message
    // without an alert of its own gets alert 50 sent for it.
    HandshakeParser setHandshakeParser(int type, HandshakeParser parser);
    // Reads one record and dispatches it. Handshake messages go into the transcript of the
    // handshake's state (none between handshakes, but for a client's hello, which opens one).
    [[nodiscard]] bool readIncomingMessages(bool unwrap, TlsEndpoint &ep, uint32_t idleTimeoutMs, SocketParams &sp,
                                            TlsIncomingSummary &summary, LogBase &log);
    // Reads records until a message is queued (or, when accepted, a ChangeCipherSpec arrived).
    [[nodiscard]] bool readHandshakeMessages(TlsIncomingSummary &summary, bool acceptChangeCipherSpec, TlsEndpoint &ep,
                                             SocketParams &sp, uint32_t idleTimeoutMs, LogBase &log);
    // readHandshakeMessages accepting a ChangeCipherSpec, in a log context of its own: where a
    // driver waits for the peer's ChangeCipherSpec or the message that may come before it.
    [[nodiscard]] bool readUntilChangeCipherSpecOrMessage(TlsIncomingSummary &summary, TlsEndpoint &ep,
                                                          SocketParams &sp, uint32_t idleTimeoutMs, LogBase &log);
    // Takes over the caller's reference; false (and the reference released) when memory runs out.
    bool queueMessage(TlsHandshakeMessage *msg);
    int peekHandshakeType();
    bool hasQueuedMessages() const { return m_queue.getSize() > 0; }
    bool isHelloRequestQueued();
    void handshakeQueue(LogBase &log);
    // Each returns the oldest message (the caller takes its reference) when it has the type, else
    // null with the queue left as it is.
    TlsServerHello *dequeueServerHello(LogBase &log);
    TlsClientHello *dequeueClientHello(LogBase &log);
    TlsHandshakeMessage *dequeueCertificate(LogBase &log);
    TlsServerKeyExchange *dequeueServerKeyExchange(LogBase &log);
    TlsHandshakeMessage *dequeueCertificateRequest(LogBase &log);
    TlsHandshakeMessage *dequeueCertificateVerify(LogBase &log);
    TlsClientKeyExchange *dequeueClientKeyExchange(LogBase &log);
    TlsFinished *dequeueFinished(LogBase &log);
    TlsHandshakeMessage *dequeueAny(LogBase &log);
    // A driver found the wrong message: alert 10, connect-fail reason 102, false.
    bool unexpectedHandshakeMessage(int receivedType, int expectedType, TlsEndpoint &ep, SocketParams &sp,
                                    LogBase &log);
    // The oldest message when it has the type (the caller takes its reference); otherwise alert
    // 10, connect-fail reason 102 and the line.
    TlsHandshakeMessage *takeExpected(int type, const char *missing, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    static void logHandshakeType(const char *name, int type, LogBase &log);
    // At the highest detail, a handshake message this side sends: its bytes, length and SHA-1.
    void logSentHandshakeMessage(const DataBuffer &msg, LogBase &log);

    // ---- key exchange ----
    [[nodiscard]] bool processServerKeyExchange(TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp,
                                                const uint8_t *body, uint32_t len, LogBase &log);
    [[nodiscard]] bool verifyServerKeyExchange(const TlsHandshakeState &hs, LogBase &log);
    // Builds the ClientKeyExchange for the message that arrived (none: RSA key transport). alert
    // receives the alert a failure calls for: 47 for a degenerate shared value, else 80.
    [[nodiscard]] bool buildClientKeyExchange(TlsHandshakeState &hs, int &alert, LogBase &log);
    [[nodiscard]] bool sendClientKeyExchange(TlsHandshakeState &hs, TlsEndpoint &ep, uint32_t timeoutMs,
                                             SocketParams &sp, LogBase &log);
    // The key_share extension of a ClientHello (type 51) with the groups asked for.
    [[nodiscard]] static bool gen_key_shares(TlsHandshakeState &hs, bool x25519, bool secp256r1, bool secp384r1,
                                             bool secp521r1, DataBuffer &ext, LogBase &log);
    // Uses the given 32 bytes as the X25519 key share's secret: for known-answer checks.
    static bool useX25519Secret(TlsHandshakeState &hs, const uint8_t secret[32]);
    // Uses the big-endian scalar as the key share's secret on a NIST curve (23, 24, 25): for
    // known-answer checks.
    static bool useEccShareSecret(TlsHandshakeState &hs, int group, const uint8_t *scalar, uint32_t len, LogBase &log);
    [[nodiscard]] static bool computeTls13SharedSecret(TlsHandshakeState &hs, const TlsServerHello &hello,
                                                       LogBase &log);

    // ---- keys for SSL 3.0 to TLS 1.2 ----
    [[nodiscard]] bool computeMasterSecret(TlsHandshakeState &hs, LogBase &log);
    [[nodiscard]] bool sessionHash(const TlsHandshakeState &hs, DataBuffer &out, LogBase &log);
    [[nodiscard]] bool derive_keys(const TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, bool clientSide,
                                   LogBase &log);
    // The verify data of a Finished: over the whole transcript, or (whole false) the transcript
    // before the peer's Finished; the sender is the client when clientSender is true.
    [[nodiscard]] bool calc_finished(const TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp,
                                     bool wholeTranscript, bool clientSender, LogBase &log, uint8_t *out,
                                     uint32_t &outLen);
    [[nodiscard]] bool buildFinished(TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, bool client,
                                     LogBase &log);
    [[nodiscard]] bool sendFinished(TlsHandshakeState &hs, bool client, TlsEndpoint &ep, uint32_t timeoutMs,
                                    SocketParams &sp, LogBase &log);
    [[nodiscard]] bool processFinished(const uint8_t *body, uint32_t len, LogBase &log);
    // The pending protection of a direction becomes current (sequence number 0), through
    // installProtection.
    [[nodiscard]] bool installWriteParams(TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    [[nodiscard]] bool installReadParams(TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    const DataBuffer &masterSecret() const { return m_masterSecret; }
    // A saved session's master secret, for the connection that resumes it (48 bytes).
    [[nodiscard]] bool restoreMasterSecret(const DataBuffer &master);
    // The digest a CertificateVerify signs (36 bytes of MD5 and SHA-1 before TLS 1.2, hash id 16).
    [[nodiscard]] bool calcCertVerify(const TlsHandshakeState &hs, bool clientSide, int keyType, bool choose,
                                      uint8_t *digest, uint32_t &digestLen, int &hashId, LogBase &log);
    // Keeps whether the peer speaks RFC 5746 and the verify data of both Finished messages.
    void saveSecureRenegInfo(const TlsHandshakeState &hs, bool clientSide, LogBase &log);
    const DataBuffer &savedClientVerify() const { return m_savedClientVerify; }
    const DataBuffer &savedServerVerify() const { return m_savedServerVerify; }

    // ---- session resumption (client) ----
    // The server's certificate chain as received (or kept by a resumed session): the engine keeps one
    // reference until the next handshake or reset; null drops it.
    void setServerCerts(TlsCertificates *chain);
    TlsCertificates *serverCerts() const { return m_serverCerts; }
    // Drops the server's chain and the session ID of its hello (a client handshake starts, or
    // failed).
    void dropServerSession();
    // Fills the record with what a later connection needs to resume this session (the
    // ServerHello's session ID, the master secret, the server's chain). False, with the record
    // emptied, when the session cannot be resumed (no ID, no master secret, or TLS 1.3).
    [[nodiscard]] bool getSessionInfo(TlsSessionInfo &out) const;
    // The session ID a ClientHello offers: the one of the call's session record when reuse is
    // asked for, the record is resumable and "TlsNoReuseSession" is not among the options (a
    // record that is not resumable clears the call's reuse request); otherwise empty.
    [[nodiscard]] bool offerSessionForReuse(SocketParams &sp, DataBuffer &sessionId, LogBase &log);
    // After the ServerHello: its session ID becomes the connection's (the one getSessionInfo gives).
    // When the server accepted the offered session (same ID, or the record skips the comparison),
    // its master secret and chain become the engine's and wasSessionReused() turns true. Never
    // under TLS 1.3, which also clears the reuse request. False only when an accepted session
    // cannot be restored.
    [[nodiscard]] bool resumeOfferedSession(const TlsHandshakeState &hs, SocketParams &sp, LogBase &log);
    bool wasSessionReused() const { return m_sessionReused; }
    // Around a renegotiation the server asked for: before it, TLS 1.3 is switched off for good and
    // the call's session record is wiped (it no longer resumes anything); after it, a success is
    // reported to the caller through the call's renegotiated flag.
    void beginRenegotiation(SocketParams &sp, LogBase &log);
    void endRenegotiation(bool succeeded, SocketParams &sp);

    // ---- hellos ----
    // Makes the handshake's ClientHello: version, random, offered session, suites (and the
    // fallback signal of a retry without TLS 1.3).
    [[nodiscard]] bool initClientHello(TlsHandshakeState &hs, bool afterHelloRetry, _clsTls &settings, SocketParams &sp,
                                       LogBase &log);
    // 4 bytes of time, then 28 from the process generator.
    [[nodiscard]] bool createRandom(bool unused, DataBuffer &out, LogBase &log);
    // Builds the ClientHello (alert 40 when that fails), adds it to the transcript and sends it.
    [[nodiscard]] bool sendClientHello(TlsHandshakeState &hs, bool afterHelloRetry, bool renegotiating, TlsEndpoint &ep,
                                       uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    // The ServerHello parser: refusals send their alert and set a connect-fail reason.
    [[nodiscard]] bool processServerHello(TlsHandshakeState &hs, const uint8_t *body, uint32_t len, TlsEndpoint &ep,
                                          SocketParams &sp, LogBase &log);
    [[nodiscard]] bool processEncryptedExtensions(const uint8_t *body, uint32_t len, LogBase &log);
    [[nodiscard]] bool processNewSessionTicket(const uint8_t *body, uint32_t len, LogBase &log);
    // A server's HelloRequest: queued for the receive that starts the renegotiation, or ignored.
    [[nodiscard]] bool takeHelloRequest(TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    // The next hellos are a retry with a lower version than a failed one: they carry
    // TLS_FALLBACK_SCSV (RFC 7507).
    void setFallbackRetry(bool on) { m_fallbackRetry = on; }
    const StringBuffer &sniHostname() const { return m_sniHostname; }

    // ---- certificates ----
    [[nodiscard]] bool processTlsCertificates(const uint8_t *body, uint32_t len, LogBase &log);
    [[nodiscard]] bool processCertificateStatus(const uint8_t *body, uint32_t len, LogBase &log);
    [[nodiscard]] bool processCertificateVerify(const uint8_t *body, uint32_t len, LogBase &log);
    [[nodiscard]] bool processCertificateRequest(const uint8_t *body, uint32_t len, LogBase &log);
    // The number of certificates the server sent (or the resumed session kept), under the lock.
    int numServerCerts();
    // The server's Certificate taken from the queue: its chain becomes the connection's, its
    // leaf's key the handshake's for the key exchange.
    [[nodiscard]] bool takeServerCertificates(TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    // The server's RSA key against the minimum size of the engine's settings; true for another key
    // type (a key that did not load fails where it is used).
    [[nodiscard]] bool checkServerRsaKeySize(const TlsHandshakeState &hs, LogBase &log);
    // The pin check of the server's leaf: alert 40 with reason 126 (no match) or 102 (no leaf).
    [[nodiscard]] bool checkTlsPinSet(TlsEndpoint &ep, _clsTls &settings, SocketParams &sp, LogBase &log);
    // The peer's TLS 1.3 CertificateVerify over the transcript with the context string: alert 47
    // for a scheme not offered or not allowed in TLS 1.3, 42 for a signature that does not verify.
    [[nodiscard]] bool tls13ProcessCertificateVerify(const TlsHandshakeState &hs, const char *context, TlsEndpoint &ep,
                                                     SocketParams &sp, LogBase &log);
    // The server's chain validated (to a trust anchor, through issuers that are CAs) and its leaf
    // matched against the host name the caller asked for. alert receives the alert a refusal calls
    // for: 48 for an issuer not found, 45 for a certificate out of its dates, 42 for a signature or
    // host name that does not match, else 46.
    [[nodiscard]] bool validateServerCerts(SystemCerts *certs, const char *host, int &alert, LogBase &log);
    // The chain ordered, completed from the trusted roots and the collection, and checked; alert as
    // above.
    [[nodiscard]] bool validateCerts(TlsCertificates &chain, SystemCerts *certs, int &alert, LogBase &log);
    // What a TLS 1.3 CertificateVerify signs (RFC 8446 §4.4.3): 64 spaces, the context string, a
    // zero byte and the hash of the transcript before the CertificateVerify.
    [[nodiscard]] bool buildTls13SignedContent(const TlsHandshakeState &hs, const char *context, DataBuffer &out) const;

    // ---- client certificates ----
    // The chain the client answers a CertificateRequest with (one reference kept; null: none).
    void cacheClientCerts(SharedCertChain *chain, LogBase &log);
    // Logs (verbose for the call) where the client certificate's key is held; changes nothing.
    void logClientCertKeyHome(LogBase &log);
    SharedCertChain *clientCertChain() const { return m_clientCertChain; }
    int numClientCerts() const;
    // The queued CertificateRequest becomes the one the client answers (alert 10 and reason 102
    // when the queue holds something else).
    [[nodiscard]] bool takeCertificateRequest(TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    // A Certificate message of the chain (null: an empty list); with a TLS 1.3 request context, in
    // that version's form. The 13 entry takes the context of the CertificateRequest received.
    [[nodiscard]] bool buildCertificatesMessage(SharedCertChain *chain, DataBuffer &out, LogBase &log,
                                                const DataBuffer *tls13Context = nullptr);
    [[nodiscard]] bool buildCertificatesMessage13(const TlsHandshakeState &hs, SharedCertChain *chain, DataBuffer &out,
                                                  LogBase &log);
    [[nodiscard]] bool sendClientCertificates(TlsHandshakeState &hs, int numCerts, TlsEndpoint &ep, uint32_t timeoutMs,
                                              SocketParams &sp, LogBase &log);
    [[nodiscard]] bool buildCertVerifyDataToSign(int keyType, const uint8_t *digest, uint32_t digestLen, int hashId,
                                                 DataBuffer &out, LogBase &log);
    // The hash and signature bytes of a TLS 1.2 CertificateVerify (0 and 0 before TLS 1.2).
    [[nodiscard]] bool certVerifyAlgorithm(int keyType, int hashId, int &hashByte, int &signatureByte, LogBase &log);
    // With the private key's DER, or the certificate whose key stays in a key store.
    [[nodiscard]] bool sendCertificateVerify(TlsHandshakeState &hs, const DataBuffer &privateKeyDer,
                                             Certificate *keyCert, TlsEndpoint &ep, uint32_t timeoutMs,
                                             SocketParams &sp, LogBase &log);

    // ---- the client handshake ----
    [[nodiscard]] bool clientHandshake(bool renegotiation, const StringBuffer &host, TlsEndpoint &ep, _clsTls &settings,
                                       uint32_t idleTimeoutMs, SocketParams &sp, LogBase &log);
    // The client's state machine (TlsClientDriver), also run for a renegotiation.
    [[nodiscard]] bool clientHandshake2(bool renegotiation, TlsEndpoint &ep, _clsTls &settings, uint32_t timeoutMs,
                                        SocketParams &sp, LogBase &log);
    // The renegotiation a server's HelloRequest began, started or gone on with from where a read
    // that ran out of time paused it (paused: it paused again, and the next read goes on with it).
    [[nodiscard]] bool clientRenegotiation(TlsEndpoint &ep, uint32_t timeoutMs, bool &paused, SocketParams &sp,
                                           LogBase &log);
    bool negotiatedTls13() const { return m_negotiatedMajor == 3 && m_negotiatedMinor == 4; }
    bool isRenegotiating() const { return m_renegotiating.load(); }
    bool renegotiationPaused() const { return m_pausedRenegotiation.load() >= 0; }
    // The calling thread runs a renegotiation's handshake (one of its callbacks is calling).
    bool renegotiatesOnThisThread() const { return m_renegotiator.load() == std::this_thread::get_id(); }

    // ---- the server handshake (SSL 3.0 to TLS 1.2) ----
    // Runs the server's side over an accepted connection (renegotiation: over the established one,
    // with the client's new hello queued). identity replaces the one held unless null.
    [[nodiscard]] bool serverHandshake(bool renegotiation, _clsTls &settings, TlsEndpoint &ep, uint32_t timeoutMs,
                                       SocketParams &sp, TlsServerIdentity *identity, LogBase &log);
    // The server's state machine (TlsServerDriver).
    [[nodiscard]] bool serverHandshake2(bool renegotiation, TlsEndpoint &ep, _clsTls &settings, uint32_t timeoutMs,
                                        SocketParams &sp, LogBase &log);
    TlsServerIdentity *serverIdentity() const { return m_serverIdentity; }
    // The acceptable-CA-names table, as DN text: when it holds names the server asks for a client
    // certificate, and the client's chain must validate up to a root with one of these subjects.
    // It is configuration and survives resets.
    [[nodiscard]] bool addAcceptableCaName(const char *dnText);
    const ExtPtrArraySb &acceptableCaNames() const { return m_acceptableCaNames; }
    // The server's parsers of the ClientHello (alert 47 for a refusal) and of the ClientKeyExchange
    // (alert 50 when its length prefix disagrees with its body).
    [[nodiscard]] bool processClientHello(const uint8_t *body, uint32_t len, TlsEndpoint &ep, SocketParams &sp,
                                          LogBase &log);
    [[nodiscard]] bool processClientKeyExchange(const uint8_t *body, uint32_t len, TlsEndpoint &ep, SocketParams &sp,
                                                LogBase &log);
    // The signed ServerKeyExchange of an ECDHE or DHE suite, appended to the flight.
    [[nodiscard]] bool addServerEcDheEx(TlsHandshakeState &hs, DataBuffer &flight, LogBase &log);
    [[nodiscard]] bool addServerDheEx(TlsHandshakeState &hs, DataBuffer &flight, LogBase &log);
    // The pre-master and master secrets from the queued ClientKeyExchange.
    [[nodiscard]] bool svrProcessClientKeyExchange(TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp,
                                                   LogBase &log);

    // ---- application data ----
    // Appends at least one record's worth of application data to dest, or handles what came
    // instead: a renegotiation the server asks for (out renegotiated; one whose read runs out of
    // time stays under way, and the next call goes on with it), a close_notify (reported once as
    // success, then as failure).
    [[nodiscard]] bool receiveApplicationData(TlsEndpoint &ep, DataBuffer &dest, uint32_t idleTimeoutMs,
                                              bool stopAfterRenegotiation, bool &renegotiated, SocketParams &sp,
                                              LogBase &log);
    // Sends the bytes in records of at most 16,384 bytes; between records it reads what the peer
    // sends when the call has a data receiver. handedOn receives the bytes the peer will get: those
    // of the records that left, and of one a time-out cut, whose rest the next write sends first;
    // less than len only after a failure. A send whose last record a time-out cut succeeds: every
    // byte is sealed. No record of application data is sealed while a renegotiation is under way.
    [[nodiscard]] bool sendApplicationData(const uint8_t *data, uint32_t len, TlsEndpoint &ep, uint32_t timeoutMs,
                                           SocketParams &sp, uint32_t &handedOn, LogBase &log);
    // Reads records until the peer's close_notify, within timeoutMs in all; application data goes to
    // the pending buffer (1 MiB at most: past it the wait fails).
    [[nodiscard]] bool readCloseNotify(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log);

    // ---- the TLS 1.3 key schedule ----
    [[nodiscard]] static bool DeriveEarlySecret(TlsHandshakeState &hs, int hashId, LogBase &log);
    [[nodiscard]] static bool DeriveHandshakeSecret(TlsHandshakeState &hs, int hashId, LogBase &log);
    // The handshake traffic secrets ("c hs traffic", "s hs traffic") over the transcript so far,
    // and the keys and IVs of both directions.
    [[nodiscard]] bool deriveTls13HandshakeKeys(TlsHandshakeState &hs, LogBase &log);
    // The derived keys and IVs become the current protection of both directions.
    [[nodiscard]] bool installTls13KeysAndIvs(const TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp,
                                              LogBase &log);
    [[nodiscard]] bool deriveTls13FinishedKeys(TlsHandshakeState &hs, bool both, TlsEndpoint &ep, SocketParams &sp,
                                               LogBase &log);
    [[nodiscard]] bool tls13ProcessFinished(TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    [[nodiscard]] bool tls13SendFinished(TlsHandshakeState &hs, TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp,
                                         LogBase &log);
    // The application traffic secrets (after the server's Finished) and their keys and IVs.
    [[nodiscard]] bool tls13UpdateTrafficKeys(TlsHandshakeState &hs, bool both, TlsEndpoint &ep, SocketParams &sp,
                                              LogBase &log);
    // A KeyUpdate after the handshake (RFC 8446 §4.6.3): the read side moves to the next traffic
    // secret; update_requested makes this side owe its own (update_not_requested), which is sealed
    // before the next record this side seals: once its record is handled when no other thread is
    // sending, else when that thread gives the turn back. It leaves as far as the socket takes it
    // at once; the rest goes first with the next write or read, and no call waits on it.
    // Alert 50 for a malformed body, 47 for another value.
    [[nodiscard]] bool processKeyUpdate(const uint8_t *body, uint32_t len, TlsEndpoint &ep, SocketParams &sp,
                                        LogBase &log);

private:
    // The version window of the connection's protocol-version code, and what was agreed.
    TlsVersionWindow m_window;
    bool m_tls13Enabled;
    bool m_tls13DisabledForGood;
    TlsSuiteSwitches m_suiteSwitches;
    int m_negotiatedMajor;
    int m_negotiatedMinor;
    TlsCipherSuite m_suite;
    int m_minRsaKeySize;
    bool m_isServer;
    bool m_sessionReused;
    bool m_handshakeComplete;
    bool m_changeCipherSpecReceived;
    uint8_t m_changeCipherSpecByte;
    std::atomic<bool> m_closeNotifyReceived; // read by a closer without the engine lock
    bool m_implicitTls;                      // the connection spoke TLS from its first byte (no STARTTLS)
    int m_lastAlertLevel;
    int m_lastAlertDescription;
    StringBuffer m_jsonPrefix;

    // The protection of each direction: current, and pending (made by a key derivation, current at
    // the ChangeCipherSpec); under TLS 1.3 the traffic secret each current one came from, which the
    // next KeyUpdate derives from.
    TlsSecurityParams *m_pendingRead;
    TlsSecurityParams *m_pendingWrite;
    TlsSecurityParams *m_currentRead;
    TlsSecurityParams *m_currentWrite;
    DataBuffer m_readTrafficSecret;
    DataBuffer m_writeTrafficSecret;
    TlsRawRecord m_record;

    // What a handshake keeps of the settings copy once it is done (see ensureSettingsCopy).
    void shrinkSettingsCopy(bool tls13);
    // An idle connection holds no record buffers, as libssl's released buffers: the next record
    // makes them again. The reader's go when the last level of the reading turn does (the record's
    // plaintext wiped); the block records are sealed in when a send or a handshake is done, no
    // thread holds the sending turn and no sealed byte waits in it.
    void releaseReadBuffers();
    void releaseRecordBlock();

    // The write side's output: records sealed and not yet written, in the order of their sequence
    // numbers. What a write leaves when its time-out ends (the rest of a record it cut, a KeyUpdate
    // answer the socket did not take) stays here, and the next write sends it before anything
    // sealed later.
    DataBuffer m_recordOut;

    // Leaves the engine lock, when the calling thread holds it, for one socket read or write or a
    // wait for the sending turn, and takes it again (as many levels as were held) afterwards.
    class IoUnlock {
    public:
        explicit IoUnlock(TlsProtocol &engine);
        ~IoUnlock();
        IoUnlock(const IoUnlock &) = delete;
        IoUnlock &operator=(const IoUnlock &) = delete;

    private:
        TlsProtocol &m_engine;
        int m_depth;
    };
    // The sending turn, held for a block: taken (waiting within the call's time-out, or not at
    // all) and given back when the block ends.
    class SendTurn {
    public:
        SendTurn(TlsProtocol &engine, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
        ~SendTurn();
        SendTurn(const SendTurn &) = delete;
        SendTurn &operator=(const SendTurn &) = delete;
        [[nodiscard]] bool take(bool wait, uint32_t timeoutMs);

    private:
        TlsProtocol &m_engine;
        TlsEndpoint &m_ep;
        SocketParams &m_sp;
        LogBase &m_log;
        bool m_held;
    };
    bool holdsSendTurn() const;
    // Before each slice of a wait for another thread: false once the call's time is up ("Timed out
    // waiting for <what>.") or the application aborts, the reason set in the results.
    static bool mayWaitLonger(const CallDeadline &deadline, const char *what, SocketParams &sp, LogBase &log);
    // One slice of such a wait: at most sliceMs, and no longer than the call has left.
    static uint32_t waitSliceMs(const CallDeadline &deadline, uint32_t sliceMs);
    // Takes the turn (or another level of it) for a call with the time-out; wait false takes it
    // only when it is free. The call's endpoint, progress monitor and log serve the KeyUpdate that
    // goes when the turn is given back.
    [[nodiscard]] bool takeSendTurn(bool wait, uint32_t timeoutMs, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    // Gives a level of the turn back; the last level first pushes out a KeyUpdate owed meanwhile.
    void releaseSendTurn();
    // Within the turn: the KeyUpdate this side owes (if any) is sealed into the output, the last
    // record under this side's old keys, and this side moves to its next traffic keys. One that
    // cannot be sealed, or keys that cannot move, break the write side.
    void sealOwedKeyUpdate(TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    // Whether the write side holds something for the peer: an owed KeyUpdate, or sealed bytes a
    // time-out left.
    bool owesOutput() const { return m_keyUpdateOwed || !m_recordOut.isEmpty(); }
    // For a reader between records and for the turn's release, when the turn is free: the owed
    // KeyUpdate is sealed and the output goes as far as the transport takes it at once. Neither
    // waits on a socket that takes nothing: the rest goes first with the next write or push. What
    // the write meets is not the caller's result.
    void pushOutput(TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    // For a reader before it reads a record: while this side owes output and no input has come, it
    // is pushed again as the transport takes more, until the deadline. A peer that answers only once
    // it has the whole of what was sent (the end of a mail's data) would otherwise never answer.
    void pushOwedUntilInput(TlsEndpoint &ep, const CallDeadline &deadline, SocketParams &sp, LogBase &log);
    // Seals one record under the current write protection, appending it to out, while the write
    // side is open (a refusal says why, in the call's results too); the record takes its sequence
    // number, and a close_notify or fatal alert closes the write side.
    bool sealRecord(const uint8_t *data, uint32_t len, int contentType, int major, int minor, DataBuffer &out,
                    SocketParams &sp, LogBase &log);
    bool refuseSealing(SocketParams &sp, LogBase &log);
    // Writes the output with the engine lock left; written receives what the transport took, which
    // leaves the output. After a time-out (or when nothing left) the rest stays for the next write;
    // after any other failure that cut the output, or once the connection closed meanwhile, the
    // rest can never go whole and is dropped, and a cut breaks the write side. True when every
    // byte left and the transport reported no failure.
    bool writeOutput(uint32_t timeoutMs, TlsEndpoint &ep, SocketParams &sp, uint32_t &written, LogBase &log);
    // A fatal alert went (or was tried), or the connection was closed.
    bool connectionEnded() const {
        return m_writeSide == WriteSide::FatalAlertSent || m_writeSide == WriteSide::Closed;
    }
    // An open write side breaks (why is logged): nothing more is sealed.
    void breakWriteSide(const char *why, LogBase &log);
    // The peer's fatal alert ended the connection: nothing more is sealed, held handshake bytes go,
    // and each direction's protection is replaced by an empty one.
    void closeAfterFatalAlert(TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    // What the reading call may wait for a record it writes for the connection or a key change:
    // what is left of its time-out (a call that may not wait, barely); outside a reading call, 3
    // seconds.
    uint32_t connectionWriteWaitMs() const;
    // The wait of a fatal alert: the reading call's, 3 seconds at most.
    uint32_t fatalAlertWaitMs() const;
    bool sendAlertRecord(int level, int description, TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp,
                         LogBase &log);
    // Drops a flight being gathered, with the turn it held.
    void dropFlight();
    // The one path of each direction's key change.
    bool changeReadKeys(TlsSecurityParams *params, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    bool changeWriteKeys(TlsSecurityParams *params, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    // What both are built on once their direction's rule holds, and what the reset uses as it is
    // (the connection is gone: no record sealed under the old keys is left to go, no handshake
    // byte is kept, and a send still under way sees the count change): the params (taken over;
    // null: none) replace the direction's current protection, which is freed; a change of write
    // keys is counted.
    void replaceProtection(bool write, TlsSecurityParams *params);
    // The reading turn, held for a call that reads records: one thread at a time (a thread already
    // reading takes another level). Refused, with the line, when another thread reads or a closer
    // told the readers to stop. The first level starts the call's deadline, which bounds what the
    // reader writes for the connection (alerts) and the key changes it makes.
    class ReadTurn {
    public:
        ReadTurn(TlsProtocol &engine, uint32_t callTimeoutMs, SocketParams &sp, LogBase &log);
        ~ReadTurn();
        ReadTurn(const ReadTurn &) = delete;
        ReadTurn &operator=(const ReadTurn &) = delete;
        bool held() const { return m_held; }

    private:
        TlsProtocol &m_engine;
        bool m_held;
    };
    // A reader told to stop: the line (a close or an interrupt), and the call's result says the
    // connection closed.
    bool stoppedByAnotherThread(SocketParams &sp, LogBase &log) const;
    // A record read that failed: unless the connection failed, what it read (the header's bytes,
    // and the body's) goes back to the endpoint for the next read. False.
    bool keepPartialRecord(TlsEndpoint &ep, const uint8_t *header, uint32_t headerLen, SocketParams &sp, LogBase &log);
    // After the peer's close_notify, a receive that finds it: before TLS 1.3 the connection closes,
    // once no other thread is mid-record (within the call's time-out).
    void closeAfterPeersCloseNotify(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    // Records that carry nothing, counted since the last application data: past its bound a kind
    // ends the connection with alert 10, so a peer cannot keep a reader busy for ever. Between
    // handshakes a handshake record that completes no message is one of them (counted since the
    // last message completed), and so is, in a handshake, a HelloRequest the client ignores
    // (counted since the handshake began).
    enum IdleKind {
        kIdleEmpty,
        kIdleWarning,
        kIdleKeyUpdate,
        kIdleRefusedRenegotiation,
        kIdleFragment,
        kIdleIgnoredHelloRequest,
        kIdleKinds
    };
    bool countIdleRecord(IdleKind kind, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    // Whether the window takes the minor version (SSL 3.0 = 0 ... TLS 1.3 = 4).
    bool versionInWindow(int minor) const;
    bool refuseServerHello(int alert, int reason, const char *text, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    bool parseServerHello(TlsHandshakeState &hs, TlsServerHello &hello, const uint8_t *body, uint32_t len,
                          TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    bool checkServerHelloChoices(const TlsHandshakeState &hs, const TlsServerHello &hello, TlsEndpoint &ep,
                                 SocketParams &sp, LogBase &log);
    // TLS 1.3's key_share: a HelloRetryRequest that changes the hello, a ServerHello with a share of
    // the group asked for (alert 47 otherwise).
    bool checkKeyShareChoice(const TlsHandshakeState &hs, const TlsServerHello &hello, TlsEndpoint &ep,
                             SocketParams &sp, LogBase &log);
    bool completeChain(TlsCertificates &chain, SystemCerts *certs, int &alert, LogBase &log);
    SarvikX509 *serverLeaf() const;
    // The CertificateVerify signature of the digest, with the key in memory or the one a store keeps.
    bool signCertVerify(PrivateKeyOps &key, int hashId, const uint8_t *digest, uint32_t digestLen,
                        DataBuffer &signature, int &hashByte, int &signatureByte, LogBase &log);
    bool signInMemory(PrivateKeyOps &key, int hashId, const uint8_t *digest, uint32_t digestLen, DataBuffer &signature,
                      int &hashByte, int &signatureByte, LogBase &log);
    // The certificate's key held outside memory (the route over its homes); a failure of the key
    // store in TLS 1.2 sets connect-failure reason 128.
    bool signWithCertKey(PrivateKeyOps &key, int hashId, const uint8_t *digest, uint32_t digestLen,
                         DataBuffer &signature, int &hashByte, int &signatureByte, SocketParams &sp, LogBase &log);
    void setSniFromHost(const StringBuffer &host, _clsTls &settings, LogBase &log);
    bool buildClientHelloMessage(TlsHandshakeState &hs, bool afterHelloRetry, bool renegotiating, DataBuffer &out,
                                 LogBase &log);
    bool handleHelloRequest(TlsEndpoint &ep, uint32_t timeoutMs, bool &renegotiated, SocketParams &sp, LogBase &log);
    // Runs the client's renegotiation within the call's time; one that paused stays under way.
    bool goOnWithRenegotiation(TlsEndpoint &ep, uint32_t timeoutMs, bool &renegotiated, SocketParams &sp, LogBase &log);
    // Before a record of application data: waits, within the time-out, for a renegotiation under
    // way to end, going on with one a read paused when no thread reads (a time-out or an abort
    // ends the send).
    bool awaitRenegotiation(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    // Before a receive reads: waits, within the time-out (then what is left of it), for another
    // thread's send that goes on with a paused renegotiation.
    bool awaitSendsRead(uint32_t &timeoutMs, SocketParams &sp, LogBase &log);
    // Between the records of a send with a data receiver: what the peer sent meanwhile, read when no
    // other thread reads.
    bool readWhileSending(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    void installDefaultParsers();
    // The parsers of the messages a server receives in place of a client's.
    void installServerParsers();
    bool handleClientHelloDuringAppData(TlsEndpoint &ep, uint32_t timeoutMs, bool &renegotiated, SocketParams &sp,
                                        LogBase &log);
    bool signServerParams(const TlsHandshakeState &hs, TlsServerKeyExchange &ske, DataBuffer &flight, LogBase &log);
    bool svrRsaPremaster(TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    bool svrDhePremaster(TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    bool svrEcdhePremaster(TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    // Sends one record under the current write params with the lock left during the send.
    bool sendOneRecord(const uint8_t *data, uint32_t len, int contentType, int major, int minor, TlsEndpoint &ep,
                       uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    // The same, telling whether the record will reach the peer whole: it left, a time-out left its
    // rest for the next write, or it is held in the flight. The wait for the turn and the write
    // share the time-out; a record of which no byte left gives its sequence number back.
    bool sendRecord(const uint8_t *data, uint32_t len, int contentType, int major, int minor, TlsEndpoint &ep,
                    uint32_t timeoutMs, SocketParams &sp, bool &committed, LogBase &log);
    bool processAlert(TlsEndpoint &ep, SocketParams &sp, TlsIncomingSummary &summary, LogBase &log);
    bool processHandshakeRecord(TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    bool processHandshakeMessage(TlsEndpoint &ep, SocketParams &sp, int type, const uint8_t *body, uint32_t len,
                                 LogBase &log);
    // The message may come now, as its header says: its body's emptiness fits its type, the side
    // has a parser for it, it fits the connection's state (a handshake running, or what may follow
    // one), and its length fits its type. Otherwise alert 50, 10 or 47, before any of its body is
    // held.
    bool admitHandshakeMessage(int type, uint32_t len, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    // The length a Finished body has under the negotiated version and suite (0 before a version).
    uint32_t finishedLength() const;
    // The longest body a message of the type may announce.
    uint32_t longestBody(int type) const;
    bool takesBetweenHandshakes(int type) const;
    bool refuseHandshakeMessage(int alert, const char *text, int type, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    // The direction's protection moves to the next TLS 1.3 traffic secret (RFC 8446 §7.2).
    bool nextTrafficKeys(bool write, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    static bool keepTrafficSecret(DataBuffer &kept, const DataBuffer &secret);
    bool processChangeCipherSpec(TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    // A record of no TLS content type: alert 10; a client's connection that was TLS from its first
    // byte and got text says so (connect-fail reason 105: no retry without TLS 1.3 can help).
    bool refuseRecordType(const uint8_t *header, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    bool processApplicationData(TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    TlsHandshakeMessage *dequeueType(int type, const char *line, LogBase &log);
    bool refuseKeyExchange(int alert, const char *text, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    bool checkServerKeyExchange(const TlsServerKeyExchange &ske, TlsEndpoint &ep, SocketParams &sp, LogBase &log);
    bool buildClientKeyExchangeRsa(TlsHandshakeState &hs, LogBase &log);
    bool buildClientKeyExchangeDh(TlsHandshakeState &hs, int &alert, LogBase &log);
    bool buildClientKeyExchangeECDHE(TlsHandshakeState &hs, int &alert, LogBase &log);
    bool prfTls(const uint8_t *secret, uint32_t secretLen, const char *label, const uint8_t *seed, uint32_t seedLen,
                uint8_t *out, uint32_t outLen);
    bool deriveTls13KeysFromSecrets(TlsHandshakeState &hs, bool client, bool server, LogBase &log);
    // The suite's key and IV of a TLS 1.3 traffic secret (RFC 8446 §7.3); the lines are logged
    // with key-exchange detail.
    bool deriveTls13KeyAndIv(const DataBuffer &secret, DataBuffer &key, DataBuffer &iv, const char *keyLine,
                             const char *ivLine, LogBase &log);
    uint32_t tls13IvLength() const;
    int tls13Hash() const { return m_suite.prfHash(); }

    // Lock bookkeeping, so that the record layer can leave the lock around I/O only when the
    // calling thread holds it.
    std::atomic<std::thread::id> m_lockOwner;
    int m_lockDepth;

    _clsTls *m_settingsCopy;
    std::unique_ptr<TlsKeptSettings> m_keptSettings; // between the handshakes of a TLS 1.2 connection
    uint64_t m_writeGeneration;                      // counts replacements of the current write params

    // The sending turn: its holder and depth under the engine lock; waiters sleep on the condition
    // until a release (counted) and look again. The holder's call: what the owed KeyUpdate is sent
    // with when the turn is given back (valid while the turn is held).
    std::thread::id m_turnOwner;
    int m_turnDepth;
    std::mutex m_turnMutex;
    std::condition_variable m_turnFreed;
    uint64_t m_turnReleases;
    TlsEndpoint *m_turnEp;
    SocketParams *m_turnSp;
    LogBase *m_turnLog;
    // The write side, under the engine lock: records are sealed only while it is open. Broken: a
    // record was cut by a failure other than a time-out, a handshake flight did not leave, or this
    // side's keys could not move (reads go on); closed: the connection was closed or ended by the
    // peer's fatal alert.
    enum class WriteSide : uint8_t { Open, Broken, CloseNotifySent, FatalAlertSent, Closed };
    WriteSide m_writeSide;
    bool m_keyUpdateOwed;
    // The reading turn: its holder and depth, and the deadline of the call that took it, under the
    // engine lock; a closer on another thread tells the reader to stop.
    std::thread::id m_reader;
    int m_readDepth;
    CallDeadline m_callDeadline;
    enum class ReadStop : uint8_t { None, Interrupted, Closing };
    std::atomic<ReadStop> m_readStop;
    uint32_t m_idleCounts[kIdleKinds];
    uint32_t m_handshakeBytesLeft; // of the record being handled, after the message being handled

    bool m_holdingFlight;
    bool m_flightTurn; // the flight holds a level of the sending turn
    DataBuffer m_flight;
    bool m_appDataAllowed;
    DataBuffer *m_appDataDest;
    DataBuffer m_pendingAppData;

    const HandshakeParser *m_parsers;                // kParserTypes of them: the side's, or m_ownParsers
    std::unique_ptr<HandshakeParser[]> m_ownParsers; // after setHandshakeParser
    bool m_unwrapping;                               // the record being handled is a protected TLS 1.3 handshake record
    ExtPtrArrayRc m_queue;
    DataBuffer m_carryOver;
    TlsHandshakeState *m_hs; // the handshake in progress (null between handshakes)

    StringBuffer m_sniHostname;
    std::atomic<bool> m_renegotiating;
    std::atomic<int> m_pausedRenegotiation; // the client state a renegotiation paused at (-1: none)
    bool m_sendReads;                       // a send reads, going on with a paused renegotiation
    bool m_fallbackRetry;                   // hellos carry TLS_FALLBACK_SCSV
    bool m_serverParsers;                   // the parser table is the server's
    // The thread running a renegotiation's handshake (none between them): a send its callbacks make
    // cannot wait for the renegotiation to end, nor can a receive read beside it. Atomic: the
    // transport looks at it without the engine lock.
    std::atomic<std::thread::id> m_renegotiator;
    TlsServerIdentity *m_serverIdentity;
    ExtPtrArraySb m_acceptableCaNames;
    SharedCertChain *m_clientCertChain; // what the client answers a CertificateRequest with
    bool m_secureRenegotiation;         // the peer speaks RFC 5746
    DataBuffer m_savedClientVerify;
    DataBuffer m_savedServerVerify;

    // The session: what a later connection needs to resume it.
    TlsCertificates *m_serverCerts;
    DataBuffer m_sessionId;
    DataBuffer m_masterSecret;
    bool m_masterSecretReady;
};

} // namespace sarvik
