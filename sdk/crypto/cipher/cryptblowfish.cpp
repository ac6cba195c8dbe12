/*
 * Runs Blowfish on 8-byte blocks, with the byte order of the 32-bit halves chosen by a flag that
 * the derived class turns on. initCrypt restores the initial tables and expands the key into them;
 * the block methods then only read that state, so keying must come first. One schedule serves both
 * directions, because decipher walks the P words backwards. The single-block calls go through the
 * multi-block loops.
 */
#include "sdk/crypto/cipher/cryptblowfish.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/log.h"

#include <cstring>

namespace sarvik {

namespace {

// The four bytes at pos, pos + 1 ... of a cycled byte string, big-endian; pos advances.
uint32_t cycledWord(const uint8_t *bytes, unsigned len, unsigned &pos) {
    // With a 5-byte string the first word takes bytes 0 to 3 and the second takes bytes 4, 0, 1,
    // 2. A len of 0 would read past the string, since pos would not wrap.
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
        w = (w << 8) | bytes[pos];
        pos = pos + 1 == len ? 0 : pos + 1;
    }
    return w;
}

inline uint32_t loadHalf(const uint8_t *p, bool littleEndian) {
    return littleEndian ? byteorder::load32le(p) : byteorder::load32be(p);
}

inline void storeHalf(uint8_t *p, uint32_t v, bool littleEndian) {
    if (littleEndian)
        byteorder::store32le(p, v);
    else
        byteorder::store32be(p, v);
}

} // namespace

BlowfishState::BlowfishState() {
    reset();
}

BlowfishState::~BlowfishState() {
    secureWipe(p, sizeof(p));
    secureWipe(s, sizeof(s));
}

void BlowfishState::reset() {
    std::memcpy(p, blowfishInitialP(), sizeof(p));
    std::memcpy(s, blowfishInitialS(), sizeof(s));
}

void BlowfishState::expand(const uint8_t *key, unsigned keyLen, const uint8_t *data, unsigned dataLen) {
    unsigned keyPos = 0, dataPos = 0;
    for (uint32_t &w : p)
        w ^= cycledWord(key, keyLen, keyPos);
    uint32_t l = 0, r = 0;
    // Each call enciphers with the tables as replaced so far and passes l and r on to the next, so
    // the 9 calls for P and the 512 for S must keep this order. dataPos likewise runs on from P
    // into S.
    auto next = [&](uint32_t &a, uint32_t &b) {
        if (dataLen != 0) {
            l ^= cycledWord(data, dataLen, dataPos);
            r ^= cycledWord(data, dataLen, dataPos);
        }
        encipher(l, r);
        a = l;
        b = r;
    };
    for (int i = 0; i < 18; i += 2)
        next(p[i], p[i + 1]);
    for (auto &box : s)
        for (int i = 0; i < 256; i += 2)
            next(box[i], box[i + 1]);
}

_svCryptBlowfish::_svCryptBlowfish() : m_littleEndian(false) {
    cryptAlg = CRYPT_BLOWFISH;
    (void)cryptName.append("blowfish2"); // a short name: the inline buffer holds it
    blockSize = 8;
    segmentUnit = 8;
}

_svCryptBlowfish::~_svCryptBlowfish() {}

_svCryptOldBlowfish::_svCryptOldBlowfish() {
    // The base constructor has already run and left this false. It has also set a name, so
    // setString has to replace it where append would only extend it.
    m_littleEndian = true;
    cryptAlg = CRYPT_OLD_BLOWFISH;
    (void)cryptName.setString("blowfish"); // a short name: the inline buffer holds it
}

bool _svCryptBlowfish::initCrypt(bool, _svSymSettings &settings, _svCryptContext *ctx, LogBase &log) {
    LogContextExitor logCtx(log, "initCrypt_blowfish");
    if (settings.keyLength < 32 || settings.keyLength > 448) {
        log.logError("Blowfish key length must be 32 to 448 bits.");
        log.logDataLong("keyLength", settings.keyLength);
        return false;
    }
    // The key cycles over keyLength / 8 bytes: the stored key zero-extended or cut to that.
    const unsigned len = static_cast<unsigned>(settings.keyLength) / 8;
    // 56 bytes is the upper limit of 448 / 8. A keyLength that is no multiple of 8 rounds down: 47
    // bits use 5 bytes.
    uint8_t key[56] = {};
    const uint32_t have = settings.secretKey.getSize();
    if (have) std::memcpy(key, settings.secretKey.getData(), have < len ? have : len);
    // expand xors into whatever the tables hold, so keying again without this reset would mix in
    // the previous key.
    m_state.reset();
    m_state.expand(key, len, nullptr, 0);
    secureWipe(key, sizeof(key));
    // The older byte order only ever runs ECB.
    if (!m_littleEndian && ctx != nullptr &&
        (settings.cipherMode == CIPHER_MODE_CTR || settings.cipherMode == CIPHER_MODE_NONE))
        ctx->ctr.init(settings.iv.getData(), settings.iv.getSize());
    return true;
}

void _svCryptBlowfish::encryptBlock(const uint8_t *in, uint8_t *out) {
    encryptBlocks(in, out, 1);
}

void _svCryptBlowfish::decryptBlock(const uint8_t *in, uint8_t *out) {
    decryptBlocks(in, out, 1);
}

void _svCryptBlowfish::encryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) {
    for (size_t i = 0; i < blocks; ++i, in += 8, out += 8) {
        // Both halves are loaded before either is stored, so in and out may be the same buffer.
        uint32_t l = loadHalf(in, m_littleEndian), r = loadHalf(in + 4, m_littleEndian);
        m_state.encipher(l, r);
        storeHalf(out, l, m_littleEndian);
        storeHalf(out + 4, r, m_littleEndian);
    }
}

void _svCryptBlowfish::decryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) {
    for (size_t i = 0; i < blocks; ++i, in += 8, out += 8) {
        uint32_t l = loadHalf(in, m_littleEndian), r = loadHalf(in + 4, m_littleEndian);
        m_state.decipher(l, r);
        storeHalf(out, l, m_littleEndian);
        storeHalf(out + 4, r, m_littleEndian);
    }
}

} // namespace sarvik
