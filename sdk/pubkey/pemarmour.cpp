#include "sdk/pubkey/pemarmour.h"

#include "sdk/codecs/contentcoding.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

bool writePemArmour(const char *label, const DataBuffer &der, StringBuffer &out, LogBase &log) {
    const uint32_t start = out.getSize();
    ContentCoding coding;
    coding.setLineLength(64);
    bool ok = (out.isEmpty() || out.endsWith("\r\n") || out.append("\r\n")) &&
              out.append3("-----BEGIN ", label, "-----\r\n") &&
              coding.encodeBase64Lines(der.getData(), der.getSize(), out);
    while (ok && out.endsWith("\r\n\r\n"))
        out.shorten(2);
    ok = ok && (out.endsWith("\r\n") || out.append("\r\n")) && out.append3("-----END ", label, "-----\r\n");
    if (ok) return true;
    out.truncateToLength(start); // no half block for a caller to store
    log.logError("Out of memory writing the PEM block.");
    return false;
}

} // namespace sarvik
