// The direct route between the single-byte pages and UTF-8 against the UTF-16 pivot it stands in
// for: every single-byte page and every byte, the UTF-8 of every unit below U+0800 and of a few
// above, bad and cut sequences, NULs, each error action, and lengths around the 8-byte words and
// the 64 KiB blocks the route works in. Results, verdicts and error flags must all be equal.
#include <gtest/gtest.h>

#include "common/testsupport.h"
#include "convertsupport.h"
#include "sdk/codecs/codepage_blobs.h"
#include "sdk/codecs/unicode.h"

#include <random>

using converttest::Bytes;

namespace {

struct Outcome {
    Bytes out;
    bool ok;
    bool hadErrors;
};

Outcome runConverter(int from, int to, const Bytes &in, int action, bool pivotOnly) {
    sarvik::EncodingConvert conv;
    conv.setErrorAction(action);
    conv.setSubstitution(reinterpret_cast<const uint8_t *>("[?]"), 3);
    conv.setFallbackCodePage(action == 6 ? 437 : 0);
    conv.setPivotOnlyForTests(pivotOnly);
    sarvik::DataBuffer out;
    EXPECT_TRUE(out.append("prefix", 6)); // appended to, never replaced
    sarvik::LogNull log;
    Outcome r;
    r.ok = conv.EncConvert(from, to, in.data(), static_cast<uint32_t>(in.size()), out, log);
    r.hadErrors = conv.hadErrors();
    r.out.assign(out.getData(), out.getData() + out.getSize());
    return r;
}

// False (after one failure report) when the routes disagree, so that a broken page reports once.
bool sameBothWays(int from, int to, const Bytes &in, int action) {
    const Outcome direct = runConverter(from, to, in, action, false), pivot = runConverter(from, to, in, action, true);
    const bool same = direct.out == pivot.out && direct.ok == pivot.ok && direct.hadErrors == pivot.hadErrors;
    EXPECT_TRUE(same) << from << " to " << to << ", action " << action << ", " << in.size()
                      << " bytes: " << (direct.out == pivot.out ? "" : "output differs ") << direct.ok << pivot.ok
                      << " " << direct.hadErrors << pivot.hadErrors;
    return same;
}

void appendUtf8(Bytes &b, uint32_t cp) {
    uint8_t buf[4];
    uint32_t len = 0;
    sarvik::encodeUtf8Char(cp, buf, &len);
    b.insert(b.end(), buf, buf + len);
}

TEST(EncConvertDirect, EverySingleBytePageMatchesThePivot) {
    Bytes everyByte;
    for (int b = 0; b < 256; ++b)
        everyByte.push_back(static_cast<uint8_t>(b));
    // Every unit below U+0800, then a few above, one outside the BMP and a cut sequence.
    Bytes units;
    for (uint32_t cp = 0; cp < 0x800; ++cp)
        appendUtf8(units, cp);
    for (uint32_t cp : {0x20ACu, 0x2019u, 0x201Cu, 0x2122u, 0xFB01u, 0xFFFDu, 0x1F600u})
        appendUtf8(units, cp);
    units.push_back(0xC3);
    for (unsigned i = 0; i < sarvik::kSingleByteBlobCount; ++i) {
        const int page = sarvik::kSingleByteBlobs[i].codePage;
        SCOPED_TRACE(page);
        for (const int action : {0, 1, 7}) {
            if (!sameBothWays(page, 65001, everyByte, action) || !sameBothWays(65001, page, units, action)) break;
        }
        // What the page maps, there and back: the clean case the direct route exists for.
        const Outcome utf8 = runConverter(page, 65001, everyByte, 0, true);
        const Bytes clean(utf8.out.begin() + 6, utf8.out.end());
        sameBothWays(65001, page, clean, 0);
    }
}

TEST(EncConvertDirect, LengthsAroundWordsAndBlocksAndEveryErrorAction) {
    std::mt19937 rng(15);
    // French text in 1252 with the bytes that 1252 leaves unmapped (0x81) or that make NULs.
    const Bytes para = testsupport::bytesOf("L'\xE9t\xE9 \xE0 la f\xEAte, 12,50 \x80 pour \x93places\x94 \x96 ");
    Bytes ansi;
    while (ansi.size() < 70000)
        ansi.insert(ansi.end(), para.begin(), para.end());
    const Bytes utf8Text = [&] {
        const Outcome o = runConverter(1252, 65001, ansi, 0, true);
        return Bytes(o.out.begin() + 6, o.out.end());
    }();
    const size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 65535, 65536, 65537, 69999};
    const Bytes oddities[] = {
        {0x81}, {0x00},       {0xC0, 0x80}, {0xE0, 0x80, 0x80}, {0xED, 0xA0, 0x80}, {0xF0, 0x9F, 0x98, 0x80},
        {0x80}, {0xE2, 0x82}, {0xFF}};
    for (const size_t len : lengths) {
        const Bytes ansiPart(ansi.begin(), ansi.begin() + static_cast<std::ptrdiff_t>(len));
        const Bytes utf8Part(utf8Text.begin(), utf8Text.begin() + static_cast<std::ptrdiff_t>(len));
        for (const int action : {0, 1, 2, 6, 7, 8}) {
            sameBothWays(1252, 65001, ansiPart, action);
            sameBothWays(65001, 1252, utf8Part, action);
            // One odd byte or sequence at a random place.
            const Bytes &odd = oddities[rng() % (sizeof oddities / sizeof oddities[0])];
            for (const Bytes *base : {&ansiPart, &utf8Part}) {
                Bytes mixed = *base;
                mixed.insert(mixed.begin() + static_cast<std::ptrdiff_t>(len ? rng() % len : 0), odd.begin(),
                             odd.end());
                sameBothWays(base == &ansiPart ? 1252 : 65001, base == &ansiPart ? 65001 : 1252, mixed, action);
            }
        }
    }
}

} // namespace
