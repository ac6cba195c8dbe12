// Content-Type values from a peer: read into their fields and written back; what is written reads
// back to the same fields, so a second round trip changes nothing. The value comes as a header field
// holds it (line breaks removed); the reader's own placeholder text "<[[" is left out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzzcheck.h"
#include "sdk/codecs/charsetnames.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/mime/contenttype.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace sarvik;
    std::string text(reinterpret_cast<const char *>(data), size);
    LogNull log;
    ParamString ps;
    ps.parse(text.c_str(), size && (data[0] & 1));
    for (size_t p = text.find_first_of("\r\n"); p != std::string::npos; p = text.find_first_of("\r\n"))
        text.erase(p, 1);
    if (text.find("<[[") != std::string::npos) return 0;
    _svContentType first;
    _svCharset charset;
    first.loadFromHeaderValue(text.c_str(), charset, log);
    StringBuffer once;
    first.writeHeaderValue(once, charset, true, size && (data[0] & 2), log);
    _svContentType second;
    _svCharset charset2;
    second.loadFromHeaderValue(once.getString(), charset2, log);
    StringBuffer twice;
    second.writeHeaderValue(twice, charset2, true, size && (data[0] & 2), log);
    _svContentType third;
    _svCharset charset3;
    third.loadFromHeaderValue(twice.getString(), charset3, log);
    StringBuffer thrice;
    third.writeHeaderValue(thrice, charset3, true, size && (data[0] & 2), log);
    check(thrice.equalsSb(twice));
    return 0;
}
