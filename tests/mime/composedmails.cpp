/*
 * Builds a fixed table of e-mails and turns any one entry into a live ClsEmail. Each entry pairs
 * plain data (subject, sender, recipients) with a function that adds the body, attachments or
 * extra fields; composeCase sets subject and sender, runs that function and adds the recipients
 * last. Small helpers convert std::string to XString and check results with EXPECT, so a failed
 * step is reported while composing goes on. The options, longLines and absentField of an entry are
 * not applied here; whoever uses the table has to act on them.
 */
#include "composedmails.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sdk/core/log.h"

using namespace sarvik;

namespace mimetest {

namespace {

// Repeats the word and cuts at length, counted in bytes. "spectacle " has 10, so 100 ends on a
// blank, which becomes x and keeps both the length and a visible last character. The 13 bytes of
// "réservation " fit 76 times into 1000 and leave 12, a whole word, so the cut splits no é. The
// word must not be empty, or the loop would not end without spaces.
std::string subjectOf(const std::string &word, size_t length, bool spaces) {
    std::string s;
    while (s.size() < length)
        s += word + (spaces ? " " : "");
    s.resize(length);
    if (s.back() == ' ') s.back() = 'x';
    return s;
}

// The setters take a non-const XString reference, so the text needs a named local; a temporary
// would not bind.
void put(ClsEmail &e, void (ClsEmail::*setter)(XString &), const std::string &text) {
    XString x(text.c_str());
    (e.*setter)(x);
}

void body(ClsEmail &e, const std::string &text) {
    put(e, &ClsEmail::Body, text);
}

void html(ClsEmail &e, const std::string &text) {
    XString x(text.c_str());
    EXPECT_TRUE(e.AddHtmlAlternativeBody(x));
}

void to(ClsEmail &e, const Address &a) {
    XString n(a.first.c_str()), addr(a.second.c_str());
    EXPECT_TRUE(e.AddTo(n, addr));
}

void attach(ClsEmail &e, const testsupport::TempDir &dir, const std::string &name, const std::string &content) {
    const std::string path = dir.file(name);
    // The stream is a temporary and closes at the semicolon, so the content is on disk before
    // AddFileAttachment opens the path.
    std::ofstream(path, std::ios::binary) << content;
    XString p(path.c_str()), type;
    EXPECT_TRUE(e.AddFileAttachment(p, type)) << name;
}

void header(ClsEmail &e, const char *name, const char *value) {
    LogNull log;
    EXPECT_TRUE(e.addHeaderField(name, value, log));
}

// Lines that mail transport may alter: SMTP ends the message at a line with a single dot and
// doubles leading dots, and mbox storage marks lines starting with "From ". The last dot has no
// line end after it, which tests the end of the body as well.
const std::string kDots = ".starts with a dot\n.\nmiddle line\n..two dots\nFrom the start\n.";

} // namespace

// 197 is odd, so the product runs through all 256 values before it repeats: 11, 208, 149, 90 and
// so on. Every value therefore occurs only from 256 bytes up; 3000 bytes hold them all, 100 bytes
// hold 100 different ones.
std::string binaryBytes(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>((i * 197 + 11) & 0xFF));
    return s;
}

std::vector<ComposedCase> composedCases() {
    const std::string latin1Name = "H\xC3\xA9l\xC3\xA8ne Dupr\xC3\xA9";
    const std::string cjkName = "\xE5\xB1\xB1\xE7\x94\xB0\xE5\xA4\xAA\xE9\x83\x8E";
    const std::string emojiName = "Zo\xC3\xAB \xF0\x9F\x98\x80";
    const std::string kana = "\xE3\x83\x81\xE3\x82\xB1\xE3\x83\x83\xE3\x83\x88\xE3\x81\xAE\xE3\x81\x94\xE6\xA1\x88"
                             "\xE5\x86\x85";
    std::vector<ComposedCase> c;
    c.push_back({"latin1",
                 [](ClsEmail &e, const testsupport::TempDir &) {
                     // The literal is split before the e because a hex escape takes every hex
                     // digit that follows; \xA9e would be read as one escape.
                     body(e, "Bonjour,\nvotre r\xC3\xA9servation est confirm\xC3\xA9"
                             "e.\n");
                 },
                 "R\xC3\xA9servation confirm\xC3\xA9"
                 "e \xC3\xA0 l'Op\xC3\xA9ra",
                 {latin1Name, "helene@example.fr"},
                 {{"Zo\xC3\xAB M\xC3\xBCller", "zoe@example.de"}, {"Smith, John", "js@example.com"}}});
    // The text is captured by value, since the function is called after the local string is gone.
    c.push_back({"cjk",
                 [kana](ClsEmail &e, const testsupport::TempDir &) { body(e, kana + "\n" + kana); },
                 kana + " " + kana,
                 {cjkName, "yamada@example.jp"},
                 {{cjkName, "taro@example.jp"}}});
    c.push_back({"emoji",
                 [](ClsEmail &e, const testsupport::TempDir &) { body(e, "\xF0\x9F\x8E\xAB tickets"); },
                 "Vos billets \xF0\x9F\x8E\xAB\xF0\x9F\x8E\xAD sont pr\xC3\xAAts",
                 {emojiName, "zoe@example.com"},
                 {{emojiName, "zoe2@example.com"}}});
    c.push_back({"subject100",
                 [](ClsEmail &e, const testsupport::TempDir &) { body(e, "x"); },
                 subjectOf("spectacle", 100, true),
                 {"", "a@example.com"},
                 {{"", "b@example.com"}}});
    c.push_back({"subject100nospace",
                 [](ClsEmail &e, const testsupport::TempDir &) { body(e, "x"); },
                 subjectOf("spectacle", 100, false),
                 {"", "a@example.com"},
                 {{"", "b@example.com"}}});
    c.push_back({"subject1000",
                 [](ClsEmail &e, const testsupport::TempDir &) { body(e, "x"); },
                 subjectOf("r\xC3\xA9servation", 1000, true),
                 {"", "a@example.com"},
                 {{"", "b@example.com"}}});
    ComposedCase longSubject{"subject1000nospace",
                             [](ClsEmail &e, const testsupport::TempDir &) { body(e, "x"); },
                             subjectOf("ticket", 1000, false),
                             {"", "a@example.com"},
                             {{"", "b@example.com"}}};
    longSubject.longLines = true;
    c.push_back(longSubject);
    // The table already holds its own copy, so the same variable can be changed into the next
    // case. Without blanks the raw subject cannot be folded; with this option it is expected to
    // fit the line limit, so longLines goes back to false.
    longSubject.name = "subject1000encoded";
    longSubject.options = "B_ENCODE_FOLD_LONG_HEADERS";
    longSubject.longLines = false;
    c.push_back(longSubject);
    c.push_back({"body7bit",
                 [](ClsEmail &e, const testsupport::TempDir &) { body(e, kDots); },
                 "7bit",
                 {"", "a@example.com"},
                 {{"", "b@example.com"}}});
    c.push_back({"body8bit",
                 [](ClsEmail &e, const testsupport::TempDir &) {
                     body(e, "Caf\xC3\xA9 cr\xC3\xA8me\n" + kDots);
                     // Set after the body, to override the encoding: a body with é otherwise goes
                     // out as quoted-printable, as the next case expects.
                     header(e, "Content-Transfer-Encoding", "8bit");
                 },
                 "8bit",
                 {"", "a@example.com"},
                 {{"", "b@example.com"}}});
    c.push_back({"bodyqp",
                 [](ClsEmail &e, const testsupport::TempDir &) {
                     // The 200 letters pass the 76 characters of a quoted-printable line and force
                     // soft breaks. Blanks and tabs at a line end must be encoded, or transport
                     // could strip them.
                     body(e, "Caf\xC3\xA9 " + std::string(200, 'w') + " \t \n trailing blanks  \n" + kDots);
                 },
                 "quoted-printable",
                 {"", "a@example.com"},
                 {{"", "b@example.com"}}});
    c.push_back({"bodybase64",
                 [](ClsEmail &e, const testsupport::TempDir &) {
                     body(e, "Caf\xC3\xA9\n" + kDots);
                     header(e, "Content-Transfer-Encoding", "base64");
                 },
                 "base64",
                 {"", "a@example.com"},
                 {{"", "b@example.com"}}});
    ComposedCase longBody{
        "body7bitlongline",
        [](ClsEmail &e, const testsupport::TempDir &) { body(e, "start\n" + std::string(1500, 'L') + "\nend"); },
        "long 7bit line",
        {"", "a@example.com"},
        {{"", "b@example.com"}}};
    // The 1500 letters stand on one 7-bit line, which has no place to break.
    longBody.longLines = true;
    c.push_back(longBody);
    c.push_back({"attachments",
                 [](ClsEmail &e, const testsupport::TempDir &dir) {
                     body(e, "Pi\xC3\xA8"
                             "ces jointes");
                     attach(e, dir, "billet \xC3\xA9t\xC3\xA9.pdf", binaryBytes(3000));
                     attach(e, dir, "\xE3\x83\x81\xE3\x82\xB1\xE3\x83\x83\xE3\x83\x88.pdf", binaryBytes(100));
                     attach(e, dir, "na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.txt", "line 1\nligne \xC3\xA9\n");
                     // Windows forbids quotes in file names: such a name comes as bytes.
                     const std::string bytes = binaryBytes(10);
                     Email2 &email = *e.getInternalEmail();
                     LogNull log;
                     // No content type is given, and the length 10 has to match the bytes made
                     // above. The quotes in the name need escaping when it is written as a
                     // parameter.
                     Email2 *quoted = Email2::createEmailAttachmentFromBytes(
                         email.getCommon(), "say \"hi\" now.bin", nullptr,
                         reinterpret_cast<const uint8_t *>(bytes.data()), 10, log);
                     StringBuffer type;
                     EXPECT_TRUE(email.addSubPartAsMixed(quoted, type, log));
                 },
                 "attachments",
                 {"", "a@example.com"},
                 {{"", "b@example.com"}}});
    c.push_back({"htmlonly",
                 [](ClsEmail &e, const testsupport::TempDir &) {
                     html(e, "<html><body><p>Caf\xC3\xA9 <b>cr\xC3\xA8me</b></p>");
                 },
                 "html only",
                 {"", "a@example.com"},
                 {{"", "b@example.com"}}});
    ComposedCase bcc{"bcconly",
                     [](ClsEmail &e, const testsupport::TempDir &) {
                         body(e, "hidden recipients");
                         XString list("one@example.com, two@example.com");
                         EXPECT_TRUE(e.AddMultipleBcc(list));
                     },
                     "bcc only",
                     {"", "a@example.com"},
                     {}};
    // With no To recipients either, the two addresses are known only to the envelope.
    bcc.absentField = "Bcc";
    c.push_back(bcc);
    std::vector<Address> many;
    // Even numbers get a name with ë and odd ones plain ASCII, so encoded and unencoded names
    // alternate in one long field.
    for (int i = 0; i < 10; ++i)
        many.push_back({i % 2 ? "Spectateur " + std::to_string(i) : "Zo\xC3\xAB " + std::to_string(i),
                        "spectateur" + std::to_string(i) + "@example.com"});
    c.push_back({"manyrecipients",
                 [](ClsEmail &e, const testsupport::TempDir &) { body(e, "x"); },
                 "many",
                 {"Le Th\xC3\xA9\xC3\xA2tre, billetterie", "b@example.com"},
                 many});
    return c;
}

ClsEmail *composeCase(const ComposedCase &c, const testsupport::TempDir &dir) {
    ClsEmail *e = ClsEmail::createNewObject();
    put(*e, &ClsEmail::put_Subject, c.subject);
    // An empty name gives the bare address. A name is joined without quotes, so the comma in "Le
    // Théâtre, billetterie" is left for put_From to sort out.
    put(*e, &ClsEmail::put_From, c.from.first.empty() ? c.from.second : c.from.first + " <" + c.from.second + ">");
    c.compose(*e, dir);
    for (const Address &a : c.to)
        to(*e, a);
    return e;
}

} // namespace mimetest
