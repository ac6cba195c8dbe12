// Downloads against a scripted server: a file replaced only by a good answer, appended, resumed
// with a Range request (and restarted by a server that ignores the range), gzip undone in the file
// unless it is a .gz/.tgz, and the in-memory, charset and digest downloads.

#include "common/testsupport.h"
#include "http/httptest.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/clsstringbuilder.h"
#include "sdk/http/clshttp.h"

using namespace sarvik;
using httptest::Client;
using httptest::gzipped;
using httptest::ok200;
using httptest::response;
using httptest::ScriptedServer;
using httptest::ServerConn;
using httptest::utf8;
using testsupport::writeFile;

namespace {

// A server answering one request with the bytes and keeping the request head.
struct OneAnswer {
    std::string head;
    ScriptedServer server;
    explicit OneAnswer(const std::string &answer)
        : server({[this, answer](ServerConn &c) {
              head = c.readHead();
              c.send(answer);
          }}) {}
};

size_t filesIn(const std::string &dir) {
    return static_cast<size_t>(std::stoul(testsupport::runCommand("ls -A " + dir + " | wc -l")));
}

} // namespace

TEST(Download, ReplacesTheFileOnlyWithAGoodAnswer) {
    testsupport::TempDir dir;
    const std::string path = dir.file("tickets.pdf");
    writeFile(path, "old content");
    {
        OneAnswer s(response("HTTP/1.1 404 Not Found", {"Content-Length: 7"}, "missing"));
        Client http;
        XString url(s.server.url("/t").c_str()), local(path.c_str());
        EXPECT_FALSE(http->Download(url, local, nullptr));
        EXPECT_EQ(testsupport::readFile(path), "old content");
        EXPECT_EQ(filesIn(dir.path()), 1u) << "no temporary file is left";
    }
    {
        // A connection lost in the middle of the body leaves the old file too.
        ScriptedServer server({[](ServerConn &c) {
            c.readHead();
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
            c.shutdownWrite();
        }});
        Client http;
        XString url(server.url("/t").c_str()), local(path.c_str());
        EXPECT_FALSE(http->Download(url, local, nullptr));
        EXPECT_EQ(testsupport::readFile(path), "old content");
        EXPECT_EQ(filesIn(dir.path()), 1u);
    }
    {
        OneAnswer s(ok200("%PDF new", "application/pdf"));
        Client http;
        XString url(s.server.url("/t").c_str()), local(path.c_str());
        ASSERT_TRUE(http->Download(url, local, nullptr)) << http.lastError();
        EXPECT_EQ(testsupport::readFile(path), "%PDF new");
        EXPECT_EQ(filesIn(dir.path()), 1u);
    }
}

TEST(Download, AppendsAndResumes) {
    testsupport::TempDir dir;
    const std::string path = dir.file("data.bin");
    writeFile(path, std::string(100, 'a'));
    {
        OneAnswer s(ok200(std::string(50, 'b')));
        Client http;
        XString url(s.server.url("/d").c_str()), local(path.c_str());
        ASSERT_TRUE(http->DownloadAppend(url, local, nullptr)) << http.lastError();
        EXPECT_EQ(testsupport::readFile(path), std::string(100, 'a') + std::string(50, 'b'));
        EXPECT_EQ(s.head.find("Range:"), std::string::npos);
    }
    {
        // An error answer is cut off the file again.
        OneAnswer s(response("HTTP/1.1 500 Oops", {"Content-Length: 4"}, "oops"));
        Client http;
        XString url(s.server.url("/d").c_str()), local(path.c_str());
        EXPECT_FALSE(http->DownloadAppend(url, local, nullptr));
        EXPECT_EQ(testsupport::readFile(path).size(), 150u);
    }
    {
        OneAnswer s(response("HTTP/1.1 206 Partial Content", {"Content-Range: bytes 150-159/160", "Content-Length: 10"},
                             "0123456789"));
        Client http;
        XString url(s.server.url("/d").c_str()), local(path.c_str());
        ASSERT_TRUE(http->ResumeDownload(url, local, nullptr)) << http.lastError();
        EXPECT_NE(s.head.find("\r\nRange: bytes=150-\r\n"), std::string::npos) << s.head;
        EXPECT_EQ(testsupport::readFile(path).substr(150), "0123456789");
    }
    {
        // A server that ignores the range sends the whole file: it replaces the part.
        OneAnswer s(ok200("the whole file"));
        Client http;
        XString url(s.server.url("/d").c_str()), local(path.c_str());
        ASSERT_TRUE(http->ResumeDownload(url, local, nullptr)) << http.lastError();
        EXPECT_EQ(testsupport::readFile(path), "the whole file");
    }
    {
        // Resuming a file that does not exist asks for everything, whatever was resumed before.
        OneAnswer s(ok200("fresh"));
        Client http;
        http->m_control.m_resumePoint = 1000;
        XString url(s.server.url("/d").c_str()), local(dir.file("new.bin").c_str());
        ASSERT_TRUE(http->ResumeDownload(url, local, nullptr)) << http.lastError();
        EXPECT_EQ(s.head.find("Range:"), std::string::npos) << s.head;
        EXPECT_EQ(testsupport::readFile(dir.file("new.bin")), "fresh");
    }
}

// A resumed file grows only by the bytes that follow it: a part that starts elsewhere, or whose
// total or length disagrees with its range, fails and leaves the file as it was.
TEST(Download, APartThatDoesNotFollowTheFileIsRefused) {
    testsupport::TempDir dir;
    const std::string path = dir.file("part.bin"), held(40, 'h');
    struct Case {
        std::vector<std::string> fields;
        std::string body;
        const char *error;
    };
    const Case cases[] = {
        {{"Content-Range: bytes 0-99/140", "Content-Length: 100"},
         std::string(100, 'x'),
         "The partial response does not start at the requested offset."},
        {{"Content-Range: bytes 40-139/100", "Content-Length: 100"},
         std::string(100, 'x'),
         "The partial response's range goes past the total length it gives."},
        {{"Content-Range: bytes 40-139/140", "Content-Length: 99"},
         std::string(99, 'x'),
         "The partial response's Content-Length disagrees with its Content-Range."},
        {{"Content-Length: 100"}, std::string(100, 'x'), "The partial response has no valid Content-Range."},
        {{"Content-Range: items 40-139/140", "Content-Length: 100"},
         std::string(100, 'x'),
         "The partial response has no valid Content-Range."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        writeFile(path, held);
        OneAnswer s(response("HTTP/1.1 206 Partial Content", c.fields, c.body));
        Client http;
        XString url(s.server.url("/d").c_str()), local(path.c_str());
        EXPECT_FALSE(http->ResumeDownload(url, local, nullptr));
        EXPECT_NE(s.head.find("\r\nRange: bytes=40-\r\n"), std::string::npos) << s.head;
        EXPECT_TRUE(http.logHas(c.error)) << http.lastError();
        EXPECT_EQ(testsupport::readFile(path), held);
    }
    // A whole body cut short that replaced the part is the start of the file, to go on from.
    {
        writeFile(path, held);
        ScriptedServer server({[](ServerConn &c) {
            c.readHead();
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
            c.shutdownWrite();
        }});
        Client http;
        XString url(server.url("/d").c_str()), local(path.c_str());
        EXPECT_FALSE(http->ResumeDownload(url, local, nullptr));
        EXPECT_EQ(testsupport::readFile(path), "0123456789");
    }
    // A chunked part longer than its range keeps only the bytes it names, to go on from.
    writeFile(path, held);
    OneAnswer s(response("HTTP/1.1 206 Partial Content",
                         {"Content-Range: bytes 40-42/100", "Transfer-Encoding: chunked"}, "5\r\n01234\r\n0\r\n\r\n"));
    Client http;
    XString url(s.server.url("/d").c_str()), local(path.c_str());
    EXPECT_FALSE(http->ResumeDownload(url, local, nullptr));
    EXPECT_TRUE(http.logHas("The partial response does not hold the bytes its Content-Range names."));
    EXPECT_EQ(testsupport::readFile(path), held + "012");
}

TEST(Download, GzipIsUndoneExceptForArchives) {
    const std::string text(3000, 'z');
    const std::string gz = gzipped(text);
    const std::string answer =
        response("HTTP/1.1 200 OK", {"Content-Encoding: gzip", "Content-Length: " + std::to_string(gz.size())}, gz);
    testsupport::TempDir dir;
    for (const char *name : {"page.txt", "archive.tgz", "ARCHIVE.GZ"}) {
        OneAnswer s(answer);
        Client http;
        XString url(s.server.url("/g").c_str()), local(dir.file(name).c_str());
        ASSERT_TRUE(http->Download(url, local, nullptr)) << http.lastError();
        const bool archive = std::string(name) != "page.txt";
        EXPECT_EQ(testsupport::readFile(dir.file(name)), archive ? gz : text) << name;
    }
}

TEST(Download, IntoMemory) {
    {
        OneAnswer s(ok200("abc"));
        Client http;
        ClsBinData *bd = ClsBinData::createNewObject();
        ASSERT_TRUE(bd->bytes().append("stale", 5));
        XString url(s.server.url("/m").c_str());
        ASSERT_TRUE(http->DownloadBd(url, *bd, nullptr));
        EXPECT_TRUE(bd->bytes().equalsBytes("abc", 3));
        bd->decRefCount();
    }
    struct Case {
        std::string answer;
        const char *want;
        bool ok;
    };
    const Case cases[] = {
        {response("HTTP/1.1 206 Partial", {"Content-Range: bytes 3-5/6", "Content-Length: 3"}, "def"), "abcdef", true},
        {response("HTTP/1.1 206 Partial", {"Content-Range: bytes 3-5/*", "Transfer-Encoding: chunked"},
                  "3\r\ndef\r\n0\r\n\r\n"),
         "abcdef", true},
        {ok200("whole"), "whole", true},
        {response("HTTP/1.1 416 Range Not Satisfiable", {"Content-Length: 0"}, ""), "abc", false},
        // A part that would not follow what is held leaves it as it was.
        {response("HTTP/1.1 206 Partial", {"Content-Range: bytes 0-2/6", "Content-Length: 3"}, "abc"), "abc", false},
        {response("HTTP/1.1 206 Partial", {"Content-Length: 3"}, "def"), "abc", false},
        {response("HTTP/1.1 206 Partial", {"Content-Range: bytes 3-5/5", "Content-Length: 3"}, "def"), "abc", false},
        {response("HTTP/1.1 206 Partial", {"Content-Range: bytes 3-5/6", "Content-Length: 4"}, "defg"), "abc", false},
        {response("HTTP/1.1 206 Partial", {"Content-Range: bytes 3-5/6", "Transfer-Encoding: chunked"},
                  "4\r\ndefg\r\n0\r\n\r\n"),
         "abc", false},
    };
    for (const Case &c : cases) {
        OneAnswer s(c.answer);
        Client http;
        ClsBinData *bd = ClsBinData::createNewObject();
        ASSERT_TRUE(bd->bytes().append("abc", 3));
        XString url(s.server.url("/m").c_str());
        EXPECT_EQ(http->ResumeDownloadBd(url, *bd, nullptr), c.ok) << c.want;
        EXPECT_NE(s.head.find("\r\nRange: bytes=3-\r\n"), std::string::npos);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(bd->bytes().getData()), bd->bytes().getSize()), c.want);
        EXPECT_EQ(http->m_control.m_resumePoint, 3) << "the resume point stays set";
        bd->decRefCount();
    }
}

TEST(Download, IntoTextAndDigest) {
    {
        OneAnswer s(ok200("caf\xE9"));
        Client http;
        ClsStringBuilder *sb = ClsStringBuilder::createNewObject();
        XString url(s.server.url("/s").c_str()), charset("iso-8859-1");
        ASSERT_TRUE(http->DownloadSb(url, charset, *sb, nullptr)) << http.lastError();
        EXPECT_EQ(utf8(sb->content()), "caf\xC3\xA9");
        sb->decRefCount();
    }
    {
        OneAnswer s(ok200("x"));
        Client http;
        ClsStringBuilder *sb = ClsStringBuilder::createNewObject();
        XString url(s.server.url("/s").c_str()), charset("no-such-charset");
        EXPECT_FALSE(http->DownloadSb(url, charset, *sb, nullptr));
        EXPECT_NE(http.lastError().find("Failed to convert downloaded file from specified charset."),
                  std::string::npos);
        sb->decRefCount();
    }
    {
        OneAnswer s(ok200("abc"));
        Client http;
        XString url(s.server.url("/h").c_str()), alg("sha256"), enc("hex_lower"), out;
        ASSERT_TRUE(http->DownloadHash(url, alg, enc, out, nullptr)) << http.lastError();
        EXPECT_EQ(utf8(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
}
