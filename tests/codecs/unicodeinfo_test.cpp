// Script counts and the charset suggested for a text.
#include "sdk/codecs/unicodeinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "sdk/codecs/charsetnames.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/logger.h"
#include "sdk/core/xstring.h"

using namespace sarvik;

namespace {

// The code page suggested for a UTF-16 text (0 when the charset is cleared).
int suggest(const std::u16string &text, const char *preferred = nullptr, std::string *logText = nullptr) {
    UnicodeInfo info;
    info.countScripts(text.data(), static_cast<int32_t>(text.size()));
    XString x;
    x.appendUtf16N(text.data(), static_cast<uint32_t>(text.size()));
    DataBuffer utf8;
    EXPECT_TRUE(utf8.append(x.getUtf8(), x.getSizeUtf8()));
    _svCharset out;
    out.setByCodePage(1252); // something to be replaced or cleared
    _svLogger log;
    log.setVerbose(true);
    info.SuggestCharset(out, preferred, utf8, log);
    if (logText) {
        StringBuffer sb;
        log.getLogText(sb);
        *logText = sb.getString();
    }
    return out.getCodePage();
}

} // namespace

TEST(UnicodeInfo, CountsEachUnitOnceByScript) {
    // A, é, Œ, ō (Baltic), ğ (Turkish), ř (Central European), U+0301 (Vietnamese), U+0302 (ignored),
    // U+0330 (unknown), Ω, Ж, א, ع, ก, 가, 中, あ, ⼀ (Kangxi: Japanese), U+3000 (ignored), 㐀, ᄀ,
    // ạ, क, ল, ລ, ༀ, က, Ⴀ, “ (Latin-1 punctuation), U+2030, U+2060 (unknown), ™, a lone surrogate.
    const std::u16string text = u"A\u00E9\u0152\u014D\u011F\u0159\u0301\u0302\u0330\u03A9\u0416\u05D0\u0639\u0E01"
                                u"\uAC00\u4E2D\u3042\u2F00\u3000\u3400\u1100\u1EA1\u0915\u09B2\u0EA5\u0F00\u1000"
                                u"\u10A0\u201C\u2030\u2060\u2122\xD800";
    UnicodeInfo info;
    info.countScripts(text.data(), static_cast<int32_t>(text.size()));
    EXPECT_EQ(info.total, static_cast<int32_t>(text.size()));
    EXPECT_EQ(info.ascii, 1);
    EXPECT_EQ(info.latin1, 5); // é Œ “ ‰ ™
    EXPECT_EQ(info.baltic, 1);
    EXPECT_EQ(info.turkish, 1);
    EXPECT_EQ(info.centralEuropean, 1);
    EXPECT_EQ(info.vietnamese, 2);
    EXPECT_EQ(info.unknown, 3); // U+0330, U+2060, the surrogate
    EXPECT_EQ(info.greek, 1);
    EXPECT_EQ(info.cyrillic, 1);
    EXPECT_EQ(info.hebrew, 1);
    EXPECT_EQ(info.arabic, 1);
    EXPECT_EQ(info.thai, 1);
    EXPECT_EQ(info.korean, 2);
    EXPECT_EQ(info.chinese, 2);
    EXPECT_EQ(info.japanese, 2);
    EXPECT_EQ(info.devanagari, 1);
    EXPECT_EQ(info.bengali, 1);
    EXPECT_EQ(info.lao, 1);
    EXPECT_EQ(info.tibetan, 1);
    EXPECT_EQ(info.myanmar, 1);
    EXPECT_EQ(info.georgian, 1);
    // Every unit but the two ignored ones was counted somewhere.
    const int32_t counted = info.ascii + info.latin1 + info.baltic + info.turkish + info.centralEuropean +
                            info.vietnamese + info.unknown + info.greek + info.cyrillic + info.hebrew + info.arabic +
                            info.thai + info.korean + info.chinese + info.japanese + info.devanagari + info.bengali +
                            info.lao + info.tibetan + info.myanmar + info.georgian;
    EXPECT_EQ(counted, info.total - 2);

    info.countScripts(nullptr, 5); // counters zeroed, total kept as given
    EXPECT_EQ(info.total, 5);
    EXPECT_EQ(info.ascii, 0);
}

TEST(UnicodeInfo, SuggestsTheSmallestCharsetThatHoldsTheText) {
    struct Case {
        const char *what;
        std::u16string text;
        int codePage;
    } cases[] = {
        {"German", u"Gr\u00FC\u00DFe", 28591},
        {"Czech", u"Dvo\u0159\u00E1k", 28592},
        {"Czech with a Baltic-listed letter", u"\u017Elu\u0165ou\u010Dk\u00FD", 65001},
        {"Polish (Baltic letters)", u"\u0141\u00F3d\u017A", 65001},
        {"Cyrillic", u"\u041F\u0440\u0438\u0432\u0435\u0442", 28595},
        {"Cyrillic with an e-acute", u"\u041F\u0440\u0438\u00E9", 65001},
        {"Cyrillic and Greek", u"\u041F\u0440\u03A9", 65001},
        {"Greek", u"\u039A\u03B1\u03BB\u03B7\u03BC\u03AD\u03C1\u03B1", 28597},
        {"Hebrew", u"\u05E9\u05DC\u05D5\u05DD", 28598},
        {"Arabic", u"\u0633\u0644\u0627\u0645", 28596},
        {"Thai", u"\u0E2A\u0E27\u0E31\u0E2A", 874},
        {"Japanese", u"\u3053\u3093\u306B\u3061\u306F\u65E5\u672C", 932},
        {"Korean", u"\uC548\uB155", 949},
        {"Latin-1 and Central European", u"\u00E0 \u0159", 65001}, // à is not in ISO-8859-2
        {"Japanese with an emoji", u"\u3042\U0001F600", 65001},    // 932 would lose the emoji
        {"Chinese and Cyrillic", u"\u4E2D\u6587\u0416", 936},
        {"ASCII", u"plain", 0},
        {"empty", u"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(suggest(c.text), c.codePage);
    }
}

TEST(UnicodeInfo, PreferredCharsetWinsWhenTheTextFits) {
    std::string log;
    EXPECT_EQ(suggest(u"Gr\u00FC\u00DFe", "windows-1252", &log), 1252);
    EXPECT_NE(log.find("preferredCharset: windows-1252"), std::string::npos);
    EXPECT_NE(log.find("preferredCodePage: 1252"), std::string::npos);
    EXPECT_EQ(suggest(u"\u041F\u0440", "iso-8859-1"), 28595); // does not fit: the counts decide
    EXPECT_EQ(suggest(u"abc", "utf-8"), 65001);
    EXPECT_EQ(suggest(u"abc", "no-such-charset"), 0);
}

TEST(UnicodeInfo, VerboseLogListsTheNonZeroCounts) {
    std::string log;
    EXPECT_EQ(suggest(u"ab\u041F\u0416", nullptr, &log), 28595);
    EXPECT_NE(log.find("  SuggestCharset"), std::string::npos); // timed under verbose logging: "(Nms)" may follow
    EXPECT_NE(log.find("NumCyrillic: 2"), std::string::npos);
    EXPECT_NE(log.find("NumAscii: 2"), std::string::npos);
    EXPECT_EQ(log.find("NumGreek"), std::string::npos);
}
