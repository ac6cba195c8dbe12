// Filter expressions: the tokenizer's prefix keywords and term boundaries, the shift-reduce pass
// without precedence, "not" on the next term, balancing, the comparisons; the term values an
// e-mail gives; verdicts over CPython's e-mail corpus against Python's own reading of the same
// headers; and "like" patterns with many '*' in time linear in the text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "common/netpeers.h"
#include "common/scaling.h"
#include "common/testsupport.h"
#include "mimetest.h"
#include "sdk/core/log.h"
#include "sdk/mime/expression.h"
#include "sdk/mime/termsource.h"

using namespace sarvik;
using namespace mimetest;

namespace filtertest {

bool eval(const std::string &text, ExpressionTermSource &source) {
    _svExpression e(text.c_str());
    LogNull log;
    return e.evaluate(source, log);
}

const char kTicketMail[] = "Subject: Tickets for Saturday\r\n"
                           "From: Box Office <box@venue.test>\r\n"
                           "X-Priority: 3\r\n"
                           "X-Zero: 0\r\n"
                           "X-Minus-Zero: -00 left\r\n"
                           "X-Ten: 10\r\n"
                           "X-Word: yes\r\n"
                           "X-Star: a*b\r\n"
                           "X-Ab: aXb\r\n"
                           "X-Quote: say \"hi\"\r\n"
                           "Organization: Venue\r\n"
                           "Notes: kept\r\n"
                           "Received: first\r\n"
                           "Received: second\r\n"
                           "\r\n"
                           "Row F, seats 11 to 14.\r\n";

struct Case {
    const char *expression;
    bool expected;
};

TEST(FilterExpression, VerdictsOverOneMail) {
    LoadedEmail mail(kTicketMail);
    ASSERT_NE(mail.email, nullptr) << mail.log;
    const Case cases[] = {
        {"subject = \"TICKETS FOR SATURDAY\"", true},
        {"subject like \"*saturday*\"", true},
        {"subject like \"*SUNDAY*\"", false},
        {"subject like \"Tickets*\"", true},
        // '?' is an ordinary character, and a pattern without '*' is equality.
        {"subject like \"Tickets for Saturda?\"", false},
        {"x-ab like \"a*b\"", true},
        // A term on the right is compared for equality, its '*' included.
        {"x-ab like x-star", false},
        {"x-star like x-star", true},
        // Texts, never numbers: "10" sorts before "5" and "9".
        {"x-ten < \"5\"", true},
        {"x-ten > \"5\"", false},
        {"x-ten >= \"9\"", false},
        {"x-ten <= \"10\"", true},
        {"x-priority != \"3\"", false},
        {"x-priority <> \"4\"", true},
        {"from contains \"BOX@VENUE\"", true},
        {"body contains \"row f\"", true},
        {"x-quote = \"say \\\"hi\\\"\"", true},
        {"subject = \"tickets for saturday", true}, // the quote may run to the end
        // No precedence: (true or false) and false. With "and" first it would be true.
        {"x-priority = \"3\" or subject = \"x\" and x-zero = \"1\"", false},
        {"x-priority = \"3\" || subject = \"x\" && x-zero = \"0\"", true},
        {"(x-priority = \"3\" or subject = \"x\") and (x-zero = \"0\")", true},
        // Lone terms.
        {"x-zero", false},
        {"x-minus-zero", false},
        {"x-priority", true},
        {"x-word", true},
        {"x-missing", false},
        // "not" takes the next term, group or text only.
        {"not x-zero", true},
        {"! x-word", false},
        {"not (x-priority = \"3\")", false},
        {"not x-priority = \"3\"", false}, // not(x-priority) is false and decides
        {"not x-zero = \"1\"", true},
        // A term runs to the next blank: this is one term, the name of no field.
        {"x-priority=\"3\"", false},
        // Keywords are prefixes: "or"+"ganization", "not"+"es".
        {"organization", false},
        {"notes", true},
        {"", false},
        {"  \r\n\t", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(eval(c.expression, *mail.email), c.expected) << c.expression;
}

TEST(FilterExpression, BalancingAddsTheMissingParentheses) {
    LoadedEmail mail(kTicketMail);
    ASSERT_NE(mail.email, nullptr);
    struct Balanced {
        const char *given, *stored;
    } cases[] = {
        {"(x-priority = \"3\"", "(x-priority = \"3\")"},
        {"x-priority = \"3\")", "(x-priority = \"3\")"},
        {"((x-word", "((x-word))"},
        // Parentheses inside quotes count too.
        {"subject = \"(\"", "subject = \"(\")"},
    };
    LogNull log;
    for (const Balanced &c : cases) {
        _svExpression e(c.given);
        const bool verdict = e.evaluate(*mail.email, log);
        EXPECT_EQ(str(e.getText()), c.stored) << c.given;
        EXPECT_EQ(verdict, std::string(c.given) != "subject = \"(\"") << c.given;
    }
}

TEST(FilterExpression, TokensGiveTheirTruthAndText) {
    LoadedEmail mail(kTicketMail);
    ASSERT_NE(mail.email, nullptr);
    struct TokenCase {
        int kind;
        const char *text;
        bool truth;
        const char *value;
    } cases[] = {
        {ExpressionToken::kTrue, "", true, "1"},        {ExpressionToken::kFalse, "", false, "0"},
        {ExpressionToken::kQuoted, "7", false, "7"},    {ExpressionToken::kTerm, "x-ten", true, "10"},
        {ExpressionToken::kTerm, "X-ZERO", false, "0"}, {ExpressionToken::kEqual, "", false, "0"},
    };
    for (const TokenCase &c : cases) {
        ExpressionToken *t = ExpressionToken::createNewObject(c.kind, c.text);
        ASSERT_NE(t, nullptr);
        StringBuffer v;
        EXPECT_TRUE(t->textValue(*mail.email, v));
        EXPECT_EQ(str(v), c.value) << c.kind << " " << c.text;
        EXPECT_EQ(t->isTrue(*mail.email), c.truth) << c.kind << " " << c.text;
        delete t;
    }
}

TEST(FilterExpression, TermValuesOfAnEmail) {
    LoadedEmail plain(kTicketMail);
    ASSERT_NE(plain.email, nullptr);
    // The first field of a name, any case; "body" in any case; nothing for a missing field.
    const std::map<std::string, std::string> values = {{"received", "first"},
                                                       {"SUBJECT", "Tickets for Saturday"},
                                                       {"BoDy", "Row F, seats 11 to 14.\r\n"},
                                                       {"x-missing", ""}};
    for (const auto &[term, expected] : values) {
        StringBuffer out;
        plain.email->getTermValue(term.c_str(), out);
        EXPECT_EQ(str(out), expected) << term;
    }
    // The body searched for is the text beside a leading attachment; a lone image gives none.
    LoadedEmail attachedFirst("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                              "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=t.pdf\r\n\r\n"
                              "%PDF\r\n--b\r\nContent-Type: text/plain\r\n\r\nthe text\r\n--b--\r\n");
    LoadedEmail image("Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n");
    ASSERT_NE(attachedFirst.email, nullptr);
    ASSERT_NE(image.email, nullptr);
    StringBuffer body, none;
    attachedFirst.email->getTermValue("body", body);
    image.email->getTermValue("body", none);
    EXPECT_EQ(str(body), "the text");
    EXPECT_EQ(str(none), "");
}

std::string corpusDir() {
    const char *dir = std::getenv("SARVIK_EMAIL_CORPUS");
    return dir && *dir ? dir : "/usr/lib/python3.11/test/test_email/data";
}

// One Python run gives the verdicts for the whole corpus; each message is loaded here and every
// expression evaluated against it.
TEST(FilterExpression, VerdictsOverThePythonCorpusAgreeWithPython) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    if (!std::ifstream(corpusDir() + "/msg_01.txt")) SKIP_OR_FAIL() << "no e-mail corpus at " << corpusDir();
    int status = -1;
    const std::string out = testsupport::runCommand(
        "/usr/bin/python3 " + std::string(SARVIK_SOURCE_DIR) + "/tests/mime/filter_oracle.py " + corpusDir(), &status);
    ASSERT_EQ(status, 0);
    std::istringstream lines(out);
    std::string line, loadedName;
    std::unique_ptr<LoadedEmail> mail;
    int checked = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, index, verdict, expression;
        std::getline(fields, name, '\t');
        std::getline(fields, index, '\t');
        std::getline(fields, verdict, '\t');
        std::getline(fields, expression);
        if (name != loadedName) {
            mail = std::make_unique<LoadedEmail>(testsupport::readFile(corpusDir() + "/" + name + ".txt"));
            loadedName = name;
        }
        ASSERT_NE(mail->email, nullptr) << name;
        EXPECT_EQ(eval(expression, *mail->email), verdict == "1") << name << ": " << expression;
        ++checked;
    }
    EXPECT_GT(checked, 500);
}

// A source whose every term is one long text.
class LongText : public ExpressionTermSource {
public:
    bool getTermValue(const char *, StringBuffer &out) override { return out.appendN(text.data(), text.size()); }
    std::string text;
};

TEST(FilterExpression, LikeWithManyStarsIsLinearInTheText) {
    // 30 '*': the segments are all found at once, and the last one fails only at the text's end,
    // which a backtracking matcher would retry for every split of the text.
    std::string pattern;
    for (int i = 0; i < 29; ++i)
        pattern += "*a";
    pattern += "*b";
    const std::string expression = "subject like \"" + pattern + "\"";
    // Both texts larger than a core's cache, so that the doubling measures the matcher rather than
    // the step from cache to memory (a 1 MB text and its copy fit a 2 MB cache; 2 MB do not).
    const size_t n = 1 << 22;
    LongText big, twice;
    big.text.assign(n, 'a');
    twice.text.assign(2 * n, 'a');
    EXPECT_FALSE(eval(expression, big));
    big.text.back() = 'b';
    EXPECT_TRUE(eval(expression, big));
    big.text.back() = 'a';
    const double ratio = testsupport::timeRatioAtDoubleSize(
        [&](size_t size) { EXPECT_FALSE(eval(expression, size == n ? big : twice)); }, n);
    EXPECT_LT(ratio, testsupport::kLinearBelow);
}

} // namespace filtertest
