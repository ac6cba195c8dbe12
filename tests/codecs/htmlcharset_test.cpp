// HTML charset declarations: the skeleton, the META tag added after the head start tag (checked by
// Python's html.parser reading the result), the declared charset found, and the tags removed.
#include "sdk/codecs/htmlcharset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/codectest.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"

using namespace sarvik;
using namespace codectest;

namespace {

// ensureHtmlSkeleton edits the buffer in place, so its return value travels through changed. The
// pointer is written unconditionally and must not be null, unlike the optional outputs of withMeta
// and declared.
std::string skeleton(const std::string &html, bool *changed) {
    StringBuffer sb(html.c_str());
    *changed = _svHtmlHelp::ensureHtmlSkeleton(sb);
    return text(sb);
}

// Returns the buffer even when no tag was added, so a caller can also check the text that a false
// result leaves behind. That result reaches the caller only through ok.
std::string withMeta(const std::string &html, const char *charset, bool *ok = nullptr) {
    StringBuffer sb(html.c_str());
    LogNull log;
    const bool added = _svHtmlHelp::addCharsetMetaTag(sb, charset, log);
    if (ok) *ok = added;
    return text(sb);
}

// The output starts as "stale", so a row expecting "" passes only if findHtmlCharset clears it.
// The flag goes in as false here; the null-input check in DeclaredCharset covers one that goes in
// as true.
std::string declared(const std::string &html, bool *utf16Seen = nullptr) {
    StringBuffer out("stale");
    bool seen = false;
    _svHtmlHelp::findHtmlCharset(html.c_str(), out, seen);
    if (utf16Seen) *utf16Seen = seen;
    return text(out);
}

// The expectation inside the helper means that input with no matching tag, even an empty string,
// must still count as success. It is non-fatal, so the text is returned and compared as well.
std::string withoutMeta(const std::string &html) {
    StringBuffer sb(html.c_str());
    LogNull log;
    EXPECT_TRUE(_svHtmlHelp::removeCharsetMetaTags(sb, log));
    return text(sb);
}

// Runs cleanTag without a log, which also shows that a null log pointer is accepted. The "stale"
// start makes the "no tag" row prove that the output is emptied.
std::string cleaned(const char *tag) {
    StringBuffer out("stale");
    _svHtmlHelp::cleanTag(tag, out, nullptr);
    return text(out);
}

} // namespace

TEST(HtmlCharset, Skeleton) {
    struct Row {
        const char *in, *out;
    };
    // Missing parts are added around what is there: "<html><body><p>Bonjour,</p>" gains an empty
    // head and both closing tags. Upper-case <HTML> and <BODY> are recognised but come back in
    // lower case when the head is inserted, while their end tags keep their case.
    const Row rows[] = {
        {"<p>hi</p>", "<html><head></head><body><p>hi</p></body></html>"},
        {"", "<html><head></head><body></body></html>"},
        {"<html><head><title>t</title></head><p>x</p></html>",
         "<html><head><title>t</title></head><body><p>x</p></body></html>"},
        {"<html><body>x</body></html>", "<html><head></head><body>x</body></html>"},
        {"<HTML><BODY>x</BODY></HTML>", "<html><head></head><body>x</BODY></HTML>"},
        {"<html><body><p>Bonjour,</p>", "<html><head></head><body><p>Bonjour,</p></body></html>"},
        // A header element is no head.
        {"<header>h</header><p>x</p>", "<html><head></head><body><header>h</header><p>x</p></body></html>"},
        // An html start tag with attributes has no "<html>" to put the head behind.
        {"<html lang=\"fr\"><body>x</body></html>", "<html lang=\"fr\"></head><body>x</body></html>"},
    };
    for (const Row &r : rows) {
        bool changed = false;
        EXPECT_EQ(skeleton(r.in, &changed), r.out) << r.in;
        EXPECT_TRUE(changed) << r.in;
    }
    // Starts as true so that the call has to write false. The mixed-case tags must be found
    // without regard to case and left exactly as they are, since nothing is missing.
    bool changed = true;
    const char *complete = "<HTML><Head></Head><Body>x</Body></HTML>";
    EXPECT_EQ(skeleton(complete, &changed), complete);
    EXPECT_FALSE(changed);
}

// Python's parser reads the result: the META tag is the first element inside the head, html, head
// and body open and close in order, and the text of the document is unchanged.
TEST(HtmlCharset, AddedMetaTagReadByPython) {
    // Each document must end up with a head start tag that the META tag can follow, because the
    // loop expects success. The <html lang="fr"> form fails there and is tested in
    // AddedMetaTagText instead. The document with a profile attribute already holds a META
    // charset, and the new tag must still come first.
    const std::vector<std::string> docs = {
        "<p>hi</p>",
        "<html><body><p>Bonjour,</p><p>Suite \xC3\xA0 votre achat</p>",
        "<html><head/><body>x</body></html>",
        "<html><HEAD><title>T</title></HEAD><body>x</body></html>",
        "<html><head profile=\"p\"><meta charset=\"utf-8\"></head><body>y</body></html>",
        "<header>h</header><p>x</p>",
        "<!DOCTYPE html>\n<html>\n<head>\n<style>p>b{}</style>\n</head>\n<body>\n<p>a &amp; b</p>\n</body>\n</html>\n",
        "text only",
    };
    // A flat list with three entries per case: document, result, charset. Eight documents with two
    // charsets give 16 cases and 48 records. The script's step of 3 and the 3 * i in the failure
    // message depend on this order.
    std::vector<std::string> records;
    for (const std::string &doc : docs) {
        for (const char *charset : {"utf-8", "iso-8859-1"}) {
            bool ok = false;
            const std::string result = withMeta(doc, charset, &ok);
            EXPECT_TRUE(ok) << doc;
            records.push_back(doc);
            records.push_back(result);
            records.push_back(charset);
        }
    }
    // Text adds no event, so ev[h + 1] is the first tag after the head start, and it must be the
    // META tag with exactly these two attributes. A missing tag makes names.index raise
    // ValueError, which becomes the verdict. With convert_charrefs off, references such as &amp;
    // go to a handler that is not overridden, so they are absent from both compared texts. A later
    // problem replaces an earlier one, which keeps the output to one line per case.
    const std::string program =
        "import sys\n"
        "from html.parser import HTMLParser\n"
        "class Reader(HTMLParser):\n"
        "    def __init__(self):\n"
        "        super().__init__(convert_charrefs=False)\n"
        "        self.events, self.text = [], ''\n"
        "    def handle_starttag(self, tag, attrs):\n"
        "        self.events.append(('start', tag, dict(attrs)))\n"
        "    def handle_startendtag(self, tag, attrs):\n"
        "        self.events.append(('start', tag, dict(attrs)))\n"
        "    def handle_endtag(self, tag):\n"
        "        self.events.append(('end', tag, {}))\n"
        "    def handle_data(self, data):\n"
        "        self.text += data\n"
        "def read(b):\n"
        "    r = Reader(); r.feed(b.decode('utf-8')); r.close(); return r\n"
        "lines = sys.stdin.read().split('\\n')[:-1]\n"
        "for i in range(0, len(lines), 3):\n"
        "    doc, result, charset = (bytes.fromhex(x) for x in lines[i:i + 3])\n"
        "    before, after = read(doc), read(result)\n"
        "    ev = after.events\n"
        "    names = [(kind, tag) for kind, tag, _ in ev]\n"
        "    problem = ''\n"
        "    try:\n"
        "        h = names.index(('start', 'head'))\n"
        "        kind, tag, attrs = ev[h + 1]\n"
        "        want = {'http-equiv': 'Content-Type', 'content': 'text/html;charset=' + charset.decode()}\n"
        "        if (kind, tag, attrs) != ('start', 'meta', want): problem = 'meta %r' % (ev[h + 1],)\n"
        "        wanted = [('start', 'html'), ('start', 'head'), ('end', 'head'), ('start', 'body'),\n"
        "                  ('end', 'body'), ('end', 'html')]\n"
        "        if ('end', 'head') not in names: wanted.remove(('end', 'head'))  # the body start ends it\n"
        "        order = [names.index(x) for x in wanted]\n"
        "        if order != sorted(order): problem = 'order %r' % names\n"
        "    except ValueError as e:\n"
        "        problem = str(e)\n"
        "    if before.text.strip() != after.text.strip(): problem = 'text %r' % after.text\n"
        "    print(problem or 'ok')\n";
    const std::string out = python(program, hexRecords(records));
    std::vector<std::string> verdicts;
    // Only lines ended by a newline become verdicts; a trailing fragment is dropped and shows up
    // as a wrong count below.
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        verdicts.push_back(out.substr(start, end - start));
    // Fatal, because a script that stopped early would leave too few verdicts, and the loop below
    // would then pass without having checked the remaining cases.
    ASSERT_EQ(verdicts.size(), records.size() / 3);
    for (size_t i = 0; i < verdicts.size(); ++i)
        EXPECT_EQ(verdicts[i], "ok") << records[3 * i] << "\n=> " << records[3 * i + 1];
}

TEST(HtmlCharset, AddedMetaTagText) {
    // The self-closed <head/> is rewritten as an open <head>, and no </head> is added. This is why
    // the Python check above drops the head end tag from its wanted order when it is absent.
    EXPECT_EQ(
        withMeta("<html><head/><body>x</body></html>", "utf-8"),
        "<html><head><META http-equiv=\"Content-Type\" content=\"text/html;charset=utf-8\"><body>x</body></html>");
    // A head tag that has attributes keeps them and its case; the META tag goes directly behind
    // its closing bracket.
    EXPECT_EQ(withMeta("<html><HEAD id=\"h\"></HEAD><body></body></html>", "koi8-r"),
              "<html><HEAD id=\"h\"><META http-equiv=\"Content-Type\" content=\"text/html;charset=koi8-r\"></HEAD>"
              "<body></body></html>");

    // No head start tag to put it behind: false, and nothing but the skeleton's edits.
    bool ok = true;
    EXPECT_EQ(withMeta("<html lang=\"fr\"><body>x</body></html>", "utf-8", &ok),
              "<html lang=\"fr\"></head><body>x</body></html>");
    EXPECT_FALSE(ok);

    // A verbose log gets the operation's context and the charset.
    _svLogger log;
    log.setVerbose(true);
    // This input has no head, so the call has to build the skeleton before it can add the tag.
    StringBuffer html("<p>x</p>");
    EXPECT_TRUE(_svHtmlHelp::addCharsetMetaTag(html, "utf-8", log));
    StringBuffer logText;
    log.getLogText(logText);
    EXPECT_TRUE(logText.contains("addCharsetMetaTag")) << logText.getString();
    EXPECT_TRUE(logText.contains("charset: utf-8")) << logText.getString();
}

TEST(HtmlCharset, CleanTag) {
    struct Row {
        const char *in, *out;
    };
    // Values gain double quotes, or single quotes if they contain a double quote: a"b becomes
    // 'a"b'. An escaped \" inside a quoted value becomes &quot;. Text before the bracket is
    // dropped, line breaks turn into single spaces, and a missing closing bracket is supplied.
    // Attributes without a value stay bare.
    const Row rows[] = {
        {"<meta http-equiv=Content-Type content=text/html;charset=ISO-8859-1>",
         "<meta http-equiv=\"Content-Type\" content=\"text/html;charset=ISO-8859-1\">"},
        {"x <  meta\r\n  charset = 'utf-8'  >", "<meta charset='utf-8'>"},
        {"<meta content=a\"b>", "<meta content='a\"b'>"},
        {"<meta content=\"x \\\"y\\\"\">", "<meta content=\"x &quot;y&quot;\">"},
        {"<meta a=1 b c>", "<meta a=\"1\" b c>"},
        {"<meta charset=\"utf-8\" />", "<meta charset=\"utf-8\" />"},
        {"<meta\ncontent=\"a\nb\">", "<meta content=\"a b\">"},
        {"<meta charset=\"x\"", "<meta charset=\"x\">"},
        {"<br>", "<br>"},
        {"<p >", "<p>"},
        {"no tag", ""},
    };
    for (const Row &r : rows)
        EXPECT_EQ(cleaned(r.in), r.out) << r.in;

    // The same call with a log must record both the tag as given and the cleaned result, so a log
    // shows what was changed.
    _svLogger log;
    StringBuffer out;
    _svHtmlHelp::cleanTag("<meta a=b>", out, &log);
    StringBuffer logText;
    log.getLogText(logText);
    EXPECT_TRUE(logText.contains("cleaning_tag: <meta a=b>")) << logText.getString();
    EXPECT_TRUE(logText.contains("clean_tag_4: <meta a=\"b\">")) << logText.getString();
}

TEST(HtmlCharset, Attributes) {
    struct Row {
        const char *tag, *name, *value;
    };
    // The attribute name matches in any case, the value is trimmed, and a backslash in it becomes
    // a slash. An absent attribute and a value whose quote never closes both give an empty result,
    // so callers cannot tell them apart.
    const Row rows[] = {
        {"<meta CHARSET=\" utf-8 \">", "charset", "utf-8"},
        {"<meta charset='a\\b'>", "charset", "a/b"},
        {"<meta charset=utf-8>", "charset", ""}, // unquoted: clean the tag first
        {"<meta charset=\"utf-8>", "charset", ""},
        {"<meta name=\"x\">", "charset", ""},
    };
    for (const Row &r : rows) {
        StringBuffer out("stale");
        _svHtmlHelp::getHtmlAttribute(r.tag, r.name, out);
        EXPECT_EQ(text(out), r.value) << r.tag;
    }
}

TEST(HtmlCharset, DeclaredCharset) {
    struct Row {
        const char *html, *charset;
        bool utf16Seen;
    };
    // Names come back in lower case with underscores as hyphens, so UTF_8 gives utf-8, but they
    // are not checked against known charsets. A lone UTF-16 META tag returns its name and sets the
    // flag, whereas UTF-16 in the XML declaration sets the flag and returns nothing. An XML
    // encoding wins over a META tag, yet the flag still reports the UTF-16 tag after it.
    const Row rows[] = {
        {"<meta http-equiv=content-type content=text/html;charset=ISO-8859-1>", "iso-8859-1", false},
        {"<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset = x\">", "", false},
        {"<meta charset=\"UTF_8\">", "utf-8", false},
        {"<meta charset=\"utf-16\">", "utf-16", true},
        {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><meta charset=\"utf-16\">", "windows-1252", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><html></html>", "", true},
        {"<meta charset=\"utf-16\"><meta name=\"x\">", "", true}, // the later tag emptied the name
        {"<meta charset=\"utf-32be\"><meta charset=\"koi8-r\">", "koi8-r", true},
        {"<meta charset=\"no-such-charset\">", "no-such-charset", false},
        // A content-type tag without a charset ends the search: the later tag is not read.
        {"<meta http-equiv=\"Content-Type\" content=\"text/html\"><meta charset=\"koi8-r\">", "", false},
        {"<meta http-equiv=\"Content-Type\" content=\"\"><meta charset=\"koi8-r\">", "koi8-r", false},
        {"<metadata charset=\"x\"></metadata><p>", "", false},
        {"<p>encoding=\"utf-8\"</p><?xml version=\"1.0\"?>", "", false},
        {"", "", false},
    };
    for (const Row &r : rows) {
        // Starts as the opposite of the expected value, so the check cannot pass unless declared
        // writes the flag.
        bool utf16Seen = !r.utf16Seen;
        EXPECT_EQ(declared(r.html, &utf16Seen), r.charset) << r.html;
        EXPECT_EQ(utf16Seen, r.utf16Seen) << r.html;
    }
    // Null input must reset both outputs, so each starts with a value that would fail the checks.
    StringBuffer out("stale");
    bool seen = true;
    _svHtmlHelp::findHtmlCharset(nullptr, out, seen);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_FALSE(seen);
}

// For well-formed declarations, the name agrees with a reading of the same documents by Python's
// parser: the first META tag with a charset (UTF-16 and UTF-32 passed over), or a content-type
// tag's charset parameter.
TEST(HtmlCharset, DeclaredCharsetAgainstPython) {
    // Expected names are normalised on both sides: shift_jis must come back as shift-jis. A wide
    // charset appears here only ahead of another tag, because for a lone UTF-16 tag
    // findHtmlCharset returns the name while the script returns nothing.
    const std::vector<std::string> docs = {
        "<html><head><meta charset=\"UTF-8\"></head></html>",
        "<meta charset=utf-8>",
        "<meta charset='ISO_8859-1'>",
        "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=windows-1252\">",
        "<meta http-equiv = \"content-type\"\n  content = \"text/html; charset=euc-jp\" >",
        "<meta content=\"text/html;charset=big5;x=y\" http-equiv=\"Content-Type\">",
        "<meta name=\"viewport\" content=\"a>b\"><meta charset=\"gb2312\">",
        "<meta property=\"og:title\" content=\"charset=fake\"><meta charset=\"koi8-r\">",
        "<meta charset=\"utf-16le\"><meta charset=\"shift_jis\">",
        "<head><title>no declaration</title></head>",
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-15\" />",
    };
    // The 8 is the length of "charset=", so "text/html;charset=big5;x=y" yields big5. Self-closed
    // tags go through the same handler. Results are printed in hex, and a document without a
    // declaration prints an empty line, which keeps the lines paired with the documents.
    const std::string program =
        "import sys\n"
        "from html.parser import HTMLParser\n"
        "WIDE = {'utf-16', 'utf-16le', 'utf-16be', 'utf-32', 'utf-32le', 'utf-32be'}\n"
        "class Reader(HTMLParser):\n"
        "    result = None\n"
        "    def handle_starttag(self, tag, attrs):\n"
        "        if tag != 'meta' or self.result is not None: return\n"
        "        a = {k: (v or '') for k, v in attrs}\n"
        "        name = a.get('charset', '')\n"
        "        if not name and a.get('http-equiv', '').lower() == 'content-type' and a.get('content'):\n"
        "            c = a['content']\n"
        "            i = c.lower().find('charset=')\n"
        "            name = c[i + 8:].split(';')[0] if i >= 0 else ''\n"
        "        name = name.strip().lower().replace('_', '-')\n"
        "        if name and name not in WIDE: self.result = name\n"
        "    handle_startendtag = handle_starttag\n"
        "for line in sys.stdin:\n"
        "    r = Reader(); r.feed(bytes.fromhex(line).decode()); r.close()\n"
        "    print((r.result or '').encode().hex())\n";
    const std::vector<std::string> theirs = hexLines(python(program, hexRecords(docs)));
    // Must stop the test on a mismatch, since the loop indexes theirs by document number.
    ASSERT_EQ(theirs.size(), docs.size());
    for (size_t i = 0; i < docs.size(); ++i)
        EXPECT_EQ(declared(docs[i]), theirs[i]) << docs[i];
}

TEST(HtmlCharset, RemoveContentTypeTags) {
    struct Row {
        const char *in, *out;
    };
    // A tag goes only if its http-equiv is content-type and its content is not empty; <meta
    // charset> and refresh tags stay. A bracket inside a quoted value does not end the tag, and an
    // unclosed tag at the end of the input is removed too.
    const Row rows[] = {
        {"<head><meta charset=\"utf-8\"><META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html\"></head>",
         "<head><meta charset=\"utf-8\"></head>"},
        {"<meta name=\"d\" content=\"a > b\"><meta http-equiv=content-type content=\"x;charset=y\">z",
         "<meta name=\"d\" content=\"a > b\">z"},
        {"<meta http-equiv=\"Content-Type\" content=\"\"><meta http-equiv=\"refresh\" content=\"5\">",
         "<meta http-equiv=\"Content-Type\" content=\"\"><meta http-equiv=\"refresh\" content=\"5\">"},
        {"a<meta http-equiv='content-type' content='text/html'>b<meta http-equiv=\"Content-Type\" content=\"t\"", "ab"},
        {"no tags", "no tags"},
        {"", ""},
    };
    for (const Row &r : rows)
        EXPECT_EQ(withoutMeta(r.in), r.out) << r.in;

    // What the MIME writer does with a body in the wrong charset: one declaration is left, the new one.
    StringBuffer html("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></head>"
                      "<body>x</body></html>");
    StringBuffer name;
    _svHtmlHelp::getHtmlCharset(html, name);
    EXPECT_EQ(text(name), "utf-8");
    LogNull log;
    // Removal has to come before the addition: the new tag is itself a content-type tag with
    // content, so the reverse order would delete it as well. Adding alone would leave the old
    // declaration in place behind the new one.
    EXPECT_TRUE(_svHtmlHelp::removeCharsetMetaTags(html, log));
    EXPECT_TRUE(_svHtmlHelp::addCharsetMetaTag(html, "iso-8859-1", log));
    // Reuses the buffer that still holds utf-8, so the new name must replace the old one rather
    // than be appended to it.
    _svHtmlHelp::getHtmlCharset(html, name);
    EXPECT_EQ(text(name), "iso-8859-1");
    EXPECT_EQ(text(html), "<html><head><META http-equiv=\"Content-Type\" content=\"text/html;charset=iso-8859-1\">"
                          "</head><body>x</body></html>");
}
