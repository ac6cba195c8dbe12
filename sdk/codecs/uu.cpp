// uuencode, in the form of POSIX uuencode(1) without -m: '`' for the value 0.
#include "sdk/codecs/uu.h"

#include <cstring>

#include "sdk/core/chunkwriter.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/numutil.h"

namespace sarvik {

namespace {

constexpr uint32_t kLineBytes = 45;
constexpr uint32_t kUuChunk = 200; // output buffered this many bytes at a time

inline char uuChar(uint32_t v) {
    return v ? static_cast<char>(32 + v) : '`';
}

inline uint32_t uuValue(char c) {
    return (static_cast<uint8_t>(c) - 32u) & 63u;
}

// The three bytes of a group; ' ' and '`' both read as 0.
void groupBytes(const char *four, uint8_t bytes[3]) {
    const uint32_t c0 = uuValue(four[0]), c1 = uuValue(four[1]), c2 = uuValue(four[2]), c3 = uuValue(four[3]);
    bytes[0] = static_cast<uint8_t>(c0 << 2 | c1 >> 4);
    bytes[1] = static_cast<uint8_t>(c1 << 4 | c2 >> 2);
    bytes[2] = static_cast<uint8_t>(c2 << 6 | c3);
}

bool hasControlChar(const StringBuffer &sb) {
    for (uint32_t i = 0; i < sb.getSize(); ++i)
        if (static_cast<uint8_t>(sb.charAt(i)) < 0x20 || sb.charAt(i) == 0x7F) return true;
    return false;
}

// "begin", blanks, an octal mode, blanks, the file name (the rest of the line). False when the
// mode or the name is missing.
bool parseBeginLine(const StringBuffer &line, uint32_t *mode, StringBuffer &name) {
    const char *p = line.getString() + 5;
    while (isBlank(*p))
        ++p;
    if (*p < '0' || *p > '7') return false;
    uint32_t m = 0;
    for (; *p >= '0' && *p <= '7'; ++p)
        m = (m << 3 | static_cast<uint32_t>(*p - '0')) & 0xFFFFFFu;
    if (!isBlank(*p)) return false;
    while (isBlank(*p))
        ++p;
    name.clear();
    if (!*p || !name.append(p)) return false;
    *mode = m;
    return true;
}

// Decodes data lines from pos until a zero length, an "end" line, the end of the text or stop
// (where the next file's begin line is; null for none). A line shorter than its length character
// claims reads as if padded with zero values. False when a line or the output could not be stored.
bool decodeDataLines(const char *pos, const char *stop, DataBuffer &out) {
    ChunkWriter<DataBuffer, kUuChunk> w(out);
    StringBuffer line;
    while (pos && *pos && (!stop || pos < stop)) {
        pos = uuNextLine(pos, line);
        if (!pos) return false;
        if (line.isEmpty() || line.beginsWith("end")) break;
        const char *s = line.getString();
        const uint32_t len = line.getSize();
        uint32_t n = uuValue(s[0]);
        if (n == 0) break;
        for (uint32_t i = 1; n > 0; i += 4) {
            char four[4];
            for (uint32_t k = 0; k < 4; ++k)
                four[k] = i + k < len ? s[i + k] : '`';
            uint8_t b[3];
            groupBytes(four, b);
            const uint32_t take = n < 3 ? n : 3;
            std::memcpy(w.reserve(take), b, take);
            w.commit(take);
            n -= take;
        }
    }
    return w.flush();
}

bool decodeFileUntil(const char *text, const char *stop, DataBuffer &out, StringBuffer &modeOut, StringBuffer &nameOut,
                     LogBase &log) {
    modeOut.clear();
    nameOut.clear();
    StringBuffer line;
    const char *pos = uuSkipToBegin(text, line);
    uint32_t mode = 0;
    if (!pos || !parseBeginLine(line, &mode, nameOut)) {
        log.logError(pos ? "The uuencode begin line has no mode or no file name." : "No uuencode begin line found.");
        nameOut.clear();
        return false;
    }
    char octal[16];
    uintToOctalStr(mode, 1, octal);
    return modeOut.append(octal) && decodeDataLines(pos, stop, out);
}

} // namespace

const char *uuNextLine(const char *pos, StringBuffer &line) {
    line.clear();
    if (!pos || !*pos) return nullptr;
    const char *lf = std::strchr(pos, '\n');
    const char *end = lf ? lf : pos + std::strlen(pos);
    if (!line.appendN(pos, static_cast<size_t>(end - pos))) return nullptr; // no memory: no more lines
    line.removeCharOccurrences('\r');
    return lf ? lf + 1 : end;
}

const char *uuSkipToBegin(const char *pos, StringBuffer &line) {
    while ((pos = uuNextLine(pos, line)) != nullptr)
        if (line.beginsWithNoCase("begin ")) return pos;
    return nullptr;
}

int uuFindBegins(const char *text, ExtIntArray &offsets) {
    int count = 0;
    // strchr and a compare rather than strstr, which the sanitizers' wrapper measures to the end of
    // the text at every call: a text of many begins would cost quadratic time there.
    for (const char *p = text; p && (p = std::strchr(p, 'b')) != nullptr; ++p) {
        if (std::strncmp(p, "begin ", 6) != 0) continue;
        if (!offsets.append(static_cast<int32_t>(p - text))) break;
        ++count;
        p += 5;
    }
    return count;
}

bool uuDecodeGroup(const char *four, int byteCount, DataBuffer &out) {
    uint8_t b[3];
    groupBytes(four, b);
    return byteCount <= 0 || out.append(b, byteCount < 3 ? static_cast<uint32_t>(byteCount) : 3);
}

bool Uu::encode(const DataBuffer &bytes, const char *mode, const char *fileName, StringBuffer &out) {
    if (bytes.isEmpty()) return true;
    StringBuffer m(mode), name(fileName);
    m.trimWhitespace();
    name.trimWhitespace();
    if (m.isEmpty() && !m.setString("644")) return false;
    if (name.isEmpty() && !name.setString("file.dat")) return false;
    if (hasControlChar(m) || hasControlChar(name)) return false;
    const uint64_t lines = (static_cast<uint64_t>(bytes.getSize()) + kLineBytes - 1) / kLineBytes;
    if (!out.ensureRoom(lines * 64 + 32 + m.getSize() + name.getSize())) return false;
    if (!out.append("begin ") || !out.appendSb(m) || !out.appendChar(' ') || !out.appendSb(name) || !out.append("\r\n"))
        return false;
    const uint8_t *p = bytes.getData();
    ChunkWriter<StringBuffer, 256> w(out);
    for (uint32_t off = 0; off < bytes.getSize(); off += kLineBytes) {
        const uint32_t n = bytes.getSize() - off < kLineBytes ? bytes.getSize() - off : kLineBytes;
        uint8_t work[kLineBytes + 2] = {};
        std::memcpy(work, p + off, n);
        char *line = reinterpret_cast<char *>(w.reserve(64));
        uint32_t k = 0;
        line[k++] = uuChar(n);
        for (uint32_t i = 0; i < n; i += 3) {
            const uint32_t v =
                static_cast<uint32_t>(work[i]) << 16 | static_cast<uint32_t>(work[i + 1]) << 8 | work[i + 2];
            line[k++] = uuChar(v >> 18);
            line[k++] = uuChar((v >> 12) & 63);
            line[k++] = uuChar((v >> 6) & 63);
            line[k++] = uuChar(v & 63);
        }
        line[k++] = '\r';
        line[k++] = '\n';
        w.commit(k);
    }
    return w.flush() && out.append("`\r\nend\r\n");
}

bool Uu::decodeFile(const char *text, DataBuffer &out, StringBuffer &modeOut, StringBuffer &nameOut, LogBase &log) {
    return decodeFileUntil(text, nullptr, out, modeOut, nameOut, log);
}

bool Uu::decodeLines(const char *text, bool beginRequired, DataBuffer &out, LogBase &log) {
    m_fileName.clear();
    if (!text) return false;
    if (!beginRequired && strNICmpNullSafe(text, "begin ", 6) == 0) beginRequired = true;
    const char *pos = text;
    if (beginRequired) {
        StringBuffer line;
        uint32_t mode = 0;
        pos = uuSkipToBegin(text, line);
        if (!pos || !parseBeginLine(line, &mode, m_fileName)) {
            log.logError("No uuencode begin line with a mode and a file name found.");
            m_fileName.clear();
            return false;
        }
    }
    return decodeDataLines(pos, nullptr, out);
}

bool Uu::decodeSb(const StringBuffer &text, DataBuffer &out, LogBase &log) {
    return decodeLines(text.getString(), true, out, log);
}

int Uu::decodeAllFiles(const char *text, ExtPtrArray &files, ExtPtrArray &names, LogBase &log) {
    ExtIntArray offsets;
    const int n = uuFindBegins(text, offsets);
    int decoded = 0;
    LogNull quiet; // a "begin " inside running text is not a file
    for (int i = 0; i < n; ++i) {
        DataBuffer *data = DataBuffer::createNewObject();
        StringBuffer *name = StringBuffer::createNewObject();
        StringBuffer mode;
        if (!data || !name) {
            delete data;
            delete name;
            log.logError("Out of memory decoding uuencoded files.");
            break;
        }
        // A file's data ends where the next one begins, so no line is decoded twice.
        const char *stop = i + 1 < n ? text + offsets.elementAt(i + 1) : nullptr;
        if (decodeFileUntil(text + offsets.elementAt(i), stop, *data, mode, *name, quiet) && files.appendObject(data)) {
            if (names.appendObject(name)) {
                ++decoded;
                continue;
            }
            files.popLast(); // the two lists stay in step
        }
        delete data;
        delete name;
    }
    return decoded;
}

int Uu::extractFiles(DataBuffer &text, ExtPtrArray &files, ExtPtrArray &names, LogBase &log) {
    if (!text.appendByte(0)) return 0;
    const int n = decodeAllFiles(reinterpret_cast<const char *>(text.getData()), files, names, log);
    text.shorten(1);
    return n;
}

} // namespace sarvik
