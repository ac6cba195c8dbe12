// Downloads against a scripted server: a file replaced only by a good answer, appended, resumed
// with a Range request (and restarted by a server that ignores the range, or complete when the file
// was whole), gzip undone in the file unless it is a .gz/.tgz, and the in-memory, charset and
// digest downloads. A range is asked only by the call that resumes, with the version of its part
// when the client wrote that part, and a 206 is taken only as the whole rest of the range asked.

#include <functional>
#include <mutex>

#include "common/testsupport.h"
#include "http/httptest.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/clsstringbuilder.h"
#include "sdk/core/files.h"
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

// A server that answers every request, on any of its first four connections, with what the
// function makes of the request's head and its number; it keeps the heads in order.
class Answering {
public:
    using Answer = std::function<std::string(const std::string &head, size_t n)>;
    explicit Answering(Answer answer)
        : m_answer(std::move(answer)), server(std::vector<ScriptedServer::Handler>(4, [this](ServerConn &c) {
              for (;;) {
                  const std::string head = c.readHead();
                  if (head.empty()) return;
                  size_t n = 0;
                  {
                      std::lock_guard<std::mutex> lock(m_mutex);
                      m_heads.push_back(head);
                      n = m_heads.size() - 1;
                  }
                  if (!c.send(m_answer(head, n))) return;
              }
          })) {}
    std::string head(size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return i < m_heads.size() ? m_heads[i] : std::string();
    }

private:
    Answer m_answer;
    std::mutex m_mutex;
    std::vector<std::string> m_heads;

public:
    // Last: it stops before what its handlers use goes away.
    ScriptedServer server;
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
        {{"Content-Range: bytes 40-69/100", "Content-Length: 30"},
         std::string(30, 'x'),
         "The partial response stops before the end of the resource."},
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
    // A chunked part longer than its range keeps only the bytes it names, to go on from.
    writeFile(path, held);
    OneAnswer s(response("HTTP/1.1 206 Partial Content",
                         {"Content-Range: bytes 40-42/43", "Transfer-Encoding: chunked"}, "5\r\n01234\r\n0\r\n\r\n"));
    Client http;
    XString url(s.server.url("/d").c_str()), local(path.c_str());
    EXPECT_FALSE(http->ResumeDownload(url, local, nullptr));
    EXPECT_TRUE(http.logHas("The partial response does not hold the bytes its Content-Range names."));
    EXPECT_EQ(testsupport::readFile(path), held + "012");
}

// A resume of a file already whole: a 416 whose Content-Range gives the file's own size ends it as
// complete, the file as it was (an error body never joins it); a 416 that gives another size, or no
// such range, fails as any error answer does.
TEST(Download, AResumeOfAWholeFileIsComplete) {
    testsupport::TempDir dir;
    const std::string path = dir.file("whole.bin"), held(40, 'h');
    struct Case {
        std::vector<std::string> fields;
        std::string body;
        bool complete;
    };
    const Case cases[] = {
        {{"Content-Range: bytes */40", "Content-Length: 0"}, "", true},
        {{"Content-Range: bytes */40", "Content-Length: 9"}, "too late!", true},
        {{"Content-Range: bytes */41", "Content-Length: 0"}, "", false},
        {{"Content-Range: bytes */39", "Content-Length: 0"}, "", false},
        {{"Content-Range: bytes */4O", "Content-Length: 0"}, "", false},
        {{"Content-Range: bytes 0-39/40", "Content-Length: 0"}, "", false},
        {{"Content-Length: 0"}, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fields[0]);
        writeFile(path, held);
        OneAnswer s(response("HTTP/1.1 416 Range Not Satisfiable", c.fields, c.body));
        Client http;
        XString url(s.server.url("/d").c_str()), local(path.c_str());
        EXPECT_EQ(http->ResumeDownload(url, local, nullptr), c.complete) << http.lastError();
        EXPECT_NE(s.head.find("\r\nRange: bytes=40-\r\n"), std::string::npos) << s.head;
        EXPECT_EQ(http->get_LastStatus(), 416);
        EXPECT_EQ(testsupport::readFile(path), held);
    }
}

// The body of an answer to a resume that is no part (a 416 that says the file is whole, one that
// does not, an error page) never joins the file: another writer appends while that body comes, and
// the file ends as the two left it, whatever the outcome.
TEST(Download, AnAnswerToAResumeThatIsNoPartLeavesTheFileAlone) {
    testsupport::TempDir dir;
    const std::string path = dir.file("whole.bin"), held(40, 'h'), other = "OTHER;", half(4000, 'e');
    struct Case {
        const char *statusLine;
        const char *range;
        bool complete;
    };
    const Case cases[] = {
        {"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */40", true},
        {"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */41", false},
        {"HTTP/1.1 404 Not Found", "Content-Type: text/html", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.statusLine) + " / " + c.range);
        writeFile(path, held);
        ScriptedServer server({[&](ServerConn &conn) {
            conn.readHead();
            conn.send(std::string(c.statusLine) + "\r\n" + c.range + "\r\nContent-Length: 8000\r\n\r\n" + half);
            ASSERT_TRUE(appendToFile(path.c_str(), other.data(), static_cast<uint32_t>(other.size()), nullptr));
            conn.send(half);
        }});
        Client http;
        XString url(server.url("/d").c_str()), local(path.c_str());
        EXPECT_EQ(http->ResumeDownload(url, local, nullptr), c.complete) << http.lastError();
        EXPECT_EQ(testsupport::readFile(path), held + other);
        const bool refused416 = !c.complete && std::string(c.statusLine).find("416") != std::string::npos;
        EXPECT_EQ(http.logHas("The server has no bytes that follow the local file (416), which is left as it was."),
                  refused416);
    }
}

// A resume answered with the whole resource (any 2xx but a part or no content) starts the file
// again: the body replaces the part held instead of following it, whole or not at all (a body cut
// short, or one whose gzip cannot be undone, leaves the part as it was).
TEST(Download, AWholeAnswerToAResumeReplacesThePart) {
    testsupport::TempDir dir;
    const std::string path = dir.file("part.bin"), held(100, 'h'), whole = "the whole file";
    std::string badGzip = gzipped(std::string(3000, 'z'));
    badGzip.replace(12, 40, std::string(40, '\xff'));
    struct Case {
        const char *name;
        std::string answer;
        bool ok;
    };
    const Case cases[] = {
        {"200", response("HTTP/1.1 200 OK", {"Content-Length: 14"}, whole), true},
        {"201", response("HTTP/1.1 201 Created", {"Content-Length: 14"}, whole), true},
        {"203", response("HTTP/1.1 203 Non-Authoritative", {"Content-Length: 14"}, whole), true},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + whole, false},
        {"bad gzip",
         response("HTTP/1.1 200 OK", {"Content-Encoding: gzip", "Content-Length: " + std::to_string(badGzip.size())},
                  badGzip),
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, held);
        std::string head;
        ScriptedServer server({[&](ServerConn &conn) {
            head = conn.readHead();
            conn.send(c.answer);
            conn.shutdownWrite();
        }});
        Client http;
        XString url(server.url("/d").c_str()), local(path.c_str());
        EXPECT_EQ(http->ResumeDownload(url, local, nullptr), c.ok) << http.lastError();
        EXPECT_NE(head.find("\r\nRange: bytes=100-\r\n"), std::string::npos) << head;
        EXPECT_EQ(testsupport::readFile(path), c.ok ? whole : held);
        EXPECT_EQ(filesIn(dir.path()), 1u) << "no temporary file is left";
    }
}

// A resume of a missing file answered with an error removes the empty file it made, but never a
// file another process put at the name while the error body came.
TEST(Download, AnErrorAnswerToAResumeRemovesOnlyTheFileItMade) {
    testsupport::TempDir dir;
    const std::string path = dir.file("missing.bin"), other = dir.file("other.tmp"), half(4000, 'e');
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "another file put at the name" : "left alone");
        ScriptedServer server({[&](ServerConn &conn) {
            conn.readHead();
            conn.send("HTTP/1.1 404 Not Found\r\nContent-Length: 8000\r\n\r\n" + half);
            if (replaced) {
                writeFile(other, "");
                ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
            }
            conn.send(half);
        }});
        Client http;
        XString url(server.url("/d").c_str()), local(path.c_str());
        EXPECT_FALSE(http->ResumeDownload(url, local, nullptr));
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, replaced);
        (void)unlink(path.c_str());
    }
}

// After a resume, whatever its outcome, the client's later requests, to any URL, ask for no range:
// the whole answer they get is what they write.
TEST(Download, ARangeIsAskedOnlyByTheResumingCall) {
    const std::string whole = std::string(40, 'a') + std::string(60, 'b');
    struct Outcome {
        const char *name;
        std::string answer;
    };
    const Outcome outcomes[] = {
        {"206", response("HTTP/1.1 206 Partial Content", {"Content-Range: bytes 40-99/100", "Content-Length: 60"},
                         whole.substr(40))},
        {"206 refused", response("HTTP/1.1 206 Partial Content",
                                 {"Content-Range: bytes 41-99/100", "Content-Length: 59"}, whole.substr(41))},
        {"404", response("HTTP/1.1 404 Not Found", {"Content-Length: 4"}, "gone")},
        {"416", response("HTTP/1.1 416 Range Not Satisfiable", {"Content-Range: bytes */40", "Content-Length: 0"}, "")},
    };
    for (const Outcome &o : outcomes) {
        for (const bool inMemory : {false, true}) {
            SCOPED_TRACE(std::string(o.name) + (inMemory ? " / ResumeDownloadBd" : " / ResumeDownload"));
            Answering s([&](const std::string &, size_t n) { return n == 0 ? o.answer : ok200(whole); });
            testsupport::TempDir dir;
            Client http;
            XString resumed(s.server.url("/resumed").c_str()), other(s.server.url("/other").c_str());
            ClsBinData *bd = ClsBinData::createNewObject();
            ASSERT_TRUE(bd->bytes().append(whole.data(), 40));
            writeFile(dir.file("part.bin"), whole.substr(0, 40));
            XString part(dir.file("part.bin").c_str()), local(dir.file("later.bin").c_str());
            (void)(inMemory ? http->ResumeDownloadBd(resumed, *bd, nullptr)
                            : http->ResumeDownload(resumed, part, nullptr));
            EXPECT_NE(s.head(0).find("\r\nRange: bytes=40-\r\n"), std::string::npos) << s.head(0);

            EXPECT_TRUE(http->Download(other, local, nullptr)) << http.lastError();
            EXPECT_EQ(testsupport::readFile(dir.file("later.bin")), whole);
            ClsBinData *later = ClsBinData::createNewObject();
            EXPECT_TRUE(http->QuickGetBd(other, *later, nullptr)) << http.lastError();
            EXPECT_TRUE(later->bytes().equalsBytes(whole.data(), whole.size()));
            for (size_t i : {1u, 2u}) {
                EXPECT_EQ(s.head(i).find("Range:"), std::string::npos) << s.head(i);
            }
            later->decRefCount();
            bd->decRefCount();
        }
    }
}

// A 206 is the answer to a range only: to a request that asked for none it is a failure on every
// road, with nothing handed out; the application's own Range gets its answer.
TEST(Download, APartialResponseAnswersOnlyARangeAsked) {
    const std::string part = response("HTTP/1.1 206 Partial Content",
                                      {"Content-Range: bytes 50-99/100", "Content-Length: 50"}, std::string(50, 'p'));
    testsupport::TempDir dir;
    struct Road {
        const char *name;
        std::function<bool(Client &, const std::string &, std::string *)> call;
    };
    const Road roads[] = {
        {"Download",
         [&dir](Client &http, const std::string &url, std::string *out) {
             XString u(url.c_str()), local(dir.file("ticket.pdf").c_str());
             const bool ok = http->Download(u, local, nullptr);
             *out = testsupport::runCommand("cat " + dir.path() + "/* 2>/dev/null");
             return ok;
         }},
        {"QuickGetBd",
         [](Client &http, const std::string &url, std::string *out) {
             ClsBinData *bd = ClsBinData::createNewObject();
             XString u(url.c_str());
             const bool ok = http->QuickGetBd(u, *bd, nullptr);
             out->assign(reinterpret_cast<const char *>(bd->bytes().getData()), bd->bytes().getSize());
             bd->decRefCount();
             return ok;
         }},
        {"PText",
         [](Client &http, const std::string &url, std::string *out) {
             XString verb("POST"), u(url.c_str()), text("seat 12"), charset("utf-8"), type("text/plain");
             httptest::Response r(http->PText(verb, u, text, charset, type, false, false, nullptr));
             out->clear();
             return r != nullptr;
         }},
    };
    for (const Road &road : roads) {
        SCOPED_TRACE(road.name);
        OneAnswer s(part);
        Client http;
        std::string out;
        EXPECT_FALSE(road.call(http, s.server.url("/t"), &out));
        EXPECT_EQ(out, "");
        EXPECT_TRUE(http.logHas("A partial response (206) answers a request that asked for no range."))
            << http.lastError();
    }
    OneAnswer s(part);
    Client http;
    XString name("Range"), value("bytes=50-");
    http->SetRequestHeader(name, value);
    std::string out;
    EXPECT_TRUE(roads[1].call(http, s.server.url("/t"), &out)) << http.lastError();
    EXPECT_EQ(out, std::string(50, 'p'));
    EXPECT_NE(s.head.find("\r\nRange: bytes=50-\r\n"), std::string::npos) << s.head;
}

// A resume says which version its part is of when the client wrote that part: a changed resource
// then comes back whole and replaces the part instead of finishing it with another version's bytes.
// The first answer of v1 breaks off after 40 bytes; the server answers the resume as RFC 9110 says:
// its current version whole when If-Range names another, else the rest.
TEST(Download, AResumeNamesTheVersionOfThePartItHolds) {
    const std::string lastModified = "Tue, 15 Nov 1994 08:12:31 GMT";
    const std::string v1(100, '1'), v2(100, '2');
    struct Case {
        const char *name;
        std::vector<std::string> fields; // of the answer that wrote the part
        std::string ifRange;             // "" when none may be sent
        bool changed;
    };
    const Case cases[] = {
        {"strong ETag, changed", {"ETag: \"v1\"", "Last-Modified: " + lastModified}, "\"v1\"", true},
        {"strong ETag, unchanged", {"ETag: \"v1\""}, "\"v1\"", false},
        {"Last-Modified a second before Date",
         {"Last-Modified: " + lastModified, "Date: Tue, 15 Nov 1994 08:12:32 GMT"},
         lastModified,
         true},
        {"weak ETag",
         {"ETag: W/\"v1\"", "Last-Modified: " + lastModified, "Date: Tue, 15 Nov 1994 09:00:00 GMT"},
         "",
         true},
        {"Last-Modified as late as Date", {"Last-Modified: " + lastModified, "Date: " + lastModified}, "", true},
        {"Last-Modified without Date", {"Last-Modified: " + lastModified}, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> first = c.fields;
        first.push_back("Content-Length: 100");
        const std::string &now = c.changed ? v2 : v1;
        std::string resumeHead;
        ScriptedServer server({[&](ServerConn &conn) {
                                   conn.readHead();
                                   conn.send(response("HTTP/1.1 200 OK", first, v1.substr(0, 40)));
                                   conn.shutdownWrite();
                               },
                               [&](ServerConn &conn) {
                                   resumeHead = conn.readHead();
                                   const size_t at = resumeHead.find("\r\nIf-Range: ");
                                   const bool whole = at != std::string::npos && c.changed;
                                   conn.send(whole ? ok200(now)
                                                   : response("HTTP/1.1 206 Partial Content",
                                                              {"Content-Range: bytes 40-99/100", "Content-Length: 60"},
                                                              now.substr(40)));
                               }});
        testsupport::TempDir dir;
        Client http;
        XString url(server.url("/tickets.pdf").c_str()), local(dir.file("tickets.pdf").c_str());
        EXPECT_FALSE(http->ResumeDownload(url, local, nullptr));
        EXPECT_EQ(testsupport::readFile(dir.file("tickets.pdf")), v1.substr(0, 40));
        EXPECT_TRUE(http->ResumeDownload(url, local, nullptr)) << http.lastError();
        if (c.ifRange.empty()) {
            EXPECT_EQ(resumeHead.find("If-Range"), std::string::npos) << resumeHead;
        } else {
            EXPECT_NE(resumeHead.find("\r\nRange: bytes=40-\r\nIf-Range: " + c.ifRange + "\r\n"), std::string::npos)
                << resumeHead;
            EXPECT_EQ(testsupport::readFile(dir.file("tickets.pdf")), now);
        }
    }
}

// In memory: the bytes a DownloadBd wrote are the part its ClsBinData holds, until their size changes;
// another ClsBinData holding as many bytes holds no known version.
TEST(Download, AResumeInMemoryNamesTheVersionOfItsOwnBytes) {
    const std::string v1(100, '1'), v2(150, '2');
    Answering s([&](const std::string &head, size_t n) {
        if (n == 0) return response("HTTP/1.1 200 OK", {"ETag: \"v1\"", "Content-Length: 100"}, v1);
        if (head.find("\r\nIf-Range: ") != std::string::npos)
            return response("HTTP/1.1 200 OK", {"ETag: \"v2\"", "Content-Length: 150"}, v2);
        return response("HTTP/1.1 206 Partial Content",
                        {"ETag: \"v2\"", "Content-Range: bytes 100-149/150", "Content-Length: 50"}, v2.substr(100));
    });
    Client http;
    XString url(s.server.url("/tickets.pdf").c_str());
    ClsBinData *bd = ClsBinData::createNewObject(), *other = ClsBinData::createNewObject();
    ASSERT_TRUE(http->DownloadBd(url, *bd, nullptr)) << http.lastError();
    ASSERT_TRUE(other->bytes().append(v1.data(), v1.size()));
    EXPECT_TRUE(http->ResumeDownloadBd(url, *bd, nullptr)) << http.lastError();
    EXPECT_NE(s.head(1).find("\r\nRange: bytes=100-\r\nIf-Range: \"v1\"\r\n"), std::string::npos) << s.head(1);
    EXPECT_TRUE(bd->bytes().equalsBytes(v2.data(), v2.size()));
    EXPECT_TRUE(http->ResumeDownloadBd(url, *other, nullptr)) << http.lastError();
    EXPECT_EQ(s.head(2).find("If-Range"), std::string::npos) << s.head(2);
    bd->decRefCount();
    other->decRefCount();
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
    // A body said to be gzip that is not stays as it came.
    OneAnswer s(response("HTTP/1.1 200 OK", {"Content-Encoding: gzip", "Content-Length: 5"}, "plain"));
    Client http;
    XString url(s.server.url("/g").c_str()), local(dir.file("plain.txt").c_str());
    ASSERT_TRUE(http->Download(url, local, nullptr)) << http.lastError();
    EXPECT_EQ(testsupport::readFile(dir.file("plain.txt")), "plain");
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
        {response("HTTP/1.1 206 Partial", {"Content-Range: bytes 3-4/6", "Content-Length: 2"}, "de"), "abc", false},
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
        EXPECT_EQ(http->m_control.m_resumePoint, 0) << "the resume point belongs to the call";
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
