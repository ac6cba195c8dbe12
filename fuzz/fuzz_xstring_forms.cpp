// XString built from malformed UTF-8, UTF-16 and UTF-32 (the first byte picks the form): every
// other form can be produced without reading past the input, and valid UTF-8 survives a trip
// through the wide forms unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzcheck.h"
#include "sdk/codecs/unicode.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/xstring.h"

using namespace sarvik;

namespace {

// UTF-8 of a surrogate code point (ED A0..BF): not text, and no UTF-16 form can hold it alone.
bool hasEncodedSurrogate(const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i + 1 < n; ++i)
        if (p[i] == 0xED && p[i + 1] >= 0xA0) return true;
    return false;
}

void touchEveryForm(XString &x) {
    (void)x.getUtf8();
    (void)x.getAnsi();
    (void)x.getUtf16();
    (void)x.getUtf32();
    (void)x.getUtf8Cesu();
    (void)x.getNumChars();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t *body = data + 1;
    const uint32_t n = static_cast<uint32_t>(size - 1);
    XString x;
    switch (data[0] % 4) {
    case 0: {
        check(x.setFromUtf8N(reinterpret_cast<const char *>(body), n));
        touchEveryForm(x);
        // Strictly valid text only (isValidUtf8 lets overlong forms pass, the UTF-32 decoder encoded
        // surrogates); a leading 0xEF may be a byte-order mark, which either side skips.
        DataBuffer units;
        if (n && body[0] != 0xEF && utf8ToUtf32(false, body, n, units) && !std::memchr(body, 0, n) &&
            !hasEncodedSurrogate(body, n)) {
            XString back;
            check(back.setFromUtf16(x.getUtf16()));
            check(std::string(back.getUtf8()) == std::string(reinterpret_cast<const char *>(body), n));
        }
        break;
    }
    case 1: {
        std::vector<char16_t> units(n / 2 + 1, 0);
        std::memcpy(units.data(), body, n / 2 * 2);
        check(x.appendUtf16N(units.data(), n / 2));
        touchEveryForm(x);
        break;
    }
    case 2: {
        std::vector<char32_t> units(n / 4 + 1, 0);
        std::memcpy(units.data(), body, n / 4 * 4);
        check(x.appendUtf32N(units.data(), n / 4));
        touchEveryForm(x);
        break;
    }
    default: {
        check(x.appendAnsiN(reinterpret_cast<const char *>(body), n));
        touchEveryForm(x);
        break;
    }
    }
    return 0;
}
