// Header fields: what setting a field does to its value and kind, and how the value is written:
// folding, encoded words per code page, parameter quoting, address lists, HTTP mode.
#include "sdk/mime/mimefield.h"

#include <gtest/gtest.h>

#include <string>

#include "mimetest.h"
#include "sdk/codecs/mimewords.h"
#include "sdk/core/log.h"

using namespace sarvik;
using mimetest::crlfLines;
using mimetest::str;

namespace {

// The MimeControl a field is set and written under. The two flags are independent, so a field can
// be neither e-mail nor HTTP, as when emitField gets email=false alone.
struct Control {
    MimeControl ctrl;
    explicit Control(bool email = true, bool http = false) {
        ctrl.m_emailHeader = email;
        ctrl.m_httpHeader = http;
    }
};

// Sets one field and writes it through the same control and log. The options string reaches the
// writer only by way of the log's uncommon options. The checks are EXPECT because ASSERT needs a
// function returning void. The result is "Name: value" without a closing line end.
std::string emitField(const std::string &name, const std::string &value, int codePage, bool email = true,
                      bool http = false, const char *options = "") {
    Control c(email, http);
    MimeField f;
    LogNull log;
    EXPECT_TRUE(log.uncommonOptions().setString(options));
    EXPECT_TRUE(f.mfSetContents(name.c_str(), value.c_str(), c.ctrl, log));
    StringBuffer out;
    EXPECT_TRUE(f.emitMfEncoded(out, codePage, c.ctrl, log));
    return str(out);
}

// Repeats the word with single blanks and cuts the text to exactly n bytes: 69 of "word" ends on a
// whole word (4 + 13 * 5), 100 of "abcdefg" ends in "abcd". An empty word would keep the loop from
// ending.
std::string words(size_t n, const char *word) {
    std::string s;
    while (s.size() < n)
        s += (s.empty() ? "" : " ") + std::string(word);
    return s.substr(0, n);
}

} // namespace

// The stored state is checked here, before any writing: blanks around a name are cut, and a blank,
// '<' or '>' inside it becomes '-'. Two encoded words with only a blank between them join without
// it.
TEST(MimeField, SettingDecidesKindAndCleansTheValue) {
    Control c;
    LogNull log;
    struct Case {
        const char *name, *value, *expectName, *expectValue;
        // In these rows 3 goes with To, whose line break survives, 2 with Content-Type and
        // Content-Disposition, which carry parameters, and 1 with the other fields.
        int kind;
        // Received and Content-Transfer-Encoding may be neither folded nor encoded; User-Agent may
        // be encoded but not folded.
        bool folding, encoding;
    } cases[] = {
        {" Subject ", " a\r\n b\t ", "Subject", "a b", 1, true, true},
        {"X Odd<Name>", "v", "X-Odd-Name-", "v", 1, true, true},
        {"To", "A\r\n <a@b.c>", "To", "A\r\n <a@b.c>", 3, true, true},
        {"Subject", "=?utf-8?B?w4lsw6hu?= =?utf-8?Q?e_x?=", "Subject", "\xC3\x89l\xC3\xA8ne x", 1, true, true},
        {"Content-Type", "text/plain;\tcharset=x", "Content-Type", "text/plain; charset=x", 2, true, true},
        {"Received", "from a\r\n\tby  b", "Received", "from a by b", 1, false, false},
        {"Content-Transfer-Encoding", "base64", "Content-Transfer-Encoding", "base64", 1, false, false},
        {"User-Agent", "x", "User-Agent", "x", 1, false, true},
        {"Content-Disposition", "attachment; filename*0=\"=?utf-8?B?QUJD?=\"; filename*1=\"=?utf-8?B?REVG?=\"",
         "Content-Disposition", "attachment; filename=\"ABCDEF\";", 2, true, true},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        MimeField f;
        ASSERT_TRUE(f.mfSetContents(t.name, t.value, c.ctrl, log));
        EXPECT_EQ(str(f.m_mfName), t.expectName);
        EXPECT_EQ(str(f.m_value), t.expectValue);
        EXPECT_EQ(f.m_valueKind, t.kind);
        EXPECT_EQ(f.m_allowFolding, t.folding);
        EXPECT_EQ(f.m_allowEncoding, t.encoding);
    }
    // The one-string form splits at the colon and drops the tab after it. The same object is used
    // again below, so the empty name shows that a line without a colon clears the Subject set
    // before.
    MimeField line;
    EXPECT_TRUE(line.mfSetContentsSb(StringBuffer("Subject:\tvalue"), c.ctrl, log));
    EXPECT_EQ(str(line.m_value), "value");
    EXPECT_FALSE(line.mfSetContentsSb(StringBuffer("no colon"), c.ctrl, log));
    EXPECT_TRUE(line.m_mfName.isEmpty());

    // 100 segments at most are joined; a segment numbered 100 stays as it was.
    std::string segments = "attachment";
    // Runs to 100 inclusive, which makes 101 segments, one more than are joined.
    for (int i = 0; i <= 100; ++i)
        segments += "; filename*" + std::to_string(i) + "=\"=?utf-8?Q?x?=\"";
    MimeField many;
    ASSERT_TRUE(many.mfSetContents("Content-Disposition", segments.c_str(), c.ctrl, log));
    const std::string joined = str(many.m_value);
    // Searching backwards from position 0 is a test for the start of the text: the joined name
    // holds one x from each of segments 0 to 99.
    EXPECT_EQ(joined.rfind("attachment; filename=\"" + std::string(100, 'x') + "\";", 0), 0u);
    // The last segment keeps its number, but its encoded word is decoded all the same.
    EXPECT_NE(joined.find("filename*100=\"x\""), std::string::npos);
}

TEST(MimeField, FoldsAtSpacesPastColumn68) {
    const std::string sixtyNine = words(69, "word");
    // With the 9 bytes of "Subject: " the line is exactly 78 long and stays whole, although it has
    // a blank at offset 73.
    EXPECT_EQ(emitField("Subject", sixtyNine, 65001), "Subject: " + sixtyNine);
    // In the written line the blanks near the limit stand at offsets 72 and 80. Only the first
    // satisfies both bounds below, so the 109 bytes split into 72 and 37.
    const std::string hundred = words(100, "abcdefg");
    const std::string folded = emitField("Subject", hundred, 65001);
    const auto lines = crlfLines(folded);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_GT(lines[0].size(), 68u);
    EXPECT_LE(lines[0].size(), 78u);
    EXPECT_EQ(lines[1][0], ' ');
    std::string unfolded = folded;
    // Taking out the CRLF alone restores the value, because the blank that opens the second line
    // is the one that stood there before: a fold adds two bytes and replaces none.
    unfolded.erase(unfolded.find("\r\n"), 2);
    EXPECT_EQ(unfolded, "Subject: " + hundred);

    // Never inside quotes, never before '>', never at the last byte.
    const std::string quoted = "x \"" + std::string(60, 'q') + " " + std::string(30, 'q') + "\"";
    // This line is 100 bytes long, with blanks at offsets 6 and 68, the second between the quotes;
    // neither becomes a fold.
    EXPECT_EQ(crlfLines(emitField("X-Q", quoted, 65001)).size(), 1u);
    const std::string angle = std::string(70, 'a') + " >b";
    EXPECT_EQ(emitField("X-A", angle, 65001), "X-A: " + angle);
}

// Without a blank there is nowhere to fold, so 1000 bytes go out on one line unless the option
// allows encoded words, which can be split anywhere in plain ASCII.
TEST(MimeField, LongUnbreakableLinesStayUnlessTheyMayBeEncoded) {
    const std::string thousand(1000, 'x');
    EXPECT_EQ(emitField("Subject", thousand, 65001), "Subject: " + thousand);
    const std::string encoded = emitField("Subject", thousand, 65001, true, false, "B_ENCODE_FOLD_LONG_HEADERS");
    const auto lines = crlfLines(encoded);
    // At 72 source bytes a word, 13 words carry 936 bytes and a fourteenth the remaining 64.
    ASSERT_EQ(lines.size(), 14u);
    size_t decoded = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The first line has the 9 bytes of "Subject: " before its word, each later one only the
        // folding blank.
        std::string w = i == 0 ? lines[i].substr(9) : lines[i].substr(1);
        EXPECT_EQ(w.rfind("=?utf-8?B?", 0), 0u) << w;
        StringBuffer sb(w.c_str());
        LogNull log;
        QB_DecodeToUtf8(sb, log);
        EXPECT_LE(sb.getSize(), 72u);
        decoded += sb.getSize();
    }
    EXPECT_EQ(decoded, 1000u);
    // The option does not reach Authorization: its value stays as it was set, however long.
    EXPECT_EQ(emitField("Authorization", thousand, 65001, true, false, "B_ENCODE_FOLD_LONG_HEADERS"),
              "Authorization: " + thousand);
}

TEST(MimeField, ChoosesQOrBAndTheCharsetByCodePage) {
    const std::string e2 = "\xC3\xA9";                  // é
    const std::string cjk = "\xE6\x97\xA5\xE6\x9C\xAC"; // 日本
    struct Case {
        std::string value;
        // The code page is a wish: a character it lacks moves the whole value to another charset.
        // Under 28591 the euro sign leads to utf-8 and \xC5\x99 to iso-8859-2; under 20127 an
        // accented letter leads to utf-8.
        int codePage;
        // Plain ASCII is written as it is under 65001 and even under 50220, but a control byte
        // such as \x07 forces an encoded word although it is ASCII.
        const char *expected;
    } cases[] = {
        {"plain", 65001, "Subject: plain"},
        {"caf" + e2, 65001, "Subject: =?utf-8?B?Y2Fmw6k=?="},
        {"caf" + e2, 28591, "Subject: =?iso-8859-1?Q?caf=E9?="},
        {"caf" + e2, 1252, "Subject: =?windows-1252?Q?caf=E9?="},
        {"\xE2\x82\xAC" + e2, 28591, "Subject: =?utf-8?Q?=E2=82=AC=C3=A9?="},
        {"\xC5\x99", 28591, "Subject: =?iso-8859-2?Q?=F8?="},
        {"caf" + e2, 20127, "Subject: =?utf-8?B?Y2Fmw6k=?="},
        {cjk, 932, "Subject: =?shift_jis?B?k/qWew==?="},
        {"7bit only", 50220, "Subject: 7bit only"},
        {"bell\x07", 65001, "Subject: =?utf-8?Q?bell=07?="},
        {"bell\x07", 20127, "Subject: =?utf-8?B?YmVsbAc=?="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(emitField("Subject", c.value, c.codePage), c.expected);
    }
    // Two-byte characters: words of 72 characters; a short value is one word.
    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred += e2;
    const auto lines = crlfLines(emitField("Subject", hundred, 65001));
    ASSERT_EQ(lines.size(), 2u);
    // 72 characters of two bytes are 144 bytes, or 192 in base64; the 2 is the closing "?=".
    EXPECT_EQ(lines[0].size(), std::string("Subject: =?utf-8?B?").size() + 2 + 192);
    // The other 28 characters are 56 bytes, which base64 pads to 76.
    EXPECT_EQ(lines[1].size(), std::string(" =?utf-8?B?").size() + 2 + 76);
    // The cut at 20 bytes falls between two characters, so the value is ten letters and ten whole
    // two-byte characters.
    EXPECT_EQ(crlfLines(emitField("Subject", std::string(10, 'a') + hundred.substr(0, 20), 65001)).size(), 1u);
    // A field that is never encoded loses a stray control byte instead.
    EXPECT_EQ(emitField("Content-Transfer-Encoding",
                        "base\x01"
                        "64",
                        65001),
              "Content-Transfer-Encoding: base64");
}

TEST(MimeField, QuotesParameterValuesByRule) {
    struct Case {
        const char *value;
        bool http;
        // A plain file name or a boundary gains quotes, while a quoted name without blanks loses
        // them. An empty quoted value keeps its quotes, and a parameter with nothing after '='
        // stays bare.
        const char *expected;
    } cases[] = {
        {"text/plain;charset=utf-8", false, "text/plain;charset=utf-8"},
        {"text/plain; charset=utf-8;    format=flowed", false, "text/plain; charset=utf-8; format=flowed"},
        {"attachment; filename=report.pdf", false, "attachment; filename=\"report.pdf\""},
        {"form-data; name=\"photo\"", false, "form-data; name=photo"},
        {"form-data; name=\"photo\"", true, "form-data; name=photo"},
        {"form-data; name=a b", false, "form-data; name=\"a b\""},
        {"form-data; name=a b", true, "form-data; name=a b"},
        {"form-data; name=\"\"; x=", false, "form-data; name=\"\"; x="},
        {"multipart/mixed; boundary=----=_Part_1", false, "multipart/mixed; boundary=\"----=_Part_1\""},
        {"attachment; filename=\"C:\\\\dir\\\\a \\\"b\\\".txt\"", false,
         "attachment; filename=\"C:\\\\dir\\\\a \\\"b\\\".txt\""},
        {"attachment; filename=a@b", false, "attachment; filename=\"a@b\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        const char *name = c.http ? "Content-Disposition" : "Content-Type";
        // The HTTP flag is off while the value is set, even for the HTTP rows, and is raised only
        // before writing. It then decides whether a name with a blank is quoted.
        Control ctl(!c.http, false);
        MimeField f;
        LogNull log;
        ASSERT_TRUE(f.mfSetContents(name, c.value, ctl.ctrl, log));
        // The HTTP client raises the flag on a form-data part header after setting its fields.
        ctl.ctrl.m_httpHeader = c.http;
        StringBuffer out;
        ASSERT_TRUE(f.emitMfEncodedValue(out, 65001, ctl.ctrl, log));
        EXPECT_EQ(str(out), c.expected);
    }
    // Only the file name becomes an encoded word, and it stands inside the quotes; the rest of the
    // value stays readable.
    EXPECT_EQ(emitField("Content-Disposition", "attachment; filename=\"caf\xC3\xA9.txt\"", 28591),
              "Content-Disposition: attachment; filename=\"=?iso-8859-1?Q?caf=E9.txt?=\"");
}

TEST(MimeField, WritesAddressFieldsAddressByAddress) {
    const std::string list = "H\xC3\xA9l\xC3\xA8ne <h@x.com>, b@y.com";
    // Only the display name is encoded. The address stays plain, and so does the second entry,
    // which needs no encoding.
    EXPECT_EQ(emitField("To", list, 65001), "To: =?utf-8?B?SMOpbMOobmU=?= <h@x.com>, b@y.com");
    // From goes through the text writer; without an e-mail header or an address, so does To.
    EXPECT_EQ(emitField("From", "H\xC3\xA9l\xC3\xA8ne <h@x.com>", 65001), "From: =?utf-8?B?SMOpbMOobmUgPGhAeC5jb20+?=");
    EXPECT_EQ(emitField("To", "undisclosed-recipients:;", 65001), "To: undisclosed-recipients:;");
    // With the e-mail flag off the list is one text, so the addresses and the comma disappear into
    // the encoded word too.
    EXPECT_EQ(emitField("To", list, 65001, false), "To: =?utf-8?B?SMOpbMOobmUgPGhAeC5jb20+LCBiQHkuY29t?=");
    // A folded address field read from a message keeps its line breaks until it is written.
    EXPECT_EQ(emitField("Cc", "A <a@x.com>,\r\n B <b@x.com>", 20127), "Cc: A <a@x.com>, B <b@x.com>");
}

TEST(MimeField, HttpFieldsAreNeitherFoldedNorEncoded) {
    // The 8-bit bytes must come out untouched, and the blank before the long run must not become a
    // fold.
    const std::string raw = "caf\xC3\xA9 " + std::string(100, 'x');
    EXPECT_EQ(emitField("X-Raw", raw, 65001, false, true), "X-Raw: " + raw);
    // An encoded word is decoded when set and written again as one unsplit B word.
    const std::string written =
        emitField("X-Word", "=?utf-8?B?Y2Fmw6k=?= " + std::string(100, 'y'), 65001, false, true);
    EXPECT_EQ(written.rfind("X-Word: =?utf-8?B?", 0), 0u);
    // The word holds 106 source bytes, well past the 72 at which an e-mail field starts another
    // one.
    ASSERT_EQ(crlfLines(written).size(), 1u);
    // Skips the 8 bytes of "X-Word: ", so that only the encoded word is decoded, in place.
    StringBuffer value(written.substr(8).c_str());
    LogNull log;
    QB_DecodeToUtf8(value, log);
    EXPECT_EQ(str(value), "caf\xC3\xA9 " + std::string(100, 'y'));
}
