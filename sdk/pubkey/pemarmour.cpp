#include "sdk/pubkey/pemarmour.h"

#include "sdk/codecs/contentcoding.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

bool writePemArmour(const char *label, const DataBuffer &der, StringBuffer &out, LogBase &) {
    if (!out.isEmpty() && !out.endsWith("\r\n")) out.append("\r\n");
    out.append3("-----BEGIN ", label, "-----\r\n");
    ContentCoding coding;
    coding.setLineLength(64);
    coding.encodeBase64Lines(der.getData(), der.getSize(), out);
    while (out.endsWith("\r\n\r\n"))
        out.shorten(2);
    if (!out.endsWith("\r\n")) out.append("\r\n");
    out.append3("-----END ", label, "-----\r\n");
    return true;
}

} // namespace sarvik
