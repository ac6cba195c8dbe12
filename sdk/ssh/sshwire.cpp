#include "sdk/ssh/sshwire.h"

#include "sdk/core/bytereader.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pubkey/mpint.h"
#include "sdk/pubkey/sarvikbignum.h"

#include <cstring>

namespace sarvik {

namespace {

// Why a string at the offset cannot be read (0 when it can): 1 at or past the end, otherwise the key
// reader's answer (2 fewer than 4 bytes, 3 over the limit, 4 fewer bytes than the length says).
int checkString(const DataBuffer &msg, uint32_t offset, uint32_t limit, uint32_t &len) {
    len = 0;
    if (offset >= msg.getSize()) return 1;
    return SshKeyReader(msg.getData() + offset, msg.getSize() - offset).checkString(limit, len);
}

// A magnitude into a bignum; the empty string is zero.
bool loadMagnitude(const uint8_t *bytes, uint32_t len, SarvikBignum &out) {
    if (len == 0) return out.allocWords(1);
    return out.loadBigEndian(bytes, len);
}

bool readMpintCursor(uint32_t &remaining, const uint8_t *&cursor, uint32_t &len, SarvikBignum &out,
                     bool refuseNegative) {
    len = 0;
    SshKeyReader reader(cursor, cursor ? remaining : 0);
    ByteReader body;
    if (!reader.getString(body)) return false;
    const uint32_t n = static_cast<uint32_t>(body.remaining());
    if (refuseNegative && n > 0 && (body.data()[0] & 0x80)) return false;
    if (!loadMagnitude(body.data(), n, out)) return false;
    len = n;
    cursor = reader.rest().data();
    remaining = static_cast<uint32_t>(reader.rest().remaining());
    return true;
}

struct MessageName {
    uint32_t number;
    const char *name;
};

// 31 is both KEXDH_REPLY (and the ECDH reply) and KEX_DH_GEX_GROUP; 60 also the keyboard-interactive
// info request.
const MessageName kMessageNames[] = {
    {1, "DISCONNECT"},
    {2, "IGNORE"},
    {3, "UNIMPLEMENTED"},
    {4, "DEBUG"},
    {5, "SERVICE_REQUEST"},
    {6, "SERVICE_ACCEPT"},
    {20, "KEXINIT"},
    {21, "NEWKEYS"},
    {30, "KEXDH_INIT"},
    {31, "KEX_DH_GEX_GROUP/KEXDH_REPLY"},
    {32, "KEX_DH_GEX_INIT"},
    {33, "KEX_DH_GEX_REPLY"},
    {50, "USERAUTH_REQUEST"},
    {51, "USERAUTH_FAILURE"},
    {52, "USERAUTH_SUCCESS"},
    {53, "USERAUTH_BANNER"},
    {60, "USERAUTH_PK_OK"},
    {61, "USERAUTH_INFO_RESPONSE"},
    {80, "GLOBAL_REQUEST"},
    {81, "REQUEST_SUCCESS"},
    {82, "REQUEST_FAILURE"},
    {90, "CHANNEL_OPEN"},
    {91, "CHANNEL_OPEN_CONFIRMATION"},
    {92, "CHANNEL_OPEN_FAILURE"},
    {93, "CHANNEL_WINDOW_ADJUST"},
    {94, "CHANNEL_DATA"},
    {95, "CHANNEL_EXTENDED_DATA"},
    {96, "CHANNEL_EOF"},
    {97, "CHANNEL_CLOSE"},
    {98, "CHANNEL_REQUEST"},
    {99, "CHANNEL_SUCCESS"},
    {100, "CHANNEL_FAILURE"},
};

// Bytes written as a backslash and a character: C's escapes, quotes, "?" and the backslash.
const char kNamedEscapes[][2] = {{0x00, '0'}, {0x07, 'a'}, {0x08, 'b'},  {0x0B, 'v'}, {0x0C, 'f'},
                                 {0x0D, 'r'}, {'"', '"'},  {'\'', '\''}, {'?', '?'},  {'\\', '\\'}};

// The log form of one byte into buf (at most 4 characters, NUL-terminated).
void escapeByte(uint8_t b, char buf[8]) {
    static const char kHex[] = "0123456789ABCDEF";
    for (const auto &named : kNamedEscapes) {
        if (static_cast<uint8_t>(named[0]) != b) continue;
        buf[0] = '\\';
        buf[1] = named[1];
        buf[2] = 0;
        return;
    }
    if (b <= 0x20 || b >= 0x7F) {
        buf[0] = '\\';
        buf[1] = 'x';
        buf[2] = kHex[b >> 4];
        buf[3] = kHex[b & 15];
        buf[4] = 0;
    } else {
        buf[0] = static_cast<char>(b);
        buf[1] = 0;
    }
}

} // namespace

bool sshPackBool(bool flag, DataBuffer &out) {
    return out.appendByte(flag ? 1 : 0);
}

bool sshPackUint32(uint32_t value, DataBuffer &out) {
    ByteWriter writer(out);
    return writer.addU32BE(value);
}

bool sshPackCString(const char *text, DataBuffer &out) {
    return sshWriteString(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0, out);
}

bool sshPackStringSb(const StringBuffer &text, DataBuffer &out) {
    return sshWriteString(text.getString(), text.getSize(), out);
}

bool sshPackBinaryString(const DataBuffer &bytes, DataBuffer &out) {
    return sshWriteString(bytes.getData(), bytes.getSize(), out);
}

bool sshPackBytes(const void *bytes, uint32_t n, DataBuffer &out) {
    return sshWriteString(bytes, n, out);
}

bool sshPackMpintBytes(const uint8_t *magnitude, uint32_t n, DataBuffer &out) {
    return sshWriteMpintBytes(magnitude, n, out);
}

bool sshPackBignumMpint(const SarvikBignum &value, DataBuffer &out) {
    DataBuffer body;
    body.setSecure(true);
    if (!value.toSshMpintBytes(body)) return false;
    return sshWriteString(body.getData(), body.getSize(), out) && body.getSize() > 0;
}

bool sshParseByte(const DataBuffer &msg, uint32_t &offset, uint8_t &out) {
    out = 0;
    if (offset >= msg.getSize()) return false;
    out = msg.getData()[offset++];
    return true;
}

bool sshParseBool(const DataBuffer &msg, uint32_t &offset, bool &out) {
    uint8_t b = 0;
    const bool ok = sshParseByte(msg, offset, b);
    out = b != 0;
    return ok;
}

bool sshParseBytes(const DataBuffer &msg, uint32_t &offset, uint32_t n, DataBuffer &out) {
    out.clear();
    if (offset >= msg.getSize()) return false;
    ByteReader reader(msg.getData() + offset, msg.getSize() - offset);
    if (!reader.appendBytes(n, out)) return false;
    offset += n;
    return true;
}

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

bool sshParseStringXs(const DataBuffer &msg, uint32_t &offset, XString &out) {
    StringBuffer text;
    out.clear();
    return sshParseString(msg, offset, text) && out.appendSbUtf8(text);
}

bool sshParseNameList(const DataBuffer &msg, uint32_t &offset, ExtPtrArraySb &out) {
    StringBuffer text;
    if (!sshParseString(msg, offset, text)) return false;
    ExtPtrArraySb names;
    names.setOwnsObjects(true);
    if (!text.split(names, ',', false, false)) return false;
    for (int i = 0; i < names.getSize(); ++i) {
        const StringBuffer *name = names.sbAt(i);
        // A NUL ends a name as text; what is empty then is dropped like any empty name.
        if (name && name->getString()[0] != 0 && !out.appendString(name->getString())) return false;
    }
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
    const SshStringCheck check = SshKeyReader(cursor, cursor ? remaining : 0).checkString(UINT32_MAX, len);
    if (check == kSshStringNoLength) return false;
    cursor += 4;
    remaining -= 4;
    if (check != kSshStringOk) return false;
    data = cursor;
    cursor += len;
    remaining -= len;
    return true;
}

bool sshReadMpintCursor(uint32_t &remaining, const uint8_t *&cursor, uint32_t &len, SarvikBignum &out) {
    return readMpintCursor(remaining, cursor, len, out, false);
}

bool sshReadUnsignedMpintCursor(uint32_t &remaining, const uint8_t *&cursor, uint32_t &len, SarvikBignum &out) {
    return readMpintCursor(remaining, cursor, len, out, true);
}

uint32_t sshPayloadType(const DataBuffer &payload) {
    return payload.getSize() ? payload.getData()[0] : 999999;
}

bool sshNameListHas(const char *name, const ExtPtrArraySb &names) {
    for (int i = 0; i < names.getSize(); ++i) {
        const StringBuffer *sb = names.sbAt(i);
        if (sb && sb->equalsIgnoreCase(name)) return true;
    }
    return false;
}

void sshMessageName(uint32_t msgType, StringBuffer &out) {
    out.clear();
    for (const MessageName &m : kMessageNames) {
        if (m.number != msgType) continue;
        (void)out.append(m.name);
        return;
    }
    (void)out.appendUint(msgType);
}

uint32_t sshEscapeForLog(const DataBuffer &bytes, XString &out, uint32_t wrapColumn) {
    static const uint32_t kFlushAt = 390;
    StringBuffer pending;
    uint32_t column = 0;
    const uint32_t shown = bytes.getSize() < kSshShownTextMax ? bytes.getSize() : kSshShownTextMax;
    for (uint32_t i = 0; i < shown; ++i) {
        const uint8_t b = bytes.getData()[i];
        if (b == '\n') {
            (void)pending.append("\\n\r\n\t");
            column = 0;
        } else {
            char buf[8];
            escapeByte(b, buf);
            (void)pending.append(buf);
            column += static_cast<uint32_t>(std::strlen(buf));
            if (column >= wrapColumn) {
                (void)pending.append("\r\n\t");
                column = 0;
            }
        }
        if (pending.getSize() > kFlushAt) {
            (void)out.appendSbUtf8(pending);
            pending.clear();
        }
    }
    (void)out.appendSbUtf8(pending);
    return bytes.getSize() - shown;
}

void sshLogCutText(uint32_t cut, LogBase &log) {
    if (cut == 0) return;
    StringBuffer line;
    if (line.appendUint(cut) && line.append(" more bytes of the server's text not logged."))
        log.logInfo(line.getString());
}

} // namespace sarvik
