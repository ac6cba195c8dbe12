// Sending an e-mail object: the front door with its queue switch, the sending copy (fresh
// Message-ID, private "SVX-" fields turned into what they ask for, return receipt), the copy
// rendered straight into the connection during DATA, and the common sender with its one retry on
// a new connection.
#include <memory>

#include "platform/os/clock.h"
#include "sdk/core/clsstringarray.h"
#include "sdk/core/log.h"
#include "sdk/core/oshelpers.h"
#include "sdk/core/progress.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/mail/smtpconn.h"
#include "sdk/mime/clsemail.h"
#include "sdk/mime/email2.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

constexpr int32_t kRetryPauseMs = 500;

// The null test comes first because isValidObject is called through the pointer.
bool isValidEmail(ClsEmail *email) {
    return email && email->isValidObject();
}

} // namespace

// With the "SendQ" option set, the mail goes to a queue file and event is not used. Without it,
// SendEmail does its own locking and sets the status itself.
bool ClsMailMan::sendEmailOrQueue(ClsEmail *email, ProgressEvent *event) {
    if (!getLog().hasUncommonOption("SendQ")) return SendEmail(email, event, getLog());
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "SendQ");
    m_smtp.setStatusSuccess();
    const bool ok = sendQ(email, getLog());
    logSuccessFailure(ok);
    m_smtp.setStatusFromResult(ok);
    return ok;
}

bool ClsMailMan::SendEmail(ClsEmail *email, ProgressEvent *event, LogBase &log) {
    CritSecExitor lock(this);
    MethodLogInto method("SendEmail", log);
    m_smtp.setStatusSuccess();
    if (!isValidEmail(email)) {
        log.logError("Invalid Sarvik object arg.");
        m_smtp.setStatus("InternalFailure");
        return false;
    }
    CritSecExitor emailLock(email);
    // Tested again once the lock is held, because the object may have become invalid while this
    // thread waited for it.
    if (!isValidEmail(email)) {
        m_smtp.setStatus("InternalFailure");
        return false;
    }
    log.clearLastJsonData();
    m_badAddresses.removeAllObjects();
    m_goodAddresses.removeAllObjects();
    ProgressMonitorPtr pmp(event, static_cast<uint32_t>(m_heartbeatMs), static_cast<uint32_t>(m_percentDoneScale), 0);
    SocketParams sp(pmp.getPm());

    bool ok;
    StringBuffer listPath;
    if (email->getHeaderFieldQuiet("SVX-FileDistList", listPath) && !listPath.isEmpty()) {
        ClsStringArray *list = ClsStringArray::createNewObject();
        ok = list && list->loadFromFile(listPath.getString(), log);
        if (ok) {
            // Taken off for the send, since createEmailForSending treats this field as an error,
            // and put back whether or not the send worked, so the caller's e-mail keeps it. If the
            // list cannot be loaded, nothing is sent and the field is not touched.
            email->removeHeaderField("SVX-FileDistList");
            ok = sendToDL(list, email, sp, log);
            email->addHeaderField("SVX-FileDistList", listPath.getString(), log);
        }
        if (list) list->decRefCount();
    } else {
        ok = sendEmailInner(email, true, sp, log);
    }
    if (ok) pmp.consumeRemaining(log);
    logSuccessFailureTo(ok, log);
    m_smtp.setStatusFromResult(ok);
    return ok;
}

// Reads the envelope before the copy is made, so a bad sender or recipient list stops the call
// before the costlier work. The body is not rendered here: the job names this object as its
// assembler, and mimeAssembler writes the copy out during DATA.
bool ClsMailMan::sendEmailInner(ClsEmail *email, bool resetProgress, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "sendEmailInner");
    if (!isValidEmail(email)) {
        m_smtp.setStatus("InternalFailure");
        return false;
    }
    SmtpSend job;
    job.m_pipeliningAllowed = m_smtpPipelining;
    if (!email->getSmtpReversePath(job.m_reversePath, log)) {
        m_smtp.setStatus("NoFrom");
        log.logError("The sender address cannot be used as the SMTP reverse path; nothing was sent.");
        return false;
    }
    if (!email->getAllRecipientAddresses(job.m_recipients, log)) {
        m_smtp.setStatus("NoValidRecipients");
        log.logError("The recipients cannot be read from the e-mail; nothing was sent.");
        return false;
    }
    Email2 *copy = renderToMime_pt1(email, log);
    if (!copy) {
        log.logError("Failed to render to mime (1)");
        m_smtp.setStatus("RenderFailed");
        return false;
    }
    // From here the copy is held by this object, so a return added between this line and
    // deleteSendingCopy would leave it behind.
    takeSendingCopy(copy);
    job.m_assembler = this;
    StringBuffer domain;
    // Set when the Message-ID is generated and the machine has no domain name; it tells
    // nameMessageIdAfterConnection to make the ID again.
    if (m_autoGenMessageId && !getLocalDomainName(domain)) job.m_messageIdSource = email->getInternalEmail();
    const bool ok = sendMimeInner(job, resetProgress, sp, log);
    // mimeAssembler deletes the copy once it is rendered; this call covers a send that stopped
    // earlier, such as on a failed connection.
    deleteSendingCopy();
    return ok;
}

// The caller owns the returned copy and must delete it or pass it to takeSendingCopy.
Email2 *ClsMailMan::renderToMime_pt1(ClsEmail *email, LogBase &log) {
    LogContextExitor ctx(log, "renderToMime_pt1");
    Email2 *copy = createEmailForSending(email, log);
    if (!copy) {
        log.logError("Failed to prepare email");
        return nullptr;
    }
    // This is a warning and does not stop the send.
    if (copy->hasHeaderField("DKIM-Signature", log) || copy->hasHeaderField("DomainKey-Signature", log)) {
        log.logError("Warning: DKIM/DomainKey signatures will become invalid when email is sent by calling "
                     "SendEmail.");
        log.logError("DKIM signed email MUST be sent using the SendMimeBytes or SendMime methods.");
    }
    copy->removeHeaderField("return-path");
    return copy;
}

// Returns a new object that the caller owns, or null. The Message-ID is generated on the caller's
// own e-mail before the clone, so both carry the same one. The header changes further down are
// made to the copy, and the e-mail keeps its SVX- fields.
Email2 *ClsMailMan::createEmailForSending(ClsEmail *email, LogBase &log) {
    LogContextExitor ctx(log, "createEmailForSending");
    if (!isValidEmail(email)) return nullptr;
    Email2 *original = email->getInternalEmail();
    if (!original) {
        log.logError("Internal email is null");
        return nullptr;
    }
    if (m_autoGenMessageId) {
        log.logInfo("Auto-generating Message-ID");
        // An open connection names this machine by its local address when it has no domain name.
        StringBuffer literal;
        LogNull quiet;
        if (m_smtp.isConnected(quiet) && !m_smtp.localAddressLiteral(literal, quiet)) literal.clear();
        if (!original->generateMessageId(log, &literal)) return nullptr;
    } else {
        log.logInfo("Not auto-generating Message-ID");
    }
    // Binary bodies are borrowed: the copy lives only while the original is locked by this call.
    Email2 *copy;
    if (email->hasReplacementPatterns()) {
        copy = email->cloneWithReplacements(true, log);
        if (!copy) log.logError("Failed to clone with replacements.");
    } else {
        copy = original->clone_v3(true, log);
    }
    if (!copy) return nullptr;
    // Frees the copy on the early returns below and when a signed or encrypted e-mail takes its
    // place; copy goes on pointing to the same object.
    std::unique_ptr<Email2> owned(copy);

    StringBuffer value;
    if (copy->getHeaderFieldUtf8("SVX-ReturnReceipt", value, log) && value.equals("YES") &&
        !copy->hasHeaderField("Disposition-Notification-To", log)) {
        StringBuffer from, field("<");
        if (!copy->getFromAddress(from) || !field.append2(from.getString(), ">") ||
            !copy->setHeaderField("Disposition-Notification-To", field.getString(), log)) {
            log.logError("Failed to ask for a return receipt.");
            return nullptr;
        }
    }
    copy->removeHeaderField("SVX-ReturnReceipt");
    value.clear();
    if (copy->getHeaderFieldUtf8("SVX-FileDistList", value, log)) {
        log.logError("Error: Found SVX-FileDistList header that should not be present at this point in the email "
                     "sending process.");
        log.logDataSb("distListFilePath", value);
        // Removed so that the local file path does not leave with the mail; the send itself goes
        // on.
        copy->removeHeaderField("SVX-FileDistList");
    }
    copy->removeHeaderField("SVX-Bounce-Address");
    copy->removeHeaderField("Return-Path");
    value.clear();
    // Read before it is removed: the addresses become Bcc recipients of the copy, while the field
    // itself would show them to whoever gets the mail.
    if (copy->getHeaderFieldUtf8("SVX-Bcc", value, log) && !value.isEmpty())
        copy->addRecipientList(kRecipientBcc, value.getString(), log);
    copy->removeHeaderField("SVX-Bcc");

    if (copy->getSendSigned() || copy->getSendEncrypted()) {
        log.logDataBool("sendSigned", copy->getSendSigned());
        log.logDataBool("sendEncrypted", copy->getSendEncrypted());
        // The certificates given to the e-mail (its signer's, its recipients') join the session's.
        if (!mergeSysCertsFrom(*email, log)) return nullptr;
        // Built after the private fields are gone from the copy, so they are not part of what is
        // signed or encrypted. The receipt request is then set on the new object too, as that one
        // is sent in place of the copy.
        Email2 *secured = createSecureEmail(*email, *copy, log);
        StringBuffer receipt;
        if (secured && copy->getHeaderFieldUtf8("Disposition-Notification-To", receipt, log) &&
            !secured->setHeaderField("Disposition-Notification-To", receipt.getString(), log)) {
            delete secured;
            return nullptr;
        }
        return secured;
    }
    return owned.release();
}

// Renders straight into out, so the message is not first built as one text in memory. SMTP ends
// DATA with a line holding a single dot, so lines that begin with a dot need another in front;
// dotStuff passes that on.
bool ClsMailMan::mimeAssembler(_svOutput *out, bool dotStuff, _svIoParams &io, LogBase &log) {
    LogContextExitor ctx(log, "mimeAssembler");
    if (!out) {
        log.logError("out is null.");
        return false;
    }
    Email2 *copy = getSendingCopy();
    if (!copy) {
        log.logError("no email to assemble.");
        return false;
    }
    StringBuffer scratch;
    const bool ok = copy->assembleMimeBody(scratch, out, dotStuff, "SVX-", io, log, 0, false);
    deleteSendingCopy();
    return ok;
}

// Takes the same first step as a direct send, but writes into out with no dot-stuffing and leaves
// the sending copy of this object alone.
bool ClsMailMan::renderToMime(ClsEmail *email, StringBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "renderToMime");
    if (!isValidEmail(email)) return false;
    const uint32_t start = platform::getTickCount();
    out.clear();
    std::unique_ptr<Email2> copy(renderToMime_pt1(email, log));
    if (!copy) return false;
    // An estimate of 10000 bytes reserves 12048. Reserving in one step makes a shortage of memory
    // show before the rendering starts, and the upper limit keeps the size within 32 bits.
    const uint64_t estimate = copy->getMimeSizeEstimate(log) + 2048;
    log.logDataInt64("szMimeEstimate", static_cast<int64_t>(estimate));
    if (estimate >= 0xFFFFFFF0u || !out.ensureRoom(static_cast<size_t>(estimate))) {
        log.logError("Not enough memory for the MIME text.");
        return false;
    }
    _svIoParams io(nullptr);
    const bool ok = copy->assembleMimeBody(out, nullptr, false, "SVX-", io, log, 0, false);
    log.logElapsedMs("renderToMime", start);
    return ok;
}

// Without a domain name the machine introduces itself (EHLO) by the address literal of the
// connection, which exists only once the connection is open, and the mail is made before: its
// Message-ID, made again now, ends the same way, on the caller's e-mail as on the copy being sent.
bool ClsMailMan::nameMessageIdAfterConnection(SmtpSend &job, LogBase &log) {
    Email2 *copy = job.m_assembler ? job.m_assembler->getSendingCopy() : nullptr;
    StringBuffer literal, id;
    LogNull quiet;
    // Having nothing to rename counts as success: no source was set, there is no copy, or the
    // connection gives no address.
    if (!job.m_messageIdSource || !copy || !m_smtp.localAddressLiteral(literal, quiet)) return true;
    // The ID is made once, on the caller's e-mail, then read back and set on the copy. Generating
    // it on each separately could give two different IDs.
    if (job.m_messageIdSource->generateMessageId(log, &literal) &&
        job.m_messageIdSource->getHeaderFieldUtf8("Message-ID", id, log) &&
        copy->setHeaderField("Message-ID", id.getString(), log))
        return true;
    log.logError("Failed to name the Message-ID after the connection.");
    m_smtp.setStatus("RenderFailed");
    return false;
}

void ClsMailMan::takeAddressLists(SmtpSend &job) {
    // Copies: a job that sends several messages keeps collecting into its own lists.
    m_badAddresses.removeAllObjects();
    m_goodAddresses.removeAllObjects();
    for (int i = 0; i < job.m_badAddresses.getSize(); ++i)
        m_badAddresses.appendString(job.m_badAddresses.sbAt(i)->getString());
    for (int i = 0; i < job.m_goodAddresses.getSize(); ++i)
        m_goodAddresses.appendString(job.m_goodAddresses.sbAt(i)->getString());
}

// Connects, sends one job and tries at most once more on a new connection. With resetProgress
// false, the monitor's total and m_mimeSize stay as the caller left them.
bool ClsMailMan::sendMimeInner(SmtpSend &job, bool resetProgress, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "sendMimeInner");
    sp.clearResults();
    ProgressMonitor *pm = sp.getProgressMonitor();
    if (pm && resetProgress) {
        const int64_t recipients = job.m_recipients.getSize();
        int64_t total = 0;
        // A ready message gives its exact size, one still to be rendered an estimate. For 10000
        // bytes and 3 recipients the total is 10000 + 3 * kProgressPerRecipient +
        // kProgressPerSend.
        if (!job.m_mimeData.isEmpty()) {
            job.m_mimeSize = job.m_mimeData.getSize();
            total = static_cast<int64_t>(job.m_mimeSize) + kProgressPerRecipient * recipients + kProgressPerSend;
        } else if (job.m_assembler && job.m_assembler->getSendingCopy()) {
            job.m_mimeSize = job.m_assembler->getSendingCopy()->getMimeSizeEstimate(log);
            total = kProgressPerRecipient * recipients + static_cast<int64_t>(job.m_mimeSize) + kProgressPerSend;
        }
        job.m_progressTotal = total;
        if (log.isVerbose()) log.logDataInt64("progressTotal", total);
        pm->progressReset(total, log);
    }
    resolveTlsConflict();
    if (!checkEnvelope(job, log)) return false;
    auto aborted = [&]() {
        // An abort noted earlier counts as much as one the callback asks for now; both end in the
        // same status and flag.
        if (!sp.m_aborted && !(pm && pm->abortCheck(log))) return false;
        m_smtp.setStatus("Aborted");
        sp.m_aborted = true;
        log.logError("SMTP send aborted by application callback");
        return true;
    };
    if (!ensureSmtpSession(sp, log) || !nameMessageIdAfterConnection(job, log)) return false;
    if (aborted()) return false;
    // Replaces the value sendEmailInner put in the job: before Windows 8, pipelining stays off
    // whatever the setting says.
    job.m_pipeliningAllowed = m_smtpPipelining && !WindowsVersion().isBeforeWindows8();

    // The job may already hold addresses from earlier messages. If it had 2 good ones and the
    // failed attempt added 1, the retry first drops the list back to 2, so this message's
    // addresses are not listed twice.
    const int badBefore = job.m_badAddresses.getSize();
    const int goodBefore = job.m_goodAddresses.getSize();
    bool ok = m_smtp.sendSmtpEmail(job, sp, log);
    if (!ok && job.m_reconnectNeeded) {
        log.logInfo("Reconnecting to the SMTP server and retrying...");
        job.m_reconnectNeeded = false;
        job.dropAddressesAfter(badBefore, goodBefore);
        // An abort can arrive during the pause; setting the flag lets aborted() on the next line
        // log it and set the status.
        if (sleepWithAbortCheck(kRetryPauseMs, pm, log)) sp.m_aborted = true;
        if (aborted()) return false;
        // The new connection may have another local address, so the Message-ID is named again
        // before the second attempt.
        if (ensureSmtpSession(sp, log) && nameMessageIdAfterConnection(job, log)) {
            if (aborted()) return false;
            ok = m_smtp.sendSmtpEmail(job, sp, log);
        }
    }
    takeAddressLists(job);
    return ok;
}

} // namespace sarvik
