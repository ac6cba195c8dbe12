#include "sdk/mime/mimecharset.h"

#include <cstring>

#include "sdk/codecs/encconvert.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

namespace sarvik {

bool convertUtf8Exactly(const uint8_t *utf8, uint32_t n, int codePage, DataBuffer &out) {
    if (codePage == kCodePageUtf8) return out.append(utf8, n);
    DataBuffer converted, back;
    EncodingConvert to, from;
    LogNull quiet;
    if (!to.EncConvert(kCodePageUtf8, codePage, utf8, n, converted, quiet) || to.hadErrors()) return false;
    if (!from.EncConvert(codePage, kCodePageUtf8, converted.getData(), converted.getSize(), back, quiet)) return false;
    if (back.getSize() != n || (n && std::memcmp(back.getData(), utf8, n) != 0)) return false;
    // The ISO-8859 pages have C1 controls at 0x80-0x9F, which readers of the charset name take as
    // such: bytes there come from a Windows page the converter read into it (0x80 for the euro sign).
    if (codePage >= 28591 && codePage <= 28605)
        for (uint32_t i = 0; i < converted.getSize(); ++i)
            if (converted.byteAt(i) >= 0x80 && converted.byteAt(i) <= 0x9F) return false;
    return out.appendDb(converted);
}

bool convertsFromUtf8Exactly(const uint8_t *utf8, uint32_t n, int codePage) {
    DataBuffer out;
    return convertUtf8Exactly(utf8, n, codePage, out);
}

} // namespace sarvik
