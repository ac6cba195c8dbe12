// The NTLM one-way functions and challenge responses (MS-NLMP 3.3.1 NTLMv1 with and without
// extended session security, 3.3.2 NTLMv2). DES here is single DES in ECB mode under keys made from
// 7-byte pieces of a hash.
#include <cstring>

#include "sdk/codecs/encconvert.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/log.h"
#include "sdk/crypto/cipher/cryptdes.h"
#include "sdk/crypto/hmac.h"
#include "sdk/crypto/md4.h"
#include "sdk/crypto/md5.h"
#include "sdk/net/clsntlm.h"

namespace sarvik {

namespace {

constexpr uint8_t kLmMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};

// Spreads 56 key bits over 8 bytes, 7 to a byte in its high bits; the parity bit stays clear.
void ntlmDesKey(const uint8_t piece[7], uint8_t key[8]) {
    // The seven bytes form one 56-bit number, the first byte on top, which is cut into groups of 7
    // bits from shift 49 down to 0. A piece of 01 followed by zeros has bit 48 set, which falls
    // into the second group and makes key[1] 0x80.
    uint64_t bits = 0;
    for (int i = 0; i < 7; ++i)
        bits = (bits << 8) | piece[i];
    for (int i = 0; i < 8; ++i)
        key[i] = static_cast<uint8_t>(((bits >> (49 - 7 * i)) & 0x7f) << 1);
}

bool ntlmDesEncrypt(const uint8_t piece[7], const uint8_t in[8], uint8_t out[8]) {
    uint8_t key[8];
    ntlmDesKey(piece, key);
    _svSymSettings settings;
    settings.keyLength = 56;
    const bool keyed = settings.secretKey.append(key, sizeof key);
    // Wiped before the result is looked at, so the local key is gone on the failing path too.
    secureWipe(key, sizeof key);
    if (!keyed) return false;
    _svCryptDes des;
    LogNull quiet; // keying single DES cannot fail
    if (!des.initCrypt(true, settings, nullptr, quiet)) return false;
    des.encryptBlock(in, out);
    return true;
}

bool ntlmHmacMd5(const DataBuffer &key, const DataBuffer &msg, uint8_t mac[16], LogBase &log) {
    return Hmac::hmacMd5(key.getData(), key.getSize(), msg.getData(), msg.getSize(), mac, log);
}

} // namespace

bool NtlmResponses::codePageText(XString &text, int codePage, DataBuffer &out) {
    out.clear();
    DataBuffer utf16;
    // The copy and the converter take over the text's secure mark, so a password is handled as a
    // secret on its way through. The mark of the output is left to the caller, as lmHash does for
    // its own buffer.
    utf16.setSecure(text.isSecure());
    if (!text.getUtf16LEDb(false, utf16)) return false;
    EncodingConvert conv;
    conv.setSecure(text.isSecure());
    // Substitution keeps a name or password with characters outside the page usable: each such
    // character becomes '?' and the call still succeeds.
    conv.setErrorAction(EncodingConvert::kSubstitute);
    const uint8_t question = '?';
    conv.setSubstitution(&question, 1);
    LogNull quiet;
    // A false result with errors only says that something was substituted.
    return conv.EncConvert(kCodePageUtf16LE, codePage, utf16.getData(), utf16.getSize(), out, quiet) ||
           conv.hadErrors();
}

bool NtlmResponses::ntHash(XString &password, DataBuffer &out) {
    out.setSecure(true);
    out.clear();
    _svMd4 md4;
    return md4.digestUtf16Db(password, out);
}

bool NtlmResponses::lmHash(XString &password, int oemCodePage, DataBuffer &out) {
    out.setSecure(true);
    out.clear();
    XString upper;
    upper.setSecure(true);
    DataBuffer oem;
    oem.setSecure(true);
    // The upper-casing works on a copy, because the caller's password must keep its case for the
    // NT hash.
    if (!upper.copyFromX(password)) return false;
    upper.toUpperCase();
    if (!codePageText(upper, oemCodePage, oem)) return false;
    uint8_t padded[14] = {};
    // A password of 9 OEM bytes puts 7 in the first half and 2 plus five zeros in the second. One
    // of 7 or fewer leaves the second half all zero, and bytes after the 14th have no effect.
    if (!oem.isEmpty()) std::memcpy(padded, oem.getData(), oem.getSize() < 14 ? oem.getSize() : 14);
    uint8_t hash[16];
    const bool ok = ntlmDesEncrypt(padded, kLmMagic, hash) && ntlmDesEncrypt(padded + 7, kLmMagic, hash + 8) &&
                    out.append(hash, sizeof hash);
    secureWipe(padded, sizeof padded);
    secureWipe(hash, sizeof hash);
    return ok;
}

bool NtlmResponses::desl(const uint8_t key[16], const uint8_t data[8], DataBuffer &out) {
    out.clear();
    uint8_t padded[21] = {};
    // The key fills 16 of the 21 bytes, so the third DES key is made from its last 2 bytes and
    // five zeros. Exactly 16 bytes are read, so callers must pass a complete hash.
    std::memcpy(padded, key, 16);
    uint8_t response[24];
    // The same 8 data bytes are encrypted three times, once under each third, giving a response of
    // 24 bytes.
    const bool ok = ntlmDesEncrypt(padded, data, response) && ntlmDesEncrypt(padded + 7, data, response + 8) &&
                    ntlmDesEncrypt(padded + 14, data, response + 16) && out.append(response, sizeof response);
    secureWipe(padded, sizeof padded);
    return ok;
}

bool NtlmResponses::ntowfV2(const DataBuffer &ntHash, XString &user, XString &domain, DataBuffer &out, LogBase &log) {
    out.setSecure(true);
    out.clear();
    XString text;
    DataBuffer utf16;
    if (!text.copyFromX(user)) return false;
    // The upper-casing must come before the domain is appended: only the user name is folded, and
    // the domain enters the hash in the case it was given. "User" and "Dom" give "USERDom".
    text.toUpperCase();
    if (!text.appendX(domain) || !text.getUtf16LEDb(false, utf16)) return false;
    uint8_t mac[16];
    const bool ok = ntlmHmacMd5(ntHash, utf16, mac, log) && out.append(mac, sizeof mac);
    secureWipe(mac, sizeof mac);
    return ok;
}

bool NtlmResponses::computeNtlmV1Response(XString &password, int oemCodePage, uint32_t serverFlags,
                                          const uint8_t serverChallenge[8], const uint8_t clientChallenge[8],
                                          DataBuffer &lmResponse, DataBuffer &ntResponse, LogBase &log) {
    LogContextExitor ctx(log, "computeNtlmV1Response");
    lmResponse.clear();
    ntResponse.clear();
    DataBuffer nt;
    if (!ntHash(password, nt)) return false;
    // The server's challenge is hashed together with the client's, and desl uses just the first 8
    // of the 16 digest bytes. The LM slot then carries the client challenge and 16 zeros, 24 bytes
    // in all, from which the server can repeat the hash.
    if (serverFlags & ClsNtlm::kFlagExtendedSessionSecurity) {
        uint8_t challenges[16], digest[16];
        std::memcpy(challenges, serverChallenge, 8);
        std::memcpy(challenges + 8, clientChallenge, 8);
        _svMd5 md5;
        md5.digestBytes(challenges, sizeof challenges, digest);
        return desl(nt.getData(), digest, ntResponse) && lmResponse.append(clientChallenge, 8) &&
               lmResponse.appendByteN(0, 16);
    }
    if (!desl(nt.getData(), serverChallenge, ntResponse)) return false;
    // The NT response fills both slots, so the weaker LM hash is never computed in this case.
    if (serverFlags & ClsNtlm::kFlagNtOnly) return lmResponse.appendDb(ntResponse);
    DataBuffer lm;
    return lmHash(password, oemCodePage, lm) && desl(lm.getData(), serverChallenge, lmResponse);
}

bool NtlmResponses::computeNtlmV2Response(XString &password, XString &user, XString &domain,
                                          const uint8_t serverChallenge[8], const uint8_t clientChallenge[8],
                                          const uint8_t fileTime[8], const DataBuffer &targetInfo,
                                          DataBuffer &lmResponse, DataBuffer &ntResponse, LogBase &log) {
    lmResponse.clear();
    ntResponse.clear();
    // The key made here from the NT hash, user and domain serves both responses below.
    DataBuffer nt, key;
    if (!ntHash(password, nt)) return false;
    {
        LogContextExitor ctx(log, "NTOWFv2");
        if (!ntowfV2(nt, user, domain, key, log)) return false;
    }
    static constexpr uint8_t kZeros[6] = {};
    // The fixed part before the target information is 1 + 1 + 6 + 8 + 8 + 4 = 28 bytes, and 4 zero
    // bytes follow it. With the 16-byte proof in front, the NT response is 48 bytes longer than
    // the target information.
    DataBuffer blob;
    ByteWriter w(blob);
    if (!w.addU8(1) || !w.addU8(1) || !w.addBytes(kZeros, 6) || !w.addBytes(fileTime, 8) ||
        !w.addBytes(clientChallenge, 8) || !w.addU32LE(0) || !w.addBytes(targetInfo.getData(), targetInfo.getSize()) ||
        !w.addU32LE(0) || !w.finish())
        return false;

    DataBuffer msg;
    uint8_t mac[16];
    // The proof covers the server challenge and the blob, but only the proof and the blob are
    // sent. The blob must therefore be appended unchanged, or the server's own computation would
    // not match.
    if (!msg.append(serverChallenge, 8) || !msg.appendDb(blob) || !ntlmHmacMd5(key, msg, mac, log) ||
        !ntResponse.append(mac, sizeof mac) || !ntResponse.appendDb(blob))
        return false;
    // The buffer is emptied for the second message, the two challenges alone. Its 16-byte MAC
    // followed by the client challenge makes an LM response of 24 bytes.
    msg.clear();
    return msg.append(serverChallenge, 8) && msg.append(clientChallenge, 8) && ntlmHmacMd5(key, msg, mac, log) &&
           lmResponse.append(mac, sizeof mac) && lmResponse.append(clientChallenge, 8);
}

} // namespace sarvik
