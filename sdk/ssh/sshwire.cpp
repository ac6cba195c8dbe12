#include "sdk/ssh/sshwire.h"

#include "sdk/core/bytereader.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pubkey/mpint.h"
#include "sdk/pubkey/sarvikbignum.h"

namespace sarvik {

namespace {

// Why a string at the offset cannot be read (0 when it can): 1 at or past the end, 2 fewer than 4
// bytes, 3 over the limit, 4 fewer bytes than the length says.
int checkString(const DataBuffer &msg, uint32_t offset, uint32_t limit, uint32_t &len) {
    len = 0;
    if (offset >= msg.getSize()) return 1;
    ByteReader reader(msg.getData() + offset, msg.getSize() - offset);
    if (!reader.getU32BE(len)) return 2;
    if (len > limit) return 3;
    return len > reader.remaining() ? 4 : 0;
}

// A magnitude into a bignum; the empty string is zero.
bool loadMagnitude(const uint8_t *bytes, uint32_t len, SarvikBignum &out) {
    if (len == 0) return out.allocWords(1);
    return out.loadBigEndian(bytes, len);
}

bool readMpintCursor(uint32_t &remaining, const uint8_t *&cursor, uint32_t &len, SarvikBignum &out,
                     bool refuseNegative) {
    len = 0;
    ByteReader reader(cursor, cursor ? remaining : 0);
    uint32_t n = 0;
    ByteReader body;
    if (!reader.getU32BE(n) || !reader.getBytes(n, body)) return false;
    if (refuseNegative && n > 0 && (body.data()[0] & 0x80)) return false;
    if (!loadMagnitude(body.data(), n, out)) return false;
    len = n;
    cursor = reader.data();
    remaining = static_cast<uint32_t>(reader.remaining());
    return true;
}

} // namespace

bool sshParseUint32(const DataBuffer &msg, uint32_t &offset, uint32_t &out) {
    out = 0;
    if (offset >= msg.getSize()) return false;
    ByteReader reader(msg.getData() + offset, msg.getSize() - offset);
    if (!reader.getU32BE(out)) return false;
    offset += 4;
    return true;
}

bool sshParseString(const DataBuffer &msg, uint32_t &offset, StringBuffer &out) {
    out.clear();
    uint32_t len = 0;
    const int problem = checkString(msg, offset, kSshMaxTextString, len);
    if (problem == 1 || problem == 2 || problem == 3) return false;
    offset += 4;
    if (problem == 4) return false;
    if (!out.appendN(msg.getData() + offset, len)) return false;
    offset += len;
    return true;
}

bool sshParseBinaryString(const DataBuffer &msg, uint32_t &offset, DataBuffer &out, LogBase &log) {
    uint32_t len = 0;
    const int problem = checkString(msg, offset, kSshMaxBinaryString, len);
    switch (problem) {
    case 1:
        log.logError("Error 1 parsing binary string");
        return false;
    case 2:
        log.logError("Error 2 parsing binary string");
        log.logDataUint("sz", msg.getSize());
        return false;
    case 3:
        log.logError("Error 3 parsing binary string");
        return false;
    case 4:
        log.logError("Error 4 parsing binary string");
        log.logDataUint("sz", msg.getSize());
        log.logDataUint("sLen", len);
        log.logDataUint("idx", offset);
        offset += 4;
        return false;
    default:
        break;
    }
    if (!out.append(msg.getData() + offset + 4, len)) return false;
    offset += 4 + len;
    return true;
}

bool sshParseMpInt(const DataBuffer &msg, uint32_t &offset, mp_int &out, LogBase &log) {
    DataBuffer bytes;
    bytes.setSecure(true);
    return sshParseBinaryString(msg, offset, bytes, log) &&
           mp_int::loadBigEndian(&out, bytes.getData(), bytes.getSize());
}

bool sshParseBignum(const DataBuffer &msg, uint32_t &offset, SarvikBignum &out, LogBase &log) {
    DataBuffer bytes;
    bytes.setSecure(true);
    return sshParseBinaryString(msg, offset, bytes, log) && loadMagnitude(bytes.getData(), bytes.getSize(), out);
}

bool sshReadStringCursor(const uint8_t *&cursor, uint32_t &remaining, uint32_t &len, const uint8_t *&data) {
    data = nullptr;
    len = 0;
    ByteReader reader(cursor, cursor ? remaining : 0);
    if (!reader.getU32BE(len)) return false;
    cursor += 4;
    remaining -= 4;
    ByteReader body;
    if (!reader.getBytes(len, body)) return false;
    data = body.data();
    cursor = reader.data();
    remaining = static_cast<uint32_t>(reader.remaining());
    return true;
}

bool sshReadMpintCursor(uint32_t &remaining, const uint8_t *&cursor, uint32_t &len, SarvikBignum &out) {
    return readMpintCursor(remaining, cursor, len, out, false);
}

bool sshReadUnsignedMpintCursor(uint32_t &remaining, const uint8_t *&cursor, uint32_t &len, SarvikBignum &out) {
    return readMpintCursor(remaining, cursor, len, out, true);
}

} // namespace sarvik
