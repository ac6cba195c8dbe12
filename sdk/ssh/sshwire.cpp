/*
 * Decodes SSH values from messages and key blobs, and turns message numbers and server bytes into
 * log text. The offset readers set a fresh SshReader over the rest of the message, let it decode
 * one value and store the new offset once that worked, so calls in sequence walk through the
 * fields. Strings, name-lists and mpints first pass a length check, which can itself move the
 * offset. The cursor readers do the same over a raw pointer and a remaining count that must stay
 * in step. Nothing is kept between calls.
 */
#include "sdk/ssh/sshwire.h"

#include "sdk/core/bytereader.h"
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

// The message from the offset on; nothing at or past the end.
SshReader readerAt(const DataBuffer &msg, uint32_t offset) {
    // The comparison has to come first: the subtraction is unsigned, so an offset past the end
    // would wrap to a huge length.
    return offset < msg.getSize() ? SshReader(msg.getData() + offset, msg.getSize() - offset) : SshReader(nullptr, 0);
}

// The offset of where the reader stands.
uint32_t offsetOf(const DataBuffer &msg, const SshReader &in) {
    // Counted back from the end: a 100-byte message with 60 bytes unread gives the offset 40.
    return msg.getSize() - static_cast<uint32_t>(in.rest().remaining());
}

// Whether a string within the limit is readable at the offset. When its bytes fall short, the offset
// moves past the length field, where the transport has always left it.
bool stringReadable(const DataBuffer &msg, uint32_t &offset, uint32_t limit, SshStringCheck &check, uint32_t &len) {
    check = readerAt(msg, offset).checkString(limit, len);
    // On success the offset still points at the length field, because the get that follows decodes
    // the whole string again from there.
    if (check == kSshStringShort) offset += 4;
    return check == kSshStringOk;
}

// As stringReadable for a binary string, logging why it is not: "Error 1 parsing binary string" at
// or past the end, then the reader's numbers.
bool binaryReadable(const DataBuffer &msg, uint32_t &offset, LogBase &log) {
    if (offset >= msg.getSize()) {
        log.logError("Error 1 parsing binary string");
        return false;
    }
    // Kept because stringReadable may add 4 to the offset, while the log shows where the length
    // field began.
    const uint32_t at = offset;
    SshStringCheck check = kSshStringOk;
    uint32_t len = 0;
    if (stringReadable(msg, offset, kSshMaxBinaryString, check, len)) return true;
    StringBuffer line("Error ");
    (void)line.appendInt(check);
    (void)line.append(" parsing binary string");
    log.logError(line.getString());
    if (check != kSshStringOverLimit) log.logDataUint("sz", msg.getSize());
    if (check == kSshStringShort) {
        log.logDataUint("sLen", len);
        log.logDataUint("idx", at);
    }
    return false;
}

// Reads one value at the offset with a reader get, moving the offset past it.
template <class Get> bool readAtOffset(const DataBuffer &msg, uint32_t &offset, Get get) {
    // The reader is local, so when the get fails, or a copy made inside it does, the caller's
    // offset stays as it was.
    SshReader in = readerAt(msg, offset);
    if (!get(in)) return false;
    offset = offsetOf(msg, in);
    return true;
}

// Shared body of the two mpint cursor readers, which differ only in the sign rule they pass. A
// null cursor reads as no bytes, and on failure len is 0 while cursor and remaining keep their
// values.
bool readMpintCursor(uint32_t &remaining, const uint8_t *&cursor, uint32_t &len, SarvikBignum &out, SshMpintSign sign) {
    len = 0;
    SshReader reader(cursor, cursor ? remaining : 0);
    if (!reader.getMpint(out, sign)) return false;
    // Must run before remaining is overwritten. With 20 bytes remaining and 11 left after the
    // read, 9 were used; less the 4-byte length field, len is 5.
    len = remaining - static_cast<uint32_t>(reader.rest().remaining()) - 4;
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
    // The named escapes are tried first, so NUL becomes \0 and not \x00, and a quote never reaches
    // the plain branch below.
    for (const auto &named : kNamedEscapes) {
        if (static_cast<uint8_t>(named[0]) != b) continue;
        buf[0] = '\\';
        buf[1] = named[1];
        buf[2] = 0;
        return;
    }
    // The space falls in this range too and is written as \x20. For 0x1B the high half is 1 and
    // the low half 11, which gives \x1B.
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

bool sshParseByte(const DataBuffer &msg, uint32_t &offset, uint8_t &out) {
    out = 0;
    return readAtOffset(msg, offset, [&](SshReader &in) { return in.getByte(out); });
}

bool sshParseBool(const DataBuffer &msg, uint32_t &offset, bool &out) {
    out = false;
    return readAtOffset(msg, offset, [&](SshReader &in) { return in.getBool(out); });
}

bool sshParseBytes(const DataBuffer &msg, uint32_t &offset, uint32_t n, DataBuffer &out) {
    out.clear();
    ByteReader bytes(readerAt(msg, offset).rest());
    // The test for empty makes a read of zero bytes fail at the end of the message as well. The
    // offset moves only once all n bytes are in out.
    if (bytes.empty() || !bytes.appendBytes(n, out)) return false;
    offset += n;
    return true;
}

bool sshParseUint32(const DataBuffer &msg, uint32_t &offset, uint32_t &out) {
    out = 0;
    return readAtOffset(msg, offset, [&](SshReader &in) { return in.getUint32(out); });
}

bool sshParseString(const DataBuffer &msg, uint32_t &offset, StringBuffer &out) {
    out.clear();
    SshStringCheck check = kSshStringOk;
    uint32_t len = 0;
    // When the check fails, the second step is skipped, so an offset moved past the length field
    // stays there.
    return stringReadable(msg, offset, kSshMaxTextString, check, len) &&
           readAtOffset(msg, offset, [&](SshReader &in) { return in.getText(out); });
}

bool sshParseBinaryString(const DataBuffer &msg, uint32_t &offset, DataBuffer &out, LogBase &log) {
    ByteReader bytes;
    // Unlike sshParseString, out is not cleared, so the bytes follow what it already holds. If the
    // append fails, the offset stays at the length field.
    return binaryReadable(msg, offset, log) && readAtOffset(msg, offset, [&](SshReader &in) {
               return in.getString(bytes) && out.append(bytes.data(), bytes.remaining());
           });
}

bool sshParseStringXs(const DataBuffer &msg, uint32_t &offset, XString &out) {
    StringBuffer text;
    out.clear();
    // The offset has already passed the string when the conversion runs, so a failure there does
    // not move it back.
    return sshParseString(msg, offset, text) && out.appendSbUtf8(text);
}

bool sshParseNameList(const DataBuffer &msg, uint32_t &offset, ExtPtrArraySb &out) {
    SshStringCheck check = kSshStringOk;
    uint32_t len = 0;
    // Has the limit of a text string and logs nothing on failure. Names already in out are kept.
    return stringReadable(msg, offset, kSshMaxTextString, check, len) &&
           readAtOffset(msg, offset, [&](SshReader &in) { return in.getNameList(out); });
}

bool sshParseMpInt(const DataBuffer &msg, uint32_t &offset, mp_int &out, LogBase &log) {
    return binaryReadable(msg, offset, log) &&
           readAtOffset(msg, offset, [&](SshReader &in) { return in.getMpint(out); });
}

bool sshParseBignum(const DataBuffer &msg, uint32_t &offset, SarvikBignum &out, LogBase &log) {
    return binaryReadable(msg, offset, log) &&
           readAtOffset(msg, offset, [&](SshReader &in) { return in.getMpint(out); });
}

bool sshReadStringCursor(const uint8_t *&cursor, uint32_t &remaining, uint32_t &len, const uint8_t *&data) {
    data = nullptr;
    SshReader in(cursor, cursor ? remaining : 0);
    // With this limit no length is too large, so past the next test the string is either complete
    // or short.
    const SshStringCheck check = in.checkString(UINT32_MAX, len);
    if (check == kSshStringNoLength) return false;
    // At least 4 bytes are left here, so the subtraction cannot wrap. With 10 remaining and a
    // length of 3, the cursor ends 7 further on and remaining is 3; with a length of 9, it stops
    // after the field with 6 remaining.
    cursor += 4;
    remaining -= 4;
    if (check != kSshStringOk) return false;
    // Points into the caller's buffer without a copy, so it is valid only as long as that buffer.
    data = cursor;
    cursor += len;
    remaining -= len;
    return true;
}

bool sshReadMpintCursor(uint32_t &remaining, const uint8_t *&cursor, uint32_t &len, SarvikBignum &out) {
    return readMpintCursor(remaining, cursor, len, out, SshMpintSign::Magnitude);
}

bool sshReadUnsignedMpintCursor(uint32_t &remaining, const uint8_t *&cursor, uint32_t &len, SarvikBignum &out) {
    return readMpintCursor(remaining, cursor, len, out, SshMpintSign::RefuseNegative);
}

uint32_t sshPayloadType(const DataBuffer &payload) {
    // A real type is one byte, at most 255, so 999999 cannot be mistaken for one.
    return payload.getSize() ? payload.getData()[0] : 999999;
}

bool sshNameListHas(const char *name, const ExtPtrArraySb &names) {
    for (int i = 0; i < names.getSize(); ++i) {
        const StringBuffer *sb = names.sbAt(i);
        // Entries that are null are passed over.
        if (sb && sb->equalsIgnoreCase(name)) return true;
    }
    return false;
}

void sshMessageName(uint32_t msgType, StringBuffer &out) {
    out.clear();
    // The first match wins, so a number with two meanings needs both names in its one entry.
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
    // The cap counts input bytes; the escaped text can be several times longer.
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
            // Tested after the whole escape is added, so no escape is split and a line may run
            // over: at column 79 with a wrap of 80, \x1B takes it to 83 before the break. The tab
            // is not counted.
            if (column >= wrapColumn) {
                (void)pending.append("\r\n\t");
                column = 0;
            }
        }
        // Text goes to out in pieces, each ending on a whole escape. The last piece, however
        // short, is added after the loop.
        if (pending.getSize() > kFlushAt) {
            (void)out.appendSbUtf8(pending);
            pending.clear();
        }
    }
    (void)out.appendSbUtf8(pending);
    // For 5000 bytes this is 904, the kind of count sshLogCutText takes.
    return bytes.getSize() - shown;
}

void sshLogCutText(uint32_t cut, LogBase &log) {
    if (cut == 0) return;
    StringBuffer line;
    if (line.appendUint(cut) && line.append(" more bytes of the server's text not logged."))
        log.logInfo(line.getString());
}

} // namespace sarvik
