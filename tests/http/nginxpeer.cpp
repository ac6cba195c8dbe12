/*
 * Starts a private nginx for the HTTP tests and runs curl as the yardstick for the same URLs.
 * start() writes the documents and a filled-in configuration template under m_work, then launches
 * nginx on freshly picked ports. The URL builders read those ports, so start() must have returned
 * true before a URL is asked for. accessLog() reads the log back from the same directory;
 * curlGet() needs no peer object.
 */
#include "http/nginxpeer.h"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace httptest {

namespace {

// The search restarts at the front after each replacement, so value must not contain key: the loop
// would never end.
void replaceAll(std::string &text, const std::string &key, const std::string &value) {
    for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
}

// A PDF-looking file of exactly n bytes whose content is fixed by the seed.
std::string pdfOf(size_t n) {
    std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    // The standard fixes mt19937's sequence for a seed, so the bytes are the same on each run and
    // with each library.
    std::mt19937 gen(29);
    // The last 6 bytes are left for the trailer: for n = 200000 the loop stops at 199994. n must
    // be at least 21, the 15 header bytes plus the trailer.
    while (pdf.size() < n - 6)
        pdf.push_back(static_cast<char>(gen() & 0xff));
    return pdf + "%%EOF\n";
}

std::string textOf(size_t n) {
    std::string text;
    for (int line = 0; text.size() < n; ++line)
        text += "Line " + std::to_string(line) + ": Vantoria e-tickets, row " + std::to_string(line % 40) + ", seat " +
                std::to_string(line % 23) + ".\n";
    return text;
}

std::string chainLocations(const std::vector<int> &lengths) {
    std::string out;
    for (int n : lengths) {
        const std::string base = "/chain" + std::to_string(n) + "/";
        // A chain of n takes exactly n redirects, 301 and 302 in turn: for n = 2, /chain2/0
        // answers 301 to /chain2/1, which answers 302 to /chain2/2, which answers 200.
        for (int k = 0; k < n; ++k)
            out += "    location = " + base + std::to_string(k) + " { return " + (k % 2 ? "302 " : "301 ") + base +
                   std::to_string(k + 1) + "; }\n";
        out += "    location = " + base + std::to_string(n) + " { return 200 \"end of chain " + std::to_string(n) +
               "\\n\"; }\n";
    }
    return out;
}

} // namespace

bool NginxPeer::start(const std::vector<int> &chainLengths, std::string *why, bool uploads, bool basicAuth) {
    why->clear();
    *why = testsupport::missingPeer("nginx");
    if (!why->empty()) return false;
    const testsupport::TestPki *pki = testsupport::testPki(why);
    if (!pki) return false;
    m_caFile = pki->file("ca.crt");
    testsupport::runCommand("mkdir -p " + m_work.file("html"));
    std::ofstream(m_work.file("html/small.html"), std::ios::binary) << "<html><body>tickets</body></html>";
    std::ofstream(m_work.file("html/ticket.pdf"), std::ios::binary) << pdfOf(200000);
    std::ofstream(m_work.file("html/text.txt"), std::ios::binary) << textOf(405000);
    testsupport::runCommand("chmod -R a+rX " + m_work.path()); // nginx workers run as an unprivileged user
    // The workers write uploads and the request bodies they buffer: as nobody when root started
    // nginx, else as the user who did.
    if (uploads)
        testsupport::runCommand(
            "mkdir -p " + m_work.file("dav") + " " + m_work.file("body") +
            (geteuid() == 0 ? " && chown nobody " + m_work.file("dav") + " " + m_work.file("body") : std::string()));

    m_http = testsupport::freeTcpPort();
    m_https = testsupport::freeTcpPort();
    m_short = testsupport::freeTcpPort();
    m_tls12 = testsupport::freeTcpPort();
    m_shortTls = testsupport::freeTcpPort();
    std::string conf = testsupport::readFile(testsupport::peerScript("nginx_http.conf.in"));
    std::string locations = chainLocations(chainLengths);
    if (uploads)
        locations += "    location /dav/ { root @WORK@; dav_methods PUT; client_max_body_size 0; }\n"
                     "    location = /sink { client_max_body_size 0; return 204; }\n";
    // The earlier chmod ran before these files existed, so read access is granted again here; the
    // workers need both the page and the htpasswd file.
    if (basicAuth) {
        testsupport::runCommand("mkdir -p " + m_work.file("html/basic") + " && cp " + m_work.file("html/small.html") +
                                " " + m_work.file("html/basic/") +
                                " && printf 'ticket:%s\\n' \"$(openssl passwd -apr1 "
                                "'s3cret-P@ss')\" > " +
                                m_work.file("htpasswd") + " && chmod a+r " + m_work.file("htpasswd") +
                                " && chmod -R a+rX " + m_work.file("html"));
        locations += "    location /basic/ { auth_basic \"tickets\"; auth_basic_user_file @WORK@/htpasswd; }\n";
    }
    // @LOCATIONS@ goes first: the blocks it brings in can hold @WORK@ themselves, which the next
    // call fills in.
    replaceAll(conf, "@LOCATIONS@", locations);
    replaceAll(conf, "@WORK@", m_work.path());
    replaceAll(conf, "@PKI@", pki->dir);
    replaceAll(conf, "@HTTP_PORT@", std::to_string(m_http));
    replaceAll(conf, "@HTTPS_PORT@", std::to_string(m_https));
    replaceAll(conf, "@SHORT_PORT@", std::to_string(m_short));
    replaceAll(conf, "@TLS12_PORT@", std::to_string(m_tls12));
    replaceAll(conf, "@SHORT_TLS_PORT@", std::to_string(m_shortTls));
    // The temporary stream closes at the end of the statement, so the file is complete when nginx
    // reads it.
    std::ofstream(m_work.file("nginx.conf")) << conf;
    if (!m_nginx.start("nginx -p " + m_work.path() + " -c " + m_work.file("nginx.conf") + " -e stderr", m_http)) {
        *why = "nginx did not start: " + m_nginx.output();
        return false;
    }
    return true;
}

std::vector<NginxPeer::Entry> NginxPeer::accessLog(size_t expected) const {
    std::vector<Entry> entries = readAccessLog();
    // With expected = 0 the log is read once without waiting. After the last try the entries found
    // so far are returned, so a caller must check the count.
    for (int i = 0; i < 500 && entries.size() < expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        entries = readAccessLog();
    }
    return entries;
}

std::vector<NginxPeer::Entry> NginxPeer::readAccessLog() const {
    std::vector<Entry> entries;
    std::ifstream f(m_work.file("access.log"));
    for (std::string line; std::getline(f, line);) {
        Entry e;
        std::istringstream in(line);
        in >> e.connection >> e.requests >> e.reused >> e.port;
        // The request line is what stands between the first and the last quote, and the status
        // starts two characters past the closing one, after a space. A line with fewer than two
        // quotes is passed over.
        const size_t open = line.find('"'), close = line.rfind('"');
        if (open == std::string::npos || close <= open) continue;
        e.request = line.substr(open + 1, close - open - 1);
        e.status = std::atoi(line.c_str() + close + 2);
        entries.push_back(e);
    }
    return entries;
}

// The body goes to a file and the -w line to stdout, so the two cannot mix. Past maxRedirects curl
// exits non-zero with the status of the last redirect: /chain10/0 with a limit of 9 ends at 302.
// The URL stands in single quotes and must not contain one.
CurlResult curlGet(const std::string &url, int maxRedirects, const std::string &caFile) {
    testsupport::TempDir dir;
    CurlResult r;
    const std::string cmd = "curl -sS -L --max-redirs " + std::to_string(maxRedirects) +
                            (caFile.empty() ? "" : " --cacert " + caFile) + " -o " + dir.file("body") +
                            " -w '%{http_code} %{url_effective}' '" + url + "' 2>/dev/null";
    const std::string out = testsupport::runCommand(cmd, &r.exitCode);
    std::istringstream in(out);
    in >> r.status >> r.url;
    std::ifstream body(dir.file("body"), std::ios::binary);
    std::stringstream ss;
    ss << body.rdbuf();
    r.body = ss.str();
    return r;
}

} // namespace httptest
