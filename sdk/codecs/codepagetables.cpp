/*
 * Turns embedded code-page blobs into lookup tables on first demand and publishes them in atomic
 * slots that last as long as the process. A blob passes through Base64, usually bzip2, and then a
 * record reader that fills a hash table; single-byte pages get a flat to-Unicode array from it,
 * and the UTF-8 tables are derived from these in turn. An ensure call must come before the
 * matching getter, which returns null until a table is published. Threads may build the same table
 * at once; the first to publish wins and the others drop theirs.
 */
#include "sdk/codecs/codepagetables.h"

#include "sdk/codecs/unicode.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "sdk/codecs/base64.h"
#include "sdk/codecs/bzip2.h"
#include "sdk/codecs/codepage_blobs.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/bytereader.h"
#include "sdk/core/databuffer.h"

namespace sarvik {

namespace {

constexpr uint32_t kPackedMagic = 0xB394A7E1;
// Room beyond the announced length, so a stream a little longer than announced still fits.
constexpr uint32_t kUnpackSlack = 20;
// The largest table is a few hundred kilobytes; a length beyond this is a damaged blob.
constexpr uint32_t kMaxUnpackedTable = 16u << 20;

constexpr uint32_t kSingleByteFromUnicodeSlots = 269;
constexpr uint32_t kSingleByteToUnicodeSlots = 283;

// An unpacked table is read front to back; its 16-bit fields are little-endian, and every read fails
// once the bytes run out.

// Records of steps: a running byte (mod 256) or two-byte sequence and a running unit (mod 65536).
void buildFullTable(ByteReader &in, HashConvert &table, bool fromUnicode) {
    // Steps wrap so that they can also go backwards. Step 0x80 with unit step 0x20AC gives byte
    // 0x80 and U+20AC; then step 2 with unit step 0xFF6E gives byte 0x82 and, modulo 65536,
    // U+201A. A zero step closes a section.
    uint8_t step = 0, byte = 0;
    uint16_t unitStep = 0, unit = 0;
    while (in.getU8(step) && step != 0 && in.getU16LE(unitStep)) {
        byte = static_cast<uint8_t>(byte + step);
        unit = static_cast<uint16_t>(unit + unitStep);
        if (fromUnicode)
            table.insert(unit, &byte, 1);
        else
            table.setByteToUnicode(byte, unit);
    }
    if (step != 0) return; // truncated inside the single-byte section

    // The double-byte section starts its running values afresh.
    uint16_t seqStep = 0, seq = 0;
    unit = 0;
    while (in.getU16LE(seqStep) && seqStep != 0 && in.getU16LE(unitStep)) {
        seq = static_cast<uint16_t>(seq + seqStep);
        unit = static_cast<uint16_t>(unit + unitStep);
        // The sequence number holds the lead byte in its high half, so 0x8140 is the bytes 81 40.
        const uint8_t chars[2] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
        if (fromUnicode) {
            table.insert(unit, chars, 2);
        } else {
            // The to-Unicode key is the two bytes read as a little-endian number, lead byte
            // lowest: 81 40 has the key 0x4081. The unit is stored low byte first, so U+3000
            // becomes 00 30.
            const uint8_t unitBytes[2] = {static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8)};
            table.insert(static_cast<uint16_t>(chars[0] | (chars[1] << 8)), unitBytes, 2);
        }
    }
}

// Absolute records: removed units, then single-byte and double-byte replacements.
void applyDeltaTable(ByteReader &in, HashConvert &table) {
    // Changes a table that already holds the base page, so the base blob must be loaded first.
    // Each of the three lists has its own zero terminator, and a list that ends without it stops
    // the whole delta.
    table.markRemovals();
    uint16_t unit = 0;
    while (in.getU16LE(unit) && unit != 0)
        table.remove(unit);
    if (unit != 0) return;

    uint8_t chars[2] = {0, 0};
    while (in.getU8(chars[0]) && chars[0] != 0 && in.getU16LE(unit)) {
        // Removing the unit first keeps its base mapping from staying beside the replacement.
        table.remove(unit);
        table.insert(unit, chars, 1);
    }
    if (chars[0] != 0) return;

    // Only a pair of zeros ends this list, so a single zero byte in a pair is still data.
    while (in.getU8(chars[0]) && in.getU8(chars[1]) && (chars[0] | chars[1]) != 0 && in.getU16LE(unit)) {
        table.remove(unit);
        table.insert(unit, chars, 2);
    }
}

template <class T> void publish(std::atomic<T *> &slot, std::unique_ptr<T> built) {
    // The slot changes only from null. On success the slot owns the table; otherwise the
    // unique_ptr frees this copy. Callers must therefore reload the slot instead of keeping the
    // pointer they built. The release half of the exchange pairs with the acquire loads, so a
    // reader sees a fully built table.
    T *expected = nullptr;
    if (slot.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel, std::memory_order_acquire))
        built.release(); // published tables live until the process ends
}

// One slot per single-byte code page, in the order of kSingleByteBlobs.
constexpr unsigned kMaxSingleBytePages = 128;
std::atomic<HashConvert *> g_fromUnicode[kMaxSingleBytePages];
std::atomic<UnicodeLookup *> g_toUnicode[kMaxSingleBytePages];

// Binary search: the blob array must be sorted by ascending code page, or existing pages are
// missed.
int blobIndex(const CodePageBlob *blobs, unsigned count, int codePage) {
    const CodePageBlob *end = blobs + count;
    const CodePageBlob *it =
        std::lower_bound(blobs, end, codePage, [](const CodePageBlob &b, int cp) { return b.codePage < cp; });
    return it != end && it->codePage == codePage ? static_cast<int>(it - blobs) : -1;
}

int singleByteIndex(int codePage) {
    // The cap keeps each index inside the slot arrays; blobs beyond the first 128 would not be
    // found.
    return blobIndex(kSingleByteBlobs, std::min(kSingleByteBlobCount, kMaxSingleBytePages), codePage);
}

// The double-byte pages take hashed tables both ways, each with the slot count of its page. 51936
// reads 936's blob; 10001 is 932's from-Unicode table plus its own delta, and its to-Unicode table
// is that table inverted.
struct DoubleBytePage {
    int codePage;
    uint32_t slots;
    // The page whose blob is loaded first; where it differs from codePage, a blob of the page's
    // own is applied on top as a delta.
    int blobPage;
};
constexpr DoubleBytePage kDoubleBytePages[] = {{932, 25183, 932},     {936, 46811, 936},   {949, 32749, 949},
                                               {950, 38459, 950},     {1361, 32749, 1361}, {10001, 23021, 932},
                                               {51932, 25873, 51932}, {51936, 38459, 936}, {51949, 32749, 51949}};
constexpr int kMacJapanese = 10001;
constexpr unsigned kDoubleBytePageCount = sizeof(kDoubleBytePages) / sizeof(kDoubleBytePages[0]);
// Both arrays share the index of kDoubleBytePages.
std::atomic<HashConvert *> g_doubleFromUnicode[kDoubleBytePageCount];
std::atomic<HashConvert *> g_doubleToUnicode[kDoubleBytePageCount];

int doubleByteIndex(int codePage) {
    for (unsigned i = 0; i < kDoubleBytePageCount; ++i)
        if (kDoubleBytePages[i].codePage == codePage) return static_cast<int>(i);
    return -1;
}

const char *doubleByteBlob(int codePage) {
    const int i = blobIndex(kDoubleByteBlobs, kDoubleByteBlobCount, codePage);
    return i < 0 ? nullptr : kDoubleByteBlobs[i].blob;
}

// Builds one direction of a double-byte page's table, or null when memory runs out.
std::unique_ptr<HashConvert> buildDoubleByteTable(int index, bool fromUnicode, LogBase &log) {
    const DoubleBytePage &page = kDoubleBytePages[index];
    std::unique_ptr<HashConvert> table(HashConvert::create(page.codePage));
    if (!table) return table;
    table->init(page.slots);
    if (page.codePage == kMacJapanese && !fromUnicode) {
        // The caller ensured the from-Unicode table; whichever thread published it, it is complete.
        const HashConvert &from = *g_doubleFromUnicode[index].load(std::memory_order_acquire);
        from.invertInto(*table);
        table->setAsciiIdentity(from.hasAsciiIdentity());
        table->setDirection(HashConvert::kToUnicode);
        return table;
    }
    loadCodePageTable(doubleByteBlob(page.blobPage), *table, fromUnicode, log);
    // Deltas exist for the from-Unicode direction only. A page without a blob of its own, found as
    // null here, keeps the shared table as loaded.
    if (page.codePage != page.blobPage && fromUnicode) {
        const char *delta = doubleByteBlob(page.codePage);
        if (delta) loadCodePageTable(delta, *table, true, log);
    }
    return table;
}

bool ensureDoubleByteTable(int index, bool fromUnicode, LogBase &log) {
    std::atomic<HashConvert *> &slot = fromUnicode ? g_doubleFromUnicode[index] : g_doubleToUnicode[index];
    if (slot.load(std::memory_order_acquire)) return true;
    // The inversion in buildDoubleByteTable dereferences the from-Unicode slot without a test, so
    // that slot must be filled first. The recursion goes one level deep, because the inner call
    // asks for the other direction.
    if (kDoubleBytePages[index].codePage == kMacJapanese && !fromUnicode && !ensureDoubleByteTable(index, true, log))
        return false;
    std::unique_ptr<HashConvert> table = buildDoubleByteTable(index, fromUnicode, log);
    if (!table) return false;
    publish(slot, std::move(table));
    return true;
}

} // namespace

const char *findCodePageBlob(int codePage) {
    const int i = singleByteIndex(codePage);
    return i >= 0 ? kSingleByteBlobs[i].blob : doubleByteBlob(codePage);
}

bool unpackTableBlob(const uint8_t *blob, uint32_t n, DataBuffer &out) {
    // The header takes eight bytes, magic and length; anything shorter counts as an empty table,
    // not as an error.
    if (!blob || n <= 7) {
        out.clear();
        return true;
    }
    ByteReader in(blob, n);
    uint32_t magic = 0, length = 0;
    if (!in.getU32LE(magic) || magic != kPackedMagic || !in.getU32LE(length)) return false;
    if (length == 0) {
        out.clear();
        return true;
    }
    // Checked before the addition, so the sum below cannot overflow.
    if (length > kMaxUnpackedTable) return false;
    const uint32_t room = length + kUnpackSlack;
    out.clear();
    if (!out.ensureCapacity(room)) return false;
    if (in.empty()) return true;
    // Carries the room in and the byte count out. With an announced length of 1000 the room is
    // 1020; a stream of 1010 bytes still fits and sets the size to 1010.
    uint32_t produced = room;
    SarvikBzip2 bz;
    const bool ok = bz.decompressBuffer(out.getData(), &produced, in.data(), static_cast<uint32_t>(in.remaining()));
    out.setSize(produced);
    return ok;
}

void loadCodePageTable(const char *blobText, HashConvert &table, bool fromUnicode, LogBase &) {
    // Missing or damaged text leaves the table as it was and is not reported; the ensure functions
    // publish the table all the same, so the load is not repeated.
    if (!blobText || !blobText[0]) return;
    uint32_t decodedLen = 0;
    uint8_t *decoded = decodeBase64Raw(blobText + 1, std::strlen(blobText + 1), &decodedLen);
    if (!decoded) return;
    DataBuffer unpacked;
    // The first character lies outside the Base64 text: 'x' marks bytes stored without packing,
    // other characters a packed blob.
    if (blobText[0] == 'x') {
        unpacked.takeData(decoded, decodedLen);
    } else {
        const bool ok = unpackTableBlob(decoded, decodedLen, unpacked);
        deleteArray(decoded);
        if (!ok) return;
    }
    if (unpacked.getSize() < 2) return;

    const uint8_t *t = unpacked.getData();
    // Two bytes precede the records: the ASCII flag, then the kind, 'u' for full and 'd' for
    // delta. A delta loaded over a base page also replaces that page's flag.
    table.setAsciiIdentity(t[0] == 'a');
    ByteReader in(t + 2, unpacked.getSize() - 2);
    if (t[1] == 'u')
        buildFullTable(in, table, fromUnicode);
    else if (t[1] == 'd' && fromUnicode)
        applyDeltaTable(in, table);
    table.setDirection(fromUnicode ? HashConvert::kFromUnicode : HashConvert::kToUnicode);
}

bool ensureFromUnicodeTable(int codePage, LogBase &log) {
    const int d = doubleByteIndex(codePage);
    if (d >= 0) return ensureDoubleByteTable(d, true, log);
    const int i = singleByteIndex(codePage);
    // True also for a page without a table, so callers must still expect null from
    // fromUnicodeTable.
    if (i < 0 || g_fromUnicode[i].load(std::memory_order_acquire)) return true;
    std::unique_ptr<HashConvert> table(HashConvert::create(codePage));
    if (!table) return false;
    table->init(kSingleByteFromUnicodeSlots);
    loadCodePageTable(kSingleByteBlobs[i].blob, *table, true, log);
    publish(g_fromUnicode[i], std::move(table));
    return true;
}

bool ensureToUnicodeTable(int codePage, LogBase &log) {
    const int d = doubleByteIndex(codePage);
    if (d >= 0) return ensureDoubleByteTable(d, false, log);
    const int i = singleByteIndex(codePage);
    if (i < 0 || g_toUnicode[i].load(std::memory_order_acquire)) return true;
    // This hash table is only a stepping stone, freed on return; the flat lookup filled from it is
    // what gets published.
    std::unique_ptr<HashConvert> loaded(HashConvert::create(codePage));
    std::unique_ptr<UnicodeLookup> lookup(UnicodeLookup::create());
    if (!loaded || !lookup) return false;
    loaded->init(kSingleByteToUnicodeSlots);
    loadCodePageTable(kSingleByteBlobs[i].blob, *loaded, false, log);
    fillUnicodeLookup(*loaded, *lookup);
    publish(g_toUnicode[i], std::move(lookup));
    return true;
}

const HashConvert *fromUnicodeTable(int codePage) {
    const int d = doubleByteIndex(codePage);
    if (d >= 0) return g_doubleFromUnicode[d].load(std::memory_order_acquire);
    const int i = singleByteIndex(codePage);
    return i < 0 ? nullptr : g_fromUnicode[i].load(std::memory_order_acquire);
}

// Covers single-byte pages only; for double-byte pages the getter is toUnicodeHashTable.
const UnicodeLookup *toUnicodeLookup(int codePage) {
    const int i = singleByteIndex(codePage);
    return i < 0 ? nullptr : g_toUnicode[i].load(std::memory_order_acquire);
}

namespace {

std::atomic<SingleByteToUtf8 *> g_toUtf8[kMaxSingleBytePages];
std::atomic<Utf8ToSingleByte *> g_fromUtf8[kMaxSingleBytePages];

} // namespace

const SingleByteToUtf8 *singleByteToUtf8Table(int codePage, LogBase &log) {
    const int i = singleByteIndex(codePage);
    if (i < 0) return nullptr;
    if (const SingleByteToUtf8 *t = g_toUtf8[i].load(std::memory_order_acquire)) return t;
    if (!ensureToUnicodeTable(codePage, log)) return nullptr;
    const UnicodeLookup *lookup = toUnicodeLookup(codePage);
    std::unique_ptr<SingleByteToUtf8> t(new (std::nothrow) SingleByteToUtf8);
    if (!lookup || !t) return nullptr;
    // Unit 0 means unassigned except for byte 0, which gets length 0. A byte that maps to U+20AC
    // gets the form E2 82 AC and length 3.
    for (uint32_t b = 0; b < 256; ++b) {
        const uint32_t unit = lookup->m_units[b];
        uint32_t len = 0;
        std::memset(t->form[b], 0, 4);
        if (unit == 0 && b != 0)
            t->length[b] = SingleByteToUtf8::kNoUnit;
        else if (unit >= 0xD800 && unit <= 0xDFFF) // the pivot would pair surrogates: not here
            t->length[b] = SingleByteToUtf8::kNoUnit;
        else if (unit == 0)
            t->length[b] = 0;
        else if (encodeUtf8Char(unit, t->form[b], &len))
            t->length[b] = static_cast<uint8_t>(len);
        else
            t->length[b] = SingleByteToUtf8::kNoUnit;
    }
    t->asciiIdentity = true;
    // Starts at 1 because byte 0 can have length 0 and would spoil the flag.
    for (uint32_t b = 1; b < 0x80; ++b)
        t->asciiIdentity = t->asciiIdentity && t->length[b] == 1 && t->form[b][0] == b;
    publish(g_toUtf8[i], std::move(t));
    // Reloaded because t was moved away and another thread's table may hold the slot.
    return g_toUtf8[i].load(std::memory_order_acquire);
}

const Utf8ToSingleByte *utf8ToSingleByteTable(int codePage, LogBase &log) {
    const int i = singleByteIndex(codePage);
    if (i < 0) return nullptr;
    if (const Utf8ToSingleByte *t = g_fromUtf8[i].load(std::memory_order_acquire)) return t;
    if (!ensureFromUnicodeTable(codePage, log)) return nullptr;
    const HashConvert *table = fromUnicodeTable(codePage);
    std::unique_ptr<Utf8ToSingleByte> t(new (std::nothrow) Utf8ToSingleByte);
    if (!table || !t) return nullptr;
    // The pointer may be kept because published tables are never freed.
    t->fromUnicode = table;
    // As the pivot's table step: ASCII identity first, then the table, and U+0000 as a zero byte.
    for (uint32_t unit = 0; unit < 0x800; ++unit) {
        uint8_t value[2];
        t->byteOf[unit] = Utf8ToSingleByte::kNoByte;
        if (table->hasAsciiIdentity() && unit < 0x80)
            t->byteOf[unit] = static_cast<uint16_t>(unit);
        else if (table->lookup(static_cast<uint16_t>(unit), value) == 1)
            t->byteOf[unit] = value[0];
        else if (unit == 0)
            t->byteOf[unit] = 0;
    }
    publish(g_fromUtf8[i], std::move(t));
    return g_fromUtf8[i].load(std::memory_order_acquire);
}

const HashConvert *toUnicodeHashTable(int codePage) {
    const int d = doubleByteIndex(codePage);
    return d < 0 ? nullptr : g_doubleToUnicode[d].load(std::memory_order_acquire);
}

} // namespace sarvik
