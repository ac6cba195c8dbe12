// Round trips: MIME text loaded, rendered, loaded and rendered again gives the same tree, header
// fields and bodies, and the same text the second time. The inputs are the composed table, the
// messages Python's email package generates (SMTP policy and LF-only), uuencoded bodies made by
// uuencode(1), multipart/appledouble, and delimiters the test damages on purpose.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/testsupport.h"
#include "composedmails.h"
#include "dispatchermail.h"
#include "mimetest.h"
#include "sdk/codecs/contentcoding.h"
#include "sdk/core/log.h"
#include "sdk/mime/clsemail.h"

using namespace sarvik;
using namespace mimetest;

namespace {

// Loads the text, renders it, loads that and renders again: the loads hold the same tree, header
// values and bodies. The rendering of the second load is the fixed point: loaded once more it
// renders to the same text. (The first rendering may still differ in form: a text part that had
// no charset is written with its default, us-ascii, which then decides how header values are
// written.) Returns the first rendering.
std::string expectStableRoundTrip(const std::string &mime, const std::string &label) {
    // The label and the caller's own trace show up in each failure below, which tells table cases
    // and scripted messages apart.
    SCOPED_TRACE(label);
    LoadedEmail first(mime);
    // This function returns a string, so ASSERT, which needs a void function, cannot be used.
    // EXPECT records the failure and the empty return ends the round trip before a null e-mail is
    // rendered.
    EXPECT_NE(first.email, nullptr);
    if (!first.email) return "";
    const std::string r1 = renderMemory(*first.email);
    LoadedEmail second(r1);
    EXPECT_NE(second.email, nullptr);
    if (!second.email) return "";
    // Both descriptions are taken from loaded trees, so a header field or part lost by the first
    // rendering shows up here, even if every later rendering agrees.
    EXPECT_EQ(describe(first.email), describe(second.email));
    const std::string r2 = renderMemory(*second.email);
    LoadedEmail third(r2);
    EXPECT_NE(third.email, nullptr);
    // r2 is compared and not r1, because r1 may still differ in form. With no third e-mail the
    // failure is already recorded above.
    if (third.email) {
        EXPECT_EQ(r2, renderMemory(*third.email));
    }
    return r1;
}

} // namespace

TEST(RoundTrip, ComposedMailsComeBackAsComposed) {
    testsupport::TempDir dir;
    const std::string pdfPath = dir.file("eticket.pdf");
    // The stream is a temporary that closes at the end of the statement, so the 20000 bytes are on
    // disk before the mail that attaches the file is composed.
    std::ofstream(pdfPath, std::ios::binary) << binaryBytes(20000);
    std::vector<ComposedCase> table = composedCases();
    // The loop runs one step past the table on purpose: n equal to table.size() stands for the
    // dispatcher mail. That test has to come before every use of table[n], which would otherwise
    // read past the end.
    for (size_t n = 0; n <= table.size(); ++n) {
        ClsEmail *e = n == table.size() ? composeDispatcherMail(dispatcherTexts("https://t.example/?r=QR"), pdfPath)
                                        : composeCase(table[n], dir);
        SCOPED_TRACE(n == table.size() ? "dispatcher" : table[n].name);
        // The reference belongs to e, so it may be used only until decRefCount at the end of the
        // loop body.
        Email2 &composed = *e->getInternalEmail();
        const std::string mime = renderMemory(composed);
        LoadedEmail loaded(mime);
        ASSERT_NE(loaded.email, nullptr);
        EXPECT_EQ(describe(&composed, true), describe(loaded.email, true));
        // This is stricter than the fixed point in the helper: a composed mail must already come
        // back as the same text from its first reload, not only from its second.
        EXPECT_EQ(mime, expectStableRoundTrip(mime, "composed"));
        e->decRefCount();
    }
}

TEST(RoundTrip, PythonGeneratedMessagesReadAsPythonReadsThem) {
    if (!testsupport::haveProgram("/usr/bin/python3")) SKIP_OR_FAIL() << "/usr/bin/python3 is not installed";
    testsupport::TempDir dir;
    int status = 0;
    const std::string script = std::string(SARVIK_SOURCE_DIR) + "/tests/mime/python_generate.py";
    const std::string out = testsupport::runCommand("/usr/bin/python3 " + script + " " + dir.path(), &status);
    ASSERT_EQ(status, 0) << out;
    // Seven kinds in two variants give 14 names, for example "plain_smtp" and "plain_lf". They
    // must match the .eml files that the script wrote into the directory.
    std::vector<std::string> names;
    for (const char *make : {"plain", "latin1_qp", "alternative", "attachments", "related", "embedded", "long_headers"})
        for (const char *variant : {"_smtp", "_lf"})
            names.push_back(std::string(make) + variant);
    // Counts the dumps written: two load paths and one rendering for each name, so 14 names give
    // 42. The oracle gets this number along with the directory.
    size_t dumps = 0;
    for (const std::string &name : names) {
        const std::string mime = testsupport::readFile(dir.file(name + ".eml"));
        // The path name does two jobs: it selects the POP3 way of loading and it becomes part of
        // the dump's file name, as in "plain_lf.pop3.dump".
        for (const char *path : {"text", "pop3"}) {
            LoadedEmail e(mime, std::string(path) == "pop3");
            ASSERT_NE(e.email, nullptr) << name;
            std::ofstream(dir.file(name + "." + path + ".dump"), std::ios::binary) << oracleDump(*e.email);
            ++dumps;
        }
        // Python reads our rendering of what we loaded as what we hold.
        const std::string rendered = expectStableRoundTrip(mime, name);
        LoadedEmail again(rendered);
        ASSERT_NE(again.email, nullptr) << name;
        // The rendering is saved as a message of its own beside its dump, under the same stem, so
        // that the oracle can read it like the generated ones.
        std::ofstream(dir.file(name + "_rendered.eml"), std::ios::binary) << rendered;
        std::ofstream(dir.file(name + "_rendered.text.dump"), std::ios::binary) << oracleDump(*again.email);
        ++dumps;
    }
    // Each difference becomes a failure of its own and none stops the loop, so one run shows them
    // all.
    for (const std::string &difference : runCorpusOracle(dir.path(), dumps))
        ADD_FAILURE() << difference;
}

TEST(RoundTrip, UuencodedFilesInATextBodyBecomeAttachments) {
    if (!testsupport::haveProgram("uuencode")) SKIP_OR_FAIL() << "uuencode (sharutils) is not installed";
    testsupport::TempDir dir;
    const std::string photo = binaryBytes(5000);
    std::ofstream(dir.file("photo.jpg"), std::ios::binary) << photo;
    int status = 0;
    // The second argument is the name uuencode puts on its "begin" line. Without it the name would
    // not be the plain photo.jpg expected below.
    const std::string uu = testsupport::runCommand("uuencode " + dir.file("photo.jpg") + " photo.jpg", &status);
    ASSERT_EQ(status, 0);
    // rfind with position 0 is a prefix test. The 644 is the mode of the file just written, so
    // this line also depends on a umask of 022.
    ASSERT_EQ(uu.rfind("begin 644 photo.jpg\n", 0), 0u) << uu.substr(0, 40);
    const std::string mime =
        "From: a@example.com\r\nTo: b@example.com\r\nSubject: uu\r\nContent-Type: text/plain\r\n\r\n"
        "Here is the file:\r\n\r\n" +
        uu;
    for (bool pop3 : {false, true}) {
        LoadedEmail e(mime, pop3);
        ASSERT_NE(e.email, nullptr);
        // The input is a single text/plain entity and says image/jpeg nowhere: loading has to wrap
        // it in a multipart/mixed and work out the attachment's type itself.
        EXPECT_EQ(shape(e.email), "multipart/mixed[text/plain,image/jpeg]");
        Email2 *text = e->getSubPart(0);
        Email2 *file = e->getSubPart(1);
        ASSERT_TRUE(text && file);
        // The blank line before the "begin" line stays with the text, while the encoded block
        // itself is gone.
        EXPECT_EQ(str(text->body()), "Here is the file:\r\n\r\n");
        EXPECT_EQ(str(file->getDispositionFilename()), "photo.jpg");
        EXPECT_EQ(str(file->body()), photo);
        EXPECT_NE(e.log.find("UU decoding MIME body and adding as attachment..."), std::string::npos);
    }
    expectStableRoundTrip(mime, "uuencoded body");

    // The same file as a part whose transfer encoding is X-UUencode, and as "uuencode".
    for (const char *encoding : {"X-UUencode", "uuencode"}) {
        // The encoded text ends with a line break of its own after "end", so the closing delimiter
        // can follow it directly and still start a line.
        const std::string part = std::string("Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                                             "Content-Type: text/plain\r\n\r\nsee attached\r\n--b\r\n"
                                             "Content-Type: application/octet-stream; name=\"photo.jpg\"\r\n"
                                             "Content-Transfer-Encoding: ") +
                                 encoding + "\r\n\r\n" + uu + "--b--\r\n";
        LoadedEmail e(part);
        ASSERT_NE(e.email, nullptr) << encoding;
        ASSERT_EQ(e->getNumSubParts(), 2) << encoding;
        EXPECT_EQ(str(e->getSubPart(1)->body()), photo) << encoding;
        // The part is held decoded and reports base64, so a later rendering does not go out
        // uuencoded again.
        EXPECT_EQ(str(e->getSubPart(1)->getTransferEncoding()), "base64") << encoding;
        expectStableRoundTrip(part, encoding);
    }
}

TEST(RoundTrip, AppleDoubleIsReplacedByItsDataFork) {
    const std::string data = binaryBytes(700);
    std::string base64;
    {
        // The closing delimiter is appended straight after this text, so the message relies on
        // encodeBase64Lines ending its last line with a line break.
        StringBuffer sb;
        ContentCoding cc;
        cc.encodeBase64Lines(data.data(), static_cast<uint32_t>(data.size()), sb);
        base64 = str(sb);
    }
    const std::string mime =
        "From: a@example.com\r\nSubject: mac\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
        "--outer\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
        "--outer\r\nContent-Type: multipart/appledouble; boundary=\"ad\"\r\n\r\n"
        "--ad\r\nContent-Type: application/applefile; name=\"report.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nAAUWBwACAAA=\r\n"
        "--ad\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\nContent-Disposition: inline; filename=\"report.pdf\"\r\n\r\n" +
        base64 + "--ad--\r\n--outer--\r\n";
    LoadedEmail e(mime);
    ASSERT_NE(e.email, nullptr);
    // The inner multipart and its applefile part are both gone, and the PDF sits directly in the
    // outer multipart as the second child.
    EXPECT_EQ(shape(e.email), "multipart/mixed[text/plain,application/pdf]");
    Email2 *pdf = e->getSubPart(1);
    ASSERT_NE(pdf, nullptr);
    // The part came in as "inline"; taking the place of the appledouble turns it into an
    // attachment, with its file name kept.
    EXPECT_EQ(str(pdf->getDispositionType()), "attachment");
    EXPECT_EQ(str(pdf->getDispositionFilename()), "report.pdf");
    EXPECT_EQ(str(pdf->body()), data);
    expectStableRoundTrip(mime, "appledouble");
}

TEST(RoundTrip, DamagedDelimitersAreFound) {
    const std::string header =
        "From: a@example.com\r\nSubject: parts\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
    const std::string part1 = "Content-Type: text/plain\r\n\r\nfirst part";
    const std::string part2 = "Content-Type: text/plain\r\n\r\nsecond part";
    // A POP3 reply has CR LF line ends: bare LF delimiters cannot come that way.
    struct Damage {
        const char *name;
        std::string body;
        // Text that the load must log. It proves that the recovery meant for this damage ran, and
        // not that some other path happened to find the parts.
        const char *info;
        bool overPop3;
    };
    // Only the delimiters and the breaks around them are damaged. The message header and the
    // header of each part keep their CR LF, so the part contents should come out the same in all
    // three cases.
    const Damage damages[] = {
        {"trailing space", "preamble\r\n--B \r\n" + part1 + "\r\n--B \r\n" + part2 + "\r\n--B-- \r\nepilogue\r\n",
         "Checking for boundary with trailing SPACE chars", true},
        {"bare CR", "--B\r" + part1 + "\r--B\r" + part2 + "\r--B--\r\n", "re-checking for bare-CR", true},
        {"bare LF", "--B\n" + part1 + "\n--B\n" + part2 + "\n--B--\n", "re-checking for bare-LF", false},
    };
    for (const Damage &d : damages) {
        for (bool pop3 : {false, true}) {
            if (pop3 && !d.overPop3) continue;
            SCOPED_TRACE(std::string(d.name) + (pop3 ? " pop3" : " text"));
            LoadedEmail e(header + d.body, pop3);
            ASSERT_NE(e.email, nullptr);
            ASSERT_EQ(e->getNumSubParts(), 2) << e.log;
            EXPECT_EQ(str(e->getSubPart(0)->body()), "first part");
            EXPECT_EQ(str(e->getSubPart(1)->body()), "second part");
            EXPECT_NE(e.log.find(d.info), std::string::npos) << e.log;
        }
        // The helper loads its input as text and not as POP3, so one call for each kind of damage
        // is enough.
        expectStableRoundTrip(header + d.body, d.name);
    }
}

TEST(RoundTrip, AMissingBoundaryLeavesTheWholeBodyAsText) {
    // The delimiters are well formed but belong to "other", so none of them matches the declared
    // boundary "B".
    const std::string body = "--other\r\nContent-Type: text/plain\r\n\r\nnot a part of B\r\n--other--\r\n";
    const std::string mime = "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n" + body;
    for (bool pop3 : {false, true}) {
        LoadedEmail e(mime, pop3);
        ASSERT_NE(e.email, nullptr);
        EXPECT_EQ(e->getNumSubParts(), 0);
        // The body is kept byte for byte, with the foreign delimiter lines and the inner header
        // still in it.
        EXPECT_EQ(str(e->body()), body);
        EXPECT_NE(e.log.find("No boundary found -- loading the body with all that follows."), std::string::npos);
    }
    expectStableRoundTrip(mime, "missing boundary");
}
