// Sending a ready MIME text (as text or bytes) and the quick plain-text mail. Missing recipients
// never reach the network; a failure that calls for a new connection is retried once.
#include "sdk/core/clsbindata.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/mime/clsemail.h"
#include "sdk/mime/email2.h"
#include "sdk/mime/emailaddress.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

constexpr int64_t kSetupProgress = 200;
constexpr uint32_t kQueueMarkWindow = 200000;
constexpr uint32_t kMaxLoggedHeader = 20000;

// The addresses of a recipient list text.
void parseRecipients(XString &text, ExtPtrArraySb &out, LogBase &log) {
    ExtPtrArray parsed;
    parsed.setOwnsObjects(true);
    _svEmailAddress::parseEmailAddressList(text.getUtf8(), parsed, 0, log);
    _svEmailAddress::copyAddressesToSbArray(parsed, out);
}

// The header of a MIME text for the log: line ends made CRLF, cut before the first empty line.
void logMimeHeader(const DataBuffer &mime, LogBase &log) {
    StringBuffer header; // log text only
    (void)header.appendN(mime.getData(), mime.getSize() < kMaxLoggedHeader ? mime.getSize() : kMaxLoggedHeader);
    // The search below looks for CRLF pairs, so a text with bare LF line ends has to be converted
    // first. A header longer than the cap has no empty line in the copy and is logged up to the
    // cap.
    header.toCRLF();
    header.chopAtSubstr("\r\n\r\n", false);
    log.logDataSb("MIME_header", header);
}

// Envelope texts holding a control byte are refused before anything is sent.
bool envelopeTextsClean(XString &from, XString &recipients, SmtpConnImpl &smtp, LogBase &log) {
    if (hasControlByte(from.getUtf8())) {
        smtp.setStatus("NoFrom");
        log.logError("The sender holds a control character; nothing was sent.");
        return false;
    }
    if (hasControlByte(recipients.getUtf8())) {
        smtp.setStatus("NoValidRecipients");
        log.logError("The recipient list holds a control character; nothing was sent.");
        return false;
    }
    return true;
}

} // namespace

bool ClsMailMan::SendMime(XString &from, XString &recipients, XString &mime, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "SendMime");
    LogBase &log = getLog();
    m_smtp.setStatusSuccess();
    log.clearLastJsonData();
    m_badAddresses.removeAllObjects();
    m_goodAddresses.removeAllObjects();
    ProgressMonitorPtr pmp(event, static_cast<uint32_t>(m_heartbeatMs), static_cast<uint32_t>(m_percentDoneScale), 0);
    SocketParams sp(pmp.getPm());
    const bool ok = sendMimeText(from, recipients, mime, sp, log);
    if (ok) pmp.consumeRemaining(log);
    logSuccessFailure(ok);
    m_smtp.setStatusFromResult(ok);
    return ok;
}

bool ClsMailMan::sendMimeText(XString &from, XString &recipients, XString &mime, SocketParams &sp, LogBase &log) {
    if (!envelopeTextsClean(from, recipients, m_smtp, log)) return false;
    if (recipients.isEmpty()) {
        m_smtp.setStatus("NoRecipients");
        log.logError("No email recipients");
        return false;
    }
    SmtpSend job;
    parseRecipients(recipients, job.m_recipients, log);
    // A text that is not empty can still hold no address, so the parsed list is tested on its own.
    if (job.m_recipients.getSize() == 0) {
        m_smtp.setStatus("NoRecipients");
        log.logError("No valid email recipients");
        return false;
    }
    _svEmailAddress sender;
    // A sender with a display name is cut down to the bare address, since the SMTP envelope takes
    // no name; a text that does not parse is used as given. The pointer leads into sender or from,
    // so both must live until setString has run.
    const char *reversePath =
        sender.loadSingleEmailAddr(from.getUtf8(), 0, log) ? sender.m_addr.getUtf8() : from.getUtf8();
    if (!job.m_reversePath.setString(reversePath)) return false;
    job.m_pipeliningAllowed = m_smtpPipelining;
    const StringBuffer &bytes = mime.getUtf8Sb();
    job.m_mimeData.borrowData(bytes.getString(), bytes.getSize());
    return sendMimeInner(job, true, sp, log);
}

bool ClsMailMan::SendMimeBytes(XString &from, XString &recipients, DataBuffer &mime, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "SendMimeBytes");
    m_smtp.setStatusSuccess();
    bool queueFile = false;
    bool ok = sendMimeBytesCore(from, recipients, mime, &queueFile, event, getLog());
    // False together with queueFile means that the core recognised a queue file and sent nothing.
    // tarnixSend then does the work, and its result replaces the false.
    if (queueFile) ok = tarnixSend(mime, getLog());
    logSuccessFailure(ok);
    m_smtp.setStatusFromResult(ok);
    return ok;
}

bool ClsMailMan::SendMimeBd(XString &from, XString &recipients, ClsBinData *bd, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "SendMimeBd");
    m_smtp.setStatusSuccess();
    if (!bd || !bd->isValidObject()) {
        getLog().logError("Invalid Sarvik object arg.");
        m_smtp.setStatus("InternalFailure");
        logSuccessFailure(false);
        return false;
    }
    // The bytes are lent to the send without a copy, so the object stays locked until the send is
    // over.
    CritSecExitor bdLock(bd);
    bool queueFile = false;
    bool ok = sendMimeBytesCore(from, recipients, bd->bytes(), &queueFile, event, getLog());
    if (queueFile) ok = tarnixSend(bd->bytes(), getLog());
    logSuccessFailure(ok);
    m_smtp.setStatusFromResult(ok);
    return ok;
}

// Opens the session and sends on it directly instead of going through sendMimeInner, which is why
// the retry is written out here. Callers hold the session lock and must look at *queueFile before
// they take false for a failure.
bool ClsMailMan::sendMimeBytesCore(XString &from, XString &recipients, DataBuffer &mime, bool *queueFile,
                                   ProgressEvent *event, LogBase &log) {
    *queueFile = false;
    log.clearLastJsonData();
    if (!envelopeTextsClean(from, recipients, m_smtp, log)) return false;
    // This test has to stand before the one for missing recipients, or a queue file, which comes
    // with both texts empty, would be refused as a mail without recipients.
    if (from.isEmpty() && recipients.isEmpty() && mime.containsStr("x-Tarnix-Version", kQueueMarkWindow)) {
        log.logInfo("Found Tarnix headers...");
        *queueFile = true;
        return false;
    }
    if (recipients.isEmpty()) {
        m_smtp.setStatus("NoRecipients");
        log.logError("No SMTP recipients..");
        log.logError("You have not added any TO, CC, or BCC recipients.  Make sure to call email.AddTo, AddCC, or "
                     "AddBcc at least once.");
        log.logError("There is no point in trying to send an email if there are no recipients.");
        log.logError("Aborting before any SMTP communications.");
        logMimeHeader(mime, log);
        return false;
    }
    resolveTlsConflict();
    m_badAddresses.removeAllObjects();
    m_goodAddresses.removeAllObjects();
    SmtpSend job;
    job.m_pipeliningAllowed = m_smtpPipelining;
    parseRecipients(recipients, job.m_recipients, log);
    if (job.m_recipients.getSize() == 0) {
        m_smtp.setStatus("NoRecipients");
        log.logError("No valid SMTP recipients");
        return false;
    }
    // A text of 10,000 bytes for 3 recipients gives 10,000 + 150 + 100 = 10,250. The size is
    // widened first so that the sum is made in 64 bits.
    const int64_t total = static_cast<int64_t>(mime.getSize()) + 50 * job.m_recipients.getSize() + 100;
    ProgressMonitorPtr pmp(event, static_cast<uint32_t>(m_heartbeatMs), static_cast<uint32_t>(m_percentDoneScale),
                           total);
    ProgressMonitor *pm = pmp.getPm();
    SocketParams sp(pm);
    // Turns an abort answer into status, flag and log line in one place and hands the answer back,
    // so that each step can stop with a single test.
    auto abortedAt = [&](bool aborted) {
        if (!aborted) return false;
        m_smtp.setStatus("Aborted");
        sp.m_aborted = true;
        log.logError("Mail sending aborted by application");
        return true;
    };
    if (!job.m_reversePath.setString(from.getUtf8()) || !checkEnvelope(job, log)) return false;
    if (abortedAt(pm && pm->consumeProgress(kSetupProgress, log))) return false;
    if (!ensureSmtpSession(sp, log)) return false;
    if (abortedAt(pm && pm->consumeProgress(kSetupProgress, log))) return false;

    job.m_mimeData.borrowData(mime.getData(), mime.getSize());
    bool ok = m_smtp.sendSmtpEmail(job, sp, log);
    // Other failures are final, since a new connection would not change a refusal by the server.
    if (!ok && job.m_reconnectNeeded) {
        log.logInfo("Reconnecting to the SMTP server and retrying...");
        if (abortedAt(sleepWithAbortCheck(500, pm, log))) return false;
        if (ensureSmtpSession(sp, log)) {
            bool aborted = false;
            // The text goes out again from its first byte, so the progress starts over; the
            // callback may abort here too.
            if (pm) pm->setAmountConsumed(0, &aborted, log);
            if (aborted) {
                log.logError("Aborted by application callback.");
            } else {
                // The first attempt may have recorded addresses already; without this they could
                // be listed twice after the retry.
                job.dropAddressesAfter(0, 0);
                ok = m_smtp.sendSmtpEmail(job, sp, log);
            }
        }
    }
    if (ok) pmp.consumeRemaining(log);
    takeAddressLists(job);
    m_smtp.setStatusFromResult(ok);
    return ok;
}

// Builds the mail in memory and sends it through sendEmailInner with the host exchanged for the
// length of the call. A bad address only sets built to false; the wrapper is still made, because
// releasing it is what frees the mail.
bool ClsMailMan::QuickSend(XString &from, XString &to, XString &subject, XString &body, XString &smtpHost,
                           ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "QuickSend");
    LogBase &log = getLog();
    m_smtp.setStatusSuccess();
    log.clearLastJsonData();

    _svEmailCommon *common = _svEmailCommon::createNewObject();
    Email2 *email = common ? Email2::createNewEmail(common) : nullptr;
    if (!email) {
        // With a reference count of zero no mail has taken hold of the common object, so it has to
        // be deleted here.
        if (common && common->getRefCount() == 0) delete common;
        logSuccessFailure(false);
        return false;
    }
    email->setHeaderField("Subject", subject.getUtf8(), log);
    DataBuffer text;
    StringBuffer contentType("text/plain");
    bool built =
        text.append(body.getUtf8(), body.getSizeUtf8()) && email->setBody(text, true, contentType, nullptr, log);
    if (!email->addRecipient(kRecipientTo, "", to.getUtf8(), log) || !email->setFromAddress(from.getUtf8(), log)) {
        log.logError("invalid email address");
        built = false;
    }
    ClsEmail *wrapper = ClsEmail::createFromEmail2(email);
    // Once the wrapper exists it owns the mail; if it could not be made, the mail must be deleted
    // by hand.
    if (!wrapper) delete email;
    bool ok = false;
    if (wrapper && built) {
        ProgressMonitorPtr pmp(event, static_cast<uint32_t>(m_heartbeatMs), static_cast<uint32_t>(m_percentDoneScale),
                               0);
        SocketParams sp(pmp.getPm());
        // The given host serves this one mail; the configured one comes back afterwards.
        StringBuffer savedHost, givenHost;
        // The new host is copied before the configured one is moved away, so a failed copy leaves
        // the setting as it was and skips the send.
        if (givenHost.setString(smtpHost.getUtf8())) {
            savedHost.takeSb(m_smtp.m_smtpHost);
            m_smtp.m_smtpHost.takeSb(givenHost);
            ok = sendEmailInner(wrapper, true, sp, log);
            if (ok) pmp.consumeRemaining(log);
            // Runs after success and failure alike; a return placed between the exchange and this
            // line would leave the wrong host in the settings.
            m_smtp.m_smtpHost.takeSb(savedHost);
        }
    }
    if (wrapper) wrapper->decRefCount();
    logSuccessFailure(ok);
    m_smtp.setStatusFromResult(ok);
    return ok;
}

} // namespace sarvik
