// nginx on loopback for the HTTP client tests (tests/peers/nginx_http.conf.in): a plain and a TLS
// listener with the test's documents (and, when asked, upload locations) (a 34-byte page, a 200 KB PDF, a 400 KB text
// that goes out gzip-compressed and chunked, redirect chains of the asked lengths), a listener that drops idle
// connections after 300 ms (in clear and over TLS) and a TLS 1.2 listener with a session cache; and curl as the
// reference client for the same URLs.
#pragma once

#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/testsupport.h"

namespace httptest {

class NginxPeer {
public:
    // False (with the reason) when nginx or the test PKI is not available or it does not start.
    // With uploads, the plain and TLS listeners also take WebDAV PUTs of any size under /dav/ (kept
    // in the folder davDir()) and bodies of any size at /sink (read and discarded, 204).
    // With basicAuth, /basic/ (holding small.html) asks for Basic credentials: user "ticket",
    // password "s3cret-P@ss" (an htpasswd line made by openssl passwd -apr1).
    bool start(const std::vector<int> &chainLengths, std::string *why, bool uploads = false, bool basicAuth = false);
    std::string davDir() const { return m_work.file("dav"); }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(m_http) + path; }
    std::string shortUrl(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(m_short) + path; }
    std::string httpsUrl(const std::string &path) const {
        return "https://localhost:" + std::to_string(m_https) + path;
    }
    std::string shortTlsUrl(const std::string &path) const {
        return "https://localhost:" + std::to_string(m_shortTls) + path;
    }
    std::string tls12Url(const std::string &path) const {
        return "https://localhost:" + std::to_string(m_tls12) + path;
    }
    // The access log, one entry per request: connection serial, requests on it, session reused ("r"
    // or "."), server port, request line, status, body bytes.
    struct Entry {
        long connection = 0;
        int requests = 0;
        std::string reused;
        int port = 0;
        std::string request;
        int status = 0;
    };
    // nginx writes an entry once its answer is out: this waits (up to 5 s) for at least `expected`.
    std::vector<Entry> accessLog(size_t expected = 0) const;
    const std::string &caFile() const { return m_caFile; }
    std::string file(const std::string &name) const { return m_work.file("html/" + name); }

private:
    std::vector<Entry> readAccessLog() const;

    testsupport::TempDir m_work;
    testsupport::Peer m_nginx;
    std::string m_caFile;
    int m_http = 0, m_https = 0, m_short = 0, m_tls12 = 0, m_shortTls = 0;
};

// What curl -sL made of a URL: status, effective URL, exit code and the body.
struct CurlResult {
    int status = 0;
    std::string url;
    int exitCode = -1;
    std::string body;
};
CurlResult curlGet(const std::string &url, int maxRedirects, const std::string &caFile = "");

} // namespace httptest

// Declares `nginx` and starts it with redirect chains of the given lengths; the test skips (fails
// under CI) when nginx is missing or does not start.
#define START_NGINX(nginx, chainLengths)                                                                               \
    httptest::NginxPeer nginx;                                                                                         \
    do {                                                                                                               \
        SKIP_WITHOUT_PEER("nginx");                                                                                    \
        std::string why_;                                                                                              \
        if (!nginx.start(chainLengths, &why_)) {                                                                       \
            SKIP_OR_FAIL() << why_;                                                                                    \
        }                                                                                                              \
    } while (0)
