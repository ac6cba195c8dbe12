/*
 * Stores and hands out the settings a connection reads: SOCKS and HTTP proxy, socket buffer sizes
 * and TLS options. Much of it just copies text between the caller and the fields. The logic lies
 * in the HTTP proxy part, where a "host:port" text and the user's own proxy setting are both
 * parsed by setHttpProxyHostAndPort, and in the client certificate chain, whose reference count
 * changes only in setClientCertChain. Reading can also write: getHttpProxyHostPort may store the
 * proxy it finds in the settings.
 */
#include "sdk/net/connsettings.h"

#include "sdk/core/log.h"
#include "sdk/core/oshelpers.h"

namespace sarvik {

// ---- _clsSocksClient ----

_clsSocksClient::_clsSocksClient() : m_socksPort(1080), m_socksVersion(0) {}

_clsSocksClient::~_clsSocksClient() = default;

bool _clsSocksClient::get_SocksHostname(StringBuffer &out) {
    return out.append(m_socksHostname.getAnsi());
}

void _clsSocksClient::put_SocksHostname(const char *utf8) {
    m_socksHostname.setFromUtf8(utf8);
}

bool _clsSocksClient::get_SocksUsername(StringBuffer &out) {
    return out.append(m_socksUsername.getAnsi());
}

void _clsSocksClient::put_SocksUsername(const char *utf8) {
    m_socksUsername.setFromUtf8(utf8);
}

bool _clsSocksClient::get_SocksPassword(StringBuffer &out) {
    return out.append(m_socksPassword.getAnsi());
}

// Marks the caller's string secure as well as the field, and does so before the copy, so the
// caller's object is changed too.
void _clsSocksClient::put_SocksPassword(XString &password) {
    password.setSecure(true);
    m_socksPassword.setSecure(true);
    m_socksPassword.copyFromX(password);
}

// ---- _clsHttpProxyClient ----

_clsHttpProxyClient::_clsHttpProxyClient()
    : m_useBrowserProxy(false), m_allowHttpProxyWithoutConnect(true), m_httpProxyPort(80) {
    m_httpProxyPassword.setSecure(true);
}

_clsHttpProxyClient::~_clsHttpProxyClient() = default;

void _clsHttpProxyClient::put_HttpProxyPassword(XString &v) {
    m_httpProxyPassword.copyFromX(v);
}

bool _clsHttpProxyClient::hasHttpProxy() {
    return !m_httpProxyHostname.isEmpty() && m_httpProxyPort != 0;
}

bool _clsHttpProxyClient::httpProxyAuthNeedsConnect() {
    return m_httpProxyAuthMethod.equalsIgnoreCaseAscii("ntlm") ||
           m_httpProxyAuthMethod.equalsIgnoreCaseAscii("digest") ||
           m_httpProxyAuthMethod.equalsIgnoreCaseAscii("negotiate");
}

void _clsHttpProxyClient::setHttpProxyFromUrl(const char *text) {
    StringBuffer sb(text ? text : "");
    sb.toLowerCase();
    sb.replaceAllOccurrences("http://", "");
    sb.replaceAllOccurrences("https://", "");
    sb.removeCharOccurrences('/');
    m_httpProxyHostname.setFromSbUtf8(sb);
}

void _clsHttpProxyClient::setHttpProxyHostAndPort(const char *text) {
    StringBuffer host, port;
    const StringBuffer sb(text ? text : "");
    if (!sb.splitAtFirstChar(':', host, port)) {
        m_httpProxyHostname.setFromSbUtf8(sb);
        m_httpProxyPort = 80;
        return;
    }
    m_httpProxyHostname.setFromSbUtf8(host);
    // "proxy:8080" gives 8080, while "proxy:" and "proxy:0" give 80. Port 0 is thus not stored
    // here; hasHttpProxy would read it as no proxy.
    const int n = port.intValue();
    m_httpProxyPort = n > 0 ? n : 80;
}

bool _clsHttpProxyClient::getHttpProxyHostPort(bool useTls, StringBuffer &host, int *port, LogBase &log) {
    // A configured host wins over the user's setting. A host found below is stored in this object,
    // so later calls see it as configured and do not ask the system again.
    if (m_httpProxyHostname.isEmpty() && m_useBrowserProxy) {
        LogContextExitor ctx(log, "GetIEProxySetting");
        StringBuffer setting;
        bool enabled = false;
        if (readInternetProxySettings(useTls ? "https" : "http", setting, &enabled, log) && log.isVerbose() &&
            !setting.isEmpty()) {
            log.logDataSb("IE_Proxy", setting);
            log.logDataBool("IE_ProxyEnabled", enabled);
        }
        if (enabled && !setting.isEmpty()) setHttpProxyHostAndPort(setting.getString());
    }
    *port = m_httpProxyPort;
    if (host.append(m_httpProxyHostname.getUtf8())) return true;
    log.logError("Failed to copy the HTTP proxy hostname.");
    return false;
}

void _clsHttpProxyClient::copyHttpProxySettings(_clsHttpProxyClient &other) {
    m_httpProxyAuthMethod.copyFromX(other.m_httpProxyAuthMethod);
    m_httpProxyUsername.copyFromX(other.m_httpProxyUsername);
    m_httpProxyPassword.copyFromX(other.m_httpProxyPassword);
    m_httpProxyDomain.copyFromX(other.m_httpProxyDomain);
    m_httpProxyHostname.copyFromX(other.m_httpProxyHostname);
    m_httpProxyPort = other.m_httpProxyPort;
    m_useBrowserProxy = other.m_useBrowserProxy;
}

// ---- _clsTcp ----

_clsTcp::_clsTcp()
    : m_soSndBuf(kDefaultSoSndBuf), m_soSndBufDefault(false), m_soRcvBuf(kDefaultSoRcvBuf), m_soRcvBufDefault(false),
      m_clientPort(0), m_connectTimeoutMs(30000), m_preferIpv6(false), m_maxSendBandwidth(0), m_maxRecvBandwidth(0),
      m_connectFailReason(0) {}

_clsTcp::~_clsTcp() = default;

void _clsTcp::put_SoRcvBuf(int n) {
    // Zero is stored and raises the default flag; any other size clears the flag, so the two
    // fields agree after each call.
    m_soRcvBuf = n;
    m_soRcvBufDefault = n == 0;
}

void _clsTcp::put_SoSndBuf(int n) {
    m_soSndBuf = n;
    m_soSndBufDefault = n == 0;
}

// ---- _clsTls ----

_clsTls::_clsTls()
    : m_tlsProtocol(0), m_minAcceptableRsaSize(1024), m_requireSslCertVerify(false), m_clientCertChain(nullptr) {}

_clsTls::~_clsTls() {
    // Gives back the one reference the settings hold, if there is a chain.
    setClientCertChain(nullptr);
}

void _clsTls::setClientCertChain(SharedCertChain *chain) {
    if (chain == m_clientCertChain) return;
    // The new chain gains its reference before the old one loses its own. Null only releases the
    // old chain.
    if (chain) chain->incRefCount();
    if (m_clientCertChain) m_clientCertChain->decRefCount();
    m_clientCertChain = chain;
}

bool _clsTls::checkRsaKeySize(int keyBits, LogBase &log) {
    // The minimum itself passes: with the initial 1024, a 1024-bit key is accepted and a 1023-bit
    // key is refused and logged.
    if (keyBits >= m_minAcceptableRsaSize) return true;
    log.logError("RSA key size is too small.");
    log.logDataLong("minAcceptableRsaSize", m_minAcceptableRsaSize);
    log.logDataLong("tooSmallKeySize", keyBits);
    return false;
}

void _clsTls::copyTlsSettings(_clsTls &other) {
    if (&other == this) return;
    m_tlsProtocol = other.m_tlsProtocol;
    m_tlsPinSet.copyFromX(other.m_tlsPinSet);
    m_allowedCiphers.copyFromX(other.m_allowedCiphers);
    m_alpnProtocol.copyFromX(other.m_alpnProtocol);
    m_minAcceptableRsaSize = other.m_minAcceptableRsaSize;
    m_requireSslCertVerify = other.m_requireSslCertVerify;
    // Goes through the setter so that each object owns a reference of its own and can release it
    // independently.
    setClientCertChain(other.m_clientCertChain);
}

} // namespace sarvik
