// SMTP replies (RFC 5321 section 4.2): reading them within fixed bounds, the capabilities an EHLO
// reply lists (RFC 5321 section 4.1.1.1, RFC 4954 section 3), and the command-and-reply exchange
// with its masked record of the conversation.
#include <algorithm>
#include <memory>
#include <new>

#include "platform/os/clock.h"
#include "sdk/core/bufferview.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/core/readuntilmatch.h"
#include "sdk/mail/mailproto.h"
#include "sdk/mail/smtpconn.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

// The limits are in the line, so the reader of the log knows what the server exceeded.
void logReplyTooLarge(LogBase &log) {
    StringBuffer line("SMTP reply too large (limits: ");
    // The appends stop at the first one that fails, and the half-built line is then replaced by a
    // fixed text, so the log gets the full limits or none of them.
    if (!line.appendInt(kSmtpMaxReplyLines) || !line.append(" lines, ") || !line.appendUint(kSmtpMaxLineBytes) ||
        !line.append(" bytes a line, ") || !line.appendUint(kSmtpMaxReplyBytes) ||
        !line.append(" bytes in all); the connection is closed."))
        (void)line.setString("SMTP reply too large; the connection is closed."); // short enough to fit inline
    log.logError(line.getString());
}

} // namespace

// Takes the reply over in both cases: the array keeps it, or a failed append deletes it. Callers
// copy the code and the text they need first, because the pointer may be dead afterwards.
void keepReply(ExtPtrArray &replies, SmtpResponse *reply) {
    if (!replies.appendObject(reply)) delete reply;
}

// Adds to what `out` already holds. After a failed append `out` keeps the lines before it, so a
// false result means the text is incomplete.
bool SmtpResponse::appendLines(StringBuffer &out) const {
    for (int i = 0; i < m_lines.getSize(); ++i) {
        const StringBuffer *line = m_lines.sbAt(i);
        if (line && !out.appendSb(*line)) return false;
    }
    return true;
}

// Reads lines until one has no '-' after its code. "250-DSN" followed by "250 HELP" gives two
// lines and code 250. The lines stay in `reply` on failure too, which lets readSmtpResponse record
// what the server did say.
SmtpReplyRead readSmtpReply(ReadUntilMatchSrc &src, uint32_t lineTimeoutMs, SmtpResponse &reply, _svIoParams &io,
                            LogBase &log) {
    uint32_t replyBytes = 0;
    for (;;) {
        // Tested before a further line is read, so a reply that ends exactly on the last allowed
        // line is still complete.
        if (reply.m_lines.getSize() >= kSmtpMaxReplyLines) return SmtpReplyRead::TooLarge;
        StringBuffer *line = StringBuffer::createNewObject();
        if (!line) return SmtpReplyRead::Failed;
        // A line may take what the reply has left, up to its own cap.
        const uint32_t cap = std::min(kSmtpMaxLineBytes, kSmtpMaxReplyBytes - replyBytes);
        // Tells a line that broke the cap from a read that failed. The subtraction above cannot
        // wrap as long as an accepted line stays within its cap, since an overlong one ends the
        // loop before replyBytes grows.
        bool tooLong = false;
        const bool ok = readMailLine(src, *line, cap, lineTimeoutMs, &tooLong, io, log);
        // The array does not own the line yet, so it is freed here. An overlong line passes this
        // test and is appended, which keeps its text for the record.
        if (!ok && !tooLong) {
            StringBuffer::deleteSb(line);
            return SmtpReplyRead::Failed;
        }
        if (!reply.m_lines.appendSb(line)) {
            StringBuffer::deleteSb(line);
            return SmtpReplyRead::Failed;
        }
        if (tooLong) return SmtpReplyRead::TooLarge;
        replyBytes += line->getSize();
        // Three digits and a separator are the minimum. "354\r\n" passes with its CR as the fourth
        // byte, while an empty line does not.
        if (line->getSize() < 4) return SmtpReplyRead::Unrecognized;
        const char fourth = line->charAt(3);
        // A continuation line skips the digit test below; the code comes from the last line alone.
        if (fourth == '-') continue;
        if (fourth != ' ' && fourth != '\r' && fourth != '\n' && fourth != '\0') return SmtpReplyRead::Unrecognized;
        const char *s = line->getString();
        if (!isAsciiDigit(s[0]) || !isAsciiDigit(s[1]) || !isAsciiDigit(s[2])) return SmtpReplyRead::NoCode;
        // "354 Go" gives 3 * 100 + 5 * 10 + 4 = 354. "000" gives 0 and counts as no code, so a
        // complete reply has a code above 0.
        reply.m_code = (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
        return reply.m_code > 0 ? SmtpReplyRead::Complete : SmtpReplyRead::NoCode;
    }
}

bool SmtpCapabilities::anyAuth() const {
    for (bool b : auth)
        if (b) return true;
    return false;
}

// Flags are set here and not cleared, so the result adds to what the object already holds. The
// return value says whether a line named AUTH with no mechanism after it.
bool SmtpCapabilities::parseEhloReply(const SmtpResponse &reply, LogBase &log) {
    // The leading space or '=' ties a match to the start of a word. "AUTH LOGIN PLAIN" contains "
    // LOGIN" and " PLAIN", and the form "AUTH=LOGIN" is caught by "=LOGIN".
    static const struct {
        const char *text;
        SmtpAuthMech mech;
    } kMechs[] = {{" LOGIN", kMechLogin},     {"=LOGIN", kMechLogin},           {" NTLM", kMechNtlm},
                  {" MSN", kMechMsn},         {" GSSAPI", kMechGssapi},         {" ANONYMOUS", kMechAnonymous},
                  {" PLAIN", kMechPlain},     {" CRAM-MD5", kMechCramMd5},      {" DIGEST-MD5", kMechDigestMd5},
                  {" XOAUTH2", kMechXoauth2}, {" KERBEROS_V4", kMechKerberosV4}};
    bool authAlone = false;
    for (int i = 0; i < reply.m_lines.getSize(); ++i) {
        const StringBuffer *raw = reply.m_lines.sbAt(i);
        if (!raw) continue;
        StringBuffer line;
        if (!line.appendSb(*raw)) return authAlone;
        line.trimWhitespace();
        if (line.getSize() <= 2) {
            log.logInfo("SMTP response is too short.");
            log.logDataSb("smtpResponseLine", line);
            continue;
        }
        // Skips the code and its separator: "250-STARTTLS" leaves "STARTTLS". A line of four
        // characters or fewer has no keyword and matches nothing below.
        const StringBuffer ext(line.getSize() > 4 ? line.getString() + 4 : "");
        if (ext.equalsIgnoreCase("AUTH")) authAlone = true;
        if (ext.beginsWithNoCase("PIPELINING")) pipelining = true;
        if (ext.beginsWithNoCase("STARTTLS")) startTls = true;
        if (ext.beginsWithNoCase("DSN")) dsn = true;
        if (ext.beginsWithNoCase("AUTH ") || ext.beginsWithNoCase("AUTH=")) {
            for (const auto &m : kMechs)
                if (ext.containsNoCase(m.text)) auth[m.mech] = true;
        }
    }
    return authAlone;
}

// ---- the exchange of SmtpConnImpl ----

// The record and the events show the command with its line ends spelt out, a secret never.
void SmtpConnImpl::recordCommand(const StringBuffer &cmd, bool secret, StringBuffer &shown) {
    // The placeholder goes into `shown`, which reportCommandSent later passes to the events and
    // the log, so the secret stays out of those as well.
    if (secret) {
        (void)shown.setString("{PasswordOrCredentials}");
    } else {
        (void)shown.setSb(cmd);
        shown.replaceAllOccurrences("\r\n", "<CRLF>");
    }
    (void)(m_sessionLog.appendSb(shown) && m_sessionLog.appendChar('\n'));
}

// An abort outranks the result of the send: the connection is closed and false returned even if
// the command went out. A plain send failure only sets the status and leaves closing to the
// caller.
bool SmtpConnImpl::reportCommandSent(bool ok, const StringBuffer &shown, SocketParams &sp, LogBase &log) {
    ProgressMonitor *pm = sp.getProgressMonitor();
    if (pm && pm->isAborted(log)) {
        sp.m_aborted = true;
        log.logError("Aborted by application callback.");
        setStatus("Aborted");
        closeQuietly();
        return false;
    }
    const char *event = ok ? "SmtpCmdSent" : "SmtpCmdSendFailed";
    if (pm) pm->progressInfo(event, shown.getString());
    log.logDataSbTrimmed(event, shown);
    if (!ok) setStatus(sp.m_timedOut ? "Timeout" : "ConnectionLost");
    return ok;
}

bool SmtpConnImpl::sendCmdToSmtp(const StringBuffer &cmd, bool secret, SocketParams &sp, LogBase &log) {
    if (!m_socket) {
        log.logError("no connection.");
        return false;
    }
    StringBuffer shown;
    // Recorded before the send, so a command whose send fails is in the session record too.
    recordCommand(cmd, secret, shown);
    ProgressMonitor *pm = sp.getProgressMonitor();
    // The old setting is put back instead of false, because sendRcptTo has already switched
    // suppression on around this call.
    const bool suppressed = pm ? pm->getSuppressPercent() : false;
    if (pm) pm->setSuppressPercent(true);
    const bool ok = m_socket->sendAllBytes(reinterpret_cast<const uint8_t *>(cmd.getString()), cmd.getSize(),
                                           static_cast<uint32_t>(m_readTimeoutMs), log, sp);
    if (pm) pm->setSuppressPercent(suppressed);
    return reportCommandSent(ok, shown, sp, log);
}

void SmtpConnImpl::noteReplyLine(const StringBuffer &raw, ProgressMonitor *pm, LogBase &log) {
    (void)m_sessionLog.appendSb(raw); // a record only
    if (pm) pm->progressInfo("SmtpCmdResp", raw.getString());
    StringBuffer trimmed;
    (void)trimmed.appendSb(raw); // log text
    trimmed.trimWhitespace();
    log.logDataSb("SmtpCmdResp", trimmed);
    if (!raw.isEmpty()) log.updateLastJsonString("smtp.lastResponse", trimmed.getString());
    if (raw.contains("501 Syntax error - line too long")) {
        log.logInfo("Try sending this email using the quoted-printable or base64 transfer encoding.");
        log.logInfo("Do this by:  emailObject.AddHeaderField(\"Content-Transfer-Encoding\", \"quoted-printable\")");
    }
}

// The caller owns the returned reply. Null means no usable code, and m_lastReplyCode is then 0,
// which finishData relies on.
SmtpResponse *SmtpConnImpl::readSmtpResponse(const char *command, SocketParams &sp, LogBase &log, uint32_t atLeastMs) {
    // Clears the results of earlier I/O, so the time-out and abort flags tested below belong to
    // this read.
    sp.clearResults();
    std::unique_ptr<SmtpResponse> owned(new (std::nothrow) SmtpResponse());
    SmtpResponse *reply = owned.get();
    m_lastReplyCode = 0;
    if (!reply || !reply->m_command.setString(command) || !m_socket) return nullptr;
    reply->m_command.trimWhitespace();
    // The longer wait wins: a setting of 30000 with atLeastMs 120000 waits 120000, while a setting
    // of 200000 stays as it is.
    const uint32_t timeoutMs = std::max(static_cast<uint32_t>(m_readTimeoutMs), atLeastMs);
    const SmtpReplyRead outcome = readSmtpReply(*m_socket, timeoutMs, *reply, sp, log);
    // Runs before the outcome is judged, so the lines of a broken or oversized reply are recorded
    // as well.
    for (int i = 0; i < reply->m_lines.getSize(); ++i)
        noteReplyLine(*reply->m_lines.sbAt(i), sp.getProgressMonitor(), log);

    switch (outcome) {
    case SmtpReplyRead::Complete:
        break;
    case SmtpReplyRead::Failed:
        if (sp.m_timedOut) {
            setStatus("Timeout");
            log.logDataUint("idleTimeoutMs", timeoutMs);
        } else {
            setStatus(sp.m_aborted ? "Aborted" : "ConnectionLost");
        }
        closeQuietly();
        return nullptr;
    // Closed because the place in the server's output is no longer known, and a later command
    // could be paired with the wrong reply.
    case SmtpReplyRead::Unrecognized:
        log.logError("Unrecognized response from SMTP server");
        if (const StringBuffer *last = reply->m_lines.sbAt(reply->m_lines.getSize() - 1))
            log.logDataSbMax("responseLine", *last, 200);
        closeQuietly();
        return nullptr;
    case SmtpReplyRead::TooLarge:
        logReplyTooLarge(log);
        closeQuietly();
        return nullptr;
    // The connection stays open, since a whole line was read; the caller decides what to do with
    // it.
    case SmtpReplyRead::NoCode:
        return nullptr;
    }

    // Only a complete reply gets here, so it has at least one line and `last` can be used below
    // without a null test.
    m_lastReplyCode = reply->m_code;
    if (log.isVerbose()) log.logDataLong("smtpStatusCode", reply->m_code);
    const StringBuffer *last = reply->m_lines.sbAt(reply->m_lines.getSize() - 1);
    if (reply->m_code == 554 && last->contains("SendAsDeniedException.Mapi")) {
        LogContextExitor ctx(log, "office365_hints");
        log.logError("Your Office365 account may need to be setup to \"Send email on behalf of another user\"");
        log.logError("This error occurs if the email address used for authentication is different than the FROM "
                     "email address.");
        log.logError("The solution is to update your Office365 account settings to allow for sending on behalf of "
                     "the FROM email address.");
    }
    log.updateLastJsonInt("smtp.lastStatus", reply->m_code);
    // Unlike m_lastReplyCode, this is not reset at the start of a read, so it keeps the last
    // complete reply's code when a later read fails.
    m_lastStatus = reply->m_code;
    if (!m_lastReplyLine.setSb(*last)) m_lastReplyLine.clear(); // never a stale line
    m_lastReplyLine.trimWhitespace();
    return owned.release();
}

// Reads the reply to a command already sent. A code of -1 means no usable reply came, which
// separates that case from a refusal.
bool SmtpConnImpl::expectCommandResponseString(ExtPtrArray &replies, const char *command, int expected,
                                               StringBuffer &text, int *code, SocketParams &sp, LogBase &log) {
    if (log.isVerbose()) log.logDataLong("expectedNumber", expected);
    text.clear();
    *code = -1;
    SmtpResponse *reply = readSmtpResponse(command, sp, log);
    if (!reply) return false;
    *code = reply->m_code;
    // Text and code are copied before keepReply, which may delete the reply. A text that could not
    // be copied whole makes the result false even with a good code.
    const bool whole = reply->appendLines(text);
    text.trimWhitespace();
    keepReply(replies, reply);
    return whole && (isPositiveCompletion(*code) || *code == expected);
}

// Passes the command as not secret, so it appears in clear in the record; credentials need
// sendCmdToSmtp with `secret` set. False covers both a refusal and no reply, and only a reply that
// came is added to `replies`.
bool SmtpConnImpl::smtpSendGet2(ExtPtrArray &replies, const StringBuffer &cmd, int expected, SocketParams &sp,
                                LogBase &log) {
    if (!sendCmdToSmtp(cmd, false, sp, log)) return false;
    SmtpResponse *reply = readSmtpResponse(cmd.getString(), sp, log);
    if (!reply) return false;
    const int code = reply->m_code;
    keepReply(replies, reply);
    return isPositiveCompletion(code) || code == expected;
}

} // namespace sarvik
