// The POP3 methods of the mail session that download messages (e-mail objects, header-only e-mails
// or MIME text) and delete them. Collections return what they gathered when one message fails;
// DELE marks take effect only when the session ends with QUIT.
#include "platform/os/clock.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/clsstringarray.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/mime/clsemail.h"
#include "sdk/mime/clsemailbundle.h"
#include "sdk/mime/expression.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

constexpr int kExchange = 20;     // progress units of one command and its reply
constexpr int kNoSizeTotal = 200; // the progress total of a message whose size is 0

void noUidlHeader(LogBase &log) {
    log.logError("No X-UIDL header found");
    log.logInfo("Only an e-mail fetched from this POP3 mailbox carries the X-UIDL header that names it there.");
}

// Starts a new progress count. A null monitor is accepted here and in the helpers below, so
// callers need not test for an application without progress events. holdFinal can only switch the
// hold on; the bulk downloads of full messages ask for it.
void resetProgress(ProgressMonitor *pm, int64_t total, bool holdFinal, LogBase &log) {
    if (!pm) return;
    pm->progressReset(total, log);
    if (holdFinal) pm->setHoldFinalPercent(true);
}

// Verbose: what the progress monitor has still to count and has counted.
void logProgressAmounts(ProgressMonitor *pm, const char *remainingName, LogBase &log) {
    // A null remainingName leaves out the first amount and logs only what was consumed.
    if (!pm || !log.isVerbose()) return;
    if (remainingName) log.logDataInt64(remainingName, pm->getRemaining());
    log.logDataInt64("ProgressAmountConsumed", pm->getConsumed());
}

// True when the application asked to stop.
bool consumeUnits(ProgressMonitor *pm, int64_t units, bool checkAbort, LogBase &log) {
    // With checkAbort false the units are counted without a heartbeat and the result is false, so
    // such a caller does not learn of an abort here.
    if (!pm) return false;
    if (!checkAbort) {
        (void)pm->consumeProgressNoHeartbeat(units, log);
        return false;
    }
    return pm->consumeProgress(units, log);
}

// One message's transfer: its listed size, or a fixed total for a size of 0.
void resetForMessage(ProgressMonitor *pm, int size, LogBase &log) {
    // A size of 1500 gives a total of 1500. A size of 0, or the negative value of an unknown size,
    // gives 200, so the total is never 0.
    resetProgress(pm, size > 0 ? size : kNoSizeTotal, false, log);
}

// The totals are estimates, so a successful run ends by consuming whatever the transfer itself did
// not count. Runs that return early on a failure skip this.
void consumeRest(ProgressMonitor *pm, LogBase &log) {
    if (pm) pm->consumeRemaining(log);
}

bool aborted(ProgressMonitor *pm, LogBase &log) {
    return pm && pm->isAborted(log);
}

ClsEmailBundle *emptyBundle() {
    return ClsEmailBundle::createNewObject();
}

// Each UIDL's e-mail, fetched by fetchOne(message number), into a new bundle. An unknown UIDL is
// skipped and a failed fetch ends the run; either makes the result partial.
template <class FetchOne>
ClsEmailBundle *bundleOfUidls(Pop3 &pop, ClsStringArray *uidls, ProgressMonitor *pm, bool &partial, LogBase &log,
                              FetchOne fetchOne) {
    // Looks only in the UIDL map and never asks the server, so the caller must have fetched the
    // UIDL listing first. With three UIDLs of which the second is unknown, the bundle holds two
    // e-mails and partial is true.
    ClsEmailBundle *bundle = emptyBundle();
    if (!bundle) return nullptr;
    const int count = uidls->get_Count();
    for (int i = 0; i < count; ++i) {
        const StringBuffer uidl(uidls->getStringAt(i));
        const int n = pop.msgNumFromMap(uidl);
        // Message numbers start at 1, so anything lower means that the map has no such UIDL. The
        // units of the missing exchange are still consumed to keep the percentage moving, and an
        // abort noticed there ends the loop.
        if (n < 1) {
            log.logDataSb("UidlNotFound", uidl);
            partial = true;
            if (consumeUnits(pm, kExchange, true, log)) break;
            continue;
        }
        if (log.isVerbose()) {
            log.logDataSb("FetchingUidl", uidl);
            log.logDataLong("msgNum", n);
        }
        ClsEmail *email = fetchOne(n);
        // The e-mails gathered so far are handed over. The remaining units are not consumed, so
        // progress does not run to its end for a broken run.
        if (!email) {
            partial = true;
            return bundle;
        }
        (void)bundle->appendEmail(email, log);
        logProgressAmounts(pm, nullptr, log);
    }
    if (pm && log.isVerbose()) log.logDataInt64("ResidualProgressAmountRemaining", pm->getRemaining());
    consumeRest(pm, log);
    return bundle;
}

// The e-mail's X-UIDL, trimmed, read under its lock.
void emailUidl(ClsEmail *email, StringBuffer &out) {
    // The lock covers only this copy, so the e-mail is not held during the network traffic that
    // follows in the callers.
    CritSecExitor lock(email);
    // A missing header is an expected case here: out stays empty, and the callers log it in their
    // own words.
    LogNull quiet;
    out.clear();
    (void)email->getHeaderField("X-UIDL", out, quiet);
    // The UIDL serves as a lookup key, so stray blanks around it would miss the entry. A header of
    // blanks alone counts as no UIDL.
    out.trimWhitespace();
}

} // namespace

// ---- shared steps ----

bool ClsMailMan::mailboxStat(SocketParams &sp, int &count, LogBase &log) {
    // The total size is required by the call but dropped; the callers want the count, or just
    // proof that the mailbox answers.
    uint32_t size = 0;
    return m_pop3.getMailboxStat(sp, log, count, size);
}

// The size the by-number fetches need; a LIST that fails is not fatal, a LIST that names no size is.
bool ClsMailMan::sizeByNumber(int msgNum, const char *error, SocketParams &sp, LogBase &log) {
    // A known size costs no command. After a failed LIST the result is true with the size still
    // unknown, and resetForMessage then falls back on its fixed total. The one false case is a
    // LIST that succeeded and still left the size negative.
    if (m_pop3.msgSize(msgNum) >= 0 || !m_pop3.listOneMessage(msgNum, sp, log) || m_pop3.msgSize(msgNum) >= 0)
        return true;
    log.logError(error);
    log.logDataLong("msgNum", msgNum);
    return false;
}

// Fetches those of the requested listings that m_pop3 still lacks and returns whether the caller
// can go on. Sizes come first, and a failure there is always fatal.
bool ClsMailMan::needsPop3Listings(SocketParams &sp, bool sizes, bool uidls, bool uidlFailureIsFatal, LogBase &log) {
    if (sizes && m_pop3.needsSizes() && !m_pop3.listAll(sp, log)) return false;
    if (!uidls || !m_pop3.needsUidls()) return true;
    bool notSupported = false;
    if (m_pop3.pop3_getAllUidls(sp, log, notSupported, nullptr)) return true;
    // A server without UIDL support is tolerated unless the caller works by UIDL. Any other UIDL
    // failure gives false: with notSupported false, uidlFailureIsFatal makes no difference.
    return notSupported && !uidlFailureIsFatal;
}

// Whether the e-mail passes the filter; one that does not is released.
bool ClsMailMan::keepsEmail(ClsEmail *email, LogBase &log) {
    // Takes over the e-mail when it answers false: the object has been released by then and the
    // caller must not touch it. On true the caller still owns it. An empty filter accepts
    // everything without evaluating an expression.
    if (m_filter.isEmpty()) return true;
    _svExpression expr(m_filter.getString());
    Email2 *inner = email->getInternalEmail();
    // An e-mail without an inner object cannot be evaluated and is treated as not matching.
    if (inner && expr.evaluate(*inner, log)) return true;
    email->releaseIfValid();
    return false;
}

// ---- header bundles ----

ClsEmailBundle *ClsMailMan::fetchHeaders(int bodyLines, int first, int last, SocketParams &sp, bool &partial,
                                         LogBase &log) {
    // Message numbers here are 1-based and both ends are included. The range is widened to at
    // least one message, so callers must handle an empty mailbox themselves. Null means that
    // nothing was started; a failure in the middle returns the bundle with partial set.
    partial = false;
    if (first < 1) first = 1;
    if (last < first) last = first;
    ProgressMonitor *pm = sp.getProgressMonitor();
    // One exchange for each header and one for each listing still to be fetched. Messages 1 to 5
    // with both listings missing give 20 * 5 + 20 * 2 = 140. The sum must be made before the
    // listings arrive, because needsSizes and needsUidls tell what is still missing.
    resetProgress(pm, int64_t(kExchange) * (last - first + 1) + kExchange * (m_pop3.needsSizes() + m_pop3.needsUidls()),
                  false, log);
    Pop3ProgressAmounts amounts(m_pop3, 10);
    // Headers are fetched by number here, so a server that does not support UIDL is acceptable.
    if (!needsPop3Listings(sp, true, true, false, log)) return nullptr;
    if (m_filter.isEmpty())
        log.logInfo("No filter applied.");
    else
        log.logDataSb("filter", m_filter);
    ClsEmailBundle *bundle = emptyBundle();
    if (!bundle) return nullptr;
    for (int n = first; n <= last; ++n) {
        ClsEmail *email = m_pop3.fetchSingleHeader(bodyLines, n, sp, log);
        if (!email) {
            partial = true;
            return bundle;
        }
        // The filter is applied after the download, since it needs the parsed header. A rejected
        // e-mail was released by keepsEmail and does not make the result partial.
        if (keepsEmail(email, log)) (void)bundle->appendEmail(email, log);
    }
    consumeRest(pm, log);
    return bundle;
}

// Reads the headers from message 1 upward, with the time of each stage logged. A partial result is
// returned as a bundle like a complete one and logged as a success.
ClsEmailBundle *ClsMailMan::GetAllHeaders(int bodyLines, ProgressEvent *event) {
    MailMethodFrame f(this, "GetAllHeaders", event);
    LogBase &log = getLog();
    log.logDataLong("numBodyLines", bodyLines);
    uint32_t start = platform::getTickCount();
    const bool inSession = pop3TransactionFor(f.sp, log);
    log.logElapsedMs("ensureTransactionState", start);
    if (!inSession) return nullptr;
    int count = 0;
    start = platform::getTickCount();
    const bool counted = mailboxStat(f.sp, count, log);
    log.logElapsedMs("getNumMessages", start);
    if (!counted) {
        logSuccessFailure(false);
        return nullptr;
    }
    log.logDataLong("numMessagesOnPopServer", count);
    log.logDataLong("maxCountProperty", m_maxCount);
    // The first MaxCount messages (CopyMail takes the last ones).
    const int n = m_maxCount != 0 && m_maxCount < count ? m_maxCount : count;
    bool partial = false;
    start = platform::getTickCount();
    // The test for n > 0 is needed because fetchHeaders raises last to first: for an empty mailbox
    // it would otherwise ask for message 1.
    ClsEmailBundle *bundle = n > 0 ? fetchHeaders(bodyLines, 1, n, f.sp, partial, log) : emptyBundle();
    log.logElapsedMs("fetchHeaders", start);
    if (bundle) logSuccessFailure(true);
    return bundle;
}

ClsEmailBundle *ClsMailMan::GetHeaders(int bodyLines, int firstIndex, int lastIndex, ProgressEvent *event) {
    MailMethodFrame f(this, "GetHeaders", event);
    LogBase &log = getLog();
    log.logDataStr("popHostname", m_pop3.getHostname());
    if (!pop3TransactionFor(f.sp, log)) return nullptr;
    int count = 0;
    if (!mailboxStat(f.sp, count, log)) return nullptr;
    // Must come before the clamp, which for a count of 0 would turn index 0 into -1.
    if (count < 1) return emptyBundle();
    // The indexes are 0-based.
    auto clamp = [count](int i) { return i > count - 1 ? count - 1 : (i < 0 ? 0 : i); };
    // With 10 messages, the indexes 7 and 50 become 7 and 9, and the messages 8 to 10 are fetched.
    firstIndex = clamp(firstIndex);
    lastIndex = clamp(lastIndex);
    bool partial = false;
    // A last index below the first is raised to it, so the indexes 5 and 2 fetch message 6 alone.
    // The + 1 turns the 0-based indexes into POP3 numbers.
    return fetchHeaders(bodyLines, firstIndex + 1, (lastIndex > firstIndex ? lastIndex : firstIndex) + 1, f.sp, partial,
                        log);
}

ClsEmail *ClsMailMan::FetchSingleHeader(int bodyLines, int msgNum, ProgressEvent *event) {
    MailMethodFrame f(this, "FetchSingleHeader", event);
    LogBase &log = getLog();
    log.logDataLong("msgNum", msgNum);
    if (!pop3TransactionFor(f.sp, log)) return nullptr;
    StringBuffer uidl;
    // What is already known about the message decides which commands are sent: a missing size
    // costs a LIST and a missing UIDL a UIDL command, both before the header itself.
    const bool uidlCached = m_pop3.getUidlAt(msgNum, uidl);
    const bool sizeCached = m_pop3.msgSize(msgNum) >= 0;
    ProgressMonitor *pm = f.sp.getProgressMonitor();
    // Each missing item adds one exchange to that of the header: with neither cached, 20 * 3 = 60;
    // with both cached, 20.
    resetProgress(pm, kExchange * (1 + !uidlCached + !sizeCached), false, log);
    Pop3ProgressAmounts amounts(m_pop3, 10);
    // A failure of either command ends the call, so a header is not returned for a message whose
    // size or UIDL the server would not give.
    if (!sizeCached && !m_pop3.listOneMessage(msgNum, f.sp, log)) return nullptr;
    if (!uidlCached && !m_pop3.uidlOneMessage(msgNum, f.sp, log)) return nullptr;
    ClsEmail *email = m_pop3.fetchSingleHeader(bodyLines, msgNum, f.sp, log);
    if (email) {
        consumeRest(pm, log);
        logSuccessFailure(true);
    }
    return email;
}

ClsEmail *ClsMailMan::FetchSingleHeaderByUidl(int bodyLines, XString &uidlText, ProgressEvent *event) {
    MailMethodFrame f(this, "FetchSingleHeader", event);
    LogBase &log = getLog();
    StringBuffer uidl(uidlText.getUtf8());
    log.logDataSb("uidl", uidl);
    if (!pop3TransactionFor(f.sp, log)) return nullptr;
    int n = m_pop3.msgNumFromMap(uidl);
    ProgressMonitor *pm = f.sp.getProgressMonitor();
    // A UIDL that is not in the map needs a lookup as well, so the total is 40 instead of 20.
    resetProgress(pm, n < 0 ? 2 * kExchange : kExchange, false, log);
    Pop3ProgressAmounts amounts(m_pop3, 10);
    if (n < 0) {
        bool listed = false;
        // Asks the server only when the map has no entry. This method treats every miss as a
        // failure and does not look at listed.
        n = m_pop3.lookupMsgNumByUidl(uidl, listed, f.sp, log);
        if (n < 0) {
            log.logError("Failed to get message number by UIDL");
            return nullptr;
        }
    }
    if (m_pop3.msgSize(n) < 0) {
        // Whether the size is known can be checked only once the number is, after the total was
        // set. The extra LIST is therefore added now, for example 40 + 20 = 60.
        if (pm) pm->addToTotal(kExchange);
        if (!m_pop3.listOneMessage(n, f.sp, log)) return nullptr;
    }
    ClsEmail *email = m_pop3.fetchSingleHeader(bodyLines, n, f.sp, log);
    if (email) {
        consumeRest(pm, log);
        logSuccessFailure(true);
    }
    return email;
}

// The counterpart of fetchHeaders for messages named by UIDL. The listings are completed here, and
// bundleOfUidls then walks the list and calls back for each number it finds.
ClsEmailBundle *ClsMailMan::fetchHeadersByUidl(ClsStringArray *uidls, int bodyLines, SocketParams &sp, bool &partial,
                                               LogBase &log) {
    partial = false;
    const int count = uidls->get_Count();
    ProgressMonitor *pm = sp.getProgressMonitor();
    // Three UIDLs with only the UIDL listing missing give 20 * 3 + 20 = 80.
    resetProgress(pm, int64_t(kExchange) * count + kExchange * (m_pop3.needsSizes() + m_pop3.needsUidls()), false, log);
    Pop3ProgressAmounts amounts(m_pop3, 10);
    // UIDL failure is fatal here, unlike in fetchHeaders: without the map no message could be
    // found.
    if (!needsPop3Listings(sp, true, true, true, log)) return nullptr;
    return bundleOfUidls(m_pop3, uidls, pm, partial, log,
                         [&](int n) { return m_pop3.fetchSingleHeader(bodyLines, n, sp, log); });
}

ClsEmailBundle *ClsMailMan::FetchMultipleHeaders(ClsStringArray *uidls, int bodyLines, ProgressEvent *event) {
    MailMethodFrame f(this, "FetchMultipleHeaders", event);
    LogBase &log = getLog();
    // The argument is checked before the session is touched, so a bad list causes no network
    // traffic.
    if (!checkObjectArg(uidls, log)) return nullptr;
    if (!pop3TransactionFor(f.sp, log)) return nullptr;
    int count = 0;
    if (!mailboxStat(f.sp, count, log)) {
        logSuccessFailure(false);
        return nullptr;
    }
    bool partial = false;
    ClsEmailBundle *bundle = fetchHeadersByUidl(uidls, bodyLines, f.sp, partial, log);
    if (bundle) logSuccessFailure(true);
    return bundle;
}

// ---- full e-mails by number ----

// After a fetch failed: a new connection, listed again (the sizes for the size limit, and the
// UIDLs that find the run's messages and name the e-mails), with the marks of the closed one made
// again. The closed connection ends without QUIT, so the server dropped them.
bool ClsMailMan::reconnectForRun(bool byUidl, SocketParams &sp, LogBase &log) {
    Pop3Marks marks;
    // The marks belong to the connection about to be closed, so they are copied out first. If that
    // fails, the old connection is left as it is.
    if (!m_pop3.pendingMarks(marks)) return false;
    (void)m_pop3.closePopConnection(sp.getProgressMonitor(), log);
    // The order matters: the new session must exist before it can be listed, and the marks are
    // made again last, when the new numbers are known. With byUidl the UIDL listing is mandatory,
    // since the run finds its messages through it. Any failing step ends the attempt.
    return ensurePop3Transaction(sp, log) && m_pop3.listMailbox(sp, log) &&
           (!byUidl || needsPop3Listings(sp, false, true, true, log)) && m_pop3.markAgain(marks, sp, log);
}

// Message k of a CopyMail or TransferMail run (k: its number on the run's first connection), with
// msgNum set to its number now: the number its UIDL has in this connection's listing, else k.
// skipped: the message is gone or above the size limit. A failure other than an abort reconnects
// and tries once more.
ClsEmail *ClsMailMan::fetchRunMessage(int k, const Pop3Uidls &listed, SocketParams &sp, int &msgNum, bool &skipped,
                                      LogBase &log) {
    // Has three outcomes: an e-mail, null with skipped true (go on with the next message), or null
    // with skipped false (the fetch failed or was aborted).
    skipped = false;
    SystemCerts *certs = getSystemCerts();
    if (!certs) return nullptr;
    // listed is the caller's copy from the first connection, so the entry stays valid and
    // unchanged when a reconnect replaces the listing inside m_pop3. It is empty when the server
    // has no UIDLs, and k is then used as it stands.
    const auto listedUidl = listed.find(k);
    // Two rounds at most: the second starts with retried true, which makes the return below
    // unconditional.
    for (bool retried = false;; retried = true) {
        // Worked out anew in each round. If message 5 fails and another client has removed message
        // 2 before the reconnect, the UIDL of 5 now leads to number 4, and 4 is what the caller
        // gets in msgNum.
        msgNum = listedUidl == listed.end() ? k : m_pop3.msgNumFromMap(listedUidl->second);
        // The run starts at 1 or above, so k itself never gets here. A number below 1 comes from
        // the map, which means that listedUidl points to an entry and may be read.
        if (msgNum < 1) {
            log.logInfo("A message of the earlier connection is no longer in the mailbox; skipped.");
            log.logDataSb("uidl", listedUidl->second);
        } else if (m_sizeLimit != 0 && m_pop3.msgSize(msgNum) > m_sizeLimit) {
            // A limit of 0 means no limit. An unknown size is negative and therefore passes.
            // Setting msgNum to -1 lets the test below treat both reasons for skipping alike.
            log.logDataLong("aboveSizeLimit", msgNum);
            msgNum = -1;
        }
        skipped = msgNum < 1;
        if (skipped) return nullptr;
        ClsEmail *email = m_pop3.fetchSingleFull(msgNum, m_unwrapSecurity, certs, sp, log);
        // The tests run from left to right, so the reconnect is reached only after a first failure
        // that was not an abort. If it fails too, the null email is returned.
        if (email || retried || aborted(sp.getProgressMonitor(), log) || !reconnectForRun(!listed.empty(), sp, log))
            return email;
    }
}

// The core of CopyMail and TransferMail. Sizes and UIDLs are listed first, then each message is
// fetched, filtered, put into the bundle and, for a transfer, marked for deletion. Marking comes
// last so that a message is not deleted before the caller has it.
ClsEmailBundle *ClsMailMan::fetchFullEmails(int first, int last, SocketParams &sp, bool deleteThem, bool &partial,
                                            LogBase &log) {
    partial = false;
    if (first < 1) first = 1;
    if (last < first) last = first;
    // The sizes must be there before the total is summed and before fetchRunMessage compares them
    // with the size limit.
    if (m_pop3.needsSizes() && !m_pop3.listAll(sp, log)) return nullptr;
    ProgressMonitor *pm = sp.getProgressMonitor();
    int64_t total = m_pop3.sumOfSizes(first, last, m_sizeLimit);
    // One exchange for each deletion, and one for the QUIT when it is sent at once: three messages
    // add 20 * 3 + 20 = 80 to the sum of the sizes.
    if (deleteThem) total += int64_t(kExchange) * (last - first + 1) + (m_immediateDelete ? kExchange : 0);
    if (m_pop3.needsUidls()) total += kExchange;
    resetProgress(pm, total, true, log);
    {
        // The inner block ends the life of amounts after the UIDL listing, before the message
        // transfers begin.
        Pop3ProgressAmounts amounts(m_pop3, 10);
        bool notSupported = false;
        if (m_pop3.needsUidls() && !m_pop3.pop3_getAllUidls(sp, log, notSupported, nullptr)) {
            // Only a server without UIDL support lets the run go on, and then by plain message
            // numbers. Other failures end it.
            if (!notSupported) return nullptr;
            log.logInfo("UIDL is not supported, continuing onward...");
        }
    }
    // The run's messages by their numbers on this connection: after a reconnect their UIDLs find
    // them again, since another client may have changed the mailbox in between.
    Pop3Uidls listed;
    if (!m_pop3.copyUidls(first, last, listed)) return nullptr;
    ClsEmailBundle *bundle = emptyBundle();
    if (!bundle) return nullptr;
    for (int k = first; k <= last; ++k) {
        // Remembered so that the units this message really consumed can be worked out after the
        // fetch.
        const int64_t before = pm ? pm->getRemaining() : 0;
        int n = -1;
        bool skipped = false;
        ClsEmail *email = fetchRunMessage(k, listed, sp, n, skipped, log);
        // A message that is gone or too large is passed over; it neither ends the run nor makes it
        // partial.
        if (skipped) continue;
        // An abort leaves the loop without discarding anything: the closing steps below still run
        // and the bundle is returned.
        if (!email && aborted(pm, log)) break;
        // The estimate of size + 300 a message keeps up with what the transfer really counted.
        if (pm && k != last) {
            // If 50000 units remained before and 48500 after, 1500 were consumed. For a size of
            // 1000 the extra 500 go onto the total, so later messages do not find it used up. The
            // last message needs no correction because consumeRest settles the difference.
            const int size = m_pop3.msgSize(n);
            const int64_t extra = before - pm->getRemaining() - (size > 0 ? size : 0);
            // The amount is added as a 32-bit value, so a larger difference is capped before the
            // cast.
            if (extra > 0) pm->addToTotal(static_cast<uint32_t>(extra > 0x7fffffff ? 0x7fffffff : extra));
        }
        // Returns ahead of the QUIT, so deletions marked so far stay pending in the session.
        if (!email) {
            partial = true;
            return bundle;
        }
        // Only a message that entered the bundle is marked for deletion.
        if (!keepsEmail(email, log)) continue;
        (void)bundle->appendEmail(email, log);
        // Uses n, the number on the current connection, and not k: after a reconnect the two can
        // differ, and k could name another message.
        if (deleteThem && !m_pop3.markForDelete(n, sp, log)) {
            partial = true;
            return bundle;
        }
    }
    // Sent once after the loop, because QUIT ends the session and no further message could be
    // fetched. Its result does not affect the bundle.
    if (deleteThem && m_immediateDelete) (void)m_pop3.sendQuit(sp, log);
    consumeRest(pm, log);
    return bundle;
}

// Opens the session, counts the messages and picks the range for fetchFullEmails. The popHostname,
// the message count and the final result are logged for a copy only.
ClsEmailBundle *ClsMailMan::copyOrTransfer(const char *name, bool deleteThem, ProgressEvent *event) {
    MailMethodFrame f(this, name, event);
    LogBase &log = getLog();
    if (!deleteThem) log.logDataStr("popHostname", m_pop3.getHostname());
    if (!pop3TransactionFor(f.sp, log)) return nullptr;
    int count = 0;
    if (!mailboxStat(f.sp, count, log)) return nullptr;
    if (!deleteThem) log.logDataLong("numMessages", count);
    int first = 1;
    // With 10 messages and a MaxCount of 3, first is 10 - 3 + 1 = 8, so the messages 8, 9 and 10
    // are fetched. A MaxCount of 0 means no limit.
    if (m_maxCount != 0 && m_maxCount < count) {
        log.logInfo("Downloading last N messages according to MaxCount");
        log.logDataLong("maxCount", m_maxCount);
        first = count - m_maxCount + 1;
    }
    bool partial = false;
    // An empty mailbox must not reach fetchFullEmails, which would raise last to 1 and ask for a
    // message that does not exist.
    ClsEmailBundle *bundle = count == 0 ? emptyBundle() : fetchFullEmails(first, count, f.sp, deleteThem, partial, log);
    if (!deleteThem) logSuccessFailure(bundle != nullptr);
    return bundle;
}

ClsEmailBundle *ClsMailMan::CopyMail(ProgressEvent *event) {
    return copyOrTransfer("CopyMail", false, event);
}

ClsEmailBundle *ClsMailMan::TransferMail(ProgressEvent *event) {
    return copyOrTransfer("TransferMail", true, event);
}

// ---- one message by UIDL or number ----

ClsEmail *ClsMailMan::fetchFullByUidl(const StringBuffer &uidl, ProgressEvent *event, LogBase &log) {
    // Shared by FetchEmail and GetFullEmail, which hold the session's lock and set the log
    // context. First the message's number and size are found, with one retry on a new connection,
    // then the message is downloaded once.
    log.logDataSb("uidl", uidl);
    ProgressMonitorPtr pmp(event, get_HeartbeatMs(), get_PercentDoneScale(), 0);
    SocketParams sp(pmp.getPm());
    int n = -1;
    // Cached state may belong to a connection that has since died. When the first round fails to
    // find the number or the size, it closes the connection, and pop3TransactionFor has to set up
    // a session again in the second. The download after the loop is not repeated.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool last = attempt == 1;
        if (!pop3TransactionFor(sp, log)) return nullptr;
        n = m_pop3.msgNumFromMap(uidl);
        bool listed = false;
        if (n < 0) n = m_pop3.lookupMsgNumByUidl(uidl, listed, sp, log);
        if (n < 0) {
            if (last) {
                log.logError("Failed to get message number by UIDL");
                return nullptr;
            }
            (void)m_pop3.closePopConnection(sp.getProgressMonitor(), log);
            continue;
        }
        // A size already known makes the LIST unnecessary.
        if (m_pop3.msgSize(n) >= 0) break;
        if (!m_pop3.listOneMessage(n, sp, log)) {
            if (last) {
                log.logError("Failed to get message size.");
                log.logDataLong("msgNum", n);
                return nullptr;
            }
            (void)m_pop3.closePopConnection(sp.getProgressMonitor(), log);
            continue;
        }
        // Here the LIST succeeded but named no size. That is not a connection problem, so there is
        // no second round.
        if (m_pop3.msgSize(n) < 0) {
            log.logError("Failed to lookup message size (2)");
            log.logDataLong("msgNum", n);
            return nullptr;
        }
        break;
    }
    // Progress starts at the transfer, once the size is known; the lookups before it are not part
    // of this total.
    resetForMessage(sp.getProgressMonitor(), m_pop3.msgSize(n), log);
    SystemCerts *certs = getSystemCerts();
    ClsEmail *email = certs ? m_pop3.fetchSingleFull(n, m_unwrapSecurity, certs, sp, log) : nullptr;
    if (email) consumeRest(sp.getProgressMonitor(), log);
    return email;
}

ClsEmail *ClsMailMan::FetchEmail(XString &uidl, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "FetchEmail");
    LogBase &log = getLog();
    ClsEmail *email = fetchFullByUidl(StringBuffer(uidl.getUtf8()), event, log);
    logSuccessFailure(email != nullptr);
    return email;
}

// Uses the X-UIDL header of an e-mail fetched earlier to download the whole message into a new
// object. headerOnly itself is only read.
ClsEmail *ClsMailMan::GetFullEmail(ClsEmail *headerOnly, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "GetFullEmail");
    LogBase &log = getLog();
    if (!checkObjectArg(headerOnly, log)) return nullptr;
    log.logDataStr("popHostname", m_pop3.getHostname());
    StringBuffer uidl;
    emailUidl(headerOnly, uidl);
    if (uidl.isEmpty()) {
        noUidlHeader(log);
        return nullptr;
    }
    ClsEmail *email = fetchFullByUidl(uidl, event, log);
    logSuccessFailure(email != nullptr);
    return email;
}

// Delivers the raw MIME text and builds no e-mail object. Unlike fetchFullByUidl it makes one
// attempt. out is emptied first, so a failure in the lookups leaves no old data behind.
bool ClsMailMan::fetchMimeByUidl(const StringBuffer &uidl, DataBuffer &out, ProgressEvent *event, LogBase &log) {
    out.clear();
    log.logDataSb("uidl", uidl);
    ProgressMonitorPtr pmp(event, get_HeartbeatMs(), get_PercentDoneScale(), 0);
    SocketParams sp(pmp.getPm());
    ProgressMonitor *pm = sp.getProgressMonitor();
    if (!pop3TransactionFor(sp, log)) return false;
    // Abort is tested between the steps, so that a stop request during connecting or looking up
    // does not start the next command.
    if (aborted(pm, log)) return false;
    int n = m_pop3.msgNumFromMap(uidl);
    bool listed = false;
    if (n < 0 && (n = m_pop3.lookupMsgNumByUidl(uidl, listed, sp, log)) < 0) {
        log.logError("Failed to get message number by UIDL");
        return false;
    }
    if (aborted(pm, log)) return false;
    // LIST is sent only for an unknown size. The size is then read again below, because a LIST may
    // succeed without naming one.
    if (m_pop3.msgSize(n) < 0 && (!m_pop3.listOneMessage(n, sp, log) || aborted(pm, log))) return false;
    const int size = m_pop3.msgSize(n);
    if (size < 0) {
        log.logError("Failed to lookup message size (1)");
        log.logDataLong("msgNum", n);
        return false;
    }
    resetForMessage(pm, size, log);
    if (!m_pop3.fetchMime(n, out, sp, log)) return false;
    consumeRest(pm, log);
    return true;
}

bool ClsMailMan::FetchMime(XString &uidl, DataBuffer &out, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "FetchMime");
    const bool ok = fetchMimeByUidl(StringBuffer(uidl.getUtf8()), out, event, getLog());
    logSuccessFailure(ok);
    return ok;
}

bool ClsMailMan::FetchMimeBd(XString &uidl, ClsBinData *out, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "FetchMimeBd");
    LogBase &log = getLog();
    if (!checkObjectArg(out, log)) return false;
    // Locked after the check and kept until the transfer ends, because the text is written
    // straight into the object's own buffer.
    CritSecExitor outLock(out);
    const bool ok = fetchMimeByUidl(StringBuffer(uidl.getUtf8()), out->bytes(), event, log);
    logSuccessFailure(ok);
    return ok;
}

namespace {

// The by-number methods work only inside a session the application established.
bool sessionEstablished(Pop3 &pop, int msgNum, LogBase &log) {
    log.logDataLong("msgnum", msgNum);
    // POP3 message numbers hold for one session only. Connecting on demand could make the same
    // number mean another message, so these methods refuse instead.
    if (pop.isInTransaction()) return true;
    log.logError("Must have a POP3 session already established.");
    return false;
}

} // namespace

ClsEmail *ClsMailMan::FetchByMsgnum(int msgNum, ProgressEvent *event) {
    MailMethodFrame f(this, "FetchByMsgnum", event);
    LogBase &log = getLog();
    if (!sessionEstablished(m_pop3, msgNum, log)) return nullptr;
    // Goes on even when the LIST failed, so the size may still be unknown below; the progress
    // total is then the fixed 200.
    if (!sizeByNumber(msgNum, "Failed to get message size..", f.sp, log)) return nullptr;
    resetForMessage(f.sp.getProgressMonitor(), m_pop3.msgSize(msgNum), log);
    SystemCerts *certs = getSystemCerts();
    ClsEmail *email = certs ? m_pop3.fetchSingleFull(msgNum, m_unwrapSecurity, certs, f.sp, log) : nullptr;
    logSuccessFailure(email != nullptr);
    return email;
}

bool ClsMailMan::FetchMimeByMsgnum(int msgNum, DataBuffer &out, ProgressEvent *event) {
    MailMethodFrame f(this, "FetchMimeByMsgnum", event);
    LogBase &log = getLog();
    // Emptied before the session check, so a refused call also returns an empty buffer.
    out.clear();
    if (!sessionEstablished(m_pop3, msgNum, log)) return false;
    if (!sizeByNumber(msgNum, "Failed to get message size...", f.sp, log)) return false;
    resetForMessage(f.sp.getProgressMonitor(), m_pop3.msgSize(msgNum), log);
    const bool ok = m_pop3.fetchMime(msgNum, out, f.sp, log);
    logSuccessFailure(ok);
    return ok;
}

// ---- several messages by UIDL ----

ClsEmailBundle *ClsMailMan::fetchFullEmailsByUidl(ClsStringArray *uidls, SocketParams &sp, bool &partial,
                                                  LogBase &log) {
    // Lists what is missing, estimates the total from the listed sizes and leaves the fetching to
    // bundleOfUidls. Null comes from a failed listing or a bundle that could not be created; a
    // failed message gives a partial bundle.
    partial = false;
    const int count = uidls->get_Count();
    log.logDataLong("NumEmailsToFetch", count);
    // Asked before the listings are fetched, because afterwards they are no longer missing.
    int64_t total = m_pop3.needsUidls() ? kExchange : 0;
    if (m_pop3.needsSizes()) {
        log.logInfo("Downloading message numbers and sizes...");
        if (!m_pop3.listAll(sp, log)) return nullptr;
    }
    if (m_pop3.needsUidls()) {
        log.logInfo("Checking UIDLs...");
        if (!needsPop3Listings(sp, false, true, true, log)) return nullptr;
    }
    ProgressMonitor *pm = sp.getProgressMonitor();
    // The sums serve only the progress count and the log, so they are skipped without a monitor.
    // UIDLs that are missing or have no known size add nothing.
    if (pm) {
        int64_t sum = 0;
        for (int i = 0; i < count; ++i) {
            const StringBuffer uidl(uidls->getStringAt(i));
            if (log.isVerbose()) log.logDataSb("UIDL", uidl);
            const int n = m_pop3.msgNumFromMap(uidl);
            if (n < 1) {
                log.logDataSb("MissingUidl", uidl);
                continue;
            }
            if (log.isVerbose()) log.logDataLong("msgNum", n);
            const int size = m_pop3.msgSize(n);
            if (size < 0) continue;
            if (log.isVerbose()) log.logDataLong("msgSize", size);
            sum += size;
            // Each message counts its size plus 300 units: sizes of 1000 and 4000 give a sum of
            // 5000 and add 5600 to the total.
            total += size + 300;
        }
        log.logDataInt64("SumOfMessageSizes", sum);
    }
    resetProgress(pm, total, true, log);
    logProgressAmounts(pm, "ProgressAmountRemaining", log);
    SystemCerts *certs = getSystemCerts();
    // Without certificates the callback returns null, which bundleOfUidls treats as a failed
    // fetch: it stops at the first UIDL it finds and the result is partial.
    return bundleOfUidls(m_pop3, uidls, pm, partial, log, [&](int n) {
        return certs ? m_pop3.fetchSingleFull(n, m_unwrapSecurity, certs, sp, log) : nullptr;
    });
}

ClsEmailBundle *ClsMailMan::FetchMultiple(ClsStringArray *uidls, ProgressEvent *event) {
    MailMethodFrame f(this, "FetchMultiple", event);
    LogBase &log = getLog();
    if (!checkObjectArg(uidls, log)) return nullptr;
    if (!pop3TransactionFor(f.sp, log)) return nullptr;
    int count = 0;
    if (!mailboxStat(f.sp, count, log)) return nullptr;
    bool partial = false;
    return fetchFullEmailsByUidl(uidls, f.sp, partial, log);
}

// Like fetchFullEmailsByUidl, but collects MIME text and can mark each message for deletion. The
// returned array has no entry for an unknown UIDL, so its indexes need not match those of uidls.
ClsStringArray *ClsMailMan::fetchFullMimeByUidl(ClsStringArray *uidls, SocketParams &sp, bool deleteThem, bool &partial,
                                                LogBase &log) {
    partial = false;
    const int count = uidls->get_Count();
    int64_t total = m_pop3.needsUidls() ? kExchange : 0;
    // Four UIDLs with immediate deletion add 20 * 4 + 20 = 100.
    if (deleteThem) total += int64_t(kExchange) * count + (m_immediateDelete ? kExchange : 0);
    if (m_pop3.needsSizes() && !m_pop3.listAll(sp, log)) return nullptr;
    {
        Pop3ProgressAmounts amounts(m_pop3, 10);
        // The map is the only way from a UIDL to a number here, so a missing UIDL listing is
        // fatal.
        if (!needsPop3Listings(sp, false, true, true, log)) return nullptr;
    }
    ProgressMonitor *pm = sp.getProgressMonitor();
    for (int i = 0; pm && i < count; ++i) {
        const int n = m_pop3.msgNumFromMap(StringBuffer(uidls->getStringAt(i)));
        // The same size + 300 estimate as for full e-mails, but a size of 0 adds nothing.
        if (n >= 1 && m_pop3.msgSize(n) > 0) total += m_pop3.msgSize(n) + 300;
    }
    resetProgress(pm, total, true, log);
    ClsStringArray *out = ClsStringArray::createNewObject();
    if (!out) return nullptr;
    int marked = 0;
    for (int i = 0; i < count; ++i) {
        const StringBuffer uidl(uidls->getStringAt(i));
        const int n = m_pop3.msgNumFromMap(uidl);
        // An unknown UIDL is skipped and makes the result partial. When deleting, it uses up two
        // exchanges, 40 units, instead of one.
        if (n < 1) {
            log.logDataSb("UidlNotFound", uidl);
            partial = true;
            (void)consumeUnits(pm, deleteThem ? 2 * kExchange : kExchange, false, log);
            continue;
        }
        DataBuffer mime;
        // The order protects the mail: a message is marked only after its text was fetched and
        // stored in out. The first failure returns what was gathered, before any QUIT.
        if (!m_pop3.fetchMime(n, mime, sp, log) || !out->appendBytes(mime.getData(), mime.getSize()) ||
            (deleteThem && !m_pop3.markForDelete(n, sp, log))) {
            partial = true;
            return out;
        }
        if (deleteThem) ++marked;
    }
    // With nothing marked there is nothing to carry out, so the session stays open.
    if (marked > 0 && m_immediateDelete) (void)m_pop3.sendQuit(sp, log);
    consumeRest(pm, log);
    return out;
}

// The common frame of FetchMultipleMime and TransferMultipleMime: argument check, session, mailbox
// check, then the run. A partial array is logged as a success.
ClsStringArray *ClsMailMan::multipleMime(const char *name, ClsStringArray *uidls, bool deleteThem,
                                         ProgressEvent *event) {
    MailMethodFrame f(this, name, event);
    LogBase &log = getLog();
    if (!checkObjectArg(uidls, log)) return nullptr;
    if (!pop3TransactionFor(f.sp, log)) return nullptr;
    int count = 0;
    if (!mailboxStat(f.sp, count, log)) return nullptr;
    bool partial = false;
    ClsStringArray *out = fetchFullMimeByUidl(uidls, f.sp, deleteThem, partial, log);
    logSuccessFailure(out != nullptr);
    return out;
}

ClsStringArray *ClsMailMan::FetchMultipleMime(ClsStringArray *uidls, ProgressEvent *event) {
    return multipleMime("FetchMultipleMime", uidls, false, event);
}

ClsStringArray *ClsMailMan::TransferMultipleMime(ClsStringArray *uidls, ProgressEvent *event) {
    return multipleMime("TransferMultipleMime", uidls, true, event);
}

// ---- deleting ----

bool ClsMailMan::deleteByUidlCore(const StringBuffer &uidl, bool fromEmail, ProgressEvent *event, LogBase &log) {
    // Finds the number, marks the message and, with ImmediateDelete, ends the session so that the
    // mark takes effect. fromEmail is true for DeleteEmail and changes the logging and the
    // treatment of an absent UIDL.
    log.logDataSb("uidl", uidl);
    ProgressMonitorPtr pmp(event, get_HeartbeatMs(), get_PercentDoneScale(), 0);
    SocketParams sp(pmp.getPm());
    ProgressMonitor *pm = sp.getProgressMonitor();
    if (!pop3TransactionFor(sp, log)) return false;
    int n = m_pop3.msgNumFromMap(uidl);
    if (fromEmail) log.logDataLong("msgNum", n);
    Pop3ProgressAmounts amounts(m_pop3, 10);
    // A known number with ImmediateDelete gives 20 + 20 = 40; an unknown one needs the lookup too
    // and gives 60.
    resetProgress(pm, (n >= 0 ? kExchange : 2 * kExchange) + (m_immediateDelete ? kExchange : 0), false, log);
    if (n < 0) {
        bool listed = false;
        n = m_pop3.lookupMsgNumByUidl(uidl, listed, sp, log);
        // DeleteEmail accepts a message that is already gone, provided the lookup reports a
        // listing. If it does not, absence is unproven and the call fails. DeleteByUidl fails in
        // both cases.
        if (n < 0 && fromEmail && listed) {
            log.logInfo("Nothing to delete, that UIDL is not in the mailbox.");
            return true;
        }
        if (n < 0) {
            log.logError("Failed to get message number by UIDL");
            return false;
        }
    }
    bool ok = m_pop3.markForDelete(n, sp, log);
    if (ok && m_immediateDelete) {
        if (fromEmail) log.logInfo("ImmediateDelete is true, sending QUIT command to end session.");
        // The deletion is carried out at QUIT, so with ImmediateDelete a failed QUIT makes the
        // whole call fail.
        ok = m_pop3.sendQuit(sp, log);
    }
    if (ok) consumeRest(pm, log);
    return ok;
}

bool ClsMailMan::DeleteEmail(ClsEmail *email, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "DeleteEmail");
    LogBase &log = getLog();
    if (!checkObjectArg(email, log)) return false;
    StringBuffer uidl;
    emailUidl(email, uidl);
    if (uidl.isEmpty()) {
        noUidlHeader(log);
        StringBuffer messageId;
        // The deletion cannot go on without a UIDL; the Message-ID is logged only to show which
        // e-mail was meant.
        if (email->getHeaderFieldQuiet("Message-ID", messageId) && !messageId.isEmpty())
            log.logDataSb("Message-ID", messageId);
        return false;
    }
    const bool ok = deleteByUidlCore(uidl, true, event, log);
    logSuccessFailure(ok);
    return ok;
}

bool ClsMailMan::DeleteByUidl(XString &uidl, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "DeleteByUidl");
    const bool ok = deleteByUidlCore(StringBuffer(uidl.getUtf8()), false, event, getLog());
    logSuccessFailure(ok);
    return ok;
}

// Only marks the message: ImmediateDelete is not consulted, and the deletion waits until the
// session ends with QUIT.
bool ClsMailMan::DeleteByMsgnum(int msgNum, ProgressEvent *event) {
    MailMethodFrame f(this, "DeleteByMsgnum", event);
    LogBase &log = getLog();
    if (!sessionEstablished(m_pop3, msgNum, log)) return false;
    Pop3ProgressAmounts amounts(m_pop3, 10);
    resetProgress(f.sp.getProgressMonitor(), kExchange, false, log);
    const bool ok = m_pop3.markForDelete(msgNum, f.sp, log);
    if (ok) consumeRest(f.sp.getProgressMonitor(), log);
    logSuccessFailure(ok);
    return ok;
}

// Serves DeleteBundle and DeleteMultiple. Each passes its own collection and null for the other,
// and bundle decides which one is read.
bool ClsMailMan::deleteMany(const char *name, ClsEmailBundle *bundle, ClsStringArray *uidls, ProgressEvent *event) {
    MailMethodFrame f(this, name, event);
    LogBase &log = getLog();
    if (!checkObjectArg(bundle ? static_cast<ClsBase *>(bundle) : uidls, log)) return false;
    if (!pop3TransactionFor(f.sp, log)) return false;
    const int count = bundle ? bundle->get_MessageCount() : uidls->get_Count();
    ProgressMonitor *pm = f.sp.getProgressMonitor();
    // Ten messages with the UIDL listing missing and ImmediateDelete set give 20 * 10 + 20 * 2 =
    // 240.
    resetProgress(pm, int64_t(kExchange) * count + kExchange * (m_pop3.needsUidls() + m_immediateDelete), false, log);
    Pop3ProgressAmounts amounts(m_pop3, 10);
    if (!needsPop3Listings(f.sp, false, true, false, log)) return false;
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        StringBuffer uidl;
        if (bundle) {
            ClsEmail *email = bundle->getEmailReference(i, log);
            // An index without an e-mail leaves uidl empty and is passed over below like an e-mail
            // without the header.
            if (email) {
                emailUidl(email, uidl);
                StringBuffer messageId;
                if (uidl.isEmpty() && email->getHeaderFieldQuiet("Message-ID", messageId) && !messageId.isEmpty())
                    log.logDataSb("noUidlForMsgId", messageId);
                else if (uidl.isEmpty())
                    noUidlHeader(log);
                // getEmailReference is paired with this release in each pass; without it the
                // reference would be kept after the call.
                email->releaseIfValid();
            }
        } else {
            (void)uidl.setString(uidls->getStringAt(i));
        }
        const int n = uidl.isEmpty() ? -1 : m_pop3.msgNumFromMap(uidl);
        // A message that cannot be found is no failure: it is logged, its units are consumed and
        // ok stays as it is.
        if (n < 1) {
            if (!uidl.isEmpty()) log.logDataSb("uidlNotOnServer", uidl);
            (void)consumeUnits(pm, kExchange, false, log);
            continue;
        }
        // A mark that fails does not stop the loop, so the remaining messages are still tried.
        if (!m_pop3.markForDelete(n, f.sp, log)) ok = false;
    }
    // QUIT comes after the loop because it closes the session in which the marks are made.
    if (m_immediateDelete) ok = m_pop3.sendQuit(f.sp, log);
    if (ok) consumeRest(pm, log);
    logSuccessFailure(ok);
    return ok;
}

bool ClsMailMan::DeleteBundle(ClsEmailBundle *bundle, ProgressEvent *event) {
    return deleteMany("DeleteBundle", bundle, nullptr, event);
}

bool ClsMailMan::DeleteMultiple(ClsStringArray *uidls, ProgressEvent *event) {
    return deleteMany("DeleteMultiple", nullptr, uidls, event);
}

} // namespace sarvik
