// Request bodies: the parameter texts in a charset, multipart/form-data bytes and their size, the
// '&' splitting of a URL's query, which requests carry a body, and the text and byte builders with
// gzip and Content-MD5 (RFC 1864 digests checked against Python's hashlib values); multipart parts
// streamed from files, with their own header fields, and byte ranges of a body file.
#include <cstring>

#include "common/codectest.h"
#include "common/testsupport.h"
#include "http/httptest.h"
#include "sdk/codecs/gzip.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/core/output.h"
#include "sdk/http/httprequest.h"
#include "sdk/http/urlobject.h"

using namespace sarvik;

namespace {

// Builds request bodies in memory and compares them byte for byte with texts written out by hand;
// no server is involved. Parameters, file items and part fields go into an HttpRequestData,
// directly or through an _svHttpRequest, and the generators write them to a StringBuffer, a
// DataBuffer or an _svOutput. A multipart body takes two passes over the same object: the first
// has no output and leaves the charset, the boundary and m_bodySize behind, and the second writes
// with them, so their order matters. Tests that read files create them in a TempDir first.
struct Param {
    const char *name, *value;
    bool nameOnly;
};

// Fills a fresh HttpRequestData and returns what one of two generators makes of it:
// genUrlEncodedBody percent-encodes, genNameValueBody writes names and values as they are. The
// EXPECTs do not stop the helper, so the caller's comparison runs even after a failed step.
std::string paramsText(const std::vector<Param> &params, const char *charset, bool encoded) {
    HttpRequestData data;
    for (const Param &p : params)
        EXPECT_TRUE(data.addParam(p.name, p.value, true, p.nameOnly));
    StringBuffer out;
    LogNull log;
    EXPECT_TRUE(encoded ? data.genUrlEncodedBody(out, charset, log) : data.genNameValueBody(out, charset, log));
    // Each generator also leaves its text in m_paramsText, which has to stay the same as what it
    // wrote to the output.
    EXPECT_EQ(codectest::text(out), codectest::text(data.m_paramsText));
    return codectest::text(out);
}

// Runs both multipart passes and returns the bytes of the second. The size handed back through
// sizeOnly is the one the first pass computed, before anything was written, so callers can check
// the prediction against the real length.
std::string multipart(HttpRequestData &data, const char *charset, int64_t *sizeOnly) {
    LogNull log;
    _svIoParams io(nullptr);
    // With a null output nothing is written: this pass takes the charset and the boundary "B" and
    // works out m_bodySize.
    EXPECT_TRUE(data.genMultipartFormData(charset, "B", nullptr, io, log));
    *sizeOnly = data.m_bodySize;
    DataBuffer body;
    OutputDataBuffer out(&body);
    // Charset and boundary are null here, so the pass depends on what the sizing pass stored in
    // data; run alone it would have no boundary to write.
    EXPECT_TRUE(data.genMultipartFormData(nullptr, nullptr, &out, io, log));
    // The size announced must equal the bytes produced, or a Content-Length taken from it would be
    // wrong.
    EXPECT_EQ(data.m_bodySize, static_cast<int64_t>(body.getSize()));
    return codectest::bytesOf(body);
}

} // namespace

// A space becomes '+' in a name but %20 in a value, and a parameter with an empty name is dropped
// along with its value. Conversion to the charset comes before the escaping: the two UTF-8 bytes
// C3 BC are the single byte FC in windows-1252, hence %FC there and %C3%BC under utf-8. A
// name-only parameter has no '=' in the encoded text ("&c") but gets one in the plain text
// ("&r=").
TEST(RequestBody, ParameterTexts) {
    struct Case {
        std::vector<Param> params;
        const char *charset;
        bool encoded;
        std::string text;
    } cases[] = {
        {{{"a", "1", false}, {"b", " x", false}}, "windows-1252", true, "a=1&b=%20x"},
        {{{"a", "1", false}, {"b", " x", false}, {"c", "", true}}, "windows-1252", true, "a=1&b=%20x&c"},
        {{{"", "lost", false}, {"a", "1", false}}, "utf-8", true, "a=1"},
        {{{"first name", "\xC3\xBC", false}}, "windows-1252", true, "first+name=%FC"},
        {{{"first name", "\xC3\xBC", false}}, "utf-8", true, "first+name=%C3%BC"},
        {{{"q", "a&b=c", false}}, "utf-8", true, "q=a%26b%3Dc"},
        {{{"q", "a&b", false}, {"r", "", true}}, "utf-8", false, "q=a&b&r="},
    };
    for (const Case &c : cases)
        EXPECT_EQ(paramsText(c.params, c.charset, c.encoded), c.text) << c.text;
}

TEST(RequestBody, MultipartBytesAndSize) {
    HttpRequestData data;
    ASSERT_TRUE(data.addParam("n", "v", true, false));
    int64_t size = 0;
    const std::string one = "--B\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n--B--\r\n";
    EXPECT_EQ(multipart(data, "utf-8", &size), one);
    EXPECT_EQ(size, static_cast<int64_t>(one.size()));

    // Names are quoted-strings: a quote or a line break must not end them or start a field.
    HttpRequestData hostile;
    // The value is converted too: each two-byte UTF-8 C3 A9 goes out as the one byte E9, so the
    // size has to be counted after conversion, two bytes less than the UTF-8 input would give.
    ASSERT_TRUE(hostile.addParam("a\"b\r\nX-Evil: 1", "\xC3\xA9t\xC3\xA9", true, false));
    const std::string escaped =
        "--B\r\nContent-Disposition: form-data; name=\"a%22b%0D%0AX-Evil: 1\"\r\n\r\n\xE9t\xE9\r\n--B--\r\n";
    EXPECT_EQ(multipart(hostile, "iso-8859-1", &size), escaped);
    EXPECT_EQ(size, static_cast<int64_t>(escaped.size()));
}

// With the first flag false the query is split into parameters and leaves the path; with it true
// the query stays in m_path and no parameter is made.
TEST(RequestBody, QuerySplitting) {
    _svHttpRequest req;
    LogNull log;
    // An '&' between double quotes does not split, and the quotes stay in the name. Values are
    // decoded, with both %20 and '+' giving a space.
    ASSERT_TRUE(req.setFromUrl("http://h.test/p/q?a=1&b=x%20y+z&\"c&d\"=2&flag&e=%3D", false, true, log));
    EXPECT_EQ(codectest::text(req.m_path), "/p/q");
    std::vector<std::string> got;
    for (int i = 0; i < req.m_data.getNumParams(); ++i) {
        HttpRequestItem *item = req.m_data.getItem(i);
        // The '=' is added here unless the item is name-only, so "flag" stays bare, while e=%3D,
        // whose decoded value is itself "=", reads "e==".
        got.push_back(std::string(item->m_name.getUtf8()) + (item->m_nameOnly ? "" : "=") +
                      codectest::bytesOf(item->m_value));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a=1", "b=x y z", "\"c&d\"=2", "flag", "e=="}));

    _svHttpRequest kept;
    ASSERT_TRUE(kept.setFromUrl("http://h.test/p?a=1&b=2", true, true, log));
    EXPECT_EQ(codectest::text(kept.m_path), "/p?a=1&b=2");
    EXPECT_EQ(kept.m_data.getNumParams(), 0);

    // Whitespace is removed from inside the name as well as from its ends, so the two words run
    // together. The request had no parameters before, which makes this one item 0.
    ASSERT_TRUE(kept.addParam(" two words\t", "v"));
    EXPECT_STREQ(kept.m_data.getItem(0)->m_name.getUtf8(), "twowords");
}

// Bytes win over parameters for PUT, but a GET that has a parameter sends no body even when bytes
// are set; the same GET without the parameter sends them. A POST whose body file is empty counts
// as having no body. hasMimeBody_fsize and getBodyKind must agree on each row.
TEST(RequestBody, WhichRequestsCarryABody) {
    testsupport::TempDir dir;
    const std::string empty = dir.file("empty");
    testsupport::writeFile(empty, "");
    LogNull log;
    struct Case {
        const char *verb;
        const char *bytes;
        bool param;
        const char *file;
        bool hasBody;
        int kind;
    } cases[] = {
        {"GET", "b", true, nullptr, false, kBodyNone},
        {"GET", "b", false, nullptr, true, kBodyBytes},
        {"DELETE", nullptr, false, nullptr, false, kBodyNone},
        {"POST", nullptr, true, nullptr, true, kBodyParams},
        {"POST", nullptr, false, empty.c_str(), false, kBodyNone},
        {"PUT", "b", true, nullptr, true, kBodyBytes},
    };
    for (const Case &c : cases) {
        _svHttpRequest req;
        req.setVerb(c.verb);
        if (c.bytes) {
            ASSERT_TRUE(req.m_data.m_bodyBytes.appendStr(c.bytes));
        }
        if (c.param) {
            ASSERT_TRUE(req.addParam("p", "1"));
        }
        if (c.file) {
            ASSERT_TRUE(req.m_data.m_bodyFile.setFromUtf8(c.file));
        }
        EXPECT_EQ(req.hasMimeBody_fsize(log), c.hasBody) << c.verb;
        EXPECT_EQ(req.getBodyKind(false, log), c.kind) << c.verb;
    }
}

TEST(RequestBody, TextAndBinaryBuilders) {
    UrlObject url;
    LogNull log;
    ASSERT_TRUE(url.urlObject_loadUrl("http://h.test/up?x=1", log));
    // hashlib.md5(b"0123456789").digest(), in Base64.
    const std::string md5Of10 = "eB5eJF1ptWaXm4bijSPyxw==";
    {
        _svHttpRequest req;
        XString text("0123456789");
        ASSERT_TRUE(req.buildTextRequest("PUT", url, text, "utf-8", "text/plain", true, true, log));
        StringBuffer md5, coding;
        EXPECT_TRUE(req.m_header.getMimeFieldUtf8("Content-MD5", md5, log));
        EXPECT_TRUE(req.m_header.getMimeFieldUtf8("Content-Encoding", coding, log));
        EXPECT_EQ(codectest::text(md5), md5Of10);
        EXPECT_EQ(codectest::text(coding), "gzip");
        DataBuffer plain;
        ASSERT_TRUE(unGzipData(req.m_data.m_bodyBytes, plain, log, nullptr));
        EXPECT_EQ(codectest::bytesOf(plain), "0123456789");
        EXPECT_EQ(codectest::text(req.m_path), "/up?x=1");
    }
    {
        _svHttpRequest req;
        XString empty;
        // An empty text is not compressed although the last flag is on: gzip output is never zero
        // bytes long, so compressing would turn an empty body into one with content.
        ASSERT_TRUE(req.buildTextRequest("POST", url, empty, "utf-8", "text/plain", false, true, log));
        EXPECT_FALSE(req.m_header.hasField("Content-Encoding", log));
        EXPECT_TRUE(req.m_data.m_bodyBytes.isEmpty());
    }
    {
        _svHttpRequest req;
        XString text("caf\xC3\xA9");
        // The body holds the text in the requested charset: the five UTF-8 bytes become four, the
        // last being E9.
        ASSERT_TRUE(req.buildTextRequest("POST", url, text, "iso-8859-1", "text/plain", false, false, log));
        EXPECT_EQ(codectest::bytesOf(req.m_data.m_bodyBytes), "caf\xE9");
    }
    {
        // A file goes out as it is, whatever the gzip flag says.
        _svHttpRequest req;
        DataBuffer none;
        // The path is only stored here and the file need not exist. Both flags are on, yet neither
        // header field is added.
        ASSERT_TRUE(
            req.buildBinaryRequest("PUT", url, "/tmp/some.bin", none, "application/octet-stream", true, true, log));
        EXPECT_STREQ(req.m_data.m_bodyFile.getUtf8(), "/tmp/some.bin");
        EXPECT_FALSE(req.m_header.hasField("Content-Encoding", log));
        EXPECT_FALSE(req.m_header.hasField("Content-MD5", log));
        EXPECT_TRUE(req.m_contentTypeAlways);
    }
}

namespace {

std::string logText(_svLogger &log) {
    StringBuffer text;
    (void)log.getLogText(text);
    return codectest::text(text);
}

// An output that cuts the file short once the first bytes have gone out, as a writer elsewhere might.
class ShrinkingOutput : public _svOutput {
public:
    explicit ShrinkingOutput(std::string path) : m_path(std::move(path)) {}
    // Drops the bytes and reports success, so an error in the sending pass can only come from
    // reading the file. The first call overwrites the file with one byte.
    bool writeBytes(const uint8_t *, uint32_t, _svIoParams &, LogBase &) override {
        if (!m_cut) testsupport::writeFile(m_path, "x");
        m_cut = true;
        return true;
    }

private:
    std::string m_path;
    // Keeps the file from being rewritten on later calls.
    bool m_cut = false;
};

} // namespace

TEST(RequestBody, MultipartFileItemsAndPartFields) {
    testsupport::TempDir dir;
    std::string content;
    for (int i = 0; i < 200000; ++i)
        content += static_cast<char>((i * 31) & 0xff);
    const std::string blob = dir.file("data.bin"), note = dir.file("note.txt");
    testsupport::writeFile(blob, content);
    testsupport::writeFile(note, "hello");
    LogNull log;
    _svHttpRequest req;
    ASSERT_TRUE(req.addParam("a", "1"));
    // The empty content type is filled in from the file name, .bin giving application/octet-stream
    // and .txt giving text/plain, and only the last part of the path goes out as the filename.
    ASSERT_TRUE(req.addFileItem("up", blob.c_str(), "", log));
    ASSERT_TRUE(req.addFileItem("n", note.c_str(), "", log));
    int64_t size = 0;
    const std::string plain = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
                              "--B\r\nContent-Disposition: form-data; name=\"up\"; filename=\"data.bin\"\r\n"
                              "Content-Type: application/octet-stream\r\n\r\n" +
                              content +
                              "\r\n--B\r\nContent-Disposition: form-data; name=\"n\"; filename=\"note.txt\"\r\n"
                              "Content-Type: text/plain\r\n\r\nhello\r\n--B--\r\n";
    EXPECT_EQ(multipart(req.m_data, "utf-8", &size), plain);
    EXPECT_EQ(size, static_cast<int64_t>(plain.size()));
    // Without part fields or conversion the progress estimate is the exact size too.
    EXPECT_EQ(req.m_data.computeRequestDataSize(kBodyMultipartForm, log), size);
    DataBuffer generated;
    _svIoParams io(nullptr);
    // No boundary is passed, yet the result must have "B" again: it comes from the passes that
    // multipart ran on this object above.
    ASSERT_TRUE(req.m_data.genRequestBody(kBodyMultipartForm, generated, io, log));
    EXPECT_EQ(codectest::bytesOf(generated), plain);

    // Part fields follow the Content-Type line; a Content-Length field carries the real size, and a
    // binary item of the carrier type writes the first two names in its own spelling.
    _svHttpRequest fields;
    ASSERT_TRUE(fields.addFileItem("n", note.c_str(), "application/x-ups-binary", log));
    // The 999 must not reach the wire: note.txt holds "hello", so the part says 5. The field is
    // also written last, after X-Tag, though it was added first.
    ASSERT_TRUE(fields.addItemHeader("n", "Content-Length", "999", log));
    ASSERT_TRUE(fields.addItemHeader("n", "X-Tag", "t 1", log));
    ASSERT_TRUE(fields.addParam("d", "v"));
    // A Content-Disposition given for an item replaces the generated one instead of adding a
    // second line, so the name sent is "own" and not "d".
    ASSERT_TRUE(fields.addItemHeader("d", "Content-Disposition", "form-data; name=\"own\"", log));
    const std::string withFields =
        "--B\r\nContent-Disposition: form-data; name=\"n\"; filename=\"note.txt\"\r\n"
        "Content-type: application/x-ups-binary\r\nX-Tag: t 1\r\nContent-length: 5\r\n\r\nhello\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"own\"\r\n\r\nv\r\n--B--\r\n";
    EXPECT_EQ(multipart(fields.m_data, "utf-8", &size), withFields);
    EXPECT_EQ(size, static_cast<int64_t>(withFields.size()));
    EXPECT_FALSE(fields.m_refusedField);
}

// A field name with a space or a colon, an empty name, and a value with a line break are each
// refused. The call returns false, m_refusedField is set, and the item keeps no part of the field.
TEST(RequestBody, RefusedPartFieldsAndMissingFiles) {
    LogNull log;
    struct Case {
        const char *name, *value;
    } refused[] = {{"Bad Name", "v"}, {"X:Y", "v"}, {"", "v"}, {"X-A", "a\r\nX-Evil: 1"}, {"X-A", "a\nb"}};
    for (const Case &c : refused) {
        _svHttpRequest req;
        // addItemHeader looks the item up by name, so "p" has to exist for the refusal to be about
        // the field itself.
        ASSERT_TRUE(req.addParam("p", "1"));
        EXPECT_FALSE(req.addItemHeader("p", c.name, c.value, log)) << c.name;
        EXPECT_TRUE(req.m_refusedField) << c.name;
        EXPECT_EQ(req.m_data.getItem(0)->m_header.getNumFields(), 0) << c.name;
    }
    _svHttpRequest req;
    EXPECT_FALSE(req.addFileItem("f", "/x", "text/plain\r\nX-Evil: 1", log));
    EXPECT_TRUE(req.m_refusedField);

    // A file item whose file is gone cannot be sized, so no request is built on it.
    testsupport::TempDir dir;
    _svHttpRequest gone;
    // Adding the item succeeds without the file; the failure comes in the sizing pass, which needs
    // its length.
    ASSERT_TRUE(gone.addFileItem("f", dir.file("none.bin").c_str(), "", log));
    _svIoParams io(nullptr);
    EXPECT_FALSE(gone.m_data.genMultipartFormData("utf-8", "B", nullptr, io, log));
}

TEST(RequestBody, AFileThatShrinksWhileSentIsAnError) {
    testsupport::TempDir dir;
    const std::string path = dir.file("big.bin");
    testsupport::writeFile(path, std::string(300000, 'z'));
    // A real logger here, because the test reads the message back.
    _svLogger log;
    _svHttpRequest req;
    ASSERT_TRUE(req.addFileItem("f", path.c_str(), "", log));
    _svIoParams io(nullptr);
    // Sizing has to come before the cut: it counts all 300000 bytes, and the sending pass must
    // then notice that the file no longer supplies them.
    ASSERT_TRUE(req.m_data.genMultipartFormData("utf-8", "B", nullptr, io, log));
    ShrinkingOutput out(path);
    EXPECT_FALSE(req.m_data.genMultipartFormData(nullptr, nullptr, &out, io, log));
    EXPECT_NE(logText(log).find("The file became shorter while it was being sent."), std::string::npos);
}

// A length of 0 means up to the end of the file. Offset 8 with length 2 ends exactly at byte 10
// and is fine; length 3 would need 11 bytes and fails with nothing written, as does an offset of
// 11.
TEST(RequestBody, BodyFileRanges) {
    testsupport::TempDir dir;
    const std::string path = dir.file("r.bin");
    testsupport::writeFile(path, "0123456789");
    LogNull log;
    struct Case {
        int64_t offset, length;
        bool ok;
        const char *body;
    } cases[] = {{0, 0, true, "0123456789"}, {3, 0, true, "3456789"}, {3, 4, true, "3456"},
                 {8, 2, true, "89"},         {8, 3, false, ""},       {11, 0, false, ""}};
    for (const Case &c : cases) {
        _svHttpRequest req;
        req.setVerb("PUT");
        // A range beyond the end is accepted at this point and fails only when the body is
        // generated, while a negative offset is refused at once, as the last check shows.
        ASSERT_TRUE(req.setBodyFileRange(path.c_str(), c.offset, c.length, log));
        DataBuffer body;
        _svIoParams io(nullptr);
        EXPECT_EQ(req.m_data.genRequestBody(kBodyFile, body, io, log), c.ok) << c.offset << "+" << c.length;
        EXPECT_EQ(codectest::bytesOf(body), c.body);
        EXPECT_EQ(req.m_data.computeRequestDataSize(kBodyFile, log), static_cast<int64_t>(std::strlen(c.body)));
    }
    _svHttpRequest req;
    EXPECT_FALSE(req.setBodyFileRange(path.c_str(), -1, 0, log));
}
