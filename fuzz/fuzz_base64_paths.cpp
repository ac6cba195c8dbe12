// Base64 with the vector encoder against the portable one, plain and in lines, from each of the
// first 16 starting offsets; and decoding into a buffer that already has room (written in place)
// against decoding into a fresh one.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzzcheck.h"
#include "sdk/codecs/base64.h"
#include "sdk/codecs/contentcoding.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;

namespace {

bool same(const StringBuffer &a, const StringBuffer &b) {
    return a.getSize() == b.getSize() && !std::memcmp(a.getString(), b.getString(), a.getSize());
}

void encodeBoth(const uint8_t *p, uint32_t n, uint32_t lineLength, StringBuffer &plain, StringBuffer &lines) {
    ContentCoding cc;
    cc.setLineLength(lineLength);
    check(encodeBase64(p, n, plain) && cc.encodeBase64Lines(p, n, lines));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint32_t lineLength = 4 + data[0] % 124;
    const uint32_t n = static_cast<uint32_t>(size - 1);
    const uint8_t *bytes = data + 1;
    for (uint32_t start = 0; start < 16 && start <= n; ++start) {
        StringBuffer fastPlain, fastLines, portablePlain, portableLines;
        encodeBoth(bytes + start, n - start, lineLength, fastPlain, fastLines);
        {
            ScopedCryptoFeatures none(0);
            encodeBoth(bytes + start, n - start, lineLength, portablePlain, portableLines);
        }
        check(same(fastPlain, portablePlain) && same(fastLines, portableLines));
    }

    // The input as text, decoded fresh and into a buffer left large by an earlier, longer decode.
    const char *text = reinterpret_cast<const char *>(bytes);
    DataBuffer fresh, reused;
    check(decodeBase64(text, n, fresh));
    StringBuffer longer;
    check(longer.appendN(text, n) && longer.appendCharN('Q', 4 * n + 64));
    check(decodeBase64(longer.getString(), longer.getSize(), reused));
    check(decodeBase64(text, n, reused));
    check(reused.equals(fresh));
    return 0;
}
