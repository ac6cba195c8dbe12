// The XML form of e-mails: xmllint accepts it, and Python's ElementTree reads back the tree of
// parts, every header value and every body (Base64 and quoted-printable decoded) as the e-mail
// holds them. The e-mails are the composed table, Python-generated messages and CPython's corpus,
// each loaded first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/testsupport.h"
#include "composedmails.h"
#include "mimetest.h"
#include "sdk/codecs/mimewords.h"
#include "sdk/core/log.h"
#include "sdk/mime/clsemail.h"
#include "sdk/mime/emailaddress.h"
#include "sdk/mime/mimexml.h"

using namespace sarvik;
using namespace mimetest;

namespace {

// The match ignores case, since header field names may arrive as To, TO or to.
bool isOneOf(const StringBuffer &name, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (name.equalsIgnoreCase(n)) return true;
    return false;
}

// The addresses the e-mail reads from a field, as the oracle expects them; for a list that holds
// none, the value itself (the XML form then describes it).
std::string addressesOf(const StringBuffer &name, const StringBuffer &value) {
    LogNull log;
    ExtPtrArray list;
    // The list owns what is appended to it, so the addresses are freed when it goes out of scope
    // on either return path.
    list.setOwnsObjects(true);
    if (isOneOf(name, {"to", "cc", "bcc", "x-rcpt-to"})) {
        _svEmailAddress::parseEmailAddressList(value.getString(), list, 0, log);
        if (list.getSize() == 0) return str(value);
    } else {
        // A single-address field holds at most one entry. The new object passes to the list only
        // if loading succeeds; otherwise it is deleted here, the list stays empty and the result
        // is an empty string, not the raw value as for the list fields.
        _svEmailAddress *a = _svEmailAddress::createNewObject();
        if (a->loadSingleEmailAddr(value.getString(), 0, log))
            list.appendObject(a);
        else
            delete a;
    }
    std::string out;
    for (int i = 0; i < list.getSize(); ++i) {
        _svEmailAddress *a = static_cast<_svEmailAddress *>(list.elementAt(i));
        out += (i ? "\x03" : "") + std::string(a->m_name.getUtf8()) + "\x02" + a->m_addr.getUtf8();
    }
    return out;
}

// What the e-mail holds, part by part in the order of the XML form.
void dumpParts(Email2 *e, std::string &out) {
    out += "part\n";
    LogNull log;
    MimeHeader &h = e->header();
    for (int i = 0; i < h.getNumFields(); ++i) {
        StringBuffer name, value;
        h.getMimeFieldNameByIndex(i, name, log);
        h.getMimeFieldValueByIndex(i, value, log);
        std::string text;
        if (isOneOf(name, {"from", "sender", "reply-to", "return-path", "svx-bounce-address", "to", "cc", "bcc",
                           "x-rcpt-to"})) {
            text = addressesOf(name, value);
        } else {
            // Decodes encoded words in place, so the text compared is UTF-8 and not the raw header
            // form.
            QB_DecodeToUtf8(value, log);
            text = str(value);
        }
        // Hex keeps line breaks and the \x01 separator inside a value from breaking the
        // one-record-per-line layout.
        out += "field=" + hex(str(name) + "\x01" + text) + "\n";
    }
    const StringBuffer &cte = e->getTransferEncoding();
    const DataBuffer &body = e->body();
    const bool encoded = cte.equalsIgnoreCase("base64") || cte.equalsIgnoreCase("quoted-printable");
    // A body under Base64 or quoted-printable is always "raw" here. With another encoding, the
    // form is "raw" if isXmlText accepts the bytes and "base64" if not: a 7bit body of plain text
    // is "raw", a binary one with bytes it rejects is "base64".
    const char *form = !encoded && !isXmlText(body.getData(), body.getSize()) ? "base64" : "raw";
    out += "body=" + hex(str(cte) + "\x01" + form + "\x01" + str(body)) + "\n";
    // Sub-parts follow their parent's own body, depth first. No depth is recorded, so the order of
    // the records alone carries the structure.
    for (int i = 0; i < e->getNumSubParts(); ++i)
        dumpParts(e->getSubPart(i), out);
}

// Writes a pair of files with the same stem, the XML and the expected parts. A failed ASSERT
// returns from this function only: the caller goes on and still counts the e-mail, though its
// files are absent.
void writeXml(ClsEmail &obj, const testsupport::TempDir &dir, const std::string &name) {
    StringBuffer xml;
    LogNull log;
    ASSERT_TRUE(obj.getEmailAsXml(true, xml, log)) << name;
    EXPECT_TRUE(xml.beginsWith("<?xml")) << name;
    std::ofstream(dir.file(name + ".xml"), std::ios::binary) << str(xml);
    std::string parts;
    dumpParts(obj.getInternalEmail(), parts);
    std::ofstream(dir.file(name + ".parts"), std::ios::binary) << parts;
}

void writeLoaded(const std::string &mime, const testsupport::TempDir &dir, const std::string &name) {
    StringBuffer sb;
    ASSERT_TRUE(sb.appendN(mime.data(), mime.size()));
    ClsEmail *obj = ClsEmail::createNewObject();
    LogNull log;
    // EXPECT and not ASSERT, so that a failed load still reaches the decRefCount below.
    EXPECT_TRUE(obj->setFromMimeText(sb, true, nullptr, false, log)) << name;
    writeXml(*obj, dir, name);
    obj->decRefCount();
}

// Returns bare names in whatever order readdir gives. A directory that cannot be opened yields an
// empty list, not an error.
std::vector<std::string> filesIn(const std::string &dir, const std::string &prefix, const std::string &suffix) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            // The size check keeps the subtraction from wrapping on short names and drops a name
            // that is only the suffix. For msg_01.txt and .txt, the comparison starts at 10 - 4 =
            // 6.
            if (n.rfind(prefix, 0) == 0 && n.size() > suffix.size() &&
                n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

} // namespace

TEST(EmailXml, XmllintAcceptsItAndElementTreeReadsBackTheEmail) {
    if (!testsupport::haveProgram("/usr/bin/python3")) SKIP_OR_FAIL() << "/usr/bin/python3 is not installed";
    if (!testsupport::haveProgram("xmllint")) SKIP_OR_FAIL() << "xmllint (libxml2-utils) is not installed";
    testsupport::TempDir dir;
    size_t count = 0;
    for (const ComposedCase &c : composedCases()) {
        ClsEmail *e = composeCase(c, dir);
        // The prefixes composed_, generated_ and corpus_ keep the three sources from overwriting
        // each other's files in the shared directory.
        writeXml(*e, dir, "composed_" + c.name);
        e->decRefCount();
        ++count;
    }
    testsupport::TempDir generated;
    int status = 0;
    testsupport::runCommand("/usr/bin/python3 " + std::string(SARVIK_SOURCE_DIR) + "/tests/mime/python_generate.py " +
                                generated.path(),
                            &status);
    ASSERT_EQ(status, 0);
    for (const std::string &file : filesIn(generated.path(), "", ".eml")) {
        writeLoaded(testsupport::readFile(generated.file(file)), dir, "generated_" + file.substr(0, file.size() - 4));
        ++count;
    }
    const char *corpusEnv = std::getenv("SARVIK_EMAIL_CORPUS");
    // An empty variable counts as unset and falls back to the default path.
    const std::string corpus = corpusEnv && *corpusEnv ? corpusEnv : "/usr/lib/python3.11/test/test_email/data";
    for (const std::string &file : filesIn(corpus, "msg_", ".txt")) {
        writeLoaded(testsupport::readFile(corpus + "/" + file), dir, "corpus_" + file.substr(0, file.size() - 4));
        ++count;
    }
    // Guards against passing on too little input, since a missing corpus directory adds no files
    // and raises no error by itself.
    ASSERT_GT(count, 60u);
    // Error output is merged in, so the check for empty output also catches warnings that leave
    // the exit status at 0.
    const std::string lint = testsupport::runCommand("cd " + dir.path() + " && xmllint --noout *.xml 2>&1", &status);
    EXPECT_EQ(status, 0) << lint;
    EXPECT_EQ(lint, "");
    const std::string script = std::string(SARVIK_SOURCE_DIR) + "/tests/mime/xml_oracle.py";
    const std::string out = testsupport::runCommand("/usr/bin/python3 " + script + " " + dir.path(), &status);
    EXPECT_EQ(status, 0);
    // The count must match exactly, so an e-mail whose files were not written, or were overwritten
    // under a duplicate name, shows up here.
    EXPECT_EQ(out, "checked " + std::to_string(count) + "\n");
}
