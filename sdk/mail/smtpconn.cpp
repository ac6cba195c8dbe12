// SmtpConnImpl's life, status word and settings; the send job and the sending-copy holder.
#include "sdk/mail/smtpconn.h"

#include "sdk/core/log.h"
#include "sdk/mime/email2.h"
#include "sdk/net/socket2.h"

namespace sarvik {

// Lower-cases ASCII text and looks after what an SMTP connection and a send job own between
// protocol steps: the status word, the stored password, the DSN values, the socket and the
// message's sending copy. Passwords go in and out through m_secretKey, so setPassword and
// getPassword of one object belong together. The address lists of a job own their strings, and the
// assembler owns one Email2 at a time. The connection's destructor says QUIT while the socket
// still exists and releases it last.
bool toAsciiLowerCase(StringBuffer &sb) {
    StringBuffer lower;
    if (!lower.ensureRoom(sb.getSize())) return false;
    for (uint32_t i = 0; i < sb.getSize(); ++i) {
        const char c = sb.charAt(i);
        if (!lower.appendChar(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c)) return false;
    }
    return sb.setSb(lower);
}

_svMimeAssembler::~_svMimeAssembler() {
    deleteSendingCopy();
}

void _svMimeAssembler::takeSendingCopy(Email2 *copy) {
    // Without this test, handing in the copy already held would delete it and then store the
    // dangling pointer.
    if (copy == m_sendingCopy) return;
    deleteSendingCopy();
    m_sendingCopy = copy;
}

void _svMimeAssembler::deleteSendingCopy() {
    delete m_sendingCopy;
    m_sendingCopy = nullptr;
}

SmtpSend::SmtpSend() {
    m_recipients.setOwnsObjects(true);
    m_badAddresses.setOwnsObjects(true);
    m_goodAddresses.setOwnsObjects(true);
}

void SmtpSend::dropAddressesAfter(int badCount, int goodCount) {
    // popLast hands the string over, so it is deleted here. With 5 refused addresses and badCount
    // 3, the last two go and the first three stay; a count at or above the size drops nothing.
    while (m_badAddresses.getSize() > badCount)
        StringBuffer::deleteSb(static_cast<StringBuffer *>(m_badAddresses.popLast()));
    while (m_goodAddresses.getSize() > goodCount)
        StringBuffer::deleteSb(static_cast<StringBuffer *>(m_goodAddresses.popLast()));
}

SmtpConnImpl::SmtpConnImpl() : m_smtpHost("localhost"), m_statusWord("Success") {}

SmtpConnImpl::~SmtpConnImpl() {
    if (m_socket) {
        LogNull quiet;
        // A closing session must not keep its owner waiting long for the server's goodbye.
        if (m_readTimeoutMs <= 0 || m_readTimeoutMs > 5000) m_readTimeoutMs = 5000;
        if (m_socket->isConnected(true, quiet)) sendQuit(nullptr, quiet);
        // A tunnel's channel closes with the server before the connection object goes.
        if (m_socket && m_socket->isSshTunnel()) (void)closeConnectionOnly(nullptr, quiet);
    }
    releaseSocket();
}

// A failure replaces only "Success", so a more exact word set earlier, such as "AuthFailure",
// survives.
void SmtpConnImpl::setStatusFromResult(bool ok) {
    if (ok)
        setStatusSuccess();
    else if (m_statusWord.equals("Success"))
        setStatus("Failed");
}

bool SmtpConnImpl::setDsnParams(const char *notify, const char *envid, const char *ret) {
    // The chain stops at the first value that cannot be stored, leaving the later ones as they
    // were; the trimming below runs in either case.
    const bool ok = m_dsnNotify.setString(notify) && m_dsnEnvid.setString(envid) && m_dsnRet.setString(ret);
    m_dsnNotify.trimWhitespace();
    m_dsnEnvid.trimWhitespace();
    m_dsnRet.trimWhitespace();
    return ok;
}

bool SmtpConnImpl::setPassword(XString &password, LogBase &log) {
    return m_password.setString(m_secretKey, password.getUtf8(), log);
}

bool SmtpConnImpl::getPassword(XString &out, LogBase &log) {
    return m_password.getString(m_secretKey, out, log);
}

bool SmtpConnImpl::isConnected(LogBase &log) {
    return m_socket && m_socket->isConnected(true, log);
}

bool SmtpConnImpl::isSshTunnel() {
    return m_socket && m_socket->isSshTunnel();
}

void SmtpConnImpl::setSoSndBuf(int size, LogBase &log) {
    // A size of zero or less is ignored; cast to unsigned, -1 would ask for 4294967295 bytes.
    if (size > 0 && m_socket) m_socket->setSoSndBuf(static_cast<uint32_t>(size), log);
}

void SmtpConnImpl::setSoRcvBuf(int size, LogBase &log) {
    if (size > 0 && m_socket) m_socket->setSoRcvBuf(static_cast<uint32_t>(size), log);
}

bool SmtpConnImpl::copySettingsFrom(SmtpConnImpl &other, bool withLogin, LogBase &log) {
    m_allOrNone = other.m_allOrNone;
    m_startTls = other.m_startTls;
    m_readTimeoutMs = other.m_readTimeoutMs;
    m_startTlsIfPossible = other.m_startTlsIfPossible;
    m_smtpPort = other.m_smtpPort;
    m_smtpSsl = other.m_smtpSsl;
    if (!m_smtpHost.setSb(other.m_smtpHost)) return false;
    // An empty host name in the other object leaves this object's own value in place.
    if (!other.m_heloHostname.isEmpty() && !m_heloHostname.setSb(other.m_heloHostname)) return false;
    if (!withLogin) return true;
    m_username.copyFromX(other.m_username);
    XString password;
    password.setSecure(true);
    // Each object has its own m_secretKey, so the password is read with the other's key and stored
    // again under this one. The plain text is wiped below whether or not that worked.
    const bool ok = other.getPassword(password, log) && setPassword(password, log);
    password.secureClear();
    m_oauth2AccessToken.copyFromX(other.m_oauth2AccessToken);
    m_loginDomain.copyFromX(other.m_loginDomain);
    m_smtpAuthMethod.copyFromX(other.m_smtpAuthMethod);
    return ok;
}

} // namespace sarvik
