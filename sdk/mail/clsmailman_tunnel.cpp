/*
 * Opens, authenticates and closes one SSH tunnel that serves both the SMTP and the POP3 side of
 * the session. The public methods set up a method frame, pass its socket parameters to a
 * lower-case worker and log the outcome. Opening comes first, since authentication needs a side
 * that already has a tunnel; closing releases both sides.
 */
#include "sdk/core/log.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/net/socketparams.h"
#include "sdk/pubkey/clsprivatekey.h"
#include "sdk/pubkey/publickey.h"

namespace sarvik {

// The tunnel lives in the SMTP side's connection object; the POP3 side holds a second reference to
// its transport, so the DISCONNECT goes out when the last of the two lets go.

bool ClsMailMan::SshOpenTunnel(XString &host, int port, ProgressEvent *event) {
    MailMethodFrame f(this, "SshOpenTunnel", event);
    const bool ok = sshOpenTunnel(host, port, f.sp, getLog());
    logSuccessFailure(ok);
    return ok;
}

bool ClsMailMan::SshAuthenticatePw(XString &user, XString &password, ProgressEvent *event) {
    MailMethodFrame f(this, "SshAuthenticatePw", event);
    const bool ok = sshAuthenticatePw(user, password, f.sp, getLog());
    logSuccessFailure(ok);
    return ok;
}

bool ClsMailMan::SshAuthenticatePk(XString &user, ClsPrivateKey &key, ProgressEvent *event) {
    MailMethodFrame f(this, "SshAuthenticatePk", event);
    const bool ok = sshAuthenticatePk(user, key, f.sp, getLog());
    logSuccessFailure(ok);
    return ok;
}

bool ClsMailMan::SshCloseTunnel(ProgressEvent *event) {
    MailMethodFrame f(this, "SshCloseTunnel", event);
    // The worker returns nothing, so closing is reported as a success even when no tunnel was
    // open.
    sshCloseTunnel(f.sp, getLog());
    logSuccessFailure(true);
    return true;
}

bool ClsMailMan::sshOpenTunnel(XString &host, int port, SocketParams &sp, LogBase &log) {
    // SMTP must open first: the transport lent to POP3 exists only after that.
    if (!m_smtp.openSshTunnel(host, port, *this, sp, log)) return false;
    SshTransport *transport = m_smtp.getSshTransport();
    return transport && m_pop3.useSshTunnel(transport, log);
}

bool ClsMailMan::sshAuthenticatePw(XString &user, XString &password, SocketParams &sp, LogBase &log) {
    // One login is enough because the transport is shared. If SMTP has the tunnel its answer is
    // final; POP3 is asked only when SMTP has none.
    if (m_smtp.isSshTunnel()) return m_smtp.sshAuthenticatePw(user, password, sp, log);
    return m_pop3.isSshTunnel(log) && m_pop3.sshAuthenticatePw(user, password, sp, log);
}

bool ClsMailMan::sshAuthenticatePk(XString &user, ClsPrivateKey &key, SocketParams &sp, LogBase &log) {
    // The connection objects take a _svPublicKey, so the key is copied out first; a failed copy
    // ends the call before either side is contacted.
    _svPublicKey copy;
    if (!key.copyKeyTo(copy, log)) return false;
    if (m_smtp.isSshTunnel()) return m_smtp.sshAuthenticatePk(user, copy, sp, log);
    return m_pop3.isSshTunnel(log) && m_pop3.sshAuthenticatePk(user, copy, sp, log);
}

void ClsMailMan::sshCloseTunnel(SocketParams &sp, LogBase &log) {
    (void)m_smtp.closeSshTunnel(sp, log);
    (void)m_pop3.closeSshTunnel(sp, log);
}

} // namespace sarvik
