// Sending one message to a list of addresses: an e-mail object one address at a time or in Bcc
// batches of 100, a MIME text in batches of 100 recipients on one connection. A refused address
// does not stop the run; a broken connection or an abort does.
#include "sdk/core/clsstringarray.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/mail/smtpconn.h"
#include "sdk/mime/clsemail.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

constexpr int kBatchSize = 100;

// Keeps AllOrNone off for a run and puts it back on every way out.
class AllOrNoneOff {
public:
    explicit AllOrNoneOff(bool &flag) : m_flag(flag), m_saved(flag) { m_flag = false; }
    ~AllOrNoneOff() { m_flag = m_saved; }
    AllOrNoneOff(const AllOrNoneOff &) = delete;
    AllOrNoneOff &operator=(const AllOrNoneOff &) = delete;

private:
    bool &m_flag;
    bool m_saved;
};

void clearRecipients(ClsEmail *email) {
    email->clearTo();
    email->clearCc();
    email->clearBcc();
}

// Separates a lost connection or an abort from a refusal by the server. The list loops stop at the
// first kind, since the remaining addresses could not be reached over that connection.
bool brokenConnection(SocketParams &sp) {
    return sp.m_aborted || sp.m_timedOut || sp.m_fatalError;
}

// The total is one share per message plus one per address. 250 addresses in batches give messages
// = 3, so the text size and kProgressPerSend count three times and kProgressPerRecipient 250
// times.
void resetProgressForList(ProgressMonitor *pm, uint32_t mimeSize, int addresses, int messages, LogBase &log) {
    if (!pm) return;
    const int64_t total =
        (static_cast<int64_t>(mimeSize) + kProgressPerSend) * messages + kProgressPerRecipient * addresses;
    log.logDataInt64("progressTotal", total);
    pm->progressReset(total, log);
}

} // namespace

// Locks the mail session, the e-mail and the list in this order and holds them for the whole run,
// because sendToDL rewrites the recipients of the caller's e-mail object and reads the list by
// index.
bool ClsMailMan::SendToDistributionList(ClsEmail *email, ClsStringArray *list, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "SendToDistributionList");
    LogBase &log = getLog();
    m_smtp.setStatusSuccess();
    if (!email || !email->isValidObject() || !list || !list->isValidObject()) {
        log.logError("Invalid Sarvik object arg.");
        m_smtp.setStatus("InternalFailure");
        return false;
    }
    CritSecExitor emailLock(email);
    CritSecExitor listLock(list);
    log.clearLastJsonData();
    autoFix(log);
    m_badAddresses.removeAllObjects();
    m_goodAddresses.removeAllObjects();
    // An empty list has to be stopped here: sendToDL logs it but returns true.
    if (list->get_Count() == 0) {
        m_smtp.setStatus("Failed");
        log.logError("Distribution list is empty.");
        logSuccessFailure(false);
        return false;
    }
    ProgressMonitorPtr pmp(event, static_cast<uint32_t>(m_heartbeatMs), static_cast<uint32_t>(m_percentDoneScale), 0);
    SocketParams sp(pmp.getPm());
    const bool ok = sendToDL(list, email, sp, log);
    if (ok) pmp.consumeRemaining(log);
    m_smtp.setStatusFromResult(ok);
    logSuccessFailure(ok);
    return ok;
}

// Prepares one SmtpSend that the chosen loop reuses for its messages: the sender is fixed once,
// recipients and text are filled in per message. The e-mail object loses its own To, Cc and Bcc
// addresses, and nothing here puts them back.
bool ClsMailMan::sendToDL(ClsStringArray *list, ClsEmail *email, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "sendToDL");
    if (!email || !email->isValidObject()) return false;
    const int n = list->get_Count();
    if (n == 0) {
        log.logError("The distribution list is empty");
        return true;
    }
    sp.clearResults();
    clearRecipients(email);
    SmtpSend job;
    job.m_pipeliningAllowed = m_smtpPipelining;
    if (!email->getSmtpReversePath(job.m_reversePath, log)) {
        m_smtp.setStatus("NoFrom");
        return false;
    }
    // With the flag left on, one refused address could cost a whole batch its message.
    AllOrNoneOff allOrNone(m_smtp.m_allOrNone);
    StringBuffer mime;
    // The monitor needs a total before the first send, so the message is rendered once with the
    // first address to measure it. Index 0 exists, as n is not zero here.
    if (ProgressMonitor *pm = sp.getProgressMonitor()) {
        XString first(list->getStringAt(0));
        email->AddMultipleTo(first);
        if (!renderToMime(email, mime, log)) {
            log.logError("Failed to render email object to MIME (0)");
            return false;
        }
        // Single sending makes one message per address; otherwise the division rounds up, so 250
        // addresses give (250 + 99) / 100 = 3.
        resetProgressForList(pm, mime.getSize(), n, m_sendIndividual ? n : (n + kBatchSize - 1) / kBatchSize, log);
    }
    const bool ok = m_sendIndividual ? sendToListIndividually(list, email, job, mime, sp, log)
                                     : sendToListInBatches(list, email, job, mime, sp, log);
    takeAddressLists(job);
    return ok;
}

// Renders a fresh message for each address, so every recipient stands alone in the To field. After
// a refusal the loop goes on; the return value is that of the last send made.
bool ClsMailMan::sendToListIndividually(ClsStringArray *list, ClsEmail *email, SmtpSend &job, StringBuffer &mime,
                                        SocketParams &sp, LogBase &log) {
    bool ok = false;
    for (int i = 0; i < list->get_Count(); ++i) {
        clearRecipients(email);
        XString address(list->getStringAt(i));
        email->AddMultipleTo(address);
        mime.clearKeepMemory();
        if (!renderToMime(email, mime, log)) {
            log.logError("Failed to render email object to MIME");
            return false;
        }
        job.m_recipients.removeAllObjects();
        if (!email->getAllRecipientAddresses(job.m_recipients, log)) job.m_recipients.removeAllObjects();
        // The job only borrows the text, so mime must stay untouched until the send returns. The
        // pointer is set anew after each render because the buffer may have moved.
        job.m_mimeData.borrowData(mime.getString(), mime.getSize());
        // The status is read after a failure to recognise a refusal; a leftover NoValidRecipients
        // from an earlier address would make a different failure look like one.
        m_smtp.setStatusSuccess();
        ok = sendMimeInner(job, false, sp, log);
        if (ok) continue;
        if (brokenConnection(sp)) {
            sp.logResults("sendToDistList", log);
            log.logError("Failed to send to email address in distribution list.");
            return false;
        }
        // The server refused the address: the others still get their message.
        if (!m_smtp.getStatus().equals("NoValidRecipients")) return false;
    }
    return ok;
}

bool ClsMailMan::sendToListInBatches(ClsStringArray *list, ClsEmail *email, SmtpSend &job, StringBuffer &mime,
                                     SocketParams &sp, LogBase &log) {
    bool ok = false;
    const int n = list->get_Count();
    int inBatch = 0;
    for (int i = 0; i < n; ++i) {
        XString address(list->getStringAt(i));
        email->AddMultipleBcc(address);
        // Goes on collecting until the batch is full or the list ends. With 250 addresses the
        // sends happen at i = 99, 199 and 249.
        if (++inBatch < kBatchSize && i < n - 1) continue;
        inBatch = 0;
        mime.clearKeepMemory();
        if (!renderToMime(email, mime, log)) {
            log.logError("Failed to render email object to MIME");
            return false;
        }
        job.m_recipients.removeAllObjects();
        if (!email->getAllRecipientAddresses(job.m_recipients, log)) job.m_recipients.removeAllObjects();
        job.m_mimeData.borrowData(mime.getString(), mime.getSize());
        m_smtp.setStatusSuccess();
        ok = sendMimeInner(job, false, sp, log);
        if (!ok && brokenConnection(sp)) {
            sp.logResults("sendToDistListBcc", log);
            log.logError("Failed to send to email address in distribution list (BCC)");
            return false;
        }
        if (!ok && !m_smtp.getStatus().equals("NoValidRecipients")) return false;
        // Otherwise the next batch would carry these addresses as well and they would get the
        // message twice.
        clearRecipients(email);
    }
    return ok;
}

bool ClsMailMan::SendMimeToList(XString &from, XString &listPath, XString &mime, ProgressEvent *event) {
    CritSecExitor lock(this);
    m_badAddresses.removeAllObjects();
    m_goodAddresses.removeAllObjects();
    LogContextExitor ctx(this, "SendMimeToList");
    LogBase &log = getLog();
    m_smtp.setStatusSuccess();
    resolveTlsConflict();
    log.clearLastJsonData();
    ProgressMonitorPtr pmp(event, static_cast<uint32_t>(m_heartbeatMs), static_cast<uint32_t>(m_percentDoneScale), 0);
    StringBuffer text, sender;
    const bool copied = text.setSb(mime.getAnsiSb()) && sender.setString(from.getUtf8());

    bool ok = false;
    ClsStringArray *list = ClsStringArray::createNewObject();
    if (list) {
        // Both options are set before the file is loaded, so that they apply to the lines as they
        // come in and a repeated address is kept once.
        list->put_Unique(true);
        list->put_Trim(true);
    }
    if (!copied || !list || !list->loadFromFile(listPath.getUtf8(), log)) {
        m_smtp.setStatus("Failed");
    } else {
        SocketParams sp(pmp.getPm());
        // The session has to stand before the batch loop starts, because sendMimeToDistList sends
        // on the open connection and does not open one itself.
        if (ensureSmtpSession(sp, log)) ok = sendMimeToDistList(list, sender, text, sp, log);
    }
    if (list) list->decRefCount();
    m_smtp.setStatusFromResult(ok);
    logSuccessFailure(ok);
    return ok;
}

// Text and sender are the same for every batch, so they are set once and only the recipients
// change. An empty list is logged but counts as success. A failure that leaves the connection
// usable does not stop the loop, and the result is that of the last batch.
bool ClsMailMan::sendMimeToDistList(ClsStringArray *list, const StringBuffer &from, const StringBuffer &mime,
                                    SocketParams &sp, LogBase &log) {
    sp.clearResults();
    const int n = list->get_Count();
    if (n == 0) {
        log.logError("The distribution list is empty.");
        return true;
    }
    resetProgressForList(sp.getProgressMonitor(), mime.getSize(), n, (n + kBatchSize - 1) / kBatchSize, log);
    SmtpSend job;
    job.m_pipeliningAllowed = m_smtpPipelining;
    if (!job.m_reversePath.setSb(from)) return false;
    job.m_mimeData.borrowData(mime.getString(), mime.getSize());
    bool ok = true;
    for (int i = 0; i < n; ++i) {
        if (!job.m_recipients.appendString(list->getStringAt(i))) {
            log.logError("Out of memory while collecting the recipients.");
            return false;
        }
        // A list of exactly 100 addresses is sent once, at i = 99; no empty batch follows.
        if (job.m_recipients.getSize() < kBatchSize && i < n - 1) continue;
        // Batches share the open connection: no reconnect and no retry here.
        ok = m_smtp.sendSmtpEmail(job, sp, log);
        job.m_recipients.removeAllObjects();
        if (!ok && brokenConnection(sp)) {
            sp.logResults("sendMimeToDistList", log);
            return false;
        }
    }
    takeAddressLists(job);
    return ok;
}

} // namespace sarvik
