// A table of e-mails rendered for SMTP and read back by Python's email package (BytesParser with
// the default policy): no defects, and agreement on the decoded headers, the addresses, the tree
// of content types, the decoded payloads and the attachment file names.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/testsupport.h"
#include "dispatchermail.h"
#include "mimetest.h"
#include "sdk/core/log.h"
#include "sdk/mime/clsemail.h"

using namespace sarvik;
using namespace mimetest;

namespace {

using Address = std::pair<std::string, std::string>;

struct Case {
    std::string name;
    std::function<void(ClsEmail &, const testsupport::TempDir &)> compose;
    std::string subject;
    Address from;
    std::vector<Address> to;
    const char *options = "";
    bool longLines = false; // an unbreakable header or a 7bit body line may pass 998 bytes
    const char *absentField = nullptr;
};

std::string hex(const std::string &s) {
    return testsupport::toHex(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

std::string addressList(const std::vector<Address> &list) {
    std::string s;
    for (const Address &a : list)
        s += (s.empty() ? "" : "\x02") + a.first + "\x01" + a.second;
    return s;
}

std::string shape(Email2 *p) {
    std::string s = str(p->getContentType());
    if (p->getNumSubParts() == 0 && !p->isMultipart()) return s;
    s += "[";
    for (int i = 0; i < p->getNumSubParts(); ++i)
        s += (i ? "," : "") + shape(p->getSubPart(i));
    return s + "]";
}

void collectLeaves(Email2 *p, std::vector<Email2 *> &out) {
    if (p->getNumSubParts() == 0 && !p->isMultipart()) {
        out.push_back(p);
        return;
    }
    for (int i = 0; i < p->getNumSubParts(); ++i)
        collectLeaves(p->getSubPart(i), out);
}

std::string subjectOf(const std::string &word, size_t length, bool spaces) {
    std::string s;
    while (s.size() < length)
        s += word + (spaces ? " " : "");
    s.resize(length);
    if (s.back() == ' ') s.back() = 'x';
    return s;
}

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
    std::ofstream(path, std::ios::binary) << content;
    XString p(path.c_str()), type;
    EXPECT_TRUE(e.AddFileAttachment(p, type)) << name;
}

void header(ClsEmail &e, const char *name, const char *value) {
    LogNull log;
    EXPECT_TRUE(e.addHeaderField(name, value, log));
}

std::string binary(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>((i * 197 + 11) & 0xFF));
    return s;
}

const std::string kDots = ".starts with a dot\n.\nmiddle line\n..two dots\nFrom the start\n.";

std::vector<Case> cases() {
    const std::string latin1Name = "H\xC3\xA9l\xC3\xA8ne Dupr\xC3\xA9";
    const std::string cjkName = "\xE5\xB1\xB1\xE7\x94\xB0\xE5\xA4\xAA\xE9\x83\x8E";
    const std::string emojiName = "Zo\xC3\xAB \xF0\x9F\x98\x80";
    const std::string kana = "\xE3\x83\x81\xE3\x82\xB1\xE3\x83\x83\xE3\x83\x88\xE3\x81\xAE\xE3\x81\x94\xE6\xA1\x88"
                             "\xE5\x86\x85";
    std::vector<Case> c;
    c.push_back({"latin1",
                 [](ClsEmail &e, const testsupport::TempDir &) {
                     body(e, "Bonjour,\nvotre r\xC3\xA9servation est confirm\xC3\xA9"
                             "e.\n");
                 },
                 "R\xC3\xA9servation confirm\xC3\xA9"
                 "e \xC3\xA0 l'Op\xC3\xA9ra",
                 {latin1Name, "helene@example.fr"},
                 {{"Zo\xC3\xAB M\xC3\xBCller", "zoe@example.de"}, {"Smith, John", "js@example.com"}}});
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
    Case longSubject{"subject1000nospace",
                     [](ClsEmail &e, const testsupport::TempDir &) { body(e, "x"); },
                     subjectOf("ticket", 1000, false),
                     {"", "a@example.com"},
                     {{"", "b@example.com"}}};
    longSubject.longLines = true;
    c.push_back(longSubject);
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
                     header(e, "Content-Transfer-Encoding", "8bit");
                 },
                 "8bit",
                 {"", "a@example.com"},
                 {{"", "b@example.com"}}});
    c.push_back({"bodyqp",
                 [](ClsEmail &e, const testsupport::TempDir &) {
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
    Case longBody{
        "body7bitlongline",
        [](ClsEmail &e, const testsupport::TempDir &) { body(e, "start\n" + std::string(1500, 'L') + "\nend"); },
        "long 7bit line",
        {"", "a@example.com"},
        {{"", "b@example.com"}}};
    longBody.longLines = true;
    c.push_back(longBody);
    c.push_back({"attachments",
                 [](ClsEmail &e, const testsupport::TempDir &dir) {
                     body(e, "Pi\xC3\xA8"
                             "ces jointes");
                     attach(e, dir, "billet \xC3\xA9t\xC3\xA9.pdf", binary(3000));
                     attach(e, dir, "\xE3\x83\x81\xE3\x82\xB1\xE3\x83\x83\xE3\x83\x88.pdf", binary(100));
                     attach(e, dir, "na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.txt", "line 1\nligne \xC3\xA9\n");
                     // Windows forbids quotes in file names: such a name comes as bytes.
                     const std::string bytes = binary(10);
                     Email2 &email = *e.getInternalEmail();
                     LogNull log;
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
    Case bcc{"bcconly",
             [](ClsEmail &e, const testsupport::TempDir &) {
                 body(e, "hidden recipients");
                 XString list("one@example.com, two@example.com");
                 EXPECT_TRUE(e.AddMultipleBcc(list));
             },
             "bcc only",
             {"", "a@example.com"},
             {}};
    bcc.absentField = "Bcc";
    c.push_back(bcc);
    std::vector<Address> many;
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

} // namespace

TEST(PythonEmail, ReadsEveryMessageOfTheTable) {
    if (!testsupport::haveProgram("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
    testsupport::TempDir dir;
    std::vector<Case> table = cases();
    const std::string pdfPath = dir.file("eticket.pdf");
    std::ofstream(pdfPath, std::ios::binary) << binary(20000);
    for (size_t n = 0; n <= table.size(); ++n) {
        ClsEmail *e = nullptr;
        Case c;
        if (n == table.size()) {
            const DispatcherTexts t = dispatcherTexts("https://tickets.example/zp/xyz/etickets.php?r=QR%20CODES");
            e = composeDispatcherMail(t, pdfPath);
            c.name = "dispatcher";
            c.subject = t.subject;
            c.from = {"R\xC3\xA9servations Vantoria", "billetterie@example.org"};
            c.to = {{"", t.recipient}};
        } else {
            c = table[n];
            e = ClsEmail::createNewObject();
            put(*e, &ClsEmail::put_Subject, c.subject);
            put(*e, &ClsEmail::put_From,
                c.from.first.empty() ? c.from.second : c.from.first + " <" + c.from.second + ">");
            c.compose(*e, dir);
            for (const Address &a : c.to)
                to(*e, a);
        }
        SCOPED_TRACE(c.name);
        Email2 &email = *e->getInternalEmail();
        LogNull log;
        ASSERT_TRUE(log.uncommonOptions().setString(c.options));
        StringBuffer memory;
        _svIoParams io(nullptr);
        ASSERT_TRUE(email.assembleMimeBody(memory, nullptr, false, "SVX-", io, log, 0, false));
        const std::string mime = str(memory);
        EXPECT_EQ(unstuff(renderStreamed(email, true)), renderStreamed(email, false));
        if (c.options[0] == 0) {
            EXPECT_EQ(unstuff(renderStreamed(email, true)), mime);
        }
        size_t longest = 0;
        for (const std::string &line : crlfLines(mime))
            longest = std::max(longest, line.size());
        EXPECT_EQ(longest > 998, c.longLines) << longest;

        std::string expect = "subject=" + hex(c.subject) + "\nfrom=" + hex(addressList({c.from})) +
                             "\nto=" + hex(addressList(c.to)) + "\ntree=" + hex(shape(&email)) + "\n";
        if (c.absentField) expect += "nofield=" + hex(c.absentField) + "\n";
        std::vector<Email2 *> leaves;
        collectLeaves(&email, leaves);
        for (size_t i = 0; i < leaves.size(); ++i) {
            expect += "payload" + std::to_string(i) + "=" + hex(str(leaves[i]->body())) + "\n";
            if (!leaves[i]->getDispositionFilename().isEmpty())
                expect += "filename" + std::to_string(i) + "=" + hex(str(leaves[i]->getDispositionFilename())) + "\n";
        }
        const std::string base = dir.file(std::to_string(100 + n) + "_" + c.name);
        std::ofstream(base + ".eml", std::ios::binary) << mime;
        std::ofstream(base + ".expect", std::ios::binary) << expect;
        e->decRefCount();
    }
    int status = 0;
    const std::string script = std::string(SARVIK_SOURCE_DIR) + "/tests/mime/email_oracle.py";
    const std::string out = testsupport::runCommand("/usr/bin/python3 " + script + " " + dir.path(), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "checked " + std::to_string(table.size() + 1) + "\n");
}
