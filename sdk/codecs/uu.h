// uuencode: one file inside a text as a "begin <mode> <name>" line, data lines of up to 45 bytes
// (a length character, then four characters per three bytes, the value 0 written as '`'), a line
// holding only '`' and "end". Lines end in CR LF when written; on reading, LF ends a line and CRs
// are ignored.
#pragma once

#include <cstdint>

#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class DataBuffer;
class ExtIntArray;
class ExtPtrArray;
class LogBase;

class Uu : public NonRefCountedObj {
public:
    Uu() = default;
    ~Uu() override = default;

    // Appends the encoded file; nothing at all for no bytes. An empty mode is "644" and an empty
    // name "file.dat". A mode or name holding a line break or another control character would
    // break the begin line: false, nothing appended.
    bool encode(const DataBuffer &bytes, const char *mode, const char *fileName, StringBuffer &out);
    // Decodes the first file of the text. modeOut gets the octal mode without leading zeros and
    // nameOut the file name; false when no begin line with a mode and a name is found.
    bool decodeFile(const char *text, DataBuffer &out, StringBuffer &modeOut, StringBuffer &nameOut, LogBase &log);
    // Decodes data lines, after a begin line when beginRequired is set or the text starts with one
    // (its file name is then kept in fileName()), else from the start of the text.
    bool decodeLines(const char *text, bool beginRequired, DataBuffer &out, LogBase &log);
    bool decodeSb(const StringBuffer &text, DataBuffer &out, LogBase &log);
    // Decodes every file of the text: new DataBuffer and StringBuffer objects (content and name)
    // are handed to the two lists. Returns how many were decoded.
    int decodeAllFiles(const char *text, ExtPtrArray &files, ExtPtrArray &names, LogBase &log);
    int extractFiles(DataBuffer &text, ExtPtrArray &files, ExtPtrArray &names, LogBase &log);

    const StringBuffer &fileName() const { return m_fileName; }

private:
    StringBuffer m_fileName;
};

// Copies the next line (CRs removed) and returns the position after its LF; null at the end.
const char *uuNextLine(const char *pos, StringBuffer &line);
// Reads lines until one starts with "begin " in any case (kept in line); the position after it,
// null when there is none.
const char *uuSkipToBegin(const char *pos, StringBuffer &line);
// Appends the offset of every "begin " (case-sensitive) and returns their number.
int uuFindBegins(const char *text, ExtIntArray &offsets);
// Appends the min(byteCount, 3) bytes of one group of four characters.
[[nodiscard]] bool uuDecodeGroup(const char *four, int byteCount, DataBuffer &out);

} // namespace sarvik
