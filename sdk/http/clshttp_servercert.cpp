// The certificate a TLS server presents, handed to the application whether or not it would pass
// verification: the point is to look at it.
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/http/clshttp.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/clscert.h"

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

constexpr uint32_t kCloseWaitMs = 100;

} // namespace

Certificate *ClsHttp::fetchServerCert(const StringBuffer &host, int port, ProgressMonitor *pm, LogBase &log) {
    RcRef<Socket2> socket(Socket2::createNewObject());
    if (!socket.get()) return nullptr;
    SocketParams sp(pm);
    const bool connected =
        socket->socket2Connect(host, port, true, *this, static_cast<uint32_t>(m_control.m_readTimeoutMs), sp, log);
    m_connectFailReason = sp.m_connectFailReason;
    if (!connected) return nullptr;
    Certificate *cert = socket->getRemoteServerCerts(getSystemCerts(), log);
    (void)socket->closeConnectionQuietly(false, true, kCloseWaitMs, pm);
    if (!cert) log.logError("No SSL certificate.");
    return cert;
}

ClsCert *ClsHttp::GetServerSslCert(XString &domain, int port, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "GetServerSslCert");
    LogBase &log = getLog();
    log.logDataX("domain", domain);
    log.logDataLong("port", port);
    m_control.m_percentByResponse = true;
    ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, 0);
    Certificate *leaf;
    {
        ServerCertVerifyOff verifyOff(*this);
        leaf = fetchServerCert(StringBuffer(domain.getUtf8()), port, pmp.getPm(), log);
    }
    // The object shares the collection, into which the whole chain the server sent went: the leaf's
    // issuers can be found through it.
    ClsCert *result = leaf ? ClsCert::createFromCert(leaf, log) : nullptr;
    if (leaf) leaf->decRefCount();
    if (result) result->setSystemCerts(getSystemCerts());
    logSuccessFailure(result != nullptr);
    return result;
}

} // namespace sarvik
