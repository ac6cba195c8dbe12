// The XML node tree, the forgiving scanner and the writer.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <string>

#include "common/scaling.h"
#include "doctest.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/keyedcollections.h"

using namespace sarvik;
using doctest::contentOf;
using doctest::parseXml;
using doctest::writeXml;

namespace {

// A one-line picture of a subtree: tag, @attributes, ='raw content' (! for CDATA), [children].
std::string dump(const TreeNode *n) {
    std::string s = n->getTag();
    if (const AttributeSet *a = n->attributes()) {
        for (int i = 0; i < a->getNumAttributes(); ++i) {
            const char *an, *av;
            uint32_t anl, avl;
            a->attributeAt(i, &an, &anl, &av, &avl);
            s += "@" + std::string(an, anl) + "=" + std::string(av, avl);
        }
    }
    if (n->getContentPtr()) s += std::string(n->isCdata() ? "!" : "") + "='" + n->getContentStr() + "'";
    if (n->getNumChildren()) {
        s += "[";
        for (int i = 0; i < n->getNumChildren(); ++i)
            s += (i ? "," : "") + dump(n->getChild(i));
        s += "]";
    }
    return s;
}

std::string docText(const TreeNode *root, const StringBuffer TreeInfo::*field) {
    return (root->getDocument()->*field).getString();
}

} // namespace

TEST(XmlTree, TagsAreCleaned) {
    doctest::XmlRootPtr root(TreeNode::createRoot("r"));
    struct {
        const char *in, *want;
    } cases[] = {{"a b<c>", "abc"},
                 {"\xC3\xA9", "\xC3\xA9"},
                 {"exactly15bytes!", "exactly15bytes!"},
                 {"sixteen-bytes-xx", "sixteen-bytes-xx"},
                 {"a-much-longer-tag-name:with.punct_and!", "a-much-longer-tag-name:with.punct_and!"},
                 {"x/y=\"z\"", "xyz"}};
    for (const auto &c : cases) {
        ASSERT_TRUE(root->setTag(c.in));
        EXPECT_STREQ(root->getTag(), c.want) << c.in;
    }
}

// A tag that would not read back as itself is refused where it is set: an empty one (written as
// "nothing") and one that begins with '!' (read back as a comment, a DOCTYPE or other markup that
// swallows what follows). The node keeps its tag; no node is created.
TEST(XmlTree, TagsThatWouldNotReadBackAreRefused) {
    doctest::XmlRootPtr root(TreeNode::createRoot("r"));
    for (const char *tag : {"!--note", "!DOCTYPE html", "!X", "<!x", "", "<>", " "}) {
        EXPECT_FALSE(root->setTag(tag)) << tag;
        EXPECT_STREQ(root->getTag(), "r");
        EXPECT_EQ(TreeNode::createChild(root.get(), tag, "c"), nullptr) << tag;
        EXPECT_EQ(TreeNode::createChildNode(root.get(), tag), nullptr) << tag;
        EXPECT_EQ(TreeNode::createRoot(tag), nullptr) << tag;
    }
    EXPECT_FALSE(root->setTag(nullptr));
    EXPECT_EQ(TreeNode::createChild(root.get(), "*,!x", "c"), nullptr);
    EXPECT_EQ(TreeNode::createChild(root.get(), "*,", "c"), nullptr);
    EXPECT_EQ(root->getNumChildren(), 0);
    EXPECT_TRUE(root->setTag("a!b")); // a '!' further on reads back as it is
    EXPECT_STREQ(root->getTag(), "a!b");
}

TEST(XmlTree, ContentForms) {
    doctest::XmlRootPtr root(TreeNode::createRoot("r"));
    root->setContent("a<b&c");
    EXPECT_STREQ(root->getContentStr(), "a&lt;b&amp;c");
    EXPECT_EQ(contentOf(root.get()), "a<b&c");
    EXPECT_TRUE(root->contentEquals("a<b&c", true));
    EXPECT_TRUE(root->contentMatches("a<*", true));
    root->setCdata(true); // decodes what is stored
    EXPECT_STREQ(root->getContentStr(), "a<b&c");
    root->setContent("x&y");
    EXPECT_STREQ(root->getContentStr(), "x&y");
    root->setCdata(false); // escapes it again
    EXPECT_STREQ(root->getContentStr(), "x&amp;y");
    EXPECT_TRUE(root->contentEquals("X&Y", false));

    auto parsed = parseXml("<a>caf&#233; &lt;</a>");
    EXPECT_EQ(contentOf(parsed.get()), "caf&#233; <"); // numeric references stay as they are

    StringBuffer taken;
    parsed->takeContent(taken);
    EXPECT_STREQ(taken.getString(), "caf&#233; &lt;");
    EXPECT_FALSE(parsed->hasContent());
}

TEST(XmlTree, Attributes) {
    doctest::XmlRootPtr root(TreeNode::createRoot("r"));
    struct {
        const char *name, *stored;
    } names[] = {{"1st", "A1st"}, {"a b", "ab"}, {"-x", "A-x"}, {"ns:id", "ns:id"}};
    for (const auto &c : names) {
        StringBuffer n(c.name);
        root->addAttribute(n, "v", 1, false, false);
        EXPECT_TRUE(root->hasAttrWithValue(c.stored, "v")) << c.name;
    }
    StringBuffer junk("@#");
    root->addAttribute(junk, "v", 1, false, false); // nothing of the name survives: no attribute
    EXPECT_EQ(root->attributes()->getNumAttributes(), 4);

    StringBuffer dup("d");
    root->addAttribute(dup, "1", 1, false, false);
    root->addAttribute(dup, "2", 1, false, false);
    StringBuffer v;
    EXPECT_TRUE(root->getAttrValue("d", v));
    EXPECT_STREQ(v.getString(), "1");
    root->updateAttribute("d", 1, "3", 1, false, false);
    EXPECT_EQ(dump(root.get()), "r@A1st=v@ab=v@A-x=v@ns:id=v@d=3");
    EXPECT_TRUE(root->attributes()->matchAttribute("*:id", true, "v*"));
    EXPECT_TRUE(root->attributes()->matchAttribute("NS:ID", false, "v"));
    EXPECT_FALSE(root->attributes()->matchAttribute("ns:id", true, "V"));
    EXPECT_TRUE(root->removeAttribute("d"));
    EXPECT_FALSE(root->getAttrValue("d", v));
}

TEST(XmlTree, StructureAndTagMatching) {
    doctest::XmlRootPtr root(TreeNode::createRoot("r"));
    TreeNode::createChild(root.get(), "ds:Signature", "s");
    TreeNode::createChild(root.get(), "b", "");
    TreeNode::createChild(root.get(), "*,first", "");
    TreeNode::createChild(root.get(), "b,afterB", "");
    TreeNode::createChild(root.get(), "x,last", "");
    EXPECT_EQ(dump(root.get()), "r[first='',ds:Signature='s',b='',afterB='',last='']");
    EXPECT_EQ(root->findChildWithTag("*:Signature", nullptr), root->getChild(1));
    EXPECT_EQ(root->findChildWithTag("Signature", nullptr), nullptr);
    EXPECT_EQ(root->findChildWithContent(0, "s"), root->getChild(1));
    EXPECT_EQ(root->getChild(2)->getPrevSibling(), root->getChild(1));
    EXPECT_EQ(root->getChild(2)->getNextSibling(), root->getChild(3));
}

// The core's key/value object and the tree's attribute criterion live side by side in one file.
TEST(XmlTree, ChildFoundByTagAndAttribute) {
    auto root = parseXml("<r><b k='1'/><b k='2'/><c k='2'/></r>");
    const AttrPair second = {"k", "2"}, none = {"k", "3"};
    EXPECT_EQ(root->findChildWithTag("b", &second), root->getChild(1));
    EXPECT_EQ(root->findChildWithTag("b", &none), nullptr);
    StringPair *core = StringPair::createNewObject("k", "2");
    ASSERT_NE(core, nullptr);
    EXPECT_STREQ(core->getValue(), second.value);
    delete core;
}

TEST(XmlTree, DetachMakesANewDocument) {
    auto root = parseXml("<r><a><x/></a><b/><c/></r>");
    TreeNode *b = root->getChild(1);
    TreeNode *x = root->getChild(0)->getChild(0);
    b->incRefCount();
    root->incRefCount();
    EXPECT_EQ(root->getDocRefCount(), 2);
    TreeInfo *old = b->removeFromTree(true);
    EXPECT_EQ(old, root->getDocument());
    EXPECT_EQ(root->getDocRefCount(), 1);
    EXPECT_EQ(b->getDocRefCount(), 1);
    EXPECT_EQ(b->getParent(), nullptr);
    EXPECT_EQ(b->getRoot(), b);
    EXPECT_EQ(root->getChild(0)->getNextSibling(), root->getChild(1));
    EXPECT_EQ(root->getChild(1)->getPrevSibling(), root->getChild(0));
    EXPECT_EQ(b->removeFromTree(true), nullptr); // a root stays where it is
    doctest::XmlRootPtr detached(b);

    // Removing the last child drops the children array: the parent writes as an empty element.
    TreeNode *a = root->getChild(0);
    doctest::XmlRootPtr xdoc(x);
    x->removeFromTree(false);
    EXPECT_EQ(a->getNumChildren(), 0);
    EXPECT_EQ(writeXml(a, true), "<a/>");
}

// A parsed document keeps its nodes in blocks of its own; a subtree detached from it keeps them
// there too, so it outlives the document it came from and still takes every change.
TEST(XmlTree, ParsedSubtreeOutlivesTheDocumentItLeft) {
    auto root = parseXml("<r><keep a='1' bb='&amp;'><x>text</x><y><![CDATA[c<d]]></y></keep><other/></r>");
    TreeNode *keep = root->getChild(0);
    ASSERT_EQ(keep->removeFromTree(false), root->getDocument());
    doctest::XmlRootPtr kept(keep);
    root.reset();
    EXPECT_EQ(dump(keep), "keep@a=1@bb=&[x='text',y!='c<d']");
    TreeNode::createChild(keep, "z", "new");
    keep->getChild(0)->setContent("changed");
    StringBuffer name("c");
    keep->addAttribute(name, "3", 1, false, false);
    EXPECT_EQ(writeXml(keep, true, true),
              "<keep a=\"1\" bb=\"&amp;\" c=\"3\"><x>changed</x><y><![CDATA[c<d]]></y><z>new</z></keep>");

    TreeNode *y = keep->getChild(1);
    ASSERT_NE(y->removeFromTree(false), nullptr);
    doctest::XmlRootPtr ydoc(y);
    kept.reset();
    EXPECT_EQ(dump(y), "y!='c<d'");
}

// The parser's tree and one built through the API take the same changes to the same text: parsed
// texts and arrays change in place or move to the heap as the change needs.
TEST(XmlTree, ParsedAndBuiltTreesTakeTheSameChanges) {
    auto parsed = parseXml("<r a='1' b='2'><c>one</c><d/><e>two<!--x-->three</e><f>4</f></r>");
    doctest::XmlRootPtr built(TreeNode::createRoot("r"));
    for (const char *attr : {"a", "b"}) {
        StringBuffer name(attr);
        built->addAttribute(name, *attr == 'a' ? "1" : "2", 1, false, false);
    }
    TreeNode::createChild(built.get(), "c", "one");
    TreeNode::createChildNode(built.get(), "d");
    TreeNode::createChild(built.get(), "e", "two three");
    TreeNode::createChild(built.get(), "f", "4");
    ASSERT_EQ(writeXml(parsed.get(), true), writeXml(built.get(), true));

    std::string taken[2];
    int at = 0;
    for (TreeNode *r : {parsed.get(), built.get()}) {
        EXPECT_TRUE(r->removeAttribute("a"));
        StringBuffer name("z");
        EXPECT_TRUE(r->addAttribute(name, "9", 1, false, false));
        EXPECT_TRUE(r->getChild(0)->setContent("x<y"));
        r->getChild(1)->setCdata(true);
        EXPECT_TRUE(r->getChild(1)->setContent("raw<"));
        r->getChild(2)->setCdata(true);
        EXPECT_TRUE(r->getChild(2)->setTag("a-tag-longer-than-fifteen-bytes"));
        StringBuffer out;
        EXPECT_TRUE(r->getChild(3)->takeContent(out));
        taken[at++] = out.getString();
        EXPECT_NE(TreeNode::createChild(r, "*,first", "front"), nullptr);
        TreeNode *c = r->getChild(1);
        ASSERT_NE(c->removeFromTree(false), nullptr);
        doctest::XmlRootPtr detached(c);
        EXPECT_EQ(writeXml(c, true, true), "<c>x&lt;y</c>");
    }
    EXPECT_EQ(taken[0], taken[1]);
    EXPECT_EQ(writeXml(parsed.get(), true), writeXml(built.get(), true));
    EXPECT_EQ(dump(parsed.get()),
              "r@b=2@z=9[first='front',d!='raw<',a-tag-longer-than-fifteen-bytes!='two three',f='']");
}

namespace {

bool g_sawSecret = false;

void watchRelease(const void *block) {
    if (memmem(block, malloc_usable_size(const_cast<void *>(block)), "S3CR3T", 6)) g_sawSecret = true;
}

} // namespace

// Key material is taken out of a parsed tree and wiped from it, also where the parser had kept a
// first piece of it before the rest arrived.
TEST(XmlTree, ContentTakenFromAParsedTreeLeavesNoCopy) {
    auto root = parseXml("<k><d>S3CR3T-one</d><q>S3CR3T<!--split-->two</q></k>");
    StringBuffer d, q;
    ASSERT_TRUE(root->getChild(0)->takeContent(d));
    ASSERT_TRUE(root->getChild(1)->takeContent(q));
    EXPECT_STREQ(d.getString(), "S3CR3T-one");
    EXPECT_STREQ(q.getString(), "S3CR3T two");
    g_sawSecret = false;
    setFreeObserverForTests(watchRelease);
    root.reset();
    setFreeObserverForTests(nullptr);
    EXPECT_FALSE(g_sawSecret);
}

TEST(XmlTree, BreadthFirstSearches) {
    auto root = parseXml(R"(<item id="0"><a><item id="71"/></a><item id="72"/><b>hello</b></item>)");
    EXPECT_EQ(root->searchForTag(nullptr, "item"), root.get()); // the node itself first
    TreeNode *shallow = root->getChild(1);                      // level order beats document order
    EXPECT_EQ(root->searchForTag(root.get(), "item"), shallow);
    EXPECT_EQ(root->searchForTag(shallow, "item"), root->getChild(0)->getChild(0));
    EXPECT_EQ(root->searchForAttribute(nullptr, "item", "id", true, "7*"), shallow);
    EXPECT_EQ(root->searchForContent(nullptr, "b", "hel*"), root->getChild(2));
    EXPECT_EQ(root->searchForContent(nullptr, "*:b", "hel*"), nullptr); // exact tag only
}

TEST(XmlTree, AccumulateBase64Content) {
    auto root = parseXml(R"(<r><a>AAECAwQFBgc=</a><b src="ext">1</b><c>CAk=</c><d src="ext">7</d></r>)");
    DataBuffer part0, part1;
    EXPECT_TRUE(part1.append("\xF0\xF1", 2));
    ExtPtrArray parts;
    parts.appendObject(&part0);
    parts.appendObject(&part1);
    DataBuffer out;
    ASSERT_TRUE(root->accumulateBase64Content(out, &parts));
    EXPECT_TRUE(out.equalsBytes("\x00\x01\x02\x03\x04\x05\x06\x07\xF0\xF1\x08\x09", 12));
}

TEST(XmlParse, Cases) {
    struct {
        const char *in;
        bool autoTrim;
        const char *tree;
    } cases[] = {
        {"<a> x </a>", true, "a='x'"},
        {"<a> x </a>", false, "a=' x '"},
        {"<a>x<!--c-->y</a>", true, "a='x y'"},
        {"<a>x<!--c--> y</a>", false, "a='x y'"},
        {"<a>  <b/>  </a>", false, "a[b]"},
        {"<a>  </a>", false, "a='  '"},
        {"<a>  </a>", true, "a"},
        {"<a>&lt;&#233;</a>", true, "a='&lt;&#233;'"},
        {"<a t='1 &amp; 2' u=\"&#xA;&quot;\"/>", true, "a@t=1 & 2@u=\n\""},
        {"<a><![CDATA[x]y]]>tail</a>", true, "a!='x]y'"},
        {"<a><![CDATA[x]]]]><![CDATA[>y]]></a>", true, "a!='x]]>y'"},
        {"<a><![CDATA[open", true, "a!='open'"},
        {"<r><a/><b x='1'/></r>", true, "r[a,b@x=1]"},
        {"<a><b></a></b><c/>", true, "a[b]"},      // end tags close whatever is open
        {"junk <a>x</a><b/> more", true, "a='x'"}, // only the root element is read
        {"<a>x<!-- never closed", true, "a='x'"},
        {"<a>x<?pi never closed<b/></a>", true, "a='x'"}, // the rest of the text is the instruction
        {"<!DOCTYPE d [<!-- open ]><d/>", true, "empty"}, // so is an open comment in a DOCTYPE
        {"<!DOCTYPE d [<?pi ]><d/>", true, "empty"},
        {"<a><b>t", true, "a[b='t']"},
        {"no markup at all", true, "empty"},
        {"<?xml version='1.0'?><!--c-->", true, "empty"},
        {"< a\tk = \"v\" / >", true, "a@k=v"},
        {"<a x=\"1\"y=\"2\">", true, "a@x=1@y=2"},
    };
    for (const auto &c : cases) {
        auto root = parseXml(c.in, c.autoTrim);
        ASSERT_NE(root, nullptr) << c.in;
        EXPECT_EQ(dump(root.get()), c.tree) << c.in << (c.autoTrim ? " (trim)" : "");
    }
    EXPECT_EQ(parseXml(""), nullptr);
}

// replaceExisting keeps one attribute of each name, the last one read, where it stood;
// lowercaseNames lower-cases names before they are compared and stored.
TEST(XmlParse, AttributeFlags) {
    const char *text = "<r B='1' a='2' b='3' A='4' 1x='5' A1x='&amp;' c='7' b='8'><k b='9' b=''/></r>";
    struct {
        bool replace, lower;
        const char *tree;
    } cases[] = {
        {false, false, "r@B=1@a=2@b=3@A=4@A1x=5@A1x=&@c=7@b=8[k@b=9@b=]"},
        {true, false, "r@B=1@a=2@A=4@A1x=&@c=7@b=8[k@b=]"},
        {false, true, "r@b=1@a=2@b=3@a=4@a1x=5@a1x=&@c=7@b=8[k@b=9@b=]"},
        {true, true, "r@a=4@a1x=&@c=7@b=8[k@b=]"},
    };
    for (const auto &c : cases) {
        doctest::XmlRootPtr root(
            TreeNode::parseXmlBytes(text, static_cast<uint32_t>(std::strlen(text)), true, c.replace, c.lower));
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(dump(root.get()), c.tree) << c.replace << c.lower;
    }
}

TEST(XmlParse, PrologueIsKeptByTheDocument) {
    auto root = parseXml("<?xml version=\"1.0\" encoding='ISO-8859-1' standalone='yes'?>\n"
                         "<?xml-stylesheet href=\"s.xsl\" type=\"text/xsl\"?>\n"
                         "<?target data?>\n"
                         "<!DOCTYPE r [<!ENTITY e \"<x>\"> <!ELEMENT r ANY>]>\n"
                         "<r>&e;</r>");
    StringBuffer v;
    ASSERT_TRUE(root->getDocEncoding(v));
    EXPECT_STREQ(v.getString(), "ISO-8859-1");
    ASSERT_TRUE(root->getDocStandalone(v));
    EXPECT_STREQ(v.getString(), "yes");
    EXPECT_EQ(root->getDocument()->m_stylesheets.getSize(), 1);
    EXPECT_STREQ(root->getDocument()->m_stylesheets.sbAt(0)->getString(),
                 "<?xml-stylesheet href=\"s.xsl\" type=\"text/xsl\"?>");
    EXPECT_EQ(docText(root.get(), &TreeInfo::m_instructions), "<?target data?>\n");
    EXPECT_EQ(docText(root.get(), &TreeInfo::m_doctype), "<!DOCTYPE r [<!ENTITY e \"<x>\"> <!ELEMENT r ANY>]>\n");
    EXPECT_EQ(dump(root.get()), "r='&e;'");

    // Brackets inside quoted literals, comments and instructions do not end the DOCTYPE.
    const char *subset = "<!DOCTYPE d [<!ENTITY e \"&#60;f>\"><!-- > --><?p >?><!ENTITY q '\">'>]>\n";
    auto lit = parseXml(std::string(subset) + "<d>&e;</d>");
    EXPECT_EQ(docText(lit.get(), &TreeInfo::m_doctype), subset);
    EXPECT_EQ(dump(lit.get()), "d='&e;'");

    auto tab = parseXml("<?xml\tversion=\"1.0\"?><r/>");
    EXPECT_FALSE(tab->getDocEncoding(v));
    EXPECT_EQ(docText(tab.get(), &TreeInfo::m_instructions), "<?xml\tversion=\"1.0\"?>\n");
}

TEST(XmlWrite, IndentedAndCompactForms) {
    auto root = parseXml("<r><a>x</a><b t=\"1\"/></r>");
    root->ensureDocEncoding("utf-8");
    EXPECT_EQ(writeXml(root.get(), false), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<r>\r\n    <a>x</a>\r\n"
                                           "    <b t=\"1\"/>\r\n</r>\r\n");
    EXPECT_EQ(writeXml(root.get(), true), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<r><a>x</a><b t=\"1\"/></r>");
    // A subtree written on its own starts on a new line.
    EXPECT_EQ(writeXml(root->getChild(1), false), "\r\n<b t=\"1\"/>\r\n");
}

TEST(XmlWrite, Escapes) {
    doctest::XmlRootPtr root(TreeNode::createRoot("e"));
    root->setContent("a<b");
    StringBuffer name("t");
    root->addAttribute(name, "a<b\"'&>\t\n\r", 10, false, false);
    EXPECT_EQ(writeXml(root.get(), true, true), "<e t=\"a&lt;b&quot;&apos;&amp;&gt;&#x9;&#xA;&#xD;\">a&lt;b</e>");
    // The attribute comes back as it was set.
    auto again = parseXml(writeXml(root.get(), true, true));
    StringBuffer v;
    again->getAttrValue("t", v);
    EXPECT_STREQ(v.getString(), "a<b\"'&>\t\n\r");
}

TEST(XmlWrite, CdataHoldingItsOwnEndIsSplitAndReadsBackUnchanged) {
    doctest::XmlRootPtr root(TreeNode::createRoot("r"));
    root->setCdata(true);
    root->setContent("x]]>y<![CDATA[z]]>");
    std::string text = writeXml(root.get(), true, true);
    EXPECT_EQ(text, "<r><![CDATA[x]]]]><![CDATA[>y<![CDATA[z]]]]><![CDATA[>]]></r>");
    auto again = parseXml(text);
    EXPECT_STREQ(again->getContentStr(), "x]]>y<![CDATA[z]]>");
    EXPECT_TRUE(again->isCdata());
}

// Text written from a tree reads back as that tree and is written again unchanged: an empty CDATA
// section stays one, a start tag whose name is empty or begins with '!' (which no setter takes)
// reads as what the writer makes of it, and declaration values keep their TAB, CR and LF.
TEST(XmlWrite, WhatIsWrittenReadsBackTheSame) {
    struct {
        const char *in, *tree;
    } cases[] = {
        {"<r><c><![CDATA[]]></c><d/></r>", "r[c!='',d]"},
        {"<r><<!--x>t</x><b/></r>", "r[--x='t',b]"},
        {"<r>< !y/><b/></r>", "r[y,b]"},
        {"<r>< !/><b/></r>", "r[nothing,b]"},
        {"<r>< /><b>t</b></r>", "r[nothing,b='t']"},
        {"< >t</ >", "nothing='t'"},
        {"<?xml version=\"1.0\" standalone=\"a&#x9;b&#xD;&#xA;c&amp;#x9;\"?><r/>", "r"},
    };
    for (const auto &c : cases) {
        for (const bool compact : {false, true}) {
            SCOPED_TRACE(std::string(c.in) + (compact ? " (compact)" : ""));
            auto first = parseXml(c.in);
            ASSERT_NE(first, nullptr);
            first->ensureDocEncoding("utf-8"); // as the XML object writes a document
            EXPECT_EQ(dump(first.get()), c.tree);
            const std::string text = writeXml(first.get(), compact);
            auto again = parseXml(text);
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(dump(again.get()), c.tree) << text;
            EXPECT_EQ(writeXml(again.get(), compact), text);
            StringBuffer standalone;
            if (first->getDocStandalone(standalone)) {
                EXPECT_STREQ(standalone.getString(), "a\tb\r\nc&#x9;");
                ASSERT_TRUE(again->getDocStandalone(standalone));
                EXPECT_STREQ(standalone.getString(), "a\tb\r\nc&#x9;");
            }
        }
    }
    // A CDATA flag set on an element without content is written as an empty section.
    doctest::XmlRootPtr built(TreeNode::createRoot("r"));
    TreeNode::createChild(built.get(), "c", "")->setCdata(true);
    EXPECT_EQ(writeXml(built.get(), true, true), "<r><c><![CDATA[]]></c></r>");
}

TEST(XmlWrite, PrologueOrder) {
    auto root = parseXml("<?xml standalone='yes' version='1.0'?><!DOCTYPE r><?pi x?><r/>");
    EXPECT_EQ(writeXml(root.get(), false), "<?xml version=\"1.0\" standalone=\"yes\"?>\r\n<!DOCTYPE r>\n\r\n"
                                           "<?pi x?>\n\r\n<r/>\r\n");
    EXPECT_EQ(writeXml(root.get(), true, true), "<!DOCTYPE r>\n<?pi x?>\n<r/>");
}

TEST(XmlWrite, DeepTreesNeedNoRecursion) {
    doctest::XmlRootPtr root(TreeNode::createRoot("d"));
    TreeNode *n = root.get();
    for (int i = 0; i < 60000; ++i)
        n = TreeNode::createChildNode(n, "d");
    n->setContent("leaf");
    std::string text = writeXml(root.get(), false, true);
    // Indentation stops growing at 50 levels.
    EXPECT_NE(text.find("\r\n" + std::string(200, ' ') + "<d>leaf</d>\r\n"), std::string::npos);
    EXPECT_EQ(text.find(std::string(201, ' ')), std::string::npos);
    auto again = parseXml(text);
    int depth = 0;
    for (TreeNode *m = again.get(); m->getNumChildren(); m = m->getFirstChild())
        ++depth;
    EXPECT_EQ(depth, 60000);
}

// Hostile text costs time in proportion to its length: an instruction or a DOCTYPE comment left
// open ends the scan rather than making each later "<?" or "<!--" search to the end again, and an
// element's attributes are reached by their offsets when it is written or searched.
TEST(XmlHostile, CostGrowsLinearly) {
    struct Case {
        const char *name, *head, *unit;
    } cases[] = {
        {"open instruction", "<r><?open ", "x<?y "},
        {"open comment in DOCTYPE", "<!DOCTYPE d [<!--", "<!--x"},
        {"open instruction in DOCTYPE", "<!DOCTYPE d [<?p", "<?p x"},
    };
    for (const Case &c : cases) {
        const double ratio = testsupport::timeRatioAtDoubleSize(
            [&](size_t n) {
                std::string text = c.head;
                for (size_t i = 0; i < n; ++i)
                    text += c.unit;
                text += "<r/>";
                ASSERT_NE(parseXml(text), nullptr);
            },
            200000);
        EXPECT_LT(ratio, testsupport::kLinearBelow) << c.name;
    }

    const double ratio = testsupport::timeRatioAtDoubleSize(
        [](size_t n) {
            doctest::XmlRootPtr root(TreeNode::createRoot("r"));
            for (size_t i = 0; i < n; ++i) {
                StringBuffer name("a");
                ASSERT_TRUE(name.appendUint(static_cast<uint32_t>(i)));
                root->addAttribute(name, "v", 1, false, false);
            }
            const std::string last = "a" + std::to_string(n - 1);
            EXPECT_TRUE(root->attributes()->hasAttrWithValue(last.c_str(), "v"));
            EXPECT_GT(writeXml(root.get(), true).size(), 6 * n);
        },
        40000);
    EXPECT_LT(ratio, testsupport::kLinearBelow) << "attributes";

    // A start tag of many attributes, half of them repeating a name, read with either flag.
    for (const auto &[replace, lower] :
         {std::make_pair(true, false), std::make_pair(false, true), std::make_pair(true, true)}) {
        const double flagged = testsupport::timeRatioAtDoubleSize(
            [&, replace = replace, lower = lower](size_t n) {
                std::string text = "<r";
                for (size_t i = 0; i < n; ++i)
                    text += " A" + std::to_string(i % (n / 2)) + "='v'";
                text += "/>";
                doctest::XmlRootPtr root(
                    TreeNode::parseXmlBytes(text.data(), static_cast<uint32_t>(text.size()), true, replace, lower));
                ASSERT_NE(root, nullptr);
                EXPECT_EQ(root->attributes()->getNumAttributes(), static_cast<int>(replace ? n / 2 : n));
            },
            40000);
        EXPECT_LT(flagged, testsupport::kLinearBelow) << "replaceExisting " << replace << ", lowercaseNames " << lower;
    }
}
