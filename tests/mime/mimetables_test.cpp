// Boundaries, UUID text and the other random identifiers (none in a forked child without entropy),
// the two extension tables (row order decides), and the raw header readers the PEM reader and the
// proxy code use.
#include "sdk/mime/mimetables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/forkedchild.h"
#include "mimetest.h"
#include "platform/os/entropy.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/systime.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/mime/email2.h"
#include "sdk/mime/mimeids.h"
#include "sdk/mime/rawheader.h"

using namespace sarvik;
using mimetest::str;

namespace {

// The operating system's random source, failing.
class NoEntropy : public platform::EntropySource {
public:
    // Leaves the caller's buffer as it was, so code that ignored the result would go on with
    // whatever bytes it had put there before.
    bool fill(void *, size_t) override { return false; }
};

// Each pattern character: '#' a decimal digit, 'x' a lower-case hex digit, 'v' one of 8 9 a b,
// anything else itself.
bool matchesPattern(const std::string &s, const std::string &pattern) {
    // Equal lengths make pattern[i] valid for each i below and make the match cover the whole
    // text, not just its beginning.
    if (s.size() != pattern.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i], p = pattern[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        // Upper-case hex fails both 'x' and 'v'. The '0', '4' and '-' in the patterns below are
        // literals, so "4xxx" accepts "4a0f" and rejects "5a0f" and "4A0F".
        const bool ok = p == '#'   ? (c >= '0' && c <= '9')
                        : p == 'x' ? hex
                        : p == 'v' ? std::string("89ab").find(c) != std::string::npos
                                   : c == p;
        if (!ok) return false;
    }
    return true;
}

} // namespace

TEST(MimeIds, BoundariesAndUuidsHaveTheirFormats) {
    const std::string boundary = "------------0#0#0#0#0#0#0#0#0#0#0#0#";
    const std::string uuid = "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx";
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        // generateBoundary has to replace what the buffer held: had it appended, the length would
        // differ from the pattern's and the match would fail.
        StringBuffer b("old text");
        ASSERT_TRUE(generateBoundary(b));
        EXPECT_TRUE(matchesPattern(str(b), boundary)) << str(b);
        seen.insert(str(b));
        // generateUuidV4Text appends instead: the 2 bytes of "x:" and 36 of UUID text make 38, and
        // substr(2) drops the prefix before the match.
        StringBuffer u("x:");
        ASSERT_TRUE(generateUuidV4Text(u));
        ASSERT_EQ(u.getSize(), 38u);
        EXPECT_TRUE(matchesPattern(str(u).substr(2), uuid)) << str(u);
    }
    // More than 190 distinct values out of 200 draws tolerates nine repeats and still catches a
    // generator that is stuck or runs in a short cycle.
    EXPECT_GT(seen.size(), 190u);
}

// A forked child takes fresh entropy into its generator before its first draw; where the system
// gives none, every identifier fails rather than come out of zeros (or out of the parent's state).
TEST(MimeIds, NoneIsMadeInAForkedChildWithoutEntropy) {
    // The parent draws first so that its generator is already seeded when the child is forked.
    // Without this draw the child would inherit no used state, and the case under test would not
    // arise.
    uint8_t seeded[4];
    ASSERT_TRUE(genRandomBytes(sizeof seeded, seeded));
    testsupport::ForkedChild child([] {
        // The failing source is installed inside the child, so the parent's own source stays in
        // place, and before the e-mail is created, so that step runs without entropy too.
        NoEntropy none;
        platform::ScopedEntropySource scoped(&none);
        mimetest::NewEmail mail;
        StringBuffer boundary, uuid, queueName;
        SarvikSysTime now;
        now.setToCurrentLocal();
        // Gathers the name and value of whatever was made in spite of the missing entropy. The
        // expected result is an empty text, and a failure shows which generator went on.
        std::string made;
        if (generateBoundary(boundary)) made += "boundary " + str(boundary) + "; ";
        if (generateUuidV4Text(uuid)) made += "UUID " + str(uuid) + "; ";
        if (makeQueueFileName(now, queueName)) made += "queue file " + str(queueName) + "; ";
        // A missing e-mail is reported as well: the test before the || keeps operator-> off a null
        // pointer, and the text then fails the comparison instead of skipping this check
        // unnoticed.
        if (!mail.e || mail->generateMessageId(mail.log)) made += "a Message-ID; ";
        return made;
    });
    std::string how;
    EXPECT_EQ(child.finish(&how), "");
    EXPECT_EQ(how, "");
}

TEST(MimeTables, FirstMatchingRowWins) {
    // The comparison is exact for the first byte only: "tXT" finds the row of "txt", while "PDF"
    // further down finds nothing. "*" is looked up like any other extension and has a row of its
    // own.
    struct Forward {
        const char *ext, *type;
    } forward[] = {{"pdf", "application/pdf"},
                   {"jpg", "image/jpeg"},
                   {"jpeg", "image/jpeg"},
                   {"cdf", "application/x-cdf"},
                   {"p7m", "application/x-pkcs7-mime"},
                   {"txt", "text/plain"},
                   {"tXT", "text/plain"},
                   {"*", "application/octet-stream"},
                   {"mht", "message/rfc822"},
                   {"csv", "text/csv"},
                   {"mov", "video/quicktime"},
                   {"cer", "application/x-x509-ca-cert"}};
    for (const Forward &f : forward) {
        SCOPED_TRACE(f.ext);
        StringBuffer out;
        ASSERT_TRUE(contentTypeForExtension(f.ext, out));
        EXPECT_EQ(str(out), f.type);
    }
    StringBuffer none;
    EXPECT_FALSE(contentTypeForExtension("PDF", none)); // the first byte is compared exactly
    EXPECT_FALSE(contentTypeForExtension("docx", none));
    EXPECT_TRUE(none.isEmpty());

    // The way back ignores case ("TEXT/HTML"). Where several extensions share a type the earlier
    // row decides: "jpg" and "jpeg" both give image/jpeg, but image/jpeg gives "jpg", the table's
    // first row.
    struct Reverse {
        const char *type, *ext;
    } reverse[] = {{"image/jpeg", "jpg"},
                   {"TEXT/HTML", "html"},
                   {"text/plain", "txt"},
                   {"application/octet-stream", "dat"},
                   {"application/pkcs7-mime", "p7m"},
                   {"application/x-pkcs7-mime", "p7m"},
                   {"application/postscript", "ps"}};
    for (const Reverse &r : reverse) {
        SCOPED_TRACE(r.type);
        StringBuffer out;
        ASSERT_TRUE(extensionForContentType(r.type, out));
        EXPECT_EQ(str(out), r.ext);
    }
    EXPECT_FALSE(extensionForContentType("application/x-nothing", none));

    // This lookup uses the second table: it ignores case from the first letter on and returns
    // application/octet-stream for an unknown or null extension, so its result alone does not tell
    // a miss from a match.
    EXPECT_STREQ(lookupExtensionContentType("js"), "text/javascript");
    EXPECT_STREQ(lookupExtensionContentType("PDF"), "application/pdf");
    EXPECT_STREQ(lookupExtensionContentType("Z"), "application/x-compress");
    EXPECT_STREQ(lookupExtensionContentType("docx"), "application/octet-stream");
    EXPECT_STREQ(lookupExtensionContentType(nullptr), "application/octet-stream");

    // Entries are numbered flat: row n has its type at 2n and its extension at 2n + 1. Rows 0 to
    // 197 come before an empty row at 396 and 397, and index 398 is past the end and gives null.
    // Adding or removing a row moves the 198 used here.
    EXPECT_STREQ(contentTypeTableEntry(0), "image/jpeg");
    EXPECT_STREQ(contentTypeTableEntry(1), "jpg");
    EXPECT_STREQ(contentTypeTableEntry(2 * 198), "");
    EXPECT_STREQ(contentTypeTableEntry(2 * 198 + 1), "");
    EXPECT_EQ(contentTypeTableEntry(2 * 198 + 2), nullptr);
}

// The last extension counts ("report.tar.gz" goes by "gz"). A name without a known extension still
// returns true with an empty text, so callers have to look at the text and not at the result. The
// "stale" content shows that a miss clears the output.
TEST(MimeTables, BothTablesForFileNames) {
    struct Case {
        const char *name, *type;
    } cases[] = {{"report.tar.gz", "application/x-gzip"},
                 {"SCAN.PDF", "application/pdf"},
                 {"a.js", "application/x-javascript"},
                 {"a.jar", "application/java-archive"},
                 {"README", ""},
                 {"a.docx", ""},
                 {"a.exe", "application/octet-stream"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StringBuffer out("stale");
        ASSERT_TRUE(contentTypeForFilenameBoth(c.name, out));
        EXPECT_EQ(str(out), c.type);
    }
}

// The name must match as a whole, though in any case: "Proc" does not find "Proc-Type". The value
// starts after the blank that follows the colon and keeps its folds and its final CR LF, so a
// caller has to trim it.
TEST(RawHeader, ReadsOneFieldAsItStands) {
    const char *pem = "Other: x\r\nProc-Type: 4,ENCRYPTED\r\nDEK-Info: AES-128-CBC,\r\n 00FF\r\nNext: y\r\n\r\nBODY";
    struct Case {
        const char *name;
        bool found;
        const char *value;
    } cases[] = {{"proc-type", true, "4,ENCRYPTED\r\n"},
                 {"Proc", false, ""},
                 {"DEK-Info", true, "AES-128-CBC,\r\n 00FF\r\n"},
                 {"other", true, "x\r\n"},
                 {"Missing", false, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StringBuffer out;
        EXPECT_EQ(getRawHeaderFieldValue(pem, c.name, out), c.found);
        EXPECT_EQ(str(out), c.value);
    }
    StringBuffer out;
    EXPECT_FALSE(getRawHeaderFieldValue(nullptr, "x", out));
    // A field that is present but empty returns true with an empty text, so only the result tells
    // it from a missing one. The text here ends without a line end, and none is added to the
    // value.
    EXPECT_TRUE(getRawHeaderFieldValue("Empty:", "empty", out));
    EXPECT_TRUE(out.isEmpty());
    const std::string longValue(1000, 'v');
    EXPECT_TRUE(getRawHeaderFieldValue(("A: b\nLong:" + longValue).c_str(), "long", out));
    EXPECT_EQ(str(out), longValue);
}

TEST(RawHeader, ReadsTheBodyAfterTheBlankLine) {
    // The blank line must be exactly CR LF CR LF, with at least one byte after it. The explicit
    // length 10 keeps the zero byte inside the third text, and such a byte in the header makes the
    // call fail. "A\r\n\r" stops one byte short of the separator.
    struct Case {
        std::string data;
        bool ok;
        std::string body;
    } cases[] = {{"A: b\r\n\r\nxyz", true, "xyz"},
                 {"A: b\r\n\r\n", false, ""},
                 {std::string("A\0b\r\n\r\nxyz", 10), false, ""},
                 {"A\r\n\r", false, ""},
                 {"A: b\n\nxyz", false, ""}};
    for (const Case &c : cases) {
        DataBuffer out;
        EXPECT_EQ(getRawBodyAfterHeader(reinterpret_cast<const uint8_t *>(c.data.data()),
                                        static_cast<uint32_t>(c.data.size()), out),
                  c.ok);
        EXPECT_EQ(str(out), c.body);
    }
}
