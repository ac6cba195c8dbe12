// The encoding dispatch on arbitrary text, by name and by id: hex, decimal lists and integers,
// URL-safe Base64 and every other decoder reachable from a name a caller or a file supplies. What
// a decoder gives back, encoded again by the same name, decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzzcheck.h"
#include "sdk/codecs/encodedispatch.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;

namespace {

// Names whose encoder gives back what their decoder made: exact inverses, and decimal, whose
// decoder always gives minimal bytes.
const char *const kExact[] = {"hex",     "hexlower", "base64",    "base64url",   "base32",    "base58", "url",
                              "ascii85", "declist",  "modbase64", "base64_mime", "hex-lower", "decimal"};
// Further names: lenient or one-way decoders.
const char *const kOthers[] = {"qp",          "quoted-printable", "eda", "json", "fingerprint", "uu",     "url_rfc1738",
                               "url_rfc3986", "url_oauth",        "Q",   "B",    "utf-8",       "unknown"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0; // Base58 is quadratic below its cap
    const uint8_t pick = data[0];
    const std::string textz(reinterpret_cast<const char *>(data + 1), size - 1);
    constexpr size_t kExactCount = sizeof kExact / sizeof kExact[0];
    constexpr size_t kOtherCount = sizeof kOthers / sizeof kOthers[0];
    const size_t index = pick % (kExactCount + kOtherCount);
    const char *name = index < kExactCount ? kExact[index] : kOthers[index - kExactCount];

    DataBuffer decoded;
    const bool ok = decoded.appendEncodedByName(textz.c_str(), name);
    if (ok && index < kExactCount) {
        StringBuffer encoded;
        check(encodeBytesByName(name, decoded.getData(), decoded.getSize(), encoded));
        DataBuffer again;
        check(again.appendEncodedByName(encoded.getString(), name) && again.equals(decoded));
    }

    // By id, with the text trimmed or unescaped in place as some ids do.
    StringBuffer text(textz.c_str());
    DataBuffer byId;
    LogNull log;
    (void)decodeByEncodingId(pick % 32, text, byId, (pick & 0x80) != 0, log);
    return 0;
}
