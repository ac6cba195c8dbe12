/*
 * Reads and writes SSH wire values over a bounds-checked cursor and a growing buffer. String-like
 * reads all pass through getLimited, which has checkString judge the length on a copy of the
 * cursor before the real one moves. The text, name-list and mpint readers build on it and save the
 * cursor first, so a failure after the string was taken can put it back. On the way out, both
 * number types become big-endian bytes in a buffer marked secure and meet in sshWriteMpintBytes,
 * which settles the final form.
 */
#include "sdk/pubkey/sshdata.h"

#include "sdk/core/bytewriter.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pubkey/mpint.h"
#include "sdk/pubkey/sarvikbignum.h"

namespace sarvik {

namespace {

bool loadMagnitude(const ByteReader &bytes, mp_int &out) {
    return mp_int::loadBigEndian(&out, bytes.data(), static_cast<int64_t>(bytes.remaining()));
}

// The empty string is zero.
bool loadMagnitude(const ByteReader &bytes, SarvikBignum &out) {
    // The narrowing loses nothing: the bytes come through getString, which stops at 99,000,000.
    const uint32_t n = static_cast<uint32_t>(bytes.remaining());
    return n == 0 ? out.allocWords(1) : out.loadBigEndian(bytes.data(), n);
}

template <class Value> bool readMpintInto(SshReader &in, SshMpintSign sign, Value &out) {
    // Needed when the bytes were read but the number would not load: getMpint has then already
    // moved past the string.
    const SshReader at = in;
    ByteReader bytes;
    if (in.getMpint(bytes, sign) && loadMagnitude(bytes, out)) return true;
    in = at;
    return false;
}

} // namespace

SshReader::SshReader(const DataBuffer &blob) : m_in(blob) {}

bool SshReader::getBool(bool &out) {
    uint8_t b = 0;
    if (!m_in.getU8(b)) return false;
    out = b != 0;
    return true;
}

SshStringCheck SshReader::checkString(uint32_t limit, uint32_t &len) const {
    ByteReader at = m_in;
    len = 0;
    if (!at.getU32BE(len)) return kSshStringNoLength;
    // Tested before the shortness, so a length of 70,000 against a limit of 65,000 is over the
    // limit even if only 10 bytes follow.
    if (len > limit) return kSshStringOverLimit;
    return len > at.remaining() ? kSshStringShort : kSshStringOk;
}

bool SshReader::getLimited(uint32_t limit, ByteReader &out) {
    uint32_t length = 0;
    if (checkString(limit, length) != kSshStringOk) return false;
    return m_in.skip(4) && m_in.getBytes(length, out);
}

bool SshReader::getString(ByteReader &out) {
    return getLimited(kSshMaxBinaryString, out);
}

bool SshReader::getText(StringBuffer &out) {
    out.clear();
    ByteReader text;
    const ByteReader at = m_in;
    if (!getLimited(kSshMaxTextString, text)) return false;
    if (out.appendN(text.data(), text.remaining())) return true;
    m_in = at;
    return false;
}

bool SshReader::getNameList(ExtPtrArraySb &out) {
    StringBuffer text;
    const ByteReader at = m_in;
    if (!getText(text)) return false;
    ExtPtrArraySb names;
    names.setOwnsObjects(true);
    bool ok = text.split(names, ',', false, false);
    for (int i = 0; ok && i < names.getSize(); ++i) {
        const StringBuffer *name = names.sbAt(i);
        if (name && name->getString()[0] != 0) ok = out.appendString(name->getString());
    }
    if (!ok) m_in = at;
    return ok;
}

bool SshReader::getMpint(ByteReader &magnitude, SshMpintSign sign) {
    const ByteReader at = m_in;
    if (!getString(magnitude)) return false;
    // With RefuseNegative, 80 is refused while 00 80 passes, and the leading zero stays in
    // magnitude.
    if (sign == SshMpintSign::Magnitude || magnitude.empty() || (magnitude.data()[0] & 0x80) == 0) return true;
    m_in = at;
    return false;
}

bool SshReader::getMpint(mp_int &out, SshMpintSign sign) {
    return readMpintInto(*this, sign, out);
}

bool SshReader::getMpint(SarvikBignum &out, SshMpintSign sign) {
    return readMpintInto(*this, sign, out);
}

bool sshWriteBool(bool flag, DataBuffer &out) {
    ByteWriter writer(out);
    return writer.addU8(flag ? 1 : 0);
}

bool sshWriteUint32(uint32_t value, DataBuffer &out) {
    ByteWriter writer(out);
    return writer.addU32BE(value);
}

bool sshWriteString(const void *bytes, uint32_t n, DataBuffer &out) {
    ByteWriter writer(out);
    return writer.addU32BE(n) && writer.addBytes(bytes, n);
}

bool sshWriteMpintBytes(const uint8_t *magnitude, uint32_t n, DataBuffer &out) {
    while (n > 0 && *magnitude == 0) {
        ++magnitude;
        --n;
    }
    // The bytes 00 00 80 lose two zeros, leaving n = 1, and need a pad, so the output is 00 00 00
    // 02 00 80.
    const uint32_t pad = (n > 0 && (magnitude[0] & 0x80)) ? 1 : 0;
    ByteWriter writer(out);
    return writer.addU32BE(n + pad) && (pad == 0 || writer.addU8(0)) && writer.addBytes(magnitude, n);
}

bool sshWriteMpInt(const mp_int &value, DataBuffer &out) {
    if (mp_int::isZero(&value) || value.sign != 0) return false;
    DataBuffer magnitude;
    magnitude.setSecure(true);
    return mp_int::appendBigEndian(&value, magnitude) &&
           sshWriteMpintBytes(magnitude.getData(), magnitude.getSize(), out);
}

bool sshWriteBignumMpint(const SarvikBignum &value, DataBuffer &out) {
    DataBuffer magnitude;
    magnitude.setSecure(true);
    // Zero adds just the four length bytes and so misses the size test below; measuring from here
    // lets out hold earlier data.
    const uint32_t before = out.getSize();
    return value.appendBigEndian(magnitude) && sshWriteMpintBytes(magnitude.getData(), magnitude.getSize(), out) &&
           out.getSize() > before + 4;
}

} // namespace sarvik
