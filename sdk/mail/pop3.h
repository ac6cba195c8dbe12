// The client end of one POP3 session (RFC 1939) with STLS (RFC 2595), CAPA (RFC 2449) and the logins
// USER/PASS, APOP, XOAUTH2 and AUTH NTLM. Pop3 holds the POP3 settings of a mail session, the
// connection and the per-session caches, and sends one command and reads one reply at a time. Reply
// lines and whole replies are read within fixed caps; secrets never reach the log.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/securedata.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/net/loggedsocket2.h"

namespace sarvik {

class LogBase;
class ProgressMonitor;
class SocketParams;
class SshTransport;
class _clsTls;

// A server gets at most this much room per reply line, and per listing or message body, far above
// what real servers send, so that no reply can make the client grow without end.
constexpr uint32_t kPop3MaxLineBytes = 65536;
constexpr uint32_t kPop3MaxResponseBytes = 256u * 1024 * 1024;

class ReadUntilMatchSrc;
class _svIoParams;

enum class Pop3Read { Complete, Failed, TooLarge };

// Appends one CRLF-ended reply line to out, within the line cap and, with out, the response cap.
// Failed: the read failed (the flags of io tell why).
Pop3Read readPop3Line(ReadUntilMatchSrc &src, StringBuffer &out, uint32_t timeoutMs, _svIoParams &io, LogBase &log);
// Whether the reply read so far is complete: "\r\n.\r\n" ends a multi-line reply (a lone "." line
// too), any other match text ends the reply when out ends with it.
bool pop3ReplyComplete(const StringBuffer &out, const char *match);
// Moves received bytes into body up to and including the terminator "\n.\r\n" (at the very start a
// lone ".\r\n"), within the response cap; what follows stays queued for the next reply. Each wait
// for more bytes gets the full time limit.
Pop3Read readPop3Body(ReadUntilMatchSrc &src, DataBuffer &body, uint32_t timeoutMs, _svIoParams &io, LogBase &log);

// Exchanges counted in commands rather than bytes run with the monitor's percent suppressed, so that
// only the per-command progress moves the percentage; the saved flag comes back at scope end.
class PercentSuppressed {
public:
    explicit PercentSuppressed(ProgressMonitor *pm);
    ~PercentSuppressed();
    PercentSuppressed(const PercentSuppressed &) = delete;
    PercentSuppressed &operator=(const PercentSuppressed &) = delete;

private:
    ProgressMonitor *m_pm;
    bool m_saved = false;
};

class Pop3 {
public:
    Pop3();
    virtual ~Pop3(); // releases the connection without QUIT
    Pop3(const Pop3 &) = delete;
    Pop3 &operator=(const Pop3 &) = delete;

    // ---- settings (pop3.cpp) ----
    [[nodiscard]] bool setPassword(XString &password, LogBase &log);
    [[nodiscard]] bool getPassword(XString &out, LogBase &log);
    const char *getHostname() const { return m_hostname.getString(); }
    bool isConnected(LogBase &log) { return m_socket.isConnected(true, log); }
    bool isInTransaction() const { return m_inTransaction; }
    const StringBuffer &getGreeting() const { return m_greeting; }
    void setSoSndBuf(int size, LogBase &log);
    void setSoRcvBuf(int size, LogBase &log);

    // ---- commands and replies (pop3.cpp) ----
    // cmd holds its CRLF; logText, when given, stands for the command in the log and the events.
    bool sendCommand(const StringBuffer &cmd, LogBase &log, SocketParams &sp, const char *logText);
    // Reads one reply: the status line first when statusFirst, then up to the match text ("\r\n.\r\n"
    // ends a multi-line reply, also right after the status line). With checkStatus the reply must be
    // "+OK" (any case) or the SASL continuation "+ " alone.
    bool getResponse(const char *match, StringBuffer &out, LogBase &log, SocketParams &sp, bool checkStatus,
                     bool statusFirst);
    bool getOneLineResponse(StringBuffer &out, LogBase &log, SocketParams &sp, bool checkStatus);
    bool getMultiLineResponse(StringBuffer &out, LogBase &log, SocketParams &sp, bool statusFirst, const char *match);
    // The reply to RETR or TOP: the status line, then the body, still dot-stuffed and ending with the
    // terminator.
    bool getRetrResponse(StringBuffer &status, DataBuffer &body, LogBase &log, SocketParams &sp);
    bool cmdOneLine(const StringBuffer &cmd, LogBase &log, SocketParams &sp, StringBuffer &out);
    bool cmdMultiLine(const StringBuffer &cmd, LogBase &log, SocketParams &sp, StringBuffer &out, bool statusFirst,
                      const char *match);
    bool cmdRetr(const StringBuffer &cmd, LogBase &log, SocketParams &sp, StringBuffer &status, DataBuffer &body);

    // ---- the connection (pop3_connect.cpp) ----
    bool pop3OpenConnection(_clsTls &tls, SocketParams &sp, LogBase &log);
    bool sendStls(_clsTls &tls, SocketParams &sp, LogBase &log);
    bool getCapabilities(StringBuffer &out, SocketParams &sp, LogBase &log);
    bool closePopConnection(ProgressMonitor *pm, LogBase &log); // always true
    bool closeQuiet(SocketParams &sp, LogBase &log);            // always true
    // QUIT, the only close that makes the server remove the messages marked with DELE.
    bool sendQuit(SocketParams &sp, LogBase &log);
    // Connects and logs in unless logged in already; a login refused with "requires SSL" is tried
    // once more over STLS.
    bool ensureTransactionState(_clsTls &tls, SocketParams &sp, LogBase &log);
    // SSH tunnels are not carried yet: these fail with a line that says so.
    bool isSshTunnel(LogBase &log);
    bool useSshTunnel(SshTransport *transport, LogBase &log);
    bool closeSshTunnel(SocketParams &sp, LogBase &log);
    bool sshAuthenticatePw(XString &login, XString &password, SocketParams &sp, LogBase &log);
    bool sshAuthenticatePk(XString &login, SarvikObject *key, SocketParams &sp, LogBase &log);

    // ---- logins (pop3_auth.cpp) ----
    bool pop3Authenticate(StringBuffer &reply, SocketParams &sp, LogBase &log);

    // ---- settings (written by the mail session) ----
    StringBuffer m_hostname;
    StringBuffer m_username;
    XString m_oauth2AccessToken;
    bool m_queryCapabilities = false;
    bool m_pop3Stls = false;
    bool m_useApop = false;
    int m_port = 110;
    bool m_popSpa = false;
    bool m_popSsl = false;
    int m_idleTimeoutMs = 30000;
    int m_cmdProgressAmount = 0;
    int m_replyProgressAmount = 0;

    // ---- the session's caches (filled by the mailbox commands) ----
    ExtPtrArraySb m_uidls;
    ExtIntArray m_deletedMsgNums;
    ExtIntArray m_msgSizes;
    int m_statCount = 0;
    int m_statTotalSize = 0;
    bool m_uidlNotSupported = false;
    bool m_allUidlsLoaded = false;
    bool m_sizesLoaded = false;
    bool m_statKnown = false;

private:
    // pop3.cpp
    uint32_t idleTimeout() const; // 0 stands for six hours
    bool timedSend(const StringBuffer &cmd, LogBase &log, SocketParams &sp);
    bool consumeReplyProgress(SocketParams &sp, LogBase &log);
    bool readLine(StringBuffer &out, const char *tag, SocketParams &sp, LogBase &log);
    void forgetSession();
    // pop3_auth.cpp
    bool credentialsAreSafe(LogBase &log);
    bool pop3Login(StringBuffer &reply, SocketParams &sp, LogBase &log);
    bool apopLogin(const StringBuffer &timestamp, XString &password, StringBuffer &reply, SocketParams &sp,
                   LogBase &log);
    bool userPassLogin(XString &password, StringBuffer &reply, SocketParams &sp, LogBase &log);
    bool xoauth2Line(StringBuffer &out, LogBase &log);
    bool finishXoauth2(StringBuffer &reply, SocketParams &sp, LogBase &log);
    bool pop_xoauth2(StringBuffer &reply, SocketParams &sp, LogBase &log);
    bool pop_office365_xoauth2(StringBuffer &reply, SocketParams &sp, LogBase &log);
    bool pop3AuthNtlm(StringBuffer &reply, SocketParams &sp, LogBase &log);

    DataBuffer m_secretKey;
    svSecureString m_password;
    bool m_inTransaction = false;
    LoggedSocket2 m_socket;
    StringBuffer m_greeting;
};

} // namespace sarvik
