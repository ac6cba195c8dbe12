/*
 * Holds what the symmetric ciphers have in common: the table that turns a cipher id into an
 * object, the settings of an operation, the running state of the modes, and the base class
 * defaults. Key length and IV are normalised in the settings; loadIv then checks the IV against
 * the cipher's block size and copies it into the context, where chaining starts. Settings and
 * contexts wipe their fixed arrays when destroyed, and their buffers for keys, IV and saved data
 * are marked secure on construction.
 */
#include "sdk/crypto/cipher/crypt.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"
#include "sdk/crypto/cipher/cryptaes.h"
#include "sdk/crypto/cipher/cryptarc4.h"
#include "sdk/crypto/cipher/cryptblowfish.h"
#include "sdk/crypto/cipher/cryptchacha.h"
#include "sdk/crypto/cipher/cryptdes.h"
#include "sdk/crypto/cipher/cryptrc2.h"
#include "sdk/crypto/cipher/crypttwofish.h"
#include "sdk/crypto/pbkdf2.h"

#include <cstring>
#include <new>

namespace sarvik {

namespace {

// Gives null rather than throwing when memory runs out; createNewObject passes that on.
template <class T> _svCrypt *makeCipher() {
    return new (std::nothrow) T();
}

struct CipherMaker {
    int id;
    _svCrypt *(*make)();
};

// One entry per cipher id that has an object; 777 is DES asked for as triple DES by name.
const CipherMaker kCipherMakers[] = {
    {CRYPT_AES, makeCipher<_svCryptAes2>},
    {CRYPT_OLD_BLOWFISH, makeCipher<_svCryptOldBlowfish>},
    {CRYPT_TWOFISH, makeCipher<_svCryptTwofish>},
    {CRYPT_NONE, makeCipher<_svCryptNone>},
    {CRYPT_BLOWFISH, makeCipher<_svCryptBlowfish>},
    {CRYPT_DES, makeCipher<_svCryptDes>},
    {CRYPT_3DES, makeCipher<_svCryptDes>},
    {CRYPT_RC2, makeCipher<_svCryptRc2>},
    {CRYPT_ARC4, makeCipher<_svCryptArc4>},
    {CRYPT_CHACHA20, makeCipher<_svCryptChaCha>},
    {CRYPT_CHACHA20_POLY1305, makeCipher<_svCryptChaCha>},
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Settings

_svSymSettings::_svSymSettings()
    : cipherMode(CIPHER_MODE_CBC), paddingScheme(0), keyLength(256), ivLength(0), initialCounter(0), xtsTweakKey(),
      xtsUseDataUnit(true), xtsDataUnit(0), xtsTweakValue(), rc2EffectiveBits(128), arc4Drop1536(false) {
    // Marked before any key or IV bytes can be stored.
    secretKey.setSecure(true);
    iv.setSecure(true);
}

// The tweak arrays are plain members, so they need wiping by hand, unlike the buffers marked
// secure.
_svSymSettings::~_svSymSettings() {
    secureWipe(xtsTweakKey, sizeof(xtsTweakKey));
    secureWipe(xtsTweakValue, sizeof(xtsTweakValue));
}

// Stores and returns a length the cipher can take, which may differ from the one asked for;
// callers should go by the result.
int _svSymSettings::setKeyLength(int bits, int cipherId) {
    keyLength = bits;
    switch (cipherId) {
    case CRYPT_AES:
    case CRYPT_TWOFISH:
        // 129 to 192 bits give 192, and anything above gives 256.
        keyLength = bits >= 193 ? 256 : (bits <= 128 ? 128 : 192);
        break;
    case CRYPT_OLD_BLOWFISH:
    case CRYPT_BLOWFISH:
        // Cut to whole bytes between 32 and 448 bits: 100 becomes 96, and 20 becomes 16 and is
        // then raised to 32.
        keyLength = (bits < 448 ? bits : 448) / 8 * 8;
        if (keyLength < 32) keyLength = 32;
        break;
    case CRYPT_DES:
    case CRYPT_3DES:
        // Rounds down between the steps, so 128 bits give 112.
        keyLength = bits < 112 ? 56 : (bits >= 168 ? 168 : 112);
        break;
    default:
        break;
    }
    return keyLength;
}

bool _svSymSettings::setPasswordKey(const char *text) {
    return passwordKey32(text, secretKey);
}

// The buffer is zero-filled to at least 16 bytes while ivLength keeps the length given, so a
// 12-byte IV is stored as 16 bytes but still known as 12. A null pointer empties the buffer and
// leaves ivLength alone.
bool _svSymSettings::setIvBytes(const void *bytes, unsigned length) {
    iv.secureClear();
    if (bytes == nullptr) return true;
    ivLength = static_cast<int>(length);
    return iv.append(bytes, length) && (length >= 16 || iv.appendByteN(0, 16 - length));
}

bool _svSymSettings::setIvDb(const DataBuffer &ivBytes) {
    static const uint8_t none = 0;
    return setIvBytes(ivBytes.getSize() ? ivBytes.getData() : &none, ivBytes.getSize());
}

// Zero-extends the stored IV itself to n bytes; an unset IV becomes all zeros. The pointer leads
// into iv, so it holds only until iv is changed. Null means n is below 2 or memory ran out.
const uint8_t *_svSymSettings::getIvPtr(unsigned n) {
    if (n < 2) return nullptr;
    if (iv.getSize() < n && !iv.appendByteN(0, n - iv.getSize())) return nullptr;
    return iv.getData();
}

bool _svSymSettings::isAeadMode() const {
    return cipherMode == CIPHER_MODE_GCM || cipherMode == CIPHER_MODE_CHACHA20_POLY1305;
}

// ---------------------------------------------------------------------------------------------
// Contexts

CtrModeContext::CtrModeContext() : counter(), keystream(), position(0) {}

CtrModeContext::~CtrModeContext() {
    secureWipe(counter, sizeof(counter));
    secureWipe(keystream, sizeof(keystream));
}

void CtrModeContext::init(const uint8_t *ivBytes, unsigned ivLen) {
    if (ivLen > 0 && ivBytes != nullptr)
        std::memcpy(counter, ivBytes, ivLen < sizeof(counter) ? ivLen : sizeof(counter));
    // Keystream made from the previous counter must not be used with the new one.
    secureWipe(keystream, sizeof(keystream));
    position = 0;
}

_svGcmContext::_svGcmContext() {
    clearState();
}

_svGcmContext::~_svGcmContext() {
    clearState();
}

// Also gives the members their starting values, as the constructor does nothing else; a new member
// has to be added here.
void _svGcmContext::clearState() {
    secureWipe(y, sizeof(y));
    secureWipe(counter, sizeof(counter));
    secureWipe(j0, sizeof(j0));
    secureWipe(keystream, sizeof(keystream));
    phase = 0;
    position = 0;
    ivAadBits = 0;
    textBits = 0;
}

_svArc4Context::_svArc4Context() {
    clear();
}

_svArc4Context::~_svArc4Context() {
    clear();
}

void _svArc4Context::clear() {
    secureWipe(s, sizeof(s));
    i = 0;
    j = 0;
}

_svCryptContext::_svCryptContext() : chainBlock(), chachaState(), chachaCounterSpent(false), xtsTweak() {
    savedData.setSecure(true);
}

_svCryptContext::~_svCryptContext() {
    secureWipe(chainBlock, sizeof(chainBlock));
    secureWipe(chachaState, sizeof(chachaState));
    secureWipe(xtsTweak, sizeof(xtsTweak));
}

// Sets the block that chaining starts from. Block sizes other than 8 and 16 succeed without
// touching it.
bool _svCryptContext::loadIv(unsigned blockSize, _svSymSettings &settings, LogBase &log) {
    if (blockSize != 16 && blockSize != 8) return true;
    const int mode = settings.cipherMode;
    const bool chained = mode == CIPHER_MODE_CBC || mode == CIPHER_MODE_CFB || mode == CIPHER_MODE_OFB;
    // An unset IV passes and is read as zeros, but one that was set must fit exactly: 12 bytes for
    // a 16-byte block fail here despite the zero fill. Other modes skip this test and take the
    // first blockSize bytes.
    if (chained && !settings.iv.isEmpty() && settings.ivLength != static_cast<int>(blockSize)) {
        log.logError("The IV is not one cipher block long.");
        log.logDataLong("ivLength", settings.ivLength);
        log.logDataLong("blockSize", blockSize);
        return false;
    }
    const uint8_t *iv = settings.getIvPtr(blockSize);
    if (!iv) return false;
    std::memcpy(chainBlock, iv, blockSize);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Cipher objects

_svCrypt *_svCrypt::createNewObject(int cipherId) {
    for (const CipherMaker &m : kCipherMakers) {
        if (m.id != cipherId) continue;
        _svCrypt *c = m.make();
        // Some ids share a class, as the two DES ids do, so the id asked for is recorded to tell
        // them apart.
        if (c) c->cryptAlg = cipherId;
        return c;
    }
    return nullptr;
}

_svCrypt::_svCrypt() : cryptAlg(0), blockSize(0), segmentUnit(0) {}

_svCrypt::~_svCrypt() {}

// The base versions serve ciphers that do not override them: setup succeeds and the single-block
// calls leave the output untouched.
bool _svCrypt::initCrypt(bool, _svSymSettings &, _svCryptContext *, LogBase &) {
    return true;
}

void _svCrypt::encryptBlock(const uint8_t *, uint8_t *) {}

void _svCrypt::decryptBlock(const uint8_t *, uint8_t *) {}

// Stream and AEAD calls fail by default, so a cipher without such a mode reports an error instead
// of giving no output silently.
bool _svCrypt::streamEncrypt(_svCryptContext *, const uint8_t *, uint32_t, DataBuffer &, LogBase &) {
    return false;
}

bool _svCrypt::streamDecrypt(_svCryptContext *, const uint8_t *, uint32_t, DataBuffer &, LogBase &) {
    return false;
}

bool _svCrypt::aead_encrypt_setup(_svCryptContext *, _svSymSettings &, LogBase &) {
    return false;
}

bool _svCrypt::aead_encrypt_finalize(_svCryptContext *, _svSymSettings &, LogBase &) {
    return false;
}

bool _svCrypt::aead_decrypt_setup(_svCryptContext *, _svSymSettings &, LogBase &) {
    return false;
}

bool _svCrypt::aead_decrypt_finalize(_svCryptContext *, _svSymSettings &, LogBase &) {
    return false;
}

// Relies on the derived class having set blockSize; with the base value 0 each block would fall on
// the first one.
void _svCrypt::encryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) {
    for (size_t i = 0; i < blocks; ++i)
        encryptBlock(in + blockSize * i, out + blockSize * i);
}

void _svCrypt::decryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) {
    for (size_t i = 0; i < blocks; ++i)
        decryptBlock(in + blockSize * i, out + blockSize * i);
}

// Works by exclusion: a mode not listed below counts as padded, so a new mode that takes partial
// blocks must be added to the list.
bool _svCrypt::usesPadding(const _svSymSettings &settings) const {
    if (blockSize <= 1) return false;
    if (cryptAlg == CRYPT_NONE || cryptAlg == CRYPT_ARC4 || cryptAlg == CRYPT_CHACHA20 ||
        cryptAlg == CRYPT_CHACHA20_POLY1305)
        return false;
    const int m = settings.cipherMode;
    return m != CIPHER_MODE_CFB && m != CIPHER_MODE_CTR && m != CIPHER_MODE_NONE && m != CIPHER_MODE_OFB;
}

// The padding block: 8 for 8-byte ciphers, else 16; the old Blowfish pads to 16 whenever the
// length looked at is a multiple of 8.
unsigned _svCrypt::paddingBlock(const _svSymSettings &settings, uint32_t lengthLookedAt) const {
    // With scheme 0 or 1, a length of 24 gives 16, while 20 falls through to the ordinary rule.
    if (cryptAlg == CRYPT_OLD_BLOWFISH && (settings.paddingScheme == 0 || settings.paddingScheme == 1) &&
        lengthLookedAt % 8 == 0)
        return 16;
    return blockSize == 8 ? 8 : 16;
}

_svCryptNone::_svCryptNone() {
    cryptAlg = CRYPT_NONE;
    (void)cryptName.append("none"); // a short name: the inline buffer holds it
    // A size of 1 turns off padding in usesPadding and makes loadIv skip the IV.
    blockSize = 1;
    segmentUnit = 1;
}

} // namespace sarvik
