// The converter's named-charset and preamble entries, its log lines, and the StringBuffer
// conversions in place.
#include "common/codectest.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "convertsupport.h"
#include "platform/os/codepage.h"
#include "sdk/core/stringbuffer.h"

using codectest::hexOf;
using sarvik::DataBuffer;
using sarvik::EncodingConvert;
using sarvik::StringBuffer;

namespace {

using testsupport::RecordingLog;

const uint8_t *bytesAt(const char *s) {
    return reinterpret_cast<const uint8_t *>(s);
}

// Sets the process ANSI page for the life of the object. The destructor puts back the default
// choice even when an assertion leaves the test early, so the page does not leak into later tests.
struct AnsiPage {
    explicit AnsiPage(int cp) { platform::setCodePages(cp, 0); }
    ~AnsiPage() { platform::setCodePages(0, 0); }
};

} // namespace

TEST(CharsetEntries, NamedCharsets) {
    EncodingConvert conv;
    RecordingLog log;
    DataBuffer out;
    // Byte E9 is U+00E9 in Windows-1252, which UTF-8 writes as C3 A9.
    EXPECT_TRUE(conv.convertFromCharset(StringBuffer("Windows-1252"), 65001, bytesAt("\xE9"), 1, out, log));
    EXPECT_EQ(hexOf(out), "c3a9");
    EXPECT_EQ(log.messageText(), "");

    // A name nobody knows is read as UTF-8, and says so whatever the verbosity.
    out.clear();
    StringBuffer unknown("x-no-such-charset");
    EXPECT_TRUE(conv.convertFromCharset(unknown, 1252, bytesAt("\xC3\xA9"), 2, out, log));
    EXPECT_EQ(hexOf(out), "e9");
    EXPECT_EQ(log.messageText(), "E:Unrecognized fromCharset\nD:charsetName=x-no-such-charset\n");
    EXPECT_TRUE(unknown.equals("x-no-such-charset")); // the caller's name is left as it was

    out.clear();
    // A3 tells the Latin pages apart: in ISO 8859-2 it is U+0141, hence C5 81, where ISO 8859-1
    // has the pound sign.
    EXPECT_TRUE(conv.convertFromCharsetName("iso-8859-2", 65001, bytesAt("\xA3"), 1, out, log));
    EXPECT_EQ(hexOf(out), "c581");
    out.clear();
    EXPECT_TRUE(conv.convertToCharset(65001, StringBuffer("iso-8859-2"), bytesAt("\xC5\x81"), 2, out, log));
    EXPECT_EQ(hexOf(out), "a3");
    out.clear();
    // An unknown target name falls back to UTF-8 just as an unknown source name does, and the call
    // still succeeds.
    EXPECT_TRUE(conv.convertToCharset(1252, StringBuffer("no-such"), bytesAt("\xE9"), 1, out, log));
    EXPECT_EQ(hexOf(out), "c3a9");
}

TEST(CharsetEntries, Preambles) {
    // The preamble follows the target: EF BB BF for UTF-8, FE FF for 1201, FF FE for 1200, and
    // none for 28591. Target 0 keeps the text in its source page, so the 1252 byte stays as it is,
    // while UTF-8 text keeps its bytes but still gains its preamble.
    const struct {
        int from, to;
        const char *expect;
    } cases[] = {
        {1252, 65001, "efbbbfc3a9"}, {1252, 1201, "feff00e9"}, {1252, 1200, "fffee900"},
        {1252, 28591, "e9"},         {1252, 0, "e9"},          {65001, 0, "efbbbfc3a9"},
    };
    for (const auto &c : cases) {
        EncodingConvert conv;
        sarvik::LogNull log;
        DataBuffer out;
        // The same letter is one byte in 1252 and two in UTF-8, so the length passed below has to
        // follow the source page.
        const char *text = c.from == 65001 ? "\xC3\xA9" : "\xE9";
        EXPECT_TRUE(conv.convertWithPreamble(c.from, c.to, bytesAt(text), c.from == 65001 ? 2 : 1, out, log));
        EXPECT_EQ(hexOf(out), c.expect) << c.from << " to " << c.to;
    }
    EncodingConvert conv;
    sarvik::LogNull log;
    DataBuffer out;
    EXPECT_TRUE(conv.convertToCharsetWithPreamble(1252, StringBuffer("utf-16be"), bytesAt("\xE9"), 1, out, log));
    EXPECT_EQ(hexOf(out), "feff00e9");
}

TEST(CharsetEntries, AnsiEntriesFollowTheProcessPage) {
    // 1251 is not the built-in default, so a conversion that ignored the process page would turn
    // C0 into a Latin letter and fail.
    AnsiPage page(1251);
    EncodingConvert conv;
    sarvik::LogNull log;
    DataBuffer out;
    EXPECT_TRUE(conv.ansiToCodePage(65001, bytesAt("\xC0"), 1, out, log));
    EXPECT_EQ(hexOf(out), "d090"); // Cyrillic capital A
    out.clear();
    EXPECT_TRUE(conv.codePageToAnsi(65001, bytesAt("\xD0\x90"), 2, out, log));
    EXPECT_EQ(hexOf(out), "c0");
}

// Verbose logs get the steps' lines; quiet logs get none.
TEST(CharsetEntries, LogLines) {
    RecordingLog quiet;
    EncodingConvert conv;
    DataBuffer out;
    // Page 20000 has no table here, so the conversion fails; even so, a log that is not verbose
    // stays without messages.
    EXPECT_FALSE(conv.EncConvert(20000, 65001, bytesAt("A"), 1, out, quiet));
    // The result is ignored because just the log matters here. FF can never occur in valid UTF-8,
    // so this takes the path for invalid input.
    conv.EncConvert(65001, 1252, bytesAt("\xFF"), 1, out, quiet);
    EXPECT_EQ(quiet.messageText(), "");

    RecordingLog verbose;
    verbose.setVerbose(true);
    EXPECT_FALSE(conv.EncConvert(20000, 65001, bytesAt("A"), 1, out, verbose));
    EXPECT_NE(verbose.messageText().find("D:fromCodePage=20000\nD:toCodePage=65001\n"), std::string::npos)
        << verbose.all();
    // Neither page is UTF-16, so the conversion runs in two steps through it, and the first step
    // is the one that fails for page 20000.
    EXPECT_NE(verbose.messageText().find("I:Converting to utf-8 using utf-16 as a pivot table...\n"),
              std::string::npos);
    EXPECT_NE(verbose.messageText().find("E:convertToUnicodeHC failed.\n"), std::string::npos);

    // Without this the search below could match lines left by the previous conversion.
    verbose.clear();
    conv.EncConvert(65001, 1200, bytesAt("\xFF\xFE"), 2, out, verbose);
    EXPECT_NE(
        verbose.messageText().find("E:Found invalid utf-8 when trying to convert to utf-16.\nD:m_errorAction=0\n"),
        std::string::npos)
        << verbose.all();
}

TEST(StringBufferConvert, ConvertEncodingAndItsShortcuts) {
    // Page 0, equal pages and us-ascii sources return success without touching the text, even when
    // it holds the byte E9. Page 437 is skipped just for 7-bit text: "abc" stays, while 82
    // converts to C3 A9. A character the target lacks, such as U+30A2 in 1252, is dropped and the
    // result is false, but the rest of the text is kept.
    const struct {
        const char *name;
        const char *text;
        int from, to;
        const char *expect; // hex
        bool ok;
    } cases[] = {
        {"empty text", "", 1252, 65001, "", true},
        {"code page 0", "\xE9", 0, 65001, "e9", true},
        {"equal pages", "\xE9", 1252, 1252, "e9", true},
        {"us-ascii to UTF-8 is left alone", "A\xE9", 20127, 65001, "41e9", true},
        {"us-ascii to 28605 is left alone", "A\xE9", 20127, 28605, "41e9", true},
        {"7-bit 437 to UTF-8 is left alone", "abc", 437, 65001, "616263", true},
        {"8-bit 437 converts", "\x82", 437, 65001, "c3a9", true},
        {"1252 to UTF-8", "\xE9\x80", 1252, 65001, "c3a9e282ac", true},
        {"UTF-8 to 1252, lossy", "a\xE3\x82\xA2", 65001, 1252, "61", false},
        {"a page without a table empties the text", "abc", 20000, 65001, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StringBuffer sb(c.text);
        sarvik::LogNull log;
        EXPECT_EQ(sb.convertEncoding(c.from, c.to, log), c.ok);
        EXPECT_EQ(hexOf(sb), c.expect);
    }
}

TEST(StringBufferConvert, AnsiConversions) {
    AnsiPage page(1252);
    // The text is an accented e and a euro sign, which 1252 holds as E9 80. The calls below go
    // back and forth on the same buffer, so each one starts from the previous result.
    StringBuffer sb("\xC3\xA9\xE2\x82\xAC");
    EXPECT_TRUE(sb.utf8ToAnsi());
    EXPECT_EQ(hexOf(sb), "e980");
    EXPECT_TRUE(sb.ansiToUtf8());
    EXPECT_EQ(hexOf(sb), "c3a9e282ac");
    EXPECT_TRUE(sb.convertToAnsi(65001));
    EXPECT_EQ(hexOf(sb), "e980");
    // UTF-16 output contains a zero byte, so the buffer has to be read by its length and not as a
    // C string.
    EXPECT_TRUE(sb.ansiToCodePage(1200));
    EXPECT_EQ(hexOf(sb), "e900ac20");

    // The conversion is done even though it reports a loss: the character without a 1252 form
    // disappears and "a" remains.
    StringBuffer lossy("a\xE3\x82\xA2");
    EXPECT_FALSE(lossy.utf8ToAnsi());
    EXPECT_EQ(hexOf(lossy), "61");

    // Each 4-byte piece has two accented letters that grow to two bytes, giving 6 bytes. The 800
    // bytes therefore become 1200, and the buffer has to grow while it is converted in place.
    StringBuffer longText;
    for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(longText.append("\xE9t\xE9 "));
    EXPECT_TRUE(longText.ansiToUtf8());
    EXPECT_EQ(longText.getSize(), 200u * 6);
}

TEST(StringBufferConvert, CountImprobableAnsi) {
    StringBuffer sb("a\xE9\x81\xB0\xA4\x80\xBF\xAE");
    // Both counters start at 99, so the call has to set them and not add to them. The "a" is left
    // out of the high count, and 80, AE and E9 count as high but not as improbable.
    uint32_t high = 99, improbable = 99;
    sb.countImprobableAnsi(high, improbable);
    EXPECT_EQ(high, 7u);
    EXPECT_EQ(improbable, 4u); // 81, B0, A4, BF
}
