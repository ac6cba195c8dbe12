// StringBuffer: loading a whole file behind the text.
#include <cstring>

#include "sdk/codecs/encconvert.h"
#include "sdk/core/files.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

// A text that reaches this size no longer fits the 32-bit length of a StringBuffer.
constexpr uint64_t kMaxText = 0xFFFFFFF0ull;
// Room reserved beyond the file's size.
constexpr uint64_t kSlack = 4;

} // namespace

bool StringBuffer::loadFromFile(XString &path, LogBase *log) {
    return loadFromFileUtf8(path.getUtf8(), log);
}

bool StringBuffer::loadFromFileUtf8(const char *path, LogBase *log) {
    LogNull quiet;
    LogBase &l = log ? *log : quiet;
    SarvikHandle file;
    int errorKind = 0;
    if (!openHandleForRead(file, path, false, &errorKind, &l)) return false;

    const int64_t size = file.fileSize64(&l);
    if (size == 0) return true;
    if (size < 0) {
        l.logDataStr("filename", path);
        l.logError("Failed to get file size when loading string from file");
        return false;
    }
    const uint64_t fileSize = static_cast<uint64_t>(size);
    if (static_cast<uint64_t>(m_length) + fileSize + kSlack > kMaxText || !ensureRoom(fileSize + kSlack)) {
        l.logError("Out of memory reading file into string m_buffer");
        l.logDataInt64("fileSize", size);
        return false;
    }

    uint32_t got = 0;
    bool eof = false;
    const uint32_t want = static_cast<uint32_t>(fileSize);
    const bool read = file.readFull(m_str + m_length, want, &got, &eof, &l);
    if (!read || got != want) {
        m_str[m_length] = 0; // the text stays as it was
        if (read) {
            l.logDataInt64("filesize", size);
            l.logDataUint("bytes_received", got);
        }
        l.logDataStr("filename", path);
        l.logError(read ? "Failed to read the entire file (3)" : "Failed to read data from file");
        return false;
    }
    m_length += want;
    m_str[m_length] = 0;

    // The text is replaced by the conversion whatever the converter reports about lost units.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(m_str);
    if (p[0] == 0xFF && p[1] == 0xFE)
        convertEncoding(kCodePageUtf16LE, kCodePageUtf8, l);
    else if (p[0] == 0xFE && p[1] == 0xFF)
        convertEncoding(kCodePageUtf16BE, kCodePageUtf8, l);
    else if (m_length > 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF)
        removeChunk(0, 3);
    return true;
}

} // namespace sarvik
