// DN text on arbitrary input: the Name built from it encodes, loads back and writes as text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/x509/distinguishedname.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    LogNull log;
    DataBuffer der;
    if (!dnTextToDer(text.c_str(), der, log)) return 0;
    DistinguishedName dn;
    if (!dn.loadDnDer(der, log)) __builtin_trap();
    XString back;
    (void)dn.toDnString(back, log);
    StringBuffer part;
    (void)getDnPart(text.c_str(), "CN", part, log);
    return 0;
}
