/*
 * Checks the mapping between charset names and code page numbers in both directions, and the
 * charset object built on it. A sweep over the numbers collects the canonical names, which feed
 * both the round-trip test and a comparison with Python and iconv. The ANSI and OEM pages are
 * process-wide state that some names resolve to, so tests that depend on them pin them first and
 * release them at the end. The test of the environment variables saves and restores those as well.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/testsupport.h"
#include "platform/os/codepage.h"
#include "sdk/codecs/charsetnames.h"
#include "sdk/codecs/codepagetables.h"
#include "sdk/core/log.h"

using namespace sarvik;

namespace {

// Pins the process code pages for one test.
class CodePages {
public:
    CodePages(int ansi, int oem) { platform::setCodePages(ansi, oem); }
    // Zeros remove the pin, after which the environment variables or the built-in defaults apply
    // again.
    ~CodePages() { platform::setCodePages(0, 0); }
};

// The library rewrites the buffer while it looks the name up, so the same call yields both the
// number and the normalised spelling.
int lookup(const char *name, std::string *normalised = nullptr) {
    StringBuffer sb(name);
    const int cp = charsetNameToCodePage(sb);
    if (normalised) *normalised = sb.getString();
    return cp;
}

std::string nameOf(int codePage, bool *ok = nullptr) {
    // The buffer starts with other text, so a lookup that finds no name must still replace what
    // was there.
    StringBuffer sb("stale");
    const bool r = codePageToCharsetName(codePage, sb);
    if (ok) *ok = r;
    return sb.getString();
}

// Every number with a canonical name, with that name.
std::map<int, std::string> canonicalNames() {
    std::map<int, std::string> out;
    // Starting at 100 leaves out the small numbers that stand for encodings such as base64 and
    // hex, and with them the real page 37, which is handled separately below.
    for (int cp = 100; cp <= 65535; ++cp) {
        bool ok = false;
        std::string name = nameOf(cp, &ok);
        if (ok) out[cp] = name;
    }
    return out;
}

} // namespace

TEST(CharsetNames, NormalisationBeforeLookup) {
    // 1250 differs from the default 1252, so a name that resolves to the ANSI page can be told
    // from one that resolves to a fixed page.
    CodePages pin(1250, 852);
    // Normalising trims spaces and quotes, lowers the case, turns underscores into hyphens and
    // cuts out "bom-" or "no-bom-" even in the middle: "utf-bom-8" becomes "utf-8". The lookup
    // then runs on that form. "hex-lower-whatever" is matched by its beginning and keeps its tail
    // in the buffer. A name that is not recognised gives 0.
    struct {
        const char *name;
        int codePage;
        const char *normalised;
    } cases[] = {
        {"  ISO_8859-1 \r\n", 28591, "iso-8859-1"},
        {"\"utf-8\"", 65001, "utf-8"},
        {"'UTF-8'", 65001, "utf-8"},
        {"utf-bom-8", 65001, "utf-8"},
        {"no-bom-utf-16", 1200, "utf-16"},
        {"Shift_JIS", 932, "shift-jis"},
        {"KS_C_5601-1987", 949, "ks-c-5601-1987"},
        {"ISO-8859-8 Visual", 28598, "iso-8859-8 visual"},
        {"hexidecimal", 3, "hexidecimal"},
        {"Quoted-Printable", 2, "quoted-printable"},
        {"hex-lower-whatever", 25, "hex-lower-whatever"},
        {"hex_lower", 25, "hex-lower"},
        {"base64_mime", 24, "base64-mime"},
        {"url_oauth", 14, "url-oauth"},
        {"THUMBPRINT", 18, "thumbprint"},
        {"euc-jp", 51932, "euc-jp"},
        {"gb18030", 936, "gb18030"},
        {"utf-32", 12000, "utf-32"},
        {"iso-2022-jp", 50220, "iso-2022-jp"},
        {"csiso2022jp", 50220, "csiso2022jp"},
        {"ebcdic-latin9--euro", 20924, "ebcdic-latin9--euro"},
        {"x-user-defined", 50000, "x-user-defined"},
        {"cp930", 50930, "cp930"},
        // Short names and "ansi" are the process ANSI code page, whatever they might abbreviate.
        {"qp", 1250, "qp"},
        {"us", 1250, "us"},
        {"UU", 1250, "uu"},
        {"l1", 1250, "l1"},
        {"", 1250, ""},
        {"ANSI", 1250, "ansi"},
        {"utf-9", 0, "utf-9"},
        {"latin-10", 0, "latin-10"},
    };
    for (const auto &c : cases) {
        std::string normalised;
        EXPECT_EQ(lookup(c.name, &normalised), c.codePage) << c.name;
        EXPECT_EQ(normalised, c.normalised) << c.name;
        // A fresh buffer is needed because the lookup above rewrote its own copy; the yes-or-no
        // test has to cope with the raw spelling too.
        StringBuffer sb(c.name);
        EXPECT_EQ(isKnownCharsetName(sb), c.codePage != 0) << c.name;
    }
}

TEST(CharsetNames, CanonicalNamesOfCodePagesAndIds) {
    // Several numbers can share a name: 20932 and 51932 are both euc-jp, and 1 and 5 are both
    // base64. Canonical names may keep underscores, as in shift_jis, although lookup normalises
    // them to hyphens. 51950 has no canonical name even though the name euc-tw leads to it.
    struct {
        int codePage;
        bool ok;
        const char *name;
    } cases[] = {
        {20932, true, "euc-jp"},
        {51932, true, "euc-jp"},
        {65005, true, "utf-32"},
        {12345, false, ""},
        {1, true, "base64"},
        {37, true, "ibm037"},
        {5, true, "base64"},
        {0, false, ""},
        {-1, false, ""},
        {949, true, "ks_c_5601-1987"},
        {932, true, "shift_jis"},
        {709, false, ""},
        {51950, false, ""},
        {65001, true, "utf-8"},
        {1252, true, "windows-1252"},
        {57011, true, "x-iscii-pa"},
        {25, true, "hexlower"},
    };
    for (const auto &c : cases) {
        // ok starts as the opposite of the expected answer, so a value that was not written fails
        // the check.
        bool ok = !c.ok;
        EXPECT_EQ(nameOf(c.codePage, &ok), c.name) << c.codePage;
        EXPECT_EQ(ok, c.ok) << c.codePage;
    }
}

TEST(CharsetNames, EveryCanonicalNameLeadsBack) {
    // Names shared by two numbers lead to the one the rest of the system converts with.
    const std::map<int, int> leadsElsewhere = {{20932, 51932}, {50221, 50220}, {50222, 50220},
                                               {54936, 936},   {65005, 12000}, {65006, 12001}};
    const std::map<int, std::string> names = canonicalNames();
    // The exact count is pinned, so adding or removing a canonical name between 100 and 65535 has
    // to be matched here.
    EXPECT_EQ(names.size(), 146u); // 37 is below the loop's start
    for (const auto &[cp, name] : names) {
        // For 20932 the name is euc-jp, which leads to 51932, so the exception table supplies the
        // expected number; a page not listed there must come back as itself.
        auto it = leadsElsewhere.find(cp);
        EXPECT_EQ(lookup(name.c_str()), it == leadsElsewhere.end() ? cp : it->second) << name;
    }
}

TEST(CharsetObject, SetByName) {
    // The two pages differ, so "oEm" giving 850 and "Ansi" giving 1252 shows that each name reads
    // its own setting.
    CodePages pin(1252, 850);
    // A lower-case "bom" prefix sets the preference to 1 and "no-bom" sets it to 2, followed by
    // either a hyphen or a colon; without a prefix the starting value stays. The preference is
    // stored before the name is looked up, so "bom-nonsense" fails and still leaves 1. "default"
    // and "x-user-defined" are special in exactly this spelling; in other casing they go through
    // the normal lookup, which rejects "Default" and gives 50000 for "X-User-Defined". A number
    // written as text is not accepted.
    struct {
        const char *text;
        int startBom;
        bool ok;
        int codePage;
        const char *name;
        int bom;
    } cases[] = {
        {nullptr, 0, true, 1252, "windows-1252", 0},
        {"", 0, true, 1252, "windows-1252", 0},
        {"bom-utf-8", 0, true, 65001, "utf-8", 1},
        {"bom:UTF8", 2, true, 65001, "utf-8", 1},
        {"no-bom:utf-16", 0, true, 1200, "unicode", 2},
        {"no-bom-utf-16be", 1, true, 1201, "unicodefffe", 2},
        {"BOM-utf-8", 2, true, 65001, "utf-8", 2}, // the prefix is case-sensitive; lookup drops it
        {"default", 1, true, 0, "", 1},
        {"Default", 0, false, 0, "", 0},
        {"x-user-defined", 0, true, 0, "", 0},
        {"X-User-Defined", 0, true, 50000, "", 0},
        {"oEm", 0, true, 850, "ibm850", 0},
        {"Ansi", 0, true, 1252, "windows-1252", 0},
        {"euc-tw", 0, true, 51950, "", 0},
        {"20932", 0, false, 0, "", 0},
        {"bom-nonsense", 0, false, 0, "", 1},
        {"latin1", 0, true, 28591, "iso-8859-1", 0},
        {"hex", 0, true, 3, "hex", 0},
    };
    for (const auto &c : cases) {
        _svCharset cs;
        // Without an earlier page, a failed call that forgot to reset the number and name would
        // look correct.
        cs.setByCodePage(65001); // every case starts from a charset already set
        cs.m_bomPreference = c.startBom;
        EXPECT_EQ(cs.setByName(c.text), c.ok) << (c.text ? c.text : "(null)");
        EXPECT_EQ(cs.getCodePage(), c.codePage) << (c.text ? c.text : "(null)");
        EXPECT_STREQ(cs.getName(), c.name) << (c.text ? c.text : "(null)");
        EXPECT_EQ(cs.m_bomPreference, c.bom) << (c.text ? c.text : "(null)");
    }
}

TEST(CharsetObject, SetByCodePageCopyAndClear) {
    _svCharset cs;
    EXPECT_EQ(cs.getCodePage(), 0);
    EXPECT_STREQ(cs.getName(), "");
    cs.m_bomPreference = 2;
    cs.setByCodePage(28605);
    EXPECT_TRUE(cs.nameEquals("iso-8859-15"));
    // nameEquals compares case exactly, unlike the lookup by name.
    EXPECT_FALSE(cs.nameEquals("ISO-8859-15"));
    _svCharset copy;
    copy.copyFrom(cs);
    EXPECT_EQ(copy.getCodePage(), 28605);
    EXPECT_STREQ(copy.getName(), "iso-8859-15");
    EXPECT_EQ(copy.m_bomPreference, 2);
    // An unknown number does not leave the previous charset in place: the page goes back to 0.
    cs.setByCodePage(12345);
    EXPECT_EQ(cs.getCodePage(), 0);
    EXPECT_STREQ(cs.getName(), "");
    copy.clear();
    EXPECT_EQ(copy.getCodePage(), 0);
    EXPECT_STREQ(copy.getName(), "");
    // clear resets the page and name but keeps the byte order mark preference, which is a separate
    // choice of the caller.
    EXPECT_EQ(copy.m_bomPreference, 2);
}

TEST(ProcessCodePages, DefaultsEnvironmentAndSetter) {
    const char *oldAnsi = std::getenv("SARVIK_ANSI_CODEPAGE");
    const char *oldOem = std::getenv("SARVIK_OEM_CODEPAGE");
    // The values are copied because the pointers from getenv need not stay valid once the
    // environment changes. The old pointers serve afterwards just to tell whether a variable was
    // set.
    const std::string savedAnsi = oldAnsi ? oldAnsi : "", savedOem = oldOem ? oldOem : "";
    unsetenv("SARVIK_ANSI_CODEPAGE");
    unsetenv("SARVIK_OEM_CODEPAGE");
    EXPECT_EQ(platform::getAnsiCodePage(), 1252);
    EXPECT_EQ(platform::getOemCodePage(), 850);

    // The variable is read again on each call, so changing it takes effect at once. The whole
    // value must be a plausible number: 37 is accepted, but 12, trailing letters and a number too
    // large to hold fall back to 1252.
    struct {
        const char *value;
        int codePage;
    } cases[] = {{"1251", 1251}, {"37", 37}, {"65001", 65001}, {"12", 1252},
                 {"abc", 1252},  {"", 1252}, {"1251x", 1252},  {"99999999999999999999", 1252}};
    for (const auto &c : cases) {
        setenv("SARVIK_ANSI_CODEPAGE", c.value, 1);
        EXPECT_EQ(platform::getAnsiCodePage(), c.codePage) << c.value;
    }
    setenv("SARVIK_OEM_CODEPAGE", "437", 1);
    EXPECT_EQ(platform::getOemCodePage(), 437);
    {
        // A page set in the program wins over the environment, where the ANSI variable still holds
        // the last value of the loop and the OEM one holds 437.
        CodePages pin(1253, 737);
        EXPECT_EQ(platform::getAnsiCodePage(), 1253);
        EXPECT_EQ(platform::getOemCodePage(), 737);
        EXPECT_EQ(lookup("ansi"), 1253);
    }
    EXPECT_EQ(platform::getOemCodePage(), 437);

    // Later tests in the same process read these variables too. One that was not set is removed
    // again, since an empty value is not the same as none.
    if (oldAnsi)
        setenv("SARVIK_ANSI_CODEPAGE", savedAnsi.c_str(), 1);
    else
        unsetenv("SARVIK_ANSI_CODEPAGE");
    if (oldOem)
        setenv("SARVIK_OEM_CODEPAGE", savedOem.c_str(), 1);
    else
        unsetenv("SARVIK_OEM_CODEPAGE");
}

// The canonical names against Python's codecs and iconv: a name either of them knows must be the
// charset of its number. Where Python decodes it and a single-byte table exists, every byte both
// map must agree (the C1 range is left out: the Windows tables put extra characters there).
TEST(CharsetNames, CanonicalNamesAgreeWithPythonAndIconv) {
    if (!testsupport::haveProgram("/usr/bin/python3")) SKIP_OR_FAIL() << "/usr/bin/python3 not found";
    const std::map<int, std::string> names = canonicalNames();
    testsupport::TempDir dir;
    // Page 37 lies below the sweep, so its name is added by hand here and again in byName.
    std::string input = "ibm037\n";
    for (const auto &[cp, name] : names)
        input += name + "\n";
    FILE *f = fopen(dir.file("names.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    int rc = 0;
    std::istringstream out(testsupport::runCommand(
        "/usr/bin/python3 '" SARVIK_SOURCE_DIR "/tests/codecs/charset_oracle.py' < '" + dir.file("names.txt") + "'",
        &rc));
    ASSERT_EQ(rc, 0);

    std::map<std::string, std::vector<std::string>> verdicts;
    std::string line;
    // Each answer line is a name followed by its words: first the tool that knows it, or "none",
    // and for a Python codec possibly a value for each byte.
    while (std::getline(out, line)) {
        std::istringstream words(line);
        std::string name, word;
        words >> name;
        while (words >> word)
            verdicts[name].push_back(word);
    }
    std::map<std::string, int> byName;
    for (const auto &[cp, name] : names)
        byName.emplace(name, cp); // the lower number of a shared name
    byName["ibm037"] = 37;

    int known = 0, compared = 0;
    LogNull nolog;
    for (const auto &[name, cp] : byName) {
        const std::vector<std::string> &v = verdicts[name];
        // Indexing the map creates an empty entry for a name the script did not answer, so this
        // check has to come before v[0] is read.
        ASSERT_FALSE(v.empty()) << name;
        if (v[0] == "none") continue;
        ++known;
        // 257 words are the tool's name and 256 byte values. The table is loaded before it is
        // looked up, and pages without a single-byte table drop out here, though they still count
        // as known.
        if (v[0] != "python" || v.size() != 257 || !ensureToUnicodeTable(cp, nolog) || !toUnicodeLookup(cp)) continue;
        ++compared;
        const UnicodeLookup *ours = toUnicodeLookup(cp);
        for (int b = 0; b < 256; ++b) {
            // "-" marks a byte Python does not map, and a unit of 0 is treated as unmapped on our
            // side, which also skips byte 0 itself.
            if (v[1 + b] == "-" || ours->m_units[b] == 0) continue;
            const unsigned theirs = std::stoul(v[1 + b], nullptr, 16);
            if (theirs >= 0x80 && theirs <= 0x9F) continue;
            EXPECT_EQ(ours->m_units[b], theirs) << name << " (" << cp << ") byte " << b;
        }
    }
    // The names every tool knows must be among them; the rest are Windows-only names.
    for (const char *name : {"utf-8", "iso-8859-1", "windows-1252", "shift_jis", "gb2312", "big5", "koi8-r", "us-ascii",
                             "euc-kr", "utf-7", "ibm850", "macintosh", "iso-2022-jp"})
        EXPECT_NE(verdicts[name].empty() ? "none" : verdicts[name][0], "none") << name;
    // The loops above skip whatever cannot be compared, so these floors keep the test from passing
    // when hardly anything was.
    EXPECT_GT(known, 60);
    EXPECT_GT(compared, 30);
}
