// The MIME parser: where a header ends in damaged text, how multipart bodies are split and how
// single bodies are decoded and converted, the content fields, the S/MIME type tests, the
// changes the loader makes to a parsed tree, and the nesting cap.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mimetest.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/mime/mimemessage2.h"

using namespace sarvik;
using namespace mimetest;

namespace {

// Holds one loaded message and the log text of that load. The tests build a new one for each load,
// so charset, fields and parts never carry over between cases through this object.
struct Parsed {
    MimeMessage2 m;
    std::string log;
};

// Loads from a text buffer (line-end repairs on) or from bytes (off).
bool loadParsed(Parsed &p, const std::string &text, bool fromBytes = false) {
    // A logger of its own for each call means that a text found in p.log was written by this load.
    _svLogger log;
    bool ok = false;
    if (fromBytes) {
        // The size is passed along with the pointer because some cases contain zero bytes, which a
        // length taken from a C string would cut off.
        DataBuffer db;
        ok = db.append(text.data(), text.size()) && p.m.loadMimeCompleteDb(db, log);
    } else {
        StringBuffer sb;
        ok = sb.appendN(text.data(), text.size()) && p.m.loadMimeCompleteSb(sb, log, false);
    }
    // The log is copied whether or not the load worked: the tests of refused input read the reason
    // from it after a false result.
    StringBuffer t;
    log.getLogText(t);
    p.log = str(t);
    return ok;
}

// The result of the lookup is ignored, so a field that is absent and one that is empty both read
// as "". Tests that must tell the two apart ask header().hasField instead.
std::string decodedField(const MimeMessage2 &m, const char *name) {
    StringBuffer v;
    LogNull log;
    m.getHeaderFieldDecoded(name, v, log);
    return str(v);
}

// Zero bytes survive the conversion to std::string; the UTF-16, UTF-32 and binary data cases
// compare them.
std::string bodyText(MimeMessage2 &m) {
    return str(m.getBodyBuffer());
}

} // namespace

TEST(MimeParser, FindsTheEndOfTheHeaderInDamagedText) {
    // A null info means only that the log is not checked for that case, not that the log must be
    // empty.
    struct Case {
        const char *name;
        std::string text;
        bool fromBytes;
        std::string subject, body;
        const char *info; // a repair the log must name, or null
    };
    // The two kinds of loading differ in what happens to the body. When LF LF ends the header, the
    // line ends become CRLF even for bytes; when CRLF CRLF ends it, an LF LF further down changes
    // the body only for text. The earliest header end wins: in "Subject: s\n\nbody\r\n\r\nmore"
    // the cut falls at the LF LF, so the later CRLF CRLF stays in the body.
    const Case cases[] = {
        {"CRLF", "Subject: s\r\n\r\nbody\r\n", false, "s", "body\r\n", nullptr},
        {"LF only, from text", "Subject: s\nX: y\n\nline 1\nline 2\n", false, "s", "line 1\r\nline 2\r\n",
         "Found LFLF, converting to CRLF"},
        {"LF only, from bytes", "Subject: s\nX: y\n\nline 1\nline 2\n", true, "s", "line 1\r\nline 2\r\n",
         "Found LFLF, converting to CRLF"},
        // One LF LF pair in the body normalises every line end when the text comes as a string...
        {"LF LF in body, from text", "Subject: s\r\n\r\na\nb\n\nc\r\n", false, "s", "a\r\nb\r\n\r\nc\r\n",
         "Converting all line endings to CRLF."},
        // ...and nothing when it comes as bytes.
        {"LF LF in body, from bytes", "Subject: s\r\n\r\na\nb\n\nc\r\n", true, "s", "a\nb\n\nc\r\n", nullptr},
        {"LF LF before CRLF CRLF, from bytes", "Subject: s\n\nbody\r\n\r\nmore", true, "s", "body\r\n\r\nmore",
         "Found LFLF prior to first double CRLF!"},
        {"double CR", "Subject: s\r\rbody\r", false, "s", "body\r\n", "Using double CR for end of MIME header"},
        // A lone CR after the first line break is not skipped: it starts the body.
        {"CRLF CR CRLF", "Subject: s\r\n\r\r\nbody", true, "s", "\r\r\nbody", "Found CRLFCRCRLF."},
        {"CRLF CR", "Subject: s\r\n\rbody", true, "s", "\rbody", "Found CRLFCR."},
        {"LF CR LF", "Subject: s\n\r\nbody", true, "s", "body", "Found LFCRLF."},
        {"begins with CRLF", "\r\nSubject: not a header\r\n", false, "", "Subject: not a header\r\n",
         "MIME is missing initial header because it begins with CRLF"},
        {"MBOX From line", "From someone@example.com Mon Jan 1 00:00:00 2024\r\nSubject: s\r\n\r\nbody", false, "s",
         "body", nullptr},
        {"no blank line", "Subject: s\r\nX: y", false, "s", "",
         "Assuming the entire MIME message is a header with no body."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p;
        loadParsed(p, c.text, c.fromBytes);
        EXPECT_EQ(decodedField(p.m, "Subject"), c.subject);
        EXPECT_EQ(bodyText(p.m), c.body);
        if (c.info) {
            EXPECT_NE(p.log.find(c.info), std::string::npos) << p.log;
        }
    }
}

TEST(MimeParser, AnMboxLineAloneStaysAndAHugeHeaderIsRefused) {
    // Nothing follows the From line: it stays, and is no header field.
    Parsed p;
    // A header without a single field is still a successful load.
    EXPECT_TRUE(loadParsed(p, "From someone@example.com Mon Jan 1 00:00:00 2024\r\n\r\n"));
    EXPECT_EQ(p.m.header().getNumFields(), 0);
    EXPECT_EQ(bodyText(p.m), "");

    std::string huge = "Subject: ";
    // "Subject: " is 9 bytes, so adding kMaxHeaderOnly - 9 + 1 makes the text one byte longer than
    // the limit. There is no blank line in it, so the whole text counts as header.
    huge.append(MimeMessage2::kMaxHeaderOnly - huge.size() + 1, 'x');
    Parsed big;
    EXPECT_FALSE(loadParsed(big, huge));
    // A refused load leaves no partly read header behind.
    EXPECT_EQ(big.m.header().getNumFields(), 0);
    EXPECT_NE(big.log.find("Header larger than 20MB?  This cannot be MIME..."), std::string::npos);
    // Cutting off that one byte gives exactly the limit, which is still accepted: the limit is
    // inclusive.
    huge.resize(MimeMessage2::kMaxHeaderOnly);
    Parsed limit;
    EXPECT_TRUE(loadParsed(limit, huge));
    // The value is what remains after the 9 bytes of "Subject: ".
    EXPECT_EQ(decodedField(limit.m, "Subject").size(), MimeMessage2::kMaxHeaderOnly - 9);
}

TEST(MimeParser, SplitsMultipartBodies) {
    // The preamble or the first delimiter of each case follows directly after this header.
    const std::string head = "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
    const std::string text = "Content-Type: text/plain\r\n\r\n";
    struct Case {
        const char *name;
        std::string body;
        std::vector<std::string> parts;
    };
    // The CRLF before a delimiter belongs to the delimiter, so "one\r\n--B" gives the part "one"
    // without a line end. In the case of the empty parts, neither the stretch with nothing in it
    // nor the one with just a blank line gives a part, so three delimiters yield one part. The
    // last closing delimiter counts although no line end follows it.
    const Case cases[] = {
        {"preamble and epilogue dropped", "preamble\r\n--B\r\n" + text + "one\r\n--B--\r\nepilogue\r\n", {"one"}},
        // A delimiter is looked for before the closing one: one after the end reopens the part.
        {"a delimiter after the closing one",
         "--B\r\n" + text + "one\r\n--B--\r\nx\r\n--B\r\n" + text + "two",
         {"one\r\n--B--\r\nx", "two"}},
        {"empty parts skipped", "--B\r\n--B\r\n\r\n--B\r\n" + text + "x\r\n--B--\r\n", {"x"}},
        {"no closing delimiter",
         "--B\r\n" + text + "one\r\n--B\r\n" + text + "two to the end",
         {"one", "two to the end"}},
        {"a later closing delimiter ends the last part",
         "--B\r\n" + text + "a\r\n--B\r\n" + text + "b\r\n--B--",
         {"a", "b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p;
        loadParsed(p, head + c.body);
        // This has to be an ASSERT: the loop below dereferences getPart for every expected index,
        // and with too few parts it would reach one that does not exist.
        ASSERT_EQ(p.m.getNumParts(), static_cast<int>(c.parts.size()));
        for (size_t i = 0; i < c.parts.size(); ++i)
            EXPECT_EQ(bodyText(*p.m.getPart(static_cast<int>(i))), c.parts[i]);
        // Once split, the text lives in the parts alone; the multipart node keeps no second copy
        // in its own body.
        EXPECT_TRUE(p.m.getBodyBuffer().isEmpty());
    }
}

TEST(MimeParser, BoundaryFallBacks) {
    // An "=_alternative" boundary written with a space in the body is found that way.
    Parsed alt;
    // The plain case first: declaration and body both have the space, so the boundary matches
    // directly and is left as declared.
    loadParsed(alt, "Content-Type: multipart/alternative; boundary=\"=_alternative 0042\"\r\n\r\n"
                    "--=_alternative 0042\r\nContent-Type: text/plain\r\n\r\nplain\r\n--=_alternative 0042--\r\n");
    ASSERT_EQ(alt.m.getNumParts(), 1);
    EXPECT_EQ(str(alt.m.getContentType().m_boundary), "=_alternative 0042");

    Parsed spaced;
    // Here the declaration lacks the space that the body has. After the match m_boundary takes the
    // spelling of the body, not that of the header.
    loadParsed(spaced, "Content-Type: multipart/alternative; boundary=\"=_alternative0042\"\r\n\r\n"
                       "--=_alternative 0042\r\nContent-Type: text/plain\r\n\r\nplain\r\n--=_alternative 0042--\r\n");
    ASSERT_EQ(spaced.m.getNumParts(), 1);
    EXPECT_EQ(bodyText(*spaced.m.getPart(0)), "plain");
    EXPECT_EQ(str(spaced.m.getContentType().m_boundary), "=_alternative 0042");

    // A boundary declared in UTF-8 but written in the ANSI code page (1252) in the body; the
    // boundary parameter is then rewritten in 7 bits (0xC3 - 0x80 is 'C', 0xA9 - 0x80 is below '0').
    Parsed ansi;
    // The declared boundary ends in C3 A9, the body has the single byte E9, and both are the same
    // letter. In the rewritten boundary C3 becomes 43, 'C', while A9 becomes 29, which lies below
    // '0' and is replaced by '0': "caf" plus "C0".
    loadParsed(ansi,
               "Content-Type: multipart/mixed; boundary=\"caf\xC3\xA9\"\r\n\r\n"
               "--caf\xE9\r\nContent-Type: text/plain\r\n\r\nbody\r\n--caf\xE9--\r\n",
               true);
    ASSERT_EQ(ansi.m.getNumParts(), 1);
    EXPECT_EQ(bodyText(*ansi.m.getPart(0)), "body");
    EXPECT_NE(ansi.log.find("Searching using ANSI instead"), std::string::npos);
    EXPECT_EQ(str(ansi.m.getContentType().m_boundary), "cafC0");
    // The header field must change together with the parsed value, or the two would name different
    // boundaries.
    EXPECT_NE(decodedField(ansi.m, "Content-Type").find("cafC0"), std::string::npos)
        << decodedField(ansi.m, "Content-Type");
}

TEST(MimeParser, KeepsTheRawTextOfTheSignedPartOfAnSmimeSignature) {
    // The double space and the space before the line end are there to show any tidying of the
    // text. A signature is computed over exact bytes, so a single changed space would make it fail
    // to verify.
    const std::string signedPart = "Content-Type: text/plain\r\n\r\nsigned  text \r\n";
    for (const char *protocol : {"application/pkcs7-signature", "application/pgp-signature"}) {
        SCOPED_TRACE(protocol);
        Parsed p;
        // signedPart ends in a CRLF of its own and a second one follows before "--S". Only the
        // second belongs to the delimiter, so the raw text expected below still ends in one CRLF.
        loadParsed(p, std::string("Content-Type: multipart/signed; protocol=\"") + protocol +
                          "\"; boundary=\"S\"\r\n\r\n--S\r\n" + signedPart + "\r\n--S\r\nContent-Type: " + protocol +
                          "\r\n\r\nsignature\r\n--S--\r\n");
        ASSERT_EQ(p.m.getNumParts(), 2);
        const bool smime = std::string(protocol).find("pkcs7") != std::string::npos;
        EXPECT_EQ(p.m.isMultipartSignedSmime(), smime);
        // The raw text is kept for the pkcs7 protocol only; with PGP the first part has none.
        EXPECT_EQ(str(p.m.getPart(0)->getRawPartText()), smime ? signedPart : "");
        // The signature part itself never gets a raw copy.
        EXPECT_TRUE(p.m.getPart(1)->getRawPartText().isEmpty());
    }
}

TEST(MimeParser, DecodesSingleBodiesToUtf8) {
    // The media type and charset are those the message reports after loading, which can differ
    // from what its header declared. An empty charset means that none is recorded.
    struct Case {
        const char *name;
        std::string header;
        std::string body;
        std::string decoded;
        const char *mediaType;
        const char *charset;
    };
    // "Q2Fm6Q==" decodes to 43 61 66 E9, and E9 then becomes C3 A9. In quoted-printable "=\r\n"
    // joins two lines and blanks before a real line end are dropped, so "fin  \r\n" gives
    // "fin\r\n". A UTF-16 or UTF-32 mark stops the conversion but leaves the declared charset
    // name, as a zero byte does; attachments and application data lose the name too. Strings with
    // zero bytes need an explicit length, and "\xFF\xFE" stands apart from "a" because a hex
    // escape would take the 'a' as another digit.
    const Case cases[] = {
        {"base64 latin-1 text", "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: base64",
         "Q2Fm6Q==", "Caf\xC3\xA9", "text/plain", "iso-8859-1"},
        {"quoted-printable latin-1",
         "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
         "quoted-printable",
         "Caf=E9 =\r\nfin  \r\nnext", "Caf\xC3\xA9 fin\r\nnext", "text/plain", "iso-8859-1"},
        // Bytes 0x80-0x9F do not belong to iso-8859-1: the text is windows-1252.
        {"iso-8859-1 holding 1252 quotes",
         "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
         "quoted-printable",
         "=93quoted=94 caf=E9", "\xE2\x80\x9Cquoted\xE2\x80\x9D caf\xC3\xA9", "text/plain", "windows-1252"},
        {"us-ascii holding 1252 quotes",
         "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: "
         "quoted-printable",
         "=93q=94", "\xE2\x80\x9Cq\xE2\x80\x9D", "text/plain", "windows-1252"},
        {"UTF-16LE mark in quoted-printable",
         "Content-Type: text/plain; charset=iso-8859-1\r\n"
         "Content-Transfer-Encoding: quoted-printable",
         "=FF=FEa=00",
         std::string("\xFF\xFE"
                     "a\0",
                     4),
         "text/plain", "iso-8859-1"},
        {"UTF-32LE mark in quoted-printable",
         "Content-Type: text/plain; charset=iso-8859-1\r\n"
         "Content-Transfer-Encoding: quoted-printable",
         "=FF=FE=00=00a=00=00=00", std::string("\xFF\xFE\0\0a\0\0\0", 8), "text/plain", "iso-8859-1"},
        {"8bit UTF-8 without charset", "Content-Type: text/plain", "caf\xC3\xA9", "caf\xC3\xA9", "text/plain", ""},
        {"8bit latin-1 without charset", "Content-Type: text/plain", "caf\xE9", "caf\xC3\xA9", "text/plain", ""},
        {"8bit koi8-r", "Content-Type: text/plain; charset=koi8-r", "\xF0\xD2\xC9", "\xD0\x9F\xD1\x80\xD0\xB8",
         "text/plain", "koi8-r"},
        {"an attachment stays as it is",
         "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Disposition: "
         "attachment",
         "caf\xE9", "caf\xE9", "text/plain", ""},
        {"application data stays as it is", "Content-Type: application/octet-stream; charset=iso-8859-1", "caf\xE9",
         "caf\xE9", "application/octet-stream", ""},
        {"text with a zero byte is data", "Content-Type: text/plain; charset=iso-8859-1", std::string("a\0\xE9", 3),
         std::string("a\0\xE9", 3), "text/plain", "iso-8859-1"},
        {"HTML charset from its META tag", "Content-Type: text/html",
         "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-2\"></head>\xB1</html>",
         "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
         "charset=iso-8859-2\"></head>\xC4\x85</html>",
         "text/html", "iso-8859-2"},
        {"HTML that says utf-16 without a zero byte", "Content-Type: text/html",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-16\">\x93",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-16\">\xE2\x80\x9C", "text/html",
         "windows-1252"},
        {"<x-html> makes text/plain HTML", "Content-Type: text/plain", " \r\n\t<X-HTML><b>x</b>",
         " \r\n\t<X-HTML><b>x</b>", "text/html", ""},
        {"binary message/rfc822", "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: binary",
         "Subject: inner\r\n\r\nx", "Subject: inner\r\n\r\nx", "message/rfc822", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p;
        // Loading as bytes keeps the line-end repairs for text out of these results.
        loadParsed(p, c.header + "\r\n\r\n" + c.body, true);
        EXPECT_EQ(bodyText(p.m), c.decoded);
        EXPECT_EQ(str(p.m.getMediaType()), c.mediaType);
        EXPECT_STREQ(p.m.getCharset().getName(), c.charset);
    }
    Parsed binary;
    loadParsed(binary, "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: binary\r\n\r\nx");
    // An embedded message marked binary is relabelled 8bit; the table above checks its body but
    // not its encoding.
    EXPECT_EQ(str(binary.m.getTransferEncoding()), "8bit");
}

TEST(MimeParser, AnEarlierCharsetHelpsReadALaterHeader) {
    // The second part's header holds a raw iso-8859-2 byte and names no charset anywhere.
    const std::string second = "X-Note: \xE8\r\nContent-Type: text/plain\r\n\r\nx\r\n";
    // The run with the clue comes first on purpose worth keeping: if the charset outlived its
    // load, the second run would read the byte as iso-8859-2 too and fail.
    for (bool withClue : {true, false}) {
        SCOPED_TRACE(withClue ? "after a latin-2 body" : "alone");
        const std::string first = withClue ? "Content-Type: text/plain; charset=iso-8859-2\r\n\r\ny\r\n"
                                           : "Content-Type: text/plain\r\n\r\ny\r\n";
        Parsed p;
        // The clue has to be in the earlier part, since parts are read in order and the charset of
        // the first must be known when the header of the second is decoded.
        loadParsed(p, "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n" + first + "--B\r\n" + second +
                          "--B--\r\n");
        ASSERT_EQ(p.m.getNumParts(), 2);
        // c with caron in iso-8859-2; e with grave in the ANSI code page otherwise.
        EXPECT_EQ(decodedField(*p.m.getPart(1), "X-Note"), withClue ? "\xC4\x8D" : "\xC3\xA8");
    }
}

TEST(MimeParser, UuencodedBodiesAreDecodedWithinWhatTheyHold) {
    Parsed p;
    // In "#86)C" the '#' is 35 - 32 = 3, the number of bytes on the line. The other characters
    // less 32 are 24, 22, 9 and 35; as four groups of 6 bits they make 97, 98 and 99, "abc". The
    // line with the backquote has length zero and ends the data.
    loadParsed(p, "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: uuencode\r\n\r\n"
                  "begin 644 a.bin\r\n#86)C\r\n`\r\nend\r\n");
    EXPECT_EQ(bodyText(p.m), "abc");
    // The body is now held decoded, so uuencode no longer applies; the parsed value and the header
    // field both move to base64.
    EXPECT_EQ(str(p.m.getTransferEncoding()), "base64");
    EXPECT_EQ(decodedField(p.m, "Content-Transfer-Encoding"), "base64");

    // Lines that each claim 45 bytes but hold one character would decode into much more than
    // the text: refused, nothing decoded.
    std::string forged = "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: uuencode\r\n\r\n"
                         "begin 644 a.bin\r\n";
    // 'M' is 77 - 32 = 45, so a thousand lines claim 45,000 bytes while the lines take up only
    // 3,000, line ends included.
    for (int i = 0; i < 1000; ++i)
        forged += "M\r\n";
    Parsed f;
    loadParsed(f, forged);
    EXPECT_TRUE(f.m.getBodyBuffer().isEmpty());
    EXPECT_NE(f.log.find("uuencoded lines claim more bytes than they hold."), std::string::npos);
}

TEST(MimeParser, ReadsTheContentFields) {
    struct Case {
        const char *disposition;
        const char *type;
        const char *filename;
    };
    // Numbered pieces are joined and then percent-decoded in the charset that piece 0 names. A
    // plain filename wins over the extended form whichever comes first. Without quotes the blanks
    // are lost, "my file.txt" becoming "myfile.txt"; with quotes they stay. Parameter names match
    // in any case, but the disposition keeps its own spelling, as "Attachment" shows.
    const Case cases[] = {
        {"attachment; filename*0*=utf-8''na%C3%AFve; filename*1*=.txt", "attachment", "na\xC3\xAFve.txt"},
        {"attachment; filename*=iso-8859-1''caf%E9.txt", "attachment", "caf\xC3\xA9.txt"},
        {"attachment; filename=\"plain.txt\"; filename*0*=utf-8''other.txt", "attachment", "plain.txt"},
        {"attachment; filename*0*=utf-8''other.txt; filename=plain.txt", "attachment", "plain.txt"},
        {"attachment; filename=my file.txt", "attachment", "myfile.txt"},
        {"attachment; filename=\"my file.txt\"", "attachment", "my file.txt"},
        {"Attachment; FILENAME=\"x.pdf\"", "Attachment", "x.pdf"},
        {"inline", "inline", ""},
        {"attachment; filename=\"=?utf-8?B?w6l0w6kucGRm?=\"", "attachment", "\xC3\xA9t\xC3\xA9.pdf"},
        {"attachment; filename=\"say \\\"hi\\\".txt\"", "attachment", "say \"hi\".txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.disposition);
        Parsed p;
        // Content-ID and Content-Transfer-Encoding are the same in every case: both are cut at the
        // semicolon and trimmed, so "  7bit ; junk" reads as "7bit".
        loadParsed(p, std::string("Content-Type: text/plain\r\nContent-Disposition: ") + c.disposition +
                          "\r\nContent-ID: <id@x> ; junk\r\nContent-Transfer-Encoding:  7bit ; junk\r\n\r\nx");
        EXPECT_EQ(str(p.m.getDisposition()), c.type);
        EXPECT_EQ(str(p.m.getFilename()), c.filename);
        EXPECT_EQ(str(p.m.getContentId()), "<id@x>");
        EXPECT_EQ(str(p.m.getTransferEncoding()), "7bit");
    }
}

TEST(MimeParser, TellsSignedFromEnvelopedData) {
    struct Case {
        const char *contentType;
        const char *mailer;
        const char *body;
        bool isSigned, enveloped;
    };
    // The two answers are not opposites: a protocol containing "signature" makes both true, and a
    // detached pkcs7-signature makes both false. Without an smime-type, pkcs7-mime counts as
    // enveloped. The body "xx2x" does not change that by itself; the same body under the GroupWise
    // mailer counts as signed.
    const Case cases[] = {
        {"application/pkcs7-mime; smime-type=signed-data", "", "xxxx", true, false},
        {"application/x-pkcs7-mime; smime-type=enveloped-data", "", "xxxx", false, true},
        {"application/pkcs7-mime", "", "xxxx", false, true},
        {"application/pkcs7-mime; protocol=\"x-signature\"", "", "xxxx", true, true},
        {"application/pkcs7-mime", "Novell GroupWise", "xx2x", true, false},
        {"application/pkcs7-mime", "", "xx2x", false, true},
        {"application/pkcs7-signature", "", "xxxx", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.contentType);
        Parsed p;
        loadParsed(p,
                   std::string("Content-Type: ") + c.contentType + "\r\nX-Mailer: " + c.mailer + "\r\n\r\n" + c.body);
        LogNull log;
        // Both questions are put to the same message, so a caller that asks only one of them can
        // get true where the other would be true as well.
        EXPECT_EQ(p.m.isSignedData(log), c.isSigned);
        EXPECT_EQ(p.m.isEnvelopedData(log), c.enveloped);
    }
}

TEST(MimeParser, ChangesKeepTheContentFieldsInStep) {
    LogNull log;
    Parsed p;
    // The steps below all work on this one message and build on each other, so their order
    // matters. After C++ escaping the header holds C:\\temp\\a.p7m, and inside a quoted parameter
    // each doubled backslash stands for one, giving C:\temp\a.p7m.
    loadParsed(p, "Content-Type: application/pkcs7-mime; smime-type=signed-data; name=\"dir/a.p7m\"\r\n"
                  "Content-Disposition: attachment; filename=\"C:\\\\temp\\\\a.p7m\"\r\n\r\nx");
    MimeMessage2 &m = p.m;
    // Both kinds of separator count: the filename is cut after its last backslash and the name
    // parameter after its slash.
    EXPECT_TRUE(m.stripAttachmentPaths(log));
    EXPECT_EQ(str(m.getFilename()), "a.p7m");
    EXPECT_EQ(str(m.getContentType().m_name), "a.p7m");
    // The header text is checked besides the parsed values, because a change has to reach both.
    EXPECT_NE(decodedField(m, "Content-Type").find("a.p7m"), std::string::npos);
    EXPECT_EQ(decodedField(m, "Content-Type").find("dir/"), std::string::npos);

    EXPECT_TRUE(m.setMediaType("Application/PKCS7-MIME", true, log)); // the same type: nothing changes
    EXPECT_EQ(str(m.getContentType().m_smimeType), "signed-data");
    // The new type is trimmed and put in lower case. A real change of type also drops smime-type,
    // which described the old content, from the parsed value and from the field.
    EXPECT_TRUE(m.setMediaType(" Application/Octet-Stream ", true, log));
    EXPECT_EQ(str(m.getMediaType()), "application/octet-stream");
    EXPECT_TRUE(m.getContentType().m_smimeType.isEmpty());
    EXPECT_EQ(decodedField(m, "Content-Type").find("smime-type"), std::string::npos);

    // Changing only the type keeps the parameters, so the filename survives.
    EXPECT_TRUE(m.setDispositionType("inline", log));
    EXPECT_EQ(decodedField(m, "Content-Disposition"), "inline; filename=\"a.p7m\"");
    // An empty type removes the whole field, and the filename goes with it.
    EXPECT_TRUE(m.setDispositionType("", log));
    EXPECT_EQ(decodedField(m, "Content-Disposition"), "");
    EXPECT_TRUE(m.getFilename().isEmpty());
    // No disposition is left at this point, so setting a filename creates one, with the type
    // "attachment".
    EXPECT_TRUE(m.setDispositionFilename("b.bin", log));
    EXPECT_EQ(str(m.getDisposition()), "attachment");
    EXPECT_EQ(str(m.getFilename()), "b.bin");

    // Both the field name and the value are trimmed before they are stored.
    EXPECT_TRUE(m.setHeaderField(" Content-ID ", " <new@x> ", log));
    EXPECT_EQ(str(m.getContentId()), "<new@x>");
    // A value of blanks alone removes the field; hasField below confirms that it is gone and not
    // merely empty.
    EXPECT_TRUE(m.setHeaderField("Content-ID", "  ", log));
    EXPECT_TRUE(m.getContentId().isEmpty());
    EXPECT_FALSE(m.header().hasField("Content-ID", log));
    EXPECT_TRUE(m.setTransferEncoding("base64", log));
    EXPECT_EQ(str(m.getTransferEncoding()), "base64");
    // A charset name that is not known is reported as a failure.
    EXPECT_FALSE(m.setCharsetByName("no-such-charset", log));
    // Becoming a multipart gives the message a generated boundary of 36 characters and takes away
    // its Content-Disposition.
    EXPECT_TRUE(m.makeMultipartAlternative(log));
    EXPECT_EQ(str(m.getMediaType()), "multipart/alternative");
    EXPECT_EQ(m.getContentType().m_boundary.getSize(), 36u);
    EXPECT_FALSE(m.header().hasField("Content-Disposition", log));
}

TEST(MimeParser, RepeatedFieldsCollapseAndAppleDoubleGivesItsDataFork) {
    LogNull log;
    Parsed p;
    loadParsed(
        p, "To: a@x\r\nCc: c@x\r\nTo: b@x\r\nContent-Type: multipart/appledouble; boundary=A\r\n\r\n"
           "--A\r\nContent-Type: application/applefile\r\n\r\nresource\r\n--A\r\nContent-Type: application/pdf\r\n\r\n"
           "data fork\r\n--A--\r\n");
    // The name matches in any case, and the values are joined in their order with a bare comma,
    // although a Cc field stands between the two To fields.
    EXPECT_TRUE(p.m.collapseMultiple("to", log));
    EXPECT_EQ(decodedField(p.m, "To"), "a@x,b@x");
    // The data part is detached from the tree, not copied: the part count falls from 2 to 1, and
    // the caller now owns the object and must delete it.
    MimeMessage2 *data = p.m.removeAppleDoubleDataPart();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(bodyText(*data), "data fork");
    EXPECT_EQ(p.m.getNumParts(), 1);
    // With only the application/applefile part left there is no data part to give, so the result
    // is null.
    EXPECT_EQ(p.m.removeAppleDoubleDataPart(), nullptr);
    delete data;
}

TEST(MimeParser, NestingIsKeptTo50LevelsAndTheRestStaysUnparsed) {
    // 100,000 levels of multipart/mixed, each level's boundary its own.
    constexpr int kLevels = 100000;
    std::string mime;
    for (int i = 0; i < kLevels; ++i) {
        const std::string b = "b" + std::to_string(i);
        mime += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
    }
    mime += "Content-Type: text/plain\r\n\r\nthe innermost text";
    // The closing delimiters run from the innermost level outwards, which makes the nesting well
    // formed from end to end.
    for (int i = kLevels - 1; i >= 0; --i)
        mime += "\r\n--b" + std::to_string(i) + "--\r\n";
    for (bool fromBytes : {false, true}) {
        Parsed p;
        // Reaching the cap is no failure: the load still returns true and just stops splitting.
        ASSERT_TRUE(loadParsed(p, mime, fromBytes));
        // The root counts as level 1, so the loop ends with the number of nodes on the path, the
        // unsplit one included.
        int levels = 1;
        MimeMessage2 *m = &p.m;
        while (m->getNumParts() > 0) {
            m = m->getPart(0);
            ++levels;
        }
        EXPECT_EQ(levels, MimeMessage2::kMaxNesting);
        // The part at the cap holds the rest as it stood, from its 50th delimiter on.
        const std::string rest = bodyText(*m);
        // The root has boundary b0, so level 50 is the one declaring b49, and its body starts with
        // that delimiter. Searching with rfind from position 0 tests for a prefix without scanning
        // the long text, and substr keeps a failure message short.
        EXPECT_EQ(rest.rfind("--b49\r\nContent-Type: multipart/mixed; boundary=\"b50\"", 0), 0u) << rest.substr(0, 80);
        EXPECT_NE(rest.find("the innermost text"), std::string::npos);
        EXPECT_NE(p.log.find("MIME nested more than 50 levels deep: the rest is kept unparsed."), std::string::npos);
    }
}

TEST(MimeParser, TheWindows1252FindingBelongsToOneLoad) {
    // Loads on several threads at once: each body's own bytes decide its charset.
    const std::string cp1252 = "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
                               "quoted-printable\r\n\r\n=93q=94";
    // E9 lies above 9F, so nothing here points to windows-1252 and the declared charset must stay.
    const std::string latin1 = "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
                               "quoted-printable\r\n\r\ncaf=E9";
    std::vector<std::thread> threads;
    // The threads only count mismatches; the one check on the total comes after they have ended.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // The loop variable t is captured by value because it changes, and then goes away, while
        // the thread runs. The strings and the counter are captured by reference and outlive the
        // threads thanks to the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // At the same i, neighbouring threads load opposite bodies, and each thread
                // alternates too. A finding kept in shared state would therefore soon show up as
                // the wrong charset in another load.
                const bool quotes = (i + t) % 2 == 0;
                Parsed p;
                loadParsed(p, quotes ? cp1252 : latin1, true);
                const std::string expected = quotes ? "windows-1252" : "iso-8859-1";
                if (expected != p.m.getCharset().getName()) ++wrong;
            }
        });
    }
    // All threads must be joined before the total is read and before the vector is destroyed:
    // destroying a thread that is still joinable ends the program.
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}
