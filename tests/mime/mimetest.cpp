#include "mimetest.h"

#include <gtest/gtest.h>

#include "sdk/core/log.h"
#include "sdk/mime/email2.h"

using namespace sarvik;

namespace mimetest {

std::string str(const StringBuffer &sb) {
    return std::string(sb.getString(), sb.getSize());
}

std::string str(const DataBuffer &db) {
    return std::string(reinterpret_cast<const char *>(db.getData()), db.getSize());
}

bool CaptureOutput::writeBytes(const uint8_t *bytes, uint32_t count, _svIoParams &, LogBase &) {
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
        if (end == std::string::npos) end = s.size();
        lines.push_back(s.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::string shape(Email2 *p) {
    std::string s = str(p->getContentType());
    if (p->getNumSubParts() == 0) return s;
    s += "[";
    for (int i = 0; i < p->getNumSubParts(); ++i)
        s += (i ? "," : "") + shape(p->getSubPart(i));
    return s + "]";
}

void collectLeaves(Email2 *p, std::vector<Email2 *> &out) {
    if (p->getNumSubParts() == 0) {
        out.push_back(p);
        return;
    }
    for (int i = 0; i < p->getNumSubParts(); ++i)
        collectLeaves(p->getSubPart(i), out);
}

std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string headerBlock(const std::string &mime) {
    return mime.substr(0, mime.find("\r\n\r\n"));
}

std::string bodyAfterHeader(const std::string &mime) {
    const size_t p = mime.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : mime.substr(p + 4);
}

} // namespace mimetest
