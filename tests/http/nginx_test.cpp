// The client against nginx on loopback, with curl as the reference for the same URLs in the same
// run: status, final URL and bytes of the quick methods (16 redirects) and the downloads (9), over a
// page, a 200 KB PDF, a gzip-compressed chunked text, redirect chains, a loop, a 404 page and a
// closing response; keep-alive reuse and the retry after nginx dropped an idle connection, in clear
// and over TLS, read from nginx's own access log; ranges asked only by a resume, which names the
// version of the part it holds.
#include <utime.h>

#include <fstream>
#include <thread>

#include "http/httptest.h"
#include "http/nginxpeer.h"
#include "sdk/core/clsbindata.h"
#include "sdk/http/clshttp.h"

using namespace sarvik;
using httptest::Client;
using httptest::CurlResult;
using httptest::NginxPeer;
using httptest::utf8;

namespace {

const std::vector<int> kChains = {1, 9, 10, 16, 17};

const char *const kPaths[] = {"/small.html", "/ticket.pdf", "/text.txt", "/chain1/0",     "/chain9/0", "/chain10/0",
                              "/chain16/0",  "/chain17/0",  "/loop",     "/missing.html", "/close"};

// What the method and curl agree on: the status, whether the call succeeded, the body (when the
// method keeps it) and the final URL of a redirected request.
void expectLikeCurl(const std::string &what, bool ok, int status, const std::string *body, const std::string &finalUrl,
                    const CurlResult &curl, const std::string &log) {
    EXPECT_EQ(status, curl.status) << what << "\n" << log;
    EXPECT_EQ(ok, curl.exitCode == 0 && curl.status < 400) << what << " curl exit " << curl.exitCode << "\n" << log;
    if (body && curl.exitCode == 0) {
        EXPECT_EQ(body->size(), curl.body.size()) << what;
        EXPECT_TRUE(*body == curl.body) << what;
    }
    if (!finalUrl.empty() && curl.exitCode == 0) {
        EXPECT_EQ(finalUrl, curl.url) << what;
    }
}

bool fileExists(const std::string &path) {
    return std::ifstream(path).good();
}

} // namespace

TEST(AgainstNginx, QuickMethodsAgreeWithCurl) {
    SKIP_WITHOUT_PEER("curl");
    START_NGINX(nginx, kChains);
    Client http;
    for (const char *path : kPaths) {
        const std::string url = nginx.url(path);
        const CurlResult curl = httptest::curlGet(url, 16);
        ClsBinData *bd = ClsBinData::createNewObject();
        XString u(url.c_str()), final;
        const bool ok = http->QuickGetBd(u, *bd, nullptr);
        http->getFinalRedirectUrl(final);
        const std::string bytes(reinterpret_cast<const char *>(bd->bytes().getData()), bd->bytes().getSize());
        expectLikeCurl(std::string("QuickGetBd ") + path, ok, http->get_LastStatus(), &bytes, utf8(final), curl,
                       http.lastError());
        bd->decRefCount();

        if (std::string(path) == "/ticket.pdf") continue; // no text
        XString u2(url.c_str()), text;
        const bool okStr = http->QuickGetStr(u2, text, nullptr);
        http->getFinalRedirectUrl(final);
        const std::string str = utf8(text);
        expectLikeCurl(std::string("QuickGetStr ") + path, okStr, http->get_LastStatus(), &str, utf8(final), curl,
                       http.lastError());
    }
}

TEST(AgainstNginx, GzipChunkedTextIsUndone) {
    SKIP_WITHOUT_PEER("curl");
    START_NGINX(nginx, kChains);
    Client http;
    ClsBinData *bd = ClsBinData::createNewObject();
    XString url(nginx.url("/text.txt").c_str());
    ASSERT_TRUE(http->QuickGetBd(url, *bd, nullptr)) << http.lastError();
    XString head;
    http->get_LastResponseHeader(head);
    EXPECT_NE(utf8(head).find("Content-Encoding: gzip"), std::string::npos) << utf8(head);
    EXPECT_NE(utf8(head).find("Transfer-Encoding: chunked"), std::string::npos) << utf8(head);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(bd->bytes().getData()), bd->bytes().getSize()),
              testsupport::readFile(nginx.file("text.txt")));
    bd->decRefCount();
}

TEST(AgainstNginx, DownloadsAgreeWithCurl) {
    SKIP_WITHOUT_PEER("curl");
    START_NGINX(nginx, kChains);
    testsupport::TempDir dir;
    Client http;
    for (const char *path : {"/ticket.pdf", "/text.txt", "/chain9/0", "/chain10/0", "/missing.html", "/loop"}) {
        const std::string url = nginx.url(path);
        // DownloadBd takes the quick road and its 16 redirects; a file download follows 9.
        const CurlResult curl16 = httptest::curlGet(url, 16), curl9 = httptest::curlGet(url, 9);
        ClsBinData *bd = ClsBinData::createNewObject();
        XString u(url.c_str()), final;
        const bool ok = http->DownloadBd(u, *bd, nullptr);
        http->getFinalRedirectUrl(final);
        const std::string bytes(reinterpret_cast<const char *>(bd->bytes().getData()), bd->bytes().getSize());
        expectLikeCurl(std::string("DownloadBd ") + path, ok, http->get_LastStatus(), &bytes, utf8(final), curl16,
                       http.lastError());
        bd->decRefCount();

        const std::string file = dir.file("out.bin");
        std::remove(file.c_str());
        XString u2(url.c_str()), local(file.c_str());
        const bool okFile = http->Download(u2, local, nullptr);
        http->getFinalRedirectUrl(final);
        // An error answer leaves no file, where curl writes the error page.
        const std::string written = okFile ? testsupport::readFile(file) : std::string();
        expectLikeCurl(std::string("Download ") + path, okFile, http->get_LastStatus(), okFile ? &written : nullptr,
                       utf8(final), curl9, http.lastError());
        EXPECT_EQ(fileExists(file), okFile) << path;
    }
}

TEST(AgainstNginx, KeepAliveReuseShowsInTheAccessLog) {
    SKIP_WITHOUT_PEER("curl");
    START_NGINX(nginx, kChains);
    Client http;
    for (int i = 0; i < 5; ++i) {
        ClsBinData *bd = ClsBinData::createNewObject();
        XString url(nginx.url(i % 2 ? "/ticket.pdf" : "/small.html").c_str());
        ASSERT_TRUE(http->QuickGetBd(url, *bd, nullptr)) << http.lastError();
        bd->decRefCount();
    }
    // A closing answer ends the connection; the next request opens a new one.
    XString close(nginx.url("/close").c_str()), small(nginx.url("/small.html").c_str()), out;
    ASSERT_TRUE(http->QuickGetStr(close, out, nullptr));
    ASSERT_TRUE(http->QuickGetStr(small, out, nullptr));
    // A TLS connection stays open from one request to the next as well.
    for (const char *path : {"/small.html", "/ticket.pdf", "/small.html"}) {
        XString url(nginx.httpsUrl(path).c_str());
        ASSERT_TRUE(http->QuickGetStr(url, out, nullptr)) << http.lastError();
    }
    const auto log = nginx.accessLog(10);
    ASSERT_EQ(log.size(), 10u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(log[i].connection, log[0].connection) << log[i].request;
        EXPECT_EQ(log[i].requests, i + 1) << log[i].request;
    }
    EXPECT_NE(log[6].connection, log[0].connection);
    EXPECT_EQ(log[6].requests, 1);
    for (int i = 7; i < 10; ++i) {
        EXPECT_EQ(log[i].connection, log[7].connection) << log[i].request;
        EXPECT_EQ(log[i].requests, i - 6) << log[i].request;
    }
}

TEST(AgainstNginx, RetryAfterNginxDroppedTheIdleConnection) {
    SKIP_WITHOUT_PEER("curl");
    START_NGINX(nginx, kChains);
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "clear");
        Client http;
        XString url((tls ? nginx.shortTlsUrl("/small.html") : nginx.shortUrl("/small.html")).c_str()), out;
        ASSERT_TRUE(http->QuickGetStr(url, out, nullptr)) << http.lastError();
        // nginx closes a connection idle for 300 ms; the wait is nginx's, not the client's.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ASSERT_TRUE(http->QuickGetStr(url, out, nullptr)) << http.lastError();
        EXPECT_EQ(utf8(out), "<html><body>tickets</body></html>");
    }
    const auto log = nginx.accessLog(4);
    ASSERT_EQ(log.size(), 4u);
    for (int i = 0; i < 4; i += 2) {
        EXPECT_NE(log[i].connection, log[i + 1].connection);
        EXPECT_EQ(log[i + 1].requests, 1);
    }
}

namespace {

// The file's content, dated (its modification time) so that nginx's Last-Modified is a strong
// validator: older than the Date of its answers.
void writeDated(const std::string &path, const std::string &content, time_t modified) {
    testsupport::writeFile(path, content);
    const utimbuf times{modified, modified};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

} // namespace

// A resume's range is its own: the download that follows it gets the whole file from nginx.
TEST(AgainstNginx, OnlyTheResumeAsksForARange) {
    START_NGINX(nginx, kChains);
    const std::string whole = "%PDF-" + std::string(95, 'r');
    testsupport::writeFile(nginx.file("resume.pdf"), whole);
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("part.pdf"), whole.substr(0, 40));
    Client http;
    XString url(nginx.url("/resume.pdf").c_str()), part(dir.file("part.pdf").c_str()),
        later(dir.file("later.pdf").c_str());
    ASSERT_TRUE(http->ResumeDownload(url, part, nullptr)) << http.lastError();
    EXPECT_EQ(testsupport::readFile(dir.file("part.pdf")), whole);
    ASSERT_TRUE(http->Download(url, later, nullptr)) << http.lastError();
    EXPECT_EQ(testsupport::readFile(dir.file("later.pdf")), whole);
    const auto log = nginx.accessLog(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].status, 206);
    EXPECT_EQ(log[1].status, 200);
}

// A file changed on the server since the client downloaded it comes back whole to a resume, which
// names the version it holds by nginx's ETag, or by its date where nginx sends no ETag.
TEST(AgainstNginx, AResumeOfAChangedFileGetsItWhole) {
    START_NGINX(nginx, kChains);
    const std::string v1 = "%PDF-" + std::string(95, '1'), v2 = "%PDF-" + std::string(155, '2');
    for (const char *name : {"version.pdf", "dated.pdf"}) {
        SCOPED_TRACE(name);
        writeDated(nginx.file(name), v1, 1577836800); // 2020-01-01
        testsupport::TempDir dir;
        Client http;
        XString url(nginx.url(std::string("/") + name).c_str()), local(dir.file(name).c_str());
        ASSERT_TRUE(http->Download(url, local, nullptr)) << http.lastError();
        writeDated(nginx.file(name), v2, 1609459200); // 2021-01-01
        ASSERT_TRUE(http->ResumeDownload(url, local, nullptr)) << http.lastError();
        EXPECT_EQ(testsupport::readFile(dir.file(name)), v2);
        EXPECT_EQ(http->get_LastStatus(), 200);
    }
}
