// The POP3 methods of the mail session that open, test, end and query a session without fetching
// messages: connect, log in, begin and end, NOOP, RSET, raw commands, the two checks, the mailbox
// counts and sizes, the UIDL list and the mailbox summary in XML; and the port and TLS fix-up.
#include "platform/os/clock.h"
#include "sdk/core/clsstringarray.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/mail/mailproto.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

const char *const kNotInTransaction = "Not in transaction state";
const char *const kPreventAutoFix = "To prevent auto-fix, set the AutoFix property = False/0";

void autoFixLine(LogBase &log, const char *line) {
    log.logInfo(line);
    log.logInfo(kPreventAutoFix);
}

// <mailbox count=".." size="..">, one <email uidl=".." size=".." /> a message whose size and UIDL
// are known, </mailbox>.
bool mailboxXml(Pop3 &pop, StringBuffer &xml) {
    if (!xml.append("<mailbox count=\"") || !xml.appendInt(pop.m_statCount) || !xml.append("\" size=\"") ||
        !xml.appendUint(pop.m_statTotalSize) || !xml.append("\">\r\n"))
        return false;
    StringBuffer uidl;
    for (int n = 1; n <= pop.m_statCount; ++n) {
        const int size = pop.msgSize(n);
        if (size < 0 || !pop.getUidlAt(n, uidl)) continue;
        (void)uidl.xmlEscapeKeepEntities();
        // A double quote would end the attribute early.
        (void)uidl.replaceAllOccurrences("\"", "&quot;");
        if (!xml.append("<email uidl=\"") || !xml.appendSb(uidl) || !xml.append("\" size=\"") || !xml.appendInt(size) ||
            !xml.append("\" />\r\n"))
            return false;
    }
    return xml.append("</mailbox>");
}

} // namespace

// ---- settings ----

void ClsMailMan::put_MailHost(XString &host) {
    CritSecExitor lock(this);
    StringBuffer h;
    // The host is trimmed in a local copy and moved in at the end, so a failed copy leaves the old
    // host in place.
    if (!h.setString(host.getUtf8())) return;
    h.trimWhitespace();
    m_pop3.m_hostname.takeSb(h);
}

void ClsMailMan::put_MailPort(int port) {
    CritSecExitor lock(this);
    // Zero leaves the port that is already set.
    if (port != 0) m_pop3.m_port = port;
}

void ClsMailMan::put_PopUsername(XString &name) {
    CritSecExitor lock(this);
    (void)m_pop3.m_username.setString(name.getUtf8());
}

void ClsMailMan::put_PopPassword(XString &password) {
    password.setSecure(true);
    CritSecExitor lock(this);
    // The setter gets a log that discards its lines, so no detail about the password reaches the
    // session log; a failure is reported with a fixed text.
    LogNull quiet;
    if (!m_pop3.setPassword(password, quiet)) getLog().logError("The password could not be stored.");
}

void ClsMailMan::put_Filter(XString &expression) {
    CritSecExitor lock(this);
    (void)m_filter.setString(expression.getUtf8());
}

// The steps build on each other: first a port of another mail protocol becomes a POP3 port, then
// the port decides about PopSsl, last a clash between PopSsl and Pop3Stls is settled. Port 993
// with PopSsl off and Pop3Stls on ends as 995 with PopSsl on and Pop3Stls off. The changes are
// written to the session settings and outlast the call.
void ClsMailMan::autoFixPopSettings(LogBase &log) {
    if (!m_autoFix) return;
    Pop3 &p = m_pop3;
    if (p.m_port == 993) {
        autoFixLine(log, "AutoFix: Port 993 is for IMAP using implicit SSL/TLS.  Using POP3 port 995.");
        p.m_port = 995;
    } else if (p.m_port == 143) {
        autoFixLine(log, "AutoFix: Port 143 is the standard IMAP port.  Using standard POP3 port 110.");
        p.m_port = 110;
    } else if (p.m_port == 25) {
        autoFixLine(log, "AutoFix: Port 25 is the standard SMTP port.  Using standard POP3 port 110.");
        p.m_port = 110;
    }
    if (p.m_port == 995 && !p.m_popSsl) {
        autoFixLine(log, "AutoFix: Port 995 is the standard implicit SSL/TLS POP3 port.");
        p.m_popSsl = true;
    } else if (p.m_port == 110 && p.m_popSsl) {
        autoFixLine(log, "AutoFix: Port 110 is for unencrypted POP3 or explicit SSL/TLS.");
        p.m_popSsl = false;
    }
    // Port 110 never gets past this line, as PopSsl was turned off for it just above. The else
    // branch below therefore serves ports other than 110 and 995, such as 2995, where Pop3Stls
    // wins.
    if (!p.m_pop3Stls || !p.m_popSsl) return;
    log.logInfo("AutoFix: Application is requesting both implicit and explicit SSL/TLS.  Must choose one...");
    log.logInfo("(The Pop3Stls property is for explicit SSL/TLS.  The PopSsl property is for implicit SSL/TLS.)");
    if (p.m_port == 995) {
        log.logInfo("AutoFix: Port 995 is for POP3 implicit SSL/TLS.  Turning off Pop3Stls.");
        p.m_pop3Stls = false;
    } else {
        log.logInfo("AutoFix: Choosing Pop3Stls for this non-standard POP3 port.");
        p.m_popSsl = false;
    }
    log.logInfo(kPreventAutoFix);
}

// The settings are corrected first because the connection is made with them. The fail reason is
// copied on success too, so that the reason of an earlier attempt does not linger.
bool ClsMailMan::ensurePop3Transaction(SocketParams &sp, LogBase &log) {
    autoFixPopSettings(log);
    const bool ok = m_pop3.ensureTransactionState(*this, sp, log);
    m_connectFailReason = sp.m_connectFailReason;
    return ok;
}

bool ClsMailMan::pop3TransactionFor(SocketParams &sp, LogBase &log, const char *error) {
    if (ensurePop3Transaction(sp, log)) return true;
    if (error) log.logError(error);
    return false;
}

// ---- connecting, logging in, ending ----

bool ClsMailMan::Pop3Connect(ProgressEvent *event) {
    m_smtp.setStatusSuccess();
    MailMethodFrame f(this, "Pop3Connect", event);
    LogBase &log = getLog();
    autoFixPopSettings(log);
    // Opens the connection without logging in; Pop3Authenticate is the second half. The outcome
    // also goes into the status kept in m_smtp, which the sending methods use as well.
    const bool ok = m_pop3.pop3OpenConnection(*this, f.sp, log);
    m_connectFailReason = f.sp.m_connectFailReason;
    logSuccessFailure(ok);
    m_smtp.setStatusFromResult(ok);
    return ok;
}

// Meant to follow Pop3Connect: it neither corrects the settings nor asks for a connection, whereas
// Pop3BeginSession does all of it through ensurePop3Transaction. The server's reply stays in a
// local and does not reach the caller.
bool ClsMailMan::Pop3Authenticate(ProgressEvent *event) {
    m_smtp.setStatusSuccess();
    MailMethodFrame f(this, "Pop3Authenticate", event);
    LogBase &log = getLog();
    StringBuffer reply;
    const bool ok = m_pop3.pop3Authenticate(reply, f.sp, log);
    logSuccessFailure(ok);
    m_smtp.setStatusFromResult(ok);
    return ok;
}

bool ClsMailMan::Pop3BeginSession(ProgressEvent *event) {
    MailMethodFrame f(this, "Pop3BeginSession", event);
    const bool ok = ensurePop3Transaction(f.sp, getLog());
    logSuccessFailure(ok);
    return ok;
}

// Takes no lock itself; both callers hold it. Outside the transaction state nothing is sent or
// closed and the call counts as success, so a session may be ended twice.
bool ClsMailMan::endPop3Session(bool sendQuit, ProgressEvent *event, LogBase &log) {
    if (!m_pop3.isInTransaction()) {
        log.logInfo("Not in a POP3 session, therefore there is nothing to end. (this is not an error)");
        return true;
    }
    ProgressMonitorPtr pmp(event, get_HeartbeatMs(), get_PercentDoneScale(), 0);
    SocketParams sp(pmp.getPm());
    // QUIT is what makes a POP3 server carry out the deletions marked in the session; closing
    // without it leaves those messages in the mailbox.
    if (sendQuit) {
        if (m_pop3.sendQuit(sp, log)) return true;
        log.logError("Failed to send QUIT");
        return false;
    }
    log.logInfo("Closing POP3 connection.  If an SSH tunnel exists, it remains open.");
    return m_pop3.closePopConnection(sp.getProgressMonitor(), log);
}

bool ClsMailMan::Pop3EndSession(ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "Pop3EndSession");
    const bool ok = endPop3Session(true, event, getLog());
    logSuccessFailure(ok);
    return ok;
}

bool ClsMailMan::Pop3EndSessionNoQuit(ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "Pop3EndSessionNoQuit");
    const bool ok = endPop3Session(false, event, getLog());
    logSuccessFailure(ok);
    return ok;
}

// ---- NOOP, RSET, raw commands ----

bool ClsMailMan::Pop3Noop(ProgressEvent *event) {
    MailMethodFrame f(this, "Pop3Noop", event);
    LogBase &log = getLog();
    // This is more than a test: without a session it connects and logs in, so a NOOP can start
    // one.
    if (!pop3TransactionFor(f.sp, log, kNotInTransaction)) return false;
    const bool ok = m_pop3.sendNoop(f.sp, log);
    logSuccessFailure(ok);
    return ok;
}

bool ClsMailMan::Pop3Reset(ProgressEvent *event) {
    MailMethodFrame f(this, "Pop3Reset", event);
    LogBase &log = getLog();
    if (!pop3TransactionFor(f.sp, log, kNotInTransaction)) return false;
    // RSET takes back the deletion marks set in this session.
    return m_pop3.sendRset(f.sp, log);
}

bool ClsMailMan::Pop3SendRawCommand(XString &command, XString &charset, XString &response, ProgressEvent *event) {
    // Cleared before anything can fail, so the caller never sees the reply to an earlier command.
    response.clear();
    MailMethodFrame f(this, "Pop3SendRawCommand", event);
    LogBase &log = getLog();
    StringBuffer cmd(command.getUtf8());
    cmd.trimWhitespace();
    // A line break inside would smuggle a second command; nothing is sent, not even a login.
    if (hasControlByte(cmd)) {
        log.logError("The POP3 command holds a control character; nothing was sent.");
        return false;
    }
    if (!pop3TransactionFor(f.sp, log, kNotInTransaction)) return false;
    log.logDataSb("rawCommand", cmd);
    // LIST without an argument is answered with many lines, closed by a line holding a single dot,
    // so the reply is read up to that end mark. "LIST 3" does not match and takes the way below,
    // as it gets a one-line answer. Other commands with long replies, such as UIDL, need the
    // option RawMultilineResponse.
    if (cmd.equalsIgnoreCase("LIST") || log.hasUncommonOption("RawMultilineResponse")) {
        PercentSuppressed suppressed(f.sp.getProgressMonitor());
        StringBuffer line, reply;
        if (!line.appendSb(cmd) || !line.append("\r\n") ||
            !m_pop3.cmdMultiLine(line, log, f.sp, reply, false, "\r\n.\r\n"))
            return false;
        return response.setFromSbUtf8(reply);
    }
    XString trimmed;
    trimmed.setFromSbUtf8(cmd);
    return m_pop3.sendRawCommand(trimmed, charset.getUtf8(), response, f.sp, log);
}

// ---- the two checks ----

bool ClsMailMan::verifyPop(const char *name, bool login, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, name);
    LogBase &log = getLog();
    log.logDataLong("idleTimeoutMs", m_pop3.m_idleTimeoutMs);
    log.logDataLong("connectTimeoutMs", m_connectTimeoutMs);
    ProgressMonitorPtr pmp(event, get_HeartbeatMs(), get_PercentDoneScale(), 0);
    SocketParams sp(pmp.getPm());
    if (m_pop3.isInTransaction() && m_pop3.hasPendingDeletes())
        log.logInfo("Messages marked for deletion in the existing POP3 session will not be deleted.");
    bool ok;
    if (login) {
        // The old connection is closed first, because a session already logged in would satisfy
        // ensurePop3Transaction and the login would not be tested. The result of the close does
        // not matter. The marks separate the time for closing from the time for logging in.
        const uint32_t start = platform::getTickCount();
        log.logTimestampMark(1);
        (void)m_pop3.closePopConnection(sp.getProgressMonitor(), log);
        log.logTimestampMark(2);
        ok = ensurePop3Transaction(sp, log);
        log.logTimestampMark(3);
        log.logElapsedMs("verifyPopLogin", start);
    } else {
        // This check stops before the login. The fail reason is copied here because
        // ensurePop3Transaction, which does it otherwise, is not called.
        ok = m_pop3.pop3OpenConnection(*this, sp, log);
        m_connectFailReason = sp.m_connectFailReason;
    }
    logSuccessFailure(ok);
    return ok;
}

bool ClsMailMan::VerifyPopLogin(ProgressEvent *event) {
    return verifyPop("VerifyPopLogin", true, event);
}

bool ClsMailMan::VerifyPopConnection(ProgressEvent *event) {
    return verifyPop("VerifyPopConnection", false, event);
}

// ---- counts, sizes, UIDLs, the summary ----

int ClsMailMan::CheckMail(ProgressEvent *event) {
    MailMethodFrame f(this, "CheckMail", event);
    LogBase &log = getLog();
    if (!pop3TransactionFor(f.sp, log, kNotInTransaction)) return -1;
    const int count = m_pop3.getMessageCount(f.sp, log);
    // An empty mailbox is a success; a negative count marks the failure.
    logSuccessFailure(count >= 0);
    return count;
}

int ClsMailMan::GetMailboxCount(ProgressEvent *event) {
    MailMethodFrame f(this, "GetMailboxCount", event);
    LogBase &log = getLog();
    if (!pop3TransactionFor(f.sp, log, kNotInTransaction)) return -1;
    return m_pop3.getMessageCount(f.sp, log);
}

uint32_t ClsMailMan::GetMailboxTotalSize(ProgressEvent *event) {
    MailMethodFrame f(this, "GetMailboxCount", event);
    LogBase &log = getLog();
    // Zero stands for a failed login as well as for an empty mailbox; GetMailboxCount tells them
    // apart, as it returns -1 when the login fails.
    if (!pop3TransactionFor(f.sp, log, kNotInTransaction)) return 0;
    return m_pop3.getTotalSize(f.sp, log);
}

// Requests just those figures that the session does not hold yet. The text is built in a local and
// out is written last, so a failure leaves out as it was.
bool ClsMailMan::GetMailboxInfoXml(XString &out, ProgressEvent *event) {
    MailMethodFrame f(this, "GetMailboxInfoXml", event);
    LogBase &log = getLog();
    if (!pop3TransactionFor(f.sp, log, nullptr)) return false;
    Pop3 &p = m_pop3;
    // Asked once, before the requests below fill in the data and change the answers. The flags
    // also set the progress total at 20 a step: with sizes and UIDLs missing it is 40.
    const bool needsUidls = p.needsUidls(), needsSizes = p.needsSizes(), needsStat = p.needsStat();
    ProgressMonitor *pm = f.sp.getProgressMonitor();
    if (pm) pm->progressReset(20 * (needsUidls + needsSizes + needsStat), log);
    Pop3ProgressAmounts amounts(p, 10);
    int count = 0;
    uint32_t size = 0;
    if (needsStat && !p.getMailboxStat(f.sp, log, count, size)) {
        log.logError("Failed to get mailbox stats");
        return false;
    }
    if (needsSizes && !p.listAll(f.sp, log)) {
        log.logError("Failed to get messsage sizes");
        return false;
    }
    bool notSupported = false;
    // A server without UIDL is not an error here; messages with no known UIDL are then left out of
    // the XML, while the count still includes them.
    if (needsUidls && !p.pop3_getAllUidls(f.sp, log, notSupported, nullptr) && !notSupported) {
        log.logError("Failed to get UIDLs");
        return false;
    }
    StringBuffer xml;
    if (!mailboxXml(p, xml)) return false;
    out.setFromSbUtf8(xml);
    if (pm) pm->consumeRemaining(log);
    return true;
}

// The caller receives the reference to the new list. Null stands for every failure, and a server
// without UIDL support is not told apart from the others.
ClsStringArray *ClsMailMan::GetUidls(ProgressEvent *event) {
    MailMethodFrame f(this, "GetUidls", event);
    LogBase &log = getLog();
    if (!pop3TransactionFor(f.sp, log, nullptr)) return nullptr;
    StringBuffer list;
    bool notSupported = false;
    ClsStringArray *out = nullptr;
    if (m_pop3.pop3_getAllUidls(f.sp, log, notSupported, &list)) {
        out = ClsStringArray::createNewObject();
        if (out) {
            out->put_Unique(true);
            if (!out->loadFromText(list, log)) {
                log.logError("Failed to load response into StringArray.");
                // A list that was not loaded in full is given back rather than returned half
                // filled.
                out->releaseIfValid();
                out = nullptr;
            }
        }
    }
    logSuccessFailure(out != nullptr);
    return out;
}

// Zero covers a failed login, a failed lookup and an unknown size, since a negative size is turned
// into 0 at the end.
int ClsMailMan::GetSizeByUidl(XString &uidl, ProgressEvent *event) {
    MailMethodFrame f(this, "GetSizeByUidl", event);
    LogBase &log = getLog();
    StringBuffer u(uidl.getUtf8());
    log.logDataSb("uidl", u);
    if (!pop3TransactionFor(f.sp, log, nullptr)) return 0;
    bool listed = false;
    // The size is asked for by message number. POP3 numbers hold for one session only, so the UIDL
    // is translated on each call.
    const int n = m_pop3.lookupMsgNumByUidl(u, listed, f.sp, log);
    if (n < 0) {
        log.logError("Failed to lookup message number.");
        return 0;
    }
    const int size = m_pop3.msgSizeWithList(n, f.sp, log);
    return size < 0 ? 0 : size;
}

} // namespace sarvik
