/*
 * Resolves paths in the XML form of a message without logging, and decodes Base64 text into raw
 * bytes.
 */
#include "sdk/pki/x509/cmsxml.h"

#include <cstring>

#include "sdk/codecs/base64.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsxml.h"

namespace sarvik {

bool cmsPathText(ClsXml &xml, const char *path, XString &out) {
    LogNull quiet;
    return xml.sarvikPath(path, out, quiet);
}

bool cmsPathText(ClsXml &xml, const char *path, StringBuffer &out) {
    // Emptied first, so a path that does not resolve leaves no old text behind.
    out.clear();
    XString text;
    return cmsPathText(xml, path, text) && out.append(text.getUtf8());
}

bool appendBase64Decoded(const char *text, uint32_t n, DataBuffer &out) {
    if (!text || n == 0) return true;
    uint32_t len = 0;
    bool ok = true;
    uint8_t *bytes = decodeBase64Block(text, n, base64DecodeTable, &len, &ok);
    if (!ok) return false;
    // A null block with ok still set counts as zero bytes, not as an error.
    const bool appended = !bytes || out.append(bytes, len);
    deleteArray(bytes);
    return appended;
}

} // namespace sarvik
