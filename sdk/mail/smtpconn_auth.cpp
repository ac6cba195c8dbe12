// SMTP authentication (RFC 4954): the choice of mechanism from the configured method, the
// credentials and what EHLO listed; LOGIN, PLAIN (RFC 4616), CRAM-MD5 (RFC 2195), XOAUTH2, and NTLM
// through the SDK's own engine; the retry after STARTTLS when the server asks for TLS first; and the
// token exchange through which security packages authenticate. Secrets go out masked in the session
// record and are never logged.
#include <cstring>

#include "platform/os/clock.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hmac.h"
#include "sdk/crypto/md5.h"
#include "sdk/mail/mailproto.h"
#include "sdk/mail/smtpconn.h"
#include "sdk/net/clsntlm.h"
#include "sdk/net/sarviksspi.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

// Base64 in one line and CRLF.
bool appendBase64Line(const void *bytes, uint32_t n, StringBuffer &out) {
    // Appends to out, so a caller can put the command in front first, as auth_plain does with
    // "AUTH PLAIN ". The login "user" becomes "dXNlcg==" and CRLF.
    return encodeBase64(bytes, n, out) && out.append("\r\n");
}

// The bytes Base64-encoded after the reply's "334 ".
bool decodeChallenge(const StringBuffer &replyText, DataBuffer &out) {
    // Skips the three digits and the separator: "334 dGVzdA==" yields the four bytes "test". A
    // reply of four characters or fewer is decoded as empty text instead of being read past its
    // end.
    const char *p = replyText.getSize() > 4 ? replyText.getString() + 4 : "";
    return decodeBase64(p, static_cast<uint32_t>(std::strlen(p)), out);
}

void logOutOfMemory(LogBase &log) {
    log.logError("Out of memory while building the authentication message.");
}

} // namespace

// ---- the outer step ----

bool SmtpConnImpl::smtpAuthenticate(_clsTls &tls, SocketParams &sp, LogBase &log) {
    // Settles the credentials and the mechanism, then leaves the exchange to
    // smtpAuthenticateMethods. That method takes login, password and domain from the m_connected
    // members, so these must be filled before the call.
    LogContextExitor ctx(log, "smtpAuthenticate");
    if (m_socket && !m_socket->isConnected(true, log)) {
        log.logError("Not connected.");
        return false;
    }
    if (m_smtpAuthMethod.equalsUtf8("NONE")) {
        log.logInfo("Not authenticating because SmtpAuthMethod is NONE");
        log.updateLastJsonString("smtpAuth.method", "none");
        return true;
    }
    sp.clearResults();
    // The last reply is cleared before the attempt because its code is tested afterwards: a 4yz or
    // 5yz left by an earlier command would otherwise turn a failure without a reply into
    // "AuthFailure".
    m_lastStatus = 0;
    m_lastReplyLine.clear();
    m_lastReplyCode = 0;

    XString login, password, domain;
    password.setSecure(true);
    login.copyFromX(m_username);
    login.trim();
    if (!getPassword(password, log)) {
        log.logError("The password could not be read back.");
        return false;
    }
    password.trim();
    domain.copyFromX(m_loginDomain);
    domain.trim();
    // For NTLM, "default" fills in for a missing login or password. It keeps the check for empty
    // credentials below from switching authentication off, and auth_ntlm takes a login of
    // "default" as the request for the system's own package.
    if (m_effectiveAuthMethod.equalsIgnoreCaseUtf8("ntlm")) {
        if (login.isEmpty()) login.setFromUtf8("default");
        if (password.isEmpty()) password.setFromUtf8("default");
    }
    if (login.isEmpty()) log.logInfo("No SMTP login provided.");
    if (password.isEmpty() && m_oauth2AccessToken.isEmpty())
        log.logInfo("No SMTP password or OAuth2 access token provided.");
    // A login plus either a password or a token is enough to go on. Otherwise the method becomes
    // NONE, applyAuthMethod clears the mechanism flags, and smtpAuthenticateMethods reaches its
    // last branch and returns true: a skipped login counts as success.
    if (login.isEmpty() || (password.isEmpty() && m_oauth2AccessToken.isEmpty())) {
        m_effectiveAuthMethod.setFromUtf8("NONE");
        log.logInfo("Skipping SMTP authentication because no login/password provided.");
    }
    log.logDataSb("smtp_host", m_smtpHost);
    log.logDataLong("smtp_port", m_smtpPort);
    if (!domain.isEmpty()) log.logDataX("domain", domain);
    log.logDataStr("smtp_user", login.isEmpty() ? "NULL" : login.getUtf8());
    if (!m_effectiveAuthMethod.isEmpty()) log.logDataX("auth-method", m_effectiveAuthMethod);
    // This pair overrides a configured method too: with LOGIN configured and default/default as
    // credentials, NTLM is what applyAuthMethod sees.
    if (login.equalsUtf8("default") && password.equalsUtf8("default")) {
        log.logInfo("Username/password is default/default, therefore using NTLM.");
        m_effectiveAuthMethod.setFromUtf8("ntlm");
    }
    // Must come after the last change to m_effectiveAuthMethod and before the mechanisms run,
    // since they are chosen from the flags it sets.
    applyAuthMethod(log);

    // Records what this connection was authenticated with, apart from the configured settings,
    // which may change while it stays open.
    m_connectedUsername.copyFromX(login);
    // The result is tested only after the plain password has been wiped, so that the early return
    // does not leave it behind.
    const bool kept = m_connectedPassword.setString(m_secretKey, password.getUtf8(), log);
    password.secureClear();
    if (!kept) {
        log.logError("The password could not be kept for the connection.");
        return false;
    }
    m_connectedAccessToken.copyFromX(m_oauth2AccessToken);
    m_connectedDomain.copyFromX(domain);

    ExtPtrArray replies;
    replies.setOwnsObjects(true);
    const bool ok = smtpAuthenticateMethods(tls, replies, sp, log);
    // Whatever step the server refused (RFC 4954 section 6), the login is refused: the caller must
    // not try it again at once, as a server's protection against guessed passwords counts each try.
    if (!ok && m_lastReplyCode >= 400) setStatus("AuthFailure");
    log.updateLastJsonBool("smtpAuth.success", ok);
    if (m_socket) m_socket->logConnectionType(log);
    // Also true when no mechanism ran because there were no credentials or the server listed none.
    m_authenticated = ok;
    m_lastActivityTick = platform::getTickCount();
    return ok;
}

// Opens the connection first and stops there, with success, for connectOnly or a configured method
// of NONE. A failed login does not close the connection here; the caller gets false and decides.
bool SmtpConnImpl::smtpConnectAndAuthenticate(bool connectOnly, _clsTls &tls, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "smtpConnectAndAuthenticate");
    if (!smtpConnect(tls, sp, log)) return false;
    if (connectOnly || m_smtpAuthMethod.equalsUtf8("NONE")) return true;
    const bool ok = smtpAuthenticate(tls, sp, log);
    log.updateLastJsonBool("smtpAuth.success", ok);
    return ok;
}

// Turns the effective method into mechanism flags. An empty method leaves what EHLO listed. A
// known name replaces the whole list, even if the server did not offer it: with PLAIN and LOGIN
// listed and "cram-md5" configured, only kMechCramMd5 stays set. A name that is not in the table
// and is not NONE changes nothing.
void SmtpConnImpl::applyAuthMethod(LogBase &log) {
    if (m_effectiveAuthMethod.isEmpty()) return;
    StringBuffer method(m_effectiveAuthMethod.getUtf8());
    method.toUpperCase();
    log.logDataSb("smtpAuthMethod", method);
    // OAUTH2 and XOAUTH2 are two spellings of one mechanism. The names are in upper case because
    // the method is upper-cased before the comparison.
    static const struct {
        const char *name;
        SmtpAuthMech mech;
    } kMethods[] = {{"LOGIN", kMechLogin}, {"PLAIN", kMechPlain},    {"CRAM-MD5", kMechCramMd5}, {"NTLM", kMechNtlm},
                    {"MSN", kMechMsn},     {"OAUTH2", kMechXoauth2}, {"XOAUTH2", kMechXoauth2}};
    for (const auto &m : kMethods) {
        if (!method.equals(m.name)) continue;
        for (bool &flag : m_caps.auth)
            flag = false;
        m_caps.auth[m.mech] = true;
        return;
    }
    if (method.equals("NONE")) {
        for (bool &flag : m_caps.auth)
            flag = false;
    }
}

// Picks one mechanism by a fixed order of preference: XOAUTH2, LOGIN, NTLM, MSN, CRAM-MD5, PLAIN.
// A server listing PLAIN, CRAM-MD5 and LOGIN gets LOGIN when there is a password and no token. A
// refusal does not lead on to the next mechanism in the order; only a missing security package for
// NTLM or MSN leads to LOGIN.
bool SmtpConnImpl::smtpAuthenticateMethods(_clsTls &tls, ExtPtrArray &replies, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "smtpAuthenticate");
    if (m_smtpAuthMethod.equalsUtf8("NONE")) {
        log.logInfo("Not authenticating because SmtpAuthMethod is NONE");
        return true;
    }
    XString login, password, token;
    password.setSecure(true);
    token.setSecure(true);
    login.copyFromX(m_connectedUsername);
    if (!m_connectedPassword.getString(m_secretKey, password, log)) {
        log.logError("The password could not be read back.");
        return false;
    }
    token.copyFromX(m_oauth2AccessToken);
    // Both forms need a login: a token or password alone selects no mechanism.
    const bool withPassword = !login.isEmpty() && !password.isEmpty();
    const bool withToken = !login.isEmpty() && !token.isEmpty();
    const char *user = login.getUtf8();
    // Points into m_caps itself, so the LOGIN flag set below stays in the connection's
    // capabilities after this call.
    bool *flags = m_caps.auth;

    // A server that lists nothing may admit clients by address. No flag is set then, so the last
    // branch returns true without sending the credentials, unless the SmtpForceLoginMethod option
    // sets the LOGIN flag.
    if (withPassword && !m_caps.anyAuth()) {
        log.logInfo("This SMTP server did not list authentication methods.");
        if (log.hasUncommonOption("SmtpForceLoginMethod")) {
            log.logInfo("Defaulting to LOGIN authentication method.");
            flags[kMechLogin] = true;
        } else {
            log.logInfo("Perhaps this server controls access by IP address.");
            log.logInfo("Defaulting to no explicit authentication...");
        }
    }

    // Starts as true for the last branch, which sends nothing and has nothing that could fail.
    bool ok = true;
    bool unavailable = false;
    // A listed LOGIN is enough to try XOAUTH2 when a token is set, so the token wins over the
    // password: a server listing only LOGIN, with both configured, gets AUTH XOAUTH2.
    if ((flags[kMechLogin] || flags[kMechXoauth2]) && withToken) {
        log.logDataStr("login_method", "XOAUTH2");
        ok = runWithStartTlsRetry(&SmtpConnImpl::auth_xoauth2, "XOAUTH2", tls, replies, user, token, sp, log);
    } else if (flags[kMechLogin] && withPassword) {
        log.logDataStr("login_method", "LOGIN");
        ok = runWithStartTlsRetry(&SmtpConnImpl::auth_login, "LOGIN", tls, replies, user, password, sp, log);
    } else if (flags[kMechNtlm] && withPassword) {
        log.logDataStr("login_method", "NTLM");
        XString domain;
        domain.copyFromX(m_connectedDomain);
        ok = auth_ntlm(replies, domain.getUtf8(), user, password, &unavailable, sp, log);
        // auth_ntlm reports the package as unavailable only on the path that has sent nothing, so
        // LOGIN can start as a fresh command. After a refusal by the server the flag is false and
        // no second login is tried.
        if (!ok && unavailable) {
            ok = loginFallback(replies, user, password, sp, log);
        } else if (!ok) {
            log.logInfo("Failed to login using NTLM method");
        }
    } else if (flags[kMechMsn] && withPassword) {
        log.logDataStr("login_method", "MSN");
        XString domain;
        domain.copyFromX(m_connectedDomain);
        ok = auth_msn(replies, domain.getUtf8(), user, password, &unavailable, sp, log);
        if (!ok && unavailable) {
            LogContextExitor alt(log, "auth_login_3");
            ok = loginFallback(replies, user, password, sp, log);
        } else if (!ok) {
            log.logInfo("Failed to login using MSN method");
        }
    } else if (flags[kMechCramMd5] && withPassword) {
        log.logDataStr("login_method", "CRAM_MD5");
        ok = runWithStartTlsRetry(&SmtpConnImpl::auth_cram_md5, "CRAM-MD5", tls, replies, user, password, sp, log);
    } else if (flags[kMechPlain] && withPassword) {
        log.logDataStr("login_method", "PLAIN");
        ok = runWithStartTlsRetry(&SmtpConnImpl::auth_plain, "PLAIN", tls, replies, user, password, sp, log);
    } else if (withPassword &&
               (flags[kMechDigestMd5] || flags[kMechGssapi] || flags[kMechKerberosV4] || flags[kMechAnonymous])) {
        static const struct {
            SmtpAuthMech mech;
            const char *name, *error;
        } kUnsupported[] = {
            {kMechDigestMd5, "DIGEST-MD5", "DIGEST-MD5 login method not supported"},
            {kMechGssapi, "GSSAPI", "GSSAPI login method not supported"},
            {kMechKerberosV4, "Kerberos-V4", "Kerberos v4 login method not supported"},
            {kMechAnonymous, "anonymous", "Anonymous login method not supported"},
        };
        // Only the first match in table order is reported, even when the server lists several of
        // these.
        for (const auto &u : kUnsupported) {
            if (!flags[u.mech]) continue;
            log.logDataStr("login_method", u.name);
            log.logError(u.error);
            break;
        }
        ok = false;
    } else {
        log.logDataStr("login_method", "NONE or already authenticated");
    }
    password.secureClear();
    token.secureClear();
    return ok;
}

// Runs a mechanism once and, if the server's first answer mentions STARTTLS, switches the
// connection to TLS and runs it once more. There is no third try, and any other refusal is final,
// so wrong credentials are not repeated.
bool SmtpConnImpl::runWithStartTlsRetry(Mechanism m, const char *name, _clsTls &tls, ExtPtrArray &replies,
                                        const char *login, XString &secret, SocketParams &sp, LogBase &log) {
    // The index at which the first reply of this attempt will be stored, since the list may
    // already hold earlier ones. If the attempt ends before a reply is kept, there is nothing at
    // that index, which the null test below covers.
    const int first = replies.getSize();
    if ((this->*m)(replies, login, secret, sp, log)) return true;
    const auto *reply = static_cast<const SmtpResponse *>(replies.elementAt(first));
    bool asksForTls = false;
    if (reply) {
        StringBuffer text;
        // The lines are searched without regard to case, so a refusal such as "530 5.7.0 Must
        // issue a STARTTLS command first" matches.
        asksForTls = reply->appendLines(text) && text.containsNoCase("STARTTLS");
    }
    if (asksForTls && autoStartTls(tls, replies, sp, log)) {
        // Leaves only the second attempt's replies in the list. The list owns its replies, so the
        // pointer reply is dead from here on.
        replies.removeAllObjects();
        if ((this->*m)(replies, login, secret, sp, log)) return true;
    }
    StringBuffer line("Failed to login using ");
    (void)line.append2(name, " method"); // log text
    log.logInfo(line.getString());
    return false;
}

// Calls auth_login directly, without the STARTTLS retry that a LOGIN chosen from the server's list
// gets.
bool SmtpConnImpl::loginFallback(ExtPtrArray &replies, const char *login, XString &password, SocketParams &sp,
                                 LogBase &log) {
    log.logDataStr("alt_login_method", "LOGIN");
    if (auth_login(replies, login, password, sp, log)) return true;
    log.logInfo("Failed to login using LOGIN method");
    return false;
}

// ---- the mechanisms ----

bool SmtpConnImpl::sendSecretLine(const StringBuffer &line, const char *failure, SocketParams &sp, LogBase &log) {
    // The true marks the line as secret, so the session record shows it masked.
    if (sendCmdToSmtp(line, true, sp, log)) return true;
    log.logError(failure);
    return false;
}

// Takes over the reply and judges the last step of a mechanism: 235 succeeds, while 535 fails with
// "AuthFailure". A further 334 is also a failure here, as only 2yz codes pass. A null reply
// returns false and leaves the status word as the read left it.
bool SmtpConnImpl::finishAuthReply(SmtpResponse *reply, ExtPtrArray &replies, LogBase &log) {
    if (!reply) return false;
    const int code = reply->m_code;
    // The code is copied out first because keepReply may delete the reply when the list cannot
    // grow.
    keepReply(replies, reply);
    log.updateLastJsonInt("smtpAuth.statusCode", code);
    if (isPositiveCompletion(code)) return true;
    setStatus("AuthFailure");
    log.updateLastJsonString("smtpAuth.error", "AuthFailure");
    return false;
}

// Sends the command, the login and the password as three separate lines, each waiting for its
// answer. Empty credentials are refused before anything goes out, so the connection stays ready
// for another command.
bool SmtpConnImpl::auth_login(ExtPtrArray &replies, const char *login, XString &password, SocketParams &sp,
                              LogBase &log) {
    LogContextExitor ctx(log, "auth_login");
    log.updateLastJsonString("smtpAuth.user", login);
    log.updateLastJsonString("smtpAuth.method", "login");
    if (!*login || password.isEmpty()) {
        setStatus("NoCredentials");
        log.logError("Username and/or password is empty");
        return false;
    }
    if (!smtpSendGet2(replies, StringBuffer("AUTH LOGIN\r\n"), 334, sp, log)) {
        log.logError("AUTH LOGIN failed");
        return false;
    }
    StringBuffer userLine, passwordLine;
    passwordLine.setSecure(true);
    if (!appendBase64Line(login, static_cast<uint32_t>(std::strlen(login)), userLine) ||
        !appendBase64Line(password.getUtf8(), password.getSizeUtf8(), passwordLine)) {
        logOutOfMemory(log);
        return false;
    }
    // The option only brings the login into the log; the password is withheld whatever the option
    // says.
    if (log.uncommonOptions().contains("ShowPasswordInLastErrorText")) {
        log.logDataBracketed("login", login);
        log.logInfo("ShowPasswordInLastErrorText is ignored: passwords are never written to the log.");
    }
    // The login name is not marked as secret and appears in the session record; only the password
    // line is masked.
    if (!sendCmdToSmtp(userLine, false, sp, log)) {
        log.logError("Failed to send login name");
        return false;
    }
    SmtpResponse *reply = readSmtpResponse("AUTH LOGIN username", sp, log);
    if (!reply) return false;
    const int code = reply->m_code;
    keepReply(replies, reply);
    // The normal answer is 334, the prompt for the password. A refusal such as 535 ends the login
    // here, before the password is sent.
    if (!isPositiveCompletion(code) && code != 334) {
        setStatus("AuthFailure");
        log.logError("SMTP authentication failed after sending username.");
        log.logError("Check your username/password or your SMTP server's auth settings");
        return false;
    }
    if (!sendSecretLine(passwordLine, "Failed to send login password", sp, log)) return false;
    if (finishAuthReply(readSmtpResponse("AUTH LOGIN password", sp, log), replies, log)) return true;
    if (m_lastReplyCode != 0) {
        log.logError("SMTP authentication failed after sending password.");
        log.logError("Check your username/password or your SMTP server's auth settings");
    }
    return false;
}

// Sends the credentials with the command itself, so a single reply decides the login.
bool SmtpConnImpl::auth_plain(ExtPtrArray &replies, const char *login, XString &password, SocketParams &sp,
                              LogBase &log) {
    LogContextExitor ctx(log, "auth_plain");
    log.updateLastJsonString("smtpAuth.user", login);
    log.updateLastJsonString("smtpAuth.method", "plain");
    if (!*login || password.isEmpty()) {
        setStatus("NoCredentials");
        log.logError("Username and/or password is empty");
        return false;
    }
    // The login is both the authorization and the authentication identity.
    const uint32_t n = static_cast<uint32_t>(std::strlen(login));
    // Holds login, NUL, login, NUL, password. For "ann" and "pw" that is 3 + 1 + 3 + 1 + 2 = 10
    // bytes, which become 16 Base64 characters. The buffers are marked secure because Base64 hides
    // nothing.
    DataBuffer message;
    message.setSecure(true);
    StringBuffer line("AUTH PLAIN ");
    line.setSecure(true);
    // The chain stops at the first append that fails, so a message cut short by lack of memory is
    // not sent.
    if (!message.append(login, n) || !message.appendByte(0) || !message.append(login, n) || !message.appendByte(0) ||
        !message.append(password.getUtf8(), password.getSizeUtf8()) ||
        !appendBase64Line(message.getData(), message.getSize(), line)) {
        logOutOfMemory(log);
        return false;
    }
    if (!sendSecretLine(line, "Failed to send AUTH PLAIN to SMTP server.", sp, log)) return false;
    return finishAuthReply(readSmtpResponse("AUTH PLAIN", sp, log), replies, log);
}

// Appends to out rather than replacing it. The 16 bytes of the MAC give 32 hex digits, so the
// login "ann" yields 3 + 1 + 32 = 36 characters, or 48 in Base64.
bool SmtpConnImpl::cramMd5Response(const char *login, const DataBuffer &password, const DataBuffer &challenge,
                                   StringBuffer &out, LogBase &log) {
    // HMAC-MD5 keyed with the password: a key above the 64-byte block is first replaced by its MD5.
    uint8_t mac[16];
    if (!Hmac::hmacMd5(password.getData(), password.getSize(), challenge.getData(), challenge.getSize(), mac, log))
        return false;
    return out.append2(login, " ") && toLowerHex(mac, sizeof mac, out);
}

// Proves knowledge of the password without sending it: the server's 334 brings a challenge, and
// the answer is an HMAC over it keyed with the password. The challenge must therefore be read and
// decoded before the answer can be built.
bool SmtpConnImpl::auth_cram_md5(ExtPtrArray &replies, const char *login, XString &password, SocketParams &sp,
                                 LogBase &log) {
    LogContextExitor ctx(log, "auth_cram_md5");
    log.updateLastJsonString("smtpAuth.user", login);
    log.updateLastJsonString("smtpAuth.method", "cram-md5");
    if (!*login || password.isEmpty()) {
        setStatus("NoCredentials");
        log.logError("Username and/or password is empty");
        return false;
    }
    if (!sendCmdToSmtp(StringBuffer("AUTH CRAM-MD5\r\n"), false, sp, log)) return false;
    StringBuffer text;
    int code = 0;
    // Both the result and the code are tested, since only a 334 carries a challenge to decode.
    if (!expectCommandResponseString(replies, "AUTH CRAM-MD5", 334, text, &code, sp, log) || code != 334) return false;
    // key takes a plain copy of the password, hence its secure mark.
    DataBuffer challenge, key;
    key.setSecure(true);
    StringBuffer answer, line;
    answer.setSecure(true);
    line.setSecure(true);
    if (!decodeChallenge(text, challenge) || !key.append(password.getUtf8(), password.getSizeUtf8()) ||
        !cramMd5Response(login, key, challenge, answer, log) ||
        !appendBase64Line(answer.getString(), answer.getSize(), line)) {
        logOutOfMemory(log);
        return false;
    }
    if (!sendSecretLine(line, "Failed to send CRAM-MD5 response", sp, log)) return false;
    return finishAuthReply(readSmtpResponse("AUTH CRAM-MD5", sp, log), replies, log);
}

// Sends login and access token with the command. Unlike the other single-line mechanisms, it may
// get a 334 on failure, which needs one more line from the client before the server takes commands
// again.
bool SmtpConnImpl::auth_xoauth2(ExtPtrArray &replies, const char *login, XString &token, SocketParams &sp,
                                LogBase &log) {
    LogContextExitor ctx(log, "auth_xoauth2");
    if (!*login || token.isEmpty()) {
        setStatus("NoCredentials");
        log.logError("Username and/or access token is empty");
        return false;
    }
    log.logDataStr("username", login);
    StringBuffer line("AUTH XOAUTH2 ");
    line.setSecure(true);
    // The helper adds only the Base64 text, so the line end is added here; without it the server
    // would go on waiting for the rest of the command.
    if (!appendXoauth2Base64(login, token, line) || !line.append("\r\n")) {
        logOutOfMemory(log);
        return false;
    }
    log.updateLastJsonString("smtpAuth.user", login);
    log.updateLastJsonString("smtpAuth.method", "xoauth2");
    if (!sendSecretLine(line, "Failed to send AUTH XOAUTH2 to SMTP server.", sp, log)) return false;
    SmtpResponse *reply = readSmtpResponse("AUTH XOAUTH2", sp, log);
    // A final code, or no reply at all, is settled by finishAuthReply, which accepts null. Only a
    // 334 goes on below.
    if (!reply || reply->m_code != 334) return finishAuthReply(reply, replies, log);
    // A 334 carries the error details: an empty answer brings the final refusal, which leaves the
    // connection usable.
    log.updateLastJsonInt("smtpAuth.statusCode", 334);
    keepReply(replies, reply);
    if (sendCmdToSmtp(StringBuffer("\r\n"), false, sp, log)) {
        // The code of this reply is not tested: after a 334 the login has failed whatever follows,
        // and the reply is read so that it is not taken for the answer to the next command.
        if (SmtpResponse *last = readSmtpResponse("AUTH XOAUTH2", sp, log)) keepReply(replies, last);
    }
    setStatus("AuthFailure");
    log.updateLastJsonString("smtpAuth.error", "AuthFailure");
    return false;
}

// NTLM and MSN run through the operating system's security packages or (NTLM for a named login)
// through the SDK's own NTLM engine. The system's packages are Negotiate and Kerberos at most, never
// NTLM or MSN, so those logins take their fall-back; the look-up happens before AUTH goes out, so a
// missing package never leaves the server inside an exchange.
namespace {

// A negative index means that the name was not found. The line is built for the log alone, so
// running out of memory here costs the message and not the result.
bool securityPackageListed(const char *name, LogBase &log) {
    SarvikSSPI sspi;
    if (sspi.getPackageIndex(name) >= 0) return true;
    StringBuffer line("The security package ");
    if (line.append(name) && line.append(" is not available on this system.")) log.logInfo(line.getString());
    return false;
}

} // namespace

bool SmtpConnImpl::auth_ntlm(ExtPtrArray &replies, const char *domain, const char *login, XString &password,
                             bool *packageUnavailable, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "auth_ntlm");
    *packageUnavailable = false;
    // The trimmed copy serves only to recognise a blank or "default" login; the engine gets the
    // login as it was passed in.
    StringBuffer user(login);
    user.trimWhitespace();
    if (user.isEmpty() || user.equalsIgnoreCase("default")) {
        log.logInfo("Using Microsoft SSPI NTLM.");
        *packageUnavailable = !securityPackageListed("NTLM", log);
        return false;
    }
    // The NTLM messages may follow only after this 334. Until then the server is outside an
    // exchange, so a refusal here needs no cancelling.
    if (!smtpSendGet2(replies, StringBuffer("AUTH NTLM\r\n"), 334, sp, log)) {
        log.logError("AUTH NTLM failed");
        return false;
    }
    log.logInfo("Using Sarvik NTLM...");
    if (auth_ntlm_own(replies, domain, login, password, sp, log)) return true;
    setStatus("AuthFailure");
    log.logError("NTLM authentication failed");
    return false;
}

// Runs the three NTLM messages: type 1 out, the server's challenge in, type 3 out. Where the
// client itself cannot build the next message, the server is still waiting for a line, so the
// exchange is ended through cancelNtlm. Where sending fails or the server answers with another
// code, the method returns directly.
bool SmtpConnImpl::auth_ntlm_own(ExtPtrArray &replies, const char *domain, const char *login, XString &password,
                                 SocketParams &sp, LogBase &log) {
    _clsOwner owner;
    ClsNtlm *ntlm = ClsNtlm::createNewObject();
    // The owner holds the engine object for the rest of the method, so the many returns below need
    // no clean-up of their own.
    owner.m_obj = ntlm;
    StringBuffer computer;
    if (!ntlm || !setUpNtlmClient(*ntlm, login, password, domain, computer, log)) {
        logOutOfMemory(log);
        return cancelNtlm(replies, sp, log);
    }
    const int version = ClsNtlm::defaultNtlmVersion();
    log.updateLastJsonString("smtpAuth.user", login);
    log.updateLastJsonString("smtpAuth.domain", domain);
    log.updateLastJsonString("smtpAuth.method", "ntlm");
    log.updateLastJsonString("smtpAuth.ntlmImpl", "sarvik");
    log.updateLastJsonInt("smtpAuth.ntlmVersion", version);
    log.updateLastJsonString("smtpAuth.computerName", computer.getString());

    XString type1, type3;
    StringBuffer line, reply;
    int code = 0;
    // The engine's text goes out as it is, followed by CRLF; unlike the tokens in exchangePackage
    // it gets no Base64 step here.
    if (!ntlm->genType1(type1, log) || !line.append2(type1.getUtf8(), "\r\n")) return cancelNtlm(replies, sp, log);
    if (!sendCmdToSmtp(line, false, sp, log)) {
        log.logError("Failed to send NTLM TYPE1 message to SMTP server.");
        return false;
    }
    if (!expectCommandResponseString(replies, "NTLM TYPE1", 334, reply, &code, sp, log) || code != 334) {
        log.logError("Failed to get NTLM successful TYPE1 response from SMTP server.");
        return false;
    }
    XString challenge;
    // Cuts off "334 " and hands the rest to the engine still encoded. The trim below removes the
    // line end that came with the reply.
    if (!challenge.setFromUtf8(reply.getSize() > 4 ? reply.getString() + 4 : "")) return cancelNtlm(replies, sp, log);
    challenge.trim();
    log.logDataX("NtlmChallenge", challenge);
    // The buffer is used again; without clearing it, the type 1 message would go out once more in
    // front of type 3.
    line.clear();
    if (!ntlm->genType3(challenge, type3, log) || !line.append2(type3.getUtf8(), "\r\n"))
        return cancelNtlm(replies, sp, log);
    if (!sendCmdToSmtp(line, false, sp, log)) {
        log.logError("Failed to send NTLM TYPE3 message to SMTP server.");
        return false;
    }
    // Only 235 counts as success here, which is narrower than the 2yz range finishAuthReply
    // accepts.
    if (expectCommandResponseString(replies, "NTLM TYPE3", 235, reply, &code, sp, log) && code == 235) {
        log.logInfo("NTLM authentication succeeded.");
        return true;
    }
    log.logDataSb("response", reply);
    log.logError("Logon denied.  Check username, password, and domain");
    return false;
}

// Ends an exchange the client cannot continue (RFC 4954: "*"), so that the server takes the next
// line as a command again.
bool SmtpConnImpl::cancelNtlm(ExtPtrArray &replies, SocketParams &sp, LogBase &log) {
    if (sendCmdToSmtp(StringBuffer("*\r\n"), false, sp, log)) {
        // The reply is read so that it does not stay in the stream and get matched with the next
        // command. Its code is kept but not judged.
        if (SmtpResponse *reply = readSmtpResponse("NTLM cancel", sp, log)) keepReply(replies, reply);
    }
    // The result is false even when the cancel itself went well, so a caller can return it
    // directly as the failed login.
    return false;
}

// Sends nothing to the server and returns false in either case. What counts is packageUnavailable:
// when true, smtpAuthenticateMethods goes on to LOGIN, which can start as a fresh command.
bool SmtpConnImpl::auth_msn(ExtPtrArray &replies, const char *domain, const char *login, XString &password,
                            bool *packageUnavailable, SocketParams &sp, LogBase &log) {
    (void)replies, (void)domain, (void)login, (void)password, (void)sp;
    LogContextExitor ctx(log, "auth_msn");
    *packageUnavailable = !securityPackageListed("MSN", log);
    return false;
}

// ---- the token exchange of security packages ----

bool SmtpConnImpl::exchangePackage(const DataBuffer &token, DataBuffer &nextToken, SocketParams &sp, LogBase &log) {
    // Makes one round trip for a security package: the token goes out as one Base64 line, and the
    // server's 334 brings the next token, decoded into nextToken. The command that opens the
    // exchange must have been sent before.
    StringBuffer line;
    if (!appendBase64Line(token.getData(), token.getSize(), line) || !sendCmdToSmtp(line, false, sp, log)) {
        log.logError("exchangePackage: failed to send package on socket");
        return false;
    }
    // The replies are needed only during this call and are deleted with the list; the caller gets
    // just the decoded token.
    ExtPtrArray replies;
    replies.setOwnsObjects(true);
    StringBuffer text;
    int code = 0;
    if (!expectCommandResponseString(replies, "NtlmExchangePackage", 334, text, &code, sp, log) || code != 334) {
        log.logError("exchangePackage: failed to get success response");
        return false;
    }
    return decodeChallenge(text, nextToken);
}

// Sends the last token of the exchange. Where exchangePackage expects a 334 with more data, this
// expects 235, the end of a successful login, so there is no token to hand back.
bool SmtpConnImpl::sendFinal(const DataBuffer &token, SocketParams &sp, LogBase &log) {
    StringBuffer line;
    if (!appendBase64Line(token.getData(), token.getSize(), line) || !sendCmdToSmtp(line, false, sp, log)) {
        log.logError("sendFinal: failed to send package on socket");
        return false;
    }
    ExtPtrArray replies;
    replies.setOwnsObjects(true);
    StringBuffer text;
    int code = 0;
    if (expectCommandResponseString(replies, "NtlmSendFinal", 235, text, &code, sp, log) && code == 235) return true;
    log.logDataSb("response", text);
    log.logError("Logon denied.  Check username, password, and domain");
    return false;
}

} // namespace sarvik
