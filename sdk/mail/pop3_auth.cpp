// POP3 logins: USER/PASS and APOP (RFC 1939), XOAUTH2 in one line or in two steps (RFC 7628 for
// the error exchange), and AUTH NTLM through the SDK's own engine. Passwords, digests and tokens
// never reach the log or the events.
#include <cstring>

#include "sdk/core/bytearray.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/log.h"
#include "sdk/crypto/md5.h"
#include "sdk/mail/mailproto.h"
#include "sdk/mail/pop3.h"
#include "sdk/mime/emailaddress.h"
#include "sdk/net/clsntlm.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

constexpr char kGmailPop3Host[] = "pop.gmail.com";
constexpr char kXoauth2Shown[] = "<base64 string in XOAUTH2 format>";

// The APOP timestamp of the greeting: from '<' to the next '>', holding an at sign (RFC 1939
// section 7). False when the greeting offers none.
bool apopTimestamp(const StringBuffer &greeting, StringBuffer &out) {
    const char *s = greeting.getString();
    const char *open = std::strchr(s, '<');
    const char *close = open ? std::strchr(open, '>') : nullptr;
    if (!close) return false;
    // Both angle brackets are copied, because the APOP digest is computed over them as well: "+OK
    // hi <12.34@mx>" yields "<12.34@mx>". When the at sign is missing, out still holds the text
    // although the result is false.
    if (!out.appendN(open, static_cast<size_t>(close - open + 1))) return false;
    return out.containsChar('@');
}

// A SASL error sent as a "+ " line with data (RFC 7628 section 3.2.2).
bool isSaslErrorChallenge(const StringBuffer &reply) {
    // getResponse() reports such a line as a failure because it carries data, which is why
    // finishXoauth2() looks for it after a failed read.
    return reply.beginsWith("+ ") && !reply.equals("+ \r\n");
}

} // namespace

bool Pop3::credentialsAreSafe(LogBase &log) {
    XString password;
    password.setSecure(true);
    // No password set is not unsafe: the login that needs one says it is missing.
    if (!m_password.isEmpty() && !getPassword(password, log)) return false;
    // Checked on the plain values because the XOAUTH2 login encodes them in base64, where the
    // control-byte test in sendCommand() can no longer see them. All three are tested whichever
    // login is used, so a bad token also stops a USER/PASS login.
    if (!hasControlByte(m_username) && !hasControlByte(password.getUtf8()) &&
        !hasControlByte(m_oauth2AccessToken.getUtf8()))
        return true;
    log.logError("The user name, password or access token holds a control character; nothing was sent.");
    return false;
}

bool Pop3::pop3Authenticate(StringBuffer &reply, SocketParams &sp, LogBase &log) {
    reply.clear();
    // Cleared before anything is sent, so the session does not count as logged in while a new
    // login is under way.
    m_inTransaction = false;
    bool ok;
    {
        LogContextExitor ctx(log, "Pop3Authenticate");
        log.logDataSb("username", m_username);
        log.logDataLong("popSPA", m_popSpa ? 1 : 0);
        // The exchanges of a login are not measured in bytes, so the percentage is held still
        // until this block ends.
        PercentSuppressed suppressed(sp.getProgressMonitor());
        if (!credentialsAreSafe(log)) {
            ok = false;
        } else if (m_popSpa) {
            ok = pop3AuthNtlm(reply, sp, log);
        } else if (m_oauth2AccessToken.isEmpty() || m_username.isEmpty()) {
            ok = pop3Login(reply, sp, log);
            if (!ok && m_hostname.equalsIgnoreCase(kGmailPop3Host)) {
                log.logInfo("Check to see if captcha is unlocked on your GMail account.");
                log.logInfo("The mail session's documentation on POP3 logins explains how to unlock it.");
            }
        } else {
            log.logDataSb("greeting", m_greeting);
            // The greeting selects the form of XOAUTH2: servers that name Exchange get the command
            // and the token as two separate lines, others get both in one.
            ok = m_greeting.contains("Microsoft Exchange") || m_greeting.contains("Exchange POP")
                     ? pop_office365_xoauth2(reply, sp, log)
                     : pop_xoauth2(reply, sp, log);
        }
        if (ok)
            log.logInfo("POP3 authentication success");
        else
            log.logError(reply.containsNoCase("requires SSL") ? "POP3 authentication requires SSL/TLS"
                                                              : "POP3 authentication failed");
    }
    m_inTransaction = ok;
    // Done after a failed login too. What was known of the mailbox belongs to the earlier login,
    // and clearing the flags makes needsStat() and needsSizes() ask for STAT and LIST again. The
    // maps themselves are not emptied here.
    m_allUidlsLoaded = m_sizesLoaded = m_statKnown = false;
    return ok;
}

bool Pop3::pop3Login(StringBuffer &reply, SocketParams &sp, LogBase &log) {
    XString password;
    password.setSecure(true);
    if (m_username.isEmpty() || m_password.isEmpty() || !getPassword(password, log)) {
        log.logError("Cannot login - username and/or password missing");
        log.logDataSb("username", m_username);
        return false;
    }
    StringBuffer timestamp;
    timestamp.setSecure(true);
    const bool apopOffered = apopTimestamp(m_greeting, timestamp);
    if (apopOffered) log.logInfo("APOP is supported.");
    // APOP takes both the setting and a timestamp in the greeting; in all other cases USER/PASS is
    // used.
    if (apopOffered && m_useApop) return apopLogin(timestamp, password, reply, sp, log);
    return userPassLogin(password, reply, sp, log);
}

// A refused APOP is final: falling back to USER/PASS would send the password in clear after all.
bool Pop3::apopLogin(const StringBuffer &timestamp, XString &password, StringBuffer &reply, SocketParams &sp,
                     LogBase &log) {
    log.logInfo("Using APOP authentication.");
    StringBuffer input;
    input.setSecure(true);
    uint8_t digest[16];
    _svMd5 md5;
    // The digest covers the timestamp followed directly by the password, with nothing between
    // them. Swapping or separating the two would give a digest the server refuses.
    if (!input.appendSb(timestamp) || !input.append(password.getUtf8())) return false;
    md5.digestString(input, digest);
    StringBuffer cmd, shown;
    cmd.setSecure(true);
    const bool built = cmd.append3("APOP ", m_username.getString(), " ") &&
                       DataBuffer::appendHexWith(digest, sizeof(digest), true, 0, cmd) && cmd.append("\r\n") &&
                       shown.append3("APOP ", m_username.getString(), " ****");
    // The wipes come before the test of built, so the hash input and the raw digest are gone on
    // the failure path as well.
    input.secureClear();
    secureWipe(digest, sizeof(digest));
    if (!built) return false;
    log.logDataSb("APOP", shown);
    // The masked text must be passed along: shownCommand() hides only PASS lines, so without it
    // the digest would appear in the log and the events.
    const bool sent = sendCommand(cmd, log, sp, shown.getString());
    cmd.secureClear();
    return sent && getOneLineResponse(reply, log, sp, true);
}

bool Pop3::userPassLogin(XString &password, StringBuffer &reply, SocketParams &sp, LogBase &log) {
    StringBuffer cmd;
    if (!cmd.append3("USER ", m_username.getString(), "\r\n")) return false;
    if (!sendCommand(cmd, log, sp, nullptr)) {
        log.logError("Failed to send USER command");
        return false;
    }
    if (!getOneLineResponse(reply, log, sp, true)) {
        // The reply is empty when the read failed before a line arrived, and then there is nothing
        // to log.
        if (!reply.isEmpty()) log.logDataSb("USER_response", reply);
        return false;
    }
    // The buffer that held the USER line is reused, so it is marked secure before the password
    // enters it.
    cmd.setSecure(true);
    cmd.clear();
    if (!cmd.append3("PASS ", password.getUtf8(), "\r\n")) return false;
    const bool sent = sendCommand(cmd, log, sp, "PASS ****");
    // Cleared before the result is looked at, so the password does not stay in the buffer while
    // the reply is awaited.
    cmd.secureClear();
    if (!sent) {
        log.logError("Failed to send PASS command");
        return false;
    }
    if (!getOneLineResponse(reply, log, sp, true)) {
        if (!reply.isEmpty()) log.logDataSb("PASS_response", reply);
        return false;
    }
    return true;
}

bool Pop3::xoauth2Line(StringBuffer &out, LogBase &log) {
    if (m_username.isEmpty() || m_oauth2AccessToken.isEmpty()) {
        log.logError("Cannot login - username and/or oauth2 access token missing");
        log.logDataSb("username", m_username);
        return false;
    }
    // Appends to out and does not replace it. pop_xoauth2() passes the command prefix and gets one
    // full line; pop_office365_xoauth2() passes an empty buffer and gets the token line alone.
    return appendXoauth2Base64(m_username.getString(), m_oauth2AccessToken, out) && out.append("\r\n");
}

// After the token: success, a plain failure, or a SASL error challenge that an empty line answers
// so that the server sends its final "-ERR" and the session stays usable.
bool Pop3::finishXoauth2(StringBuffer &reply, SocketParams &sp, LogBase &log) {
    if (getOneLineResponse(reply, log, sp, true)) return true;
    if (isSaslErrorChallenge(reply)) {
        log.logDataSb("AUTH_XOAUTH2_response", reply);
        // The result stays false whatever the server answers to the empty line. The second read
        // replaces the challenge in reply with the final status, which is the text
        // pop3Authenticate() then searches.
        if (!sendCommand(StringBuffer("\r\n"), log, sp, nullptr)) return false;
        (void)getOneLineResponse(reply, log, sp, true);
    }
    if (!reply.isEmpty()) log.logDataSb("AUTH_XOAUTH2_response", reply);
    return false;
}

bool Pop3::pop_xoauth2(StringBuffer &reply, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "pop_xoauth2");
    StringBuffer cmd("AUTH XOAUTH2 ");
    cmd.setSecure(true);
    if (!xoauth2Line(cmd, log)) return false;
    StringBuffer shown;
    if (!shown.append2("AUTH XOAUTH2 ", kXoauth2Shown)) return false;
    const bool sent = sendCommand(cmd, log, sp, shown.getString());
    cmd.secureClear();
    if (!sent) {
        log.logError("Failed to send AUTH XOAUTH2 command");
        return false;
    }
    return finishXoauth2(reply, sp, log);
}

bool Pop3::pop_office365_xoauth2(StringBuffer &reply, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "pop_office365_xoauth2");
    StringBuffer token;
    token.setSecure(true);
    if (!xoauth2Line(token, log)) return false;
    if (!sendCommand(StringBuffer("AUTH XOAUTH2\r\n"), log, sp, nullptr)) {
        log.logError("Failed to send AUTH XOAUTH2 command");
        return false;
    }
    // Accepts "+OK" or the bare continuation "+ \r\n" as the invitation to send the token. On a
    // refusal the token is not sent.
    if (!getOneLineResponse(reply, log, sp, true)) {
        if (!reply.isEmpty()) log.logDataSb("AUTH_XOAUTH2_response", reply);
        return false;
    }
    log.logDataSb("auth_xoauth2_response_1", reply);
    const bool sent = sendCommand(token, log, sp, kXoauth2Shown);
    token.secureClear();
    if (!sent) {
        log.logError("Failed to send XOAUTH2 token");
        return false;
    }
    if (!finishXoauth2(reply, sp, log)) return false;
    log.logDataSb("auth_xoauth2_response_2", reply);
    return true;
}

bool Pop3::pop3AuthNtlm(StringBuffer &reply, SocketParams &sp, LogBase &log) {
    if (!sendCommand(StringBuffer("AUTH NTLM\r\n"), log, sp, nullptr)) {
        log.logError("Failed to send AUTH NTLM command.");
        return false;
    }
    if (!getOneLineResponse(reply, log, sp, true)) {
        log.logError("Failed to get AUTH NTLM response");
        return false;
    }
    log.logDataSb("AuthNtlmResponse", reply);

    _clsOwner owner;
    ClsNtlm *ntlm = ClsNtlm::createNewObject();
    // Handed to the owner at once, so the many early returns below need no release of their own.
    owner.m_obj = ntlm;
    XString password;
    password.setSecure(true);
    StringBuffer computer;
    // The null test must come first, since the last operand dereferences ntlm.
    if (!ntlm || !getPassword(password, log) ||
        !setUpNtlmClient(*ntlm, m_username.getString(), password, "", computer, log))
        return false;

    XString type1, type3, challenge;
    StringBuffer line;
    if (!ntlm->genType1(type1, log) || !line.append2(type1.getUtf8(), "\r\n")) return false;
    if (!sendCommand(line, log, sp, nullptr)) {
        log.logError("Failed to send NTLM Type1 message.");
        return false;
    }
    // The status check is off because the challenge arrives as "+ " with data, which getResponse()
    // would report as a failure. The prefix test that follows takes its place and also catches
    // "-ERR".
    if (!getOneLineResponse(reply, log, sp, false)) {
        log.logError("Failed to get NTLM Type1 response");
        return false;
    }
    if (!reply.beginsWith("+ ")) {
        log.logError("Bad NTLM Type1 response");
        return false;
    }
    // Skips the two bytes of "+ ", which the prefix test has shown to be there; the trim then
    // removes the CRLF. "+ abc\r\n" becomes "abc".
    if (!challenge.setFromUtf8(reply.getString() + 2)) return false;
    challenge.trim();
    log.logDataX("NtlmChallenge", challenge);

    // The line buffer is reused and append2() adds to it, so without this the Type1 message would
    // be sent again in front of the Type3 message.
    line.clear();
    if (!ntlm->genType3(challenge, type3, log) || !line.append2(type3.getUtf8(), "\r\n")) return false;
    if (!sendCommand(line, log, sp, nullptr)) {
        log.logError("Failed to send NTLM Type3 message.");
        return false;
    }
    if (!getOneLineResponse(reply, log, sp, true)) {
        log.logError("Failed to get NTLM Type3 response");
        return false;
    }
    log.logInfo("NTLM authentication succeeded.");
    return true;
}

} // namespace sarvik
