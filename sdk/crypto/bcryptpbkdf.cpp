/*
 * Derives a key of up to 1024 bytes from a password and a salt. The password is hashed once with
 * SHA-512; then, for each output block, the salt and a block number are hashed and run through
 * bcryptHash, and further rounds feed each result back through SHA-512 and xor it into the block.
 * The blocks are interleaved over the key. Both methods work on the one Blowfish state in the
 * object, so an object can serve only one derivation at a time.
 */
#include "sdk/crypto/bcryptpbkdf.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/sha2.h"

#include <cstring>

namespace sarvik {

namespace {

const uint32_t kMaxSalt = 1048576;
const uint32_t kMaxKey = 1024;

// The digests and blocks of one derivation, wiped when it ends.
struct Work {
    uint8_t sha2pass[64], sha2salt[64], t[32], o[32];
    // Being a destructor, this also covers the early returns when a digest fails.
    ~Work() { secureWipe(this, sizeof(*this)); }
};

} // namespace

_svBcrypt::_svBcrypt() {}

_svBcrypt::~_svBcrypt() {}

void _svBcrypt::bcryptHash(const uint8_t sha2pass[64], const uint8_t sha2salt[64], uint8_t out[32]) {
    m_state.reset();
    m_state.expand(sha2pass, 64, sha2salt, 64);
    for (int i = 0; i < 64; ++i) {
        m_state.expand(sha2salt, 64, nullptr, 0);
        m_state.expand(sha2pass, 64, nullptr, 0);
    }
    static const char kText[] = "OxychromaticBlowfishSwatDynamite";
    uint32_t words[8];
    // The text is read big-endian here, but the result is stored little-endian below. Both orders
    // are part of the output format.
    for (int i = 0; i < 8; ++i)
        words[i] = byteorder::load32be(reinterpret_cast<const uint8_t *>(kText) + 4 * i);
    for (int n = 0; n < 64; ++n)
        for (int i = 0; i < 8; i += 2)
            m_state.encipher(words[i], words[i + 1]);
    for (int i = 0; i < 8; ++i)
        byteorder::store32le(out + 4 * i, words[i]);
    secureWipe(words, sizeof(words));
}

bool _svBcrypt::bcryptPbkdf(const uint8_t *password, uint32_t passwordLength, const uint8_t *salt, uint32_t saltLength,
                            uint32_t rounds, uint32_t keyLength, DataBuffer &out, LogBase &log) {
    LogContextExitor logCtx(log, "bcryptPbkdf");
    out.secureClear();
    out.setSecure(true);
    if (rounds < 1 || rounds > kBcryptMaxRounds) return fail("bcrypt_pbkdf rounds must be 1 to 16384.", log);
    if (password == nullptr || passwordLength < 1) return fail("bcrypt_pbkdf needs a password.", log);
    if (salt == nullptr || saltLength < 1 || saltLength > kMaxSalt)
        return fail("bcrypt_pbkdf salt must be 1 to 1048576 bytes.", log);
    if (keyLength < 1 || keyLength > kMaxKey) return fail("bcrypt_pbkdf key length must be 1 to 1024 bytes.", log);

    DataBuffer countSalt;
    countSalt.setSecure(true);
    uint8_t *key = out.getAppendPtr(keyLength);
    // The four zero bytes reserve room after the salt for the block number, which the loop
    // overwrites for each block.
    if (key == nullptr || !countSalt.append(salt, saltLength) || !countSalt.appendUInt32BE(0))
        return fail("Out of memory.", log);
    // Each 32-byte block of output is spread over the key: block n fills positions n - 1,
    // n - 1 + stride, ...
    const uint32_t stride = (keyLength + 31) / 32;
    // For a 48-byte key, stride is 2 and amount is 24: block 1 fills positions 0, 2, ... 46 and
    // block 2 fills 1, 3, ... 47.
    const uint32_t amount = (keyLength + stride - 1) / stride;
    Work w;
    if (!_svSha2::calcSha512Bytes(password, passwordLength, w.sha2pass)) return fail("SHA-512 failed.", log);
    uint32_t left = keyLength;
    for (uint32_t count = 1; left > 0; ++count) {
        byteorder::store32be(countSalt.getData() + saltLength, count);
        if (!_svSha2::calcSha512Db(countSalt, w.sha2salt)) return fail("SHA-512 failed.", log);
        bcryptHash(w.sha2pass, w.sha2salt, w.t);
        std::memcpy(w.o, w.t, sizeof(w.o));
        // Starts at 1 because the hash above was the first round; with rounds equal to 1 this loop
        // does not run.
        for (uint32_t r = 1; r < rounds; ++r) {
            if (!_svSha2::calcSha512Bytes(w.t, sizeof(w.t), w.sha2salt)) return fail("SHA-512 failed.", log);
            bcryptHash(w.sha2pass, w.sha2salt, w.t);
            for (int i = 0; i < 32; ++i)
                w.o[i] ^= w.t[i];
        }
        uint32_t i = 0;
        for (; i < amount && i < left; ++i) {
            const uint32_t dest = i * stride + (count - 1);
            if (dest >= keyLength) break;
            key[dest] = w.o[i];
        }
        // Only the bytes really placed are taken off. For a 65-byte key the three blocks place 22,
        // 22 and 21.
        left -= i;
    }
    out.addToSize(keyLength);
    return true;
}

} // namespace sarvik
