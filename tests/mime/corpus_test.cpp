// CPython's e-mail test corpus loaded from MIME text and from a POP3 reply, and compared with what
// Python's email package (policy.default) reads from the same files: the tree of media types, the
// decoded leaf bodies, the attachment file names, the decoded Subject, From and To. Where a
// loading rule gives another result on purpose, the table below names the rule; a difference
// that is not in the table, or a listed one that no longer happens, fails the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/testsupport.h"
#include "mimetest.h"
#include "sdk/core/log.h"
#include "sdk/mime/email2.h"

using namespace sarvik;
using namespace mimetest;

namespace {

std::string corpusDir() {
    const char *dir = std::getenv("SARVIK_EMAIL_CORPUS");
    return dir && *dir ? dir : "/usr/lib/python3.11/test/test_email/data";
}

std::vector<std::string> corpusNames() {
    std::vector<std::string> names;
    DIR *d = opendir(corpusDir().c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.rfind("msg_", 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0)
            names.push_back(n.substr(0, n.size() - 4));
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The differences a loading rule makes on purpose: "path message aspect" (path "text" is
// createFromMimeText, "pop3" createFromPop3, "*" both) and the rule.
struct Listed {
    std::vector<std::string> keys;
    const char *rule;
};

const std::vector<Listed> kListed = {
    {{"text msg_08 tree", "text msg_09 tree", "text msg_10 tree", "text msg_12 tree", "text msg_12a tree"},
     "the text/plain and text/html bodies of a multipart/mixed are grouped under a new multipart/alternative"},
    {{"* msg_14 tree"}, "a media type is kept as written, even without a subtype"},
    {{"text msg_15 tree", "pop3 msg_15 tree", "pop3 msg_15 body0", "pop3 msg_15 body2"},
     "a part ends at the next delimiter before any closing one: with a boundary used twice, the part after the "
     "early closing delimiter is kept and that line stays in the HTML text; up to two line breaks after a header "
     "belong to it"},
    {{"pop3 msg_15 body1"}, "quoted-printable lines lose their trailing blanks (RFC 2045 section 6.7)"},
    {{"* msg_19 body0", "* msg_35 body0"},
     "the text up to the first blank line is the header (lines without a colon are no fields), and text without "
     "a blank line is all header"},
    {{"* msg_24 tree"}, "a part of 4 bytes or less is skipped"},
    {{"pop3 msg_25 to"}, "repeated To fields are joined only when loading MIME text, not a POP3 reply"},
    {{"* msg_33 tree"},
     "RFC 2231 parameters other than name* are not decoded in Content-Type: boundary* sets no boundary"},
    {{"* msg_36 to"}, "a group (display-name:;) is read as one address"},
    {{"* msg_38 tree", "* msg_38 body0", "* msg_39 tree"},
     "a delimiter is matched without transport padding first, so boundary lines with a trailing blank inside a "
     "text body stay text (Python splits there)"},
    {{"* msg_43 from"}, "a sender without an at sign is read as an address, not a display name"},
};

bool isListed(const std::string &key) {
    const size_t space = key.find(' ');
    const std::string anyPath = "*" + key.substr(space);
    for (const Listed &l : kListed)
        for (const std::string &k : l.keys)
            if (k == key || k == anyPath) return true;
    return false;
}

} // namespace

TEST(PythonCorpus, LoadsLikePythonExceptWhereARuleSaysOtherwise) {
    const std::vector<std::string> names = corpusNames();
    if (names.empty()) SKIP_OR_FAIL() << "CPython's e-mail corpus not found at " << corpusDir();
    if (!testsupport::haveProgram("/usr/bin/python3")) SKIP_OR_FAIL() << "/usr/bin/python3 is not installed";
    testsupport::TempDir dir;
    for (const std::string &name : names) {
        const std::string text = testsupport::readFile(corpusDir() + "/" + name + ".txt");
        std::ofstream(dir.file(name + ".eml"), std::ios::binary) << text;
        for (const char *path : {"text", "pop3"}) {
            LoadedEmail e(text, std::string(path) == "pop3");
            ASSERT_NE(e.email, nullptr) << name << " " << path;
            std::ofstream(dir.file(name + "." + path + ".dump"), std::ios::binary) << oracleDump(*e.email);
        }
    }
    std::set<std::string> found;
    for (const std::string &line : runCorpusOracle(dir.path(), names.size() * 2)) {
        const size_t colon = line.find(':');
        const std::string key = line.substr(0, colon);
        found.insert(key);
        EXPECT_TRUE(isListed(key)) << "unlisted difference: " << line;
    }
    for (const Listed &l : kListed) {
        for (const std::string &k : l.keys) {
            const std::string rest = k.substr(k.find(' '));
            const bool seen = k[0] == '*' ? found.count("text" + rest) && found.count("pop3" + rest) : found.count(k);
            EXPECT_TRUE(seen) << "listed difference no longer happens: " << k << " (" << l.rule << ")";
        }
    }
}
