// The symmetric cipher framework: cipher objects chosen by id, the settings of one operation,
// the running state of one operation or connection direction, the segment routing to the
// modes, GCM, and the one-shot and chunked entry points.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/cipher/ghash.h"

namespace sarvik {

class LogBase;
class _svDataSource;
class _svIoParams;
class _svOutput;

// Cipher ids: the one numbering shared by TLS, SSH, CMS, the key formats and the queue hand-off.
const int CRYPT_AES = 2;
const int CRYPT_OLD_BLOWFISH = 3;
const int CRYPT_TWOFISH = 4;
const int CRYPT_NONE = 5;
const int CRYPT_BLOWFISH = 6;
const int CRYPT_DES = 7;
const int CRYPT_3DES = 777;
const int CRYPT_RC2 = 8;
const int CRYPT_ARC4 = 9;
const int CRYPT_CHACHA20 = 12;
const int CRYPT_CHACHA20_POLY1305 = 444;
const int CRYPT_AES_KEYWRAP = 333; // no cipher object: aesKeyWrap / aesKeyUnwrap

// Cipher modes.
const int CIPHER_MODE_CBC = 0;
const int CIPHER_MODE_ECB = 1;
const int CIPHER_MODE_CFB = 2;
const int CIPHER_MODE_CTR = 3;
const int CIPHER_MODE_NONE = 4;
const int CIPHER_MODE_OFB = 5;
const int CIPHER_MODE_GCM = 6;
const int CIPHER_MODE_CHACHA20_POLY1305 = 7;
const int CIPHER_MODE_XTS = 8;

// The parameters of one symmetric operation.
class _svSymSettings {
public:
    _svSymSettings();
    virtual ~_svSymSettings();
    _svSymSettings(const _svSymSettings &) = delete;
    _svSymSettings &operator=(const _svSymSettings &) = delete;

    // Stores bits, normalised for the cipher id; returns the stored value.
    int setKeyLength(int bits, int cipherId);
    // Store the IV (zero-filled up to 16 bytes) and remember the length given, empty included;
    // null bytes store none. False when memory runs out.
    [[nodiscard]] bool setIvDb(const DataBuffer &ivBytes);
    [[nodiscard]] bool setIvBytes(const void *bytes, unsigned length);
    // Replaces secretKey with the 32-byte password key of the text; false when memory runs out.
    bool setPasswordKey(const char *text);
    // The IV zero-extended to at least n bytes; null for n below 2 or when memory runs out.
    const uint8_t *getIvPtr(unsigned n);
    bool isAeadMode() const;

    int cipherMode;
    int paddingScheme;
    int keyLength; // bits
    DataBuffer secretKey;
    int ivLength;
    DataBuffer iv;
    DataBuffer aad;
    DataBuffer authTag; // written by AEAD encryption, the expected tag of AEAD decryption
    int initialCounter; // ChaCha20's first block counter
    uint8_t xtsTweakKey[32];
    bool xtsUseDataUnit;
    uint64_t xtsDataUnit;
    uint8_t xtsTweakValue[16];
    int rc2EffectiveBits;
    bool arc4Drop1536;
};

// CTR mode's counter block, its encryption and the next keystream byte to use.
class CtrModeContext {
public:
    CtrModeContext();
    virtual ~CtrModeContext();
    void init(const uint8_t *ivBytes, unsigned ivLen);

    uint8_t counter[32];
    uint8_t keystream[32];
    int position;
};

// The GCM state of one message (SP 800-38D), kept between setup, data pieces and the tag.
class _svGcmContext {
public:
    _svGcmContext();
    virtual ~_svGcmContext();
    void clearState();

    GhashKey hashKey;      // H = E(K, 0^128)
    uint8_t y[16];         // the running GHASH value
    uint8_t counter[16];   // only its last four bytes are incremented
    uint8_t j0[16];        // the pre-counter block, for the tag
    uint8_t keystream[16]; // E(K, counter); buffers IV bytes while the IV is absorbed
    int phase;             // 0 IV, 1 AAD, 2 data
    unsigned position;     // bytes used of the current block
    uint64_t ivAadBits;
    uint64_t textBits;
};

// ARC4's permutation and indices: the keystream position of one operation, so that one cipher
// object can serve several contexts.
class _svArc4Context {
public:
    _svArc4Context();
    virtual ~_svArc4Context();
    void clear();

    uint32_t s[256];
    uint32_t i;
    uint32_t j;
};

// The running state of one operation or of one direction of a connection.
class _svCryptContext {
public:
    _svCryptContext();
    virtual ~_svCryptContext();
    _svCryptContext(const _svCryptContext &) = delete;
    _svCryptContext &operator=(const _svCryptContext &) = delete;

    // The chaining block from the settings' IV (block sizes 8 and 16), zeros when none was set.
    // False when memory runs out, and with an error in CBC, CFB and OFB for an IV set whose length
    // is not the block size: cutting or padding it would turn a wrong first block into output.
    [[nodiscard]] bool loadIv(unsigned blockSize, _svSymSettings &settings, LogBase &log);

    uint8_t chainBlock[16];
    DataBuffer savedData; // bytes held back between the chunks of a streamed encryption
    _svArc4Context arc4;
    uint32_t chachaState[16];
    bool chachaCounterSpent; // the 32-bit block counter of a 96-bit nonce has been used up
    CtrModeContext ctr;
    _svGcmContext gcm;
    uint8_t xtsTweak[16];
};

class _svCrypt : public NonRefCountedObj {
public:
    // A new cipher object for the id, or null for an id without one (unknown ids and 333) and
    // when memory runs out.
    static _svCrypt *createNewObject(int cipherId);

    _svCrypt();
    ~_svCrypt() override;

    // --- What each cipher provides ---
    virtual bool initCrypt(bool encrypt, _svSymSettings &settings, _svCryptContext *ctx, LogBase &log);
    virtual void encryptBlock(const uint8_t *in, uint8_t *out);
    virtual void decryptBlock(const uint8_t *in, uint8_t *out);
    virtual bool cbcEncrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log);
    virtual bool streamEncrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log);
    virtual bool streamDecrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log);
    virtual bool aead_encrypt_setup(_svCryptContext *ctx, _svSymSettings &settings, LogBase &log);
    virtual bool aead_encrypt_finalize(_svCryptContext *ctx, _svSymSettings &settings, LogBase &log);
    virtual bool aead_decrypt_setup(_svCryptContext *ctx, _svSymSettings &settings, LogBase &log);
    virtual bool aead_decrypt_finalize(_svCryptContext *ctx, _svSymSettings &settings, LogBase &log);

    // Bulk forms of the block operations, which a cipher with a faster multi-block code
    // overrides; the base loops over encryptBlock / decryptBlock. In and out may be equal.
    virtual void encryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks);
    virtual void decryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks);
    // XORs E(counter), E(counter + 1) ... into whole blocks; the counter is one big-endian number
    // of blockSize bytes, or with inc32 only its last four bytes count.
    virtual void ctrBlocks(uint8_t *counter, bool inc32, const uint8_t *in, uint8_t *out, size_t blocks);
    // CBC decryption of whole blocks (in and out distinct); chain is updated.
    virtual void cbcDecryptBlocks(uint8_t *chain, const uint8_t *in, uint8_t *out, size_t blocks);
    // GCM's pass over whole 16-byte blocks: counter mode and GHASH of the ciphertext.
    virtual void gcmBlocks(_svGcmContext &gcm, bool encrypt, const uint8_t *in, uint8_t *out, size_t blocks);

    bool usesPadding(const _svSymSettings &settings) const;
    // The length of the PKCS#7 padding that ends the data (padding block 8 or 16), or -1 when it
    // does not end in valid padding. Its time does not depend on the padding bytes.
    static int pkcs7PaddingLength(const uint8_t *data, uint32_t size, unsigned block);

    // --- Segments: one run of bytes under one context (a TLS record, an SSH packet, a chunk) ---
    bool encryptSegment(_svCryptContext *ctx, _svSymSettings &settings, const uint8_t *in, uint32_t len,
                        DataBuffer &out, LogBase &log);
    bool decryptSegment(_svCryptContext *ctx, _svSymSettings &settings, const uint8_t *in, uint32_t len,
                        DataBuffer &out, LogBase &log);
    // The one dispatch on the cipher's kind and mode behind both directions.
    bool routeSegment(bool encrypt, _svCryptContext *ctx, _svSymSettings &settings, const uint8_t *in, uint32_t len,
                      DataBuffer &out, LogBase &log);

    bool ecbEncrypt(const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log);
    bool ecbDecrypt(const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log);
    bool cbcDecrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log);
    bool cfbEncrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log);
    bool cfbDecrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log);
    bool ofbCrypt(bool encrypt, _svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log);
    bool ctrCrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log);
    bool xtsEncrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log);
    bool xtsDecrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log);

    // --- GCM (cipher mode 6): setup, any number of data pieces, finalize ---
    bool gcm_encrypt_setup(_svCryptContext *ctx, _svSymSettings &settings, LogBase &log);
    bool gcm_decrypt_setup(_svCryptContext *ctx, _svSymSettings &settings, LogBase &log);
    bool gcm_process(bool encrypt, _svCryptContext *ctx, _svSymSettings &settings, const uint8_t *in, uint32_t len,
                     DataBuffer &out, LogBase &log);
    bool gcm_encrypt_finalize(_svCryptContext *ctx, _svSymSettings &settings, LogBase &log);
    bool gcm_decrypt_finalize(_svCryptContext *ctx, _svSymSettings &settings, LogBase &log);

    // --- Whole buffers: the input is left as it was; a failure appends nothing to the output ---
    bool encryptAll(_svSymSettings &settings, DataBuffer &in, DataBuffer &out, LogBase &log);
    bool decryptAll(_svSymSettings &settings, DataBuffer &in, DataBuffer &out, LogBase &log);

    // --- The steps of a streamed encryption under one context, keyed before the first chunk ---
    bool encryptChunk(_svCryptContext *ctx, _svSymSettings &settings, bool last, DataBuffer &in, DataBuffer &out,
                      LogBase &log);
    bool encryptFinalSegment(_svCryptContext *ctx, _svSymSettings &settings, DataBuffer &in, DataBuffer &out,
                             LogBase &log);
    // Encrypts the total bytes of the source in chunks under one context and writes the ciphertext
    // as it goes: the same bytes (and tag) as encryptAll of the whole data. A source that ends
    // before the total fails the call.
    bool encryptSourceToOutput(_svSymSettings &settings, _svDataSource &source, uint64_t total, _svOutput &out,
                               _svIoParams &io, LogBase &log);

    int cryptAlg;
    StringBuffer cryptName;
    unsigned blockSize;
    unsigned segmentUnit;

private:
    bool xtsBegin(bool encrypt, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log, uint8_t **dst);
    void xtsBlocks(bool encrypt, uint8_t tweak[16], const uint8_t *in, uint8_t *out, size_t blocks);
    bool gcmSetup(bool encrypt, _svCryptContext *ctx, _svSymSettings &settings, LogBase &log);
    bool gcmFinalize(bool encrypt, _svCryptContext *ctx, _svSymSettings &settings, LogBase &log);
    bool aeadSetup(bool encrypt, _svCryptContext *ctx, _svSymSettings &settings, LogBase &log);
    bool aeadFinalize(bool encrypt, _svCryptContext *ctx, _svSymSettings &settings, DataBuffer *tagOut, LogBase &log);
    unsigned paddingBlock(const _svSymSettings &settings, uint32_t lengthLookedAt) const;
    bool encryptPadded(_svCryptContext *ctx, _svSymSettings &settings, const uint8_t *in, uint32_t len, DataBuffer &out,
                       LogBase &log);
    bool cryptWithZeroTail(bool encrypt, _svCryptContext *ctx, _svSymSettings &settings, const uint8_t *in,
                           uint32_t len, DataBuffer &out, LogBase &log);
    bool removeDecryptPadding(const _svSymSettings &settings, uint32_t inputLen, DataBuffer &out, uint32_t start,
                              LogBase &log);
};

// Cipher id 5: no encryption; the entry points copy the input.
class _svCryptNone : public _svCrypt {
public:
    _svCryptNone();
};

} // namespace sarvik
