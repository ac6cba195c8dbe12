/*
 * Runs TLS connections by joining an engine, which does the protocol, to an endpoint, which holds
 * the socket or SSH tunnel. Each of the three ways to connect clears the previous connection,
 * gives the endpoint its transport and runs the handshake. As a client it then keeps the server's
 * leaf certificate and the host name to check, and tests them against the caller's settings.
 * Application data passes straight through to the engine. Closing goes the other way round: any
 * reader is stopped first, then the endpoint is terminated and the engine reset. Reasons for a
 * refused certificate are left in the caller's SocketParams.
 */
#include "sdk/tls/tlschannel.h"

#include <cstring>
#include <new>

#include "sdk/core/calldeadline.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socketparams.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/tls/tlscertmsgs.h"
#include "sdk/tls/tlsserveridentity.h"

namespace sarvik {

namespace {

// The longest a close waits for the peer's FIN after its own.
const uint32_t kCloseFinWaitMs = 300;

void fireHandshake(SocketParams &sp, const char *value) {
    if (ProgressMonitor *pm = sp.getProgressMonitor()) pm->progressInfo("SslHandshake", value);
}

} // namespace

SChannelSarvik *TlsChannel::createChannel() {
    return new (std::nothrow) TlsChannel();
}

TlsChannel::TlsChannel() : m_serverIdentity(nullptr), m_serverCertVerified(false), m_serverLeaf(nullptr) {}

// The endpoint is closed while the engine and the other members still exist. The leaf and the
// identity each hold one reference of this object's own, released here.
TlsChannel::~TlsChannel() {
    LogNull quiet;
    m_endpoint.terminateEndpoint(300, nullptr, quiet, false);
    if (m_serverLeaf) m_serverLeaf->decRefCount();
    if (m_serverIdentity) m_serverIdentity->decRefCount();
}

// The new identity gains its reference before the old one loses its own, so setting the same
// object again cannot destroy it in between. Null clears the identity.
void TlsChannel::setServerIdentity(TlsServerIdentity *identity) {
    if (identity) identity->incRefCount();
    if (m_serverIdentity) m_serverIdentity->decRefCount();
    m_serverIdentity = identity;
}

void TlsChannel::setTls13Enabled(bool on) {
    m_engine.setTls13Enabled(on);
    // Turning TLS 1.3 on also turns the fallback retry off, while turning it off leaves the retry
    // as it was. A caller that wants both must therefore call setFallbackRetry after this.
    if (on) m_engine.setFallbackRetry(false);
}

// Drops everything the last connection left, so that a failed new connect cannot show the old
// server's leaf or verified flag. It must run before the endpoint gets its new socket or tunnel,
// because it terminates whatever the endpoint holds.
void TlsChannel::startOver(LogBase &log) {
    m_serverCertVerified = false;
    if (m_serverLeaf) m_serverLeaf->decRefCount();
    m_serverLeaf = nullptr;
    m_checkHost.clear();
    m_endpoint.terminateEndpoint(300, nullptr, log, false);
    m_engine.resetEngine(true, log);
}

// Has to run after the handshake and before the checks: index 0 is the server's own certificate as
// received, but validation may reorder the chain. With no chain the leaf stays null, which the
// checks report as reason 104.
void TlsChannel::takeServerLeaf(const StringBuffer &host, _clsTls &settings, LogBase &log) {
    if (m_serverLeaf) m_serverLeaf->decRefCount();
    m_serverLeaf = nullptr;
    TlsCertificates *chain = m_engine.serverCerts();
    if (SarvikX509 *leaf = chain ? chain->certAt(0) : nullptr) m_serverLeaf = Certificate::createFromX509(leaf, log);
    m_checkHost.clear();
    (void)(settings.m_sniHostname.isEmpty() ? m_checkHost.appendSb(host)
                                            : m_checkHost.append(settings.m_sniHostname.getUtf8()));
    m_checkHost.trimWhitespace();
}

// The chain is judged first, then the application's requirement, which applies even when
// verification is switched off. The number in the log lines tells which connect failed: 1 for
// convertToTls, 2 for the SSH tunnel, 3 for implicit TLS.
bool TlsChannel::checkAfterHandshake(_clsTls &settings, int which, SocketParams &sp, LogBase &log) {
    if (!checkServerCert(settings.m_requireSslCertVerify, settings, sp, log)) {
        StringBuffer line;
        (void)(line.append("Server certificate verification failed. (") && line.appendInt(which) &&
               line.appendChar(')'));
        log.logError(line.getString());
        return false;
    }
    if (!checkServerCertRequirement(settings, sp, log)) {
        // checkServerCert sends its own alert, but the requirement check only sets a reason, so
        // the alert goes out here. The reason is passed by value because sending the alert clears
        // the results; refuseServerCert then puts it back.
        refuseServerCert(kAlertCertificateUnknown, sp.m_connectFailReason, sp, log);
        StringBuffer line;
        (void)(line.append("Server certificate did not have the user-specified requirement. (") &&
               line.appendInt(which) && line.appendChar(')'));
        log.logError(line.getString());
        return false;
    }
    return true;
}

bool TlsChannel::connectImplicitSsl(const StringBuffer &host, int port, _clsTls &settings, uint32_t idleTimeoutMs,
                                    SocketParams &sp, LogBase &log) {
    if (!isAlive()) return false;
    LogContextExitor ctx(log, "connectImplicitSsl");
    startOver(log);
    sp.clearResults();
    SarvikSocket *s = m_endpoint.acquireSocket();
    const bool connected = s && s->connectSocket(host, port, settings, sp, log);
    // Pairs with acquireSocket and is due only when a socket was returned. The use ends before the
    // handshake, which is given the endpoint instead of the socket.
    if (s) m_endpoint.releaseUse();
    if (!connected) {
        if (log.isVerbose()) log.logError("pmConnect failed.");
        return false;
    }
    fireHandshake(sp, "Starting");
    m_engine.setImplicitTls(true);
    if (!m_engine.clientHandshake(false, host, m_endpoint, settings, idleTimeoutMs, sp, log)) {
        log.logError("Client handshake failed. (3)");
        return false;
    }
    fireHandshake(sp, "Finished");
    takeServerLeaf(host, settings, log);
    if (!checkAfterHandshake(settings, 3, sp, log)) return false;
    if (log.isVerbose()) log.logInfo("SSL/TLS Channel Established.");
    return true;
}

bool TlsChannel::convertToTls(const StringBuffer &host, _clsTls &settings, SarvikSocket &connected,
                              uint32_t idleTimeoutMs, SocketParams &sp, LogBase &log) {
    if (!isAlive()) return false;
    LogContextExitor ctx(log, "convertToTls");
    sp.clearResults();
    // The role comes from the socket handed in: an accepted connection makes this side the server.
    // It is read before takeOver moves the connection away.
    const bool server = connected.isServerSide();
    // Tested before startOver and takeOver, so a missing identity leaves both the channel's state
    // and the caller's socket as they were.
    if (server && m_serverIdentity == nullptr) {
        log.logError("No server certificate has been specified.");
        sp.m_connectFailReason = 104;
        return false;
    }
    startOver(log);
    SarvikSocket *s = m_endpoint.acquireSocket();
    if (s == nullptr) {
        log.logError("No socket connection.");
        return false;
    }
    // From here the connection belongs to the endpoint's socket, and a handshake that fails does
    // not hand it back to the caller's object.
    s->takeOver(connected);
    m_endpoint.releaseUse();
    fireHandshake(sp, "Starting");
    // The server side returns from within this branch. It takes no leaf and runs none of the
    // server certificate checks, which are for clients.
    if (server) {
        if (!m_engine.serverHandshake(false, settings, m_endpoint, idleTimeoutMs, sp, m_serverIdentity, log)) {
            log.logError("Server handshake failed. (1)");
            log.logDataBool("connectionClosed", sp.m_connectionClosed);
            return false;
        }
        fireHandshake(sp, "Finished");
        if (log.isVerbose()) log.logInfo("Secure Channel Established.");
        return true;
    }
    m_engine.applyTls13Options(log);
    if (!m_engine.clientHandshake(false, host, m_endpoint, settings, idleTimeoutMs, sp, log)) {
        log.logError("Client handshake failed. (1)");
        log.logDataBool("connectionClosed", sp.m_connectionClosed);
        return false;
    }
    fireHandshake(sp, "Finished");
    takeServerLeaf(host, settings, log);
    if (m_engine.wasSessionReused()) {
        // The resumed session was checked when it was first made.
        if (log.diag(LogDiag::TlsHandshake))
            log.logInfo("No server certificate to check because this session was re-used.");
    } else if (!checkAfterHandshake(settings, 1, sp, log)) {
        return false;
    }
    if (log.isVerbose()) log.logInfo("Secure Channel Established.");
    return true;
}

bool TlsChannel::connectTlsThroughSsh(const StringBuffer &host, _clsTls &settings, Socket2 *tunnel,
                                      uint32_t idleTimeoutMs, SocketParams &sp, LogBase &log) {
    if (!isAlive()) return false;
    LogContextExitor ctx(log, "connectTlsThroughSsh");
    sp.clearResults();
    startOver(log);
    // Set after startOver, since terminating the endpoint would otherwise act on the new tunnel.
    // The TLS records then travel through the SSH channel instead of a TCP socket of the channel's
    // own.
    m_endpoint.setTunnelSocket(tunnel);
    fireHandshake(sp, "Starting");
    m_engine.setImplicitTls(true);
    if (!m_engine.clientHandshake(false, host, m_endpoint, settings, idleTimeoutMs, sp, log)) {
        log.logError("Client handshake failed. (2)");
        return false;
    }
    if (!isAlive()) return false;
    fireHandshake(sp, "Finished");
    takeServerLeaf(host, settings, log);
    if (!checkAfterHandshake(settings, 2, sp, log)) return false;
    log.logInfo("Secure Channel through SSH Established.");
    return true;
}

bool TlsChannel::sendBytes(const uint8_t *data, uint32_t length, uint32_t timeoutMs, uint32_t *sentCount, LogBase &log,
                           SocketParams &sp) {
    if (sentCount) *sentCount = 0;
    // Nothing to send counts as success with a count of 0, and the engine is not called.
    if (data == nullptr || length == 0) return true;
    uint32_t handedOn = 0;
    const bool ok = m_engine.sendApplicationData(data, length, m_endpoint, timeoutMs, sp, handedOn, log);
    // The count is stored on failure too, so a caller can see how much had been handed on before
    // the send broke off.
    if (sentCount) *sentCount = handedOn;
    return ok;
}

bool TlsChannel::scReceiveBytes(DataBuffer &out, uint32_t idleTimeoutMs, bool stopAfterRenegotiation,
                                bool *renegotiated, SocketParams &sp, LogBase &log, bool *closeNotifyReceived) {
    LogContextExitor ctx(log, "scReceiveBytes", log.diag(LogDiag::TlsHandshake));
    bool reneg = false;
    // The engine reports into a local because both output pointers are optional. They are filled
    // in whether or not the receive succeeded.
    const bool ok =
        m_engine.receiveApplicationData(m_endpoint, out, idleTimeoutMs, stopAfterRenegotiation, reneg, sp, log);
    if (renegotiated) *renegotiated = reneg;
    if (closeNotifyReceived) *closeNotifyReceived = m_engine.closeNotifyReceived();
    return ok;
}

bool TlsChannel::shutdownChannel(bool forceClose, bool sendCloseNotify, uint32_t maxWaitMs, LogBase &log,
                                 ProgressMonitor *pm) {
    LogContextExitor ctx(log, "shutdownChannel");
    // With no socket there is nothing to close, so a repeated shutdown succeeds.
    if (m_endpoint.isInvalidSocket()) return true;
    // The close as a whole waits what its caller asked: the close_notify, the peer's, the FIN.
    const CallDeadline deadline(maxWaitMs);
    SocketParams sp(pm);
    bool result = true;
    if (sendCloseNotify) {
        const bool verbose = log.isVerbose();
        if (verbose) log.logInfo("sending close notify...");
        // A failed send is only logged; the steps after it still run, so the socket gets closed
        // when forceClose asks for it.
        if (!m_engine.sendCloseNotify(m_endpoint, deadline.leftMs(), sp, log))
            log.logError("Failed to send SSL/TLS close notify.");
        // The FIN follows the close_notify and precedes the wait for the peer's, so the peer sees
        // this side's end of data while its own answer can still be read.
        if (forceClose) m_endpoint.sendFinOnly(log);
        // (A thread blocked in a read owns the peer's answer: readCloseNotify leaves it to it.)
        if (verbose || log.diag(LogDiag::TlsHandshake)) {
            LogContextExitor readCtx(log, "readTlsCloseNotify");
            log.logInfo("reading TLS close notify...");
            // Both branches make the same read and differ only in where its log goes. A false
            // result means the peer's close_notify did not come; it becomes the return value even
            // if the socket then closes normally.
            result = m_engine.readCloseNotify(m_endpoint, deadline.leftMs(), sp, log);
        } else {
            LogNull quiet;
            result = m_engine.readCloseNotify(m_endpoint, deadline.leftMs(), sp, quiet);
        }
        if (!result && verbose) log.logInfo("Did not receive SSL/TLS close notify (this is common and not an error).");
    }
    if (forceClose) {
        if (log.isVerbose()) log.logInfo("(bForceClose) socket shutdown..");
        const uint32_t left = deadline.leftMs();
        // The wait for the FIN is what remains of the caller's time, capped at 300 ms. With 100 ms
        // left it waits 100, with 900 left it waits 300, and a remainder of 0 also gets 300. False
        // here means a reader could not be stopped and nothing was torn down.
        if (!closeEndpoint(pm, false, left == 0 || left > kCloseFinWaitMs ? kCloseFinWaitMs : left, log)) return false;
    }
    return result;
}

// Reports nothing back: if a reader cannot be stopped, closeEndpoint leaves the connection
// standing and the caller is not told.
void TlsChannel::closeAbortive(LogBase &log, bool abortive) {
    (void)closeEndpoint(nullptr, abortive, kCloseFinWaitMs, log);
}

bool TlsChannel::closeEndpoint(ProgressMonitor *pm, bool abortive, uint32_t finWaitMs, LogBase &log) {
    // A thread blocked reading the connection is woken and gone before the endpoint and the engine
    // it reads with are torn down.
    if (!m_engine.stopReader(m_endpoint, log)) return false;
    m_endpoint.terminateEndpoint(finWaitMs, pm, log, abortive);
    m_engine.resetEngine(true, log);
    return true;
}

// Fills the collection from the engine's chain and returns the leaf with a new reference, which
// the caller must release. A null collection skips the loop and just gives the leaf. A certificate
// that cannot be converted or added is passed over, so the collection may hold fewer than the
// chain.
Certificate *TlsChannel::getRemoteServerCerts(SystemCerts *certs, LogBase &log) {
    TlsCertificates *chain = m_engine.serverCerts();
    for (int i = 0; certs && chain && i < chain->numCerts(); ++i) {
        Certificate *c = Certificate::createFromX509(chain->certAt(i), log);
        if (!c) continue;
        if (!certs->addCertificate_2(c, log)) log.logError("Failed to add a server certificate to the collection.");
        // Drops the reference from createFromX509, on success and failure of the add alike.
        c->decRefCount();
    }
    if (m_serverLeaf) m_serverLeaf->incRefCount();
    return m_serverLeaf;
}

// ---------------------------------------------------------------------------------------------
// The server's certificate

bool TlsChannel::refuseServerCert(int alert, int reason, SocketParams &sp, LogBase &log) {
    // The server learns why (RFC 8446 §6.2, RFC 5246 §7.2.2) before the connection closes; no
    // application data has gone out.
    m_engine.sendFatalAlert(sp, alert, m_endpoint, log);
    // (The alert's send clears the socket results, so the reason is set after it.)
    sp.m_connectFailReason = reason;
    return false;
}

bool TlsChannel::checkServerCert(bool requireVerify, _clsTls &settings, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "checkServerCert");
    // With verification off the verified flag is not set, so true from this method does not mean
    // that the certificate was checked.
    if (!requireVerify) {
        if (log.isVerbose()) {
            log.logInfo("Not verifying server certificate...");
            log.logInfo("Set the RequireSslCertVerify property to enable verification.");
        }
        return true;
    }
    if (m_serverLeaf == nullptr) {
        log.logError("No server certificate is available.");
        return refuseServerCert(kAlertCertificateUnknown, 104, sp, log);
    }
    if (log.isVerbose()) log.logInfo("Verifying server certificate...");
    // Cleared before validating, so that a repeated check that fails cannot leave an earlier
    // success standing.
    m_serverCertVerified = false;
    // The alert to send if validation fails without choosing a more exact one; validateServerCerts
    // can overwrite it. Reason 106 marks a chain that failed, 104 a certificate that was not
    // there.
    int alert = kAlertCertificateUnknown;
    if (!m_engine.validateServerCerts(settings.getSystemCerts(), m_checkHost.getString(), alert, log)) {
        log.logError("SSL server certificate verification failed.");
        return refuseServerCert(alert, 106, sp, log);
    }
    if (log.isVerbose()) log.logInfo("Server certificate is verified.");
    m_serverCertVerified = true;
    return true;
}

// Collects the texts that the pattern may match. The caller must have made sure that the leaf is
// not null. False means a known name's text could not be had, while an unknown name gives true
// with no texts, and the caller tells the two apart.
bool TlsChannel::requirementTexts(const StringBuffer &name, ExtPtrArraySb &texts, StringBuffer &failure, LogBase &log) {
    XString text;
    bool ok;
    if (name.equalsIgnoreCase("SAN")) {
        // rfc822Name entries, and dNSName entries too.
        ExtPtrArraySb dnsNames;
        dnsNames.setOwnsObjects(true);
        const bool emails = m_serverLeaf->getRfc822Name(text, log) && !text.isEmpty();
        const bool dns = m_serverLeaf->getX509()->getSubjectAltNames(&dnsNames, nullptr, log) && dnsNames.getSize() > 0;
        // Either kind of entry is enough, so a certificate with DNS names but no mail addresses
        // still qualifies.
        ok = emails || dns;
        if (emails) {
            log.logDataX("SAN", text);
            // The mail addresses arrive as one comma-separated text and are split so that each is
            // matched alone. DNS names are added one by one below.
            ok = texts.appendSplitByString(text.getUtf8(), ",");
        }
        for (int i = 0; ok && i < dnsNames.getSize(); ++i)
            ok = texts.appendString(dnsNames.sbAt(i)->getString());
        if (!emails && !dns) (void)failure.append("Failed to get SAN (Subject Alternative Name)");
        return ok;
    }
    // The two flags choose the getter: subject picks the subject over the issuer, and dn picks the
    // whole distinguished name over its CN part.
    static const struct {
        const char *name, *failure;
        bool subject, dn;
    } kinds[] = {{"SubjectDN", "Failed to get subject DN", true, true},
                 {"IssuerDN", "Failed to get issuer DN", false, true},
                 {"SubjectCN", "Failed to get subject CN", true, false},
                 {"IssuerCN", "Failed to get issuer CN", false, false}};
    for (const auto &k : kinds) {
        if (!name.equalsIgnoreCase(k.name)) continue;
        if (k.dn)
            ok = k.subject ? m_serverLeaf->getSubjectDN(text, log) : m_serverLeaf->getIssuerDN(text, log);
        else
            ok = k.subject ? m_serverLeaf->getSubjectPart("CN", text, log)
                           : m_serverLeaf->getIssuerPart("CN", text, log);
        if (!ok) {
            (void)failure.append(k.failure);
            return false;
        }
        return texts.appendString(text.getUtf8());
    }
    return true; // a name this check does not know asks for nothing
}

bool TlsChannel::checkServerCertRequirement(_clsTls &settings, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "checkServerCertRequirement");
    // Comes before the look at the settings, so a missing leaf fails with 104 even when no
    // requirement is set.
    if (m_serverLeaf == nullptr) {
        sp.m_connectFailReason = 104;
        log.logError("No server cert.");
        return false;
    }
    const StringBuffer &name = settings.m_requiredCertPropName;
    const StringBuffer &value = settings.m_requiredCertPropValue;
    // A requirement needs both a name and a value; one without the other asks for nothing.
    if (name.isEmpty() || value.isEmpty()) return true;
    log.logDataSb("reqName", name);
    log.logDataSb("reqValue", value);
    ExtPtrArraySb texts;
    texts.setOwnsObjects(true);
    StringBuffer failure;
    if (!requirementTexts(name, texts, failure, log)) {
        sp.m_connectFailReason = 108;
        log.logError(failure.isEmpty() ? "SSL server requirement does not match." : failure.getString());
        return false;
    }
    // A known name other than SAN has added a text by now, so an empty list points to an unknown
    // one, which passes below. SAN is named separately because splitting its text might yield no
    // entries, and that must count as a mismatch.
    const bool known = texts.getSize() > 0 || name.equalsIgnoreCase("SAN");
    for (int i = 0; i < texts.getSize(); ++i) {
        StringBuffer *t = texts.sbAt(i);
        // Splitting at commas can leave spaces around an entry, which would spoil an exact match.
        // One matching text is enough.
        t->trimWhitespace();
        if (!matchRequirementValue(value.getString(), t->getString())) continue;
        if (name.equalsIgnoreCase("SAN")) log.logDataSb("sanMatched", *t);
        log.logInfo("SSL server cert matches the requirement.");
        return true;
    }
    if (!known) return true;
    sp.m_connectFailReason = 108;
    log.logError("SSL server requirement does not match.");
    return false;
}

namespace {

// '*' matches any run (empty included); every other character matches itself.
bool wildcardMatch(const char *p, const char *t) {
    const char *star = nullptr, *resume = nullptr;
    while (*t) {
        if (*p == '*') {
            star = p++;
            resume = t;
        } else if (*p == *t) {
            ++p;
            ++t;
        } else if (star) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // The text is used up, so what is left of the pattern must be stars, which match the empty
    // run.
    while (*p == '*')
        ++p;
    return *p == 0;
}

} // namespace

bool TlsChannel::matchRequirementValue(const char *pattern, const char *text) {
    if (pattern == nullptr || text == nullptr) return false;
    if (wildcardMatch(pattern, text)) return true;
    // The wildcard needs the dot, so "*.a.b" does not match "a.b" by itself; this line accepts it.
    // The rest of the pattern is compared literally here, so a further '*' in it is an ordinary
    // character.
    return std::strncmp(pattern, "*.", 2) == 0 && std::strcmp(pattern + 2, text) == 0;
}

} // namespace sarvik
