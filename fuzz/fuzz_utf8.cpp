// UTF-8 decoding and the text escapes on arbitrary bytes: nothing reads past its input, every
// conversion's output is well formed, and lossless conversions round-trip.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzzcheck.h"
#include "sdk/codecs/gsm7.h"
#include "sdk/codecs/unicode.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;

namespace {

std::string str(const StringBuffer &sb) {
    return std::string(sb.getString(), sb.getSize());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint32_t n = static_cast<uint32_t>(size);
    LogNull log;

    // UTF-8 -> UTF-32 -> UTF-8 gives valid text that converts to the same units; when nothing was
    // dropped it gives the input back.
    DataBuffer units;
    const bool complete = utf8ToUtf32(false, data, n, units);
    check(units.getSize() % 4 == 0);
    for (uint32_t i = 0; i < units.getSize(); i += 4) {
        uint32_t u;
        std::memcpy(&u, units.getData() + i, 4);
        check(u <= 0x10FFFF);
    }
    DataBuffer utf8, unitsAgain;
    check(utf32LeDbToUtf8(units, utf8) || units.isEmpty());
    check(isValidUtf8(utf8.getData(), utf8.getSize(), 0xFFFFFFFF));
    check(utf8ToUtf32(false, utf8.getData(), utf8.getSize(), unitsAgain) && unitsAgain.equals(units));
    if (complete) check(utf8.getSize() == n && (n == 0 || !std::memcmp(utf8.getData(), data, size)));

    // Character by character over a NUL-terminated copy: the position moves forward and stays
    // inside the text, and agrees with the sequence lengths.
    const std::string textz(reinterpret_cast<const char *>(data), size);
    uint32_t pos = 0;
    while (pos < n) {
        const uint32_t before = pos;
        const int length = utf8SequenceLength(data + pos, static_cast<int>(n - pos));
        const uint32_t c = decodeUtf8Char(textz.c_str(), &pos);
        check(pos > before && pos <= n + 1);
        if (c == 0) break;
        if (length > 1 && isLegalUtf8Sequence(data + before, length))
            check(pos - before == static_cast<uint32_t>(length));
    }

    // GSM: what one trip makes of the text, a second trip keeps.
    DataBuffer gsm, gsmText, gsmAgain;
    check(utf8ToGsm7(data, n, gsm) && gsm7ToUtf8(gsm.getData(), gsm.getSize(), gsmText, log));
    check(utf8ToGsm7(gsmText.getData(), gsmText.getSize(), gsmAgain) && gsmAgain.equals(gsm));

    // JSON: escaping then unescaping gives the text back (NUL bytes aside: a StringBuffer's text
    // ends at its last non-NUL byte).
    std::string plain(textz);
    for (char &c : plain)
        c = c ? c : '0';
    StringBuffer json(plain.c_str());
    check(json.jsonEscape());
    StringBuffer unescaped;
    check(jsonUnescapeToSb(json.getString(), json.getSize(), unescaped) && str(unescaped) == plain);
    StringBuffer anyJson;
    check(jsonUnescapeToSb(textz.c_str(), n, anyJson));

    // XML: the quote-escaping form unescapes to the text; the entity-keeping form leaves no bare
    // '<' or '>'.
    StringBuffer xml(plain.c_str());
    xml.xmlEscapeWithQuot();
    xml.xmlUnescapeFrom(0);
    check(str(xml) == plain);
    StringBuffer keep(plain.c_str());
    keep.xmlEscapeKeepEntities();
    check(!keep.containsChar('<') && !keep.containsChar('>'));

    // Percent-encoding leaves only letters, digits and its keep set ('%' among them).
    StringBuffer pct(plain.c_str());
    check(pct.percentEncodeStrict());
    for (uint32_t i = 0; i < pct.getSize(); ++i) {
        const char c = pct.getString()[i];
        check(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-./_~%", c));
    }
    return 0;
}
