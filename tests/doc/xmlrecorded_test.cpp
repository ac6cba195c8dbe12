// The scanner's trees against the ones recorded from an earlier implementation of the tree: a
// corpus of generated documents (well-formed, cut, spliced with stray markup, token soup), each
// read in four option sets, written back and changed through the API; every detail that a caller
// can see goes into one digest per document. SARVIK_RECORD_XML_TREES=<file> writes the digests
// instead, when the tree changes on purpose.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "doctest.h"

using namespace sarvik;

namespace {

std::string shown(const char *p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == '\\') {
            const char hex[] = "0123456789abcdef";
            s += '\\';
            s += hex[c >> 4];
            s += hex[c & 15];
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

std::string shown(const char *p) {
    return p ? shown(p, std::strlen(p)) : "<null>";
}

void describeAttrs(const AttributeSet *a, std::string &out) {
    if (!a) return;
    for (int i = 0; i < a->getNumAttributes(); ++i) {
        const char *an, *av;
        uint32_t anl, avl;
        a->attributeAt(i, &an, &anl, &av, &avl);
        out += " {" + shown(an, anl) + "=" + shown(av, avl) + "}";
    }
}

void describeNode(const TreeNode *n, int depth, std::string &out) {
    out += std::string(static_cast<size_t>(depth), ' ') + "<" + shown(n->getTag()) + "> " + shown(n->getContentPtr()) +
           (n->isCdata() ? " cdata" : "") + " int=" + std::to_string(n->getContentInt()) +
           " decoded=" + shown(doctest::contentOf(n).c_str());
    describeAttrs(n->attributes(), out);
    out += "\n";
    for (int i = 0; i < n->getNumChildren(); ++i) {
        const TreeNode *k = n->getChild(i);
        if (k->getParent() != n || k->getPrevSibling() != (i ? n->getChild(i - 1) : nullptr)) out += "bad links\n";
        describeNode(k, depth + 1, out);
    }
}

void describeDocument(TreeNode *root, std::string &out) {
    TreeInfo *doc = root->getDocument();
    out += "declaration";
    describeAttrs(&doc->m_declaration, out);
    out += "\ndoctype " + shown(doc->m_doctype.getString()) + "\ninstructions " +
           shown(doc->m_instructions.getString()) + "\nstylesheets";
    for (int i = 0; i < doc->m_stylesheets.getSize(); ++i)
        out += " " + shown(doc->m_stylesheets.sbAt(i)->getString());
    out += "\n";
    describeNode(root, 0, out);
    out += shown(doctest::writeXml(root, false).c_str()) + "\n" + shown(doctest::writeXml(root, true).c_str()) + "\n";
}

// The changes a caller makes, chosen by the seed, on the first nodes of the tree.
void applyChanges(TreeNode *root, uint32_t seed, std::string &out) {
    std::mt19937 rng(seed);
    std::vector<TreeNode *> nodes;
    for (TreeNode *n = root; n && nodes.size() < 30; n = n->nextInSubtree(root))
        nodes.push_back(n);
    std::vector<TreeInfo *> detached;
    for (TreeNode *n : nodes) {
        StringBuffer sb;
        switch (rng() % 10) {
        case 0:
            out += std::to_string(n->setContent(rng() % 2 ? "new <&> text" : nullptr));
            break;
        case 1: {
            StringBuffer name(rng() % 2 ? "x y" : "1st");
            const bool replace = rng() % 2, lower = rng() % 2; // one draw after the other
            out += std::to_string(n->addAttribute(name, "v\"&", 3, replace, lower));
            break;
        }
        case 2:
            out += std::to_string(n->updateAttribute("id", 2, "77", 2, false, false));
            break;
        case 3: {
            const AttributeSet *a = n->attributes();
            const char *an, *av;
            uint32_t anl, avl;
            if (a && a->attributeAt(0, &an, &anl, &av, &avl))
                out += std::to_string(n->removeAttribute(std::string(an, anl).c_str()));
            break;
        }
        case 4:
            n->setCdata(!n->isCdata());
            break;
        case 5:
            out += std::to_string(n->setTag(rng() % 2 ? "a-tag-longer-than-fifteen" : "a<b c"));
            break;
        case 6:
            out += std::to_string(TreeNode::createChild(n, rng() % 2 ? "*,first" : "kid", "c&d") != nullptr);
            break;
        case 7:
            out += std::to_string(n->takeContent(sb));
            out += shown(sb.getString());
            break;
        case 8:
            if (n->removeFromTree(false)) detached.push_back(n->getDocument());
            break;
        default:
            out += std::to_string(n->contentEquals("x&y", true)) + std::to_string(n->contentMatches("*a*", false));
            out += std::to_string(n->getAttrValue("id", sb));
            out += shown(sb.getString());
            break;
        }
        out += ";";
    }
    out += "\n";
    describeDocument(root, out);
    for (TreeInfo *d : detached) {
        describeDocument(d->m_root, out);
        delete d;
    }
}

uint64_t fnv1a(const std::string &s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

std::string describeAll(const std::string &text, uint32_t seed) {
    struct {
        bool trim, replace, lower;
    } options[] = {{true, false, false}, {false, false, false}, {true, true, true}, {false, true, false}};
    std::string out;
    for (const auto &o : options) {
        TreeNode *root =
            TreeNode::parseXmlBytes(text.data(), static_cast<uint32_t>(text.size()), o.trim, o.replace, o.lower);
        if (!root) {
            out += "no tree\n";
            continue;
        }
        doctest::XmlRootPtr owner(root);
        describeDocument(root, out);
        applyChanges(root, seed++, out);
    }
    return out;
}

// ---- the corpus ----

const char *const kTokens[] = {"<",
                               ">",
                               "</",
                               "/>",
                               "<!--",
                               "-->",
                               "<![CDATA[",
                               "]]>",
                               "<?xml ",
                               "<?xml\t",
                               "<?pi ",
                               "?>",
                               "<!DOCTYPE",
                               "[",
                               "]",
                               "\"",
                               "'",
                               "=",
                               "&amp;",
                               "&#xA;",
                               "&#x9;",
                               "&lt;",
                               "&quot;",
                               "&apos;",
                               "&#233;",
                               " ",
                               "\n",
                               "\r\n",
                               "\t",
                               "a",
                               "x:y",
                               "\xC3\xA9",
                               "\xFF",
                               "<a",
                               "<b ",
                               "</a>",
                               "</b>",
                               "<a/>",
                               " x='1'",
                               " y=\"2\"",
                               " z=3",
                               " q",
                               "text",
                               "<!",
                               "&",
                               "<<",
                               ">>",
                               "\x01",
                               " encoding='utf-8'",
                               " version=\"1.0\"",
                               "<?xml-stylesheet href='s'?>"};

const char *const kNames[] = {"a",  "b", "ns:c", "d-e", "f.g", "LongerTagNameThanFifteen", "abcdefghijklmno",
                              "1a", "é", "t<x",  "x y"};

const char *const kValues[] = {"1", "a &amp; b", "&#xA;&#xD;&#x9;", "&lt;&gt;&quot;&apos;", "", "x\"y", "&amp;lt;"};

template <size_t N> const char *pick(std::mt19937 &rng, const char *const (&list)[N]) {
    return list[rng() % N];
}

void randomElement(std::mt19937 &rng, int depth, std::string &s) {
    const std::string tag = pick(rng, kNames);
    s += "<" + tag;
    for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
        const char *q = rng() % 3 ? "\"" : "'";
        s += rng() % 2 ? " " : "\n ";
        s += pick(rng, kNames);
        s += std::string("=") + q + pick(rng, kValues) + q;
    }
    if (depth > 4 || rng() % 5 == 0) {
        s += rng() % 2 ? "/>" : " />";
        return;
    }
    s += ">";
    for (int i = static_cast<int>(rng() % 5); i > 0; --i) {
        const char *parts[] = {"text &amp; more", "  \n  ", "<![CDATA[cd<>&]]>", "<!-- c -->", " spaced ", "<?pi d?>"};
        if (rng() % 4 == 0)
            randomElement(rng, depth + 1, s);
        else
            s += parts[rng() % 6];
    }
    if (rng() % 10) s += "</" + tag + ">";
}

std::string randomDocument(std::mt19937 &rng) {
    std::string s;
    if (rng() % 3 == 0) {
        for (int i = static_cast<int>(rng() % 60); i > 0; --i)
            s += pick(rng, kTokens);
        return s;
    }
    if (rng() % 2) s += "<?xml version=\"1.0\" encoding='utf-8' standalone=\"yes\"?>\n";
    if (rng() % 4 == 0) s += "<!DOCTYPE r [<!ENTITY e '&#60;x>'> <!-- <c> --> <?p <?> ]>\n";
    if (rng() % 4 == 0) s += "<?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\"?>";
    randomElement(rng, 0, s);
    for (int i = static_cast<int>(rng() % 3); i > 0 && !s.empty(); --i) {
        const size_t at = rng() % s.size();
        switch (rng() % 3) {
        case 0:
            s.insert(at, pick(rng, kTokens));
            break;
        case 1:
            s.erase(at, rng() % 10);
            break;
        default:
            s.resize(at);
            break;
        }
    }
    if (rng() % 10 == 0) s += "trailing <x>after</x>";
    if (rng() % 20 == 0) s.insert(rng() % (s.size() + 1), std::string(1, '\0'));
    return s;
}

constexpr int kDocuments = 1200;

std::string recordedFile() {
    return std::string(SARVIK_SOURCE_DIR) + "/tests/data/xml_recorded_trees.txt";
}

} // namespace

TEST(XmlRecorded, TreesMatchTheRecordedOnes) {
    std::mt19937 rng(20240611);
    std::vector<std::string> texts;
    std::ostringstream digests;
    for (int i = 0; i < kDocuments; ++i) {
        texts.push_back(randomDocument(rng));
        digests << i << ' ' << std::hex << fnv1a(describeAll(texts.back(), static_cast<uint32_t>(i))) << std::dec
                << '\n';
    }
    if (const char *record = std::getenv("SARVIK_RECORD_XML_TREES")) {
        std::ofstream(record, std::ios::binary) << digests.str();
        GTEST_SKIP() << "recorded into " << record;
    }
    std::ifstream recorded(recordedFile(), std::ios::binary);
    ASSERT_TRUE(recorded) << recordedFile();
    std::istringstream ours(digests.str());
    std::string want, got;
    int checked = 0;
    while (std::getline(recorded, want) && std::getline(ours, got)) {
        EXPECT_EQ(got, want) << "document " << checked << ": " << shown(texts[checked].data(), texts[checked].size());
        ++checked;
    }
    EXPECT_EQ(checked, kDocuments);
}
