/*
 * Turns the SDK's buffers and e-mail trees into plain strings, so that tests can compare them with
 * ordinary equality. Rendering runs through one assembler in two ways, into a buffer or into a
 * capturing output, and the two texts can be compared once the SMTP dots are undone. Trees are
 * walked depth first by sub-part index, giving a one-line shape, a hashed description or a dump of
 * hex lines. The caller saves such dumps next to their messages in a folder, and only then can the
 * Python script be run over it. Loading goes the other way, from text to a tree, and keeps the
 * shared common object referenced for as long as the tree lives.
 */
#include "mimetest.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/testsupport.h"

#include "sdk/codecs/mimewords.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/core/output.h"
#include "sdk/mime/email2.h"

using namespace sarvik;

namespace mimetest {

// The size is passed along, so zero bytes in the buffer survive; the same holds for the DataBuffer
// form.
std::string str(const StringBuffer &sb) {
    return std::string(sb.getString(), sb.getSize());
}

std::string str(const DataBuffer &db) {
    return std::string(reinterpret_cast<const char *>(db.getData()), db.getSize());
}

bool CaptureOutput::writeBytes(const uint8_t *bytes, uint32_t count, _svIoParams &, LogBase &) {
    // A negative limit means none. Reaching the limit exactly is allowed, and a write that would
    // pass it is refused whole: with limit 50 and 40 bytes held, 10 more are kept and 11 are not.
    // So data is made of complete writes.
    if (m_failAfter >= 0 && static_cast<int64_t>(data.size() + count) > m_failAfter) return false;
    data.append(reinterpret_cast<const char *>(bytes), count);
    ++writes;
    return true;
}

std::string renderMemory(Email2 &e, const char *excludedPrefix) {
    StringBuffer sb;
    LogNull log;
    _svIoParams io(nullptr);
    EXPECT_TRUE(e.assembleMimeBody(sb, nullptr, false, excludedPrefix, io, log, 0, false));
    return str(sb);
}

std::string renderStreamed(Email2 &e, bool dotStuff, const char *excludedPrefix) {
    CaptureOutput out;
    StringBuffer scratch;
    LogNull log;
    _svIoParams io(nullptr);
    EXPECT_TRUE(e.assembleMimeBody(scratch, &out, dotStuff, excludedPrefix, io, log, 0, false));
    EXPECT_EQ(scratch.getSize(), 0u) << "a streamed rendering leaves the buffer alone";
    return out.data;
}

std::string unstuff(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const bool lineStart = i == 0 || s[i - 1] == '\n';
        // Looks back at the input and not at the output, so one dot is dropped per line: "...two"
        // becomes "..two". A line holding a single dot stays as it is.
        if (lineStart && s.compare(i, 2, "..") == 0) continue;
        out.push_back(s[i]);
    }
    return out;
}

std::vector<std::string> crlfLines(const std::string &s) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find("\r\n", start);
        // A last line without CR LF runs to the end of the text; start then passes the size and
        // ends the loop. An empty text gives no lines, while an empty line in the middle gives an
        // empty entry.
        if (end == std::string::npos) end = s.size();
        lines.push_back(s.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::string shape(Email2 *p) {
    std::string s = str(p->getContentType());
    // An empty multipart goes on to get its "[]", which tells it from a leaf. treeOf below writes
    // no brackets for it.
    if (p->getNumSubParts() == 0 && !p->isMultipart()) return s;
    s += "[";
    for (int i = 0; i < p->getNumSubParts(); ++i)
        s += (i ? "," : "") + shape(p->getSubPart(i));
    return s + "]";
}

void collectLeaves(Email2 *p, std::vector<Email2 *> &out) {
    // An empty multipart counts as a leaf here, having no sub-parts.
    if (p->getNumSubParts() == 0) {
        out.push_back(p);
        return;
    }
    for (int i = 0; i < p->getNumSubParts(); ++i)
        collectLeaves(p->getSubPart(i), out);
}

namespace {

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

// The type travels with the leaf because the default for an absent Content-Type depends on the
// parent.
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

} // namespace

std::string oracleDump(Email2 &e) {
    std::string out;
    // Hex keeps each value on its own line, whatever line ends or '=' signs it holds.
    auto line = [&out](const std::string &key, const std::string &value) { out += key + "=" + hex(value) + "\n"; };
    LogNull log;
    line("tree", treeOf(&e, nullptr));
    StringBuffer subject;
    e.getSubjectUtf8(subject, log);
    line("subject", str(subject));
    StringBuffer fromName, fromAddr;
    EXPECT_TRUE(e.getFromName(fromName));
    EXPECT_TRUE(e.getFromAddress(fromAddr));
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

std::vector<std::string> runCorpusOracle(const std::string &dir, size_t dumps) {
    int status = 0;
    const std::string script = std::string(SARVIK_SOURCE_DIR) + "/tests/mime/corpus_oracle.py";
    const std::string out = testsupport::runCommand("/usr/bin/python3 " + script + " " + dir, &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> differences;
    std::istringstream lines(out);
    std::string line;
    bool checked = false;
    while (std::getline(lines, line)) {
        // The script's "checked N" line shows that it got to its end and saw every dump; each
        // other line counts as a difference.
        if (line.rfind("checked ", 0) == 0) {
            EXPECT_EQ(line, "checked " + std::to_string(dumps));
            checked = true;
        } else {
            differences.push_back(line);
        }
    }
    EXPECT_TRUE(checked) << out;
    return differences;
}

LoadedEmail::LoadedEmail(const std::string &mime, bool pop3, bool assumeUtf8)
    : m_common(_svEmailCommon::createNewObject()) {
    // Holds a reference of its own, so the common object outlives the e-mail; the destructor
    // deletes the e-mail first and then gives the reference back.
    m_common->incRefCount();
    _svLogger logBase;
    if (pop3) {
        const std::string reply = pop3Reply(mime);
        DataBuffer db;
        if (db.append(reply.data(), reply.size())) email = Email2::createFromPop3(m_common, db, true, nullptr, logBase);
    } else {
        StringBuffer sb;
        if (sb.appendN(mime.data(), mime.size()))
            email = Email2::createFromMimeText(m_common, sb, true, true, nullptr, logBase, assumeUtf8);
    }
    StringBuffer text;
    logBase.getLogText(text);
    log = str(text);
}

LoadedEmail::~LoadedEmail() {
    delete email;
    m_common->decRefCount();
}

// For example ".a\nb" becomes "..a\r\nb\r\n.\r\n": the leading dot is doubled, the bare LF gets
// its CR, and the open last line is closed before the final dot. An existing CR LF is not doubled,
// and an empty text gives just the final dot line.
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

std::string describe(Email2 *e, bool textLineEnds) {
    std::string out = "[" + str(e->getContentType()) + "]\n";
    LogNull log;
    MimeHeader &h = e->header();
    for (int i = 0; i < h.getNumFields(); ++i) {
        StringBuffer name, value;
        h.getMimeFieldNameByIndex(i, name, log);
        h.getMimeFieldValueByIndex(i, value, log);
        // Address fields keep their encoded words as written, and the composer keeps them folded:
        // values are compared decoded and unfolded.
        value.replaceAllOccurrences("\r\n", "");
        QB_DecodeToUtf8(value, log);
        // Quotes around parameter values are syntax: a value may be written with or without them.
        if (name.equalsIgnoreCase("Content-Type") || name.equalsIgnoreCase("Content-Disposition"))
            value.removeCharOccurrences('"');
        if (!name.beginsWithNoCase("SVX-")) out += str(name) + ": " + str(value) + "\n";
    }
    std::string body = str(e->body());
    if (textLineEnds && e->getContentType().beginsWith("text/")) {
        // Searches again from the start after each erase, so several CRs before one LF all go.
        for (size_t p; (p = body.find("\r\n")) != std::string::npos;)
            body.erase(p, 1);
    }
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : body)
        hash = (hash ^ c) * 1099511628211ull;
    out += "body " + std::to_string(body.size()) + " " + std::to_string(hash) + "\n";
    for (int i = 0; i < e->getNumSubParts(); ++i)
        out += describe(e->getSubPart(i), textLineEnds);
    // Closes the part after its children, so a child and a following sibling give different texts.
    return out + "[end]\n";
}

std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() * 2);
    // Unsigned, because a negative char shifted right would index outside the digits. 0xC3 gives
    // 12 and 3, "c3".
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string headerBlock(const std::string &mime) {
    // Without a blank line find gives npos and the whole text is returned. The last field's CR LF
    // belongs to the separator and is left out.
    return mime.substr(0, mime.find("\r\n\r\n"));
}

std::string bodyAfterHeader(const std::string &mime) {
    const size_t p = mime.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : mime.substr(p + 4);
}

} // namespace mimetest
