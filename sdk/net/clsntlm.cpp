// The NTLM messages (MS-NLMP 2.2.1): NEGOTIATE (TYPE1) out, CHALLENGE (TYPE2) in, AUTHENTICATE
// (TYPE3) out. All numbers are little-endian; a security buffer is a 16-bit length, the same length
// again as its maximum, and a 32-bit offset from the start of the message.
#include "sdk/net/clsntlm.h"

#include <cstring>
#include <new>

#include "platform/os/codepage.h"
#include "sdk/core/bytereader.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/critsec.h"
#include "sdk/core/log.h"
#include "sdk/core/systime.h"
#include "sdk/crypto/random/randomgen.h"

namespace sarvik {

namespace {

// The eighth byte is a zero. Both built messages carry it, while parseType2 compares only the
// first seven.
constexpr uint8_t kNtlmSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// 8 signature bytes, 4 for the type, 4 for the flags and two security buffers of 8.
constexpr uint32_t kType1HeaderSize = 32;
// Signature 8, type 4, five field buffers of 8, the session key buffer of 8 and the flags 4 make
// 64. The payload offsets count from here, so a change to the header in writeType3 must change
// this too.
constexpr uint32_t kType3HeaderSize = 64;
// A short TYPE2 reads its missing fixed fields as zeros.
constexpr uint32_t kType2Padding = 48;

// A length over 65535 is refused before anything is written, because the cast to 16 bits would cut
// it silently.
[[nodiscard]] bool addSecurityBuffer(ByteWriter &w, uint32_t length, uint32_t offset) {
    return length <= 0xffff && w.addU16LE(static_cast<uint16_t>(length)) && w.addU16LE(static_cast<uint16_t>(length)) &&
           w.addU32LE(offset);
}

// ---- the TYPE2 as read ----

struct NtlmChallengeMsg {
    // The server's flags as received. genType3 masks them for its reply but hands them unmasked to
    // the NTLMv1 computation.
    uint32_t flags = 0;
    uint8_t challenge[8] = {};
    XString targetName;
    // Kept as raw bytes, since the NTLMv2 response covers and returns exactly these. The decoded
    // avNames serve only the log.
    DataBuffer targetInfo;
    // AV pairs 1 to 4: NetBIOS computer and domain, DNS computer and domain.
    XString avNames[4];
};

[[nodiscard]] bool readSecurityBuffer(ByteReader &r, uint32_t &length, uint32_t &offset) {
    uint16_t len = 0, maxLen = 0;
    if (!r.getU16LE(len) || !r.getU16LE(maxLen) || !r.getU32LE(offset)) return false;
    length = len;
    return true;
}

// A fresh reader is needed because offsets count from the start of the message, not from where the
// header reading stands.
[[nodiscard]] bool securityBufferBytes(const DataBuffer &msg, uint32_t length, uint32_t offset, DataBuffer &out) {
    ByteReader all(msg);
    return all.skip(offset) && all.appendBytes(length, out);
}

void readAvPairs(NtlmChallengeMsg &t2) {
    ByteReader r(t2.targetInfo);
    uint16_t id = 0, len = 0;
    ByteReader value;
    // A pair is a 16-bit id, a 16-bit byte length and the value. The walk ends at id 0, or without
    // an error when the bytes run out inside a pair, so the names found before that are kept.
    while (r.getU16LE(id) && r.getU16LE(len) && r.getBytes(len, value) && id != 0) {
        // The length counts bytes, so 12 bytes give 6 UTF-16 units. Id 2 lands in avNames[1], and
        // ids above 4 are stepped over here but stay in targetInfo.
        if (id <= 4) (void)t2.avNames[id - 1].appendUtf16LEN(value.data(), len / 2);
    }
}

// Reads the fixed fields in wire order and only then follows the two buffers' offsets. After a
// false result t2 may be partly filled and must not be used.
bool parseType2(XString &base64, _clsEncode &enc, NtlmChallengeMsg &t2, LogBase &log) {
    DataBuffer msg;
    // The fixed fields end at byte 48 (8 + 4 + 8 + 4 + 8 + 8 + 8). A 32-byte message that stops
    // after the challenge thus gets an info buffer with length 0 and offset 0, which yields empty
    // target info.
    if (!enc.decodeBinary(base64, msg, false, log) || !msg.appendByteN(0, kType2Padding)) return false;
    ByteReader r(msg);
    uint8_t signature[8];
    uint32_t type = 0, nameLength = 0, nameOffset = 0, infoLength = 0, infoOffset = 0;
    if (!r.copyBytes(signature, sizeof signature) || std::memcmp(signature, kNtlmSignature, 7) != 0)
        return fail("Expected TYPE2 message to begin with NTLMSSP.", log);
    if (!r.getU32LE(type) || type != 2) return fail("TYPE2 message type not equal to 2", log);
    // The fixed fields lie within the padding, so these reads cannot fail.
    if (!readSecurityBuffer(r, nameLength, nameOffset) || !r.getU32LE(t2.flags) ||
        !r.copyBytes(t2.challenge, sizeof t2.challenge) || !r.skip(8) || !readSecurityBuffer(r, infoLength, infoOffset))
        return false;
    DataBuffer name;
    if (!securityBufferBytes(msg, nameLength, nameOffset, name))
        return fail("Failed to get target name from TYPE2 message.", log);
    if (!securityBufferBytes(msg, infoLength, infoOffset, t2.targetInfo))
        return fail("Failed to get target info data from TYPE2 message.", log);
    // The name is in the character set the server chose for the exchange.
    const bool named = (t2.flags & ClsNtlm::kFlagUnicode)
                           ? t2.targetName.appendUtf16LEN(name.getData(), name.getSize() / 2)
                           : t2.targetName.setFromCodePageDb(platform::getAnsiCodePage(), name, nullptr);
    if (!named) return false;
    readAvPairs(t2);
    return true;
}

void logChallenge(NtlmChallengeMsg &t2, LogBase &log) {
    static const char *const kAvNames[4] = {"nbComputer", "nbDomain", "dnsComputer", "dnsDomain"};
    log.logDataX("TargetName", t2.targetName);
    for (int i = 0; i < 4; ++i)
        log.logDataX(kAvNames[i], t2.avNames[i]);
    log.logDataHex("t2_flags", t2.flags);
}

// ---- the TYPE3 as written ----

// Fields in payload order: domain, user name, workstation, LM response, NT response.
enum NtlmType3Field { kT3Domain, kT3User, kT3Workstation, kT3Lm, kT3Nt, kT3Fields };

// Offsets are worked out first, because the header that holds them is written before the payload.
// Both parts index the same field array, which lets the header list the fields in another order
// than the payload.
bool writeType3(uint32_t flags, const DataBuffer *const fields[kT3Fields], DataBuffer &out, LogBase &log) {
    uint32_t offsets[kT3Fields];
    uint32_t at = kType3HeaderSize;
    for (int i = 0; i < kT3Fields; ++i) {
        // This limit also keeps the running offset small: at most 64 + 5 * 65535 = 327739.
        if (fields[i]->getSize() > 0xffff) return fail("An NTLM TYPE3 field is longer than 65535 bytes.", log);
        // With a domain of 6 bytes and a user name of 8, the domain starts at 64, the user name at
        // 70 and the workstation at 78.
        offsets[i] = at;
        at += fields[i]->getSize();
    }
    ByteWriter w(out);
    bool ok = w.addBytes(kNtlmSignature, sizeof kNtlmSignature) && w.addU32LE(3);
    // The header's own order, with the two responses first. It is fixed by the message format and
    // independent of the enum.
    for (int i : {kT3Lm, kT3Nt, kT3Domain, kT3User, kT3Workstation})
        ok = ok && addSecurityBuffer(w, fields[i]->getSize(), offsets[i]);
    // No key exchange: the session key buffer stays empty.
    ok = ok && addSecurityBuffer(w, 0, 0) && w.addU32LE(flags);
    // The bytes must go out in the enum's order, the one the offsets were counted in, or each
    // buffer would point at another field's data.
    for (int i = 0; i < kT3Fields; ++i)
        ok = ok && w.addBytes(fields[i]->getData(), fields[i]->getSize());
    return ok && w.finish();
}

} // namespace

ClsNtlm::ClsNtlm()
    : m_ntlmVersion(1), m_oemCodePage(platform::getOemCodePage()), m_flags(kDefaultFlags), m_fixedInputs(false),
      m_fixedChallenge(), m_fixedFileTime(0) {
    // Marked before put_Password first passes the buffer on, so the key is never held in an
    // unmarked one.
    m_passwordKey.setSecure(true);
}

ClsNtlm::~ClsNtlm() = default; // the password and its key are wiped with their buffers

ClsNtlm *ClsNtlm::createNewObject() {
    return new (std::nothrow) ClsNtlm();
}

void ClsNtlm::dispose() {
    // Takes the object's lock and changes nothing: the names and the password stay until the
    // object is destroyed.
    CritSecExitor lock(this);
}

void ClsNtlm::put_UserName(XString &name) {
    CritSecExitor lock(this);
    (void)m_userName.copyFromX(name);
}

void ClsNtlm::put_Domain(XString &domain) {
    CritSecExitor lock(this);
    (void)m_domain.copyFromX(domain);
}

void ClsNtlm::put_Workstation(XString &name) {
    CritSecExitor lock(this);
    (void)m_workstation.copyFromX(name);
}

void ClsNtlm::put_Password(XString &password) {
    CritSecExitor lock(this);
    // This marks the caller's own string, not just the stored copy.
    password.setSecure(true);
    if (m_password.setString(m_passwordKey, password.getUtf8(), getLog())) return;
    // Never answer a challenge with a password other than the one last given.
    m_password.wipe();
    getLog().logError("The password could not be stored.");
}

void ClsNtlm::put_NtlmVersion(int version) {
    CritSecExitor lock(this);
    m_ntlmVersion = version == 2 ? 2 : 1;
}

void ClsNtlm::setFixedInputsForTests(const uint8_t clientChallenge[8], uint64_t fileTime) {
    CritSecExitor lock(this);
    // Stays in force for every later TYPE3 of this object, as nothing turns it off again.
    m_fixedInputs = true;
    std::memcpy(m_fixedChallenge, clientChallenge, sizeof m_fixedChallenge);
    m_fixedFileTime = fileTime;
}

bool ClsNtlm::genType1(XString &outBase64, LogBase &log) {
    CritSecExitor lock(this);
    outBase64.clear();
    DataBuffer domain, workstation;
    // No character set has been agreed when the TYPE1 is sent, so its two strings go out in the
    // ANSI code page. The OEM code page serves the TYPE3.
    const int ansi = platform::getAnsiCodePage();
    if (!NtlmResponses::codePageText(m_domain, ansi, domain) ||
        !NtlmResponses::codePageText(m_workstation, ansi, workstation))
        return fail("Failed to convert the domain or workstation to the ANSI code page.", log);
    // Each call sets or clears both "supplied" bits afresh, so a domain emptied between two calls
    // loses its bit. The result stays in m_flags, which genType3 later uses as its mask.
    m_flags = domain.isEmpty() ? (m_flags & ~kFlagOemDomainSupplied) : (m_flags | kFlagOemDomainSupplied);
    m_flags =
        workstation.isEmpty() ? (m_flags & ~kFlagOemWorkstationSupplied) : (m_flags | kFlagOemWorkstationSupplied);
    log.logDataHex("t1_flags", m_flags);

    // An empty string's security buffer is all zero.
    const uint32_t domainOffset = domain.isEmpty() ? 0 : kType1HeaderSize;
    // The workstation follows the domain directly. For "CORP" and "PC1" the domain is at 32, the
    // workstation at 36 and the message is 39 bytes long; without a domain the workstation moves
    // to 32.
    const uint32_t workstationOffset = workstation.isEmpty() ? 0 : kType1HeaderSize + domain.getSize();
    DataBuffer msg;
    ByteWriter w(msg);
    if (!w.addBytes(kNtlmSignature, sizeof kNtlmSignature) || !w.addU32LE(1) || !w.addU32LE(m_flags) ||
        !addSecurityBuffer(w, domain.getSize(), domainOffset) ||
        !addSecurityBuffer(w, workstation.getSize(), workstationOffset) ||
        !w.addBytes(domain.getData(), domain.getSize()) || !w.addBytes(workstation.getData(), workstation.getSize()) ||
        !w.finish())
        return fail("Failed to build the NTLM TYPE1 message.", log);
    return encodeBinary(msg, outBase64, false, log);
}

bool ClsNtlm::clientInputs(uint8_t challenge[8], uint8_t fileTime[8], LogBase &log) {
    // The fixed time is split by shifts, lowest byte first, whatever the byte order of the
    // machine: 0x0102 gives 0x02, 0x01 and six zeros.
    if (m_fixedInputs) {
        std::memcpy(challenge, m_fixedChallenge, 8);
        for (int i = 0; i < 8; ++i)
            fileTime[i] = static_cast<uint8_t>(m_fixedFileTime >> (8 * i));
    } else {
        log.logInfo("Generating random client challenge.");
        DataBuffer now;
        if (!genRandomBytes(8, challenge)) return fail("Failed to generate random bytes.", log);
        // The size is checked because the copy below takes exactly 8 bytes.
        if (!appendCurrentFileTime(now) || now.getSize() != 8) return fail("Failed to get the current time.", log);
        std::memcpy(fileTime, now.getData(), 8);
    }
    log.logDataHexBytes("ClientChallenge", challenge, 8);
    return true;
}

bool ClsNtlm::fieldBytes(XString &text, bool unicode, DataBuffer &out) {
    return unicode ? text.getUtf16LEDb(false, out) : NtlmResponses::codePageText(text, m_oemCodePage, out);
}

// Reads the challenge, converts the text fields, computes the responses and then writes the
// message. The output is cleared before the TYPE2 is read, so the two arguments must be different
// strings.
bool ClsNtlm::genType3(XString &type2Base64, XString &outBase64, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "genType3");
    outBase64.clear();
    XString password;
    password.setSecure(true);
    if (!m_password.getString(m_passwordKey, password, log)) return fail("The password could not be read back.", log);
    NtlmChallengeMsg t2;
    if (!parseType2(type2Base64, *this, t2, log)) return fail("Failed to decode TYPE2 input message.", log);
    logChallenge(t2, log);
    // Only what both sides announced remains: server flags 0x601 against the default flags give
    // 0x201. The NT-only bit 0x400 is not among this object's flags and drops out here, so the
    // NTLMv1 branch below looks at t2.flags instead.
    const uint32_t flags = t2.flags & m_flags;
    log.logDataHex("t3_flags", flags);

    const bool unicode = (flags & kFlagUnicode) != 0;
    DataBuffer domain, user, workstation, lm, nt;
    if (!fieldBytes(m_domain, unicode, domain) || !fieldBytes(m_userName, unicode, user) ||
        !fieldBytes(m_workstation, unicode, workstation))
        return fail("Failed to convert the domain, user name or workstation.", log);
    log.logDataX("ntlmDomain", m_domain);
    log.logDataX("ntlmUsername", m_userName);
    log.logDataX("workstation", m_workstation);

    // Drawn once for each message, so that the LM and NT responses rest on the same client
    // challenge.
    uint8_t clientChallenge[8], fileTime[8];
    if (!clientInputs(clientChallenge, fileTime, log)) return false;
    log.logDataLong("NtlmVersion", m_ntlmVersion);
    {
        LogContextExitor version(log, m_ntlmVersion == 2 ? "ntlmVersion2" : "ntlmVersion1");
        // NTLMv2 mixes in the user name, the domain and the server's target information. NTLMv1
        // needs only the password and the challenges, plus the OEM code page for the LM hash.
        const bool computed =
            m_ntlmVersion == 2
                ? NtlmResponses::computeNtlmV2Response(password, m_userName, m_domain, t2.challenge, clientChallenge,
                                                       fileTime, t2.targetInfo, lm, nt, log)
                : NtlmResponses::computeNtlmV1Response(password, m_oemCodePage, t2.flags, t2.challenge, clientChallenge,
                                                       lm, nt, log);
        if (!computed) return fail("Failed to compute the NTLM responses.", log);
        log.logDataHexBytes("LmResponse", lm.getData(), lm.getSize());
        log.logDataHexBytes("NtResponse", nt.getData(), nt.getSize());
    }
    // The order must match NtlmType3Field, because writeType3 finds each field by its index.
    const DataBuffer *const fields[kT3Fields] = {&domain, &user, &workstation, &lm, &nt};
    DataBuffer msg;
    if (!writeType3(flags, fields, msg, log)) return fail("Failed to build the NTLM TYPE3 message.", log);
    return encodeBinary(msg, outBase64, false, log);
}

} // namespace sarvik
