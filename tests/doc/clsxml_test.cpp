// ClsXml: shared documents, paths on certificate-shaped trees, the path language's rules, and
// loading and saving.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "common/testsupport.h"
#include "doctest.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsxml.h"

using namespace sarvik;

namespace {

// Owns one reference to a ClsXml and gives it back on destruction. It adopts the pointers returned
// by calls such as GetSelf, GetChild and appendNewChild, and null is allowed, since several of
// them return null when they fail. Copying is deleted because two wrappers would release the same
// reference. A test that releases p by hand must set it to null afterwards.
struct Xml {
    ClsXml *p;
    Xml() : p(ClsXml::createNewObject()) {}
    explicit Xml(ClsXml *x) : p(x) {}
    ~Xml() {
        if (p) p->decRefCount();
    }
    Xml(const Xml &) = delete;
    ClsXml *operator->() const { return p; }
    // loadXml also accepts the name of a file, so the text passed here must not happen to be one.
    bool load(const std::string &text) {
        StringBuffer sb(text.c_str());
        LogNull log;
        return p->loadXml(sb, true, log);
    }
    std::string xml() {
        XString out;
        p->GetXml(out);
        return out.getUtf8();
    }
    // The "ok:" in front separates a walk that succeeded with an empty result from one that
    // failed. Without a log argument the messages are discarded.
    std::string path(const char *path, LogBase *log = nullptr) {
        XString out;
        LogNull quiet;
        return p->sarvikPath(path, out, log ? *log : quiet) ? std::string("ok:") + out.getUtf8() : "fail";
    }
};

// The ASN.1 XML form of a certificate: tbsCertificate, algorithm, signature.
const char *kCertificate = R"(<sequence>
  <sequence>
    <contextSpecific tag="0" constructed="1"><int>02</int></contextSpecific>
    <int>0A1B2C</int>
    <sequence><oid>1.2.840.113549.1.1.11</oid><null/></sequence>
    <sequence>
      <set><sequence><oid>2.5.4.6</oid><printable>FR</printable></sequence></set>
      <set><sequence><oid>2.5.4.3</oid><printable>Vantoria Root CA</printable></sequence></set>
    </sequence>
    <sequence><utctime>260101000000Z</utctime><utctime>360101000000Z</utctime></sequence>
    <sequence>
      <set><sequence><oid>2.5.4.3</oid><utf8>billetterie.example.test</utf8></sequence></set>
    </sequence>
  </sequence>
  <sequence><oid>1.2.840.113549.1.1.11</oid><null/></sequence>
  <bits n="2048">00FF</bits>
</sequence>)";

// A CMS SignerInfo with its signed attributes.
const char *kSignerInfo = R"(<sequence>
  <int>1</int>
  <sequence>
    <sequence><set><sequence><oid>2.5.4.3</oid><printable>Signer CA</printable></sequence></set></sequence>
    <int>01</int>
  </sequence>
  <sequence><oid>2.16.840.1.101.3.4.2.1</oid></sequence>
  <contextSpecific tag="0" constructed="1">
    <sequence><oid>1.2.840.113549.1.9.3</oid><set><oid>1.2.840.113549.1.7.1</oid></set></sequence>
    <sequence><oid>1.2.840.113549.1.9.5</oid><set><utctime>261212103000Z</utctime></set></sequence>
  </contextSpecific>
  <sequence><oid>1.2.840.113549.1.1.1</oid><null/></sequence>
  <octets>AQID</octets>
</sequence>)";

} // namespace

TEST(ClsXml, NewObjectText) {
    Xml x;
    // A new object already has a root element, tagged "unnamed", so it can be written without
    // loading anything.
    EXPECT_EQ(x.xml(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<unnamed/>\r\n");
    x->setEmitXmlDeclaration(false);
    EXPECT_EQ(x.xml(), "<unnamed/>\r\n");
}

TEST(ClsXml, SystemPathsOnCertificateShapedTrees) {
    Xml cert;
    ASSERT_TRUE(cert.load(kCertificate));
    // A second object on the same node. The '$' below moves subject alone, and cert stays at the
    // root for the later paths.
    Xml subject(cert->GetSelf());
    // An index counts only the children with that tag. Under the first sequence the
    // contextSpecific and int children are skipped, so sequence[0] is the algorithm, [1] the
    // issuer, [2] the validity and [3] the subject.
    EXPECT_EQ(subject.path("sequence|sequence[3]|$"), "ok:");
    EXPECT_STREQ(subject->getTag(), "sequence");
    EXPECT_EQ(subject.path("set|sequence|utf8|*"), "ok:billetterie.example.test");
    EXPECT_EQ(cert.path("sequence|sequence[1]|/C/oid,2.5.4.3|..|printable|*"), "ok:Vantoria Root CA");
    EXPECT_EQ(cert.path("sequence|contextSpecific|int|*"), "ok:02");
    EXPECT_EQ(cert.path("bits|(n)"), "ok:2048");
    cert->put_I(2);
    EXPECT_EQ(cert.path("sequence|sequence[i]|utctime|*"), "ok:260101000000Z");

    Xml signer;
    ASSERT_TRUE(signer.load(kSignerInfo));
    // /A/ finds a descendant by tag, attribute name and attribute value. The /C/ search then
    // starts from that element, so it looks through the signed attributes alone.
    EXPECT_EQ(signer.path("/A/contextSpecific,tag,0|/C/oid,1.2.840.113549.1.9.5|..|set|utctime|*"), "ok:261212103000Z");
    EXPECT_EQ(signer.path("sequence|sequence|/C/oid,2.5.4.3|..|printable|*"), "ok:Signer CA");
    // The document has a contextSpecific element, but its tag attribute is 0, so the value has to
    // match too.
    EXPECT_EQ(signer.path("/A/contextSpecific,tag,1|*"), "fail");
}

TEST(ClsXml, PathRules) {
    Xml x;
    // The root's children are a, b and a, at indexes 0, 1 and 2. A tag with an index counts
    // matching children, so a[1] is the last child, while "[1]" counts all children and is b, and
    // a bare "2" is the last child again. /T/ looks only below the current node, which is why
    // "/T/r" fails from r itself while "/T/item" succeeds two levels down.
    ASSERT_TRUE(x.load(R"(<r><a id="71">first</a><b>hello</b><a id="x"><item id="7"/></a></r>)"));
    struct {
        const char *path;
        const char *want;
    } cases[] = {
        {"a|*", "ok:first"},
        {"a[1]|(id)", "ok:x"},
        {"[1]|*", "ok:hello"},
        {"a[2]|*", "fail"},
        {"a[3]|*", "fail"},
        {"2|(id)", "ok:x"},
        {"x{hello}|*", "ok:hello"},
        {"/T/r|(id)", "fail"},
        {"/T/item|(id)", "ok:7"},
        {"/A/a,id,7*|*", "ok:first"},
        {"a|++|*", "ok:hello"},
        {"b|--|(id)", "ok:71"},
        {"a|..|b|*", "ok:hello"},
        {"a||*", "ok:first"},
        {"a|", "ok:"},
        {"*", "ok:"},
        {"$", "ok:"},
        {"a|(nope)", "fail"},
        {"a|#", "fail"},
        {"a[1]|item|..|..|b|*", "ok:hello"},
    };
    // One object serves the whole table because walking a path leaves it where it is. Only '$'
    // moves it, and in the table that path ends at the root it started from.
    for (const auto &c : cases)
        EXPECT_EQ(x.path(c.path), c.want) << c.path;
    x->put_I(1);
    // i = 1 picks the second a, the same element as a[1].
    EXPECT_EQ(x.path("a[i]|(id)"), "ok:x");

    // Failures are written only into a verbose log, except an /A/ part without its two commas.
    struct {
        const char *path;
        // The expected log line, where "E:" marks an error and "D:" a data entry.
        const char *line;
    } failures[] = {
        {"a[2]|*", "E:No child with this tag."}, {"..|*", "E:no parent element."},
        {"a[1]|++|*", "E:no next sibling."},     {"a|#", "E:Invalid return command in Sarvik XML path."},
        {"a|(nope)", "E:Attribute not found"},   {"/C/b,bye|*", "E:No descendent with this tag and content."},
        {"q[x]|*", "E:Invalid array index."},
    };
    // Each path breaks at a different step: the root has no parent, a[1] is the last child and has
    // no next sibling, and b exists but holds "hello" rather than "bye". The same walk runs
    // against both logs, so only the verbose setting can explain the difference.
    for (const auto &f : failures) {
        doctest::RecordingLog quiet, verbose;
        verbose.setVerbose(true);
        EXPECT_EQ(x.path(f.path, &quiet), "fail");
        EXPECT_EQ(quiet.allErrors(), "") << f.path;
        EXPECT_EQ(x.path(f.path, &verbose), "fail");
        EXPECT_TRUE(verbose.has(f.line)) << f.path << ": " << verbose.allErrors();
    }
    doctest::RecordingLog quiet;
    EXPECT_EQ(x.path("/A/item,id|*", &quiet), "fail");
    // The part needs a tag, an attribute name and a value, and "item,id" has a single comma. It is
    // recorded as data rather than as an error, so allErrors stays empty.
    EXPECT_TRUE(quiet.has("D:InvalidCmd=/A/item,id"));
    EXPECT_EQ(quiet.allErrors(), "");

    // '$' moves the object.
    EXPECT_EQ(x.path("b|$"), "ok:");
    // Later calls on x would now start from b, so this check has to come last.
    EXPECT_STREQ(x->getTag(), "b");
}

TEST(ClsXml, CreatingWalks) {
    Xml x;
    ASSERT_TRUE(x.load("<r/>"));
    // Creates a, b and c in turn and sets the content on the last one.
    EXPECT_TRUE(x->updateChildContent("a|b|c", "deep"));
    EXPECT_TRUE(x->updateChildContent("q[5]", "once")); // an index creates at most one child
    EXPECT_FALSE(x->updateChildContent("2", "never"));  // a child index never creates
    // q[*] resolves to the existing q here. The final text shows a single q whose "once" was
    // replaced.
    EXPECT_TRUE(x->updateChildContent("q[*]", "first again"));
    // The last part names the new child and the parts before it lead to its parent. The blank in
    // "b c" is written as an underscore, giving b_c.
    EXPECT_TRUE(x->appendNewChild2("a|b c", "x"));
    // "*," in front of the name puts the new child before its siblings, so z comes first in the
    // output although it was added last.
    EXPECT_TRUE(x->appendNewChild2("*,z", ""));
    LogNull log;
    // Both a and b exist by now, so this walk has nothing to create.
    EXPECT_TRUE(x->updateAttrAtPath("a|b", false, "n", "1", log));
    x->setEmitXmlDeclaration(false);
    EXPECT_EQ(x.xml(), "<r>\r\n    <z/>\r\n    <a>\r\n        <b n=\"1\">\r\n            <c>deep</c>\r\n"
                       "        </b>\r\n        <b_c>x</b_c>\r\n    </a>\r\n    <q>first again</q>\r\n</r>\r\n");
    StringBuffer out;
    EXPECT_TRUE(x->getChildContentByPath("a|b|c", out, false));
    EXPECT_STREQ(out.getString(), "deep");
    // Reading does not create: a missing child is reported as false.
    EXPECT_FALSE(x->getChildContentByPath("a|nope", out, false));
}

// What the object writes it reads back the same. A name that would read back as markup or as
// "nothing" is refused where it is set, by every way of setting one, and the document is left as it
// was; an empty CDATA section keeps its flag.
TEST(ClsXml, WhatItWritesReadsBackTheSame) {
    Xml x;
    ASSERT_TRUE(x.load("<order><item>1</item></order>"));
    // A tag "!--note" would be written as <!--note>, which a parser takes for the start of a
    // comment that swallows what follows. The check has to cover the name inside a path or after
    // "*," as well, hence the last three entries.
    for (const char *name : {"!--note", "!DOCTYPE html", "!X", "", "  ", "<>", "item|!--note", "*,!x", "item,"}) {
        EXPECT_FALSE(x->appendNewChild2(name, "swallowed")) << name;
        LogNull log;
        // appendNewChild returns an object the caller must release, or null when it refuses. The
        // wrapper handles both, so even a failing expectation leaks nothing.
        Xml child(x->appendNewChild(name, "swallowed", log));
        EXPECT_EQ(child.p, nullptr) << name;
        // An empty path names the current node itself.
        if (*name) {
            EXPECT_FALSE(x->updateChildContent(name, "swallowed")) << name;
        }
    }
    for (const char *name : {"!--note", "!DOCTYPE html", "!X", "<!x", "", "  ", "<>"})
        EXPECT_FALSE(x->setTag(name)) << name;
    // None of the refused names replaced the tag, not even with a cleaned or empty one.
    EXPECT_STREQ(x->getTag(), "order");
    ASSERT_TRUE(x->appendNewChild2("note", ""));
    // setCdata works on the current node, so the object moves to note, the child at index 1, and
    // GetRoot2 brings it back. Without that step the text below would be taken from note instead
    // of the whole document.
    ASSERT_TRUE(x->moveToChild(1));
    ASSERT_TRUE(x->setCdata(true));
    x->GetRoot2();
    const std::string text = x.xml();
    EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<order>\r\n    <item>1</item>\r\n"
                    "    <note><![CDATA[]]></note>\r\n</order>\r\n");
    Xml again;
    ASSERT_TRUE(again.load(text));
    // Writing the reloaded document gives the same bytes, which includes the empty CDATA section:
    // had its flag been lost, note would be written in another form.
    EXPECT_EQ(again.xml(), text);
    EXPECT_EQ(again->get_NumChildren(), 2);
}

// A path-creating call that is refused, whatever part of it fails, leaves no element it made on
// the way.
TEST(ClsXml, ARefusedCreatingCallLeavesTheDocumentAsItWas) {
    Xml x;
    ASSERT_TRUE(x.load("<order><item>1</item></order>"));
    // Taken once before the loop. All cases share this document, so anything one refused call
    // leaves behind also shows up in the cases after it.
    const std::string before = x.xml();
    LogNull log;
    const struct {
        const char *path;
        // The lambdas capture x and log by reference, so the table must not outlive them.
        std::function<bool(const char *)> call;
    } cases[] = {
        {"a|!--x", [&](const char *p) { return x->appendNewChild2(p, "v"); }},
        {"a|b|!DOCTYPE x", [&](const char *p) { return Xml(x->appendNewChild(p, "v", log)).p != nullptr; }},
        {"a|b|..|..|..|c", [&](const char *p) { return x->appendNewChild2(p, "v"); }},
        {"a|..|b|x{y}", [&](const char *p) { return x->updateChildContent(p, "v"); }},
        {"a|b|5", [&](const char *p) { return x->updateChildContent(p, "v"); }},
        {"a[3]|!x", [&](const char *p) { return x->updateChildContent(p, "v"); }},
        {"item|a|/T/nope", [&](const char *p) { return x->updateAttrAtPath(p, true, "id", "1", log); }},
        {"a|/A/b,c", [&](const char *p) { return x->updateAttrAtPathNoLog(p, true, "id", "1"); }},
    };
    // Each path gets some way before it fails. "a|b|..|..|..|c" makes a and b, climbs back through
    // a to order, and the third ".." finds no parent. "a|b|5" ends in a child index, which cannot
    // create. "item|a|/T/nope" makes a inside an element that was already there, so undoing it
    // must remove a and keep item.
    for (const auto &c : cases) {
        EXPECT_FALSE(c.call(c.path)) << c.path;
        EXPECT_EQ(x.xml(), before) << c.path;
    }
    // What succeeds keeps what it made.
    EXPECT_TRUE(x->appendNewChild2("a|b", "v"));
    // The true asks the walk to create what is missing, here both c and d.
    EXPECT_TRUE(x->updateAttrAtPathNoLog("c|d", true, "id", "1"));
    x->setEmitXmlDeclaration(false);
    EXPECT_EQ(x.xml(), "<order>\r\n    <item>1</item>\r\n    <a>\r\n        <b>v</b>\r\n    </a>\r\n    <c>\r\n"
                       "        <d id=\"1\"/>\r\n    </c>\r\n</order>\r\n");
}

// Every call that names an attribute cleans the name as the parser cleans what it reads, so no name
// can bring markup into the document: what is written reads back with the same structure. A name
// with nothing left is refused with an error, and the document, path included, is left as it was.
TEST(ClsXml, AttributeNamesCannotCarryMarkup) {
    // Cleaning drops blanks, quotes, angle brackets, '&', '/' and '=', and puts an 'A' before a
    // leading digit or hyphen, so "1x" becomes "A1x". A '!' or ':' stays. In the first entry
    // everything that could close the tag is gone, leaving one long harmless name.
    const struct {
        const char *name, *stored; // stored: "" when the call is refused
    } names[] = {
        {"x=\"1\"><injected/><y z", "x1injectedyz"},
        {"<bad>", "bad"},
        {"q\"r", "qr"},
        {"a&b", "ab"},
        {"a b", "ab"},
        {"1x", "A1x"},
        {"-x", "A-x"},
        {"a'b/c=d", "abcd"},
        {"<!--x-->", "!--x--"},
        {"ns:id", "ns:id"},
        {"", ""},
        {"  ", ""},
        {"<>", ""},
        {"\"='&", ""},
    };
    const struct {
        const char *how;
        // Empty when the attribute goes on the root itself.
        const char *made; // the elements the call makes for the attribute, as the path names them
        std::function<bool(Xml &, const char *)> call;
    } calls[] = {
        {"addAttribute", "", [](Xml &x, const char *n) { return x->addAttribute(n, "v"); }},
        {"updateAttribute", "", [](Xml &x, const char *n) { return x->updateAttribute(n, "v"); }},
        {"updateAttrAtPath", "n1|n2",
         [](Xml &x, const char *n) { return x->updateAttrAtPath("n1|n2", true, n, "v", x->getLog()); }},
    };
    // Every call meets every name on a fresh document, so no attribute from an earlier round can
    // affect the count checked at the end.
    for (const auto &c : calls)
        for (const auto &n : names) {
            const std::string what = std::string(c.how) + "(" + n.name + ")";
            Xml x;
            ASSERT_TRUE(x.load("<t/>"));
            x->setEmitXmlDeclaration(false);
            const std::string before = x.xml();
            const bool ok = c.call(x, n.name);
            // Read straight after the call, before another call on x can change the error text.
            StringBuffer errors;
            x->get_LastErrorTextSb(errors);
            if (!*n.stored) {
                EXPECT_FALSE(ok) << what;
                // For updateAttrAtPath an unchanged text also means that n1 and n2, which the path
                // would have created, are not there.
                EXPECT_EQ(x.xml(), before) << what;
                EXPECT_TRUE(errors.contains("The attribute name is empty")) << what;
                continue;
            }
            EXPECT_TRUE(ok) << what;
            const std::string written = x.xml();
            Xml again;
            ASSERT_TRUE(again.load(written)) << what;
            again->setEmitXmlDeclaration(false);
            // Equal text alone would not reveal an injected element, since markup round-trips as
            // well. The checks that follow therefore look at the structure.
            EXPECT_EQ(again.xml(), written) << what;
            EXPECT_STREQ(again->getTag(), "t") << what;
            // Moves to the element that received the attribute, so the remaining checks serve both
            // the calls on the root and the one with a path.
            if (*c.made) {
                ASSERT_EQ(again->get_NumChildren(), 1) << what;
                ASSERT_TRUE(again->moveToChildByTagOrPath(c.made)) << what;
            }
            // An element such as <injected/> that slipped in through the name would be counted
            // here.
            EXPECT_EQ(again->get_NumChildren(), 0) << what;
            StringBuffer value;
            EXPECT_TRUE(again->getAttrValue(n.stored, value)) << what;
            EXPECT_STREQ(value.getString(), "v") << what;
            ASSERT_NE(again->currentNode()->attributes(), nullptr) << what;
            // Exactly one attribute: the name was not split into several at a blank or a quote.
            EXPECT_EQ(again->currentNode()->attributes()->getNumAttributes(), 1) << what;
        }
}

TEST(ClsXml, ChildQueries) {
    Xml x;
    ASSERT_TRUE(x.load(R"(<r><a><b/><b/><c/></a><a/><x id="7">k</x><x id="8"/><key>secret</key></r>)"));
    // The last part is the tag to count and the parts before it lead to the parent, so "a|b"
    // counts the b children of the first a. With an index on the last part the result is 1 or 0,
    // depending on whether that one child exists.
    EXPECT_EQ(x->numChildrenHavingTag("a|b"), 2);
    EXPECT_EQ(x->numChildrenHavingTag("a[1]"), 1);
    EXPECT_EQ(x->numChildrenHavingTag("a[2]"), 0);
    EXPECT_EQ(x->numChildrenHavingTag("x"), 2);
    Xml first(x->getChildWithAttr("x[0]", "id", "7"));
    ASSERT_NE(first.p, nullptr);
    EXPECT_STREQ(first->getContentRaw(), "k");
    // x[0] limits the search to the first x, whose id is 7. Without the index, as below, the
    // second x is found as well, and the value may hold a '*' wildcard.
    EXPECT_EQ(x->getChildWithAttr("x[0]", "id", "8"), nullptr);
    Xml second(x->getChildWithAttr("x", "id", "8*"));
    ASSERT_NE(second.p, nullptr);
    StringBuffer out;
    // Taking moves the content out and leaves the child in place but empty, as the next comparison
    // shows.
    EXPECT_TRUE(x->takeChildContent("key", out));
    EXPECT_STREQ(out.getString(), "secret");
    EXPECT_TRUE(x->childContentEquals("key", ""));
    // The index counts children of any tag: a, a, then x at 2. Past the end the result is an empty
    // string, not null.
    EXPECT_STREQ(x->getChildTagByIndex(2), "x");
    EXPECT_STREQ(x->getChildTagByIndex(9), "");
}

TEST(ClsXml, ObjectsShareTheirDocument) {
    Xml root;
    ASSERT_TRUE(root.load("<r><a><b>t</b></a><c/></r>"));
    // Plain pointers instead of the wrapper, because the test releases the objects in an order of
    // its own.
    ClsXml *a = root->GetChild(0);
    ClsXml *b = a->GetChild(0);
    ASSERT_NE(b, nullptr);
    root->decRefCount();
    // Keeps the wrapper's destructor from releasing the same reference again.
    root.p = nullptr;
    a->decRefCount(); // b still holds the document
    StringBuffer content;
    EXPECT_TRUE(b->getContentSb(content));
    EXPECT_STREQ(content.getString(), "t");
    // Climbs from b through a to r. Both nodes are still there although the objects that pointed
    // at them are gone.
    EXPECT_TRUE(b->GetParent2());
    EXPECT_TRUE(b->GetParent2());
    EXPECT_STREQ(b->getTag(), "r");
    b->decRefCount(); // the last designating object: ASan sees every node freed
}

TEST(ClsXml, RemoveFromTreeDetaches) {
    Xml root;
    ASSERT_TRUE(root.load("<r><a><b>t</b></a><c/></r>"));
    Xml a(root->GetChild(0));
    a->RemoveFromTree();
    EXPECT_FALSE(a->GetParent2());
    // The detached element is written as a document of its own, with a declaration, and it takes
    // its children along.
    EXPECT_EQ(a.xml(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<a>\r\n    <b>t</b>\r\n</a>\r\n");
    EXPECT_EQ(root->get_NumChildren(), 1);
    root->decRefCount(); // the old document goes; the detached one stays with a
    root.p = nullptr;
    EXPECT_EQ(a->get_NumChildren(), 1);
}

TEST(ClsXml, LoadingAndSaving) {
    testsupport::TempDir dir;
    std::string file = dir.file("doc.xml");
    std::ofstream(file) << "\xEF\xBB\xBF<?xml version=\"1.0\"?><doc><v>1</v></doc>";
    ASSERT_LT(file.size(), 100u);

    Xml x;
    LogNull log;
    StringBuffer name(file.c_str());
    ASSERT_TRUE(x->loadXml(name, true, log));
    EXPECT_STREQ(x->getTag(), "doc");
    StringBuffer spaced((file + " ").c_str()); // not a name any more: parsed as text
    ASSERT_TRUE(x->loadXml(spaced, true, log));
    // Text without any element still loads successfully, and the document then has a root tagged
    // "empty".
    EXPECT_STREQ(x->getTag(), "empty");
    StringBuffer bad("<?xml version=\"1.0\"?>");
    ASSERT_TRUE(x->loadXml(bad, true, log));
    EXPECT_STREQ(x->getTag(), "empty");

    XString path(file.c_str());
    ASSERT_TRUE(x->LoadXmlFile2(path, true));
    XString saved(dir.file("out.xml").c_str());
    x->getChildContentByPath("v", name, false);
    ASSERT_TRUE(x->SaveXml(saved));
    EXPECT_EQ(testsupport::readFile(dir.file("out.xml")),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<doc>\r\n    <v>1</v>\r\n</doc>\r\n");

    // Another declared encoding: the file is converted, with the target's byte-order mark when it
    // has one.
    StringBuffer latin("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><d>caf\xC3\xA9</d>");
    ASSERT_TRUE(x->loadXml(latin, true, log));
    // The byte-order mark is requested here, but ISO-8859-1 has none, so the file below starts
    // with the declaration. The mark shows up only in the UTF-16 save. In compact form the line
    // end after the declaration stays and the one after the root goes. The character held in UTF-8
    // as C3 A9 is written as the single byte E9.
    x->currentNode()->setEmitBom(true);
    x->currentNode()->setEmitCompact(true);
    ASSERT_TRUE(x->SaveXml(saved));
    EXPECT_EQ(testsupport::readFile(dir.file("out.xml")),
              "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<d>caf\xE9</d>");
    StringBuffer utf16("<?xml version=\"1.0\" encoding=\"utf-16le\"?><d/>");
    ASSERT_TRUE(x->loadXml(utf16, true, log)); // a load keeps the output settings
    ASSERT_TRUE(x->SaveXml(saved));
    std::string wide = testsupport::readFile(dir.file("out.xml"));
    ASSERT_GE(wide.size(), 4u);
    // FF FE is the little-endian mark, followed by '<' as 3C 00. The length 4 is passed explicitly
    // because the literal contains a NUL, which would otherwise end it.
    EXPECT_EQ(wide.substr(0, 4), std::string("\xFF\xFE<\0", 4));

    std::ofstream(dir.file("latin1.xml")) << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><d>\xE9</d>";
    XString latin1(dir.file("latin1.xml").c_str());
    ASSERT_TRUE(x->LoadXmlFile2(latin1, true)); // the declared charset is converted to UTF-8
    StringBuffer content;
    ASSERT_TRUE(x->getContentSb(content));
    EXPECT_STREQ(x->getTag(), "d");
    EXPECT_STREQ(content.getString(), "\xC3\xA9");
    ASSERT_TRUE(x->LoadXmlFile2(saved, true)); // UTF-16 with its byte-order mark
    EXPECT_STREQ(x->getTag(), "d");
    XString missing(dir.file("missing.xml").c_str());
    EXPECT_FALSE(x->LoadXmlFile2(missing, true));
    EXPECT_STREQ(x->getTag(), "d"); // a failed load keeps the document
}

TEST(ClsXml, ContentLengthAndACopyingRawChildContent) {
    Xml x;
    ASSERT_TRUE(x.load("<r><a>x &amp; y</a><b/></r>"));
    // The initial "old" shows that the call replaces the buffer's contents rather than appending
    // to them.
    StringBuffer out("old");
    EXPECT_TRUE(x->getChildContentRaw("a", out));
    EXPECT_STREQ(out.getString(), "x &amp; y");   // as stored
    EXPECT_TRUE(x->getChildContentRaw("a", out)); // the child keeps its content
    EXPECT_STREQ(out.getString(), "x &amp; y");
    // An empty child is a success with empty text. Only a missing child, like c below, returns
    // false.
    EXPECT_TRUE(x->getChildContentRaw("b", out));
    EXPECT_STREQ(out.getString(), "");
    EXPECT_FALSE(x->getChildContentRaw("c", out));
    // The root's own content is empty, and text inside its children is not counted.
    EXPECT_EQ(x->getContentLength(), 0);
    ASSERT_TRUE(x->moveToChild(0));
    // The length is that of the stored, escaped form: "x &amp; y" has 9 octets, where the decoded
    // text would have 5.
    EXPECT_EQ(x->getContentLength(), 9);
}
