/*
 * Seals outgoing SSL 3.0 and TLS records for one direction and sets up the keyed state that
 * sealing and opening share. installKeys replaces the cipher, MAC secret and IV together and
 * restarts the sequence number. A record then enters through buildRecord or appendRecord, passes
 * to encryptFragment, which chooses plain copying, AEAD sealing or the MAC-and-padding path, and
 * comes back to have its length written into the header. Nonces, additional data and MACs read
 * m_seqNum, which sealing does not advance, so the caller must call advanceSequenceNumber between
 * records. The sealing paths share m_fragment as scratch space, so one object cannot seal two
 * records at once.
 */
#include "sdk/tls/tlsrecord.h"

#include <cstring>
#include <new>

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

// What protection adds to a fragment at most: an explicit IV, a MAC, CBC padding or an AEAD tag,
// and TLS 1.3's inner content type.
constexpr size_t kSealedRoom = 16 + 48 + 256 + 1;

} // namespace

void TlsRawRecord::reset() {
    contentType = 0;
    major = 0;
    minor = 0;
    decrypted = false;
    content.clear();
}

TlsRecordCipher::~TlsRecordCipher() {
    delete crypt;
    crypt = nullptr;
    settings.secretKey.secureClear();
}

TlsRecordMac::TlsRecordMac() {
    secret.setSecure(true);
}

TlsRecordMac::~TlsRecordMac() {
    secret.secureClear();
    hmac.clear();
}

TlsSecurityParams::TlsSecurityParams()
    : m_validity(kValidity), m_encrypting(false), m_suite(kTlsNullSuite), m_seqNum(0), m_cipher(nullptr),
      m_mac(nullptr) {
    m_fragment.setSecure(true);
    m_fixedIv.setSecure(true);
}

TlsSecurityParams::~TlsSecurityParams() {
    dropKeys();
    m_fixedIv.secureClear();
    m_validity = 0;
}

TlsSecurityParams *TlsSecurityParams::createNewObject() {
    return new (std::nothrow) TlsSecurityParams();
}

// Deleting runs the destructors that clear the key and the MAC secret. The pointers go back to
// null because the AEAD calls and computeRecordMac test them to learn whether keys exist, and
// because this runs again on the next installKeys and on destruction.
void TlsSecurityParams::dropKeys() {
    delete m_cipher;
    m_cipher = nullptr;
    delete m_mac;
    m_mac = nullptr;
}

bool TlsSecurityParams::installKeys(const TlsCipherSuite &suite, bool forWrite, const uint8_t *key,
                                    const uint8_t *macSecret, const uint8_t *iv, uint32_t ivLen, LogBase &log) {
    m_suite = suite;
    // Protection is marked off before the old keys go, and comes back on only after the last setup
    // step, so a failure in between never leaves m_encrypting true over a half-built cipher.
    m_encrypting = false;
    m_fixedIv.secureClear();
    dropKeys();
    _svCrypt *made = _svCrypt::createNewObject(suite.bulkCipher);
    if (made == nullptr) {
        log.logError("The cipher of this cipher suite is not available.");
        log.logDataLong("bulkCipher", suite.bulkCipher);
        return false;
    }
    m_cipher = new (std::nothrow) TlsRecordCipher();
    if (m_cipher == nullptr) {
        // Until it is stored in m_cipher->crypt, the new cipher object has no owner, so this path
        // has to free it. Later failures need no cleanup of their own: the partly built state
        // stays in the members until the next dropKeys.
        delete made;
        return false;
    }
    m_cipher->crypt = made;
    _svCrypt &crypt = *m_cipher->crypt;
    _svSymSettings &settings = m_cipher->settings;
    const uint32_t keyLen = static_cast<uint32_t>(suite.keyLen);
    // A suite without a MAC hash gives 0 here, which skips the block below and leaves m_mac null.
    const uint32_t macLen = suite.macHashId ? static_cast<uint32_t>(tlsMacLength(suite.macHashId)) : 0;
    if (!settings.secretKey.append(key, keyLen) || !m_fixedIv.append(iv, ivLen)) return false;
    if (macLen) {
        m_mac = new (std::nothrow) TlsRecordMac();
        if (m_mac == nullptr || !m_mac->secret.append(macSecret, macLen) ||
            !m_mac->hmac.init(m_mac->secret.getData(), macLen, suite.macHashId))
            return false;
    }
    settings.cipherMode = suite.cipherMode;
    // The record layer pads CBC records itself.
    settings.paddingScheme = forWrite ? 3 : 0;
    // The suite counts key bytes while the settings take bits: a 16-byte key becomes 128.
    settings.setKeyLength(static_cast<int>(keyLen * 8), suite.bulkCipher);
    if (ivLen && !settings.setIvBytes(iv, ivLen)) return false;
    // CBC needs its starting chain block in the context before the first record, taken from the IV
    // just put into the settings. AEAD suites skip this, since each message sets its own 12-byte
    // nonce over that IV.
    if (suite.cipherMode == CIPHER_MODE_CBC && suite.bulkCipher != CRYPT_NONE &&
        !m_cipher->ctx.loadIv(crypt.blockSize, settings, log))
        return false;
    if (suite.bulkCipher != CRYPT_NONE && !crypt.initCrypt(forWrite, settings, &m_cipher->ctx, log)) {
        log.logError("Failed to initialize the record cipher.");
        return false;
    }
    // A suite with a MAC but no cipher stays at false here, and encryptFragment still sends its
    // records through the MAC path because macHashId is set.
    m_encrypting = suite.bulkCipher != CRYPT_NONE;
    // Sequence numbers count records under one set of keys, so new keys start again from zero, as
    // the peer's count does.
    m_seqNum = 0;
    return true;
}

uint32_t TlsSecurityParams::computeRecordMac(int contentType, int major, int minor, const uint8_t *data, uint32_t len,
                                             uint8_t *out, LogBase &) {
    const int hashId = m_suite.macHashId;
    // Zero means no MAC could be made. cbcOrStreamSeal treats it as a failure, so a record whose
    // suite calls for a MAC is not sent without one.
    if (m_mac == nullptr) return 0;
    if (hashId != kHashSha1 && hashId != kHashSha256 && hashId != kHashSha384 && hashId != kHashMd5) return 0;
    const uint32_t macLen = static_cast<uint32_t>(tlsMacLength(hashId));
    uint8_t header[13];
    byteorder::store64be(header, m_seqNum);
    header[8] = static_cast<uint8_t>(contentType);
    if (minor == kSsl30) {
        if (hashId != kHashSha1 && hashId != kHashMd5) return 0;
        // SSL 3.0: hash(secret ‖ pad_2 ‖ hash(secret ‖ pad_1 ‖ seq ‖ type ‖ length ‖ data)).
        header[9] = static_cast<uint8_t>(len >> 8);
        header[10] = static_cast<uint8_t>(len);
        // The pad fills the secret up towards the hash's 64-byte block: 16 + 48 for MD5, while
        // SHA-1 uses 20 + 40.
        const uint32_t padLen = hashId == kHashMd5 ? 48 : 40;
        uint8_t pad[48];
        std::memset(pad, 0x36, padLen);
        _svHasher inner(hashId);
        inner.update(m_mac->secret.getData(), m_mac->secret.getSize());
        inner.update(pad, padLen);
        // Only 11 header bytes are hashed: 8 of sequence number, 1 of type and 2 of length. SSL
        // 3.0 leaves the version out of its MAC, unlike the 13-byte TLS header below.
        inner.update(header, 11);
        inner.update(data, len);
        // Twenty bytes are enough because only MD5 (16) and SHA-1 (20) get past the check above.
        uint8_t innerDigest[20];
        inner.final(innerDigest);
        std::memset(pad, 0x5c, padLen);
        _svHasher outer(hashId);
        outer.update(m_mac->secret.getData(), m_mac->secret.getSize());
        outer.update(pad, padLen);
        outer.update(innerDigest, macLen);
        outer.final(out);
        secureWipe(innerDigest, sizeof(innerDigest));
        return macLen;
    }
    header[9] = static_cast<uint8_t>(major);
    header[10] = static_cast<uint8_t>(minor);
    header[11] = static_cast<uint8_t>(len >> 8);
    header[12] = static_cast<uint8_t>(len);
    // Header and data go in as two ranges, so the MAC covers them as one message without copying
    // the data behind the header.
    const uint8_t *ranges[2] = {header, data};
    const uint32_t lengths[2] = {13, len};
    return m_mac->hmac.mac(ranges, lengths, 2, out) ? macLen : 0;
}

// The XOR form needs a 12-byte m_fixedIv and the other form at least 4 bytes, which aeadSeal
// checks before calling. With sequence number 5, the XOR form changes only the last IV byte, by
// XOR with 5. explicitPart is read only in the second form.
void TlsSecurityParams::buildNonce(bool xorSequence, const uint8_t *explicitPart, uint8_t nonce[12]) const {
    if (xorSequence) {
        // TLS 1.3 and ChaCha20-Poly1305: the 12-byte IV XOR the sequence number, left-padded.
        std::memset(nonce, 0, 4);
        byteorder::store64be(nonce + 4, m_seqNum);
        for (int i = 0; i < 12; ++i)
            nonce[i] ^= m_fixedIv.byteAt(static_cast<uint32_t>(i));
    } else {
        // AES-GCM in TLS 1.2: the 4-byte fixed IV, then the 8-byte explicit nonce.
        std::memcpy(nonce, m_fixedIv.getData(), 4);
        std::memcpy(nonce + 4, explicitPart, 8);
    }
}

// Returns the bytes used: 13 for TLS 1.2, which puts the sequence number first, and 5 for TLS 1.3,
// where the sequence number counts only through the nonce. The meaning of length differs too:
// callers pass the plaintext length for TLS 1.2 and the ciphertext length with tag for TLS 1.3.
uint32_t TlsSecurityParams::buildAeadData(bool tls13, int contentType, int major, int minor, uint32_t length,
                                          uint8_t aad[13]) const {
    uint32_t n = 0;
    if (!tls13) {
        byteorder::store64be(aad, m_seqNum);
        n = 8;
    }
    aad[n++] = static_cast<uint8_t>(contentType);
    aad[n++] = static_cast<uint8_t>(major);
    aad[n++] = static_cast<uint8_t>(minor);
    aad[n++] = static_cast<uint8_t>(length >> 8);
    aad[n++] = static_cast<uint8_t>(length);
    return n;
}

bool TlsSecurityParams::aeadSealRaw(const uint8_t nonce[12], const uint8_t *aad, uint32_t aadLen, const uint8_t *plain,
                                    uint32_t len, DataBuffer &out, LogBase &log) {
    const bool gcm = m_suite.cipherMode == CIPHER_MODE_GCM;
    if (m_cipher == nullptr || !m_suite.isAead()) return false;
    _svCrypt &crypt = *m_cipher->crypt;
    _svCryptContext *ctx = &m_cipher->ctx;
    _svSymSettings &settings = m_cipher->settings;
    // The settings live as long as the keys, so the previous message's additional data must go
    // before this one's is appended.
    settings.aad.clear();
    if (!settings.setIvBytes(nonce, 12) || !settings.aad.append(aad, aadLen)) return false;
    bool ok;
    if (gcm) {
        ok = crypt.gcm_encrypt_setup(ctx, settings, log);
        if (!ok) log.logError("TLS gcm_encrypt_setup failed.");
    } else {
        // ChaCha20's nonce is part of its starting state, so the cipher is initialized again for
        // each message, after setIvBytes has stored the new nonce.
        ok = crypt.initCrypt(true, settings, ctx, log) && crypt.aead_encrypt_setup(ctx, settings, log);
        if (!ok) log.logError("TLS aead_encrypt_setup failed.");
    }
    if (!ok) return false;
    if (!crypt.encryptSegment(ctx, settings, plain, len, out, log)) {
        log.logError("Failed to encrypt TLS fragment.");
        return false;
    }
    ok = gcm ? crypt.gcm_encrypt_finalize(ctx, settings, log) : crypt.aead_encrypt_finalize(ctx, settings, log);
    if (!ok) {
        log.logError(gcm ? "TLS gcm_encrypt_finalize failed." : "TLS aead_encrypt_finalize failed.");
        return false;
    }
    // The size is a fixed part of the format: aeadSeal has already authenticated a TLS 1.3 length
    // that counts 16 tag bytes.
    if (settings.authTag.getSize() != 16) {
        log.logError(gcm ? "GCM auth tag is not 16 bytes." : "AEAD auth tag is not 16 bytes.");
        return false;
    }
    return out.appendDb(settings.authTag);
}

bool TlsSecurityParams::aeadOpenRaw(const uint8_t nonce[12], const uint8_t *aad, uint32_t aadLen, const uint8_t *cipher,
                                    uint32_t len, const uint8_t tag[16], DataBuffer &plain, LogBase &log) {
    const bool gcm = m_suite.cipherMode == CIPHER_MODE_GCM;
    if (m_cipher == nullptr || !m_suite.isAead()) return false;
    _svCrypt &crypt = *m_cipher->crypt;
    _svCryptContext *ctx = &m_cipher->ctx;
    _svSymSettings &settings = m_cipher->settings;
    settings.aad.clear();
    // The tag is always checked: the settings' skip flag is never set here.
    settings.authTag.clear();
    if (!settings.setIvBytes(nonce, 12) || !settings.aad.append(aad, aadLen) || !settings.authTag.append(tag, 16))
        return false;
    const bool setUp = gcm ? crypt.gcm_decrypt_setup(ctx, settings, log)
                           : crypt.initCrypt(false, settings, ctx, log) && crypt.aead_decrypt_setup(ctx, settings, log);
    if (!setUp) {
        log.logError(gcm ? "GCM decrypt setup failed." : "AEAD decrypt setup failed.");
        return false;
    }
    // Decrypted bytes of a message whose tag fails are wiped and taken back out.
    const uint32_t before = plain.getSize();
    // Plaintext is written before the tag can be checked, so both failure paths undo it. If plain
    // held 100 bytes and the message added 50, bytes 100 to 149 are wiped and shorten takes 50 off
    // the end, leaving the caller's first 100 untouched.
    auto dropDecrypted = [&]() {
        if (plain.getSize() > before) secureWipe(plain.getData() + before, plain.getSize() - before);
        plain.shorten(plain.getSize() - before);
    };
    if (!crypt.decryptSegment(ctx, settings, cipher, len, plain, log)) {
        log.logError("Failed to decrypt SSL/TLS record.");
        dropDecrypted();
        return false;
    }
    const bool tagOk =
        gcm ? crypt.gcm_decrypt_finalize(ctx, settings, log) : crypt.aead_decrypt_finalize(ctx, settings, log);
    if (!tagOk) {
        log.logError(gcm ? "GCM decrypt finalize failed." : "AEAD decrypt finalize failed.");
        dropDecrypted();
        return false;
    }
    if (gcm && log.diag(LogDiag::TlsHandshake)) log.logInfo("gcm_decrypt_finalize success.");
    return true;
}

bool TlsSecurityParams::aeadSeal(bool tls13, int contentType, int major, int minor, const uint8_t *data, uint32_t len,
                                 DataBuffer &out, LogBase &log) {
    const bool gcm = m_suite.cipherMode == CIPHER_MODE_GCM;
    // A GCM nonce is 12 bytes, made of the fixed part and the part sent with each record, for
    // example 4 + 8.
    if (gcm && m_suite.fixedIvLen + m_suite.recordIvLen != 12) {
        log.logError("Nonce length not correct for GCM mode.");
        return false;
    }
    // This groups as (tls13 || !gcm) ? 12 : 4, so only TLS 1.2 GCM expects the short IV.
    const uint32_t wantIv = tls13 || !gcm ? 12 : 4;
    if (m_fixedIv.getSize() != wantIv) {
        log.logError(gcm ? (tls13 ? "WriteIV is not the correct length for TLS 1.3 GCM mode."
                                  : "WriteIV is not the correct length for GCM mode.")
                         : "m_fixedIv should be 12 bytes");
        log.logDataUint("fixedIV_len", m_fixedIv.getSize());
        return false;
    }
    // Under TLS 1.3 the content type is sealed with the data, in one piece: a ChaCha20 call
    // starts a new keystream block.
    const uint8_t *plain = data;
    uint32_t plainLen = len;
    if (tls13) {
        m_fragment.clear();
        if (!m_fragment.ensureCapacity(static_cast<size_t>(len) + 1) || !m_fragment.append(data, len) ||
            !m_fragment.appendByte(static_cast<uint8_t>(contentType)))
            return false;
        plain = m_fragment.getData();
        plainLen = m_fragment.getSize();
    }
    uint8_t seq[8], nonce[12], aad[13];
    byteorder::store64be(seq, m_seqNum);
    buildNonce(tls13 || !gcm, seq, nonce);
    // TLS 1.3 authenticates the outer header as sent, so it gets the application data type,
    // version 3.3 and the sealed length. For 16384 data bytes that is 16384 + 1 type byte + 16 tag
    // bytes = 16401, stored as 0x40 0x11. TLS 1.2 authenticates the real type and the bare data
    // length.
    const uint32_t aadLen = tls13 ? buildAeadData(true, kTlsApplicationData, 3, 3, plainLen + 16, aad)
                                  : buildAeadData(false, contentType, major, minor, len, aad);
    // TLS 1.2 GCM sends the sequence number as the explicit nonce.
    if (gcm && !tls13 && !out.append(seq, 8)) return false;
    const bool ok = aeadSealRaw(nonce, aad, aadLen, plain, plainLen, out, log);
    m_fragment.clear();
    return ok;
}

// Builds optional IV block, data, MAC and padding in m_fragment, then encrypts the whole. The MAC
// is computed over the data alone, so neither the IV block nor the padding is covered by it.
bool TlsSecurityParams::cbcOrStreamSeal(int contentType, int major, int minor, const uint8_t *data, uint32_t len,
                                        DataBuffer &out, LogBase &log) {
    const bool block = m_encrypting && m_suite.cipherMode == CIPHER_MODE_CBC;
    const bool explicitIvBlock = block && explicitIv(minor);
    m_fragment.clear();
    if (!m_fragment.ensureCapacity(static_cast<size_t>(len) + kSealedRoom)) return false;
    if (explicitIvBlock && !genRandomBytesDbLog(cbcBlockSize(), m_fragment, log)) return false;
    if (!m_fragment.append(data, len)) return false;
    if (m_suite.macHashId) {
        uint8_t mac[48];
        const uint32_t macLen = computeRecordMac(contentType, major, minor, data, len, mac, log);
        if (macLen == 0 || !m_fragment.append(mac, macLen)) return false;
    }
    if (block) {
        const uint32_t b = cbcBlockSize();
        // The padding is pad bytes plus one length byte, all holding the value pad. With 16-byte
        // blocks, 16 of IV, 5 of data and a 20-byte MAC make 41; 42 % 16 is 10, so pad is 6 and
        // seven bytes bring it to 48. At 47 bytes the result would be 16, which becomes 0: a
        // single zero byte completes the block.
        uint32_t pad = b - (m_fragment.getSize() + 1) % b;
        if (pad == b) pad = 0;
        if (!m_fragment.appendByteN(static_cast<uint8_t>(pad), pad + 1)) return false;
    }
    if (!m_encrypting) return out.appendDb(m_fragment);
    // With an explicit IV the random first block is the IV: the chaining block starts at zero.
    _svCryptContext &ctx = m_cipher->ctx;
    // With a zero chain block the random block is simply enciphered, and its ciphertext then
    // chains into the first data block. Without an explicit IV the chain block must be left alone,
    // because older versions continue from the previous record.
    if (explicitIvBlock) std::memset(ctx.chainBlock, 0, sizeof(ctx.chainBlock));
    const bool ok =
        m_cipher->crypt->encryptSegment(&ctx, m_cipher->settings, m_fragment.getData(), m_fragment.getSize(), out, log);
    if (!ok) log.logError("Failed to encrypt TLS fragment");
    m_fragment.clear();
    return ok;
}

bool TlsSecurityParams::encryptFragment(int contentType, int major, int minor, const uint8_t *data, uint32_t &len,
                                        DataBuffer &out, LogBase &log) {
    if (data == nullptr && len != 0) {
        log.logError("Nothing to TLS encrypt.");
        return false;
    }
    static const uint8_t kNothing[1] = {0};
    if (data == nullptr) data = kNothing;
    const uint32_t before = out.getSize();
    bool ok;
    if (!m_encrypting && m_suite.macHashId == 0)
        ok = out.append(data, len);
    else if (m_encrypting && m_suite.isAead())
        ok = aeadSeal(major == 3 && minor == kTls13, contentType, major, minor, data, len, out, log);
    else
        ok = cbcOrStreamSeal(contentType, major, minor, data, len, out, log);
    // Set on failure too, when it counts whatever was appended before the error; appendRecord is
    // what cuts those bytes off again.
    len = out.getSize() - before;
    return ok;
}

bool TlsSecurityParams::buildRecord(const uint8_t *data, uint32_t len, int contentType, int major, int minor,
                                    DataBuffer &out, LogBase &log) {
    out.clear();
    return appendRecord(data, len, contentType, major, minor, out, log);
}

// The data must not lie inside out, whose block may move as it grows. The length field has two
// bytes, so the data must already be split into pieces of at most kTlsMaxPlaintext.
bool TlsSecurityParams::appendRecord(const uint8_t *data, uint32_t len, int contentType, int major, int minor,
                                     DataBuffer &out, LogBase &log) {
    const bool tls13 = major == 3 && minor == kTls13;
    // TLS 1.3 records say 3.3 outside (legacy_record_version); protected ones say application data.
    const uint8_t outerType = static_cast<uint8_t>(tls13 && m_encrypting ? kTlsApplicationData : contentType);
    const uint8_t header[5] = {outerType, static_cast<uint8_t>(major), static_cast<uint8_t>(tls13 ? 3 : minor), 0, 0};
    const uint32_t start = out.getSize();
    // The whole record's room at once: a block grown in steps would be copied on its way.
    if (!out.ensureCapacity(static_cast<size_t>(start) + sizeof header + len + kSealedRoom) || !out.append(header, 5))
        return false;
    uint32_t n = len;
    // The real content type and version are passed, not the outer ones: the version selects TLS
    // 1.3 sealing, and the type is sealed inside the record.
    if (!encryptFragment(contentType, major, minor, data, n, out, log)) {
        out.shorten(out.getSize() - start);
        return false;
    }
    // The length is known only after sealing, so it replaces the two zero bytes now, through a
    // pointer fetched after out stopped growing. For 100 bytes under TLS 1.2 AES-GCM, n is 8 + 100
    // + 16 = 124, stored as 0x00 0x7C.
    uint8_t *p = out.getData() + start;
    p[3] = static_cast<uint8_t>(n >> 8);
    p[4] = static_cast<uint8_t>(n);
    return true;
}

} // namespace sarvik
