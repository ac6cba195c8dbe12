// The mail-session object: construction and disposal, the SMTP settings and their corrections
// (AutoFix), the three steps every SMTP entry runs first (connection, authentication, both), and the
// closing of the SMTP connection.
#include "sdk/mail/clsmailman.h"

#include <new>

#include "sdk/core/clsbase.h"
#include "sdk/core/lightmethod.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

// A setting keeps its previous value when there is no memory for the new one.
void setSetting(StringBuffer &field, XString &value) {
    // The text is built and trimmed in a local, so " home.example " is stored as "home.example"
    // and the field itself changes only in the last step.
    StringBuffer v;
    if (!v.setString(value.getUtf8())) return;
    v.trimWhitespace();
    field.takeSb(v);
}

} // namespace

// The members are built in the order the struct declares them: the lock first, so the heartbeat
// and percent settings are read under it, and sp last, because it takes its monitor from pmp.
// Destruction runs the other way round, so the object stays locked until the other three are gone.
MailMethodFrame::MailMethodFrame(ClsMailMan *mm, const char *name, ProgressEvent *event)
    : lock(mm), ctx(mm, name), pmp(event, mm->get_HeartbeatMs(), mm->get_PercentDoneScale(), 0), sp(pmp.getPm()) {
    mm->getLog().clearLastJsonData();
}

ClsMailMan::ClsMailMan() {
    m_badAddresses.setOwnsObjects(true);
    m_goodAddresses.setOwnsObjects(true);
}

ClsMailMan::~ClsMailMan() {
    CritSecExitor lock(this);
    if (isValidObject()) {
        m_badAddresses.removeAllObjects();
        m_goodAddresses.removeAllObjects();
    }
}

ClsMailMan *ClsMailMan::createNewObject() {
    return new (std::nothrow) ClsMailMan();
}

void ClsMailMan::dispose() {
    if (!isValidObject()) return;
    CritSecExitor lock(this);
    m_badAddresses.removeAllObjects();
    m_goodAddresses.removeAllObjects();
    m_smtp.resetForDispose();
    // The POP3 side is closed with no progress monitor and a null log, and its result is dropped,
    // so a failing close goes unreported.
    SocketParams sp(nullptr);
    LogNull quiet;
    (void)m_pop3.closeQuiet(sp, quiet);
}

// ---- settings ----

void ClsMailMan::put_SmtpHost(XString &host) {
    CritSecExitor lock(this);
    StringBuffer h;
    if (!h.setString(host.getUtf8()) || !toAsciiLowerCase(h)) return; // out of memory: the host stays
    h.replaceFirstOccurrence("http://", "", false);
    h.replaceFirstOccurrence("https://", "", false);
    h.removeCharOccurrences('/');
    h.trimWhitespace();
    m_smtp.m_smtpHost.takeSb(h);
}

void ClsMailMan::get_SmtpHost(XString &out) {
    CritSecExitor lock(this);
    out.setFromSbUtf8(m_smtp.m_smtpHost);
}

void ClsMailMan::put_SmtpPort(int port) {
    if (port != 0) m_smtp.m_smtpPort = port;
}

void ClsMailMan::put_SmtpUsername(XString &name) {
    CritSecExitor lock(this);
    m_smtp.m_username.copyFromX(name);
}

void ClsMailMan::put_SmtpPassword(XString &password) {
    // The flag is set on the caller's own string, which is passed by reference, and not just on
    // what the session keeps.
    password.setSecure(true);
    CritSecExitor lock(this);
    LogNull quiet;
    if (!m_smtp.setPassword(password, quiet)) getLog().logError("The password could not be stored.");
}

void ClsMailMan::put_SoRcvBuf(int n) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "put_SoRcvBuf");
    // The size goes to the settings base and to both connections; a change to one of the three
    // calls needs the same change in the others.
    _clsTcp::put_SoRcvBuf(n);
    m_smtp.setSoRcvBuf(n, getLog());
    m_pop3.setSoRcvBuf(n, getLog());
}

void ClsMailMan::put_SoSndBuf(int n) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "put_SoSndBuf");
    _clsTcp::put_SoSndBuf(n);
    m_smtp.setSoSndBuf(n, getLog());
    m_pop3.setSoSndBuf(n, getLog());
}

void ClsMailMan::put_StartTLS(bool on) {
    CritSecExitor lock(this);
    m_smtp.m_startTls = on;
}

bool ClsMailMan::get_StartTLS() {
    CritSecExitor lock(this);
    return m_smtp.m_startTls;
}

void ClsMailMan::put_StartTLSifPossible(bool on) {
    CritSecExitor lock(this);
    m_smtp.m_startTlsIfPossible = on;
}

void ClsMailMan::put_SmtpAuthMethod(XString &method) {
    CritSecExitor lock(this);
    m_smtp.m_smtpAuthMethod.copyFromX(method);
}

void ClsMailMan::put_SmtpLoginDomain(XString &domain) {
    CritSecExitor lock(this);
    m_smtp.m_loginDomain.copyFromX(domain);
}

void ClsMailMan::put_OAuth2AccessToken(XString &token) {
    CritSecExitor lock(this);
    // Marked secure before the copy, so the flag is already in place when the token text arrives.
    m_smtp.m_oauth2AccessToken.setSecure(true);
    m_smtp.m_oauth2AccessToken.copyFromX(token);
}

void ClsMailMan::put_HeloHostname(XString &name) {
    CritSecExitor lock(this);
    setSetting(m_smtp.m_heloHostname, name);
}

void ClsMailMan::put_AllOrNone(bool on) {
    CritSecExitor lock(this);
    m_smtp.m_allOrNone = on;
}

void ClsMailMan::put_AutoFix(bool on) {
    CritSecExitor lock(this);
    m_autoFix = on;
}

void ClsMailMan::put_AutoGenMessageId(bool on) {
    CritSecExitor lock(this);
    m_autoGenMessageId = on;
}

void ClsMailMan::put_SmtpPipelining(bool on) {
    CritSecExitor lock(this);
    m_smtpPipelining = on;
}

void ClsMailMan::put_SendIndividual(bool on) {
    CritSecExitor lock(this);
    m_sendIndividual = on;
}

void ClsMailMan::put_DsnNotify(XString &v) {
    CritSecExitor lock(this);
    setSetting(m_dsnNotify, v);
}

void ClsMailMan::put_DsnEnvid(XString &v) {
    CritSecExitor lock(this);
    setSetting(m_dsnEnvid, v);
}

void ClsMailMan::put_DsnRet(XString &v) {
    CritSecExitor lock(this);
    setSetting(m_dsnRet, v);
}

void ClsMailMan::put_ReadTimeoutMs(int ms) {
    CritSecExitor lock(this);
    // Zero and negative values select 30000 ms, so 0 does not mean waiting without limit; 1 is
    // taken as it is.
    m_smtp.m_readTimeoutMs = ms > 0 ? ms : 30000;
}

void ClsMailMan::put_SentMimeLogPath(XString &path) {
    CritSecExitor lock(this);
    setSetting(m_smtp.m_sentMimeLogPath, path);
}

void ClsMailMan::put_HeartbeatMs(int ms) {
    CritSecExitor lock(this);
    // Negative values become 0 because get_HeartbeatMs casts to an unsigned type: -1 would turn
    // into an interval of 4294967295 ms.
    m_heartbeatMs = ms > 0 ? ms : 0;
}

void ClsMailMan::get_SmtpStatusWord(XString &out) {
    CritSecExitor lock(this);
    out.setFromSbUtf8(m_smtp.getStatus());
}

void ClsMailMan::get_SmtpSessionLog(XString &out) {
    CritSecExitor lock(this);
    out.setFromSbUtf8(m_smtp.m_sessionLog);
}

void ClsMailMan::getBadAddresses(ExtPtrArraySb &out) {
    CritSecExitor lock(this);
    // The addresses are appended to whatever out already holds; out is not emptied first.
    for (int i = 0; i < m_badAddresses.getSize(); ++i)
        out.appendString(m_badAddresses.sbAt(i)->getString());
}

void ClsMailMan::getGoodAddresses(ExtPtrArraySb &out) {
    CritSecExitor lock(this);
    for (int i = 0; i < m_goodAddresses.getSize(); ++i)
        out.appendString(m_goodAddresses.sbAt(i)->getString());
}

int ClsMailMan::get_ConnectFailReason() {
    CritSecExitor lock(this);
    return m_connectFailReason;
}

// ---- AutoFix ----

void ClsMailMan::autoFix(LogBase &log) {
    // The corrections are written into the session's settings and stay there after the call. The
    // port is corrected first, so the TLS rules below see the new one: port 110 with SmtpSsl on
    // becomes 25, then SmtpSsl goes off, and both changes are logged. Ports such as 587 pass
    // through untouched.
    if (!m_autoFix) return;
    SmtpConnImpl &c = m_smtp;
    bool changed = false;
    if (c.m_smtpPort == 110 || c.m_smtpPort == 143) {
        log.logInfo(c.m_smtpPort == 110 ? "AutoFix: Port 110 is for POP3.  Using port 25 for SMTP."
                                        : "AutoFix: Port 143 is for IMAP.  Using port 25 for SMTP.");
        c.m_smtpPort = 25;
        changed = true;
    }
    if (c.m_smtpPort == 465) {
        // The log line and the changed flag depend on a setting really being different; with
        // StartTLS off and SmtpSsl on, the assignments below change nothing and the method stays
        // silent.
        if (c.m_startTls || !c.m_smtpSsl) {
            log.logInfo("AutoFix: SMTP port 465 is typically for implicit SSL/TLS.");
            changed = true;
        }
        c.m_startTls = false;
        c.m_smtpSsl = true;
    } else if (c.m_smtpPort == 25 && c.m_smtpSsl) {
        log.logInfo("AutoFix: SMTP port 25 is typically for unencrypted or explicit SSL/TLS.");
        // StartTLS keeps its value here, so a connection on port 25 can still be upgraded to TLS
        // explicitly.
        c.m_smtpSsl = false;
        changed = true;
    }
    if (changed) log.logInfo("To prevent auto-fix, set the AutoFix property = False/0");
}

void ClsMailMan::resolveTlsConflict() {
    // Unlike autoFix, this ignores m_autoFix and acts only when both modes are on. TLS starts
    // either with the connection or after a plain greeting, so one mode has to give way: on port
    // 587 StartTLS survives, on 465 SmtpSsl does.
    if (!m_smtp.m_startTls || !m_smtp.m_smtpSsl) return;
    if (m_smtp.m_smtpPort == 465)
        m_smtp.m_startTls = false;
    else
        m_smtp.m_smtpSsl = false;
}

// ---- the session steps ----

bool ClsMailMan::copyDsnParams(LogBase &log) {
    // The session holds the DSN texts and hands them to the connection here, so values set since
    // the previous call are picked up. A false result is reported as lack of memory.
    if (m_smtp.setDsnParams(m_dsnNotify.getString(), m_dsnEnvid.getString(), m_dsnRet.getString())) return true;
    log.logError("Out of memory while copying the DSN parameters.");
    return false;
}

bool ClsMailMan::checkEnvelope(const SmtpSend &job, LogBase &log) {
    // The DSN texts are copied first so that the connection checks the current ones; if the copy
    // fails, the envelope check is not run.
    return copyDsnParams(log) && m_smtp.checkEnvelope(job, log);
}

namespace {

// Percent accounting pauses while a connection is being set up.
class SuspendPercent {
public:
    explicit SuspendPercent(SocketParams &sp) : m_pm(sp.getProgressMonitor()) {
        if (!m_pm) return;
        // The earlier state is saved because these guards nest: ensureSmtpAuthenticated may call
        // ensureSmtpConnection while its own guard is active. The inner guard then saves and
        // restores true, and percent accounting resumes only when the outer one ends.
        m_previous = m_pm->getSuppressPercent();
        m_pm->setSuppressPercent(true);
    }
    ~SuspendPercent() {
        if (m_pm) m_pm->setSuppressPercent(m_previous);
    }
    SuspendPercent(const SuspendPercent &) = delete;
    SuspendPercent &operator=(const SuspendPercent &) = delete;

private:
    ProgressMonitor *m_pm;
    bool m_previous = false;
};

} // namespace

bool ClsMailMan::ensureSmtpConnection(SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "ensureSmtpConnection");
    sp.clearResults();
    SuspendPercent suspend(sp);
    {
        // The settings are logged before autoFix runs, so the log shows what the caller
        // configured, followed by any corrections.
        LogContextExitor params(log, "smtpParams");
        log.logDataSb("SmtpHost", m_smtp.m_smtpHost);
        log.logDataLong("SmtpPort", m_smtp.m_smtpPort);
        // This is only a warning: autoFix has no rule for port 443, and the connection is still
        // attempted.
        if (m_smtp.m_smtpPort == 443)
            log.logError("Warning: Port 443 is the HTTPS port.  MailMan expects to be talking to an SMTP server using "
                         "the SMTP protocol, not an HTTP server using the HTTP protocol.");
        log.logDataX("SmtpUsername", m_smtp.m_username);
        log.logDataBool("SmtpSsl", m_smtp.m_smtpSsl);
        log.logDataBool("StartTLS", m_smtp.m_startTls);
        if (m_smtp.m_smtpPort == 587 && m_smtp.m_smtpSsl)
            log.logInfo("Port 587 is the customary explicit SSL/TLS SMTP port.  For explicit SSL/TLS, set SmtpSsl "
                        "equal to 0/false, and set StartTLS equal to 1/true");
    }
    // This has to come before smtpConnect, which would otherwise use the uncorrected port and TLS
    // settings.
    autoFix(log);
    if (!copyDsnParams(log)) return false;
    const bool ok = m_smtp.smtpConnect(*this, sp, log);
    // Copied on success as well as on failure, so get_ConnectFailReason reflects this attempt and
    // not an earlier one.
    m_connectFailReason = sp.m_connectFailReason;
    return ok;
}

bool ClsMailMan::ensureSmtpAuthenticated(SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "ensureSmtpAuthenticated");
    sp.clearResults();
    SuspendPercent suspend(sp);
    if (!m_smtp.m_smtpAuthMethod.isEmpty()) log.logDataX("SmtpAuthMethod", m_smtp.m_smtpAuthMethod);
    // An earlier login counts only while its connection is still up; in that case nothing is sent.
    if (m_smtp.m_authenticated && m_smtp.isConnected(log)) return true;
    // The session was logged in but the connection is gone, so it is rebuilt before logging in
    // again. When m_authenticated is false, no connection is made here: the caller must already
    // have connected, as ensureSmtpSession does.
    if (m_smtp.m_authenticated && !ensureSmtpConnection(sp, log)) return false;
    const bool ok = m_smtp.smtpAuthenticate(*this, sp, log);
    // Reached only when a login was attempted; the early returns above leave the JSON data without
    // this entry.
    log.updateLastJsonBool("smtpAuth.success", ok);
    return ok;
}

bool ClsMailMan::ensureSmtpSession(SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "ensureSmtpSession");
    if (!ensureSmtpConnection(sp, log)) return false;
    // The flag is read after the connection step, so it describes the connection now in use; a
    // session that is already authenticated skips the login.
    return m_smtp.m_authenticated || ensureSmtpAuthenticated(sp, log);
}

bool ClsMailMan::CloseSmtpConnection(ProgressEvent *event, LogBase &log) {
    CritSecExitor lock(this);
    MethodLogInto method("CloseSmtpConnection", log);
    m_smtp.setStatusSuccess();
    ProgressMonitorPtr pmp(event, static_cast<uint32_t>(m_heartbeatMs), static_cast<uint32_t>(m_percentDoneScale), 0);
    // QUIT needs an open connection, so it is sent before the socket is closed and skipped when
    // there is none. Its result is ignored: the socket is closed either way and the method returns
    // true.
    if (m_smtp.isConnected(log)) m_smtp.sendQuit(pmp.getPm(), log);
    SocketParams sp(pmp.getPm());
    m_smtp.closeSmtpSocket(sp, log);
    return true;
}

bool ClsMailMan::closeSmtpConnectionEntry(ProgressEvent *event) {
    // Runs the close with the object's own log; callers holding another log call
    // CloseSmtpConnection directly.
    return CloseSmtpConnection(event, getLog());
}

} // namespace sarvik
