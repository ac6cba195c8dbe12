// RFC 1951 decoding: the Huffman table builder and the resumable decoder core. Every length that
// comes from the stream is checked before it is used: code sets must be neither over-subscribed
// nor incomplete, a distance may not reach before the first byte produced, and reserved block
// types and symbols are refused.
#include "sdk/codecs/inflate.h"

#include "sdk/core/byteorder.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace sarvik {

namespace {

// What a table entry is.
constexpr uint8_t kOpPlain = 0x00;    // a literal byte, or a code-length symbol, in val
constexpr uint8_t kOpNoCode = 0x01;   // the bits form no code
constexpr uint8_t kOpReserved = 0x02; // a symbol the format reserves
constexpr uint8_t kOpEnd = 0x04;      // end of block
// The low five bits hold the extra-bit count, which reaches 16 for one Deflate64 length symbol.
constexpr uint8_t kOpBase = 0x40;     // | extra bits: a length or distance base in val
constexpr uint8_t kOpLink = 0x80;     // | width: a sub-table at offset val

// Codes of up to 9 bits resolve with one look into at most 512 root entries; longer ones follow a
// single link.
constexpr uint32_t kRootBitsMax = 9;
// The fixed literal code has 288 symbols, and a dynamic header can announce at most 31 + 257 =
// 288.
constexpr uint32_t kMaxSymbols = 288;
// The fast loop decodes one literal or one whole match without looking at the input's end: two
// refills of at most 8 bytes each.
constexpr ptrdiff_t kFastInput = 16;

// Indexed by symbol minus 257. Symbol 265 has index 8: base 11 and one extra bit, so it covers
// lengths 11 and 12.
const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by symbol. Symbol 4 has base 5 and one extra bit, covering distances 5 and 6. The last
// two entries are reached only in Deflate64.
const uint16_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
const uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The code-length lengths arrive in this order, the first belonging to symbol 16. Those not sent
// keep length 0.
const uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

InflateTableEntry makeEntry(uint8_t op, uint16_t val) {
    return InflateTableEntry{op, 0, val};
}

InflateTableEntry entryFor(InflateTableKind kind, uint32_t symbol, bool deflate64) {
    switch (kind) {
    case InflateTableKind::CodeLengths:
        return makeEntry(kOpPlain, static_cast<uint16_t>(symbol));
    case InflateTableKind::LiteralLength:
        if (symbol < 256) return makeEntry(kOpPlain, static_cast<uint16_t>(symbol));
        if (symbol == 256) return makeEntry(kOpEnd, 0);
        // In Deflate64 the last length symbol carries 16 extra bits on base 3, so it spans 3 to
        // 65538 instead of meaning 258.
        if (symbol == 285 && deflate64) return makeEntry(kOpBase | 16, 3);
        if (symbol <= 285) return makeEntry(kOpBase | kLengthExtra[symbol - 257], kLengthBase[symbol - 257]);
        // Symbols 286 and 287 take part in the fixed code and need table entries, but decoding one
        // is an error.
        return makeEntry(kOpReserved, 0);
    case InflateTableKind::Distance:
        if (symbol < (deflate64 ? 32u : 30u)) return makeEntry(kOpBase | kDistExtra[symbol], kDistBase[symbol]);
        return makeEntry(kOpReserved, 0);
    }
    return makeEntry(kOpReserved, 0);
}

uint32_t reverseCode(uint32_t code, uint32_t bits) {
    uint32_t r = 0;
    // Huffman codes are packed from their most significant bit, while the bit buffer is consumed
    // from its low end. Reversing makes a code usable as an index: the 3-bit code 110 becomes 011.
    for (uint32_t i = 0; i < bits; ++i, code >>= 1)
        r = (r << 1) | (code & 1);
    return r;
}

// The entry the low bits select, following a sub-table link; *used receives the bits it takes.
inline const InflateTableEntry &lookup(const InflateLookupTable &t, uint64_t bits, uint32_t *used) {
    const InflateTableEntry *e = &t.entries[bits & ((1u << t.rootBits) - 1)];
    // The low bits of op give the sub-table's width. With 9 root bits, a 12-bit code uses 9 bits
    // to reach the link and 3 in the sub-table, so *used becomes 12. That may exceed the bits
    // really present, which the careful path has to check.
    if (e->op & kOpLink) {
        const uint32_t rootBits = e->bits;
        e = &t.entries[e->val + ((bits >> rootBits) & ((1u << (e->op & 0x0F)) - 1))];
        *used = rootBits + e->bits;
    } else {
        *used = e->bits;
    }
    return *e;
}

inline uint64_t lowBits(uint64_t v, uint32_t n) {
    // n must stay below 64, since a shift by the full width is undefined; n of 0 gives 0.
    return v & ((uint64_t(1) << n) - 1);
}

// Copies up to len bytes of a match, distance back, into the window at pos; stops at the window's
// end. The window is a power of two and distance is at most its size, so the source wraps with a
// mask. Returns the bytes copied.
uint32_t copyMatch(uint8_t *win, uint32_t size, uint32_t pos, uint32_t distance, uint32_t len) {
    uint32_t done = 0;
    while (done < len && pos < size) {
        // With a 32768-byte window, position 10 and distance 20 give source 32758. The first run
        // then copies the 10 bytes up to the window's end, and the next turn continues from offset
        // 0.
        const uint32_t src = (pos + size - distance) & (size - 1);
        uint32_t n = len - done;
        if (n > size - pos) n = size - pos;
        if (n > size - src) n = size - src;
        uint8_t *d = win + pos;
        const uint8_t *s = win + src;
        if (src < pos) {
            // Forward copy: a run shorter than the match repeats the bytes it has just written.
            uint32_t k = n;
            // Eight bytes at a time are right only if the source block lies wholly before the
            // destination. With distance 1, for instance, each byte copied has to be the one just
            // written.
            if (distance >= 8) {
                for (; k >= 8; k -= 8, d += 8, s += 8)
                    std::memcpy(d, s, 8);
            }
            while (k--)
                *d++ = *s++;
        } else {
            // The source lies ahead in the window (older history) and is read before it is
            // overwritten.
            std::memmove(d, s, n);
        }
        pos += n;
        done += n;
    }
    return done;
}

// Index 0 holds the Deflate tables and index 1 the Deflate64 ones. The lookup tables point into
// the arrays of the same object, so it must not be copied or moved.
struct FixedTables {
    InflateTableEntry litEntries[2][512];
    InflateTableEntry distEntries[2][32];
    InflateLookupTable lit[2];
    InflateLookupTable dist[2];

    FixedTables() {
        uint8_t lengths[288];
        std::memset(lengths, 8, 144);
        std::memset(lengths + 144, 9, 112);
        std::memset(lengths + 256, 7, 24);
        std::memset(lengths + 280, 8, 8);
        uint8_t distLengths[32];
        std::memset(distLengths, 5, sizeof distLengths);
        for (int d64 = 0; d64 < 2; ++d64) {
            // The capacities match exactly what the builder needs, 1 << 9 and 1 << 5 entries. A
            // smaller figure would make it replace the block and call delete[] on a member array.
            lit[d64].entries = litEntries[d64];
            lit[d64].capacity = 512;
            dist[d64].entries = distEntries[d64];
            dist[d64].capacity = 32;
            // Both sets are complete and fit the static blocks, so neither build can fail.
            buildInflateTable(lengths, 288, InflateTableKind::LiteralLength, d64 != 0, lit[d64]);
            buildInflateTable(distLengths, 32, InflateTableKind::Distance, d64 != 0, dist[d64]);
        }
    }
};

// The fixed-code tables of RFC 1951 section 3.2.6, built once on first use (the language makes the
// first initialisation of a function-local static race-free) and then only read.
const FixedTables &fixedTables() {
    static const FixedTables tables;
    return tables;
}

} // namespace

// Works in passes: count and check the lengths, assign the codes, size the sub-tables, then fill.
// The table is not touched until everything that can fail has succeeded, so on an error it keeps
// its former contents.
InflateBuildResult buildInflateTable(const uint8_t *lengths, uint32_t count, InflateTableKind kind, bool deflate64,
                                     InflateLookupTable &table) {
    if (!lengths || count > kMaxSymbols) return InflateBuildResult::BadLengths;
    uint32_t counts[16] = {0};
    uint32_t maxLen = 0;
    for (uint32_t s = 0; s < count; ++s) {
        if (lengths[s] > 15) return InflateBuildResult::BadLengths;
        ++counts[lengths[s]];
        if (lengths[s] > maxLen) maxLen = lengths[s];
    }
    // Unused symbols have length 0 and must not take part in the code assignment.
    counts[0] = 0;
    // left is the number of codes still free at the current length. Lengths 1, 2, 2 leave 1 after
    // the first bit and 0 after the second, which is a complete set.
    int32_t left = 1;
    for (uint32_t len = 1; len <= 15; ++len) {
        left = left * 2 - static_cast<int32_t>(counts[len]);
        if (left < 0) return InflateBuildResult::BadLengths; // over-subscribed
    }
    if (left > 0) {
        // The tolerated gaps are a single one-bit code and, for distances, no code at all, as in a
        // block that holds only literals. The unused patterns stay marked as no code.
        const bool allowed = kind != InflateTableKind::CodeLengths &&
                             (maxLen == 1 || (maxLen == 0 && kind == InflateTableKind::Distance));
        if (!allowed) return InflateBuildResult::BadLengths; // incomplete
    }

    const uint32_t rootBits = maxLen == 0 ? 1 : (maxLen < kRootBitsMax ? maxLen : kRootBitsMax);
    const uint32_t rootSize = 1u << rootBits;
    uint32_t nextCode[16] = {0};
    // Finds the first code of each length; symbols of equal length then take consecutive codes.
    // Symbols A, B, C with lengths 2, 1, 2 get 10, 0 and 11.
    for (uint32_t len = 1, code = 0; len <= 15; ++len) {
        code = (code + counts[len - 1]) << 1;
        nextCode[len] = code;
    }
    uint16_t reversed[kMaxSymbols];
    uint8_t subWidth[1u << kRootBitsMax] = {0};
    for (uint32_t s = 0; s < count; ++s) {
        const uint32_t len = lengths[s];
        if (!len) continue;
        reversed[s] = static_cast<uint16_t>(reverseCode(nextCode[len]++, len));
        if (len > rootBits) {
            const uint32_t r = reversed[s] & (rootSize - 1);
            // The longest code that shares these root bits sets the width of their sub-table.
            if (len - rootBits > subWidth[r]) subWidth[r] = static_cast<uint8_t>(len - rootBits);
        }
    }
    uint16_t subOffset[1u << kRootBitsMax];
    uint32_t size = rootSize;
    for (uint32_t r = 0; r < rootSize; ++r) {
        subOffset[r] = static_cast<uint16_t>(size);
        // Sub-tables follow the root table one after another, each with a power-of-two size.
        if (subWidth[r]) size += 1u << subWidth[r];
    }
    // The block only ever grows, so later builds into the same table can reuse it. The old one is
    // freed once the new one has been obtained.
    if (size > table.capacity) {
        InflateTableEntry *block = new (std::nothrow) InflateTableEntry[size];
        if (!block) return InflateBuildResult::NoMemory;
        delete[] table.entries;
        table.entries = block;
        table.capacity = size;
    }
    InflateTableEntry *e = table.entries;
    for (uint32_t i = 0; i < size; ++i)
        e[i] = InflateTableEntry{kOpNoCode, static_cast<uint8_t>(rootBits), 0};
    for (uint32_t s = 0; s < count; ++s) {
        const uint32_t len = lengths[s];
        if (!len) continue;
        InflateTableEntry entry = entryFor(kind, s, deflate64);
        if (len <= rootBits) {
            entry.bits = static_cast<uint8_t>(len);
            // Every index whose low bits equal the code gets the entry. A 3-bit code in a 9-bit
            // root fills 64 entries, 8 apart.
            for (uint32_t i = reversed[s]; i < rootSize; i += 1u << len)
                e[i] = entry;
            continue;
        }
        const uint32_t r = reversed[s] & (rootSize - 1);
        const uint32_t width = subWidth[r];
        // Each long code with the same root bits writes this same link again, which is harmless
        // because width and offset are already final.
        e[r] = InflateTableEntry{static_cast<uint8_t>(kOpLink | width), static_cast<uint8_t>(rootBits), subOffset[r]};
        entry.bits = static_cast<uint8_t>(len - rootBits);
        for (uint32_t i = reversed[s] >> rootBits; i < (1u << width); i += 1u << (len - rootBits))
            e[subOffset[r] + i] = entry;
    }
    table.rootBits = rootBits;
    return InflateBuildResult::Ok;
}

void freeInflateTable(InflateLookupTable &table) {
    // The fields are reset as well, so the table can be freed twice or built again.
    delete[] table.entries;
    table.entries = nullptr;
    table.capacity = 0;
    table.rootBits = 0;
}

// Starts out as a zlib-stream decoder with a 32 KB window. m_zlibHeaderSeen turns true only when
// the header state runs, and it later decides whether a trailer is expected.
InflateState::InflateState()
    : m_litTable(nullptr), m_distTable(nullptr), m_zlibHeaderSeen(false), m_zlibHeaderValue(0), m_trailerAdler(0),
      m_lastBlock(false), m_finished(false), m_windowSize(32768), m_state(kStateZlibHeader), m_errNum(0), m_hlit(0),
      m_hdist(0), m_hclen(0), m_lengthIndex(0), m_repeatExtraBits(0), m_repeatBase(0), m_repeatValue(0), m_extraBits(0),
      m_base(0), m_matchLength(0), m_distance(0), m_storedRemaining(0), m_bitBuffer(0), m_bitCount(0),
      m_window(nullptr), m_windowPos(0), m_flushMark(0), m_produced(0), m_outputLimit(UINT64_MAX), m_computeCrc(false) {
    std::memset(m_codeLenLengths, 0, sizeof m_codeLenLengths);
    std::memset(m_codeLengths, 0, sizeof m_codeLengths);
    // Makes the shared fixed tables exist before any decoding starts.
    fixedTables();
}

InflateState::~InflateState() {
    freeInflateTable(m_dynLit);
    freeInflateTable(m_dynDist);
    freeInflateTable(m_codeLenTable);
    delete[] m_window;
}

bool InflateState::ensureWindow() {
    // The window is allocated by the first decoding call, so its size must be settled before that.
    if (!m_window) m_window = new (std::nothrow) uint8_t[m_windowSize];
    return m_window != nullptr;
}

InflateState::StepResult InflateState::fail(int errNum) {
    // The error stays set: once it is, decodeSome fails at once on each further call.
    m_errNum = errNum;
    return kFailed;
}

// What lies between the flush mark and the window position has been decoded but not yet taken over
// by the caller.
const uint8_t *InflateState::pendingOutput(uint32_t *count) const {
    *count = m_windowPos - m_flushMark;
    return m_window ? m_window + m_flushMark : nullptr;
}

void InflateState::refill(const uint8_t *&in, const uint8_t *end) {
    // Below 56 bits there is still room for a whole byte: 55 + 8 = 63. Bits above the count must
    // be zero here, because new bytes are ORed in.
    while (m_bitCount < 56 && in < end) {
        m_bitBuffer |= static_cast<uint64_t>(*in++) << m_bitCount;
        m_bitCount += 8;
    }
}

uint32_t InflateState::takeBits(uint32_t n) {
    // The caller must have made sure that n bits are present.
    const uint32_t v = static_cast<uint32_t>(lowBits(m_bitBuffer, n));
    dropBits(n);
    return v;
}

InflateState::StepResult InflateState::decodeSome(const uint8_t *&in, const uint8_t *end) {
    if (m_errNum) return kFailed;
    if (m_finished) return kFinished;
    if (!ensureWindow()) return fail(kErrNoMemory);
    for (;;) {
        if (m_windowPos == m_windowSize) {
            // A full window is reported until the flush mark has reached its end. Writing then
            // restarts at offset 0, while the bytes not yet overwritten go on serving as history
            // for matches.
            if (m_flushMark != m_windowSize) return kWindowFull;
            m_windowPos = m_flushMark = 0;
        }
        if (m_state == kStateLiteral && end - in >= kFastInput) {
            if (!decodeFast(in, end)) return kFailed;
            continue;
        }
        refill(in, end);
        // A step returns kNeedInput both when it is short of bits and when it has merely
        // completed. The progress flag tells the two apart: the loop goes on after progress and
        // otherwise hands control back for more input.
        bool progress = false;
        const StepResult r = decodeStep(in, end, &progress);
        if (r != kNeedInput) return r;
        if (!progress) return kNeedInput;
    }
}

// Literals and matches while plenty of input is at hand: no state is saved between the steps of
// one symbol, and the bit buffer is refilled eight bytes at a time. The bits above the count may
// then hold the next input bits, which the following refill ORs in again unchanged; they are
// cleared on the way out. Everything lives in locals: stores through the byte window may alias
// any member.
bool InflateState::decodeFast(const uint8_t *&in, const uint8_t *end) {
    uint64_t bb = m_bitBuffer;
    uint32_t bc = m_bitCount;
    const uint8_t *p = in;
    // While p is not beyond this point, both 8-byte loads of one turn stay inside the input, since
    // the first moves p by at most 7 bytes.
    const uint8_t *const last = end - kFastInput;
    uint8_t *const win = m_window;
    const uint32_t size = m_windowSize;
    const uint32_t start = m_windowPos;
    const uint64_t producedBefore = m_produced;
    uint32_t pos = start;
    const InflateLookupTable lit = *m_litTable;
    const InflateLookupTable dist = *m_distTable;
    uint32_t state = kStateLiteral;
    int err = 0;
    while (p <= last && pos < size) {
        bb |= byteorder::load64le(p) << bc;
        // Advances by the whole bytes that fit and raises the count to match. With 13 bits held,
        // (63 - 13) >> 3 = 6 bytes are taken, and 13 + 48 = 61 equals 13 | 56.
        p += (63 - bc) >> 3;
        bc |= 56;
        uint32_t used;
        // No check against the bit count is needed: at least 56 bits are held and a code has at
        // most 15.
        const InflateTableEntry *e = &lookup(lit, bb, &used);
        bb >>= used;
        bc -= used;
        if (e->op == kOpPlain) {
            win[pos++] = static_cast<uint8_t>(e->val);
            // At least 41 bits are left: room for a second literal before the next refill.
            if (pos == size) break;
            e = &lookup(lit, bb, &used);
            bb >>= used;
            bc -= used;
            if (e->op == kOpPlain) {
                win[pos++] = static_cast<uint8_t>(e->val);
                continue;
            }
        }
        if (!(e->op & kOpBase)) {
            if (e->op == kOpEnd)
                state = kStateBlockHeader;
            else
                err = e->op == kOpReserved ? kErrLiteralSymbol : kErrLiteralCode;
            break;
        }
        uint32_t extra = e->op & 0x1F;
        const uint32_t length = e->val + static_cast<uint32_t>(lowBits(bb, extra));
        bb >>= extra;
        bc -= extra;
        // A literal, a length code and its extra bits use at most 15 + 15 + 16 = 46 of the 56
        // bits. A distance can need 15 + 14 = 29 more, so the buffer is topped up first.
        bb |= byteorder::load64le(p) << bc;
        p += (63 - bc) >> 3;
        bc |= 56;
        const InflateTableEntry &d = lookup(dist, bb, &used);
        bb >>= used;
        bc -= used;
        if (!(d.op & kOpBase)) {
            err = d.op == kOpReserved ? kErrDistanceSymbol : kErrDistanceCode;
            break;
        }
        extra = d.op & 0x1F;
        const uint32_t distance = d.val + static_cast<uint32_t>(lowBits(bb, extra));
        bb >>= extra;
        bc -= extra;
        // The history reaches back over all output, not just this call's. The largest distance the
        // tables can express is 24577 + 8191 = 32768, or 49153 + 16383 = 65536 in Deflate64.
        if (distance > producedBefore + (pos - start)) {
            err = kErrDistanceTooFar;
            break;
        }
        if (distance <= pos && length <= size - pos) {
            // The common case: history and copy both inside the window without a wrap.
            uint8_t *dst = win + pos;
            const uint8_t *src = dst - distance;
            uint32_t k = length;
            if (distance >= 8) {
                for (; k >= 8; k -= 8, dst += 8, src += 8)
                    std::memcpy(dst, src, 8);
            }
            while (k--)
                *dst++ = *src++;
            pos += length;
            continue;
        }
        const uint32_t copied = copyMatch(win, size, pos, distance, length);
        pos += copied;
        if (copied < length) {
            // The window is full: the rest of the match follows the flush.
            m_matchLength = length - copied;
            m_distance = distance;
            state = kStateCopy;
            break;
        }
    }
    // The locals go back to the members on the error path too, so the output decoded before the
    // error remains accounted for.
    m_state = state;
    m_bitBuffer = lowBits(bb, bc);
    m_bitCount = bc;
    in = p;
    m_produced = producedBefore + (pos - start);
    m_windowPos = pos;
    if (err) fail(err);
    return err == 0;
}

// Advances the state machine by one step. Fields and symbols are consumed only when all their bits
// are present, so input may end at any byte and decoding resumes in the same state with the next
// piece.
InflateState::StepResult InflateState::decodeStep(const uint8_t *&in, const uint8_t *end, bool *progress) {
    switch (m_state) {
    case kStateZlibHeader: {
        m_zlibHeaderSeen = true;
        if (!haveBits(16)) return kNeedInput;
        const uint32_t cmf = takeBits(8);
        const uint32_t flg = takeBits(8);
        // The bytes 78 9C give 0x789C = 30876 = 31 * 996, so they pass the check.
        m_zlibHeaderValue = cmf * 256 + flg;
        // Deflate, a window of at most 32 KB, no preset dictionary, and the check value.
        if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (flg & 0x20) || m_zlibHeaderValue % 31 != 0)
            return fail(kErrZlibHeader);
        m_state = kStateBlockHeader;
        *progress = true;
        return kNeedInput;
    }
    case kStateBlockHeader:
        return stepBlockHeader(progress);
    case kStateDynamicHeader:
        if (!haveBits(14)) return kNeedInput;
        m_hlit = takeBits(5) + 257;
        m_hdist = takeBits(5) + 1;
        m_hclen = takeBits(4) + 4;
        m_lengthIndex = 0;
        std::memset(m_codeLenLengths, 0, sizeof m_codeLenLengths);
        m_state = kStateCodeLengthLengths;
        *progress = true;
        return kNeedInput;
    case kStateCodeLengthLengths:
        // m_lengthIndex lives across calls, so the list can be interrupted after any of its 3-bit
        // lengths.
        while (m_lengthIndex < m_hclen && haveBits(3)) {
            m_codeLenLengths[kCodeLengthOrder[m_lengthIndex++]] = static_cast<uint8_t>(takeBits(3));
            *progress = true;
        }
        if (m_lengthIndex < m_hclen) return kNeedInput;
        switch (buildInflateTable(m_codeLenLengths, 19, InflateTableKind::CodeLengths, false, m_codeLenTable)) {
        case InflateBuildResult::Ok:
            break;
        case InflateBuildResult::BadLengths:
            return fail(kErrCodeLengthCode);
        case InflateBuildResult::NoMemory:
            return fail(kErrNoMemory);
        }
        m_lengthIndex = 0;
        m_state = kStateCodeLengths;
        *progress = true;
        return kNeedInput;
    case kStateCodeLengths:
        return stepCodeLengths(progress);
    case kStateRepeat: {
        if (!haveBits(m_repeatExtraBits)) return kNeedInput;
        // Symbol 18 with the extra value 5 stands for 11 + 5 = 16 zero lengths.
        uint32_t n = m_repeatBase + takeBits(m_repeatExtraBits);
        // A repeat that runs past the last length is cut off there.
        const uint32_t room = m_hlit + m_hdist - m_lengthIndex;
        if (n > room) n = room;
        std::memset(m_codeLengths + m_lengthIndex, static_cast<int>(m_repeatValue), n);
        m_lengthIndex += n;
        m_state = kStateCodeLengths;
        *progress = true;
        return kNeedInput;
    }
    case kStateLiteral:
        return stepLiteral(progress);
    case kStateLengthExtra:
        if (!haveBits(m_extraBits)) return kNeedInput;
        m_matchLength = m_base + takeBits(m_extraBits);
        m_state = kStateDistance;
        *progress = true;
        return kNeedInput;
    case kStateDistance: {
        uint32_t used;
        const InflateTableEntry &d = lookup(*m_distTable, m_bitBuffer, &used);
        // Missing bits read as zero and may select a wrong entry. If the entry needs no more bits
        // than are held, only real bits selected it, so it is the right one.
        if (used > m_bitCount) return kNeedInput;
        dropBits(used);
        if (!(d.op & kOpBase)) return fail(d.op == kOpReserved ? kErrDistanceSymbol : kErrDistanceCode);
        m_extraBits = d.op & 0x1F;
        m_base = d.val;
        m_state = kStateDistanceExtra;
        *progress = true;
        return kNeedInput;
    }
    case kStateDistanceExtra: {
        if (!haveBits(m_extraBits)) return kNeedInput;
        const uint32_t distance = m_base + takeBits(m_extraBits);
        if (distance > m_produced) return fail(kErrDistanceTooFar);
        m_distance = distance;
        m_state = kStateCopy;
        *progress = true;
        return continueCopy();
    }
    case kStateCopy:
        *progress = true;
        return continueCopy();
    case kStateStoredLen:
        if (!haveBits(16)) return kNeedInput;
        m_storedRemaining = takeBits(16);
        m_state = kStateStoredNlen;
        *progress = true;
        return kNeedInput;
    case kStateStoredNlen:
        if (!haveBits(16)) return kNeedInput;
        // The second field must be the complement of the first: length 5 has to be followed by
        // 0xFFFA.
        if ((m_storedRemaining ^ 0xFFFFu) != takeBits(16)) return fail(kErrStoredLength);
        // An empty stored block goes straight on to the next block header.
        m_state = m_storedRemaining ? kStateStored : kStateBlockHeader;
        *progress = true;
        return kNeedInput;
    case kStateStored:
        return stepStored(in, end, progress);
    case kStateZlibTrailer: {
        // The trailer starts on a byte boundary. Input arrives in whole bytes, so when this state
        // is entered again for lack of bits nothing more is dropped.
        dropBits(m_bitCount % 8);
        if (!haveBits(32)) return kNeedInput;
        uint32_t v = 0;
        // The check value is stored with its most significant byte first, unlike the other fields.
        // It is kept in m_trailerAdler and not compared in this step.
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | takeBits(8);
        m_trailerAdler = v;
        m_finished = true;
        return kFinished;
    }
    }
    return fail(kErrBlockType);
}

InflateState::StepResult InflateState::stepBlockHeader(bool *progress) {
    // Each block ends in this state, so the flag read from the last header is acted on here. When
    // the stream finishes, the bit buffer may already hold input bytes that follow it.
    if (m_lastBlock) {
        if (m_zlibHeaderSeen) {
            m_state = kStateZlibTrailer;
            *progress = true;
            return kNeedInput;
        }
        m_finished = true;
        return kFinished;
    }
    if (!haveBits(3)) return kNeedInput;
    m_lastBlock = takeBits(1) != 0;
    // A 64 KB window is what selects Deflate64 decoding.
    const bool d64 = m_windowSize == 65536;
    switch (takeBits(2)) {
    case 0:
        // Skips the padding up to the byte boundary at which the stored length begins.
        dropBits(m_bitCount % 8);
        m_state = kStateStoredLen;
        break;
    case 1:
        m_litTable = &fixedTables().lit[d64];
        m_distTable = &fixedTables().dist[d64];
        m_state = kStateLiteral;
        break;
    case 2:
        m_state = kStateDynamicHeader;
        break;
    default:
        return fail(kErrBlockType);
    }
    *progress = true;
    return kNeedInput;
}

InflateState::StepResult InflateState::stepCodeLengths(bool *progress) {
    // Literal and distance lengths form one sequence, so a repeat may run across the border
    // between them. The tables are built once both are complete.
    if (m_lengthIndex >= m_hlit + m_hdist) {
        *progress = true;
        return buildBlockTables();
    }
    uint32_t used;
    const InflateTableEntry &e = lookup(m_codeLenTable, m_bitBuffer, &used);
    if (used > m_bitCount) return kNeedInput;
    if (e.op != kOpPlain) return fail(kErrCodeLengthCode);
    dropBits(used);
    *progress = true;
    const uint32_t symbol = e.val;
    if (symbol < 16) {
        m_codeLengths[m_lengthIndex++] = static_cast<uint8_t>(symbol);
        return kNeedInput;
    }
    if (symbol == 16) {
        m_repeatExtraBits = 2;
        m_repeatBase = 3;
        // Symbol 16 repeats the previous length 3 to 6 times; with none before it the value is 0.
        m_repeatValue = m_lengthIndex ? m_codeLengths[m_lengthIndex - 1] : 0;
    } else {
        // Symbol 17 stands for 3 to 10 zeros, symbol 18 for 11 to 138.
        m_repeatExtraBits = symbol == 17 ? 3 : 7;
        m_repeatBase = symbol == 17 ? 3 : 11;
        m_repeatValue = 0;
    }
    m_state = kStateRepeat;
    return kNeedInput;
}

InflateState::StepResult InflateState::buildBlockTables() {
    // A block without an end-of-block code could never end.
    if (m_codeLengths[256] == 0) return fail(kErrCodeSet);
    const bool d64 = m_windowSize == 65536;
    InflateBuildResult r = buildInflateTable(m_codeLengths, m_hlit, InflateTableKind::LiteralLength, d64, m_dynLit);
    // The distance lengths start directly after the m_hlit literal ones.
    if (r == InflateBuildResult::Ok)
        r = buildInflateTable(m_codeLengths + m_hlit, m_hdist, InflateTableKind::Distance, d64, m_dynDist);
    if (r != InflateBuildResult::Ok) return fail(r == InflateBuildResult::NoMemory ? kErrNoMemory : kErrCodeSet);
    m_litTable = &m_dynLit;
    m_distTable = &m_dynDist;
    m_state = kStateLiteral;
    return kNeedInput;
}

InflateState::StepResult InflateState::stepLiteral(bool *progress) {
    uint32_t used;
    const InflateTableEntry &e = lookup(*m_litTable, m_bitBuffer, &used);
    // This test precedes the error checks. An entry without a code claims the root width, so an
    // error is reported only once that many real bits have arrived.
    if (used > m_bitCount) return kNeedInput;
    if (e.op == kOpNoCode) return fail(kErrLiteralCode);
    if (e.op == kOpReserved) return fail(kErrLiteralSymbol);
    dropBits(used);
    *progress = true;
    if (e.op == kOpPlain) {
        // There is room for the byte because decodeSome does not start a step with a full window.
        m_window[m_windowPos++] = static_cast<uint8_t>(e.val);
        ++m_produced;
    } else if (e.op == kOpEnd) {
        m_state = kStateBlockHeader;
    } else {
        m_extraBits = e.op & 0x1F;
        m_base = e.val;
        m_state = kStateLengthExtra;
    }
    return kNeedInput;
}

InflateState::StepResult InflateState::continueCopy() {
    const uint32_t n = copyMatch(m_window, m_windowSize, m_windowPos, m_distance, m_matchLength);
    m_windowPos += n;
    m_produced += n;
    m_matchLength -= n;
    // If the window filled up first, the state stays kStateCopy and the rest of the match is
    // copied after the flush.
    if (!m_matchLength) m_state = kStateLiteral;
    return kNeedInput;
}

InflateState::StepResult InflateState::stepStored(const uint8_t *&in, const uint8_t *end, bool *progress) {
    // The bytes already in the bit buffer come first, then the input is copied directly.
    while (m_bitCount >= 8 && m_storedRemaining && m_windowPos < m_windowSize) {
        m_window[m_windowPos++] = static_cast<uint8_t>(takeBits(8));
        ++m_produced;
        --m_storedRemaining;
        *progress = true;
    }
    // Direct copying has to wait until the bit buffer is empty, or bytes would come out in the
    // wrong order. The run is bounded by the block, the input and the window.
    if (m_bitCount == 0 && m_storedRemaining) {
        uint32_t n = m_storedRemaining;
        if (static_cast<uint64_t>(end - in) < n) n = static_cast<uint32_t>(end - in);
        if (m_windowSize - m_windowPos < n) n = m_windowSize - m_windowPos;
        if (n) {
            std::memcpy(m_window + m_windowPos, in, n);
            in += n;
            m_windowPos += n;
            m_produced += n;
            m_storedRemaining -= n;
            *progress = true;
        }
    }
    // Reaching the end of the block counts as progress even if no byte was copied, so that the
    // next header is read at once.
    if (!m_storedRemaining) {
        m_state = kStateBlockHeader;
        *progress = true;
    }
    return kNeedInput;
}

} // namespace sarvik
