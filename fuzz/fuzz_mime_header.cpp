// Raw header text from a peer loaded into a header block and written again: the written block
// holds one line per field (continuations start with a blank) and no raw control byte but TAB.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzzcheck.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/mime/mimeheader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace sarvik;
    const std::string text(reinterpret_cast<const char *>(data), size);
    LogNull log;
    MimeHeader h;
    h.m_control.m_emailHeader = size && (data[0] & 1);
    StringBuffer clue(size > 1 && (data[1] & 1) ? "iso-8859-2" : "");
    h.loadMimeHeaderText(text.c_str(), nullptr, 0, clue, log);
    for (int codePage : {0, 65001, 28591, 20127, 932}) {
        StringBuffer out;
        h.getMimeHeader(out, "SVX-", codePage, false, log);
        const char *s = out.getString();
        const uint32_t n = out.getSize();
        int lines = n ? 1 : 0;
        int fields = 0;
        for (int i = 0; i < h.getNumFields(); ++i)
            if (!h.getMimeFieldAt(i)->m_mfName.beginsWithNoCase("SVX-")) ++fields;
        for (uint32_t i = 0; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '\r') {
                check(i + 2 < n && s[i + 1] == '\n');
                i += 1;
                if (s[i + 1] != ' ' && s[i + 1] != '\t') ++lines;
                continue;
            }
            check((c >= 0x20 && c != 0x7F) || c == '\t');
        }
        check(lines == fields);
    }
    return 0;
}
