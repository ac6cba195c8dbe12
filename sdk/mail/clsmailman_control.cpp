// The SMTP entries that manage the connection without sending a message: open, connect,
// authenticate, RSET, NOOP, a raw command, the DSN test, the checks on a throw-away connection and
// the recipient check.
#include "sdk/core/clsstringarray.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/mime/clsemail.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

// The frame of an SMTP entry: the method frame with the status set to "Success".
struct EntryFrame : MailMethodFrame {
    // The base frame is built first and the status is set after it, so a status left by an earlier
    // call cannot pass for the result of this one.
    EntryFrame(ClsMailMan *mm, const char *name, ProgressEvent *event) : MailMethodFrame(mm, name, event) {
        mm->smtpConnection().setStatusSuccess();
    }
};

} // namespace

// OpenSmtpConnection, SmtpConnect and SmtpAuthenticate differ in the ensure step they run. All
// three then hand that step's result to the connection's status, to the log and to the caller.
bool ClsMailMan::OpenSmtpConnection(ProgressEvent *event) {
    EntryFrame frame(this, "OpenSmtpConnection", event);
    LogBase &log = getLog();
    SocketParams &sp = frame.sp;
    const bool ok = ensureSmtpSession(sp, log);
    if (!ok) log.logError("Failed to connect to SMTP server");
    m_smtp.setStatusFromResult(ok);
    logSuccessFailure(ok);
    return ok;
}

bool ClsMailMan::SmtpConnect(ProgressEvent *event) {
    EntryFrame frame(this, "SmtpConnect", event);
    LogBase &log = getLog();
    SocketParams &sp = frame.sp;
    const bool ok = ensureSmtpConnection(sp, log);
    m_smtp.setStatusFromResult(ok);
    logSuccessFailure(ok);
    return ok;
}

bool ClsMailMan::SmtpAuthenticate(ProgressEvent *event) {
    EntryFrame frame(this, "SmtpAuthenticate", event);
    LogBase &log = getLog();
    SocketParams &sp = frame.sp;
    const bool ok = ensureSmtpAuthenticated(sp, log);
    m_smtp.setStatusFromResult(ok);
    logSuccessFailure(ok);
    return ok;
}

// Runs one SMTP operation, passed as a pointer to member, inside a session. SmtpReset and SmtpNoop
// supply the operation and the name for the log context. When no session can be had, op is not
// called and the result is false.
bool ClsMailMan::sessionThen(const char *entry, bool (SmtpConnImpl::*op)(SocketParams &, LogBase &),
                             ProgressEvent *event) {
    EntryFrame frame(this, entry, event);
    LogBase &log = getLog();
    SocketParams &sp = frame.sp;
    if (!ensureSmtpSession(sp, log)) {
        log.logError("Failed to connect to SMTP server");
        return false;
    }
    const bool ok = (m_smtp.*op)(sp, log);
    m_smtp.setStatusFromResult(ok);
    return ok;
}

bool ClsMailMan::SmtpReset(ProgressEvent *event) {
    return sessionThen("SmtpReset", &SmtpConnImpl::smtpRset, event);
}

bool ClsMailMan::SmtpNoop(ProgressEvent *event) {
    return sessionThen("SmtpNoop", &SmtpConnImpl::smtpNoop, event);
}

bool ClsMailMan::SmtpSendRawCommand(XString &command, XString &charset, bool base64, XString &reply,
                                    ProgressEvent *event) {
    EntryFrame frame(this, "SmtpSendRawCommand", event);
    LogBase &log = getLog();
    SocketParams &sp = frame.sp;
    // Cleared before anything can fail, so a failed connection leaves an empty reply and not the
    // text of the caller's previous command.
    reply.clear();
    bool ok = ensureSmtpSession(sp, log);
    if (!ok) {
        log.logError("Failed to connect to SMTP server");
    } else {
        // The reply code and text are logged whether or not the command succeeded, since a refusal
        // is explained by the server's answer.
        ok = m_smtp.smtpRawCommand(command, charset.getUtf8(), base64, reply, sp, log);
        log.logDataLong("smtpStatus", m_smtp.m_lastReplyCode);
        log.logDataX("smtpResponse", reply);
    }
    m_smtp.setStatusFromResult(ok);
    logSuccessFailure(ok);
    return ok;
}

// Works on the session's own connection, unlike the two Verify methods. The first argument, true,
// is the connect-only choice, and the answer is the dsn flag in m_caps, not the outcome of the
// connection attempt.
bool ClsMailMan::IsSmtpDsnCapable(ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "IsSmtpDsnCapable");
    LogBase &log = getLog();
    ProgressMonitorPtr pmp(event, static_cast<uint32_t>(m_heartbeatMs), static_cast<uint32_t>(m_percentDoneScale), 0);
    SocketParams sp(pmp.getPm());
    autoFix(log);
    m_smtp.smtpConnectAndAuthenticate(true, *this, sp, log);
    return m_smtp.m_caps.dsn;
}

// Tests the settings on a local SmtpConnImpl that is destroyed on return. connectOnly steers both
// steps: VerifySmtpConnection passes true and only connects, VerifySmtpLogin passes false and logs
// in as well.
bool ClsMailMan::initSmtp(const char *entry, bool connectOnly, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, entry);
    LogBase &log = getLog();
    log.clearLastJsonData();
    ProgressMonitorPtr pmp(event, static_cast<uint32_t>(m_heartbeatMs), static_cast<uint32_t>(m_percentDoneScale), 0);
    SocketParams sp(pmp.getPm());
    // A throw-away connection: the session's own connection and status stay as they are.
    SmtpConnImpl check;
    const bool copied = check.copySettingsFrom(m_smtp, !connectOnly, log);
    autoFix(log);
    // When the settings could not be copied, no connection is attempted.
    const bool ok = copied && check.smtpConnectAndAuthenticate(connectOnly, *this, sp, log);
    if (!ok) sp.logResults("initSmtp", log);
    logSuccessFailure(ok);
    return ok;
}

bool ClsMailMan::VerifySmtpConnection(ProgressEvent *event) {
    return initSmtp("VerifySmtpConnection", true, event);
}

bool ClsMailMan::VerifySmtpLogin(ProgressEvent *event) {
    return initSmtp("VerifySmtpLogin", false, event);
}

// Runs a send job in verify-only mode and copies the rejected addresses to badAddresses.
bool ClsMailMan::VerifyRecipients(ClsEmail *email, ClsStringArray *badAddresses, ProgressEvent *event) {
    EntryFrame frame(this, "VerifyRecipients", event);
    LogBase &log = getLog();
    SocketParams &sp = frame.sp;
    // Emptied ahead of the argument check, so a call that fails on a bad email does not leave
    // addresses from an earlier run in the list.
    if (badAddresses && badAddresses->isValidObject()) badAddresses->removeAll();
    if (!email || !email->isValidObject() || !badAddresses || !badAddresses->isValidObject()) {
        log.logError("Invalid Sarvik object arg.");
        m_smtp.setStatus("InternalFailure");
        return false;
    }
    // Taken after the validity check, because locking needs a real object, and held to the end so
    // that the sender and recipients stay the same during the job.
    CritSecExitor emailLock(email);
    if (!ensureSmtpSession(sp, log)) {
        log.logError("Failed to connect to SMTP server.");
        logSuccessFailure(false);
        return false;
    }
    SmtpSend job;
    job.m_verifyOnly = true;
    job.m_pipeliningAllowed = m_smtpPipelining;
    // The chain stops at the first failure: without a reverse path or a recipient list nothing is
    // sent to the server.
    bool ok = email->getSmtpReversePath(job.m_reversePath, log) &&
              email->getAllRecipientAddresses(job.m_recipients, log) && m_smtp.sendSmtpEmail(job, sp, log);
    // Done whatever ok is, so the addresses rejected before a failure still reach the caller.
    takeAddressLists(job);
    for (int i = 0; i < m_badAddresses.getSize(); ++i)
        badAddresses->appendBytes(m_badAddresses.sbAt(i)->getString(), m_badAddresses.sbAt(i)->getSize());
    logSuccessFailure(ok);
    return ok;
}

} // namespace sarvik
