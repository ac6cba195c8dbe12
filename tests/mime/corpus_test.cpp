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

// POP3 delivers CR LF lines, dot-stuffed, ended by a line holding one dot.
std::string pop3Reply(const std::string &text) {
    std::string out;
    bool lineStart = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (lineStart && c == '.') out += '.';
        if (c == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += c;
        lineStart = c == '\n';
    }
    if (!lineStart) out += "\r\n";
    return out + ".\r\n";
}

// The media type a part stands for: an absent Content-Type is kept absent by the loader and means
// text/plain, or message/rfc822 inside a digest (RFC 2046 section 5.1.5).
std::string typeOf(Email2 *p, Email2 *parent) {
    const std::string t = str(p->getContentType());
    if (!t.empty()) return t;
    return parent && parent->isMultipartDigest() ? "message/rfc822" : "text/plain";
}

std::string treeOf(Email2 *p, Email2 *parent) {
    std::string s = typeOf(p, parent);
    if (p->getNumSubParts() == 0) return s;
    s += "[";
    for (int i = 0; i < p->getNumSubParts(); ++i)
        s += (i ? "," : "") + treeOf(p->getSubPart(i), p);
    return s + "]";
}

void leavesOf(Email2 *p, Email2 *parent, std::vector<std::pair<Email2 *, std::string>> &out) {
    if (p->getNumSubParts() == 0) {
        out.emplace_back(p, typeOf(p, parent));
        return;
    }
    for (int i = 0; i < p->getNumSubParts(); ++i)
        leavesOf(p->getSubPart(i), p, out);
}

std::string addressOf(const std::string &full) {
    const size_t lt = full.rfind(" <");
    if (lt == std::string::npos || full.back() != '>') return std::string("\x01") + full;
    return full.substr(0, lt) + "\x01" + full.substr(lt + 2, full.size() - lt - 3);
}

std::string dump(Email2 &e) {
    std::string out;
    auto line = [&out](const std::string &key, const std::string &value) { out += key + "=" + hex(value) + "\n"; };
    LogNull log;
    line("tree", treeOf(&e, nullptr));
    StringBuffer subject;
    e.getSubjectUtf8(subject, log);
    line("subject", str(subject));
    StringBuffer fromName, fromAddr;
    e.getFromName(fromName);
    e.getFromAddress(fromAddr);
    line("from", fromAddr.isEmpty() ? "" : str(fromName) + "\x01" + str(fromAddr));
    std::string to;
    for (int i = 0; i < e.getNumRecipients(kRecipientTo); ++i) {
        StringBuffer full;
        EXPECT_TRUE(e.getRecipientFullAddress(kRecipientTo, i, full, log));
        to += (i ? "\x02" : "") + addressOf(str(full));
    }
    line("to", to);
    std::vector<std::pair<Email2 *, std::string>> leaves;
    leavesOf(&e, nullptr, leaves);
    for (size_t i = 0; i < leaves.size(); ++i) {
        Email2 *leaf = leaves[i].first;
        const std::string n = std::to_string(i);
        line("type" + n, leaves[i].second);
        line("encoding" + n, str(leaf->getTransferEncoding()));
        line("body" + n, str(leaf->body()));
        const StringBuffer &file = leaf->getDispositionFilename();
        line("filename" + n, str(file.isEmpty() ? leaf->contentType().m_name : file));
    }
    return out;
}

Email2 *loadText(const std::string &text, _svEmailCommon *common) {
    StringBuffer sb;
    sb.appendN(text.data(), text.size());
    LogNull log;
    return Email2::createFromMimeText(common, sb, true, true, nullptr, log, false);
}

Email2 *loadPop3(const std::string &text, _svEmailCommon *common) {
    DataBuffer db;
    const std::string reply = pop3Reply(text);
    db.append(reply.data(), reply.size());
    LogNull log;
    return Email2::createFromPop3(common, db, true, nullptr, log);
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
    {{"* msg_27 to"},
     "the address-list tokens have no RFC 5322 comments: a trailing comment reads as one more address"},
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
    if (names.empty()) GTEST_SKIP() << "CPython's e-mail corpus not found at " << corpusDir();
    if (!testsupport::haveProgram("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
    testsupport::TempDir dir;
    for (const std::string &name : names) {
        const std::string text = testsupport::readFile(corpusDir() + "/" + name + ".txt");
        std::ofstream(dir.file(name + ".eml"), std::ios::binary) << text;
        for (const char *path : {"text", "pop3"}) {
            _svEmailCommon *common = _svEmailCommon::createNewObject();
            common->incRefCount();
            Email2 *e = std::string(path) == "text" ? loadText(text, common) : loadPop3(text, common);
            ASSERT_NE(e, nullptr) << name << " " << path;
            std::ofstream(dir.file(name + "." + path + ".dump"), std::ios::binary) << dump(*e);
            delete e;
            common->decRefCount();
        }
    }
    int status = 0;
    const std::string script = std::string(SARVIK_SOURCE_DIR) + "/tests/mime/corpus_oracle.py";
    const std::string out = testsupport::runCommand("/usr/bin/python3 " + script + " " + dir.path(), &status);
    ASSERT_EQ(status, 0) << out;
    std::set<std::string> found;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("checked ", 0) == 0) {
            EXPECT_EQ(line, "checked " + std::to_string(names.size() * 2));
            continue;
        }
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
