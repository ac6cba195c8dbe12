/*
 * Builds identifiers as text from random bytes, drawn one at a time for the boundary and sixteen
 * at once for the UUID, and passes any failure of the generator or of memory back to the caller.
 */
#include "sdk/mime/mimeids.h"

#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/random/randomgen.h"

namespace sarvik {

bool generateBoundary(StringBuffer &out) {
    if (!out.setString("------------")) return false;
    for (int pairs = 0; pairs < 12;) {
        uint8_t b = 0;
        if (!genRandomBytes(1, &b)) return false;
        if (b >= 250) continue; // keeps the digits uniform
        if (!out.appendChar2('0', static_cast<char>('0' + b % 10))) return false;
        ++pairs;
    }
    return true;
}

bool generateUuidV4Text(StringBuffer &out) {
    DataBuffer bytes;
    if (!genRandomBytesDb(16, bytes)) return false;
    uint8_t *b = bytes.getData();
    // Byte 6 gets the version 4 in its high nibble and byte 8 the variant bits 10 on top: 0xFF
    // becomes 0x4F and 0xBF.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    StringBuffer hex;
    if (!DataBuffer::appendHexWith(b, 16, true, 0, hex)) return false;
    const char *h = hex.getString();
    return out.appendN(h, 8) && out.appendChar('-') && out.appendN(h + 8, 4) && out.appendChar('-') &&
           out.appendN(h + 12, 4) && out.appendChar('-') && out.appendN(h + 16, 4) && out.appendChar('-') &&
           out.appendN(h + 20, 12);
}

} // namespace sarvik
