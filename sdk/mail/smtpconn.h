// The client end of one SMTP connection: RFC 5321 with STARTTLS (RFC 3207), PIPELINING (RFC 2920),
// the DSN parameters (RFC 3461), AUTH (RFC 4954) with LOGIN, PLAIN (RFC 4616), CRAM-MD5 (RFC 2195,
// HMAC of RFC 2104), XOAUTH2 and NTLM, and internationalised domains as "xn--" labels (RFC 3492).
// SmtpConnImpl keeps the settings and the socket of the open connection, reads replies within fixed
// bounds, records the conversation with secrets masked, and leaves a status word after every
// operation. SmtpSend is one message's envelope and outcome.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/output.h"
#include "sdk/core/securedata.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/net/packageexchange.h"

namespace sarvik {

class Email2;
class LogBase;
class ProgressMonitor;
class ReadUntilMatchSrc;
class Socket2;
class SshTransport;
class _svPublicKey;
class SocketParams;
class _clsTls;

// ASCII letters lower-cased; other bytes (UTF-8 included) stay as they are. False (unchanged) when
// memory runs out.
[[nodiscard]] bool toAsciiLowerCase(StringBuffer &sb);

// The address literal of RFC 5321 section 4.1.3 for an address as the socket layer writes it:
// "[a.b.c.d]" for IPv4 and IPv4-mapped IPv6, else "[IPv6:" and the eight groups in hexadecimal "]";
// false for text that is neither.
[[nodiscard]] bool smtpAddressLiteral(const StringBuffer &ip, StringBuffer &out);

// ---- replies (smtpconn_reply.cpp) ----

// One reply: its code (0 until the final line is read), the command it answers and its lines as
// they arrived, CRLF included.
class SmtpResponse : public SarvikObject {
public:
    SmtpResponse() { m_lines.setOwnsObjects(true); }
    [[nodiscard]] bool appendLines(StringBuffer &out) const;

    int m_code = 0;
    StringBuffer m_command;
    ExtPtrArraySb m_lines;
};

// A 2yz reply: the server completed the command (RFC 5321 section 4.2.1).
inline bool isPositiveCompletion(int code) {
    return code >= 200 && code < 300;
}

// The list owns the reply from here; when the list cannot grow, the reply is deleted.
void keepReply(ExtPtrArray &replies, SmtpResponse *reply);

// The progress a send is measured in: the message's bytes, plus these units for each recipient the
// server answers and for each message.
constexpr int64_t kProgressPerRecipient = 80;
constexpr int64_t kProgressPerSend = 180;

// A server gets at most this much room per reply line and per reply, far above what real servers
// send (an EHLO reply is a few hundred bytes), so that no reply can make the client grow without end.
constexpr uint32_t kSmtpMaxLineBytes = 65536;
constexpr int kSmtpMaxReplyLines = 1000;
constexpr uint32_t kSmtpMaxReplyBytes = 512 * 1024;

// The wait for the reply to the end of the data: the server may be scanning the message, and once it
// answers it has taken the message, so giving up earlier makes the caller send it twice (RFC 5321
// section 4.5.3.2.6).
constexpr uint32_t kSmtpDataEndReplyTimeoutMs = 10 * 60 * 1000;

enum class SmtpReplyRead {
    Complete,     // a final line with a numeric code
    Failed,       // the connection failed, timed out or was aborted (the flags of io tell which)
    Unrecognized, // a line shorter than 4 bytes or with a bad fourth byte
    TooLarge,     // a line, the line count or the reply's bytes over its cap
    NoCode,       // a final line whose first three bytes are not a number
};

// Reads one reply: CRLF-ended lines, each within its own time limit. The lines read are appended to
// reply, including one that broke a rule (cut at its cap); reply.m_code is set for a complete reply.
SmtpReplyRead readSmtpReply(ReadUntilMatchSrc &src, uint32_t lineTimeoutMs, SmtpResponse &reply, _svIoParams &io,
                            LogBase &log);

// The mechanisms an EHLO reply can list.
enum SmtpAuthMech : int {
    kMechCramMd5,
    kMechAnonymous,
    kMechPlain,
    kMechLogin,
    kMechDigestMd5,
    kMechGssapi,
    kMechKerberosV4,
    kMechNtlm,
    kMechMsn,
    kMechXoauth2,
    kNumAuthMechs
};

// What the server listed in its EHLO reply.
struct SmtpCapabilities {
    bool pipelining = false;
    bool startTls = false;
    bool dsn = false;
    bool auth[kNumAuthMechs] = {};

    bool anyAuth() const;
    void clear() { *this = SmtpCapabilities(); }
    // Adds what the lines of a successful EHLO reply list; true when a line says "AUTH" alone.
    bool parseEhloReply(const SmtpResponse &reply, LogBase &log);
};

// ---- message data (smtpconn_send.cpp) ----

// Turns message bytes into DATA bytes: bare CR and bare LF become CRLF, then a '.' that starts a
// line gets a second '.', so nothing in a message can end the data early. State carries across
// calls, so a message may be encoded in pieces.
class SmtpDataEncoder {
public:
    [[nodiscard]] bool encode(const uint8_t *bytes, uint32_t n, DataBuffer &out);

private:
    bool m_lineStart = true;
    bool m_afterCr = false;
};

// The sending copy of an e-mail and the operation that renders it into an output; the mail session
// is one.
class _svMimeAssembler {
public:
    _svMimeAssembler() = default;
    virtual ~_svMimeAssembler();
    _svMimeAssembler(const _svMimeAssembler &) = delete;
    _svMimeAssembler &operator=(const _svMimeAssembler &) = delete;

    // Writes the MIME text of the held copy and deletes the copy.
    virtual bool mimeAssembler(_svOutput *out, bool dotStuff, _svIoParams &io, LogBase &log) = 0;

    void takeSendingCopy(Email2 *copy); // deletes a copy still held
    Email2 *getSendingCopy() const { return m_sendingCopy; }
    void deleteSendingCopy();

private:
    Email2 *m_sendingCopy = nullptr;
};

// One send job.
class SmtpSend : public SarvikObject {
public:
    SmtpSend();
    // Drops the refused and accepted recipients recorded after the given counts (those of an attempt
    // that is repeated).
    void dropAddressesAfter(int badCount, int goodCount);

    StringBuffer m_reversePath;
    ExtPtrArraySb m_recipients;
    DataBuffer m_mimeData; // the message when sent from memory (may borrow the caller's bytes)
    bool m_verifyOnly = false;
    bool m_pipeliningAllowed = true;
    _svMimeAssembler *m_assembler = nullptr; // when set, the message is rendered into the socket
    // When set, the caller's e-mail, whose Message-ID (and the sending copy's) ends with the address
    // literal of the connection the message goes over: the machine has no domain name.
    Email2 *m_messageIdSource = nullptr;
    int64_t m_progressTotal = 0;
    uint64_t m_mimeSize = 0;
    ExtPtrArraySb m_badAddresses; // kept across the batches of one job
    ExtPtrArraySb m_goodAddresses;
    int m_acceptedCount = 0;
    int m_sentCount = 0;
    bool m_reconnectNeeded = false;
};

// ---- the connection ----

class SmtpConnImpl : public PackageExchange3 {
public:
    SmtpConnImpl();
    ~SmtpConnImpl() override; // QUIT (at most 5 s) when a connection is open
    SmtpConnImpl(const SmtpConnImpl &) = delete;
    SmtpConnImpl &operator=(const SmtpConnImpl &) = delete;

    // ---- status and settings (smtpconn.cpp) ----
    void setStatus(const char *word) { (void)m_statusWord.setString(word); } // short words fit inline
    void setStatusSuccess() { setStatus("Success"); }
    void setStatusFromResult(bool ok);
    const StringBuffer &getStatus() const { return m_statusWord; }
    [[nodiscard]] bool setDsnParams(const char *notify, const char *envid, const char *ret);
    [[nodiscard]] bool setPassword(XString &password, LogBase &log);
    [[nodiscard]] bool getPassword(XString &out, LogBase &log);
    bool isConnected(LogBase &log);
    bool isSshTunnel();
    void setSoSndBuf(int size, LogBase &log);
    void setSoRcvBuf(int size, LogBase &log);
    // Copies of the settings that a throw-away connection checks (with or without the login).
    [[nodiscard]] bool copySettingsFrom(SmtpConnImpl &other, bool withLogin, LogBase &log);

    // ---- the SSH tunnel later connections run through (smtpconn_connect.cpp) ----
    // Drops the connection object and opens the tunnel in a new one; on failure none is left.
    bool openSshTunnel(XString &host, int port, _clsTls &tls, SocketParams &sp, LogBase &log);
    bool closeSshTunnel(SocketParams &sp, LogBase &log); // always true
    bool sshAuthenticatePw(XString &user, XString &password, SocketParams &sp, LogBase &log);
    bool sshAuthenticatePk(XString &user, _svPublicKey &key, SocketParams &sp, LogBase &log);
    // The tunnel's transport (no reference of the caller's own), or null.
    SshTransport *getSshTransport();

    // ---- commands and replies (smtpconn_reply.cpp) ----
    bool sendCmdToSmtp(const StringBuffer &cmd, bool secret, SocketParams &sp, LogBase &log);
    void recordCommand(const StringBuffer &cmd, bool secret, StringBuffer &shown);
    bool reportCommandSent(bool ok, const StringBuffer &shown, SocketParams &sp, LogBase &log);
    // Each line of the reply is waited for the read time-out, or atLeastMs when that is longer.
    SmtpResponse *readSmtpResponse(const char *command, SocketParams &sp, LogBase &log, uint32_t atLeastMs = 0);
    bool expectCommandResponseString(ExtPtrArray &replies, const char *command, int expected, StringBuffer &text,
                                     int *code, SocketParams &sp, LogBase &log);
    bool smtpSendGet2(ExtPtrArray &replies, const StringBuffer &cmd, int expected, SocketParams &sp, LogBase &log);

    // ---- connecting (smtpconn_connect.cpp) ----
    bool smtpConnect(_clsTls &tls, SocketParams &sp, LogBase &log);
    bool connectionIsReady(ExtPtrArray &replies, SocketParams &sp, LogBase &log);
    bool smtpSocketConnect(_clsTls &tls, SocketParams &sp, LogBase &log);
    bool smtpGreeting(ExtPtrArray &replies, SocketParams &sp, LogBase &log);
    bool ehloCommand(bool helo, ExtPtrArray &replies, int *code, SocketParams &sp, LogBase &log);
    bool startTLS(_clsTls &tls, bool skipEhlo, ExtPtrArray &replies, bool *refused, SocketParams &sp, LogBase &log);
    bool autoStartTls(_clsTls &tls, ExtPtrArray &replies, SocketParams &sp, LogBase &log);
    bool sendQuit(ProgressMonitor *pm, LogBase &log);
    // The address literal of the open connection's local address (see smtpAddressLiteral).
    bool localAddressLiteral(StringBuffer &out, LogBase &log);
    bool closeSmtpSocket(SocketParams &sp, LogBase &log);
    // Closes the connection (through a tunnel its channel only) and keeps the connection object.
    bool closeConnectionOnly(ProgressMonitor *pm, LogBase &log);
    void closeQuietly();
    void resetForDispose();

    // ---- authentication (smtpconn_auth.cpp) ----
    bool smtpAuthenticate(_clsTls &tls, SocketParams &sp, LogBase &log);
    bool smtpConnectAndAuthenticate(bool connectOnly, _clsTls &tls, SocketParams &sp, LogBase &log);
    bool exchangePackage(const DataBuffer &token, DataBuffer &nextToken, SocketParams &sp, LogBase &log) override;
    bool sendFinal(const DataBuffer &token, SocketParams &sp, LogBase &log) override;
    // The CRAM-MD5 answer before Base64: the login, a space, the HMAC-MD5 in lower-case hex.
    static bool cramMd5Response(const char *login, const DataBuffer &password, const DataBuffer &challenge,
                                StringBuffer &out, LogBase &log);

    // ---- the mail transaction (smtpconn_send.cpp) ----
    bool sendSmtpEmail(SmtpSend &job, SocketParams &sp, LogBase &log);
    // Refuses a job without recipients, and a reverse path, a recipient or a DSN value holding a
    // control byte (status and error lines).
    bool checkEnvelope(const SmtpSend &job, LogBase &log);
    bool smtpRset(SocketParams &sp, LogBase &log);
    bool smtpNoop(SocketParams &sp, LogBase &log);
    bool smtpRawCommand(XString &command, const char *charset, bool base64, XString &reply, SocketParams &sp,
                        LogBase &log);

    // ---- settings (written by the mail session) ----
    StringBuffer m_sentMimeLogPath;
    bool m_smtpSsl = false;
    bool m_startTls = false;
    bool m_startTlsIfPossible = true;
    StringBuffer m_smtpHost;
    int m_smtpPort = 25;
    bool m_autoRset = false;
    XString m_username;
    XString m_oauth2AccessToken;
    XString m_loginDomain;
    bool m_allOrNone = false;
    XString m_smtpAuthMethod;
    StringBuffer m_heloHostname;
    int m_readTimeoutMs = 30000;
    int m_sendChunkSize = 32767;

    // ---- what the last operation and the open connection left ----
    bool m_authenticated = false;
    StringBuffer m_sessionLog;
    int m_lastStatus = 0;
    StringBuffer m_lastReplyLine;
    int m_lastReplyCode = 0;
    SmtpCapabilities m_caps;
    Socket2 *m_socket = nullptr;

private:
    // smtpconn_reply.cpp
    void noteReplyLine(const StringBuffer &raw, ProgressMonitor *pm, LogBase &log);
    // The session record stands for the data by its size: "{n bytes}".
    void recordDataSize(uint64_t n);
    // smtpconn_connect.cpp
    void forgetConnection();
    void releaseSocket();
    bool openSession(_clsTls &tls, ExtPtrArray &replies, SocketParams &sp, LogBase &log);
    bool buildEhloLine(bool helo, StringBuffer &out, LogBase &log);
    bool ehloWithHeloFallback(bool *usedHelo, ExtPtrArray &replies, SocketParams &sp, LogBase &log);
    bool credentialsChanged(LogBase &log);
    // smtpconn_auth.cpp
    void applyAuthMethod(LogBase &log);
    bool smtpAuthenticateMethods(_clsTls &tls, ExtPtrArray &replies, SocketParams &sp, LogBase &log);
    using Mechanism = bool (SmtpConnImpl::*)(ExtPtrArray &, const char *, XString &, SocketParams &, LogBase &);
    bool runWithStartTlsRetry(Mechanism m, const char *name, _clsTls &tls, ExtPtrArray &replies, const char *login,
                              XString &secret, SocketParams &sp, LogBase &log);
    bool auth_login(ExtPtrArray &replies, const char *login, XString &password, SocketParams &sp, LogBase &log);
    bool auth_plain(ExtPtrArray &replies, const char *login, XString &password, SocketParams &sp, LogBase &log);
    bool auth_cram_md5(ExtPtrArray &replies, const char *login, XString &password, SocketParams &sp, LogBase &log);
    bool auth_xoauth2(ExtPtrArray &replies, const char *login, XString &token, SocketParams &sp, LogBase &log);
    bool auth_ntlm(ExtPtrArray &replies, const char *domain, const char *login, XString &password,
                   bool *packageUnavailable, SocketParams &sp, LogBase &log);
    // NTLM through the SDK's own engine (ClsNtlm), after the server's 334 to AUTH NTLM.
    bool auth_ntlm_own(ExtPtrArray &replies, const char *domain, const char *login, XString &password, SocketParams &sp,
                       LogBase &log);
    bool cancelNtlm(ExtPtrArray &replies, SocketParams &sp, LogBase &log);
    bool auth_msn(ExtPtrArray &replies, const char *domain, const char *login, XString &password,
                  bool *packageUnavailable, SocketParams &sp, LogBase &log);
    bool loginFallback(ExtPtrArray &replies, const char *login, XString &password, SocketParams &sp, LogBase &log);
    bool sendSecretLine(const StringBuffer &line, const char *failure, SocketParams &sp, LogBase &log);
    bool finishAuthReply(SmtpResponse *reply, ExtPtrArray &replies, LogBase &log);
    // smtpconn_send.cpp
    bool sendNonPipelining(SmtpSend &job, ExtPtrArray &replies, SocketParams &sp, LogBase &log);
    bool sendWithPipelining(SmtpSend &job, ExtPtrArray &replies, SocketParams &sp, LogBase &log);
    bool sendMailFrom(const StringBuffer &reversePath, StringBuffer &line, SocketParams &sp, LogBase &log);
    bool sendRcptTo(int index, SmtpSend &job, StringBuffer &line, SocketParams &sp, LogBase &log);
    bool rcptTo(SmtpSend &job, ExtPtrArray &replies, SocketParams &sp, LogBase &log);
    bool readRcptTo(int index, const StringBuffer &line, SmtpSend &job, ExtPtrArray &replies, SocketParams &sp,
                    LogBase &log);
    bool sendDataToSmtp(DataBuffer &stuffed, SocketParams &sp, LogBase &log);
    bool streamMessage(SmtpSend &job, SocketParams &sp, LogBase &log);
    bool sendMessageFromMemory(SmtpSend &job, SocketParams &sp, LogBase &log);
    bool finishData(SocketParams &sp, LogBase &log);
    // QUIT and close after a refusal, which stays the last reply.
    void quitAfterRefusal(LogBase &log);
    void consumeProgressOnFailure(int64_t amount, SocketParams &sp, LogBase &log);
    void writeSentMimeLog(const DataBuffer &bytes);
    void setStatusFromIo(SocketParams &sp, LogBase &log);

    StringBuffer m_statusWord;
    svSecureString m_password;
    DataBuffer m_secretKey;
    uint32_t m_lastActivityTick = 0;
    StringBuffer m_connectedHost;
    XString m_effectiveAuthMethod;
    XString m_connectedAuthMethod; // the configured method when the connection opened
    int m_connectedPort = 25;
    XString m_connectedUsername;
    svSecureString m_connectedPassword;
    XString m_connectedAccessToken;
    XString m_connectedDomain;
    StringBuffer m_dsnEnvid;
    StringBuffer m_dsnNotify;
    StringBuffer m_dsnRet;
};

} // namespace sarvik
