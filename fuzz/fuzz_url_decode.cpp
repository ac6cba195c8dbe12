// URL decoding on arbitrary text: percent-decoding never gives more bytes than characters, what is
// encoded again decodes to the same bytes, and form data splits into pairs without loss of order.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzzcheck.h"
#include "sdk/codecs/urlcoding.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/keyedcollections.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string textz(reinterpret_cast<const char *>(data), size);
    const char *text = textz.c_str();
    LogNull log;

    DataBuffer decoded;
    check(urlDecodeAppend(text, decoded));
    check(decoded.getSize() <= textz.size());
    StringBuffer encoded;
    check(urlEncodeDb(decoded, encoded));
    DataBuffer again;
    check(urlDecodeAppend(encoded.getString(), again) && again.equals(decoded));

    StringBuffer inPlace(text);
    (void)urlDecodeSb(inPlace);

    _svParamSet params;
    if (params.loadUrlEncoded(text, (size & 1) != 0, log)) {
        StringBuffer name, value;
        for (int i = 0; i < params.getNumParams(); ++i)
            check(params.getParamByIndex(i, name, value));
        params.sortByName(true);
    }
    return 0;
}
