// The byte reader driven by arbitrary bytes: the input is both the script of reads and the data they
// read. Every read either moves by exactly its width or leaves the cursor alone, and a sub-reader
// stays inside its parent. What the reader finds in length-prefixed blocks is written back through
// ByteWriter and must come out the same.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzzcheck.h"
#include "sdk/core/bytereader.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/databuffer.h"

using namespace sarvik;

namespace {

// One read chosen by op; returns whether it succeeded and checks how far it moved.
bool step(ByteReader &r, uint8_t op) {
    const uint8_t *before = r.data();
    const size_t left = r.remaining();
    size_t width = 0;
    bool ok = false;
    ByteReader sub;
    switch (op % 12) {
    case 0: {
        uint8_t v;
        ok = r.getU8(v), width = 1;
        break;
    }
    case 1: {
        uint16_t v;
        ok = r.getU16BE(v), width = 2;
        break;
    }
    case 2: {
        uint32_t v;
        ok = r.getU24BE(v), width = 3;
        check(!ok || v <= 0xFFFFFFu);
        break;
    }
    case 3: {
        uint32_t v;
        ok = r.getU32LE(v), width = 4;
        break;
    }
    case 4: {
        uint64_t v;
        ok = r.getU64BE(v), width = 8;
        break;
    }
    case 5:
        ok = r.skip(op >> 4), width = op >> 4;
        break;
    case 6:
        ok = r.getBytes(op >> 4, sub), width = op >> 4;
        break;
    default: {
        const unsigned prefix = op % 12 - 6; // 1 to 4 length bytes, 5 and above: the widest
        ok = prefix == 1   ? r.getU8LengthPrefixed(sub)
             : prefix == 2 ? r.getU16LengthPrefixed(sub)
             : prefix == 3 ? r.getU24LengthPrefixed(sub)
                           : r.getU32LengthPrefixed(sub);
        width = ok ? (prefix > 4 ? 4 : prefix) + sub.remaining() : 0;
        break;
    }
    }
    if (!ok) {
        check(r.data() == before && r.remaining() == left);
        return false;
    }
    check(r.remaining() == left - width && r.data() == before + width);
    if (sub.remaining()) check(sub.data() >= before && sub.data() + sub.remaining() <= r.data());
    return true;
}

// Reads a chain of 16-bit-prefixed blocks, each holding 8-bit-prefixed items, and writes the same
// structure again; the two must agree byte for byte.
void roundTrip(const uint8_t *data, size_t size) {
    ByteReader in(data, size);
    DataBuffer out;
    ByteWriter w(out);
    ByteReader block;
    size_t consumed = 0;
    while (in.getU16LengthPrefixed(block)) {
        consumed += 2 + block.remaining();
        check(w.openLengthPrefix(2));
        ByteReader item;
        bool whole = true;
        while (!block.empty()) {
            if (!block.getU8LengthPrefixed(item)) {
                whole = false;
                break;
            }
            check(w.openLengthPrefix(1) && w.addBytes(item.data(), item.remaining()) && w.closeLengthPrefix());
        }
        if (!whole) return; // the structure ends here; nothing to compare
        check(w.closeLengthPrefix());
    }
    check(w.finish());
    check(out.getSize() == consumed && (consumed == 0 || std::memcmp(out.getData(), data, consumed) == 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first byte says how many script bytes follow; the rest is the data they read.
    const size_t scriptLen = size ? data[0] % 32 : 0;
    if (size < 1 + scriptLen) return 0;
    ByteReader r(data + 1 + scriptLen, size - 1 - scriptLen);
    for (size_t i = 0; i < scriptLen; ++i)
        step(r, data[1 + i]);
    roundTrip(data, size);
    return 0;
}
