/*
 * Signs hashes and checks signatures with DSA over mp_int numbers, and turns the pair (r, s) into
 * and out of its DER and SSH forms. dsaSignHashRaw and dsaVerifyRaw hold the arithmetic; the other
 * signing and verifying functions parse or write bytes around them. Verification answers twice:
 * the return value says whether the check could be carried out, and valid says whether the
 * signature matched, so a caller has to look at both. Nothing is kept between calls, but signing
 * can change groupOrderSize in the key it is given.
 */
#include "sdk/pubkey/dsasig.h"

#include <cstring>

#include "sdk/core/bytereader.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/dsakey.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/rfc6979.h"
#include "sdk/pubkey/sarvikbignum.h"
#include "sdk/pubkey/sshdata.h"

namespace sarvik {

namespace {

// The number of zeros depends on the value's byte count, so the bytes go to a temporary buffer
// first: a 19-byte value gets one zero, a 20-byte value none. A longer value is written whole, not
// cut.
bool appendPadded20(const mp_int &value, DataBuffer &out) {
    DataBuffer bytes;
    if (!mp_int::appendBigEndian(&value, bytes)) return false;
    if (bytes.getSize() < 20 && !out.appendByteN(0, 20 - bytes.getSize())) return false;
    return out.appendDb(bytes);
}

// r = (g^k mod p) mod q and s = k^-1 (H + x r) mod q for one nonce; false when either is zero.
bool signWithNonce(const mp_int &k, const mp_int &h, const dsa_key &key, mp_int &r, mp_int &s) {
    mp_int kInv, t;
    // A zero r would drop the private key out of s, since x r would be zero too. t is used again
    // for x r below, so r has to be finished first.
    if (mp_int::exptMod(&key.g, &k, &key.p, &t) != mp_int::kOk || mp_int::mod(&t, &key.q, &r) != mp_int::kOk ||
        mp_int::isZero(&r))
        return false;
    if (mp_int::invMod(&k, &key.q, &kInv) != mp_int::kOk || mp_int::mulMod(&key.x, &r, &key.q, &t) != mp_int::kOk ||
        mp_int::add(&t, &h, &t) != mp_int::kOk || mp_int::mulMod(&t, &kInv, &key.q, &s) != mp_int::kOk)
        return false;
    return !mp_int::isZero(&s);
}

// The content length of a non-negative INTEGER in DER: its minimal big-endian bytes, with a zero in
// front when the first has its top bit set, and one zero byte for zero.
uint32_t derIntegerLength(const mp_int &v) {
    // Traced: 159 bits give 159 / 8 + 1 = 20, 160 bits give 21 (20 bytes and the zero in front),
    // and zero has no bits and gives 1.
    return static_cast<uint32_t>(mp_int::bitCount(&v) / 8 + 1);
}

// The identifier and length octets of a content of len bytes (definite form) into out (at most 6);
// returns their number.
uint32_t derHeader(uint8_t tag, uint32_t len, uint8_t *out) {
    out[0] = tag;
    return 1 + Asn1::lengthOctets(len, false, out + 1);
}

// The tag does not change the size, so 0 is passed and the octets are thrown away. The outer
// SEQUENCE needs these sizes before an inner byte is written.
uint32_t derHeaderLength(uint32_t len) {
    uint8_t header[6];
    return derHeader(0, len, header);
}

bool addDerHeader(ByteWriter &w, uint8_t tag, uint32_t len) {
    uint8_t header[6];
    return w.addBytes(header, derHeader(tag, len, header));
}

// The INTEGER of v's magnitude, whose content is len bytes, after what w wrote to out (the writer
// keeps nothing back, so the magnitude's bytes go to out directly).
bool addDerInteger(ByteWriter &w, DataBuffer &out, const mp_int &v, uint32_t len) {
    return addDerHeader(w, 0x02, len) && (len == static_cast<uint32_t>(mp_int::byteCount(&v)) || w.addU8(0)) &&
           mp_int::appendBigEndian(&v, out);
}

} // namespace

// Written directly rather than through an ASN.1 tree: a signer makes one for every signature.
bool encodeDerSignature(const mp_int &r, const mp_int &s, DataBuffer &out, LogBase &log) {
    const uint32_t start = out.getSize();
    const uint32_t rLen = derIntegerLength(r), sLen = derIntegerLength(s);
    ByteWriter w(out);
    // For two 160-bit values rLen and sLen are 21, so the SEQUENCE content is 2 + 21 + 2 + 21 = 46
    // bytes and the whole signature takes 48.
    if (addDerHeader(w, 0x30, derHeaderLength(rLen) + rLen + derHeaderLength(sLen) + sLen) &&
        addDerInteger(w, out, r, rLen) && addDerInteger(w, out, s, sLen) && w.finish())
        return true;
    // Takes back a half-written signature but leaves the bytes the caller already had in out.
    out.shorten(out.getSize() - start);
    return fail("Out of memory for the DER signature.", log);
}

bool encodeDerSignature(const uint8_t *r, const uint8_t *s, uint32_t len, DataBuffer &out, LogBase &log) {
    if (len == 0) return fail("Empty signature values.", log);
    // The minimal magnitudes (one byte for zero), each with a zero in front when its top bit is set.
    uint32_t rn = len, sn = len;
    // Pointer and count move together and stop at the last byte, so zero keeps one 00 byte.
    for (; rn > 1 && *r == 0; --rn)
        ++r;
    for (; sn > 1 && *s == 0; --sn)
        ++s;
    // The shift gives 1 exactly when the top bit is set: 00 8F is cut to 8F with rn = 1, rLen
    // becomes 2, and 02 02 00 8F is written.
    const uint32_t rLen = rn + (*r >> 7), sLen = sn + (*s >> 7);
    const uint32_t start = out.getSize();
    ByteWriter w(out);
    if (addDerHeader(w, 0x30, derHeaderLength(rLen) + rLen + derHeaderLength(sLen) + sLen) &&
        addDerHeader(w, 0x02, rLen) && (rLen == rn || w.addU8(0)) && w.addBytes(r, rn) && addDerHeader(w, 0x02, sLen) &&
        (sLen == sn || w.addU8(0)) && w.addBytes(s, sn) && w.finish())
        return true;
    out.shorten(out.getSize() - start);
    return fail("Out of memory for the DER signature.", log);
}

bool dsaSignHashRaw(const uint8_t *hash, uint32_t hashLen, mp_int &r, mp_int &s, dsa_key &key, LogBase &log) {
    if (!hash || hashLen == 0) return fail("null input for DSA sign hash raw", log);
    if (!key.isPrivate()) return fail("Must use a private key to create DSA signature.", log);
    if (key.groupOrderSize >= 512) return fail("DSA group order size out of range", log);
    if (key.groupOrderSize <= 15) key.groupOrderSize = 20;
    const int qlen = mp_int::bitCount(&key.q);
    mp_int h, k;
    Rfc6979Nonce nonces;
    // bits2int gives the number that is signed, for example the first 20 bytes of a 32-byte hash
    // when q has 160 bits. The nonce generator gets the uncut hash, with its hash function chosen
    // from hashLen.
    if (!bits2int(hash, hashLen, qlen, h) ||
        !nonces.init(key.q, key.x, hash, hashLen, rfc6979HashIdForLength(hashLen), log))
        return fail("Failed to generate k", log);
    // signWithNonce returns false for failed arithmetic as well as for a zero r or s, so either
    // one uses up a try.
    for (int i = 0; i < kDsaSignRetries; ++i) {
        if (!nonces.next(k, log)) return fail("Failed to generate k", log);
        if (signWithNonce(k, h, key, r, s)) return true;
    }
    return fail("Failed to create a DSA signature.", log);
}

bool dsaSignHashAsn(const uint8_t *hash, uint32_t hashLen, dsa_key &key, DataBuffer &out, LogBase &log) {
    out.clear();
    mp_int r, s;
    return dsaSignHashRaw(hash, hashLen, r, s, key, log) && encodeDerSignature(r, s, out, log);
}

bool dsaSignHashSsh(const uint8_t *hash, uint32_t hashLen, dsa_key &key, DataBuffer &out, LogBase &log) {
    out.clear();
    mp_int r, s;
    return dsaSignHashRaw(hash, hashLen, r, s, key, log) && appendPadded20(r, out) && appendPadded20(s, out);
}

// Rebuilds g^k without knowing k. From s = k^-1 (H + x r) follows k = H w + x r w with w = s^-1,
// so g^u1 y^u2 mod p equals g^k mod p, and that value mod q must be r.
bool dsaVerifyRaw(const mp_int &r, const mp_int &s, const uint8_t *hash, uint32_t hashLen, const dsa_key &key,
                  bool &valid, LogBase &log) {
    valid = false;
    if (!hash || hashLen == 0) return fail("null hash input in DSA verify", log);
    // s = 0 has no inverse, and without the upper bound s and s + q would both pass as the same
    // signature. These refusals return false instead of just leaving valid false.
    if (mp_int::isZero(&r) || mp_int::isZero(&s) || r.sign || s.sign || mp_int::compare(&r, &key.q) >= 0 ||
        mp_int::compare(&s, &key.q) >= 0)
        return fail("Invalid r/s in DSA signature validation", log);
    mp_int h, w, u1, u2, a, b;
    const bool ok =
        bits2int(hash, hashLen, mp_int::bitCount(&key.q), h) && mp_int::invMod(&s, &key.q, &w) == mp_int::kOk &&
        mp_int::mulMod(&h, &w, &key.q, &u1) == mp_int::kOk && mp_int::mulMod(&r, &w, &key.q, &u2) == mp_int::kOk &&
        mp_int::exptMod(&key.g, &u1, &key.p, &a) == mp_int::kOk &&
        mp_int::exptMod(&key.y, &u2, &key.p, &b) == mp_int::kOk && mp_int::mulMod(&a, &b, &key.p, &a) == mp_int::kOk &&
        mp_int::mod(&a, &key.q, &a) == mp_int::kOk;
    if (!ok) return fail("DSA verification arithmetic failed.", log);
    valid = mp_int::compare(&a, &r) == 0;
    return true;
}

bool dsaVerifyAsnSig(const uint8_t *sig, uint32_t sigLen, const uint8_t *hash, uint32_t hashLen, const dsa_key &key,
                     bool &valid, LogBase &log) {
    valid = false;
    if (!sig || sigLen == 0 || !hash || hashLen == 0) return fail("null input to DSA verify", log);
    uint32_t consumed = 0;
    RcRef<Asn1> seq(DecodeToAsn(sig, sigLen, &consumed, log));
    if (!seq) return fail("Failed to ASN.1 decode DSA signature", log);
    Asn1 *r = seq->getSubItem(0);
    if (!r) return fail("ASN.1 structure is invalid (1)", log);
    if (!r->isInteger()) return fail("ASN.1 structure is invalid (2)", log);
    Asn1 *s = seq->getSubItem(1);
    if (!s) return fail("ASN.1 structure is invalid (3)", log);
    if (!s->isInteger()) return fail("ASN.1 structure is invalid (4)", log);
    // Comparing with a fresh encoding also covers what is not tested above, such as a third
    // element or an outer tag other than 0x30. An INTEGER 02 02 00 01 decodes to 1 but is encoded
    // again as 02 01 01, so it is refused.
    mp_int rv, sv;
    DataBuffer canonical;
    // Only the DER form itself is taken: another encoding of the same values, a negative value or
    // bytes after the SEQUENCE would let one signature be written in many ways.
    if (!r->getMpInt(rv) || !s->getMpInt(sv) || !encodeDerSignature(rv, sv, canonical, log) ||
        !canonical.equalsBytes(sig, sigLen))
        return fail("DSA signature is not DER.", log);
    return dsaVerifyRaw(rv, sv, hash, hashLen, key, valid, log);
}

bool dssVerifySig(const dsa_key &key, const uint8_t *sig, uint32_t sigLen, bool isHash, const uint8_t *data,
                  uint32_t dataLen, bool &valid, LogBase &log) {
    valid = false;
    if (log.isVerbose()) {
        log.logDataUint("siglen", sigLen);
        log.logDataUint("datalen", dataLen);
    }
    ByteReader reader(sig, sig ? sigLen : 0);
    // Length alone tells the two forms apart: the named blob has 4 + 7 + 4 + 40 = 55 bytes, so it
    // cannot be mistaken for the bare 40.
    if (sigLen != 40) {
        SshReader blob(sig, sig ? sigLen : 0);
        ByteReader name;
        if (!blob.getString(name) || name.remaining() != 7 || std::memcmp(name.data(), "ssh-dss", 7) != 0)
            return fail("Expected ssh-dss", log);
        if (!blob.getString(reader) || reader.remaining() != 40 || !blob.rest().empty())
            return fail("Failed to get r/s", log);
    }
    const uint8_t *cursor = reader.data();
    uint32_t remaining = static_cast<uint32_t>(reader.remaining());
    SarvikBignum rb, sb;
    if (!loadBignum20(cursor, remaining, rb) || !loadBignum20(cursor, remaining, sb))
        return fail("Failed to get r/s", log);
    mp_int r, s;
    if (!rb.toMpInt(r) || !sb.toMpInt(s)) return fail("Failed to parse r/s", log);
    DataBuffer digest;
    if (!isHash && !hashBytesToDb(data, dataLen, kHashSha1, digest)) return false;
    // h may point into digest, which therefore has to live until the check is done.
    const uint8_t *h = isHash ? data : digest.getData();
    const uint32_t hLen = isHash ? dataLen : digest.getSize();
    if (!dsaVerifyRaw(r, s, h, hLen, key, valid, log)) return fail("Failed to verify DSS signature hash.", log);
    if (log.isVerbose()) log.logDataBool("dsaSigValid", valid);
    return true;
}

// The digest covers the complete SSH public-key blob and is ready before the first append, so a
// failure up to there leaves out as it was.
bool sshDssFingerprint(const dsa_key &key, StringBuffer &out) {
    DataBuffer blob, digest;
    if (!key.toSshPublicKeyBlob(blob) || !hashBytesToDb(blob.getData(), blob.getSize(), kHashMd5, digest)) return false;
    return out.append("ssh-dss ") && out.appendInt(key.getBitLength()) && out.appendChar(' ') &&
           DataBuffer::appendHexWith(digest.getData(), digest.getSize(), true, ':', out);
}

} // namespace sarvik
