/*
 * Checks the mapping between encoding names and numeric ids in both directions. Tables of names go
 * through encodingNameToId and parseEncodingName, which also reports an escape style and a letter
 * case through its output pointers. The last test runs the other way, taking names from
 * encodingIdToName and parsing them back to the id they came from.
 */
#include <gtest/gtest.h>

#include <string>

#include "sdk/codecs/encodingids.h"

using namespace sarvik;

// A null name gives 1, as base64 does, while an empty or blank one gives 0, the same as the
// unlisted utf-8. Case, outer spaces and the choice of dash or underscore make no difference in
// these names.
TEST(EncodingIds, NamesInTheirUsualSpellings) {
    struct {
        const char *name;
        int id;
    } cases[] = {
        {nullptr, 1},
        {"", 0},
        {"   ", 0},
        {"BASE-64", 1},
        {"base64url", 20},
        {"Base58Check", 17},
        {"base_32", 7},
        {"base64_mime", 24},
        {"b", 16},
        {"B", 16},
        {"q", 15},
        {"QP", 2},
        {"quoted-printable", 2},
        {"hex-lower", 25},
        {"hex_lower", 25},
        {"Hexadecimal", 3},
        {" hex ", 3},
        {"us-ascii", 6},
        {"ascii", 6},
        {"ascii85", 26},
        {"ANSI", 6},
        {"url", 4},
        {"URL_OAUTH", 14},
        {"url_rfc3986", 13},
        {"url-rfc1738", 4}, // the dash goes before the comparison
        {"modBase64", 10},
        {"thumbprint", 18},
        {"fingerprint-sha1", 18},
        {"declist", 23},
        {"decimal", 19},
        {"uuencode", 8},
        {"json", 22},
        {"eda", 21},
        {"unicodeescape", 28},
        {"utf-8", 0},
        {"base", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(encodingNameToId(c.name), c.id) << (c.name ? c.name : "(null)");
}

TEST(EncodingIds, UnicodeEscapeStylesAndCase) {
    struct {
        const char *name;
        int id, style;
        bool upper;
    } cases[] = {
        {"unicodeescapeall-curly-upper", 27, 1, true}, {"unicodeescape", 28, 0, false},
        {"UnicodeEscape-Plus", 28, 2, false},          {"unicodeescape htmlhex", 28, 3, false},
        {"unicodeescape_htmldec_upper", 28, 4, true},  {"unicodeescapeall-angle", 27, 5, false},
    };
    // Both outputs start with wrong values, 9 and the opposite case, so a parse that leaves one
    // unwritten fails.
    for (const auto &c : cases) {
        int style = 9;
        bool upper = !c.upper;
        EXPECT_EQ(parseEncodingName(c.name, &style, &upper), c.id) << c.name;
        EXPECT_EQ(style, c.style) << c.name;
        EXPECT_EQ(upper, c.upper) << c.name;
    }
    // Outputs are reset for every name, escape or not.
    int style = 3;
    bool upper = true;
    EXPECT_EQ(parseEncodingName("hex", &style, &upper), 3);
    EXPECT_EQ(style, 0);
    EXPECT_FALSE(upper);
}

TEST(EncodingIds, EveryNamedIdParsesBack) {
    for (int id = 1; id <= 26; ++id) {
        const std::string name = encodingIdToName(id);
        // These two ids share the fallback name base64, which parses to 1, so they cannot round
        // trip.
        if (id == 5 || id == 9) {
            EXPECT_EQ(name, "base64");
            continue;
        }
        EXPECT_EQ(encodingNameToId(name.c_str()), id) << name;
    }
    for (int id : {0, 5, 9, 27, 28, 99, -1})
        EXPECT_STREQ(encodingIdToName(id), "base64") << id;
    EXPECT_STREQ(encodingIdToName(15), "q");
    EXPECT_STREQ(encodingIdToName(10), "modBase64");
}
