// The client end of one POP3 session (RFC 1939) with STLS (RFC 2595), CAPA (RFC 2449) and the logins
// USER/PASS, APOP, XOAUTH2 and AUTH NTLM. Pop3 holds the POP3 settings of a mail session, the
// connection and the per-session caches, and sends one command and reads one reply at a time. Reply
// lines and whole replies are read within fixed caps; secrets never reach the log.
#pragma once

#include <cstdint>
#include <map>

#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/securedata.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/net/loggedsocket2.h"

namespace sarvik {

class ClsEmail;
class Email2;
class LogBase;
class ProgressMonitor;
class SocketParams;
class SshTransport;
class _svPublicKey;
class SystemCerts;
class _clsTls;
class _svHashMap;

// A server gets at most this much room per reply line, and per listing or message body, far above
// what real servers send, so that no reply can make the client grow without end.
constexpr uint32_t kPop3MaxLineBytes = 65536;
constexpr uint32_t kPop3MaxResponseBytes = 256u * 1024 * 1024;
// The highest message number taken from a server or a caller: a mailbox never holds more, and a
// bound keeps a hostile number from sizing anything.
constexpr uint32_t kPop3MaxMsgNum = 4999999;

// The parsers of the mailbox replies (pop3_mailbox.cpp). A number must be plain decimal digits that
// fit in 31 bits; anything else refuses the reply or the line.
// "+OK count size" (any status word): false unless both numbers are there and the count is one a
// mailbox can hold (the size saturates at 2^32 - 1).
[[nodiscard]] bool parsePop3Stat(const StringBuffer &reply, int &count, uint32_t &totalSize);
// A listing line "n rest" (LIST, UIDL): n within 1..kPop3MaxMsgNum and rest, trimmed, not empty.
[[nodiscard]] bool parsePop3ListingLine(const StringBuffer &line, int &msgNum, StringBuffer &rest);
// A one-message reply "+OK n rest": the status word skipped, then as a listing line.
[[nodiscard]] bool parsePop3OneMessageReply(const StringBuffer &reply, int &msgNum, StringBuffer &rest);
// A message size as a listing gives it: decimal digits, clamped to 31 bits.
[[nodiscard]] bool parsePop3Size(const StringBuffer &text, int &size);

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

class Pop3;

// UIDLs by message number.
using Pop3Uidls = std::map<int, StringBuffer>;

// The DELE marks of one connection and the mailbox they were made in. A connection that ends
// without QUIT commits none of them, so a reconnect in the middle of a transfer makes them again on
// the next: by UIDL where the listing gave one, else by number, and by number only in a mailbox
// whose STAT and LIST are still the same (another client may have changed it in between).
struct Pop3Marks {
    Pop3Uidls uidls;     // the marked numbers, each with its UIDL (empty when none was listed)
    bool listed = false; // STAT and LIST below are the connection's
    int statCount = 0;
    uint32_t statTotalSize = 0;
    std::map<int, int> sizes;
};

// Commands counted as exchanges move the progress by a fixed amount a command and a reply; back to
// 0 at scope end.
class Pop3ProgressAmounts {
public:
    Pop3ProgressAmounts(Pop3 &pop, int amount);
    ~Pop3ProgressAmounts();
    Pop3ProgressAmounts(const Pop3ProgressAmounts &) = delete;
    Pop3ProgressAmounts &operator=(const Pop3ProgressAmounts &) = delete;

private:
    Pop3 &m_pop;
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
    // The session's SSH tunnel: while it is held, each connect opens a direct-tcpip channel of it (TLS
    // inside for POP3S and STLS), and a close closes only that channel.
    bool isSshTunnel(LogBase &log);
    // The tunnel's holder becomes a connection object attached to the transport (a reference of its
    // own), with no channel; false for a null transport.
    bool useSshTunnel(SshTransport *transport, LogBase &log);
    bool closeSshTunnel(SocketParams &sp, LogBase &log); // always true
    // False without a connection object.
    bool sshAuthenticatePw(XString &login, XString &password, SocketParams &sp, LogBase &log);
    bool sshAuthenticatePk(XString &login, _svPublicKey &key, SocketParams &sp, LogBase &log);

    // ---- logins (pop3_auth.cpp) ----
    bool pop3Authenticate(StringBuffer &reply, SocketParams &sp, LogBase &log);

    // ---- the mailbox and its caches (pop3_mailbox.cpp) ----
    bool getMailboxStat(SocketParams &sp, LogBase &log, int &count, uint32_t &totalSize);
    // STAT and LIST of all messages, each unless known already.
    bool listMailbox(SocketParams &sp, LogBase &log);
    int getMessageCount(SocketParams &sp, LogBase &log);   // -1 on failure
    uint32_t getTotalSize(SocketParams &sp, LogBase &log); // 0 on failure
    // LIST of all messages, read without its status line first (a "-ERR" shows only at the time
    // limit).
    bool listAll(SocketParams &sp, LogBase &log);
    bool parseListAllResponse(const StringBuffer &listing, LogBase &log); // always true
    bool listOneMessage(int msgNum, SocketParams &sp, LogBase &log);
    int msgSize(int msgNum) const; // -1 when not cached
    int msgSizeWithList(int msgNum, SocketParams &sp, LogBase &log);
    // The sum of size + 300 over first..last of the messages within the limit (0: none).
    int64_t sumOfSizes(int first, int last, int sizeLimit) const;
    // UIDL of all messages; notSupported tells a server without UIDL from a failed exchange. With
    // list, each UIDL and CRLF in message-number order.
    bool pop3_getAllUidls(SocketParams &sp, LogBase &log, bool &notSupported, StringBuffer *list);
    // Fills the UIDL map and slots from a listing (the reply to UIDL, status line included).
    bool parseUidlListing(const StringBuffer &listing, StringBuffer *list, LogBase &log);
    bool uidlOneMessage(int msgNum, SocketParams &sp, LogBase &log);
    bool getUidlAt(int msgNum, StringBuffer &out) const;
    int msgNumFromMap(const StringBuffer &uidl) const; // -1 when absent
    // -1 when not found; listingFetched tells a UIDL the server does not list from a failed lookup.
    int lookupMsgNumByUidl(const StringBuffer &uidl, bool &listingFetched, SocketParams &sp, LogBase &log);
    // TOP (header with bodyLines lines, at least 1) or RETR; blank lines before the terminator are
    // dropped, the terminator and the dot-stuffing stay.
    bool retrOrTop(int msgNum, bool headerOnly, int bodyLines, SocketParams &sp, LogBase &log, DataBuffer &out);
    // The message's MIME text: no terminator, no dot-stuffing.
    bool fetchMime(int msgNum, DataBuffer &out, SocketParams &sp, LogBase &log);
    ClsEmail *fetchSingleHeader(int bodyLines, int msgNum, SocketParams &sp, LogBase &log);
    ClsEmail *fetchSingleFull(int msgNum, bool unwrapSecurity, SystemCerts *certs, SocketParams &sp, LogBase &log);
    ClsEmail *rawMimeToEmail(DataBuffer &mime, bool headerOnly, int msgNum, bool unwrapSecurity, SystemCerts *certs,
                             SocketParams &sp, LogBase &log);
    Email2 *createEmailFromPop3(DataBuffer &mime, bool unwrapSecurity, SystemCerts *certs, LogBase &log);
    static void fireEmailReceived(ClsEmail &email, ProgressMonitor *pm);
    bool markForDelete(int msgNum, SocketParams &sp, LogBase &log);
    // The listed UIDLs of messages first..last; false when memory runs out.
    bool copyUidls(int first, int last, Pop3Uidls &out) const;
    // The marks of this connection and its STAT and LIST; false when memory runs out.
    bool pendingMarks(Pop3Marks &out) const;
    // Makes an earlier connection's marks on this one: a mark with a UIDL on the message that has
    // that UIDL in this connection's listing (one no longer listed is skipped), one without on its
    // number only when this connection's STAT and LIST (count and every size) are the earlier
    // one's; otherwise those are skipped, with a line in the log. Lists what it needs and is not
    // known yet. False when a listing or a DELE fails.
    bool markAgain(const Pop3Marks &marks, SocketParams &sp, LogBase &log);
    bool sendNoop(SocketParams &sp, LogBase &log);
    bool sendRset(SocketParams &sp, LogBase &log);
    bool sendRawCommand(XString &cmd, const char *charset, XString &out, SocketParams &sp, LogBase &log);
    bool needsStat() const { return !m_statKnown; }
    bool needsUidls() const { return !m_allUidlsLoaded && !m_uidlNotSupported; }
    bool needsSizes() const { return !m_sizesLoaded; }
    bool hasPendingDeletes() const { return m_deletedMsgNums.getSize() > 0; }
    bool isMarkedForDelete(int msgNum) const { return m_deletedMsgNums.firstIndexOf(msgNum) >= 0; }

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
    // Sizes and UIDLs by message number are sparse: a server may name any number up to the bound,
    // and only the numbers named take room.
    Pop3Uidls m_uidls;
    ExtIntArray m_deletedMsgNums;
    std::map<int, int> m_msgSizes;
    int m_statCount = 0;
    uint32_t m_statTotalSize = 0;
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
    // pop3_mailbox.cpp
    bool requireTransaction(LogBase &log) const;
    bool validMsgNum(int msgNum, LogBase &log) const;
    bool acceptsMsgNum(int msgNum) const;
    bool setMsgSize(int msgNum, int size);
    // Whether this connection's STAT and LIST, both known, are the marks' connection's.
    bool sameMailbox(const Pop3Marks &marks) const;
    bool setUidl(int msgNum, const StringBuffer &uidl);
    bool ensureUidlMap(uint32_t buckets, LogBase &log);
    bool mapUidl(const StringBuffer &uidl, int msgNum);
    void deleteUidlMap();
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
    _svHashMap *m_uidlMap = nullptr; // UIDL to message number (SarvikInt)
};

} // namespace sarvik
