// bcrypt_pbkdf, the key derivation of OpenSSH's "openssh-key-v1" private keys: PBKDF2-like rounds
// over a bcrypt-style hash of SHA-512 digests, the output interleaved across the blocks.
#pragma once

#include "sdk/crypto/cipher/cryptblowfish.h"

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;

// The most rounds a derivation may ask for: the count comes from key files, and each round costs
// about a hundredth of a second per 32 bytes of key (ssh-keygen's default is 16).
const uint32_t kBcryptMaxRounds = 16384;

class _svBcrypt {
public:
    _svBcrypt();
    virtual ~_svBcrypt();
    _svBcrypt(const _svBcrypt &) = delete;
    _svBcrypt &operator=(const _svBcrypt &) = delete;

    // Clears out and appends keyLength derived bytes (out is marked secure). False, with a line in
    // the log, unless 1 <= rounds <= kBcryptMaxRounds, the password has a byte, the salt has 1 to
    // 1,048,576 bytes and keyLength is 1 to 1024.
    bool bcryptPbkdf(const uint8_t *password, uint32_t passwordLength, const uint8_t *salt, uint32_t saltLength,
                     uint32_t rounds, uint32_t keyLength, DataBuffer &out, LogBase &log);

    // The inner hash: the Blowfish state reset to its initial values, expanded with sha2salt and
    // sha2pass (64 times more with each alone), then used to encrypt "OxychromaticBlowfishSwatDynamite"
    // 64 times; the 8 words written little-endian.
    void bcryptHash(const uint8_t sha2pass[64], const uint8_t sha2salt[64], uint8_t out[32]);

private:
    BlowfishState m_state;
};

} // namespace sarvik
