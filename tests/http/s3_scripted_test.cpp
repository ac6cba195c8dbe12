// The S3 methods against scripted servers that keep the exact bytes of each request: botocore signs
// every request again with the same keys and its own date (tests/peers/aws_sign_oracle.py) and must
// find the same Authorization; the 307 re-PUT goes to the service's own https hosts only; a skew
// report dates the next signature; redirects and leftovers of former requests carry nothing signed
// where it does not belong. Bucket hosts are names under s3.test that a wrapped resolver points at
// 127.0.0.1, so the probes run in a child (S3Scripted.RunsAgainstScriptedServers).
#include <functional>
#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "http/httptest.h"
#include "platform/os/wallclock.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/clsstringarray.h"
#include "sdk/crypto/md5.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttpresponse.h"

using namespace sarvik;
using httptest::Client;
using httptest::response;
using httptest::ScriptedServer;
using httptest::ServerConn;
using httptest::utf8;

namespace {

// The client signs with this pair and botocoreAuth passes the same pair to the oracle, so the two
// signatures can match.
const char kS3Access[] = "test:tester";
const char kS3Secret[] = "testing";
// 2024-03-05T14:03:09Z
constexpr int64_t kS3NowMs = 1709647389000;

// Folds only A to Z and leaves other bytes as they are, so the result has the same length and
// offsets found in it also fit the original text. s3Field relies on this.
std::string s3Lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The value of the head's s3Field (name ignoring case); "<none>" when absent.
std::string s3Field(const std::string &request, const std::string &name) {
    // The search runs on the head alone, so text in a body cannot pass for a field. Without a
    // blank line find gives npos and the whole request counts as head.
    const std::string head = s3Lower(request.substr(0, request.find("\r\n\r\n")));
    // The leading CRLF ties the name to the start of a line: "Date" does not match inside
    // "x-amz-date", and the request line cannot match.
    const size_t at = head.find("\r\n" + s3Lower(name) + ":");
    if (at == std::string::npos) return "<none>";
    // The 3 is the CRLF plus the colon: for "Host" found at 20 the value starts at 27. It is cut
    // from the request, not from the lowered head, so its case is kept and the last field still
    // has its CRLF to end at.
    const size_t start = at + 3 + name.size();
    std::string value = request.substr(start, request.find("\r\n", start) - start);
    while (!value.empty() && value[0] == ' ')
        value.erase(0, 1);
    return value;
}

// Takes what stands between the first two spaces of the request line: "GET /obj?acl HTTP/1.1"
// gives "/obj?acl". An empty request gives an empty target, since npos + 1 is 0.
std::string s3Target(const std::string &request) {
    const size_t a = request.find(' ') + 1;
    return request.substr(a, request.find(' ', a) - a);
}

// What botocore signs the recorded request with.
std::string botocoreAuth(const std::string &request, int version, const std::string &bucket) {
    testsupport::TempDir dir;
    // The oracle gets the recorded bytes, body included, because the signed digests cover the body
    // as well as the head.
    testsupport::writeFile(dir.file("request"), request);
    int rc = 0;
    // The quotes around the bucket keep an empty one as an argument of its own, as the list of
    // buckets needs. 2>&1 brings a Python error into the output, to be returned below.
    std::string out = testsupport::runCommand("/usr/bin/python3 " + testsupport::peerScript("aws_sign_oracle.py") +
                                                  " " + dir.file("request") + (version == 4 ? " v4 " : " v2 ") +
                                                  kS3Access + " " + kS3Secret + " us-east-1 '" + bucket + "' 2>&1",
                                              &rc);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    // A failed oracle returns text that no Authorization field equals, so the comparison in the
    // test fails and prints the reason.
    return rc == 0 ? out : "oracle failed: " + out;
}

// A client with the fixed keys, whose endpoint is s3.test at the scripted server's port. The port
// is part of the endpoint, so it also shows up in the Host field that the tests compare.
struct S3Client : Client {
    S3Client(int port, int version, bool tls = false) {
        XString v(kS3Access), k(kS3Secret), e(("s3.test:" + std::to_string(port)).c_str());
        http->put_AwsAccessKey(v);
        http->put_AwsSecretKey(k);
        http->put_AwsEndpoint(e);
        http->put_AwsSignatureVersion(version);
        http->put_S3Ssl(tls);
    }
    void setSubResources(const char *sub) {
        XString s(sub);
        http->put_AwsSubResources(s);
    }
};

std::string s3Answer(const char *status, const std::string &body = "") {
    return response(status, {"Content-Length: " + std::to_string(body.size())}, body);
}

// Serves one request per connection with the canned answers, in order; what each got.
struct S3Served {
    // m_got is sized from the member m_answers, as the parameter has been moved from by then. This
    // needs m_answers declared before m_got. Full size from the start lets a handler write its own
    // slot without the vector growing.
    explicit S3Served(std::vector<std::string> answers) : m_answers(std::move(answers)), m_got(m_answers.size()) {
        std::vector<ScriptedServer::Handler> handlers;
        // One handler per answer: connection i gets answer i and fills slot i. The handlers hold
        // this, so the object must stay where it is while the server lives.
        for (size_t i = 0; i < m_answers.size(); ++i)
            handlers.push_back([this, i](ServerConn &c) {
                m_got[i] = c.readRequest();
                c.send(m_answers[i]);
                c.shutdownWrite();
            });
        m_server = std::make_unique<ScriptedServer>(handlers);
        // The port is copied because tests still ask for it after got() has destroyed the server.
        m_port = m_server->port();
    }
    int port() const { return m_port; }
    // The first call ends the server, so a test must send its last request before it. Later calls
    // reset a null pointer, which does nothing. A connection that was not made leaves its slot
    // empty, and the 307 test counts on that.
    std::string got(size_t i) {
        m_server.reset(); // the handlers are done
        return m_got[i];
    }

private:
    // Members are destroyed in reverse order, so the server goes before the vectors its handlers
    // use.
    std::vector<std::string> m_answers, m_got;
    std::unique_ptr<ScriptedServer> m_server;
    int m_port = 0;
};

} // namespace

// ---- signatures against botocore ----

namespace {

struct SignCase {
    const char *name;
    // False keeps the row to Version 4; the loop skips it for Version 2.
    bool v2too;
    const char *sub;          // sub-resources, "" for none
    const char *answerStatus; // what the server says
    std::function<bool(Client &)> call;
    const char *target; // the request target expected
    // An empty name also tells the test to expect the bare endpoint as Host, without a bucket in
    // front.
    const char *bucket; // for the Version 2 resource
};

// Reports just whether the download succeeded; the bytes are dropped.
bool s3Get(Client &c, const char *bucket, const char *object) {
    XString b(bucket), o(object);
    DataBuffer out;
    return c->S3_DownloadBytes(b, o, out, nullptr);
}

// The bucket is fixed to "bkt". Empty bytes are a valid input here: appending nothing must still
// succeed, and the upload then has an empty body.
bool s3Put(Client &c, const std::string &bytes, const char *object) {
    XString b("bkt"), o(object), type("application/octet-stream");
    DataBuffer body;
    EXPECT_TRUE(body.append(bytes.data(), bytes.size()));
    return c->S3_UploadBytes(body, type, b, o, nullptr);
}

} // namespace

// Each row runs against a server and a client of its own, so a header, a skew or a sub-resource
// set by one row cannot reach the next. The recorded request is then signed again by the oracle,
// and the two Authorization fields must be equal.
TEST(S3ScriptedProbe, SignaturesMatchBotocore) {
    if (!testsupport::underNssWrapper()) GTEST_SKIP() << "runs in a child that RunsAgainstScriptedServers starts";
    // The fixed time makes the x-amz-date values below predictable. The scope gets a pointer to
    // the clock and is declared after it, so it is destroyed first.
    platform::FixedWallClock clock(kS3NowMs);
    platform::ScopedWallClock scoped(&clock);
    // 5 << 20 is 5,242,880 bytes. The row for the big body captures this string by reference, so
    // it must outlive the table.
    const std::string fiveMb(5u << 20, 'q');
    // The first row shows several rules at once: "BKT" becomes the host label bkt, the two leading
    // slashes become one, a space becomes %20, the bytes C3 BC become %C3%BC, and ~ stays as it
    // is.
    const SignCase cases[] = {
        {"path with spaces, UTF-8 and ~, capitals and leading slashes", true, "", "HTTP/1.1 200 OK",
         [](Client &c) { return s3Get(c, "BKT", "//dir/a b \xc3\xbc~.txt"); }, "/dir/a%20b%20%C3%BC~.txt", "bkt"},
        {"sub-resource acl on a download", true, "acl", "HTTP/1.1 200 OK",
         [](Client &c) { return s3Get(c, "bkt", "obj"); }, "/obj?acl", "bkt"},
        {"sub-resource acl on an upload", true, "acl", "HTTP/1.1 200 OK",
         [](Client &c) { return s3Put(c, "<AccessControlPolicy/>", "obj"); }, "/obj?acl", "bkt"},
        {"sub-resource versionId on a delete", true, "versionId=v1", "HTTP/1.1 204 No Content",
         [](Client &c) {
             XString b("bkt"), o("obj");
             return c->S3_DeleteObject(b, o, nullptr);
         },
         "/obj?versionId=v1", "bkt"},
        {"delete= of a multi-object delete", true, "", "HTTP/1.1 200 OK",
         [](Client &c) {
             XString b("bkt");
             ClsStringArray *names = ClsStringArray::createNewObject();
             // The second item carries a version after the key. The loop variable is a
             // std::string, so the length passed on comes from the text itself.
             for (const std::string n : {"one", "two;VersionId=\"v2\""})
                 names->appendBytes(n.data(), static_cast<uint32_t>(n.size()));
             httptest::Response r(c->S3_DeleteMultipleObjects(b, *names, nullptr));
             // The array was created here, so its reference is given back here, once the call no
             // longer needs it.
             names->decRefCount();
             return r && r->get_StatusCode() == 200;
         },
         "/?delete", "bkt"},
        {"list items out of order, lower-case escapes", false, "", "HTTP/1.1 200 OK",
         [](Client &c) {
             // The query follows the bucket name in one string. It goes out in the order written,
             // while Version 4 signs the parameters sorted, with delimiter before prefix, so the
             // signer cannot simply copy the target.
             XString b("bkt?prefix=a%2fb&delimiter=/"), out;
             return c->S3_ListBucketObjects(b, out, nullptr);
         },
         "/?prefix=a%2fb&delimiter=/", "bkt"},
        {"list parameters keep their case, the bucket is lower-cased", true, "", "HTTP/1.1 200 OK",
         [](Client &c) {
             // Lower-casing must stop at the question mark: "Bkt" becomes bkt, but "Seats/" and
             // "AbC" are data and would name something else in lower case.
             XString b("Bkt?prefix=Seats/&continuation-token=AbC"), out;
             return c->S3_ListBucketObjects(b, out, nullptr);
         },
         "/?prefix=Seats/&continuation-token=AbC", "bkt"},
        {"list of buckets", true, "", "HTTP/1.1 200 OK",
         [](Client &c) {
             XString out;
             return c->S3_ListBuckets(out, nullptr);
         },
         "/", ""},
        {"mixed-case X-Amz- field", true, "", "HTTP/1.1 200 OK",
         [](Client &c) {
             // The value has spaces at both ends and a run inside. Version 4 signs such a value
             // trimmed and with the run folded, as "Row 4", so signing the raw text would give
             // another signature.
             XString n("X-Amz-Meta-Seat"), v("  Row   4 ");
             c->SetRequestHeader(n, v);
             XString text("ticket"), cs("utf-8"), type("text/plain"), b("bkt"), o("t.txt");
             return c->S3_UploadString(text, cs, type, b, o, nullptr);
         },
         "/t.txt", "bkt"},
        {"empty body", true, "", "HTTP/1.1 200 OK", [](Client &c) { return s3Put(c, "", "empty"); }, "/empty", "bkt"},
        {"5 MB body", true, "", "HTTP/1.1 200 OK", [&](Client &c) { return s3Put(c, fiveMb, "big"); }, "/big", "bkt"},
        {"300 s skew", false, "", "HTTP/1.1 200 OK",
         [](Client &c) {
             // A positive skew means the local clock is ahead and is subtracted: 14:03:09 less 300
             // s gives the 13:58:09 expected below.
             c->getLog().setClockSkew(300);
             return s3Get(c, "bkt", "obj");
         },
         "/obj", "bkt"},
    };
    for (int version : {4, 2}) {
        for (const SignCase &c : cases) {
            if (version == 2 && !c.v2too) continue;
            SCOPED_TRACE(std::string(c.name) + (version == 4 ? " (V4)" : " (V2)"));
            S3Served server({s3Answer(c.answerStatus)});
            S3Client http(server.port(), version);
            http.setSubResources(c.sub);
            EXPECT_TRUE(c.call(http)) << http.lastError();
            const std::string got = server.got(0);
            // An empty slot means that no request came, so there is nothing to compare. ASSERT
            // leaves the whole test here, not just this row.
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(s3Target(got), c.target);
            EXPECT_EQ(s3Field(got, "Host"),
                      std::string(*c.bucket ? "bkt." : "") + "s3.test:" + std::to_string(server.port()));
            // The printed request is cut to 2000 bytes, or a failure of the 5 MB row would print
            // its whole body.
            EXPECT_EQ(s3Field(got, "Authorization"), botocoreAuth(got, version, c.bucket)) << got.substr(0, 2000);
            if (version == 4) {
                // The one row with a skew is told apart by its name, so renaming it in the table
                // means changing this line too.
                EXPECT_EQ(s3Field(got, "x-amz-date"),
                          std::string(c.name) == "300 s skew" ? "20240305T135809Z" : "20240305T140309Z");
            }
        }
    }
}

TEST(S3ScriptedProbe, TheMultiDeleteDocumentNamesEachKeyAndVersion) {
    if (!testsupport::underNssWrapper()) GTEST_SKIP() << "runs in a child that RunsAgainstScriptedServers starts";
    S3Served server({s3Answer("HTTP/1.1 200 OK", "<DeleteResult/>")});
    S3Client http(server.port(), 4);
    ClsStringArray *names = ClsStringArray::createNewObject();
    // The second item must be split into the key k and the version "v 1" without its quotes. The
    // third has characters that XML needs escaped.
    for (const std::string n : {"plain", "k;VersionId=\"v 1\"", "a&b<c"})
        names->appendBytes(n.data(), static_cast<uint32_t>(n.size()));
    XString b("Bkt");
    httptest::Response r(http->S3_DeleteMultipleObjects(b, *names, nullptr));
    names->decRefCount();
    ASSERT_TRUE(r) << http.lastError();
    const std::string got = server.got(0);
    const std::string body = got.substr(got.find("\r\n\r\n") + 4);
    // Looking for separate parts leaves the layout and the remaining elements of the document
    // open. The check after the loop adds that the keys keep the order of the array.
    for (const char *part : {"<Delete>", "<Quiet>true</Quiet>", "<Object>", "<Key>plain</Key>", "<Key>k</Key>",
                             "<VersionId>v 1</VersionId>", "<Key>a&amp;b&lt;c</Key>"})
        EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
    EXPECT_LT(body.find("plain"), body.find("<Key>k</Key>"));
    EXPECT_EQ(s3Field(got, "Content-Type"), "application/xml");
    // The MD5 the service checks the document against.
    StringBuffer expected;
    uint8_t digest[16];
    // The digest is taken over the body as it arrived, so a document changed after its MD5 was
    // computed would show here.
    _svMd5().digestBytes(body.data(), static_cast<uint32_t>(body.size()), digest);
    ASSERT_TRUE(expected.appendBase64(digest, 16));
    EXPECT_EQ(s3Field(got, "Content-MD5"), expected.getString());
}

// ---- what the methods judge ----

TEST(S3ScriptedProbe, StatusesMakeTheResults) {
    if (!testsupport::underNssWrapper()) GTEST_SKIP() << "runs in a child that RunsAgainstScriptedServers starts";
    XString b("bkt"), o("obj");
    // The bool methods are turned into 0 or 1 so that they fit one table with S3_FileExists, which
    // returns an int and also has -1 for no answer.
    struct Case {
        const char *name;
        const char *status;
        std::function<int(Client &)> call;
        int expected;
    };
    const Case cases[] = {
        {"delete answered 204", "HTTP/1.1 204 No Content",
         [&](Client &c) { return int(c->S3_DeleteObject(b, o, nullptr)); }, 1},
        {"delete answered 200", "HTTP/1.1 200 OK", [&](Client &c) { return int(c->S3_DeleteObject(b, o, nullptr)); },
         0},
        {"bucket delete answered 200", "HTTP/1.1 200 OK",
         [&](Client &c) { return int(c->S3_DeleteBucket(b, nullptr)); }, 0},
        {"exists: 200", "HTTP/1.1 200 OK", [&](Client &c) { return c->S3_FileExists(b, o, nullptr); }, 1},
        {"exists: 404", "HTTP/1.1 404 Not Found", [&](Client &c) { return c->S3_FileExists(b, o, nullptr); }, 0},
        {"exists: 403", "HTTP/1.1 403 Forbidden", [&](Client &c) { return c->S3_FileExists(b, o, nullptr); }, 0},
        {"download answered 404", "HTTP/1.1 404 Not Found",
         [&](Client &c) {
             DataBuffer out;
             const bool ok = c->S3_DownloadBytes(b, o, out, nullptr);
             // Gives 1 if the call succeeded or if it left any bytes behind. The expected 0 thus
             // proves both that the 404 is a failure and that the error document did not end up in
             // the output.
             return ok || !out.isEmpty() ? 1 : 0;
         },
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same error document goes with each status, also with 200, so the results have to
        // come from the status: a delete answered 200 is still a failure, since it wants 204.
        S3Served server({s3Answer(c.status, "<Error><Code>X</Code></Error>")});
        S3Client http(server.port(), 4);
        EXPECT_EQ(c.call(http), c.expected) << http.lastError();
    }
    // No status at all: nobody listens.
    S3Client http(testsupport::freeTcpPort(), 4);
    // -1 keeps "could not ask" apart from the 0 of a 404 or 403.
    EXPECT_EQ(http->S3_FileExists(b, o, nullptr), -1);
}

// A multi-object delete whose answer redirects where no request may go fails and hands out no
// response object; LastStatus keeps the 302.
TEST(S3ScriptedProbe, ARefusedRedirectLeavesTheMultiDeleteWithoutAResponse) {
    if (!testsupport::underNssWrapper()) GTEST_SKIP() << "runs in a child that RunsAgainstScriptedServers starts";
    // The redirect is a complete response with its 5 body bytes, so the missing object comes from
    // the refusal and not from a broken read.
    S3Served server({response("HTTP/1.1 302 Found", {"Location: file:///etc/passwd", "Content-Length: 5"}, "moved")});
    S3Client http(server.port(), 4);
    ClsStringArray *names = ClsStringArray::createNewObject();
    names->appendBytes("obj", 3);
    XString b("bkt");
    httptest::Response r(http->S3_DeleteMultipleObjects(b, *names, nullptr));
    names->decRefCount();
    EXPECT_FALSE(r);
    EXPECT_EQ(http->get_LastStatus(), 302);
    EXPECT_TRUE(http.logHas("A redirect to a scheme other than http or https is refused.")) << http.lastError();
    EXPECT_TRUE(http.logHas("Failed.")) << http.lastError();
}

// An empty file has no bytes to feed a hash, yet the digest fields must still be there: the
// SHA-256 field for Version 4, Content-MD5 for Version 2.
TEST(S3ScriptedProbe, EmptyFileUploadsCarryTheDigestsOfNothing) {
    if (!testsupport::underNssWrapper()) GTEST_SKIP() << "runs in a child that RunsAgainstScriptedServers starts";
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("empty"), "");
    for (int version : {4, 2}) {
        S3Served server({s3Answer("HTTP/1.1 200 OK")});
        S3Client http(server.port(), version);
        XString path(dir.file("empty").c_str()), type("text/plain"), b("bkt"), o("empty");
        EXPECT_TRUE(http->S3_UploadFile(path, type, b, o, nullptr)) << http.lastError();
        const std::string got = server.got(0);
        if (version == 4) {
            EXPECT_EQ(s3Field(got, "x-amz-content-sha256"),
                      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
            // Version 4 covers the body by its SHA-256 field, so an upload adds no MD5.
            EXPECT_EQ(s3Field(got, "Content-MD5"), "<none>");
        } else {
            EXPECT_EQ(s3Field(got, "Content-MD5"), "1B2M2Y8AsgTpgAmY7PhCfg==");
        }
        EXPECT_EQ(s3Field(got, "Authorization"), botocoreAuth(got, version, "bkt"));
    }
}

// ---- clock skew ----

TEST(S3ScriptedProbe, ASkewReportDatesTheNextSignature) {
    if (!testsupport::underNssWrapper()) GTEST_SKIP() << "runs in a child that RunsAgainstScriptedServers starts";
    platform::FixedWallClock clock(kS3NowMs);
    platform::ScopedWallClock scoped(&clock);
    // The two times are 14:03:09 and 13:48:09, 900 s apart, and are written in different ISO
    // forms, so the client has to read both.
    const std::string skewed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>RequestTimeTooSkewed</Code>"
                               "<Message>The difference between the request time and the current time is too "
                               "large.</Message><RequestTime>20240305T140309Z</RequestTime>"
                               "<ServerTime>2024-03-05T13:48:09Z</ServerTime></Error>";
    S3Served server({s3Answer("HTTP/1.1 403 Forbidden", skewed), s3Answer("HTTP/1.1 200 OK", "x")});
    S3Client http(server.port(), 4);
    XString b("bkt"), o("obj");
    DataBuffer out;
    EXPECT_FALSE(http->S3_DownloadBytes(b, o, out, nullptr));
    EXPECT_EQ(http->getLog().getClockSkew(), 900);
    // The error document stays available as the last response text, although the download itself
    // failed.
    XString text;
    http->get_LastResponseText(text);
    EXPECT_NE(utf8(text).find("RequestTimeTooSkewed"), std::string::npos);
    // The failed request is not repeated; the next one is dated by the service's clock.
    EXPECT_TRUE(http->S3_DownloadBytes(b, o, out, nullptr)) << http.lastError();
    EXPECT_EQ(s3Field(server.got(0), "x-amz-date"), "20240305T140309Z");
    // The second request is dated 14:03:09 less the 900 s just learned, which is the service's
    // 13:48:09. Both requests are read here at the end because got() stops the server.
    EXPECT_EQ(s3Field(server.got(1), "x-amz-date"), "20240305T134809Z");
}

// ---- what the log keeps of an answer ----

// A listing can run to megabytes: its body is logged only when small or when asked for.
TEST(S3ScriptedProbe, ALongAnswerIsLoggedOnlyWhenVerbose) {
    if (!testsupport::underNssWrapper()) GTEST_SKIP() << "runs in a child that RunsAgainstScriptedServers starts";
    const std::string keys(20000, 'k');
    const std::string listing = "<ListBucketResult>" + keys + "</ListBucketResult>";
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "verbose" : "not verbose");
        // The answers follow the order of the calls below: long list, delete, short list, list of
        // buckets.
        S3Served server({s3Answer("HTTP/1.1 200 OK", listing), s3Answer("HTTP/1.1 204 No Content"),
                         s3Answer("HTTP/1.1 200 OK", "<ListBucketResult/>"),
                         s3Answer("HTTP/1.1 200 OK", "<ListAllMyBucketsResult/>")});
        S3Client http(server.port(), 4);
        http->put_VerboseLogging(verbose);
        XString b("bkt"), o("obj"), out;
        EXPECT_TRUE(http->S3_ListBucketObjects(b, out, nullptr)) << http.lastError();
        EXPECT_EQ(utf8(out), listing);
        // The run of 20,000 bytes must be in the log when verbose and absent when not.
        EXPECT_EQ(http.logHas(keys), verbose);
        EXPECT_TRUE(http->S3_DeleteObject(b, o, nullptr)) << http.lastError();
        EXPECT_TRUE(http->S3_ListBucketObjects(b, out, nullptr)) << http.lastError();
        // The short listing must be logged in both modes. Its "<ListBucketResult/>" does not occur
        // in the long one, whose tag has no slash there, so an earlier log entry cannot satisfy
        // this.
        EXPECT_TRUE(http.logHas("<ListBucketResult/>")) << http.lastError();
        // The list of buckets, however short, only when verbose.
        EXPECT_TRUE(http->S3_ListBuckets(out, nullptr)) << http.lastError();
        EXPECT_EQ(http.logHas("responseBody: <ListAllMyBucketsResult/>"), verbose);
    }
}

// ---- the 307 re-PUT ----

namespace {

// A TLS server for one PUT of bodySize bytes, answered with the status line.
bool startTlsPut(testsupport::LineScript &peer, size_t bodySize, const std::string &statusLine,
                 const std::string &extraField = "") {
    // 0d0a0d0a is the blank line that ends the head; after it the script reads exactly the body.
    // The doubled backslashes leave \r\n as text for the script to turn into bytes, and extraField
    // must bring its own.
    return peer.start({"!tls", "!recv-until 0d0a0d0a", "!recv " + std::to_string(bodySize),
                       ">" + statusLine + "\\r\\n" + extraField + "Content-Length: 0\\r\\n"},
                      testsupport::LineScriptOptions{true, false, ""});
}

} // namespace

TEST(S3ScriptedProbe, A307IsFollowedOnlyToTheServiceOverHttps) {
    if (!testsupport::underNssWrapper()) GTEST_SKIP() << "runs in a child that RunsAgainstScriptedServers starts";
    std::string why;
    if (!testsupport::testPki(&why)) {
        SKIP_OR_FAIL() << why;
    }
    const std::string body = "seat R4-12";
    // The same domain over https: followed, with the same object and signed fields.
    {
        // The second server starts first, because its port goes into the Location that the first
        // one sends.
        testsupport::LineScript tls;
        ASSERT_TRUE(startTlsPut(tls, body.size(), "HTTP/1.1 200 OK"));
        // The host differs from the one first asked but still lies under the endpoint's domain
        // s3.test, which is what makes it acceptable.
        const std::string location = "https://bkt.eu.s3.test:" + std::to_string(tls.port()) + "/obj";
        S3Served first(
            {response("HTTP/1.1 307 Temporary Redirect", {"Location: " + location, "Content-Length: 0"}, "")});
        S3Client http(first.port(), 4);
        EXPECT_TRUE(s3Put(http, body, "obj")) << http.lastError();
        ASSERT_TRUE(tls.waitExit());
        const std::string again = tls.received(1), sent = first.got(0);
        EXPECT_EQ(again.substr(again.size() - body.size()), body);
        // The signed fields are repeated, not computed anew. Version 4 signs Host, so the second
        // request must name the first host even though it connects to another; a changed Host
        // would break the signature.
        for (const char *name : {"Authorization", "x-amz-date", "x-amz-content-sha256", "Host"})
            EXPECT_EQ(s3Field(again, name), s3Field(sent, name)) << name;
    }
    // Another host over https, or the service over http: the 307 is the result.
    for (const char *host : {"https://bkt.s3.test.other.test:", "https://other.test:", "http://bkt.s3.test:"}) {
        SCOPED_TRACE(host);
        S3Served elsewhere({s3Answer("HTTP/1.1 200 OK")});
        const std::string location = host + std::to_string(elsewhere.port()) + "/obj";
        S3Served first(
            {response("HTTP/1.1 307 Temporary Redirect", {"Location: " + location, "Content-Length: 0"}, "")});
        S3Client http(first.port(), 4);
        EXPECT_FALSE(s3Put(http, body, "obj"));
        EXPECT_EQ(http->get_LastStatus(), 307);
        EXPECT_TRUE(http.logHas("The 307 redirect leads away from the S3 endpoint or off https")) << http.lastError();
        first.got(0);
        // The handler had no connection, so its slot is still the empty string it began with.
        EXPECT_TRUE(elsewhere.got(0).empty());
    }
    // A second 307 is final.
    {
        testsupport::LineScript tls;
        // The second Location names the service over https and would pass the host check, so the
        // refusal must come from the limit of one repeat.
        ASSERT_TRUE(startTlsPut(tls, body.size(), "HTTP/1.1 307 Temporary Redirect",
                                "Location: https://bkt.s3.test:1/obj\\r\\n"));
        const std::string location = "https://bkt.s3.test:" + std::to_string(tls.port()) + "/obj";
        S3Served first(
            {response("HTTP/1.1 307 Temporary Redirect", {"Location: " + location, "Content-Length: 0"}, "")});
        S3Client http(first.port(), 4);
        EXPECT_FALSE(s3Put(http, body, "obj"));
        EXPECT_EQ(http->get_LastStatus(), 307);
        ASSERT_TRUE(tls.waitExit());
        EXPECT_TRUE(tls.events().empty()) << tls.events();
    }
}

// ---- nothing signed where it does not belong ----

TEST(S3ScriptedProbe, ARedirectElsewhereCarriesNoSignature) {
    if (!testsupport::underNssWrapper()) GTEST_SKIP() << "runs in a child that RunsAgainstScriptedServers starts";
    std::string why;
    if (!testsupport::testPki(&why)) {
        SKIP_OR_FAIL() << why;
    }
    // To another host.
    {
        S3Served elsewhere({s3Answer("HTTP/1.1 200 OK", "x")});
        S3Served first({response(
            "HTTP/1.1 302 Found",
            {"Location: http://other.test:" + std::to_string(elsewhere.port()) + "/obj", "Content-Length: 0"}, "")});
        S3Client http(first.port(), 4);
        (void)s3Get(http, "bkt", "obj");
        // Shows that the first request was signed; otherwise a missing signature on the second
        // would prove nothing.
        EXPECT_NE(s3Field(first.got(0), "Authorization"), "<none>");
        const std::string there = elsewhere.got(0);
        ASSERT_FALSE(there.empty());
        EXPECT_EQ(s3Field(there, "Authorization"), "<none>") << there;
    }
    // To the same host in clear.
    {
        // The host is the same, bkt.s3.test, and just https turns into http: a rule that compares
        // hosts alone would send the signature in clear.
        S3Served plain({s3Answer("HTTP/1.1 200 OK", "x")});
        testsupport::LineScript tls;
        ASSERT_TRUE(tls.start({"!tls", "!recv-until 0d0a0d0a",
                               ">HTTP/1.1 302 Found\\r\\nLocation: http://bkt.s3.test:" + std::to_string(plain.port()) +
                                   "/obj\\r\\nContent-Length: 0\\r\\n"},
                              testsupport::LineScriptOptions{true, false, ""}));
        S3Client http(tls.port(), 4, true);
        (void)s3Get(http, "bkt", "obj");
        ASSERT_TRUE(tls.waitExit());
        EXPECT_NE(s3Field(tls.received(1), "Authorization"), "<none>");
        const std::string there = plain.got(0);
        ASSERT_FALSE(there.empty());
        EXPECT_EQ(s3Field(there, "Authorization"), "<none>") << there;
    }
}

TEST(S3ScriptedProbe, FieldsOfAFormerRequestAreNotSignedAgain) {
    if (!testsupport::underNssWrapper()) GTEST_SKIP() << "runs in a child that RunsAgainstScriptedServers starts";
    platform::FixedWallClock clock(kS3NowMs);
    platform::ScopedWallClock scoped(&clock);
    // One client makes all four requests, since the test is about what it carries from one to the
    // next: delete, download and upload under Version 4, then a download under Version 2.
    S3Served server({s3Answer("HTTP/1.1 200 OK", "<DeleteResult/>"), s3Answer("HTTP/1.1 200 OK", "x"),
                     s3Answer("HTTP/1.1 200 OK"), s3Answer("HTTP/1.1 200 OK", "x")});
    S3Client http(server.port(), 4);
    XString b("bkt");
    ClsStringArray *names = ClsStringArray::createNewObject();
    names->appendBytes("one", 3);
    httptest::Response r(http->S3_DeleteMultipleObjects(b, *names, nullptr));
    names->decRefCount();
    ASSERT_TRUE(r);
    // A download and an upload after it: the delete's Content-MD5 is neither sent nor signed.
    EXPECT_TRUE(s3Get(http, "bkt", "obj")) << http.lastError();
    EXPECT_TRUE(s3Put(http, "abc", "obj")) << http.lastError();
    // Version 2 after Version 4 on the same client: the Version 4 stamps are gone.
    http->put_AwsSignatureVersion(2);
    EXPECT_TRUE(s3Get(http, "bkt", "obj")) << http.lastError();
    // Starts at 1 because request 0 is the delete, which does carry a Content-MD5. Requests 1 and
    // 2 are checked as Version 4 and request 3 as Version 2.
    for (size_t i = 1; i < 4; ++i) {
        const std::string got = server.got(i);
        SCOPED_TRACE(got.substr(0, got.find("\r\n\r\n")));
        EXPECT_EQ(s3Field(got, "Content-MD5"), "<none>");
        EXPECT_EQ(s3Field(got, "Authorization"), botocoreAuth(got, i < 3 ? 4 : 2, "bkt"));
    }
    // Version 2 signs x-amz- fields too, so a stamp left over from Version 4 would be sent and
    // also enter the new signature.
    EXPECT_EQ(s3Field(server.got(3), "x-amz-date"), "<none>");
    EXPECT_EQ(s3Field(server.got(3), "x-amz-content-sha256"), "<none>");
}

// Runs the probes in a child process and takes its exit code as the result. The suite name lacks
// "Probe", so the filter below does not select this test and the child does not start another
// child.
TEST(S3Scripted, RunsAgainstScriptedServers) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    std::string why;
    int rc = 0;
    // Tried once up front, as a missing module would otherwise show up as a failed oracle in one
    // signature after another.
    testsupport::runCommand("/usr/bin/python3 -c 'import botocore' 2>&1", &rc);
    if (rc != 0) {
        SKIP_OR_FAIL() << "python3-botocore is not installed (scripts/setup installs it)";
    }
    // A host name that a probe newly uses needs a line here, or it will not lead to the scripted
    // servers.
    rc = testsupport::runSelfWithHosts("S3ScriptedProbe.*",
                                       {"127.0.0.1 s3.test", "127.0.0.1 bkt.s3.test", "127.0.0.1 bkt.eu.s3.test",
                                        "127.0.0.1 other.test", "127.0.0.1 bkt.s3.test.other.test"},
                                       &why);
    // -1 with a reason means that the child could not be run. -1 without one falls through to the
    // check below and fails the test.
    if (rc == -1 && !why.empty()) {
        SKIP_OR_FAIL() << why;
    }
    EXPECT_EQ(rc, 0);
}
