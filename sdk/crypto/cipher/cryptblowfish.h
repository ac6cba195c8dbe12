// Blowfish (Schneier, 1993) as cipher id 6, with big-endian halves, and id 3, the older byte
// order with little-endian halves that the framework always runs in ECB; and the key schedule
// state that bcrypt_pbkdf uses on its own.
#pragma once

#include "sdk/crypto/cipher/crypt.h"

namespace sarvik {

// The initial P-array (18 words) and S-boxes (S0 to S3, 1024 words): the hexadecimal digits of
// pi. Constant data, shared by all users.
const uint32_t *blowfishInitialP();
const uint32_t *blowfishInitialS();

// Blowfish's P-array and S-boxes with the 16-round core.
class BlowfishState {
public:
    BlowfishState();
    ~BlowfishState();
    BlowfishState(const BlowfishState &) = delete;
    BlowfishState &operator=(const BlowfishState &) = delete;

    // Back to the initial values.
    void reset();
    // One pass of the key expansion: P is xored with the key bytes, cycled; then, from the zero
    // block, every pair of P and S words is replaced by the block encrypted again, after the block
    // is xored with the next eight data bytes (cycled) when there are any. The standard key
    // schedule is one pass without data over the initial values. keyLen must not be 0.
    void expand(const uint8_t *key, unsigned keyLen, const uint8_t *data, unsigned dataLen);

    void encipher(uint32_t &l, uint32_t &r) const {
        uint32_t a = l, b = r;
        for (int n = 0; n < 16; n += 2) {
            a ^= p[n];
            b ^= f(a);
            b ^= p[n + 1];
            a ^= f(b);
        }
        l = b ^ p[17];
        r = a ^ p[16];
    }
    void decipher(uint32_t &l, uint32_t &r) const {
        uint32_t a = l, b = r;
        for (int n = 17; n > 1; n -= 2) {
            a ^= p[n];
            b ^= f(a);
            b ^= p[n - 1];
            a ^= f(b);
        }
        l = b ^ p[0];
        r = a ^ p[1];
    }

    uint32_t p[18];
    uint32_t s[4][256];

private:
    uint32_t f(uint32_t x) const {
        return ((s[0][x >> 24] + s[1][(x >> 16) & 0xFF]) ^ s[2][(x >> 8) & 0xFF]) + s[3][x & 0xFF];
    }
};

class _svCryptBlowfish : public _svCrypt {
public:
    _svCryptBlowfish();
    ~_svCryptBlowfish() override;

    // The key schedule; false for a key length outside 32 to 448 bits. A stored key shorter than
    // the key length is zero-extended, a longer one cut.
    bool initCrypt(bool encrypt, _svSymSettings &settings, _svCryptContext *ctx, LogBase &log) override;
    void encryptBlock(const uint8_t *in, uint8_t *out) override;
    void decryptBlock(const uint8_t *in, uint8_t *out) override;
    void encryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) override;
    void decryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) override;

protected:
    bool m_littleEndian; // the halves' byte order

private:
    BlowfishState m_state;
};

// The older byte order: each half of the block read and written little-endian.
class _svCryptOldBlowfish : public _svCryptBlowfish {
public:
    _svCryptOldBlowfish();
};

} // namespace sarvik
