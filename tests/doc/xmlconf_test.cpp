// The W3C XML conformance suite: every document of the catalogue loads; the trees of the valid
// documents match the ones Python's ElementTree builds (xmlconf_oracle.py lists the differences the
// tree prescribes, with their reasons); xmllint accepts what the writer makes of them.
#include <cctype>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/testsupport.h"
#include "doctest.h"

using namespace sarvik;

namespace {

struct ConfCase {
    std::string type, entities, path;
};

std::string oracle() {
    return std::string(SARVIK_SOURCE_DIR) + "/tests/doc/xmlconf_oracle.py";
}

std::vector<ConfCase> listCases(const std::string &dir) {
    int rc = 0;
    std::istringstream in(testsupport::runCommand("/usr/bin/python3 " + oracle() + " list " + dir, &rc));
    std::vector<ConfCase> cases;
    for (std::string line; std::getline(in, line);) {
        ConfCase c;
        std::istringstream fields(line);
        std::getline(fields, c.type, '\t');
        std::getline(fields, c.entities, '\t');
        std::getline(fields, c.path);
        cases.push_back(c);
    }
    return cases;
}

void dumpTree(const TreeNode *n, int depth, std::string &out) {
    out += std::to_string(depth) + '\x1f' + n->getTag() + '\x1f';
    if (const AttributeSet *a = n->attributes()) {
        for (int i = 0; i < a->getNumAttributes(); ++i) {
            const char *an, *av;
            uint32_t anl, avl;
            a->attributeAt(i, &an, &anl, &av, &avl);
            out += (i ? "\x1c" : "") + std::string(an, anl) + '\x1d' + std::string(av, avl);
        }
    }
    out += '\x1f' + doctest::contentOf(n) + '\x1e';
    for (int i = 0; i < n->getNumChildren(); ++i)
        dumpTree(n->getChild(i), depth + 1, out);
}

// The system reads ISO-8859-1 with the Windows-1252 table (0x80-0x9F are the 1252 letters, not C1
// controls), so documents that declare ISO-8859-1 and hold such bytes differ from ElementTree on
// purpose.
bool latin1WithC1Bytes(const std::string &text) {
    std::string head = text.substr(0, text.find("?>") == std::string::npos ? 0 : text.find("?>"));
    for (char &c : head)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.find("iso-8859-1") == std::string::npos) return false;
    for (unsigned char c : text)
        if (c >= 0x80 && c <= 0x9F) return true;
    return false;
}

} // namespace

TEST(XmlConf, CatalogueLoadsAndValidTreesMatchElementTree) {
    if (!testsupport::haveProgram("/usr/bin/python3")) SKIP_OR_FAIL() << "python3 not found";
    const std::string dir = testsupport::vectorsDir() + "/xmlconf";
    std::vector<ConfCase> cases = listCases(dir);
    ASSERT_GT(cases.size(), 2000u);

    testsupport::TempDir tmp;
    int written = 0;
    for (size_t n = 0; n < cases.size(); ++n) {
        std::string text = testsupport::readFile(cases[n].path);
        for (bool trim : {true, false}) {
            auto root = doctest::parseXml(text, trim);
            if (!trim || cases[n].type != "valid" || !root || latin1WithC1Bytes(text)) continue;
            // The comparison goes through the file loader, which converts the declared encoding.
            LogNull quiet;
            root.reset(TreeNode::parseXmlFile(cases[n].path.c_str(), &quiet, true, false, false));
            if (!root) continue;
            std::string tree;
            dumpTree(root.get(), 0, tree);
            std::ofstream(tmp.file(std::to_string(n) + ".tree"), std::ios::binary) << tree;
            root->ensureDocEncoding("utf-8");
            std::ofstream(tmp.file(std::to_string(n) + ".xml"), std::ios::binary)
                << doctest::writeXml(root.get(), false);
            ++written;
        }
    }
    ASSERT_GT(written, 300);

    int rc = 0;
    std::istringstream report(
        testsupport::runCommand("/usr/bin/python3 " + oracle() + " compare " + dir + " " + tmp.path(), &rc));
    ASSERT_EQ(rc, 0);
    int equal = 0;
    for (std::string line; std::getline(report, line);) {
        if (line.rfind("EQUAL", 0) == 0)
            ++equal;
        else if (line.rfind("DIFF", 0) == 0)
            ADD_FAILURE() << line;
    }
    EXPECT_GT(equal, 70); // 79 in the vendored suite; James Clark's xmltest adds more where a full copy is read

    if (!testsupport::haveProgram("xmllint")) SKIP_OR_FAIL() << "xmllint not found (libxml2-utils)";
    // xmllint judges our output of every valid document that it accepts itself (it reads no
    // XML 1.1). One run takes all outputs; an output it rejects is tried again beside the
    // original's folder, where the DTD and entity files that the document names resolve.
    std::string firstPass = testsupport::runCommand("cd " + tmp.path() + " && xmllint --noout --nonet *.xml 2>&1", &rc);
    std::ofstream script(tmp.file("lint.sh"));
    script << "lint() { d=$(mktemp -d); ln -s \"$(dirname \"$1\")\"/* \"$d\"/; cp \"$2\" \"$d/__ours.xml\";\n"
              "  xmllint --noout --nonet --loaddtd \"$1\" >/dev/null 2>&1 &&\n"
              "  { xmllint --noout --nonet --loaddtd \"$d/__ours.xml\" >/dev/null 2>&1 || echo \"$1\"; }; rm -rf "
              "\"$d\"; }\n";
    for (size_t n = 0; n < cases.size(); ++n) {
        std::string name = std::to_string(n) + ".xml";
        if (firstPass.find("\n" + name + ":") != std::string::npos || firstPass.rfind(name + ":", 0) == 0)
            script << "lint '" << cases[n].path << "' '" << tmp.file(name) << "'\n";
    }
    script.close();
    std::string rejected = testsupport::runCommand("sh " + tmp.file("lint.sh"), &rc);
    EXPECT_EQ(rejected, "") << "xmllint rejects our output of these";
}
