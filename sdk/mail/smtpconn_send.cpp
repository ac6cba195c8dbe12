// The SMTP mail transaction (RFC 5321 sections 3.3 and 4.1.1.2-4.1.1.5): the envelope with or
// without PIPELINING (RFC 2920), the DSN parameters RET, ENVID and NOTIFY (RFC 3461) when the server
// offers them, recipient domains as "xn--" labels (RFC 3492), the message as DATA with line ends made
// CRLF and leading dots doubled (RFC 5321 section 4.5.2), the end-of-data reply; RSET, NOOP and the
// application's own commands.
#include <memory>

#include "sdk/codecs/base64.h"
#include "sdk/codecs/urlcoding.h"
#include "sdk/core/files.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/mail/mailproto.h"
#include "sdk/mail/smtpconn.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

// In bytes, and compared with '>': a message of exactly 10000 bytes leaves the socket option
// alone.
constexpr uint32_t kNoDelayLimit = 10000;
// The end of the data; it leaves in the same write as the message's last bytes, so the server
// reads the end of a small message at once instead of in two segments.
constexpr char kDataEnd[] = "\r\n.\r\n";
// A threshold and not a maximum: it is tested after the encoder has appended, so a block can be
// larger by what the last write added.
constexpr uint32_t kStreamFlushAt = 65536;

// A send of DATA bytes that timed out with every byte handed on: they are the connection's and reach
// the server (the next write or read of the connection takes them out first), so the data goes on
// and the server's reply to its end decides. Sent only in part, they end the session instead.
bool handedOnWhole(bool ok, uint32_t sent, uint32_t total, SocketParams &sp, LogBase &log) {
    if (ok) return true;
    // An abort or a lost connection fails even when the counts match, because only a pure time-out
    // leaves a connection that can still deliver the bytes.
    if (sent != total || !sp.isTimeoutOnly()) return false;
    log.logInfo(
        "Every byte was handed on before the time-out; they reach the server with the connection's next write.");
    // Without this the old time-out would still be set in `sp` while the transfer goes on.
    sp.clearResults();
    return true;
}

bool hasHighByte(const char *p, uint32_t n, uint32_t within) {
    for (uint32_t i = 0; i < n && i < within; ++i)
        if (static_cast<uint8_t>(p[i]) >= 0x80) return true;
    return false;
}

// "xn--" and the Punycode of the UTF-8 text.
bool appendAceLabel(const StringBuffer &utf8, StringBuffer &out, LogBase &log) {
    // Appends to `out`, so a domain can be built label by label. "bücher" becomes "xn--bcher-kva".
    XString label, encoded;
    label.setFromSbUtf8(utf8);
    return punycodeEncodeString(label, encoded, log) && out.append2("xn--", encoded.getUtf8());
}

// The address as it goes between the angle brackets of RCPT TO.
bool prepareRecipient(const StringBuffer &address, StringBuffer &out, LogBase &log) {
    if (!hasHighByte(address.getString(), address.getSize(), 100)) {
        if (!out.setSb(address)) return false;
        while (out.lastChar() == '>')
            out.shorten(1);
        uint32_t lead = 0;
        // Counts the leading brackets first and removes them in one step; the bound stops the scan
        // when the text is nothing but brackets.
        while (lead < out.getSize() && out.charAt(lead) == '<')
            ++lead;
        out.removeChunk(0, lead);
        return true;
    }
    ExtPtrArraySb parts;
    parts.setOwnsObjects(true);
    if (!address.split(parts, '@', false, false)) return false;
    // Without exactly one '@' there is no domain to split off, so the whole text is encoded as a
    // single label.
    if (parts.getSize() != 2) return appendAceLabel(address, out, log);
    // The part before the '@' is copied unchanged; Punycode is applied to domain labels only.
    if (!out.appendSb(*parts.sbAt(0)) || !out.appendChar('@')) return false;
    ExtPtrArraySb labels;
    labels.setOwnsObjects(true);
    if (!parts.sbAt(1)->split(labels, '.', false, false)) return false;
    for (int i = 0; i < labels.getSize(); ++i) {
        const StringBuffer &label = *labels.sbAt(i);
        if (i && !out.appendChar('.')) return false;
        const bool ok = hasHighByte(label.getString(), label.getSize(), 1000) ? appendAceLabel(label, out, log)
                                                                              : out.appendSb(label);
        if (!ok) return false;
    }
    return true;
}

// An output that turns what the MIME writer produces into DATA bytes and sends them in blocks.
class SmtpDataOutput : public _svOutput {
public:
    // Socket and parameters are held by reference and must outlive this object. Use one object per
    // message, because the encoder inside remembers where in a line the last write stopped.
    SmtpDataOutput(Socket2 &socket, uint32_t chunkSize, uint32_t timeoutMs, SocketParams &sp)
        : m_socket(socket), m_chunkSize(chunkSize), m_timeoutMs(timeoutMs), m_sp(sp) {}

    // True means the bytes were taken, not that they were sent: less than a full block waits in
    // m_pending until a later write or finish(). The I/O parameters passed in are ignored in
    // favour of m_sp.
    bool writeBytes(const uint8_t *bytes, uint32_t count, _svIoParams &, LogBase &log) override {
        if (!m_encoder.encode(bytes, count, m_pending)) return false;
        return m_pending.getSize() < kStreamFlushAt || flush(log);
    }
    // The last bytes and the end of the data in one write.
    bool finish(LogBase &log) { return m_pending.appendStr(kDataEnd) && flush(log); }

private:
    bool flush(LogBase &log) {
        if (m_pending.isEmpty()) return true;
        uint32_t sent = 0;
        const bool ok = m_socket.sendBytesReportPartial(m_pending.getData(), m_pending.getSize(), m_chunkSize,
                                                        m_timeoutMs, log, m_sp, &sent);
        // Read before the clear, because handedOnWhole compares it with the count sent.
        const uint32_t total = m_pending.getSize();
        // Emptied after a failure as well. The block is not sent again, since part of it may
        // already be with the server and the session ends instead.
        m_pending.clear();
        return handedOnWhole(ok, sent, total, m_sp, log);
    }

    Socket2 &m_socket;
    uint32_t m_chunkSize;
    uint32_t m_timeoutMs;
    SocketParams &m_sp;
    SmtpDataEncoder m_encoder;
    DataBuffer m_pending;
};

// Switches Nagle's algorithm on for a large transfer, so the socket can coalesce writes, and off
// again at the end.
class NoDelayPause {
public:
    // For a small message the stored pointer is null, which turns both the constructor's and the
    // destructor's switch into nothing.
    NoDelayPause(Socket2 *socket, uint64_t size, LogBase &log)
        : m_socket(size > kNoDelayLimit ? socket : nullptr), m_log(log) {
        if (m_socket) m_socket->setTcpNoDelay(false, m_log);
    }
    // Runs on every way out of the sending function, so the short commands that follow are not
    // held back. The socket must still exist at this point; sendSmtpEmail closes the connection
    // only after the sending function has returned.
    ~NoDelayPause() {
        if (m_socket) m_socket->setTcpNoDelay(true, m_log);
    }
    // A copy would switch the option back when it is destroyed, in the middle of the transfer.
    NoDelayPause(const NoDelayPause &) = delete;
    NoDelayPause &operator=(const NoDelayPause &) = delete;

private:
    Socket2 *m_socket;
    LogBase &m_log;
};

} // namespace

// Copies unchanged stretches in one piece and steps in only at line ends and leading dots. "a\n.b"
// becomes "a\r\n..b". m_afterCr and m_lineStart survive between calls, so a CRLF or a line start
// split over two writes is handled like an unsplit one.
bool SmtpDataEncoder::encode(const uint8_t *bytes, uint32_t n, DataBuffer &out) {
    // Reserves room for some growth: 3200 bytes ask for 3200 + 100 + 16 beyond what `out` holds.
    // The cast makes the sum use size_t, so it does not wrap at 32 bits where size_t is wider.
    if (!out.ensureCapacity(static_cast<size_t>(out.getSize()) + n + n / 32 + 16)) return false;
    bool ok = true;
    uint32_t run = 0;
    // Copies the bytes from `run` up to `end`. Once an append has failed `ok` stays false and no
    // further bytes are added.
    auto flushRun = [&](uint32_t end) {
        if (end > run) ok = ok && out.append(bytes + run, end - run);
    };
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t c = bytes[i];
        if (c == '\n' && m_afterCr) {
            // The LF of a CRLF whose CR already went out as CRLF.
            flushRun(i);
            // Steps over the LF so it is not copied with the next stretch. m_lineStart is still
            // true from the CR, so a dot that follows is doubled.
            run = i + 1;
            m_afterCr = false;
            continue;
        }
        // Cleared for all other bytes, so an LF is swallowed only directly after a CR. In "\r\r\n"
        // each CR makes its own line end and the result is two CRLFs.
        m_afterCr = false;
        if (c == '\r' || c == '\n') {
            flushRun(i);
            ok = ok && out.append("\r\n", 2);
            run = i + 1;
            m_afterCr = c == '\r';
            m_lineStart = true;
            continue;
        }
        // A dot alone on a line would end the data early. The extra dot is written first and `run`
        // stays on the original, which goes out with the rest of its line.
        if (m_lineStart && c == '.') {
            flushRun(i);
            ok = ok && out.appendByte('.');
            run = i;
        }
        m_lineStart = false;
    }
    // The last stretch must be copied before returning, because `bytes` belongs to the caller and
    // the next call starts a new count.
    flushRun(n);
    return ok;
}

// ---- one message ----

void SmtpConnImpl::recordDataSize(uint64_t n) {
    (void)(m_sessionLog.append("{") && m_sessionLog.appendInt64(static_cast<int64_t>(n)) &&
           m_sessionLog.append(" bytes}\n")); // a record only
}

void SmtpConnImpl::setStatusFromIo(SocketParams &sp, LogBase &log) {
    // The socket layer reports an abort of the application's progress callback only to the monitor.
    ProgressMonitor *pm = sp.getProgressMonitor();
    // Stored in `sp` because sendSmtpEmail tests m_aborted after a failed send to choose its log
    // text and status.
    if (!sp.m_aborted && pm && pm->isAborted(log)) sp.m_aborted = true;
    setStatus(sp.m_timedOut ? "Timeout" : sp.m_aborted ? "Aborted" : "ConnectionLost");
}

// Runs before the first command, so a rejected job costs no traffic and leaves the session as it
// was. The status word names which part of the envelope was at fault.
bool SmtpConnImpl::checkEnvelope(const SmtpSend &job, LogBase &log) {
    if (job.m_recipients.getSize() == 0) {
        setStatus("NoValidRecipients");
        log.logError("No SMTP recipients.");
        log.logError("You have not added any TO, CC, or BCC recipients.  Make sure to call email.AddTo, AddCC, or "
                     "AddBcc at least once.");
        log.logError("There is no point in trying to send an email if there are no recipients.");
        return false;
    }
    // Nothing from an address or a setting may end a command line early.
    if (hasControlByte(job.m_reversePath)) {
        setStatus("NoFrom");
        log.logError("The reverse path holds a control character; nothing was sent.");
        return false;
    }
    for (int i = 0; i < job.m_recipients.getSize(); ++i) {
        if (!hasControlByte(*job.m_recipients.sbAt(i))) continue;
        setStatus("NoValidRecipients");
        log.logError("A recipient address holds a control character; nothing was sent.");
        return false;
    }
    // Checked even when the server does not offer DSN, so a bad setting fails the same way with
    // any server.
    if (hasControlByte(m_dsnRet) || hasControlByte(m_dsnEnvid) || hasControlByte(m_dsnNotify)) {
        setStatus("Failed");
        log.logError("A DSN parameter holds a control character; nothing was sent.");
        return false;
    }
    return true;
}

// Takes one message through envelope, data and final reply. Both envelope methods return true with
// the server waiting for data, or, for a verify-only job, with the recipients answered and no DATA
// sent.
bool SmtpConnImpl::sendSmtpEmail(SmtpSend &job, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "sendSmtpEmail");
    // Results of the previous message are wiped first, so a failure before any reply does not show
    // an old code or line.
    sp.clearResults();
    m_lastStatus = 0;
    m_lastReplyLine.clear();
    m_lastReplyCode = 0;
    job.m_reconnectNeeded = false;
    job.m_sentCount = 0;
    job.m_acceptedCount = 0;
    if (!checkEnvelope(job, log)) return false;

    ExtPtrArray replies;
    // The replies live only as long as this call; what outlasts it are the codes, the last line
    // and the address lists in the job.
    replies.setOwnsObjects(true);
    const bool envelope = m_caps.pipelining && job.m_pipeliningAllowed ? sendWithPipelining(job, replies, sp, log)
                                                                       : sendNonPipelining(job, replies, sp, log);
    if (!envelope) {
        // Uses up the progress amount planned for the message, so an unsent mail still counts
        // towards the total.
        consumeProgressOnFailure(job.m_progressTotal, sp, log);
        return false;
    }
    // RSET drops the transaction the recipients were tested in. Its result does not change the
    // answer, because the addresses have already been judged.
    if (job.m_verifyOnly) {
        smtpRset(sp, log);
        return true;
    }
    const bool sent = job.m_assembler ? streamMessage(job, sp, log) : sendMessageFromMemory(job, sp, log);
    // Once the server has said 354 it takes whatever comes as message text, so no RSET can be sent
    // after a partial message. Closing the connection is the way out that does not complete the
    // mail.
    if (!sent) {
        if (sp.m_aborted) {
            log.logError("Aborted by application callback while sending MIME data.");
            closeQuietly();
            setStatus("Aborted");
        } else {
            log.logError("Failed when sending MIME body");
            closeQuietly();
        }
        return false;
    }
    return finishData(sp, log);
}

bool SmtpConnImpl::streamMessage(SmtpSend &job, SocketParams &sp, LogBase &log) {
    if (!m_socket) {
        log.logError("no connection.");
        return false;
    }
    // The size given by the job serves the socket option and the record; it is not compared with
    // what the assembler writes.
    NoDelayPause pause(m_socket, job.m_mimeSize, log);
    recordDataSize(job.m_mimeSize);
    // The output makes every line end CRLF and doubles leading dots over the whole text, headers
    // and every body kind alike, so the MIME writer is asked for no stuffing of its own.
    SmtpDataOutput out(*m_socket, static_cast<uint32_t>(m_sendChunkSize), static_cast<uint32_t>(m_readTimeoutMs), sp);
    // The end of the data goes out only if the assembler succeeded. Otherwise the server would
    // accept a message that was cut short as a complete one.
    const bool ok = job.m_assembler->mimeAssembler(&out, false, sp, log) && out.finish(log);
    if (ProgressMonitor *pm = sp.getProgressMonitor())
        pm->progressInfo(ok ? "SmtpDataSent" : "SmtpDataSendFailed", "...");
    if (!ok) {
        // Must come before the return, since the caller reads the abort flag this sets.
        setStatusFromIo(sp, log);
        sp.logResults("sendDataToSmtp", log);
    }
    return ok;
}

bool SmtpConnImpl::sendMessageFromMemory(SmtpSend &job, SocketParams &sp, LogBase &log) {
    // Holds the encoded copy next to the job's original, so this path needs memory for both;
    // streamMessage needs only a block at a time.
    DataBuffer stuffed;
    SmtpDataEncoder encoder;
    if (!stuffed.ensureCapacity(static_cast<size_t>(job.m_mimeData.getSize()) + 1000) ||
        !encoder.encode(job.m_mimeData.getData(), job.m_mimeData.getSize(), stuffed)) {
        setStatus("Failed");
        return false;
    }
    // Written before the send, so the file also has mails whose transfer then fails. The text has
    // its dots doubled but lacks the end-of-data mark.
    if (!m_sentMimeLogPath.isEmpty()) writeSentMimeLog(stuffed);
    log.logDataUint("mimeDataSize", stuffed.getSize());
    return sendDataToSmtp(stuffed, sp, log);
}

// The stuffed message and the end of the data, in one write.
bool SmtpConnImpl::sendDataToSmtp(DataBuffer &stuffed, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "sendDataToSmtp");
    // Taken before the end mark is appended, so the record shows the encoded message without those
    // five bytes.
    const uint32_t n = stuffed.getSize();
    // An empty message is refused although DATA has been accepted; the caller then closes the
    // connection.
    if (n == 0) {
        log.logError("No MIME to send for this email?");
        return false;
    }
    if (!m_socket) {
        log.logError("no connection.");
        return false;
    }
    NoDelayPause pause(m_socket, n, log);
    recordDataSize(n);
    uint32_t sent = 0;
    const bool ok = stuffed.appendStr(kDataEnd) &&
                    handedOnWhole(m_socket->sendBytesReportPartial(
                                      stuffed.getData(), stuffed.getSize(), static_cast<uint32_t>(m_sendChunkSize),
                                      static_cast<uint32_t>(m_readTimeoutMs), log, sp, &sent),
                                  sent, stuffed.getSize(), sp, log);
    if (ProgressMonitor *pm = sp.getProgressMonitor())
        pm->progressInfo(ok ? "SmtpDataSent" : "SmtpDataSendFailed", "...");
    if (!ok) {
        setStatusFromIo(sp, log);
        sp.logResults("sendDataToSmtp", log);
    }
    log.logDataUint("numBytesSent", n);
    return ok;
}

// The end of the data went out with the message; it is recorded as the command it is.
bool SmtpConnImpl::finishData(SocketParams &sp, LogBase &log) {
    StringBuffer shown;
    recordCommand(StringBuffer(kDataEnd), false, shown);
    // Nothing is sent here. The call raises the events for the end mark and gives the application
    // a chance to abort before the wait for the reply.
    const bool terminatorSent = reportCommandSent(true, shown, sp, log);
    SmtpResponse *reply = nullptr;
    if (terminatorSent) {
        m_lastReplyCode = 0;
        // A server may store or scan the whole message before it answers, so this wait has a
        // minimum of its own, however short the configured time-out.
        reply = readSmtpResponse(".", sp, log, kSmtpDataEndReplyTimeoutMs);
    }
    std::unique_ptr<SmtpResponse> owned(reply);
    if (sp.m_aborted) {
        log.logError("Aborted by application callback at DATA terminator.");
        setStatus("Aborted");
        closeQuietly();
        return terminatorSent;
    }
    if (!terminatorSent) {
        log.logError("SMTP failed when sending DATA terminator.");
        closeQuietly();
        return false;
    }
    // Covers a failed read as well as a reply without a code. The second leaves the connection
    // open, so it is closed here. Whether the server kept the message is unknown at this point.
    if (m_lastReplyCode <= 0) {
        log.logError("SMTP failed when receiving the DATA terminator response.");
        sp.logResults("smtpRcvFinalResponse", log);
        closeQuietly();
        return false;
    }
    // Only a 2xx reply means the server took responsibility for the message.
    if (isPositiveCompletion(m_lastReplyCode)) return true;
    log.logError("Non-success DATA terminator response.");
    quitAfterRefusal(log);
    // Set after the goodbye, so that a status left by the QUIT exchange does not replace it.
    setStatus("DataFailure");
    return false;
}

// The session ends as every session does, QUIT then close (RFC 5321 section 4.1.1.10); the goodbye
// is left out of the log, and the refusal stays the last reply.
void SmtpConnImpl::quitAfterRefusal(LogBase &log) {
    log.logInfo("Ending the session with QUIT.");
    StringBuffer line;
    // A reply to QUIT read through readSmtpResponse would overwrite the line and both codes, so
    // all three are saved here and put back after the close.
    const bool kept = line.setSb(m_lastReplyLine);
    const int status = m_lastStatus, code = m_lastReplyCode;
    LogNull quiet;
    (void)sendQuit(nullptr, quiet);
    closeQuietly();
    if (!kept || !m_lastReplyLine.setSb(line)) m_lastReplyLine.clear(); // never a stale line
    m_lastStatus = status;
    m_lastReplyCode = code;
}

// ---- the envelope ----

bool SmtpConnImpl::sendMailFrom(const StringBuffer &reversePath, StringBuffer &line, SocketParams &sp, LogBase &log) {
    // `line` is also an output: the caller passes it to readSmtpResponse, which stores it as the
    // command the reply belongs to.
    LogContextExitor ctx(log, "sendMailFrom");
    log.logDataSb("mailFrom", reversePath);
    StringBuffer address;
    if (!address.setSb(reversePath)) return false;
    address.trimWhitespace();
    // Not an error: "MAIL FROM:<>" is sent, the null reverse path SMTP uses for bounces. The
    // status only notes it, and the server's answer decides.
    if (address.isEmpty()) {
        setStatus("NoFrom");
        log.logInfo("Warning: No From Address");
    }
    const bool dsn = m_caps.dsn;
    const bool built = line.setString("MAIL FROM:<") && line.appendSb(address) && line.appendChar('>') &&
                       (!dsn || m_dsnRet.isEmpty() || line.append2(" RET=", m_dsnRet.getString())) &&
                       (!dsn || m_dsnEnvid.isEmpty() || line.append2(" ENVID=", m_dsnEnvid.getString())) &&
                       line.append("\r\n");
    // A line that could not be built is not sent, but it takes the same way out as a failed send
    // and closes the connection.
    if (built && sendCmdToSmtp(line, false, sp, log)) return true;
    StringBuffer err("Failed to send MAIL FROM:<");
    (void)err.append2(address.getString(), ">"); // log text
    log.logError(err.getString());
    closeQuietly();
    return false;
}

bool SmtpConnImpl::sendRcptTo(int index, SmtpSend &job, StringBuffer &line, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "sendRcptTo");
    const StringBuffer *recipient = job.m_recipients.sbAt(index);
    // Fails without touching the connection, as nothing has been sent for this recipient.
    if (!recipient || recipient->isEmpty()) return false;
    StringBuffer address;
    if (!prepareRecipient(*recipient, address, log)) {
        log.logError("The recipient address could not be prepared.");
        return false;
    }
    if (address.lastChar() == ';') address.shorten(1);
    const bool notify = m_caps.dsn && !m_dsnNotify.isEmpty();
    if (!line.setString("RCPT TO:<") || !line.appendSb(address) || !line.appendChar('>') ||
        (notify && !line.append2(" NOTIFY=", m_dsnNotify.getString())) || !line.append("\r\n"))
        return false;

    ProgressMonitor *pm = sp.getProgressMonitor();
    const bool suppressed = pm ? pm->getSuppressPercent() : false;
    if (pm) pm->setSuppressPercent(true);
    const bool ok = sendCmdToSmtp(line, false, sp, log);
    if (pm) pm->setSuppressPercent(suppressed);
    if (ok) return true;
    // reportCommandSent sets the abort flag, which separates the application's stop from a failed
    // send; the connection is closed in both cases.
    if (sp.m_aborted) {
        log.logError("Aborted by application callback when sending RCPT TO");
        setStatus("Aborted");
    } else {
        StringBuffer err("Failed to send RCPT TO:<");
        (void)err.append2(address.getString(), ">"); // log text
        log.logError(err.getString());
    }
    closeQuietly();
    return false;
}

// Pairs a reply with the recipient at `index`, so calls must follow the order in which the RCPT
// commands were sent. A refused address still returns true; false means no usable reply or an
// abort.
bool SmtpConnImpl::readRcptTo(int index, const StringBuffer &line, SmtpSend &job, ExtPtrArray &replies,
                              SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "readRcptTo");
    SmtpResponse *reply = readSmtpResponse(line.getString(), sp, log);
    if (!reply) return false;
    const int code = reply->m_code;
    keepReply(replies, reply);
    ProgressMonitor *pm = sp.getProgressMonitor();
    // Counted for each reply, accepted or refused, so the bar moves by the same amount per
    // recipient.
    if (pm && pm->consumeProgress(kProgressPerRecipient, log)) {
        sp.m_aborted = true;
        log.logError("Aborted by application callback after receiving RCPT TO response.");
        setStatus("Aborted");
        return false;
    }
    const StringBuffer *address = job.m_recipients.sbAt(index);
    if (isPositiveCompletion(code)) {
        ++job.m_acceptedCount;
        log.logDataSb("recipient", *address);
        // The lists take the address as the job gave it, not the prepared form, so the application
        // can match it with its own.
        job.m_goodAddresses.appendString(address->getString());
    } else {
        // 421 announces that the server is closing the session, so further sending needs a new
        // connection.
        if (code == 421) job.m_reconnectNeeded = true;
        log.logDataSb("bad_address", *address);
        job.m_badAddresses.appendString(address->getString());
    }
    return true;
}

// Sends one RCPT and reads its reply before the next. m_sentCount rises after a successful send,
// so m_acceptedCount cannot exceed it.
bool SmtpConnImpl::rcptTo(SmtpSend &job, ExtPtrArray &replies, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "rcptTo");
    job.m_acceptedCount = 0;
    job.m_sentCount = 0;
    for (int i = 0; i < job.m_recipients.getSize(); ++i) {
        StringBuffer line;
        if (!sendRcptTo(i, job, line, sp, log)) {
            log.logError("Failed to send RCPT TO command.");
            return false;
        }
        ++job.m_sentCount;
        if (!readRcptTo(i, line, job, replies, sp, log)) {
            log.logError("Failed to read RCPT TO response.");
            return false;
        }
    }
    return true;
}

bool SmtpConnImpl::sendNonPipelining(SmtpSend &job, ExtPtrArray &replies, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "sendNonPipelining");
    job.m_reconnectNeeded = false;
    StringBuffer line;
    if (!sendMailFrom(job.m_reversePath, line, sp, log)) {
        // A send that failed for neither abort nor time-out points to a connection that is gone,
        // and a new one may work. A stop by the application must not lead to another attempt.
        if (!sp.m_aborted && !sp.m_timedOut) job.m_reconnectNeeded = true;
        return false;
    }
    SmtpResponse *reply = readSmtpResponse(line.getString(), sp, log);
    if (!reply) return false;
    const int code = reply->m_code;
    keepReply(replies, reply);
    if (!isPositiveCompletion(code)) {
        // Both are temporary answers to MAIL, for which the job asks for a new connection; other
        // refusals concern the sender and would come again.
        if (code == 421 || code == 451) job.m_reconnectNeeded = true;
        setStatus("FromFailure");
        // The status is set before this call on purpose: smtpRset saves the status word and puts
        // it back.
        smtpRset(sp, log);
        return false;
    }
    if (!rcptTo(job, replies, sp, log)) return false;
    // The transaction is left open; sendSmtpEmail ends it with RSET.
    if (job.m_verifyOnly) return true;
    if (job.m_acceptedCount == 0) {
        smtpRset(sp, log);
        log.logError("No valid recipients");
        setStatus("NoValidRecipients");
        return false;
    }
    // With three commands sent and two accepted, nothing is delivered when m_allOrNone is set. The
    // test works because DATA has not been sent yet, so RSET can still drop the transaction.
    if (job.m_acceptedCount < job.m_sentCount && m_allOrNone) {
        smtpRset(sp, log);
        setStatus("SomeBadRecipients");
        log.logError("Some recipients were refused and AllOrNone is set: the message was not sent.");
        return false;
    }
    if (!sendCmdToSmtp(StringBuffer("DATA\r\n"), false, sp, log)) return false;
    reply = readSmtpResponse("DATA\r\n", sp, log);
    if (!reply) return false;
    const int dataCode = reply->m_code;
    keepReply(replies, reply);
    // Only 354 is accepted. A 2xx would pass elsewhere, but it is no invitation to send the
    // message.
    if (dataCode == 354) return true;
    smtpRset(sp, log);
    if (dataCode == 421) job.m_reconnectNeeded = true;
    log.logError("Non-success DATA response.");
    setStatus("DataFailure");
    return false;
}

// Sends MAIL, all RCPTs and DATA without waiting, then reads the replies in that same order. After
// the first command is out, each command needs its reply read or the connection closed.
bool SmtpConnImpl::sendWithPipelining(SmtpSend &job, ExtPtrArray &replies, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "sendWithPipelining");
    job.m_acceptedCount = 0;
    job.m_sentCount = 0;
    job.m_reconnectNeeded = false;
    // Same rule as without pipelining: a new connection is requested only if the send failed for
    // neither abort nor time-out.
    auto sendFailed = [&]() {
        if (!sp.m_aborted && !sp.m_timedOut) job.m_reconnectNeeded = true;
        return false;
    };
    StringBuffer mailLine;
    if (!sendMailFrom(job.m_reversePath, mailLine, sp, log)) return sendFailed();
    // Keeps each RCPT line until its reply is read in the second loop, where it is stored as the
    // command of that reply.
    ExtPtrArraySb lines;
    lines.setOwnsObjects(true);
    for (int i = 0; i < job.m_recipients.getSize(); ++i) {
        StringBuffer *line = StringBuffer::createNewObject();
        if (!line) return false;
        if (!lines.appendSb(line)) {
            StringBuffer::deleteSb(line);
            return false;
        }
        if (!sendRcptTo(i, job, *line, sp, log)) {
            log.logError("Failed to send RCPT TO command.");
            return sendFailed();
        }
        ++job.m_sentCount;
    }
    // A verify-only job leaves DATA out, so the server does not open a data phase that would have
    // to be closed again.
    if (!job.m_verifyOnly && !sendCmdToSmtp(StringBuffer("DATA\r\n"), false, sp, log)) return sendFailed();

    SmtpResponse *reply = readSmtpResponse(mailLine.getString(), sp, log);
    if (!reply) return false;
    const int fromCode = reply->m_code;
    keepReply(replies, reply);
    if (fromCode == 354) {
        // Replies out of step with the commands: nothing more can be matched, and message bytes
        // would be read as commands.
        log.logInfo("Strange that a 354 response was already received.");
        log.logInfo("Try turning off the mailman.SmtpPipelining property by setting it equal to false/0.");
        setStatus("FromFailure");
        closeQuietly();
        return false;
    }
    // Does not return yet. The replies to RCPT and DATA are still on their way and would otherwise
    // be taken for the answers to later commands.
    if (!isPositiveCompletion(fromCode)) {
        if (fromCode == 421 || fromCode == 451) job.m_reconnectNeeded = true;
        setStatus("FromFailure");
    }
    for (int i = 0; i < lines.getSize(); ++i) {
        if (!readRcptTo(i, *lines.sbAt(i), job, replies, sp, log)) {
            log.logError("Failed to read RCPT TO response.");
            return false;
        }
    }
    if (job.m_verifyOnly) return true;
    reply = readSmtpResponse("DATA\r\n", sp, log);
    if (!reply) return false;
    const int dataCode = reply->m_code;
    keepReply(replies, reply);
    // All three are needed: a server may answer 354 although it refused the sender or all
    // recipients.
    if (dataCode == 354 && isPositiveCompletion(fromCode) && job.m_acceptedCount > 0) return true;
    if (dataCode == 354) {
        // The server opened the data phase for a transaction it had refused: an empty message
        // closes it again (RFC 2920 section 3.1).
        if (sendCmdToSmtp(StringBuffer(".\r\n"), false, sp, log)) delete readSmtpResponse(".", sp, log);
    } else {
        if (dataCode == 421) job.m_reconnectNeeded = true;
        // The server is not in the data phase here, so a RSET is read as a command and clears what
        // is left of the transaction.
        smtpRset(sp, log);
    }
    // With MAIL 250, both RCPTs 550 and DATA 354, this is the branch taken after the empty
    // message. If MAIL itself was refused neither branch runs, and the status set for it above is
    // not replaced here.
    if (isPositiveCompletion(fromCode) && job.m_acceptedCount == 0) {
        log.logError("No valid recipients");
        setStatus("NoValidRecipients");
    } else if (isPositiveCompletion(fromCode)) {
        log.logError("Non-success DATA response.");
        setStatus("DataFailure");
    }
    return false;
}

void SmtpConnImpl::consumeProgressOnFailure(int64_t amount, SocketParams &sp, LogBase &log) {
    ProgressMonitor *pm = sp.getProgressMonitor();
    // An abort that is already known has its status, and no more progress is reported to an
    // application that asked to stop.
    if (sp.m_aborted || !pm || pm->isAborted(log)) return;
    if (pm->consumeProgress(amount, log)) {
        sp.m_aborted = true;
        log.logError("Aborted by application callback.");
        setStatus("Aborted");
    }
}

// Each mail goes in as one append, so that sessions in several processes never split each other's.
void SmtpConnImpl::writeSentMimeLog(const DataBuffer &bytes) {
    static const char kBegin[] = "--BEGIN SENT SARVIK EMAIL--\n";
    static const char kEnd[] = "\n--END SENT SARVIK EMAIL--\n";
    // The sizes leave out the terminating zero of the two markers. A failed append is ignored, so
    // the log file cannot stop a send.
    const FilePiece record[3] = {
        {kBegin, sizeof kBegin - 1}, {bytes.getData(), bytes.getSize()}, {kEnd, sizeof kEnd - 1}};
    LogNull quiet;
    (void)appendPiecesToFile(m_sentMimeLogPath.getString(), record, 3, &quiet);
}

// ---- RSET, NOOP and raw commands ----

bool SmtpConnImpl::smtpRset(SocketParams &sp, LogBase &log) {
    // Clears the server's transaction without hiding why: status word, last line and last status
    // are saved and put back, so the application sees the refusal and not the answer to RSET.
    // m_lastReplyCode is not restored.
    LogContextExitor ctx(log, "smtpRset");
    StringBuffer status, lastLine;
    if (!status.setSb(m_statusWord) || !lastLine.setSb(m_lastReplyLine)) return false;
    const int lastStatus = m_lastStatus;
    log.logInfo("Sending RSET command.");
    ExtPtrArray replies;
    replies.setOwnsObjects(true);
    const bool ok = smtpSendGet2(replies, StringBuffer("RSET\r\n"), 250, sp, log);
    // Without a good answer the state of the transaction is unknown, so the connection is not used
    // again.
    if (!ok) closeQuietly();
    setStatus(status.getString());
    if (!m_lastReplyLine.setSb(lastLine)) m_lastReplyLine.clear(); // never a stale line
    m_lastStatus = lastStatus;
    return ok;
}

// Any 2xx answer passes. Anything else closes the connection, so after a failed check the next
// mail cannot run into a dead session.
bool SmtpConnImpl::smtpNoop(SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "smtpNoop");
    ExtPtrArray replies;
    replies.setOwnsObjects(true);
    const bool ok = smtpSendGet2(replies, StringBuffer("NOOP\r\n"), 250, sp, log);
    if (!ok) closeQuietly();
    return ok;
}

bool SmtpConnImpl::smtpRawCommand(XString &command, const char *charset, bool base64, XString &reply, SocketParams &sp,
                                  LogBase &log) {
    LogContextExitor ctx(log, "smtpRawCommand");
    reply.clear();
    XString text;
    text.copyFromX(command);
    // One line end from the application is taken off, and one is added below, so "NOOP" and
    // "NOOP\r\n" send the same bytes.
    if (text.endsWithUtf8("\r\n", false)) text.shortenBy(2);
    DataBuffer bytes;
    text.getConvertedByName(charset, false, bytes);
    if (bytes.isEmpty()) {
        log.logError("Zero-length command!");
        return false;
    }
    StringBuffer line;
    if (base64) {
        // The converted bytes are encoded without the line end: "user" is sent as "dXNlcg==" and
        // then CRLF.
        if (!encodeBase64(bytes.getData(), bytes.getSize(), line)) return false;
    } else {
        // The sizes are compared below, so a command that was not copied whole is refused instead
        // of being sent shortened.
        if (!line.appendN(bytes.getData(), bytes.getSize())) return false;
        // One line of the application's own: nothing in it may end the line early.
        if (line.getSize() != bytes.getSize() || hasControlByte(line)) {
            log.logError("The command holds a control character; nothing was sent.");
            return false;
        }
    }
    if (!line.append("\r\n")) return false;
    ExtPtrArray replies;
    replies.setOwnsObjects(true);
    // Any reply is the answer the application asked for, whatever its code.
    (void)smtpSendGet2(replies, line, 250, sp, log);
    // smtpSendGet2 returns false for a refusal too, so the array decides: if it is empty no usable
    // reply was kept, otherwise all lines of the reply are handed back.
    const auto *last = static_cast<const SmtpResponse *>(replies.lastElement());
    StringBuffer raw;
    if (!last || !last->appendLines(raw)) return false;
    reply.setFromSbUtf8(raw);
    return true;
}

} // namespace sarvik
