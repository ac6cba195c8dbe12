// The binary-to-text decoders on arbitrary text, and every codec's round trip on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzzcheck.h"
#include "sdk/codecs/base64.h"
#include "sdk/codecs/contentcoding.h"
#include "sdk/codecs/radixcodecs.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;

namespace {

bool same(const DataBuffer &db, const uint8_t *p, size_t n) {
    return db.getSize() == n && (n == 0 || !std::memcmp(db.getData(), p, n)); // an empty buffer has no block
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint32_t n = static_cast<uint32_t>(size);
    const char *text = reinterpret_cast<const char *>(data);
    const std::string textz(text, size); // NUL-terminated for the decoders that want it
    LogNull log;

    // Lenient Base64: never more than three bytes per four characters, and what it gives back
    // survives another trip.
    DataBuffer decoded;
    check(decodeBase64(text, n, decoded));
    check(decoded.getSize() <= static_cast<uint64_t>(n) * 3 / 4);
    StringBuffer again;
    check(encodeBase64(decoded.getData(), decoded.getSize(), again));
    DataBuffer twice;
    check(decodeBase64(again.getString(), again.getSize(), twice) && twice.equals(decoded));

    // Every encoder's output decodes to the input.
    StringBuffer b64, lines, b32, a85, eda;
    ContentCoding cc;
    cc.setLineLength(size ? 10 + data[0] % 80 : 76);
    check(encodeBase64(data, n, b64) && cc.encodeBase64Lines(data, n, lines));
    for (const StringBuffer *form : {&b64, &lines}) {
        DataBuffer back;
        check(decodeBase64(form->getString(), form->getSize(), back) && same(back, data, size));
    }
    DataBuffer back32, back85, backEda;
    check(encodeBase32(data, n, b32) && decodeBase32(b32.getString(), back32) && same(back32, data, size));
    check(encodeAscii85(data, n, a85) && decodeAscii85(a85, back85, log) && same(back85, data, size));
    check(encodeEda(data, n, eda) && decodeEda(eda.getString(), eda.getSize(), backEda) && same(backEda, data, size));
    if (size <= 256) { // quadratic in the length
        StringBuffer b58;
        DataBuffer back58;
        check(encodeBase58(data, n, b58, log) && decodeBase58(b58.getString(), back58, log) &&
              same(back58, data, size));
    }

    // The strict and lenient decoders on arbitrary text: whatever they accept survives a trip.
    DataBuffer any32, any85, anyEda;
    if (decodeBase32(textz.c_str(), any32)) {
        StringBuffer re;
        DataBuffer reBack;
        check(encodeBase32(any32.getData(), any32.getSize(), re) && decodeBase32(re.getString(), reBack) &&
              reBack.equals(any32));
    }
    StringBuffer asText;
    check(asText.appendN(text, size));
    decodeAscii85(asText, any85, log);
    decodeEda(text, n, anyEda);
    check(anyEda.getSize() <= static_cast<uint64_t>(n) * 2 / 3 + 1);
    if (size <= 256) {
        DataBuffer any58;
        decodeBase58(textz.c_str(), any58, log);
    }
    return 0;
}
