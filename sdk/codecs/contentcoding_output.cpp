#include "sdk/codecs/contentcoding.h"
#include "sdk/core/output.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

constexpr uint32_t kWriteAbove = 255;

} // namespace

bool ContentCoding::encodeBase64LinesToOutput(const void *bytes, uint32_t count, _svOutput &out, _svIoParams &io,
                                              LogBase &log) const {
    if (!bytes || count == 0) return true;
    // A line holds whole groups of 4 characters up to the line length; encoding whole lines at a
    // time gives exactly the text of one encoding of everything.
    const uint32_t groupsPerLine = (static_cast<uint32_t>(m_lineLength) + 3) / 4;
    const uint32_t lineChars = 4 * groupsPerLine + 2;
    const uint32_t linesPerPiece = kWriteAbove / lineChars + 1;
    const uint32_t pieceBytes = linesPerPiece * 3 * groupsPerLine;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    StringBuffer text;
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = count - done < pieceBytes ? count - done : pieceBytes;
        text.clearKeepMemory();
        if (!encodeBase64Lines(p + done, n, text) || !out.writeSb(text, io, log)) return false;
        done += n;
    }
    return true;
}

} // namespace sarvik
