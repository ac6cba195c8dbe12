// The certificate a TLS server presents, handed to the application whether or not it would pass
// verification: the point is to look at it.
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/http/clshttp.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/pki/certificate.h"
#include "sdk/pki/clscert.h"

namespace sarvik {

namespace {

// Turns certificate verification off for a scope and puts the setting back on every way out.
class ServerCertVerifyOff {
public:
    explicit ServerCertVerifyOff(_clsTls &settings) : m_settings(settings), m_saved(settings.m_requireSslCertVerify) {
        settings.m_requireSslCertVerify = false;
    }
    ~ServerCertVerifyOff() { m_settings.m_requireSslCertVerify = m_saved; }
    ServerCertVerifyOff(const ServerCertVerifyOff &) = delete;
    ServerCertVerifyOff &operator=(const ServerCertVerifyOff &) = delete;

private:
    _clsTls &m_settings;
    const bool m_saved;
};

// A new object for the server's certificate, sharing the collection, into which the whole chain the
// server sent goes first: the leaf's issuers can be found through the object.
ClsCert *serverCertObject(Socket2 &sock, SystemCerts *certs, LogBase &log) {
    Certificate *leaf = sock.getRemoteServerCerts(certs, log);
    if (!leaf) {
        log.logError("No SSL certificate.");
        return nullptr;
    }
    ClsCert *obj = ClsCert::createFromCert(leaf, log);
    leaf->decRefCount();
    if (obj) obj->setSystemCerts(certs);
    return obj;
}

} // namespace

ClsCert *ClsHttp::GetServerSslCert(XString &domain, int port, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "GetServerSslCert");
    LogBase &log = getLog();
    log.logDataX("domain", domain);
    log.logDataLong("port", port);
    m_control.m_percentByResponse = true;
    ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, 0);
    SocketParams sp(pmp.getPm());
    ClsCert *result = nullptr;
    {
        ServerCertVerifyOff verifyOff(*this);
        Socket2Ref sock(Socket2::createNewObject());
        if (sock.get() && sock->socket2Connect(StringBuffer(domain.getUtf8()), port, true, *this,
                                               static_cast<uint32_t>(m_control.m_readTimeoutMs), sp, log)) {
            result = serverCertObject(*sock.get(), getSystemCerts(), log);
            sock->closeConnectionQuietly(false, true, 100, pmp.getPm());
        }
    }
    m_connectFailReason = sp.m_connectFailReason;
    logSuccessFailure(result != nullptr);
    return result;
}

} // namespace sarvik
