// Table blobs: unpacking the packed form and loading full tables and deltas into HashConvert.
#include <bzlib.h>

#include <memory>

#include "common/testsupport.h"
#include "convertsupport.h"
#include "sdk/codecs/codepagetables.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

using converttest::Bytes;
using converttest::tableLookup;
using sarvik::HashConvert;

namespace {

// One single-byte record with absolute values; fullTable turns them into steps.
struct Single {
    uint8_t byte;
    uint16_t unit;
};
// The bytes stand in the order they have in the text: first, then second.
struct Double {
    uint8_t first, second;
    uint16_t unit;
};

// Low byte first, so 0x3042 is stored as 42 30.
void putWord(Bytes &b, uint16_t w) {
    b.push_back(static_cast<uint8_t>(w));
    b.push_back(static_cast<uint8_t>(w >> 8));
}

// An unpacked full table: absolute records written as the steps the format stores.
Bytes fullTable(bool ascii, const std::vector<Single> &singles, const std::vector<Double> &doubles) {
    // The first header byte is 'a' for a table that reports ASCII identity, and the second is 'u'
    // for a full table, where a delta has 'd'.
    Bytes t = {static_cast<uint8_t>(ascii ? 'a' : 'x'), 'u'};
    uint8_t byte = 0;
    uint16_t unit = 0;
    for (const Single &s : singles) {
        // Steps wrap at 8 and 16 bits, so records need not ascend: from 0xFF to 0x05 the step is
        // 0x06. A step of 0 would read as the end of the section, so two neighbouring records must
        // not share a byte, and the first byte must not be 0.
        t.push_back(static_cast<uint8_t>(s.byte - byte));
        putWord(t, static_cast<uint16_t>(s.unit - unit));
        byte = s.byte;
        unit = s.unit;
    }
    // A zero step ends the single-byte section.
    t.push_back(0);
    uint16_t seq = 0;
    unit = 0; // the double-byte section's running values start at 0 again
    for (const Double &d : doubles) {
        // Here the first byte is the high one, so 82 A0 counts as 0x82A0 and the step on to 88 9F
        // is 0x05FF. The lookups in the tests use the opposite order, 0xA082.
        const uint16_t next = static_cast<uint16_t>(d.first << 8 | d.second);
        putWord(t, static_cast<uint16_t>(next - seq));
        putWord(t, static_cast<uint16_t>(d.unit - unit));
        seq = next;
        unit = d.unit;
    }
    putWord(t, 0);
    return t;
}

std::string base64(const Bytes &b) {
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < b.size(); i += 3) {
        // Bytes missing from the last group count as zero bits.
        const uint32_t v = b[i] << 16 | (i + 1 < b.size() ? b[i + 1] << 8 : 0) | (i + 2 < b.size() ? b[i + 2] : 0);
        // n bytes left give n + 1 characters, then '='. With one byte left, k = 0 and 1 are digits
        // and k = 2 and 3 are padding.
        for (size_t k = 0; k < 4; ++k)
            s += k <= b.size() - i ? abc[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return s;
}

Bytes bzip2Of(const Bytes &data) {
    // One percent plus 600 bytes is the room bzip2 asks for in the worst case, when data grows
    // instead of shrinking.
    Bytes out(data.size() + data.size() / 100 + 600);
    // Holds the capacity going in and the compressed length coming out, to which the buffer is
    // then cut.
    unsigned int n = static_cast<unsigned int>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &n,
                                       reinterpret_cast<char *>(const_cast<uint8_t *>(data.data())),
                                       static_cast<unsigned int>(data.size()), 9, 0, 0),
              BZ_OK);
    out.resize(n);
    return out;
}

// Magic E1 A7 94 B3, the announced length, then the stream.
Bytes packed(uint32_t announced, const Bytes &stream) {
    // The announced length is a parameter of its own so that tests can make it disagree with the
    // stream. It is stored as 32 bits, low byte first.
    Bytes p = {0xE1, 0xA7, 0x94, 0xB3};
    putWord(p, static_cast<uint16_t>(announced));
    putWord(p, static_cast<uint16_t>(announced >> 16));
    p.insert(p.end(), stream.begin(), stream.end());
    return p;
}

// 'x' marks a table that is only base64-encoded.
std::string xBlob(const Bytes &table) {
    return "x" + base64(table);
}
// 'c' marks a table that is compressed and framed before the base64 step, here with its true
// length.
std::string cBlob(const Bytes &table) {
    return "c" + base64(packed(static_cast<uint32_t>(table.size()), bzip2Of(table)));
}

// The table must be initialised with its slot count before loading. It is returned even when the
// blob was unusable, so callers judge a load by the direction and the lookups.
std::unique_ptr<HashConvert> load(const std::string &blob, bool fromUnicode, uint32_t slots = 269) {
    std::unique_ptr<HashConvert> t(HashConvert::create(1));
    t->init(slots);
    sarvik::LogNull log;
    sarvik::loadCodePageTable(blob.c_str(), *t, fromUnicode, log);
    return t;
}

// A small mixed table: byte steps that wrap past 0xFF, a later record for byte 0x80, two
// double-byte characters and units that collide in 269 slots (0x20AC and 0x20AC + 269).
const std::vector<Single> kSingles = {
    {0x41, 0x0391}, {0x80, 0x20AC}, {0xFF, 0x20AC + 269}, {0x05, 0x0005}, {0x80, 0x0080}};
const std::vector<Double> kDoubles = {{0x82, 0xA0, 0x3042}, {0x88, 0x9F, 0x4E9C}};

} // namespace

TEST(UnpackTableBlob, FramingCases) {
    const Bytes table = fullTable(true, kSingles, kDoubles);
    const Bytes stream = bzip2Of(table);
    Bytes corrupt = packed(static_cast<uint32_t>(table.size()), stream);
    // Magic and length take eight bytes, so index 8 is the first byte of the bzip2 stream.
    corrupt[8] = 'X'; // the stream's magic

    // The table is 28 bytes: 2 of header, 15 and 1 for the singles, 8 and 2 for the doubles.
    // Announcing 8 still succeeds and announcing 7 fails, so the unpacker allows 20 bytes beyond
    // the announced length. Blobs too short for the header, or with nothing announced or nothing
    // following, succeed with empty output.
    const struct {
        const char *what;
        Bytes blob;
        bool ok;
        Bytes expected; // "untouched" means the prior content stays
        bool untouched;
    } cases[] = {
        {"empty", {}, true, {}, false},
        {"seven bytes", {0xE1, 0xA7, 0x94, 0xB3, 9, 0, 0}, true, {}, false},
        {"wrong magic", {0xE1, 0xA7, 0x94, 0xB4, 9, 0, 0, 0, 1}, false, {}, true},
        {"length 0", packed(0, stream), true, {}, false},
        {"header only", packed(100, {}), true, {}, false},
        {"whole", packed(static_cast<uint32_t>(table.size()), stream), true, table, false},
        {"length 20 short still fits", packed(static_cast<uint32_t>(table.size() - 20), stream), true, table, false},
        {"length 21 short", packed(static_cast<uint32_t>(table.size() - 21), stream), false, {}, false},
        {"corrupt stream", corrupt, false, {}, false},
        {"absurd length", packed(0x7FFFFFFF, stream), false, {}, true},
    };
    for (const auto &c : cases) {
        sarvik::DataBuffer db;
        // Earlier content tells a cleared buffer from one that was never touched.
        EXPECT_TRUE(db.append("old", 3));
        const bool ok = sarvik::unpackTableBlob(c.blob.data(), static_cast<uint32_t>(c.blob.size()), db);
        const Bytes out(db.getData(), db.getData() + db.getSize());
        EXPECT_EQ(ok, c.ok) << c.what;
        // A wrong magic or an absurd length is refused before the buffer changes. For the other
        // failures the content is left open and not compared.
        if (c.untouched) {
            EXPECT_EQ(out, Bytes({'o', 'l', 'd'})) << c.what;
        } else if (c.ok) {
            EXPECT_EQ(out, c.expected) << c.what;
        }
    }
}

TEST(LoadCodePageTable, FullTableBothDirectionsFromEitherBlobForm) {
    const Bytes table = fullTable(true, kSingles, kDoubles);
    // Both blob forms carry the same table, so the same checks must hold for each.
    for (const std::string &blob : {xBlob(table), cBlob(table)}) {
        auto from = load(blob, true);
        EXPECT_TRUE(from->hasAsciiIdentity());
        EXPECT_EQ(from->direction(), HashConvert::kFromUnicode);
        EXPECT_EQ(tableLookup(*from, 0x0391), 0x41);
        EXPECT_EQ(tableLookup(*from, 0x20AC), 0x80);
        EXPECT_EQ(tableLookup(*from, 0x20AC + 269), 0xFF); // chained
        EXPECT_EQ(tableLookup(*from, 0x0005), 0x05);       // reached by wrapping past 0xFF
        EXPECT_EQ(tableLookup(*from, 0x0080), 0x80);       // both units reach byte 0x80
        EXPECT_EQ(tableLookup(*from, 0x3042), 0xA082);     // first byte first
        EXPECT_EQ(tableLookup(*from, 0x4E9C), 0x9F88);

        auto to = load(blob, false, 283);
        EXPECT_EQ(to->direction(), HashConvert::kToUnicode);
        EXPECT_EQ(to->byteToUnicode(0x41), 0x0391);
        EXPECT_EQ(to->byteToUnicode(0x80), 0x0080); // the later record for the byte wins
        EXPECT_EQ(to->byteToUnicode(0xFF), 0x20AC + 269);
        // A byte without a record reads as 0, even though this table has the ASCII identity flag
        // set.
        EXPECT_EQ(to->byteToUnicode(0x42), 0);
        EXPECT_EQ(tableLookup(*to, 0x82 | 0xA0 << 8), 0x3042);
        EXPECT_EQ(tableLookup(*to, 0x88 | 0x9F << 8), 0x4E9C);
        // 0x3042 is a unit and not a byte pair, so it is no key in this direction. A failed lookup
        // gives -1, unlike the 0 of byteToUnicode.
        EXPECT_EQ(tableLookup(*to, 0x3042), -1);
    }
    EXPECT_FALSE(load(xBlob(fullTable(false, kSingles, {})), true)->hasAsciiIdentity());
}

TEST(LoadCodePageTable, DeltaReplacesAndRemovesInTheFromUnicodeDirection) {
    // Base: U+00E9 in a slot, U+00E9 + 269 chained behind it, U+3042 double-byte.
    const Bytes base = fullTable(true, {{0x82, 0x00E9}, {0x83, 0x00E9 + 269}, {0x84, 0x00F6}}, kDoubles);
    // A delta has three sections, each ended by zero: removed units, single-byte records and
    // double-byte records. Unlike a full table it stores absolute values, not steps.
    Bytes delta = {'a', 'd'};
    putWord(delta, 0x00E9); // removed units
    putWord(delta, 0x00F6);
    putWord(delta, 0);
    delta.push_back(0x8E); // single-byte records: byte, unit
    putWord(delta, 0x4E9C);
    delta.push_back(0);
    for (uint8_t b : {0x81, 0x40}) // double-byte records: first, second, unit
        delta.push_back(b);
    putWord(delta, 0x3042);
    delta.insert(delta.end(), {0, 0});

    auto from = load(cBlob(base), true);
    sarvik::LogNull log;
    // Loads on top of the base table without initialising it again, so entries the delta does not
    // name must survive.
    sarvik::loadCodePageTable(xBlob(delta).c_str(), *from, true, log);
    EXPECT_EQ(tableLookup(*from, 0x00E9), -1);
    EXPECT_EQ(tableLookup(*from, 0x00F6), -1);
    EXPECT_EQ(tableLookup(*from, 0x00E9 + 269), 0x83); // still found behind the emptied slot
    EXPECT_EQ(tableLookup(*from, 0x4E9C), 0x8E);       // was double-byte, now one byte
    EXPECT_EQ(tableLookup(*from, 0x3042), 0x4081);     // replaced: bytes 81 40

    auto to = load(cBlob(base), false, 283);
    sarvik::loadCodePageTable(xBlob(delta).c_str(), *to, false, log); // a delta loads nothing this way
    // The delta lists U+00E9 as removed, yet byte 0x82 keeps it.
    EXPECT_EQ(to->byteToUnicode(0x82), 0x00E9);
    EXPECT_EQ(tableLookup(*to, 0x81 | 0x40 << 8), -1);
}

TEST(LoadCodePageTable, UnusableBlobsLoadNothingAndTruncatedTablesStopAtTheLastWholeRecord) {
    const Bytes table = fullTable(false, kSingles, kDoubles);
    Bytes badMagic = packed(static_cast<uint32_t>(table.size()), bzip2Of(table));
    // Flipping one bit of the magic leaves the rest of the blob intact, so nothing else can be the
    // cause of the refusal.
    badMagic[0] ^= 1;
    for (const std::string &blob :
         {std::string(), std::string("x"), std::string("x!!"), "c" + base64(badMagic), xBlob({'x'})}) {
        auto t = load(blob, true);
        // Direction is checked too, because a failed load must leave the table as it was after
        // init.
        EXPECT_EQ(tableLookup(*t, 0x0391), -1) << blob;
        EXPECT_EQ(t->direction(), HashConvert::kNoDirection) << blob;
    }
    // With 'u' in place of 'q' these bytes would load 0x41 for U+0391, so only the second header
    // byte keeps them out.
    EXPECT_EQ(tableLookup(*load(xBlob({'x', 'q', 0x41, 0x91, 0x03, 0}), true), 0x0391), -1); // neither full nor delta

    // Cut inside the third single-byte record: the first two load.
    const Bytes cut(table.begin(), table.begin() + 2 + 3 + 3 + 2);
    auto from = load(xBlob(cut), true);
    EXPECT_EQ(tableLookup(*from, 0x0391), 0x41);
    EXPECT_EQ(tableLookup(*from, 0x20AC), 0x80);
    EXPECT_EQ(tableLookup(*from, 0x20AC + 269), -1);
    auto to = load(xBlob(cut), false);
    // In the whole table a later record turns byte 0x80 into U+0080; that record is cut off here,
    // so the earlier U+20AC stands.
    EXPECT_EQ(to->byteToUnicode(0x80), 0x20AC);
    EXPECT_EQ(to->byteToUnicode(0xFF), 0);
}
