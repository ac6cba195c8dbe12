// A response that does not arrive whole fails the call on every road: a request with a body, the
// quick requests into an object and into text, and downloads into a new file and appended to one.
// Whatever went wrong after the status line (the connection dropped in the body, the server fell
// silent, a body over the size limit, a bad chunk size, Content-Length fields that disagree, a gzip
// body that does not inflate, more interim answers than allowed), the call fails, hands out no body
// and no text, leaves no new file and an appended one as it was, and its log names the cause. Whole
// error responses and redirects not followed still come back.
#include <functional>

#include "common/testsupport.h"
#include "http/httptest.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttpresponse.h"

using namespace sarvik;
using httptest::Client;
using httptest::ok200;
using httptest::Response;
using httptest::response;
using httptest::ScriptedServer;
using httptest::ServerConn;
using httptest::utf8;

namespace {

// What one road made of a response.
struct RoadOutcome {
    bool succeeded = false;
    int status = 0;        // of the object handed out
    std::string handedOut; // body, text or file content handed to the caller; "" when none
};

using RoadCall = std::function<RoadOutcome(Client &, const std::string &url, const testsupport::TempDir &)>;

struct Road {
    const char *name;
    RoadCall call;
    bool toFile;
};

RoadOutcome fromObject(ClsHttpResponse *obj) {
    Response r(obj);
    RoadOutcome o;
    o.succeeded = r != nullptr;
    if (r) {
        o.status = r->get_StatusCode();
        XString body;
        (void)r->BodyStr(body);
        o.handedOut = utf8(body);
    }
    return o;
}

std::string lastResponseText(Client &http) {
    XString text;
    http->get_LastResponseText(text);
    return utf8(text);
}

const Road kRoads[] = {
    {"PText",
     [](Client &http, const std::string &url, const testsupport::TempDir &) {
         XString verb("POST"), u(url.c_str()), text("seat 12"), charset("utf-8"), type("text/plain");
         return fromObject(http->PText(verb, u, text, charset, type, false, false, nullptr));
     },
     false},
    {"QuickGetObj",
     [](Client &http, const std::string &url, const testsupport::TempDir &) {
         XString u(url.c_str());
         return fromObject(http->QuickGetObj(u, nullptr));
     },
     false},
    {"QuickGetStr",
     [](Client &http, const std::string &url, const testsupport::TempDir &) {
         XString u(url.c_str()), out;
         RoadOutcome o;
         o.succeeded = http->QuickGetStr(u, out, nullptr);
         o.handedOut = utf8(out);
         return o;
     },
     false},
    {"Download",
     [](Client &http, const std::string &url, const testsupport::TempDir &dir) {
         XString u(url.c_str()), local(dir.file("ticket.pdf").c_str());
         RoadOutcome o;
         o.succeeded = http->Download(u, local, nullptr);
         // Whatever the call left in the folder, the target or a temporary file.
         o.handedOut = testsupport::runCommand("cat " + dir.path() + "/* " + dir.path() + "/.[!.]* 2>/dev/null");
         return o;
     },
     true},
    {"DownloadAppend",
     [](Client &http, const std::string &url, const testsupport::TempDir &dir) {
         const std::string path = dir.file("tickets.log");
         testsupport::writeFile(path, "kept\n");
         XString u(url.c_str()), local(path.c_str());
         RoadOutcome o;
         o.succeeded = http->DownloadAppend(u, local, nullptr);
         // What the call added to the file.
         o.handedOut = testsupport::readFile(path).substr(5);
         return o;
     },
     true},
};

// A server that reads one request, sends the answer, then closes its side (drop) or waits until the
// client gives up and closes.
ScriptedServer answering(const std::string &answer, bool drop) {
    return ScriptedServer({[answer, drop](ServerConn &c) {
        c.readRequest();
        c.send(answer);
        if (drop)
            c.shutdownWrite();
        else
            c.clientClosed();
    }});
}

std::string interimAnswers(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "HTTP/1.1 102 Processing\r\n\r\n";
    return out;
}

} // namespace

TEST(PartialResponses, FailTheCallOnEveryRoadAndHandOutNoBody) {
    // A gzip header, then a deflate block of the reserved type.
    const std::string badGzip = std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff\xff", 11) + std::string(29, 'x');
    const std::string gzipHead = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 40\r\n\r\n";
    struct Case {
        const char *name;
        std::string answer;
        bool drop;               // the server closes after the answer; otherwise it falls silent
        int64_t maxResponseSize; // 0: none
        const char *line;        // the cause in the log
        const char *fileLine;    // the cause in a download's log, when it differs
    };
    const Case cases[] = {
        {"dropped in the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nseat 12, row", true, 0,
         "The connection closed before the end of the body.", nullptr},
        {"silent in the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nseat 12, row", false, 0,
         "The server sent nothing more for 60000 milliseconds in the middle of the body.", nullptr},
        {"over MaxResponseSize", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nseat 12, row", false, 1000,
         "Response body larger than MaxResponseSize property set by application.", nullptr},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\nseat 12\r\nzz\r\nrow\r\n", false,
         0, "Invalid chunk size.", nullptr},
        {"conflicting Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 8\r\n\r\nseat 12",
         false, 0, "Conflicting Content-Length fields in HTTP response.", nullptr},
        {"gzip that does not inflate", gzipHead + badGzip, false, 0, "Failed to ungzip response data.",
         "Failed to unGzip output file"},
        {"more than ten 1xx", interimAnswers(11) + ok200("seat 12"), false, 0, "Unexpected 1xx response.", nullptr},
    };
    for (const Case &c : cases) {
        for (const Road &road : kRoads) {
            SCOPED_TRACE(std::string(c.name) + " / " + road.name);
            ScriptedServer server = answering(c.answer, c.drop);
            httptest::ManualTime time(server);
            testsupport::TempDir dir;
            Client http;
            http->m_control.m_maxResponseSize = c.maxResponseSize;
            const RoadOutcome o = road.call(http, server.url("/ticket"), dir);
            EXPECT_FALSE(o.succeeded);
            EXPECT_EQ(o.handedOut, "");
            EXPECT_EQ(lastResponseText(http), "");
            const char *line = road.toFile && c.fileLine ? c.fileLine : c.line;
            EXPECT_TRUE(http.logHas(line)) << line << "\n" << http.lastError();
        }
    }
}

TEST(PartialResponses, WholeErrorsAndRedirectsNotFollowedStillComeBack) {
    struct Case {
        const char *name;
        std::string answer;
        int status;
        const char *body;
    };
    const Case cases[] = {
        {"404", response("HTTP/1.1 404 Not Found", {"Content-Length: 7"}, "no seat"), 404, "no seat"},
        {"500 chunked", response("HTTP/1.1 500 Oops", {"Transfer-Encoding: chunked"}, "4\r\noops\r\n0\r\n\r\n"), 500,
         "oops"},
        {"302 not followed", response("HTTP/1.1 302 Found", {"Location: /elsewhere", "Content-Length: 5"}, "moved"),
         302, "moved"},
    };
    // The roads that hand out a response object.
    for (const Case &c : cases) {
        for (const Road &road : {kRoads[0], kRoads[1]}) {
            SCOPED_TRACE(std::string(c.name) + " / " + road.name);
            ScriptedServer server = answering(c.answer, false);
            testsupport::TempDir dir;
            Client http;
            http->m_control.m_followRedirects = false;
            const RoadOutcome o = road.call(http, server.url("/ticket"), dir);
            EXPECT_TRUE(o.succeeded) << http.lastError();
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(o.handedOut, c.body);
        }
    }
}
