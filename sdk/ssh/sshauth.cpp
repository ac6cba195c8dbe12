// User authentication (RFC 4252): the "none" query, passwords (with the change form and one retry in
// the ANSI code page), keyboard-interactive prompts (RFC 4256) and public keys. Secrets go only
// into wiped buffers, never into the log or the transcript.

#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/net/socketparams.h"
#include "sdk/ssh/sshauthreq.h"
#include "sdk/ssh/sshmsgparse.h"
#include "sdk/ssh/sshtransport.h"
#include "sdk/ssh/sshwire.h"

namespace sarvik {

namespace {

const int kAnsiRetryCodePage = 1252;

// Both outcome helpers write the same authResult key, so when a retry succeeds, the success
// recorded last stands over the earlier failure.
void authSuccess(LogBase &log, const char *reason) {
    log.updateLastJsonString("authResult", "success");
    log.updateLastJsonString("authSuccessReason", reason);
}

void authFailed(LogBase &log, const char *reason) {
    log.updateLastJsonString("authResult", "failed");
    log.updateLastJsonString("authFailReason", reason);
}

// Tells whether a retry in the code page could differ at all. Pure ASCII has the same bytes in
// UTF-8 and in 1252, while é is C3 A9 in one and E9 in the other.
bool hasHighByte(const DataBuffer &bytes) {
    for (uint32_t i = 0; i < bytes.getSize(); ++i)
        if (bytes.byteAt(i) >= 0x80) return true;
    return false;
}

// The user name and password as sent: UTF-8, or the ANSI retry's code page.
bool credentialBytes(XString &user, XString &password, bool ansi, DataBuffer &userOut, DataBuffer &pwOut) {
    userOut.clear();
    pwOut.secureClear();
    if (ansi) return user.getConverted(kAnsiRetryCodePage, userOut) && password.getConverted(kAnsiRetryCodePage, pwOut);
    return userOut.append(user.getUtf8(), user.getSizeUtf8()) &&
           pwOut.append(password.getUtf8(), password.getSizeUtf8());
}

} // namespace

// Waits for the server's next message and moves its payload, type byte included, into reply, so
// callers can go straight to sshPayloadType. When the read fails, reply is empty.
bool SshTransportImpl::readAuthReply(DataBuffer &reply, SocketParams &sp, LogBase &log) {
    SshReadParams rp;
    initReadParams(rp);
    reply.clear();
    if (!readExpectedMessage(rp, true, sp, log)) return false;
    reply.takeFrom(rp.m_dbReturnPayload);
    return true;
}

// False covers both a request that could not be built and one that could not be sent. The buffer
// is marked secure because with the password method it carries the password.
bool SshTransportImpl::sendUserAuthRequest(const SshAuthRequest &req, const char *msgName, SocketParams &sp,
                                           LogBase &log) {
    DataBuffer msg;
    msg.setSecure(true);
    return sshBuildAuthRequest(req, msg) && sendMessage(msgName, nullptr, msg, sp, log);
}

// Must succeed before any USERAUTH message: SSH lets the client start authentication only once the
// server has accepted this service. The accept arrives through the same readAuthReply as the later
// answers; any other message type is logged by name and ends the login.
bool SshTransportImpl::requestUserAuthService(SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "requestUserAuthService");
    sp.clearResults();
    if (!sendServiceRequest("ssh-userauth", sp, log)) {
        log.logError("Failed to send ssh-userauth service request.");
        return false;
    }
    DataBuffer reply;
    if (!readAuthReply(reply, sp, log)) {
        log.logError("Error reading service accept.");
        return false;
    }
    if (sshPayloadType(reply) == kSshMsgServiceAccept) {
        log.logInfo("ssh-userauth service accepted.");
        return true;
    }
    log.logError("Unexpected response to ssh-userauth service request.");
    StringBuffer name;
    sshMessageName(sshPayloadType(reply), name);
    log.logDataSb("msgType", name);
    return false;
}

// Reports a USERAUTH_FAILURE from a keyboard-interactive exchange to the log and the transcript.
// It decides nothing: callers return false whether or not the payload parsed.
void SshTransportImpl::userAuthNonSuccess(const DataBuffer &payload, LogBase &log) {
    LogContextExitor ctx(log, "userAuthNonSuccess");
    ExtPtrArraySb methods;
    methods.setOwnsObjects(true);
    bool partial = false;
    if (!parseUserAuthFailure(payload, methods, partial, log)) {
        log.logError("Failed to parse failed userauth response.");
        return;
    }
    XString joined;
    (void)methods.joinStrings(",", joined);
    log.logDataBool("partialSuccess", partial);
    log.logDataStr("authList", joined.getUtf8());
    // With partial success the request itself was accepted and the list names what may come next,
    // so the hint would mislead.
    if (!partial) log.logInfo("This SSH server only accepts the authentication methods listed above.");
    transcriptFailure(partial, joined.getUtf8());
}

void SshTransportImpl::transcriptFailure(bool partial, const char *methods) {
    if (!m_sessionLogEnabled) return;
    transcript("TRAN* ", partial ? "Partial success: 1" : "Partial success: 0", nullptr);
    transcript("TRAN* ", "Auth list", methods);
}

// The login runs before any channel, so no other thread reads the connection meanwhile.
void SshTransportImpl::startDelayedCompression(LogBase &log) {
    // The flag is cleared below, so compression starts once, however many success paths lead here.
    // Call this right after USERAUTH_SUCCESS and before the next packet, as the peer switches at
    // that point.
    if (!m_delayedCompression) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_chosen.outCompression == kSshCompressZlibDelayed) m_out.startCompression();
    }
    if (m_chosen.inCompression == kSshCompressZlibDelayed) m_in.startCompression();
    m_delayedCompression = false;
    log.logInfo("Compression is now zlib@openssh.com.");
}

// ---- password ----

bool SshTransportImpl::sshAuthenticatePw(XString &user, XString &password, int &resultCode, SocketParams &sp,
                                         LogBase &log, bool &passwordChangeRequested) {
    // Runs the login in order: service request, the "none" query for the methods offered, then one
    // method. The lock is held throughout, network waits included.
    CritSecExitor lock(*this);
    LogContextExitor ctx(log, "sshAuthenticatePw");
    resultCode = 0;
    passwordChangeRequested = false;
    if (!requestUserAuthService(sp, log)) {
        resultCode = kAuthCodeIo;
        return false;
    }
    ExtPtrArraySb methods;
    methods.setOwnsObjects(true);
    bool noneAccepted = false;
    if (!queryAuthMethods(user, methods, noneAccepted, resultCode, sp, log)) return false;
    if (noneAccepted) return true;
    const bool emptyPw = password.isEmpty();
    const bool hasPw = methods.containsExact("password");
    const bool hasKbd = methods.containsExact("keyboard-interactive");
    // Ends in the same call as the hasKbd line below and adds the log message. When the server
    // also offers "password", an empty password goes to passwordAuth.
    if (emptyPw && hasKbd && !hasPw) {
        log.logInfo("Password is empty. Choosing keyboard-interactive login instead.");
        return keyboardInteractiveAuth(user, password, resultCode, sp, log, passwordChangeRequested);
    }
    // Password wins when both are offered. It reports a wanted change through resultCode
    // (kAuthCodePasswordChange), keyboard-interactive through passwordChangeRequested.
    if (hasPw) return passwordAuth(user, password, resultCode, sp, log);
    if (hasKbd) return keyboardInteractiveAuth(user, password, resultCode, sp, log, passwordChangeRequested);
    log.logError("No valid authentication methods found.");
    resultCode = kAuthCodeNoMethod;
    authFailed(log, "No valid authentication methods");
    return false;
}

// Asks with the method "none", which a server normally refuses with the list of methods it takes;
// that refusal is the useful answer here. True means the exchange went through: the caller checks
// noneAccepted first and then looks in methods.
bool SshTransportImpl::queryAuthMethods(XString &user, ExtPtrArraySb &methods, bool &noneAccepted, int &resultCode,
                                        SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "sendUserAuthQuery");
    SshAuthRequest req;
    if (!req.user.append(user.getUtf8(), user.getSizeUtf8())) return false;
    req.method = "none";
    if (!sendUserAuthRequest(req, "USERAUTH_REQUEST (none)", sp, log)) {
        log.logError("Error requesting authentication methods");
        resultCode = kAuthCodeIo;
        return false;
    }
    DataBuffer reply;
    if (!readAuthReply(reply, sp, log)) {
        log.logError("Error reading userauth response.");
        sp.logResults("userAuthResponse", log);
        resultCode = kAuthCodeIo;
        return false;
    }
    const uint32_t type = sshPayloadType(reply);
    if (type == kSshMsgUserAuthSuccess) {
        log.logInfo("No authentication is necessary...");
        log.updateLastJsonString("authMethods.method[0]", "none");
        startDelayedCompression(log);
        noneAccepted = true;
        return true;
    }
    if (type != kSshMsgUserAuthFailure) {
        log.logError("Failed while requesting auth methods.");
        resultCode = kAuthCodeProtocol;
        return false;
    }
    bool partial = false;
    // Still true: if no methods came out, sshAuthenticatePw finds nothing to choose and ends with
    // kAuthCodeNoMethod.
    if (!parseUserAuthFailure(reply, methods, partial, log)) return true;
    XString joined;
    (void)methods.joinStrings(",", joined);
    log.logDataStr("AuthMethods", joined.getUtf8());
    for (int i = 0; i < methods.getSize(); ++i) {
        log.setLastJsonIndex(i);
        log.updateLastJsonString("authMethods.method[i]", methods.sbAt(i)->getString());
    }
    return true;
}

// "|old|new|": a password change, the old and the new password.
bool SshTransportImpl::splitBarPair(XString &password, XString &oldPw, XString &newPw) {
    const StringBuffer &pw = password.getUtf8Sb();
    // The shortest form accepted has five characters, as in "|a|b|", and a fourth bar anywhere
    // makes the text an ordinary password.
    if (pw.getSize() <= 4 || !pw.beginsWith("|") || !pw.endsWith("|") || pw.countCharOccurrences('|') != 3)
        return false;
    const char *s = pw.getString();
    // For "|old|new|" (9 characters) the middle bar is at 4: the old part starts at 1 with 4 - 0 -
    // 1 = 3 characters, the new one at 5 with 9 - 5 - 1 = 3.
    const char *mid = std::strchr(s + 1, '|');
    oldPw.setSecure(true);
    newPw.setSecure(true);
    return oldPw.setFromUtf8N(s + 1, static_cast<uint32_t>(mid - s - 1)) &&
           newPw.setFromUtf8N(mid + 1, static_cast<uint32_t>(pw.getSize() - (mid + 1 - s) - 1));
}

// Sends the password at most twice: round 0 in UTF-8, round 1 in the ANSI code page. Each pass
// ends in a return unless the server rejected round 0 and the credentials hold non-ASCII bytes. A
// password of the form "|old|new|" is sent as a change request, in UTF-8, and gets one round.
bool SshTransportImpl::passwordAuth(XString &user, XString &password, int &resultCode, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "passwordAuth");
    log.updateLastJsonString("chosenAuthMethod", "password");
    XString oldPw, newPw;
    const bool change = splitBarPair(password, oldPw, newPw);
    for (int round = 0;; ++round) {
        SshAuthRequest req;
        req.method = "password";
        const bool ansi = round > 0;
        if (change) {
            log.logInfo("Sending old and new passwords to both change the password and authenticate.");
            req.passwordChange = true;
            if (!credentialBytes(user, oldPw, false, req.user, req.secret) ||
                !req.newSecret.append(newPw.getUtf8(), newPw.getSizeUtf8()))
                return false;
        } else if (!credentialBytes(user, password, ansi, req.user, req.secret)) {
            return false;
        }
        if (!sendUserAuthRequest(req, "USERAUTH_REQUEST (password)", sp, log)) {
            log.logError("Error sending login/password");
            resultCode = kAuthCodeIo;
            return false;
        }
        log.logInfo("Sent login/password");
        DataBuffer reply;
        if (!readAuthReply(reply, sp, log)) {
            log.logError("Error reading password userauth response.");
            sp.logResults("userauth_response", log);
            resultCode = kAuthCodeIo;
            return false;
        }
        const uint32_t type = sshPayloadType(reply);
        if (type == kSshMsgUserAuthSuccess) {
            log.logInfo("Password authentication successful.");
            authSuccess(log, "Login and password are correct");
            startDelayedCompression(log);
            return true;
        }
        // Message number 60 depends on the method in progress: after a password request it asks
        // for a new password, after keyboard-interactive it carries prompts. Logging in then takes
        // another call with the "|old|new|" form.
        if (type == kSshMsgUserAuth60) {
            log.logInfo("Password change request.");
            resultCode = kAuthCodePasswordChange;
            authFailed(log, "Password change request");
            return false;
        }
        if (type != kSshMsgUserAuthFailure) {
            log.logError("Password authentication failed.");
            resultCode = kAuthCodeProtocol;
            authFailed(log, "Protocol error");
            return false;
        }
        if (passwordRejected(reply, user, password, sp, log)) return true;
        DataBuffer u, p;
        p.setSecure(true);
        // The UTF-8 bytes are built again just for the test. "round == 0" bounds the loop, and
        // without a high byte the second attempt would send the very same credentials.
        const bool retry =
            round == 0 && !change && credentialBytes(user, password, false, u, p) && (hasHighByte(u) || hasHighByte(p));
        p.secureClear();
        if (!retry) {
            resultCode = kAuthCodeRejected;
            return false;
        }
        log.logInfo("Retrying with ANSI login/password...");
    }
}

// A USERAUTH_FAILURE to a password: the report, and the keyboard-interactive follow-up when the
// options ask for it (true when that logged in).
bool SshTransportImpl::passwordRejected(const DataBuffer &reply, XString &user, XString &password, SocketParams &sp,
                                        LogBase &log) {
    ExtPtrArraySb methods;
    methods.setOwnsObjects(true);
    bool partial = false;
    if (!parseUserAuthFailure(reply, methods, partial, log)) return false;
    XString joined;
    (void)methods.joinStrings(",", joined);
    log.logError("Authentication failed or partial success. (1)");
    log.logDataBool("PartialSuccess1", partial);
    log.logDataStr("AuthList", joined.getUtf8());
    transcriptFailure(partial, joined.getUtf8());
    // The follow-up is opt-in and needs the server to still list the method. It runs before the
    // hints about wrong credentials, which are skipped when it logs in.
    if (log.hasUncommonOption("KeyboardInteractiveFollowup") && methods.containsExact("keyboard-interactive") &&
        keyboardInteractiveFollowup(user, password, sp, log))
        return true;
    {
        LogContextExitor important(log, "important");
        log.logError("This is likely a simple invalid login and/or password error,");
        log.logError("meaning your application did not send the correct login and/or password.");
    }
    authFailed(log, partial ? "Login and password correct, but server requires different or additional "
                              "authentication, such as publickey."
                            : "Invalid login and/or password");
    return false;
}

// ---- keyboard-interactive ----

bool SshTransportImpl::sendKeyboardInteractiveRequest(XString &user, SocketParams &sp, LogBase &log) {
    SshAuthRequest req;
    req.method = "keyboard-interactive";
    if (!req.user.append(user.getUtf8(), user.getSizeUtf8()) ||
        !sendUserAuthRequest(req, "USERAUTH_REQUEST (keyboard-interactive)", sp, log)) {
        log.logError("Error sending keyboard-interactive");
        return false;
    }
    log.logInfo("Sent keyboard-interactive request");
    return true;
}

// Answers info requests, starting with the one in reply, until the server decides: every prompt
// gets the password, or in the change form a "new password" prompt the new one.
bool SshTransportImpl::answerInfoRequests(const DataBuffer &reply, XString &password, SocketParams &sp, LogBase &log,
                                          bool &passwordChange) {
    LogContextExitor ctx(log, "userAuthInfoRequest");
    XString oldPw, newPw;
    const bool change = splitBarPair(password, oldPw, newPw);
    ExtPtrArraySb prompts;
    prompts.setOwnsObjects(true);
    if (!parseUserAuthInfoRequest(reply, prompts, passwordChange, log)) return false;
    // Works in rounds: answers to the current prompts go to sshKeyboardInteractive, which either
    // ends the exchange or hands back the next prompts. The server sets the number of rounds.
    for (;;) {
        ExtPtrArraySb answers;
        answers.setOwnsObjects(true);
        // One answer per prompt and in the same order, since the server matches them by position.
        // A request without prompts gets a response with a count of zero.
        for (int i = 0; i < prompts.getSize(); ++i) {
            const StringBuffer *prompt = prompts.sbAt(i);
            // "Enter new password:" gets the new one. A prompt that names both, such as "Old
            // password (not the new password)", gets the old one, and so does a plain "Password:".
            const bool wantsNew =
                change && prompt->containsNoCase("new password") && !prompt->containsNoCase("old password");
            if (change)
                log.logInfo(wantsNew ? "Sending NEW password..." : "Sending OLD password...");
            else
                log.logInfo("Sending password...");
            XString &answer = change ? (wantsNew ? newPw : oldPw) : password;
            // The container owns its strings, so each answer needs a heap copy of its own, marked
            // secure before it is handed over.
            StringBuffer *sb = StringBuffer::createNewObjectFromStr(answer.getUtf8());
            if (!sb) return false;
            sb->setSecure(true);
            if (!answers.appendSb(sb)) return false;
        }
        ExtPtrArraySb next;
        next.setOwnsObjects(true);
        bool finished = true;
        bool changeNow = false;
        const bool ok = sshKeyboardInteractive(answers, sp, log, next, finished, changeNow);
        // Runs before the result is looked at, so the answers are wiped on the failing paths too.
        for (int i = 0; i < answers.getSize(); ++i)
            answers.sbAt(i)->secureClear();
        // Sticky: a change asked for in one round stays reported when later rounds do not ask.
        if (changeNow) passwordChange = true;
        if (!ok) return false;
        if (finished) return true;
        // Emptied first, so the next round answers the new prompts alone and the count matches.
        prompts.removeAllObjects();
        if (!prompts.transferAllFrom(next)) return false;
    }
}

// Sends the request and lets the first reply decide: success or failure ends it here, message 60
// goes on to the prompts. Up to that point resultCode tells a broken exchange (kAuthCodeIo), a
// refusal (kAuthCodeRejected) and an unexpected or unreadable message (kAuthCodeProtocol) apart.
bool SshTransportImpl::keyboardInteractiveAuth(XString &user, XString &password, int &resultCode, SocketParams &sp,
                                               LogBase &log, bool &passwordChange) {
    LogContextExitor ctx(log, "keyboardInteractiveAuth");
    log.updateLastJsonString("chosenAuthMethod", "keyboard-interactive");
    if (!sendKeyboardInteractiveRequest(user, sp, log)) {
        resultCode = kAuthCodeIo;
        return false;
    }
    DataBuffer reply;
    if (!readAuthReply(reply, sp, log)) {
        log.logError("Error reading keyboard-interactive userauth response.");
        resultCode = kAuthCodeIo;
        return false;
    }
    switch (sshPayloadType(reply)) {
    case kSshMsgUserAuthSuccess:
        log.logInfo("No password required for this user.");
        authSuccess(log, "No password required");
        startDelayedCompression(log);
        return true;
    case kSshMsgUserAuthFailure:
        resultCode = kAuthCodeRejected;
        userAuthNonSuccess(reply, log);
        authFailed(log, "Incorrect password");
        return false;
    case kSshMsgUserAuth60:
        break;
    default:
        log.logError("Password authentication failed.");
        resultCode = kAuthCodeProtocol;
        authFailed(log, "Protocol error");
        return false;
    }
    ExtPtrArraySb probe;
    probe.setOwnsObjects(true);
    bool unused = false;
    // A trial parse whose results are dropped. answerInfoRequests parses the same reply again but
    // returns a bare false, so this is what sets a malformed request apart from a refused
    // password.
    if (!parseUserAuthInfoRequest(reply, probe, unused, log)) {
        log.logError("keyboard-interactive authentication failed (B)");
        resultCode = kAuthCodeProtocol;
        authFailed(log, "Protocol error");
        return false;
    }
    // No startDelayedCompression here: sshKeyboardInteractive has called it when it saw
    // USERAUTH_SUCCESS.
    if (answerInfoRequests(reply, password, sp, log, passwordChange)) {
        log.logInfo("keyboard-interactive authentication successful.");
        authSuccess(log, "Login and password are correct");
        return true;
    }
    log.logError("keyboard-interactive authentication failed (A)");
    resultCode = kAuthCodeRejected;
    authFailed(log, "Incorrect password");
    return false;
}

// After a rejected password: keyboard-interactive with the password as every answer. Only
// USERAUTH_SUCCESS counts, not a readable info request.
bool SshTransportImpl::keyboardInteractiveFollowup(XString &user, XString &password, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "KeyboardInteractiveFollowup");
    if (!sendKeyboardInteractiveRequest(user, sp, log)) return false;
    DataBuffer reply;
    if (!readAuthReply(reply, sp, log)) return false;
    bool ok = sshPayloadType(reply) == kSshMsgUserAuthSuccess;
    bool passwordChange = false;
    if (sshPayloadType(reply) == kSshMsgUserAuth60) ok = answerInfoRequests(reply, password, sp, log, passwordChange);
    // reply still holds the first message, so this serves the login without prompts; the prompted
    // one started compression inside sshKeyboardInteractive.
    if (sshPayloadType(reply) == kSshMsgUserAuthSuccess) startDelayedCompression(log);
    if (!ok) return false;
    log.logInfo("Password authentication with keyboard-interactive followup successful.");
    authSuccess(log, "Login and password are correct");
    return true;
}

// Sends one set of answers and reads one message back. True with finished set means logged in;
// true with finished cleared means another round, with nextPrompts to be answered. After a false
// the login is over, and finished is not to be consulted.
bool SshTransportImpl::sshKeyboardInteractive(const ExtPtrArraySb &responses, SocketParams &sp, LogBase &log,
                                              ExtPtrArraySb &nextPrompts, bool &finished, bool &passwordChange) {
    LogContextExitor ctx(log, "sshKeyboardInteractive");
    sp.clearResults();
    nextPrompts.removeAllObjects();
    finished = true;
    DataBuffer msg;
    msg.setSecure(true);
    // The body is the type byte, a count and that many strings: the answers "ab" and "" make 1 + 4
    // + (4 + 2) + 4 = 15 bytes.
    bool built =
        msg.appendByte(kSshMsgUserAuthInfoResponse) && sshPackUint32(static_cast<uint32_t>(responses.getSize()), msg);
    for (int i = 0; built && i < responses.getSize(); ++i) {
        const StringBuffer *r = responses.sbAt(i);
        // A missing entry goes out as an empty string, so the strings still agree with the count
        // already written.
        built = sshPackCString(r ? r->getString() : "", msg);
    }
    if (!built || !sendMessage("USERAUTH_INFO_RESPONSE", nullptr, msg, sp, log)) {
        log.logError("Error sending keyboard-interactive response");
        return false;
    }
    log.logInfo("Sent keyboard-interactive response.");
    DataBuffer reply;
    if (!readAuthReply(reply, sp, log)) {
        log.logError("Error reading keyboard interactive userauth response.");
        return false;
    }
    switch (sshPayloadType(reply)) {
    case kSshMsgUserAuthSuccess:
        log.logInfo("keyboard-interactive authentication successful");
        startDelayedCompression(log);
        return true;
    case kSshMsgUserAuth60:
        finished = false;
        return parseUserAuthInfoRequest(reply, nextPrompts, passwordChange, log);
    case kSshMsgUserAuthFailure:
        userAuthNonSuccess(reply, log);
        return false;
    default:
        log.logError("keyboard-interactive authentication failed...");
        return false;
    }
}

// One step of a login in which the caller answers the prompts: reads the server's next message and
// turns it into XML. True comes with the prompts or a success element; failures seen by this
// method itself give an error element.
bool SshTransportImpl::getKeyboardAuthResponse(bool secondRound, XString &xml, SocketParams &sp, LogBase &log) {
    CritSecExitor lock(*this);
    LogContextExitor ctx(log, "getKeyboardAuthResponse");
    xml.clear();
    SshReadParams rp;
    initReadParams(rp);
    // Reads directly rather than through readAuthReply, as rp.disconnected is needed afterwards to
    // word the error.
    if (!readExpectedMessage(rp, true, sp, log)) {
        log.logError("Error reading keyboard auth response.");
        if (rp.disconnected && !m_disconnectReason.isEmpty()) {
            StringBuffer text;
            (void)text.appendXmlEscaped(m_disconnectReason.getString(), m_disconnectReason.getSize());
            (void)xml.appendUtf8("<error>");
            (void)xml.appendSbUtf8(text);
            (void)xml.appendUtf8("</error>");
        } else {
            (void)xml.appendUtf8("<error>Error reading response</error>");
        }
        return false;
    }
    const DataBuffer &reply = rp.m_dbReturnPayload;
    switch (sshPayloadType(reply)) {
    case kSshMsgUserAuthSuccess:
        startDelayedCompression(log);
        (void)xml.appendUtf8("<success>USERAUTH success</success>");
        return true;
    case kSshMsgUserAuthFailure:
        userAuthNonSuccess(reply, log);
        (void)xml.appendUtf8("<error>USERAUTH failure</error>");
        return false;
    case kSshMsgUserAuth60:
        return takeInfoRequestXml(reply, secondRound, xml, sp, log);
    default: {
        const char *err = rp.disconnected ? "Disconnected from SSH server." : "Unknown failure";
        log.logError(err);
        (void)xml.appendUtf8("<error>");
        (void)xml.appendUtf8(err);
        (void)xml.appendUtf8("</error>");
        return false;
    }
    }
}

bool SshTransportImpl::takeInfoRequestXml(const DataBuffer &reply, bool secondRound, XString &xml, SocketParams &sp,
                                          LogBase &log) {
    LogContextExitor ctx(log, "userAuthInfoRequest");
    StringBuffer text;
    infoRequestToXml(reply, text, log);
    if (text.isEmpty()) {
        (void)xml.appendUtf8("<error>Unable to parse info request</error>");
        return false;
    }
    (void)xml.appendSbUtf8(text);
    ExtPtrArraySb prompts;
    prompts.setOwnsObjects(true);
    bool unused = false;
    // The first round with an empty prompt list is the one case that goes on; otherwise the caller
    // has the XML to act on. A second round stops here even without prompts.
    if (secondRound || !parseUserAuthInfoRequest(reply, prompts, unused, log) || prompts.getSize() != 0) return true;
    // No prompts: an empty answer, and the server's next message decides.
    DataBuffer msg;
    if (!msg.appendByte(kSshMsgUserAuthInfoResponse) || !sshPackUint32(0, msg) ||
        !sendMessage("USERAUTH_INFO_RESPONSE", nullptr, msg, sp, log)) {
        log.logError("Error sending final 0-count keyboard-interactive response");
        return false;
    }
    log.logInfo("Sent final keyboard-interactive response.");
    // Calls back with secondRound set, which keeps this to one extra level. The call clears xml,
    // so the caller sees the server's next message in place of the empty request. The lock is
    // taken again on the same thread and has to allow that.
    return getKeyboardAuthResponse(true, xml, sp, log);
}
} // namespace sarvik
