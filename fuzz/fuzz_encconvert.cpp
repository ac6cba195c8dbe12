// The charset converter on arbitrary bytes: any pair of code pages, any error action and the
// pass-through markers of a pivot must stay within their buffers.
#include <cstddef>
#include <cstdint>

#include "sdk/codecs/encconvert.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

namespace {

const int kPages[] = {0,     37,    437,   1200,  1201,  1250,  1252,  1256,  1258,  10004, 12000, 12001,
                      20127, 20261, 28591, 28596, 55000, 65000, 65001, 65005, 932,   50220, 949,   50221,
                      50225, 936,   950,   1361,  10001, 20924, 51932, 51936, 51949, 52936};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const int from = kPages[data[0] % (sizeof kPages / sizeof kPages[0])];
    const int to = kPages[data[1] % (sizeof kPages / sizeof kPages[0])];
    const int actions[] = {0, 1, 2, 6, 7, 8};
    sarvik::EncodingConvert conv;
    conv.setErrorAction(actions[data[2] % 6]);
    conv.setSubstitution(reinterpret_cast<const uint8_t *>("[?]"), 3);
    conv.setFallbackCodePage(data[2] & 0x80 ? 65001 : 0);
    conv.setCombineSurrogates(data[2] & 0x40);
    sarvik::LogNull log;
    log.setVerbose(data[2] & 0x20);
    sarvik::DataBuffer out;
    conv.EncConvert(from, to, data + 3, static_cast<uint32_t>(size - 3), out, log);
    return 0;
}
