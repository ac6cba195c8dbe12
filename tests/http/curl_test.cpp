// Requests with bodies side by side with curl, against a Python echo server that reports what it
// received as its own parsers read it (form pairs, JSON, multipart parts by the email parser):
// URL-encoded forms, JSON, byte bodies, files and multipart/form-data.
#include <memory>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "http/httptest.h"
#include "sdk/core/log.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttprequest.h"
#include "sdk/http/clshttpresponse.h"

using namespace sarvik;
using httptest::Client;
using httptest::Response;
using httptest::utf8;

namespace {

// Takes over the response, so callers can nest the request call directly. EXPECT_NE records a null
// response but does not leave the function, so the separate check is what keeps resp from being
// dereferenced.
std::string echoOf(ClsHttpResponse *resp, Client &http) {
    EXPECT_NE(resp, nullptr) << http.lastError();
    if (!resp) return "";
    Response owned(resp);
    XString text;
    EXPECT_TRUE(resp->BodyStr(text));
    return utf8(text);
}

// The echo without its body line: two encoders may write the same form differently.
std::string withoutBodyLine(const std::string &echo) {
    // The match starts at the newline before the body line, and the tail starts at the newline
    // after it, so exactly one newline stays between the neighbours. For "a: 1\nbody: xy\nform:
    // z", at is 4 and the next newline is at 13, giving "a: 1\nform: z". The body line has to end
    // in a newline, because substr throws when given npos.
    const size_t at = echo.find("\nbody: ");
    return at == std::string::npos ? echo : echo.substr(0, at) + echo.substr(echo.find('\n', at + 1));
}

// The echo's part lines: two encoders' boundaries, body sizes and digests differ, their parts must not.
std::string partsOf(const std::string &echo) {
    std::string p;
    // The count includes the newline, so the collected parts stay on separate lines: "part: a\n"
    // found at 0 has its newline at 7 and yields 8 characters.
    for (size_t at = echo.find("part: "); at != std::string::npos; at = echo.find("part: ", at + 1))
        p += echo.substr(at, echo.find('\n', at) - at + 1);
    return p;
}

// Makes one shell word of any text. Nothing can be escaped inside single quotes, so a quote in the
// text closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The arguments go to the shell as they are, so callers must quote values with spaces or special
// characters themselves; only the URL is quoted here. The code starts at -1 so that a run which
// never sets it fails the check.
std::string curl(const std::string &args, const std::string &url) {
    int code = -1;
    const std::string out = testsupport::runCommand("curl -s " + args + " " + quoted(url), &code);
    EXPECT_EQ(code, 0) << args;
    return out;
}

} // namespace

// One echo server for the whole program.
class CurlSideBySide : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returns with s_peer still null when a program is missing; SetUp then turns that into a
        // skip.
        if (!testsupport::missingPeer("/usr/bin/python3").empty() || !testsupport::missingPeer("curl").empty()) return;
        s_peer = new testsupport::Peer();
        if (!s_peer->start("/usr/bin/python3 " + testsupport::peerScript("http_echo.py"), 0)) {
            // A server that did not start leaves s_peer null too, which SetUp reports as a failure
            // because both programs are there.
            delete s_peer;
            s_peer = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete s_peer;
        s_peer = nullptr;
    }
    void SetUp() override {
        // The skips must come before the assertion: without python3 or curl no server was started,
        // and the null s_peer would otherwise count as a failure.
        SKIP_WITHOUT_PEER("/usr/bin/python3");
        SKIP_WITHOUT_PEER("curl");
        ASSERT_NE(s_peer, nullptr) << "the echo server did not start";
    }
    // Needs a running server. Test bodies may call it freely, since googletest does not run a body
    // after SetUp skipped or failed.
    static std::string url(const std::string &path) {
        return "http://127.0.0.1:" + std::to_string(s_peer->readyPort()) + path;
    }
    // The form POSTed to /multi as multipart/form-data in UTF-8; the echo.
    static std::string postMultipart(Client &http, ClsHttpRequest &form) {
        // A reference into the form, so the verb, path and types set here are what the form is
        // sent with. The caller keeps its own reference to the form and releases it afterwards.
        _svHttpRequest &req = form.request();
        req.setVerb("POST");
        req.setPath("/multi");
        (void)req.m_contentType.setString("multipart/form-data");
        (void)req.m_charset.setString("utf-8");
        XString domain("127.0.0.1");
        return echoOf(http->SynchronousRequest(domain, s_peer->readyPort(), false, form, nullptr), http);
    }

    // Null whenever no server is running.
    static testsupport::Peer *s_peer;
};

testsupport::Peer *CurlSideBySide::s_peer = nullptr;

TEST_F(CurlSideBySide, UrlEncodedForm) {
    Client http;
    ClsHttpRequest *form = ClsHttpRequest::createNewObject();
    LogNull log;
    // The second value holds the separators themselves: sent unescaped, "1&2=3 %" would be read as
    // two fields, n=1 and 2=3.
    ASSERT_TRUE(form->addParam("name", "Zo\xC3\xA9 B", log) && form->addParam("n", "1&2=3 %", log));
    (void)form->request().m_charset.setString("utf-8");
    XString u(url("/form?k=v").c_str());
    const std::string ours = echoOf(http->PostUrlEncoded(u, *form, nullptr), http);
    form->decRefCount();
    const std::string theirs =
        curl("--data-urlencode " + quoted("name=Zo\xC3\xA9 B") + " --data-urlencode " + quoted("n=1&2=3 %"),
             url("/form?k=v"));
    EXPECT_EQ(withoutBodyLine(ours), withoutBodyLine(theirs));
    // Agreement with curl alone would not show that the value is right, so it is pinned here. The
    // echo shows each UTF-8 byte of the accented letter as a character of its own, encoded again:
    // C3 becomes C3 83 and A9 becomes C2 A9.
    EXPECT_NE(ours.find("form: [('name', 'Zo\xC3\x83\xC2\xA9 B'), ('n', '1&2=3 %')]"), std::string::npos) << ours;
}

TEST_F(CurlSideBySide, Json) {
    Client http;
    const std::string json = "{\"tickets\":[1,2],\"name\":\"Zo\xC3\xA9\"}";
    XString u(url("/json").c_str()), body(json.c_str());
    const std::string ours = echoOf(http->PostJson(u, body, nullptr), http);
    // The echoes are compared whole, body line included, since JSON text is sent as given. curl's
    // --json also sets Content-Type and Accept to application/json.
    EXPECT_EQ(ours, curl("--json " + quoted(json), url("/json")));
    EXPECT_NE(ours.find("accept: application/json"), std::string::npos) << ours;
}

TEST_F(CurlSideBySide, BytesAndFiles) {
    testsupport::TempDir dir;
    std::string bytes;
    // 7 is odd, so each run of 256 bytes holds every byte value once, zeros and line ends
    // included; i = 37 gives 259 & 255 = 3.
    for (int i = 0; i < 70000; ++i)
        bytes += static_cast<char>((i * 7) & 0xff);
    const std::string path = dir.file("blob.bin");
    testsupport::writeFile(path, bytes);
    DataBuffer db;
    ASSERT_TRUE(db.append(bytes.data(), bytes.size()));
    Client http;
    XString post("POST"), put("PUT"), octets("application/octet-stream"), none(""), file(path.c_str());
    XString u1(url("/bin").c_str()), u2(url("/put").c_str()), u3(url("/file").c_str());
    // --data-binary keeps the line ends and zero bytes that curl's -d would strip from a file.
    // curl would label the body as a URL-encoded form, hence the explicit header.
    EXPECT_EQ(echoOf(http->PBinary(post, u1, db, octets, false, false, nullptr), http),
              curl("--data-binary @" + quoted(path) + " -H 'Content-Type: application/octet-stream'", url("/bin")));
    XString out;
    // Hands back the text through out instead of a response object, so echoOf has no part here.
    // curl's -T is a PUT.
    ASSERT_TRUE(http->PutBinary(u2, db, none, false, false, out, nullptr)) << http.lastError();
    EXPECT_EQ(utf8(out), curl("-T " + quoted(path), url("/put")));
    EXPECT_EQ(echoOf(http->PFile(put, u3, file, none, false, false, nullptr), http),
              curl("-T " + quoted(path), url("/file")));
}

TEST_F(CurlSideBySide, MultipartFormData) {
    Client http;
    ClsHttpRequest *form = ClsHttpRequest::createNewObject();
    LogNull log;
    // Covers a plain value, one with spaces and non-ASCII bytes, and an empty one, which must
    // still arrive as a part.
    ASSERT_TRUE(form->addParam("a", "1", log) && form->addParam("b", "x y \xC3\xA9", log) &&
                form->addParam("c", "", log));
    const std::string ours = postMultipart(http, *form);
    form->decRefCount();
    const std::string theirs = curl("-F a=1 -F " + quoted("b=x y \xC3\xA9") + " -F c=", url("/multi"));
    EXPECT_EQ(partsOf(ours), partsOf(theirs)) << ours << "\n" << theirs;
    // The content is printed as a Python bytes literal, so the backslashes are real characters of
    // the echo, unlike in the URL-encoded test.
    EXPECT_NE(ours.find("part: name='b' filename=None content=b'x y \\xc3\\xa9'"), std::string::npos) << ours;
}

TEST_F(CurlSideBySide, MultipartWithFiles) {
    testsupport::TempDir dir;
    std::string bytes;
    for (int i = 0; i < 300000; ++i)
        bytes += static_cast<char>((i * 11) & 0xff);
    const std::string blob = dir.file("blob.bin"), note = dir.file("note.txt");
    testsupport::writeFile(blob, bytes);
    testsupport::writeFile(note, "line one\r\nline two\n");
    Client http;
    ClsHttpRequest *form = ClsHttpRequest::createNewObject();
    LogNull log;
    ASSERT_TRUE(form->addParam("a", "1", log) && form->addFileItem("file", blob.c_str(), "", log) &&
                form->addFileItem("note", note.c_str(), "", log));
    const std::string ours = postMultipart(http, *form);
    form->decRefCount();
    const std::string theirs =
        curl("-F a=1 -F " + quoted("file=@" + blob) + " -F " + quoted("note=@" + note), url("/multi"));
    EXPECT_EQ(partsOf(ours), partsOf(theirs)) << ours << "\n" << theirs;
    // The part must carry the bare file name without its folder, the type that goes with .txt, and
    // both the CRLF and the lone LF unchanged.
    EXPECT_NE(ours.find("part: name='note' filename='note.txt' content=b'line one\\r\\nline two\\n' type=text/plain"),
              std::string::npos)
        << ours;
}
