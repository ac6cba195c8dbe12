#include "sdk/http/requestheader.h"

#include <cstring>

#include "sdk/core/log.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpresult.h"
#include "sdk/net/connsettings.h"

namespace sarvik {

namespace {

void appendPortUnlessDefault(StringBuffer &out, int port) {
    if (port == 80 || port == 443) return;
    out.appendChar(':');
    out.appendInt(port);
}

} // namespace

void getProxyUrlPrefix(const char *host, int port, bool tls, HttpControl &control, _clsHttpProxyClient &client,
                       StringBuffer &prefix, LogBase &log) {
    prefix.clear();
    if (control.m_usingConnectTunnel) return;
    StringBuffer proxyHost;
    int proxyPort = 0;
    client.getHttpProxyHostPort(tls, proxyHost, &proxyPort, log);
    if (proxyHost.isEmpty()) return;
    prefix.append(tls ? "https://" : "http://");
    prefix.append(host);
    appendPortUnlessDefault(prefix, port);
}

void genStartLine(const char *verb, const char *httpVersion, const char *host, int port, bool tls, const char *path,
                  const char *extraParams, HttpControl &control, _clsHttpProxyClient &client, StringBuffer &requestLine,
                  StringBuffer &requestTarget, LogBase &log) {
    if (!path) path = "/";
    requestLine.append2(verb, " ");
    StringBuffer target;
    getProxyUrlPrefix(host, port, tls, control, client, target, log);
    if (!target.isEmpty() && *path != '/') target.appendChar('/');

    StringBuffer encoded(path);
    const char *q = std::strchr(path, '?');
    if (q) {
        encoded.truncateToLength(static_cast<uint32_t>(q - path));
        encoded.percentEncodeStrict();
        StringBuffer query(q + 1);
        if (control.m_strictUriEncoding)
            query.percentEncodeQueryStrict();
        else
            query.percentEncodeQuery();
        encoded.appendChar('?');
        encoded.appendSb(query);
    } else if (control.m_strictUriEncoding) {
        encoded.percentEncodeStrict();
    } else {
        encoded.percentEncodePath();
    }
    target.appendSb(encoded);
    if (extraParams && *extraParams) {
        if (log.isVerbose()) log.logInfo("Adding params to the start line...");
        target.appendChar(target.containsChar('?') ? '&' : '?');
        target.append(extraParams);
    }
    requestTarget.setSb(target);
    requestLine.appendSb(target);
    requestLine.append2(" HTTP/", httpVersion);
    log.logDataSb("startLine", requestLine);
    requestLine.append("\r\n");
}

void genHostHeaderLine(const char *host, int port, StringBuffer &header, StringBuffer &hostValue) {
    hostValue.setString(host);
    hostValue.toLowerCase();
    appendPortUnlessDefault(hostValue, port);
    header.append3("Host: ", hostValue.getString(), "\r\n");
}

bool buildQuickRequest(const char *host, bool ipv6, bool tls, int port, const char *verb, const char *path,
                       const char *query, HttpControl &control, _clsHttpProxyClient &client, const char *connectionAuth,
                       HttpResult &result, StringBuffer &head, LogBase &log) {
    LogContextExitor ctx(log, "buildQuickRequest");
    if (log.isVerbose()) {
        log.logDataStr("path", path);
        log.logDataStr("query", query);
    }
    head.clear();
    StringBuffer target;
    genStartLine(verb, "1.1", host, port, tls, path, query, control, client, head, target, log);

    if (control.m_addHostHeader) {
        StringBuffer hostValue;
        if (ipv6) {
            StringBuffer bracketed;
            bracketed.append3("[", host, "]");
            genHostHeaderLine(bracketed.getString(), port, head, hostValue);
        } else {
            genHostHeaderLine(host, port, head, hostValue);
        }
    }

    control.m_requestHeader.m_foldSwitch = control.m_foldTemplateFields;
    control.m_requestHeader.getMimeHeaderHttp1(head, verb, 65001, control.m_allowGzip, control.m_contentTypeSet, "",
                                               log);

    if (control.m_resumePoint != 0) {
        head.append("Range: bytes=");
        head.appendInt64(control.m_resumePoint);
        head.append("-\r\n");
    }
    if (connectionAuth && *connectionAuth) {
        if (log.isVerbose()) log.logInfo("addingAuthorization");
        head.append3("Authorization: ", connectionAuth, "\r\n");
    } else if (!control.m_bearerToken.isEmpty()) {
        head.append3("Authorization: Bearer ", control.m_bearerToken.getString(), "\r\n");
    }

    result.setRequestHeaderText(head);
    head.append("\r\n");
    return true;
}

} // namespace sarvik
