// Every operation of XString's table: the result, which forms hold the value afterwards and the
// bytes of each valid form, once with ANSI = 1252 and once with ANSI = 54936, a page without a
// table here (so every conversion to or from ANSI fails).
#include <functional>

#include "common/codectest.h"
#include "common/testsupport.h"
#include "platform/os/codepage.h"
#include "sdk/core/xstring.h"

using codectest::hexOf;
using sarvik::DataBuffer;
using sarvik::StringBuffer;
using sarvik::XString;
using testsupport::toHex;

namespace {

// "é€A" in each form.
const char kUtf8[] = "\xC3\xA9\xE2\x82\xAC"
                     "A";
// The literal is split because A is a hex digit: in "\x80A" the escape would run on and take it
// in.
const char kAnsi[] = "\xE9\x80"
                     "A";
// Joined to a u literal, the unprefixed "A" becomes char16_t as well, so this is one array of
// three units and a terminator.
const char16_t kUtf16[] = u"\u00E9\u20AC"
                          "A";
const char32_t kUtf32[] = U"\u00E9\u20AC"
                          "A";
// These are macros, not constants, so that a row can join them to other literals: "78" UTF8_HEX is
// the value with an x in front.
#define UTF8_HEX "c3a9e282ac41"
#define ANSI_HEX "e98041"
// Bytes as they lie in memory, low byte first: U+20AC shows as ac20. The last 0000 is the
// terminator, so a row can put text in front of this macro but not behind it.
#define UTF16_HEX                                                                                                      \
    "e900ac204100"                                                                                                     \
    "0000"
#define UTF32_HEX                                                                                                      \
    "e9000000ac20000041000000"                                                                                         \
    "00000000"

// What a row expects: the operation's result, the valid forms ("U" UTF-8, "A" ANSI, "W" UTF-16 or
// "w" UTF-32, "-" for an invalid form) and the hex of each valid form (the wide form with its
// terminator).
struct Expect {
    // Rows often join further conditions to the call with &&, such as the source being empty
    // afterwards, so a mismatch here need not come from the operation's own return value.
    bool ok;
    const char *flags;
    // An empty string here has two uses: for an invalid form it is not compared, for a valid one
    // it demands empty text. "UA-" without hex therefore means that both narrow forms are valid
    // and empty.
    const char *utf8 = "";
    const char *ansi = "";
    const char *wide = "";
};

struct Row {
    const char *name;
    std::function<bool(XString &)> op; // sets up the value and runs the operation
    Expect under1252;
    // A row's {} leaves flags null, which is what the test looks for. A row whose result alone
    // differs must still spell out its flags and hex, as "getAnsi that loses a character stays
    // invalid" does.
    Expect underTableless; // flags empty: as under 1252
};

std::string flagsOf(const XString &x) {
    std::string f;
    f += x.isUtf8Valid() ? 'U' : '-';
    f += x.isAnsiValid() ? 'A' : '-';
    f += !x.isWideValid() ? '-' : x.isWideUtf16() ? 'W' : 'w';
    return f;
}

// Reads only the forms that are valid, so nothing is converted by looking.
void expectForms(XString &x, const Expect &e) {
    // Compared as text, since flagsOf returns a std::string. A mismatch leaves only this function,
    // because the hex checks would mean little with the wrong forms; the loop over the rows goes
    // on.
    ASSERT_EQ(flagsOf(x), e.flags);
    if (x.isUtf8Valid()) {
        EXPECT_EQ(hexOf(x.getUtf8Sb()), e.utf8) << "UTF-8 form";
    }
    if (x.isAnsiValid()) {
        EXPECT_EQ(hexOf(x.getAnsiSb()), e.ansi) << "ANSI form";
    }
    // The kind must be known before reading: asking a UTF-32 value for UTF-16 replaces its wide
    // form, as the row "getUtf16 replaces UTF-32" shows.
    if (x.isWideValid() && x.isWideUtf16()) {
        // The size of this buffer includes the two-byte terminator, so a valid but empty wide form
        // reads as 0000, not as an empty string.
        const DataBuffer &w = x.getUtf16Db();
        EXPECT_EQ(toHex(w.getData(), w.getSize()), e.wide) << "UTF-16 form";
    } else if (x.isWideValid()) {
        // Only a pointer comes back, so the length is found by looking for the zero unit. Three
        // characters give n = 3 and 4 * (3 + 1) = 16 bytes, terminator included.
        const char32_t *p = x.getUtf32();
        size_t n = 0;
        while (p[n])
            ++n;
        EXPECT_EQ(toHex(reinterpret_cast<const uint8_t *>(p), 4 * (n + 1)), e.wide) << "UTF-32 form";
    }
}

// Returns the caller's own buffer, so a row can fill it within the call and afterwards check
// whether the operation emptied it. The length is passed because the bytes may contain zeros.
// EXPECT is used since ASSERT needs a function returning void.
DataBuffer &fill(DataBuffer &db, const char *bytes, size_t n) {
    db.clear();
    EXPECT_TRUE(db.append(bytes, n));
    return db;
}

const std::vector<Row> &rows() {
    // Built on the first call and shared by both code page runs. The lambdas capture nothing and
    // set up all they need, so each can run again.
    static const std::vector<Row> table = {
        // Construction and resetting.
        {"new value", [](XString &) { return true; }, {true, "UA-"}, {}},
        {"constructor from UTF-8",
         [](XString &x) {
             // The operation receives a value that already exists, so the constructor is tried on
             // y and its forms are carried over by the copy.
             XString y(kUtf8);
             return x.copyFromX(y);
         },
         {true, "U--", UTF8_HEX},
         {}},
        {"clear",
         [](XString &x) {
             x.setFromUtf8(kUtf8);
             // Makes a wide form valid next to the UTF-8 one, so the row shows that clear drops
             // it.
             x.getUtf16();
             x.clear();
             return true;
         },
         {true, "UA-"},
         {}},
        {"clearKeepMemory",
         [](XString &x) {
             x.setFromAnsi(kAnsi);
             x.getUtf32();
             x.clearKeepMemory();
             return true;
         },
         {true, "UA-"},
         {}},
        {"secureClear",
         [](XString &x) {
             x.setFromUtf16(kUtf16);
             x.secureClear();
             return true;
         },
         {true, "UA-"},
         {}},

        // Setting: one form becomes the value, nothing is converted.
        {"setFromUtf8", [](XString &x) { return x.setFromUtf8(kUtf8); }, {true, "U--", UTF8_HEX}, {}},
        {"setFromUtf8 skips a BOM",
         [](XString &x) {
             // Split for the same reason as kAnsi: a, b and c would be read as part of the escape.
             return x.setFromUtf8("\xEF\xBB\xBF"
                                  "abc");
         },
         {true, "U--", "616263"},
         {}},
        {"setFromUtf8 of null resets",
         [](XString &x) {
             // A new value already has the forms UA-, so without this text a call that did nothing
             // would pass too.
             x.setFromUtf8("x");
             return x.setFromUtf8(nullptr);
         },
         {true, "UA-"},
         {}},
        {"setFromUtf8N of a BOM alone",
         [](XString &x) { return x.setFromUtf8N("\xEF\xBB\xBF", 3); },
         {true, "U--", ""},
         {}},
        {"setFromUtf8N with first byte 0",
         [](XString &x) {
             x.setFromUtf8("x");
             // A zero first byte makes the text empty whatever length is given, and the value is
             // reset to UA-. A BOM alone, in the row above, leaves only the UTF-8 form valid.
             return x.setFromUtf8N("\0abcd", 5);
         },
         {true, "UA-"},
         {}},
        {"setFromUtf8N drops trailing NULs",
         [](XString &x) { return x.setFromUtf8N("ab\0\0", 4); },
         {true, "U--", "6162"},
         {}},
        {"setFromSbUtf8 skips a BOM",
         [](XString &x) {
             StringBuffer sb("\xEF\xBB\xBF"
                             "abc");
             // Six bytes are the mark and abc: setting copies and leaves the source whole, whereas
             // the take operations below empty it.
             return x.setFromSbUtf8(sb) && sb.getSize() == 6;
         },
         {true, "U--", "616263"},
         {}},
        {"takeSbUtf8 empties the source",
         [](XString &x) {
             StringBuffer sb(kUtf8);
             return x.takeSbUtf8(sb) && sb.isEmpty();
         },
         {true, "U--", UTF8_HEX},
         {}},
        {"takeSbUtf8 with a BOM",
         [](XString &x) {
             StringBuffer sb("\xEF\xBB\xBF"
                             "a");
             return x.takeSbUtf8(sb) && sb.isEmpty();
         },
         {true, "U--", "61"},
         {}},
        {"takeUtf8Db with a BOM",
         [](XString &x) {
             DataBuffer db;
             return x.takeUtf8Db(fill(db,
                                      "\xEF\xBB\xBF"
                                      "a",
                                      4)) &&
                    db.isEmpty();
         },
         {true, "U--", "61"},
         {}},
        {"takeUtf8Db adopts",
         [](XString &x) {
             DataBuffer db;
             return x.takeUtf8Db(fill(db, kUtf8, 6)) && db.isEmpty();
         },
         {true, "U--", UTF8_HEX},
         {}},
        {"setFromAnsi keeps a BOM",
         [](XString &x) {
             // In an ANSI page these three bytes are ordinary characters, so all six bytes stay.
             return x.setFromAnsi("\xEF\xBB\xBF"
                                  "abc");
         },
         {true, "-A-", "", "efbbbf616263"},
         {}},
        {"takeAnsiDb",
         [](XString &x) {
             DataBuffer db;
             return x.takeAnsiDb(fill(db, kAnsi, 3)) && db.isEmpty();
         },
         {true, "-A-", "", ANSI_HEX},
         {}},
        {"setFromCharStr as UTF-8",
         [](XString &x) { return x.setFromCharStr(kUtf8, true); },
         {true, "U--", UTF8_HEX},
         {}},
        {"setFromCharStr as ANSI",
         [](XString &x) { return x.setFromCharStr(kAnsi, false); },
         {true, "-A-", "", ANSI_HEX},
         {}},
        {"setFromUtf16", [](XString &x) { return x.setFromUtf16(kUtf16); }, {true, "--W", "", "", UTF16_HEX}, {}},
        {"setFromUtf16 of the empty text",
         [](XString &x) {
             x.setFromUtf8("x");
             // Empty wide text does not leave a valid empty wide form; it resets the value like
             // clear.
             return x.setFromUtf16(u"");
         },
         {true, "UA-"},
         {}},
        {"setFromUtf16N skips a BOM",
         [](XString &x) {
             return x.setFromUtf16N(u"\uFEFF\u00E9\u20AC"
                                    "A",
                                    4);
         },
         {true, "--W", "", "", UTF16_HEX},
         {}},
        {"setFromWideStr", [](XString &x) { return x.setFromWideStr(kUtf16); }, {true, "--W", "", "", UTF16_HEX}, {}},
        {"copyFromX copies every valid form",
         [](XString &x) {
             XString y;
             y.setFromAnsi(kAnsi);
             // Gives y a second valid form. With the tableless page the conversion yields nothing,
             // yet the UTF-8 form counts as valid, so the copy carries an empty UTF-8 form beside
             // the three ANSI bytes.
             y.getUtf8();
             x.setFromUtf16(u"old");
             return x.copyFromX(y);
         },
         {true, "UA-", UTF8_HEX, ANSI_HEX},
         {true, "UA-", "", ANSI_HEX}},
        {"copyFromX of a wide value",
         [](XString &x) {
             XString y;
             y.setFromUtf16(kUtf16);
             return x.copyFromX(y);
         },
         {true, "--W", "", "", UTF16_HEX},
         {}},
        {"setFromCodePageDb 65001 sees a UTF-16 mark",
         [](XString &x) {
             DataBuffer db;
             // The mark FF FE outweighs the page number asked for: 41 00 is read as one UTF-16
             // unit, giving the UTF-8 byte 41. The length 4 is needed because the last byte is
             // zero.
             return x.setFromCodePageDb(65001,
                                        fill(db,
                                             "\xFF\xFE"
                                             "A\0",
                                             4),
                                        nullptr);
         },
         {true, "U--", "41"},
         {}},
        {"setFromCodePageDb 65001 takes UTF-8",
         [](XString &x) {
             DataBuffer db;
             return x.setFromCodePageDb(65001, fill(db, kUtf8, 6), nullptr);
         },
         {true, "U--", UTF8_HEX},
         {}},
        {"setFromCodePageDb 1252",
         [](XString &x) {
             DataBuffer db;
             // A page named by number does not depend on the ANSI setting, so the result is the
             // same in both runs.
             return x.setFromCodePageDb(1252, fill(db, kAnsi, 3), nullptr);
         },
         {true, "U--", UTF8_HEX},
         {}},
        {"setFromCharsetDb by name",
         [](XString &x) {
             DataBuffer db;
             return x.setFromCharsetDb("windows-1252", fill(db, kAnsi, 3), nullptr);
         },
         {true, "U--", UTF8_HEX},
         {}},
        {"setFromCharsetDb of an unknown name reads ANSI",
         [](XString &x) {
             DataBuffer db;
             // The fallback is the current ANSI page, so this fails in the tableless run and
             // leaves a valid but empty UTF-8 form.
             return x.setFromCharsetDb("no-such-charset", fill(db, kAnsi, 3), nullptr);
         },
         {true, "U--", UTF8_HEX},
         {false, "U--", ""}},
        {"takeFromCharsetDb of nothing keeps the value",
         [](XString &x) {
             DataBuffer db;
             // Text to recognise afterwards: an empty source must succeed and leave both the value
             // and its form alone.
             x.setFromAnsi("keep");
             return x.takeFromCharsetDb(db, "utf-8");
         },
         {true, "-A-", "", "6b656570"},
         {}},
        {"takeFromCharsetDb utf-8 (trimmed)",
         [](XString &x) {
             DataBuffer db;
             return x.takeFromCharsetDb(fill(db, kUtf8, 6), " utf-8\t");
         },
         {true, "U--", UTF8_HEX},
         {}},
        {"takeFromCharsetDb null name is utf-8",
         [](XString &x) {
             DataBuffer db;
             return x.takeFromCharsetDb(fill(db, kUtf8, 6), nullptr);
         },
         {true, "U--", UTF8_HEX},
         {}},
        {"takeFromCharsetDb ansi",
         [](XString &x) {
             DataBuffer db;
             // This name adopts the bytes as the ANSI form without converting, so it works in the
             // tableless run as well.
             return x.takeFromCharsetDb(fill(db, kAnsi, 3), "ansi");
         },
         {true, "-A-", "", ANSI_HEX},
         {}},
        {"takeFromCharsetDb converts",
         [](XString &x) {
             DataBuffer db;
             // Strict ISO 8859-1 has a control character at 80, but the expected e282ac is the
             // euro sign, so this name must give the 1252 reading.
             return x.takeFromCharsetDb(fill(db, kAnsi, 3), "iso-8859-1") && db.isEmpty();
         },
         {true, "U--", UTF8_HEX},
         {}},

        // Appending collapses the value to the form appended to.
        {"appendFromCharsetDb UTF-8 in quotes",
         [](XString &x) {
             DataBuffer db;
             x.setFromUtf8("x");
             return x.appendFromCharsetDb(fill(db, kUtf8, 6), "\"UTF-8\"");
         },
         {true, "U--", "78" UTF8_HEX},
         {}},
        {"appendFromCharsetDb ansi",
         [](XString &x) {
             DataBuffer db;
             x.setFromAnsi("x");
             return x.appendFromCharsetDb(fill(db, "\xE9", 1), "ansi");
         },
         {true, "-A-", "", "78e9"},
         {}},
        {"appendFromCharsetDb converts",
         [](XString &x) {
             DataBuffer db;
             x.setFromUtf8("x");
             return x.appendFromCharsetDb(fill(db, "\xE9", 1), "latin9");
         },
         {true, "U--", "78c3a9"},
         {}},
        {"appendUtf8 on a wide value",
         [](XString &x) {
             x.setFromUtf16(kUtf16);
             // The wide value is first turned into UTF-8, then B is added there; the wide form no
             // longer matches and becomes invalid.
             return x.appendUtf8("B");
         },
         {true, "U--", UTF8_HEX "42"},
         {}},
        {"appendUtf8 of null",
         [](XString &x) {
             x.setFromAnsi("a");
             // Nothing to append means nothing changes, not even the form: the value stays ANSI
             // instead of collapsing to UTF-8.
             return x.appendUtf8(nullptr);
         },
         {true, "-A-", "", "61"},
         {}},
        {"appendUtf8N skips a BOM",
         [](XString &x) {
             x.setFromUtf8("A");
             return x.appendUtf8N("\xEF\xBB\xBF"
                                  "B",
                                  4);
         },
         {true, "U--", "4142"},
         {}},
        {"appendSbUtf8 on an ANSI value",
         [](XString &x) {
             x.setFromAnsi(kAnsi);
             StringBuffer sb("B");
             // The old text must be converted before B can follow it. In the tableless run that
             // yields nothing, so only B remains, and the call still returns true.
             return x.appendSbUtf8(sb);
         },
         {true, "U--", UTF8_HEX "42"},
         {true, "U--", "42"}},
        {"prependUtf8",
         [](XString &x) {
             x.setFromUtf8("A");
             return x.prependUtf8("\xEF\xBB\xBF>");
         },
         {true, "U--", "3e41"},
         {}},
        {"appendInt",
         [](XString &x) {
             x.setFromUtf8("n");
             return x.appendInt(-12);
         },
         {true, "U--", "6e2d3132"},
         {}},
        {"appendAscii to an ANSI value",
         [](XString &x) {
             x.setFromAnsi(kAnsi);
             // ASCII bytes can follow an ANSI value as they are, so no conversion happens and both
             // runs agree. On a new value, where both narrow forms are valid, the next row expects
             // UTF-8 to be the one kept.
             return x.appendAscii("!");
         },
         {true, "-A-", "", ANSI_HEX "21"},
         {}},
        {"appendAscii to a new value", [](XString &x) { return x.appendAscii("!"); }, {true, "U--", "21"}, {}},
        {"appendAnsi to an ANSI value",
         [](XString &x) {
             x.setFromAnsi("a");
             return x.appendAnsi("\xE9");
         },
         {true, "-A-", "", "61e9"},
         {}},
        {"appendAnsi to a UTF-8 value converts",
         [](XString &x) {
             x.setFromUtf8("a");
             // Here it is the added text that needs converting, so the tableless run keeps the old
             // a and adds nothing.
             return x.appendAnsi("\xE9");
         },
         {true, "U--", "61c3a9"},
         {true, "U--", "61"}},
        {"appendAnsiN takes n bytes",
         [](XString &x) {
             x.setFromUtf8("a");
             return x.appendAnsiN("\xE9\x80", 1);
         },
         {true, "U--", "61c3a9"},
         {true, "U--", "61"}},
        {"appendUtf16 skips FE FF without swapping",
         [](XString &x) {
             // FFFE is a byte order mark seen with its bytes swapped. It is dropped, but the unit
             // after it stays 0041 and does not become 4100.
             const char16_t s[] = {0xFFFE, 0x0041, 0};
             x.setFromUtf16(u"x");
             return x.appendUtf16(s);
         },
         {true, "--W", "", "", "780041000000"},
         {}},
        {"appendUtf16 on a UTF-8 value",
         [](XString &x) {
             x.setFromUtf8("x");
             return x.appendUtf16(u"\u00E9");
         },
         {true, "--W", "", "", "7800e9000000"},
         {}},
        {"appendUtf16 on an ANSI value",
         [](XString &x) {
             x.setFromAnsi("\xE9");
             return x.appendUtf16(u"x");
         },
         {true, "--W", "", "", "e90078000000"},
         {true, "--W", "", "", "78000000"}},
        {"appendUtf16N of one unit",
         [](XString &x) {
             x.setFromUtf16(u"x");
             return x.appendUtf16N(u"AB", 1);
         },
         {true, "--W", "", "", "780041000000"},
         {}},
        {"appendUtf16N of a first unit 0",
         [](XString &x) {
             x.setFromUtf8("x");
             // A zero first unit counts as no text, so the value is not even converted to the wide
             // form.
             return x.appendUtf16N(u"\0A", 2);
         },
         {true, "U--", "78"},
         {}},
        {"appendUtf16Checked",
         [](XString &x) {
             x.setFromUtf16(u"x");
             return x.appendUtf16Checked(u"A");
         },
         {true, "--W", "", "", "780041000000"},
         {}},
        {"appendUtf16LE of bytes",
         [](XString &x) {
             x.setFromUtf16(u"x");
             // The bytes end in one written zero; the literal's own closing zero supplies the
             // second half of the two-byte terminator.
             return x.appendUtf16LE("A\0B\0\0");
         },
         {true, "--W", "", "", "7800410042000000"},
         {}},
        {"appendUtf16LEN",
         [](XString &x) {
             x.setFromUtf16(u"x");
             // The count is in units, not bytes: 1 takes 41 00 and leaves B out.
             return x.appendUtf16LEN("A\0B\0", 1);
         },
         {true, "--W", "", "", "780041000000"},
         {}},
        {"appendUtf32N on a UTF-8 value",
         [](XString &x) {
             x.setFromUtf8("x");
             return x.appendUtf32N(U"\U0001F600", 1);
         },
         {true, "--w", "", "", "7800000000f6010000000000"},
         {}},
        {"appendUtf32N skips a BOM",
         [](XString &x) {
             x.setFromUtf16(u"x");
             // The UTF-16 x is widened to four bytes first. The count of 2 includes the mark, so
             // only A is added.
             return x.appendUtf32N(U"\uFEFFA", 2);
         },
         {true, "--w", "", "", "780000004100000000000000"},
         {}},
        {"appendUtf32N of a BOM alone",
         [](XString &x) {
             x.setFromUtf8("x");
             return x.appendUtf32N(U"\uFEFF", 1);
         },
         {true, "U--", "78"},
         {}},
        {"appendX of UTF-8",
         [](XString &x) {
             XString y(kUtf8);
             x.setFromAnsi("x");
             // The result is UTF-8, the form of y, so x has to be converted from ANSI; the
             // tableless run loses it.
             return x.appendX(y);
         },
         {true, "U--", "78" UTF8_HEX},
         {true, "U--", UTF8_HEX}},
        {"appendX of UTF-16",
         [](XString &x) {
             XString y;
             y.setFromUtf16(kUtf16);
             x.setFromUtf8("x");
             return x.appendX(y);
         },
         {true, "--W", "", "", "7800" UTF16_HEX},
         {}},
        {"appendX of UTF-32",
         [](XString &x) {
             XString y;
             // Appending to a new value is how the table gets a UTF-32 value; the count leaves out
             // the terminator.
             y.appendUtf32N(kUtf32, 3);
             x.setFromUtf8("x");
             return x.appendX(y);
         },
         {true, "--w", "", "", "78000000" UTF32_HEX},
         {}},
        {"appendX of ANSI to ANSI",
         [](XString &x) {
             XString y;
             y.setFromAnsi(kAnsi);
             x.setFromAnsi("x");
             return x.appendX(y);
         },
         {true, "-A-", "", "78" ANSI_HEX},
         {}},
        {"appendX of ANSI to UTF-8",
         [](XString &x) {
             XString y;
             y.setFromAnsi(kAnsi);
             x.setFromUtf8("x");
             return x.appendX(y);
         },
         {true, "U--", "78" UTF8_HEX},
         {true, "U--", "78"}},
        {"appendX of itself",
         [](XString &x) {
             x.setFromUtf8("ab");
             // Source and target are the same object, so the append must cope with its source
             // growing or moving, and must double the text exactly once.
             return x.appendX(x);
         },
         {true, "U--", "61626162"},
         {}},

        // Reading adds the form read.
        {"getUtf8 of an ANSI value",
         [](XString &x) {
             x.setFromAnsi(kAnsi);
             x.getUtf8();
             return true;
         },
         {true, "UA-", UTF8_HEX, ANSI_HEX},
         {true, "UA-", "", ANSI_HEX}},
        {"getAnsi of a UTF-8 value",
         [](XString &x) {
             x.setFromUtf8(kUtf8);
             // A failed conversion leaves the ANSI form invalid, unlike getUtf8 in the row above,
             // which marks an empty UTF-8 form as valid.
             x.getAnsi();
             return true;
         },
         {true, "UA-", UTF8_HEX, ANSI_HEX},
         {true, "U--", UTF8_HEX}},
        {"getAnsi that loses a character stays invalid",
         [](XString &x) {
             x.setFromUtf8("a\xE3\x82\xA2");
             // E3 82 A2 is a katakana letter that 1252 lacks. The caller gets the a that is left,
             // but the form stays invalid so that the shortened text cannot stand for the value.
             // Comparing with a std::string compares contents, not pointers.
             return x.getAnsi() == std::string("a");
         },
         {true, "U--", "61e382a2"},
         {false, "U--", "61e382a2"}},
        {"getUtf16 of a UTF-8 value",
         [](XString &x) {
             x.setFromUtf8(kUtf8);
             x.getUtf16();
             return true;
         },
         {true, "U-W", UTF8_HEX, "", UTF16_HEX},
         {}},
        {"getUtf16 of an ANSI value",
         [](XString &x) {
             x.setFromAnsi(kAnsi);
             // In the tableless run the wide form becomes valid but holds only its terminator,
             // hence 0000.
             x.getUtf16();
             return true;
         },
         {true, "-AW", "", ANSI_HEX, UTF16_HEX},
         {true, "-AW", "", ANSI_HEX, "0000"}},
        {"getUtf32 replaces UTF-16",
         [](XString &x) {
             x.setFromUtf16(kUtf16);
             x.getUtf32();
             return true;
         },
         {true, "--w", "", "", UTF32_HEX},
         {}},
        {"getUtf16 replaces UTF-32",
         [](XString &x) {
             x.appendUtf32N(kUtf32, 3);
             x.getUtf16();
             return true;
         },
         {true, "--W", "", "", UTF16_HEX},
         {}},
        {"getUtf8SbForWrite drops the others",
         [](XString &x) {
             x.setFromAnsi(kAnsi);
             x.getUtf16();
             // The caller may change the text through this reference, so the ANSI and wide forms
             // must be invalid from then on.
             EXPECT_TRUE(x.getUtf8SbForWrite().append("!"));
             return true;
         },
         {true, "U--", UTF8_HEX "21"},
         {true, "U--", "21"}},
        {"getNumChars of ANSI counts bytes",
         [](XString &x) {
             x.setFromAnsi(kAnsi);
             // One byte counts as one character, with no conversion, even when the ANSI page is
             // 54936.
             return x.getNumChars() == 3;
         },
         {true, "-A-", "", ANSI_HEX},
         {}},
        {"getNumChars of UTF-8 counts UTF-16 units",
         [](XString &x) {
             x.setFromUtf8("\xF0\x9F\x98\x80");
             // U+1F600 is four UTF-8 bytes but the surrogate pair D83D DE00, so the count is 2.
             // Counting converts, which is why the wide form is valid afterwards.
             return x.getNumChars() == 2;
         },
         {true, "U-W", "f09f9880", "", "3dd800de0000"},
         {}},
        {"getUtf8 of a wide value",
         [](XString &x) {
             x.setFromUtf16(kUtf16);
             // Asking for the size is enough to create the UTF-8 form: 2 + 3 + 1 = 6 bytes.
             return x.getSizeUtf8() == 6;
         },
         {true, "U-W", UTF8_HEX, "", UTF16_HEX},
         {}},
    };
    return table;
}

class XStringForms : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { platform::setCodePages(GetParam(), 0); }
    // The pages are set by a free function and not held in the fixture, so they are put back for
    // the tests that follow.
    void TearDown() override { platform::setCodePages(0, 0); }
};

TEST_P(XStringForms, EveryOperationLeavesTheStatedForms) {
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        // The tableless expectation applies only in the 54936 run and only where the row gives
        // one.
        const Expect &e = GetParam() == 54936 && row.underTableless.flags ? row.underTableless : row.under1252;
        // A new value for each row, so no row depends on what an earlier one left behind.
        XString x;
        // EXPECT lets the forms be checked even when the result is wrong, and the operation must
        // run first because those forms are its outcome.
        EXPECT_EQ(row.op(x), e.ok);
        expectForms(x, e);
    }
}

INSTANTIATE_TEST_SUITE_P(AnsiPages, XStringForms, ::testing::Values(1252, 54936));

} // namespace
