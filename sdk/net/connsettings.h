// The connection settings every public object that opens connections inherits: the SOCKS proxy,
// the HTTP proxy, the TCP options with their time-outs and bandwidth limits, and the TLS options.
// A connection reads them during its connect; what each value does is decided where it is used.
#pragma once

#include <cstdint>

#include "sdk/core/clsbase.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/cert/certchain.h"
#include "sdk/pki/cert/systemcerts.h"

namespace sarvik {

class LogBase;

class _clsSocksClient {
public:
    _clsSocksClient();
    virtual ~_clsSocksClient();

    // The three texts are handed to the SOCKS code in the process code page.
    [[nodiscard]] bool get_SocksHostname(StringBuffer &out);
    void put_SocksHostname(const char *utf8);
    [[nodiscard]] bool get_SocksUsername(StringBuffer &out);
    void put_SocksUsername(const char *utf8);
    [[nodiscard]] bool get_SocksPassword(StringBuffer &out);
    void put_SocksPassword(XString &password);
    int get_SocksPort() const { return m_socksPort; }
    void put_SocksPort(int port) { m_socksPort = port; }
    int get_SocksVersion() const { return m_socksVersion; }
    // Only 4 and 5 are versions; anything else means no SOCKS proxy.
    void put_SocksVersion(int version) { m_socksVersion = (version == 4 || version == 5) ? version : 0; }

protected:
    int m_socksPort;
    int m_socksVersion;
    XString m_socksUsername;
    XString m_socksPassword;
    XString m_socksHostname;
};

class _clsHttpProxyClient {
public:
    _clsHttpProxyClient();
    virtual ~_clsHttpProxyClient();

    void get_HttpProxyAuthMethod(XString &out) { out.copyFromX(m_httpProxyAuthMethod); }
    void put_HttpProxyAuthMethod(XString &v) { m_httpProxyAuthMethod.copyFromX(v); }
    void get_HttpProxyUsername(XString &out) { out.copyFromX(m_httpProxyUsername); }
    void put_HttpProxyUsername(XString &v) { m_httpProxyUsername.copyFromX(v); }
    void get_HttpProxyPassword(XString &out) { out.copyFromX(m_httpProxyPassword); }
    void put_HttpProxyPassword(XString &v);
    void get_HttpProxyDomain(XString &out) { out.copyFromX(m_httpProxyDomain); }
    void get_HttpProxyHostname(XString &out) { out.copyFromX(m_httpProxyHostname); }
    int get_HttpProxyPort() const { return m_httpProxyPort; }
    void put_HttpProxyPort(int port) { m_httpProxyPort = port; }

    bool hasHttpProxy();
    // The method is one that only works through a CONNECT tunnel.
    bool httpProxyAuthNeedsConnect();
    // A URL reduced to its host: lower case, every "http://", "https://" and '/' removed.
    void setHttpProxyFromUrl(const char *text);
    // "host:port"; a missing, zero or unparsable port is 80.
    void setHttpProxyHostAndPort(const char *text);
    // The proxy of one connection: the configured one, else (when asked) the user's proxy setting.
    // False when the host could not be copied out.
    [[nodiscard]] bool getHttpProxyHostPort(bool useTls, StringBuffer &host, int *port, LogBase &log);
    void copyHttpProxySettings(_clsHttpProxyClient &other);

    bool m_useBrowserProxy;
    bool m_allowHttpProxyWithoutConnect;

protected:
    XString m_httpProxyAuthMethod;
    XString m_httpProxyUsername;
    XString m_httpProxyPassword;
    XString m_httpProxyDomain;
    XString m_httpProxyHostname;
    int m_httpProxyPort;
};

class _clsTcp : public _clsSocksClient, public _clsHttpProxyClient, public ClsBase {
public:
    static constexpr int kDefaultSoSndBuf = 262144;
    static constexpr int kDefaultSoRcvBuf = 4194304;

    _clsTcp();
    ~_clsTcp() override;

    virtual void put_SoRcvBuf(int n);
    virtual void put_SoSndBuf(int n);
    virtual void put_MaxSendBandwidth(int n) { m_maxSendBandwidth = n; }
    virtual void put_MaxRecvBandwidth(int n) { m_maxRecvBandwidth = n; }
    int getConnectTimeoutSecs() const { return m_connectTimeoutMs / 1000; }

    int m_soSndBuf;
    bool m_soSndBufDefault;
    int m_soRcvBuf;
    bool m_soRcvBufDefault;
    StringBuffer m_clientIpAddr;
    int m_clientPort;
    int m_connectTimeoutMs;
    bool m_preferIpv6;
    int m_maxSendBandwidth;
    int m_maxRecvBandwidth;
    int m_connectFailReason;
    // The SSH tunnel's server host key ("SHA256:..." or MD5 text); empty accepts any key.
    StringBuffer m_expectedSshHostKeyFingerprint;
};

// The TLS settings also carry the object's certificate collection: the issuers a server's chain
// is completed from.
class _clsTls : public _clsTcp, public SystemCertsHolder {
public:
    _clsTls();
    ~_clsTls() override;

    // Connection pools drop their idle connections; nothing to drop here.
    virtual void dropPooledConnections(LogBase &) {}

    bool checkRsaKeySize(int keyBits, LogBase &log);
    // The TLS options a handshake works with, and a shared reference on the client chain.
    void copyTlsSettings(_clsTls &other);

    // The client certificate chain; the settings hold one reference.
    SharedCertChain *getClientCertChain() const { return m_clientCertChain; }
    void setClientCertChain(SharedCertChain *chain);

    XString m_tlsPinSet;
    XString m_allowedCiphers;
    XString m_alpnProtocol;
    XString m_sniHostname;
    int m_tlsProtocol;
    int m_minAcceptableRsaSize;
    bool m_requireSslCertVerify;
    StringBuffer m_negotiatedVersion;
    StringBuffer m_negotiatedCipherSuite;
    StringBuffer m_requiredCertPropName;
    StringBuffer m_requiredCertPropValue;

private:
    SharedCertChain *m_clientCertChain;
};

} // namespace sarvik
