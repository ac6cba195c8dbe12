// Sending the e-mails of a bundle in order over one connection: the first failure ends the run.
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/mime/clsemail.h"
#include "sdk/mime/clsemailbundle.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

bool ClsMailMan::SendBundle(ClsEmailBundle *bundle, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "SendBundle");
    LogBase &log = getLog();
    m_smtp.setStatusSuccess();
    if (!bundle || !bundle->isValidObject()) {
        log.logError("Invalid Sarvik object arg.");
        m_smtp.setStatus("InternalFailure");
        logSuccessFailure(false);
        return false;
    }
    // Cleared only after the argument check, so a call with an invalid bundle leaves the lists of
    // the previous send in place.
    m_badAddresses.removeAllObjects();
    m_goodAddresses.removeAllObjects();
    const int count = bundle->get_MessageCount();
    log.logDataLong("MessageCount", count);

    // The monitor needs its total up front, hence this separate pass: e-mails of 3000 and 5000
    // bytes give 8200.
    int64_t total = 200;
    for (int i = 0; i < count; ++i) {
        ClsEmail *email = bundle->getEmailReference(i, log);
        if (!email) continue;
        total += email->getApproxSendSize();
        email->releaseIfValid();
    }
    ProgressMonitorPtr pmp(event, static_cast<uint32_t>(m_heartbeatMs), static_cast<uint32_t>(m_percentDoneScale),
                           total);
    SocketParams sp(pmp.getPm());

    bool ok = true;
    // If index 1 of 4 fails, 2 and 3 are not tried. A missing e-mail is skipped without counting
    // as a failure, and an empty bundle succeeds.
    for (int i = 0; ok && i < count; ++i) {
        ClsEmail *email = bundle->getEmailReference(i, log);
        if (!email) continue;
        {
            LogContextExitor emailCtx(log, "sendEmail");
            log.logDataLong("emailIndexInBundle", i);
            // The inner scope releases this lock before releaseIfValid, which may give up the last
            // reference to the e-mail.
            CritSecExitor emailLock(email);
            // Passing false for resetProgress lets the percentage run on across the whole bundle.
            ok = sendEmailInner(email, false, sp, log);
        }
        email->releaseIfValid();
    }
    // The sizes are approximate, so success uses up whatever remains of the total.
    if (ok) pmp.consumeRemaining(log);
    logSuccessFailure(ok);
    m_smtp.setStatusFromResult(ok);
    return ok;
}

} // namespace sarvik
