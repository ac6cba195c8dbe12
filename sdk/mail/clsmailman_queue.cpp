// The queue hand-off: a message written as one file for the separate queue program, with the
// envelope and every SMTP, SOCKS and HTTP-proxy setting in "x-" header lines in front of the
// message's own header (the secrets encrypted), and the reverse: such a file read back, its
// settings restored into the session and its message sent over SMTP.
#include <cstring>
#include <memory>

#include "platform/os/files.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/files.h"
#include "sdk/core/log.h"
#include "sdk/core/oshelpers.h"
#include "sdk/core/progress.h"
#include "sdk/core/systime.h"
#include "sdk/crypto/cipher/cryptaes.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/mime/clsemail.h"
#include "sdk/mime/email2.h"
#include "sdk/mime/emailaddress.h"
#include "sdk/mime/mimemessage2.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

// The writer puts this field last in its block, and loadQueueFile takes the line where it finds
// this name as the end of the queue header. A field written after it would be sent as part of the
// message.
constexpr const char *kVersionField = "x-Tarnix-Version";
// A queue file carries at least this much message after its last "x-" line.
constexpr uint32_t kMinMessageBytes = 20;
constexpr int32_t kQueueRetryPauseMs = 500;
// A fixed mask, so its length tells nothing about the value it stands for.
constexpr const char *kQueueMask = "****";

// The fields written encrypted; the log shows them masked, since their key is no secret.
const char *const kEncryptedFields[] = {"x-smtpPort",   "x-smtpHost",       "x-smtpUsername",  "x-smtpPassword",
                                        "x-smtpDomain", "x-smtpAuthMethod", "x-socksPassword", "x-httpProxyPassword"};

// AES-128-CBC with a zero IV and no padding of its own (the caller pads).
bool queueCipher(bool encrypt, const char *keyText, DataBuffer &in, DataBuffer &out, LogBase &log) {
    // Both directions share this one setup, so they cannot drift apart in key length, mode or
    // padding. A change here makes queue files already on disk unreadable.
    _svCryptAes2 aes;
    _svSymSettings settings;
    settings.setKeyLength(128, CRYPT_AES);
    settings.cipherMode = CIPHER_MODE_CBC;
    settings.paddingScheme = 3; // zeros: nothing is added to whole blocks, nothing removed
    if (!settings.setPasswordKey(keyText)) return false;
    return encrypt ? aes.encryptAll(settings, in, out, log) : aes.decryptAll(settings, in, out, log);
}

// A line break inside a value would start a new header line, and the text after it could be read
// back as another field. An empty value passes.
bool holdsLineBreakOrNul(const StringBuffer &value) {
    for (uint32_t i = 0; i < value.getSize(); ++i) {
        const char c = value.charAt(i);
        if (c == '\r' || c == '\n' || c == '\0') return true;
    }
    return false;
}

// An empty value counts as blank too, since the loop then finds nothing against it.
bool isBlank(const StringBuffer &value) {
    for (uint32_t i = 0; i < value.getSize(); ++i) {
        const char c = value.charAt(i);
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

// The line is not terminated at n, so n > len is tested before line[len] is read. The colon must
// follow the name directly: "x-smtpPort:" matches with the colon at index 10, while
// "x-smtpPortal:" has an 'a' there and does not.
bool isEncryptedField(const char *line, uint32_t n) {
    for (const char *name : kEncryptedFields) {
        const size_t len = std::strlen(name);
        if (n > len && line[len] == ':' && std::strncmp(line, name, len) == 0) return true;
    }
    return false;
}

// The header block for the log, each encrypted field's value (and its folded lines) masked.
bool maskedHeaderText(const StringBuffer &text, StringBuffer &out) {
    const char *p = text.getString();
    const char *end = p + text.getSize();
    // Carries the decision from a field's first line to its folded lines, which have no name of
    // their own to test.
    bool masking = false;
    while (p < end) {
        const char *eol = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *next = eol ? eol + 1 : end;
        const uint32_t n = static_cast<uint32_t>(next - p);
        const bool folded = *p == ' ' || *p == '\t';
        if (!folded) masking = isEncryptedField(p, n);
        bool ok;
        if (!masking) {
            ok = out.appendN(p, n);
        } else if (folded) {
            // A folded line of a masked field is dropped whole; the mask on the first line already
            // stands for the full value.
            ok = true;
        } else {
            // isEncryptedField has just found a colon in this line, so the search cannot come back
            // null. "x-smtpHost: abc" is logged as "x-smtpHost: ****".
            const char *colon = static_cast<const char *>(std::memchr(p, ':', n));
            ok = out.appendN(p, static_cast<size_t>(colon - p) + 1) && out.appendChar(' ') && out.append(kQueueMask) &&
                 (!eol || out.append("\r\n"));
        }
        if (!ok) return false;
        p = next;
    }
    return true;
}

// The target file: a path ending in '/' or naming a directory gets a generated name inside it.
bool queueFilePath(const StringBuffer &given, StringBuffer &out) {
    if (!out.setSb(given)) return false;
    out.trimWhitespace();
    if (!out.endsWith("/")) {
        // A negative result and an existing plain file both keep the path as the file name. A
        // directory gets the slash and goes on to the generated name: "/var/q" becomes "/var/q/"
        // plus a name if it is a directory, and stays "/var/q" otherwise.
        const int64_t attrs = platform::getAttributes(out.getString());
        if (attrs < 0 || !(attrs & platform::kAttrDirectory)) return true;
        if (!out.appendChar('/')) return false;
    }
    SarvikSysTime now;
    now.setToCurrentLocal();
    return makeQueueFileName(now, out);
}

// One field of the queue file's header; absent fields, and fields memory ran out for, read as empty.
// True when the field has a value.
bool readField(const MimeMessage2 &fields, const char *name, StringBuffer &out, LogBase &log) {
    // Cleared first, so a reused buffer cannot keep the value of the field read before;
    // restoreQueueSettings passes the same v from field to field.
    out.secureClear();
    bool present = false;
    if (!fields.readFieldDecoded(name, out, present, log)) out.secureClear();
    return !out.isEmpty();
}

void readSecretField(const MimeMessage2 &fields, const char *name, StringBuffer &out, LogBase &log) {
    // Marked secure before anything is read into it. If decryption fails, the field reads as empty
    // instead of leaving Base64 text that would be taken for a host or a password.
    out.setSecure(true);
    if (readField(fields, name, out, log) && !decryptQueueValue(out, kTarnixQueueKey, log)) out.secureClear();
}

// A failed conversion empties the target, so the session does not keep a setting from an earlier
// queue file.
void setText(XString &target, const StringBuffer &value) {
    if (!target.setFromSbUtf8(value)) target.clear();
}

} // namespace

// ---- values and directory ----

bool encryptQueueValue(LogBase &log, StringBuffer &value, const char *keyText) {
    if (value.isEmpty()) return true;
    DataBuffer plain, encrypted;
    plain.setSecure(true);
    // The padding is added in two rounds here and taken off in two rounds by decryptQueueValue, so
    // the pair has to stay matched. queueCipher adds nothing to whole blocks, so the text must
    // already be a multiple of 16 bytes when it gets there.
    if (!plain.append(value.getString(), value.getSize()) || plain.appendPadding(0, 16) < 0 ||
        plain.appendPadding(0, 16) < 0 || !queueCipher(true, keyText, plain, encrypted, log))
        return false;
    StringBuffer text;
    if (!encodeBase64(encrypted.getData(), encrypted.getSize(), text)) return false;
    // The plain text is wiped before the Base64 text takes its place. On the failures above, value
    // still holds the plain text, so a caller must not write it out after a false result.
    value.secureClear();
    value.takeSb(text);
    return true;
}

bool decryptQueueValue(StringBuffer &value, const char *keyText, LogBase &log) {
    if (value.isEmpty()) return true;
    DataBuffer encrypted, plain;
    plain.setSecure(true);
    if (!decodeBase64(value.getString(), value.getSize(), encrypted)) return false;
    // Only whole blocks decrypt; a torn tail is dropped like the rest of a damaged value.
    encrypted.shorten(encrypted.getSize() % 16);
    // A failed decryption empties plain and goes on, so value does not keep the ciphertext. Bad
    // Base64 is different: it returns false above with value unchanged, which is why
    // readSecretField clears it.
    if (!queueCipher(false, keyText, encrypted, plain, log)) plain.clear();
    plain.removePadding(0, 16, log);
    plain.removePadding(0, 16, log);
    value.secureClear();
    return value.appendN(plain.getData(), plain.getSize());
}

bool getQueueDirectory(StringBuffer &out, LogBase &log) {
    // The lookup logs into a null log, so a missing entry shows up as the one message below. An
    // entry of blanks counts as missing, because the trim comes before the test.
    LogNull quiet;
    const bool found = readProductValue("Sarvik Software, Inc.", "Tarnix", "QueueDir", out, &quiet);
    out.trimWhitespace();
    if (!found || out.isEmpty()) {
        log.logError("Sarvik Tarnix may not be installed on this computer, or your application may need "
                     "administrative privileges to access the registry.");
        return false;
    }
    log.logDataSb("QueueDir", out);
    return true;
}

// ---- the writer ----

bool ClsMailMan::sendQ(ClsEmail *email, LogBase &log) {
    // Renders the sending copy to text, collects the envelope and hands both to sendMimeBytesQ
    // with a null path, which stands for the configured queue directory. The SMTP send comes
    // later, when the file is read back through tarnixSend.
    LogContextExitor ctx(log, "sendQ");
    log.clearLastJsonData();
    if (!email || !email->isValidObject()) {
        m_smtp.setStatus("InternalFailure");
        return false;
    }
    // Held to the end of the call: the copy borrows binary bodies from the original, so the e-mail
    // must not change while the copy is rendered.
    CritSecExitor emailLock(email);
    std::unique_ptr<Email2> copy(createEmailForSending(email, log));
    if (!copy) {
        log.logError("Failed to prepare email for SendQ");
        return false;
    }
    StringBuffer mime, from, bounce, recipients;
    _svIoParams io(nullptr);
    if (!copy->assembleMimeBody(mime, nullptr, false, nullptr, io, log, 0, false) || !copy->getFromAddress(from) ||
        !copy->getRecipientListForQueue(recipients)) {
        log.logError("Failed to render the email for the queue.");
        return false;
    }
    // Read from the caller's e-mail, because createEmailForSending has removed this field from the
    // copy. Without it, the From address serves as the bounce address.
    if (!email->getHeaderFieldQuiet("SVX-Bounce-Address", bounce) || bounce.isEmpty()) (void)bounce.setSb(from);
    recipients.trimWhitespace();
    if (recipients.isEmpty()) {
        log.logError("The email has no TO, CC, or BCC recipients.");
        return false;
    }
    // The rendered text no longer needs the copy, so its memory is freed before the file is
    // written. bytes then borrows from mime, which has to stay alive and unchanged until
    // sendMimeBytesQ returns.
    copy.reset();
    DataBuffer bytes;
    bytes.borrowData(mime.getString(), mime.getSize());
    return sendMimeBytesQ(from.getString(), bounce.getString(), recipients.getString(), nullptr, bytes, log);
}

bool ClsMailMan::sendMimeBytesQ(const char *from, const char *bounceAddr, const char *recipients, const char *path,
                                const DataBuffer &mime, LogBase &log) {
    LogContextExitor ctx(log, "sendMimeBytesQ");
    autoFix(log);
    log.logDataStr("smtp_from", from);
    log.logDataStr("smtp_recipients", recipients);
    log.logDataSb("SmtpHost", m_smtp.m_smtpHost);
    log.logDataLong("SmtpPort", m_smtp.m_smtpPort);
    log.logDataBool("SmtpSsl", m_smtp.m_smtpSsl);
    log.logDataBool("StartTLS", m_smtp.m_startTls);
    log.logDataBool("StartTLSifPossible", m_smtp.m_startTlsIfPossible);
    // Settled before addTarnixHeadersM writes x-startTls and x-ssl, so the file gets the flags as
    // they stand after this call. The lines above log them as they stood before it.
    resolveTlsConflict();

    StringBuffer target;
    if (path ? !target.setString(path) : !getQueueDirectory(target, log)) return false;

    MimeMessage2 fields;
    StringBuffer envelope[3];
    const char *const names[3] = {"x-from", "x-bounceAddr", "x-recipients"};
    const char *const values[3] = {from, bounceAddr, recipients};
    bool ok = fields.setHeaderField("x-sendMime", "yes", log);
    for (int i = 0; ok && i < 3; ++i) {
        ok = envelope[i].setString(values[i]);
        // Checked before the trim, so a line break at the end of an address also refuses the
        // message instead of being dropped quietly.
        if (ok && holdsLineBreakOrNul(envelope[i])) {
            log.logError("A queue field value holds a line break or NUL; nothing was queued.");
            log.logDataStr("field", names[i]);
            return false;
        }
        envelope[i].trimWhitespace();
        ok = ok && fields.setHeaderField(names[i], envelope[i].getString(), log);
    }
    StringBuffer header;
    header.setSecure(true);
    if (!ok || !addTarnixHeadersM(fields, log) || !fields.getHeaderText(header, log)) return false;
    // Trailing line breaks are stripped, however many there are, and one is put back below. The
    // message's own header then follows directly; a blank line between them would end the header
    // block early and turn the message's header into body text.
    while (header.endsWith("\r\n"))
        header.shorten(2);
    StringBuffer shown;
    // If the masked text cannot be built, the log line is lost but the message is still queued.
    if (maskedHeaderText(header, shown)) log.logDataSb("TarnixHeaders", shown);
    StringBuffer fileName;
    if (!header.append("\r\n") || !queueFilePath(target, fileName)) return false;
    log.logDataSb("SendQFilename", fileName);
    // The queue program sends whatever appears under a final name: the message appears there only
    // once whole, readable by its owner alone (it holds the encrypted login).
    const FilePiece pieces[2] = {{header.getString(), header.getSize()}, {mime.getData(), mime.getSize()}};
    if (!saveFileWhole(fileName.getString(), pieces, 2, FileReaders::OwnerOnly, &log)) {
        log.logError("Failed to write EML file.");
        return false;
    }
    log.logInfo("Successfully wrote .eml to queue directory");
    return true;
}

// The helpers below share ok: after the first failure the rest add no field, and the false result
// makes sendMimeBytesQ return before a file is written.
bool ClsMailMan::addTarnixHeadersM(MimeMessage2 &fields, LogBase &log) {
    LogContextExitor ctx(log, "addTarnixHeadersM");
    bool ok = true;
    // Empty values write no field (setting an empty value removes it).
    auto put = [&](const char *name, const StringBuffer &source, bool encrypted) {
        if (!ok || isBlank(source)) return;
        StringBuffer value;
        value.setSecure(encrypted);
        ok = value.setSb(source);
        // An encrypted value is written as Base64 text, so its plain form may hold a line break.
        // Other values go out as they stand and are refused if they hold one.
        if (ok && encrypted) {
            ok = encryptQueueValue(log, value, kTarnixQueueKey);
        } else if (ok && holdsLineBreakOrNul(value)) {
            log.logError("A queue field value holds a line break or NUL; nothing was queued.");
            log.logDataStr("field", name);
            ok = false;
        }
        ok = ok && fields.setHeaderField(name, value.getString(), log);
    };
    auto putText = [&](const char *name, const char *text, bool encrypted) {
        StringBuffer sb;
        // Marked before the text is copied in, because putX sends passwords through this buffer.
        sb.setSecure(encrypted);
        ok = ok && sb.setString(text);
        put(name, sb, encrypted);
    };
    auto putX = [&](const char *name, XString &x, bool encrypted) { putText(name, x.getUtf8(), encrypted); };
    auto putInt = [&](const char *name, int v, bool encrypted) {
        StringBuffer sb;
        ok = ok && sb.appendInt(v);
        put(name, sb, encrypted);
    };
    // Both answers are written out. The reader takes just the text "yes" as true, so "no" and a
    // missing field come out the same.
    auto putYesNo = [&](const char *name, bool v) { putText(name, v ? "yes" : "no", false); };

    // The names passed with true here and below are the eight in kEncryptedFields. A new encrypted
    // field has to be added there too, or the log shows its ciphertext, and it has to be read with
    // readSecretField.
    putInt("x-smtpPort", m_smtp.m_smtpPort, true);
    put("x-smtpHost", m_smtp.m_smtpHost, true);
    putX("x-smtpUsername", m_smtp.m_username, true);
    {
        XString password;
        password.setSecure(true);
        ok = ok && m_smtp.getPassword(password, log);
        putX("x-smtpPassword", password, true);
    }
    putX("x-smtpDomain", m_smtp.m_loginDomain, true);
    putX("x-smtpAuthMethod", m_smtp.m_smtpAuthMethod, true);
    putYesNo("x-sendIndividual", m_sendIndividual);
    putYesNo("x-startTls", m_smtp.m_startTls);
    putYesNo("x-ssl", m_smtp.m_smtpSsl);
    putYesNo("x-autoGenMsgId", m_autoGenMessageId);
    put("x-clientIpAddr", m_clientIpAddr, false);
    put("x-heloHostname", m_smtp.m_heloHostname, false);
    put("x-dsnNotify", m_dsnNotify, false);
    put("x-dsnEnvid", m_dsnEnvid, false);
    put("x-dsnRet", m_dsnRet, false);
    // The version doubles as the reader's switch: without x-socksVersion it does not read the
    // other SOCKS fields. For the HTTP proxy group below, the hostname plays that part.
    if (m_socksVersion != 0) {
        putInt("x-socksVersion", m_socksVersion, false);
        putInt("x-socksPort", m_socksPort, false);
        putX("x-socksUsername", m_socksUsername, false);
        putX("x-socksPassword", m_socksPassword, true);
        putX("x-socksHostname", m_socksHostname, false);
    }
    if (hasHttpProxy()) {
        putInt("x-httpProxyPort", m_httpProxyPort, false);
        putX("x-httpProxyAuthMethod", m_httpProxyAuthMethod, false);
        putX("x-httpProxyUsername", m_httpProxyUsername, false);
        putX("x-httpProxyHostname", m_httpProxyHostname, false);
        putX("x-httpProxyPassword", m_httpProxyPassword, true);
    }
    putText(kVersionField, ClsBase::sdkVersion(), false);
    return ok;
}

// ---- the reader ----

bool ClsMailMan::tarnix_send(DataBuffer &queueFile) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "tarnix_send");
    const bool ok = tarnixSend(queueFile, getLog());
    logSuccessFailure(ok);
    return ok;
}

bool ClsMailMan::tarnixSend(DataBuffer &queueFile, LogBase &log) {
    LogContextExitor ctx(log, "tarnix_send");
    // Set first so that an early return reports a failure; loadQueueFile can replace it with a
    // closer one such as "NoRecipients".
    m_smtp.setStatus("Failed");
    SmtpSend job;
    // Loading comes before the session, because it puts the file's host, port, login and TLS flags
    // into m_smtp for the connection to use.
    if (!loadQueueFile(queueFile, job, log) || !checkEnvelope(job, log)) return false;
    SocketParams sp(nullptr);
    if (!ensureSmtpSession(sp, log)) return false;
    bool ok = m_smtp.sendSmtpEmail(job, sp, log);
    if (!ok && job.m_reconnectNeeded) {
        log.logInfo("Reconnecting to the SMTP server and retrying...");
        job.m_reconnectNeeded = false;
        // The job is new in this call, so the addresses it holds came from the failed attempt.
        // Dropping back to 0 and 0 keeps them from being listed twice.
        job.dropAddressesAfter(0, 0);
        // sleepWithAbortCheck returns true for an abort, which skips the second attempt and leaves
        // ok false.
        if (!sleepWithAbortCheck(kQueueRetryPauseMs, nullptr, log) && ensureSmtpSession(sp, log))
            ok = m_smtp.sendSmtpEmail(job, sp, log);
    }
    takeAddressLists(job);
    m_smtp.setStatusFromResult(ok);
    return ok;
}

bool ClsMailMan::loadQueueFile(const DataBuffer &queueFile, SmtpSend &job, LogBase &log) {
    const uint8_t *data = queueFile.getData();
    const size_t size = queueFile.getSize();
    // The queue header runs up to and including the line feed of the version line. If that line
    // feed is at offset 599, headerSize is 600: a 620-byte file leaves exactly 20 bytes and
    // passes, a 619-byte one is refused.
    const uint8_t *mark =
        data ? DataBuffer::findBytesIn(data, size, kVersionField, std::strlen(kVersionField)) : nullptr;
    if (!mark) return false;
    const void *lf = std::memchr(mark, '\n', size - static_cast<size_t>(mark - data));
    if (!lf) return false;
    const size_t headerSize = static_cast<size_t>(static_cast<const uint8_t *>(lf) - data) + 1;
    if (size - headerSize < kMinMessageBytes) return false;

    StringBuffer headerText;
    MimeMessage2 fields;
    // The block cut out here stops after the version line, so the added empty line closes it as a
    // complete header for the parser.
    if (!headerText.appendN(data, headerSize) || !headerText.append("\r\n") ||
        !fields.loadMimeCompleteSb(headerText, log, true))
        return false;
    StringBuffer from, recipients, bounce;
    readField(fields, "x-from", from, log);
    readField(fields, "x-recipients", recipients, log);
    if (!readField(fields, "x-bounceAddr", bounce, log) && !bounce.setSb(from)) return false;
    log.logDataSb("sbFrom", from);
    log.logDataSb("sbRecipients", recipients);
    log.logDataSb("sbBounceAddr", bounce);
    // This changes the session even if the recipients below turn out to be unusable.
    restoreQueueSettings(fields, log);

    job.m_pipeliningAllowed = m_smtpPipelining;
    const StringBuffer &reversePath = (!bounce.isEmpty() && !bounce.equalsIgnoreCaseSb(from)) ? bounce : from;
    if (!job.m_reversePath.setSb(reversePath)) return false;
    log.logDataSb("mail_from", job.m_reversePath);
    log.logDataSb("rcpt_recipients", recipients);
    ExtPtrArray parsed;
    parsed.setOwnsObjects(true);
    _svEmailAddress::parseEmailAddressList(recipients.getString(), parsed, 0, log);
    _svEmailAddress::copyAddressesToSbArray(parsed, job.m_recipients);
    if (job.m_recipients.getSize() == 0) {
        m_smtp.setStatus("NoRecipients");
        log.logError("No valid SMTP recipients");
        return false;
    }
    // Borrowed, not copied: queueFile must stay alive and unchanged until the send, retry
    // included, is over.
    job.m_mimeData.borrowData(data + headerSize, static_cast<uint32_t>(size - headerSize));
    return true;
}

// A missing x-startTls, x-ssl or SMTP field reads as empty and still overwrites the old setting,
// so the connection does not mix the file's values with earlier ones.
void ClsMailMan::restoreQueueSettings(const MimeMessage2 &fields, LogBase &log) {
    StringBuffer proxyHost, proxyPort, proxyMethod, proxyLogin, proxyPassword;
    StringBuffer socksVersion, socksPort, socksHost, socksLogin, socksPassword;
    const bool proxy = readField(fields, "x-httpProxyHostname", proxyHost, log) && !proxyHost.isEmpty();
    if (proxy) {
        readField(fields, "x-httpProxyPort", proxyPort, log);
        readField(fields, "x-httpProxyAuthMethod", proxyMethod, log);
        readField(fields, "x-httpProxyUsername", proxyLogin, log);
        readSecretField(fields, "x-httpProxyPassword", proxyPassword, log);
    }
    // Without the version field the SOCKS buffers stay empty and still go to the setters below,
    // which replaces SOCKS settings left from before.
    const bool socks = readField(fields, "x-socksVersion", socksVersion, log) && !socksVersion.isEmpty();
    if (socks) {
        readField(fields, "x-socksPort", socksPort, log);
        readField(fields, "x-socksHostname", socksHost, log);
        readField(fields, "x-socksUsername", socksLogin, log);
        readSecretField(fields, "x-socksPassword", socksPassword, log);
    }

    StringBuffer host, port, login, password, domain, method, v;
    readSecretField(fields, "x-smtpHost", host, log);
    readSecretField(fields, "x-smtpPort", port, log);
    readSecretField(fields, "x-smtpUsername", login, log);
    readSecretField(fields, "x-smtpPassword", password, log);
    readSecretField(fields, "x-smtpDomain", domain, log);
    readSecretField(fields, "x-smtpAuthMethod", method, log);
    log.logDataSb("sbHost", host);
    log.logDataSb("sbPort", port);
    log.logDataSb("sbLogin", login);
    m_smtp.m_smtpHost.takeSb(host);
    m_smtp.m_smtpPort = port.intValue();

    readField(fields, "x-startTls", v, log);
    m_smtp.m_startTls = v.equals("yes");
    readField(fields, "x-ssl", v, log);
    m_smtp.m_smtpSsl = v.equals("yes");
    readField(fields, "x-clientIpAddr", m_clientIpAddr, log);
    readField(fields, "x-heloHostname", m_smtp.m_heloHostname, log);
    readField(fields, "x-dsnNotify", m_dsnNotify, log);
    readField(fields, "x-dsnEnvid", m_dsnEnvid, log);
    readField(fields, "x-dsnRet", m_dsnRet, log);

    // Carries the SOCKS, proxy and SMTP passwords in turn, each handed to its setter before the
    // next overwrites it, and is wiped after the last.
    XString secret;
    secret.setSecure(true);
    setText(secret, socksPassword);
    put_SocksHostname(socksHost.getString());
    put_SocksUsername(socksLogin.getString());
    put_SocksPassword(secret);
    put_SocksPort(socksPort.intValue());
    put_SocksVersion(socksVersion.intValue());
    if (proxy) {
        setText(m_httpProxyAuthMethod, proxyMethod);
        setText(m_httpProxyUsername, proxyLogin);
    } else {
        m_httpProxyAuthMethod.clear();
    }
    setText(m_httpProxyHostname, proxyHost);
    setText(secret, proxyPassword);
    put_HttpProxyPassword(secret);
    m_httpProxyPort = proxyPort.intValue();

    setText(secret, password);
    if (!m_smtp.setPassword(secret, log)) log.logError("The password could not be stored.");
    secret.secureClear();
    setText(m_smtp.m_username, login);
    setText(m_smtp.m_smtpAuthMethod, method);
    setText(m_smtp.m_loginDomain, domain);
    // Results of an earlier send are dropped here, so a send that then fails to connect does not
    // show old addresses.
    m_badAddresses.removeAllObjects();
    m_goodAddresses.removeAllObjects();
}

} // namespace sarvik
